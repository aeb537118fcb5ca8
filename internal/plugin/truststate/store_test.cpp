/*
 * Exercises the pin's life cycle and its file format against real files in a temporary folder.
 * Small builders make releases with predictable digests, and tables of cases feed them to Accept
 * and VerifyCurrent and compare the exact error texts, so changing a message breaks these tests.
 * Further tests damage the stored file, feed hand-built CBOR to the decoder, have a Python script
 * read the file, and hold the lock from another process or descriptor. In the first table the
 * order of the steps matters, since they share one store.
 */
#include "internal/plugin/truststate/store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/encoding.h"
#include "internal/base/json_value.h"
#include "internal/plugin/remotemanifest/records.h"
#include "internal/plugin/truststate/checkpoint.h"
#include "testing/temp_dir.h"

namespace torvelin::plugin::truststate {
namespace {

using remotemanifest::RemotePluginPrevious;
using remotemanifest::VerifiedRemotePlugin;
using torvelin::testing::ReadFileOrDie;
using torvelin::testing::RunCommand;
using torvelin::testing::WriteFileOrDie;

// Digests in these tests are one repeated byte, which makes them distinct and nonzero without
// hashing anything.
Bytes32 Fill(uint8_t b) {
  Bytes32 out;
  out.fill(b);
  return out;
}

const Bytes32 kPublisher = Fill(0x50);

// Release seq of the test publisher: its digests are derived from seq and variant, so two
// releases with one sequence but another variant are an equivocation.
VerifiedRemotePlugin Release(uint64_t seq, uint64_t floor, uint8_t variant = 0) {
  VerifiedRemotePlugin p;
  p.Manifest.Version = 2;
  p.Manifest.PluginID = "torvelin-cloud";
  p.Manifest.PluginVersion = "1." + std::to_string(seq) + ".0";
  p.Manifest.Sequence = seq;
  p.Manifest.RollbackFloor = floor;
  // Release 5 gets binary byte 0x14, manifest byte 0x94 and inventory byte 0xc5. Variant 1 turns
  // the first two into 0x15 and 0x95 but keeps the inventory. The factor 4 leaves room for
  // variants 0 to 3 before the values of release 6 begin at 0x18.
  p.Manifest.BinarySHA256 = Fill(static_cast<uint8_t>(seq * 4 + variant));
  p.ManifestSHA256 = Fill(static_cast<uint8_t>(0x80 + seq * 4 + variant));
  p.InventorySHA256 = Fill(static_cast<uint8_t>(0xc0 + seq));
  p.PublisherKeySHA256 = kPublisher;
  return p;
}

// The exact successor of prev: it names prev's sequence, version and inventory digest.
VerifiedRemotePlugin After(const VerifiedRemotePlugin& prev, uint64_t seq, uint64_t floor) {
  // Sequence and floor are free parameters, so a test can also build a release that names its
  // predecessor correctly but skips a number or lowers the floor.
  VerifiedRemotePlugin p = Release(seq, floor);
  p.Manifest.Previous = RemotePluginPrevious{prev.Manifest.Sequence, prev.Manifest.PluginVersion,
                                             prev.InventorySHA256};
  return p;
}

// Sequence, floor and inventory digest stay zero, as the validity rules demand of a version 1
// checkpoint.
VerifiedRemotePlugin Legacy() {
  VerifiedRemotePlugin p;
  p.Manifest.Version = 1;
  p.Manifest.PluginID = "torvelin-cloud";
  p.Manifest.PluginVersion = "0.9.0";
  p.Manifest.BinarySHA256 = Fill(0x11);
  p.ManifestSHA256 = Fill(0x12);
  p.PublisherKeySHA256 = Fill(0x13);
  return p;
}

Policy CompiledPolicy() {
  Policy p;
  p.AllowLegacyV1 = true;
  const VerifiedRemotePlugin l = Legacy();
  // The same release is listed for two platforms, so where the running platform is not the first,
  // the lookup has to go on past an entry that differs only there.
  p.LegacyV1 = {
      {"darwin", "arm64", "0.9.0", l.Manifest.BinarySHA256, l.ManifestSHA256, l.PublisherKeySHA256},
      {std::string(remotemanifest::kRunningGOOS), std::string(remotemanifest::kRunningGOARCH),
       "0.9.0", l.Manifest.BinarySHA256, l.ManifestSHA256, l.PublisherKeySHA256}};
  // The zero entry stands ahead of the real publisher to show that it is skipped without ending
  // the search.
  p.V2Publishers = {Fill(0), kPublisher};
  return p;
}

// Copies the values from the release itself, standing for an operator who was given the correct
// ones.
Bootstrap FirstInstall(const VerifiedRemotePlugin& p) {
  return Bootstrap{false, p.Manifest.Sequence, p.Manifest.RollbackFloor, p.InventorySHA256};
}
const Bootstrap kMigration{true, 0, 0, {}};

class StoreTest : public ::testing::Test {
 protected:
  // No executable is ever created under these names: the store checks and compares the path only
  // as text.
  std::string Exe(const std::string& name = "plugin") const { return dir_.Join(name); }
  std::string CheckpointFile() const { return root_ + "/checkpoint.cbor"; }
  bool Exists(const std::string& path) const {
    struct stat st;
    // lstat does not follow links, so a link counts as existing even when its target is absent.
    return ::lstat(path.c_str(), &st) == 0;
  }

