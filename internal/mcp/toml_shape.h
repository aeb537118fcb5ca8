#pragma once
// Codex's MCP settings: the table "mcp_servers" of its "config.toml", one sub-table per server
// and the environment as the sub-table "env".

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/mcp/canonical.h"

namespace torvelin::mcp {

// Reads the servers of a whole config.toml; every other key is ignored. TOML integers stay
// integers, floats stay floats, dates and times become their TOML text.
base::Result<Canonical> FromMCPTOML(std::string_view data);
// A document whose only top-level key is the table "mcp_servers". A null member of a table is
// left out (TOML has no null); a null inside an array, and an integer outside the 64-bit range,
// fail rather than change the value.
base::Result<std::string> ToMCPTOML(const Canonical& set);

}  // namespace torvelin::mcp
