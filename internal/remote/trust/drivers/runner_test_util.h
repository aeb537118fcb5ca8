/*
 * Lets tests drive the trust drivers through a real proxy while they choose when the relay is
 * reachable and which calls fail. The proxy pointer alone decides whether the runner is connected:
 * Connect sets it, Disconnect clears it, and the relay calls test it before anything else. A call
 * that passes this test goes to the proxy with its arguments unchanged, and the proxy's result
 * comes back as it is. Only the exchange counter is atomic, so Connect, Disconnect and changes to
 * the injected error must not overlap with calls from another thread.
 */
#pragma once
// Test support: the trust drivers' runner over a remote proxy connected to the remote plug-in
// double (testing/fakeremote), as the daemon's runner will be: the device's identifier, the sync
// negotiation made when it connects, every relay call forwarded, and, while not connected,
// "daemon: remote plugin reconnecting" at once.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/plugin/proxy/remote_proxy.h"
#include "internal/remote/trust/drivers/exchange_test_util.h"
#include "internal/remote/trust/drivers/relay.h"
#include "testing/fakeremote/fakeremote.h"

namespace torvelin::remote::trust::drivers {

class ProxyTrustRunner final : public TrustRunner {
 public:
  explicit ProxyTrustRunner(std::string device_id) : device_id_(std::move(device_id)) {}

  // Starts the double over relay (with its options), opens the proxy, subscribes to namespaces
  // and negotiates.
  base::Error Connect(const std::string& relay, fakeremote::Options opts = {},
                      const std::vector<std::string>& namespaces = {}) {
    // The relay argument replaces whatever opts.relay held, while a delivery chosen by the caller
    // is kept.
    opts.relay = relay;
    if (opts.delivery.empty()) opts.delivery = "none";
    TV_ASSIGN_OR_RETURN_ERR(stream_, fakeremote::Start(TV_FAKEREMOTE, opts));
    // The proxy is opened over the stream just started, so the double must be running first; an
    // error at any step ends Connect with that error.
    TV_ASSIGN_OR_RETURN_ERR(
        proxy_, plugin::proxy::OpenRemote(base::Background(), stream_, device_id_, "test"));
    for (const std::string& ns : namespaces) TV_TRY_ERR(proxy_->Subscribe(base::Background(), ns));
    proto::RemoteNegotiateSyncV1Params p;
    // Minimum and maximum are both 1, so version 1 is the only one offered.
    p.ProtocolMin = 1;
    p.ProtocolMax = 1;
    TV_ASSIGN_OR_RETURN_ERR(sync_, proxy_->NegotiateSyncV1(base::Background(), p));
    return {};
  }
  // Ends the double (its relay folder stays).
  void Disconnect() {
    // The proxy goes before the stream it was opened over. The stored negotiation stays, but
    // SyncNegotiation does not return it while there is no proxy.
    proxy_.reset();
    stream_.reset();
  }
  // Null before Connect and after Disconnect. The runner keeps ownership, so a pointer taken
  // earlier dangles once Disconnect has run.
  plugin::proxy::RemoteProxy* Proxy() { return proxy_.get(); }

  // Counts exchanges handed to the proxy, including those that then fail. One call while
  // disconnected and two while connected leave it at 2.
  std::atomic<int> Exchanges{0};
  // While set, every relay call but the exchange fails with it.
  base::Error Fail;

  std::string CurrentDeviceID() override { return device_id_; }
  proto::RemoteNegotiateSyncV1Result SyncNegotiation() override {
    // Tests the proxy rather than the stored result, so a negotiation from an earlier connection
    // is not reported after Disconnect.
    if (!proxy_) {
      proto::RemoteNegotiateSyncV1Result none;
      none.Mode = "legacy";
      none.Reason = "plugin not negotiated";
      return none;
    }
    return sync_;
  }
  base::Result<proto::RemoteExchangeAuthorityEndorsementsV1Result> ExchangeAuthorityEndorsementsV1(
      const base::Context& ctx,
      const proto::RemoteExchangeAuthorityEndorsementsV1Params& params) override {
    if (!proxy_) return std::unexpected(ErrTestReconnecting);
    ++Exchanges;
    return proxy_->ExchangeAuthorityEndorsementsV1(ctx, params);
  }
  base::Result<proto::RemoteActivateSyncGenerationResult> ActivateSyncGeneration(
      const base::Context& ctx, std::vector<uint8_t> blob) override {
    // The connection is tested before the injected error, so with Fail set and no proxy the caller
    // still gets the reconnecting error. The other calls that honour Fail keep this order.
    if (!proxy_) return std::unexpected(ErrTestReconnecting);
    if (Fail) return std::unexpected(Fail);
    return proxy_->ActivateSyncGeneration(ctx, std::move(blob));
  }
  base::Result<proto::RemoteGetSyncGenerationStatusResult> GetSyncGenerationStatus(
      const base::Context& ctx, std::vector<uint8_t> blob) override {
    if (!proxy_) return std::unexpected(ErrTestReconnecting);
    if (Fail) return std::unexpected(Fail);
    return proxy_->GetSyncGenerationStatus(ctx, std::move(blob));
  }
  base::Error RegisterDeviceCredential(
      const base::Context& ctx, const proto::RemoteRegisterDeviceCredentialParams& p) override {
    if (!proxy_) return ErrTestReconnecting;
    if (Fail) return Fail;
    return proxy_->RegisterDeviceCredential(ctx, p);
  }
  base::Result<proto::RemoteSubmitTrustAnchorResult> SubmitTrustAnchor(
      const base::Context& ctx, const proto::RemoteSubmitSignedObjectParams& p) override {
    if (!proxy_) return std::unexpected(ErrTestReconnecting);
    if (Fail) return std::unexpected(Fail);
    return proxy_->SubmitTrustAnchor(ctx, p);
  }
  base::Error SubmitAuthorityTransition(const base::Context& ctx,
                                        const proto::RemoteSubmitSignedObjectParams& p) override {
    if (!proxy_) return ErrTestReconnecting;
    if (Fail) return Fail;
    return proxy_->SubmitAuthorityTransition(ctx, p);
  }
  base::Error SubmitRosterTransition(const base::Context& ctx,
                                     const proto::RemoteSubmitSignedObjectParams& p) override {
    if (!proxy_) return ErrTestReconnecting;
    if (Fail) return Fail;
    return proxy_->SubmitRosterTransition(ctx, p);
  }
  base::Error SubmitAtomicAuthorityRosterTransition(
      const base::Context& ctx, const proto::RemoteSubmitSignedObjectParams& p) override {
    if (!proxy_) return ErrTestReconnecting;
    if (Fail) return Fail;
    return proxy_->SubmitAtomicAuthorityRosterTransition(ctx, p);
  }

 private:
  std::string device_id_;
  std::shared_ptr<plugin::proxy::ChildStream> stream_;
  // Declared after the stream, so destruction releases the proxy first, in the same order as
  // Disconnect.
  std::unique_ptr<plugin::proxy::RemoteProxy> proxy_;
  proto::RemoteNegotiateSyncV1Result sync_;
};

}  // namespace torvelin::remote::trust::drivers
