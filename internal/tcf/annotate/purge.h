#pragma once
// The removal of an artifact for good: besides its record and active log (Store::DeleteArtifact),
// every file of the store that holds its history or names it.

#include <string_view>

#include "internal/base/error.h"
#include "internal/tcf/core/store.h"

namespace torvelin::tcf {

// Deletes the compacted history, the branch index, the event-tag sidecar and the orphan record,
// each a missing file counting as removed, and last the record and active log (DeleteArtifact).
// Attachment blobs stay until the next blob collection finds them unreferenced. Stops at the
// first failure: the files removed before it stay removed and the record stays, so the artifact
// is still found and a second call finishes the job. Errors: DeleteArtifact's, "tcf: delete
// compacted history <kind>/<id>: <cause>", "tcf: delete branch index <kind>/<id>: <cause>", "tcf:
// delete event tags: <cause>", "tcf: delete orphan record: <cause>".
[[nodiscard]] base::Error PurgeArtifact(Store& store, std::string_view kind, std::string_view id);

}  // namespace torvelin::tcf
