/*
 * Exercises the rules file in temporary folders: writing and reading back, the locked change, the
 * reserved-tag check, the one-line summary and the change journal. Named and EveryShape supply the
 * input, and lists are compared as text through Json. The last two tests fork children, one killed
 * in mid-rewrite and one competing with two threads, to check that the file stays whole and that
 * no change is lost. A base::Error tests true when it holds a failure, so ASSERT_FALSE around a
 * call means it succeeded.
 */
#include "internal/userrules/user_rules.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include "internal/base/json.h"
#include "testing/child.h"
#include "testing/temp_dir.h"

namespace torvelin::userrules {
namespace {

using syncrules::Rule;

// Comparing JSON text makes a failed EXPECT_EQ print both lists in full; a list that cannot be
// encoded yields the placeholder instead of ending the test.
std::string Json(const std::vector<Rule>& rules) {
  auto json = base::EncodeJson(rules);
  return json ? *json : "<unencodable>";
}

Rule Named(std::string name) {
  Rule r;
  r.Name = std::move(name);
  return r;
}

// One rule of every shape the parser takes: each field set alone, texts that need escaping,
// flags set to false (which must not read back as unset), a depth of 0.
std::vector<Rule> EveryShape() {
  std::vector<Rule> rules;
  // set edits a fresh rule holding nothing but its name, so a failure under that name points at
  // the fields its lambda sets.
  auto add = [&](std::string name, auto set) {
    Rule r = Named(std::move(name));
    set(r);
    rules.push_back(std::move(r));
  };
  add("bare", [](Rule&) {});
  add("any kind \"quoted\" \\ back", [](Rule& r) {
    r.Match.Kind = "any";
    r.Match.Type = {"memory", "skill", "tool", "conversation"};
  });
  add("lists", [](Rule& r) {
    r.Match.Tag = {"a", "b\tc", "ü-ñ"};
    r.Match.ToolKind = {"mcp"};
    r.Match.ToolCapability = {"read", "write"};
    r.Match.AgentSource = {"claude-code"};
    r.Match.DeviceSource = {"dev-1"};
    r.Match.Path = "docs/**";
    r.Match.BranchName = "^feature/.*";
  });
  add("scope", [](Rule& r) {
    r.Match.Scope.Kind = {"project"};
    r.Match.Scope.Namespace = {"ns-1"};
    r.Match.Scope.Project.ID = {"github.com/acme/*"};
    r.Match.Scope.Project.Ephemeral = false;
  });
  // With no list beside it, this flag alone must be enough for the nested scope to be written.
  add("ephemeral only", [](Rule& r) { r.Match.Scope.Project.Ephemeral = true; });
  add("route", [](Rule& r) {
    r.Route.Agents = {"codex", "!kilo", "__originatingAgent__"};
    r.Route.Remote = "exclude";
    r.Route.SkillMode = "strict";
    r.Route.IncludeSecrets = false;
    r.Route.Devices = {"laptop"};
    // The 0 for codex must come back as an entry of 0, not disappear as if no depth were given.
    r.Route.HistoricalSyncDepth = {{"codex", 0}, {"claude-code", 30}};
  });
  add("assign and mode", [](Rule& r) {
    r.Assign.Tags = {"team/alpha", "Torvelin:x"};
    r.Mode = "scheduled";
    r.ScheduledIntervalSeconds = 3600;
    r.Enabled = false;
  });
  add("manual on", [](Rule& r) {
    r.Mode = "manual";
    r.Enabled = true;
  });
  return rules;
}

// python3's own TOML reader over the file: the names in order, or its error.
std::string TomllibNames(const std::string& path) {
  // The path stands in single quotes for the shell, so it must contain none. tomllib needs Python
  // 3.11 or newer; 2>&1 puts a traceback into the returned text, where the failed comparison shows
  // it.
  const std::string cmd =
      "/usr/bin/python3 -c 'import sys,tomllib,json;d=tomllib.load(open(sys.argv[1],\"rb\"));"
      "print(json.dumps([r[\"name\"] for r in d[\"sync\"][\"rules\"]]))' '" +
      path + "' 2>&1";
  std::string out;
  torvelin::testing::RunCommand(cmd, &out);
  return out;
}

TEST(UserRulesFile, EveryShapeIsWrittenAndReadBackEqual) {
  torvelin::testing::TempDir dir;
  // Neither fresh nor dir exists yet, so the first write has to create both.
  const std::string path = dir.Join("fresh/dir/rules.toml");
  const std::vector<Rule> all = EveryShape();
  for (const Rule& r : all) {
    SCOPED_TRACE(r.Name);
    // Each pass overwrites the file of the pass before, so reading back exactly one rule also
    // shows that nothing of the old list stays.
    ASSERT_FALSE(WriteUserRules(path, {r}));
    auto back = LoadUserRules(path);
    ASSERT_TRUE(back.has_value()) << back.error().Message() << "\n"
                                  << torvelin::testing::ReadFileOrDie(path);
    EXPECT_EQ(Json(*back), Json({r})) << torvelin::testing::ReadFileOrDie(path);
  }
  // The name avoids the word cloud, so the search of the text below can only hit a written Source.
  Rule cloud = Named("never stored");
  cloud.Source = "cloud";
  std::vector<Rule> with_source = all;
  with_source.push_back(cloud);
  ASSERT_FALSE(WriteUserRules(path, with_source));
  const std::string text = torvelin::testing::ReadFileOrDie(path);
  // The header is 64 bytes of first line plus 64 of second line and blank line, so the comparison
  // pins its length as well as its text.
  EXPECT_EQ(text.substr(0, 128), kHeader);
  EXPECT_EQ(text.find("cloud"), std::string::npos) << text;  // the Source is never written
  // An empty mode and an empty kind are written out, not skipped, and each nested table sits two
  // spaces deeper than its parent.
  EXPECT_NE(text.find("\n  [[sync.rules]]\n    name = \"bare\"\n    mode = \"\"\n"
                      "    [sync.rules.match]\n      kind = \"\"\n"),
            std::string::npos)
      << text;
  auto back = LoadUserRules(path);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  // As Source is not stored, the expected list is the written one with that field cleared.
  cloud.Source.clear();
  with_source.back() = cloud;
  EXPECT_EQ(Json(*back), Json(with_source));
  // A second, independent reader catches a file that the writer and the package's own parser would
  // both get wrong in the same way.
  EXPECT_EQ(TomllibNames(path),
            "[\"bare\", \"any kind \\\"quoted\\\" \\\\ back\", \"lists\", \"scope\", \"ephemeral "
            "only\", \"route\", \"assign and mode\", \"manual on\", \"never stored\"]\n");
}

TEST(UserRulesFile, MissingFileAndEmptyList) {
  torvelin::testing::TempDir dir;
  const std::string path = dir.Join("a/b/rules.toml");
  auto none = LoadAllRules(path);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  ASSERT_FALSE(WriteUserRules(path, {Named("x")}));
  // Emptying the list does not remove the file: it keeps its header and an explicit empty array.
  ASSERT_FALSE(UpdateUserRules(path, [](std::vector<Rule>& rules) {
    rules.clear();
    return base::Error();
  }));
  EXPECT_EQ(torvelin::testing::ReadFileOrDie(path),
            std::string(kHeader) + "[sync]\n  rules = []\n");
  EXPECT_TRUE(LoadUserRules(path)->empty());
  EXPECT_EQ(TomllibNames(path), "[]\n");
  // A file that does not parse is the parser's error, and a change refuses to touch it.
  torvelin::testing::WriteFileOrDie(path, "[[sync.rules]]\nname = 1\n");
  auto bad = LoadUserRules(path);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Message().starts_with("syncrules: parse: ")) << bad.error().Message();
  // The change itself would succeed; the error comes from the load before it.
  EXPECT_TRUE(UpdateUserRules(path, [](std::vector<Rule>&) { return base::Error(); }));
  EXPECT_EQ(torvelin::testing::ReadFileOrDie(path), "[[sync.rules]]\nname = 1\n");
  // A refusal of the change leaves the file as it was.
  ASSERT_FALSE(WriteUserRules(path, {Named("x")}));
  const std::string before = torvelin::testing::ReadFileOrDie(path);
  EXPECT_EQ(UpdateUserRules(path,
                            [](std::vector<Rule>& rules) {
                              // The list is edited before the refusal, so an unchanged file shows
                              // that the edit was discarded along with the error.
                              rules.push_back(Named("y"));
                              return base::NewError("no");
                            })
                .Message(),
            "no");
  EXPECT_EQ(torvelin::testing::ReadFileOrDie(path), before);
}

TEST(UserRulesFile, ReservedTagsSummariesAndJournal) {
  struct Case {
    std::vector<std::string> Tags;
    std::string Err;
  } cases[] = {
      {{"Torvelin:x", "team"}, ""},
      {{"ok", "fork-of:abc"},
       "rule \"r\": assign.tags entry \"fork-of:abc\" uses a reserved namespace (torvelin:* / "
       "fork-of:* / device:* / conflict:* are system-only)"},
      {{"device:1", "torvelin:y"},
       "rule \"r\": assign.tags entry \"device:1\" uses a reserved "
       "namespace (torvelin:* / fork-of:* / device:* / conflict:* are "
       "system-only)"},
      {{"conflict:"},
       "rule \"r\": assign.tags entry \"conflict:\" uses a reserved namespace "
       "(torvelin:* / fork-of:* / device:* / conflict:* are system-only)"},
  };
  // In the third case both tags are reserved and the first in tag order is reported. A bare
  // "conflict:" already counts, while "Torvelin:x" passes because of its capital letter.
  for (const Case& c : cases) {
    Rule r = Named("r");
    r.Assign.Tags = c.Tags;
    // The untagged rule in front makes sure the message names the rule that holds the tag, not
    // simply the first one.
    EXPECT_EQ(RejectReservedAssignTags({Named("first"), r}).Message(), c.Err) << c.Tags[0];
  }

  Rule r = Named("s");
  r.Match.Tag = {"a", "b"};
  r.Match.Type = {"skill"};
  r.Route.Agents = {"codex"};
  EXPECT_EQ(SummariseRule(r), "tag=a,b type=skill \u2192codex");
  r.Match.AgentSource = {"kilo"};
  r.Route.Remote = "exclude";
  r.Assign.Tags = {"x", "y"};
  EXPECT_EQ(SummariseRule(r),
            "tag=a,b type=skill agentSource=kilo \u2192codex remote=exclude "
            "assign=x,y");
  Rule kind_only = Named("k");
  // A kind without any other condition does not count as a match in the summary.
  kind_only.Match.Kind = "any";
  EXPECT_EQ(SummariseRule(kind_only), "(catch-all)");

  torvelin::testing::TempDir dir;
  const std::string path = dir.Join("cfg/rules.toml");
  // This call drops its failure, so only the line count checked below shows that both records were
  // appended. The cfg folder does not exist yet either.
  JournalRuleChangeOf(path, "remove", "x");
  JournalRuleChangeOf(path, "edit", "");
  ASSERT_FALSE(JournalRuleChange(path, "add", {{"op", base::RawJSON{"\"a<b\""}}}));
  const std::string lines =
      torvelin::testing::ReadFileOrDie(dir.Join("cfg/logs/rule-changes.jsonl"));
  std::vector<std::string> got;
  for (size_t at = 0; at < lines.size();) {
    size_t nl = lines.find('\n', at);
    got.push_back(lines.substr(at, nl - at));
    at = nl + 1;
  }
  ASSERT_EQ(got.size(), 3u) << lines;
  const std::string tail = "\"rulesFile\":\"" + path + "\"}";
  // {"at":"2026-...Z", ...}: the time in UTC, then the other keys sorted.
  for (const std::string& line : got) {
    ASSERT_TRUE(line.starts_with("{\"at\":\"")) << line;
    const size_t z = line.find("Z\",");
    ASSERT_NE(z, std::string::npos) << line;
    // The opening {"at":" is 7 characters and z is the index of the Z, so the length z + 1 - 7
    // includes it: a 20-character time puts z at 26, and 27 - 7 = 20.
    EXPECT_TRUE(base::ParseRFC3339(line.substr(7, z + 1 - 7)).has_value()) << line;
    EXPECT_TRUE(line.ends_with(tail)) << line;
  }
  // Adding 2 skips the Z and the closing quote, so the compared rest starts at the comma.
  EXPECT_EQ(got[0].substr(got[0].find("Z\",") + 2), ",\"name\":\"x\",\"op\":\"remove\"," + tail);
  EXPECT_EQ(got[1].substr(got[1].find("Z\",") + 2), ",\"op\":\"edit\"," + tail);
  // A caller's field replaces the one of the same name; < > & are escaped.
  EXPECT_EQ(got[2].substr(got[2].find("Z\",") + 2), ",\"op\":\"a\\u003cb\"," + tail);
}

// A child rewrites the file 200 times, between two lists, and is killed at a moment picked by a
// seeded generator: the file always parses, to one of the two lists.
TEST(UserRulesFile, AKilledRewriterLeavesTheOldOrTheNewList) {
  TORVELIN_TEST_ALONE();
  torvelin::testing::TempDir dir;
  const std::string path = dir.Join("rules.toml");
  const std::vector<Rule> a = {Named("a1"), Named("a2")};
  std::vector<Rule> b = EveryShape();
  ASSERT_FALSE(WriteUserRules(path, a));
  // Both ways out use _exit, so the child never returns into the test runner and does not run the
  // exit handlers or flush the buffers it inherited.
  auto rewrite = [&] {
    for (int i = 0; i < 200; ++i) {
      if (UpdateUserRules(path, [&](std::vector<Rule>& rules) {
            // Even passes write b and odd ones a, so a full run ends on a, at pass 199.
            rules = i % 2 == 0 ? b : a;
            return base::Error();
          })) {
        ::_exit(1);
      }
    }
    ::_exit(0);
  };
  // One whole run first: how long the kill window is.
  const auto started = std::chrono::steady_clock::now();
  pid_t pid = ::torvelin::testing::ForkAlone();
  ASSERT_GE(pid, 0);
  if (pid == 0) rewrite();
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const auto run_us = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::steady_clock::now() - started)
                          .count();
  // The fixed seed repeats the generator's sequence, but the delays still scale with the measured
  // run time.
  std::mt19937 rng(87);
  std::uniform_int_distribution<int64_t> when(0, std::max<int64_t>(run_us, 1));
  int seen_a = 0, seen_b = 0;
  for (int round = 0; round < 12; ++round) {
    pid = ::torvelin::testing::ForkAlone();
    ASSERT_GE(pid, 0);
    if (pid == 0) rewrite();
    std::this_thread::sleep_for(std::chrono::microseconds(when(rng)));
    ::kill(pid, SIGKILL);
    // Reaping the child before loading ensures it can no longer write. Its status is not checked,
    // since it may have finished before the signal.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    auto back = LoadUserRules(path);
    ASSERT_TRUE(back.has_value()) << "round " << round << ": " << back.error().Message();
    const std::string got = Json(*back);
    if (got == Json(a)) {
      ++seen_a;
    } else {
      EXPECT_EQ(got, Json(b)) << "round " << round;
      ++seen_b;
    }
  }
  // Which list a kill leaves depends on timing, so neither count is checked by itself.
  EXPECT_EQ(seen_a + seen_b, 12);
}

