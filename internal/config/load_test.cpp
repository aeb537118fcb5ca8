/*
 * Exercises the merge end to end: the load tests pass file paths, environment entries and
 * overrides to Load, then inspect the result through Get, Keys or the two maps. Layer files are
 * written to a temporary directory, and an empty path switches a file layer off. Expected values
 * are compared as text together with the layer that supplied them, so a right value from the wrong
 * source still fails. A last test covers layer names and their parsing without loading anything.
 */
#include "internal/config/load.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>

#include "internal/config/schema.h"
#include "testing/temp_dir.h"

namespace torvelin::config {
namespace {

using testing::TempDir;
using testing::WriteFileOrDie;

// Compares the shipped document with the schema in both directions: the loop finds schema keys
// that are missing or differ, and the set comparison finds shipped keys the schema lacks.
TEST(LoadTest, NothingButShippedDefaultsGivesEverySchemaKeyAtLayerOne) {
  auto cfg = Load("", "", "", {}, {});
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
  std::set<std::string> schema_keys;
  for (const SchemaEntry& row : Schema()) {
    schema_keys.insert(row.Key);
    SCOPED_TRACE(row.Key);
    Lookup got = cfg->Get(row.Key);
    ASSERT_TRUE(got.Ok);
    EXPECT_EQ(got.From, kLayerShipped);
    // The document writes each default in its TOML type; two come back in canonical text.
    std::string want = row.Default;
    // This default and the next are exceptions because their schema text differs from what a
    // parsed number or array is turned back into.
    if (row.Key == "retention.store_high_watermark") want = "0.8";
    if (row.Key == "retention.pin_tags") want = "[pinned, keep-forever]";
    EXPECT_EQ(got.Value, want);
  }
  std::vector<std::string> keys = cfg->Keys();
  EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()), schema_keys);
  // The set above hides the order, so ascending order is checked on the list itself.
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));

  auto defaults = DefaultsEffective();
  ASSERT_TRUE(defaults.has_value());
  // With every other source empty, Load must add nothing to the shipped values.
  EXPECT_EQ(defaults->Values, cfg->Values);
}

// The three files overlap on purpose: quiet_period is in system and user, rotate_keep in system
// and project, while guard_window and compression_level have a single source each.
TEST(LoadTest, LaterLayersWin) {
  TempDir dir;
  std::string sys = dir.Join("system.toml"), user = dir.Join("user.toml"),
              proj = dir.Join("project.toml");
  WriteFileOrDie(sys,
                 "[daemon]\nquiet_period = \"100ms\"\nguard_window = \"1s\"\n"
                 "[log]\nrotate_keep = 3\n");
  WriteFileOrDie(user, "[daemon]\nquiet_period = \"2s\"\n[bundle]\ncompression_level = 9\n");
  WriteFileOrDie(proj, "[log]\nrotate_keep = 5\n");

  struct Case {
    std::string Name;
    std::vector<std::string> Env, Overrides;
    std::string Key, Value;
    Layer WantLayer;
  };
  // All cases share the same files and vary just the environment and overrides. For
  // daemon.quiet_period the value climbs from 100ms (system) to 2s (user), 1s (env) and 3s (cli).
  const Case cases[] = {
      {"system only", {}, {}, "daemon.guard_window", "1s", kLayerSystem},
      {"user over system", {}, {}, "daemon.quiet_period", "2s", kLayerUser},
      {"project over system", {}, {}, "log.rotate_keep", "5", kLayerProject},
      {"user alone", {}, {}, "bundle.compression_level", "9", kLayerUser},
      {"untouched default", {}, {}, "tray.refresh_interval", "5s", kLayerShipped},
      {"env over user",
       {"TORVELIN_DAEMON_QUIET_PERIOD=1s"},
       {},
       "daemon.quiet_period",
       "1s",
       kLayerEnv},
      {"cli over env",
       {"TORVELIN_DAEMON_QUIET_PERIOD=1s"},
       {"daemon.quiet_period=3s"},
       "daemon.quiet_period",
       "3s",
       kLayerCLI},
      {"last override wins",
       {},
       {"log.rotate_keep=7", "log.rotate_keep=8"},
       "log.rotate_keep",
       "8",
       kLayerCLI},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    auto cfg = Load(sys, user, proj, c.Env, c.Overrides);
    ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
    Lookup got = cfg->Get(c.Key);
    EXPECT_TRUE(got.Ok);
    EXPECT_EQ(got.Value, c.Value);
    EXPECT_EQ(got.From, c.WantLayer);
    // Compares the printed names too, so a failure shows a readable layer.
    EXPECT_EQ(got.From.String(), c.WantLayer.String());
  }
}

