// Reading Kilo's kilo.db and importing its sessions as conversation artifacts.
//
// Kilo writes the database while it is read: a message row, then its parts as they stream, then
// the message's completion time. One read transaction per database gives one consistent snapshot
// of the three tables, and an assistant message still without time.completed at the end of a
// session is left for a later import. Otherwise a half-streamed text would be stored, and the
// finished text would later look like a changed turn that the store refuses as a revert.

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <unordered_map>

#include "internal/adapter/conversation_events.h"
#include "internal/adapter/conversation_merge.h"
#include "internal/adapter/kilo/kilo.h"
#include "internal/adapter/kilo/sessions.h"
#include "internal/adapter/opaque.h"
#include "internal/base/json.h"
#include "internal/base/paths.h"
#include "internal/project/identity.h"
#include "internal/sqlitedb/sqlitedb.h"
#include "internal/tcf/annotate/branches.h"
#include "internal/tcf/core/branch_name.h"
#include "internal/tcf/core/ids.h"
#include "internal/tcf/core/store.h"

namespace torvelin::adapter::kilo {
namespace fp = base::filepath;

namespace {

// The column order is a contract with ListSessions, which reads by position. The comparison is
// strict: with since 1000, a session updated at 1000 is left out and one at 1001 is taken. The id
// breaks ties between equal creation times, so the order is stable.
constexpr char kSessionsQuery[] =
    "SELECT\n\t\tid, project_id, parent_id, slug, directory, path, title, version,\n"
    "\t\tshare_url, revert, permission, workspace_id, agent, model,\n"
    "\t\ttime_created, time_updated, time_compacting, time_archived\n"
    "\t\tFROM session\n\t\tWHERE COALESCE(time_updated, time_created, 0) > ?\n"
    "\t\tORDER BY time_created, id";
// ListMessages depends on this order: it looks for unfinished answers at the end of the list,
// which must therefore be the newest messages.
constexpr char kMessagesQuery[] =
    "SELECT id, session_id, time_created, time_updated, data\n\t\tFROM message\n"
    "\t\tWHERE session_id = ?\n\t\tORDER BY time_created, id";
// Parts are ordered by id alone, not by their creation time.
constexpr char kPartsQuery[] =
    "SELECT id, message_id, session_id, time_created, time_updated, data\n\t\tFROM part\n"
    "\t\tWHERE session_id = ? AND message_id = ?\n\t\tORDER BY id";
// One row per directory, with the newest time of its sessions. Sessions without a directory are
// left out.
constexpr char kDirsQuery[] =
    "SELECT directory, MAX(COALESCE(time_updated, time_created, 0)) FROM session\n"
    "\t\tWHERE directory IS NOT NULL AND directory != ''\n\t\tGROUP BY directory";

// Reads result columns in order; a NULL where none is allowed, or a value of the wrong kind,
// fails naming the column.
class RowReader {
 public:
  // Meant for one row: the position starts at 0 and only moves forward, so each row needs a new
  // reader.
  explicit RowReader(const sqlitedb::Statement& stmt) : stmt_(stmt) {}

  std::string Text(bool nullable = false) {
    // The position advances even when the column turns out bad, so the reads after it stay on
    // their own columns.
    const int col = next_++;
    if (stmt_.ColumnIsNull(col)) {
      if (!nullable) Fail(col, "NULL");
      return "";
    }
    // A blob is accepted as text. After a failure the converted value is still returned, so
    // callers must look at Err() before they use a row.
    if (stmt_.ColumnType(col) != SQLITE_TEXT && stmt_.ColumnType(col) != SQLITE_BLOB) {
      Fail(col, "a number");
    }
    return stmt_.ColumnText(col);
  }
  int64_t Int(bool nullable = false) {
    const int col = next_++;
    if (stmt_.ColumnIsNull(col)) {
      if (!nullable) Fail(col, "NULL");
      return 0;
    }
    if (stmt_.ColumnType(col) != SQLITE_INTEGER) Fail(col, "no integer");
    return stmt_.ColumnInt64(col);
  }
  base::Error Err() const { return err_; }

