#include "internal/mcp/json_shapes.h"

#include "internal/base/json_writer.h"
#include "internal/mcp/tree.h"

namespace torvelin::mcp {
namespace {

using base::Errorf;
using base::JsonValue;
using base::W;

// A whole document that must be a JSON object (null reads as an empty one, as a decoded map has
// it).
base::Result<JsonValue> ParseObject(std::string_view data) {
  auto doc = base::ParseJson(data);
  if (!doc) return std::unexpected(doc.error());
  if (doc->IsNull()) return JsonValue::Object();
  if (!doc->IsObject()) {
    return std::unexpected(base::NewError("json: cannot unmarshal " +
                                          std::string(doc->IsArray() ? "array" : "value") +
                                          " into Go value of type map[string]interface {}"));
  }
  return doc;
}

std::string KiloTypeIn(const std::string& t) {
  if (t == "local") return "stdio";
  if (t == "remote" || t == "streamable-http") return "http";
  return t;
}

std::string KiloTypeOut(const std::string& t) {
  if (t == "http") return "remote";
  if (t == "stdio") return "local";
  return t;
}

Server SplitEnvKilo(const JsonValue& entry) {
  Server s;
  for (const auto& m : entry.Members()) {
    if (m.key == "type") {
      if (m.value.IsString()) s.Other["type"] = JsonValue::String(KiloTypeIn(m.value.AsString()));
    } else if (m.key == "command") {
      if (m.value.IsString()) {
        s.Other["command"] = m.value;
      } else if (m.value.IsArray() && !m.value.Items().empty() && m.value.Items()[0].IsString()) {
        const auto& items = m.value.Items();
        s.Other["command"] = items[0];
        if (items.size() >= 2) {
          JsonValue args = JsonValue::Array();
          for (size_t i = 1; i < items.size(); ++i) args.Append(Normalize(items[i]));
          s.Other["args"] = std::move(args);
        }
      }
    } else if (m.key == "environment") {
      if (!m.value.IsObject()) continue;
      JsonValue wrapped = JsonValue::Object();
      wrapped.Add("env", m.value);
      Server env = SplitEnv(wrapped);
      s.Env = std::move(env.Env);
      s.Other.erase(std::string(kEnvNonString));
      for (auto& [k, v] : env.Other) s.Other[k] = std::move(v);
    } else {
      s.Other[m.key] = Normalize(m.value);
    }
  }
  return s;
}

JsonValue MergeEnvKilo(const Server& server) {
  std::map<std::string, JsonValue> entry;
  for (const auto& [k, v] : server.Other) {
    if (k == "args" || k == "command" || k == kEnvNonString) continue;
    if (k == "type" && v.IsString()) {
      entry[k] = JsonValue::String(KiloTypeOut(v.AsString()));
    } else {
      entry[k] = v;
    }
  }
  JsonValue command = JsonValue::Array();
  if (auto it = server.Other.find("command"); it != server.Other.end()) {
    command.Append(JsonValue::String(it->second.AsString()));
  }
  if (auto it = server.Other.find("args"); it != server.Other.end() && it->second.IsArray()) {
    for (const auto& item : it->second.Items()) command.Append(item);
  }
  if (!command.Items().empty()) {
    entry["command"] = std::move(command);
    entry.try_emplace("type", JsonValue::String("local"));
    entry.try_emplace("enabled", JsonValue::Bool(true));
  }
  JsonValue env = MergedEnvObject(server);
  if (!env.IsNull()) entry["environment"] = std::move(env);
  JsonValue out = JsonValue::Object();
  for (auto& [k, v] : entry) out.Add(k, std::move(v));
  return out;
}

JsonValue OpenClawDocument(const Canonical& set) {
  return Wrap("mcp", Wrap("servers", ServersObject(set, MergeEnv)));
}

}  // namespace

base::Result<Canonical> FromMCPJSON(std::string_view data) {
  auto doc = ParseObject(data);
  if (!doc) return std::unexpected(Errorf("mcp: parse .mcp.json: {}", W(doc.error())));
  const JsonValue* servers = doc->Find("mcpServers");
  if (servers == nullptr) return Canonical{};
  if (!servers->IsObject())
    return std::unexpected(base::NewError("mcp: mcpServers is not an object"));
  return ServersFrom(*servers, SplitEnv);
}

base::Result<std::string> ToMCPJSON(const Canonical& set) {
  auto out = WriteJson(Wrap("mcpServers", ServersObject(set, MergeEnv)), false);
  if (!out) return std::unexpected(Errorf("mcp: emit .mcp.json: {}", W(out.error())));
  return out;
}

base::Result<std::string> MergeIntoClaudeJSON(std::string_view existing, const Canonical& set) {
  JsonValue doc = JsonValue::Object();
  if (!existing.empty()) {
    auto parsed = ParseObject(existing);
    if (!parsed) return std::unexpected(Errorf("mcp: parse .claude.json: {}", W(parsed.error())));
    doc = std::move(*parsed);
  }
  SetMember(doc, "mcpServers", Normalize(ServersObject(set, MergeEnv)));
  base::JsonWriter w(/*escape_html=*/false);
  w.Value(doc);
  auto out = base::Indent(w.str(), "", "  ");
  if (!out) return std::unexpected(Errorf("mcp: emit .claude.json: {}", W(out.error())));
  if (existing.ends_with('\n')) out->push_back('\n');
  return out;
}

base::Result<Canonical> FromKiloJSONC(std::string_view data) {
  auto doc = ParseObject(StripComments(data));
  if (!doc) return std::unexpected(Errorf("mcp: parse kilo.jsonc: {}", W(doc.error())));
  const JsonValue* servers = doc->Find("mcp");
  if (servers == nullptr) return Canonical{};
  if (!servers->IsObject()) {
    return std::unexpected(base::NewError("mcp: kilo 'mcp' field is not an object"));
  }
  return ServersFrom(*servers, SplitEnvKilo);
}

base::Result<std::string> ToKiloJSONC(const Canonical& set) {
  auto out = WriteJson(Wrap("mcp", ServersObject(set, MergeEnvKilo)), true);
  if (!out) return std::unexpected(Errorf("mcp: emit kilo.jsonc: {}", W(out.error())));
  return out;
}

base::Result<Canonical> FromOpenClawJSON(std::string_view data) {
  auto doc = ParseObject(StripTrailingCommas(StripComments(data)));
  if (!doc) return std::unexpected(Errorf("mcp: parse openclaw.json: {}", W(doc.error())));
  const JsonValue* mcp = doc->Find("mcp");
  if (mcp == nullptr) return Canonical{};
  if (!mcp->IsObject()) {
    return std::unexpected(base::NewError("mcp: openclaw.json `mcp` field is not an object"));
  }
  const JsonValue* servers = mcp->Find("servers");
  if (servers == nullptr) return Canonical{};
  if (!servers->IsObject()) {
    return std::unexpected(base::NewError("mcp: openclaw.json `mcp.servers` is not an object"));
  }
  // OpenClaw entries follow the Claude Code shape exactly.
  return ServersFrom(*servers, SplitEnv);
}

base::Result<std::string> ToOpenClawJSON(const Canonical& set) {
  return WriteJson(OpenClawDocument(set), true);
}

base::Result<std::string> MergeIntoOpenClawJSON(std::string_view existing, const Canonical& set) {
  if (existing.empty()) return ToOpenClawJSON(set);
  auto doc = ParseObject(StripTrailingCommas(StripComments(existing)));
  if (!doc) {
    return std::unexpected(
        Errorf("mcp: parse existing openclaw.json for merge: {}", W(doc.error())));
  }
  JsonValue fragment = OpenClawDocument(set);
  JsonValue servers = *fragment.Find("mcp")->Find("servers");
  JsonValue merged = Normalize(*doc);
  const JsonValue* old_mcp = merged.Find("mcp");
  if (old_mcp != nullptr && !old_mcp->IsObject()) {
    return std::unexpected(base::NewError("mcp: existing openclaw.json `mcp` is not an object"));
  }
  JsonValue& mcp = SetMember(merged, "mcp", old_mcp != nullptr ? *old_mcp : JsonValue::Object());
  SetMember(mcp, "servers", std::move(servers));
  return WriteJson(merged, true);
}

std::string StripComments(std::string_view data) {
  enum class State { kCode, kString, kLine, kBlock } state = State::kCode;
  std::string out;
  out.reserve(data.size());
  for (size_t i = 0; i < data.size(); ++i) {
    char c = data[i];
    switch (state) {
      case State::kCode:
        if (c == '"') {
          out += c;
          state = State::kString;
        } else if (c == '/' && i + 1 < data.size() && data[i + 1] == '/') {
          ++i;
          state = State::kLine;
        } else if (c == '/' && i + 1 < data.size() && data[i + 1] == '*') {
          ++i;
          state = State::kBlock;
        } else {
          out += c;
        }
        break;
      case State::kString:
        out += c;
        if (c == '\\') {
          if (i + 1 < data.size()) out += data[++i];
        } else if (c == '"') {
          state = State::kCode;
        }
        break;
      case State::kLine:
        if (c == '\n') {
          out += c;
          state = State::kCode;
        }
        break;
      case State::kBlock:
        if (c == '*' && i + 1 < data.size() && data[i + 1] == '/') {
          ++i;
          state = State::kCode;
        }
        break;
    }
  }
  return out;
}

std::string StripTrailingCommas(std::string_view data) {
  std::string out;
  out.reserve(data.size());
  bool in_string = false;
  for (size_t i = 0; i < data.size(); ++i) {
    char c = data[i];
    if (in_string) {
      out += c;
      if (c == '\\') {
        if (i + 1 < data.size()) out += data[++i];
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == ',') {
      size_t j = data.find_first_not_of(" \t\r\n", i + 1);
      if (j != std::string_view::npos && (data[j] == '}' || data[j] == ']')) continue;
    }
    out += c;
  }
  return out;
}

}  // namespace torvelin::mcp
