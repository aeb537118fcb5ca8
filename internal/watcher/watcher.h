#pragma once
// The watcher loop: pumps one Source into a Debouncer.

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/watcher/debouncer.h"
#include "internal/watcher/source.h"

namespace torvelin::watcher {

class Watcher {
 public:
  // owns_source: Close closes src. A watcher that does not own its source leaves closing it to
  // whoever does (which is also how its running loop is stopped from outside).
  Watcher(std::shared_ptr<Source> src, Debouncer* debouncer, bool owns_source);

  // Runs until ctx ends or the source stops. Every event's path goes to the debouncer, whatever
  // its kind (removals are then dropped by the digest step); every error to OnError.
  void Run(const base::Context& ctx);
  // Closes the source once when the watcher owns it; later calls return the same result.
  [[nodiscard]] base::Error Close();

  Source& WatchedSource() { return *src_; }

  std::function<void(const base::Error&)> OnError;

 private:
  std::shared_ptr<Source> src_;
  Debouncer* debouncer_;
  bool owns_source_;
  std::once_flag close_once_;
  base::Error close_err_;
};

// A watcher over a new single-directory source for dir, which it owns.
base::Result<std::unique_ptr<Watcher>> NewWatcher(const std::string& dir, Debouncer* debouncer,
                                                  const SourceOptions& opts = {});

}  // namespace torvelin::watcher
