#pragma once
// The pinned trust state of the remote plug-in. A release that verifies (remotemanifest) is not
// yet trusted: the program pins the one release it accepted, and the path it runs from, in the
// trust checkpoint, and refuses anything else, so that an older, forked or silently swapped
// release cannot take over. The pin only moves forward: none -> legacy (an explicit migration of
// an exact compiled legacy identity) -> the first version-2 release (exact out-of-band bootstrap
// values) -> each exact next release; re-accepting the pinned release at another path moves the
// path. Nothing here removes the pin.
//
// Every Accept and VerifyCurrent holds an exclusive flock on "checkpoint.lock" of the trust folder
// from before the read until after the write, so the install command and the daemon never
// interleave (two calls of one process queue on it too). No state is kept between calls.

#include <cstdint>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/plugin/remotemanifest/records.h"
#include "internal/plugin/truststate/checkpoint.h"

namespace torvelin::plugin::truststate {

inline const base::Error ErrCheckpointMissing =
    base::NewError("remote plugin trust checkpoint is missing");

inline constexpr std::string_view kCheckpointFileName = "checkpoint.cbor";
inline constexpr std::string_view kCheckpointLockName = "checkpoint.lock";
// The wait for the lock: a try every 10 ms for 10 s.
inline constexpr base::Duration kCheckpointLockRetry = std::chrono::milliseconds(10);
inline constexpr base::Duration kCheckpointLockTimeout = std::chrono::seconds(10);

// One legacy (version 1) release the program still allows.
struct LegacyIdentity {
  std::string GOOS;
  std::string GOARCH;
  std::string PluginVersion;
  Bytes32 BinarySHA256{};
  Bytes32 ManifestSHA256{};
  Bytes32 PublisherKeySHA256{};
};

// What the program's compiled trust allows.
struct Policy {
  bool AllowLegacyV1 = false;
  std::vector<LegacyIdentity> LegacyV1;
  std::vector<Bytes32> V2Publishers;  // digests of publisher keys; zero entries never match
};

// Out-of-band values of the first version-2 install (all zero otherwise), from the install
// command's options.
struct Bootstrap {
  bool LegacyMigration = false;
  uint64_t Sequence = 0;
  uint64_t RollbackFloor = 0;
  Bytes32 InventorySHA256{};
};

class Store {
 public:
  // root: the absolute, clean path of the trust folder (the state directory's
  // "remote-plugin-trust"). The clock times the lock wait.
  explicit Store(std::string root, base::Clock& clock = base::RealClock())
      : root_(std::move(root)), clock_(&clock) {}

  const std::string& Root() const { return root_; }

  // Pins plugin at executable when the policy and the current pin allow it, creating the folder
  // owner-private when missing; the checkpoint written. A refusal writes nothing; a damaged
  // checkpoint is never overwritten (only a missing one counts as no pin).
  base::Result<Checkpoint> Accept(const std::string& executable,
                                  const remotemanifest::VerifiedRemotePlugin& plugin,
                                  const Policy& policy, const Bootstrap& bootstrap) const;

  // The pinned checkpoint, when plugin is exactly the pinned release at the pinned path and the
  // policy still allows it. Never writes the checkpoint nor creates the folder (it may create the
  // empty lock file in it). ErrCheckpointMissing when nothing is pinned.
  base::Result<Checkpoint> VerifyCurrent(const std::string& executable,
                                         const remotemanifest::VerifiedRemotePlugin& plugin,
                                         const Policy& policy) const;

 private:
  std::string root_;
  base::Clock* clock_;
};

}  // namespace torvelin::plugin::truststate
