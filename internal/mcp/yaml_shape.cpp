#include "internal/mcp/yaml_shape.h"

#include <re2/re2.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <utility>
#include <vector>

#include "internal/base/text.h"
#include "internal/mcp/tree.h"

namespace torvelin::mcp {
namespace {

using base::Errorf;
using base::JsonValue;
using base::W;

// Bounds on what one document may expand to: aliases are shared nodes in the parser but become
// copies in the tree.
constexpr int kMaxDepth = 1000;
constexpr size_t kMaxNodes = 1000000;

const RE2& BoolPattern() {
  static const RE2 kRe(
      "yes|Yes|YES|no|No|NO|true|True|TRUE|false|False|FALSE|on|On|ON|off|Off|OFF");
  return kRe;
}
const RE2& IntPattern() {
  static const RE2 kRe("[-+]?0b[0-1_]+|[-+]?0[0-7_]+|[-+]?(?:0|[1-9][0-9_]*)|[-+]?0x[0-9a-fA-F_]+");
  return kRe;
}
const RE2& FloatPattern() {
  static const RE2 kRe(
      R"([-+]?(?:[0-9][0-9_]*)\.[0-9_]*(?:[eE][-+][0-9]+)?|\.[0-9][0-9_]*(?:[eE][-+][0-9]+)?)"
      R"(|[-+]?\.(?:inf|Inf|INF)|\.(?:nan|NaN|NAN))");
  return kRe;
}

base::Result<JsonValue> IntValue(std::string text) {
  std::erase(text, '_');
  bool negative = false;
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    text.erase(0, 1);
  }
  int radix = 10;
  if (text.starts_with("0b")) {
    radix = 2;
    text.erase(0, 2);
  } else if (text.starts_with("0x")) {
    radix = 16;
    text.erase(0, 2);
  } else if (text.size() > 1 && text[0] == '0') {
    radix = 8;
    text.erase(0, 1);
  }
  if (radix == 10) {
    // Every digit kept, however many.
    size_t nz = text.find_first_not_of('0');
    std::string digits = nz == std::string::npos ? "0" : text.substr(nz);
    return JsonValue::Number(negative && digits != "0" ? "-" + digits : digits);
  }
  errno = 0;
  unsigned long long v = std::strtoull(text.c_str(), nullptr, radix);
  if (errno == ERANGE) return std::unexpected(Errorf("integer {} is out of range", text));
  std::string digits = std::to_string(v);
  return JsonValue::Number(negative && v != 0 ? "-" + digits : digits);
}

// The value of a scalar as the agent's reader resolves it.
base::Result<JsonValue> ScalarValue(const YAML::Node& node) {
  const std::string& text = node.Scalar();
  const std::string& tag = node.Tag();
  if (tag == "!" || tag == "tag:yaml.org,2002:str") return JsonValue::String(text);
  if (text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL") {
    return JsonValue();
  }
  if (RE2::FullMatch(text, BoolPattern())) {
    char c = text[0];
    return JsonValue::Bool(c == 'y' || c == 'Y' || c == 't' || c == 'T' || text == "on" ||
                           text == "On" || text == "ON");
  }
  if (RE2::FullMatch(text, IntPattern())) return IntValue(text);
  if (RE2::FullMatch(text, FloatPattern())) {
    std::string t = text;
    std::erase(t, '_');
    double d = std::strtod(t.c_str(), nullptr);
    if (t.find("inf") != std::string::npos || t.find("Inf") != std::string::npos ||
        t.find("INF") != std::string::npos) {
      d = t[0] == '-' ? -HUGE_VAL : HUGE_VAL;
    } else if (t.find_first_of("nN") != std::string::npos) {
      d = std::nan("");
    }
    auto lit = FloatLiteral(d);
    if (!lit) return std::unexpected(lit.error());
    return JsonValue::Number(std::move(*lit));
  }
  return JsonValue::String(text);
}

// A mapping key that is text, or nothing.
std::optional<std::string> TextKey(const YAML::Node& key) {
  if (!key.IsScalar()) return std::nullopt;
  auto v = ScalarValue(key);
  if (!v || !v->IsString()) return std::nullopt;
  return v->AsString();
}

class TreeBuilder {
 public:
  base::Result<JsonValue> Build(const YAML::Node& node, int depth) {
    if (++nodes_ > kMaxNodes) return std::unexpected(base::NewError("document expands too far"));
    if (depth > kMaxDepth) return std::unexpected(base::NewError("document nests too deep"));
    switch (node.Type()) {
      case YAML::NodeType::Scalar:
        return ScalarValue(node);
      case YAML::NodeType::Sequence: {
        JsonValue out = JsonValue::Array();
        for (const auto& item : node) {
          auto v = Build(item, depth + 1);
          if (!v) return v;
          out.Append(std::move(*v));
        }
        return out;
      }
      case YAML::NodeType::Map: {
        JsonValue out = JsonValue::Object();
        for (const auto& kv : node) {
          auto key = TextKey(kv.first);
          if (!key) return std::unexpected(base::NewError("mapping key is not text"));
          auto v = Build(kv.second, depth + 1);
          if (!v) return v;
          out.Add(std::move(*key), std::move(*v));
        }
        return out;
      }
      default:
        return JsonValue();
    }
  }

