#pragma once
// The one way to read a file found at an agent's path. The agents' folders hold whatever the
// user, a cloned repository or another program put there, and what is read here is copied into
// the store and into the other agents, so every such read:
// - takes regular files only: a named pipe, socket, device or folder is refused without being
//   opened (and the open itself never waits: a node swapped in meanwhile is refused after it);
// - is bounded: a file larger than the caller's limit is refused;
// - follows a symbolic link only where the file's Place allows it, and only to a regular file
//   owned by the user inside the folders the Place names that is no known secret (".env*",
//   ".ssh", key files) and, unless the read is for private use (Limits::PrivateUse), not
//   owner-only: a copy must not be more readable than its source; anything else is refused;
// - with Limits::Text, refuses content that is not valid UTF-8 (it is never "repaired").
// A refusal is an error wrapping ErrRefused whose text names the path and why.
//
// Writes into an agent's file take the same Place: the writer reads the destination here first,
// so a destination that would be refused is never replaced, and a permitted link is kept: the
// new content replaces the file the link leads to (Contents::Path), never the link itself.

#include <cstdint>
#include <string>
#include <vector>

#include "internal/atomicfile/write_file.h"
#include "internal/base/error.h"
#include "internal/platform/file.h"
#include "internal/platform/node.h"

namespace torvelin::agentfile {

// "agentfile: refused": the file is not read (or written) because of what it is.
extern const base::Error ErrRefused;

// Where a file lies, which decides how far a link may lead from it.
struct Place {
  // The folder the path is resolved from: it, and any link at or above it, is the user's own
  // setup and is taken as it is. The path must lie inside it. Empty: the folder holding the file.
  std::string Folder;
  // The folders a symbolic link inside Folder may lead into (compared with every link resolved);
  // the target must then be a regular file owned by the user. Empty: such a link is refused.
  std::vector<std::string> LinksWithin;

  friend bool operator==(const Place&, const Place&) = default;
};

// A refusal of the file at path for why ("agentfile: refused <path>: <why>", wrapping
// ErrRefused), for a reader that finds the reason while it reads (a transcript taken in pieces
// that turns out not to be UTF-8 text).
base::Error Refused(const std::string& path, std::string_view why);

// The folder alone, with no link followed inside it.
Place Strict(std::string folder);
// The folder, with links followed to the user's regular files inside it.
Place Confined(std::string folder);

// The upper bound of every read (512 MiB): the engine's own, configurable, size limits come first.
inline constexpr int64_t kMaxBytes = 512LL * 1024 * 1024;

struct Limits {
  int64_t MaxBytes = kMaxBytes;  // a larger file is refused
  bool Text = false;             // content that is not valid UTF-8 is refused
  // What is read is kept only in owner-only files (settings that hold secrets, transcripts) or
  // not copied at all. Otherwise (memories, skills: copied into files others may read) a link to
  // a file that only its owner may read is refused.
  bool PrivateUse = false;
};

// A file read whole.
struct Contents {
  std::string Path;                   // the file read: the path, or the target of its link
  atomicfile::FileIdentity Identity;  // of the node read; exists = false for a missing file
  std::string Data;
};

// An open file, for readers that take it in pieces (transcripts).
struct Opened {
  platform::File File;  // blocking reads; named after Path
  std::string Path;     // as Contents::Path
  platform::FileInfo Info;
};

// Opens path (absolute, or relative to the working directory) under place. A missing file (or
// folder on the way) fails wrapping base::ErrNotExist; a refusal wraps ErrRefused.
base::Result<Opened> Open(const std::string& path, const Place& place,
                          int64_t max_bytes = kMaxBytes);

// Open and read the whole file, within limits.
base::Result<Contents> Read(const std::string& path, const Place& place, const Limits& limits = {});

// Read, for a writer about to replace the file: a missing file is Contents with
// Identity.exists = false and Path = path (absolute), not an error.
base::Result<Contents> ReadForReplace(const std::string& path, const Place& place,
                                      const Limits& limits = {});
// ReadForReplace without the bytes, for a writer that knows them otherwise (by their digest, as
// its own last write left them): the file is opened and refused as Read opens it, and only its
// identity taken; Data stays empty.
base::Result<Contents> OpenForReplace(const std::string& path, const Place& place,
                                      const Limits& limits = {});

}  // namespace torvelin::agentfile
