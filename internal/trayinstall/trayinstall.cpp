/*
 * Turns tray options into an XDG desktop entry and writes or removes that entry in the user's
 * autostart directory. New checks the options once and hands them to a DesktopInstaller, which
 * builds the text with DesktopEntry at each Install, the command line coming from ExtraArgs.
 * Install and Uninstall derive the same path from config_home_ and kEntryName, so one removes what
 * the other wrote.
 */
#include "internal/trayinstall/trayinstall.h"

#include <sys/stat.h>
#include <unistd.h>

#include "internal/base/file_util.h"
#include "internal/base/paths.h"
#include "internal/logontask/logontask.h"
#include "internal/platform/look_path.h"

namespace torvelin::trayinstall {
namespace {

class DesktopInstaller final : public Installer {
 public:
  DesktopInstaller(Options opts, std::string config_home)
      : opts_(std::move(opts)), config_home_(std::move(config_home)) {}

  std::string PlatformLabel() const override { return kPlatformLabel; }

  base::Error Install() override {
    std::string path = logontask::AutostartPath(config_home_, kEntryName);
    // The autostart directory may not exist yet, so it is made first and the write finds it in
    // place.
    if (base::Error err = base::MkdirAll(base::filepath::Dir(path), 0755)) {
      return base::Errorf("trayinstall: startup dir: {}", base::W(err));
    }
    // An existing entry is replaced whole, so installing again with other options updates it.
    if (base::Error err = logontask::WriteAutostartFile(path, DesktopEntry(opts_))) {
      return base::Errorf("trayinstall: write .desktop: {}", base::W(err));
    }
    return {};
  }

  base::Error Uninstall() override {
    std::string path = logontask::AutostartPath(config_home_, kEntryName);
    if (base::Error err = logontask::RemoveIfPresent(path)) {
      return base::Errorf("trayinstall: remove .desktop: {}", base::W(err));
    }
    return {};
  }

 private:
  Options opts_;
  std::string config_home_;
};

bool IsExecutableFile(const std::string& p) {
  struct stat st;
  // stat follows links, so a link to a program counts. The regular-file test is needed because a
  // searchable directory also passes X_OK.
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

}  // namespace

base::Error Options::Validate() const {
  if (TrayPath.empty()) return base::NewError("Options: TrayPath is required");
  return {};
}

std::vector<std::string> Options::ExtraArgs() const {
  std::vector<std::string> a;
  auto text = [&a](const char* flag, const std::string& v) {
    if (v.empty()) return;
    a.push_back(flag);
    a.push_back(v);
  };
  // Zero and negative durations both count as unset; 90s is written as "1m30s".
  auto dur = [&a](const char* flag, base::Duration d) {
    if (d <= base::Duration::zero()) return;
    a.push_back(flag);
    a.push_back(base::FormatDuration(d));
  };
  text("--torvelin", TorvelinPath);
  dur("--interval", Interval);
  text("--log-dir", LogDir);
  dur("--active-window", ActiveWindow);
  dur("--paused-threshold", PausedThreshold);
  text("--state-dir", StateDir);
  text("--conflicts-root", ConflictsRoot);
  return a;
}

std::string DesktopEntry(const Options& opts) {
  // The program must come first, before its arguments; DesktopExecLine then quotes where needed,
  // so a path with a space stays one argument.
  std::vector<std::string> argv{opts.TrayPath};
  for (auto& a : opts.ExtraArgs()) argv.push_back(std::move(a));
  return std::string("[Desktop Entry]\n") +
         "Type=Application\n"
         "Name=Torvelin Tray\n"
         "Comment=Torvelin cross-agent sync indicator\n"
         "Exec=" +
         logontask::DesktopExecLine(argv) + "\n" +
         "Path=" + logontask::DesktopValue(base::filepath::Dir(opts.TrayPath)) + "\n" +
         "Terminal=false\n";
}

base::Result<std::unique_ptr<Installer>> New(const Options& opts, const std::string& config_home) {
  // Checked before construction, so an installer from New never holds an empty TrayPath.
  if (base::Error err = opts.Validate()) return std::unexpected(err);
  return std::make_unique<DesktopInstaller>(opts, config_home);
}

base::Result<std::string> ResolveTrayPath(const std::string& self) {
  // A copy beside self wins over PATH: for /opt/x/torvelin the first candidate is
  // /opt/x/torvelintray.
  std::string beside = base::filepath::Join({base::filepath::Dir(self), "torvelintray"});
  if (IsExecutableFile(beside)) return beside;
  std::string found = platform::LookPath("torvelintray");
  if (!found.empty()) return found;
  return std::unexpected(
      base::NewError("exec: \"torvelintray\": executable file not found in $PATH"));
}

}  // namespace torvelin::trayinstall
