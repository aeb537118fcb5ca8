#pragma once
// The records of the durable outbox and their pure rules: file names, the pending entry with its
// seal intent, the retained slot an event replaces, the staged descriptor's shape, and the
// dead-letter tombstone. Nothing here touches the disk; outbox.h does.
//
// A pending entry is the file "<16-digit sequence>-<event ID>.json" in the outbox folder; the
// pending files in name order are the events in the order they were accepted. Entries carry no
// checksum: integrity rests on the atomic write and on the checks made when one is read (the name
// and the content agree, the staged descriptor still holds).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "internal/base/error.h"
#include "internal/base/json_record.h"
#include "internal/base/time.h"
#include "internal/plugin/proto/remote_messages.h"

namespace torvelin::remote::outbound {

// The outbox's folders: the staged payload folder is also the remote runner's transfer root,
// which keeps the plug-in's inbound staged files in its own subfolder and writes an outbound file
// under a partial name first; the outbox never looks into the first nor touches the second.
inline constexpr std::string_view kOutboxStagedDirName = "staged";
inline constexpr std::string_view kOutboxDeadDirName = "dead";
inline constexpr std::string_view kOutboxRescanDirName = "rescan-markers";
inline constexpr std::string_view kStagedInboundDirName = "inbound";
inline constexpr std::string_view kStagedPartialSuffix = ".staging";

inline constexpr int kOutboxSequenceDigits = 16;
inline constexpr std::string_view kOutboxFileExt = ".json";
// A staged body: above the 4 MiB lane cap and at most 256 MiB.
inline constexpr uint64_t kStagedPayloadMinBytes = 4194305;
inline constexpr uint64_t kStagedPayloadMaxBytes = 268435456;
// A valid tombstone is at most this long.
inline constexpr int64_t kDeadTombstoneMaxBytes = 4096;

inline constexpr std::string_view kIntentRetainedClear = "retained-clear";
inline constexpr std::string_view kIntentRetainedSlot = "retained-slot";
inline constexpr std::string_view kIntentLiveEvent = "live-event";

// Exactly 64 characters of 0-9 and a-f: a staged file's name, ID and body digest.
bool ValidRemoteTransferToken(std::string_view s);

// "%016d-<event ID>.json".
std::string OutboxFileName(uint64_t seq, std::string_view event_id);

struct OutboxName {
  uint64_t Seq = 0;
  std::string EventID;
};
// A name ending in ".json" whose first hyphen stands at index 16 after 16 decimal digits that
// fit 64 bits, with at least one character after the hyphen.
std::optional<OutboxName> ParseOutboxName(std::string_view name);

// Refuses the empty ID ("empty event id") and one that holds "/" or "\" or is "." or ".."
// ("unsafe event id <id>", the ID quoted); the ID goes into the file name unchanged.
[[nodiscard]] base::Error SanitizeEventID(std::string_view id);

// What was sealed, as the outbox recorded it beside the event.
struct RemoteSealIntent {
  std::string IntentKind;
  std::string NamespaceID;
  std::string ProjectID;
  uint64_t ProjectAuthorizationGeneration = 0;
  std::string Kind;
  std::string ArtifactID;
  std::string CanonicalEventID;
  std::string CanonicalEventHash;
  std::string SourceHeadHash;
  std::string CheckpointAlignmentHash;
  std::string BranchID;
  std::string Lane;
  std::string WireEventID;
  std::string OriginDeviceID;
  uint64_t Sequence = 0;

