// keygen-age: an X25519 identity and its recipient in the age format, for encrypted bundles. An
// existing identity is never replaced: it is the one key that opens every earlier bundle
// encrypted to it.

#include <ostream>

#include "cmd/torvelin/transfer_cmds.h"
#include "internal/base/file_util.h"
#include "internal/base/paths.h"
#include "internal/tcf/bundle/bundle_keys.h"

namespace torvelin::cli {
namespace {

using base::Error;
using base::Errorf;

// Generates an X25519 identity in memory, then stores it and its public recipient in two files.
// AddKeygenAgeCommand sets the default paths and binds the flags, which RunKeygenAge reads through
// a captured reference, so the flags must outlive the command. An error at any step ends the run,
// and the success text appears only once both files are written.
Error RunKeygenAge(Invocation& inv, const TransferFlags& flags) {
  const std::string& priv = flags.AgeOutPriv;
  const std::string& pub = flags.AgeOutPub;
  TV_ASSIGN_OR_RETURN_ERR(age::X25519Identity id, tcf::GenerateAgeIdentity());
  for (const std::string* path : {&priv, &pub}) {
    const std::string dir = base::filepath::Dir(*path);
    // A bare file name such as age.key names no directory to create.
    if (dir.empty() || dir == ".") continue;
    if (Error err = base::MkdirAll(dir, 0700)) return Errorf("mkdir {}: {}", dir, base::W(err));
  }
  if (KeyFileExists(priv)) return RefuseExistingKey(priv, "age identity");
  Error err = tcf::SaveAgeIdentity(priv, id, tcf::ExistingKey::kRefuse);
  if (base::Is(err, base::ErrExist)) return RefuseExistingKey(priv, "age identity");
  TV_TRY_ERR(err);
  // Comes after the identity is stored, so a refused identity leaves the recipient file untouched.
  TV_TRY_ERR(tcf::SaveAgeRecipient(pub, id));
  inv.Out << "wrote identity " << priv << " (0o600)\nwrote recipient " << pub
          << " (0o644)\nrecipient: " << id.Recipient().String() << "\n";
  return {};
}

}  // namespace

void AddKeygenAgeCommand(Command& root, TransferFlags& flags) {
  Command& k =
      root.Add("keygen-age", "Generate an X25519 age keypair for bundle encryption", ArgRule::Any(),
               [&flags](Invocation& inv) { return RunKeygenAge(inv, flags); });
  k.Long =
      "Generate an X25519 age keypair for bundle encryption: the identity (private key) goes to "
      "--out-priv with mode 0o600, the public recipient to --out-pub with mode 0o644. Share the "
      "recipient with whoever encrypts bundles for "
      "you (backup --encrypt --recipient); never share the identity. An existing identity file "
      "is never replaced.";
  // keygen and keygen-age both offer --out-priv and --out-pub; separate fields in the shared flags
  // keep the defaults of one from overwriting those of the other.
  flags.AgeOutPriv = base::filepath::Join({flags.KeysDir, "age.key"});
  flags.AgeOutPub = base::filepath::Join({flags.KeysDir, "age.pub"});
  k.Flags().String("out-priv", &flags.AgeOutPriv, "Age private key output path (0o600)");
  k.Flags().String("out-pub", &flags.AgeOutPub, "Age recipient output path (0o644)");
}

}  // namespace torvelin::cli
