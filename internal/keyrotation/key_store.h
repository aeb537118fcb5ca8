#pragma once
// The namespace key store: per namespace, every key version this device installed and which of
// them is current. A version is installed only from a verified rotation statement and key
// manifest from which this device opens its own copy of the key; the store never goes back to an
// older version and never takes a second, different manifest for a version it holds.
//
// On disk, in Root/<namespace ID>/ (created owner-only on first use, by reads too):
//   version-%020d.cbor   the record of one installed version (key_record.h); written once, never
//                        replaced or removed
//   current.cbor         the record of the current version, byte-identical to its version file
//   .namespace-key.lock  held (filelock, 30 s) while a version is installed
// Installs of one namespace, in this process or another, are serialised by the lock file; reads
// take no lock and rely on each file being replaced atomically. The store keeps nothing in memory,
// so any number of stores may name one root. A crash between the version file and current.cbor
// leaves the version file alone; repeating the install finds it and writes current.cbor.
//
// Reads return a snapshot whose record passed its checks (DecodeKeyRecord); it is not verified
// against any roster again, and ByVersion trusts the file name to select the version. A namespace
// without a current key, or without the version asked for, gives the platform's not-exist error
// (test with base::Is(err, base::ErrNotExist)). No operation consults its context.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/identity/records.h"
#include "internal/keyrotation/key_record.h"
#include "internal/keyrotation/records.h"

namespace torvelin::keyrotation {

inline const base::Error ErrInvalidDurableAuthorizationInstant =
    base::NewError("keyrotation: invalid durable authorization instant");
inline const base::Error ErrNoExactRecipientWrap =
    base::NewError("keyrotation: no exact recipient wrap");
inline const base::Error ErrRollbackOrEquivocation =
    base::NewError("keyrotation: namespace key rollback or equivocation");
inline const base::Error ErrSameVersionManifestEquivocation =
    base::NewError("keyrotation: same-version manifest equivocation");

inline constexpr std::string_view kCurrentKeyFile = "current.cbor";
inline constexpr std::string_view kNamespaceKeyLockFile = ".namespace-key.lock";
// The folder of the identity root that holds every namespace's keys.
inline constexpr std::string_view kNamespaceKeysDir = "namespace-keys";

// "version-%020d.cbor".
std::string VersionFileName(uint64_t version);

// What the sync engine holds to seal and open events of key mode "namespace-key-v1".
class NamespaceKeyProvider {
 public:
  virtual ~NamespaceKeyProvider() = default;
  virtual base::Result<NamespaceKeySnapshot> ByVersion(const base::Context& ctx,
                                                       std::string_view namespace_id,
                                                       uint64_t version) = 0;
  virtual base::Result<NamespaceKeySnapshot> Current(const base::Context& ctx,
                                                     std::string_view namespace_id) = 0;
};

class NamespaceKeyStore : public NamespaceKeyProvider {
 public:
  // root: the absolute folder of all namespaces (kNamespaceKeysDir of the identity root).
  explicit NamespaceKeyStore(std::string root) : root_(std::move(root)) {}

  const std::string& Root() const { return root_; }

  // Verifies the statement and manifest from previous to next at the durable authorisation
  // instant `at` (the plan's, in whole seconds, so that a repeat after a restart decides as the
  // first attempt did), opens the entry of exactly (recipient_type, recipient_id) with
  // private_key, and installs the key version. Installing what is already current returns the
  // stored snapshot and writes nothing.
  base::Result<NamespaceKeySnapshot> InstallVerifiedAt(
      const base::Context& ctx, std::string_view recipient_type, std::string_view recipient_id,
      const identity::VerifiedRoster& previous, const identity::VerifiedRoster& next,
      const SignedRotationStatementV1& statement, const SignedNamespaceKeyManifestV1& manifest,
      std::span<const uint8_t, 32> private_key, base::Time at);
  // InstallVerifiedAt at the current time.
  base::Result<NamespaceKeySnapshot> InstallVerified(
      const base::Context& ctx, std::string_view recipient_type, std::string_view recipient_id,
      const identity::VerifiedRoster& previous, const identity::VerifiedRoster& next,
      const SignedRotationStatementV1& statement, const SignedNamespaceKeyManifestV1& manifest,
      std::span<const uint8_t, 32> private_key);

  // Version 0 or above 2^63 - 1 is "security: metadata mismatch" without touching the disk.
  base::Result<NamespaceKeySnapshot> ByVersion(const base::Context& ctx,
                                               std::string_view namespace_id,
                                               uint64_t version) override;
  base::Result<NamespaceKeySnapshot> Current(const base::Context& ctx,
                                             std::string_view namespace_id) override;

 private:
  std::string root_;
};

}  // namespace torvelin::keyrotation