  // Members are initialised in this order: the root path needs the temporary folder and the store
  // needs the root path. Destruction runs the other way, so the folder outlives the store.
  torvelin::testing::TempDir dir_;
  std::string root_ = dir_.Join("remote-plugin-trust");
  Store store_{root_};
};

// Walks one store from no pin through a legacy release to version 2 releases 5 and 6, trying
// refused moves at each stage.
TEST_F(StoreTest, AcceptMovesThePinOnlyForward) {
  const VerifiedRemotePlugin r5 = Release(5, 3);
  const VerifiedRemotePlugin r6 = After(r5, 6, 3);
  struct Step {
    const char* Name;
    VerifiedRemotePlugin Plugin;
    std::string Exe;
    Bootstrap WithBootstrap;
    Policy WithPolicy;
    std::string Text;  // empty: accepted
  };
  const Policy policy = CompiledPolicy();
  Policy no_legacy = policy;
  // The switch stays on and only the list is emptied, so a refusal comes from the lookup and not
  // from the switch.
  no_legacy.LegacyV1.clear();
  Policy other_publisher = policy;
  other_publisher.V2Publishers = {Fill(0x51)};
  VerifiedRemotePlugin no_inventory = r5;
  no_inventory.InventorySHA256 = {};
  // The pinned floor will be 3, so 2 is a lowering although the sequence and predecessor are
  // right.
  VerifiedRemotePlugin r6_low_floor = After(r5, 6, 2);
  VerifiedRemotePlugin r6_other_inventory = r6;
  // From here on each variant spoils a single part of the predecessor entry of an otherwise good
  // release 6, so each comparison in the successor rule is tested alone.
  r6_other_inventory.Manifest.Previous->InventorySHA256 = Fill(0x77);
  VerifiedRemotePlugin r6_other_version = r6;
  r6_other_version.Manifest.Previous->PluginVersion = "1.5.1";
  VerifiedRemotePlugin r6_no_previous = r6;
  r6_no_previous.Manifest.Previous.reset();
  // Several different faults share this text. The skipping step, for example, offers release 7
  // with a correct entry for 6 while 5 is pinned, so it fails on the sequence.
  const std::string successor = "remote plugin upgrade is not the exact monotonic successor";
  // Each step runs on the pin the steps before it left.
  const Step steps[] = {
      {"legacy without migration, before the list is read",
       Legacy(),
       Exe(),
       {},
       no_legacy,
       "legacy plugin migration requires explicit overlap authorization"},
      {"legacy claiming a v2 bootstrap", Legacy(), Exe(), Bootstrap{true, 1, 1, {}}, policy,
       "legacy migration cannot claim a v2 bootstrap identity"},
      {"legacy not compiled", Legacy(), Exe(), kMigration, no_legacy,
       "legacy plugin is not an exact compiled overlap artifact"},
      {"legacy pinned", Legacy(), Exe(), kMigration, policy, ""},
      {"legacy re-pinned at another path", Legacy(), Exe("moved"), kMigration, policy, ""},
      {"v2 without an inventory", no_inventory, Exe(), FirstInstall(r5), policy,
       "remote plugin lacks v2 signed inventory authorization"},
      {"v2 of another publisher", r5, Exe(), FirstInstall(r5), other_publisher,
       "remote plugin v2 publisher is not an authorized provider-neutral root"},
      {"bootstrap one sequence off", r5, Exe(), Bootstrap{false, 4, 3, r5.InventorySHA256}, policy,
       "first v2 install requires exact out-of-band sequence, rollback floor, and inventory "
       "digest"},
      {"bootstrap claiming a migration", r5, Exe(), Bootstrap{true, 5, 3, r5.InventorySHA256},
       policy,
       "first v2 install requires exact out-of-band sequence, rollback floor, and inventory "
       "digest"},
      {"bootstrap without values",
       r5,
       Exe(),
       {},
       policy,
       "first v2 install requires exact out-of-band sequence, rollback floor, and inventory "
       "digest"},
      {"first v2 over the legacy pin", r5, Exe(), FirstInstall(r5), policy, ""},
      {"legacy over a v2 pin", Legacy(), Exe(), kMigration, policy,
       "legacy checkpoint cannot be replaced or equivocated"},
      {"bootstrap again", r6, Exe(), FirstInstall(r6), policy,
       "bootstrap authorization is valid only for the first v2 install"},
      {"same sequence, other binary",
       Release(5, 3, 1),
       Exe(),
       {},
       policy,
       "same-sequence remote plugin equivocation rejected"},
      {"skip", After(Release(6, 3), 7, 3), Exe(), {}, policy, successor},
      {"downgrade", Release(4, 3), Exe(), {}, policy, successor},
      {"rollback floor lowered", r6_low_floor, Exe(), {}, policy, successor},
      {"predecessor's other inventory", r6_other_inventory, Exe(), {}, policy, successor},
      {"predecessor's other version", r6_other_version, Exe(), {}, policy, successor},
      {"no predecessor", r6_no_previous, Exe(), {}, policy, successor},
      {"same release at another path", r5, Exe("moved"), {}, policy, ""},
      {"next release", r6, Exe(), {}, policy, ""},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.Name);
    // An absent file is recorded as empty text, which lets the refusals before the first pin use
    // the same comparison.
    const std::string before = Exists(CheckpointFile()) ? ReadFileOrDie(CheckpointFile()) : "";
    auto got = store_.Accept(s.Exe, s.Plugin, s.WithPolicy, s.WithBootstrap);
    if (!s.Text.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), s.Text);
      // A refused step must leave the file as it was, byte for byte; the later steps depend on
      // that too.
      EXPECT_EQ(Exists(CheckpointFile()) ? ReadFileOrDie(CheckpointFile()) : "", before);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->Executable, s.Exe);
    EXPECT_EQ(got->Sequence, s.Plugin.Manifest.Sequence);
    // What was written is what VerifyCurrent finds, at exactly that path.
    auto current = store_.VerifyCurrent(s.Exe, s.Plugin, s.WithPolicy);
    // The same policy is used again, so this also shows that the runtime rules admit what the
    // transition rules have just accepted.
    ASSERT_TRUE(current.has_value()) << current.error().Message();
    EXPECT_EQ(*current, *got);
  }
}

