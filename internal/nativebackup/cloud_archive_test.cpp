/*
 * Runs snapshot encryption and decryption on real files in a temporary data directory, and feeds
 * hand-altered archives to the readers. Whole-file tests go through World, whose Encrypt writes an
 * archive that DecryptSnapshotArchive unpacks again; in-memory tests produce one with Seal and
 * read it back with Open. Layout cuts a version 2 archive into header, chunks and ending, so that
 * a test can change one part and join the rest unchanged. A keyring file has to exist before
 * World::Ring is called, which either a first Encrypt or LoadOrCreate brings about. A base::Error
 * converts to true on failure, so EXPECT_FALSE on a call that returns one asserts success.
 */
#include "internal/nativebackup/cloud_archive.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "internal/base/encoding.h"
#include "internal/base/hash.h"
#include "internal/nativebackup/cloud_archive_internal.h"
#include "internal/nativebackup/cloud_keyring_internal.h"
#include "internal/nativebackup/errors.h"
#include "internal/nativebackup/snapshot_test_util.h"
#include "internal/securewire/cbor_record.h"
#include "testing/temp_dir.h"

namespace torvelin::nativebackup {
namespace {

using testutil::DataDir;
using testutil::MkdirAll;
using testutil::WriteFile;
using torvelin::testing::ReadFileOrDie;
using torvelin::testing::RunCommand;
using torvelin::testing::WriteFileOrDie;

namespace fs = std::filesystem;

constexpr std::int64_t kMiB = 1 << 20;
// Ends in a space because the callers append a subcommand and its arguments directly.
const std::string kOracle = "/usr/bin/python3 " TV_TESTDATA_DIR "/cloud_oracle.py ";

// Random bytes do not shrink under gzip, so the size asked for here also decides how many chunks
// the archive gets. Compressible text would make the chunk counts in the tests wrong.
std::string RandomText(size_t n) {
  std::vector<std::uint8_t> b(n);
  EXPECT_FALSE(base::RandomFill(b));
  return {b.begin(), b.end()};
}

// Flattens a directory into relative path and content, so that two trees compare with a single
// EXPECT_EQ. The "f " prefix keeps a file whose content is "d" apart from a directory. Modes and
// times are not part of the comparison, and an empty root gives an empty map.
std::map<std::string, std::string> Tree(const std::string& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    out[fs::relative(it->path(), root).string()] =
        it->is_directory() ? "d" : "f " + ReadFileOrDie(it->path());
  }
  return out;
}

// Reads a big-endian length. The bytes go through unsigned char because a plain char of 0x80 or
// more could be sign-extended and spoil the upper bits. For example 00 10 00 10 gives 1048592, the
// length of a full chunk: 1 MiB plus a 16-byte tag. There is no bounds check, so four bytes must
// exist at the offset.
std::uint32_t U32(const std::string& s, size_t at) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data() + at);
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}
std::string BE32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

// Where the parts of a version 2 archive lie.
struct Layout {
  std::string Header;
  std::vector<std::string> Chunks;  // each with its 4-byte length
  std::string EndAndFinal;          // end marker, final length and final record

  // Expects a well-formed archive: 31 bytes of magic, a 4-byte header length at offset 31, then
  // the header from offset 35.
  static Layout Of(const std::string& a) {
    Layout l;
    const std::uint32_t h = U32(a, 31);
    l.Header = a.substr(35, h);
    size_t at = 35 + h;
    // A chunk length of zero is the end marker. The loop stops without moving past it, so
    // EndAndFinal starts with those four zero bytes and the length of the final record sits at its
    // offset 4.
    while (std::uint32_t n = U32(a, at)) {
      l.Chunks.push_back(a.substr(at, 4 + n));
      at += 4 + n;
    }
    l.EndAndFinal = a.substr(at);
    return l;
  }
  // The header length is computed afresh, so an edited header of another size still frames
  // correctly. The chunks and the ending carry their own lengths and are copied as they are, which
  // lets a test plant a false length there.
  std::string Join() const {
    std::string out =
        std::string(kCloudMagicV2) + BE32(static_cast<std::uint32_t>(Header.size())) + Header;
    for (const std::string& c : Chunks) out += c;
    return out + EndAndFinal;
  }
};

