// backup: the whole canonical store (optionally with the secret store) as one portable bundle,
// signed by default, optionally encrypted, installed beside its signature as a crash-safe pair;
// or, with --anonymize-dry-run, a count of what the anonymiser would scrub.

#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <ostream>

#include "cmd/torvelin/backup_dest.h"
#include "cmd/torvelin/transfer_cmds.h"
#include "internal/age/encrypt.h"
#include "internal/age/scrypt.h"
#include "internal/anonymize/scrub.h"
#include "internal/audit/recorder.h"
#include "internal/backuppair/pair.h"
#include "internal/base/encoding.h"
#include "internal/base/hash.h"
#include "internal/base/json_record.h"
#include "internal/base/paths.h"
#include "internal/pending/pending.h"
#include "internal/project/registry.h"
#include "internal/tcf/bundle/bundle_export.h"
#include "internal/tcf/bundle/bundle_keys.h"
#include "internal/tcf/bundle/bundle_sign.h"
#include "internal/tcf/core/ids.h"
#include "internal/tcf/core/store.h"
#include "internal/version/version.h"

namespace torvelin::cli {
namespace {

using base::Error;
using base::Errorf;

constexpr base::Duration kDestinationLockTimeout = std::chrono::seconds(30);

// The last link of the bundle chain: counts the bytes, hashes them and writes them to the file.
class CountingFileWriter : public platform::Writer {
 public:
  // Keeps a reference to the file, which must outlive this writer and stays the caller's to sync
  // and close.
  explicit CountingFileWriter(platform::File& file) : file_(file) {}
  Error Write(std::string_view data) override {
    // The write comes first, so the hash and the count take in a block only once the file has
    // accepted it.
    TV_TRY_ERR(file_.Write(data));
    hash_.Update(data);
    count_ += static_cast<int64_t>(data.size());
    return {};
  }
  int64_t Count() const { return count_; }
  // Call this once, after the last Write, because it closes off the running hash.
  base::Sha256Digest Finish() { return hash_.Finish(); }