// Covers the exact schema match, the section fallback and the entries that must be ignored.
TEST(LoadTest, EnvironmentNamesMatchSchemaAfterExactPrefix) {
  struct Case {
    std::string Entry;
    std::string Key;  // empty: the entry sets nothing
    std::string Value;
  };
  // The two SNAPSHOT_AFTER_EVENTS entries show both routes: the MEMORY one matches a schema key
  // and gets its second dot from there, while the FILE one falls back to the section "retention"
  // and keeps its remaining underscores. In _META the double underscore comes from the prefix's
  // own underscore followed by the one that starts the section name.
  const Case cases[] = {
      {"TORVELIN_DAEMON_QUIET_PERIOD=1s", "daemon.quiet_period", "1s"},
      {"TORVELIN_daemon_Quiet_Period=2s", "daemon.quiet_period", "2s"},
      {"TORVELIN_RETENTION_SNAPSHOT_AFTER_EVENTS_MEMORY=7",
       "retention.snapshot_after_events.memory", "7"},
      {"TORVELIN__META_SCHEMA_VERSION=8", "_meta.schema_version", "8"},
      {"TORVELIN_RETENTION_PIN_TAGS=a,b", "retention.pin_tags", "a,b"},
      {"TORVELIN_DAEMON_FOO_BAR= x=y ", "daemon.foo_bar", " x=y "},  // value untouched
      {"TORVELIN_RETENTION_SNAPSHOT_AFTER_EVENTS_FILE=1", "retention.snapshot_after_events_file",
       "1"},
      {"torvelin_daemon_quiet_period=9s", "", ""},  // prefix case matters
      {"Torvelin_DAEMON_QUIET_PERIOD=9s", "", ""},
      {"TORVELIN_=9s", "", ""},
      {"TORVELIN_DAEMON_=9s", "", ""},
      {"TORVELIN_DAEMON=9s", "", ""},
      {"TORVELIN_FOO_BAR=1", "", ""},
      {"TORVELIN_STATE_DIR=/tmp/x", "", ""},
      {"TORVELIN_DAEMON_QUIET_PERIOD", "", ""},  // no "="
      {"=TORVELIN_DAEMON_QUIET_PERIOD", "", ""},
  };
  auto base = DefaultsEffective();
  ASSERT_TRUE(base.has_value());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Entry);
    // HOME is added as an unrelated variable that must not set a key.
    auto cfg = Load("", "", "", {c.Entry, "HOME=/root"}, {});
    ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
    size_t env_keys = 0;
    // Adds 1 for each key whose layer is env, so a stray extra key is noticed as well as a missing
    // one.
    for (const auto& [key, layer] : cfg->Provenance) env_keys += layer == kLayerEnv;
    if (c.Key.empty()) {
      EXPECT_EQ(env_keys, 0u);
      // Ignored entries must leave the defaults untouched, not merely avoid the env layer.
      EXPECT_EQ(cfg->Values, base->Values);
      continue;
    }
    EXPECT_EQ(env_keys, 1u);
    Lookup got = cfg->Get(c.Key);
    EXPECT_EQ(got.Value, c.Value);
    EXPECT_EQ(got.From, kLayerEnv);
  }
}

TEST(LoadTest, OverridesSplitAtFirstEqualsAndRefuseMalformedEntries) {
  // "a=b=c" splits into "a" and "b=c"; the second entry shows that spaces survive on both sides
  // and that a key outside the schema is accepted.
  auto cfg = Load("", "", "", {}, {"a=b=c", " odd key =  v "});
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
  EXPECT_EQ(cfg->Get("a").Value, "b=c");
  EXPECT_EQ(cfg->Get(" odd key ").Value, "  v ");
  EXPECT_EQ(cfg->Get(" odd key ").From, kLayerCLI);

  // These are an empty key, an entry without "=" and an empty entry.
  for (const char* bad : {"=x", "abc", ""}) {
    SCOPED_TRACE(bad);
    // The valid override comes first, so this also shows that one bad entry fails the whole load.
    auto r = Load("", "", "", {}, {"daemon.quiet_period=1s", bad});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(),
              fmt::format("config: --config-set expected key=value, got \"{}\"", bad));
  }
}

