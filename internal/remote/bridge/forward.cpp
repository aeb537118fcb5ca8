/*
 * Takes the newest committed event of one artifact through a chain of checks, seals it for the
 * user's other devices and hands the result to the publisher. ForwardCommitted loads the artifact
 * and its last event into a Pass, Gate adds the trust state, recipients, origin and fingerprint,
 * and then ForwardLive or ForwardConversation calls Seal and Outbound for a lane. A Pass belongs
 * to a single call, so concurrent calls keep their findings apart and meet in the engine, the
 * store and the RemoteHeads marks. The sweeps use those marks to decide which heads to offer
 * again, so a head is marked after its hand-off, not before.
 */
#include "internal/remote/bridge/forward.h"

#include <algorithm>
#include <utility>

#include "internal/base/hash.h"
#include "internal/base/uuid.h"
#include "internal/identity/records.h"
#include "internal/remote/bridge/head_key.h"
#include "internal/remote/bridge/retained_state.h"
#include "internal/remote/wire/compress.h"
#include "internal/remote/wire/envelope_v1.h"
#include "internal/remote/wire/envelope_v2.h"
#include "internal/remote/wire/envelope_v3.h"
#include "internal/securityepoch/epoch.h"
#include "internal/tcf/core/ids.h"

namespace torvelin::remote::bridge {
namespace {

base::JsonValue Str(std::string s) { return base::JsonValue::String(std::move(s)); }

// Joins the IDs for the recipient log line in Gate: {"a", "b"} gives "a,b", and an empty list
// gives an empty text.
std::string Joined(const std::vector<std::string>& ids) {
  std::string out;
  for (const std::string& id : ids) {
    if (!out.empty()) out += ',';
    out += id;
  }
  return out;
}

}  // namespace

// Hashing the device ID keeps the suffix at 11 characters however long that ID is, so a
// 36-character event ID becomes one of 47. Two devices that send the state of the same event
// thereby get different wire IDs, barring equal hash prefixes.
std::string RetainedWireEventID(std::string_view event_id, std::string_view origin_device_id) {
  std::string out(event_id);
  out += "-r";
  if (origin_device_id.empty()) return out;
  out += '-';
  out += base::Sha256Hex(origin_device_id).substr(0, 8);
  return out;
}

// Parsing alone is not enough: the parsed value is printed again and compared with the input, so a
// spelling that parses but is not the canonical one, such as upper-case hex, is refused.
bool IsUUIDDeviceID(std::string_view id) {
  auto parsed = base::ParseUUID(id);
  return parsed && parsed->String() == id;
}

// What one call has found out so far.
struct Forwarder::Pass {
  tcf::Artifact Artifact;
  tcf::Event Event;
  std::string Branch;  // the event's, normalised
  bool NamespaceScope = false;
  std::string NamespaceID;  // set for the namespace scope only
  ProjectAuthorization Project;
  // Not zero once Gate has returned true; it goes into the signed header and into the
  // OutboundEvent.
  uint64_t Sequence = 0;
  // Signed mode: the scope's trust state and this device's signing identity.
  std::optional<RosterSnapshot> Roster;
  // Set in signed mode for the namespace scope alone. Seal takes its absence to mean that the
  // event is sealed for the roster's devices without a namespace key.
  std::optional<keyrotation::NamespaceKeySnapshot> NamespaceKey;
  // Present whenever Roster is present and Gate has returned true. Seal dereferences it on the
  // strength of that, without a test of its own.
  std::optional<keys::DeviceIdentity> Identity;
  // Chosen once in Gate, so both lanes of a conversation use the same envelope version even if the
  // publisher is replaced between them.
  bool V3 = false;
  // The devices sealed for (signed: the roster's; legacy: the resolver's).
  std::vector<Recipient> Recipients;
  // May be empty, in which case ForwardConversation holds the retained lane back.
  std::string Origin;
  // Stands for the device set this pass seals for; the head marks store it, so that a head sent to
  // one set of devices can be told from the same head sent to another.
  std::string Fingerprint;
};

Forwarder::Forwarder(ForwarderConfig config) : cfg_(std::move(config)) {}

void Forwarder::Notice(const char* topic, base::JsonValue body) {
  if (cfg_.Publish) cfg_.Publish(topic, body);
}

// Reports one lane's failure in the log and on the bus with the same four fields. It decides
// nothing about the pass: the caller chooses whether the other lane still goes.
void Forwarder::LaneDrop(const Pass& p, std::string_view lane, std::string reason) {
  if (cfg_.Logger != nullptr) {
    cfg_.Logger->Info("remote: outbound lane dropped", {{"artifact_id", p.Artifact.ArtifactID},
                                                        {"event_id", p.Event.EventID},
                                                        {"lane", lane},
                                                        {"reason", reason}});
  }
  // Built after the log call, because the notice moves reason away.
  base::JsonValue body;
  body.Add("artifact_id", Str(p.Artifact.ArtifactID));
  body.Add("event_id", Str(p.Event.EventID));
  body.Add("lane", Str(std::string(lane)));
  body.Add("reason", Str(std::move(reason)));
  Notice(kTopicOutboundDropped, std::move(body));
}

void Forwarder::PublishOutbound(const OutboundEvent& event) {
  // The publisher is read afresh here, as it may have been replaced or removed since
  // ForwardCommitted tested for one.
  if (RemoteEventPublisher* publisher = cfg_.Engine->RemotePublisher()) {
    publisher->PublishOutbound(event);
  }
}

// A missing resolver gives an empty list and a failing one gives an error; Gate treats the two
// alike and refuses to send.
base::Result<std::vector<Recipient>> Forwarder::ResolveRecipients(const std::string& namespace_id) {
  RecipientResolver* resolver = cfg_.Engine->Recipients();
  if (resolver == nullptr) return std::vector<Recipient>{};
  TV_ASSIGN_OR_RETURN(std::vector<Recipient> listed, resolver->Recipients(namespace_id));
  // A device without an ID is removed here so that a list holding nothing else becomes empty,
  // which Gate then refuses in legacy mode.
  std::erase_if(listed, [](const Recipient& r) { return r.DeviceID.empty(); });
  return listed;
}

std::string Forwarder::CurrentRecipientsFingerprint(const std::string& namespace_id) {
  auto recipients = ResolveRecipients(namespace_id);
  return recipients ? RecipientsFingerprint(*recipients) : std::string();
}

// Three outcomes: no entry is needed and the artifact passes with an empty project ID and
// generation 0; the entry exists and its ID and generation travel with the event; or the entry is
// missing and the artifact is refused.
ProjectAuthorization RemoteProjectAuthorizationOf(const project::Registry* projects,
                                                  const tcf::Artifact& artifact) {
  if (artifact.Scope != tcf::kScopeProject || !artifact.Project || projects == nullptr) {
    return {true, "", 0};
  }
  std::optional<project::Entry> entry = projects->Get(artifact.Project->ID);
  // An empty result is a refusal, because Allowed defaults to false.
  if (!entry) return {};
  return {true, entry->ID, entry->AuthorizationGeneration};
}

ProjectAuthorization Forwarder::RemoteProjectAuthorization(const tcf::Artifact& artifact) {
  return RemoteProjectAuthorizationOf(cfg_.Projects, artifact);
}

// The engine's own device ID wins over the one recorded in the event. Without it the event's
// device is used if it is empty or a canonical UUID; another text, such as a host name, is
// replaced by an empty origin.
std::string Forwarder::OriginDevice(const tcf::Event& event) {
  std::string local = cfg_.Engine->LocalDeviceID();
  if (!local.empty()) return local;
  const std::string& device = event.Provenance.DeviceID;
  if (device.empty() || IsUUIDDeviceID(device)) return device;
  // FirstOriginLeakWarning stands first in the condition, so it is asked even when no logger is
  // set.
  if (cfg_.Heads->FirstOriginLeakWarning() && cfg_.Logger != nullptr) {
    cfg_.Logger->Warn(
        "remote: blanking non-cloud outbound origin; plugin will stamp its current identity",
        {{"origin", device}});
  }
  return {};
}

// Gates 1 to 13: true when the event may leave and p holds everything the seal needs.
bool Forwarder::Gate(Pass& p) {
  const tcf::Artifact& a = p.Artifact;
  const tcf::Event& ev = p.Event;
  // 5. Events that arrived from other devices are never sent back.
  if (cfg_.Heads->IsRemoteOrigin(ev.Provenance.DeviceID)) return false;
  // 6.
  p.Sequence = a.EventCount;
  // A record that carries no count falls back on the store's: with EventCount 0 and three stored
  // events the sequence is 3. A failed count or a count of zero ends the pass silently, so a
  // sequence of 0 is not sent.
  if (p.Sequence == 0) {
    auto count = cfg_.Store->EventCount(a.Kind, a.ArtifactID);
    if (!count || *count == 0) return false;
    p.Sequence = *count;
  }
  // 7.
  if (!cfg_.Engine->RemoteAllowed(a, ev.Provenance.SourceAgent, ev.Branch)) {
    base::JsonValue body;
    body.Add("artifact_id", Str(a.ArtifactID));
    body.Add("event_id", Str(ev.EventID));
    body.Add("reason", Str("route.remote=exclude"));
    Notice(kTopicOutboundDropped, std::move(body));
    return false;
  }
  // Raises the notice and returns false, so a gate can report and refuse in one statement. The
  // body has no event ID, unlike that of a drop by the sync rules.
  auto paused = [&](const char* reason) {
    base::JsonValue body;
    body.Add("artifact_id", Str(a.ArtifactID));
    body.Add("reason", Str(reason));
    Notice(kTopicOutboundPaused, std::move(body));
    return false;
  };
  // 8.
  p.NamespaceScope = a.Scope == tcf::kScopeNamespace;
  if (p.NamespaceScope) {
    // The validator returns an error, so a true value here means that the namespace ID is not
    // valid.
    if (tcf::ValidateWireUUIDv7(a.NamespaceID)) {
      return paused("invalid authenticated namespace identity");
    }
    // Stays empty for the other scopes, and an empty namespace means the account when the
    // recipients are resolved.
    p.NamespaceID = a.NamespaceID;
  }
  if (cfg_.RequireEnvelopeV2) {
    // 9a.
    VerifiedRosterProvider* rosters = cfg_.Engine->VerifiedRosters();
    // Both providers are read once into locals, so the null test and the later calls use the same
    // pointers even if the engine's are replaced meanwhile.
    DeviceKeyProvider* signer = cfg_.Engine->V2Identity();
    if (rosters == nullptr || signer == nullptr) {
      return paused("verified roster or signing identity unavailable");
    }
    // 9b.
    auto snapshot =
        p.NamespaceScope
            ? rosters->Current(base::Background(), std::string(identity::kScopeNamespace),
                               p.NamespaceID)
            : rosters->Current(base::Background(), std::string(identity::kScopeAccount), "");
    // A snapshot whose barrier ID is all zeros is treated like a failed read: without a barrier
    // there is nothing to bind the event to.
    if (!snapshot || snapshot->BarrierID == std::array<uint8_t, 32>{}) {
      return paused("verified roster or security barrier stale");
    }
    // The snapshot is moved before the references are taken. snap and manifest point into
    // p.Roster, which stays unchanged for the rest of the pass.
    p.Roster = std::move(*snapshot);
    const RosterSnapshot& snap = *p.Roster;
    const auto& manifest = snap.Roster.Manifest.Manifest;
    // 9c. A key mode that does not match the scope, or a namespace key of another trust state,
    // waits silently for the trust state to settle.
    if (p.NamespaceScope) {
      // A namespace needs its own key, so the snapshot must name the namespace key mode and a
      // version other than 0.
      keyrotation::NamespaceKeyProvider* keys = cfg_.Engine->NamespaceKeys();
      if (keys == nullptr || snap.KeyMode != securityepoch::kKeyModeNamespaceKeyV1 ||
          snap.KeyVersion == 0) {
        return false;
      }
      auto key = keys->Current(base::Background(), p.NamespaceID);
      // The key must come from exactly this roster: the version, access generation, access set,
      // epoch and roster hash all have to agree. Otherwise the event could be sealed under a key
      // issued for a different set of members.
      if (!key || !key->Finalized || key->Version != snap.KeyVersion ||
          key->AccessGeneration != manifest.AccessGeneration ||
          key->AccessSetHash != manifest.AccessSetHash ||
          key->IssuedRosterEpoch != manifest.Epoch || key->IssuedRosterHash != snap.Roster.Hash) {
        return false;
      }
      p.NamespaceKey = std::move(*key);
    } else if (snap.KeyMode != securityepoch::kKeyModeRecipientWrapV2 || snap.KeyVersion != 0) {
      // Account and project scopes use no shared key, so a snapshot in another key mode, or one
      // with a key version such as 1, does not fit them.
      return false;
    }
    // 9d.
    auto identity = signer->Identity();
    // A provider that is present but cannot give the identity ends the pass without a notice,
    // whereas a missing provider pauses with one.
    if (!identity) return false;
    p.Identity = std::move(*identity);
    // 9e. Every device of the roster, no filter: the seal takes the roster itself, this list
    // serves the log line and the fingerprint.
    for (const identity::DeviceCertificateV1& c : identity::Items(manifest.Devices)) {
      Recipient r;
      r.DeviceID = c.Certificate.DeviceID;
      std::copy(c.Certificate.WrapPublicKey.begin(), c.Certificate.WrapPublicKey.end(),
                r.PubKey.begin());
      p.Recipients.push_back(std::move(r));
    }
    // 11.
    p.V3 = remote::wire::EnvelopeV3Selected(cfg_.Engine->RemotePublisher(), snap.Roster);
  } else {
    // 10.
    auto recipients = ResolveRecipients(p.NamespaceID);
    // A resolver error and an empty list end in the same drop with the same reason. Sealing for
    // nobody is not attempted.
    if (!recipients || recipients->empty()) {
      base::JsonValue body;
      body.Add("artifact_id", Str(a.ArtifactID));
      body.Add("event_id", Str(ev.EventID));
      body.Add("reason", Str("no recipients (refusing to send plaintext)"));
      Notice(kTopicOutboundDropped, std::move(body));
      return false;
    }
    p.Recipients = std::move(*recipients);
  }
  // 12, 13.
  const std::vector<std::string> ids = RecipientDeviceIDs(p.Recipients);
  // Logged once the recipients are settled and before anything is sealed, so the line appears even
  // if sealing then fails.
  if (cfg_.Logger != nullptr) {
    cfg_.Logger->Info("remote: outbound recipient set resolved",
                      {{"artifact_id", a.ArtifactID},
                       {"event_id", ev.EventID},
                       {"recipient_count", static_cast<int64_t>(p.Recipients.size())},
                       {"recipient_devices", Joined(ids)}});
  }
  p.Origin = OriginDevice(ev);
  // Taken from the same list the pass seals for, so the mark written later names exactly those
  // devices.
  p.Fingerprint = RecipientsFingerprint(p.Recipients);
  return true;
}

// The project test precedes the read of the event, so an artifact whose project is not authorized
// is refused without its history being touched.
bool Forwarder::ForwardCommitted(const std::string& artifact_id) {
  // 1, 2.
  if (cfg_.Store == nullptr || cfg_.Engine->RemotePublisher() == nullptr) return false;
  std::optional<tcf::Artifact> found = cfg_.Engine->FindArtifact(artifact_id);
  if (!found) return false;
  Pass p;
  p.Artifact = std::move(*found);
  // 3.
  p.Project = RemoteProjectAuthorization(p.Artifact);
  if (!p.Project.Allowed) {
    // No event ID in this body, because the event has not been read yet.
    base::JsonValue body;
    body.Add("artifact_id", Str(p.Artifact.ArtifactID));
    body.Add("reason", Str("project authorization revoked"));
    Notice(kTopicOutboundDropped, std::move(body));
    return false;
  }
  // 4.
  auto last = cfg_.Store->LastEvent(p.Artifact.Kind, p.Artifact.ArtifactID);
  // A read error and an artifact without events both end the call silently.
  if (!last || !last->Found) return false;
  p.Event = std::move(last->Header);
  // An event with an empty branch travels as "main". The sync rules and the head marks are still
  // given the branch as the event holds it.
  p.Branch = NormalizeBranchName(p.Event.Branch);
  if (!Gate(p)) return false;
  return p.Artifact.Kind == tcf::kKindConversation ? ForwardConversation(p) : ForwardLive(p);
}

// Picks the sealing function from three facts in the pass: no roster means the version 1 envelope,
// V3 chooses between versions 2 and 3, and the namespace key is handed on when there is one. The
// wire ID and the event are separate arguments because the retained lane sends a materialized
// state under an ID of its own.
base::Result<std::string> Forwarder::Seal(const Pass& p, std::string_view lane,
                                          std::string_view wire_id, bool clear,
                                          const tcf::Event& event) {
  const project::ProjectInfo* project = p.Artifact.Project ? &*p.Artifact.Project : nullptr;
  if (!p.Roster) {
    // Legacy mode never seals a clear (the caller sends none).
    return remote::wire::SealEnvelopeWithLevel(p.Artifact.Scope, project, p.Recipients,
                                               remote::wire::kGzipDefaultLevel, event);
  }
  const RosterSnapshot& snap = *p.Roster;
  remote::wire::EventHeaderV2 header =
      remote::wire::NewEventHeaderV2(p.Artifact.Kind, p.NamespaceID, wire_id, lane, p.Sequence,
                                     event, snap.Roster, snap.BarrierID);
  // The header is completed before sealing, so the key mode, key version and tree head come from
  // the same snapshot as the roster and the barrier.
  header.TreeHeadDigest = snap.TreeHeadDigest;
  header.KeyMode = snap.KeyMode;
  header.KeyVersion = snap.KeyVersion;
  const keyrotation::NamespaceKeySnapshot* key = p.NamespaceKey ? &*p.NamespaceKey : nullptr;
  if (clear) {
    // A clear carries an instruction and no content: its canonical metadata is emptied, and the
    // event is not passed to the sealing functions below.
    header.Purpose = std::string(remote::wire::kPurposeRetainedClear);
    header.Routing.Clear = true;
    header.Canonical = remote::wire::CanonicalMetadataV2{};
    return p.V3 ? remote::wire::SealRetainedClearV3(key, header, snap.Roster, *p.Identity)
                : remote::wire::SealRetainedClearV2(key, header, snap.Roster, *p.Identity);
  }
  // Version 2 has one function for both cases and takes a null key for the account; version 3 has
  // a separate function for a namespace key.
  if (!p.V3) {
    return remote::wire::SealEnvelopeV2(p.Artifact.Scope, project, key, event, std::move(header),
                                        snap.Roster, *p.Identity);
  }
  if (key != nullptr) {
    return remote::wire::SealNamespaceEnvelopeV3(p.Artifact.Scope, project, event,
                                                 std::move(header), snap.Roster, *p.Identity, *key);
  }
  return remote::wire::SealEnvelopeV3(p.Artifact.Scope, project, event, std::move(header),
                                      snap.Roster, *p.Identity);
}

// Describes the committed event on either lane: parent hash, type, timestamp and sequence are its
// own. ForwardConversation then replaces the hash on the retained lane and sets the clear flag or
// the alignment where they apply.
OutboundEvent Forwarder::Outbound(const Pass& p, std::string_view lane, std::string wire_id,
                                  std::string bytes) const {
  OutboundEvent o;
  o.ProjectID = p.Project.ProjectID;
  o.ProjectAuthorizationGeneration = p.Project.Generation;
  // In legacy mode there is no roster, and the access, security and key fields keep their
  // defaults.
  if (p.Roster) {
    const auto& manifest = p.Roster->Roster.Manifest.Manifest;
    o.AccessGeneration = manifest.AccessGeneration;
    o.AccessSetHash = manifest.AccessSetHash;
    o.SecurityBarrierID = p.Roster->BarrierID;
    o.SecurityGeneration = p.Roster->CoordinatorGeneration;
    o.KeyMode = p.Roster->KeyMode;
    o.KeyVersion = p.Roster->KeyVersion;
  }
  o.NamespaceID = p.NamespaceID;
  o.BranchID = p.Branch;
  o.ArtifactID = p.Artifact.ArtifactID;
  o.EventID = std::move(wire_id);
  o.ParentHash = p.Event.ParentHash;
  o.EventHash = p.Event.Hash;
  o.Kind = p.Artifact.Kind;
  o.Type = p.Event.Type;
  o.Timestamp = p.Event.Timestamp;
  o.Bytes = std::move(bytes);
  o.Sequence = p.Sequence;
  o.Origin = p.Origin;
  o.SourceAgent = p.Event.Provenance.SourceAgent;
  o.Lane = std::string(lane);
  return o;
}

// 14. Memories, skills and tools: the new version on the live lane, whatever its size.
bool Forwarder::ForwardLive(Pass& p) {
  auto sealed = Seal(p, kLaneLive, p.Event.EventID, false, p.Event);
  // On failure the head is not marked as sent, so the sweeps may offer it again.
  if (!sealed) {
    LaneDrop(p, kLaneLive, "seal failed: " + sealed.error().Message());
    return false;
  }
  PublishOutbound(Outbound(p, kLaneLive, p.Event.EventID, std::move(*sealed)));
  // Marked after the hand-off, with the fingerprint of the devices it was sealed for.
  cfg_.Heads->MarkRepublishedLocalRemoteHead(p.Artifact.ArtifactID, p.Event.Branch, p.Event.Hash,
                                             p.Fingerprint);
  return true;
}

// 15. A conversation: its delta on the live lane, then its full state on the retained lane.
bool Forwarder::ForwardConversation(Pass& p) {
  const std::string& id = p.Artifact.ArtifactID;
  // Remembered because the early returns below still report whether the delta went out.
  bool live_sent = false;
  // a.
  if (auto sealed = Seal(p, kLaneLive, p.Event.EventID, false, p.Event); !sealed) {
    // A failed live lane does not end the call; the retained lane is still tried.
    LaneDrop(p, kLaneLive, "seal failed: " + sealed.error().Message());
  } else if (sealed->size() > kLaneCap) {
    // The cap itself is allowed: 4194304 bytes go out and 4194305 do not. The skip is logged
    // without a notice, since the full state may still reach the other devices on the retained
    // lane.
    if (cfg_.Logger != nullptr) {
      cfg_.Logger->Info("remote: live lane skipped (sealed size over cap)",
                        {{"artifact_id", id},
                         {"event_id", p.Event.EventID},
                         {"sealed_bytes", static_cast<int64_t>(sealed->size())},
                         {"cap_bytes", static_cast<int64_t>(kLaneCap)}});
    }
  } else {
    PublishOutbound(Outbound(p, kLaneLive, p.Event.EventID, std::move(*sealed)));
    live_sent = true;
  }
  // Without an origin device the retained wire ID would be "<event id>-r", which receivers
  // refuse as a wire event ID: the retained lane waits until this device has an ID. The head is
  // not recorded as sent, so the sweeps offer it again.
  if (p.Origin.empty()) {
    if (cfg_.Logger != nullptr) {
      cfg_.Logger->Info("remote: retained lane held until this device has an identity",
                        {{"artifact_id", id}, {"event_id", p.Event.EventID}});
    }
    return live_sent;
  }
  // b.
  if (cfg_.Heads->DeferLargeRetainedBaseline(p.Fingerprint, p.Artifact, p.Event, [&] {
        return cfg_.Engine->ConversationExceedsLargeThreshold(p.Artifact);
      })) {
    // With the retained state put off, the delta alone counts as sending this head. If the delta
    // did not go either, the head stays unmarked.
    if (live_sent) {
      cfg_.Heads->MarkRepublishedLocalRemoteHead(id, p.Event.Branch, p.Artifact.HeadEventHash,
                                                 p.Fingerprint);
    }
    return live_sent;
  }
  // c.
  auto retained = RetainedConversationEvent(*cfg_.Store, p.Artifact, p.Event);
  if (!retained) {
    LaneDrop(p, kLaneRetained,
             "materialize retained conversation state failed: " + retained.error().Message());
    // The failure is recorded against this device set and this event, and the return leaves the
    // head unmarked.
    cfg_.Heads->RecordRetainedBaselineFailure(p.Fingerprint, p.Artifact, p.Event);
    return live_sent;
  }
  const std::string wire_id = RetainedWireEventID(p.Event.EventID, p.Origin);
  bool retained_sent = false;
  // Three outcomes follow: a redacted state may send a clear, a usable state is sealed and sent,
  // and a result that is neither sends nothing on this lane but still reaches the marks at the
  // end.
  if (!retained->OK && retained->Redacted) {
    // d. The branch's state ends in a redaction. A signed clear tells the other devices to drop
    // their retained state; the legacy envelope has no clear a receiver accepts, so in the
    // legacy mode none is sent and the live lane carries the redaction.
    cfg_.Heads->ClearRetainedOversized(id, p.Event.Branch);
    if (p.Roster) {
      auto sealed = Seal(p, kLaneRetained, wire_id, true, p.Event);
      if (!sealed) {
        LaneDrop(p, kLaneRetained, "seal retained clear failed: " + sealed.error().Message());
      } else {
        OutboundEvent o = Outbound(p, kLaneRetained, wire_id, std::move(*sealed));
        o.Clear = true;
        // The clear stands for no state, so it must not carry the committed event's hash that
        // Outbound filled in.
        o.EventHash.clear();
        PublishOutbound(o);
        retained_sent = true;
      }
    }
  } else if (retained->OK) {
    // f.
    const tcf::Event& state = retained->Event;
    // Seals the materialized state, not the committed delta, so a device that missed earlier
    // deltas can still take up the conversation.
    auto sealed = Seal(p, kLaneRetained, wire_id, false, state);
    if (!sealed) {
      LaneDrop(p, kLaneRetained, "seal failed: " + sealed.error().Message());
      cfg_.Heads->RecordRetainedBaselineFailure(p.Fingerprint, p.Artifact, p.Event);
      return live_sent;
    }
    // Read before the bytes are moved into the outbound event below.
    const std::size_t size = sealed->size();
    OutboundEvent o = Outbound(p, kLaneRetained, wire_id, std::move(*sealed));
    // Two hashes travel together: the alignment names the committed event the state corresponds
    // to, and EventHash is that of the state itself, replacing the value from Outbound.
    o.CheckpointAlignmentHash = state.AlignedHead;
    o.EventHash = state.Hash;
    bool staged = false;
    if (size > kLaneCap) {
      // Staged transfer is an optional ability of a publisher. The cast gives null for one that
      // lacks it, and also when no publisher is set any more.
      auto* large = dynamic_cast<LargeRetainedCheckpointPublisher*>(cfg_.Engine->RemotePublisher());
      staged = large != nullptr && large->SupportsLargeRetainedCheckpoint(o);
      if (!staged) {
        // Records the head as too large, so the sweeps do not offer the same head over and over; a
        // new commit changes the head.
        cfg_.Heads->MarkRetainedOversized(id, p.Event.Branch, p.Artifact.HeadEventHash);
        base::JsonValue body;
        body.Add("artifact_id", Str(id));
        body.Add("event_id", Str(wire_id));
        body.Add("lane", Str(kLaneRetained));
        body.Add("bytes", base::JsonValue::Int(static_cast<int64_t>(size)));
        body.Add("limit", base::JsonValue::Int(static_cast<int64_t>(kLaneCap)));
        body.Add("retained_too_large", base::JsonValue::Bool(true));
        Notice(kTopicOutboundOversized, std::move(body));
        return live_sent;
      }
    }
    // Reached when the state fits or can be staged, so an earlier oversized mark on this branch no
    // longer holds.
    cfg_.Heads->ClearRetainedOversized(id, p.Event.Branch);
    PublishOutbound(o);
    retained_sent = true;
  }
  // e, g.
  cfg_.Heads->CompleteLargeRetainedBaseline(id, p.Event.Branch);
  // One mark covers both lanes. It is also reached in legacy mode after a redaction, where the
  // live lane alone carried the change.
  cfg_.Heads->MarkRepublishedLocalRemoteHead(id, p.Event.Branch, p.Artifact.HeadEventHash,
                                             p.Fingerprint);
  return live_sent || retained_sent;
}

SweepOutcome Forwarder::RepublishLocalRemoteHeads(const base::Context& ctx, base::Clock& clock) {
  // The qualified name is needed: inside the class the plain name finds this method, not the free
  // function that does the sweep.
  return remote::bridge::RepublishLocalRemoteHeads(ctx, cfg_.Store, *cfg_.Heads, *this, clock);
}

SweepOutcome Forwarder::BackfillLocalRemoteHeads(const base::Context& ctx) {
  return remote::bridge::BackfillLocalRemoteHeads(ctx, cfg_.Store, *cfg_.Heads, *this);
}

bool Forwarder::RemotePublisherSet() { return cfg_.Engine->RemotePublisher() != nullptr; }

std::string Forwarder::LocalDeviceID() { return cfg_.Engine->LocalDeviceID(); }

std::string Forwarder::AccountRecipientsFingerprint() { return CurrentRecipientsFingerprint(""); }

bool Forwarder::InUnresolvedConflict(const tcf::Artifact& artifact) {
  return cfg_.Engine->InUnresolvedConflict(artifact.ArtifactID);
}

// Uses the same test as ForwardCommitted, so a sweep does not offer an artifact that forwarding
// would refuse for its project.
bool Forwarder::RemoteProjectAuthorized(const tcf::Artifact& artifact) {
  return RemoteProjectAuthorization(artifact).Allowed;
}

}  // namespace torvelin::remote::bridge
