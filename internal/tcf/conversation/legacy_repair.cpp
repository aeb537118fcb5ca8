/*
 * Unites two versions of a conversation by turning entries into string keys and comparing the key
 * lists. RepairLegacyRetimestampedConversation takes the signature of both lists as they came,
 * tries the echo form in both directions, then cleans each side; it returns a whole side when the
 * cleaned keys are a reordering or one list contains the other in order, and otherwise builds a
 * supersequence. The maps and sets of views point into the key vectors, which therefore must
 * outlive them unchanged.
 */
#include "internal/tcf/conversation/legacy_repair.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <set>
#include <tuple>
#include <unordered_map>

#include "internal/base/json_record.h"
#include "internal/base/text.h"
#include "internal/tcf/conversation/text_turns.h"

namespace torvelin::tcf {
namespace {

using Entries = std::span<const ConversationEvent>;

// An entry that cannot be encoded (a raw member that is not valid JSON) gets a key of its own, so
// that it is never taken for another entry and dropped or merged.
std::string UnencodableKey() {
  // The leading control byte cannot begin JSON text, so these keys never meet a real one. The
  // counter moves on at every call: the same entry keyed twice gets two different keys and so does
  // not even match itself.
  static std::atomic<uint64_t> next{0};
  return "\x01unencodable:" + std::to_string(next.fetch_add(1));
}

std::string ContentKey(const ConversationEvent& entry) {
  ConversationEvent copy = entry;
  copy.Timestamp = base::Time();
  auto json = base::EncodeJson(copy);
  return json ? std::move(*json) : UnencodableKey();
}

// The full encoding, timestamp included; "" when it cannot be encoded.
std::string FullEncoding(const ConversationEvent& entry) {
  auto json = base::EncodeJson(entry);
  return json ? std::move(*json) : std::string();
}

std::string ListEncoding(Entries list) {
  base::JsonWriter w;
  w.BeginArray();
  for (const ConversationEvent& e : list) {
    if (base::EncodeJsonTo(w, e)) return std::string();
  }
  w.EndArray();
  return w.Take();
}

std::vector<std::string> TimestampKeys(Entries list) {
  std::vector<std::string> keys;
  keys.reserve(list.size());
  for (const ConversationEvent& e : list) keys.push_back(TimestampKey(e.Timestamp));
  return keys;
}

std::map<std::string_view, size_t> CountKeys(const std::vector<std::string>& keys) {
  std::map<std::string_view, size_t> counts;
  for (const std::string& k : keys) ++counts[k];
  return counts;
}

// Every entry a turn; user at even positions, assistant at odd ones.
bool Alternating(Entries list) {
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i].Type != "turn") return false;
    if (list[i].Role != (i % 2 == 0 ? "user" : "assistant")) return false;
  }
  return true;
}

bool IsLegacyNoResponsePlaceholder(const ConversationEvent& entry) {
  if (entry.Type != "turn" || entry.Role != "assistant") return false;
  std::vector<TextTurn> turns = ExtractTextTurns(Entries(&entry, 1));
  return turns.size() == 1 && base::TrimSpace(turns[0].Text) == "No response requested.";
}

// With a = u1 r1 u2 r2, b must be r1 u1 r1 u2 r2 r2: b[1..4] equals a, b[0] equals a[1] and b[5]
// equals a[3]. The sizes are checked first, which keeps the indexes below in range and spares
// encoding lists that cannot match.
bool LegacyAssistantEchoCleanupCandidate(Entries a, Entries b) {
  const size_t n = a.size();
  if (n < 4 || n % 2 != 0 || b.size() != n + 2 || !Alternating(a)) return false;
  std::vector<std::string> ka = LegacyConversationKeys(a);
  std::vector<std::string> kb = LegacyConversationKeys(b);
  for (size_t i = 0; i < n; ++i) {
    if (kb[i + 1] != ka[i]) return false;
  }
  return kb[0] == ka[1] && kb[n + 1] == ka[n - 1];
}

// Lower is better, and an earlier field outweighs the later ones. Text comes last so that lists
// with equal counts are still ordered by content, not by the side they came from.
struct LegacyScore {
  size_t SameRoleTurns = 0;
  size_t Inversions = 0;
  size_t SharedTimestamps = 0;
  std::string Text;