 private:
  void Fail(int col, std::string_view what) {
    // The first failure is kept and later ones are dropped. Columns are reported counting from 1:
    // a NULL slug, at index 3 of the sessions query, is named as column 4.
    if (!err_) err_ = base::Errorf("result column {} holds {}", col + 1, what);
  }
  const sqlitedb::Statement& stmt_;
  int next_ = 0;
  base::Error err_;
};

// The file's status: missing gives false and no error.
base::Result<bool> DatabaseExists(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return true;
  // Only ENOENT means that there is no database. Other failures, such as a denied permission, are
  // reported, so they are not mistaken for an empty Kilo.
  if (errno == ENOENT) return false;
  return std::unexpected(base::PathError("stat", path, errno));
}

// Opens the database read-only and begins the read transaction that the whole read runs in.
// The transaction points at the connection, which therefore never moves (and goes last).
struct ReadSnapshot {
  // Held by pointer so that its address stays the same when the snapshot is moved out of
  // OpenSnapshot.
  std::unique_ptr<sqlitedb::DB> DB;
  std::optional<sqlitedb::Transaction> Tx;
};

base::Result<ReadSnapshot> OpenSnapshot(const std::string& path) {
  ReadSnapshot s;
  TV_ASSIGN_OR_RETURN(sqlitedb::DB db, sqlitedb::DB::Open(path, sqlitedb::OpenOptions{}));
  // The connection must reach its final place on the heap before the transaction begins. A
  // transaction begun on the local db would refer to an object that is gone after the return.
  s.DB = std::make_unique<sqlitedb::DB>(std::move(db));
  TV_ASSIGN_OR_RETURN(sqlitedb::Transaction tx, sqlitedb::Transaction::BeginRead(*s.DB));
  s.Tx.emplace(std::move(tx));
  return s;
}

base::Result<std::vector<KiloSession>> ListSessions(sqlitedb::DB& db, int64_t since) {
  auto stmt = db.Prepare(kSessionsQuery);
  if (!stmt)
    return std::unexpected(base::Errorf("kilo: query sessions: {}", base::W(stmt.error())));
  // Parameters are numbered from 1, while result columns are numbered from 0.
  if (base::Error err = stmt->BindInt64(1, since)) {
    return std::unexpected(base::Errorf("kilo: query sessions: {}", base::W(err)));
  }
  std::vector<KiloSession> out;
  for (;;) {
    auto row = stmt->Step();
    if (!row) return std::unexpected(base::Errorf("kilo: read sessions: {}", base::W(row.error())));
    if (!*row) break;
    RowReader r(*stmt);
    // These reads follow the SELECT list one for one; a column added or moved there must be
    // changed here too. True marks the columns that may be NULL.
    KiloSession s;
    s.ID = r.Text();
    s.ProjectID = r.Text();
    s.ParentID = r.Text(true);
    s.Slug = r.Text();
    s.Directory = r.Text();
    s.Path = r.Text(true);
    s.Title = r.Text();
    s.Version = r.Text();
    s.ShareURL = r.Text(true);
    s.Revert = r.Text(true);
    s.Permission = r.Text(true);
    s.WorkspaceID = r.Text(true);
    s.Agent = r.Text(true);
    s.Model = r.Text(true);
    s.TimeCreated = r.Int();
    s.TimeUpdated = r.Int();
    s.TimeCompacting = r.Int(true);
    s.TimeArchived = r.Int(true);
    // One check covers all the reads above. A single bad row fails the whole listing, so no
    // partial list is returned.
    if (base::Error err = r.Err()) {
      return std::unexpected(base::Errorf("kilo: scan session: {}", base::W(err)));
    }
    out.push_back(std::move(s));
  }
  return out;
}

base::Result<std::vector<KiloPart>> ListParts(sqlitedb::DB& db, const KiloMessage& message) {
  auto stmt = db.Prepare(kPartsQuery);
  // If Prepare failed, err takes its error, and the second bind is skipped, so stmt is not used
  // without a value.
  base::Error err = stmt ? stmt->BindText(1, message.SessionID) : stmt.error();
  if (!err) err = stmt->BindText(2, message.ID);
  if (err) {
    return std::unexpected(
        base::Errorf("kilo: query parts for message {}: {}", message.ID, base::W(err)));
  }
  std::vector<KiloPart> out;
  for (;;) {
    auto row = stmt->Step();
    if (!row) return std::unexpected(base::Errorf("kilo: read parts: {}", base::W(row.error())));
    if (!*row) break;
    RowReader r(*stmt);
    KiloPart p;
    p.ID = r.Text();
    p.MessageID = r.Text();
    p.SessionID = r.Text();
    p.TimeCreated = r.Int();
    p.TimeUpdated = r.Int();
    p.Data = r.Text();
    if (base::Error e = r.Err())
      return std::unexpected(base::Errorf("kilo: scan part: {}", base::W(e)));
    // The type is stored inside the JSON of the data column, not in a column of its own. If
    // reading it fails, the whole read stops, not just this part.
    auto type = KiloRawString(p.Data, "type");
    if (!type) {
      return std::unexpected(
          base::Errorf("kilo: parse part {} type: {}", p.ID, base::W(type.error())));
    }
    p.Type = std::move(*type);
    out.push_back(std::move(p));
  }
  return out;
}

base::Result<std::vector<KiloMessageBundle>> ListMessages(sqlitedb::DB& db,
                                                          const std::string& session_id) {
  auto stmt = db.Prepare(kMessagesQuery);
  base::Error err = stmt ? stmt->BindText(1, session_id) : stmt.error();
  if (err) {
    return std::unexpected(
        base::Errorf("kilo: query messages for session {}: {}", session_id, base::W(err)));
  }
  std::vector<KiloMessageBundle> out;
  for (;;) {
    auto row = stmt->Step();
    if (!row) return std::unexpected(base::Errorf("kilo: read messages: {}", base::W(row.error())));
    if (!*row) break;
    RowReader r(*stmt);
    KiloMessageBundle b;
    b.Message.ID = r.Text();
    b.Message.SessionID = r.Text();
    b.Message.TimeCreated = r.Int();
    b.Message.TimeUpdated = r.Int();
    b.Message.Data = r.Text();
    if (base::Error e = r.Err()) {
      return std::unexpected(base::Errorf("kilo: scan message: {}", base::W(e)));
    }
    auto role = KiloRawString(b.Message.Data, "role");
    if (!role) {
      return std::unexpected(
          base::Errorf("kilo: parse message {} role: {}", b.Message.ID, base::W(role.error())));
    }
    b.Message.Role = std::move(*role);
    // Runs a second statement while the messages statement is still between rows. Both are on the
    // same connection and inside the snapshot's transaction, so the parts belong to the same state
    // as their message.
    TV_ASSIGN_OR_RETURN(b.Parts, ListParts(db, b.Message));
    out.push_back(std::move(b));
  }
  // Kilo is still writing the session's last answer: it is read again once finished.
  while (!out.empty() && KiloMessageUnfinished(out.back().Message)) out.pop_back();
  return out;
}

// The artifact's scope and project for a session's directory.
std::pair<std::string, std::optional<project::ProjectInfo>> ConversationScope(
    const std::string& directory) {
  if (directory.empty()) return {tcf::kScopeGlobal, std::nullopt};
  auto info = project::Detect(directory);
  // A directory that cannot be examined, or that is under no version control, makes the
  // conversation global. Only a detected repository gives project scope.
  if (!info || info->VCS == "none") return {tcf::kScopeGlobal, std::nullopt};
  return {tcf::kScopeProject, std::move(*info)};
}

// Equal when the newest payload-bearing event (create, update or resolution) carries exactly
// these bytes.
base::Result<bool> PayloadMatchesLatest(const tcf::Store& store, const std::string& id,
                                        const base::RawJSON& payload) {
  TV_ASSIGN_OR_RETURN(auto events, store.ReadEvents(tcf::kKindConversation, id));
  // Walks from the newest event back and decides at the first one of the three types; other events
  // are stepped over. With no such event the answer is false, so the caller goes on to write.
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    if (it->Type == tcf::kEventTypeCreate || it->Type == tcf::kEventTypeUpdate ||
        it->Type == tcf::kEventTypeResolution) {
      // Compares bytes, not meaning: the same JSON with another member order counts as changed.
      // The encoder must therefore give the same bytes for the same session, or each import would
      // try to add an event.
      return it->Payload.Bytes == payload.Bytes;
    }
  }
  return false;
}

}  // namespace

