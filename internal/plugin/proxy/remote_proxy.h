#pragma once
// The daemon's full-duplex JSON-RPC client of the remote plug-in. Over one stream (the plug-in's
// standard output to read, its standard input to write) many tasks call the plug-in's methods at
// once, each waiting for its own answer, while the plug-in pushes deliveries, finalize requests
// and notifications the other way.
//
// Tasks: a read task (reads every frame, routes answers to their callers, runs notification
// handlers, hands pushed requests to the intake of inbound.h), an inbound worker and a finalize
// worker (call their handlers and write the answers). Locks: the write lock (held while one frame
// is written), the pending lock (a map insert, lookup or removal) and the handler lock (its read
// side while the handler slots are copied); no lock is held while waiting or while a handler
// runs, and no two are held together. A notification handler runs on the read task, so one that
// blocks stops all reading, the answers to its own calls included.
//
// The proxy is finished once its read task has ended (the plug-in closed its output, the stream
// was closed, a read failed or a pushed request broke a rule); every call then fails with
// "transport closed" and nothing reopens it: the runner launches the plug-in again and opens a new
// proxy.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/plugin/proto/frame.h"
#include "internal/plugin/proto/message.h"
#include "internal/plugin/proto/remote_methods.h"
#include "internal/plugin/proxy/inbound.h"
#include "internal/plugin/proxy/stream.h"

namespace torvelin::plugin::proxy {

// What a call returns once the read task has ended at a clean end of the stream
// ("transport closed"); after a failure the text is "transport closed: <reason>" with the reason
// as its cause.
extern const base::Error ErrTransportClosed;

// Handlers. Delivery and finalize handlers run on their workers, one request at a time in arrival
// order; the others run on the read task.
using InboundHandler = std::function<void(std::vector<proto::RemoteEvent> events)>;
using InboundV2Handler =
    std::function<proto::RemoteInboundAckV2(const proto::RemoteInboundDeliveryV2& delivery)>;
using InboundV2WrittenHandler = std::function<void(const proto::RemoteInboundAckV2& ack)>;
using InboundFinalizeHandler = std::function<proto::RemoteInboundFinalizeV1Result(
    const proto::RemoteInboundFinalizeV1Params& params)>;
using InboundFinalizeWrittenHandler =
    std::function<void(const proto::RemoteInboundFinalizeV1Params& params,
                       const proto::RemoteInboundFinalizeV1Result& result)>;
using ConnStateHandler =
    std::function<void(const std::string& conn_state, const std::string& human_status)>;
using EnumerateHintHandler = std::function<void(const std::string& reason)>;
using CheckpointNeededHandler =
    std::function<void(const proto::RemoteCheckpointNeededV1Notification& notification)>;
using RulesUpdateHandler =
    std::function<void(const std::string& change_id, const std::vector<syncrules::Rule>& rules)>;
using NamespaceKeyRotatedHandler =
    std::function<void(const proto::RemoteNamespaceKeyRotatedNotification& notification)>;
using NamespaceKeyBroadcastHandler =
    std::function<void(const proto::RemoteNamespaceKeyBroadcastNotification& notification)>;

struct RemoteOptions {
  // Times the intake's wait for room in a full queue; null is the real clock. Must outlive the
  // proxy.
  base::Clock* Clock = nullptr;
};

class RemoteProxy {
 public:
  // Closes the stream (which ends the plug-in) and waits for the three tasks, and so for any
  // handler still running.
  ~RemoteProxy();
  RemoteProxy(const RemoteProxy&) = delete;
  RemoteProxy& operator=(const RemoteProxy&) = delete;

  const std::string& Name() const { return init_.PluginName; }
  const std::string& Version() const { return init_.PluginVersion; }
  const proto::InitializeResult& InitializeResult() const { return init_; }

