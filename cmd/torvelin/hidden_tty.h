#pragma once
// Hidden input at the local terminal, for what a user types that must not be seen or kept: a
// typed confirmation and the account's recovery phrase. The terminal is in raw mode with echo
// off while a line is read; every buffer that held typed bytes is wiped.

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/hash.h"
#include "internal/base/paths.h"
#include "internal/crypto/secret.h"
#include "internal/platform/terminal.h"

namespace torvelin::cli {

// The longest line a user types here, in bytes.
inline constexpr size_t kMaxTypedBytes = 512;

// Typed secret bytes. Starts with room for 64 bytes (or the maximum when smaller); when it grows,
// the outgrown buffer is wiped, so no copy of the input is left behind. Wiped when it goes.
class SecretBuffer {
 public:
  explicit SecretBuffer(size_t max) : max_(max), cap_(std::min<size_t>(64, max)) {
    data_ = std::make_unique<uint8_t[]>(cap_);
  }
  ~SecretBuffer() { Clear(); }
  SecretBuffer(const SecretBuffer&) = delete;
  SecretBuffer& operator=(const SecretBuffer&) = delete;

  size_t Size() const { return size_; }
  bool Full() const { return size_ >= max_; }
  std::span<uint8_t> Bytes() { return {data_.get(), size_}; }
  void Push(uint8_t b) {
    if (size_ == cap_) {
      const size_t cap = std::min(max_, cap_ * 2);
      auto grown = std::make_unique<uint8_t[]>(cap);
      std::memcpy(grown.get(), data_.get(), size_);
      crypto::Wipe({data_.get(), cap_});
      data_ = std::move(grown);
      cap_ = cap;
    }
    data_[size_++] = b;
  }
  void Pop() {
    if (size_ == 0) return;
    data_[--size_] = 0;
  }
  void Clear() {
    if (data_) crypto::Wipe({data_.get(), cap_});
    size_ = 0;
  }

 private:
  size_t max_;
  size_t cap_;
  size_t size_ = 0;
  std::unique_ptr<uint8_t[]> data_;
};

inline const base::Error ErrInputTooLong = base::NewError("input exceeds maximum length");
inline const base::Error ErrTerminalUnavailable = base::NewError("terminal unavailable");

// The local terminal the command talks to: its input and output descriptors.
class HiddenTTY {
 public:
  HiddenTTY(int in, int out) : in_(in), out_(out) {}

  // Switches to raw mode, writes prompt and reads bytes up to a line end: Ctrl+C or Ctrl+D cancels,
  // backspace or delete removes (and wipes) the last byte, more than max bytes fails. The mode
  // comes back and a line feed is written on every way out; a failure leaves no typed byte.
  base::Result<std::unique_ptr<SecretBuffer>> ReadHidden(const base::Context& ctx,
                                                         std::string_view prompt, size_t max) {
    if (in_ < 0 || out_ < 0 || max == 0) return std::unexpected(ErrTerminalUnavailable);
    if (ctx.Done()) return std::unexpected(ctx.Err());
    auto out = std::make_unique<SecretBuffer>(max);
    base::Error err;
    {
      // Raw mode comes before the prompt shows: a key pressed once the prompt is there is never
      // echoed nor taken by the line discipline (Ctrl+C as a signal, a half line held back).
      platform::TerminalModeGuard raw(in_, platform::TerminalMode::kRaw);
      if (raw.Err()) return std::unexpected(raw.Err());
      err = Write(prompt);
      if (!err) err = ReadLine(ctx, *out);
    }
    (void)Write("\n");
    if (err) return std::unexpected(err);  // out goes, wiped
    return out;
  }

  base::Error Write(std::string_view text) {
    while (!text.empty()) {
      const ssize_t n = ::write(out_, text.data(), text.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return base::PathError("write", "/dev/tty", errno);
      text.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }

 private:
  base::Error ReadLine(const base::Context& ctx, SecretBuffer& out) {
    crypto::SecretArray<1> byte;
    for (;;) {
      if (ctx.Done()) return ctx.Err();
      const ssize_t n = ::read(in_, byte.data(), 1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return base::PathError("read", "/dev/tty", errno);
      if (n == 0) return base::ErrCanceled;  // the terminal went away
      const uint8_t b = byte[0];
      byte[0] = 0;
      switch (b) {
        case 3:
        case 4:
          return base::ErrCanceled;
        case 8:
        case 127:
          out.Pop();
          break;
        case 10:
        case 13:
          return {};
        default:
          if (out.Full()) return ErrInputTooLong;
          out.Push(b);
      }
    }
  }

  int in_;
  int out_;
};

// Reads a line at the prompt "Confirmation: " and compares it with expected in constant time;
// what is typed is wiped. Errors say what failed, ending in what_unchanged.
inline base::Error ConfirmTyped(const base::Context& ctx, HiddenTTY& tty,
                                const std::string& expected, std::string_view what_unchanged) {
  auto typed = tty.ReadHidden(ctx, "Confirmation: ", kMaxTypedBytes);
  if (!typed) return base::NewError("read typed confirmation: interactive input unavailable");
  const std::span<const uint8_t> want(reinterpret_cast<const uint8_t*>(expected.data()),
                                      expected.size());
  // ConstantTimeEqual looks at every byte of equal-length inputs before it answers.
  if ((*typed)->Size() != want.size() || !base::ConstantTimeEqual((*typed)->Bytes(), want)) {
    return base::Errorf("typed confirmation did not match; {}", what_unchanged);
  }
  return {};
}

}  // namespace torvelin::cli
