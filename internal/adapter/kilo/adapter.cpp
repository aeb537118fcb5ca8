/*
 * Connects Kilo's files to the canonical store. Import picks a reader by file name and Export a
 * writer by the kind found in the store, while NativePath answers where an artifact belongs on
 * disk. Discover reports whether Kilo is present and which folders to watch. Scope, file placement
 * and database lookup share one list of global roots derived from HomeDir, so an empty HomeDir
 * leaves no global root and every path counts as project-scoped.
 */
#include <fmt/ranges.h>
#include <glob.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>

#include "internal/adapter/discovery_probe.h"
#include "internal/adapter/errors.h"
#include "internal/adapter/executable_search.h"
#include "internal/adapter/kilo/kilo.h"
#include "internal/adapter/skill.h"
#include "internal/base/paths.h"
#include "internal/base/text.h"
#include "internal/secrets/adapter_views.h"
#include "internal/tcf/core/store.h"

namespace torvelin::adapter::kilo {
namespace fp = base::filepath;

namespace {

// Follows symbolic links; an empty path and any stat failure, including a denied one, read as
// false.
bool IsDir(const std::string& p) {
  struct stat st;
  return !p.empty() && ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool Exists(const std::string& p) {
  struct stat st;
  return !p.empty() && ::stat(p.c_str(), &st) == 0;
}

// The extension as the dispatch sees it: the base name from its last ".".
std::string_view ExtOf(std::string_view base) {
  // "a.tar.gz" gives ".gz" and a name without a dot gives an empty view. The view points into
  // base.
  size_t dot = base.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : base.substr(dot);
}

// Whether path is root or lies below it, both cleaned lexically.
bool PathInRoot(const std::string& root, const std::string& path) {
  if (root.empty()) return false;
  const std::string r = fp::Clean(root);
  const std::string p = fp::Clean(path);
  // The added slash keeps /h/.kilo from claiming /h/.kilocode; the root "/" already ends in one.
  return p == r || p.starts_with(r == "/" ? r : r + "/");
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// Orders strings with digit runs compared as numbers and everything else byte by byte. For
// "4.10.0" and "4.9.0" the shared "4." is passed, then the runs "10" and "9" differ in length, so
// 4.9.0 is the lesser.
bool VersionLess(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (IsDigit(a[i]) && IsDigit(b[j])) {
      size_t ie = i, je = j;
      while (ie < a.size() && IsDigit(a[ie])) ++ie;
      while (je < b.size() && IsDigit(b[je])) ++je;
      std::string_view x = a.substr(i, ie - i), y = b.substr(j, je - j);
      while (x.size() > 1 && x.front() == '0') x.remove_prefix(1);
      while (y.size() > 1 && y.front() == '0') y.remove_prefix(1);
      // With leading zeros gone, the longer run is the larger number, and runs of equal length
      // order like text. No conversion to an integer takes place, so a run of any length cannot
      // overflow.
      if (x.size() != y.size()) return x.size() < y.size();
      if (x != y) return x < y;
      i = ie;
      j = je;
    } else {
      if (a[i] != b[j]) return a[i] < b[j];
      ++i;
      ++j;
    }
  }
  // One string is used up and all before was equal, so the one with less left is the lesser: "1.2"
  // comes before "1.2.1" since 0 < 2. "1.01" and "1.1" both end here and count as equal.
  return a.size() - i < b.size() - j;
}

// Searches PATH first, then npm's global folder under home, then the copies bundled with the VS
// Code extension, and returns the first hit; "" when there is none. Without a home only PATH is
// searched.
std::string KiloBinary(const std::string& home) {
  if (auto found = LookPath("kilo")) return *found;
  if (home.empty()) return "";
  if (std::string npm = fp::Join({NpmGlobalBinDir(home), "kilo"}); RegularFileAt(npm)) return npm;
  const std::string pattern =
      fp::Join({home, ".vscode", "extensions", "kilocode.kilo-code-*", "bin", "kilo"});
  // Zeroed so that the globfree below is valid also when glob finds nothing or fails.
  glob_t g{};
  std::vector<std::string> matches;
  if (::glob(pattern.c_str(), 0, nullptr, &g) == 0) {
    for (size_t i = 0; i < g.gl_pathc; ++i) matches.emplace_back(g.gl_pathv[i]);
  }
  ::globfree(&g);
  if (matches.empty()) return "";
  // The extension folders differ only in their version: 4.10.0 is newer than 4.9.0.
  return *std::max_element(
      matches.begin(), matches.end(),
      [](const std::string& x, const std::string& y) { return VersionLess(x, y); });
}

// Cuts a path down to the part from the Kilo folder on: "/w/.kilo/rules/a.md" gives
// ".kilo/rules/a.md". The first matching pair of folders decides. Backslashes separate too and
// come out as "/", and empty and "." parts vanish. The file's extension is not looked at.
std::optional<std::string> KiloRuleRelPath(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (size_t i = 0; i <= path.size(); ++i) {
    // Runs one step past the end so that the last part is closed like the others.
    if (i == path.size() || path[i] == '/' || path[i] == '\\') {
      std::string_view part = path.substr(start, i - start);
      if (!part.empty() && part != ".") parts.push_back(part);
      start = i + 1;
    }
  }
  // Written as i + 1 < size because size - 1 would wrap around for a path without parts.
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    if (parts[i] != ".kilo" && parts[i] != ".kilocode") continue;
    if (parts[i + 1] != "rules" && !parts[i + 1].starts_with("rules-")) continue;
    std::string out;
    for (size_t k = i; k < parts.size(); ++k) {
      // A rule path never leads out of the folder it is joined to.
      if (parts[k] == "..") return std::nullopt;
      if (!out.empty()) out += '/';
      out += parts[k];
    }
    return out;
  }
  return std::nullopt;
}

// The extension is matched with case, so "A.MD" is no rule.
bool IsKiloRuleMarkdown(std::string_view path) {
  size_t slash = path.find_last_of("/\\");
  std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return ExtOf(base) == ".md" && KiloRuleRelPath(path).has_value();
}

std::unique_ptr<Adapter> Adapter::New() {
  auto a = std::make_unique<Adapter>();
  // Set before the secrets store, which is built from it.
  a->HomeDir = DefaultHomeDir();
  a->device_id_.Set(DefaultHostName());
  a->SecretsStore = secrets::HomeAdapterViews(a->HomeDir);
  return a;
}

void Adapter::SetDeviceID(const std::string& device_id) { device_id_.Set(device_id); }

std::string Adapter::DeviceID() const { return device_id_.Get(); }

// Possible database paths in order of preference; none is checked for existence. When
// XDG_DATA_HOME is ~/.local/share the first and last are the same path, and the repeat is dropped.
// Without a home the list is empty even if XDG_DATA_HOME is set.
std::vector<std::string> Adapter::KiloDBCandidates() const {
  std::vector<std::string> out;
  if (HomeDir.empty()) return out;
  std::vector<std::string> dirs;
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && *xdg != '\0') {
    dirs.push_back(fp::Join({xdg, "kilo"}));
  }
  dirs.push_back(fp::Join({HomeDir, "Library", "Application Support", "kilo"}));
  dirs.push_back(fp::Join({HomeDir, ".local", "share", "kilo"}));
  for (const std::string& d : dirs) {
    std::string db = fp::Join({d, "kilo.db"});
    if (std::find(out.begin(), out.end(), db) == out.end()) out.push_back(std::move(db));
  }
  return out;
}

std::vector<std::string> Adapter::GlobalRootsForScope() const {
  std::vector<std::string> out;
  if (HomeDir.empty()) return out;
  out.push_back(fp::Join({HomeDir, ".config", "kilo"}));
  out.push_back(fp::Join({HomeDir, ".kilo"}));
  for (const std::string& db : KiloDBCandidates()) out.push_back(fp::Dir(db));
  return out;
}

// Purely lexical: the path need not exist and links are not resolved. A relative path matches no
// absolute root and so counts as project scope.
std::string Adapter::InferScope(const std::string& path) const {
  for (const std::string& root : GlobalRootsForScope()) {
    if (PathInRoot(root, path)) return tcf::kScopeGlobal;
  }
  return tcf::kScopeProject;
}

agentfile::Place Adapter::FilePlace(const std::string& path) const {
  auto abs = fp::Abs(path);
  // Made absolute first, since the roots are compared as text; if that fails the path is used as
  // given.
  const std::string p = abs ? fp::Clean(*abs) : path;
  if (InferScope(p) == tcf::kScopeGlobal) {
    // Walks the same list as InferScope to learn which root matched, as the placement is made
    // relative to that root.
    for (const std::string& root : GlobalRootsForScope()) {
      if (PathInRoot(root, p)) return GlobalFilePlace(HomeDir, p, root);
    }
  }
  return ProjectFilePlace(HomeDir, p, Registry);
}

// The callbacks hold this, so the adapter must outlive whatever keeps the returned value.
ProvenanceArgs Adapter::OpaqueParams() const {
  return AdapterProvenance(
      DeviceID(), kAgentName, kAdapterVersion,
      [this](const std::string& path) { return InferScope(path); },
      [this](const std::string& file) { return FilePlace(file); }, Registry);
}

adapter::Capabilities Adapter::Capabilities() const {
  adapter::Capabilities c;
  c.Name = kAgentName;
  c.Surfaces = {kSurfaceCLI};
  c.Artifacts = {true, true, true, false};
  c.Tools = {kToolKindMCPServer};
  c.NativeBasenames = {"AGENTS.md", "AGENT.md", "SKILL.md", "kilo.jsonc", "mcp.json"};
  c.BasenameToKind = {{"AGENTS.md", tcf::kKindMemory},
                      {"AGENT.md", tcf::kKindMemory},
                      {"SKILL.md", tcf::kKindSkill},
                      {"kilo.jsonc", tcf::kKindTool},
                      {"mcp.json", tcf::kKindTool}};
  c.NotesURL = "docs/adapters/kilo.md";
  return c;
}

// Installed needs both an existing Kilo folder or database and an executable. In the other cases
// only Detail is filled in and the roots collected so far are not handed out.
base::Result<Discovery> Adapter::Discover() {
  Discovery d;
  if (HomeDir.empty()) {
    d.Detail = "no home directory";
    return d;
  }
  const std::string binary = KiloBinary(HomeDir);
  std::vector<std::string> items;
  std::vector<std::string> global_roots;
  std::vector<std::string> recursive_roots;
  if (std::string cfg = fp::Join({HomeDir, ".config", "kilo"}); IsDir(cfg)) {
    global_roots.push_back(cfg);
    items.push_back(cfg + " present");
  }
  // Kilo's skill and rule folder and the folder of its database are watched also while they are
  // missing, so that the first skill or the first session made after the start is seen.
  const std::string dot = fp::Join({HomeDir, ".kilo"});
  recursive_roots.push_back(dot);
  if (IsDir(dot)) items.push_back(dot + " present");
  bool db_found = false;
  // Only the first database that exists counts; later candidates are neither listed nor watched.
  for (const std::string& db : KiloDBCandidates()) {
    if (!Exists(db)) continue;
    if (std::string dir = fp::Dir(db); IsDir(dir)) {
      global_roots.push_back(dir);
      items.push_back(dir + " present");
    }
    items.push_back(db + " present");
    db_found = true;
    break;
  }
  if (!db_found) {
    const char* xdg = std::getenv("XDG_DATA_HOME");
    global_roots.push_back(xdg != nullptr && *xdg != '\0'
                               ? fp::Join({xdg, "kilo"})
                               : fp::Join({HomeDir, ".local", "share", "kilo"}));
  }
  // Looks at items and not at the root lists, which by now also hold folders that may not exist.
  if (items.empty()) {
    d.Detail = "no Kilo global config, skills, or session DB found";
    return d;
  }
  d.Detail = fmt::format("{}", fmt::join(items, "; "));
  if (binary.empty()) {
    d.Detail += "; executable not found: kilo";
    return d;
  }
  d.Installed = true;
  // ~/.kilo holds Kilo's skills and rules: watched from the moment it appears.
  if (const std::string dot = fp::Join({HomeDir, ".kilo"});
      std::find(recursive_roots.begin(), recursive_roots.end(), dot) == recursive_roots.end()) {
    recursive_roots.push_back(dot);
  }
  d.GlobalRoots = std::move(global_roots);
  d.RecursiveRoots = std::move(recursive_roots);
  return d;
}

// The order of the tests matters: fixed names come before the rule check, so a SKILL.md inside
// .kilo/rules is imported as a skill. Only the final error wraps ErrFileNotHandled; a .jsonl file
// gets a message of its own that points to the database.
base::Result<std::vector<std::string>> Adapter::Import(const base::Context& ctx, tcf::Store& store,
                                                       const std::string& path) {
  const std::string base_name = fp::Base(path);
  if (base_name == "AGENT.md" || base_name == "AGENTS.md") return ImportMemory(ctx, store, path);
  if (base_name == "SKILL.md") return ImportSkill(ctx, store, path);
  if (base_name == "mcp.json") return ImportLegacyMCPTool(ctx, store, path);
  if (base_name == "kilo.jsonc") return ImportTool(ctx, store, path);
  if (IsKiloRuleMarkdown(path)) return ImportMemory(ctx, store, path);
  if (ExtOf(base_name) == ".db") return ImportConversationsFromDB(ctx, store, path, 0);
  if (ExtOf(base_name) == ".jsonl") {
    return std::unexpected(base::NewError(
        "kilo: conversation JSONL import is not applicable — Kilo stores sessions in a SQLite "
        "DB; import kilo.db instead"));
  }
  return std::unexpected(base::Errorf(
      "kilo: unrecognized filename {} (expected AGENTS.md, AGENT.md, SKILL.md, kilo.jsonc, "
      "mcp.json, *.db, or .kilo/rules/*.md): {}",
      base::Quote(base_name), base::W(ErrFileNotHandled)));
}

base::Error Adapter::Export(const base::Context& ctx, tcf::Store& store,
                            const std::string& artifact_id, const std::string& dest_path) {
  auto kind = ArtifactKindOf(store, artifact_id,
                             {tcf::kKindMemory, tcf::kKindSkill, tcf::kKindTool}, "kilo");
  if (!kind) return kind.error();
  if (!kind->has_value()) {
    // Read only to give a clearer message; if this read fails for whatever reason, the artifact is
    // reported as not found.
    if (store.ReadArtifact(tcf::kKindConversation, artifact_id)) {
      return base::Errorf(
          "kilo: artifact {} is a conversation, which is not yet exportable by the Kilo adapter",
          artifact_id);
    }
    return base::Errorf("kilo: artifact {} not found as memory, skill, or tool", artifact_id);
  }
  if (**kind == tcf::kKindMemory) return ExportMemory(ctx, store, artifact_id, dest_path);
  if (**kind == tcf::kKindSkill) return ExportSkill(ctx, store, artifact_id, dest_path);
  // What remains is a tool, as ArtifactKindOf returns one of the three kinds it was given.
  return ExportTool(ctx, store, artifact_id, dest_path);
}

// Returns nullopt where Kilo has no place for the artifact: a kind other than tool, skill or
// memory, or global scope without a home. A project artifact without a context folder is an error
// instead.
base::Result<std::optional<std::string>> Adapter::NativePath(const tcf::Artifact& artifact,
                                                             const std::string& context_dir) {
  const bool global = artifact.Scope == tcf::kScopeGlobal;
  std::string base_dir;
  if (global) {
    if (HomeDir.empty()) return std::optional<std::string>();
    base_dir = fp::Join({HomeDir, ".config", "kilo"});
  } else {
    if (context_dir.empty()) {
      return std::unexpected(
          base::NewError("kilo: NativePath needs a contextDir (Kilo is project-scoped)"));
    }
    base_dir = context_dir;
  }
  if (artifact.Kind == tcf::kKindTool) return std::optional(fp::Join({base_dir, "kilo.jsonc"}));
  if (artifact.Kind == tcf::kKindSkill) {
    TV_ASSIGN_OR_RETURN(std::string dir, SkillDirName(artifact));
    // Global skills live in ~/.kilo/skills, not under the ~/.config/kilo folder that base_dir
    // names.
    return std::optional(
        fp::Join({global ? HomeDir : base_dir, ".kilo", "skills", dir, "SKILL.md"}));
  }
  if (artifact.Kind == tcf::kKindMemory) {
    // A rule keeps its place below the Kilo folder: source "/w/.kilocode/rules-x/a.md" with
    // context "/p" gives "/p/.kilocode/rules-x/a.md". Other memory goes to the one AGENTS.md of
    // its scope.
    if (auto rule = KiloRuleRelPath(artifact.SourcePath)) {
      return std::optional(fp::Join({global ? HomeDir : base_dir, *rule}));
    }
    return std::optional(fp::Join({base_dir, "AGENTS.md"}));
  }
  return std::optional<std::string>();
}

bool Adapter::HandlesFormat(const tcf::Kind& kind, const std::string& format) {
  if (kind == tcf::kKindMemory) return format == tcf::kFormatMarkdown;
  if (kind == tcf::kKindSkill) return format == tcf::kFormatSkillMD;
  if (kind == tcf::kKindTool) return format == tcf::kFormatMCPV1;
  return false;
}

}  // namespace torvelin::adapter::kilo
