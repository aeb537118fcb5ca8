/*
 * Explains a conflict from its record and the events of its first two heads. AnalyzeConflict
 * fetches both events through the caller's loader, building one from a head's full payload when
 * the log has none, then picks the line or turn comparison by the conflict's kind. Both
 * comparisons hand plain strings to one positional walk, Compare, and shape its result into
 * summary, advice and per-head texts. Where loading, decoding or the kind leaves nothing to
 * compare, control drops to Fallback, which needs the record alone; a loader error goes up to the
 * caller instead. No state is kept between calls.
 */
#include "internal/web/api/conflict_analysis.h"

#include <algorithm>

#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/tcf/conversation/text_turns.h"

namespace torvelin::web::api {

namespace {

constexpr char kFallbackSummary[] =
    "Torvelin could not load enough payload detail to highlight the exact content difference.";
constexpr char kFallbackRecommendation[] =
    "Use the head metadata and payload previews to choose a side, or use manual merge if neither "
    "preview is enough.";
constexpr char kTextRecommendation[] =
    "Review the highlighted line. Accept the head with the text you want to keep, or use manual "
    "merge if both sides contain useful edits.";
constexpr char kTurnsRecommendation[] =
    "Review the highlighted turns. Accept the head with the transcript you want to keep, or use "
    "manual merge if both sides contain useful messages.";
constexpr char kEquivalentTurnsRecommendation[] =
    "The human-visible turns match. Torvelin keeps the newest equivalent head automatically; no "
    "manual decision is needed.";
constexpr char kTruncatedMarker[] = "\n… truncated raw payload preview …";

// Meant for i from 0 to 25: 0 gives "A", 2 gives "C".
std::string Label(size_t i) { return std::string(1, static_cast<char>('A' + i)); }

// The first n code points of text.
std::string FirstRunes(std::string_view text, size_t n) {
  size_t cut = 0;
  for (size_t runes = 0; cut < text.size() && runes < n; ++runes) {
    // cut counts bytes while runes counts code points, so the cut falls between characters: "éa"
    // with n = 1 stops at byte 2. The minimum of 1 keeps the loop moving should a decode report
    // size 0.
    cut += std::max<size_t>(1, base::DecodeRune(text.substr(cut)).Size);
  }
  return std::string(text.substr(0, cut));
}

// Covers all heads of the record, not just the two that get compared. PreferredHead,
// AutoResolvable and Differences keep their defaults, which leaves them out of the JSON.
ConflictAnalysis Fallback(const conflicts::Conflict& c) {
  ConflictAnalysis a;
  a.Summary = kFallbackSummary;
  a.Recommendation = kFallbackRecommendation;
  for (size_t i = 0; i < c.Heads.size(); ++i) {
    a.Heads.push_back({Label(i), c.Heads[i].SourceAgent, "Preview only",
                       NormalizeAndCut(c.Heads[i].PayloadPreview, kConflictTextLimit), ""});
  }
  return a;
}

// The label of the newest head over every head (the last of equal ones).
std::string PreferredHead(const conflicts::Conflict& c) {
  size_t best = 0;
  for (size_t i = 1; i < c.Heads.size(); ++i) {
    // With >= a later head wins a tie: times 1, 1, 1 move best to 2 and give "C", even though only
    // A and B are compared.
    if (c.Heads[i].AbsTimestamp >= c.Heads[best].AbsTimestamp) best = i;
  }
  return Label(best);
}

// The walk shared by lines and turns: sides are compared as given, a missing side is "".
std::vector<ConflictDifference> Compare(const std::vector<std::string>& a,
                                        const std::vector<std::string>& b, std::string_view label) {
  std::vector<ConflictDifference> out;
  const size_t longer = std::max(a.size(), b.size());
  // Pairs entries by index and does not realign after an insertion: {x, y} against {n, x, y} gives
  // 1 changed x/n, 2 changed y/x, 3 only-b y. The walk ends at the fifth difference, so out.size()
  // is no total.
  for (size_t i = 0; i < longer && out.size() < kConflictDifferenceLimit; ++i) {
    // The conditional yields a temporary string, which the const reference keeps alive until the
    // end of this pass.
    const std::string& sa = i < a.size() ? a[i] : std::string();
    const std::string& sb = i < b.size() ? b[i] : std::string();
    // An empty entry past the other side's end equals the missing "", so "x" against "x\n" reports
    // nothing.
    if (sa == sb) continue;
    // Goes by which side reaches index i, not by the text: an empty line facing a full one is
    // "changed".
    const char* status = i < a.size() && i < b.size() ? "changed"
                         : i < a.size()               ? "only-a"
                                                      : "only-b";
    out.push_back({fmt::format("{} {}", label, i + 1), status, sa, sb});
  }
  return out;
}

// The lines between the "\n"s: none for an empty text, a last empty one after a final "\n".
std::vector<std::string> SplitLines(const std::string& content) {
  std::vector<std::string> lines;
  if (content.empty()) return lines;
  for (std::string_view line : base::Split(content, '\n')) lines.emplace_back(line);
  return lines;
}

// nullopt stands for a failed decode as well as for a kind without text content; the caller falls
// back on either. An empty Content is still a value and counts as 0 lines.
std::optional<std::string> TextContent(std::string_view kind, const tcf::Event& ev) {
  if (kind == tcf::kKindMemory) {
    if (auto p = tcf::DecodeMemoryPayload(ev)) return p->Content;
  } else if (kind == tcf::kKindSkill) {
    if (auto p = tcf::DecodeSkillPayload(ev)) return p->Content;
  } else if (kind == tcf::kKindTool) {
    if (auto p = tcf::DecodeToolPayload(ev)) return p->Content;
  }
  return std::nullopt;
}

std::string LowerFirstWord(std::string label) {
  if (!label.empty()) label[0] = static_cast<char>(std::tolower(label[0]));
  return label;
}

ConflictAnalysis TextAnalysis(const conflicts::Conflict& c, const tcf::Event& ea,
                              const tcf::Event& eb) {
  auto ca = TextContent(c.Kind, ea), cb = TextContent(c.Kind, eb);
  if (!ca || !cb) return Fallback(c);
  const std::vector<std::string> la = SplitLines(*ca), lb = SplitLines(*cb);
  // Only the comparison sees trimmed lines, so a change of indentation is no difference; line
  // counts and primary texts come from the untrimmed ones.
  auto trimmed = [](const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (const auto& l : lines) out.emplace_back(base::TrimSpace(l));
    return out;
  };
  ConflictAnalysis a;
  a.Differences = Compare(trimmed(la), trimmed(lb), "Line");
  // Cut after the comparison, so a change past the 240th code point of a line is still found.
  for (auto& d : a.Differences) {
    d.HeadA = NormalizeAndCut(d.HeadA, kConflictTextLimit);
    d.HeadB = NormalizeAndCut(d.HeadB, kConflictTextLimit);
  }
  if (!a.Differences.empty()) {
    a.Summary = fmt::format("Text differs at {}. Head A has {} lines; Head B has {}.",
                            LowerFirstWord(a.Differences[0].Label), la.size(), lb.size());
  } else {
    a.Summary = fmt::format(
        "The text content matches. The raw payload differs in metadata or formatting. Both heads "
        "have {} lines.",
        la.size());
  }
  // Decided on the events, not on a.Differences: lines that differ only in outer spaces give no
  // differences, yet the heads may still not count as equivalent.
  a.AutoResolvable = conflicts::SemanticallyEquivalent(c.Kind, ea, eb);
  a.PreferredHead = PreferredHead(c);
  const std::vector<std::string>* lines[] = {&la, &lb};
  const tcf::Event* events[] = {&ea, &eb};
  // i indexes the lines, the events and c.Heads alike, which relies on the two-head check in
  // AnalyzeConflict.
  for (size_t i = 0; i < 2; ++i) {
    std::string primary;
    for (const auto& l : *lines[i]) {
      // Blank lines are passed over; if there are no others, primary stays empty and is left out
      // of the JSON.
      if (!base::TrimSpace(l).empty()) {
        primary = NormalizeAndCut(l, kConflictTextLimit);
        break;
      }
    }
    a.Heads.push_back({Label(i), c.Heads[i].SourceAgent, fmt::format("{} lines", lines[i]->size()),
                       primary, PrettyPayload(events[i]->Payload)});
  }
  a.Recommendation = kTextRecommendation;
  return a;
}

std::string RenderTurn(const tcf::TextTurn& t) {
  // The text is cut first and again with its role in front: "user" with 300 x becomes "user: ",
  // 233 x and "…", 240 in all. An empty text leaves just "user:".
  return NormalizeAndCut((t.Role.empty() ? std::string("turn") : t.Role) + ": " +
                             NormalizeAndCut(t.Text, kConflictTextLimit),
                         kConflictTextLimit);
}

ConflictAnalysis ConversationAnalysis(const conflicts::Conflict& c, const tcf::Event& ea,
                                      const tcf::Event& eb) {
  auto pa = tcf::DecodeConversationPayload(ea), pb = tcf::DecodeConversationPayload(eb);
  if (!pa || !pb) return Fallback(c);
  auto ta = tcf::ConversationTextTurns(*pa), tb = tcf::ConversationTextTurns(*pb);
  // A payload can decode and still have a format that yields no text turns.
  if (!ta || !tb) return Fallback(c);
  // Comparing rendered turns makes a changed role count as a difference, while " hi " and "hi"
  // both become "user: hi".
  auto rendered = [](const std::vector<tcf::TextTurn>& turns) {
    std::vector<std::string> out;
    for (const auto& t : turns) out.push_back(RenderTurn(t));
    return out;
  };
  ConflictAnalysis a;
  a.Differences = Compare(rendered(*ta), rendered(*tb), "Turn");
  if (!a.Differences.empty()) {
    a.Summary = fmt::format(
        "Visible conversation differs at {}. Head A has {} visible turns; Head B has {}.",
        LowerFirstWord(a.Differences[0].Label), ta->size(), tb->size());
    a.Recommendation = kTurnsRecommendation;
  } else {
    a.Summary = fmt::format(
        "The visible conversation turns match. The raw payload differs in hidden context, "
        "metadata, timestamps, or formatting. Both heads have {} visible turns.",
        ta->size());
    a.Recommendation = kEquivalentTurnsRecommendation;
  }
  a.AutoResolvable = conflicts::SemanticallyEquivalent(c.Kind, ea, eb);
  a.PreferredHead = PreferredHead(c);
  const std::vector<tcf::TextTurn>* turns[] = {&*ta, &*tb};
  const tcf::Event* events[] = {&ea, &eb};
  for (size_t i = 0; i < 2; ++i) {
    std::string primary;
    for (const auto& t : *turns[i]) {
      if (!t.Text.empty()) {
        primary = RenderTurn(t);
        break;
      }
    }
    a.Heads.push_back({Label(i), c.Heads[i].SourceAgent,
                       fmt::format("{} visible turns", turns[i]->size()), primary,
                       PrettyPayload(events[i]->Payload)});
  }
  return a;
}

// The value as Go reads it into interface values: numbers as doubles, objects as maps (sorted
// keys, the last of duplicate keys winning). False when a number does not fit a double.
bool AsGeneric(base::JsonValue& v) {
  // The spelling of the number is lost here: 1.50 becomes 1.5 and 2e3 becomes 2000.
  if (v.IsNumber()) {
    auto d = v.AsDouble();
    // One such number, at whatever depth, fails the whole walk and leaves v partly converted, so
    // the caller must drop v.
    if (!d) return false;
    auto f = base::JsonValue::Float(*d);
    if (!f) return false;
    v = std::move(*f);
    return true;
  }
  for (auto& item : v.Items()) {
    if (!AsGeneric(item)) return false;
  }
  if (v.IsObject()) {
    auto& members = v.Members();
    for (auto& m : members) {
      // Runs before duplicates are removed, so a bad number fails the object even under a key
      // whose later duplicate would win.
      if (!AsGeneric(m.Value)) return false;
    }
    // Stable: of equal keys the last stays after the reverse-unique pass below.
    std::stable_sort(
        members.begin(), members.end(),
        [](const base::JsonMember& a, const base::JsonMember& b) { return a.Key < b.Key; });
    std::vector<base::JsonMember> unique;
    for (size_t i = 0; i < members.size(); ++i) {
      // Keys b, a, b are now a, b, b: the first b is skipped and the second kept.
      if (i + 1 < members.size() && members[i + 1].Key == members[i].Key) continue;
      unique.push_back(std::move(members[i]));
    }
    members = std::move(unique);
  }
  return true;
}

}  // namespace

std::string NormalizeAndCut(std::string_view text, size_t n) {
  std::string joined;
  for (const std::string& word : base::Fields(text)) {
    if (!joined.empty()) joined += ' ';
    joined += word;
  }
  // The limit includes the "…": 300 x with n = 240 keep 239. n must be at least 1, since n - 1
  // would wrap at 0.
  if (base::RuneCount(joined) <= n) return joined;
  return FirstRunes(joined, n - 1) + "…";
}

std::string PrettyPayload(const base::RawJSON& payload) {
  if (payload.Bytes.empty()) return "";
  std::string out;
  auto parsed = base::ParseJson(payload.Bytes);
  if (parsed && AsGeneric(*parsed)) {
    if (auto text = base::EncodeJson(*parsed, {.EscapeHtml = false, .Indent = true})) {
      out = std::move(*text);
    }
  }
  // Still empty when parsing, number conversion or encoding failed. Indent works on the original
  // bytes, so key order and number spelling survive; bytes it cannot indent are shown raw.
  if (out.empty()) {
    auto indented = base::Indent(payload.Bytes, "", "  ");
    out = indented ? std::move(*indented) : payload.Bytes;
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  // The marker comes on top of the limit, so a cut payload is longer than kConflictPayloadLimit.
  if (base::RuneCount(out) > kConflictPayloadLimit) {
    out = FirstRunes(out, kConflictPayloadLimit) + kTruncatedMarker;
  }
  return out;
}

base::Result<ConflictAnalysis> AnalyzeConflict(const conflicts::Conflict& c,
                                               const ConflictEventLoader& load) {
  // An empty std::function would throw when called, so it is tested before the loop.
  if (c.Heads.size() < 2 || !load) return Fallback(c);
  std::optional<tcf::Event> events[2];
  for (size_t i = 0; i < 2; ++i) {
    const conflicts::Head& head = c.Heads[i];
    // An error returns at once: if head A fails, head B is not asked for.
    TV_ASSIGN_OR_RETURN(events[i], load(base::Background(), c.Kind, c.ArtifactID, head.EventID));
    // The log's event takes precedence over the payload in the record. The synthetic event gets no
    // kind, as the analyses take it from c.Kind.
    if (!events[i] && !head.FullPayload.Bytes.empty()) {
      tcf::Event synthetic;
      synthetic.EventID = head.EventID;
      synthetic.Provenance.SourceAgent = head.SourceAgent;
      synthetic.Hash = head.ContentSHA256;
      synthetic.Payload = head.FullPayload;
      events[i] = std::move(synthetic);
    }
  }
  // One usable side is not enough for a comparison.
  if (!events[0] || !events[1]) return Fallback(c);
  if (c.Kind == tcf::kKindMemory || c.Kind == tcf::kKindSkill || c.Kind == tcf::kKindTool) {
    return TextAnalysis(c, *events[0], *events[1]);
  }
  if (c.Kind == tcf::kKindConversation) return ConversationAnalysis(c, *events[0], *events[1]);
  return Fallback(c);
}

}  // namespace torvelin::web::api
