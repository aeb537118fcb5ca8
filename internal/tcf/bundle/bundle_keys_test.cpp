/*
 * Checks key handling through real files: Ed25519 key records, the backup signing key with its
 * ".pub" sidecar, generated key pairs, and age identity and recipient files. Tests that touch the
 * disk work in a TempDir and read back bytes, modes or listings, so they judge what lies on disk
 * as well as the returned value. Refusals are mostly told apart by their text, which makes the
 * messages part of the tested contract. A result converts to true on success but a base::Error
 * converts to true on failure, hence ASSERT_FALSE around calls that return just an error.
 */
#include "internal/tcf/bundle/bundle_keys.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "internal/base/encoding.h"
#include "internal/base/hash.h"
#include "testing/temp_dir.h"

namespace torvelin::tcf {
namespace {

using torvelin::testing::ReadFileOrDie;
using torvelin::testing::RunCommand;
using torvelin::testing::TempDir;
using torvelin::testing::WriteFileOrDie;

// Uses lstat, so a symlink reports its own mode and not its target's. The mask 07777 keeps the
// set-id and sticky bits, so a stray one also breaks a comparison with 0600. A missing path gives
// 0, which matches no mode expected here.
mode_t ModeOf(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Because of lstat, a dangling symlink still counts as existing.
bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Changes when a file is replaced (new inode) or rewritten in place (new modification time), even
// if the bytes stay the same. A missing file gives an empty string.
std::string StatSignature(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return "";
  return std::to_string(st.st_ino) + "/" + std::to_string(st.st_mtim.tv_sec) + "." +
         std::to_string(st.st_mtim.tv_nsec);
}

// The same fill byte yields the same key on every run. EXPECT is used because the fatal ASSERT
// macros work only in functions that return void.
Ed25519PrivateKey FixedKey(uint8_t fill) {
  std::array<uint8_t, 32> seed;
  seed.fill(fill);
  auto key = crypto::Ed25519KeyFromSeed(seed);
  EXPECT_TRUE(key);
  return *key;
}

// ---- Records ------------------------------------------------------------------------------------

TEST(BundleKeysTest, Ed25519MatchesRfc8032Vector) {
  // RFC 8032, section 7.1, test 1.
  auto seed = base::HexDecode("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  ASSERT_TRUE(seed);
  // The fixed-extent span requires exactly 32 bytes, which is what the 64 hex digits above decode
  // to.
  auto key = crypto::Ed25519KeyFromSeed(std::span<const uint8_t, 32>(seed->data(), 32));
  ASSERT_TRUE(key);
  EXPECT_EQ(base::HexEncode(crypto::Ed25519PublicHalf(*key)),
            "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
}

TEST(BundleKeysTest, PrivKeyRecordParsing) {
  const Ed25519PrivateKey key = FixedKey(7);
  const std::string good = MarshalPrivKeyRecord(key);
  // A 12-byte prefix, 128 hex digits for the 64-byte key and a line feed make 141; the public
  // record has 64 digits, so 12 + 64 + 1 = 77.
  ASSERT_EQ(good.size(), 141u);
  ASSERT_EQ(MarshalPubKeyRecord(crypto::Ed25519PublicHalf(key)).size(), 77u);
  auto parsed = ParsePrivKeyRecord(good);
  ASSERT_TRUE(parsed) << parsed.error().Message();
  EXPECT_EQ(*parsed, key);

  // Bytes 0 to 31 are the seed and 32 to 63 the public half, so flipping a bit of byte 40 leaves a
  // well-formed record whose halves disagree.
  Ed25519PrivateKey other_half = key;
  other_half[40] ^= 1;
  std::string upper = good;
  // Starts after the prefix, which has to stay as it is; toupper leaves the final line feed alone.
  for (size_t i = kPrivKeyPrefix.size(); i < upper.size(); ++i) upper[i] = std::toupper(upper[i]);
  // Two similar messages separate two stages: "invalid private key record" for a wrong prefix or
  // line structure, "invalid private key" for bad hex text. The carriage return case shows the
  // border: the line still ends in a line feed, so the "\r" is judged as part of the hex text.
  struct Case {
    std::string Name;
    std::string Record;
    std::string Want;  // "" = accepted
  };
  const Case cases[] = {
      {"upper-case hex", upper, ""},
      {"second line", good + "\n", "tcf: invalid private key record"},
      {"no final line feed", good.substr(0, 140), "tcf: invalid private key record"},
      {"carriage return", good.substr(0, 140) + "\r\n", "tcf: invalid private key"},
      {"wrong prefix", "tcf-priv v2 " + good.substr(12), "tcf: invalid private key record"},
      {"126 hex digits", good.substr(0, 138) + "\n", "tcf: invalid private key"},
      {"not hex", good.substr(0, 20) + "zz" + good.substr(22), "tcf: invalid private key"},
      {"public half does not match seed", MarshalPrivKeyRecord(other_half),
       "tcf: inconsistent private key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    auto r = ParsePrivKeyRecord(c.Record);
    if (c.Want.empty()) {
      EXPECT_TRUE(r) << r.error().Message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.Want);
    }
  }
}

// ---- Backup signing key
// ---------------------------------------------------------------------------

TEST(BundleKeysTest, BackupKeyCreatedOnceThenReused) {
  TempDir tmp;
  const std::string dir = tmp.Join("data/keys");
  const std::string priv = dir + "/backup-signing.ed25519";
  auto first = LoadOrCreateBackupSigningKey(priv);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(ModeOf(dir), 0700u);
  EXPECT_EQ(ModeOf(priv), 0600u);
  EXPECT_EQ(ModeOf(priv + ".pub"), 0600u);
  EXPECT_EQ(ReadFileOrDie(priv), MarshalPrivKeyRecord(first->PrivateKey));
  EXPECT_EQ(ReadFileOrDie(priv + ".pub"), MarshalPubKeyRecord(first->PublicKey));
  EXPECT_EQ(crypto::Ed25519PublicHalf(first->PrivateKey), first->PublicKey);
  EXPECT_EQ(first->KeyID, base::Sha256Sum(first->PublicKey));
  // Nothing but the two files is left behind.
  std::string listing;
  // With -A, ls also lists dot files, so a leftover hidden temporary file would show up here.
  RunCommand("ls -A '" + dir + "'", &listing);
  EXPECT_EQ(listing, "backup-signing.ed25519\nbackup-signing.ed25519.pub\n");

  // Taken before the second call to prove that loading an existing pair rewrites neither file.
  const std::string before = StatSignature(priv) + StatSignature(priv + ".pub");
  auto second = LoadOrCreateBackupSigningKey(priv);
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(second->PrivateKey, first->PrivateKey);
  EXPECT_EQ(second->KeyID, first->KeyID);
  EXPECT_EQ(StatSignature(priv) + StatSignature(priv + ".pub"), before);

  // A lost sidecar is made again from the key.
  ASSERT_EQ(::unlink((priv + ".pub").c_str()), 0);
  auto third = LoadOrCreateBackupSigningKey(priv);
  ASSERT_TRUE(third) << third.error().Message();
  EXPECT_EQ(ReadFileOrDie(priv + ".pub"), MarshalPubKeyRecord(first->PublicKey));
}

TEST(BundleKeysTest, BackupKeyRefusesBadFilesWithoutRepair) {
  const Ed25519PrivateKey key = FixedKey(9);
  const std::string good_priv = MarshalPrivKeyRecord(key);
  std::string pub = MarshalPubKeyRecord(crypto::Ed25519PublicHalf(key));
  std::string pub_one_off = pub;
  // Offset 20 lies past the 12-byte prefix, and one hex digit is swapped for another. The sidecar
  // keeps its length and form, so only a comparison with the key's own public half can expose it.
  pub_one_off[20] = pub_one_off[20] == '0' ? '1' : '0';
  // Each row spoils one file and leaves the other correct or absent. The oversized key (141 + 1000
  // bytes) must fail in the bounded read, before any parsing, as its message shows.
  struct Case {
    std::string Name;
    std::string Priv;
    std::string Sidecar;  // "" = none
    std::string Want;
  };
  const Case cases[] = {
      {"sidecar one byte off", good_priv, pub_one_off,
       "tcf: backup signing public sidecar mismatch"},
      {"sidecar extra line feed", good_priv, pub + "\n",
       "tcf: backup signing public sidecar mismatch"},
      {"sidecar oversized", good_priv, pub + std::string(2000, ' '),
       "tcf: backup signing public sidecar mismatch"},
      {"key with second line", good_priv + "x\n", "", "tcf: invalid private key record"},
      {"key oversized", good_priv + std::string(1000, '#'), "",
       "tcf: read backup signing key: security: resource limit exceeded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TempDir tmp;
    const std::string priv = tmp.Join("backup-signing.ed25519");
    WriteFileOrDie(priv, c.Priv);
    // Sets the mode explicitly so that the umask has no influence and the content is what gets
    // refused.
    ASSERT_EQ(::chmod(priv.c_str(), 0600), 0);
    if (!c.Sidecar.empty()) {
      WriteFileOrDie(priv + ".pub", c.Sidecar);
      ASSERT_EQ(::chmod((priv + ".pub").c_str(), 0600), 0);
    }
    auto r = LoadOrCreateBackupSigningKey(priv);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.Want);
    EXPECT_EQ(ReadFileOrDie(priv), c.Priv);
    // A refused key must not gain a sidecar, and a wrong sidecar must not be removed.
    EXPECT_EQ(Exists(priv + ".pub"), !c.Sidecar.empty());
    if (!c.Sidecar.empty()) {
      EXPECT_EQ(ReadFileOrDie(priv + ".pub"), c.Sidecar);
    }
  }
}

TEST(BundleKeysTest, ConcurrentCreatorsAgreeOnOneKey) {
  TempDir tmp;
  const std::string priv = tmp.Join("keys/backup-signing.ed25519");
  constexpr int kThreads = 8;
  // Sized up front, so the vector does not reallocate and each thread writes its own element
  // without a lock.
  std::vector<base::Result<BackupSigningKey>> results(kThreads);
  {
    // The jthread destructors join at the end of this scope; without the scope, the loop below
    // could read results that are still being written.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] { results[i] = LoadOrCreateBackupSigningKey(priv); });
    }
  }
  // Whichever thread creates the key, the others must return that same one and not a key of their
  // own that never reached the disk.
  for (const auto& r : results) {
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->KeyID, results[0]->KeyID);
  }
  EXPECT_EQ(ReadFileOrDie(priv + ".pub"), MarshalPubKeyRecord(results[0]->PublicKey));
  std::string listing;
  RunCommand("ls -A '" + tmp.Join("keys") + "'", &listing);
  EXPECT_EQ(listing, "backup-signing.ed25519\nbackup-signing.ed25519.pub\n");
}

TEST(BundleKeysTest, GenerateKeyPairFiles) {
  TempDir tmp;
  const std::string priv = tmp.Join("k/signing.key");
  const std::string pub = tmp.Join("k/signing.pub");
  ASSERT_FALSE(GenerateKeyPairFiles(priv, pub));
  auto key = ParsePrivKeyRecord(ReadFileOrDie(priv));
  ASSERT_TRUE(key) << key.error().Message();
  EXPECT_EQ(ReadFileOrDie(pub), MarshalPubKeyRecord(crypto::Ed25519PublicHalf(*key)));
  EXPECT_EQ(ModeOf(priv), 0600u);
  EXPECT_EQ(ModeOf(tmp.Join("k")), 0700u);

  // A second run replaces both with a new pair.
  ASSERT_FALSE(GenerateKeyPairFiles(priv, pub));
  // Compares with the key parsed after the first run, so an unchanged private file fails here.
  EXPECT_NE(ReadFileOrDie(priv), MarshalPrivKeyRecord(*key));

  // Refusing to replace: the private key stays, whatever else is asked.
  const std::string kept = ReadFileOrDie(priv);
  base::Error refused = GenerateKeyPairFiles(priv, pub, ExistingKey::kRefuse);
  EXPECT_TRUE(base::Is(refused, base::ErrExist)) << refused.Message();
  EXPECT_EQ(ReadFileOrDie(priv), kept);

  // The directories are compared before anything is created, so a refused call leaves neither "a"
  // nor "b" behind.
  base::Error split = GenerateKeyPairFiles(tmp.Join("a/x.key"), tmp.Join("b/x.pub"));
  EXPECT_EQ(split.Message(), "tcf: keypair files must share one directory");
  EXPECT_FALSE(Exists(tmp.Join("a")));
  EXPECT_FALSE(Exists(tmp.Join("b")));
}

// ---- age keys -----------------------------------------------------------------------------------

TEST(BundleKeysTest, AgeKeyFilesMatchAgeKeygen) {
  TempDir tmp;
  auto id = GenerateAgeIdentity();
  ASSERT_TRUE(id) << id.error().Message();
  ASSERT_FALSE(SaveAgeIdentity(tmp.Join("id.txt"), *id));
  ASSERT_FALSE(SaveAgeRecipient(tmp.Join("rec.txt"), *id));
  EXPECT_EQ(ModeOf(tmp.Join("id.txt")), 0600u);
  EXPECT_EQ(ModeOf(tmp.Join("rec.txt")), 0600u);
  EXPECT_EQ(ReadFileOrDie(tmp.Join("id.txt")), id->String() + "\n");
  // A second, different identity is needed: saving the first one again would leave equal bytes
  // even if the file had been overwritten.
  auto other = GenerateAgeIdentity();
  ASSERT_TRUE(other);
  base::Error refused = SaveAgeIdentity(tmp.Join("id.txt"), *other, ExistingKey::kRefuse);
  EXPECT_TRUE(base::Is(refused, base::ErrExist)) << refused.Message();
  EXPECT_EQ(ReadFileOrDie(tmp.Join("id.txt")), id->String() + "\n");

  std::string derived;
  // Needs the age-keygen program on the machine; with -y it prints the recipient that belongs to
  // an identity file, which gives an independent check of rec.txt. The output ends in a line feed,
  // hence the "\n" added to the loaded value below.
  ASSERT_EQ(RunCommand("age-keygen -y '" + tmp.Join("id.txt") + "'", &derived), 0);
  EXPECT_EQ(ReadFileOrDie(tmp.Join("rec.txt")), derived);

  auto loaded = LoadAgeRecipient(tmp.Join("rec.txt"));
  ASSERT_TRUE(loaded) << loaded.error().Message();
  EXPECT_EQ(loaded->String() + "\n", derived);
}

TEST(BundleKeysTest, LoadAgeRecipientRefusals) {
  auto id = GenerateAgeIdentity();
  ASSERT_TRUE(id);
  const std::string rec = id->Recipient().String();
  // The modes show that the rule concerns writing by others: 0755 with 0644 is accepted, while
  // 0777 on the directory or 0666 on the file is refused. Since surrounding blanks are accepted,
  // padding to exactly 5000 bytes can fail only on size.
  struct Case {
    std::string Name;
    std::string Content;
    mode_t DirMode;
    mode_t FileMode;
    std::string WantPrefix;  // "" = accepted
  };
  const Case cases[] = {
      {"one line", rec + "\n", 0700, 0600, ""},
      {"no line feed, blanks around", "  " + rec + " ", 0700, 0600, ""},
      {"others may read", rec + "\n", 0755, 0644, ""},
      {"blank line after", rec + "\n\n", 0700, 0600,
       "tcf: recipient file must contain one public age recipient"},
      {"identity instead", id->String() + "\n", 0700, 0600,
       "tcf: recipient file must contain one public age recipient"},
      {"5000 bytes", rec + std::string(5000 - rec.size(), ' '), 0700, 0600,
       "tcf: read age recipient: bounded input required"},
      {"directory others may write", rec + "\n", 0777, 0600, "tcf: open age recipient parent: "},
      {"file others may write", rec + "\n", 0700, 0666, "tcf: read age recipient: "},
      {"not a recipient", "age1notakey\n", 0700, 0600, "age: malformed X25519 recipient "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TempDir tmp;
    const std::string dir = tmp.Join("d");
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    WriteFileOrDie(dir + "/r.txt", c.Content);
    ASSERT_EQ(::chmod((dir + "/r.txt").c_str(), c.FileMode), 0);
    // mkdir applies the umask but chmod does not, so a mode such as 0777 has to be set in this
    // second step.
    ASSERT_EQ(::chmod(dir.c_str(), c.DirMode), 0);
    auto r = LoadAgeRecipient(dir + "/r.txt");
    if (c.WantPrefix.empty()) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(r->String(), rec);
    } else {
      ASSERT_FALSE(r);
      // Compares just the beginning, because some messages go on with details of the underlying
      // cause.
      EXPECT_TRUE(r.error().Message().starts_with(c.WantPrefix)) << r.error().Message();
    }
    EXPECT_EQ(ModeOf(dir), c.DirMode);  // the loader repairs nothing
  }
}

}  // namespace
}  // namespace torvelin::tcf