 private:
  size_t nodes_ = 0;
};

// A float literal in the form every YAML reader takes for a float: a fraction, a signed exponent.
std::string YamlFloat(const std::string& literal) {
  size_t e = literal.find_first_of("eE");
  std::string mantissa = literal.substr(0, e);
  if (mantissa.find('.') == std::string::npos) mantissa += ".0";
  if (e == std::string::npos) return mantissa;
  std::string exponent = literal.substr(e + 1);
  if (exponent[0] != '+' && exponent[0] != '-') exponent = "+" + exponent;
  return mantissa + literal[e] + exponent;
}

// YAML readers take a key written in place ("key": value) only when its written form, quotes
// included, stays within 1024 characters; a longer key is written as an explicit one
// (? "key" then : value on the next line), which every reader takes.
constexpr size_t kMaxImplicitKey = 1024;

bool FitsImplicitKey(const std::string& key) {
  if (key.size() * 10 + 2 <= kMaxImplicitKey) return true;  // no escape is longer than 10 bytes
  YAML::Emitter one;
  one << YAML::DoubleQuoted << key;
  // Bytes, not characters: a multi-byte character only makes the measure safer.
  return one.size() <= kMaxImplicitKey;
}

// The key a reader gets back for key: the emitter writes each byte that does not begin a valid
// UTF-8 sequence as U+FFFD.
std::string KeyAsRead(const std::string& key) {
  if (base::ValidUTF8(key)) return key;
  YAML::Emitter one;
  one << YAML::DoubleQuoted << key;
  return YAML::Load(one.c_str()).Scalar();
}

// The members of an object in the order they are written: as they are, unless a key is not valid
// UTF-8; then in byte order of the keys as they read back, which is the order the next write of
// what was read keeps, so that a set settles at its first write.
std::vector<const base::JsonMember*> WrittenOrder(const JsonValue& object) {
  std::vector<const base::JsonMember*> out;
  for (const base::JsonMember& m : object.Members()) out.push_back(&m);
  if (std::all_of(out.begin(), out.end(),
                  [](const base::JsonMember* m) { return base::ValidUTF8(m->Key); })) {
    return out;
  }
  std::vector<std::pair<std::string, const base::JsonMember*>> order;
  for (const base::JsonMember* m : out) order.emplace_back(KeyAsRead(m->Key), m);
  std::stable_sort(order.begin(), order.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (size_t i = 0; i < order.size(); ++i) out[i] = order[i].second;
  return out;
}

void Emit(YAML::Emitter& out, const JsonValue& v) {
  switch (v.GetKind()) {
    case JsonValue::Kind::kNull:
      out << YAML::Null;
      break;
    case JsonValue::Kind::kBool:
      out << (v.AsBool() ? "true" : "false");
      break;
    case JsonValue::Kind::kString:
      out << YAML::DoubleQuoted << v.AsString();
      break;
    case JsonValue::Kind::kNumber: {
      const std::string& lit = v.NumberText();
      out << (IsIntegerLiteral(lit) ? lit : YamlFloat(lit));
      break;
    }
    case JsonValue::Kind::kArray:
      out << YAML::BeginSeq;
      for (const auto& item : v.Items()) Emit(out, item);
      out << YAML::EndSeq;
      break;
    case JsonValue::Kind::kObject:
      out << YAML::BeginMap;
      for (const base::JsonMember* m : WrittenOrder(v)) {
        out << YAML::Key;
        if (!FitsImplicitKey(m->Key)) out << YAML::LongKey;
        out << YAML::DoubleQuoted << m->Key << YAML::Value;
        Emit(out, m->Value);
      }
      out << YAML::EndMap;
      break;
  }
}

base::Error ParseError(const base::Error& cause) {
  return Errorf("{} hermes YAML: {}", W(ErrUnparsable), W(cause));
}

base::Result<YAML::Node> LoadDocument(std::string_view text) {
  try {
    return YAML::Load(std::string(text));
  } catch (const std::exception& e) {
    return std::unexpected(base::NewError(e.what()));
  }
}

// Whether two parsed nodes read alike: the same kinds, scalars with the same text and tag (so a
// quoted "1" is not a plain 1), collections member by member in order. budget bounds the nodes
// visited, which an alias can multiply; running out answers false.
bool SameNode(const YAML::Node& a, const YAML::Node& b, size_t& budget, int depth) {
  if (budget == 0 || depth > kMaxDepth) return false;
  --budget;
  if (a.Type() != b.Type()) return false;
  switch (a.Type()) {
    case YAML::NodeType::Scalar:
      return a.Scalar() == b.Scalar() && a.Tag() == b.Tag();
    case YAML::NodeType::Sequence:
    case YAML::NodeType::Map: {
      if (a.size() != b.size() || a.Tag() != b.Tag()) return false;
      auto x = a.begin();
      auto y = b.begin();
      for (; x != a.end() && y != b.end(); ++x, ++y) {
        if (a.IsSequence()) {
          if (!SameNode(*x, *y, budget, depth + 1)) return false;
        } else if (!SameNode(x->first, y->first, budget, depth + 1) ||
                   !SameNode(x->second, y->second, budget, depth + 1)) {
          return false;
        }
      }
      return true;
    }
    default:
      return true;
  }
}

constexpr std::string_view kServersKey = "mcp_servers";

// The top-level members of a document other than "mcp_servers", in order.
std::vector<std::pair<YAML::Node, YAML::Node>> OtherMembers(const YAML::Node& doc) {
  std::vector<std::pair<YAML::Node, YAML::Node>> out;
  if (!doc.IsMap()) return out;
  for (const auto& kv : doc) {
    if (TextKey(kv.first) != kServersKey) out.emplace_back(kv.first, kv.second);
  }
  return out;
}

// The value of a document without its "mcp_servers", as the readers resolve it; nullopt when it
// does not resolve (a key that is not text, a document too large).
std::optional<std::string> OtherSettingsValue(const YAML::Node& doc) {
  JsonValue out = JsonValue::Object();
  if (doc.IsMap()) {
    TreeBuilder builder;
    for (const auto& kv : doc) {
      auto key = TextKey(kv.first);
      if (!key) return std::nullopt;
      if (*key == kServersKey) continue;
      auto v = builder.Build(kv.second, 1);
      if (!v) return std::nullopt;
      out.Add(std::move(*key), std::move(*v));
    }
  }
  auto text = WriteJson(out, false);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// Whether text holds exactly set under "mcp_servers" and keeps every other member of before:
// node for node (same scalars, tags and order) for an edit of the text, by resolved value for a
// document written anew (whose scalars are all quoted).
bool KeepsSettings(std::string_view text, const YAML::Node& before, const Canonical& set,
                   bool by_value) {
  auto after = LoadDocument(text);
  if (!after || !after->IsMap()) return false;
  if (by_value) {
    auto old_value = OtherSettingsValue(before);
    if (!old_value || old_value != OtherSettingsValue(*after)) return false;
  } else {
    auto old_members = OtherMembers(before);
    auto new_members = OtherMembers(*after);
    if (old_members.size() != new_members.size()) return false;
    size_t budget = kMaxNodes;
    for (size_t i = 0; i < old_members.size(); ++i) {
      if (!SameNode(old_members[i].first, new_members[i].first, budget, 0) ||
          !SameNode(old_members[i].second, new_members[i].second, budget, 0)) {
        return false;
      }
    }
  }
  auto servers = FromHermesYAML(text);
  return servers && *servers == set;
}

// The lines of text, each with its line end.
std::vector<std::string_view> LinesOf(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    size_t lf = text.find('\n');
    size_t n = lf == std::string_view::npos ? text.size() : lf + 1;
    out.push_back(text.substr(0, n));
    text.remove_prefix(n);
  }
  return out;
}

// A line that starts a top-level node: something other than blank, indentation or a comment in
// its first column.
bool TopLevelLine(std::string_view line) {
  return !line.empty() && line[0] != ' ' && line[0] != '\t' && line[0] != '#' && line[0] != '\r' &&
         line[0] != '\n';
}

bool BlankOrTopComment(std::string_view line) {
  return base::TrimSpace(line).empty() || line[0] == '#';
}

const RE2& ServersKeyLine() {
  static const RE2 kRe(
      R"re((?s)(?:mcp_servers|"mcp_servers"|'mcp_servers')[ \t]*:(?:[ \t\r\n].*)?)re");
  return kRe;
}

// existing with the lines of its top-level "mcp_servers" block replaced by rendered (appended
// when there is none); nullopt when the key is written more than once.
std::optional<std::string> SpliceServersBlock(std::string_view existing, std::string rendered) {
  const std::vector<std::string_view> lines = LinesOf(existing);
  std::vector<size_t> keys;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (RE2::FullMatch(lines[i], ServersKeyLine())) keys.push_back(i);
  }
  if (keys.size() > 1) return std::nullopt;
  if (existing.find("\r\n") != std::string_view::npos) {
    std::string crlf;
    for (char c : rendered) {
      if (c == '\n') crlf += '\r';
      crlf += c;
    }
    rendered = std::move(crlf);
  }
  std::string out;
  if (keys.empty()) {
    out = std::string(existing);
    if (!out.empty() && out.back() != '\n')
      out += existing.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
    return out + rendered;
  }
  const size_t begin = keys[0];
  size_t end = begin + 1;
  while (end < lines.size() && !TopLevelLine(lines[end])) ++end;
  // Blank lines and first-column comments at the block's end introduce the next key.
  while (end > begin + 1 && BlankOrTopComment(lines[end - 1])) --end;
  for (size_t i = 0; i < begin; ++i) out += lines[i];
  out += rendered;
  for (size_t i = end; i < lines.size(); ++i) out += lines[i];
  return out;
}

base::Error MergeFailure(std::string_view what) {
  return Errorf("mcp: merge hermes YAML: {}", what);
}

}  // namespace

