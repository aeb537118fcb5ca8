/*
 * Checks the checkpoint generation from both entrances, the event and the obligation's hex form.
 * One complete event is the base: each refusal case spoils a copy of it, and the agreement test
 * feeds the same six values through the obligation form and expects the same digest.
 */
#include "internal/remote/outbound/checkpoint_generation.h"

#include <gtest/gtest.h>

#include "internal/base/encoding.h"

namespace torvelin::remote::outbound {
namespace {

plugin::proto::RemoteEvent Event() {
  plugin::proto::RemoteEvent e;
  e.AccessGeneration = 3;
  e.AccessSetHash.fill(0x11);
  e.SecurityGeneration = 4;
  e.SecurityBarrierID.fill(0x22);
  e.KeyMode = "namespace-key-v1";
  e.KeyVersion = 1;
  return e;
}

TEST(CheckpointGenerationTest, IncompleteGenerationsHaveNone) {
  struct Case {
    const char* Name;
    void (*Edit)(plugin::proto::RemoteEvent&);
  };
  // Each row spoils one rule of the otherwise complete event. The second leaves KeyVersion at 1,
  // which namespace-key-v1 accepts and recipient-wrap-v2 does not.
  const Case cases[] = {
      {"namespace key version 0", [](auto& e) { e.KeyVersion = 0; }},
      {"recipient wraps with version 1", [](auto& e) { e.KeyMode = "recipient-wrap-v2"; }},
      {"access set hash all zero", [](auto& e) { e.AccessSetHash = {}; }},
      {"barrier all zero", [](auto& e) { e.SecurityBarrierID = {}; }},
      {"access generation 0", [](auto& e) { e.AccessGeneration = 0; }},
      {"security generation 0", [](auto& e) { e.SecurityGeneration = 0; }},
      {"an unknown key mode", [](auto& e) { e.KeyMode = "other"; }},
  };
  // The unedited event must give a digest of 64 characters first; otherwise the empty results
  // below would prove nothing about the edits.
  EXPECT_EQ(CheckpointGenerationForEvent(Event()).size(), 64u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    plugin::proto::RemoteEvent e = Event();
    c.Edit(e);
    EXPECT_EQ(CheckpointGenerationForEvent(e), "");
    EXPECT_FALSE(ValidRemoteEventRecoveryGeneration(e));
  }
}

TEST(CheckpointGenerationTest, TheObligationFormAgreesWithTheEventForm) {
  const plugin::proto::RemoteEvent e = Event();
  const std::string want = CheckpointGenerationForEvent(e);
  const std::string access = base::HexEncode(e.AccessSetHash);
  const std::string barrier = base::HexEncode(e.SecurityBarrierID);
  EXPECT_EQ(CheckpointGenerationForObligation(3, access, 4, barrier, e.KeyMode, 1), want);
  std::string upper = barrier;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  EXPECT_EQ(CheckpointGenerationForObligation(3, access, 4, upper, e.KeyMode, 1), want);
  // Dropping one digit leaves 63, which cannot decode to 32 bytes. The "zz" case keeps all 64
  // characters, so it fails on the digits and not on the length.
  EXPECT_EQ(CheckpointGenerationForObligation(3, access, 4, barrier.substr(1), e.KeyMode, 1), "");
  EXPECT_EQ(CheckpointGenerationForObligation(3, access, 4, "zz" + barrier.substr(2), e.KeyMode, 1),
            "");
  // A different key version alone must change the digest, or a checkpoint could not be tied to one
  // key.
  EXPECT_NE(CheckpointGenerationForObligation(3, access, 4, barrier, e.KeyMode, 2), want);
}

}  // namespace
}  // namespace torvelin::remote::outbound
