#pragma once
// Seeds of the outbound record targets, written by the records' own encoders: watermarks,
// obligations (a request, a prepared and a committed checkpoint, a scope-wide one) and marker
// slots and files (fresh, dirty with a target, two slots of one sequence).
#include <functional>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "internal/outbound/obligation_store.h"
#include "internal/outbound/rescan_marker.h"
#include "internal/outbound/test_util.h"
#include "internal/outbound/watermark_store.h"

namespace torvelin::fuzz {

using OutboundSeedFn =
    std::function<void(const std::string& target, const std::string& name, std::string_view)>;

inline void OutboundSeeds(const OutboundSeedFn& seed) {
  using namespace outbound;  // NOLINT
  auto watermark = [&](const std::string& name, DurablePublishWatermark w) {
    auto bytes = EncodeWatermark(&w);
    FUZZ_CHECK(bytes.has_value(), "watermark seed");
    seed("outbound_watermark", name, *bytes);
  };
  watermark("namespace-key.json", testutil::ValidWatermark());
  DurablePublishWatermark plain = testutil::ValidWatermark();
  plain.AccessGeneration = plain.SecurityGeneration = plain.KeyVersion = 0;
  plain.SecurityBarrier.clear();
  plain.KeyMode.clear();
  plain.Key.ArtifactID = "a<b>&c";
  watermark("no-generation.json", plain);

  auto obligation = [&](const std::string& name, RemoteCheckpointObligationV1 o) {
    auto bytes = EncodeObligation(&o);
    FUZZ_CHECK(bytes.has_value(), "obligation seed");
    seed("outbound_obligation", name, *bytes);
  };
  obligation("scope-wide.json", {.ScopeID = "account",
                                 .Reason = "gap",
                                 .UpdatedAt = base::Time::Unix(1704067200, 500000000)});
  RemoteCheckpointObligationV1 o = testutil::RequestObligation();
  obligation("request.json", o);
  testutil::Prepare(o);
  obligation("prepared.json", o);
  testutil::Commit(o, "verified");
  obligation("verified.json", o);

  RemoteRescanMarkerV1 fresh{
      .Version = 1, .ScopeID = "account", .State = "clean", .RecordSequence = 1};
  const RemoteRescanMarkerV1 dirty = testutil::DirtyMarker();
  auto slot = [](const RemoteRescanMarkerV1& m) {
    auto s = EncodeMarkerSlot(m);
    FUZZ_CHECK(s.has_value(), "marker seed");
    return *s;
  };
  seed("outbound_marker_slot", "fresh-slot", slot(fresh));
  seed("outbound_marker_slot", "dirty-slot", slot(dirty));
  seed("outbound_marker_slot", "fresh-file", slot(fresh) + std::string(kMarkerSlotBytes, '\0'));
  seed("outbound_marker_slot", "two-slots", slot(fresh) + slot(dirty));
  seed("outbound_marker_slot", "one-sequence", slot(dirty) + slot(dirty));
}

}  // namespace torvelin::fuzz
