/*
 * Runs the device key stores against a real secret store in a temporary folder and checks both
 * what the loads return and which files they leave. The folder is the only state that passes from
 * one call to the next, because each store object is built anew over the same path. The tests
 * start from an empty store or plant entries with Put, then load through LoadOrCreate or
 * LoadExisting and compare folder snapshots to detect a write. The last test forks processes to
 * race the creation of the keys.
 */
#include "internal/keys/device_identity.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "internal/base/encoding.h"
#include "internal/keys/oracle_test_util.h"
#include "testing/child.h"
#include "testing/temp_dir.h"

namespace torvelin::keys {
namespace {

namespace fs = std::filesystem;
using testing::ReadFileOrDie;

std::string Base64(std::span<const uint8_t> b) { return base::Base64StdEncode(b); }

// Every file of the device's folder in the secret store, by name.
std::map<std::string, std::string> Snapshot(const std::string& dir) {
  // A missing folder gives an empty map, so a snapshot can be taken before anything was stored.
  // Comparing two whole maps reveals changed contents as well as added or removed files.
  std::map<std::string, std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir)) {
    out[e.path().filename().string()] = ReadFileOrDie(e.path().string());
  }
  return out;
}

// EXPECT rather than ASSERT, so one run reports every field that differs.
void ExpectSameIdentity(const DeviceIdentity& a, const DeviceIdentity& b) {
  EXPECT_EQ(a.WrapPrivate, b.WrapPrivate);
  EXPECT_EQ(a.WrapPublic, b.WrapPublic);
  EXPECT_EQ(a.WrapKeyID, b.WrapKeyID);
  EXPECT_EQ(a.SigningPrivate, b.SigningPrivate);
  EXPECT_EQ(a.SigningPublic, b.SigningPublic);
  EXPECT_EQ(a.SigningKeyID, b.SigningKeyID);
}

class DeviceIdentityTest : public ::testing::Test {
 protected:
  std::string SecretsRoot() const { return dir_.Join("secrets"); }
  std::string DeviceDir() const { return SecretsRoot() + "/_device"; }
  // Each call builds a fresh store object, so a key that two calls agree on must have come from
  // the files.
  DeviceIdentityStore Identities() const {
    return DeviceIdentityStore{NewAtomicSecretsStore(secrets::Store(SecretsRoot()))};
  }
  // The returned error converts to false on success. A text is stored as given even when it is no
  // valid key, which the tests of invalid entries depend on. A failed ASSERT leaves only this
  // helper, not the test that called it.
  void Put(std::string_view key, std::string_view text) {
    ASSERT_FALSE(secrets::Store(SecretsRoot()).Put(kDeviceArtifact, key, text));
  }
  // Canonical texts of a fresh pair of keys.
  static std::string FreshWrapText() {
    auto pair = NewDeviceKey();
    EXPECT_TRUE(pair);
    return Base64(pair->Private);
  }
  static std::string FreshSigningText() {
    auto key = crypto::NewEd25519Key();
    EXPECT_TRUE(key);
    return Base64(*key);
  }

  // GoogleTest constructs a new fixture for each test, so no test sees another's entries.
  torvelin::testing::TempDir dir_;
};

