/*
 * Answers the methods of a remote relay as a test double, keeping its state in a JSON file under
 * one directory. Handle checks the params against the key tables, Answer picks a branch by method
 * name, Serve decodes the params, runs the handler on the shared RelayState through Relay::Update
 * and encodes the result, and Handle then checks that result. Published events are appended to one
 * stream per namespace, and a place in a stream is a position counted from 1 or a cursor made from
 * it. Notifications are queued in device outboxes within the same state, and script_ bends some
 * answers for tests.
 */
#include "testing/fakeremote/relay.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <sstream>

#include "internal/base/hash.h"
#include "internal/base/json.h"
#include "internal/plugin/proto/replay_batch.h"
#include "internal/remote/trust/generationactivation/records.h"
#include "testing/fakeremote/wire.h"

namespace torvelin::fakeremote {

namespace {

// Answer's last resort, for a method name that passed the key tables but that none of its branches
// takes.
const base::Error ErrUnknownMethod = base::NewError("fakeremote: method not found");

// Goes by stream ID and never creates a stream, unlike StreamOf, which goes by namespace. Callers
// must handle null: fetch V2 turns it into an error, while the parent and checkpoint lookups treat
// it as nothing found.
Stream* FindStream(RelayState& s, std::string_view stream_id) {
  for (Stream& st : s.Streams) {
    if (st.StreamID == stream_id) return &st;
  }
  return nullptr;
}

// Returns the namespace's stream and appends an empty one on first use, so even a lookup can
// change the state. Within a method served with writes off, such as a fetch, the added stream is
// not saved. A later call may append to the list again, so use the reference at once instead of
// keeping it across calls.
Stream& StreamOf(RelayState& s, const std::string& namespace_id) {
  for (Stream& st : s.Streams) {
    if (st.NamespaceID == namespace_id) return st;
  }
  Stream& st = s.Streams.emplace_back();
  st.NamespaceID = namespace_id;
  st.StreamID = StreamIDOf(namespace_id);
  st.StreamEpoch = kStreamEpoch;
  return st;
}

// The position a cursor of this relay names (0 for an empty or foreign cursor).
uint64_t PositionOf(std::string_view cursor) {
  // Splits at the last slash, so slashes inside a namespace do no harm: "stream-a/b/12" gives 12.
  // Text without a slash gives 0, which the plain fetch relies on to tell a cursor from an event
  // ID.
  size_t slash = cursor.rfind('/');
  if (slash == std::string_view::npos) return 0;
  uint64_t p = 0;
  for (char c : cursor.substr(slash + 1)) {
    // One character that is not a digit voids the whole number: "stream-a/12x" gives 0, not 12,
    // and a reader using it starts from the first event.
    if (c < '0' || c > '9') return 0;
    p = p * 10 + static_cast<uint64_t>(c - '0');
  }
  return p;
}

// The notification frame of method with params, as the double pushes it; empty (and a line on
// standard error) when its params do not pass the double's key tables.
template <class P>
std::string NotificationFrame(std::string_view method, const P& params) {
  // No ID is set on the request, since in JSON-RPC the missing ID is what makes it a notification
  // that expects no answer.
  proto::Request req;
  req.JSONRPC = proto::kJSONRPCVersion;
  req.Method = method;
  auto p = base::EncodeJson(params);
  // Params that cannot be encoded become an empty object, which must still pass the key check
  // below before anything is pushed.
  req.Params.Bytes = p ? *p : "{}";
  if (base::Error err = wire::CheckParams(method, req.Params.Bytes)) {
    std::fprintf(stderr, "fakeremote: refused to push %s\n", err.Message().c_str());
    return "";
  }
  auto f = base::EncodeJson(req);
  return f ? *f : "";
}

// Queues a notification for every device but `except` that subscribes to namespace_id (every
// device when namespace_id is empty).
void Notify(RelayState& s, std::string_view except, std::string_view namespace_id,
            const std::string& frame) {
  if (frame.empty()) return;  // refused by the key tables
  // The frame lands in the RelayState that the calling handler is changing, so the caller has to
  // be a method that saves its state; otherwise the queued frame is lost with it.
  for (auto& [id, d] : s.Devices) {
    if (id == except) continue;
    if (!namespace_id.empty() && std::find(d.Subscriptions.begin(), d.Subscriptions.end(),
                                           namespace_id) == d.Subscriptions.end()) {
      continue;
    }
    d.Outbox.push_back(frame);
  }
}

// The receipt's digests of what the relay stored: the event's identity (its ID and hash) and its
// metadata (every field but the sealed bytes), so a receipt names exactly the committed event.
void SetReceiptDigests(const proto::RemoteEvent& e, proto::RemotePublishOutcome& o) {
  // The leading word separates this digest from the metadata one, and the newlines mark where the
  // ID ends and the hash begins.
  o.EventIdentityDigest = base::Sha256Hex("identity\n" + e.EventID + "\n" + e.EventHash);
  // Clears the bytes on a copy because e still belongs to the caller: for a new commit it is the
  // event just published, for a duplicate it is the one held in the stream.
  proto::RemoteEvent metadata = e;
  metadata.Bytes.Bytes.clear();
  auto encoded = base::EncodeJson(metadata);
  o.MetadataDigest = base::Sha256Hex("metadata\n" + (encoded ? *encoded : std::string()));
}

// Appends e to its namespace's stream, or finds it there already, and returns the receipt. A
// repeat is not an error: it is accepted with Duplicate set and the position of the first commit,
// so a publisher that lost an answer can send the event again.
proto::RemotePublishOutcome Commit(RelayState& s, std::string_view device,
                                   const proto::RemoteEvent& e,
                                   const std::optional<proto::RemoteStagedFileV1>& staged) {
  Stream& st = StreamOf(s, e.NamespaceID);
  proto::RemotePublishOutcome o;
  o.EventID = e.EventID;
  o.Accepted = true;
  o.Durability = "committed";
  o.StreamID = st.StreamID;
  o.StreamEpoch = st.StreamEpoch;
  o.BodyDigest = e.BodyDigest;
  for (const StoredEvent& se : st.Events) {
    // A conversation's checkpoint shares its wire event ID with the retained copy of its head.
    if (se.Event.EventID == e.EventID && se.Event.CheckpointCoverage == e.CheckpointCoverage) {
      o.Duplicate = true;
      o.CommitPosition = se.Position;
      o.CommitCursor = CursorOf(st.StreamID, se.Position);
      // Digests are taken from the stored event, not from the resubmitted one, because the receipt
      // speaks for what the stream holds.
      SetReceiptDigests(se.Event, o);
      return o;
    }
  }
  StoredEvent& se = st.Events.emplace_back();
  // The size already counts the event just added, so the first one gets position 1 and positions
  // run without gaps. Position 0 stays free to mean the place before the first event, which the
  // cursors, the fetches and Recovery depend on.
  se.Position = st.Events.size();
  se.PublishedBy = device;
  se.Event = e;
  se.Staged = staged;
  o.CommitPosition = se.Position;
  o.CommitCursor = CursorOf(st.StreamID, se.Position);
  SetReceiptDigests(e, o);
  return o;
}

// The file a "remote.publish_staged_v1" names in this process's transfer root, when its size,
// SHA-256 and binding digest are the ones the call declares.
base::Result<std::string> ReadStagedUpload(const proto::RemotePublishStagedV1Params& p) {
  const char* root = std::getenv("TORVELIN_REMOTE_TRANSFER_ROOT");
  // An empty value counts as unset; otherwise the path built below would start at the root of the
  // file system.
  if (root == nullptr || *root == '\0') {
    return std::unexpected(base::NewError("fakeremote: no transfer root"));
  }
  const proto::RemoteStagedFileV1& t = p.Transfer;
  // The ID becomes a file name below the transfer root, so it must be a single path component. The
  // fixed length also rules out "." and "..".
  if (t.TransferID.size() != 64 || t.TransferID.find('/') != std::string::npos) {
    return std::unexpected(base::NewError("fakeremote: staged transfer id invalid"));
  }
  std::ifstream in(std::string(root) + "/" + t.TransferID, std::ios::binary);
  if (!in) return std::unexpected(base::NewError("fakeremote: staged file missing"));
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (content.size() != t.SealedBytes) {
    return std::unexpected(base::NewError("fakeremote: staged file size mismatch"));
  }
  // The file's content, the transfer record and the event must all name the same body. Comparing
  // only the first two would let an upload be attached to an event that declares another body.
  if (base::Sha256Hex(content) != t.BodyDigest || t.BodyDigest != p.Event.BodyDigest) {
    return std::unexpected(base::NewError("fakeremote: staged file digest mismatch"));
  }
  // The body travels in the file, so the event must not carry it inline as well. A JSON null
  // counts as no bytes.
  if (!p.Event.Bytes.Bytes.empty() && p.Event.Bytes.Bytes != "null") {
    return std::unexpected(base::NewError("fakeremote: staged event carries bytes"));
  }
  // Recomputed from the event and the transfer record together, so a digest declared for a
  // different pairing does not match, even when the size and body checks above pass.
  if (t.BindingDigest != proto::RemoteStagedBindingDigest(p.Event, t)) {
    return std::unexpected(base::NewError("fakeremote: staged binding digest mismatch"));
  }
  return content;
}

// Wraps a stored event with its own place and the place just before it, so that a reader can check
// that the record joins on to what it has. Positions start at 1, so the subtraction cannot wrap:
// the event at position 1 gets predecessor position 0 and a cursor ending in "/0".
proto::RemoteRecoveryEventV1 Recovery(const Stream& st, const StoredEvent& se) {
  proto::RemoteRecoveryEventV1 r;
  r.Event = se.Event;
  r.StagedCheckpoint = se.Staged;
  r.PredecessorCursor = CursorOf(st.StreamID, se.Position - 1);
  r.PredecessorPosition = se.Position - 1;
  r.Cursor = CursorOf(st.StreamID, se.Position);
  r.CursorDigest = base::Sha256Hex(r.Cursor);
  r.Position = se.Position;
  return r;
}

// The last checkpoint published for the request's artifact and branch that serves it (a retained
// event with a coverage): one that reaches the place the request needs, or one that stands for
// exactly the missing parent's state; as a recovery record with the cursor of the place it covers.
std::optional<proto::RemoteRecoveryEventV1> CheckpointOf(
    RelayState& s, const proto::RemoteRequestCheckpointV1Params& p) {
  Stream* st = FindStream(s, p.StreamID);
  if (st == nullptr) return std::nullopt;
  std::optional<proto::RemoteRecoveryEventV1> out;
  // Runs through the whole stream without stopping at a match, so a later checkpoint replaces an
  // earlier one even if the earlier one covers more.
  for (const StoredEvent& se : st->Events) {
    const proto::RemoteEvent& e = se.Event;
    // Coverage 0 marks an event that is not a checkpoint. With a MinimumCoverage of 8, a
    // checkpoint covering 10 serves, while one covering 5 serves only if its alignment hash equals
    // the missing parent's hash.
    if (e.ArtifactID != p.ArtifactID || e.BranchID != p.BranchID ||
        e.Lane != proto::kLaneRetained || e.CheckpointCoverage == 0 ||
        (e.CheckpointCoverage < p.MinimumCoverage &&
         e.CheckpointAlignmentHash != p.MissingParentHash)) {
      continue;
    }
    out = Recovery(*st, se);
    // Two places are reported: Position is where the checkpoint event itself sits,
    // CoveragePosition is how far its state reaches. A checkpoint stored at 12 that covers 9 has
    // Position 12 and CoveragePosition 9.
    out->CoveragePosition = e.CheckpointCoverage;
    out->CoverageCursor = CursorOf(st->StreamID, e.CheckpointCoverage);
    out->CoverageCursorDigest = base::Sha256Hex(out->CoverageCursor);
  }
  return out;
}

// An empty scope type or scope ID matches any object, while the kind is compared exactly in each
// call. Callers use this to search across scopes, as the authority transition query does.
bool HasKind(const proto::RemoteOpaqueSignedObject& o, std::string_view kind,
             std::string_view scope_type, std::string_view scope_id) {
  return o.Kind == kind && (scope_type.empty() || o.ScopeType == scope_type) &&
         (scope_id.empty() || o.ScopeID == scope_id);
}

// Stores a signed object: the same object again is a duplicate, another one at its place a
// conflict. An object must carry the SHA-256 of its blob, and one that names a predecessor comes
// after it: the relay holds a trust chain only in order. Device transition plans are kept per
// namespace by the roster epoch they lead to; their predecessors are the namespace's rosters,
// which the relay need not hold.
base::Result<bool> StoreObject(RelayState& s, const proto::RemoteOpaqueSignedObject& o) {
  // An object's place is its kind, scope type, scope ID and sequence together. This search comes
  // before the hash and predecessor checks, so a repeat is settled by comparing it with the copy
  // that passed them earlier.
  for (const auto& have : s.Objects) {
    if (have.Kind == o.Kind && have.ScopeType == o.ScopeType && have.ScopeID == o.ScopeID &&
        have.Sequence == o.Sequence) {
      if (have.Hash == o.Hash && have.Blob == o.Blob) return true;
      return std::unexpected(base::NewError("fakeremote: conflicting signed object"));
    }
  }
  // A missing blob is hashed as zero bytes, so an object without one is held to the same hash
  // rule.
  const std::vector<uint8_t> blob = o.Blob.value_or(std::vector<uint8_t>{});
  if (base::Sha256Sum(blob) != o.Hash) {
    return std::unexpected(base::NewError("fakeremote: signed object hash mismatch"));
  }
  if (o.Kind != proto::kSignedObjectDeviceTransitionPlan) {
    // A previous hash of nothing but zero bytes marks the first object of a chain, which needs no
    // predecessor. Any other value must be the hash of an object already held, of whatever kind or
    // scope, so one kind of object may follow another.
    const bool first =
        std::all_of(o.PreviousHash.begin(), o.PreviousHash.end(), [](uint8_t b) { return b == 0; });
    if (!first && std::none_of(s.Objects.begin(), s.Objects.end(),
                               [&](const auto& have) { return have.Hash == o.PreviousHash; })) {
      return std::unexpected(base::NewError("fakeremote: signed object before its predecessor"));
    }
  }
  s.Objects.push_back(o);
  // False means newly stored, true a repeat. The submit handlers put this value in their unchanged
  // flag, and that is how Serve learns whether there is anything to save.
  return false;
}

// The scope's committed activation of blob, or null.
const Activation* FindActivation(const RelayState& s, std::string_view attestation_digest) {
  // Matches on the blob's digest alone, not on the device, so an attestation already committed by
  // one device is a duplicate when another sends it.
  for (const Activation& a : s.Activations) {
    if (a.AttestationDigest == attestation_digest) return &a;
  }
  return nullptr;
}

// Commits the attestation blob of device: the statement's stream epoch must be the relay's for
// its scope, and the relay must hold the published chain up to the statement's roster and the
// device's credential for that roster epoch. A blob committed before is answered as a duplicate.
base::Result<proto::RemoteActivateSyncGenerationResult> Activate(RelayState& s,
                                                                 const std::string& device,
                                                                 const std::vector<uint8_t>& blob) {
  auto attestation = remote::trust::generationactivation::DecodeCanonical(blob);
  if (!attestation) return std::unexpected(base::NewError("fakeremote: invalid attestation"));
  const remote::trust::generationactivation::GenerationActivationUnsignedV1& st =
      attestation->Attestation;
  const std::string digest = base::Sha256Hex(blob);
  // Comes before the epoch and publication checks, so a repeat gets its first answer back even
  // when the device's credential has since moved to another roster epoch.
  if (const Activation* a = FindActivation(s, digest)) {
    return proto::RemoteActivateSyncGenerationResult{a->AuthorityDigest, a->Revision, true};
  }
  // StreamOf creates the stream if the namespace is new, so a first activation is measured against
  // the epoch that new streams get.
  if (StreamOf(s, st.NamespaceID).StreamEpoch != st.StreamEpoch) {
    return std::unexpected(base::NewError("fakeremote: activation of another stream epoch"));
  }
  const bool anchor = std::any_of(s.Objects.begin(), s.Objects.end(), [](const auto& o) {
    return o.Kind == proto::kSignedObjectTrustAnchor;
  });
  const bool roster = std::any_of(s.Objects.begin(), s.Objects.end(), [&](const auto& o) {
    return o.Kind == proto::kSignedObjectRoster && o.ScopeType == st.RosterScopeType &&
           o.ScopeID == st.RosterScopeID && o.Sequence == st.RosterEpoch;
  });
  // Indexing adds an empty record for a device not seen before; it has no credential, so the check
  // below refuses it.
  const auto& credential = s.Devices[device].Credential;
  // The credential's epoch must equal the statement's exactly. One registered for roster 5 does
  // not allow an activation under roster 4, even though roster 4 is still held.
  if (!anchor || !roster || !credential || credential->RosterEpoch != st.RosterEpoch) {
    return std::unexpected(base::NewError("fakeremote: activation before publication"));
  }
  // Activations of one namespace form a chain: the loop ends with the digest and revision of the
  // latest, and the new authority digest hashes over that digest. The first has nothing before it
  // and revision 1; after two activations the next gets revision 3 and builds on the second. Other
  // namespaces do not count.
  std::string previous;
  uint64_t revision = 1;
  for (const Activation& a : s.Activations) {
    if (a.NamespaceID != st.NamespaceID) continue;
    previous = a.AuthorityDigest;
    revision = a.Revision + 1;
  }
  Activation& a = s.Activations.emplace_back();
  a.NamespaceID = st.NamespaceID;
  a.StreamEpoch = st.StreamEpoch;
  a.AttestationDigest = digest;
  a.AuthorityDigest = base::Sha256Hex("fakeremote/authority/v1\n" + previous + "\n" + digest);
  a.Revision = revision;
  a.ActivatedBy = device;
  return proto::RemoteActivateSyncGenerationResult{a.AuthorityDigest, a.Revision, false};
}

// Collects the objects of a kind with a sequence above from_exclusive, in ascending order. Objects
// are held in order of arrival, hence the sort: with 3, 1 and 2 held, asking after 1 gives 2 and
// then 3. An empty scope_id takes any scope.
std::vector<proto::RemoteOpaqueSignedObject> ObjectsAfter(const RelayState& s,
                                                          std::string_view kind,
                                                          std::string_view scope_id,
                                                          uint64_t from_exclusive) {
  std::vector<proto::RemoteOpaqueSignedObject> out;
  for (const auto& o : s.Objects) {
    if (HasKind(o, kind, "", scope_id) && o.Sequence > from_exclusive) out.push_back(o);
  }
  std::sort(out.begin(), out.end(),
            [](const auto& a, const auto& b) { return a.Sequence < b.Sequence; });
  return out;
}

}  // namespace

// Position 12 of "stream-a" becomes "stream-a/12". PositionOf reads this form back, so the two
// must change together.
std::string CursorOf(std::string_view stream_id, uint64_t position) {
  return std::string(stream_id) + "/" + std::to_string(position);
}

// The ID follows from the namespace alone, so it can be computed without the state, and recreating
// a stream gives the same ID.
std::string StreamIDOf(std::string_view namespace_id) {
  return "stream-" + std::string(namespace_id);
}

// Waits until this relay directory is free and takes it exclusively. The descriptor is opened on
// first use and kept for later calls. An flock lock belongs to the open file, so processes that
// each open relay.lock shut each other out.
base::Error Relay::Lock() {
  if (lock_fd_ < 0) {
    lock_fd_ = ::open((dir_ + "/relay.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock_fd_ < 0) return base::PathError("open", dir_ + "/relay.lock", errno);
  }
  // A signal can interrupt the wait without granting the lock, so that case tries again; any other
  // failure is returned and the lock is not held.
  while (::flock(lock_fd_, LOCK_EX) != 0) {
    if (errno != EINTR) return base::PathError("flock", dir_ + "/relay.lock", errno);
  }
  return {};
}

// Releases the lock but leaves the descriptor open for the next Lock. Call it only after a Lock
// that succeeded, since before the first one there is no descriptor.
void Relay::Unlock() { ::flock(lock_fd_, LOCK_UN); }

// Leaves state untouched when there is no state file, so the caller must pass a freshly made
// RelayState for a new relay to start empty.
base::Error Relay::Load(RelayState& state) {
  std::ifstream in(dir_ + "/state.json", std::ios::binary);
  if (!in) return {};  // a new relay
  std::stringstream ss;
  ss << in.rdbuf();
  return base::DecodeJson(ss.str(), &state);
}

// Writes a temporary file beside state.json and renames it into place, so a reader opens either
// the old state or the new one and not a half-written file. The temporary name is fixed, so the
// caller must hold the lock: two writers at once would share that file.
base::Error Relay::Save(const RelayState& state) {
  auto json = base::EncodeJson(state);
  if (!json) return json.error();
  const std::string tmp = dir_ + "/state.json.tmp";
  {
    // The stream lives in its own block so that it is flushed and closed before the rename below
    // puts the file in place.
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << *json;
    if (!out) return base::NewError("fakeremote: write " + tmp);
  }
  if (::rename(tmp.c_str(), (dir_ + "/state.json").c_str()) != 0) {
    return base::PathError("rename", tmp, errno);
  }
  return {};
}

namespace {

// One method: its params decoded (an empty params value leaves them zero), fn run on the relay's
// state, its result encoded. The state is saved when writes is set, fn succeeded and did not
// set *unchanged (a repeated submission saves nothing).
template <class P, class R>
base::Result<std::string> Serve(Relay& relay, std::string_view params,
                                std::function<base::Result<R>(RelayState&, const P&)> fn,
                                bool writes = true, bool* unchanged = nullptr) {
  P p{};
  if (!params.empty() && params != "null") TV_TRY(base::DecodeJson(params, &p));
  // Stands until the callback replaces it. Should Update succeed without running the callback, the
  // caller gets this error instead of an empty result.
  base::Result<R> out = std::unexpected(base::NewError("fakeremote: not run"));
  TV_TRY(relay.Update([&](RelayState& s) {
    // The handler has to run before the return value is worked out, because it is the handler that
    // sets *unchanged. A failed handler yields false, so whatever it changed before failing is not
    // saved.
    out = fn(s, p);
    return writes && out.has_value() && (unchanged == nullptr || !*unchanged);
  }));
  // Handler errors surface only here, after Update has finished; an error of Update itself has
  // already been returned above.
  if (!out) return std::unexpected(out.error());
  // Methods without a result still answer with an object, so the caller gets valid JSON in each
  // case.
  if constexpr (std::is_same_v<R, proto::NoResult>) {
    return std::string("{}");
  } else {
    return base::EncodeJson(*out);
  }
}

}  // namespace

// Runs one call of device from the params check to the result check. A call whose params are
// refused never reaches the state.
base::Result<std::string> Relay::Handle(std::string_view device, std::string_view method,
                                        std::string_view params) {
  if (base::Error err = wire::CheckParams(method, params)) return std::unexpected(err);
  base::Result<std::string> out = Answer(device, method, params);
  if (!out) return out;
  // What the daemon would read: a key of the daemon's records that the protocol does not name is
  // never sent to it.
  if (base::Error err = wire::CheckResult(method, *out)) return std::unexpected(err);
  return out;
}

// Compares the method name with one branch after another; the first match returns. Handlers
// capture locals of this call by reference, which works because Serve has run them by the time it
// returns.
base::Result<std::string> Relay::Answer(std::string_view device, std::string_view method,
                                        std::string_view params) {
  using namespace proto;  // NOLINT: the double names every record of the protocol
  const std::string dev(device);
  // Creates the device's record on first use, so a device needs no registration step before its
  // first call.
  auto device_of = [&](RelayState& s) -> Device& { return s.Devices[dev]; };

  if (method == kRemotePublish.Name) {
    return Serve<RemotePublishParams, RemotePublishResult>(
        *this, params, [&](RelayState& s, const RemotePublishParams& p) {
          RemotePublishResult r;
          // Commits in the order given and adds one outcome per event, so the caller can match
          // them by index. A duplicate does not stop the rest, and the batch is saved in a single
          // update.
          for (const RemoteEvent& e : p.Events) r.Outcomes.push_back(Commit(s, dev, e, {}));
          return base::Result<RemotePublishResult>(r);
        });
  }
  if (method == kRemotePublishStagedV1.Name) {
    return Serve<RemotePublishStagedV1Params, RemotePublishResult>(
        *this, params,
        [&](RelayState& s,
            const RemotePublishStagedV1Params& p) -> base::Result<RemotePublishResult> {
          // The plug-in's upload: the file the daemon staged, checked as a relay would.
          TV_ASSIGN_OR_RETURN(std::string content, ReadStagedUpload(p));
          // Kept for the deliveries to other devices, which get it as an inbound file.
          ::mkdir((dir_ + "/staged").c_str(), 0700);
          // Written before the commit, so the file is in place by the time the event can be handed
          // to another device. A repeated upload under the same transfer ID overwrites it.
          std::ofstream(StagedPath(p.Transfer.TransferID), std::ios::binary | std::ios::trunc)
              << content;
          RemotePublishResult r;
          // The transfer record is stored beside the event, and Recovery later returns it as
          // StagedCheckpoint.
          r.Outcomes.push_back(Commit(s, dev, p.Event, p.Transfer));
          return r;
        });
  }
  if (method == kRemoteFetch.Name) {
    return Serve<RemoteFetchParams, RemoteFetchResult>(
        *this, params,
        [&](RelayState& s, const RemoteFetchParams& p) {
          RemoteFetchResult r;
          // Starts as the caller's own since, so a page with nothing new hands back the same place
          // instead of an empty cursor.
          r.NextCursor = p.Since;
          Stream& st = StreamOf(s, p.NamespaceID);
          // The pull driver resumes a branch after the last event it took: a since that names
          // an event of the stream is read as that event's place.
          uint64_t from = PositionOf(p.Since);
          for (const StoredEvent& se : st.Events) {
            // Tried only while the cursor reading gave 0, that is, when since may be an event ID.
            // If no event has that ID, from stays 0 and the fetch starts at the first event.
            if (from == 0 && !p.Since.empty() && se.Event.EventID == p.Since) from = se.Position;
          }
          for (const StoredEvent& se : st.Events) {
            if (se.Position <= from) continue;
            if (p.Limit > 0 && r.Events.size() >= static_cast<size_t>(p.Limit)) break;
            // Moves on before the branch filter, so events of other branches are not scanned again
            // on the next call, but after the limit test, so an event left out is not skipped.
            // With limit 2 on branch a and events a, b, a, a, the page holds events 1 and 3 and
            // the cursor names 3.
            r.NextCursor = CursorOf(st.StreamID, se.Position);
            if (!p.BranchID.empty() && se.Event.BranchID != p.BranchID) continue;
            r.Events.push_back(se.Event);
          }
          return base::Result<RemoteFetchResult>(r);
        },
        false);
  }
  if (method == kRemoteFetchV2.Name) {
    return Serve<RemoteFetchV2Params, RemoteFetchV2Result>(
        *this, params,
        [&](RelayState& s, const RemoteFetchV2Params& p) -> base::Result<RemoteFetchV2Result> {
          Stream* st = FindStream(s, p.StreamID);
          if (st == nullptr) return std::unexpected(base::NewError("fakeremote: unknown stream"));
          RemoteFetchV2Result r;
          r.StreamEpoch = st->StreamEpoch;
          // An explicit position wins; the cursor is read only when the position is 0.
          const uint64_t from = p.Position != 0 ? p.Position : PositionOf(p.Cursor);
          r.PredecessorPosition = from;
          r.PredecessorCursor = from == 0 ? "" : CursorOf(st->StreamID, from);
          uint64_t bytes = 0;
          uint64_t last = from;
          for (const StoredEvent& se : st->Events) {
            if (se.Position <= from) continue;
            // The byte limit applies only once the page holds an event. With a limit of 100,
            // events of 60 and 50 bytes give a page with the first alone and HasMore set, since
            // 110 is too much; a single event of 150 bytes still goes out, or the reader could
            // never get past it.
            if ((p.LimitEvents > 0 && r.Events.size() >= p.LimitEvents) ||
                (p.LimitBytes > 0 && bytes + se.Event.Bytes.Bytes.size() > p.LimitBytes &&
                 !r.Events.empty())) {
              r.HasMore = true;
              break;
            }
            bytes += se.Event.Bytes.Bytes.size();
            r.Events.push_back(se.Event);
            last = se.Position;
          }
          // An empty page leaves the next position, cursor and digest unset, so a reader that is
          // up to date keeps the place it has.
          if (last != from) {
            r.NextPosition = last;
            r.NextCursor = CursorOf(st->StreamID, last);
            r.NextCursorDigest = base::Sha256Hex(r.NextCursor);
          }
          return r;
        },
        false);
  }
  if (method == kRemoteFetchParentV1.Name) {
    return Serve<RemoteFetchParentV1Params, RemoteFetchParentV1Result>(
        *this, params,
        [&](RelayState& s, const RemoteFetchParentV1Params& p) {
          RemoteFetchParentV1Result r;
          Stream* st = FindStream(s, p.StreamID);
          // Gives the loop an empty list when the stream is unknown, so that case ends as
          // "not_found" instead of an error.
          static const std::vector<StoredEvent> kNone;
          for (const StoredEvent& se : st != nullptr ? st->Events : kNone) {
            // The scripted MissingAncestor is passed over even when the stream holds it, which
            // lets a test make one particular parent impossible to find.
            if (se.Event.ArtifactID != p.ArtifactID || se.Event.EventHash != p.EventHash ||
                p.EventHash == script_.MissingAncestor) {
              continue;
            }
            // Trimming is only pretended: the events stay stored, but parents up to this position
            // are answered as gone. With TrimmedThrough at 3, a parent at 3 calls for a checkpoint
            // and one at 4 is returned.
            if (se.Position <= script_.TrimmedThrough) {
              r.CheckpointRequired = true;
              r.ReasonCode = "trimmed";
              r.MinAvailableCursor = CursorOf(st->StreamID, script_.TrimmedThrough);
              break;
            }
            r.Found = true;
            r.Record = Recovery(*st, se);
            // Replaces the hash in the returned copy with one that was not asked for, so a test
            // can see how the reader treats a wrong record. The stored event keeps its own hash.
            if (script_.WrongHash) r.Record->Event.EventHash = base::Sha256Hex(p.EventHash);
            break;
          }
          // Keeps "trimmed" from being overwritten: that answer also leaves Found unset, but it
          // already has a reason.
          if (!r.Found && r.ReasonCode.empty()) r.ReasonCode = "not_found";
          return base::Result<RemoteFetchParentV1Result>(r);
        },
        false);
  }
  if (method == kRemoteAckV2.Name) {
    return Serve<RemoteAckV2Params, RemoteAckV2Result>(
        *this, params, [&](RelayState& s, const RemoteAckV2Params& p) {
          RemoteAckV2Result r;
          r.Accepted = true;
          const uint64_t pos = p.Position != 0 ? p.Position : PositionOf(p.Cursor);
          uint64_t& acked = device_of(s).Acked[p.StreamID];
          // Compared before acked moves, since afterwards the position would always look like a
          // repeat. Acknowledgements only go forward: with 7 on record, 5 is a duplicate answered
          // with 7, and 9 moves the record to 9.
          r.Duplicate = pos <= acked;
          acked = std::max(acked, pos);
          r.AcknowledgedPosition = acked;
          r.AcknowledgedCursor = CursorOf(p.StreamID, acked);
          return base::Result<RemoteAckV2Result>(r);
        });
  }
  if (method == kRemoteRequestCheckpointV1.Name) {
    return Serve<RemoteRequestCheckpointV1Params, RemoteRequestCheckpointV1Result>(
        *this, params, [&](RelayState& s, const RemoteRequestCheckpointV1Params& p) {
          RemoteRequestCheckpointV1Result r;
          r.Requested = true;
          r.Pending = true;
          // A request without an ID is numbered from the list: with two on record it becomes
          // "request-3". The caller has to send that ID back to ask about the same request, since
          // a call without one is given a new number.
          r.RequestID = p.RequestID.empty()
                            ? "request-" + std::to_string(s.CheckpointRequests.size() + 1)
                            : p.RequestID;
          // The other devices of the namespace are asked (again, while a request waits: one
          // that reached a publisher not yet in a sync session was refused there).
          auto ask_publishers = [&] {
            RemoteCheckpointNeededV1Notification n;
            n.RequestID = r.RequestID;
            n.RequestingDeviceID = dev;
            n.StreamID = p.StreamID;
            n.StreamEpoch = p.StreamEpoch;
            n.NamespaceID = p.NamespaceID;
            n.BranchID = p.BranchID;
            n.ArtifactID = p.ArtifactID;
            n.Kind = p.Kind;
            n.MissingParentHash = p.MissingParentHash;
            n.Reason = p.Reason;
            // The publisher can only checkpoint its branch head: the request names the head the
            // stream holds (the last event of the branch that is not itself a checkpoint; a
            // retained copy stands for the head it is aligned to) and the place it covers, at
            // least the place the asking device needs.
            n.CheckpointCoverage = p.MinimumCoverage;
            n.CheckpointAlignmentHash = p.MissingParentHash;
            // Each matching event overwrites the one before, so the values left at the end are
            // those of the branch's latest. If the stream is unknown or has no such event, the
            // request's own parent hash and coverage stand.
            if (const Stream* st = FindStream(s, p.StreamID); st != nullptr) {
              for (const StoredEvent& se : st->Events) {
                const RemoteEvent& e = se.Event;
                if (e.ArtifactID != p.ArtifactID || e.BranchID != p.BranchID ||
                    e.CheckpointCoverage != 0) {
                  continue;
                }
                n.CheckpointAlignmentHash =
                    e.CheckpointAlignmentHash.empty() ? e.EventHash : e.CheckpointAlignmentHash;
                // Never below what the asking device needs: with a minimum of 4, a head at
                // position 9 gives 9, and a head at position 3 still gives 4.
                n.CheckpointCoverage = std::max(p.MinimumCoverage, se.Position);
              }
            }
            if (script_.TrimmedThrough != 0) {
              n.MinAvailableCursor = CursorOf(p.StreamID, script_.TrimmedThrough);
            }
            n.CheckpointGeneration = p.CheckpointGeneration;
            n.AccessGeneration = p.AccessGeneration;
            n.AccessSetHash = p.AccessSetHash;
            n.SecurityBarrierID = p.SecurityBarrierID;
            n.SecurityGeneration = p.SecurityGeneration;
            n.KeyMode = p.KeyMode;
            n.KeyVersion = p.KeyVersion;
            // The asking device is left out, and only subscribers of the namespace are told. The
            // frames are saved in the same update as the request.
            Notify(s, dev, p.NamespaceID, NotificationFrame(kRemoteCheckpointNeededV1.Name, n));
          };
          // Requests are recognised by ID alone. For a repeat, the checkpoint is looked up with
          // the params of this call, not with those kept from the first one.
          for (const auto& have : s.CheckpointRequests) {
            if (have.RequestID == r.RequestID) {
              r.Duplicate = true;
              // Answered once a checkpoint of the artifact's branch is on the stream.
              r.Checkpoint = CheckpointOf(s, p);
              r.Pending = !r.Checkpoint;
              if (r.Pending) ask_publishers();
              return base::Result<RemoteRequestCheckpointV1Result>(r);
            }
          }
          // A new request is always answered as pending, even if a fitting checkpoint is already
          // on the stream; the checkpoint is handed out when the same ID is asked again.
          s.CheckpointRequests.push_back({r.RequestID, dev, p});
          ask_publishers();
          return base::Result<RemoteRequestCheckpointV1Result>(r);
        });
  }
  if (method == kRemoteNegotiateSyncV1.Name) {
    return Serve<RemoteNegotiateSyncV1Params, RemoteNegotiateSyncV1Result>(
        *this, params, [&](RelayState& s, const RemoteNegotiateSyncV1Params& p) {
          RemoteNegotiateSyncV1Result r;
          // Version 1 is the one protocol spoken here, so it is chosen whenever the caller's range
          // includes it: 1 to 3 selects 1, while 2 to 3 selects 0, which leads to legacy mode and
          // no top-level stream.
          r.SelectedProtocol = (p.ProtocolMin <= 1 && p.ProtocolMax >= 1) ? 1 : 0;
          if (r.SelectedProtocol == 1) {
            const Stream& account = StreamOf(s, "");
            r.StreamID = account.StreamID;
            r.StreamEpoch = account.StreamEpoch;
          }
          // The first case that applies decides: no common protocol forces legacy mode, then a
          // scripted mode overrides the caller's wish, then the requested maximum is granted as it
          // stands, and durable read is the fallback.
          r.Mode = r.SelectedProtocol == 0          ? std::string(kSyncModeLegacy)
                   : !script_.NegotiateMode.empty() ? script_.NegotiateMode
                   : p.RequestedMaximumMode.empty() ? std::string(kSyncModeDurableRead)
                                                    : p.RequestedMaximumMode;
          r.ServerCapabilities = {std::string(kCapabilityDurableCursorResumeV1),
                                  std::string(kCapabilityDurableDeltaSyncV1),
                                  std::string(kCapabilityDurableMultistreamV1),
                                  std::string(kCapabilityInboundAckV2),
                                  std::string(kCapabilityInboundFinalizeV1),
                                  std::string(kCapabilityRedactionSafeReplayBatchV1),
                                  std::string(kCapabilityStagedCheckpointTransferV1)};
          r.AllActiveDevicesCapable = r.CheckpointReady = r.FeatureGateEnabled = true;
          // The count is part of the device's record, so successive negotiations give different
          // reasons and a test can tell them apart.
          r.Reason = "fakeremote negotiation " + std::to_string(++device_of(s).Negotiations);
          r.MaxEventBytes = 4u << 20;
          r.MaxPageEvents = 100;
          r.MaxPageBytes = 32u << 20;
          // The default (account) stream first, then each other subscribed namespace once, in
          // ascending order.
          std::set<std::string> namespaces;
          // The set removes repeats and sorts. The empty namespace is left out here because it is
          // put at the front of the list below.
          for (const std::string& ns : device_of(s).Subscriptions) {
            if (!ns.empty()) namespaces.insert(ns);
          }
          std::vector<std::string> listed{""};
          listed.insert(listed.end(), namespaces.begin(), namespaces.end());
          // With SingleStream set no descriptors are listed, and the caller has only the stream
          // named at the top level of the answer.
          for (const std::string& ns : script_.SingleStream ? std::vector<std::string>{} : listed) {
            Stream& st = StreamOf(s, ns);
            RemoteStreamDescriptorV1& d = r.Streams.emplace_back();
            d.NamespaceID = ns;
            d.StreamID = st.StreamID;
            d.StreamEpoch = st.StreamEpoch;
            d.MaxEventBytes = r.MaxEventBytes;
            d.MaxPageEvents = r.MaxPageEvents;
            d.MaxPageBytes = r.MaxPageBytes;
            d.MinAvailableCursor = CursorOf(st.StreamID, 0);
            // Positions run from 1 without gaps, so the number of events is also the position of
            // the last one; an empty stream has its tip at 0.
            d.TipPosition = st.Events.size();
            d.TipCursor = CursorOf(st.StreamID, d.TipPosition);
            d.CheckpointReady = true;
          }
          // The daemon's obligation is repeated; without one the relay proposes the one it keeps.
          auto& kept = device_of(s).Obligations;
          // Obligations are kept by stream ID, so a newer one for the same stream replaces the
          // older. NoEcho suppresses only the answer: the obligation is recorded either way and
          // can be proposed in a later negotiation.
          if (p.PendingFinalizeEvidence) {
            // The daemon's obligation binds the relay too: it asks for the finalisation.
            kept[p.PendingFinalizeEvidence->StreamID] = *p.PendingFinalizeEvidence;
            if (!script_.NoEcho) r.PendingFinalizeEvidence = p.PendingFinalizeEvidence;
          } else if (!kept.empty()) {
            // Only one obligation is proposed per negotiation, the first in the container's order,
            // even if several streams have one.
            r.PendingFinalizeEvidence = kept.begin()->second;
          }
          return base::Result<RemoteNegotiateSyncV1Result>(r);
        });
  }
  // Shared by the single and the list form of the method, so both treat a cursor alike. It records
  // the cursor for the device and builds the answer from it.
  auto resume = [&](RelayState& s, const RemoteResumeCursorV1Params& p) {
    auto& list = device_of(s).ResumeCursors;
    // Removing the old entry first keeps one cursor per stream, with the newest at the end of the
    // list.
    std::erase_if(list, [&](const auto& c) { return c.StreamID == p.StreamID; });
    list.push_back(p);
    // The daemon's cursor is authoritative: deliveries go on from there.
    if (p.Authoritative && p.CursorPresent) device_of(s).Delivered[p.StreamID] = p.Position;
    RemoteResumeCursorV1Result r;
    // Copies just the cursor part that params and result have in common, so the answer repeats
    // what was sent; Accepted is set separately.
    static_cast<RemoteStreamCursorV1&>(r) = p;
    r.Accepted = true;
    // For the scripted stream the answer claims one position more than was sent, 6 for a cursor at
    // 5, with a matching cursor and digest. Only the answer is shifted: the recorded cursor and
    // the delivery position keep the value sent.
    if (p.StreamID == script_.ResumeShiftStream) {
      r.Position += 1;
      r.CursorPresent = true;
      r.Cursor = CursorOf(p.StreamID, r.Position);
      r.CursorDigest = base::Sha256Hex(r.Cursor);
    }
    return r;
  };
  if (method == kRemoteResumeCursorV1.Name) {
    return Serve<RemoteResumeCursorV1Params, RemoteResumeCursorV1Result>(
        *this, params, [&](RelayState& s, const RemoteResumeCursorV1Params& p) {
          return base::Result<RemoteResumeCursorV1Result>(resume(s, p));
        });
  }
  if (method == kRemoteResumeCursorsV1.Name) {
    return Serve<RemoteResumeCursorsV1Params, RemoteResumeCursorsV1Result>(
        *this, params, [&](RelayState& s, const RemoteResumeCursorsV1Params& p) {
          RemoteResumeCursorsV1Result r;
          r.Accepted = true;
          for (const auto& c : p.Cursors) r.Cursors.push_back(resume(s, c));
          return base::Result<RemoteResumeCursorsV1Result>(r);
        });
  }
  if (method == kRemoteObserveSyncV1.Name) {
    // Decoded here by the type's own UnmarshalJSON, so an observation that does not parse fails
    // before the state is opened. Its content is not kept; Serve gets empty params, and the
    // handler only counts the call.
    RemoteSyncObservationV1Params p;
    TV_TRY(p.UnmarshalJSON(params));
    return Serve<EmptyParams, RemoteSyncObservationV1Result>(
        *this, "", [&](RelayState& s, const EmptyParams&) {
          ++device_of(s).Observations;
          return base::Result<RemoteSyncObservationV1Result>(RemoteSyncObservationV1Result{true});
        });
  }
  if (method == kRemoteEnumerate.Name) {
    return Serve<RemoteEnumerateParams, RemoteEnumerateResult>(
        *this, params,
        [&](RelayState& s, const RemoteEnumerateParams& p) {
          RemoteEnumerateResult r;
          // The manifest is worked out from the stored events on each call, so there is no
          // separate index to keep in step. Without a namespace in the request, all streams are
          // listed.
          for (const Stream& st : s.Streams) {
            if (!p.NamespaceID.empty() && st.NamespaceID != p.NamespaceID) continue;
            RemoteNamespaceManifest& m = r.Namespaces.emplace_back();
            m.NamespaceID = st.NamespaceID;
            for (const StoredEvent& se : st.Events) {
              const RemoteEvent& e = se.Event;
              auto b = std::find_if(m.Branches.begin(), m.Branches.end(),
                                    [&](const auto& x) { return x.BranchID == e.BranchID; });
              if (b == m.Branches.end()) {
                b = m.Branches.insert(m.Branches.end(), RemoteBranchManifest{});
                b->BranchID = e.BranchID;
              }
              // Events are visited in commit order, so the last assignment stands: the tip and its
              // time belong to the event committed last, even if an earlier one has a later
              // timestamp.
              b->TipEventID = e.EventID;
              ++b->EventCount;
              b->UpdatedAt = e.TS;
              // The same artifact on two branches gets two entries, each with its own tip, so both
              // IDs have to match.
              auto a = std::find_if(m.Artifacts.begin(), m.Artifacts.end(), [&](const auto& x) {
                return x.ArtifactID == e.ArtifactID && x.BranchID == e.BranchID;
              });
              if (a == m.Artifacts.end()) {
                a = m.Artifacts.insert(m.Artifacts.end(), RemoteArtifactManifest{});
                a->ArtifactID = e.ArtifactID;
                a->BranchID = e.BranchID;
              }
              a->TipEventID = e.EventID;
              a->UpdatedAt = e.TS;
            }
          }
          return base::Result<RemoteEnumerateResult>(r);
        },
        false);
  }
  if (method == kRemoteSubscribe.Name || method == kRemoteUnsubscribe.Name) {
    const bool on = method == kRemoteSubscribe.Name;
    return Serve<RemoteSubscribeParams, NoResult>(
        *this, params, [&](RelayState& s, const RemoteSubscribeParams& p) {
          auto& subs = device_of(s).Subscriptions;
          // Erasing before adding keeps at most one entry per namespace, so subscribing twice
          // needs just one unsubscribe, and unsubscribing from something unknown does nothing.
          std::erase(subs, p.NamespaceID);
          if (on) {
            subs.push_back(p.NamespaceID);
            (void)StreamOf(s, p.NamespaceID);
          }
          return base::Result<NoResult>(NoResult{});
        });
  }
  if (method == kRemoteStatus.Name) {
    return Serve<EmptyParams, RemoteStatusResult>(
        *this, params,
        [&](RelayState& s, const EmptyParams&) {
          RemoteStatusResult r;
          r.ConnState = "connected";
          r.HumanStatus = "fake relay";
          for (const std::string& ns : device_of(s).Subscriptions) {
            r.PerNamespace[ns].Subscribed = true;
          }
          return base::Result<RemoteStatusResult>(r);
        },
        false);
  }
  // Depends only on the environment, so it is answered without locking or loading the relay's
  // state.
  if (method == kRemoteEnvelopeCaps.Name) {
    RemoteEnvelopeCapsResult r;
    const char* v3 = std::getenv("TORVELIN_FAKEREMOTE_V3");
    // Only the exact value "1" turns this on; unset, "true" or "01" leave it off.
    r.V3Enabled = v3 != nullptr && std::string_view(v3) == "1";
    r.Source = "fakeremote";
    return base::EncodeJson(r);
  }
  if (method == kRemoteListNamespaceDevices.Name || method == kRemoteListAccountDevices.Name) {
    const bool by_ns = method == kRemoteListNamespaceDevices.Name;
    return Serve<RemoteListNamespaceDevicesParams, RemoteListNamespaceDevicesResult>(
        *this, params,
        [&](RelayState& s, const RemoteListNamespaceDevicesParams& p) {
          RemoteListNamespaceDevicesResult r;
          for (const auto& [id, d] : s.Devices) {
            // A device without a registered wrap key is left out of both listings.
            if (!d.WrapPubkey) continue;
            // Only the namespace listing filters by subscription; the account listing returns each
            // device that has a key.
            if (by_ns && std::find(d.Subscriptions.begin(), d.Subscriptions.end(), p.NamespaceID) ==
                             d.Subscriptions.end()) {
              continue;
            }
            r.Devices.push_back(RemoteDevice{id, d.WrapPubkey});
          }
          return base::Result<RemoteListNamespaceDevicesResult>(r);
        },
        false);
  }
  if (method == kRemoteRegisterWrapKey.Name) {
    return Serve<RemoteRegisterWrapKeyParams, NoResult>(
        *this, params, [&](RelayState& s, const RemoteRegisterWrapKeyParams& p) {
          device_of(s).WrapPubkey = p.WrapPubkey;
          return base::Result<NoResult>(NoResult{});
        });
  }
  // A key is identified by namespace and version together, so several versions of one namespace's
  // key can be held side by side. The pointer leads into the state's own list, which is how the
  // broadcast branch can change a key in place.
  auto find_key = [](RelayState& s, const std::string& ns, int64_t v) -> NamespaceKey* {
    for (NamespaceKey& k : s.NamespaceKeys) {
      if (k.NamespaceID == ns && k.KeyVersion == v) return &k;
    }
    return nullptr;
  };
  if (method == kRemotePutNamespaceKey.Name) {
    return Serve<RemotePutNamespaceKeyParams, RemotePutNamespaceKeyResult>(
        *this, params, [&](RelayState& s, const RemotePutNamespaceKeyParams& p) {
          RemotePutNamespaceKeyResult r;
          // The first device to put a version wins. Later callers find it taken, get Claimed unset
          // and change nothing, so they have to fetch the key already there.
          if (find_key(s, p.NamespaceID, p.KeyVersion) == nullptr) {
            s.NamespaceKeys.push_back({p.NamespaceID, p.KeyVersion, dev, p.Wrapped});
            // The device that claims a namespace's first key owns it.
            s.Roles.try_emplace(p.NamespaceID + "/" + dev, "owner");
            r.Claimed = true;
          }
          return base::Result<RemotePutNamespaceKeyResult>(r);
        });
  }
  if (method == kRemoteGetNamespaceKey.Name) {
    return Serve<RemoteGetNamespaceKeyParams, RemoteGetNamespaceKeyResult>(
        *this, params,
        [&](RelayState& s, const RemoteGetNamespaceKeyParams& p) {
          RemoteGetNamespaceKeyResult r;
          if (NamespaceKey* k = find_key(s, p.NamespaceID, p.KeyVersion)) {
            r.Found = true;
            r.Wrapped = k->Wrapped;
          }
          return base::Result<RemoteGetNamespaceKeyResult>(r);
        },
        false);
  }
  if (method == kRemoteBroadcastNamespaceKey.Name) {
    return Serve<RemoteBroadcastNamespaceKeyParams, NoResult>(
        *this, params, [&](RelayState& s, const RemoteBroadcastNamespaceKeyParams& p) {
          // Unlike a put, a broadcast replaces the wrapped key of a version that is already held.
          if (NamespaceKey* k = find_key(s, p.NamespaceID, p.KeyVersion)) {
            k->Wrapped = p.Wrapped;
          } else {
            s.NamespaceKeys.push_back({p.NamespaceID, p.KeyVersion, dev, p.Wrapped});
          }
          RemoteNamespaceKeyBroadcastNotification n{p.NamespaceID, p.KeyVersion, p.Wrapped};
          // The empty namespace sends the frame to all other devices, subscribed or not.
          Notify(s, dev, "", NotificationFrame(kRemoteNamespaceKeyBroadcast.Name, n));
          return base::Result<NoResult>(NoResult{});
        });
  }
  if (method == kRemoteGetNamespaceRole.Name) {
    return Serve<RemoteGetNamespaceRoleParams, RemoteGetNamespaceRoleResult>(
        *this, params,
        [&](RelayState& s, const RemoteGetNamespaceRoleParams& p) {
          RemoteGetNamespaceRoleResult r;
          // Roles are stored per namespace and device under this combined key, which must be built
          // the same way where a role is written.
          auto it = s.Roles.find(p.NamespaceID + "/" + dev);
          if (it != s.Roles.end()) {
            r.Role = it->second;
            r.Found = true;
          }
          return base::Result<RemoteGetNamespaceRoleResult>(r);
        },
        false);
  }
  if (method == kRemoteGetTrustAnchor.Name) {
    return Serve<EmptyParams, RemoteGetTrustAnchorResult>(
        *this, params,
        [&](RelayState& s, const EmptyParams&) {
          RemoteGetTrustAnchorResult r;
          for (const auto& o : s.Objects) {
            if (o.Kind == kSignedObjectTrustAnchor) {
              r.Found = true;
              r.Object = o;
              break;
            }
          }
          return base::Result<RemoteGetTrustAnchorResult>(r);
        },
        false);
  }
  // Shared by the submitting branches below: the handler sets it, and Serve reads it through the
  // pointer right after the handler returns. It is true for a repeated submission, which then
  // leaves the saved state alone.
  bool unchanged = false;
  if (method == kRemoteSubmitTrustAnchor.Name) {
    return Serve<RemoteSubmitSignedObjectParams, RemoteSubmitTrustAnchorResult>(
        *this, params,
        [&](RelayState& s, const RemoteSubmitSignedObjectParams& p)
            -> base::Result<RemoteSubmitTrustAnchorResult> {
          // StoreObject would see a conflict only at the same scope and sequence. This check is
          // wider: once an anchor is held, one with a different hash is refused wherever it would
          // go, while the same anchor passes on to be answered as a duplicate.
          for (const auto& o : s.Objects) {
            if (o.Kind == kSignedObjectTrustAnchor && o.Hash != p.Object.Hash) {
              return std::unexpected(base::NewError("fakeremote: another trust anchor exists"));
            }
          }
          TV_ASSIGN_OR_RETURN(unchanged, StoreObject(s, p.Object));
          return RemoteSubmitTrustAnchorResult{p.Object.Hash, unchanged};
        },
        true, &unchanged);
  }
  if (method == kRemoteGetServiceTrustConfig.Name) {
    return Serve<EmptyParams, RemoteGetServiceTrustConfigResult>(
        *this, params,
        [&](RelayState& s, const EmptyParams&) {
          return base::Result<RemoteGetServiceTrustConfigResult>(
              RemoteGetServiceTrustConfigResult{s.ServiceTrustConfig});
        },
        false);
  }
  if (method == kRemoteGetAuthorityTransitions.Name) {
    return Serve<RemoteGetAuthorityTransitionsParams, RemoteGetAuthorityTransitionsResult>(
        *this, params,
        [&](RelayState& s, const RemoteGetAuthorityTransitionsParams& p) {
          return base::Result<RemoteGetAuthorityTransitionsResult>(
              RemoteGetAuthorityTransitionsResult{
                  ObjectsAfter(s, kSignedObjectAuthorityTransition, "", p.FromExclusive)});
        },
        false);
  }
  // One path serves all four methods because StoreObject goes by the object's own kind, not by the
  // name of the method.
  if (method == kRemoteSubmitAuthorityTransition.Name ||
      method == kRemoteSubmitRosterTransition.Name ||
      method == kRemoteSubmitAtomicAuthorityRosterTransition.Name ||
      method == kRemoteSubmitDeviceTransitionPlan.Name) {
    return Serve<RemoteSubmitSignedObjectParams, NoResult>(
        *this, params,
        [&](RelayState& s, const RemoteSubmitSignedObjectParams& p) -> base::Result<NoResult> {
          TV_ASSIGN_OR_RETURN(unchanged, StoreObject(s, p.Object));
          return NoResult{};
        },
        true, &unchanged);
  }
  if (method == kRemoteGetSignedRoster.Name) {
    return Serve<RemoteGetSignedRosterParams, RemoteGetSignedRosterResult>(
        *this, params,
        [&](RelayState& s, const RemoteGetSignedRosterParams& p) {
          RemoteGetSignedRosterResult r;
          for (const auto& o : s.Objects) {
            // An atomic authority and roster transition counts as a roster here, so both kinds
            // compete for the same epoch.
            const bool roster =
                HasKind(o, kSignedObjectRoster, p.ScopeType, p.ScopeID) ||
                HasKind(o, kSignedObjectAtomicAuthorityRosterTransition, p.ScopeType, p.ScopeID);
            if (!roster) continue;
            // With an epoch given, only that sequence matches; with 0, the highest sequence wins.
            // If 3, 5 and 4 are held, epoch 0 ends at 5, since 4 does not replace it, and epoch 4
            // gives 4.
            if (p.Epoch != 0 ? o.Sequence == p.Epoch
                             : (!r.Found || o.Sequence > r.Object.Sequence)) {
              r.Found = true;
              r.Object = o;
            }
          }
          return base::Result<RemoteGetSignedRosterResult>(r);
        },
        false);
  }
  // Fixed answer that needs no state: the proof is present but empty, not left out.
  if (method == kRemoteGetRosterConsistency.Name) {
    RemoteGetRosterConsistencyResult r;
    r.ProofBlob = std::vector<uint8_t>{};
    return base::EncodeJson(r);
  }
  if (method == kRemoteRegisterDeviceCredential.Name) {
    return Serve<RemoteRegisterDeviceCredentialParams, NoResult>(
        *this, params,
        [&](RelayState& s,
            const RemoteRegisterDeviceCredentialParams& p) -> base::Result<NoResult> {
          auto& have = device_of(s).Credential;
          // A credential may be replaced by one for the same or a later roster epoch, but not by
          // one for an earlier epoch.
          if (have && have->RosterEpoch > p.RosterEpoch) {
            return std::unexpected(base::NewError("fakeremote: credential of an older roster"));
          }
          // Must be worked out before the assignment below, or the two would always be equal. The
          // comparison is made on the encoded form, so it covers the fields that are encoded.
          unchanged = have && base::EncodeJson(*have) == base::EncodeJson(p);
          have = p;
          return NoResult{};
        },
        true, &unchanged);
  }
  if (method == kRemoteActivateSyncGeneration.Name) {
    return Serve<RemoteActivateSyncGenerationParams, RemoteActivateSyncGenerationResult>(
        *this, params,
        [&](RelayState& s, const RemoteActivateSyncGenerationParams& p) {
          // A missing blob is passed on as zero bytes, so Activate's decoder decides about it and
          // no separate check is needed here.
          auto r = Activate(s, dev, p.AttestationBlob.value_or(std::vector<uint8_t>{}));
          unchanged = r && r->Duplicate;
          return r;
        },
        true, &unchanged);
  }
  if (method == kRemoteGetSyncGenerationStatus.Name) {
    return Serve<RemoteGetSyncGenerationStatusParams, RemoteGetSyncGenerationStatusResult>(
        *this, params,
        [&](RelayState& s, const RemoteGetSyncGenerationStatusParams& p) {
          // Looks the blob up by the digest that Activate stores, so the caller must send the very
          // same bytes. One that was never committed is "absent", not an error, and a failed
          // activation also reads this way.
          RemoteGetSyncGenerationStatusResult r;
          r.Status = "absent";
          const std::string digest =
              base::Sha256Hex(p.AttestationBlob.value_or(std::vector<uint8_t>{}));
          if (const Activation* a = FindActivation(s, digest)) {
            r.Status = "committed";
            r.AuthorityDigest = a->AuthorityDigest;
            r.Revision = a->Revision;
          }
          return base::Result<RemoteGetSyncGenerationStatusResult>(r);
        },
        false);
  }
  // Each device's plug-in keeps its own barrier per scope. A step repeated for the same barrier
  // gets the same answer and changes nothing; every call is logged with whether it was a repeat.
  const auto barrier_key = [&](std::string_view scope) { return dev + "\n" + std::string(scope); };
  // Takes scope and phase from the answer, so it has to be called after the phase has been
  // changed. Refused calls return before reaching it and leave no entry.
  const auto log_call = [&](RelayState& s, std::string_view m,
                            const RemoteSecurityEpochStatusResult& answer, const Bytes32& barrier,
                            bool repeat) {
    s.BarrierLog.push_back({.Device = dev,
                            .Method = std::string(m),
                            .ScopeID = answer.ScopeID,
                            .BarrierID = barrier,
                            .Phase = answer.Phase,
                            .Repeat = repeat});
  };
  if (method == kRemoteSecurityEpochPrepare.Name) {
    return Serve<RemoteSecurityEpochPrepareParams, RemoteSecurityEpochStatusResult>(
        *this, params,
        [&](RelayState& s, const RemoteSecurityEpochPrepareParams& p)
            -> base::Result<RemoteSecurityEpochStatusResult> {
          RemoteSecurityEpochStatusResult want;
          want.ScopeID = p.ScopeID;
          want.Phase = "prepared";
          want.Current = p.Current;
          want.Next = p.Next;
          want.StagedPackageHash = p.StagedPackageHash;
          auto it = s.SecurityEpochs.find(barrier_key(p.ScopeID));
          // The stored barrier is being prepared again. That is a repeat only while it is still in
          // the prepared phase and the whole record matches; once it is committed or active,
          // preparing it again is refused.
          if (it != s.SecurityEpochs.end() && it->second.Next.BarrierID == p.BarrierID) {
            if (it->second.Phase != "prepared" ||
                base::EncodeJson(it->second) != base::EncodeJson(want)) {
              return std::unexpected(base::NewError("fakeremote: barrier prepared otherwise"));
            }
            log_call(s, method, it->second, p.BarrierID, true);
            return it->second;
          }
          // A different barrier may start only when the scope has none or its last one is active.
          // Replacing one that is prepared or committed would lose a step half done.
          if (it != s.SecurityEpochs.end() && it->second.Phase != "active") {
            return std::unexpected(base::NewError("fakeremote: another barrier is pending"));
          }
          s.SecurityEpochs[barrier_key(p.ScopeID)] = want;
          log_call(s, method, want, p.BarrierID, false);
          return want;
        });
  }
  if (method == kRemoteSecurityEpochCommit.Name || method == kRemoteSecurityEpochActivate.Name ||
      method == kRemoteSecurityEpochStatus.Name) {
    // The phase a call leads to; it stays empty for the status query, and the handler uses that to
    // tell a query from a step.
    const std::string_view to = method == kRemoteSecurityEpochCommit.Name     ? "committed"
                                : method == kRemoteSecurityEpochActivate.Name ? "active"
                                                                              : "";
    return Serve<RemoteSecurityEpochCommandParams, RemoteSecurityEpochStatusResult>(
        *this, params,
        [&](RelayState& s, const RemoteSecurityEpochCommandParams& p)
            -> base::Result<RemoteSecurityEpochStatusResult> {
          auto it = s.SecurityEpochs.find(barrier_key(p.ScopeID));
          // A status query changes no phase, yet it runs with saving on because its log entry has
          // to be kept. A scope without a record is answered with an empty phase instead of an
          // error.
          if (to.empty()) {
            RemoteSecurityEpochStatusResult none;
            none.ScopeID = p.ScopeID;
            const auto& st = it == s.SecurityEpochs.end() ? none : it->second;
            log_call(s, method, st, p.BarrierID, false);
            return st;
          }
          if (it == s.SecurityEpochs.end() || it->second.Next.BarrierID != p.BarrierID) {
            return std::unexpected(base::NewError("fakeremote: no such prepared barrier"));
          }
          const std::string_view from = to == "committed" ? "prepared" : "committed";
          // A step is allowed from the phase just before it or, as a repeat, from its own.
          // Activating a prepared barrier fails because the commit is missing, and committing an
          // active one fails because it would go backwards.
          if (it->second.Phase != from && it->second.Phase != to) {
            return std::unexpected(base::NewError("fakeremote: security epoch out of order"));
          }
          // Read before the phase is overwritten; afterwards each call would look like a repeat.
          const bool repeat = it->second.Phase == to;
          it->second.Phase = to;
          // Only activation makes the next epoch the current one; a commit leaves Current as it
          // was.
          if (to == "active") it->second.Current = it->second.Next;
          log_call(s, method, it->second, p.BarrierID, repeat);
          return it->second;
        });
  }
  if (method == kRemoteGetDeviceTransitionPlans.Name) {
    // A namespace's plans are kept by the sequence (next roster epoch) they lead to; the answer
    // is the one plan that follows from_exclusive, or none.
    return Serve<RemoteGetDeviceTransitionPlansParams, RemoteGetDeviceTransitionPlansResult>(
        *this, params,
        [&](RelayState& s, const RemoteGetDeviceTransitionPlansParams& p) {
          RemoteGetDeviceTransitionPlansResult r;
          for (auto& o :
               ObjectsAfter(s, kSignedObjectDeviceTransitionPlan, p.ScopeID, p.FromExclusive)) {
            // Only the direct successor qualifies. Asked after epoch 4, a plan leading to 5 is
            // returned; if just the plan for 6 is held, the answer is empty, so a reader cannot
            // skip an epoch.
            if (o.ScopeType == "namespace" && o.Sequence == p.FromExclusive + 1) {
              r.Objects.push_back(std::move(o));
            }
          }
          return base::Result<RemoteGetDeviceTransitionPlansResult>(r);
        },
        false);
  }
  // Join requests: a device's new request replaces its unapproved one; an approved request stays
  // as it is (its approval is what the device installs) and is answered with its ID again.
  if (method == kRemoteSubmitJoinRequestV1.Name) {
    return Serve<RemoteSubmitJoinRequestV1Params, RemoteSubmitJoinRequestV1Result>(
        *this, params,
        [&](RelayState& s, const RemoteSubmitJoinRequestV1Params& p)
            -> base::Result<RemoteSubmitJoinRequestV1Result> {
          if (!p.Request || p.Request->empty()) {
            return std::unexpected(base::NewError("fakeremote: empty join request"));
          }
          for (auto it = s.JoinRequests.begin(); it != s.JoinRequests.end(); ++it) {
            if (it->DeviceID != dev) continue;
            if (it->Approval) return RemoteSubmitJoinRequestV1Result{it->RequestID};
            // The loop must end here, because erasing invalidates the iterator. One match is
            // enough, since each device has at most one request in the list.
            s.JoinRequests.erase(it);
            break;
          }
          RemoteJoinRequestV1 r;
          // Numbered by a running counter instead of the list's size, because replaced requests
          // leave the list. If "join-1" is replaced, the new one is "join-2", and an approval
          // still aimed at "join-1" finds nothing.
          r.RequestID = "join-" + std::to_string(++s.JoinRequestsMade);
          r.DeviceID = dev;
          r.Request = p.Request;
          s.JoinRequests.push_back(r);
          return RemoteSubmitJoinRequestV1Result{r.RequestID};
        });
  }
  if (method == kRemoteListJoinRequestsV1.Name) {
    return Serve<EmptyParams, RemoteListJoinRequestsV1Result>(
        *this, params,
        [&](RelayState& s, const EmptyParams&) {
          // Approved requests are listed too, with their approval, which is where the joining
          // device can pick it up.
          return base::Result<RemoteListJoinRequestsV1Result>(
              RemoteListJoinRequestsV1Result{s.JoinRequests});
        },
        false);
  }
  if (method == kRemoteSubmitJoinApprovalV1.Name) {
    return Serve<RemoteSubmitJoinApprovalV1Params, NoResult>(
        *this, params,
        [&](RelayState& s, const RemoteSubmitJoinApprovalV1Params& p) -> base::Result<NoResult> {
          for (RemoteJoinRequestV1& r : s.JoinRequests) {
            if (r.RequestID != p.RequestID) continue;
            // A later approval of the same request replaces the earlier one.
            r.Approval = p.Approval;
            return NoResult{};
          }
          return std::unexpected(base::NewError("fakeremote: unknown join request"));
        });
  }
  if (method == kRemoteExchangeAuthorityEndorsementsV1.Name) {
    return Serve<RemoteExchangeAuthorityEndorsementsV1Params,
                 RemoteExchangeAuthorityEndorsementsV1Result>(
        *this, params, [&](RelayState& s, const RemoteExchangeAuthorityEndorsementsV1Params& p) {
          // Purpose, scope and round digest together name a round, so devices that send the same
          // four values meet in the same one.
          const std::string key = p.Purpose + "\n" + p.ScopeType + "\n" + p.ScopeID + "\n" +
                                  base::HexEncode(p.RoundDigest);
          auto it = std::find_if(s.Rounds.begin(), s.Rounds.end(),
                                 [&](const auto& r) { return r.Key == key; });
          if (it == s.Rounds.end()) {
            // The first caller opens the round and fixes its proposal and expiry. The values later
            // callers send do not change them.
            it = s.Rounds.insert(s.Rounds.end(),
                                 EndorsementRound{key, p.Proposal, p.ExpiresAtUnix, {}});
          }
          // Endorsements count only for the round's own proposal; a signer's later one replaces
          // its earlier one.
          if (p.Proposal == it->Proposal) {
            for (const auto& e : p.Endorsements) {
              auto same =
                  std::find_if(it->Endorsements.begin(), it->Endorsements.end(),
                               [&](const auto& x) { return x.SignerKeyID == e.SignerKeyID; });
              if (same != it->Endorsements.end()) {
                *same = e;
              } else {
                it->Endorsements.push_back(e);
              }
            }
          }
          RemoteExchangeAuthorityEndorsementsV1Result r;
          const std::vector<uint8_t> proposal = it->Proposal.value_or(std::vector<uint8_t>{});
          // Each caller gets the round's own proposal and its digest, not an echo of what it sent,
          // so a device that proposed something else can see that its endorsements were not added.
          r.ProposalDigest = base::Sha256Sum(proposal);
          r.Proposal = it->Proposal;
          r.ExpiresAtUnix = it->ExpiresAtUnix;
          r.Endorsements = it->Endorsements;
          return base::Result<RemoteExchangeAuthorityEndorsementsV1Result>(r);
        });
  }
  return std::unexpected(ErrUnknownMethod);
}

}  // namespace torvelin::fakeremote
