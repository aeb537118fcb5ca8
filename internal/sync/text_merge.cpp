#include "internal/sync/text_merge.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <vector>

#include "internal/mcp/canonical.h"

namespace torvelin::syncd {

namespace {

// Above this many lines between the common head and tail, no merge is tried (the table of the
// longest common subsequence grows with the square of it).
constexpr size_t kMaxMiddleLines = 2000;

using Lines = std::vector<std::string_view>;

Lines SplitLines(std::string_view text) {
  Lines out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    out.push_back(text.substr(pos, end - pos));
    pos = end;
  }
  return out;
}

// For each line of a, the index of the line of b it is matched with in a longest common
// subsequence, or -1; nullopt when the texts differ in too many lines to compare.
std::optional<std::vector<long>> Match(const Lines& a, const Lines& b) {
  std::vector<long> m(a.size(), -1);
  size_t head = 0;
  while (head < a.size() && head < b.size() && a[head] == b[head]) {
    m[head] = static_cast<long>(head);
    ++head;
  }
  size_t tail = 0;
  while (tail < a.size() - head && tail < b.size() - head &&
         a[a.size() - 1 - tail] == b[b.size() - 1 - tail]) {
    m[a.size() - 1 - tail] = static_cast<long>(b.size() - 1 - tail);
    ++tail;
  }
  const size_t n = a.size() - head - tail, k = b.size() - head - tail;
  if (n == 0 || k == 0) return m;
  if (n > kMaxMiddleLines || k > kMaxMiddleLines) return std::nullopt;
  // len[i][j]: the longest common subsequence of the middles from i and j on.
  std::vector<uint16_t> len((n + 1) * (k + 1), 0);
  auto at = [&](size_t i, size_t j) -> uint16_t& { return len[i * (k + 1) + j]; };
  for (size_t i = n; i-- > 0;) {
    for (size_t j = k; j-- > 0;) {
      at(i, j) = a[head + i] == b[head + j] ? static_cast<uint16_t>(at(i + 1, j + 1) + 1)
                                            : std::max(at(i + 1, j), at(i, j + 1));
    }
  }
  for (size_t i = 0, j = 0; i < n && j < k;) {
    if (a[head + i] == b[head + j]) {
      m[head + i] = static_cast<long>(head + j);
      ++i;
      ++j;
    } else if (at(i + 1, j) >= at(i, j + 1)) {
      ++i;
    } else {
      ++j;
    }
  }
  return m;
}

bool SameRange(const Lines& a, size_t a0, size_t a1, const Lines& b, size_t b0, size_t b1) {
  return a1 - a0 == b1 - b0 &&
         std::equal(a.begin() + static_cast<long>(a0), a.begin() + static_cast<long>(a1),
                    b.begin() + static_cast<long>(b0));
}

void Append(std::string& out, const Lines& l, size_t from, size_t to) {
  for (size_t i = from; i < to; ++i) out += l[i];
}

// Lines [i, l) of base, each matched by m to a line of a side or -1: whether the side kept every
// one of them, and whether it only removed some (its stretch [j, e) holds base's lines alone).
bool KeptAll(const std::vector<long>& m, size_t i, size_t l) {
  return std::all_of(m.begin() + static_cast<long>(i), m.begin() + static_cast<long>(l),
                     [](long v) { return v >= 0; });
}
bool OnlyRemoved(const std::vector<long>& m, size_t i, size_t l, size_t j, size_t e) {
  const auto kept = std::count_if(m.begin() + static_cast<long>(i),
                                  m.begin() + static_cast<long>(l), [](long v) { return v >= 0; });
  return static_cast<size_t>(kept) == e - j;
}

// A stretch of base that one side only removed lines from while the other only added lines to
// (or both only removed): no line of base is changed by both, so each side's edit is taken: the
// lines the adding side put in, without the base lines the other removed. Every base line of the
// stretch is removed by one side (a line both kept would end the stretch), so the result is the
// adding side's new lines alone. False when the stretch is no such pair of edits.
bool RemovalBesideAddition(const std::vector<long>& mo, const std::vector<long>& mt, size_t i,
                           size_t l, size_t j, size_t oe, size_t k, size_t te, const Lines& ours,
                           const Lines& theirs, std::string& out) {
  if (l == i) return false;
  const bool ours_removed = OnlyRemoved(mo, i, l, j, oe);
  const bool theirs_removed = OnlyRemoved(mt, i, l, k, te);
  if (ours_removed && theirs_removed) return true;
  const Lines* adding = nullptr;
  const std::vector<long>* m = nullptr;
  size_t from = 0, to = 0;
  if (ours_removed && KeptAll(mt, i, l)) {
    adding = &theirs;
    m = &mt;
    from = k;
    to = te;
  } else if (theirs_removed && KeptAll(mo, i, l)) {
    adding = &ours;
    m = &mo;
    from = j;
    to = oe;
  } else {
    return false;
  }
  for (size_t p = from; p < to; ++p) {
    if (std::find(m->begin() + static_cast<long>(i), m->begin() + static_cast<long>(l),
                  static_cast<long>(p)) == m->begin() + static_cast<long>(l)) {
      out += (*adding)[p];
    }
  }
  return true;
}

// What a merge does where both sides changed a stretch (a server) differently.
enum class Overlap { kRefuse, kTheirs, kBase };

// A line base never held that both sides added, each at its own place (a line carried into one
// file at another place than its writer put it, and a base that missed the carry): it is one
// line of the user's, not two. out keeps as many copies as the side with more of them added,
// each at its first place; blank lines are left as they come.
std::string OnceEach(const Lines& base, const Lines& ours, const Lines& theirs, std::string out) {
  std::map<std::string_view, long> held, in_ours, in_theirs;
  for (auto l : base) ++held[l];
  for (auto l : ours) {
    if (HoldsText(l) && !held.contains(l)) ++in_ours[l];
  }
  for (auto l : theirs) {
    if (HoldsText(l) && !held.contains(l) && in_ours.contains(l)) ++in_theirs[l];
  }
  if (in_theirs.empty()) return out;
  std::map<std::string_view, long> keep;
  for (const auto& [l, n] : in_theirs) keep[l] = std::max(n, in_ours[l]);
  const std::string merged = std::move(out);
  std::string kept;
  for (auto l : SplitLines(merged)) {
    auto it = keep.find(l);
    if (it != keep.end() && it->second-- <= 0) continue;
    kept += l;
  }
  return kept;
}

// The three-way merge; where both changed a stretch differently: nullopt, theirs' stretch, or
// base's.
std::optional<std::string> MergeLines(std::string_view base_text, std::string_view ours_text,
                                      std::string_view theirs_text, Overlap overlap) {
  if (ours_text == theirs_text || theirs_text == base_text) return std::string(ours_text);
  if (ours_text == base_text) return std::string(theirs_text);
  if (!HoldsText(base_text)) {
    // Blank lines alone are nothing two texts share: both changed the whole of it.
    if (overlap == Overlap::kRefuse) return std::nullopt;
    return std::string(overlap == Overlap::kTheirs ? theirs_text : base_text);
  }
  const Lines base = SplitLines(base_text), ours = SplitLines(ours_text),
              theirs = SplitLines(theirs_text);
  auto mo = Match(base, ours), mt = Match(base, theirs);
  if (!mo || !mt) return std::nullopt;
  std::string out;
  size_t i = 0, j = 0, k = 0;  // positions in base, ours, theirs
  for (;;) {
    // The next line of base both sides kept: a stable point between two chunks.
    size_t l = i;
    while (l < base.size() && ((*mo)[l] < 0 || (*mt)[l] < 0 || static_cast<size_t>((*mo)[l]) < j ||
                               static_cast<size_t>((*mt)[l]) < k)) {
      ++l;
    }
    const size_t oe = l < base.size() ? static_cast<size_t>((*mo)[l]) : ours.size();
    const size_t te = l < base.size() ? static_cast<size_t>((*mt)[l]) : theirs.size();
    const bool ours_same = SameRange(base, i, l, ours, j, oe);
    const bool theirs_same = SameRange(base, i, l, theirs, k, te);
    if (ours_same) {
      Append(out, theirs, k, te);
    } else if (theirs_same || SameRange(ours, j, oe, theirs, k, te)) {
      Append(out, ours, j, oe);
    } else if (l == i) {
      // Both only added lines at the same place of a text they held: both come, ours first,
      // then those of theirs that ours did not add as well.
      Append(out, ours, j, oe);
      const Lines mine(ours.begin() + static_cast<long>(j), ours.begin() + static_cast<long>(oe));
      const Lines added(theirs.begin() + static_cast<long>(k),
                        theirs.begin() + static_cast<long>(te));
      auto both = Match(added, mine);
      if (!both) return std::nullopt;
      for (size_t n = 0; n < added.size(); ++n) {
        if ((*both)[n] < 0) out += added[n];
      }
    } else if (RemovalBesideAddition(*mo, *mt, i, l, j, oe, k, te, ours, theirs, out)) {
      // An undo in one file beside a line the other added meanwhile: both edits taken.
    } else if (overlap == Overlap::kTheirs) {
      Append(out, theirs, k, te);
    } else if (overlap == Overlap::kBase) {
      Append(out, base, i, l);
    } else {
      return std::nullopt;  // both changed this stretch, differently
    }
    if (l >= base.size()) break;
    out += base[l];
    i = l + 1;
    j = oe + 1;
    k = te + 1;
  }
  return OnceEach(base, ours, theirs, std::move(out));
}

}  // namespace

