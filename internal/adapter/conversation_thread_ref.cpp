/*
 * Hashes text turns one by one as a single JSON array and normalizes thread references. The
 * hasher's SHA-256 state holds the array still unclosed, so turns can be added after a hash is
 * taken or a saved state is restored. The turn count must accompany that state, because it decides
 * how the next turn is joined.
 */
#include "internal/adapter/conversation_thread_ref.h"

#include "internal/base/encoding.h"
#include "internal/base/hash.h"
#include "internal/base/json_record.h"
#include "internal/tcf/conversation/text_turns.h"
#include "internal/tcf/core/branch_name.h"

namespace torvelin::adapter {

std::string ConversationTurnsHash(TextTurns turns) {
  ConversationTurnsHasher h;
  for (const tcf::TextTurn& t : turns) {
    // Strings and two-member records only: encoding cannot fail.
    (void)h.Add(t);
  }
  return h.Hash();
}

base::Error ConversationTurnsHasher::Add(const tcf::TextTurn& turn) {
  // Encoding comes first, so a turn that fails leaves state and count untouched.
  auto encoded = base::EncodeJson(turn);
  if (!encoded) return encoded.error();
  // Turns a and b feed "[a", then ",b"; Hash supplies the "]".
  json_.Update(count_ == 0 ? "[" : ",");
  json_.Update(*encoded);
  ++count_;
  return {};
}

std::string ConversationTurnsHasher::Hash() const {
  // An empty list hashes as JSON null, not as "[]".
  if (count_ == 0) return base::Sha256Hex("null");
  // Closing a copy keeps json_ open for later Add calls.
  base::Sha256State h = json_;
  h.Update("]");
  const base::Sha256Digest d = h.Digest();
  return base::HexEncode(std::span<const uint8_t>(d.data(), d.size()));
}

std::optional<ConversationTurnsHasher> ConversationTurnsHasher::Restore(std::string_view saved,
                                                                        int64_t count) {
  auto state = base::Sha256State::Restore(saved);
  // No turns hashed is no bytes hashed, and the other way round.
  if (!state || count < 0) return std::nullopt;
  ConversationTurnsHasher h;
  h.json_ = *state;
  h.count_ = count;
  // A mismatch would make the next Add write a second "[" mid-array or begin with a comma.
  if ((count == 0) != (h.Saved() == ConversationTurnsHasher().Saved())) return std::nullopt;
  return h;
}

base::Result<ThreadRef> NormalizeThreadRef(const ThreadRef& ref) {
  if (ref.ArtifactID.empty()) {
    return std::unexpected(base::NewError("adapter: empty conversation artifact id"));
  }
  ThreadRef out = ref;
  // An empty branch means main; other names must pass NormalizeBranchName, whose error is
  // returned.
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