// A data directory with a snapshot of about 2.5 MiB of incompressible data (three chunks).
struct World {
  // Declared first because the paths below are built from it, and destroyed last for the same
  // reason.
  DataDir D;
  std::string Snap = D.Backups() + "/manual-1";
  std::string Keyring = D.Data() + "/keys/native-cloud-keyring-v2.cbor";
  std::string Archive = D.Backups() + "/.cloud-staging/manual-1-x.trvbk";

  World() {
    WriteFile(Snap + "/manifest.json", "{\"agents\":[]}");
    // 2.5 MiB is cut into two full chunks and a partial one. The tampering test relies on this: it
    // swaps two chunks of equal size and drops a third.
    WriteFile(Snap + "/codex/home/u/.codex/sessions/a.jsonl", RandomText(2 * kMiB + kMiB / 2));
    WriteFile(Snap + "/codex/home/u/.codex/notes:1.md", "notes");
  }
  // Creates the keyring when there is none yet, and replaces an archive already at the same path.
  base::Result<CloudArchiveResult> Encrypt() {
    return EncryptSnapshotDirContext(base::Context(), Snap, Archive, Keyring);
  }
  // Dereferences the load result unchecked, so the keyring must already be on disk.
  CloudBackupKeyRingV2 Ring() const { return *CloudBackupKeyStore(Keyring).Load(); }
};

// The plaintext of an archive read to its end, or the first error (VerifyComplete's included).
base::Result<std::string> Open(const std::string& archive, const CloudBackupKeyRingV2& ring,
                               base::Logger* log_future = &base::DiscardLogger()) {
  // Has to outlive the reader opened below, which pulls its bytes from here.
  platform::StringReader in(archive);
  // The limits are set to the maxima so that no size bound hides the error a test is after;
  // ReaderBounds passes its own.
  const CloudDecryptLimits limits{kMaxCloudArchiveBytes, kMaxCloudArchiveBytes, kMaxCloudChunks};
  TV_ASSIGN_OR_RETURN(
      OpenedCloudArchive opened,
      NewCloudDecryptReaderAny(in, limits, ring, CloudClockCheck{::time(nullptr), log_future}));
  TV_ASSIGN_OR_RETURN(std::string plain, platform::ReadAll(*opened.Reader));
  // Reading to the end is not enough on its own. The plaintext is returned only once the
  // completeness check passes too, and is dropped otherwise.
  TV_TRY(opened.Reader->VerifyComplete());
  return plain;
}

// The writer's output for plaintext under the ring's current key, created at now_unix.
std::string Seal(const std::string& plain, const CloudBackupKeyRingV2& ring,
                 std::int64_t now_unix = ::time(nullptr)) {
  platform::StringWriter out;
  auto w = CloudEncryptWriter::New(out, *CurrentKey(ring), now_unix);
  EXPECT_TRUE(w);
  EXPECT_FALSE((*w)->Write(plain));
  // Close writes what ends the archive, so the output may be taken only after it.
  EXPECT_FALSE((*w)->Close());
  return out.Str();
}

