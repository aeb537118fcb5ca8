#pragma once
// Hermes's MCP settings: the mapping "mcp_servers" of its YAML configuration.
//
// Plain scalars are read as the agent's YAML reader reads them (YAML 1.1: yes/no/on/off are
// booleans, 0x1F and 017 integers, ~ null); quoted scalars are text. The writer double-quotes
// every text, keys included, so that no text can be taken for a number or a boolean, and writes
// floats with a fraction so that they stay floats.

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/mcp/canonical.h"

namespace torvelin::mcp {

base::Result<Canonical> FromHermesYAML(std::string_view data);
// A document whose only top-level key is the mapping "mcp_servers".
base::Result<std::string> ToHermesYAML(const Canonical& set);

}  // namespace torvelin::mcp
