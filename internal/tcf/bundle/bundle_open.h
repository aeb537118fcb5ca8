#pragma once
// Opening a bundle for restore. A bundle is untrusted input: before any of it reaches the store it
// is spooled into a private work directory under a size bound and hashed, its detached signature
// checked against a pinned key (unless the caller accepts an unsigned bundle), decrypted when
// identities are given, and every tar member judged by the member rules (bundle_members.h) and
// staged while its digest is taken; meta.json is decoded strictly and its digests and total are
// compared with what was staged. The semantic verification then checks the staged records, event
// chains, heads, counts and blob names, and can refuse artifacts that already exist.
//
// An open bundle holds the target store's .restore.lock from its signature check until Close, so
// record writes of every process wait for it (10 s) and a second opening on the store fails after
// 10 s. Lifecycle: opened -> semantically verified (repeatable) -> committed -> closed; Close is
// allowed in every state and idempotent. A ValidatedBundle is used by one task.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/age/recipient.h"
#include "internal/audit/recorder.h"
#include "internal/base/error.h"
#include "internal/base/hash.h"
#include "internal/base/json_record.h"
#include "internal/filelock/lock.h"
#include "internal/platform/file.h"
#include "internal/platform/unique_fd.h"
#include "internal/privatefs/root.h"
#include "internal/tcf/bundle/bundle_export.h"
#include "internal/tcf/bundle/bundle_keys.h"
#include "internal/tcf/bundle/bundle_members.h"
#include "internal/tcf/core/store.h"

namespace torvelin::tcf {

// PlannedBundleEntry, BundleTarget and DryRunResult are in bundle_export.h.

struct RestoreOptions {
  // All zero: the defaults. Otherwise every field must lie between 1 and its default.
  BundleLimits Limits;
  // Accept a bundle without signature. A signature that is present is always checked.
  bool UnsignedOK = false;
  std::vector<std::uint8_t> TrustedPubKey;  // the Ed25519 key the signature must name
  base::Sha256Digest ExpectedKeyID{};       // the pinned key ID: SHA-256 of TrustedPubKey
  std::string Signature;                    // the detached signature record; empty: unsigned
  age::IdentityList DecryptIdentities;      // empty: the bundle is not encrypted
  // Receives the restore's audit transaction; null: a file recorder on <store root>/.audit.
  std::shared_ptr<audit::Recorder> Audit;
};

struct SemanticCounts {
  std::int64_t Artifacts = 0;
  std::int64_t Events = 0;
};

class ValidatedBundle {
 public:
  ValidatedBundle(const ValidatedBundle&) = delete;
  ValidatedBundle& operator=(const ValidatedBundle&) = delete;
  // Closes a bundle still open (a failure of that close is dropped).
  ~ValidatedBundle();

  BundleMeta Meta;
  // One entry per member in archive order, meta.json and directories included.
  std::vector<PlannedBundleEntry> Entries;

  // Recovers interrupted restores of the target store (once per bundle), then checks the staged
  // records and logs (a log's chain together with the events of its compacted archive, merged by
  // time with each file's order kept); with refuse_existing an artifact already in the target
  // store is refused.
  [[nodiscard]] base::Error VerifySemantic(bool refuse_existing);
  // The counts of the last semantic verification.
  SemanticCounts SemanticStats() const { return {artifact_n_, event_n_}; }

  // Installs the verified bundle into the target store, all or nothing, with a restore journal
  // and an audit transaction (bundle_restore.cpp). A second call after success does nothing; a
  // call after a failed one first recovers the journal that one left.
  [[nodiscard]] base::Error Commit();
  // What a restore would add and what would collide; writes nothing to the store.
  base::Result<DryRunResult> DryRun();

  // Closes the spool and the work root, releases the restore lock and removes the work
  // directory (then lets go of its lock); the first failure is returned. Later calls do nothing.
  [[nodiscard]] base::Error Close();

  // The full path of a member's staged file.
  std::string StagePath(std::string_view member) const;

  // Test seam of Commit: called before each of its durable steps, named "journal:prepared",
  // "install:<n>" (before the n-th install, from 0), "sync:installed", "journal:committed",
  // "audit:complete", "journal:audit-committed" and "journal:remove". A failure it returns
  // stands for the failure of that step; a test may also end the process there.
  std::function<base::Error(std::string_view step)> CommitHook;

