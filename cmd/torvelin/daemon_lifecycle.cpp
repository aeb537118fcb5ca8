// The daemon's short-lived commands: start (a detached `daemon serve`), status, stop and reload
// over the control socket, restart, logs (with --follow) and the log-on registration.

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <thread>

#include "cmd/torvelin/daemon_cmd.h"
#include "cmd/torvelin/entry.h"
#include "cmd/torvelin/signal_context.h"
#include "cmd/torvelin/state_dir.h"
#include "cmd/torvelin/tray_cmd.h"
#include "internal/base/file_util.h"
#include "internal/base/json.h"
#include "internal/base/json_value.h"
#include "internal/base/paths.h"
#include "internal/base/text.h"
#include "internal/daemon/control.h"
#include "internal/daemon/pid_lock.h"
#include "internal/daemon/rotating_log.h"
#include "internal/daemon/startup.h"
#include "internal/logontask/logontask.h"
#include "internal/platform/process.h"
#include "internal/trayinstall/trayinstall.h"

namespace torvelin::cli {
namespace {

using namespace std::chrono_literals;
// Bounds each request made through Send, so stop, status and reload give up on a silent daemon.
// WaitForDaemonAnswer passes its own 2 s instead, because it asks again in a loop.
constexpr base::Duration kControlTimeout = 5s;
// How long `start` waits for the daemon it launched to answer on its socket. The socket opens
// early in start-up (before the first import), so this only bounds a daemon that hangs there.
constexpr base::Duration kStartAnswerTimeout = 60s;
// Whether a daemon answers on the default state directory's socket (500 ms to connect).
bool DaemonAlreadyRunning() {
  // Any failure to get the path, create the socket or connect counts as "not running"; the caller
  // gets no reason.
  auto sock = DaemonControlSocket();
  // The path must leave one byte of sun_path for the closing zero, which the zero-initialised addr
  // supplies. On Linux sun_path has 108 bytes, so a path of 107 characters passes and one of 108
  // is turned down before the memcpy could overrun the field.
  if (!sock || sock->size() >= sizeof(sockaddr_un::sun_path)) return false;
  // Non-blocking, so that connect returns at once and the poll below sets the time limit.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, sock->c_str(), sock->size());
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  if (!ok && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof err;
    // Writability only says that the pending connect has finished, not that it worked. SO_ERROR
    // holds its outcome, so both are needed before the answer is yes. A poll that times out
    // returns 0 and leaves ok false.
    ok = ::poll(&p, 1, 500) == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 &&
         err == 0;
  }
  ::close(fd);
  return ok;
}

// Fills dir with the home directory only when it is empty or all white space; any other value
// stays exactly as given, untrimmed. On error dir is left unchanged. Start and install both call
// it, so neither goes on with a blank directory.
base::Error DefaultDaemonWatchDir(std::string& dir) {
  if (!base::TrimSpace(dir).empty()) return {};
  auto home = UserHomeDir();
  if (!home) {
    return base::Errorf("daemon: resolve default watched directory: {}", base::W(home.error()));
  }
  if (home->empty()) {
    return base::NewError("daemon: resolve default watched directory: home directory is empty");
  }
  dir = *home;
  return {};
}

// The child's argument list: `daemon serve`, then only the options the invoking command line
// gave (so that config.json fills the rest, as it does for a daemon the log-on task starts),
// and --dir always.
std::vector<std::string> BuildDaemonServeArgs(const Command& cmd, const DaemonFlags& flags) {
  // An option added to `start` needs a line here as well, or the child never hears of it. The
  // names passed to the helpers must match the command's flag names, since they serve both for the
  // FlagChanged lookup and as the child's option.
  const daemon::ServeFlags& s = flags.Serve;
  std::vector<std::string> a{"daemon", "serve", "--dir", s.Dir};
  auto text = [&](const char* name, const std::string& v) {
    if (cmd.FlagChanged(name)) a.insert(a.end(), {std::string("--") + name, v});
  };
  // Durations travel as text in the form FormatDuration gives them, so the child has to be able to
  // parse that form.
  auto dur = [&](const char* name, base::Duration d) {
    if (cmd.FlagChanged(name))
      a.insert(a.end(), {std::string("--") + name, base::FormatDuration(d)});
  };
  auto num = [&](const char* name, int64_t n) {
    if (cmd.FlagChanged(name)) a.insert(a.end(), {std::string("--") + name, std::to_string(n)});
  };
  // The value is written out, so an explicit false reaches the child too: `--hermes-watch=false`
  // is passed on as such, whereas leaving the option out would let config.json decide.
  auto flag = [&](const char* name, bool on) {
    if (cmd.FlagChanged(name)) a.push_back(std::string("--") + name + (on ? "=true" : "=false"));
  };
  text("state-dir", s.StateDir);
  text("log-dir", s.LogDir);
  text("store", s.Store);
  text("secrets-root", s.SecretsRoot);
  dur("quiet", s.Quiet);
  dur("guard-window", s.GuardWindow);
  text("hermes-db", s.HermesDB);
  dur("hermes-watch-interval", s.HermesWatchInterval);
  flag("hermes-watch", s.HermesWatch);
  num("snapshot-cadence-conv", s.SnapshotCadenceConv);
  num("snapshot-cadence-mem", s.SnapshotCadenceMem);
  num("snapshot-cadence-skill", s.SnapshotCadenceSkill);
  num("snapshot-cadence-tool", s.SnapshotCadenceTool);
  dur("snapshot-max-age-conv", s.SnapshotMaxAgeConv);
  dur("snapshot-max-age-mem", s.SnapshotMaxAgeMem);
  dur("snapshot-max-age-skill", s.SnapshotMaxAgeSkill);
  dur("snapshot-max-age-tool", s.SnapshotMaxAgeTool);
  text("store-high-watermark-gb", flags.StoreHighWatermarkGb);
  flag("no-initial-backup", s.NoInitialBackup);
  text("plugins-dir", s.PluginsDir);
  // Passed on whenever the value is true, without asking FlagChanged; a false value is simply not
  // mentioned.
  if (s.Recursive) a.push_back("--recursive");
  dur("project-scan-interval", s.ProjectScanInterval);
  if (cmd.FlagChanged("project-scan-roots")) {
    // Joins the list with commas into one argument: the roots /a and /b become
    // `--project-scan-roots /a,/b`. The comma is added only once joined has text, so there is none
    // at the front.
    std::string joined;
    for (const auto& r : s.ProjectScanRoots) joined += (joined.empty() ? "" : ",") + r;
    a.insert(a.end(), {"--project-scan-roots", joined});
  }
  num("project-scan-max-depth", s.ProjectScanMaxDepth);
  num("branch-auto-archive-after-days", s.BranchAutoArchiveAfterDays);
  dur("branch-auto-archive-interval", s.BranchAutoArchiveInterval);
  // One argument per entry, in the order given. Name and value share one argument here, joined by
  // "=", unlike the two-part form of the text options.
  for (const auto& c : s.ConfigSet) a.push_back("--config-set=" + c);
  return a;
}

// Starts the tray program if config.json enables it, and is used when `start` finds a daemon
// already up. An unreadable config or an executable that can't be located comes back as an error,
// which RunStart reports as a skipped launch without failing the command.
base::Error LaunchTrayCompanionWithoutSettings(const DaemonFlags& flags) {
  TV_ASSIGN_OR_RETURN_ERR(daemon::Config cfg,
                          daemon::LoadConfig(ConfigPathIn(flags.Serve.StateDir)));
  auto exe = logontask::PersistentExecutable();
  if (!exe) return base::Errorf("locate executable: {}", base::W(exe.error()));
  return daemon::LaunchTrayCompanionIfEnabled(cfg, *exe, flags.Serve.StateDir, flags.Serve.LogDir,
                                              [](const char* n) { return std::getenv(n); });
}

// A daemon that is shutting down removes its socket first and lets go of its lock only at the very
// end; a daemon started in between stops at the lock. Waits until the lock is free or `until`
// passes, and gives the last refusal ("daemon: lock <path> held by pid <pid>") when it never was.
base::Error WaitForDaemonLock(const DaemonFlags& flags,
                              std::chrono::steady_clock::time_point until) {
  // The lock file sits in the state directory, so daemons with different state directories don't
  // wait for one another.
  const std::string lock_path =
      base::filepath::Join({flags.Serve.StateDir, std::string(daemon::kDaemonLockFileName)});
  for (;;) {
    // The lock is tried before the clock is read, so even an `until` already in the past gets one
    // attempt. RunRestart relies on this when its wait for the socket has used up the whole 5 s.
    auto probe = daemon::Acquire(lock_path);
    if (probe) {
      (void)probe->Release();
      // The probe has let go of the lock by now, because the child process must take it for
      // itself.
      return {};
    }
    if (std::chrono::steady_clock::now() >= until) return probe.error();
    std::this_thread::sleep_for(50ms);
  }
}

// Whether pid still runs: a zombie (it exited, its parent has not reaped it yet) does not.
bool ProcessRuns(pid_t pid) {
  // Signal 0 delivers nothing and only checks that the process exists. Only ESRCH means it is
  // gone; another error, such as EPERM, still means a process with that pid is there.
  if (::kill(pid, 0) != 0 && errno == ESRCH) return false;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The state letter follows the program name, which stands in brackets and may itself contain
  // brackets or spaces, hence the search from the end. In "4211 (torvelin) Z 1" the last ')' is at
  // index 14 and the state at index 16. If the file can't be read or is too short, the process
  // counts as running, so WaitForDaemonAnswer keeps waiting up to its deadline.
  size_t paren = stat.rfind(')');
  return paren == std::string::npos || paren + 2 >= stat.size() || stat[paren + 2] != 'Z';
}

// The last error the daemon logged after offset ("<msg>: <err>"), empty when it logged none.
std::string LastLoggedError(const std::string& log_path, int64_t offset) {
  std::ifstream in(log_path, std::ios::binary);
  if (!in) return "";
  // Skips what earlier daemons wrote. RunStart measures the offset before it launches the child,
  // so an old error isn't blamed on the new process.
  in.seekg(offset);
  std::string line;
  std::string last;
  while (std::getline(in, line)) {
    base::Result<base::JsonValue> parsed = base::ParseJson(line);
    // Lines that aren't JSON objects are passed over, which also covers a last line that is only
    // half written.
    if (!parsed || !parsed->IsObject()) continue;
    const base::JsonValue& v = *parsed;
    const base::JsonValue* level = v.Find("level");
    if (level == nullptr || !level->IsString() || level->AsString() != "ERROR") continue;
    const base::JsonValue* msg = v.Find("msg");
    const base::JsonValue* err = v.Find("err");
    // Each later ERROR line replaces the earlier one. A record with msg "open store" and err
    // "permission denied" gives "open store: permission denied"; without a string msg the text
    // starts with "error", and without a string err only the first part remains.
    last = msg != nullptr && msg->IsString() ? msg->AsString() : "error";
    if (err != nullptr && err->IsString()) last += ": " + err->AsString();
  }
  return last;
}

// Waits until the daemon started as pid answers a status request on sock. A daemon that exits
// first fails with the last error it logged; one that never answers within timeout fails too.
base::Error WaitForDaemonAnswer(const std::string& sock, pid_t pid, const std::string& log_path,
                                int64_t log_offset, base::Duration timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  daemon::Request req;
  req.Command = "status";
  for (;;) {
    // The order within a round matters: ask first, then look whether the process is alive, then
    // check the clock. A daemon that answers therefore counts as started even if the deadline has
    // just passed. As one request may take up to 2 s, the total wait can run somewhat over
    // timeout.
    auto r = daemon::SendCommandWithTimeout(sock, 2s, req);
    if (r && r->OK) return {};
    if (!ProcessRuns(pid)) {
      std::string why = LastLoggedError(log_path, log_offset);
      if (why.empty()) {
        why = "no error in " + log_path +
              "; run `torvelin daemon serve` with the same options to see why";
      }
      return base::Errorf("daemon: pid={} exited before it answered: {}", pid, why);
    }
    if (std::chrono::steady_clock::now() >= until) {
      return base::Errorf(
          "daemon: pid={} started but did not answer on {} within {}; see "
          "`torvelin daemon logs`",
          pid, sock, base::FormatDuration(timeout));
    }
    std::this_thread::sleep_for(50ms);
  }
}

// keep_dir: flags.serve.Dir already names the directory to watch (restart took it from the
// running daemon). lock_until: how long to wait for the lock of a daemon still shutting down
// (a `start` right after `stop`), default 5 s.
base::Error RunStart(Invocation& inv, DaemonFlags& flags, bool keep_dir = false,
                     std::optional<std::chrono::steady_clock::time_point> lock_until = {}) {
  // Checked before anything is created or launched. A running daemon is a success, not an error,
  // so `start` can be repeated, and the repeat also gives the tray another chance to come up.
  if (DaemonAlreadyRunning()) {
    inv.Out << "daemon: already running\n";
    if (base::Error err = LaunchTrayCompanionWithoutSettings(flags)) {
      inv.Err << "daemon: tray launch skipped: " << err.Message() << "\n";
    }
    return {};
  }
  // Without --dir the child keeps the watched directory of config.json; only when that has none
  // does it get the home directory.
  if (!inv.Cmd.FlagChanged("dir") && !keep_dir) {
    // A config that fails to load is passed over here and leaves Dir as it was; if that is blank,
    // the next step fills in the home directory.
    auto cfg = daemon::LoadConfig(ConfigPathIn(flags.Serve.StateDir));
    if (cfg && !cfg->Dir.empty()) flags.Serve.Dir = cfg->Dir;
  }
  TV_TRY_ERR(DefaultDaemonWatchDir(flags.Serve.Dir));
  // A child that stops at a held lock would leave "started" printed for a daemon that never ran.
  if (base::Error err =
          WaitForDaemonLock(flags, lock_until.value_or(std::chrono::steady_clock::now() + 5s))) {
    // The lock was never free, which is either a daemon that has come up in the meantime, and then
    // the aim is met, or one that holds the lock without answering, and then the refusal with its
    // pid is reported.
    if (DaemonAlreadyRunning()) {  // a daemon started meanwhile by someone else
      inv.Out << "daemon: already running\n";
      return {};
    }
    return base::Errorf("daemon: not started: {}", base::W(err));
  }
  // Done before the launch, so a path that isn't a directory or can't be created fails here with a
  // clear message instead of inside the detached child.
  TV_TRY_ERR(EnsureWatchedDir(flags.Serve.Dir, inv.Out));
  auto exe = logontask::PersistentExecutable();
  if (!exe) return base::Errorf("daemon: locate executable: {}", base::W(exe.error()));
  const std::string log_path = base::filepath::Join({flags.Serve.LogDir, "torvelind.log"});
  struct stat log_st;
  // Must be read before the child starts, so that everything the child logs lies after it. With no
  // log file yet the offset is 0 and the whole new file counts.
  const int64_t log_offset = ::stat(log_path.c_str(), &log_st) == 0 ? log_st.st_size : 0;
  auto pid = platform::StartDetached(*exe, BuildDaemonServeArgs(inv.Cmd, flags));
  if (!pid) return base::Errorf("daemon: start child: {}", base::W(pid.error()));
  // The command ends once the daemon answers, so that a command run right after it finds it.
  TV_TRY_ERR(WaitForDaemonAnswer(ControlSocketIn(flags.Serve.StateDir), *pid, log_path, log_offset,
                                 kStartAnswerTimeout));
  inv.Out << "daemon: started pid=" << *pid << "\n";
  return {};
}

// One request and one reply on the socket of the chosen state directory. Callers have two failures
// to tell apart: an error result means that no reply came, while a reply with OK false carries the
// daemon's own message in Error.
base::Result<daemon::CommandResult> Send(const DaemonFlags& flags, const std::string& command) {
  daemon::Request req;
  req.Command = command;
  return daemon::SendCommandWithTimeout(ControlSocketIn(flags.Serve.StateDir), kControlTimeout,
                                        req);
}

// Gives a reply value as display text: strings without quotes, objects and arrays as JSON. A
// missing field, a JSON null and a value that can't be encoded all show as "<nil>", so callers can
// pass the result of Find without a check.
std::string ValueText(const base::JsonValue* v) {
  if (v == nullptr) return "<nil>";
  if (v->IsString()) return v->AsString();
  if (v->IsNumber()) return v->NumberText();
  if (v->IsBool()) return v->AsBool() ? "true" : "false";
  if (v->IsNull()) return "<nil>";
  auto text = base::EncodeJson(*v);
  return text ? *text : "<nil>";
}

// Returns as soon as the daemon accepts the request, without waiting for it to exit. That is why
// RunStart waits for the lock when it is run straight afterwards.
base::Error RunStop(Invocation& inv, const DaemonFlags& flags) {
  auto r = Send(flags, "stop");
  if (!r) return base::Errorf("daemon: not running or unreachable ({})", base::W(r.error()));
  if (!r->OK) return base::Errorf("daemon: {}", r->Error);
  inv.Out << "daemon: stop signal sent\n";
  return {};
}

base::Error RunDaemonStatus(Invocation& inv, const DaemonFlags& flags) {
  auto r = Send(flags, "status");
  if (!r) return base::Errorf("daemon: not running or unreachable ({})", base::W(r.error()));
  if (!r->OK) return base::Errorf("daemon: {}", r->Error);
  // An object is laid out field by field, with "<nil>" for an absent one; any other kind of reply
  // is printed whole.
  if (r->Data.IsObject()) {
    inv.Out << "daemon: running\n"
            << "  pid:        " << ValueText(r->Data.Find("pid")) << "\n"
            << "  started:    " << ValueText(r->Data.Find("startedAt")) << "\n"
            << "  watching:   " << ValueText(r->Data.Find("watchedDir")) << "\n"
            << "  version:    " << ValueText(r->Data.Find("version")) << "\n";
  } else {
    inv.Out << ValueText(&r->Data) << "\n";
  }
  return {};
}

base::Error RunReload(Invocation& inv, const DaemonFlags& flags) {
  auto r = Send(flags, "reload");
  if (!r) return base::Errorf("daemon reload: {}", base::W(r.error()));
  if (!r->OK) return base::Errorf("daemon reload: {}", r->Error);
  if (r->Data.IsString()) {
    // A string reply is printed as it came, with no newline added, unlike the other branch.
    inv.Out << r->Data.AsString();
  } else {
    inv.Out << ValueText(&r->Data) << "\n";
  }
  return {};
}

base::Error RunRestart(Invocation& inv, DaemonFlags& flags) {
  bool keep_dir = false;
  // The new daemon watches what the old one watched (start would otherwise fall back to
  // config.json's dir, then the home directory).
  if (auto st = Send(flags, "status"); st && st->OK && st->Data.IsObject()) {
    const base::JsonValue* dir = st->Data.Find("watchedDir");
    if (dir != nullptr && dir->IsString() && !dir->AsString().empty()) {
      flags.Serve.Dir = dir->AsString();
      keep_dir = true;
    }
  }
  auto r = Send(flags, "stop");
  if (r && r->OK) {
    inv.Out << "daemon: stop signal sent\n";
  } else {
    inv.Out << "daemon: was not running (or unreachable); starting fresh\n";
  }
  const std::string sock = ControlSocketIn(flags.Serve.StateDir);
  // One deadline covers both waits. If the socket disappears after 2 s, RunStart has 3 s left for
  // the lock; if the socket file never goes away, the loop ends after 5 s and the lock is tried
  // once.
  auto until = std::chrono::steady_clock::now() + 5s;
  struct stat st;
  // Uses lstat because only the presence of the name counts, not whether anything listens behind
  // it.
  while (::lstat(sock.c_str(), &st) == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(50ms);
  }
  // Start waits for the old daemon's lock, within the same 5 s.
  return RunStart(inv, flags, keep_dir, until);
}

// Copies path from offset to out; gives the new offset.
int64_t CopyFrom(const std::string& path, int64_t offset, std::ostream& out) {
  std::ifstream in(path, std::ios::binary);
  // An open failure is silent and leaves the offset where it was, so a follow loop simply tries
  // again on its next round.
  if (!in) return offset;
  in.seekg(offset);
  char buf[65536];
  // The last, short block makes read fail although it delivered bytes, so gcount decides as well.
  // A file of 70000 bytes gives 65536, then a failed read with 4464, then one with 0 that ends the
  // loop. The offset grows by the bytes actually read, so text appended later is left for the next
  // call.
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    out.write(buf, in.gcount());
    offset += in.gcount();
  }
  out.flush();
  return offset;
}

base::Error RunLogs(Invocation& inv, const DaemonFlags& flags) {
  const std::string path = base::filepath::Join({flags.Serve.LogDir, "torvelind.log"});
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) {
      return base::Errorf("daemon log not found at {} — daemon may not have started yet", path);
    }
    return base::PathError("open", path, errno);
  }
  // CopyFrom reports no open errors, so this probe turns a log that exists but can't be opened
  // into an error instead of empty output.
  std::ifstream probe(path, std::ios::binary);
  if (!probe) return base::PathError("open", path, errno);
  int64_t pos = CopyFrom(path, 0, inv.Out);
  if (!flags.Follow) return {};
  SignalContext signals(base::Background());
  while (!signals.Ctx().Done()) {
    // A sleep cut short by the context ends the loop, so Ctrl-C takes effect without waiting out
    // the 200 ms.
    if (base::RealClock().Sleep(signals.Ctx(), 200ms)) break;
    // The log may be absent for a moment during a rotation; pos is kept and the next round looks
    // again.
    if (::stat(path.c_str(), &st) != 0) continue;
    // With pos at 9000 and a file now 300 bytes long, pos goes back to 0 and the next line copies
    // all 300 bytes. When size and pos are equal there is nothing new to print.
    if (st.st_size < pos) pos = 0;  // rotated or truncated: the new file from its start
    if (st.st_size > pos) pos = CopyFrom(path, pos, inv.Out);
  }
  return {};
}

