#pragma once
// What the engine needs of the conflict store: the records of artifacts whose two newest
// content events came from different agents and disagree. The store itself (its folder of
// records, listing, user resolution) plugs in behind ConflictStore.

#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json_record.h"

namespace torvelin::syncd {

// Get's error when the artifact has no record; tested by identity.
inline const base::Error ErrNoConflictRecorded = base::NewError("no conflict recorded");

struct ConflictHead {
  std::string SourceAgent;
  std::string EventID;
  std::string ContentSHA256;  // the event's own (chain) hash
  double AbsTimestamp = 0;    // seconds since the epoch, with the fraction
  std::string PayloadPreview;
  std::string FullPayload;

  // The same head: same agent, event and hash.
  bool SameHead(const ConflictHead& o) const {
    return SourceAgent == o.SourceAgent && EventID == o.EventID &&
           ContentSHA256 == o.ContentSHA256;
  }

  static constexpr auto Fields() {
    using base::Field;
    using base::kOmitEmpty;
    using H = ConflictHead;
    return std::tuple{Field("sourceAgent", &H::SourceAgent), Field("eventId", &H::EventID),
                      Field("contentSha256", &H::ContentSHA256),
                      Field("absTimestamp", &H::AbsTimestamp),
                      Field("payloadPreview", &H::PayloadPreview, kOmitEmpty),
                      Field("fullPayload", &H::FullPayload, kOmitEmpty)};
  }
};

struct Conflict {
  std::string ArtifactID;
  std::string Kind;
  std::vector<ConflictHead> Heads;  // the earlier head first
  bool Unreadable = false;          // not stored

  static constexpr auto Fields() {
    using base::Field;
    using C = Conflict;
    return std::tuple{Field("artifactId", &C::ArtifactID), Field("kind", &C::Kind),
                      Field("heads", &C::Heads)};
  }
};

class ConflictStore {
 public:
  virtual ~ConflictStore() = default;
  // ErrNoConflictRecorded (possibly wrapped) when there is none.
  virtual base::Result<Conflict> Get(const std::string& artifact_id) = 0;
  [[nodiscard]] virtual base::Error Record(const Conflict& c) = 0;
  [[nodiscard]] virtual base::Error Clear(const std::string& artifact_id) = 0;
  // Removes the stored record only when its heads equal c's heads, pairwise.
  [[nodiscard]] virtual base::Error ClearIf(const Conflict& c) = 0;
};

}  // namespace torvelin::syncd
