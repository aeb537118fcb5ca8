/*
 * Tests a reload from its smallest parts up to the whole report: the list and size parsers, the
 * layered settings, config.json's hot fields and the rebuilt rules engine. Each test carries its
 * state through several reloads, so every step is compared with what the step before left behind,
 * and changing their order changes the expected results. Layers feeds overrides to the loader,
 * while Recorder takes the place of the running parts and notes the calls it gets.
 */
#include "internal/daemon/reload.h"

#include <gtest/gtest.h>

#include <sstream>

#include "internal/config/load.h"
#include "testing/temp_dir.h"

namespace torvelin::daemon {
namespace {

using namespace std::chrono_literals;
using ::torvelin::testing::TempDir;
using ::torvelin::testing::WriteFileOrDie;

// A layered configuration of the shipped defaults and the given key=value overrides.
struct Layers {
  std::vector<std::string> Overrides;
  // The loader captures this and not a copy of the list, so a test can assign Overrides between
  // two reloads and the next load sees them. The Layers object must therefore outlive the
  // LayeredConfig that holds its loader.
  LayeredConfig::Loader Loader() {
    return [this] { return config::Load("", "", "", {}, Overrides); };
  }
};

TEST(ReloadTest, LayeredSettingsAndTheirReport) {
  // The blank between the two adjacent commas stays as an empty item, so this text gives four
  // items and not three.
  EXPECT_EQ(ParseDaemonList(" [a, b ,, c] "), (std::vector<std::string>{"a", "b", "", "c"}));
  EXPECT_TRUE(ParseDaemonList("[]").empty());
  EXPECT_EQ(ParseDaemonList("/x,/y"), (std::vector<std::string>{"/x", "/y"}));
  EXPECT_EQ(DaemonSizeCapBytes("-1"), -1);
  EXPECT_EQ(DaemonSizeCapBytes(" 0 "), 0);
  EXPECT_EQ(DaemonSizeCapBytes("64"), 64 * 1048576);
  // A negative number is not multiplied: -5 gives -1 and not -5242880.
  EXPECT_EQ(DaemonSizeCapBytes("-5"), -1);
  EXPECT_EQ(DaemonSizeCapBytes("1.5"), std::nullopt);
  EXPECT_EQ(DaemonSizeCapBytes(""), std::nullopt);

  Layers layers;
  std::ostringstream err;
  LayeredConfig cfg(layers.Loader(), {}, err);
  // An Error tests true when it holds a failure, so ASSERT_FALSE here demands success.
  ASSERT_FALSE(cfg.Apply());
  LayeredSettings s = cfg.Settings();
  EXPECT_EQ(s.ProjectScanInterval, 1h);
  EXPECT_EQ(s.ProjectScanMaxDepth, 6);
  EXPECT_TRUE(s.ProjectScanRoots.empty());
  EXPECT_EQ(s.ClaudeSessionScanWindow, 15min);
  EXPECT_EQ(s.MaxArtifactBytes, 64 * 1048576);
  EXPECT_EQ(s.MaxSessionFileBytes, 512 * 1048576);

  auto same = cfg.Reload();
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(*same,
            "config reload report:\n  (no changes; effective config matches in-memory state)\n");

  // Of the four overrides three give report lines: 2d is read as 48h, -1 stays -1 instead of
  // becoming -1048576, and the roots go from none to two. "lots" is no number, so the session file
  // cap keeps its value and has no line. The report has its own order: the roots come last here
  // but second there.
  layers.Overrides = {"daemon.project_scan_interval=2d", "limits.max_artifact_size_mb=-1",
                      "limits.max_session_file_mb=lots", "daemon.project_scan_roots=/a,/b"};
  auto changed = cfg.Reload();
  ASSERT_TRUE(changed.has_value());
  EXPECT_EQ(*changed,
            "config reload report:\n"
            "  daemon.project_scan_interval 1h0m0s → 48h0m0s (restart_required: takes effect on "
            "next daemon start)\n"
            "  daemon.project_scan_roots changed (0 → 2 entries) (restart_required: takes effect "
            "on next daemon start)\n"
            "  limits.max_artifact_size_mb 67108864 → -1 bytes (restart_required: takes effect on "
            "next daemon start)\n");
  EXPECT_EQ(cfg.Settings().MaxSessionFileBytes, 512 * 1048576) << "a bad value changes nothing";
  // The reload succeeds in spite of the bad value, so the error stream is where it shows.
  EXPECT_NE(err.str().find("config ERR : "), std::string::npos) << err.str();

  // Options given on the command line keep their values.
  Layers given_layers{{"daemon.project_scan_interval=5m"}};
  std::ostringstream err2;
  LayeredConfig given(given_layers.Loader(), {.Interval = true}, err2);
  ASSERT_FALSE(given.Apply());
  // Zero is the field's initial value. With Interval given the key is skipped, so the layer's 5m
  // never arrives here.
  EXPECT_EQ(given.Settings().ProjectScanInterval, 0s);
}

// Notes calls in the order they come, which lets a test check order as well as number. Targets it
// does not fill stay empty and so count as parts that do not run. The functions capture this, so
// the Recorder must outlive them.
struct Recorder {
  std::vector<std::string> Calls;
  HotTargets Targets() {
    HotTargets t;
    t.SetLogLevel = [this](base::LogLevel) { Calls.push_back("level"); };
    t.SetQuiet = [this](base::Duration d) { Calls.push_back("quiet " + base::FormatDuration(d)); };
    t.SetSyncGate = [this](const SyncConfig&) { Calls.push_back("gate"); };
    t.StartRefanOut = [this](const std::string& why) { Calls.push_back("refan " + why); };
    return t;
  }
};

TEST(ReloadTest, ConfigFileHotFieldsAndRestartOnlyFields) {
  TempDir tmp;
  std::string path = tmp.Join("config.json");
  base::CapturingLogger log;
  Recorder rec;
  Config running;
  running.Dir = "/home/u";
  running.Quiet = 500ms;
  running.Sync.Agents = {{"codex", true}, {"claude-code", true}};

  auto none = ApplyJSONConfigReload(log, path, running, rec.Targets());
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty()) << "a missing file changes nothing";

