/*
 * Runs the interactive set-up: it collects yes/no answers, saves the tray and web choices, and
 * then either installs the daemon or prints the manual steps. Installing means running this same
 * executable again as a child process with the remote and daemon subcommands, then polling until
 * the daemon answers. The questions come before the first write, so an invalid preset answer stops
 * the command with the settings untouched. The outside effects go through SetupDeps, whose gaps
 * AddSetupCommand fills with the real implementations.
 */
#include "cmd/torvelin/setup_cmd.h"

#include <thread>

#include "cmd/torvelin/child_process.h"
#include "cmd/torvelin/entry.h"
#include "cmd/torvelin/state_dir.h"
#include "cmd/torvelin/web_cmd.h"
#include "internal/base/file_util.h"
#include "internal/base/paths.h"
#include "internal/base/text.h"
#include "internal/daemon/config.h"
#include "internal/logontask/logontask.h"
#include "internal/version/version.h"

namespace torvelin::cli {
namespace {

// The program's own executable, its standard streams shared with setup's.
class SelfRunner final : public SetupRunner {
 public:
  explicit SelfRunner(std::string exe) : exe_(std::move(exe)) {}
  // The executable path becomes the first element and the arguments follow unchanged, so
  // {"daemon", "install"} runs as <exe> daemon install. The child's failure comes back as the
  // returned error.
  base::Error Run(const std::vector<std::string>& args) override {
    std::vector<std::string> argv{exe_};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunChild(argv);
  }

