#pragma once
// The tool names of a skill's "allowed-tools:" front matter, translated between each agent's own
// names and canonical tokens ("tcf.exec", "tcf.read", ...), so that a skill written for one agent
// grants the same tools in another.
//
// Only a plain space-separated value of the single "allowed-tools:" line inside a front matter
// that opens on the first line is rewritten; lists, quoted and commented values, and files with
// no such line or several are returned unchanged. Within a token only the part before the first
// "(" is mapped; the argument in parentheses is kept as written.

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace torvelin::adapter::skilldialect {

// The canonical tokens; every one begins with "tcf.".
inline constexpr std::string_view kCanonicalTokens[] = {
    "tcf.exec", "tcf.read",       "tcf.write",     "tcf.edit", "tcf.grep",
    "tcf.glob", "tcf.web-search", "tcf.web-fetch", "tcf.todo", "tcf.task"};

// The agent's table, canonical token -> the agent's tool name, built afresh on every call:
// "claude-code", "codex", "kilo" and "hermes" have names for some tokens, "openclaw" for none;
// any other agent has no table (nullopt).
std::optional<std::map<std::string, std::string>> DialectTable(std::string_view agent);

// The agent's tool names become canonical tokens; other names stay.
std::string Normalize(std::string_view agent, std::string_view bytes);
// Canonical tokens the agent has a name for become that name; everything else stays.
std::string Denormalize(std::string_view agent, std::string_view bytes);

}  // namespace torvelin::adapter::skilldialect
