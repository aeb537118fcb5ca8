/*
 * Checks MergeMCPServersIntoConfigTOML in two ways: by text, that given lines survive unchanged or
 * are gone, and by meaning, through Python's tomllib as a second parser. PythonTrees turns a
 * document into one line of sorted JSON, and RestOf and ServersOf cut that line at its "servers"
 * key. The part outside "mcp_servers" is then compared with the input's and the servers with the
 * rendered table's. The tests need /usr/bin/python3 with the tomllib module.
 */
#include "internal/adapter/codex/config_toml.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/mcp/toml_shape.h"
#include "testing/temp_dir.h"

namespace torvelin::adapter::codex {
namespace {

using ::testing::HasSubstr;
using torvelin::testing::RunCommand;
using torvelin::testing::TempDir;
using torvelin::testing::WriteFileOrDie;

// Python's tomllib reading of text, as sorted JSON: {"rest": <the document without
// mcp_servers>, "servers": <mcp_servers or null>}.
std::string PythonTrees(const std::string& text) {
  TempDir dir;
  WriteFileOrDie(dir.Join("in.toml"), text);
  std::string out;
  // The script stands in single quotes for the shell, so it may hold double quotes only. Popping
  // "mcp_servers" before the dump leaves the other settings in "rest"; sorting the keys makes
  // their order in the file irrelevant, and default=str writes TOML dates, which JSON cannot hold,
  // as strings.
  int rc = RunCommand(
      "/usr/bin/python3 -c 'import json,sys,tomllib; d=tomllib.load(open(sys.argv[1],\"rb\")); "
      "s=d.pop(\"mcp_servers\", None); print(json.dumps({\"rest\": d, \"servers\": s}, "
      "sort_keys=True, default=str))' '" +
          dir.Join("in.toml") + "'",
      &out);
  // tomllib raises on a malformed document and the exit code is then not 0, so this also proves
  // that a merged text is valid TOML.
  EXPECT_EQ(rc, 0) << text;
  return out;
}

// Sorting puts "rest" before "servers": {"rest": {"model": "o3"}, "servers": null} gives {"rest":
// {"model": "o3"}. A key named "servers" among the other settings could cut the text too early, so
// test documents must not use one.
std::string RestOf(const std::string& trees) {
  return trees.substr(0, trees.find(", \"servers\": "));
}
std::string ServersOf(const std::string& trees) {
  // The opening quote is part of the pattern, so the "mcp_servers" key that stays under
  // [profiles.fast] does not match.
  const size_t at = trees.find("\"servers\": ");
  return at == std::string::npos ? "" : trees.substr(at);
}

// The rendered table of one server "gh" with an environment.
std::string Rendered() {
  mcp::Canonical set;
  set.Servers["gh"].Env["GITHUB_TOKEN"] = "ghp_1";
  set.Servers["gh"].Other["command"] = base::JsonValue::String("gh-mcp");
  set.Servers["gh"].Other["args"] = base::JsonValue::Array({base::JsonValue::String("--stdio")});
  auto out = mcp::ToMCPTOML(set);
  EXPECT_TRUE(out.has_value());
  return out.value_or("");
}

TEST(MergeConfigTOML, ReplacesOnlyTheServersAndKeepsEveryOtherLine) {
  const std::string rendered = Rendered();
  struct Case {
    const char* Name;
    std::string Existing;
    std::vector<std::string> KeptLines;  // must appear unchanged in the result
  };
  // The first case holds two decoys that must stay: a server header inside a multi-line string and
  // an "mcp_servers" key that belongs to a profile. Without a final line feed, a header glued to
  // the "o3" line would fail the tomllib parse. The CRLF case expects the new header to end in
  // CRLF too.
  const Case cases[] = {
      {"sections, comments and a string that looks like a header",
       "# Codex settings\n"
       "model = \"o3\"  # the default model\n"
       "approval_policy = \"on-request\"\n"
       "notes = \"\"\"\n[mcp_servers.fake]\ncommand = \"nope\"\n\"\"\"\n"
       "trusted = [\n  \"/src/a\", # first\n  \"/src/b\",\n]\n"
       "\n"
       "# servers written by hand\n"
       "[mcp_servers.old]\n"
       "command = \"old-mcp\"\n"
       "# a note inside the old server\n"
       "[mcp_servers.old.env]\n"
       "OLD = \"1\"\n"
       "\n"
       "# the fast profile\n"
       "[profiles.fast]\n"
       "model = \"o4-mini\"\n"
       "mcp_servers = { not = \"ours\" }\n"
       "[[hooks]]\n"
       "name = 'x'\n",
       {"# Codex settings\n", "model = \"o3\"  # the default model\n",
        "notes = \"\"\"\n[mcp_servers.fake]\ncommand = \"nope\"\n\"\"\"\n",
        "trusted = [\n  \"/src/a\", # first\n  \"/src/b\",\n]\n",
        "# the fast profile\n[profiles.fast]\n", "mcp_servers = { not = \"ours\" }\n",
        "[[hooks]]\nname = 'x'\n"}},
      {"root dotted keys and an inline table",
       "model = \"o3\"\nmcp_servers.a.command = \"a\"\nmcp_servers.b = { command = \"b\" }\n"
       "[tui]\nnotifications = true\n",
       {"model = \"o3\"\n", "[tui]\nnotifications = true\n"}},
      {"quoted header keys", "[\"mcp_servers\" . 'x y']\ncommand = \"q\"\n[tools]\nweb = true\n",
       {"[tools]\nweb = true\n"}},
      {"no servers yet and no final line feed", "model = \"o3\"", {"model = \"o3\""}},
      {"CRLF line endings", "model = \"o3\"\r\n[mcp_servers.x]\r\ncommand = \"x\"\r\n",
       {"model = \"o3\"\r\n", "[mcp_servers.gh]\r\n"}},
  };
  const std::string want_servers = ServersOf(PythonTrees(rendered));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    auto merged = MergeMCPServersIntoConfigTOML(c.Existing, rendered);
    ASSERT_TRUE(merged.has_value()) << merged.error().Message();
    const std::string before = PythonTrees(c.Existing);
    const std::string after = PythonTrees(*merged);
    EXPECT_EQ(RestOf(after), RestOf(before)) << *merged;
    EXPECT_EQ(ServersOf(after), want_servers) << *merged;
    for (const auto& line : c.KeptLines) EXPECT_THAT(*merged, HasSubstr(line)) << *merged;
    // Only the first case has this server and its note; for the others these two checks pass
    // trivially.
    EXPECT_THAT(*merged, ::testing::Not(HasSubstr("old-mcp")));
    EXPECT_THAT(*merged, ::testing::Not(HasSubstr("# a note inside the old server")));
  }
}

// Only the servers that changed are rewritten: an unchanged server keeps its own lines (quoting,
// key order, comments), comments around and behind the servers stay, a removed server goes with
// the comments inside it, a new one comes behind the last server.
TEST(MergeConfigTOML, ServerByServerKeepsUntouchedTablesAndComments) {
  // Single quotes, the double space in args and the trailing comment are there to show a rewrite:
  // the values equal those of "docs" in the set below, so only the spelling could give it away.
  const std::string keep_a =
      "# the docs server, kept as written\n"
      "[mcp_servers.docs]\n"
      "command = 'docs-mcp'   # our own build\n"
      "args = [\"--port\",  \"7\"]\n";
  const std::string existing =
      "model = \"o3\"\n"
      "\n" +
      keep_a +
      "\n"
      "[mcp_servers.gh]\n"
      "command = \"gh-mcp\"\n"
      "# token comes from the env table\n"
      "[mcp_servers.gh.env]\n"
      "GITHUB_TOKEN = \"old\"\n"
      "\n"
      "[mcp_servers.gone]\n"
      "command = \"gone\"  # removed elsewhere\n"
      "\n"
      "# --- end of servers ---\n"
      "[profiles.fast]\n"
      "model = \"o4-mini\"  # fast\n";
  // Against the existing text, "docs" is equal, "gh" has another token, "gone" is left out and
  // "new" is added.
  mcp::Canonical set;
  set.Servers["docs"].Other["command"] = base::JsonValue::String("docs-mcp");
  set.Servers["docs"].Other["args"] =
      base::JsonValue::Array({base::JsonValue::String("--port"), base::JsonValue::String("7")});
  set.Servers["gh"].Other["command"] = base::JsonValue::String("gh-mcp");
  set.Servers["gh"].Env["GITHUB_TOKEN"] = "new";
  set.Servers["new"].Other["command"] = base::JsonValue::String("new-mcp");
  auto rendered = mcp::ToMCPTOML(set);
  ASSERT_TRUE(rendered.has_value());

  auto merged = MergeMCPServersIntoConfigTOML(existing, *rendered);
  ASSERT_TRUE(merged.has_value()) << merged.error().Message();
  EXPECT_EQ(RestOf(PythonTrees(*merged)), RestOf(PythonTrees(existing)));
  EXPECT_EQ(ServersOf(PythonTrees(*merged)), ServersOf(PythonTrees(*rendered)));
  EXPECT_TRUE(merged->starts_with("model = \"o3\"\n\n" + keep_a + "\n")) << *merged;
  EXPECT_THAT(*merged, HasSubstr("\n# --- end of servers ---\n[profiles.fast]\n"
                                 "model = \"o4-mini\"  # fast\n"));
  EXPECT_THAT(*merged, ::testing::Not(HasSubstr("gone")));
  EXPECT_THAT(*merged, ::testing::Not(HasSubstr("token comes from")));  // inside the changed gh
  EXPECT_THAT(*merged, ::testing::Not(HasSubstr("\"old\"")));
  // A missing "new-mcp" gives npos and fails here; a missing end marker would pass, but the check
  // for that marker above has already caught it.
  EXPECT_LT(merged->find("new-mcp"), merged->find("# --- end of servers ---")) << *merged;

  // Nothing changed: the file comes back byte for byte.
  mcp::Canonical same = set;
  // Undoes the three differences, so that the set says what the existing text says. A failed merge
  // would give "" below and so differ from it.
  same.Servers.erase("new");
  same.Servers["gh"].Env["GITHUB_TOKEN"] = "old";
  same.Servers["gone"].Other["command"] = base::JsonValue::String("gone");
  auto same_rendered = mcp::ToMCPTOML(same);
  ASSERT_TRUE(same_rendered.has_value());
  EXPECT_EQ(MergeMCPServersIntoConfigTOML(existing, *same_rendered).value_or(""), existing);
}

TEST(MergeConfigTOML, EmptyMissingAndUnparseable) {
  const std::string rendered = Rendered();
  // The fallback text keeps a failure from passing as a result.
  EXPECT_EQ(MergeMCPServersIntoConfigTOML("", rendered).value_or("<err>"), rendered);

  auto bad = MergeMCPServersIntoConfigTOML("model = \"o3\"\n[mcp_servers\n", rendered);
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.error().Message(),
              HasSubstr("codex: config.toml cannot be parsed; refusing to rewrite it: "));

  // An empty server set leaves no server behind.
  auto none = mcp::ToMCPTOML(mcp::Canonical{});
  ASSERT_TRUE(none.has_value());
  auto cleared =
      MergeMCPServersIntoConfigTOML("model = \"o3\"\n[mcp_servers.x]\ncommand = \"x\"\n", *none);
  ASSERT_TRUE(cleared.has_value());
  EXPECT_THAT(*cleared, HasSubstr("model = \"o3\"\n"));
  EXPECT_THAT(*cleared, ::testing::Not(HasSubstr("[mcp_servers.x]")));
}

}  // namespace
}  // namespace torvelin::adapter::codex
