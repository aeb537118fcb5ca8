#include "internal/tcf/annotate/purge.h"

#include "internal/sharedfile/update.h"
#include "internal/tcf/annotate/branches.h"
#include "internal/tcf/annotate/event_tags.h"
#include "internal/tcf/annotate/orphans.h"

namespace torvelin::tcf {

using base::Error;
using base::Errorf;
using base::W;

Error PurgeArtifact(Store& store, std::string_view kind, std::string_view id) {
  if (Error err = store.RemovePrivateRel(CompactedRel(kind, id))) {
    return Errorf("tcf: delete compacted history {}/{}: {}", kind, id, W(err));
  }
  const std::string branch_index = BranchIndexRel(kind, id);
  if (Error err = store.RemovePrivateRel(branch_index)) {
    return Errorf("tcf: delete branch index {}/{}: {}", kind, id, W(err));
  }
  // The lock file of the branch index is named after the artifact too; nothing waits on the lock
  // of an artifact that is being deleted.
  if (Error err = store.RemovePrivateRel(sharedfile::LockPath(branch_index))) {
    return Errorf("tcf: delete branch index {}/{}: {}", kind, id, W(err));
  }
  TV_TRY_ERR(DeleteEventTagsFile(store, kind, id));
  TV_TRY_ERR(DeleteOrphanRecord(store, id));
  // The record last: until it goes, the artifact is still found and a second call finishes.
  return store.DeleteArtifact(kind, id);
}

}  // namespace torvelin::tcf