TEST(CloudArchiveTest, RoundTripMatchesAnIndependentDecryptorAndGzipAndTar) {
  World w;
  auto enc = w.Encrypt();
  ASSERT_TRUE(enc) << enc.error().Message();
  const std::string archive = ReadFileOrDie(w.Archive);
  // No test code created this keyring: the first Encrypt did.
  const CloudBackupKeyRingV2 ring = w.Ring();
  EXPECT_EQ(enc->Algorithm, "AES-256-GCM-HKDF-SHA256");
  EXPECT_EQ(enc->KeyID, base::HexEncode(ring.CurrentKeyID));
  EXPECT_EQ(enc->EncryptedBytes, static_cast<std::int64_t>(archive.size()));
  // Size and hash cover the whole file, magic and ending included, not just the encrypted chunks.
  EXPECT_EQ(enc->CipherSHA256, base::Sha256Hex(std::string_view(archive)));
  EXPECT_EQ(Layout::Of(archive).Chunks.size(), 3u);
  struct stat st;
  ASSERT_EQ(::stat(w.Archive.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The archive is alone in the staging directory, so no temporary file of the encryption was left
  // beside it.
  EXPECT_EQ(testutil::List(w.D.Backups() + "/.cloud-staging"),
            std::vector<std::string>{"manual-1-x.trvbk"});

  const std::string dest = w.D.Backups() + "/.cloud-downloads/manual-1-restore-1";
  auto dec = DecryptSnapshotArchive(w.Archive, dest, w.Keyring);
  ASSERT_TRUE(dec) << dec.error().Message();
  EXPECT_EQ(dec->Algorithm, enc->Algorithm);
  EXPECT_EQ(dec->KeyID, enc->KeyID);
  EXPECT_EQ(dec->PlainBytes, enc->PlainBytes);
  EXPECT_EQ(dec->PlainSHA256, enc->PlainSHA256);
  EXPECT_EQ(dec->EncryptedBytes, enc->EncryptedBytes);
  EXPECT_EQ(dec->CipherSHA256, enc->CipherSHA256);
  EXPECT_EQ(Tree(dest), Tree(w.Snap));

  // python3-cryptography and python3-cbor2 open it; gzip and tar read the payload.
  const std::string payload = w.D.Tmp().Join("payload.tgz");
  std::string out;
  ASSERT_EQ(RunCommand(kOracle + "decrypt " + w.Archive + " " + w.Keyring + " " + payload, &out),
            0);
  EXPECT_EQ(out, "chunks 3\n");
  // Shows that PlainSHA256 is the hash of the gzip stream that was encrypted, not of the tar
  // inside it or of the snapshot's files.
  EXPECT_EQ(base::Sha256Hex(std::string_view(ReadFileOrDie(payload))), enc->PlainSHA256);
  // The sixth column of tar's verbose listing is the member name. The expected text fixes the
  // order as well: parents come before their content and siblings are sorted.
  ASSERT_EQ(
      RunCommand("gzip -t " + payload + " && tar -tzvf " + payload + " | awk '{print $6}'", &out),
      0);
  EXPECT_EQ(out,
            "codex\ncodex/home\ncodex/home/u\ncodex/home/u/.codex\ncodex/home/u/.codex/notes:1.md\n"
            "codex/home/u/.codex/sessions\ncodex/home/u/.codex/sessions/a.jsonl\nmanifest.json\n");

  // A second archive of the same snapshot shares the payload and nothing of the ciphertext.
  auto again = w.Encrypt();
  ASSERT_TRUE(again);
  // Equal hashes require packing to be reproducible: the same snapshot must give the same tar and
  // gzip bytes on a second run.
  EXPECT_EQ(again->PlainSHA256, enc->PlainSHA256);
  const Layout a = Layout::Of(archive), b = Layout::Of(ReadFileOrDie(w.Archive));
  EXPECT_NE(a.Header, b.Header);
  for (size_t i = 0; i < a.Chunks.size(); ++i) {
    EXPECT_EQ(a.Chunks[i].size(), b.Chunks[i].size());
    // Skips the 4-byte length, which is the same in both archives, and compares the start of the
    // ciphertext only.
    EXPECT_NE(a.Chunks[i].substr(4, 64), b.Chunks[i].substr(4, 64));
  }
}

TEST(CloudArchiveTest, ChunksCutThePayloadIntoMebibytes) {
  World w;
  ASSERT_TRUE(CloudBackupKeyStore(w.Keyring).LoadOrCreate());
  const CloudBackupKeyRingV2 ring = w.Ring();
  // Pairs a plaintext size with the expected plaintext size of its chunks. Zero bytes give no
  // chunk at all, and an exact multiple of 1 MiB gives no empty chunk at the end.
  struct Case {
    std::int64_t Bytes;
    std::vector<size_t> ChunkPlain;
  } cases[] = {
      {0, {}}, {1, {1}}, {kMiB, {kMiB}}, {kMiB + 1, {kMiB, 1}}, {3 * kMiB, {kMiB, kMiB, kMiB}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Bytes);
    const std::string plain = RandomText(static_cast<size_t>(c.Bytes));
    const std::string archive = Seal(plain, ring);
    const Layout l = Layout::Of(archive);
    ASSERT_EQ(l.Chunks.size(), c.ChunkPlain.size());
    for (size_t i = 0; i < l.Chunks.size(); ++i) {
      // A chunk takes 4 bytes of length, its plaintext and a 16-byte tag. For 1 MiB + 1 byte that
      // is 1048596 bytes for the first chunk and 21 for the second.
      EXPECT_EQ(l.Chunks[i].size(), 4 + c.ChunkPlain[i] + 16);
    }
    auto back = Open(archive, ring);
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(*back, plain);
  }

  // An empty snapshot still packs into one chunk: the compressed end-of-archive marker.
  MkdirAll(w.D.Backups() + "/empty");
  auto enc =
      EncryptSnapshotDirContext(base::Context(), w.D.Backups() + "/empty", w.Archive, w.Keyring);
  ASSERT_TRUE(enc);
  EXPECT_EQ(Layout::Of(ReadFileOrDie(w.Archive)).Chunks.size(), 1u);
  auto dec = DecryptSnapshotArchive(w.Archive, w.D.Tmp().Join("out"), w.Keyring);
  ASSERT_TRUE(dec) << dec.error().Message();
  EXPECT_TRUE(fs::is_empty(w.D.Tmp().Join("out")));
}

// The readers' bounds; a reader that refused once keeps refusing and hands out nothing of the
// chunk it refused.
TEST(CloudArchiveTest, ReaderBounds) {
  World w;
  ASSERT_TRUE(CloudBackupKeyStore(w.Keyring).LoadOrCreate());
  const CloudBackupKeyRingV2 ring = w.Ring();
  // Two chunks, of 1048576 and 10 bytes. A plaintext limit of 1 MiB + 9 is one byte short, and a
  // chunk limit of 1 admits only the first, so both cases fail on the second chunk.
  const std::string archive = Seal(RandomText(kMiB + 10), ring);
  struct Case {
    CloudDecryptLimits Limits;
    base::Error Want;
  } cases[] = {
      {{kMaxCloudArchiveBytes, kMiB + 9, kMaxCloudChunks}, ErrCloudPlaintextLimit},
      {{kMaxCloudArchiveBytes, kMaxCloudArchiveBytes, 1}, ErrCloudChunkLimit},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Want.Message());
    platform::StringReader in(archive);
    auto opened = NewCloudDecryptReaderAny(in, c.Limits, ring, CloudClockCheck{::time(nullptr)});
    ASSERT_TRUE(opened);
    std::string got;
    std::vector<char> buf(4096);
    base::Error err;
    for (;;) {
      auto n = opened->Reader->Read(buf);
      if (!n) {
        err = n.error();
        break;
      }
      // A read of zero bytes would mean a normal end of the stream, which must not happen here.
      // The assertion also keeps the loop from running forever.
      ASSERT_NE(*n, 0u);
      got.append(buf.data(), *n);
    }
    EXPECT_EQ(err, c.Want);
    EXPECT_EQ(got.size(), static_cast<size_t>(kMiB));  // the first chunk, not the refused one
    auto again = opened->Reader->Read(buf);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), c.Want);
    // After a refusal the completeness check reports the archive as incomplete, not the error that
    // stopped the reading.
    EXPECT_EQ(opened->Reader->VerifyComplete(), ErrCloudArchiveIncomplete);
  }
}

