/*
 * Runs the backup, verify and restore commands in-process against a temporary home and checks exit
 * codes, exact output and what is left on disk. The fixture fills the default store with a known
 * history of 17 events. Tests then either bundle that store with the backup command or assemble
 * archives by hand, to get contents that backup would not produce. TMPDIR points into the home, so
 * the throw-away stores of verify can be looked for after a run, and digests of whole folder trees
 * show whether a command changed anything. The report printer is tested by itself, without a
 * store.
 */
#include "cmd/torvelin/bundle_cmds.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>

#include "cmd/torvelin/browse_fixture_test_util.h"
#include "cmd/torvelin/cmd_test_util.h"
#include "cmd/torvelin/root.h"
#include "internal/base/hash.h"
#include "internal/base/json_value.h"
#include "internal/tcf/bundle/bundle_open_test_util.h"
#include "internal/version/version.h"
#include "testing/temp_dir.h"

namespace torvelin::cli {
namespace {

using testutil::FixtureAppend;
using testutil::FixtureEvent;
using testutil::FixtureRecord;
using testutil::TempHome;
using torvelin::testing::ReadFileOrDie;
using torvelin::testing::WriteFileOrDie;

// Every file and folder below root with the SHA-256 of each file: what "left as it was"
// compares (the store's staging folder included: an opening that ended leaves none).
std::map<std::string, std::string> TreeOf(const std::string& root) {
  std::map<std::string, std::string> out;
  // A missing root yields an empty map, so it compares equal to an empty folder. This lets callers
  // take a tree before the folder exists.
  if (!std::filesystem::exists(root)) return out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    // Keys are relative to the root, so trees in two different places can be compared, such as a
    // store and its restored copy.
    const std::string rel = std::filesystem::relative(e.path(), root).string();
    // Folders get an entry as well, so even a new empty folder makes two trees differ.
    out[rel] = e.is_regular_file() ? base::Sha256Hex(ReadFileOrDie(e.path().string())) : "dir";
  }
  return out;
}

// Three artifacts with 10, 5 and 2 events (17 in all), in the default store of the home.
void BuildSeventeenEvents(const std::string& root) {
  tcf::Store store(root);
  // An error value is true when it holds a failure, so ASSERT_FALSE demands success. A fatal
  // failure here returns from this helper only, and the calling SetUp goes on.
  ASSERT_FALSE(store.Init());
  const std::vector<std::tuple<std::string, std::string, int>> artifacts = {
      {testutil::FixtureID(0x100), tcf::kKindMemory, 10},
      {testutil::FixtureID(0x200), tcf::kKindMemory, 5},
      {testutil::FixtureID(0x300), tcf::kKindSkill, 2},
  };
  // Runs on across the artifacts instead of restarting, because it serves both as the event's time
  // and as the offset of its ID. The first artifact takes 0x1000 to 0x1009, the second 0x100a to
  // 0x100e and the third 0x100f and 0x1010, so no ID occurs twice.
  int minute = 0;
  for (const auto& [id, kind, n] : artifacts) {
    ASSERT_FALSE(store.WriteArtifact(FixtureRecord(id, kind, "a" + id.substr(30), minute)));
    // Starts empty for each artifact because its create event has no predecessor.
    std::string parent;
    for (int i = 0; i < n; ++i) {
      // The text carries the event's index, so every version of an artifact differs and a test can
      // find one event's body by searching for it, as with "# v3".
      base::RawJSON payload =
          kind == tcf::kKindSkill
              ? *tcf::EncodePayload(tcf::SkillPayload{
                    tcf::kFormatSkillMD, "---\nname: s\n---\nv" + std::to_string(i) + "\n"})
              : testutil::Memory("# v" + std::to_string(i) + "\n");
      tcf::Event ev = FixtureAppend(
          store, kind,
          FixtureEvent(id, 0x1000 + minute, i == 0 ? tcf::kEventTypeCreate : tcf::kEventTypeUpdate,
                       minute, "claude-code", std::move(payload), parent));
      // The hash is known only once the event has been appended, so it is taken from the returned
      // event and becomes the parent of the next one. This makes each artifact's history one
      // unbranched chain.
      parent = ev.Hash;
      ++minute;
    }
  }
}

// Gives each test its own home, filled store, output folder and temporary folder. Tests that run
// commands depend on TMPDIR being redirected first and put back afterwards, since the environment
// is shared by the whole process.
class BundleCmdsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_ = home_.Join("tmp");
    std::filesystem::create_directories(tmp_);
    const char* old = std::getenv("TMPDIR");
    // Copied into a string because a later setenv may invalidate the pointer from getenv. The
    // optional keeps an unset variable apart from an empty one, so TearDown can unset it again
    // instead of leaving it empty.
    old_tmpdir_ = old != nullptr ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("TMPDIR", tmp_.c_str(), 1);
    BuildSeventeenEvents(Store());
    out_ = home_.Join("out");
    std::filesystem::create_directories(out_);
    // Set explicitly because create_directories leaves the mode to the umask of whoever runs the
    // tests.
    std::filesystem::permissions(out_, std::filesystem::perms(0700));
  }
  void TearDown() override {
    if (old_tmpdir_) {
      ::setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }

  // Builds a new program for each command line. Restore and verify share one set of flag
  // variables, and a test runs several commands in one process, so a reused program could carry
  // flags such as --unsigned-ok into the next run.
  test::RunOutcome Run(const std::vector<std::string>& args) {
    auto program = NewProgram(BuiltinAdapterBuilders());
    return test::RunProgram(*program, args);
  }
  std::string Store() const { return home_.Join(".torvelin/store"); }
  // Nothing in the fixture creates this key file, so a signed Backup without --key has to run
  // before a test uses the path.
  std::string PubKey() const { return home_.Join(".torvelin/keys/backup-signing.ed25519.pub"); }

  // A bundle of the store by the backup command; signed ones return the signing key's ID.
  std::string Backup(const std::string& name, bool sign = true, const std::string& key = "") {
    // JSON output is requested so that the key ID can be read from a field instead of being cut
    // out of the text.
    std::vector<std::string> args = {"backup", out_ + "/" + name, "--json"};
    if (!sign) args.push_back("--unsigned");
    if (!key.empty()) args.insert(args.end(), {"--key", key});
    auto r = Run(args);
    // EXPECT is used because the ASSERT macros can't be used in a function that returns a value.
    // After output that doesn't parse, the test is marked as failed and goes on with an empty ID.
    EXPECT_EQ(r.Code, 0) << r.Err;
    auto result = base::ParseJson(r.Out);
    EXPECT_TRUE(result) << r.Out;
    return result ? result->Find("signingKeyId")->AsString() : std::string();
  }

  // Returns the paths rather than a count, so that a failed comparison with an empty list prints
  // which folders were left.
  std::vector<std::string> VerifyTargetsLeft() const {
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(tmp_)) {
      // Filters by prefix, so that other temporary files in the same folder don't count as
      // leftovers.
      if (e.path().filename().string().starts_with("torvelin-verify-target-")) {
        left.push_back(e.path());
      }
    }
    return left;
  }

  TempHome home_;
  std::string tmp_, out_;
  std::optional<std::string> old_tmpdir_;
};

