#pragma once
// Values the engine hands to Export through its context, each under a key private to this
// package.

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

}  // namespace torvelin::adapter
