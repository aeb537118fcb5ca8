#pragma once
// How the commands get a built-in adapter by name. The built-in adapters register their
// builders in builtin_adapters.cpp as they are added to the program; a known agent without a
// builder fails to build with a clear text instead of being left out silently.

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "internal/adapter/adapter.h"
#include "internal/base/error.h"

namespace torvelin::cli {

// Builds one adapter for a one-shot command, attached to the secret store at secrets_root.
using AdapterBuilder =
    std::function<base::Result<std::unique_ptr<adapter::Adapter>>(const std::string& secrets_root)>;

// Agent name to builder.
using AdapterBuilders = std::map<std::string, AdapterBuilder, std::less<>>;

// The builders of the registry's agents as the table stands now.
AdapterBuilders RegistryAdapterBuilders();
// The builders compiled into this program (RegistryAdapterBuilders() at first use).
const AdapterBuilders& BuiltinAdapterBuilders();

// Ensures secrets_root as a private directory, then builds the named adapter and gives it the
// device identifier a running daemon reports (when one answers). Fails with
// "unknown adapter <Quote(id)>" for a name outside the known agents, and with "adapter
// <Quote(id)> is not part of this build" for a known agent whose adapter is not compiled in.
base::Result<std::unique_ptr<adapter::Adapter>> BuildAdapter(const AdapterBuilders& builders,
                                                             const std::string& name,
                                                             const std::string& secrets_root);

}  // namespace torvelin::cli
