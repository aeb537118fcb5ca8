/*
 * Checks the name tables and the rewriting in both directions. The first test compares the tables
 * of four agents with one shared grid and sends their names through Normalize and Denormalize; the
 * second runs single inputs whose result shows which values are rewritten and which come back
 * unchanged.
 */
#include "internal/adapter/skilldialect/dialect.h"

#include <gtest/gtest.h>

namespace torvelin::adapter::skilldialect {
namespace {

// The body repeats the key with "Bash" below the closing fence, so each comparison also shows that
// text outside the front matter stays. The value follows the colon directly, so callers supply the
// leading space.
std::string Skill(const std::string& value) {
  return "---\nname: s\nallowed-tools:" + value + "\n---\nbody allowed-tools: Bash\n";
}

TEST(SkillDialect, TablesPerAgent) {
  struct Row {
    // One token and its name per agent; an empty string marks a token the agent has no name for.
    std::string Token, Claude, Codex, Kilo, Hermes;
  };
  const Row rows[] = {
      {"tcf.exec", "Bash", "exec_command", "bash", "exec_command"},
      {"tcf.read", "Read", "", "read", "read"},
      {"tcf.write", "Write", "", "write", "write"},
      {"tcf.edit", "Edit", "apply_patch", "apply_patch", "apply_patch"},
      {"tcf.grep", "Grep", "", "grep", ""},
      {"tcf.glob", "Glob", "", "", ""},
      {"tcf.web-search", "WebSearch", "web_search", "", "web_search"},
      {"tcf.web-fetch", "WebFetch", "", "", ""},
      {"tcf.todo", "TodoWrite", "", "todowrite", ""},
      {"tcf.task", "Task", "", "task", ""},
  };
  // Asserted rather than expected, since the loop below uses the row index to read
  // kCanonicalTokens too.
  ASSERT_EQ(std::size(rows), std::size(kCanonicalTokens));
  // Pointers to members pick the grid column, so one loop serves all four agents.
  const std::pair<std::string, std::string Row::*> agents[] = {{"claude-code", &Row::Claude},
                                                               {"codex", &Row::Codex},
                                                               {"kilo", &Row::Kilo},
                                                               {"hermes", &Row::Hermes}};
  for (const auto& [agent, column] : agents) {
    SCOPED_TRACE(agent);
    auto table = DialectTable(agent);
    ASSERT_TRUE(table.has_value());
    std::map<std::string, std::string> want;
    for (size_t i = 0; i < std::size(rows); ++i) {
      EXPECT_EQ(rows[i].Token, kCanonicalTokens[i]);
      // Empty cells are left out, so the comparison also fails when a table has a token it should
      // lack.
      if (!(rows[i].*column).empty()) want[rows[i].Token] = rows[i].*column;
    }
    EXPECT_EQ(*table, want);
    // Every name maps to its token and back.
    for (const auto& [token, name] : want) {
      SCOPED_TRACE(name);
      EXPECT_EQ(Normalize(agent, Skill(" " + name)), Skill(" " + token));
      EXPECT_EQ(Denormalize(agent, Skill(" " + token)), Skill(" " + name));
    }
  }
  // An empty table and no table are different answers: openclaw is known but has no names,
  // plugin-x is not known.
  ASSERT_TRUE(DialectTable("openclaw").has_value());
  EXPECT_TRUE(DialectTable("openclaw")->empty());
  EXPECT_FALSE(DialectTable("plugin-x").has_value());
}

TEST(SkillDialect, RewritesOnlyAPlainSingleValue) {
  struct Case {
    std::string Name;
    std::string Agent;
    bool Normalize;
    std::string In;
    std::string Want;
  };
  // With two candidate lines neither is changed, not even the first.
  const std::string two_lines = "---\nallowed-tools: Bash\nallowed-tools: Read\n---\n";
  // Several rows mix a name that maps with one that does not, as " Read, Write" does: "Read," with
  // its comma is a different token, while Write becomes tcf.write.
  const Case cases[] = {
      {"argument kept, spacing kept", "claude-code", true, Skill(" Bash(git:*)  Read Other"),
       Skill(" tcf.exec(git:*)  tcf.read Other")},
      {"into codex: unmapped tokens stay canonical", "codex", false,
       Skill(" tcf.exec(git:*) tcf.read"), Skill(" exec_command(git:*) tcf.read")},
      {"comma makes another token", "claude-code", true, Skill(" Read, Write"),
       Skill(" Read, tcf.write")},
      {"canonical names are not normalised", "codex", true, Skill(" tcf.exec exec_command"),
       Skill(" tcf.exec tcf.exec")},
      {"agent names are not denormalised", "claude-code", false, Skill(" Bash tcf.exec"),
       Skill(" Bash Bash")},
      {"bracketed list", "claude-code", true, Skill(" [Bash, Read]"), Skill(" [Bash, Read]")},
      {"quoted", "claude-code", true, Skill(" \"Bash\""), Skill(" \"Bash\"")},
      {"comment", "claude-code", true, Skill(" Bash # shell"), Skill(" Bash # shell")},
      {"empty value", "claude-code", true, Skill("   "), Skill("   ")},
      {"two allowed-tools lines", "claude-code", true, two_lines, two_lines},
      {"carriage return on the opening line", "claude-code", true,
       "---\r\nallowed-tools: Bash\n---\n", "---\r\nallowed-tools: Bash\n---\n"},
      {"front matter never closed", "claude-code", true, "---\nallowed-tools: Bash\n",
       "---\nallowed-tools: Bash\n"},
      {"outside the front matter", "claude-code", true, "x\n---\nallowed-tools: Bash\n---\n",
       "x\n---\nallowed-tools: Bash\n---\n"},
      {"unknown agent", "plugin-x", true, Skill(" Bash"), Skill(" Bash")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(c.Normalize ? Normalize(c.Agent, c.In) : Denormalize(c.Agent, c.In), c.Want);
  }
}

}  // namespace
}  // namespace torvelin::adapter::skilldialect
