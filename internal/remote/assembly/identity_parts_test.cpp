/*
 * Runs the daemon's start-up identity recovery, and the pending gate, on folder trees built in
 * temporary directories. The tests put the identity root into a known state (absent, a journal
 * left behind, a damaged journal, a folder in place of a state file), make the call and check the
 * result, the exact error text or the files left on disk. Calls within one test share nothing but
 * that root and the stateless parts object, so each step builds on what the one before it left,
 * and reordering them changes what is tested.
 */
#include "internal/remote/assembly/identity_parts.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "internal/identity/genesis_installer.h"
#include "internal/identity/genesis_test_util.h"
#include "internal/remote/assembly/parts_test_util.h"
#include "internal/remote/trust/rosterenewal/journal.h"
#include "testing/temp_dir.h"

namespace torvelin::remote::assembly {
namespace {

namespace fs = std::filesystem;

// The identity parts with nothing behind the other parts: start-up's identity step uses only the
// first two and ValidatePendingDeviceTransition, both the identity parts' own, as is the pending
// gate.
class Parts final : public testutil::StubRemainingParts<IdentityRemoteParts> {
 public:
  // These overrides fail instead of returning an empty value, so a recovery step that came to need
  // verification or a launch would be handed an error.
  base::Result<daemon::VerifiedRemotePlugin> VerifyWithCompiledTrust(const std::string&) override {
    return std::unexpected(base::NewError("unused"));
  }
  base::Error VerifyPinned(const std::string&, const std::string&,
                           const daemon::VerifiedRemotePlugin&) override {
    return base::NewError("unused");
  }
  base::Result<std::shared_ptr<daemon::PreparedCommand>> Prepare(const base::Context&,
                                                                 const std::string&,
                                                                 const std::vector<std::string>&,
                                                                 const std::string&) override {
    return std::unexpected(base::NewError("unused"));
  }
};

// The daemon's start-up finishes a genesis whose install stopped after its journal, reports
// nothing on the next start, and stops on a damaged genesis journal.
TEST(IdentityRemotePartsTest, StartupFinishesAPendingGenesis) {
  testing::TempDir dir;
  const std::string root = dir.Join("identity");
  Parts parts;
  // Nothing in the test has created root yet. An identity tree that does not exist has to count as
  // nothing to finish: a successful result with Completed false.
  auto nothing = daemon::RecoverRemoteIdentityStartup(base::Context(), root, parts);
  ASSERT_TRUE(nothing) << nothing.error().Message();
  EXPECT_FALSE(nothing->Completed);
  // InstallInboundHandlers uses this same cast to reach the coordinator; a null there leaves
  // admission unset, so the concrete type matters even when nothing was recovered.
  ASSERT_NE(dynamic_cast<SecurityEpochHandle*>(nothing->Security.get()), nullptr);

  std::vector<uint8_t> phrase = identity::PhraseBytes(identity::GenesisTestPhrase());
  identity::ScriptedRandom random(identity::GenesisTestRandom());
  auto genesis = identity::BuildExistingAccountGenesis(identity::GenesisTestInput(phrase, &random));
  ASSERT_TRUE(genesis) << genesis.error().Message();
  identity::ExistingAccountGenesisInstaller command;
  command.IdentityRoot = root;
  // The hook's error ends Install with the journal still on disk, which stands in for a process
  // that dies at that point.
  command.Hooks.AfterJournalDurable = [] { return base::NewError("the command was stopped"); };
  ASSERT_FALSE(command.Install(base::Context(), *genesis));
  const std::string journal = root + "/account/security-transition.journal.json";
  ASSERT_TRUE(fs::exists(journal));

  // This start must carry the install through from the journal alone: the command object is not
  // used again. Removing the journal is part of finishing, or the next start would take the
  // genesis up again.
  auto finished = daemon::RecoverRemoteIdentityStartup(base::Context(), root, parts);
  ASSERT_TRUE(finished) << finished.error().Message();
  EXPECT_TRUE(finished->Completed);
  EXPECT_FALSE(fs::exists(journal));
  EXPECT_TRUE(fs::exists(root + "/account/chain.cbor"));
  auto& handle = dynamic_cast<SecurityEpochHandle&>(*finished->Security);
  EXPECT_TRUE(handle.Coordinator().CurrentForRecovery("account"));

  // Completed tells of work done by this start, not of an account being present: the chain is
  // installed by now, yet the value is false.
  auto again = daemon::RecoverRemoteIdentityStartup(base::Context(), root, parts);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_FALSE(again->Completed);

  // The text is well-formed JSON with an empty chain, written beside an account that is already
  // installed, so the expected error speaks of a conflict and not of syntax. The explicit mode
  // keeps the umask from having a say in the result.
  testing::WriteFileOrDie(journal, "{\"version\":1,\"chain\":{}}");
  ::chmod(journal.c_str(), 0600);
  auto damaged = daemon::RecoverRemoteIdentityStartup(base::Context(), root, parts);
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().Message(),
            "recover existing-account identity transition: identity: existing-account genesis "
            "conflicts with durable state");
}

// A damaged device transition journal of a namespace stops the start-up; a roster renewal
// journal of another namespace does not.
TEST(IdentityRemotePartsTest, StartupChecksPendingDeviceTransitions) {
  testing::TempDir dir;
  const std::string root = dir.Join("identity");
  // Both journals in this test have the same file name, so the name alone cannot tell a roster
  // renewal from a device transition.
  const std::string renewal = root + "/namespaces/0190a5c4-7d2e-7b3a-9c1d-2e4f6a8b0c3f";
  fs::create_directories(renewal);
  remote::trust::rosterenewal::RenewalJournal j;
  j.Version = 1;
  j.PreviousRosterHash[0] = 1;
  testing::WriteFileOrDie(renewal + "/security-transition.journal.json",
                          *remote::trust::rosterenewal::EncodeRenewalJournal(j));
  // Sets private modes whatever the umask was. The walk covers what lies below root, not root
  // itself.
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    ::chmod(e.path().c_str(), e.is_directory() ? 0700 : 0600);
  }
  Parts parts;
  auto started = daemon::RecoverRemoteIdentityStartup(base::Context(), root, parts);
  ASSERT_TRUE(started) << started.error().Message();

