#include "internal/adapter/context_values.h"

#include <utility>

namespace torvelin::adapter {
namespace {

// The keys are typed, so a value of another type can never sit under them.
const base::ContextKey<std::string> kCausedByKey("adapter.causedBy");
const base::ContextKey<bool> kNativeMirrorKey("adapter.nativeMirror");
const base::ContextKey<SeenDestination> kSeenDestinationKey("adapter.seenDestination");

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

const SeenDestination* SeenDestinationAt(const base::Context& ctx, const std::string& path) {
  const SeenDestination* v = ctx.Value(kSeenDestinationKey);
  return v != nullptr && v->Path == path ? v : nullptr;
}

}  // namespace torvelin::adapter
