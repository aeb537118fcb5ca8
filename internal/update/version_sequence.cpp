/*
 * Splits a version into three digit runs and folds them into one number in base 1000, so that
 * comparing numbers compares versions. Both public functions use the same splitter and differ only
 * in the limits on the ordinal.
 */
#include "internal/update/version_sequence.h"

#include <array>
#include <charconv>

#include "internal/base/text.h"

namespace torvelin::update {
namespace {

// Splits a release version into its three component texts; false when text is none.
bool SplitRelease(std::string_view text, std::array<std::string_view, 3>& parts) {
  size_t i = 0;
  for (int n = 0; n < 3; ++n) {
    size_t start = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    std::string_view digits = text.substr(start, i - start);
    // A lone 0 passes but 01 does not; the empty run catches "1..3" and "v1.2.3".
    if (digits.empty() || (digits.size() > 1 && digits[0] == '0')) return false;
    parts[n] = digits;
    if (n < 2) {
      if (i >= text.size() || text[i] != '.') return false;
      ++i;
    }
  }
  return i == text.size();
}

}  // namespace

bool IsReleaseVersion(std::string_view text) {
  std::array<std::string_view, 3> parts;
  return SplitRelease(text, parts);
}

base::Result<std::uint64_t> VersionSequence(std::string_view text) {
  std::array<std::string_view, 3> parts;
  if (!SplitRelease(text, parts)) {
    return std::unexpected(base::Errorf("{} is not a release version", base::Quote(text)));
  }
  std::uint64_t ordinal = 0;
  for (std::string_view p : parts) {
    std::uint64_t v = 0;
    auto [ptr, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
    // A component above 999 would spill into its neighbour: 1.1000.0 would equal 2.0.0. Digits too
    // long for 64 bits show up in ec.
    if (ec != std::errc() || ptr != p.data() + p.size() || v > 999) {
      return std::unexpected(base::Errorf(
          "release version {} has a component this updater cannot order", base::Quote(text)));
    }
    // For 1.2.3 the ordinal goes 1, 1002, 1002003.
    ordinal = ordinal * 1000 + v;
  }
  if (ordinal == 0) {
    return std::unexpected(
        base::Errorf("release version {} has no ordinal position", base::Quote(text)));
  }
  return ordinal;
}

}  // namespace torvelin::update
