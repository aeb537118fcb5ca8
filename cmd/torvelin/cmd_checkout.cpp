// checkout and fork: point an agent at a branch of an artifact, or open a new branch at an event
// for an agent. The pointer is changed by one locked read-modify-write of the record
// (UpdateArtifactRecord), so an append of another process in between keeps its head and count.

#include <ostream>

#include "cmd/torvelin/artifact_cmds.h"
#include "cmd/torvelin/branch_journal.h"
#include "cmd/torvelin/web_cmd.h"
#include "internal/base/text.h"
#include "internal/tcf/annotate/branches.h"
#include "internal/tcf/core/branch_name.h"
#include "internal/tcf/core/store.h"

namespace torvelin::cli {
namespace {

using base::Error;
using base::Errorf;

// Moves the pointer of one agent to a branch that already exists. The steps run from harmless to
// lasting: flags and name are checked, the branch is looked up in the index, and only then does
// the record change. No event is appended, so the artifact's history stays as it is.
Error RunCheckout(Invocation& inv, const ArtifactFlags& flags) {
  const std::string& id = inv.Args[0];
  if (flags.Branch.empty()) return base::NewError("--branch <name> is required");
  if (flags.Agent.empty()) return base::NewError("--agent <name> is required");
  TV_ASSIGN_OR_RETURN_ERR(std::string branch, tcf::NormalizeBranchName(flags.Branch));
  tcf::Store store(flags.Store);
  TV_TRY_ERR(store.Init());
  FoundArtifact found = FindArtifactByID(store, id);
  if (!found.Found) return Errorf("artifact {} not found in any kind", id);
  // The index is refreshed before the lookup, so a branch that so far shows only in newly appended
  // events is found as well.
  tcf::BranchIndexRefresh idx = tcf::RefreshBranchIndex(store, found.Kind, id);
  if (idx.Err) return idx.Err;
  auto it = idx.Index.Branches.find(branch);
  if (it == idx.Index.Branches.end()) {
    return Errorf("branch {} does not exist on artifact {}", base::Quote(branch), id);
  }
  // An archived branch is still in the index, so finding the name isn't enough. The message gives
  // the command that makes the checkout possible.
  if (it->second.Archived) {
    return Errorf("branch {} is archived; unarchive it first (`torvelin branch unarchive {} {}`)",
                  base::Quote(branch), id, branch);
  }
  // The call hands back the branch the agent was on before. That value goes into the journal and
  // the message, so an earlier pointer can be looked up and set again.
  TV_ASSIGN_OR_RETURN_ERR(std::string previous,
                          tcf::SetMaterializedBranch(store, found.Kind, id, flags.Agent, branch));
  (void)JournalBranchOp(
      flags.Store, "checkout",
      {{"artifactId", id}, {"agent", flags.Agent}, {"branch", branch}, {"previous", previous}});
  inv.Out << "agent " << base::Quote(flags.Agent) << " now materializes branch "
          << base::Quote(branch) << " for artifact " << id << " (was " << base::Quote(previous)
          << ")\n";
  // The pointer has already moved here, and the command returns success whatever comes of the
  // request. Other kinds of artifact are not announced to the daemon.
  if (found.Kind == tcf::kKindConversation && !flags.NoMaterialize) {
    NotifyDaemonMaterializeConversation(inv.Out, inv.Err, id, flags.Agent, branch);
  }
  return {};
}

// Appends a fork event, then points the target agent at the new branch, then refreshes the index.
// Both required flags and the parent event are checked before the first write. No other agent's
// pointer is touched.
Error RunFork(Invocation& inv, const ArtifactFlags& flags) {
  const std::string& id = inv.Args[0];
  if (flags.From.empty()) return base::NewError("--from <eventId|hash> is required");
  if (flags.ToAgent.empty()) return base::NewError("--to-agent <name> is required");
  tcf::Store store(flags.Store);
  TV_TRY_ERR(store.Init());
  FoundArtifact found = FindArtifactByID(store, id);
  if (!found.Found) return Errorf("artifact {} not found in any kind", id);
  TV_ASSIGN_OR_RETURN_ERR(tcf::Event parent, FindEventIn(store, found.Kind, id, flags.From));
  // A given --branch wins. Otherwise a parent hash starting with 9f3c2a1b and the target agent
  // "reviewer" give "9f3c2a1b-reviewer". A hash shorter than eight characters is used whole, since
  // substr stops at the end.
  const std::string wanted =
      !flags.Branch.empty() ? flags.Branch : parent.Hash.substr(0, 8) + "-" + flags.ToAgent;
  // The derived name is normalized too, because the agent name in it is free text from the command
  // line.
  TV_ASSIGN_OR_RETURN_ERR(std::string branch, tcf::NormalizeBranchName(wanted));
  tcf::Event fork = NewForkEvent(id, parent, branch);
  // The origin is the agent that produced the parent event. When the event names none, the command
  // line tool itself stands in, so the field is never empty.
  fork.ForkOriginAgent =
      parent.Provenance.SourceAgent.empty() ? "torvelin-cli" : parent.Provenance.SourceAgent;
  fork.ForkRationale = flags.Rationale;
  // The event is moved into the store, so fork must not be read after this line. The later steps
  // use branch and parent, which stay intact.
  TV_TRY_ERR(store.AppendEvent(found.Kind, std::move(fork)));
  // The earlier branch isn't reported here, but an error of the pointer change still ends the
  // command.
  TV_ASSIGN_OR_RETURN_ERR([[maybe_unused]] std::string previous,
                          tcf::SetMaterializedBranch(store, found.Kind, id, flags.ToAgent, branch));
  if (tcf::BranchIndexRefresh r = tcf::RefreshBranchIndex(store, found.Kind, id); r.Err) {
    return r.Err;
  }
  // The fork is complete by now, so a journal that can't be written gives only a warning and the
  // command still succeeds.
  if (Error err = JournalBranchOp(flags.Store, "fork",
                                  {{"artifactId", id},
                                   {"kind", found.Kind},
                                   {"branch", branch},
                                   {"from", parent.Hash},
                                   {"toAgent", flags.ToAgent},
                                   {"rationale", flags.Rationale}})) {
    inv.Err << "warning: branch-ops journal write failed: " << err.Message() << "\n";
  }
  inv.Out << "forked artifact " << id << " at event " << parent.EventID << " onto branch "
          << base::Quote(branch) << " (target agent " << base::Quote(flags.ToAgent) << ")\n";
  if (found.Kind == tcf::kKindConversation && !flags.NoMaterialize) {
    NotifyDaemonMaterializeConversation(inv.Out, inv.Err, id, flags.ToAgent, branch);
  }
  return {};
}

}  // namespace

// Both commands fill the same flags object, which the handlers read by reference when they run, so
// it must outlive the command tree. Exactly(1) guarantees the Args[0] that both handlers read
// unchecked.
void AddCheckoutForkCommands(Command& root, ArtifactFlags& flags) {
  Command& checkout =
      root.Add("checkout <artifact-id>", "Set an agent's materialization pointer to a branch",
               ArgRule::Exactly(1), [&flags](Invocation& inv) { return RunCheckout(inv, flags); });
  checkout.Long =
      "Set an agent's materialization pointer to a branch.\n\n"
      "The branch is verified in the artifact's branch index before the pointer flips. The\n"
      "native rewrite is done by the daemon's adapter at the next fan-out; for conversations a\n"
      "running daemon is asked to write the branch at once.";
  checkout.Flags().String("store", &flags.Store, "Canonical store root");
  // "Required" is only help text at this point. RunCheckout enforces it by testing for an empty
  // string, so an explicitly empty value counts as missing.
  checkout.Flags().String("branch", &flags.Branch, "Target branch name (required)");
  checkout.Flags().String("agent", &flags.Agent, "Agent name whose pointer to update (required)");
  checkout.Flags().Bool("no-materialize", &flags.NoMaterialize,
                        "Update the branch pointer without asking the running daemon to "
                        "materialize it immediately");

  Command& fork =
      root.Add("fork <artifact-id>", "Fork an artifact at a chosen event into a new branch",
               ArgRule::Exactly(1), [&flags](Invocation& inv) { return RunFork(inv, flags); });
  fork.Long =
      "Fork an artifact at a chosen event into a new branch.\n\n"
      "The fork event references the parent event and the originating agent. The target agent's\n"
      "pointer moves to the new branch; the source agent's pointer stays. Without --branch the\n"
      "name is derived: <short-event-hash>-<target-agent>.";
  fork.Flags().String("store", &flags.Store, "Canonical store root");
  fork.Flags().String("from", &flags.From,
                      "Event ID or hash on the source branch to fork from (required)");
  fork.Flags().String("to-agent", &flags.ToAgent,
                      "Target agent name the fork is created for (required)");
  // No default is set on the flag: it stays empty, and RunFork takes that as the sign to derive
  // the name.
  fork.Flags().String("branch", &flags.Branch,
                      "Branch name (default: <short-event-id>-<target-agent>)");
  fork.Flags().String("rationale", &flags.Rationale,
                      "Optional free-text rationale recorded with the fork event");
  fork.Flags().Bool("no-materialize", &flags.NoMaterialize,
                    "Create the branch and pointer without asking the running daemon to "
                    "materialize it immediately");
}

}  // namespace torvelin::cli
