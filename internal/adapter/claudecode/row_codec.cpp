#include "internal/adapter/claudecode/row_codec.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/base/json_cursor.h"
#include "internal/base/json_scanner.h"
#include "internal/base/json_writer.h"
#include "internal/base/text.h"
#include "internal/tcf/conversation/text_turns.h"

namespace torvelin::adapter::claudecode {
namespace {

using base::json_internal::IsSpace;
using tcf::ContentBlock;
using tcf::ConversationEvent;

using Cursor = base::json_internal::JsonCursor;

char FirstByte(std::string_view raw) {
  for (char c : raw) {
    if (!IsSpace(static_cast<unsigned char>(c))) return c;
  }
  return 0;
}

ConversationEvent MakeEvent(std::string type, const base::Time& ts) {
  ConversationEvent ev;
  ev.Type = std::move(type);
  ev.Timestamp = ts;
  return ev;
}

ContentBlock TextBlock(std::string text) {
  ContentBlock b;
  b.Type = "text";
  b.Text = std::move(text);
  return b;
}

// Rows are walked with the JSON cursor over text the scanner accepted, reading each value once:
// the big texts (tool output, file contents) are unquoted straight into the events, with no raw
// copy in between. Keys are matched to the field tables of row_codec.h by their exact names, as
// the agents read their rows; a value of the wrong JSON type for a known key is a mismatch, as it
// is for the record decoder.

// One content block as read (RawClaudeBlock's keys). `input` and `source` are views of their
// JSON text inside the row; `content` is unquoted when it is a string, else kept as a view.
struct BlockRead {
  std::string Type, Text, Thinking, ID, Name, ToolUseID;
  std::string_view Input, Source;
  bool IsError = false;
  bool ContentIsString = false;
  std::string ContentText;
  std::string_view ContentRaw;
};

// A content value: absent, a string, an array of blocks, or anything else (an array with an
// element that is not a well-typed block object counts as anything else).
struct ContentRead {
  enum Kind : uint8_t { kAbsent, kString, kBlocks, kOther };
  Kind Form = kAbsent;
  std::string Text;
  std::vector<BlockRead> Blocks;
};

// The keys of one row (RawClaudeRow's) that the codec uses.
struct RowRead {
  std::string Type, Timestamp, SessionId, Cwd, TorvelinThreadId, Unused;
  ContentRead Content;
  bool HasMessage = false;
  ContentRead MessageContent;
  std::string Model;

