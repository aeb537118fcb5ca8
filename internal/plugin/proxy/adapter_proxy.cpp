/*
 * Presents a plug-in at the far end of a stream as an adapter. Open performs the handshake and
 * keeps its answer in init_, which later supplies the plug-in's name, version and kinds. The
 * contract methods that ask the plug-in something go through Call, which admits one request at a
 * time using mu_, busy_ and free_, and RoundTrip, which writes the frame and reads lines until the
 * matching id arrives. A context that ends during a round trip closes the shared stream, which
 * ends the proxy's use for later calls too. Import and Export also work on the caller's store.
 */
#include "internal/plugin/proxy/adapter_proxy.h"

#include <utility>

#include "internal/adapter/context_values.h"
#include "internal/adapter/errors.h"
#include "internal/base/json.h"
#include "internal/base/paths.h"
#include "internal/base/text.h"
#include "internal/tcf/core/event_hash.h"
#include "internal/tcf/core/store.h"

namespace torvelin::plugin::proxy {

namespace {

// "EOF", the read failure of a plug-in that closed its output.
const base::Error ErrEOF = base::NewError("EOF");

}  // namespace

// Sends nothing; the handshake is left to Open. reader_ and writer_ refer to *stream_, so stream_
// has to be initialised before them. Without a Clock in the options, the real clock times the
// calls.
Proxy::Proxy(std::shared_ptr<Stream> stream, std::string device_id, AdapterProxyOptions options)
    : stream_(std::move(stream)),
      device_id_(std::move(device_id)),
      options_(options),
      clock_(options.Clock != nullptr ? *options.Clock : base::RealClock()),
      reader_(*stream_),
      writer_(*stream_) {}

base::Result<std::unique_ptr<Proxy>> Proxy::Open(const base::Context& ctx,
                                                 std::shared_ptr<Stream> stream,
                                                 std::string device_id, std::string daemon_version,
                                                 AdapterProxyOptions options) {
  // device_id is copied here because the params below take the original by move.
  std::unique_ptr<Proxy> p(new Proxy(std::move(stream), device_id, options));
  proto::InitializeParams params{std::string(proto::kABIVersion), std::move(daemon_version),
                                 std::move(device_id)};
  // Open's own context bounds the handshake (the manager gives it 5 s); no deadline of ours.
  auto init = p->Call(ctx, proto::kInitialize, params, base::Duration::max());
  if (!init) {
    return std::unexpected(base::Errorf("plugin/proxy: initialize: {}", base::W(init.error())));
  }
  // The versions must be equal as text; there is no range of compatible ones. init_ is set only
  // after this check, so a proxy that Open returns has a matching handshake.
  if (init->ABIVersion != proto::kABIVersion) {
    return std::unexpected(base::Errorf("plugin/proxy: abi_version mismatch — plugin {}, daemon {}",
                                        base::Quote(init->ABIVersion),
                                        base::Quote(proto::kABIVersion)));
  }
  p->init_ = std::move(*init);
  return p;
}

// ---- calls ----

template <class P, class R>
base::Result<R> Proxy::Call(const base::Context& ctx, const proto::CallMethod<P, R>& method,
                            const P& params, base::Duration timeout) const {
  base::Context call_ctx = ctx;
  // Does nothing until a timeout replaces it, so the guard below can call it on every path. The
  // guard is declared before Release and therefore runs after it, when RoundTrip and its close
  // callback are already over.
  std::function<void()> cancel = [] {};
  if (timeout != base::Duration::max()) {
    std::tie(call_ctx, cancel) = base::WithTimeout(ctx, clock_, timeout);
  }
  struct Cancel {
    std::function<void()>& Fn;
    ~Cancel() { Fn(); }
  } cancel_at_end{cancel};

  uint64_t id = 0;
  {
    // Woken when the context ends, so a call queued behind a hung one gives up in time.
    base::DoneCallback wake = call_ctx.OnDone([this] {
      // Taking mu_ first keeps the wake-up from falling between a waiter's check and its Wait. All
      // are woken because the waiters have different contexts, and NotifyOne might pick one whose
      // context is still running.
      base::MutexLock lock(mu_);
      free_.NotifyAll();
    });
    base::MutexLock lock(mu_);
    while (busy_ && !call_ctx.Done()) free_.Wait(lock);
    if (call_ctx.Done()) return std::unexpected(call_ctx.Err());
    // busy_ and not the mutex marks the slot as taken during the exchange, so queued calls can
    // still wake and give up.
    busy_ = true;
    id = ++next_id_;
  }
  // Declared only once the slot is taken: a call that gave up above must not free a slot held by
  // another. It also covers a failed encoding.
  struct Release {
    const Proxy* Owner;
    ~Release() {
      base::MutexLock lock(Owner->mu_);
      Owner->busy_ = false;
      Owner->free_.NotifyOne();
    }
  } release{this};

  auto frame = proto::EncodeCall(id, method.Name, params);
  if (!frame) return std::unexpected(frame.error());
  TV_ASSIGN_OR_RETURN(proto::Response response, RoundTrip(call_ctx, id, *frame));
  R result{};
  TV_TRY(proto::DecodeCallResult(response, &result));
  return result;
}

base::Result<proto::Response> Proxy::RoundTrip(const base::Context& ctx, uint64_t id,
                                               std::string_view frame) const {
  // The write (into a full pipe) and the read block until the plug-in takes or writes its line;
  // ending the stream is the only way to end them early, and a plug-in that missed its answer is
  // not spoken to again.
  base::DoneCallback cut = ctx.OnDone([this] { stream_->Close(); });
  // Closing the stream on a finished context makes the write fail as well, so the context is asked
  // first and the caller sees its error and not a broken pipe.
  if (base::Error err = writer_.Write(frame)) {
    if (ctx.Done()) return std::unexpected(ctx.Err());
    return std::unexpected(base::Errorf("write request: {}", base::W(err)));
  }
  for (;;) {
    auto next = reader_.Read();
    // Checked even before a good answer is used, since the stream is being closed by then. The
    // loop has no limit of its own: a plug-in that keeps writing other lines is read until the
    // context ends.
    if (ctx.Done()) return std::unexpected(ctx.Err());
    if (!next) return std::unexpected(base::Errorf("read response: {}", base::W(next.error())));
    if (!*next) return std::unexpected(base::Errorf("read response: {}", base::W(ErrEOF)));
    proto::Response response;
    if (base::DecodeJson(**next, &response)) continue;  // a line that is no response
    uint64_t got = 0;
    // Text ids ("1") and other numbers are not this call's.
    if (base::DecodeJson(response.ID.Bytes, &got) || got != id) continue;
    return response;
  }
}

// ---- the adapter contract ----

base::Result<adapter::Discovery> Proxy::Discover() {
  // Needs no call, because Open has already had an answer from the plug-in.
  adapter::Discovery d;
  d.Installed = true;
  d.Detail = "adapter plugin loaded (" + init_.PluginName + ")";
  return d;
}

adapter::Capabilities Proxy::Capabilities() const {
  auto r = Call(base::Background(), proto::kCapabilities, proto::CapabilitiesParams{},
                options_.QueryTimeout);
  adapter::Capabilities c;
  // There is no way to report an error here, so a failed call yields the handshake's name with all
  // four artifact flags on and the lists empty.
  if (!r) {
    c.Name = init_.PluginName;
    c.Artifacts = {true, true, true, true};
    return c;
  }
  c.Name = std::move(r->Name);
  c.Surfaces = std::move(r->Surfaces);
  c.Artifacts = r->Artifacts;
  c.Tools = std::move(r->Tools);
  c.NativeBasenames = std::move(r->NativeBasenames);
  c.BasenameToKind = std::move(r->BasenameToKind);
  c.NotesURL = std::move(r->NotesURL);
  return c;
}

bool Proxy::HandlesFormat(const tcf::Kind& kind, const std::string& format) {
  auto r = Call(base::Background(), proto::kHandlesFormat, proto::HandlesFormatParams{kind, format},
                options_.QueryTimeout);
  // A failed call and a plain no both give false.
  return r && r->Handles;
}

base::Result<std::optional<std::string>> Proxy::NativePath(const tcf::Artifact& artifact,
                                                           const std::string& project_dir) {
  TV_ASSIGN_OR_RETURN(proto::NativePathResult r,
                      Call(base::Background(), proto::kNativePath,
                           proto::NativePathParams{artifact, project_dir}, options_.QueryTimeout));
  // No path is a normal answer, kept apart from a failed call, which returns an error. Support
  // claimed with an empty path counts as none.
  if (!r.Supports || r.Path.empty()) return std::nullopt;
  return std::move(r.Path);
}

base::Result<std::vector<std::string>> Proxy::Import(const base::Context& ctx, tcf::Store& store,
                                                     const std::string& path) {
  const std::string caused_by = adapter::CausedByFromContext(ctx);
  // The file's directory becomes the context directory, /a/b for /a/b/c.md, and the reconciler
  // below uses it again.
  proto::ImportParams params{path, base::filepath::Dir(path), caused_by};
  TV_ASSIGN_OR_RETURN(proto::ImportResult r,
                      Call(ctx, proto::kImport, params, options_.TransferTimeout));
  // The secrets an import reports are not kept.
  Reconciler rec{store,       device_id_, init_.PluginName, init_.PluginVersion, params.ContextDir,
                 init_.Kinds, &clock_};
  std::vector<std::string> ids;
  for (const proto::ImportedItem& item : r.Imports) {
    auto id = rec.Apply(ctx, item, caused_by);
    if (!id) {
      // Items are applied in order and the first failure stops the import without undoing earlier
      // ones. If the third of five fails, the error carries the first two ids, with the original
      // error as its cause.
      auto partial = std::make_shared<PartialImport>();
      partial->ArtifactIDs = ids;
      return std::unexpected(
          base::WithDetail(id.error().Message(), std::move(partial), {id.error()}));
    }
    ids.push_back(std::move(*id));
  }
  return ids;
}

base::Error Proxy::Export(const base::Context& ctx, tcf::Store& store,
                          const std::string& artifact_id, const std::string& dest_path) {
  std::optional<tcf::Artifact> found;
  // An id does not tell its kind, so each kind is tried in turn and the first hit wins.
  for (std::string_view kind : tcf::kAllKinds) {
    if (auto a = store.ReadArtifact(kind, artifact_id)) {
      found = std::move(*a);
      break;
    }
  }
  if (!found) return base::Errorf("plugin/proxy: artifact {} not found in any kind", artifact_id);
  if (found->Tombstoned) return adapter::ErrArtifactTombstoned;
  auto events = store.ReadEvents(found->Kind, artifact_id);
  if (!events) return base::Errorf("plugin/proxy: read events: {}", base::W(events.error()));
  // The chain is verified before the replay, so no payload is built from events that fail the
  // check.
  if (base::Error err = tcf::VerifyChain(*events)) {
    return base::Errorf("plugin/proxy: verify chain: {}", base::W(err));
  }
  TV_ASSIGN_OR_RETURN_ERR(std::string payload, ReplayCurrentPayload(*events));
  proto::ExportParams params{std::move(*found), base::RawJSON{std::move(payload)}, dest_path};
  auto r = Call(ctx, proto::kExport, params, options_.TransferTimeout);
  // Only success or failure is passed on; the content of the plug-in's answer is dropped.
  return r ? base::Error() : r.error();
}

}  // namespace torvelin::plugin::proxy
