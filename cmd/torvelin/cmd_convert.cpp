// convert: a whole bundle restored into a private staging store (never the user's) and written
// through one agent's adapter into a native file tree under --out, with a report of what was
// written and what was skipped and why.

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <ostream>

#include "cmd/torvelin/bundle_cmds.h"
#include "cmd/torvelin/transfer_cmds.h"
#include "internal/adapter/errors.h"
#include "internal/adapter/opaque.h"
#include "internal/agents/registry.h"
#include "internal/base/file_util.h"
#include "internal/base/paths.h"
#include "internal/base/text.h"
#include "internal/mcp/canonical.h"
#include "internal/secrets/store.h"
#include "internal/tcf/bundle/bundle_open.h"
#include "internal/tcf/bundle/bundle_restore.h"
#include "internal/tcf/core/store.h"

namespace torvelin::cli {

using base::Error;
using base::Errorf;

// Makes one path segment out of an arbitrary identifier. Different inputs can give the same
// result: "a/b" and "a:b" both become "a_b", so the segment cannot be turned back into the
// identifier.
std::string SanitizePathSegment(std::string_view s) {
  static constexpr std::string_view kPatterns[] = {"://", "/",  "\\", ":", "*",
                                                   "?",   "\"", "<",  ">", "|"};
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    bool replaced = false;
    for (std::string_view p : kPatterns) {
      if (s.substr(i).starts_with(p)) {
        out += '_';
        i += p.size();
        replaced = true;
        break;
      }
    }
    // This runs only when no pattern matched at i. A matched pattern has already moved i past
    // itself, so each pass consumes at least one byte and the loop ends.
    if (!replaced) out += s[i++];
  }
  // These results would name no entry of their own when joined to a parent: an empty segment or
  // "." is the parent itself, and ".." climbs out of it.
  if (out.empty() || out == "." || out == "..") return "_";
  return out;
}

// Goes through the agent registry because the base adapter type has no common setter for its home.
// An adapter that is not registered, or whose agent has no such hook, is left as it was and the
// caller is not told.
void PointAdapterAt(adapter::Adapter& a, const std::string& home) {
  const agents::Agent* agent = agents::Find(a.Name());
  if (agent != nullptr && agent->PointAtHome != nullptr) agent->PointAtHome(a, home);
}

// Switches the adapter to canonical conversations through the same kind of optional registry hook.
// Without the hook the call does nothing, so --canonical gives no error for such an adapter.
void SetCanonicalConversations(adapter::Adapter& a) {
  const agents::Agent* agent = agents::Find(a.Name());
  if (agent != nullptr && agent->SetCanonicalConversations != nullptr) {
    agent->SetCanonicalConversations(a, true);
  }
}

namespace {

struct Row {
  tcf::Artifact Artifact;
  std::string Text;  // the path written, or the reason for the skip
};

// Filled by ConvertOne and ExportOne, printed by RunConvert. OutDir is the temporary tree while
// artifacts are being written and becomes the final --out path only after the rename.
struct ConvertReport {
  std::string OutDir;
  std::string Adapter;
  std::vector<Row> Exported;
  std::vector<Row> Skipped;
  // Here Text holds the secret names, separated by spaces. The row comes on top of the artifact's
  // own one: a tool listed here is also recorded as exported or skipped.
  std::vector<Row> WithoutSecrets;  // tools written with the secrets the bundle lacks left empty
};

// The staging folder of one run, removed with everything in it when the run ends.
class StagingDir {
 public:
  ~StagingDir() {
    // An empty path means that Make never succeeded or that Keep gave the folder away; in both
    // cases there is nothing to remove.
    if (path_.empty()) return;
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of a destructor; the
    // failure itself is ignored.
    std::filesystem::remove_all(path_, ec);
  }
  // A new folder in TMPDIR, or beside beside when it is given.
  Error Make(const std::string& beside = "") {
    const char* t = ::getenv("TMPDIR");
    // With beside set, the folder becomes a hidden sibling: "/w/out" gives
    // "/w/.out.converting-XXXXXX". Sharing the parent keeps both names on one filesystem, which
    // the later rename needs. Without it, an unset or empty TMPDIR falls back to /tmp.
    std::string tmpl =
        beside.empty()
            ? std::string(t != nullptr && *t != '\0' ? t : "/tmp") + "/torvelin-convert-XXXXXX"
            : base::filepath::Join({base::filepath::Dir(beside),
                                    "." + base::filepath::Base(beside) + ".converting-XXXXXX"});
    // mkdtemp replaces the X characters inside tmpl itself, so the buffer must be writable and
    // holds the real name afterwards. path_ is set only after success, so a failed Make leaves the
    // destructor nothing to delete.
    if (::mkdtemp(tmpl.data()) == nullptr) {
      return Errorf("stage: {}", base::W(base::PathError("mkdtemp", tmpl, errno)));
    }
    path_ = tmpl;
    return {};
  }
  const std::string& Path() const { return path_; }
  // Hands the folder over to the caller: it is no longer removed.
  void Keep() { path_.clear(); }

