/*
 * Walks a tar stream strictly forward, one 512-byte block at a time. Next reads header blocks,
 * folds extension records into the member that follows them and sets remaining_ and pad_;
 * BodyReader then counts remaining_ down as the caller reads. The next call to Next skips whatever
 * is left of both, so the source stands at a header boundary before a block is parsed. A body must
 * therefore be read before Next is called again.
 */
#include "internal/targz/tar_reader.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <map>
#include <string_view>

#include "internal/targz/gzip.h"
#include "internal/targz/tar_format_internal.h"

namespace torvelin::targz {

using base::Error;
using base::Result;

namespace {

// Extended-header and long-name records larger than this are refused.
constexpr std::int64_t kMaxSpecialFileSize = 1 << 20;

// Reads exactly buf.size() bytes unless the input ends; returns the count.
Result<size_t> ReadFull(platform::Reader& r, std::span<char> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    TV_ASSIGN_OR_RETURN(size_t n, r.Read(buf.subspan(got)));
    // A source may return fewer bytes than asked for, so only a zero count ends the loop.
    if (n == 0) break;
    got += n;
  }
  return got;
}

// A field filled to its full width has no NUL, for example a name of exactly 100 bytes; then all n
// bytes count.
std::string_view CString(const char* p, size_t n) {
  const void* nul = std::memchr(p, '\0', n);
  return std::string_view(p, nul ? static_cast<const char*>(nul) - p : n);
}

// An octal field (NULs and spaces around it allowed) or a base-256 one (high bit set).
Result<std::int64_t> ParseNumeric(const char* p, size_t n) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  // Base-256 is big-endian two's complement, with 0x40 in the first byte as the sign. Negative
  // values are gathered inverted and flipped back at the end: twelve 0xff bytes give v = 0 and so
  // -1. A field of 0x80, zeros, 0x01, 0x00 gives 256.
  if (n > 0 && (u[0] & 0x80) != 0) {
    bool neg = (u[0] & 0x40) != 0;
    std::uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) {
      unsigned char c = neg ? static_cast<unsigned char>(~u[i]) : u[i];
      if (i == 0) c &= 0x7f;
      // Another shift by 8 would push set bits out of the top, so the value is refused before they
      // are lost.
      if ((v >> 56) != 0) return std::unexpected(ErrTarHeader);
      v = (v << 8) | c;
    }
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::unexpected(ErrTarHeader);
    }
    return neg ? ~static_cast<std::int64_t>(v) : static_cast<std::int64_t>(v);
  }
  std::string_view s(p, n);
  while (!s.empty() && (s.front() == ' ' || s.front() == '\0')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.remove_suffix(1);
  // A field of only NULs and spaces has no digits left and reads as 0.
  std::int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '7') return std::unexpected(ErrTarHeader);
    // The largest v let through is 2^60 - 1; times 8 plus 7 that is 2^63 - 1, which just fits.
    if (v > (std::numeric_limits<std::int64_t>::max() >> 3)) return std::unexpected(ErrTarHeader);
    v = v * 8 + (c - '0');
  }
  return v;
}

bool ChecksumOK(const std::array<char, kTarBlock>& blk) {
  auto stored = ParseNumeric(blk.data() + kChksumOff, kChksumLen);
  if (!stored) return false;
  // The two sums differ only when a byte is 0x80 or above: 0x80 itself adds 128 unsigned but -128
  // signed.
  return *stored == TarChecksum(blk.data(), false) || *stored == TarChecksum(blk.data(), true);
}

bool AllZero(const std::array<char, kTarBlock>& blk) {
  return std::all_of(blk.begin(), blk.end(), [](char c) { return c == '\0'; });
}

// Parses PAX extended-header records: "<len> <key>=<value>\n" each.
Result<std::map<std::string, std::string>> ParsePAX(std::string_view s) {
  std::map<std::string, std::string> out;
  while (!s.empty()) {
    size_t sp = s.find(' ');
    if (sp == std::string_view::npos || sp == 0) return std::unexpected(ErrTarHeader);
    std::int64_t len = 0;
    for (char c : s.substr(0, sp)) {
      // Testing len before it grows keeps a long run of digits from overflowing; it can reach at
      // most 167772169 here, and the check against s.size() follows.
      if (c < '0' || c > '9' || len > (1 << 24)) return std::unexpected(ErrTarHeader);
      len = len * 10 + (c - '0');
    }
    // len counts its own digits, the space and the newline. For "12 path=a/b\n", sp is 2 and rec
    // becomes the 9 bytes "path=a/b\n".
    if (len <= static_cast<std::int64_t>(sp) + 1 || len > static_cast<std::int64_t>(s.size())) {
      return std::unexpected(ErrTarHeader);
    }
    std::string_view rec = s.substr(sp + 1, static_cast<size_t>(len) - sp - 1);
    s.remove_prefix(static_cast<size_t>(len));
    if (rec.empty() || rec.back() != '\n') return std::unexpected(ErrTarHeader);
    rec.remove_suffix(1);
    // The first '=' splits the record, so a value may itself contain '='.
    size_t eq = rec.find('=');
    if (eq == std::string_view::npos || eq == 0) return std::unexpected(ErrTarHeader);
    std::string key(rec.substr(0, eq));
    if (key.find('\0') != std::string::npos) return std::unexpected(ErrTarHeader);
    // When a key repeats, the last record wins.
    out[key] = std::string(rec.substr(eq + 1));
  }
  return out;
}

}  // namespace

