/*
 * Splits server entries into string variables and other members and joins them again, with
 * non-string variables carried between the two under kEnvNonString. Normalize gives objects one
 * sorted form, which WriteJson applies to whatever it writes.
 */
#include "internal/mcp/tree.h"

#include <algorithm>

#include "internal/base/json_writer.h"

namespace torvelin::mcp {

base::JsonValue Normalize(const base::JsonValue& v) {
  if (v.IsArray()) {
    base::JsonValue out = base::JsonValue::Array();
    for (const auto& item : v.Items()) out.Append(Normalize(item));
    return out;
  }
  if (!v.IsObject()) return v;
  // {"b":1,"a":2,"b":3} becomes {"a":2,"b":3}: keys in byte order, and the last value of a
  // repeated key kept.
  std::map<std::string, base::JsonValue> sorted;
  for (const auto& m : v.Members()) sorted[m.Key] = Normalize(m.Value);
  base::JsonValue out = base::JsonValue::Object();
  for (auto& [k, value] : sorted) out.Add(k, std::move(value));
  return out;
}

// Expects a valid number; only the spelling counts, so 1e3 is not an integer.
bool IsIntegerLiteral(std::string_view literal) {
  return literal.find_first_of(".eE") == std::string_view::npos;
}

base::Result<std::string> FloatLiteral(double v) {
  auto f = base::JsonValue::Float(v);
  if (!f) return std::unexpected(f.error());
  std::string text = f->NumberText();
  if (IsIntegerLiteral(text)) text += ".0";
  return text;
}

Server SplitEnv(const base::JsonValue& entry) {
  Server s;
  for (const auto& m : entry.Members()) {
    if (m.Key != "env") {
      s.Other[m.Key] = Normalize(m.Value);
      continue;
    }
    if (!m.Value.IsObject()) continue;
    // A repeated "env" replaces the earlier one as a whole, which is also why the erase below is
    // needed.
    s.Env.clear();
    base::JsonValue nonstring = base::JsonValue::Object();
    for (const auto& e : m.Value.Members()) {
      if (e.Value.IsString()) {
        s.Env[e.Key] = e.Value.AsString();
      } else {
        nonstring.Add(e.Key, e.Value);
      }
    }
    if (!nonstring.Members().empty()) {
      // An "env" of {"PORT":8080,"HOST":"x"} leaves HOST in Env and {"PORT":8080} here.
      s.Other[std::string(kEnvNonString)] = Normalize(nonstring);
    } else {
      s.Other.erase(std::string(kEnvNonString));
    }
  }
  return s;
}

base::JsonValue MergedEnvObject(const Server& server) {
  std::map<std::string, base::JsonValue> env;
  for (const auto& [k, v] : server.Env) env[k] = base::JsonValue::String(v);
  auto it = server.Other.find(std::string(kEnvNonString));
  if (it != server.Other.end()) {
    // Where a name is in both places, the non-string value wins.
    for (const auto& m : it->second.Members()) env[m.Key] = m.Value;
  }
  // Null tells the callers to write no member, so an empty "env" object that was read is not
  // written back.
  if (env.empty()) return {};
  base::JsonValue out = base::JsonValue::Object();
  for (auto& [k, v] : env) out.Add(k, std::move(v));
  return out;
}

base::JsonValue MergeEnv(const Server& server) {
  std::map<std::string, base::JsonValue> entry;
  for (const auto& [k, v] : server.Other) {
    if (k != kEnvNonString) entry[k] = v;
  }
  base::JsonValue env = MergedEnvObject(server);
  if (!env.IsNull()) entry["env"] = std::move(env);
  base::JsonValue out = base::JsonValue::Object();
  for (auto& [k, v] : entry) out.Add(k, std::move(v));
  return out;
}

base::JsonValue& SetMember(base::JsonValue& object, std::string_view key, base::JsonValue value) {
  base::JsonValue* found = nullptr;
  for (auto& m : object.Members()) {
    if (m.Key == key) {
      // Copied, not moved, because each member with this key gets the value; the last one is
      // returned. The reference holds only until the object's members change.
      m.Value = value;
      found = &m.Value;
    }
  }
  if (found != nullptr) return *found;
  object.Add(std::string(key), std::move(value));
  return object.Members().back().Value;
}

base::JsonValue Wrap(std::string key, base::JsonValue value) {
  base::JsonValue out = base::JsonValue::Object();
  out.Add(std::move(key), std::move(value));
  return out;
}

base::Result<std::string> WriteJson(const base::JsonValue& v, bool indent) {
  base::JsonWriter w;
  w.Value(Normalize(v));
  if (!indent) return w.Take();
  return base::Indent(w.Str(), "", "  ");
}

}  // namespace torvelin::mcp
