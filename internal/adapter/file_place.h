#pragma once
// Where an agent's file lies, which decides how far a symbolic link found there may lead
// (agentfile::Place):
// - a global file (in one of the agent's folders under the home folder, or directly in the home
//   folder): a link is followed to the user's own regular file anywhere in the home folder, the
//   way a user keeps a memory or skill in a dotfiles folder;
// - a project file: a link must stay inside its project (a cloned repository can carry a link to
//   the user's keys);
// - a session transcript: no link below the agent's sessions folder is followed.

#include <functional>
#include <string>
#include <string_view>

#include "internal/agentfile/agentfile.h"

namespace torvelin::project {
class Registry;
}

namespace torvelin::adapter {

// The place of a file, given its absolute path.
using PlaceInference = std::function<agentfile::Place(const std::string& abs_path)>;

// A file in one of the agent's folders: agent_folder when abs_path lies below it (an agent home
// set elsewhere), else the first folder below home on the path (home itself for a file directly
// in it). The path resolves from that folder, and links may lead anywhere in home, or inside the
// folder itself when it lies elsewhere. A path outside both gets only its own folder, without
// links.
agentfile::Place GlobalFilePlace(const std::string& home, const std::string& abs_path,
                                 const std::string& agent_folder = "");

// A file of a project: confined to the registered project that holds it (the longest registered
// path), else to the working tree that holds it (no higher than home), else to the folder above
// the agent folder (".claude", ".codex" or ".agents") on its path, else to its own folder.
agentfile::Place ProjectFilePlace(const std::string& home, const std::string& abs_path,
                                  const project::Registry* registry);

// True when path, its backslashes read as slashes, holds fragment (a folder of the agent's,
// such as "/.codex/sessions/").
bool PathHoldsFolder(const std::string& path, std::string_view fragment);

}  // namespace torvelin::adapter
