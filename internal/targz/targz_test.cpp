/*
 * Checks the tar writer and the gzip reader and writer by building streams in memory, reading them
 * back with the project's own readers and comparing the result with python3's tarfile and the gzip
 * program. Small helpers turn member lists or plain bytes into finished streams, and the tests
 * then vary names, sizes, times and damage. The tests that cross-check against outside programs
 * put the stream in a temporary folder first, so python3 must be at /usr/bin/python3 and gzip on
 * the PATH.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/targz/gzip.h"
#include "internal/targz/tar_reader.h"
#include "internal/targz/tar_writer.h"
#include "testing/temp_dir.h"

namespace torvelin::targz {
namespace {

using torvelin::testing::ReadFileOrDie;
using torvelin::testing::RunCommand;
using torvelin::testing::TempDir;
using torvelin::testing::WriteFileOrDie;

// Entry.Size is not derived from Body, so the two must be kept equal by hand; otherwise the write
// or the closing of the member fails.
struct Member {
  TarEntry Entry;
  std::string Body;
};

// An error converts to true when something failed, so EXPECT_FALSE here means success. An empty
// body skips Write, because a member of size 0 is complete after its header.
std::string Tar(const std::vector<Member>& members) {
  platform::StringWriter out;
  TarWriter tar(out);
  for (const Member& m : members) {
    EXPECT_FALSE(tar.WriteHeader(m.Entry)) << m.Entry.Name;
    if (!m.Body.empty()) {
      EXPECT_FALSE(tar.Write(m.Body));
    }
  }
  EXPECT_FALSE(tar.Close());
  return out.Str();
}

std::string Gzip(std::string_view data, int level = kBestSpeed) {
  platform::StringWriter out;
  GzipWriter gz(out, level);
  EXPECT_FALSE(gz.Start());
  EXPECT_FALSE(gz.Write(data));
  EXPECT_FALSE(gz.Finish());
  return out.Str();
}

// A failure of Start and a failure while reading both come back as the same kind of result, so
// callers need not know at which stage a stream was refused.
base::Result<std::string> Gunzip(std::string_view data) {
  platform::StringReader in(data);
  GzipReader gz(in);
  TV_TRY(gz.Start());
  return platform::ReadAll(gz);
}

// Deep(3) gives "d/d/d"; n segments take 2n - 1 bytes, so Deep(64) is 127 bytes long.
std::string Deep(int segments) {
  std::string s = "d";
  for (int i = 1; i < segments; ++i) s += "/d";
  return s;
}

// Members whose names, sizes and times need each header form: plain ustar, a ustar prefix, PAX
// for a long or non-ASCII name and for a time outside the octal field.
std::vector<Member> Fixture() {
  // "dir/" plus 96 letters is exactly 100 bytes, the longest unsplit name, and its 513-byte body
  // spills one byte into a second block. The 120 and 90 letter parts split at their "/" into
  // prefix and rest. The 200-letter last part exceeds 100 bytes wherever the name is split, so it
  // needs PAX, as does the negative time.
  return {
      {{"dir", '5', 0700, 0, 1767225600}, ""},
      {{"dir/empty", '0', 0600, 0, 1767225601}, ""},
      {{"dir/one", '0', 0600, 1, 1767225602}, "x"},
      {{"dir/block", '0', 0600, 512, 1767225603}, std::string(512, 'b')},
      {{"dir/" + std::string(96, 'n'), '0', 0600, 513, 1767225604}, std::string(513, 'c')},
      {{std::string(120, 'p') + "/" + std::string(90, 'q'), '0', 0600, 3, 1}, "pre"},
      {{Deep(64) + "/" + std::string(200, 'l'), '0', 0600, 4, 2}, "long"},
      {{"caf\xc3\xa9/notes:1.md", '0', 0600, 5, 3}, "utf-8"},
      {{"old", '0', 0600, 2, -86400}, "ol"},
  };
}

TEST(TarWriterTest, WhatItWritesIsReadBackAndByPythonTarfile) {
  const std::vector<Member> members = Fixture();
  const std::string tar = Tar(members);
  ASSERT_EQ(tar.size() % 512, 0u);
  EXPECT_EQ(tar.substr(tar.size() - 1024), std::string(1024, '\0'));

  platform::StringReader in(tar);
  TarReader reader(in);
  for (const Member& m : members) {
    auto h = reader.Next();
    ASSERT_TRUE(h) << h.error().Message();
    ASSERT_TRUE(*h);
    EXPECT_EQ((*h)->Name, m.Entry.Name);
    EXPECT_EQ((*h)->Typeflag, m.Entry.Typeflag);
    EXPECT_EQ((*h)->Size, m.Entry.Size);
    auto body = platform::ReadAll(reader.Body());
    ASSERT_TRUE(body);
    EXPECT_EQ(*body, m.Body);
  }
  // Two levels are checked: the result holds no error, and the value inside it is empty, which
  // marks the end of the archive.
  auto end = reader.Next();
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);

  // An independent reader sees the same names, types, sizes, modes and times, with no owner.
  TempDir tmp;
  WriteFileOrDie(tmp.Join("t.tar"), tar);
  std::string out;
  ASSERT_EQ(RunCommand("/usr/bin/python3 -c 'import sys,tarfile\n"
                       "for m in tarfile.open(sys.argv[1]):\n"
                       "  print(m.name, m.type.decode(), m.size, oct(m.mode), int(m.mtime), m.uid, "
                       "m.gid, m.uname or \"-\", m.linkname or \"-\")' " +
                           tmp.Join("t.tar"),
                       &out),
            0);
  std::string want;
  for (const Member& m : members) {
    // Adding Typeflag to a string appends the character itself, as Python prints it. The mode is
    // derived from the type alone, so a fixture member with a mode other than 0700 for a directory
    // or 0600 for a file would fail here.
    want += m.Entry.Name + " " + m.Entry.Typeflag + " " + std::to_string(m.Entry.Size) + " " +
            (m.Entry.Typeflag == '5' ? "0o700" : "0o600") + " " + std::to_string(m.Entry.ModTime) +
            " 0 0 - -\n";
  }
  EXPECT_EQ(out, want);
}

TEST(TarWriterTest, RefusesBodiesOfTheWrongSizeAndOtherTypes) {
  {
    platform::StringWriter out;
    TarWriter tar(out);
    ASSERT_FALSE(tar.WriteHeader({"f", '0', 0600, 2, 0}));
    EXPECT_EQ(tar.Write("abc"), ErrTarWriteTooLong);
    EXPECT_EQ(tar.Close(), ErrTarWriteTooLong);  // the writer stays failed
  }
  {
    platform::StringWriter out;
    TarWriter tar(out);
    // Three bytes are declared and one is written, so Close finds 2 missing.
    ASSERT_FALSE(tar.WriteHeader({"f", '0', 0600, 3, 0}));
    ASSERT_FALSE(tar.Write("a"));
    EXPECT_EQ(tar.Close().Message(), "archive/tar: missed writing 2 bytes");
  }
  // Each entry breaks one rule: type, directory with a body, empty name, negative size, NUL in the
  // name. The explicit length 3 keeps the NUL, where a plain literal would end at "a". A fresh
  // writer per entry is needed because a failed writer stays failed.
  for (const TarEntry& bad : {TarEntry{"l", '2', 0777, 0, 0}, TarEntry{"d", '5', 0700, 1, 0},
                              TarEntry{"", '0', 0600, 0, 0}, TarEntry{"f", '0', 0600, -1, 0},
                              TarEntry{std::string("a\0b", 3), '0', 0600, 0, 0}}) {
    platform::StringWriter out;
    TarWriter tar(out);
    EXPECT_EQ(tar.WriteHeader(bad), ErrTarHeader) << bad.Name;
  }
}

TEST(GzipTest, RoundTripAndConcatenatedMembersAsGzipReadsThem) {
  std::string data;
  for (int i = 0; i < 100000; ++i) data += std::to_string(i) + ",";
  const std::string gz = Gzip(data);
  // No name, comment or time in the header (flags 0, mtime 0).
  ASSERT_GT(gz.size(), 10u);
  EXPECT_EQ(gz[3], 0);
  EXPECT_EQ(gz.substr(4, 4), std::string(4, '\0'));

  TempDir tmp;
  // Two complete gzip streams back to back form one valid file, which must decode to both payloads
  // joined.
  WriteFileOrDie(tmp.Join("a.gz"), gz + Gzip("tail"));
  std::string out;
  ASSERT_EQ(RunCommand("gzip -t " + tmp.Join("a.gz") + " && gzip -dc " + tmp.Join("a.gz"), &out),
            0);
  EXPECT_EQ(out, data + "tail");
  auto back = Gunzip(gz + Gzip("tail"));
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, data + "tail");

  // gzip's own output reads the same.
  WriteFileOrDie(tmp.Join("b"), data);
  // gzip replaces b by b.gz, and -n leaves the name and time out of its header.
  ASSERT_EQ(RunCommand("gzip -9 -n " + tmp.Join("b")), 0);
  back = Gunzip(ReadFileOrDie(tmp.Join("b.gz")));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, data);
}

TEST(GzipTest, DamagedStreams) {
  const std::string gz = Gzip("some payload");
  std::string bad_crc = gz;
  // The last 8 bytes are the CRC-32 and then the length, so this flips one bit of the CRC and
  // leaves the compressed data and the length intact.
  bad_crc[bad_crc.size() - 8] ^= 1;
  struct Case {
    std::string Name;
    std::string Data;
    std::string Want;
  } cases[] = {
      {"empty", "", "EOF"},
      {"not gzip", "plain text", "gzip: invalid header"},
      {"bad crc", bad_crc, "gzip: invalid checksum"},
      {"cut", gz.substr(0, gz.size() - 3), "unexpected EOF"},
      {"garbage after", gz + "junk", "gzip: invalid header"},
  };
  // Cutting 3 bytes leaves the 8-byte trailer incomplete, while "junk" after a complete stream is
  // taken as the start of another member and fails as a header.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    auto got = Gunzip(c.Data);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.Want);
  }
}

}  // namespace
}  // namespace torvelin::targz
