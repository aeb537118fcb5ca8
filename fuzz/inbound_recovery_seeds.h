#pragma once
// Seeds of the inbound_recovery target (the byte before each seed picks the check, as in the
// target): envelopes, durable and plain deliveries of the inbound stores' fixture stream, and a
// fetched ancestor and a checkpoint that pass their checks.
#include <functional>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "internal/base/json_record.h"
#include "internal/remote/inboundstore/test_fixtures.h"
#include "internal/remote/outbound/checkpoint_generation.h"

namespace torvelin::fuzz {

// A recovery record with what it is checked against.
struct RecoveryInput {
  plugin::proto::RemoteRecoveryEventV1 Record;
  std::string Hash;
  uint64_t Bound = 0;
  plugin::proto::RemoteInboundDeliveryV2 Delivery;
  uint32_t Index = 0;
  std::string MissingHash;

  static constexpr auto Fields() {
    using base::Field;
    using R = RecoveryInput;
    return std::tuple{Field("record", &R::Record), Field("hash", &R::Hash),
                      Field("bound", &R::Bound),   Field("delivery", &R::Delivery),
                      Field("index", &R::Index),   Field("missing_hash", &R::MissingHash)};
  }
};

inline void InboundRecoverySeeds(
    const std::function<void(const std::string& name, std::string_view data)>& seed) {
  using namespace remote::inboundstore::testutil;  // NOLINT
  namespace proto = plugin::proto;
  auto with = [](char selector, const auto& v) {
    auto s = base::EncodeJson(v);
    FUZZ_CHECK(s.has_value(), "encode seed");
    return std::string(1, selector) + *s;
  };
  seed("envelope-v2", std::string("\0", 1) + R"({"v":2,"body":"x"})");
  seed("envelope-v1", std::string("\0", 1) + R"({"version":1})");
  seed("envelope-string", std::string("\0", 1) + R"({"v":"2"})");
  seed("binding-single", with('\1', Durable("seed-single", 4)));
  seed("binding-batch", with('\1', Durable("seed-batch", 5, 3)));
  seed("binding-plain", with('\1', Plain("seed-plain")));

  // The delivery's event at position 5 misses its parent, the event at position 4.
  RecoveryInput ancestor;
  ancestor.Delivery = Durable("seed-gap", 4);
  ancestor.Record.Event = ancestor.Delivery.Events[0];
  ancestor.Record.Event.EventHash = ancestor.Delivery.Events[0].ParentHash;
  ancestor.Record.Event.ParentHash = Digest("grandparent");
  ancestor.Record.PredecessorPosition = 3;
  ancestor.Record.PredecessorCursor = CursorAt(3);
  ancestor.Record.Position = 4;
  ancestor.Record.Cursor = CursorAt(4);
  ancestor.Record.CursorDigest = Hex(ancestor.Record.Cursor);
  ancestor.Hash = ancestor.Record.Event.EventHash;
  ancestor.Bound = 5;
  seed("recovery-ancestor", with('\2', ancestor));

  RecoveryInput checkpoint = ancestor;
  proto::RemoteEvent& c = checkpoint.Record.Event;
  c.EventHash = Digest("checkpoint");
  c.ParentHash.clear();
  c.Lane = "retained";
  c.CheckpointCoverage = 5;
  c.CheckpointAlignmentHash = Digest("head");
  c.CheckpointGeneration = remote::outbound::CheckpointGenerationForEvent(c);
  checkpoint.Record.PredecessorPosition = 6;
  checkpoint.Record.PredecessorCursor = CursorAt(6);
  checkpoint.Record.Position = 7;
  checkpoint.Record.Cursor = CursorAt(7);
  checkpoint.Record.CursorDigest = Hex(checkpoint.Record.Cursor);
  checkpoint.Record.CoveragePosition = 5;
  checkpoint.Record.CoverageCursor = CursorAt(5);
  checkpoint.Record.CoverageCursorDigest = Hex(checkpoint.Record.CoverageCursor);
  checkpoint.MissingHash = ancestor.Hash;
  seed("recovery-checkpoint", with('\2', checkpoint));
}

}  // namespace torvelin::fuzz
