// retention show/set/preview/prune/restore: the retention settings of the layered configuration,
// a dry run of the retention pass, pruning with a grace period, and the extraction of a compacted
// event for inspection.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ostream>

#include "cmd/torvelin/artifact_services.h"
#include "cmd/torvelin/curation_cmds.h"
#include "internal/base/clock.h"
#include "internal/base/file_util.h"
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/config/edit.h"
#include "internal/config/schema.h"
#include "internal/retention/prune.h"
#include "internal/retention/retention_config.h"
#include "internal/tcf/core/store.h"

namespace torvelin::cli {
namespace {

using base::Error;
using base::Errorf;

// Lists the retention.* keys of the merged configuration, each with the layer its value came from.
// Invalid settings only cause a warning on the error stream; the table still prints, since it
// shows where the bad value was set.
Error RunRetentionShow(Invocation& inv, const CurationFlags& flags) {
  TV_ASSIGN_OR_RETURN_ERR(config::Effective cfg, LoadConfig(flags.Config));
  if (auto settings = retention::Load(cfg)) {
    if (Error err = settings->Validate()) inv.Err << "WARN: " << err.Message() << "\n";
  }
  std::string text;
  base::TabWriter tw(&text, 0, 2, 2, ' ');
  tw.Write("KEY\tVALUE\tFROM\n");
  for (const std::string& key : cfg.Keys()) {
    if (!key.starts_with("retention.")) continue;
    config::Lookup v = cfg.Get(key);
    tw.Write(key + "\t" + v.Value + "\t" + v.From.String() + "\n");
  }
  // The text is used only after the flush, because the writer may hold cells back until it knows
  // the column widths.
  tw.Flush();
  inv.Out << text;
  return {};
}

// Checks the new value in memory before the user's file is touched. The schema sees this key
// alone, in a configuration built for the purpose, so problems in other configured keys do not
// block the change.
Error RunRetentionSet(Invocation& inv, const CurationFlags& flags) {
  const std::string& key = inv.Args[0];
  const std::string& value = inv.Args[1];
  // The dot is part of the test: "retention" and "retentionx" are both refused.
  if (!key.starts_with("retention.")) {
    return Errorf("retention set: key must be a retention.* key, got {}", base::Quote(key));
  }
  config::Effective one;
  one.Set(key, value, config::kLayerUser);
  config::SchemaReport report = config::SchemaValidate(one);
  // A key the schema does not list only draws a warning and is still written. Problems stop the
  // command, but all of them are printed first, so the user sees more than the final count.
  for (const std::string& w : report.Unlisted) inv.Err << "WARN: " << w << "\n";
  for (const std::string& p : report.Problems) inv.Err << "ERR : " << p << "\n";
  if (!report.Problems.empty()) {
    return Errorf("retention set: {} schema violation(s) for {}", report.Problems.size(), key);
  }
  TV_ASSIGN_OR_RETURN_ERR(std::string path, ResolveLayerPath(flags.Config, "user"));
  TV_TRY_ERR(config::SetKey(path, key, value));
  inv.Out << "wrote " << key << " = " << value << "   (in user layer at " << path << ")\n";
  return {};
}

// Runs over each artifact of each kind and adds up the results. A store that does not open or a
// kind that cannot be listed ends the run, with earlier artifacts already pruned. A failure on a
// single artifact is reported on the error stream and skipped, and the command still returns
// success.
Error RunRetentionPrune(Invocation& inv, const CurationFlags& flags) {
  tcf::Store store(flags.Store);
  TV_TRY_ERR(store.Init());
  // The configured pin tags spare artifacts here as in every retention pass; settings that do not
  // load leave "pinned" and "keep-forever".
  if (auto settings = ResolveRetentionConfig(flags.Config)) {
    // Must happen before the loop: PruneArtifact receives the store but not the settings, so the
    // store is the only way the tags can reach it.
    retention::SetPinTags(store, settings->PinTags);
  }
  // Worked out once, so that all artifacts are measured against the same moment however long the
  // run takes. With a grace of 7 days, a run at noon on day 10 gives noon on day 3; a grace of 0
  // gives the present moment.
  const base::Time deadline = base::RealClock().Now().Add(-flags.Grace);
  int64_t moved = 0;
  int64_t deleted = 0;
  for (std::string_view kind : tcf::kAllKinds) {
    TV_ASSIGN_OR_RETURN_ERR(std::vector<tcf::Artifact> all, store.ListArtifacts(kind));
    for (const tcf::Artifact& a : all) {
      auto r = retention::PruneArtifact(base::Background(), store, kind, a.ArtifactID, deadline);
      if (!r) {
        inv.Err << "prune " << a.ArtifactID << ": " << r.error().Message() << "\n";
        continue;
      }
      moved += r->Moved;
      deleted += r->ArchivesDeleted;
    }
  }
  inv.Out << "pruned: " << moved << " events moved to .compacted, " << deleted
          << " compacted files deleted past grace\n";
  return {};
}

// Creates or truncates the file (0644 when new) and writes data: the extract goes where the user
// pointed, a terminal or a pipe included.
Error WriteInPlace(const std::string& path, const std::string& data) {
  // Opens the path itself instead of renaming a temporary file over it, which would replace a
  // device or pipe with a regular file. The price is that old content is gone from here on, and a
  // failed write leaves a partial file.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return base::PathError("open", path, errno);
  size_t done = 0;
  while (done < data.size()) {
    // write may take fewer bytes than offered, above all on a pipe or terminal. If 4,096 of 10,000
    // bytes go out, the next round starts at offset 4,096 and offers 5,904.
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    // An interrupted call has written nothing, so the same range is simply offered again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved because the close that follows may overwrite errno and hide the real cause.
      const int e = errno;
      ::close(fd);
      return base::PathError("write", path, e);
    }
    done += static_cast<size_t>(n);
  }
  // Some file systems report a delayed write error only at close, so its result decides whether
  // the extract counts as written.
  if (::close(fd) != 0) return base::PathError("close", path, errno);
  return {};
}

// Finds one event, encodes it and writes it to the standard output or to --out. An empty result
// without an error means that the search ran through and matched nothing, which gets its own
// message.
Error RunRetentionRestore(Invocation& inv, const CurationFlags& flags) {
  const std::string& event_id = inv.Args[0];
  tcf::Store store(flags.Store);
  TV_TRY_ERR(store.Init());
  TV_ASSIGN_OR_RETURN_ERR(std::optional<tcf::Event> ev,
                          FindCompactedEvent(store, event_id, flags.Artifact));
  if (!ev) {
    return Errorf("retention restore: event {} not found in any compacted log", event_id);
  }
  // Encoding comes before the destination is opened, so a failure here does not truncate a file
  // that already exists.
  auto json = base::EncodeJson(*ev, base::JsonWriteOptions{.Indent = true});
  if (!json) return Errorf("retention restore: marshal event: {}", base::W(json.error()));
  if (flags.Out.empty()) {
    inv.Out << *json << "\n";
    return {};
  }
  if (Error err = WriteInPlace(flags.Out, *json + "\n")) {
    return Errorf("retention restore: write {}: {}", flags.Out, base::W(err));
  }
  // The notice goes to the error stream so that it does not mix with the JSON when --out names the
  // terminal or a pipe.
  inv.Err << "extracted event " << event_id << " to " << flags.Out
          << " (inspection only; not re-chained)\n";
  return {};
}

}  // namespace

