/*
 * Turns a SHA-256 digest into a one-line signature record, and checks such a record against a
 * public-key file and a bundle file. VerifyBundle runs the whole check: LoadPubKey supplies the
 * key, the record is split and decoded, Sha256File hashes the bundle, and the signature is tested
 * last. No state is kept between calls, and each step returns its error at once, so the first
 * failure decides the message.
 */
#include "internal/tcf/bundle/bundle_sign.h"

#include <fcntl.h>

#include <cerrno>

#include "internal/base/encoding.h"
#include "internal/base/text.h"
#include "internal/crypto/ed25519.h"
#include "internal/platform/file.h"
#include "internal/platform/unique_fd.h"
#include "internal/securewire/errors.h"

namespace torvelin::tcf {

namespace {

constexpr size_t kMaxPubKeyFileBytes = 1024;

// The prefix without its final blank, quoted: "\"tcf-sig v1\"".
std::string QuotedPrefix(std::string_view prefix) {
  // Only the last character goes, so the two inner blanks of "tcf-pub  v1" still show in the
  // message.
  return base::Quote(prefix.substr(0, prefix.size() - 1));
}

base::Result<platform::File> OpenForReading(const std::string& path) {
  int fd;
  do {
    // A signal can interrupt open, so EINTR is retried; O_CLOEXEC keeps the descriptor out of
    // programs the process later executes.
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(base::PathError("open", path, errno));
  return platform::File(platform::UniqueFd(fd), path);
}

}  // namespace

base::Result<std::string> SignDigest(std::span<const uint8_t> private_key,
                                     const base::Sha256Digest& digest) {
  auto sig = crypto::Ed25519Sign(private_key, digest);
  if (!sig) {
    if (base::Is(sig.error(), crypto::ErrEd25519InvalidKey)) {
      return std::unexpected(base::NewError("tcf: invalid signing key"));
    }
    return std::unexpected(base::NewError("tcf: ed25519 sign failed"));
  }
  std::string out(kSigPrefix);
  // Bytes 32 to 63 hold the public half. subspan is undefined on a shorter span, so this must stay
  // after Ed25519Sign has refused keys of the wrong length.
  out += base::HexEncode(private_key.subspan(32, 32));
  out += ' ';
  out += base::HexEncode(*sig);
  out += ' ';
  out += base::HexEncode(digest);
  out += '\n';
  return out;
}

base::Result<Ed25519PublicKey> LoadPubKey(const std::string& path) {
  auto opened = OpenForReading(path);
  if (!opened)
    return std::unexpected(base::Errorf("tcf: read pub key: {}", base::W(opened.error())));
  std::string data;
  base::Error read_err;
  char buf[512];
  // The bound is inclusive so that a file of exactly 1024 bytes gets one more read, which finds
  // either its end or the excess. data therefore never grows past 1024 + 512 = 1536 bytes, however
  // large the file is.
  while (data.size() <= kMaxPubKeyFileBytes) {
    auto n = opened->Read(buf);
    if (!n) {
      read_err = n.error();
      break;
    }
    if (*n == 0) break;
    data.append(buf, *n);
  }
  if (!read_err && data.size() > kMaxPubKeyFileBytes) {
    read_err = securewire::ErrResourceLimitExceeded;
  }
  if (read_err) return std::unexpected(base::Errorf("tcf: read pub key: {}", base::W(read_err)));

  std::string_view text = base::TrimSpace(data);
  if (!text.starts_with(kPubKeyPrefix)) {
    return std::unexpected(
        base::Errorf("tcf: pub key missing {} prefix", QuotedPrefix(kPubKeyPrefix)));
  }
  auto bytes = base::HexDecode(base::TrimSpace(text.substr(kPubKeyPrefix.size())));
  if (!bytes) return std::unexpected(base::Errorf("tcf: pub key hex: {}", base::W(bytes.error())));
  // Must come before the copy, which writes every decoded byte into the fixed-size key: 66 hex
  // digits would give 33 bytes.
  if (bytes->size() != 32) {
    return std::unexpected(base::Errorf("tcf: pub key length {}, expected {}", bytes->size(), 32));
  }
  Ed25519PublicKey key;
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

base::Result<base::Sha256Digest> Sha256File(const std::string& path) {
  auto f = OpenForReading(path);
  if (!f) return std::unexpected(base::Errorf("tcf: open bundle: {}", base::W(f.error())));
  base::Sha256 h;
  std::vector<char> buf(64 * 1024);
  for (;;) {
    auto n = f->Read(buf);
    if (!n) return std::unexpected(base::Errorf("tcf: hash bundle: {}", base::W(n.error())));
    // Zero bytes read means end of file, so an empty file yields the digest of no input.
    if (*n == 0) break;
    h.Update(std::string_view(buf.data(), *n));
  }
  return h.Finish();
}

base::Error VerifyBundle(const std::string& pub_key_path, const std::string& bundle_path,
                         std::string_view signature_record) {
  TV_ASSIGN_OR_RETURN_ERR(Ed25519PublicKey pub, LoadPubKey(pub_key_path));

  std::string_view line = base::TrimSpace(signature_record);
  if (!line.starts_with(kSigPrefix)) {
    return base::Errorf("tcf: signature missing {} prefix", QuotedPrefix(kSigPrefix));
  }
  std::vector<std::string> fields = base::Fields(line.substr(kSigPrefix.size()));
  if (fields.size() != 3) {
    return base::Errorf("tcf: signature line expects 3 hex fields, got {}", fields.size());
  }
  auto signer = base::HexDecode(fields[0]);
  if (!signer) return base::Errorf("tcf: signature pubkey hex: {}", base::W(signer.error()));
  // The four-iterator form also compares lengths, so a signer field that is too short or too long
  // is a mismatch, not an out-of-range read. The digest comparison below relies on the same.
  if (!std::equal(signer->begin(), signer->end(), pub.begin(), pub.end())) {
    return base::NewError("tcf: signature pubkey does not match supplied --pubkey");
  }
  auto sig = base::HexDecode(fields[1]);
  if (!sig) return base::Errorf("tcf: signature hex: {}", base::W(sig.error()));
  auto signed_digest = base::HexDecode(fields[2]);
  if (!signed_digest) {
    return base::Errorf("tcf: signature hash hex: {}", base::W(signed_digest.error()));
  }

  TV_ASSIGN_OR_RETURN_ERR(base::Sha256Digest digest, Sha256File(bundle_path));
  if (!std::equal(signed_digest->begin(), signed_digest->end(), digest.begin(), digest.end())) {
    return base::NewError("tcf: bundle hash mismatch: file has been modified after signing");
  }
  // Uses the key from the file and the digest just computed; the record's own copies serve only
  // the more specific errors above.
  if (!crypto::Ed25519Verify(pub, digest, *sig)) {
    return base::NewError("tcf: signature does not verify against pubkey");
  }
  return {};
}

}  // namespace torvelin::tcf