  // The renewal journal stays in place. Since the start above passed with it, the failure below
  // can only come from this second namespace.
  const std::string damaged = root + "/namespaces/0190a5c4-7d2e-7b3a-9c1d-2e4f6a8b0c1d";
  fs::create_directories(damaged);
  ::chmod(damaged.c_str(), 0700);
  testing::WriteFileOrDie(damaged + "/security-transition.journal.json", "{}");
  ::chmod((damaged + "/security-transition.journal.json").c_str(), 0600);
  auto stopped = daemon::RecoverRemoteIdentityStartup(base::Context(), root, parts);
  ASSERT_FALSE(stopped);
  // The leading words differ from those of a failed genesis recovery, so the text also shows which
  // step stopped the start-up.
  EXPECT_EQ(stopped.error().Message(),
            "validate pending namespace device transition: device transition: durable state "
            "conflicts with transition plan");
}

// The gate the daemon hands to the publisher and the inbound handlers reads the scope folders of
// its identity root.
TEST(IdentityRemotePartsTest, PendingGateReadsTheIdentityRoot) {
  testing::TempDir dir;
  const std::string root = dir.Join("identity");
  Parts parts;
  auto gate = std::dynamic_pointer_cast<PendingGateHandle>(parts.NewPendingGate(root));
  ASSERT_NE(gate, nullptr);
  // A base::Error tests true when it holds an error, so false here means that the gate is open.
  EXPECT_FALSE(gate->Check("account"));
  // The tree is the same as for the call above; a capital letter alone turns an open gate into an
  // error, so a bad scope is not taken for one with nothing pending.
  EXPECT_EQ(gate->Check("Account").Message(),
            "generation activation: invalid local state: invalid activation scope");
  // A folder is made where the state file would be: the path exists but holds no state, and the
  // gate refuses instead of treating it as absent. The same gate object notices the change, so its
  // first answer was not kept.
  fs::create_directories(root + "/account/generation-activation.json");
  EXPECT_EQ(gate->Check("account").Message(),
            "generation activation: invalid local state: activation state is not a regular file");
}

}  // namespace
}  // namespace torvelin::remote::assembly