  // Registrations: each replaces the earlier handler; an empty function clears the slot. A pushed
  // request or notification that arrives while its slot is empty gets the default treatment
  // (inbound_v2: every event "retryable"/"handler-unavailable"; finalize: not accepted,
  // "handler-unavailable"; legacy deliveries and notifications: dropped).
  void OnInbound(InboundHandler h);
  void OnInboundV2(InboundV2Handler h);
  void OnInboundV2ResponseWritten(InboundV2WrittenHandler h);
  void OnInboundFinalizeV1(InboundFinalizeHandler h);
  void OnInboundFinalizeV1ResponseWritten(InboundFinalizeWrittenHandler h);
  void OnConnState(ConnStateHandler h);
  void OnEnumerateHint(EnumerateHintHandler h);
  void OnCheckpointNeededV1(CheckpointNeededHandler h);
  void OnRulesUpdate(RulesUpdateHandler h);
  void OnNamespaceKeyRotated(NamespaceKeyRotatedHandler h);
  void OnNamespaceKeyBroadcast(NamespaceKeyBroadcastHandler h);

  // One call: sends method with params and waits for its answer, the end of ctx or the end of
  // reading, whichever comes first. An error answer is a proto::RPCError; a non-empty result is
  // decoded into *result (result may be null; the record is left as it is for an empty result).
  // Failures of this call alone ("encode params: ", "encode request: ", "write request: ",
  // "decode result: ", ctx's error, an RPCError) leave the connection usable; a late answer to a
  // call whose ctx ended is dropped.
  template <class P, class R>
  [[nodiscard]] base::Error Call(const base::Context& ctx, std::string_view method, const P& params,
                                 R* result) {
    const uint64_t id = next_id_.fetch_add(1) + 1;
    auto frame = proto::EncodeCall(id, method, params);
    if (!frame) return frame.error();
    auto response = RoundTrip(ctx, id, *frame);
    if (!response) return response.error();
    return proto::DecodeCallResult(*response, result);
  }
  template <class P, class R>
  base::Result<R> Call(const base::Context& ctx, const proto::CallMethod<P, R>& method,
                       const P& params) {
    R result{};
    TV_TRY(Call(ctx, method.Name, params, &result));
    return result;
  }
  template <class P>
  [[nodiscard]] base::Error Call(const base::Context& ctx,
                                 const proto::CallMethod<P, proto::NoResult>& method,
                                 const P& params) {
    return Call(ctx, method.Name, params, static_cast<proto::NoResult*>(nullptr));
  }

