// The `adapters` commands: list the built-in adapters, switch one off or on for the daemon, and
// run a small in-process conformance check of one adapter.

#include "cmd/torvelin/adapters_cmd.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <set>

#include "cmd/torvelin/root.h"
#include "cmd/torvelin/state_dir.h"
#include "cmd/torvelin/status_cmd.h"
#include "internal/adapterstate/adapter_state.h"
#include "internal/atomicfile/write_file.h"
#include "internal/base/file_util.h"
#include "internal/base/paths.h"
#include "internal/base/text.h"
#include "internal/plugin/manager/manager.h"
#include "internal/tcf/core/store.h"

namespace torvelin::cli {
namespace {

using base::Error;
using base::Errorf;

// The separator depends on whether anything has been written yet, so an empty list gives an empty
// string. An empty first item is followed by no comma: {"", "cli"} gives "cli".
std::string Join(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& s : items) out += (out.empty() ? "" : ", ") + s;
  return out;
}

const char* Bool(bool b) { return b ? "true" : "false"; }

// The minimal native body of a base name, and whether its export must give it back exactly
// (Markdown) or only the same bytes twice (configuration formats, which adapters reformat).
struct MinimalBody {
  // A view of a string literal, which lives as long as the program, so nothing has to own the
  // text.
  std::string_view Body;
  bool RoundTrip = false;
};

// Matches the whole name, case included, and returns nullptr when there is no body: "config.yaml"
// has one, "config.toml" has none. The bodies are function statics, so callers may keep the
// pointer.
const MinimalBody* FindMinimalBody(std::string_view basename) {
  static const MinimalBody kMemory{"# memory\n", true};
  static const MinimalBody kSkill{
      "---\nname: probe\ndescription: capability probe.\n---\n\n# probe\n", true};
  // Each settings file with an empty server section in its own agent's key: a file without that
  // section is a general settings file, which no adapter takes for an (empty) server set.
  static const MinimalBody kJson{"{\"mcpServers\":{}}", false};
  static const MinimalBody kKiloJson{"{\"mcp\":{}}", false};
  static const MinimalBody kOpenClawJson{"{\"mcp\":{\"servers\":{}}}", false};
  static const MinimalBody kYaml{"mcp_servers: {}\n", false};
  // Names that share a format point at one body. A new base name needs only a row here to be
  // checked instead of skipped.
  static const std::pair<std::string_view, const MinimalBody*> kTable[] = {
      {"USER.md", &kMemory},
      {"AGENT.md", &kMemory},
      {"AGENTS.md", &kMemory},
      {"CLAUDE.md", &kMemory},
      {"DREAMS.md", &kMemory},
      {"MEMORY.md", &kMemory},
      {"SKILL.md", &kSkill},
      {".mcp.json", &kJson},
      {"kilo.jsonc", &kKiloJson},
      {"openclaw.json", &kOpenClawJson},
      {"openclaw.json5", &kOpenClawJson},
      {"openclaw.jsonc", &kOpenClawJson},
      {"hermes.yml", &kYaml},
      {"hermes.yaml", &kYaml},
      {"config.yaml", &kYaml},
  };
  for (const auto& [name, body] : kTable) {
    if (name == basename) return body;
  }
  return nullptr;
}

// A fresh folder in the system's temporary directory, removed with its content on destruction.
class CheckDir {
 public:
  // A constructor cannot return an error, so a failure is kept in err_ and callers must look at
  // Err() before they use the folder.
  CheckDir() {
    const char* tmp = std::getenv("TMPDIR");
    // An unset and an empty TMPDIR both fall back to /tmp. mkdtemp replaces the six X characters
    // in tmpl itself, which is why tmpl is a writable string and is copied to path_ only
    // afterwards.
    std::string tmpl = base::filepath::Join(
        {tmp != nullptr && *tmp != '\0' ? tmp : "/tmp", "torvelin-adapters-check-XXXXXX"});
    if (::mkdtemp(tmpl.data()) == nullptr) {
      err_ = base::PathError("mkdirtemp", tmpl, errno);
    } else {
      path_ = tmpl;
    }
  }
  ~CheckDir() {
    // path_ is empty exactly when no folder was created, and then there is nothing to remove.
    if (path_.empty()) return;
    std::error_code ec;
    // The error_code form reports a failed removal in ec instead of throwing out of a destructor.
    // The result is dropped, so a failed cleanup does not change the outcome of the check.
    std::filesystem::remove_all(path_, ec);
  }
  // A copy would hold the same path, and the first of the two to be destroyed would delete the
  // folder under the other.
  CheckDir(const CheckDir&) = delete;
  CheckDir& operator=(const CheckDir&) = delete;

