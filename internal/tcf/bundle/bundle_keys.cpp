/*
 * Creates, stores and loads the key files of bundles: Ed25519 signing pairs as one-line text
 * records, and age identities and recipients as age text. Signing files go through a
 * privatefs::Root opened on their parent directory, while age files are written by atomicfile and
 * only the recipient is read back, again through a Root. Private signing records read from disk
 * pass through ParsePrivKeyRecord, so a key whose two halves disagree is not returned. Buffers
 * holding a secret record are zeroed before their error is examined, which covers the failure
 * paths too. The functions share no mutable state; concurrent creators are settled by the
 * no-replace install on disk.
 */
#include "internal/tcf/bundle/bundle_keys.h"

#include <sodium.h>

#include <algorithm>

#include "internal/atomicfile/write_file.h"
#include "internal/base/encoding.h"
#include "internal/base/paths.h"
#include "internal/base/text.h"
#include "internal/platform/file.h"
#include "internal/privatefs/root.h"
#include "internal/securewire/errors.h"
#include "internal/tcf/core/store.h"

namespace torvelin::tcf {

namespace {

// Used for replacing writes of both halves of a pair, so the public record gets the same file
// policy as the private one.
constexpr privatefs::FilePolicy kPrivateFilePolicy{};
constexpr privatefs::DirPolicy kKeyDirPolicy{
    .Access = privatefs::kDirPrivate, .RepairOwned = true, .AllowExisting = true};

// A key record is far below this; one byte more is read to see whether the file is larger.
constexpr size_t kMaxKeyFileBytes = 1024;
constexpr size_t kMaxRecipientFileBytes = 4096;
// Stops before the "1" that follows in an identity, so any text starting this way counts as
// secret.
constexpr std::string_view kAgeSecretPrefix = "AGE-SECRET-KEY-";

// These values have internal linkage: code elsewhere cannot name them and sees only their text,
// which the header documents.
const base::Error ErrInvalidPrivKeyRecord = base::NewError("tcf: invalid private key record");
const base::Error ErrInvalidPrivKey = base::NewError("tcf: invalid private key");
const base::Error ErrInconsistentPrivKey = base::NewError("tcf: inconsistent private key");
const base::Error ErrSidecarMismatch =
    base::NewError("tcf: backup signing public sidecar mismatch");
const base::Error ErrRecipientUnbounded =
    base::NewError("tcf: read age recipient: bounded input required");
const base::Error ErrNotOneRecipient =
    base::NewError("tcf: recipient file must contain one public age recipient");

// Reads and parses the private key `name` in root. An open failure comes back as it is (so that
// a missing key can be told apart); read, close and size failures are wrapped.
base::Result<Ed25519PrivateKey> ReadBackupKey(const privatefs::Root& root,
                                              const std::string& name) {
  // The open error must stay unwrapped, because LoadOrCreateBackupSigningKey creates a key only
  // when it matches base::ErrNotExist.
  TV_ASSIGN_OR_RETURN(platform::File f, root.OpenReadRegular(name));
  auto data = ReadFileBounded(std::move(f), kMaxKeyFileBytes);
  if (!data) {
    return std::unexpected(base::Errorf("tcf: read backup signing key: {}", base::W(data.error())));
  }
  auto parsed = ParsePrivKeyRecord(*data);
  // The parser works on a view of this buffer, so the wipe has to follow it; sodium_memzero is
  // used because a plain memset before release may be optimised away.
  sodium_memzero(data->data(), data->size());
  if (!parsed) return std::unexpected(parsed.error());
  return *parsed;
}

// Writes data to a fresh temporary file (pattern + 24 hex digits), flushes it and installs it as
// name without replacing. Any failure removes the temporary file; when name already exists the
// failure wraps base::ErrExist.
base::Error InstallNew(const privatefs::Root& root, const std::string& name,
                       std::string_view pattern, std::string_view data) {
  // The temporary file sits in root's own directory, so installing it never has to cross into
  // another directory.
  TV_ASSIGN_OR_RETURN_ERR(privatefs::TempFile tmp, root.CreateTemp(".", pattern));
  base::Error err = tmp.File.Write(data);
  // Flushing and closing come before the install, so the final name does not appear until the
  // content has been written out without error.
  if (!err) err = tmp.File.Sync();
  base::Error close_err = tmp.File.Close();
  // The first failure wins: a close error is reported only if writing and flushing succeeded.
  if (!err) err = close_err;
  if (!err) err = root.InstallNoReplace(tmp.Rel, name);
  if (err) (void)root.RemoveRegular(tmp.Rel);
  return err;
}

// Closes root when it goes out of scope (the error of an explicit Close is the caller's).
struct RootCloser {
  // Holds a reference, so declare the closer after its Root; reverse destruction order then closes
  // the Root while it still exists.
  privatefs::Root& Root;
  ~RootCloser() { (void)Root.Close(); }
};

}  // namespace

// ---- Ed25519 keys -------------------------------------------------------------------------------

base::Sha256Digest KeyID(const Ed25519PublicKey& public_key) { return base::Sha256Sum(public_key); }

// The returned string contains the secret in hex; whoever calls this has to wipe it after writing.
std::string MarshalPrivKeyRecord(const Ed25519PrivateKey& key) {
  return std::string(kPrivKeyPrefix) + base::HexEncode(key) + "\n";
}

std::string MarshalPubKeyRecord(const Ed25519PublicKey& key) {
  return std::string(kPubKeyPrefix) + base::HexEncode(key) + "\n";
}

base::Result<Ed25519PrivateKey> ParsePrivKeyRecord(std::string_view record) {
  // The empty test must come first, as back() on an empty view is undefined. Passing all four
  // tests means at least 13 bytes, the 12 of the prefix and the line feed, so the trimming below
  // cannot underflow.
  if (record.empty() || record.back() != '\n' ||
      std::count(record.begin(), record.end(), '\n') != 1 || !record.starts_with(kPrivKeyPrefix)) {
    return std::unexpected(ErrInvalidPrivKeyRecord);
  }
  std::string_view hex = record.substr(kPrivKeyPrefix.size());
  hex.remove_suffix(1);
  auto bytes = base::HexDecode(hex);
  // A valid record leaves 141 - 12 - 1 = 128 hex digits, hence 64 bytes. A record with nothing
  // between prefix and line feed is refused here, not above.
  if (!bytes || bytes->size() != 64) {
    if (bytes) sodium_memzero(bytes->data(), bytes->size());
    return std::unexpected(ErrInvalidPrivKey);
  }
  Ed25519PrivateKey key(std::span<const uint8_t, 64>(bytes->data(), 64));
  sodium_memzero(bytes->data(), bytes->size());
  // Length alone proves little: with one digit of the public half altered the record still decodes
  // to 64 bytes, but the seed no longer derives them.
  if (!crypto::Ed25519KeyConsistent(key)) return std::unexpected(ErrInconsistentPrivKey);
  return key;
}

base::Error GenerateKeyPairFiles(const std::string& priv_path, const std::string& pub_path,
                                 ExistingKey existing) {
  auto key = crypto::NewEd25519Key();
  if (!key) return base::Errorf("tcf: ed25519 keygen: {}", base::W(key.error()));
  std::string dir = base::filepath::Dir(priv_path);
  // One Root serves both writes. The directories are compared as text, so pass both paths in the
  // same form: with working directory /w, "/w/keys/a" and "keys/b" are refused.
  if (dir != base::filepath::Dir(pub_path)) {
    return base::NewError("tcf: keypair files must share one directory");
  }
  TV_ASSIGN_OR_RETURN_ERR(privatefs::Root root, privatefs::OpenRoot(dir, kKeyDirPolicy));
  RootCloser closer{root};
  std::string priv_record = MarshalPrivKeyRecord(*key);
  const std::string pub_record = MarshalPubKeyRecord(crypto::Ed25519PublicHalf(*key));
  const std::string priv_name = base::filepath::Base(priv_path);
  // The private record goes first. If kRefuse meets an existing key, the function returns before
  // touching the public file, which still belongs to that key.
  base::Error err = existing == ExistingKey::kRefuse
                        ? InstallNew(root, priv_name, ".tcf-priv-", priv_record)
                        : root.WriteFile(priv_name, priv_record, kPrivateFilePolicy);
  sodium_memzero(priv_record.data(), priv_record.size());
  if (err) return base::Errorf("tcf: write priv key: {}", base::W(err));
  if (base::Error pub_err =
          root.WriteFile(base::filepath::Base(pub_path), pub_record, kPrivateFilePolicy)) {
    return base::Errorf("tcf: write pub key: {}", base::W(pub_err));
  }
  return {};
}

base::Result<BackupSigningKey> LoadOrCreateBackupSigningKey(const std::string& priv_path) {
  TV_ASSIGN_OR_RETURN(privatefs::Root root,
                      privatefs::OpenRoot(base::filepath::Dir(priv_path), kKeyDirPolicy));
  RootCloser closer{root};
  const std::string name = base::filepath::Base(priv_path);

  auto key = ReadBackupKey(root, name);
  // Only a missing file leads to creation. A malformed, oversized or unreadable key falls through
  // to the error return below and stays on disk.
  if (!key && base::Is(key.error(), base::ErrNotExist)) {
    TV_ASSIGN_OR_RETURN(Ed25519PrivateKey fresh, crypto::NewEd25519Key());
    std::string record = MarshalPrivKeyRecord(fresh);
    base::Error err = InstallNew(root, name, ".backup-signing-", record);
    sodium_memzero(record.data(), record.size());
    // Another process installed its key first: that one is used.
    if (err && !base::Is(err, base::ErrExist)) return std::unexpected(err);
    // Reading back gives every creator the same key: if A installs while B is still generating, B
    // gets ErrExist, drops its own key and loads A's here.
    key = ReadBackupKey(root, name);
  }
  if (!key) return std::unexpected(key.error());

  BackupSigningKey out{*key, crypto::Ed25519PublicHalf(*key), {}};
  // The ID hashes the 32 raw bytes, not the text record written to the sidecar.
  out.KeyID = KeyID(out.PublicKey);
  const std::string expected = MarshalPubKeyRecord(out.PublicKey);

  // For a private file "device.key" the sidecar is "device.key.pub" in the same root.
  const std::string sidecar = name + ".pub";
  auto opened = root.OpenReadRegular(sidecar);
  if (opened) {
    platform::File f = std::move(*opened);
    auto data = platform::ReadLimited(f, kMaxKeyFileBytes);
    base::Error close_err = f.Close();
    if (!data) return std::unexpected(data.error());
    if (close_err) return std::unexpected(close_err);
    // The match is byte for byte, so even an extra line feed at the end counts as a mismatch.
    if (*data != expected) return std::unexpected(ErrSidecarMismatch);
  } else if (base::Is(opened.error(), base::ErrNotExist)) {
    // A missing sidecar is rebuilt from the private key, for instance when an earlier run stopped
    // between the two installs.
    base::Error err = InstallNew(root, sidecar, ".backup-signing-pub-", expected);
    if (err && !base::Is(err, base::ErrExist)) return std::unexpected(err);
  } else {
    return std::unexpected(opened.error());
  }
  return out;
}

// ---- age keys -----------------------------------------------------------------------------------

base::Result<age::X25519Identity> GenerateAgeIdentity() {
  auto id = age::X25519Identity::Generate();
  if (!id)
    return std::unexpected(base::Errorf("tcf: generate age identity: {}", base::W(id.error())));
  return id;
}

base::Error SaveAgeIdentity(const std::string& path, const age::X25519Identity& identity,
                            ExistingKey existing) {
  std::string text = identity.String() + "\n";
  base::Error err;
  if (existing == ExistingKey::kRefuse) {
    // Expecting an absent file makes the final rename a no-replace one.
    err = atomicfile::WriteFileIfUnchanged(path, text, 0600, atomicfile::FileIdentity{});
    // Translated to base::ErrExist so that callers can test for the same error as with
    // GenerateKeyPairFiles.
    if (base::Is(err, atomicfile::ErrFileChanged)) {
      err = base::Errorf("{}: {}", path, base::W(base::ErrExist));
    }
  } else {
    err = atomicfile::WriteFile(path, text, 0600);
  }
  sodium_memzero(text.data(), text.size());
  return err;
}

base::Error SaveAgeRecipient(const std::string& path, const age::X25519Identity& identity) {
  return atomicfile::WriteFile(path, identity.Recipient().String() + "\n", 0600);
}

base::Result<age::X25519Recipient> LoadAgeRecipient(const std::string& path) {
  // Made absolute so that the parent is explicit: "r.txt" with working directory /w is opened as
  // "r.txt" in /w.
  TV_ASSIGN_OR_RETURN(std::string abs, base::filepath::Abs(path));
  auto root = privatefs::OpenRoot(
      base::filepath::Dir(abs),
      privatefs::DirPolicy{
          .Access = privatefs::kDirIntegrity, .RepairOwned = false, .AllowExisting = false});
  if (!root) {
    return std::unexpected(
        base::Errorf("tcf: open age recipient parent: {}", base::W(root.error())));
  }
  RootCloser closer{*root};
  auto opened = root->OpenReadRegularIntegrity(base::filepath::Base(abs));
  if (!opened) {
    return std::unexpected(base::Errorf("tcf: read age recipient: {}", base::W(opened.error())));
  }
  auto data = ReadFileBounded(std::move(*opened), kMaxRecipientFileBytes);
  // Any failure of the bounded read, not just excess size, is reported with this one error.
  if (!data) return std::unexpected(ErrRecipientUnbounded);
  std::string_view text = base::TrimSpace(*data);
  // Line feeds are counted in the untrimmed data, so "age1..." followed by two of them is refused
  // although trimming would leave one line. The secret prefix is tested on the trimmed text, so
  // leading blanks do not hide an identity.
  if (std::count(data->begin(), data->end(), '\n') >= 2 || text.starts_with(kAgeSecretPrefix)) {
    return std::unexpected(ErrNotOneRecipient);
  }
  return age::X25519Recipient::Parse(text);
}

}  // namespace torvelin::tcf
