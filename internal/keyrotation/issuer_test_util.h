#pragma once
// Test support (tests, benchmarks and fuzz seeds; never the program): runs
// testdata/rotation_issuer.py
// (python3-cbor2, python3-nacl, python3-cryptography) and holds what it issued: a namespace
// chain of two rosters verified here, a rotation statement and key manifest over them, the
// wrapped key in clear, every wrap private key and signing seed, and a signed device transition
// plan in JSON and canonical CBOR.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/encoding.h"
#include "internal/base/hash.h"
#include "internal/crypto/aead.h"
#include "internal/crypto/kdf.h"
#include "internal/crypto/x25519.h"
#include "internal/identity/authority.h"
#include "internal/identity/chain_test_util.h"
#include "internal/identity/codec.h"
#include "internal/identity/roster.h"
#include "internal/keyrotation/records.h"
#include "internal/keyrotation/rotation.h"

namespace torvelin::keyrotation {

inline constexpr int64_t kIssuerNow = 1704067200;
inline constexpr char kIssuerScript[] =
    TV_SOURCE_DIR "/internal/keyrotation/testdata/rotation_issuer.py";

using IssuerFields = std::map<std::string, std::vector<uint8_t>>;

// Stops the program on a failure that only a broken fixture can cause (python3-cbor2,
// python3-nacl or python3-cryptography missing included).
[[noreturn]] inline void IssuerFail(const std::string& why) {
  std::fprintf(stderr, "rotation issuer fixture: %s\n", why.c_str());
  std::abort();
}

inline IssuerFields RunIssuer(const std::string& args) {
  const std::string command = std::string("/usr/bin/python3 ") + kIssuerScript + " " + args;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) IssuerFail("cannot run " + command);
  std::string out;
  char buf[65536];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  if (::pclose(p) != 0) IssuerFail(command + " failed");
  IssuerFields fields;
  std::istringstream lines(out);
  std::string name, hex;
  while (lines >> name >> hex) {
    auto bytes = base::HexDecode(hex);
    if (!bytes) IssuerFail("not hex: " + name);
    fields[name] = *bytes;
  }
  return fields;
}

template <class T>
T DecodeIssued(const IssuerFields& f, const std::string& name) {
  T record;
  const auto it = f.find(name);
  if (it == f.end()) IssuerFail("no " + name);
  if (const base::Error err = identity::Decode(it->second, &record)) {
    IssuerFail(name + ": " + err.Message());
  }
  return record;
}

inline Bytes32 Fixed32(const IssuerFields& f, const std::string& name) {
  Bytes32 out{};
  const auto it = f.find(name);
  if (it == f.end() || it->second.size() != 32) IssuerFail("no 32-byte " + name);
  std::copy(it->second.begin(), it->second.end(), out.begin());
  return out;
}

struct IssuedRotation {
  IssuerFields Fields;
  identity::AccountTrustAnchorV1 Anchor;
  identity::RosterManifestV1 PreviousRoster, NextRoster;
  identity::VerifiedRoster Previous, Next;
  SignedRotationStatementV1 Statement;
  SignedNamespaceKeyManifestV1 Manifest;
  Bytes32 Key{};
  // By device ID, for the devices of the next roster ("recovery": the recovery key).
  std::map<std::string, Bytes32> WrapPrivate;
  // By the issuer's seed names: "dev-a" ... "dev-e", "dev-e#2".
  std::map<std::string, identity::TestDevice> Signers;
  std::string PlanJSON;

  const identity::TestDevice& Signer(const std::string& name) const { return Signers.at(name); }
};

// One run of the issuer for a step ("mixed", "add", "remove" or "replace"; see the script), with
// `extra` further devices in both rosters, of namespace_id (empty: the issuer's default).
inline IssuedRotation IssueRotation(const std::string& step, int extra = 0,
                                    const std::string& namespace_id = "") {
  IssuedRotation r;
  r.Fields = RunIssuer("issue --now " + std::to_string(kIssuerNow) + " --step " + step +
                       " --extra " + std::to_string(extra) +
                       (namespace_id.empty() ? "" : " --namespace " + namespace_id));
  r.Anchor = DecodeIssued<identity::AccountTrustAnchorV1>(r.Fields, "anchor");
  r.PreviousRoster = DecodeIssued<identity::RosterManifestV1>(r.Fields, "roster.previous");
  r.NextRoster = DecodeIssued<identity::RosterManifestV1>(r.Fields, "roster.next");
  r.Statement = DecodeIssued<SignedRotationStatementV1>(r.Fields, "statement");
  r.Manifest = DecodeIssued<SignedNamespaceKeyManifestV1>(r.Fields, "manifest");
  r.Key = Fixed32(r.Fields, "namespace_key");
  const auto& plan = r.Fields.at("plan.json");
  r.PlanJSON.assign(plan.begin(), plan.end());
  for (const auto& [name, value] : r.Fields) {
    if (name.starts_with("wrap_private.")) r.WrapPrivate[name.substr(13)] = Fixed32(r.Fields, name);
    if (name.starts_with("seed.") && value.size() == 32) {
      std::string id = name.substr(5);
      id = id.substr(0, id.find('#'));
      r.Signers.emplace(name.substr(5), identity::TestDeviceFromSeeds(
                                            id, std::span<const uint8_t, 32>(value.data(), 32)));
    }
  }
  base::FakeClock clock(base::Time::Unix(kIssuerNow, 0));
  const Bytes32 root = Fixed32(r.Fields, "recovery_root_public");
  auto authority = identity::VerifyTrustAnchor(root, r.Anchor);
  if (!authority) IssuerFail("anchor: " + authority.error().Message());
  auto previous = identity::VerifyGenesis(clock, *authority, r.PreviousRoster);
  if (!previous) IssuerFail("previous roster: " + previous.error().Message());
  r.Previous = *previous;
  auto next = identity::VerifyTransition(clock, r.Previous, r.Previous.Authority, r.NextRoster);
  if (!next) IssuerFail("next roster: " + next.error().Message());
  r.Next = *next;
  return r;
}

