#pragma once
// The input of the resumable-reading targets: two bytes choosing where the data is split, then
// the data itself.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace torvelin::fuzz {

struct SplitInput {
  std::string_view text;
  size_t split = 0;  // in [0, text.size()]
};

// nullopt for an input shorter than the two leading bytes.
inline std::optional<SplitInput> ReadSplitInput(const uint8_t* data, size_t size) {
  if (size < 2) return std::nullopt;
  const size_t pick = static_cast<size_t>(data[0]) << 8 | data[1];
  SplitInput in;
  in.text = std::string_view(reinterpret_cast<const char*>(data) + 2, size - 2);
  in.split = pick % (in.text.size() + 1);
  return in;
}

}  // namespace torvelin::fuzz
