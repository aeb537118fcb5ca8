#pragma once
// The folders a walk of Codex's sessions reports, for the tests of what it remembers.

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "internal/adapter/codex/adapter.h"

namespace torvelin::adapter::codex::testutil {

// The folders one ProjectDirs walk of codex reports (a failed walk fails the test).
inline std::set<std::string> WalkedProjectDirs(Adapter& codex) {
  std::set<std::string> out;
  auto dirs = codex.ProjectDirs();
  EXPECT_TRUE(dirs.has_value());
  if (dirs) {
    for (const auto& p : *dirs) out.insert(p.Path);
  }
  return out;
}

}  // namespace torvelin::adapter::codex::testutil
