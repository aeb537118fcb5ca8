/*
 * Moves an MCP server set to and from its canonical JSON, and trades the credentials in it for
 * references of the form "${secret:NAME}" and back. Encode and Decode are the two directions of
 * the payload. ExtractSecrets pulls the values out and leaves references, and ExpandSecrets puts
 * values back from a map with the same names. ReferencedSecrets, DropSecretRefs and
 * RestoreSecretRefs work on a set that already holds references, and all of them recognise one
 * through IsSecretRef. No state is kept between calls except the compiled pattern.
 */
#include "internal/mcp/canonical.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <vector>

#include "internal/base/json_writer.h"
#include "internal/base/text.h"
#include "internal/mcp/tree.h"

namespace torvelin::mcp {
namespace {

using base::Errorf;
using base::W;

// The pattern is compiled once, on first use, and shared from then on. It is anchored and wants at
// least one character before the brace, so "Bearer ${secret:gh.TOKEN}" and "${secret:}" both count
// as plain text.
const RE2& SecretRefPattern() {
  static const RE2 kRe(R"(^\$\{secret:([^}]+)\}$)");
  return kRe;
}

// "headers" or "http_headers" / "Authorization" -> "headers.Authorization": the variable part of
// a header's secret name, apart from every environment variable (whose names hold no dot).
std::string HeaderVariable(std::string_view member, std::string_view header) {
  return fmt::format("{}.{}", member, header);
}

// Gives errors of shape the same prefix that Decode puts on a parse failure, so callers see one
// form for both.
base::Error DecodeError(std::string_view why) {
  return Errorf("mcp: decode canonical: {}", W(base::NewError(std::string(why))));
}

// A null server, "env" or "other" reads as empty, but any other wrong kind fails the whole decode,
// and so does a key besides these two. Environment values must be text, since Server::Env can hold
// nothing else.
base::Result<Server> DecodeServer(const base::JsonValue& v) {
  Server s;
  if (v.IsNull()) return s;
  if (!v.IsObject()) return std::unexpected(DecodeError("server is not an object"));
  for (const auto& m : v.Members()) {
    if (m.Key == "env") {
      if (m.Value.IsNull()) continue;
      if (!m.Value.IsObject()) return std::unexpected(DecodeError("\"env\" is not an object"));
      for (const auto& e : m.Value.Members()) {
        if (!e.Value.IsString()) {
          return std::unexpected(DecodeError("env value " + base::Quote(e.Key) + " is not text"));
        }
        s.Env[e.Key] = e.Value.AsString();
      }
    } else if (m.Key == "other") {
      if (m.Value.IsNull()) continue;
      if (!m.Value.IsObject()) return std::unexpected(DecodeError("\"other\" is not an object"));
      for (const auto& o : m.Value.Members()) s.Other[o.Key] = Normalize(o.Value);
    } else {
      return std::unexpected(DecodeError("unknown field " + base::Quote(m.Key)));
    }
  }
  return s;
}

}  // namespace

// Walks the maps, whose sorted order fixes the order of servers and variables in the output. Empty
// "env" and "other" objects are left out, so a server with neither is written as {}, and a set
// without servers as {"servers":{}}.
base::Result<std::string> Encode(const Canonical& set) {
  base::JsonValue servers = base::JsonValue::Object();
  for (const auto& [name, server] : set.Servers) {
    base::JsonValue s = base::JsonValue::Object();
    if (!server.Env.empty()) {
      base::JsonValue env = base::JsonValue::Object();
      for (const auto& [k, v] : server.Env) env.Add(k, base::JsonValue::String(v));
      s.Add("env", std::move(env));
    }
    if (!server.Other.empty()) {
      base::JsonValue other = base::JsonValue::Object();
      for (const auto& [k, v] : server.Other) other.Add(k, v);
      s.Add("other", std::move(other));
    }
    servers.Add(name, std::move(s));
  }
  base::JsonValue doc = base::JsonValue::Object();
  doc.Add("servers", std::move(servers));
  auto out = WriteJson(doc, false);
  if (!out) return std::unexpected(Errorf("mcp: encode canonical: {}", W(out.error())));
  return out;
}

base::Result<Canonical> Decode(std::string_view data) {
  base::JsonReadOptions options;
  options.AllowTrailingData = true;
  auto doc = base::ParseJson(data, options);
  if (!doc) return std::unexpected(Errorf("mcp: decode canonical: {}", W(doc.error())));
  Canonical set;
  if (doc->IsNull()) return set;
  if (!doc->IsObject()) return std::unexpected(DecodeError("document is not an object"));
  for (const auto& m : doc->Members()) {
    if (m.Key != "servers")
      return std::unexpected(DecodeError("unknown field " + base::Quote(m.Key)));
    if (m.Value.IsNull()) continue;
    if (!m.Value.IsObject()) return std::unexpected(DecodeError("\"servers\" is not an object"));
    for (const auto& s : m.Value.Members()) {
      // A server given as null still gets its entry, with nothing in it, so its name survives
      // decoding.
      auto server = DecodeServer(s.Value);
      if (!server) return std::unexpected(server.error());
      set.Servers[s.Key] = std::move(*server);
    }
  }
  return set;
}

// The whole value must be the reference; name is written only on a match and may be null when just
// the answer is wanted.
bool IsSecretRef(std::string_view value, std::string* name) {
  return RE2::FullMatch(value, SecretRefPattern(), name);
}

std::string SecretRef(std::string_view server, std::string_view variable) {
  // Doubled braces are fmt's escape for literal ones: "gh" and "TOKEN" give "${secret:gh.TOKEN}".
  return fmt::format("${{secret:{}.{}}}", server, variable);
}

namespace {

// Calls fn(name, text) for every secret-bearing text value of the set: each environment value and
// each text header value, name being the secret's ("server.VARIABLE", "server.headers.NAME").
// fn may change the text.
template <class Fn>
void ForEachSecretValue(Canonical& set, Fn&& fn) {
  for (auto& [server_name, server] : set.Servers) {
    for (auto& [variable, value] : server.Env)
      fn(fmt::format("{}.{}", server_name, variable), value);
    for (const std::string_view member : kHeaderMembers) {
      auto it = server.Other.find(std::string(member));
      if (it == server.Other.end() || !it->second.IsObject()) continue;
      for (auto& m : it->second.Members()) {
        if (!m.Value.IsString()) continue;
        // The text is copied out because fn needs a string it can change, then stored back in the
        // same member, which keeps the headers in their order.
        std::string value = m.Value.AsString();
        fn(fmt::format("{}.{}", server_name, HeaderVariable(member, m.Key)), value);
        m.Value = base::JsonValue::String(std::move(value));
      }
    }
  }
}

}  // namespace

// Every value is taken as it stands, references included: a second call on the same set would
// return the reference texts as if they were the secrets.
std::map<std::string, std::string> ExtractSecrets(Canonical& set) {
  std::map<std::string, std::string> secrets;
  ForEachSecretValue(set, [&](const std::string& name, std::string& value) {
    // The value must be saved before the next line overwrites it with its reference.
    secrets[name] = std::move(value);
    value = fmt::format("${{secret:{}}}", name);
  });
  return secrets;
}

std::vector<std::string> ReferencedSecrets(const Canonical& set) {
  // The ordered set both sorts the names and folds repeats, as when two servers refer to one
  // secret.
  std::set<std::string> names;
  std::string ref;
  for (const auto& [server_name, server] : set.Servers) {
    for (const auto& [variable, value] : server.Env) {
      if (IsSecretRef(value, &ref)) names.insert(ref);
    }
    for (const std::string_view member : kHeaderMembers) {
      auto it = server.Other.find(std::string(member));
      if (it == server.Other.end() || !it->second.IsObject()) continue;
      for (const auto& m : it->second.Members()) {
        if (m.Value.IsString() && IsSecretRef(m.Value.AsString(), &ref)) names.insert(ref);
      }
    }
  }
  return {names.begin(), names.end()};
}

void DropSecretRefs(Canonical& set, const std::set<std::string>& names) {
  if (names.empty()) return;
  auto named = [&](std::string_view value) {
    std::string ref;
    return IsSecretRef(value, &ref) && names.contains(ref);
  };
  for (auto& [server_name, server] : set.Servers) {
    std::erase_if(server.Env, [&](const auto& entry) { return named(entry.second); });
    for (const std::string_view member : kHeaderMembers) {
      auto it = server.Other.find(std::string(member));
      if (it == server.Other.end() || !it->second.IsObject()) continue;
      auto& members = it->second.Members();
      // Tells a table emptied here from one that was empty already; the latter is part of the
      // server's content and stays.
      const size_t before = members.size();
      std::erase_if(members, [&](const base::JsonMember& m) {
        return m.Value.IsString() && named(m.Value.AsString());
      });
      if (members.empty() && before != 0) server.Other.erase(it);
    }
  }
}

void RestoreSecretRefs(Server& read, const Server& held, const std::set<std::string>& names) {
  if (names.empty()) return;
  auto named = [&](const base::JsonValue& value) {
    std::string ref;
    return value.IsString() && IsSecretRef(value.AsString(), &ref) && names.contains(ref);
  };
  for (const auto& [variable, value] : held.Env) {
    std::string ref;
    // try_emplace leaves a variable that read already has untouched, so a value edited in the file
    // wins over the held reference.
    if (IsSecretRef(value, &ref) && names.contains(ref)) read.Env.try_emplace(variable, value);
  }
  for (const std::string_view member : kHeaderMembers) {
    auto h = held.Other.find(std::string(member));
    if (h == held.Other.end() || !h->second.IsObject()) continue;
    const auto& held_members = h->second.Members();
    // Without a named reference in held's table there is nothing to restore, and read's table must
    // not be created or reordered.
    if (std::none_of(held_members.begin(), held_members.end(),
                     [&](const base::JsonMember& m) { return named(m.Value); })) {
      continue;
    }
    auto r = read.Other.find(std::string(member));
    if (r != read.Other.end() && !r->second.IsObject()) continue;  // no longer a header table
    const base::JsonValue* mine = r == read.Other.end() ? nullptr : &r->second;
    base::JsonValue merged = base::JsonValue::Object();
    // With held {A: named reference, B: "1", C: "2"} and read {C: "3", D: "4"}, the result is {A:
    // reference, C: "3", D: "4"}. B stays away because its absence from read is a real removal,
    // not the effect of a withheld secret.
    for (const base::JsonMember& m : held_members) {
      if (const base::JsonValue* own = mine ? mine->Find(m.Key) : nullptr) {
        merged.Add(m.Key, *own);
      } else if (named(m.Value)) {
        merged.Add(m.Key, m.Value);
      }
    }
    if (mine != nullptr) {
      for (const base::JsonMember& m : mine->Members()) {
        if (h->second.Find(m.Key) == nullptr) merged.Add(m.Key, m.Value);
      }
    }
    // Assigned only once merged is complete, because mine points at the very value replaced here.
    read.Other[std::string(member)] = std::move(merged);
  }
}

base::Error ExpandSecrets(Canonical& set, const std::map<std::string, std::string>& secrets) {
  std::vector<std::string> missing;
  // A value that is no reference (a header stored before headers were secrets) stays as it is.
  ForEachSecretValue(set, [&](const std::string&, std::string& value) {
    std::string ref;
    if (!IsSecretRef(value, &ref)) return;
    auto it = secrets.find(ref);
    if (it == secrets.end()) {
      // The reference stays in the set and the walk goes on, so that one error can name every
      // missing secret.
      missing.push_back(std::move(ref));
    } else {
      // The secret's text goes in as it is and is not searched for further references.
      value = it->second;
    }
  });
  if (missing.empty()) return {};
  std::sort(missing.begin(), missing.end());
  return Errorf("mcp: missing secrets: [{}]", fmt::join(missing, " "));
}

}  // namespace torvelin::mcp