// Zero and negative durations become an empty string instead of formatted text.
std::string DurationText(base::Duration d) {
  return d > base::Duration::zero() ? base::FormatDuration(d) : std::string();
}

// Registers the daemon first and the tray second. Failures up to the daemon's Install end the
// command; later ones leave the daemon registered, and once the tray entry is in place too they
// are only warnings.
base::Error RunInstall(Invocation& inv, DaemonFlags& flags) {
  TV_TRY_ERR(DefaultDaemonWatchDir(flags.Serve.Dir));
  auto exe = logontask::PersistentExecutable();
  if (!exe) return base::Errorf("daemon: locate persistent executable: {}", base::W(exe.error()));
  const daemon::ServeFlags& s = flags.Serve;
  const Command& cmd = inv.Cmd;
  // Like `start`, the registration passes only what the command line gave, so config.json
  // fills the rest when the daemon starts.
  logontask::InstallOptions o;
  o.TorvelinPath = *exe;
  o.Dir = s.Dir;
  if (cmd.FlagChanged("store")) o.StoreRoot = s.Store;
  if (cmd.FlagChanged("secrets-root")) o.SecretsRoot = s.SecretsRoot;
  if (cmd.FlagChanged("state-dir")) o.StateDir = s.StateDir;
  if (cmd.FlagChanged("log-dir")) o.LogDir = s.LogDir;
  if (cmd.FlagChanged("quiet")) o.Quiet = DurationText(s.Quiet);
  if (cmd.FlagChanged("guard-window")) o.GuardWindow = DurationText(s.GuardWindow);
  o.Recursive = s.Recursive;
  if (cmd.FlagChanged("hermes-watch")) o.HermesWatch = s.HermesWatch;
  if (cmd.FlagChanged("hermes-watch-interval"))
    o.HermesWatchInterval = DurationText(s.HermesWatchInterval);
  if (cmd.FlagChanged("hermes-db")) o.HermesDB = s.HermesDB;
  auto home = UserHomeDir();
  // Built before config.json is touched, so options the installer rejects leave the stored
  // directory as it was. An unknown home directory is handed over as an empty string.
  TV_ASSIGN_OR_RETURN_ERR(
      auto inst,
      logontask::NewInstaller(o, logontask::Environment::FromProcess(home ? *home : "")));
  // The directory is stored as well as registered, so a later `start` without --dir watches the
  // same one. This comes before Install, so a failed registration still leaves the new directory
  // in config.json.
  if (base::Error err = UpdateDaemonConfig(s.StateDir, [&](daemon::Config& c) { c.Dir = s.Dir; })) {
    return base::Errorf("daemon install: persist watched directory: {}", base::W(err));
  }
  if (base::Error err = inst->Install()) {
    return base::Errorf("daemon install ({}): {}", inst->PlatformLabel(), base::W(err));
  }
  inv.Out << "daemon: installed as " << inst->PlatformLabel() << " (watching " << s.Dir << ")\n";
  if (!flags.Tray) return {};
  auto tray = trayinstall::ResolveTrayPath(*exe);
  if (!tray) {
    return base::Errorf("daemon install: --tray requested but torvelintray is missing: {}",
                        base::W(tray.error()));
  }
  trayinstall::Options to;
  to.TrayPath = *tray;
  to.TorvelinPath = *exe;
  // The tray receives the state and log directories whether or not the command line gave them,
  // unlike the daemon's registration above, so that it looks in the same places as this command.
  to.StateDir = s.StateDir;
  to.LogDir = s.LogDir;
  auto config_home = logontask::ConfigHome(home ? *home : "");
  auto tinst = trayinstall::New(to, config_home);
  if (!tinst) return base::Errorf("daemon install: tray options: {}", base::W(tinst.error()));
  if (base::Error err = (*tinst)->Install()) {
    return base::Errorf("daemon install: tray autostart install failed ({}): {}",
                        (*tinst)->PlatformLabel(), base::W(err));
  }
  // Set only after the autostart entry exists, so a failed tray install doesn't leave it enabled
  // by this command. The reverse case, an entry without the setting, is reported as a warning.
  if (base::Error err =
          UpdateDaemonConfig(s.StateDir, [](daemon::Config& c) { c.Tray.Enabled = true; })) {
    inv.Err << "daemon install: WARNING — tray autostart installed but failed to set "
               "tray.enabled in config: "
            << err.Message() << "\n";
  }
  inv.Out << "daemon: tray autostart installed as " << (*tinst)->PlatformLabel() << " (target "
          << *tray << ")\n";
  // Starts the tray now instead of at the next log-on. Empty directories are left out, so no
  // option is passed with a blank value.
  std::vector<std::string> targs{"--torvelin", *exe};
  if (!s.StateDir.empty()) targs.insert(targs.end(), {"--state-dir", s.StateDir});
  if (!s.LogDir.empty()) targs.insert(targs.end(), {"--log-dir", s.LogDir});
  if (auto pid = platform::StartDetached(*tray, targs); !pid) {
    inv.Err << "daemon install: WARNING — tray immediate launch failed: " << pid.error().Message()
            << "\n";
  }
  return {};
}