std::optional<std::string> MergeText(std::string_view base, std::string_view ours,
                                     std::string_view theirs) {
  return MergeLines(base, ours, theirs, Overlap::kRefuse);
}

std::optional<std::string> MergeTextKeepingTheirs(std::string_view base, std::string_view ours,
                                                  std::string_view theirs) {
  return MergeLines(base, ours, theirs, Overlap::kTheirs);
}

std::optional<std::string> MergeTextKeepingBase(std::string_view base, std::string_view ours,
                                                std::string_view theirs) {
  return MergeLines(base, ours, theirs, Overlap::kBase);
}

std::string CommonLines(std::string_view a_text, std::string_view b_text) {
  const Lines a = SplitLines(a_text), b = SplitLines(b_text);
  auto m = Match(a, b);
  if (!m) return std::string();
  std::string out;
  for (size_t i = 0; i < a.size(); ++i) {
    if ((*m)[i] >= 0) out += a[i];
  }
  return HoldsText(out) ? out : std::string();
}

bool HoldsText(std::string_view text) {
  return text.find_first_not_of(" \t\r\n") != std::string_view::npos;
}

std::optional<std::string> CarryAddedLines(std::string_view before_text,
                                           std::string_view after_text,
                                           std::string_view other_text) {
  // Compared with every last line ended: a line is the same line whether or not it is the last.
  auto ended = [](std::string_view t) {
    std::string s(t);
    if (!s.empty() && s.back() != '\n') s += '\n';
    return s;
  };
  const std::string before_lines = ended(before_text), after_lines = ended(after_text),
                    other_lines = ended(other_text);
  const Lines before = SplitLines(before_lines), after = SplitLines(after_lines),
              other = SplitLines(other_lines);
  auto from_before = Match(after, before);
  auto in_other = Match(after, other);
  if (!from_before || !in_other) return std::nullopt;
  // put[p]: the lines that go in above other's line p (put[other.size()]: at the end).
  std::vector<Lines> put(other.size() + 1);
  for (size_t i = 0; i < after.size(); ++i) {
    if ((*from_before)[i] >= 0 || (*in_other)[i] >= 0) continue;
    // At the end of other's stretch between the shared lines around it (right above the next
    // shared line, or at the end): other's own lines there stay together, above it.
    size_t slot = other.size();
    for (size_t j = i + 1; j < after.size(); ++j) {
      if ((*in_other)[j] >= 0) {
        slot = static_cast<size_t>((*in_other)[j]);
        break;
      }
    }
    put[slot].push_back(after[i]);
  }
  std::string out;
  for (size_t p = 0; p <= other.size(); ++p) {
    for (std::string_view line : put[p]) out += line;
    if (p < other.size()) out += other[p];
  }
  // other's last line stays as it was when it is still the last.
  if (put.back().empty() && other_lines.size() != other_text.size()) out.pop_back();
  return out;
}

