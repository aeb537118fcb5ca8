/*
 * Tests how retention settings are read and checked: the defaults, the parsing of each key, the
 * exact error texts and the rules of Validate. With turns key and text pairs into a configuration,
 * so the cases go through Load's Effective overload. Parse failures and broken rules are kept
 * apart: a Validate case first requires Load to succeed, which shows that Load leaves ranges
 * alone.
 */
#include "internal/retention/retention_config.h"

#include <gtest/gtest.h>

#include "internal/config/load.h"

namespace torvelin::retention {
namespace {

using std::chrono::hours;

// A configuration holding only the given retention keys.
config::Effective With(std::map<std::string, std::string> values) {
  config::Effective cfg;
  // Keys that are not listed stay unset, so Load keeps their defaults and a case differs from them
  // only in what it names.
  for (auto& [k, v] : values) cfg.Set(k, v, config::kLayerUser);
  return cfg;
}

// The expected values are spelled out instead of compared with a fresh Config, so a changed
// initializer in the header fails here and has to be confirmed.
void ExpectDefaults(const Config& c) {
  EXPECT_EQ(c.StoreMaxGB, 0);
  EXPECT_EQ(c.StoreHighWatermark, 0.80);
  EXPECT_EQ(c.StoreEmergencyQuota, 0.95);
  EXPECT_TRUE(c.AttachmentsOnly);
  EXPECT_EQ(c.AttachmentMinAge, hours(720));
  EXPECT_EQ(c.KeepLastNSnapshots, -1);
  EXPECT_EQ(c.PinTags, (std::vector<std::string>{"pinned", "keep-forever"}));
  EXPECT_EQ(c.SnapshotAfterEvents,
            (std::map<std::string, int64_t>{
                {"conversation", 100}, {"memory", 50}, {"skill", 50}, {"tool", 50}}));
  EXPECT_EQ(c.SnapshotAfterTime, (std::map<std::string, base::Duration>{{"conversation", hours(24)},
                                                                        {"memory", hours(168)},
                                                                        {"skill", hours(168)},
                                                                        {"tool", hours(168)}}));
}

TEST(RetentionConfigTest, EmptyAndShippedConfigurationsGiveTheDefaults) {
  auto empty = Load(config::Effective{});
  ASSERT_TRUE(empty.has_value()) << empty.error().Message();
  ExpectDefaults(*empty);
  // An error tests false when it is empty, so this says that the defaults pass Validate.
  EXPECT_FALSE(empty->Validate());

  // The configuration's own defaults must lead to the same Config as no keys at all; changing a
  // default on one side only fails here.
  auto shipped = config::DefaultsEffective();
  ASSERT_TRUE(shipped.has_value());
  auto loaded = Load(*shipped);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().Message();
  ExpectDefaults(*loaded);
}

// The values exercise different spellings: an exponent for a float, "F" for a bool, and days and
// minutes as duration units. The unrelated key shows that Load ignores keys it does not ask for.
TEST(RetentionConfigTest, LoadParsesEachKey) {
  auto c = Load(With({{"retention.store_max_gb", "12.5"},
                      {"retention.store_high_watermark", "0.5"},
                      {"retention.store_emergency_quota", "6e-1"},
                      {"retention.attachments_only", "F"},
                      {"retention.attachment_min_age_days", "0"},
                      {"retention.keep_last_n_snapshots", "  all "},
                      {"retention.pin_tags", "['a', \"b\", ]"},
                      {"retention.snapshot_after_events.tool", "7"},
                      {"retention.snapshot_after_time.memory", "2d"},
                      {"retention.snapshot_after_time.skill", "90m"},
                      {"retention.unrelated", "x"}}));
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  EXPECT_EQ(c->StoreMaxGB, 12.5);
  EXPECT_EQ(c->StoreHighWatermark, 0.5);
  EXPECT_EQ(c->StoreEmergencyQuota, 0.6);
  EXPECT_FALSE(c->AttachmentsOnly);
  EXPECT_EQ(c->AttachmentMinAge, base::Duration(0));
  // This is also the default, so what the case proves is that the spaces around the keyword do not
  // cause an error.
  EXPECT_EQ(c->KeepLastNSnapshots, -1);
  EXPECT_EQ(c->PinTags, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(c->SnapshotAfterEvents.at("tool"), 7);
  // Only the tool entry was set, so memory must still have its default; replacing the whole map
  // would lose it.
  EXPECT_EQ(c->SnapshotAfterEvents.at("memory"), 50);
  EXPECT_EQ(c->SnapshotAfterTime.at("memory"), hours(48));
  EXPECT_EQ(c->SnapshotAfterTime.at("skill"), std::chrono::minutes(90));
  EXPECT_EQ(c->SnapshotAfterTime.at("conversation"), hours(24));
}

// Whole messages are compared, so wording and prefixes are fixed here. Single settings appear
// under their short name, while the per-kind ones carry the full key, hence "retention:
// retention.snapshot_after_events.skill".
TEST(RetentionConfigTest, LoadFailures) {
  struct Case {
    std::string Key, Value, Error;
  };
  // The value 999999999 is a valid integer but exceeds the 106751 days whose nanoseconds fit, so
  // it fails on range and not on syntax. The text " 5" fails because only the keyword is trimmed,
  // and "ALL" because the comparison is case-sensitive.
  const Case cases[] = {
      {"retention.store_max_gb", "lots",
       "retention: store_max_gb: parsing \"lots\": invalid syntax"},
      {"retention.store_high_watermark", "",
       "retention: store_high_watermark: parsing \"\": "
       "invalid syntax"},
      {"retention.store_emergency_quota", "1e999",
       "retention: store_emergency_quota: parsing "
       "\"1e999\": value out of range"},
      {"retention.attachments_only", "yes",
       "retention: attachments_only: parsing \"yes\": "
       "invalid syntax"},
      {"retention.attachment_min_age_days", "30d",
       "retention: attachment_min_age_days: parsing "
       "\"30d\": invalid syntax"},
      {"retention.attachment_min_age_days", "999999999",
       "retention: attachment_min_age_days: "
       "parsing \"999999999\": value out of "
       "range"},
      {"retention.keep_last_n_snapshots", " 5",
       "retention: keep_last_n_snapshots: expected int or \"all\", got \" 5\""},
      {"retention.keep_last_n_snapshots", "ALL",
       "retention: keep_last_n_snapshots: expected int or \"all\", got \"ALL\""},
      {"retention.snapshot_after_events.skill", "1.5",
       "retention: retention.snapshot_after_events.skill: parsing \"1.5\": invalid syntax"},
      {"retention.snapshot_after_time.memory", "2 days",
       "retention: retention.snapshot_after_time.memory: time: unknown unit \" days\" in duration "
       "\"2 days\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Key + " = " + c.Value);
    auto got = Load(With({{c.Key, c.Value}}));
    // Reading error() needs a failed result, so a case that loads by mistake must stop the test
    // here.
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), c.Error);
  }
}

// Bare and quoted lists must give equal results. The text " [ ] " needs the second trim, since a
// blank remains once the brackets are gone. In the list with x and y, the piece made only of
// quotes and the empty one between two commas both disappear.
TEST(RetentionConfigTest, ParseStringArray) {
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"[pinned, keep-forever]", {"pinned", "keep-forever"}},
      {"[\"pinned\", \"keep-forever\"]", {"pinned", "keep-forever"}},
      {"['a', 'b', ]", {"a", "b"}},
      {"a,b", {"a", "b"}},
      {" [ ] ", {}},
      {"[]", {}},
      {"", {}},
      {"[\"\", x,,'y']", {"x", "y"}},
      {"[\"it's\"]", {"it's"}},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(ParseStringArray(text), want);
  }
}

