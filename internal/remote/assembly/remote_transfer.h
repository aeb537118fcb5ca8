#pragma once
// Staged checkpoint files: a retained state of more than 4 MiB that does not travel inside the
// JSON-RPC stream but as a plain file in the transfer root, a private folder (the state
// directory's outbox/staged) that the daemon and the remote plug-in (same user) both reach. The
// message then carries a small record that names the file and binds it to its event.
//
// The folder, as this system lays it out (the outbox's reconcile at start-up follows the same
// rule and must leave alone what it does not own):
//   <64 lower-case hex>           a staged file, complete: the event's sealed envelope, raw. An
//                                 outbound one is named by its file ID (RemoteTransferFileID);
//                                 the outbox names these from its entries' descriptors, and a
//                                 file no entry names may be removed by the outbox's reconcile.
//                                 An inbound one is what the plug-in wrote for a delivery or a
//                                 recovery record, named by its transfer ID; the two complete
//                                 operations remove it once the event was dealt with. One that a
//                                 restart's reconcile removed first is written again by the
//                                 plug-in with its next delivery.
//   <64 lower-case hex>.staging   an outbound file being written. Only one staging runs at a time
//                                 and the daemon is one instance, so such a file outside a
//                                 staging is what a killed daemon left: the next capacity check
//                                 removes it, and the reconcile may too. A file reaches its final
//                                 name only after it was written whole, flushed and checked, so a
//                                 kill never leaves a short file under a final name.
// Anything else in the root (another name, a link, a folder, a pipe) stops every new staging
// ("daemon: unsafe node in remote transfer root").
//
// One session per plug-in connection: made before the plug-in starts (its path goes into the
// plug-in's environment), closed when the run ends; Close waits for operations in progress.
// Jobs (what a staged publish sends) live only in the session; after a restart the next staging
// of the same event finds its file by name. One staging at a time: the job lock is held across
// the whole copy, and a second, different staging meets ErrStagedCheckpointTransferBusy. The
// daemon takes no file lock: it relies on exclusive creation, names derived from content, and
// the checks of size, digest and binding on every read.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/mutex.h"
#include "internal/plugin/proto/remote_messages.h"
#include "internal/privatefs/root.h"
#include "internal/remote/outbound/outbox_entry.h"

namespace torvelin::remote::assembly {

namespace proto = plugin::proto;

// A staged file's size: more than the lane cap and at most 256 MiB.
inline constexpr uint64_t kStagedCheckpointMinBytes = 4194305;
inline constexpr uint64_t kStagedCheckpointMaxBytes = 268435456;
// What the transfer root holds at most, counting the file about to be written.
inline constexpr size_t kTransferRootMaxFiles = 8;
inline constexpr uint64_t kTransferRootMaxBytes = 536870912;
// Files are written and verified in blocks of this size.
inline constexpr size_t kTransferBlockBytes = 65536;
// The folder earlier builds kept inbound files in; Prepare lifts them into the root.
inline constexpr std::string_view kOldTransferInboundDirName =
    remote::outbound::kStagedInboundDirName;
// The outbox's reconcile of the same folder spares partial files by the same suffix.
inline constexpr std::string_view kTransferPartialSuffix = remote::outbound::kStagedPartialSuffix;

inline const base::Error ErrStagedCheckpointTransferBusy =
    base::NewError("daemon: staged checkpoint transfer busy");

// A retained, non-clear event of a staged size with its bytes, or with empty bytes and a
// well-formed descriptor whose digest is the event's.
bool StagedRemoteCheckpointCandidate(const proto::RemoteEvent& event);

// The name of an outbound staged file: the hex SHA-256 of the domain, a zero byte and each of the
// event's namespace, branch, artifact, event ID, event hash, alignment hash, origin and the body
// digest followed by a zero byte.
std::string RemoteTransferFileID(const proto::RemoteEvent& event, std::string_view body_digest);

// The job key: the same for one event on one stream whether it carries its bytes or only its
// descriptor.
std::string RemoteTransferJobKey(const proto::RemoteEvent& event, std::string_view stream_id,
                                 std::string_view stream_epoch);

// What the negotiated state of a run says about staged transfers.
struct TransferNegotiation {
  proto::RemoteNegotiateSyncV1Result Mode;
  bool StagedCheckpointSigned = false;  // the signed manifest carries the capability
};

// The outbound grant: a candidate, a mode from "shadow" up, protocol 1, the feature gate and all
// devices capable, both capabilities listed, and the first stream of the event's namespace.
struct StagedGrant {
  bool Granted = false;
  std::string StreamID;
  std::string StreamEpoch;
};
StagedGrant StagedRemoteCheckpointAuthority(const TransferNegotiation& n,
                                            const proto::RemoteEvent& event);

// The inbound test of a staged record and its event (bytes empty): a durable mode ("shadow" is
// not enough), the binding digest recomputed, and the record's stream among the negotiated ones.
bool InboundStagedCheckpointAuthority(const TransferNegotiation& n,
                                      const proto::RemoteStagedFileV1* record,
                                      const proto::RemoteEvent& event);

// A staging's result: the job key and what "remote.publish_staged_v1" sends for it.
struct StagedJob {
  std::string Key;
  proto::RemotePublishStagedV1Params Params;
};

class RemoteTransferSession {
 public:
  // Called after each block written by a new staging, with the bytes written so far; crash tests
  // stop there.
  using BlockHook = std::function<void(uint64_t written)>;

