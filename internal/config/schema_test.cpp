/*
 * Tests the schema checks, both renderings of the table and the shipped defaults document. Apart
 * from one row built by hand, the checks run against the real table, so a changed bound, default
 * or description there can require a change here. Tests of the documents pin exact text, including
 * order and white space, while the check tests pin the complete message for each value.
 */
#include "internal/config/schema.h"

#include <gtest/gtest.h>

#include <set>

#include "internal/config/shipped_defaults.h"
#include "testing/temp_dir.h"

namespace torvelin::config {
namespace {

// Covers each branch of CheckEntry through keys whose rows have the bounds needed. Since the rows
// are looked up by key, renaming a key or moving a bound breaks the cases that name it.
TEST(SchemaTest, CheckEntryBoundsAndTypes) {
  struct Case {
    std::string Key, Value;
    std::string Message;  // "" when the value fits
  };
  // Values equal to a bound are included because bounds are inclusive: "1d" equals the 24h maximum
  // and passes, while "25h" does not. The same "0s" passes for the scan interval, whose row allows
  // zero, but is below the 50ms minimum of the quiet period. The number of twenty nines overflows
  // int64_t and so is reported as not being an int, not as above the maximum.
  const Case cases[] = {
      // Durations, zero allowed only where the row says so, days accepted.
      {"daemon.project_scan_interval", "0s", ""},
      {"daemon.project_scan_interval", "0", ""},
      {"daemon.project_scan_interval", "30s", "value 30s is below minimum 1m"},
      {"daemon.project_scan_interval", "1d", ""},
      {"daemon.project_scan_interval", "25h", "value 25h is above maximum 24h"},
      {"daemon.project_scan_warmup", "70s", "value 70s is above maximum 60s"},
      {"daemon.quiet_period", "0s", "value 0s is below minimum 50ms"},
      {"daemon.quiet_period", "50ms", ""},
      {"retention.snapshot_min_age", "7d", ""},
      {"retention.snapshot_min_age", "30d", ""},
      {"retention.snapshot_min_age", "31d", "value 31d is above maximum 30d"},
      {"retention.snapshot_min_age", "1.5d",
       "expected duration (e.g. '60m'), got \"1.5d\": time: unknown unit \"d\" in duration "
       "\"1.5d\""},
      {"retention.snapshot_min_age", "",
       "expected duration (e.g. '60m'), got \"\": time: invalid "
       "duration \"\""},
      {"retention.snapshot_after_time.tool", "365d", ""},
      {"retention.snapshot_after_time.tool", "8761h", "value 8761h is above maximum 365d"},
      // int-or-all: minimum 2, "all" only in lower case.
      {"retention.keep_last_n_snapshots", "all", ""},
      {"retention.keep_last_n_snapshots", "2", ""},
      {"retention.keep_last_n_snapshots", "1", "value 1 is below minimum 2"},
      {"retention.keep_last_n_snapshots", "ALL", "expected int or 'all', got \"ALL\""},
      // Floats with zero allowed, bounds printed in plain decimal.
      {"retention.store_max_gb", "0", ""},
      {"retention.store_max_gb", "0.0", ""},
      {"retention.store_max_gb", "-1", "value -1 is below minimum 0"},
      {"retention.store_max_gb", "1e5", "value 1e5 is above maximum 10000"},
      {"retention.store_max_gb", "12.5", ""},
      {"retention.store_high_watermark", "1.5", "value 1.5 is above maximum 1"},
      {"retention.store_high_watermark", "-0.1", "value -0.1 is below minimum 0"},
      {"retention.store_high_watermark", "high", "expected float, got \"high\""},
      // Booleans: exact lower case only.
      {"retention.attachments_only", "true", ""},
      {"retention.attachments_only", "True", "expected bool 'true' or 'false', got \"True\""},
      {"retention.attachments_only", "1", "expected bool 'true' or 'false', got \"1\""},
      // Ints.
      {"limits.max_artifact_size_mb", "-1", ""},
      {"limits.max_artifact_size_mb", "-2", "value -2 is below minimum -1"},
      {"limits.max_artifact_size_mb", "10241", "value 10241 is above maximum 10240"},
      {"limits.max_artifact_size_mb", "6.5", "expected int, got \"6.5\""},
      {"limits.max_artifact_size_mb", "99999999999999999999",
       "expected int, got "
       "\"99999999999999999999\""},
      {"_meta.schema_version", "0", "value 0 is below minimum 1"},
      {"_meta.schema_version", "9223372036854775807", ""},
      // Strings.
      {"log.rotate_at", "midnight-utc", ""},
      {"log.rotate_at", "hourly", "value \"hourly\" is not one of [midnight-local midnight-utc]"},
      {"metrics.listen", "anything at all", ""},
      {"retention.pin_tags", "not even [an array", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Key + " = " + c.Value);
    const SchemaEntry* row = FindSchemaEntry(c.Key);
    // Stops at a key that has left the table, since the next line dereferences the row.
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(CheckEntry(c.Value, *row), c.Message);
  }
  // Built by hand because a type outside the known set should not occur in the table. The fields
  // not named keep their empty defaults, and CheckEntry falls through each comparison to its last
  // line.
  SchemaEntry odd{.Key = "x.y", .Type = "list"};
  EXPECT_EQ(CheckEntry("1", odd), "schema: unknown type \"list\" (programming error)");
}

// Guards the table itself: a new row whose default breaks its own bounds, or whose key is already
// taken, fails here.
TEST(SchemaTest, EveryDefaultPassesItsOwnRow) {
  std::set<std::string> seen;
  for (const SchemaEntry& row : Schema()) {
    SCOPED_TRACE(row.Key);
    // insert reports false in second when the key was already present. A duplicate matters because
    // a lookup by key returns a single row.
    EXPECT_TRUE(seen.insert(row.Key).second) << "duplicate key";
    EXPECT_EQ(CheckEntry(row.Default, row), "");
  }
  EXPECT_EQ(seen.size(), Schema().size());
  // Sections appear in the order of their first key in the table, so moving rows between groups
  // can change this list. A key in a new section needs an entry here.
  EXPECT_EQ(KnownSchemaSections(),
            (std::vector<std::string>{"daemon", "limits", "retention", "tray", "conflicts",
                                      "branches", "secrets", "metrics", "bundle", "log", "_meta"}));
}

// Keys are set out of order on purpose, so that the expected lists below can come only from
// sorting.
TEST(SchemaTest, ValidateSortsProblemsAndUnlistedKeys) {
  Effective cfg;
  cfg.Set("retention.store_max_gb", "-1", kLayerUser);
  cfg.Set("daemon.quiet_period", "0s", kLayerEnv);
  cfg.Set("daemon.quiet_period_typo", "1s", kLayerEnv);
  cfg.Set("daemon.foo", "1", kLayerCLI);
  // A listed key with a fitting value, which must leave no trace in either list.
  cfg.Set("log.rotate_keep", "3", kLayerCLI);
  SchemaReport r = SchemaValidate(cfg);
  // The store size was set first but is listed second, because "daemon" sorts before "retention".
  EXPECT_EQ(r.Problems,
            (std::vector<std::string>{"daemon.quiet_period: value 0s is below minimum 50ms",
                                      "retention.store_max_gb: value -1 is below minimum 0"}));
  // "daemon.foo" was set after the misspelt key but comes first, as f sorts before q. Neither key
  // appears among the problems, because a value without a row is not checked.
  EXPECT_EQ(r.Unlisted,
            (std::vector<std::string>{
                "unknown key \"daemon.foo\" (typo, or deprecated since this binary's schema)",
                "unknown key \"daemon.quiet_period_typo\" (typo, or deprecated since this "
                "binary's schema)"}));
}

// Days are taken as exactly 24 hours, so 7d is 168h. They must be whole and stand alone: a
// fraction, a mix with hours, a missing number or any space is refused.
TEST(SchemaTest, ParseDurationAcceptsWholeDays) {
  using std::chrono::hours;
  using std::chrono::milliseconds;
  struct Case {
    std::string Text;
    std::optional<base::Duration> Want;
  };
  // The last case has valid syntax but is too large: 999999999999999999 * 24 is about 2.4e19, past
  // the signed 64-bit limit of about 9.2e18. It must be refused, not wrapped.
  const Case cases[] = {
      {"7d", hours(168)},
      {"-1d", hours(-24)},
      {"+2d", hours(48)},
      {"0", base::Duration(0)},
      {"90m", hours(1) + std::chrono::minutes(30)},
      {"500ms", milliseconds(500)},
      {"1.5d", std::nullopt},
      {"1d12h", std::nullopt},
      {"d", std::nullopt},
      {" 7d", std::nullopt},
      {"7 days", std::nullopt},
      {"999999999999999999d", std::nullopt},  // hours overflow
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Text);
    auto got = ParseDuration(c.Text);
    // Asserting that both agree also makes it certain that got holds a value when it is read
    // below.
    ASSERT_EQ(got.has_value(), c.Want.has_value());
    if (c.Want) {
      EXPECT_EQ(*got, *c.Want);
    }
  }
}

// Checks the opening in full, then samples of rows, then the size, so that most descriptions can
// be reworded without touching this test.
TEST(SchemaTest, MarkdownDocument) {
  std::string doc = SchemaMarkdown();
  // The first data row is part of the prefix, which ties the order of the table to that of the
  // document. Its empty Unit cell leaves two spaces between the bars.
  EXPECT_TRUE(doc.starts_with(
      "# Torvelin configuration schema\n\nThis document is generated from "
      "`internal/config/schema`. Every tunable parameter is listed here with its type, default, "
      "valid range, and units. Override precedence is shipped → system → user → project → env → "
      "CLI; see `torvelin config show` for the layer that set each effective value.\n\n"
      "| Key | Type | Default | Range | Unit | Restart? | Description |\n"
      "|---|---|---|---|---|---|---|\n"
      "| `daemon.project_scan_interval` | duration | `60m` | [1m..24h] (0 disables) |  | yes | "
      "How often the daemon scans for project repos matching pending artifacts. Set to '0s' to "
      "disable. |\n"));
  // Samples the forms of the Range column: both bounds, a lower bound alone, a list of strings and
  // an empty cell. Rows that end at "| " leave the description open. The watermark row has no "(0
  // disables)", although 0 is in its range, because it does not set AllowZero.
  for (const char* row :
       {"| `log.rotate_at` | string | `midnight-local` | midnight-local \\| midnight-utc |  |  | "
        "When the daemon rotates its log files. |\n",
        "| `retention.store_max_gb` | float | `0` | [0..10000] (0 disables) | GB |  | ",
        "| `retention.keep_last_n_snapshots` | int-or-all | `all` | ≥2 | snapshots |  | ",
        "| `retention.store_high_watermark` | float | `0.80` | [0..1] |  |  | ",
        "| `daemon.project_scan_warmup` | duration | `10s` | [0s..60s] (0 disables) |  | yes | ",
        "| `branches.auto_archive_after_days` | int | `90` | [0..3650] (0 disables) | days |  | ",
        "| `retention.pin_tags` | string-array | `[\"pinned\", \"keep-forever\"]` |  |  |  | ",
        "| `_meta.schema_version` | int | `7` | ≥1 |  |  | Bumped whenever the defaults "
        "schema gains a new key or changes a semantic. |\n"}) {
    EXPECT_NE(doc.find(row), std::string::npos) << row;
  }
  // Counts lines: 4 for the title, the paragraph and the blank line after each, 2 for the table
  // head, and 42 for the keys. Adding or removing a key changes the last number, and a line break
  // inside a cell would upset the count too.
  EXPECT_EQ(std::count(doc.begin(), doc.end(), '\n'), 4 + 2 + 42);
}

// Pins field names, field order and indentation, which anything reading the listing may depend on.
TEST(SchemaTest, JsonListing) {
  auto json = SchemaJSON();
  ASSERT_TRUE(json.has_value()) << json.error().Message();
  // The first row has no unit, so that field is missing and not written as "". The second row
  // shows integer bounds as numbers, while its default stays text.
  EXPECT_TRUE(json->starts_with(R"([
  {
    "key": "daemon.project_scan_interval",
    "type": "duration",
    "default": "60m",
    "description": "How often the daemon scans for project repos matching pending artifacts. Set to '0s' to disable.",
    "min_duration": "1m",
    "max_duration": "24h",
    "restart_required": true,
    "allow_zero": true
  },
  {
    "key": "daemon.project_scan_max_depth",
    "type": "int",
    "default": "6",
    "description": "Maximum directory depth the project scan descends below each root.",
    "min": 1,
    "max": 16,
    "restart_required": true
  },)"))
      << *json;
  // The lower bounds of 0 must be present: an optional that holds zero is not empty, so it is not
  // left out. Each sample runs from its key to the closing brace, which also proves that no other
  // field is written for that row.
  for (const char* part : {
           R"(    "key": "retention.store_max_gb",
    "type": "float",
    "default": "0",
    "description": "Hard cap on the canonical store size. Default 0 = unlimited (no disk-pressure trigger, no emergency ingest refusal); set a finite cap only alongside a finite keep_last_n_snapshots.",
    "unit": "GB",
    "min_float": 0,
    "max_float": 10000,
    "allow_zero": true
  },)",
           R"(    "key": "log.rotate_at",
    "type": "string",
    "default": "midnight-local",
    "description": "When the daemon rotates its log files.",
    "valid_values": [
      "midnight-local",
      "midnight-utc"
    ]
  },)",
           R"(    "key": "retention.prune_keep_tail",
    "type": "int",
    "default": "10",
    "description": "Pre-snapshot events to keep in the on-disk log after pruning. Acts as a tail-buffer for replay debugging.",
    "unit": "events",
    "min": 0,
    "max": 1000
  },)"}) {
    EXPECT_NE(json->find(part), std::string::npos) << part;
  }
  // The last row ends with its minimum, as it has no maximum and its false flags are omitted. No
  // line break follows the closing bracket.
  EXPECT_TRUE(json->ends_with("    \"min\": 1\n  }\n]")) << *json;
}

