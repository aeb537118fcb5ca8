#pragma once
// Codex's config.toml is also its general configuration (models, profiles, approval policy...):
// an export of MCP settings replaces only the "mcp_servers" table and leaves every other line of
// the file as it was, comments included.

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace torvelin::adapter::codex {

// The existing config.toml text with its "mcp_servers" table replaced by the one of rendered (a
// document holding only that table, ToMCPTOML's output). Empty existing text gives rendered.
//
// The edit is made server by server where the servers are [mcp_servers.<name>] sections: a
// server whose table is unchanged keeps its lines byte for byte (comments, quoting and key order
// included), a changed one takes the rendered lines in its place, a removed one goes, and a new
// one is added behind the last server; comments behind a server's last key and every line
// outside the servers stay. Where "mcp_servers" is laid out otherwise (root keys, inline tables),
// the edit is made line by line: the [mcp_servers...] sections and root keys under
// "mcp_servers" are removed (a comment block directly above a following section stays with that
// section) and the rendered tables take the place of the first removed section, else go at the
// end. The line ending of the file (LF or CRLF) is kept. Each result is checked by parsing it
// again: every key outside "mcp_servers" must be unchanged and "mcp_servers" must be the
// rendered one; when no edit can be made or checked, the document is re-encoded from its parsed
// tree instead (every setting kept, comments lost).
//
// Existing text that is not valid TOML fails with "codex: config.toml cannot be parsed;
// refusing to rewrite it: <cause>".
base::Result<std::string> MergeMCPServersIntoConfigTOML(std::string_view existing,
                                                        std::string_view rendered);

}  // namespace torvelin::adapter::codex