// The mixed step, issued once per test program (the issuer draws a fresh key and fresh wraps
// each time).
inline const IssuedRotation& Issued() {
  static const IssuedRotation kIssued = IssueRotation("mixed");
  return kIssued;
}

// The issuer's chain mode: n successive plans of its default namespace from the genesis roster,
// plan k taking roster epoch and key version k to k + 1 (PlanJSON[k - 1]). dev-a, dev-b, dev-c
// and dev-e are in every roster with their genesis keys (WrapPrivate by device ID).
struct IssuedChain {
  IssuerFields Fields;
  identity::AccountTrustAnchorV1 Anchor;
  identity::RosterManifestV1 Genesis;
  std::vector<std::string> PlanJSON;
  std::map<std::string, Bytes32> WrapPrivate;
};

inline IssuedChain IssueChain(int n) {
  IssuedChain c;
  c.Fields =
      RunIssuer("issue --now " + std::to_string(kIssuerNow) + " --chain " + std::to_string(n));
  c.Anchor = DecodeIssued<identity::AccountTrustAnchorV1>(c.Fields, "anchor");
  c.Genesis = DecodeIssued<identity::RosterManifestV1>(c.Fields, "roster.previous");
  for (int k = 1; k <= n; ++k) {
    const auto it = c.Fields.find("plan.json." + std::to_string(k));
    if (it == c.Fields.end()) IssuerFail("no plan.json." + std::to_string(k));
    c.PlanJSON.emplace_back(it->second.begin(), it->second.end());
  }
  for (const auto& [name, value] : c.Fields) {
    if (name.starts_with("wrap_private.")) c.WrapPrivate[name.substr(13)] = Fixed32(c.Fields, name);
  }
  return c;
}

// The statement's or manifest's body signed again after a test changed it.
inline void ResignStatement(SignedRotationStatementV1& s,
                            std::vector<const identity::TestDevice*> signers) {
  identity::TestThresholdSign(std::move(signers), kDomainStatementSignature, s.Statement,
                              &s.SignerKeyIDs, &s.Signatures);
}
inline void ResignManifest(SignedNamespaceKeyManifestV1& m, const identity::TestDevice& leader) {
  m.Signature = identity::TestSign(leader.Signing, kDomainManifestSignature, m.Manifest);
}

// Seals key for one recipient as an issuing device would (this system itself never seals a
// namespace key).
inline NamespaceWrappedKeyV2 SealKeyForTest(const Bytes32& key, const Bytes32& recipient_public,
                                            const WrapContextV2& context) {
  NamespaceWrappedKeyV2 w;
  const auto eph = identity::TestMust(crypto::NewX25519Scalar(), "ephemeral scalar");
  const auto agreement = identity::TestMust(crypto::X25519Agree(eph, recipient_public), "agree");
  w.EphemeralPublic = agreement.OwnPublic;
  const auto nonce = identity::TestMust(base::RandomBytes(24), "nonce");
  std::copy(nonce.begin(), nonce.end(), w.Nonce.begin());
  const auto aad = identity::TestMust(SignedBytes(kDomainWrapContext, context), "aad");
  base::Sha256 salt;
  salt.Update(kWrapSaltPrefix).Update(w.EphemeralPublic).Update(recipient_public);
  std::vector<uint8_t> info(kWrapInfoPrefix.begin(), kWrapInfoPrefix.end());
  const auto aad_hash = base::Sha256Sum(aad);
  info.insert(info.end(), aad_hash.begin(), aad_hash.end());
  const auto kek = crypto::HkdfSha256(agreement.Shared, salt.Finish(), info);
  w.Ciphertext = crypto::XChaCha20Poly1305Seal(kek.Span(), w.Nonce, key, aad);
  return w;
}

// The issued rotation moved to another key version (previous version `version` - 1) with another
// key: the statement signed again by dev-a and dev-b, the key wrapped again for every recipient
// and the manifest signed again by dev-a.
struct Rotation {
  SignedRotationStatementV1 Statement;
  SignedNamespaceKeyManifestV1 Manifest;
  Bytes32 Key{};
};

inline Rotation RotationForTest(uint64_t version, uint8_t key_byte) {
  const IssuedRotation& r = Issued();
  Rotation out{.Statement = r.Statement, .Manifest = r.Manifest};
  out.Key.fill(key_byte);
  out.Statement.Statement.PreviousVersion = version - 1;
  out.Statement.Statement.NewVersion = version;
  ResignStatement(out.Statement, {&r.Signer("dev-a"), &r.Signer("dev-b")});
  NamespaceKeyManifestUnsignedV1& m = out.Manifest.Manifest;
  m.KeyVersion = version;
  m.StatementHash = identity::TestMust(StatementHash(out.Statement), "statement hash");
  for (WrappedKeyEntryV2& e : *m.Wrapped) {
    Bytes32 recipient = r.Anchor.Anchor.RecoveryWrapPublicKey;
    for (const auto& d : identity::Items(r.Next.Manifest.Manifest.Devices)) {
      if (e.RecipientType == kRecipientDevice && d.Certificate.DeviceID == e.RecipientID) {
        recipient = d.Certificate.WrapPublicKey;
      }
    }
    e.Wrapped = SealKeyForTest(out.Key, recipient, WrapContextFor(m, e));
  }
  ResignManifest(out.Manifest, r.Signer("dev-a"));
  return out;
}

}  // namespace torvelin::keyrotation
