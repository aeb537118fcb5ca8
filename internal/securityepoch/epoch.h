#pragma once
// A trust scope's security epoch: the generation of its trust state, the access generation and
// access-set hash of its current roster, the relay barrier under which that state became active
// and the key mode with which the scope's events are sealed. Two files of the scope directory
// carry it, both compact JSON with their keys in the order of the records below and 32-byte
// values written as arrays of 32 numbers:
//   security-coordinator.json  the SecurityEpoch that the Coordinator (coordinator.h) keeps;
//   security-epoch.json        the SecurityEpochState that the trust coordinators write inside a
//                              transition's commit, so it always lands before the coordinator
//                              record; the coordinator never reads or writes it.
// The six coordinator fields are a projection of the state record: for a completed transition
// both files carry the same values.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "internal/base/error.h"
#include "internal/base/json_record.h"

namespace torvelin::securityepoch {

using Bytes32 = std::array<uint8_t, 32>;

inline constexpr std::string_view kKeyModeRecipientWrapV2 = "recipient-wrap-v2";
inline constexpr std::string_view kKeyModeNamespaceKeyV1 = "namespace-key-v1";

inline constexpr std::string_view kCoordinatorFileName = "security-coordinator.json";
inline constexpr std::string_view kEpochFileName = "security-epoch.json";
inline constexpr std::string_view kTransitionJournalName = "security-transition.journal.json";
// The scope folders below the identity root.
inline constexpr std::string_view kAccountScopeDir = "account";
inline constexpr std::string_view kNamespacesDir = "namespaces";

// The largest security-coordinator.json the coordinator reads, in bytes.
inline constexpr size_t kMaxCoordinatorRecordBytes = 65536;

// The coordinator record. The all-zero record stands for "no epoch recorded".
struct SecurityEpoch {
  uint64_t CoordinatorGeneration = 0;  // 1 after genesis, +1 per transition
  uint64_t AccessGeneration = 0;
  Bytes32 AccessSetHash{};
  Bytes32 BarrierID{};
  std::string KeyMode;      // kKeyModeRecipientWrapV2 or kKeyModeNamespaceKeyV1
  uint64_t KeyVersion = 0;  // the namespace key version; 0 with recipient wraps

  static constexpr auto Fields() {
    using base::Field;
    using R = SecurityEpoch;
    return std::tuple{Field("coordinatorGeneration", &R::CoordinatorGeneration),
                      Field("accessGeneration", &R::AccessGeneration),
                      Field("accessSetHash", &R::AccessSetHash),
                      Field("barrierId", &R::BarrierID),
                      Field("keyMode", &R::KeyMode),
                      Field("keyVersion", &R::KeyVersion)};
  }
  friend bool operator==(const SecurityEpoch&, const SecurityEpoch&) = default;
  bool IsZero() const { return *this == SecurityEpoch{}; }
};

// Success for a well-formed record: both generations and both 32-byte values non-zero, and either
// recipient wraps with key version 0 or the namespace key with a non-zero version. Anything else
// is "security: metadata mismatch".
[[nodiscard]] base::Error ValidateEpoch(const SecurityEpoch& epoch);

// The file form of a record (no validation here; the coordinator validates before it saves).
base::Result<std::string> EncodeSecurityEpoch(const SecurityEpoch& epoch);

// Reads the content of security-coordinator.json: exactly one JSON value, unknown and duplicate
// keys refused (a syntax or type failure is the decoder's error), and a well-formed record.
// Anything but white space after the value, or a malformed record, is "security: metadata
// mismatch". The caller bounds the size.
base::Result<SecurityEpoch> DecodeSecurityEpoch(std::string_view data);

// The scope's security epoch record (security-epoch.json, record version 1).
struct SecurityEpochState {
  uint16_t Version = 0;
  std::string ScopeType;  // "account" or "namespace"
  std::string ScopeID;    // the scope id the scope's roster carries
  Bytes32 RosterHash{};
  uint64_t AccessGeneration = 0;
  Bytes32 AccessSetHash{};
  Bytes32 BarrierID{};       // random at genesis
  Bytes32 TreeHeadDigest{};  // random at genesis
  std::string KeyMode;
  uint64_t KeyVersion = 0;
  uint64_t CoordinatorGeneration = 0;

  static constexpr auto Fields() {
    using base::Field;
    using R = SecurityEpochState;
    return std::tuple{Field("version", &R::Version),
                      Field("scopeType", &R::ScopeType),
                      Field("scopeId", &R::ScopeID),
                      Field("rosterHash", &R::RosterHash),
                      Field("accessGeneration", &R::AccessGeneration),
                      Field("accessSetHash", &R::AccessSetHash),
                      Field("barrierId", &R::BarrierID),
                      Field("treeHeadDigest", &R::TreeHeadDigest),
                      Field("keyMode", &R::KeyMode),
                      Field("keyVersion", &R::KeyVersion),
                      Field("coordinatorGeneration", &R::CoordinatorGeneration)};
  }
  friend bool operator==(const SecurityEpochState&, const SecurityEpochState&) = default;
};

base::Result<std::string> EncodeSecurityEpochState(const SecurityEpochState& state);

// Decodes the content of security-epoch.json: exactly one JSON value with unknown and duplicate
// keys refused (a syntax or type failure is the decoder's error); anything but white space after
// it is "security: metadata mismatch". A 32-byte array given with fewer numbers keeps zeros in the
// missing places and one with more ignores the rest. No rule of the record is checked here: every
// reader checks the rules it relies on, with its own texts and bound.
base::Result<SecurityEpochState> DecodeSecurityEpochState(std::string_view data);

}  // namespace torvelin::securityepoch