 private:
  std::string path_;
};

// Why an adapter cannot write a conversation as a file of its own, or "" when it can.
std::string ConversationFileRefusal(const std::string& adapter_name) {
  // An adapter missing from the registry yields "", which ConvertOne reads as permission to write
  // the conversation.
  const agents::Agent* agent = agents::Find(adapter_name);
  return agent != nullptr ? std::string(agent->ConversationFileRefusal) : std::string();
}

Error MkdirOrFail(const std::string& dir, mode_t mode) {
  if (Error err = base::MkdirAll(dir, mode)) return Errorf("mkdir {}: {}", dir, base::W(err));
  return {};
}

// The context folder of a non-global artifact ("" for a global one).
base::Result<std::string> ContextDirFor(const std::string& out, const tcf::Artifact& a) {
  // An artifact without a scope is treated as global. The empty string is a valid answer here,
  // distinct from the error returned for an unknown scope.
  if (a.Scope.empty() || a.Scope == tcf::kScopeGlobal) return std::string();
  if (a.Scope == tcf::kScopeProject) {
    // A project ID such as "host/a/b" ends up in projects/host_a_b. Project artifacts that carry
    // no ID all share projects/_unknown.
    const std::string id = a.Project && !a.Project->ID.empty() ? SanitizePathSegment(a.Project->ID)
                                                               : std::string("_unknown");
    return base::filepath::Join({out, "projects", id});
  }
  if (a.Scope == tcf::kScopeNamespace) {
    // The folder is named after the artifact ID, so each namespace-scoped artifact gets a context
    // of its own.
    return base::filepath::Join({out, "namespaces", SanitizePathSegment(a.ArtifactID)});
  }
  // ConvertOne turns this error into a skipped row, so one artifact with an unfamiliar scope does
  // not end the conversion.
  return std::unexpected(Errorf("unknown scope {}", base::Quote(a.Scope)));
}

// Sorts the adapter's outcome into three: a tombstoned artifact becomes a skipped row and counts
// as success, any other error is returned and ends the whole run, and only a completed export is
// recorded as written. The tombstone test has to come before the general error test, or one
// redacted artifact would abort the conversion.
Error ExportOne(adapter::Adapter& ad, tcf::Store& store, const tcf::Artifact& a,
                const std::string& path, ConvertReport& report) {
  Error err = ad.Export(base::Background(), store, a.ArtifactID, path);
  if (base::Is(err, adapter::ErrArtifactTombstoned)) {
    report.Skipped.push_back({a, "tombstoned (last event is a redaction)"});
    return {};
  }
  if (err) return Errorf("export {}/{}: {}", a.Kind, a.ArtifactID, base::W(err));
  report.Exported.push_back({a, path});
  return {};
}

// The secrets a tool artifact's servers refer to that the staged secret store does not hold (a
// bundle made without --include-secrets): each is stored empty, so that the servers are written
// with those values left out. Their names, sorted. Every name the servers refer to may travel
// into the converted tree: the staged store is this run's own copy of the bundle, and the tree
// the user asked for is made of what the bundle holds.
base::Result<std::vector<std::string>> LeaveOutMissingSecrets(const tcf::Store& store,
                                                              const std::string& secrets_root,
                                                              const tcf::Artifact& a) {
  // Also the result when the payload cannot be replayed or decoded: an empty list then means that
  // nothing was staged, not that every secret was found.
  std::vector<std::string> missing;
  auto replayed = adapter::ReplayToolPayload(store, a.ArtifactID);
  if (!replayed) return missing;  // the export reports it
  auto set = mcp::Decode(replayed->Content);
  if (!set) return missing;
  std::vector<std::string> names;
  // Collects a name only when the value is a secret reference; literal values are ignored.
  auto note = [&](const std::string& value) {
    std::string name;
    if (mcp::IsSecretRef(value, &name)) names.push_back(std::move(name));
  };
  // References can sit in two places: the server's environment values, and the string members of
  // its header objects, which are kept as raw JSON in Other. A header member that is absent or not
  // an object is passed over.
  for (const auto& [server_name, server] : set->Servers) {
    for (const auto& [key, value] : server.Env) note(value);
    for (std::string_view member : mcp::kHeaderMembers) {
      auto it = server.Other.find(std::string(member));
      if (it == server.Other.end() || !it->second.IsObject()) continue;
      for (const base::JsonMember& m : it->second.Members()) {
        if (m.Value.IsString()) note(m.Value.AsString());
      }
    }
  }
  std::sort(names.begin(), names.end());
  // unique drops only neighbouring duplicates, hence the sort before it. A secret used by two
  // servers is then staged and reported once.
  names.erase(std::unique(names.begin(), names.end()), names.end());
  secrets::Store secrets(secrets_root);
  for (const std::string& name : names) {
    if (!secrets.Get(a.ArtifactID, name)) {
      if (Error err = secrets.Put(a.ArtifactID, name, "")) {
        return std::unexpected(Errorf("stage secret {}: {}", name, base::W(err)));
      }
      missing.push_back(name);
    }
    // Done for every referenced name, both those the bundle supplied and those just stored empty,
    // so it stays outside the branch above.
    if (Error err = secrets.AddUsedByTool(name, a.ArtifactID)) {
      return std::unexpected(Errorf("stage secret {}: {}", name, base::W(err)));
    }
    if (Error err = secrets.SetSyncEnabled(name, true)) {
      return std::unexpected(Errorf("stage secret {}: {}", name, base::W(err)));
    }
  }
  return missing;
}

// Picks the route for one artifact. Whatever the adapter cannot place becomes a skipped row and
// returns success; an error from here means that the run itself cannot go on, and RunConvert stops
// at it.
Error ConvertOne(adapter::Adapter& ad, tcf::Store& store, const tcf::Artifact& a,
                 const std::string& secrets_root, ConvertReport& report) {
  if (a.Kind == tcf::kKindTool) {
    TV_ASSIGN_OR_RETURN_ERR(std::vector<std::string> missing,
                            LeaveOutMissingSecrets(store, secrets_root, a));
    if (!missing.empty()) {
      std::string names;
      for (const std::string& n : missing) names += (names.empty() ? "" : " ") + n;
      report.WithoutSecrets.push_back({a, names});
    }
  }
  const std::string& out = report.OutDir;
  if (a.Kind == tcf::kKindConversation) {
    // Asked before the folder is made, so an adapter that refuses conversations leaves no empty
    // conversations folder in the tree.
    if (std::string why = ConversationFileRefusal(ad.Name()); !why.empty()) {
      report.Skipped.push_back({a, why});
      return {};
    }
    const std::string dir = base::filepath::Join({out, "conversations"});
    TV_TRY_ERR(MkdirOrFail(dir, 0755));
    return ExportOne(ad, store, a, base::filepath::Join({dir, a.ArtifactID + ".jsonl"}), report);
  }
  auto context = ContextDirFor(out, a);
  if (!context) {
    report.Skipped.push_back({a, context.error().Message()});
    return {};
  }
  // There are three outcomes: an error, a success holding no path because the adapter has no place
  // for this kind, and a path. The first two are reported as skips with different reasons.
  auto path = ad.NativePath(a, *context);
  if (!path) {
    report.Skipped.push_back({a, "NativePath: " + path.error().Message()});
    return {};
  }
  if (!path->has_value()) {
    report.Skipped.push_back({a, ad.Name() + " adapter does not support kind=" + a.Kind});
    return {};
  }
  TV_TRY_ERR(MkdirOrFail(base::filepath::Dir(**path), 0755));
  return ExportOne(ad, store, a, **path, report);
}

// The suffixes come off in this order, so "mem.tar.gz" for codex gives "mem-codex", while
// "mem.tgz" keeps its ending and gives "mem.tgz-codex". The bundle's folder is dropped, so the
// result is a bare relative name.
std::string DefaultOutDir(const std::string& bundle, const std::string& adapter_name) {
  std::string base = base::filepath::Base(bundle);
  if (base.ends_with(".gz")) base.resize(base.size() - 3);
  if (base.ends_with(".tar")) base.resize(base.size() - 4);
  return base + "-" + adapter_name;
}

// Whether dir is missing or an empty folder.
bool MissingOrEmpty(const std::string& dir) {
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::symlink_status(dir, ec))) return true;
  // symlink_status does not follow links, so a symbolic link counts as occupied even when it
  // points to an empty folder. is_empty reports a failure through ec, which is why ec is tested
  // after it.
  return std::filesystem::is_directory(std::filesystem::symlink_status(dir, ec)) &&
         std::filesystem::is_empty(dir, ec) && !ec;
}