TEST(CloudArchiveTest, EveryTamperingIsRefused) {
  World w;
  ASSERT_TRUE(w.Encrypt());
  const std::string good = ReadFileOrDie(w.Archive);
  const CloudBackupKeyRingV2 ring = w.Ring();
  // The untouched archive must open first, or the refusals below would prove nothing about the
  // edits.
  ASSERT_TRUE(Open(good, ring));
  const Layout l = Layout::Of(good);

  // Decodes the header, edits a field and encodes it again canonically. The result is well-formed,
  // so a refusal comes from the field's value or from authentication and not from the CBOR
  // decoding.
  auto with_header = [&](auto edit) {
    CloudArchiveHeaderV2 h;
    EXPECT_FALSE(securewire::Unmarshal(
        CloudCborDecMode(),
        std::span(reinterpret_cast<const std::uint8_t*>(l.Header.data()), l.Header.size()), &h));
    edit(h);
    auto bytes = securewire::Canonical(h);
    Layout m = l;
    m.Header.assign(bytes->begin(), bytes->end());
    return m.Join();
  };
  auto with = [&](auto edit) {
    Layout m = l;
    edit(m);
    return m.Join();
  };
  // Flips a bit in the raw header bytes at a distance behind a key's text. For the salt, an offset
  // of 2 steps over the CBOR head of the byte string and hits its content, so the header still
  // decodes and the damage shows only when the first chunk is authenticated.
  auto flip_in_header = [&](std::string_view key, size_t from_end_of_key) {
    Layout m = l;
    const size_t at = m.Header.find(key);
    EXPECT_NE(at, std::string::npos);
    m.Header[at + key.size() + from_end_of_key] ^= 1;
    return m.Join();
  };
  std::string length_zero = good, length_big = good;
  // The header length field lies right after the 31 bytes of magic. 65537 is one more than 64 KiB.
  length_zero.replace(31, 4, BE32(0));
  length_big.replace(31, 4, BE32(65537));
  // Offset of the end marker, used to cut the archive exactly between two parts. A cut on such a
  // boundary gives "EOF", while a cut within a part gives "unexpected EOF".
  const size_t end_at = good.size() - l.EndAndFinal.size();

  const std::string kChunkAuth = "nativebackup: authenticate cloud chunk: ";
  const std::string kFinalAuth = "nativebackup: authenticate final record: ";
  // The expected text shows which check refuses the archive, so the cases also fix the order of
  // the checks. An unknown key is reported before a chunk is authenticated, and a dropped last
  // chunk passes the remaining chunks and fails at the final record. The false lengths lie just
  // outside the range: 15 is shorter than a tag, and 1048593 is one more than a full chunk with
  // its tag.
  struct Case {
    std::string Name;
    std::string Archive;
    std::string Want;  // the whole text, or a prefix ending in ": "
  } cases[] = {
      {"salt bit", flip_in_header("archiveSalt", 2), kChunkAuth},
      {"creation time bit", with_header([](auto& h) { h.CreatedAtUnix ^= 1; }), kChunkAuth},
      {"unknown master key", with_header([](auto& h) { h.MasterKeyID[0] ^= 1; }),
       ErrArchiveCloudKeyUnavailable.Message()},
      {"chunk size", with_header([](auto& h) { h.ChunkSize = 1 << 16; }),
       ErrInvalidCloudArchiveHeader.Message()},
      {"algorithm case", with_header([](auto& h) { h.Algorithm = "aes-256-gcm-hkdf-sha256"; }),
       ErrInvalidCloudArchiveHeader.Message()},
      {"header does not decode", with([](Layout& m) { m.Header[0] = '\xff'; }), "cbor: "},
      {"header length 0", length_zero, ErrInvalidCloudHeaderLength.Message()},
      {"header length 65537", length_big, ErrInvalidCloudHeaderLength.Message()},
      {"chunks swapped", with([](Layout& m) { std::swap(m.Chunks[0], m.Chunks[1]); }), kChunkAuth},
      {"last chunk dropped", with([](Layout& m) { m.Chunks.pop_back(); }), kFinalAuth},
      {"chunk length 15", with([](Layout& m) { m.Chunks[1] = BE32(15) + std::string(15, 'c'); }),
       ErrInvalidEncryptedChunkLength.Message()},
      {"chunk length 1048593", with([](Layout& m) { m.Chunks[1].replace(0, 4, BE32(kMiB + 17)); }),
       ErrInvalidEncryptedChunkLength.Message()},
      {"final length 4097", with([](Layout& m) { m.EndAndFinal.replace(4, 4, BE32(4097)); }),
       ErrInvalidFinalRecordLength.Message()},
      {"final record bit", with([](Layout& m) { m.EndAndFinal.back() ^= 1; }), kFinalAuth},
      {"one byte more", good + "x", ErrTrailingCloudArchiveData.Message()},
      {"cut inside the magic", good.substr(0, 20), "unexpected EOF"},
      {"cut inside the header", good.substr(0, 40), "unexpected EOF"},
      {"cut inside a chunk", good.substr(0, end_at - 100), "unexpected EOF"},
      {"cut before the end marker", good.substr(0, end_at), "EOF"},
      {"cut before the final record", good.substr(0, end_at + 4), "EOF"},
      {"cut inside the final record", good.substr(0, good.size() - 1), "unexpected EOF"},
      {"another magic", "TORVELIN-NATIVE-BACKUP-CLOUD-3\n" + good.substr(31),
       ErrUnsupportedCloudArchive.Message()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    auto got = Open(c.Archive, ring);
    ASSERT_FALSE(got);
    const std::string msg = got.error().Message();
    // Authentication and CBOR errors append their cause, so only their beginning is compared. The
    // other messages must match in full.
    if (c.Want.ends_with(": ")) {
      EXPECT_TRUE(msg.starts_with(c.Want)) << msg;
    } else {
      EXPECT_EQ(msg, c.Want);
    }
  }
}

// The plaintext must be read to its authenticated end: an archive whose payload is complete but
// whose end marker or final record is missing or damaged fails the decryption, although every
// file of the snapshot was unpacked before the reader reached that point.
TEST(CloudArchiveTest, DecryptionFailsWhenTheEndIsNotAuthenticated) {
  World w;
  ASSERT_TRUE(w.Encrypt());
  const std::string good = ReadFileOrDie(w.Archive);
  const Layout l = Layout::Of(good);
  const size_t end_at = good.size() - l.EndAndFinal.size();
  // The cuts fall before the end marker, right after it, and one byte before the end of the final
  // record; the last case has a byte too many.
  const std::string cases[] = {good.substr(0, end_at), good.substr(0, end_at + 4),
                               good.substr(0, good.size() - 1), good + "x"};
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    WriteFileOrDie(w.Archive, cases[i]);
    // A fresh destination for each case, so that the files found there cannot come from an earlier
    // one.
    const std::string dest = w.D.Tmp().Join("out" + std::to_string(i));
    auto dec = DecryptSnapshotArchive(w.Archive, dest, w.Keyring);
    ASSERT_FALSE(dec);
    // The files stay on disk after the failure, so a caller has to go by the result and not by
    // what the directory holds.
    EXPECT_EQ(Tree(dest), Tree(w.Snap));  // unpacked, but not trusted
  }
}

