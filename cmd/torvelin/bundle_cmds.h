#pragma once
// The commands that read a bundle written by `backup`: `restore` (a peek at its metadata, a dry
// run against the target store, or the restore itself) and `verify` (the full check in a
// throw-away store). Both settle the bundle's provenance before it is opened: a bundle with a
// detached signature (<bundle>.sig) is checked against a public key whose SHA-256 the user pins,
// and a bundle without one is refused unless the user acknowledges it. Every check, the staging
// and the install are the validated-bundle operations of internal/tcf/bundle.

#include <ostream>
#include <string>

#include "cmd/torvelin/command.h"
#include "internal/base/error.h"
#include "internal/tcf/bundle/bundle_open.h"

namespace torvelin::cli {

// The flag variables of both commands; one process runs one command, so they share them.
struct BundleReadFlags {
  std::string Store;        // <home>/.torvelin/store (restore's target)
  std::string SecretsRoot;  // <home>/.torvelin/secrets
  bool Peek = false;
  bool DryRun = false;
  bool RequireSignature = false;  // restore --verify
  std::string PubKey;
  std::string KeyID;
  bool UnsignedOK = false;
  bool Decrypt = false;
  std::string Identity;
  std::string PassphraseFromEnv;
  bool Json = false;
  bool Verbose = false;  // verify
};

void AddRestoreCommand(Command& root, BundleReadFlags& flags);
void AddVerifyCommand(Command& root, BundleReadFlags& flags);

// The texts of the trust decision, which differ between the two commands.
struct BundleTrustTexts {
  std::string_view InspectPrefix;  // before the cause of a failed signature probe
  std::string_view Unsigned;       // no signature file and no --unsigned-ok
  std::string_view NeedsKey;       // a signature file without --pubkey or --key-id
  std::string_view BadKeyID;       // --key-id not 64 hex digits
};

// The trust decision taken before the bundle is touched: probes <bundle>.sig without following
// a link, then fills opts (UnsignedOK, or TrustedPubKey and ExpectedKeyID from the pinned key).
// Returns the signature path to open with, empty for an acknowledged unsigned bundle.
// require_signature turns a missing signature file into "--verify requires <path>".
base::Result<std::string> DecideBundleTrust(const std::string& bundle_path,
                                            const BundleReadFlags& flags, bool require_signature,
                                            const BundleTrustTexts& texts,
                                            tcf::RestoreOptions* opts);

// What verify counted.
struct VerifyReport {
  std::int64_t Artifacts = 0;
  std::int64_t Ok = 0;
  std::int64_t Events = 0;
  std::string Signature;
};
void PrintVerifyReport(std::ostream& w, const std::string& bundle_path, const VerifyReport& r,
                       bool verbose);

}  // namespace torvelin::cli
