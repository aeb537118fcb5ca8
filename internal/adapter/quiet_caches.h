#pragma once
// Caches that keep, for the next read, what was read of an agent's files register here while
// they live. The daemon calls ReleaseQuietCaches now and then (once a minute): each cache then
// lets go of what was not used since the call before and is not being written to, keeping what
// it needs to go on from where its reading stopped, so that an idle daemon holds what it keeps,
// not what its last imports read. What a cache let go is read again when asked for.

#include <mutex>
#include <set>

namespace torvelin::adapter {

class QuietCache {
 public:
  virtual ~QuietCache() = default;
  virtual void ReleaseQuiet() = 0;
};

namespace quiet_caches_internal {

struct Registry {
  std::mutex Mu;
  std::set<QuietCache*> Caches;
};

inline Registry& TheRegistry() {
  static Registry registry;
  return registry;
}

}  // namespace quiet_caches_internal

// A cache registers once it is built and unregisters before its members go (a release running
// meanwhile is waited for).
inline void RegisterQuietCache(QuietCache* cache) {
  auto& r = quiet_caches_internal::TheRegistry();
  std::lock_guard lock(r.Mu);
  r.Caches.insert(cache);
}

inline void UnregisterQuietCache(QuietCache* cache) {
  auto& r = quiet_caches_internal::TheRegistry();
  std::lock_guard lock(r.Mu);
  r.Caches.erase(cache);
}

inline void ReleaseQuietCaches() {
  auto& r = quiet_caches_internal::TheRegistry();
  std::lock_guard lock(r.Mu);
  for (QuietCache* cache : r.Caches) cache->ReleaseQuiet();
}

}  // namespace torvelin::adapter
