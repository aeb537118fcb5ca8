#pragma once
// Attachment bytes read on demand: a conversation payload carries only an attachment's metadata
// and contentHash; its bytes live in the store's blob directory.

#include <cstdint>

#include "internal/base/error.h"
#include "internal/tcf/core/records.h"
#include "internal/tcf/core/store.h"

namespace torvelin::tcf {

// Most bytes of one attachment blob (4 GiB): no blob is larger than a restore admits one to be.
inline constexpr std::int64_t kMaxAttachmentBlobBytes = std::int64_t{4} << 30;

// Fills attachment->Data from its blob under store.BlobsDir(). Does nothing for a null
// attachment, one that already has Data, an evicted one or one without a contentHash; no digest
// is recomputed. Errors: "tcf: hydrate attachment <hash>: <cause>" when the blob does not open (a
// missing blob tests as base::ErrNotExist; a link, pipe or folder is refused), "tcf: read
// attachment blob <hash>: <cause>" (a blob over MaxAttachmentBlobBytes is "security: resource
// limit exceeded").
[[nodiscard]] base::Error HydrateAttachment(const Store& store, Attachment* attachment);
// Hydrates the payload's attachments in order, stopping at the first failure; null is no error.
[[nodiscard]] base::Error HydrateAttachments(const Store& store, ConversationPayload* payload);

}  // namespace torvelin::tcf
