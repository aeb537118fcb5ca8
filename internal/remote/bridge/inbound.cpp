/*
 * Carries events received from other devices through opening, checking and storing. ImportBatch
 * holds the engine's read gate and passes each event to ImportOne, where the signed or legacy
 * opener fills an Opened, EnsureShell makes or checks the artifact's record, and the event is then
 * dropped as a duplicate, given to a conversation path or appended. When the store refuses the
 * append for its parent hash, Append chooses between reconciliation, a conflict, a refusal and
 * adopting the inbound state as the branch's baseline. The Mode handed down separates an import
 * that materializes at once from a durable one, which stores first, leaves materializing to
 * MaterializeArtifacts and reports a conflict it cannot record as an error.
 */
#include "internal/remote/bridge/inbound.h"

#include <set>
#include <utility>

#include "internal/base/json_writer.h"
#include "internal/base/text.h"
#include "internal/base/time.h"
#include "internal/identity/records.h"
#include "internal/remote/bridge/head_key.h"
#include "internal/remote/bridge/inbound_outer.h"
#include "internal/remote/wire/envelope_v1.h"
#include "internal/remote/wire/envelope_v2.h"
#include "internal/remote/wire/envelope_v3.h"
#include "internal/securewire/errors.h"
#include "internal/securityepoch/epoch.h"
#include "internal/tcf/conversation/conversation_cache.h"
#include "internal/tcf/core/event_hash.h"
#include "internal/tcf/core/ids.h"