TEST(LoadTest, LayerFileFailures) {
  TempDir dir;
  std::string missing = dir.Join("missing.toml");
  // A missing file is skipped in each of the three file layers.
  auto ok = Load(missing, missing, missing, {}, {});
  EXPECT_TRUE(ok.has_value());

  // A path that exists but cannot be read as a file stops the load.
  std::string unreadable = dir.Join("subdir");
  // A directory serves as the unreadable path: the failure is not "not found", so it must be
  // reported with the layer's name.
  ASSERT_EQ(::mkdir(unreadable.c_str(), 0700), 0);
  auto r = Load("", unreadable, "", {}, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(),
            "config: read user layer " + unreadable + ": read " + unreadable + ": is a directory");

  std::string broken = dir.Join("broken.toml");
  // The value after "=" is missing, which is a TOML syntax error.
  WriteFileOrDie(broken, "[daemon]\nquiet_period = \n");
  r = Load("", "", broken, {}, {});
  ASSERT_FALSE(r.has_value());
  // Checks just the start, as the rest is the TOML parser's own wording.
  EXPECT_TRUE(r.error().Message().starts_with("config: project layer " + broken + ": parse: "))
      << r.error().Message();
}

TEST(LoadTest, ValuesBecomeCanonicalText) {
  TempDir dir;
  std::string user = dir.Join("config.toml");
  // One sample for each kind of value. The raw string keeps the backslash in 'C:\dir' as written,
  // and a TOML literal string keeps it too.
  WriteFileOrDie(user, R"(top = "level"
[t]
s = "two words"
lit = 'C:\dir'
yes = true
int = -42
f1 = 0.80
f2 = 10000.0
f3 = 1e6
f4 = 0.00001
f5 = 123456.5
arr = ["pinned", "keep-forever"]
empty = []
nested = [[1, 2], [3.5]]
date = 2024-01-01
dotted.deeper.leaf = 1
[t.sub]
x = "y"
)");
  auto cfg = Load("", user, "", {}, {});
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
  // Strings lose their quotes, even inside arrays, and floats are shortened: 0.80 becomes 0.8 and
  // 10000.0 becomes 10000, yet 123456.5 keeps all its digits. Dotted keys and subtables both end
  // up as dotted paths.
  const std::pair<const char*, const char*> want[] = {
      {"top", "level"},
      {"t.s", "two words"},
      {"t.lit", "C:\\dir"},
      {"t.yes", "true"},
      {"t.int", "-42"},
      {"t.f1", "0.8"},
      {"t.f2", "10000"},
      {"t.f3", "1e+06"},
      {"t.f4", "1e-05"},
      {"t.f5", "123456.5"},
      {"t.arr", "[pinned, keep-forever]"},
      {"t.empty", "[]"},
      {"t.nested", "[[1, 2], [3.5]]"},
      {"t.date", "2024-01-01"},
      {"t.dotted.deeper.leaf", "1"},
      {"t.sub.x", "y"},
  };
  for (const auto& [key, value] : want) {
    SCOPED_TRACE(key);
    Lookup got = cfg->Get(key);
    EXPECT_TRUE(got.Ok);
    EXPECT_EQ(got.Value, value);
    EXPECT_EQ(got.From, kLayerUser);
  }
  EXPECT_FALSE(cfg->Get("t.sub").Ok);  // a table is not a value
  EXPECT_FALSE(cfg->Get("t").Ok);
}

// 0 and 7 lie just outside the named range 1 to 6.
TEST(LayerTest, NamesAndParsing) {
  EXPECT_EQ(Layer(0).String(), "unknown(0)");
  EXPECT_EQ(Layer(7).String(), "unknown(7)");
  EXPECT_EQ(kLayerCLI.String(), "cli");
  // The inputs cover plain text, surrounding white space with mixed case, and capitals.
  for (auto [text, want] :
       {std::pair{"system", kLayerSystem}, {" User\t", kLayerUser}, {"PROJECT", kLayerProject}}) {
    auto got = ParseLayer(text);
    ASSERT_TRUE(got.has_value()) << text;
    EXPECT_EQ(*got, want);
  }
  // The first three are real layer names that ParseLayer refuses; " nope " shows that the message
  // keeps the spaces trimmed for the comparison.
  for (const char* bad : {"shipped", "env", "cli", " nope ", ""}) {
    auto got = ParseLayer(bad);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(),
              fmt::format("unknown layer \"{}\" (expected: system|user|project)", bad));
  }
}

}  // namespace
}  // namespace torvelin::config