namespace {

// The frontmatter of a skill's text (its first line "---" through the next line "---", with
// their newlines) and the body after it; no frontmatter: an empty one and the whole text.
std::pair<std::string_view, std::string_view> SplitFrontmatter(std::string_view text) {
  if (!text.starts_with("---\n")) return {{}, text};
  const size_t close = text.find("\n---\n", 3);
  if (close == std::string_view::npos) {
    if (text.ends_with("\n---")) return {text, {}};
    return {{}, text};
  }
  const size_t end = close + 5;
  return {text.substr(0, end), text.substr(end)};
}

}  // namespace

std::optional<std::string> CarryAddedSkillLines(std::string_view before, std::string_view after,
                                                std::string_view other) {
  const auto [other_head, other_body] = SplitFrontmatter(other);
  auto body =
      CarryAddedLines(SplitFrontmatter(before).second, SplitFrontmatter(after).second, other_body);
  if (!body) return std::nullopt;
  return std::string(other_head) + *body;
}

bool KeepsAddedLines(std::string_view base_text, std::string_view cur_text,
                     std::string_view next_text) {
  const Lines base = SplitLines(base_text), cur = SplitLines(cur_text),
              next = SplitLines(next_text);
  auto from_base = Match(cur, base);
  auto into_next = Match(cur, next);
  if (!from_base || !into_next) return cur_text == next_text;
  for (size_t i = 0; i < cur.size(); ++i) {
    if ((*from_base)[i] >= 0) continue;     // a line of base
    if ((*into_next)[i] < 0) return false;  // added in cur and not kept
  }
  return true;
}

