// The `doctor` command and its report.

#include "cmd/torvelin/doctor_cmd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <ostream>
#include <set>

#include <re2/re2.h>

#include "cmd/torvelin/entry.h"
#include "internal/base/clock.h"
#include "internal/base/file_util.h"
#include "internal/base/paths.h"
#include "internal/base/text.h"
#include "internal/config/load.h"
#include "internal/platform/unique_fd.h"
#include "internal/tcf/core/store.h"
#include "internal/version/version.h"

// Builds a plain-text diagnostic report and sends it to standard output or a file. RunDoctor opens
// the output, puts a CapWriter in front of it and calls WriteDoctorReport, which writes the
// sections in a fixed order through Report. The store, config layer and log paths pass through
// HomeRedactor, and the log tail through ScrubPII as well. A section that cannot be read becomes
// an error line or is left out, so only opening the output can fail the command.
extern char** environ;

namespace torvelin::cli {
namespace {

constexpr std::string_view kDoctorLong =
    "Produce a plain-text diagnostic report suitable for support tickets and bug reports.\n"
    "\n"
    "The report covers the program's version and platform, the configuration layers and the\n"
    "effective configuration with the layer behind each key, counts from the canonical store,\n"
    "the secrets store, the conflicts and the pending projects, and the tail of the daemon log\n"
    "with e-mail addresses and long token-like strings replaced.\n"
    "\n"
    "Secret values are never read or printed. Absolute paths under your home directory are\n"
    "rewritten to \"$HOME\". The full report is capped at 4 MiB. Use --out to write a text file\n"
    "to attach instead of printing to standard output.";

// Writes to a stream; a failed stream swallows the rest.
class StreamWriter : public platform::Writer {
 public:
  explicit StreamWriter(std::ostream& out) : out_(out) {}
  base::Error Write(std::string_view data) override {
    out_.write(data.data(), static_cast<std::streamsize>(data.size()));
    if (!out_) return base::NewError("write: output stream failed");
    return {};
  }

 private:
  std::ostream& out_;
};

// The report's writer: every line goes to w, its failures are ignored (the report never fails).
class Report {
 public:
  explicit Report(platform::Writer& w) : w_(w) {}
  void Line(std::string_view s) { (void)w_.Write(std::string(s) + "\n"); }
  void Raw(std::string_view s) { (void)w_.Write(s); }

 private:
  platform::Writer& w_;
};

// Scans from left to right and never searches replaced text again: "/h/a /h/b" with "/h" to
// "$HOME" gives "$HOME/a $HOME/b". from must not be empty: find would then hit at pos each time,
// and the loop would not end.
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  size_t pos = 0;
  while (true) {
    size_t hit = s.find(from, pos);
    if (hit == std::string_view::npos) break;
    out.append(s.substr(pos, hit - pos)).append(to);
    pos = hit + from.size();
  }
  out.append(s.substr(pos));
  return out;
}

// Home-path rewriting: exact, case-sensitive occurrences of the home path become "$HOME".
class HomeRedactor {
 public:
  // Leaves home_ empty when redaction is off or the home folder is unknown; operator() then
  // returns its input unchanged.
  explicit HomeRedactor(bool on) {
    if (!on) return;
    auto home = UserHomeDir();
    if (home) home_ = *home;
  }
  std::string operator()(std::string_view s) const {
    if (home_.empty()) return std::string(s);
    return ReplaceAll(s, home_, "$HOME");
  }

