// The store's hydration of attachments: a conversation payload carries only an attachment's
// metadata and contentHash; its bytes are read on demand from the blob directory, at most as many
// as one blob of a bundle may hold.

#include <cstdint>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/blobstore/blob_store.h"
#include "internal/platform/file.h"
#include "internal/tcf/bundle_members.h"
#include "internal/tcf/bundle_open.h"
#include "internal/tcf/store.h"

namespace torvelin::tcf {

base::Error Store::HydrateAttachment(Attachment* attachment) const {
  if (attachment == nullptr || !attachment->Data.empty() || attachment->IsEvicted() ||
      attachment->ContentHash.empty()) {
    return {};
  }
  const blobstore::Store blobs{BlobsDir()};
  auto file = blobs.Open(attachment->ContentHash);
  if (!file) {
    return base::Errorf("tcf: hydrate attachment {}: {}", attachment->ContentHash,
                        base::W(file.error()));
  }
  // No blob is larger than a restore admits one to be; a larger file is refused before it is read.
  auto bytes = readFileBounded(std::move(*file), DefaultBundleLimits().MaxBlobBytes);
  if (!bytes) {
    return base::Errorf("tcf: read attachment blob {}: {}", attachment->ContentHash,
                        base::W(bytes.error()));
  }
  attachment->Data.assign(bytes->begin(), bytes->end());
  return {};
}

base::Error Store::HydrateAttachments(ConversationPayload* payload) const {
  if (payload == nullptr) return {};
  for (Attachment& attachment : payload->Attachments) {
    TV_TRY_ERR(HydrateAttachment(&attachment));
  }
  return {};
}

}  // namespace torvelin::tcf
