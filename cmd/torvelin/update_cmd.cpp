// The `update` command: reports which installer owns this build and prints the steps to
// upgrade it. Advisory only: it never downloads or replaces a file.

#include "cmd/torvelin/update_cmd.h"

#include <unistd.h>

#include <istream>
#include <ostream>

#include "cmd/torvelin/entry.h"
#include "internal/base/json_record.h"
#include "internal/base/text.h"
#include "internal/update/settings.h"
#include "internal/update/update_error.h"
#include "internal/version/version.h"

namespace torvelin::cli {
namespace {

// Attached to an error by UpdateExitError, so that the exit status the update engine chose travels
// with the error up to the program's entry.
struct UpdateExit : ExitCoder {
  explicit UpdateExit(int code) : Code(code) {}
  int ExitCode() const override { return Code; }
  int Code;
};
// Kept apart from UpdateExit so that a loud failure can carry an exit code without also being
// silenced.
struct UpdateSilence : Silencer {
  bool Silent() const override { return true; }
};

constexpr std::string_view kUpdateLong =
    "Report which installer owns this Torvelin build and print the command that upgrades it.\n"
    "\n"
    "A package-managed or source build is answered locally, without contacting the release\n"
    "service. Otherwise the command reads the metadata of the newest stable release, which must\n"
    "list SHA256SUMS, SHA256SUMS.sigstore.json and torvelin.provenance.sigstore.json; it does\n"
    "not download them or verify a signature.\n"
    "\n"
    "The command is advisory: it never replaces a file.";

// The release archive of this platform for version v.
std::string ArchiveName(const std::string& v) {
  // The version goes in without a leading "v": 1.3.0 gives torvelin-1.3.0-linux-amd64.tar.gz.
  return fmt::format("torvelin-{}-{}-{}.{}", v, "linux", "amd64", "tar.gz");
}

// Takes the bare version and adds the "v" of the release tag itself, so 1.3.0 yields links under
// v1.3.0/. Passing "v1.3.0" would double the prefix.
void PrintManualSteps(std::ostream& out, const std::string& v) {
  std::string dl = update::ReleaseDownloadPrefix() + "v" + v;
  out << "\n"
      << "No package manager owns this executable, so Torvelin will not replace it.\n"
      << "Download the release, verify it, then replace the binaries yourself:\n"
      << "\n"
      << "  " << dl << "/" << ArchiveName(v) << "\n"
      << "  " << dl << "/SHA256SUMS\n"
      << "  " << dl << "/SHA256SUMS.sigstore.json\n"
      << "  " << dl << "/torvelin.provenance.sigstore.json\n"
      << "\n"
      << "Verify: " << update::VerifyGuide() << "\n"
      << "Then restart the daemon: torvelin daemon restart\n";
}

// Writes the whole answer for one result, chosen by its Status string, so callers must set Status
// and Message before the call. A status without a branch here prints just its message, or nothing
// when that is empty.
void Render(std::ostream& out, const update::Result& r, const UpdateFlags& f) {
  if (f.Json) {
    // The JSON form ignores the other flags and holds every status alike. If encoding fails, an
    // empty object is still written, so a reader gets one JSON line either way.
    auto json = base::EncodeJson(r, {.EscapeHtml = false});
    out << (json ? *json : std::string("{}")) << "\n";
    return;
  }
  if (r.Status == "up_to_date") {
    out << fmt::format("Torvelin {} matches the newest complete GitHub release ({}, {}).\n",
                       r.CurrentVersion, r.InstallMethod, r.Channel)
        << "No release asset was downloaded or verified by this check.\n";
  } else if (r.Status == "update_available") {
    out << fmt::format("Current: {} ({}, {})\nNewest complete GitHub release: {}\n",
                       r.CurrentVersion, r.InstallMethod, r.Channel, r.TargetVersion);
    if (!r.ReleaseNotesURL.empty()) out << "Release notes: " << r.ReleaseNotesURL << "\n";
    out << "No release asset was downloaded or verified by this check.\n";
    // Without --check this point is reached only after --yes or a confirmed prompt, so the steps
    // can be printed at once.
    if (f.Check) {
      out << "Run `torvelin update` for the upgrade steps.\n";
    } else {
      PrintManualSteps(out, r.TargetVersion);
    }
  } else if (r.Status == "manager_delegated") {
    out << r.Message << "\n"
        << "`torvelin update` never replaces files; run the upgrade yourself.\n";
    // Some managers have no command to offer yet; the result then holds null and the "Run:" line
    // is left out.
    if (r.ManagerCommand) out << "Run: " << *r.ManagerCommand << "\n";
    out << "See: " << update::InstallGuide(r.InstallMethod) << "\n";
  } else if (r.Status == "bootstrap_required") {
    out << "Release discovery requires additional setup.\n";
    if (!r.Message.empty()) out << r.Message << "\n";
    out << "No release assets were downloaded and nothing was changed.\n";
  } else if (!r.Message.empty()) {  // "failed", "declined"
    out << r.Message << "\n";
  }
}

// An error for an outcome that Render has already put on standard output: it sets the exit code
// but adds no "error:" line on standard error.
base::Error Quiet(std::string klass, int code, std::string text) {
  return UpdateExitError(update::NewError("", std::move(klass), code, true,
                                          base::NewError(std::move(text))));
}

// Asks the engine once, then settles the answer in a fixed order: failure, nothing to offer,
// --check, --yes, no console, prompt. Each path renders the result at most once, which keeps
// --json to a single line.
base::Error RunUpdate(Invocation& inv, UpdateFlags& f) {
  std::string exe = f.Executable;
  if (exe.empty()) {
    auto self = update::Executable();
    if (!self) return self.error();
    exe = *self;
  }
  update::Request req;
  req.Executable = exe;
  req.Build = f.Build;
  req.AllowDowngrade = f.AllowDowngrade;
  update::CheckOutcome out = f.Engine.Check(base::Background(), req);
  update::Result& r = out.Answer;
  // The answer is rendered even on failure, because it carries the status and message. A build
  // owned by a package manager also ends here: it prints its advice and exits with the code inside
  // the error.
  if (out.Err) {
    Render(inv.Out, r, f);
    return UpdateExitError(out.Err);
  }
  if (r.Status != "update_available") {
    Render(inv.Out, r, f);
    return {};
  }
  // Tested before --yes, so giving both flags still reports without the steps and exits with
  // kExitUpdateAvailable.
  if (f.Check) {
    Render(inv.Out, r, f);
    return Quiet("operational", update::kExitUpdateAvailable, "update is available");
  }
  if (f.Yes) {
    Render(inv.Out, r, f);
    return {};
  }
  // An empty StdinIsConsole falls back to the real terminal test; a replacement decides alone.
  bool console = f.StdinIsConsole ? f.StdinIsConsole() : ::isatty(STDIN_FILENO) == 1;
  if (!console) {
    // r refers to the engine's answer, so only the status and message change; the target version
    // stays in the JSON form.
    r.Status = "declined";
    r.Message = "Confirmation is required; re-run with --yes in a non-interactive shell.";
    Render(inv.Out, r, f);
    return Quiet("confirmation", update::kExitConfirmation, "confirmation required");
  }
  // The prompt goes to standard error to keep standard output for the result alone. It ends
  // without a newline, hence the explicit flush.
  inv.Err << fmt::format("Torvelin {} is available. Print the upgrade steps? [y/N] ",
                         r.TargetVersion)
          << std::flush;
  std::string line;
  // End of input leaves the line empty, which counts as "no" below; only a broken stream is
  // reported as an error.
  std::getline(inv.In, line);
  if (inv.In.bad()) return base::NewError("read confirmation: input failed");
  // Trimming and lowering make " Yes " count as "yes"; anything but "y" or "yes" declines.
  std::string answer = base::ToLower(base::TrimSpace(line));
  if (answer == "y" || answer == "yes") {
    Render(inv.Out, r, f);
    return {};
  }
  r.Status = "declined";
  r.Message = "Update declined.";
  Render(inv.Out, r, f);
  return Quiet("confirmation", update::kExitConfirmation, "update declined");
}

}  // namespace

update::BuildInfo CurrentBuild() {
  return update::BuildInfo{std::string(version::kVersion), std::string(update::BuildCommit()),
                           std::string(update::BuildSigningLabel())};
}

base::Error UpdateExitError(base::Error err) {
  const update::Error* u = update::AsUpdateError(err);
  if (u == nullptr) return err;
  // The silence is wrapped first and the exit code around it, so a quiet failure carries both
  // details.
  if (u->Silent()) {
    err = base::WithDetail(err.Message(), std::make_shared<UpdateSilence>(), {err});
  }
  return base::WithDetail(err.Message(), std::make_shared<UpdateExit>(u->ExitCode()), {err});
}

// The handler keeps a reference to f, and parsing writes the flags into it, so f must outlive
// root. Build is stamped here, at registration; a test that wants another identity must set it
// afterwards.
void AddUpdateCommand(Command& root, UpdateFlags& f) {
  f.Build = CurrentBuild();
  Command& cmd = root.Add("update", "Report which installer owns this build and how to upgrade it",
                          ArgRule::None(), [&f](Invocation& inv) { return RunUpdate(inv, f); });
  cmd.Long = std::string(kUpdateLong);
  cmd.Flags().Bool("check", &f.Check, "report without prompting");
  cmd.Flags().Bool("yes", &f.Yes, "do not prompt for confirmation");
  cmd.Flags().Bool("json", &f.Json, "emit one versioned JSON result");
  cmd.Flags().Bool("allow-downgrade", &f.AllowDowngrade,
                   "accept a release older than the highest version this machine has run");
}

}  // namespace torvelin::cli