base::Error RunUninstall(Invocation& inv) {
  auto exe = logontask::PersistentExecutable();
  logontask::InstallOptions o;
  o.TorvelinPath = exe ? *exe : "/proc/self/exe";
  o.Dir = "/";  // only to satisfy validation
  auto home = UserHomeDir();
  TV_ASSIGN_OR_RETURN_ERR(
      auto inst,
      logontask::NewInstaller(o, logontask::Environment::FromProcess(home ? *home : "")));
  if (base::Error err = inst->Uninstall()) {
    return base::Errorf("daemon uninstall ({}): {}", inst->PlatformLabel(), base::W(err));
  }
  inv.Out << "daemon: uninstalled (" << inst->PlatformLabel() << ")\n";
  return {};
}

}  // namespace

// Makes sure that dir can be watched, creating it with its parents if it is missing and telling
// the user so. An empty dir is accepted without any action. Because stat follows links, a symbolic
// link to a directory passes.
base::Error EnsureWatchedDir(const std::string& dir, std::ostream& out) {
  if (dir.empty()) return {};
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return base::Errorf("daemon: watched directory {} is not a directory", dir);
  }
  // Only a path that doesn't exist leads to creation. Other failures, such as a parent directory
  // that may not be searched, are returned, since creating it wouldn't help.
  if (errno != ENOENT) {
    return base::Errorf("daemon: watched directory: {}",
                        base::W(base::PathError("stat", dir, errno)));
  }
  if (base::Error err = base::MkdirAll(dir, 0755)) {
    return base::Errorf("daemon: create watched directory {}: {}", dir, base::W(err));
  }
  out << "daemon: created watched directory " << dir << "\n";
  return {};
}

