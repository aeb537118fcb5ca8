#pragma once
// A writer of POSIX tar streams that hold regular files and directories.

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/platform/file.h"

namespace torvelin::targz {

inline const base::Error ErrTarWriteTooLong = base::NewError("archive/tar: write too long");

// One member to write. Name is written exactly as given (a directory gets no "/" added).
struct TarEntry {
  std::string Name;
  char Typeflag = '0';       // '0' regular file or '5' directory
  std::uint32_t Mode = 0;    // permission bits
  std::int64_t Size = 0;     // body bytes; 0 for a directory
  std::int64_t ModTime = 0;  // Unix seconds
};

// Each member gets a ustar header when its name, size and time fit the ustar fields (an ASCII
// name of up to 100 bytes, or one split at a "/" into a prefix of up to 155 and a rest of up to
// 100; size and time of up to 11 octal digits, time not negative), and a PAX extended header in
// front of it carrying whatever does not fit. No owner names or numbers (both 0), no link target,
// no device numbers, no access or change times. Close writes the end-of-archive marker (two zero
// blocks) and nothing after it. After a failure the stream is incomplete and the writer refuses
// further work.
class TarWriter final : public platform::Writer {
 public:
  explicit TarWriter(platform::Writer& out) : out_(out) {}
  TarWriter(const TarWriter&) = delete;
  TarWriter& operator=(const TarWriter&) = delete;

  // Starts a member; the previous member's body must be complete ("archive/tar: missed writing
  // N bytes"). Types other than '0' and '5', a negative size, a directory with a body and an
  // empty name or one holding NUL are refused (ErrTarHeader).
  [[nodiscard]] base::Error WriteHeader(const TarEntry& entry);
  // Body bytes of the current member; more than its size fails with ErrTarWriteTooLong.
  base::Error Write(std::string_view data) override;
  // Completes the last member and writes the end-of-archive marker.
  [[nodiscard]] base::Error Close();

 private:
  [[nodiscard]] base::Error FinishMember();
  base::Error Fail(base::Error err);

  platform::Writer& out_;
  std::int64_t remaining_ = 0;
  std::int64_t pad_ = 0;
  bool closed_ = false;
  base::Error err_;
};

}  // namespace torvelin::targz