// Threads of one process and a second process changing the file at once lose nothing.
TEST(UserRulesFile, ConcurrentChangesKeepEveryRule) {
  TORVELIN_TEST_ALONE();
  torvelin::testing::TempDir dir;
  const std::string path = dir.Join("rules.toml");
  // Each writer has its own prefix, so all names differ; the first failed change ends its loop and
  // is reported as false.
  auto add_many = [&](const std::string& prefix) {
    for (int i = 0; i < 25; ++i) {
      if (UpdateUserRules(path, [&](std::vector<Rule>& rules) {
            rules.push_back(Named(prefix + std::to_string(i)));
            return base::Error();
          })) {
        return false;
      }
    }
    return true;
  };
  // The fork comes before the threads start: a child gets only the forking thread, and a mutex
  // held by another would stay locked in it.
  pid_t pid = ::torvelin::testing::ForkAlone();
  ASSERT_GE(pid, 0);
  if (pid == 0) ::_exit(add_many("child-") ? 0 : 1);
  // Each flag is written by one thread and read only after the joins, so no lock is needed.
  bool t1 = false, t2 = false;
  std::thread a([&] { t1 = add_many("a-"); });
  std::thread b([&] { t2 = add_many("b-"); });
  a.join();
  b.join();
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(t1 && t2 && WIFEXITED(status) && WEXITSTATUS(status) == 0);
  auto back = LoadUserRules(path);
  ASSERT_TRUE(back.has_value());
  // Three writers add 25 rules each to a file that did not exist; an overwritten change would
  // leave fewer than 75.
  EXPECT_EQ(back->size(), 75u);
}

}  // namespace
}  // namespace torvelin::userrules
