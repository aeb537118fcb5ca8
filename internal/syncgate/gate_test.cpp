/*
 * Checks the gate through the free functions New and Enabled: first a table of gates with the
 * answer wanted for each agent, then a gate whose source settings change after it was built.
 */
#include "internal/syncgate/gate.h"

#include <gtest/gtest.h>

namespace torvelin::syncgate {
namespace {

TEST(GateTest, AgentEntryWinsOverAllAndAbsentGateEnablesEverything) {
  struct Case {
    const char* Name;
    std::shared_ptr<const Gate> Given;  // the gate as stored; null when absent
    std::map<std::string, bool> Want;
  };
  const Case cases[] = {
      {"absent", nullptr, {{"codex", true}, {"kilo", true}, {"", true}}},
      {"all off, codex on",
       New({.All = false, .Agents = {{"codex", true}}}),
       {{"codex", true}, {"kilo", false}, {"claude-code", false}}},
      {"all on, kilo off",
       New({.All = true, .Agents = {{"kilo", false}}}),
       {{"codex", true}, {"kilo", false}, {"claude-code", true}}},
      {"names are exact", New({.All = false, .Agents = {{"codex", true}}}), {{"Codex", false}}},
  };
  for (const Case& c : cases) {
    for (const auto& [agent, want] : c.Want) {
      SCOPED_TRACE(std::string(c.Name) + " / " + agent);
      EXPECT_EQ(Enabled(c.Given, agent), want);
    }
  }
}

TEST(GateTest, GateKeepsItsConfigurationWhenTheSourceChanges) {
  Config settings{.All = false, .Agents = {{"codex", true}}};
  auto gate = New(settings);
  // Both edits would flip the answers below if the gate shared this record: codex would turn off
  // through its own entry, and kilo, which has none, on through All.
  settings.Agents["codex"] = false;
  settings.All = true;
  EXPECT_TRUE(Enabled(gate, "codex"));
  EXPECT_FALSE(Enabled(gate, "kilo"));
}

}  // namespace
}  // namespace torvelin::syncgate
