/*
 * Moves large retained events between stream messages and files in one folder. Free functions
 * judge whether an event and the negotiated state allow it; RemoteTransferSession does the file
 * work. Outbound, StageOrReuse fixes the body digest, derives a job key, then reuses a job,
 * validates a described file or writes a new one, and the job blocks different stagings until
 * Complete or Remove drops it. Inbound, ReadInbound returns content only after size, digest and
 * JSON checks. The file methods don't call Acquire themselves, so callers hold an acquisition
 * around them to keep Close from closing the root meanwhile.
 */
#include "internal/remote/assembly/remote_transfer.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "internal/base/encoding.h"
#include "internal/base/hash.h"
#include "internal/base/json_value.h"
#include "internal/base/paths.h"
#include "internal/plugin/proto/replay_batch.h"
#include "internal/remote/bridge/inbound_outer.h"

namespace torvelin::remote::assembly {
namespace {

// Part of every outbound file name. Changing it changes all names, so files staged before the
// change would no longer be found for reuse.
constexpr std::string_view kFileIDDomain = "torvelin/daemon-staged-payload/v1";

using base::IsLowerHexDigest;

// Both ends are inclusive: 4194304 bytes (exactly 4 MiB) is refused, 4194305 and 268435456 pass.
bool InStagedRange(uint64_t size) {
  return size >= kStagedCheckpointMinBytes && size <= kStagedCheckpointMaxBytes;
}

bool HasCapability(const proto::RemoteNegotiateSyncV1Result& n, std::string_view name) {
  return std::ranges::find(n.ServerCapabilities, name) != n.ServerCapabilities.end();
}

bool EmptyBytes(const proto::RemoteEvent& e) { return e.Bytes.Bytes.empty(); }

// The common part of both authorities: signed, protocol 1, gate open, all devices capable.
bool NegotiatedForStaging(const TransferNegotiation& n) {
  return n.StagedCheckpointSigned && n.Mode.SelectedProtocol == 1 && n.Mode.FeatureGateEnabled &&
         n.Mode.AllActiveDevicesCapable &&
         HasCapability(n.Mode, proto::kCapabilityStagedCheckpointTransferV1);
}

// The descriptor's form: empty bytes, a file ID, a staged size and the event's body digest.
bool DescriptorWellFormed(const proto::RemoteEvent& e) {
  // Dereferences the optional descriptor without a test, so callers check first that it is
  // present.
  const auto& d = *e.DaemonStagedPayloadV1;
  return EmptyBytes(e) && IsLowerHexDigest(d.FileID) && InStagedRange(d.SealedBytes) &&
         IsLowerHexDigest(d.BodyDigest) && d.BodyDigest == e.BodyDigest;
}

// The event a job publishes: no bytes, no descriptor.
proto::RemoteEvent Stripped(proto::RemoteEvent e) {
  // Dropping both payload forms is what lets an event give one job key whether it carries its
  // bytes or only a descriptor.
  e.Bytes.Bytes.clear();
  e.DaemonStagedPayloadV1.reset();
  return e;
}

proto::RemotePublishStagedV1Params JobParams(proto::RemoteEvent event, std::string file_id,
                                             uint64_t size, std::string digest,
                                             const std::string& stream_id,
                                             const std::string& stream_epoch) {
  proto::RemotePublishStagedV1Params p;
  p.Event = Stripped(std::move(event));
  p.Event.BodyDigest = digest;
  p.Transfer.ProtocolVersion = 1;
  p.Transfer.TransferID = std::move(file_id);
  p.Transfer.SealedBytes = size;
  p.Transfer.BodyDigest = std::move(digest);
  p.Transfer.StreamID = stream_id;
  p.Transfer.StreamEpoch = stream_epoch;
  // Taken last, because it is computed from the event and record filled in above; a field it
  // covers that changed afterwards would no longer match the digest.
  p.Transfer.BindingDigest = proto::RemoteStagedBindingDigest(p.Event, p.Transfer);
  return p;
}

// Reads at most limit bytes of file into a digest (and, with keep, into a string), in blocks,
// checking ctx before each read.
struct ReadOutcome {
  uint64_t Count = 0;
  std::string Digest;
  std::string Content;
};
base::Result<ReadOutcome> ReadCounted(const base::Context& ctx, platform::File& file,
                                      uint64_t limit, bool keep) {
  ReadOutcome out;
  base::Sha256 h;
  std::vector<char> buf(kTransferBlockBytes);
  if (keep) out.Content.reserve(limit);
  // A read may return fewer bytes than asked, so only zero bytes or the limit ends the loop.
  // Callers pass the expected size plus one to notice a longer file: for 4194305 expected bytes
  // the limit is 4194306, full reads take 64 blocks (4194304 bytes), the next asks for 2 and gets
  // 1, the last gets 0. A longer file would give a count of 4194306, which the caller rejects.
  while (out.Count < limit) {
    if (ctx.Done()) return std::unexpected(ctx.Err());
    const size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), limit - out.Count));
    TV_ASSIGN_OR_RETURN(size_t n, file.Read(std::span<char>(buf.data(), want)));
    if (n == 0) break;
    h.Update(std::string_view(buf.data(), n));
    if (keep) out.Content.append(buf.data(), n);
    out.Count += n;
  }
  out.Digest = base::HexEncode(h.Finish());
  return out;
}

