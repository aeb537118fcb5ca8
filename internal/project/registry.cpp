/*
 * Keeps a process's view of the registered projects in step with a shared file and applies changes
 * to both. A change normalises its input, then Mutate runs it on a fresh read of the file, checks
 * the step, writes the file and swaps the result into memory. Reload takes in what others wrote,
 * after checking it against the last accepted state. Queries read that state under mu_ and, apart
 * from the raw listings and the revision, answer nothing while the registry is unavailable.
 * Generations tie the parts together: an authorization change raises an entry's number, and a
 * removal leaves a tombstone one higher.
 */
#include "internal/project/registry.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "internal/atomicfile/write_file.h"
#include "internal/base/file_util.h"
#include "internal/base/paths.h"
#include "internal/base/text.h"
#include "internal/privatefs/root.h"

namespace torvelin::project {

const base::Error ErrLocationDisplacementRefused = base::NewError("location displacement refused");

namespace {

constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();
constexpr privatefs::DirPolicy kRootPolicy{privatefs::kDirPrivate, true, false};

const base::Error ErrGenerationExhausted =
    base::NewError("project: authorization generation exhausted");

base::Error RollbackError(std::uint64_t got, std::uint64_t require) {
  return base::Errorf("project: registry revision rollback: got {}, require >= {}", got, require);
}

// The first element of v (entries or tombstones) with that ID, or null.
template <class V>
auto FindByID(V& v, std::string_view id) -> decltype(&v.front()) {
  // The result points into v itself, so an erase or push_back on that vector may invalidate it.
  // For a const vector the pointer is to const.
  for (auto& x : v) {
    if (x.ID == id) return &x;
  }
  return nullptr;
}

// An inactive entry still holds its path, so the path test ignores Inactive. Identities count only
// when both entries are active and both have one recorded; two entries without an identity do not
// collide on that ground.
bool ProjectLocationsCollide(const Entry& a, const Entry& b) {
  if (RegistryPathKey(a.Path) == RegistryPathKey(b.Path)) return true;
  return !a.Inactive && !b.Inactive && a.Identity && b.Identity && *a.Identity == *b.Identity;
}

// The generation an existing entry moves to when it becomes `next`.
base::Result<std::uint64_t> NextGeneration(const Entry& registered, const Entry& next) {
  // The comparison comes first, so an entry at the maximum can still be replaced by one with equal
  // authorization fields. Otherwise generation 4 becomes 5, and the maximum is an error instead of
  // wrapping to 0.
  if (!internal::AuthorizationChanged(registered, next)) return registered.AuthorizationGeneration;
  if (registered.AuthorizationGeneration == kMaxU64) return std::unexpected(ErrGenerationExhausted);
  return registered.AuthorizationGeneration + 1;
}

base::Error PathAlreadyRegistered(const Entry& other) {
  return base::Errorf("project: path already registered as {}", base::Quote(other.ID));
}

base::Error RevokedError(const std::string& id) {
  return base::Errorf("project: {} was revoked and cannot be implicitly resurrected",
                      base::Quote(id));
}

// A reinstated entry is the next generation after its ID's tombstone.
bool ReinstatedAfter(const Entry& e, const Tombstone& t) {
  // Without the maximum test the addition would wrap, and an entry at generation 0 would pass as
  // the successor.
  return t.AuthorizationGeneration != kMaxU64 &&
         e.AuthorizationGeneration == t.AuthorizationGeneration + 1;
}

// The first registration of n, appended at generation 1, or, for an ID with a tombstone that
// the caller may reinstate, in the tombstone's place one generation above it.
base::Error AppendEntry(RegistryState& st, const Entry& n, Revoked revoked) {
  // Whatever generation the caller put in n is overwritten. A new ID starts at 1; an ID whose
  // tombstone stands at 5 comes back at 6, so stamps from before the removal do not match. Erasing
  // the tombstone keeps the ID from being both active and revoked, which
  // ValidateRegistryTransition refuses.
  Entry added = n;
  added.AuthorizationGeneration = 1;
  auto t = std::find_if(st.Tombstones.begin(), st.Tombstones.end(),
                        [&](const Tombstone& x) { return x.ID == n.ID; });
  if (t != st.Tombstones.end()) {
    if (revoked != Revoked::kReinstate) return RevokedError(n.ID);
    if (t->AuthorizationGeneration == kMaxU64) return ErrGenerationExhausted;
    added.AuthorizationGeneration = t->AuthorizationGeneration + 1;
    st.Tombstones.erase(t);
  }
  st.Projects.push_back(std::move(added));
  return {};
}

// Replaces the registered entry by e under the generation rule of Update.
base::Error ReplaceEntry(Entry& registered, Entry e) {
  // The generation must be worked out while registered still holds the old fields. It replaces the
  // one in e, so a caller cannot choose its own.
  TV_ASSIGN_OR_RETURN_ERR(e.AuthorizationGeneration, NextGeneration(registered, e));
  registered = std::move(e);
  return {};
}

}  // namespace

namespace internal {

// AuthorizationGeneration is left out, because the callers use the answer to decide whether that
// number has to move. Agents are compared as lists, so a different order counts as a change.
bool AuthorizationChanged(const Entry& a, const Entry& b) {
  return a.ID != b.ID || a.Path != b.Path || a.VCS != b.VCS || a.Ephemeral != b.Ephemeral ||
         a.Inactive != b.Inactive || a.Scope != b.Scope || a.Agents != b.Agents ||
         a.Identity != b.Identity;
}

// Other processes may have made several changes since o was read, so revisions and generations may
// jump forward here, unlike in ValidateRegistryTransition. With o at revision 7, revision 6 is a
// rollback, 7 must be identical, and 9 goes through the checks below.
base::Error ValidateExternalRegistryTransition(const RegistryState& o, const RegistryState& n) {
  if (n.Revision < o.Revision) return RollbackError(n.Revision, o.Revision);
  if (n.Revision == o.Revision) {
    if (n == o) return {};
    return base::NewError("project: registry state changed without a revision advance");
  }
  for (const Tombstone& ot : o.Tombstones) {
    // With a tombstone at 5, an entry at 6 or 9 passes and one at 5 is refused. A jump is fine,
    // since the ID may have been removed and reinstated more than once in between.
    if (const Entry* ne = FindByID(n.Projects, ot.ID)) {
      // Reinstated by the user: only above every generation the ID was ever authorised at.
      if (ne->AuthorizationGeneration > ot.AuthorizationGeneration) continue;
      return base::NewError("project: revoked project ID cannot be resurrected");
    }
    const Tombstone* nt = FindByID(n.Tombstones, ot.ID);
    if (!nt) return base::NewError("project: durable revocation tombstone disappeared");
    if (nt->AuthorizationGeneration < ot.AuthorizationGeneration) {
      return base::NewError("project: revocation tombstone generation rollback");
    }
    // At an unchanged generation the whole tombstone must match, so a rewritten RemovedAt is
    // refused too.
    if (nt->AuthorizationGeneration == ot.AuthorizationGeneration && !(*nt == ot)) {
      return base::NewError("project: revocation tombstone changed without a generation advance");
    }
  }
  for (const Entry& ne : n.Projects) {
    // An entry at the maximum could not be revoked, as no tombstone could stand above it.
    if (ne.AuthorizationGeneration == kMaxU64) {
      return base::NewError("project: active project at exhausted authorization generation");
    }
    const Entry* oe = FindByID(o.Projects, ne.ID);
    // An ID new to this object may carry a generation above 1, because it can have been added and
    // then updated between two reads.
    if (!oe) continue;
    if (ne.AuthorizationGeneration < oe->AuthorizationGeneration) {
      return base::NewError("project: project authorization generation rollback");
    }
    if (AuthorizationChanged(*oe, ne) &&
        ne.AuthorizationGeneration == oe->AuthorizationGeneration) {
      return base::NewError("project: project authorization changed without a generation advance");
    }
  }
  // An ID may leave the projects only if a tombstone takes over at a higher generation: for an
  // entry at 3, one at 4 or 8 is enough and one at 3 is not.
  for (const Entry& oe : o.Projects) {
    if (FindByID(n.Projects, oe.ID)) continue;
    const Tombstone* nt = FindByID(n.Tombstones, oe.ID);
    if (!nt || nt->AuthorizationGeneration <= oe.AuthorizationGeneration) {
      return base::NewError(
          "project: project removal lacks a newer-generation revocation tombstone");
    }
  }
  return {};
}

// Checks a single change made by Mutate, so steps are exact: one revision, and at most one
// generation for an entry. Entries and tombstones are matched by ID in both directions, since
// additions show up only in after and removals only in before.
base::Error ValidateRegistryTransition(const RegistryState& before, const RegistryState& after) {
  // The first test catches the wrap: with before at the maximum, adding 1 gives 0, which an after
  // revision of 0 would otherwise match.
  if (after.Revision <= before.Revision || after.Revision != before.Revision + 1) {
    if (after.Revision == before.Revision && after == before) return {};
    return base::NewError("project: registry revision did not advance exactly with state");
  }
  bool entries_changed = false;
  for (const Entry& e : after.Projects) {
    const Entry* old = FindByID(before.Projects, e.ID);
    if (old && *old == e) continue;
    entries_changed = true;
    if (const Tombstone* t = FindByID(before.Tombstones, e.ID)) {
      // A reinstatement must bring the ID back from the tombstones alone: not active before, its
      // tombstone gone now, and exactly one generation above it.
      if (old || FindByID(after.Tombstones, e.ID) || !ReinstatedAfter(e, *t)) {
        return base::NewError("project: revoked project ID cannot be resurrected");
      }
      continue;
    }
    if (old) {
      // Recomputes what ReplaceEntry or RefreshAgents should have assigned. An entry at 3 must be
      // at 4 if an authorization field changed and still at 3 if not.
      TV_ASSIGN_OR_RETURN_ERR(std::uint64_t expected, NextGeneration(*old, e));
      if (e.AuthorizationGeneration != expected) {
        return base::NewError("project: project authorization generation rollback, reuse, or jump");
      }
    } else if (e.AuthorizationGeneration != 1) {
      return base::NewError("project: new project authorization generation must start at one");
    }
  }
  bool tombstones_changed = false;
  for (const Tombstone& t : after.Tombstones) {
    const Tombstone* old = FindByID(before.Tombstones, t.ID);
    if (old && *old == t) continue;
    tombstones_changed = true;
    if (FindByID(after.Projects, t.ID)) {
      return base::NewError("project: active project also has a revocation tombstone");
    }
    // A single change may add or drop a tombstone but not edit one.
    if (old) return base::NewError("project: existing revocation tombstone changed");
    // A new tombstone must come from an entry active just before: removing one at 3 gives 4. The
    // maximum is tested first because adding 1 to it would wrap to 0.
    const Entry* removed = FindByID(before.Projects, t.ID);
    if (!removed || removed->AuthorizationGeneration == kMaxU64 ||
        t.AuthorizationGeneration != removed->AuthorizationGeneration + 1) {
      return base::NewError("project: new revocation tombstone is not the exact next generation");
    }
  }
  for (const Tombstone& t : before.Tombstones) {
    const Entry* reinstated = FindByID(after.Projects, t.ID);
    // A tombstone may go only in exchange for an entry exactly one generation above it.
    if (!FindByID(after.Tombstones, t.ID) && !(reinstated && ReinstatedAfter(*reinstated, t))) {
      return base::NewError("project: durable revocation tombstone disappeared");
    }
  }
  for (const Entry& e : before.Projects) {
    if (FindByID(after.Projects, e.ID)) continue;
    entries_changed = true;
    const Tombstone* t = FindByID(after.Tombstones, e.ID);
    const Tombstone* old = FindByID(before.Tombstones, e.ID);
    // A tombstone that was already there unchanged does not count as the record of this removal.
    bool fresh = t && !(old && *old == *t);
    if (!fresh || e.AuthorizationGeneration == kMaxU64 ||
        t->AuthorizationGeneration != e.AuthorizationGeneration + 1) {
      return base::NewError("project: project removal lacks an exact next-generation tombstone");
    }
  }
  // Since the loops match by ID, a mere reordering of the lists leaves both flags false and ends
  // here as well.
  if (!entries_changed && !tombstones_changed) {
    return base::NewError("project: registry revision advanced without a state change");
  }
  return {};
}

}  // namespace internal

// ---- Construction and loading -------------------------------------------------------------------

Registry::Registry(std::string path, RegistryOptions options)
    : path_(std::move(path)), options_(options) {}

// The directory handle stays open across the first load and is closed before the outcome is looked
// at, so both results release it.
base::Result<std::unique_ptr<Registry>> Registry::New(const std::string& path,
                                                      RegistryOptions options) {
  TV_ASSIGN_OR_RETURN(std::string canonical, CanonicalRegistryPath(path));
  std::string dir = base::filepath::Dir(canonical);
  if (base::Error err = base::MkdirAll(dir, 0700)) {
    return std::unexpected(base::Errorf("project: create registry root: {}", base::W(err)));
  }
  auto root = privatefs::OpenRoot(dir, kRootPolicy);
  if (!root) {
    return std::unexpected(
        base::Errorf("project: protect registry root: {}", base::W(root.error())));
  }
  std::unique_ptr<Registry> r(new Registry(std::move(canonical), options));
  base::Error err = r->Reload();
  (void)root->Close();
  if (err) return std::unexpected(err);
  return r;
}

base::Time Registry::Now() const {
  // The options keep a plain pointer that is used on each call, so a supplied clock must outlive
  // the registry.
  base::Clock& clock = options_.Clock ? *options_.Clock : base::RealClock();
  return clock.Now().UTC();
}

// Takes mu_ exclusively, so it must not be called with mu_ held. The state and high-water mark
// stay, which lets ListAll go on answering and a later Reload compare against the last accepted
// content.
void Registry::MarkUnavailable() {
  std::unique_lock lock(mu_);
  available_ = false;
}

base::Error Registry::Reload() {
  std::lock_guard op(op_mu_);
  auto file_lock = AcquireRegistryLock(path_ + ".lock", options_.LockTimeout);
  if (!file_lock) {
    MarkUnavailable();
    return file_lock.error();
  }
  // Read before mu_ is taken, so queries are not held up by file access.
  auto file = ReadRegistry(path_, &file_memo_);
  base::Error result;
  {
    std::unique_lock lock(mu_);
    if (!file) {
      // Set directly instead of through MarkUnavailable, which would lock mu_ a second time.
      available_ = false;
      result = file.error();
    } else if (file->Revision < high_water_) {
      available_ = false;
      // The high-water mark starts at 0, so a first load passes this test; it also has no earlier
      // state to be compared with, hence the initialized_ condition below.
      result = RollbackError(file->Revision, high_water_);
    } else if (base::Error err = initialized_
                                     ? internal::ValidateExternalRegistryTransition(state_, *file)
                                     : base::Error()) {
      available_ = false;
      result =
          base::Errorf("project: reject unauthenticated registry transition: {}", base::W(err));
    } else {
      // The revision is taken from state_ afterwards, because the file's content has been moved
      // out. A refused file does not get here and leaves both values as they were.
      state_ = std::move(*file);
      high_water_ = state_.Revision;
      available_ = initialized_ = true;
    }
  }
  (void)file_lock->Close();
  return result;
}

// Runs change on a private copy of the file's state and publishes it to memory only once it is on
// disk. The callback runs with op_mu_ and the lock file held, so it must not call Reload or
// another changing method of this object. It need not touch the revision, but has to set the
// generations itself.
base::Error Registry::Mutate(const std::function<base::Error(RegistryState&)>& change) {
  std::lock_guard op(op_mu_);
  std::string dir = base::filepath::Dir(path_);
  if (base::Error err = base::MkdirAll(dir, 0700)) {
    return base::Errorf("project: create registry root: {}", base::W(err));
  }
  auto root = privatefs::OpenRoot(dir, kRootPolicy);
  if (!root) return base::Errorf("project: protect registry root: {}", base::W(root.error()));
  // Closes the directory on the many early returns below.
  struct RootCloser {
    privatefs::Root& Opened;
    ~RootCloser() { (void)Opened.Close(); }
  } closer{*root};
  TV_ASSIGN_OR_RETURN_ERR(filelock::Lock file_lock,
                          AcquireRegistryLock(path_ + ".lock", options_.LockTimeout));

  auto file = ReadRegistry(path_, &file_memo_);
  if (!file) {
    MarkUnavailable();
    return file.error();
  }
  std::uint64_t high_water;
  RegistryState memory;
  bool initialized;
  {
    // Copied out so that the checks run without mu_. The copy cannot go stale, since state_ is
    // replaced only under op_mu_, held here.
    std::shared_lock lock(mu_);
    high_water = high_water_;
    memory = state_;
    initialized = initialized_;
  }
  if (file->Revision < high_water) {
    MarkUnavailable();
    return RollbackError(file->Revision, high_water);
  }
  if (initialized) {
    // The file must be an acceptable successor of what this object has seen before a change is
    // built on it; otherwise the write would give bad content a new revision.
    if (base::Error err = internal::ValidateExternalRegistryTransition(memory, *file)) {
      MarkUnavailable();
      return base::Errorf("project: reject unauthenticated registry transition before mutation: {}",
                          base::W(err));
    }
  }
  // The copy has to be made before the move on the next line empties the file's state.
  const RegistryState before = *file;
  RegistryState next = std::move(*file);
  // An error from the callback discards next, so a half-made change reaches neither disk nor
  // memory.
  TV_TRY_ERR(change(next));
  // A change with no effect, such as removing an unknown ID, succeeds without a write or a new
  // revision.
  if (next == before) return {};
  if (next.Revision == kMaxU64) return base::NewError("project: registry revision exhausted");
  next.Revision++;
  TV_TRY_ERR(internal::ValidateRegistryTransition(before, next));
  TV_ASSIGN_OR_RETURN_ERR(std::string bytes, MarshalRegistry(next));
  // Decodes the output before writing, so bytes the decoder refuses do not replace a readable
  // file.
  if (auto check = DecodeRegistry(bytes); !check) {
    return base::Errorf("project: refuse invalid registry mutation output: {}",
                        base::W(check.error()));
  }
  // After a failed write or sync the disk and state_ may disagree, so authorization stops until a
  // later Reload or change succeeds.
  if (base::Error err = atomicfile::WriteFile(path_, bytes, 0600)) {
    MarkUnavailable();
    return base::Errorf("project: persist registry: {}", base::W(err));
  }
  if (base::Error err = SyncRegistryParent(dir)) {
    MarkUnavailable();
    return base::Errorf("project: fsync registry parent: {}", base::W(err));
  }
  {
    std::unique_lock lock(mu_);
    // Published while the lock file is still held, so no other process following the lock can
    // write in between.
    state_ = std::move(next);
    high_water_ = state_.Revision;
    available_ = initialized_ = true;
  }
  (void)file_lock.Close();
  return {};
}

// ---- Changes ------------------------------------------------------------------------------------

base::Error Registry::Add(Entry e, Revoked revoked) {
  // Normalising first lets bad input fail before any lock is taken, and gives the collision tests
  // the same form of entry that is stored.
  TV_ASSIGN_OR_RETURN_ERR(Entry n, NormalizeEntry(std::move(e)));
  return Mutate([&](RegistryState& st) -> base::Error {
    // Tested before the loop, so a revoked ID is reported as revoked even if its path also
    // collides.
    if (revoked == Revoked::kRefuse && FindByID(st.Tombstones, n.ID)) return RevokedError(n.ID);
    for (const Entry& x : st.Projects) {
      // An ID already present is refused even when the entry is identical; AddOrUpdate is the call
      // that accepts it.
      if (x.ID == n.ID) {
        return base::Errorf("project: {} already registered (path: {})", base::Quote(n.ID), x.Path);
      }
      if (ProjectLocationsCollide(x, n)) return PathAlreadyRegistered(x);
    }
    return AppendEntry(st, n, revoked);
  });
}

base::Error Registry::Update(Entry e) {
  TV_ASSIGN_OR_RETURN_ERR(Entry n, NormalizeEntry(std::move(e)));
  return Mutate([&](RegistryState& st) -> base::Error {
    Entry* registered = FindByID(st.Projects, n.ID);
    if (!registered) return base::Errorf("project: {} not registered", base::Quote(n.ID));
    for (const Entry& x : st.Projects) {
      // The entry's own ID is skipped, or an update that keeps its path would collide with itself.
      if (x.ID != n.ID && ProjectLocationsCollide(x, n)) return PathAlreadyRegistered(x);
    }
    return ReplaceEntry(*registered, n);
  });
}

base::Error Registry::AddOrUpdate(Entry e, Revoked revoked) {
  TV_ASSIGN_OR_RETURN_ERR(Entry n, NormalizeEntry(std::move(e)));
  return Mutate([&](RegistryState& st) -> base::Error {
    if (revoked == Revoked::kRefuse && FindByID(st.Tombstones, n.ID)) return RevokedError(n.ID);
    for (const Entry& x : st.Projects) {
      if (x.ID != n.ID && ProjectLocationsCollide(x, n)) return PathAlreadyRegistered(x);
    }
    Entry* registered = FindByID(st.Projects, n.ID);
    if (!registered) return AppendEntry(st, n, revoked);
    // A missing identity on either side counts as different. An ID registered at /a can therefore
    // move to /b if both carry the same identity, as after a rename, or if /a no longer holds the
    // recorded directory. While /a still does, a /b with another identity is refused, so a second
    // copy cannot take over the registration.
    bool same_identity = registered->Identity && n.Identity && *registered->Identity == *n.Identity;
    if (!same_identity && CurrentEntryIdentity(*registered)) {
      return base::Errorf(
          "project: {}: {} is already registered at {}, which still exists; use \"torvelin project "
          "link\" to re-point it to {} deliberately",
          base::W(ErrLocationDisplacementRefused), base::Quote(n.ID), registered->Path, n.Path);
    }
    return ReplaceEntry(*registered, n);
  });
}

base::Error Registry::RefreshAgents(const std::string& dir,
                                    const std::vector<std::string>& agents) {
  // Nothing to add, so it returns before any locking.
  if (agents.empty()) return {};
  for (const std::string& a : agents) {
    if (HasControl(a)) return base::NewError("project: invalid agent name");
  }
  TV_ASSIGN_OR_RETURN_ERR(std::string lookup, CanonicalProjectPath(dir));
  return Mutate([&](RegistryState& st) -> base::Error {
    for (Entry& x : st.Projects) {
      // Inactive entries are passed over, and a directory without an active entry is a success
      // that changes nothing.
      if (x.Inactive || RegistryPathKey(x.Path) != RegistryPathKey(lookup)) continue;
      // Starts from the registered agents, so names absent from the argument are not dropped.
      std::vector<std::string> merged = x.Agents;
      merged.insert(merged.end(), agents.begin(), agents.end());
      merged = CompactStrings(std::move(merged));
      if (merged == x.Agents) return {};
      if (x.AuthorizationGeneration == kMaxU64) return ErrGenerationExhausted;
      x.Agents = std::move(merged);
      // Agents are part of the authorization, so the generation must rise with them (3 to 4), or
      // ValidateRegistryTransition refuses the change.
      x.AuthorizationGeneration++;
      return {};
    }
    return {};
  });
}

base::Error Registry::Remove(const std::string& id) {
  // Read before waiting for the locks, so it marks when the removal was asked for.
  base::Time removed_at = Now();
  return Mutate([&](RegistryState& st) -> base::Error {
    auto it = std::find_if(st.Projects.begin(), st.Projects.end(),
                           [&](const Entry& x) { return x.ID == id; });
    if (it == st.Projects.end()) return {};
    if (it->AuthorizationGeneration == kMaxU64) return ErrGenerationExhausted;
    // Taken before the erase, which invalidates it. Removing an entry at 3 leaves a tombstone at
    // 4, and a reinstatement would then start at 5.
    std::uint64_t generation = it->AuthorizationGeneration + 1;
    st.Projects.erase(it);
    if (Tombstone* t = FindByID(st.Tombstones, id)) {
      if (t->AuthorizationGeneration < generation) {
        t->AuthorizationGeneration = generation;
        t->RemovedAt = removed_at;
      }
    } else {
      st.Tombstones.push_back(Tombstone{id, generation, removed_at});
    }
    return {};
  });
}

// ---- Queries ------------------------------------------------------------------------------------

std::uint64_t Registry::Revision() const {
  std::shared_lock lock(mu_);
  // The last accepted revision, reported even while the registry is unavailable.
  return state_.Revision;
}

bool Registry::Available() const {
  std::shared_lock lock(mu_);
  return available_;
}

bool Registry::IsAuthorized(const std::string& id, std::uint64_t generation) const {
  std::shared_lock lock(mu_);
  // Generations start at 1, so 0, the likely value of an unset stamp, is refused outright.
  if (!available_ || id.empty() || generation == 0) return false;
  for (const Entry& e : state_.Projects) {
    // The match is exact: after a change from 3 to 4, a stamp of 3 no longer counts. The
    // directory's identity is checked on each call, so authorization can end without any change to
    // the file.
    if (e.ID == id) return e.AuthorizationGeneration == generation && CurrentEntryIdentity(e);
  }
  return false;
}

// With all set, both the availability test and the identity check are skipped. The result holds
// copies, so it stays usable after the lock is released.
std::vector<Entry> Registry::Entries(bool all) const {
  std::shared_lock lock(mu_);
  std::vector<Entry> out;
  if (!all && !available_) return out;
  for (const Entry& e : state_.Projects) {
    if (all || CurrentEntryIdentity(e)) out.push_back(e);
  }
  // The state keeps entries in the order they were added, so the sort is needed here.
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.ID < b.ID; });
  return out;
}

