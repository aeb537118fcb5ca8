/*
 * Keeps remote events on disk, one file per entry, until they are removed, next to a folder of
 * dead entries and one of staged payloads. Init prepares the folders, counts the files and builds
 * the in-memory indexes by event, retained slot and staged payload; later changes keep files and
 * indexes in step under mu_. An append passes through validation, a rescan reservation, the
 * capacity tests, the file write and the removal of superseded entries before the reservation is
 * completed. File names carry the sequence and the event ID, so duplicates and the next sequence
 * are found without decoding contents.
 */
#include "internal/remote/outbound/outbox.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "internal/base/json_record.h"
#include "internal/base/paths.h"
#include "internal/platform/file.h"

namespace torvelin::remote::outbound {

namespace proto = plugin::proto;

// AppendEvent returns this for a non-live append of an event that has a file in the dead folder; a
// live append of the same event ends without an error and writes nothing.
const base::Error ErrOutboxRecoveryTombstone =
    base::NewError("outbox: recovery event has terminal tombstone");
const base::Error ErrOutboxAuthorityConflict =
    base::NewError("outbox: pending recovery authority conflicts with canonical candidate");
const base::Error ErrOutboxRecoveryNotPending =
    base::NewError("outbox: recovery event is not pending");
const base::Error ErrOutboxRecoveryAuthorityUnavailable =
    base::NewError("outbox: exact recovery seal authority unavailable");

namespace {

constexpr int64_t kMaxInt64 = std::numeric_limits<int64_t>::max();

// A function-local static is built on first use, so the hook can be set or read during static
// initialization of other files as well.
std::function<void(std::string_view)>& StepHook() {
  static std::function<void(std::string_view)> hook;
  return hook;
}

// Folders the outbox makes: owner-only, created with their parents, repaired when the user owns
// them.
constexpr privatefs::DirPolicy kMakeDir{privatefs::kDirPrivate, /*RepairOwned=*/true,
                                        /*AllowExisting=*/true};

}  // namespace

namespace testing {
void SetOutboxStepHook(std::function<void(std::string_view step)> hook) {
  StepHook() = std::move(hook);
}
}  // namespace testing

namespace outbox_internal {
// Does nothing while no hook is set. AppendEvent reports its steps while it holds mu_, so the hook
// runs inside that lock.
void Step(std::string_view name) {
  if (StepHook()) StepHook()(name);
}
}  // namespace outbox_internal

using outbox_internal::Step;

// Entry is set only if the file passes every check and decodes. Charged tells what the read cost:
// it keeps its default if the file is turned away before opening, is max_bytes if opening or
// reading fails, and is the real size once the data was read. With a limit of 100, a 40-byte file
// is charged 40, even when it does not decode.
OutboxEntryRead ReadOutboxEntryFile(const privatefs::Root& dir, std::string_view name,
                                    int64_t max_bytes) {
  OutboxEntryRead out;
  if (!ParseOutboxName(name)) return out;
  // Lstat does not follow a symbolic link, so a link fails the IsRegular test, and an oversized
  // file is turned away before it is opened.
  auto info = dir.Lstat(name);
  if (!info || !info->IsRegular() || info->Size < 0 || info->Size > max_bytes) return out;
  out.Charged = max_bytes;
  auto file = dir.OpenReadRegular(name);
  if (!file) return out;
  auto opened = file->Stat();
  // The name could have been given to another file between Lstat and the open, so the opened file
  // must be the same node that was checked.
  if (!opened || !opened->IsRegular() || !opened->SameNode(*info)) return out;
  auto data = platform::ReadLimited(*file, max_bytes);
  (void)file->Close();
  // The file may have grown since Lstat, so the limit is applied again to the bytes really read.
  if (!data || static_cast<int64_t>(data->size()) > max_bytes) return out;
  out.Charged = static_cast<int64_t>(data->size());
  // The decoder learns the size of a staged payload through this callback; a missing file or
  // anything but a regular file gives nullopt.
  out.Entry = DecodeOutboxEntry(name, *data, [&](std::string_view id) -> std::optional<int64_t> {
    auto st = dir.Lstat(std::string(kOutboxStagedDirName) + "/" + std::string(id));
    if (!st || !st->IsRegular()) return std::nullopt;
    return st->Size;
  });
  return out;
}

// UTC keeps EnqueuedAt independent of the machine's time zone.
base::Time Outbox::Now() { return (Clock != nullptr ? *Clock : base::RealClock()).Now().UTC(); }

// Opens the root once and hands out copies of it; create matters only until the first successful
// open. It has its own mutex because List and the start of AppendEvent come here without mu_.
// Callers that hold mu_ take dir_mu_ second, and that order must stay.
base::Result<privatefs::Root> Outbox::OpenDir(bool create) {
  base::MutexLock lock(dir_mu_);
  if (!dir_.Path().empty()) return dir_;
  privatefs::DirPolicy policy = kMakeDir;
  if (!create) policy = {privatefs::kDirPrivate, false, false};
  TV_ASSIGN_OR_RETURN(privatefs::Root dir, privatefs::OpenNativeRoot(Root, policy));
  dir_ = dir;
  return dir;
}

// A root that cannot be opened looks like an unreadable entry, which SupersededLocked leaves
// alone.
OutboxEntryRead Outbox::ReadEntryLocked(std::string_view name) {
  auto dir = OpenDir(true);
  if (!dir) return {};
  return ReadOutboxEntryFile(*dir, name, EffMaxEntryBytes());
}

// ---- Index and accounting -----------------------------------------------------------------------

base::Error Outbox::BuildIndexLocked(const privatefs::Root& dir) {
  // A rebuild starts from nothing, and indexed_ turns true only at the end, so a build that failed
  // halfway is thrown away by the next one. count_, pending_bytes_ and pending_sizes_ are not
  // touched here; Init sets them.
  pending_by_event_.clear();
  by_slot_.clear();
  slot_of_.clear();
  staged_of_.clear();
  dead_by_event_.clear();
  platform::DirListing list = dir.ReadDir(".");
  if (list.Err) return base::Errorf("outbox: read {}: {}", Root, base::W(list.Err));
  for (const platform::DirEntry& e : list.Entries) {
    if (e.Kind == platform::NodeKind::kDirectory) continue;
    std::optional<OutboxName> parsed = ParseOutboxName(e.Name);
    if (!parsed) continue;
    // Entered before the file is read, so an entry that cannot be decoded still holds its event:
    // AppendEvent treats the event as pending and Remove can find the file.
    pending_by_event_[parsed->EventID].insert(e.Name);
    OutboxEntryRead read = ReadOutboxEntryFile(dir, e.Name, EffMaxEntryBytes());
    if (!read.Entry) continue;
    if (auto slot = RetainedSlotFor(read.Entry->Event)) {
      // by_slot_ and slot_of_ are the two directions of one mapping and have to change together.
      by_slot_[*slot].insert(e.Name);
      slot_of_[e.Name] = *slot;
    }
    if (read.Entry->Event.DaemonStagedPayloadV1) {
      staged_of_[e.Name] = read.Entry->Event.DaemonStagedPayloadV1->FileID;
    }
  }
  platform::DirListing dead = dir.ReadDir(kOutboxDeadDirName);
  // A missing dead folder just means no tombstones. Other errors must fail the build, since an
  // unseen tombstone would let AppendEvent queue a dead event again.
  if (dead.Err && !base::Is(dead.Err, base::ErrNotExist)) {
    return base::Errorf("outbox: read {}: {}", base::filepath::Join({Root, "dead"}),
                        base::W(dead.Err));
  }
  for (const platform::DirEntry& e : dead.Entries) {
    if (e.Kind == platform::NodeKind::kDirectory) continue;
    if (auto parsed = ParseOutboxName(e.Name)) dead_by_event_[parsed->EventID].insert(e.Name);
  }
  indexed_ = true;
  return {};
}

// Lets the locked methods run before an index exists. After a failed build indexed_ is still
// false, so the next call tries again.
base::Error Outbox::EnsureIndexLocked() {
  if (indexed_) return {};
  TV_ASSIGN_OR_RETURN_ERR(privatefs::Root dir, OpenDir(true));
  return BuildIndexLocked(dir);
}

// Returns a copy on purpose: RemovePendingFilesLocked erases from this very set while it walks the
// names.
std::vector<std::string> Outbox::FindFilesLocked(std::string_view event_id) const {
  auto it = pending_by_event_.find(event_id);
  if (it == pending_by_event_.end()) return {};
  return {it->second.begin(), it->second.end()};
}

bool Outbox::HasDeadLocked(std::string_view event_id) const {
  return dead_by_event_.contains(event_id);
}

// Expects a name that is not tracked yet, because count_ and the byte sum grow on each call. A
// staged payload is not recorded here; AppendEvent fills staged_of_ itself.
void Outbox::TrackPendingFileLocked(const std::string& name, int64_t size,
                                    const std::optional<RetainedOutboxSlot>& slot) {
  auto parsed = ParseOutboxName(name);
  if (parsed) pending_by_event_[parsed->EventID].insert(name);
  if (slot) {
    by_slot_[*slot].insert(name);
    slot_of_[name] = *slot;
  }
  pending_sizes_[name] = size;
  ++count_;
  // Stops at the largest value instead of overflowing: with 10 bytes of room left, a file of 20
  // gives kMaxInt64.
  pending_bytes_ = size > kMaxInt64 - pending_bytes_ ? kMaxInt64 : pending_bytes_ + size;
}

void Outbox::ForgetPendingFileLocked(const std::string& name) {
  // The totals shrink only for a name that was counted, so forgetting a name twice, or one that
  // was indexed but never sized, leaves them right.
  if (auto it = pending_sizes_.find(name); it != pending_sizes_.end()) {
    count_ = std::max(0, count_ - 1);
    pending_bytes_ = std::max<int64_t>(0, pending_bytes_ - it->second);
    pending_sizes_.erase(it);
  }
  if (auto parsed = ParseOutboxName(name)) {
    if (auto it = pending_by_event_.find(parsed->EventID); it != pending_by_event_.end()) {
      it->second.erase(name);
      // AppendEvent asks only whether the key exists, so an empty set left behind would make a
      // removed event look pending.
      if (it->second.empty()) pending_by_event_.erase(it);
    }
  }
  // The slot comes from memory because the file is already gone when this is called.
  if (auto it = slot_of_.find(name); it != slot_of_.end()) {
    if (auto s = by_slot_.find(it->second); s != by_slot_.end()) {
      s->second.erase(name);
      if (s->second.empty()) by_slot_.erase(s);
    }
    slot_of_.erase(it);
  }
  staged_of_.erase(name);
}

// ---- Init ---------------------------------------------------------------------------------------

base::Error Outbox::Init() {
  base::MutexLock lock(mu_);
  // Both flags drop first and initialized_ returns only on the last line, so an Init that fails
  // partway does not leave the outbox marked as ready.
  initialized_ = false;
  indexed_ = false;
  auto dir = OpenDir(true);
  if (!dir) return base::Errorf("outbox: mkdir {}: {}", Root, base::W(dir.error()));
  if (base::Error err = dir->EnsureDir(kOutboxDeadDirName, kMakeDir)) {
    return base::Errorf("outbox: mkdir {}: {}", base::filepath::Join({Root, "dead"}), base::W(err));
  }
  {
    // Opened only so that the folder is created or repaired, then closed; the methods that work on
    // staged payloads open it for themselves.
    auto staged = privatefs::OpenNativeRoot(
        base::filepath::Join({Root, std::string(kOutboxStagedDirName)}), kMakeDir);
    if (!staged) {
      return base::Errorf("outbox: initialize staged payload root: {}", base::W(staged.error()));
    }
    if (base::Error err = staged->Close()) {
      return base::Errorf("outbox: close staged payload root: {}", base::W(err));
    }
  }
  mutations_.Root = base::filepath::Join({Root, std::string(kOutboxRescanDirName)});
  // From here on live appends reserve a rescan obligation before they write.
  has_coordinator_ = true;

  platform::DirListing list = dir->ReadDir(".");
  if (list.Err) return base::Errorf("outbox: read {}: {}", Root, base::W(list.Err));
  std::sort(list.Entries.begin(), list.Entries.end(),
            [](const auto& a, const auto& b) { return a.Name < b.Name; });
  bool any = false;
  uint64_t highest = 0;
  std::vector<std::pair<std::string, int64_t>> files;
  for (const platform::DirEntry& e : list.Entries) {
    if (e.Kind == platform::NodeKind::kDirectory) continue;
    std::optional<OutboxName> parsed = ParseOutboxName(e.Name);
    if (!parsed) continue;
    // The sequence counts before the file itself is examined, so even a name whose node is not a
    // regular file keeps its number from being given out again.
    any = true;
    highest = std::max(highest, parsed->Seq);
    auto info = dir->Lstat(e.Name);
    if (info && info->IsRegular() && info->Size >= 0) files.emplace_back(e.Name, info->Size);
  }
  // seq_ only moves up: with a highest sequence of 7, a seq_ of 3 becomes 8 and a seq_ of 10
  // stays. At the largest uint64 the addition would wrap to 0, so seq_ is left as it is.
  if (any && highest != std::numeric_limits<uint64_t>::max() && seq_ < highest + 1) {
    seq_ = highest + 1;
  }
  count_ = static_cast<int>(files.size());
  pending_sizes_.clear();
  pending_bytes_ = 0;
  for (const auto& [name, size] : files) {
    pending_sizes_[name] = size;
    // An empty file drives the sum to the maximum, as an overflow would. After that no room is
    // left, so each further file keeps it there.
    if (size == 0 || size > kMaxInt64 - pending_bytes_) {
      pending_bytes_ = kMaxInt64;
    } else {
      pending_bytes_ += size;
    }
  }
  // Too many entries or bytes only cause a warning here; nothing is dropped for it, and
  // AppendEvent is where new entries are refused.
  if ((count_ > EffMaxEntries() || pending_bytes_ > EffMaxPendingBytes()) && Logger != nullptr) {
    Logger->Warn(
        "remote outbox exceeds current durable budget; preserving exact pending ciphertext",
        {{"pending", count_},
         {"pending_bytes", pending_bytes_},
         {"entry_cap_bytes", EffMaxEntryBytes()},
         {"total_cap_bytes", EffMaxPendingBytes()}});
  }
  // The order matters: compaction walks by_slot_ and reconciliation walks staged_of_, both built
  // by the index, and compaction goes first so that dropped entries no longer count as references
  // to payloads.
  TV_TRY_ERR(BuildIndexLocked(*dir));
  TV_TRY_ERR(CompactSupersededRetainedLocked());
  TV_TRY_ERR(ReconcileStagedPayloadsLocked());
  initialized_ = true;
  return {};
}

base::Error Outbox::CompactSupersededRetainedLocked() {
  // The index holds every valid retained entry by slot; per slot the highest sequence stays, the
  // first name on equal sequences.
  std::vector<std::string> drop;
  // With sequences 4, 9 and 9 in one slot, keep moves from 4 to the first 9 and the second 9 does
  // not replace it, so 4 and the second 9 are dropped. Names are collected first and removed after
  // the loop, because removal changes by_slot_.
  for (const auto& [slot, names] : by_slot_) {
    if (names.size() < 2) continue;
    std::string keep;
    uint64_t keep_seq = 0;
    for (const std::string& name : names) {  // name order
      uint64_t seq = ParseOutboxName(name)->Seq;
      if (keep.empty() || seq > keep_seq) {
        keep = name;
        keep_seq = seq;
      }
    }
    for (const std::string& name : names) {
      if (name != keep) drop.push_back(name);
    }
  }
  std::sort(drop.begin(), drop.end());
  return RemovePendingFilesLocked(drop);
}

// ---- Removal ------------------------------------------------------------------------------------

base::Error Outbox::RemovePendingFilesLocked(const std::vector<std::string>& names) {
  TV_ASSIGN_OR_RETURN_ERR(privatefs::Root dir, OpenDir(true));
  for (const std::string& name : names) {
    // Read before the removal, since the payload's ID is known only from the entry's contents.
    OutboxEntryRead read = ReadOutboxEntryFile(dir, name, EffMaxEntryBytes());
    // A file that is already gone counts as removed, so a removal that was interrupted can be
    // repeated.
    if (base::Error err = dir.RemoveRegular(name); err && !base::Is(err, base::ErrNotExist)) {
      return base::Errorf("outbox: remove pending file {}: {}", name, base::W(err));
    }
    ForgetPendingFileLocked(name);
    // The payload goes after its entry. A stop in between leaves a payload without an entry, which
    // reconciliation clears away, rather than an entry without its payload. The payload of an
    // undecodable entry is left to reconciliation too.
    if (read.Entry) TV_TRY_ERR(RemoveStagedPayloadLocked(read.Entry->Event));
  }
  return {};
}

base::Error Outbox::RemoveStagedPayloadLocked(const proto::RemoteEvent& event) {
  if (!event.DaemonStagedPayloadV1) return {};
  const std::string& id = event.DaemonStagedPayloadV1->FileID;
  // The ID comes from the entry and is about to be used as a file name, so it must have the form
  // of a token first.
  if (!ValidRemoteTransferToken(id))
    return base::NewError("outbox: invalid staged payload reference");
  auto staged =
      privatefs::OpenNativeRoot(base::filepath::Join({Root, std::string(kOutboxStagedDirName)}),
                                {privatefs::kDirPrivate, false, true});
  if (!staged)
    return base::Errorf("outbox: retain staged payload root: {}", base::W(staged.error()));
  base::Error err = staged->RemoveRegular(id);
  if (err && !base::Is(err, base::ErrNotExist)) {
    (void)staged->Close();
    return base::Errorf("outbox: remove staged payload: {}", base::W(err));
  }
  // Syncs the folder even if the payload was already gone, so an earlier removal that was not
  // synced is covered as well.
  base::Error synced = staged->SyncDir(".");
  (void)staged->Close();
  return synced;
}

base::Error Outbox::Remove(std::string_view event_id) {
  base::MutexLock lock(mu_);
  TV_TRY_ERR(EnsureIndexLocked());
  std::vector<std::string> names = FindFilesLocked(event_id);
  // Removing an event that is not pending succeeds.
  if (names.empty()) return {};
  if (base::Error err = RemovePendingFilesLocked(names)) {
    return base::Errorf("outbox: remove {}: {}", event_id, base::W(err));
  }
  return {};
}

bool Outbox::HoldsPending(std::string_view event_id) {
  base::MutexLock lock(mu_);
  // If the index cannot be built the answer is true, the cautious one: the caller is not told that
  // an event is gone when nobody could look.
  if (EnsureIndexLocked()) return true;
  return !FindFilesLocked(event_id).empty();
}

// ---- Staged payloads ----------------------------------------------------------------------------

base::Error Outbox::ReconcileStagedPayloads() {
  base::MutexLock lock(mu_);
  // Without an outbox folder there is nothing to reconcile; going on would create it, because
  // building the index opens the root with create set.
  if (auto info = platform::Lstat(Root); !info && base::Is(info.error(), base::ErrNotExist)) {
    return {};
  }
  TV_TRY_ERR(EnsureIndexLocked());
  return ReconcileStagedPayloadsLocked();
}

base::Error Outbox::ReconcileStagedPayloadsLocked() {
  // The index names every entry that carried a descriptor when it was read; each is read again,
  // so a descriptor that no longer holds references nothing.
  std::set<std::string> referenced;
  {
    auto dir = OpenDir(true);
    if (!dir) return base::Errorf("outbox: list staged references: {}", base::W(dir.error()));
    for (const auto& [name, id] : staged_of_) {
      OutboxEntryRead read = ReadOutboxEntryFile(*dir, name, EffMaxEntryBytes());
      if (read.Entry && read.Entry->Event.DaemonStagedPayloadV1) {
        referenced.insert(read.Entry->Event.DaemonStagedPayloadV1->FileID);
      }
    }
  }
  auto staged =
      privatefs::OpenNativeRoot(base::filepath::Join({Root, std::string(kOutboxStagedDirName)}),
                                {privatefs::kDirPrivate, false, true});
  if (!staged)
    return base::Errorf("outbox: retain staged payload root: {}", base::W(staged.error()));
  // Closes the staged root on each way out after this point and passes the error through.
  auto finish = [&](base::Error err) {
    (void)staged->Close();
    return err;
  };
  platform::DirListing list = staged->ReadDir(".");
  if (list.Err) return finish(base::Errorf("outbox: list staged payloads: {}", base::W(list.Err)));
  const base::Error unsafe = base::NewError("outbox: unsafe node in staged payload root");
  // Orphans are collected in one pass and removed in a second, so a node that does not belong here
  // stops the work before anything was deleted.
  std::vector<std::string> orphans;
  for (const platform::DirEntry& e : list.Entries) {
    auto info = staged->Lstat(e.Name);
    if (!info) return finish(unsafe);
    // The runner's own: its inbound folder (never looked into) and a file it is still writing.
    if (e.Name == kStagedInboundDirName && info->IsDir()) continue;
    // The part before the suffix must itself be a valid token; otherwise the name falls through to
    // the check below.
    if (e.Name.ends_with(kStagedPartialSuffix) && info->IsRegular() &&
        ValidRemoteTransferToken(
            std::string_view(e.Name).substr(0, e.Name.size() - kStagedPartialSuffix.size()))) {
      continue;
    }
    if (!info->IsRegular() || !ValidRemoteTransferToken(e.Name)) return finish(unsafe);
    if (!referenced.contains(e.Name)) orphans.push_back(e.Name);
  }
  for (const std::string& name : orphans) {
    if (base::Error err = staged->RemoveRegular(name); err && !base::Is(err, base::ErrNotExist)) {
      return finish(base::Errorf("outbox: remove orphan staged payload: {}", base::W(err)));
    }
  }
  return finish(staged->SyncDir("."));
}

// ---- Append -------------------------------------------------------------------------------------

std::vector<std::string> Outbox::SupersededLocked(const proto::RemoteEvent& event) {
  // Names the pending entries that the new event replaces: those in the same retained slot that
  // belong to another event. An event without a slot replaces nothing.
  std::optional<RetainedOutboxSlot> slot = RetainedSlotFor(event);
  if (!slot) return {};
  auto it = by_slot_.find(*slot);
  if (it == by_slot_.end()) return {};
  std::vector<std::string> out;
  for (const std::string& name : it->second) {
    if (ParseOutboxName(name)->EventID == event.EventID) continue;
    // The index only suggests candidates. Each file is read again, and one that cannot be read or
    // now belongs to another slot is not put up for removal.
    OutboxEntryRead read = ReadEntryLocked(name);
    if (!read.Entry || RetainedSlotFor(read.Entry->Event) != slot) continue;
    out.push_back(name);
  }
  return out;
}

// The first value of the outcome tells whether the entry was written. {true, err} means it is on
// disk but the cleanup or the completion after it failed; a retry then finds it pending and
// returns without an error. With live false no obligation is reserved and a tombstone is an error.
Outbox::AppendOutcome Outbox::AppendEvent(const proto::RemoteEvent& event, bool live) {
  // Comes first because the ID becomes part of the file name.
  if (base::Error err = SanitizeEventID(event.EventID)) {
    return {false, base::Errorf("outbox: {}", base::W(err))};
  }
  auto dir = OpenDir(true);
  if (!dir) return {false, base::Errorf("outbox: mkdir {}: {}", Root, base::W(dir.error()))};
  // The descriptor is judged against the payload now on disk, before an entry that refers to it
  // exists.
  const bool staged_ok =
      ValidOutboxStagedDescriptor(event, [&](std::string_view id) -> std::optional<int64_t> {
        auto st = dir->Lstat(std::string(kOutboxStagedDirName) + "/" + std::string(id));
        if (!st || !st->IsRegular()) return std::nullopt;
        return st->Size;
      });
  if (!staged_ok) return {false, base::NewError("outbox: invalid staged payload descriptor")};

  base::MutexLock lock(mu_);
  if (base::Error err = EnsureIndexLocked()) return {false, err};
  // An event that is already pending keeps its old entry; the new contents are neither compared
  // nor written.
  if (pending_by_event_.contains(event.EventID)) return {};
  if (HasDeadLocked(event.EventID)) {
    if (live) return {};
    return {false, ErrOutboxRecoveryTombstone};
  }
  OutboxEntry entry;
  entry.SchemaVersion = 2;
  entry.EnqueuedAt = Now();
  entry.Event = event;
  entry.Intent = IntentForEvent(event);

  // Closed on every way out; Complete below is the only way the scope turns clean again.
  RemoteMutation mutation;
  // Reserved before the capacity tests and the write, so an event refused for lack of room, or a
  // stop before the end, leaves the obligation open.
  if (live && has_coordinator_) {
    auto begun = mutations_.Begin(event.NamespaceID, event);
    if (!begun) {
      return {false, base::Errorf("outbox: reserve rescan obligation: {}", base::W(begun.error()))};
    }
    mutation = std::move(*begun);
    Step("append-begun");
  }

  // The caps hold for the outbox as it stands once the entries this one replaces are gone; they
  // go only after it was written.
  const std::vector<std::string> superseded = SupersededLocked(event);
  int64_t superseded_bytes = 0;
  for (const std::string& name : superseded) {
    if (auto it = pending_sizes_.find(name); it != pending_sizes_.end()) {
      superseded_bytes += it->second;
    }
  }
  int superseded_counted = 0;
  for (const std::string& name : superseded) superseded_counted += pending_sizes_.contains(name);
  // The bool from contains adds 0 or 1. With a cap of 100 and 100 entries counted, one superseded
  // entry gives 99 and the append goes ahead; without it the append is refused.
  if (count_ - superseded_counted >= EffMaxEntries()) {
    return {false,
            base::Errorf("outbox: intent count capacity reached ({} entries)", EffMaxEntries())};
  }
  // An estimate that spares the encoding of an event that is clearly too large. Events with a
  // staged payload skip it, but the exact length test below applies to them as well.
  if (!event.DaemonStagedPayloadV1 && RemoteEventApproxBytes(event) > EffMaxEntryBytes()) {
    return {false, base::Errorf("outbox: event exceeds per-entry capacity ({} bytes)",
                                EffMaxEntryBytes())};
  }
  entry.Seq = seq_;
  auto data = base::EncodeJson(entry);
  if (!data) {
    return {false, base::Errorf("outbox: marshal {}: {}", event.EventID, base::W(data.error()))};
  }
  const int64_t len = static_cast<int64_t>(data->size());
  if (len > EffMaxEntryBytes()) {
    return {false, base::Errorf("outbox: entry {} exceeds per-entry capacity ({} bytes)",
                                event.EventID, EffMaxEntryBytes())};
  }
  // A saturated sum (a file of size 0 found at Init) stays saturated until Init runs again.
  const int64_t net = pending_bytes_ == kMaxInt64
                          ? kMaxInt64
                          : std::max<int64_t>(0, pending_bytes_ - superseded_bytes);
  // Subtracting from the cap avoids an overflow of net + len, and the first test keeps the
  // difference from going negative. With a cap of 1000 and net at 900, a length of 100 still fits
  // and 150 does not.
  if (len > EffMaxPendingBytes() || net > EffMaxPendingBytes() - len) {
    return {false, base::Errorf("outbox: aggregate byte capacity reached ({} bytes)",
                                EffMaxPendingBytes())};
  }
  const std::string name = OutboxFileName(seq_, event.EventID);
  if (base::Error err = dir->WriteFile(name, *data, {})) {
    return {false, base::Errorf("outbox: persist {}: {}", event.EventID, base::W(err))};
  }
  Step("append-written");
  // The sequence, the totals and the index move only after the write succeeded, so a failed append
  // uses up no number and leaves no trace in memory.
  ++seq_;
  TrackPendingFileLocked(name, len, RetainedSlotFor(event));
  if (event.DaemonStagedPayloadV1) staged_of_[name] = event.DaemonStagedPayloadV1->FileID;
  if (!superseded.empty()) {
    // The old entries go only after the new one is written, so a failure here leaves both and not
    // neither. Compaction in the next Init then keeps the one with the higher sequence.
    if (base::Error err = RemovePendingFilesLocked(superseded)) return {true, err};
    Step("append-superseded");
  }
  if (live && has_coordinator_) {
    Step("append-completing");
    if (base::Error err = mutation.Complete()) {
      return {true, base::Errorf("outbox: complete rescan obligation: {}", base::W(err))};
    }
  }
  MaybeWarnLocked();
  return {true, {}};
}

// Drops the written flag, so a duplicate and a new entry look the same to the caller.
base::Error Outbox::Append(const proto::RemoteEvent& event) { return AppendEvent(event, true).Err; }

void Outbox::MaybeWarnLocked() {
  if (count_ < kOutboxWarnEntries && pending_bytes_ < kOutboxWarnBytes) return;
  if (Logger == nullptr) return;
  const base::Time now = Now();
  // last_warn_ moves only when a warning is logged, and while it is zero the first warning goes
  // out at once.
  if (!last_warn_.IsZero() && now.Sub(last_warn_) < EffWarnInterval()) return;
  Logger->Warn("remote outbox backlog growing; relay may be unreachable",
               {{"pending", count_},
                {"pending_bytes", pending_bytes_},
                {"warn_entries", kOutboxWarnEntries},
                {"warn_bytes", kOutboxWarnBytes},
                {"entry_cap", EffMaxEntries()},
                {"byte_cap", EffMaxPendingBytes()}});
  last_warn_ = now;
}

// ---- List ---------------------------------------------------------------------------------------

base::Result<std::vector<OutboxEntry>> Outbox::List() {
  // Works from the folder and not from the index, without taking mu_. An entry removed in the
  // meantime fails its Lstat or its read and is skipped.
  std::vector<OutboxEntry> out;
  if (auto info = platform::Lstat(Root); !info && base::Is(info.error(), base::ErrNotExist)) {
    return out;
  }
  auto dir = OpenDir(false);
  if (!dir) return std::unexpected(base::Errorf("outbox: list {}: {}", Root, base::W(dir.error())));
  platform::DirListing list = dir->ReadDir(".");
  if (list.Err)
    return std::unexpected(base::Errorf("outbox: list {}: {}", Root, base::W(list.Err)));
  std::vector<std::string> names;
  for (const platform::DirEntry& e : list.Entries) {
    if (e.Kind != platform::NodeKind::kDirectory && ParseOutboxName(e.Name))
      names.push_back(e.Name);
  }
  std::sort(names.begin(), names.end());
  const int64_t max_entry = EffMaxEntryBytes();
  const int64_t budget = EffListMaxBytes();
  int64_t collected = 0;
  for (const std::string& name : names) {
    auto info = dir->Lstat(name);
    if (!info || !info->IsRegular() || info->Size < 0 || info->Size > max_entry) continue;
    // The first readable entry is returned even if it alone is over the budget, so a large entry
    // cannot block the list for good. With a budget of 100 and files of 60 and 50, only the first
    // is returned. It stops instead of trying smaller files, so that no later entry overtakes an
    // earlier one.
    if (!out.empty() && (info->Size > budget || collected + info->Size > budget)) break;
    OutboxEntryRead read = ReadOutboxEntryFile(*dir, name, max_entry);
    if (!read.Entry) continue;
    out.push_back(std::move(*read.Entry));
    // Entry is set here, so Charged is the number of bytes really read, not the size from Lstat.
    collected += read.Charged;
  }
  return out;
}

}  // namespace torvelin::remote::outbound
