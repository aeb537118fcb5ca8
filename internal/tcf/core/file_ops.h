#pragma once
// The file operations through which the store makes an append or a confirmation durable: one
// seam, so that a test can fail a chosen call or stop the process there (see
// fault_file_ops.h). The default does the real thing.

#include <string_view>

#include "internal/base/error.h"
#include "internal/platform/file.h"
#include "internal/privatefs/root.h"

namespace torvelin::tcf {

class FileOps {
 public:
  virtual ~FileOps() = default;
  // fsync of the log after the line is written.
  virtual base::Error SyncFile(platform::File& file) { return file.Sync(); }
  virtual base::Error CloseFile(platform::File& file) { return file.Close(); }
  // An append letting go of its log once the line is flushed, where it used to close it: the
  // log stays open for the next append (the store keeps it), so by default nothing is done.
  virtual base::Error ReleaseFile(platform::File& file) {
    (void)file;
    return {};
  }
  // fsync of the folder that holds the log (rel below the store root).
  virtual base::Error SyncDir(const privatefs::Root& root, std::string_view rel) {
    return root.SyncDir(rel);
  }
  // fsync of a record folder once the record flush has replaced records in it (no step of an
  // append: the records replaced were whole before and after).
  virtual base::Error SyncRecordDir(const privatefs::Root& root, std::string_view rel) {
    return root.SyncDir(rel);
  }
};

}  // namespace torvelin::tcf