  // Empties the row for the next one, keeping the strings' storage.
  void Reset() {
    for (std::string* f : {&Type, &Timestamp, &SessionId, &Cwd, &TorvelinThreadId, &Model}) {
      f->clear();
    }
    Content.Form = MessageContent.Form = ContentRead::kAbsent;
    Content.Text.clear();
    Content.Blocks.clear();
    MessageContent.Text.clear();
    MessageContent.Blocks.clear();
    HasMessage = false;
  }
};

// The image reference of a block's source: its url, else its data, else its JSON text.
std::string ImageRef(std::string_view source) {
  if (source.empty()) return "";
  struct Src {
    std::string URL;
    std::string Data;
    static constexpr auto Fields() {
      return std::tuple{base::Field("url", &Src::URL), base::Field("data", &Src::Data)};
    }
  } src;
  if (FirstByte(source) == '{' && !base::DecodeJson(source, &src, RowReadOptions())) {
    if (!src.URL.empty()) return src.URL;
    if (!src.Data.empty()) return src.Data;
  }
  return std::string(source);
}

// The text of a tool result's content: the string itself, or the text blocks of an array
// concatenated; anything else gives "".
std::string ToolResultText(BlockRead& b) {
  if (b.ContentIsString) return std::move(b.ContentText);
  std::vector<RawClaudeBlock> parts;
  if (FirstByte(b.ContentRaw) != '[' || base::DecodeJson(b.ContentRaw, &parts, RowReadOptions()))
    return "";
  std::string out;
  for (const auto& p : parts) {
    if (p.Type == "text") out += p.Text;
  }
  return out;
}

void EmitUser(std::vector<ConversationEvent>& out, ContentRead& c, const base::Time& ts) {
  if (c.Form == ContentRead::kString) {
    auto norm = tcf::NormalizeTextTurn("user", c.Text);
    if (!norm) return;
    ConversationEvent ev = MakeEvent("turn", ts);
    ev.Role = "user";
    ev.Content.push_back(TextBlock(std::move(*norm)));
    out.push_back(std::move(ev));
    return;
  }
  if (c.Form != ContentRead::kBlocks) return;
  std::vector<ContentBlock> turn;
  for (auto& b : c.Blocks) {
    if (b.Type == "text") {
      turn.push_back(TextBlock(std::move(b.Text)));
    } else if (b.Type == "image") {
      ContentBlock img;
      img.Type = "image";
      img.Data = ImageRef(b.Source);
      turn.push_back(std::move(img));
    } else if (b.Type == "tool_result") {
      ConversationEvent ev = MakeEvent("tool_result", ts);
      ev.CallID = std::move(b.ToolUseID);
      ev.IsError = b.IsError;
      ev.Content.push_back(TextBlock(!b.Text.empty() ? std::move(b.Text) : ToolResultText(b)));
      out.push_back(std::move(ev));
    }
  }
  if (turn.empty() || !NormalizeClaudeUserTurnBlocks(turn)) return;
  ConversationEvent ev = MakeEvent("turn", ts);
  ev.Role = "user";
  ev.Content = std::move(turn);
  out.push_back(std::move(ev));
}

void EmitAssistant(std::vector<ConversationEvent>& out, ContentRead& c, const base::Time& ts) {
  if (c.Form == ContentRead::kString) {
    ConversationEvent ev = MakeEvent("turn", ts);
    ev.Role = "assistant";
    ev.Content.push_back(TextBlock(std::move(c.Text)));
    out.push_back(std::move(ev));
    return;
  }
  if (c.Form != ContentRead::kBlocks) return;
  std::vector<ContentBlock> turn;
  for (auto& b : c.Blocks) {
    if (b.Type == "text") {
      turn.push_back(TextBlock(std::move(b.Text)));
    } else if (b.Type == "thinking" && !b.Thinking.empty()) {
      ContentBlock t;
      t.Type = "thinking";
      t.Text = std::move(b.Thinking);
      turn.push_back(std::move(t));
    }
  }
  if (!turn.empty()) {
    ConversationEvent ev = MakeEvent("turn", ts);
    ev.Role = "assistant";
    ev.Content = std::move(turn);
    out.push_back(std::move(ev));
  }
  for (auto& b : c.Blocks) {
    if (b.Type != "tool_use") continue;
    ConversationEvent ev = MakeEvent("tool_call", ts);
    ev.CallID = std::move(b.ID);
    ev.ToolName = std::move(b.Name);
    ev.Input.Bytes = std::string(b.Input);
    out.push_back(std::move(ev));
  }
}

void EmitSystem(std::vector<ConversationEvent>& out, ContentRead& c, const base::Time& ts) {
  if (c.Form != ContentRead::kString || tcf::IsLocalCommandContext(c.Text)) return;
  ConversationEvent ev = MakeEvent("system_note", ts);
  ev.Content.push_back(TextBlock(std::move(c.Text)));
  out.push_back(std::move(ev));
}

void EmitRow(ClaudeCanonicalState& st, RowRead& row) {
  if (st.SessionID.empty() && !row.SessionId.empty()) st.SessionID = row.SessionId;
  if (!row.Cwd.empty()) st.LastCWD = row.Cwd;
  if (!row.TorvelinThreadId.empty()) st.HasExplicitThreadStamp = true;
  if (row.Type != "user" && row.Type != "system" && row.Type != "assistant") return;
  base::Time ts = ParseClaudeTime(row.Timestamp);
  ContentRead& content =
      row.HasMessage && row.Content.Form == ContentRead::kAbsent ? row.MessageContent : row.Content;
  if (row.Type == "user") {
    EmitUser(st.Events, content, ts);
  } else if (row.Type == "system") {
    EmitSystem(st.Events, content, ts);
  } else if (!(row.HasMessage && row.Model == "<synthetic>")) {
    EmitAssistant(st.Events, content, ts);
  }
}

// Reads one row while the scanner checks it: the scanner hands every token over once, and only
// the values the codec uses are unquoted. Values kept as JSON text (a block's input and source,
// a non-string tool result content) are located after the scan, when the row is known valid.
class RowHandler {
 public:
  explicit RowHandler(RowRead& r) : r_(r) {}

