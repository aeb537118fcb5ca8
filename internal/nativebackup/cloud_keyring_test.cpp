/*
 * Checks the keyring against real files in temporary data directories: its encoding, its
 * validation rules, the file checks on loading, creation under races and kills, and migration of
 * the legacy key. Helpers build rings that are valid by construction, and Encode computes a
 * matching checksum even for a ring that a test has broken, so a refusal can be traced to one
 * rule. Decode runs against the fixed time kNow, while store tests pass a fake clock or use the
 * default one. The process tests fork children that create the file at the same time or die while
 * doing so, and then examine what is left on disk.
 */
#include "internal/nativebackup/cloud_keyring.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/encoding.h"
#include "internal/base/hash.h"
#include "internal/nativebackup/cloud_keyring_internal.h"
#include "internal/nativebackup/errors.h"
#include "internal/nativebackup/snapshot_test_util.h"
#include "internal/platform/fault_sys_calls.h"
#include "internal/privatefs/errors.h"
#include "testing/child.h"
#include "testing/temp_dir.h"

namespace torvelin::nativebackup {
namespace {

using testutil::DataDir;
using testutil::RunChild;
using torvelin::testing::ReadFileOrDie;
using torvelin::testing::RunCommand;
using torvelin::testing::WriteFileOrDie;

constexpr std::int64_t kNow = 1767225600;  // 2026-01-01T00:00:00Z

// Spells the file name out, while the tests compare the folder's listing with
// kCloudKeyringFileName, so a change to that constant alone makes them fail.
std::string KeyringPath(const DataDir& d) {
  return d.Data() + "/keys/native-cloud-keyring-v2.cbor";
}
std::string LegacyPath(const DataDir& d) { return d.Backups() + "/.cloud/backup.key"; }

std::vector<std::uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }
std::string Text(const std::vector<std::uint8_t>& b) { return {b.begin(), b.end()}; }

std::array<std::uint8_t, 32> RandomKey() {
  std::array<std::uint8_t, 32> k;
  // An Error tests true on failure, so EXPECT_FALSE means that filling the key succeeded. The same
  // reading applies to the migration calls below.
  EXPECT_FALSE(base::RandomFill(k));
  return k;
}

// Derives KeyID from the key, as ValidateKeyring demands. A test that changes Key afterwards
// breaks that match on purpose.
CloudBackupKeyRecordV2 Record(const std::array<std::uint8_t, 32>& key, std::string state) {
  CloudBackupKeyRecordV2 r;
  auto id = KeyIDFor(key);
  EXPECT_TRUE(id);
  r.KeyID = *id;
  r.CreatedAtUnix = kNow;
  r.State = std::move(state);
  r.Key = key;
  return r;
}

// A valid keyring of n keys, sorted by identifier, the first one current.
CloudBackupKeyRingV2 Ring(size_t n) {
  CloudBackupKeyRingV2 ring;
  ring.Version = 2;
  ring.Generation = 1;
  // The keys are random and so is the order of their identifiers. All records start as retired,
  // and the current one is chosen after sorting.
  for (size_t i = 0; i < n; ++i) ring.Keys.push_back(Record(RandomKey(), "retired"));
  std::sort(ring.Keys.begin(), ring.Keys.end(),
            [](const auto& a, const auto& b) { return a.KeyID < b.KeyID; });
  if (n > 0) {
    ring.Keys[0].State = "current";
    ring.CurrentKeyID = ring.Keys[0].KeyID;
  }
  return ring;
}

// Takes the ring by value, so the caller's Checksum stays as it was. EncodeKeyring does not
// validate, which lets broken rings be encoded.
std::string Encode(CloudBackupKeyRingV2 ring) {
  auto bytes = EncodeKeyring(ring);
  EXPECT_TRUE(bytes);
  return bytes ? Text(*bytes) : "";
}

// With the default logger this behaves as reading does, accepting times far ahead of kNow; nullptr
// selects the stricter rule for writing.
base::Result<CloudBackupKeyRingV2> Decode(const std::string& data,
                                          base::Logger* log_future = &base::DiscardLogger()) {
  return DecodeKeyring(Bytes(data), CloudClockCheck{kNow, log_future});
}

TEST(CloudKeyringTest, CreatedOnceOwnerOnlyAndMatchesAnIndependentEncoder) {
  DataDir d;
  base::FakeClock clock(base::Time::Unix(kNow, 0));
  CloudBackupKeyStore store(KeyringPath(d), clock);
  auto ring = store.LoadOrCreate();
  ASSERT_TRUE(ring) << ring.error().Message();
  EXPECT_EQ(ring->Version, 2);
  EXPECT_EQ(ring->Generation, 1u);
  ASSERT_EQ(ring->Keys.size(), 1u);
  EXPECT_EQ(ring->Keys[0].State, "current");
  EXPECT_EQ(ring->Keys[0].CreatedAtUnix, kNow);
  EXPECT_EQ(ring->CurrentKeyID, ring->Keys[0].KeyID);

  const std::string bytes = ReadFileOrDie(KeyringPath(d));
  struct stat st;
  ASSERT_EQ(::stat(KeyringPath(d).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The listing holds the keyring alone, so the temporary file it was written through is gone.
  EXPECT_EQ(testutil::List(d.Data() + "/keys"),
            std::vector<std::string>{std::string(kCloudKeyringFileName)});

  // The second call reads the same file and leaves it as it is.
  clock.Advance(std::chrono::hours(48));
  // Two days later a keyring made anew would carry another key and another creation time, so
  // unchanged bytes show that the file was kept.
  auto again = store.LoadOrCreate();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Keys[0].Key, ring->Keys[0].Key);
  EXPECT_EQ(ReadFileOrDie(KeyringPath(d)), bytes);
  // Decoding and encoding again gives the same bytes, checksum included, so nothing in the file is
  // lost or reordered on the way through the structs.
  EXPECT_EQ(Encode(*again), bytes);

  // python3-cbor2: the bytes are canonical CBOR of the record, and the key identifier and the
  // checksum come out the same.
  std::string out;
  EXPECT_EQ(
      RunCommand("/usr/bin/python3 " TV_TESTDATA_DIR "/cloud_oracle.py keyring " + KeyringPath(d),
                 &out),
      0);
  EXPECT_EQ(out, "ok\n");
}

TEST(CloudKeyringTest, DecodingRefusesEveryDamage) {
  const std::string good = Encode(Ring(3));
  ASSERT_TRUE(Decode(good)) << Decode(good).error().Message();

  // Encode runs after the change and computes a fresh checksum over it. The checksum therefore
  // matches, and the case has to fail on the rule it is named for.
  auto mutate = [](auto fn) {
    CloudBackupKeyRingV2 ring = Ring(3);
    fn(ring);
    return Encode(std::move(ring));
  };
  std::string bad_checksum = good;
  // 0x68 heads a text of 8 bytes and 0x58 0x20 a byte string of 32. The literal is split because
  // the c of checksum is a hex digit and would otherwise be read as part of the escape.
  const size_t checksum_at = good.find(
      "\x68"
      "checksum"
      "\x58\x20");
  ASSERT_NE(checksum_at, std::string::npos);
  // The header is 1 + 8 + 2 = 11 bytes long, so this flips a bit in the first byte of the checksum
  // itself.
  bad_checksum[checksum_at + 11] ^= 1;
  // The map of five pairs given a sixth: an extra key, a repeated one; a tag around it all.
  std::string extra = good;
  extra[0] = static_cast<char>(0xa6);
  std::string repeated = extra;
  // The sixth pair goes after the other five: 0x65 heads a text of 5 letters, and 0x01 is the
  // number 1.
  extra +=
      "\x65"
      "extra"
      "\x01";
  repeated +=
      "\x67"
      "version"
      "\x02";
  // 0xd9 announces a tag number in the next two bytes, here 0xd9f7 or 55799, the tag that marks
  // data as CBOR. Even this harmless tag is refused.
  const std::string tagged = "\xd9\xd9\xf7" + good;

  // A retired record takes about 112 bytes, so 257 of them come to roughly 28,800, below the limit
  // of 32,768. That case is thus refused for its number of keys, not for its size.
  struct Case {
    std::string Name;
    std::string Data;
    base::Error Want;  // the exact error, or the decode wrapper's cause for prefix cases
    bool DecodeWrapped = false;
  } cases[] = {
      {"no keys", mutate([](auto& r) { r.Keys.clear(); }), ErrInvalidCloudKeyringShape},
      {"257 keys", Encode(Ring(257)), ErrInvalidCloudKeyringShape},
      {"generation 0", mutate([](auto& r) { r.Generation = 0; }), ErrInvalidCloudKeyringShape},
      {"version 3", mutate([](auto& r) { r.Version = 3; }), ErrInvalidCloudKeyringShape},
      {"unsorted", mutate([](auto& r) { std::swap(r.Keys[1], r.Keys[2]); }),
       ErrCloudKeyringIDsNotSorted},
      {"repeated id", mutate([](auto& r) { r.Keys[2] = r.Keys[1]; }), ErrCloudKeyringIDsNotSorted},
      {"flipped key bit", mutate([](auto& r) { r.Keys[1].Key[7] ^= 0x10; }),
       ErrCloudKeyringKeyIDMismatch},
      {"created at 0", mutate([](auto& r) { r.Keys[1].CreatedAtUnix = 0; }),
       ErrInvalidCloudKeyTimestamp},
      {"state in capitals", mutate([](auto& r) { r.Keys[1].State = "Retired"; }),
       ErrInvalidCloudKeyState},
      {"two current", mutate([](auto& r) { r.Keys[2].State = "current"; }),
       ErrCurrentCloudKeyMismatch},
      {"none current", mutate([](auto& r) { r.Keys[0].State = "retired"; }),
       ErrCloudKeyringCurrentCount},
      {"flipped checksum bit", bad_checksum, ErrCloudKeyringChecksumMismatch},
      {"empty file", "", ErrInvalidCloudKeyringSize},
      {"32,769 bytes", std::string(32769, '\0'), ErrInvalidCloudKeyringSize},
      {"extra map key", extra, securewire::ErrCBORUnknownField, true},
      {"repeated map key", repeated, securewire::ErrCBORDuplicateKey, true},
      {"tagged", tagged, securewire::ErrCBORTag, true},
  };
  // A second current record differs from CurrentKeyID and so gives the mismatch error; the count
  // error appears when no record is current. A record copied over its neighbour fails as unsorted,
  // because equal identifiers are not ascending.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    auto got = Decode(c.Data);
    ASSERT_FALSE(got);
    if (c.DecodeWrapped) {
      EXPECT_TRUE(got.error().Message().starts_with("nativebackup: decode cloud keyring: "))
          << got.error().Message();
      EXPECT_TRUE(base::Is(got.error(), c.Want)) << got.error().Message();
    } else {
      // These errors come back unwrapped, so they are compared directly instead of through
      // base::Is.
      EXPECT_EQ(got.error(), c.Want) << got.error().Message();
    }
  }
}

// A keyring made while the clock ran a week fast stays usable once the clock is put right: the
// future time is logged, not refused. Writing such a time is refused.
TEST(CloudKeyringTest, AKeyFromAFastClockIsLoggedNotRefused) {
  DataDir d;
  base::FakeClock fast(base::Time::Unix(kNow + 7 * 86400, 0));
  // Creation passes because the new key's time is validated against the same fast clock that
  // supplied it.
  ASSERT_TRUE(CloudBackupKeyStore(KeyringPath(d), fast).LoadOrCreate());

  base::FakeClock right(base::Time::Unix(kNow, 0));
  base::CapturingLogger log;
  // Against the corrected clock the key lies 7 * 86,400 = 604,800 seconds ahead, well past the
  // 86,400 allowed, so loading logs it once.
  auto ring = CloudBackupKeyStore(KeyringPath(d), right, log).Load();
  ASSERT_TRUE(ring) << ring.error().Message();
  auto entries = log.Find("cloud key created ahead of the clock");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(*entries[0].Attr("createdAtUnix")->Get<std::int64_t>(), kNow + 7 * 86400);

  // Exactly one day ahead passes either way; a second more only when read.
  CloudBackupKeyRingV2 edge = Ring(1);
  // The identifier depends on the key alone and Encode renews the checksum, so the creation time
  // can be changed without breaking another rule.
  edge.Keys[0].CreatedAtUnix = kNow + 86400;
  const std::string edge_bytes = Encode(edge);
  EXPECT_TRUE(Decode(edge_bytes, nullptr));
  edge.Keys[0].CreatedAtUnix = kNow + 86401;
  EXPECT_EQ(Decode(Encode(edge), nullptr).error(), ErrInvalidCloudKeyTimestamp);
  EXPECT_TRUE(Decode(Encode(edge)));
}

TEST(CloudKeyringTest, LoadOpensOnlyAPrivateSingleLinkRegularFile) {
  DataDir d;
  const std::string path = KeyringPath(d);
  ASSERT_TRUE(CloudBackupKeyStore(path).LoadOrCreate());
  const std::string good = ReadFileOrDie(path);
  const std::string other = d.Tmp().Join("other.cbor");
  // The link's target is a valid keyring, so the link case can fail only through the check on the
  // file, not through its content.
  WriteFileOrDie(other, good);

  struct Case {
    std::string Name;
    std::function<void()> Make;
    bool Transient = false;
  } cases[] = {
      {"readable by others", [&] { ASSERT_EQ(::chmod(path.c_str(), 0644), 0); }},
      {"link", [&] { ASSERT_EQ(::symlink(other.c_str(), path.c_str()), 0); }},
      {"link to /dev/zero", [&] { ASSERT_EQ(::symlink("/dev/zero", path.c_str()), 0); }},
      {"fifo", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }},
      {"directory", [&] { ASSERT_EQ(::mkdir(path.c_str(), 0700), 0); }},
      {"second link", [&] { ASSERT_EQ(::link(path.c_str(), (path + ".2").c_str()), 0); }, true},
  };
  // The fifo and /dev/zero cases also guard against hanging: a plain blocking open of a fifo waits
  // for a writer, and /dev/zero has no end.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // Removes whatever the previous case left, a directory included; a symbolic link is removed
    // itself and its target stays.
    std::filesystem::remove_all(path);
    std::filesystem::remove(path + ".2");
    // These two cases alter an existing file. The others create the path themselves and would fail
    // if it were already there.
    if (c.Name == "readable by others" || c.Name == "second link") WriteFileOrDie(path, good);
    c.Make();
    auto got = CloudBackupKeyStore(path).Load();
    ASSERT_FALSE(got);
    // Only the second link counts as transient. For that case LoadOrCreate below goes through all
    // its attempts before it gives up.
    EXPECT_EQ(TransientCloudKeyringLoadError(got.error()), c.Transient) << got.error().Message();
    // A keyring that cannot be loaded is never replaced.
    EXPECT_FALSE(CloudBackupKeyStore(path).LoadOrCreate());
  }

  // A missing file, and a missing keys folder, are the not-found error.
  std::filesystem::remove_all(d.Data() + "/keys");
  auto missing = CloudBackupKeyStore(path).Load();
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), base::ErrNotExist)) << missing.error().Message();
  // Loading must not create the folder as a side effect.
  EXPECT_FALSE(std::filesystem::exists(d.Data() + "/keys"));
}