// Works in two temporary folders: the bundle is restored into one, the native tree is built in the
// other, and only the finished tree is renamed to --out. Any early return lets both destructors
// clean up.
Error RunConvert(Invocation& inv, const TransferFlags& flags, const AdapterBuilders& builders) {
  // Tells a flag that was not given from one given with an empty value; each has its own message.
  if (!inv.Cmd.FlagChanged("to")) return base::NewError("required flag(s) \"to\" not set");
  if (flags.To.empty()) return base::NewError("--to is required");
  const std::string& bundle = inv.Args[0];
  auto out = base::filepath::Abs(flags.Out.empty() ? DefaultOutDir(bundle, flags.To) : flags.Out);
  if (!out) return Errorf("--out: {}", base::W(out.error()));
  // The tree is made aside and put in place whole: a failure leaves no part of it at --out.
  if (!MissingOrEmpty(*out)) {
    return Errorf("--out {} already holds files: name a new or empty folder", *out);
  }
  TV_TRY_ERR(MkdirOrFail(base::filepath::Dir(*out), 0755));
  StagingDir tree;
  TV_TRY_ERR(tree.Make(*out));
  // mkdtemp creates the folder with mode 0700, but this one becomes the user's output folder, so
  // it gets the same 0755 as the folders made inside it.
  if (::chmod(tree.Path().c_str(), 0755) != 0) {
    return Errorf("stage: {}", base::W(base::PathError("chmod", tree.Path(), errno)));
  }

  // A signed bundle is verified against the pinned key; an unsigned one needs --unsigned-ok.
  BundleReadFlags trust;
  trust.UnsignedOK = flags.UnsignedOk;
  trust.PubKey = flags.PubKey;
  trust.KeyID = flags.KeyID;
  static constexpr BundleTrustTexts kTexts{
      .InspectPrefix = "restore bundle: inspect signature",
      .Unsigned = "restore bundle: bundle is unsigned: pass --unsigned-ok to acknowledge",
      .NeedsKey = "restore bundle: signed bundles require --pubkey PATH and --key-id SHA256",
      .BadKeyID = "restore bundle: --key-id must be exactly 64 hexadecimal characters",
  };
  tcf::RestoreOptions opts;
  std::string sig_path;
  // Only --unsigned-ok on its own takes this branch, and sig_path then stays empty. Giving either
  // key flag as well sends the decision to DecideBundleTrust.
  if (flags.UnsignedOk && flags.PubKey.empty() && flags.KeyID.empty()) {
    opts.UnsignedOK = true;  // read as unsigned, whatever signature lies beside it
  } else {
    TV_ASSIGN_OR_RETURN_ERR(sig_path, DecideBundleTrust(bundle, trust, false, kTexts, &opts));
  }

  // Never handed over with Keep, so the restored store and the staged secrets are deleted on
  // success as well as on failure. They live apart from the output tree and are not renamed along
  // with it.
  StagingDir stage;
  TV_TRY_ERR(stage.Make());
  const std::string stage_secrets = base::filepath::Join({stage.Path(), "secrets"});
  tcf::Store store(base::filepath::Join({stage.Path(), "store"}));
  if (Error err = store.Init()) return Errorf("init stage store: {}", base::W(err));
  {
    // The bundle is committed only after VerifySemantic succeeds. The enclosing block ends the
    // opened bundle's lifetime before the store is listed and exported from.
    auto opened = tcf::OpenValidatedBundleFile(
        bundle, sig_path, tcf::BundleTarget{&store, stage_secrets}, std::move(opts));
    if (!opened) return Errorf("restore bundle: {}", base::W(opened.error()));
    if (Error err = (*opened)->VerifySemantic(true)) {
      return Errorf("restore bundle: {}", base::W(err));
    }
    if (Error err = (*opened)->Commit()) return Errorf("restore bundle: {}", base::W(err));
  }

  const std::string global = base::filepath::Join({tree.Path(), "global"});
  TV_TRY_ERR(MkdirOrFail(global, 0755));
  // The adapter gets the staged secrets root, the same one that LeaveOutMissingSecrets fills, and
  // not the root from the flags.
  TV_ASSIGN_OR_RETURN_ERR(std::unique_ptr<adapter::Adapter> ad,
                          BuildAdapter(builders, flags.To, stage_secrets));
  // Global artifacts have an empty context folder, so the adapter's home decides where they land.
  // It must point into the tree before the first ConvertOne call.
  PointAdapterAt(*ad, global);

  ConvertReport report;
  report.OutDir = tree.Path();
  report.Adapter = ad->Name();
  for (std::string_view kind :
       {tcf::kKindMemory, tcf::kKindSkill, tcf::kKindTool, tcf::kKindConversation}) {
    auto all = store.ListArtifacts(kind);
    if (!all) return Errorf("list {}: {}", kind, base::W(all.error()));
    for (const tcf::Artifact& a : *all) {
      TV_TRY_ERR(ConvertOne(*ad, store, a, stage_secrets, report));
    }
  }
  // Checked again because the conversion took time. If files appeared at --out meanwhile, nothing
  // is removed and the rename fails on the non-empty folder, leaving them untouched. A failed
  // removal is not reported here; the rename shows it.
  if (MissingOrEmpty(*out)) {
    std::error_code ec;
    std::filesystem::remove(*out, ec);
  }
  if (::rename(tree.Path().c_str(), out->c_str()) != 0) {
    return Errorf("put the tree in place: {}", base::W(base::PathError("rename", *out, errno)));
  }
  // Only after a successful rename. Keep clears the stored path, so the old prefix needed below is
  // taken from report.OutDir, which still names the temporary tree.
  tree.Keep();
  // The rows name the paths where the tree now is.
  const std::string staged_prefix = report.OutDir;
  for (Row& r : report.Exported) {
    // For example, "/w/.out.converting-Ab12Cd/global/f" becomes "/w/out/global/f". Skipped rows
    // need no such change, since their text is a reason and not a path.
    if (r.Text.starts_with(staged_prefix)) r.Text = *out + r.Text.substr(staged_prefix.size());
  }
  report.OutDir = *out;
  inv.Out << "convert: " << report.Adapter << " adapter → " << report.OutDir << "\n";
  inv.Out << "  exported: " << report.Exported.size() << "\n";
  inv.Out << "  skipped:  " << report.Skipped.size() << "\n";
  if (flags.Verbose) {
    for (const Row& r : report.Exported) {
      inv.Out << "  + " << r.Artifact.Kind << " " << r.Artifact.ArtifactID << " → " << r.Text
              << "\n";
    }
  }
  // Skips and missing secrets are printed even without --verbose, and neither changes the result:
  // a run that skipped every artifact still succeeds.
  for (const Row& r : report.Skipped) {
    inv.Out << "  - " << r.Artifact.Kind << " " << r.Artifact.ArtifactID << ": " << r.Text << "\n";
  }
  for (const Row& r : report.WithoutSecrets) {
    inv.Out << "  ! tool " << r.Artifact.ArtifactID
            << ": written without the secrets the bundle does not hold (left empty: " << r.Text
            << "); a bundle made with --include-secrets carries them\n";
  }
  return {};
}

