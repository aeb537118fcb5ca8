/*
 * Checks the text fields of records, hashes payloads under a tag and reads record files with a
 * size limit. ReadRecordIn and ForEachRecordIn open the directory once and pass its descriptor to
 * ReadRecordAt, so a directory renamed meanwhile does not redirect the reads. ReadRecordAt reports
 * a refused node through Unsafe and other failures through Err; a caller must look at both before
 * it uses Data.
 */
#include "internal/remote/outbound/durable_record.h"

#include <fcntl.h>

#include <cerrno>

#include "internal/base/encoding.h"
#include "internal/base/paths.h"
#include "internal/platform/dir_fd.h"
#include "internal/platform/file.h"
#include "internal/platform/node.h"

namespace torvelin::remote::outbound {

bool ValidateWatermarkDigest(std::string_view s) { return base::IsLowerHexDigest(s); }

bool PrintableText(std::string_view s, size_t max) {
  if (s.empty() || s.size() > max) return false;
  // Bytes below 0x80 always decode as themselves, so a control character can only be one.
  for (unsigned char c : s) {
    // The loop variable is unsigned: as a signed char, a byte from 0x80 up would be negative and
    // fail the test against 0x20.
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

bool SingleLineText(std::string_view s, size_t max) {
  if (s.empty() || s.size() > max) return false;
  // The length 3 is given because the set starts with a zero byte; taken as a C string it would be
  // empty and match nothing.
  return s.find_first_of(std::string_view("\0\r\n", 3)) == std::string_view::npos;
}

std::string LowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string DomainHashHex(std::string_view tag, std::string_view payload) {
  auto d = remote::inboundstore::DomainSha256(tag, payload);
  return base::HexEncode(std::span<const uint8_t>(d.data(), d.size()));
}

RecordFile ReadRecordAt(int dirfd, std::string_view name, size_t ceiling) {
  RecordFile out;
  // The type and size are checked before the open, so a FIFO or device found here is refused
  // without being opened.
  auto info = platform::StatBeneath(dirfd, name);
  if (!info) {
    out.Err = info.error();
    return out;
  }
  auto bad_size = [&](int64_t size) { return size <= 0 || static_cast<uint64_t>(size) > ceiling; };
  if (!info->IsRegular() || bad_size(info->Size)) {
    out.Unsafe = true;
    return out;
  }
  // O_NONBLOCK: a FIFO swapped in after the stat must not hang the open.
  auto fd = platform::OpenBeneath(dirfd, name, O_RDONLY | O_NONBLOCK);
  if (!fd) {
    if (base::Is(fd.error(), base::ErrNotExist)) {
      out.Err = fd.error();
    } else {
      out.Unsafe = true;  // a link swapped in (ELOOP) or another node that cannot be opened
    }
    return out;
  }
  auto now = platform::StatFd(fd->get(), name);
  if (!now) {
    out.Err = now.error();
    return out;
  }
  // The checks are repeated on the open descriptor. A file put in place between the stat and the
  // open is another node and is refused, even when it is regular and of a valid size.
  if (!now->IsRegular() || !now->SameNode(*info) || bad_size(now->Size)) {
    out.Unsafe = true;
    return out;
  }
  platform::File file(std::move(*fd), std::string(name));
  auto data = platform::ReadLimited(file, static_cast<int64_t>(ceiling));
  if (!data) {
    out.Err = data.error();
    return out;
  }
  // The file may have been cut after the second stat, so the length really read counts: zero bytes
  // are Unsafe, not an empty record.
  if (bad_size(static_cast<int64_t>(data->size()))) {
    out.Unsafe = true;
    return out;
  }
  out.Data = std::move(*data);
  return out;
}

RecordFile ReadRecordIn(const std::string& dir, std::string_view name, size_t ceiling) {
  auto fd = platform::OpenDirPath(dir);
  if (!fd) {
    RecordFile out;
    out.Err = fd.error();
    return out;
  }
  return ReadRecordAt(fd->get(), name, ceiling);
}

base::Error ForEachRecordIn(
    const std::string& dir, size_t ceiling, const base::Error& unsafe,
    const std::function<base::Error(std::string_view name, const std::string& data)>& each) {
  auto fd = platform::OpenDirPath(dir);
  if (!fd) return base::Is(fd.error(), base::ErrNotExist) ? base::Error{} : fd.error();
  platform::DirListing list = platform::ReadDirFd(fd->get());
  if (list.Err) return list.Err;
  for (const platform::DirEntry& e : list.Entries) {
    if (e.Kind == platform::NodeKind::kDirectory || base::filepath::Ext(e.Name) != ".json") {
      continue;
    }
    RecordFile f = ReadRecordAt(fd->get(), e.Name, ceiling);
    if (f.Unsafe || (f.Err && base::Is(f.Err, base::ErrNotExist))) return unsafe;
    if (f.Err) return f.Err;
    if (base::Error err = each(e.Name, f.Data)) return err;
  }
  return {};
}

}  // namespace torvelin::remote::outbound
