#include "internal/adapter/claudecode/row_codec.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/base/json_cursor.h"
#include "internal/base/json_scanner.h"
#include "internal/base/json_writer.h"
#include "internal/tcf/text_turns.h"

namespace torvelin::adapter::claudecode {
namespace {

using base::json_internal::IsSpace;
using tcf::ContentBlock;
using tcf::ConversationEvent;

// Decodes one already-checked JSON value into a record (Go's Unmarshal rules, unknown keys
// ignored). The text was scanned once by the caller, so this walk only moves a cursor.
template <class T>
base::Error decodeChecked(std::string_view valid, T& out) {
  static const base::JsonReadOptions kOptions{};
  base::json_internal::DecodeContext ctx{kOptions, {}, {}};
  base::json_internal::JsonCursor cur(valid);
  return base::json_internal::DecodeValue(ctx, cur, out);
}

// Checks and decodes a whole JSON text (a row's content or a block's source).
template <class T>
bool decodeWhole(std::string_view text, T& out) {
  return !base::DecodeJson(text, &out);
}

char firstByte(std::string_view raw) {
  for (char c : raw) {
    if (!IsSpace(static_cast<unsigned char>(c))) return c;
  }
  return 0;
}

ConversationEvent makeEvent(std::string type, const base::Time& ts) {
  ConversationEvent ev;
  ev.Type = std::move(type);
  ev.Timestamp = ts;
  return ev;
}

ContentBlock textBlock(std::string text) {
  ContentBlock b;
  b.Type = "text";
  b.Text = std::move(text);
  return b;
}

void emitRow(claudeCanonicalState& st, rawClaudeRow& row) {
  if (st.sessionID.empty() && !row.sessionId.empty()) st.sessionID = row.sessionId;
  if (!row.cwd.empty()) st.lastCWD = row.cwd;
  if (!row.torvelinThreadId.empty()) st.hasExplicitThreadStamp = true;
  if (row.type != "user" && row.type != "system" && row.type != "assistant") return;
  base::Time ts = parseClaudeTime(row.timestamp);
  if (row.message && row.content.empty()) row.content = std::move(row.message->content);
  if (row.type == "user") {
    emitUserRow(st.events, row.content.bytes, ts);
  } else if (row.type == "system") {
    emitSystemRow(st.events, row.content.bytes, ts);
  } else if (!(row.message && row.message->model == "<synthetic>")) {
    emitAssistantRow(st.events, row.content.bytes, ts);
  }
}

}  // namespace

base::Time parseClaudeTime(std::string_view text) {
  if (text.empty()) return base::Time();
  auto t = base::ParseRFC3339(text);
  return t ? *t : base::Time();
}

std::string fmtTime(const base::Time& t) {
  if (t.IsZero()) return "";
  return base::FormatRFC3339Nano(t.UTC());
}

std::string claudeImageRef(std::string_view source) {
  if (source.empty()) return "";
  struct Src {
    std::string url;
    std::string data;
    static constexpr auto Fields() {
      return std::tuple{base::Field("url", &Src::url), base::Field("data", &Src::data)};
    }
  } src;
  if (firstByte(source) == '{' && decodeWhole(source, src)) {
    if (!src.url.empty()) return src.url;
    if (!src.data.empty()) return src.data;
  }
  return std::string(source);
}

std::string stringifyToolResultPayload(const rawClaudeBlock& block) {
  std::string_view c = block.content.bytes;
  switch (firstByte(c)) {
    case '"': {
      std::string s;
      if (decodeWhole(c, s)) return s;
      return "";
    }
    case '[': {
      std::vector<rawClaudeBlock> parts;
      if (!decodeWhole(c, parts)) return "";
      std::string out;
      for (const auto& p : parts) {
        if (p.type == "text") out += p.text;
      }
      return out;
    }
    default:
      return "";
  }
}

bool normalizeClaudeUserTurnBlocks(std::vector<ContentBlock>& blocks) {
  for (const auto& b : blocks) {
    if (b.Type != "text") return true;  // an image keeps the blocks as they are
  }
  std::string joined;
  for (size_t i = 0; i < blocks.size(); ++i) {
    if (i > 0) joined += "\n\n";
    joined += blocks[i].Text;
  }
  auto norm = tcf::NormalizeTextTurn("user", joined);
  if (!norm) return false;
  blocks.clear();
  blocks.push_back(textBlock(std::move(*norm)));
  return true;
}

void emitUserRow(std::vector<ConversationEvent>& out, std::string_view content,
                 const base::Time& ts) {
  char first = firstByte(content);
  if (first == '"') {
    std::string text;
    if (!decodeWhole(content, text)) return;
    auto norm = tcf::NormalizeTextTurn("user", text);
    if (!norm) return;
    ConversationEvent ev = makeEvent("turn", ts);
    ev.Role = "user";
    ev.Content.push_back(textBlock(std::move(*norm)));
    out.push_back(std::move(ev));
    return;
  }
  if (first != '[') return;
  std::vector<rawClaudeBlock> blocks;
  if (!decodeWhole(content, blocks)) return;
  std::vector<ContentBlock> turn;
  for (auto& b : blocks) {
    if (b.type == "text") {
      turn.push_back(textBlock(std::move(b.text)));
    } else if (b.type == "image") {
      ContentBlock img;
      img.Type = "image";
      img.Data = claudeImageRef(b.source.bytes);
      turn.push_back(std::move(img));
    } else if (b.type == "tool_result") {
      ConversationEvent ev = makeEvent("tool_result", ts);
      ev.CallID = std::move(b.tool_use_id);
      ev.IsError = b.is_error;
      ev.Content.push_back(
          textBlock(!b.text.empty() ? std::move(b.text) : stringifyToolResultPayload(b)));
      out.push_back(std::move(ev));
    }
  }
  if (turn.empty() || !normalizeClaudeUserTurnBlocks(turn)) return;
  ConversationEvent ev = makeEvent("turn", ts);
  ev.Role = "user";
  ev.Content = std::move(turn);
  out.push_back(std::move(ev));
}

void emitAssistantRow(std::vector<ConversationEvent>& out, std::string_view content,
                      const base::Time& ts) {
  char first = firstByte(content);
  if (first == '"') {
    std::string text;
    if (!decodeWhole(content, text)) return;
    ConversationEvent ev = makeEvent("turn", ts);
    ev.Role = "assistant";
    ev.Content.push_back(textBlock(std::move(text)));
    out.push_back(std::move(ev));
    return;
  }
  if (first != '[') return;
  std::vector<rawClaudeBlock> blocks;
  if (!decodeWhole(content, blocks)) return;
  std::vector<ContentBlock> turn;
  for (auto& b : blocks) {
    if (b.type == "text") {
      turn.push_back(textBlock(std::move(b.text)));
    } else if (b.type == "thinking" && !b.thinking.empty()) {
      ContentBlock t;
      t.Type = "thinking";
      t.Text = std::move(b.thinking);
      turn.push_back(std::move(t));
    }
  }
  if (!turn.empty()) {
    ConversationEvent ev = makeEvent("turn", ts);
    ev.Role = "assistant";
    ev.Content = std::move(turn);
    out.push_back(std::move(ev));
  }
  for (auto& b : blocks) {
    if (b.type != "tool_use") continue;
    ConversationEvent ev = makeEvent("tool_call", ts);
    ev.CallID = std::move(b.id);
    ev.ToolName = std::move(b.name);
    ev.Input = std::move(b.input);
    out.push_back(std::move(ev));
  }
}

void emitSystemRow(std::vector<ConversationEvent>& out, std::string_view content,
                   const base::Time& ts) {
  if (firstByte(content) != '"') return;
  std::string text;
  if (!decodeWhole(content, text) || tcf::IsLocalCommandContext(text)) return;
  ConversationEvent ev = makeEvent("system_note", ts);
  ev.Content.push_back(textBlock(std::move(text)));
  out.push_back(std::move(ev));
}

RowParse parseClaudeRows(std::string_view data, size_t start, claudeCanonicalState& st) {
  base::json_internal::ScanOptions scan;
  scan.allow_trailing_data = true;
  base::json_internal::NullHandler null_handler;
  RowParse res;
  res.end = start;
  size_t pos = start;
  for (;;) {
    while (pos < data.size() && IsSpace(static_cast<unsigned char>(data[pos]))) ++pos;
    if (pos == data.size()) {
      res.stop = RowStop::kEnd;
      return res;
    }
    std::string_view rest = data.substr(pos);
    auto len = base::json_internal::Scan(rest, null_handler, scan);
    if (!len) {
      res.stop = len.error().Message() == base::json_internal::kUnexpectedEnd ? RowStop::kTruncated
                                                                              : RowStop::kMalformed;
      return res;
    }
    if (rest[0] != '{') {
      res.stop = RowStop::kMalformed;
      return res;
    }
    rawClaudeRow row;
    if (decodeChecked(rest.substr(0, *len), row)) {
      res.stop = RowStop::kMalformed;
      return res;
    }
    emitRow(st, row);
    pos += *len;
    res.end = pos;
  }
}

std::pair<claudeCanonicalState, int64_t> encodeCanonicalInto(std::string_view data, int64_t start,
                                                             claudeCanonicalState state) {
  if (start < 0 || static_cast<uint64_t>(start) > data.size()) {
    start = 0;
    state = claudeCanonicalState{};
  }
  RowParse p = parseClaudeRows(data, static_cast<size_t>(start), state);
  return {std::move(state), static_cast<int64_t>(p.end)};
}

base::Result<StreamParse> parseClaudeFile(
    int fd, int64_t start, int64_t limit, claudeCanonicalState& st,
    const std::function<void(claudeCanonicalState&)>& drain) {
  // One read chunk; a row longer than the buffer grows it to the row's size.
  constexpr size_t kChunk = size_t{4} << 20;
  std::string buf;
  int64_t base_off = start;  // file offset of buf[0]
  int64_t read_off = start;  // next file offset to read
  StreamParse out;
  out.end = start;
  for (;;) {
    size_t have = buf.size();
    // Reads at least as much as the buffer already holds, so one long row is re-scanned only
    // a logarithmic number of times.
    int64_t want = std::min<int64_t>(static_cast<int64_t>(std::max(kChunk, buf.size())),
                                     limit - read_off);
    bool at_limit = want <= 0;
    if (!at_limit) {
      buf.resize(have + static_cast<size_t>(want));
      size_t got = 0;
      while (got < static_cast<size_t>(want)) {
        ssize_t n = ::pread(fd, buf.data() + have + got, static_cast<size_t>(want) - got,
                            read_off + static_cast<int64_t>(got));
        if (n < 0) {
          if (errno == EINTR) continue;
          return std::unexpected(base::Errorf("{}", std::strerror(errno)));
        }
        if (n == 0) break;  // the file shrank under us: stop at what is there
        got += static_cast<size_t>(n);
      }
      buf.resize(have + got);
      read_off += static_cast<int64_t>(got);
      if (got == 0) at_limit = true;
    }
    RowParse p = parseClaudeRows(buf, 0, st);
    out.end = base_off + static_cast<int64_t>(p.end);
    if (drain) drain(st);
    if (p.stop == RowStop::kEnd) {
      out.complete = true;
      if (at_limit) return out;
      // Keep only the white space after the last row; it is skipped on the next parse.
      base_off += static_cast<int64_t>(p.end);
      buf.erase(0, p.end);
      continue;
    }
    if (p.stop == RowStop::kMalformed || at_limit) {
      out.complete = false;
      return out;
    }
    base_off += static_cast<int64_t>(p.end);
    buf.erase(0, p.end);
  }
}

base::Result<std::string> DecodeCanonical(const std::vector<ConversationEvent>& events) {
  std::string out;
  auto first_text = [](const ConversationEvent& ev) -> std::string_view {
    for (const auto& b : ev.Content) {
      if (b.Type == "text") return b.Text;
    }
    return {};
  };
  for (const auto& ev : events) {
    base::JsonWriter w;
    if (ev.Type == "turn") {
      w.BeginObject();
      w.Key("content");
      if (ev.Content.size() == 1 && ev.Content[0].Type == "text") {
        w.String(ev.Content[0].Text);
      } else {
        w.BeginArray();
        for (const auto& b : ev.Content) {
          w.BeginObject();
          if (b.Type == "image") {
            w.Key("source");
            w.BeginObject();
            w.Key("data");
            w.String(b.Data);
            w.EndObject();
            w.Key("type");
            w.String("image");
          } else if (b.Type == "thinking") {
            w.Key("thinking");
            w.String(b.Text);
            w.Key("type");
            w.String("thinking");
          } else {
            w.Key("text");
            w.String(b.Text);
            w.Key("type");
            w.String("text");
          }
          w.EndObject();
        }
        w.EndArray();
      }
      w.Key("timestamp");
      w.String(fmtTime(ev.Timestamp));
      w.Key("type");
      w.String(ev.Role);
      w.EndObject();
    } else if (ev.Type == "tool_call") {
      w.BeginObject();
      w.Key("content");
      w.BeginArray();
      w.BeginObject();
      w.Key("id");
      w.String(ev.CallID);
      if (!ev.Input.empty()) {
        w.Key("input");
        if (base::Error err = w.Raw(ev.Input.bytes)) {
          return std::unexpected(
              base::Errorf("claudecode: marshal canonical row: {}", base::W(err)));
        }
      }
      w.Key("name");
      w.String(ev.ToolName);
      w.Key("type");
      w.String("tool_use");
      w.EndObject();
      w.EndArray();
      w.Key("timestamp");
      w.String(fmtTime(ev.Timestamp));
      w.Key("type");
      w.String("assistant");
      w.EndObject();
    } else if (ev.Type == "tool_result") {
      w.BeginObject();
      w.Key("content");
      w.BeginArray();
      w.BeginObject();
      w.Key("content");
      w.String(first_text(ev));
      w.Key("is_error");
      w.Bool(ev.IsError);
      w.Key("tool_use_id");
      w.String(ev.CallID);
      w.Key("type");
      w.String("tool_result");
      w.EndObject();
      w.EndArray();
      w.Key("timestamp");
      w.String(fmtTime(ev.Timestamp));
      w.Key("type");
      w.String("user");
      w.EndObject();
    } else if (ev.Type == "system_note") {
      w.BeginObject();
      w.Key("content");
      w.String(first_text(ev));
      w.Key("timestamp");
      w.String(fmtTime(ev.Timestamp));
      w.Key("type");
      w.String("system");
      w.EndObject();
    } else {
      continue;
    }
    out += w.str();
    out += '\n';
  }
  return out;
}

}  // namespace torvelin::adapter::claudecode
