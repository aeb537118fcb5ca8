#pragma once
// The agent registry: the one table of the agents this program knows. Every place that lists,
// names or builds agents (the commands, the daemon's adapter set, the status report) reads this
// table; adding an agent is its adapter folder plus one row here.
//
// Who may call: the command line and the daemon's composition root. The sync engine never does:
// it holds adapters and asks them through the adapter contract and its extensions.

#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/adapter/adapter.h"
#include "internal/adapter/backup_rules.h"
#include "internal/adapter/database_watch.h"

namespace torvelin::project {
class Registry;
}

namespace torvelin::agents {

// What a host gives an adapter it builds.
struct BuildOptions {
  // Root of the secret store the adapter reads and writes; empty keeps the adapter's own default
  // (the status report, which only asks for names and discovery).
  std::string SecretsRoot;
  // Built for the daemon: the daemon's per-agent settings apply (canonical conversations for the
  // agents that store them so). A command's adapter keeps the zero values.
  bool Daemon = false;
  // The daemon's sync.repairForkedMirrors; only agents with forked mirrors use it.
  bool RepairForkedMirrors = false;
};

using Factory = std::unique_ptr<adapter::Adapter> (*)(const BuildOptions&);
// Gives a built adapter the project registry (the daemon opens it after the adapters exist).
using RegistrySetter = void (*)(adapter::Adapter&, const project::Registry*);
// Points a built adapter at another home folder (`convert`'s staged tree): every native path it
// writes lies below home afterwards, whatever the environment names.
using HomeSetter = void (*)(adapter::Adapter&, const std::string& home);
// Whether the adapter's conversation imports are stored as canonical events.
using CanonicalSetter = void (*)(adapter::Adapter&, bool canonical);

struct Agent {
  std::string_view ID;           // the adapter's Name(), the key in every settings file
  std::string_view DisplayName;  // how people write it
  Factory Build = nullptr;       // null: the agent is known but its adapter is not in this build
  RegistrySetter SetRegistry = nullptr;  // null: the adapter takes no project registry
  bool ForegroundSync = false;           // `sync <dir>` runs it (the daemon runs every agent)
  int ListRank = 0;                      // position in the `adapters` listings and their texts
  HomeSetter PointAtHome = nullptr;      // null: the adapter cannot be pointed elsewhere
  CanonicalSetter SetCanonicalConversations = nullptr;  // null: it stores them one way only
  // Why `convert` writes no conversation file for this agent; empty when it writes one.
  std::string_view ConversationFileRefusal = {};
  adapter::BackupRules Backup = {};  // what native backups leave out or redact in its folders
  // Its own conversation database; null when it keeps none.
  const adapter::DatabaseAccess* Database = nullptr;
  // The daemon imports the agent's session database when it or its write-ahead log settles, as
  // any other native file, and fans out what that recorded (an agent with a Database poller is
  // left to it).
  bool ImportDatabaseWhenSettled = false;

  bool InBuild() const { return Build != nullptr; }
};

// Every known agent in the daemon's fixed order (claude-code, codex, kilo, hermes, openclaw),
// then any added by a ScopedAgent. A row's address stays valid while it is in the table.
const std::deque<Agent>& All();

// The agent with that exact ID, or null.
const Agent* Find(std::string_view id);

// The first agent whose row offers a conversation database of its own (Hermes' state.db, which
// the daemon's database watcher and the `hermes` commands serve), or null.
const Agent* DatabaseAgent();

// The IDs in the daemon's order.
std::vector<std::string> IDs();

// The IDs in the order of the `adapters` listings (by ListRank).
std::vector<std::string> ListedIDs();

// Builds the named agent's adapter. Fails with "unknown adapter <Quote(id)>" for a name outside
// the table and with "adapter <Quote(id)> is not part of this build" for a known agent without a
// factory (base::Quote: the name in double quotes, escaped).
base::Result<std::unique_ptr<adapter::Adapter>> Build(std::string_view id,
                                                      const BuildOptions& options);

// For tests: adds a row behind the five for its lifetime, as if the agent were one more of this
// program's own. Not for concurrent use with readers of the table; the ID must be new.
class ScopedAgent {
 public:
  explicit ScopedAgent(Agent row);
  ~ScopedAgent();
  ScopedAgent(const ScopedAgent&) = delete;
  ScopedAgent& operator=(const ScopedAgent&) = delete;

 private:
  std::string_view id_;
};

}  // namespace torvelin::agents