  void Reset(const char* row_end) {
    r_.Reset();
    stack_.clear();
    fixups_.clear();
    slot_ = Slot::kNone;
    mismatch_ = false;
    row_end_ = row_end;
  }
  // After a successful scan: false when a known key held a value of the wrong type.
  bool Finish() {
    if (mismatch_) return false;
    for (const Fixup& f : fixups_) {
      Cursor c(std::string_view(f.Start, static_cast<size_t>(row_end_ - f.Start)));
      std::string_view view = c.SkipValue();
      BlockRead& b = f.Content->Blocks[f.Block];
      if (f.Field == Slot::kBlockInput) b.Input = view;
      if (f.Field == Slot::kBlockSource) b.Source = view;
      if (f.Field == Slot::kBlockContent) b.ContentRaw = view;
    }
    return true;
  }

  void BeginObject() { Open(true); }
  void BeginArray() { Open(false); }
  void EndObject() { Close(); }
  void EndArray() { Close(); }

  void Key(std::string_view quoted) {
    key_end_ = quoted.data() + quoted.size();
    std::string_view body = quoted.substr(1, quoted.size() - 2);
    std::string_view key = body;
    if (body.find('\\') != std::string_view::npos) {
      key_buf_.clear();
      base::json_internal::AppendUnquoted(key_buf_, body);
      key = key_buf_;
    }
    slot_ = Slot::kNone;
    switch (stack_.empty() ? Frame::kSkip : stack_.back()) {
      case Frame::kRow:
        switch (base::FindJsonField<RawClaudeRow>(key, false)) {
          case 0:
            SetString(&r_.Type);
            break;
          case 1:
            SetString(&r_.Timestamp);
            break;
          case 3:
            slot_ = Slot::kContent;
            content_ = &r_.Content;
            break;
          case 4:
            slot_ = Slot::kMessage;
            break;
          case 6:
            SetString(&r_.SessionId);
            break;
          case 8:
            SetString(&r_.Cwd);
            break;
          case 9:
            SetString(&r_.TorvelinThreadId);
            break;
          case 2:
          case 5:
          case 7:
            SetString(&r_.Unused);
            break;
          default:
            break;
        }
        break;
      case Frame::kMessage:
        switch (base::FindJsonField<RawClaudeMessage>(key, false)) {
          case 0:
            SetString(&r_.Unused);
            break;
          case 1:
            slot_ = Slot::kContent;
            content_ = &r_.MessageContent;
            break;
          case 2:
            SetString(&r_.Model);
            break;
          default:
            break;
        }
        break;
      case Frame::kBlock: {
        BlockRead& b = Block();
        switch (base::FindJsonField<RawClaudeBlock>(key, false)) {
          case 0:
            SetBlockString(&b.Type);
            break;
          case 1:
            SetBlockString(&b.Text);
            break;
          case 2:
            SetBlockString(&b.Thinking);
            break;
          case 3:
            SetBlockString(&b.ID);
            break;
          case 4:
            SetBlockString(&b.Name);
            break;
          case 5:
            slot_ = Slot::kBlockInput;
            break;
          case 6:
            SetBlockString(&b.ToolUseID);
            break;
          case 7:
            slot_ = Slot::kBlockBool;
            break;
          case 8:
            slot_ = Slot::kBlockContent;
            break;
          case 9:
            slot_ = Slot::kBlockSource;
            break;
          default:
            break;
        }
        break;
      }
      default:
        break;
    }
  }

