#include "internal/tcf/core/event_hash.h"

#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "internal/base/encoding.h"
#include "internal/base/hash.h"
#include "internal/base/json_record.h"
#include "internal/base/text.h"
#include "internal/tcf/core/branch_name.h"

namespace torvelin::tcf {

base::Result<std::string> MarshalEvent(const Event& event) { return base::EncodeJson(event); }

base::Result<std::string> ComputeHash(const Event& event) {
  Event copy = event;
  return ComputeHashInPlace(copy);
}

namespace {

// Payloads up to this size are encoded into a buffer that grows as it goes; above it the line's
// size (the event without its payload, plus the payload, plus extra) is reserved first.
constexpr size_t kSizedPayload = 4096;

// event's encoding with `hash` empty (event's own hash is put back before returning).
base::Error EncodeUnhashed(Event& event, size_t extra, std::string& out) {
  std::string stored = std::exchange(event.Hash, std::string());
  size_t size = 0;
  if (event.Payload.Bytes.size() > kSizedPayload) {
    base::RawJSON payload = std::exchange(event.Payload, base::RawJSON{});
    auto rest = MarshalEvent(event);
    event.Payload = std::move(payload);
    size = (rest ? rest->size() : 0) + event.Payload.Bytes.size() + extra;
  }
  base::JsonWriter w;
  w.Reserve(size);
  const base::Error err = base::EncodeJsonTo(w, event);
  event.Hash = std::move(stored);
  if (err) return base::Errorf("tcf: marshal event for hash: {}", base::W(err));
  out = w.Take();
  return {};
}

}  // namespace

base::Result<std::string> ComputeHashInPlace(Event& event) {
  std::string line;
  TV_TRY(EncodeUnhashed(event, 0, line));
  return base::Sha256Hex(line);
}

base::Result<std::string> MarshalHashedEvent(Event& event) {
  constexpr size_t kHexDigits = 64;
  std::string line;
  // Room for the digest and the line feed the log adds.
  TV_TRY(EncodeUnhashed(event, kHexDigits + 1, line));
  std::string hash = base::Sha256Hex(line);
  // The members behind `hash` hold strings only, whose quotes are escaped: the last occurrence of
  // the empty member is the event's own, whatever the payload holds.
  constexpr std::string_view kEmptyHash = R"(,"hash":"")";
  const size_t at = line.rfind(kEmptyHash);
  if (at == std::string::npos) {
    return std::unexpected(base::NewError("tcf: marshal event: no hash member in the line"));
  }
  line.insert(at + kEmptyHash.size() - 1, hash);
  event.Hash = std::move(hash);
  return line;
}

base::Error WriteHashedEventLine(Event& event, const PayloadWriter& write, std::int64_t max_line,
                                 const PutBytes& out) {
  // The line around a payload of one digit: the payload goes where the digit stands. Inside an
  // encoded string every quote is escaped, so `,"payload":` can only be the member itself.
  constexpr std::string_view kPayloadMember = R"(,"payload":)";
  constexpr std::string_view kEmptyHash = R"(,"hash":"")";
  constexpr size_t kHexDigits = 64;
  base::RawJSON payload = std::exchange(event.Payload, base::RawJSON{"0"});
  std::string line;
  const base::Error encoded = EncodeUnhashed(event, 0, line);
  event.Payload = std::move(payload);
  TV_TRY_ERR(encoded);
  const size_t at = line.find(kPayloadMember);
  const size_t hash_at = line.rfind(kEmptyHash);
  if (at == std::string::npos || hash_at == std::string::npos || hash_at < at) {
    return base::NewError("tcf: marshal event: no payload or hash member in the line");
  }
  const std::string_view head = std::string_view(line).substr(0, at + kPayloadMember.size());
  const std::string_view tail = std::string_view(line).substr(at + kPayloadMember.size() + 1);
  const std::int64_t rest = static_cast<std::int64_t>(head.size() + tail.size() + kHexDigits + 1);
  const auto too_long = [&] {
    return base::Errorf("tcf: marshal event: event line exceeds {} bytes", max_line);
  };
  if (rest > max_line) return too_long();

  base::Sha256 sha;
  sha.Update(head);
  TV_TRY_ERR(out(head));
  std::int64_t length = rest;
  TV_TRY_ERR(write([&](std::string_view piece) -> base::Error {
    length += static_cast<std::int64_t>(piece.size());
    if (length > max_line) return too_long();
    sha.Update(piece);
    return out(piece);
  }));
  sha.Update(tail);
  const base::Sha256Digest digest = sha.Finish();
  std::string hash = base::HexEncode(std::span<const uint8_t>(digest.data(), digest.size()));
  // The members behind `hash` hold strings only: its last empty occurrence is the event's own.
  const size_t in_tail = hash_at - (at + kPayloadMember.size() + 1);
  std::string closing(tail);
  closing.insert(in_tail + kEmptyHash.size() - 1, hash);
  closing.push_back('\n');
  TV_TRY_ERR(out(closing));
  event.Hash = std::move(hash);
  return {};
}

base::Error VerifyChain(std::span<const Event> events) {
  using base::Quote;
  std::unordered_map<std::string, std::string> heads;  // branch name as written -> head hash
  std::unordered_set<std::string> seen;                // own hashes of the events walked

  for (size_t i = 0; i < events.size(); ++i) {
    const Event& ev = events[i];
    const std::string branch = ev.Branch.empty() ? std::string(kMainBranch) : ev.Branch;

    auto hash = ComputeHash(ev);
    if (!hash) return base::Errorf("tcf: event {} ({}): {}", i, ev.EventID, base::W(hash.error()));
    if (ev.Hash != *hash) {
      return base::Errorf("tcf: event {} ({}): Hash {} does not match recomputed {}", i, ev.EventID,
                          Quote(ev.Hash), Quote(*hash));
    }

    auto head = heads.find(branch);
    const bool known_branch = head != heads.end();
    if (ev.Type == kEventTypeFork) {
      if (known_branch) {
        return base::Errorf("tcf: event {} ({}): fork onto branch {} which already exists", i,
                            ev.EventID, Quote(branch));
      }
      if (ev.ParentHash.empty() || !seen.contains(ev.ParentHash)) {
        return base::Errorf(
            "tcf: event {} ({}): fork ParentHash {} does not reference a prior event", i,
            ev.EventID, Quote(ev.ParentHash));
      }
    } else {
      const bool recovery_baseline = !known_branch && branch != kMainBranch &&
                                     ev.Type == kEventTypeBaseline && ev.ParentHash.empty() &&
                                     HasFullStatePayload(ev.Payload);
      if (!known_branch && branch != kMainBranch && !recovery_baseline) {
        return base::Errorf(
            "tcf: event {} ({}): non-fork event is first on non-main branch {} (only a fork or "
            "recovery baseline may introduce a branch)",
            i, ev.EventID, Quote(branch));
      }
      const std::string expected = known_branch ? head->second : std::string();
      if (ev.ParentHash != expected) {
        return base::Errorf(
            "tcf: event {} ({}): ParentHash {} does not match head of branch {} ({})", i,
            ev.EventID, Quote(ev.ParentHash), Quote(branch), Quote(expected));
      }
    }

    if (ev.Type == kEventTypeBaseline) {
      if (ev.AlignedHead.empty()) {
        return base::Errorf("tcf: event {} ({}): baseline event has empty alignedHead", i,
                            ev.EventID);
      }
      if (ev.AlignedEventID.empty()) {
        return base::Errorf("tcf: event {} ({}): baseline event has empty alignedEventId", i,
                            ev.EventID);
      }
      if (!HasFullStatePayload(ev.Payload)) {
        return base::Errorf("tcf: event {} ({}): baseline event has no full-state payload", i,
                            ev.EventID);
      }
    }

    heads[branch] = HeadLeftBy(ev);
    seen.insert(ev.Hash);
  }
  return {};
}

}  // namespace torvelin::tcf