  const Error& Err() const { return err_; }
  // Meaningful only while Err() is empty. After a failed mkdtemp path_ is empty and the result
  // would not lie in a folder of its own.
  std::string Join(std::string_view name) const { return base::filepath::Join({path_, name}); }

 private:
  std::string path_;
  Error err_;
};

}  // namespace

std::string JoinSurfaces(const std::vector<adapter::Surface>& surfaces) {
  return surfaces.empty() ? "(not declared)" : Join(surfaces);
}

std::string JoinToolKinds(const std::vector<adapter::ToolKind>& tools) {
  return tools.empty() ? "(none declared)" : Join(tools);
}

// Works as a chain of import, export, read, export, read. The first step that fails ends it with a
// Reason naming that step, so a later comparison can rely on the earlier results.
CheckResult CheckAdapterBasename(const base::Context& ctx, adapter::Adapter& a,
                                 const std::string& basename) {
  const MinimalBody* minimal = FindMinimalBody(basename);
  // RunCheck filters these names out beforehand to print them as skipped. Here they count as
  // passed for a caller that does not filter.
  if (minimal == nullptr) return {true, ""};
  CheckDir dir;
  if (dir.Err()) return {false, fmt::format("tempdir: {}", dir.Err())};
  // Declared after dir, so the store is destroyed before the folder beneath it is removed.
  tcf::Store store(dir.Join("store"));
  if (Error err = store.Init()) return {false, fmt::format("store init: {}", err)};
  // The file keeps the declared base name, because that is the name under which the adapter says
  // it knows the format.
  const std::string native = dir.Join(basename);
  if (Error err = atomicfile::WriteFile(native, minimal->Body, 0644)) {
    return {false, fmt::format("write native: {}", err)};
  }
  auto ids = a.Import(ctx, store, native);
  if (!ids) return {false, fmt::format("Import: {}", ids.error())};
  // The exports below take ids->front(), which needs at least one ID. Further IDs are not
  // exported.
  if (ids->empty()) return {false, "Import returned 0 artifact IDs"};
  // The prefix keeps the export apart from the imported file in the same folder, so an export that
  // writes nothing cannot pass by leaving the input to be read back.
  const std::string out = dir.Join("out-" + basename);
  if (Error err = a.Export(ctx, store, ids->front(), out)) {
    return {false, fmt::format("Export: {}", err)};
  }
  // Read before the second export, which goes to the same path.
  auto first = base::ReadFile(out);
  if (!first) return {false, fmt::format("read export: {}", first.error())};
  // For a Markdown name, "# memory\n" coming back as "# memory\n\n" fails here. For a
  // configuration name the difference is let through, and only the comparison of the two exports
  // counts.
  if (minimal->RoundTrip && *first != minimal->Body) {
    return {false, fmt::format("round-trip mismatch: imported {} but exported {}",
                               base::Quote(minimal->Body), base::Quote(*first))};
  }
  // Exports the same artifact to the same destination, so this run meets the file the first one
  // left there.
  if (Error err = a.Export(ctx, store, ids->front(), out)) {
    return {false, fmt::format("second Export: {}", err)};
  }
  auto second = base::ReadFile(out);
  if (!second) return {false, fmt::format("read second export: {}", second.error())};
  if (*second != *first) return {false, "idempotency violation"};
  return {true, ""};
}