TEST_F(StoreTest, VerifyCurrentChecksReleasePathAndPolicy) {
  // Nothing installed: missing, and nothing is created.
  auto got = store_.VerifyCurrent(Exe(), Release(5, 3), CompiledPolicy());
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(base::Is(got.error(), ErrCheckpointMissing));
  // Unlike Accept, this call must not create the trust folder as a side effect.
  EXPECT_FALSE(Exists(root_));
  // A folder without a checkpoint: missing too.
  ASSERT_EQ(::mkdir(root_.c_str(), 0700), 0);
  // Now the folder passes validation and the lock can be taken, so the missing error comes from
  // loading the checkpoint instead of from the folder check.
  got = store_.VerifyCurrent(Exe(), Release(5, 3), CompiledPolicy());
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(base::Is(got.error(), ErrCheckpointMissing));

  const VerifiedRemotePlugin r5 = Release(5, 3);
  ASSERT_TRUE(store_.Accept(Exe(), r5, CompiledPolicy(), FirstInstall(r5)).has_value());
  Policy retired = CompiledPolicy();
  // The pin stays untouched while its publisher disappears from the policy, which separates
  // withdrawn authorization from a mismatch with the pin.
  retired.V2Publishers = {Fill(0x51)};
  const std::string differs =
      "configured remote plugin differs from the durable accepted checkpoint";
  struct Case {
    const char* Name;
    std::string Exe;
    VerifiedRemotePlugin Plugin;
    Policy WithPolicy;
    std::string Text;
  } cases[] = {
      {"pinned", Exe(), r5, CompiledPolicy(), ""},
      {"a copy at another path", Exe("copy"), r5, CompiledPolicy(), differs},
      {"another release", Exe(), Release(5, 3, 1), CompiledPolicy(), differs},
      {"publisher no longer compiled", Exe(), r5, retired,
       "remote plugin v2 publisher is not an authorized provider-neutral root"},
      {"relative path", "plugin", r5, CompiledPolicy(),
       "remote plugin executable must be an absolute clean path"},
      {"unclean path", dir_.path() + "/x/../plugin", r5, CompiledPolicy(),
       "remote plugin executable must be an absolute clean path"},
  };
  // The cases only read, so all of them run against the one pin made above and their order does
  // not matter.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    got = store_.VerifyCurrent(c.Exe, c.Plugin, c.WithPolicy);
    if (c.Text.empty()) {
      EXPECT_TRUE(got.has_value()) << got.error().Message();
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), c.Text);
    }
  }

  // A pinned legacy release once legacy is retired.
  Store legacy_store(dir_.Join("legacy-trust"));
  // A store of its own is needed, because the first one already holds a version 2 pin and would
  // refuse a legacy release.
  ASSERT_TRUE(legacy_store.Accept(Exe(), Legacy(), CompiledPolicy(), kMigration).has_value());
  Policy no_legacy = CompiledPolicy();
  // This time the list still names the release and only the switch is off, which must be enough to
  // refuse it.
  no_legacy.AllowLegacyV1 = false;
  got = legacy_store.VerifyCurrent(Exe(), Legacy(), no_legacy);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "legacy remote plugin overlap has been retired");

  // The path contains "..", so Accept refuses it before creating any folder.
  Store unclean(dir_.path() + "/a/../trust");
  got = unclean.Accept(Exe(), r5, CompiledPolicy(), FirstInstall(r5));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "remote plugin checkpoint root must be an absolute clean path");
}