TEST(CloudKeyringTest, ProcessesCreatingAtOnceAllGetTheOneOnDisk) {
  TORVELIN_TEST_ALONE();
  for (int round = 0; round < 5; ++round) {
    DataDir d;
    const std::string path = KeyringPath(d);
    // The pipe is a starting gate. Nobody writes to it: the children block in read until the
    // parent closes the last write end, and then they all see end of file together.
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    constexpr int kChildren = 6;
    std::vector<pid_t> pids;
    for (int i = 0; i < kChildren; ++i) {
      pid_t pid = ::torvelin::testing::ForkAlone();
      if (pid == 0) {
        // The child first closes its own write end; if it stayed open, read would wait forever.
        // Exit code 3 means the gate failed, 1 that no keyring was returned, and 2 that the report
        // was not written.
        char c;
        ::close(go[1]);
        if (::read(go[0], &c, 1) != 0) ::_exit(3);
        auto ring = CloudBackupKeyStore(path).LoadOrCreate();
        if (!ring) ::_exit(1);
        const std::string id = base::HexEncode(ring->CurrentKeyID);
        // Each child reports the identifier it got in a file of its own. 32 bytes in hex are 64
        // characters, the length that write must return.
        const int fd = ::open((path + ".seen-" + std::to_string(i)).c_str(),
                              O_WRONLY | O_CREAT | O_EXCL, 0600);
        ::_exit(fd >= 0 && ::write(fd, id.data(), id.size()) == 64 ? 0 : 2);
      }
      pids.push_back(pid);
    }
    ::close(go[0]);
    ::close(go[1]);  // every child starts now
    for (pid_t pid : pids) {
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    auto ring = CloudBackupKeyStore(path).Load();
    ASSERT_TRUE(ring);
    // The file on disk decides: every child must have returned this key, whether it won the race
    // or lost it.
    const std::string want = base::HexEncode(ring->CurrentKeyID);
    std::vector<std::string> names = testutil::List(d.Data() + "/keys");
    for (int i = 0; i < kChildren; ++i) {
      EXPECT_EQ(ReadFileOrDie(path + ".seen-" + std::to_string(i)), want);
    }
    // The children's reports are taken out of the listing, so that a leftover temporary file would
    // show up next to the keyring.
    names.erase(std::remove_if(names.begin(), names.end(),
                               [](const std::string& n) { return n.find(".seen-") != n.npos; }),
                names.end());
    EXPECT_EQ(names,
              std::vector<std::string>{std::string(kCloudKeyringFileName)});  // no temporary left
  }
}

TEST(CloudKeyringTest, AChildKilledDuringCreationLeavesNoKeyringOrAValidOne) {
  TORVELIN_TEST_ALONE();
  int absent = 0, present = 0;
  // The kill comes 50 * i microseconds after the fork, from 0 to 1,950, to hit different points of
  // the creation.
  for (int i = 0; i < 40; ++i) {
    DataDir d;
    const std::string path = KeyringPath(d);
    pid_t pid = ::torvelin::testing::ForkAlone();
    // The child pauses once it has created the keyring, so it is still there for the signal when
    // creation finishes early.
    if (pid == 0) {
      (void)CloudBackupKeyStore(path).LoadOrCreate();
      ::pause();
      ::_exit(0);
    }
    ::usleep(static_cast<useconds_t>(50 * i));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    auto ring = CloudBackupKeyStore(path).Load();
    if (ring) {
      ++present;
    } else {
      ++absent;
      // No keyring is a valid outcome, but a damaged or half-written one is not, so the error must
      // be the one for a missing file.
      ASSERT_TRUE(base::Is(ring.error(), base::ErrNotExist)) << ring.error().Message();
    }
    // Whatever the child left, the next creation ends with one valid keyring.
    auto made = CloudBackupKeyStore(path).LoadOrCreate();
    // The folder's listing is not compared here: a killed child may leave its temporary file,
    // whose random name does not block the next creation.
    ASSERT_TRUE(made) << made.error().Message();
  }
  // How often each outcome occurs depends on timing, so the counts are recorded and not asserted.
  RecordProperty("absent", absent);
  RecordProperty("present", present);
}

TEST(CloudKeyringTest, LegacyKeyMigrates) {
  DataDir d;
  const std::array<std::uint8_t, 32> key = RandomKey();
  testutil::MkdirAll(d.Backups() + "/.cloud");
  testutil::WriteFile(LegacyPath(d), std::string(key.begin(), key.end()));

  base::Error migrated = MigrateLegacyCloudBackupKey(LegacyPath(d), KeyringPath(d));
  ASSERT_FALSE(migrated) << migrated.Message();
  // The legacy file goes once the keyring on disk holds its key, so its absence here belongs with
  // the key comparison below.
  EXPECT_FALSE(std::filesystem::exists(LegacyPath(d)));
  auto ring = CloudBackupKeyStore(KeyringPath(d)).Load();
  ASSERT_TRUE(ring);
  ASSERT_EQ(ring->Keys.size(), 1u);
  EXPECT_EQ(ring->Keys[0].Key, key);
  EXPECT_EQ(ring->Keys[0].KeyID, *KeyIDFor(key));
  // Version 1 archives name the key by the first 8 bytes of its SHA-256.
  EXPECT_EQ(LegacyKeyID(ring->Keys[0].Key),
            base::HexEncode(std::span<const std::uint8_t>(base::Sha256Sum(key).data(), 8)));
  EXPECT_EQ(testutil::List(d.Data() + "/keys"),
            std::vector<std::string>{std::string(kCloudKeyringFileName)});

  // With a keyring present nothing happens, even with a legacy file there.
  testutil::WriteFile(LegacyPath(d), std::string(32, 'k'));
  // The planted file has the right length of 32 bytes, so it stays because a keyring already loads
  // and not because the key is refused.
  ASSERT_FALSE(MigrateLegacyCloudBackupKey(LegacyPath(d), KeyringPath(d)));
  EXPECT_TRUE(std::filesystem::exists(LegacyPath(d)));
  EXPECT_EQ(CloudBackupKeyStore(KeyringPath(d)).Load()->Keys[0].Key, key);

  // Nothing to migrate: no legacy folder, or no file in it.
  DataDir empty;
  // The first call ends when the legacy folder cannot be opened, the one after MkdirAll when the
  // file cannot. Both count as success.
  EXPECT_FALSE(MigrateLegacyCloudBackupKey(LegacyPath(empty), KeyringPath(empty)));
  testutil::MkdirAll(empty.Backups() + "/.cloud");
  EXPECT_FALSE(MigrateLegacyCloudBackupKey(LegacyPath(empty), KeyringPath(empty)));
  // A keyring created here would make later migrations return early, and a legacy key that turned
  // up afterwards would not be moved.
  EXPECT_FALSE(std::filesystem::exists(KeyringPath(empty)));
}

TEST(CloudKeyringTest, ALegacyKeyOfTheWrongLengthStays) {
  // An empty file, one byte too few and one too many. The last shows that a longer file is not cut
  // down to its first 32 bytes.
  for (size_t n : {0u, 31u, 33u}) {
    SCOPED_TRACE(n);
    DataDir d;
    testutil::MkdirAll(d.Backups() + "/.cloud");
    testutil::WriteFile(LegacyPath(d), std::string(n, 'k'));
    EXPECT_EQ(MigrateLegacyCloudBackupKey(LegacyPath(d), KeyringPath(d)),
              ErrInvalidLegacyCloudKeyLength);
    EXPECT_TRUE(std::filesystem::exists(LegacyPath(d)));
    EXPECT_FALSE(std::filesystem::exists(KeyringPath(d)));
  }
}

// Another process installs a keyring of its own between the migration's first look and its
// install. That keyring does not hold the legacy key, so the legacy file must stay: removing it
// would lose the only copy of the key that older archives are sealed under.
TEST(CloudKeyringTest, MigrationKeepsTheLegacyKeyWhenARacingKeyringLacksIt) {
  DataDir d;
  const std::array<std::uint8_t, 32> key = RandomKey();
  testutil::MkdirAll(d.Backups() + "/.cloud");
  testutil::WriteFile(LegacyPath(d), std::string(key.begin(), key.end()));
  // A valid keyring with a random key of its own, so it loads but does not hold the legacy key.
  const std::string theirs = Encode(Ring(1));

  // Puts the other process's keyring at the target name just before the real rename runs, so the
  // race comes out the same way each time.
  class RacingInstall : public platform::SysCalls {
   public:
    explicit RacingInstall(std::string bytes) : bytes_(std::move(bytes)) {}
    int Renameat2(int from_dir, const char* from, int to_dir, const char* to,
                  unsigned flags) override {
      // O_EXCL makes this write happen only while the name is free. Mode 0600 is needed because a
      // keyring open to others would be refused on loading.
      const int fd = ::openat(to_dir, to, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd >= 0) {
        EXPECT_EQ(::write(fd, bytes_.data(), bytes_.size()), static_cast<ssize_t>(bytes_.size()));
        ::close(fd);
      }
      // The real call follows with its flags unchanged; asked not to replace, it finds the name
      // taken and fails.
      return SysCalls::Renameat2(from_dir, from, to_dir, to, flags);
    }

   private:
    std::string bytes_;
  };
  {
    platform::testutil::ScopedSysCalls installed(std::make_shared<RacingInstall>(theirs));
    // Losing the race is not an error: the migration reports success and leaves both files in
    // place.
    ASSERT_FALSE(MigrateLegacyCloudBackupKey(LegacyPath(d), KeyringPath(d)));
  }
  EXPECT_EQ(ReadFileOrDie(KeyringPath(d)), theirs);
  EXPECT_EQ(ReadFileOrDie(LegacyPath(d)), std::string(key.begin(), key.end()));
  // The migration's own temporary file must be gone although its install failed.
  EXPECT_EQ(testutil::List(d.Data() + "/keys"),
            std::vector<std::string>{std::string(kCloudKeyringFileName)});
}

}  // namespace
}  // namespace torvelin::nativebackup
