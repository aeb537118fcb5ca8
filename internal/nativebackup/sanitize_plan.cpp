// The redaction policies of a restore or a sanitize run (every agent's validated redactions by
// target key), and the plan of a sanitize run.

#include <array>

#include "internal/base/encoding.h"
#include "internal/base/hash.h"
#include "internal/base/text.h"
#include "internal/nativebackup/path_rules_internal.h"
#include "internal/nativebackup/redaction.h"
#include "internal/nativebackup/restore_internal.h"
#include "internal/nativebackup/sanitize_internal.h"
#include "internal/nativebackup/verify_internal.h"

namespace torvelin::nativebackup {

// Different paths can reduce to one target key. Repeating a key with the same kind is harmless,
// while a different kind is an error, so the outcome never depends on which rule came first.
// Entries merged before the conflict remain in the map, so callers must abandon it on error.
base::Error MergeRedactionPolicies(RedactionPolicies& policies, const std::string& agent,
                                   const std::map<std::string, FileRedactionKind>& validated) {
  if (validated.empty()) return {};
  std::map<std::string, FileRedactionKind>& mine = policies[agent];
  for (const auto& [path, kind] : validated) {
    const std::string key = ManifestTargetKey(path);
    auto [it, inserted] = mine.emplace(key, kind);
    if (!inserted && it->second != kind) {
      return base::Errorf("nativebackup: agent {} redaction path {} has conflicting kinds",
                          base::Quote(agent), base::Quote(key));
    }
  }
  return {};
}

// Adds to both maps rather than replacing what they hold, so agents that share a name pool their
// rules. The op argument only words the errors.
base::Error AddCurrentAgentPolicies(const std::vector<AgentRoots>& agents, std::string_view op,
                                    ExclusionPolicies& excludes, RedactionPolicies& redactions) {
  for (const AgentRoots& a : agents) {
    auto ex = ValidateExcludePaths(a.Roots, a.ExcludePaths);
    if (!ex) {
      return base::Errorf("nativebackup: {} agent {} exclusions: {}", op, base::Quote(a.Name),
                          base::W(ex.error()));
    }
    auto& mine = excludes[a.Name];
    mine.insert(mine.end(), ex->begin(), ex->end());
    auto red = ValidateRedactionPaths(a.Roots, a.RedactFiles);
    if (!red) {
      return base::Errorf("nativebackup: {} agent {} redactions: {}", op, base::Quote(a.Name),
                          base::W(red.error()));
    }
    TV_TRY_ERR(MergeRedactionPolicies(redactions, a.Name, *red));
  }
  return {};
}

namespace {

// Drop means the file leaves the snapshot, Changed means Bytes replaces its content, and neither
// means it stays as stored. Bytes is filled only when Changed is set.
struct RedactedEntry {
  std::string Bytes;
  bool Changed = false;
  bool Drop = false;
};

// One redaction source as the snapshot stores it, redacted again.
base::Result<RedactedEntry> PlanRedactedManifestEntry(const base::Context& ctx,
                                                      const std::string& snapshot_dir,
                                                      const FileEntry& entry,
                                                      std::string_view kind) {
  if (ctx.Done()) return std::unexpected(ctx.Err());
  if (entry.Bytes < 0) {
    return std::unexpected(base::Errorf(
        "nativebackup: sanitize redaction source {} has invalid size", base::Quote(entry.Path)));
  }
  RedactedEntry out;
  // Judged by the recorded size, before anything is opened. A file of exactly 16777216 bytes is
  // still read; one byte more drops it.
  if (entry.Bytes > kMaxSanitizeRedactionBytes) {
    out.Drop = true;
    return out;
  }
  // RepairOwned is off because planning must leave the snapshot as it found it.
  TV_ASSIGN_OR_RETURN(
      privatefs::Root root,
      privatefs::OpenNativeRoot(snapshot_dir, privatefs::DirPolicy{privatefs::kDirIntegrity,
                                                                   /*RepairOwned=*/false,
                                                                   /*AllowExisting=*/false}));
  auto file = root.OpenReadRegularIntegrity(entry.Path);
  (void)root.Close();
  if (!file) {
    return std::unexpected(base::Errorf("nativebackup: open redaction source {}: {}",
                                        base::Quote(entry.Path), base::W(file.error())));
  }
  std::string data;
  std::array<char, 65536> buf;
  // The loop may overshoot the limit by at most one buffer, so memory stays bounded even if the
  // file is larger than its entry says. Such a file then fails the size comparison below.
  while (static_cast<std::int64_t>(data.size()) <= kMaxSanitizeRedactionBytes) {
    auto n = file->Read(buf);
    if (!n) {
      (void)file->Close();
      return std::unexpected(base::Errorf("nativebackup: read redaction source {}: {}",
                                          base::Quote(entry.Path), base::W(n.error())));
    }
    if (*n == 0) break;
    data.append(buf.data(), *n);
  }
  TV_TRY(file->Close());
  // The result feeds a manifest that will be signed anew, so bytes that differ from the
  // authenticated entry must not get in. With 100 bytes recorded and 101 stored, the whole plan
  // fails; the file is not merely dropped.
  if (static_cast<std::int64_t>(data.size()) != entry.Bytes ||
      base::HexEncode(base::Sha256Sum(data)) != entry.SHA256) {
    return std::unexpected(
        base::Errorf("nativebackup: redaction source {} does not match authenticated manifest",
                     base::Quote(entry.Path)));
  }
  auto redacted = RedactBackupFile(kind, data);
  if (!redacted) {
    // A configuration that cannot be redacted leaves the snapshot rather than stay unredacted.
    out.Drop = true;
    return out;
  }
  // A file that redaction leaves as it was does not count as a change, so a snapshot already
  // redacted under these rules is not rebuilt for it.
  if (*redacted != data) {
    out.Changed = true;
    out.Bytes = std::move(*redacted);
  }
  return out;
}

}  // namespace

base::Result<SanitizePlan> PlanSanitizedManifest(const base::Context& ctx,
                                                 const std::string& snapshot_dir,
                                                 const SanitizeOptions& opts,
                                                 const Manifest& manifest) {
  // Validation comes first because the resolved.at() calls below throw for a path that is missing
  // from this map.
  TV_ASSIGN_OR_RETURN(auto resolved, ValidateManifestStructure(manifest));
  ExclusionPolicies excludes;
  RedactionPolicies redactions;
  TV_TRY(AddCurrentAgentPolicies(opts.CurrentAgentRoots, "sanitize", excludes, redactions));
  // These rules are checked against the roots recorded in the snapshot, not those configured now,
  // so they also reach an agent that has since been moved or is no longer configured. They add to
  // the current agents' rules, and a conflict in redaction kind ends the plan.
  for (const AgentManifest& agent : manifest.Agents) {
    if (opts.KnownAgentExcludePaths) {
      auto ex = ValidateExcludePaths(agent.SourceRoots,
                                     opts.KnownAgentExcludePaths(agent.Name, agent.SourceRoots));
      if (!ex) {
        return std::unexpected(base::Errorf("nativebackup: sanitize known agent {} exclusions: {}",
                                            base::Quote(agent.Name), base::W(ex.error())));
      }
      auto& mine = excludes[agent.Name];
      mine.insert(mine.end(), ex->begin(), ex->end());
    }
    if (opts.KnownAgentRedactions) {
      auto red = ValidateRedactionPaths(agent.SourceRoots,
                                        opts.KnownAgentRedactions(agent.Name, agent.SourceRoots));
      if (!red) {
        return std::unexpected(base::Errorf("nativebackup: sanitize known agent {} redactions: {}",
                                            base::Quote(agent.Name), base::W(red.error())));
      }
      TV_TRY(MergeRedactionPolicies(redactions, agent.Name, *red));
    }
  }

  SanitizePlan plan;
  plan.Planned.SchemaVersion = manifest.SchemaVersion;
  plan.Planned.CreatedAt = manifest.CreatedAt;
  plan.Planned.TorvelinVersion = manifest.TorvelinVersion;
  for (const AgentManifest& agent : manifest.Agents) {
    // The agent's section is kept even if all its entries are dropped.
    AgentManifest& out = plan.Planned.Agents.emplace_back();
    out.Name = agent.Name;
    out.SourceRoots = agent.SourceRoots;
    const std::vector<std::string>& ex = excludes[agent.Name];
    const auto red_it = redactions.find(agent.Name);
    for (const FileEntry& entry : agent.Roots) {
      const ResolvedManifestPath& where = resolved.at(entry.Path);
      // Exclusion is settled before redaction, so an excluded file is never opened and cannot fail
      // the plan through unreadable or mismatched content.
      bool drop = RestoreTargetExcluded(where.Target, where.Nt, ex) ||
                  (opts.ExcludeTarget && opts.ExcludeTarget(where.Nt));
      FileEntry kept = entry;
      if (!drop && red_it != redactions.end()) {
        // The lookup must build its key with ManifestTargetKey, as MergeRedactionPolicies does; a
        // raw path could miss its rule and leave the file unredacted.
        auto kind = red_it->second.find(ManifestTargetKey(where.Target));
        if (kind != red_it->second.end()) {
          TV_ASSIGN_OR_RETURN(RedactedEntry r,
                              PlanRedactedManifestEntry(ctx, snapshot_dir, entry, kind->second));
          drop = r.Drop;
          if (!drop && r.Changed) {
            // Size and hash must describe the redacted bytes, since those are what the rebuilt
            // snapshot stores under this path. The entry's other fields carry over.
            kept.Bytes = static_cast<std::int64_t>(r.Bytes.size());
            kept.SHA256 = base::HexEncode(base::Sha256Sum(r.Bytes));
            plan.Redacted[entry.Path] = std::move(r.Bytes);
            ++plan.RedactedFiles;
          }
        }
      }
      if (drop) {
        ++plan.RemovedFiles;
        // Counts the original size of dropped files only. A file redacted from 900 to 850 bytes
        // adds one to RedactedFiles and nothing here.
        plan.RemovedBytes += entry.Bytes;
        continue;
      }
      out.Roots.push_back(std::move(kept));
    }
    // Skipped entries face the path exclusions alone; ExcludeTarget and the redactions are not
    // applied to them.
    for (const SkippedFile& s : agent.Skipped) {
      const ResolvedManifestPath& where = resolved.at(s.Path);
      if (RestoreTargetExcluded(where.Target, where.Nt, ex)) {
        ++plan.RemovedSkipped;
        continue;
      }
      out.Skipped.push_back(s);
    }
  }
  // RemovedBytes is left out because dropping an empty file changes the manifest yet adds zero
  // bytes. Any new way of altering the plan needs a counter tested here, or the snapshot would be
  // reported unchanged.
  plan.Changed = plan.RemovedFiles > 0 || plan.RemovedSkipped > 0 || plan.RedactedFiles > 0;
  return plan;
}

}  // namespace torvelin::nativebackup
