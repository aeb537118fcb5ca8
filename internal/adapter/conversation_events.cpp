/*
 * Works out which events of an incoming list are new against the current canonical list and
 * encodes them as a delta payload. Comparison runs on two levels: whole events, and the visible
 * text turns that VisibleTurnsOf collects with the index of the event each came from. That index
 * turns a match among turns back into a cut among events, and what lies behind the cut is the
 * tail. The appending rules try whole events first and fall back to turns, which still match when
 * tool events were dropped.
 */
#include "internal/adapter/conversation_events.h"

#include <algorithm>
#include <map>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "internal/base/json_value.h"
#include "internal/tcf/conversation/text_turns.h"

namespace torvelin::adapter {
namespace {

// Written from the list in place: a copy of a long conversation's events only to encode them
// held it twice at an import's peak.
base::Result<base::RawJSON> EncodeWithFormat(const char* format, ConversationEvents events) {
  CanonicalPayloadWriter w(format);
  if (base::Error err = w.Add(events)) return std::unexpected(err);
  return w.Finish();
}

// Deep equality of two parsed values with objects read as maps (the last duplicate wins).
bool JsonTreesEqual(const base::JsonValue& a, const base::JsonValue& b) {
  if (a.GetKind() != b.GetKind()) return false;
  switch (a.GetKind()) {
    case base::JsonValue::Kind::kNull:
      return true;
    case base::JsonValue::Kind::kBool:
      return a.AsBool() == b.AsBool();
    case base::JsonValue::Kind::kNumber:
      return a.NumberText() == b.NumberText();
    case base::JsonValue::Kind::kString:
      return a.AsString() == b.AsString();
    case base::JsonValue::Kind::kArray: {
      if (a.Items().size() != b.Items().size()) return false;
      for (std::size_t i = 0; i < a.Items().size(); ++i) {
        if (!JsonTreesEqual(a.Items()[i], b.Items()[i])) return false;
      }
      return true;
    }
    case base::JsonValue::Kind::kObject: {
      std::map<std::string_view, const base::JsonValue*> am, bm;
      // Assignment through operator[] lets a later duplicate replace the earlier one:
      // {"a":1,"a":2} leaves only a = 2. The sizes are compared after that, so the object equals
      // {"a":2}.
      for (const auto& m : a.Members()) am[m.Key] = &m.Value;
      for (const auto& m : b.Members()) bm[m.Key] = &m.Value;
      if (am.size() != bm.size()) return false;
      for (const auto& [key, value] : am) {
        auto it = bm.find(key);
        if (it == bm.end() || !JsonTreesEqual(*value, *it->second)) return false;
      }
      return true;
    }
  }
  return false;
}

// Turns mapped to small integers (equal turns, equal numbers) so that sequence algorithms
// compare integers.
class TurnIDs {
 public:
  std::vector<int> Of(TextTurns turns) {
    std::vector<int> out;
    out.reserve(turns.size());
    for (const auto& t : turns) {
      // The size is read before the insertion, so a new turn gets the next free number: a, b, a
      // give 0, 1, 0. Numbers are comparable only between lists that went through the same TurnIDs
      // object.
      auto [it, inserted] = ids_.try_emplace(TextTurnEchoKey(t), static_cast<int>(ids_.size()));
      out.push_back(it->second);
    }
    return out;
  }

