#pragma once
// Skills: a folder holding a SKILL.md. When a skill that came from one agent is written into
// another, an origin marker naming its artifact is appended, so that a later change of that copy
// lands on the same artifact instead of creating a new one.

#include <string>
#include <string_view>
#include <vector>

#include "internal/adapter/opaque.h"
#include "internal/adapter/provenance.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/tcf/core/records.h"

namespace torvelin::tcf {
class Store;
}

namespace torvelin::adapter {

// The marker's opening; the whole marker is "<!-- torvelin:skill:" ID " -->".
inline constexpr char kSkillMarkerPrefix[] = "<!-- torvelin:skill:";

// content without its trailing line feeds, an empty line, the marker, and a line feed.
std::string AppendSkillMarker(std::string_view content, std::string_view artifact_id);

// The marker at the very end of bytes (only white space may follow it). Found: the ID and the
// content before it with its trailing line feeds reduced to one. Not found: bytes unchanged.
struct SkillMarker {
  std::string ArtifactID;
  std::string Content;
  bool Found = false;
};
SkillMarker ParseSkillMarker(std::string_view bytes);

// True when a folder strictly between the last "skills" folder of path and its file name begins
// with "." (an agent's own bundled skills, such as skills/.system/x/SKILL.md).
bool SkillPathVendorHidden(std::string_view path);

// Imports a SKILL.md. A hidden vendor skill is passed over (no IDs, no error). A marked copy whose
// skill artifact exists updates that artifact (nothing when its payload is unchanged, and then no
// IDs); any other file is an opaque "skill" import by its path, without the marker of an
// artifact that does not exist. Errors: "adapter: import cancelled: <cause>", "adapter: resolve
// path: <cause>", "adapter: read %s: <cause>", "adapter: encode payload: <cause>", the store's
// unwrapped.
base::Result<std::vector<std::string>> ImportSkillReconciled(const base::Context& ctx,
                                                             tcf::Store& store,
                                                             const std::string& path,
                                                             const Encoder& encode,
                                                             const ProvenanceArgs& prov);

// Writes the skill's content to dest_path, with the origin marker when the skill came from
// another agent than target_agent, or from it while the context marks a native mirror. A
// destination (other than a mirror) that feeds another skill keeps feeding it: it gets that
// skill's marker, or none when it feeds that skill by its path.
// ErrArtifactTombstoned for a tombstoned skill. The file is written at place as
// WriteNativeFile does.
[[nodiscard]] base::Error ExportSkillMarked(const base::Context& ctx, tcf::Store& store,
                                            std::string_view target_agent,
                                            std::string_view artifact_id,
                                            const std::string& dest_path, const Decoder& decode,
                                            const agentfile::Place& place = {});

// The folder name under which an agent keeps the skill: the name of the folder that held its
// source file, else the folder chosen for it on receipt (SkillDir), else its Name without ".md";
// a skill that names no folder at all gets "skill-" and the tail of its ID, never a folder
// another skill would share. Names arrive from bundles and other devices, so the result must be
// one safe path component (no separator, not "." or "..", no NUL): otherwise "adapter: skill
// directory name "<text>": <cause>".
base::Result<std::string> SkillDirName(const tcf::Artifact& artifact);

// The "name:" of a SKILL.md's front matter made into one folder name: separators and control
// characters become '-', surrounding quotes, white space and leading dots are dropped. Empty when
// there is no front matter, no name, or nothing usable is left.
std::string SkillFolderFromFrontMatter(std::string_view content);

// A skill received from another device carries no path: its folder here is its front matter's
// name (see SkillFolderFromFrontMatter), suffixed "-2", "-3", ... while another skill of the
// store already lives under that folder, so that two skills never share one SKILL.md. The choice
// is kept in the record (SkillDir) and in artifact, so that it never moves. Skills with a source
// path, a Name or a folder already chosen are left as they are.
[[nodiscard]] base::Error ChooseReceivedSkillDir(tcf::Store& store, tcf::Artifact& artifact);

}  // namespace torvelin::adapter
