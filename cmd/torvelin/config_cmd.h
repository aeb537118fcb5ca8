#pragma once
// The `config` command group and the load options that it shares with other commands.

#include <string>
#include <string_view>
#include <vector>

#include "cmd/torvelin/command.h"
#include "internal/base/error.h"
#include "internal/config/effective.h"

namespace torvelin::cli {

// The settings that the `config` group's flags fill and that the configuration is loaded with.
// The retention commands bind their own path flags to the same three paths.
struct ConfigFlags {
  std::string SystemPath;
  std::string UserPath;
  std::string ProjectPath;
  std::vector<std::string> ConfigSet;
};

// The five inputs of config::Load that the flags choose: the system and user files (the flag,
// else the default path), the project file (the flag; empty reads no project layer), the whole
// process environment and the --config-set entries.
struct LoadOpts {
  std::string SystemPath;
  std::string UserPath;
  std::string ProjectPath;
  std::vector<std::string> Env;
  std::vector<std::string> Overrides;
};
LoadOpts CurrentLoadOpts(const ConfigFlags& flags);
// config::Load with CurrentLoadOpts.
base::Result<config::Effective> LoadConfig(const ConfigFlags& flags);
// The file of one of the three editable layers ("system", "user" or "project"): the flag's path,
// else the default file.
base::Result<std::string> ResolveLayerPath(const ConfigFlags& f, std::string_view layer);

void AddConfigCommands(Command& root, ConfigFlags& flags);

}  // namespace torvelin::cli
