#include "internal/mcp/json_shapes.h"

#include <optional>
#include <vector>

#include "internal/base/json_writer.h"
#include "internal/base/text.h"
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
    // The base JSON codec's wording for a document of the wrong kind.
    const char* what = doc->IsArray()                               ? "array"
                       : doc->GetKind() == JsonValue::Kind::kString ? "string"
                       : doc->GetKind() == JsonValue::Kind::kNumber ? "number"
                                                                    : "bool";
    return std::unexpected(
        base::Errorf("json: cannot unmarshal {} into value of type object", what));
  }
  return doc;
}

// Kinds other than these three, such as "sse", pass unchanged. KiloTypeOut reverses only the two
// main names, so "streamable-http" is read as "http" and written back as "remote".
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

// Also undoes Kilo's joined command: ["npx","-y","pkg"] becomes the command "npx" and the args
// ["-y","pkg"]. MergeEnvKilo is the way back, so a change to one needs its counterpart in the
// other.
Server SplitEnvKilo(const JsonValue& entry) {
  Server s;
  // What MergeEnvKilo adds to a server with a command ("type": "local", "enabled": true) is
  // Kilo's default, not part of the server: read back, the set is the one written, and the same
  // servers read from another agent compare equal.
  const JsonValue* command = entry.Find("command");
  const bool local_default = command != nullptr && command->IsArray();
  for (const auto& m : entry.Members()) {
    // Kilo's default, which the Kilo form of every local server spells out (MergeEnvKilo): a
    // server read back from that form is the server that was written, not an edit of it.
    if (m.Key == "enabled" && m.Value.IsBool() && m.Value.AsBool()) continue;
    if (m.Key == "type") {
      if (!m.Value.IsString()) continue;
      if (local_default && m.Value.AsString() == "local") continue;
      s.Other["type"] = JsonValue::String(KiloTypeIn(m.Value.AsString()));
    } else if (m.Key == "enabled" && local_default && m.Value.IsBool() && m.Value.AsBool()) {
      continue;
    } else if (m.Key == "command") {
      // A plain string is kept as it is; an empty array, or one whose first item is no string,
      // gives no command at all.
      if (m.Value.IsString()) {
        s.Other["command"] = m.Value;
      } else if (m.Value.IsArray() && !m.Value.Items().empty() && m.Value.Items()[0].IsString()) {
        const auto& items = m.Value.Items();
        s.Other["command"] = items[0];
        // A one-item array leaves "args" unset instead of storing an empty array, so ["npx"] reads
        // like the bare command "npx".
        if (items.size() >= 2) {
          JsonValue args = JsonValue::Array();
          for (size_t i = 1; i < items.size(); ++i) args.Append(Normalize(items[i]));
          s.Other["args"] = std::move(args);
        }
      }
    } else if (m.Key == "environment") {
      if (!m.Value.IsObject()) continue;
      JsonValue wrapped = JsonValue::Object();
      wrapped.Add("env", m.Value);
      Server env = SplitEnv(wrapped);
      s.Env = std::move(env.Env);
      // A second "environment" replaces the first completely. Without this erase, non-string
      // values of the first would remain when the second has none, because the loop below then
      // copies nothing.
      s.Other.erase(std::string(kEnvNonString));
      for (auto& [k, v] : env.Other) s.Other[k] = std::move(v);
    } else {
      s.Other[m.Key] = Normalize(m.Value);
    }
  }
  return s;
}

// The map puts the keys in byte order. A server with command "npx", args ["-y"] and no type gives
// {"command":["npx","-y"],"enabled":true,"type":"local"}.
JsonValue MergeEnvKilo(const Server& server) {
  std::map<std::string, JsonValue> entry;
  for (const auto& [k, v] : server.Other) {
    // These do not pass through under their own names: command and args are joined below, and the
    // kEnvNonString values return through MergedEnvObject.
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
    // try_emplace adds a member only where none exists, so "enabled": false and a kind already
    // given survive.
    entry.try_emplace("type", JsonValue::String("local"));
    entry.try_emplace("enabled", JsonValue::Bool(true));
  } else if (entry.contains("url")) {
    // Kilo tells its two kinds of server apart by "type": an entry without one is refused.
    entry.try_emplace("type", JsonValue::String("remote"));
  }
  JsonValue env = MergedEnvObject(server);
  if (!env.IsNull()) entry["environment"] = std::move(env);
  JsonValue out = JsonValue::Object();
  for (auto& [k, v] : entry) out.Add(k, std::move(v));
  return out;
}

