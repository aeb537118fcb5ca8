// A source that passes on only the events of chosen paths.

#include <mutex>
#include <thread>

#include "internal/base/task.h"
#include "internal/watcher/source.h"

namespace torvelin::watcher {
namespace {

// One thread pulls notices from inner and puts those the filter accepts into a queue of 64, which
// Next reads.
class FilteredSource final : public Source {
 public:
  FilteredSource(std::unique_ptr<Source> inner, std::function<bool(const std::string&)> allow)
      : inner_(std::move(inner)), allow_(std::move(allow)), out_(64) {
    auto [ctx, cancel] = base::WithCancel(base::Background());
    ctx_ = ctx;
    cancel_ = cancel;
    // Started last, because Forward uses ctx_ at once.
    task_ = std::jthread([this] { Forward(); });
  }
  ~FilteredSource() override { (void)Close(); }

  base::Error Add(const std::string& path) override { return inner_->Add(path); }

  base::Error Close() override {
    std::call_once(once_, [this] {
      // Cancelling comes before the join: with the queue full and nobody receiving, Forward would
      // otherwise stay blocked in Send and the join would never return.
      cancel_();
      close_err_ = inner_->Close();
      if (task_.joinable()) task_.join();
      out_.Close();
    });
    return close_err_;
  }

  base::Result<Notice> Next(const base::Context& ctx) override { return out_.Recv(ctx); }

 private:
  void Forward() {
    for (;;) {
      auto n = inner_->Next(ctx_);
      if (!n) break;  // inner closed, or we are closing
      // Errors pass whatever their path, and an empty filter lets everything through.
      if (!n->Err && allow_ && !allow_(n->Change.Path)) continue;
      if (out_.Send(ctx_, std::move(*n))) break;
    }
    // When inner ends by itself, this tells readers so without waiting for Close.
    out_.Close();
  }

  std::unique_ptr<Source> inner_;
  std::function<bool(const std::string&)> allow_;
  base::Chan<Notice> out_;
  base::Context ctx_;
  std::function<void()> cancel_;
  std::once_flag once_;
  base::Error close_err_;
  std::jthread task_;
};

}  // namespace

std::unique_ptr<Source> NewFilteredSource(std::unique_ptr<Source> inner,
                                          std::function<bool(const std::string&)> allow) {
  return std::make_unique<FilteredSource>(std::move(inner), std::move(allow));
}

}  // namespace torvelin::watcher
