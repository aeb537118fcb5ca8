/*
 * Takes an inbox, a cursor store and a gap store through a short run of valid steps and passes the
 * files they leave to the seed callback, then adds deliveries, evidence and bindings encoded
 * straight from the fixtures. One single and one batch delivery run through most of it, and the
 * admissions the inbox returns are used again for the bindings at the end. Order matters: a file
 * is read before the next step on the same record, so one record can give seeds of two states.
 */
#pragma once
// Seeds of the inbound_records target, written by the inbound stores themselves into work: the
// byte before each seed picks the reader, as in the target.
#include <functional>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "internal/base/json_record.h"
#include "internal/remote/inboundstore/cursor_store.h"
#include "internal/remote/inboundstore/gap_store.h"
#include "internal/remote/inboundstore/inbox.h"
#include "internal/remote/inboundstore/test_fixtures.h"

namespace torvelin::fuzz {

using SeedFn = std::function<void(const std::string& name, std::string_view data)>;

inline void InboundRecordSeeds(const std::string& work, const SeedFn& seed) {
  using namespace remote::inboundstore;            // NOLINT
  using namespace remote::inboundstore::testutil;  // NOLINT
  // The selector is added as a counted character because '\0' is one of its values, and a plain C
  // string would end there.
  auto with = [](char selector, std::string_view data) {
    return std::string(1, selector) + std::string(data);
  };
  auto json = [](const auto& v) {
    auto s = base::EncodeJson(v);
    FUZZ_CHECK(s.has_value(), "encode seed");
    return *s;
  };
  securityepoch::SecurityEpoch epoch;
  epoch.AccessGeneration = 3;

  InboundInbox inbox(work + "/inbox-v2");
  const auto single = Durable("seed-single", 4);
  const auto batch = Durable("seed-batch", 5, 3);
  // Both results are kept: their InputSHA256 is needed to complete the deliveries, and the
  // admissions go into the binding seeds.
  auto a1 = inbox.AdmitDurable(kIdentity, single, epoch);
  auto a2 = inbox.AdmitDurable(kIdentity, batch, epoch);
  FUZZ_CHECK(a1 && a2, "admit seeds");
  // Must be read before the completion below, which acts on this same record.
  seed("inbox-pending.json",
       with('\0', ReadOrEmpty(work + "/inbox-v2/" + InboxName("seed-single"))));
  // CompleteDurable gives back an error, so "!" means success here, while the stores' other calls
  // are tested as values.
  FUZZ_CHECK(!inbox.CompleteDurable("seed-single", a1->Admission.InputSHA256, DurableAck(single)),
             "complete seed");
  FUZZ_CHECK(!inbox.CompleteDurable("seed-batch", a2->Admission.InputSHA256, DurableAck(batch)),
             "complete batch seed");
  seed("inbox-completed-batch.json",
       with('\0', ReadOrEmpty(work + "/inbox-v2/" + InboxName("seed-batch"))));
  // Only the single delivery is finalized; the batch stays completed, so the inbox seeds cover
  // three states.
  FUZZ_CHECK(inbox.MarkInboundFinalized(*DurableAck(single).FinalizeEvidence).has_value(),
             "mark seed");
  seed("inbox-finalized.json",
       with('\0', ReadOrEmpty(work + "/inbox-v2/" + InboxName("seed-single"))));

  DurableCursorStore cursors(work + "/durable-cursors");
  const DurableCursorKey key{kIdentity, kStream, kEpoch};
  DurableCheckpointSeed s{"seed-cursor",
                          Hex("seed-cursor"),
                          40,
                          "checkpoint",
                          Digest("e"),
                          Digest("a"),
                          Digest("g"),
                          41,
                          40};
  FUZZ_CHECK(cursors.SeedFromCheckpoint(key, s).has_value(), "seed cursor");
  // Computed once, since the seeds before and after the swap come from the same file.
  const std::string cursor_file =
      work + "/durable-cursors/cursor-" + *DurableCursorKeyDigest(key) + ".json";
  seed("cursor-seeded.json", with('\1', ReadOrEmpty(cursor_file)));
  // The expected state repeats what was seeded, with position 40, and the new one moves to
  // position 41 with its own cursor and digest.
  FUZZ_CHECK(cursors
                 .CompareAndSwap(key, DurableCursorState{s.Cursor, s.CursorDigest, 40, 1},
                                 {CursorAt(41), Hex(CursorAt(41)), 41, 0})
                 .has_value(),
             "advance cursor");
  seed("cursor-advanced.json", with('\1', ReadOrEmpty(cursor_file)));

  DurableGapStore gaps(work + "/durable-gaps");
  const DurableGapKey gk{kIdentity, kStream, kEpoch, batch.Position};
  // The hash is taken from Events[1] and the last argument is 1, so change the two together.
  FUZZ_CHECK(gaps.Put(gk, batch, batch.Events[1].ParentHash, 1).has_value(), "put gap");
  seed("gap-batch.json",
       with('\2', ReadOrEmpty(work + "/durable-gaps/gap-" + *DurableGapKeyDigest(gk) + ".json")));

  seed("delivery-single.json", with('\3', json(single)));
  seed("delivery-batch.json", with('\3', json(batch)));
  seed("delivery-plain.json", with('\3', json(Plain("plain", 2))));

  seed("evidence-single.json", with('\4', json(SingleEvidence(single))));
  seed("evidence-batch.json", with('\4', json(BatchEvidence(batch))));
  // Starts from valid evidence and turns it into a no-op: the canonical ID and hash are emptied,
  // and a reason, header digest and signer take their place.
  auto noop = SingleEvidence(single);
  noop.FinalizeKind = "authenticated_noop";
  noop.CanonicalEventID.clear();
  noop.CanonicalHash.clear();
  noop.NoopReason = "not_recipient";
  noop.AuthenticatedHeaderDigest = Digest("header");
  noop.AuthenticatedSignerIdentity = "team:signer:" + Digest("signer");
  seed("evidence-noop.json", with('\4', json(noop)));

  // The object is joined by hand from three encoded values, so its member names live only here.
  // The admission must be the one made for the same delivery.
  auto binding = [&](const proto::RemoteInboundDeliveryV2& d, const InboundAdmissionV2& a) {
    return "{\"admission\":" + json(a) + ",\"delivery\":" + json(d) +
           ",\"ack\":" + json(DurableAck(d)) + "}";
  };
  seed("binding-single.json", with('\5', binding(single, a1->Admission)));
  seed("binding-batch.json", with('\5', binding(batch, a2->Admission)));
}

}  // namespace torvelin::fuzz
