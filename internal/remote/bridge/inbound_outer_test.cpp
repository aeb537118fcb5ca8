/*
 * Checks the outer-field validators by starting from a record they accept and changing one thing
 * at a time. OuterOf copies a signed header into a matching outer record for the routing test,
 * while the checkpoint tests fill in just the fields that their rules read and run tables of
 * accepted and refused combinations. The legacy test builds its record straight from an event.
 * Because the unchanged record is asserted to pass first in the routing and legacy tests, a later
 * refusal can be put down to the change made.
 */
#include "internal/remote/bridge/inbound_outer.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "internal/remote/bridge/forward.h"
#include "internal/remote/wire/envelope_test_util.h"
#include "internal/securewire/errors.h"
#include "internal/tcf/core/event_hash.h"

namespace torvelin::remote::bridge {
namespace {

using remote::wire::testutil::Account;
using remote::wire::testutil::HeaderFor;
using remote::wire::testutil::NewAccount;

// Has the form of a digest, 64 lower-case hex digits, without being the hash of anything here. It
// passes the format checks, so a refusal has to come from a comparison.
const std::string kDigest(64, 'a');

// The outer record a sender writes for the header: every routing field copied.
RemoteEvent OuterOf(const remote::wire::EventHeaderV2& h) {
  RemoteEvent o;
  const auto& r = h.Routing;
  o.NamespaceID = r.NamespaceID;
  o.BranchID = r.BranchID;
  o.ArtifactID = r.ArtifactID;
  o.EventID = r.WireEventID;
  o.ParentHash = r.ParentHash;
  o.Kind = r.Kind;
  o.Type = r.EventType;
  // Goes through the same nanosecond count that the validator compares, so no precision is lost on
  // the way.
  o.Timestamp = base::Time::UnixNano(r.TimestampUnixNano);
  o.Sequence = r.Sequence;
  o.Origin = r.OriginDevice;
  o.SourceAgent = r.SourceAgent;
  o.Lane = r.Lane;
  o.Clear = r.Clear;
  // This comes from the canonical part of the header, not the routing part. Strict validation
  // would refuse the record without it. The checkpoint fields keep their defaults, which suits a
  // plain live event.
  o.EventHash = h.Canonical.EventHash;
  return o;
}

// Every routing field is bound: one changed field, or a timestamp one nanosecond off, is refused;
// the same instant in another zone is not a change.
TEST(InboundOuterTest, EveryRoutingFieldIsBoundToTheHeader) {
  const Account a = NewAccount({"dev-a", "dev-b"});
  const remote::wire::EventHeaderV2 h = HeaderFor(a, remote::wire::testutil::NewEvent(a));
  const RemoteEvent base = OuterOf(h);
  // Without this baseline, the refusals below could come from a record that was wrong to begin
  // with.
  ASSERT_FALSE(ValidateAuthenticatedInboundOuter(true, base, h));

  // Each replacement value must differ from what the generated event holds, or the flip changes
  // nothing and its case fails. Appending to an ID or adding to the sequence differs whatever the
  // start value was.
  const std::vector<std::pair<const char*, std::function<void(RemoteEvent&)>>> flips = {
      {"namespace", [](RemoteEvent& o) { o.NamespaceID = "ns"; }},
      {"branch", [](RemoteEvent& o) { o.BranchID = "side"; }},
      {"artifact", [](RemoteEvent& o) { o.ArtifactID += "x"; }},
      {"event", [](RemoteEvent& o) { o.EventID += "x"; }},
      {"parent", [](RemoteEvent& o) { o.ParentHash = std::string(64, 'd'); }},
      {"kind", [](RemoteEvent& o) { o.Kind = "tool"; }},
      {"type", [](RemoteEvent& o) { o.Type = "create"; }},
      {"timestamp", [](RemoteEvent& o) { o.Timestamp = o.Timestamp.Add(base::Duration(1)); }},
      {"sequence", [](RemoteEvent& o) { ++o.Sequence; }},
      {"origin", [](RemoteEvent& o) { o.Origin = "dev-b"; }},
      {"source agent", [](RemoteEvent& o) { o.SourceAgent = "codex"; }},
      {"lane", [](RemoteEvent& o) { o.Lane = kLaneRetained; }},
      {"clear", [](RemoteEvent& o) { o.Clear = true; }},
  };
  for (const auto& [name, flip] : flips) {
    // A fresh copy for each flip keeps an earlier change from causing a later refusal.
    RemoteEvent o = base;
    flip(o);
    // The routing comparison comes before the strict flag is looked at, so both modes must refuse.
    // This matters for the clear flip, which strict mode would also refuse by its own rule.
    for (bool strict : {false, true}) {
      EXPECT_TRUE(base::Is(ValidateAuthenticatedInboundOuter(strict, o, h),
                           securewire::ErrMetadataMismatch))
          << name << " strict=" << strict;
    }
  }
  RemoteEvent zoned = base;
  // Shifts the zone by 3600 seconds and leaves the instant alone, so UnixNanos gives the same
  // number.
  zoned.Timestamp = base.Timestamp.In(3600);
  EXPECT_FALSE(ValidateAuthenticatedInboundOuter(true, zoned, h));

  // Strict also binds the event hash, in lower-case hex; non-strict does not look at it.
  for (std::string hash : {std::string(), kDigest, h.Canonical.EventHash.substr(1), [&] {
                             // The case relies on the generated hash having at least one letter
                             // from a to f; a hash of decimal digits alone would come out
                             // unchanged and be accepted.
                             std::string up = h.Canonical.EventHash;
                             for (char& c : up) c = static_cast<char>(std::toupper(c));
                             return up;
                           }()}) {
    // The four hashes fail for different reasons: missing, well formed but different, 63 digits
    // long, and upper case. The non-strict call accepts the same record, which shows that nothing
    // else in it is wrong.
    RemoteEvent o = base;
    o.EventHash = hash;
    EXPECT_TRUE(
        base::Is(ValidateAuthenticatedInboundOuter(true, o, h), securewire::ErrMetadataMismatch))
        << hash;
    EXPECT_FALSE(ValidateAuthenticatedInboundOuter(false, o, h)) << hash;
  }
}

// The checkpoint fields: which lane may carry an alignment or a coverage, and what it must equal.
TEST(InboundOuterTest, CheckpointFieldsFollowTheLane) {
  // Used for the outer alignment and the header's aligned head together, so the two are equal and
  // the lower-case rule alone can refuse them.
  const std::string upper(64, 'A');
  struct Case {
    const char* Label;
    std::string Lane;
    bool IsClear;
    uint64_t Coverage;
    std::string Generation;
    std::string Alignment;
    std::string HeaderAligned;
    bool Accepted;
  };
  // The rows change few fields between neighbours. The checkpoint re-seal row, for instance, is
  // accepted with coverage 1, a generation and a matching alignment on the retained lane; the rows
  // after it switch the lane to live, set the clear flag, or empty the alignment, and each is
  // refused.
  const std::vector<Case> cases = {
      {"live plain", "live", false, 0, "", "", "", true},
      {"live with header alignment", "live", false, 0, "", "", kDigest, false},
      {"live with outer alignment", "live", false, 0, "", kDigest, kDigest, false},
      {"retained without alignment", "retained", false, 0, "", "", kDigest, true},
      {"retained aligned", "retained", false, 0, "", kDigest, kDigest, true},
      {"retained aligned elsewhere", "retained", false, 0, "", std::string(64, 'b'), kDigest,
       false},
      {"retained upper-case alignment", "retained", false, 0, "", upper, upper, false},
      {"retained clear aligned", "retained", true, 0, "", kDigest, kDigest, false},
      {"coverage without generation", "retained", false, 1, "", kDigest, kDigest, false},
      {"generation without coverage", "retained", false, 0, kDigest, kDigest, kDigest, false},
      {"checkpoint re-seal", "retained", false, 1, kDigest, kDigest, kDigest, true},
      {"checkpoint on live", "live", false, 1, kDigest, kDigest, kDigest, false},
      {"checkpoint clear", "retained", true, 1, kDigest, kDigest, kDigest, false},
      {"checkpoint unaligned", "retained", false, 1, kDigest, "", kDigest, false},
  };
  for (const Case& c : cases) {
    // Kind stays empty, which is not the conversation kind. The rows with both coverage and
    // generation give the header an aligned head, so none of them can pass by the event hash
    // instead.
    RemoteEvent o;
    o.Lane = c.Lane;
    o.Clear = c.IsClear;
    o.CheckpointCoverage = c.Coverage;
    o.CheckpointGeneration = c.Generation;
    o.CheckpointAlignmentHash = c.Alignment;
    remote::wire::EventHeaderV2 h;
    h.Canonical.AlignedHead = c.HeaderAligned;
    // An empty error means accepted, so the negation turns the result into the table's boolean.
    EXPECT_EQ(!ValidateAuthenticatedCheckpointAlignment(o, h), c.Accepted) << c.Label;
  }
}

// A memory, skill or tool checkpoint is its head sealed as itself: no aligned head in the header,
// and the alignment hash is bound to the header's event hash instead. A conversation checkpoint
// always carries its state's aligned head.
TEST(InboundOuterTest, AHeadSealedAsItselfIsAlignedByItsEventHash) {
  struct Case {
    const char* Label;
    const char* Kind;
    std::string HeaderAligned;
    std::string HeaderEventHash;
    bool Accepted;
  };
  const std::string other(64, 'b');
  // In the fourth row the event hash does equal the alignment hash, yet the row is refused: an
  // aligned head in the header rules out binding by the event hash, and that head is a different
  // digest. The last row differs from the first in its kind alone, which shows that a conversation
  // gets no such binding.
  const std::vector<Case> cases = {
      {"memory head", tcf::kKindMemory, "", kDigest, true},
      {"tool head", tcf::kKindTool, "", kDigest, true},
      {"memory head of another hash", tcf::kKindMemory, "", other, false},
      {"memory with an aligned head elsewhere", tcf::kKindMemory, other, kDigest, false},
      {"conversation without its aligned head", tcf::kKindConversation, "", kDigest, false},
  };
  for (const Case& c : cases) {
    RemoteEvent o;
    o.Lane = "retained";
    o.Kind = c.Kind;
    // Coverage, generation and alignment stay fixed and valid, so the kind and the two header
    // hashes decide the result.
    o.CheckpointCoverage = 1;
    o.CheckpointGeneration = kDigest;
    o.CheckpointAlignmentHash = kDigest;
    remote::wire::EventHeaderV2 h;
    h.Canonical.AlignedHead = c.HeaderAligned;
    h.Canonical.EventHash = c.HeaderEventHash;
    EXPECT_EQ(!ValidateAuthenticatedCheckpointAlignment(o, h), c.Accepted) << c.Label;
  }
}

// A legacy event is checked against its own body: the first field that disagrees is named, the
// optional ones may be empty, and a stored hash must recompute.
TEST(InboundOuterTest, LegacyFieldsAreCheckedAgainstTheBody) {
  const Account a = NewAccount({"dev-a", "dev-b"});
  const tcf::Event ev = remote::wire::testutil::NewEvent(a);
  // Starts with the fields that are compared even when empty. On the live lane the expected wire
  // ID is the event's plain ID.
  RemoteEvent base;
  base.ArtifactID = ev.ArtifactID;
  base.EventID = ev.EventID;
  base.ParentHash = ev.ParentHash;
  base.Lane = kLaneLive;
  ASSERT_FALSE(ValidateLegacyOuterMetadata(base, ev));  // type, branch, origin, agent, time empty

  base.Type = ev.Type;
  // Has to agree with the event's branch after normalising, or the second baseline below fails.
  base.BranchID = "main";
  base.Origin = ev.Provenance.DeviceID;
  base.SourceAgent = ev.Provenance.SourceAgent;
  // Another zone for the same instant, two hours the other way from UTC; the legacy check compares
  // instants with Equal.
  base.Timestamp = ev.Timestamp.In(-7200);
  ASSERT_FALSE(ValidateLegacyOuterMetadata(base, ev));

  // The flips start from the record with its optional fields filled in, and set other non-empty
  // values there, because an empty optional field would be skipped. The parent flip needs a
  // generated event that has a parent, since clearing an empty one changes nothing.
  const std::vector<std::pair<std::string, std::function<void(RemoteEvent&)>>> flips = {
      {"artifact", [](RemoteEvent& o) { o.ArtifactID += "x"; }},
      {"wire-event", [](RemoteEvent& o) { o.EventID += "x"; }},
      {"wire-event", [](RemoteEvent& o) { o.Lane = kLaneRetained; }},  // the plain ID, retained
      {"type", [](RemoteEvent& o) { o.Type = "create"; }},
      {"parent", [](RemoteEvent& o) { o.ParentHash.clear(); }},
      {"branch", [](RemoteEvent& o) { o.BranchID = "side"; }},
      {"origin", [](RemoteEvent& o) { o.Origin = "dev-b"; }},
      {"source-agent", [](RemoteEvent& o) { o.SourceAgent = "codex"; }},
      {"timestamp", [](RemoteEvent& o) { o.Timestamp = o.Timestamp.Add(base::Duration(1)); }},
  };
  for (const auto& [label, flip] : flips) {
    RemoteEvent o = base;
    flip(o);
    base::Error err = ValidateLegacyOuterMetadata(o, ev);
    // Compares the whole text, so a flip caught by another field's check fails the test, as does
    // one that is accepted.
    EXPECT_EQ(err.Message(),
              "syncd: inbound " + label + " metadata does not match authenticated body");
  }

  RemoteEvent retained = base;
  retained.Lane = kLaneRetained;
  // The counterpart of the plain-ID flip above: with the derived ID, the same event passes on the
  // retained lane.
  retained.EventID = RetainedWireEventID(ev.EventID, ev.Provenance.DeviceID);
  EXPECT_FALSE(ValidateLegacyOuterMetadata(retained, ev));

  tcf::Event forged = ev;
  // The payload is not an outer field, so the field comparisons still pass and the check gets as
  // far as recomputing the hash, which no longer fits.
  forged.Payload = base::RawJSON{"\"something else\""};
  EXPECT_EQ(ValidateLegacyOuterMetadata(base, forged).Message(),
            "syncd: inbound event hash mismatch");
  // The altered payload stays, but without a stored hash there is nothing to recompute against, so
  // the same body is now accepted.
  forged.Hash.clear();
  EXPECT_FALSE(ValidateLegacyOuterMetadata(base, forged));
}

}  // namespace
}  // namespace torvelin::remote::bridge