 private:
  std::unordered_map<std::string, int> ids_;
};

std::unordered_set<std::string> TurnKeySet(TextTurns turns) {
  std::unordered_set<std::string> set;
  set.reserve(turns.size());
  for (const auto& t : turns) set.insert(TextTurnEchoKey(t));
  return set;
}

// The latest (newest) or earliest (oldest) timestamp among the turn-bearing events; nullopt when
// none carries a turn or one of them has a zero time.
std::optional<base::Time> TurnTime(ConversationEvents events, bool newest) {
  std::optional<base::Time> out;
  for (const auto& e : events) {
    if (!CarriesVisibleTurn(e)) continue;
    // One unknown time leaves the newest or oldest unknown, so it ends the search instead of being
    // skipped. Zero times on events without a turn do no harm, as those are passed over first.
    if (e.Timestamp.IsZero()) return std::nullopt;
    if (!out || (newest ? e.Timestamp.After(*out) : e.Timestamp.Before(*out))) out = e.Timestamp;
  }
  return out;
}

std::vector<tcf::ConversationEvent> TailFrom(ConversationEvents events, std::size_t from) {
  return {events.begin() + static_cast<std::ptrdiff_t>(from), events.end()};
}

// Encoding comes before the move because it reads tail. When it fails, Decided stays true with
// Payload and Tail empty, so a caller has to look at Err before taking the result for "nothing
// new".
AppendDecision Delta(std::vector<tcf::ConversationEvent> tail) {
  AppendDecision d;
  d.Decided = true;
  auto payload = EncodeCanonicalConversationDeltaPayload(tail);
  if (!payload) {
    d.Err = payload.error();
    return d;
  }
  d.Payload = std::move(*payload);
  d.Tail = std::move(tail);
  return d;
}

AppendDecision NothingNew() {
  AppendDecision d;
  d.Decided = true;
  return d;
}

}  // namespace

// The members of tcf::ConversationPayload in their order, compact as base::EncodeJson writes
// them: "format", then "events" when there is one (content and attachments are empty here, so
// omitted).
CanonicalPayloadWriter::CanonicalPayloadWriter(std::string_view format) {
  out_ = R"({"format":)";
  base::AppendJsonString(out_, format);
}

base::Error CanonicalPayloadWriter::Add(ConversationEvents events) {
  for (const tcf::ConversationEvent& e : events) {
    auto encoded = base::EncodeJson(e);
    if (!encoded) return base::Errorf("tcf: encode payload: {}", base::W(encoded.error()));
    // The array opens with the first event, not with the first call, so empty batches leave
    // "events" out altogether. A flag remembers this because Take may have emptied out_ in
    // between.
    out_ += events_open_ ? "," : R"(,"events":[)";
    events_open_ = true;
    out_ += *encoded;
  }
  return {};
}

// Each call appends the closing characters again, so it must not run before Finish, which calls it
// itself.
void CanonicalPayloadWriter::Close() {
  if (events_open_) out_ += ']';
  out_ += '}';
}

base::RawJSON CanonicalPayloadWriter::Finish() {
  Close();
  return base::RawJSON{Take()};
}

base::Result<base::RawJSON> EncodeCanonicalConversationDeltaPayload(ConversationEvents events) {
  return EncodeWithFormat(tcf::kFormatConversationDeltaV1, events);
}

base::Result<base::RawJSON> EncodeCanonicalConversationPayload(ConversationEvents events) {
  return EncodeWithFormat(tcf::kFormatConversationV1, events);
}

bool RawJSONEquivalent(const base::RawJSON& a, const base::RawJSON& b) {
  if (a.Bytes == b.Bytes) return true;
  if (a.empty() || b.empty()) return false;
  if (!base::ValidJson(a.Bytes) || !base::ValidJson(b.Bytes)) return false;
  auto av = base::ParseJson(a.Bytes);
  auto bv = base::ParseJson(b.Bytes);
  if (!av || !bv) return false;
  return JsonTreesEqual(*av, *bv);
}

bool ConversationEventIdentityEqual(const tcf::ConversationEvent& a,
                                    const tcf::ConversationEvent& b) {
  // The equal sizes checked here allow ConversationEventEquivalent to index b's content by a's
  // length.
  return a.Type == b.Type && a.Timestamp.Equal(b.Timestamp) && a.Role == b.Role &&
         a.CallID == b.CallID && a.ToolName == b.ToolName && a.IsError == b.IsError &&
         a.BranchID == b.BranchID && a.SourceEventID == b.SourceEventID &&
         a.SnapshotState == b.SnapshotState && a.Content.size() == b.Content.size() &&
         a.Tags.size() == b.Tags.size() && a.MergedBranchIDs.size() == b.MergedBranchIDs.size();
}

bool ConversationEventEquivalent(const tcf::ConversationEvent& a, const tcf::ConversationEvent& b) {
  if (!ConversationEventIdentityEqual(a, b)) return false;
  for (std::size_t i = 0; i < a.Content.size(); ++i) {
    const auto& x = a.Content[i];
    const auto& y = b.Content[i];
    if (x.Type != y.Type || x.Text != y.Text || x.Data != y.Data) return false;
  }
  return a.Tags == b.Tags && a.MergedBranchIDs == b.MergedBranchIDs &&
         RawJSONEquivalent(a.Input, b.Input) && RawJSONEquivalent(a.NativeExtras, b.NativeExtras);
}

bool ConversationEventsEqual(ConversationEvents a, ConversationEvents b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!ConversationEventEquivalent(a[i], b[i])) return false;
  }
  return true;
}

bool ConversationEventsPrefix(ConversationEvents list, ConversationEvents other) {
  return other.size() >= list.size() &&
         ConversationEventsEqual(list, other.subspan(0, list.size()));
}

bool CarriesVisibleTurn(const tcf::ConversationEvent& event) {
  if (event.Type != "turn") return false;
  return !tcf::ExtractTextTurns(std::span(&event, 1)).empty();
}

