/*
 * Tests the marker at two levels: RescanMarkerTest works with real files in a temporary folder,
 * and RescanSlotTest works with slot bytes in memory. Most slot tests start from the encoding of
 * Sample(), change one thing and check for the exact error. Raw offsets are written out as numbers
 * instead of being shared with the implementation, so a change of the on-disk layout makes these
 * tests fail.
 */
#include "internal/remote/outbound/rescan_marker.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>

#include "internal/remote/inboundstore/canonical_record.h"
#include "internal/remote/outbound/test_util.h"
#include "testing/temp_dir.h"

namespace torvelin::remote::outbound {
namespace {

using torvelin::testing::ReadFileOrDie;
using torvelin::testing::WriteFileOrDie;

// The tests rely on this record being valid, with a complete generation, a non-zero key version, a
// non-empty event ID and a sequence below 6.
RemoteRescanMarkerV1 Sample() { return testutil::DirtyMarker(); }

// The slot with its checksum computed again, so that only the change made is refused.
std::string Reseal(std::string slot) {
  auto sum = remote::inboundstore::DomainSha256(kMarkerTag, std::string_view(slot).substr(0, 4064));
  std::memcpy(slot.data() + 4064, sum.data(), sum.size());
  return slot;
}

// High byte first, as the slot stores its lengths: 257 becomes the bytes 1 and 1.
void PutU16(std::string& s, size_t at, uint16_t v) {
  s[at] = static_cast<char>(v >> 8);
  s[at + 1] = static_cast<char>(v & 0xff);
}

class RescanMarkerTest : public ::testing::Test {
 protected:
  // Names the file as production code does, so two scopes give two files in the same folder.
  std::string Path(std::string_view scope = "ns-1") { return dir_.Join(MarkerFileName(scope)); }
  torvelin::testing::TempDir dir_;
};

TEST_F(RescanMarkerTest, AFreshMarkerIsCleanInSlotZeroWithSlotOneZero) {
  ASSERT_FALSE(EnsureMarker(Path(), "ns-1"));
  std::string file = ReadFileOrDie(Path());
  ASSERT_EQ(file.size(), kMarkerFileBytes);
  // Slot 1 stays zero until the first update, so a fresh marker loads through the path where just
  // one slot decodes.
  EXPECT_EQ(file.substr(4096), std::string(4096, '\0'));
  auto loaded = LoadMarkerForScope(Path(), "ns-1");
  ASSERT_TRUE(loaded.has_value()) << loaded.error().Message();
  EXPECT_EQ(loaded->Slot, 0);
  EXPECT_EQ(loaded->Marker.State, "clean");
  EXPECT_EQ(loaded->Marker.RecordSequence, 1u);
  EXPECT_EQ(loaded->Marker.ReasonFlags, 0u);
  struct stat st{};
  ASSERT_EQ(::stat(Path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(base::Is(LoadMarkerForScope(Path(), "ns-2").error(), ErrMarkerScopeMismatch));

  // An entry already there is never replaced, valid or not.
  WriteFileOrDie(Path("ns-2"), "x");
  // No error is returned although the one-byte file is no marker: EnsureMarker looks only at
  // whether an entry exists.
  ASSERT_FALSE(EnsureMarker(Path("ns-2"), "ns-2"));
  EXPECT_EQ(ReadFileOrDie(Path("ns-2")), "x");
}

TEST_F(RescanMarkerTest, WhatAnInterruptedCreationLeftIsRemovedAtTheNextEnsure) {
  // A creation killed after extending its file leaves zeros under the build name only.
  const std::string build = Path() + std::string(kMarkerBuildSuffix);
  // If the leftover stayed in place, the exclusive creation under this same name would fail.
  WriteFileOrDie(build, std::string(kMarkerFileBytes, '\0'));
  ASSERT_FALSE(EnsureMarker(Path(), "ns-1"));
  EXPECT_NE(::access(build.c_str(), F_OK), 0);
  EXPECT_TRUE(LoadMarkerForScope(Path(), "ns-1").has_value());
}

TEST_F(RescanMarkerTest, SlotsAlternateAndTheHigherSequenceWins) {
  ASSERT_FALSE(EnsureMarker(Path(), "ns-1"));
  RemoteRescanMarkerV1 m = LoadMarker(Path())->Marker;
  // Sequence 1 is in slot 0 after creation, so 2 goes to slot 1, 3 to slot 0 and 4 to slot 1: even
  // sequences end up in slot 1.
  for (uint64_t seq = 2; seq <= 4; ++seq) {
    auto cur = LoadMarker(Path());
    ASSERT_TRUE(cur.has_value());
    m = cur->Marker;
    m.RecordSequence = seq;
    ASSERT_FALSE(WriteMarkerSlot(Path(), 1 - cur->Slot, m));
    auto next = LoadMarker(Path());
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->Marker.RecordSequence, seq);
    EXPECT_EQ(next->Slot, seq % 2 == 0 ? 1 : 0);
  }
  // Damage in slot 1's reserved area (sequence 4 there, 3 in slot 0): slot 0's older record is
  // current.
  std::string file = ReadFileOrDie(Path());
  // Byte 2,000 of a slot lies after the last field and before the checksum. No field changes, but
  // the checksum covers it and is not computed again, so slot 1 stops decoding.
  file[4096 + 2000] = static_cast<char>(file[4096 + 2000] ^ 0xff);
  WriteFileOrDie(Path(), file);
  auto after = LoadMarker(Path());
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->Slot, 0);
  EXPECT_EQ(after->Marker.RecordSequence, 3u);
}

// Each case places a different thing at one path, and the entry is removed at the end of the loop
// so that the next case starts with nothing there.
TEST_F(RescanMarkerTest, AFileOfAnyOtherSizeOrKindIsCorrupt) {
  ASSERT_FALSE(EnsureMarker(Path(), "ns-1"));
  const std::string good = ReadFileOrDie(Path());
  struct Case {
    const char* Name;
    std::function<void(const std::string&)> Make;
  };
  const Case cases[] = {
      {"one byte short", [&](const std::string& p) { WriteFileOrDie(p, good.substr(1)); }},
      {"one byte long", [&](const std::string& p) { WriteFileOrDie(p, good + "x"); }},
      {"missing", [](const std::string&) {}},
      {"a link to a valid marker",
       [&](const std::string& p) {
         // The target holds a valid marker, so the refusal can come only from the link itself.
         WriteFileOrDie(dir_.Join("real"), good);
         ASSERT_EQ(::symlink(dir_.Join("real").c_str(), p.c_str()), 0);
       }},
      {"a FIFO", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"zeros", [](const std::string& p) { WriteFileOrDie(p, std::string(8192, '\0')); }},
  };
  // The FIFO case also shows that opening does not block: a plain read-only open would wait for a
  // writer and hang the test. The zeros have the right size, so they get as far as slot decoding
  // and give the other error.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string p = Path("other");
    c.Make(p);
    auto got = LoadMarker(p);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(base::Is(
        got.error(), std::string(c.Name) == "zeros" ? ErrMarkerBothSlotsInvalid : ErrMarkerCorrupt))
        << got.error().Message();
    (void)::unlink(p.c_str());
  }
}

TEST(RescanSlotTest, DecodingTable) {
  const std::string good = *EncodeMarkerSlot(Sample());
  ASSERT_EQ(good.size(), kMarkerSlotBytes);
  // The checksum is checked before the fields, so without resealing each edit would end in
  // ErrMarkerChecksumMismatch and never reach the check it is meant for. The flipped byte passes
  // false to get exactly that error.
  auto edit = [&](std::function<void(std::string&)> f, bool reseal = true) {
    std::string s = good;
    f(s);
    return reseal ? Reseal(s) : s;
  };
  struct Case {
    const char* Name;
    std::string Slot;
    base::Error Want;  // empty: decodes
  };
  // The numbers are field offsets: 12, 386, 452, 710 and 840 hold text lengths, and each refused
  // length is one past its limit, or 0 for the scope. Byte 9 is the low byte of the version, 842
  // the first byte of the event ID, and the eight bytes at 370 and 378 are the sequence and the
  // security generation.
  const Case cases[] = {
      {"as encoded", good, {}},
      {"reserved bytes are not examined", edit([](auto& s) { s[2000] = 7; }), {}},
      {"zeros", std::string(4096, '\0'), ErrMarkerInvalidSlot},
      {"one byte short", good.substr(1), ErrMarkerInvalidSlot},
      {"another magic", edit([](auto& s) { s[7] = '2'; }), ErrMarkerInvalidSlot},
      {"a flipped byte", edit([](auto& s) { s[300] = static_cast<char>(s[300] ^ 0xff); }, false),
       ErrMarkerChecksumMismatch},
      {"scope length 0", edit([](auto& s) { PutU16(s, 12, 0); }), ErrMarkerInvalidScope},
      {"scope length 257", edit([](auto& s) { PutU16(s, 12, 257); }), ErrMarkerInvalidScope},
      {"key mode length 65", edit([](auto& s) { PutU16(s, 386, 65); }), ErrMarkerInvalidTarget},
      {"artifact length 257", edit([](auto& s) { PutU16(s, 452, 257); }), ErrMarkerInvalidTarget},
      {"branch length 129", edit([](auto& s) { PutU16(s, 710, 129); }), ErrMarkerInvalidTarget},
      {"event ID length 513", edit([](auto& s) { PutU16(s, 840, 513); }), ErrMarkerInvalidTarget},
      {"state byte 2", edit([](auto& s) { s[10] = 2; }), ErrMarkerInvalidState},
      {"version 2", edit([](auto& s) { s[9] = 2; }), ErrMarkerInvalid},
      {"sequence 0", edit([](auto& s) { std::memset(s.data() + 370, 0, 8); }), ErrMarkerInvalid},
      {"a line feed in the event ID", edit([](auto& s) { s[842] = '\n'; }), ErrMarkerInvalid},
      {"a partial generation with a target event",
       edit([](auto& s) { std::memset(s.data() + 378, 0, 8); }), ErrMarkerInvalidRecoveryGen},
  };
  // An empty Want means that the slot must decode; otherwise the error has to be the listed one,
  // which also fixes the order of the checks.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    auto got = DecodeMarkerSlot(c.Slot);
    if (!c.Want) {
      EXPECT_TRUE(got.has_value()) << got.error().Message();
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(base::Is(got.error(), c.Want)) << got.error().Message();
    }
  }
  auto round = DecodeMarkerSlot(good);
  ASSERT_TRUE(round.has_value());
  RemoteRescanMarkerV1 want = Sample();
  // Decoding fills Checksum from the slot, so the expected record needs the same 32 bytes before
  // the two can be compared whole.
  std::memcpy(want.Checksum.data(), good.data() + 4064, 32);
  EXPECT_EQ(*round, want);
}

