#pragma once
// Holding private bytes: wiping that the compiler cannot drop, a fixed-size owning buffer that
// wipes itself, and an all-zero test whose time does not depend on the contents.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "internal/base/hash.h"

namespace torvelin::crypto {

// Overwrites the bytes with zeros; the store is never optimised away.
void Wipe(std::span<uint8_t> bytes);
// Overwrites the characters of text (its size, not its spare capacity) with zeros.
void Wipe(std::string& text);
void Wipe(std::vector<uint8_t>& bytes);

// Wipes a string or byte vector when the scope ends, on every way out of it.
template <class T>
class ScopedWipe {
 public:
  explicit ScopedWipe(T& value) : value_(value) {}
  ScopedWipe(const ScopedWipe&) = delete;
  ScopedWipe& operator=(const ScopedWipe&) = delete;
  ~ScopedWipe() { Wipe(value_); }

 private:
  T& value_;
};

// Whether every byte is zero; the time taken depends on the length only.
bool IsAllZero(std::span<const uint8_t> bytes);

// N private bytes that are wiped when the buffer goes away. Copies are independent buffers, each
// wiped on its own. Zero-initialised. Converts to a fixed-extent span for the primitives, and is
// a contiguous range, so a dynamic-extent span of const bytes can be made from it implicitly.
template <size_t N>
class SecretArray {
 public:
  SecretArray() = default;
  explicit SecretArray(std::span<const uint8_t, N> bytes) {
    for (size_t i = 0; i < N; ++i) bytes_[i] = bytes[i];
  }
  SecretArray(const SecretArray&) = default;
  SecretArray& operator=(const SecretArray&) = default;
  ~SecretArray() { Wipe(bytes_); }

  static constexpr size_t size() { return N; }
  uint8_t* data() { return bytes_.data(); }
  const uint8_t* data() const { return bytes_.data(); }
  uint8_t* begin() { return bytes_.data(); }
  uint8_t* end() { return bytes_.data() + N; }
  const uint8_t* begin() const { return bytes_.data(); }
  const uint8_t* end() const { return bytes_.data() + N; }
  uint8_t& operator[](size_t i) { return bytes_[i]; }
  const uint8_t& operator[](size_t i) const { return bytes_[i]; }

  std::span<uint8_t, N> Span() { return bytes_; }
  std::span<const uint8_t, N> Span() const { return bytes_; }
  operator std::span<const uint8_t, N>() const { return bytes_; }

  // Constant time.
  friend bool operator==(const SecretArray& a, const SecretArray& b) {
    return base::ConstantTimeEqual(a.bytes_, b.bytes_);
  }

 private:
  std::array<uint8_t, N> bytes_{};
};

}  // namespace torvelin::crypto