  friend bool operator<(const LegacyScore& x, const LegacyScore& y) {
    return std::tie(x.SameRoleTurns, x.Inversions, x.SharedTimestamps, x.Text) <
           std::tie(y.SameRoleTurns, y.Inversions, y.SharedTimestamps, y.Text);
  }
};

LegacyScore ScoreLegacyConversation(Entries list) {
  LegacyScore s;
  std::vector<TextTurn> turns = ExtractTextTurns(list);
  for (size_t i = 1; i < turns.size(); ++i) {
    if (turns[i].Role == turns[i - 1].Role) ++s.SameRoleTurns;
  }
  for (size_t i = 1; i < list.size(); ++i) {
    if (list[i].Timestamp.Before(list[i - 1].Timestamp)) ++s.Inversions;
  }
  std::vector<std::string> ts = TimestampKeys(list);
  auto counts = CountKeys(ts);
  // Counts entries, not groups: timestamps t1, t1, t2 give 2.
  for (const std::string& k : ts) {
    if (counts[k] >= 2) ++s.SharedTimestamps;
  }
  s.Text = ListEncoding(list);
  return s;
}

// b only when its score is strictly smaller.
std::vector<ConversationEvent> BetterLegacyConversationCandidate(std::vector<ConversationEvent> a,
                                                                 std::vector<ConversationEvent> b) {
  return ScoreLegacyConversation(b) < ScoreLegacyConversation(a) ? std::move(b) : std::move(a);
}

// One entry for two with equal content keys.
const ConversationEvent& CanonicalLegacyEvent(const ConversationEvent& x,
                                              const ConversationEvent& y) {
  // Swapping x and y picks the same content, since neither rule looks at the side. The result
  // refers to one of the arguments and is valid only as long as that entry is.
  const bool xz = x.Timestamp.IsZero();
  const bool yz = y.Timestamp.IsZero();
  if (xz != yz) return xz ? y : x;
  return FullEncoding(y) < FullEncoding(x) ? y : x;
}

// Takes copies because it sorts them, while the caller still needs its keys in order. Repeats
// count: k, k, m is not the same as k, m, m.
bool SameMultiset(std::vector<std::string> x, std::vector<std::string> y) {
  if (x.size() != y.size()) return false;
  std::sort(x.begin(), x.end());
  std::sort(y.begin(), y.end());
  return x == y;
}

// Whether shorter occurs in longer in order, not necessarily contiguously.
bool IsSubsequence(const std::vector<std::string>& shorter,
                   const std::vector<std::string>& longer) {
  // Taking the earliest match is enough: for a, c in a, b, c the index reaches 2. An empty shorter
  // list is always contained.
  size_t i = 0;
  for (const std::string& k : longer) {
    if (i < shorter.size() && k == shorter[i]) ++i;
  }
  return i == shorter.size();
}

}  // namespace

std::string TimestampKey(const base::Time& t) { return base::FormatRFC3339Nano(t.UTC()); }

std::vector<std::string> LegacyConversationKeys(Entries list) {
  std::vector<std::string> keys;
  keys.reserve(list.size());
  for (const ConversationEvent& e : list) keys.push_back(ContentKey(e));
  return keys;
}

bool LegacyRetimestampSignature(Entries list) {
  if (list.size() < 2) return false;
  std::vector<std::string> ts = TimestampKeys(list);
  auto counts = CountKeys(ts);
  if (counts.size() == 1) return !list[0].Timestamp.IsZero();

  bool shared_nonzero = false;
  for (size_t i = 0; i < list.size() && !shared_nonzero; ++i) {
    shared_nonzero = !list[i].Timestamp.IsZero() && counts[ts[i]] >= 2;
  }
  if (!shared_nonzero) return false;

  std::vector<std::string> keys = LegacyConversationKeys(list);
  std::map<std::string_view, std::string_view> first_ts;
  for (size_t i = 0; i < list.size(); ++i) {
    // emplace keeps the first timestamp of a key, and comparing with that one suffices: x at t1
    // and again at t2 returns true. The repeated entry need not be one of those on the shared
    // timestamp.
    auto [it, inserted] = first_ts.emplace(keys[i], ts[i]);
    if (!inserted && it->second != ts[i]) return true;
  }
  return false;
}

