/*
 * Pins down which events are refused and with which error, and the exact bytes an accepted event
 * is encoded to. The refusal cases start from the minimal event of Valid() and spoil it, so the
 * expected error can come only from the edit. Later tests probe the size limit from both sides,
 * then the field builders and the time read from a transaction identifier. The time passed in is
 * fixed, so whole lines can be compared.
 */
#include "internal/audit/event.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/base/time.h"

namespace torvelin::audit {
namespace {

// The fraction .5 differs from the .12 set explicitly further down, so the output shows which of
// the two times was used.
const base::Time kNow = base::Time::Unix(1704067200, 500000000);  // 2024-01-01T00:00:00.5Z

// Time, transaction identifier and fields stay empty, since an event is accepted without them.
Event Valid() {
  Event e;
  e.Code = kCodeBackupCreated;
  e.Outcome = kOutcomeSuccess;
  return e;
}

TEST(NormalizeEventTest, RefusesOutsideTheVocabularyFirstFailureWins) {
  struct Case {
    const char* Name;
    Event Input;
    base::Error Want;
  };
  // Edits a fresh event for each case, so no change leaks into the next one.
  auto with = [](auto edit) {
    Event e = Valid();
    edit(e);
    return e;
  };
  const Case cases[] = {
      {"unknown code", with([](Event& e) { e.Code = "backup.deleted"; }),
       ErrUnsupportedCodeOrOutcome},
      {"unknown outcome", with([](Event& e) { e.Outcome = "ok"; }), ErrUnsupportedCodeOrOutcome},
      {"code checked before fields", with([](Event& e) {
         // Two faults at once, an empty code and a capital in the field name: the error for the
         // code must win.
         e.Code = "";
         e.FieldList = {{"Count", kFieldKindCount, "", 1}};
       }),
       ErrUnsupportedCodeOrOutcome},
      {"upper-case transaction id",
       with([](Event& e) { e.TransactionID = "0190A1B2-C3D4-7E5F-8A6B-7C8D9E0F1A2B"; }),
       ErrInvalidTransactionID},
      {"version 4 transaction id",
       with([](Event& e) { e.TransactionID = "0190a1b2-c3d4-4e5f-8a6b-7c8d9e0f1a2b"; }),
       ErrInvalidTransactionID},
      {"capital in field name",
       with([](Event& e) { e.FieldList = {{"Count", kFieldKindCount, "", 1}}; }),
       ErrInvalidOrDuplicateField},
      {"field name too long",
       with([](Event& e) { e.FieldList = {{std::string(65, 'a'), kFieldKindCount, "", 1}}; }),
       ErrInvalidOrDuplicateField},
      {"repeated name", with([](Event& e) {
         // Each field is acceptable alone; the second is refused because its name is already in
         // the set, even though the numbers differ.
         e.FieldList = {{"bytes", kFieldKindCount, "", 1}, {"bytes", kFieldKindCount, "", 2}};
       }),
       ErrInvalidOrDuplicateField},
      {"id starting with dash",
       with([](Event& e) { e.FieldList = {{"project_id", kFieldKindID, "-p", 0}}; }), ErrInvalidID},
      {"id with space",
       with([](Event& e) { e.FieldList = {{"project_id", kFieldKindID, "a b", 0}}; }),
       ErrInvalidID},
      {"id of 257 characters", with([](Event& e) {
         // One character above the limit of 256.
         e.FieldList = {{"project_id", kFieldKindID, std::string(257, 'a'), 0}};
       }),
       ErrInvalidID},
      {"empty reason", with([](Event& e) { e.FieldList = {{"why", kFieldKindReason, "", 0}}; }),
       ErrEmptyReason},
      {"hash prefix of 31", with([](Event& e) {
         e.FieldList = {{"plan_sha256", kFieldKindHashPrefix, std::string(31, 'a'), 0}};
       }),
       ErrInvalidHashPrefix},
      {"unknown kind", with([](Event& e) { e.FieldList = {{"x", "text", "t", 0}}; }),
       ErrInvalidFieldKind},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    auto got = NormalizeEvent(c.Input, kNow);
    // Stops here on an unexpected success, because error() may be read only when there is no
    // value.
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), c.Want) << got.error().Message();
  }
}

