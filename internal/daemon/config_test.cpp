/*
 * Exercises the daemon's settings record against real files in a temporary directory: lenient
 * decoding, failure texts, the exact bytes and mode of a written file, locked updates, the web
 * notice and the log level mapping. A typical test puts a config.json in place, calls one
 * function, then looks at the file again as raw text or through LoadConfig. Tests that touch files
 * make their own TempDir, so no settings pass from one to another. Written files are compared byte
 * for byte, so a change of key order or indentation fails here.
 */
#include "internal/daemon/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "internal/sharedfile/race_testing.h"
#include "testing/temp_dir.h"

namespace torvelin::daemon {
namespace {

using testing::ReadFileOrDie;
using testing::TempDir;
using testing::WriteFileOrDie;

TEST(ConfigTest, DecodesKeysWithoutRegardToCase) {
  struct Case {
    const char* Name;
    const char* Json;
    std::function<void(const Config&)> Check;
  };
  const Case cases[] = {
      {"exact keys", R"({"quiet": 250000000, "logLevel": "debug", "web": {"port": 8080}})",
       [](const Config& c) {
         EXPECT_EQ(c.Quiet.count(), 250000000);
         EXPECT_EQ(c.LogLevel, "debug");
         EXPECT_EQ(c.Web.Port, 8080);
       }},
      {"other case",
       R"({"QUIET": 7, "LOGLEVEL": "warn", "HermesDb": "/h.db", "Tray": {"ENABLED": false}})",
       [](const Config& c) {
         // Folding applies inside sections too: "ENABLED" within "Tray" fills Tray.Enabled just as
         // "QUIET" fills quiet.
         EXPECT_EQ(c.Quiet.count(), 7);
         EXPECT_EQ(c.LogLevel, "warn");
         EXPECT_EQ(c.HermesDB, "/h.db");
         // Comparing with an engaged optional tells a written false from an absent key, which
         // would count as true.
         EXPECT_EQ(c.Tray.Enabled, std::optional<bool>(false));
       }},
      {"a later folded key overwrites, as Go reads",
       R"({"logLevel": "error", "LogLevel": "debug"})",
       [](const Config& c) { EXPECT_EQ(c.LogLevel, "debug"); }},
      {"unknown keys ignored, null leaves zero",
       R"({"nope": [1, 2], "dir": null, "sync": {"agents": {"codex": false}, "ALL": true}})",
       [](const Config& c) {
         EXPECT_EQ(c.Dir, "");
         EXPECT_TRUE(c.Sync.All);
         // at() throws when the entry is missing, so this needs "codex" to be present as well as
         // false.
         EXPECT_EQ(c.Sync.Agents.at("codex"), false);
       }},
      {"sections and floats",
       R"({"storeHighWatermarkGB": 1.5, "remote": {"executable": "/bin/r", "scheduledInterval": 60000000000}})",
       [](const Config& c) {
         EXPECT_EQ(c.StoreHighWatermarkGB, 1.5);
         EXPECT_EQ(c.Remote.Executable, "/bin/r");
         // Decoding keeps the absence visible even though executable is set; the default is left
         // to whoever reads the record.
         EXPECT_FALSE(c.Remote.Enabled.has_value());
         // 60000000000 nanoseconds divided by 1000000000 is 60 seconds, hence one minute.
         EXPECT_EQ(c.Remote.ScheduledInterval, std::chrono::minutes(1));
       }},
  };
  TempDir dir;
  const std::string path = dir.Join("config.json");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    WriteFileOrDie(path, c.Json);
    base::Result<Config> cfg = LoadConfig(path);
    ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
    c.Check(*cfg);
  }
}

TEST(ConfigTest, LoadFailures) {
  TempDir dir;
  const std::string path = dir.Join("config.json");
  // Nothing has been written to path yet, so this must stay ahead of the loop below, which creates
  // the file.
  base::Result<Config> missing = LoadConfig(path);
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->Quiet.count(), 0);
  EXPECT_FALSE(missing->Tray.Enabled.has_value());

  struct Case {
    const char* Json;
    const char* Cause;
  };
  // An empty file is not treated like a missing one: it exists, and zero bytes are not valid JSON.
  const Case cases[] = {
      {"", "unexpected end of JSON input"},
      {R"({"quiet": "500ms"})", "json: cannot unmarshal string"},
      {R"({"dir": 5})", "json: cannot unmarshal number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Json);
    WriteFileOrDie(path, c.Json);
    base::Result<Config> cfg = LoadConfig(path);
    ASSERT_FALSE(cfg.has_value());
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(cfg.error().Message().rfind("daemon: parse config " + path + ": ", 0), 0u)
        << cfg.error().Message();
    EXPECT_NE(cfg.error().Message().find(c.Cause), std::string::npos) << cfg.error().Message();
  }

  // A directory exists but cannot be read as a file, so it gives the read failure and not the
  // empty record of a missing file.
  base::Result<Config> dir_as_file = LoadConfig(dir.path());
  ASSERT_FALSE(dir_as_file.has_value());
  EXPECT_EQ(dir_as_file.error().Message().rfind("daemon: read config " + dir.path() + ": ", 0), 0u);
}

TEST(ConfigTest, WriteKeepsKeyOrderAndAlwaysWritesSections) {
  TempDir dir;
  const std::string path = dir.Join("config.json");
  // An Error converts to true when it holds a failure, so ASSERT_FALSE means the write succeeded.
  ASSERT_FALSE(WriteConfig(path, Config{}));
  // The scalars carry kOmitEmpty and vanish at zero; the four sections are declared without it and
  // appear even when empty.
  EXPECT_EQ(ReadFileOrDie(path),
            "{\n  \"tray\": {},\n  \"web\": {},\n  \"remote\": {},\n  \"sync\": {}\n}");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // st_mode also holds the file type, so the mask keeps just the permission bits.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  Config cfg;
  // Fields and agents are set out of order on purpose of the check: the file follows Fields(), and
  // std::map sorts "alpha" before "zeta". One millisecond is written as 1000000 nanoseconds, and a
  // present false in Tray.Enabled is kept.
  cfg.LogLevel = "debug";
  cfg.Dir = "/w";
  cfg.Quiet = std::chrono::milliseconds(1);
  cfg.Sync.Agents = {{"zeta", true}, {"alpha", false}};
  cfg.Tray.Enabled = false;
  ASSERT_FALSE(WriteConfig(path, cfg));
  EXPECT_EQ(ReadFileOrDie(path),
            "{\n  \"dir\": \"/w\",\n  \"quiet\": 1000000,\n  \"logLevel\": \"debug\",\n"
            "  \"tray\": {\n    \"enabled\": false\n  },\n  \"web\": {},\n  \"remote\": {},\n"
            "  \"sync\": {\n    \"agents\": {\n      \"alpha\": false,\n      \"zeta\": true\n"
            "    }\n  }\n}");
  base::Result<Config> back = LoadConfig(path);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->Sync.Agents, cfg.Sync.Agents);
  EXPECT_EQ(back->Tray.Enabled, std::optional<bool>(false));
}