 private:
  std::string home_;
};

// Lists the artifacts of each kind and reads their event logs to add up the events. A kind that
// cannot be listed gets an error row and the loop goes on.
void WriteStoreSection(Report& r, const DoctorOptions& o, const HomeRedactor& home) {
  r.Line("--- canonical store ---");
  r.Line("root:     " + home(o.StoreRoot));
  tcf::Store store(o.StoreRoot);
  for (const char* kind : {"memory", "skill", "tool", "conversation"}) {
    auto artifacts = store.ListArtifacts(kind);
    if (!artifacts) {
      r.Raw(fmt::format("{:<13} (read error: {})\n", kind, home(artifacts.error().Message())));
      continue;
    }
    std::int64_t events = 0;
    for (const tcf::Artifact& a : *artifacts) {
      // An event log that cannot be read adds nothing to events, though its artifact is still
      // counted.
      auto log = store.ReadEvents(kind, a.ArtifactID);
      if (log) events += static_cast<std::int64_t>(log->size());
    }
    r.Raw(fmt::format("{:<13} artifacts={:<4} events={}\n", kind, artifacts->size(), events));
  }
  r.Line("");
}

void WriteSecretsSection(Report& r, const DoctorOptions& o, const DoctorServices& s,
                         const HomeRedactor& home) {
  // Starts as an error, so an unset service takes the same path as a listing that failed.
  base::Result<std::vector<std::pair<std::string, std::string>>> pairs =
      std::unexpected(base::NewError("secret store is not part of this build"));
  if (s.ListSecrets) pairs = s.ListSecrets(o.SecretsRoot);
  if (!pairs) {
    r.Raw(fmt::format("--- secrets store ---\nlist error: {}\n\n", home(pairs.error().Message())));
    return;
  }
  // Distinct artifact IDs: the pairs (a, k1), (a, k2) and (b, k) print as 3 pairs across 2
  // artifacts.
  std::set<std::string> artifacts;
  for (const auto& p : *pairs) artifacts.insert(p.first);
  r.Line("--- secrets store (counts only \u2014 values never read) ---");
  r.Line("root:     " + home(o.SecretsRoot));
  r.Raw(fmt::format("pairs:    {} (across {} artifacts)\n", pairs->size(), artifacts.size()));
  r.Line("");
}

}  // namespace

// Passes on the whole piece, as much of it as there is room for, or nothing. With max 10 and 8
// bytes written, a 6-byte piece is cut to 2. Dropped data still returns success, so callers must
// ask Truncated() to learn of it.
base::Error CapWriter::Write(std::string_view data) {
  if (truncated_) return {};
  std::int64_t room = max_ - written_;
  if (room <= 0) {
    truncated_ = true;
    return {};
  }
  if (room < static_cast<std::int64_t>(data.size())) {
    truncated_ = true;
    base::Error err = w_.Write(data.substr(0, static_cast<size_t>(room)));
    if (!err) written_ += room;
    return err;
  }
  base::Error err = w_.Write(data);
  if (!err) written_ += static_cast<std::int64_t>(data.size());
  return err;
}

// Falls back to the default unless the whole value parses as a positive number. "12x" gives 12 but
// stops before the x, so ptr != end rejects it; "-5" parses and n <= 0 rejects it; a number too
// large for 64 bits sets ec.
std::int64_t DoctorConfigTailBytes(const config::Effective* effective) {
  if (effective == nullptr) return kDoctorDefaultTailBytes;
  config::Lookup v = effective->Get("log.doctor_tail_bytes");
  std::int64_t n = 0;
  const char* end = v.Value.data() + v.Value.size();
  auto [ptr, ec] = std::from_chars(v.Value.data(), end, n);
  if (!v.Ok || v.Value.empty() || ec != std::errc() || ptr != end || n <= 0) {
    return kDoctorDefaultTailBytes;
  }
  return n;
}

// Finds the start from the file size, seeks there and reads to the end. For a 10-byte file, n = 4
// gives start 6, while n = 100 gives start 0 and no omission line. The cut ignores line ends, so
// the first line may be partial.
base::Result<std::string> ReadLogTail(const std::string& path, std::int64_t n) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::string("(log file not present)\n");
    return std::unexpected(base::PathError("open", path, errno));
  }
  platform::UniqueFd file(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return std::unexpected(base::PathError("stat", path, errno));
  std::int64_t start = n < st.st_size ? st.st_size - n : 0;
  if (::lseek(fd, start, SEEK_SET) < 0) {
    return std::unexpected(base::PathError("seek", path, errno));
  }
  std::string text;
  if (start > 0) text = fmt::format("(\u2026 {} earlier bytes omitted \u2026)\n", start);
  char buf[65536];
  for (;;) {
    // A read interrupted by a signal is tried again, and 0 means end of file. A directory opens
    // without error and fails here.
    ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(base::PathError("read", path, errno));
    if (got == 0) break;
    text.append(buf, static_cast<size_t>(got));
  }
  return text;
}

