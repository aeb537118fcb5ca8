#include "internal/agents/registry.h"

#include <algorithm>

#include "internal/adapter/claudecode/claudecode.h"
#include "internal/adapter/codex/adapter.h"
#include "internal/adapter/codex/backup_rules.h"
#include "internal/adapter/hermes/hermes.h"
#include "internal/adapter/hermes/watch/watcher.h"
#include "internal/adapter/kilo/kilo.h"
#include "internal/adapter/openclaw/backup_rules.h"
#include "internal/adapter/openclaw/openclaw.h"
#include "internal/base/text.h"
#include "internal/secrets/adapter_views.h"
#include "internal/secrets/store.h"

namespace torvelin::agents {
namespace {

std::shared_ptr<secrets::AdapterViews> SecretViews(const BuildOptions& o) {
  return std::make_shared<secrets::AdapterViews>(secrets::Store(o.SecretsRoot));
}

// The fields every concrete adapter of type A shares, set through the contract's type.
template <class A>
void SetRegistryOf(adapter::Adapter& a, const project::Registry* reg) {
  if (auto* x = dynamic_cast<A*>(&a)) x->Registry = reg;
}

template <class A>
void PointHomeOf(adapter::Adapter& a, const std::string& home) {
  if (auto* x = dynamic_cast<A*>(&a)) x->HomeDir = home;
}

template <class A>
void SetCanonicalOf(adapter::Adapter& a, bool canonical) {
  if (auto* x = dynamic_cast<A*>(&a)) x->CanonicalConversations = canonical;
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

std::unique_ptr<adapter::Adapter> BuildCodex(const BuildOptions& o) {
  auto a = std::make_unique<adapter::codex::Adapter>();
  if (!o.SecretsRoot.empty()) a->SecretsStore = SecretViews(o);
  if (o.Daemon) a->CanonicalConversations = true;
  return a;
}

void PointCodexAt(adapter::Adapter& a, const std::string& home) {
  if (auto* c = dynamic_cast<adapter::codex::Adapter*>(&a)) {
    c->HomeDir = home;
    // $CODEX_HOME names the user's live Codex folder; the staged home must not reach it.
    c->CodexHome.clear();
  }
}

std::unique_ptr<adapter::Adapter> BuildHermes(const BuildOptions& o) {
  std::unique_ptr<adapter::hermes::Adapter> a = adapter::hermes::Adapter::New();
  if (!o.SecretsRoot.empty()) a->SecretsStore = SecretViews(o);
  return a;
}

std::unique_ptr<adapter::Adapter> BuildKilo(const BuildOptions& o) {
  std::unique_ptr<adapter::kilo::Adapter> a = adapter::kilo::Adapter::New();
  if (!o.SecretsRoot.empty()) a->SecretsStore = SecretViews(o);
  return a;
}

std::unique_ptr<adapter::Adapter> BuildOpenClaw(const BuildOptions& o) {
  std::unique_ptr<adapter::openclaw::Adapter> a = adapter::openclaw::Adapter::New();
  if (!o.SecretsRoot.empty()) a->SecretsStore = SecretViews(o);
  if (o.Daemon) a->CanonicalConversations = true;
  return a;
}

std::deque<Agent>& Table() {
  // One row per agent.
  static std::deque<Agent> table{
      {
          .ID = adapter::claudecode::kAgentName,
          .DisplayName = "Claude Code",
          .Build = BuildClaudeCode,
          .SetRegistry = SetRegistryOf<adapter::claudecode::Adapter>,
          .ForegroundSync = true,
          .ListRank = 0,
          .PointAtHome = PointHomeOf<adapter::claudecode::Adapter>,
          .SetCanonicalConversations = SetCanonicalOf<adapter::claudecode::Adapter>,
          .Backup = adapter::claudecode::kBackupRules,
      },
      {
          .ID = adapter::codex::kAdapterName,
          .DisplayName = "Codex",
          .Build = BuildCodex,
          .SetRegistry = SetRegistryOf<adapter::codex::Adapter>,
          .ForegroundSync = true,
          .ListRank = 1,
          .PointAtHome = PointCodexAt,
          .SetCanonicalConversations = SetCanonicalOf<adapter::codex::Adapter>,
          .Backup = adapter::codex::kBackupRules,
      },
      {
          .ID = adapter::kilo::kAgentName,
          .DisplayName = "Kilo",
          .Build = BuildKilo,
          .SetRegistry = SetRegistryOf<adapter::kilo::Adapter>,
          .ForegroundSync = true,
          .ListRank = 4,
          .PointAtHome = PointHomeOf<adapter::kilo::Adapter>,
          // Kilo's database imports are always canonical.
          .ConversationFileRefusal =
              "kilo adapter writes conversations only into Kilo's session database (kilo import)",
          .Backup = adapter::kilo::kBackupRules,
          .ImportDatabaseWhenSettled = true,
      },
      {
          .ID = adapter::hermes::kAgentName,
          .DisplayName = "Hermes",
          .Build = BuildHermes,
          .SetRegistry = SetRegistryOf<adapter::hermes::Adapter>,
          .ForegroundSync = true,
          .ListRank = 2,
          .PointAtHome = PointHomeOf<adapter::hermes::Adapter>,
          .SetCanonicalConversations = SetCanonicalOf<adapter::hermes::Adapter>,
          .ConversationFileRefusal =
              "hermes adapter writes conversations only into an existing Hermes state.db",
          .Backup = adapter::hermes::kBackupRules,
          .Database = &adapter::hermes::watch::kDatabaseAccess,
      },
      {
          .ID = adapter::openclaw::kAgentName,
          .DisplayName = "OpenClaw",
          .Build = BuildOpenClaw,
          .SetRegistry = SetRegistryOf<adapter::openclaw::Adapter>,
          .ForegroundSync = false,
          .ListRank = 3,
          .PointAtHome = PointHomeOf<adapter::openclaw::Adapter>,
          .SetCanonicalConversations = SetCanonicalOf<adapter::openclaw::Adapter>,
          .Backup = adapter::openclaw::kBackupRules,
          .ImportDatabaseWhenSettled = true,
      },
  };
  return table;
}

}  // namespace

const std::deque<Agent>& All() { return Table(); }

ScopedAgent::ScopedAgent(Agent row) : id_(row.ID) { Table().push_back(row); }

ScopedAgent::~ScopedAgent() {
  std::deque<Agent>& table = Table();
  for (auto it = table.begin(); it != table.end(); ++it) {
    if (it->ID == id_) {
      table.erase(it);
      return;
    }
  }
}

const Agent* Find(std::string_view id) {
  for (const Agent& a : All()) {
    if (a.ID == id) return &a;
  }
  return nullptr;
}

const Agent* DatabaseAgent() {
  for (const Agent& a : All()) {
    if (a.Database != nullptr) return &a;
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
