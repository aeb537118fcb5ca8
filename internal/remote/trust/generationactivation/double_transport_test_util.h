/*
 * Passes the coordinator's relay calls on to a RemoteProxy, copying fields between the
 * coordinator's records and the proxy's parameter structs. ConnectDouble starts the double and
 * opens a proxy on its stream; a ProxyTransport built on that proxy keeps only a reference, so the
 * connection must outlive it. Each override counts its call before it asks the proxy, so failed
 * calls are counted too. ReadRelay takes the double's state from the relay folder and does not go
 * through the proxy.
 */
#pragma once
// Test support: the coordinator's relay over a remote proxy connected to the remote plug-in
// double (testing/fakeremote), counting its calls, and a look at the double's relay model. The
// daemon's own transport goes through the remote runner; this one stands in for it in tests and
// benchmarks.

#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "internal/base/json.h"
#include "internal/plugin/proxy/remote_proxy.h"
#include "internal/remote/trust/generationactivation/coordinator.h"
#include "testing/fakeremote/fakeremote.h"
#include "testing/fakeremote/relay.h"

namespace torvelin::remote::trust::generationactivation {

class ProxyTransport final : public Transport {
 public:
  explicit ProxyTransport(plugin::proxy::RemoteProxy& proxy) : proxy_(proxy) {}

  // The four Submit methods share the key "submit": an authority transition followed by a roster
  // transition gives Calls["submit"] == 2.
  std::map<std::string, int> Calls;  // by method
  // Equals the sum of the counts in Calls while only Count changes them; a caller that clears one
  // must reset the other.
  int Total = 0;

  base::Result<ActivationReceipt> ActivateGeneration(const base::Context& ctx,
                                                     const std::vector<uint8_t>& blob) override {
    Count("activate");
    TV_ASSIGN_OR_RETURN(auto r, proxy_.ActivateSyncGeneration(ctx, blob));
    return ActivationReceipt{r.AuthorityDigest, r.Revision, r.Duplicate};
  }
  base::Result<ActivationStatus> GetActivationStatus(const base::Context& ctx,
                                                     const std::vector<uint8_t>& blob) override {
    Count("status");
    TV_ASSIGN_OR_RETURN(auto r, proxy_.GetSyncGenerationStatus(ctx, blob));
    ActivationStatus st;
    if (r.Status == "committed") {
      st.Committed = true;
      st.Receipt = {r.AuthorityDigest, r.Revision, r.Duplicate};
    } else if (r.Status == "absent" && r.AuthorityDigest.empty() && r.Revision == 0 &&
               !r.Duplicate) {
      st.Absent = true;
    } else {
      // ActivationStatus promises exactly one flag, so an answer that fits neither form is an
      // error: "absent" with revision 3 ends here and is not read as absent.
      return std::unexpected(ErrInvalidLocalState);
    }
    return st;
  }
  base::Error RegisterDeviceCredential(const base::Context& ctx,
                                       const CredentialRegistration& c) override {
    Count("credential");
    plugin::proto::RemoteRegisterDeviceCredentialParams p;
    p.CredentialBlob = c.CredentialBlob;
    p.SigningKeyID = c.SigningKeyID;
    p.WrapKeyID = c.WrapKeyID;
    p.EnvelopeVersions = c.EnvelopeVersions;
    p.RosterEpoch = c.RosterEpoch;
    return proxy_.RegisterDeviceCredential(ctx, p);
  }
  base::Error SubmitAtomicAuthorityRosterTransition(const base::Context& ctx,
                                                    const SignedObject& o) override {
    Count("submit");
    return proxy_.SubmitAtomicAuthorityRosterTransition(ctx, Params(o));
  }
  base::Error SubmitAuthorityTransition(const base::Context& ctx, const SignedObject& o) override {
    Count("submit");
    return proxy_.SubmitAuthorityTransition(ctx, Params(o));
  }
  base::Error SubmitRosterTransition(const base::Context& ctx, const SignedObject& o) override {
    Count("submit");
    return proxy_.SubmitRosterTransition(ctx, Params(o));
  }
  base::Error SubmitTrustAnchor(const base::Context& ctx, const SignedObject& o) override {
    Count("submit");
    auto r = proxy_.SubmitTrustAnchor(ctx, Params(o));  // its answer is not used
    // Only success or the error is passed on; an empty Error means success.
    return r ? base::Error() : r.error();
  }

 private:
  // Not locked: calls made from several tasks at once would race on both counters.
  void Count(const std::string& method) {
    ++Calls[method];
    ++Total;
  }
  static plugin::proto::RemoteSubmitSignedObjectParams Params(const SignedObject& o) {
    plugin::proto::RemoteSubmitSignedObjectParams p;
    p.Object.ScopeType = o.ScopeType;
    p.Object.ScopeID = o.ScopeID;
    p.Object.Kind = o.Kind;
    p.Object.Sequence = o.Sequence;
    p.Object.PreviousHash = o.PreviousHash;
    p.Object.Hash = o.Hash;
    p.Object.Blob = o.Blob;
    // An empty proof leaves the parameter's field at its default instead of assigning an empty
    // value to it.
    if (!o.ProofBlob.empty()) p.Object.ProofBlob = o.ProofBlob;
    return p;
  }

  // Not owned.
  plugin::proxy::RemoteProxy& proxy_;
};

// One device's connection to the double at program over the relay folder.
struct DoubleConnection {
  std::shared_ptr<plugin::proxy::ChildStream> Stream;
  // Declared after Stream, so it is destroyed first, while this struct still holds the stream.
  std::unique_ptr<plugin::proxy::RemoteProxy> Proxy;
};

inline base::Result<DoubleConnection> ConnectDouble(const std::string& program,
                                                    const std::string& relay,
                                                    const std::string& device_id) {
  DoubleConnection c;
  fakeremote::Options opts;
  opts.relay = relay;
  opts.delivery = "none";
  TV_ASSIGN_OR_RETURN(c.Stream, fakeremote::Start(program, opts));
  // The stream has to be running before the proxy is opened on it. If opening fails, c goes out of
  // scope and its hold on the stream ends with it.
  TV_ASSIGN_OR_RETURN(c.Proxy,
                      plugin::proxy::OpenRemote(base::Background(), c.Stream, device_id, "test"));
  return c;
}

// The double's relay model as it is on disk.
inline fakeremote::RelayState ReadRelay(const std::string& relay) {
  std::ifstream in(relay + "/state.json", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  fakeremote::RelayState state;
  // A missing file and an empty one both leave no text, and the caller gets a default RelayState.
  if (!ss.str().empty()) (void)base::DecodeJson(ss.str(), &state);
  return state;
}

}  // namespace torvelin::remote::trust::generationactivation
