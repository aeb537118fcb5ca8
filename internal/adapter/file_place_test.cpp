/*
 * Checks the places of global and project files against a small folder tree, as a table of
 * computed and expected values. No registry is passed, so the project cases cover the working tree
 * and the fallbacks after it.
 */
#include "internal/adapter/file_place.h"

#include <gtest/gtest.h>

#include "internal/base/file_util.h"
#include "testing/temp_dir.h"

namespace torvelin::adapter {
namespace {

TEST(FilePlace, GlobalAndProjectFiles) {
  testing::TempDir tmp;
  // The agent home outside home is reported by its real path, so a temporary folder reached
  // through a link would not match the expected strings.
  const std::string root = testing::RealPath(tmp.path());
  const std::string home = root + "/home";
  const std::string codex_home = root + "/elsewhere/codex";
  // Only folders are made, because the files named below need not exist to be placed. The .git
  // folder makes repo a working tree; without it src would be the answer.
  for (const char* d : {"/home/.claude/skills/x", "/home/work/repo/.git", "/home/work/repo/src",
                        "/home/work/plain/.claude/skills/y", "/elsewhere/codex"}) {
    ASSERT_FALSE(base::MkdirAll(root + d, 0700));
  }
  // The table calls the functions while it is being built, so it has to come after the folders.
  struct Case {
    const char* Name;
    agentfile::Place Got;
    agentfile::Place Want;
  } cases[] = {
      {"a global memory",
       GlobalFilePlace(home, home + "/.claude/CLAUDE.md"),
       {home + "/.claude", {home}}},
      {"a global skill",
       GlobalFilePlace(home, home + "/.claude/skills/x/SKILL.md"),
       {home + "/.claude", {home}}},
      {"a file directly in home", GlobalFilePlace(home, home + "/.claude.json"), {home, {home}}},
      {"an agent home set elsewhere",
       GlobalFilePlace(home, codex_home + "/AGENTS.md", codex_home),
       {codex_home, {home, codex_home}}},
      {"a global path outside home", GlobalFilePlace(home, root + "/x/AGENTS.md"),
       agentfile::Strict(root + "/x")},
      {"a file of a repository", ProjectFilePlace(home, home + "/work/repo/src/CLAUDE.md", nullptr),
       agentfile::Confined(home + "/work/repo")},
      {"a skill of a plain folder",
       ProjectFilePlace(home, home + "/work/plain/.claude/skills/y/SKILL.md", nullptr),
       agentfile::Confined(home + "/work/plain")},
      {"a memory of a plain folder",
       ProjectFilePlace(home, home + "/work/plain/CLAUDE.md", nullptr),
       agentfile::Confined(home + "/work/plain")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(c.Got.Folder, c.Want.Folder);
    EXPECT_EQ(c.Got.LinksWithin, c.Want.LinksWithin);
  }
}

}  // namespace
}  // namespace torvelin::adapter