// Only an assistant message can be unfinished. Data that is not a JSON object counts as finished,
// so such a message is not held back for a later import. A missing time, or a completed that is
// absent or null, means still streaming; any other completed value, even 0, means done.
bool KiloMessageUnfinished(const KiloMessage& message) {
  if (message.Role != "assistant") return false;
  auto data = base::ParseJson(message.Data);
  if (!data || !data->IsObject()) return false;
  const base::JsonValue* time = data->Find("time");
  if (time == nullptr || !time->IsObject()) return true;
  const base::JsonValue* completed = time->Find("completed");
  return completed == nullptr || completed->IsNull();
}

base::Result<std::vector<KiloSessionBundle>> ListKiloSessionBundles(const std::string& db_path,
                                                                    int64_t since) {
  TV_ASSIGN_OR_RETURN(bool exists, DatabaseExists(db_path));
  // A database that does not exist yet is an ordinary case and gives an empty list, not an error.
  if (!exists) return std::vector<KiloSessionBundle>{};
  TV_ASSIGN_OR_RETURN(ReadSnapshot snap, OpenSnapshot(db_path));
  TV_ASSIGN_OR_RETURN(auto sessions, ListSessions(*snap.DB, since));
  std::vector<KiloSessionBundle> out;
  out.reserve(sessions.size());
  for (KiloSession& s : sessions) {
    KiloSessionBundle b;
    // The messages are read before the session is moved into the bundle, because s.ID is needed
    // for the query.
    TV_ASSIGN_OR_RETURN(b.Messages, ListMessages(*snap.DB, s.ID));
    b.Session = std::move(s);
    out.push_back(std::move(b));
  }
  return out;
}

