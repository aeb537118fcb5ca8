// The one-shot export: every artifact that one agent produced, written once into another agent
// through the same target policy, recursion guard and bookkeeping as the fan-out.

#include <algorithm>

#include "internal/adapter/errors.h"
#include "internal/base/file_util.h"
#include "internal/base/paths.h"
#include "internal/base/text.h"
#include "internal/sync/writer.h"
#include "internal/tcf/annotate/orphans.h"

namespace torvelin::syncd {

// Walks the store kind by kind and picks out the artifacts whose first event came from one agent,
// asking the target adapter where each belongs. An unknown target, a failed listing or a failed
// event read ends the call with an error and no report, though files written before that stay.
// Trouble with a single artifact is only counted, so a returned report can still hold Errors above
// zero. The bookkeeping after a write runs only once the export has succeeded.
base::Result<ExportOnceReport> Writer::ExportOnce(const base::Context& ctx, const std::string& from,
                                                  const std::string& to,
                                                  const std::string& context_dir,
                                                  const ExportOnceOptions& opts) {
  adapter::Adapter* target = core_.AdapterNamed(to);
  if (target == nullptr) {
    return std::unexpected(base::Errorf("syncd: no adapter {}", base::Quote(to)));
  }
  ExportOnceReport report;
  for (std::string_view kind : tcf::kAllKinds) {
    auto listed = cfg_.Store->ListArtifacts(kind);
    if (!listed) return std::unexpected(base::Errorf("list {}: {}", kind, base::W(listed.error())));
    size_t done = 0;
    for (const tcf::Artifact& art : *listed) {
      ++done;
      // Counts come before the source filter, so done climbs to the full listing even if few
      // artifacts match.
      if (opts.Progress) opts.Progress(kind, done, listed->size());
      auto events = cfg_.Store->ReadEvents(kind, art.ArtifactID);
      if (!events) {
        return std::unexpected(
            base::Errorf("read events {}/{}: {}", kind, art.ArtifactID, base::W(events.error())));
      }
      // The first event decides the origin, so later edits by other agents don't change it.
      // Artifacts passed over here, including those without events, get neither a count nor a
      // note.
      if (events->empty() || events->front().Provenance.SourceAgent != from) continue;
      // The decision the fan-out and the deferred drain reach for this target.
      TargetDecision gate = policy_.DecideTargetFor(to, from, false, art);
      if (gate.Withheld()) {
        ++report.Skipped;
        report.Notes.push_back({art, "withheld: " + gate.Reason.Code});
        continue;
      }
      auto native = target->NativePath(art, context_dir);
      if (!native) {
        ++report.Skipped;
        report.Notes.push_back({art, "NativePath: " + native.error().Message()});
        continue;
      }
      // A successful result may still hold no path, which counts as skipped, not as an error.
      if (!*native) {
        ++report.Skipped;
        report.Notes.push_back({art, to + " does not support kind=" + std::string(kind)});
        continue;
      }
      const std::string& path = **native;
      if (base::Error err = base::MkdirAll(base::filepath::Dir(path), 0755)) {
        ++report.Errors;
        report.Notes.push_back({art, "mkdir: " + err.Message()});
        continue;
      }
      // Marked before the file changes; a failed export hands the same value back to Unmark.
      const uint64_t mark = guard_->Mark(path);
      if (base::Error err = ExportArtifactValue(*target, ctx, *cfg_.Store, art, path)) {
        guard_->Unmark(path, mark);
        if (base::Is(err, adapter::ErrArtifactTombstoned)) {
          ++report.Tombstoned;
        } else if (base::Is(err, adapter::ErrBlankMemoryKept)) {
          ++report.Skipped;
          report.Notes.push_back({art, "kept: " + err.Message()});
        } else {
          ++report.Errors;
          report.Notes.push_back({art, "Export: " + err.Message()});
        }
        continue;
      }
      // The fan-out checks a destination against what was recorded here before it overwrites the
      // file.
      fingerprints_.RecordDestHash(path);
      (void)cfg_.Store->UpdateArtifactRecord(
          kind, art.ArtifactID, [&](tcf::Artifact& a) -> base::Result<bool> {
            auto& s = a.SyncedAgents;
            if (std::find(s.begin(), s.end(), to) != s.end()) {
              return false;
            }
            // Inserting at the upper bound keeps a sorted list sorted: adding b to a, c gives a,
            // b, c.
            s.insert(std::upper_bound(s.begin(), s.end(), to), to);
            return true;
          });
      (void)tcf::ClearOrphan(*cfg_.Store, art.ArtifactID, to);
      notes_.RecordAdapterSuccess(to);
      ++report.Exported;
      if (opts.Verbose) report.Notes.push_back({art, "ok \u2192 " + path});
    }
  }
  return report;
}

}  // namespace torvelin::syncd
