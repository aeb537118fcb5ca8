#include "internal/adapter/codex/config_toml.h"

#include <map>
#include <optional>
#include <sstream>
#include <vector>

#include "internal/config/toml_text.h"

namespace torvelin::adapter::codex {

namespace {

using base::Errorf;
using base::W;

constexpr std::string_view kServersKey = "mcp_servers";

// One top-level statement of a TOML document: [begin, end) covers its lines with their line
// endings.
struct Statement {
  enum Kind { kBlank, kComment, kHeader, kKeyValue } Form = kBlank;
  size_t Begin = 0;
  size_t End = 0;
  std::vector<std::string> Keys;  // the header's or key's dotted name, component by component
  std::string FirstKey;          // keys[0]
  bool Array = false;             // a [[header]]
};

class Scanner {
 public:
  explicit Scanner(std::string_view text) : s_(text) {}

  // Splits the whole text into statements; nullopt where the layout is not understood.
  std::optional<std::vector<Statement>> Run() {
    std::vector<Statement> out;
    if (s_.starts_with("\xEF\xBB\xBF")) pos_ = 3;
    while (pos_ < s_.size()) {
      Statement st;
      st.Begin = out.empty() ? 0 : pos_;
      SkipBlanks();
      if (AtLineEnd()) {
        st.Form = Statement::kBlank;
        if (!EndLine()) return std::nullopt;
      } else if (s_[pos_] == '#') {
        st.Form = Statement::kComment;
        if (!EndLine()) return std::nullopt;
      } else if (s_[pos_] == '[') {
        st.Form = Statement::kHeader;
        const bool array = pos_ + 1 < s_.size() && s_[pos_ + 1] == '[';
        pos_ += array ? 2 : 1;
        auto key = Key();
        if (!key) return std::nullopt;
        st.Keys = std::move(*key);
        st.FirstKey = st.Keys.front();
        if (!Consume(']') || (array && !Consume(']'))) return std::nullopt;
        st.Array = array;
        if (!EndLine()) return std::nullopt;
      } else {
        st.Form = Statement::kKeyValue;
        auto key = Key();
        if (!key || !Consume('=')) return std::nullopt;
        st.Keys = std::move(*key);
        st.FirstKey = st.Keys.front();
        if (!Value()) return std::nullopt;
      }
      st.End = pos_;
      out.push_back(std::move(st));
    }
    return out;
  }