  // The quiet value is in nanoseconds, so 2000000000 is 2s against the running 500ms. The sync
  // section names only codex and replaces the running one whole, which drops claude-code.
  WriteFileOrDie(path, R"({"dir":"/elsewhere","quiet":2000000000,"logLevel":"debug",)"
                       R"("web":{"port":8080},"sync":{"agents":{"codex":true}}})");
  auto applied = ApplyJSONConfigReload(log, path, running, rec.Targets());
  ASSERT_TRUE(applied.has_value()) << applied.error().Message();
  EXPECT_EQ(*applied, (std::vector<std::string>{"logLevel", "quiet", "syncGate"}));
  EXPECT_EQ(rec.Calls, (std::vector<std::string>{"level", "quiet 2s", "gate"}))
      << "dropping an agent is no widening";
  EXPECT_EQ(running.Sync.Agents, (std::map<std::string, bool>{{"codex", true}}));
  // The running record takes the new dir although only a restart puts it to use. That is why the
  // next reload of the same file sees no difference and logs no second line.
  EXPECT_EQ(running.Dir, "/elsewhere");
  EXPECT_EQ(log.Find("config field changed but restart required to apply").size(), 1u);

  // Again with the same file: nothing to apply, the restart line is not repeated.
  rec.Calls.clear();
  auto again = ApplyJSONConfigReload(log, path, running, rec.Targets());
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->empty());
  EXPECT_EQ(log.Find("config field changed but restart required to apply").size(), 1u);

