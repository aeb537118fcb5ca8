#pragma once
// The offline repair commands under `repair`: `repair conversation` collapses echo-duplicated
// turns of a conversation's main-branch head (with a backup of its log and one new event), and
// `repair materialization` shows and drains the native writes the daemon still owes, through the
// daemon when it answers and through the store's journal under the daemon's lock when it does not.

#include <functional>
#include <iosfwd>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "cmd/torvelin/command.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json_value.h"
#include "internal/tcf/conversation/text_turns.h"
#include "internal/tcf/core/records.h"
#include "internal/tcf/core/store.h"

namespace torvelin::cli {

// What the configured remote plug-in reports of its relay pairing.
struct RemotePairing {
  bool Paired = false;
  std::string DeviceID;
};
// The pairing query of --check-peers: (context, state directory) → the plug-in's answer.
using PairingQuery =
    std::function<base::Result<RemotePairing>(const base::Context&, const std::string&)>;

// The flag variables of both repair commands; one process runs one command, so they share them.
struct RepairFlags {
  std::string Store;     // <home>/.torvelin/store
  std::string StateDir;  // DefaultStateDir(): the daemon's own rule, TORVELIN_STATE_DIR first
  // conversation
  bool Apply = false;
  std::string BackupDir;
  bool All = false;
  std::string DeviceID;
  bool CheckPeers = false;
  bool Force = false;
  // materialization
  std::string Agent;
  std::string Artifact;
  bool Drop = false;
  bool Json = false;
  // Replaced by tests; the default asks the plug-in configured in the state directory.
  PairingQuery QueryPairing;
};

// The group `repair` with both commands.
void AddRepairCommands(Command& root, RepairFlags& flags);
// `materialization` under the group.
void AddRepairMaterializationCommand(Command& repair, RepairFlags& flags);

// Every refusal of the peer guard wraps this value.
const base::Error& ErrCheckPeersRefused();

// The pairing query: the settings of state_dir name the plug-in; it is verified against the
// program's trust and its pin, then asked with --status. No plug-in configured: not paired.
base::Result<RemotePairing> QueryConfiguredRemotePluginPairing(const base::Context& ctx,
                                                               const std::string& state_dir);

// ---- the turn rules ----
// A "turn" of role user or assistant whose joined text blocks the store keeps as a text turn:
// exactly the events tcf::ExtractTextTurns takes, in the same order.
bool IsVisibleTurnEvent(const tcf::ConversationEvent& event);
// The identities (JSON encodings) of the first count visible turn events; an event that does not
// encode gets a zero byte, "unencodable#" and its position, equal to nothing else.
std::vector<std::string> VisibleTurnIdentities(std::span<const tcf::ConversationEvent> events,
                                               size_t count);
// Drops blocks of two or more turns, one a user turn, that repeat identity for identity the run
// starting at the first occurrence of the block's first turn; keeps everything when the two
// lists differ in length.
std::vector<bool> ReplayedTurnBlockKeepMask(std::span<const tcf::TextTurn> turns,
                                            std::span<const std::string> identities);
// The three rules in order: repeated block, adjacent repeat, trailing repeated user turn.
std::vector<bool> ConversationTurnKeepMask(std::span<const tcf::ConversationEvent> events);
// The turns the mask keeps, and whether it dropped any.
std::pair<std::vector<tcf::TextTurn>, bool> CollapseDuplicateConversationTurns(
    std::span<const tcf::ConversationEvent> events);
// The events without the dropped visible turn events, every other event kept in order.
std::pair<std::vector<tcf::ConversationEvent>, bool> CollapseConversationEvents(
    std::span<const tcf::ConversationEvent> events);
// One note per non-turn event that repeats exactly, in the order of first repeat.
std::vector<std::string> DuplicateNonTurnEventNotes(std::span<const tcf::ConversationEvent> events);

// ---- the repair's files ----
// The distinct branches other than main among the artifact's active log, in order of first
// appearance.
base::Result<std::vector<std::string>> SideBranchNames(const tcf::Store& store,
                                                       const std::string& artifact_id);
// backup_dir when given, else "torvelin-repair-backups" beside the store root.
std::string ResolveRepairBackupDir(const std::string& store_root, const std::string& backup_dir);
// Copies the active log byte for byte into a new 0600 file "<id>-<UTC time>.jsonl" of the backup
// directory (made 0700 with its parents when missing); the path of the copy.
base::Result<std::string> BackupConversationEventLog(const tcf::Store& store,
                                                     const std::string& store_root,
                                                     const std::string& backup_dir,
                                                     const std::string& artifact_id,
                                                     base::Time now);

// ---- deferred materializations ----
// Whether the daemon at sock_path answers "status" within 5 s.
bool DaemonAcceptsControl(const std::string& sock_path);
// The rows as a text table with the source label of live (daemon) or journal rows.
void RenderDeferredMaterializationRows(std::ostream& out, std::span<const base::JsonValue> rows,
                                       bool live);

}  // namespace torvelin::cli