 private:
  friend base::Result<std::unique_ptr<ValidatedBundle>> OpenValidatedBundle(platform::Reader& input,
                                                                            BundleTarget target,
                                                                            RestoreOptions opts);
  ValidatedBundle() = default;

  std::string StageRel(std::string_view member) const { return "stage/" + std::string(member); }
  // The same staged file relative to the store root: the work folder lies in the store's
  // staging folder, so a staged file moves into the store by a rename.
  std::string StageRelToStore(std::string_view member) const {
    return work_rel_to_store_ + "/" + StageRel(member);
  }
  [[nodiscard]] base::Error ParseToStage();
  [[nodiscard]] base::Error Hook(std::string_view step) const;

  BundleTarget target_;
  RestoreOptions opts_;
  std::string work_dir_;
  std::string work_rel_to_store_;  // workDir_ relative to the store root
  // An fd of workDir_ holding flock(LOCK_EX) while the bundle is open: a work folder whose lock
  // can be taken belongs to no open bundle and is cleared by the next opening on the store.
  platform::UniqueFd work_lock_;
  privatefs::Root work_root_;
  platform::File spool_;
  bool semantic_done_ = false;
  bool recovered_ = false;
  bool committed_ = false;
  bool closed_ = false;
  // The journal an earlier Commit of this bundle left in the store root ("" for none), and
  // whether it reached the committed mark; the next Commit settles it before it starts again.
  std::string left_journal_;
  bool left_committed_ = false;
  filelock::Lock lock_;
  std::int64_t artifact_n_ = 0;
  std::int64_t event_n_ = 0;
};

// Opens a bundle stream for the target. On failure nothing is left behind: the work directory is
// removed and the restore lock released.
base::Result<std::unique_ptr<ValidatedBundle>> OpenValidatedBundle(platform::Reader& input,
                                                                   BundleTarget target,
                                                                   RestoreOptions opts);
// The same for a bundle file; with a signature path the record is read from that file (owned by
// the user and writable by nobody else, at most MaxSignatureBytes of opts).
base::Result<std::unique_ptr<ValidatedBundle>> OpenValidatedBundleFile(
    const std::string& bundle_path, const std::string& signature_path, BundleTarget target,
    RestoreOptions opts);

struct TrustedPublicKey {
  Ed25519PublicKey Key;
  base::Sha256Digest KeyID;
};
// The public key a restore trusts: exactly one "tcf-pub  v1 " record of 64 hex digits and a line
// feed, whose key ID is the pinned one.
base::Result<TrustedPublicKey> LoadTrustedPublicKey(const std::string& path,
                                                    const base::Sha256Digest& pinned_id,
                                                    const BundleLimits& limits);
// The X25519 identities of an owner-private identity file.
base::Result<age::IdentityList> LoadAgeIdentitiesBounded(const std::string& path,
                                                         const BundleLimits& limits);

// ---- Steps, exposed for the restore and the tests --------------------------------------------

// The folder below the store root that holds the work folders of open bundles
// ("torvelin-bundle-validate-" and 24 hex digits), each locked by its bundle while it is open.
inline constexpr char kBundleStagingDir[] = ".staging";
inline constexpr char kBundleWorkDirPrefix[] = "torvelin-bundle-validate-";

// The bytes CopyHashed copied and their SHA-256.
struct HashedCopy {
  std::int64_t Written = 0;
  base::Sha256Digest Digest{};
};
// Copies src into dst (null: only hashes) while hashing it, reading at most limit + 1 bytes (so
// that a source longer than limit shows as written > limit). A read or write failure is returned
// as it is.
base::Result<HashedCopy> CopyHashed(platform::Reader& src, platform::Writer* dst,
                                    std::int64_t limit);

// All zero: the defaults; otherwise each field checked against 1..default.
base::Result<BundleLimits> EffectiveBundleLimits(const BundleLimits& limits);
[[nodiscard]] base::Error VerifyBundleSignature(const base::Sha256Digest& digest,
                                                const RestoreOptions& opts);

}  // namespace torvelin::tcf
