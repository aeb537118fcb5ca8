#pragma once
// `hermes export-sessions`, `import-sessions` and `watch`: conversations between Hermes' session
// database state.db and the canonical store by hand, and the database watcher in the foreground.

#include <string>

#include "cmd/torvelin/adapter_builders.h"
#include "cmd/torvelin/command.h"
#include "internal/base/context.h"
#include "internal/base/time.h"

namespace torvelin::cli {

struct HermesFlags {
  std::string Store;
  std::string SecretsRoot;
  std::string Db;
  bool Canonical = false;
  std::string Since = "0";  // a decimal number of Unix seconds
  std::string Session;      // accepted, no effect
  std::string Artifact;
  base::Duration Interval = std::chrono::seconds(5);
  std::string Direction = "both";
  std::string StateFile;
};

// parent: the context `watch` derives its signal context from (tests cancel it to stop a run).
// builders must outlive the program.
void AddHermesCommands(Command& root, HermesFlags& flags, const AdapterBuilders& builders,
                       base::Context parent = base::Background());

}  // namespace torvelin::cli
