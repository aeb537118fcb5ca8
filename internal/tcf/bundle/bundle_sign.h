#pragma once
// Detached signatures of bundle files. A signature record is one line of ASCII, lower-case hex:
//   "tcf-sig v1 " <public key, 64 hex> " " <signature, 128 hex> " " <digest, 64 hex> "\n"
// 270 bytes in all. The signature is Ed25519 (RFC 8032, no prehash, no context) over the 32 raw
// bytes of the digest, and the digest is the SHA-256 of the bundle file's bytes as stored (the
// encrypted bytes for an encrypted bundle).

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/hash.h"
#include "internal/tcf/bundle/bundle_keys.h"

namespace torvelin::tcf {

inline constexpr std::string_view kSigPrefix = "tcf-sig v1 ";
inline constexpr size_t kSignatureRecordBytes = 270;

// The signature record for digest. The key must be 64 bytes whose seed derives all of them, else
// "tcf: invalid signing key".
base::Result<std::string> SignDigest(std::span<const uint8_t> private_key,
                                     const base::Sha256Digest& digest);

// The plain verification of a bundle file against a public-key file. Tolerant of white space
// around the records and between the signature's fields; the failures, in the order checked:
// the public-key file's ("tcf: read pub key: ...", "tcf: pub key missing \"tcf-pub  v1\"
// prefix", "tcf: pub key hex: ...", "tcf: pub key length <n>, expected 32"), the signature's
// ("tcf: signature missing \"tcf-sig v1\" prefix", "tcf: signature line expects 3 hex fields,
// got <n>", "tcf: signature pubkey hex: ...", "tcf: signature pubkey does not match supplied
// --pubkey", "tcf: signature hex: ...", "tcf: signature hash hex: ..."), the bundle's ("tcf: open
// bundle: ...", "tcf: hash bundle: ...", "tcf: bundle hash mismatch: file has been modified after
// signing") and finally "tcf: signature does not verify against pubkey".
[[nodiscard]] base::Error VerifyBundle(const std::string& pub_key_path,
                                       const std::string& bundle_path,
                                       std::string_view signature_record);

// The public key of a public-key file, white space around the record allowed. The file is read
// up to 1024 bytes; a larger one fails as a read error wrapping
// securewire::ErrResourceLimitExceeded.
base::Result<Ed25519PublicKey> LoadPubKey(const std::string& path);
// SHA-256 of a file's bytes, read as a stream.
base::Result<base::Sha256Digest> Sha256File(const std::string& path);

}  // namespace torvelin::tcf