namespace torvelin::remote::bridge {
namespace {

base::JsonValue Str(std::string s) { return base::JsonValue::String(std::move(s)); }

// The default kApplied doubles as the openers' and EnsureShell's answer to go on; ImportOne
// returns early when an opener gives another outcome, even without an error.
InboundResult Ok(ImportOutcome o = ImportOutcome::kApplied) { return {o, {}}; }
InboundResult Fail(ImportOutcome o, base::Error err) { return {o, std::move(err)}; }

// Guards ImportOne's first store lookup, where the kind is still an unverified outer field.
bool KnownKind(std::string_view kind) {
  for (std::string_view k : tcf::kAllKinds) {
    if (k == kind) return true;
  }
  return false;
}

// The shared error an opener's refusal is reported as, so that its own text is not passed on.
base::Error SharedOpenError(const base::Error& err) {
  // An error matching none of these becomes a metadata mismatch. ErrNotAddressed and
  // ErrStaleRoster are not in the list, so OpenSigned has to test for them before it calls this,
  // or they would lose their own outcomes.
  for (const base::Error* shared :
       {&securewire::ErrInvalidSignature, &securewire::ErrUntrustedRoster,
        &securewire::ErrMetadataMismatch, &securewire::ErrUnsafeIdentifier,
        &securewire::ErrResourceLimitExceeded, &securewire::ErrUnsignedInput}) {
    if (base::Is(err, *shared)) return *shared;
  }
  return securewire::ErrMetadataMismatch;
}

// An absent payload and one that cannot be compacted both give an empty string, which
// ConflictContainsExactDurableHead takes as no match.
std::string CompactJSON(const base::RawJSON& raw) {
  if (raw.empty()) return {};
  auto compact = base::Compact(raw.Bytes);
  return compact ? *compact : std::string();
}

}  // namespace

// A conversation payload that does not decode counts as no delta, so Append then offers the event
// to ReconcileFullState.
bool IsConversationDeltaEvent(std::string_view kind, const tcf::Event& event) {
  if (kind != tcf::kKindConversation || !tcf::HasFullStatePayload(event.Payload)) return false;
  auto payload = tcf::DecodeConversationPayload(event);
  return payload && payload->Format == tcf::kFormatConversationDeltaV1;
}

// Tells a redelivery of an inbound head that is already on record from a different one. Source
// agent, event ID, content hash and compacted payload must all agree; the same event ID with
// another payload is not the same head.
bool ConflictContainsExactDurableHead(const conflicts::Conflict& conflict,
                                      const conflicts::Head& candidate) {
  const std::string want = CompactJSON(candidate.FullPayload);
  // Two empty values would compare equal and prove nothing, so a candidate without a payload or
  // content hash never matches.
  if (want.empty() || candidate.ContentSHA256.empty()) return false;
  for (const conflicts::Head& h : conflict.Heads) {
    if (h.SourceAgent == candidate.SourceAgent && h.EventID == candidate.EventID &&
        h.ContentSHA256 == candidate.ContentSHA256 && CompactJSON(h.FullPayload) == want) {
      return true;
    }
  }
  return false;
}

InboundImporter::InboundImporter(InboundImporterConfig config) : cfg_(std::move(config)) {}

void InboundImporter::Notice(const char* topic, base::JsonValue body) {
  if (cfg_.Publish) cfg_.Publish(topic, body);
}

// Imports in list order. A failed event raises a notice and does not stop those after it, so
// result i belongs to events[i]. Without a store the list comes back empty rather than holding one
// failure per event.
std::vector<InboundResult> InboundImporter::ImportBatch(std::span<const RemoteEvent> events,
                                                        bool materialize) {
  cfg_.Engine->GateLockRead();
  // Gives the gate back on every way out, including the early return without a store.
  struct Unlock {
    InboundEngine* Engine;
    ~Unlock() { Engine->GateUnlockRead(); }
  } unlock{cfg_.Engine};
  std::vector<InboundResult> out;
  if (cfg_.Store == nullptr) return out;
  out.reserve(events.size());
  const Mode mode{materialize};
  for (const RemoteEvent& e : events) {
    InboundResult r = ImportOne(mode, e);
    // The error is tested, not the outcome: duplicates and skipped envelopes come back without one
    // and raise no notice.
    if (r.Err) {
      base::JsonValue body;
      body.Add("artifact_id", Str(e.ArtifactID));
      body.Add("event_id", Str(e.EventID));
      body.Add("error", Str(r.Err.Message()));
      Notice(kTopicInboundError, std::move(body));
    }
    out.push_back(std::move(r));
  }
  return out;
}

// Follows a durable import, which only stores. Empty IDs are passed over and repeated ones handled
// once: the list a, empty, a, b leads to two engine calls, for a and then b.
void InboundImporter::MaterializeArtifacts(std::span<const std::string> artifact_ids) {
  cfg_.Engine->GateLockRead();
  struct Unlock {
    InboundEngine* Engine;
    ~Unlock() { Engine->GateUnlockRead(); }
  } unlock{cfg_.Engine};
  std::set<std::string> done;
  for (const std::string& id : artifact_ids) {
    if (id.empty() || !done.insert(id).second) continue;
    (void)cfg_.Engine->MaterializeInbound(id, false);
  }
}

// The engine's result is dropped on purpose: the event is already in the store, so trouble with
// materializing does not turn the import into a failure.
void InboundImporter::Materialize(const Mode& mode, const std::string& artifact_id) {
  if (mode.Materialize) (void)cfg_.Engine->MaterializeInbound(artifact_id, false);
}

// Works from unverified outer fields to the opened event and only then to store writes. After the
// opening, artifact ID, event ID and provenance come from the event itself, while kind, lane and
// namespace are still read from outer, which the openers have compared with what they opened.
InboundResult InboundImporter::ImportOne(const Mode& mode, const RemoteEvent& outer) {
  const std::string& kind = outer.Kind;
  tcf::Store& store = *cfg_.Store;
  // 1, 2.
  if (kind.empty()) {
    return Fail(ImportOutcome::kRejected,
                base::Errorf("syncd: inbound event has empty kind (artifact {})",
                             base::Quote(outer.ArtifactID)));
  }
  // The legacy opener has no signed header that could vouch for a clear, so a clear is considered
  // in signed mode alone.
  if (outer.Clear && !cfg_.RequireEnvelopeV2) {
    return Fail(ImportOutcome::kRejected,
                base::NewError("syncd: unsigned retained clear rejected"));
  }
  // 3. An own echo, or a redelivery, needs no decryption (a durable signed import verifies
  // first and finds it below).
  if (!outer.Clear && (mode.Materialize || !cfg_.RequireEnvelopeV2) && KnownKind(kind) &&
      !tcf::ValidateWireUUIDv7(outer.ArtifactID) && !tcf::ValidateWireEventID(outer.EventID)) {
    // Compares with the newest stored event only. An older duplicate, or a failed read, goes on
    // through the opening and meets the fuller test of step 11.
    auto last = store.LastEvent(kind, outer.ArtifactID);
    if (last && last->Found && last->Header.EventID == outer.EventID) {
      // The device is taken from the stored header, since nothing in outer has been verified yet.
      cfg_.Heads->MarkRemoteOrigin(last->Header.Provenance.DeviceID);
      return Ok(ImportOutcome::kAlreadyPresent);
    }
  }
  // 4 to 6.
  Opened o;
  // Opened keeps a pointer, not a copy: outer must live as long as o, because EnsureShell reads
  // the namespace through it.
  o.Outer = &outer;
  if (InboundResult r = cfg_.RequireEnvelopeV2 ? OpenSigned(mode, outer, o) : OpenLegacy(outer, o);
      r.Err || r.Outcome != ImportOutcome::kApplied) {
    return r;
  }
  tcf::Event& ev = o.Event;
  // Step 7 below uses this to give a retained full state its wire ID. The live delta e1 and the
  // retained state sent as e1-r-0a1b2c3d may both carry e1 inside; without the change, step 11
  // would take the second to arrive for a duplicate of the first and drop it.
  const bool conversation = kind == tcf::kKindConversation;
  // 7.
  if (conversation && outer.Lane == kLaneRetained) ev.EventID = outer.EventID;
  // 8.
  cfg_.Heads->MarkRemoteOrigin(ev.Provenance.DeviceID);
  // 9.
  if (ev.ArtifactID.empty()) {
    return Fail(ImportOutcome::kRejected,
                base::NewError("syncd: inbound event has no artifact id"));
  }
  if (ev.EventID.empty()) {
    return Fail(ImportOutcome::kRejected,
                base::Errorf("syncd: inbound event has no event id (artifact {})",
                             base::Quote(ev.ArtifactID)));
  }
  // 10. The namespace travels only with the namespace scope: an event that names one for an
  // artifact of another scope was sealed under a trust state it does not belong to.
  if (o.Scope == tcf::kScopeNamespace) {
    if (base::Error err = tcf::ValidateWireUUIDv7(outer.NamespaceID)) {
      return Fail(ImportOutcome::kRejected, err);
    }
  } else if (!outer.NamespaceID.empty()) {
    return Fail(ImportOutcome::kRejected, securewire::ErrMetadataMismatch);
  }
  // Comes before the duplicate test, so an event of the wrong scope or namespace is refused even
  // when its ID is already held.
  if (InboundResult r = EnsureShell(kind, o, outer.NamespaceID); r.Err) return r;
  // 11.
  {
    // The newest event is tried first, then the artifact's whole log. A failed lookup counts as
    // not known and the import goes on.
    auto last = store.LastEvent(kind, ev.ArtifactID);
    if (last && last->Found &&
        (last->Header.EventID == ev.EventID ||
         (o.Signed && last->Header.EventID == outer.EventID))) {
      return Ok(ImportOutcome::kAlreadyPresent);
    }
    auto known = store.HasEventID(kind, ev.ArtifactID, ev.EventID);
    if (known && *known) return Ok(ImportOutcome::kAlreadyPresent);
    // The ID inside a signed event may differ from the one it travelled under; either being held
    // makes it a duplicate. When they are equal the lookup above has already answered.
    if (o.Signed && outer.EventID != ev.EventID) {
      auto wire_known = store.HasEventID(kind, ev.ArtifactID, outer.EventID);
      if (wire_known && *wire_known) return Ok(ImportOutcome::kAlreadyPresent);
    }
  }
  // 12, 13.
  if (conversation && outer.Lane == kLaneLive) return ImportLiveConversation(mode, o);
  if (conversation && outer.Lane == kLaneRetained) {
    // When this stays false, r is ignored and the retained state takes the ordinary way through
    // Append.
    bool handled = false;
    InboundResult r = ReconcileRetained(mode, o, handled);
    if (handled) return r;
  }
  // 14 to 17.
  return Append(mode, kind, o);
}

// Checks in two layers: the outer trust fields against the current roster snapshot, then, after
// the signature, the signed header against both. A missing provider, roster or identity gives
// kLocalStateUnavailable and an envelope that does not fit gives kRejected, so the caller can tell
// a lack on this device from a bad event.
InboundResult InboundImporter::OpenSigned(const Mode& mode, const RemoteEvent& outer, Opened& out) {
  // 1.
  VerifiedRosterProvider* rosters = cfg_.Engine->VerifiedRosters();
  DeviceKeyProvider* identities = cfg_.Engine->V2Identity();
  if (rosters == nullptr || identities == nullptr) {
    return Fail(ImportOutcome::kLocalStateUnavailable,
                base::NewError("syncd: verified roster or device identity unavailable"));
  }
  // 2, 3.
  const bool namespace_key = outer.KeyMode == securityepoch::kKeyModeNamespaceKeyV1;
  // The key mode that selects the roster is itself unverified here. A false claim gains nothing,
  // because the comparison below requires it to equal the key mode of the snapshot it led to.
  auto snapshot =
      namespace_key
          ? rosters->Current(base::Background(), std::string(identity::kScopeNamespace),
                             outer.NamespaceID)
          : rosters->Current(base::Background(), std::string(identity::kScopeAccount), "");
  if (!snapshot) {
    return Fail(ImportOutcome::kLocalStateUnavailable,
                base::Errorf("syncd: verified roster unavailable: {}", base::W(snapshot.error())));
  }
  // 4.
  const RosterSnapshot& snap = *snapshot;
  const auto& manifest = snap.Roster.Manifest.Manifest;
  // All six fields must match exactly: an envelope of access generation 4 does not pass against a
  // manifest at 5. A mismatch is then either an envelope from before this device joined, which is
  // skipped, or a refusal.
  if (outer.SecurityBarrierID != snap.BarrierID ||
      outer.SecurityGeneration != snap.CoordinatorGeneration ||
      outer.AccessGeneration != manifest.AccessGeneration ||
      outer.AccessSetHash != manifest.AccessSetHash || outer.KeyMode != snap.KeyMode ||
      outer.KeyVersion != snap.KeyVersion) {
    if (SealedBeforeJoin(!mode.Materialize, outer, snap)) {
      if (cfg_.Logger != nullptr) {
        cfg_.Logger->Info("remote: inbound envelope skipped (sealed before this device joined)",
                          {{"artifact_id", outer.ArtifactID},
                           {"event_id", outer.EventID},
                           {"origin", outer.Origin},
                           {"access_generation", outer.AccessGeneration},
                           {"local_device_id", cfg_.Engine->LocalDeviceID()}});
      }
      // Returned without an error, so old traffic met after joining does not raise an inbound
      // error notice for each envelope.
      return Ok(ImportOutcome::kAuthenticatedNoop);
    }
    return Fail(ImportOutcome::kRejected, securewire::ErrMetadataMismatch);
  }
  // 5.
  auto identity = identities->Identity();
  if (!identity) return Fail(ImportOutcome::kLocalStateUnavailable, identity.error());
  // 6.
  const std::string local = cfg_.Engine->LocalDeviceID();
  // The envelope's bytes, not an outer field, decide the version. Both openers answer in the same
  // form, so the checks below serve either.
  remote::wire::AuthenticatedOpen opened =
      remote::wire::IsEnvelopeV3(outer.Bytes)
          ? remote::wire::OpenEnvelopeV3AuthenticatedWithNamespaceProvider(
                outer.Bytes, local, cfg_.Engine->NamespaceKeys(), snap.Roster,
                identity->WrapPrivate)
          : remote::wire::OpenEnvelopeV2AuthenticatedWithNamespaceProvider(
                outer.Bytes, local, cfg_.Engine->NamespaceKeys(), snap.Roster,
                identity->WrapPrivate);
  // 7. Once the signature verified, the header must be of this trust state and the outer fields
  // what it says.
  base::Error err = opened.Err;
  // Runs even if the opener reported an error, since the signature may have verified all the same.
  // A contradiction between header and outer fields replaces that error, so a mismatched envelope
  // is rejected instead of being skipped as not addressed to this device.
  if (opened.Authenticated && !opened.Authenticated->SignerDeviceID.empty()) {
    const remote::wire::EventHeaderV2& header = opened.Authenticated->Header;
    if (header.SecurityBarrierID != snap.BarrierID ||
        header.TreeHeadDigest != snap.TreeHeadDigest ||
        ValidateAuthenticatedInboundOuter(!mode.Materialize, outer, header)) {
      err = securewire::ErrMetadataMismatch;
    }
  }
  if (err) {
    // An envelope sealed for other devices is ordinary traffic, so it is logged and ends without
    // an error.
    if (base::Is(err, remote::wire::ErrNotAddressed)) {
      if (cfg_.Logger != nullptr) {
        cfg_.Logger->Info("remote: inbound envelope skipped (not a recipient)",
                          {{"artifact_id", outer.ArtifactID},
                           {"event_id", outer.EventID},
                           {"origin", outer.Origin},
                           {"local_device_id", local}});
      }
      return Ok(ImportOutcome::kAuthenticatedNoop);
    }
    // A stale roster is a lack on this device, not a fault of the envelope, so it must not end as
    // kRejected.
    if (base::Is(err, securewire::ErrStaleRoster)) {
      return Fail(ImportOutcome::kLocalStateUnavailable,
                  base::Errorf("syncd: open inbound envelope: {}", base::W(err)));
    }
    return Fail(ImportOutcome::kRejected,
                base::Errorf("syncd: open inbound envelope: {}", base::W(SharedOpenError(err))));
  }
  // 5 of the import: a retained clear carries no state to keep.
  if (outer.Clear) {
    // The clear is authenticated by now but removes nothing: the local history stays as it is in
    // either mode.
    if (mode.Materialize) return Ok(ImportOutcome::kAuthenticatedNoop);
    return Fail(ImportOutcome::kRejected, securewire::ErrMetadataMismatch);
  }
  out.Signed = true;
  out.Event = std::move(opened.Body.Event);
  // An empty scope is given its name here so that EnsureShell can store it and compare it with a
  // record's scope.
  out.Scope = opened.Body.EnvScope.empty() ? std::string(tcf::kScopeGlobal) : opened.Body.EnvScope;
  if (opened.Body.EnvProject) {
    // Only these two fields are taken from the envelope; the path is filled in by ResolveProject
    // from this device's registry.
    project::ProjectInfo p;
    p.ID = opened.Body.EnvProject->ID;
    p.VCS = opened.Body.EnvProject->VCS;
    out.Project = std::move(p);
  }
  return Ok();
}

// Recognises an envelope sealed under an earlier access generation, before this device belonged to
// the roster. The comparisons of plain fields come first and the signature after them. An empty
// result means no proof was found, and OpenSigned then rejects the envelope.
std::optional<remote::wire::AuthenticatedEnvelopeV2> InboundImporter::SealedBeforeJoin(
    bool strict, const RemoteEvent& outer, const RosterSnapshot& snap) {
  const auto& manifest = snap.Roster.Manifest.Manifest;
  // With the manifest at access generation 5, an envelope of 3 goes on to the signature, while one
  // of 5 or 6 does not. The barrier must still be the current one, and the security generation may
  // be equal or lower but not ahead.
  if (outer.Clear || outer.KeyMode != securityepoch::kKeyModeRecipientWrapV2 ||
      outer.KeyVersion != 0 || outer.SecurityBarrierID != snap.BarrierID ||
      outer.AccessGeneration >= manifest.AccessGeneration ||
      outer.SecurityGeneration > snap.CoordinatorGeneration) {
    return std::nullopt;
  }
  auto auth = remote::wire::AuthenticateSealedBeforeJoin(outer.Bytes, cfg_.Engine->LocalDeviceID(),
                                                         snap.Roster);
  if (!auth) return std::nullopt;
  // What was tested above are unverified outer fields; they count only if the signed header
  // repeats them.
  const remote::wire::EventHeaderV2& h = auth->Header;
  if (h.AccessGeneration != outer.AccessGeneration || h.AccessSetHash != outer.AccessSetHash ||
      h.SecurityBarrierID != outer.SecurityBarrierID || h.KeyMode != outer.KeyMode ||
      ValidateAuthenticatedInboundOuter(strict, outer, h)) {
    return std::nullopt;
  }
  return std::move(*auth);
}

// Needs only this device's private key and consults no roster. It does not set Signed, so step 11
// looks for the event under its own ID alone.
InboundResult InboundImporter::OpenLegacy(const RemoteEvent& outer, Opened& out) {
  auto key = cfg_.Engine->DevicePrivateKey();
  if (!key) {
    return Fail(
        ImportOutcome::kLocalStateUnavailable,
        base::Errorf("syncd: load device key for inbound decrypt: {}", base::W(key.error())));
  }
  const std::string local = cfg_.Engine->LocalDeviceID();
  auto opened = remote::wire::OpenEnvelope(outer.Bytes, local, *key);
  if (!opened) {
    if (base::Is(opened.error(), remote::wire::ErrNotAddressed)) {
      if (cfg_.Logger != nullptr) {
        cfg_.Logger->Info("remote: inbound envelope skipped (not a recipient)",
                          {{"artifact_id", outer.ArtifactID},
                           {"event_id", outer.EventID},
                           {"origin", outer.Origin},
                           {"local_device_id", local}});
      }
      return Ok(ImportOutcome::kAuthenticatedNoop);
    }
    return Fail(ImportOutcome::kRejected,
                base::Errorf("syncd: open inbound envelope: {}", base::W(opened.error())));
  }
  // The inner event is what gets stored, so the outer fields that lead it through the import must
  // agree with it first.
  if (base::Error err = ValidateLegacyOuterMetadata(outer, opened->Event)) {
    return Fail(ImportOutcome::kRejected, err);
  }
  // Whoever knows this device's wrap public key can seal a legacy envelope: an MCP server
  // command taken from one would run in the user's agents on a stranger's word.
  if (outer.Kind == tcf::kKindTool) return Fail(ImportOutcome::kRejected, ErrLegacyToolRefused);
  out.Event = std::move(opened->Event);
  out.Scope = opened->Scope.empty() ? std::string(tcf::kScopeGlobal) : opened->Scope;
  if (opened->Project) {
    project::ProjectInfo p = *opened->Project;
    // A path of the sending device means nothing here; ResolveProject looks up the local one.
    p.Path.clear();
    out.Project = std::move(p);
  }
  return Ok();
}

// A missing reference or an empty ID gives no project. A project this device's registry does not
// know keeps its ID with an empty path.
std::optional<project::ProjectInfo> InboundImporter::ResolveProject(
    const std::optional<project::ProjectInfo>& ref) {
  if (!ref || ref->ID.empty()) return std::nullopt;
  project::ProjectInfo p;
  p.ID = ref->ID;
  p.VCS = ref->VCS;
  p.Ephemeral = ref->Ephemeral;
  // A path that arrives from another device is never used: only this device's registry says
  // where the project lives here.
  if (cfg_.Projects != nullptr) {
    if (auto entry = cfg_.Projects->Get(ref->ID)) p.Path = entry->Path;
  }
  return p;
}

// Creates the artifact's record on its first event; later it checks that scope and namespace still
// fit and, for a bare shell, keeps the origin current. A shell stays in the store even if a later
// step refuses the event.
InboundResult InboundImporter::EnsureShell(const std::string& kind, const Opened& o,
                                           const std::string& namespace_id) {
  tcf::Store& store = *cfg_.Store;
  const tcf::Event& ev = o.Event;
  auto record = store.ReadArtifact(kind, ev.ArtifactID);
  if (!record) {
    // Only a missing record is made anew; one that exists but does not read is left to be
    // repaired rather than replaced.
    if (!base::Is(record.error(), base::ErrNotExist)) {
      return Fail(ImportOutcome::kLocalStateUnavailable,
                  base::Errorf("syncd: read inbound artifact: {}", base::W(record.error())));
    }
    tcf::Artifact a;
    a.TcfSchemaVersion = "1.0";
    a.ArtifactID = ev.ArtifactID;
    a.Kind = kind;
    a.Scope = o.Scope;
    // Follows the event's own time so the artifact does not look newer than its content; the clock
    // stands in only for a zero timestamp.
    a.CreatedAt = ev.Timestamp.IsZero() ? cfg_.Clock->Now().UTC() : ev.Timestamp;
    a.UpdatedAt = a.CreatedAt;
    a.RemoteOriginDeviceID = ev.Provenance.DeviceID;
    a.RemoteSourceAgent = ev.Provenance.SourceAgent;
    if (o.Scope == tcf::kScopeNamespace) {
      // Append passes an empty namespace and relies on the record ImportOne's call has ensured.
      // Were that record gone by then, the import stops here rather than writing a namespace
      // artifact without its namespace.
      if (tcf::ValidateWireUUIDv7(namespace_id)) {
        return Fail(ImportOutcome::kLocalStateUnavailable, securewire::ErrMetadataMismatch);
      }
      a.NamespaceID = namespace_id;
    }
    if (o.Scope == tcf::kScopeProject) a.Project = ResolveProject(o.Project);
    if (base::Error err = store.WriteArtifact(a)) {
      return Fail(ImportOutcome::kLocalStateUnavailable,
                  base::Errorf("syncd: write inbound artifact shell: {}", base::W(err)));
    }
    return Ok();
  }
  // An artifact of one scope or namespace is only extended by events authenticated for that
  // same scope and namespace: a device of another namespace's roster cannot write into it.
  const std::string want_namespace =
      o.Scope == tcf::kScopeNamespace ? o.Outer->NamespaceID : std::string();
  // A record without a scope counts as global, the same reading the openers give an envelope
  // without one.
  const std::string have_scope = record->Scope.empty() ? tcf::kScopeGlobal : record->Scope;
  if (have_scope != o.Scope || record->NamespaceID != want_namespace) {
    return Fail(ImportOutcome::kRejected, securewire::ErrMetadataMismatch);
  }
  // This function writes neither name nor source path, so a record lacking both is still a bare
  // shell and takes over the origin of the latest event. A record with either keeps its origin,
  // and an unchanged origin causes no write.
  if (record->Name.empty() && record->SourcePath.empty() &&
      (record->RemoteOriginDeviceID != ev.Provenance.DeviceID ||
       record->RemoteSourceAgent != ev.Provenance.SourceAgent)) {
    auto updated = store.UpdateArtifactRecord(kind, ev.ArtifactID,
                                              [&](tcf::Artifact& a) -> base::Result<bool> {
                                                a.RemoteOriginDeviceID = ev.Provenance.DeviceID;
                                                a.RemoteSourceAgent = ev.Provenance.SourceAgent;
                                                return true;
                                              });
    if (!updated) {
      return Fail(
          ImportOutcome::kLocalStateUnavailable,
          base::Errorf("syncd: update inbound artifact provenance: {}", base::W(updated.error())));
    }
  }
  return Ok();
}

// An event on the current head is simply appended. A parent mismatch goes through cases a to d,
// whose order matters: a full conversation state may be reconciled before a fork is declared, and
// only a parent the store never held leads to adoption. Any other store error is a local failure.
InboundResult InboundImporter::Append(const Mode& mode, const std::string& kind, const Opened& o) {
  tcf::Store& store = *cfg_.Store;
  const tcf::Event& ev = o.Event;
  // 14.
  if (InboundResult r = EnsureShell(kind, o, ""); r.Err) return r;
  // 15.
  base::Error err = store.AppendEvent(kind, ev);
  if (err && !base::Is(err, tcf::ErrParentHashMismatch)) {
    return Fail(ImportOutcome::kLocalStateUnavailable,
                base::Errorf("syncd: append inbound event: {}", base::W(err)));
  }
  // Take a local branch h1, h2. An event with parent h2 has been appended by now; parent h1 is a
  // fork and goes to b; an unheard-of parent h9 goes to c for a conversation delta and to d for
  // the rest.
  if (err) {
    // a.
    if (kind == tcf::kKindConversation && !IsConversationDeltaEvent(kind, ev)) {
      bool handled = false;
      InboundResult r = ReconcileFullState(mode, ev, handled);
      if (handled) return r;
    }
    // b. Forked from an older local state: both stand, named by a conflict. Unless the local
    // state is a later one of the same author (the event came after its child, which was adopted
    // as the baseline): then it is already held, and a conflict would name it beside its own
    // descendant.
    auto parent_known = store.HasEventHash(kind, ev.ArtifactID, ev.ParentHash);
    if (parent_known && *parent_known) {
      auto held = HeldByItsAuthorsLaterState(kind, ev);
      if (!held) {
        return Fail(ImportOutcome::kLocalStateUnavailable,
                    base::Errorf("syncd: read inbound branch head: {}", base::W(held.error())));
      }
      // Counts as applied though nothing is written, because the head already held is at least as
      // late.
      if (*held) return Ok();
      if (base::Error c = RecordConflict(kind, !mode.Materialize, ev)) {
        return Fail(ImportOutcome::kLocalStateUnavailable,
                    base::Errorf("syncd: record inbound conflict: {}", base::W(c)));
      }
      return Ok();
    }
    // c.
    if (IsConversationDeltaEvent(kind, ev)) {
      // A delta means nothing without the state it builds on, so it cannot become a baseline as a
      // full state can. The lack is reported as local, not as a rejection of the event.
      return Fail(ImportOutcome::kLocalStateUnavailable,
                  base::Errorf("syncd: inbound conversation delta is missing parent {}",
                               base::Quote(ev.ParentHash)));
    }
    // d.
    return SettleUnknownParent(mode, kind, true, ev);
  }
  // 16, 17.
  Materialize(mode, ev.ArtifactID);
  return Ok();
}

// Names the last local event and the inbound one as two heads for the user to settle; neither log
// nor head is changed. With durable set, a missing conflict store or a different conflict already
// on record is an error, so the caller does not take the event as dealt with.
base::Error InboundImporter::RecordConflict(const std::string& kind, bool durable,
                                            const tcf::Event& event) {
  tcf::Store& store = *cfg_.Store;
  TV_ASSIGN_OR_RETURN_ERR(std::vector<tcf::Event> events, store.ReadEvents(kind, event.ArtifactID));
  if (events.empty()) return {};
  const tcf::Event& local = events.back();
  // Two devices that reached the same content by different events leave nothing to decide.
  if (conflicts::SemanticallyEquivalent(kind, local, event)) return {};
  conflicts::Records* records = cfg_.Engine->Conflicts();
  if (records == nullptr) {
    base::JsonValue body;
    body.Add("artifact_id", Str(event.ArtifactID));
    body.Add("event_id", Str(event.EventID));
    body.Add("reason", Str("no conflict store; kept local, dropped inbound"));
    Notice(kTopicInboundConflict, std::move(body));
    return durable ? ErrDurableConflictStoreUnavailable : base::Error{};
  }
  conflicts::Head inbound = conflicts::HeadFromEvent(event);
  // An existing record is not overwritten here. The same head arriving again succeeds, so a
  // redelivery can finish; another head is refused while the first conflict stands. A read failure
  // other than finding no record is passed on, since it does not prove that none exists.
  if (durable) {
    auto existing = records->Get(event.ArtifactID);
    if (existing) {
      if (existing->ArtifactID == event.ArtifactID && existing->Kind == kind &&
          ConflictContainsExactDurableHead(*existing, inbound)) {
        return {};
      }
      return ErrUnresolvedDurableInboundConflict;
    }
    if (!base::Is(existing.error(), conflicts::ErrNoConflictRecorded)) return existing.error();
  }
  conflicts::Conflict c{event.ArtifactID, kind, {conflicts::HeadFromEvent(local), inbound}};
  if (base::Error err = records->Record(c)) return err;
  // Raised after the record is written, so a listener that reacts to it can find the conflict.
  base::JsonValue body;
  body.Add("artifact_id", Str(event.ArtifactID));
  body.Add("event_id", Str(event.EventID));
  body.Add("local_head", Str(local.EventID));
  Notice(kTopicInboundConflict, std::move(body));
  return {};
}

// Compares only the head of the event's own branch. If device B's head is stamped 10:05, B's event
// of 10:00 arriving late is held, and so is one of exactly 10:05; one of 10:06 is not. A true
// answer also raises the notice that the event was skipped.
base::Result<bool> InboundImporter::HeldByItsAuthorsLaterState(const std::string& kind,
                                                               const tcf::Event& event) {
  TV_ASSIGN_OR_RETURN(auto last, cfg_.Store->LastEventByBranch(kind, event.ArtifactID,
                                                               NormalizeBranchName(event.Branch)));
  if (!last.Found) return false;
  const tcf::Event& local = last.Header;
  const std::string& author = event.Provenance.DeviceID;
  // This device's own events come back as duplicates; a head of its own may hold an edit the
  // other device never saw, and a clock that went back proves nothing: those stay conflicts.
  if (author.empty() || author == cfg_.Engine->LocalDeviceID() ||
      local.Provenance.DeviceID != author || local.Timestamp.Before(event.Timestamp)) {
    return false;
  }
  base::JsonValue body;
  body.Add("artifact_id", Str(event.ArtifactID));
  body.Add("event_id", Str(event.EventID));
  body.Add("inbound_ts", Str(base::FormatRFC3339Nano(event.Timestamp)));
  body.Add("local_ts", Str(base::FormatRFC3339Nano(local.Timestamp)));
  body.Add("local_head", Str(local.EventID));
  Notice(kTopicInboundRegressionSkipped, std::move(body));
  return true;
}

// Handles an event whose parent was never stored here. With guard set, an older event is skipped
// and a head of this device's own is kept beside it as a conflict; in the other cases, and
// whenever guard is false, the inbound state becomes the branch's baseline.
InboundResult InboundImporter::SettleUnknownParent(const Mode& mode, const std::string& kind,
                                                   bool guard, const tcf::Event& event) {
  tcf::Store& store = *cfg_.Store;
  // The event's own branch decides: a side branch's head is no local state of this one.
  auto last = store.LastEventByBranch(kind, event.ArtifactID, NormalizeBranchName(event.Branch));
  if (!last) {
    return Fail(ImportOutcome::kLocalStateUnavailable,
                base::Errorf("syncd: rebase inbound event: {}", base::W(last.error())));
  }
  if (last->Found) {
    const tcf::Event& local = last->Header;
    // Strictly older events stop here; one with the same timestamp as the head goes on to the
    // author test.
    if (guard && event.Timestamp.Before(local.Timestamp)) {
      base::JsonValue body;
      body.Add("artifact_id", Str(event.ArtifactID));
      body.Add("event_id", Str(event.EventID));
      body.Add("inbound_ts", Str(base::FormatRFC3339Nano(event.Timestamp)));
      body.Add("local_ts", Str(base::FormatRFC3339Nano(local.Timestamp)));
      Notice(kTopicInboundRegressionSkipped, std::move(body));
      return Ok();
    }
    // A head this device authored may hold an edit the other device never saw: keep it and name
    // both. Only a head that came from another device is moved on without asking.
    const std::string& author = local.Provenance.DeviceID;
    const std::string self = cfg_.Engine->LocalDeviceID();
    // A head without an author is treated like one of this device's own, because nothing shows
    // that its edit exists elsewhere.
    if (guard && (author.empty() || author == self)) {
      if (base::Error c = RecordConflict(kind, !mode.Materialize, event)) {
        return Fail(ImportOutcome::kLocalStateUnavailable,
                    base::Errorf("syncd: record inbound conflict: {}", base::W(c)));
      }
      return Ok();
    }
  }
  if (base::Error err = AdoptAsBaseline(kind, event)) {
    return Fail(ImportOutcome::kLocalStateUnavailable,
                base::Errorf("syncd: rebase inbound event: {}", base::W(err)));
  }
  // Cleared only once the baseline stands, so after a failed adoption the branch is still marked
  // as needing one.
  cfg_.Heads->ClearNeedsBaseline(event.ArtifactID, event.Branch);
  Materialize(mode, event.ArtifactID);
  return Ok();
}

// For an inbound event e9 with hash h9, the stored baseline has AlignedHead h9, AlignedEventID e9
// and no parent. The sender's next event, whose parent is h9, then appends normally.
base::Error InboundImporter::AdoptAsBaseline(const std::string& kind, const tcf::Event& event) {
  // The baseline carries the inbound state and aligns to the inbound event: the branch's head
  // becomes the inbound hash, so the sender's next event appends on it, and nothing of the local
  // log is removed.
  tcf::Event baseline = event;
  // Computed from the untouched event: the type and parent change below, and a hash taken after
  // that would not be the one the sender's next event names.
  if (baseline.Hash.empty()) {
    TV_ASSIGN_OR_RETURN_ERR(baseline.Hash, tcf::ComputeHash(event));
  }
  // Moves the inbound hash into AlignedHead and leaves Hash empty, since the changed baseline no
  // longer matches it.
  baseline.AlignedHead = std::exchange(baseline.Hash, std::string());
  baseline.AlignedEventID = event.EventID;
  baseline.Type = tcf::kEventTypeBaseline;
  baseline.ParentHash.clear();
  baseline.MaterializedConversation.reset();
  TV_TRY_ERR(cfg_.Store->AdoptBranchBaseline(kind, baseline));
  // Fills the conversation cache only after the store has accepted the baseline, so it cannot show
  // a state that was not saved. Only a full state on the main branch qualifies; a payload that
  // does not decode just leaves the cache unprimed.
  if (kind == tcf::kKindConversation && NormalizeBranchName(event.Branch) == tcf::kMainBranch) {
    auto payload = tcf::DecodeConversationPayload(event);
    if (payload && payload->Format == tcf::kFormatConversationV1) {
      tcf::PrimeMaterializedConversationAtHeadEvent(*cfg_.Store, event.ArtifactID, event.EventID,
                                                    std::move(*payload));
    }
  }
  return {};
}

}  // namespace torvelin::remote::bridge