base::Result<std::vector<ProjectPresence>> ReadKiloDBProjectDirs(const std::string& db_path) {
  TV_ASSIGN_OR_RETURN(bool exists, DatabaseExists(db_path));
  if (!exists) return std::vector<ProjectPresence>{};
  TV_ASSIGN_OR_RETURN(ReadSnapshot snap, OpenSnapshot(db_path));
  TV_ASSIGN_OR_RETURN(sqlitedb::Statement stmt, snap.DB->Prepare(kDirsQuery));
  std::vector<ProjectPresence> out;
  for (;;) {
    TV_ASSIGN_OR_RETURN(bool row, stmt.Step());
    if (!row) break;
    // The time column is in milliseconds and is converted here. The query cannot give a NULL time,
    // since COALESCE ends in 0.
    out.push_back(ProjectPresence{stmt.ColumnText(0), KiloMillis(stmt.ColumnInt64(1))});
  }
  return out;
}

// ---- Identifiers and the thread-reference map ---------------------------------------------------

std::string NormalizeKiloBranchID(std::string_view branch) {
  // An empty name and one that cannot be normalized both fall back to main, so callers always get
  // a usable branch.
  if (branch.empty()) return "main";
  auto normal = tcf::NormalizeBranchName(branch);
  return normal ? *normal : "main";
}

std::vector<std::string> KiloKnownBranches(const tcf::Store& store, const tcf::Artifact& artifact) {
  // The set drops duplicates between the three sources and sorts the names. Main is in it from the
  // start, even for an artifact with no recorded heads.
  std::set<std::string> names{"main"};
  // Unlike NormalizeKiloBranchID, a name that cannot be normalized is dropped here and does not
  // become main.
  auto add = [&names](std::string_view name) {
    if (auto normal = tcf::NormalizeBranchName(name)) names.insert(*normal);
  };
  for (const auto& [branch, head] : artifact.BranchHeads) add(branch);
  // The stored index, as it stands: listing the branches would refresh (and may rewrite) every
  // conversation's index, which an import must not do to read a name.
  if (auto index = tcf::LoadBranchIndex(store, tcf::kKindConversation, artifact.ArtifactID)) {
    for (const auto& [name, info] : index->Branches) add(name);
  }
  // A branch last written out for some agent counts too, even if neither the heads nor the index
  // name it.
  for (const auto& [agent, branch] : artifact.MaterializedBranchByAgent) add(branch);
  return {names.begin(), names.end()};
}

