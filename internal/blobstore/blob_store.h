#pragma once
// The attachment blob directory of the canonical store: content-addressed files, one per distinct
// attachment content, named by the lower-case hexadecimal SHA-256 of their bytes.
//
// Layout below Root (the store root's "blobs"): h[0:2]/h[2:4]/h for a name of at least four
// characters, h directly in Root for a shorter one. Blob files are immutable: the bundle restore
// writes them, export and hydration read them, and only collection (GC) removes them.
//
// Store is a plain record on a path: it holds no handles and no state between calls, so copies
// may be made and used from any thread. Every call opens Root through the private file layer and
// reaches files only relative to that handle: no link is followed anywhere below Root, only
// regular files are opened or removed, and a folder swapped for a link is never entered.

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/platform/file.h"

namespace torvelin::blobstore {

// Hashes still referenced by some conversation; a hash counts as live when its value is true.
using LiveSet = std::unordered_map<std::string, bool>;

// One file that collection would remove.
struct PlanGCEntry {
  std::string Hash;        // the file's base name
  std::string Path;        // its full path
  std::int64_t Bytes = 0;  // its size when it was planned
};

// The outcome of GC: the files removed, and the failure that ended the run (files removed before
// it stay removed).
struct GCResult {
  int Removed = 0;
  base::Error Err;
};

// Whether hash names a blob: not empty, and only the characters 0-9 and a-f. No other value of a
// contentHash ever names a file.
bool IsBlobName(std::string_view hash);

struct Store {
  std::string Root;

  // The blob's path. Meant for blob names (IsBlobName); other texts are joined as given.
  std::string Path(std::string_view hash) const;

  // Opens the blob for reading: a regular file, reached without following a link (a blob the
  // user owns that others may read is made private first). A hash that is not a blob name fails
  // as a missing file. Failures are "blobstore: open blob <hash>: <cause>"; a missing blob or
  // blob folder tests as base::ErrNotExist; a link, pipe or folder in its place is refused.
  base::Result<platform::File> Open(std::string_view hash) const;

  // Every regular file under Root, in lexical walk order, whose base name is not live and whose
  // modification time is strictly before cutoff. Directories are never planned, nor is Root
  // itself: a Root that is missing or not a directory (links are not followed) gives an empty
  // plan. Links, pipes and other special nodes are neither planned nor followed, and a file or
  // folder that vanishes (or turns into a link) during the walk is skipped. Other walk failures
  // are "blobstore: gc plan walk: <cause>".
  base::Result<std::vector<PlanGCEntry>> PlanGC(const LiveSet& live, base::Time cutoff) const;

  // Removes the files of a plan in order, each relative to Root and only while it is a regular
  // file reached without a link: a folder on its way that was swapped for a link stops the run
  // and nothing outside Root is touched. Counting and errors as for GC.
  GCResult RemovePlanned(const std::vector<PlanGCEntry>& plan) const;

  // Plans, then removes the planned files in order (RemovePlanned). A file that is already gone is
  // neither counted nor an error; any other removal failure stops the run with "blobstore: gc
  // remove <hash>: <cause>" and the count so far.
  GCResult GC(const LiveSet& live, base::Time cutoff) const;
};

}  // namespace torvelin::blobstore