namespace {

// Declared ahead because RunList calls it and its definition follows further down.
void ListAdapterPlugins(std::ostream& out, const std::string& state_dir);

std::string UnknownAdapterText(const std::string& name) {
  return fmt::format("unknown adapter {} (expected one of: {})", base::Quote(name),
                     Join(KnownAgentNames()));
}

// Reports problems as part of the listing and returns no error for them, so a broken state file, a
// failed build or a failed probe does not stop the remaining adapters from being shown.
Error RunList(Invocation& inv, const AdapterFlags& flags, const AdapterBuilders& builders) {
  adapterstate::Store state(adapterstate::DefaultPath(flags.StateDir));
  auto disabled = state.DisabledSet();
  if (!disabled) {
    // The names the user switched off are unknown: say so rather than call every adapter on.
    inv.Err << "warning: " << disabled.error().Message()
            << " (adapter on/off state unknown; repair or remove the file)\n";
  }
  inv.Out << "Installed adapters:\n";
  for (const std::string& name : KnownAgentNames()) {
    auto built = BuildAdapter(builders, name, flags.SecretsRoot);
    if (!built) {
      inv.Out << "  " << name << ": build failed: " << built.error().Message() << "\n";
      // One adapter that cannot be built takes one line and the loop goes on to the next name.
      continue;
    }
    // Refers to the object owned by built, so it is valid only within this round of the loop.
    adapter::Adapter& a = **built;
    adapter::Capabilities caps = a.Capabilities();
    auto discovery = a.Discover();
    // The failed read has to be tested first, since disabled holds a set only on success. The
    // lookup uses the name the adapter reports, while RunSwitch stores the name given on the
    // command line, so the two must agree for DISABLED to appear.
    const char* state_text = !disabled                       ? "UNKNOWN"
                             : disabled->contains(caps.Name) ? "DISABLED"
                                                             : "enabled";
    inv.Out << "  " << caps.Name << " [" << state_text << "]\n";
    inv.Out << "    supported surfaces: " << JoinSurfaces(caps.Surfaces) << "\n";
    if (!discovery) {
      inv.Out << "    detected surfaces:  probe failed: " << discovery.error().Message() << "\n";
    } else {
      inv.Out << "    detected surfaces:  "
              << (discovery->ActiveSurfaces.empty() ? "(none detected)"
                                                    : Join(discovery->ActiveSurfaces))
              << "\n";
    }
    inv.Out << "    artifacts:   memory=" << Bool(caps.Artifacts.Memory)
            << " skill=" << Bool(caps.Artifacts.Skill) << " tool=" << Bool(caps.Artifacts.Tool)
            << " conversation=" << Bool(caps.Artifacts.Conversation) << "\n";
    inv.Out << "    tool kinds:  " << JoinToolKinds(caps.Tools) << "\n";
    inv.Out << "    basenames:   " << Join(caps.NativeBasenames) << "\n";
  }
  ListAdapterPlugins(inv.Out, flags.StateDir);
  return {};
}

// The adapter plug-ins: as the running daemon reports them (loaded, with their state), else the
// folders of <state-dir>/plugins that a daemon started now would load.
void ListAdapterPlugins(std::ostream& out, const std::string& state_dir) {
  if (auto info = QueryDaemonStatus(ControlSocketIn(state_dir), false)) {
    // A daemon that answers with no plug-ins settles the matter: the folders are not searched, as
    // listing them under "the daemon is not running" would be false.
    if (info->AdapterPlugins.empty()) return;
    out << "Adapter plug-ins (loaded by the daemon):\n";
    for (const daemon::AdapterPluginStatus& p : info->AdapterPlugins) {
      out << "  " << p.Name << " " << p.Version << " [" << p.State << "]\n";
    }
    return;
  }
  // Gives the manager a logger separate from the command's output. What it captures is not read.
  base::CapturingLogger quiet;
  plugin::manager::Manager plugins(quiet, "", "", base::filepath::Join({state_dir, "plugins"}));
  auto found = plugins.Discover();
  // A failed search prints the same as an empty one, namely nothing.
  if (!found || found->empty()) return;
  out << "Adapter plug-ins (not loaded: the daemon is not running):\n";
  for (const plugin::manager::Discovered& d : *found) {
    out << "  " << d.Manifest.Name << " " << d.Manifest.Version << " (" << d.Dir << ")\n";
  }
}

Error RunCheck(Invocation& inv, const AdapterFlags& flags, const AdapterBuilders& builders) {
  // Args[0] exists because the command is registered with ArgRule::Exactly(1). An unknown name or
  // an adapter outside the build returns here, before any output.
  TV_ASSIGN_OR_RETURN_ERR(std::unique_ptr<adapter::Adapter> a,
                          BuildAdapter(builders, inv.Args[0], flags.SecretsRoot));
  const std::string name = a->Capabilities().Name;
  inv.Out << "torvelin adapters check " << name << "\n\n";
  // Sorts a copy, so the report has the same order however the adapter lists its names.
  std::vector<std::string> basenames = a->Capabilities().NativeBasenames;
  std::sort(basenames.begin(), basenames.end());
  int failures = 0;
  const base::Context ctx = base::Background();
  for (const std::string& b : basenames) {
    // A skipped name is not a failure, so an adapter with nothing but skipped names still ends
    // with the ok line.
    if (FindMinimalBody(b) == nullptr) {
      inv.Out << "  [skip] " << b << " \u2014 no shared minimal body\n";
      continue;
    }
    // Each name gets a fresh folder and store, but all of them go through the same adapter object,
    // so state the adapter keeps in memory carries over from one name to the next.
    CheckResult r = CheckAdapterBasename(ctx, *a, b);
    if (r.Passed) {
      inv.Out << "  [ok]   " << b << "\n";
    } else {
      inv.Out << "  [FAIL] " << b << " \u2014 " << r.Reason << "\n";
      ++failures;
    }
  }
  inv.Out << "\n";
  // The loop runs to its end before this, so one failure does not hide the others. The returned
  // error carries the count and takes the place of the ok line.
  if (failures > 0) return Errorf("{}: {} conformance check(s) failed", name, failures);
  inv.Out << "ok: " << name << " passes the in-process conformance subset.\n";
  return {};
}

// enable or disable <name>: only the known agents, matched exactly.
Error RunSwitch(Invocation& inv, const AdapterFlags& flags, bool enable) {
  const std::string& name = inv.Args[0];
  // Checked before the state file is touched, so a misspelt name is never written to it.
  if (!IsKnownAgent(name)) return base::NewError(UnknownAdapterText(name));
  adapterstate::Store state(adapterstate::DefaultPath(flags.StateDir));
  // Returns on failure, so the confirmation below is printed only once the change has been made.
  TV_TRY_ERR(enable ? state.Enable(name) : state.Disable(name));
  if (enable) {
    inv.Out << "enabled " << name << "\n";
  } else {
    inv.Out << "disabled " << name << " (takes effect on next daemon start)\n";
  }
  return {};
}

}  // namespace