// Works out the session ID for each known branch of each conversation, so that a session found in
// Kilo can be looked up by its ID and traced back to its artifact and branch.
std::map<std::string, ThreadRef> KiloSyncedThreadRefMap(const tcf::Store& store) {
  std::map<std::string, ThreadRef> out;
  auto records = store.ListArtifacts(tcf::kKindConversation);
  // A store that cannot be listed gives an empty map, and the import then passes over the sessions
  // that bear our prefix.
  if (!records) return out;
  for (const tcf::Artifact& a : *records) {
    for (const std::string& branch : KiloKnownBranches(store, a)) {
      ThreadRef ref;
      ref.ArtifactID = a.ArtifactID;
      ref.BranchID = branch;
      // Emplace keeps the first entry if two branches should ever give the same session ID.
      out.emplace(KiloSyncedSessionIDForBranch(a.ArtifactID, branch), std::move(ref));
    }
  }
  return out;
}

// ---- The import -------------------------------------------------------------------------------

base::Result<std::vector<ProjectPresence>> Adapter::ProjectDirs() {
  // The map merges a directory seen in several databases, and the separate vector keeps the order
  // of first sight, which an unordered map would lose.
  std::unordered_map<std::string, ProjectPresence> merged;
  std::vector<std::string> order;
  for (const std::string& db : KiloDBCandidates()) {
    auto dirs = ReadKiloDBProjectDirs(db);
    // A database that cannot be read is passed over, so the directories from the other candidates
    // are still returned.
    if (!dirs) continue;
    for (ProjectPresence& p : *dirs) {
      // Inserts a copy of p, so p is still whole for the comparison and the move below when the
      // path was already there.
      auto [it, inserted] = merged.try_emplace(p.Path, p);
      if (inserted) {
        order.push_back(p.Path);
      } else if (NewerPresence(p, it->second)) {
        it->second = std::move(p);
      }
    }
  }
  std::vector<ProjectPresence> out;
  out.reserve(order.size());
  for (const std::string& path : order) out.push_back(merged[path]);
  return out;
}

// Sends each session one of two ways. Sessions without our ID prefix are imported as conversations
// of their own, and those with it were written from the store, so their turns are merged back into
// the artifact and branch they came from.
base::Result<std::vector<std::string>> Adapter::ImportConversationsFromDB(
    const base::Context& ctx, tcf::Store& store, const std::string& db_path, int64_t since) {
  if (ctx.Done()) {
    return std::unexpected(
        base::Errorf("kilo: import-conversations cancelled: {}", base::W(ctx.Err())));
  }
  // The path becomes part of each artifact's source path. A relative one would make the same
  // session look new when imported from another working directory.
  auto abs = fp::Abs(db_path);
  if (!abs) return std::unexpected(base::Errorf("kilo: resolve db path: {}", base::W(abs.error())));
  // Everything is read into memory and the snapshot is closed before the first write to the store.
  auto bundles = ListKiloSessionBundles(*abs, since);
  if (!bundles) {
    return std::unexpected(base::Errorf("kilo: list sessions: {}", base::W(bundles.error())));
  }
  std::vector<std::string> ids;
  std::optional<std::map<std::string, ThreadRef>> refs;  // built once, at the first own session
  for (const KiloSessionBundle& b : *bundles) {
    // Checked between sessions, so none is cut off halfway by this loop. Those already imported
    // stay in the store, although the cancelled call returns no IDs.
    if (ctx.Done()) {
      return std::unexpected(
          base::Errorf("kilo: import-conversations cancelled: {}", base::W(ctx.Err())));
    }
    if (!b.Session.ID.starts_with(kOwnSessionPrefix)) {
      TV_ASSIGN_OR_RETURN(std::string id, ImportOneKiloSession(store, *abs, b));
      ids.push_back(std::move(id));
      continue;
    }
    if (!refs) refs = KiloSyncedThreadRefMap(store);
    auto found = refs->find(b.Session.ID);
    // A session with our prefix but no matching conversation is skipped. Importing it as a native
    // one would create a second conversation from synced text.
    if (found == refs->end() || found->second.ArtifactID.empty()) continue;
    auto events = EncodeKiloBundleAsCanonical(b);
    if (!events) continue;
    auto merged = MergeConversationByThreadRef(
        ctx, store, *events, EncodeCanonicalConversationPayload, OpaqueParams(), found->second);
    if (!merged) return std::unexpected(merged.error());
    // If the merge does not take the session on, it adds no IDs and the loop continues; it does
    // not fall back to a native import.
    if (!merged->Handled) continue;
    for (std::string& id : merged->IDs) ids.push_back(std::move(id));
  }
  return ids;
}

