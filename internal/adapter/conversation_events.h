#pragma once
// When two canonical conversation event lists count as the same, and how a native list that an
// agent parsed relates to the canonical one: the appending rules that pick the events that are
// new, the regression test that protects the canonical conversation from being rolled back, and
// the divergent native tail that may still be kept. Pure functions of event lists; the import
// (conversation_import.h), the merge by thread and the projection repair build on them.
//
// Turns are the visible text turns of tcf::ExtractTextTurns; an event carries a visible turn when
// ExtractTextTurns of that event alone yields one (at most one per event).

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json_record.h"
#include "internal/tcf/conversation/text_turns.h"
#include "internal/tcf/core/records.h"

namespace torvelin::adapter {

using ConversationEvents = std::span<const tcf::ConversationEvent>;
using TextTurns = std::span<const tcf::TextTurn>;

// The encoded payloads (tcf::EncodePayload) holding only the format and the events:
// "tcf.conversation.delta.v1" and the full "tcf.conversation.v1".
base::Result<base::RawJSON> EncodeCanonicalConversationDeltaPayload(ConversationEvents events);
base::Result<base::RawJSON> EncodeCanonicalConversationPayload(ConversationEvents events);

// The same encoding written a batch of events at a time, so that a long conversation's payload is
// made without its whole event list in memory: Add the events in order, then Close once; Take
// hands over (and lets go of) the bytes written since the last Take, so that they can go on as
// they come.
class CanonicalPayloadWriter {
 public:
  explicit CanonicalPayloadWriter(std::string_view format);
  [[nodiscard]] base::Error Add(ConversationEvents events);
  void Close();
  std::string Take() { return std::exchange(out_, std::string()); }
  // Close, then the whole payload (nothing taken before).
  base::RawJSON Finish();

 private:
  std::string out_;
  bool events_open_ = false;
};

// ---- Event comparison ---------------------------------------------------------------------------

// Byte-identical, or both valid JSON whose values are deeply equal with objects read as maps
// (member order and white space do not matter, a later duplicate key wins) and numbers compared
// by their literal text (1 and 1.0 differ). One empty side alone is never equivalent.
bool RawJSONEquivalent(const base::RawJSON& a, const base::RawJSON& b);

// Type, instant of Timestamp, Role, CallID, ToolName, IsError, BranchID, SourceEventID and
// SnapshotState equal, and as many content blocks, tags and merged branch IDs. Input and
// NativeExtras are not looked at.
bool ConversationEventIdentityEqual(const tcf::ConversationEvent& a,
                                    const tcf::ConversationEvent& b);
// Identity, plus pairwise equal content blocks, tags and merged branch IDs, and raw-JSON
// equivalent Input and NativeExtras.
bool ConversationEventEquivalent(const tcf::ConversationEvent& a, const tcf::ConversationEvent& b);
// Same length and pairwise equivalent.
bool ConversationEventsEqual(ConversationEvents a, ConversationEvents b);
inline bool ConversationEventSequencesEqual(ConversationEvents a, ConversationEvents b) {
  return ConversationEventsEqual(a, b);
}
// list is an event prefix of other: other is at least as long and begins with list.
bool ConversationEventsPrefix(ConversationEvents list, ConversationEvents other);

// ---- Visible turns
// --------------------------------------------------------------------------------

// The visible turns of an event list and, for each, the index of the event carrying it.
struct VisibleTurns {
  std::vector<tcf::TextTurn> Turns;
  std::vector<std::size_t> EventOfTurn;
};
VisibleTurns VisibleTurnsOf(ConversationEvents events);
// Whether the event alone yields a visible turn.
bool CarriesVisibleTurn(const tcf::ConversationEvent& event);

// The index just behind the event carrying the n-th visible turn (0 for n == 0); nullopt when
// the list holds fewer than n.
std::optional<std::size_t> EventIndexAfterTextTurns(ConversationEvents events, std::size_t n);

// prefix has at most as many turns as list and equals its first turns position by position.
bool TextTurnsPrefixOrEqual(TextTurns prefix, TextTurns list);
// Every turn of incoming behind the first |current| occurs somewhere in current.
bool TextTurnsOnlyReplayCurrent(TextTurns current, TextTurns incoming);
// wanted is an in-order (not necessarily contiguous) subsequence of list.
bool TextTurnsSubsequence(TextTurns wanted, TextTurns list);
// The number of leading turns a and b share position by position.
std::size_t CommonTextTurnPrefixLen(TextTurns a, TextTurns b);
// The largest k for which the last k turns of current equal the first k of incoming; 0 for none.
std::size_t LargestTextTurnSuffixPrefixOverlap(TextTurns current, TextTurns incoming);
// A turn's set key: role, one zero byte, text.
std::string TextTurnEchoKey(const tcf::TextTurn& turn);

// ---- Appending rules
// ------------------------------------------------------------------------------

// The outcome of the appending rules. Not decided: the caller goes on with its next step.
// Decided with a non-empty payload: a delta holding tail. Decided with an empty payload and no
// err: nothing new. err: encoding the delta failed (counts as decided).
struct AppendDecision {
  bool Decided = false;
  base::RawJSON Payload;
  std::vector<tcf::ConversationEvent> Tail;
  base::Error Err;
};

// The appending rules, the first that applies winning: equal lists (nothing new); current an
// event prefix of incoming (delta of the rest); the text-turn prefix rule; the text-turn overlap
// rule (an overlap of at least 2 turns; nothing new when nothing follows); incoming turns equal
// to, or a shorter prefix of, at least one current turn (nothing new); else not decided.
AppendDecision CanonicalConversationAppendPayloadWithTail(ConversationEvents current,
                                                          ConversationEvents incoming);

// The tail behind the last occurrence of run in incoming (run's first and last events identical,
// the whole stretch sequence-equal); nullopt when run is empty, longer than incoming or absent.
std::optional<std::vector<tcf::ConversationEvent>> ConversationTailAfterEventSequence(
    ConversationEvents run, ConversationEvents incoming);

// Importing incoming would roll current back: incoming loses or changes a current turn, keeps
// the turns but drops events, or adds only turns current already holds.
bool ConversationImportWouldRegress(ConversationEvents current, ConversationEvents incoming);

// The incoming events behind the turns both lists share, when the two went separate ways after
// at least one shared turn, none of the incoming continuation's turns occurs in current, and
// every one of them is stamped strictly later than the newest current turn (all turn-bearing
// events having non-zero times). nullopt otherwise.
std::optional<std::vector<tcf::ConversationEvent>> ConversationDivergentNativeTail(
    ConversationEvents current, ConversationEvents incoming);

}  // namespace torvelin::adapter
