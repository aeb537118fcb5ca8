#pragma once
// Test support (tests, benchmarks and fuzz seeds; never the program): a verified roster of
// devices with real key pairs and an account recovery key, committed events, headers and the
// namespace keys of a namespace, built in memory. Envelopes check a roster's fields, not its
// chain, so the roster is filled in directly.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/hash.h"
#include "internal/base/time.h"
#include "internal/crypto/ed25519.h"
#include "internal/crypto/x25519.h"
#include "internal/identity/records.h"
#include "internal/keyrotation/key_record.h"
#include "internal/keyrotation/key_store.h"
#include "internal/keys/device_identity.h"
#include "internal/remote/wire/envelope_v2.h"
#include "internal/remote/wire/records.h"
#include "internal/securewire/errors.h"
#include "internal/securityepoch/epoch.h"
#include "internal/tcf/core/event_hash.h"
#include "internal/tcf/core/records.h"

namespace torvelin::remote::wire::testutil {

inline constexpr char kNamespaceID[] = "0190a5c4-7d2e-7b3a-9c1d-2e4f6a8b0c1d";

template <class T>
T Must(base::Result<T> r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "%s: %s\n", what, r.error().Message().c_str());
    std::abort();
  }
  return std::move(*r);
}

inline Bytes32 Filled(uint8_t b) {
  Bytes32 out;
  out.fill(b);
  return out;
}

// Key pairs that grow from a label, the same in every run (fuzz seeds rely on it).
inline keys::DeviceIdentity NewIdentity(std::string_view label) {
  keys::DeviceIdentity id;
  const Bytes32 wrap = base::Sha256Sum("wrap:" + std::string(label));
  id.WrapPrivate = crypto::X25519Private(std::span<const uint8_t, 32>(wrap));
  crypto::ClampX25519(id.WrapPrivate.Span());
  id.WrapPublic = Must(crypto::X25519Base(id.WrapPrivate), "wrap public");
  id.WrapKeyID = base::Sha256Sum(id.WrapPublic);
  const Bytes32 seed = base::Sha256Sum("sign:" + std::string(label));
  id.SigningPrivate = Must(crypto::Ed25519KeyFromSeed(seed), "signing key");
  id.SigningPublic = crypto::Ed25519PublicHalf(id.SigningPrivate);
  id.SigningKeyID = base::Sha256Sum(id.SigningPublic);
  return id;
}

inline identity::DeviceCertificateV1 CertificateOf(const std::string& device_id,
                                                   const keys::DeviceIdentity& id,
                                                   std::vector<uint16_t> versions) {
  identity::DeviceCertificateV1 c;
  c.Certificate.Version = 1;
  c.Certificate.DeviceID = device_id;
  c.Certificate.KeyEpoch = 1;
  c.Certificate.SigningKeyID = id.SigningKeyID;
  c.Certificate.SigningPublicKey = id.SigningPublic;
  c.Certificate.WrapKeyID = id.WrapKeyID;
  c.Certificate.WrapPublicKey = id.WrapPublic;
  c.Certificate.EnvelopeVersions = std::move(versions);
  return c;
}

// A roster of devices named as given (listed in that order), each with its own key pairs, and the
// account's recovery key; the sender is the first device.
struct Account {
  std::vector<std::string> DeviceIds;
  std::map<std::string, keys::DeviceIdentity> Devices;
  crypto::X25519Private RecoveryPrivate;
  crypto::X25519Public RecoveryPublic{};
  identity::VerifiedRoster Roster;
  Bytes32 Barrier = Filled(0xb1);
  Bytes32 TreeHead = Filled(0x7e);

  const std::string& SenderID() const { return DeviceIds.front(); }
  const keys::DeviceIdentity& Sender() const { return Devices.at(SenderID()); }
  const keys::DeviceIdentity& Device(const std::string& id) const { return Devices.at(id); }
};

