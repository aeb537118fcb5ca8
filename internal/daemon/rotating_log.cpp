#include "internal/daemon/rotating_log.h"

#include <algorithm>
#include <variant>

#include "internal/base/json_writer.h"
#include "internal/base/text.h"
#include "internal/daemon/gzip_member.h"
#include "internal/platform/node.h"

namespace torvelin::daemon {

namespace {

constexpr std::string_view kArchivePrefix = "torvelind-";
constexpr std::string_view kStagedPrefix = ".torvelind-";
constexpr std::string_view kStagedMarker = "-pending-";
constexpr std::string_view kTempPrefix = ".torvelin-log-gzip-";
constexpr int kKeepDays = 30;
constexpr size_t kCopyChunk = 64 * 1024;

// The start of the local calendar day year-month-day (out-of-range fields carry over as in
// base::Time::Date).
base::Time LocalMidnight(int64_t year, int month, int64_t day) {
  // The offset in force at that midnight: guessed from the same wall clock read as UTC, then
  // corrected once, which settles every zone whose offset changes at most once a day.
  int32_t offset = base::Time::Date(year, month, day, 0, 0, 0, 0).Local().Offset();
  base::Time t = base::Time::Date(year, month, day, 0, 0, 0, 0, offset);
  int32_t actual = t.Local().Offset();
  if (actual != offset) t = base::Time::Date(year, month, day, 0, 0, 0, 0, actual);
  return t.Local();
}

std::string DayText(const base::Time& t) {
  base::Time l = t.Local();
  return fmt::format("{:04}-{:02}-{:02}", l.Year(), l.Month(), l.Day());
}

// "YYYY-MM-DD" as the local midnight of that day; nullopt when it is not a real date.
std::optional<base::Time> ParseDay(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  auto num = [&](size_t pos, size_t len) -> int {
    int v = 0;
    for (size_t i = pos; i < pos + len; ++i) {
      if (s[i] < '0' || s[i] > '9') return -1;
      v = v * 10 + (s[i] - '0');
    }
    return v;
  };
  int y = num(0, 4), m = num(5, 2), d = num(8, 2);
  if (y < 0 || m < 1 || m > 12 || d < 1) return std::nullopt;
  base::Time check = base::Time::Date(y, m, d, 0, 0, 0, 0);
  if (check.Month() != m || check.Day() != d) return std::nullopt;
  return LocalMidnight(y, m, d);
}

// A closed log found by a compression pass.
struct ClosedLogSource {
  std::string Name;
  std::string Target;
  bool Legacy = false;
};

// The archive that a closed log's name belongs to, if it is one.
std::optional<ClosedLogSource> ClassifyClosedLog(std::string_view name) {
  if (name.starts_with(kArchivePrefix) && name.size() == kArchivePrefix.size() + 14 &&
      name.ends_with(".log")) {
    std::string_view date = name.substr(kArchivePrefix.size(), 10);
    if (!ParseDay(date)) return std::nullopt;
    return ClosedLogSource{std::string(name), std::string(name) + ".gz", true};
  }
  if (name.starts_with(kStagedPrefix) && name.size() >= kStagedPrefix.size() + 10 &&
      name.substr(kStagedPrefix.size() + 10).starts_with(kStagedMarker)) {
    std::string_view date = name.substr(kStagedPrefix.size(), 10);
    if (!ParseDay(date)) return std::nullopt;
    return ClosedLogSource{std::string(name),
                           std::string(kArchivePrefix) + std::string(date) + ".log.gz", false};
  }
  return std::nullopt;
}

// The day of an archive or legacy log named "torvelind-DATE.log[.gz]".
std::optional<base::Time> ArchiveDay(std::string_view name) {
  if (!name.starts_with(kArchivePrefix)) return std::nullopt;
  std::string_view rest = name.substr(kArchivePrefix.size());
  if (rest.size() < 10) return std::nullopt;
  std::string_view tail = rest.substr(10);
  if (tail != ".log" && tail != ".log.gz") return std::nullopt;
  return ParseDay(rest.substr(0, 10));
}

void WriteAttrValue(base::JsonWriter& w, const base::LogValue& value) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          w.String(v);
        } else if constexpr (std::is_same_v<T, int64_t>) {
          w.Int(v);
        } else if constexpr (std::is_same_v<T, uint64_t>) {
          w.Uint(v);
        } else if constexpr (std::is_same_v<T, bool>) {
          w.Bool(v);
        } else if constexpr (std::is_same_v<T, double>) {
          if (base::Error err = w.Float(v)) w.String("!ERROR:" + err.Message());
        } else if constexpr (std::is_same_v<T, base::Duration>) {
          w.Int(v.count());
        } else if constexpr (std::is_same_v<T, base::Time>) {
          w.String(base::FormatRFC3339Nano(v));
        } else {
          w.String(fmt::format("{}", v));  // an error as its text
        }
      },
      value.value());
}

