/*
 * Makes the daemon start when the user logs on, and undoes it. With a reachable systemd user
 * manager this is a user unit, otherwise a desktop autostart entry; Environment carries that
 * choice together with the functions that run commands. Both forms build their command from
 * ArgumentList and differ in how they quote it. Installing writes the new form before it removes
 * the other, so a failed write leaves the earlier registration in place, and uninstalling clears
 * both.
 */
#include "internal/logontask/logontask.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "internal/atomicfile/write_file.h"
#include "internal/base/context.h"
#include "internal/base/file_util.h"
#include "internal/base/paths.h"
#include "internal/base/text.h"
#include "internal/platform/process.h"

namespace torvelin::logontask {
namespace {

std::string Trimmed(const std::string& s) { return std::string(base::TrimSpace(s)); }

// The cast to unsigned char is needed because tolower is undefined for negative values, which
// bytes above 0x7f would be where char is signed.
std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// One word of an ExecStart line: always double-quoted, with C-style escapes, and '%' and '$'
// doubled so that systemd substitutes no specifier or variable into it.
std::string SystemdWord(const std::string& s) {
  std::string out = "\"";
  // Iterates as unsigned char so that UTF-8 bytes from 0x80 up are not taken for control
  // characters and pass through unchanged. The argument 5% $x comes out as "5%% $$x", quotes
  // included.
  for (unsigned char c : s) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '%':
        out += "%%";
        break;
      case '$':
        out += "$$";
        break;
      default:
        // The remaining control bytes become two-digit hex escapes: 0x1b gives \x1b, from 0x1b >>
        // 4 = 1 and 0x1b & 15 = 11, the digit b.
        if (c < 0x20 || c == 0x7f) {
          static const char* hex = "0123456789abcdef";
          out += "\\x";
          out += hex[c >> 4];
          out += hex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

// The choice between unit and autostart entry is read from env_ and does not change during the
// object's life, so the label and Install agree.
class LinuxInstaller final : public Installer {
 public:
  LinuxInstaller(InstallOptions opts, Environment env)
      : opts_(std::move(opts)), env_(std::move(env)) {}

  std::string PlatformLabel() const override {
    return env_.UserManager ? kSystemdLabel : kAutostartLabel;
  }

  base::Error Install() override {
    if (env_.UserManager) return InstallUnit();
    return InstallAutostart();
  }

  // Disables the unit while its file still exists, then removes the files of both forms whichever
  // one is in use. Missing files are no error, so it can be repeated.
  base::Error Uninstall() override {
    if (env_.UserManager && Exists(UnitPath())) {
      auto res = env_.Systemctl({"disable", kUnitName});
      if (res.Err) {
        // A unit that systemctl no longer knows counts as disabled. These phrases are matched in
        // lower case, and the search relies on Output including standard error.
        std::string low = Lower(res.Output);
        if (low.find("does not exist") == std::string::npos &&
            low.find("not loaded") == std::string::npos &&
            low.find("no such file") == std::string::npos) {
          return base::Errorf("daemon: systemctl --user disable {}: {} (output: {})",
                              base::Quote(kUnitName), base::W(res.Err), Trimmed(res.Output));
        }
      }
    }
    TV_TRY_ERR(RemoveUnitFiles());
    if (base::Error err = RemoveIfPresent(AutostartPath())) {
      return base::Errorf("daemon: remove autostart entry: {}", base::W(err));
    }
    // The result is ignored because the files are already gone; the reload only makes the manager
    // forget the unit.
    if (env_.UserManager) (void)env_.Systemctl({"daemon-reload"});
    return {};
  }

 private:
  std::string UnitDir() const { return base::filepath::Join({env_.ConfigHome, "systemd", "user"}); }
  std::string UnitPath() const { return base::filepath::Join({UnitDir(), kUnitName}); }
  // The link systemctl enable creates for WantedBy=default.target.
  std::string WantsLink() const {
    return base::filepath::Join({UnitDir(), "default.target.wants", kUnitName});
  }
  std::string AutostartPath() const {
    return logontask::AutostartPath(env_.ConfigHome, kAutostartName);
  }
  // Uses lstat, so a dangling symbolic link still counts as present.
  static bool Exists(const std::string& p) {
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0;
  }

  // The link goes first: if its removal fails, the unit it points to is still there, and no
  // dangling link is left.
  base::Error RemoveUnitFiles() {
    if (base::Error err = RemoveIfPresent(WantsLink())) {
      return base::Errorf("daemon: remove unit link: {}", base::W(err));
    }
    if (base::Error err = RemoveIfPresent(UnitPath())) {
      return base::Errorf("daemon: remove unit file: {}", base::W(err));
    }
    return {};
  }

  // The order matters: the file must be in place before daemon-reload, and the manager must have
  // read it before enable. The autostart entry goes only after enable has succeeded, so a failure
  // up to that point does not cost the user an existing autostart.
  base::Error InstallUnit() {
    if (base::Error err = base::MkdirAll(UnitDir(), 0755)) {
      return base::Errorf("daemon: unit dir: {}", base::W(err));
    }
    if (base::Error err = atomicfile::WriteFile(UnitPath(), UnitFile(opts_), 0644)) {
      return base::Errorf("daemon: write unit file: {}", base::W(err));
    }
    if (auto res = env_.Systemctl({"daemon-reload"}); res.Err) {
      return base::Errorf("daemon: systemctl --user daemon-reload: {} (output: {})",
                          base::W(res.Err), Trimmed(res.Output));
    }
    if (auto res = env_.Systemctl({"enable", kUnitName}); res.Err) {
      return base::Errorf("daemon: systemctl --user enable {}: {} (output: {})",
                          base::Quote(kUnitName), base::W(res.Err), Trimmed(res.Output));
    }
    if (base::Error err = RemoveIfPresent(AutostartPath())) {
      return base::Errorf("daemon: remove autostart entry: {}", base::W(err));
    }
    // Started now rather than at the next log-on; a unit already running is left as it is.
    (void)env_.Systemctl({"start", "--no-block", kUnitName});
    return {};
  }

  base::Error InstallAutostart() {
    if (base::Error err = WriteAutostartFile(AutostartPath(), AutostartEntry(opts_))) {
      return base::Errorf("daemon: write autostart entry: {}", base::W(err));
    }
    // Removed by hand, without systemctl, because this path runs when no user manager is
    // reachable. A unit left behind could start a second daemon at a later log-on.
    TV_TRY_ERR(RemoveUnitFiles());
    std::vector<std::string> argv{opts_.TorvelinPath};
    for (auto& a : ArgumentList(opts_)) argv.push_back(std::move(a));
    // Started now rather than at the next log-in; a daemon already running keeps its lock and
    // the new one exits.
    if (env_.StartDetached) (void)env_.StartDetached(argv);
    return {};
  }

  InstallOptions opts_;
  Environment env_;
};

// Asks for both the session bus socket and systemd's own private socket, because a bus can also
// run without a systemd user manager. A missing or relative XDG_RUNTIME_DIR means no.
bool UserManagerReachable() {
  const char* rt = std::getenv("XDG_RUNTIME_DIR");
  if (rt == nullptr || *rt != '/') return false;
  struct stat st;
  std::string bus = std::string(rt) + "/bus";
  if (::stat(bus.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
  std::string systemd = std::string(rt) + "/systemd/private";
  return ::stat(systemd.c_str(), &st) == 0;
}

}  // namespace

// Only these two are required; the other text options are left off the command line when empty.
base::Error InstallOptions::Validate() const {
  if (TorvelinPath.empty()) return base::NewError("InstallOptions: TorvelinPath is required");
  if (Dir.empty()) return base::NewError("InstallOptions: Dir is required");
  return {};
}

Environment Environment::FromProcess(const std::string& home) {
  Environment env;
  env.ConfigHome = logontask::ConfigHome(home);
  env.UserManager = UserManagerReachable();
  // Puts --user in front, so callers pass just the verb and its arguments. Standard error is
  // merged into Output, which the error texts quote and Uninstall searches.
  env.Systemctl = [](const std::vector<std::string>& args) {
    std::vector<std::string> full{"--user"};
    full.insert(full.end(), args.begin(), args.end());
    return platform::CommandOutput(base::Background(), "systemctl", full, {.CombineStderr = true});
  };
  env.StartDetached = [](const std::vector<std::string>& argv) {
    // Without this check argv[0] and begin() + 1 below would reach past the end of an empty
    // vector.
    if (argv.empty()) return base::NewError("daemon: start: empty command");
    auto pid =
        platform::StartDetached(argv[0], std::vector<std::string>(argv.begin() + 1, argv.end()));
    return pid ? base::Error() : pid.error();
  };
  return env;
}

// Returns plain, unquoted words, and each caller applies the quoting of its own format. With Dir
// "/d" and LogDir "/l" alone the result is daemon serve --dir /d --log-dir /l.
std::vector<std::string> ArgumentList(const InstallOptions& o) {
  std::vector<std::string> a{"daemon", "serve", "--dir", o.Dir};
  auto add = [&a](const char* flag, const std::string& v) {
    if (v.empty()) return;
    a.push_back(flag);
    a.push_back(v);
  };
  add("--store", o.StoreRoot);
  add("--secrets-root", o.SecretsRoot);
  add("--state-dir", o.StateDir);
  add("--log-dir", o.LogDir);
  add("--quiet", o.Quiet);
  add("--guard-window", o.GuardWindow);
  if (o.Recursive) a.push_back("--recursive");
  // Three states: unset passes no flag, while true and false are both spelled out, so an explicit
  // false stays distinct from no choice.
  if (o.HermesWatch) a.push_back(*o.HermesWatch ? "--hermes-watch=true" : "--hermes-watch=false");
  add("--hermes-watch-interval", o.HermesWatchInterval);
  add("--hermes-db", o.HermesDB);
  return a;
}

// With Type=notify systemd regards the unit as started only once the daemon reports that it is
// ready. Restart=on-failure leaves a clean exit alone.
std::string UnitFile(const InstallOptions& opts) {
  std::string exec = SystemdWord(opts.TorvelinPath);
  for (const auto& a : ArgumentList(opts)) exec += " " + SystemdWord(a);
  // Restarted a minute after a failure, without the default limit on restarts.
  return std::string("[Unit]\n") + "Description=" + kDescription + "\n" +
         "StartLimitIntervalSec=0\n\n" +
         "[Service]\n"
         "Type=notify\n"
         "ExecStart=" +
         exec + "\n" +
         "Restart=on-failure\n"
         "RestartSec=60\n\n"
         "[Install]\n"
         "WantedBy=default.target\n";
}

std::string AutostartEntry(const InstallOptions& opts) {
  std::vector<std::string> argv{opts.TorvelinPath};
  for (auto& a : ArgumentList(opts)) argv.push_back(std::move(a));
  return std::string("[Desktop Entry]\n") +
         "Type=Application\n"
         "Name=Torvelin Sync Daemon\n"
         "Comment=" +
         kDescription + "\n" + "Exec=" + DesktopExecLine(argv) + "\n" +
         "Terminal=false\n"
         "NoDisplay=true\n";
}

// Options are checked before an installer exists. With UserManager set, env.Systemctl must hold a
// function, since it is called unchecked; StartDetached may be empty.
base::Result<std::unique_ptr<Installer>> NewInstaller(const InstallOptions& opts, Environment env) {
  if (base::Error err = opts.Validate()) return std::unexpected(err);
  return std::make_unique<LinuxInstaller>(opts, std::move(env));
}

base::Result<std::string> PersistentExecutable() {
  std::string buf(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return std::unexpected(base::PathError("readlink", "/proc/self/exe", errno));
  // readlink cuts a long path without reporting it and adds no terminator, so a completely filled
  // buffer is treated as too long.
  if (static_cast<size_t>(n) >= buf.size()) {
    return std::unexpected(base::PathError("readlink", "/proc/self/exe", ENAMETOOLONG));
  }
  buf.resize(static_cast<size_t>(n));
  return buf;
}

// Applies two layers in order: Exec quoting per argument, then DesktopValue over the whole line.
// The argument $x first becomes "\$x" and is stored as "\\$x"; a reader undoes the layers in
// reverse.
std::string DesktopExecLine(const std::vector<std::string>& argv) {
  static constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
  std::string line;
  for (size_t i = 0; i < argv.size(); ++i) {
    const std::string& arg = argv[i];
    if (i > 0) line += ' ';
    // An empty argument needs quotes too, or it would vanish from the line.
    bool quote = arg.empty() || arg.find_first_of(kReserved) != std::string::npos;
    if (quote) line += '"';
    for (char c : arg) {
      // Doubled whether or not the argument is quoted, since a single % would start a field code;
      // 100% becomes 100%%.
      if (c == '%') {
        line += "%%";
        continue;
      }
      if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) line += '\\';
      line += c;
    }
    if (quote) line += '"';
  }
  return DesktopValue(line);
}

std::string DesktopValue(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string ConfigHome(const std::string& home) {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && xdg[0] == '/') return xdg;
  return base::filepath::Join({home, ".config"});
}

std::string AutostartPath(const std::string& config_home, const std::string& name) {
  return base::filepath::Join({config_home, "autostart", name});
}

// The directory is created first because a fresh account may not have one.
base::Error WriteAutostartFile(const std::string& path, const std::string& content) {
  TV_TRY_ERR(base::MkdirAll(base::filepath::Dir(path), 0755));
  return atomicfile::WriteFile(path, content, 0644);
}

// A file that is already absent counts as removed, which lets installs and uninstalls clear the
// other form without looking first.
base::Error RemoveIfPresent(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return base::PathError("remove", path, errno);
  return {};
}

}  // namespace torvelin::logontask
