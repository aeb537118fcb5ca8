// gc: the manual retention pass over the canonical store (attachment eviction and blob
// collection, snapshots, pruning), or its dry run, with its report.

#include <ostream>

#include "cmd/torvelin/artifact_services.h"
#include "cmd/torvelin/curation_cmds.h"
#include "internal/base/paths.h"
#include "internal/blobstore/blob_store.h"
#include "internal/retention/gc_run.h"
#include "internal/retention/pressure.h"
#include "internal/tcf/core/store.h"

namespace torvelin::cli {

// Runs one retention pass over a store and prints its report. RunGCPass opens the store, resolves
// the retention settings and hands both to RunGC along with the blob store, then writes the result
// as JSON or Markdown. AddGCCommand binds it to the gc command. A failed pass returns its error
// before anything is printed.
base::Error RunGCPass(Invocation& inv, const std::string& store_root, bool dry_run,
                      bool force_local_only, bool json) {
  tcf::Store store(store_root);
  TV_TRY_ERR(store.Init());
  // Blobs live inside the store root: "/s" gives "/s/blobs".
  blobstore::Store blobs{base::filepath::Join({store_root, "blobs"})};
  // The default layer files and the environment, whatever path flags a parent command has.
  TV_ASSIGN_OR_RETURN_ERR(retention::Config settings, ResolveRetentionConfig(ConfigFlags{}));
  const retention::NoPeerAck no_peer_ack;
  retention::GCRunResult res = retention::RunGC(base::Background(), store, blobs, dry_run,
                                                force_local_only, &no_peer_ack, settings);
  if (res.Err) return res.Err;
  if (json) {
    TV_ASSIGN_OR_RETURN_ERR(std::string text, res.Report.MarshalJSON());
    inv.Out << text << "\n";
  } else {
    inv.Out << res.Report.MarshalMarkdown();
  }
  // Flushing first brings a buffered write error into the stream's state, so the check below can
  // see it. The pass itself is already over by then, so that error concerns only the report.
  inv.Out.flush();
  if (!inv.Out) return base::NewError("write gc report: write failed");
  return {};
}

// The handler captures flags by reference and reads them when the command runs, after parsing, so
// flags must outlive root.
void AddGCCommand(Command& root, CurationFlags& flags) {
  Command& gc =
      root.Add("gc", "Manual retention pass: evict attachments, GC blobs, snapshot, prune",
               ArgRule::None(), [&flags](Invocation& inv) {
                 return RunGCPass(inv, flags.Store, flags.DryRun, flags.ForceLocalOnly, flags.Json);
               });
  gc.Long =
      "Runs the retention pass in order: evicts old attachment bytes and collects unreferenced "
      "blobs; snapshots the artifacts whose following prune is allowed; prunes the history "
      "before the snapshots into the compacted layer.\n\nHistory compaction is skipped unless "
      "--force-local-only is given, because no per-device acknowledgement exists yet. Snapshot "
      "and prune are both skipped while retention.keep_last_n_snapshots is \"all\". --dry-run "
      "writes nothing.";
  gc.Flags().String("store", &flags.Store, "Canonical store root");
  gc.Flags().Bool("dry-run", &flags.DryRun, "Report what gc would do without writing anything");
  gc.Flags().Bool("force-local-only", &flags.ForceLocalOnly,
                  "Authorize history-compaction prunes without per-device ACK (single-device "
                  "stores only)");
  gc.Flags().Bool("json", &flags.Json, "Emit the GCReport as JSON instead of Markdown");
}

}  // namespace torvelin::cli