TEST(NormalizeEventTest, WritesSortedFieldsAndUTCTime) {
  Event e = Valid();
  // The offset changes only how the instant is shown: 02:00:00.12 at +02:00 must come out as
  // 00:00:00.12Z.
  e.OccurredAt = base::Time::Unix(1704067200, 120000000, 2 * 3600);  // shown at +02:00
  e.TransactionID = "0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2b";
  // Deliberately out of name order; the expected line has bytes, command, zeta.
  e.FieldList = {
      {"zeta", kFieldKindReason, "a<b", 0},
      {"bytes", kFieldKindCount, "", 0},
      {"command", kFieldKindID, "backup", 0},
  };
  auto got = NormalizeEvent(e, kNow);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  // A count of 0 is left out like any empty member, so "bytes" has neither text nor number. The
  // less-than sign is written as an escape, and the fraction loses its trailing zeros.
  EXPECT_EQ(
      got->Line,
      R"({"code":"backup.created","occurredAt":"2024-01-01T00:00:00.12Z","outcome":"success",)"
      R"("transactionId":"0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2b","fields":[)"
      R"({"name":"bytes","kind":"count"},{"name":"command","kind":"id","text":"backup"},)"
      R"({"name":"zeta","kind":"reason","text":"a\u003cb"}]})");
  // The returned event must carry the same changes as the line, since BeginTransaction stores it
  // in the pending index.
  EXPECT_EQ(got->Normalized.OccurredAt.Offset(), 0);
  EXPECT_EQ(got->Normalized.FieldList.front().Name, "bytes");

  Event zero_time = Valid();
  auto filled = NormalizeEvent(zero_time, kNow);
  ASSERT_TRUE(filled.has_value());
  EXPECT_EQ(
      filled->Line,
      R"({"code":"backup.created","occurredAt":"2024-01-01T00:00:00.5Z","outcome":"success"})");
}

TEST(NormalizeEventTest, LineIsBoundedAt16KiB) {
  Event e = Valid();
  e.FieldList = {{"why", kFieldKindReason, "x", 0}};
  auto base_line = NormalizeEvent(e, kNow);
  ASSERT_TRUE(base_line.has_value());
  // The letter x needs no escape, so each one added to the text lengthens the line by exactly one
  // byte.
  const size_t pad = kMaxRecordBytes - base_line->Line.size();

  // The 1 stands for the x already counted in the base line.
  e.FieldList[0].Text = std::string(1 + pad, 'x');
  auto at_limit = NormalizeEvent(e, kNow);
  ASSERT_TRUE(at_limit.has_value()) << at_limit.error().Message();
  EXPECT_EQ(at_limit->Line.size(), kMaxRecordBytes);

  // One byte more gives 16385, the first size refused.
  e.FieldList[0].Text += 'x';
  auto over = NormalizeEvent(e, kNow);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), ErrRecordExceedsLimit);
}

TEST(FieldBuildersTest, SafeIDChecksNameAndValue) {
  // Slash, at sign, plus and colon are allowed after the first character.
  EXPECT_TRUE(SafeID("project_id", "github.com/a/b@main+1:x").has_value());
  // In turn: a capital in the name, an empty value, a value starting with a dot, and a name
  // starting with a digit.
  for (auto [name, value] : std::vector<std::pair<std::string, std::string>>{
           {"Project", "p"}, {"project_id", ""}, {"project_id", ".hidden"}, {"1x", "p"}}) {
    SCOPED_TRACE(name + "=" + value);
    auto f = SafeID(name, value);
    ASSERT_FALSE(f.has_value());
    EXPECT_EQ(f.error(), ErrUnsafeIDField);
  }
}

TEST(FieldBuildersTest, HashPrefixIsFirstSixteenBytesInHex) {
  base::Sha256Digest d{};
  // The first sixteen bytes run from f0 to ff, then the cast wraps to 00, so any byte taken from
  // beyond the prefix would show in the text.
  for (size_t i = 0; i < d.size(); ++i) d[i] = static_cast<uint8_t>(0xf0 + i);
  Field f = HashPrefix("plan_sha256", d);
  EXPECT_EQ(f.Kind, kFieldKindHashPrefix);
  EXPECT_EQ(f.Text, "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
}

TEST(TransactionTimeTest, ReadsTheUUIDv7TimeStamp) {
  base::Time t = TransactionTime("0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2b");
  EXPECT_EQ(base::FormatRFC3339Nano(t), "2024-07-11T12:09:25.716Z");
  // The first letter is no hex digit, so reading stops there and the epoch is returned.
  EXPECT_EQ(base::FormatRFC3339Nano(TransactionTime("not-a-uuid")), "1970-01-01T00:00:00Z");
}

}  // namespace
}  // namespace torvelin::audit
