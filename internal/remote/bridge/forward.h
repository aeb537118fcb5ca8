#pragma once
// Forwarding of committed events: the road by which each change committed on this device leaves
// it for the user's other devices. ForwardCommitted takes one artifact, reads its newest committed
// event (its head; older history is never sealed here), decides whether the event may and can
// leave, seals it for the recipients of the current trust state and hands each sealed lane to the
// remote publisher:
//   memory, skill, tool  the new version on the live lane (no size cap here: the publisher has
//                        its own limit);
//   conversation         the committed delta on the live lane, and the conversation's full state
//                        on the event's branch on the retained lane (or a clear when that state
//                        ends in a redaction), each capped at kLaneCap bytes of envelope; a larger
//                        retained state goes only by the publisher's staged transfer.
//
// Refusals are bus notices ("remote.outbound_dropped", "remote.outbound_paused",
// "remote.outbound_oversized"), log lines or nothing; nothing is returned to the caller or
// retried here: the sweeps offer a head again on their own terms, the next commit forwards the
// new head. The head marks of RemoteHeads record what was handed over.
//
// Signed mode (RequireEnvelopeV2) seals version 2 for every device of the scope's verified roster
// and pauses while the namespace identity, the roster, its security barrier or the signing
// identity is not current; the legacy mode seals version 1 for the resolver's devices and drops
// an event without recipients rather than send it in clear.
//
// Concurrency: calls for different artifacts (and now and then the same one) run at the same
// time on their callers' tasks. The providers are read through ForwardEngine, each read on its
// own; no lock is held across a store read, a provider call, a seal or a hand-off.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json_value.h"
#include "internal/base/log.h"
#include "internal/keyrotation/key_store.h"
#include "internal/project/registry.h"
#include "internal/remote/bridge/providers.h"
#include "internal/remote/bridge/remote_heads.h"
#include "internal/remote/bridge/sweeps.h"
#include "internal/tcf/core/records.h"
#include "internal/tcf/core/store.h"

namespace torvelin::remote::bridge {

// The cap of a conversation's envelope on either lane, in bytes.
inline constexpr std::size_t kLaneCap = 4194304;

inline constexpr char kTopicOutboundDropped[] = "remote.outbound_dropped";
inline constexpr char kTopicOutboundPaused[] = "remote.outbound_paused";
inline constexpr char kTopicOutboundOversized[] = "remote.outbound_oversized";

// The ID a retained event travels under: the event ID, "-r", and, for a non-empty origin device,
// "-" and the first 8 lower-case hex digits of the SHA-256 of its ID. The form without an origin
// is no valid wire event ID; forwarding never sends it (the retained lane waits until the device
// has an ID) and only the inbound side may meet it from older senders.
std::string RetainedWireEventID(std::string_view event_id, std::string_view origin_device_id);

// Whether id is a UUID in its canonical 36-character lower-case hyphenated text.
bool IsUUIDDeviceID(std::string_view id);

// What forwarding asks of the sync engine. Every provider getter reads the current value under
// the engine's lock for that read alone; a null provider is not available.
class ForwardEngine {
 public:
  virtual ~ForwardEngine() = default;
  virtual RemoteEventPublisher* RemotePublisher() = 0;
  virtual RecipientResolver* Recipients() = 0;
  virtual VerifiedRosterProvider* VerifiedRosters() = 0;
  virtual DeviceKeyProvider* V2Identity() = 0;
  virtual keyrotation::NamespaceKeyProvider* NamespaceKeys() = 0;
  // This device's ID: the one adopted from the plug-in, else the configured one; may be empty.
  virtual std::string LocalDeviceID() = 0;
  // The artifact's record, trying memory, skill, tool and conversation in that order.
  virtual std::optional<tcf::Artifact> FindArtifact(const std::string& artifact_id) = 0;
  // A conflict is recorded for the artifact (or its record cannot be read).
  virtual bool InUnresolvedConflict(const std::string& artifact_id) = 0;
  // The sync rules let the artifact leave the device (true without a rules engine), asked with
  // the event's source agent and branch.
  virtual bool RemoteAllowed(const tcf::Artifact& artifact, const std::string& source_agent,
                             const std::string& branch) = 0;
  // The conversation is over the engine's large-conversation threshold (reads files).
  virtual bool ConversationExceedsLargeThreshold(const tcf::Artifact& artifact) = 0;
};

struct ForwarderConfig {
  const tcf::Store* Store = nullptr;            // absent: nothing is forwarded
  const project::Registry* Projects = nullptr;  // absent: every project passes
  bool RequireEnvelopeV2 = false;               // signed mode, fixed for the engine's life
  base::Logger* Logger = nullptr;               // may be absent
  // The engine's event bus; unset: no notice is raised.
  std::function<void(const std::string& topic, const base::JsonValue& body)> Publish;
  RemoteHeads* Heads = nullptr;     // required
  ForwardEngine* Engine = nullptr;  // required
};

// The project test of forwarding and the sweeps: a project-scoped artifact with a project
// reference needs a valid registry entry while a registry is configured.
struct ProjectAuthorization {
  bool Allowed = false;
  std::string ProjectID;  // the entry's, when one was needed
  uint64_t Generation = 0;
};

// The project test for artifact against projects (absent: every project passes).
ProjectAuthorization RemoteProjectAuthorizationOf(const project::Registry* projects,
                                                  const tcf::Artifact& artifact);

class Forwarder final : public SweepEngine {
 public:
  explicit Forwarder(ForwarderConfig config);
  Forwarder(const Forwarder&) = delete;
  Forwarder& operator=(const Forwarder&) = delete;

  // Forwards the artifact's head; true when at least one event was handed to the publisher.
  bool ForwardCommitted(const std::string& artifact_id) override;
  // Hands a copy of event to the current publisher; nothing when none is set.
  void PublishOutbound(const OutboundEvent& event);

  // The resolver's recipients of the namespace (empty: the account), without entries lacking a
  // device ID, in its order; empty and no error without a resolver.
  base::Result<std::vector<Recipient>> ResolveRecipients(const std::string& namespace_id);
  // Their fingerprint; empty when the resolver fails or finds nobody.
  std::string CurrentRecipientsFingerprint(const std::string& namespace_id);
  ProjectAuthorization RemoteProjectAuthorization(const tcf::Artifact& artifact);

  // The sweeps over this forwarding.
  SweepOutcome RepublishLocalRemoteHeads(const base::Context& ctx, base::Clock& clock);
  SweepOutcome BackfillLocalRemoteHeads(const base::Context& ctx);

  // SweepEngine.
  bool RemotePublisherSet() override;
  std::string LocalDeviceID() override;
  std::string AccountRecipientsFingerprint() override;
  bool InUnresolvedConflict(const tcf::Artifact& artifact) override;
  bool RemoteProjectAuthorized(const tcf::Artifact& artifact) override;

 private:
  struct Pass;
  bool Gate(Pass& p);
  bool ForwardLive(Pass& p);
  bool ForwardConversation(Pass& p);
  base::Result<std::string> Seal(const Pass& p, std::string_view lane, std::string_view wire_id,
                                 bool clear, const tcf::Event& event);
  OutboundEvent Outbound(const Pass& p, std::string_view lane, std::string wire_id,
                         std::string bytes) const;
  std::string OriginDevice(const tcf::Event& event);
  void Notice(const char* topic, base::JsonValue body);
  void LaneDrop(const Pass& p, std::string_view lane, std::string reason);

  ForwarderConfig cfg_;
};

}  // namespace torvelin::remote::bridge
