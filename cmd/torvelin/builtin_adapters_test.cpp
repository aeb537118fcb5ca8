// The built-in adapter builders: what a one-shot command gets for each agent.

#include <gtest/gtest.h>

#include <cstdlib>

#include "cmd/torvelin/adapter_builders.h"
#include "cmd/torvelin/cmd_test_util.h"
#include "internal/adapter/claudecode/claudecode.h"
#include "internal/adapter/codex/adapter.h"
#include "internal/adapter/hermes/hermes.h"
#include "internal/adapter/kilo/kilo.h"
#include "internal/adapter/openclaw/openclaw.h"
#include "internal/secrets/adapter_views.h"

namespace torvelin::cli {
namespace {

// Each block follows the same steps: build one agent by name, fail with the builder's message if
// that went wrong, then downcast to the concrete adapter to read its public fields. The raw
// pointers borrow from the results, which stay alive until the end of the test.
TEST(BuiltinAdaptersTest, CommandsGetOneShotAdaptersOnTheirNativeHomes) {
  testutil::TempHome home;
  // The five builds share this folder. BuildAdapter creates it on the first call and accepts the
  // existing one afterwards. An absolute path goes through unchanged, so the Root comparisons
  // below can use this same string.
  std::string secrets = home.Join("elsewhere/secrets");
  // Lies beside the adapter's default location, so that the codex check can tell an override of
  // the Codex folder from a change of the home itself.
  std::string codex_home = home.Join("codex-home");
  ::setenv("CODEX_HOME", codex_home.c_str(), 1);

  auto cc = BuildAdapter(BuiltinAdapterBuilders(), "claude-code", secrets);
  ASSERT_TRUE(cc) << cc.error().Message();
  auto* claude = dynamic_cast<adapter::claudecode::Adapter*>(cc->get());
  ASSERT_NE(claude, nullptr);
  // The builder passes only a secrets root, so this home can only come from the adapter's own
  // constructor.
  EXPECT_EQ(claude->HomeDir, home.Path());
  // The command's secrets root replaces the constructor's store.
  ASSERT_NE(claude->SecretsStore, nullptr);
  EXPECT_EQ(claude->SecretsStore->GetStore().Root, secrets);
  // One-shot commands import sessions in the opaque form and know no registry.
  EXPECT_FALSE(claude->CanonicalConversations);
  EXPECT_FALSE(claude->RepairForkedMirrors);
  EXPECT_EQ(claude->Registry, nullptr);

  auto cx = BuildAdapter(BuiltinAdapterBuilders(), "codex", secrets);
  ::unsetenv("CODEX_HOME");
  ASSERT_TRUE(cx) << cx.error().Message();
  auto* codex = dynamic_cast<adapter::codex::Adapter*>(cx->get());
  ASSERT_NE(codex, nullptr);
  EXPECT_EQ(codex->HomeDir, home.Path());
  // CODEX_HOME is already unset here, so the adapter must have kept the value it saw while it was
  // being built.
  EXPECT_EQ(codex->CodexDir(), codex_home);
  EXPECT_FALSE(codex->CanonicalConversations);
  EXPECT_EQ(codex->Registry, nullptr);

  auto hm = BuildAdapter(BuiltinAdapterBuilders(), "hermes", secrets);
  ASSERT_TRUE(hm) << hm.error().Message();
  auto* hermes = dynamic_cast<adapter::hermes::Adapter*>(hm->get());
  ASSERT_NE(hermes, nullptr);
  EXPECT_EQ(hermes->HomeDir, home.Path());
  ASSERT_NE(hermes->SecretsStore, nullptr);
  EXPECT_EQ(hermes->SecretsStore->GetStore().Root, secrets);
  EXPECT_EQ(hermes->Registry, nullptr);

  auto kl = BuildAdapter(BuiltinAdapterBuilders(), "kilo", secrets);
  ASSERT_TRUE(kl) << kl.error().Message();
  auto* kilo = dynamic_cast<adapter::kilo::Adapter*>(kl->get());
  ASSERT_NE(kilo, nullptr);
  EXPECT_EQ(kilo->HomeDir, home.Path());
  ASSERT_NE(kilo->SecretsStore, nullptr);
  EXPECT_EQ(kilo->SecretsStore->GetStore().Root, secrets);

  auto oc = BuildAdapter(BuiltinAdapterBuilders(), "openclaw", secrets);
  ASSERT_TRUE(oc) << oc.error().Message();
  auto* claw = dynamic_cast<adapter::openclaw::Adapter*>(oc->get());
  ASSERT_NE(claw, nullptr);
  EXPECT_EQ(claw->HomeDir, home.Path());
  ASSERT_NE(claw->SecretsStore, nullptr);
  EXPECT_EQ(claw->SecretsStore->GetStore().Root, secrets);
}

}  // namespace
}  // namespace torvelin::cli