Result<std::optional<TarHeader>> TarReader::Next() {
  // After 200 bytes read of a 700-byte body, 500 remain and the padding is 324 (1024 - 700), so
  // 824 bytes are skipped.
  TV_TRY(Skip(remaining_ + pad_));
  remaining_ = pad_ = 0;
  if (end_) return std::nullopt;
  std::optional<std::map<std::string, std::string>> pax;
  std::optional<std::string> long_name;
  std::array<char, kTarBlock> blk;
  while (true) {
    TV_ASSIGN_OR_RETURN(size_t n, ReadFull(src_, blk));
    // Running out of input is a clean end only between members. With an extension record pending,
    // the member it describes is missing, and the short read below reports that.
    if (n == 0 && !pax && !long_name) {
      end_ = true;
      return std::nullopt;
    }
    if (n < kTarBlock) return std::unexpected(ErrUnexpectedEOF);
    // Must come before the checksum test, which a zero block fails: its stored sum is 0, while
    // eight checksum bytes counted as spaces give 256.
    if (AllZero(blk)) {
      TV_ASSIGN_OR_RETURN(size_t m, ReadFull(src_, blk));
      if (m < kTarBlock) return std::unexpected(ErrUnexpectedEOF);
      if (!AllZero(blk) || pax || long_name) return std::unexpected(ErrTarHeader);
      end_ = true;
      return std::nullopt;
    }
    if (!ChecksumOK(blk)) return std::unexpected(ErrTarHeader);
    const char type = blk[kTypeOff];
    TV_ASSIGN_OR_RETURN(std::int64_t size, ParseNumeric(blk.data() + kSizeOff, kSizeLen));
    // A 'K' record is read past and dropped; its data is not used for the header.
    if (type == 'x' || type == 'L' || type == 'K') {
      if (size < 0) return std::unexpected(ErrTarHeader);
      if (size > kMaxSpecialFileSize) return std::unexpected(ErrTarFieldTooLong);
      std::string data(static_cast<size_t>(size), '\0');
      TV_ASSIGN_OR_RETURN(size_t got, ReadFull(src_, data));
      if (got < data.size()) return std::unexpected(ErrUnexpectedEOF);
      TV_TRY(Skip(TarPadding(size)));
      if (type == 'x') {
        TV_ASSIGN_OR_RETURN(auto records, ParsePAX(data));
        // A second 'x' block before the same member replaces the first one's records as a whole.
        pax = std::move(records);
      } else if (type == 'L') {
        long_name = std::string(CString(data.data(), data.size()));
      }
      continue;
    }
    TarHeader h;
    h.Typeflag = type;
    h.Size = size;
    h.Name = std::string(CString(blk.data() + kNameOff, kNameLen));
    const std::string_view magic(blk.data() + kMagicOff, 6), version(blk.data() + kVersionOff, 2);
    // GNU headers carry a different magic and use the prefix area for other fields, so the prefix
    // is joined only for true ustar.
    if (magic == std::string_view("ustar\0", 6) && version == "00") {
      std::string_view prefix = CString(blk.data() + kPrefixOff, kPrefixLen);
      if (!prefix.empty()) h.Name = std::string(prefix) + "/" + h.Name;
    }
    // Applied before the PAX records, so a PAX "path" overrides a GNU long name, and both override
    // the ustar fields.
    if (long_name) h.Name = *long_name;
    if (pax) {
      for (const auto& [key, value] : *pax) {
        if (key == "path") {
          h.Name = value;
        } else if (key == "size") {
          std::int64_t v = 0;
          if (value.empty()) return std::unexpected(ErrTarHeader);
          for (char c : value) {
            // The bound leaves room for v * 10 + 9, so the sum cannot overflow whatever the digit.
            if (c < '0' || c > '9' || v > (std::numeric_limits<std::int64_t>::max() - 9) / 10) {
              return std::unexpected(ErrTarHeader);
            }
            v = v * 10 + (c - '0');
          }
          // Replaces the header's size before remaining_ and pad_ are derived from it; otherwise
          // the next header would be looked for at the wrong offset.
          h.Size = v;
        } else if (key.starts_with("GNU.sparse.")) {
          return std::unexpected(ErrTarSparse);
        }
      }
    }
    if (type == 'S') return std::unexpected(ErrTarSparse);
    // Only regular files carry a body the caller reads; other types are refused by the
    // caller before it asks for the next header.
    if ((type == '0' || type == '\0' || type == '7') && h.Size > 0) {
      remaining_ = h.Size;
      pad_ = TarPadding(h.Size);
    }
    return h;
  }
}

Result<size_t> TarReader::BodyReader::Read(std::span<char> buf) {
  if (t_.remaining_ == 0 || buf.empty()) return 0;
  // Clipped to the body, so a large buffer cannot swallow the padding or the next header.
  size_t want = static_cast<size_t>(std::min<std::int64_t>(buf.size(), t_.remaining_));
  TV_ASSIGN_OR_RETURN(size_t n, t_.src_.Read(buf.subspan(0, want)));
  // remaining_ is still above zero here, so a zero count means the archive was cut short.
  if (n == 0) return std::unexpected(ErrUnexpectedEOF);
  t_.remaining_ -= static_cast<std::int64_t>(n);
  return n;
}

// The source is only read forward, so skipping means reading and discarding: 10000 bytes take at
// least two reads, 8192 and 1808.
Error TarReader::Skip(std::int64_t n) {
  std::array<char, kTarBlock * 16> buf;
  while (n > 0) {
    size_t want = static_cast<size_t>(std::min<std::int64_t>(buf.size(), n));
    TV_ASSIGN_OR_RETURN_ERR(size_t got, src_.Read(std::span<char>(buf.data(), want)));
    if (got == 0) return ErrUnexpectedEOF;
    n -= static_cast<std::int64_t>(got);
  }
  return {};
}

}  // namespace torvelin::targz
