#include "internal/targz/tar_writer.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "internal/targz/tar_format_internal.h"
#include "internal/targz/tar_reader.h"

namespace torvelin::targz {

using base::Error;

namespace {

// The largest value of an 11-digit octal field.
constexpr std::int64_t kMaxOctal11 = 077777777777;
// The magic and version fields: "ustar", NUL, "00".
constexpr std::array<char, 8> kUstarMagic = {'u', 's', 't', 'a', 'r', '\0', '0', '0'};
// The name of the extended header block; readers take the member's name from its records.
constexpr std::string_view kPaxHeaderName = "././@PaxHeader";

bool IsASCII(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Where a name goes in the ustar fields: all of it in name, or a prefix and a rest split at a
// "/". False when it does not fit.
bool SplitUstarName(std::string_view name, std::string_view& prefix, std::string_view& rest) {
  if (!IsASCII(name)) return false;
  if (name.size() <= kNameLen) {
    prefix = {};
    rest = name;
    return true;
  }
  // The shortest rest that fits leaves the most room for the prefix; the split "/" is dropped.
  for (size_t i = name.size() - std::min(name.size(), kNameLen + 1); i < name.size(); ++i) {
    if (name[i] != '/') continue;
    if (i == 0 || i > kPrefixLen || i + 1 == name.size()) continue;
    prefix = name.substr(0, i);
    rest = name.substr(i + 1);
    return rest.size() <= kNameLen;
  }
  return false;
}

void PutOctal(char* field, size_t width, std::int64_t v) {
  // width - 1 digits, zero-padded, then a NUL.
  const std::string digits = fmt::format("{:0{}o}", v, width - 1);
  std::memcpy(field, digits.data(), width - 1);
  field[width - 1] = '\0';
}

// One PAX record: "<len> <key>=<value>\n", len counting the whole record with its own digits.
std::string PaxRecord(std::string_view key, std::string_view value) {
  const size_t body = 1 + key.size() + 1 + value.size() + 1;  // " key=value\n"
  size_t len = body + 1;
  while (std::to_string(len).size() + body != len) len = std::to_string(len).size() + body;
  return fmt::format("{} {}={}\n", len, key, value);
}

std::array<char, kTarBlock> Header(std::string_view prefix, std::string_view name, char type,
                                   std::uint32_t mode, std::int64_t size, std::int64_t mtime) {
  std::array<char, kTarBlock> blk{};
  // copy, not memcpy: an empty view may have no data pointer at all.
  std::copy_n(name.data(), std::min(name.size(), kNameLen), blk.data() + kNameOff);
  PutOctal(blk.data() + kModeOff, kModeLen, mode & 07777);
  PutOctal(blk.data() + kUidOff, kIdLen, 0);
  PutOctal(blk.data() + kGidOff, kIdLen, 0);
  PutOctal(blk.data() + kSizeOff, kSizeLen, size);
  PutOctal(blk.data() + kMtimeOff, kMtimeLen, mtime);
  blk[kTypeOff] = type;
  std::copy_n(kUstarMagic.data(), kUstarMagic.size(), blk.data() + kMagicOff);
  PutOctal(blk.data() + kDevMajorOff, kIdLen, 0);
  PutOctal(blk.data() + kDevMinorOff, kIdLen, 0);
  std::copy_n(prefix.data(), std::min(prefix.size(), kPrefixLen), blk.data() + kPrefixOff);
  // Six octal digits, a NUL and a space.
  const std::string sum = fmt::format("{:06o}", TarChecksum(blk.data(), false));
  std::memcpy(blk.data() + kChksumOff, sum.data(), 6);
  blk[kChksumOff + 6] = '\0';
  blk[kChksumOff + 7] = ' ';
  return blk;
}

constexpr std::array<char, kTarBlock> kZeroBlock{};

}  // namespace

Error TarWriter::Fail(Error err) {
  if (!err_) err_ = std::move(err);
  return err_;
}

Error TarWriter::FinishMember() {
  if (remaining_ > 0) {
    return Fail(base::Errorf("archive/tar: missed writing {} bytes", remaining_));
  }
  if (pad_ > 0) {
    if (Error err = out_.Write(std::string_view(kZeroBlock.data(), static_cast<size_t>(pad_)))) {
      return Fail(err);
    }
    pad_ = 0;
  }
  return {};
}

Error TarWriter::WriteHeader(const TarEntry& e) {
  if (err_) return err_;
  if (closed_) return Fail(base::NewError("archive/tar: write after close"));
  TV_TRY_ERR(FinishMember());
  if ((e.Typeflag != '0' && e.Typeflag != '5') || e.Size < 0 ||
      (e.Typeflag == '5' && e.Size != 0) || e.Name.empty() ||
      e.Name.find('\0') != std::string::npos) {
    return Fail(ErrTarHeader);
  }
  std::string pax;
  std::string_view prefix, rest;
  if (!SplitUstarName(e.Name, prefix, rest)) {
    pax += PaxRecord("path", e.Name);
    prefix = {};
    rest = std::string_view(e.Name).substr(0, std::min(e.Name.size(), kNameLen));
    // The ustar name field of a PAX member is a fallback for old readers; keep it ASCII.
    if (!IsASCII(rest)) rest = {};
  }
  std::int64_t size_field = e.Size;
  if (e.Size > kMaxOctal11) {
    pax += PaxRecord("size", std::to_string(e.Size));
    size_field = 0;
  }
  std::int64_t mtime_field = e.ModTime;
  if (e.ModTime < 0 || e.ModTime > kMaxOctal11) {
    pax += PaxRecord("mtime", std::to_string(e.ModTime));
    mtime_field = std::clamp<std::int64_t>(e.ModTime, 0, kMaxOctal11);
  }
  if (!pax.empty()) {
    const auto size = static_cast<std::int64_t>(pax.size());
    const auto x = Header({}, kPaxHeaderName, 'x', 0, size, mtime_field);
    pax.append(static_cast<size_t>(TarPadding(size)), '\0');
    if (Error err = out_.Write(std::string_view(x.data(), x.size()))) return Fail(err);
    if (Error err = out_.Write(pax)) return Fail(err);
  }
  const auto blk = Header(prefix, rest, e.Typeflag, e.Mode, size_field, mtime_field);
  if (Error err = out_.Write(std::string_view(blk.data(), blk.size()))) return Fail(err);
  remaining_ = e.Size;
  pad_ = TarPadding(e.Size);
  return {};
}

Error TarWriter::Write(std::string_view data) {
  if (err_) return err_;
  if (closed_) return Fail(base::NewError("archive/tar: write after close"));
  if (static_cast<std::int64_t>(data.size()) > remaining_) return Fail(ErrTarWriteTooLong);
  if (Error err = out_.Write(data)) return Fail(err);
  remaining_ -= static_cast<std::int64_t>(data.size());
  return {};
}

Error TarWriter::Close() {
  if (err_) return err_;
  if (closed_) return {};
  TV_TRY_ERR(FinishMember());
  closed_ = true;
  for (int i = 0; i < 2; ++i) {
    if (Error err = out_.Write(std::string_view(kZeroBlock.data(), kZeroBlock.size()))) {
      return Fail(err);
    }
  }
  return {};
}

}  // namespace torvelin::targz
