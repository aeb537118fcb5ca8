// pending list and orphans: project-scoped artifacts whose project is not linked here, and the
// artifacts an agent's native file no longer backs.

#include <fmt/format.h>

#include <ostream>

#include "cmd/torvelin/artifact_cmds.h"
#include "internal/base/json.h"
#include "internal/base/paths.h"
#include "internal/base/text.h"
#include "internal/pending/pending.h"
#include "internal/project/registry.h"
#include "internal/tcf/annotate/orphans.h"
#include "internal/tcf/core/store.h"

namespace torvelin::cli {
namespace {

using base::Error;
using base::Errorf;

// Lists and cleans up artifacts that lack a local home, reading the canonical store afresh on each
// run. The pending handler compares the store with the registry loaded from projects.json in the
// state directory, while the orphan handlers work on the records that ListOrphans returns. Each
// handler builds its own store and must call Init before reading from it. All of them take their
// options from one ArtifactFlags object, which the registered lambdas hold by reference, so that
// object must outlive the command tree.
Error RunPendingList(Invocation& inv, const ArtifactFlags& flags) {
  tcf::Store store(flags.Store);
  if (Error err = store.Init()) return Errorf("pending list: init store: {}", base::W(err));
  auto registry = project::NewRegistry(base::filepath::Join({flags.StateDir, "projects.json"}));
  if (!registry) return Errorf("pending list: open registry: {}", base::W(registry.error()));
  TV_ASSIGN_OR_RETURN_ERR(std::vector<pending::Project> projects,
                          pending::List(&store, registry->get()));
  // JSON is handled before the empty check, so a run with no projects still prints an encoded
  // document and not the placeholder sentence.
  if (flags.Json) {
    base::JsonWriteOptions opts;
    opts.Indent = true;
    TV_ASSIGN_OR_RETURN_ERR(std::string text, base::EncodeJson(projects, opts));
    inv.Out << text << "\n";
    return {};
  }
  if (projects.empty()) {
    inv.Out << "(no pending projects)\n";
    return {};
  }
  // Header and rows share the same column widths. An ID longer than 45 characters is not cut, it
  // only pushes its own row to the right.
  inv.Out << fmt::format("{:<45}  {:>5}  {}\n", "PROJECT ID", "COUNT", "SAMPLE PATH");
  for (const pending::Project& p : projects) {
    inv.Out << fmt::format("{:<45}  {:>5}  {}\n", p.ID, p.ArtifactCount, p.SamplePath);
  }
  inv.Out << "\nLink a project locally to materialize its pending artifacts:\n"
          << "  torvelin project link <project-id> <local-path>\n";
  return {};
}

Error RunOrphansList(Invocation& inv, const ArtifactFlags& flags) {
  tcf::Store store(flags.Store);
  TV_TRY_ERR(store.Init());
  tcf::OrphanListing listing = tcf::ListOrphans(store);
  // An error discards the records that came with it, so a partial listing is never shown as
  // complete.
  if (listing.Err) return listing.Err;
  if (flags.Json) {
    TV_ASSIGN_OR_RETURN_ERR(std::string text, base::EncodeJson(listing.Records));
    inv.Out << text << "\n";
    return {};
  }
  if (listing.Records.empty()) {
    inv.Out << "(no orphans)\n";
    return {};
  }
  for (const tcf::OrphanRecord& r : listing.Records) {
    // One record can be orphaned in several agents, and each pairing gets its own line: a record
    // with two agents prints two lines.
    for (const auto& [agent, entry] : r.ByAgent) {
      inv.Out << r.Kind << "/" << r.ArtifactID << "  agent=" << agent
              << "  detected=" << base::FormatRFC3339(entry.DetectedAt.UTC()) << "\n";
    }
  }
  return {};
}

Error RunOrphansClean(Invocation& inv, const ArtifactFlags& flags) {
  // Indexing without a check relies on the command being registered with ArgRule::Exactly(1).
  const std::string& agent = inv.Args[0];
  tcf::Store store(flags.Store);
  TV_TRY_ERR(store.Init());
  tcf::OrphanListing listing = tcf::ListOrphans(store);
  if (listing.Err) return listing.Err;
  int cleared = 0;
  for (const tcf::OrphanRecord& r : listing.Records) {
    // Records without a marker for this agent are passed over, so an unknown agent name ends in
    // success with a count of 0.
    if (!r.ByAgent.contains(agent)) continue;
    // The first failure ends the run before the count is printed. Records handled earlier are not
    // restored, and a rerun starts from a new listing.
    TV_TRY_ERR(tcf::ClearOrphan(store, r.ArtifactID, agent));
    ++cleared;
  }
  inv.Out << "cleared " << cleared << " orphan marker(s) for agent " << base::Quote(agent)
          << " (native files were NOT removed \u2014 see `torvelin orphans list` for the full "
             "path)\n";
  return {};
}

}  // namespace

void AddPendingOrphanCommands(Command& root, ArtifactFlags& flags) {
  Command& pend =
      root.Add("pending", "Manage project-scope artifacts whose project isn't linked locally");
  pend.Long =
      "pending list enumerates project-scope artifacts whose canonical project ID has no entry\n"
      "in the local project registry. The state is computed from the canonical store and the\n"
      "registry; there is no separate staging directory.\n\n"
      "Artifacts land here when the daemon imports a project-scope file from a directory whose\n"
      "project (its repository remote, or the ID derived from its path) has not been linked\n"
      "with \"torvelin project init\" or \"torvelin project link\". Linking the project makes\n"
      "the daemon's next fan-out export the pending artifacts to the linked path.";
  // Both options sit on the parent as persistent flags, and list adds only --json, although its
  // handler needs StateDir and Store.
  pend.PersistentFlags().String("state-dir", &flags.StateDir,
                                "daemon state directory (contains projects.json)");
  pend.PersistentFlags().String("store", &flags.Store, "canonical store root directory");
  Command& plist =
      pend.Add("list", "List pending projects (project ID + artifact count + sample source path)",
               ArgRule::Any(), [&flags](Invocation& inv) { return RunPendingList(inv, flags); });
  plist.Flags().Bool("json", &flags.Json, "emit machine-readable JSON");

  Command& orphans = root.Add("orphans", "Inspect and clean orphaned artifacts");
  Command& olist =
      orphans.Add("list", "List artifacts marked as orphaned in one or more agents", ArgRule::Any(),
                  [&flags](Invocation& inv) { return RunOrphansList(inv, flags); });
  // Here --store is bound on each subcommand and not on the parent, so a new orphans subcommand
  // has to bind it too.
  olist.Flags().String("store", &flags.Store, "Canonical store root");
  olist.Flags().Bool("json", &flags.Json, "Emit JSON instead of plain text");
  Command& clean = orphans.Add(
      "clean <agent>",
      "Clear orphan markers for one agent (does NOT delete native files; user must remove them)",
      ArgRule::Exactly(1), [&flags](Invocation& inv) { return RunOrphansClean(inv, flags); });
  clean.Flags().String("store", &flags.Store, "Canonical store root");
  // Accepted for symmetry with list; the answer is always its text line.
  clean.Flags().Bool("json", &flags.Json, "Emit JSON instead of plain text");
}

}  // namespace torvelin::cli
