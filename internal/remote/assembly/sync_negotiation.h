#pragma once
// How the relay link works for one plug-in run: the durable sync negotiation, the terminal
// finalize recovery it carries and the authoritative cursor handoff that follows it.
//
// At every launch, and every 180 s while the plug-in runs, the daemon offers its capabilities,
// asks for at most "delta_preferred" and hands over its one unfinished terminal obligation (a
// durable delivery completed and acknowledged but not yet written into the agents). It holds the
// plug-in's reply against its own safety gates; every reply that does not pass them falls back to
// "legacy" with a fixed reason. After a durable mode was accepted the daemon installs its own
// cursors in the plug-in (the daemon, not the plug-in or the relay, owns every stream's position)
// and the plug-in must echo each of them exactly.
//
// A durable mode is accepted only while the engine seals and opens signed envelopes: a legacy
// envelope sealed for other devices cannot be proven an authenticated no-op, so a durable stream
// carrying one would be answered "retryable" for ever.
//
// Nothing here keeps state: the inbox and the cursor store are only read, except the cursor
// repair of the daemon's own obligation (the cursor store's normal repair after a stop between
// completing a delivery and advancing its cursor).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/plugin/proto/remote_messages.h"
#include "internal/plugin/proxy/remote_proxy.h"
#include "internal/plugin/remotemanifest/records.h"
#include "internal/remote/inboundstore/cursor_store.h"
#include "internal/remote/inboundstore/inbox.h"

namespace torvelin::remote::assembly {

namespace proto = plugin::proto;
using Evidence = proto::RemoteInboundFinalizeEvidenceV1;
using NegotiationResult = proto::RemoteNegotiateSyncV1Result;

// Every refusal about a terminal obligation wraps this error.
inline const base::Error ErrPendingFinalizeRecoveryBlocked =
    base::NewError("daemon: pending inbound finalize recovery blocked");
// "<the error above>: <detail>", or "...: <detail>: <cause's text>" with a cause.
base::Error RecoveryBlocked(std::string_view detail, const base::Error& cause = {});

inline constexpr base::Duration kSyncNegotiationCallTimeout = std::chrono::seconds(10);
inline constexpr base::Duration kSyncNegotiationRefreshInterval = std::chrono::seconds(180);
inline constexpr size_t kMaxStreamDescriptors = 128;

// The reasons of the stored "legacy" fallback.
inline constexpr std::string_view kReasonNotNegotiated = "plugin not negotiated";
inline constexpr std::string_view kReasonDisconnected = "plugin disconnected";
inline constexpr std::string_view kReasonSafetyGate = "durable sync safety gate unavailable";
inline constexpr std::string_view kReasonSignedCapability = "signed durable capability unavailable";
inline constexpr std::string_view kReasonRuntimeUnavailable = "runtime negotiation unavailable";
inline constexpr std::string_view kReasonSignedEnvelopesRequired =
    "durable sync requires signed envelopes";
inline constexpr std::string_view kReasonRecoveryStateInvalid =
    "terminal-finalize-recovery-state-invalid";
inline constexpr std::string_view kReasonRecoveryCapability =
    "terminal-finalize-recovery-capability-unavailable";
inline constexpr std::string_view kReasonRecoveryBlocked = "terminal-finalize-recovery-blocked";
inline constexpr std::string_view kReasonHandoff = "authoritative cursor handoff unavailable";
inline constexpr std::string_view kReasonMultiHandoff =
    "authoritative multistream cursor handoff unavailable";
inline constexpr std::string_view kReasonAtomicMulti =
    "atomic multistream cursor handoff unavailable";

// The plug-in's atomic resume of several streams.
class MultiStreamResumer {
 public:
  virtual ~MultiStreamResumer() = default;
  virtual base::Result<proto::RemoteResumeCursorsV1Result> ResumeCursorsV1(
      const base::Context& ctx, std::vector<proto::RemoteResumeCursorV1Params> cursors) = 0;
};

// What the negotiation asks of the plug-in.
class SyncNegotiationPeer {
 public:
  virtual ~SyncNegotiationPeer() = default;
  virtual base::Result<NegotiationResult> NegotiateSyncV1(
      const base::Context& ctx, const proto::RemoteNegotiateSyncV1Params& params) = 0;
  virtual base::Result<proto::RemoteResumeCursorV1Result> ResumeCursorV1(
      const base::Context& ctx, const proto::RemoteResumeCursorV1Params& params) = 0;
  // Null when the plug-in offers no atomic multistream resume.
  virtual MultiStreamResumer* MultiStream() = 0;
};

// The remote proxy as the negotiation's peer.
class ProxyNegotiationPeer final : public SyncNegotiationPeer, public MultiStreamResumer {
 public:
  explicit ProxyNegotiationPeer(plugin::proxy::RemoteProxy& proxy) : proxy_(proxy) {}
  base::Result<NegotiationResult> NegotiateSyncV1(
      const base::Context& ctx, const proto::RemoteNegotiateSyncV1Params& params) override {
    return proxy_.NegotiateSyncV1(ctx, params);
  }
  base::Result<proto::RemoteResumeCursorV1Result> ResumeCursorV1(
      const base::Context& ctx, const proto::RemoteResumeCursorV1Params& params) override {
    return proxy_.ResumeCursorV1(ctx, params);
  }
  base::Result<proto::RemoteResumeCursorsV1Result> ResumeCursorsV1(
      const base::Context& ctx, std::vector<proto::RemoteResumeCursorV1Params> cursors) override {
    return proxy_.ResumeCursorsV1(ctx, std::move(cursors));
  }
  MultiStreamResumer* MultiStream() override { return this; }

