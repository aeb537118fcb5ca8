#pragma once
// Seeds of the inbound_finalize target (the byte before each seed picks the check, as in the
// target), and what the target and its seeds share: the canonical evidence the batch builder is
// given and the batch builder's input.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "internal/base/json_record.h"
#include "internal/remote/inbound/batch_evidence.h"
#include "internal/remote/inbound/test_util.h"
#include "internal/remote/inboundstore/test_fixtures.h"

namespace torvelin::fuzz {

inline const std::string kFinalizeDevice = "device-a";

using remote::inbound::testutil::Negotiation;

// The engine's evidence as the builder's input.
inline base::Result<remote::bridge::InboundCanonicalEvidence> SeedEvidence(
    remote::bridge::ImportOutcome o, const plugin::proto::RemoteEvent& e) {
  return remote::inbound::testutil::CanonicalEvidenceOf(o, e);
}

struct BatchInput {
  plugin::proto::RemoteInboundDeliveryV2 Delivery;
  std::vector<uint8_t> Outcomes;  // one import outcome per byte (modulo 6); padded base64

  static constexpr auto Fields() {
    using base::Field;
    using R = BatchInput;
    return std::tuple{Field("delivery", &R::Delivery), Field("outcomes", &R::Outcomes)};
  }
};

inline void InboundFinalizeSeeds(
    const std::function<void(const std::string& name, std::string_view data)>& seed) {
  using namespace remote::inboundstore::testutil;  // NOLINT
  namespace proto = plugin::proto;
  auto with = [](char selector, const auto& v) {
    auto s = base::EncodeJson(v);
    FUZZ_CHECK(s.has_value(), "encode seed");
    return std::string(1, selector) + *s;
  };
  const auto single = Durable("seed-single", 4);
  seed("evidence-canonical", with('\0', SingleEvidence(single)));
  auto noop = SingleEvidence(single);
  noop.FinalizeKind = std::string(proto::kFinalizeKindAuthenticatedNoop);
  noop.CanonicalEventID.clear();
  noop.CanonicalHash.clear();
  noop.NoopReason = std::string(proto::kNoopReasonNotRecipient);
  noop.AuthenticatedHeaderDigest = Digest("header");
  noop.AuthenticatedSignerIdentity = "device-c:" + Digest("signer");
  seed("evidence-noop", with('\0', noop));
  seed("evidence-batch", with('\0', BatchEvidence(Durable("seed-batch", 5, 3))));

  seed("coverage-entry", with('\1', CoverageEntry(single.Events[0], 0, single.Position)));
  seed("signer", std::string("\2") + "device-c:" + Digest("signer"));

  BatchInput b;
  b.Delivery = Durable("seed-batch", 5, 3);
  b.Outcomes = {0, 1, 2};
  seed("batch", with('\3', b));
}

}  // namespace torvelin::fuzz