// The handlers keep references to flags and builders and read them when a command runs, after the
// flags are parsed. Both objects must therefore outlive root.
void AddAdapterCommands(Command& root, AdapterFlags& flags, const AdapterBuilders& builders) {
  Command& group = root.Add("adapters", "Inspect and check the installed adapters");
  FlagSet& pf = group.PersistentFlags();
  pf.String("secrets-root", &flags.SecretsRoot,
            "Secrets store root directory (used to construct adapters)");
  pf.String("state-dir", &flags.StateDir, "Daemon state directory (holds adapters.json)");

  // Needs builders because it constructs each adapter to ask for its capabilities. The enable and
  // disable handlers capture only flags, as they work on the name and the state file alone.
  group.Add("list", "List every installed adapter with its capability declaration", ArgRule::None(),
            [&flags, &builders](Invocation& inv) { return RunList(inv, flags, builders); });

  Command& check = group.Add(
      "check <name>", "Run local checks against an adapter installation", ArgRule::Exactly(1),
      [&flags, &builders](Invocation& inv) { return RunCheck(inv, flags, builders); });
  check.Long =
      "Run local checks against an adapter installation.\n\n"
      "For every native base name the adapter declares that has a shared minimal body, the\n"
      "body is written to a temporary folder, imported into a scratch canonical store and\n"
      "exported twice. Markdown files must come back byte for byte (round trip); every checked\n"
      "file must export the same bytes both times (idempotency). Base names without a minimal\n"
      "body are skipped. The exit code is non-zero when any check fails.";

  Command& enable =
      group.Add("enable <name>", "Enable a previously-disabled adapter", ArgRule::Exactly(1),
                [&flags](Invocation& inv) { return RunSwitch(inv, flags, true); });
  enable.Long =
      "Enable a previously-disabled adapter.\n\n"
      "Removes the name from the disabled list in <state-dir>/adapters.json. Idempotent.\n"
      "Takes effect at the next daemon start: restart a running daemon with\n"
      "`torvelin daemon restart`.";

  Command& disable =
      group.Add("disable <name>", "Disable an adapter wholesale", ArgRule::Exactly(1),
                [&flags](Invocation& inv) { return RunSwitch(inv, flags, false); });
  disable.Long =
      "Disable an adapter wholesale.\n\n"
      "A disabled adapter is not loaded by the daemon at all: no watching, no importing, no\n"
      "exporting. This differs from `torvelin sync pause --agent <name>`, which is timed and\n"
      "holds back outbound writes only. Idempotent. Takes effect at the next daemon start.";
}

}  // namespace torvelin::cli
