#pragma once
// The JSON form in which the trust coordinators' journals (security-transition.journal.json)
// carry trust-chain records, and their checksum. The records declare no JSON keys of their own,
// so a journal writes each field under its member's name ("deviceId" is DeviceID,
// "recoveryKdfProfileId" RecoveryKDFProfileID, "signerKeyIds" SignerKeyIDs); fixed byte arrays
// are arrays of numbers, lists arrays (an absent list null), byte slices padded base64. Readers
// decode with keys matched without regard to letter case and accept only bytes that this writer
// makes again from what they decoded.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "internal/base/encoding.h"
#include "internal/base/json_record.h"
#include "internal/base/json_writer.h"
#include "internal/identity/records.h"

namespace torvelin::identity {

// The checksum domain of the roster renewal coordinator's journal.
inline constexpr std::string_view kRosterRenewalJournalDomain =
    "torvelin/roster-renewal-journal/v1";

// The JSON key of a trust-chain record field: the name of its member.
std::string CapitalizedFieldName(std::string_view record_key);

// SHA-256 of domain, one zero byte and the journal's JSON with its checksum set to 32 zeros.
Bytes32 JournalChecksum(std::string_view domain, std::string_view zeroed_json);

namespace journal_json_internal {
template <class T>
struct IsStdArray : std::false_type {};
template <class T, size_t N>
struct IsStdArray<std::array<T, N>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
}  // namespace journal_json_internal

// Writes v in the journal form.
template <class T>
void WriteJournalRecord(base::JsonWriter& w, const T& v) {
  using namespace journal_json_internal;  // NOLINT: the three traits above
  if constexpr (base::JsonRecord<T>) {
    w.BeginObject();
    base::ForEachJsonField(v, [&w](const auto& field, const auto& member) {
      w.Key(CapitalizedFieldName(field.Name));
      WriteJournalRecord(w, member);
    });
    w.EndObject();
  } else if constexpr (IsOptional<T>::value) {
    if (v.has_value()) {
      WriteJournalRecord(w, *v);
    } else {
      w.Null();
    }
  } else if constexpr (std::is_same_v<T, std::vector<uint8_t>>) {
    w.String(base::Base64StdEncode(v));
  } else if constexpr (IsVector<T>::value || IsStdArray<T>::value) {
    w.BeginArray();
    for (const auto& item : v) WriteJournalRecord(w, item);
    w.EndArray();
  } else if constexpr (std::is_same_v<T, std::string>) {
    w.String(v);
  } else if constexpr (std::is_unsigned_v<T>) {
    w.Uint(v);
  } else if constexpr (std::is_signed_v<T>) {
    w.Int(v);
  } else {
    static_assert(!sizeof(T), "type not used by the trust-chain records");
  }
}

}  // namespace torvelin::identity
