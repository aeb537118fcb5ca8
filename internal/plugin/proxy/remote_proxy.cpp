/*
 * Runs both directions of a JSON-RPC connection over one stream, and opens and shuts it down. A
 * call enters RoundTrip, which files a Waiter under its id in pending_, writes the frame and
 * sleeps until ReadPump, through Deliver, fills that Waiter. Frames that carry a method name go
 * the other way: Notify handles notifications on the read thread, while pushed requests pass
 * through queues_ to two worker threads, which answer them unless the delivery is legacy. Teardown
 * hangs on the end of ReadPump, which closes queues_ and wakes the waiting calls.
 */
#include "internal/plugin/proxy/remote_proxy.h"

#include <utility>

#include "internal/base/json.h"
#include "internal/base/text.h"

namespace torvelin::plugin::proxy {

// Returned itself only when no read error was recorded. The failure text built in TransportClosed
// starts with the same words but wraps the read error, not this value.
const base::Error ErrTransportClosed = base::NewError("transport closed");

namespace {

// The params of a notification, read apart from the rest of its frame.
struct NotificationFrame {
  // Stays raw because its type depends on the method; DecodeAndCall decodes it once Notify has
  // matched the name.
  base::RawJSON Params;

  static constexpr auto Fields() {
    return std::tuple{base::Field("params", &NotificationFrame::Params)};
  }
};

// Both reason codes are sent to the plug-in inside answers, so changing a text changes what the
// other side sees.
constexpr std::string_view kHandlerUnavailable = "handler-unavailable";
constexpr std::string_view kHandlerInvalidResult = "handler-invalid-result";

}  // namespace

// stream_ is declared before reader_ and writer_, so it is set first and they can bind to
// *stream_; the parameter is already moved from by then. The stream must not be null.
RemoteProxy::RemoteProxy(std::shared_ptr<Stream> stream, base::Clock& clock)
    : stream_(std::move(stream)), reader_(*stream_), writer_(*stream_), queues_(clock) {}

RemoteProxy::~RemoteProxy() {
  // Closing comes before the joins because it is what makes ReadPump stop reading; ReadPump then
  // closes queues_, which lets both workers leave their loops. A handler must not destroy the
  // proxy, as its thread would then join itself.
  stream_->Close();
  for (std::thread* t : {&read_task_, &inbound_task_, &finalize_task_}) {
    if (t->joinable()) t->join();
  }
}

// Call once, on a fully built proxy: the threads capture this, and assigning over a running
// std::thread terminates the program.
void RemoteProxy::Start() {
  read_task_ = std::thread([this] { ReadPump(); });
  inbound_task_ = std::thread([this] { InboundWorker(); });
  finalize_task_ = std::thread([this] { FinalizeWorker(); });
}

// ---- handlers ----

RemoteProxy::Handlers RemoteProxy::SnapshotHandlers() {
  // The copy lets a handler run with no lock held, so it may register handlers itself. It also
  // means a replaced handler can still be running, or about to run, after its registration method
  // has returned.
  std::shared_lock lock(handler_mu_);
  return handlers_;
}

// The member pointer picks the slot. F is deduced from both arguments, so a slot accepts only its
// exact function type.
template <class F>
void RemoteProxy::SetHandler(F Handlers::* slot, F h) {
  std::unique_lock lock(handler_mu_);
  handlers_.*slot = std::move(h);
}

void RemoteProxy::OnInbound(InboundHandler h) { SetHandler(&Handlers::Inbound, std::move(h)); }
void RemoteProxy::OnInboundV2(InboundV2Handler h) {
  SetHandler(&Handlers::InboundV2, std::move(h));
}
void RemoteProxy::OnInboundV2ResponseWritten(InboundV2WrittenHandler h) {
  SetHandler(&Handlers::InboundV2Written, std::move(h));
}
void RemoteProxy::OnInboundFinalizeV1(InboundFinalizeHandler h) {
  SetHandler(&Handlers::Finalize, std::move(h));
}
void RemoteProxy::OnInboundFinalizeV1ResponseWritten(InboundFinalizeWrittenHandler h) {
  SetHandler(&Handlers::FinalizeWritten, std::move(h));
}
void RemoteProxy::OnConnState(ConnStateHandler h) {
  SetHandler(&Handlers::ConnState, std::move(h));
}
void RemoteProxy::OnEnumerateHint(EnumerateHintHandler h) {
  SetHandler(&Handlers::EnumerateHint, std::move(h));
}
void RemoteProxy::OnCheckpointNeededV1(CheckpointNeededHandler h) {
  SetHandler(&Handlers::CheckpointNeeded, std::move(h));
}
void RemoteProxy::OnRulesUpdate(RulesUpdateHandler h) {
  SetHandler(&Handlers::RulesUpdate, std::move(h));
}
void RemoteProxy::OnNamespaceKeyRotated(NamespaceKeyRotatedHandler h) {
  SetHandler(&Handlers::KeyRotated, std::move(h));
}
void RemoteProxy::OnNamespaceKeyBroadcast(NamespaceKeyBroadcastHandler h) {
  SetHandler(&Handlers::KeyBroadcast, std::move(h));
}

// ---- calls ----

base::Error RemoteProxy::WriteFrame(std::string_view frame) {
  // Callers and both workers share writer_, so without this lock their frames could interleave on
  // the stream.
  std::lock_guard lock(write_mu_);
  return writer_.Write(frame);
}

base::Error RemoteProxy::TransportClosed() {
  base::Error cause;
  {
    std::lock_guard lock(pending_mu_);
    // Already final here: ReadPump stores read_err_ before a waiter can see that reading has
    // ended.
    cause = read_err_;
  }
  if (!cause) return ErrTransportClosed;
  return base::Errorf("transport closed: {}", base::W(cause));
}

base::Result<proto::Response> RemoteProxy::RoundTrip(const base::Context& ctx, uint64_t id,
                                                     std::string_view frame) {
  auto waiter = std::make_shared<Waiter>();
  {
    std::lock_guard lock(pending_mu_);
    // Registered before the write, since the answer may arrive before this thread starts to wait.
    // ReadPump sets read_done_ and copies pending_ under the same lock, so a call is either in
    // that copy or sees read_done_ here; none is left asleep.
    pending_[id] = waiter;
    if (read_done_) waiter->Woken = true;
  }
  // Every way out removes the entry again, so a late answer finds nothing and is dropped.
  struct Unregister {
    RemoteProxy* P;
    uint64_t ID;
    ~Unregister() {
      std::lock_guard lock(P->pending_mu_);
      P->pending_.erase(ID);
    }
  } unregister{this, id};

  if (base::Error err = WriteFrame(frame)) {
    return std::unexpected(base::Errorf("write request: {}", base::W(err)));
  }
  base::DoneCallback on_done = ctx.OnDone([w = waiter.get()] {
    // Taking Mu before notifying closes the gap between the loop's ctx.Done() check and its wait,
    // where a bare notification would be lost.
    std::lock_guard lock(w->Mu);
    w->Cv.notify_all();
  });
  enum class Outcome { kReply, kCancelled, kClosed } outcome;
  std::optional<proto::Response> reply;
  {
    std::unique_lock lock(waiter->Mu);
    for (;;) {
      // The order of the checks decides ties: an answer that has arrived wins over a cancelled
      // ctx, and both win over a closed transport.
      if (waiter->Reply) {
        reply = std::move(waiter->Reply);
        outcome = Outcome::kReply;
        break;
      }
      if (ctx.Done()) {
        outcome = Outcome::kCancelled;
        break;
      }
      if (waiter->Woken) {
        outcome = Outcome::kClosed;
        break;
      }
      waiter->Cv.wait(lock);
    }
  }
  switch (outcome) {
    case Outcome::kReply:
      return std::move(*reply);
    case Outcome::kCancelled:
      return std::unexpected(ctx.Err());
    case Outcome::kClosed:
      break;
  }
  return std::unexpected(TransportClosed());
}

// ---- read task ----

void RemoteProxy::ReadPump() {
  base::Error err;
  for (;;) {
    auto frame = reader_.Read();
    if (!frame) {
      err = frame.error();
      break;
    }
    if (!*frame) break;  // a clean end of the stream
    const std::string& f = **frame;
    proto::MessageProbe probe;
    // A frame that does not decode is skipped and reading goes on.
    if (base::DecodeJson(f, &probe)) continue;
    // The method name alone separates the kinds of frame: one without a method is taken as an
    // answer. The second argument of EnqueueInbound marks the older method, whose deliveries get
    // no answer.
    if (probe.Method == proto::kRemoteInboundV2.Name ||
        probe.Method == proto::kRemoteInbound.Name) {
      err = queues_.EnqueueInbound(f, probe.Method == proto::kRemoteInbound.Name);
    } else if (probe.Method == proto::kRemoteInboundFinalizeV1.Name) {
      err = queues_.EnqueueFinalize(f);
    } else if (!probe.Method.empty()) {
      Notify(probe.Method, f);
      continue;
    } else {
      Deliver(f);
      continue;
    }
    if (err) {
      // A pushed request that breaks a rule is not answered: the connection ends instead.
      stream_->Close();
      break;
    }
  }
  queues_.Close();
  std::vector<std::shared_ptr<Waiter>> waiters;
  {
    // The waiters are copied so that each Mu is taken only after pending_mu_ is released. The
    // shared pointers keep a Waiter alive even if its call returns and unregisters in between.
    std::lock_guard lock(pending_mu_);
    read_err_ = err;
    read_done_ = true;
    for (auto& [id, w] : pending_) waiters.push_back(w);
  }
  read_done_cv_.notify_all();
  for (auto& w : waiters) {
    std::lock_guard lock(w->Mu);
    w->Woken = true;
    w->Cv.notify_all();
  }
}

void RemoteProxy::Deliver(std::string_view frame) {
  proto::Response response;
  if (base::DecodeJson(frame, &response)) return;
  int64_t id = 0;
  // A text identifier such as "7" is not one of ours.
  if (base::DecodeJson(response.ID.Bytes, &id)) return;
  std::shared_ptr<Waiter> w;
  {
    std::lock_guard lock(pending_mu_);
    // Ids sent by Call start at 1, so an answer with id 0 finds no entry. A negative id wraps to a
    // huge unsigned value, -1 to 18446744073709551615, and finds none either.
    auto it = pending_.find(static_cast<uint64_t>(id));
    if (it == pending_.end()) return;
    w = it->second;
  }
  std::lock_guard lock(w->Mu);
  if (w->Reply) return;  // the queue holds one reply; a repeated answer is dropped
  w->Reply = std::move(response);
  w->Cv.notify_all();
}

namespace {

// Params that do not decode as N drop the notification without a call to fn.
template <class N, class Fn>
void DecodeAndCall(const base::RawJSON& params, Fn&& fn) {
  N n;
  if (base::DecodeJson(params.Bytes, &n)) return;
  fn(n);
}

}  // namespace

// Decodes the frame a second time, now for its params, and calls the matching handler before
// returning to ReadPump. A method that matches no branch is ignored.
void RemoteProxy::Notify(std::string_view method, std::string_view frame) {
  NotificationFrame nf;
  if (base::DecodeJson(frame, &nf)) return;
  Handlers h = SnapshotHandlers();
  if (method == proto::kRemoteConnState.Name) {
    if (!h.ConnState) return;
    DecodeAndCall<proto::RemoteConnStateNotification>(
        nf.Params, [&](const auto& n) { h.ConnState(n.ConnState, n.HumanStatus); });
  } else if (method == proto::kRemoteEnumerateHint.Name) {
    if (!h.EnumerateHint) return;
    DecodeAndCall<proto::RemoteEnumerateHintNotification>(
        nf.Params, [&](const auto& n) { h.EnumerateHint(n.Reason); });
  } else if (method == proto::kRemoteCheckpointNeededV1.Name) {
    if (!h.CheckpointNeeded) return;
    DecodeAndCall<proto::RemoteCheckpointNeededV1Notification>(
        nf.Params, [&](const auto& n) { h.CheckpointNeeded(n); });
  } else if (method == proto::kRemoteRulesUpdate.Name) {
    if (!h.RulesUpdate) return;
    DecodeAndCall<proto::RemoteRulesUpdateNotification>(
        nf.Params, [&](const auto& n) { h.RulesUpdate(n.ChangeID, n.Rules); });
  } else if (method == proto::kRemoteNamespaceKeyRotated.Name) {
    if (!h.KeyRotated) return;
    DecodeAndCall<proto::RemoteNamespaceKeyRotatedNotification>(
        nf.Params, [&](const auto& n) { h.KeyRotated(n); });
  } else if (method == proto::kRemoteNamespaceKeyBroadcast.Name) {
    if (!h.KeyBroadcast) return;
    DecodeAndCall<proto::RemoteNamespaceKeyBroadcastNotification>(
        nf.Params, [&](const auto& n) { h.KeyBroadcast(n); });
  }
}

// ---- workers ----

template <class R>
void RemoteProxy::WriteAnswer(const std::string& id, const R& result) {
  auto body = base::EncodeJson(result);
  if (!body) return;
  // The id goes back exactly as the plug-in wrote it (a text "7" stays the text "7").
  std::string frame;
  frame.reserve(body->size() + id.size() + 32);
  // The id is spliced in as raw JSON: id 7 with body {"a":1} gives
  // {"jsonrpc":"2.0","id":7,"result":{"a":1}}.
  frame.append(R"({"jsonrpc":"2.0","id":)").append(id).append(R"(,"result":)");
  frame.append(*body).append("}");
  (void)WriteFrame(frame);  // a closed stream ends the connection anyway
}

void RemoteProxy::InboundWorker() {
  while (std::optional<InboundEntry> e = queues_.NextInbound()) {
    // Taken after the wait for an entry, so a handler registered while the worker was idle already
    // serves the next request.
    Handlers h = SnapshotHandlers();
    if (!e->Legacy) {
      proto::RemoteInboundAckV2 ack;
      if (h.InboundV2) {
        ack = h.InboundV2(e->Delivery);
      } else {
        // Without a handler each event still gets its own outcome: three events yield indexes 0, 1
        // and 2, all retryable.
        ack.DeliveryID = e->Delivery.DeliveryID;
        ack.Outcomes.resize(e->Delivery.Events.size());
        for (size_t i = 0; i < ack.Outcomes.size(); ++i) {
          ack.Outcomes[i].Index = static_cast<uint32_t>(i);
          ack.Outcomes[i].Disposition = proto::kDispositionRetryable;
          ack.Outcomes[i].ReasonCode = kHandlerUnavailable;
        }
      }
      WriteAnswer(e->ID, ack);
      if (h.InboundV2Written) h.InboundV2Written(ack);
    } else if (h.Inbound) {
      h.Inbound(std::move(e->Delivery.Events));
    }
    // Reached on every path, including a legacy delivery with no handler, so each entry taken from
    // the queue is released exactly once.
    queues_.Release(*e);
  }
}

void RemoteProxy::FinalizeWorker() {
  while (std::optional<FinalizeEntry> e = queues_.NextFinalize()) {
    Handlers h = SnapshotHandlers();
    proto::RemoteInboundFinalizeV1Result result;
    if (h.Finalize) {
      result = h.Finalize(e->Params);
    } else {
      result.ReasonCode = kHandlerUnavailable;
    }
    // The default result passes through the same check as a handler's. A rejected result is
    // replaced by a fresh one, so none of its fields reach the plug-in, and FinalizeWritten gets
    // the replacement too.
    if (!ValidInboundFinalizeResult(e->Params.Evidence, result)) {
      result = proto::RemoteInboundFinalizeV1Result{};
      result.ReasonCode = kHandlerInvalidResult;
    }
    WriteAnswer(e->ID, result);
    if (h.FinalizeWritten) h.FinalizeWritten(e->Params, result);
    queues_.Release(*e);
  }
}

// ---- lifecycle ----

base::Error RemoteProxy::Shutdown(const base::Context& ctx) {
  (void)Call(ctx, proto::kShutdown, proto::ShutdownParams{});
  stream_->Close();
  std::unique_lock lock(pending_mu_);
  // Only the read thread sets read_done_, so calling Shutdown from a notification handler would
  // wait forever. This wait does not end with ctx. The threads themselves are joined in the
  // destructor.
  read_done_cv_.wait(lock, [this] { return read_done_; });
  return {};
}

base::Result<std::unique_ptr<RemoteProxy>> OpenRemote(const base::Context& ctx,
                                                      std::shared_ptr<Stream> stream,
                                                      std::string device_id,
                                                      std::string daemon_version,
                                                      RemoteOptions options) {
  base::Clock& clock = options.Clock != nullptr ? *options.Clock : base::RealClock();
  std::unique_ptr<RemoteProxy> p(new RemoteProxy(std::move(stream), clock));
  // Copied here because device_id is moved into params below.
  p->device_id_ = device_id;
  // Must precede the initialize call, whose answer only the read thread can deliver. No handler
  // can be registered until this function returns, so anything pushed before then gets the
  // empty-slot treatment.
  p->Start();
  proto::InitializeParams params;
  params.ABIVersion = proto::kABIVersion;
  params.DaemonVersion = std::move(daemon_version);
  params.DeviceID = std::move(device_id);
  auto init = p->Call(ctx, proto::kInitialize, params);
  if (!init) {
    // Leaving early destroys p, and its destructor closes the stream and joins the threads.
    return std::unexpected(
        base::Errorf("plugin/proxy: remote initialize: {}", base::W(init.error())));
  }
  if (init->ABIVersion != proto::kABIVersion) {
    return std::unexpected(
        base::Errorf("plugin/proxy: remote abi_version mismatch — plugin {}, daemon {}",
                     base::Quote(init->ABIVersion), base::Quote(proto::kABIVersion)));
  }
  // Written without a lock: the three threads do not read init_, and the caller gets the proxy
  // only afterwards.
  p->init_ = std::move(*init);
  return p;
}

}  // namespace torvelin::plugin::proxy
