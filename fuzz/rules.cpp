// The user's routing rules (rules.toml). Rules that parse are valid, compile into an engine, and
// decide the same way every time (the second answer comes from the engine's cache).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/check.h"
#include "internal/base/json.h"
#include "internal/syncrules/syncrules.h"

using namespace torvelin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto rules = syncrules::Parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!rules) return 0;
  base::Error err = syncrules::Validate(*rules);
  FUZZ_CHECK(!err, "parsed rules do not validate: " + err.Message());
  auto engine = syncrules::Engine::New(*rules);
  FUZZ_CHECK(engine.has_value(), "parsed rules do not compile: " + engine.error().Message());
  syncrules::Artifact a;
  a.Kind = "memory";
  a.ScopeKind = "project";
  a.ProjectID = "codehost/team/app";
  a.OriginAgent = "claude-code";
  a.NativePath = "/home/u/app/CLAUDE.md";
  a.BranchName = "main";
  syncrules::EvaluateOpts opts;
  opts.InstalledAgents = {"claude-code", "codex", "hermes"};
  const syncrules::Decision once = (*engine)->Evaluate(a, opts);
  const syncrules::Decision twice = (*engine)->Evaluate(a, opts);
  FUZZ_CHECK(once.AllowedAgents == twice.AllowedAgents && once.DeniedAgents == twice.DeniedAgents &&
                 once.MatchedRules == twice.MatchedRules && once.Mode == twice.Mode,
             "the same artifact is decided two ways");
  return 0;
}
