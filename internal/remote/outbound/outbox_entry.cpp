/*
 * Maps outbox records to file names and structures and back, and reports by return value whether a
 * file found under a given name is a usable record. The name is parsed first and then checks the
 * decoded JSON, which must repeat its sequence and event ID. A pending entry must also pass the
 * staged descriptor test, for which the caller supplies the file size lookup. No state is kept
 * between calls.
 */
#include "internal/remote/outbound/outbox_entry.h"

#include <charconv>
#include <limits>

#include "internal/base/text.h"
#include "internal/remote/outbound/durable_record.h"

namespace torvelin::remote::outbound {

namespace proto = plugin::proto;

bool ValidRemoteTransferToken(std::string_view s) { return ValidateWatermarkDigest(s); }

// Sequence 7 and ID "e-1" give "0000000000000007-e-1.json". A number of more than 16 digits is
// written out in full, and ParseOutboxName then refuses the longer name.
std::string OutboxFileName(uint64_t seq, std::string_view event_id) {
  std::string digits = std::to_string(seq);
  std::string out;
  // The zeros make the order of names the order of numbers; without them "10-" would sort before
  // "9-".
  if (digits.size() < kOutboxSequenceDigits) out.assign(kOutboxSequenceDigits - digits.size(), '0');
  out += digits;
  out += '-';
  out += event_id;
  out += kOutboxFileExt;
  return out;
}

std::optional<OutboxName> ParseOutboxName(std::string_view name) {
  if (!name.ends_with(kOutboxFileExt)) return std::nullopt;
  const size_t hyphen = name.find('-');
  // The first hyphen decides, so later ones belong to the event ID. A name without a hyphen gives
  // npos and fails here too.
  if (hyphen != kOutboxSequenceDigits) return std::nullopt;
  const std::string_view digits = name.substr(0, hyphen);
  uint64_t seq = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), seq);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  // The event ID between the hyphen and ".json" is not empty.
  if (name.size() < hyphen + 1 + kOutboxFileExt.size() + 1) return std::nullopt;
  // For "0000000000000007-e-1.json" the ID length is 25 - 16 - 1 - 5 = 3, which is "e-1".
  return OutboxName{
      seq, std::string(name.substr(hyphen + 1, name.size() - hyphen - 1 - kOutboxFileExt.size()))};
}

base::Error SanitizeEventID(std::string_view id) {
  if (id.empty()) return base::NewError("empty event id");
  // The dot names are refused only as the whole ID; "..." passes.
  if (id.find('/') != std::string_view::npos || id.find('\\') != std::string_view::npos ||
      id == "." || id == "..") {
    return base::Errorf("unsafe event id {}", base::Quote(id));
  }
  return {};
}

RemoteSealIntent IntentForEvent(const proto::RemoteEvent& ev) {
  RemoteSealIntent in;
  // Clear counts only in the retained lane; a live event with Clear set still gets the live-event
  // kind.
  const bool retained = ev.Lane == proto::kLaneRetained;
  in.IntentKind = retained ? std::string(ev.Clear ? kIntentRetainedClear : kIntentRetainedSlot)
                           : std::string(kIntentLiveEvent);
  in.NamespaceID = ev.NamespaceID;
  in.ProjectID = ev.ProjectID;
  in.ProjectAuthorizationGeneration = ev.ProjectAuthorizationGeneration;
  in.Kind = ev.Kind;
  in.ArtifactID = ev.ArtifactID;
  // A retained intent leaves this empty and names its event through WireEventID alone.
  if (!retained) in.CanonicalEventID = ev.EventID;
  in.SourceHeadHash = ev.ParentHash;
  in.CheckpointAlignmentHash = ev.CheckpointAlignmentHash;
  in.BranchID = ev.BranchID;
  in.Lane = ev.Lane;
  in.WireEventID = ev.EventID;
  in.OriginDeviceID = ev.Origin;
  in.Sequence = ev.Seq;
  return in;
}

