#pragma once
// The memory, skill and MCP-settings operations of an adapter that keeps each such artifact in a
// native file, written once over the shared procedures of this package. An adapter A derives from
// the parts that fit it (CRTP) and offers what they ask of it:
//   all:                  Name(), OpaqueParams(), FilePlace(path);
//   NativeSkillFiles:     nothing more (the skill codec of the agent's name);
//   NativeToolSettings:   ToolSecrets(), ToolShape() and RenderToolSettings(existing, set, dest):
//                         the file's new text, the existing text merged when there is one;
//   NativeSharedMemory:   SharedMemoryPath(), the file that holds the project memories as
//                         sections.

#include <optional>
#include <string>
#include <vector>

#include "internal/adapter/payload_codecs.h"
#include "internal/adapter/shared_memory.h"
#include "internal/adapter/skill.h"
#include "internal/adapter/tool_settings.h"
#include "internal/base/context.h"
#include "internal/base/error.h"

namespace torvelin::adapter {

template <class A>
class NativeSkillFiles {
 public:
  base::Result<std::vector<std::string>> ImportSkill(const base::Context& ctx, tcf::Store& store,
                                                     const std::string& path) {
    const A& a = static_cast<const A&>(*this);
    return ImportSkillReconciled(ctx, store, path, SkillEncoder(a.Name()), a.OpaqueParams());
  }
  [[nodiscard]] base::Error ExportSkill(const base::Context& ctx, tcf::Store& store,
                                        const std::string& artifact_id,
                                        const std::string& dest_path) {
    const A& a = static_cast<const A&>(*this);
    const std::string agent = a.Name();
    return ExportSkillMarked(ctx, store, agent, artifact_id, dest_path, SkillDecoder(agent),
                             a.FilePlace(dest_path));
  }
};

template <class A>
class NativeToolSettings {
 public:
  base::Result<std::vector<std::string>> ImportTool(const base::Context& ctx, tcf::Store& store,
                                                    const std::string& path) {
    const A& a = static_cast<const A&>(*this);
    return ImportToolSettings(ctx, store, a.ToolSecrets(), path, a.ToolShape(), a.OpaqueParams());
  }
  // Replaces only the server section of an existing destination (RenderToolSettings).
  [[nodiscard]] base::Error ExportTool(const base::Context& ctx, tcf::Store& store,
                                       const std::string& artifact_id,
                                       const std::string& dest_path) {
    const A& a = static_cast<const A&>(*this);
    return ExportToolSettings(
        ctx, store, a.ToolSecrets(), artifact_id, dest_path, a.ToolShape(),
        [&a](const std::string& file) { return a.FilePlace(file); },
        [&a, &dest_path](const std::optional<std::string>& existing, const mcp::Canonical& set) {
          return a.RenderToolSettings(existing, set, dest_path);
        });
  }
};

template <class A>
class NativeSharedMemory {
 public:
  base::Result<std::vector<std::string>> ImportMemory(const base::Context& ctx, tcf::Store& store,
                                                      const std::string& path) {
    return ImportSharedMemory(ctx, store, path, static_cast<const A&>(*this).OpaqueParams());
  }
  // Into SharedMemoryPath(): a project memory becomes its section, a global one the text outside
  // the sections (every section stays). Into any other file: the memory's text alone.
  [[nodiscard]] base::Error ExportMemory(const base::Context& ctx, tcf::Store& store,
                                         const std::string& artifact_id,
                                         const std::string& dest_path) {
    const A& a = static_cast<const A&>(*this);
    return ExportMemoryBesideSharedFile(ctx, store, artifact_id, dest_path, a.SharedMemoryPath(),
                                        DecodeMemoryContent, a.FilePlace(dest_path));
  }
};

}  // namespace torvelin::adapter