  // ---- the remote plug-in's methods ----
  base::Result<std::vector<proto::RemotePublishOutcome>> Publish(
      const base::Context& ctx, std::vector<proto::RemoteEvent> events);
  base::Result<std::vector<proto::RemotePublishOutcome>> PublishStagedV1(
      const base::Context& ctx, const proto::RemotePublishStagedV1Params& params);
  base::Result<proto::RemoteFetchResult> Fetch(const base::Context& ctx, std::string namespace_id,
                                               std::string branch_id, std::string since,
                                               int64_t limit);
  // A staged checkpoint's single event that came with null bytes is given with empty bytes.
  base::Result<proto::RemoteFetchV2Result> FetchV2(const base::Context& ctx,
                                                   const proto::RemoteFetchV2Params& params);
  base::Result<proto::RemoteFetchParentV1Result> FetchParentV1(
      const base::Context& ctx, const proto::RemoteFetchParentV1Params& params);
  base::Result<proto::RemoteAckV2Result> AckV2(const base::Context& ctx,
                                               const proto::RemoteAckV2Params& params);
  base::Result<proto::RemoteRequestCheckpointV1Result> RequestCheckpointV1(
      const base::Context& ctx, const proto::RemoteRequestCheckpointV1Params& params);
  base::Result<proto::RemoteNegotiateSyncV1Result> NegotiateSyncV1(
      const base::Context& ctx, const proto::RemoteNegotiateSyncV1Params& params);
  base::Result<proto::RemoteResumeCursorV1Result> ResumeCursorV1(
      const base::Context& ctx, const proto::RemoteResumeCursorV1Params& params);
  base::Result<proto::RemoteResumeCursorsV1Result> ResumeCursorsV1(
      const base::Context& ctx, std::vector<proto::RemoteResumeCursorV1Params> cursors);
  // Validates params first and returns that failure without calling the plug-in. Gives accepted.
  base::Result<bool> ObserveSyncV1(const base::Context& ctx,
                                   const proto::RemoteSyncObservationV1Params& params);
  base::Result<std::vector<proto::RemoteNamespaceManifest>> Enumerate(const base::Context& ctx,
                                                                      std::string namespace_id);
  [[nodiscard]] base::Error Subscribe(const base::Context& ctx, std::string namespace_id);
  [[nodiscard]] base::Error Unsubscribe(const base::Context& ctx, std::string namespace_id);
  base::Result<proto::RemoteStatusResult> Status(const base::Context& ctx);
  base::Result<proto::RemoteEnvelopeCapsResult> EnvelopeCaps(const base::Context& ctx);
  base::Result<std::vector<proto::RemoteDevice>> ListNamespaceDevices(const base::Context& ctx,
                                                                      std::string namespace_id);
  base::Result<std::vector<proto::RemoteAccountDevice>> ListAccountDevices(
      const base::Context& ctx);
  [[nodiscard]] base::Error RegisterWrapKey(const base::Context& ctx,
                                            std::vector<uint8_t> wrap_pubkey);
  // Gives claimed.
  base::Result<bool> PutNamespaceKey(const base::Context& ctx, std::string namespace_id,
                                     int64_t key_version,
                                     std::vector<proto::RemoteWrappedKey> wrapped);
  base::Result<proto::RemoteGetNamespaceKeyResult> GetNamespaceKey(const base::Context& ctx,
                                                                   std::string namespace_id,
                                                                   int64_t key_version);
  [[nodiscard]] base::Error BroadcastNamespaceKey(const base::Context& ctx,
                                                  std::string namespace_id, int64_t key_version,
                                                  std::vector<proto::RemoteWrappedKey> wrapped);
  base::Result<proto::RemoteGetNamespaceRoleResult> GetNamespaceRole(const base::Context& ctx,
                                                                     std::string namespace_id);
  base::Result<proto::RemoteGetTrustAnchorResult> GetTrustAnchor(const base::Context& ctx);
  base::Result<proto::RemoteSubmitTrustAnchorResult> SubmitTrustAnchor(
      const base::Context& ctx, const proto::RemoteSubmitSignedObjectParams& params);
  base::Result<proto::ByteString> GetServiceTrustConfig(const base::Context& ctx);
  base::Result<std::vector<proto::RemoteOpaqueSignedObject>> GetAuthorityTransitions(
      const base::Context& ctx, uint64_t from_exclusive);
  [[nodiscard]] base::Error SubmitAuthorityTransition(
      const base::Context& ctx, const proto::RemoteSubmitSignedObjectParams& params);
  [[nodiscard]] base::Error SubmitRosterTransition(
      const base::Context& ctx, const proto::RemoteSubmitSignedObjectParams& params);
  [[nodiscard]] base::Error SubmitAtomicAuthorityRosterTransition(
      const base::Context& ctx, const proto::RemoteSubmitSignedObjectParams& params);
  base::Result<proto::RemoteGetSignedRosterResult> GetSignedRoster(const base::Context& ctx,
                                                                   std::string scope_type,
                                                                   std::string scope_id,
                                                                   uint64_t epoch);
  base::Result<proto::ByteString> GetRosterConsistency(
      const base::Context& ctx, const proto::RemoteGetRosterConsistencyParams& params);
  [[nodiscard]] base::Error RegisterDeviceCredential(
      const base::Context& ctx, const proto::RemoteRegisterDeviceCredentialParams& params);
  base::Result<proto::RemoteActivateSyncGenerationResult> ActivateSyncGeneration(
      const base::Context& ctx, std::vector<uint8_t> attestation_blob);
  base::Result<proto::RemoteGetSyncGenerationStatusResult> GetSyncGenerationStatus(
      const base::Context& ctx, std::vector<uint8_t> attestation_blob);
  base::Result<proto::RemoteSecurityEpochStatusResult> SecurityEpochPrepare(
      const base::Context& ctx, const proto::RemoteSecurityEpochPrepareParams& params);
  base::Result<proto::RemoteSecurityEpochStatusResult> SecurityEpochCommit(
      const base::Context& ctx, const proto::RemoteSecurityEpochCommandParams& params);
  base::Result<proto::RemoteSecurityEpochStatusResult> SecurityEpochActivate(
      const base::Context& ctx, const proto::RemoteSecurityEpochCommandParams& params);
  base::Result<proto::RemoteSecurityEpochStatusResult> SecurityEpochStatus(
      const base::Context& ctx, const proto::RemoteSecurityEpochCommandParams& params);
  [[nodiscard]] base::Error SubmitDeviceTransitionPlan(
      const base::Context& ctx, const proto::RemoteSubmitDeviceTransitionPlanParams& params);
  base::Result<std::vector<proto::RemoteOpaqueSignedObject>> GetDeviceTransitionPlans(
      const base::Context& ctx, std::string scope_id, uint64_t from_exclusive);
  base::Result<proto::RemoteExchangeAuthorityEndorsementsV1Result> ExchangeAuthorityEndorsementsV1(
      const base::Context& ctx, const proto::RemoteExchangeAuthorityEndorsementsV1Params& params);

