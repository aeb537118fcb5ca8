#pragma once
// The records that cross the boundary between the sync engine and an agent adapter: what an
// adapter says about itself (Capabilities), what it found on this machine (Discovery), where the
// agent worked (ProjectPresence) and why it declined to write a native session.

#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/base/json_record.h"
#include "internal/base/time.h"
#include "internal/tcf/core/records.h"

namespace torvelin::adapter {

// A front end of an agent.
using Surface = std::string;
inline constexpr char kSurfaceCLI[] = "cli";
inline constexpr char kSurfaceDesktop[] = "desktop";

// A kind of tool an agent accepts.
using ToolKind = std::string;
inline constexpr char kToolKindMCPServer[] = "mcp-server";

// Which artifact kinds an adapter handles.
struct ArtifactSupport {
  bool Memory = false;
  bool Skill = false;
  bool Tool = false;
  bool Conversation = false;

  static constexpr auto Fields() {
    using base::Field;
    using S = ArtifactSupport;
    return std::tuple{Field("memory", &S::Memory), Field("skill", &S::Skill),
                      Field("tool", &S::Tool), Field("conversation", &S::Conversation)};
  }
  friend bool operator==(const ArtifactSupport&, const ArtifactSupport&) = default;
};

// The static self-description of an adapter; the same on every call.
struct Capabilities {
  std::string Name;  // the agent name every other part keys on ("claude-code", "codex", ...)
  std::vector<Surface> Surfaces;
  ArtifactSupport Artifacts;
  std::vector<ToolKind> Tools;
  // File base names the adapter claims in its native roots.
  std::vector<std::string> NativeBasenames;
  // Which artifact kind a file of a claimed base name holds; decides which files the engine
  // offers the adapter first.
  std::map<std::string, tcf::Kind> BasenameToKind;
  std::string NotesURL;  // relative link to the adapter's notes ("docs/adapters/<name>.md")

  static constexpr auto Fields() {
    using base::Field;
    using base::kOmitEmpty;
    using C = Capabilities;
    return std::tuple{Field("name", &C::Name),
                      Field("surfaces", &C::Surfaces, kOmitEmpty),
                      Field("artifacts", &C::Artifacts),
                      Field("tools", &C::Tools),
                      Field("nativeBasenames", &C::NativeBasenames),
                      Field("basenameToKind", &C::BasenameToKind, kOmitEmpty),
                      Field("notesUrl", &C::NotesURL, kOmitEmpty)};
  }
  friend bool operator==(const Capabilities&, const Capabilities&) = default;
};

// What an adapter found on this machine. When Installed is false the lists are empty.
struct Discovery {
  bool Installed = false;
  std::vector<Surface> ActiveSurfaces;
  std::vector<std::string> GlobalRoots;     // the agent's top-level native folders
  std::vector<std::string> RecursiveRoots;  // folders whose whole subtree is watched and scanned
  std::vector<std::string> MetadataRoots;   // folders of side records about the agent's sessions
  std::vector<std::string> WatchFiles;      // single files watched on their own
  // Changes when the agent's runtime changes in a way that matters for writing; only compared
  // for equality and never serialised.
  std::string RuntimeToken;
  std::string Detail;  // human-readable account for the status and doctor reports

  static constexpr auto Fields() {
    using base::Field;
    using base::kOmitEmpty;
    using D = Discovery;
    return std::tuple{Field("installed", &D::Installed),
                      Field("activeSurfaces", &D::ActiveSurfaces, kOmitEmpty),
                      Field("globalRoots", &D::GlobalRoots, kOmitEmpty),
                      Field("recursiveRoots", &D::RecursiveRoots, kOmitEmpty),
                      Field("metadataRoots", &D::MetadataRoots, kOmitEmpty),
                      Field("watchFiles", &D::WatchFiles, kOmitEmpty),
                      Field("detail", &D::Detail, kOmitEmpty)};
  }
  friend bool operator==(const Discovery&, const Discovery&) = default;
};

// One project folder an agent's own data shows it worked in.
struct ProjectPresence {
  std::string Path;  // the folder as the agent recorded it
  base::Time LastActive;
};

// Whether a was active after b.
inline bool NewerPresence(const ProjectPresence& a, const ProjectPresence& b) {
  return a.LastActive.After(b.LastActive);
}

// Why an adapter declined to write or plan a native session for a conversation branch. The
// empty code means no reason was given; codes outside the list below are accepted.
using SessionDeclineReason = std::string;
inline constexpr char kDeclineOptOut[] = "opt_out";
inline constexpr char kDeclineRace[] = "race";
inline constexpr char kDeclineNativeAhead[] = "native_ahead";
inline constexpr char kDeclineDiverged[] = "diverged";
inline constexpr char kDeclineForkedMirror[] = "forked_mirror";
inline constexpr char kDeclineChainUnspanned[] = "chain_unspanned";
inline constexpr char kDeclineGraphMalformed[] = "graph_malformed";
inline constexpr char kDeclineMirrorDiverged[] = "mirror_diverged";

// The retry class the sync engine sorts a decline into: "opt_out", "race", "structural", or
// "unknown" for any other code.
std::string_view SessionDeclineRetryClass(std::string_view reason);

}  // namespace torvelin::adapter
