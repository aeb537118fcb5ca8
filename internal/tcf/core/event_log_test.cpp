/*
 * Checks how event logs are read back: splitting a stream into lines going forward, finding lines
 * from the end of a file going backward, decoding an event's header without its payload, and the
 * Store methods that read logs and gzip archives. The first groups drive the free functions and
 * line readers directly, over in-memory readers or temporary files. The later ones put raw bytes
 * into a fresh store and compare what its readers make of them, so a rule such as "blank lines are
 * skipped" is pinned for several readers at once. A few checks count bytes or read calls through
 * system counters and are left out where those are not available.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "internal/base/json.h"
#include "internal/platform/file.h"
#include "internal/securewire/errors.h"
#include "internal/tcf/core/event_hash.h"
#include "internal/tcf/core/store.h"
#include "internal/tcf/core/store_internal.h"
#include "internal/tcf/core/store_test_util.h"
#include "testing/temp_dir.h"

namespace torvelin::tcf {
namespace {

using base::Time;

// ---- Fixtures -----------------------------------------------------------------------------------

using testutil::EventIDs;
using testutil::EventLine;
using testutil::HashedEvent;

// Gives each test its own temporary store and lets it place raw bytes where the store expects a
// log or an archive, so that CRLF ends, blank lines and broken JSON can be tried.
class StoreLogTest : public ::testing::Test {
 protected:
  // Init yields an error value that is false on success. A fatal failure here also keeps the test
  // body from running.
  void SetUp() override { ASSERT_FALSE(store_.Init()) << "store init"; }

  std::string LogPath(const std::string& kind, const std::string& id) {
    return store_.Root() + "/" + EventsRel(kind, id);
  }
  // EEXIST is accepted because a test may call WriteArchive several times, and each call goes
  // through here again for the same directories. errno is looked at only after mkdir has failed.
  void MkdirPrivate(const std::string& path) {
    ASSERT_TRUE(::mkdir(path.c_str(), 0700) == 0 || errno == EEXIST) << path;
  }
  // Tests call this repeatedly on one store and expect the new content to replace the old, not to
  // be added to it.
  void WriteLog(const std::string& content, const std::string& kind = kKindMemory,
                const std::string& id = "a") {
    testutil::WriteRawLog(store_, kind, id, content);
  }
  // Writes the archive with the system's gzip, an encoder independent of the reader.
  std::string ArchivePath(const std::string& id = "a") {
    // mkdir makes one level at a time, so the parent has to come first, and the store's events
    // directory must already exist.
    MkdirPrivate(store_.Root() + "/events/.compacted");
    MkdirPrivate(store_.Root() + "/events/.compacted/memories");
    return store_.Root() + "/" + CompactedRel(kKindMemory, id);
  }
  // The plain text goes to a ".src" file beside the archive, is compressed from there and then
  // removed. An archive already at that path is overwritten by the shell's redirection.
  void WriteArchive(const std::string& content, const std::string& id = "a") {
    std::string path = ArchivePath(id);
    testing::WriteFileOrDie(path + ".src", content);
    // The && chain makes a failure in any of the steps show up as a non-zero status. An ASSERT in
    // a helper leaves only the helper, so the test body goes on after such a failure.
    ASSERT_EQ(testing::RunCommand("gzip -c '" + path + ".src' > '" + path + "' && rm '" + path +
                                  ".src' && chmod 600 '" + path + "'"),
              0);
  }

  // Must stay declared before store_: the store's path is built from dir_, and members are
  // destroyed in reverse order, so the store is gone before its directory is.
  testing::TempDir dir_;
  Store store_{dir_.Join("store")};
};

// ---- Forward line splitting ---------------------------------------------------------------------

// Hands out at most `step` bytes per read, so lines straddle every buffer boundary, and counts the
// bytes handed out, to show where decoding stops.
class TrickleReader : public platform::Reader {
 public:
  // Without a step, a read is bounded only by the caller's buffer and the data left.
  explicit TrickleReader(std::string data, size_t step = SIZE_MAX)
      : data_(std::move(data)), step_(step) {}
  // With step 3 and seven bytes of data, a large buffer gets 3, 3 and 1 bytes. After that the
  // smallest of the three values is 0, so this and later calls return 0, the end of the stream.
  base::Result<size_t> Read(std::span<char> buf) override {
    size_t n = std::min({buf.size(), step_, data_.size() - pos_});
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }
  // Counts what was handed out, including bytes a decoder read ahead into its buffer and did not
  // use.
  size_t Consumed() const { return pos_; }

 private:
  std::string data_;
  size_t step_;
  size_t pos_ = 0;
};

// The step sizes move the read boundaries: with one byte per read, a CR and its LF arrive in
// different reads, while 1 MiB exceeds the longest input and so sets no limit of its own.
TEST(EventLineScannerTest, SplitsLinesAndEnforcesTheLimit) {
  struct Case {
    std::string Name;
    std::string Input;
    // The longest content that passes is MaxLine - 1 bytes, with or without a final LF. With 5,
    // "abcd\n" is five bytes and fits and "abcde\n" is six and fails, but an unterminated "abcde"
    // at the end of the input fails as well.
    std::int64_t MaxLine;
    // The lines delivered before the scanner stops. A case that ends in an error still lists the
    // good lines ahead of the long one.
    std::vector<std::string> Lines;
    bool TooLong;
  };
  const std::string big(100000, 'x');  // past the first 64 KiB buffer
  const Case cases[] = {
      {"lf", "a\nbb\n", 1000, {"a", "bb"}, false},
      {"crlf", "a\r\nbb\r\n", 1000, {"a", "bb"}, false},
      {"no final lf", "a\nbb", 1000, {"a", "bb"}, false},
      {"final cr without lf", "a\nbb\r", 1000, {"a", "bb"}, false},
      {"blank lines kept", "\n\r\na\n\n", 1000, {"", "", "a", ""}, false},
      {"only one cr dropped", "a\r\r\n", 1000, {"a\r"}, false},
      {"spaces are content", "  \n", 1000, {"  "}, false},
      {"long line grows buffer", big + "\nz\n", kMaxEventLineBytes, {big, "z"}, false},
      // The limit counts the line with its LF.
      {"line plus lf fits", "abcd\nx\n", 5, {"abcd", "x"}, false},
      {"line plus lf over", "abcde\nx\n", 5, {}, true},
      {"last line without lf fits", "x\nabcd", 5, {"x", "abcd"}, false},
      {"last line without lf over", "x\nabcde", 5, {"x"}, true},
  };
  for (const Case& c : cases) {
    for (size_t step : {size_t{1}, size_t{3}, size_t{1} << 20}) {
      SCOPED_TRACE(c.Name + " step " + std::to_string(step));
      TrickleReader reader(c.Input, step);
      EventLineScanner scanner(reader, c.MaxLine);
      std::vector<std::string> got;
      // A view does not own its bytes, so each line is copied into got before Next is called
      // again.
      std::string_view line;
      while (scanner.Next(line)) got.emplace_back(line);
      EXPECT_EQ(got, c.Lines);
      // Next returns false both at the end of the input and on a failure, so a caller has to ask
      // Err() afterwards to tell the two apart.
      if (c.TooLong) {
        EXPECT_EQ(scanner.Err().Message(),
                  "event line exceeds " + std::to_string(c.MaxLine) + " bytes");
      } else {
        EXPECT_FALSE(scanner.Err()) << scanner.Err().Message();
      }
    }
  }
}

TEST(EventLineScannerTest, ReportsReadFailure) {
  class Failing : public platform::Reader {
   public:
    base::Result<size_t> Read(std::span<char> buf) override {
      // The first read delivers one whole line and the first byte of another, and later reads
      // fail. The scanner therefore meets the error while it holds an unfinished line.
      if (calls_++ == 0) {
        buf[0] = 'a';
        buf[1] = '\n';
        buf[2] = 'b';
        return 3;
      }
      return std::unexpected(base::NewError("disk on fire"));
    }

   private:
    int calls_ = 0;
  } reader;
  EventLineScanner scanner(reader);
  std::string_view line;
  ASSERT_TRUE(scanner.Next(line));
  EXPECT_EQ(line, "a");
  EXPECT_FALSE(scanner.Next(line));  // "b" is not a complete line when the read fails
  EXPECT_EQ(scanner.Err().Message(), "disk on fire");
}

// ---- Backward line location ---------------------------------------------------------------------

platform::File OpenForRead(const std::string& path) {
  // EXPECT is used because ASSERT cannot be used in a function that returns a value. After a
  // failed open the test goes on with a File around descriptor -1, and its reads then fail.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0) << path;
  return platform::File(platform::UniqueFd(fd), path);
}

// A reader of a log whose last line is still being appended (a long conversation's state is
// streamed in for seconds) finds where that line starts, and reads it no more than that search
// does: only a tail that can end an event is read whole to be parsed.
TEST(TornTailTest, ALineStillBeingWrittenIsNotReadWhole) {
  const std::string whole = EventLine(HashedEvent("e1", 1000));
  const std::string next = EventLine(HashedEvent("e2", 2000));
  // The first half of an event's line, so its outer object is still open. One case below cuts this
  // back to its last quote and adds "x":{}, which makes it end in a closing brace like a finished
  // event although it cannot be parsed as one.
  const std::string partial = next.substr(0, next.size() / 2);
  // A string value of 6 MiB that is never closed. The last byte is an 'x', which cannot end an
  // event, and the length makes a second pass over the tail show up in the byte count.
  const std::string streaming =
      R"({"eventId":"e3","payload":{"format":"f","events":[")" + std::string(6 << 20, 'x');
  struct Case {
    std::string Name;
    std::string Tail;  // after the first line and its line feed
    // Whole means the tail is a complete event that lacks only its line feed, Torn that it is an
    // event cut short. Both are false when the log ends in a line feed.
    bool Whole, Torn;
  };
  const Case cases[] = {
      {"nothing after", "", false, false},
      {"a whole event that lost its line feed", next, true, false},
      {"the same with blanks after it", next + " \t\r", true, false},
      {"cut inside an object", partial.substr(0, partial.rfind('"')) + "\"x\":{}", false, true},
      {"cut short", partial, false, true},
      {"a long line being written", streaming, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    testing::TempDir dir;
    const std::string content = whole + "\n" + c.Tail;
    testing::WriteFileOrDie(dir.Join("log"), content);
    platform::File file = OpenForRead(dir.Join("log"));
    const auto size = static_cast<std::int64_t>(content.size());
    // Only FindTornTail runs between the two samples. CompleteLogSize is called after the
    // difference is taken, so its reads do not count against the limit below.
    const std::int64_t read_before = testing::ProcessBytesRead();
    auto tail = FindTornTail(file, size);
    const std::int64_t read = testing::ProcessBytesRead() - read_before;
    ASSERT_TRUE(tail.has_value()) << tail.error().Message();
    EXPECT_EQ(tail->Whole, c.Whole);
    EXPECT_EQ(tail->Torn, c.Torn);
    // Start is checked only when something follows the last line feed. It is then the first byte
    // after that line feed.
    if (c.Whole || c.Torn) {
      EXPECT_EQ(tail->Start, static_cast<std::int64_t>(whole.size() + 1));
    }
    // A whole event without its line feed belongs to the complete log, trailing blanks included,
    // so the size is unchanged. A torn tail is left out by ending the log at its start.
    auto complete = CompleteLogSize(file, size);
    ASSERT_TRUE(complete.has_value());
    EXPECT_EQ(*complete, c.Torn ? tail->Start : size);
    // The search back reads the tail once, in 1 MiB pieces; parsing it would read it again.
    if (read_before >= 0 && c.Tail.size() > (1u << 20)) {
      // The tail is a little over 6 MiB, so the bound is a little over 8 MiB. That leaves room for
      // some extra pieces, but not for a second pass, which would take the total past 12 MiB.
      EXPECT_LT(read, static_cast<std::int64_t>(c.Tail.size() + (2u << 20)));
    }
  }
}

// Walks the same content with three readers that must agree: the one that gives bounds only, the
// one that reads a line at a time, and the buffered one. Going backward, a whole run of CR and LF
// after a line is dropped, so "b\r\r\n" gives "b", where the forward scanner drops one CR and
// gives "b\r". A CR inside a line stays.
TEST(PreviousLineTest, WalksLinesBackwards) {
  struct Case {
    std::string Name;
    std::string Content;
    std::vector<std::string> Lines;  // newest first
  };
  const std::string chunky = std::string(3 * (1 << 20) + 7, 'y');  // spans several 1 MiB chunks
  const Case cases[] = {
      {"lf", "a\nbb\nccc\n", {"ccc", "bb", "a"}},
      {"crlf", "a\r\nbb\r\nccc\r\n", {"ccc", "bb", "a"}},
      {"no final lf", "a\nbb\nccc", {"ccc", "bb", "a"}},
      {"blank lines", "\r\n\na\n\r\n\r\r\nbb\n\n\n", {"bb", "a"}},
      {"spaces are a line", "a\n  \n", {"  ", "a"}},
      {"inner cr kept", "a\rb\n", {"a\rb"}},
      {"only line ends", "\n\r\n\r", {}},
      {"empty", "", {}},
      {"line over chunks", "a\n" + chunky + "\nb", {"b", chunky, "a"}},
      {"first line over chunks", chunky + "\r\n", {chunky}},
      {"line ends over chunks",
       "a\n" + std::string(3 * (1 << 20) + 5, '\n') + "b\r" + std::string(1 << 20, '\r') + "\n",
       {"b", "a"}},
      {"only line ends over chunks", std::string(2 * (1 << 20) + 3, '\n'), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    testing::TempDir dir;
    testing::WriteFileOrDie(dir.Join("log"), c.Content);
    platform::File file = OpenForRead(dir.Join("log"));
    std::vector<std::string> got;
    std::int64_t end = static_cast<std::int64_t>(c.Content.size());
    // The longest case has three lines and one last round that finds nothing. The bound makes a
    // NextEnd that stops moving fail the test instead of hanging it.
    for (int guard = 0; guard < 10; ++guard) {
      auto bounds = PreviousNonEmptyLineBounds(file, end);
      ASSERT_TRUE(bounds.has_value()) << bounds.error().Message();
      auto line = ReadPreviousNonEmptyLine(file, end);
      ASSERT_TRUE(line.has_value()) << line.error().Message();
      ASSERT_EQ(bounds->Found, line->Found);
      ASSERT_EQ(bounds->NextEnd, line->NextEnd);
      // Nothing but line ends, or nothing at all, lay before end. The walk is over, and NextEnd
      // must say so by being 0.
      if (!line->Found) {
        EXPECT_EQ(line->NextEnd, 0);
        break;
      }
      // Start and End are offsets into the file with End exclusive, and the line's CR and LF lie
      // outside them.
      EXPECT_EQ(line->Bytes, c.Content.substr(bounds->Start, bounds->End - bounds->Start));
      got.push_back(line->Bytes);
      end = line->NextEnd;
    }
    EXPECT_EQ(got, c.Lines);

    // The buffered reader walks the same lines with the same continuation points.
    BackwardLineReader reader(file, static_cast<std::int64_t>(c.Content.size()));
    std::vector<std::string> buffered;
    end = static_cast<std::int64_t>(c.Content.size());
    // The line-at-a-time reader serves as the reference. It is told where to continue through end,
    // while the buffered reader keeps its own position, so equal NextEnd values show that the two
    // stay in step.
    for (int guard = 0; guard < 10; ++guard) {
      auto want = ReadPreviousNonEmptyLine(file, end);
      auto line = reader.Previous();
      ASSERT_TRUE(want.has_value() && line.has_value());
      ASSERT_EQ(line->Found, want->Found);
      ASSERT_EQ(line->NextEnd, want->NextEnd);
      if (!line->Found) break;
      buffered.push_back(line->Bytes);
      end = line->NextEnd;
    }
    EXPECT_EQ(buffered, c.Lines);
  }
}

// The read system calls this thread has made so far (/proc/thread-self/io), or -1 where the
// kernel does not report them.
long long ThreadReadCalls() {
  std::ifstream io("/proc/thread-self/io");
  std::string key;
  long long value = 0;
  // The file holds pairs of a name and a number, so the two extractions take one line per round.
  // If it cannot be opened the loop body never runs and the result is -1.
  while (io >> key >> value) {
    if (key == "syscr:") return value;
  }
  return -1;
}

// Correct order and content are checked on every system. Only the limit on read calls depends on
// the counter.
TEST(PreviousLineTest, BufferedReaderReadsShortLinesInFewCalls) {
  std::string content;
  for (int i = 0; i < 4000; ++i) content += "line " + std::to_string(i) + "\n";
  testing::TempDir dir;
  testing::WriteFileOrDie(dir.Join("log"), content);
  platform::File file = OpenForRead(dir.Join("log"));
  const long long before = ThreadReadCalls();
  BackwardLineReader reader(file, static_cast<std::int64_t>(content.size()));
  int lines = 0;
  for (;;) {
    auto line = reader.Previous();
    ASSERT_TRUE(line.has_value());
    if (!line->Found) break;
    EXPECT_EQ(line->Bytes, "line " + std::to_string(3999 - lines));
    ++lines;
  }
  EXPECT_EQ(lines, 4000);
  // About 40 KB: one 64 KiB chunk (the line-at-a-time reader reads once or twice per line).
  if (before >= 0) {
    // The 38,890 bytes fit into one chunk. The rest of the allowance covers reading the counter
    // itself, which is a read call of this thread too.
    EXPECT_LE(ThreadReadCalls() - before, 4);
  }
}

// Megabytes of line feeds after the last event are skipped in a few chunked reads, not one read
// per byte (8 MiB of them made every read from the end take seconds).
TEST(PreviousLineTest, TrailingLineEndsTakeFewReads) {
  // The call count is the point of this test, so without the counter it is skipped before the 8
  // MiB file is written.
  if (ThreadReadCalls() < 0) GTEST_SKIP() << "/proc/thread-self/io is not available";
  testing::TempDir dir;
  const std::string content = "first\nlast" + std::string(8 << 20, '\n');
  testing::WriteFileOrDie(dir.Join("log"), content);
  platform::File file = OpenForRead(dir.Join("log"));
  const long long before = ThreadReadCalls();
  auto bounds = PreviousNonEmptyLineBounds(file, static_cast<std::int64_t>(content.size()));
  const long long reads = ThreadReadCalls() - before;
  ASSERT_TRUE(bounds.has_value()) << bounds.error().Message();
  ASSERT_TRUE(bounds->Found);
  // The line feed after "first" is byte 5, so "last" covers bytes 6 to 9 and its exclusive End is
  // 10. NextEnd is 5, not 6: the next search stops in front of that line feed.
  EXPECT_EQ(bounds->Start, 6);
  EXPECT_EQ(bounds->End, 10);
  EXPECT_EQ(bounds->NextEnd, 5);
  // 8 MiB in chunks that grow to 1 MiB, then the line's chunk, and the one read of the counter.
  EXPECT_LE(reads, 32) << "read calls";
}

// Sparse files: a line of exactly the limit is located, one byte more is refused (without
// reading 256 MiB into memory).
TEST(PreviousLineTest, LineLengthLimit) {
  testing::TempDir dir;
  // Here the limit applies to the line's own bytes, so a line of exactly the limit passes. The
  // forward scanner counts the LF as well and so takes one byte less.
  const std::int64_t limit = kMaxEventLineBytes;
  struct Case {
    std::string Name;
    // The size of the file, not of the line. With an LF as byte 0 the line starts at byte 1, so a
    // file of limit + 1 bytes holds a line of exactly the limit.
    std::int64_t Size;
    bool LfAtStart;
    bool Ok;
  };
  const Case cases[] = {
      {"exactly the limit after an lf", limit + 1, true, true},
      {"one over after an lf", limit + 2, true, false},
      {"exactly the limit at file start", limit, false, true},
      {"one over at file start", limit + 1, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string path = dir.Join("sparse");
    // The cases share one path. O_TRUNC drops the earlier content, without which the LF written at
    // byte 0 by the second case would still be there in the third, which needs a line that starts
    // at byte 0.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // Growing the file this way leaves a hole that reads as zero bytes. These are neither CR nor
    // LF, so the whole hole counts as one line.
    ASSERT_EQ(::ftruncate(fd, c.Size), 0);
    if (c.LfAtStart) {
      ASSERT_EQ(::pwrite(fd, "\n", 1, 0), 1);
    }
    ::close(fd);
    platform::File file = OpenForRead(path);
    auto bounds = PreviousNonEmptyLineBounds(file, c.Size);
    if (c.Ok) {
      ASSERT_TRUE(bounds.has_value()) << bounds.error().Message();
      EXPECT_TRUE(bounds->Found);
      EXPECT_EQ(bounds->End - bounds->Start, limit);
    } else {
      ASSERT_FALSE(bounds.has_value());
      // The number is spelled out, so this text, and the one in BackwardReadersRefuseOverlongLine,
      // must change along with kMaxEventLineBytes.
      EXPECT_EQ(bounds.error().Message(), "event line exceeds 268435456 bytes");
    }
  }
}

// Three outcomes are kept apart: an event, nothing found without an error when there are only line
// ends, and a parse error for spaces, which count as content.
TEST(ParseLastEventLineTest, TrimsLineEndsAndWrapsFailures) {
  Event ev = HashedEvent("e1", 1000);
  auto parsed = ParseLastEventLine(EventLine(ev) + "\r\n\n");
  ASSERT_TRUE(parsed.has_value()) << parsed.error().Message();
  EXPECT_TRUE(parsed->Found);
  EXPECT_EQ(parsed->Header.Hash, ev.Hash);

  auto blank = ParseLastEventLine("\r\n");
  ASSERT_TRUE(blank.has_value());
  EXPECT_FALSE(blank->Found);

  auto bad = ParseLastEventLine("  ");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Message().starts_with("tcf: parse last event: "))
      << bad.error().Message();
}

// ---- Header decoding ----------------------------------------------------------------------------

TEST(DecodeEventHeaderTest, ReadsFourFieldsAndStops) {
  // The payload is over 1 MiB, so a decoder that went on into it would show in the count of
  // consumed bytes at the end.
  Event ev = HashedEvent("e1", 1234, kEventTypeSnapshot, "",
                         R"({"format":"markdown","content":")" + std::string(1 << 20, 'p') + "\"}");
  ev.Provenance.CausedBy = "c";
  TrickleReader reader(EventLine(ev));
  auto header = DecodeEventHeader(reader);
  ASSERT_TRUE(header.has_value()) << header.error().Message();
  EXPECT_EQ(header->EventID, "e1");
  EXPECT_EQ(header->Type, kEventTypeSnapshot);
  EXPECT_TRUE(header->Timestamp.Equal(ev.Timestamp));
  EXPECT_EQ(header->Provenance, ev.Provenance);
  // Fields beyond the four header fields stay empty even though the line may carry them, so a
  // caller cannot check a hash or use a payload from a decoded header.
  EXPECT_TRUE(header->ArtifactID.empty());
  EXPECT_TRUE(header->Payload.empty());
  EXPECT_TRUE(header->Hash.empty());
  // The line is longer than 1 MiB, so staying below 64 KiB shows that decoding ended near the
  // start of the payload.
  EXPECT_LT(reader.Consumed(), 64u * 1024);
}

// Besides the errors, two inputs must succeed. One has a payload that is not JSON, which passes
// because decoding ends before it. The other has an unknown key whose string contains brackets and
// an escaped quote, which must not end the skipped value early, and a null timestamp, which still
// counts as present.
TEST(DecodeEventHeaderTest, Failures) {
  const std::string prov =
      R"("provenance":{"deviceId":"d","sourceAgent":"s","agentVersion":"1","adapterVersion":"2"})";
  struct Case {
    std::string Name;
    // Where the input stops decides the error. After {"eventId":"e","type":"t", the comma promises
    // another field, so the missing name is reported, while the same text without the comma is
    // reported as missing required fields.
    std::string Input;
    // Compared as a prefix, since messages about a wrong type or a bad time may go on with more
    // detail.
    std::string Error;  // "" = success
  };
  const Case cases[] = {
      {"payload never read",
       R"({"eventId":"e","type":"t","timestamp":"2024-01-02T03:04:05Z",)" + prov +
           R"(,"payload":{not json at all)",
       ""},
      {"white space and unknown keys",
       " {\n"
       R"( "x" : [1,{"y":"}\"]"}] , "n":-1.5e3, "eventId":"e","type":"t",)" +
           prov + ",\t\"timestamp\" : null}",
       ""},
      {"array", "[1]", "event is not a JSON object"},
      {"string", "\"x\"", "event is not a JSON object"},
      {"ends early", R"({"eventId":"e","type":"t"})", "event header is missing required fields"},
      {"stream ends", R"({"eventId":"e","type":"t",)", "event field name is not a string"},
      {"truncated", R"({"eventId":"e")", "event header is missing required fields"},
      {"key not a string", R"({"eventId":"e",5:1})", "event field name is not a string"},
      {"payload before type", R"({"eventId":"e","payload":{},"type":"t"})",
       "event header fields must precede payload"},
      {"wrong type", R"({"eventId":5})", "json: cannot unmarshal number"},
      {"bad time", R"({"timestamp":"yesterday"})", "parsing time \"yesterday\""},
  };
  for (const Case& c : cases) {
    for (size_t step : {size_t{1}, size_t{1} << 20}) {
      SCOPED_TRACE(c.Name + " step " + std::to_string(step));
      TrickleReader reader(c.Input, step);
      auto header = DecodeEventHeader(reader);
      if (c.Error.empty()) {
        ASSERT_TRUE(header.has_value()) << header.error().Message();
        EXPECT_EQ(header->EventID, "e");
      } else {
        ASSERT_FALSE(header.has_value());
        EXPECT_TRUE(header.error().Message().starts_with(c.Error)) << header.error().Message();
      }
    }
  }
}

// ---- Store readers ------------------------------------------------------------------------------

// Every reader sees the same events whatever the line ends and blank lines.
TEST_F(StoreLogTest, LineFormsReadAlike) {
  const Event e1 = HashedEvent("e1", 1000), e2 = HashedEvent("e2", 2000),
              e3 = HashedEvent("e3", 3000);
  const std::string l1 = EventLine(e1), l2 = EventLine(e2), l3 = EventLine(e3);
  struct Case {
    std::string Name;
    std::string Content;
  };
  const Case cases[] = {
      {"lf", l1 + "\n" + l2 + "\n" + l3 + "\n"},
      {"crlf", l1 + "\r\n" + l2 + "\r\n" + l3 + "\r\n"},
      {"no final lf", l1 + "\n" + l2 + "\n" + l3},
      {"blank lines", "\n\r\n" + l1 + "\n\n" + l2 + "\r\n\r\n\n" + l3 + "\n\r\n\n"},
  };
  const std::vector<std::string> all = {"e1", "e2", "e3"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // The cases share one log, whose content is replaced each time, so the readers below see only
    // the current line form.
    WriteLog(c.Content);
    auto events = store_.ReadEvents(kKindMemory, "a");
    ASSERT_TRUE(events.has_value()) << events.error().Message();
    EXPECT_EQ(EventIDs(*events), all);
    EXPECT_EQ((*events)[2].Hash, e3.Hash);

    // Ten is more than the log holds. Asking for too many events gives those there are, in file
    // order, and is not an error.
    auto recent = store_.ReadRecentEvents(kKindMemory, "a", 10, {});
    ASSERT_TRUE(recent.has_value()) << recent.error().Message();
    EXPECT_EQ(EventIDs(*recent), all);

    // The 0 stands for no upper time bound, and the 10 is the number of headers asked for.
    auto headers = store_.ReadRecentEventHeaders(kKindMemory, "a", 0, 10);
    ASSERT_TRUE(headers.has_value()) << headers.error().Message();
    EXPECT_EQ(EventIDs(*headers), all);

    auto first = store_.ReadFirstEvent(kKindMemory, "a");
    ASSERT_TRUE(first.has_value()) << first.error().Message();
    EXPECT_TRUE(first->Found);
    EXPECT_EQ(first->Header.EventID, "e1");

    auto last = store_.LastEvent(kKindMemory, "a");
    ASSERT_TRUE(last.has_value()) << last.error().Message();
    EXPECT_TRUE(last->Found);
    EXPECT_EQ(last->Header.EventID, "e3");

    auto count = store_.EventCount(kKindMemory, "a");
    ASSERT_TRUE(count.has_value()) << count.error().Message();
    EXPECT_EQ(*count, 3u);

    // No archive exists in this test, so the merged read must equal the plain one.
    auto compacted = store_.ReadEventsIncludingCompacted(kKindMemory, "a");
    ASSERT_TRUE(compacted.has_value()) << compacted.error().Message();
    EXPECT_EQ(EventIDs(*compacted), all);
  }
}

// A log that does not exist reads as an empty one: no events, a count of 0 and a zero modification
// time, without an error.
TEST_F(StoreLogTest, MissingLog) {
  auto events = store_.ReadEvents(kKindSkill, "none");
  ASSERT_TRUE(events.has_value()) << events.error().Message();
  EXPECT_TRUE(events->empty());
  auto recent = store_.ReadRecentEvents(kKindSkill, "none", 5, {});
  ASSERT_TRUE(recent.has_value());
  EXPECT_TRUE(recent->empty());
  auto headers = store_.ReadRecentEventHeaders(kKindSkill, "none", 0, 5);
  ASSERT_TRUE(headers.has_value());
  EXPECT_TRUE(headers->empty());
  auto first = store_.ReadFirstEvent(kKindSkill, "none");
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(first->Found);
  auto merged = store_.ReadEventsIncludingCompacted(kKindSkill, "none");
  ASSERT_TRUE(merged.has_value());
  EXPECT_TRUE(merged->empty());
  auto count = store_.EventCount(kKindSkill, "none");
  ASSERT_TRUE(count.has_value());
  EXPECT_EQ(*count, 0u);
  auto mod = store_.EventLogModTime(kKindSkill, "none");
  ASSERT_TRUE(mod.has_value());
  EXPECT_TRUE(mod->IsZero());
  // The size is the exception. It fails with ErrNotExist, so a caller can tell a missing log from
  // one that is there but empty.
  auto size = store_.EventLogSize(kKindSkill, "none");
  ASSERT_FALSE(size.has_value());
  EXPECT_TRUE(base::Is(size.error(), base::ErrNotExist)) << size.error().Message();
}

TEST_F(StoreLogTest, SpacesOnlyLine) {
  const std::string l1 = EventLine(HashedEvent("e1", 1000)),
                    l2 = EventLine(HashedEvent("e2", 2000));

  // The readers differ on a line of spaces. ReadFirstEvent passes over it and finds e1, ReadEvents
  // tries to parse it and fails, and EventCount counts it as a line.
  WriteLog("   \n" + l1 + "\n" + l2 + "\n");
  auto first = store_.ReadFirstEvent(kKindMemory, "a");
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  EXPECT_EQ(first->Header.EventID, "e1");
  auto events = store_.ReadEvents(kKindMemory, "a");
  ASSERT_FALSE(events.has_value());
  EXPECT_TRUE(events.error().Message().starts_with("tcf: parse event: "))
      << events.error().Message();
  auto count = store_.EventCount(kKindMemory, "a");
  ASSERT_TRUE(count.has_value());
  EXPECT_EQ(*count, 3u);  // spaces are bytes other than CR and LF

  // Backward readers read the last line first, and fail when they reach the spaces.
  WriteLog(l1 + "\n \t \r\n" + l2 + "\n");
  // One event is satisfied by the last line, so the reader stops before it reaches the blanks.
  auto one = store_.ReadRecentEvents(kKindMemory, "a", 1, {});
  ASSERT_TRUE(one.has_value()) << one.error().Message();
  EXPECT_EQ(EventIDs(*one), std::vector<std::string>{"e2"});
  // The second event lies behind the blanks. The result is then an error and not the one event
  // already read.
  auto two = store_.ReadRecentEvents(kKindMemory, "a", 2, {});
  ASSERT_FALSE(two.has_value());
  EXPECT_TRUE(two.error().Message().starts_with("tcf: parse recent event: "))
      << two.error().Message();
  auto headers = store_.ReadRecentEventHeaders(kKindMemory, "a", 0, 2);
  ASSERT_FALSE(headers.has_value());
  EXPECT_EQ(headers.error().Message(),
            "tcf: parse recent event header: event is not a JSON object");
}

TEST_F(StoreLogTest, BackwardReadersRefuseOverlongLine) {
  // Creates the log file, because the open below has no O_CREAT.
  WriteLog("");
  int fd = ::open(LogPath(kKindMemory, "a").c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // A sparse file one byte over the limit, which reads as a single line of zero bytes.
  ASSERT_EQ(::ftruncate(fd, kMaxEventLineBytes + 1), 0);
  ::close(fd);
  // The three readers meet the same failure and differ only in the text they put before it. The
  // two recent readers also name the kind and id.
  const std::string cause = "event line exceeds 268435456 bytes";

  auto last = store_.LastEvent(kKindMemory, "a");
  ASSERT_FALSE(last.has_value());
  EXPECT_EQ(last.error().Message(), "tcf: read events tail: " + cause);
  auto recent = store_.ReadRecentEvents(kKindMemory, "a", 1, {});
  ASSERT_FALSE(recent.has_value());
  EXPECT_EQ(recent.error().Message(), "tcf: read recent event memory/a: " + cause);
  auto headers = store_.ReadRecentEventHeaders(kKindMemory, "a", 0, 1);
  ASSERT_FALSE(headers.has_value());
  EXPECT_EQ(headers.error().Message(), "tcf: read recent event header memory/a: " + cause);
}

TEST_F(StoreLogTest, ReadRecentEventsFiltersByType) {
  std::string log;
  // Three older updates, then two matching snapshots far apart, then many creates.
  for (int i = 0; i < 3; ++i)
    log += EventLine(HashedEvent("u" + std::to_string(i), 100 + i)) + "\n";
  log += EventLine(HashedEvent("s0", 200, kEventTypeSnapshot)) + "\n";
  log += EventLine(HashedEvent("u3", 201)) + "\n";
  log += EventLine(HashedEvent("s1", 202, kEventTypeSnapshot)) + "\n";
  for (int i = 0; i < 20; ++i) {
    log += EventLine(HashedEvent("c" + std::to_string(i), 300 + i, kEventTypeCreate)) + "\n";
  }
  WriteLog(log);
  struct Case {
    // Counts events that pass the type filter, not lines read. For three updates the reader goes
    // back over the 20 creates and both snapshots to return u1, u2 and u3 in file order. Zero or a
    // negative number gives an empty result.
    int N;
    // An empty list lets events of any type through.
    std::vector<EventType> Types;
    std::vector<std::string> Ids;
  };
  const Case cases[] = {
      {3, {kEventTypeUpdate}, {"u1", "u2", "u3"}},
      {5, {kEventTypeSnapshot}, {"s0", "s1"}},
      {3, {kEventTypeSnapshot, kEventTypeUpdate}, {"s0", "u3", "s1"}},
      {2, {}, {"c18", "c19"}},
      {0, {}, {}},
      {-1, {kEventTypeUpdate}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.N);
    auto got = store_.ReadRecentEvents(kKindMemory, "a", c.N, c.Types);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(EventIDs(*got), c.Ids);
  }
}

// The key expected for a header whose time is not later than those after it. The zero time is
// mapped to 0 explicitly, and the division drops parts of a millisecond.
std::int64_t HeaderMs(const Event& ev) {
  return ev.Timestamp.IsZero() ? 0 : ev.Timestamp.UnixNanos() / 1000000;
}

TEST_F(StoreLogTest, ReadRecentEventHeadersPagesWithTies) {
  // Milliseconds in file order: 0 (zero time), 100, 200, 200, 200, 300.
  std::string log;
  log += EventLine(HashedEvent("z", 0)) + "\n";
  log += EventLine(HashedEvent("a", 100)) + "\n";
  log += EventLine(HashedEvent("b1", 200)) + "\n";
  log += EventLine(HashedEvent("b2", 200)) + "\n";
  log += EventLine(HashedEvent("b3", 200)) + "\n";
  log += EventLine(HashedEvent("c", 300)) + "\n";
  WriteLog(log);
  struct Case {
    // Milliseconds, and exclusive: 200 leaves out the three events stamped 200. The value 0 means
    // no bound.
    std::int64_t Before;
    // A minimum rather than a maximum when times are equal. Before 300 with N 2 takes b3 and b2,
    // and b1 comes too because it shares their millisecond: the next page asks for times below 200
    // and would never return it.
    int N;
    std::vector<std::string> Ids;
  };
  const Case cases[] = {
      {300, 2, {"b1", "b2", "b3"}},  // the 2nd header's ties come along
      {200, 2, {"z", "a"}},          // strictly older only
      {200, 1, {"a"}},
      {100, 5, {"z"}},  // the zero time is millisecond 0
      {0, 1, {"c"}},    // no bound
      {0, 2, {"b1", "b2", "b3", "c"}},
      {0, 6, {"z", "a", "b1", "b2", "b3", "c"}},
      {1, 3, {"z"}},
      {0, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.Before) + "/" + std::to_string(c.N));
    auto got = store_.ReadRecentEventHeaders(kKindMemory, "a", c.Before, c.N);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(EventIDs(*got), c.Ids);
    for (const PagedEventHeader& h : *got) {
      EXPECT_TRUE(h.Header.Hash.empty());
      EXPECT_EQ(h.Key, HeaderMs(h.Header));  // times never go back in this log
    }
  }

  // Paging with before = the oldest millisecond of the previous page visits every header once.
  std::vector<std::string> seen;
  std::int64_t before = 0;
  for (int page = 0; page < 10; ++page) {
    auto got = store_.ReadRecentEventHeaders(kKindMemory, "a", before, 1);
    ASSERT_TRUE(got.has_value());
    if (got->empty()) break;
    // A page is in file order, oldest first, so it is read in reverse to keep the whole list
    // newest first.
    for (auto it = got->rbegin(); it != got->rend(); ++it) seen.push_back(it->Header.EventID);
    before = got->front().Key;
    // The event with the zero time has key 0, and passing 0 on as the bound would mean no bound
    // and start again at the newest event.
    if (before == 0) break;
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"c", "b3", "b2", "b1", "a", "z"}));
}

// Lines stamped earlier than a line before them (an event from a device whose clock is behind,
// a clock set back) are paged with the newer lines before them: each line's key is the smallest
// time from it to the log's end, so paging by key visits every line once.
TEST_F(StoreLogTest, ReadRecentEventHeadersPagesALogWhoseTimesGoBack) {
  // Milliseconds in file order: 100, 500, 400, 200, 300, 250.
  const std::pair<const char*, int> lines[] = {{"a", 100}, {"b", 500}, {"c", 400},
                                               {"d", 200}, {"e", 300}, {"f", 250}};
  std::string log;
  for (const auto& [id, ms] : lines) log += EventLine(HashedEvent(id, ms)) + "\n";
  WriteLog(log);
  auto all = store_.ReadRecentEventHeaders(kKindMemory, "a", 0, 10);
  ASSERT_TRUE(all.has_value()) << all.error().Message();
  // Worked from the end: f has 250, e takes the smaller of 300 and 250, d has 200, c and b take
  // over that 200, and a has 100. In file order the keys therefore never go down.
  std::vector<std::int64_t> keys;
  for (const PagedEventHeader& h : *all) keys.push_back(h.Key);
  EXPECT_EQ(keys, (std::vector<std::int64_t>{100, 200, 200, 200, 250, 250}));

  // With n = 1 the pages are {e, f}, {b, c, d} and {a}, since lines with equal keys stay together.
  // Paging by the lines' own times would go wrong at once: after f at 250, a bound of 250 would
  // shut out e at 300.
  for (int n = 1; n <= 3; ++n) {
    SCOPED_TRACE(n);
    std::vector<std::string> seen;
    std::int64_t before = 0;
    for (int page = 0; page < 10; ++page) {
      auto got = store_.ReadRecentEventHeaders(kKindMemory, "a", before, n);
      ASSERT_TRUE(got.has_value());
      // The smallest key is 100, so before never returns to 0, and paging ends with an empty page.
      if (got->empty()) break;
      for (auto it = got->rbegin(); it != got->rend(); ++it) seen.push_back(it->Header.EventID);
      before = got->front().Key;
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"f", "e", "d", "c", "b", "a"}));
  }
}

TEST_F(StoreLogTest, ReadRecentEventHeadersRefusesPayloadFirst) {
  // The second line is valid JSON whose payload comes before its type and timestamp. Reading from
  // the end reaches it first, and the whole call fails although the line before it is fine.
  WriteLog(EventLine(HashedEvent("a", 100)) + "\n" +
           R"({"eventId":"x","payload":null,"type":"t","timestamp":"2024-01-02T03:04:05Z"})" +
           "\n");
  auto got = store_.ReadRecentEventHeaders(kKindMemory, "a", 0, 5);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(),
            "tcf: parse recent event header: event header fields must precede payload");
}

// The final line feed decides how a broken line is taken. Without one it is an append that did not
// finish, and is left out without an error. With one, or with more lines after it, it is an error.
// A last event that is whole counts even without its line feed.
TEST_F(StoreLogTest, ReadEventsLeavesOutALastLineCutShort) {
  const Event e1 = HashedEvent("e1", 100), e2 = HashedEvent("e2", 200);
  const std::string whole = EventLine(e1) + "\n" + EventLine(e2) + "\n";
  // The first 40 bytes of an event's line, too few to be a complete JSON object.
  const std::string cut = EventLine(HashedEvent("e3", 300)).substr(0, 40);
  WriteLog(whole + cut);  // a crash stopped the third append's write
  auto events = store_.ReadEvents(kKindMemory, "a");
  ASSERT_TRUE(events) << events.error().Message();
  ASSERT_EQ(events->size(), 2u);
  EXPECT_EQ((*events)[1].EventID, "e2");
  auto count = store_.EventCount(kKindMemory, "a");
  ASSERT_TRUE(count.has_value());
  EXPECT_EQ(*count, 2u) << "the count agrees with the readers";
  WriteLog(whole + EventLine(HashedEvent("e3", 300)));  // a whole last event without its LF
  count = store_.EventCount(kKindMemory, "a");
  ASSERT_TRUE(count.has_value());
  EXPECT_EQ(*count, 3u);
  // A broken line that ends in a line feed, or that more lines follow, is a broken log.
  for (const std::string& log : {whole + cut + "\n", cut + "\n" + whole}) {
    WriteLog(log);
    auto broken = store_.ReadEvents(kKindMemory, "a");
    ASSERT_FALSE(broken);
    EXPECT_TRUE(broken.error().Message().starts_with("tcf: parse event: "));
  }
}

TEST_F(StoreLogTest, FirstEventAndParseFailures) {
  // An unterminated broken line is an append cut short: no event. A terminated one is broken.
  WriteLog("\n \r\n{\"eventId\":");
  // The line with a single space is passed over on the way, so the result depends only on the
  // unfinished line after it.
  auto first = store_.ReadFirstEvent(kKindMemory, "a");
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  EXPECT_FALSE(first->Found);
  WriteLog("\n \r\n{\"eventId\":\n");
  first = store_.ReadFirstEvent(kKindMemory, "a");
  ASSERT_FALSE(first.has_value());
  EXPECT_TRUE(first.error().Message().starts_with("tcf: parse first event: "));

  // A log of nothing but line ends is empty, not broken: neither end has an event, and the count
  // is 0.
  WriteLog("\n\r\n\n");
  first = store_.ReadFirstEvent(kKindMemory, "a");
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(first->Found);
  auto last = store_.LastEvent(kKindMemory, "a");
  ASSERT_TRUE(last.has_value());
  EXPECT_FALSE(last->Found);
  auto count = store_.EventCount(kKindMemory, "a");
  ASSERT_TRUE(count.has_value());
  EXPECT_EQ(*count, 0u);
}

TEST_F(StoreLogTest, CompactedArchiveMerge) {
  // Archive holds two events with the same timestamp as the active log's first; the merge is by
  // timestamp and keeps file order (archive first) among equal ones.
  const Event a1 = HashedEvent("a1", 500), a2 = HashedEvent("a2", 100), a3 = HashedEvent("a3", 300);
  // Neither file is in time order by itself, so joining them needs a real sort and not just a
  // merge of two sorted lists.
  const Event l1 = HashedEvent("l1", 300), l2 = HashedEvent("l2", 200), l3 = HashedEvent("l3", 900);
  // The archive mixes a blank line, a CRLF and a last line without a line feed, so its lines are
  // held to the same tolerance as the active log's. No active log exists yet, and the archive must
  // be readable alone.
  WriteArchive(EventLine(a1) + "\n\n" + EventLine(a2) + "\r\n" + EventLine(a3));
  auto only_archive = store_.ReadEventsIncludingCompacted(kKindMemory, "a");
  ASSERT_TRUE(only_archive.has_value()) << only_archive.error().Message();
  EXPECT_EQ(EventIDs(*only_archive), (std::vector<std::string>{"a2", "a3", "a1"}));

  WriteLog(EventLine(l1) + "\n" + EventLine(l2) + "\n" + EventLine(l3) + "\n");
  auto merged = store_.ReadEventsIncludingCompacted(kKindMemory, "a");
  ASSERT_TRUE(merged.has_value()) << merged.error().Message();
  // At 300 the archive's a3 comes before the log's l1. The others follow their times: 100, 200,
  // then 500 and 900.
  EXPECT_EQ(EventIDs(*merged), (std::vector<std::string>{"a2", "l2", "a3", "l1", "a1", "l3"}));
  EXPECT_EQ((*merged)[0].Hash, a2.Hash);

  // Many equal timestamps (enough to leave insertion-sort territory): file order survives.
  std::string archive, active;
  // With all 80 times equal, the expected order is the archive from first to last and then the
  // active log.
  std::vector<std::string> want;
  for (int i = 0; i < 40; ++i) {
    archive += EventLine(HashedEvent("a" + std::to_string(i), 700)) + "\n";
    want.push_back("a" + std::to_string(i));
  }
  for (int i = 0; i < 40; ++i) {
    active += EventLine(HashedEvent("l" + std::to_string(i), 700)) + "\n";
    want.push_back("l" + std::to_string(i));
  }
  WriteArchive(archive);
  WriteLog(active);
  merged = store_.ReadEventsIncludingCompacted(kKindMemory, "a");
  ASSERT_TRUE(merged.has_value()) << merged.error().Message();
  EXPECT_EQ(EventIDs(*merged), want);
}

TEST_F(StoreLogTest, CompactedArchiveFailures) {
  const std::string path = ArchivePath();
  // The active log is sound, so these cases also show that a bad archive fails the whole read
  // instead of being left out of the result.
  WriteLog(EventLine(HashedEvent("l1", 300)) + "\n");
  struct Case {
    std::string Name;
    // A function rather than ready content, because the cases write to the same path. It runs in
    // the loop, just before the read that must fail.
    std::function<void()> Write;
    std::string Prefix;
  };
  const Case cases[] = {
      {"not gzip", [&] { testing::WriteFileOrDie(path, "plain text, not gzip\n"); },
       "tcf: gzip header on compacted: "},
      {"empty file", [&] { testing::WriteFileOrDie(path, ""); },
       "tcf: gzip header on compacted: EOF"},
      {"bad line", [&] { WriteArchive("{\"eventId\":1}\n"); }, "tcf: parse compacted event: "},
      {"truncated stream",
       [&] {
         // Halving the compressed file keeps the gzip header and loses the end of the stream. The
         // single long line is never completed, so the error comes from scanning and not from
         // parsing text that is no event.
         WriteArchive(std::string(200000, 'x') + "\n");
         std::string gz = testing::ReadFileOrDie(path);
         testing::WriteFileOrDie(path, gz.substr(0, gz.size() / 2));
       },
       "tcf: scan compacted memory/a: "},
      {"damaged body",
       [&] {
         // The line itself is a good event, so only the checksum at the end of the stream can
         // fail. The read must then return an error even though the event could already be
         // decoded.
         WriteArchive(EventLine(HashedEvent("x", 1)) + "\n");
         std::string gz = testing::ReadFileOrDie(path);
         gz[gz.size() - 6] ^= 0x55;  // inside the CRC-32 of the trailer
         testing::WriteFileOrDie(path, gz);
       },
       "tcf: scan compacted memory/a: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    c.Write();
    auto got = store_.ReadEventsIncludingCompacted(kKindMemory, "a");
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().Message().starts_with(c.Prefix)) << got.error().Message();
  }
}

TEST_F(StoreLogTest, CompactedArchiveOfSeveralMembers) {
  WriteArchive(EventLine(HashedEvent("a1", 100)) + "\n");
  const std::string path = store_.Root() + "/" + CompactedRel(kKindMemory, "a");
  // Read before the second WriteArchive, which overwrites the same path.
  std::string first = testing::ReadFileOrDie(path);
  WriteArchive(EventLine(HashedEvent("a2", 200)) + "\n");
  // A gzip file may consist of several members in a row. The reader has to go on past the first
  // member's trailer, otherwise a2 would be missing without an error.
  testing::WriteFileOrDie(path, first + testing::ReadFileOrDie(path));
  auto got = store_.ReadEventsIncludingCompacted(kKindMemory, "a");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(EventIDs(*got), (std::vector<std::string>{"a1", "a2"}));
}

TEST_F(StoreLogTest, LogMetadata) {
  const std::string content = EventLine(HashedEvent("e1", 1)) + "\n";
  WriteLog(content);
  // The first entry is the access time and the second the modification time. The nanoseconds are
  // not zero, so a result cut to whole seconds would not match.
  struct timespec times[2] = {{.tv_sec = 1700000000, .tv_nsec = 123456789},
                              {.tv_sec = 1700000000, .tv_nsec = 123456789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, LogPath(kKindMemory, "a").c_str(), times, 0), 0);
  auto mod = store_.EventLogModTime(kKindMemory, "a");
  ASSERT_TRUE(mod.has_value()) << mod.error().Message();
  EXPECT_TRUE(mod->Equal(Time::Unix(1700000000, 123456789)));
  auto size = store_.EventLogSize(kKindMemory, "a");
  ASSERT_TRUE(size.has_value()) << size.error().Message();
  // The size is in bytes and includes the line feed.
  EXPECT_EQ(*size, static_cast<std::int64_t>(content.size()));
}

TEST_F(StoreLogTest, ArtifactCatalogModTime) {
  // A kind without a directory gives the zero time and no error, as a missing log does.
  auto missing = store_.ArtifactCatalogModTime(kKindConversation);
  ASSERT_TRUE(missing.has_value()) << missing.error().Message();
  EXPECT_TRUE(missing->IsZero());

  const std::string dir = store_.Root() + "/tcf/conversations";
  MkdirPrivate(dir);
  struct timespec times[2] = {{.tv_sec = 1600000000, .tv_nsec = 5},
                              {.tv_sec = 1600000000, .tv_nsec = 5}};
  // Set after the directory is made, and nothing may be created inside it before the check, since
  // a new entry would update its modification time.
  ASSERT_EQ(::utimensat(AT_FDCWD, dir.c_str(), times, 0), 0);
  auto present = store_.ArtifactCatalogModTime(kKindConversation);
  ASSERT_TRUE(present.has_value()) << present.error().Message();
  EXPECT_TRUE(present->Equal(Time::Unix(1600000000, 5)));

  // The link points to a real directory and is still refused, so the check looks at the link
  // itself and does not follow it. The other entry is a plain file.
  ASSERT_EQ(::symlink(dir.c_str(), (store_.Root() + "/tcf/skills").c_str()), 0);
  testing::WriteFileOrDie(store_.Root() + "/tcf/tools", "");
  for (const char* kind : {kKindSkill, kKindTool}) {
    SCOPED_TRACE(kind);
    auto got = store_.ArtifactCatalogModTime(kind);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), "tcf: artifact catalog is not a directory");
  }

  // Kinds must match exactly: a plural as used for directory names, a capital letter and an empty
  // string are refused. The cause is checked by identity as well as by text, so wrapping has to
  // preserve it.
  for (const char* kind : {"memories", "Memory", ""}) {
    SCOPED_TRACE(kind);
    auto got = store_.ArtifactCatalogModTime(kind);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), "tcf: kind: security: unsafe identifier");
    EXPECT_TRUE(base::Is(got.error(), securewire::ErrUnsafeIdentifier));
  }
}

}  // namespace
}  // namespace torvelin::tcf
