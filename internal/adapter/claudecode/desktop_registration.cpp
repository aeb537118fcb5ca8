// Registration of sessions this system wrote into Claude Code in the desktop app's catalog, so
// that the app lists them. Best effort: a failure leaves the session unregistered and nothing
// else changed.

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>

#include "internal/adapter/claudecode/claudecode.h"
#include "internal/atomicfile/write_file.h"
#include "internal/base/clock.h"
#include "internal/base/json.h"
#include "internal/base/paths.h"
#include "internal/base/text.h"
#include "internal/base/uuid.h"
#include "internal/platform/file.h"

namespace torvelin::adapter::claudecode {
namespace fp = base::filepath;

namespace {

// The six permission and tool settings a new record copies from the newest record.
constexpr const char* kInheritedKeys[] = {"permissionMode",       "chromePermissionMode",
                                          "alwaysAllowedReasons", "sessionPermissionUpdates",
                                          "enabledMcpTools",      "remoteMcpServersConfig"};

// How often a registration starts over when the app changed the record while it was working.
constexpr int kUpsertAttempts = 3;

using RecordFields = std::map<std::string, base::RawJSON>;

// Drops what is below a millisecond: 1 second and 500000000 nanoseconds become 1500.
std::int64_t UnixMilli(base::Time t) { return t.UnixSeconds() * 1000 + t.Nanosecond() / 1000000; }

// A missing field and one that is not a string both give "", so callers cannot tell them apart.
std::string FieldText(const RecordFields& m, const std::string& key) {
  auto it = m.find(key);
  std::string out;
  if (it == m.end() || base::DecodeJson(it->second.Bytes, &out)) return "";
  return out;
}

// Gives 0 for a missing field or one that does not decode as an integer. The upsert reads 0 as "no
// time recorded".
std::int64_t FieldInt(const RecordFields& m, const std::string& key) {
  auto it = m.find(key);
  std::int64_t out = 0;
  if (it == m.end() || base::DecodeJson(it->second.Bytes, &out)) return 0;
  return out;
}

// Quotes and escapes the text, since the result goes into the record as raw JSON.
base::RawJSON RawText(const std::string& s) {
  std::string out;
  base::AppendJsonString(out, s);
  return base::RawJSON{std::move(out)};
}

base::RawJSON RawInt(std::int64_t v) { return base::RawJSON{std::to_string(v)}; }

// The state of a record file a registration read, compared again right before the write.
struct RecordStamp {
  // A default stamp stands for "no such file", which is also the state expected for a record about
  // to be created.
  bool Exists = false;
  platform::FileInfo Info;
  // Two absent files are equal whatever Info holds. For existing ones the node is compared too, so
  // a replaced file is noticed even when its size and time are the same.
  bool operator==(const RecordStamp& o) const {
    if (Exists != o.Exists) return false;
    if (!Exists) return true;
    return Info.SameNode(o.Info) && Info.Size == o.Info.Size && Info.MtimeNs == o.Info.MtimeNs;
  }
};

// A missing file is a valid answer, with Exists false. Other failures to open are errors.
base::Result<RecordStamp> StampOf(const std::string& path) {
  RecordStamp s;
  // O_NOFOLLOW makes the open fail on a symbolic link, and O_NONBLOCK keeps it from hanging if the
  // path has become a pipe.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return s;
    return std::unexpected(base::PathError("open", path, errno));
  }
  platform::UniqueFd owned(fd);
  auto st = platform::StatFd(owned.get(), path);
  if (!st) return std::unexpected(st.error());
  s.Exists = true;
  s.Info = *st;
  return s;
}

struct ReadFields {
  // Values stay as raw JSON, so fields this code knows nothing about are written back with their
  // content kept.
  RecordFields Fields;
  mode_t Perm = 0;
  RecordStamp Stamp;
};

// The record's fields as raw JSON values, its permission bits and the state it was read in.
base::Result<ReadFields> ReadClaudeDesktopSessionFieldsStamped(const std::string& path,
                                                               const std::string& expected_id) {
  const base::Error unsafe = base::NewError("claudecode: unsafe Desktop session catalog record");
  auto lst = platform::Lstat(path);
  // The size is checked before anything is read, so an oversized file is refused early.
  if (!lst || !lst->IsRegular() || lst->Size > kDesktopRecordMaxBytes) {
    return std::unexpected(unsafe);
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    return std::unexpected(base::Errorf("claudecode: read Desktop session catalog record: {}",
                                        base::W(base::PathError("open", path, errno))));
  }
  platform::File f(platform::UniqueFd(fd), path);
  auto st = f.Stat();
  if (!st) {
    return std::unexpected(
        base::Errorf("claudecode: read Desktop session catalog record: {}", base::W(st.error())));
  }
  // The file opened must be the one inspected: a swap in between is not read.
  if (!st->SameNode(*lst) || !st->IsRegular()) return std::unexpected(unsafe);
  auto bytes = platform::ReadLimited(f, kDesktopRecordMaxBytes);
  if (!bytes) {
    return std::unexpected(base::Errorf("claudecode: read Desktop session catalog record: {}",
                                        base::W(bytes.error())));
  }
  // The file may have grown since Lstat, so the limit is applied again to what was actually read.
  if (static_cast<std::int64_t>(bytes->size()) > kDesktopRecordMaxBytes) {
    return std::unexpected(unsafe);
  }
  ReadFields out;
  if (base::DecodeJson(*bytes, &out.Fields)) {
    return std::unexpected(base::NewError("claudecode: invalid Desktop session catalog record"));
  }
  std::string session_id, cli_id;
  auto sit = out.Fields.find("sessionId");
  auto cit = out.Fields.find("cliSessionId");
  // sessionId must be a string that is not empty. cliSessionId may be missing, but if it is there
  // it must be a string.
  if (sit == out.Fields.end() || base::DecodeJson(sit->second.Bytes, &session_id) ||
      session_id.empty() ||
      (cit != out.Fields.end() && base::DecodeJson(cit->second.Bytes, &cli_id))) {
    return std::unexpected(base::NewError("claudecode: invalid Desktop session catalog identity"));
  }
  // Either ID is enough: for "u", a cliSessionId of "u" or a sessionId of "local_u" passes. An
  // empty expected_id accepts any record, as needed when one serves only as a template.
  if (!expected_id.empty() && cli_id != expected_id && session_id != "local_" + expected_id) {
    return std::unexpected(base::NewError("claudecode: Desktop session catalog identity changed"));
  }
  // Keeps just the read, write and execute bits, which the upsert passes on when it rewrites the
  // file.
  out.Perm = st->Perm() & 0777;
  out.Stamp.Exists = true;
  // These details were taken before the bytes were read, so a write that lands during the read
  // shows up as a difference in the later comparison.
  out.Stamp.Info = *st;
  return out;
}

}  // namespace