std::vector<ConversationEvent> CleanLegacyConversationCandidate(Entries list, bool signature) {
  if (!signature) return std::vector<ConversationEvent>(list.begin(), list.end());
  std::vector<std::string> ts = TimestampKeys(list);
  std::vector<std::string> keys = LegacyConversationKeys(list);
  auto counts = CountKeys(ts);
  std::set<std::string_view> on_own_timestamp;
  for (size_t i = 0; i < list.size(); ++i) {
    if (counts[ts[i]] == 1) on_own_timestamp.insert(keys[i]);
  }
  std::vector<ConversationEvent> out;
  out.reserve(list.size());
  for (size_t i = 0; i < list.size(); ++i) {
    // For x at t1, x at t5 and y at t5, the second x is dropped and y stays. Content found only on
    // shared timestamps keeps its copies. The counts are those of the input and do not change as
    // entries go.
    if (counts[ts[i]] > 1 && on_own_timestamp.contains(keys[i])) continue;
    if (IsLegacyNoResponsePlaceholder(list[i])) continue;
    out.push_back(list[i]);
  }
  return out;
}

std::optional<std::vector<ConversationEvent>> ShortestCommonConversationSupersequence(Entries a,
                                                                                      Entries b) {
  const std::vector<std::string> ka_full = LegacyConversationKeys(a);
  const std::vector<std::string> kb_full = LegacyConversationKeys(b);
  std::vector<ConversationEvent> out;
  out.reserve(a.size() + b.size());

  // The walk merges equal heads without consulting the table, so a common prefix is merged
  // first and the table covers only the rest.
  size_t p = 0;
  while (p < a.size() && p < b.size() && ka_full[p] == kb_full[p]) {
    out.push_back(CanonicalLegacyEvent(a[p], b[p]));
    ++p;
  }
  const size_t m = a.size() - p;
  const size_t n = b.size() - p;
  // Dividing avoids overflow in m * n, and n is tested for zero first. With n = 8192 the quotient
  // is 8192, so m = 8192 still passes and 8193 does not.
  if (m != 0 && n != 0 && m > kMaxLegacySupersequenceCells / n) return std::nullopt;

  // Keys as small integers: the table compares equality only; byte order is needed only for the
  // ties met on the walk.
  std::unordered_map<std::string_view, uint32_t> ids;
  auto id_of = [&](std::string_view k) {
    return ids.emplace(k, static_cast<uint32_t>(ids.size())).first->second;
  };
  std::vector<uint32_t> ia(m), ib(n);
  for (size_t i = 0; i < m; ++i) ia[i] = id_of(ka_full[p + i]);
  for (size_t j = 0; j < n; ++j) ib[j] = id_of(kb_full[p + j]);

  // L[i][j] is the supersequence length of a[i:] and b[j:]. Rows are filled from the end with two
  // rolling rows; for every cell the walk may visit, only the comparison of L[i+1][j] with
  // L[i][j+1] is kept: bit 0 "less", bit 1 "equal".
  constexpr uint8_t kLess = 1, kEqual = 2;
  std::vector<uint8_t> decide(m * n);
  std::vector<uint32_t> below(n + 1), row(n + 1);
  for (size_t j = 0; j <= n; ++j) below[j] = static_cast<uint32_t>(n - j);  // L[m][j]
  for (size_t i = m; i-- > 0;) {
    row[n] = static_cast<uint32_t>(m - i);
    for (size_t j = n; j-- > 0;) {
      const uint32_t down = below[j];     // L[i+1][j]
      const uint32_t right = row[j + 1];  // L[i][j+1]
      // On a match one entry serves both lists. For a = x, y and b = y, z the rows are 2 1 0 for i
      // = 2, then 2 2 1, then 3 3 2, so the shortest union x, y, z has three entries.
      if (ia[i] == ib[j]) {
        row[j] = below[j + 1] + 1;
      } else {
        row[j] = 1 + std::min(down, right);
      }
      decide[i * n + j] =
          static_cast<uint8_t>((down < right ? kLess : 0) | (down == right ? kEqual : 0));
    }
    // below now holds row i for the next turn; row keeps old values, each overwritten before it is
    // read.
    std::swap(row, below);
  }

  size_t i = 0, j = 0;
  while (i < m && j < n) {
    const ConversationEvent& x = a[p + i];
    const ConversationEvent& y = b[p + j];
    if (ia[i] == ib[j]) {
      out.push_back(CanonicalLegacyEvent(x, y));
      ++i;
      ++j;
      continue;
    }
    const uint8_t d = decide[i * n + j];
    // Taking x is right when it leaves the shorter rest. On a tie the smaller content key goes
    // first, so the order does not hang on which list was passed as a.
    if ((d & kLess) || ((d & kEqual) && ka_full[p + i] < kb_full[p + j])) {
      out.push_back(x);
      ++i;
    } else {
      out.push_back(y);
      ++j;
    }
  }
  for (; i < m; ++i) out.push_back(a[p + i]);
  for (; j < n; ++j) out.push_back(b[p + j]);
  return out;
}

