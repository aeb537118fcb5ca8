// The branch group: list, create, rename, archive, unarchive and delete branches of one
// artifact. Every change of the index is one locked update of it (UpdateBranchIndex), so a
// refresh or another command of another process in between is never undone.

#include <fmt/format.h>

#include <ostream>

#include "cmd/torvelin/artifact_cmds.h"
#include "cmd/torvelin/branch_journal.h"
#include "internal/base/clock.h"
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/tcf/annotate/branches.h"
#include "internal/tcf/core/branch_name.h"
#include "internal/tcf/core/ids.h"
#include "internal/tcf/core/store.h"

namespace torvelin::cli {
namespace {

using base::Error;
using base::Errorf;

// The lookup searches by id alone, so the message can name only the id and not a kind; the
// handlers return this whenever FoundArtifact::Found is false.
Error NotFound(const std::string& id) { return Errorf("artifact {} not found in any kind", id); }

Error NoSuchBranch(std::string_view name, const std::string& id) {
  return Errorf("branch {} does not exist on artifact {}", base::Quote(name), id);
}

// Prints either the JSON form or a table. Both show the same ListBranches result, so archived
// branches appear only when flags.IncludeArchived asks for them. Nothing here goes through
// ChangeIndex or the journal.
Error RunBranchList(Invocation& inv, const ArtifactFlags& flags) {
  const std::string& id = inv.Args[0];
  tcf::Store store(flags.Store);
  TV_TRY_ERR(store.Init());
  // The user gives only an id. The lookup supplies the kind, which the later store and index calls
  // need, and the record, from which the last table column is filled.
  FoundArtifact found = FindArtifactByID(store, id);
  if (!found.Found) return NotFound(id);
  TV_ASSIGN_OR_RETURN_ERR(std::vector<tcf::BranchInfo> branches,
                          tcf::ListBranches(store, found.Kind, id, flags.IncludeArchived));
  if (flags.Json) {
    TV_ASSIGN_OR_RETURN_ERR(std::string text, base::EncodeJson(branches));
    inv.Out << text << "\n";
    return {};
  }
  // Maps a branch name to the agents whose pointer in the record is on it. The JSON path has
  // already returned, so it carries the branch records without this column.
  const auto agents = MaterializedAgentsByBranch(found.Record);
  // The header and the data rows go through the same lambda, so a changed width moves both
  // together. The last column is not padded, which keeps trailing blanks off the lines.
  auto row = [&](std::string_view name, std::string_view count, std::string_view last,
                 std::string_view state, std::string_view materialized) {
    inv.Out << base::PadRight(name, 32) << "  " << base::PadRight(count, 8) << "  "
            << base::PadRight(last, 24) << "  " << base::PadRight(state, 16) << "  " << materialized
            << "\n";
  };
  row("BRANCH", "EVENTS", "LAST EVENT", "STATE", "MATERIALIZED IN");
  for (const tcf::BranchInfo& b : branches) {
    // Archived is tested first, so a branch that is both merged and archived shows as "archived".
    // A branch merged into main and not archived shows as "merged→main".
    std::string state = "active";
    if (b.Archived) {
      state = "archived";
    } else if (!b.MergedInto.empty()) {
      state = "merged\u2192" + b.MergedInto;
    }
    std::string in;
    if (auto it = agents.find(b.Name); it != agents.end()) {
      // The comma goes before every agent except the first: agents a and b give "a,b". A branch no
      // agent points at keeps the empty string.
      for (size_t i = 0; i < it->second.size(); ++i) in += (i ? "," : "") + it->second[i];
    }
    // A branch without a last event time gets an empty cell instead of a formatted zero time.
    row(b.Name, std::to_string(b.EventCount),
        b.LastEventAt.IsZero() ? "" : base::FormatRFC3339(b.LastEventAt), state, in);
  }
  return {};
}

// A branch comes into being through a fork event in the log, not through an edit of the index. All
// arguments are checked and the source event is found before the append, so a bad name or an
// unknown --from leaves the log as it was.
Error RunBranchCreate(Invocation& inv, const ArtifactFlags& flags) {
  const std::string& id = inv.Args[0];
  if (flags.From.empty()) return base::NewError("--from <eventId|hash> is required");
  tcf::Store store(flags.Store);
  TV_TRY_ERR(store.Init());
  TV_ASSIGN_OR_RETURN_ERR(std::string name, tcf::NormalizeBranchName(inv.Args[1]));
  FoundArtifact found = FindArtifactByID(store, id);
  if (!found.Found) return NotFound(id);
  TV_ASSIGN_OR_RETURN_ERR(tcf::Event source, FindEventIn(store, found.Kind, id, flags.From));
  TV_TRY_ERR(store.AppendEvent(found.Kind, NewForkEvent(id, source, name)));
  // The refresh comes after the append so that the index takes in the new event. If it fails, the
  // error is returned although the fork event is already in the log, and neither the journal nor
  // the success message is reached.
  if (tcf::BranchIndexRefresh r = tcf::RefreshBranchIndex(store, found.Kind, id); r.Err) {
    return r.Err;
  }
  (void)JournalBranchOp(flags.Store, "branch-create",
                        {{"artifactId", id}, {"branch", name}, {"from", source.Hash}});
  inv.Out << "created branch " << base::Quote(name) << " at event " << source.EventID << "\n";
  return {};
}

// One locked change of the index: change checks what it needs against the refreshed index and
// returns its refusal, or edits it. The index is written only when it changed.
Error ChangeIndex(tcf::Store& store, const FoundArtifact& found, const std::string& id,
                  const std::function<Error(tcf::BranchIndex&)>& change) {
  // The update callback returns nothing, so the refusal leaves it through this captured variable.
  // It stays empty when change accepts the index.
  Error refusal;
  tcf::BranchIndexRefresh r =
      tcf::UpdateBranchIndex(store, found.Kind, id, [&](tcf::BranchIndex& index) {
        // The copy lets change give up halfway: on a refusal the index is put back as it was, so
        // the update sees no difference to write.
        tcf::BranchIndex before = index;
        refusal = change(index);
        if (refusal) index = std::move(before);
      });
  // An error of the update itself comes before the refusal, because then the outcome of the
  // callback says nothing certain about the stored index.
  if (r.Err) return r.Err;
  return refusal;
}

// Renames a branch in the index only. The events keep the name they were logged under, and
// index.Renames maps that log name to the current one. Main is refused before the artifact is
// looked up, since that needs only the argument.
Error RunBranchRename(Invocation& inv, const ArtifactFlags& flags) {
  const std::string& id = inv.Args[0];
  const std::string& old_name = inv.Args[1];
  tcf::Store store(flags.Store);
  TV_TRY_ERR(store.Init());
  if (old_name == tcf::kMainBranch)
    return base::NewError("renaming the main branch is not allowed");
  TV_ASSIGN_OR_RETURN_ERR(std::string new_name, tcf::NormalizeBranchName(inv.Args[2]));
  FoundArtifact found = FindArtifactByID(store, id);
  if (!found.Found) return NotFound(id);
  // Both checks run inside the update, on the refreshed index, so a branch that another process
  // added or removed just before is taken into account. Renaming a branch to its own name is
  // refused too, as the new name is then already a key.
  TV_TRY_ERR(ChangeIndex(store, found, id, [&](tcf::BranchIndex& index) -> Error {
    auto it = index.Branches.find(old_name);
    if (it == index.Branches.end()) return NoSuchBranch(old_name, id);
    if (index.Branches.contains(new_name)) {
      return Errorf("branch {} already exists on artifact {}", base::Quote(new_name), id);
    }
    // The alias key is the name in the log, not the previous name, so repeated renames don't build
    // a chain. A branch logged as "a" and renamed to "b" has a→b; renaming "b" to "c" replaces
    // that with a→c; renaming "c" to "a" removes the entry. The log name is read before the entry
    // moves to its new key.
    const std::string alias = tcf::BranchLogName(index, old_name);
    if (alias == new_name) {
      index.Renames.erase(alias);  // the branch gets its log name back
    } else {
      index.Renames[alias] = new_name;
    }
    // The record is moved out before the erase, which destroys the map node and invalidates the
    // iterator.
    tcf::BranchInfo info = std::move(it->second);
    index.Branches.erase(it);
    // The name is stored twice, as the map key and in the record, and both must change together.
    info.Name = new_name;
    index.Branches[new_name] = std::move(info);
    return {};
  }));
  (void)JournalBranchOp(flags.Store, "branch-rename",
                        {{"artifactId", id}, {"oldName", old_name}, {"newName", new_name}});
  inv.Out << "renamed branch " << base::Quote(old_name) << " \u2192 " << base::Quote(new_name)
          << " (index only; event payload Branch unchanged for hash-chain integrity)\n";
  return {};
}

// Serves archive and unarchive, which differ only in the flag and the fields that go with it.
// There is no check of the present state: archiving an archived branch succeeds and replaces its
// time and reason.
Error SetBranchArchived(Invocation& inv, const ArtifactFlags& flags, bool archived,
                        const std::string& reason) {
  const std::string& id = inv.Args[0];
  const std::string& name = inv.Args[1];
  tcf::Store store(flags.Store);
  TV_TRY_ERR(store.Init());
  if (name == tcf::kMainBranch) return base::NewError("the main branch cannot be archived");
  FoundArtifact found = FindArtifactByID(store, id);
  if (!found.Found) return NotFound(id);
  // Taken once, before the update, so waiting for the lock doesn't shift the recorded time.
  const base::Time now = base::RealClock().Now().UTC();
  TV_TRY_ERR(ChangeIndex(store, found, id, [&](tcf::BranchIndex& index) -> Error {
    auto it = index.Branches.find(name);
    if (it == index.Branches.end()) return NoSuchBranch(name, id);
    it->second.Archived = archived;
    // Unarchiving clears the time and the reason together with the flag, so an active branch
    // carries no leftovers of an earlier archiving.
    it->second.ArchivedAt = archived ? now : base::Time();
    it->second.ArchiveReason = archived ? reason : "";
    return {};
  }));
  (void)JournalBranchOp(flags.Store, archived ? "branch-archive" : "branch-unarchive",
                        {{"artifactId", id}, {"branch", name}, {"reason", reason}});
  inv.Out << (archived ? "archived" : "unarchived") << " branch " << base::Quote(name)
          << " on artifact " << id << "\n";
  return {};
}

// Deleting takes two steps: the branch must have been archived by an earlier command. Only the
// index changes; the events remain in the log.
Error RunBranchDelete(Invocation& inv, const ArtifactFlags& flags) {
  const std::string& id = inv.Args[0];
  const std::string& name = inv.Args[1];
  tcf::Store store(flags.Store);
  TV_TRY_ERR(store.Init());
  if (name == tcf::kMainBranch) return base::NewError("the main branch cannot be deleted");
  FoundArtifact found = FindArtifactByID(store, id);
  if (!found.Found) return NotFound(id);
  TV_TRY_ERR(ChangeIndex(store, found, id, [&](tcf::BranchIndex& index) -> Error {
    auto it = index.Branches.find(name);
    if (it == index.Branches.end()) return NoSuchBranch(name, id);
    // Tested inside the update, so a branch that another process has unarchived in the meantime is
    // refused.
    if (!it->second.Archived) {
      return Errorf(
          "branch {} must be archived before delete; run `torvelin branch archive {} {}` first",
          base::Quote(name), id, name);
    }
    tcf::MarkBranchDeleted(index, name);
    return {};
  }));
  (void)JournalBranchOp(flags.Store, "branch-delete", {{"artifactId", id}, {"branch", name}});
  inv.Out << "deleted branch metadata for " << base::Quote(name)
          << " (event log retained for forensics)\n";
  return {};
}

}  // namespace

// Finds an event by its exact id or its full hash and returns the first match in the order
// ReadEvents gives. A shortened hash, like the one in a derived fork name, doesn't match as a
// hash. A read error is passed on as it is, apart from the "not found" error.
base::Result<tcf::Event> FindEventIn(const tcf::Store& store, std::string_view kind,
                                     const std::string& id, const std::string& ref) {
  TV_ASSIGN_OR_RETURN(std::vector<tcf::Event> events, store.ReadEvents(kind, id));
  for (tcf::Event& ev : events) {
    // The vector is local to this call, so the event can be moved out instead of copied.
    if (ev.EventID == ref || ev.Hash == ref) return std::move(ev);
  }
  return std::unexpected(Errorf("event {} not found in artifact {}", base::Quote(ref), id));
}

// Builds the event but doesn't append it, so a caller can still fill in fields first, as RunFork
// does with the origin agent and the rationale.
tcf::Event NewForkEvent(const std::string& id, const tcf::Event& source,
                        const std::string& branch) {
  return tcf::NewForkEvent(id, source, branch, "torvelin-cli", "torvelin-cli");
}

// The handlers capture flags by reference and read it when they run, after parsing has filled it.
// The caller must therefore keep that object alive as long as the commands can run.
void AddBranchCommands(Command& root, ArtifactFlags& flags) {
  Command& group = root.Add("branch", "Branch lifecycle commands");
  // The args count is the minimum the handler relies on: the handlers index inv.Args without
  // checking its size. Rename reads Args[0] to Args[2] and so needs 3; a smaller number would
  // allow a read past the end.
  auto add = [&](const char* use, const char* help, int args,
                 std::function<Error(Invocation&)> run) -> Command& {
    // Extra arguments are ignored.
    Command& c = group.Add(use, help, ArgRule::Range(args, -1), std::move(run));
    c.Flags().String("store", &flags.Store, "Canonical store root");
    return c;
  };
  Command& list = add("list <artifact-id>", "List branches for an artifact", 1,
                      [&flags](Invocation& inv) { return RunBranchList(inv, flags); });
  list.Flags().Bool("json", &flags.Json, "Emit JSON instead of table");
  list.Flags().Bool("include-archived", &flags.IncludeArchived,
                    "Also list branches that have been archived (default hides them)");
  Command& create =
      add("create <artifact-id> <branch-name>",
          "Create a new branch starting at an event (equivalent to `fork` without an agent target)",
          2, [&flags](Invocation& inv) { return RunBranchCreate(inv, flags); });
  create.Flags().String("from", &flags.From,
                        "Event ID or hash on the source branch to create from (required)");
  add("rename <artifact-id> <old> <new>",
      "Rename an existing branch (recorded as an index alias; event history is preserved)", 3,
      [&flags](Invocation& inv) { return RunBranchRename(inv, flags); });
  // Archive and unarchive share one handler, told apart by the boolean. The reason is the fixed
  // text "user", which also goes into the journal entry.
  add("archive <artifact-id> <branch-name>", "Archive a branch", 2,
      [&flags](Invocation& inv) { return SetBranchArchived(inv, flags, true, "user"); });
  add("unarchive <artifact-id> <branch-name>", "Revive an archived branch", 2,
      [&flags](Invocation& inv) { return SetBranchArchived(inv, flags, false, "user"); });
  add("delete <artifact-id> <branch-name>",
      "Delete an archived branch (only allowed after archive; events stay in the log)", 2,
      [&flags](Invocation& inv) { return RunBranchDelete(inv, flags); });
}

}  // namespace torvelin::cli