base::Result<Canonical> FromHermesYAML(std::string_view data) {
  YAML::Node doc;
  try {
    doc = YAML::Load(std::string(data));
  } catch (const YAML::Exception& e) {
    return std::unexpected(ParseError(base::NewError(e.what())));
  } catch (const std::exception& e) {
    return std::unexpected(ParseError(base::NewError(e.what())));
  }
  try {
    if (!doc.IsDefined() || doc.IsNull()) return Canonical{};
    if (!doc.IsMap())
      return std::unexpected(ParseError(base::NewError("document is not a mapping")));
    YAML::Node servers;
    bool found = false;
    for (const auto& kv : doc) {
      if (TextKey(kv.first) == "mcp_servers") {
        servers = kv.second;
        found = true;
      }
    }
    if (!found || servers.IsNull()) {
      if (!found) return Canonical{};
      return std::unexpected(base::NewError("mcp: hermes mcp_servers is not a mapping"));
    }
    if (!servers.IsMap()) {
      return std::unexpected(base::NewError("mcp: hermes mcp_servers is not a mapping"));
    }
    Canonical set;
    TreeBuilder builder;
    for (const auto& kv : servers) {
      auto name = TextKey(kv.first);
      if (!name) return std::unexpected(base::NewError("mcp: hermes mcp_servers is not a mapping"));
      if (!kv.second.IsMap()) continue;
      auto entry = builder.Build(kv.second, 2);
      if (!entry) {
        // A server entry with a key that is not text is no object; deeper faults are the file's.
        bool bad_key = false;
        for (const auto& e : kv.second) bad_key = bad_key || !TextKey(e.first);
        if (bad_key) continue;
        return std::unexpected(ParseError(entry.error()));
      }
      set.Servers[*name] = SplitEnv(*entry);
    }
    return set;
  } catch (const std::exception& e) {
    return std::unexpected(ParseError(base::NewError(e.what())));
  }
}