 private:
  std::string exe_;
};

// An explicit --install value wins, then --yes, then the prompt. So --yes --install returns true
// at the first test, --yes alone returns false, and a bare Enter at the prompt returns true. The
// order matters: with --yes tested first, --yes --install would never install.
base::Result<bool> DecideInstall(Invocation& inv, const SetupFlags& f) {
  if (!f.Install.empty()) {
    auto v = ParseYN(f.Install);
    if (!v) return std::unexpected(base::Errorf("invalid --install {} (want yes/no)", base::Quote(f.Install)));
    return *v;
  }
  if (f.Yes) return false;
  return AskYN(inv.In, inv.Out, inv.Err, "Install and start Torvelin now?", true, false, "");
}

// The plug-in goes first, and its failure returns before the daemon install is started. Nothing
// done by an earlier step is undone when a later one fails.
base::Error RunSetupBootstrapWithTrust(SetupRunner& runner, const std::string& dir, bool tray,
                                       const SetupFlags& f, std::ostream& out) {
  if (!f.Cloud.empty()) {
    out << "→ Installing the Torvelin Cloud plugin…\n";
    // The child writes to the same streams, so buffered text must go out first or it could appear
    // after the child's own output.
    out.flush();
    std::vector<std::string> args{"remote", "install", f.Cloud};
    if (f.CloudAllowLegacyOverlap) args.push_back("--allow-legacy-overlap");
    // Zero counts as not given, so the option is left off the child's command line; RunSetup has
    // already refused negative values. The rollback floor below follows the same rule.
    if (f.CloudInitialSequence != 0) {
      args.push_back("--initial-sequence");
      args.push_back(std::to_string(f.CloudInitialSequence));
    }
    if (f.CloudInitialRollbackFloor != 0) {
      args.push_back("--initial-rollback-floor");
      args.push_back(std::to_string(f.CloudInitialRollbackFloor));
    }
    if (!f.CloudInitialInventorySha256.empty()) {
      args.push_back("--initial-inventory-sha256");
      args.push_back(f.CloudInitialInventorySha256);
    }
    if (base::Error err = runner.Run(args)) {
      return base::Errorf("cloud plugin install failed: {}", base::W(err));
    }
  }
  out << "→ Installing and starting the daemon…\n";
  out.flush();
  // The tray choice is spelled out both ways, so a "no" reaches the child explicitly instead of
  // leaving it to that command's default.
  if (base::Error err = runner.Run({"daemon", "install", "--dir", dir,
                                    tray ? "--tray=true" : "--tray=false"})) {
    return base::Errorf("daemon install failed: {}", base::W(err));
  }
  return {};
}

// Called only after the daemon has answered the readiness probe, which is what lets the text say
// it is running. The three switches only choose which lines are printed.
void PrintSetupSummary(std::ostream& out, bool tray, bool web, bool cloud) {
  out << "\n✓ Torvelin is set up and running.\n"
      << "  • Daemon: installed as a per-user service (auto-starts at login).\n";
  if (tray) out << "  • Tray: installed (starts at login; click it to open the web UI).\n";
  if (web) out << "  • Web UI: run `torvelin web open`, or click the tray → Open Torvelin.\n";
  if (cloud) {
    // The code goes only through the web UI, which hands it to the plug-in on its standard
    // input: a command-line argument would show it to every process on this machine.
    out << "  • Cloud: plugin installed. Pair this device at " << TORVELIN_CLOUD_PAIR_URL << ",\n"
        << "    then enter the code on the Connect to Cloud page (`torvelin web open`).\n";
  }
  out << "  • Agents auto-discover — install Claude Code, Codex, etc. and they sync "
         "automatically.\n\n"
      << "Check status anytime with: torvelin status\n\n";
}

base::Error RunSetup(Invocation& inv, const SetupFlags& f, const SetupDeps& deps) {
  // Checked before the welcome text, so a bad number costs the user no answers and changes nothing
  // on disk.
  if (f.CloudInitialSequence < 0 || f.CloudInitialRollbackFloor < 0) {
    return base::NewError(
        "--cloud-initial-sequence and --cloud-initial-rollback-floor must not be negative");
  }
  TV_ASSIGN_OR_RETURN_ERR(std::string state, DefaultStateDir());
  std::string cfg_path = ConfigPathIn(state);
  std::ostream& out = inv.Out;
  out << "Welcome to Torvelin " << version::kVersion << ".\n\n"
      << "Setting up your defaults. Change any of them later in\n"
      << "~/.torvelin/state/config.json or via `torvelin config set`.\n\n";

  TV_ASSIGN_OR_RETURN_ERR(bool tray, AskYN(inv.In, out, inv.Err, "Enable the system tray app?",
                                           true, f.Yes, f.Tray));
  TV_ASSIGN_OR_RETURN_ERR(bool web, AskYN(inv.In, out, inv.Err, "Enable the local web UI?", true,
                                          f.Yes, f.Web));
  // Asked before the settings are written, so that an invalid --install value also ends the
  // command without saving anything.
  TV_ASSIGN_OR_RETURN_ERR(bool install, DecideInstall(inv, f));
  // Stays false when the web UI is declined; the question is then skipped and --open is not looked
  // at.
  bool open = false;
  if (web) {
    TV_ASSIGN_OR_RETURN_ERR(open, AskYN(inv.In, out, inv.Err, "Open the web UI now?", true, f.Yes,
                                        f.Open));
  }

  // The callback changes just these two fields of the loaded configuration. Saving comes before
  // the install, so the choices are kept even if the install or the wait for the daemon fails.
  TV_TRY_ERR(UpdateSettingsIn(
      state,
      [tray, web](daemon::Config& c) {
        c.Tray.Enabled = tray;
        c.Web.Enabled = web;
      },
      {"ensure state dir", "load " + cfg_path, "write " + cfg_path}));
  out << "\n✓ Saved settings to " << cfg_path << "\n";

  if (install) {
    std::string dir = f.Dir;
    if (dir.empty()) {
      auto home = UserHomeDir();
      // A failed lookup and an empty home directory are both refused, because the daemon needs a
      // definite directory to watch. The message carries the lookup's own error when there is one.
      if (!home || home->empty()) {
        return base::Errorf("resolve home directory for the watched dir (pass --dir): {}",
                            base::W(home ? base::NewError("empty home directory") : home.error()));
      }
      dir = *home;
    }
    out << "\n";
    std::unique_ptr<SetupRunner> runner;
    // A supplied factory replaces the child processes entirely, and then the program's own
    // executable is not looked up.
    if (deps.NewRunner) {
      TV_ASSIGN_OR_RETURN_ERR(runner, deps.NewRunner());
    } else {
      auto exe = logontask::PersistentExecutable();
      if (!exe) return base::Errorf("locate executable: {}", base::W(exe.error()));
      runner = std::make_unique<SelfRunner>(*exe);
    }
    TV_TRY_ERR(RunSetupBootstrapWithTrust(*runner, dir, tray, f, out));
    out << "→ Waiting for the daemon to become ready…\n"
        << "  First startup can take a few minutes while Torvelin creates safety backups.\n";
    out.flush();
    // Running out of time returns an error and skips both the summary and the browser step, but
    // the saved settings and whatever was installed stay in place. That is why the message
    // suggests checking the daemon and retrying.
    if (base::Error werr = WaitForSetupDaemon(deps.ReadyLimit, deps.PollCeiling, deps.Probe,
                                              *deps.Clock, deps.Sleep)) {
      inv.Err << "Torvelin was installed, but the daemon did not become ready.\n"
              << "Check `torvelin status` and `torvelin daemon logs`, then retry\n"
              << "`torvelin setup --yes --install`.\n";
      return werr;
    }
    PrintSetupSummary(out, tray, web, !f.Cloud.empty());
  } else {
    // The printed daemon command follows the tray answer, so the manual route leads to the same
    // choice as the automatic one.
    out << "\nNext steps:\n"
        << "  1. Install the daemon as a user service:\n"
        << (tray ? "       torvelin daemon install --dir \"$HOME\" --tray\n"
                 : "       torvelin daemon install --dir \"$HOME\"\n")
        << "  2. Start the daemon:\n"
        << "       torvelin daemon start --dir \"$HOME\"\n"
        << "  3. Sanity check:\n"
        << "       torvelin status\n"
        << "  (or just re-run `torvelin setup --install` to do all of this automatically.)\n\n";
  }

  // Reached with or without an install, so the daemon may not be running at this point. Failing to
  // get the bootstrap file only prints a hint; the set-up itself still counts as successful.
  if (open) {
    out << "Attempting to open the web UI...\n";
    auto path = deps.IssueBootstrapFile();
    if (!path) {
      inv.Err << "Couldn't open the web UI automatically.\n"
              << "Click the tray icon → Open Torvelin, or run `torvelin web open`.\n";
    } else if (!path->empty()) {
      deps.OpenInBrowser(*path, out, inv.Err);
    }
  }
  return {};
}

}  // namespace

// Trims the text and ignores case, so " YES " gives true, "0" gives false, and "on" or blank text
// gives nullopt. Callers decide what nullopt means: an error for flag values, the default for
// typed answers.
std::optional<bool> ParseYN(std::string_view s) {
  std::string v(base::TrimSpace(s));
  // The cast to unsigned char is required: std::tolower has undefined behaviour for negative
  // values, which a plain char can hold for non-ASCII bytes.
  for (char& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (v == "y" || v == "1" || v == "yes" || v == "true") return true;
  if (v == "n" || v == "0" || v == "no" || v == "false") return false;
  return std::nullopt;
}

// A preset wins over accept_defaults, and both return without reading input or printing a prompt.
// So --yes --tray=no disables the tray even though the default is yes. A bad preset is an error,
// since nobody may be there to correct it, while a bad typed answer falls back to the default.
base::Result<bool> AskYN(std::istream& in, std::ostream& out, std::ostream& err,
                         const std::string& question, bool def, bool accept_defaults,
                         const std::string& preset) {
  if (!preset.empty()) {
    auto v = ParseYN(preset);
    if (!v) {
      return std::unexpected(base::Errorf("invalid value {} (want yes/no, y/n, true/false)",
                                          base::Quote(preset)));
    }
    return *v;
  }
  if (accept_defaults) return def;
  out << "  " << question << " " << (def ? "[Y/n]" : "[y/N]") << " ";
  out.flush();
  std::string line;
  // End of input also makes getline fail, but then the line is empty and the default is taken
  // below; only a broken stream is an error. A last answer without a newline is still read
  // normally.
  if (!std::getline(in, line)) {
    if (in.bad()) return std::unexpected(base::NewError("read answer: input failed"));
  }
  std::string trimmed(base::TrimSpace(line));
  if (trimmed.empty()) {
    out << "\n";
    return def;
  }
  if (auto v = ParseYN(trimmed)) return *v;
  err << "  (didn't understand " << base::Quote(trimmed) << "; assuming default)\n";
  return def;
}

// Probes first and checks the time afterwards, so even a zero limit gets one attempt. With a limit
// of 5s, a ceiling of 2s and probes that take no time, it sleeps 2s, 2s and 1s, probing at 0, 2, 4
// and 5s before giving up.
base::Error WaitForSetupDaemon(base::Duration limit, base::Duration ceiling,
                               const std::function<base::Error()>& probe, base::Clock& clock,
                               const std::function<void(base::Duration)>& sleep) {
  base::Time deadline = clock.Now().Add(limit);
  for (;;) {
    base::Error err = probe();
    if (!err) return {};
    // Read after the probe, so the time a slow probe takes counts against the limit. A probe
    // already under way is not cut short.
    base::Duration left = deadline.Sub(clock.Now());
    if (left <= base::Duration::zero()) {
      return base::Errorf("daemon did not become ready within {}: {}",
                          base::FormatDuration(limit), base::W(err));
    }
    // Capped by the time left, so the last sleep ends at the deadline and not a full interval past
    // it.
    sleep(std::min(left, ceiling));
  }
}

// The handler keeps a reference to flags, which must therefore outlive the command tree, and its
// own copy of deps. The defaults have to be filled in before that copy is made. NewRunner is left
// unset on purpose, as RunSetup tests for it and falls back to SelfRunner.
void AddSetupCommand(Command& root, SetupFlags& flags, SetupDeps deps) {
  if (!deps.Probe) {
    // Any successful reply to the status command counts as ready; its contents are not examined.
    deps.Probe = [] {
      auto r = SendControlCommand("status");
      return r ? base::Error() : r.error();
    };
  }
  if (!deps.IssueBootstrapFile) {
    deps.IssueBootstrapFile = []() -> base::Result<std::string> {
      TV_ASSIGN_OR_RETURN(base::JsonValue data, SendControlCommand("web-issue-bootstrap-file"));
      // A reply that is no object, or has no string under "path", becomes an empty string and not
      // an error, which RunSetup treats as nothing to open.
      const base::JsonValue* p = data.IsObject() ? data.Find("path") : nullptr;
      return p != nullptr && p->IsString() ? p->AsString() : std::string();
    };
  }
  if (!deps.OpenInBrowser) deps.OpenInBrowser = OpenInBrowser;
  if (!deps.Sleep) deps.Sleep = [](base::Duration d) { std::this_thread::sleep_for(d); };

  Command& cmd = root.Add("setup", "Configure and bring up Torvelin in one step", ArgRule::None(),
                          [&flags, deps](Invocation& inv) { return RunSetup(inv, flags, deps); });
  cmd.Long =
      "Configure and bring up Torvelin in one step.\n\n"
      "Questions, in order:\n"
      "  1. Enable the system tray app?\n"
      "  2. Enable the local web UI?\n"
      "  3. Install and start Torvelin now? (default yes)\n"
      "  4. Open the web UI now? (when web is enabled)\n\n"
      "With --install the command installs the per-user daemon service and the tray autostart,\n"
      "optionally the remote plug-in (--cloud <path>, with the three initial-trust values for a\n"
      "first install), and starts the daemon, which brings up the web dashboard and discovers\n"
      "the agents. The watched directory defaults to your home directory (--dir overrides it).\n\n"
      "`torvelin setup --yes --install` is the one-command non-interactive set-up; --yes alone\n"
      "(or --install=no) only writes ~/.torvelin/state/config.json and prints the manual next\n"
      "steps.";
  // The yes/no questions are string flags, not booleans, so that an unset flag can be told apart
  // from "no" and still lead to a prompt.
  FlagSet& f = cmd.Flags();
  f.String("tray", &flags.Tray, "Pre-answer the tray question (yes|no). Skips the prompt when set.");
  f.String("web", &flags.Web, "Pre-answer the web UI question (yes|no). Skips the prompt when set.");
  f.String("open", &flags.Open,
           "Pre-answer the open-browser question (yes|no). Skips the prompt when set.");
  f.Bool("yes", &flags.Yes,
         "Accept every default without prompting (does not install unless --install says so)");
  // A bare --install stores "yes", which DecideInstall parses like a typed value; leaving the flag
  // out keeps the field empty and lets --yes or the prompt decide.
  f.String("install", &flags.Install,
           "Install + start the full stack (yes|no). `--install` alone = yes. When unset: "
           "interactive prompt (default yes); `--yes` alone stays config-only.")
      .NoValue("yes");
  f.String("cloud", &flags.Cloud,
           "Path of the installed remote plug-in executable to verify and enable during the "
           "install");
  f.Int("cloud-initial-sequence", &flags.CloudInitialSequence,
        "Exact out-of-band release sequence for the first v2 cloud-plugin install.");
  f.Int("cloud-initial-rollback-floor", &flags.CloudInitialRollbackFloor,
        "Exact out-of-band rollback floor for the first v2 cloud-plugin install.");
  f.String("cloud-initial-inventory-sha256", &flags.CloudInitialInventorySha256,
           "Exact out-of-band signed inventory SHA-256 for the first v2 cloud-plugin install.");
  f.Bool("cloud-allow-legacy-overlap", &flags.CloudAllowLegacyOverlap,
         "Explicitly migrate only the compiled exact legacy overlap cloud plugin.");
  f.String("dir", &flags.Dir, "Directory the daemon watches (default: your home directory).");
}

}  // namespace torvelin::cli