base::Error LiftOldInboundFolder(const privatefs::Root& root) {
  // No such folder is the normal case and counts as success. Files are moved one at a time, so a
  // lift that was cut short goes on at the next Prepare.
  auto st = root.Lstat(kOldTransferInboundDirName);
  if (!st || !st->IsDir()) return {};
  platform::DirListing list = root.ReadDir(kOldTransferInboundDirName);
  if (list.Err) return list.Err;
  for (const platform::DirEntry& entry : list.Entries) {
    const std::string rel = std::string(kOldTransferInboundDirName) + "/" + entry.Name;
    // Only regular files with a digest name move up; another kind of node would make the capacity
    // check refuse the root itself.
    if (!IsLowerHexDigest(entry.Name) || entry.Kind != platform::NodeKind::kRegular) continue;
    if (root.Lstat(entry.Name)) {
      TV_TRY_ERR(root.RemoveRegular(rel));  // the root's copy of the same name stays
    } else {
      TV_TRY_ERR(root.Rename(rel, entry.Name));
    }
  }
  // Anything else in it stays, and so does the folder: the capacity check then refuses it.
  if (base::Error err = root.RemoveEmptyDir(kOldTransferInboundDirName)) return {};
  // Reached only when the folder was really removed; flushes the root's directory entries so that
  // the moves and the removal last.
  return root.SyncDir(".");
}

bool IsPartialName(std::string_view name) {
  // The length test comes first, so the first 64 characters are exactly what stands before the
  // suffix.
  return name.size() == 64 + kTransferPartialSuffix.size() &&
         name.ends_with(kTransferPartialSuffix) && IsLowerHexDigest(name.substr(0, 64));
}

}  // namespace

bool StagedRemoteCheckpointCandidate(const proto::RemoteEvent& e) {
  if (e.Lane != "retained" || e.Clear) return false;
  // Without a descriptor the byte count decides and the body digest isn't looked at; StageOrReuse
  // checks or computes it later. With a descriptor the bytes must be empty, so an event carrying
  // both is no candidate.
  if (!e.DaemonStagedPayloadV1) return InStagedRange(e.Bytes.Bytes.size());
  return DescriptorWellFormed(e);
}

// The zero byte after each field keeps the borders apart: "ab" then "c" hashes differently from
// "a" then "bc". The stream isn't part of the name, so the same event staged for another stream
// finds the same file, though its job key is built with the stream.
std::string RemoteTransferFileID(const proto::RemoteEvent& e, std::string_view body_digest) {
  base::Sha256 h;
  h.Update(kFileIDDomain);
  // The explicit length matters: built from the bare literal, the view would be empty and nothing
  // would be hashed.
  h.Update(std::string_view("\0", 1));
  for (std::string_view s :
       {std::string_view(e.NamespaceID), std::string_view(e.BranchID),
        std::string_view(e.ArtifactID), std::string_view(e.EventID), std::string_view(e.EventHash),
        std::string_view(e.CheckpointAlignmentHash), std::string_view(e.Origin), body_digest}) {
    h.Update(s);
    h.Update(std::string_view("\0", 1));
  }
  return base::HexEncode(h.Finish());
}