  // all turned on widens fan-out: exactly one backfill.
  WriteFileOrDie(path, R"({"sync":{"all":true,"agents":{"codex":true}}})");
  // This file has no quiet, dir or logLevel key, so those keep their running values and only sync
  // differs. The gate is set before the backfill starts, so the backfill runs under the widened
  // gate.
  ASSERT_TRUE(ApplyJSONConfigReload(log, path, running, rec.Targets()).has_value());
  EXPECT_EQ(rec.Calls, (std::vector<std::string>{"gate", "refan gate enabled via reload"}));

  // A damaged file fails and leaves the running record alone.
  WriteFileOrDie(path, R"({"quiet":)");
  auto bad = ApplyJSONConfigReload(log, path, running, rec.Targets());
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message().rfind("daemon: parse config " + path + ": ", 0), 0u);
  // The value is still the 2s of the earlier successful reload.
  EXPECT_EQ(running.Quiet, 2s);

  // Without a debouncer the change is logged as skipped and not reported as applied.
  WriteFileOrDie(path, R"({"quiet":3000000000,"sync":{"all":true,"agents":{"codex":true}}})");
  // The default HotTargets has only empty functions. Quiet goes from 2s to 3s, but sync equals the
  // running section, so the debouncer is the one part missed.
  auto skipped = ApplyJSONConfigReload(log, path, running, HotTargets{});
  ASSERT_TRUE(skipped.has_value());
  EXPECT_TRUE(skipped->empty());
  EXPECT_EQ(log.Find("quiet hot-reload skipped — no debouncer available").size(), 1u);
}

TEST(ReloadTest, FullReloadReport) {
  TempDir tmp;
  Layers layers;
  std::ostringstream err;
  LayeredConfig layered(layers.Loader(), {}, err);
  ASSERT_FALSE(layered.Apply());
  base::CapturingLogger log;
  Config running;
  Recorder rec;
  CloudRuleStore cloud;
  std::shared_ptr<syncrules::Engine> engine;
  // Starting from the signature of an empty rule list makes the first reload, which finds no rules
  // file, count as unchanged, so it starts no backfill.
  RulesReloadState rules{tmp.Join("rules.toml"), &cloud,
                         [&](std::shared_ptr<syncrules::Engine> e) { engine = std::move(e); },
                         RulesSignature({})};
  auto report = FullReload(layered, log, tmp.Join("config.json"), running, rec.Targets(), rules);
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(*report,
            "config reload report:\n"
            "  (no changes; effective config matches in-memory state)\n"
            "  config.json: no hot-field changes\n"
            "  rules engine rebuilt (0 rules, unchanged)\n");

  // One rule changes the signature. config.json still does not exist, so the single recorded
  // backfill can come only from the rules.
  WriteFileOrDie(tmp.Join("rules.toml"), "[[sync.rules]]\nname = \"a\"\n");
  report = FullReload(layered, log, tmp.Join("config.json"), running, rec.Targets(), rules);
  ASSERT_TRUE(report.has_value());
  EXPECT_NE(report->find("  rules engine rebuilt (1 rules) — backfill started\n"),
            std::string::npos);
  EXPECT_EQ(rec.Calls, (std::vector<std::string>{"refan rules changed via reload"}));

  // A second shared pointer keeps the engine alive, so the last check compares the object itself.
  // The header below lacks a closing bracket; the parse failure becomes a report line, not a
  // failed reload, and SetEngine is not called.
  auto kept = engine;
  WriteFileOrDie(tmp.Join("rules.toml"), "[[sync.rules]\n");
  report = FullReload(layered, log, tmp.Join("config.json"), running, rec.Targets(), rules);
  ASSERT_TRUE(report.has_value());
  EXPECT_NE(report->find("  rules.toml: NOT applied (parse error; engine left unchanged)\n"),
            std::string::npos);
  EXPECT_EQ(engine, kept);
}

}  // namespace
}  // namespace torvelin::daemon
