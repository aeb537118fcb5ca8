#pragma once
// What the remote half of the sync engine is given by the daemon's remote stack: where sealed
// events go, who receives them in the legacy mode, this device's keys and identity, and the
// verified roster of a scope. The engine holds these as plain pointers, set and replaced at any
// time under its own lock and read afresh by every remote operation; their methods are called
// from several tasks at once and never under the engine's lock.
//
// OutboundEvent is the record that crosses from the engine to the publisher: one sealed event of
// one lane. The publisher turns it into the plug-in's event record, keeps it durably and publishes
// it; it never sees event content unsealed.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/crypto/x25519.h"
#include "internal/identity/records.h"
#include "internal/keys/device_identity.h"
#include "internal/remote/wire/envelope_v1.h"
#include "internal/remote/wire/envelope_v3.h"

namespace torvelin::remote::bridge {

// A device a legacy envelope's content key is wrapped for: its ID and X25519 wrap public key.
using Recipient = remote::wire::Recipient;

// The two lanes of an outbound event: the committed event itself, and a conversation's full
// current state (or its clear).
inline constexpr char kLaneLive[] = "live";
inline constexpr char kLaneRetained[] = "retained";

struct OutboundEvent {
  std::string ProjectID;  // a project-scoped artifact's registry entry; else empty
  uint64_t ProjectAuthorizationGeneration = 0;
  // The trust state the envelope was sealed under (signed envelopes only; else zero and empty).
  uint64_t AccessGeneration = 0;
  std::array<uint8_t, 32> AccessSetHash{};
  std::array<uint8_t, 32> SecurityBarrierID{};
  uint64_t SecurityGeneration = 0;
  std::string KeyMode;  // "recipient-wrap-v2" or "namespace-key-v1"; empty for a legacy envelope
  uint64_t KeyVersion = 0;
  // Set by the re-seals of recovery and checkpoints only.
  uint64_t CheckpointCoverage = 0;
  std::string CheckpointGeneration;
  std::string NamespaceID;  // a namespace-scoped artifact's namespace; else empty
  std::string BranchID;     // the event's normalised branch
  std::string ArtifactID;
  std::string EventID;  // live: the event's ID; retained: RetainedWireEventID
  std::string ParentHash;
  std::string CheckpointAlignmentHash;  // a retained state: the committed event's hash
  std::string EventHash;                // the hash of what is carried; empty for a clear
  std::string Kind;
  std::string Type;
  base::Time Timestamp;
  std::string Bytes;      // the sealed envelope
  uint64_t Sequence = 0;  // the artifact's event count
  std::string Origin;     // the origin device ID
  std::string SourceAgent;
  std::string Lane;  // kLaneLive or kLaneRetained
  bool Clear = false;
};

// An event as the relay carries it in either direction: the same record arrives from the other
// devices with their outer fields and envelope.
using RemoteEvent = OutboundEvent;

// Where sealed events go. Takes every event handed to it; durability, retries and its own size
// limit are the publisher's.
class RemoteEventPublisher {
 public:
  virtual ~RemoteEventPublisher() = default;
  virtual void PublishOutbound(OutboundEvent event) = 0;
};

// Offered by a publisher that can carry a retained state over the lane cap by a staged transfer.
class LargeRetainedCheckpointPublisher {
 public:
  virtual ~LargeRetainedCheckpointPublisher() = default;
  virtual bool SupportsLargeRetainedCheckpoint(const OutboundEvent& event) = 0;
};

// The relay's capability report (whether version 3 envelopes are enabled), the other optional
// interface of a publisher.
using EnvelopeCapsPublisher = remote::wire::EnvelopeCapsPublisher;

// The devices of the account (legacy sealing and every mode's recipients fingerprint).
// Recipients returns a fresh list the caller may keep; InvalidateAll drops what is cached.
class RecipientResolver {
 public:
  virtual ~RecipientResolver() = default;
  virtual base::Result<std::vector<Recipient>> Recipients(const std::string& namespace_id) = 0;
  virtual void InvalidateAll() = 0;
};

// This device's keys: the wrap public key, the wrap private key that opens legacy content keys,
// and both key pairs, with which signed envelopes are sealed and opened. The engine uses it both
// as its device key provider and as its signing identity provider.
class DeviceKeyProvider {
 public:
  virtual ~DeviceKeyProvider() = default;
  virtual base::Result<std::vector<uint8_t>> Public() = 0;
  virtual base::Result<crypto::X25519Private> Private() = 0;
  virtual base::Result<keys::DeviceIdentity> Identity() = 0;
};

// The verified roster of a scope together with the security epoch it is sealed under.
struct RosterSnapshot {
  identity::VerifiedRoster Roster;
  std::array<uint8_t, 32> BarrierID{};
  std::array<uint8_t, 32> TreeHeadDigest{};
  std::string KeyMode;
  uint64_t KeyVersion = 0;
  uint64_t CoordinatorGeneration = 0;
};

// The verified roster of a scope: scope type "account" with an empty scope ID, or "namespace"
// with the namespace's ID.
class VerifiedRosterProvider {
 public:
  virtual ~VerifiedRosterProvider() = default;
  virtual base::Result<RosterSnapshot> Current(const base::Context& ctx,
                                               const std::string& scope_type,
                                               const std::string& scope_id) = 0;
};

}  // namespace torvelin::remote::bridge