// E-mails go first. Were tokens replaced first, a local part of 32 or more characters would become
// "<redacted-token>", whose closing > the e-mail pattern does not accept before the @, and the
// domain would stay in the text.
std::string ScrubPII(std::string_view text) {
  static const RE2 kEmail(R"([A-Za-z0-9._%+\-]+@[A-Za-z0-9.\-]+\.[A-Za-z]{2,})");
  static const RE2 kToken(R"(\b[A-Za-z0-9_\-]{32,}\b)");
  std::string out(text);
  RE2::GlobalReplace(&out, kEmail, "<redacted-email>");
  RE2::GlobalReplace(&out, kToken, "<redacted-token>");
  return out;
}

// The log tail comes last, so a huge log meets the output cap only after the other sections are
// written. The configuration loaded on the way also supplies the tail size.
void WriteDoctorReport(platform::Writer& w, const DoctorOptions& o,
                       const DoctorServices& services) {
  Report r(w);
  HomeRedactor home(o.RedactHome);
  r.Line("=== torvelin diagnostic report ===");
  r.Line("generated: " + base::FormatRFC3339(o.Generated.UTC()));
  r.Raw(fmt::format("torvelin:  {}\n", version::kVersion));
  r.Raw(fmt::format("compiler:  g++ {}\n", __VERSION__));
  r.Raw(fmt::format("os/arch:   {}/{}\n", "linux", "amd64"));
  r.Line("");

  config::Sources sources = config::DefaultSources();
  r.Line("--- config layers ---");
  r.Line("shipped:  <embedded>");
  r.Line("system:   " + home(sources.System));
  r.Line("user:     " + home(sources.User));
  r.Line("project:  (per-context; not active in doctor scope)");
  r.Line("");

  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  auto effective = config::Load(sources.System, sources.User, "", env, {});
  // A load failure costs only this section; the tail size further down then falls back to its
  // default unless TailBytes is set.
  if (!effective) {
    r.Raw(fmt::format("config: load failed: {}\n\n", effective.error().Message()));
  } else {
    r.Line("--- effective config ---");
    for (const std::string& key : effective->Keys()) {
      config::Lookup v = effective->Get(key);
      r.Raw(fmt::format("{} {} ({})\n", base::PadRight(key, 44), base::PadRight(v.Value, 20),
                        v.From.String()));
    }
    r.Line("");
  }

  WriteStoreSection(r, o, home);
  WriteSecretsSection(r, o, services, home);

  if (services.CountConflicts) {
    auto n = services.CountConflicts(base::filepath::Join({o.StateDir, "conflicts"}));
    if (n) r.Raw(fmt::format("--- conflicts ---\nunresolved: {}\n\n", *n));
  }
  if (services.CountPendingProjects) {
    auto n = services.CountPendingProjects(o.StoreRoot,
                                           base::filepath::Join({o.StateDir, "projects.json"}));
    if (n) r.Raw(fmt::format("--- pending projects ---\npending: {}\n\n", *n));
  }

  if (o.LogPath.empty()) return;
  r.Line("--- log tail (PII-scrubbed) ---");
  r.Line("path:     " + home(o.LogPath));
  // A TailBytes of 1 or more wins. RunDoctor leaves it at 0, so the command takes the size from
  // the configuration.
  std::int64_t tail = o.TailBytes >= 1
                          ? o.TailBytes
                          : DoctorConfigTailBytes(effective ? &*effective : nullptr);
  auto text = ReadLogTail(o.LogPath, tail);
  if (!text) {
    r.Raw(fmt::format("(log read error: {})\n", home(text.error().Message())));
    return;
  }
  // Home paths are replaced before the scrub, which could otherwise change a long folder name
  // inside the path so that it no longer matched.
  r.Raw(ScrubPII(home(*text)) + "\n");
}

