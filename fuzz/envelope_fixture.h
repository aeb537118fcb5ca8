#pragma once
// The fixed account of the envelope targets and their seeds: a roster of dev-a (the sender),
// dev-b (the device that opens) and dev-c, whose keys grow from their names, and version 2 of
// the namespace's key; the targets open as dev-b.
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "internal/keys/sealing.h"
#include "internal/remote/wire/envelope_test_util.h"
#include "internal/remote/wire/envelope_v2.h"
#include "internal/remote/wire/envelope_v3.h"
#include "internal/remote/wire/signed_internal.h"

namespace torvelin::fuzz {

struct EnvelopeFixture {
  remote::wire::testutil::Account account =
      remote::wire::testutil::NewAccount({"dev-a", "dev-b", "dev-c"});
  keyrotation::NamespaceKeySnapshot key = remote::wire::testutil::NamespaceKeyOf(account);
  remote::wire::testutil::FakeNamespaceKeys provider;

  EnvelopeFixture() { provider.Install(key); }

  // env signed again by dev-a, as a sender that built it so would have.
  void Sign(const remote::wire::internal::SignedFormat& format,
            remote::wire::SignedEnvelope& env) const {
    auto aad = remote::wire::internal::HeaderAADFor(format, env);
    if (!aad) return;
    auto input = remote::wire::internal::SignatureInputFor(format, *aad, env);
    if (!input) return;
    auto sig = keys::SignV2(account.Sender().SigningPrivate, *input);
    FUZZ_CHECK(sig.has_value(), "sign");
    env.Signature = *sig;
  }
};

inline const EnvelopeFixture& Envelopes() {
  static const EnvelopeFixture* fixture = new EnvelopeFixture();
  return *fixture;
}

// The namespace-mode version 2 envelope of a body given as bytes: the header names the event the
// body holds when it reads as one (else an empty event), the body is encrypted raw under the
// namespace key, and dev-a signs.
inline std::string EnvelopeAroundBody(std::string_view body) {
  const EnvelopeFixture& f = Envelopes();
  remote::wire::SealedBodyV2 read;
  (void)base::DecodeJson(body, &read);
  remote::wire::SignedEnvelope env;
  env.Version = remote::wire::kVersion2;
  env.Algorithm = std::string(remote::wire::kAlgorithmEvent);
  env.BodyEncoding = std::string(remote::wire::kBodyEncodingRaw);
  env.Header = remote::wire::NewEventHeaderV2("memory", f.key.NamespaceID, read.Event.EventID,
                                              remote::wire::kLaneLive, 1, read.Event,
                                              f.account.Roster, f.account.Barrier);
  env.Header.Routing.OriginDevice = f.account.SenderID();
  remote::wire::testutil::UseNamespaceKey(env.Header, f.key);
  env.SignerDeviceID = f.account.SenderID();
  env.SignerKeyID = f.account.Sender().SigningKeyID;
  env.BodyNonce.fill(0x24);
  auto aad = remote::wire::internal::HeaderAADFor(remote::wire::internal::kFormatV2, env);
  if (!aad) return {};
  auto sealed = keys::SealBodyV2(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(body.data()), body.size()), *aad,
      f.key.Key, env.BodyNonce);
  FUZZ_CHECK(sealed.has_value(), "seal body");
  env.BodyCiphertext = std::move(*sealed);
  f.Sign(remote::wire::internal::kFormatV2, env);
  auto json = base::EncodeJson(remote::wire::EventEnvelopeV2{std::move(env)});
  return json ? *json : std::string();
}

}  // namespace torvelin::fuzz
