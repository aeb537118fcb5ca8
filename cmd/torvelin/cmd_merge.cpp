// merge: joins one branch of an artifact into another by one "merge" event on the destination,
// whose payload the strategy takes from the source head, the destination head or the user's
// pick; without branches, every active branch into one destination the user chooses. The store
// refuses the append when the destination head moved since it was read, so a merge never lands
// on a head it did not see.

#include <fmt/format.h>

#include <istream>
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

// Merges branches of one artifact by appending merge events, either for one named pair or for all
// active branches in turn. RunMerge opens the store, finds the artifact and builds a Merger, which
// calls DoMerge for a pair, or RunNWay when no branch is named. RunNWay picks a destination, asks
// for consent and calls DoMerge once per source. DoMerge validates, chooses the payload, appends
// the event, and then refreshes the branch index and the journal. HumanDelta serves the branch
// listing, turning an instant into a rough age.
std::string HumanDelta(base::Time now, base::Time instant) {
  if (instant.IsZero()) return "\u2014";
  const int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(now.Sub(instant)).count();
  if (secs < 60) return fmt::format("{}s ago", secs);
  // Integer division rounds down: 119 seconds give "1m ago" and 7199 seconds give "1h ago".
  if (secs < 3600) return fmt::format("{}m ago", secs / 60);
  if (secs < 86400) return fmt::format("{}h ago", secs / 3600);
  return fmt::format("{}d ago", secs / 86400);
}

namespace {

using base::Error;
using base::Errorf;

// Fills both the source agent and the adapter version of a merge event, which is made by this
// command and not by an agent.
constexpr char kMergeProvenance[] = "torvelin-cli";

// The result of one merge as --json prints it, with the strategy actually used, so an empty flag
// shows up as fast-forward.
struct MergeReport {
  std::string ArtifactID;
  std::string From;
  std::string Into;
  std::string Strategy;

  static constexpr auto Fields() {
    using base::Field;
    using R = MergeReport;
    return std::tuple{Field("artifactId", &R::ArtifactID), Field("from", &R::From),
                      Field("into", &R::Into), Field("strategy", &R::Strategy)};
  }
};

// One merge run: the flags, the streams and the store it works on.
class Merger {
 public:
  // Keeps references to the invocation, flags and store, which must outlive the Merger; the kind
  // and ID are its own copies.
  Merger(Invocation& inv, const ArtifactFlags& flags, tcf::Store& store, std::string kind,
         std::string id)
      : inv_(inv), flags_(flags), store_(store), kind_(std::move(kind)), id_(std::move(id)) {}

  // Both names must already be in normalized form, since they are compared with stored branch
  // names as they are. The strategy may be empty.
  Error DoMerge(const std::string& from, const std::string& into, std::string strategy);
  Error RunNWay();

 private:
  // One line of input, or nullopt at its end.
  std::optional<std::string> ReadLine() {
    std::string line;
    if (!std::getline(inv_.In, line)) return std::nullopt;
    return line;
  }
  // Only "y" or "yes", in any case and with spaces around it, is consent; the end of input counts
  // as no.
  bool ReadYes() {
    auto line = ReadLine();
    if (!line) return false;
    const std::string answer = base::ToLower(base::TrimSpace(*line));
    return answer == "y" || answer == "yes";
  }
  struct Choice {
    // Points into the events passed to ManualResolve, so that vector must outlive the choice.
    const tcf::Event* Picked = nullptr;
    // Says how the pick was made; it goes into the merge event only when the user gave no --notes.
    std::string Note;
  };
  base::Result<Choice> ManualResolve(const std::vector<tcf::Event>& events, const std::string& from,
                                     const std::string& into);
  // The list must not be empty, because the fallbacks take its first entry. RunNWay calls it with
  // at least two.
  base::Result<std::string> PromptForBranch(const std::vector<tcf::BranchInfo>& active);