constexpr char kOracle[] =
    TV_SOURCE_DIR "/internal/plugin/truststate/testdata/checkpoint_oracle.py";

TEST_F(StoreTest, CheckpointFileReadsInCbor2AndItsChecksumRecomputes) {
  const VerifiedRemotePlugin r5 = Release(5, 3);
  auto pinned = store_.Accept(Exe(), r5, CompiledPolicy(), FirstInstall(r5));
  ASSERT_TRUE(pinned.has_value()) << pinned.error().Message();
  std::string out;
  // The file is read by a separate Python program, so an error shared by this code's encoder and
  // decoder would still show. Its output is parsed as JSON below.
  ASSERT_EQ(
      RunCommand(std::string("/usr/bin/python3 ") + kOracle + " check " + CheckpointFile(), &out),
      0);
  auto doc = base::ParseJson(out);
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(doc->Find("executable")->AsString(), Exe());
  EXPECT_EQ(doc->Find("schema")->AsString(), "torvelin/remote-plugin-checkpoint/v1");
  // The number is compared as text, so no conversion can hide a difference.
  EXPECT_EQ(doc->Find("sequence")->NumberText(), "5");
  EXPECT_EQ(doc->Find("inventorySha256")->AsString(), base::HexEncode(r5.InventorySHA256));
  EXPECT_EQ(doc->Find("publisherKeySha256")->AsString(), base::HexEncode(kPublisher));
  struct stat st;
  ASSERT_EQ(::stat(CheckpointFile().c_str(), &st), 0);
  // The file must be readable and writable by its owner only, and the folder usable by its owner
  // only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(root_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// Puts damaged content in place of a valid checkpoint and expects both calls to fail with the same
// text and leave the content alone.
TEST_F(StoreTest, DamagedCheckpointStopsBothAndIsNeverOverwritten) {
  const VerifiedRemotePlugin r5 = Release(5, 3);
  ASSERT_TRUE(store_.Accept(Exe(), r5, CompiledPolicy(), FirstInstall(r5)).has_value());
  const std::string good = ReadFileOrDie(CheckpointFile());
  std::string reordered;
  {
    const std::string out = dir_.Join("reordered.cbor");
    // The script writes the same record with its keys in another order. The checksum stays right,
    // so only the comparison with a fresh encoding can refuse it.
    ASSERT_EQ(RunCommand(std::string("/usr/bin/python3 ") + kOracle + " reorder " +
                         CheckpointFile() + " " + out),
              0);
    reordered = ReadFileOrDie(out);
  }
  std::string flipped = good;
  // One flipped bit changes neither length nor structure, so the file still parses and encodes to
  // the same bytes, and the checksum has to catch it.
  flipped.back() ^= 1;  // the last byte of the checksum
  // The length is given explicitly because a literal holding just a zero byte would be taken as an
  // empty string.
  std::string trailing = good + std::string(1, '\0');
  struct Case {
    const char* Name;
    std::string Bytes;
    std::string Text;  // ending in ": ": a prefix
  } cases[] = {
      {"empty", "", "remote plugin checkpoint has invalid size"},
      {"65,537 bytes", std::string(65537, 'x'), "remote plugin checkpoint has invalid size"},
      {"keys in record order, checksum right", reordered,
       "remote plugin checkpoint is not canonical"},
      {"checksum", flipped, "remote plugin checkpoint checksum mismatch"},
      {"trailing byte", trailing, "decode remote plugin checkpoint: "},
      {"not CBOR", "\xff", "decode remote plugin checkpoint: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    WriteFileOrDie(CheckpointFile(), c.Bytes);
    // Accept is offered release 6, the valid successor of the pinned 5, so the damaged file is the
    // only reason left to refuse.
    auto checks = {store_.VerifyCurrent(Exe(), r5, CompiledPolicy()),
                   store_.Accept(Exe(), After(r5, 6, 3), CompiledPolicy(), {})};
    for (const auto& got : checks) {
      ASSERT_FALSE(got.has_value());
      if (c.Text.ends_with(": ")) {
        EXPECT_TRUE(got.error().Message().starts_with(c.Text)) << got.error().Message();
      } else {
        EXPECT_EQ(got.error().Message(), c.Text);
      }
    }
    // Checked after both calls, so neither may have repaired, replaced or removed the damaged
    // file.
    EXPECT_EQ(ReadFileOrDie(CheckpointFile()), c.Bytes);
  }
  // A link in the checkpoint's place is not followed.
  WriteFileOrDie(dir_.Join("elsewhere.cbor"), good);
  ASSERT_EQ(::unlink(CheckpointFile().c_str()), 0);
  // The link points to a copy of the good bytes. If it were followed, the call would succeed, so
  // the failure shows that the link itself is refused.
  ASSERT_EQ(::symlink(dir_.Join("elsewhere.cbor").c_str(), CheckpointFile().c_str()), 0);
  auto got = store_.VerifyCurrent(Exe(), r5, CompiledPolicy());
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Message().starts_with("open remote plugin checkpoint: "))
      << got.error().Message();
}

// Hand-made checkpoint files that break the decoder's rules.
TEST(CheckpointDecoder, RefusesWhatTheWriterNeverWrites) {
  // A CBOR text string of up to 23 bytes starts with one byte, 0x60 plus its length: "checksum"
  // begins with 0x68 and "checkpoint" with 0x6a.
  auto text = [](std::string_view s) {
    std::string out(1, static_cast<char>(0x60 + s.size()));
    return out + std::string(s);
  };
  std::string deep = "\xa1" + text("checkpoint");
  // The outer map, eight arrays of one element and the empty array inside them make ten nested
  // levels, above the limit of 8.
  for (int i = 0; i < 8; ++i) deep += '\x81';
  deep += '\x80';
  // 0x91 announces an array of 17 elements, one more than allowed, and each zero byte that follows
  // is the integer 0.
  std::string long_array = "\xa1" + text("checkpoint") + "\x91" + std::string(17, '\0');
  const std::string cases[] = {
      "\xa2" + text("checksum") + "\x40" + text("checksum") + "\x40",     // duplicate key
      "\xbf" + text("checksum") + "\x40\xff",                             // indefinite map
      "\xc0\xa0",                                                         // tag
      "\xa1" + text("checksums") + "\x40",                                // unknown key
      "\xa1" + text("checkpoint") + "\xa1" + text("Schema") + text("x"),  // key of another case
      deep,
      long_array,
  };
  for (const std::string& bytes : cases) {
    auto got =
        DecodeCheckpoint(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    ASSERT_FALSE(got.has_value());
    // The prefix shows that the parser itself refused the bytes, not the canonical comparison or
    // the validity rules that follow it.
    EXPECT_TRUE(got.error().Message().starts_with("decode remote plugin checkpoint: "))
        << got.error().Message();
  }
  // The validity rules hold for what is written as for what is read.
  Checkpoint c;
  // A minimal valid version 1 record; the fields not set here keep their zero defaults, which that
  // version requires.
  c.Schema = std::string(kCheckpointSchema);
  c.Executable = "/opt/plugin";
  c.ManifestVersion = 1;
  c.PluginVersion = "0.9.0";
  c.BinarySHA256 = Fill(1);
  c.ManifestSHA256 = Fill(2);
  c.PublisherKeySHA256 = Fill(3);
  // The unchanged record must encode, otherwise the refusals below would prove nothing about the
  // changes.
  ASSERT_TRUE(EncodeCheckpoint(c).has_value());
  struct Case {
    std::function<void(Checkpoint&)> Change;
    const char* Text;
  } rules[] = {
      {[](Checkpoint& x) { x.Executable = "/opt/../plugin"; },
       "invalid remote plugin checkpoint identity"},
      {[](Checkpoint& x) { x.PublisherKeySHA256 = {}; },
       "invalid remote plugin checkpoint identity"},
      {[](Checkpoint& x) { x.Sequence = 1; }, "legacy remote plugin checkpoint carries v2 state"},
      {[](Checkpoint& x) { x.ManifestVersion = 2, x.Sequence = 2, x.RollbackFloor = 3; },
       "invalid v2 remote plugin checkpoint"},
      {[](Checkpoint& x) { x.ManifestVersion = 3; },
       "unsupported remote plugin checkpoint version"},
  };
  for (const Case& r : rules) {
    // Each rule starts from a fresh copy, so the changes do not add up.
    Checkpoint bad = c;
    r.Change(bad);
    auto got = EncodeCheckpoint(bad);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), r.Text);
  }
}