// Leaves out the stamp, so the result cannot be used to detect a change before a write. The upsert
// uses the stamped form for that reason.
base::Result<std::pair<RecordFields, mode_t>> ReadClaudeDesktopSessionFields(
    const std::string& path, const std::string& expected_id) {
  auto r = ReadClaudeDesktopSessionFieldsStamped(path, expected_id);
  if (!r) return std::unexpected(r.error());
  return std::pair{std::move(r->Fields), r->Perm};
}

bool DesktopCandidateNewer(const DesktopSessionCandidate& a, const DesktopSessionRecord& ra,
                           const DesktopSessionCandidate& b, const DesktopSessionRecord& rb) {
  base::Time ta = ra.LastActive(), tb = rb.LastActive();
  // On equal activity times the file's modification time decides. If that is equal too, the answer
  // is false both ways, and the candidate found first stays in place.
  if (ta.Equal(tb)) return a.ModTime > b.ModTime;
  return ta.After(tb);
}

// True if at least one root accepts the target. A root that fails a check is skipped rather than
// ending the search, since a later one may still contain the target.
bool SafeClaudeDesktopCatalogTarget(const std::vector<std::string>& roots,
                                    const std::string& target, bool exists) {
  auto abs_target = fp::Abs(target);
  if (!abs_target) return false;
  for (const auto& root : roots) {
    auto abs_root = fp::Abs(root);
    if (!abs_root || !ClaudeStrictlyInside(*abs_root, *abs_target)) continue;
    // Lstat does not follow links, so a root that is itself a symbolic link is not accepted.
    auto rst = platform::Lstat(*abs_root);
    if (!rst || !rst->IsDir()) continue;
    auto rel = fp::Rel(*abs_root, *abs_target);
    if (!rel) continue;
    // Only the folders between root and target are checked here. The last part is the file, which
    // may not exist yet.
    if (!ClaudeRealFolderChain(*abs_root, fp::Dir(*rel), false)) continue;
    if (exists && !ClaudePlainFile(*abs_target)) continue;
    return true;
  }
  return false;
}

