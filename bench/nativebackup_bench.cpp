// Native snapshots:
//   - full verification of a 1 GiB snapshot of 1,000 files (authentication, every file opened,
//     sized and hashed, the inventory walk, the second reading of the manifest), in MB/s next to
//     its anchor from the same run: sha256sum over the same files;
//   - the listing of a backups folder of 1,000 snapshots (each manifest read leniently), next to
//     jq reading the same 1,000 manifests;
//   - the daemon's start-up safety pass over that 1 GiB snapshot recorded as the agent's safety
//     backup (fast sanitize recovery, the state read, the candidates, the full verification of
//     the recorded backup: the time until "native startup safety verification complete"), next to
//     the same sha256sum anchor.
// The fixtures are written once per run; both sides read them from the page cache after the
// first pass. Reports only; run by hand: build/<dir>/bench/nativebackup_bench.
// TORVELIN_NATIVE_VERIFY_MIB sets the snapshot's size (default 1024); the scratch folder is under
// $TMPDIR (default /tmp).

#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "bench/bench_util.h"
#include "internal/base/context.h"
#include "internal/base/hash.h"
#include "internal/nativebackup/listing.h"
#include "internal/nativebackup/manifest_internal.h"
#include "internal/nativebackup/verify_internal.h"
#include "internal/nativemanager/manager.h"
#include "internal/nativeroots/roots.h"

namespace {

namespace base = torvelin::base;
namespace nb = torvelin::nativebackup;
namespace nm = torvelin::nativemanager;
using torvelin::bench::Scratch;
using torvelin::bench::WritePlain;

constexpr int kFiles = 1000;
constexpr int kSnapshots = 1000;

std::int64_t SnapshotBytes() {
  const char* v = std::getenv("TORVELIN_NATIVE_VERIFY_MIB");
  std::int64_t mib = v != nullptr ? std::atoll(v) : 0;
  return (mib > 0 ? mib : 1024) << 20;
}

bool Mkdir(const std::string& path) { return ::mkdir(path.c_str(), 0700) == 0; }

// <scratch>/.torvelin/backups/manual-bench: one agent whose root holds 1,000 files in ten
// folders, signed with the data directory's key.
struct VerifyWorld {
  Scratch scratch;
  std::string backups = scratch.path() + "/.torvelin/backups";
  std::string snapshot = backups + "/manual-bench";
  std::string key = scratch.path() + "/.torvelin/keys/native-manifest-hmac-v2";
  std::int64_t bytes = 0;
  bool ok = false;

  VerifyWorld() {
    if (!Mkdir(scratch.path() + "/.torvelin") || !Mkdir(backups) || !Mkdir(snapshot)) return;
    const std::string root = "/home/u/.codex";
    const std::string copies = snapshot + "/codex" + root;
    if (!Mkdir(snapshot + "/codex") || !Mkdir(snapshot + "/codex/home") ||
        !Mkdir(snapshot + "/codex/home/u") || !Mkdir(copies)) {
      return;
    }
    nb::Manifest m;
    m.SchemaVersion = nb::kManifestSchemaVersion;
    m.CreatedAt = base::Time::Unix(1767225600, 0);
    m.TorvelinVersion = "v0.1.0";
    nb::AgentManifest agent{"codex", {root}, {}, {}};
    const size_t per_file = static_cast<size_t>(SnapshotBytes() / kFiles);
    std::string content(per_file, 'x');
    for (int i = 0; i < kFiles; ++i) {
      const std::string folder = "d" + std::to_string(i % 10);
      if (i < 10 && !Mkdir(copies + "/" + folder)) return;
      const std::string rel = folder + "/f" + std::to_string(i);
      content.replace(0, 8, std::to_string(10000000 + i));
      if (!WritePlain(copies + "/" + rel, content)) return;
      agent.Roots.push_back({"codex" + root + "/" + rel, static_cast<std::int64_t>(per_file),
                             base::Sha256Hex(std::string_view(content))});
      bytes += static_cast<std::int64_t>(per_file);
    }
    m.Agents.push_back(std::move(agent));
    ok = !nb::SignDefaultManifest(m, snapshot) && !nb::WriteManifest(snapshot, m);
  }
};

VerifyWorld& TheVerifyWorld() {
  static VerifyWorld w;
  return w;
}

void BM_FullVerification(benchmark::State& state) {
  VerifyWorld& w = TheVerifyWorld();
  if (!w.ok) {
    state.SkipWithError("fixture failed");
    return;
  }
  for (auto _ : state) {
    auto m = nb::VerifyAuthenticatedSnapshot(base::Context(), w.snapshot, w.key, /*full=*/true);
    if (!m) state.SkipWithError(m.error().Message().c_str());
  }
  state.SetBytesProcessed(state.iterations() * w.bytes);
  state.counters["files"] = kFiles;
}
BENCHMARK(BM_FullVerification)->Unit(benchmark::kMillisecond)->UseRealTime();

// The anchor: sha256sum over the same files, in one process.
void BM_Sha256sumAnchor(benchmark::State& state) {
  VerifyWorld& w = TheVerifyWorld();
  if (!w.ok) {
    state.SkipWithError("fixture failed");
    return;
  }
  const std::string cmd =
      "cd " + w.snapshot + " && find codex -type f -print0 | xargs -0 sha256sum > /dev/null";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("sha256sum failed");
  }
  state.SetBytesProcessed(state.iterations() * w.bytes);
  state.counters["files"] = kFiles;
}
BENCHMARK(BM_Sha256sumAnchor)->Unit(benchmark::kMillisecond)->UseRealTime();

