// Staging a 256 MiB checkpoint into the transfer root (written in 64 KiB blocks through the
// private root, hashed while written, flushed, then given its name) and validating the staged
// file again (read back in 64 KiB blocks into SHA-256). Anchors from the same run, on the same
// file: `cp` of it followed by `sync` of the copy (the bare write and flush), and `sha256sum` of
// it (the bare read and hash).

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/bench_util.h"
#include "internal/base/hash.h"
#include "internal/remote/assembly/remote_transfer.h"

namespace {

namespace rp = torvelin::remote::assembly;
namespace proto = torvelin::plugin::proto;

constexpr uint64_t kSize = 268435456;

proto::RemoteEvent Checkpoint() {
  proto::RemoteEvent e;
  e.NamespaceID = "ns";
  e.ArtifactID = "conv";
  e.EventID = "ev-r-01234567";
  e.Lane = "retained";
  std::string body(kSize - 2, 'a');
  for (size_t i = 0; i < body.size(); i += 4096) body[i] = static_cast<char>('a' + (i / 4096) % 26);
  e.Bytes.Bytes = "\"" + body + "\"";
  return e;
}

void BM_StageNew256MiB(benchmark::State& state) {
  const proto::RemoteEvent e = Checkpoint();
  for (auto _ : state) {
    state.PauseTiming();
    torvelin::bench::Scratch dir;
    auto s = rp::RemoteTransferSession::Prepare(dir.path() + "/staged");
    if (!s) state.SkipWithError(s.error().Message().c_str());
    state.ResumeTiming();
    auto job = (*s)->StageOrReuse(torvelin::base::Background(), "stream", "epoch", e);
    if (!job) state.SkipWithError(job.error().Message().c_str());
    state.PauseTiming();
    (void)(*s)->Close();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_StageNew256MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_ValidateStaged256MiB(benchmark::State& state) {
  const proto::RemoteEvent e = Checkpoint();
  torvelin::bench::Scratch dir;
  auto s = rp::RemoteTransferSession::Prepare(dir.path() + "/staged");
  if (!s) state.SkipWithError(s.error().Message().c_str());
  auto job = (*s)->StageOrReuse(torvelin::base::Background(), "stream", "epoch", e);
  if (!job) state.SkipWithError(job.error().Message().c_str());
  const auto& t = job->Params.Transfer;
  for (auto _ : state) {
    if (torvelin::base::Error err = (*s)->ValidateFile(torvelin::base::Background(), t.TransferID,
                                                       t.SealedBytes, t.BodyDigest)) {
      state.SkipWithError(err.Message().c_str());
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_ValidateStaged256MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The same 256 MiB as a plain file, for the two anchors.
struct AnchorFile {
  AnchorFile() {
    const proto::RemoteEvent e = Checkpoint();
    std::ofstream(Path, std::ios::binary) << e.Bytes.Bytes;
  }
  torvelin::bench::Scratch Dir;
  std::string Path = Dir.path() + "/checkpoint";
};

void BM_AnchorCpAndSync(benchmark::State& state) {
  AnchorFile f;
  for (auto _ : state) {
    const std::string copy = f.Dir.path() + "/copy";
    std::filesystem::remove(copy);
    const std::string cmd = "cp " + f.Path + " " + copy + " && sync " + copy;
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("cp failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_AnchorCpAndSync)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_AnchorSha256sum(benchmark::State& state) {
  AnchorFile f;
  for (auto _ : state) {
    const std::string cmd = "sha256sum " + f.Path + " >/dev/null";
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("sha256sum failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_AnchorSha256sum)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
