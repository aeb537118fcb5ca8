/*
 * Supplies the non-template pieces under the canonical-record helpers: a byte-range check, tagged
 * SHA-256 and an incremental key hash. DecodeCanonical calls FirstValueEnd to find where the first
 * JSON value stops, then OnlyWhiteSpace on the rest, so that trailing bytes get a fault of their
 * own.
 */
#include "internal/remote/inboundstore/canonical_record.h"

#include <array>

#include "internal/base/json_value.h"

namespace torvelin::remote::inboundstore {

bool ValidPrintable(std::string_view s, size_t min, size_t max) {
  if (s.size() < min || s.size() > max) return false;
  for (char c : s) {
    if (c < '!' || c > '~') return false;
  }
  return true;
}

base::Sha256Digest DomainSha256(std::string_view tag, std::string_view body) {
  base::Sha256 h;
  h.Update(tag);
  // The explicit length is needed: a string_view made from the literal alone would stop at the
  // zero byte and add nothing.
  h.Update(std::string_view("\0", 1));
  h.Update(body);
  return h.Finish();
}

KeyDigest::KeyDigest(std::string_view tag) {
  h_.Update(tag);
  h_.Update(std::string_view("\0", 1));
}

KeyDigest& KeyDigest::AddU64(uint64_t v) {
  std::array<char, 8> b{};
  for (int i = 7; i >= 0; --i) {
    b[static_cast<size_t>(i)] = static_cast<char>(v & 0xff);
    v >>= 8;
  }
  h_.Update(std::string_view(b.data(), b.size()));
  return *this;
}

// The length goes in first, so "ab" then "c" hashes differently from "a" then "bc".
KeyDigest& KeyDigest::Add(std::string_view s) {
  AddU64(s.size());
  h_.Update(s);
  return *this;
}

std::string KeyDigest::Hex() {
  auto d = h_.Finish();
  return base::HexEncode(std::span<const uint8_t>(d.data(), d.size()));
}

namespace internal {

base::Result<size_t> FirstValueEnd(std::string_view data, bool reject_duplicates) {
  base::JsonReadOptions o;
  o.AllowTrailingData = true;
  o.RejectDuplicateKeys = reject_duplicates;
  TV_ASSIGN_OR_RETURN(std::string_view first, base::json_internal::CheckForDecode(data, o));
  return first.size();
}

bool OnlyWhiteSpace(std::string_view s) {
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
  }
  return true;
}

}  // namespace internal
}  // namespace torvelin::remote::inboundstore
