/*
 * Moves Claude Code memory between CLAUDE.md files and the artifact store. An import of the global
 * or a project's CLAUDE.md reads the file, appends the matching auto-memory bodies found under the
 * projects folder and stores the combined text as one Markdown artifact. An export to one of those
 * two destinations replays the artifact, strips the same kind of bodies and writes the rest, so
 * auto memory does not settle in CLAUDE.md. Paths in neither group are imported and exported
 * without this step.
 */
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>

#include "internal/adapter/claudecode/claudecode.h"
#include "internal/adapter/context_values.h"
#include "internal/adapter/errors.h"
#include "internal/adapter/memory_text.h"
#include "internal/adapter/native_file.h"
#include "internal/adapter/opaque.h"
#include "internal/atomicfile/write_file.h"
#include "internal/base/paths.h"
#include "internal/base/text.h"
#include "internal/project/registry.h"

namespace torvelin::adapter::claudecode {
namespace fp = base::filepath;

namespace {

// The counterpart of MemoryDecode: what this wraps as a Markdown payload at import, that function
// unwraps at export.
base::Result<base::RawJSON> MemoryEncode(std::string_view bytes) {
  return tcf::EncodePayload(tcf::MemoryPayload{tcf::kFormatMarkdown, std::string(bytes)});
}

// The registered local projects in listing order.
std::vector<project::Entry> LocalProjects(const project::Registry* registry) {
  std::vector<project::Entry> out;
  // A null registry counts as one without projects, so ProjectForEnc needs no check of its own.
  if (!registry) return out;
  for (auto& e : registry->List()) {
    if (e.EffectiveScope() == "local") out.push_back(std::move(e));
  }
  return out;
}

// Names in a folder, sorted by bytes; dirs_only keeps sub-folders, otherwise non-folders.
std::vector<std::string> ListNames(const std::string& dir, bool dirs_only) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  // A folder that cannot be opened gives an empty list, not an error; a home without any projects
  // folder is an ordinary case.
  if (!d) return names;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    // stat follows links, so a link to a folder counts as a folder. Entries that cannot be
    // examined, such as dangling links, are skipped.
    if (::stat(fp::Join({dir, name}).c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode) == dirs_only) names.push_back(std::move(name));
  }
  ::closedir(d);
  // readdir promises no order. Sorting keeps the combined memory text the same from one import to
  // the next while the files are unchanged.
  std::sort(names.begin(), names.end());
  return names;
}

// Bodies of the folder's entries of the wanted type, in name order.
std::vector<std::string> AutoMemoryBodiesByType(const std::string& folder, std::string_view type,
                                                const agentfile::Place& place) {
  std::vector<std::string> out;
  for (const auto& text : ReadMarkdownDir(folder, {"MEMORY.md"}, place)) {
    AutoMemoryEntry e = ParseAutoMemoryEntry(text);
    // The type must match exactly, and an entry with front matter but no body adds nothing.
    if (e.Type == type && !e.Body.empty()) out.push_back(std::move(e.Body));
  }
  return out;
}

// The file's text, read through agentfile at its place; a missing file is empty.
base::Result<std::string> ReadOrEmpty(const ProvenanceArgs& prov, const std::string& path) {
  auto data = ReadNativeText(prov, path);
  if (data) return *data;
  // Only absence becomes empty text. A permission or I/O failure has to stay an error, or an
  // unreadable file would be imported as an empty one.
  if (base::Is(data.error(), base::ErrNotExist)) return std::string();
  return std::unexpected(data.error());
}

}  // namespace

base::Result<std::string> MemoryDecode(const tcf::Event& ev) {
  auto p = tcf::DecodeMemoryPayload(ev);
  if (!p) return std::unexpected(p.error());
  return p->Content;
}