std::optional<RetainedOutboxSlot> RetainedSlotFor(const proto::RemoteEvent& ev) {
  if (ev.Lane != proto::kLaneRetained || ev.ArtifactID.empty()) return std::nullopt;
  // An empty branch and "main" must compare equal, or two events of one slot would not replace
  // each other.
  return RetainedOutboxSlot{ev.NamespaceID, ev.BranchID.empty() ? "main" : ev.BranchID,
                            ev.ArtifactID, ev.Origin, ev.Kind};
}

int64_t RemoteEventApproxBytes(const proto::RemoteEvent& ev) {
  // Numbers, JSON keys, the body digest and the staged descriptor are not counted, so this is not
  // the length of the entry file.
  size_t n = ev.BranchID.size() + ev.NamespaceID.size() + ev.ArtifactID.size() + ev.EventID.size() +
             ev.Bytes.Bytes.size() + ev.CheckpointAlignmentHash.size() + ev.ParentHash.size() +
             ev.Kind.size() + ev.EventType.size() + ev.Origin.size() + ev.Lane.size();
  return static_cast<int64_t>(n);
}

bool ValidOutboxStagedDescriptor(const proto::RemoteEvent& ev, const StagedFileSize& staged_size) {
  if (!ev.DaemonStagedPayloadV1) return true;
  const proto::RemoteDaemonStagedPayloadV1& d = *ev.DaemonStagedPayloadV1;
  if (!ev.Bytes.empty() || !ValidRemoteTransferToken(d.FileID)) return false;
  if (d.SealedBytes < kStagedPayloadMinBytes || d.SealedBytes > kStagedPayloadMaxBytes) {
    return false;
  }
  if (!ValidRemoteTransferToken(d.BodyDigest) || d.BodyDigest != ev.BodyDigest) return false;
  if (ev.Lane != proto::kLaneRetained || ev.Clear) return false;
  // Calling an empty std::function would throw, so a descriptor without a lookup is refused.
  if (!staged_size) return false;
  // FileID has passed the token check by now, so the lookup gets 64 hex characters with no path
  // separator.
  std::optional<int64_t> size = staged_size(d.FileID);
  // The sign is tested before the cast, since -1 would become a huge unsigned value.
  return size && *size >= 0 && static_cast<uint64_t>(*size) == d.SealedBytes;
}

std::optional<OutboxEntry> DecodeOutboxEntry(std::string_view name, std::string_view data,
                                             const StagedFileSize& staged_size) {
  std::optional<OutboxName> parsed = ParseOutboxName(name);
  if (!parsed) return std::nullopt;
  OutboxEntry entry;
  if (base::DecodeJson(data, &entry)) return std::nullopt;
  // An entry file copied or renamed to another sequence or ID is refused here.
  if (entry.Seq != parsed->Seq || entry.Event.EventID != parsed->EventID) return std::nullopt;
  // This must come before the descriptor check, which requires empty bytes for a staged event.
  if (entry.Event.Bytes.Bytes == "null") entry.Event.Bytes.Bytes.clear();
  if (!ValidOutboxStagedDescriptor(entry.Event, staged_size)) return std::nullopt;
  return entry;
}

std::optional<DeadOutboxEntry> DecodeDeadTombstone(std::string_view name, std::string_view data) {
  std::optional<OutboxName> parsed = ParseOutboxName(name);
  // The length is tested before decoding, so an oversized file is never parsed.
  if (!parsed || data.size() > static_cast<size_t>(kDeadTombstoneMaxBytes)) return std::nullopt;
  DeadOutboxEntry t;
  if (base::DecodeJson(data, &t)) return std::nullopt;
  if (t.SchemaVersion != 1 || t.Seq != parsed->Seq || t.EventID != parsed->EventID) {
    return std::nullopt;
  }
  return t;
}

}  // namespace torvelin::remote::outbound
