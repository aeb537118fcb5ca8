#pragma once
// An adapter plug-in as an ordinary adapter. The plug-in is an outside program that parses and
// writes one more agent's native files; everything that touches the canonical store happens
// here: each item the plug-in imported becomes an artifact and an event (Reconciler), and an
// export hands the plug-in the artifact's current payload (ReplayCurrentPayload).
//
// One request is outstanding at a time: a call holds the connection from its write until its
// answer. Every call has a deadline, and a call whose deadline (or whose caller's context) ends
// first closes the stream for good, which ends the plug-in: a plug-in that missed an answer can
// never be trusted to answer in step again, and every later call fails at once. A call takes
// the first response whose id is its own; any other line (a stray text, a notification, an
// answer to another id) is passed over.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/adapter/adapter.h"
#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/mutex.h"
#include "internal/base/thread_annotations.h"
#include "internal/base/time.h"
#include "internal/plugin/proto/adapter_messages.h"
#include "internal/plugin/proto/frame.h"
#include "internal/plugin/proto/message.h"
#include "internal/plugin/proxy/stream.h"
#include "internal/tcf/core/records.h"

namespace torvelin::plugin::proxy {

struct AdapterProxyOptions {
  // Runs the deadlines; null is the real clock. Must outlive the proxy.
  base::Clock* Clock = nullptr;
  // The deadline of "capabilities", "handles_format" and "native_path".
  base::Duration QueryTimeout = std::chrono::seconds(5);
  // The deadline of "import" and "export", within the caller's context.
  base::Duration TransferTimeout = std::chrono::seconds(30);
};

// The identifiers an import committed before one of its items failed, found on the import's
// error (whose text and causes are the item's failure) with base::As<PartialImport>.
struct PartialImport : base::ErrorDetail {
  std::vector<std::string> ArtifactIDs;
};

// Records one imported item in the store, for one import of one plug-in.
struct Reconciler {
  tcf::Store& Store;
  std::string DeviceID;
  std::string PluginName;
  std::string PluginVersion;
  // The folder of the imported file: an item's source path must lie below it.
  std::string Folder;
  // The kinds the plug-in declared in initialize: an item of another kind is refused.
  std::vector<tcf::Kind> Kinds;
  base::Clock* Clock = nullptr;  // null: the real clock

  // Appends the item's payload to the artifact of its kind and source path ("update", after its
  // head), or creates that artifact with it ("create"). Refused: an item of an undeclared kind,
  // one whose source path lies outside Folder, and one that would update an artifact another
  // agent created. A created artifact whose event cannot be appended is removed again.
  base::Result<std::string> Apply(const base::Context& ctx, const proto::ImportedItem& item,
                                  const std::string& caused_by) const;
};

// The payload of the last "create", "update" or "resolution" event of the log (an empty one
// included); payloads are not folded or merged. Errors: "plugin/proxy: no events to replay", and
// "plugin/proxy: no create/update/resolution events in log" when that last payload is empty.
base::Result<std::string> ReplayCurrentPayload(std::span<const tcf::Event> events);

class Proxy final : public adapter::Adapter {
 public:
  // Calls "initialize" over stream under ctx (abi version "1", daemon_version, device_id).
  // Errors: "plugin/proxy: initialize: <cause>", "plugin/proxy: abi_version mismatch — plugin
  // "<v>", daemon "1"". Neither ends the plug-in nor closes the stream, unless ctx ended during
  // the call; the caller ends it.
  static base::Result<std::unique_ptr<Proxy>> Open(const base::Context& ctx,
                                                   std::shared_ptr<Stream> stream,
                                                   std::string device_id,
                                                   std::string daemon_version,
                                                   AdapterProxyOptions options = {});
  Proxy(const Proxy&) = delete;
  Proxy& operator=(const Proxy&) = delete;

  // The plug-in's initialize answer (its name and version are the ones its manifest may differ
  // from).
  const proto::InitializeResult& InitializeResult() const { return init_; }

  std::string Name() const override { return init_.PluginName; }
  std::string Version() const override { return init_.PluginVersion; }
  // Installed, with Detail "adapter plugin loaded (<name>)"; asks the plug-in nothing.
  base::Result<adapter::Discovery> Discover() override;
  // The plug-in's answer; when the call fails, the plug-in's name with all four artifact kinds
  // and nothing else.
  adapter::Capabilities Capabilities() const override;
  // False when the call fails.
  bool HandlesFormat(const tcf::Kind& kind, const std::string& format) override;
  // nullopt when the plug-in does not support the artifact (or answers no path).
  base::Result<std::optional<std::string>> NativePath(const tcf::Artifact& artifact,
                                                      const std::string& project_dir) override;
  // Asks the plug-in to import path and records each item (Reconciler). When an item fails, the
  // error carries a PartialImport with the identifiers recorded before it.
  base::Result<std::vector<std::string>> Import(const base::Context& ctx, tcf::Store& store,
                                                const std::string& path) override;
  // Hands the plug-in the artifact (looked up as a memory, skill, tool, then conversation), its
  // current payload and dest_path. Errors: "plugin/proxy: artifact <id> not found in any kind",
  // adapter::ErrArtifactTombstoned, "plugin/proxy: read events: <cause>", "plugin/proxy: verify
  // chain: <cause>", ReplayCurrentPayload's, and the call's.
  [[nodiscard]] base::Error Export(const base::Context& ctx, tcf::Store& store,
                                   const std::string& artifact_id,
                                   const std::string& dest_path) override;

 private:
  Proxy(std::shared_ptr<Stream> stream, std::string device_id, AdapterProxyOptions options);

  // One call: waits for the connection (at most until ctx or the deadline ends), writes the
  // request and reads until the answer with its id. Errors: "encode params: ", "encode
  // request: ", "write request: ", "read response: ", ctx's error (the stream is then closed),
  // an RPCError, "decode result: ".
  template <class P, class R>
  base::Result<R> Call(const base::Context& ctx, const proto::CallMethod<P, R>& method,
                       const P& params, base::Duration timeout) const;
  base::Result<proto::Response> RoundTrip(const base::Context& ctx, uint64_t id,
                                          std::string_view frame) const;

  std::shared_ptr<Stream> stream_;
  std::string device_id_;
  AdapterProxyOptions options_;
  base::Clock& clock_;
  proto::InitializeResult init_;

  // A call changes only the connection, so the const methods of the adapter contract call too.
  mutable base::Mutex mu_;
  mutable base::CondVar free_;  // signalled when the connection is given back
  mutable bool busy_ TV_GUARDED_BY(mu_) = false;
  mutable uint64_t next_id_ TV_GUARDED_BY(mu_) = 0;
  // Used only by the task that holds the connection (busy_).
  mutable proto::FrameReader reader_;
  mutable proto::FrameWriter writer_;
};

}  // namespace torvelin::plugin::proxy
