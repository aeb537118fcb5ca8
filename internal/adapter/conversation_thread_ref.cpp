/*
 * Two independent helpers for conversations: one reduces a list of turns to a SHA-256 digest of
 * its JSON text, the other checks a thread reference and normalizes its branch.
 */
#include "internal/adapter/conversation_thread_ref.h"

#include "internal/base/hash.h"
#include "internal/base/json_record.h"
#include "internal/tcf/core/branch_name.h"
#include "internal/tcf/conversation/text_turns.h"

namespace torvelin::adapter {

std::string ConversationTurnsHash(TextTurns turns) {
  // No turns are hashed as the four characters null, without going through the encoder.
  std::string json = "null";
  if (!turns.empty()) {
    // Strings and two-member records only: encoding cannot fail.
    auto encoded = base::EncodeJson(std::vector<tcf::TextTurn>(turns.begin(), turns.end()));
    if (encoded) json = std::move(*encoded);
  }
  return base::Sha256Hex(json);
}

base::Result<ThreadRef> NormalizeThreadRef(const ThreadRef& ref) {
  if (ref.ArtifactID.empty()) {
    return std::unexpected(base::NewError("adapter: empty conversation artifact id"));
  }
  ThreadRef out = ref;
  // An absent branch becomes main without a call to NormalizeBranchName; any other name must pass
  // it, and its error is handed on unchanged.
  if (out.BranchID.empty()) {
    out.BranchID = "main";
    return out;
  }
  auto branch = tcf::NormalizeBranchName(out.BranchID);
  if (!branch) return std::unexpected(branch.error());
  out.BranchID = std::move(*branch);
  return out;
}

}  // namespace torvelin::adapter
