// The one write into Kilo's database: after `kilo import` took a branch's document, the rows of
// that session that carry this system's generated identifiers and that the document no longer
// holds are deleted, in one immediate transaction, all or none. Rows Kilo or the user made are
// never touched; a session whose rows contradict this system's ownership is refused whole.

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "internal/adapter/kilo/kilo.h"
#include "internal/adapter/kilo/sessions.h"
#include "internal/base/clock.h"
#include "internal/sqlitedb/sqlitedb.h"

namespace torvelin::adapter::kilo {

namespace {

// Both sides must carry this value: the document's Version before a database is opened, and the
// session row's version column before rows are compared.
constexpr char kSessionVersion[] = "torvelin-sync";
// One budget for the whole search: CleanupImportedKiloSession starts it once, so time spent on one
// database is gone for the next.
constexpr base::Duration kCleanupDeadline = std::chrono::seconds(30);

// A part is judged by its own id and by the message it hangs on, so both columns travel together.
struct PartRow {
  std::string ID;
  std::string MessageID;
};

// The owned identifier forms of one prefix ("msg_tvln" or "prt_tvln") for a session.
bool OwnsID(std::string_view session_id, std::string_view id, std::string_view prefix) {
  // The seed ties an id to one session. With seed S and prefix "msg_tvln", the owned forms are
  // "msg_tvlnroot" + S and "msg_tvln" + S + six digits; a session id that yields no seed owns
  // nothing.
  auto seed = KiloCleanupSeed(session_id);
  if (!seed) return false;
  const std::string root = std::string(prefix) + "root" + *seed;
  if (id == root) return true;
  return KiloIndexedGeneratedID(id, std::string(prefix) + *seed);
}

// Runs before each listing, each delete and the commit, so a cancelled or expired context ends the
// work while the transaction is still uncommitted.
base::Error CheckDone(const base::Context& ctx) { return ctx.Done() ? ctx.Err() : base::Error(); }

base::Result<std::set<std::string>> SessionMessageIDs(const base::Context& ctx, sqlitedb::DB& db,
                                                      const std::string& session_id) {
  TV_TRY(CheckDone(ctx));
  auto stmt = db.Prepare("SELECT id FROM message WHERE session_id = ?");
  // Folds a failed Prepare and a failed BindText into one error; stmt is dereferenced only when it
  // holds a statement.
  base::Error err = stmt ? stmt->BindText(1, session_id) : stmt.error();
  if (err) return std::unexpected(base::Errorf("list imported-session messages: {}", base::W(err)));
  std::set<std::string> out;
  for (;;) {
    // Step has three outcomes: an error, false after the last row, and true with a row to read.
    auto row = stmt->Step();
    if (!row) {
      return std::unexpected(
          base::Errorf("read imported-session messages: {}", base::W(row.error())));
    }
    if (!*row) break;
    // A row that cannot be compared by id stops the cleanup instead of being skipped, since the
    // comparison needs the complete list.
    if (stmt->ColumnIsNull(0)) {
      return std::unexpected(base::NewError("scan imported-session message: id is NULL"));
    }
    out.insert(stmt->ColumnText(0));
  }
  return out;
}

base::Result<std::vector<PartRow>> SessionPartIDs(const base::Context& ctx, sqlitedb::DB& db,
                                                  const std::string& session_id) {
  TV_TRY(CheckDone(ctx));
  auto stmt = db.Prepare("SELECT id, message_id FROM part WHERE session_id = ?");
  base::Error err = stmt ? stmt->BindText(1, session_id) : stmt.error();
  if (err) return std::unexpected(base::Errorf("list imported-session parts: {}", base::W(err)));
  std::vector<PartRow> out;
  for (;;) {
    auto row = stmt->Step();
    if (!row) {
      return std::unexpected(base::Errorf("read imported-session parts: {}", base::W(row.error())));
    }
    if (!*row) break;
    if (stmt->ColumnIsNull(0) || stmt->ColumnIsNull(1)) {
      return std::unexpected(base::NewError("scan imported-session part: a column is NULL"));
    }
    out.push_back(PartRow{stmt->ColumnText(0), stmt->ColumnText(1)});
  }
  return out;
}

base::Error DeleteExactRow(const base::Context& ctx, sqlitedb::DB& db, std::string_view table,
                           const std::string& session_id, const std::string& id) {
  TV_TRY_ERR(CheckDone(ctx));
  // SQLite cannot bind a table name as a parameter, so the name selects one of two fixed
  // statements and any other value is refused. Matching session_id as well as id keeps the delete
  // inside the session.
  const char* sql = table == "part"      ? "DELETE FROM part WHERE session_id = ? AND id = ?"
                    : table == "message" ? "DELETE FROM message WHERE session_id = ? AND id = ?"
                                         : nullptr;
  if (sql == nullptr) return base::NewError("unsupported Kilo cleanup table");
  auto stmt = db.Prepare(sql);
  base::Error err = stmt ? stmt->BindText(1, session_id) : stmt.error();
  if (!err) err = stmt->BindText(2, id);
  if (!err) err = stmt->Run();
  if (err)
    return base::Errorf("delete obsolete imported-session {} {}: {}", table, id, base::W(err));
  // sqlite3_changes counts the rows the last statement deleted directly, not those removed by
  // triggers or foreign key actions. Any count but 1 means the row listed earlier is not what was
  // deleted, and the caller then returns before Commit.
  const int changed = sqlite3_changes(db.Raw());
  if (changed != 1) {
    return base::Errorf("obsolete imported-session {} {} deletion affected {} rows", table, id,
                        changed);
  }
  return base::Error();
}

}  // namespace

std::optional<std::string> KiloCleanupSeed(std::string_view session_id) {
  const std::string_view prefix = kOwnSessionPrefix;
  // The seed is the 16 characters after the prefix. ValidateKiloCleanupDocument asks for the
  // prefix plus 24 characters, which equals 32 only for a prefix of 8; characters 8 to 23 are then
  // the seed.
  if (session_id.size() != 32 || !session_id.starts_with(prefix)) return std::nullopt;
  return std::string(session_id.substr(prefix.size(), 16));
}

bool KiloIndexedGeneratedID(std::string_view id, std::string_view prefix) {
  // Exactly six digits must follow the prefix: "000007" matches, "00007" and "00000a" do not.
  // Checking the length first also keeps the iterator offset below in range.
  if (id.size() != prefix.size() + 6 || !id.starts_with(prefix)) return false;
  return std::all_of(id.begin() + static_cast<std::ptrdiff_t>(prefix.size()), id.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

bool KiloOwnsMessageID(std::string_view session_id, std::string_view id) {
  // Message ids count as owned under either of two prefixes, so rows written with the earlier one
  // can be found stale too; parts have a single prefix.
  return OwnsID(session_id, id, kOwnMessagePrefix) ||
         OwnsID(session_id, id, kEarlierOwnMessagePrefix);
}

bool KiloOwnsPartID(std::string_view session_id, std::string_view id) {
  return OwnsID(session_id, id, kOwnPartPrefix);
}

// Runs before the database file is looked at, so a document of another origin never causes an
// open.
base::Error ValidateKiloCleanupDocument(const KiloExportFile& doc) {
  const std::string_view prefix = kOwnSessionPrefix;
  const bool ok = doc.SessionID.size() == prefix.size() + 24 && doc.SessionID.starts_with(prefix) &&
                  doc.Version == kSessionVersion && doc.Slug.size() >= 9 &&
                  doc.Slug.starts_with("torvelin-");
  return ok ? base::Error() : base::NewError("refusing cleanup for a non-Torvelin Kilo document");
}

// Collects the ids that must survive. The first id that does not fit the session rejects the whole
// document; a document without messages gives two empty sets, which makes every owned message of
// the session stale.
base::Result<KiloCleanupIDs> KiloCleanupDesiredIDs(const KiloExportFile& doc) {
  KiloCleanupIDs out;
  for (const KiloExportTurn& m : doc.Messages) {
    if (!KiloOwnsMessageID(doc.SessionID, m.ID)) {
      return std::unexpected(base::NewError("refusing cleanup for invalid generated message id"));
    }
    // The part must point back to this session and this message, besides having an owned id.
    if (m.PartSessionID != doc.SessionID || m.PartMessageID != m.ID ||
        !KiloOwnsPartID(doc.SessionID, m.PartID)) {
      return std::unexpected(base::NewError("refusing cleanup for invalid generated part id"));
    }
    out.Messages.insert(m.ID);
    out.Parts.insert(m.PartID);
  }
  return out;
}

// Found steers the caller: false lets it try the next database, with or without an error, while
// true ends the search. It turns true once the session row has been read, so later failures are
// final.
KiloCleanupResult CleanupKiloImportedSessionDB(const base::Context& ctx, const std::string& db_path,
                                               const KiloExportFile& doc) {
  auto not_found = [](base::Error err) { return KiloCleanupResult{false, std::move(err)}; };
  auto found = [](base::Error err) { return KiloCleanupResult{true, std::move(err)}; };
  if (base::Error err = ValidateKiloCleanupDocument(doc)) return not_found(err);
  struct stat st;
  // lstat describes a link itself, so a link fails the regular-file test below. An absent file is
  // a plain miss, not an error.
  if (::lstat(db_path.c_str(), &st) != 0) {
    if (errno == ENOENT) return not_found(base::Error());
    return not_found(base::PathError("lstat", db_path, errno));
  }
  if (!S_ISREG(st.st_mode)) return not_found(base::NewError("refusing non-regular Kilo database"));
  // NOFOLLOW: a link put in place after the check above is refused by the open itself.
  auto db = sqlitedb::DB::Open(
      db_path, sqlitedb::OpenOptions{.ReadOnly = false, .NoFollow = true, .BusyTimeoutMs = 5000});
  if (!db) return not_found(db.error());
  // A statement still running at the deadline is interrupted.
  base::DoneCallback interrupt = ctx.OnDone([raw = db->Raw()] { sqlite3_interrupt(raw); });
  // sqlite3_interrupt reaches only statements running at that moment; a context that ended earlier
  // or between statements is caught by these checks.
  if (base::Error err = CheckDone(ctx)) return not_found(err);
  // The reads and the deletes share this transaction, so the rows compared below are still the
  // same when they are deleted.
  auto tx = sqlitedb::Transaction::Begin(*db);
  if (!tx) return not_found(base::Errorf("begin cleanup transaction: {}", base::W(tx.error())));

  std::string row_id, row_slug, row_version;
  {
    // The block ends the statement's life before the later work; the three columns are copied out
    // first.
    auto stmt = db->Prepare("SELECT id, slug, version FROM session WHERE id = ?");
    base::Error err = stmt ? stmt->BindText(1, doc.SessionID) : stmt.error();
    auto row = err ? base::Result<bool>(std::unexpected(err)) : stmt->Step();
    if (!row) return not_found(base::Errorf("read imported session: {}", base::W(row.error())));
    if (!*row) return not_found(base::Error());
    row_id = stmt->ColumnText(0);
    row_slug = stmt->ColumnText(1);
    row_version = stmt->ColumnText(2);
  }
  // All three columns must match the document. From here on a refusal is returned as found, so an
  // older database is not tried instead.
  if (row_id != doc.SessionID || row_version != kSessionVersion || row_slug != doc.Slug) {
    return found(
        base::NewError("refusing cleanup of session without exact Torvelin ownership metadata"));
  }
  auto desired = KiloCleanupDesiredIDs(doc);
  if (!desired) return found(desired.error());
  auto messages = SessionMessageIDs(ctx, *db, doc.SessionID);
  if (!messages) return found(messages.error());
  auto parts = SessionPartIDs(ctx, *db, doc.SessionID);
  if (!parts) return found(parts.error());

  // Every id of the document must already be in the database. A missing one means the import did
  // not fully arrive here, and nothing is deleted on that basis.
  for (const std::string& id : desired->Messages) {
    if (!messages->contains(id)) {
      return found(base::Errorf("imported session is missing desired message {}", id));
    }
  }
  std::set<std::string> listed_parts;
  for (const PartRow& p : *parts) listed_parts.insert(p.ID);
  for (const std::string& id : desired->Parts) {
    if (!listed_parts.contains(id)) {
      return found(base::Errorf("imported session is missing desired part {}", id));
    }
  }
  std::set<std::string> stale_messages;
  // Ids that are not owned are passed over here, so they can never become stale.
  for (const std::string& id : *messages) {
    if (KiloOwnsMessageID(doc.SessionID, id) && !desired->Messages.contains(id)) {
      stale_messages.insert(id);
    }
  }
  std::set<std::string> stale_parts;
  for (const PartRow& p : *parts) {
    // Say the document holds message A with part a, and the database has A with a and b, and B
    // with c, all owned. Then c goes because B is stale, and b because A stays but the document
    // lacks b. Were c not owned, the whole cleanup would be refused, as deleting B would strand
    // it.
    const bool owned = KiloOwnsPartID(doc.SessionID, p.ID);
    if (stale_messages.contains(p.MessageID)) {
      if (!owned) {
        return found(base::Errorf("refusing cleanup: stale generated message {} has native part {}",
                                  p.MessageID, p.ID));
      }
      stale_parts.insert(p.ID);
    } else if (KiloOwnsMessageID(doc.SessionID, p.MessageID) && owned &&
               !desired->Parts.contains(p.ID)) {
      stale_parts.insert(p.ID);
    }
  }
  // Parts go before their messages. In the other order a foreign key could block the message
  // delete, or a cascade could remove the parts first and make their own deletes report 0 rows.
  for (const std::string& id : stale_parts) {
    if (base::Error err = DeleteExactRow(ctx, *db, "part", doc.SessionID, id)) return found(err);
  }
  for (const std::string& id : stale_messages) {
    if (base::Error err = DeleteExactRow(ctx, *db, "message", doc.SessionID, id)) return found(err);
  }
  if (base::Error err = CheckDone(ctx)) return found(err);
  if (base::Error err = tx->Commit()) {
    return found(base::Errorf("commit exact imported-session cleanup: {}", base::W(err)));
  }
  return found(base::Error());
}

// The order decides which database is cleaned, because CleanupImportedKiloSession stops at the
// first one that holds the session.
std::vector<std::string> Adapter::ExistingKiloDBCandidatesNewest() const {
  struct Candidate {
    std::string Path;
    int64_t ModNanos;
  };
  std::vector<Candidate> found;
  for (const std::string& path : KiloDBCandidates()) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // Seconds and nanoseconds become one sortable number: 5 s and 20 ns give 5000000020.
    found.push_back(
        {path, static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec});
  }
  // Stable, so files with equal times keep the order of KiloDBCandidates.
  std::stable_sort(found.begin(), found.end(),
                   [](const Candidate& a, const Candidate& b) { return a.ModNanos > b.ModNanos; });
  std::vector<std::string> out;
  for (Candidate& c : found) out.push_back(std::move(c.Path));
  return out;
}

base::Error Adapter::CleanupImportedKiloSession(const KiloExportFile& doc) const {
  base::Clock& clock = Clock != nullptr ? *Clock : base::RealClock();
  auto [ctx, cancel] = base::WithTimeout(base::Background(), clock, kCleanupDeadline);
  std::vector<std::string> remembered;
  for (const std::string& path : ExistingKiloDBCandidatesNewest()) {
    KiloCleanupResult r = CleanupKiloImportedSessionDB(ctx, path, doc);
    if (r.Found) {
      cancel();
      if (r.Err) {
        return base::Errorf("kilo: exact imported-session cleanup failed: {}: {}", path,
                            base::W(r.Err));
      }
      return base::Error();
    }
    // A database that could not be examined does not end the search, since a later one may hold
    // the session. Its error is reported only if none does.
    if (r.Err) remembered.push_back(path + ": " + r.Err.Message());
  }
  cancel();
  if (!remembered.empty()) {
    std::string joined;
    for (const std::string& line : remembered) {
      if (!joined.empty()) joined += '\n';
      joined += line;
    }
    return base::Errorf("kilo: exact imported-session cleanup failed: {}",
                        base::W(base::NewError(joined)));
  }
  // Reached when there was no candidate database, or when each was read without error and none
  // held the session.
  return base::Errorf("kilo: exact imported-session cleanup could not locate session {}",
                      doc.SessionID);
}

}  // namespace torvelin::adapter::kilo
