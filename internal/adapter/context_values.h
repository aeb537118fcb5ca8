#pragma once
// Values the engine hands to Export through its context, each under a key private to this
// package.

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/context.h"

namespace torvelin::adapter {

// A context carrying the hash of the source event whose fan-out causes the write.
base::Context WithCausedBy(const base::Context& ctx, std::string hash);
// The cause the context carries, or "" when it carries none.
std::string CausedByFromContext(const base::Context& ctx);

// A context marking the destination as a native mirror (an extra copy of a project file in a
// worktree).
base::Context WithNativeMirror(const base::Context& ctx);
// True only when the context carries the mark set to true.
bool IsNativeMirror(const base::Context& ctx);

// What the engine saw at a destination when it decided to write it there: a write that finds
// the file otherwise (saved, created or removed since) leaves it as it is and fails with
// ErrDestinationChanged.
struct SeenDestination {
  std::string Path;
  bool Exists = false;
  int64_t Size = 0;
  int64_t MtimeNsec = 0;  // st_mtim in nanoseconds since the epoch
  // The lower-case hex SHA-256 of the file's content at that size and time when the engine's own
  // last write left it so (empty: not known): a writer need not read it to know what it holds.
  std::string Hash;
};
base::Context WithSeenDestination(const base::Context& ctx, SeenDestination seen);
// The destination the context says was seen at path, or nullptr.
const SeenDestination* SeenDestinationAt(const base::Context& ctx, const std::string& path);

// What the engine saw of a file as it began to import it. A read that then finds no text where
// the engine saw bytes is the middle of a save (the file truncated, its text not yet written).
base::Context WithSeenSource(const base::Context& ctx, SeenDestination seen);
// ErrSourceChanged when the context says path was seen holding bytes and text (what was read
// of it) is empty: nothing is to be committed from that read; the save's own import reads it.
base::Error RefuseEmptiedRead(const base::Context& ctx, const std::string& path,
                              std::string_view text);

}  // namespace torvelin::adapter