// Settings that a case does not name keep their defaults, so a single changed fraction is also
// measured against the other one's default. A watermark of 1.5 breaks both its range and the order
// against 0.95, and the range must be reported because it is tested first.
TEST(RetentionConfigTest, ValidateReportsTheFirstBrokenRule) {
  struct Case {
    std::string Name;
    std::map<std::string, std::string> Values;
    std::string Error;  // "" passes
  };
  // The expected texts show converted values: -3 days is printed as -72h0m0s and "0.80" as 0.8.
  // The passing cases sit on the boundaries: equal fractions, two snapshots, and zero for the
  // fractions, the age and the cadences.
  const Case cases[] = {
      {"zero passes everything",
       {{"retention.store_high_watermark", "0"},
        {"retention.store_emergency_quota", "0"},
        {"retention.attachment_min_age_days", "0"},
        {"retention.snapshot_after_events.tool", "0"},
        {"retention.snapshot_after_time.tool", "0"}},
       ""},
      {"negative cap",
       {{"retention.store_max_gb", "-1"}},
       "retention: store_max_gb must be >= 0, got -1"},
      {"watermark above one",
       {{"retention.store_high_watermark", "1.5"}},
       "retention: store_high_watermark must be in [0,1], got 1.5"},
      {"quota below zero",
       {{"retention.store_emergency_quota", "-0.5"}},
       "retention: store_emergency_quota must be in [0,1], got -0.5"},
      {"quota below watermark",
       {{"retention.store_high_watermark", "0.95"}, {"retention.store_emergency_quota", "0.80"}},
       "retention: store_emergency_quota (0.8) must be >= store_high_watermark (0.95)"},
      {"equal fractions",
       {{"retention.store_high_watermark", "0.9"}, {"retention.store_emergency_quota", "0.9"}},
       ""},
      {"negative age",
       {{"retention.attachment_min_age_days", "-3"}},
       "retention: attachment_min_age must be >= 0, got -72h0m0s"},
      {"one snapshot",
       {{"retention.keep_last_n_snapshots", "1"}},
       "retention: keep_last_n_snapshots must be \"all\" or >= 2, got 1"},
      {"minus two snapshots",
       {{"retention.keep_last_n_snapshots", "-2"}},
       "retention: keep_last_n_snapshots must be \"all\" or >= 2, got -2"},
      {"two snapshots", {{"retention.keep_last_n_snapshots", "2"}}, ""},
      {"negative cadence time",
       {{"retention.snapshot_after_time.skill", "-1d"}},
       "retention: snapshot_after_time must be >= 0, got -24h0m0s"},
      {"negative cadence events",
       {{"retention.snapshot_after_events.memory", "-4"}},
       "retention: snapshot_after_events must be >= 0, got -4"},
      {"cap checked before fractions",
       {{"retention.store_max_gb", "-2"}, {"retention.store_high_watermark", "7"}},
       "retention: store_max_gb must be >= 0, got -2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    auto cfg = Load(With(c.Values));
    // Even the values that break a rule must load, since Load tests only whether the text parses.
    ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
    base::Error err = cfg->Validate();
    // An empty error is mapped to "", so passing and failing cases share one comparison.
    EXPECT_EQ(err ? err.Message() : "", c.Error);
  }
}

}  // namespace
}  // namespace torvelin::retention
