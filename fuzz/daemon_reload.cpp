// The live reload of the daemon settings file (config.json) over the running record: the input
// replaces the file. A file that loads over the running record loads to the same record again
// over its own result (the file's keys replace, absent keys keep), and the change set between
// the two records is worked out.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "fuzz/scratch.h"
#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/daemon/config.h"
#include "internal/daemon/reload.h"

using namespace torvelin;

namespace {

const daemon::Config& Running() {
  static const daemon::Config* cfg = [] {
    auto* c = new daemon::Config();
    c->Dir = "/home/u/work";
    c->StoreRoot = "/home/u/.torvelin/store";
    c->Quiet = std::chrono::milliseconds(750);
    c->LogLevel = "info";
    c->SnapshotCadenceMemory = 20;
    c->Sync.All = true;
    return c;
  }();
  return *cfg;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fuzz::Scratch& s = fuzz::Scratch::Get();
  s.WriteFile("config.json", std::string_view(reinterpret_cast<const char*>(data), size));
  auto next = daemon::LoadConfigOverlay(s.Path("config.json"), Running());
  if (!next) return 0;
  auto again = daemon::LoadConfigOverlay(s.Path("config.json"), *next);
  FUZZ_CHECK(again.has_value(), "a file that loaded once does not load over its own result");
  auto a = base::EncodeJson(*next);
  auto b = base::EncodeJson(*again);
  FUZZ_CHECK(a && b && *a == *b, "loading the same file again changes the record");
  (void)daemon::ApplyReload(Running(), *next, base::DiscardLogger());
  return 0;
}
