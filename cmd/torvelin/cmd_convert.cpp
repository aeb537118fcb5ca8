// convert: a whole bundle restored into a private staging store (never the user's) and written
// through one agent's adapter into a native file tree under --out, with a report of what was
// written and what was skipped and why.

#include <fcntl.h>
#include <stdlib.h>

#include <filesystem>
#include <ostream>

#include "cmd/torvelin/transfer_cmds.h"
#include "internal/adapter/errors.h"
#include "internal/agents/registry.h"
#include "internal/base/file_util.h"
#include "internal/base/paths.h"
#include "internal/base/text.h"
#include "internal/tcf/bundle/bundle_restore.h"
#include "internal/tcf/core/store.h"

namespace torvelin::cli {

using base::Error;
using base::Errorf;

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
    if (!replaced) out += s[i++];
  }
  if (out.empty() || out == "." || out == "..") return "_";
  return out;
}

void PointAdapterAt(adapter::Adapter& a, const std::string& home) {
  const agents::Agent* agent = agents::Find(a.Name());
  if (agent != nullptr && agent->PointAtHome != nullptr) agent->PointAtHome(a, home);
}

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

struct ConvertReport {
  std::string OutDir;
  std::string Adapter;
  std::vector<Row> Exported;
  std::vector<Row> Skipped;
};

// The staging folder of one run, removed with everything in it when the run ends.
class StagingDir {
 public:
  ~StagingDir() {
    if (path_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  Error Make() {
    const char* t = ::getenv("TMPDIR");
    std::string tmpl =
        std::string(t != nullptr && *t != '\0' ? t : "/tmp") + "/torvelin-convert-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) {
      return Errorf("stage: {}", base::W(base::PathError("mkdtemp", tmpl, errno)));
    }
    path_ = tmpl;
    return {};
  }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// Why an adapter cannot write a conversation as a file of its own, or "" when it can.
std::string ConversationFileRefusal(const std::string& adapter_name) {
  const agents::Agent* agent = agents::Find(adapter_name);
  return agent != nullptr ? std::string(agent->ConversationFileRefusal) : std::string();
}

Error MkdirOrFail(const std::string& dir, mode_t mode) {
  if (Error err = base::MkdirAll(dir, mode)) return Errorf("mkdir {}: {}", dir, base::W(err));
  return {};
}

// The context folder of a non-global artifact ("" for a global one).
base::Result<std::string> ContextDirFor(const std::string& out, const tcf::Artifact& a) {
  if (a.Scope.empty() || a.Scope == tcf::kScopeGlobal) return std::string();
  if (a.Scope == tcf::kScopeProject) {
    const std::string id = a.Project && !a.Project->ID.empty() ? SanitizePathSegment(a.Project->ID)
                                                               : std::string("_unknown");
    return base::filepath::Join({out, "projects", id});
  }
  if (a.Scope == tcf::kScopeNamespace) {
    return base::filepath::Join({out, "namespaces", SanitizePathSegment(a.ArtifactID)});
  }
  return std::unexpected(Errorf("unknown scope {}", base::Quote(a.Scope)));
}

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

Error ConvertOne(adapter::Adapter& ad, tcf::Store& store, const tcf::Artifact& a,
                 ConvertReport& report) {
  const std::string& out = report.OutDir;
  if (a.Kind == tcf::kKindConversation) {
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

std::string DefaultOutDir(const std::string& bundle, const std::string& adapter_name) {
  std::string base = base::filepath::Base(bundle);
  if (base.ends_with(".gz")) base.resize(base.size() - 3);
  if (base.ends_with(".tar")) base.resize(base.size() - 4);
  return base + "-" + adapter_name;
}

Error RunConvert(Invocation& inv, const TransferFlags& flags, const AdapterBuilders& builders) {
  if (!inv.Cmd.FlagChanged("to")) return base::NewError("required flag(s) \"to\" not set");
  if (flags.To.empty()) return base::NewError("--to is required");
  const std::string& bundle = inv.Args[0];
  auto out = base::filepath::Abs(flags.Out.empty() ? DefaultOutDir(bundle, flags.To) : flags.Out);
  if (!out) return Errorf("--out: {}", base::W(out.error()));
  TV_TRY_ERR(MkdirOrFail(*out, 0755));

  StagingDir stage;
  TV_TRY_ERR(stage.Make());
  const std::string stage_secrets = base::filepath::Join({stage.Path(), "secrets"});
  tcf::Store store(base::filepath::Join({stage.Path(), "store"}));
  if (Error err = store.Init()) return Errorf("init stage store: {}", base::W(err));
  const int fd = ::open(bundle.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Errorf("open bundle: {}", base::W(base::PathError("open", bundle, errno)));
  platform::File file(platform::UniqueFd(fd), bundle);
  tcf::RestoreOptions opts;
  opts.UnsignedOK = flags.UnsignedOk;
  if (Error err = tcf::RestoreWithOptions(store, file, stage_secrets, opts)) {
    return Errorf("restore bundle: {}", base::W(err));
  }

  const std::string global = base::filepath::Join({*out, "global"});
  TV_TRY_ERR(MkdirOrFail(global, 0755));
  TV_ASSIGN_OR_RETURN_ERR(std::unique_ptr<adapter::Adapter> ad,
                          BuildAdapter(builders, flags.To, stage_secrets));
  PointAdapterAt(*ad, global);

  ConvertReport report;
  report.OutDir = *out;
  report.Adapter = ad->Name();
  for (std::string_view kind :
       {tcf::kKindMemory, tcf::kKindSkill, tcf::kKindTool, tcf::kKindConversation}) {
    auto all = store.ListArtifacts(kind);
    if (!all) return Errorf("list {}: {}", kind, base::W(all.error()));
    for (const tcf::Artifact& a : *all) TV_TRY_ERR(ConvertOne(*ad, store, a, report));
  }
  inv.Out << "convert: " << report.Adapter << " adapter → " << report.OutDir << "\n";
  inv.Out << "  exported: " << report.Exported.size() << "\n";
  inv.Out << "  skipped:  " << report.Skipped.size() << "\n";
  if (flags.Verbose) {
    for (const Row& r : report.Exported) {
      inv.Out << "  + " << r.Artifact.Kind << " " << r.Artifact.ArtifactID << " → " << r.Text
              << "\n";
    }
  }
  for (const Row& r : report.Skipped) {
    inv.Out << "  - " << r.Artifact.Kind << " " << r.Artifact.ArtifactID << ": " << r.Text << "\n";
  }
  return {};
}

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
  if (base::Is(err, adapter::ErrArtifactTombstoned)) {
    inv.Err << "skipped " << inv.Args[1] << " (tombstoned/redacted)\n";
    return {};
  }
  TV_TRY_ERR(err);
  inv.Out << "wrote: " << inv.Args[2] << "\n";
  return {};
}

}  // namespace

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
  conv.Flags().String("out", &flags.Out,
                      "output directory (default: <bundle-basename>-<adapter>/)");
  conv.Flags().Bool("verbose", &flags.Verbose,
                    "list every exported artifact in the fidelity report");
  conv.Flags().Bool("unsigned-ok", &flags.UnsignedOk,
                    "explicitly acknowledge an unsigned input bundle");
}

}  // namespace torvelin::cli