// Where the members of a JSONC document's top-level object lie in its text: the byte offsets of
// each key's opening quote and of its value, and of the object's closing brace.
struct JsoncMember {
  std::string Key;
  size_t KeyBegin = 0;
  size_t ValueBegin = 0;
  size_t ValueEnd = 0;
};
struct JsoncLayout {
  size_t Close = 0;
  std::vector<JsoncMember> Members;
};

// Finds byte offsets without building values, moving pos_ forward over the text. It is laxer than
// a JSON parser, so MergeIntoKiloJSONC parses the text first and reads the edited text back. The
// text must outlive the scanner, and TopLevel runs once, as pos_ is not reset.
class JsoncScanner {
 public:
  explicit JsoncScanner(std::string_view text) : t_(text) {}

  std::optional<JsoncLayout> TopLevel() {
    Skip();
    if (!Eat('{')) return std::nullopt;
    JsoncLayout out;
    for (;;) {
      Skip();
      if (Eat('}')) {
        out.Close = pos_ - 1;
        break;
      }
      // Every member after the first needs a comma before it. After a trailing comma comes the
      // brace, which is no string, so SkipString fails and there is no layout.
      if (!out.Members.empty()) {
        if (!Eat(',')) return std::nullopt;
        Skip();
      }
      JsoncMember m;
      m.KeyBegin = pos_;
      if (!SkipString()) return std::nullopt;
      auto key = base::ParseJson(t_.substr(m.KeyBegin, pos_ - m.KeyBegin));
      if (!key || !key->IsString()) return std::nullopt;
      m.Key = key->AsString();
      Skip();
      if (!Eat(':')) return std::nullopt;
      Skip();
      m.ValueBegin = pos_;
      if (!SkipValue(0)) return std::nullopt;
      m.ValueEnd = pos_;
      out.Members.push_back(std::move(m));
    }
    Skip();
    if (pos_ != t_.size()) return std::nullopt;
    return out;
  }

