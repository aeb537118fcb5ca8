#include "internal/agents/registry.h"

#include <algorithm>

#include "internal/adapter/claudecode/claudecode.h"
#include "internal/adapter/codex/adapter.h"
#include "internal/adapter/hermes/hermes.h"
#include "internal/adapter/kilo/kilo.h"
#include "internal/adapter/openclaw/openclaw.h"
#include "internal/base/text.h"
#include "internal/secrets/adapter_views.h"
#include "internal/secrets/store.h"

namespace torvelin::agents {
namespace {

std::shared_ptr<secrets::AdapterViews> SecretViews(const BuildOptions& o) {
  return std::make_shared<secrets::AdapterViews>(secrets::Store(o.SecretsRoot));
}

std::unique_ptr<adapter::Adapter> BuildClaudeCode(const BuildOptions& o) {
  std::unique_ptr<adapter::claudecode::Adapter> a = adapter::claudecode::Adapter::New();
  if (!o.SecretsRoot.empty()) a->SecretsStore = SecretViews(o);
  if (o.Daemon) {
    a->CanonicalConversations = true;
    a->RepairForkedMirrors = o.RepairForkedMirrors;
  }
  return a;
}

void ClaudeCodeRegistry(adapter::Adapter& a, const project::Registry* reg) {
  if (auto* cc = dynamic_cast<adapter::claudecode::Adapter*>(&a)) cc->Registry = reg;
}

std::unique_ptr<adapter::Adapter> BuildCodex(const BuildOptions& o) {
  auto a = std::make_unique<adapter::codex::Adapter>();
  if (!o.SecretsRoot.empty()) a->SecretsStore = SecretViews(o);
  if (o.Daemon) a->CanonicalConversations = true;
  return a;
}

void CodexRegistry(adapter::Adapter& a, const project::Registry* reg) {
  if (auto* cx = dynamic_cast<adapter::codex::Adapter*>(&a)) cx->Registry = reg;
}

std::unique_ptr<adapter::Adapter> BuildHermes(const BuildOptions& o) {
  std::unique_ptr<adapter::hermes::Adapter> a = adapter::hermes::Adapter::New();
  if (!o.SecretsRoot.empty()) a->SecretsStore = SecretViews(o);
  return a;
}

void HermesRegistry(adapter::Adapter& a, const project::Registry* reg) {
  if (auto* h = dynamic_cast<adapter::hermes::Adapter*>(&a)) h->Registry = reg;
}

std::unique_ptr<adapter::Adapter> BuildKilo(const BuildOptions& o) {
  std::unique_ptr<adapter::kilo::Adapter> a = adapter::kilo::Adapter::New();
  if (!o.SecretsRoot.empty()) a->SecretsStore = SecretViews(o);
  return a;
}

void KiloRegistry(adapter::Adapter& a, const project::Registry* reg) {
  if (auto* k = dynamic_cast<adapter::kilo::Adapter*>(&a)) k->Registry = reg;
}

std::unique_ptr<adapter::Adapter> BuildOpenClaw(const BuildOptions& o) {
  std::unique_ptr<adapter::openclaw::Adapter> a = adapter::openclaw::Adapter::New();
  if (!o.SecretsRoot.empty()) a->SecretsStore = SecretViews(o);
  if (o.Daemon) a->CanonicalConversations = true;
  return a;
}

void OpenClawRegistry(adapter::Adapter& a, const project::Registry* reg) {
  if (auto* c = dynamic_cast<adapter::openclaw::Adapter*>(&a)) c->Registry = reg;
}

}  // namespace

const std::vector<Agent>& All() {
  // One row per agent.
  static const std::vector<Agent> kTable{
      {adapter::claudecode::kAgentName, "Claude Code", BuildClaudeCode, ClaudeCodeRegistry, true,
       0},
      {adapter::codex::kAdapterName, "Codex", BuildCodex, CodexRegistry, true, 1},
      {adapter::kilo::kAgentName, "Kilo", BuildKilo, KiloRegistry, true, 4},
      {adapter::hermes::kAgentName, "Hermes", BuildHermes, HermesRegistry, true, 2},
      {adapter::openclaw::kAgentName, "OpenClaw", BuildOpenClaw, OpenClawRegistry, false, 3},
  };
  return kTable;
}

const Agent* Find(std::string_view id) {
  for (const Agent& a : All()) {
    if (a.ID == id) return &a;
  }
  return nullptr;
}

std::vector<std::string> IDs() {
  std::vector<std::string> out;
  for (const Agent& a : All()) out.emplace_back(a.ID);
  return out;
}

std::vector<std::string> ListedIDs() {
  std::vector<const Agent*> sorted;
  for (const Agent& a : All()) sorted.push_back(&a);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const Agent* x, const Agent* y) { return x->ListRank < y->ListRank; });
  std::vector<std::string> out;
  for (const Agent* a : sorted) out.emplace_back(a->ID);
  return out;
}

base::Result<std::unique_ptr<adapter::Adapter>> Build(std::string_view id,
                                                      const BuildOptions& options) {
  const Agent* a = Find(id);
  if (a == nullptr) {
    return std::unexpected(base::Errorf("unknown adapter {}", base::Quote(std::string(id))));
  }
  if (!a->InBuild()) {
    return std::unexpected(
        base::Errorf("adapter {} is not part of this build", base::Quote(std::string(id))));
  }
  return a->Build(options);
}

}  // namespace torvelin::agents