  // Opens (creating) the private root at path and its inbound folder. Errors: "daemon: remote
  // transfer root must be absolute", "daemon: open remote transfer root: <cause>".
  static base::Result<std::shared_ptr<RemoteTransferSession>> Prepare(const std::string& path,
                                                                      BlockHook hook = {});
  ~RemoteTransferSession();
  RemoteTransferSession(const RemoteTransferSession&) = delete;
  RemoteTransferSession& operator=(const RemoteTransferSession&) = delete;

  const std::string& Path() const { return path_; }

  // One more operation in progress; false when closing.
  bool Acquire();
  void Release();

  // The job of the event on that stream: an existing one reused, a described file validated, or
  // a new file written.
  base::Result<StagedJob> StageOrReuse(const base::Context& ctx, const std::string& stream_id,
                                       const std::string& stream_epoch,
                                       const proto::RemoteEvent& event);
  // An outbound file of exactly size bytes whose SHA-256 is digest.
  [[nodiscard]] base::Error ValidateFile(const base::Context& ctx, std::string_view file_id,
                                         uint64_t size, std::string_view digest);
  // The content of the inbound file the record names, checked against it.
  base::Result<std::string> ReadInbound(const base::Context& ctx, const proto::RemoteEvent& event,
                                        const proto::RemoteStagedFileV1& record);
  [[nodiscard]] base::Error EnsureCapacity(uint64_t size);
  // Removes a staged file, outbound or inbound (a missing one is no error), and drops every job
  // naming it.
  [[nodiscard]] base::Error Remove(std::string_view file_id);
  // Forgets the job under key once its publish ended; the file stays.
  [[nodiscard]] base::Error Complete(std::string_view key, std::string_view transfer_id);
  // Marks the session closing, waits for operations in progress, closes the root.
  [[nodiscard]] base::Error Close();

 private:
  RemoteTransferSession(privatefs::Root root, std::string path, BlockHook hook);
  base::Result<StagedJob> StageNew(const base::Context& ctx, const std::string& stream_id,
                                   const std::string& stream_epoch, proto::RemoteEvent event,
                                   bool digest_of_bytes) TV_REQUIRES(jobs_mu_);
  // Writes bytes as file_id (through its partial name), hashing them on the way when
  // check_digest is given (a digest that came with the event, not one just computed from them).
  base::Error Write(const base::Context& ctx, const std::string& file_id, std::string_view bytes,
                    std::string_view check_digest) TV_REQUIRES(jobs_mu_);
  base::Error EnsureCapacityLocked(uint64_t size) TV_REQUIRES(jobs_mu_);

  privatefs::Root root_;
  const std::string path_;
  const BlockHook hook_;

  base::Mutex mu_;
  base::CondVar idle_;
  bool closing_ TV_GUARDED_BY(mu_) = false;
  int active_ TV_GUARDED_BY(mu_) = 0;

  base::Mutex jobs_mu_;
  std::map<std::string, proto::RemotePublishStagedV1Params> jobs_ TV_GUARDED_BY(jobs_mu_);
};

// Holds one acquisition of a session for a scope.
class TransferHold {
 public:
  TransferHold() = default;
  explicit TransferHold(std::shared_ptr<RemoteTransferSession> s) : s_(std::move(s)) {}
  TransferHold(TransferHold&& o) noexcept : s_(std::move(o.s_)) {}
  TransferHold& operator=(TransferHold&&) = delete;
  ~TransferHold() {
    if (s_) s_->Release();
  }
  RemoteTransferSession* operator->() const { return s_.get(); }
  explicit operator bool() const { return s_ != nullptr; }
  void Reset() {
    if (s_) s_->Release();
    s_.reset();
  }

 private:
  std::shared_ptr<RemoteTransferSession> s_;
};

}  // namespace torvelin::remote::assembly