  // Sends "shutdown" and ignores how it went, closes the stream, then waits for the read task to
  // end. Always succeeds.
  [[nodiscard]] base::Error Shutdown(const base::Context& ctx);

  // Bytes of request frames queued for the inbound and finalize workers.
  int64_t InboundQueuedBytes() const { return queues_.InboundQueuedBytes(); }

 private:
  friend base::Result<std::unique_ptr<RemoteProxy>> OpenRemote(const base::Context&,
                                                               std::shared_ptr<Stream>, std::string,
                                                               std::string, RemoteOptions);
  struct Handlers {
    InboundHandler Inbound;
    InboundV2Handler InboundV2;
    InboundV2WrittenHandler InboundV2Written;
    InboundFinalizeHandler Finalize;
    InboundFinalizeWrittenHandler FinalizeWritten;
    ConnStateHandler ConnState;
    EnumerateHintHandler EnumerateHint;
    CheckpointNeededHandler CheckpointNeeded;
    RulesUpdateHandler RulesUpdate;
    NamespaceKeyRotatedHandler KeyRotated;
    NamespaceKeyBroadcastHandler KeyBroadcast;
  };
  // One waiting call's reply queue (capacity 1).
  struct Waiter {
    std::mutex Mu;
    std::condition_variable Cv;
    std::optional<proto::Response> Reply;
    bool Woken = false;  // read done or ctx ended
  };

  RemoteProxy(std::shared_ptr<Stream> stream, base::Clock& clock);
  void Start();

  // Registers id, writes frame and waits for the answer.
  base::Result<proto::Response> RoundTrip(const base::Context& ctx, uint64_t id,
                                          std::string_view frame);
  [[nodiscard]] base::Error WriteFrame(std::string_view frame);
  // "transport closed", with the read error as its cause when there is one.
  base::Error TransportClosed();
  Handlers SnapshotHandlers();
  template <class F>
  void SetHandler(F Handlers::* slot, F h);

  void ReadPump();
  void Deliver(std::string_view frame);
  void Notify(std::string_view method, std::string_view frame);
  void InboundWorker();
  void FinalizeWorker();
  // The answer to a pushed request: its id bytes unchanged and result.
  template <class R>
  void WriteAnswer(const std::string& id, const R& result);

  std::shared_ptr<Stream> stream_;
  proto::FrameReader reader_;
  proto::FrameWriter writer_;
  std::mutex write_mu_;
  std::atomic<uint64_t> next_id_{0};

  std::mutex pending_mu_;
  std::map<uint64_t, std::shared_ptr<Waiter>> pending_;
  bool read_done_ = false;  // under pending_mu_
  std::condition_variable read_done_cv_;
  base::Error read_err_;  // under pending_mu_; set before read_done_

  std::shared_mutex handler_mu_;
  Handlers handlers_;

  InboundQueues queues_;
  proto::InitializeResult init_;
  std::string device_id_;

  std::thread read_task_;
  std::thread inbound_task_;
  std::thread finalize_task_;
};

// Opens the proxy over stream, starts its three tasks and calls "initialize" under ctx with abi
// version "1", daemon_version and device_id. Errors: "plugin/proxy: remote initialize: <cause>"
// when the call fails, "plugin/proxy: remote abi_version mismatch — plugin "<v>", daemon "1""
// when the plug-in answers another abi version. On failure the stream has been closed (which ends
// the plug-in) and the tasks have ended before this returns.
base::Result<std::unique_ptr<RemoteProxy>> OpenRemote(const base::Context& ctx,
                                                      std::shared_ptr<Stream> stream,
                                                      std::string device_id,
                                                      std::string daemon_version,
                                                      RemoteOptions options = {});

}  // namespace torvelin::plugin::proxy