// Turns and EventOfTurn have the same length, and the indices rise strictly: a turn, a tool call
// and another turn give EventOfTurn {0, 2}.
VisibleTurns VisibleTurnsOf(ConversationEvents events) {
  VisibleTurns out;
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (events[i].Type != "turn") continue;
    auto turns = tcf::ExtractTextTurns(events.subspan(i, 1));
    if (turns.empty()) continue;
    out.Turns.push_back(std::move(turns.front()));
    out.EventOfTurn.push_back(i);
  }
  return out;
}

std::optional<std::size_t> EventIndexAfterTextTurns(ConversationEvents events, std::size_t n) {
  if (n == 0) return 0;
  std::size_t seen = 0;
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (CarriesVisibleTurn(events[i]) && ++seen == n) return i + 1;
  }
  return std::nullopt;
}

bool TextTurnsPrefixOrEqual(TextTurns prefix, TextTurns list) {
  return prefix.size() <= list.size() && std::equal(prefix.begin(), prefix.end(), list.begin());
}

bool TextTurnsOnlyReplayCurrent(TextTurns current, TextTurns incoming) {
  // Nothing lies behind the first |current| turns, so the answer is true without a comparison,
  // even if the leading turns differ. Callers have to check those themselves.
  if (incoming.size() <= current.size()) return true;
  auto set = TurnKeySet(current);
  for (std::size_t i = current.size(); i < incoming.size(); ++i) {
    if (!set.contains(TextTurnEchoKey(incoming[i]))) return false;
  }
  return true;
}

bool TextTurnsSubsequence(TextTurns wanted, TextTurns list) {
  std::size_t next = 0;
  for (const auto& t : list) {
    // Taking the earliest match for each wanted turn leaves the longest rest for the others, so
    // one pass without backtracking is enough.
    if (next < wanted.size() && t == wanted[next]) ++next;
  }
  return next == wanted.size();
}

std::size_t CommonTextTurnPrefixLen(TextTurns a, TextTurns b) {
  std::size_t n = 0;
  while (n < a.size() && n < b.size() && a[n] == b[n]) ++n;
  return n;
}

std::size_t LargestTextTurnSuffixPrefixOverlap(TextTurns current, TextTurns incoming) {
  const std::size_t limit = std::min(current.size(), incoming.size());
  if (limit == 0) return 0;
  // The prefix function of incoming's first `limit` turns, then current run through it: the
  // state after current's last turn is the longest suffix of current that is a prefix of them.
  TurnIDs ids;
  const std::vector<int> pat = ids.Of(incoming.subspan(0, limit));
  const std::vector<int> text = ids.Of(current);
  // fail[i] is the length of the longest proper prefix of pat[0..i] that also ends at i; for a, b,
  // a, c it is 0, 0, 1, 0. On a mismatch k falls back to it instead of rereading turns, which
  // keeps the search linear.
  std::vector<std::size_t> fail(limit, 0);
  for (std::size_t i = 1, k = 0; i < limit; ++i) {
    while (k > 0 && pat[i] != pat[k]) k = fail[k - 1];
    if (pat[i] == pat[k]) ++k;
    fail[i] = k;
  }
  std::size_t k = 0;
  for (int t : text) {
    // The whole pattern matched before current ended. Falling back first keeps pat[k] in range and
    // lets a later, overlapping match go on.
    if (k == limit) k = fail[k - 1];
    while (k > 0 && t != pat[k]) k = fail[k - 1];
    if (t == pat[k]) ++k;
  }
  return k;
}

// The zero byte keeps the parts from running together: without it role "a" with text "bc" and role
// "ab" with text "c" would share a key.
std::string TextTurnEchoKey(const tcf::TextTurn& turn) {
  std::string key;
  key.reserve(turn.Role.size() + 1 + turn.Text.size());
  key += turn.Role;
  key += '\0';
  key += turn.Text;
  return key;
}

