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

struct UpdateExit : ExitCoder {
  explicit UpdateExit(int code) : code(code) {}
  int ExitCode() const override { return code; }
  int code;
};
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
  return fmt::format("torvelin-{}-{}-{}.{}", v, "linux", "amd64", "tar.gz");
}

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

void Render(std::ostream& out, const update::Result& r, const UpdateFlags& f) {
  if (f.json) {
    auto json = base::EncodeJson(r, {.escape_html = false});
    out << (json ? *json : std::string("{}")) << "\n";
    return;
  }
  if (r.status == "up_to_date") {
    out << fmt::format("Torvelin {} matches the newest complete GitHub release ({}, {}).\n",
                       r.current_version, r.install_method, r.channel)
        << "No release asset was downloaded or verified by this check.\n";
  } else if (r.status == "update_available") {
    out << fmt::format("Current: {} ({}, {})\nNewest complete GitHub release: {}\n",
                       r.current_version, r.install_method, r.channel, r.target_version);
    if (!r.release_notes_url.empty()) out << "Release notes: " << r.release_notes_url << "\n";
    out << "No release asset was downloaded or verified by this check.\n";
    if (f.check) {
      out << "Run `torvelin update` for the upgrade steps.\n";
    } else {
      PrintManualSteps(out, r.target_version);
    }
  } else if (r.status == "manager_delegated") {
    out << r.message << "\n"
        << "`torvelin update` never replaces files; run the upgrade yourself.\n";
    if (r.manager_command) out << "Run: " << *r.manager_command << "\n";
    out << "See: " << update::InstallGuide(r.install_method) << "\n";
  } else if (r.status == "bootstrap_required") {
    out << "Release discovery requires additional setup.\n";
    if (!r.message.empty()) out << r.message << "\n";
    out << "No release assets were downloaded and nothing was changed.\n";
  } else if (!r.message.empty()) {  // "failed", "declined"
    out << r.message << "\n";
  }
}

base::Error Quiet(std::string klass, int code, std::string text) {
  return updateExitError(update::NewError("", std::move(klass), code, true,
                                          base::NewError(std::move(text))));
}

base::Error RunUpdate(Invocation& inv, UpdateFlags& f) {
  std::string exe = f.executable;
  if (exe.empty()) {
    auto self = update::Executable();
    if (!self) return self.error();
    exe = *self;
  }
  update::Request req;
  req.Executable = exe;
  req.Build = f.build;
  req.AllowDowngrade = f.allow_downgrade;
  update::CheckOutcome out = f.engine.Check(base::Background(), req);
  update::Result& r = out.result;
  if (out.err) {
    Render(inv.out, r, f);
    return updateExitError(out.err);
  }
  if (r.status != "update_available") {
    Render(inv.out, r, f);
    return {};
  }
  if (f.check) {
    Render(inv.out, r, f);
    return Quiet("operational", update::kExitUpdateAvailable, "update is available");
  }
  if (f.yes) {
    Render(inv.out, r, f);
    return {};
  }
  bool console = f.stdin_is_console ? f.stdin_is_console() : ::isatty(STDIN_FILENO) == 1;
  if (!console) {
    r.status = "declined";
    r.message = "Confirmation is required; re-run with --yes in a non-interactive shell.";
    Render(inv.out, r, f);
    return Quiet("confirmation", update::kExitConfirmation, "confirmation required");
  }
  inv.err << fmt::format("Torvelin {} is available. Print the upgrade steps? [y/N] ",
                         r.target_version)
          << std::flush;
  std::string line;
  std::getline(inv.in, line);
  if (inv.in.bad()) return base::NewError("read confirmation: input failed");
  std::string answer = base::ToLower(base::TrimSpace(line));
  if (answer == "y" || answer == "yes") {
    Render(inv.out, r, f);
    return {};
  }
  r.status = "declined";
  r.message = "Update declined.";
  Render(inv.out, r, f);
  return Quiet("confirmation", update::kExitConfirmation, "update declined");
}

}  // namespace

update::BuildInfo CurrentBuild() {
  return update::BuildInfo{std::string(version::Version), std::string(update::BuildCommit()),
                           std::string(update::BuildSigningLabel())};
}

base::Error updateExitError(base::Error err) {
  const update::Error* u = update::AsUpdateError(err);
  if (u == nullptr) return err;
  if (u->Silent()) {
    err = base::WithDetail(err.Message(), std::make_shared<UpdateSilence>(), {err});
  }
  return base::WithDetail(err.Message(), std::make_shared<UpdateExit>(u->ExitCode()), {err});
}

void AddUpdateCommand(Command& root, UpdateFlags& f) {
  f.build = CurrentBuild();
  Command& cmd = root.Add("update", "Report which installer owns this build and how to upgrade it",
                          ArgRule::None(), [&f](Invocation& inv) { return RunUpdate(inv, f); });
  cmd.Long = std::string(kUpdateLong);
  cmd.Flags().Bool("check", &f.check, "report without prompting");
  cmd.Flags().Bool("yes", &f.yes, "do not prompt for confirmation");
  cmd.Flags().Bool("json", &f.json, "emit one versioned JSON result");
  cmd.Flags().Bool("allow-downgrade", &f.allow_downgrade,
                   "accept a release older than the highest version this machine has run");
}

}  // namespace torvelin::cli
