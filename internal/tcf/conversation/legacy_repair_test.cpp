#include "internal/tcf/conversation/legacy_repair.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "internal/base/json_record.h"
#include "internal/tcf/conversation/conversation_fold.h"
#include "internal/tcf/core/event_hash.h"

namespace torvelin::tcf {
namespace {

using base::Time;
using List = std::vector<ConversationEvent>;

// A turn; ts 0 is the zero time, otherwise seconds after 2024-01-01T00:00:00Z.
ConversationEvent T(const std::string& role, const std::string& text, int64_t ts) {
  ConversationEvent e;
  e.Type = "turn";
  e.Role = role;
  e.Content = {ContentBlock{"text", text, ""}};
  e.Timestamp = ts == 0 ? Time() : Time::Unix(1704067200 + ts, 0);
  return e;
}
ConversationEvent U(const std::string& text, int64_t ts) { return T("user", text, ts); }
ConversationEvent A(const std::string& text, int64_t ts) { return T("assistant", text, ts); }

std::string Json(const List& list) {
  auto json = base::EncodeJson(list);
  EXPECT_TRUE(json.has_value());
  return json ? *json : "";
}

// The repaired list, stored as the next full state of a conversation whose log held side a,
// gives a log that verifies and folds back to exactly the repaired list.
void ExpectRepairedChainVerifies(const List& a, const List& repaired) {
  auto chain_event = [](std::string id, std::string type, const List& entries, std::string parent) {
    ConversationPayload p;
    p.Format = kFormatConversationV1;
    p.Events = entries;
    Event e;
    e.EventID = std::move(id);
    e.ArtifactID = "01890a5d-ac96-774b-bcce-b302099a8058";
    e.Type = std::move(type);
    e.Timestamp = Time::Unix(1704067200, 0);
    e.Provenance = {"dev", "repair", "unknown", "1", ""};
    auto payload = EncodePayload(p);
    EXPECT_TRUE(payload.has_value());
    if (payload) e.Payload = *payload;
    e.ParentHash = std::move(parent);
    auto hash = ComputeHash(e);
    EXPECT_TRUE(hash.has_value());
    if (hash) e.Hash = *hash;
    return e;
  };
  std::vector<Event> log;
  log.push_back(chain_event("01890a5d-ac96-774b-bcce-b302099a8001", "create", a, ""));
  log.push_back(
      chain_event("01890a5d-ac96-774b-bcce-b302099a8002", "update", repaired, log[0].Hash));
  base::Error err = VerifyChain(log);
  EXPECT_FALSE(err) << err.Message();
  auto folded = MaterializedConversationPayload(log);
  ASSERT_TRUE(folded.has_value());
  ASSERT_TRUE(folded->Found);
  EXPECT_EQ(Json(folded->Payload.Events), Json(repaired));
}

TEST(LegacyRepair, Signature) {
  struct Case {
    const char* Name;
    List Items;
    bool Want;
  };
  const std::vector<Case> cases = {
      {"one entry", {U("a", 5)}, false},
      {"distinct timestamps", {U("a", 1), A("b", 2), U("c", 3)}, false},
      {"two entries on one timestamp", {U("a", 5), A("b", 5)}, true},
      {"two entries at the zero time", {U("a", 0), A("b", 0)}, false},
      {"shared timestamp without a re-stamped entry", {U("a", 1), A("b", 1), U("c", 2)}, false},
      {"shared timestamp and an entry under two timestamps",
       {U("a", 1), A("b", 2), U("a", 9), A("b", 9)},
       true},
      {"the same instant in another offset is the same timestamp",
       {U("a", 1), A("b", 2), U("a", 9),
        [] {
          ConversationEvent e = A("c", 0);
          e.Timestamp = Time::Unix(1704067200 + 9, 0, 3600);
          return e;
        }()},
       true},
      {"only the zero time shared", {U("a", 0), A("b", 0), U("a", 3)}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(LegacyRetimestampSignature(c.Items), c.Want);
  }
  // Without a signature on either side the caller unites the lists itself.
  EXPECT_FALSE(RepairLegacyRetimestampedConversation(cases[1].Items, List{U("a", 1), A("z", 7)}));
}

TEST(LegacyRepair, ReimportAgainstFirstImportKeepsTheFirstImport) {
  const List first = {U("hi", 1), A("hello", 2), U("fix it", 3), A("done", 4)};
  const List reimport = {U("hi", 50), A("hello", 50), U("fix it", 50), A("done", 50)};
  for (bool swapped : {false, true}) {
    SCOPED_TRACE(swapped);
    auto got = swapped ? RepairLegacyRetimestampedConversation(first, reimport)
                       : RepairLegacyRetimestampedConversation(reimport, first);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(Json(*got), Json(first));
    ExpectRepairedChainVerifies(reimport, *got);
  }
}

TEST(LegacyRepair, CleaningDropsRestampedDuplicatesAndPlaceholders) {
  const ConversationEvent placeholder = A("  No response requested.\n", 20);
  // "a" exists on its own timestamp and again on the shared one: the second copy goes.
  const List damaged = {U("a", 1), A("b", 2), U("a", 9), A("c", 9), placeholder};
  ASSERT_TRUE(LegacyRetimestampSignature(damaged));
  EXPECT_EQ(Json(CleanLegacyConversationCandidate(damaged, true)),
            Json({U("a", 1), A("b", 2), A("c", 9)}));
  EXPECT_EQ(Json(CleanLegacyConversationCandidate(damaged, false)), Json(damaged));

  // Through the repair: the damaged side is cleaned, the clean side (no signature) keeps its
  // placeholder, and the clean side, which holds the cleaned one, is returned.
  const List clean = {U("a", 1), A("b", 2), A("c", 9), placeholder};
  auto got = RepairLegacyRetimestampedConversation(damaged, clean);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(Json(*got), Json(clean));
  ExpectRepairedChainVerifies(damaged, *got);
}

TEST(LegacyRepair, EdgeEcho) {
  const List a = {U("u0", 1), A("a1", 2), U("u2", 3), A("a3", 4)};
  // a with its first assistant turn in front and its last entry again at the end, re-stamped.
  const List b = {A("a1", 9), U("u0", 9), A("a1", 9), U("u2", 9), A("a3", 9), A("a3", 9)};
  EXPECT_TRUE(IsLegacyAssistantEchoCleanup(a, b));
  EXPECT_FALSE(IsLegacyAssistantEchoCleanup(b, a));
  for (bool swapped : {false, true}) {
    SCOPED_TRACE(swapped);
    auto got = swapped ? RepairLegacyRetimestampedConversation(b, a)
                       : RepairLegacyRetimestampedConversation(a, b);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(Json(*got), Json(a));
    ExpectRepairedChainVerifies(b, *got);
  }

  // The same shape without any signature is not an echo cleanup.
  const List b_plain = {A("a1", 11), U("u0", 12), A("a1", 13),
                        U("u2", 14), A("a3", 15), A("a3", 16)};
  EXPECT_FALSE(IsLegacyAssistantEchoCleanup(a, b_plain));
  // Nor when a does not alternate.
  const List not_alternating = {U("u0", 1), U("a1", 2), U("u2", 3), A("a3", 4)};
  const List b2 = {U("a1", 9), U("u0", 9), U("a1", 9), U("u2", 9), A("a3", 9), A("a3", 9)};
  EXPECT_FALSE(IsLegacyAssistantEchoCleanup(not_alternating, b2));
}

TEST(LegacyRepair, AdjacentEchoPredicates) {
  const List a = {U("u0", 1), A("a1", 2), U("u2", 3), A("a3", 4)};
  // Timestamps are disregarded.
  const List b = {U("u0", 7), A("a1", 0), A("a1", 8), U("u2", 3), A("a3", 4)};
  const List delta = {A("a3", 5), U("u2", 6)};
  List seven = b;
  seven.insert(seven.end(), delta.begin(), delta.end());

  EXPECT_TRUE(IsLegacyAdjacentAssistantEchoCleanup(a, b));
  EXPECT_TRUE(IsLegacyAdjacentAssistantEchoConflictDelta(a, b, delta));
  EXPECT_TRUE(IsLegacyAdjacentAssistantEchoRepairCleanup(a, b));
  EXPECT_TRUE(IsLegacyAdjacentAssistantEchoRepairCleanup(a, seven));

  EXPECT_FALSE(IsLegacyAdjacentAssistantEchoCleanup(
      a, List{U("u0", 1), A("a1", 2), U("u2", 3), A("a3", 4), A("a3", 5)}));
  EXPECT_FALSE(IsLegacyAdjacentAssistantEchoConflictDelta(a, b, List{U("u2", 6), A("a3", 5)}));
  EXPECT_FALSE(IsLegacyAdjacentAssistantEchoConflictDelta(a, b, List{A("a3", 5)}));
  List seven_bad = seven;
  seven_bad[6] = U("other", 6);
  EXPECT_FALSE(IsLegacyAdjacentAssistantEchoRepairCleanup(a, seven_bad));
  // The echo of a user turn is not an assistant echo.
  const List a_bad = {A("u0", 1), U("a1", 2), A("u2", 3), U("a3", 4)};
  const List b_bad = {A("u0", 1), U("a1", 2), U("a1", 2), A("u2", 3), U("a3", 4)};
  EXPECT_FALSE(IsLegacyAdjacentAssistantEchoCleanup(a_bad, b_bad));
}

TEST(LegacyRepair, DivergedSidesUniteIntoShortestSupersequence) {
  // Both sides carry entries the other lacks. Pairs of equal entries occur once: with the
  // non-zero timestamp when the other is zero, else the smaller encoding.
  // a was re-imported in part: u0 again on the shared timestamp 9 (cleaned away).
  const List a = {U("u0", 1), A("a1", 2), U("only a", 3), U("u2", 0),
                  A("a3", 9), A("x", 9),  U("u0", 9)};
  const List b = {U("u0", 1), A("a1", 5), U("u2", 6), U("only b", 7), A("a3", 8)};
  ASSERT_TRUE(LegacyRetimestampSignature(a));
  auto got = RepairLegacyRetimestampedConversation(a, b);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(Json(*got), Json({U("u0", 1), A("a1", 2), U("only a", 3), U("u2", 6), U("only b", 7),
                              A("a3", 8), A("x", 9)}));
  ExpectRepairedChainVerifies(a, *got);
}

// The supersequence exactly as first written down: a full table of lengths, then the walk.
List ReferenceSupersequence(const List& a, const List& b) {
  auto ka = LegacyConversationKeys(a);
  auto kb = LegacyConversationKeys(b);
  const size_t la = a.size(), lb = b.size();
  std::vector<std::vector<int>> l(la + 1, std::vector<int>(lb + 1));
  for (size_t i = la + 1; i-- > 0;) {
    for (size_t j = lb + 1; j-- > 0;) {
      if (i == la) {
        l[i][j] = static_cast<int>(lb - j);
      } else if (j == lb) {
        l[i][j] = static_cast<int>(la - i);
      } else if (ka[i] == kb[j]) {
        l[i][j] = l[i + 1][j + 1] + 1;
      } else {
        l[i][j] = 1 + std::min(l[i + 1][j], l[i][j + 1]);
      }
    }
  }
  auto merged = [](const ConversationEvent& x, const ConversationEvent& y) {
    if (x.Timestamp.IsZero() != y.Timestamp.IsZero()) return x.Timestamp.IsZero() ? y : x;
    return *base::EncodeJson(y) < *base::EncodeJson(x) ? y : x;
  };
  List out;
  size_t i = 0, j = 0;
  while (true) {
    if (i == la) {
      out.insert(out.end(), b.begin() + j, b.end());
      break;
    }
    if (j == lb) {
      out.insert(out.end(), a.begin() + i, a.end());
      break;
    }
    if (ka[i] == kb[j]) {
      out.push_back(merged(a[i], b[j]));
      ++i, ++j;
    } else if (l[i + 1][j] < l[i][j + 1] || (l[i + 1][j] == l[i][j + 1] && ka[i] < kb[j])) {
      out.push_back(a[i++]);
    } else {
      out.push_back(b[j++]);
    }
  }
  EXPECT_EQ(out.size(), static_cast<size_t>(l[0][0]));
  return out;
}

TEST(LegacyRepair, SupersequenceMatchesFullTableWalk) {
  std::mt19937 rng(20240611);
  const char* texts[] = {"p", "q", "r", "s"};
  auto random_list = [&](size_t n) {
    List l;
    for (size_t k = 0; k < n; ++k) {
      const bool user = rng() % 2 == 0;
      l.push_back(
          T(user ? "user" : "assistant", texts[rng() % 4], static_cast<int64_t>(rng() % 4)));
    }
    return l;
  };
  for (int round = 0; round < 300; ++round) {
    const List a = random_list(rng() % 9);
    const List b = random_list(rng() % 9);
    auto got = ShortestCommonConversationSupersequence(a, b);
    ASSERT_TRUE(got.has_value());
    ASSERT_EQ(Json(*got), Json(ReferenceSupersequence(a, b))) << "round " << round;
  }
}

TEST(LegacyRepair, SupersequenceTableIsBounded) {
  // A long shared history costs no table; only the diverging tails do.
  List a, b;
  for (int k = 0; k < 20000; ++k) {
    a.push_back(U("shared " + std::to_string(k), k + 1));
    b.push_back(U("shared " + std::to_string(k), k + 1));
  }
  a.push_back(A("tail a", 30000));
  b.push_back(A("tail b", 30001));
  auto got = ShortestCommonConversationSupersequence(a, b);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->size(), 20002u);

  // Diverging parts beyond the bound are refused, and so is their repair.
  List c, d;
  for (int k = 0; k < 8200; ++k) {
    c.push_back(U("c" + std::to_string(k), 7));
    d.push_back(U("d" + std::to_string(k), k + 1));
  }
  c.push_back(U("c0", 9));  // c0 under a second timestamp: c carries the signature
  ASSERT_GT(c.size() * d.size(), kMaxLegacySupersequenceCells);
  EXPECT_FALSE(ShortestCommonConversationSupersequence(c, d).has_value());
  ASSERT_TRUE(LegacyRetimestampSignature(c));
  EXPECT_FALSE(RepairLegacyRetimestampedConversation(c, d).has_value());
}

}  // namespace
}  // namespace torvelin::tcf
