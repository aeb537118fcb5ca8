// conflicts list/show/resolve and the top-level resolve: the conflict records the daemon keeps in
// its state directory, and their resolution as a "resolution" event on main of the artifact.

#include <unistd.h>

#include <iostream>
#include <ostream>
#include <sstream>

#include "cmd/torvelin/artifact_services.h"
#include "cmd/torvelin/curation_cmds.h"
#include "cmd/torvelin/state_dir.h"
#include "internal/base/json.h"
#include "internal/base/paths.h"
#include "internal/base/text.h"
#include "internal/conflicts/conflicts.h"
#include "internal/conflicts/resolution.h"
#include "internal/daemon/control.h"
#include "internal/sync/sync_bases.h"
#include "internal/tcf/core/store.h"

namespace torvelin::cli {
namespace {

using base::Error;
using base::Errorf;

Error RunConflictsList(Invocation& inv, const CurationFlags& flags) {
  conflicts::Store records(flags.ConflictsRoot);
  TV_TRY_ERR(records.Init());
  TV_ASSIGN_OR_RETURN_ERR(std::vector<conflicts::Conflict> all, records.List());
  if (all.empty()) {
    inv.Out << "no conflicts\n";
    return {};
  }
  for (const conflicts::Conflict& c : all) {
    inv.Out << c.ArtifactID << "  " << c.Kind << "  " << c.Heads.size() << " divergent heads\n";
  }
  return {};
}

Error RunConflictsShow(Invocation& inv, const CurationFlags& flags, const std::string& id) {
  conflicts::Store records(flags.ConflictsRoot);
  TV_ASSIGN_OR_RETURN_ERR(conflicts::Conflict c, records.Get(id));
  TV_ASSIGN_OR_RETURN_ERR(std::string compact, base::EncodeJson(c));
  TV_ASSIGN_OR_RETURN_ERR(std::string text, base::Indent(compact, "", "  "));
  inv.Out << text << "\n";
  return {};
}

Error ReportResolved(Invocation& inv, const std::string& id, int64_t pick,
                     const std::string& source, bool cleared) {
  // Only the record that was read goes: heads the daemon recorded meanwhile were not chosen from
  // and stay for the user to see.
  if (!cleared) {
    return Errorf(
        "conflict on {} changed while resolving (new heads recorded); the resolution event was "
        "appended and the new conflict record kept: run \"torvelin conflicts show {}\"",
        id, id);
  }
  inv.Out << "resolved " << id << " (winner: head " << pick << ", source " << source << ")\n";
  return {};
}

}  // namespace

Error ResolveConflict(Invocation& inv, conflicts::Records& records,
                      const std::string& conflicts_root, const std::string& store_root,
                      const std::string& id, int64_t pick) {
  // No Init: resolving creates and secures nothing in the store.
  tcf::Store store(store_root);
  std::string source;
  auto outcome = conflicts::ResolveRecorded(
      records, conflicts::ResolveLockPath(conflicts_root), &store, id,
      conflicts::kCommandResolveAgent, "",
      [&](const conflicts::Conflict& c) -> base::Result<base::RawJSON> {
        TV_ASSIGN_OR_RETURN(base::RawJSON p, conflicts::PickedHeadPayload(store, c, pick));
        source = c.Heads[static_cast<size_t>(pick)].SourceAgent;
        return p;
      });
  if (!outcome) return outcome.error();
  if (outcome->ReadErr) return outcome->ReadErr;
  return ReportResolved(inv, id, pick, source, outcome->Cleared);
}

namespace {

// How long the command waits for a running daemon's answer: its resolve run may first wait for
// another one to finish.
constexpr base::Duration kDaemonResolveTimeout = conflicts::kResolveLockWait * 2;

Error RunConflictsResolve(Invocation& inv, const CurationFlags& flags, const std::string& id,
                          int64_t pick) {
  // The daemon that keeps these records settles the conflict itself, in the agents' files too.
  auto state = DefaultStateDir();
  if (state &&
      base::filepath::Clean(flags.ConflictsRoot) == base::filepath::Join({*state, "conflicts"})) {
    daemon::Request req;
    req.Command = "conflict-resolve";
    req.ArtifactID = id;
    req.Pick = pick;
    auto [ctx, cancel] =
        base::WithTimeout(base::Background(), base::RealClock(), kDaemonResolveTimeout);
    daemon::CommandExchange ex = daemon::SendCommandContext(ctx, ControlSocketIn(*state), req);
    cancel();
    if (ex.Connected) {
      if (!ex.Result) return Errorf("ask the daemon: {}", base::W(ex.Result.error()));
      if (!ex.Result->OK) return base::NewError(ex.Result->Error);
      const base::JsonValue& data = ex.Result->Data;
      const base::JsonValue* source = data.IsObject() ? data.Find("source") : nullptr;
      const base::JsonValue* cleared = data.IsObject() ? data.Find("cleared") : nullptr;
      return ReportResolved(inv, id, pick,
                            source != nullptr && source->IsString() ? source->AsString() : "",
                            cleared == nullptr || !cleared->IsBool() || cleared->AsBool());
    }
  }
  // No daemon: a conflict of two agents' files is the engine's to write into both, which only a
  // running daemon does (it alone knows what each file last held).
  syncd::SyncBases bases(base::filepath::Join({flags.Store, syncd::kSyncBasesFile}));
  if (base::Error err = bases.Load(); !err && !bases.PairMembers(id).empty()) {
    return Errorf(
        "conflict on {} is between two agents' files, which only the daemon writes: start it "
        "(\"torvelin daemon start\") and resolve again; nothing was changed",
        id);
  }
  conflicts::Store records(flags.ConflictsRoot);
  return ResolveConflict(inv, records, flags.ConflictsRoot, flags.Store, id, pick);
}

Error RunResolve(Invocation& inv, const CurationFlags& flags) {
  const std::string& id = inv.Args[0];
  std::ostringstream shown;
  Invocation show{inv.Cmd, inv.Args, inv.In, shown, inv.Err};
  if (!RunConflictsShow(show, flags, id)) inv.Out << shown.str();
  int64_t pick = flags.Pick;
  // The picker only on a terminal: input from a file or a pipe never waits for an answer.
  if (!inv.Cmd.FlagChanged("pick") && &inv.In == &std::cin && ::isatty(STDIN_FILENO)) {
    conflicts::Store records(flags.ConflictsRoot);
    auto c = records.Get(id);
    if (c && c->Heads.size() > 1) {
      TV_ASSIGN_OR_RETURN_ERR(size_t index, PromptForHeadIndex(inv, c->Heads));
      pick = static_cast<int64_t>(index);
    }
  }
  return RunConflictsResolve(inv, flags, id, pick);
}

}  // namespace

void AddConflictCommands(Command& root, CurationFlags& flags) {
  Command& group = root.Add("conflicts", "List, inspect, and resolve daemon-detected conflicts");
  Command& list = group.Add("list", "List artifacts currently in conflict", ArgRule::None(),
                            [&flags](Invocation& inv) { return RunConflictsList(inv, flags); });
  Command& show = group.Add(
      "show <artifact-id>", "Show the divergent heads for one conflict", ArgRule::Exactly(1),
      [&flags](Invocation& inv) { return RunConflictsShow(inv, flags, inv.Args[0]); });
  Command& resolve = group.Add("resolve <artifact-id>",
                               "Resolve a conflict by picking a head (--pick INDEX, 0 = first)",
                               ArgRule::Exactly(1), [&flags](Invocation& inv) {
                                 return RunConflictsResolve(inv, flags, inv.Args[0], flags.Pick);
                               });
  for (Command* c : {&list, &show, &resolve}) {
    c->Flags().String("conflicts-root", &flags.ConflictsRoot, "Conflicts store root");
  }
  resolve.Flags().Int("pick", &flags.Pick, "Index of the head to pick (0 = first)");
  resolve.Flags().String("store", &flags.Store, "Canonical store root");

  Command& top =
      root.Add("resolve <artifact-id>", "Interactive resolver for an artifact in conflict",
               ArgRule::Exactly(1), [&flags](Invocation& inv) { return RunResolve(inv, flags); });
  top.Long =
      "Lists the divergent heads of an artifact in conflict with their previews, lets you pick "
      "the side that becomes canonical, and records the resolution as a resolution event in the "
      "artifact's log.\n\nAn alias for \"torvelin conflicts resolve --pick <index>\" that asks "
      "for the index interactively when --pick is omitted.";
  top.Flags().String("store", &flags.Store, "Canonical store root");
  top.Flags().String("conflicts-root", &flags.ConflictsRoot, "Conflicts state root");
  top.Flags().Int("pick", &flags.Pick, "Index of the head to pick (0 = first)");
}

}  // namespace torvelin::cli
