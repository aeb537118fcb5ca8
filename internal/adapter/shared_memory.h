#pragma once
// A memory file that an agent keeps for every project as well as for itself (Hermes'
// memories/MEMORY.md, OpenClaw's workspace MEMORY.md): the text outside the project sections is
// the global memory, each project memory is one section (memory_text.h). The import strips the
// sections, so an export of either kind keeps what the other kind wrote into the file.

#include <string>
#include <string_view>
#include <vector>

#include "internal/adapter/opaque.h"
#include "internal/adapter/provenance.h"
#include "internal/agentfile/agentfile.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/tcf/core/records.h"

namespace torvelin::tcf {
class Store;
}

namespace torvelin::adapter {

// The section of a project memory: its key and the title under "## Project: ". Key and title
// are the artifact's ID and name; for a record naming a project with an ID, the key is that ID,
// ":" and the name, and the title the last element of the project's path, " — " and the name.
struct ProjectSectionName {
  std::string ID;
  std::string Title;
};
ProjectSectionName ProjectSectionOf(const tcf::Artifact& record);

// Imports a memory file whose project sections are not its own: the text without them is the
// memory ("markdown"). A file that holds nothing but sections, and that no artifact stands for
// yet, is passed over (no IDs): it is the projects' file, not a memory. Errors: "adapter: import
// cancelled: <cause>", "adapter: resolve path: <cause>", "adapter: read %s: <cause>",
// ImportOpaqueContent's.
base::Result<std::vector<std::string>> ImportSharedMemory(const base::Context& ctx,
                                                          tcf::Store& store,
                                                          const std::string& path,
                                                          const ProvenanceArgs& prov);

// Writes memory artifact_id into the shared file dest_path. A record of scope "project" becomes
// its section (replaced in place, or appended); any other memory (a record that cannot be read
// included) replaces the text outside the sections, and every section in the file stays. The
// rest of the file is kept byte for byte, and the file is replaced only while it is still the
// one read (WriteNativeFile's rules at place). Errors: "adapter: export cancelled: <cause>",
// ErrArtifactTombstoned, the replay's and the write's; a destination that exists but cannot be
// read fails the export and is left as it is.
[[nodiscard]] base::Error ExportSharedMemory(const base::Context& ctx, const tcf::Store& store,
                                             std::string_view artifact_id,
                                             const std::string& dest_path, const Decoder& decode,
                                             const agentfile::Place& place = {});

// The user's instructions in a file the agent keeps for itself (OpenClaw's workspace AGENTS.md):
// the body of the file's instructions block (memory_text.h) is the memory, the text outside it
// is never imported, and a file without a block, or with a blank one, imports nothing (no IDs;
// an artifact that stands for the file keeps its text). Errors: ImportSharedMemory's.
base::Result<std::vector<std::string>> ImportInstructionsBlock(const base::Context& ctx,
                                                               tcf::Store& store,
                                                               const std::string& path,
                                                               const ProvenanceArgs& prov);

// Writes memory artifact_id into dest_path as its instructions block (replaced in place, or
// appended; a file that does not exist gets the block alone). Every byte outside the block is
// kept, and the file is replaced only while it is still the one read (WriteNativeFile's rules at
// place). Errors: ExportSharedMemory's; "adapter: memory <id> holds the closing marker of the
// instructions block; <dest> is left as it is".
[[nodiscard]] base::Error ExportInstructionsBlock(const base::Context& ctx, const tcf::Store& store,
                                                  std::string_view artifact_id,
                                                  const std::string& dest_path,
                                                  const Decoder& decode,
                                                  const agentfile::Place& place = {});

// Writes memory artifact_id into dest_path for an agent with a shared memory file at
// shared_path (absolute and clean; empty when the agent has none): into that file by
// ExportSharedMemory, into any other (an export to a chosen path) as the memory's text alone
// (ExportOpaque). Sections exist only in the shared file.
[[nodiscard]] base::Error ExportMemoryBesideSharedFile(
    const base::Context& ctx, const tcf::Store& store, std::string_view artifact_id,
    const std::string& dest_path, const std::string& shared_path, const Decoder& decode,
    const agentfile::Place& place = {});

}  // namespace torvelin::adapter
