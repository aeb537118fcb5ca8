#pragma once
// The `adapters` command group and the helpers of its conformance check.

#include <string>
#include <vector>

#include "cmd/torvelin/adapter_builders.h"
#include "cmd/torvelin/command.h"
#include "internal/adapter/adapter.h"
#include "internal/base/context.h"

namespace torvelin::cli {

// The group's persistent flags. Neither consults TORVELIN_STATE_DIR.
struct AdapterFlags {
  std::string SecretsRoot;  // <home>/.torvelin/secrets
  std::string StateDir;     // <home>/.torvelin/state; holds adapters.json
};

void AddAdapterCommands(Command& root, AdapterFlags& flags, const AdapterBuilders& builders);

// The surfaces joined with ", ", or "(not declared)".
std::string JoinSurfaces(const std::vector<adapter::Surface>& surfaces);
// The tool kinds joined with ", ", or "(none declared)".
std::string JoinToolKinds(const std::vector<adapter::ToolKind>& tools);

struct CheckResult {
  bool Passed = false;
  std::string Reason;  // why it failed
};
// Round trip (Markdown) and idempotency of one declared base name through a scratch store in a
// temporary folder that is removed on every way out. A base name without a minimal body passes.
CheckResult CheckAdapterBasename(const base::Context& ctx, adapter::Adapter& a,
                                 const std::string& basename);

}  // namespace torvelin::cli
