#pragma once
// Reading the six layers and merging them into one Effective configuration.

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/config/effective.h"

namespace torvelin::config {

// Merges, lowest first: the shipped defaults (layer 1), the system, user and project files
// (layers 2-4; an empty path or a missing file is skipped), the environment (layer 5: entries
// NAME=value, TORVELIN_<KEY> matched against the schema after the exact "TORVELIN_" prefix,
// without regard to case) and the --config-set overrides (layer 6: entries key=value, taken
// unchanged). A later layer overwrites the value and the layer of every key it sets. Values are
// not validated (see SchemaValidate). Files are reread on every call.
base::Result<Effective> Load(const std::string& system_path, const std::string& user_path,
                             const std::string& project_path, const std::vector<std::string>& env,
                             const std::vector<std::string>& overrides);

// The shipped layer alone: every schema key at layer 1.
base::Result<Effective> DefaultsEffective();

struct Sources {
  std::string System;   // /etc/torvelin/config.toml
  std::string User;     // $HOME/.torvelin/config.toml; empty when HOME is unset or empty
  std::string Project;  // always empty: a project file is named by the caller
};
Sources DefaultSources();

// Gives a user who opens the user layer's file a file to edit: when nothing is at path, writes a
// short commented template there (0644; missing folders 0755). Whatever is at path already (a
// file, a link) is left untouched, also when it appears while this runs.
[[nodiscard]] base::Error EnsureUserFile(const std::string& path);

}  // namespace torvelin::config
