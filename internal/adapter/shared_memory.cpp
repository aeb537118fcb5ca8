/*
 * Moves memories between the store and native files that also hold text belonging to others. Both
 * imports run ImportMemoryPart, which reads the file, lets a callback cut out the memory's part
 * and hands that to ImportOpaqueContent. Their export counterparts run ExportMemoryPart, which
 * replays the memory from the store and lets a callback merge it into the text the file holds at
 * the time of writing. ExportMemoryBesideSharedFile chooses by path between such a merge and a
 * plain export.
 */
#include "internal/adapter/shared_memory.h"

#include <functional>
#include <optional>

#include "internal/adapter/errors.h"
#include "internal/adapter/memory_text.h"
#include "internal/adapter/native_file.h"
#include "internal/adapter/payload_codecs.h"
#include "internal/base/paths.h"
#include "internal/base/text.h"
#include "internal/tcf/core/store.h"

namespace torvelin::adapter {

ProjectSectionName ProjectSectionOf(const tcf::Artifact& record) {
  if (record.Project && !record.Project->ID.empty()) {
    // With project ID "p1", path "/w/app" and name "notes", the key is "p1:notes" and the title
    // "app — notes".
    return {record.Project->ID + ":" + record.Name,
            base::filepath::Base(record.Project->Path) + " — " + record.Name};
  }
  // Without a project ID the artifact's own ID is the key, so a renamed memory still finds its
  // section while the title follows the new name.
  return {record.ArtifactID, record.Name};
}

namespace {

// Imports the memory that extract takes out of the text of path: nothing when it takes none, or
// a blank one that no artifact stands for yet.
base::Result<std::vector<std::string>> ImportMemoryPart(
    const base::Context& ctx, tcf::Store& store, const std::string& path,
    const ProvenanceArgs& prov,
    const std::function<std::optional<std::string>(std::string_view)>& extract) {
  if (ctx.Done()) {
    return std::unexpected(base::Errorf("adapter: import cancelled: {}", base::W(ctx.Err())));
  }
  // The lookup by source path and the import below both use this absolute form, so a relative and
  // an absolute spelling of one file reach the same artifact.
  auto abs = base::filepath::Abs(path);
  if (!abs) return std::unexpected(base::Errorf("adapter: resolve path: {}", base::W(abs.error())));
  auto text = ReadNativeText(prov, *abs);
  if (!text)
    return std::unexpected(base::Errorf("adapter: read {}: {}", *abs, base::W(text.error())));
  std::optional<std::string> memory = extract(*text);
  // No value ends the import here, even when an artifact stands for the file. A blank value is
  // different: it goes on to the lookup below.
  if (!memory) return std::vector<std::string>{};
  // A file holding nothing but project sections strips to blank text. If no artifact has this
  // path, nothing is created; if one has, the blank text is imported, so that emptying the memory
  // reaches the artifact.
  if (base::TrimSpace(*memory).empty()) {
    auto found = store.FindBySourcePath(tcf::kKindMemory, *abs);
    if (!found) return std::unexpected(found.error());
    if (!found->has_value()) return std::vector<std::string>{};
  }
  return ImportOpaqueContent(ctx, store, tcf::kKindMemory, *abs, *memory, EncodeMarkdownMemory,
                             prov);
}

// Writes memory artifact_id into dest_path as compose makes the file's new text of what it holds
// now (empty when it does not exist), the memory's content and whether the memory is a
// project's.
base::Error ExportMemoryPart(
    const base::Context& ctx, const tcf::Store& store, std::string_view artifact_id,
    const std::string& dest_path, const Decoder& decode, const agentfile::Place& place,
    const std::function<base::Result<std::string>(std::string_view, const std::string&,
                                                  const base::Result<tcf::Artifact>&)>& compose) {
  if (ctx.Done()) return base::Errorf("adapter: export cancelled: {}", base::W(ctx.Err()));
  // The replay comes before any work on the destination, so a failed replay or a tombstoned memory
  // leaves the file untouched.
  auto replayed = ReplayOpaqueContent(store, tcf::kKindMemory, artifact_id, decode);
  if (!replayed) return replayed.error();
  if (replayed->Tombstoned) return ErrArtifactTombstoned;
  // A failed read does not end the export: the result is passed on as it is, and compose decides
  // what a missing record means.
  auto record = store.ReadArtifact(tcf::kKindMemory, std::string(artifact_id));
  const std::string content = std::move(replayed->Content);
  return RewriteNativeFile(
      dest_path, place,
      [&](const std::optional<std::string>& current) -> base::Result<std::string> {
        return compose(current ? std::string_view(*current) : std::string_view(), content, record);
      },
      ctx);
}

}  // namespace

base::Result<std::vector<std::string>> ImportSharedMemory(const base::Context& ctx,
                                                          tcf::Store& store,
                                                          const std::string& path,
                                                          const ProvenanceArgs& prov) {
  return ImportMemoryPart(ctx, store, path, prov, [](std::string_view text) {
    // The result holds a value even when the stripped text is blank, which is what lets
    // ImportMemoryPart record an emptied memory.
    return std::optional<std::string>(StripProjectSections(text));
  });
}

base::Error ExportSharedMemory(const base::Context& ctx, const tcf::Store& store,
                               std::string_view artifact_id, const std::string& dest_path,
                               const Decoder& decode, const agentfile::Place& place) {
  return ExportMemoryPart(
      ctx, store, artifact_id, dest_path, decode, place,
      [](std::string_view now, const std::string& content,
         const base::Result<tcf::Artifact>& record) -> base::Result<std::string> {
        // The failed read is tested first because record->Scope may be used only when there is a
        // record. Without one the memory is treated as global: it replaces the text outside the
        // sections.
        if (!record || record->Scope != tcf::kScopeProject) {
          return KeepProjectSections(content, now);
        }
        const ProjectSectionName name = ProjectSectionOf(*record);
        return UpsertProjectSection(now, name.ID, name.Title, content);
      });
}

base::Result<std::vector<std::string>> ImportInstructionsBlock(const base::Context& ctx,
                                                               tcf::Store& store,
                                                               const std::string& path,
                                                               const ProvenanceArgs& prov) {
  return ImportMemoryPart(ctx, store, path, prov, [](std::string_view text) {
    std::optional<std::string> body = InstructionsBlockBody(text);
    // Unlike in ImportSharedMemory, a blank body becomes no value, so ImportMemoryPart stops
    // before its lookup and a known artifact keeps its text.
    if (body && base::TrimSpace(*body).empty()) body.reset();
    return body;
  });
}

base::Error ExportInstructionsBlock(const base::Context& ctx, const tcf::Store& store,
                                    std::string_view artifact_id, const std::string& dest_path,
                                    const Decoder& decode, const agentfile::Place& place) {
  return ExportMemoryPart(
      ctx, store, artifact_id, dest_path, decode, place,
      [&](std::string_view now, const std::string& content,
          const base::Result<tcf::Artifact>&) -> base::Result<std::string> {
        std::optional<std::string> out = UpsertInstructionsBlock(now, content);
        // Content that holds the block's closing marker would end the block early at the next
        // import, so the export fails instead of writing it.
        if (!out) {
          return std::unexpected(base::Errorf(
              "adapter: memory {} holds the closing marker of the instructions block; {} is "
              "left as it is",
              artifact_id, dest_path));
        }
        return std::move(*out);
      });
}

base::Error ExportMemoryBesideSharedFile(const base::Context& ctx, const tcf::Store& store,
                                         std::string_view artifact_id, const std::string& dest_path,
                                         const std::string& shared_path, const Decoder& decode,
                                         const agentfile::Place& place) {
  auto abs = base::filepath::Abs(dest_path);
  // shared_path is compared as given, so only the destination is made absolute and clean here. If
  // the destination cannot be resolved, the plain export below is taken.
  if (!shared_path.empty() && abs && base::filepath::Clean(*abs) == shared_path) {
    return ExportSharedMemory(ctx, store, artifact_id, dest_path, decode, place);
  }
  return ExportOpaque(ctx, store, tcf::kKindMemory, artifact_id, dest_path, decode, place);
}

}  // namespace torvelin::adapter