// Uses the event's BodyDigest as it stands, so it must be filled in first; StageOrReuse does that
// before calling. The record's transfer ID stays empty here, so the key is made from other input
// than the binding digest that JobParams sends.
std::string RemoteTransferJobKey(const proto::RemoteEvent& e, std::string_view stream_id,
                                 std::string_view stream_epoch) {
  proto::RemoteStagedFileV1 r;
  r.ProtocolVersion = 1;
  r.SealedBytes =
      e.DaemonStagedPayloadV1 ? e.DaemonStagedPayloadV1->SealedBytes : e.Bytes.Bytes.size();
  r.BodyDigest = e.BodyDigest;
  r.StreamID = std::string(stream_id);
  r.StreamEpoch = std::string(stream_epoch);
  return proto::RemoteStagedBindingDigest(Stripped(e), r);
}

StagedGrant StagedRemoteCheckpointAuthority(const TransferNegotiation& n,
                                            const proto::RemoteEvent& e) {
  if (!StagedRemoteCheckpointCandidate(e) || !NegotiatedForStaging(n)) return {};
  const std::string& mode = n.Mode.Mode;
  if (mode != proto::kSyncModeShadow && mode != proto::kSyncModeDurableRead &&
      mode != proto::kSyncModeDeltaPreferred && mode != proto::kSyncModeDeltaRequired) {
    return {};
  }
  if (!HasCapability(n.Mode, proto::kCapabilityDurableDeltaSyncV1)) return {};
  // A stream lacking an ID or epoch is skipped, not granted, since StageOrReuse refuses an empty
  // one. There is no fallback to the mode's own stream: with no stream for the namespace the grant
  // is refused.
  for (const proto::RemoteStreamDescriptorV1& d : n.Mode.Streams) {
    if (d.NamespaceID == e.NamespaceID && !d.StreamID.empty() && !d.StreamEpoch.empty()) {
      return {true, d.StreamID, d.StreamEpoch};
    }
  }
  return {};
}

bool InboundStagedCheckpointAuthority(const TransferNegotiation& n,
                                      const proto::RemoteStagedFileV1* r,
                                      const proto::RemoteEvent& e) {
  if (r == nullptr) return false;
  // ReadInbound repeats the tests of the record's form and binding, but not those of coverage,
  // generation, alignment hash, mode and stream, which are made here.
  if (!EmptyBytes(e) || e.Lane != "retained" || e.Clear || e.CheckpointCoverage == 0 ||
      !IsLowerHexDigest(e.CheckpointGeneration) || !IsLowerHexDigest(e.CheckpointAlignmentHash)) {
    return false;
  }
  if (r->ProtocolVersion != 1 || !InStagedRange(r->SealedBytes) ||
      !IsLowerHexDigest(r->TransferID) || !IsLowerHexDigest(r->BodyDigest) ||
      r->BodyDigest != e.BodyDigest || !IsLowerHexDigest(r->BindingDigest) ||
      r->BindingDigest != proto::RemoteStagedBindingDigest(e, *r)) {
    return false;
  }
  const std::string& mode = n.Mode.Mode;
  if (!NegotiatedForStaging(n) ||
      (mode != proto::kSyncModeDurableRead && mode != proto::kSyncModeDeltaPreferred &&
       mode != proto::kSyncModeDeltaRequired)) {
    return false;
  }
  // With no stream list the mode's single stream counts, and it serves only events with an empty
  // namespace. With a list, ID, epoch and namespace must all match in the same entry.
  if (n.Mode.Streams.empty()) {
    return e.NamespaceID.empty() && r->StreamID == n.Mode.StreamID &&
           r->StreamEpoch == n.Mode.StreamEpoch;
  }
  return std::ranges::any_of(n.Mode.Streams, [&](const proto::RemoteStreamDescriptorV1& d) {
    return d.StreamID == r->StreamID && d.StreamEpoch == r->StreamEpoch &&
           d.NamespaceID == e.NamespaceID;
  });
}

