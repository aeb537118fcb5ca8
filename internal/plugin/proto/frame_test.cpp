/*
 * Drives the frame reader and writer with in-memory streams. TrickleReader hands out text in
 * pieces of a chosen size and RecordingWriter keeps the pieces it is given, so a test decides
 * where a line is split or where a failure falls. ReadAll drains a reader into a list, and the
 * last test feeds what the writer produced back through the reader.
 */
#include "internal/plugin/proto/frame.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace torvelin::plugin::proto {
namespace {

// Gives its input a few bytes at a time, so that lines span reads; then the end, or a failure.
class TrickleReader : public platform::Reader {
 public:
  TrickleReader(std::string data, size_t step, base::Error fail = {})
      : data_(std::move(data)), step_(step), fail_(std::move(fail)) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    // The failure comes only after all the data has been handed out. Without one, the count below
    // becomes 0 at that point, which FrameReader takes as the end.
    if (pos_ == data_.size() && fail_) return std::unexpected(fail_);
    size_t n = std::min({buf.size(), step_, data_.size() - pos_});
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  size_t step_;
  base::Error fail_;
  size_t pos_ = 0;
};

// Every frame until the end or a failure, and that failure.
std::vector<std::string> ReadAll(FrameReader& r, base::Error* err) {
  std::vector<std::string> frames;
  for (;;) {
    auto f = r.Read();
    if (!f) {
      *err = f.error();
      return frames;
    }
    // At the end of the stream *err is left untouched, so an error that is still empty tells the
    // caller that reading did not fail.
    if (!*f) return frames;
    frames.push_back(std::move(**f));
  }
}

TEST(FrameReader, SplitsLines) {
  struct Case {
    const char* Name;
    std::string Input;
    std::vector<std::string> Want;
  } cases[] = {
      {"nothing", "", {}},
      {"two frames", "{\"a\":1}\n{\"b\":2}\n", {"{\"a\":1}", "{\"b\":2}"}},
      {"carriage return before the line feed", "{}\r\n{}\r\n", {"{}", "{}"}},
      {"carriage return elsewhere is kept", "a\rb\n\r\r\n", {"a\rb", "\r"}},
      {"empty lines are empty frames", "\n\n{}\n", {"", "", "{}"}},
      {"last line without a line feed", "{}\n{\"x\":0}", {"{}", "{\"x\":0}"}},
      {"last line ending in a carriage return", "{}\r", {"{}"}},
  };
  for (const Case& c : cases) {
    // Step 1 puts a carriage return and its line feed in separate reads, step 3 splits lines at
    // uneven places, and the last step delivers the whole input at once. The frames must not
    // depend on it.
    for (size_t step : {size_t{1}, size_t{3}, size_t{1} << 20}) {
      SCOPED_TRACE(std::string(c.Name) + ", step " + std::to_string(step));
      TrickleReader in(c.Input, step);
      FrameReader r(in);
      base::Error err;
      EXPECT_EQ(ReadAll(r, &err), c.Want);
      EXPECT_FALSE(err) << err.Message();
    }
  }
}

// The whole line with its line feed must fit in 64 MiB; a longer line ends reading for good.
TEST(FrameReader, LineLimit) {
  // One byte short of the limit, so that the line feed brings the line to exactly 67,108,864
  // bytes.
  const std::string fits(kMaxFrameBytes - 1, 'x');
  {
    TrickleReader in(fits + "\n{}\n", 1 << 20);
    FrameReader r(in);
    base::Error err;
    auto frames = ReadAll(r, &err);
    EXPECT_FALSE(err);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].size(), kMaxFrameBytes - 1);
  }
  // Both tails bring the line to kMaxFrameBytes before any line feed. The first then has a line
  // feed and a further frame, the second just ends; both are refused, and the "{}" before the long
  // line is still delivered.
  for (const std::string& tail : {std::string("x\n{}\n"), std::string("x")}) {
    SCOPED_TRACE(tail);
    TrickleReader in("{}\n" + fits + tail, 1 << 20);
    FrameReader r(in);
    base::Error err;
    EXPECT_EQ(ReadAll(r, &err), std::vector<std::string>{"{}"});
    EXPECT_EQ(err, ErrFrameTooLong);
    // Reading again must repeat the error instead of going on to the frame after the long line.
    auto again = r.Read();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), ErrFrameTooLong);
  }
}

// The 11 bytes arrive as 4, 4 and 3, and the fourth read fails. The half line is dropped, unlike
// an unfinished line at a regular end, which would be a frame.
TEST(FrameReader, ReadFailureEndsReading) {
  const base::Error broken = base::NewError("read |0: broken pipe");
  TrickleReader in("{}\n{\"half\":", 4, broken);
  FrameReader r(in);
  base::Error err;
  EXPECT_EQ(ReadAll(r, &err), std::vector<std::string>{"{}"});
  EXPECT_EQ(err, broken);
  EXPECT_FALSE(r.Read());
}

// Records every write, failing the one numbered fail_at (from 0).
class RecordingWriter : public platform::Writer {
 public:
  explicit RecordingWriter(int fail_at = -1) : fail_at_(fail_at) {}
  base::Error Write(std::string_view data) override {
    // A failed write is not recorded, so the count stays at fail_at_ and later writes fail too.
    // The default of -1 never matches a count.
    if (static_cast<int>(Writes.size()) == fail_at_) return base::NewError("write |1: broken pipe");
    Writes.emplace_back(data);
    return {};
  }
  std::vector<std::string> Writes;

 private:
  int fail_at_;
};

TEST(FrameWriter, WritesFrameThenLineFeed) {
  RecordingWriter out;
  FrameWriter w(out);
  const std::string largest(kMaxFrameBytes, 'x');
  ASSERT_FALSE(w.Write(largest));
  ASSERT_EQ(out.Writes.size(), 2u);
  EXPECT_EQ(out.Writes[0].size(), kMaxFrameBytes);
  EXPECT_EQ(out.Writes[1], "\n");

  base::Error err = w.Write(largest + "x");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "proto: JSON-RPC frame exceeds 67108864 bytes");
  EXPECT_EQ(out.Writes.size(), 2u) << "nothing of a refused frame is written";
  ASSERT_FALSE(w.Write("{}")) << "the stream stays usable";
  EXPECT_EQ(out.Writes.size(), 4u);

  // With 0 the frame itself fails and the line feed is not tried, so nothing is recorded. With 1
  // the frame is recorded and its line feed fails.
  for (int fail_at : {0, 1}) {
    RecordingWriter failing(fail_at);
    FrameWriter fw(failing);
    base::Error e = fw.Write("{}");
    ASSERT_TRUE(e);
    EXPECT_EQ(e.Message(), "write |1: broken pipe");
    EXPECT_EQ(failing.Writes.size(), static_cast<size_t>(fail_at));
  }
}

TEST(Frames, WrittenFramesReadBack) {
  RecordingWriter out;
  FrameWriter w(out);
  // Includes an empty frame and a string with an escaped line feed, which is a backslash and an
  // "n" in the frame and so does not split it.
  const std::vector<std::string> frames = {"{\"jsonrpc\":\"2.0\",\"id\":1}", "",
                                           "{\"s\":\"a\\nb\"}"};
  for (const std::string& f : frames) ASSERT_FALSE(w.Write(f));
  std::string stream;
  for (const std::string& piece : out.Writes) stream += piece;
  TrickleReader in(stream, 5);
  FrameReader r(in);
  base::Error err;
  EXPECT_EQ(ReadAll(r, &err), frames);
  EXPECT_FALSE(err);
}

}  // namespace
}  // namespace torvelin::plugin::proto
