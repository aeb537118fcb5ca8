// Codex memories: the global ~/.codex/AGENTS.md together with Codex's own memory files
// (~/.codex/memories/*.md) form one global memory artifact. The memory files' new lines are
// appended to the global text on import and stripped again when the global file is written back;
// the adapter never writes Codex's memory files.

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "internal/adapter/codex/adapter.h"
#include "internal/adapter/errors.h"
#include "internal/adapter/memory_text.h"
#include "internal/adapter/native_file.h"
#include "internal/adapter/opaque.h"
#include "internal/atomicfile/write_file.h"
#include "internal/base/paths.h"
#include "internal/base/text.h"

namespace torvelin::adapter::codex {

namespace {

std::string AbsClean(const std::string& path) {
  auto abs = base::filepath::Abs(path);
  return abs ? base::filepath::Clean(*abs) : "";
}

}  // namespace

base::Result<base::RawJSON> memoryEncode(std::string_view bytes) {
  return tcf::EncodePayload(tcf::MemoryPayload{tcf::FormatMarkdown, std::string(bytes)});
}

base::Result<std::string> memoryDecode(const tcf::Event& event) {
  TV_ASSIGN_OR_RETURN(tcf::MemoryPayload p, tcf::DecodeMemoryPayload(event));
  return std::move(p.Content);
}

bool Adapter::isGlobalAgentsPath(const std::string& path) const {
  std::string global = globalAgentsPath();
  if (global.empty()) return false;
  std::string abs = AbsClean(path);
  return !abs.empty() && abs == base::filepath::Clean(global);
}

bool Adapter::isGlobalMemoriesFile(const std::string& path) const {
  std::string dir = memoriesDir();
  if (dir.empty() || base::filepath::Ext(path) != ".md") return false;
  std::string abs = AbsClean(path);
  return !abs.empty() && base::filepath::Dir(abs) == base::filepath::Clean(dir);
}

base::Result<std::vector<std::string>> Adapter::importGlobalMemory(const base::Context& ctx,
                                                                   tcf::Store& store) {
  std::string global;
  if (auto read = adapter::ReadNativeText(Provenance(), globalAgentsPath()); read) {
    global = std::move(*read);
  } else if (!base::Is(read.error(), base::ErrNotExist)) {
    return std::unexpected(base::Errorf("codex: read AGENTS.md: {}", base::W(read.error())));
  }
  std::string composed = adapter::ComposeAppendedMemory(
      global, adapter::ReadMarkdownDir(memoriesDir(), {}, filePlace(memoriesDir())));
  return adapter::ImportOpaqueContent(ctx, store, tcf::KindMemory, globalAgentsPath(), composed,
                                      memoryEncode, Provenance());
}

base::Result<std::vector<std::string>> Adapter::ImportMemory(const base::Context& ctx,
                                                             tcf::Store& store,
                                                             const std::string& path) {
  TV_ASSIGN_OR_RETURN(adapter::OpaqueImport imported,
                      adapter::ImportOpaqueWithHeadEvent(ctx, store, tcf::KindMemory, path,
                                                         memoryEncode, Provenance()));
  return std::move(imported.IDs);
}

base::Error Adapter::ExportMemory(const base::Context& ctx, tcf::Store& store,
                                  const tcf::Artifact& record, const std::string& dest_path) {
  if (!isGlobalAgentsPath(dest_path)) {
    return adapter::ExportOpaque(ctx, store, record, dest_path, memoryDecode, filePlace(dest_path));
  }
  auto replayed = adapter::ReplayOpaqueContent(store, record, memoryDecode);
  if (!replayed) return replayed.error();
  if (replayed->Tombstoned) return adapter::ErrArtifactTombstoned;
  std::string text = adapter::StripAppendedMemory(
      replayed->Content, adapter::ReadMarkdownDir(memoriesDir(), {}, filePlace(memoriesDir())));
  return adapter::WriteMemoryFile(dest_path, text, filePlace(dest_path), ctx);
}

}  // namespace torvelin::adapter::codex
