/*
 * Translates the tool names in a skill's front matter by running one rewriter with two opposite
 * lookups. Normalize inverts the agent's table and Denormalize reads it forwards; Rewrite finds
 * the one line that may change, maps its names and joins all lines again. An agent without a table
 * skips the rewriting.
 */
#include "internal/adapter/skilldialect/dialect.h"

#include <functional>
#include <vector>

#include "internal/base/text.h"

namespace torvelin::adapter::skilldialect {

// Within one table the tool names must stay distinct, because Normalize inverts it and two tokens
// sharing a name could not both come back.
std::optional<std::map<std::string, std::string>> DialectTable(std::string_view agent) {
  if (agent == "claude-code") {
    return std::map<std::string, std::string>{{"tcf.exec", "Bash"},
                                              {"tcf.read", "Read"},
                                              {"tcf.write", "Write"},
                                              {"tcf.edit", "Edit"},
                                              {"tcf.grep", "Grep"},
                                              {"tcf.glob", "Glob"},
                                              {"tcf.web-search", "WebSearch"},
                                              {"tcf.web-fetch", "WebFetch"},
                                              {"tcf.todo", "TodoWrite"},
                                              {"tcf.task", "Task"}};
  }
  if (agent == "codex") {
    return std::map<std::string, std::string>{{"tcf.exec", "exec_command"},
                                              {"tcf.edit", "apply_patch"},
                                              {"tcf.web-search", "web_search"}};
  }
  if (agent == "kilo") {
    return std::map<std::string, std::string>{{"tcf.exec", "bash"},   {"tcf.read", "read"},
                                              {"tcf.write", "write"}, {"tcf.edit", "apply_patch"},
                                              {"tcf.grep", "grep"},   {"tcf.todo", "todowrite"},
                                              {"tcf.task", "task"}};
  }
  if (agent == "hermes") {
    return std::map<std::string, std::string>{{"tcf.exec", "exec_command"},
                                              {"tcf.read", "read"},
                                              {"tcf.write", "write"},
                                              {"tcf.edit", "apply_patch"},
                                              {"tcf.web-search", "web_search"}};
  }
  if (agent == "openclaw") return std::map<std::string, std::string>{};
  return std::nullopt;
}

namespace {

// The prefix alone decides, so a name such as "tcf.other" is kept out of the inverse lookup too.
bool IsCanonical(std::string_view name) { return name.starts_with("tcf."); }

// Rewrites the allowed-tools value of the front matter with map_name; bytes unchanged when the
// file has no single plain value to rewrite.
std::string Rewrite(std::string_view bytes,
                    const std::function<std::string(std::string_view)>& map_name) {
  constexpr std::string_view kKey = "allowed-tools:";
  std::vector<std::string_view> lines = base::Split(bytes, '\n');
  // Both fences must be exactly "---"; a line with a carriage return does not match, and without a
  // closing fence nothing is touched.
  if (lines.empty() || lines[0] != "---") return std::string(bytes);
  size_t close = 1;
  while (close < lines.size() && lines[close] != "---") ++close;
  if (close >= lines.size()) return std::string(bytes);
  size_t at = 0;
  int found = 0;
  // Only a key at the very start of a line counts; an indented one is passed over.
  for (size_t i = 1; i < close; ++i) {
    if (lines[i].starts_with(kKey)) {
      at = i;
      ++found;
    }
  }
  if (found != 1) return std::string(bytes);
  const std::string_view value = lines[at].substr(kKey.size());
  const std::string_view trimmed = base::TrimSpace(value);
  // Quotes and brackets matter only at the front, but a '#' anywhere in the value stops the
  // rewriting, even inside an argument.
  if (trimmed.empty() || value.find('#') != std::string_view::npos || trimmed.front() == '[' ||
      trimmed.front() == '"' || trimmed.front() == '\'') {
    return std::string(bytes);
  }
  std::string rewritten(kKey);
  // Runs of spaces and runs of other characters alternate: " Bash(git:*)  Read" keeps its double
  // space and, for claude-code, Normalize gives " tcf.exec(git:*)  tcf.read". A comma belongs to
  // its token, so "Read," finds no match.
  for (size_t i = 0; i < value.size();) {
    size_t end = i;
    if (value[i] == ' ') {
      while (end < value.size() && value[end] == ' ') ++end;
      rewritten += value.substr(i, end - i);
    } else {
      while (end < value.size() && value[end] != ' ') ++end;
      const std::string_view token = value.substr(i, end - i);
      const size_t paren = token.find('(');
      // Without a parenthesis paren is npos, and substr then yields the whole token.
      const std::string_view name = token.substr(0, paren);
      rewritten += map_name(name);
      if (paren != std::string_view::npos) rewritten += token.substr(paren);
    }
    i = end;
  }
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += i == at ? std::string_view(rewritten) : lines[i];
  }
  return out;
}

}  // namespace

std::string Normalize(std::string_view agent, std::string_view bytes) {
  auto table = DialectTable(agent);
  if (!table) return std::string(bytes);
  // std::less<> lets find take the string_view without building a string first.
  std::map<std::string, std::string, std::less<>> inverse;
  for (const auto& [token, name] : *table) inverse.emplace(name, token);
  return Rewrite(bytes, [&](std::string_view name) {
    if (!IsCanonical(name)) {
      if (auto it = inverse.find(name); it != inverse.end()) return it->second;
    }
    return std::string(name);
  });
}

std::string Denormalize(std::string_view agent, std::string_view bytes) {
  auto table = DialectTable(agent);
  if (!table) return std::string(bytes);
  return Rewrite(bytes, [&](std::string_view name) {
    if (IsCanonical(name)) {
      // This map's comparator is not transparent, so the key has to be a std::string.
      if (auto it = table->find(std::string(name)); it != table->end()) return it->second;
    }
    return std::string(name);
  });
}

}  // namespace torvelin::adapter::skilldialect
