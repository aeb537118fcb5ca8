#pragma once
// The relay model of the remote plug-in double: everything the relay knows, kept as one JSON
// document ("state.json") in a folder that several doubles (one per device) share. Every change
// is a read-modify-write under flock on "relay.lock" and ends with an atomic rename, so each
// double sees whole states and two devices never lose each other's updates.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json_record.h"
#include "internal/plugin/proto/remote_methods.h"

namespace torvelin::fakeremote {

namespace proto = plugin::proto;

// One published event at its place on its namespace's stream.
struct StoredEvent {
  uint64_t Position = 0;
  std::string PublishedBy;  // device identifier
  proto::RemoteEvent Event;
  std::optional<proto::RemoteStagedFileV1> Staged;

  static constexpr auto Fields() {
    using base::Field;
    using R = StoredEvent;
    return std::tuple{Field("position", &R::Position), Field("published_by", &R::PublishedBy),
                      Field("event", &R::Event), Field("staged", &R::Staged, base::kOmitEmpty)};
  }
};

// The stream of one namespace.
struct Stream {
  std::string NamespaceID;
  std::string StreamID;
  std::string StreamEpoch;
  std::vector<StoredEvent> Events;  // positions 1, 2, ...

  static constexpr auto Fields() {
    using base::Field;
    using R = Stream;
    return std::tuple{Field("namespace_id", &R::NamespaceID), Field("stream_id", &R::StreamID),
                      Field("stream_epoch", &R::StreamEpoch), Field("events", &R::Events)};
  }
};

struct Device {
  proto::ByteString WrapPubkey;
  std::vector<std::string> Subscriptions;     // namespace identifiers
  std::map<std::string, uint64_t> Delivered;  // stream id -> last position acknowledged
  std::map<std::string, uint64_t> Acked;      // stream id -> position of its ack_v2
  std::vector<proto::RemoteResumeCursorV1Params> ResumeCursors;
  std::optional<proto::RemoteRegisterDeviceCredentialParams> Credential;
  std::vector<std::string> Outbox;  // notification frames waiting for the device's double
  uint64_t Observations = 0;
  uint64_t Negotiations = 0;  // answered; each answer's reason names its number
  // Stream id -> the finalize evidence of its delivery that the daemon acknowledged but has not
  // yet confirmed as written into its agents; kept across the device's plug-in runs.
  std::map<std::string, proto::RemoteInboundFinalizeEvidenceV1> Obligations;

  static constexpr auto Fields() {
    using base::Field;
    using R = Device;
    return std::tuple{Field("wrap_pubkey", &R::WrapPubkey),
                      Field("subscriptions", &R::Subscriptions),
                      Field("delivered", &R::Delivered),
                      Field("acked", &R::Acked),
                      Field("resume_cursors", &R::ResumeCursors),
                      Field("credential", &R::Credential, base::kOmitEmpty),
                      Field("outbox", &R::Outbox),
                      Field("observations", &R::Observations),
                      Field("negotiations", &R::Negotiations),
                      Field("obligations", &R::Obligations, base::kOmitEmpty)};
  }
};

struct NamespaceKey {
  std::string NamespaceID;
  int64_t KeyVersion = 0;
  std::string ClaimedBy;
  std::vector<proto::RemoteWrappedKey> Wrapped;

  static constexpr auto Fields() {
    using base::Field;
    using R = NamespaceKey;
    return std::tuple{Field("namespace_id", &R::NamespaceID), Field("key_version", &R::KeyVersion),
                      Field("claimed_by", &R::ClaimedBy), Field("wrapped", &R::Wrapped)};
  }
};

// One committed sync-generation activation of a scope (the account scope is namespace "").
// Revisions count per scope from 1; each authority digest chains over the scope's previous one.
struct Activation {
  std::string NamespaceID;
  std::string StreamEpoch;
  std::string AttestationDigest;  // hex SHA-256 of the attestation blob
  std::string AuthorityDigest;
  uint64_t Revision = 0;
  std::string ActivatedBy;  // device identifier

  static constexpr auto Fields() {
    using base::Field;
    using R = Activation;
    return std::tuple{Field("namespace_id", &R::NamespaceID),
                      Field("stream_epoch", &R::StreamEpoch),
                      Field("attestation_digest", &R::AttestationDigest),
                      Field("authority_digest", &R::AuthorityDigest),
                      Field("revision", &R::Revision),
                      Field("activated_by", &R::ActivatedBy)};
  }
};

struct EndorsementRound {
  std::string Key;  // purpose, scope type, scope id and round digest
  proto::ByteString Proposal;
  int64_t ExpiresAtUnix = 0;
  std::vector<proto::RemoteAuthorityEndorsementV1> Endorsements;

  static constexpr auto Fields() {
    using base::Field;
    using R = EndorsementRound;
    return std::tuple{Field("key", &R::Key), Field("proposal", &R::Proposal),
                      Field("expires_at_unix", &R::ExpiresAtUnix),
                      Field("endorsements", &R::Endorsements)};
  }
};

struct CheckpointRequest {
  std::string RequestID;
  std::string RequestedBy;
  proto::RemoteRequestCheckpointV1Params Params;