// ---- the session ----

RemoteTransferSession::RemoteTransferSession(privatefs::Root root, std::string path, BlockHook hook)
    : root_(std::move(root)), path_(std::move(path)), hook_(std::move(hook)) {}

// After an explicit Close this call finds closing_ set and does nothing.
RemoteTransferSession::~RemoteTransferSession() { (void)Close(); }

base::Result<std::shared_ptr<RemoteTransferSession>> RemoteTransferSession::Prepare(
    const std::string& path, BlockHook hook) {
  if (!base::filepath::IsAbs(path)) {
    return std::unexpected(base::NewError("daemon: remote transfer root must be absolute"));
  }
  const privatefs::DirPolicy policy{privatefs::kDirPrivate, true, true};
  auto root = privatefs::OpenRoot(path, policy);
  if (!root) {
    return std::unexpected(
        base::Errorf("daemon: open remote transfer root: {}", base::W(root.error())));
  }
  // Earlier builds kept inbound files in a folder of their own, which the capacity check now
  // refuses as a foreign node: its files are moved up (an inbound file a plug-in wrote is named
  // by its transfer ID, as it is in the root) and the folder goes.
  if (base::Error err = LiftOldInboundFolder(*root)) {
    (void)root->Close();
    return std::unexpected(base::Errorf("daemon: open remote transfer root: {}", base::W(err)));
  }
  // The constructor is private, so std::make_shared could not reach it.
  return std::shared_ptr<RemoteTransferSession>(
      new RemoteTransferSession(std::move(*root), path, std::move(hook)));
}

// Each true result needs exactly one Release. TransferHold only releases, so Acquire must have
// succeeded before a session is handed to it.
bool RemoteTransferSession::Acquire() {
  base::MutexLock lock(mu_);
  if (closing_) return false;
  ++active_;
  return true;
}

void RemoteTransferSession::Release() {
  base::MutexLock lock(mu_);
  if (--active_ == 0) idle_.NotifyAll();
}

// closing_ is set before the wait, so Acquire refuses newcomers and the count can only fall. A
// thread that still holds an acquisition must not call this: it would wait for itself. A second
// call returns at once, possibly while the first is still waiting.
base::Error RemoteTransferSession::Close() {
  {
    base::MutexLock lock(mu_);
    if (closing_) return {};
    closing_ = true;
    while (active_ > 0) idle_.Wait(lock);
  }
  // mu_ is already released here; the two mutexes are never held together, so they need no lock
  // order.
  base::MutexLock lock(jobs_mu_);
  jobs_.clear();
  return root_.Close();
}

