#pragma once
// A strict reader of POSIX tar streams.

#include <cstdint>
#include <optional>
#include <string>

#include "internal/base/error.h"
#include "internal/platform/file.h"

namespace torvelin::targz {

inline const base::Error ErrTarHeader = base::NewError("archive/tar: invalid tar header");
inline const base::Error ErrTarFieldTooLong = base::NewError("archive/tar: header field too long");
inline const base::Error ErrTarSparse =
    base::NewError("archive/tar: sparse members are not supported");

// What a reader tells of one member. Typeflag is the header's type byte as it stands ('0' or
// '\0' a regular file, '5' a directory, '1' a hard link, '2' a symbolic link, ...).
struct TarHeader {
  std::string Name;
  char Typeflag = '0';
  std::int64_t Size = 0;
};

// Reads ustar, PAX and GNU headers, with PAX extended headers and GNU long names merged into the
// member they describe. The archive ends with two zero blocks, or where the input ends at a
// header boundary; nothing after the end marker is read. Sparse members (type 'S' or GNU sparse
// PAX records) fail with ErrTarSparse; global headers ('g') are returned for the caller to refuse.
// Extended headers and long names above 1 MiB fail with ErrTarFieldTooLong.
class TarReader {
 public:
  explicit TarReader(platform::Reader& src) : src_(src), body_(*this) {}
  TarReader(const TarReader&) = delete;
  TarReader& operator=(const TarReader&) = delete;

  // The next member's header, nullopt at the end of the archive. The previous member's body is
  // skipped when it was not read.
  base::Result<std::optional<TarHeader>> Next();

  // The current member's body: exactly its size (regular and contiguous files; nothing for the
  // other types), then the end. An input that ends early fails with ErrUnexpectedEOF.
  platform::Reader& Body() { return body_; }

 private:
  class BodyReader final : public platform::Reader {
   public:
    explicit BodyReader(TarReader& t) : t_(t) {}
    base::Result<size_t> Read(std::span<char> buf) override;

   private:
    TarReader& t_;
  };

  [[nodiscard]] base::Error Skip(std::int64_t n);

  platform::Reader& src_;
  BodyReader body_;
  std::int64_t remaining_ = 0;
  std::int64_t pad_ = 0;
  bool end_ = false;
};

}  // namespace torvelin::targz