// A device with neither key gets both, once; every later load, of either kind, reads the same
// keys, and an independent implementation derives the same public keys and ids from them.
TEST_F(DeviceIdentityTest, CreatedOnceAndReadByEveryLoad) {
  auto first = Identities().LoadOrCreate();
  ASSERT_TRUE(first) << first.error().Message();
  const auto files = Snapshot(DeviceDir());
  // Exactly one file per key; a leftover temporary file would make the count wrong.
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files.at("x25519"), Base64(first->WrapPrivate));
  // Base64 turns each started group of 3 bytes into 4 characters: 32 bytes make 11 groups and 44
  // characters, 64 bytes make 22 groups and 88.
  EXPECT_EQ(files.at("x25519").size(), 44u);
  EXPECT_EQ(files.at("ed25519"), Base64(first->SigningPrivate));
  EXPECT_EQ(files.at("ed25519").size(), 88u);
  EXPECT_TRUE(crypto::IsClampedX25519(first->WrapPrivate));

  auto again = Identities().LoadOrCreate();
  auto existing = Identities().LoadExisting();
  ASSERT_TRUE(again && existing);
  ExpectSameIdentity(*again, *first);
  ExpectSameIdentity(*existing, *first);
  EXPECT_EQ(Snapshot(DeviceDir()), files);

  auto wrap =
      NewDeviceKeyStore(NewAtomicSecretsStore(secrets::Store(SecretsRoot()))).LoadOrCreate();
  ASSERT_TRUE(wrap);
  EXPECT_EQ(wrap->Private, first->WrapPrivate);
  EXPECT_EQ(wrap->Public, first->WrapPublic);

  // Only the private keys are sent, so the oracle has to derive the public keys and ids itself. An
  // answer it leaves out reads as an empty vector through operator[] and fails its comparison.
  OracleFields answers = RunOracle({{"wrap_private", Bytes(first->WrapPrivate)},
                                    {"signing_private", Bytes(first->SigningPrivate)}});
  EXPECT_EQ(answers["wrap_public"], Bytes(first->WrapPublic));
  EXPECT_EQ(answers["wrap_key_id"], Bytes(first->WrapKeyID));
  EXPECT_EQ(answers["signing_public"], Bytes(first->SigningPublic));
  EXPECT_EQ(answers["signing_key_id"], Bytes(first->SigningKeyID));
  EXPECT_EQ(answers["signing_private_nacl"], Bytes(first->SigningPrivate));
}

TEST_F(DeviceIdentityTest, MissingSigningKeyCreatedOnlyByLoadOrCreate) {
  const std::string wrap = FreshWrapText();
  Put(kWrapKeyName, wrap);

  // The wrap key loads, so the failure must name the signing entry; the prefix checked below shows
  // which of the two reads failed.
  auto existing = Identities().LoadExisting();
  ASSERT_FALSE(existing);
  EXPECT_TRUE(existing.error().Message().starts_with(
      "keys: load existing signing identity: secrets: read _device/ed25519: "))
      << existing.error().Message();
  // The cause stays reachable through the added text, so a caller can tell a missing entry from a
  // damaged one.
  EXPECT_TRUE(base::Is(existing.error(), base::ErrNotExist));
  EXPECT_EQ(Snapshot(DeviceDir()).size(), 1u);

  auto created = Identities().LoadOrCreate();
  ASSERT_TRUE(created) << created.error().Message();
  // The wrap key planted above is kept; only the missing signing key is generated.
  EXPECT_EQ(Base64(created->WrapPrivate), wrap);
  EXPECT_EQ(ReadFileOrDie(DeviceDir() + "/ed25519"), Base64(created->SigningPrivate));

  // A default-constructed store has a null Secrets pointer. The error is compared for equality
  // because it comes back without a "load existing" prefix.
  auto none = DeviceIdentityStore{}.LoadExisting();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), ErrNilAtomicSecretsStore);
  EXPECT_EQ(DeviceIdentityStore{}.LoadOrCreate().error(), ErrNilAtomicSecretsStore);
  EXPECT_EQ(NewDeviceKeyStore(nullptr).LoadOrCreate().error(), ErrNilAtomicSecretsStore);
}

