#pragma once
// The verified trust chain of one scope on this device: chain.cbor in the scope's folder of the
// identity root ("account/chain.cbor", or "namespaces/<id>/chain.cbor"), holding the recovery root
// pinned when the chain was created, the trust anchor and every roster step since genesis.
//
// Nothing in the file is trusted because it is on disk: every operation reads the whole file and
// verifies the whole chain from the anchor again before it answers, and every write verifies the
// complete new chain before the file is replaced atomically (readers see the old chain or the new
// one, never a mix). There is no cache. Every operation, reads included, first creates the file's
// folder (owner-only) when it is missing; a missing file fails with the not-exist error, which
// callers take for "no chain yet".
//
// Bounds: the file holds at most kMaxChainFileBytes and, because the identity decoder reads at
// most 1,024 array elements, at most kMaxChainSteps steps. A write that would break either bound
// is refused ("security: resource limit exceeded") and leaves the file as it was, so the store
// never writes a chain it could not read back; a write past 80% of either bound logs a warning.
//
// Each method holds the store's mutex from its first read to its last write. The mutex belongs to
// the object, not to the file: other ChainStore objects on the same path and other processes are
// not excluded; they rely on the atomic replacement, and coordinators that append take lock files
// of their own.

#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/json_record.h"
#include "internal/base/log.h"
#include "internal/base/time.h"
#include "internal/identity/records.h"

namespace torvelin::identity {

struct ChainState;  // the file's record (chain_store_internal.h)

inline constexpr std::string_view kChainFileName = "chain.cbor";
inline constexpr size_t kMaxChainFileBytes = 8 * 1024 * 1024;
inline constexpr size_t kMaxChainSteps = 1024;

inline const base::Error ErrChainAlreadyInitialized =
    base::NewError("identity: chain already initialized");
inline const base::Error ErrRosterNotPinned =
    base::NewError("identity: roster hash is not locally pinned");
inline const base::Error ErrSameHashRosterMismatch =
    base::NewError("identity: same-hash roster mismatch");
inline const base::Error ErrPublicationUnavailable =
    base::NewError("identity: publication snapshot unavailable");
inline const base::Error ErrPublicationNotCurrent =
    base::NewError("identity: publication roster is not current");
inline const base::Error ErrNonContiguousPublication =
    base::NewError("identity: non-contiguous publication roster");

// Kinds of published object.
inline constexpr std::string_view kObjectTrustAnchor = "trust-anchor";
inline constexpr std::string_view kObjectAuthorityTransition = "authority-transition";
inline constexpr std::string_view kObjectRoster = "roster";
inline constexpr std::string_view kObjectAtomicAuthorityRosterTransition =
    "atomic-authority-roster-transition";

// One object of the chain as the relay receives it (in memory only).
struct PublicationObject {
  std::string ScopeType;
  std::string ScopeID;
  std::string Kind;
  uint64_t Sequence = 0;
  Bytes32 PreviousHash{};     // the previous object of the same line; all zero for the first
  Bytes32 Hash{};             // plain SHA-256 of Blob
  std::vector<uint8_t> Blob;  // the canonical encoding

  static constexpr auto Fields() {
    using base::Field;
    using R = PublicationObject;
    return std::tuple{Field("scope_type", &R::ScopeType),
                      Field("scope_id", &R::ScopeID),
                      Field("kind", &R::Kind),
                      Field("sequence", &R::Sequence),
                      Field("previous_hash", &R::PreviousHash),
                      Field("hash", &R::Hash),
                      Field("blob", &R::Blob)};
  }
  friend bool operator==(const PublicationObject&, const PublicationObject&) = default;
};

struct PublicationSnapshot {
  std::string AccountID;
  std::vector<PublicationObject> Objects;
  VerifiedRoster Current;  // the head
};

class ChainStore {
 public:
  // clock bounds issue times while verifying (the real clock when null); logger receives the
  // warning of a chain near its bounds (none when null).
  explicit ChainStore(std::string path, base::Clock* clock = nullptr,
                      base::Logger* logger = nullptr);
  ChainStore(const ChainStore&) = delete;
  ChainStore& operator=(const ChainStore&) = delete;

  const std::string& Path() const { return path_; }

  // Creates the chain: the anchor, which must carry expected_root (32 bytes, else the bare
  // "security: untrusted roster" without touching the disk), and the genesis roster.
  // ErrChainAlreadyInitialized when a chain exists.
  base::Result<VerifiedRoster> Initialize(std::span<const uint8_t> expected_root,
                                          const AccountTrustAnchorV1& anchor,
                                          const RosterManifestV1& genesis);

  // The verified last roster, whatever its validity window.
  base::Result<VerifiedRoster> Head();
  // The head while now lies in its window [IssuedAtUnix, NotAfterUnix); else "security: stale
  // roster".
  base::Result<VerifiedRoster> Current(base::Time now);
  // The verified roster of the chain whose hash is hash (the first, from genesis on, with its
  // authority state), expired ones included; ErrRosterNotPinned when none.
  base::Result<VerifiedRoster> VerifiedByHash(const RosterHash& hash);

  // Appends a plain step; a roster identical to the head is accepted without a write, one with the
  // head's hash and other bytes is ErrSameHashRosterMismatch.
  base::Result<VerifiedRoster> AppendRosterExact(const RosterManifestV1& next);
  // Appends a plain step; repeating the head fails in the transition check.
  base::Result<VerifiedRoster> AppendRoster(const RosterManifestV1& next);
  // Success when AppendRosterExact(next) would succeed now, the store's bounds included; writes
  // nothing. For coordinators that must know before they commit to an append.
  [[nodiscard]] base::Error CheckAppendRoster(const RosterManifestV1& next);
  // Appends an atomic authority-roster step.
  base::Result<VerifiedRoster> AppendAtomic(const AtomicAuthorityRosterTransitionV1& atomic);

  // The chain's objects for the relay, in order: the trust anchor, then per step its authority
  // transition (if any), its roster and its atomic record (if any). The head must be current at
  // now; a zero now is ErrPublicationUnavailable without reading the file.
  base::Result<identity::PublicationSnapshot> PublicationSnapshot(base::Time now);

 private:
  struct Loaded;

  base::Result<Loaded> LoadLocked();
  // The bytes of state when a load would take them back: at most kMaxChainSteps steps and
  // kMaxChainFileBytes bytes ("security: resource limit exceeded" otherwise).
  base::Result<std::vector<uint8_t>> EncodeWithinBounds(const ChainState& state);
  [[nodiscard]] base::Error SaveLocked(const ChainState& state);
  // The plain step next on top of loaded (nothing to append when it is the identical head).
  base::Result<VerifiedRoster> NextPlainLocked(Loaded& loaded, const RosterManifestV1& next,
                                               bool exact, bool* unchanged);

  std::string path_;
  base::Clock* clock_;
  base::Logger* logger_;
  std::mutex mu_;
};

}  // namespace torvelin::identity