AppendDecision CanonicalConversationAppendPayloadWithTail(ConversationEvents current,
                                                          ConversationEvents incoming) {
  // Equal lists also pass the prefix test below, which would then encode a delta without events,
  // so this test has to come first.
  if (ConversationEventsEqual(current, incoming)) return NothingNew();
  if (ConversationEventsPrefix(current, incoming)) {
    return Delta(TailFrom(incoming, current.size()));
  }
  const std::vector<tcf::TextTurn> c = VisibleTurnsOf(current).Turns;
  const VisibleTurns nv = VisibleTurnsOf(incoming);
  const std::vector<tcf::TextTurn>& n = nv.Turns;
  auto index_after = [&](std::size_t k) -> std::optional<std::size_t> {
    if (k == 0) return 0;
    if (k > nv.EventOfTurn.size()) return std::nullopt;
    return nv.EventOfTurn[k - 1] + 1;
  };

  // Text-turn prefix: the incoming turns continue the current ones.
  if (TextTurnsPrefixOrEqual(c, n)) {
    auto cut = index_after(c.size());
    // With no current turns the cut is 0 and all of incoming is the tail. When nothing follows the
    // cut, the rules below decide.
    if (cut && *cut < incoming.size()) return Delta(TailFrom(incoming, *cut));
  }
  // Text-turn overlap: a resumed session that repeats at least the last two current turns.
  const std::size_t k = LargestTextTurnSuffixPrefixOverlap(c, n);
  // With current q1, a1, q2, a2 and incoming q2, a2, q3, k is 2, the cut lies behind a2 and q3 is
  // the tail.
  if (k >= 2) {
    if (auto cut = index_after(k)) {
      if (*cut == incoming.size()) return NothingNew();
      return Delta(TailFrom(incoming, *cut));
    }
  }
  // Catches lists with the same single turn, too short for the overlap rule, and an incoming list
  // that stops early or has no turns at all.
  if (!c.empty() && (n == c || (n.size() < c.size() && TextTurnsPrefixOrEqual(n, c)))) {
    return NothingNew();
  }
  return {};
}

std::optional<std::vector<tcf::ConversationEvent>> ConversationTailAfterEventSequence(
    ConversationEvents run, ConversationEvents incoming) {
  if (run.empty() || run.size() > incoming.size()) return std::nullopt;
  // The test reads pos before the decrement, so position 0 is still tried and no wrapped value
  // reaches the body. With 6 incoming events and a run of 2, the body sees 4 down to 0.
  for (std::size_t pos = incoming.size() - run.size() + 1; pos-- > 0;) {
    const std::size_t end = pos + run.size();
    if (!ConversationEventIdentityEqual(run.front(), incoming[pos]) ||
        !ConversationEventIdentityEqual(run.back(), incoming[end - 1])) {
      continue;
    }
    if (ConversationEventsEqual(run, incoming.subspan(pos, run.size()))) {
      return TailFrom(incoming, end);
    }
  }
  return std::nullopt;
}

bool ConversationImportWouldRegress(ConversationEvents current, ConversationEvents incoming) {
  const auto c = VisibleTurnsOf(current).Turns;
  const auto n = VisibleTurnsOf(incoming).Turns;
  if (c.empty()) return false;
  if (n.size() < c.size()) return true;
  if (!TextTurnsPrefixOrEqual(c, n)) return true;
  // Equal turns with fewer events mean that events without a turn, such as tool calls, would be
  // lost.
  if (n.size() == c.size()) return incoming.size() < current.size();
  return TextTurnsOnlyReplayCurrent(c, n);
}

std::optional<std::vector<tcf::ConversationEvent>> ConversationDivergentNativeTail(
    ConversationEvents current, ConversationEvents incoming) {
  const auto c = VisibleTurnsOf(current).Turns;
  const VisibleTurns nv = VisibleTurnsOf(incoming);
  const auto& n = nv.Turns;
  if (c.empty() || n.empty()) return std::nullopt;
  // A plain continuation either way is no divergence. Past this point both lists have a turn
  // behind the shared prefix, so p below is less than both sizes.
  if (TextTurnsPrefixOrEqual(c, n) || TextTurnsPrefixOrEqual(n, c)) return std::nullopt;
  if (c.size() >= n.size() && TextTurnsSubsequence(n, c)) return std::nullopt;
  if (c.size() < n.size() && TextTurnsOnlyReplayCurrent(c, n)) return std::nullopt;
  const std::size_t p = CommonTextTurnPrefixLen(c, n);
  if (p == 0) return std::nullopt;
  // The set holds all of current's turns, the shared ones included, so a continuation that repeats
  // even an early turn is refused.
  const auto set = TurnKeySet(c);
  for (std::size_t i = p; i < n.size(); ++i) {
    if (set.contains(TextTurnEchoKey(n[i]))) return std::nullopt;
  }
  const std::size_t cut = nv.EventOfTurn[p - 1] + 1;
  if (cut >= incoming.size()) return std::nullopt;
  auto tail = TailFrom(incoming, cut);
  const auto newest_current = TurnTime(current, true);
  const auto oldest_tail = TurnTime(tail, false);
  // A missing time leads to a refusal, and so does an equal one, since neither proves that the
  // continuation came later.
  if (!newest_current || !oldest_tail || !oldest_tail->After(*newest_current)) return std::nullopt;
  return tail;
}

}  // namespace torvelin::adapter
