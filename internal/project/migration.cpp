/*
 * Moves a version 2 project registry to version 3 in two separately approved steps. Planning reads
 * projects.json, checks it against a digest given by the caller and writes a plan file named by
 * its own SHA-256. Applying takes that digest as the approval, derives the plan again from the
 * current disk state and requires identical bytes. It then writes a backup and a collision report,
 * stages the new registry, renames it over projects.json and reads it back. Both steps share
 * BuildRegistryV3Plan and the same lock file, so that function must give the same result for the
 * same input and file system.
 */
#include "internal/project/migration.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <map>
#include <memory>
#include <numeric>
#include <set>
#include <span>

#include "internal/base/encoding.h"
#include "internal/base/hash.h"
#include "internal/base/json.h"
#include "internal/base/paths.h"
#include "internal/privatefs/root.h"

namespace torvelin::project {
namespace {

// The limit is 16,777,216 bytes: a file of exactly that size is read, and one byte more is
// refused. It covers every file read through ReadMigrationRootFile, so also plans, backups and
// reports.
constexpr std::int64_t kMaxMigrationInputBytes = 16 * 1024 * 1024;
// Versions 2 and 3 use the same name, so installing the new registry replaces the input. That is
// why the backup has to be written first.
constexpr char kRegistryName[] = "projects.json";
constexpr char kStagePrefix[] = ".projects-v3-stage-";

std::atomic<internal::MigrationStepHook> g_step_hook{nullptr};

void Step(std::string_view name) {
  // The pointer is loaded once and that copy is called, so a hook cleared by another thread
  // between the test and the call cannot lead to a call through null.
  if (auto hook = g_step_hook.load()) hook(name);
}

// ---- The version 2 file ------------------------------------------------------------------------

struct RegistryV2Entry {
  std::string ID;
  std::string Path;
  std::string VCS;
  bool Ephemeral = false;
  std::string DisplayName;
  // May be empty in version 2; the migration then stores "local".
  std::string Scope;
  std::vector<std::string> Agents;

  // Names, order and the omit-empty flags fix the encoding that BuildRegistryV3Plan compares byte
  // for byte with the input. Changing any of them would make files that are accepted now fail as
  // noncanonical.
  static constexpr auto Fields() {
    using base::Field;
    using base::kOmitEmpty;
    using E = RegistryV2Entry;
    return std::tuple{Field("id", &E::ID),
                      Field("path", &E::Path),
                      Field("vcs", &E::VCS),
                      Field("ephemeral", &E::Ephemeral, kOmitEmpty),
                      Field("displayName", &E::DisplayName, kOmitEmpty),
                      Field("scope", &E::Scope, kOmitEmpty),
                      Field("agents", &E::Agents, kOmitEmpty)};
  }
};

// An empty projects array still counts as present and is accepted, unlike an absent or null one.
struct RegistryV2State {
  std::string Version;
  std::optional<std::vector<RegistryV2Entry>> Projects;  // absent or null is refused

