#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>

#include "internal/adapter/claudecode/claudecode.h"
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

base::Result<base::RawJSON> memoryEncode(std::string_view bytes) {
  return tcf::EncodePayload(tcf::MemoryPayload{tcf::FormatMarkdown, std::string(bytes)});
}

// The registered local projects in listing order.
std::vector<project::Entry> localProjects(const project::Registry* registry) {
  std::vector<project::Entry> out;
  if (!registry) return out;
  for (auto& e : registry->List()) {
    if (e.EffectiveScope() == "local") out.push_back(std::move(e));
  }
  return out;
}

// Names in a folder, sorted by bytes; dirs_only keeps sub-folders, otherwise non-folders.
std::vector<std::string> listNames(const std::string& dir, bool dirs_only) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return names;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    if (::stat(fp::Join({dir, name}).c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode) == dirs_only) names.push_back(std::move(name));
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// Bodies of the folder's entries of the wanted type, in name order.
std::vector<std::string> autoMemoryBodiesByType(const std::string& folder, std::string_view type,
                                                const agentfile::Place& place) {
  std::vector<std::string> out;
  for (const auto& text : ReadMarkdownDir(folder, {"MEMORY.md"}, place)) {
    AutoMemoryEntry e = parseAutoMemoryEntry(text);
    if (e.type == type && !e.body.empty()) out.push_back(std::move(e.body));
  }
  return out;
}

// The file's text, read through agentfile at its place; a missing file is empty.
base::Result<std::string> readOrEmpty(const ProvenanceArgs& prov, const std::string& path) {
  auto data = ReadNativeText(prov, path);
  if (data) return *data;
  if (base::Is(data.error(), base::ErrNotExist)) return std::string();
  return std::unexpected(data.error());
}

}  // namespace

base::Result<std::string> memoryDecode(const tcf::Event& ev) {
  auto p = tcf::DecodeMemoryPayload(ev);
  if (!p) return std::unexpected(p.error());
  return p->Content;
}

AutoMemoryEntry parseAutoMemoryEntry(std::string_view text) {
  std::vector<std::string_view> lines;
  for (size_t pos = 0;;) {
    size_t nl = text.find('\n', pos);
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
        if (base::TrimSpace(lines[i].substr(0, colon)) != "type") continue;
        std::string_view value = base::TrimSpace(lines[i].substr(colon + 1));
        if (value.empty()) continue;
        out.type = std::string(value);
        break;
      }
      std::string body;
      for (size_t i = close + 1; i < lines.size(); ++i) {
        if (i > close + 1) body += '\n';
        body += lines[i];
      }
      out.body = std::string(base::TrimSpace(body));
      return out;
    }
  }
  out.body = std::string(base::TrimSpace(text));
  return out;
}

std::string Adapter::globalClaudePath() const {
  return fp::Join({HomeDir, ".claude", "CLAUDE.md"});
}

std::string Adapter::projectsRoot() const { return fp::Join({HomeDir, ".claude", "projects"}); }

bool Adapter::isGlobalClaudePath(const std::string& path) const {
  if (HomeDir.empty()) return false;
  auto abs = fp::Abs(path);
  if (!abs) return false;
  return fp::Clean(*abs) == fp::Clean(globalClaudePath());
}

std::optional<std::string> Adapter::autoMemoryEnc(const std::string& path) const {
  if (HomeDir.empty() || fp::Ext(path) != ".md") return std::nullopt;
  auto abs = fp::Abs(path);
  if (!abs) return std::nullopt;
  std::string dir = fp::Dir(fp::Clean(*abs));
  if (fp::Base(dir) != "memory") return std::nullopt;
  std::string folder = fp::Dir(dir);
  if (fp::Clean(fp::Dir(folder)) != fp::Clean(projectsRoot())) return std::nullopt;
  return fp::Base(folder);
}

std::optional<std::string> Adapter::projectForEnc(const std::string& enc) const {
  for (const auto& e : localProjects(Registry)) {
    if (encodeProjectDir(e.Path) == enc) return e.Path;
  }
  return std::nullopt;
}

std::optional<std::string> Adapter::registeredProjectForClaudePath(const std::string& path) const {
  if (!Registry) return std::nullopt;
  auto abs = fp::Abs(path);
  if (!abs) return std::nullopt;
  const std::string want = fp::Clean(*abs);
  for (const auto& e : localProjects(Registry)) {
    if (fp::Clean(fp::Join({e.Path, "CLAUDE.md"})) == want) return e.Path;
  }
  return std::nullopt;
}

std::vector<std::string> Adapter::userMemoryBodies() const {
  std::vector<std::string> out;
  for (const auto& folder : listNames(projectsRoot(), true)) {
    const std::string dir = fp::Join({projectsRoot(), folder, "memory"});
    auto bodies = autoMemoryBodiesByType(dir, "user", filePlace(dir));
    out.insert(out.end(), bodies.begin(), bodies.end());
  }
  return out;
}

std::vector<std::string> Adapter::projectMemoryBodies(const std::string& project_path) const {
  const std::string dir = fp::Join({projectsRoot(), encodeProjectDir(project_path), "memory"});
  return autoMemoryBodiesByType(dir, "project", filePlace(dir));
}

base::Result<std::vector<std::string>> Adapter::importGlobalMemory(const base::Context& ctx,
                                                                   tcf::Store& store) {
  auto text = readOrEmpty(opaqueParams(), globalClaudePath());
  if (!text) {
    return std::unexpected(base::Errorf("claudecode: read CLAUDE.md: {}", base::W(text.error())));
  }
  std::string composed = ComposeAppendedMemory(*text, userMemoryBodies());
  return ImportOpaqueContent(ctx, store, tcf::KindMemory, globalClaudePath(), composed,
                             memoryEncode, opaqueParams());
}

base::Result<std::vector<std::string>> Adapter::importProjectMemory(
    const base::Context& ctx, tcf::Store& store, const std::string& project_path) {
  const std::string path = fp::Join({project_path, "CLAUDE.md"});
  auto text = readOrEmpty(opaqueParams(), path);
  if (!text) {
    return std::unexpected(
        base::Errorf("claudecode: read project CLAUDE.md: {}", base::W(text.error())));
  }
  std::string composed = ComposeAppendedMemory(*text, projectMemoryBodies(project_path));
  return ImportOpaqueContent(ctx, store, tcf::KindMemory, path, composed, memoryEncode,
                             opaqueParams());
}

base::Result<std::vector<std::string>> Adapter::ImportMemory(const base::Context& ctx,
                                                             tcf::Store& store,
                                                             const std::string& path) {
  return ImportOpaque(ctx, store, tcf::KindMemory, path, memoryEncode, opaqueParams());
}

base::Error Adapter::ExportMemory(const base::Context& ctx, tcf::Store& store,
                                  const tcf::Artifact& record, const std::string& dest_path) {
  std::vector<std::string> bodies;
  if (isGlobalClaudePath(dest_path)) {
    bodies = userMemoryBodies();
  } else if (auto project = registeredProjectForClaudePath(dest_path)) {
    bodies = projectMemoryBodies(*project);
  } else {
    return ExportOpaque(ctx, store, record, dest_path, memoryDecode, filePlace(dest_path));
  }
  auto replay = ReplayOpaqueContent(store, record, memoryDecode);
  if (!replay) return replay.error();
  if (replay->Tombstoned) return ErrArtifactTombstoned;
  std::string stripped = StripAppendedMemory(replay->Content, bodies);
  return WriteMemoryFile(dest_path, stripped, filePlace(dest_path), ctx);
}

}  // namespace torvelin::adapter::claudecode