base::Result<StagedJob> RemoteTransferSession::StageOrReuse(const base::Context& ctx,
                                                            const std::string& stream_id,
                                                            const std::string& stream_epoch,
                                                            const proto::RemoteEvent& event) {
  proto::RemoteEvent e = event;
  // 1.
  uint64_t size = e.Bytes.Bytes.size();
  if (e.DaemonStagedPayloadV1) {
    if (!DescriptorWellFormed(e)) {
      return std::unexpected(
          base::NewError("daemon: invalid durable staged checkpoint descriptor"));
    }
    size = e.DaemonStagedPayloadV1->SealedBytes;
  }
  // 2.
  if (stream_id.empty() || stream_epoch.empty() || e.Lane != "retained" || e.Clear ||
      !InStagedRange(size)) {
    return std::unexpected(base::NewError("daemon: invalid staged checkpoint"));
  }
  // 3. A digest computed here is of these very bytes: the copy then need not hash them again.
  bool digest_of_bytes = false;
  // A digest that came with the event is checked only for its form here. Its match with the bytes
  // is proved later, by ValidateFile when a file exists or by Write during the copy.
  if (e.DaemonStagedPayloadV1 || !e.BodyDigest.empty()) {
    if (!IsLowerHexDigest(e.BodyDigest)) {
      return std::unexpected(base::NewError("daemon: invalid staged checkpoint digest"));
    }
  } else {
    e.BodyDigest = base::Sha256Hex(e.Bytes.Bytes);
    digest_of_bytes = true;
  }
  // 4.
  const std::string key = RemoteTransferJobKey(e, stream_id, stream_epoch);
  // Held until return, the whole copy included. A caller with the same key waits and then gets the
  // finished job; one with another key waits and then meets the busy error.
  base::MutexLock lock(jobs_mu_);
  // 5, 6.
  if (auto it = jobs_.find(key); it != jobs_.end()) return StagedJob{key, it->second};
  // Since a job is added only to an empty map, there is at most one. It occupies the slot after
  // staging too, until Complete or Remove drops it.
  if (!jobs_.empty()) return std::unexpected(ErrStagedCheckpointTransferBusy);
  StagedJob job{key, {}};
  if (e.DaemonStagedPayloadV1) {
    // 7.
    const proto::RemoteDaemonStagedPayloadV1 d = *e.DaemonStagedPayloadV1;
    TV_TRY(ValidateFile(ctx, d.FileID, d.SealedBytes, d.BodyDigest));
    job.Params =
        JobParams(std::move(e), d.FileID, d.SealedBytes, d.BodyDigest, stream_id, stream_epoch);
  } else {
    // 8.
    TV_ASSIGN_OR_RETURN(StagedJob made,
                        StageNew(ctx, stream_id, stream_epoch, std::move(e), digest_of_bytes));
    // Only the parameters are taken, as StageNew leaves the key empty. The job is recorded after
    // everything succeeded, so a failed staging leaves no job and can be tried again.
    job.Params = std::move(made.Params);
  }
  // 9.
  jobs_[key] = job.Params;
  return job;
}

base::Result<StagedJob> RemoteTransferSession::StageNew(const base::Context& ctx,
                                                        const std::string& stream_id,
                                                        const std::string& stream_epoch,
                                                        proto::RemoteEvent e,
                                                        bool digest_of_bytes) {
  // 1, 2.
  if (ctx.Done()) return std::unexpected(ctx.Err());
  std::string digest = e.BodyDigest.empty() ? base::Sha256Hex(e.Bytes.Bytes) : e.BodyDigest;
  if (!IsLowerHexDigest(digest)) {
    return std::unexpected(base::NewError("daemon: invalid staged checkpoint digest"));
  }
  // 3, 4. An identical file under the name is reused.
  const std::string file_id = RemoteTransferFileID(e, digest);
  // Size and digest are taken out before the event is moved into JobParams, which clears its
  // bytes.
  const uint64_t size = e.Bytes.Bytes.size();
  base::Error invalid = ValidateFile(ctx, file_id, size, digest);
  if (!invalid) {
    return StagedJob{{}, JobParams(std::move(e), file_id, size, digest, stream_id, stream_epoch)};
  }
  // 5.
  if (ctx.Done()) return std::unexpected(ctx.Err());
  // ValidateFile reports a cancelled read as a digest mismatch, which is why ctx is tested just
  // before: a cancellation would otherwise pass for a damaged file. Only a missing file leads on
  // to writing; one that exists but doesn't match is reported and left in place.
  if (!base::Is(invalid, base::ErrNotExist)) {
    return std::unexpected(
        base::Errorf("daemon: existing staged checkpoint is invalid: {}", base::W(invalid)));
  }
  // 6.
  TV_TRY(EnsureCapacityLocked(size));
  // 7-9.
  TV_TRY(Write(ctx, file_id, e.Bytes.Bytes, digest_of_bytes ? std::string_view() : digest));
  // 10.
  return StagedJob{{}, JobParams(std::move(e), file_id, size, digest, stream_id, stream_epoch)};
}