TEST(CloudArchiveTest, KeysOfTheKeyring) {
  World w;
  ASSERT_TRUE(w.Encrypt());
  const std::string archive = ReadFileOrDie(w.Archive);
  const CloudBackupKeyRingV2 old_ring = w.Ring();

  // A keyring where the archive's key is retired and another is current still opens it.
  CloudBackupKeyRingV2 rotated = old_ring;
  rotated.Keys[0].State = "retired";
  std::array<std::uint8_t, 32> fresh;
  ASSERT_FALSE(base::RandomFill(fresh));
  CloudBackupKeyRecordV2 current;
  // The identifier is derived from the key, so a random key gets a matching one only through
  // KeyIDFor.
  current.KeyID = *KeyIDFor(fresh);
  current.CreatedAtUnix = ::time(nullptr);
  current.State = "current";
  current.Key = fresh;
  rotated.CurrentKeyID = current.KeyID;
  rotated.Keys.push_back(current);
  // A random key's identifier may fall before or after the old one, so the records are put in
  // identifier order before encoding.
  std::sort(rotated.Keys.begin(), rotated.Keys.end(),
            [](const auto& a, const auto& b) { return a.KeyID < b.KeyID; });
  auto bytes = EncodeKeyring(rotated);
  ASSERT_TRUE(bytes);
  // Confirms that the ring built by hand is valid, so that a failure below would point to the
  // choice of key.
  ASSERT_FALSE(ValidateKeyring(rotated, CloudClockCheck{::time(nullptr), nullptr}));
  std::filesystem::remove(w.Keyring);
  WriteFile(w.Keyring, std::string(bytes->begin(), bytes->end()));
  EXPECT_TRUE(DecryptSnapshotArchive(w.Archive, w.D.Tmp().Join("a"), w.Keyring));

  // Without its key the archive cannot be opened.
  CloudBackupKeyRingV2 other;
  other.Version = 2;
  other.Generation = 1;
  other.CurrentKeyID = current.KeyID;
  other.Keys = {current};
  // This ring goes to the reader in memory and lacks the key named in the archive's header, which
  // is refused by lookup before any decryption.
  EXPECT_EQ(Open(archive, other).error(), ErrArchiveCloudKeyUnavailable);

  // A missing keyring is reported as missing and not created.
  std::filesystem::remove(w.Keyring);
  // Unlike encryption, decryption must not create a keyring: a new random key could not open an
  // existing archive and would hide the loss of the old one.
  auto missing = DecryptSnapshotArchive(w.Archive, w.D.Tmp().Join("b"), w.Keyring);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), base::ErrNotExist));
  EXPECT_FALSE(fs::exists(w.Keyring));
}

