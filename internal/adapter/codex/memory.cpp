// Codex memories: the global ~/.codex/AGENTS.md together with Codex's own memory files
// (~/.codex/memories/*.md) form one global memory artifact. The memory files' new lines are
// appended to the global text on import and stripped again when the global file is written back;
// the adapter never writes Codex's memory files.

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "internal/adapter/codex/adapter.h"
#include "internal/adapter/context_values.h"
#include "internal/adapter/errors.h"
#include "internal/adapter/memory_text.h"
#include "internal/adapter/native_file.h"
#include "internal/adapter/opaque.h"
#include "internal/atomicfile/write_file.h"
#include "internal/base/paths.h"
#include "internal/base/text.h"

namespace torvelin::adapter::codex {

namespace {

// An empty result means the path could not be made absolute. Both callers test for it before
// comparing, so such a path matches nothing.
std::string AbsClean(const std::string& path) {
  auto abs = base::filepath::Abs(path);
  return abs ? base::filepath::Clean(*abs) : "";
}

}  // namespace

base::Result<base::RawJSON> MemoryEncode(std::string_view bytes) {
  return tcf::EncodePayload(tcf::MemoryPayload{tcf::kFormatMarkdown, std::string(bytes)});
}

base::Result<std::string> MemoryDecode(const tcf::Event& event) {
  TV_ASSIGN_OR_RETURN(tcf::MemoryPayload p, tcf::DecodeMemoryPayload(event));
  return std::move(p.Content);
}

// Only the given path is made absolute; the global one is just cleaned. The comparison is on text
// and needs GlobalAgentsPath() to be absolute already.
bool Adapter::IsGlobalAgentsPath(const std::string& path) const {
  std::string global = GlobalAgentsPath();
  if (global.empty()) return false;
  std::string abs = AbsClean(path);
  return !abs.empty() && abs == base::filepath::Clean(global);
}

// Only direct children of the memories folder match: memories/a.md does, memories/sub/a.md does
// not, because the parent folder has to equal the memories folder itself.
bool Adapter::IsGlobalMemoriesFile(const std::string& path) const {
  std::string dir = MemoriesDir();
  if (dir.empty() || base::filepath::Ext(path) != ".md") return false;
  std::string abs = AbsClean(path);
  return !abs.empty() && base::filepath::Dir(abs) == base::filepath::Clean(dir);
}

base::Result<std::vector<std::string>> Adapter::ImportGlobalMemory(const base::Context& ctx,
                                                                   tcf::Store& store) {
  std::string global;
  if (auto read = adapter::ReadNativeText(Provenance(), GlobalAgentsPath()); read) {
    global = std::move(*read);
  } else if (!base::Is(read.error(), base::ErrNotExist)) {
    return std::unexpected(base::Errorf("codex: read AGENTS.md: {}", base::W(read.error())));
  }
  // This check has to see the AGENTS.md text alone. After composing, lines from the memory files
  // would make an emptied AGENTS.md look filled.
  if (base::Error err = adapter::RefuseEmptiedRead(ctx, GlobalAgentsPath(), global)) {
    return std::unexpected(err);
  }
  std::string composed = adapter::ComposeAppendedMemory(
      global, adapter::ReadMarkdownDir(MemoriesDir(), {}, FilePlace(MemoriesDir())));
  return adapter::ImportOpaqueContent(ctx, store, tcf::kKindMemory, GlobalAgentsPath(), composed,
                                      MemoryEncode, Provenance());
}

base::Result<std::vector<std::string>> Adapter::ImportMemory(const base::Context& ctx,
                                                             tcf::Store& store,
                                                             const std::string& path) {
  TV_ASSIGN_OR_RETURN(adapter::OpaqueImport imported,
                      adapter::ImportOpaqueWithHeadEvent(ctx, store, tcf::kKindMemory, path,
                                                         MemoryEncode, Provenance()));
  return std::move(imported.IDs);
}

base::Error Adapter::ExportMemory(const base::Context& ctx, tcf::Store& store,
                                  const tcf::Artifact& record, const std::string& dest_path) {
  // Lines from the memory files are appended only to the global text, so records for other paths
  // are exported without stripping.
  if (!IsGlobalAgentsPath(dest_path)) {
    return adapter::ExportOpaque(ctx, store, record, dest_path, MemoryDecode, FilePlace(dest_path));
  }
  auto replayed = adapter::ReplayOpaqueContent(store, record, MemoryDecode);
  if (!replayed) return replayed.error();
  // A tombstoned record ends here, before the write, so its replayed content does not reach the
  // disk.
  if (replayed->Tombstoned) return adapter::ErrArtifactTombstoned;
  // The memory files are read afresh with the same arguments as on import. What gets stripped
  // therefore follows their content at export time, not at the time of the import.
  std::string text = adapter::StripAppendedMemory(
      replayed->Content, adapter::ReadMarkdownDir(MemoriesDir(), {}, FilePlace(MemoriesDir())));
  return adapter::WriteMemoryFile(dest_path, text, FilePlace(dest_path), ctx);
}

}  // namespace torvelin::adapter::codex
