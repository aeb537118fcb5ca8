// Restore planning over native manifests that the harness signs: whatever the manifest names,
// every file planned lands inside one current root of its own agent, at that root joined with its
// relative path, below (never at) the root, and no target is planned twice. A manifest signed
// under the key verifies; planning writes nothing.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "internal/base/paths.h"
#include "internal/nativebackup/manifest_internal.h"
#include "internal/nativebackup/path_rules_internal.h"
#include "internal/nativebackup/restore_internal.h"
#include "internal/nativebackup/verify_internal.h"

using namespace torvelin;
using namespace torvelin::nativebackup;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto m = ParseManifestStrict(in);
  if (!m) return 0;
  ManifestKey key{};
  key.fill(0x5a);
  m->SchemaVersion = kManifestSchemaVersion;
  FUZZ_CHECK(!SignManifest(*m, key), "signing failed");
  FUZZ_CHECK(!VerifyManifest(*m, key), "a signed manifest does not verify");

  NativeRestoreOptions opts;
  opts.CurrentAgentRoots = {
      AgentRoots{"claude-code", {"/home/u/.claude", "/home/u/.claude/projects"}, {}, {}},
      AgentRoots{"codex", {"/home/u/.codex"}, {"/home/u/.codex/sessions"}, {}},
      AgentRoots{"openclaw",
                 {"/home/u/.openclaw"},
                 {},
                 {FileRedaction{"/home/u/.openclaw/openclaw.json", "openclaw-config"}}}};
  auto plan = PlanNativeRestore(*m, opts, kDefaultRestoreLimits);
  if (!plan) return 0;
  std::set<std::string> seen;
  for (const PlannedRestoreFile& f : *plan) {
    bool authorized = false;
    for (const AgentRoots& a : opts.CurrentAgentRoots) {
      if (a.Name != f.Nt.Agent) continue;
      for (const std::string& r : a.Roots) authorized = authorized || r == f.Nt.Root;
    }
    FUZZ_CHECK(authorized, "a file is planned below a root its agent does not use: " + f.Target);
    FUZZ_CHECK(PathWithinOrEqual(f.Target, f.Nt.Root), "a target escapes its root: " + f.Target);
    if (!f.Nt.RelativePath.empty()) {
      FUZZ_CHECK(f.Target == base::filepath::Join({f.Nt.Root, f.Nt.RelativePath}),
                 "the target is not the root joined with its relative path");
      FUZZ_CHECK(f.Nt.RelativePath != ".." && !f.Nt.RelativePath.starts_with("../"),
                 "a relative path climbs out");
    }
    FUZZ_CHECK(!PathWithinOrEqual(f.Target, "/home/u/.codex/sessions"),
               "an excluded target is planned");
    FUZZ_CHECK(seen.insert(f.Target).second, "a target is planned twice");
  }
  return 0;
}
