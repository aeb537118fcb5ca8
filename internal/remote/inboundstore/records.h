#pragma once
// The records that describe an inbound delivery outside the plug-in protocol's own messages: the
// admission (what the inbox admitted, written into every inbox record and returned to the caller)
// and the durable completion (derived from a completed durable inbox record, handed to the cursor
// store's repair and to the negotiation).

#include <array>
#include <cstdint>
#include <string>
#include <tuple>

#include "internal/base/json_record.h"
#include "internal/plugin/proto/remote_messages.h"
#include "internal/securewire/errors.h"

namespace torvelin::remote::inboundstore {

using Bytes32 = std::array<uint8_t, 32>;
namespace proto = plugin::proto;

// The refusals every inbound store shares with the security layer; tested by identity.
inline const base::Error& err_metadata_mismatch = securewire::ErrMetadataMismatch;
inline const base::Error& err_unsafe_identifier = securewire::ErrUnsafeIdentifier;
inline const base::Error& err_resource_limit_exceeded = securewire::ErrResourceLimitExceeded;

// Identifier bounds of the relay boundary, in bytes.
inline constexpr size_t kMaxDeliveryIDBytes = 256;
inline constexpr size_t kMaxIdentityBytes = 512;  // remote identities, streams, epochs
inline constexpr size_t kMaxCursorBytes = 4096;
inline constexpr size_t kMaxDurableEvents = 16;

// The admission half of an inbox record. The twelve durable members are set only by a durable
// admission; the admitted-current members are zero in a quarantine record.
struct InboundAdmissionV2 {
  std::string DeliveryID;
  Bytes32 InputSHA256{};  // SHA-256 of the delivery's encoding; never all zero in a valid record
  uint64_t ClaimedRosterEpoch = 0;  // always 0
  Bytes32 ClaimedRosterHash{};      // always zero
  uint64_t ClaimedAccessGeneration = 0;
  Bytes32 ClaimedAccessSetHash{};
  Bytes32 ClaimedSecurityBarrierID{};
  uint64_t AdmittedCurrentAccessGeneration = 0;
  Bytes32 AdmittedCurrentAccessSetHash{};
  Bytes32 AdmittedCurrentBarrierID{};
  std::string DurableRemoteIdentity;
  uint16_t DurableProtocolVersion = 0;
  std::string DurableStreamID;
  std::string DurableStreamEpoch;
  std::string DurablePredecessorCursor;
  uint64_t DurablePredecessorPosition = 0;
  std::string DurableCursor;
  std::string DurableCursorDigest;
  uint64_t DurablePosition = 0;
  std::string DurableBodyDigest;
  uint16_t DurableBatchEventCount = 0;
  std::string DurableBatchDigest;

  static constexpr auto Fields() {
    using base::Field;
    using base::kOmitEmpty;
    using R = InboundAdmissionV2;
    return std::tuple{
        Field("deliveryId", &R::DeliveryID),
        Field("inputSha256", &R::InputSHA256),
        Field("claimedRosterEpoch", &R::ClaimedRosterEpoch),
        Field("claimedRosterHash", &R::ClaimedRosterHash),
        Field("claimedAccessGeneration", &R::ClaimedAccessGeneration),
        Field("claimedAccessSetHash", &R::ClaimedAccessSetHash),
        Field("claimedSecurityBarrierId", &R::ClaimedSecurityBarrierID),
        Field("admittedCurrentAccessGeneration", &R::AdmittedCurrentAccessGeneration),
        Field("admittedCurrentAccessSetHash", &R::AdmittedCurrentAccessSetHash),
        Field("admittedCurrentBarrierId", &R::AdmittedCurrentBarrierID),
        Field("durableRemoteIdentity", &R::DurableRemoteIdentity, kOmitEmpty),
        Field("durableProtocolVersion", &R::DurableProtocolVersion, kOmitEmpty),
        Field("durableStreamId", &R::DurableStreamID, kOmitEmpty),
        Field("durableStreamEpoch", &R::DurableStreamEpoch, kOmitEmpty),
        Field("durablePredecessorCursor", &R::DurablePredecessorCursor, kOmitEmpty),
        Field("durablePredecessorPosition", &R::DurablePredecessorPosition, kOmitEmpty),
        Field("durableCursor", &R::DurableCursor, kOmitEmpty),
        Field("durableCursorDigest", &R::DurableCursorDigest, kOmitEmpty),
        Field("durablePosition", &R::DurablePosition, kOmitEmpty),
        Field("durableBodyDigest", &R::DurableBodyDigest, kOmitEmpty),
        Field("durableBatchEventCount", &R::DurableBatchEventCount, kOmitEmpty),
        Field("durableBatchDigest", &R::DurableBatchDigest, kOmitEmpty)};
  }
  friend bool operator==(const InboundAdmissionV2&, const InboundAdmissionV2&) = default;
};

// One completed durable delivery (in memory only).
struct InboundDurableCompletion {
  std::string RemoteIdentity;
  uint16_t ProtocolVersion = 0;
  std::string StreamID;
  std::string StreamEpoch;
  std::string PredecessorCursor;
  uint64_t PredecessorPos = 0;
  std::string Cursor;
  std::string CursorDigest;
  uint64_t Position = 0;
  uint16_t BatchEventCount = 0;
  std::string BatchDigest;
  proto::RemoteInboundAckV2 Ack;
  bool NativeFinalized = false;
};

// The native finalize mark of an inbox record.
struct InboundNativeFinalizeRecord {
  Bytes32 EvidenceSHA256{};
  base::Time CompletedAt;

  static constexpr auto Fields() {
    using base::Field;
    using R = InboundNativeFinalizeRecord;
    return std::tuple{Field("evidenceSha256", &R::EvidenceSHA256),
                      Field("completedAt", &R::CompletedAt)};
  }
};

// One inbox file: pending (delivery), completed (ack) or finalized (ack with evidence and mark).
struct InboxRecord {
  uint16_t Version = 0;
  InboundAdmissionV2 Admission;
  std::optional<proto::RemoteInboundDeliveryV2> Delivery;
  std::optional<proto::RemoteInboundAckV2> Ack;
  std::optional<InboundNativeFinalizeRecord> NativeFinalize;
  base::Time CreatedAt;
  Bytes32 Checksum{};

  static constexpr auto Fields() {
    using base::Field;
    using base::kOmitEmpty;
    using R = InboxRecord;
    return std::tuple{Field("version", &R::Version),
                      Field("admission", &R::Admission),
                      Field("delivery", &R::Delivery, kOmitEmpty),
                      Field("ack", &R::Ack, kOmitEmpty),
                      Field("nativeFinalize", &R::NativeFinalize, kOmitEmpty),
                      Field("createdAt", &R::CreatedAt),
                      Field("checksum", &R::Checksum)};
  }
};

}  // namespace torvelin::remote::inboundstore
