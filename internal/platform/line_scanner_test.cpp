/*
 * Runs the scanner over inputs cut into reads of chosen sizes and checks the lines, the length
 * bound and how much input is consumed. TrickleReader sets where reads end and counts the bytes
 * handed out, while Lines collects a whole scan into a vector. Together they show that the result
 * does not depend on where a read happens to end.
 */
#include "internal/platform/line_scanner.h"

#include <gtest/gtest.h>

#include <vector>

namespace torvelin::platform {
namespace {

// Gives its input a few bytes at a time, so lines span reads.
class TrickleReader : public Reader {
 public:
  TrickleReader(std::string data, size_t step) : data_(std::move(data)), step_(step) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    // At the end of the data the last term is 0, so Read returns 0, which the scanner takes as the
    // end of the input.
    size_t n = std::min({buf.size(), step_, data_.size() - pos_});
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }
  size_t Consumed() const { return pos_; }

 private:
  std::string data_;
  size_t step_;
  size_t pos_ = 0;
};

// Gives the lines before the end or the first error; err is written only on an error, so a clean
// scan leaves it empty.
std::vector<std::string> Lines(const std::string& input, size_t max, size_t step,
                               base::Error* err) {
  TrickleReader r(input, step);
  LineScanner s(r, max);
  std::vector<std::string> out;
  for (;;) {
    auto line = s.Next();
    if (!line) {
      *err = line.error();
      return out;
    }
    if (!*line) return out;
    // The view is valid only until the next call of Next, so the line is copied.
    out.emplace_back(**line);
  }
}

TEST(LineScannerTest, SplitsAndBounds) {
  struct Case {
    const char* Name;
    std::string Input;
    size_t Max;
    std::vector<std::string> Want;
    bool TooLong;
  } cases[] = {
      {"empty input", "", 8, {}, false},
      {"last line without a line feed", "a\nbc", 8, {"a", "bc"}, false},
      {"empty lines and a carriage return", "\n\nx\r\n", 8, {"", "", "x\r"}, false},
      {"a line of exactly the bound", "12345678\nz\n", 8, {"12345678", "z"}, false},
      {"a line over the bound", "ok\n123456789\nz\n", 8, {"ok"}, true},
      {"an unfinished line over the bound", "ok\n123456789", 8, {"ok"}, true},
  };
  for (const Case& c : cases) {
    // Step 1 puts each line feed in a read of its own, 3 cuts lines at odd places, and 1 << 20
    // gives each of these inputs in one read.
    for (size_t step : {1, 3, 1 << 20}) {
      SCOPED_TRACE(std::string(c.Name) + " step " + std::to_string(step));
      base::Error err;
      EXPECT_EQ(Lines(c.Input, c.Max, step, &err), c.Want);
      EXPECT_EQ(base::Is(err, ErrLineTooLong), c.TooLong) << (err ? err.Message() : "");
    }
  }
}

// Many lines in one read: each is given once, as an empty line.
TEST(LineScannerTest, ManyShortLines) {
  // The input is 1048576 line feeds, so a scanner that moved the rest of its buffer after each
  // line would be very slow here.
  std::string input(1 << 20, '\n');
  StringReader r(input);
  LineScanner s(r, 1 << 20);
  size_t n = 0;
  for (;;) {
    auto line = s.Next();
    ASSERT_TRUE(line);
    if (!*line) break;
    ASSERT_TRUE((*line)->empty());
    ++n;
  }
  EXPECT_EQ(n, input.size());
}

// A caller after the first line of a large file (a session's header) reads little beyond it,
// whether the line is short or long.
TEST(LineScannerTest, FirstLineReadsLittleMore) {
  for (size_t first : {size_t{300}, size_t{200} << 10}) {
    SCOPED_TRACE(first);
    std::string input = std::string(first, 'h') + "\n" + std::string(8 << 20, 'r');
    TrickleReader r(input, 1 << 30);
    LineScanner s(r, 1 << 20);
    auto line = s.Next();
    ASSERT_TRUE(line);
    ASSERT_TRUE(*line);
    EXPECT_EQ((*line)->size(), first);
    // Reads start at 4 KiB and double up to 64 KiB. For 300 bytes the first read of 4096 is
    // enough; for 200 KiB the reads add up to 4 + 8 + 16 + 32 + 64 + 64 + 64 = 252 KiB, below the
    // 400 KiB allowed.
    EXPECT_LE(r.Consumed(), std::max<size_t>(4096, 2 * first));
  }
}

}  // namespace
}  // namespace torvelin::platform