// Copies src to its end into out.
base::Error CopyAll(platform::Reader& src, platform::Writer& out) {
  std::vector<char> buf(kCopyChunk);
  for (;;) {
    TV_ASSIGN_OR_RETURN_ERR(size_t n, src.Read(buf));
    if (n == 0) return {};
    TV_TRY_ERR(out.Write(std::string_view(buf.data(), n)));
  }
}

// The open directory's operations behind one compression pass, a purge and a staging.
class LogDir {
 public:
  LogDir(const privatefs::Root& root, base::Clock& clock) : root_(root), clock_(clock) {}

  // Removes archives (and legacy logs) dated more than kKeepDays back. Failures are ignored.
  void Purge() {
    platform::DirListing listing = root_.ReadDir(".");
    if (listing.Err) return;
    base::Time now = clock_.Now().Local();
    base::Time cutoff =
        base::Time::Date(now.Year(), now.Month(), now.Day() - kKeepDays, now.Hour(), now.Minute(),
                         now.Second(), now.Nanosecond(), now.Offset());
    for (const platform::DirEntry& e : listing.Entries) {
      if (e.Kind == platform::NodeKind::kDirectory) continue;
      std::optional<base::Time> day = ArchiveDay(e.Name);
      if (day && day->Before(cutoff)) (void)root_.RemoveRegular(e.Name);
    }
  }

  base::Error CompressClosedLogs() {
    platform::DirListing listing = root_.ReadDir(".");
    if (listing.Err) return listing.Err;
    std::vector<ClosedLogSource> sources;
    for (const platform::DirEntry& e : listing.Entries) {
      if (e.Kind == platform::NodeKind::kDirectory) continue;
      if (e.Name.starts_with(kTempPrefix)) {
        (void)root_.RemoveRegular(e.Name);  // left by an interrupted pass
        continue;
      }
      if (auto src = ClassifyClosedLog(e.Name)) sources.push_back(std::move(*src));
    }
    std::sort(sources.begin(), sources.end(), [](const auto& a, const auto& b) {
      if (a.Target != b.Target) return a.Target < b.Target;
      if (a.Legacy != b.Legacy) return a.Legacy;
      return a.Name < b.Name;
    });
    std::vector<base::Error> errs;
    for (const ClosedLogSource& src : sources) {
      if (base::Error err = CompressOne(src)) {
        errs.push_back(base::Errorf("{}: {}", src.Name, base::W(err)));
      }
    }
    return base::Join(errs);
  }

  // Moves the live file aside as a closed log of day; returns its name, "" when there was none.
  base::Result<std::string> Stage(const base::Time& day) {
    {
      base::Result<platform::File> live = root_.OpenReadRegular(kLiveLogName);
      if (!live) {
        if (base::Is(live.error(), base::ErrNotExist)) return std::string();
        return std::unexpected(
            base::Errorf("daemon: inspect live log for rotation: {}", base::W(live.error())));
      }
      if (base::Error err = live->Close()) {
        return std::unexpected(
            base::Errorf("daemon: close live log inspection handle: {}", base::W(err)));
      }
    }
    const std::string pattern = fmt::format("{}{}{}{:020}-", kStagedPrefix, DayText(day),
                                            kStagedMarker, clock_.Now().UnixNanos());
    base::Result<privatefs::TempFile> placeholder = root_.CreateTemp(".", pattern);
    if (!placeholder) {
      return std::unexpected(
          base::Errorf("daemon: allocate pending log archive: {}", base::W(placeholder.error())));
    }
    if (base::Error err = placeholder->File.Close()) {
      (void)root_.RemoveRegular(placeholder->Rel);
      return std::unexpected(
          base::Errorf("daemon: close pending log placeholder: {}", base::W(err)));
    }
    if (base::Error err = root_.Rename(kLiveLogName, placeholder->Rel)) {
      (void)root_.RemoveRegular(placeholder->Rel);
      return std::unexpected(
          base::Errorf("daemon: stage live log for compression: {}", base::W(err)));
    }
    return placeholder->Rel;
  }

