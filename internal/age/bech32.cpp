/*
 * Converts between bytes and checksummed Bech32 text. Encoding regroups the bytes into 5-bit
 * symbols, appends six checksum symbols and maps them to letters; decoding runs the same steps
 * backwards and verifies the checksum before it regroups. Both directions compute the checksum
 * over the lower-cased prefix and the symbols, so the case of the text does not affect it.
 */
#include "internal/age/bech32.h"

#include <array>

namespace torvelin::age {

namespace {

// A symbol's index is its 5-bit value: q is 0 and l is 31.
constexpr std::string_view kCharset = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";
constexpr std::array<uint32_t, 5> kGenerator = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd,
                                                0x2a1462b3};

uint32_t Polymod(const std::vector<uint8_t>& values) {
  uint32_t chk = 1;
  for (uint8_t v : values) {
    // The state is 30 bits wide. The top five are taken out before the shift, and each one that is
    // set folds in its generator word.
    uint32_t top = chk >> 25;
    chk = (chk & 0x1ffffff) << 5 ^ v;
    for (int i = 0; i < 5; ++i) {
      if ((top >> i) & 1) chk ^= kGenerator[i];
    }
  }
  return chk;
}

// The checksum input prefix: high bits of each hrp character, a zero, then the low bits.
std::vector<uint8_t> HrpExpand(std::string_view hrp) {
  std::vector<uint8_t> out;
  out.reserve(hrp.size() * 2 + 1);
  // For "age" the result is 3 3 3 0 1 7 5.
  for (char c : hrp) out.push_back(static_cast<uint8_t>(c) >> 5);
  out.push_back(0);
  for (char c : hrp) out.push_back(static_cast<uint8_t>(c) & 31);
  return out;
}

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

base::Error Malformed(std::string_view reason) {
  return base::Errorf("age: invalid bech32 string: {}", reason);
}

}  // namespace

std::string Bech32Encode(std::string_view hrp, std::span<const uint8_t> data) {
  std::vector<uint8_t> groups;
  uint32_t acc = 0;
  int bits = 0;
  for (uint8_t b : data) {
    acc = (acc << 8) | b;
    bits += 8;
    // At most 4 bits are left over from the previous byte, so 12 are pending at most; older bits
    // may fall off the top of acc harmlessly. The byte 0xff gives 31, and its last three bits are
    // padded to 28.
    while (bits >= 5) {
      bits -= 5;
      groups.push_back((acc >> bits) & 31);
    }
  }
  if (bits > 0) groups.push_back((acc << (5 - bits)) & 31);

  std::string lower_hrp;
  for (char c : hrp) lower_hrp += LowerAscii(c);
  std::vector<uint8_t> values = HrpExpand(lower_hrp);
  values.insert(values.end(), groups.begin(), groups.end());
  // Six zero symbols hold the checksum's place. The XOR with 1 makes the finished string come out
  // as 1, which the decoder tests for.
  values.insert(values.end(), 6, 0);
  uint32_t mod = Polymod(values) ^ 1;

  std::string out = lower_hrp + "1";
  for (uint8_t g : groups) out += kCharset[g];
  for (int i = 0; i < 6; ++i) out += kCharset[(mod >> (5 * (5 - i))) & 31];
  return out;
}

base::Result<Bech32Decoded> Bech32Decode(std::string_view s) {
  bool has_lower = false;
  bool has_upper = false;
  for (char c : s) {
    if (c >= 'a' && c <= 'z') has_lower = true;
    if (c >= 'A' && c <= 'Z') has_upper = true;
    if (static_cast<unsigned char>(c) < 33 || static_cast<unsigned char>(c) > 126) {
      return std::unexpected(Malformed("character out of range"));
    }
  }
  if (has_lower && has_upper) return std::unexpected(Malformed("mixed case"));
  // The prefix may contain a 1 but the alphabet does not, so the last one is the separator.
  size_t sep = s.rfind('1');
  if (sep == std::string_view::npos) return std::unexpected(Malformed("separator '1' not found"));
  if (sep == 0) return std::unexpected(Malformed("empty human-readable part"));
  if (s.size() - sep - 1 < 6) return std::unexpected(Malformed("too short"));

  std::string lower_hrp;
  for (char c : s.substr(0, sep)) lower_hrp += LowerAscii(c);
  std::vector<uint8_t> values = HrpExpand(lower_hrp);
  std::vector<uint8_t> groups;
  for (char c : s.substr(sep + 1)) {
    size_t pos = kCharset.find(LowerAscii(c));
    if (pos == std::string_view::npos) return std::unexpected(Malformed("invalid character"));
    groups.push_back(static_cast<uint8_t>(pos));
  }
  values.insert(values.end(), groups.begin(), groups.end());
  if (Polymod(values) != 1) return std::unexpected(Malformed("invalid checksum"));
  // Cannot underflow: at least six symbols were required above.
  groups.resize(groups.size() - 6);

  Bech32Decoded out;
  out.Hrp = std::string(s.substr(0, sep));
  uint32_t acc = 0;
  int bits = 0;
  for (uint8_t g : groups) {
    acc = (acc << 5) | g;
    bits += 5;
    // One test is enough, as at most 7 + 5 = 12 bits are pending.
    if (bits >= 8) {
      bits -= 8;
      out.Data.push_back(static_cast<uint8_t>((acc >> bits) & 0xff));
    }
  }
  // What is left must be padding: fewer than five bits, all zero.
  if (bits >= 5 || (acc & ((1u << bits) - 1)) != 0) {
    return std::unexpected(Malformed("invalid padding"));
  }
  return out;
}

}  // namespace torvelin::age