// Chooses the file to write. A record of this session wins, the most recent one if there are
// several; otherwise a new file goes beside the newest record of the catalog, which also serves as
// the template.
base::Result<DesktopUpsertTarget> Adapter::DesktopSessionUpsertTarget(
    const std::string& session_id) const {
  auto [cands, fingerprint] =
      ScanDesktopSessionCandidates(DesktopSessionCatalogRoots(), kDesktopScanLimit);
  (void)fingerprint;
  // The pointers refer into cands, which is not changed after the scan, so they stay valid to the
  // end of the method.
  const DesktopSessionCandidate* newest_c = nullptr;
  std::optional<DesktopSessionRecord> newest;
  const DesktopSessionCandidate* match_c = nullptr;
  std::optional<DesktopSessionRecord> match;
  for (const auto& c : cands) {
    if (!c.RegularFile) continue;
    auto rec = ReadDesktopSessionRecord(c.Path);
    if (!rec) continue;
    if (!newest || DesktopCandidateNewer(c, *rec, *newest_c, *newest)) {
      newest_c = &c;
      newest = *rec;
    }
    // A record belongs to the session through either ID, the same rule the reader applies to its
    // expected ID.
    const bool matches = rec->CLISessionID == session_id || rec->SessionID == "local_" + session_id;
    if (matches && (!match || DesktopCandidateNewer(c, *rec, *match_c, *match))) {
      match_c = &c;
      match = *rec;
    }
  }
  if (match) return DesktopUpsertTarget{match_c->Path, match_c->Path, true};
  // The folder for a new record is taken from an existing one, so with no readable record there is
  // no place to put it.
  if (!newest) {
    return std::unexpected(
        base::NewError("claudecode: Desktop catalog has no account/workspace record"));
  }
  DesktopUpsertTarget t;
  // With /c/a/b/local_1.json as the newest record, session "u" goes to /c/a/b/local_u.json.
  t.Target = fp::Join({fp::Dir(newest_c->Path), "local_" + session_id + ".json"});
  t.TemplatePath = newest_c->Path;
  struct stat st;
  // lstat looks at the name itself, so a symbolic link in that place is seen as one and refused
  // below. Only ENOENT means the name is free.
  if (::lstat(t.Target.c_str(), &st) != 0) {
    if (errno != ENOENT) {
      return std::unexpected(base::Errorf("claudecode: inspect Desktop session target: {}",
                                          base::W(base::PathError("lstat", t.Target, errno))));
    }
    t.Exists = false;
  } else if (!S_ISREG(st.st_mode)) {
    return std::unexpected(base::NewError("claudecode: unsafe existing Desktop session target"));
  } else {
    // The file exists although the loop found no match, for instance because its record does not
    // parse. The upsert then reads it under the expected ID and ends with an error instead of
    // overwriting it if that fails.
    t.Exists = true;
  }
  return t;
}