 private:
  bool Eat(char c) {
    if (pos_ < t_.size() && t_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  // White space and comments.
  void Skip() {
    while (pos_ < t_.size()) {
      char c = t_[pos_];
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
        ++pos_;
      } else if (t_.substr(pos_, 2) == "//") {
        size_t lf = t_.find('\n', pos_);
        pos_ = lf == std::string_view::npos ? t_.size() : lf;
      } else if (t_.substr(pos_, 2) == "/*") {
        size_t end = t_.find("*/", pos_ + 2);
        pos_ = end == std::string_view::npos ? t_.size() : end + 2;
      } else {
        return;
      }
    }
  }
  bool SkipString() {
    if (!Eat('"')) return false;
    while (pos_ < t_.size()) {
      char c = t_[pos_++];
      if (c == '\\') {
        // Skips the escaped byte, so \" does not end the string. After a final backslash pos_ lies
        // past the end, and the string counts as unclosed.
        ++pos_;
      } else if (c == '"') {
        return true;
      }
    }
    return false;
  }
  // Moves pos_ past one value, calling itself for nested ones. The depth cap turns very deep
  // nesting into a failed scan instead of ever deeper recursion.
  bool SkipValue(int depth) {
    if (depth > 1000 || pos_ >= t_.size()) return false;
    char c = t_[pos_];
    if (c == '"') return SkipString();
    if (c == '{' || c == '[') {
      const char close = c == '{' ? '}' : ']';
      ++pos_;
      for (;;) {
        Skip();
        if (Eat(close)) return true;
        // Position is not checked: nested keys are skipped as string values and separators are
        // ignored. A wrong closer, such as ] inside {}, still fails, as it leaves an empty run
        // below.
        if (Eat(',') || Eat(':')) continue;
        if (!SkipValue(depth + 1)) return false;
      }
    }
    const size_t start = pos_;
    while (pos_ < t_.size() &&
           std::string_view(" \t\r\n,:{}[]\"/").find(t_[pos_]) == std::string_view::npos) {
      ++pos_;
    }
    return pos_ > start;
  }

  std::string_view t_;
  size_t pos_ = 0;
};

// The white space that opens the line holding offset pos.
std::string LineIndent(std::string_view text, size_t pos) {
  // Finds the line feed that ends the previous line. In "{\n    \"mcp\"" with pos 6 it is at 1, so
  // start is 2, end stops at 6 and four blanks come back.
  size_t start = text.rfind('\n', pos == 0 ? 0 : pos - 1);
  start = start == std::string_view::npos ? 0 : start + 1;
  size_t end = start;
  while (end < pos && (text[end] == ' ' || text[end] == '\t')) ++end;
  return std::string(text.substr(start, end - start));
}

// A copy of an object without its members named key.
JsonValue Without(const JsonValue& object, std::string_view key) {
  JsonValue out = JsonValue::Object();
  for (const auto& m : object.Members()) {
    if (m.Key != key) out.Add(m.Key, m.Value);
  }
  return out;
}

// Whether text is a JSONC object holding before's other members and key set to value.
bool KeepsMembers(std::string_view text, const JsonValue& before, std::string_view key,
                  const JsonValue& value) {
  auto after = ParseObject(StripComments(text));
  if (!after) return false;
  const JsonValue* got = after->Find(key);
  return got != nullptr && Normalize(*got) == Normalize(value) &&
         Normalize(Without(*after, key)) == Normalize(Without(before, key));
}

// existing with the value of its one top-level member key replaced by value (or the member
// appended); nullopt when the text has no single-object layout or holds key twice.
std::optional<std::string> SpliceMember(std::string_view existing, std::string_view key,
                                        const JsonValue& value) {
  auto layout = JsoncScanner(existing).TopLevel();
  if (!layout) return std::nullopt;
  std::vector<const JsoncMember*> hits;
  for (const auto& m : layout->Members) {
    if (m.Key == key) hits.push_back(&m);
  }
  // Replacing one of two would leave the other in the text, so the caller has to write the
  // document from its tree.
  if (hits.size() > 1) return std::nullopt;
  const std::string nl = existing.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
  auto rendered = [&](const std::string& indent) -> std::optional<std::string> {
    auto compact = WriteJson(value, false);
    if (!compact) return std::nullopt;
    // The line's own indentation goes in as the prefix, so that nested lines sit under the key;
    // WriteJson's indenting has an empty prefix.
    auto text = base::Indent(*compact, indent, "  ");
    if (!text) return std::nullopt;
    if (nl == "\n") return std::move(*text);
    std::string crlf;
    for (char c : *text) {
      if (c == '\n') crlf += '\r';
      crlf += c;
    }
    return crlf;
  };
  std::string out;
  if (hits.size() == 1) {
    auto text = rendered(LineIndent(existing, hits[0]->KeyBegin));
    if (!text) return std::nullopt;
    out = std::string(existing.substr(0, hits[0]->ValueBegin));
    out += *text;
    out += existing.substr(hits[0]->ValueEnd);
    return out;
  }
  // A new last member, laid out like the one before it (two blanks in a one-line object).
  std::string indent = "  ";
  // In {} the closing brace is at offset 1, so the text becomes {, a line break, the indented
  // member, a line break and }.
  size_t at = layout->Close;
  std::string lead = nl;
  if (!layout->Members.empty()) {
    const JsoncMember& last = layout->Members.back();
    const std::string last_indent = LineIndent(existing, last.KeyBegin);
    const size_t line_start = existing.rfind('\n', last.KeyBegin == 0 ? 0 : last.KeyBegin - 1);
    // Only a key that starts its line shows how members are indented; in {"a": 1} the key follows
    // the brace, so the two blanks stay.
    const bool own_line =
        line_start != std::string_view::npos &&
        base::TrimSpace(existing.substr(line_start + 1, last.KeyBegin - line_start - 1)).empty();
    if (own_line) indent = last_indent;
    // Inserting right after the last value keeps the new comma out of a // comment that may follow
    // that value on its line.
    at = last.ValueEnd;
    lead = "," + nl;
  }
  auto text = rendered(indent);
  if (!text) return std::nullopt;
  out = std::string(existing.substr(0, at));
  out += lead + indent + base::Quote(std::string(key)) + ": " + *text;
  if (layout->Members.empty()) out += nl;
  out += existing.substr(at);
  return out;
}

// OpenClaw's own key for the kind of a server that has a URL is "transport" ("sse",
// "streamable-http"); a command server names none. Its doctor rewrites the command-line
// spellings of "type" (those of Claude Code: "stdio", "http", "sse", any case): the type goes,
// and an HTTP kind moves to "transport" unless one is set. The writer gives that form, so a file
// it wrote has nothing for the doctor to repair; the nullopt type is one OpenClaw keeps as it is.
std::optional<std::string_view> OpenClawTransportOf(const JsonValue& type) {
  if (!type.IsString()) return std::nullopt;
  const std::string alias = base::ToLower(type.AsString());
  if (alias == "http" || alias == "streamable-http") return "streamable-http";
  if (alias == "sse") return "sse";
  if (alias == "stdio") return "";
  return std::nullopt;
}

JsonValue MergeEnvOpenClaw(const Server& server) {
  JsonValue entry = MergeEnv(server);
  const JsonValue* type = entry.Find("type");
  if (type == nullptr) {
    // A URL without a kind is Codex's and Hermes' form, which speak streamable HTTP; OpenClaw
    // takes such an entry for SSE.
    const JsonValue* url = entry.Find("url");
    if (url != nullptr && url->IsString() && entry.Find("transport") == nullptr) {
      SetMember(entry, "transport", JsonValue::String("streamable-http"));
    }
    return entry;
  }
  auto transport = OpenClawTransportOf(*type);
  if (!transport) return entry;
  JsonValue out = Without(entry, "type");
  const JsonValue* held = out.Find("transport");
  if (!transport->empty() && (held == nullptr || !held->IsString())) {
    SetMember(out, "transport", JsonValue::String(std::string(*transport)));
  }
  return out;
}

// The reader takes "transport" back to the type the other agents' forms use ("streamable-http"
// is "http", a URL with neither is "sse"); an entry in the older form, with "type", reads as it
// is.
Server SplitEnvOpenClaw(const JsonValue& entry) {
  Server s = SplitEnv(entry);
  auto transport = s.Other.find("transport");
  if (transport == s.Other.end()) {
    // OpenClaw runs a URL entry that names no kind as SSE.
    auto url = s.Other.find("url");
    if (url != s.Other.end() && url->second.IsString() && !s.Other.contains("type")) {
      s.Other["type"] = JsonValue::String("sse");
    }
    return s;
  }
  if (!transport->second.IsString()) return s;
  const std::string& name = transport->second.AsString();
  const char* type = name == "streamable-http" ? "http"
                     : name == "sse"           ? "sse"
                     : name == "stdio"         ? "stdio"
                                               : nullptr;
  if (type == nullptr) return s;
  s.Other.erase(transport);
  // OpenClaw goes by "transport" where both are set.
  s.Other["type"] = JsonValue::String(type);
  return s;
}

JsonValue OpenClawDocument(const Canonical& set) {
  return Wrap("mcp", Wrap("servers", ServersObject(set, MergeEnvOpenClaw)));
}

}  // namespace