  void String(std::string_view quoted) {
    std::string_view body = quoted.substr(1, quoted.size() - 2);
    switch (slot_) {
      case Slot::kRowString:
      case Slot::kBlockString:
        target_->clear();
        base::json_internal::AppendUnquoted(*target_, body);
        break;
      case Slot::kContent:
        StartContent(ContentRead::kString);
        base::json_internal::AppendUnquoted(content_->Text, body);
        break;
      case Slot::kBlockContent: {
        BlockRead& b = Block();
        b.ContentText.clear();
        base::json_internal::AppendUnquoted(b.ContentText, body);
        b.ContentIsString = true;
        b.ContentRaw = {};
        break;
      }
      case Slot::kBlockInput:
        Block().Input = quoted;
        break;
      case Slot::kBlockSource:
        Block().Source = quoted;
        break;
      default:
        Scalar();
        return;
    }
    AfterValue();
  }
  void Number(std::string_view literal) {
    switch (slot_) {
      case Slot::kBlockInput:
        Block().Input = literal;
        break;
      case Slot::kBlockSource:
        Block().Source = literal;
        break;
      case Slot::kBlockContent:
        RawScalar(literal);
        break;
      default:
        Scalar();
        return;
    }
    AfterValue();
  }
  void Literal(std::string_view text) {
    const bool null = text[0] == 'n';
    switch (slot_) {
      case Slot::kRowString:
      case Slot::kBlockString:
        if (!null) Scalar();  // a mismatch; null leaves the member as it is
        break;
      case Slot::kBlockBool:
        if (!null) Block().IsError = text[0] == 't';
        break;
      case Slot::kMessage:
        if (!null) mismatch_ = true;
        r_.HasMessage = false;
        r_.MessageContent = ContentRead{};
        r_.Model.clear();
        DropFixups(&r_.MessageContent);
        break;
      case Slot::kElement:
        if (null) {
          content_->Blocks.emplace_back();  // a null element is a block with no keys
        } else {
          content_bad_ = true;
        }
        break;
      case Slot::kBlockInput:
        Block().Input = text;
        break;
      case Slot::kBlockSource:
        Block().Source = text;
        break;
      case Slot::kBlockContent:
        RawScalar(text);
        break;
      default:
        Scalar();
        return;
    }
    AfterValue();
  }

 private:
  enum class Frame : uint8_t { kRow, kMessage, kContent, kBlock, kSkip };
  enum class Slot : uint8_t {
    kNone,
    kRowString,
    kContent,
    kMessage,
    kElement,
    kBlockString,
    kBlockBool,
    kBlockInput,
    kBlockSource,
    kBlockContent,
  };
  struct Fixup {
    ContentRead* Content;
    size_t Block;
    Slot Field;
    const char* Start;
  };

  BlockRead& Block() { return content_->Blocks.back(); }
  void SetString(std::string* t) {
    slot_ = Slot::kRowString;
    target_ = t;
  }
  void SetBlockString(std::string* t) {
    slot_ = Slot::kBlockString;
    target_ = t;
  }
  void StartContent(ContentRead::Kind kind) {
    DropFixups(content_);
    content_->Form = kind;
    content_->Text.clear();
    content_->Blocks.clear();
    content_bad_ = false;
  }
  void DropFixups(const ContentRead* c) {
    std::erase_if(fixups_, [c](const Fixup& f) { return f.Content == c; });
  }
  // The JSON text of the value after the last key starts after the colon.
  const char* ValueStart() const {
    const char* p = key_end_;
    while (IsSpace(static_cast<unsigned char>(*p)) || *p == ':') ++p;
    return p;
  }
  void RawScalar(std::string_view text) {
    BlockRead& b = Block();
    b.ContentRaw = text;
    b.ContentIsString = false;
    b.ContentText.clear();
  }
  // A scalar where the slot wants another type.
  void Scalar() {
    switch (slot_) {
      case Slot::kRowString:
      case Slot::kMessage:
        mismatch_ = true;
        break;
      case Slot::kBlockString:
      case Slot::kBlockBool:
      case Slot::kElement:
        content_bad_ = true;
        break;
      case Slot::kContent:
        StartContent(ContentRead::kOther);
        break;
      default:
        break;
    }
    AfterValue();
  }
  void AfterValue() {
    slot_ = !stack_.empty() && stack_.back() == Frame::kContent ? Slot::kElement : Slot::kNone;
  }