namespace {

std::optional<std::string> MergeServers(std::string_view base_text, std::string_view ours_text,
                                        std::string_view theirs_text, Overlap overlap) {
  if (ours_text == theirs_text || theirs_text == base_text) return std::string(ours_text);
  if (ours_text == base_text) return std::string(theirs_text);
  mcp::Canonical base;
  if (!base_text.empty()) {
    auto b = mcp::Decode(base_text);
    if (!b) return std::nullopt;
    base = std::move(*b);
  }
  auto ours = mcp::Decode(ours_text);
  auto theirs = mcp::Decode(theirs_text);
  if (!ours || !theirs) return std::nullopt;
  std::vector<std::string> names;
  for (const auto* set : {&base, &*ours, &*theirs}) {
    for (const auto& [name, s] : set->Servers) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  auto find = [](const mcp::Canonical& set, const std::string& name) -> const mcp::Server* {
    auto it = set.Servers.find(name);
    return it == set.Servers.end() ? nullptr : &it->second;
  };
  auto same = [](const mcp::Server* a, const mcp::Server* b) {
    return a == nullptr ? b == nullptr : b != nullptr && *a == *b;
  };
  mcp::Canonical merged;
  for (const auto& name : names) {
    const mcp::Server *b = find(base, name), *o = find(*ours, name), *t = find(*theirs, name);
    const mcp::Server* pick = nullptr;
    if (same(o, t) || same(t, b)) {
      pick = o;
    } else if (same(o, b) || overlap == Overlap::kTheirs) {
      pick = t;
    } else if (overlap == Overlap::kBase) {
      pick = b;
    } else {
      return std::nullopt;
    }
    if (pick != nullptr) merged.Servers[name] = *pick;
  }
  auto enc = mcp::Encode(merged);
  if (!enc) return std::nullopt;
  return *enc;
}

}  // namespace

std::optional<std::string> MergeServerSets(std::string_view base, std::string_view ours,
                                           std::string_view theirs) {
  return MergeServers(base, ours, theirs, Overlap::kRefuse);
}

std::string CommonServers(std::string_view a_text, std::string_view b_text) {
  auto a = mcp::Decode(a_text), b = mcp::Decode(b_text);
  if (!a || !b) return std::string();
  mcp::Canonical common;
  for (const auto& [name, server] : a->Servers) {
    auto it = b->Servers.find(name);
    if (it != b->Servers.end() && it->second == server) common.Servers[name] = server;
  }
  auto enc = mcp::Encode(common);
  return enc ? *enc : std::string();
}

std::optional<std::string> MergeServerSetsKeepingTheirs(std::string_view base,
                                                        std::string_view ours,
                                                        std::string_view theirs) {
  return MergeServers(base, ours, theirs, Overlap::kTheirs);
}

std::optional<std::string> MergeServerSetsKeepingBase(std::string_view base, std::string_view ours,
                                                      std::string_view theirs) {
  return MergeServers(base, ours, theirs, Overlap::kBase);
}

}  // namespace torvelin::syncd
