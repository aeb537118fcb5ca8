/*
 * Tests the packing of a snapshot directory into a gzip-compressed tar stream and the unpacking of
 * such a stream. The packing tests build real trees on disk, and the round trip compares the tree
 * before with the tree after, then lets the system's gzip and tar read the payload. The refusal
 * tests for unpacking need streams the packer never writes, so they put tar members together byte
 * by byte, compress them and check both the error and what is left on disk. Each case works in its
 * own temporary directory.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/hash.h"
#include "internal/nativebackup/archive_packaging_internal.h"
#include "internal/nativebackup/errors.h"
#include "internal/nativebackup/snapshot_test_util.h"
#include "internal/targz/gzip.h"
#include "testing/temp_dir.h"

namespace torvelin::nativebackup {
namespace {

using testutil::MkdirAll;
using testutil::WriteFile;
using torvelin::testing::RunCommand;
using torvelin::testing::TempDir;
using torvelin::testing::WriteFileOrDie;

namespace fs = std::filesystem;

// Every path below root with "d " or "f <content>" for it, so two trees compare as maps.
std::map<std::string, std::string> Tree(const std::string& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    // Paths are taken relative to root, so trees in different places give equal maps. Modes and
    // times are left out; a test that cares about them has to look at them itself.
    const std::string rel = fs::relative(it->path(), root).string();
    out[rel] = it->is_directory() ? "d" : "f " + torvelin::testing::ReadFileOrDie(it->path());
  }
  return out;
}

// Uses non-fatal expectations, since gtest's ASSERT macros work only in functions returning void.
// Finish comes last because it writes the gzip trailer.
std::string Gzip(std::string_view data) {
  platform::StringWriter out;
  targz::GzipWriter gz(out);
  EXPECT_FALSE(gz.Start());
  EXPECT_FALSE(gz.Write(data));
  EXPECT_FALSE(gz.Finish());
  return out.Str();
}

std::string Gunzip(std::string_view data) {
  platform::StringReader in(data);
  targz::GzipReader gz(in);
  EXPECT_FALSE(gz.Start());
  auto all = platform::ReadAll(gz);
  EXPECT_TRUE(all);
  return all ? *all : "";
}

// The payload is stored even when packing fails; it is then a partial stream that cannot be
// unpacked.
base::Result<PackedPayload> Pack(const std::string& dir, std::string* payload,
                                 const base::Context& ctx = base::Context()) {
  platform::StringWriter out;
  auto packed = WriteSnapshotTarGzContext(ctx, dir, out);
  *payload = out.Str();
  return packed;
}

// The bound limits the file content and, plus one byte, the compressed input. The default of 1 GiB
// is far above anything these tests unpack.
base::Error Unpack(const std::string& payload, const std::string& dest,
                   std::int64_t bound = std::int64_t{1} << 30) {
  platform::StringReader in(payload);
  return ExtractSnapshotTarGzReader(in, dest, bound);
}

// A raw tar member: a ustar header of the given type and size, then the body padded to a block.
std::string Raw(const std::string& name, char type, std::int64_t size, std::string body = "",
                const std::string& link = "") {
  // Starts as zeros, so fields not set below stay empty. The name field holds 100 bytes and a
  // longer name is cut; such a name needs a Pax record in front. The size field comes from the
  // size argument, not from body, so a member can declare more data than it carries.
  std::string h(512, '\0');
  std::memcpy(h.data(), name.data(), std::min<size_t>(name.size(), 100));
  std::snprintf(h.data() + 100, 8, "%07o", 0600);
  std::snprintf(h.data() + 108, 8, "%07o", 0);
  std::snprintf(h.data() + 116, 8, "%07o", 0);
  std::snprintf(h.data() + 124, 12, "%011llo", static_cast<unsigned long long>(size));
  std::snprintf(h.data() + 136, 12, "%011o", 0);
  h[156] = type;
  std::memcpy(h.data() + 157, link.data(), std::min<size_t>(link.size(), 100));
  // The literal is split because "\0" followed directly by "00" would be read as one octal escape.
  std::memcpy(h.data() + 257,
              "ustar\0"
              "00",
              8);
  // The checksum is defined over the header with its own field filled with spaces, so this must
  // come after all the other fields and before the sum.
  std::memset(h.data() + 148, ' ', 8);
  unsigned sum = 0;
  // Bytes are summed as unsigned; with a signed char, those above 127 would lower the sum.
  for (unsigned char c : h) sum += c;
  std::snprintf(h.data() + 148, 8, "%06o", sum);
  // Rounds up to whole 512-byte blocks: 2 bytes become 512, and an empty body stays empty.
  body.resize((body.size() + 511) / 512 * 512, '\0');
  return h + body;
}

// An extended header of one record "<len> key=value\n".
std::string Pax(const std::string& key, const std::string& value) {
  const std::string body = " " + key + "=" + value + "\n";
  // The length counts its own digits, so it is repeated until it agrees with itself. For
  // GNU.sparse.major=1 the body has 20 bytes: 21 is tried first, two digits plus 20 give 22, and
  // 22 holds.
  size_t len = body.size() + 1;
  while (std::to_string(len).size() + body.size() != len)
    len = std::to_string(len).size() + body.size();
  const std::string record = std::to_string(len) + body;
  // Type 'x' applies to the member that follows, so the result must stand directly before that
  // member.
  return Raw("././@PaxHeader", 'x', static_cast<std::int64_t>(record.size()), record);
}

// Two zero blocks, the tar end-of-archive marker.
const std::string kEnd(1024, '\0');

TEST(ArchivePackagingTest, RoundTripsATreeOfNativeNames) {
  TempDir tmp;
  const std::string snap = tmp.Join("backups/manual-1");
  // An empty folder survives only through its own directory entry, as no file path would bring it
  // back.
  MkdirAll(snap + "/empty");
  WriteFile(snap + "/manifest.json", "{}");
  WriteFile(snap + "/codex/home/u/.codex/notes:x.md", "colon");
  WriteFile(snap + "/codex/home/u/.codex/CON", "device name");
  WriteFile(snap + "/codex/home/u/.codex/trailing. ", "dot and space");
  // The name ends in a plain e and a combining accent. It must come back byte for byte; the
  // composed form would be another key in Tree.
  WriteFile(snap +
                "/codex/home/u/.codex/caf"
                "e\xcc\x81",
            "not NFC");
  WriteFile(snap + "/codex/home/u/.codex/empty-file", "");
  // 307207 bytes leave 7 in the last tar block, so padding is exercised. Without i / 1000 the
  // content would repeat every 256 bytes, and a lost or swapped block could go unnoticed.
  std::string big(300 * 1024 + 7, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 1000);
  WriteFile(snap + "/codex/home/u/.codex/sessions/big.jsonl", big);

  std::string payload;
  auto packed = Pack(snap, &payload);
  ASSERT_TRUE(packed) << packed.error().Message();
  // Length and hash describe the compressed stream, not the tar inside it.
  EXPECT_EQ(packed->Bytes, static_cast<std::int64_t>(payload.size()));
  EXPECT_EQ(packed->SHA256, base::Sha256Hex(std::string_view(payload)));

  // The parent folder restore does not exist yet; the unpacker has to create it too.
  const std::string dest = tmp.Join("restore/out");
  base::Error err = Unpack(payload, dest);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(Tree(dest), Tree(snap));
  struct stat st;
  ASSERT_EQ(::stat((dest + "/codex/home/u/.codex/notes:x.md").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dest + "/empty").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // gzip and tar read the stream: walk order, owner-only modes, no owner.
  WriteFileOrDie(tmp.Join("payload.tgz"), payload);
  std::string listing;
  // The awk columns are mode, owner and name; size and time are dropped. The pipeline's status is
  // awk's, so a tar failure would show in the listing rather than in the status.
  ASSERT_EQ(RunCommand("gzip -t " + tmp.Join("payload.tgz") + " && tar --numeric-owner -tzvf " +
                           tmp.Join("payload.tgz") + " | awk '{print $1, $2, $6}'",
                       &listing),
            0);
  // Names are sorted by bytes, so CON comes before the lower-case names, and each folder's entry
  // stands right before its contents.
  EXPECT_EQ(listing,
            "drwx------ 0/0 codex\n"
            "drwx------ 0/0 codex/home\n"
            "drwx------ 0/0 codex/home/u\n"
            "drwx------ 0/0 codex/home/u/.codex\n"
            "-rw------- 0/0 codex/home/u/.codex/CON\n"
            "-rw------- 0/0 codex/home/u/.codex/cafe\xcc\x81\n"
            "-rw------- 0/0 codex/home/u/.codex/empty-file\n"
            "-rw------- 0/0 codex/home/u/.codex/notes:x.md\n"
            "drwx------ 0/0 codex/home/u/.codex/sessions\n"
            "-rw------- 0/0 codex/home/u/.codex/sessions/big.jsonl\n"
            "-rw------- 0/0 codex/home/u/.codex/trailing.\n"  // awk drops the trailing space
            "drwx------ 0/0 empty\n"
            "-rw------- 0/0 manifest.json\n");
}

TEST(ArchivePackagingTest, AnEmptySnapshotIsTheEndMarkerAlone) {
  TempDir tmp;
  MkdirAll(tmp.Join("snap"));
  std::string payload;
  ASSERT_TRUE(Pack(tmp.Join("snap"), &payload));
  // The snapshot directory itself gets no entry, so closing the tar writer is all that produces
  // output.
  EXPECT_EQ(Gunzip(payload), kEnd);
  ASSERT_FALSE(Unpack(payload, tmp.Join("out")));
  // The destination is opened, and created, before the first entry is read, so it exists even for
  // an empty archive.
  EXPECT_TRUE(fs::is_empty(tmp.Join("out")));
}

TEST(ArchivePackagingTest, PackingRefusesLinksSpecialFilesAndUnsafeNames) {
  struct Case {
    std::string Name;
    std::function<void(const std::string&)> Make;
    base::Error Want;
  } cases[] = {
      {"link", [](const std::string& s) { ASSERT_EQ(::symlink("/etc", (s + "/a/l").c_str()), 0); },
       ErrSourceLinksNotAllowed},
      {"fifo", [](const std::string& s) { ASSERT_EQ(::mkfifo((s + "/a/p").c_str(), 0600), 0); },
       ErrSpecialSourceFile},
      {"control character", [](const std::string& s) { WriteFile(s + "/a/x\ty", "t"); },
       ErrUnsafeArchivePath},
      {"65 levels",
       [](const std::string& s) {
         std::string deep = s;
         // 64 folders and the file make 65 levels: the folders are accepted and the file is
         // refused.
         for (int i = 0; i < 64; ++i) deep += "/d";
         WriteFile(deep + "/f", "deep");
       },
       ErrUnsafeArchivePath},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TempDir tmp;
    const std::string snap = tmp.Join("snap");
    // Sorts before whatever each case adds, so packing is already under way when it meets the
    // refused object.
    WriteFile(snap + "/a/keep", "k");
    c.Make(snap);
    std::string payload;
    auto packed = Pack(snap, &payload);
    ASSERT_FALSE(packed);
    EXPECT_EQ(packed.error(), c.Want) << packed.error().Message();
  }

  // 64 levels are fine; a cancelled context stops before anything.
  TempDir tmp;
  std::string deep = tmp.Join("snap");
  // 63 folders and the file make exactly 64 levels, the deepest name accepted.
  for (int i = 0; i < 63; ++i) deep += "/d";
  WriteFile(deep + "/f", "deep");
  std::string payload;
  ASSERT_TRUE(Pack(tmp.Join("snap"), &payload));
  auto [ctx, cancel] = base::WithCancel(base::Context());
  cancel();
  auto cancelled = Pack(tmp.Join("snap"), &payload, ctx);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error(), base::ErrCanceled);
}

TEST(ArchivePackagingTest, UnpackingRefusesWhatASnapshotNeverHolds) {
  // 65 components in 129 bytes, too long for the header's name field, so the case carries it in a
  // Pax record.
  std::string deep = "d";
  for (int i = 0; i < 64; ++i) deep += "/d";
  // An acceptable member placed before a refused one; it is extracted first and stays in the
  // destination.
  const std::string file = Raw("ok", '0', 2, "ok");
  struct Case {
    std::string Name;
    std::string Tar;  // gzip-compressed by the test
    std::string Want;
    std::int64_t Bound = 1 << 20;
    // In the size case the bound is 100 and the first file takes 60. The second declares 41, more
    // than the 40 left, and is refused before its file is created.
    std::string Absent = "";  // a name the refusal must not have left in the destination
  } cases[] = {
      {"parent", Raw("../escape", '0', 1, "x") + kEnd, "nativebackup: unsafe restore path"},
      {"inner parent", Raw("a/../../escape", '0', 1, "x") + kEnd,
       "nativebackup: unsafe restore path"},
      {"absolute", Raw("/tmp/escape", '0', 1, "x") + kEnd, "nativebackup: unsafe restore path"},
      {"dot", Raw("a/./b", '0', 1, "x") + kEnd, "nativebackup: unsafe restore path"},
      {"empty component", Raw("a//b", '0', 1, "x") + kEnd, "nativebackup: unsafe restore path"},
      {"trailing slash", Raw("a/", '5', 0) + kEnd, "nativebackup: unsafe restore path"},
      {"65 levels", Pax("path", deep) + Raw("x", '0', 0) + kEnd,
       "nativebackup: unsafe restore path"},
      {"symbolic link", file + Raw("l", '2', 0, "", "/etc/passwd") + kEnd,
       "nativebackup: unsupported archive entry type"},
      {"hard link", file + Raw("h", '1', 0, "", "ok") + kEnd,
       "nativebackup: unsupported archive entry type"},
      {"character device", Raw("null", '3', 0) + kEnd,
       "nativebackup: unsupported archive entry type"},
      {"fifo", Raw("p", '6', 0) + kEnd, "nativebackup: unsupported archive entry type"},
      {"gnu sparse", Raw("s", 'S', 0) + kEnd, "nativebackup: unsupported archive entry type"},
      {"pax sparse", Pax("GNU.sparse.major", "1") + Raw("s", '0', 0) + kEnd,
       "nativebackup: unsupported archive entry type"},
      {"global header", Raw("g", 'g', 0) + kEnd, "nativebackup: unsupported archive entry type"},
      {"size past the bound",
       Raw("a", '0', 60, std::string(60, 'a')) + Raw("b", '0', 41, std::string(41, 'b')) + kEnd,
       "nativebackup: archive size limit exceeded", 100, "b"},
      {"same file twice", file + file + kEnd, "file exists"},
      {"data ends early", Raw("short", '0', 1000, std::string(10, 's')).substr(0, 522),
       "unexpected EOF"},
      {"file over a folder", Raw("ok", '5', 0) + file + kEnd, "file exists"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TempDir tmp;
    const std::string dest = tmp.Join("restore/dest");
    base::Error err = Unpack(Gzip(c.Tar), dest, c.Bound);
    ASSERT_TRUE(err);
    // Only a part of the message is matched, so a case can name the system's own text, such as
    // "file exists", whatever stands around it.
    EXPECT_NE(err.Message().find(c.Want), std::string::npos) << err.Message();
    // Nothing was written outside the destination; inside it, the accepted entries before the
    // refused one at most.
    EXPECT_EQ(testutil::List(tmp.path()), std::vector<std::string>{"restore"});
    EXPECT_EQ(testutil::List(tmp.Join("restore")), std::vector<std::string>{"dest"});
    for (const auto& [rel, _] : Tree(dest)) {
      // ok is the member placed before a refused one, a the file that fits the bound, and short
      // the file created before its data ran out: 522 bytes keep the header and 10 of the 1000
      // declared.
      EXPECT_TRUE(rel == "ok" || rel == "a" || rel == "short") << rel;
    }
    if (!c.Absent.empty()) {
      // symlink_status does not follow links, so even a dangling link left behind would count as
      // present.
      EXPECT_FALSE(fs::exists(fs::symlink_status(dest + "/" + c.Absent)));
    }
  }
}

TEST(ArchivePackagingTest, UnpackingTakesRepeatedFoldersAndBoundsItsInput) {
  TempDir tmp;
  // The second d finds the folder in place, which is accepted for folders, while a repeated file
  // fails its exclusive create.
  const std::string tar = Raw("d", '5', 0) + Raw("d", '5', 0) + Raw("d/f", '0', 3, "abc") + kEnd;
  ASSERT_FALSE(Unpack(Gzip(tar), tmp.Join("a")));
  EXPECT_EQ(Tree(tmp.Join("a")),
            (std::map<std::string, std::string>{{"d", "d"}, {"d/f", "f abc"}}));

  // At most the bound plus one byte of compressed input is read.
  const std::string gz = Gzip(tar);
  // A bound of size - 2 lets size - 1 bytes through, so just the last byte of the gzip trailer is
  // missing. The entries themselves unpack; reading the stream to its end is what fails.
  base::Error err = Unpack(gz, tmp.Join("b"), static_cast<std::int64_t>(gz.size()) - 2);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "unexpected EOF");

  // Not gzip at all.
  err = Unpack(tar, tmp.Join("c"));
  // The prefix marks a failure to start the gzip reader; the error above came later in the stream
  // and carries none.
  EXPECT_EQ(err.Message(), "nativebackup: read gzip archive: gzip: invalid header");
}

}  // namespace
}  // namespace torvelin::nativebackup
