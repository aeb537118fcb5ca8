// snapshot and snapshot list: a snapshot event taken on demand, and the snapshot events of an
// artifact's whole history.

#include <ostream>

#include "cmd/torvelin/branch_journal.h"
#include "cmd/torvelin/curation_cmds.h"
#include "internal/base/text.h"
#include "internal/retention/snapshots.h"
#include "internal/tcf/core/store.h"

namespace torvelin::cli {
namespace {

using base::Error;
using base::Errorf;

// Appends a snapshot event to one artifact's log, or prints the snapshot events that log already
// holds. Both run functions start alike: they initialise the store at the given root, then turn
// the bare ID into a kind through KindOf, since the store calls that follow need kind and ID
// together. An ID found in no kind ends the command there, before an event is created or read.
base::Result<std::string> KindOf(const tcf::Store& store, const std::string& id) {
  FoundArtifact found = FindArtifactByID(store, id);
  if (!found.Found) return std::unexpected(Errorf("artifact {} not found in any kind", id));
  return found.Kind;
}

Error RunSnapshot(Invocation& inv, const CurationFlags& flags) {
  const std::string& id = inv.Args[0];
  tcf::Store store(flags.Store);
  TV_TRY_ERR(store.Init());
  TV_ASSIGN_OR_RETURN_ERR(std::string kind, KindOf(store, id));
  TV_ASSIGN_OR_RETURN_ERR(tcf::Event ev,
                          retention::CreateSnapshot(base::Background(), store, kind, id));
  inv.Out << "created snapshot " << ev.EventID << " (state " << ev.SnapshotState << ")\n";
  return {};
}

// Reads the compacted layer as well, so a snapshot that pruning has moved there is still listed.
Error RunSnapshotList(Invocation& inv, const CurationFlags& flags) {
  const std::string& id = inv.Args[0];
  tcf::Store store(flags.Store);
  TV_TRY_ERR(store.Init());
  TV_ASSIGN_OR_RETURN_ERR(std::string kind, KindOf(store, id));
  TV_ASSIGN_OR_RETURN_ERR(std::vector<tcf::Event> events,
                          store.ReadEventsIncludingCompacted(kind, id));
  std::string text;
  base::TabWriter tw(&text, 0, 2, 2, ' ');
  tw.Write("EVENT\tTIMESTAMP\tSTATE\n");
  // Counted separately because the header is already in the table, so the table itself can't tell
  // whether a snapshot was found.
  int rows = 0;
  for (const tcf::Event& ev : events) {
    if (ev.Type != tcf::kEventTypeSnapshot) continue;
    // Converted to UTC so that the output doesn't depend on the time zone of the machine.
    tw.Write(ev.EventID + "\t" + base::FormatRFC3339(ev.Timestamp.UTC()) + "\t" + ev.SnapshotState +
             "\n");
    ++rows;
  }
  // Returns without printing text, so the header written above never appears on its own.
  if (rows == 0) {
    inv.Out << "no snapshot events on " << kind << " " << id << "\n";
    return {};
  }
  // Must come before text is printed: the column widths depend on all rows, and text is complete
  // only after the flush.
  tw.Flush();
  inv.Out << text;
  return {};
}

}  // namespace

void AddSnapshotCommands(Command& root, CurationFlags& flags) {
  Command& snapshot =
      root.Add("snapshot <artifact-id>", "Create a snapshot event on demand (bounds replay cost)",
               ArgRule::Exactly(1), [&flags](Invocation& inv) { return RunSnapshot(inv, flags); });
  snapshot.Long =
      "Append a snapshot event to an artifact's log. It carries the SHA-256 of the latest\n"
      "materialized payload in its snapshot state. Snapshots bound the cost of replaying a log\n"
      "and are what retention pruning needs: pruning moves every event strictly before the most\n"
      "recent snapshot into the compacted layer. The kind is found by probing each kind for the\n"
      "ID.";
  snapshot.Flags().String("store", &flags.Store, "Canonical store root");
  Command& list = snapshot.Add("list <artifact-id>",
                               "List the snapshot events on an artifact's log", ArgRule::Exactly(1),
                               [&flags](Invocation& inv) { return RunSnapshotList(inv, flags); });
  list.Long =
      "Print every snapshot event of an artifact's log, the compacted layer included, with its\n"
      "event ID, timestamp and snapshot state hash. The kind is found by probing each kind for\n"
      "the ID.";
  // The --store flag of snapshot is an ordinary one and isn't inherited, so list registers its own
  // on the same variable.
  list.Flags().String("store", &flags.Store, "Canonical store root");
}

}  // namespace torvelin::cli