// Writes bytes under the partial name, checks what was written, flushes it and only then gives it
// its final name (never replacing one). Every failure removes the partial file.
base::Error RemoteTransferSession::Write(const base::Context& ctx, const std::string& file_id,
                                         std::string_view bytes, std::string_view check_digest) {
  const std::string partial = file_id + std::string(kTransferPartialSuffix);
  // Exclusive creation fails on a leftover partial file, so StageNew runs the capacity check
  // first, which removes such files.
  auto file = root_.CreateExclusive(partial);
  if (!file) return base::Errorf("daemon: create staged checkpoint: {}", base::W(file.error()));
  auto persist = [&]() -> base::Error {
    base::Sha256 h;
    uint64_t written = 0;
    while (written < bytes.size()) {
      if (ctx.Done()) return ctx.Err();
      // The last block is cut to what remains: 4194305 bytes make 64 blocks of 65536 and one of 1.
      const std::string_view block = bytes.substr(written, kTransferBlockBytes);
      TV_TRY_ERR(file->Write(block));
      if (!check_digest.empty()) h.Update(block);
      written += block.size();
      if (hook_) hook_(written);
    }
    if (written != bytes.size()) return base::NewError("short write");
    if (!check_digest.empty() && base::HexEncode(h.Finish()) != check_digest) {
      return base::NewError("daemon: staged checkpoint digest mismatch");
    }
    // The order matters: flushing and closing come before the final name, so a crash can't leave
    // that name on content not yet flushed.
    TV_TRY_ERR(file->Sync());
    TV_TRY_ERR(file->Close());
    return root_.InstallNoReplace(partial, file_id);
  };
  // Cleanup errors are ignored so that the first cause is reported; a partial file that couldn't
  // be removed goes at the next capacity check.
  if (base::Error err = persist()) {
    (void)file->Close();
    (void)root_.RemoveRegular(partial);
    return base::Errorf("daemon: persist staged checkpoint: {}", base::W(err));
  }
  return {};
}

base::Error RemoteTransferSession::ValidateFile(const base::Context& ctx, std::string_view file_id,
                                                uint64_t size, std::string_view digest) {
  // 1.
  if (!IsLowerHexDigest(file_id) || size == 0 || !IsLowerHexDigest(digest)) {
    return base::NewError("daemon: invalid staged checkpoint file");
  }
  // 2.
  TV_ASSIGN_OR_RETURN_ERR(platform::File file, root_.OpenReadRegular(file_id));
  // 3.
  auto st = file.Stat();
  // Comparing sizes first spares reading a file that can't match. Size and content come from the
  // same open file, so a rename in between can't mix two files.
  if (!st || st->HasTypeBit() || st->Size < 0 || static_cast<uint64_t>(st->Size) != size) {
    return base::NewError("daemon: staged checkpoint file size mismatch");
  }
  // 4.
  auto read = ReadCounted(ctx, file, size + 1, false);
  // Read failures and cancellation end in this same error; a caller that must tell them apart
  // checks ctx itself.
  if (!read || read->Count != size || read->Digest != digest) {
    return base::NewError("daemon: staged checkpoint file digest mismatch");
  }
  return {};
}

// Takes no job lock, so it can run during a staging. The whole content is held in memory, up to
// 256 MiB, and the file stays until Remove.
base::Result<std::string> RemoteTransferSession::ReadInbound(const base::Context& ctx,
                                                             const proto::RemoteEvent& e,
                                                             const proto::RemoteStagedFileV1& r) {
  // 1.
  if (!EmptyBytes(e) || e.Lane != "retained" || e.Clear || r.ProtocolVersion != 1 ||
      !IsLowerHexDigest(r.TransferID) || !InStagedRange(r.SealedBytes) ||
      !IsLowerHexDigest(r.BodyDigest) || r.BodyDigest != e.BodyDigest ||
      !IsLowerHexDigest(r.BindingDigest) ||
      r.BindingDigest != proto::RemoteStagedBindingDigest(e, r)) {
    return std::unexpected(base::NewError("daemon: invalid staged inbound checkpoint"));
  }
  // 2.
  TV_ASSIGN_OR_RETURN(platform::File file, root_.OpenReadRegular(r.TransferID));
  // 3.
  auto st = file.Stat();
  if (!st || st->HasTypeBit() || st->Size < 0 || static_cast<uint64_t>(st->Size) != r.SealedBytes) {
    return std::unexpected(base::NewError("daemon: staged inbound size mismatch"));
  }
  // 4.
  TV_ASSIGN_OR_RETURN(ReadOutcome read, ReadCounted(ctx, file, r.SealedBytes + 1, true));
  // Content that matches its digest but isn't valid JSON is refused too, under the same message.
  if (read.Count != r.SealedBytes || read.Digest != r.BodyDigest ||
      !base::ValidJson(read.Content)) {
    return std::unexpected(base::NewError("daemon: staged inbound digest mismatch"));
  }
  // The explicit move is needed: returning a member of a local would copy the whole content.
  return std::move(read.Content);
}

