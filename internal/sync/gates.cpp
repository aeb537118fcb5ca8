// The native-restore gate: imports hold its read side; a native restore takes the write side,
// trying every 10 ms without queueing so that imports keep starting while it waits.

#include "internal/sync/engine_core.h"

namespace torvelin::syncd {

namespace {
const base::Error ErrLeaseStale = base::NewError("syncd: native restore lease stale");
constexpr base::Duration kRestoreRetry = std::chrono::milliseconds(10);
}  // namespace

void EngineCore::GateLockRead() {
  std::unique_lock lock(gate_mu_);
  gate_cv_.wait(lock, [this] { return !gate_writer_; });
  ++gate_readers_;
}

void EngineCore::GateUnlockRead() {
  std::lock_guard lock(gate_mu_);
  --gate_readers_;
}

bool EngineCore::GateTryLockWrite() {
  std::lock_guard lock(gate_mu_);
  if (gate_writer_ || gate_readers_ > 0) return false;
  gate_writer_ = true;
  return true;
}

void EngineCore::GateUnlockWrite() {
  {
    std::lock_guard lock(gate_mu_);
    gate_writer_ = false;
  }
  gate_cv_.notify_all();
}

base::Result<std::unique_ptr<NativeRestoreGateLease>> EngineCore::AcquireNativeRestore(
    const base::Context& ctx) {
  while (!GateTryLockWrite()) {
    if (base::Error err = clock_->Sleep(ctx, kRestoreRetry)) return std::unexpected(err);
  }
  uint64_t gen = ++native_restore_generation_;
  return std::make_unique<NativeRestoreGateLease>(this, gen);
}

base::Error NativeRestoreGateLease::CheckCurrent() const {
  if (closed_.load() || core_ == nullptr ||
      core_->native_restore_generation_.load() != generation_) {
    return ErrLeaseStale;
  }
  return base::Error();
}

void NativeRestoreGateLease::Close() {
  if (core_ == nullptr || closed_.exchange(true)) return;
  core_->GateUnlockWrite();
}

}  // namespace torvelin::syncd