base::Result<Canonical> FromMCPJSON(std::string_view data) {
  return FromMCPServersJSON(data, ".mcp.json");
}

// FromMCPJSON comes through here too. Only a parse failure carries ErrUnparsable; an "mcpServers"
// of the wrong kind gives a plain error.
base::Result<Canonical> FromMCPServersJSON(std::string_view data, std::string_view file_name) {
  auto doc = ParseObject(data);
  if (!doc) {
    return std::unexpected(Errorf("{} {}: {}", W(ErrUnparsable), file_name, W(doc.error())));
  }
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
    if (!parsed)
      return std::unexpected(Errorf("{} .claude.json: {}", W(ErrUnparsable), W(parsed.error())));
    doc = std::move(*parsed);
  }
  // Normalize sorts only the new servers. The rest must keep its order, which is why WriteJson,
  // which sorts every object it writes, is not used below.
  SetMember(doc, "mcpServers", Normalize(ServersObject(set, MergeEnv)));
  base::JsonWriter w(/*escape_html=*/false);
  w.Value(doc);
  auto out = base::Indent(w.Str(), "", "  ");
  if (!out) return std::unexpected(Errorf("mcp: emit .claude.json: {}", W(out.error())));
  if (existing.ends_with('\n')) out->push_back('\n');
  return out;
}

