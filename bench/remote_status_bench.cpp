// The dashboard's remote status request against a 256 MiB remote plug-in: the configured
// executable verified against the compiled trust and the pin (once to locate it, once before the
// launch) and re-hashed by the verified launch, then run with --status. Beside it, the anchor from
// the same run: sha256sum of the same file, once. Reports only; run by hand:
// build/<dir>/bench/remote_status_bench. The scratch folder is under $TMPDIR (default /tmp); the
// plug-in is the remote plug-in double padded to 256 MiB and signed with the tests' key.

#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "bench/bench_util.h"
#include "internal/base/context.h"
#include "internal/base/encoding.h"
#include "internal/base/json_value.h"
#include "internal/daemon/remote_web.h"
#include "internal/daemon/web_api.h"
#include "internal/plugin/compiledtrust/compiled_trust.h"
#include "internal/plugin/truststate/store.h"
#include "internal/remote/assembly/plugin_host_parts.h"
#include "internal/remote/assembly/relay_parts.h"

namespace torvelin::bench {
namespace {

constexpr size_t kPluginBytes = 256u << 20;
constexpr char kSigner[] =
    TV_SOURCE_DIR "/internal/plugin/remotemanifest/testdata/release_signer.py";

struct StatusWorld {
  Scratch scratch;
  std::string exe = scratch.path() + "/torvelin-cloud-plugin";
  std::string state = scratch.path() + "/state";
  remote::assembly::RelayRemoteParts parts{plugin::compiledtrust::ProgramTrust(), {}};
  daemon::WebAPIDeps deps;
  std::unique_ptr<daemon::RemoteWebAccessor> accessor;
  std::string error;

  StatusWorld() {
    if (scratch.path().empty()) {
      error = "no scratch folder";
      return;
    }
    {
      std::ifstream in(TV_FAKEREMOTE, std::ios::binary);
      std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      // Padding after the program's last section changes nothing of what runs.
      data.resize(kPluginBytes, '\0');
      if (!WritePlain(exe, data) || ::chmod(exe.c_str(), 0755) != 0) {
        error = "write plugin";
        return;
      }
    }
    const auto& names = plugin::compiledtrust::ProgramTrust().Names;
    const std::string cmd = std::string("/usr/bin/python3 ") + kSigner + " --executable " + exe +
                            " --kind v2 --repository " + names.SourceRepository +
                            " --module-path " + names.ModulePath;
    FILE* p = ::popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    for (size_t n; p != nullptr && (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    if (p == nullptr || ::pclose(p) != 0) {
      error = "sign plugin";
      return;
    }
    auto doc = base::ParseJson(out);
    auto inventory = doc ? base::HexDecode(doc->Find("inventorySha256")->AsString())
                         : base::Result<std::vector<uint8_t>>();
    auto verified =
        plugin::compiledtrust::VerifyWithCompiledTrust(exe, plugin::compiledtrust::ProgramTrust());
    if (!inventory || inventory->size() != 32 || !verified) {
      error = verified ? "signer output" : verified.error().Message();
      return;
    }
    plugin::truststate::Bootstrap first{false, 1, 1, {}};
    std::copy(inventory->begin(), inventory->end(), first.InventorySHA256.begin());
    plugin::truststate::Store store(state + "/remote-plugin-trust");
    auto pinned = store.Accept(
        exe, *verified, plugin::compiledtrust::TrustPolicy(plugin::compiledtrust::ProgramTrust()),
        first);
    if (!pinned) {
      error = pinned.error().Message();
      return;
    }
    deps.StateDir = state;
    deps.RemoteCfg.Executable = exe;
    deps.Parts = &parts;
    accessor = std::make_unique<daemon::RemoteWebAccessor>(deps);
  }
};

StatusWorld& TheStatusWorld() {
  static StatusWorld w;
  return w;
}

void BM_RemoteStatus256MiB(benchmark::State& state) {
  StatusWorld& w = TheStatusWorld();
  if (!w.error.empty()) {
    state.SkipWithError(w.error.c_str());
    return;
  }
  for (auto _ : state) {
    auto st = w.accessor->Status(base::Background());
    if (!st || !st->Paired) {
      state.SkipWithError("status did not report the double paired");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPluginBytes));
}
BENCHMARK(BM_RemoteStatus256MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// The anchor: sha256sum of the same file (one reading and hashing).
void BM_Sha256sumAnchor(benchmark::State& state) {
  StatusWorld& w = TheStatusWorld();
  if (!w.error.empty()) {
    state.SkipWithError(w.error.c_str());
    return;
  }
  const std::string cmd = "sha256sum " + w.exe + " > /dev/null";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("sha256sum failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPluginBytes));
}
BENCHMARK(BM_Sha256sumAnchor)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
}  // namespace torvelin::bench