std::vector<Entry> Registry::List() const { return Entries(false); }
std::vector<Entry> Registry::ListAll() const { return Entries(true); }

std::vector<Tombstone> Registry::Tombstones() const {
  std::shared_lock lock(mu_);
  // Returned without an availability check, like ListAll.
  return state_.Tombstones;
}

std::optional<Entry> Registry::Get(const std::string& id) const {
  std::shared_lock lock(mu_);
  if (!available_) return std::nullopt;
  for (const Entry& e : state_.Projects) {
    if (e.ID == id && CurrentEntryIdentity(e)) return e;
  }
  return std::nullopt;
}

std::optional<Entry> Registry::FindByPath(const std::string& dir) const {
  // Resolved before the lock is taken. A directory that cannot be canonicalised gives the same
  // empty result as an unregistered one.
  auto lookup = CanonicalProjectPath(dir);
  if (!lookup) return std::nullopt;
  std::shared_lock lock(mu_);
  if (!available_) return std::nullopt;
  for (const Entry& e : state_.Projects) {
    // Both paths go through RegistryPathKey, the comparison the collision test uses, so lookup and
    // registration agree on which paths are equal.
    if (RegistryPathKey(e.Path) == RegistryPathKey(*lookup) && CurrentEntryIdentity(e)) return e;
  }
  return std::nullopt;
}

}  // namespace torvelin::project
