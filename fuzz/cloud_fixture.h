#pragma once
// The fixed cloud keyring of the native cloud targets and their seeds, and the payloads the seed
// archives carry.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/check.h"
#include "internal/nativebackup/cloud_keyring_internal.h"

namespace torvelin::fuzz {

// Every key and archive the seeds hold is created at this instant, and the targets read with it
// as the clock.
inline constexpr std::int64_t kCloudNow = 1767225600;

inline const nativebackup::CloudBackupKeyRingV2& FixedCloudKeyring() {
  static const nativebackup::CloudBackupKeyRingV2 ring = [] {
    std::array<uint8_t, 32> key{};
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 11 + 3);
    auto made = nativebackup::NewCloudKeyring(key, kCloudNow);
    FUZZ_CHECK(made.has_value(), "fixed cloud keyring");
    auto bytes = nativebackup::EncodeKeyring(*made);
    FUZZ_CHECK(bytes.has_value(), "encode fixed cloud keyring");
    return *made;
  }();
  return ring;
}

// The payloads of the version 2 seed archives: only these may come out of an archive that
// authenticates under the fixed keyring.
inline const std::vector<std::string>& KnownCloudPayloads() {
  static const std::vector<std::string> payloads = {"", "the payload of a cloud archive",
                                                    std::string(3000, 'z')};
  return payloads;
}

}  // namespace torvelin::fuzz
