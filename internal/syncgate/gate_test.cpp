#include "internal/syncgate/gate.h"

#include <gtest/gtest.h>

namespace torvelin::syncgate {
namespace {

TEST(GateTest, AgentEntryWinsOverAllAndAbsentGateEnablesEverything) {
  struct Case {
    const char* name;
    std::shared_ptr<const Gate> gate;
    std::map<std::string, bool> want;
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
    for (const auto& [agent, want] : c.want) {
      SCOPED_TRACE(std::string(c.name) + " / " + agent);
      EXPECT_EQ(Enabled(c.gate, agent), want);
    }
  }
}

TEST(GateTest, GateKeepsItsConfigurationWhenTheSourceChanges) {
  Config settings{.All = false, .Agents = {{"codex", true}}};
  auto gate = New(settings);
  settings.Agents["codex"] = false;
  settings.All = true;
  EXPECT_TRUE(Enabled(gate, "codex"));
  EXPECT_FALSE(Enabled(gate, "kilo"));
}

}  // namespace
}  // namespace torvelin::syncgate