 private:
  static inline const base::Error kErrClosedLogChanged =
      base::NewError("daemon: closed log changed during compression");

  // The source, opened again by name, is still the file that was compressed.
  base::Error CheckUnchanged(const ClosedLogSource& src, const platform::FileInfo& first) {
    base::Result<platform::File> again = root_.OpenReadRegular(src.Name);
    if (!again)
      return base::Errorf("{}: {}", kErrClosedLogChanged.Message(), base::W(again.error()));
    base::Result<platform::FileInfo> info = again->Stat();
    if (!info || !info->SameNode(first) || info->Size != first.Size ||
        info->MtimeNs != first.MtimeNs) {
      return kErrClosedLogChanged;
    }
    return {};
  }

  base::Error CompressOne(const ClosedLogSource& src) {
    TV_ASSIGN_OR_RETURN_ERR(platform::File file, root_.OpenReadRegular(src.Name));
    TV_ASSIGN_OR_RETURN_ERR(platform::FileInfo info, file.Stat());
    if (info.Size == 0) {
      (void)file.Close();
      return root_.RemoveRegular(src.Name);
    }
    base::Sha256 hasher;
    {
      std::vector<char> buf(kCopyChunk);
      for (;;) {
        TV_ASSIGN_OR_RETURN_ERR(size_t n, file.Read(buf));
        if (n == 0) break;
        hasher.Update(std::string_view(buf.data(), n));
      }
    }
    const GzipMemberID id{src.Name, hasher.Finish()};

    bool target_exists = false;
    {
      base::Result<platform::File> archive = root_.OpenReadRegular(src.Target);
      if (archive) {
        target_exists = true;
        base::Result<std::vector<GzipMemberID>> ids = ReadGzipMemberIDs(*archive);
        if (!ids) return base::Errorf("validate existing gzip archive: {}", base::W(ids.error()));
        if (std::find(ids->begin(), ids->end(), id) != ids->end()) {
          (void)file.Close();
          return root_.RemoveRegular(src.Name);  // appended by an interrupted earlier pass
        }
      } else if (!base::Is(archive.error(), base::ErrNotExist)) {
        return base::Errorf("validate existing gzip archive: {}", base::W(archive.error()));
      }
    }

    TV_ASSIGN_OR_RETURN_ERR(privatefs::TempFile tmp, root_.CreateTemp(".", kTempPrefix));
    bool installed = false;
    struct TempRemover {
      LogDir* Self;
      const std::string& Rel;
      const bool& Installed;
      ~TempRemover() {
        if (!Installed) (void)Self->root_.RemoveRegular(Rel);
      }
    } remover{this, tmp.Rel, installed};

    if (target_exists) {
      TV_ASSIGN_OR_RETURN_ERR(platform::File archive, root_.OpenReadRegular(src.Target));
      TV_TRY_ERR(CopyAll(archive, tmp.File));
    }
    TV_ASSIGN_OR_RETURN_ERR(int64_t offset, file.Seek(0, SEEK_SET));
    (void)offset;
    TV_ASSIGN_OR_RETURN_ERR(base::Sha256Digest digest,
                            WriteGzipMember(tmp.File, file, src.Name, info.MtimeNs / 1000000000));
    if (digest != id.Digest) return kErrClosedLogChanged;
    TV_TRY_ERR(CheckUnchanged(src, info));
    TV_TRY_ERR(tmp.File.Sync());
    TV_TRY_ERR(tmp.File.Close());
    TV_TRY_ERR(root_.Replace(tmp.Rel, src.Target, ""));
    installed = true;
    TV_TRY_ERR(CheckUnchanged(src, info));
    (void)file.Close();
    return root_.RemoveRegular(src.Name);
  }

