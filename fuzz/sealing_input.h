#pragma once
// The fixed keys of the keys_unwrap and keys_body targets and the layout of their inputs, shared
// with the seed writer. The first byte picks the version (even: 1, odd: 2), the rest is:
//   keys_unwrap v1: the wrapped key, opened with the fixed recipient key;
//   keys_unwrap v2: type length (1), type, id length (1), id, binding digest (32), wrap key id
//                   (32), ephemeral public key (32), nonce (24), ciphertext (the rest);
//   keys_body v1:   nonce (12), ciphertext (the rest), opened with the fixed content key;
//   keys_body v2:   nonce (24), associated data length (1), associated data, ciphertext.
// An input too short for its fixed fields is padded with zeros.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "internal/crypto/x25519.h"
#include "internal/keys/sealing.h"

namespace torvelin::fuzz {

// A recipient key pair from a fixed clamped scalar; index 1 is a second, unrelated one.
inline const crypto::X25519Private& FixedWrapPrivate(int index = 0) {
  static const std::array<crypto::X25519Private, 2> keys = [] {
    std::array<crypto::X25519Private, 2> out;
    for (int k = 0; k < 2; ++k) {
      for (size_t i = 0; i < 32; ++i) out[k][i] = static_cast<uint8_t>(11 * i + 7 + 101 * k);
      crypto::ClampX25519(out[k].Span());
    }
    return out;
  }();
  return keys[index];
}

inline const crypto::X25519Public& FixedWrapPublic() {
  static const crypto::X25519Public pub = [] {
    auto made = crypto::X25519Base(FixedWrapPrivate());
    FUZZ_CHECK(made.has_value(), "fixed wrap key");
    return *made;
  }();
  return pub;
}

// The fixed content key of the body target; index 1 is another one.
inline const keys::ContentKey& FixedContentKey(int index = 0) {
  static const std::array<keys::ContentKey, 2> keys = [] {
    std::array<keys::ContentKey, 2> out;
    for (int k = 0; k < 2; ++k) {
      for (size_t i = 0; i < 32; ++i) out[k][i] = static_cast<uint8_t>(5 * i + 3 + 77 * k);
    }
    return out;
  }();
  return keys[index];
}

// Reads the fixed-width fields of an input front to back.
class InputReader {
 public:
  InputReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  std::vector<uint8_t> Take(size_t n) {
    std::vector<uint8_t> out(n, 0);
    for (size_t i = 0; i < n && pos_ < size_; ++i) out[i] = data_[pos_++];
    return out;
  }
  template <size_t N>
  std::array<uint8_t, N> Array() {
    std::array<uint8_t, N> out{};
    const std::vector<uint8_t> b = Take(N);
    std::copy(b.begin(), b.end(), out.begin());
    return out;
  }
  std::string Text() {
    const size_t n = Take(1)[0];
    const std::vector<uint8_t> b = Take(n);
    return std::string(b.begin(), b.end());
  }
  std::vector<uint8_t> Rest() {
    std::vector<uint8_t> out(data_ + pos_, data_ + size_);
    pos_ = size_;
    return out;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

struct WrapV2Input {
  std::string type, id;
  std::array<uint8_t, 32> digest{}, key_id{};
  keys::WrappedKeyV2 wrapped;
};

inline WrapV2Input ReadWrapV2(InputReader& in) {
  WrapV2Input w;
  w.type = in.Text();
  w.id = in.Text();
  w.digest = in.Array<32>();
  w.key_id = in.Array<32>();
  w.wrapped.EphemeralPublic = in.Array<32>();
  w.wrapped.Nonce = in.Array<24>();
  w.wrapped.Ciphertext = in.Rest();
  return w;
}

inline std::string EncodeWrapV2(const WrapV2Input& w) {
  std::string out(1, '\x01');
  out += static_cast<char>(w.type.size());
  out += w.type;
  out += static_cast<char>(w.id.size());
  out += w.id;
  auto add = [&out](std::span<const uint8_t> b) { out.append(b.begin(), b.end()); };
  add(w.digest);
  add(w.key_id);
  add(w.wrapped.EphemeralPublic);
  add(w.wrapped.Nonce);
  add(w.wrapped.Ciphertext);
  return out;
}

}  // namespace torvelin::fuzz