  Invocation& inv_;
  const ArtifactFlags& flags_;
  tcf::Store& store_;
  const std::string kind_;
  const std::string id_;
};

// An event without a branch name belongs to main.
bool OnBranch(const tcf::Event& ev, std::string_view branch) {
  const std::string_view own = ev.Branch.empty() ? std::string_view(tcf::kMainBranch) : ev.Branch;
  return own == branch;
}

std::string Short(std::string_view hash) { return std::string(hash.substr(0, 8)); }

base::Result<Merger::Choice> Merger::ManualResolve(const std::vector<tcf::Event>& events,
                                                   const std::string& from,
                                                   const std::string& into) {
  const tcf::Event* a = nullptr;
  const tcf::Event* b = nullptr;
  // The log is in append order, so the last event seen on a branch is its head; that is why the
  // loop does not stop at the first match.
  for (const tcf::Event& ev : events) {
    if (OnBranch(ev, from)) a = &ev;
    if (OnBranch(ev, into)) b = &ev;
  }
  if (a == nullptr) return std::unexpected(Errorf("branch {} empty", base::Quote(from)));
  if (b == nullptr) return std::unexpected(Errorf("branch {} empty", base::Quote(into)));
  // --accept settles the pick before anything is printed or read, and a value other than "from" or
  // "into" is an error, not a reason to ask.
  if (!flags_.Accept.empty()) {
    if (flags_.Accept == "from") return Choice{a, "accepted from-side via --accept"};
    if (flags_.Accept == "into") return Choice{b, "accepted into-side via --accept"};
    return std::unexpected(base::NewError("--accept must be \"from\" or \"into\""));
  }
  inv_.Out << "Manual merge resolver \u2014 divergent heads:\n"
           << "  A) " << Short(a->Hash) << " (from " << from
           << "): " << base::TrimSpace(a->Payload.Bytes) << "\n"
           << "  B) " << Short(b->Hash) << " (into " << into
           << "): " << base::TrimSpace(b->Payload.Bytes) << "\n"
           << "Pick [A/B]: " << std::flush;
  // End of input becomes an empty answer, which picks A, the source side. Lower case works too,
  // because the answer is upper-cased first.
  const std::string answer = base::ToUpper(base::TrimSpace(ReadLine().value_or("")));
  if (answer.empty() || answer == "A") return Choice{a, "picked A (from-side) interactively"};
  if (answer == "B") return Choice{b, "picked B (into-side) interactively"};
  return std::unexpected(Errorf("invalid pick {}", base::Quote(answer)));
}

// Whether into's history is a proper beginning of from's: each branch seen as the linear history
// it shows (main up to the fork point, then its own events), so that a branch forked from main's
// head and extended since can be fast-forwarded into main.
base::Result<bool> IsStrictPrefix(const tcf::Store& store, std::string_view kind,
                                  std::string_view id, const std::string& from,
                                  const std::string& into) {
  TV_ASSIGN_OR_RETURN(std::vector<tcf::Event> d,
                      tcf::ProjectEventsForBranch(store, kind, id, into, {}));
  TV_ASSIGN_OR_RETURN(std::vector<tcf::Event> f,
                      tcf::ProjectEventsForBranch(store, kind, id, from, {}));
  // A destination that shows no events is a beginning of any history.
  if (d.empty()) return true;
  // Equal length is refused as well, since the source must have something to add. With into e1 e2,
  // a source e1 e2 e3 passes, e1 e2 fails here, and e1 e4 e5 fails in the loop at index 1.
  if (f.size() <= d.size()) return false;
  for (size_t i = 0; i < d.size(); ++i) {
    if (d[i].Hash != f[i].Hash) return false;
  }
  return true;
}

// Every check and the choice of payload come before the append, so a refused merge leaves the log
// as it was. Each call reads the heads and events afresh, which lets RunNWay call it repeatedly on
// one destination.
Error Merger::DoMerge(const std::string& from, const std::string& into, std::string strategy) {
  if (strategy.empty()) strategy = "fast-forward";
  if (strategy != "fast-forward" && strategy != "manual" && strategy != "ours" &&
      strategy != "theirs") {
    return Errorf("unknown strategy {} (allowed: fast-forward, manual, ours, theirs)",
                  base::Quote(strategy));
  }
  TV_ASSIGN_OR_RETURN_ERR(std::string from_head, store_.HeadHashByBranch(kind_, id_, from));
  if (from_head.empty()) return Errorf("source branch {} has no events", base::Quote(from));
  TV_ASSIGN_OR_RETURN_ERR(std::string into_head, store_.HeadHashByBranch(kind_, id_, into));
  // Main is accepted as a destination even before it has events; any other branch without a head
  // is taken as misspelled or missing.
  if (into_head.empty() && into != tcf::kMainBranch) {
    return Errorf("destination branch {} does not exist on artifact {}", base::Quote(into), id_);
  }
  TV_ASSIGN_OR_RETURN_ERR(std::vector<tcf::Event> events, store_.ReadEvents(kind_, id_));
  const tcf::Event* source = nullptr;
  for (const tcf::Event& ev : events) {
    if (ev.Hash == from_head) source = &ev;
  }
  if (source == nullptr) return Errorf("source head event {} not found in log", from_head);

  // Only fast-forward needs the prefix check. The other strategies state which payload wins, so
  // the histories may have diverged.
  if (strategy == "fast-forward") {
    TV_ASSIGN_OR_RETURN_ERR(bool prefix, IsStrictPrefix(store_, kind_, id_, from, into));
    if (!prefix) {
      return Errorf(
          "fast-forward merge refused: branch {} is not a strict prefix of {} (use --strategy "
          "manual or theirs)",
          base::Quote(into), base::Quote(from));
    }
  }
  base::RawJSON payload;
  // The user's own notes take precedence; the resolver's note fills in only when these are empty.
  std::string notes = flags_.Notes;
  if (strategy == "fast-forward" || strategy == "theirs") {
    payload = source->Payload;
  } else if (strategy == "ours") {
    const tcf::Event* dest = nullptr;
    for (const tcf::Event& ev : events) {
      // An empty head must match nothing, so "ours" is refused when main has no event whose
      // payload could be kept.
      if (!into_head.empty() && ev.Hash == into_head) {
        dest = &ev;
        break;
      }
    }
    if (dest == nullptr) return Errorf("destination head event {} not found in log", into_head);
    payload = dest->Payload;
  } else {
    TV_ASSIGN_OR_RETURN_ERR(Choice choice, ManualResolve(events, from, into));
    // Copied here, while the events that the pick points into are still alive.
    payload = choice.Picked->Payload;
    if (notes.empty()) notes = choice.Note;
  }

  tcf::Event merge;
  merge.EventID = tcf::NewID();
  merge.ArtifactID = id_;
  merge.Type = tcf::kEventTypeMerge;
  merge.Timestamp = base::RealClock().Now().UTC();
  merge.Provenance.SourceAgent = kMergeProvenance;
  merge.Provenance.AdapterVersion = kMergeProvenance;
  merge.Payload = std::move(payload);
  // The parent is the destination head read at the start, which is what lets the store notice that
  // it has moved. It is empty when main has no events yet.
  merge.ParentHash = into_head;
  merge.Branch = into;
  // ParentHash links only to the destination side; the source name and head hash record where the
  // merge came from.
  merge.MergeFromBranch = from;
  merge.MergeFromHash = from_head;
  merge.MergeStrategy = strategy;
  merge.MergeResolutionNotes = notes;
  TV_TRY_ERR(store_.AppendEvent(kind_, std::move(merge)));
  // By now the merge event is in the log, so an error here means that the index was not refreshed,
  // not that the merge was undone. The journal entry that follows is best effort: its result is
  // dropped and cannot fail the merge.
  if (tcf::BranchIndexRefresh r = tcf::RefreshBranchIndex(store_, kind_, id_); r.Err) return r.Err;
  (void)JournalBranchOp(flags_.Store, "merge",
                        {{"artifactId", id_},
                         {"from", from},
                         {"into", into},
                         {"strategy", strategy},
                         {"fromHead", from_head},
                         {"intoHead", into_head}});
  if (flags_.Json) {
    TV_ASSIGN_OR_RETURN_ERR(std::string line,
                            base::EncodeJson(MergeReport{id_, from, into, strategy}));
    inv_.Out << line << "\n";
  } else {
    inv_.Out << "merged " << from << " \u2192 " << into << " on " << id_
             << " (strategy: " << strategy << ")\n";
  }
  return {};
}

base::Result<std::string> Merger::PromptForBranch(const std::vector<tcf::BranchInfo>& active) {
  // Without prompts main is chosen when it is active, otherwise the first branch listed.
  if (flags_.NonInteractive) {
    for (const tcf::BranchInfo& b : active) {
      if (b.Name == tcf::kMainBranch) return b.Name;
    }
    return active.front().Name;
  }
  inv_.Out << "Which branch should become the destination?\n";
  for (size_t i = 0; i < active.size(); ++i) {
    inv_.Out << (active[i].Name == tcf::kMainBranch ? "> " : "  ") << (i + 1) << ") "
             << active[i].Name << "\n";
  }
  inv_.Out << "Pick [1]: " << std::flush;
  const std::string answer(base::TrimSpace(ReadLine().value_or("")));
  // An empty answer or the end of input takes entry 1, as the prompt shows.
  if (answer.empty()) return active.front().Name;
  for (size_t i = 0; i < active.size(); ++i) {
    // Entries are numbered from 1, so "2" means active[1]; the exact branch name works as well.
    if (answer == std::to_string(i + 1) || answer == active[i].Name) return active[i].Name;
  }
  return std::unexpected(Errorf("invalid selection {}", base::Quote(answer)));
}

// Merges every active branch into one destination, one DoMerge per source. The plan is printed and
// confirmed before the first append.
Error Merger::RunNWay() {
  TV_ASSIGN_OR_RETURN_ERR(std::vector<tcf::BranchInfo> branches,
                          tcf::ListBranches(store_, kind_, id_, false));
  std::vector<tcf::BranchInfo> active;
  for (tcf::BranchInfo& b : branches) {
    // Archived branches and those already merged elsewhere take no part, neither as source nor as
    // destination.
    if (!b.Archived && b.MergedInto.empty()) active.push_back(std::move(b));
  }
  // One branch has to be the destination and at least one other the source.
  if (active.size() < 2) return base::NewError("fewer than 2 active branches; nothing to merge");
  // Read once, so that all the ages in the list are measured from the same instant.
  const base::Time now = base::RealClock().Now();
  inv_.Out << "Detected " << active.size() << " diverging branches:\n";
  for (const tcf::BranchInfo& b : active) {
    inv_.Out << "  " << base::PadRight(b.Name, 32) << "  (head: " << Short(b.Head)
             << "..., last event " << HumanDelta(now, b.LastEventAt) << ", " << b.EventCount
             << " events)\n";
  }
  TV_ASSIGN_OR_RETURN_ERR(std::string into, PromptForBranch(active));
  std::vector<std::string> sources;
  for (const tcf::BranchInfo& b : active) {
    if (b.Name != into) sources.push_back(b.Name);
  }
  std::string joined;
  for (const std::string& s : sources) joined += (joined.empty() ? "" : ", ") + s;
  inv_.Out << "Will merge " << joined << " into " << base::Quote(into) << " in that order.\n";
  if (!flags_.NonInteractive) {
    inv_.Out << "Continue? [y/N] " << std::flush;
    if (!ReadYes()) return base::NewError("aborted");
  }
  // DoMerge would turn an empty strategy into fast-forward, which suits a single source: after the
  // first merge the destination holds a merge event that the next source's history lacks, and the
  // prefix check would refuse it.
  const std::string strategy = flags_.Strategy.empty() ? "manual" : flags_.Strategy;
  // Sources merge in listing order, each onto the event the previous one left: if main's head is
  // m2, the first merge event has parent m2 and the second has the first as its parent. A failure
  // stops the loop, and the merges already appended stay.
  for (const std::string& from : sources) {
    if (Error err = DoMerge(from, into, strategy)) {
      return Errorf("merge {} \u2192 {}: {}", from, into, base::W(err));
    }
  }
  inv_.Out << "merged " << sources.size() << " branch(es) into " << base::Quote(into) << "\n";
  return {};
}

// Two branch names select a single merge and none selects N-way mode; just one is an error, so a
// forgotten flag cannot start a merge of all branches.
Error RunMerge(Invocation& inv, const ArtifactFlags& flags) {
  const std::string& id = inv.Args[0];
  tcf::Store store(flags.Store);
  TV_TRY_ERR(store.Init());
  FoundArtifact found = FindArtifactByID(store, id);
  if (!found.Found) return Errorf("artifact {} not found in any kind", id);
  Merger merger(inv, flags, store, found.Kind, id);
  if (!flags.From.empty() && !flags.Into.empty()) {
    TV_ASSIGN_OR_RETURN_ERR(std::string from, tcf::NormalizeBranchName(flags.From));
    TV_ASSIGN_OR_RETURN_ERR(std::string into, tcf::NormalizeBranchName(flags.Into));
    return merger.DoMerge(from, into, flags.Strategy);
  }
  if (flags.From.empty() && flags.Into.empty()) return merger.RunNWay();
  return base::NewError("--from and --into are both required (or omit both for N-way mode)");
}

}  // namespace

