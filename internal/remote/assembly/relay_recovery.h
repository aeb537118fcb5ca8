#pragma once
// The publisher's checkpoint machinery: remote::outbound::OutboundRecovery over the publisher's own
// stores (its outbox, the outbox's rescan coordinator, its watermarks and obligations), with
// every hook bound to the publisher's public helpers, the client's receipt policy and staged
// checkpoint operations, and the runner's staged-candidate rule. The publisher calls it as its
// PublisherDrain; after Close no call reaches the recovery any more.

#include <atomic>
#include <optional>
#include <string_view>

#include "internal/remote/outbound/publisher.h"
#include "internal/remote/outbound/recovery.h"

namespace torvelin::remote::assembly {

class RelayRecoveryDrain final : public remote::outbound::PublisherDrain {
 public:
  // The hooks hold pub by reference: pub outlives this drain's last call (see Close).
  explicit RelayRecoveryDrain(remote::outbound::RemotePublishAdapter& pub);

  // Every later call does nothing, or fails with "remote publisher: checkpoint drain closed".
  void Close() { closed_.store(true); }

  void DrainOnce(const base::Context& ctx) override;
  [[nodiscard]] base::Error HandleCheckpointNeededV1(
      const plugin::proto::RemoteCheckpointNeededV1Notification& n) override;
  [[nodiscard]] base::Error ParkLiveForCheckpoint(std::string_view reason,
                                                  const plugin::proto::RemoteEvent& event) override;
  base::Result<ObligationMatch> CheckpointObligationForEvent(
      const plugin::proto::RemoteEvent& event) override;
  bool ValidDurableCheckpointReceipt(const plugin::proto::RemoteEvent& event,
                                     const plugin::proto::RemotePublishOutcome& outcome) override;
  base::Result<bool> PersistCheckpointReceipt(
      const plugin::proto::RemoteEvent& event,
      const plugin::proto::RemotePublishOutcome& outcome) override;
  [[nodiscard]] base::Error ParkRetainedForCheckpoint(
      std::string_view reason, const plugin::proto::RemoteEvent& event) override;

 private:
  static remote::outbound::CheckpointRecoveryDeps Bind(remote::outbound::RemotePublishAdapter& pub);

  std::atomic<bool> closed_{false};
  remote::outbound::OutboundRecovery recovery_;
};

}  // namespace torvelin::remote::assembly
