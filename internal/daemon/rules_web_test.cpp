/*
 * Tests the rules endpoints end to end: curl, a separate process, talks to a loopback server whose
 * handler works through RulesWebAccessor on a rules file in a temporary home. Answers are checked
 * by status and body, and the file and the journal are read back to see what the requests left
 * behind. The fixture fills in just the rules path and the cloud store. Within the long test the
 * requests build on one another, so moving, adding or removing a change also alters later
 * expectations, the journal's list among them.
 */
#include "internal/daemon/rules_web.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "internal/base/file_util.h"
#include "internal/base/json_value.h"
#include "internal/daemon/rules_wiring.h"
#include "internal/daemon/web_test_util.h"
#include "internal/userrules/user_rules.h"
#include "testing/temp_dir.h"

namespace torvelin::daemon {
namespace {

using syncrules::Rule;

// Fields other than the name and the agents keep their defaults.
Rule R(std::string name, std::vector<std::string> agents = {}) {
  Rule r;
  r.Name = std::move(name);
  r.Route.Agents = std::move(agents);
  return r;
}

// Status stays 0 when the output of curl cannot be split, which matches no HTTP status a test
// expects.
struct Reply {
  int Status = 0;
  std::string Body;
};

// One request by curl to the loopback server.
Reply Curl(int port, const std::string& body_file, const std::string& method,
           const std::string& path, const std::string& body) {
  FILE* f = std::fopen(body_file.c_str(), "wb");
  // The body travels in a file, so its quotes and brackets do not pass through the shell.
  std::fwrite(body.data(), 1, body.size(), f);
  std::fclose(f);
  // The -w option prints a newline and the status after the body, so the last newline in the
  // output is the divider: "[]", newline, "200" gives Body "[]" and Status 200.
  std::string cmd = "/usr/bin/curl -s -X " + method + " -w '\\n%{http_code}' ";
  if (!body.empty()) cmd += "-H 'Content-Type: application/json' --data-binary @" + body_file + " ";
  cmd += "'http://127.0.0.1:" + std::to_string(port) + path + "'";
  std::string out;
  torvelin::testing::RunCommand(cmd, &out);
  std::remove(body_file.c_str());
  Reply r;
  const size_t nl = out.rfind('\n');
  if (nl == std::string::npos) return r;
  r.Status = std::atoi(out.c_str() + nl + 1);
  r.Body = out.substr(0, nl);
  // Drops one newline that ends the body itself, so that bodies compare equal to plain encoder
  // output.
  if (!r.Body.empty() && r.Body.back() == '\n') r.Body.pop_back();
  return r;
}

// When there is no error text, the result starts with "<". The refusals loop relies on that mark
// for the cases that give no exact message.
std::string ErrorOf(const std::string& body) {
  auto v = base::ParseJson(body);
  if (!v) return "<not json: " + body + ">";
  const base::JsonValue* e = v->Find("error");
  return e != nullptr && e->IsString() ? e->AsString() : "<no error: " + body + ">";
}

// The names and sources of a listing, as "name/source" joined by spaces.
std::string NamesOf(const std::string& body) {
  auto v = base::ParseJson(body);
  if (!v || !v->IsArray()) return "<not a list: " + body + ">";
  std::string out;
  for (const base::JsonValue& r : v->Items()) {
    if (!out.empty()) out += " ";
    out += r.Find("Name")->AsString() + "/" +
           (r.Find("Source") != nullptr ? r.Find("Source")->AsString() : "-");
  }
  return out;
}

// The members depend on one another in the order they are declared. They are destroyed in reverse,
// so the server goes first, while the handler, the dependencies and the cloud store it uses still
// exist.
class RulesWebTest : public ::testing::Test {
 protected:
  Reply Do(const std::string& method, const std::string& path, const std::string& body = "") {
    return Curl(server_.Port(), home_.Join("body.json"), method, path, body);
  }
  std::string File() {
    auto data = base::ReadFile(path_);
    return data ? *data : "<none>";
  }