 private:
  platform::File& file_;
  base::Sha256 hash_;
  int64_t count_ = 0;
};

std::string Hex(const base::Sha256Digest& d) {
  return base::HexEncode(std::span<const uint8_t>(d.data(), d.size()));
}

// What a finished backup reports, either as the --json object or as the lines for a reader. The
// two signing fields stay empty for an unsigned backup.
struct BackupResult {
  bool Anonymized = false;
  std::string BundlePath;
  int64_t Bytes = 0;
  bool Encrypted = false;
  bool IncludesSecrets = false;
  std::string SignaturePath;
  std::string SigningKeyID;
  static constexpr auto Fields() {
    using base::Field;
    using R = BackupResult;
    return std::tuple{Field("anonymized", &R::Anonymized),
                      Field("bundlePath", &R::BundlePath),
                      Field("bytes", &R::Bytes),
                      Field("encrypted", &R::Encrypted),
                      Field("includesSecrets", &R::IncludesSecrets),
                      Field("signaturePath", &R::SignaturePath),
                      Field("signingKeyId", &R::SigningKeyID)};
  }
};

// Runs the scrubber over the JSON text of each listed artifact and its events, and keeps only the
// number of matches per kind. The scrubbed text is dropped and no destination is opened, so this
// path needs no bundle path.
Error RunAnonymizeDryRun(Invocation& inv, const TransferFlags& flags) {
  tcf::Store store(flags.Store);
  TV_TRY_ERR(store.Init());
  std::map<std::string, int64_t> counts;
  const auto scan = [&](std::string_view json) {
    for (const anonymize::Match& m : anonymize::Scrub(json, flags.HomeDir, true, true).Matches) {
      ++counts[m.Kind];
    }
  };
  for (std::string_view kind : {"memory", "skill", "tool", "conversation"}) {
    auto all = store.ListArtifacts(kind);
    if (!all) return Errorf("dry-run list {}: {}", kind, base::W(all.error()));
    for (const tcf::Artifact& a : *all) {
      // The artifact record and its events are scanned separately, so the same address found in
      // the record and in two events counts three times.
      if (auto json = base::EncodeJson(a)) scan(*json);
      auto events = store.ReadEvents(kind, a.ArtifactID);
      // An artifact whose events cannot be read adds only the matches of its own record, whereas a
      // failed listing above ends the run.
      if (!events) continue;
      for (const tcf::Event& ev : *events) {
        if (auto json = base::EncodeJson(ev)) scan(*json);
      }
    }
  }
  inv.Out << "dry-run summary:";
  bool any = false;
  // The summary prints these three kinds in this fixed order and leaves out zero counts. With two
  // paths and one secret it reads "path=2 secret=1".
  for (const char* kind : {"path", "email", "secret"}) {
    if (counts[kind] == 0) continue;
    inv.Out << " " << kind << "=" << counts[kind];
    any = true;
  }
  inv.Out << (any ? "\n" : " no matches\n");
  return {};
}

// Removes the staged files that exist (failures ignored).
void RemoveStaged(const privatefs::Root& root, std::initializer_list<std::string> names) {
  // Empty names are skipped, so a caller can pass the signature's staged name even when the backup
  // has no signature.
  for (const std::string& n : names) {
    if (!n.empty()) (void)root.RemoveRegular(n);
  }
}

// Steps 7 to 10 of a backup run: the encryption recipient, the signing key and the bundle
// options, each refused before anything reaches the destination.
struct Prepared {
  // An empty list means that the bundle is written unencrypted.
  age::RecipientList Recipients;
  // No value means an unsigned backup; RunBackup tests this to decide whether to stage a
  // signature.
  std::optional<tcf::BackupSigningKey> Key;
  tcf::BundleOpts Opts;
};

// Turns the flags into ready recipients, key and bundle options. RunBackup calls it before opening
// the destination and after checking the flag combinations, so it does not repeat those checks.
base::Result<Prepared> Prepare(Invocation& inv, const TransferFlags& flags,
                               const std::string& state_dir) {
  Prepared p;
  if (!flags.Recipient.empty()) {
    TV_ASSIGN_OR_RETURN(age::X25519Recipient r, tcf::LoadAgeRecipient(flags.Recipient));
    p.Recipients.push_back(std::make_shared<age::X25519Recipient>(std::move(r)));
  }
  if (flags.PassphraseStdin) {
    // Only the process's real standard input can count as a terminal. When the invocation reads
    // from another stream, the state of descriptor 0 says nothing about it, so tty is false.
    const bool tty = &inv.In == &std::cin && ::isatty(STDIN_FILENO) == 1;
    TV_ASSIGN_OR_RETURN(std::string pass, ReadBackupPassphrase(inv.In, tty));
    p.Recipients.push_back(std::make_shared<age::ScryptRecipient>(std::move(pass)));
  }
  if (!flags.Unsigned) {
    std::string key_path = flags.Key.empty()
                               ? base::filepath::Join({flags.KeysDir, "backup-signing.ed25519"})
                               : flags.Key;
    auto abs = base::filepath::Abs(key_path);
    if (!abs) return std::unexpected(Errorf("backup signing key: {}", base::W(abs.error())));
    auto key = tcf::LoadOrCreateBackupSigningKey(*abs);
    if (!key) return std::unexpected(Errorf("backup signing key: {}", base::W(key.error())));
    p.Key = std::move(*key);
  }
  p.Opts.TorvelinVersion = std::string(version::kVersion);
  // The secrets root is handed over only on request; an empty SecretsRoot is how these options say
  // that secrets stay out.
  if (flags.IncludeSecrets) p.Opts.SecretsRoot = flags.SecretsRoot;
  p.Opts.RespectSyncFlags = flags.RespectSyncFlags;
  p.Opts.ScopeFilter = flags.Scope;
  p.Opts.ProjectFilter = flags.Projects;
  p.Opts.IncludePending = flags.IncludePendingProjects;
  // Leaving pending projects out needs their IDs, which are worked out from the store and the
  // projects.json registry in the state directory. With the flag set, neither is opened here, so
  // an unreadable registry cannot fail the backup at this step.
  if (!flags.IncludePendingProjects) {
    auto registry = project::NewRegistry(base::filepath::Join({state_dir, "projects.json"}));
    if (!registry)
      return std::unexpected(Errorf("backup: project registry: {}", base::W(registry.error())));
    tcf::Store store(flags.Store);
    TV_TRY(store.Init());
    TV_ASSIGN_OR_RETURN(std::vector<pending::Project> projects,
                        pending::List(&store, registry->get()));
    for (const pending::Project& pr : projects) p.Opts.PendingIDs.insert(pr.ID);
  }
  if (flags.Anonymize) {
    p.Opts.Anonymize = true;
    p.Opts.AnonymizeHomeDir = flags.HomeDir;
    // Anonymizing wins over including secrets, so the root set above is cleared again. This block
    // must therefore come after that assignment. The warning goes to the error stream, which keeps
    // --json output parseable.
    if (!p.Opts.SecretsRoot.empty()) {
      inv.Err << "warning: --anonymize disables --include-secrets\n";
      p.Opts.SecretsRoot.clear();
    }
  }
  return p;
}

// Writes the bundle (through the encryptor when there is a recipient) into a staged file of
// the destination; returns the staged name, its size and digest.
struct StagedBundle {
  std::string Name;
  int64_t Bytes = 0;
  base::Sha256Digest Digest{};
};

// Data flows from tcf::Bundle through the optional encryptor into the counting writer and then the
// file. Since the counting writer sits last, the size and digest describe the bytes on disk, which
// are the encrypted ones when there is a recipient.
base::Result<StagedBundle> StageBundle(const privatefs::Root& root, tcf::Store& store,
                                       const Prepared& p) {
  // The temporary file is created in the destination folder itself, under the same root that
  // Install later works on.
  TV_ASSIGN_OR_RETURN(privatefs::TempFile tmp, root.CreateTemp(".", backuppair::kDataTempPrefix));
  StagedBundle out;
  out.Name = tmp.Rel;
  CountingFileWriter sink(tmp.File);
  // For failures while the file is still open: it closes the file, then removes it, and hands the
  // error back. The failed Close further down removes the file without this helper, so that it is
  // not closed twice.
  const auto fail = [&](Error err) -> base::Result<StagedBundle> {
    (void)tmp.File.Close();
    RemoveStaged(root, {out.Name});
    return std::unexpected(std::move(err));
  };
  std::unique_ptr<age::EncryptWriter> enc;
  if (!p.Recipients.empty()) {
    auto made = age::Encrypt(sink, p.Recipients);
    if (!made) return fail(made.error());
    enc = std::move(*made);
  }
  // Without an encryptor the bundle goes straight to the sink; with one, the encryptor has already
  // been given the sink as its output.
  platform::Writer& head = enc ? static_cast<platform::Writer&>(*enc) : sink;
  if (Error err = tcf::Bundle(store, head, p.Opts)) return fail(err);
  if (enc) {
    // Closing the encryptor writes age's final chunk, without which the file would not decrypt
    // completely. It has to come before the sync, and before the count and digest are taken, or
    // they would miss those last bytes.
    if (Error err = enc->Close()) return fail(err);
  }
  // The contents are forced to disk while the file still has its temporary name, before Install is
  // given it.
  if (Error err = tmp.File.Sync()) return fail(err);
  if (Error err = tmp.File.Close()) {
    RemoveStaged(root, {out.Name});
    return std::unexpected(err);
  }
  out.Bytes = sink.Count();
  out.Digest = sink.Finish();
  return out;
}

base::Result<std::string> StageSignature(const privatefs::Root& root, const std::string& record) {
  TV_ASSIGN_OR_RETURN(privatefs::TempFile tmp, root.CreateTemp(".", backuppair::kSigTempPrefix));
  Error err = tmp.File.Write(record);
  if (!err) err = tmp.File.Sync();
  // Close runs even after a failed write or sync, so the file is not left open, but its error is
  // kept only if nothing failed earlier. The caller thus sees the first cause.
  if (Error close = tmp.File.Close(); !err) err = close;
  if (err) {
    RemoveStaged(root, {tmp.Rel});
    return std::unexpected(err);
  }
  return tmp.Rel;
}

// Checks the flags, prepares keys and options, opens and recovers the destination, stages the
// bundle and its signature, records an audit intent and finally installs the pair. Until Install,
// new bytes exist only under temporary names, and a failed step after staging removes them.
Error RunBackup(Invocation& inv, const TransferFlags& flags) {
  if (flags.AnonymizeDryRun) return RunAnonymizeDryRun(inv, flags);
  // The command accepts zero or one argument because the dry run above takes no path, so the exact
  // count is enforced here.
  if (inv.Args.size() != 1) {
    return base::NewError("backup requires exactly one bundle-path argument");
  }
  if (flags.Unsigned && flags.Sign) {
    return base::NewError("--unsigned and --sign are mutually exclusive");
  }
  if (!flags.PassphraseFromEnv.empty()) {
    return base::NewError(
        "--passphrase-from-env is disabled because environment variables expose secrets; use "
        "--passphrase-stdin");
  }
  const bool has_recipient = !flags.Recipient.empty();
  // The two values are equal when both or neither were given, so one comparison refuses both
  // cases.
  if (flags.Encrypt && has_recipient == flags.PassphraseStdin) {
    return base::NewError("--encrypt requires exactly one of --recipient or --passphrase-stdin");
  }
  if (!flags.Encrypt && (has_recipient || flags.PassphraseStdin)) {
    return base::NewError("--recipient/--passphrase-stdin require --encrypt");
  }
  const std::string state_dir =
      flags.BackupStateDir.empty() ? flags.StateDir : flags.BackupStateDir;
  TV_ASSIGN_OR_RETURN_ERR(std::string abs_state, base::filepath::Abs(state_dir));
  audit::FileRecorder recorder(base::filepath::Join({abs_state, "audit"}));
  // The choice to go unsigned is recorded before any bundle work, and a failure to record it ends
  // the run.
  if (flags.Unsigned) {
    audit::Event ev;
    ev.Code = "bundle.unsigned_acknowledged";
    ev.Outcome = "success";
    TV_ASSIGN_OR_RETURN_ERR(audit::Field command, audit::SafeID("command", "backup"));
    ev.FieldList.push_back(std::move(command));
    if (Error err = recorder.Record(base::Background(), std::move(ev))) {
      return Errorf("backup: record unsigned acknowledgement: {}", base::W(err));
    }
  }
  TV_ASSIGN_OR_RETURN_ERR(Prepared prepared, Prepare(inv, flags, abs_state));

  // For "/b/x.tar.gz" the folder is "/b" and the name "x.tar.gz", so the signature becomes
  // "x.tar.gz.sig" beside it.
  TV_ASSIGN_OR_RETURN_ERR(std::string bundle_path, base::filepath::Abs(inv.Args[0]));
  const std::string folder = base::filepath::Dir(bundle_path);
  const std::string name = base::filepath::Base(bundle_path);
  TV_ASSIGN_OR_RETURN_ERR(BackupDestination dest,
                          OpenBackupDestination(folder, name, kDestinationLockTimeout));
  // This refers into dest, so dest must stay in scope until the install is done.
  const privatefs::Root& root = dest.Root;
  // Recovery has to come before the two existence checks below, because settling an earlier
  // interrupted install can change which files are there. HadData and HadSig would otherwise
  // describe an outdated state.
  TV_TRY_ERR(backuppair::Recover(root, backuppair::JournalName(name), &recorder));
  auto had_data = backuppair::RegularExists(root, name);
  if (!had_data) return Errorf("backup destination: {}", base::W(had_data.error()));
  auto had_sig = backuppair::RegularExists(root, name + ".sig");
  if (!had_sig) return Errorf("backup signature destination: {}", base::W(had_sig.error()));

  tcf::Store store(flags.Store);
  TV_TRY_ERR(store.Init());
  TV_ASSIGN_OR_RETURN_ERR(StagedBundle bundle, StageBundle(root, store, prepared));
  backuppair::Staged staged;
  staged.BundleName = name;
  staged.DataTemp = bundle.Name;
  staged.HadData = *had_data;
  staged.HadSig = *had_sig;
  staged.DataDigest = Hex(bundle.Digest);
  if (prepared.Key) {
    // The digest signed is the one taken as the file was written, so the bundle is not read again
    // and an encrypted backup is signed over its encrypted bytes.
    auto record = tcf::SignDigest(prepared.Key->PrivateKey, bundle.Digest);
    if (!record) {
      RemoveStaged(root, {bundle.Name});
      return record.error();
    }
    auto sig = StageSignature(root, *record);
    if (!sig) {
      RemoveStaged(root, {bundle.Name});
      return sig.error();
    }
    // Without a key, SigTemp and SigDigest both stay empty. The digest covers the text of the
    // signature record, not the bundle.
    staged.SigTemp = *sig;
    staged.SigDigest = base::Sha256Hex(*record);
  }
  // The same ID goes into the audit intent and into staged, which ties the install to its intent.
  staged.AuditTransactionID = tcf::NewID();
  audit::Event intent;
  intent.Code = "backup.created";
  intent.Outcome = "pending";
  intent.FieldList.push_back(audit::Count("bytes", static_cast<uint64_t>(bundle.Bytes)));
  // The pending record is written before Install is called, so an install is not attempted without
  // one. If it cannot be written, both staged files are removed.
  if (Error err = recorder.BeginTransaction(base::Background(), staged.AuditTransactionID,
                                            std::move(intent))) {
    RemoveStaged(root, {staged.DataTemp, staged.SigTemp});
    return Errorf("backup: persist audit intent: {}", base::W(err));
  }
  // From this call on, the staged files are Install's concern; a failure is returned without
  // removing them here.
  TV_TRY_ERR(backuppair::Install(root, staged, &recorder));

  BackupResult result;
  result.Anonymized = flags.Anonymize;
  result.BundlePath = bundle_path;
  result.Bytes = bundle.Bytes;
  result.Encrypted = flags.Encrypt;
  // Repeats the rule from Prepare: asking for both secrets and anonymizing yields a bundle without
  // secrets, and the result must say so.
  result.IncludesSecrets = flags.IncludeSecrets && !flags.Anonymize;
  if (prepared.Key) {
    result.SignaturePath = bundle_path + ".sig";
    result.SigningKeyID = Hex(prepared.Key->KeyID);
  }
  // With --json the object is the only thing written after the install; this returns before the
  // unsigned warning too.
  if (flags.Json) {
    TV_ASSIGN_OR_RETURN_ERR(std::string text, base::EncodeJson(result));
    inv.Out << text << "\n";
    return {};
  }
  inv.Out << "wrote " << result.BundlePath << " (" << result.Bytes << " bytes)\n";
  if (prepared.Key) {
    inv.Out << "wrote signature " << result.SignaturePath << " (key " << result.SigningKeyID
            << ")\n";
  } else {
    inv.Err << "warning: unsigned backup explicitly requested\n";
  }
  return {};
}

}  // namespace

void AddBackupCommand(Command& root, TransferFlags& flags) {
  // The handler reads flags by reference when it runs, after parsing has filled them in, so flags
  // must outlive root.
  Command& c = root.Add(
      "backup <bundle-path>", "Export the entire canonical store to a portable .tar.gz bundle",
      ArgRule::Range(0, 1), [&flags](Invocation& inv) { return RunBackup(inv, flags); });
  c.Long =
      "Export the entire canonical store to a portable .tar.gz bundle, for backup, transfer to "
      "another machine and `torvelin restore`.\n\n"
      "Secrets are left out unless --include-secrets is given. Every backup is signed with the "
      "backup signing key (a detached <bundle>.sig) unless --unsigned is given. --encrypt wraps "
      "the bundle in the age format, for an X25519 recipient (--recipient) or an scrypt "
      "passphrase (--passphrase-stdin); when both encryption and signing are used the signature "
      "covers the encrypted bytes, so restore verifies first, then decrypts.";
  FlagSet& f = c.Flags();
  f.String("store", &flags.Store, "Canonical store root directory");
  f.String("secrets-root", &flags.SecretsRoot,
           "Secrets store root (only walked if --include-secrets is set)");
  f.Bool("respect-sync-flags", &flags.RespectSyncFlags,
         "When --include-secrets is set, bundle only global-name secrets whose "
         ".meta/<name>.json sidecar has syncEnabled=true. Pass --respect-sync-flags=false to "
         "bundle every secret unconditionally.");
  f.Bool("include-secrets", &flags.IncludeSecrets,
         "Include the secrets store in the bundle (default: false)");
  // Signing is already the default, so in this command the flag only serves the check that refuses
  // it together with --unsigned.
  f.Bool("sign", &flags.Sign, "Write a detached <bundle>.sig signature next to the bundle");
  f.String("key", &flags.Key, "Ed25519 private key path (required with --sign)");
  f.Bool("encrypt", &flags.Encrypt,
         "Encrypt the bundle in place with age (X25519 recipient or scrypt passphrase)");
  f.String("recipient", &flags.Recipient,
           "Path to age recipient file (mutually exclusive with --passphrase-from-env)");
  // A nonempty value is refused by RunBackup with a pointer to --passphrase-stdin; the variable it
  // names is not read.
  f.String("passphrase-from-env", &flags.PassphraseFromEnv,
           "Read scrypt passphrase from this env var (mutually exclusive with --recipient)");
  f.Bool("passphrase-stdin", &flags.PassphraseStdin,
         "Read an age scrypt passphrase from non-terminal stdin");
  f.Bool("unsigned", &flags.Unsigned, "Explicitly create an unsigned backup");
  f.String("scope", &flags.Scope,
           "Only include artifacts of this scope kind (global / project / namespace). Empty = no "
           "filter.");
  f.StringList("project", &flags.Projects,
               "Only include artifacts whose Project.ID matches one of these (repeatable; "
               "comma-separated also accepted).");
  f.Bool("include-pending-projects", &flags.IncludePendingProjects,
         "Include project-scope artifacts whose project isn't currently linked on this device. "
         "Default true.");
  // Bound to BackupStateDir, not StateDir. Left empty, it falls back to flags.StateDir, and the
  // chosen directory also receives the audit records.
  f.String("state-dir", &flags.BackupStateDir,
           "daemon state directory (for resolving the pending-projects registry when "
           "--include-pending-projects=false). Default: ~/.torvelin/state");
  f.Bool("anonymize", &flags.Anonymize,
         "Strip PII from bundle payloads: $HOME→~, emails, common secret patterns (mutually "
         "exclusive with --include-secrets)");
  f.Bool("anonymize-dry-run", &flags.AnonymizeDryRun,
         "Scan the store and print what --anonymize would scrub, but don't write a bundle");
  f.Bool("json", &flags.Json,
         "Emit a machine-readable JSON result (suppresses the human note/wrote lines)");
}

}  // namespace torvelin::cli
