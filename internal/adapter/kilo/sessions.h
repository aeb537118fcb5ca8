#pragma once
// Kilo's conversations: the rows of its session database kilo.db, their transcoding into
// canonical conversation events, the import document handed to `kilo import` for a conversation
// branch, and the clean-up of the rows an earlier write of that branch left behind.
//
// kilo.db belongs to Kilo. This system reads it in one read transaction per database and writes
// into it only through the clean-up, which deletes rows carrying this system's generated
// identifiers ("ses_tvln", "msg_0000tvln" or earlier "msg_tvln", "prt_tvln") and nothing else.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/adapter/conversation_thread_ref.h"
#include "internal/adapter/types.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json_record.h"
#include "internal/base/time.h"
#include "internal/tcf/conversation/text_turns.h"
#include "internal/tcf/core/records.h"

namespace torvelin::tcf {
class Store;
}

namespace torvelin::adapter::kilo {

// ---- Rows --------------------------------------------------------------------------------------

// Times are milliseconds since the Unix epoch; a raw JSON field is empty for NULL or "".
struct KiloSession {
  std::string ID, ProjectID, ParentID, Slug, Directory, Path, Title, Version, ShareURL;
  std::string Revert, Permission;  // raw JSON
  std::string WorkspaceID, Agent;
  std::string Model;  // raw JSON
  int64_t TimeCreated = 0, TimeUpdated = 0, TimeCompacting = 0, TimeArchived = 0;
};

struct KiloMessage {
  std::string ID, SessionID, Role;
  int64_t TimeCreated = 0, TimeUpdated = 0;
  std::string Data;  // a JSON object
};

struct KiloPart {
  std::string ID, MessageID, SessionID, Type;
  int64_t TimeCreated = 0, TimeUpdated = 0;
  std::string Data;  // a JSON object
};

struct KiloMessageBundle {
  KiloMessage Message;
  std::vector<KiloPart> Parts;
};

struct KiloSessionBundle {
  KiloSession Session;
  std::vector<KiloMessageBundle> Messages;
};

// The own-session prefixes of the identifiers this system generates.
inline constexpr char kOwnSessionPrefix[] = "ses_tvln";
// Kilo orders a session's messages by identifier and sends the model only those before the turn
// it runs: the messages this system writes sort before every one Kilo makes ("msg_" and twelve
// hexadecimal digits of its clock), so a session written here and continued in Kilo keeps its
// history. Messages written with the earlier prefix are still this system's.
inline constexpr char kOwnMessagePrefix[] = "msg_0000tvln";
inline constexpr char kEarlierOwnMessagePrefix[] = "msg_tvln";
inline constexpr char kOwnPartPrefix[] = "prt_tvln";

// Milliseconds as a time in UTC; zero or less is the zero time.
base::Time KiloMillis(int64_t ms);

// The member key of a JSON object read as a string: null gives "". Fails when text is no JSON
// object, the member is missing, or it holds another kind of value.
base::Result<std::string> KiloRawString(std::string_view object_text, std::string_view key);

// ---- Reading kilo.db ---------------------------------------------------------------------------

// Every session updated after since (milliseconds), with its messages and their parts, read in
// one read transaction so that the three tables agree. A missing file gives no sessions. An
// assistant message that Kilo has not finished (its data has no time.completed) ends the
// session's messages there: that session is read again, whole, by a later import.
base::Result<std::vector<KiloSessionBundle>> ListKiloSessionBundles(const std::string& db_path,
                                                                    int64_t since);

// The directories the database's sessions ran in, each with its newest activity.
base::Result<std::vector<ProjectPresence>> ReadKiloDBProjectDirs(const std::string& db_path);

// Whether a message is an assistant message still being written by Kilo.
bool KiloMessageUnfinished(const KiloMessage& message);

// ---- Transcoding -------------------------------------------------------------------------------

// The session's canonical events: text parts as turns, tool parts as calls and results, every
// other part as an "internal-checkpoint" system note. The first part that cannot be decoded
// fails the whole session ("kilo: decode text part %s: %w", ...).
base::Result<std::vector<tcf::ConversationEvent>> EncodeKiloBundleAsCanonical(
    const KiloSessionBundle& bundle);
base::Result<std::vector<tcf::ConversationEvent>> KiloPartToEvents(const KiloSession& session,
                                                                   const KiloMessage& message,
                                                                   const KiloPart& part);
// The payload of a session's event: "tcf.conversation.v1" with the events.
base::Result<base::RawJSON> EncodeKiloConversationPayload(const KiloSessionBundle& bundle);

// ---- Identifiers of written sessions -----------------------------------------------------------

// "main" for an empty branch or one that does not normalise; else the normalised name.
std::string NormalizeKiloBranchID(std::string_view branch);
// For main the artifact ID without "-"; else hex SHA-256 of "<artifact ID>:<branch key>".
std::string KiloSessionSeed(std::string_view artifact_id, std::string_view branch);
// "ses_tvln" and the seed cut to 24.
std::string KiloSyncedSessionIDForBranch(std::string_view artifact_id, std::string_view branch);

// Session identifier -> the conversation branch it was written from, for every conversation of
// the store and every branch it knows. Reads only: records, stored branch indexes.
std::map<std::string, ThreadRef> KiloSyncedThreadRefMap(const tcf::Store& store);
// main, the branches of the record and of its stored index (archived included) and the
// materialised branches, normalised, sorted.
std::vector<std::string> KiloKnownBranches(const tcf::Store& store, const tcf::Artifact& artifact);

// ---- The import document -----------------------------------------------------------------------

struct KiloExportTurn {
  std::string ID;                            // message identifier
  std::string PartID;                        // its one part
  std::string PartSessionID, PartMessageID;  // what the part names as its session and message
  std::string Role;                          // "user" or "assistant"
  std::string ParentID;                      // assistant: the nearest earlier user message
  int64_t Time = 0;                          // milliseconds
  std::string Text;
};

// The document of one branch, kept as the values it is built from; KiloExportJSON writes it.
struct KiloExportFile {
  std::string SessionID, Slug, Directory, Title;
  std::string Version = "torvelin-sync";
  int64_t TimeCreated = 0, TimeUpdated = 0;
  std::vector<KiloExportTurn> Messages;
};

KiloExportFile BuildKiloExportForBranch(const std::vector<tcf::TextTurn>& turns,
                                        std::string_view source_agent, const std::string& home,
                                        std::string_view branch, const tcf::Artifact& artifact);
// The compact JSON handed to `kilo import`.
std::string KiloExportJSON(const KiloExportFile& doc);
// The title line: the first visible user turn's text (else the first turn's), one line, at most
// 56 code points and "…".
std::string FirstUserLine(const std::vector<tcf::TextTurn>& turns);
std::string TruncateTitle(std::string_view text);

// What `kilo import` printed, judged: success only with exit status 0 and the line
// "Imported session: <session ID>"; the error names the output (cut to 300 bytes, terminal
// colours removed).
[[nodiscard]] base::Error JudgeKiloImportRun(const base::Error& run_err, std::string_view output,
                                             std::string_view session_id);

// ---- The clean-up ------------------------------------------------------------------------------

// The 16 characters behind "ses_tvln" of a 32-character own session identifier.
std::optional<std::string> KiloCleanupSeed(std::string_view session_id);
bool KiloIndexedGeneratedID(std::string_view id, std::string_view prefix);
bool KiloOwnsMessageID(std::string_view session_id, std::string_view id);
bool KiloOwnsPartID(std::string_view session_id, std::string_view id);
[[nodiscard]] base::Error ValidateKiloCleanupDocument(const KiloExportFile& doc);

struct KiloCleanupIDs {
  std::set<std::string> Messages, Parts;
};
base::Result<KiloCleanupIDs> KiloCleanupDesiredIDs(const KiloExportFile& doc);

struct KiloCleanupResult {
  bool Found = false;
  base::Error Err;
};
// The clean-up in one database, in one immediate transaction: the session's owned rows that the
// document no longer holds are deleted, all or none.
KiloCleanupResult CleanupKiloImportedSessionDB(const base::Context& ctx, const std::string& db_path,
                                               const KiloExportFile& doc);

}  // namespace torvelin::adapter::kilo
