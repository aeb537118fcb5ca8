/*
 * Loads an attachment's bytes from the blob named by its content hash, either singly or for a
 * payload's attachments in turn. Data is the only field written, and having it filled is what
 * makes a later call skip the attachment.
 */
#include "internal/tcf/conversation/blob_hydrate.h"

#include <cstdint>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/blobstore/blob_store.h"
#include "internal/platform/file.h"
#include "internal/tcf/core/store.h"

namespace torvelin::tcf {

base::Error HydrateAttachment(const Store& store, Attachment* attachment) {
  if (attachment == nullptr || !attachment->Data.empty() || attachment->IsEvicted() ||
      attachment->ContentHash.empty()) {
    return {};
  }
  const blobstore::Store blobs{store.BlobsDir()};
  auto file = blobs.Open(attachment->ContentHash);
  if (!file) {
    return base::Errorf("tcf: hydrate attachment {}: {}", attachment->ContentHash,
                        base::W(file.error()));
  }
  // No blob is larger than a restore admits one to be; a larger file is refused before it is read.
  auto bytes = ReadFileBounded(std::move(*file), kMaxAttachmentBlobBytes);
  if (!bytes) {
    return base::Errorf("tcf: read attachment blob {}: {}", attachment->ContentHash,
                        base::W(bytes.error()));
  }
  // Reached only after the whole read succeeded, so a failed call leaves Data empty. A zero-length
  // blob leaves it empty too, and the next call opens that blob again.
  attachment->Data.assign(bytes->begin(), bytes->end());
  return {};
}

base::Error HydrateAttachments(const Store& store, ConversationPayload* payload) {
  if (payload == nullptr) return {};
  for (Attachment& attachment : payload->Attachments) {
    TV_TRY_ERR(HydrateAttachment(store, &attachment));
  }
  return {};
}

}  // namespace torvelin::tcf
