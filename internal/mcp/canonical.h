#pragma once
// The canonical MCP server set: the content of a tool artifact whose payload format is
// "tcf.mcp.v1". Every agent keeps its MCP servers in its own shape; the readers and writers of
// this package (json_shapes.h, toml_shape.h, yaml_shape.h) convert between those shapes and this
// one. The package holds no state: every function takes bytes or a set and gives bytes or a set.
//
// Numbers keep their literal: an integer read from JSON, TOML or YAML stays an integer with every
// digit, a float stays a float (its literal always has a fraction or an exponent), so a value
// comes back in the type it was read in.

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json_value.h"

namespace torvelin::mcp {

// The key of Server::Other that holds the native environment members whose value is not text.
inline constexpr std::string_view kEnvNonString = "__torvelin_env_nonstring";

struct Server {
  // Environment variable name -> text value (on import: a secret reference).
  std::map<std::string, std::string> Env;
  // Every other key of the native entry, carried unchanged.
  std::map<std::string, base::JsonValue> Other;
  friend bool operator==(const Server&, const Server&) = default;
};

struct Canonical {
  std::map<std::string, Server> Servers;
  friend bool operator==(const Canonical&, const Canonical&) = default;
};

// Compact JSON, keys in byte order at every level: deterministic, so that an unchanged import
// compares equal to the last payload.
base::Result<std::string> Encode(const Canonical& set);
// Reads the first JSON value of data; unknown keys are refused.
base::Result<Canonical> Decode(std::string_view data);

// Whether value is exactly "${secret:NAME}"; gives NAME.
bool IsSecretRef(std::string_view value, std::string* name = nullptr);
// "${secret:" + server + "." + variable + "}".
std::string SecretRef(std::string_view server, std::string_view variable);

// The members of Server::Other that hold HTTP headers (name -> text), which carry credentials as
// often as the environment does: "headers" (Claude Code, OpenClaw, Kilo, Hermes) and
// "http_headers" (Codex). Codex's "env_http_headers" names environment variables, not values.
inline constexpr std::string_view kHeaderMembers[] = {"headers", "http_headers"};

// Replaces every environment value and every text header value of every server by its secret
// reference and gives the replaced values under their names ("server.VARIABLE" and
// "server.headers.NAME" / "server.http_headers.NAME"): what a tool import stores in the secret
// store, so the payload holds no credential.
std::map<std::string, std::string> ExtractSecrets(Canonical& set);

// The names of the secrets the set's environment and header values refer to, sorted, once each.
std::vector<std::string> ReferencedSecrets(const Canonical& set);

// Removes every environment and header entry whose value refers to one of names; a header member
// that this leaves empty goes too. What a file gets of a server whose secret stays out of it.
void DropSecretRefs(Canonical& set, const std::set<std::string>& names);

// Puts back into read the environment and header entries of held whose value refers to one of
// names and that read lacks (a header member in held's order, read's own entries kept): a server
// read from a file that was given held without those entries is held again.
void RestoreSecretRefs(Server& read, const Server& held, const std::set<std::string>& names);

// Replaces each environment and header value that is a secret reference by the secret's value.
// Names with no secret fail "mcp: missing secrets: [a b]" (sorted, repeats kept); the known ones
// stay replaced.
[[nodiscard]] base::Error ExpandSecrets(Canonical& set,
                                        const std::map<std::string, std::string>& secrets);

}  // namespace torvelin::mcp
