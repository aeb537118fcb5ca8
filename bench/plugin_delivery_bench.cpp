// Decoding a pushed delivery of the remote plug-in: 100 events, each carrying a 4 MiB sealed
// envelope in `bytes`, read as the proxy's intake reads it (the frame's probe, the request, then
// the params as a delivery), beside the bare JSON scanner of the runtime kit over the same bytes
// (the anchor: only ratios between the two hold on a shared machine). Reports only.

#include <benchmark/benchmark.h>

#include <string>

#include "internal/base/encoding.h"
#include "internal/base/json.h"
#include "internal/plugin/proto/message.h"
#include "internal/plugin/proto/remote_messages.h"

namespace torvelin::plugin::proto {
namespace {

constexpr int kEvents = 100;
constexpr size_t kEnvelopeBytes = 4u << 20;

// The frame of one "remote.inbound_v2" request.
const std::string& DeliveryFrame() {
  static const std::string frame = [] {
    RemoteInboundDeliveryV2 d;
    d.DeliveryID = "delivery-1";
    d.Cursor = "cursor-2";
    const std::string ciphertext(kEnvelopeBytes - 64, 'Q');
    for (int i = 0; i < kEvents; ++i) {
      RemoteEvent& ev = d.Events.emplace_back();
      ev.NamespaceID = "0190a1b2-c3d4-7e5f-8a6b-000000000001";
      ev.BranchID = "main";
      ev.ArtifactID = "0190a1b2-c3d4-7e5f-8a6b-" + std::to_string(100000000000 + i);
      ev.EventID = "ev-" + std::to_string(i);
      ev.Kind = "conversation";
      ev.EventType = "update";
      ev.TS = base::Time::Unix(1700000000 + i, 0);
      ev.Bytes.Bytes = R"({"v":3,"kid":"k1","ct":")" + ciphertext + R"("})";
      ev.Seq = static_cast<uint64_t>(i);
      ev.Origin = "device-1";
    }
    Request req;
    req.JSONRPC = kJSONRPCVersion;
    req.ID.Bytes = "7";
    req.Method = "remote.inbound_v2";
    req.Params.Bytes = base::EncodeJson(d).value();
    return base::EncodeJson(req).value();
  }();
  return frame;
}

void BM_DecodeDelivery(benchmark::State& state) {
  const std::string& frame = DeliveryFrame();
  for (auto _ : state) {
    MessageProbe probe;
    Request req;
    RemoteInboundDeliveryV2 d;
    bool ok = !base::DecodeJson(frame, &probe) && !base::DecodeJson(frame, &req) &&
              !base::DecodeJson(req.Params.Bytes, &d) && d.Events.size() == kEvents;
    if (!ok) state.SkipWithError("the delivery does not decode");
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frame.size()));
}
BENCHMARK(BM_DecodeDelivery)->Unit(benchmark::kMillisecond)->UseRealTime();

// The params alone, as a typed record (what the intake pays beyond finding the params).
void BM_DecodeDeliveryParams(benchmark::State& state) {
  const std::string& frame = DeliveryFrame();
  Request req;
  if (base::DecodeJson(frame, &req)) state.SkipWithError("the frame does not decode");
  for (auto _ : state) {
    RemoteInboundDeliveryV2 d;
    if (base::DecodeJson(req.Params.Bytes, &d)) state.SkipWithError("the params do not decode");
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * req.Params.Bytes.size()));
}
BENCHMARK(BM_DecodeDeliveryParams)->Unit(benchmark::kMillisecond)->UseRealTime();

// The anchor: one pass of the bare scanner over the frame.
void BM_ScanDeliveryFrame(benchmark::State& state) {
  const std::string& frame = DeliveryFrame();
  for (auto _ : state) {
    bool ok = base::ValidJson(frame);
    if (!ok) state.SkipWithError("the frame is not JSON");
    benchmark::DoNotOptimize(ok);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frame.size()));
}
BENCHMARK(BM_ScanDeliveryFrame)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace torvelin::plugin::proto