// Compares the whole text, spaces included. The longest labels, "artifacts:" and "signature:",
// have 10 characters and get two spaces, so "events:" with 7 characters gets five and every value
// starts in the same column.
TEST(VerifyReportTest, AlignsTheValuesTwoSpacesAfterTheLongestLabel) {
  struct Case {
    std::string Name;
    VerifyReport Report;
    bool Verbose = false;
    std::string Want;
  };
  // The braces fill the report in field order: artifacts, ok, events, signature. The report has no
  // field for failures, so the printer must derive them, here 3 - 3 = 0. The closing verbose line
  // depends on the ok count too and is left out when that is zero.
  const std::vector<Case> cases = {
      {"three artifacts, verbose",
       {3, 3, 17, "verified"},
       true,
       "verify: b.tar.gz\n"
       "  artifacts:  3 (3 ok, 0 failed)\n"
       "  events:     17\n"
       "  signature:  verified\n"
       "  (all 3 ok artifacts pass parse + chain verification)\n"},
      {"empty bundle: verbose adds nothing",
       {0, 0, 0, "unsigned (acknowledged via --unsigned-ok)"},
       true,
       "verify: b.tar.gz\n"
       "  artifacts:  0 (0 ok, 0 failed)\n"
       "  events:     0\n"
       "  signature:  unsigned (acknowledged via --unsigned-ok)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    std::ostringstream out;
    PrintVerifyReport(out, "b.tar.gz", c.Report, c.Verbose);
    EXPECT_EQ(out.str(), c.Want);
  }
}

TEST_F(BundleCmdsTest, VerifyReportsASignedBundleAndLeavesNoTarget) {
  // The returned ID is the pin for --key-id. It comes from the backup's own output, so the test
  // needs no hash calculation of its own.
  const std::string key_id = Backup("b.tar.gz");
  const std::string bundle = out_ + "/b.tar.gz";
  auto r = Run({"verify", bundle, "--pubkey", PubKey(), "--key-id", key_id, "--verbose"});
  ASSERT_EQ(r.Code, 0) << r.Err;
  EXPECT_EQ(r.Out, "verify: " + bundle +
                       "\n  artifacts:  3 (3 ok, 0 failed)\n  events:     17\n  signature:  "
                       "verified\n  (all 3 ok artifacts pass parse + chain verification)\n");
  // Checked after each run, so that a leftover can be traced to the signed or the unsigned path.
  EXPECT_EQ(VerifyTargetsLeft(), std::vector<std::string>{});

  Backup("u.tar.gz", false);
  r = Run({"verify", out_ + "/u.tar.gz", "--unsigned-ok"});
  ASSERT_EQ(r.Code, 0) << r.Err;
  EXPECT_NE(r.Out.find("  signature:  unsigned (acknowledged via --unsigned-ok)\n"),
            std::string::npos)
      << r.Out;
  EXPECT_EQ(r.Out.find("(all "), std::string::npos) << "no closing line without --verbose";
  EXPECT_EQ(VerifyTargetsLeft(), std::vector<std::string>{});
  // The bundle names the program that made it, as `torvelin version` does.
  r = Run({"restore", out_ + "/u.tar.gz", "--unsigned-ok", "--peek", "--dry-run"});
  // This bundle has to come from the backup command, because the hand-made ones carry a fixed
  // version text instead of the program's own.
  ASSERT_EQ(r.Code, 0) << r.Err;
  EXPECT_NE(r.Out.find("  torvelinVersion: " + std::string(version::kVersion) + "\n"),
            std::string::npos)
      << r.Out;
}

// One byte changed in an event log, with the manifest's digests made to match, so that only the
// re-hash of the events can catch it; and the same byte with the manifest left as it was.
TEST_F(BundleCmdsTest, VerifyFailsOnAFlippedByteInAnEventLog) {
  std::vector<tcf::bundletest::Member> members = tcf::bundletest::StoreMembers(Store());
  // The second artifact is used because its five events, "# v0" to "# v4", leave one event after
  // the damaged one, so the fault sits inside the chain and not at its end.
  const std::string log = "events/memories/" + testutil::FixtureID(0x200) + ".jsonl";
  auto it =
      std::find_if(members.begin(), members.end(), [&](const auto& m) { return m.Name == log; });
  ASSERT_NE(it, members.end());
  // Packed before the edit, because the iterator changes the body inside the members vector
  // itself.
  const std::string original = tcf::bundletest::MakeBundle(members);
  const size_t at = it->Body.find("# v3");
  ASSERT_NE(at, std::string::npos);
  // Offset 3 in "# v3" is the digit, so the text becomes "# v4". One digit replaces another, which
  // keeps the length of the log and its JSON syntax intact and leaves only the recorded hash
  // wrong.
  it->Body[at + 3] = '4';
  WriteFileOrDie(out_ + "/rehashed.tar.gz", tcf::bundletest::MakeBundle(members));
  WriteFileOrDie(out_ + "/ok.tar.gz", original);
  {
    // The original manifest over the changed body.
    std::vector<tcf::bundletest::Member> honest = tcf::bundletest::StoreMembers(Store());
    // The manifest is computed from a second, unchanged reading of the store. The callback then
    // puts it in place of the one made for the changed members, so its digests no longer fit the
    // body.
    tcf::BundleMeta meta = tcf::bundletest::MetaFor(honest);
    WriteFileOrDie(out_ + "/stale-manifest.tar.gz",
                   tcf::bundletest::MakeBundle(members, [&](tcf::BundleMeta& m) { m = meta; }));
  }

  // The control case: the same members without the edit pass, so the two failures below come from
  // the changed byte and not from the way the bundle was put together.
  auto ok = Run({"verify", out_ + "/ok.tar.gz", "--unsigned-ok"});
  ASSERT_EQ(ok.Code, 0) << ok.Err;
  EXPECT_NE(ok.Out.find("events:     17"), std::string::npos) << ok.Out;

  auto r = Run({"verify", out_ + "/rehashed.tar.gz", "--unsigned-ok"});
  EXPECT_EQ(r.Code, 1);
  // A failed run prints no part of the report, so a script can't mistake a partial output for a
  // result.
  EXPECT_EQ(r.Out, "");
  EXPECT_TRUE(r.Err.starts_with("error: verify: tcf: invalid event chain: ")) << r.Err;
  // The first artifact used minutes 0 to 9, so the second starts at 10 and its "# v3" event has
  // minute 13, which gives the ID 0x1000 + 13.
  EXPECT_NE(r.Err.find(testutil::FixtureID(0x1000 + 13)), std::string::npos)
      << "names the event: " << r.Err;

  r = Run({"verify", out_ + "/stale-manifest.tar.gz", "--unsigned-ok"});
  EXPECT_EQ(r.Code, 1);
  EXPECT_EQ(r.Out, "");
  // Only the start of the message is fixed here. It lacks the "verify: " of the case above, which
  // shows that the bundle was refused at a different stage from the event check.
  EXPECT_TRUE(r.Err.starts_with("error: tcf: ")) << r.Err;
  // The target must be removed after refused bundles as well as after good ones.
  EXPECT_EQ(VerifyTargetsLeft(), std::vector<std::string>{});
}

// Peek lines of a manifest without host name or total, and one with a host name that JSON escapes;
// an empty bundle verifies with zero counts.
TEST_F(BundleCmdsTest, PeekPrintsTheManifest) {
  // Both are made by hand without members, so the creation time and version come from the test
  // helper and the expected text can be written out in full.
  const std::string bare = out_ + "/bare.tar.gz", named = out_ + "/named.tar.gz";
  WriteFileOrDie(bare, tcf::bundletest::MakeBundle({}));
  WriteFileOrDie(named, tcf::bundletest::MakeBundle({}, [](tcf::BundleMeta& m) {
                   m.Hostname = "a<b>&c";
                   m.IncludesSecrets = true;
                 }));
  // These lines are common to both text outputs. What differs is the optional hostname line and
  // the value of includesSecrets.
  const std::string head = std::string("Bundle metadata:\n  bundleVersion:   ") +
                           tcf::kBundleVersion +
                           "\n  createdAt:       2023-11-14T22:13:20Z\n  torvelinVersion: test\n";
  auto r = Run({"restore", bare, "--unsigned-ok", "--peek", "--dry-run"});
  ASSERT_EQ(r.Code, 0) << r.Err;
  // An absent host name drops its whole line instead of printing an empty value.
  EXPECT_EQ(r.Out, head + "  includesSecrets: false\n");
  r = Run({"restore", named, "--unsigned-ok", "--peek", "--store="});
  ASSERT_EQ(r.Code, 0) << r.Err;
  EXPECT_EQ(r.Out, head + "  hostname:        a<b>&c\n  includesSecrets: true\n");
  r = Run({"restore", named, "--unsigned-ok", "--peek", "--json"});
  ASSERT_EQ(r.Code, 0) << r.Err;
  EXPECT_EQ(
      r.Out,
      std::string("{\"bundleVersion\":\"") + tcf::kBundleVersion +
          "\",\"createdAt\":\"2023-11-14T22:13:20Z\",\"torvelinVersion\":\"test\","
          "\"artifactCounts\":{\"conversation\":0,\"memory\":0,\"skill\":0,"
          "\"tool\":0},\"includesSecrets\":true,\"hostname\":\"a\\u003cb\\u003e\\u0026c\"}\n");
  // With an empty --store the peek locks a folder beside the bundle.
  EXPECT_TRUE(std::filesystem::is_directory(out_ + "/.torvelin-peek-target-unused"));

  // With no artifacts, even --verbose adds no closing line, as in the second case of the report
  // test.
  r = Run({"verify", bare, "--unsigned-ok", "--verbose"});
  ASSERT_EQ(r.Code, 0) << r.Err;
  EXPECT_EQ(r.Out,
            "verify: " + bare +
                "\n  artifacts:  0 (0 ok, 0 failed)\n  events:     0\n  signature:  unsigned "
                "(acknowledged via --unsigned-ok)\n");
}

// A pruned artifact's active log starts after the events its compacted archive holds: the chain
// is checked over both, for a prune of the retention command (with an event after the snapshot
// stamped earlier than every other, as by a device whose clock is behind) and for a
// conversation with two branches whose first event was compacted.
TEST_F(BundleCmdsTest, PrunedStoresVerifyAndRestore) {
  const std::string memory = testutil::FixtureID(0x100);
  // Has to come before the prune and before the late event, which must lie after the snapshot in
  // the chain.
  ASSERT_EQ(Run({"snapshot", memory}).Code, 0);
  {
    // The block destroys this store object before the prune command opens the same folder.
    tcf::Store store(Store());
    auto record = store.ReadArtifact(tcf::kKindMemory, memory);
    ASSERT_TRUE(record) << record.error().Message();
    // The late event names the current head as its parent, so its place in the chain is last
    // although its minute, -60, is the earliest. A check that ordered events by time instead of by
    // parent would fail on it. The ID 0x2000 stays clear of the fixture's range.
    FixtureAppend(store, tcf::kKindMemory,
                  FixtureEvent(memory, 0x2000, tcf::kEventTypeUpdate, -60, "codex",
                               testutil::Memory("# late\n"), record->HeadEventHash));
  }
  auto pruned = Run({"retention", "prune"});
  ASSERT_EQ(pruned.Code, 0) << pruned.Err;
  // Makes sure that the prune really wrote an archive. Without one, the loop below would only
  // repeat the test of an ordinary store.
  ASSERT_TRUE(std::filesystem::exists(Store() + "/" + tcf::CompactedRel(tcf::kKindMemory, memory)));
  const std::string branched = home_.Join("branched");
  testutil::BuildBrowseFixture(branched);

  struct Case {
    std::string Name, Store, Events;
  };
  // The first total is the fixture's 17 events plus the snapshot and the late event. It stays 19
  // after the prune, so events that were moved to the archive must still be counted.
  for (const Case& c : std::vector<Case>{{"retention prune", Store(), "19"},
                                         {"compacted branches", branched, "15"}}) {
    SCOPED_TRACE(c.Name);
    const std::string bundle = out_ + "/" + c.Name + ".tar.gz";
    auto r = Run({"backup", bundle, "--store", c.Store, "--unsigned"});
    ASSERT_EQ(r.Code, 0) << r.Err;
    r = Run({"verify", bundle, "--unsigned-ok"});
    ASSERT_EQ(r.Code, 0) << r.Err;
    EXPECT_NE(r.Out.find("  events:     " + c.Events + "\n"), std::string::npos) << r.Out;
    // A new folder for each case, so the restored trees can hold nothing but what came from the
    // bundle.
    const std::string target = home_.Join("restored " + c.Name);
    r = Run({"restore", bundle, "--unsigned-ok", "--store", target});
    ASSERT_EQ(r.Code, 0) << r.Err;
    // Only the artifact records and event logs are compared, file by file through their digests.
    // Other folders of the store are not part of this check.
    for (const char* tree : {"tcf", "events"}) {
      EXPECT_EQ(TreeOf(target + "/" + tree), TreeOf(c.Store + "/" + tree)) << tree;
    }
  }
}

// The trust decision and the decryption options of both commands: each refusal has its text
// and leaves the store and the secrets folder as they were.
TEST_F(BundleCmdsTest, RefusalsBeforeAnythingIsWritten) {
  const std::string key_id = Backup("s.tar.gz");
  Backup("u.tar.gz", false);
  const std::string s = out_ + "/s.tar.gz", u = out_ + "/u.tar.gz";
  // A bundle signed by another key, and a signature file holding its record twice.
  const std::string other_id = Backup("o.tar.gz", true, out_ + "/other.key");
  const std::string other = out_ + "/other.key.pub";
  const std::string sig = ReadFileOrDie(s + ".sig");
  // The bundle bytes are the same as in the signed one, so the doubled signature record is the
  // only possible cause of the refusal.
  WriteFileOrDie(out_ + "/two.tar.gz", ReadFileOrDie(s));
  WriteFileOrDie(out_ + "/two.tar.gz.sig", sig + sig);
  // Hex digits stand for the same value in either case, so a pin typed in capitals must be
  // accepted.
  std::string upper = key_id;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ::unsetenv("TV_TEST_UNSET_PASSPHRASE");
  ::setenv("TV_TEST_EMPTY_PASSPHRASE", "", 1);

  // One command line and its expected outcome. The success cases must be dry runs, because the
  // loop expects the store to stay unchanged after every case.
  struct Case {
    std::string Name;
    std::vector<std::string> Args;
    std::string Err;  // the start of the error line's text; empty: success
  };
  // The flag and its value in one argument, for the cases where the pin itself is correct and
  // something else causes the refusal.
  const std::string key = "--key-id=" + key_id;
  // For the probe cases, u is a regular file, so a path below it makes lstat fail with "not a
  // directory" rather than "not found". That must not pass for a missing signature, even with
  // --unsigned-ok. The --decrypt case with both options shows that their number is checked before
  // either is read, since its variable is empty and would give another message. In the last case
  // the pin matches the foreign key, so the pin check can't be what stops it and the signature
  // itself has to fail.
  const std::vector<Case> cases = {
      {"signed, no key even with --unsigned-ok",
       {"restore", s, "--unsigned-ok", key},
       "signed bundles require --pubkey PATH and --key-id SHA256"},
      {"63 digits",
       {"restore", s, "--pubkey", PubKey(), "--key-id", key_id.substr(1)},
       "--key-id must be exactly 64 hexadecimal characters"},
      {"65 digits",
       {"restore", s, "--pubkey", PubKey(), "--key-id", key_id + "a"},
       "--key-id must be exactly 64 hexadecimal characters"},
      {"a non-hex digit",
       {"restore", s, "--pubkey", PubKey(), "--key-id", "g" + key_id.substr(1)},
       "--key-id must be exactly 64 hexadecimal characters"},
      {"upper-case digits",
       {"restore", s, "--pubkey", PubKey(), "--key-id", upper, "--dry-run"},
       ""},
      {"a foreign key for the pinned ID",
       {"restore", s, "--pubkey", other, key},
       "tcf: public key ID is not the pinned key"},
      {"two signature records",
       {"restore", out_ + "/two.tar.gz", "--pubkey", PubKey(), key},
       "tcf: signature must be exactly one terminated record"},
      {"a signature that cannot be probed",
       {"restore", u + "/x.tar.gz", "--unsigned-ok"},
       "inspect signature: lstat " + u + "/x.tar.gz.sig: not a directory"},
      {"unsigned", {"restore", u}, "bundle is unsigned: pass --unsigned-ok to acknowledge"},
      {"--verify without a signature",
       {"restore", u, "--verify", "--unsigned-ok"},
       "--verify requires " + u + ".sig"},
      {"unsigned: the key options are not read",
       {"restore", u, "--unsigned-ok", "--pubkey", out_ + "/missing.pub", "--dry-run"},
       ""},
      {"--decrypt with both",
       {"restore", u, "--unsigned-ok", "--decrypt", "--identity", out_ + "/x",
        "--passphrase-from-env", "TV_TEST_EMPTY_PASSPHRASE"},
       "--decrypt requires exactly one of --identity or --passphrase-from-env"},
      {"--decrypt with neither",
       {"restore", u, "--unsigned-ok", "--decrypt"},
       "--decrypt requires exactly one of --identity or --passphrase-from-env"},
      {"unset passphrase variable",
       {"restore", u, "--unsigned-ok", "--decrypt", "--passphrase-from-env",
        "TV_TEST_UNSET_PASSPHRASE"},
       "--passphrase-from-env TV_TEST_UNSET_PASSPHRASE is empty"},
      {"empty passphrase variable",
       {"restore", u, "--unsigned-ok", "--decrypt", "--passphrase-from-env",
        "TV_TEST_EMPTY_PASSPHRASE"},
       "--passphrase-from-env TV_TEST_EMPTY_PASSPHRASE is empty"},
      {"verify: a signature that cannot be probed",
       {"verify", u + "/x.tar.gz", "--unsigned-ok"},
       "verify: inspect signature: lstat " + u + "/x.tar.gz.sig: not a directory"},
      {"verify: unsigned",
       {"verify", u},
       "verify: bundle is unsigned; pass --unsigned-ok to acknowledge"},
      {"verify: signed, no key",
       {"verify", s, "--unsigned-ok"},
       "verify: signed bundle requires --pubkey and --key-id"},
      {"verify: 63 digits",
       {"verify", s, "--pubkey", PubKey(), "--key-id", key_id.substr(1)},
       "verify: --key-id must be exactly 64 hexadecimal characters"},
      {"verify: a key signed by another pair",
       {"verify", s, "--pubkey", other, "--key-id", other_id},
       "tcf: "},
  };
  // Taken after the backups above, so that anything they wrote belongs to the starting state and
  // only the cases are measured.
  const auto store_before = TreeOf(Store());
  const std::string secrets = home_.Join(".torvelin/secrets");
  const auto secrets_before = TreeOf(secrets);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    auto r = Run(c.Args);
    if (c.Err.empty()) {
      EXPECT_EQ(r.Code, 0) << r.Err;
      // The bundle was made from this same store, so its three artifacts are already present and
      // count as collisions, with none to add.
      EXPECT_NE(r.Out.find("dry-run totals: add=0 collision=3 (nothing written)"),
                std::string::npos)
          << r.Out;
    } else {
      EXPECT_EQ(r.Code, 1);
      EXPECT_EQ(r.Out, "");
      // Compares the start only, because some messages go on with details that the table leaves
      // out.
      EXPECT_TRUE(r.Err.starts_with("error: " + c.Err)) << r.Err;
    }
    // Compared inside the loop, so that the trace names the case that changed something.
    EXPECT_EQ(TreeOf(Store()), store_before);
    EXPECT_EQ(TreeOf(secrets), secrets_before);
  }
  // One check after the loop is enough, since a folder left by any verify case would still be
  // there.
  EXPECT_EQ(VerifyTargetsLeft(), std::vector<std::string>{});
}

}  // namespace
}  // namespace torvelin::cli
