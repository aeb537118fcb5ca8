/*
 * Exercises the plug-in host parts with a real signed executable in a temporary directory. The
 * fixture installs and signs the binary, and Pin records it in the trust store as accepted; one
 * test then drives the daemon's preparer through the unpinned, pinned, wrong-path and
 * replaced-binary cases, and the other passes altered records and malformed digests straight to
 * the parts. Pin must run before a launch or a pin check can succeed.
 */
#include "internal/remote/assembly/plugin_host_parts.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/daemon/remote_stack.h"
#include "internal/plugin/compiledtrust/compiled_trust.h"
#include "internal/plugin/remotemanifest/signer_test_util.h"
#include "internal/plugin/truststate/store.h"
#include "internal/remote/assembly/parts_test_util.h"
#include "testing/temp_dir.h"

namespace torvelin::remote::assembly {
namespace {

using plugin::compiledtrust::ProgramTrust;
using plugin::remotemanifest::testutil::InstallExecutable;
using plugin::remotemanifest::testutil::SignRelease;

class Parts final : public testutil::StubRemainingParts<PluginHostRemoteParts> {
 public:
  Parts() : StubRemainingParts(ProgramTrust()) {}
};

// Starts a prepared launch with --build-marker already in its arguments: what it printed.
std::string Marker(daemon::PreparedCommand& prepared) {
  auto* launch = dynamic_cast<PreparedLaunch*>(&prepared);
  EXPECT_NE(launch, nullptr);
  if (launch == nullptr) return "";
  // The command is used directly instead of through StartWith, so that only Stdout is replaced and
  // the prepared environment is left alone.
  plugin::secureexec::ProcessCommand* cmd = launch->Command().Cmd();
  auto out = platform::MakePipe();
  EXPECT_TRUE(out.has_value());
  cmd->Stdout = out->Write.get();
  auto child = cmd->Start();
  EXPECT_TRUE(child.has_value()) << child.error().Message();
  // The parent's copy of the write end has to go before the loop below: while it is open, read
  // would not report end of file after the child exits, and the test would hang.
  out->Write.Reset();
  std::string text;
  char buf[256];
  for (ssize_t n; (n = ::read(out->Read.get(), buf, sizeof buf)) > 0;) {
    text.append(buf, static_cast<size_t>(n));
  }
  // Waiting comes after the pipe is drained, since a child blocked on a full pipe would not exit.
  // The check is needed because a failed EXPECT does not leave the function.
  if (child) (void)child->Wait();
  return text;
}

class PluginHostPartsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InstallExecutable(TV_FAKEREMOTE, exe_);
    // Signing follows installation because it works on the file at exe_. The result is kept for
    // its inventory digest, which Pin hands to the store.
    release_ = SignRelease(exe_, "v2", ProgramTrust().Names);
  }
  // The install command's pin of the configured executable.
  void Pin() {
    auto verified = parts_.VerifyWithCompiledTrust(exe_);
    // A failed ASSERT leaves only Pin, not the test that called it; the test goes on and fails at
    // its own checks.
    ASSERT_TRUE(verified.has_value()) << verified.error().Message();
    const auto* host = dynamic_cast<const HostVerification*>(verified->Verification.get());
    ASSERT_NE(host, nullptr);
    plugin::truststate::Store store(trust_root_);
    auto pinned =
        store.Accept(exe_, host->Verified(), plugin::compiledtrust::TrustPolicy(ProgramTrust()),
                     {false, 1, 1, release_.InventorySHA256});
    ASSERT_TRUE(pinned.has_value()) << pinned.error().Message();
  }

  // Must stay the first member: exe_ and trust_root_ are initialised from it, in declaration
  // order.
  torvelin::testing::TempDir dir_;
  std::string exe_ = dir_.Join("torvelin-cloud-plugin");
  std::string trust_root_ = dir_.Join(std::string(daemon::kRemoteTrustDirName));
  plugin::remotemanifest::testutil::SignedRelease release_;
  Parts parts_;
};

TEST_F(PluginHostPartsTest, DaemonPreparerLaunchesOnlyThePinnedConfiguredPlugin) {
  // One preparer serves all the cases, so the differing results come from the pin, the file at
  // exe_ and the requested path.
  daemon::CommandPreparer prepare = daemon::NewRemoteCommandPreparer(exe_, trust_root_, parts_);
  // Verified, but nothing pinned yet.
  auto got = prepare(base::Background(), exe_, {"--build-marker"});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "remote plugin trust checkpoint is missing");

  Pin();
  got = prepare(base::Background(), exe_, {"--build-marker"});
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(Marker(**got), "torvelin-fakeremote-double\n");

  // Another path, even one naming the same file, is not the configured one.
  got = prepare(base::Background(), dir_.path() + "//torvelin-cloud-plugin", {});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "configured remote plugin path changed before launch");

  // A release signed with the same key but another binary is verified, yet not the pinned one.
  InstallExecutable("/bin/true", exe_);
  // Pin is not called again, so the checkpoint still describes the first binary, and a valid new
  // signature alone does not admit this one.
  SignRelease(exe_, "v2", ProgramTrust().Names);
  got = prepare(base::Background(), exe_, {});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(),
            "configured remote plugin differs from the durable accepted checkpoint");
}

TEST_F(PluginHostPartsTest, RecordsOfOtherOriginAreRefused) {
  Pin();
  auto verified = parts_.VerifyWithCompiledTrust(exe_);
  ASSERT_TRUE(verified.has_value());
  EXPECT_EQ(verified->InventorySHA256, base::HexEncode(release_.InventorySHA256));
  EXPECT_FALSE(parts_.VerifyPinned(trust_root_, exe_, *verified));

  daemon::VerifiedRemotePlugin bare = *verified;
  // The copies share one HostVerification. The reset drops only the reference held by bare, so
  // altered keeps the genuine record and is refused for its digest text alone.
  bare.Verification.reset();
  daemon::VerifiedRemotePlugin altered = *verified;
  // Guarantees a different digit: '0' becomes '1', and anything else, such as 'a', becomes '0'.
  altered.ManifestSHA256[0] = altered.ManifestSHA256[0] == '0' ? '1' : '0';
  for (const auto& p : {bare, altered}) {
    EXPECT_EQ(parts_.VerifyPinned(trust_root_, exe_, p).Message(),
              "daemon: remote plugin verification of another kind");
  }
  // The first is not hex; the second loses two of its 64 digits and decodes to 31 bytes. Both
  // reach the launch code as an empty digest.
  for (const std::string& digest : {std::string("xyz"), verified->BinarySHA256.substr(2)}) {
    auto got = parts_.Prepare(base::Background(), exe_, {}, digest);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), "secureexec: invalid authenticated launch request");
  }
}

}  // namespace
}  // namespace torvelin::remote::assembly