// The handlers keep a reference to flags and run only after parsing, so flags must outlive group.
// They all share this one object, and start, restart and install also write to it, for instance
// when they settle Serve.Dir.
void AddDaemonLifecycleCommands(Command& group, DaemonFlags& flags,
                                const std::function<void(Command&)>& add_options,
                                const std::function<void(Command&)>& add_serve) {
  Command& start = group.Add("start", "Launch the daemon in the background", ArgRule::Any(),
                             [&flags](Invocation& inv) { return RunStart(inv, flags); });
  add_options(start);
  add_serve(group);
  group.Add("status", "Query the running daemon's status", ArgRule::Any(),
            [&flags](Invocation& inv) { return RunDaemonStatus(inv, flags); });
  group.Add("stop", "Stop the running daemon (graceful shutdown via control socket)",
            ArgRule::Any(), [&flags](Invocation& inv) { return RunStop(inv, flags); });
  Command& reload = group.Add("reload", "Trigger a hot config reload", ArgRule::None(),
                              [&flags](Invocation& inv) { return RunReload(inv, flags); });
  reload.Long =
      "Send `reload` over the control socket. The daemon re-reads the layered configuration and\n"
      "config.json, applies the fields that change live and rebuilds the rules engine; keys that\n"
      "need a restart are reported as such.";
  Command& restart =
      group.Add("restart", "Stop the running daemon and start a fresh one", ArgRule::None(),
                [&flags](Invocation& inv) { return RunRestart(inv, flags); });
  restart.Long =
      "Stop the daemon through the control socket, wait (up to 5 s) for its socket to disappear,\n"
      "then run `daemon start`. When no daemon runs, it simply starts one.";
  Command& logs =
      group.Add("logs", "Print the daemon log (--follow streams new lines)", ArgRule::None(),
                [&flags](Invocation& inv) { return RunLogs(inv, flags); });
  logs.Long =
      "Print the daemon log. The log is line-oriented JSON: filter it with a JSON tool such as\n"
      "jq. With --follow new lines stream until Ctrl-C; a rotation at midnight is followed.";
  logs.Flags()
      .Bool("follow", &flags.Follow, "stream new lines as they're appended (Ctrl-C to stop)")
      .Short("f");
  Command& install =
      group.Add("install", "Register the daemon as a per-user service (auto-start at login)",
                ArgRule::Any(), [&flags](Invocation& inv) { return RunInstall(inv, flags); });
  install.Long =
      "Register a per-user, log-in-triggered service that runs `daemon serve` as you, without\n"
      "administrator rights and without a stored password: a systemd user unit where a user\n"
      "manager runs, else an XDG autostart entry. Re-running it updates the definition. The\n"
      "service runs the daemon with the options given to `install`.";
  // Start and install take the same option set, but each forwards it in its own way: start through
  // BuildDaemonServeArgs, install through the fields of InstallOptions. A new option has to be
  // considered in both places.
  add_options(install);
  install.Flags().Bool("tray", &flags.Tray,
                       "register the torvelintray autostart entry alongside the daemon (default: "
                       "true on every OS; packaged installs include torvelintray)");
  group.Add("uninstall", "Remove the daemon's service registration", ArgRule::Any(),
            [](Invocation& inv) { return RunUninstall(inv); });
}

}  // namespace torvelin::cli