// The start-up pass of one agent whose recorded safety backup is the 1 GiB snapshot: nothing is
// copied or written, the recorded snapshot is verified in full.
void BM_StartupSafetyPass(benchmark::State& state) {
  VerifyWorld& w = TheVerifyWorld();
  if (!w.ok) {
    state.SkipWithError("fixture failed");
    return;
  }
  const std::vector<nb::AgentRoots> agents = {{"codex", {"/home/u/.codex"}, {}, {}}};
  nm::SafetyState recorded;
  recorded["codex"] = nm::SafetyRecord{torvelin::nativeroots::AgentRootSignature(agents[0]),
                                       "manual-bench",
                                       base::Time::Unix(1767225600, 0),
                                       "",
                                       {},
                                       false,
                                       {}};
  nm::Manager manager(w.backups, [&] { return agents; }, nullptr, nullptr);
  if (nm::WriteNativeBackupSafetyState(manager.SafetyPath(), recorded)) {
    state.SkipWithError("state write failed");
    return;
  }
  for (auto _ : state) {
    nm::BlockedMap blocked =
        manager.EnsureStartupSafetyForAgents(base::Context(), nullptr, agents, {});
    if (!blocked.empty()) state.SkipWithError(blocked.begin()->second.c_str());
  }
  state.SetBytesProcessed(state.iterations() * w.bytes);
  state.counters["files"] = kFiles;
}
BENCHMARK(BM_StartupSafetyPass)->Unit(benchmark::kMillisecond)->UseRealTime();

// 1,000 snapshot folders, each with a manifest of two agents and ten files.
struct ListWorld {
  Scratch scratch;
  std::string backups = scratch.path() + "/backups";
  bool ok = false;

  ListWorld() {
    if (!Mkdir(backups)) return;
    for (int i = 0; i < kSnapshots; ++i) {
      const std::string dir = backups + "/scheduled-" + std::to_string(100000 + i);
      if (!Mkdir(dir)) return;
      nb::Manifest m;
      m.SchemaVersion = nb::kManifestSchemaVersion;
      m.CreatedAt = base::Time::Unix(1767225600 + i, 0);
      m.TorvelinVersion = "v0.1.0";
      for (const char* name : {"codex", "claude-code"}) {
        nb::AgentManifest a{name, {std::string("/home/u/.") + name}, {}, {}};
        for (int f = 0; f < 5; ++f) {
          a.Roots.push_back({std::string(name) + "/home/u/." + name + "/f" + std::to_string(f),
                             1000 + f, base::Sha256Hex(std::to_string(f))});
        }
        m.Agents.push_back(std::move(a));
      }
      auto text = nb::EncodeManifestFile(m);
      if (!text || !WritePlain(dir + "/manifest.json", *text)) return;
    }
    ok = true;
  }
};

ListWorld& TheListWorld() {
  static ListWorld w;
  return w;
}

void BM_List1000Snapshots(benchmark::State& state) {
  ListWorld& w = TheListWorld();
  if (!w.ok) {
    state.SkipWithError("fixture failed");
    return;
  }
  for (auto _ : state) {
    auto list = nb::List(w.backups);
    if (!list || list->size() != kSnapshots) state.SkipWithError("listing failed");
  }
  state.SetItemsProcessed(state.iterations() * kSnapshots);
}
BENCHMARK(BM_List1000Snapshots)->Unit(benchmark::kMillisecond)->UseRealTime();

// The anchor: jq reading the same manifests for the same facts.
void BM_JqAnchor(benchmark::State& state) {
  ListWorld& w = TheListWorld();
  if (!w.ok) {
    state.SkipWithError("fixture failed");
    return;
  }
  const std::string cmd =
      "jq -c '[.createdAt, [.agents[].name], ([.agents[].roots[].bytes] | "
      "add), ([.agents[].roots[]] | length)]' " +
      w.backups + "/*/manifest.json > /dev/null";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("jq failed");
  }
  state.SetItemsProcessed(state.iterations() * kSnapshots);
}
BENCHMARK(BM_JqAnchor)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
