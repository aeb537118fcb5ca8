#pragma once
// Facts of the tar format shared by the reader and the writer.

#include <cstddef>
#include <cstdint>

namespace torvelin::targz {

inline constexpr size_t kTarBlock = 512;

// Header field offsets and widths of the ustar layout.
inline constexpr size_t kNameOff = 0, kNameLen = 100;
inline constexpr size_t kModeOff = 100, kModeLen = 8;
inline constexpr size_t kUidOff = 108, kGidOff = 116, kIdLen = 8;
inline constexpr size_t kSizeOff = 124, kSizeLen = 12;
inline constexpr size_t kMtimeOff = 136, kMtimeLen = 12;
inline constexpr size_t kChksumOff = 148, kChksumLen = 8;
inline constexpr size_t kTypeOff = 156;
inline constexpr size_t kMagicOff = 257, kVersionOff = 263;
inline constexpr size_t kDevMajorOff = 329, kDevMinorOff = 337;
inline constexpr size_t kPrefixOff = 345, kPrefixLen = 155;

// The header checksum over a block, its checksum field counted as spaces: with bytes as unsigned
// (what writers store) or, as some old writers did, as signed.
inline std::int64_t TarChecksum(const char* block, bool signed_bytes) {
  std::int64_t sum = 0;
  for (size_t i = 0; i < kTarBlock; ++i) {
    const char c = (i >= kChksumOff && i < kChksumOff + kChksumLen) ? ' ' : block[i];
    sum += signed_bytes ? static_cast<signed char>(c) : static_cast<unsigned char>(c);
  }
  return sum;
}

// The zero bytes that bring a body of size bytes to a whole block.
inline std::int64_t TarPadding(std::int64_t size) {
  const auto block = static_cast<std::int64_t>(kTarBlock);
  return (block - size % block) % block;
}

}  // namespace torvelin::targz