  // Every field the handler reads is set before the server's threads start (the members below
  // are built in order), not in SetUp: the requests reach the server through curl, another
  // process, which orders nothing for the threads.
  torvelin::testing::TempDir home_;
  std::string path_ = home_.Join(".torvelin/rules.toml");
  CloudRuleStore cloud_;
  WebAPIDeps deps_;
  // The lambda exists for its side effect: it fills deps_ after that member is built and before
  // handler_ is. The bool itself carries nothing.
  bool deps_set_ = [this] {
    deps_.RulesPath = path_;
    deps_.CloudRules = &cloud_;
    return true;
  }();
  // The accessor keeps a reference to deps_ and no copy, so deps_ must outlive the handler.
  web::api::RulesHandler handler_{std::make_shared<RulesWebAccessor>(deps_)};
  testutil::LoopbackServer server_{handler_};
};

// A rules file that does not exist counts as an empty list: the answer is 200 with an empty array.
TEST_F(RulesWebTest, NoFileAndNoRelayRulesListNothing) {
  ASSERT_TRUE(server_.Ok());
  Reply r = Do("GET", "/api/rules");
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(r.Body, "[]");
}

TEST_F(RulesWebTest, EdgeCasesWithRelayRules) {
  ASSERT_TRUE(server_.Ok());
  cloud_.Set({R("shared", {"hermes"}), R("cloud-only", {"kilo"})});
  Rule mine = R("mine", {"codex"});
  mine.Match.Tag = {"a"};
  mine.Match.Path = "notes/*";
  mine.Route.IncludeSecrets = true;
  mine.Route.HistoricalSyncDepth = {{"codex", 3}};
  // The order in the file is shared, mine, presets, which is why the rule read back at index 1
  // further down is "mine".
  ASSERT_FALSE(userrules::WriteUserRules(path_, {R("shared", {"codex"}), mine, R("presets")}));

  // The relay's rule shadows the user's of the same name, which lists once, as the relay's.
  Reply list = Do("GET", "/api/rules");
  EXPECT_EQ(list.Status, 200);
  // User rules come first, without the shadowed one, then the cloud rules in their own order.
  EXPECT_EQ(NamesOf(list.Body), "mine/local presets/local shared/cloud cloud-only/cloud");
  EXPECT_NE(list.Body.find(R"("Name":"shared","Match")"), std::string::npos);
  // The agent hermes belongs to the cloud rule; the user's "shared" names codex, so this shows
  // which of the two was listed.
  EXPECT_NE(list.Body.find(R"("Route":{"agents":["hermes"]})"), std::string::npos) << list.Body;

  const std::string read_only =
      "rule \"shared\" is synced from the cloud and is read-only on this device; edit it in the "
      "cloud portal";
  const std::string reserved =
      "rule \"x\": assign.tags entry \"fork-of:abc\" uses a reserved namespace (torvelin:* / "
      "fork-of:* / device:* / conflict:* are system-only)";
  // Every refusal leaves the file as it was.
  struct Case {
    // An empty Error means that some error text must be present but its wording is not pinned.
    std::string Method, Path, Body;
    int Status;
    std::string Error;
  } refusals[] = {
      {"POST", "/api/rules", R"({"Name":"shared"})", 400, read_only},
      {"PATCH", "/api/rules/shared", R"({"Mode":"manual"})", 400, read_only},
      {"DELETE", "/api/rules/shared", "", 400, read_only},
      {"POST", "/api/rules", R"({"name":"mine"})", 400, "rule \"mine\" already exists"},
      {"POST", "/api/rules", R"({"Name":"x","Assign":{"tags":["ok","fork-of:abc"]}})", 400,
       reserved},
      {"POST", "/api/rules", R"({"Mode":"live"})", 400, "rule name is required"},
      {"POST", "/api/rules", R"({"Name":"x","Route":{"skillMode":"exact"}})", 400,
       "syncrules: rule \"x\": invalid route.skillMode \"exact\" (allowed: \"lossy\", \"strict\")"},
      {"POST", "/api/rules", R"({"Name":"x","Route":{"remote":"include"}})", 400, ""},
      {"POST", "/api/rules", R"({"Name":"x","Match":{"size":">1MB"}})", 400,
       "syncrules: rule \"x\": match.size not supported in V1"},
      {"POST", "/api/rules", R"({"Name":"x","Match":{"branchName":"(unclosed"}})", 400, ""},
      {"POST", "/api/rules", R"({"Name":"x","Mode":"sometimes"})", 400, ""},
      {"POST", "/api/rules", R"({"Name":5})", 400,
       "invalid JSON: json: cannot unmarshal number into field Name of type string"},
      {"POST", "/api/rules", R"({"Name":"x","Route":{"agents":"codex"}})", 400,
       "invalid JSON: json: cannot unmarshal string into field Route.agents of type []string"},
      {"POST", "/api/rules", "{not json", 400, ""},
      {"PATCH", "/api/rules/mine", R"({"Route":{"includeSecrets":"yes"}})", 400, ""},
      {"PATCH", "/api/rules/mine", R"({"Route":{"skillMode":"exact"}})", 400, ""},
      {"DELETE", "/api/rules/default-all-to-all", "", 400,
       "rule \"default-all-to-all\" is a shipped default; cannot delete (override instead)"},
      {"DELETE", "/api/rules/nope", "", 404, "rule not found: nope"},
      {"PATCH", "/api/rules/nope", R"({"Mode":"manual"})", 404, "rule not found: nope"},
      {"GET", "/api/rules/nope", "", 404, "rule not found: nope"},
  };
  for (const Case& c : refusals) {
    SCOPED_TRACE(c.Method + " " + c.Path + " " + c.Body);
    // Taken anew for each case, so a refusal that writes is reported under its own trace and does
    // not fail the cases after it.
    const std::string before = File();
    Reply r = Do(c.Method, c.Path, c.Body);
    EXPECT_EQ(r.Status, c.Status) << r.Body;
    if (!c.Error.empty()) {
      EXPECT_EQ(ErrorOf(r.Body), c.Error);
    } else {
      EXPECT_FALSE(ErrorOf(r.Body).starts_with("<")) << r.Body;
    }
    EXPECT_EQ(File(), before);
  }
  EXPECT_TRUE(ErrorOf(Do("POST", "/api/rules", "{not json").Body).starts_with("invalid JSON: "));

  // The presets route wins over a rule named presets, which is still changed and deleted through
  // its own route.
  Reply presets = Do("GET", "/api/rules/presets");
  EXPECT_EQ(presets.Status, 200);
  auto catalog = base::ParseJson(presets.Body);
  ASSERT_TRUE(catalog && catalog->IsArray()) << presets.Body;
  // The catalog has six entries; the last is the starter set with five rules, the first of which
  // is posted further down.
  ASSERT_EQ(catalog->Items().size(), 6u);
  EXPECT_EQ(catalog->Items()[5].Find("id")->AsString(), "recommended-starter-set");
  EXPECT_EQ(catalog->Items()[5].Find("rules")->Items().size(), 5u);
  Reply patched = Do("PATCH", "/api/rules/presets", R"({"Mode":"manual"})");
  EXPECT_EQ(patched.Status, 200) << patched.Body;
  EXPECT_NE(patched.Body.find(R"("Name":"presets")"), std::string::npos);

  // A change holding only the mode changes only the mode, and never the name.
  Reply mode = Do("PATCH", "/api/rules/mine", R"({"Mode":"manual","Name":"other"})");
  EXPECT_EQ(mode.Status, 200) << mode.Body;
  // null clears a list, a flag and a table and leaves a text and a nested object; a table of
  // numbers gains entries; a list is replaced whole.
  Reply merged = Do("PATCH", "/api/rules/mine",
                    R"({"Match":{"tag":null,"path":null},"Assign":null,)"
                    R"("Route":{"includeSecrets":null,"historicalSyncDepth":{"kilo":1},)"
                    R"("agents":["kilo","codex"]}})");
  EXPECT_EQ(merged.Status, 200) << merged.Body;
  auto back = userrules::LoadUserRules(path_);
  ASSERT_TRUE(back.has_value());
  // Still three rules: the changes replaced rules in place and appended nothing.
  ASSERT_EQ(back->size(), 3u);
  Rule want = mine;
  want.Mode = "manual";
  want.Match.Tag.clear();
  want.Route.IncludeSecrets.reset();
  want.Route.HistoricalSyncDepth["kilo"] = 1;
  want.Route.Agents = {"kilo", "codex"};
  EXPECT_EQ(*base::EncodeJson((*back)[1]), *base::EncodeJson(want));
  Reply got = Do("GET", "/api/rules/mine");
  EXPECT_EQ(got.Status, 200);
  // Source is not stored in the file; the listing behind GET adds it, so it is set after the
  // comparison with the file.
  want.Source = "local";
  EXPECT_EQ(got.Body, *base::EncodeJson(want));
  EXPECT_EQ(Do("GET", "/api/rules/mine").Body, merged.Body);
  // Null for a nested object changes nothing in the rule, but the request still succeeds and is
  // journaled as an edit.
  EXPECT_EQ(Do("PATCH", "/api/rules/mine", R"({"Route":null,"Match":null})").Body, merged.Body);

  EXPECT_EQ(Do("DELETE", "/api/rules/presets").Status, 204);
  // With the rule gone, the path still answers, since GET here serves the preset catalog.
  EXPECT_EQ(Do("GET", "/api/rules/presets").Status, 200);

  // The starter set's first rule, posted twice: the second is refused and writes nothing.
  const std::string first = *base::EncodeJson(catalog->Items()[0].Find("rules")->Items()[0]);
  Reply created = Do("POST", "/api/rules", first);
  EXPECT_EQ(created.Status, 201) << created.Body;
  const std::string after_first = File();
  Reply again = Do("POST", "/api/rules", first);
  EXPECT_EQ(again.Status, 400);
  EXPECT_EQ(ErrorOf(again.Body), "rule \"default-all-to-all\" already exists");
  EXPECT_EQ(File(), after_first);
  // Once in the file, a preset's name is an ordinary user rule.
  EXPECT_EQ(Do("PATCH", "/api/rules/default-all-to-all", R"({"Mode":"manual"})").Status, 200);

  // The journal: one line per change made, in order.
  const std::string journal =
      torvelin::testing::ReadFileOrDie(home_.Join(".torvelin/logs/rule-changes.jsonl"));
  std::vector<std::string> ops;
  // The searched text is 6 characters long, so the value starts at at + 6 and runs to the next
  // quote. With a match at 10 and the closing quote at 20, the length is 20 - 10 - 6 = 4, as for
  // "edit". The same step of 6 moves past the match.
  for (size_t at = 0; (at = journal.find("\"op\":\"", at)) != std::string::npos; at += 6) {
    ops.push_back(journal.substr(at + 6, journal.find('"', at + 6) - at - 6));
  }
  // Four edits (one of presets, three of mine), the removal of presets, then the add and edit of
  // the preset rule. The refused requests, the second add among them, left no line.
  EXPECT_EQ(ops,
            (std::vector<std::string>{"edit", "edit", "edit", "edit", "remove", "add", "edit"}));
  EXPECT_NE(journal.find("\",\"name\":\"presets\",\"op\":\"remove\",\"rulesFile\":"),
            std::string::npos)
      << journal;
}

// The key "mood" is unknown, which makes the whole file fail to load, though the rest of it is
// well formed.
TEST_F(RulesWebTest, AHandEditedFileThatDoesNotParse) {
  ASSERT_TRUE(server_.Ok());
  ASSERT_FALSE(base::MkdirAll(home_.Join(".torvelin"), 0755));
  torvelin::testing::WriteFileOrDie(path_, "[[sync.rules]]\nname = \"a\"\nmood = \"x\"\n");
  // GET meets the parse error while listing and answers 500. POST and DELETE meet it inside the
  // locked file change and answer 400.
  struct Case {
    std::string Method, Path, Body;
    int Status;
  } cases[] = {
      {"GET", "/api/rules", "", 500},
      {"GET", "/api/rules/a", "", 500},
      {"PATCH", "/api/rules/a", R"({"Mode":"manual"})", 500},
      {"POST", "/api/rules", R"({"Name":"b"})", 400},
      {"DELETE", "/api/rules/a", "", 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Method + " " + c.Path);
    Reply r = Do(c.Method, c.Path, c.Body);
    EXPECT_EQ(r.Status, c.Status);
    EXPECT_TRUE(ErrorOf(r.Body).starts_with("syncrules: parse: unrecognized key(s): ")) << r.Body;
  }
  // The preset catalog does not depend on the user's file, so it stays available while that file
  // is broken.
  EXPECT_EQ(Do("GET", "/api/rules/presets").Status, 200);
  // The refused changes must not rewrite the file, or the user's hand edit would be lost.
  EXPECT_EQ(File(), "[[sync.rules]]\nname = \"a\"\nmood = \"x\"\n");
}

}  // namespace
}  // namespace torvelin::daemon