// Returns the artifact's ID whether it created the artifact, added an event, or left the store
// unchanged because the payload was the same or would take main back.
base::Result<std::string> Adapter::ImportOneKiloSession(tcf::Store& store,
                                                        const std::string& abs_db_path,
                                                        const KiloSessionBundle& bundle) {
  const KiloSession& s = bundle.Session;
  // The session's lasting key in the store, for example /data/kilo.db#session=ses_1. Changing this
  // format would make sessions imported earlier look new.
  const std::string source_path = abs_db_path + "#session=" + s.ID;
  const std::string name = s.Title.empty() ? s.ID : s.Title;
  auto [scope, project] = ConversationScope(s.Directory);
  // Encoded before the store is touched, so a session that cannot be encoded leaves nothing
  // behind.
  TV_ASSIGN_OR_RETURN(base::RawJSON payload, EncodeKiloConversationPayload(bundle));
  auto existing = store.FindBySourcePath(tcf::kKindConversation, source_path);
  if (!existing) {
    return std::unexpected(
        base::Errorf("kilo: find by source path: {}", base::W(existing.error())));
  }
  if (existing->has_value()) {
    const std::string& id = (*existing)->ArtifactID;
    auto same = PayloadMatchesLatest(store, id, payload);
    if (!same)
      return std::unexpected(base::Errorf("kilo: compare payload: {}", base::W(same.error())));
    // Importing an unchanged session again stops here and adds no event.
    if (*same) return id;
    TV_ASSIGN_OR_RETURN(auto events, EncodeKiloBundleAsCanonical(bundle));
    ThreadRef main_ref;
    main_ref.ArtifactID = id;
    main_ref.BranchID = "main";
    // The store's main holds turns this session lacks: taking it would roll main back.
    if (WouldRevertThreadRef(store, tcf::ExtractTextTurns(events), main_ref)) return id;
  }
  const base::Time now = ImportTime();
  tcf::Artifact record;
  std::string type = tcf::kEventTypeCreate;
  std::string parent;
  if (existing->has_value()) {
    record = **existing;
    // Works on the copied record before it is written, and gives the event that the update must
    // name as its parent. For a new artifact the parent stays empty.
    TV_ASSIGN_OR_RETURN(parent, RefreshMainBranchHead(store, tcf::kKindConversation, &record));
    record.UpdatedAt = now;
    type = tcf::kEventTypeUpdate;
  } else {
    record.TcfSchemaVersion = tcf::kArtifactSchemaVersion;
    record.ArtifactID = tcf::NewID();
    record.Kind = tcf::kKindConversation;
    record.SourcePath = source_path;
    record.CreatedAt = now;
    record.UpdatedAt = now;
  }
  record.Name = name;
  record.Scope = scope;
  record.Project = project;
  // The artifact is written before its event, so the two steps can come apart if the append fails;
  // the branch below deals with that.
  TV_TRY(store.WriteArtifact(record));
  tcf::Event ev = NewAdapterEvent(record.ArtifactID, type, now, DeviceID(), kAgentName,
                                  kAdapterVersion, "", std::move(payload), parent);
  if (base::Error err = store.AppendEvent(tcf::kKindConversation, std::move(ev))) {
    // Only an artifact created in this call is removed again, so none is left without an event. An
    // existing one holds earlier history and must stay. The result of the delete is ignored,
    // because the append error is the one to report.
    if (!existing->has_value())
      (void)store.DeleteArtifact(tcf::kKindConversation, record.ArtifactID);
    return std::unexpected(err);
  }
  return record.ArtifactID;
}

}  // namespace torvelin::adapter::kilo