TEST(CloudArchiveTest, ArchivePathsThatAreNotANonEmptyFile) {
  World w;
  ASSERT_TRUE(w.Encrypt());
  const std::string dir = w.D.Tmp().Join("dir");
  MkdirAll(dir);
  const std::string empty = w.D.Tmp().Join("empty");
  WriteFile(empty, "");
  const std::string fifo = w.D.Tmp().Join("fifo");
  // Nothing writes to this FIFO, so an ordinary blocking open for reading would hang the test
  // instead of returning an error.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {dir, empty, fifo}) {
    SCOPED_TRACE(path);
    auto got = DecryptSnapshotArchive(path, w.D.Tmp().Join("out"), w.Keyring);
    ASSERT_FALSE(got);
    // A directory, an empty file and a FIFO share this one error, whereas a path that does not
    // exist keeps its own, checked below.
    EXPECT_EQ(got.error(), ErrEncryptedArchiveExceedsLimit);
  }
  auto missing = DecryptSnapshotArchive(w.D.Tmp().Join("none"), w.D.Tmp().Join("out"), w.Keyring);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), base::ErrNotExist));
  EXPECT_EQ(EncryptSnapshotDirContext(base::Context(), "", w.Archive, w.Keyring).error(),
            ErrCloudArchivePathsRequired);
}