// Uses the real clock and a lock held by another process, so this test takes at least ten seconds
// where flock(1) is installed.
TEST_F(StoreTest, HeldLockMakesACallFailAfterTenSeconds) {
  const VerifiedRemotePlugin r5 = Release(5, 3);
  ASSERT_TRUE(store_.Accept(Exe(), r5, CompiledPolicy(), FirstInstall(r5)).has_value());
  if (RunCommand("command -v flock >/dev/null 2>&1") != 0) GTEST_SKIP() << "flock(1) not installed";
  // flock(1) holds the lock itself (-o: the sleep it runs does not inherit it), so ending flock
  // ends the hold.
  std::string out;
  // The lock is held for 30 s, well beyond the 10 s wait. The background command's output is
  // redirected so that it does not keep the captured output open, and the shell prints its process
  // id for the later kill.
  ASSERT_EQ(
      RunCommand("flock -o " + root_ + "/checkpoint.lock sleep 30 >/dev/null 2>&1 & echo $!", &out),
      0);
  const pid_t holder = std::stoi(out);
  // The background process needs a moment to take the lock. A try that does not wait is repeated
  // for about 2 s until it fails, which shows that the lock is held.
  for (int i = 0; i < 200; ++i) {
    if (RunCommand("flock -n " + root_ + "/checkpoint.lock true") != 0) break;
    ::usleep(10 * 1000);
  }
  const auto start = std::chrono::steady_clock::now();
  auto got = store_.VerifyCurrent(Exe(), r5, CompiledPolicy());
  const auto waited = std::chrono::steady_clock::now() - start;
  ::kill(holder, SIGTERM);
  ASSERT_FALSE(got.has_value());
  // The text shows the layers: VerifyCurrent adds the first part, AcquireCheckpointLock the
  // second, and LockFile supplies the timeout.
  EXPECT_EQ(got.error().Message(),
            "remote plugin checkpoint lock: lock remote plugin checkpoint: timeout");
  // The bound sits 10 ms below the limit to leave some slack between the two time measurements.
  EXPECT_GE(waited, std::chrono::milliseconds(9990));
}

