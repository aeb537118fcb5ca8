#pragma once
// The cancellable, budgeted copy loop that every copy and hash of snapshot content goes through,
// and the budget waits the snapshot engine takes per file.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/hash.h"
#include "internal/nativebackup/copy.h"
#include "internal/platform/file.h"

namespace torvelin::nativebackup {

// One buffer of this size is allocated per copy.
inline constexpr std::size_t kCopyBufferBytes = 128 * 1024;

// The outcome of a copy: the bytes written so far (also on failure) and the failure.
struct CopyResult {
  std::int64_t Written = 0;
  base::Error Err;
};

// Copies reader to writer in kCopyBufferBytes chunks until the reader's end. The context is
// checked before every read and before every write (its error ends the copy), and after each
// write the context's budget, if any, is waited for. A writer writes all it is given or fails
// (platform::Writer), so a short write surfaces as the writer's error.
CopyResult CopyWithContext(const base::Context& ctx, platform::Writer& writer,
                           platform::Reader& reader);

// Waits until n more bytes are due under the context's budget; nothing without a budget, for
// n <= 0 or without a byte limit. Fails only with the context's error when it ends meanwhile.
[[nodiscard]] base::Error WaitBytes(const base::Context& ctx, std::int64_t n);
// The same for one more file.
[[nodiscard]] base::Error WaitFile(const base::Context& ctx);
// Whether the per-file flush to stable storage is left out (a budget is attached).
bool SkipFileSync(const base::Context& ctx);

// A writer that hashes and counts what passes through it with SHA-256, forwarding it to an inner
// writer when there is one: copying, counting and hashing share one pass.
class HashingWriter : public platform::Writer {
 public:
  explicit HashingWriter(platform::Writer* inner = nullptr) : inner_(inner) {}
  base::Error Write(std::string_view data) override;
  // The digest of everything written; the hash starts over afterwards.
  base::Sha256Digest Finish() { return hash_.Finish(); }
  // The bytes the inner writer took (all written bytes without one).
  std::int64_t Written() const { return written_; }

 private:
  platform::Writer* inner_;
  base::Sha256 hash_;
  std::int64_t written_ = 0;
};

// A reader that hashes and counts what is read through it.
class HashingReader : public platform::Reader {
 public:
  explicit HashingReader(platform::Reader& inner) : inner_(inner) {}
  base::Result<size_t> Read(std::span<char> buf) override;
  base::Sha256Digest Finish() { return hash_.Finish(); }
  std::int64_t Read() const { return read_; }

 private:
  platform::Reader& inner_;
  base::Sha256 hash_;
  std::int64_t read_ = 0;
};

// A reader that ends after limit bytes of its inner reader (as if the input ended there).
class LimitedReader : public platform::Reader {
 public:
  LimitedReader(platform::Reader& inner, std::int64_t limit) : inner_(inner), left_(limit) {}
  base::Result<size_t> Read(std::span<char> buf) override;

 private:
  platform::Reader& inner_;
  std::int64_t left_;
};

// A reader that fails with the context's error once the context has ended, checked before every
// read of its inner reader: a copy loop that takes no context (privatefs::Root::WriteReader) stops
// within one buffer.
class ContextReader : public platform::Reader {
 public:
  ContextReader(const base::Context& ctx, platform::Reader& inner) : ctx_(ctx), inner_(inner) {}
  base::Result<size_t> Read(std::span<char> buf) override;

 private:
  const base::Context& ctx_;
  platform::Reader& inner_;
};

// Reads r to its end, dropping what it reads.
[[nodiscard]] base::Error Drain(platform::Reader& r);

}  // namespace torvelin::nativebackup