// Checks the document twice: a plain scan of its lines for section order, then a real TOML parser
// for validity, since the scan would accept broken syntax.
TEST(ShippedDefaultsTest, DocumentIsValidTomlWithSectionsInOrder) {
  std::string_view doc = ShippedDefaultsTOML();
  std::vector<std::string> headers;
  size_t pos = 0;
  while (pos < doc.size()) {
    size_t nl = doc.find('\n', pos);
    // A last line without a line break runs to the end of the text; pos is then set to the size,
    // which ends the loop.
    std::string_view line = doc.substr(pos, nl == doc.npos ? doc.npos : nl - pos);
    // Catches whatever starts with a bracket in the first column, so a nested table given its own
    // header there would show up as an extra entry below.
    if (line.starts_with("[")) headers.emplace_back(line);
    pos = nl == doc.npos ? doc.size() : nl + 1;
  }
  // This order is the document's own and differs from the table's: metrics stands before secrets
  // here, but after it in KnownSchemaSections.
  EXPECT_EQ(headers, (std::vector<std::string>{"[daemon]", "[limits]", "[retention]", "[tray]",
                                               "[conflicts]", "[branches]", "[metrics]",
                                               "[secrets]", "[bundle]", "[log]", "[_meta]"}));
  EXPECT_TRUE(doc.starts_with("#"));

  // The parser runs in another process and reads from a path, so the text has to be written to
  // disk first.
  testing::TempDir dir;
  std::string path = dir.Join("defaults.toml");
  testing::WriteFileOrDie(path, std::string(doc));
  std::string out;
  // Requires python3 at this path with the tomllib module. An exit status of 0 means the document
  // was parsed and both keys were found. Error output is merged into out, so a parse error appears
  // in the failure message.
  EXPECT_EQ(testing::RunCommand(
                "/usr/bin/python3 -c 'import tomllib,sys; d=tomllib.load(open(sys.argv[1],\"rb\"));"
                " print(d[\"retention\"][\"snapshot_after_events\"][\"skill\"], "
                "d[\"retention\"][\"store_high_watermark\"])' " +
                    path + " 2>&1",
                &out),
            0)
      << out;
  // Python prints a float in its shortest form, so the output is 0.8 whether the document writes
  // 0.8 or 0.80. The line break comes from print.
  EXPECT_EQ(out, "50 0.8\n");
}

}  // namespace
}  // namespace torvelin::config