// Unlike RunConvert, this works directly on the store and secrets root named by the flags. The
// canonical switch has to be set before Import runs; the resulting artifact IDs are printed one to
// a line.
Error RunImport(Invocation& inv, const TransferFlags& flags, const AdapterBuilders& builders) {
  tcf::Store store(flags.Store);
  TV_TRY_ERR(store.Init());
  TV_ASSIGN_OR_RETURN_ERR(std::unique_ptr<adapter::Adapter> ad,
                          BuildAdapter(builders, inv.Args[0], flags.SecretsRoot));
  if (flags.Canonical) SetCanonicalConversations(*ad);
  TV_ASSIGN_OR_RETURN_ERR(std::vector<std::string> ids,
                          ad->Import(base::Background(), store, inv.Args[1]));
  for (const std::string& id : ids) inv.Out << id << "\n";
  return {};
}

Error RunExport(Invocation& inv, const TransferFlags& flags, const AdapterBuilders& builders) {
  tcf::Store store(flags.Store);
  TV_TRY_ERR(store.Init());
  TV_ASSIGN_OR_RETURN_ERR(std::unique_ptr<adapter::Adapter> ad,
                          BuildAdapter(builders, inv.Args[0], flags.SecretsRoot));
  Error err = ad->Export(base::Background(), store, inv.Args[1], inv.Args[2]);
  // A redacted artifact is no failure: the note goes to the error stream, standard output stays
  // empty and the command succeeds.
  if (base::Is(err, adapter::ErrArtifactTombstoned)) {
    inv.Err << "skipped " << inv.Args[1] << " (tombstoned/redacted)\n";
    return {};
  }
  TV_TRY_ERR(err);
  inv.Out << "wrote: " << inv.Args[2] << "\n";
  return {};
}

}  // namespace

