/*
 * Appends audit records as JSON lines to a live log in a folder beside the store root, packs a
 * grown log into a gzip archive named by its time and SHA-256, and deletes aged or redundant
 * archives. The entry points that touch the disk go through WithAuditLock, which hands its step a
 * descriptor of the log folder; the functions ending in Locked rely on that lock being held.
 * Rotation puts the archive in place first and empties the live log last, so an interruption in
 * between leaves the records in both. A later run then finds the same archive again by its name,
 * or drops it as a copy of the live log's beginning.
 */
#include "internal/secrets/audit_log.h"

#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "internal/base/encoding.h"
#include "internal/base/hash.h"
#include "internal/base/paths.h"
#include "internal/filelock/lock.h"
#include "internal/platform/dir_fd.h"
#include "internal/platform/file.h"
#include "internal/platform/owner_access.h"
#include "internal/privatefs/root.h"

namespace torvelin::secrets {
namespace {

using base::Errorf;
using base::W;

constexpr size_t kChunk = 64 * 1024;
constexpr auto kLockWait = std::chrono::seconds(30);
const base::Error ErrUnexpectedEOF = base::NewError("unexpected EOF");

// The capture group is the digest, which CleanupRedundantLocked compares with the live log. The
// field widths must stay in step with ArchiveName, or new archives would no longer be pruned.
const RE2& ArchivePattern() {
  static const RE2 kRe(R"(^secrets-audit-[0-9]{8}T[0-9]{6}\.[0-9]{9}Z-([0-9a-f]{64})\.jsonl\.gz$)");
  return kRe;
}

// Ten digits are enough for the 32-bit number CreateAuditTemp puts in the name, whose largest
// value is 4294967295.
const RE2& TempPattern() {
  static const RE2 kRe(R"(^\.secrets-audit-[0-9]{1,10}\.jsonl\.gz\.tmp$)");
  return kRe;
}

// One lock for every Store of the process, whatever its root; the lock file orders processes.
std::mutex& AuditMutex() {
  static std::mutex m;
  return m;
}

// Runs step with the mutex and the lock file held. The mutex is not recursive, so a step must not
// call back into a function that takes this lock.
template <class Step>
base::Error WithAuditLock(const std::string& dir, Step&& step) {
  std::lock_guard guard(AuditMutex());
  // The lock file lives in this folder, so the folder has to exist before the lock can be taken.
  if (auto err =
          privatefs::EnsureDir(dir, privatefs::DirPolicy{privatefs::kDirPrivate, true, true})) {
    return err;
  }
  auto lock = filelock::Acquire(dir + "/" + std::string(kAuditLockName), kLockWait);
  if (!lock) return lock.error();
  auto dfd = platform::OpenDirPath(dir);
  // A folder that fails to open does not return early, so the lock is still closed explicitly. The
  // step's error wins over a close error, which is reported when the step succeeded.
  base::Error err = dfd ? step(dfd->get()) : dfd.error();
  base::Error close_err = lock->Close();
  return err ? err : close_err;
}

// The file information of a name of the log folder, which must be a regular file.
base::Result<platform::FileInfo> LstatRegular(int dfd, std::string_view name) {
  auto info = platform::StatBeneath(dfd, name);
  if (!info) return std::unexpected(info.error());
  if (!info->IsRegular()) {
    return std::unexpected(Errorf("secrets: unsafe non-regular audit path: {}", name));
  }
  return info;
}

base::Result<platform::File> OpenRead(int dfd, std::string_view name) {
  // With O_NONBLOCK, opening a FIFO put under this name returns at once instead of waiting for a
  // writer. The flag is cleared again before the reads.
  auto fd = platform::OpenBeneath(dfd, name, O_RDONLY | O_NONBLOCK);
  if (!fd) return std::unexpected(fd.error());
  if (auto err = platform::ClearNonblock(fd->get())) return std::unexpected(err);
  return platform::File(std::move(*fd), std::string(name));
}

// Compares the file node and not size or time, so callers that care about content changes check
// those separately.
bool SameFile(const platform::FileInfo& a, const platform::FileInfo& b) { return a.SameNode(b); }

// ---- gzip ---------------------------------------------------------------------------------------

struct GzipCopyResult {
  // Counts uncompressed bytes in both directions, so a result of GzipCopy can be compared with one
  // of GunzipHash.
  std::int64_t N = 0;
  std::string Digest;  // hex SHA-256 of the bytes read
};

// Compresses everything in `in` into `out` as one gzip member at the fastest level, with mtime
// (Unix seconds) and operating system 255 in its header and no file name.
base::Result<GzipCopyResult> GzipCopy(platform::File& in, platform::File& out, std::int64_t mtime) {
  z_stream zs{};
  // Window bits 15 plus 16 make zlib write a gzip header and trailer instead of its own wrapper.
  if (deflateInit2(&zs, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return std::unexpected(base::NewError("gzip: deflate init failed"));
  }
  struct End {
    z_stream& Zs;
    ~End() { deflateEnd(&Zs); }
  } end{zs};
  // zlib keeps a pointer to this header and reads it during the first deflate calls, so it must
  // live as long as the stream is being written.
  gz_header header{};
  // The gzip time field has 32 bits, and 0 stands for no time. A time of -1 or 4294967296 is
  // therefore stored as 0 rather than wrapped.
  header.time = mtime > 0 && mtime <= 0xffffffffLL ? static_cast<uLong>(mtime) : 0;
  header.os = 255;
  if (deflateSetHeader(&zs, &header) != Z_OK) {
    return std::unexpected(base::NewError("gzip: header failed"));
  }
  GzipCopyResult result;
  base::Sha256 sha;
  std::vector<char> inbuf(kChunk), outbuf(kChunk);
  // Drains the compressor into out. A completely filled output buffer may mean more is pending, so
  // the call is repeated; with Z_FINISH it goes on until the trailer is written.
  auto pump = [&](int flush) -> base::Error {
    int ret;
    do {
      zs.next_out = reinterpret_cast<Bytef*>(outbuf.data());
      zs.avail_out = static_cast<uInt>(outbuf.size());
      ret = deflate(&zs, flush);
      if (ret == Z_STREAM_ERROR) return base::NewError("gzip: deflate failed");
      size_t have = outbuf.size() - zs.avail_out;
      if (have > 0) {
        if (auto err = out.Write(std::string_view(outbuf.data(), have))) return err;
      }
    } while (zs.avail_out == 0 || (flush == Z_FINISH && ret != Z_STREAM_END));
    return {};
  };
  for (;;) {
    auto n = in.Read(std::span<char>(inbuf.data(), inbuf.size()));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    // The hash covers the plain bytes, not the compressed ones, so it can be checked against a
    // prefix of the live log later.
    sha.Update(std::string_view(inbuf.data(), *n));
    result.N += static_cast<std::int64_t>(*n);
    zs.next_in = reinterpret_cast<Bytef*>(inbuf.data());
    zs.avail_in = static_cast<uInt>(*n);
    if (auto err = pump(Z_NO_FLUSH)) return std::unexpected(err);
  }
  if (auto err = pump(Z_FINISH)) return std::unexpected(err);
  result.Digest = base::HexEncode(sha.Finish());
  return result;
}

// Decompresses every gzip member of `in`, giving the byte count and the hex SHA-256.
base::Result<GzipCopyResult> GunzipHash(platform::File& in) {
  z_stream zs{};
  if (inflateInit2(&zs, 15 + 16) != Z_OK) {
    return std::unexpected(base::NewError("gzip: inflate init failed"));
  }
  struct End {
    z_stream& Zs;
    ~End() { inflateEnd(&Zs); }
  } end{zs};
  GzipCopyResult result;
  base::Sha256 sha;
  std::vector<char> inbuf(kChunk), outbuf(kChunk);
  bool in_member = true;  // an empty file is no archive
  // zlib may hold output of input it has already taken; more input is read only once a call
  // left output space unused, so nothing pending is lost at the end of the file.
  bool wants_input = true;
  for (;;) {
    if (zs.avail_in == 0 && wants_input) {
      auto n = in.Read(std::span<char>(inbuf.data(), inbuf.size()));
      if (!n) return std::unexpected(n.error());
      if (*n == 0) break;
      zs.next_in = reinterpret_cast<Bytef*>(inbuf.data());
      zs.avail_in = static_cast<uInt>(*n);
    }
    in_member = true;
    zs.next_out = reinterpret_cast<Bytef*>(outbuf.data());
    zs.avail_out = static_cast<uInt>(outbuf.size());
    int ret = inflate(&zs, Z_NO_FLUSH);
    wants_input = zs.avail_out != 0;
    size_t have = outbuf.size() - zs.avail_out;
    sha.Update(std::string_view(outbuf.data(), have));
    result.N += static_cast<std::int64_t>(have);
    // The reset keeps unread input in place, so a following member continues from there.
    // Z_BUF_ERROR means that no progress was possible with the buffers given, not that the data is
    // corrupt.
    if (ret == Z_STREAM_END) {
      inflateReset(&zs);
      in_member = false;
    } else if (ret != Z_OK && ret != Z_BUF_ERROR) {
      return std::unexpected(
          Errorf("gzip: invalid data: {}", zs.msg != nullptr ? zs.msg : "inflate failed"));
    }
  }
  if (in_member) return std::unexpected(ErrUnexpectedEOF);
  result.Digest = base::HexEncode(sha.Finish());
  return result;
}

// The uncompressed length modulo 2^32 from an archive's gzip trailer.
base::Result<std::uint32_t> GzipISIZE(int dfd, std::string_view name,
                                      const platform::FileInfo& info) {
  // The trailer's last four bytes hold the length, so a shorter file cannot have one.
  if (info.Size < 4) return std::unexpected(ErrAuditArchiveTooShort);
  auto f = OpenRead(dfd, name);
  if (!f) return std::unexpected(f.error());
  unsigned char b[4];
  ssize_t n = ::pread(f->Fd(), b, 4, info.Size - 4);
  if (n != 4) {
    return std::unexpected(n < 0 ? base::PathError("read", name, errno) : ErrUnexpectedEOF);
  }
  // The bytes are little-endian: 10 27 00 00 in hex gives 0x2710, or 10000.
  return static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
         static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
}

// Equal modification time and equal content give an equal name, which is how a repeated rotation
// recognises its earlier archive. Fields are zero-padded: month 3 becomes 03 and 42 nanoseconds
// become 000000042.
std::string ArchiveName(const base::Time& mtime, std::string_view digest) {
  base::Time t = mtime.UTC();
  return fmt::format("secrets-audit-{:04d}{:02d}{:02d}T{:02d}{:02d}{:02d}.{:09d}Z-{}.jsonl.gz",
                     t.Year(), t.Month(), t.Day(), t.Hour(), t.Minute(), t.Second(), t.Nanosecond(),
                     digest);
}

// ---- Locked steps -------------------------------------------------------------------------------

base::Error ValidateArchive(int dfd, const std::string& name, std::string_view digest,
                            std::int64_t n) {
  auto f = OpenRead(dfd, name);
  if (!f) return f.error();
  auto st = f->Stat();
  if (!st) return st.error();
  if (!st->IsRegular()) return ErrAuditArchiveNotRegular;
  auto got = GunzipHash(*f);
  if (!got) return got.error();
  // The digest in the file name is no proof of the content, so the decompressed bytes themselves
  // are measured against the length and digest of the live log.
  if (got->N != n || got->Digest != digest) return ErrAuditArchiveMismatch;
  return {};
}

// A fresh temporary archive file named from ".secrets-audit-*.jsonl.gz.tmp".
base::Result<std::pair<platform::File, std::string>> CreateAuditTemp(int dfd) {
  for (int i = 0; i < 10000; ++i) {
    auto r = base::RandomBytes(4);
    if (!r) return std::unexpected(r.error());
    std::uint32_t v;
    std::memcpy(&v, r->data(), 4);
    std::string name = fmt::format(".secrets-audit-{}.jsonl.gz.tmp", v);
    // O_EXCL makes the creation fail on a taken name, so an existing file is never reused; that
    // failure leads to another random number, while other errors end the search.
    auto fd = platform::OpenBeneath(dfd, name, O_RDWR | O_CREAT | O_EXCL, 0600);
    if (fd) return std::pair{platform::File(std::move(*fd), name), name};
    if (!base::Is(fd.error(), base::ErrExist)) return std::unexpected(fd.error());
  }
  return std::unexpected(base::NewError("secrets: could not create temporary audit archive"));
}

// Copies the live log into a temporary archive, checks that the log did not change meanwhile,
// moves the archive to its final name and then truncates the log. An empty log succeeds without an
// archive; a missing one is an error.
base::Error RotateLocked(const std::string& dir, int dfd) {
  const std::string live_name(kAuditLiveName);
  auto info0 = LstatRegular(dfd, live_name);
  if (!info0) return info0.error();
  if (info0->Size == 0) return {};
  auto live = OpenRead(dfd, live_name);
  if (!live) return live.error();
  auto st1 = live->Stat();
  if (!st1) return st1.error();
  // The name could have been pointed at another file between the look-up and the open, so the
  // descriptor must refer to the node seen first.
  if (!st1->IsRegular() || !SameFile(*st1, *info0)) return ErrUnsafeAuditLiveFile;

  auto tmp = CreateAuditTemp(dfd);
  if (!tmp) return tmp.error();
  auto& [tmp_file, tmp_name] = *tmp;
  bool tmp_gone = false;
  // Removes the temporary file on each early return below. tmp_gone is set once the file was
  // renamed or unlinked, so the name is not removed a second time.
  struct Discard {
    int Dfd;
    platform::File& F;
    const std::string& Name;
    bool& Gone;
    ~Discard() {
      if (Gone) return;
      if (F.IsOpen()) (void)F.Close();
      (void)platform::UnlinkBeneath(Dfd, Name, false);
    }
  } discard{dfd, tmp_file, tmp_name, tmp_gone};
  // The mode given at creation is subject to the umask; this sets it exactly.
  if (auto err = platform::ChmodFd(tmp_file.Fd(), 0600)) return err;

  const std::int64_t mtime_ns = st1->MtimeNs;
  auto copied = GzipCopy(*live, tmp_file, st1->ModTime().UnixSeconds());
  if (!copied) return copied.error();
  const std::int64_t n = copied->N;
  auto st2 = live->Stat();
  if (!st2) return st2.error();
  auto info2 = LstatRegular(dfd, live_name);
  if (!info2) return info2.error();
  // The open file and the name must both still be the first node, and the bytes copied must equal
  // all three sizes. If 1000 bytes were copied and the log now has 1040, truncating would lose the
  // last 40.
  if (!SameFile(*st2, *st1) || !SameFile(*info2, *st1) || n != st1->Size || n != st2->Size ||
      n != info2->Size) {
    return ErrAuditChangedDuringRotation;
  }
  // The archive's data is flushed before the rename, and so well before the live log is emptied.
  if (auto err = tmp_file.Sync()) return err;
  if (auto err = tmp_file.Close()) return err;
  if (auto err = live->Close()) return err;

  const std::string name = ArchiveName(st1->ModTime(), copied->Digest);
  auto existing = platform::StatBeneath(dfd, name);
  if (!existing) {
    if (!base::Is(existing.error(), base::ErrNotExist)) return existing.error();
    if (auto err = platform::RenameBeneath(dfd, tmp_name, name)) return err;
    tmp_gone = true;
  } else {
    // An archive with this name can remain from a rotation that stopped before its truncate. It
    // replaces the new copy only if its content matches; otherwise the live log is kept.
    if (auto err = ValidateArchive(dfd, name, copied->Digest, n)) {
      return Errorf("secrets: validate existing audit archive: {}", W(err));
    }
    if (auto err = platform::UnlinkBeneath(dfd, tmp_name, false)) return err;
    tmp_gone = true;
  }

  {
    auto archive = platform::OpenBeneath(dfd, name, O_RDONLY | O_NONBLOCK);
    if (!archive) return archive.error();
    if (auto err = platform::ChmodFd(archive->get(), 0600)) return err;
    struct timespec times[2];
    // The archive takes the log's modification time, so PruneLocked measures age from the last
    // record and not from the rotation.
    times[0].tv_sec = times[1].tv_sec = mtime_ns / 1000000000;
    times[0].tv_nsec = times[1].tv_nsec = mtime_ns % 1000000000;
    // Division rounds toward zero, but tv_nsec must not be negative. For -1500000000 ns it gives
    // -1 s and -500000000 ns, which is corrected to -2 s and 500000000 ns.
    if (mtime_ns < 0 && times[0].tv_nsec != 0) {
      times[0].tv_sec = times[1].tv_sec -= 1;
      times[0].tv_nsec = times[1].tv_nsec += 1000000000;
    }
    if (::futimens(archive->get(), times) != 0) return base::PathError("chtimes", name, errno);
  }

  // Checks the name again after the archive work, before the log is opened for writing.
  auto info3 = LstatRegular(dfd, live_name);
  if (!info3) return info3.error();
  if (!SameFile(*info3, *st1) || info3->Size != n) return ErrAuditChangedBeforeCommit;

  auto root = privatefs::OpenRoot(dir, privatefs::DirPolicy{privatefs::kDirPrivate, true, false});
  if (!root) return root.error();
  struct CloseRoot {
    privatefs::Root& R;
    ~CloseRoot() { (void)R.Close(); }
  } close_root{*root};
  auto rw = root->OpenReadWriteRegularRepair(live_name);
  if (!rw) return rw.error();
  auto st4 = rw->Stat();
  if (!st4) return st4.error();
  // The last check is made on the very descriptor that gets truncated, so what is emptied is the
  // node and length that were archived.
  if (!SameFile(*st4, *st1) || st4->Size != n) {
    (void)rw->Close();
    return ErrAuditChangedBeforeTruncate;
  }
  // Truncating in place keeps the same file under the live name instead of creating a new one.
  if (::ftruncate(rw->Fd(), 0) != 0) {
    int e = errno;
    (void)rw->Close();
    return base::PathError("truncate", live_name, e);
  }
  if (auto err = rw->Sync()) {
    (void)rw->Close();
    return err;
  }
  if (auto err = rw->Close()) return err;
  return root->Close();
}

// Selects first and deletes afterwards, so an archive or temporary name that is not a regular file
// stops the run before anything is removed.
base::Error PruneLocked(int dfd, base::Time now) {
  auto listing = platform::ReadDirFd(dfd);
  if (listing.Err) return listing.Err;
  auto& entries = listing.Entries;
  // Entries beyond the limit are ignored in this run, unlike in CleanupRedundantLocked, which
  // refuses a folder over its limit.
  if (entries.size() > kAuditPruneScanLimit) entries.resize(kAuditPruneScanLimit);
  const std::int64_t cutoff_ns = now.UnixNanos() - kAuditArchiveMaxAge * 1000000000LL;
  std::vector<std::string> chosen;
  for (const auto& e : entries) {
    bool is_archive = RE2::FullMatch(e.Name, ArchivePattern());
    bool is_temp = !is_archive && RE2::FullMatch(e.Name, TempPattern());
    if (!is_archive && !is_temp) continue;
    auto info = LstatRegular(dfd, e.Name);
    if (!info) return info.error();
    // Temporary files go at any age: under the lock no rotation is running, so they are leftovers.
    // An archive exactly at the maximum age is already deleted.
    if (is_temp || info->MtimeNs <= cutoff_ns) chosen.push_back(e.Name);
  }
  for (const auto& name : chosen) {
    if (auto err = platform::UnlinkBeneath(dfd, name, false)) return err;
  }
  return {};
}

// Deletes archives whose whole content is still the beginning of the live log, so no record is
// lost with them. A missing live log is no error here.
base::Error CleanupRedundantLocked(int dfd) {
  const std::string live_name(kAuditLiveName);
  auto live_info = LstatRegular(dfd, live_name);
  if (!live_info) {
    return base::Is(live_info.error(), base::ErrNotExist) ? base::Error{} : live_info.error();
  }
  if (live_info->Size == 0 || live_info->Size > kAuditLegacyCleanupMaxLiveBytes) return {};
  auto listing = platform::ReadDirFd(dfd);
  if (listing.Err) return listing.Err;
  if (listing.Entries.size() > kAuditLegacyCleanupMaxEntries) return ErrAuditCleanupEntryLimit;

  struct Candidate {
    std::string Name;
    std::string Digest;
    platform::FileInfo Info;
  };
  // Ordering by length lets a single pass over the live log serve all candidates.
  std::map<std::int64_t, std::vector<Candidate>> by_length;
  for (const auto& e : listing.Entries) {
    std::string digest;
    if (!RE2::FullMatch(e.Name, ArchivePattern(), &digest)) continue;
    auto info = LstatRegular(dfd, e.Name);
    if (!info) return info.error();
    auto isize = GzipISIZE(dfd, e.Name, *info);
    // An archive longer than the live log cannot be its prefix, and an unreadable trailer just
    // excludes the file. A length wrapped at 2^32 does no harm, since the digest would not match.
    if (!isize || *isize == 0 || static_cast<std::int64_t>(*isize) > live_info->Size) continue;
    by_length[*isize].push_back(Candidate{e.Name, std::move(digest), *info});
  }
  if (by_length.empty()) return {};

  auto live = OpenRead(dfd, live_name);
  if (!live) return live.error();
  base::Sha256 sha;
  std::int64_t pos = 0;
  std::vector<char> buf(kChunk);
  std::vector<const Candidate*> marked;
  // The hash runs on from one length to the next. For candidates of 100 and 250 bytes it reads
  // 100, compares, then reads 150 more and compares again.
  for (const auto& [length, candidates] : by_length) {
    while (pos < length) {
      size_t want = static_cast<size_t>(std::min<std::int64_t>(length - pos, kChunk));
      auto n = live->Read(std::span<char>(buf.data(), want));
      if (!n) return Errorf("secrets: hash legacy audit live prefix: {}", W(n.error()));
      if (*n == 0) return Errorf("secrets: hash legacy audit live prefix: {}", W(ErrUnexpectedEOF));
      sha.Update(std::string_view(buf.data(), *n));
      pos += static_cast<std::int64_t>(*n);
    }
    // Finishing a copy leaves the running hash open for the longer prefixes.
    std::string digest = base::HexEncode(base::Sha256(sha).Finish());
    for (const auto& c : candidates) {
      if (c.Digest == digest) marked.push_back(&c);
    }
  }
  auto st = live->Stat();
  if (!st) return st.error();
  // The digests hold for the log as it was first seen; a changed node, size or modification time
  // voids the matches before anything is deleted.
  if (!SameFile(*st, *live_info) || st->Size != live_info->Size ||
      st->MtimeNs != live_info->MtimeNs) {
    return ErrAuditLiveChangedDuringCleanup;
  }
  // Each archive is looked up again just before its removal, so a file exchanged since the scan is
  // not deleted. Archives removed before such a stop stay removed.
  for (const Candidate* c : marked) {
    auto info = LstatRegular(dfd, c->Name);
    if (!info || !SameFile(*info, c->Info) || info->Size != c->Info.Size) {
      return ErrAuditArchiveChangedDuringCleanup;
    }
    if (auto err = platform::UnlinkBeneath(dfd, c->Name, false)) return err;
  }
  return {};
}

}  // namespace

// The folder is a sibling of the store: root /a/secrets gives /a/logs.
std::string AuditDir(const std::string& root) {
  return base::filepath::Join({base::filepath::Dir(root), "logs"});
}

base::Error AppendAuditRecord(const std::string& root, std::string_view op, std::string_view scope,
                              std::string_view ref, bool ok, base::Time now) {
  SecretAuditEntry entry{base::FormatRFC3339Nano(now.UTC()), std::string(op), std::string(scope),
                         std::string(ref), ok ? "ok" : "error"};
  // The record is encoded before the lock is taken, so an encoding failure touches no file. The
  // newline keeps one record to a line.
  auto line = base::EncodeJson(entry);
  if (!line) return line.error();
  line->push_back('\n');
  const std::string dir = AuditDir(root);
  return WithAuditLock(dir, [&](int dfd) -> base::Error {
    // An error from pruning ends the call before the record is written, whereas one from rotation
    // does not.
    if (auto err = PruneLocked(dfd, now)) return err;
    auto live = LstatRegular(dfd, kAuditLiveName);
    if (!live && !base::Is(live.error(), base::ErrNotExist)) return live.error();
    // Rotates before a record that would pass the limit; one that reaches it exactly still fits.
    // An empty log is not rotated, so a record larger than the limit is written too.
    if (live && live->Size > 0 &&
        (live->Size >= kAuditRotateBytes ||
         live->Size + static_cast<std::int64_t>(line->size()) > kAuditRotateBytes)) {
      // A failed rotation leaves the live log as it was; the record still goes into it.
      (void)RotateLocked(dir, dfd);
    }
    auto r = privatefs::OpenRoot(dir, privatefs::DirPolicy{privatefs::kDirPrivate, true, false});
    if (!r) return r.error();
    privatefs::Root audit_root = *r;
    auto f = audit_root.OpenAppendRegularRepair(kAuditLiveName);
    // The first failure is the one reported, but the file and the folder are closed in either
    // case.
    base::Error err = f ? f->Write(*line) : f.error();
    if (f) {
      base::Error close_err = f->Close();
      if (!err) err = close_err;
    }
    base::Error root_err = audit_root.Close();
    return err ? err : root_err;
  });
}

base::Error MaintainAuditLogAt(const std::string& root, base::Time now) {
  const std::string dir = AuditDir(root);
  return WithAuditLock(dir, [&](int dfd) -> base::Error {
    // Cleanup has to precede rotation: once the live log is emptied, there is no prefix left to
    // compare archives with.
    if (auto err = CleanupRedundantLocked(dfd)) return err;
    if (auto err = PruneLocked(dfd, now)) return err;
    auto live = LstatRegular(dfd, kAuditLiveName);
    if (!live) return base::Is(live.error(), base::ErrNotExist) ? base::Error{} : live.error();
    if (live->Size >= kAuditRotateBytes) return RotateLocked(dir, dfd);
    return {};
  });
}

// Takes the log folder itself, not the store root, and rotates whatever the size of the live log.
base::Error RotateAuditLog(const std::string& dir) {
  return WithAuditLock(dir, [&](int dfd) { return RotateLocked(dir, dfd); });
}

}  // namespace torvelin::secrets
