#pragma once
// Folder listings kept from one walk over a tree to the next, by each folder's stamp: a walk that
// comes back to a folder whose entries did not change since takes the names it listed before.

#include <sys/stat.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/platform/dir_fd.h"

namespace torvelin::platform {

// A folder as one look saw it: which folder it is and when its entries last changed (a time put
// back by hand still moves the change time).
struct FolderStamp {
  dev_t Dev = 0;
  ino_t Ino = 0;
  int64_t MtimeNano = 0;
  int64_t CtimeNano = 0;
  // How long a folder must have been still before a listing of it is trusted (2 s).
  static constexpr int64_t kSettledNanos = 2LL * 1000 * 1000 * 1000;

  static FolderStamp Of(const struct stat& st);
  // Still for a while: a folder changed within the last moments may change again within the
  // same timestamp tick, so that a listing taken now would pass for a later one.
  bool Settled() const;
  friend bool operator==(const FolderStamp&, const FolderStamp&) = default;
};

// The listings one walk took, for the next walk over the same tree. Not safe from several tasks:
// a walker takes it (moves it out), walks and puts it back.
class FolderListings {
 public:
  using Entries = std::shared_ptr<const std::vector<DirEntry>>;
  // The entries of the folder open as dirfd, whose path is dir, sorted by name: those the last
  // walk listed while the folder's stamp is unchanged and settled; nullptr when it cannot be
  // listed.
  Entries List(int dirfd, const std::string& dir);
  // Ends a walk: the next one starts from the folders this one went through (one it did not
  // reach, removed or skipped, is forgotten).
  void EndWalk();

 private:
  struct Listing {
    FolderStamp Stamp;
    Entries Names;
  };
  std::map<std::string, Listing> last_;  // by folder path: the walk before
  std::map<std::string, Listing> kept_;  // this walk's
};

}  // namespace torvelin::platform