  static constexpr auto Fields() {
    using base::Field;
    using R = CheckpointRequest;
    return std::tuple{Field("request_id", &R::RequestID), Field("requested_by", &R::RequestedBy),
                      Field("params", &R::Params)};
  }
};

// One security-epoch barrier call a device's double answered; Repeat when it changed nothing.
struct BarrierCall {
  std::string Device;
  std::string Method;
  std::string ScopeID;
  proto::Bytes32 BarrierID{};
  std::string Phase;  // the phase answered
  bool Repeat = false;

  static constexpr auto Fields() {
    using base::Field;
    using R = BarrierCall;
    return std::tuple{Field("device", &R::Device),    Field("method", &R::Method),
                      Field("scope_id", &R::ScopeID), Field("barrier_id", &R::BarrierID),
                      Field("phase", &R::Phase),      Field("repeat", &R::Repeat)};
  }
};

struct RelayState {
  std::vector<Stream> Streams;
  std::map<std::string, Device> Devices;
  std::vector<NamespaceKey> NamespaceKeys;
  std::map<std::string, std::string> Roles;  // "<namespace>/<device>" -> role
  std::vector<proto::RemoteOpaqueSignedObject> Objects;
  std::vector<Activation> Activations;
  // By device and scope ("<device>\n<scope>").
  std::map<std::string, proto::RemoteSecurityEpochStatusResult> SecurityEpochs;
  std::vector<BarrierCall> BarrierLog;
  std::vector<EndorsementRound> Rounds;
  std::vector<CheckpointRequest> CheckpointRequests;
  proto::ByteString ServiceTrustConfig;
  // The account's join requests, one per device; request IDs count from 1 ("join-<n>").
  std::vector<proto::RemoteJoinRequestV1> JoinRequests;
  uint64_t JoinRequestsMade = 0;

  static constexpr auto Fields() {
    using base::Field;
    using R = RelayState;
    return std::tuple{Field("streams", &R::Streams),
                      Field("devices", &R::Devices),
                      Field("namespace_keys", &R::NamespaceKeys),
                      Field("roles", &R::Roles),
                      Field("objects", &R::Objects),
                      Field("activations", &R::Activations),
                      Field("security_epochs", &R::SecurityEpochs),
                      Field("barrier_log", &R::BarrierLog),
                      Field("rounds", &R::Rounds),
                      Field("checkpoint_requests", &R::CheckpointRequests),
                      Field("service_trust_config", &R::ServiceTrustConfig),
                      Field("join_requests", &R::JoinRequests, base::kOmitEmpty),
                      Field("join_requests_made", &R::JoinRequestsMade, base::kOmitEmpty)};
  }
};

// A stream's cursor for a position, and the stream of a namespace.
std::string CursorOf(std::string_view stream_id, uint64_t position);
std::string StreamIDOf(std::string_view namespace_id);
inline constexpr std::string_view kStreamEpoch = "epoch-1";

// How the relay answers negotiation and resume, for tests of the daemon's gates.
struct Script {
  std::string NegotiateMode;      // the mode answered; empty: the one asked for
  bool NoEcho = false;            // never repeat the daemon's pending finalize evidence
  std::string ResumeShiftStream;  // answer this stream's resume one position further on
  bool SingleStream = false;      // list no streams, only the default one
  // How "remote.fetch_parent_v1" answers, for tests of gap recovery: this hash is not found (a
  // missing ancestor); every record found names another hash than the one asked for; the events
  // up to this position are trimmed from the history (not found, a checkpoint required).
  std::string MissingAncestor;
  bool WrongHash = false;
  uint64_t TrimmedThrough = 0;
};

// The relay folder.
class Relay {
 public:
  explicit Relay(std::string dir, Script script = {})
      : dir_(std::move(dir)), script_(std::move(script)) {}
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;
  const std::string& dir() const { return dir_; }
  // Where the content of a staged checkpoint published through the relay is kept.
  std::string StagedPath(std::string_view transfer_id) const {
    return dir_ + "/staged/" + std::string(transfer_id);
  }

  // Runs fn on the state under the relay's lock and saves it when fn returns true.
  template <class Fn>
  base::Error Update(Fn&& fn) {
    // The mutex orders this double's own threads; flock orders the doubles.
    std::lock_guard threads(mu_);
    TV_TRY_ERR(Lock());
    RelayState state;
    base::Error err = Load(state);
    if (!err && fn(state)) err = Save(state);
    Unlock();
    return err;
  }

  // The state as it is now.
  base::Result<RelayState> Snapshot() {
    RelayState state;
    TV_TRY(Update([&](RelayState& s) {
      state = s;
      return false;
    }));
    return state;
  }

  // Answers one call of device_id: the result's JSON, or an error answered as an error response.
  // Params and result are held against the double's own key tables (wire.h): a params record
  // with a key the protocol does not name is refused before the relay changes.
  base::Result<std::string> Handle(std::string_view device_id, std::string_view method,
                                   std::string_view params);

 private:
  base::Result<std::string> Answer(std::string_view device_id, std::string_view method,
                                   std::string_view params);
  base::Error Lock();
  void Unlock();
  base::Error Load(RelayState& state);
  base::Error Save(const RelayState& state);

  std::string dir_;
  Script script_;
  std::mutex mu_;
  int lock_fd_ = -1;  // under mu_
};

}  // namespace torvelin::fakeremote
