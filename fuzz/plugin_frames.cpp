// The plug-in frame reader over arbitrary output, handed over in reads of a size the first byte
// picks. Without a failure, the frames are exactly the input's lines (the last one possibly
// without a line feed), each without its line feed and one carriage return before it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "internal/plugin/proto/frame.h"

using namespace torvelin;

namespace {

class ChunkReader : public platform::Reader {
 public:
  ChunkReader(std::string_view data, size_t step) : data_(data), step_(step) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    size_t n = std::min({buf.size(), step_, data_.size()});
    std::copy_n(data_.data(), n, buf.data());
    data_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view data_;
  size_t step_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  ChunkReader in(input, size_t{data[0]} + 1);
  plugin::proto::FrameReader reader(in);
  std::vector<std::string> frames;
  for (;;) {
    auto f = reader.Read();
    FUZZ_CHECK(f.has_value(), "a short input failed: " + f.error().Message());
    if (!*f) break;
    FUZZ_CHECK((*f)->find('\n') == std::string::npos, "a frame holds a line feed");
    frames.push_back(std::move(**f));
  }
  std::vector<std::string> lines;
  for (size_t start = 0; start < input.size();) {
    size_t lf = input.find('\n', start);
    size_t end = lf == std::string_view::npos ? input.size() : lf;
    std::string line(input.substr(start, end - start));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    start = end + 1;
  }
  FUZZ_CHECK(frames == lines, "frames differ from the input's lines");
  auto after = reader.Read();
  FUZZ_CHECK(after.has_value() && !*after, "reading past the end gives more");
  return 0;
}
