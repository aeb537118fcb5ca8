#pragma once
// Publish watermarks: per relay stream and artifact branch, the last event the relay confirmed as
// durably committed, with its position and the security generation it was sealed under. One
// checksummed JSON file per key (durable_record.h), named by the key's digest; a watermark only
// moves forward, and the same position may be written again only with identical content.

#include <cstdint>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/json_record.h"
#include "internal/base/time.h"

namespace torvelin::remote::outbound {

inline constexpr size_t kMaxWatermarkBytes = 16384;
inline constexpr std::string_view kWatermarkTag = "torvelin/durable-publish-watermark/v1";
inline constexpr std::string_view kWatermarkKeyTag = "torvelin/durable-publish-watermark-key/v1";

// Every refusal of content, of a key or of a file.
extern const base::Error ErrWatermarkInvalid;     // "durable publish watermark: invalid"
extern const base::Error ErrWatermarkRegression;  // "... : position regression"
extern const base::Error ErrWatermarkConflict;    // "... : conflict"

struct DurablePublishWatermarkKey {
  std::string StreamID;
  std::string StreamEpoch;
  std::string ArtifactID;
  std::string BranchID;  // empty becomes "main"

  static constexpr auto Fields() {
    using base::Field;
    using R = DurablePublishWatermarkKey;
    return std::tuple{Field("stream_id", &R::StreamID), Field("stream_epoch", &R::StreamEpoch),
                      Field("artifact_id", &R::ArtifactID), Field("branch_id", &R::BranchID)};
  }
  friend bool operator==(const DurablePublishWatermarkKey&,
                         const DurablePublishWatermarkKey&) = default;
};

struct DurablePublishWatermark {
  uint64_t SchemaVersion = 0;  // 1; 0 becomes 1
  DurablePublishWatermarkKey Key;
  std::string CanonicalEventID;
  std::string CanonicalEventHash;
  uint64_t Position = 0;
  std::string RecipientFingerprint;
  uint64_t AccessGeneration = 0;
  uint64_t SecurityGeneration = 0;
  std::string SecurityBarrier;
  std::string KeyMode;
  uint64_t KeyVersion = 0;
  std::string BodyDigest;
  std::string EventIdentityDigest;
  std::string MetadataDigest;
  base::Time CommittedAt;
  std::string Checksum;

  static constexpr auto Fields() {
    using base::Field;
    using base::kOmitEmpty;
    using R = DurablePublishWatermark;
    return std::tuple{Field("schema_version", &R::SchemaVersion),
                      Field("key", &R::Key),
                      Field("canonical_event_id", &R::CanonicalEventID),
                      Field("canonical_event_hash", &R::CanonicalEventHash),
                      Field("position", &R::Position),
                      Field("recipient_fingerprint", &R::RecipientFingerprint),
                      Field("access_generation", &R::AccessGeneration, kOmitEmpty),
                      Field("security_generation", &R::SecurityGeneration, kOmitEmpty),
                      Field("security_barrier", &R::SecurityBarrier, kOmitEmpty),
                      Field("key_mode", &R::KeyMode, kOmitEmpty),
                      Field("key_version", &R::KeyVersion, kOmitEmpty),
                      Field("body_digest", &R::BodyDigest),
                      Field("event_identity_digest", &R::EventIdentityDigest),
                      Field("metadata_digest", &R::MetadataDigest),
                      Field("committed_at", &R::CommittedAt),
                      Field("checksum", &R::Checksum, kOmitEmpty)};
  }
  // Valid, and carrying a complete security generation that recovery can rebuild under.
  bool HasRecoveryGeneration() const;
};

// Schema 1 for 0, branch "main" for empty, the digest fields lower-cased, the time in UTC.
DurablePublishWatermark NormalizeWatermark(DurablePublishWatermark w);
DurablePublishWatermarkKey NormalizeWatermarkKey(DurablePublishWatermarkKey k);
// Success for a normalised watermark that meets every rule; else ErrWatermarkInvalid.
[[nodiscard]] base::Error ValidateWatermark(const DurablePublishWatermark& w);
// The file name of a key: its digest text followed by ".json".
base::Result<std::string> WatermarkFileName(const DurablePublishWatermarkKey& key);
// The stored bytes of a watermark (normalised, validated, checksum set in *w).
base::Result<std::string> EncodeWatermark(DurablePublishWatermark* w);
// A stored watermark verified against the key expected; any failure is ErrWatermarkInvalid.
base::Result<DurablePublishWatermark> DecodeWatermark(std::string_view data,
                                                      const DurablePublishWatermarkKey& key);

class DurablePublishWatermarkStore {
 public:
  std::string Root;            // absolute; the publisher's "publish-watermarks"
  base::Clock* Now = nullptr;  // the system clock when absent

  [[nodiscard]] base::Error Init();
  base::Result<DurablePublishWatermark> Load(const DurablePublishWatermarkKey& key);
  // Sorted by stream, epoch, artifact, branch.
  base::Result<std::vector<DurablePublishWatermark>> List();
  // The watermark as stored: written when its position is above the stored one, returned
  // unchanged when it equals the stored one in every field.
  base::Result<DurablePublishWatermark> Advance(DurablePublishWatermark w);

 private:
  std::mutex mu_;
};

}  // namespace torvelin::remote::outbound
