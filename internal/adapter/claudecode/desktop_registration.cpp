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

std::int64_t unixMilli(base::Time t) { return t.UnixSeconds() * 1000 + t.Nanosecond() / 1000000; }

std::string fieldText(const RecordFields& m, const std::string& key) {
  auto it = m.find(key);
  std::string out;
  if (it == m.end() || base::DecodeJson(it->second.bytes, &out)) return "";
  return out;
}

std::int64_t fieldInt(const RecordFields& m, const std::string& key) {
  auto it = m.find(key);
  std::int64_t out = 0;
  if (it == m.end() || base::DecodeJson(it->second.bytes, &out)) return 0;
  return out;
}

base::RawJSON rawText(const std::string& s) {
  std::string out;
  base::AppendJsonString(out, s);
  return base::RawJSON{std::move(out)};
}

base::RawJSON rawInt(std::int64_t v) { return base::RawJSON{std::to_string(v)}; }

// The state of a record file a registration read, compared again right before the write.
struct RecordStamp {
  bool exists = false;
  platform::FileInfo info;
  bool operator==(const RecordStamp& o) const {
    if (exists != o.exists) return false;
    if (!exists) return true;
    return info.SameNode(o.info) && info.size == o.info.size && info.mtime_ns == o.info.mtime_ns;
  }
};

base::Result<RecordStamp> stampOf(const std::string& path) {
  RecordStamp s;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return s;
    return std::unexpected(base::PathError("open", path, errno));
  }
  platform::UniqueFd owned(fd);
  auto st = platform::StatFd(owned.get(), path);
  if (!st) return std::unexpected(st.error());
  s.exists = true;
  s.info = *st;
  return s;
}

struct ReadFields {
  RecordFields fields;
  mode_t perm = 0;
  RecordStamp stamp;
};

// The record's fields as raw JSON values, its permission bits and the state it was read in.
base::Result<ReadFields> readClaudeDesktopSessionFieldsStamped(const std::string& path,
                                                               const std::string& expected_id) {
  const base::Error unsafe = base::NewError("claudecode: unsafe Desktop session catalog record");
  auto lst = platform::Lstat(path);
  if (!lst || !lst->IsRegular() || lst->size > kDesktopRecordMaxBytes) {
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
  if (static_cast<std::int64_t>(bytes->size()) > kDesktopRecordMaxBytes) {
    return std::unexpected(unsafe);
  }
  ReadFields out;
  if (base::DecodeJson(*bytes, &out.fields)) {
    return std::unexpected(base::NewError("claudecode: invalid Desktop session catalog record"));
  }
  std::string session_id, cli_id;
  auto sit = out.fields.find("sessionId");
  auto cit = out.fields.find("cliSessionId");
  if (sit == out.fields.end() || base::DecodeJson(sit->second.bytes, &session_id) ||
      session_id.empty() ||
      (cit != out.fields.end() && base::DecodeJson(cit->second.bytes, &cli_id))) {
    return std::unexpected(base::NewError("claudecode: invalid Desktop session catalog identity"));
  }
  if (!expected_id.empty() && cli_id != expected_id && session_id != "local_" + expected_id) {
    return std::unexpected(base::NewError("claudecode: Desktop session catalog identity changed"));
  }
  out.perm = st->Perm() & 0777;
  out.stamp.exists = true;
  out.stamp.info = *st;
  return out;
}

}  // namespace

base::Result<std::pair<RecordFields, mode_t>> readClaudeDesktopSessionFields(
    const std::string& path, const std::string& expected_id) {
  auto r = readClaudeDesktopSessionFieldsStamped(path, expected_id);
  if (!r) return std::unexpected(r.error());
  return std::pair{std::move(r->fields), r->perm};
}

bool desktopCandidateNewer(const desktopSessionCandidate& a, const desktopSessionRecord& ra,
                           const desktopSessionCandidate& b, const desktopSessionRecord& rb) {
  base::Time ta = ra.lastActive(), tb = rb.lastActive();
  if (ta.Equal(tb)) return a.modTime > b.modTime;
  return ta.After(tb);
}

bool safeClaudeDesktopCatalogTarget(const std::vector<std::string>& roots,
                                    const std::string& target, bool exists) {
  auto abs_target = fp::Abs(target);
  if (!abs_target) return false;
  for (const auto& root : roots) {
    auto abs_root = fp::Abs(root);
    if (!abs_root || !claudeStrictlyInside(*abs_root, *abs_target)) continue;
    auto rst = platform::Lstat(*abs_root);
    if (!rst || !rst->IsDir()) continue;
    auto rel = fp::Rel(*abs_root, *abs_target);
    if (!rel) continue;
    if (!claudeRealFolderChain(*abs_root, fp::Dir(*rel), false)) continue;
    if (exists && !claudePlainFile(*abs_target)) continue;
    return true;
  }
  return false;
}

