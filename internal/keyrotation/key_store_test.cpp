/*
 * Runs NamespaceKeyStore against real directories and checks both its answers and the files it
 * leaves. The rosters, private keys and signed records come from Issued() or RotationForTest();
 * the Install overloads pass them to InstallVerifiedAt, and StoreDir gives each store a temporary
 * root of its own. The tests cover a plain install, refusals that must leave no trace, rollback
 * and equivocation, and damaged records. The last two fork: one lets several processes install at
 * once, the other kills an install between its two writes and repeats it.
 */
#include "internal/keyrotation/key_store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "internal/keyrotation/issuer_test_util.h"
#include "internal/platform/fault_sys_calls.h"
#include "internal/securewire/errors.h"
#include "testing/child.h"
#include "testing/temp_dir.h"

namespace torvelin::keyrotation {
namespace {

namespace fs = std::filesystem;

const base::Context kCtx;

std::string Namespace() { return Issued().Statement.Statement.NamespaceID; }
// The install instant lies 100 seconds after the issue, so the fixture's statement must stay valid
// at least that long.
base::Time At() { return base::Time::Unix(Issued().Statement.Statement.IssuedAtUnix + 100, 0); }

// Always judges the statement against the roster pair of Issued(), so a rotation from
// RotationForTest has to fit those two rosters as well. The private key is looked up with at(),
// which throws for a device the fixture has no key for.
base::Result<NamespaceKeySnapshot> Install(NamespaceKeyStore& store,
                                           const SignedRotationStatementV1& statement,
                                           const SignedNamespaceKeyManifestV1& manifest,
                                           const std::string& device = "dev-a",
                                           base::Time at = At()) {
  const IssuedRotation& r = Issued();
  return store.InstallVerifiedAt(kCtx, kRecipientDevice, device, r.Previous, r.Next, statement,
                                 manifest, r.WrapPrivate.at(device), at);
}
base::Result<NamespaceKeySnapshot> Install(NamespaceKeyStore& store, const Rotation& rotation) {
  return Install(store, rotation.Statement, rotation.Manifest);
}

// Tmp is declared before Store because Store's initializer calls Tmp.Join. The root is a path
// below the temporary directory that does not exist yet, which lets tests tell whether a call
// created it.
struct StoreDir {
  testing::TempDir Tmp;
  NamespaceKeyStore Store{Tmp.Join("namespace-keys")};
  std::string Dir() const { return Store.Root() + "/" + Namespace(); }
  std::string File(std::string_view name) const { return Dir() + "/" + std::string(name); }
  std::string Read(std::string_view name) const { return testing::ReadFileOrDie(File(name)); }
  std::vector<std::string> RecordFiles() const {
    std::vector<std::string> names;
    // Without this check directory_iterator would throw for a namespace that was never opened;
    // such a namespace simply has no records.
    if (!fs::exists(Dir())) return names;
    for (const auto& e : fs::directory_iterator(Dir())) {
      const std::string n = e.path().filename();
      if (n != kNamespaceKeyLockFile) names.push_back(n);
    }
    // Directory iteration has no defined order, so the names are sorted before tests compare whole
    // lists; current.cbor then comes ahead of the version files.
    std::sort(names.begin(), names.end());
    return names;
  }
};

mode_t Mode(const std::string& path) {
  // The mask drops the file type and keeps the permission, setuid, setgid and sticky bits. If stat
  // fails, the zeroed struct makes the result 0, next to the recorded failure.
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(NamespaceKeyStore, InstallsOnceAndReadsBack) {
  const IssuedRotation& r = Issued();
  ASSERT_FALSE(r.Next.Hash == Bytes32{}) << "no issued rotation";
  StoreDir s;
  auto snap = Install(s.Store, r.Statement, r.Manifest);
  ASSERT_TRUE(snap) << snap.error().Message();
  EXPECT_EQ(snap->Key, r.Key);
  EXPECT_EQ(snap->Version, 2u);
  EXPECT_EQ(snap->NamespaceID, Namespace());
  EXPECT_EQ(snap->IssuedRosterHash, r.Next.Hash);
  // The expected hash comes from the fixture's fields and is not computed with ManifestHash here,
  // so a change in the hashed encoding shows up.
  EXPECT_EQ(snap->ManifestHash, Fixed32(r.Fields, "manifest_hash"));
  EXPECT_TRUE(snap->Finalized);
  EXPECT_EQ(*s.Store.Current(kCtx, Namespace()), *snap);
  EXPECT_EQ(*s.Store.ByVersion(kCtx, Namespace(), 2), *snap);

  // Twenty digits hold every uint64_t, so with zero padding the name order of version files is
  // also their numeric order.
  const std::string version_file = VersionFileName(2);
  EXPECT_EQ(version_file, "version-00000000000000000002.cbor");
  EXPECT_EQ(s.RecordFiles(), (std::vector<std::string>{"current.cbor", version_file}));
  const std::string bytes = s.Read(version_file);
  // current.cbor is a full copy of the newest version record, not a reference to it.
  EXPECT_EQ(s.Read(kCurrentKeyFile), bytes);
  EXPECT_EQ(Mode(s.Dir()), 0700u);
  EXPECT_EQ(Mode(s.File(version_file)), 0600u);
  EXPECT_EQ(Mode(s.File(kCurrentKeyFile)), 0600u);

  // The record decodes in cbor2, is canonical there, and its digest recomputes in python.
  for (const std::string_view name :
       {std::string_view(kCurrentKeyFile), std::string_view(version_file)}) {
    const IssuerFields check = RunIssuer("record " + s.File(name));
    EXPECT_EQ(check.at("canonical"), std::vector<uint8_t>{1}) << name;
    EXPECT_EQ(check.at("digest"), std::vector<uint8_t>{1}) << name;
  }

  // Installing it again writes nothing and answers the same.
  struct stat before{};
  // The inode is compared as well as the bytes: replacing the file by a rename would leave equal
  // bytes but a new inode.
  ASSERT_EQ(::stat(s.File(kCurrentKeyFile).c_str(), &before), 0);
  EXPECT_EQ(*Install(s.Store, r.Statement, r.Manifest), *snap);
  struct stat after{};
  ASSERT_EQ(::stat(s.File(kCurrentKeyFile).c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(s.Read(kCurrentKeyFile), bytes);
  EXPECT_EQ(s.Read(version_file), bytes);

  // The recovery recipient opens the same key.
  StoreDir recovery;
  // Calls the store directly because Install always passes the device recipient type. The whole
  // snapshot must match, so nothing in it may depend on which recipient opened the key.
  auto by_recovery = recovery.Store.InstallVerifiedAt(
      kCtx, kRecipientRecovery, kRecoveryRecipientID, r.Previous, r.Next, r.Statement, r.Manifest,
      r.WrapPrivate.at("recovery"), At());
  ASSERT_TRUE(by_recovery) << by_recovery.error().Message();
  EXPECT_EQ(*by_recovery, *snap);
}

// Each case spoils one argument of an otherwise good install. The root must still be missing
// afterwards, so all these checks have to run before the store creates any directory.
TEST(NamespaceKeyStore, RefusalsBeforeAnythingIsWritten) {
  const IssuedRotation& r = Issued();
  const int64_t issued = r.Statement.Statement.IssuedAtUnix;
  const int64_t expires = r.Statement.Statement.ExpiresAtUnix;
  // One flipped signature bit leaves the metadata and signer list intact, so the statement gets as
  // far as the signature check and fails there rather than as a metadata mismatch.
  SignedRotationStatementV1 damaged = r.Statement;
  (*damaged.Signatures)[0][0] ^= 1;
  struct Case {
    const char* Name;
    // KeyOf is separate from ID so that a case can name one recipient and pass the private key of
    // another.
    std::string Type, ID, KeyOf;
    base::Time At;
    const SignedRotationStatementV1* Statement;
    base::Error Want;
  };
  // The two instants outside the window miss it by one second. The type "Device" must not match
  // the entry's "device", as recipients are compared byte for byte. The key of dev-b fails because
  // its public key does not hash to the wrap key ID in the entry for dev-a.
  const Case cases[] = {
      {"zero instant", "device", "dev-a", "dev-a", base::Time(), &r.Statement,
       ErrInvalidDurableAuthorizationInstant},
      {"instant before the issue", "device", "dev-a", "dev-a", base::Time::Unix(issued - 1, 0),
       &r.Statement, ErrInvalidDurableAuthorizationInstant},
      {"instant after the expiry", "device", "dev-a", "dev-a", base::Time::Unix(expires + 1, 0),
       &r.Statement, ErrInvalidDurableAuthorizationInstant},
      {"statement refused", "device", "dev-a", "dev-a", At(), &damaged,
       ErrInvalidRotationSignature},
      {"a removed device", "device", "dev-c", "dev-a", At(), &r.Statement, ErrNoExactRecipientWrap},
      {"recipient type in other case", "Device", "dev-a", "dev-a", At(), &r.Statement,
       ErrNoExactRecipientWrap},
      {"another device's private key", "device", "dev-a", "dev-b", At(), &r.Statement,
       ErrWrapAuthenticationFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    StoreDir s;
    auto got = s.Store.InstallVerifiedAt(kCtx, c.Type, c.ID, r.Previous, r.Next, *c.Statement,
                                         r.Manifest, r.WrapPrivate.at(c.KeyOf), c.At);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.Want);
    EXPECT_FALSE(fs::exists(s.Store.Root()));
  }
  // The instant's bounds are inclusive.
  for (const int64_t at : {issued, expires}) {
    StoreDir s;
    EXPECT_TRUE(Install(s.Store, r.Statement, r.Manifest, "dev-a", base::Time::Unix(at, 0)));
  }
}

TEST(NamespaceKeyStore, ReadsOfMissingKeysAndBadArguments) {
  StoreDir s;
  // Versions run from 1 to kMaxKeyVersion. Zero and 2^63 are the nearest values outside, and both
  // must be refused before the root is created; kMaxKeyVersion itself is accepted below and is
  // merely missing.
  for (const uint64_t v : {uint64_t{0}, kMaxKeyVersion + 1, UINT64_MAX}) {
    SCOPED_TRACE(v);
    EXPECT_EQ(s.Store.ByVersion(kCtx, Namespace(), v).error(), securewire::ErrMetadataMismatch);
    EXPECT_FALSE(fs::exists(s.Store.Root()));
  }
  // The ID becomes a directory name under the root, so a path that climbs out must be refused.
  // Uppercase hex is refused too, which keeps one namespace from having two spellings, and so is a
  // UUID with version digit 4 where the fixture form has 7.
  for (const std::string id : {"", "../x", "0190A5C4-7D2E-7B3A-9C1D-2E4F6A8B0C1D",
                               "0190a5c4-7d2e-4b3a-9c1d-2e4f6a8b0c1d"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(s.Store.Current(kCtx, id).error(), securewire::ErrUnsafeIdentifier);
    EXPECT_EQ(s.Store.ByVersion(kCtx, id, 1).error(), securewire::ErrUnsafeIdentifier);
  }
  NamespaceKeyStore no_root("");
  EXPECT_EQ(no_root.Current(kCtx, Namespace()).error(), securewire::ErrUnsafeIdentifier);

  // A well-formed ID gets past the checks, and this read creates the namespace directory even
  // though it finds no key. It must therefore come after the loop that expects no root.
  auto missing = s.Store.Current(kCtx, Namespace());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), base::ErrNotExist)) << missing.error().Message();
  EXPECT_EQ(Mode(s.Dir()), 0700u);
  EXPECT_TRUE(
      base::Is(s.Store.ByVersion(kCtx, Namespace(), kMaxKeyVersion).error(), base::ErrNotExist));
}

TEST(NamespaceKeyStore, NeverGoesBackAndNeverTakesASecondManifest) {
  // The second argument sets apart rotations of the same version: v6 and v6b both claim version 6
  // but carry different manifests.
  const Rotation v5 = RotationForTest(5, 0x55), v6 = RotationForTest(6, 0x66);
  const Rotation v6b = RotationForTest(6, 0x67), v7 = RotationForTest(7, 0x77);
  const Rotation v7b = RotationForTest(7, 0x78);
  StoreDir s;
  ASSERT_TRUE(Install(s.Store, v5));
  ASSERT_TRUE(Install(s.Store, v6));
  // Version 5 is below the current 6, and v6b repeats 6 with another manifest; both get the same
  // error. Current stays at v6, and version 5 remains readable by number.
  EXPECT_EQ(Install(s.Store, v5).error(), ErrRollbackOrEquivocation);
  EXPECT_EQ(Install(s.Store, v6b).error(), ErrRollbackOrEquivocation);
  EXPECT_EQ(s.Store.Current(kCtx, Namespace())->Key, v6.Key);
  EXPECT_EQ(s.Store.ByVersion(kCtx, Namespace(), 5)->Key, v5.Key);

  // A version file of 7 without current.cbor naming it (as a stopped install leaves it): another
  // manifest for 7 is an equivocation; the same one completes the install.
  StoreDir other;
  // A second store produces a genuine version file for 7. Copying only that file leaves the
  // current.cbor of the first store at version 6.
  ASSERT_TRUE(Install(other.Store, v7));
  fs::copy_file(other.File(VersionFileName(7)), s.File(VersionFileName(7)));
  // v7b has to be tried before v7 completes; afterwards current.cbor would already name 7, and the
  // refusal would be the one v6b got above.
  EXPECT_EQ(Install(s.Store, v7b).error(), ErrSameVersionManifestEquivocation);
  EXPECT_EQ(s.Store.Current(kCtx, Namespace())->Version, 6u);
  auto completed = Install(s.Store, v7);
  ASSERT_TRUE(completed) << completed.error().Message();
  EXPECT_EQ(completed->Key, v7.Key);
  EXPECT_EQ(s.Read(kCurrentKeyFile), s.Read(VersionFileName(7)));
}

TEST(NamespaceKeyStore, DamagedRecordsAreRefusedAndBlockInstalls) {
  const IssuedRotation& r = Issued();
  StoreDir good;
  ASSERT_TRUE(Install(good.Store, r.Statement, r.Manifest));
  const std::string bytes = good.Read(kCurrentKeyFile);
  const std::string key(r.Key.begin(), r.Key.end());
  // The key lies in the record as one unbroken run of bytes, which gives the offset to damage. The
  // assertion matters because npos + 3 would wrap round to 2 and hit some other byte.
  const size_t key_at = bytes.find(key);
  ASSERT_NE(key_at, std::string::npos);

  struct Case {
    const char* Name;
    std::function<void(const std::string& path)> Damage;
    base::Error Want;  // null: any error
  };
  // The returned function keeps its own copy of data, since the parameter is gone by the time a
  // case runs.
  auto write = [](std::string data) {
    return [data](const std::string& path) { testing::WriteFileOrDie(path, data); };
  };
  // Both flips keep the record's length and CBOR structure, so it is the digest comparison that
  // has to catch them. The digest ends the record, which is why its last byte is the one changed.
  std::string flipped_key = bytes, flipped_digest = bytes, foreign = bytes;
  flipped_key[key_at + 3] ^= 0x01;
  flipped_digest[bytes.size() - 1] ^= 0x01;
  const Case cases[] = {
      {"8 MiB + 1 bytes", write(std::string(kMaxKeyRecordBytes + 1, 'x')),
       securewire::ErrResourceLimitExceeded},
      {"a flipped key byte", write(flipped_key), securewire::ErrMetadataMismatch},
      {"a wrong digest", write(flipped_digest), securewire::ErrMetadataMismatch},
      {"trailing byte", write(bytes + '\0'), base::Error()},
      {"empty", write(""), base::Error()},
      {"a link to the version file",
       [](const std::string& path) {
         // The relative link leads to the intact version file in the same directory, so the bytes
         // behind it are valid and the refusal can only come from current.cbor being a link.
         fs::remove(path);
         fs::create_symlink(VersionFileName(2), path);
       },
       base::Error()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    StoreDir s;
    ASSERT_TRUE(Install(s.Store, r.Statement, r.Manifest));
    c.Damage(s.File(kCurrentKeyFile));
    auto read = s.Store.Current(kCtx, Namespace());
    ASSERT_FALSE(read);
    if (c.Want) {
      EXPECT_EQ(read.error(), c.Want) << read.error().Message();
    }
    // Damage must not look like absence: a missing current.cbor is the state in which an install
    // goes ahead and writes.
    EXPECT_FALSE(base::Is(read.error(), base::ErrNotExist));
    // A damaged current.cbor stops every install of the namespace.
    auto next = Install(s.Store, RotationForTest(3, 0x33));
    ASSERT_FALSE(next);
    // The same message shows that the install stopped on reading current.cbor; two record files
    // show that no file for version 3 was left behind.
    EXPECT_EQ(next.error().Message(), read.error().Message());
    EXPECT_EQ(s.RecordFiles().size(), 2u);
  }
}

// Runs fn in a child process; returns its wait status.
int InChild(const std::function<int()>& fn) {
  const pid_t pid = ::torvelin::testing::ForkAlone();
  // _exit skips exit handlers and static destructors, so the child does not repeat the parent's
  // cleanup or flush its buffered output.
  if (pid == 0) ::_exit(fn());
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  return status;
}

TEST(NamespaceKeyStore, ConcurrentProcessesInstallingOneVersionAgree) {
  TORVELIN_TEST_ALONE();
  const IssuedRotation& r = Issued();
  StoreDir s;
  int gate[2];
  ASSERT_EQ(::pipe(gate), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < 4; ++i) {
    const pid_t pid = ::torvelin::testing::ForkAlone();
    if (pid == 0) {
      ::close(gate[1]);
      // The read returns at end of file, which needs every copy of the write end closed. That is
      // why each child first closes its own; otherwise it would wait for itself.
      char c;
      (void)!::read(gate[0], &c, 1);  // every child starts when the gate closes
      // A store object of its own leaves the files under the root as the only thing the children
      // share.
      NamespaceKeyStore store(s.Store.Root());
      ::_exit(Install(store, r.Statement, r.Manifest) ? 0 : 1);
    }
    children.push_back(pid);
  }
  ::close(gate[0]);
  ::close(gate[1]);
  for (const pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // Every child must succeed: whoever comes second finds the same version and manifest installed
    // and gets the ordinary answer to a repeat.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(s.RecordFiles(), (std::vector<std::string>{"current.cbor", VersionFileName(2)}));
  EXPECT_EQ(s.Read(kCurrentKeyFile), s.Read(VersionFileName(2)));
  EXPECT_EQ(s.Store.Current(kCtx, Namespace())->Key, r.Key);
}

// Kills the process when it first looks for current.cbor after the version file exists: the
// moment between the two writes of an install.
class KillBeforeCurrent : public platform::SysCalls {
 public:
  explicit KillBeforeCurrent(std::string version_file) : version_file_(std::move(version_file)) {}
  // The version file is probed with ::fstatat directly, not through this override. Lookups of
  // current.cbor made before the version file exists pass through unharmed. SIGKILL cannot be
  // caught, so no destructor tidies up.
  int Fstatat(int dirfd, const char* name, struct stat* st, int flags) override {
    struct stat vst{};
    if (std::string_view(name) == kCurrentKeyFile &&
        ::fstatat(dirfd, version_file_.c_str(), &vst, AT_SYMLINK_NOFOLLOW) == 0) {
      ::raise(SIGKILL);
    }
    return SysCalls::Fstatat(dirfd, name, st, flags);
  }

 private:
  std::string version_file_;
};

TEST(NamespaceKeyStore, AnInstallKilledBetweenItsWritesIsCompletedByTheRepeat) {
  TORVELIN_TEST_ALONE();
  const IssuedRotation& r = Issued();
  StoreDir s;
  const int status = InChild([&] {
    // The replacement calls are set up inside the child, so the parent's store keeps the real ones
    // for the checks and the repeat.
    platform::testutil::ScopedSysCalls calls(
        std::make_shared<KillBeforeCurrent>(VersionFileName(2)));
    (void)Install(s.Store, r.Statement, r.Manifest);
    return 0;
  });
  // A normal exit with 0 would mean the hook never fired and the checks below would prove nothing.
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  EXPECT_EQ(s.RecordFiles(), std::vector<std::string>{VersionFileName(2)});
  EXPECT_TRUE(base::Is(s.Store.Current(kCtx, Namespace()).error(), base::ErrNotExist));
  EXPECT_EQ(s.Store.ByVersion(kCtx, Namespace(), 2)->Key, r.Key);

  // Taken before the repeat, to show that completion keeps the existing version file as it is and
  // writes the same bytes to current.cbor.
  const std::string version_bytes = s.Read(VersionFileName(2));
  auto repeated = Install(s.Store, r.Statement, r.Manifest);
  ASSERT_TRUE(repeated) << repeated.error().Message();
  EXPECT_EQ(repeated->Key, r.Key);
  EXPECT_EQ(s.Read(VersionFileName(2)), version_bytes);
  EXPECT_EQ(s.Read(kCurrentKeyFile), version_bytes);
}

}  // namespace
}  // namespace torvelin::keyrotation
