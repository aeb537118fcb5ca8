#pragma once
// The key files of bundles.
//
// Signing keys (Ed25519) are one-line ASCII records, lower-case hex, ending with one line feed:
//   private key  "tcf-priv v1 " + 128 hex digits (seed || public key)   141 bytes
//   public key   "tcf-pub  v1 " + 64 hex digits (two blanks after pub)   77 bytes
// A private key is valid only when its seed derives exactly its 64 bytes. The key ID of a public
// key is the SHA-256 of its 32 bytes. The device's backup signing key is a private-key file and
// a public-key sidecar beside it (the private file's name + ".pub"), both owner-private.
//
// Encryption keys are age X25519 keys: an identity file holds "AGE-SECRET-KEY-1..." and a line
// feed, a recipient file "age1..." and a line feed; both are written 0600.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "internal/age/x25519.h"
#include "internal/base/error.h"
#include "internal/base/hash.h"
#include "internal/crypto/ed25519.h"

namespace torvelin::tcf {

inline constexpr std::string_view kPrivKeyPrefix = "tcf-priv v1 ";
inline constexpr std::string_view kPubKeyPrefix = "tcf-pub  v1 ";

using Ed25519PrivateKey = crypto::Ed25519PrivateKey;  // seed || public key, wiped when dropped
using Ed25519PublicKey = crypto::Ed25519PublicKey;

// ---- Ed25519 keys -------------------------------------------------------------------------------

// SHA-256 of the public key's 32 bytes.
base::Sha256Digest KeyID(const Ed25519PublicKey& public_key);

std::string MarshalPrivKeyRecord(const Ed25519PrivateKey& key);
std::string MarshalPubKeyRecord(const Ed25519PublicKey& key);

// Parses one private-key record: exactly one line feed, at the end, and the prefix, else "tcf:
// invalid private key record"; hex of exactly 64 bytes, else "tcf: invalid private key"; a seed
// that derives all 64 bytes, else "tcf: inconsistent private key".
base::Result<Ed25519PrivateKey> ParsePrivKeyRecord(std::string_view record);

// Whether a key writer may replace an existing private key file. A private key may be the only
// one that opens or verifies earlier bundles, so the user-facing generators never replace one.
enum class ExistingKey { kReplace, kRefuse };

// Makes a new key pair and writes the private record to priv_path and then the public record to
// pub_path, replacing existing files (with kRefuse, an existing private file fails wrapping
// base::ErrExist before anything is written and is left as it is; the public file is replaced).
// Both paths must name one directory ("tcf: keypair files must share one directory", nothing
// written), which is created or repaired as an owner-private directory. A failure after the first
// write leaves the new private key in place.
[[nodiscard]] base::Error GenerateKeyPairFiles(const std::string& priv_path,
                                               const std::string& pub_path,
                                               ExistingKey existing = ExistingKey::kReplace);

struct BackupSigningKey {
  Ed25519PrivateKey PrivateKey;
  Ed25519PublicKey PublicKey;
  base::Sha256Digest KeyID;
};

// The backup signing key at priv_path (absolute), created with its sidecar on first use. A new
// key or sidecar is written to a temporary file and installed without replacing, so that of two
// concurrent creators exactly one wins and both return the winner's key; the key returned is
// always the one read back from disk. An existing key that does not parse, or a sidecar that
// differs from the expected record ("tcf: backup signing public sidecar mismatch"), is an error
// and is never repaired.
base::Result<BackupSigningKey> LoadOrCreateBackupSigningKey(const std::string& priv_path);

// ---- age keys -----------------------------------------------------------------------------------

// A new X25519 identity ("tcf: generate age identity: <cause>").
base::Result<age::X25519Identity> GenerateAgeIdentity();
// Write the identity's secret text, or its recipient text, plus a line feed, atomically, 0600.
// With kRefuse an existing identity file is left as it is and the failure wraps base::ErrExist.
[[nodiscard]] base::Error SaveAgeIdentity(const std::string& path,
                                          const age::X25519Identity& identity,
                                          ExistingKey existing = ExistingKey::kReplace);
[[nodiscard]] base::Error SaveAgeRecipient(const std::string& path,
                                           const age::X25519Identity& identity);

// Loads the one recipient of a recipient file for encryption. The parent directory must be the
// user's and not writable by others ("tcf: open age recipient parent: <cause>"), the file a
// regular single-link file under the same rule ("tcf: read age recipient: <cause>") of at most
// 4096 bytes ("tcf: read age recipient: bounded input required"); a file with two or more line
// feeds or holding a secret key is refused ("tcf: recipient file must contain one public age
// recipient") before parsing.
base::Result<age::X25519Recipient> LoadAgeRecipient(const std::string& path);

}  // namespace torvelin::tcf
