// tool: the tool artifacts of the store, the secret references in their newest payload and the
// per-tool switch that lets their secrets travel (tool-sync-secrets.json in the state folder).

#include <ostream>

#include "cmd/torvelin/artifact_services.h"
#include "cmd/torvelin/transfer_cmds.h"
#include "internal/agents/registry.h"
#include "internal/base/paths.h"
#include "internal/base/text.h"
#include "internal/base/time.h"
#include "internal/syncstate/secret_sync_flags.h"
#include "internal/tcf/core/store.h"

namespace torvelin::cli {
namespace {

using base::Error;
using base::Errorf;

// Sets nothing but the path, taken from the state folder as the flags hold it at the time of the
// call. The commands therefore call it while they run, after the parser has filled in --state-dir,
// and not while the tree is being built.
syncstate::Store Switches(const TransferFlags& flags) {
  syncstate::Store s;
  s.Path = syncstate::DefaultPath(flags.StateDir);
  return s;
}

// "2026-01-02 15:04:05Z", or the offset as +hh:mm.
std::string ShowTime(const base::Time& t) {
  // The formatter puts a T between date and time, so "2026-01-02T15:04:05Z" becomes "2026-01-02
  // 15:04:05Z". A text without a T is returned as it came.
  std::string s = base::FormatRFC3339(t);
  if (const size_t at = s.find('T'); at != std::string::npos) s[at] = ' ';
  return s;
}

// Prints one row per tool artifact. The secrets column is a count, so this listing gives away
// neither names nor values.
Error RunToolList(Invocation& inv, const TransferFlags& flags) {
  tcf::Store store(flags.Store);
  TV_TRY_ERR(store.Init());
  TV_ASSIGN_OR_RETURN_ERR(std::vector<tcf::Artifact> tools, store.ListArtifacts(tcf::kKindTool));
  // An empty store is a success with its own sentence; the table header is not printed then.
  if (tools.empty()) {
    inv.Out << "(no tool artifacts)\n";
    return {};
  }
  const syncstate::Store switches = Switches(flags);
  std::string text;
  // The rows are gathered in text and reach the output only after Flush, since the column widths
  // depend on the rows that follow.
  base::TabWriter tw(&text, 0, 2, 2, ' ');
  tw.Write("ID\tNAME\tSCOPE\tSECRETS\tSYNC\tSOURCE\n");
  for (const tcf::Artifact& a : tools) {
    // A tool whose events can't be read, or that has none, shows "?" as its source and the listing
    // goes on. The show and capabilities commands return the read error instead.
    auto events = store.ReadEvents(a.Kind, a.ArtifactID);
    const std::string source =
        events && !events->empty() ? events->front().Provenance.SourceAgent : "?";
    tw.Write(a.ArtifactID + "\t" + a.Name + "\t" + a.Scope + "\t" +
             std::to_string(ExtractSecretNames(store, a).size()) + "\t" +
             (switches.Get(a.ArtifactID) ? "on" : "off") + "\t" + source + "\n");
  }
  tw.Flush();
  inv.Out << text;
  return {};
}

// Args[0] exists because the command is declared with ArgRule::Exactly(1), which Execute checks
// before it calls this. The same holds for the other two commands that take an artifact ID.
Error RunToolShow(Invocation& inv, const TransferFlags& flags) {
  tcf::Store store(flags.Store);
  TV_TRY_ERR(store.Init());
  TV_ASSIGN_OR_RETURN_ERR(tcf::Artifact a, store.ReadArtifact(tcf::kKindTool, inv.Args[0]));
  const bool sync = Switches(flags).Get(a.ArtifactID);
  inv.Out << "Tool artifact " << a.ArtifactID << "\n"
          << "  name:        " << a.Name << "\n"
          << "  scope:       " << a.Scope << "\n"
          << "  created:     " << ShowTime(a.CreatedAt) << "\n"
          << "  updated:     " << ShowTime(a.UpdatedAt) << "\n"
          << "  tombstoned:  " << (a.Tombstoned ? "true" : "false") << "\n"
          << "  syncSecrets: " << (sync ? "true" : "false") << " (default: false)\n";
  TV_ASSIGN_OR_RETURN_ERR(std::vector<tcf::Event> events, store.ReadEvents(a.Kind, a.ArtifactID));
  // front() needs at least one event, so an artifact without events leaves out these three lines
  // and goes straight on to its secret references. Cutting the head hash to 8 characters is valid
  // for a shorter or empty hash too, as substr then returns what there is.
  if (!events.empty()) {
    inv.Out << "  events:      " << events.size() << " (head=" << a.HeadEventHash.substr(0, 8)
            << ")\n"
            << "  sourceAgent: " << events.front().Provenance.SourceAgent << "\n"
            << "  format:      " << CurrentFormat(events) << "\n";
  }
  // These are the names of the references in the payload; their values are not looked up here.
  const std::vector<std::string> names = ExtractSecretNames(store, a);
  inv.Out << "  secretsRefs: " << names.size() << "\n";
  for (const std::string& n : names) inv.Out << "    - " << n << "\n";
  return {};
}

// Derives its whole answer from the events: the source agent comes from the first one, the format
// from CurrentFormat over the full list. Nothing is asked of the adapters themselves.
Error RunToolCapabilities(Invocation& inv, const TransferFlags& flags) {
  tcf::Store store(flags.Store);
  TV_TRY_ERR(store.Init());
  TV_ASSIGN_OR_RETURN_ERR(tcf::Artifact a, store.ReadArtifact(tcf::kKindTool, inv.Args[0]));
  TV_ASSIGN_OR_RETURN_ERR(std::vector<tcf::Event> events, store.ReadEvents(a.Kind, a.ArtifactID));
  // With no events both texts become "(unknown)", which matches neither native format below, so
  // such a tool is reported as best-effort.
  const std::string source = events.empty() ? "(unknown)" : events.front().Provenance.SourceAgent;
  const std::string format = events.empty() ? "(unknown)" : CurrentFormat(events);
  // Two spellings count as native: exactly "tcf.mcp.v1", or any format ending in ".mcp.json". A
  // format of "x.mcp.json" passes, while a bare "mcp.json" does not, because the leading dot is
  // part of the ending.
  const bool native = format == "tcf.mcp.v1" || format.ends_with(".mcp.json");
  inv.Out << "Tool capabilities for " << a.ArtifactID << "\n"
          << "  source adapter: " << source << "\n"
          << "  payload format: " << format << "\n"
          << "  cross-adapter support:\n";
  // The verdict depends on the payload format alone, so every agent in the registry gets the same
  // text.
  for (const std::string& agent : agents::IDs()) {
    inv.Out << "    " << base::PadRight(agent, 13) << " "
            << (native ? "native (MCP)" : "best-effort (format not universally supported)") << "\n";
  }
  inv.Out << "  secretsRefs:   " << ExtractSecretNames(store, a).size() << "\n";
  return {};
}

// Changes the switch of one tool. The flags are checked first, then the artifact, and the switch
// is written last, so a refused call leaves the switches as they were.
Error RunToolSyncSecrets(Invocation& inv, const TransferFlags& flags) {
  // Equality catches both wrong uses at once: neither flag given (false and false) and both given
  // (true and true). Past this point the two differ, so Enable alone carries the choice.
  if (flags.Enable == flags.Disable) {
    return base::NewError("sync-secrets: pass exactly one of --enable or --disable");
  }
  tcf::Store store(flags.Store);
  TV_TRY_ERR(store.Init());
  // The artifact is read only to prove that the ID names a tool in this store; its content is
  // dropped. Without this a mistyped ID would get a switch of its own.
  if (auto a = store.ReadArtifact(tcf::kKindTool, inv.Args[0]); !a) {
    return Errorf("sync-secrets: {}", base::W(a.error()));
  }
  TV_TRY_ERR(Switches(flags).Set(inv.Args[0], flags.Enable));
  inv.Out << "tool " << inv.Args[0] << ": syncSecrets " << (flags.Enable ? "enabled" : "disabled")
          << "\n";
  return {};
}

}  // namespace

// The flags are bound by address and captured by reference, so they must outlive the command tree.
// All tool commands share this one object, and the handlers see the values that the parse left in
// it.
void AddToolCommands(Command& root, TransferFlags& flags) {
  Command& g = root.Add("tool", "Inspect tool artifacts and toggle per-tool secret syncing");
  g.Long =
      "Manage tool artifacts (MCP server configurations, subagents, hooks, slash commands, "
      "plugins). Tool artifacts carry redacted native configuration bodies with "
      "${secret:<name>} placeholders; the raw values live in the local secrets store (see "
      "`torvelin secret`).\n\n"
      "Subcommands:\n"
      "  list          list every tool artifact in the canonical store\n"
      "  show          show a tool's metadata and its secret references (never their values)\n"
      "  sync-secrets  toggle whether a tool's secrets sync along with its configuration\n"
      "  capabilities  report adapter, format and cross-adapter support of a tool";
  // Declared as persistent on the group, so that each sub-command accepts --store and --state-dir
  // without declaring them itself.
  g.PersistentFlags().String("store", &flags.Store, "Canonical store root directory");
  g.PersistentFlags().String("state-dir", &flags.StateDir,
                             "State directory (holds tool-sync-secrets.json)");
  // Turns a function taking the flags into a handler taking just the invocation. The function
  // pointer is copied into the handler, while flags refers to the caller's object and not to a
  // local, so the handler stays valid after this function returns.
  const auto run = [&flags](Error (*fn)(Invocation&, const TransferFlags&)) {
    return [&flags, fn](Invocation& inv) { return fn(inv, flags); };
  };
  g.Add("list", "List every tool artifact in the canonical store", ArgRule::None(),
        run(RunToolList));
  g.Add("show <artifact-id>", "Show tool metadata and its extracted secret refs",
        ArgRule::Exactly(1), run(RunToolShow));
  // The reference stays good while more commands are added, because the group holds its children
  // by pointer.
  Command& s =
      g.Add("sync-secrets <artifact-id> --enable|--disable",
            "Toggle the per-tool syncSecrets opt-in", ArgRule::Exactly(1), run(RunToolSyncSecrets));
  s.Long =
      "Toggles whether the secrets a tool refers to sync along with its configuration. Every "
      "newly imported tool starts disabled: configurations sync everywhere, secrets stay "
      "local. Opting a tool in opts in every secret of its secret references.\n\n"
      "The flag is stored in tool-sync-secrets.json in the state directory.";
  // Two separate flags without a default choice: the handler can then tell a call that names no
  // direction from one that asks for off.
  s.Flags().Bool("enable", &flags.Enable, "opt this tool's secrets in to syncing");
  s.Flags().Bool("disable", &flags.Disable, "opt this tool's secrets out of syncing (the default)");
  g.Add("capabilities <artifact-id>",
        "Report adapter / format / cross-adapter support for this tool", ArgRule::Exactly(1),
        run(RunToolCapabilities));
}

}  // namespace torvelin::cli
