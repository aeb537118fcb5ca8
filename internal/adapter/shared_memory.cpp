/*
 * Moves memories between the store and a file that holds one global text and a section for each
 * project. Import strips the sections and stores what remains, while export looks at the record's
 * scope and replaces either that remainder or a single section. Export therefore works on the
 * file's current text and not on the memory alone.
 */
#include "internal/adapter/shared_memory.h"

#include "internal/adapter/errors.h"
#include "internal/adapter/memory_text.h"
#include "internal/adapter/native_file.h"
#include "internal/adapter/payload_codecs.h"
#include "internal/base/paths.h"
#include "internal/base/text.h"
#include "internal/tcf/core/store.h"

namespace torvelin::adapter {

// With project ID "p1", path "/w/app" and name "Notes" the key is "p1:Notes" and the title "app —
// Notes". This key does not contain the artifact's ID, so records with the same project and name
// share a section, and a renamed record gets a new key.
ProjectSectionName ProjectSectionOf(const tcf::Artifact& record) {
  if (record.Project && !record.Project->ID.empty()) {
    return {record.Project->ID + ":" + record.Name,
            base::filepath::Base(record.Project->Path) + " — " + record.Name};
  }
  return {record.ArtifactID, record.Name};
}

base::Result<std::vector<std::string>> ImportSharedMemory(const base::Context& ctx,
                                                          tcf::Store& store,
                                                          const std::string& path,
                                                          const ProvenanceArgs& prov) {
  if (ctx.Done()) {
    return std::unexpected(base::Errorf("adapter: import cancelled: {}", base::W(ctx.Err())));
  }
  // The store is searched by source path, so the path has to be absolute before the lookup and the
  // import use it.
  auto abs = base::filepath::Abs(path);
  if (!abs) return std::unexpected(base::Errorf("adapter: resolve path: {}", base::W(abs.error())));
  auto text = ReadNativeText(prov, *abs);
  if (!text)
    return std::unexpected(base::Errorf("adapter: read {}: {}", *abs, base::W(text.error())));
  std::string memory = StripProjectSections(*text);
  // Blank remaining text is passed over only while no artifact has this source path. For a known
  // memory the blank text goes on to the import, because its global part may have been emptied on
  // purpose.
  if (base::TrimSpace(memory).empty()) {
    auto found = store.FindBySourcePath(tcf::kKindMemory, *abs);
    if (!found) return std::unexpected(found.error());
    if (!found->has_value()) return std::vector<std::string>{};
  }
  return ImportOpaqueContent(ctx, store, tcf::kKindMemory, *abs, memory, EncodeMarkdownMemory,
                             prov);
}

base::Error ExportSharedMemory(const base::Context& ctx, const tcf::Store& store,
                               std::string_view artifact_id, const std::string& dest_path,
                               const Decoder& decode, const agentfile::Place& place) {
  if (ctx.Done()) return base::Errorf("adapter: export cancelled: {}", base::W(ctx.Err()));
  auto replayed = ReplayOpaqueContent(store, tcf::kKindMemory, artifact_id, decode);
  if (!replayed) return replayed.error();
  if (replayed->Tombstoned) return ErrArtifactTombstoned;
  auto record = store.ReadArtifact(tcf::kKindMemory, std::string(artifact_id));
  // A record that cannot be read makes this false, so the dereference of record in the callback is
  // reached only when it holds a value.
  const bool project = record && record->Scope == tcf::kScopeProject;
  const std::string content = std::move(replayed->Content);
  return RewriteNativeFile(
      dest_path, place,
      [&](const std::optional<std::string>& current) -> base::Result<std::string> {
        // A missing file counts as empty text. The view points into current and is valid only
        // during this call.
        const std::string_view now = current ? std::string_view(*current) : std::string_view();
        if (!project) return KeepProjectSections(content, now);
        const ProjectSectionName name = ProjectSectionOf(*record);
        return UpsertProjectSection(now, name.ID, name.Title, content);
      },
      ctx);
}

base::Error ExportMemoryBesideSharedFile(const base::Context& ctx, const tcf::Store& store,
                                         std::string_view artifact_id, const std::string& dest_path,
                                         const std::string& shared_path, const Decoder& decode,
                                         const agentfile::Place& place) {
  // The resolved path serves only the comparison. From the folder /w, "a/../MEMORY.md" matches the
  // shared path "/w/MEMORY.md"; when resolving fails, the plain export below receives dest_path as
  // given.
  auto abs = base::filepath::Abs(dest_path);
  if (!shared_path.empty() && abs && base::filepath::Clean(*abs) == shared_path) {
    return ExportSharedMemory(ctx, store, artifact_id, dest_path, decode, place);
  }
  return ExportOpaque(ctx, store, tcf::kKindMemory, artifact_id, dest_path, decode, place);
}

}  // namespace torvelin::adapter