// Compares the written forms, so a server with only the command "npx" equals one that also has the
// type "stdio" and "enabled": true.
bool SameKiloEntry(const Server& a, const Server& b) { return MergeEnvKilo(a) == MergeEnvKilo(b); }

base::Result<Canonical> FromKiloJSONC(std::string_view data) {
  auto doc = ParseObject(StripComments(data));
  if (!doc) return std::unexpected(Errorf("{} kilo.jsonc: {}", W(ErrUnparsable), W(doc.error())));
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

base::Result<std::string> MergeIntoKiloJSONC(std::string_view existing, const Canonical& set) {
  if (base::TrimSpace(existing).empty()) return ToKiloJSONC(set);
  auto before = ParseObject(StripComments(existing));
  if (!before) {
    return std::unexpected(
        Errorf("mcp: parse existing kilo.jsonc for merge: {}", W(before.error())));
  }
  if (const JsonValue* old = before->Find("mcp"); old != nullptr && !old->IsObject()) {
    return std::unexpected(base::NewError("mcp: existing kilo.jsonc 'mcp' is not an object"));
  }
  const JsonValue servers = Normalize(ServersObject(set, MergeEnvKilo));
  if (auto spliced = SpliceMember(existing, "mcp", servers);
      spliced && KeepsMembers(*spliced, *before, "mcp", servers)) {
    return std::move(*spliced);
  }
  // Normalize folds a doubled "mcp" into one member with the last value, which SetMember then
  // replaces.
  JsonValue doc = Normalize(*before);
  SetMember(doc, "mcp", servers);
  auto out = WriteJson(doc, true);
  if (!out) return std::unexpected(Errorf("mcp: emit kilo.jsonc: {}", W(out.error())));
  if (existing.ends_with('\n')) out->push_back('\n');
  return out;
}

base::Result<Canonical> FromOpenClawJSON(std::string_view data) {
  auto doc = ParseObject(StripTrailingCommas(StripComments(data)));
  if (!doc)
    return std::unexpected(Errorf("{} openclaw.json: {}", W(ErrUnparsable), W(doc.error())));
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
  return ServersFrom(*servers, SplitEnvOpenClaw);
}

bool SameOpenClawEntry(const Server& a, const Server& b) {
  return Normalize(MergeEnvOpenClaw(a)) == Normalize(MergeEnvOpenClaw(b));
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
  // The argument is a copy made before the call, since old_mcp points into merged, which SetMember
  // changes. The other members under "mcp" travel in that copy; old_mcp must not be used
  // afterwards.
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
      // In [1,,] the first comma meets another comma and stays, and only the second is dropped.
      size_t j = data.find_first_not_of(" \t\r\n", i + 1);
      if (j != std::string_view::npos && (data[j] == '}' || data[j] == ']')) continue;
    }
    out += c;
  }
  return out;
}

}  // namespace torvelin::mcp