  static constexpr auto Fields() {
    using base::Field;
    using base::kOmitEmpty;
    using R = RemoteSealIntent;
    return std::tuple{
        Field("intentKind", &R::IntentKind),
        Field("namespaceId", &R::NamespaceID, kOmitEmpty),
        Field("projectId", &R::ProjectID, kOmitEmpty),
        Field("projectAuthorizationGeneration", &R::ProjectAuthorizationGeneration, kOmitEmpty),
        Field("kind", &R::Kind),
        Field("artifactId", &R::ArtifactID),
        Field("canonicalEventId", &R::CanonicalEventID, kOmitEmpty),
        Field("canonicalEventHash", &R::CanonicalEventHash, kOmitEmpty),
        Field("sourceHeadHash", &R::SourceHeadHash, kOmitEmpty),
        Field("checkpointAlignmentHash", &R::CheckpointAlignmentHash, kOmitEmpty),
        Field("branchId", &R::BranchID, kOmitEmpty),
        Field("lane", &R::Lane, kOmitEmpty),
        Field("wireEventId", &R::WireEventID),
        Field("originDeviceId", &R::OriginDeviceID, kOmitEmpty),
        Field("sequence", &R::Sequence)};
  }
};

RemoteSealIntent IntentForEvent(const plugin::proto::RemoteEvent& event);

// One pending event. Entries of schema 1 lack the intent and read as well.
struct OutboxEntry {
  int SchemaVersion = 0;
  uint64_t Seq = 0;
  base::Time EnqueuedAt;
  plugin::proto::RemoteEvent Event;
  RemoteSealIntent Intent;

  static constexpr auto Fields() {
    using base::Field;
    using R = OutboxEntry;
    return std::tuple{Field("schemaVersion", &R::SchemaVersion), Field("seq", &R::Seq),
                      Field("enqueuedAt", &R::EnqueuedAt), Field("event", &R::Event),
                      Field("intent", &R::Intent)};
  }
};

// The retained slot an event fills: namespace, branch ("main" when empty), artifact, origin and
// kind. A clear shares the slot of its artifact's other retained events.
struct RetainedOutboxSlot {
  std::string NamespaceID;
  std::string BranchID;
  std::string ArtifactID;
  std::string Origin;
  std::string Kind;

  friend auto operator<=>(const RetainedOutboxSlot&, const RetainedOutboxSlot&) = default;
};
// Only a retained event with an artifact ID has a slot.
std::optional<RetainedOutboxSlot> RetainedSlotFor(const plugin::proto::RemoteEvent& event);

// The byte lengths of the event's text members and its sealed bytes, summed.
int64_t RemoteEventApproxBytes(const plugin::proto::RemoteEvent& event);

// Asked for the size of a staged payload file by its ID; none when the name is not a regular file
// (a link, a folder, another node) or cannot be examined.
using StagedFileSize = std::function<std::optional<int64_t>(std::string_view file_id)>;

// The descriptor's shape (no descriptor passes): empty bytes, token ID and digest equal to the
// event's, a staged size, a retained non-clear event, and a staged file of exactly that size.
bool ValidOutboxStagedDescriptor(const plugin::proto::RemoteEvent& event,
                                 const StagedFileSize& staged_size);

// Decodes a pending entry's bytes read from the file name: the sequence and event ID must be the
// name's and the staged descriptor must hold. A `bytes` of JSON null reads as empty.
std::optional<OutboxEntry> DecodeOutboxEntry(std::string_view name, std::string_view data,
                                             const StagedFileSize& staged_size);

// A dead-lettered event's tombstone: all that is left of it in the dead-letter folder.
struct DeadOutboxEntry {
  int SchemaVersion = 0;
  uint64_t Seq = 0;
  std::string EventID;
  base::Time DeadletteredAt;

  static constexpr auto Fields() {
    using base::Field;
    using R = DeadOutboxEntry;
    return std::tuple{Field("schemaVersion", &R::SchemaVersion), Field("seq", &R::Seq),
                      Field("eventId", &R::EventID), Field("deadletteredAt", &R::DeadletteredAt)};
  }
};

// A valid tombstone of the file name: at most 4,096 bytes, schema 1, the name's sequence and
// event ID.
std::optional<DeadOutboxEntry> DecodeDeadTombstone(std::string_view name, std::string_view data);

}  // namespace torvelin::remote::outbound