TEST(RescanSlotTest, APartialGenerationWithoutTargetIsCleared) {
  RemoteRescanMarkerV1 m = Sample();
  m.TargetSecurityGeneration = 0;
  m.TargetSecurityBarrierID = {};
  m.TargetKeyMode.clear();
  m.TargetArtifactID.clear();
  m.TargetEventID.clear();
  // Encoding refuses it, so the slot is made by hand from a valid one.
  RemoteRescanMarkerV1 base_m = m;
  // With these three cleared as well, all six generation fields are empty, which the encoder
  // accepts. The partial values are then put into the bytes directly.
  base_m.TargetAccessGeneration = 0;
  base_m.TargetAccessSetHash = {};
  base_m.TargetKeyVersion = 0;
  std::string slot = *EncodeMarkerSlot(base_m);
  // Offsets 297 and 369 are the last bytes of two big-endian 8-byte fields, at 290 and 362, so
  // setting one byte gives the values 4 and 2.
  slot[297] = 4;                             // access generation 4
  std::memset(slot.data() + 298, 0x11, 32);  // access set hash
  slot[369] = 2;                             // key version 2
  auto got = DecodeMarkerSlot(Reseal(slot));
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->TargetAccessGeneration, 0u);
  EXPECT_EQ(got->TargetAccessSetHash, Bytes32{});
  EXPECT_EQ(got->TargetKeyVersion, 0u);
  // The branch is not among the fields that block the clearing, and it survives it.
  EXPECT_EQ(got->TargetBranchID, "main");

  // Adds a one-byte event ID to the same slot: length 1 at 840, text at 842. With a target event
  // present, the partial generation is refused instead of cleared.
  std::memcpy(slot.data() + 842, "e", 1);
  PutU16(slot, 840, 1);
  EXPECT_TRUE(base::Is(DecodeMarkerSlot(Reseal(slot)).error(), ErrMarkerInvalidRecoveryGen));
}