 private:
  void SkipBlanks() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t')) ++pos_;
  }
  bool AtLineEnd() const {
    return pos_ >= s_.size() || s_[pos_] == '\n' || s_.substr(pos_).starts_with("\r\n");
  }
  // After a statement: blanks, an optional comment, then the line ending (or the end).
  bool EndLine() {
    SkipBlanks();
    if (pos_ < s_.size() && s_[pos_] == '#') {
      while (pos_ < s_.size() && s_[pos_] != '\n') ++pos_;
    }
    if (pos_ >= s_.size()) return true;
    if (s_[pos_] == '\r') ++pos_;
    if (pos_ < s_.size() && s_[pos_] == '\n') {
      ++pos_;
      return true;
    }
    return false;
  }
  bool Consume(char c) {
    SkipBlanks();
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  static bool BareKeyChar(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           c == '_' || c == '-';
  }
  // A dotted key, component by component (quoted components without their quotes; escapes other
  // than \" and \\ kept as written, which only matters for comparing names with each other).
  std::optional<std::vector<std::string>> Key() {
    std::vector<std::string> parts;
    for (;;) {
      SkipBlanks();
      if (pos_ >= s_.size()) return std::nullopt;
      std::string part;
      const char c = s_[pos_];
      if (c == '"' || c == '\'') {
        ++pos_;
        for (;;) {
          if (pos_ >= s_.size() || s_[pos_] == '\n') return std::nullopt;
          const char d = s_[pos_++];
          if (d == c) break;
          if (c == '"' && d == '\\') {
            if (pos_ >= s_.size()) return std::nullopt;
            const char e = s_[pos_++];
            if (e == '"' || e == '\\') {
              part.push_back(e);
            } else {
              part.push_back('\\');
              part.push_back(e);
            }
            continue;
          }
          part.push_back(d);
        }
      } else {
        const size_t start = pos_;
        while (pos_ < s_.size() && BareKeyChar(s_[pos_])) ++pos_;
        if (pos_ == start) return std::nullopt;
        part = std::string(s_.substr(start, pos_ - start));
      }
      parts.push_back(std::move(part));
      SkipBlanks();
      if (pos_ < s_.size() && s_[pos_] == '.') {
        ++pos_;
        continue;
      }
      return parts;
    }
  }
  // A value up to the end of its statement: strings of all four kinds, arrays and inline tables
  // (which may span lines) and comments inside arrays.
  bool Value() {
    int depth = 0;
    for (;;) {
      if (pos_ >= s_.size()) return depth == 0;
      const char c = s_[pos_];
      if (c == '\n' || (c == '\r' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '\n')) {
        pos_ += c == '\r' ? 2 : 1;
        if (depth == 0) return true;
        continue;
      }
      if (c == '#') {
        while (pos_ < s_.size() && s_[pos_] != '\n' && s_[pos_] != '\r') ++pos_;
        continue;
      }
      if (c == '[' || c == '{') {
        ++depth;
        ++pos_;
        continue;
      }
      if (c == ']' || c == '}') {
        if (--depth < 0) return false;
        ++pos_;
        continue;
      }
      if (c == '"' || c == '\'') {
        if (!String(c)) return false;
        continue;
      }
      ++pos_;
    }
  }
  bool String(char q) {
    const std::string triple(3, q);
    if (s_.substr(pos_).starts_with(triple)) {
      pos_ += 3;
      for (;;) {
        if (pos_ >= s_.size()) return false;
        if (q == '"' && s_[pos_] == '\\') {
          pos_ += 2;
          continue;
        }
        if (s_.substr(pos_).starts_with(triple)) {
          pos_ += 3;
          // Up to two more quotes belong to the content ("""a""""" ends after five).
          for (int i = 0; i < 2 && pos_ < s_.size() && s_[pos_] == q; ++i) ++pos_;
          return true;
        }
        ++pos_;
      }
    }
    ++pos_;
    for (;;) {
      if (pos_ >= s_.size() || s_[pos_] == '\n') return false;
      const char d = s_[pos_++];
      if (d == q) return true;
      if (q == '"' && d == '\\') ++pos_;
    }
  }

  std::string_view s_;
  size_t pos_ = 0;
};

// The line-by-line form; nullopt when the layout is not understood.
std::optional<std::string> LineMerge(std::string_view existing, std::string_view rendered) {
  auto statements = Scanner(existing).Run();
  if (!statements) return std::nullopt;
  std::vector<Statement>& st = *statements;
  std::vector<bool> drop(st.size(), false);
  bool in_root = true;
  bool in_servers = false;
  std::optional<size_t> first_section;
  for (size_t i = 0; i < st.size(); ++i) {
    switch (st[i].Form) {
      case Statement::kHeader:
        in_root = false;
        in_servers = st[i].FirstKey == kServersKey;
        if (in_servers && !first_section) first_section = i;
        drop[i] = in_servers;
        break;
      case Statement::kKeyValue:
        drop[i] = in_servers || (in_root && st[i].FirstKey == kServersKey);
        break;
      default:
        drop[i] = in_servers;
        break;
    }
  }
  // A comment block written directly above a kept section belongs to that section.
  for (size_t i = 0; i < st.size(); ++i) {
    if (st[i].Form != Statement::kHeader || drop[i]) continue;
    for (size_t j = i; j > 0 && st[j - 1].Form == Statement::kComment; --j) drop[j - 1] = false;
  }

  const bool crlf = existing.find("\r\n") != std::string_view::npos;
  std::string block;
  for (char c : rendered) {
    if (c == '\n' && crlf) block.push_back('\r');
    block.push_back(c);
  }
  const std::string_view nl = crlf ? "\r\n" : "\n";

  std::string out;
  auto insert_block = [&] {
    if (block.empty()) return;
    if (!out.empty()) {
      if (!out.ends_with('\n')) out.append(nl);
      if (!out.ends_with(std::string(nl) + std::string(nl))) out.append(nl);
    }
    out.append(block);
  };
  bool inserted = false;
  bool need_gap = false;  // a kept statement follows the inserted block
  for (size_t i = 0; i < st.size(); ++i) {
    if (first_section && i == *first_section) {
      insert_block();
      inserted = true;
      need_gap = !block.empty();
    }
    if (drop[i]) continue;
    if (need_gap) {
      if (st[i].Form != Statement::kBlank) out.append(nl);
      need_gap = false;
    }
    out.append(existing.substr(st[i].Begin, st[i].End - st[i].Begin));
  }
  if (!inserted) insert_block();
  return out;
}

// The servers of a document laid out as [mcp_servers.<name>] sections (with sub-sections such as
// [mcp_servers.<name>.env]): for each server, in order of appearance, the runs of its sections
// that follow each other, from the first header to the last key of the run. Comments and blank
// lines behind a run's last key are not the server's: they stay where they are whatever becomes
// of it.
// nullopt for any other layout of "mcp_servers" (root keys, a bare [mcp_servers] table, arrays).
struct ServerSpan {
  size_t First = 0;  // statement index of the header
  size_t Last = 0;   // statement index of the section's last key (the header when it has none)
};
struct ServerLayout {
  std::vector<std::string> Order;
  std::map<std::string, std::vector<ServerSpan>> Spans;
  size_t End = 0;  // one past the last statement of the last server span; 0 without servers
};
std::optional<ServerLayout> ServerSections(const std::vector<Statement>& st) {
  ServerLayout out;
  bool in_root = true;
  std::optional<std::string> current;  // the server whose section is open
  for (size_t i = 0; i < st.size(); ++i) {
    const Statement& s = st[i];
    if (s.Form == Statement::kHeader) {
      in_root = false;
      if (s.FirstKey != kServersKey) {
        current.reset();
        continue;
      }
      if (s.Array || s.Keys.size() < 2) return std::nullopt;
      const std::string& name = s.Keys[1];
      out.End = i + 1;
      if (current && *current == name) {  // the server's next section: one span
        out.Spans[name].back().Last = i;
        continue;
      }
      if (!out.Spans.contains(name)) out.Order.push_back(name);
      out.Spans[name].push_back({i, i});
      current = name;
    } else if (s.Form == Statement::kKeyValue) {
      if (in_root && s.FirstKey == kServersKey) return std::nullopt;
      if (current) {
        out.Spans[*current].back().Last = i;
        out.End = i + 1;
      }
    }
  }
  return out;
}

// The per-server form: a server whose table is unchanged keeps its lines byte for byte, a
// changed one takes the rendered lines in its place, a removed one goes, a new one is added
// behind the last server; every line outside the servers that changed stays as it was.
std::optional<std::string> ServerMerge(std::string_view existing, std::string_view rendered,
                                       const toml::table& doc, const toml::table& servers) {
  auto ex = Scanner(existing).Run();
  auto re = Scanner(rendered).Run();
  if (!ex || !re) return std::nullopt;
  auto ex_layout = ServerSections(*ex);
  auto re_layout = ServerSections(*re);
  if (!ex_layout || !re_layout) return std::nullopt;
  const toml::table* old_set = doc[kServersKey].as_table();
  const toml::table* new_set = servers[kServersKey].as_table();

  const bool crlf = existing.find("\r\n") != std::string_view::npos;
  const std::string_view nl = crlf ? "\r\n" : "\n";
  // The rendered lines of one server (its sections and the blank lines between them).
  auto rendered_text = [&](const std::string& name) {
    const std::vector<ServerSpan>& spans = re_layout->Spans.at(name);
    std::string text(
        rendered.substr((*re)[spans.front().First].Begin,
                        (*re)[spans.back().Last].End - (*re)[spans.front().First].Begin));
    if (!text.ends_with('\n')) text.push_back('\n');
    if (!crlf) return text;
    std::string out;
    for (char c : text) {
      if (c == '\n') out.push_back('\r');
      out.push_back(c);
    }
    return out;
  };
  auto same = [&](const std::string& name) {
    const toml::node* a = old_set != nullptr ? old_set->get(name) : nullptr;
    const toml::node* b = new_set != nullptr ? new_set->get(name) : nullptr;
    return a != nullptr && b != nullptr && a->is_table() && b->is_table() &&
           *a->as_table() == *b->as_table();
  };

  // What becomes of each existing statement: kept, dropped, or replaced by a server's text.
  std::vector<bool> drop(ex->size(), false);
  std::map<size_t, std::string> put_before;  // statement index -> text written before it
  for (const std::string& name : ex_layout->Order) {
    if (re_layout->Spans.contains(name) && same(name)) continue;
    const std::vector<ServerSpan>& spans = ex_layout->Spans.at(name);
    for (const ServerSpan& sp : spans) {
      for (size_t i = sp.First; i <= sp.Last; ++i) drop[i] = true;
    }
    if (re_layout->Spans.contains(name)) put_before[spans.front().First] = rendered_text(name);
  }
  std::string added;
  for (const std::string& name : re_layout->Order) {
    if (ex_layout->Spans.contains(name)) continue;
    if (!added.empty() || ex_layout->End > 0) added.append(nl);
    added += rendered_text(name);
  }

  std::string out;
  auto append_block = [&](const std::string& text) {
    if (!out.empty() && !out.ends_with('\n')) out.append(nl);
    out += text;
  };
  for (size_t i = 0; i < ex->size(); ++i) {
    if (auto it = put_before.find(i); it != put_before.end()) append_block(it->second);
    if (!drop[i]) out.append(existing.substr((*ex)[i].Begin, (*ex)[i].End - (*ex)[i].Begin));
    if (ex_layout->End > 0 && i + 1 == ex_layout->End && !added.empty()) {
      append_block(added);
      added.clear();
    }
  }
  if (!added.empty()) {
    if (!out.empty() && !out.ends_with('\n')) out.append(nl);
    if (!out.empty() && !out.ends_with(std::string(nl) + std::string(nl))) out.append(nl);
    out += added.starts_with(nl) ? added.substr(nl.size()) : added;
  }
  return out;
}

// The document without its "mcp_servers" key, and that key's node (null when absent).
toml::table WithoutServers(const toml::table& doc) {
  toml::table copy = doc;
  copy.erase(kServersKey);
  return copy;
}

bool SameServers(const toml::table& a, const toml::table& b) {
  const toml::node* x = a.get(kServersKey);
  const toml::node* y = b.get(kServersKey);
  auto empty = [](const toml::node* n) {
    return n == nullptr || (n->is_table() && n->as_table()->empty());
  };
  if (empty(x) || empty(y)) return empty(x) && empty(y);
  return x->is_table() && y->is_table() && *x->as_table() == *y->as_table();
}

base::Result<std::string> TreeMerge(const toml::table& doc, const toml::table& servers) {
  try {
    toml::table out = WithoutServers(doc);
    if (const toml::table* t = servers[kServersKey].as_table()) {
      out.insert_or_assign(kServersKey, *t);
    }
    std::ostringstream os;
    os << toml::toml_formatter(out);
    std::string text = os.str();
    if (!text.empty() && !text.ends_with('\n')) text.push_back('\n');
    return text;
  } catch (const std::exception& e) {
    return std::unexpected(Errorf("codex: encode config.toml: {}", e.what()));
  }
}

}  // namespace

base::Result<std::string> MergeMCPServersIntoConfigTOML(std::string_view existing,
                                                        std::string_view rendered) {
  if (existing.empty()) return std::string(rendered);
  auto doc = config::ParseTOML(existing);
  if (!doc) {
    return std::unexpected(
        Errorf("codex: config.toml cannot be parsed; refusing to rewrite it: {}", W(doc.error())));
  }
  auto servers = config::ParseTOML(rendered);
  if (!servers) {
    return std::unexpected(Errorf("codex: parse rendered mcp_servers: {}", W(servers.error())));
  }
  // The finest edit whose result reads back as the same settings and the rendered servers.
  auto checked = [&](std::optional<std::string> merged) -> std::optional<std::string> {
    if (!merged) return std::nullopt;
    auto check = config::ParseTOML(*merged);
    if (check && WithoutServers(*check) == WithoutServers(*doc) && SameServers(*check, *servers)) {
      return merged;
    }
    return std::nullopt;
  };
  if (auto merged = checked(ServerMerge(existing, rendered, *doc, *servers))) return *merged;
  if (auto merged = checked(LineMerge(existing, rendered))) return *merged;
  return TreeMerge(*doc, *servers);
}

}  // namespace torvelin::adapter::codex
