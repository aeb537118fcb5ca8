/*
 * Stores values in a context and reads them back through typed keys private to this file, so other
 * code reaches them only through these functions. The With functions return a derived context for
 * the caller to pass on. The readers treat a value that was not set as an ordinary case, and
 * RefuseEmptiedRead raises an error only when a recorded source contradicts what was read.
 */
#include "internal/adapter/context_values.h"

#include <utility>

#include "internal/adapter/errors.h"
#include "internal/base/paths.h"

namespace torvelin::adapter {
namespace {

// The keys are typed, so a value of another type can never sit under them.
const base::ContextKey<std::string> kCausedByKey("adapter.causedBy");
const base::ContextKey<bool> kNativeMirrorKey("adapter.nativeMirror");
const base::ContextKey<SeenDestination> kSeenDestinationKey("adapter.seenDestination");
// Same value type as the destination key but a separate key, so one context can carry both records
// at once.
const base::ContextKey<SeenDestination> kSeenSourceKey("adapter.seenSource");

}  // namespace

base::Context WithCausedBy(const base::Context& ctx, std::string hash) {
  return base::WithValue(ctx, kCausedByKey, std::move(hash));
}

std::string CausedByFromContext(const base::Context& ctx) {
  const std::string* v = ctx.Value(kCausedByKey);
  return v ? *v : std::string();
}

base::Context WithNativeMirror(const base::Context& ctx) {
  return base::WithValue(ctx, kNativeMirrorKey, true);
}

bool IsNativeMirror(const base::Context& ctx) {
  const bool* v = ctx.Value(kNativeMirrorKey);
  return v != nullptr && *v;
}

base::Context WithSeenDestination(const base::Context& ctx, SeenDestination seen) {
  return base::WithValue(ctx, kSeenDestinationKey, std::move(seen));
}

// Paths are compared as plain strings here, without the cleaning RefuseEmptiedRead does, so
// "/a//b" does not find a record for "/a/b".
const SeenDestination* SeenDestinationAt(const base::Context& ctx, const std::string& path) {
  const SeenDestination* v = ctx.Value(kSeenDestinationKey);
  return v != nullptr && v->Path == path ? v : nullptr;
}

base::Context WithSeenSource(const base::Context& ctx, SeenDestination seen) {
  return base::WithValue(ctx, kSeenSourceKey, std::move(seen));
}

base::Error RefuseEmptiedRead(const base::Context& ctx, const std::string& path,
                              std::string_view text) {
  if (!text.empty()) return {};
  const SeenDestination* v = ctx.Value(kSeenSourceKey);
  // A file seen at 120 bytes that now reads empty is refused, while one seen at 0 bytes, or
  // recorded under another path, passes.
  if (v == nullptr || !v->Exists || v->Size == 0 ||
      base::filepath::Clean(v->Path) != base::filepath::Clean(path)) {
    return {};
  }
  return base::Errorf("{}: {}: read empty, {} bytes a moment before", base::W(ErrSourceChanged),
                      path, v->Size);
}

}  // namespace torvelin::adapter