  const privatefs::Root& root_;
  base::Clock& clock_;
};

}  // namespace

std::string ArchiveLogName(const base::Time& t) {
  return fmt::format("{}{}.log", kArchivePrefix, DayText(t));
}

base::Time NextLocalMidnight(const base::Time& t) {
  base::Time l = t.Local();
  return LocalMidnight(l.Year(), l.Month(), l.Day() + 1);
}

// The live file and the writes to it. A rotation closes a sink while holding its lock and
// installs the next one before letting go, so a writer that waited on the old sink finds it
// closed and moves on to the new one: no line is lost to a rotation.
struct RotatingLogger::Sink {
  std::mutex Mu;
  platform::File File;
  bool Closed = false;
  int64_t Bytes = 0;           // the live file's size
  bool RotationAsked = false;  // one writer, the first to reach the cap, rotates it

  // False when the sink was closed: the caller takes the current sink again. *full is set for
  // the one write that took the file to max_bytes or past it.
  bool Write(std::string_view line, int64_t max_bytes, bool* full) {
    std::lock_guard lock(Mu);
    if (Closed) return false;
    (void)File.Write(line);  // a failed write of a log line has nowhere to be reported
    Bytes += static_cast<int64_t>(line.size());
    if (Bytes >= max_bytes && !RotationAsked) {
      RotationAsked = true;
      *full = true;
    }
    return true;
  }
};

RotatingLogger::RotatingLogger(std::string dir, privatefs::Root root, base::Clock& clock,
                               int64_t max_live_bytes)
    : dir_(std::move(dir)),
      clock_(clock),
      max_live_bytes_(max_live_bytes),
      root_(std::move(root)) {}

RotatingLogger::~RotatingLogger() {
  if (stop_midnight_) stop_midnight_();
  if (midnight_.joinable()) midnight_.join();
  (void)Close();
}

bool RotatingLogger::Enabled(base::LogLevel level) const {
  return static_cast<int>(level) >= level_.load(std::memory_order_relaxed);
}

void RotatingLogger::SetLevel(base::LogLevel level) {
  level_.store(static_cast<int>(level), std::memory_order_relaxed);
}

std::shared_ptr<RotatingLogger::Sink> RotatingLogger::CurrentSink() const {
  std::lock_guard lock(sink_mu_);
  return sink_;
}

void RotatingLogger::Log(base::LogLevel level, std::string_view msg,
                         std::span<const base::LogAttr> attrs) {
  if (!Enabled(level)) return;
  base::JsonWriter w(/*escape_html=*/false);
  w.BeginObject();
  w.Key("time");
  w.String(base::FormatRFC3339Nano(clock_.Now().Local()));
  w.Key("level");
  w.String(base::LogLevelName(level));
  w.Key("msg");
  w.String(msg);
  for (const base::LogAttr& a : attrs) {
    w.Key(a.Key);
    WriteAttrValue(w, a.Value);
  }
  w.EndObject();
  std::string line = w.Take();
  line.push_back('\n');
  // A closed sink means a rotation replaced it while this line waited: take the new one, however
  // many rotations pass meanwhile. The line is dropped only when there is no open sink to take
  // (the logger was closed, or a rotation could not reopen the live file and left the closed
  // sink in place).
  std::shared_ptr<Sink> tried;
  for (;;) {
    std::shared_ptr<Sink> sink = CurrentSink();
    if (!sink || sink == tried) return;
    bool full = false;
    if (sink->Write(line, max_live_bytes_, &full)) {
      if (full) RotateFull(sink);
      return;
    }
    tried = std::move(sink);
  }
}

void RotatingLogger::RotateFull(const std::shared_ptr<Sink>& full) {
  base::Error err;
  {
    std::lock_guard lock(mu_);
    if (closed_ || CurrentSink() != full) return;  // closed, or rotated meanwhile
    err = RotateLocked();
  }
  // Written to the fresh file (a failed reopen leaves none, and the line is dropped).
  if (err) Error("size log rotation failed", {{"err", err}});
}