base::Error Adapter::UpsertClaudeDesktopSession(const base::Context& ctx,
                                                const DesktopSessionUpsert& req) const {
  auto parsed = base::ParseUUID(req.SessionID);
  // Only the exact spelling that String() gives is accepted, because the ID is used as text in a
  // file name and in comparisons.
  if (!parsed || parsed->String() != req.SessionID) {
    return base::NewError("claudecode: invalid Desktop session ID");
  }
  auto cwd = fp::Abs(req.CWD.empty() ? HomeDir : req.CWD);
  if (!cwd)
    return base::Errorf("claudecode: resolve Desktop session cwd: {}", base::W(cwd.error()));
  // Settled once before the loop, so each retry works with the same time.
  const base::Time activity = req.Activity.IsZero() ? base::RealClock().Now() : req.Activity;
  const std::int64_t activity_ms = UnixMilli(activity);

  // The app may rewrite a record at any moment. Right before the replace the target is looked at
  // again; when it is not in the state that was read, the registration starts over rather than
  // overwrite the app's edit, and gives up after a few rounds.
  for (int attempt = 0; attempt < kUpsertAttempts; ++attempt) {
    if (auto err = ctx.Err()) return err;
    // The target is chosen anew in each round, since the app may have added or removed records in
    // the meantime.
    auto target = DesktopSessionUpsertTarget(req.SessionID);
    if (!target) return target.error();
    // The scan reads many files, so the deadline is checked again before going on.
    if (auto err = ctx.Err()) return err;
    if (!SafeClaudeDesktopCatalogTarget(DesktopSessionCatalogRoots(), target->Target,
                                        target->Exists)) {
      return base::NewError("claudecode: unsafe Desktop session catalog target");
    }
    RecordFields rec;
    mode_t perm = 0600;
    // Stays "absent" for a new record, so the comparison before the write also catches a file that
    // has appeared there since.
    RecordStamp read_stamp;
    if (target->Exists) {
      auto fields = ReadClaudeDesktopSessionFieldsStamped(target->Target, req.SessionID);
      if (!fields) return fields.error();
      rec = std::move(fields->Fields);
      perm = fields->Perm;
      read_stamp = fields->Stamp;
    } else {
      // The template gives only its inherited settings. Its title, times and IDs belong to another
      // session and are not taken over.
      auto fields = ReadClaudeDesktopSessionFieldsStamped(target->TemplatePath, "");
      if (!fields) return fields.error();
      for (const char* key : kInheritedKeys) {
        if (auto it = fields->Fields.find(key); it != fields->Fields.end()) rec[key] = it->second;
      }
    }
    const std::int64_t created = FieldInt(rec, "createdAt");
    const std::int64_t last = FieldInt(rec, "lastActivityAt");
    rec["sessionId"] = RawText("local_" + req.SessionID);
    rec["cliSessionId"] = RawText(req.SessionID);
    rec["cwd"] = RawText(*cwd);
    rec["originCwd"] = RawText(*cwd);
    // An existing creation time is kept. A new record, or one with 0 or a negative value, gets the
    // activity time.
    rec["createdAt"] = RawInt(created >= 1 ? created : activity_ms);
    // The time does not move backwards: with 2000 recorded and an activity of 1500, 2000 stays.
    rec["lastActivityAt"] = RawInt(std::max(last, activity_ms));
    // An existing record keeps its focus time and archived state, so registering again does not
    // bring back a session that was archived.
    if (!target->Exists) {
      rec["lastFocusedAt"] = RawInt(0);
      rec["isArchived"] = base::RawJSON{"false"};
    }
    // A title marked as the user's own is kept unless it is empty. Otherwise the title is replaced
    // and marked "auto", so a later registration may replace it again.
    if (!(FieldText(rec, "titleSource") == "user" && !FieldText(rec, "title").empty())) {
      rec["title"] = RawText(req.Title);
      rec["titleSource"] = RawText("auto");
    }
    auto encoded = base::EncodeJson(rec);
    if (!encoded) {
      return base::Errorf("claudecode: encode Desktop session catalog record: {}",
                          base::W(encoded.error()));
    }
    auto now_stamp = StampOf(target->Target);
    if (!now_stamp) {
      return base::Errorf("claudecode: inspect Desktop session target: {}",
                          base::W(now_stamp.error()));
    }
    if (!(*now_stamp == read_stamp)) continue;  // changed since it was read: read it again
    // perm is the mode the existing file had, or 0600 for a new one.
    if (auto err = atomicfile::WriteFile(target->Target, *encoded, perm)) {
      return base::Errorf("claudecode: write Desktop session catalog record: {}", base::W(err));
    }
    return {};
  }
  return base::NewError("claudecode: Desktop session catalog record kept changing");
}

// Returns nothing and drops the upsert's error, so callers cannot learn whether the session was
// registered.
void Adapter::BestEffortUpsertDesktopSession(const std::string& session_id,
                                             const std::string& title, const std::string& cwd,
                                             base::Time activity) const {
  // UpsertDesktopSession is a callable that may be unset, which turns registration off.
  if (session_id.empty() || HomeDir.empty() || !UpsertDesktopSession ||
      !ClaudeDesktopSurfaceInstalled(*this)) {
    return;
  }
  std::string normalized;
  // Joins the words with single spaces, so a title with line breaks or runs of blanks becomes one
  // line: "a\n  b" gives "a b".
  for (const auto& word : base::Fields(title)) {
    if (!normalized.empty()) normalized += ' ';
    normalized += word;
  }
  // The five seconds start before the lock is taken, so time spent waiting for another
  // registration counts towards them.
  auto [ctx, cancel] =
      base::WithTimeout(base::Background(), base::RealClock(), std::chrono::seconds(5));
  {
    // Registrations that share this mutex run one after another, so they do not start from the
    // same record state and undo each other's work.
    std::lock_guard lock(desktop_registration_mu_);
    (void)UpsertDesktopSession(ctx, DesktopSessionUpsert{session_id, normalized, cwd, activity});
  }
  cancel();
}

}  // namespace torvelin::adapter::claudecode