namespace {

// The report's output: standard output for an empty path, else a new or truncated ordinary
// file (0666 before the umask) whose missing folders are created 0755.
struct DoctorOutput {
  std::unique_ptr<platform::Writer> Writer;
  std::unique_ptr<platform::File> File;  // set for a file
};

// Creates the parent folders, then opens the file; a failure of either goes back to the caller.
// O_TRUNC empties an existing file here, before the report is gathered.
base::Result<DoctorOutput> OpenDoctorOutput(Invocation& inv, const std::string& path) {
  DoctorOutput out;
  if (path.empty()) {
    out.Writer = std::make_unique<StreamWriter>(inv.Out);
    return out;
  }
  TV_TRY(base::MkdirAll(base::filepath::Dir(path), 0755));
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(base::PathError("open", path, errno));
  out.File = std::make_unique<platform::File>(platform::UniqueFd(fd), path);
  return out;
}

base::Error RunDoctor(Invocation& inv, const DoctorFlags& f) {
  TV_ASSIGN_OR_RETURN_ERR(DoctorOutput output, OpenDoctorOutput(inv, f.Out));
  platform::Writer& real = output.File ? static_cast<platform::Writer&>(*output.File)
                                       : *output.Writer;
  CapWriter capped(real, kDoctorMaxBytes);
  DoctorOptions o;
  o.StoreRoot = f.Store;
  o.SecretsRoot = f.SecretsRoot;
  o.StateDir = f.StateDir;
  o.LogPath = f.Log;
  o.RedactHome = f.RedactHome;
  o.Generated = base::RealClock().Now().UTC();
  WriteDoctorReport(capped, o, f.Services);
  // The notice goes to real because capped would drop it; a truncated report is therefore longer
  // than kDoctorMaxBytes by the notice.
  if (capped.Truncated()) {
    (void)real.Write(
        fmt::format("\n\n--- report truncated at {} bytes (5 MB cap) ---\n", kDoctorMaxBytes));
  }
  // With a file, standard output gets just this line. Written() leaves out the notice, so a
  // truncated report shows 4194304 bytes.
  if (!f.Out.empty()) inv.Out << fmt::format("wrote {} ({} bytes)\n", f.Out, capped.Written());
  if (output.File) (void)output.File->Close();
  return {};
}

}  // namespace

// The defaults are stored in f before its fields are bound to flags, so a flag that is not given
// keeps its default. The flags and the callback refer to f, so f must outlive the command.
void AddDoctorCommand(Command& root, DoctorFlags& f, const std::string& store,
                      const std::string& secrets, const std::string& state,
                      const std::string& logs) {
  f.Store = store;
  f.SecretsRoot = secrets;
  f.StateDir = state;
  f.Log = base::filepath::Join({logs, "torvelind.log"});
  Command& cmd = root.Add("doctor", "Produce a redacted diagnostic report under 5 MB",
                          ArgRule::None(), [&f](Invocation& inv) { return RunDoctor(inv, f); });
  cmd.Long = std::string(kDoctorLong);
  cmd.Flags().String("store", &f.Store, "Canonical store root directory");
  cmd.Flags().String("secrets-root", &f.SecretsRoot, "Secrets store root directory");
  cmd.Flags().String("state-dir", &f.StateDir, "Daemon state directory");
  cmd.Flags().String("log", &f.Log, "Log file to tail (PII-scrubbed)");
  cmd.Flags().String("out", &f.Out, "Output file (default: stdout)");
  cmd.Flags().Bool("redact-home", &f.RedactHome,
                   "Rewrite $HOME paths to literal '$HOME' (set to false to keep paths verbatim)");
}

}  // namespace torvelin::cli