// Builds the group and its subcommands around one shared flags object, which must live until the
// chosen handler has run. The three config path options are persistent on the group, so the
// subcommands accept them too.
void AddRetentionCommands(Command& root, CurationFlags& flags) {
  Command& group = root.Add("retention", "Retention engine: snapshot + prune");
  FlagSet& pf = group.PersistentFlags();
  pf.String("system-path", &flags.Config.SystemPath,
            "override the system-layer config path (default: platform-specific)");
  pf.String("user-path", &flags.Config.UserPath,
            "override the user-layer config path (default: ~/.torvelin/config.toml)");
  pf.String("project-path", &flags.Config.ProjectPath,
            "project-layer config path (no default \u2014 supply when in a project context)");

  // Extra arguments are accepted here, but the handler does not read them: the run still covers
  // the whole store.
  Command& prune = group.Add(
      "prune", "Move pre-snapshot events to .compacted; delete compacted files older than --grace",
      ArgRule::Any(), [&flags](Invocation& inv) { return RunRetentionPrune(inv, flags); });
  prune.Long =
      "Every artifact with a snapshot event in its log has all its pre-snapshot events moved "
      "into <store>/events/.compacted/<kind>/<id>.jsonl.gz (gzipped). Artifacts whose tags "
      "contain \"pinned\" or \"keep-forever\" (or another configured retention.pin_tags entry) "
      "are exempt.\n\n"
      "Afterwards each compacted file's modification time is compared with the grace deadline "
      "(now minus --grace), and compacted files older than the deadline are deleted outright. "
      "The grace period defaults to 7 days.";
  prune.Flags().String("store", &flags.Store, "Canonical store root");
  prune.Flags().Duration("grace", &flags.Grace, "Grace period before .compacted files are deleted");

  Command& preview = group.Add(
      "preview", "Preview a manual retention pass without writing (alias for gc --dry-run)",
      ArgRule::Any(), [&flags](Invocation& inv) {
        // The dry-run argument is fixed in the call rather than taken from an option, so no flag
        // can turn a preview into a writing pass.
        return RunGCPass(inv, flags.Store, /*dry_run=*/true, /*force_local_only=*/false,
                         /*json=*/false);
      });
  preview.Long =
      "Runs the manual retention pass in dry-run mode and prints its report; no file is "
      "written. It is exactly `torvelin gc --dry-run`, offered under retention to be found.\n\n"
      "History-compaction prunes are reported as blocked: they need --force-local-only on a "
      "real gc run.";
  preview.Flags().String("store", &flags.Store, "Canonical store root");

  group.Add("show", "Print the effective retention config with provenance per key", ArgRule::None(),
            [&flags](Invocation& inv) { return RunRetentionShow(inv, flags); });
  // The rule of exactly two arguments is what allows RunRetentionSet to index Args[0] and Args[1]
  // without a check.
  group.Add("set <key> <value>", "Validate and persist a retention.* config key to the user layer",
            ArgRule::Exactly(2), [&flags](Invocation& inv) { return RunRetentionSet(inv, flags); });

  Command& restore = group.Add(
      "restore <eventId>", "Extract a compacted event as JSON for inspection/recovery",
      ArgRule::Exactly(1), [&flags](Invocation& inv) { return RunRetentionRestore(inv, flags); });
  restore.Long =
      "Decodes a single event from the compacted layer and writes it to stdout (or to --out) as "
      "JSON.\n\n"
      "This is extraction for inspection or recovery, not reinsertion: a compacted event cannot "
      "be chained back into the append-only active log, because an append must name the current "
      "head of its branch as its parent. The command never changes an event log.\n\n"
      "The event is found by scanning the artifacts' merged logs (active and compacted) for the "
      "event id. --artifact limits the search to one artifact, which is faster and needed when "
      "the same event id could appear under several artifacts.\n\n"
      "Recovery lasts only as long as the compacted file exists: once `retention prune` deletes "
      "a compacted file past its grace period the event is gone. No grace check is made while "
      "the file is still there.";
  // Bound to the same field as the --store of prune and preview, so a default set in that field
  // holds for all three.
  restore.Flags().String("store", &flags.Store, "Canonical store root");
  restore.Flags().String("artifact", &flags.Artifact,
                         "scope the compacted-event search to a single artifact id");
  restore.Flags().String("out", &flags.Out,
                         "write the extracted event JSON to this file instead of stdout");
}

}  // namespace torvelin::cli
