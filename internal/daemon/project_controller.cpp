/*
 * Keeps the project registry, the folder watchers and the outbox in step. Projects enter through
 * the --dir registration, through a registry change noticed by the one-second controller loop, or
 * through a scan that matches pending project IDs to repositories on disk. They leave through an
 * audited revocation or by disappearing from the registry, and both ways end in
 * CleanupRevokedProject. Engine and outbox pointers may be null, in which case their steps are
 * skipped.
 */
#include "internal/daemon/project_controller.h"

#include <algorithm>
#include <map>
#include <set>

#include "internal/audit/event.h"
#include "internal/base/paths.h"
#include "internal/pending/pending.h"
#include "internal/pending/scan.h"
#include "internal/project/identity.h"
#include "internal/tcf/core/ids.h"

namespace torvelin::daemon {
namespace {

// Copies the registry into a map ordered by ID, so that two moments can be compared. If an ID were
// listed twice, emplace would keep the first entry.
std::map<std::string, project::Entry> Snapshot(const project::Registry& registry) {
  std::map<std::string, project::Entry> out;
  for (auto& e : registry.List()) out.emplace(e.ID, std::move(e));
  return out;
}

// A project registered while the daemon runs: its folders are watched and what the store already
// holds for it goes where the rules send it.
void JoinProject(const base::Context& ctx, ProjectEngine& engine, const project::Entry& entry,
                 base::Logger& log) {
  // A failed watch ends the join, so stored events are not fanned out for a folder that could not
  // be watched.
  if (base::Error err = engine.WatchFolder(ctx, entry.Path)) {
    log.Warn("project join: watch failed", {{"id", entry.ID}, {"path", entry.Path}, {"err", err}});
    return;
  }
  auto written = engine.RefanOutByProject(entry.ID);
  if (!written) {
    log.Warn("project join: refanout failed", {{"id", entry.ID}, {"err", written.error()}});
    return;
  }
  log.Info("project joined", {{"id", entry.ID}, {"path", entry.Path}, {"materialized", *written}});
}

}  // namespace

void RegisterImplicitDirProject(project::Registry& registry, base::Logger& log,
                                const std::string& dir) {
  if (dir.empty()) return;
  auto abs = base::filepath::Abs(dir);
  if (!abs) {
    log.Warn("could not resolve --dir to an absolute path; skipping implicit project registration",
             {{"dir", dir}, {"err", abs.error()}});
    return;
  }
  project::Entry e;
  e.Path = *abs;
  e.DisplayName = base::filepath::Base(*abs);
  e.Scope = "local";
  // Without a detected identity the absolute path itself serves as the ID, so a plain directory
  // can be registered too.
  if (auto info = project::Detect(*abs)) {
    e.ID = info->ID;
    e.VCS = info->VCS;
  } else {
    e.ID = *abs;
    e.VCS = "none";
  }
  if (base::Error err = registry.AddOrUpdate(e)) {
    log.Warn("registering --dir as a local project failed (orchestrator still watches it)",
             {{"dir", dir}, {"err", err}});
    return;
  }
  log.Info("registered --dir as an implicit local project",
           {{"id", e.ID}, {"path", e.Path}, {"vcs", e.VCS}});
}

// Works from the entry passed in and not from the registry, because by now the project may be gone
// from there. The outbox is purged first, and an error there returns before the watcher is
// touched.
base::Error CleanupRevokedProject(ProjectEngine* engine, ProjectOutbox* outbox,
                                  const project::Entry& entry) {
  if (outbox != nullptr) {
    if (base::Error err = outbox->PurgeProject(entry.ID)) {
      return base::Errorf("project revocation: quarantine outbox: {}", base::W(err));
    }
  }
  if (engine != nullptr) {
    if (base::Error err = engine->UnwatchFolder(entry.Path)) {
      return base::Errorf("project revocation: stop watcher: {}", base::W(err));
    }
  }
  return {};
}

base::Error RevokeProject(project::Registry& registry, ProjectEngine* engine,
                          ProjectOutbox* outbox, audit::Recorder* recorder,
                          const std::string& id) {
  // The entry is fetched before the removal because the cleanup needs its path afterwards.
  std::optional<project::Entry> entry = registry.Get(id);
  // An unknown ID gets whatever Remove reports, with no audit event and no cleanup.
  if (!entry) return registry.Remove(id);
  if (recorder == nullptr) return base::NewError("project revocation: audit recorder unavailable");
  TV_ASSIGN_OR_RETURN_ERR(audit::Field field, audit::SafeID("project_id", id));
  audit::Event event;
  event.Code = "project.revoked";
  event.FieldList.push_back(std::move(field));
  const std::string tx = tcf::NewID();
  const base::Context ctx = base::Background();
  // The audit transaction opens before the registry changes, so a project is not removed when the
  // audit cannot begin. If the removal or cleanup then fails, the function returns without
  // completing the transaction, and "success" is recorded just for a revocation that ran to its
  // end.
  if (base::Error err = recorder->BeginTransaction(ctx, tx, std::move(event))) {
    return base::Errorf("project revocation: begin audit: {}", base::W(err));
  }
  TV_TRY_ERR(registry.Remove(id));
  TV_TRY_ERR(CleanupRevokedProject(engine, outbox, *entry));
  if (base::Error err = recorder->CompleteTransaction(ctx, tx, "success")) {
    return base::Errorf("project revocation: complete audit: {}", base::W(err));
  }
  return {};
}

void RunProjectRegistryController(const base::Context& ctx, project::Registry& registry,
                                  ProjectEngine* engine, ProjectOutbox* outbox, base::Logger& log,
                                  base::Clock& clock) {
  // Projects registered before the loop starts form the baseline, so they are not treated as
  // joining.
  auto snapshot = Snapshot(registry);
  while (!clock.Sleep(ctx, std::chrono::seconds(1))) {
    if (base::Error err = registry.Reload()) {
      // An unreadable file says nothing about any project: quarantining every project's
      // outbound events and stopping every watcher here would never be undone, so the
      // controller waits for a read that succeeds.
      log.Warn("project registry authorization paused", {{"err", err}});
      continue;
    }
    auto next = Snapshot(registry);
    for (const auto& [id, old] : snapshot) {
      auto it = next.find(id);
      // An ID that is still listed but carries another generation, say 4 where the old snapshot
      // had 3, is cleaned up like a missing one, using the old entry and its old path. A project
      // removed by RevokeProject can also show up here as missing, so the cleanup has to tolerate
      // running twice.
      if (it != next.end() && it->second.AuthorizationGeneration == old.AuthorizationGeneration) {
        continue;
      }
      if (base::Error err = CleanupRevokedProject(engine, outbox, old)) {
        log.Warn("project revocation cleanup incomplete",
                 {{"project_id", id}, {"err", err}});
      }
    }
    if (engine != nullptr) {
      for (const auto& [id, entry] : next) {
        // Comparing with the previous snapshot makes a join happen when an ID first appears, not
        // on each one-second pass.
        if (snapshot.contains(id) || entry.Inactive || entry.EffectiveScope() != "local") continue;
        JoinProject(ctx, *engine, entry, log);
      }
    }
    // Reached only after a successful Reload. Failed reads keep the last good snapshot, so a
    // project revoked in the meantime is still noticed at the next readable pass.
    snapshot = std::move(next);
  }
}

void RunProjectScanTick(const base::Context& ctx, base::Logger& log, const tcf::Store* store,
                     project::Registry& registry, ProjectEngine* engine, int max_depth,
                     const std::vector<std::string>& roots) {
  if (ctx.Done()) return;
  auto pending = pending::List(store, &registry);
  if (!pending) {
    log.Error("project-scan: enumerate pending failed", {{"err", pending.error()}});
    return;
  }
  // With nothing pending, the directory walk over the roots is skipped.
  if (pending->empty()) return;
  std::set<std::string> wanted;
  for (const auto& p : *pending) wanted.insert(p.ID);
  for (const auto& repo : pending::Scan(roots, max_depth)) {
    if (ctx.Done()) return;
    const std::string& id = repo.Info.ID;
    // The registry is asked again for each repository because this loop adds to it: if two clones
    // share one pending ID, the first one found is registered and the second is passed over.
    if (!wanted.contains(id) || registry.Get(id).has_value()) continue;
    project::Entry e;
    e.ID = id;
    e.Path = repo.Path;
    e.VCS = repo.Info.VCS;
    e.DisplayName = base::filepath::Base(repo.Path);
    if (base::Error err = registry.Add(e)) {
      log.Warn("project-scan: registry add failed",
               {{"id", id}, {"path", repo.Path}, {"err", err}});
      continue;
    }
    if (engine == nullptr) continue;
    // Delivers what the store already holds for the project. No watch is started here; the
    // registry controller does that for eligible IDs new to its snapshot.
    auto n = engine->RefanOutByProject(id);
    if (!n) {
      log.Warn("project-scan: refanout failed", {{"id", id}, {"err", n.error()}});
      continue;
    }
    log.Info("project-scan: auto-linked pending project",
             {{"id", id}, {"path", repo.Path}, {"materialized", *n}});
  }
}

}  // namespace torvelin::daemon
