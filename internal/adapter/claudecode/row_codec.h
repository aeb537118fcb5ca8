#pragma once
// The codec between Claude Code transcript rows (one JSON object per line, SESSIONID.jsonl) and
// canonical conversation events. Parsing is resumable: it returns the byte offset just past the
// last row it read, and continuing from that offset with the returned state gives the same events
// as one parse of the whole text. The OpenClaw transcripts use the same rows.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json_record.h"
#include "internal/base/time.h"
#include "internal/tcf/core/records.h"

namespace torvelin::adapter::claudecode {

// How every reader of transcript rows decodes a row into a record: keys by their exact names.
inline base::JsonReadOptions RowReadOptions() {
  base::JsonReadOptions o;
  o.ExactKeys = true;
  return o;
}

// The keys the codec reads, as field tables: the parser matches a row's keys against them by
// their exact names, as the agents (JavaScript programs) read them: a row keyed "Uuid" has no
// uuid, and of "uuid" and "uuId" only the first counts. A value of another JSON type under one of
// them stops the parse (for a block: makes its content unreadable).

// The part of a row's native `message` object the codec reads.
struct RawClaudeMessage {
  std::string Role;
  base::RawJSON Content;
  std::string Model;

  static constexpr auto Fields() {
    using base::Field;
    using M = RawClaudeMessage;
    return std::tuple{Field("role", &M::Role), Field("content", &M::Content),
                      Field("model", &M::Model)};
  }
};

// One transcript row as parsed; every key is optional.
struct RawClaudeRow {
  std::string Type;
  std::string Timestamp;
  std::string Role;
  base::RawJSON Content;
  std::optional<RawClaudeMessage> Message;
  std::string Operation;
  std::string SessionId;
  std::string UUID;
  std::string Cwd;
  std::string TorvelinThreadId;

  static constexpr auto Fields() {
    using base::Field;
    using R = RawClaudeRow;
    return std::tuple{Field("type", &R::Type),
                      Field("timestamp", &R::Timestamp),
                      Field("role", &R::Role),
                      Field("content", &R::Content),
                      Field("message", &R::Message),
                      Field("operation", &R::Operation),
                      Field("sessionId", &R::SessionId),
                      Field("uuid", &R::UUID),
                      Field("cwd", &R::Cwd),
                      Field("torvelinThreadId", &R::TorvelinThreadId)};
  }
};

// One element of a content array.
struct RawClaudeBlock {
  std::string Type;
  std::string Text;
  std::string Thinking;
  std::string ID;
  std::string Name;
  base::RawJSON Input;
  std::string ToolUseID;
  bool IsError = false;
  base::RawJSON Content;
  base::RawJSON Source;

  static constexpr auto Fields() {
    using base::Field;
    using B = RawClaudeBlock;
    return std::tuple{Field("type", &B::Type),
                      Field("text", &B::Text),
                      Field("thinking", &B::Thinking),
                      Field("id", &B::ID),
                      Field("name", &B::Name),
                      Field("input", &B::Input),
                      Field("tool_use_id", &B::ToolUseID),
                      Field("is_error", &B::IsError),
                      Field("content", &B::Content),
                      Field("source", &B::Source)};
  }
};

// What a parse carries from one call to the next.
struct ClaudeCanonicalState {
  std::vector<tcf::ConversationEvent> Events;
  std::string SessionID;  // the first non-empty sessionId seen
  std::string LastCWD;    // the last non-empty cwd seen
  bool HasExplicitThreadStamp = false;
};

// Why a parse of a byte range stopped.
enum class RowStop {
  kEnd,        // only white space (or nothing) follows the last row
  kTruncated,  // the data ends inside a row (a line still being written)
  kMalformed,  // a row that cannot be read: syntax error, not an object, a key of the wrong type
};

struct RowParse {
  size_t End = 0;  // offset just past the last row read (its line break not counted)
  RowStop Stop = RowStop::kEnd;
};

// Parses the rows of data[start:] into st (events appended). Never fails; see RowStop.
RowParse ParseClaudeRows(std::string_view data, size_t start, ClaudeCanonicalState& st);

// Parses data from `start` continuing `state`; a start outside [0, len(data)] starts over at 0
// with an empty state. Returns the new state and the end offset.
std::pair<ClaudeCanonicalState, int64_t> EncodeCanonicalInto(std::string_view data, int64_t start,
                                                             ClaudeCanonicalState state);

// The result of a streaming parse of a file range.
struct StreamParse {
  int64_t End = 0;        // absolute file offset just past the last row read
  bool Complete = false;  // nothing but white space follows `end` up to the limit
};

// Parses the rows of the open file fd from byte `start` up to byte `limit` (exclusive) through a
// bounded buffer, never holding the whole range: memory stays at about the largest row plus one
// read chunk. A row cut by `limit` is left unread. `drain`, when given, is called after each chunk
// and may move the events out of the state (a consumer that streams them elsewhere). `rows`, when
// given, is handed the bytes of the rows parsed, in file order, after each chunk, and the white
// space after the last of them once only white space follows (a row's line feed too). Rows that
// are not valid UTF-8 text fail with ErrRowsNotText: their text would reach the other agents
// changed.
base::Result<StreamParse> ParseClaudeFile(
    int fd, int64_t start, int64_t limit, ClaudeCanonicalState& st,
    const std::function<void(ClaudeCanonicalState&)>& drain = nullptr,
    const std::function<void(std::string_view)>& rows = nullptr);

extern const base::Error ErrRowsNotText;  // "claudecode: rows are not valid UTF-8 text"

// Writes events back as simple rows, one JSON object per line.
base::Result<std::string> DecodeCanonical(const std::vector<tcf::ConversationEvent>& events);

// RFC 3339 with or without a fraction, any offset (kept); the zero time when it does not parse.
base::Time ParseClaudeTime(std::string_view text);
// The zero time as "", any other as UTC RFC 3339 with up to nine fraction digits.
std::string FmtTime(const base::Time& t);

// Joins all-text user blocks into one normalised text block; false drops the turn. Blocks with an
// image are kept as they are.
bool NormalizeClaudeUserTurnBlocks(std::vector<tcf::ContentBlock>& blocks);

}  // namespace torvelin::adapter::claudecode