// A stored entry that fails validation fails both loads with its own text, and neither load
// changes, repairs or adds anything. A text that differs from its canonical form by a line break
// is read by LoadExisting but refused by LoadOrCreate, whose secret store requires the canonical
// text.
TEST_F(DeviceIdentityTest, InvalidStoredEntries) {
  const std::string wrap = FreshWrapText();
  const std::string signing = FreshSigningText();
  auto wrap_bytes = *base::Base64StdDecode(wrap);
  auto signing_bytes = *base::Base64StdDecode(signing);
  // The bytes are taken by value, so each case starts from the unaltered key. XOR toggles the
  // masked bits: in a clamped key, bit 6 of byte 31 is set and 0x40 clears it, while bit 7 of that
  // byte and the low three bits of byte 0 are clear, and 0x80 and 0x05 set some of them.
  auto flipped = [](std::vector<uint8_t> b, size_t at, uint8_t mask) {
    b[at] ^= mask;
    return Base64(b);
  };
  // 44 characters: the one before the '=' carries 4 data bits and 2 spare bits, which must be 0.
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string spare_bits = wrap;
  // A canonical character here has an index divisible by 4, at most 60, so index + 1 stays inside
  // the alphabet. For example 'I' (8) becomes 'J' (9), which sets one spare bit and leaves the 32
  // key bytes as they were.
  ASSERT_EQ(alphabet.find(wrap[42]) % 4, 0u);
  spare_bits[42] = alphabet[alphabet.find(wrap[42]) + 1];
  const std::string line_break_wrap = wrap.substr(0, 20) + "\n" + wrap.substr(20);
  const std::string line_break_signing = signing.substr(0, 60) + "\r\n" + signing.substr(60);

  // Several cases leave out the signing entry or keep a valid one beside a bad wrap key, so the
  // test also shows that a wrap failure does not lead to a signing key being created. The altered
  // byte 40 lies in the public half, bytes 32 to 63, which then no longer matches the seed.
  struct Case {
    const char* What;
    std::string Wrap, Signing;  // "" = absent
    base::Error Existing;       // empty = loads
    base::Error Create;         // what LoadOrCreate fails with
    std::string CreatePrefix;
  } cases[] = {
      {"wrap bit 6 of byte 31 clear", flipped(wrap_bytes, 31, 0x40), "", ErrX25519NotClamped,
       ErrX25519NotClamped,
       "keys: load or create wrap identity: secrets: stored secret is invalid: keys: X25519 "
       "private key is not canonically clamped"},
      {"wrap bit 7 of byte 31 set", flipped(wrap_bytes, 31, 0x80), signing, ErrX25519NotClamped,
       ErrX25519NotClamped, "keys: load or create wrap identity: "},
      {"wrap low bits of byte 0 set", flipped(wrap_bytes, 0, 0x05), signing, ErrX25519NotClamped,
       ErrX25519NotClamped, "keys: load or create wrap identity: "},
      {"wrap of 31 bytes", Base64(std::span<const uint8_t>(wrap_bytes).first(31)), signing,
       ErrInvalidX25519Encoding, ErrInvalidX25519Encoding, "keys: load or create wrap identity: "},
      {"wrap not base64", "not base64 at all!", "", ErrInvalidX25519Encoding,
       ErrInvalidX25519Encoding, "keys: load or create wrap identity: "},
      {"wrap with spare bits set", spare_bits, signing, ErrInvalidX25519Encoding,
       ErrInvalidX25519Encoding, "keys: load or create wrap identity: "},
      {"signing public half altered", wrap, flipped(signing_bytes, 40, 0x01),
       ErrInconsistentEd25519Key, ErrInconsistentEd25519Key,
       "keys: load or create signing identity: secrets: stored secret is invalid: keys: "
       "inconsistent Ed25519 private key"},
      {"signing of 63 bytes", wrap, Base64(std::span<const uint8_t>(signing_bytes).first(63)),
       ErrInvalidEd25519Encoding, ErrInvalidEd25519Encoding,
       "keys: load or create signing identity: "},
      {"wrap with a line break",
       line_break_wrap,
       signing,
       {},
       secrets::ErrStoredSecretNotCanonical,
       "keys: load or create wrap identity: secrets: stored secret is not canonical"},
      {"signing with a line break",
       wrap,
       line_break_signing,
       {},
       secrets::ErrStoredSecretNotCanonical,
       "keys: load or create signing identity: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    std::error_code ec;
    fs::remove_all(DeviceDir(), ec);
    if (!c.Wrap.empty()) Put(kWrapKeyName, c.Wrap);
    if (!c.Signing.empty()) Put(kSigningKeyName, c.Signing);
    // Taken after the entries are planted and compared after both loads, so a write by either one
    // fails the case.
    const auto before = Snapshot(DeviceDir());

    auto existing = Identities().LoadExisting();
    if (c.Existing) {
      ASSERT_FALSE(existing);
      // LoadExisting returns validation errors unchanged, hence equality; LoadOrCreate wraps them,
      // hence base::Is and a prefix further down.
      EXPECT_EQ(existing.error(), c.Existing) << existing.error().Message();
    } else {
      ASSERT_TRUE(existing) << existing.error().Message();
      // The result is compared with the canonical text, so the line break must have been skipped
      // without losing a key byte.
      EXPECT_EQ(Base64(existing->WrapPrivate), wrap);
      EXPECT_EQ(Base64(existing->SigningPrivate), signing);
    }
    auto created = Identities().LoadOrCreate();
    ASSERT_FALSE(created);
    EXPECT_TRUE(base::Is(created.error(), c.Create)) << created.error().Message();
    EXPECT_TRUE(created.error().Message().starts_with(c.CreatePrefix)) << created.error().Message();
    EXPECT_EQ(Snapshot(DeviceDir()), before);
  }
}

// Two processes that call LoadOrCreate on an empty store at the same moment end with one and the
// same key pair.
TEST_F(DeviceIdentityTest, ConcurrentCreatorsAgree) {
  TORVELIN_TEST_ALONE();
  // One round may happen not to overlap; repeating it from an empty store gives the race more
  // chances to occur.
  for (int run = 0; run < 20; ++run) {
    SCOPED_TRACE(run);
    std::error_code ec;
    fs::remove_all(SecretsRoot(), ec);
    // Nothing is ever written to this pipe. The children block in read until every write end is
    // closed, so each child must close its own copy of go[1] or it would wait for itself.
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    struct Child {
      pid_t PID;
      int Out;
    };
    std::vector<Child> children;
    for (int i = 0; i < 2; ++i) {
      // One result pipe per child. The parent closes its write end before the next fork, so the
      // later child inherits no copy and the parent's read ends once this child exits.
      int out[2];
      ASSERT_EQ(::pipe(out), 0);
      const pid_t pid = ::torvelin::testing::ForkAlone();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        ::close(go[1]);
        ::close(out[0]);
        char c;
        (void)!::read(go[0], &c, 1);  // released when the parent closes its end
        // From here the child leaves through _exit, which runs no destructors or exit handlers, so
        // the fixture and the test framework are torn down only in the parent.
        auto id = Identities().LoadOrCreate();
        if (!id) ::_exit(1);
        // 32 and 64 bytes make 192 hex digits, 193 bytes with the newline, small enough for one
        // write to an empty pipe to take whole without blocking.
        const std::string line =
            base::HexEncode(id->WrapPrivate) + base::HexEncode(id->SigningPrivate) + "\n";
        const bool wrote =
            ::write(out[1], line.data(), line.size()) == static_cast<ssize_t>(line.size());
        ::_exit(wrote ? 0 : 1);
      }
      ::close(out[1]);
      children.push_back({pid, out[0]});
    }
    ::close(go[0]);
    ::close(go[1]);
    std::vector<std::string> lines;
    for (const Child& c : children) {
      std::string line;
      char buf[512];
      ssize_t n;
      while ((n = ::read(c.Out, buf, sizeof buf)) > 0) line.append(buf, static_cast<size_t>(n));
      ::close(c.Out);
      int status = 0;
      ASSERT_EQ(::waitpid(c.PID, &status, 0), c.PID);
      // A child killed by a signal fails here as well as one that reports an error.
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
      lines.push_back(line);
    }
    ASSERT_EQ(lines.size(), 2u);
    // Without this check, two children that both produced nothing would count as agreeing.
    EXPECT_FALSE(lines[0].empty());
    EXPECT_EQ(lines[0], lines[1]);
    // The children must agree with the stored entry too, not merely with each other.
    auto stored = Identities().LoadExisting();
    ASSERT_TRUE(stored);
    EXPECT_EQ(base::HexEncode(stored->WrapPrivate) + base::HexEncode(stored->SigningPrivate) + "\n",
              lines[0]);
    EXPECT_EQ(Snapshot(DeviceDir()).size(), 2u);  // no staging file left behind
  }
}

}  // namespace
}  // namespace torvelin::keys