base::Error RotatingLogger::OpenLiveLocked() {
  base::Result<platform::File> file = root_.OpenAppendRegular(kLiveLogName);
  if (!file) return base::Errorf("daemon: open log file: {}", base::W(file.error()));
  open_day_ = clock_.Now();
  ever_opened_ = true;
  auto sink = std::make_shared<Sink>();
  auto info = platform::StatFd(file->Fd(), kLiveLogName);
  sink->Bytes = info ? info->Size : 0;
  sink->File = std::move(*file);
  std::lock_guard lock(sink_mu_);
  sink_ = std::move(sink);
  return {};
}

base::Error RotatingLogger::Rotate() {
  std::lock_guard lock(mu_);
  return RotateLocked();
}

base::Error RotatingLogger::RotateLocked() {
  if (closed_) return base::NewError("daemon: log is closed");
  std::shared_ptr<Sink> old = CurrentSink();
  // Writers wait on the old sink from here until the new one is in place.
  std::unique_lock<std::mutex> hold_writers;
  if (old) {
    hold_writers = std::unique_lock(old->Mu);
    if (!old->Closed) (void)old->File.Close();
    old->Closed = true;
  }
  base::Time day = ever_opened_ ? open_day_ : clock_.Now().Add(-std::chrono::hours(24));

  LogDir logs(root_, clock_);
  base::Result<std::string> staged = logs.Stage(day);
  if (!staged) return base::Join({staged.error(), OpenLiveLocked()});

  base::Error reopen_err = OpenLiveLocked();
  if (hold_writers.owns_lock()) hold_writers.unlock();
  logs.Purge();
  base::Error compress_err = logs.CompressClosedLogs();
  logs.Purge();
  if (compress_err && !staged->empty()) {
    compress_err =
        base::Errorf("daemon: compress rotated log {}: {}", *staged, base::W(compress_err));
  }
  return base::Join({reopen_err, compress_err});
}

base::Error RotatingLogger::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return {};
  closed_ = true;
  std::shared_ptr<Sink> old;
  {
    std::lock_guard sink_lock(sink_mu_);
    old = std::move(sink_);
    sink_.reset();
  }
  base::Error file_err;
  if (old) {
    std::lock_guard sink_lock(old->Mu);
    if (!old->Closed) file_err = old->File.Close();
    old->Closed = true;
  }
  base::Error root_err = root_.Close();
  return file_err ? file_err : root_err;
}

void RotatingLogger::StartMidnightRotation(const base::Context& ctx) {
  if (midnight_.joinable()) return;  // one task per logger
  auto [child, cancel] = base::WithCancel(ctx);
  stop_midnight_ = cancel;
  midnight_ = std::jthread([this, child = child] {
    for (;;) {
      base::Time now = clock_.Now();
      if (clock_.Sleep(child, NextLocalMidnight(now).Sub(now))) return;
      if (base::Error err = Rotate()) Error("midnight log rotation failed", {{"err", err}});
    }
  });
}

base::Result<std::unique_ptr<RotatingLogger>> NewLoggerWithOptions(const std::string& dir,
                                                                   bool harden, base::Clock& clock,
                                                                   int64_t max_live_bytes) {
  const privatefs::DirPolicy policy{
      .Access = privatefs::kDirPrivate, .RepairOwned = harden, .AllowExisting = harden};
  base::Error secure_err = harden ? privatefs::EnsureDir(dir, policy) : privatefs::ValidateDir(dir);
  if (secure_err)
    return std::unexpected(base::Errorf("daemon: secure log dir: {}", base::W(secure_err)));
  TV_ASSIGN_OR_RETURN(privatefs::Root root, privatefs::OpenRoot(dir, policy));
  if (harden) {
    if (base::Error err = root.HardenPrivateTree()) {
      (void)root.Close();
      return std::unexpected(err);
    }
  }
  {
    LogDir logs(root, clock);
    logs.Purge();
    (void)logs.CompressClosedLogs();
    logs.Purge();
  }
  std::unique_ptr<RotatingLogger> logger(new RotatingLogger(dir, root, clock, max_live_bytes));
  {
    std::lock_guard lock(logger->mu_);
    if (base::Error err = logger->OpenLiveLocked()) {
      logger->closed_ = true;
      (void)root.Close();
      return std::unexpected(err);
    }
  }
  return logger;
}

}  // namespace torvelin::daemon
