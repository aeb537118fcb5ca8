/*
 * Reads TOML text into a table and flattens a table into dotted keys with text values. ParseTOML
 * turns the reader's exceptions into error results, while FlattenTOML walks nested tables
 * recursively and stores each leaf in the Effective it is given. NodeText and ArrayText call each
 * other, so nested arrays render to any depth.
 */
#include "internal/config/toml_text.h"

#include <exception>
#include <sstream>

#include "internal/base/float_format.h"

namespace torvelin::config {
namespace {

std::string NodeText(const toml::node& node);

std::string ArrayText(const toml::array& arr) {
  for (const toml::node& el : arr) {
    // One table among the elements is enough to send the whole array to the reader's own printer.
    if (el.is_table()) {
      // Arrays of tables are not a value the schema uses; keep the reader's own text.
      std::ostringstream os;
      os << arr;
      return os.str();
    }
  }
  std::string out = "[";
  bool first = true;
  for (const toml::node& el : arr) {
    if (!first) out += ", ";
    first = false;
    out += NodeText(el);
  }
  out += "]";
  return out;
}

std::string NodeText(const toml::node& node) {
  // Strings inside arrays stay bare too: ["a", "b"] becomes [a, b].
  if (auto* s = node.as_string()) return s->get();
  if (auto* b = node.as_boolean()) return b->get() ? "true" : "false";
  if (auto* i = node.as_integer()) return std::to_string(i->get());
  if (auto* f = node.as_floating_point()) return base::FormatFloatV(f->get());
  if (auto* a = node.as_array()) return ArrayText(*a);
  std::ostringstream os;  // dates and times
  node.visit([&os](const auto& v) { os << v; });
  return os.str();
}

void Flatten(Effective& cfg, const toml::table& table, const std::string& prefix, Layer layer) {
  for (const auto& [key, node] : table) {
    std::string name =
        prefix.empty() ? std::string(key.str()) : prefix + "." + std::string(key.str());
    // The prefix grows by one key per level: c = 1 under [a.b] is stored as "a.b.c". An empty
    // table stores nothing.
    if (const toml::table* sub = node.as_table()) {
      Flatten(cfg, *sub, name, layer);
    } else {
      cfg.Set(std::move(name), NodeText(node), layer);
    }
  }
}

}  // namespace

void FlattenTOML(Effective& cfg, const toml::table& table, Layer layer) {
  Flatten(cfg, table, "", layer);
}

base::Result<toml::table> ParseTOML(std::string_view text) {
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& e) {
    // parse_error derives from std::exception, so its handler has to come first or the position
    // would be lost.
    return std::unexpected(base::Errorf("{} (line {}, column {})", e.description(),
                                        e.source().begin.line, e.source().begin.column));
  } catch (const std::exception& e) {
    return std::unexpected(base::NewError(e.what()));
  }
}

}  // namespace torvelin::config