// Splits an entry into the type from its front matter and its trimmed body. For "---", "name: x",
// "type: user", "---", "Likes tabs" the closing line is index 3, Type is "user" and Body is "Likes
// tabs". Without an opening or a closing "---" the whole text is the body and Type stays empty, so
// the entry matches neither "user" nor "project".
AutoMemoryEntry ParseAutoMemoryEntry(std::string_view text) {
  std::vector<std::string_view> lines;
  for (size_t pos = 0;;) {
    size_t nl = text.find('\n', pos);
    // Even empty text yields one line, so lines[0] below exists.
    lines.push_back(text.substr(pos, nl == text.npos ? text.npos : nl - pos));
    if (nl == text.npos) break;
    pos = nl + 1;
  }
  AutoMemoryEntry out;
  if (base::TrimSpace(lines[0]) == "---") {
    for (size_t close = 1; close < lines.size(); ++close) {
      if (base::TrimSpace(lines[close]) != "---") continue;
      for (size_t i = 1; i < close; ++i) {
        size_t colon = lines[i].find(':');
        if (colon == std::string_view::npos) continue;
        // The key is trimmed, so an indented "type:" counts too. The first such line with a value
        // wins; one with an empty value is passed over. Splitting at the first colon leaves later
        // colons in the value.
        if (base::TrimSpace(lines[i].substr(0, colon)) != "type") continue;
        std::string_view value = base::TrimSpace(lines[i].substr(colon + 1));
        if (value.empty()) continue;
        out.Type = std::string(value);
        break;
      }
      std::string body;
      for (size_t i = close + 1; i < lines.size(); ++i) {
        if (i > close + 1) body += '\n';
        body += lines[i];
      }
      out.Body = std::string(base::TrimSpace(body));
      return out;
    }
  }
  out.Body = std::string(base::TrimSpace(text));
  return out;
}

std::string Adapter::GlobalClaudePath() const {
  return fp::Join({HomeDir, ".claude", "CLAUDE.md"});
}

std::string Adapter::ProjectsRoot() const { return fp::Join({HomeDir, ".claude", "projects"}); }

bool Adapter::IsGlobalClaudePath(const std::string& path) const {
  // With an empty home the joined path would be relative and could match a .claude folder under
  // the working directory.
  if (HomeDir.empty()) return false;
  auto abs = fp::Abs(path);
  if (!abs) return false;
  return fp::Clean(*abs) == fp::Clean(GlobalClaudePath());
}

// Accepts exactly <home>/.claude/projects/<enc>/memory/<name>.md and returns <enc>. For
// projects/-work-p/memory/a.md the parent is "memory", the folder above it "-work-p", and its
// parent must be the projects root. A file one level deeper, memory/sub/a.md, fails because its
// parent is "sub".
std::optional<std::string> Adapter::AutoMemoryEnc(const std::string& path) const {
  if (HomeDir.empty() || fp::Ext(path) != ".md") return std::nullopt;
  auto abs = fp::Abs(path);
  if (!abs) return std::nullopt;
  std::string dir = fp::Dir(fp::Clean(*abs));
  if (fp::Base(dir) != "memory") return std::nullopt;
  std::string folder = fp::Dir(dir);
  if (fp::Clean(fp::Dir(folder)) != fp::Clean(ProjectsRoot())) return std::nullopt;
  return fp::Base(folder);
}

// Encodes each registered path and compares, instead of decoding enc. If two projects encode
// alike, the first in listing order is returned.
std::optional<std::string> Adapter::ProjectForEnc(const std::string& enc) const {
  for (const auto& e : LocalProjects(Registry)) {
    if (EncodeProjectDir(e.Path) == enc) return e.Path;
  }
  return std::nullopt;
}

std::optional<std::string> Adapter::RegisteredProjectForClaudePath(const std::string& path) const {
  if (!Registry) return std::nullopt;
  auto abs = fp::Abs(path);
  if (!abs) return std::nullopt;
  const std::string want = fp::Clean(*abs);
  for (const auto& e : LocalProjects(Registry)) {
    // Compares paths only; the CLAUDE.md need not exist yet, so an export can create it.
    if (fp::Clean(fp::Join({e.Path, "CLAUDE.md"})) == want) return e.Path;
  }
  return std::nullopt;
}