TEST(CloudArchiveTest, AFailedEncryptionLeavesNoNewFile) {
  World w;
  ASSERT_TRUE(w.Encrypt());
  // A good archive is already in place, so the test can see that a failed run neither replaces nor
  // damages it.
  const std::string before = ReadFileOrDie(w.Archive);

  ASSERT_EQ(::symlink("/etc", (w.Snap + "/codex/link").c_str()), 0);
  auto linked = w.Encrypt();
  ASSERT_FALSE(linked);
  // A link within the snapshot makes the whole encryption fail; it is neither followed nor left
  // out silently.
  EXPECT_EQ(linked.error(), ErrSourceLinksNotAllowed);
  // The link has to go before the next run, or that run could fail because of it and not because
  // of the cancellation.
  ASSERT_EQ(::unlink((w.Snap + "/codex/link").c_str()), 0);

  auto [ctx, cancel] = base::WithCancel(base::Context());
  // Cancelled before the call, so the outcome does not depend on timing.
  cancel();
  auto cancelled = EncryptSnapshotDirContext(ctx, w.Snap, w.Archive, w.Keyring);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error(), base::ErrCanceled);

  EXPECT_EQ(ReadFileOrDie(w.Archive), before);
  EXPECT_EQ(testutil::List(w.D.Backups() + "/.cloud-staging"),
            std::vector<std::string>{"manual-1-x.trvbk"});
}

TEST(CloudArchiveTest, WriterAfterClose) {
  World w;
  ASSERT_TRUE(CloudBackupKeyStore(w.Keyring).LoadOrCreate());
  platform::StringWriter out;
  auto writer = CloudEncryptWriter::New(out, *CurrentKey(w.Ring()), ::time(nullptr));
  ASSERT_TRUE(writer);
  ASSERT_FALSE((*writer)->Write("abc"));
  ASSERT_FALSE((*writer)->Close());
  const std::string closed = out.Str();
  EXPECT_EQ((*writer)->Write("more"), ErrArchiveWriterClosed);
  // A second Close succeeds and does nothing. Writing the ending again would leave trailing data
  // that the reader refuses, which the comparison below rules out.
  EXPECT_FALSE((*writer)->Close());
  EXPECT_EQ(out.Str(), closed);
  EXPECT_EQ(*Open(closed, w.Ring()), "abc");
}

// An archive written while the clock ran fast stays readable once the clock is put right.
TEST(CloudArchiveTest, AnArchiveFromAFastClockIsLoggedNotRefused) {
  World w;
  ASSERT_TRUE(CloudBackupKeyStore(w.Keyring).LoadOrCreate());
  // Three days, or 259200 seconds, ahead.
  const std::int64_t ahead = ::time(nullptr) + 3 * 86400;
  const std::string archive = Seal("payload", w.Ring(), ahead);
  base::CapturingLogger log;
  auto got = Open(archive, w.Ring(), &log);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, "payload");
  ASSERT_EQ(log.Find("cloud archive created ahead of the clock").size(), 1u);
  // The logger decides the outcome: with one the early timestamp is reported and accepted, and
  // with a null pointer the same archive is refused.
  EXPECT_EQ(Open(archive, w.Ring(), nullptr).error(), ErrInvalidCloudArchiveTimestamp);
}