inline Account NewAccount(std::vector<std::string> ids, std::vector<uint16_t> versions = {2, 3}) {
  Account a;
  a.DeviceIds = std::move(ids);
  std::vector<identity::DeviceCertificateV1> certs;
  for (const std::string& id : a.DeviceIds) {
    a.Devices[id] = NewIdentity(id);
    certs.push_back(CertificateOf(id, a.Devices[id], versions));
  }
  const Bytes32 recovery = base::Sha256Sum(std::string_view("recovery"));
  a.RecoveryPrivate = crypto::X25519Private(std::span<const uint8_t, 32>(recovery));
  crypto::ClampX25519(a.RecoveryPrivate.Span());
  a.RecoveryPublic = Must(crypto::X25519Base(a.RecoveryPrivate), "recovery public");
  auto& m = a.Roster.Manifest.Manifest;
  m.Version = 1;
  m.ScopeType = std::string(identity::kScopeAccount);
  m.Epoch = 7;
  m.AccessGeneration = 3;
  m.AccessSetHash = Filled(0xa5);
  m.Devices = std::move(certs);
  a.Roster.Hash = Filled(0x42);
  auto& anchor = a.Roster.Authority.Anchor.Anchor;
  anchor.RecoveryWrapPublicKey = a.RecoveryPublic;
  anchor.RecoveryWrapKeyID = base::Sha256Sum(a.RecoveryPublic);
  return a;
}

// A committed event of the sender: hashed, with a payload of the given text.
inline tcf::Event NewEvent(const Account& a, const std::string& text = "remember the milk",
                           const std::string& branch = "") {
  tcf::Event e;
  e.EventID = "0190a5c4-7d2e-7b3a-9c1d-000000000002";
  e.ArtifactID = "0190a5c4-7d2e-7b3a-9c1d-000000000001";
  e.Type = tcf::kEventTypeUpdate;
  e.Timestamp = base::Time::Unix(1704067200, 123456789);
  e.Provenance = tcf::Provenance{a.SenderID(), "claude-code", "unknown", "1", ""};
  e.Payload = base::RawJSON{Must(base::EncodeJson(text), "payload")};
  e.ParentHash = std::string(64, 'c');
  e.Branch = branch;
  e.Hash = Must(tcf::ComputeHash(e), "hash");
  return e;
}

inline EventHeaderV2 HeaderFor(const Account& a, const tcf::Event& e,
                               std::string_view lane = kLaneLive,
                               std::string_view namespace_id = "") {
  EventHeaderV2 h =
      NewEventHeaderV2("memory", namespace_id, e.EventID, lane, 9, e, a.Roster, a.Barrier);
  h.TreeHeadDigest = a.TreeHead;
  return h;
}

// The retained-clear header of an event's branch.
inline EventHeaderV2 RetainedClearHeaderFor(const Account& a, const tcf::Event& e) {
  EventHeaderV2 h = HeaderFor(a, e, kLaneRetained);
  h.Purpose = std::string(kPurposeRetainedClear);
  h.Routing.Clear = true;
  h.Canonical = CanonicalMetadataV2{};
  return h;
}

// Version 2 of the namespace's key, issued under the account's roster.
inline keyrotation::NamespaceKeySnapshot NamespaceKeyOf(const Account& a) {
  keyrotation::NamespaceKeySnapshot k;
  k.NamespaceID = kNamespaceID;
  k.Version = 2;
  k.Key = Filled(0x5c);
  k.AccessGeneration = a.Roster.Manifest.Manifest.AccessGeneration;
  k.AccessSetHash = a.Roster.Manifest.Manifest.AccessSetHash;
  k.IssuedRosterEpoch = a.Roster.Manifest.Manifest.Epoch;
  k.IssuedRosterHash = a.Roster.Hash;
  k.Finalized = true;
  return k;
}

inline void UseNamespaceKey(EventHeaderV2& h, const keyrotation::NamespaceKeySnapshot& k) {
  h.Routing.NamespaceID = k.NamespaceID;
  h.KeyMode = std::string(securityepoch::kKeyModeNamespaceKeyV1);
  h.KeyVersion = k.Version;
}

// The installed versions of a namespace's keys; any other version is not installed.
class FakeNamespaceKeys : public keyrotation::NamespaceKeyProvider {
 public:
  void Install(const keyrotation::NamespaceKeySnapshot& k) { keys_[k.Version] = k; }
  base::Result<keyrotation::NamespaceKeySnapshot> ByVersion(const base::Context&,
                                                            std::string_view namespace_id,
                                                            uint64_t version) override {
    auto it = keys_.find(version);
    if (it == keys_.end() || it->second.NamespaceID != namespace_id) {
      return std::unexpected(base::NewError("keyrotation: namespace key version not installed"));
    }
    return it->second;
  }
  base::Result<keyrotation::NamespaceKeySnapshot> Current(const base::Context&,
                                                          std::string_view) override {
    if (keys_.empty()) return std::unexpected(base::NewError("keyrotation: no key"));
    return keys_.rbegin()->second;
  }

 private:
  std::map<uint64_t, keyrotation::NamespaceKeySnapshot> keys_;
};

}  // namespace torvelin::remote::wire::testutil