// Each edit breaks a valid record, and the encoder answers all of them with the one error
// ErrMarkerInvalid. The recipient wrap case fails because that mode requires key version 0, and
// the missing barrier leaves the generation incomplete.
TEST(RescanSlotTest, EncodingRefusesWhatCouldNotBeReadBack) {
  struct Case {
    const char* Name;
    std::function<void(RemoteRescanMarkerV1&)> Edit;
  };
  const Case cases[] = {
      {"version 0", [](auto& m) { m.Version = 0; }},
      {"empty scope", [](auto& m) { m.ScopeID.clear(); }},
      {"scope of 257 bytes", [](auto& m) { m.ScopeID = std::string(257, 's'); }},
      {"state unknown", [](auto& m) { m.State = "gone"; }},
      {"sequence 0", [](auto& m) { m.RecordSequence = 0; }},
      {"recipient wrap with version 2", [](auto& m) { m.TargetKeyMode = "recipient-wrap-v2"; }},
      {"no barrier", [](auto& m) { m.TargetSecurityBarrierID = {}; }},
      {"key mode of 65 bytes", [](auto& m) { m.TargetKeyMode = std::string(65, 'k'); }},
      {"a carriage return in the branch", [](auto& m) { m.TargetBranchID = "a\rb"; }},
      {"a zero byte in the artifact", [](auto& m) { m.TargetArtifactID = std::string("a\0b", 3); }},
      {"event ID of 513 bytes", [](auto& m) { m.TargetEventID = std::string(513, 'e'); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    RemoteRescanMarkerV1 m = Sample();
    c.Edit(m);
    EXPECT_TRUE(base::Is(EncodeMarkerSlot(m).error(), ErrMarkerInvalid));
  }
  RemoteRescanMarkerV1 longest = Sample();
  longest.ScopeID = std::string(256, 's');
  // A key mode of the full 64 bytes would not be one of the accepted modes, so the generation is
  // emptied and the other four texts take their maximum length.
  longest.TargetKeyMode.clear();
  longest.TargetKeyVersion = longest.TargetAccessGeneration = longest.TargetSecurityGeneration = 0;
  longest.TargetAccessSetHash = longest.TargetSecurityBarrierID = {};
  longest.TargetArtifactID = std::string(256, 'a');
  longest.TargetBranchID = std::string(128, 'b');
  longest.TargetEventID = std::string(512, 'e');
  auto slot = EncodeMarkerSlot(longest);
  ASSERT_TRUE(slot.has_value());
  // The event ID fills bytes 842 to 1,353 and the event hash starts at 1,354, so an overlap of the
  // two would show up in the text read back.
  EXPECT_EQ(DecodeMarkerSlot(*slot)->TargetEventID, longest.TargetEventID);
}

TEST(RescanSlotTest, TwoSlotsOfOneSequenceMustBeIdentical) {
  const std::string a = *EncodeMarkerSlot(Sample());
  RemoteRescanMarkerV1 other = Sample();
  other.ReasonFlags = kRescanReasonCheckpoint;
  const std::string b = *EncodeMarkerSlot(other);
  auto same = PickMarkerSlot(a + a);
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(same->Slot, 0);
  // Both slots are valid and share a sequence but differ in the reason flags, so neither can be
  // called the newer.
  EXPECT_TRUE(base::Is(PickMarkerSlot(a + b).error(), ErrMarkerEquivocal));
  EXPECT_TRUE(base::Is(PickMarkerSlot(std::string(8192, '\0')).error(), ErrMarkerBothSlotsInvalid));
  RemoteRescanMarkerV1 later = Sample();
  later.RecordSequence = 6;
  // Slot 1 wins by its higher sequence here; in the next line it wins because the zeros in slot 0
  // do not decode.
  EXPECT_EQ(PickMarkerSlot(a + *EncodeMarkerSlot(later))->Slot, 1);
  EXPECT_EQ(PickMarkerSlot(std::string(4096, '\0') + a)->Slot, 1);
}

}  // namespace
}  // namespace torvelin::remote::outbound