// For callers without the job lock, and it waits while a staging runs. StageNew already holds the
// lock and calls the Locked form. Both also delete leftover partial files.
base::Error RemoteTransferSession::EnsureCapacity(uint64_t size) {
  base::MutexLock lock(jobs_mu_);
  return EnsureCapacityLocked(size);
}

base::Error RemoteTransferSession::EnsureCapacityLocked(uint64_t size) {
  size_t files = 0;
  uint64_t total = 0;
  platform::DirListing list = root_.ReadDir(".");
  if (list.Err) {
    return base::Errorf("daemon: inspect staged checkpoint capacity: {}", base::W(list.Err));
  }
  for (const platform::DirEntry& entry : list.Entries) {
    const std::string& rel = entry.Name;
    if (IsPartialName(rel) && entry.Kind == platform::NodeKind::kRegular) {
      // Left by a staging that was killed: no staging runs now (the job lock is held).
      if (base::Error err = root_.RemoveRegular(rel); err && !base::Is(err, base::ErrNotExist)) {
        return base::Errorf("daemon: inspect staged checkpoint capacity: {}", base::W(err));
      }
      continue;
    }
    // Inbound and outbound files look alike here and share the same limits on count and bytes.
    if (!IsLowerHexDigest(rel) || entry.Kind != platform::NodeKind::kRegular) {
      return base::NewError("daemon: unsafe node in remote transfer root");
    }
    auto st = root_.Lstat(rel);
    if (!st || st->HasTypeBit()) {
      return base::NewError("daemon: unsafe node in remote transfer root");
    }
    // total never exceeds the maximum, because each size is tested against the remainder before it
    // is added; the subtraction therefore can't wrap.
    if (st->Size < 0 || static_cast<uint64_t>(st->Size) > kTransferRootMaxBytes - total) {
      return base::NewError("daemon: invalid staged checkpoint capacity");
    }
    total += static_cast<uint64_t>(st->Size);
    ++files;
  }
  // Seven files leave room for an eighth; eight refuse any more. One file of 268435456 bytes
  // admits a second of that size, as the sum is exactly 536870912, but nothing after it. Testing
  // size alone first keeps the sum far from overflow.
  if (files >= kTransferRootMaxFiles || size == 0 || size > kTransferRootMaxBytes ||
      total + size > kTransferRootMaxBytes) {
    return base::NewError("daemon: staged checkpoint capacity reached");
  }
  return {};
}

base::Error RemoteTransferSession::Remove(std::string_view file_id) {
  if (!IsLowerHexDigest(file_id))
    return base::NewError("daemon: invalid staged checkpoint cleanup");
  base::MutexLock lock(jobs_mu_);
  // The file goes before the jobs: if removal fails, the jobs naming it stay. A missing file still
  // has its jobs dropped.
  if (base::Error err = root_.RemoveRegular(file_id); err && !base::Is(err, base::ErrNotExist)) {
    return err;
  }
  std::erase_if(jobs_, [&](const auto& kv) { return kv.second.Transfer.TransferID == file_id; });
  return {};
}

base::Error RemoteTransferSession::Complete(std::string_view key, std::string_view transfer_id) {
  if (key.empty() || !IsLowerHexDigest(transfer_id)) {
    return base::NewError("daemon: invalid staged checkpoint completion");
  }
  base::MutexLock lock(jobs_mu_);
  auto it = jobs_.find(std::string(key));
  // An unknown key is success, so completing twice, or after Remove, does no harm. A known key
  // with another transfer ID is an error and keeps the job.
  if (it == jobs_.end()) return {};
  if (it->second.Transfer.TransferID != transfer_id) {
    return base::NewError("daemon: staged checkpoint completion mismatch");
  }
  jobs_.erase(it);
  return {};
}

}  // namespace torvelin::remote::assembly
