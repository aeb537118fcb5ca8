#pragma once
// Guarded access to Claude Code session files. Claude Code appends to a session while it runs,
// so every file this adapter writes into is first read as a snapshot (its exact bytes and the
// identity of the file they came from), and a later write happens only while the file is still
// provably that snapshot: the same node, the same size, the same bytes.
//
// None of these takes a lock; another process may change the file between any two steps, which
// the identity, size and content checks detect (a "raced" answer, no error). Writes never
// follow a symbolic link at the session's own name.
//
// Crash safety: a new file appears whole (written and flushed under a temporary name, then
// renamed in without replacing anything); a rewrite swaps a flushed temporary file in by an
// atomic exchange, so a reader or a crash sees the old file or the new one. An append is one
// write(2) of complete rows in append mode, so rows written meanwhile by Claude Code are never
// overwritten.

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/hash.h"
#include "internal/platform/node.h"

namespace torvelin::adapter::claudecode {

struct ClaudeSessionSnapshot {
  std::string Bytes;
  platform::FileInfo Info;  // of the open handle after the read: the later guards' reference
  bool Present = false;     // the file exists and the bytes are one consistent read of it
  bool Raced = false;       // it changed, appeared or vanished while read: try again
};

// Reads the whole file at path as a snapshot. Absent: not present, not raced. Anything but a
// regular file at the path (a link included): "claudecode: refusing non-regular session path
// <Quote(path)>".
base::Result<ClaudeSessionSnapshot> ReadClaudeSessionSnapshot(const std::string& path);

// Creates path holding bytes with mode, never replacing an existing file: false (no error) when
// the path already exists. No temporary file is left behind. written, when given, receives the
// new file's metadata as the write left it.
base::Result<bool> WriteClaudeSessionExclusive(const std::string& path, std::string_view bytes,
                                               mode_t mode, platform::FileInfo* written = nullptr);

struct GuardedWrite {
  bool Written = false;
  bool Raced = false;        // the file was not the snapshot any more: nothing written
  platform::FileInfo After;  // an append's: the file's metadata right after the write
};

// Appends text when the file at path still is the snapshot (node, size and bytes).
base::Result<GuardedWrite> AppendClaudeSessionIfSnapshotCurrent(const std::string& path,
                                                                std::string_view snapshot_bytes,
                                                                const platform::FileInfo& snapshot,
                                                                std::string_view text);

// The bytes at the end of a session that a write behind a remembered one checks, as digested by
// SessionEndDigest: the last kSessionEndBytes of the file (all of a shorter one).
inline constexpr int64_t kSessionEndBytes = 4096;
base::Sha256Digest SessionEndDigest(std::string_view end_before, std::string_view appended);

// The digest of the end of the file at path while it is still at (node, size and modification
// time); nullopt when it is not, or cannot be read.
std::optional<base::Sha256Digest> SessionEndDigestAt(const std::string& path,
                                                     const platform::FileInfo& at);

// Appends text when the file at path is still at (node, size and modification time) and its end
// still has the digest end: the file is then, without being read, what the write that left it so
// made. After: the file's metadata right after the write; end_after the digest of its end then.
base::Result<GuardedWrite> AppendClaudeSessionIfStamp(const std::string& path,
                                                      const platform::FileInfo& at,
                                                      const base::Sha256Digest& end,
                                                      std::string_view text,
                                                      base::Sha256Digest* end_after);

// Replaces the file's content with bytes when it still is the snapshot; the file keeps its
// permission bits. A change noticed after the swap (a write that landed in the window) swaps the
// old file back, moves any bytes appended to the new one onto it, and reports raced.
base::Result<GuardedWrite> RewriteClaudeSessionIfSnapshotCurrent(const std::string& path,
                                                                 std::string_view snapshot_bytes,
                                                                 const platform::FileInfo& snapshot,
                                                                 std::string_view bytes);

// The one seam below the writes of this file, for fault injection in tests: every byte written
// to a session or its temporary file goes through Write.
class SessionFileWrites {
 public:
  virtual ~SessionFileWrites() = default;
  // write(2): the count written or -1 with errno.
  virtual ssize_t Write(int fd, const char* data, size_t n);
};

namespace testing {
// Replaces the writes for the whole process; nullptr restores the real ones. Tests only.
void SetSessionFileWrites(std::shared_ptr<SessionFileWrites> writes);
}  // namespace testing

}  // namespace torvelin::adapter::claudecode