bool HasHermesServers(std::string_view data) {
  auto doc = LoadDocument(data);
  if (!doc || !doc->IsMap()) return false;
  try {
    for (const auto& kv : *doc) {
      if (TextKey(kv.first) == kServersKey) return true;
    }
  } catch (const std::exception&) {
  }
  return false;
}

base::Result<std::string> MergeIntoHermesYAML(std::string_view existing, const Canonical& set) {
  if (base::TrimSpace(existing).empty()) return ToHermesYAML(set);
  auto before = LoadDocument(existing);
  if (!before) {
    return std::unexpected(
        Errorf("mcp: parse existing hermes YAML for merge: {}", W(before.error())));
  }
  if (!before->IsNull() && !before->IsMap()) {
    return std::unexpected(
        base::NewError("mcp: parse existing hermes YAML for merge: document is not a mapping"));
  }
  auto rendered = ToHermesYAML(set);
  if (!rendered) return rendered;
  try {
    if (auto spliced = SpliceServersBlock(existing, *rendered);
        spliced && KeepsSettings(*spliced, *before, set, false)) {
      return std::move(*spliced);
    }
    // Written anew from the parsed tree.
    JsonValue tree = JsonValue::Object();
    if (before->IsMap()) {
      TreeBuilder builder;
      auto built = builder.Build(*before, 0);
      if (!built) return std::unexpected(Errorf("mcp: merge hermes YAML: {}", W(built.error())));
      tree = std::move(*built);
    }
    SetMember(tree, kServersKey, ServersObject(set, MergeEnv));
    YAML::Emitter out;
    Emit(out, tree);
    if (!out.good()) return std::unexpected(MergeFailure(out.GetLastError()));
    std::string text = std::string(out.c_str()) + "\n";
    if (!KeepsSettings(text, *before, set, true)) {
      return std::unexpected(
          MergeFailure("the file cannot be rewritten without changing its other settings"));
    }
    return text;
  } catch (const std::exception& e) {
    return std::unexpected(MergeFailure(e.what()));
  }
}

base::Result<std::string> ToHermesYAML(const Canonical& set) {
  try {
    YAML::Emitter out;
    Emit(out, Wrap("mcp_servers", ServersObject(set, MergeEnv)));
    if (!out.good()) {
      return std::unexpected(Errorf("mcp: emit hermes YAML: {}", out.GetLastError()));
    }
    return std::string(out.c_str()) + "\n";
  } catch (const std::exception& e) {
    return std::unexpected(Errorf("mcp: emit hermes YAML: {}", e.what()));
  }
}

}  // namespace torvelin::mcp
