// keygen: an Ed25519 key pair for signing bundles. An existing private key is never replaced: it
// may be the only key that earlier bundles verify against.

#include <sys/stat.h>

#include <ostream>

#include "cmd/torvelin/transfer_cmds.h"
#include "internal/base/file_util.h"
#include "internal/base/paths.h"
#include "internal/tcf/bundle/bundle_keys.h"

namespace torvelin::cli {

using base::Error;
using base::Errorf;

// Creates an Ed25519 key pair on disk, or stops with an error if the private key path is taken.
// AddKeygenCommands fills in the default paths and registers the command; RunKeygen then makes the
// directories, checks the private path and has both files written. The refusal message and the
// existence check sit outside the unnamed namespace because keygen-age calls them too.
Error RefuseExistingKey(const std::string& priv_path, std::string_view what) {
  return Errorf(
      "{} {} already exists; it is kept (earlier bundles may need it): choose another path with "
      "--out-priv and --out-pub",
      what, priv_path);
}

// lstat does not follow links, so a symbolic link counts as an existing key even when its target
// is gone. A failed lstat of whatever cause reads as absent, which is why both commands still pass
// kRefuse when they write.
bool KeyFileExists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

namespace {

Error RunKeygen(Invocation& inv, const TransferFlags& flags) {
  TV_ASSIGN_OR_RETURN_ERR(const std::string priv, base::filepath::Abs(flags.OutPriv));
  TV_ASSIGN_OR_RETURN_ERR(const std::string pub, base::filepath::Abs(flags.OutPub));
  for (const std::string* path : {&priv, &pub}) {
    if (Error err = base::MkdirAll(base::filepath::Dir(*path), 0700)) {
      return Errorf("mkdir key dir: {}", base::W(err));
    }
  }
  if (KeyFileExists(priv)) return RefuseExistingKey(flags.OutPriv, "private key");
  Error err = tcf::GenerateKeyPairFiles(priv, pub, tcf::ExistingKey::kRefuse);
  // Catches a key that appeared after the check above and gives it the same message.
  if (base::Is(err, base::ErrExist)) return RefuseExistingKey(flags.OutPriv, "private key");
  TV_TRY_ERR(err);
  inv.Out << "wrote priv: " << flags.OutPriv << " (0o600)\nwrote pub:  " << flags.OutPub
          << " (0o644)\n";
  inv.Err << "keep the priv key secret; distribute the pub key to verifiers.\n";
  return {};
}

}  // namespace

void AddKeygenCommands(Command& root, TransferFlags& flags) {
  Command& k = root.Add("keygen", "Generate an Ed25519 keypair for bundle signing", ArgRule::Any(),
                        [&flags](Invocation& inv) { return RunKeygen(inv, flags); });
  k.Long =
      "Generate an Ed25519 keypair for signing bundles: the private key signs backups (backup "
      "--key), the public key lets restore verify them. An existing private key file is never "
      "replaced.";
  // Built from KeysDir as it stands at this call, so KeysDir must be set before the commands are
  // added.
  flags.OutPriv = base::filepath::Join({flags.KeysDir, "priv.key"});
  flags.OutPub = base::filepath::Join({flags.KeysDir, "pub.key"});
  k.Flags().String("out-priv", &flags.OutPriv, "Private key output path (0o600)");
  k.Flags().String("out-pub", &flags.OutPub, "Public key output path (0o644)");
  AddKeygenAgeCommand(root, flags);
}

}  // namespace torvelin::cli
