#pragma once
// Codex rollout rows and the canonical conversation. A rollout is JSON Lines: one row envelope
// ("timestamp", "type", "payload") per line; "session_meta" opens it, "response_item" rows carry
// messages and tool traffic, "event_msg" and every other row type are kept in the file but never
// turned into events. Everything here is pure computation on bytes and event lists.
//
// Rows are read as a stream of JSON values from an offset: the first value that does not decode
// as a row envelope ends the reading, and the resume offset (just behind the last decoded row)
// lets a caller continue later from there when the file only grows.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/adapter/conversation_thread_ref.h"
#include "internal/base/error.h"
#include "internal/base/json_record.h"
#include "internal/base/time.h"
#include "internal/tcf/core/records.h"
#include "internal/tcf/conversation/text_turns.h"

namespace torvelin::adapter::codex {

// The row envelope; the payload stays undecoded until the type is known.
struct RawCodexRow {
  std::string Timestamp;
  std::string Type;
  base::RawJSON Payload;
  static constexpr auto Fields() {
    using base::Field;
    return std::tuple{Field("timestamp", &RawCodexRow::Timestamp),
                      Field("type", &RawCodexRow::Type), Field("payload", &RawCodexRow::Payload)};
  }
};

struct RawCodexBlock {
  std::string Type;
  std::string Text;
  std::string ImageURL;
  static constexpr auto Fields() {
    using base::Field;
    using base::kOmitEmpty;
    return std::tuple{Field("type", &RawCodexBlock::Type),
                      Field("text", &RawCodexBlock::Text, kOmitEmpty),
                      Field("image_url", &RawCodexBlock::ImageURL, kOmitEmpty)};
  }
};

// The payload of a "response_item" row.
struct RawCodexPayload {
  std::string Type;
  std::string Role;
  std::string Phase;
  std::vector<RawCodexBlock> Content;
  std::string Name;
  base::RawJSON Arguments;
  base::RawJSON Input;
  base::RawJSON Action;
  std::string CallID;
  base::RawJSON Output;
  static constexpr auto Fields() {
    using base::Field;
    using P = RawCodexPayload;
    return std::tuple{Field("type", &P::Type),           Field("role", &P::Role),
                      Field("phase", &P::Phase),         Field("content", &P::Content),
                      Field("name", &P::Name),           Field("arguments", &P::Arguments),
                      Field("input", &P::Input),         Field("action", &P::Action),
                      Field("call_id", &P::CallID),      Field("output", &P::Output)};
  }
};

// The keys of the "session_meta" payload this adapter reads.
struct CodexSessionMeta {
  std::string ID;
  std::string Cwd;
  std::string Timestamp;
  std::string CliVersion;
  std::string ThreadSource;
  base::RawJSON Source;
  std::string TorvelinThreadID;
  std::string TorvelinBranchID;
  std::string TorvelinTurnsHash;
  int64_t TorvelinTurnCount = 0;
  static constexpr auto Fields() {
    using base::Field;
    using M = CodexSessionMeta;
    return std::tuple{Field("id", &M::ID),
                      Field("cwd", &M::Cwd),
                      Field("timestamp", &M::Timestamp),
                      Field("cli_version", &M::CliVersion),
                      Field("thread_source", &M::ThreadSource),
                      Field("source", &M::Source),
                      Field("torvelin_thread_id", &M::TorvelinThreadID),
                      Field("torvelin_branch_id", &M::TorvelinBranchID),
                      Field("torvelin_turns_hash", &M::TorvelinTurnsHash),
                      Field("torvelin_turn_count", &M::TorvelinTurnCount)};
  }
};

// The cli_version of every rollout this system writes.
inline constexpr char kGeneratedCliVersion[] = "0.0.0-torvelin";
// The filler assistant text of a generated session, never a real turn.
inline constexpr char kNoResponseRequested[] = "No response requested.";

// ---- Row stream ---------------------------------------------------------------------------------

// Outcome of scanning rows from a stretch of bytes.
struct RowScan {
  size_t Resume = 0;        // offset just behind the last decoded row (0 when none)
  bool Stopped = false;     // a value did not decode: nothing behind it is read
  bool Incomplete = false;  // the stretch ended inside a value (only when not final)
};
// Calls on_row(row, end) for each row envelope decoded from data in order, end being the offset
// just behind it; on_row returns false to end the scan early. Not final: a value cut off by the
// end of data is not a failure, it waits for more bytes (incomplete).
RowScan ScanRows(std::string_view data, bool final,
                 const std::function<bool(const RawCodexRow&, size_t end)>& on_row);

// Whether a value that failed to scan with `message` failed only because the data ended, so that
// more bytes may complete it.
bool CutByEnd(std::string_view tail, const std::string& message,
              const base::JsonReadOptions& options);

// A source of bytes (an open file, a buffer): fills up to n bytes of buf and gives how many it
// filled, 0 at the end.
using ByteReader = std::function<base::Result<size_t>(char* buf, size_t n)>;
// ScanRows over a reader, holding only the rows not yet decoded: the bytes are read in stretches
// of 64 KiB and decoded up to their last line feed. A read error ends the scan like the end of
// the data; it is returned after the rows read before it were handed on.
base::Error ScanRowStream(const ByteReader& reader,
                          const std::function<bool(const RawCodexRow&)>& on_row);

// ---- Rows to events -----------------------------------------------------------------------------

// The final-answer rule: trimmed, "-" as "_", lower-cased: "", "final_answer" or "finalanswer".
bool CodexFinalAnswerPhase(std::string_view phase);
std::vector<tcf::ContentBlock> CodexContent(const std::vector<RawCodexBlock>& blocks);
// A user turn of text blocks alone becomes one normalised text block; nullopt drops it.
std::optional<std::vector<tcf::ContentBlock>> NormalizeCodexTurnContent(
    std::string_view role, std::vector<tcf::ContentBlock> content);
base::RawJSON NormalizeCodexArguments(const base::RawJSON& raw);
std::string NormalizeCodexOutput(const base::RawJSON& raw);
std::string ContentToText(const std::vector<tcf::ContentBlock>& content);
base::Time ParseCodexTime(std::string_view text);
std::string FmtCodexTime(const base::Time& t);

// Result of a reading: the events and the absolute resume offset.
struct RolloutEvents {
  std::vector<tcf::ConversationEvent> Events;
  int64_t Resume = 0;
};
RolloutEvents EncodeCanonicalFromPolicy(std::string_view data, int64_t offset, bool generated,
                                        bool legacy);
// The default reading: generated decided on data, legacy off.
RolloutEvents EncodeCanonicalFrom(std::string_view data, int64_t offset);
// User turns and final-answer assistant turns only.
RolloutEvents EncodePortableCanonicalFromMode(std::string_view data, int64_t offset,
                                              bool generated);

struct GeneratedState {
  bool Generated = false;
  bool Known = false;
};
GeneratedState GeneratedCodexSessionState(std::string_view data);

// The incremental reader behind the encode cache: one pass over rows fed stretch by stretch,
// giving the portable and (optionally) the legacy events. When the generated state is not given
// it is decided from the rows on the way (a session_meta row may come after other rows), and the
// events it would drop are removed at Finish.
class RolloutStreamDecoder {
 public:
  RolloutStreamDecoder(bool legacy, std::optional<bool> generated);
  // Decodes the rows of data (a stretch that continues the previous one exactly where its
  // consumed part ended). Returns the bytes consumed; after stopped() nothing more is decoded.
  size_t Feed(std::string_view data, bool final);
  bool Stopped() const { return stopped_; }
  // The generated state, as given or as decided so far.
  GeneratedState State() const;
  // Moves the events out; an undecided state yields none.
  std::vector<tcf::ConversationEvent> TakePortable();
  // Moves out the portable events decoded so far once nothing later can drop them (the generated
  // state given, or told by the session_meta row), so that a reader of a long rollout need not
  // hold them all; none before that. TakePortable then gives the rest.
  std::vector<tcf::ConversationEvent> TakeSettledPortable();
  std::vector<tcf::ConversationEvent> TakeLegacy();

 private:
  bool legacy_;
  std::optional<bool> given_;
  bool meta_seen_ = false;
  bool meta_generated_ = false;
  size_t rows_ = 0;
  bool stopped_ = false;
  std::vector<tcf::ConversationEvent> portable_;
  std::vector<size_t> filler_;  // portable indices of "No response requested." assistant turns
  std::vector<tcf::ConversationEvent> legacy_events_;
};

// The visible turns an earlier reading of a generated session showed; empty when not generated.
std::vector<tcf::TextTurn> GeneratedCodexLegacyVisibleTurns(std::string_view data);

// Removes the turns a generated session echoed behind its stamped prefix.
struct EchoSanitized {
  std::vector<tcf::ConversationEvent> Events;
  bool Changed = false;
};
EchoSanitized SanitizeGeneratedMaterializedEchoes(std::vector<tcf::ConversationEvent> events,
                                                  const adapter::ThreadRef& ref);

// ---- Events to rows -----------------------------------------------------------------------------

// The rollout rows of the events ("response_item" rows only, each ended by a line feed).
// "codex: marshal canonical row: <cause>" when a row cannot be encoded.
base::Result<std::string> DecodeCanonical(std::span<const tcf::ConversationEvent> events);

}  // namespace torvelin::adapter::codex
