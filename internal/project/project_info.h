#pragma once
// The project reference that project-scoped artifact records carry. The canonical store keeps it
// as given; the project registry fills it in.

#include <string>
#include <tuple>

#include "internal/base/json_record.h"

namespace torvelin::project {

struct ProjectInfo {
  std::string ID;    // the project's identity: from the repository's remote, else its path
  std::string Path;  // the project's root folder
  std::string VCS;   // "git", "hg" or "none"
  bool Ephemeral = false;

  static constexpr auto Fields() {
    using base::Field;
    return std::tuple{Field("id", &ProjectInfo::ID), Field("path", &ProjectInfo::Path),
                      Field("vcs", &ProjectInfo::VCS),
                      Field("ephemeral", &ProjectInfo::Ephemeral, base::kOmitEmpty)};
  }

  friend bool operator==(const ProjectInfo&, const ProjectInfo&) = default;
};

}  // namespace torvelin::project