TEST(CloudArchiveTest, ArchivesOfAnIndependentEncryptorAndOfVersion1Open) {
  World w;
  ASSERT_TRUE(CloudBackupKeyStore(w.Keyring).LoadOrCreate());
  // python's tar pads its end with zero blocks; small chunks give many of them.
  const std::string payload = w.D.Tmp().Join("py.tgz");
  ASSERT_EQ(RunCommand(kOracle + "tar-gz " + w.Snap + " " + payload), 0);
  const std::string v2 = w.D.Tmp().Join("py-v2.trvbk"), v1 = w.D.Tmp().Join("py-v1.trvbk");
  ASSERT_EQ(RunCommand(kOracle + "encrypt-v2 " + payload + " " + w.Keyring + " " + v2 + " 1000"),
            0);
  ASSERT_EQ(RunCommand(kOracle + "encrypt-v1 " + payload + " " + w.Keyring + " " + v1), 0);
  const std::string plain_sha = base::Sha256Hex(std::string_view(ReadFileOrDie(payload)));

  for (const std::string& archive : {v2, v1}) {
    SCOPED_TRACE(archive);
    const std::string dest = archive + ".out";
    auto dec = DecryptSnapshotArchive(archive, dest, w.Keyring);
    ASSERT_TRUE(dec) << dec.error().Message();
    // The hash matches only if the payload was read to its last byte, including the padding behind
    // tar's end-of-archive marker.
    EXPECT_EQ(dec->PlainSHA256, plain_sha);
    EXPECT_EQ(dec->CipherSHA256, base::Sha256Hex(std::string_view(ReadFileOrDie(archive))));
    EXPECT_EQ(Tree(dest), Tree(w.Snap) /* directories are implied by the files */);
  }
  const CloudBackupKeyRingV2 ring = w.Ring();
  auto v1_result = DecryptSnapshotArchive(v1, v1 + ".again", w.Keyring);
  ASSERT_TRUE(v1_result);
  EXPECT_EQ(v1_result->Algorithm, kCloudArchiveV1Algorithm);
  // A version 1 archive names its key by an identifier computed in another way from the same key
  // bytes. The ring holds a single key here, so index 0 is the right one.
  EXPECT_EQ(v1_result->KeyID, LegacyKeyID(ring.Keys[0].Key));

  // Version 1 refusals.
  const std::string good = ReadFileOrDie(v1);
  const std::uint32_t h = U32(good, 31);
  const std::string header = good.substr(35, h);
  // Puts another header text in front of the unchanged rest and recomputes its length, so the
  // refusal concerns the text and not the framing.
  auto with_header = [&](const std::string& text) {
    return good.substr(0, 31) + BE32(static_cast<std::uint32_t>(text.size())) + text +
           good.substr(35 + h);
  };
  std::string extra_member = header;
  // Position 1 is just behind the opening brace, so the text stays valid JSON and differs only by
  // the unknown member.
  extra_member.insert(1, "\"extra\": 1, ");
  // Flip one bit rather than write a fixed byte: a fixed byte is already there one time in 256.
  std::string flipped = good;
  flipped[good.size() - 10] = static_cast<char>(flipped[good.size() - 10] ^ 0x01);
  CloudBackupKeyRingV2 doubled = ring;  // unvalidated: two records of one legacy identifier
  doubled.Keys.push_back(ring.Keys[0]);
  // The ring is part of the case because the ambiguous key needs one with two matching records;
  // the archive itself is intact there. The "cut" case removes the last four bytes, and the reader
  // reports a plain "EOF" where it looks for the next length.
  struct Case {
    std::string Name;
    std::string Archive;
    std::string Want;
    const CloudBackupKeyRingV2* Ring;
  } cases[] = {
      {"extra member", with_header(extra_member), "nativebackup: decode v1 cloud header: ", &ring},
      {"second value", with_header(header + " {}"), ErrInvalidV1CloudHeader.Message(), &ring},
      {"one byte more", good + "x", ErrTrailingV1CloudArchiveData.Message(), &ring},
      {"chunk bit", flipped, "nativebackup: authenticate v1 cloud chunk: ", &ring},
      {"ambiguous key", good, ErrAmbiguousV1CloudKeyID.Message(), &doubled},
      {"cut", good.substr(0, good.size() - 4), "EOF", &ring},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    auto got = Open(c.Archive, *c.Ring);
    ASSERT_FALSE(got);
    if (c.Want.ends_with(": ")) {
      EXPECT_TRUE(got.error().Message().starts_with(c.Want)) << got.error().Message();
    } else {
      EXPECT_EQ(got.error().Message(), c.Want);
    }
  }
}

}  // namespace
}  // namespace torvelin::nativebackup