// The handler keeps a reference to the shared flags and reads them when the command runs, so they
// must outlive the command tree.
void AddMergeCommand(Command& root, ArtifactFlags& flags) {
  Command& merge =
      root.Add("merge <artifact-id>", "Merge one branch into another", ArgRule::Exactly(1),
               [&flags](Invocation& inv) { return RunMerge(inv, flags); });
  merge.Long =
      "Combine two branches of an artifact. Supported strategies:\n\n"
      "  fast-forward (default): --into must be a strict prefix of --from; the merge event\n"
      "  records the --from head's payload on --into.\n\n"
      "  manual: an interactive resolver shows both heads and asks which side to keep\n"
      "  (--accept from|into answers it without a prompt).\n\n"
      "  ours: keeps the payload of the --into head.\n\n"
      "  theirs: adopts the payload of the --from head.\n\n"
      "Without --from and --into (N-way mode) every active branch is listed, you pick the\n"
      "destination, and every other active branch is merged into it in turn with --strategy\n"
      "(manual when it is given empty); --non-interactive picks main and does not ask.";
  merge.Flags().String("store", &flags.Store, "Canonical store root");
  merge.Flags().String("from", &flags.From, "Source branch (events come from here)");
  merge.Flags().String("into", &flags.Into, "Destination branch (the merge event lives here)");
  merge.Flags().String("strategy", &flags.Strategy,
                       "Merge strategy: fast-forward (default), manual, ours, theirs");
  merge.Flags().String("notes", &flags.Notes,
                       "Free-text resolution notes recorded on the merge event");
  merge.Flags().String("accept", &flags.Accept,
                       "Non-interactive resolver hint: \"from\" or \"into\" (testing / CI)");
  merge.Flags().Bool("json", &flags.Json, "Emit JSON instead of plain text");
  merge.Flags().Bool("non-interactive", &flags.NonInteractive,
                     "Disable confirmation/destination prompts (uses safe defaults)");
}

}  // namespace torvelin::cli
