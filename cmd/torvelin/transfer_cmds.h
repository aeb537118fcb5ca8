#pragma once
// The commands that move the canonical store in and out: backup (a signed, optionally encrypted
// bundle installed as a crash-safe pair), keygen and keygen-age (the keys bundles use), convert,
// import and export (through an agent's adapter), and the secret, list-secrets and tool commands
// that manage the secret store by hand. All of them work offline on the files their flags name.

#include <istream>
#include <string>
#include <vector>

#include "cmd/torvelin/adapter_builders.h"
#include "cmd/torvelin/command.h"
#include "internal/base/error.h"

namespace torvelin::cli {

// The flag variables of these commands; one process runs one command, so commands share them.
struct TransferFlags {
  std::string Store;        // <home>/.torvelin/store
  std::string SecretsRoot;  // <home>/.torvelin/secrets
  std::string StateDir;     // <home>/.torvelin/state (audit log, tool switches)
  std::string KeysDir;      // <home>/.torvelin/keys
  std::string HomeDir;      // the user's home directory (anonymiser)
  bool Json = false;
  // backup
  bool RespectSyncFlags = true;
  bool IncludeSecrets = false;
  bool Sign = false;
  std::string Key;
  bool Encrypt = false;
  std::string Recipient;
  std::string PassphraseFromEnv;
  bool PassphraseStdin = false;
  bool Unsigned = false;
  std::string Scope;
  std::vector<std::string> Projects;
  bool IncludePendingProjects = true;
  std::string BackupStateDir;  // --state-dir of backup: empty means StateDir
  bool Anonymize = false;
  bool AnonymizeDryRun = false;
  // keygen, keygen-age
  std::string OutPriv, OutPub;        // keygen
  std::string AgeOutPriv, AgeOutPub;  // keygen-age
  // import, convert
  bool Canonical = false;
  std::string To, Out;
  bool Verbose = false;
  bool UnsignedOk = false;
  std::string PubKey, KeyID;  // convert of a signed bundle
  // secret, tool
  std::string Value, FromFile;
  bool Reveal = false;
  std::string Artifact;
  bool Enable = false, Disable = false;
};

void AddBackupCommand(Command& root, TransferFlags& flags);
void AddKeygenCommands(Command& root, TransferFlags& flags);  // keygen and keygen-age
void AddKeygenAgeCommand(Command& root, TransferFlags& flags);
void AddConvertCommands(Command& root, TransferFlags& flags, const AdapterBuilders& builders);
void AddSecretCommands(Command& root, TransferFlags& flags);
void AddToolCommands(Command& root, TransferFlags& flags);

// A project id or artifact id made safe as one folder name: "://", "/", "\\", ":", "*", "?",
// "\"", "<", ">" and "|" each become "_"; "", "." and ".." become "_".
std::string SanitizePathSegment(std::string_view s);
// Points a built-in adapter at home as its home directory, and nothing else: Codex's own home
// (taken from $CODEX_HOME) is cleared so the adapter stays inside home.
void PointAdapterAt(adapter::Adapter& a, const std::string& home);
// Switches a built-in adapter to canonical conversations (Kilo's always are).
void SetCanonicalConversations(adapter::Adapter& a);

// The refusal of a key generator whose private file exists, and the test for one.
base::Error RefuseExistingKey(const std::string& priv_path, std::string_view what);
bool KeyFileExists(const std::string& path);

// The passphrase of --passphrase-stdin from in, which must not be a terminal (is_tty): at most
// 512 bytes, one trailing line feed dropped, not empty. The buffer read is wiped.
base::Result<std::string> ReadBackupPassphrase(std::istream& in, bool is_tty);

}  // namespace torvelin::cli
