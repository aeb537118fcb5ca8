/*
 * Pulls notifications from a source one at a time, on the thread that calls Run, and hands changed
 * paths to an optional debouncer.
 */
#include "internal/watcher/watcher.h"

namespace torvelin::watcher {

Watcher::Watcher(std::shared_ptr<Source> src, Debouncer* debouncer, bool owns_source)
    : src_(std::move(src)), debouncer_(debouncer), owns_source_(owns_source) {}

void Watcher::Run(const base::Context& ctx) {
  for (;;) {
    auto n = src_->Next(ctx);
    if (!n) return;  // the context ended or the source stopped
    if (n->Err) {
      // An error does not end the loop; with no handler set it is dropped.
      if (OnError) OnError(n->Err);
      continue;
    }
    if (debouncer_ != nullptr) debouncer_->Notify(n->Change.Path);
  }
}

base::Error Watcher::Close() {
  if (!owns_source_) return base::Error();
  // Concurrent callers wait here until the first has stored close_err_, so each returns the
  // finished result.
  std::call_once(close_once_, [this] { close_err_ = src_->Close(); });
  return close_err_;
}

base::Result<std::unique_ptr<Watcher>> NewWatcher(const std::string& dir, Debouncer* debouncer,
                                                  const SourceOptions& opts) {
  auto src = NewDirSource(dir, opts);
  if (!src) return std::unexpected(src.error());
  return std::make_unique<Watcher>(std::shared_ptr<Source>(std::move(*src)), debouncer, true);
}

}  // namespace torvelin::watcher
