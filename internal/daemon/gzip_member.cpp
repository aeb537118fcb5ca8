/*
 * Writes and reads gzip members as streams through zlib, hashing the uncompressed bytes on the
 * way. The writer returns the digest of what it compressed, and the reader computes the same kind
 * of digest per member, so the two can be compared without unpacking to disk. Both work in
 * fixed-size chunks, so memory use does not grow with the size of a log or archive.
 */
#include "internal/daemon/gzip_member.h"

#include <zlib.h>

#include <array>

namespace torvelin::daemon {

namespace {

constexpr size_t kChunk = 64 * 1024;

// zlib leaves msg null for some failures; the generic text for the return code is used then.
base::Error ZlibError(std::string_view what, const z_stream& zs, int rc) {
  return base::NewError(fmt::format("gzip: {}: {}", what, zs.msg != nullptr ? zs.msg : zError(rc)));
}

}  // namespace

base::Result<base::Sha256Digest> WriteGzipMember(platform::Writer& out, platform::Reader& src,
                                                 const std::string& name, int64_t mtime_unix) {
  z_stream zs{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own
  // format.
  if (deflateInit2(&zs, Z_BEST_SPEED, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return std::unexpected(base::NewError("gzip: cannot start compression"));
  }
  struct Ender {
    z_stream* Zs;
    ~Ender() { deflateEnd(Zs); }
  } ender{&zs};
  std::string header_name = name;  // zlib reads it while the header is written
  gz_header head{};
  head.name = reinterpret_cast<Bytef*>(header_name.data());
  // A negative time would wrap in the unsigned field, so it becomes 0, which gzip reads as no time
  // available.
  head.time = static_cast<uLong>(mtime_unix > 0 ? mtime_unix : 0);
  head.os = 255;  // operating system "unknown" (RFC 1952)
  if (deflateSetHeader(&zs, &head) != Z_OK) {
    return std::unexpected(base::NewError("gzip: cannot set header"));
  }

  base::Sha256 hash;
  std::vector<char> in(kChunk);
  std::vector<char> buf(kChunk);
  bool eof = false;
  while (true) {
    // Input is read only once the previous chunk is used up, because zlib still points into the
    // buffer. After the end of the source, Z_FINISH is repeated until Z_STREAM_END, as the
    // remaining output may need several rounds.
    if (!eof && zs.avail_in == 0) {
      TV_ASSIGN_OR_RETURN(size_t n, src.Read(in));
      if (n == 0) {
        eof = true;
      } else {
        hash.Update(std::string_view(in.data(), n));
        zs.next_in = reinterpret_cast<Bytef*>(in.data());
        zs.avail_in = static_cast<uInt>(n);
      }
    }
    zs.next_out = reinterpret_cast<Bytef*>(buf.data());
    zs.avail_out = static_cast<uInt>(buf.size());
    int rc = deflate(&zs, eof ? Z_FINISH : Z_NO_FLUSH);
    if (rc == Z_STREAM_ERROR) return std::unexpected(ZlibError("compress", zs, rc));
    size_t produced = buf.size() - zs.avail_out;
    if (produced > 0) TV_TRY(out.Write(std::string_view(buf.data(), produced)));
    if (rc == Z_STREAM_END) break;
  }
  return hash.Finish();
}

base::Result<std::vector<GzipMemberID>> ReadGzipMemberIDs(platform::Reader& archive) {
  std::vector<GzipMemberID> ids;
  z_stream zs{};
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) {
    return std::unexpected(base::NewError("gzip: cannot start decompression"));
  }
  struct Ender {
    z_stream* Zs;
    ~Ender() { inflateEnd(Zs); }
  } ender{&zs};

  std::vector<char> in(kChunk);
  std::vector<char> out(kChunk);
  bool eof = false;
  // Leaves unread input in place: one chunk can hold the end of a member and the start of the
  // next, and refilling early would lose those bytes.
  auto fill = [&]() -> base::Error {
    if (zs.avail_in > 0 || eof) return {};
    TV_ASSIGN_OR_RETURN_ERR(size_t n, archive.Read(in));
    if (n == 0) eof = true;
    zs.next_in = reinterpret_cast<Bytef*>(in.data());
    zs.avail_in = static_cast<uInt>(n);
    return {};
  };

  for (;;) {
    // A new member starts only where at least one byte remains.
    TV_TRY(fill());
    if (zs.avail_in == 0 && eof) break;
    // The reset clears the decoding state but keeps next_in and avail_in, so decoding goes on
    // right after the previous member's trailer.
    if (inflateReset(&zs) != Z_OK) return std::unexpected(ZlibError("reset", zs, Z_STREAM_ERROR));
    std::array<Bytef, 1024> name{};
    gz_header head{};
    head.name = name.data();
    // One byte is held back so that the zeroed array stays terminated; a longer name is cut to
    // 1,023 bytes.
    head.name_max = static_cast<uInt>(name.size() - 1);
    if (inflateGetHeader(&zs, &head) != Z_OK) {
      return std::unexpected(base::NewError("gzip: cannot read header"));
    }
    base::Sha256 hash;
    for (;;) {
      TV_TRY(fill());
      if (zs.avail_in == 0 && eof) return std::unexpected(base::NewError("unexpected EOF"));
      zs.next_out = reinterpret_cast<Bytef*>(out.data());
      zs.avail_out = static_cast<uInt>(out.size());
      int rc = inflate(&zs, Z_NO_FLUSH);
      size_t produced = out.size() - zs.avail_out;
      if (produced > 0) hash.Update(std::string_view(out.data(), produced));
      if (rc == Z_STREAM_END) break;
      // Z_BUF_ERROR only means that no progress was possible this round, so the loop goes on with
      // more input or a fresh output buffer.
      if (rc != Z_OK && rc != Z_BUF_ERROR)
        return std::unexpected(ZlibError("invalid data", zs, rc));
    }
    std::string member_name(reinterpret_cast<const char*>(name.data()));
    // A member without a name is still decompressed in full, since that is how the start of the
    // next one is found.
    if (!member_name.empty()) ids.push_back(GzipMemberID{std::move(member_name), hash.Finish()});
  }
  return ids;
}

}  // namespace torvelin::daemon