// Covers the other outcome of waiting with a fake clock, so seconds of retries pass without real
// delay.
TEST_F(StoreTest, WaitingCallTakesTheLockOnceItIsFree) {
  const VerifiedRemotePlugin r5 = Release(5, 3);
  ASSERT_TRUE(store_.Accept(Exe(), r5, CompiledPolicy(), FirstInstall(r5)).has_value());
  base::FakeClock clock;
  // A second store on the same folder sees the pin written by the first, since the state is on
  // disk and not in the object.
  Store store(root_, clock);
  // Another holder in this process: an open file description of its own.
  const int held = ::open((root_ + "/checkpoint.lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(held, 0);
  // flock locks belong to the open file description, so this one blocks the store's own open of
  // the file even inside one process.
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  // The optional is empty until the thread fills it; it is read only after the join, and the
  // atomic flag is what the loops look at meanwhile.
  std::optional<base::Result<Checkpoint>> got;
  std::atomic<bool> done{false};
  std::thread caller([&] {
    got = store.VerifyCurrent(Exe(), r5, CompiledPolicy());
    done = true;
  });
  for (int i = 0; i < 500; ++i) {  // 5 s of retries, each waiting on the clock
    // Waits until the caller is asleep on the clock before time moves, so each advance of 10 ms
    // wakes exactly the retry it is meant for.
    clock.BlockUntilTimers(1);
    clock.Advance(std::chrono::milliseconds(10));
  }
  // After 500 steps of 10 ms, 5 s have passed, half of the limit, so the caller must still be
  // waiting and must not have given up.
  ASSERT_FALSE(done);
  ASSERT_EQ(::flock(held, LOCK_UN), 0);
  // The caller may be asleep or already past its last sleep, so time moves only while a timer is
  // pending, and the loop otherwise yields until the call ends.
  while (!done) {
    if (clock.PendingTimers() > 0) clock.Advance(std::chrono::milliseconds(10));
    std::this_thread::yield();
  }
  caller.join();
  ::close(held);
  ASSERT_TRUE(got.has_value());
  // The outer check only shows that the thread stored a result; this one shows that the call
  // succeeded after the lock became free.
  EXPECT_TRUE(got->has_value()) << got->error().Message();
}

}  // namespace
}  // namespace torvelin::plugin::truststate
