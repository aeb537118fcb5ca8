// ComputeHash per event: the canonical encoding plus SHA-256, for a small memory event and for a
// conversation event with a large payload (the payload is re-compacted on every hash).

#include <benchmark/benchmark.h>

#include <string>

#include "internal/tcf/core/event_hash.h"
#include "internal/tcf/core/records.h"

namespace {

using torvelin::tcf::Event;

Event MakeEvent(size_t payload_text_bytes) {
  Event e;
  e.EventID = "01890a5d-ac96-774b-bcce-b302099a8057";
  e.ArtifactID = "01890a5d-ac96-774b-bcce-b302099a8058";
  e.Type = torvelin::tcf::kEventTypeUpdate;
  e.Timestamp = torvelin::base::Time::Unix(1700000000, 123456789);
  e.Provenance = {"device-1", "claude-code", "1.2.3", "0.9.0", ""};
  std::string text;
  while (text.size() < payload_text_bytes) text += "Some <markdown> & notes, line by line.\n";
  torvelin::tcf::MemoryPayload p{torvelin::tcf::kFormatMarkdown, text};
  e.Payload = *torvelin::tcf::EncodePayload(p);
  e.ParentHash = std::string(64, 'a');
  return e;
}

void BM_ComputeHash(benchmark::State& state) {
  const Event e = MakeEvent(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    auto h = torvelin::tcf::ComputeHash(e);
    benchmark::DoNotOptimize(h);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(e.Payload.Bytes.size()));
}
BENCHMARK(BM_ComputeHash)->Arg(256)->Arg(4 << 10)->Arg(256 << 10);

}  // namespace