  void Open(bool object) {
    if (stack_.empty()) {
      stack_.push_back(object ? Frame::kRow : Frame::kSkip);
      slot_ = Slot::kNone;
      return;
    }
    Frame frame = Frame::kSkip;
    switch (slot_) {
      case Slot::kMessage:
        if (object) {
          r_.HasMessage = true;
          frame = Frame::kMessage;
        } else {
          mismatch_ = true;
        }
        break;
      case Slot::kContent:
        StartContent(object ? ContentRead::kOther : ContentRead::kBlocks);
        if (!object) frame = Frame::kContent;
        break;
      case Slot::kElement:
        if (object) {
          content_->Blocks.emplace_back();
          frame = Frame::kBlock;
        } else {
          content_bad_ = true;
        }
        break;
      case Slot::kBlockInput:
      case Slot::kBlockSource:
      case Slot::kBlockContent:
        fixups_.push_back({content_, content_->Blocks.size() - 1, slot_, ValueStart()});
        if (slot_ == Slot::kBlockContent) {
          Block().ContentIsString = false;
          Block().ContentText.clear();
        }
        break;
      case Slot::kRowString:
        mismatch_ = true;
        break;
      case Slot::kBlockString:
      case Slot::kBlockBool:
        content_bad_ = true;
        break;
      default:
        break;
    }
    stack_.push_back(frame);
    slot_ = frame == Frame::kContent ? Slot::kElement : Slot::kNone;
  }

  void Close() {
    Frame closed = stack_.back();
    stack_.pop_back();
    if (closed == Frame::kContent && content_bad_) {
      DropFixups(content_);
      content_->Form = ContentRead::kOther;
      content_->Blocks.clear();
    }
    if (closed == Frame::kBlock || closed == Frame::kContent || closed == Frame::kSkip ||
        closed == Frame::kMessage) {
      AfterValue();
    }
  }

