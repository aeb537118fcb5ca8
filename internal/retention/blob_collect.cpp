/*
 * Builds the set of attachment hashes that conversations still use and passes it, with an age
 * cutoff, to the blob store, which lists the remaining old blobs or deletes them. Planning and
 * collecting each rebuild the set from the event logs, so a collection does not rely on an earlier
 * plan. A failed read ends the call before the blob store is asked for anything, because an
 * incomplete set would make blobs in use look dead.
 */
#include "internal/retention/blob_collect.h"

#include <string>
#include <unordered_map>
#include <vector>

#include "internal/tcf/core/records.h"
#include "internal/tcf/conversation/conversation_fold.h"

namespace torvelin::retention {

using base::Errorf;
using base::W;

base::Result<blobstore::LiveSet> LiveBlobSet(const base::Context& ctx, const tcf::Store& store) {
  TV_TRY(ctx.Err());
  auto conversations = store.ListArtifacts(tcf::kKindConversation);
  if (!conversations) {
    return std::unexpected(Errorf("retention: list conversations: {}", W(conversations.error())));
  }
  blobstore::LiveSet live;
  for (const tcf::Artifact& artifact : *conversations) {
    TV_TRY(ctx.Err());
    // A hash mentioned only in compacted events would be missing from a read of the active log,
    // and its blob would count as dead.
    auto events = store.ReadEventsIncludingCompacted(tcf::kKindConversation, artifact.ArtifactID);
    if (!events) {
      return std::unexpected(Errorf("retention: read events (incl compacted) {}: {}",
                                    artifact.ArtifactID, W(events.error())));
    }
    // hash -> whether its latest mention so far carries an eviction marker
    std::unordered_map<std::string, bool> last_marked;
    for (const tcf::Event& event : *events) {
      if (!tcf::IsPayloadBearing(event)) continue;
      auto payload = tcf::DecodeConversationPayload(event);
      if (!payload) continue;
      for (const tcf::Attachment& a : payload->Attachments) {
        // Overwriting lets the later mention win: unmarked then marked ends as true (dead here),
        // marked then unmarked ends as false (live again).
        if (!a.ContentHash.empty()) last_marked[a.ContentHash] = a.IsEvicted();
      }
    }
    for (const auto& [hash, marked] : last_marked) {
      // Hashes are added and not erased, so a marker in one conversation cannot undo another's
      // use.
      if (!marked) live[hash] = true;
    }
  }
  return live;
}

base::Result<std::vector<blobstore::PlanGCEntry>> PlanGCBlobs(const base::Context& ctx,
                                                              const tcf::Store& store,
                                                              const blobstore::Store& blobs,
                                                              base::Clock& clock) {
  TV_TRY(ctx.Err());
  TV_ASSIGN_OR_RETURN(blobstore::LiveSet live, LiveBlobSet(ctx, store));
  auto plan = blobs.PlanGC(live, clock.Now().Add(-kBlobGCGracePeriod));
  if (!plan) return std::unexpected(Errorf("retention: plan gc blobs: {}", W(plan.error())));
  return plan;
}

blobstore::GCResult GCBlobs(const base::Context& ctx, const tcf::Store& store,
                            const blobstore::Store& blobs, base::Clock& clock) {
  if (base::Error err = ctx.Err()) return {0, err};
  auto live = LiveBlobSet(ctx, store);
  if (!live) return {0, live.error()};
  blobstore::GCResult result = blobs.GC(*live, clock.Now().Add(-kBlobGCGracePeriod));
  // Replaces the error alone, so the removal count survives.
  if (result.Err) result.Err = Errorf("retention: gc blobs: {}", W(result.Err));
  return result;
}

}  // namespace torvelin::retention