  static constexpr auto Fields() {
    using base::Field;
    return std::tuple{Field("version", &RegistryV2State::Version),
                      Field("projects", &RegistryV2State::Projects)};
  }
};

base::Error Fail(const char* text) { return base::NewError(text); }

// Returns an empty error when the entry is acceptable, otherwise the first rule broken. The values
// are checked but not repaired, so a bad entry stops the whole migration.
base::Error ValidateLegacyProject(const RegistryV2Entry& e) {
  if (!ValidRegistryProjectID(e.ID)) {
    return Fail("project: pre-v3 registry contains an unsafe project ID");
  }
  if (e.VCS != "git" && e.VCS != "hg" && e.VCS != "none") {
    return Fail("project: pre-v3 registry contains an unsupported VCS");
  }
  if (!e.Scope.empty() && e.Scope != "local" && e.Scope != "global") {
    return Fail("project: pre-v3 registry contains an unsupported scope");
  }
  if (HasControl(e.DisplayName)) {
    return Fail("project: pre-v3 registry contains an unsafe display name");
  }
  // Equal neighbours still count as sorted, so {"a", "a"} passes here and is caught by the
  // duplicate search below.
  if (!std::is_sorted(e.Agents.begin(), e.Agents.end())) {
    return Fail("project: pre-v3 registry contains noncanonical agent ordering");
  }
  for (size_t i = 0; i < e.Agents.size(); ++i) {
    if (e.Agents[i].empty() || HasControl(e.Agents[i])) {
      return Fail("project: pre-v3 registry contains an unsafe agent name");
    }
    // Searches only the names before position i. For {"a", "a"} the second name is found at
    // position 0, which is not the end of the searched range, so the entry is refused.
    if (std::find(e.Agents.begin(), e.Agents.begin() + i, e.Agents[i]) != e.Agents.begin() + i) {
      return Fail("project: pre-v3 registry contains duplicate agent names");
    }
  }
  return {};
}

// Turns a list of decisions into a set, refusing a repeated ID instead of merging it. The label,
// "retained" or "removed", only serves the messages.
base::Result<std::set<std::string>> StrictDecisionSet(const std::vector<std::string>& ids,
                                                      std::string_view label) {
  std::set<std::string> out;
  for (const std::string& id : ids) {
    if (!ValidRegistryProjectID(id)) {
      return std::unexpected(base::Errorf("project: {} collision ID is unsafe", label));
    }
    if (!out.insert(id).second) {
      return std::unexpected(base::Errorf("project: duplicate {} collision ID", label));
    }
  }
  return out;
}

// A std::set iterates in ascending order, so the plan lists the same IDs in the same order however
// the caller passed them.
std::vector<std::string> SortedSetKeys(const std::set<std::string>& s) {
  return std::vector<std::string>(s.begin(), s.end());
}

// Entries collide when they share a path key, or when both are active and their directories
// report one identity; the groups are the connected components (two or more entries), each
// sorted, ordered by their first ID.
std::vector<std::vector<std::string>> RegistryV3CollisionGroups(const std::vector<Entry>& entries) {
  // Union-find over entry positions: each entry starts as its own parent, that is, as a group of
  // one.
  std::vector<size_t> parent(entries.size());
  std::iota(parent.begin(), parent.end(), 0);
  auto find = [&](size_t i) {
    while (parent[i] != i) i = parent[i] = parent[parent[i]];
    return i;
  };
  // Compares every pair, so the work grows with the square of the number of entries. Links are
  // transitive: if A shares a path with B, and B an identity with C, all three form one group even
  // though A and C have nothing in common.
  for (size_t i = 0; i < entries.size(); ++i) {
    for (size_t j = 0; j < i; ++j) {
      const Entry& a = entries[i];
      const Entry& b = entries[j];
      bool same_path = RegistryPathKey(a.Path) == RegistryPathKey(b.Path);
      // Both identities must be present, so two entries without one do not match on that ground.
      // An inactive entry can still collide through its path.
      bool same_identity =
          !a.Inactive && !b.Inactive && a.Identity && b.Identity && *a.Identity == *b.Identity;
      if (same_path || same_identity) parent[find(i)] = find(j);
    }
  }
  std::map<size_t, std::vector<std::string>> by_root;
  for (size_t i = 0; i < entries.size(); ++i) by_root[find(i)].push_back(entries[i].ID);
  std::vector<std::vector<std::string>> groups;
  for (auto& [root, ids] : by_root) {
    if (ids.size() < 2) continue;
    // Has to come before the groups are ordered, because that comparison reads front() as the
    // smallest ID. Dropping the groups of one also ensures that front() exists.
    std::sort(ids.begin(), ids.end());
    groups.push_back(std::move(ids));
  }
  std::sort(groups.begin(), groups.end(),
            [](const auto& a, const auto& b) { return a.front() < b.front(); });
  return groups;
}

// Resets both counters before counting, so earlier values do not matter; neither pointer may be
// null.
void CountMigrationProjects(const std::vector<Entry>& entries, int* active, int* inactive) {
  *active = *inactive = 0;
  for (const Entry& e : entries) ++(e.Inactive ? *inactive : *active);
}

// The planning time must be set and have a zero UTC offset, so that one instant has one spelling
// in the hashed bytes. Since MarshalCanonicalMigrationPlan calls this first, a plan that breaks
// these rules can be neither written nor applied.
base::Error ValidateMigrationPlanEnvelope(const RegistryV3MigrationPlan& plan) {
  bool ok = plan.Schema == kRegistryV3MigrationPlanSchema &&
            internal::ValidSHA256(plan.InputSHA256) && !plan.PlannedAt.IsZero() &&
            plan.PlannedAt.Offset() == 0 && plan.Output.Version == "3" && plan.Output.Revision == 1;
  return ok ? base::Error() : Fail("project: migration plan envelope is invalid");
}

// ---- The state directory -----------------------------------------------------------------------

// Closes a root on every way out.
struct RootCloser {
  privatefs::Root& Root;
  ~RootCloser() { (void)Root.Close(); }
};

// Accepts one spelling of the directory only. The textual checks refuse paths such as "/a/../b",
// and the comparison with the resolved path refuses links anywhere in it. The directory is opened
// only after both have passed.
base::Result<privatefs::Root> OpenRegistryMigrationRoot(const std::string& state_dir) {
  if (state_dir.empty() || !base::filepath::IsAbs(state_dir) ||
      base::filepath::Clean(state_dir) != state_dir) {
    return std::unexpected(Fail("project: migration state directory must be clean and absolute"));
  }
  auto real = EvalSymlinks(state_dir);
  // A path that cannot be resolved, for instance because it does not exist, gets the same message
  // as an alias.
  if (!real || *real != state_dir) {
    return std::unexpected(Fail("project: migration state directory aliases are rejected"));
  }
  auto root =
      privatefs::OpenRoot(state_dir, privatefs::DirPolicy{privatefs::kDirPrivate, false, false});
  if (!root) {
    return std::unexpected(
        base::Errorf("project: open private migration state: {}", base::W(root.error())));
  }
  return root;
}

// Returns open and read errors unwrapped, because WriteNoClobberOrVerify has to recognise a
// missing file among them.
base::Result<std::string> ReadMigrationRootFile(const privatefs::Root& root,
                                                std::string_view name) {
  TV_ASSIGN_OR_RETURN(platform::File file, root.OpenReadRegular(name));
  std::string data;
  char chunk[64 * 1024];
  base::Error read_err;
  // Reads at most one byte beyond the limit, which is enough to tell an oversized file from one of
  // exactly the allowed size without loading the rest.
  while (static_cast<std::int64_t>(data.size()) <= kMaxMigrationInputBytes) {
    // The loop condition keeps this at one or more: with exactly 16,777,216 bytes read, one more
    // byte is requested. A zero-length request would look like the end of the file.
    size_t want = std::min<size_t>(sizeof chunk, kMaxMigrationInputBytes + 1 - data.size());
    auto n = file.Read(std::span<char>(chunk, want));
    if (!n) {
      read_err = n.error();
      break;
    }
    if (*n == 0) break;
    data.append(chunk, *n);
  }
  (void)file.Close();
  if (read_err) return std::unexpected(read_err);
  if (static_cast<std::int64_t>(data.size()) > kMaxMigrationInputBytes) {
    return std::unexpected(Fail("project: migration input exceeds size limit"));
  }
  return data;
}

// Leaves the file open on success and on failure alike, so the caller has to close it either way.
base::Error WriteAndSync(platform::File& file, std::string_view data) {
  TV_TRY_ERR(file.Write(data));
  return file.Sync();
}

// Writes an output named by its own digest: an existing file counts as written when it holds
// exactly these bytes and is never replaced otherwise.
base::Error WriteNoClobberOrVerify(const privatefs::Root& root, const std::string& name,
                                   std::string_view data) {
  // Makes a repeated run possible: after an interrupted migration, outputs already written with
  // the same bytes are accepted as they are.
  auto existing = ReadMigrationRootFile(root, name);
  if (existing) {
    if (*existing == data) return {};
    return Fail("immutable migration output already exists with different bytes");
  }
  // Only a missing file leads to creation. Any other failure, including an existing file above the
  // size limit, is returned without touching the file.
  if (!base::Is(existing.error(), base::ErrNotExist)) return existing.error();
  TV_ASSIGN_OR_RETURN_ERR(platform::File file,
                          root.CreateExclusive(name));
  base::Error err = WriteAndSync(file, data);
  // The file is closed even when writing failed, and the first error is the one kept.
  base::Error close_err = file.Close();
  if (!err) err = close_err;
  // Syncing the file covers its contents; the new name is an entry in the directory, which needs
  // its own sync.
  if (!err) err = root.SyncDir(".");
  // A partly written file left behind would hold different bytes under this name, and every later
  // run would then be refused.
  if (err) (void)root.RemoveRegular(name);
  return err;
}

// The report depends only on the plan and its digest, so applying the same plan again yields the
// same bytes, as WriteNoClobberOrVerify requires. It is written even when there are no collisions.
base::Result<std::string> EncodeCollisionReport(const RegistryV3MigrationPlan& plan,
                                                const std::string& plan_sha256) {
  RegistryV3CollisionReport report{kRegistryV3CollisionReportSchema, plan.InputSHA256, plan_sha256,
                                   plan.Collisions};
  return base::EncodeJson(report);
}

}  // namespace

// Both callers here pass a digest that was computed or checked beforehand, so the name contains no
// path separators.
std::string RegistryV3PlanFilename(std::string_view plan_sha256) {
  return "projects-v3-migration-plan-" + std::string(plan_sha256) + ".json";
}
// Named after the input and not the plan, so several plans for one registry share a single backup.
std::string RegistryV2BackupFilename(std::string_view input_sha256) {
  return "projects-v2-" + std::string(input_sha256) + ".backup.json";
}
std::string RegistryV3CollisionFilename(std::string_view plan_sha256) {
  return "projects-v3-collisions-" + std::string(plan_sha256) + ".json";
}

namespace internal {

// Passing null switches the hook off. The setting applies to the whole process, not to one
// migration.
void SetMigrationStepHook(MigrationStepHook hook) { g_step_hook.store(hook); }

// Encoding the decoded bytes again and comparing accepts one spelling per digest: upper-case
// digits decode to the same 32 bytes but come back in lower case and fail. File names built from
// digests rely on this.
bool ValidSHA256(std::string_view text) {
  auto raw = base::HexDecode(text);
  return raw && raw->size() == 32 && base::HexEncode(*raw) == text;
}

// These bytes are what gets hashed, named and approved. A change to the fields or to the
// indentation gives plans new digests and makes stored plans fail the canonical check in
// ApplyRegistryV3Migration.
base::Result<std::string> MarshalCanonicalMigrationPlan(const RegistryV3MigrationPlan& plan) {
  TV_TRY(ValidateMigrationPlanEnvelope(plan));
  base::JsonWriteOptions opts;
  opts.Indent = true;
  return base::EncodeJson(plan, opts);
}

// Derives the whole plan without writing anything. The time is a parameter and not read from a
// clock, so applying can reproduce the approved bytes. The digest is copied into the plan
// unverified; the callers compare it with the input first. Beyond its arguments the result depends
// on the file system, through ResolveMigrationProjectPath.
base::Result<RegistryV3MigrationPlan> BuildRegistryV3Plan(std::string_view v2_bytes,
                                                          const std::string& input_sha256,
                                                          const std::vector<std::string>& retain,
                                                          const std::vector<std::string>& remove,
                                                          base::Time planned_at) {
  RegistryV2State v2;
  if (base::Error err = DecodeStrictJSON(v2_bytes, &v2)) {
    return std::unexpected(base::Errorf("project: invalid pre-v3 registry: {}", base::W(err)));
  }
  if (v2.Version != "2" || !v2.Projects) {
    return std::unexpected(
        Fail("project: migration requires an explicit version 2 registry with a projects array"));
  }
  base::JsonWriteOptions opts;
  opts.Indent = true;
  // Encodes the decoded state and compares it with the input, which catches differences that
  // decoding hides. An entry with "scope": "" is an example: the empty value is left out on
  // encoding, so the bytes differ and the registry is refused.
  auto canonical = base::EncodeJson(v2, opts);
  if (!canonical || *canonical != v2_bytes) {
    return std::unexpected(
        Fail("project: pre-v3 registry is not in its exact canonical persisted encoding"));
  }
  TV_ASSIGN_OR_RETURN(std::set<std::string> retained, StrictDecisionSet(retain, "retained"));
  TV_ASSIGN_OR_RETURN(std::set<std::string> removed, StrictDecisionSet(remove, "removed"));
  for (const std::string& id : retained) {
    if (removed.count(id)) {
      return std::unexpected(Fail("project: one collision ID cannot be both retained and removed"));
    }
  }

  std::vector<Entry> entries;
  std::vector<RegistryV3PathObservation> observations;
  std::set<std::string> seen;
  for (const RegistryV2Entry& legacy : *v2.Projects) {
    TV_TRY(ValidateLegacyProject(legacy));
    if (!seen.insert(legacy.ID).second) {
      return std::unexpected(Fail("project: duplicate project ID in pre-v3 registry"));
    }
    // The version 3 entry stores the resolved path and not the legacy text. A missing directory is
    // no error: the entry is kept as inactive and gets no identity.
    auto resolved = ResolveMigrationProjectPath(legacy.Path);
    if (!resolved) {
      return std::unexpected(
          base::Errorf("project: resolve pre-v3 project path: {}", base::W(resolved.error())));
    }
    Entry e;
    e.ID = legacy.ID;
    e.Path = resolved->Path;
    e.VCS = legacy.VCS;
    e.Ephemeral = legacy.Ephemeral;
    e.Inactive = resolved->Missing;
    e.DisplayName = legacy.DisplayName;
    e.Scope = legacy.Scope.empty() ? "local" : legacy.Scope;
    e.Agents = legacy.Agents;
    std::sort(e.Agents.begin(), e.Agents.end());
    if (!e.Inactive) e.Identity = resolved->Identity;
    e.AuthorizationGeneration = 1;
    // Copies the entry's values before the entry is moved into the list below. Entries that are
    // later removed are recorded too, so the plan shows what was seen for every project.
    observations.push_back(RegistryV3PathObservation{
        e.ID, e.Inactive ? "inactive_missing" : "active", e.Path, e.Identity});
    entries.push_back(std::move(e));
  }

  std::vector<RegistryV3Collision> collisions;
  std::set<std::string> used;
  // Each group needs one retained ID and all others removed. For {a, b, c}, retaining b and
  // removing a and c passes; leaving out c is refused as partial, because c has no decision.
  for (const std::vector<std::string>& group : RegistryV3CollisionGroups(entries)) {
    RegistryV3Collision c;
    c.ProjectIDs = group;
    for (const std::string& id : group) {
      if (retained.count(id)) {
        // A second retained ID in the same group is refused, since a collision may leave one
        // project.
        if (!c.RetainedID.empty()) {
          return std::unexpected(Fail("project: each collision requires exactly one retained ID"));
        }
        c.RetainedID = id;
      } else if (removed.count(id)) {
        c.RemovedIDs.push_back(id);
      } else {
        return std::unexpected(
            Fail("project: collision resolution is partial; every colliding ID requires an "
                 "explicit retain/remove decision"));
      }
      // Remembers which decisions belonged to a collision, for the check on leftovers further
      // down.
      used.insert(id);
    }
    if (c.RetainedID.empty()) {
      return std::unexpected(
          Fail("project: each collision requires one retained ID and all other IDs removed"));
    }
    for (const Entry& e : entries) {
      // Has to happen while the entries still hold their values, because they are moved into the
      // output later.
      if (e.ID == c.RetainedID) c.CanonicalPath = e.Path;
    }
    collisions.push_back(std::move(c));
  }
  // A decision about an ID outside every collision is refused, so the removal list cannot be used
  // to drop a project that collides with nothing.
  for (const auto* set : {&retained, &removed}) {
    for (const std::string& id : *set) {
      if (!used.count(id)) {
        return std::unexpected(Fail(
            "project: retain/remove decisions may name only IDs in a physical path collision"));
      }
    }
  }

  RegistryV3MigrationPlan plan;
  plan.Schema = kRegistryV3MigrationPlanSchema;
  plan.InputSHA256 = input_sha256;
  plan.PlannedAt = planned_at;
  plan.RetainedIDs = SortedSetKeys(retained);
  plan.RemovedIDs = SortedSetKeys(removed);
  std::sort(observations.begin(), observations.end(),
            [](const auto& a, const auto& b) { return a.ProjectID < b.ProjectID; });
  plan.PathObservations = std::move(observations);
  // Collisions are ordered by the retained project's path; the stable sort keeps equal paths in
  // the order of their first IDs.
  std::stable_sort(collisions.begin(), collisions.end(),
                   [](const auto& a, const auto& b) { return a.CanonicalPath < b.CanonicalPath; });
  plan.Collisions = std::move(collisions);
  plan.Output.Version = "3";
  plan.Output.Revision = 1;
  // Survivors are moved out, so the entries must not be read after this loop. Removed IDs live on
  // only as tombstones and in the plan's collision records.
  for (Entry& e : entries) {
    if (!removed.count(e.ID)) plan.Output.Projects.push_back(std::move(e));
  }
  std::sort(plan.Output.Projects.begin(), plan.Output.Projects.end(),
            [](const Entry& a, const Entry& b) { return a.ID < b.ID; });
  // RemovedIDs is already sorted, so the tombstones come out in ID order without a sort of their
  // own.
  for (const std::string& id : plan.RemovedIDs) {
    plan.Output.Tombstones.push_back(Tombstone{id, 2, planned_at});
  }
  return plan;
}

}  // namespace internal

// Writes the plan file and leaves projects.json as it is. A zero planned_at means the current
// time. Repeating the call with the same time and unchanged inputs gives the same file name and
// accepts the file already there.
base::Result<RegistryV3MigrationPlanResult> CreateRegistryV3MigrationPlan(
    const std::string& state_dir, const std::string& expected_input_sha256,
    const std::vector<std::string>& retain_ids, const std::vector<std::string>& remove_ids,
    base::Time planned_at) {
  if (!internal::ValidSHA256(expected_input_sha256)) {
    return std::unexpected(
        Fail("project: expected input SHA-256 must be 64 lowercase hexadecimal characters"));
  }
  TV_ASSIGN_OR_RETURN(privatefs::Root root, OpenRegistryMigrationRoot(state_dir));
  // Declared after the root so that it is destroyed first, while the root it refers to still
  // exists.
  RootCloser closer{root};
  TV_ASSIGN_OR_RETURN(filelock::Lock lock,
                      AcquireRegistryLock(base::filepath::Join({state_dir, "projects.json.lock"}),
                                          std::chrono::seconds(5)));
  TV_ASSIGN_OR_RETURN(std::string input, ReadMigrationRootFile(root, kRegistryName));
  // The digest is taken from the very bytes that the plan is built from, read after the lock was
  // taken, so a change to the file after this read cannot slip between check and use.
  std::string input_sha256 = base::Sha256Hex(input);
  if (input_sha256 != expected_input_sha256) {
    return std::unexpected(
        Fail("project: pre-v3 registry SHA-256 does not match the independently supplied pin"));
  }
  // The conversion to UTC is needed because the envelope check refuses any other offset.
  base::Time when = planned_at.IsZero() ? base::RealClock().Now().UTC() : planned_at.UTC();
  TV_ASSIGN_OR_RETURN(
      RegistryV3MigrationPlan plan,
      internal::BuildRegistryV3Plan(input, input_sha256, retain_ids, remove_ids, when));
  TV_ASSIGN_OR_RETURN(std::string bytes, internal::MarshalCanonicalMigrationPlan(plan));
  std::string plan_sha256 = base::Sha256Hex(bytes);
  std::string name = RegistryV3PlanFilename(plan_sha256);
  if (base::Error err = WriteNoClobberOrVerify(root, name, bytes)) {
    return std::unexpected(base::Errorf("project: persist migration plan: {}", base::W(err)));
  }
  RegistryV3MigrationPlanResult out;
  out.PlanPath = base::filepath::Join({state_dir, name});
  out.PlanSHA256 = plan_sha256;
  out.InputSHA256 = input_sha256;
  out.Projects = static_cast<int>(plan.Output.Projects.size());
  // Counts the surviving projects only, so Active and Inactive add up to Projects; removed entries
  // are reported separately.
  CountMigrationProjects(plan.Output.Projects, &out.Active, &out.Inactive);
  out.Collisions = static_cast<int>(plan.Collisions.size());
  out.Removed = static_cast<int>(plan.RemovedIDs.size());
  (void)lock.Close();
  return out;
}

// Writes nothing until the plan, the input and a fresh derivation all agree. A failure before the
// rename leaves projects.json unchanged; one in the final verification returns an error with the
// new registry already in place and the backup beside it. Applying the same plan again after
// success is refused, because projects.json no longer has the digest that the plan names.
base::Result<RegistryV3MigrationApplyResult> ApplyRegistryV3Migration(
    const std::string& state_dir, const std::string& approved_plan_sha256) {
  if (!internal::ValidSHA256(approved_plan_sha256)) {
    return std::unexpected(
        Fail("project: approved plan SHA-256 must be 64 lowercase hexadecimal characters"));
  }
  TV_ASSIGN_OR_RETURN(privatefs::Root root, OpenRegistryMigrationRoot(state_dir));
  RootCloser closer{root};
  TV_ASSIGN_OR_RETURN(filelock::Lock lock,
                      AcquireRegistryLock(base::filepath::Join({state_dir, "projects.json.lock"}),
                                          std::chrono::seconds(5)));
  const std::string plan_name = RegistryV3PlanFilename(approved_plan_sha256);
  auto plan_bytes = ReadMigrationRootFile(root, plan_name);
  if (!plan_bytes) {
    return std::unexpected(base::Errorf("project: read independently approved migration plan: {}",
                                        base::W(plan_bytes.error())));
  }
  // The digest in the file name says nothing about the present contents, so the bytes are hashed
  // again.
  if (base::Sha256Hex(*plan_bytes) != approved_plan_sha256) {
    return std::unexpected(Fail("project: approved migration plan digest mismatch"));
  }
  RegistryV3MigrationPlan plan;
  if (base::Error err = DecodeStrictJSON(*plan_bytes, &plan)) {
    return std::unexpected(base::Errorf("project: invalid migration plan: {}", base::W(err)));
  }
  // Also runs the envelope check, so wrong schema, time or output version ends here under the same
  // message.
  auto canonical = internal::MarshalCanonicalMigrationPlan(plan);
  if (!canonical || *canonical != *plan_bytes) {
    return std::unexpected(Fail("project: migration plan is not in its exact canonical encoding"));
  }
  TV_ASSIGN_OR_RETURN(std::string input, ReadMigrationRootFile(root, kRegistryName));
  if (base::Sha256Hex(input) != plan.InputSHA256) {
    return std::unexpected(Fail("project: pre-v3 registry changed after plan approval"));
  }
  // Re-derives the plan from what is on disk now; every check below has its own message.
  auto recheck = [&](const char* changed_text, const char* build_prefix) -> base::Error {
    // Uses the plan's own decisions and time, so a difference in the result can come only from the
    // file system or from changed migration code.
    auto again = internal::BuildRegistryV3Plan(input, plan.InputSHA256, plan.RetainedIDs,
                                               plan.RemovedIDs, plan.PlannedAt);
    if (!again) {
      // With a prefix the cause of a failed derivation is passed on; with null it is replaced by
      // the caller's text, which names the stage instead.
      if (build_prefix) return base::Errorf("{}: {}", build_prefix, base::W(again.error()));
      return Fail(changed_text);
    }
    auto bytes = internal::MarshalCanonicalMigrationPlan(*again);
    // Comparing whole encodings covers every encoded field of the plan, including fields added
    // later.
    return bytes && *bytes == *plan_bytes ? base::Error() : Fail(changed_text);
  };
  TV_TRY(recheck("project: filesystem or migration semantics changed after plan approval",
                 "project: revalidate approved migration plan"));
  RegistryState output = plan.Output;
  // Encoded before the first write, so a registry that cannot be encoded leaves no files behind.
  TV_ASSIGN_OR_RETURN(std::string registry_bytes, MarshalRegistry(output));

  Step("backup");
  const std::string backup_name = RegistryV2BackupFilename(plan.InputSHA256);
  // Stores the bytes whose digest was just checked, not a new encoding, so the backup is an exact
  // copy. It must exist before the rename replaces the original.
  if (base::Error err = WriteNoClobberOrVerify(root, backup_name, input)) {
    return std::unexpected(base::Errorf("project: persist exact pre-v3 backup: {}", base::W(err)));
  }
  Step("report");
  const std::string report_name = RegistryV3CollisionFilename(approved_plan_sha256);
  TV_ASSIGN_OR_RETURN(std::string report, EncodeCollisionReport(plan, approved_plan_sha256));
  if (base::Error err = WriteNoClobberOrVerify(root, report_name, report)) {
    return std::unexpected(base::Errorf("project: persist collision report: {}", base::W(err)));
  }

  // Reads projects.json again and requires the bytes the plan was checked against.
  auto reread = [&](const char* changed_text) -> base::Error {
    auto now = ReadMigrationRootFile(root, kRegistryName);
    return now && *now == input ? base::Error() : Fail(changed_text);
  };
  // Writing the backup and report takes time, so both the registry and the project directories are
  // checked again before staging.
  TV_TRY(reread("project: pre-v3 registry changed before atomic commit"));
  TV_TRY(recheck("project: physical project identity changed before atomic commit", nullptr));

  Step("stage");
  // The stage lies in the same directory as projects.json, which keeps the later rename within one
  // file system.
  auto stage = root.CreateTemp(".", kStagePrefix);
  if (!stage) {
    return std::unexpected(
        base::Errorf("project: create migration stage: {}", base::W(stage.error())));
  }
  // Gathers the staging steps in one lambda so that every failure among them leads to the same
  // removal of the stage file.
  auto staged = [&]() -> base::Error {
    if (base::Error err = WriteAndSync(stage->File, registry_bytes)) {
      (void)stage->File.Close();
      return base::Errorf("project: stage Registry v3: {}", base::W(err));
    }
    // An error on close can mean that data was not stored, so it has to stop the run before the
    // rename.
    if (base::Error err = stage->File.Close()) {
      return base::Errorf("project: close Registry v3 stage: {}", base::W(err));
    }
    Step("staged");
    // Repeats both checks right before the rename, which narrows the time in which an unnoticed
    // change could be overwritten.
    TV_TRY_ERR(reread("project: pre-v3 registry changed after staging"));
    TV_TRY_ERR(recheck("project: physical project identity changed after staging", nullptr));
    Step("install");
    // The rename swaps the complete, synced file in as one step, so a reader finds the old
    // registry or the new one and not a mixture.
    if (base::Error err = root.Rename(stage->Rel, kRegistryName)) {
      return base::Errorf("project: atomically install Registry v3: {}", base::W(err));
    }
    return {};
  }();
  // A set error means that staging or installing failed, despite the variable's name. The stage
  // file is then removed so that it does not pile up in the state directory.
  if (staged) {
    (void)root.RemoveRegular(stage->Rel);
    return std::unexpected(staged);
  }

  Step("verify");
  auto installed = ReadMigrationRootFile(root, kRegistryName);
  // The file is compared byte for byte first, then decoded with DecodeRegistry, which shows that
  // the installed bytes can be read back as version 3, revision 1.
  if (!installed || *installed != registry_bytes) {
    return std::unexpected(
        Fail("project: installed Registry v3 failed exact post-commit verification"));
  }
  auto decoded = DecodeRegistry(*installed);
  if (!decoded || decoded->Version != "3" || decoded->Revision != 1) {
    return std::unexpected(
        Fail("project: installed Registry v3 failed semantic post-commit verification"));
  }
  RegistryV3MigrationApplyResult out;
  out.PlanPath = base::filepath::Join({state_dir, plan_name});
  out.BackupPath = base::filepath::Join({state_dir, backup_name});
  out.CollisionReportPath = base::filepath::Join({state_dir, report_name});
  out.RegistryPath = base::filepath::Join({state_dir, kRegistryName});
  // Hashes the bytes read back from disk, so the reported digest describes the file actually
  // installed.
  out.RegistrySHA256 = base::Sha256Hex(*installed);
  out.Projects = static_cast<int>(plan.Output.Projects.size());
  CountMigrationProjects(plan.Output.Projects, &out.Active, &out.Inactive);
  out.Collisions = static_cast<int>(plan.Collisions.size());
  out.Tombstones = static_cast<int>(plan.Output.Tombstones.size());
  (void)lock.Close();
  return out;
}

}  // namespace torvelin::project
