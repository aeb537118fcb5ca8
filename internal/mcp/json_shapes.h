#pragma once
// The JSON shapes of MCP settings: Claude Code's "mcpServers" (".mcp.json", the user file, Kilo's
// legacy "mcp.json"), Kilo's "kilo.jsonc" (comments allowed) and OpenClaw's "openclaw.json"
// (comments and trailing commas allowed, servers under "mcp" then "servers").

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/mcp/canonical.h"

namespace torvelin::mcp {

base::Result<Canonical> FromMCPJSON(std::string_view data);
// The same reader for another file of that shape (~/.claude.json), whose name its parse error
// gives ("mcp: parse <file_name>: ...").
base::Result<Canonical> FromMCPServersJSON(std::string_view data, std::string_view file_name);
// {"mcpServers": {...}}, compact.
base::Result<std::string> ToMCPJSON(const Canonical& set);

// Claude Code's user file with only "mcpServers" replaced by the set's servers (added at the end
// when missing; empty bytes count as an empty document). Every other member keeps its place, its
// number literals and its text, and the document is written indented by two blanks without HTML
// escaping, as Claude Code writes it, so a file it wrote changes only inside "mcpServers".
base::Result<std::string> MergeIntoClaudeJSON(std::string_view existing, const Canonical& set);

base::Result<Canonical> FromKiloJSONC(std::string_view data);
// Whether the two servers have the same entry in kilo.jsonc: a server this system wrote in Kilo's
// form with the kind and "enabled" Kilo requires spelled out reads back as the same server.
bool SameKiloEntry(const Server& a, const Server& b);
// {"mcp": {...}} indented by two blanks; comments are not written.
base::Result<std::string> ToKiloJSONC(const Canonical& set);
// kilo.jsonc with the value of its top-level "mcp" member replaced by the set's servers in Kilo's
// entry shape (the member added at the end when there is none). kilo.jsonc is also Kilo's general
// configuration, so the edit is made in the text: every other member keeps its bytes, and the
// comments and layout outside the old "mcp" value stay (comments inside it go with it). The result
// is read again: every other member must read as before and "mcp" as the servers; where the text
// cannot be edited so (a duplicated "mcp", a document that is not one object), the document is
// written anew from its parsed tree, indented by two blanks (every setting kept, comments lost).
// Empty text gives ToKiloJSONC. Failures: "mcp: parse existing kilo.jsonc for merge: <cause>",
// "mcp: existing kilo.jsonc 'mcp' is not an object" (the file is to be left as it is).
base::Result<std::string> MergeIntoKiloJSONC(std::string_view existing, const Canonical& set);

// OpenClaw's entries are Claude Code's but for the kind of a server: a command server names
// none, a URL server has "transport" ("sse", "streamable-http", read as the type "sse", "http").
// An entry with Claude Code's "type" (the older form) reads as it is.
base::Result<Canonical> FromOpenClawJSON(std::string_view data);
// Whether the two servers have the same entry in openclaw.json (a command server with or without
// "type": "stdio", "http" or "streamable-http" for an HTTP server).
bool SameOpenClawEntry(const Server& a, const Server& b);
// {"mcp": {"servers": {...}}} indented by two blanks, in OpenClaw's entry form.
base::Result<std::string> ToOpenClawJSON(const Canonical& set);
// The existing document with "mcp"."servers" replaced wholesale by the set's servers; every other
// key stays (the rewritten file has no comments and its keys in byte order).
base::Result<std::string> MergeIntoOpenClawJSON(std::string_view existing, const Canonical& set);

// Removes // and /* */ comments outside strings.
std::string StripComments(std::string_view data);
// Removes each comma outside strings whose next non-blank byte is "}" or "]".
std::string StripTrailingCommas(std::string_view data);

}  // namespace torvelin::mcp