 private:
  plugin::proxy::RemoteProxy& proxy_;
};

// What the plug-in's signed manifest declares.
struct ManifestFlags {
  bool DurableDeltaSync = false;
  bool CursorResume = false;
  bool Finalize = false;
  bool Multistream = false;
  bool RedactionBatch = false;
  bool StagedCheckpoint = false;
  static ManifestFlags Of(const plugin::remotemanifest::RemotePluginManifestUnsignedV1& manifest);
};

// The daemon's side: its durable records, this device's identifier and whether signed envelopes
// are in force. A null store stands for a store the daemon has not set up.
struct DurableSide {
  remote::inboundstore::InboundInbox* Inbox = nullptr;
  remote::inboundstore::DurableCursorStore* Cursors = nullptr;
  std::string DeviceID;
  bool SignedEnvelopes = false;
};

// A result to store, and the error to log beside it (the result is stored either way).
struct Negotiated {
  NegotiationResult Result;
  base::Error Err;
};

int SyncModeRank(std::string_view mode);
// {"legacy", reason}, everything else empty, zero or false.
NegotiationResult SafeFallback(std::string_view reason);

// ---- negotiation ----

Negotiated NegotiateRemoteSyncV1(const base::Context& ctx, base::Clock& clock,
                                 SyncNegotiationPeer& peer, const ManifestFlags& manifest,
                                 const DurableSide& side);
// The reply unchanged, or the fallback "durable sync safety gate unavailable".
NegotiationResult ValidateRemoteSyncNegotiation(const ManifestFlags& manifest,
                                                const NegotiationResult& reply);
bool DurableCutoverCapabilitiesReady(const ManifestFlags& manifest, const NegotiationResult& reply);
bool ValidRemoteStreamDescriptors(bool strict, const NegotiationResult& result);

// ---- terminal finalize recovery ----

// The daemon's one completed delivery not yet written into the agents, with its cursor brought up
// to it; none when every completion is finalised.
base::Result<std::optional<Evidence>> PendingFinalizeEvidenceForNegotiation(
    const DurableSide& side);
// The plug-in's proposal, accepted only as a repeat of an obligation the daemon has already
// finalised at its current cursor.
base::Result<Evidence> ValidatedFinalizedPluginProposal(const DurableSide& side,
                                                        const NegotiationResult& reply);
bool RecoveryNegotiationAuthorizesEvidence(const std::optional<Evidence>& evidence,
                                           const ManifestFlags& manifest,
                                           const NegotiationResult& reply,
                                           const NegotiationResult& validated);
// The evidence's stream is one the result negotiated.
bool StreamMatchesNegotiation(const Evidence& evidence, const NegotiationResult& result);

// ---- authoritative cursor handoff ----

Negotiated ResumeNegotiatedSingleStream(const base::Context& ctx, base::Clock& clock,
                                        SyncNegotiationPeer& peer, const DurableSide& side,
                                        const std::optional<Evidence>& daemon_obligation,
                                        const std::optional<Evidence>& authorising,
                                        bool manifest_finalize, const NegotiationResult& validated);
Negotiated ResumeNegotiatedMultiStream(const base::Context& ctx, base::Clock& clock,
                                       SyncNegotiationPeer& peer, const DurableSide& side,
                                       const std::optional<Evidence>& daemon_obligation,
                                       const std::optional<Evidence>& authorising,
                                       bool manifest_finalize, const NegotiationResult& validated);
base::Result<proto::RemoteResumeCursorV1Params> AuthoritativeResumeCursorParamsForStream(
    const DurableSide& side, const std::string& stream_id, const std::string& stream_epoch);
base::Result<std::vector<proto::RemoteResumeCursorV1Params>> AuthoritativeResumeCursorsParams(
    const DurableSide& side, const NegotiationResult& validated);
bool ValidAuthoritativeResumeCursorResult(const proto::RemoteResumeCursorV1Params& request,
                                          const proto::RemoteResumeCursorV1Result& answer);
bool ValidAuthoritativeResumeCursorsResult(
    const std::vector<proto::RemoteResumeCursorV1Params>& requests, bool accepted,
    const std::vector<proto::RemoteResumeCursorV1Result>& answers);

}  // namespace torvelin::remote::assembly