std::vector<std::string> Adapter::UserMemoryBodies() const {
  std::vector<std::string> out;
  // Goes through every project folder on disk, registered or not, since entries of type "user"
  // belong to the person and not to one project.
  for (const auto& folder : ListNames(ProjectsRoot(), true)) {
    const std::string dir = fp::Join({ProjectsRoot(), folder, "memory"});
    auto bodies = AutoMemoryBodiesByType(dir, "user", FilePlace(dir));
    out.insert(out.end(), bodies.begin(), bodies.end());
  }
  return out;
}

std::vector<std::string> Adapter::ProjectMemoryBodies(const std::string& project_path) const {
  const std::string dir = fp::Join({ProjectsRoot(), EncodeProjectDir(project_path), "memory"});
  return AutoMemoryBodiesByType(dir, "project", FilePlace(dir));
}

base::Result<std::vector<std::string>> Adapter::ImportGlobalMemory(const base::Context& ctx,
                                                                   tcf::Store& store) {
  auto text = ReadOrEmpty(OpaqueParams(), GlobalClaudePath());
  if (!text) {
    return std::unexpected(base::Errorf("claudecode: read CLAUDE.md: {}", base::W(text.error())));
  }
  // Checks the file's own text before anything is appended. The combined text could be non-empty
  // from auto memory alone and would hide that CLAUDE.md came back empty.
  if (base::Error err = RefuseEmptiedRead(ctx, GlobalClaudePath(), *text)) {
    return std::unexpected(err);
  }
  std::string composed = ComposeAppendedMemory(*text, UserMemoryBodies());
  return ImportOpaqueContent(ctx, store, tcf::kKindMemory, GlobalClaudePath(), composed,
                             MemoryEncode, OpaqueParams());
}

base::Result<std::vector<std::string>> Adapter::ImportProjectMemory(
    const base::Context& ctx, tcf::Store& store, const std::string& project_path) {
  const std::string path = fp::Join({project_path, "CLAUDE.md"});
  auto text = ReadOrEmpty(OpaqueParams(), path);
  if (!text) {
    return std::unexpected(
        base::Errorf("claudecode: read project CLAUDE.md: {}", base::W(text.error())));
  }
  if (base::Error err = RefuseEmptiedRead(ctx, path, *text)) return std::unexpected(err);
  // Takes only this project's entries of type "project"; its "user" entries go into the global
  // artifact.
  std::string composed = ComposeAppendedMemory(*text, ProjectMemoryBodies(project_path));
  return ImportOpaqueContent(ctx, store, tcf::kKindMemory, path, composed, MemoryEncode,
                             OpaqueParams());
}

base::Result<std::vector<std::string>> Adapter::ImportMemory(const base::Context& ctx,
                                                             tcf::Store& store,
                                                             const std::string& path) {
  return ImportOpaque(ctx, store, tcf::kKindMemory, path, MemoryEncode, OpaqueParams());
}

base::Error Adapter::ExportMemory(const base::Context& ctx, tcf::Store& store,
                                  const tcf::Artifact& record, const std::string& dest_path) {
  std::vector<std::string> bodies;
  // The destination decides which bodies to strip, and it must be the same choice the import of
  // that path made. The bodies are read from disk now, at export time.
  if (IsGlobalClaudePath(dest_path)) {
    bodies = UserMemoryBodies();
  } else if (auto project = RegisteredProjectForClaudePath(dest_path)) {
    bodies = ProjectMemoryBodies(*project);
  } else {
    return ExportOpaque(ctx, store, record, dest_path, MemoryDecode, FilePlace(dest_path));
  }
  auto replay = ReplayOpaqueContent(store, record, MemoryDecode);
  if (!replay) return replay.error();
  // Returns before the write, so a tombstoned artifact leaves the destination file as it is.
  if (replay->Tombstoned) return ErrArtifactTombstoned;
  std::string stripped = StripAppendedMemory(replay->Content, bodies);
  return WriteMemoryFile(dest_path, stripped, FilePlace(dest_path), ctx);
}

}  // namespace torvelin::adapter::claudecode