TEST(ConfigTest, UpdateConfigReadsChangesAndWrites) {
  TempDir dir;
  const std::string path = dir.Join("config.json");
  WriteFileOrDie(path, R"({"logLevel": "warn", "extra": 1})");
  ASSERT_FALSE(UpdateConfig(path, [](Config& c) {
    c.Web.Enabled = false;
    return base::Error();
  }));
  base::Result<Config> cfg = LoadConfig(path);
  ASSERT_TRUE(cfg.has_value());
  EXPECT_EQ(cfg->LogLevel, "warn");
  EXPECT_EQ(cfg->Web.Enabled, std::optional<bool>(false));

  const std::string before = ReadFileOrDie(path);
  base::Error err = UpdateConfig(path, [](Config& c) {
    // The record is edited before the refusal, so the unchanged file shows that the edit was
    // dropped with it.
    c.LogLevel = "error";
    return base::NewError("refused");
  });
  EXPECT_EQ(err.Message(), "refused");
  EXPECT_EQ(ReadFileOrDie(path), before);
}

TEST(ConfigTest, UpdatesFromTwoProcessesLoseNothing) {
  TempDir dir;
  const std::string path = dir.Join("config.json");
  ASSERT_FALSE(WriteConfig(path, Config{}));
  constexpr int kEach = 20;
  std::string failure = sharedfile::testing::ChangeFromTwoProcesses(kEach, [&](int side, int i) {
    return UpdateConfig(path, [&](Config& c) {
      // Side and index make each key unique, so two sides of 20 updates must leave 40 entries; an
      // overwritten update would leave fewer.
      c.Sync.Agents["agent-" + std::to_string(side) + "-" + std::to_string(i)] = true;
      return base::Error();
    });
  });
  EXPECT_EQ(failure, "");
  base::Result<Config> cfg = LoadConfig(path);
  ASSERT_TRUE(cfg.has_value());
  EXPECT_EQ(cfg->Sync.Agents.size(), 2u * kEach);
}

TEST(ConfigTest, FirstRunWebNotice) {
  struct Case {
    const char* Name;
    const char* Content;  // null: no file
    bool Printed;
  };
  // Presence of the key decides, not its value: null counts as a web section, while "web_x" does
  // not match.
  const Case cases[] = {
      {"no file", nullptr, false},
      {"older file without web", R"({"logLevel": "debug", "web_x": 1})", true},
      {"web key null", R"({"web": null})", false},
      {"web section", R"({"web": {"port": 1}})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TempDir dir;
    const std::string path = dir.Join("config.json");
    if (c.Content) WriteFileOrDie(path, c.Content);
    platform::StringWriter out;
    base::Result<bool> printed = EmitFirstRunWebNotice(path, out);
    ASSERT_TRUE(printed.has_value()) << printed.error().Message();
    EXPECT_EQ(*printed, c.Printed);
    if (!c.Printed) {
      EXPECT_EQ(out.Str(), "");
      continue;
    }
    EXPECT_EQ(out.Str(),
              "torvelin: now ships with a local web UI. Click the tray icon \u2192 Open Torvelin, "
              "or run `torvelin web open`. Disable with `torvelin web disable`.\n");
    base::Result<bool> has = ConfigHasWebSection(path);
    ASSERT_TRUE(has.has_value());
    EXPECT_TRUE(*has);
    // The rewrite that adds the web section must carry the other settings over.
    EXPECT_EQ(LoadConfig(path)->LogLevel, "debug");
    platform::StringWriter again;
    EXPECT_EQ(EmitFirstRunWebNotice(path, again), base::Result<bool>(false));
    EXPECT_EQ(again.Str(), "");
  }
}

TEST(ConfigTest, LogLevelSetting) {
  EXPECT_EQ(LogLevelFromConfig("debug"), base::LogLevel::kDebug);
  EXPECT_EQ(LogLevelFromConfig("warn"), base::LogLevel::kWarn);
  EXPECT_EQ(LogLevelFromConfig("error"), base::LogLevel::kError);
  // Unlike the file's keys, level names are matched exactly, so "DEBUG" and "Warn" fall to info.
  for (const char* other : {"info", "DEBUG", "", "Warn"}) {
    EXPECT_EQ(LogLevelFromConfig(other), base::LogLevel::kInfo) << other;
  }
}

}  // namespace
}  // namespace torvelin::daemon
