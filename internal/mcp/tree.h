#pragma once
// Helpers shared by the shapes: the environment split and merge, and the generic value tree
// (JsonValue) in the normal form the canonical set keeps: object keys in byte order, one member per
// key (the last one wins, as a decoded map has it).

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/json_value.h"
#include "internal/mcp/canonical.h"

namespace torvelin::mcp {

// An agent's settings file that does not parse: none of its servers can be read until the user
// fixes it. Its text begins every such failure ("mcp: parse <file>: <cause>").
inline const base::Error ErrUnparsable = base::NewError("mcp: parse");

// A copy of v with every object's members sorted by key, later duplicates replacing earlier ones.
base::JsonValue Normalize(const base::JsonValue& v);

// Whether a number literal is an integer (no fraction, no exponent).
bool IsIntegerLiteral(std::string_view literal);
// The JSON literal of a float that reads back as a float: base::AppendJsonFloat's shortest text,
// with ".0" added when that text looks like an integer. NaN and infinities fail.
base::Result<std::string> FloatLiteral(double v);

// The environment split of a native entry (an object): "env" object members with text values to
// Env, the others under kEnvNonString; a non-object "env" is dropped; other keys to Other.
Server SplitEnv(const base::JsonValue& entry);
// The native entry of a server: Other without kEnvNonString, plus "env" holding Env and the
// non-text members when there are any.
base::JsonValue MergeEnv(const Server& server);
// The merged environment object of a server ("env" / "environment"), null when it is empty.
base::JsonValue MergedEnvObject(const Server& server);
// An object from a set: {name: entry(server)} in name order.
template <class EntryFn>
base::JsonValue ServersObject(const Canonical& set, EntryFn&& entry) {
  base::JsonValue out = base::JsonValue::Object();
  for (const auto& [name, server] : set.Servers) out.Add(name, entry(server));
  return out;
}
// Reads the servers of a shape: members of `servers` whose value is an object, split with `split`.
template <class SplitFn>
Canonical ServersFrom(const base::JsonValue& servers, SplitFn&& split) {
  Canonical set;
  for (const auto& m : servers.Members()) {
    if (m.Value.IsObject()) set.Servers[m.Key] = split(m.Value);
  }
  return set;
}

// Replaces every member named key of an object with value, or adds one at the end when there is
// none; gives the member.
base::JsonValue& SetMember(base::JsonValue& object, std::string_view key, base::JsonValue value);
// The object {key: value}.
base::JsonValue Wrap(std::string key, base::JsonValue value);

// A document {key: value}, compact or indented by two blanks, every object normalised (members
// in byte order of their keys, later duplicates winning), strings with <, > and & escaped.
base::Result<std::string> WriteJson(const base::JsonValue& v, bool indent);

}  // namespace torvelin::mcp
