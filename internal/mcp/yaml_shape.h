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
// Whether the document parses and has "mcp_servers" at its top level.
bool HasHermesServers(std::string_view data);

// A document whose only top-level key is the mapping "mcp_servers".
base::Result<std::string> ToHermesYAML(const Canonical& set);

// Hermes's configuration file with its top-level "mcp_servers" replaced by the set's servers.
// config.yaml is also Hermes's general configuration, so every other key stays, and so do the
// comments and the layout outside "mcp_servers": the edit replaces the lines of the top-level
// "mcp_servers" block (its comments included) by the rendered block, or appends the block when the
// file has none; a comment block directly above the next key stays with that key, and the file's
// line ending (LF or CRLF) is kept. The result is parsed again: every other top-level key must
// read as before (same scalars, same tags, same order) and "mcp_servers" must read as the set.
// Where the text cannot be edited so (a flow-style document, an anchor inside the old block that
// another key refers to, a block that does not end at a top-level key), the document is written
// anew from its parsed tree (every setting kept, comments lost), and that result must pass the same
// check. Empty text gives ToHermesYAML. Failures: "mcp: parse existing hermes YAML for merge:
// <cause>" (the file, which is left as it is), "mcp: merge hermes YAML: <cause>".
base::Result<std::string> MergeIntoHermesYAML(std::string_view existing, const Canonical& set);

}  // namespace torvelin::mcp