  RowRead& r_;
  std::vector<Frame> stack_;
  std::vector<Fixup> fixups_;
  Slot slot_ = Slot::kNone;
  std::string* target_ = nullptr;
  ContentRead* content_ = nullptr;
  bool content_bad_ = false;
  bool mismatch_ = false;
  const char* key_end_ = nullptr;
  const char* row_end_ = nullptr;
  std::string key_buf_;
};

}  // namespace

base::Time ParseClaudeTime(std::string_view text) {
  if (text.empty()) return base::Time();
  auto t = base::ParseRFC3339(text);
  return t ? *t : base::Time();
}

std::string FmtTime(const base::Time& t) {
  if (t.IsZero()) return "";
  return base::FormatRFC3339Nano(t.UTC());
}

bool NormalizeClaudeUserTurnBlocks(std::vector<ContentBlock>& blocks) {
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
  blocks.push_back(TextBlock(std::move(*norm)));
  return true;
}

RowParse ParseClaudeRows(std::string_view data, size_t start, ClaudeCanonicalState& st) {
  base::json_internal::ScanOptions scan;
  scan.AllowTrailingData = true;
  RowParse res;
  res.End = start;
  RowRead row;
  RowHandler handler(row);
  size_t pos = start;
  for (;;) {
    while (pos < data.size() && IsSpace(static_cast<unsigned char>(data[pos]))) ++pos;
    if (pos == data.size()) {
      res.Stop = RowStop::kEnd;
      return res;
    }
    std::string_view rest = data.substr(pos);
    handler.Reset(data.data() + data.size());
    auto len = base::json_internal::Scan(rest, handler, scan);
    if (!len) {
      // A row the data ends in is cut, not bad: the rest of its line is still to come. (The
      // scanner sees the end of the data as a blank, so a cut inside a literal or an escape
      // reads as a syntax error; rows are single lines, so no line feed means cut.)
      bool cut = len.error().Message() == base::json_internal::kUnexpectedEnd ||
                 rest.find('\n') == std::string_view::npos;
      res.Stop = cut ? RowStop::kTruncated : RowStop::kMalformed;
      return res;
    }
    if (rest[0] != '{') {
      res.Stop = RowStop::kMalformed;
      return res;
    }
    if (!handler.Finish()) {
      res.Stop = RowStop::kMalformed;
      return res;
    }
    EmitRow(st, row);
    pos += *len;
    res.End = pos;
  }
}

std::pair<ClaudeCanonicalState, int64_t> EncodeCanonicalInto(std::string_view data, int64_t start,
                                                             ClaudeCanonicalState state) {
  if (start < 0 || static_cast<uint64_t>(start) > data.size()) {
    start = 0;
    state = ClaudeCanonicalState{};
  }
  RowParse p = ParseClaudeRows(data, static_cast<size_t>(start), state);
  return {std::move(state), static_cast<int64_t>(p.End)};
}

const base::Error ErrRowsNotText = base::NewError("claudecode: rows are not valid UTF-8 text");

base::Result<StreamParse> ParseClaudeFile(int fd, int64_t start, int64_t limit,
                                          ClaudeCanonicalState& st,
                                          const std::function<void(ClaudeCanonicalState&)>& drain,
                                          const std::function<void(std::string_view)>& rows) {
  // One read chunk; a row longer than the buffer grows it to the row's size.
  constexpr size_t kChunk = size_t{4} << 20;
  std::string buf;
  int64_t base_off = start;  // file offset of buf[0]
  int64_t read_off = start;  // next file offset to read
  StreamParse out;
  out.End = start;
  for (;;) {
    size_t have = buf.size();
    // Reads at least as much as the buffer already holds, so one long row is re-scanned only
    // a logarithmic number of times.
    int64_t want =
        std::min<int64_t>(static_cast<int64_t>(std::max(kChunk, buf.size())), limit - read_off);
    bool at_limit = want <= 0;
    if (!at_limit) {
      size_t got = 0;
      int read_errno = 0;
      buf.resize_and_overwrite(have + static_cast<size_t>(want), [&](char* p, size_t n) {
        while (got < static_cast<size_t>(want)) {
          ssize_t r = ::pread(fd, p + have + got, static_cast<size_t>(want) - got,
                              read_off + static_cast<int64_t>(got));
          if (r < 0 && errno == EINTR) continue;
          if (r < 0) {
            read_errno = errno;
            break;
          }
          if (r == 0) break;  // the file shrank under us: stop at what is there
          got += static_cast<size_t>(r);
        }
        (void)n;
        return have + got;
      });
      if (read_errno != 0) {
        return std::unexpected(base::SysError(read_errno));
      }
      read_off += static_cast<int64_t>(got);
      if (got == 0) at_limit = true;
    }
    // Whole rows only (a line feed never lies inside a character); a last row without one counts
    // once it is parsed.
    const size_t rows_end = buf.rfind('\n') + 1;
    if (!base::ValidUTF8(std::string_view(buf).substr(0, rows_end))) {
      return std::unexpected(ErrRowsNotText);
    }
    RowParse p = ParseClaudeRows(buf, 0, st);
    if (p.End > rows_end &&
        !base::ValidUTF8(std::string_view(buf).substr(rows_end, p.End - rows_end))) {
      return std::unexpected(ErrRowsNotText);
    }
    // A chunk of no row leaves the end where the last row ended (white space after it was
    // handed on and dropped).
    if (p.End > 0) out.End = base_off + static_cast<int64_t>(p.End);
    if (p.Stop == RowStop::kEnd) {
      // Nothing but white space follows the last row: rows gets it too (a row's line feed), and
      // the next chunk starts after it.
      if (rows && !buf.empty()) rows(buf);
      if (drain) drain(st);
      out.Complete = true;
      if (at_limit) return out;
      base_off += static_cast<int64_t>(buf.size());
      buf.clear();
      continue;
    }
    if (rows && p.End > 0) rows(std::string_view(buf).substr(0, p.End));
    if (drain) drain(st);
    if (p.Stop == RowStop::kMalformed || at_limit) {
      out.Complete = false;
      return out;
    }
    base_off += static_cast<int64_t>(p.End);
    buf.erase(0, p.End);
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
      w.String(FmtTime(ev.Timestamp));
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
        if (base::Error err = w.Raw(ev.Input.Bytes)) {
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
      w.String(FmtTime(ev.Timestamp));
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
      w.String(FmtTime(ev.Timestamp));
      w.Key("type");
      w.String("user");
      w.EndObject();
    } else if (ev.Type == "system_note") {
      w.BeginObject();
      w.Key("content");
      w.String(first_text(ev));
      w.Key("timestamp");
      w.String(FmtTime(ev.Timestamp));
      w.Key("type");
      w.String("system");
      w.EndObject();
    } else {
      continue;
    }
    out += w.Str();
    out += '\n';
  }
  return out;
}

}  // namespace torvelin::adapter::claudecode
