/*
 * Reads the servers of a TOML settings file into a Canonical and writes them back, with a
 * JsonValue tree between the two. Reading goes from config::ParseTOML through FromNode, which
 * turns TOML nodes into tree values, to ServersFrom; writing goes from ServersObject through
 * ToNode, which builds toml++ nodes, to the formatter, whose indentation is then halved. Numbers
 * cross as literals, whose spelling alone tells integers from floats.
 */
#include "internal/mcp/toml_shape.h"

#include <toml++/toml.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <sstream>

#include "internal/config/toml_text.h"
#include "internal/mcp/tree.h"

namespace torvelin::mcp {
namespace {

using base::Errorf;
using base::JsonValue;
using base::W;

template <class T>
std::string Printed(const T& v) {
  std::ostringstream os;
  os << v;
  return os.str();
}

// Calls itself for arrays and tables and stops at the first value that fails, so no partly read
// tree is returned.
base::Result<JsonValue> FromNode(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string:
      return JsonValue::String(std::string(node.as_string()->get()));
    case toml::node_type::integer:
      return JsonValue::Int(node.as_integer()->get());
    case toml::node_type::floating_point: {
      // FloatLiteral adds ".0" where a literal would read as an integer, so that 2.0 does not turn
      // into 2 when ToNode writes it.
      auto lit = FloatLiteral(node.as_floating_point()->get());
      if (!lit) return std::unexpected(lit.error());
      return JsonValue::Number(std::move(*lit));
    }
    case toml::node_type::boolean:
      return JsonValue::Bool(node.as_boolean()->get());
    case toml::node_type::date:
      // From here on the date is an ordinary string, and ToNode would write it in quotes.
      return JsonValue::String(Printed(node.as_date()->get()));
    case toml::node_type::time:
      return JsonValue::String(Printed(node.as_time()->get()));
    case toml::node_type::date_time:
      return JsonValue::String(Printed(node.as_date_time()->get()));
    case toml::node_type::array: {
      JsonValue out = JsonValue::Array();
      for (const auto& item : *node.as_array()) {
        auto v = FromNode(item);
        if (!v) return v;
        out.Append(std::move(*v));
      }
      return out;
    }
    case toml::node_type::table: {
      JsonValue out = JsonValue::Object();
      for (const auto& [k, v] : *node.as_table()) {
        auto value = FromNode(v);
        if (!value) return value;
        out.Add(std::string(k.str()), std::move(*value));
      }
      return out;
    }
    default:
      return std::unexpected(base::NewError("unsupported TOML value"));
  }
}

// Appends v to an array (key empty) or inserts it under key into a table.
template <class Container>
base::Error ToNode(const JsonValue& v, Container& into, const std::string& key);

template <class Container, class T>
void Put(Container& into, const std::string& key, T&& value) {
  // The branch not taken is dropped at compile time, as an array has no insert_or_assign. In a
  // table a repeated key takes the later value.
  if constexpr (std::is_same_v<Container, toml::table>) {
    into.insert_or_assign(key, std::forward<T>(value));
  } else {
    into.push_back(std::forward<T>(value));
  }
}

// The container type decides what null means, so an object inside an array still just loses its
// null members. An empty Error is success.
template <class Container>
base::Error ToNode(const JsonValue& v, Container& into, const std::string& key) {
  switch (v.GetKind()) {
    case JsonValue::Kind::kNull:
      if constexpr (std::is_same_v<Container, toml::table>) {
        return {};  // no null in TOML: the member is left out
      } else {
        return base::NewError("null inside an array cannot be written as TOML");
      }
    case JsonValue::Kind::kBool:
      Put(into, key, v.AsBool());
      return {};
    case JsonValue::Kind::kString:
      Put(into, key, v.AsString());
      return {};
    case JsonValue::Kind::kNumber: {
      const std::string& lit = v.NumberText();
      // The spelling decides the type: 42 becomes an integer, while 42.0 and 1e3 become floats.
      if (IsIntegerLiteral(lit)) {
        std::int64_t i = 0;
        auto [end, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), i);
        // 9223372036854775808 is one above the largest 64-bit value and sets ec; the end check
        // refuses text that is only partly an integer.
        if (ec != std::errc() || end != lit.data() + lit.size()) {
          return Errorf("integer {} does not fit a TOML integer", lit);
        }
        Put(into, key, i);
      } else {
        double d = std::strtod(lit.c_str(), nullptr);
        // A literal such as 1e999 makes strtod return infinity, which is refused here.
        if (!std::isfinite(d)) return Errorf("number {} does not fit a TOML float", lit);
        Put(into, key, d);
      }
      return {};
    }
    case JsonValue::Kind::kArray: {
      toml::array arr;
      for (const auto& item : v.Items()) {
        if (auto err = ToNode(item, arr, "")) return err;
      }
      Put(into, key, std::move(arr));
      return {};
    }
    case JsonValue::Kind::kObject: {
      toml::table t;
      for (const auto& m : v.Members()) {
        if (auto err = ToNode(m.Value, t, m.Key)) return err;
      }
      Put(into, key, std::move(t));
      return {};
    }
  }
  return {};
}

}  // namespace

base::Result<Canonical> FromMCPTOML(std::string_view data) {
  auto doc = config::ParseTOML(data);
  if (!doc) return std::unexpected(Errorf("{} codex TOML: {}", W(ErrUnparsable), W(doc.error())));
  const toml::node* servers = doc->get("mcp_servers");
  if (servers == nullptr) return Canonical{};
  if (!servers->is_table())
    return std::unexpected(base::NewError("mcp: mcp_servers is not a table"));
  auto tree = FromNode(*servers);
  if (!tree) return std::unexpected(Errorf("{} codex TOML: {}", W(ErrUnparsable), W(tree.error())));
  return ServersFrom(*tree, SplitEnv);
}

base::Result<std::string> ToMCPTOML(const Canonical& set) {
  // Callers expect a Result, so exceptions thrown while building or formatting are turned into an
  // error below.
  try {
    toml::table root;
    JsonValue servers = ServersObject(set, MergeEnv);
    if (auto err = ToNode(servers, root, "mcp_servers")) {
      return std::unexpected(Errorf("mcp: emit codex TOML: {}", W(err)));
    }
    // Strings stay on one line, so that every leading blank of a line is indentation and the
    // writer's four-blank levels can become two-blank ones.
    constexpr auto kFlags =
        toml::toml_formatter::default_flags & ~(toml::format_flags::allow_multi_line_strings |
                                                toml::format_flags::allow_real_tabs_in_strings);
    std::ostringstream os;
    os << toml::toml_formatter(root, kFlags);
    std::string out;
    std::istringstream lines(os.str());
    for (std::string line; std::getline(lines, line);) {
      size_t indent = line.find_first_not_of(' ');
      // A line without text has no first non-blank; its length replaces npos, because append
      // throws for a position past the end.
      if (indent == std::string::npos) indent = line.size();
      // Eight leading blanks become four. Each line gets a line feed, so non-empty output ends
      // with one.
      out.append(indent / 2, ' ').append(line, indent, std::string::npos).push_back('\n');
    }
    return out;
  } catch (const std::exception& e) {
    return std::unexpected(Errorf("mcp: emit codex TOML: {}", e.what()));
  }
}

}  // namespace torvelin::mcp
