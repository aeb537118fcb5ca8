/*
 * Removes a project between the begin and the completion of an audit transaction, so a removal
 * that cannot be recorded does not start.
 */
#include "cmd/torvelin/project_revoke.h"

#include "internal/audit/event.h"
#include "internal/base/context.h"
#include "internal/tcf/core/ids.h"

namespace torvelin::cli {

base::Error revokeProject(project::Registry& registry, audit::Recorder* recorder,
                          const std::string& id, const RevocationCleanup& cleanup) {
  // Read before the removal, because the cleanup still needs the entry afterwards.
  std::optional<project::Entry> entry = registry.Get(id);
  if (!entry) return registry.Remove(id);
  if (recorder == nullptr) return base::NewError("project revocation: audit recorder unavailable");
  TV_ASSIGN_OR_RETURN_ERR(audit::Field field, audit::SafeID("project_id", id));
  audit::Event event;
  event.Code = "project.revoked";
  event.FieldList.push_back(std::move(field));
  const std::string tx = tcf::NewID();
  const base::Context ctx = base::Background();
  if (base::Error err = recorder->BeginTransaction(ctx, tx, std::move(event))) {
    return base::Errorf("project revocation: begin audit: {}", base::W(err));
  }
  // From here an error returns without completing the transaction, so the log never shows
  // "success" for a removal or cleanup that failed.
  TV_TRY_ERR(registry.Remove(id));
  if (cleanup) TV_TRY_ERR(cleanup(*entry));
  if (base::Error err = recorder->CompleteTransaction(ctx, tx, "success")) {
    return base::Errorf("project revocation: complete audit: {}", base::W(err));
  }
  return {};
}

}  // namespace torvelin::cli
