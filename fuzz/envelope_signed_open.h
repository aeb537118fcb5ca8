#pragma once
// The shared body of the envelope_v2_open and envelope_v3_open targets. The first input byte
// picks the mode: even, the rest is opened as it is; odd, the rest is decoded, signed again by
// dev-a and then opened, so that changes behind the signature reach the checks after it.
// Invariants: a success has verified the signature and returns the header it authenticated; its
// event is the one the header names; a recipient-mode envelope does not open under another
// device's key; a record is written only with a header.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "fuzz/check.h"
#include "fuzz/envelope_fixture.h"

namespace torvelin::fuzz {

struct SignedCodec {
  const remote::wire::internal::SignedFormat* format;
  std::function<bool(const std::string&, remote::wire::SignedEnvelope*)> decode;
  std::function<std::string(const remote::wire::SignedEnvelope&)> encode;
  std::function<remote::wire::OpenedEnvelope(
      std::string_view, std::string_view, keyrotation::NamespaceKeyProvider*,
      const identity::VerifiedRoster&, std::span<const uint8_t, 32>,
      remote::wire::AuthenticatedEnvelopeV2*)>
      open;
};

inline int FuzzSignedOpen(const SignedCodec& codec, const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const EnvelopeFixture& f = Envelopes();
  std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 1) {
    remote::wire::SignedEnvelope env;
    if (!codec.decode(input, &env)) return 0;
    f.Sign(*codec.format, env);
    input = codec.encode(env);
  }
  auto* provider = const_cast<remote::wire::testutil::FakeNamespaceKeys*>(&f.provider);
  const auto& b = f.account.Device("dev-b");
  remote::wire::AuthenticatedEnvelopeV2 auth;
  remote::wire::OpenedEnvelope got =
      codec.open(input, "dev-b", provider, f.account.Roster, b.WrapPrivate, &auth);
  const bool authenticated = !auth.SignerDeviceID.empty();
  if (authenticated) {
    FUZZ_CHECK(got.Header.has_value() && auth.Header == *got.Header,
               "a record without the header it authenticated");
  }
  if (got.Err) return 0;
  FUZZ_CHECK(authenticated, "opened without a verified signature");
  if (got.Header->Purpose != remote::wire::kPurposeEvent) return 0;
  tcf::Event event = got.Body.Event;
  FUZZ_CHECK(!remote::wire::ValidateHeaderBody(auth.SignerDeviceID, *got.Header, event),
             "opened an event the header does not name");
  if (got.Header->KeyVersion == 0) {
    remote::wire::OpenedEnvelope other = codec.open(input, "dev-b", provider, f.account.Roster,
                                                    f.account.Device("dev-c").WrapPrivate, nullptr);
    FUZZ_CHECK(other.Err, "opened with another device's key");
  }
  return 0;
}

}  // namespace torvelin::fuzz
