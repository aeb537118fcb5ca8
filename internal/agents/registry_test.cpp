#include "internal/agents/registry.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "internal/adapter/claudecode/claudecode.h"
#include "internal/adapter/codex/adapter.h"
#include "internal/adapter/hermes/hermes.h"
#include "internal/adapter/kilo/kilo.h"
#include "internal/adapter/openclaw/openclaw.h"
#include "internal/secrets/adapter_views.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace torvelin::agents {
namespace {

TEST(RegistryTest, TableIsConsistent) {
  std::set<std::string> ids;
  std::set<int> ranks;
  for (const Agent& a : All()) {
    SCOPED_TRACE(std::string(a.ID));
    EXPECT_TRUE(ids.insert(std::string(a.ID)).second) << "duplicate ID";
    EXPECT_TRUE(ranks.insert(a.ListRank).second) << "duplicate ListRank";
    EXPECT_FALSE(a.DisplayName.empty());
    if (!a.InBuild()) continue;
    // A built adapter answers to its row's ID, with and without the daemon's settings.
    for (bool daemon : {false, true}) {
      BuildOptions o;
      o.Daemon = daemon;
      std::unique_ptr<adapter::Adapter> built = a.Build(o);
      ASSERT_NE(built, nullptr);
      EXPECT_EQ(built->Name(), a.ID);
      EXPECT_EQ(built->Capabilities().Name, a.ID);
    }
  }
  EXPECT_EQ(IDs(),
            (std::vector<std::string>{"claude-code", "codex", "kilo", "hermes", "openclaw"}));
  EXPECT_EQ(ListedIDs(),
            (std::vector<std::string>{"claude-code", "codex", "hermes", "openclaw", "kilo"}));
}

TEST(RegistryTest, BuildNamesUnknownAndAbsentAgents) {
  struct Case {
    std::string ID;
    std::string Error;  // empty: builds
  } cases[] = {
      {"codex", ""},
      {"claude-code", ""},
      {"kilo", ""},
      {"openclaw", ""},
      {"Codex", "unknown adapter \"Codex\""},
      {"", "unknown adapter \"\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ID);
    auto built = Build(c.ID, BuildOptions{});
    if (c.Error.empty()) {
      ASSERT_TRUE(built.has_value()) << built.error().Message();
      EXPECT_EQ((*built)->Name(), c.ID);
    } else {
      ASSERT_FALSE(built.has_value());
      EXPECT_EQ(built.error().Message(), c.Error);
    }
  }
}

// The registry is the only place outside the adapters that spells an agent's ID: a list or a
// name check anywhere else would have to be found and edited for every new agent. Tests and the
// adapter packages (each spells its own name and its peers') are exempt.
TEST(RegistryTest, NoOtherCodeSpellsAnAgentID) {
  namespace fs = std::filesystem;
  const fs::path src = TV_SOURCE_DIR;
  std::vector<std::string> quoted;
  for (const Agent& a : All()) quoted.push_back("\"" + std::string(a.ID) + "\"");
  std::vector<std::string> found;
  for (const char* top : {"cmd", "internal"}) {
    for (const auto& e : fs::recursive_directory_iterator(src / top)) {
      if (!e.is_regular_file()) continue;
      const std::string rel = fs::relative(e.path(), src).generic_string();
      const std::string ext = e.path().extension().string();
      if (ext != ".cpp" && ext != ".h") continue;
      if (rel.starts_with("internal/adapter/") || rel.starts_with("internal/agents/")) continue;
      if (rel.ends_with("_test.cpp") || rel.find("test_util") != std::string::npos) continue;
      std::ifstream in(e.path());
      std::string line;
      for (int n = 1; std::getline(in, line); ++n) {
        for (const std::string& q : quoted) {
          if (line.find(q) != std::string::npos) {
            found.push_back(rel + ":" + std::to_string(n) + ": " + line);
            break;
          }
        }
      }
    }
  }
  std::ostringstream list;
  for (const std::string& f : found) list << "\n  " << f;
  EXPECT_TRUE(found.empty()) << "agent IDs spelled outside the registry:" << list.str();
}

// What a one-shot command gets for each agent: an adapter on its native home below HOME, the
// command's secrets root in place of the constructor's store, the opaque conversation form and
// no project registry.
TEST(RegistryTest, CommandsGetOneShotAdaptersOnTheirNativeHomes) {
  torvelin::testing::TempDir home;
  torvelin::testing::ScopedEnv at_home("HOME", home.path());
  const std::string secrets = home.Join("elsewhere/secrets");
  const std::string codex_home = home.Join("codex-home");
  BuildOptions o;
  o.SecretsRoot = secrets;

  auto cc = Build("claude-code", o);
  ASSERT_TRUE(cc) << cc.error().Message();
  auto* claude = dynamic_cast<adapter::claudecode::Adapter*>(cc->get());
  ASSERT_NE(claude, nullptr);
  EXPECT_EQ(claude->HomeDir, home.path());
  ASSERT_NE(claude->SecretsStore, nullptr);
  EXPECT_EQ(claude->SecretsStore->GetStore().Root, secrets);
  EXPECT_FALSE(claude->CanonicalConversations);
  EXPECT_FALSE(claude->RepairForkedMirrors);
  EXPECT_EQ(claude->Registry, nullptr);

  {
    torvelin::testing::ScopedEnv codex_env("CODEX_HOME", codex_home);
    auto cx = Build("codex", o);
    ASSERT_TRUE(cx) << cx.error().Message();
    auto* codex = dynamic_cast<adapter::codex::Adapter*>(cx->get());
    ASSERT_NE(codex, nullptr);
    EXPECT_EQ(codex->HomeDir, home.path());
    EXPECT_EQ(codex->CodexDir(), codex_home);
    EXPECT_FALSE(codex->CanonicalConversations);
    EXPECT_EQ(codex->Registry, nullptr);
    // Pointed at a staged home (convert), Codex stays inside it whatever $CODEX_HOME names.
    Find("codex")->PointAtHome(*codex, home.Join("stage"));
    EXPECT_EQ(codex->CodexDir(), home.Join("stage/.codex"));
  }

  auto hm = Build("hermes", o);
  ASSERT_TRUE(hm) << hm.error().Message();
  auto* hermes = dynamic_cast<adapter::hermes::Adapter*>(hm->get());
  ASSERT_NE(hermes, nullptr);
  EXPECT_EQ(hermes->HomeDir, home.path());
  ASSERT_NE(hermes->SecretsStore, nullptr);
  EXPECT_EQ(hermes->SecretsStore->GetStore().Root, secrets);
  EXPECT_EQ(hermes->Registry, nullptr);

  auto kl = Build("kilo", o);
  ASSERT_TRUE(kl) << kl.error().Message();
  auto* kilo = dynamic_cast<adapter::kilo::Adapter*>(kl->get());
  ASSERT_NE(kilo, nullptr);
  EXPECT_EQ(kilo->HomeDir, home.path());
  ASSERT_NE(kilo->SecretsStore, nullptr);
  EXPECT_EQ(kilo->SecretsStore->GetStore().Root, secrets);

  auto oc = Build("openclaw", o);
  ASSERT_TRUE(oc) << oc.error().Message();
  auto* claw = dynamic_cast<adapter::openclaw::Adapter*>(oc->get());
  ASSERT_NE(claw, nullptr);
  EXPECT_EQ(claw->HomeDir, home.path());
  ASSERT_NE(claw->SecretsStore, nullptr);
  EXPECT_EQ(claw->SecretsStore->GetStore().Root, secrets);
}

}  // namespace
}  // namespace torvelin::agents
