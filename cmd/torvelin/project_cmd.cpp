/*
 * Registers, links, renames, lists and removes projects in the registry, and migrates the registry
 * file from version 2 to version 3. The handlers share one set of flags, from which they work out
 * the state directory that holds the registry, the daemon's socket and its lock. Edits to an
 * existing entry fetch it, change some fields and write the whole entry back. Removal asks the
 * daemon first and touches the registry itself only under the daemon's lock, while linking a new
 * ID contacts the daemon after the registry has been written. The migration runs in two commands,
 * where the first prints a digest that the second has to be given.
 */
#include "cmd/torvelin/project_cmd.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <ostream>

#include "cmd/torvelin/root.h"
#include "cmd/torvelin/state_dir.h"
#include "internal/audit/recorder.h"
#include "internal/base/json.h"
#include "internal/base/paths.h"
#include "internal/base/text.h"
#include "internal/daemon/control.h"
#include "internal/daemon/pid_lock.h"
#include "internal/daemon/project_controller.h"
#include "internal/project/identity.h"
#include "internal/project/migration.h"
#include "internal/project/registry.h"

namespace torvelin::cli {
namespace {

using base::Error;
using base::Errorf;

// Bounds the wait for a daemon's reply. When it runs out, RunLink still reports success, because
// its entry is already saved, while RunRemove goes on to try the daemon's lock.
constexpr base::Duration kDaemonRequestTimeout = std::chrono::seconds(5);

// An explicit --state-dir wins over the default. Socket, lock and registry paths should all start
// from this result, or a command could talk to one daemon while editing the registry of another.
base::Result<std::string> ProjectStateDir(const ProjectFlags& flags) {
  if (!flags.StateDir.empty()) return flags.StateDir;
  auto dir = DefaultStateDir();
  if (!dir) return std::unexpected(Errorf("locate home: {}", base::W(dir.error())));
  return dir;
}

// Each command opens its own registry object and owns it through the returned pointer. A failure
// to find the state directory comes back before the registry is opened.
base::Result<std::unique_ptr<project::Registry>> OpenProjectRegistry(const ProjectFlags& flags) {
  TV_ASSIGN_OR_RETURN(std::string state, ProjectStateDir(flags));
  return project::NewRegistry(base::filepath::Join({state, "projects.json"}));
}

// Follows symbolic links, so a link to a missing target fails. Files pass as well as directories,
// and an empty Error means that the path exists.
Error StatPath(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return base::PathError("stat", path, errno);
  return {};
}

// What a registration leaves out that the user would otherwise learn from nothing but an edit that
// never arrives: the daemon watches and keeps in step only local projects, and --agents names
// the only agents that receive the project's files (a name no agent answers to receives them
// for none).
void WarnOfSilentProjectSettings(std::ostream& err, const project::Entry& e) {
  // Asks for the effective scope and not the stored field, so that an entry is judged by the scope
  // that applies to it. The notes go to the error stream and do not change the command's outcome.
  if (e.EffectiveScope() != "local") {
    err << "project add: note: the daemon does not watch a global project's folder, so edits of "
           "its agent files are not carried between this device's agents; register it with "
           "--scope local for that\n";
  }
  std::string known;
  for (const std::string& name : KnownAgentNames()) known += (known.empty() ? "" : ", ") + name;
  for (const std::string& name : e.Agents) {
    // Each name that is not built in gets its own note: with hermes and one unknown name listed,
    // only the unknown one is mentioned. It stays a note because a plug-in agent may bear that
    // name.
    if (IsKnownAgent(name)) continue;
    err << "project add: note: " << base::Quote(name) << " is no built-in agent (" << known
        << "); unless a plug-in agent has that name, the project's files go only to the other "
           "listed agents\n";
  }
}

// Serves first registration and repeated runs alike. The identity and path come from detection,
// and only the display name can come from the argument.
Error RunInit(Invocation& inv, const ProjectFlags& flags) {
  auto cwd = base::filepath::Abs(".");
  if (!cwd) return Errorf("project init: cwd: {}", base::W(cwd.error()));
  auto info = project::Detect(*cwd);
  if (!info) return Errorf("project init: detect: {}", base::W(info.error()));
  TV_ASSIGN_OR_RETURN_ERR(auto registry, OpenProjectRegistry(flags));
  const bool named = !inv.Args.empty();
  // The default name is that of the current directory, even when detection settles on a repository
  // root above it. Run in /src/app/sub of a repository at /src/app, it registers /src/app under
  // the name "sub".
  const std::string display = named ? inv.Args[0] : base::filepath::Base(*cwd);
  if (std::optional<project::Entry> e = registry->Get(info->ID)) {
    // The same ID at another path, such as a second checkout of one repository, is refused before
    // anything is written. Without this check a run in the second checkout would silently move the
    // project there.
    if (e->Path != info->Path) {
      return Errorf(
          "project init: {} is already registered at {}, which still exists; use \"torvelin "
          "project link {} {}\" to re-point it deliberately",
          base::Quote(info->ID), e->Path, info->ID, info->Path);
    }
    // Works on the fetched entry and not a fresh one, so fields that init does not set, such as
    // the scope and the agent list, survive the update.
    e->VCS = info->VCS;
    e->Ephemeral = flags.Ephemeral;  // a run without --ephemeral clears an earlier mark
    // Without a name argument the stored display name stays, so repeating init does not undo an
    // earlier rename.
    if (named) e->DisplayName = display;
    TV_TRY_ERR(registry->Update(*e));
    inv.Out << "project: updated " << info->ID << "\n";
    return {};
  }
  project::Entry e;
  e.ID = info->ID;
  e.Path = info->Path;
  e.VCS = info->VCS;
  e.Ephemeral = flags.Ephemeral;
  e.DisplayName = display;
  TV_TRY_ERR(registry->Add(e, project::Revoked::kReinstate));
  inv.Out << "project: initialized " << info->ID << " (" << info->VCS << ")\n";
  return {};
}

// The ID is taken as typed and is not compared with what detection finds at the path; detection
// contributes only the version control kind. Args is indexed without a size check, relying on the
// rule of exactly two arguments set when the command is registered.
Error RunLink(Invocation& inv, const ProjectFlags& flags) {
  const std::string& id = inv.Args[0];
  auto abs = base::filepath::Abs(inv.Args[1]);
  if (!abs) return Errorf("project link: abs path: {}", base::W(abs.error()));
  if (Error err = StatPath(*abs)) return Errorf("project link: path {}: {}", *abs, base::W(err));
  std::string vcs;
  // Failed detection is no error here: vcs stays empty and the folder is linked all the same.
  if (auto info = project::Detect(*abs)) vcs = info->VCS;
  TV_ASSIGN_OR_RETURN_ERR(auto registry, OpenProjectRegistry(flags));
  // Re-pointing a known ID changes its path and version control kind and keeps everything else,
  // including the display name. This branch returns before the daemon request below.
  if (std::optional<project::Entry> e = registry->Get(id)) {
    e->Path = *abs;
    e->VCS = vcs;
    TV_TRY_ERR(registry->Update(*e));
    inv.Out << "project: re-linked " << id << " \u2192 " << *abs << "\n";
    return {};
  }
  project::Entry e;
  e.ID = id;
  e.Path = *abs;
  e.VCS = vcs;
  e.DisplayName = base::filepath::Base(*abs);
  TV_TRY_ERR(registry->Add(e, project::Revoked::kReinstate));
  inv.Out << "project: linked " << id << " \u2192 " << *abs << "\n";

  // Best effort: a running daemon writes the project's pending artifacts into the new path.
  auto state = ProjectStateDir(flags);
  // The link is already saved at this point, so each failure from here on, be it no state
  // directory, no daemon, a refusal or an unexpected reply, ends quietly as success.
  if (!state) return {};
  daemon::Request req;
  req.Command = "refanout";
  req.ProjectID = id;
  auto res = daemon::SendCommandWithTimeout(ControlSocketIn(*state), kDaemonRequestTimeout, req);
  // The order of the tests matters: the reply must exist before its fields are read, and its data
  // must be an object before a member is looked up in it.
  if (!res || !res->OK || !res->Data.IsObject()) return {};
  const base::JsonValue* n = res->Data.Find("refanouted");
  if (n == nullptr || !n->IsNumber()) return {};
  auto count = n->AsDouble();
  // A count of zero prints nothing. The number arrives as a double, and the format without
  // decimals shows 3.0 as "3".
  if (count && *count > 0) {
    inv.Out << fmt::format("project: materialized {:.0f} pending artifacts to {}\n", *count, *abs);
  }
  return {};
}

Error RunRename(Invocation& inv, const ProjectFlags& flags) {
  const std::string& id = inv.Args[0];
  TV_ASSIGN_OR_RETURN_ERR(auto registry, OpenProjectRegistry(flags));
  // An unknown ID is an error and creates no entry. For a known one, the entry is fetched, given
  // its new display name and written back, which leaves the remaining fields as they were.
  std::optional<project::Entry> e = registry->Get(id);
  if (!e) return Errorf("project rename: {} not registered", base::Quote(id));
  e->DisplayName = inv.Args[1];
  TV_TRY_ERR(registry->Update(*e));
  inv.Out << "project: renamed " << id << " \u2192 display " << base::Quote(inv.Args[1]) << "\n";
  return {};
}

Error RunList(Invocation& inv, const ProjectFlags& flags) {
  TV_ASSIGN_OR_RETURN_ERR(auto registry, OpenProjectRegistry(flags));
  std::vector<project::Entry> entries = registry->ListAll();
  if (flags.Json) {
    base::JsonWriteOptions opts;
    opts.Indent = true;
    // The text is encoded in full before any of it is written, so an encoding error leaves no
    // partial JSON on the output.
    TV_ASSIGN_OR_RETURN_ERR(std::string text, base::EncodeJson(entries, opts));
    inv.Out << text << "\n";
    return {};
  }
  if (entries.empty()) {
    inv.Out << "(no projects registered)\n";
    return {};
  }
  // The widths 40 and 5 are repeated in the PadRight calls below and have to change together with
  // them.
  inv.Out << fmt::format("{:<40}  {:<5}  {}\n", "ID", "VCS", "PATH");
  for (const project::Entry& e : entries) {
    // The marks add up: an entry that is both ends in " (ephemeral) (inactive)", and one that is
    // neither gets no suffix.
    std::string suffix;
    if (e.Ephemeral) suffix += " (ephemeral)";
    if (e.Inactive) suffix += " (inactive)";
    inv.Out << base::PadRight(e.ID, 40) << "  " << base::PadRight(e.VCS, 5) << "  " << e.Path
            << suffix << "\n";
  }
  return {};
}

// Removes through the daemon if it replies, else in this process. The state directory is worked
// out once and used for both socket and lock, so both belong to the same daemon.
Error RunRemove(Invocation& inv, const ProjectFlags& flags) {
  const std::string& id = inv.Args[0];
  TV_ASSIGN_OR_RETURN_ERR(std::string state, ProjectStateDir(flags));
  daemon::Request req;
  req.Command = "project-remove";
  req.ProjectID = id;
  auto res = daemon::SendCommandWithTimeout(ControlSocketIn(state), kDaemonRequestTimeout, req);
  // Any reply settles the matter. A refusal is passed on and not retried locally, since a daemon
  // that replies is running and must not have its registry edited from outside.
  if (res) {
    if (!res->OK) return Errorf("project: daemon removal failed: {}", res->Error);
    inv.Out << "project: removed " << id << "\n";
    return {};
  }
  // No daemon answered: remove it here, holding the daemon's lock so that none starts meanwhile.
  auto lock = daemon::Acquire(base::filepath::Join({state, daemon::kDaemonLockFileName}));
  // A lock that cannot be taken may mean that a daemon runs but did not reply in time. The command
  // then stops with the registry untouched.
  if (!lock) {
    return Errorf("project: daemon control unavailable and running-daemon exclusion failed: {}",
                  base::W(lock.error()));
  }
  // The macros inside return on failure; within this lambda such a return only sets err, so the
  // release below is reached on each path. Registry and recorder also end with the lambda, before
  // the lock is given up.
  Error err = [&]() -> Error {
    TV_ASSIGN_OR_RETURN_ERR(auto registry, OpenProjectRegistry(flags));
    // The state directory may have been given as a relative path, so it is made absolute before
    // the recorder's path is built from it.
    TV_ASSIGN_OR_RETURN_ERR(std::string abs_state, base::filepath::Abs(state));
    audit::FileRecorder recorder(base::filepath::Join({abs_state, "audit"}));
    return daemon::RevokeProject(*registry, nullptr, nullptr, &recorder, id);
  }();
  (void)lock->Release();
  // Checked after the release, so the success line is printed only for a removal that went through
  // and with the lock no longer held.
  if (err) return err;
  inv.Out << "project: removed " << id << "\n";
  return {};
}

// Scope and path are checked before the registry is opened, so bad input cannot leave a partial
// change behind.
Error RunProjectAdd(Invocation& inv, const ProjectFlags& flags) {
  // The comparison is exact: "Local" or an empty scope is refused.
  if (flags.Scope != "local" && flags.Scope != "global") {
    return Errorf("project add: --scope must be \"local\" or \"global\", got {}",
                  base::Quote(flags.Scope));
  }
  auto abs = base::filepath::Abs(inv.Args[0]);
  if (!abs) return Errorf("project add: abs path: {}", base::W(abs.error()));
  struct stat st{};
  if (::stat(abs->c_str(), &st) != 0) {
    return Errorf("project add: path {}: {}", *abs, base::W(base::PathError("stat", *abs, errno)));
  }
  // Stricter than RunLink, which accepts any existing path. Since stat follows links, a symbolic
  // link to a directory passes.
  if (!S_ISDIR(st.st_mode)) return Errorf("project add: {} is not a directory", *abs);
  std::vector<std::string> agents;
  size_t start = 0;
  // Splits at commas, trims each piece and drops empty ones. For "a, b," the passes start at 0, 2
  // and 5 and give "a", "b" and an empty piece that is dropped; start then becomes 6, past the
  // length of 5, and the loop ends. An empty string takes one pass and leaves the list empty,
  // which stands for all agents. Repeated names are kept.
  while (start <= flags.Agents.size()) {
    size_t comma = flags.Agents.find(',', start);
    if (comma == std::string::npos) comma = flags.Agents.size();
    std::string_view item =
        base::TrimSpace(std::string_view(flags.Agents).substr(start, comma - start));
    if (!item.empty()) agents.emplace_back(item);
    start = comma + 1;
  }
  project::Entry e;
  // A folder that detection cannot identify is still registered, under an ID derived from its path
  // and with "none" as its version control kind.
  if (auto info = project::Detect(*abs)) {
    e.ID = info->ID;
    e.VCS = info->VCS;
  } else {
    e.ID = project::PathDerivedID(*abs);
    e.VCS = "none";
  }
  e.Path = *abs;  // the folder itself, not a repository root above it
  e.DisplayName = base::filepath::Base(*abs);
  e.Scope = flags.Scope;
  e.Agents = agents;
  TV_ASSIGN_OR_RETURN_ERR(auto registry, OpenProjectRegistry(flags));
  // One call covers a new folder and a repeated add, so unlike RunInit nothing is looked up first.
  // The warnings come after it, once the entry is stored.
  TV_TRY_ERR(registry->AddOrUpdate(e, project::Revoked::kReinstate));
  inv.Out << "project: registered " << e.ID << " (" << flags.Scope << ") -> " << *abs << "\n";
  WarnOfSilentProjectSettings(inv.Err, e);
  return {};
}

// The migration's state directory: the given one (or TORVELIN_STATE_DIR) must be absolute and
// exactly its own cleaned form, so that the plan binds one unambiguous directory.
base::Result<std::string> ResolvedProjectStateDir(const ProjectFlags& flags) {
  const char* env = std::getenv("TORVELIN_STATE_DIR");
  const bool given = !flags.StateDir.empty() || (env != nullptr && *env != '\0');
  TV_ASSIGN_OR_RETURN(std::string dir, ProjectStateDir(flags));
  // With a given directory, "state" fails as relative, and "/srv/a/../state" fails because its
  // cleaned form is "/srv/state"; that form itself passes. The built-in default is not tested,
  // since the user did not write it.
  if (given && (!base::filepath::IsAbs(dir) || base::filepath::Clean(dir) != dir)) {
    return std::unexpected(
        base::NewError("project: migration --state-dir must be clean and absolute"));
  }
  return dir;
}

// The daemon's own single-instance lock, held for the migration.
class DaemonInstanceLock : public project::InstanceLock {
 public:
  // Takes over the lock by move and holds it for the life of the object. This lets the migration
  // code keep the daemon's lock through the project::InstanceLock interface and give it up by
  // destroying the pointer.
  explicit DaemonInstanceLock(daemon::Lock lock) : lock_(std::move(lock)) {}
  ~DaemonInstanceLock() override { (void)lock_.Release(); }

