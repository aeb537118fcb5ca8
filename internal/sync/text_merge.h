#pragma once
// Merging two edits of one text made apart from each other, against the last text both held.
// The engine uses it when a memory, skill or MCP-settings file was changed in two agents before
// either change reached the other: edits that touch different lines merge; edits of the same
// lines do not, and then neither side's text may be replaced.

#include <optional>
#include <string>
#include <string_view>

namespace torvelin::syncd {

// The three-way line merge of ours and theirs, both edited from base: every change either side
// made, when no two changes touch the same or adjacent lines of base; nullopt otherwise. Lines
// that both only added at the same place of base come both, ours first (not so without a base,
// or with a base of blank lines only: two whole different texts are no edits of one). Lines one
// side only removed beside lines the other only added (an undo in one file next to a line added in
// the other) change no line of base twice: the lines go and the added ones come. Lines keep their
// newlines. Texts longer than a few thousand differing lines are not merged (nullopt).
std::optional<std::string> MergeText(std::string_view base, std::string_view ours,
                                     std::string_view theirs);

// MergeText where the two edits do not overlap, with theirs' lines wherever they do: what the
// file holding theirs can take from ours while the overlap waits for the user. nullopt only for
// texts too different to compare.
std::optional<std::string> MergeTextKeepingTheirs(std::string_view base, std::string_view ours,
                                                  std::string_view theirs);
// The same with base's lines where they overlap: what two files hold in common once each took
// the other's edits around the overlap (the base of their next merge).
std::optional<std::string> MergeTextKeepingBase(std::string_view base, std::string_view ours,
                                                std::string_view theirs);

// The lines a and b have in common, in a's order (a longest common subsequence): a base for
// merging two texts edited from different ones. Empty when the two differ too much to compare,
// and when they share blank lines only (two texts alike in their blank lines alone are no edits
// of one text).
std::string CommonLines(std::string_view a, std::string_view b);

// Whether text holds a line that is not blank: a base with none is no text two sides share, and
// their merge is an overlap of the whole.
bool HoldsText(std::string_view text);

// other with the lines that after added to before (an edit of a text other never held) put in,
// anchored on the lines after and other share: a new line goes at the end of other's stretch
// between the shared lines around it (right above the next shared line, or at the end), below
// other's own lines there, in after's order. Lines other already holds are not put in twice, and
// nothing is ever taken out of other (lines after removed from before stay there). nullopt for
// texts too different to compare.
std::optional<std::string> CarryAddedLines(std::string_view before, std::string_view after,
                                           std::string_view other);

// CarryAddedLines for a skill's SKILL.md: lines go into other's body only, and other's
// frontmatter (the block between its first two "---" lines) stays as other has it. An agent
// takes one value of each key there: a second "description:" line makes a file it may refuse.
std::optional<std::string> CarryAddedSkillLines(std::string_view before, std::string_view after,
                                                std::string_view other);

// Whether next keeps every line that cur added to base (in cur's order): replacing cur by next
// then loses nothing its writer wrote. Lines of base that next drops are not counted as lost.
bool KeepsAddedLines(std::string_view base, std::string_view cur, std::string_view next);

// The per-server merge of two MCP server sets (canonical JSON), each edited from base: a server
// that one side changed, added or removed takes that side's form; one both changed differently
// is an overlap (nullopt). A set that does not decode is an overlap too.
std::optional<std::string> MergeServerSets(std::string_view base, std::string_view ours,
                                           std::string_view theirs);
// The servers a and b (canonical JSON) hold alike; "" when either does not decode.
std::string CommonServers(std::string_view a, std::string_view b);
// MergeServerSets with theirs' form of every server both changed differently (nullopt only for a
// set that does not decode).
std::optional<std::string> MergeServerSetsKeepingTheirs(std::string_view base,
                                                        std::string_view ours,
                                                        std::string_view theirs);
std::optional<std::string> MergeServerSetsKeepingBase(std::string_view base, std::string_view ours,
                                                      std::string_view theirs);

}  // namespace torvelin::syncd