base::Result<desktopUpsertTarget> Adapter::desktopSessionUpsertTarget(
    const std::string& session_id) const {
  auto [cands, fingerprint] =
      scanDesktopSessionCandidates(desktopSessionCatalogRoots(), kDesktopScanLimit);
  (void)fingerprint;
  const desktopSessionCandidate* newest_c = nullptr;
  std::optional<desktopSessionRecord> newest;
  const desktopSessionCandidate* match_c = nullptr;
  std::optional<desktopSessionRecord> match;
  for (const auto& c : cands) {
    if (!c.regularFile) continue;
    auto rec = readDesktopSessionRecord(c.path);
    if (!rec) continue;
    if (!newest || desktopCandidateNewer(c, *rec, *newest_c, *newest)) {
      newest_c = &c;
      newest = *rec;
    }
    const bool matches = rec->CLISessionID == session_id || rec->SessionID == "local_" + session_id;
    if (matches && (!match || desktopCandidateNewer(c, *rec, *match_c, *match))) {
      match_c = &c;
      match = *rec;
    }
  }
  if (match) return desktopUpsertTarget{match_c->path, match_c->path, true};
  if (!newest) {
    return std::unexpected(
        base::NewError("claudecode: Desktop catalog has no account/workspace record"));
  }
  desktopUpsertTarget t;
  t.target = fp::Join({fp::Dir(newest_c->path), "local_" + session_id + ".json"});
  t.templatePath = newest_c->path;
  struct stat st;
  if (::lstat(t.target.c_str(), &st) != 0) {
    if (errno != ENOENT) {
      return std::unexpected(base::Errorf("claudecode: inspect Desktop session target: {}",
                                          base::W(base::PathError("lstat", t.target, errno))));
    }
    t.exists = false;
  } else if (!S_ISREG(st.st_mode)) {
    return std::unexpected(base::NewError("claudecode: unsafe existing Desktop session target"));
  } else {
    t.exists = true;
  }
  return t;
}

base::Error Adapter::upsertClaudeDesktopSession(const base::Context& ctx,
                                                const desktopSessionUpsert& req) const {
  auto parsed = base::ParseUUID(req.SessionID);
  if (!parsed || parsed->String() != req.SessionID) {
    return base::NewError("claudecode: invalid Desktop session ID");
  }
  auto cwd = fp::Abs(req.CWD.empty() ? HomeDir : req.CWD);
  if (!cwd)
    return base::Errorf("claudecode: resolve Desktop session cwd: {}", base::W(cwd.error()));
  const base::Time activity = req.Activity.IsZero() ? base::RealClock().Now() : req.Activity;
  const std::int64_t activity_ms = unixMilli(activity);

  // The app may rewrite a record at any moment. Right before the replace the target is looked at
  // again; when it is not in the state that was read, the registration starts over rather than
  // overwrite the app's edit, and gives up after a few rounds.
  for (int attempt = 0; attempt < kUpsertAttempts; ++attempt) {
    if (auto err = ctx.Err()) return err;
    auto target = desktopSessionUpsertTarget(req.SessionID);
    if (!target) return target.error();
    if (auto err = ctx.Err()) return err;
    if (!safeClaudeDesktopCatalogTarget(desktopSessionCatalogRoots(), target->target,
                                        target->exists)) {
      return base::NewError("claudecode: unsafe Desktop session catalog target");
    }
    RecordFields rec;
    mode_t perm = 0600;
    RecordStamp read_stamp;
    if (target->exists) {
      auto fields = readClaudeDesktopSessionFieldsStamped(target->target, req.SessionID);
      if (!fields) return fields.error();
      rec = std::move(fields->fields);
      perm = fields->perm;
      read_stamp = fields->stamp;
    } else {
      auto fields = readClaudeDesktopSessionFieldsStamped(target->templatePath, "");
      if (!fields) return fields.error();
      for (const char* key : kInheritedKeys) {
        if (auto it = fields->fields.find(key); it != fields->fields.end()) rec[key] = it->second;
      }
    }
    const std::int64_t created = fieldInt(rec, "createdAt");
    const std::int64_t last = fieldInt(rec, "lastActivityAt");
    rec["sessionId"] = rawText("local_" + req.SessionID);
    rec["cliSessionId"] = rawText(req.SessionID);
    rec["cwd"] = rawText(*cwd);
    rec["originCwd"] = rawText(*cwd);
    rec["createdAt"] = rawInt(created >= 1 ? created : activity_ms);
    rec["lastActivityAt"] = rawInt(std::max(last, activity_ms));
    if (!target->exists) {
      rec["lastFocusedAt"] = rawInt(0);
      rec["isArchived"] = base::RawJSON{"false"};
    }
    if (!(fieldText(rec, "titleSource") == "user" && !fieldText(rec, "title").empty())) {
      rec["title"] = rawText(req.Title);
      rec["titleSource"] = rawText("auto");
    }
    auto encoded = base::EncodeJson(rec);
    if (!encoded) {
      return base::Errorf("claudecode: encode Desktop session catalog record: {}",
                          base::W(encoded.error()));
    }
    auto now_stamp = stampOf(target->target);
    if (!now_stamp) {
      return base::Errorf("claudecode: inspect Desktop session target: {}",
                          base::W(now_stamp.error()));
    }
    if (!(*now_stamp == read_stamp)) continue;  // changed since it was read: read it again
    if (auto err = atomicfile::WriteFile(target->target, *encoded, perm)) {
      return base::Errorf("claudecode: write Desktop session catalog record: {}", base::W(err));
    }
    return {};
  }
  return base::NewError("claudecode: Desktop session catalog record kept changing");
}

void Adapter::bestEffortUpsertDesktopSession(const std::string& session_id,
                                             const std::string& title, const std::string& cwd,
                                             base::Time activity) const {
  if (session_id.empty() || HomeDir.empty() || !upsertDesktopSession ||
      !claudeDesktopSurfaceInstalled(*this)) {
    return;
  }
  std::string normalized;
  for (const auto& word : base::Fields(title)) {
    if (!normalized.empty()) normalized += ' ';
    normalized += word;
  }
  auto [ctx, cancel] =
      base::WithTimeout(base::Background(), base::RealClock(), std::chrono::seconds(5));
  {
    std::lock_guard lock(desktopRegistrationMu_);
    (void)upsertDesktopSession(ctx, desktopSessionUpsert{session_id, normalized, cwd, activity});
  }
  cancel();
}

}  // namespace torvelin::adapter::claudecode