 private:
  daemon::Lock lock_;
};

// Passed as a callback to both migration phases, so the migration decides when the lock is taken
// and for which path. If the lock cannot be acquired, the error goes back to the migration and no
// lock object exists.
base::Result<std::unique_ptr<project::InstanceLock>> AcquireDaemonInstanceLock(
    const std::string& lock_path) {
  TV_ASSIGN_OR_RETURN(daemon::Lock lock, daemon::Acquire(lock_path));
  return std::make_unique<DaemonInstanceLock>(std::move(lock));
}

// Only hands on the flags: the expected input digest and the retain and remove lists go to the
// migration as given, without any check here.
Error RunMigratePlan(Invocation& inv, const ProjectFlags& flags) {
  TV_ASSIGN_OR_RETURN_ERR(std::string state, ResolvedProjectStateDir(flags));
  TV_ASSIGN_OR_RETURN_ERR(
      project::RegistryV3MigrationPlanResult r,
      project::RunRegistryV3MigrationPlan(state, flags.ExpectedInputSha256, flags.RetainIds,
                                          flags.RemoveIds, AcquireDaemonInstanceLock));
  // The plan-sha256 value printed here is what the apply command expects in --approve-plan-sha256;
  // input-sha256 is the digest of the input and will not do in its place.
  inv.Out << fmt::format("Registry v3 migration plan: {}\n", r.PlanPath)
          << fmt::format("input-sha256: {}\nplan-sha256: {}\n", r.InputSHA256, r.PlanSHA256)
          << fmt::format("projects={} active={} inactive={} collisions={} removed={}\n", r.Projects,
                         r.Active, r.Inactive, r.Collisions, r.Removed);
  return {};
}

// Takes no retain or remove lists: the approved digest is the only choice passed on, so changing a
// collision decision means making a new plan.
Error RunMigrateApply(Invocation& inv, const ProjectFlags& flags) {
  TV_ASSIGN_OR_RETURN_ERR(std::string state, ResolvedProjectStateDir(flags));
  // Declared before the migration call because it is passed into it and has to stay alive until
  // the call returns.
  audit::FileRecorder recorder(base::filepath::Join({state, "audit"}));
  TV_ASSIGN_OR_RETURN_ERR(project::RegistryV3MigrationApplyResult r,
                          project::RunRegistryV3MigrationApply(
                              state, flags.ApprovePlanSha256, AcquireDaemonInstanceLock, recorder));
  inv.Out << fmt::format("Registry v3 installed: {}\n", r.RegistryPath)
          << fmt::format("registry-sha256: {}\nbackup: {}\ncollision-report: {}\n",
                         r.RegistrySHA256, r.BackupPath, r.CollisionReportPath)
          << fmt::format("projects={} active={} inactive={} collisions={} tombstones={}\n",
                         r.Projects, r.Active, r.Inactive, r.Collisions, r.Tombstones);
  return {};
}

}  // namespace

// The handlers hold flags by reference and read it when a command runs, so it must outlive the
// command tree. The commands share this one object, and an option has to be bound to the same
// field that its handler reads.
void AddProjectCommands(Command& root, ProjectFlags& flags) {
  Command& group = root.Add("project", "Manage the local project registry");
  group.Long =
      "Manage the local project registry, <state-dir>/projects.json (default:\n"
      "~/.torvelin/state/projects.json, or $TORVELIN_STATE_DIR/projects.json).\n\n"
      "Usual workflow:\n"
      "  - A cloned repository is recognised on the next scan without a registry entry.\n"
      "  - `project init` promotes a directory without version control to a tracked project\n"
      "    with a path-derived identifier of the form local:<sha>:<dirname>.\n"
      "  - `project link` points a project identifier received from another device at a local\n"
      "    checkout, so that its pending artifacts are written there.";
  // Set on the group as a persistent flag, so it applies to the subcommands too, including the
  // nested migration ones. Left empty, it makes ProjectStateDir fall back to the default.
  group.PersistentFlags().String("state-dir", &flags.StateDir,
                                 "daemon state directory (default: ~/.torvelin/state)");

  // Allowing zero or one argument is what lets RunInit tell a chosen name from the default; its
  // single emptiness test relies on there being no second one.
  Command& init =
      group.Add("init [name]", "Promote the current directory to a tracked project",
                ArgRule::Range(0, 1), [&flags](Invocation& inv) { return RunInit(inv, flags); });
  init.Long =
      "Promote the current directory to a tracked project.\n\n"
      "The project is detected from the current directory: inside a git or Mercurial\n"
      "repository its identity comes from the remote and the repository root is registered;\n"
      "elsewhere the directory itself is registered with a path-derived identifier. The\n"
      "optional name becomes the display name (default: the current directory's name).\n"
      "--ephemeral keeps the project out of default cross-device sync; running init again\n"
      "without it clears the mark.";
  init.Flags().Bool("ephemeral", &flags.Ephemeral,
                    "mark the project as ephemeral (excluded from default cross-device sync)");

  Command& link =
      group.Add("link <id> <path>", "Map a canonical project ID to a local path",
                ArgRule::Exactly(2), [&flags](Invocation& inv) { return RunLink(inv, flags); });
  link.Long =
      "Map a canonical project ID to a local path.\n\n"
      "The ID may be a normalised remote (host/owner/repo), a path-derived identifier\n"
      "(local:<sha>:<dirname>) or a name registered by `project init`. The path is made\n"
      "absolute. A running daemon is then asked to write the project's pending artifacts there.";

  Command& rename =
      group.Add("rename <id> <new-display-name>", "Change a project's display name (ID unchanged)",
                ArgRule::Exactly(2), [&flags](Invocation& inv) { return RunRename(inv, flags); });
  rename.Long = "Change a project's display name. The ID, path and every other field stay.";

  Command& list = group.Add("list", "List all registered projects", ArgRule::None(),
                            [&flags](Invocation& inv) { return RunList(inv, flags); });
  list.Flags().Bool("json", &flags.Json, "emit machine-readable JSON");

  group.Add("remove <id>", "Remove a project from the registry (does not delete artifacts)",
            ArgRule::Exactly(1), [&flags](Invocation& inv) { return RunRemove(inv, flags); });

  Command& add =
      group.Add("add <path>", "Register a project folder for syncing", ArgRule::Exactly(1),
                [&flags](Invocation& inv) { return RunProjectAdd(inv, flags); });
  add.Long =
      "Register a project folder for syncing.\n\n"
      "--scope local keeps the project's artifacts on this device; --scope global shares them\n"
      "with all devices. --agents limits folder-local fan-out to the listed agents (empty means\n"
      "all installed agents). Running add again for the same folder updates its entry.";
  add.Flags().String("scope", &flags.Scope,
                     "sync scope: \"local\" (this device only) or \"global\" (all devices)");
  // Bound to one plain string that RunProjectAdd splits itself, so the names go into a single
  // option value, separated by commas.
  add.Flags().String(
      "agents", &flags.Agents,
      "comma-separated list of agents for folder-local fan-out (empty = all agents)");

  // Has no handler of its own; the work is done by its two subcommands, which are to be run in
  // turn.
  Command& migrate =
      group.Add("migrate-v3", "Safely migrate an exact Registry v2 snapshot to Registry v3");
  migrate.Long =
      "Registry v3 migration is a two-phase, fail-closed operation. Stop the daemon first:\n"
      "both phases hold its lock.\n\n"
      "`plan` binds the physical paths, file identities, missing or inactive paths, the\n"
      "collision decisions (--retain-id / --remove-id) and the exact output bytes to an\n"
      "independently reviewable SHA-256. `apply` accepts only that approved digest, rechecks the\n"
      "v2 bytes and every physical identity, writes no-clobber backup and report evidence, then\n"
      "installs revision 1 atomically.";
  Command& plan =
      migrate.Add("plan", "Create an immutable Registry v3 migration plan", ArgRule::None(),
                  [&flags](Invocation& inv) { return RunMigratePlan(inv, flags); });
  plan.Flags().String("expected-input-sha256", &flags.ExpectedInputSha256,
                      "independently measured exact SHA-256 of projects.json v2");
  // Collected as an array with one ID per use of the option, in contrast to the comma-separated
  // --agents, so an ID is taken whole.
  plan.Flags().StringArray("retain-id", &flags.RetainIds,
                           "project ID explicitly retained from a physical-path collision "
                           "(repeatable)");
  plan.Flags().StringArray("remove-id", &flags.RemoveIds,
                           "project ID explicitly removed from a physical-path collision "
                           "(repeatable)");
  Command& apply = migrate.Add(
      "apply", "Apply one independently approved Registry v3 migration plan", ArgRule::None(),
      [&flags](Invocation& inv) { return RunMigrateApply(inv, flags); });
  apply.Flags().String("approve-plan-sha256", &flags.ApprovePlanSha256,
                       "independently reviewed exact SHA-256 of the immutable migration plan");
}

}  // namespace torvelin::cli
