#pragma once
// The session writes the Codex adapter remembers (CodexSessionTail, by session path) in the form
// a file keeps them across a restart. Only what the next append behind a write needs is kept:
// the file's node, size and modification time, the SHA-256 of its last bytes, the turns it held
// and their digest ("turns_chain_sha256": the digest a longer list's follows from; a tail of an
// older file, which kept another digest, is not loaded), the row form, and the store head and
// title the turns were written at ("store_head", "turns_title", left out when unknown). What the
// write itself wrote (Written) is not kept: it speaks only of the run that made it. Beside them the
// document keeps the conversation cache's positions (RolloutPosition, "positions"): a document
// without them (an older one) loads with none, and the version stays.

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/adapter/codex/encode_cache.h"
#include "internal/adapter/codex/session_writer.h"
#include "internal/base/error.h"

namespace torvelin::adapter::codex {

using CodexSessionTails = std::unordered_map<std::string, CodexSessionTail>;

inline constexpr int kCodexSessionTailsVersion = 1;

// The valid tails of a form this system appends to, as one JSON document (sorted by path), with
// the conversation cache's positions.
base::Result<std::string> EncodeCodexSessionTails(
    const CodexSessionTails& tails, const std::vector<RolloutPosition>& positions = {});
// The tails the document holds, all valid; none when it is not such a document of this version.
CodexSessionTails DecodeCodexSessionTails(std::string_view data);
// The positions the document holds, in its order; none when it is not such a document.
std::vector<RolloutPosition> DecodeCodexRolloutPositions(std::string_view data);

}  // namespace torvelin::adapter::codex