bool IsLegacyAssistantEchoCleanup(Entries a, Entries b) {
  if (!LegacyRetimestampSignature(a) && !LegacyRetimestampSignature(b)) return false;
  return LegacyAssistantEchoCleanupCandidate(a, b);
}

bool IsLegacyAdjacentAssistantEchoCleanup(Entries a, Entries b) {
  if (a.size() != 4 || b.size() != 5 || !Alternating(a)) return false;
  std::vector<std::string> ka = LegacyConversationKeys(a);
  std::vector<std::string> kb = LegacyConversationKeys(b);
  return kb[0] == ka[0] && kb[1] == ka[1] && kb[2] == ka[1] && kb[3] == ka[2] && kb[4] == ka[3];
}

bool IsLegacyAdjacentAssistantEchoConflictDelta(Entries a, Entries b, Entries delta) {
  if (!IsLegacyAdjacentAssistantEchoCleanup(a, b) || delta.size() != 2) return false;
  std::vector<std::string> ka = LegacyConversationKeys(a);
  std::vector<std::string> kd = LegacyConversationKeys(delta);
  return kd[0] == ka[3] && kd[1] == ka[2];
}

bool IsLegacyAdjacentAssistantEchoRepairCleanup(Entries a, Entries b) {
  if (IsLegacyAdjacentAssistantEchoCleanup(a, b)) return true;
  // b is then a0 a1 a1 a2 a3 a3 a2. The size is tested before subspan, which must not reach past
  // the end.
  return b.size() == 7 &&
         IsLegacyAdjacentAssistantEchoConflictDelta(a, b.subspan(0, 5), b.subspan(5, 2));
}

std::optional<std::vector<ConversationEvent>> RepairLegacyRetimestampedConversation(Entries a,
                                                                                    Entries b) {
  const bool sig_a = LegacyRetimestampSignature(a);
  const bool sig_b = LegacyRetimestampSignature(b);
  if (!sig_a && !sig_b) return std::nullopt;
  // The echo forms are looked for in the lists as they came, and the echo-free side is returned
  // untouched, before cleaning could drop the very copies that make the form.
  if (LegacyAssistantEchoCleanupCandidate(a, b)) {
    return std::vector<ConversationEvent>(a.begin(), a.end());
  }
  if (LegacyAssistantEchoCleanupCandidate(b, a)) {
    return std::vector<ConversationEvent>(b.begin(), b.end());
  }

  std::vector<ConversationEvent> ca = CleanLegacyConversationCandidate(a, sig_a);
  std::vector<ConversationEvent> cb = CleanLegacyConversationCandidate(b, sig_b);
  std::vector<std::string> ka = LegacyConversationKeys(ca);
  std::vector<std::string> kb = LegacyConversationKeys(cb);

  if (SameMultiset(ka, kb)) return BetterLegacyConversationCandidate(std::move(ca), std::move(cb));
  if (kb.size() >= ka.size() && IsSubsequence(ka, kb)) return cb;
  // A shorter ca that failed the test above cannot contain cb, so the reverse test is skipped. For
  // x, y against x, z the result is x followed by y and z, the smaller key first.
  if (ka.size() < kb.size()) return ShortestCommonConversationSupersequence(ca, cb);
  if (IsSubsequence(kb, ka)) return ca;
  return ShortestCommonConversationSupersequence(ca, cb);
}

}  // namespace torvelin::tcf
