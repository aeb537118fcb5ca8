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
  o.exact_keys = true;
  return o;
}

// The keys the codec reads, as field tables: the parser matches a row's keys against them by
// their exact names, as the agents (JavaScript programs) read them: a row keyed "Uuid" has no
// uuid, and of "uuid" and "uuId" only the first counts. A value of another JSON type under one of
// them stops the parse (for a block: makes its content unreadable).

// The part of a row's native `message` object the codec reads.
struct rawClaudeMessage {
  std::string role;
  base::RawJSON content;
  std::string model;

  static constexpr auto Fields() {
    using base::Field;
    using M = rawClaudeMessage;
    return std::tuple{Field("role", &M::role), Field("content", &M::content),
                      Field("model", &M::model)};
  }
};

// One transcript row as parsed; every key is optional.
struct rawClaudeRow {
  std::string type;
  std::string timestamp;
  std::string role;
  base::RawJSON content;
  std::optional<rawClaudeMessage> message;
  std::string operation;
  std::string sessionId;
  std::string uuid;
  std::string cwd;
  std::string torvelinThreadId;

  static constexpr auto Fields() {
    using base::Field;
    using R = rawClaudeRow;
    return std::tuple{Field("type", &R::type),
                      Field("timestamp", &R::timestamp),
                      Field("role", &R::role),
                      Field("content", &R::content),
                      Field("message", &R::message),
                      Field("operation", &R::operation),
                      Field("sessionId", &R::sessionId),
                      Field("uuid", &R::uuid),
                      Field("cwd", &R::cwd),
                      Field("torvelinThreadId", &R::torvelinThreadId)};
  }
};

// One element of a content array.
struct rawClaudeBlock {
  std::string type;
  std::string text;
  std::string thinking;
  std::string id;
  std::string name;
  base::RawJSON input;
  std::string tool_use_id;
  bool is_error = false;
  base::RawJSON content;
  base::RawJSON source;

  static constexpr auto Fields() {
    using base::Field;
    using B = rawClaudeBlock;
    return std::tuple{Field("type", &B::type),
                      Field("text", &B::text),
                      Field("thinking", &B::thinking),
                      Field("id", &B::id),
                      Field("name", &B::name),
                      Field("input", &B::input),
                      Field("tool_use_id", &B::tool_use_id),
                      Field("is_error", &B::is_error),
                      Field("content", &B::content),
                      Field("source", &B::source)};
  }
};

// What a parse carries from one call to the next.
struct claudeCanonicalState {
  std::vector<tcf::ConversationEvent> events;
  std::string sessionID;  // the first non-empty sessionId seen
  std::string lastCWD;    // the last non-empty cwd seen
  bool hasExplicitThreadStamp = false;
};

// Why a parse of a byte range stopped.
enum class RowStop {
  kEnd,        // only white space (or nothing) follows the last row
  kTruncated,  // the data ends inside a row (a line still being written)
  kMalformed,  // a row that cannot be read: syntax error, not an object, a key of the wrong type
};

struct RowParse {
  size_t end = 0;  // offset just past the last row read (its line break not counted)
  RowStop stop = RowStop::kEnd;
};

// Parses the rows of data[start:] into st (events appended). Never fails; see RowStop.
RowParse parseClaudeRows(std::string_view data, size_t start, claudeCanonicalState& st);

// Parses data from `start` continuing `state`; a start outside [0, len(data)] starts over at 0
// with an empty state. Returns the new state and the end offset.
std::pair<claudeCanonicalState, int64_t> encodeCanonicalInto(std::string_view data, int64_t start,
                                                             claudeCanonicalState state);

// The result of a streaming parse of a file range.
struct StreamParse {
  int64_t end = 0;        // absolute file offset just past the last row read
  bool complete = false;  // nothing but white space follows `end` up to the limit
};

// Parses the rows of the open file fd from byte `start` up to byte `limit` (exclusive) through a
// bounded buffer, never holding the whole range: memory stays at about the largest row plus one
// read chunk. A row cut by `limit` is left unread. `drain`, when given, is called after each chunk
// and may move the events out of the state (a consumer that streams them elsewhere). `rows`, when
// given, is handed the bytes of the rows parsed, in file order, after each chunk. Rows that are
// not valid UTF-8 text fail with ErrRowsNotText: their text would reach the other agents changed.
base::Result<StreamParse> parseClaudeFile(
    int fd, int64_t start, int64_t limit, claudeCanonicalState& st,
    const std::function<void(claudeCanonicalState&)>& drain = nullptr,
    const std::function<void(std::string_view)>& rows = nullptr);

extern const base::Error ErrRowsNotText;  // "claudecode: rows are not valid UTF-8 text"

// Writes events back as simple rows, one JSON object per line.
base::Result<std::string> DecodeCanonical(const std::vector<tcf::ConversationEvent>& events);

// RFC 3339 with or without a fraction, any offset (kept); the zero time when it does not parse.
base::Time parseClaudeTime(std::string_view text);
// The zero time as "", any other as UTC RFC 3339 with up to nine fraction digits.
std::string fmtTime(const base::Time& t);

// Joins all-text user blocks into one normalised text block; false drops the turn. Blocks with an
// image are kept as they are.
bool normalizeClaudeUserTurnBlocks(std::vector<tcf::ContentBlock>& blocks);

}  // namespace torvelin::adapter::claudecode