// The handlers stored in the command tree refer to flags and builders without copying them, so
// both must outlive root. All three commands bind their options to the same TransferFlags object.
void AddConvertCommands(Command& root, TransferFlags& flags, const AdapterBuilders& builders) {
  const AdapterBuilders* b = &builders;
  Command& imp = root.Add(
      "import <adapter> <path>", "Import a native agent file or DB into the canonical store",
      ArgRule::Exactly(2), [&flags, b](Invocation& inv) { return RunImport(inv, flags, *b); });
  imp.Flags().String("store", &flags.Store, "Canonical store root directory");
  imp.Flags().String("secrets-root", &flags.SecretsRoot, "Secrets store root directory");
  imp.Flags().Bool("canonical", &flags.Canonical,
                   "For conversation imports: encode as tcf.conversation.v1 (structured event "
                   "log) instead of the legacy opaque format. Supported by the claude-code, "
                   "codex, hermes, and openclaw adapters; Kilo DB imports are always canonical.");

  Command& exp = root.Add(
      "export <adapter> <artifact-id> <dest-path>",
      "Export a Claude Code or Codex artifact (memory, skill, conversation, or tool) to a native "
      "file",
      ArgRule::Exactly(3), [&flags, b](Invocation& inv) { return RunExport(inv, flags, *b); });
  exp.Flags().String("store", &flags.Store, "Canonical store root directory");
  exp.Flags().String("secrets-root", &flags.SecretsRoot, "Secrets store root directory");

  Command& conv = root.Add(
      "convert <bundle>", "Transcode an TCF bundle into the target adapter's native file tree",
      ArgRule::Exactly(1), [&flags, b](Invocation& inv) { return RunConvert(inv, flags, *b); });
  conv.Long =
      "Transcode a bundle into the target adapter's native file tree.\n\n"
      "The bundle is restored into a temporary directory and never imported into your store. "
      "Each artifact goes through the adapter's native-path and export steps into --out; "
      "conversations go to <out>/conversations/<artifactID>.<adapter-ext>. A fidelity report "
      "prints the exported and skipped counts, with a reason for every skipped artifact.\n\n"
      "Examples:\n"
      "  torvelin convert claude-bundle.tar.gz --to codex\n"
      "  torvelin convert mybundle.tar.gz --to claude-code --out ./preview/";
  conv.Flags().String("to", &flags.To,
                      "target adapter name (claude-code|codex|kilo|hermes|openclaw)");
  // The default is worked out in RunConvert, because it depends on the bundle argument and on
  // --to, which are not known when the flag is registered.
  conv.Flags().String("out", &flags.Out,
                      "output directory (default: <bundle-basename>-<adapter>/)");
  conv.Flags().Bool("verbose", &flags.Verbose,
                    "list every exported artifact in the fidelity report");
  conv.Flags().Bool("unsigned-ok", &flags.UnsignedOk,
                    "explicitly acknowledge an unsigned input bundle");
  conv.Flags().String("pubkey", &flags.PubKey,
                      "Ed25519 public key path (for a signed bundle, with --key-id)");
  conv.Flags().String("key-id", &flags.KeyID, "Pinned full SHA-256 key ID of a signed bundle");
}

}  // namespace torvelin::cli
