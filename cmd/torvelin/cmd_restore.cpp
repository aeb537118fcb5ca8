// restore: a bundle of `backup` into the canonical store, whole or not at all, after its
// provenance is settled; or a read-only peek at its metadata, or a dry run against the store.

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <memory>
#include <tuple>

#include "cmd/torvelin/bundle_cmds.h"
#include "cmd/torvelin/entry.h"
#include "internal/age/scrypt.h"
#include "internal/base/encoding.h"
#include "internal/base/json_record.h"
#include "internal/base/paths.h"
#include "internal/base/time.h"
#include "internal/tcf/core/records.h"
#include "internal/tcf/core/store.h"

namespace torvelin::cli {

using base::Error;
using base::Errorf;

namespace {

// The highest scrypt work factor (log2 of the cost) a passphrase restore accepts.
constexpr int kPassphraseMaxWorkFactor = 22;

// The folder beside the bundle that a peek without --store locks: the validated open needs a
// store root even when nothing is written.
constexpr char kPeekTargetDir[] = ".torvelin-peek-target-unused";

// The JSON form of a dry run. PrintDryRun leaves DryRun at its default, so the output always marks
// itself as a dry run. ByKind is an ordered map and iterates in name order, unlike the text
// output, which follows tcf::kAllKinds.
struct DryRunReport {
  std::map<std::string, tcf::KindDryRun> ByKind;
  bool DryRun = true;
  std::int64_t TotalAdds = 0;
  std::int64_t TotalCollisions = 0;
  // Pairs each JSON key with its member. A member added to the struct needs an entry here as well,
  // or the list the encoder works from does not name it.
  static constexpr auto Fields() {
    using base::Field;
    using R = DryRunReport;
    return std::tuple{Field("byKind", &R::ByKind), Field("dryRun", &R::DryRun),
                      Field("totalAdds", &R::TotalAdds),
                      Field("totalCollisions", &R::TotalCollisions)};
  }
};

// Built only after Commit has succeeded, which is why Restored can be true by default. A failed
// restore returns an Error and prints no report.
struct RestoreReport {
  std::string BundlePath;
  bool Restored = true;
  std::string StoreRoot;
  static constexpr auto Fields() {
    using base::Field;
    using R = RestoreReport;
    return std::tuple{Field("bundlePath", &R::BundlePath), Field("restored", &R::Restored),
                      Field("storeRoot", &R::StoreRoot)};
  }
};

// Encodes the whole record before writing, so an encoding error leaves the output without half a
// line.
template <class T>
Error PrintJSONLine(std::ostream& out, const T& record) {
  TV_ASSIGN_OR_RETURN_ERR(std::string text, base::EncodeJson(record));
  out << text << "\n";
  return {};
}

// The identities of --decrypt: the --identity file's, or one passphrase identity from the
// environment variable --passphrase-from-env names (its value is never shown).
base::Result<age::IdentityList> DecryptIdentities(const BundleReadFlags& flags) {
  // The comparison is true in both wrong cases: neither option given (true == true) and both given
  // (false == false). Only one alone passes.
  if (flags.Identity.empty() == flags.PassphraseFromEnv.empty()) {
    return std::unexpected(
        base::NewError("--decrypt requires exactly one of --identity or --passphrase-from-env"));
  }
  if (!flags.Identity.empty()) {
    return tcf::LoadAgeIdentitiesBounded(flags.Identity, tcf::DefaultBundleLimits());
  }
  const char* value = std::getenv(flags.PassphraseFromEnv.c_str());
  // An unset variable gives a null pointer and a set but blank one an empty string; both are
  // refused, with the variable's name in the message.
  if (value == nullptr || *value == '\0') {
    return std::unexpected(Errorf("--passphrase-from-env {} is empty", flags.PassphraseFromEnv));
  }
  // The value is copied into a string because getenv's storage belongs to the environment. The
  // work factor is an exponent, so each step doubles the cost: 22 allows up to 4,194,304, and the
  // cap keeps a bundle from demanding unlimited work.
  return age::IdentityList{
      std::make_shared<age::ScryptIdentity>(std::string(value), kPassphraseMaxWorkFactor)};
}

// The text form of --peek. Hostname and size are optional: no line appears for an empty name or a
// total of 0.
void PrintPeek(std::ostream& out, const tcf::BundleMeta& meta) {
  out << "Bundle metadata:\n";
  out << "  bundleVersion:   " << meta.BundleVersion << "\n";
  out << "  createdAt:       " << base::FormatRFC3339(meta.CreatedAt) << "\n";
  out << "  torvelinVersion: " << meta.TorvelinVersion << "\n";
  if (!meta.Hostname.empty()) out << "  hostname:        " << meta.Hostname << "\n";
  if (meta.TotalBytes > 0) out << "  totalBytes:      " << meta.TotalBytes << "\n";
  out << "  includesSecrets: " << (meta.IncludesSecrets ? "true" : "false") << "\n";
}

Error PrintDryRun(std::ostream& out, const tcf::DryRunResult& result, bool json) {
  if (json) {
    return PrintJSONLine(out, DryRunReport{.ByKind = result.ByKind,
                                           .TotalAdds = result.TotalAdds(),
                                           .TotalCollisions = result.TotalCollisions()});
  }
  // Walks the fixed list of kinds so that the order stays the same from run to run; kinds without
  // a result are skipped. A kind with 3 adds and 2 collision IDs prints "add=3 collision=2" and
  // then one line per ID.
  for (std::string_view kind : tcf::kAllKinds) {
    auto it = result.ByKind.find(std::string(kind));
    if (it == result.ByKind.end()) continue;
    const tcf::KindDryRun& k = it->second;
    out << kind << ": add=" << k.Adds << " collision=" << k.CollisionIDs.size() << "\n";
    for (const std::string& id : k.CollisionIDs) out << "  collision: " << id << "\n";
  }
  const std::int64_t collisions = result.TotalCollisions();
  out << "dry-run totals: add=" << result.TotalAdds() << " collision=" << collisions
      << " (nothing written)\n";
  // Collisions do not make the dry run fail: the function still returns success, so a script has
  // to read the counts.
  if (collisions > 0) out << "note: a real restore would ABORT on the first collision.\n";
  return {};
}

// The store root of the run: --store, else beside the bundle for a peek, else the data
// directory's store ("" without a home directory, which the open refuses). The store's private
// tree is opened from an absolute root, so a relative one is taken from the working directory.
base::Result<std::string> TargetRoot(const std::string& bundle_path, const BundleReadFlags& flags) {
  // An explicit --store wins even for a peek. Without it, peeking at /b/x.tar.gz gives
  // /b/.torvelin-peek-target-unused.
  std::string root = flags.Store;
  if (root.empty() && flags.Peek) {
    root = base::filepath::Join({base::filepath::Dir(bundle_path), kPeekTargetDir});
  } else if (root.empty()) {
    auto home = UserHomeDir();
    // Returns before the Abs call, so the empty root reaches the open unchanged.
    if (!home) return std::string();
    root = base::filepath::Join({*home, ".torvelin", "store"});
  }
  return base::filepath::Abs(root);
}

// Settles trust, identities and roots first, then opens the bundle, and only then branches into
// peek, dry run or restore. All three modes pass the same checks up to and including the open.
Error RunRestore(Invocation& inv, const BundleReadFlags& flags) {
  const std::string& bundle_path = inv.Args[0];
  static constexpr BundleTrustTexts kTexts{
      .InspectPrefix = "inspect signature",
      .Unsigned = "bundle is unsigned: pass --unsigned-ok to acknowledge",
      .NeedsKey = "signed bundles require --pubkey PATH and --key-id SHA256",
      .BadKeyID = "--key-id must be exactly 64 hexadecimal characters",
  };
  tcf::RestoreOptions opts;
  // Besides returning the signature path, this fills opts with the key or the unsigned consent. It
  // has to come before the open, which takes opts over by move.
  TV_ASSIGN_OR_RETURN_ERR(
      std::string sig_path,
      DecideBundleTrust(bundle_path, flags, flags.RequireSignature, kTexts, &opts));
  if (flags.Decrypt) {
    TV_ASSIGN_OR_RETURN_ERR(opts.DecryptIdentities, DecryptIdentities(flags));
  }

  TV_ASSIGN_OR_RETURN_ERR(const std::string root, TargetRoot(bundle_path, flags));
  std::string secrets_root;
  // An omitted secrets root stays empty instead of being turned into some absolute directory.
  if (!flags.SecretsRoot.empty()) {
    TV_ASSIGN_OR_RETURN_ERR(secrets_root, base::filepath::Abs(flags.SecretsRoot));
  }
  // The bundle is given this store's address. Declaring the store first means it is destroyed
  // last, after the bundle has cleaned up; swapping the two would leave the bundle with a dangling
  // pointer.
  tcf::Store store(root);
  // The bundle closes when it goes, on every way out: its work area is removed and the restore
  // lock released.
  TV_ASSIGN_OR_RETURN_ERR(
      std::unique_ptr<tcf::ValidatedBundle> bundle,
      tcf::OpenValidatedBundleFile(bundle_path, sig_path, tcf::BundleTarget{&store, secrets_root},
                                   std::move(opts)));

  // Tested before --dry-run, so giving both options peeks.
  if (flags.Peek) {
    if (flags.Json) return PrintJSONLine(inv.Out, bundle->Meta);
    PrintPeek(inv.Out, bundle->Meta);
    return {};
  }
  if (flags.DryRun) {
    TV_ASSIGN_OR_RETURN_ERR(tcf::DryRunResult result, bundle->DryRun());
    return PrintDryRun(inv.Out, result, flags.Json);
  }
  // The semantic check must come before Commit: if it fails, the function returns and Commit is
  // never called.
  TV_TRY_ERR(bundle->VerifySemantic(true));
  TV_TRY_ERR(bundle->Commit());
  if (flags.Json) {
    return PrintJSONLine(inv.Out, RestoreReport{.BundlePath = bundle_path, .StoreRoot = root});
  }
  inv.Out << "restored bundle " << bundle_path << " into " << root << "\n";
  return {};
}

}  // namespace

// Decides how the bundle may be trusted but does not check the signature itself. An unsigned
// bundle with consent gives an empty path and sets UnsignedOK; a signed one gives the .sig path
// and fills the expected key ID and public key. On an error opts may be partly filled and should
// not be used. The caller supplies most of the wording through texts.
base::Result<std::string> DecideBundleTrust(const std::string& bundle_path,
                                            const BundleReadFlags& flags, bool require_signature,
                                            const BundleTrustTexts& texts,
                                            tcf::RestoreOptions* opts) {
  const std::string sig_path = bundle_path + ".sig";
  struct stat st;
  // lstat does not follow links, so a dangling .sig link still counts as a signature and does not
  // make the bundle pass for unsigned.
  bool has_sig = ::lstat(sig_path.c_str(), &st) == 0;
  // Only ENOENT means that there is no signature. Another failure, such as a directory that may
  // not be searched, stops here, since a signed bundle could otherwise be taken for an unsigned
  // one.
  if (!has_sig && errno != ENOENT) {
    return std::unexpected(
        Errorf("{}: {}", texts.InspectPrefix, base::W(base::PathError("lstat", sig_path, errno))));
  }
  // Comes before the consent test, so --unsigned-ok cannot override --verify.
  if (require_signature && !has_sig) {
    return std::unexpected(Errorf("--verify requires {}", sig_path));
  }
  if (!has_sig) {
    if (!flags.UnsignedOK) return std::unexpected(base::NewError(std::string(texts.Unsigned)));
    opts->UnsignedOK = true;
    return std::string();
  }
  // A signature that is present must be checked against a pinned key even without --verify, and
  // --unsigned-ok does not waive that.
  if (flags.PubKey.empty() || flags.KeyID.empty()) {
    return std::unexpected(base::NewError(std::string(texts.NeedsKey)));
  }
  auto id = base::HexDecode(flags.KeyID);
  // The length is compared in decoded bytes: 64 hex digits give 32 bytes, while a shortened ID of
  // 16 digits gives 8 and is refused. The copy below relies on this, as it writes as many bytes as
  // were decoded.
  if (!id || id->size() != opts->ExpectedKeyID.size()) {
    return std::unexpected(base::NewError(std::string(texts.BadKeyID)));
  }
  std::copy(id->begin(), id->end(), opts->ExpectedKeyID.begin());
  TV_ASSIGN_OR_RETURN(
      tcf::TrustedPublicKey key,
      tcf::LoadTrustedPublicKey(flags.PubKey, opts->ExpectedKeyID, tcf::DefaultBundleLimits()));
  opts->TrustedPubKey.assign(key.Key.begin(), key.Key.end());
  return sig_path;
}

// Exactly one argument is required, which is what lets RunRestore read Args[0] unchecked. The
// handler keeps a reference to flags, so that object must outlive the command tree.
void AddRestoreCommand(Command& root, BundleReadFlags& flags) {
  Command& c = root.Add(
      "restore <bundle-path>", "Restore artifacts from a .tar.gz bundle into the canonical store",
      ArgRule::Exactly(1), [&flags](Invocation& inv) { return RunRestore(inv, flags); });
  c.Long =
      "Read a bundle produced by `torvelin backup` and write its contents into the canonical "
      "store (and into the secrets store when the bundle includes secrets).\n\n"
      "Fails if any artifact of the bundle already exists in the target store: there is no "
      "merge or overwrite.\n\n"
      "--peek prints the bundle metadata without writing anything.\n\n"
      "--decrypt unwraps an age-encrypted bundle (X25519 identity or scrypt passphrase).\n\n"
      "When --verify and --decrypt are used together, the signature is verified first, over the "
      "bytes as they are on disk: those are the encrypted bytes, because the signature is made "
      "after encryption. Decryption runs after it.";
  FlagSet& f = c.Flags();
  f.String("store", &flags.Store, "Canonical store root directory (target of restore)");
  f.String("secrets-root", &flags.SecretsRoot,
           "Secrets store root (only used when bundle includes secrets)");
  f.Bool("peek", &flags.Peek, "Print bundle metadata without writing anything");
  f.Bool("dry-run", &flags.DryRun,
         "Classify each bundled artifact as would-add or already-exists against the target store "
         "and print the diff, without writing anything");
  f.Bool("verify", &flags.RequireSignature,
         "Require a valid <bundle>.sig signature before restoring");
  f.String("pubkey", &flags.PubKey, "Ed25519 public key path (required with --verify)");
  f.String("key-id", &flags.KeyID, "Pinned full SHA-256 key ID (required for signed bundles)");
  f.Bool("unsigned-ok", &flags.UnsignedOK, "explicitly acknowledge an unsigned bundle");
  f.Bool("decrypt", &flags.Decrypt,
         "Decrypt the bundle with age before restoring (X25519 or scrypt)");
  f.String("identity", &flags.Identity,
           "Path to age identity (a file holding age secret keys, AGE-SECRET-KEY-1...)");
  f.String("passphrase-from-env", &flags.PassphraseFromEnv,
           "Read scrypt passphrase from this env var");
  f.Bool("json", &flags.Json,
         "Emit a machine-readable JSON result (with --peek, emit the BundleMeta as JSON)");
}

}  // namespace torvelin::cli
