#include "internal/adapter/memory_text.h"

#include <fcntl.h>
#include <re2/re2.h>

#include <algorithm>
#include <optional>
#include <set>
#include <utility>

#include "internal/base/file_util.h"
#include "internal/base/paths.h"
#include "internal/base/text.h"
#include "internal/platform/dir_fd.h"
#include "internal/platform/unique_fd.h"

namespace torvelin::adapter {

namespace {

std::string_view TrimRight(std::string_view s, std::string_view chars) {
  size_t end = s.find_last_not_of(chars);
  return end == std::string_view::npos ? std::string_view() : s.substr(0, end + 1);
}

bool Blank(std::string_view s) { return base::TrimSpace(s).empty(); }

// text + block with one empty line between them; the block alone when text is blank.
std::string AppendBlock(std::string_view text, std::string_view block) {
  if (Blank(text)) return std::string(block);
  std::string out(text);
  out += text.ends_with('\n') ? "\n" : "\n\n";
  out += block;
  return out;
}

// The blocks are matched as bytes (Latin-1), so a memory file that is not UTF-8 is matched all
// the same.
re2::RE2::Options BytePattern() {
  re2::RE2::Options o;
  o.set_encoding(re2::RE2::Options::EncodingLatin1);
  return o;
}

// Opening marker to the nearest closing marker (whatever its ID), plus one line feed. IDs are
// anything up to the marker's end on its line, so IDs with spaces, or holding " -->", are found
// again: a closing marker reaches to the end of its line when that line ends in " -->".
const re2::RE2& SectionPattern() {
  static const re2::RE2 kRe(
      "(?s)<!-- torvelin:project-memory:([^\\n]*?) -->\\n.*?"
      "<!-- /torvelin:project-memory:(?:[^\\n]*? -->\\n|[^\\n]* -->$|[^\\n]*? -->)",
      BytePattern());
  return kRe;
}

// The instructions block has no ID: its key group is always empty, so that it is found as the
// block keyed "".
constexpr std::string_view kInstructionsOpen = "<!-- torvelin:instructions -->\n";
constexpr std::string_view kInstructionsClose = "<!-- /torvelin:instructions -->";
constexpr std::string_view kInstructionsHeading =
    "## Your instructions, kept in step with your other agents\n";

const re2::RE2& InstructionsPattern() {
  static const re2::RE2 kRe(
      "(?s)<!-- torvelin:instructions() -->\\n.*?<!-- /torvelin:instructions -->\\n?",
      BytePattern());
  return kRe;
}

// Where the first block of pattern keyed key lies in text: [start, end).
std::optional<std::pair<size_t, size_t>> FindBlock(std::string_view text, const re2::RE2& re,
                                                   std::string_view key) {
  re2::StringPiece whole[2];
  size_t pos = 0;
  while (pos <= text.size() && re.Match(re2::StringPiece(text.data(), text.size()), pos,
                                        text.size(), re2::RE2::UNANCHORED, whole, 2)) {
    const size_t start = static_cast<size_t>(whole[0].data() - text.data());
    const size_t end = start + whole[0].size();
    if (std::string_view(whole[1].data(), whole[1].size()) == key) {
      return std::pair{start, end};
    }
    pos = end > start ? end : start + 1;
  }
  return std::nullopt;
}

// text with its first block of pattern keyed key replaced by block, every other byte kept; block
// appended after one empty line when text has none.
std::string ReplaceOrAppendBlock(std::string_view text, const re2::RE2& re, std::string_view key,
                                 std::string_view block) {
  auto at = FindBlock(text, re, key);
  if (!at) return AppendBlock(text, block);
  std::string out(text.substr(0, at->first));
  out += block;
  out += text.substr(at->second);
  return out;
}

// The ID as written in a marker: line breaks would end the marker line, so they become spaces.
std::string MarkerID(std::string_view id) {
  std::string out(id);
  std::replace(out.begin(), out.end(), '\n', ' ');
  std::replace(out.begin(), out.end(), '\r', ' ');
  return out;
}

}  // namespace

std::string ComposeAppendedMemory(std::string_view base_text,
                                  const std::vector<std::string>& bodies) {
  std::set<std::string_view> seen;
  for (std::string_view line : base::Split(base_text, '\n')) {
    std::string_view t = base::TrimSpace(line);
    if (!t.empty()) seen.insert(t);
  }
  std::string block;
  for (const std::string& body : bodies) {
    for (std::string_view line : base::Split(body, '\n')) {
      std::string_view t = base::TrimSpace(line);
      // The insert doubles as the check for repeats, so bodies "x\ny" and "y\nz" add x, y and z
      // once each.
      if (t.empty() || !seen.insert(t).second) continue;
      // Lines are compared trimmed but written with their indentation, so the first spelling met
      // is the one kept.
      block += TrimRight(line, " \t\r");
      block += '\n';
    }
  }
  if (block.empty()) return std::string(base_text);
  return AppendBlock(base_text, block);
}

std::string StripAppendedMemory(std::string_view text, const std::vector<std::string>& bodies) {
  // Lines are removed by value, wherever they stand: a line of the main file that equals an
  // entry's line goes too.
  std::set<std::string_view> remove;
  for (const std::string& body : bodies) {
    for (std::string_view line : base::Split(body, '\n')) {
      std::string_view t = base::TrimSpace(line);
      if (!t.empty()) remove.insert(t);
    }
  }
  // Without this return the trimming at the end would change a text from which nothing is to be
  // removed.
  if (remove.empty()) return std::string(text);
  std::vector<std::string_view> kept;
  bool removed_previous = false;
  for (std::string_view line : base::Split(text, '\n')) {
    if (remove.contains(base::TrimSpace(line))) {
      removed_previous = true;
      continue;
    }
    // Drops a blank line only when it follows a removed line and would double a blank line or open
    // the text. In "p1\n\np2\n\nx\n" without x, the gap between p1 and p2 stays. The flag is left
    // set, so a whole run of blanks goes.
    if (Blank(line) && removed_previous && (kept.empty() || Blank(kept.back()))) continue;
    kept.push_back(line);
    removed_previous = false;
  }
  std::string joined;
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) joined += '\n';
    joined += kept[i];
  }
  std::string out(TrimRight(joined, "\n \t"));
  if (!out.empty()) out += '\n';
  return out;
}

std::vector<std::string> ReadMarkdownDir(const std::string& folder,
                                         const std::vector<std::string>& excluded,
                                         const agentfile::Place& place) {
  std::vector<std::string> out;
  platform::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return out;
  platform::DirListing listing = platform::ReadDirFd(dir.get());
  if (listing.Err) return out;
  std::vector<std::string> names;
  for (const auto& entry : listing.Entries) {
    // Only folders are dropped here; links and other kinds go on to agentfile::Read, which decides
    // by place.
    if (entry.Kind == platform::NodeKind::kDirectory) continue;
    if (base::filepath::Ext(entry.Name) != ".md") continue;
    if (std::find(excluded.begin(), excluded.end(), entry.Name) != excluded.end()) continue;
    names.push_back(entry.Name);
  }
  // A folder lists its entries in no fixed order, and the order of the bodies decides the order of
  // the lines composed from them.
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    auto read = agentfile::Read(base::filepath::Join({folder, name}), place, {.Text = true});
    if (read) out.push_back(std::move(read->Data));
  }
  return out;
}

std::string UpsertProjectSection(std::string_view text, std::string_view id, std::string_view name,
                                 std::string_view body) {
  const std::string key = MarkerID(id);
  std::string block =
      "<!-- torvelin:project-memory:" + key + " -->\n## Project: " + std::string(name) + "\n\n" +
      std::string(TrimRight(body, "\n")) + "\n<!-- /torvelin:project-memory:" + key + " -->\n";
  return ReplaceOrAppendBlock(text, SectionPattern(), key, block);
}

std::optional<std::string> UpsertInstructionsBlock(std::string_view text, std::string_view body) {
  // The block would end at that marker: its body read back cut short, and the rest of it left
  // behind outside the block at every write.
  if (body.find(kInstructionsClose) != std::string_view::npos) return std::nullopt;
  std::string block(kInstructionsOpen);
  block += kInstructionsHeading;
  block += '\n';
  block += body;
  if (!body.empty() && !body.ends_with('\n')) block += '\n';
  block += kInstructionsClose;
  block += '\n';
  return ReplaceOrAppendBlock(text, InstructionsPattern(), "", block);
}

std::optional<std::string> InstructionsBlockBody(std::string_view text) {
  auto at = FindBlock(text, InstructionsPattern(), "");
  if (!at) return std::nullopt;
  std::string_view body = text.substr(at->first, at->second - at->first);
  body.remove_prefix(kInstructionsOpen.size());
  body = body.substr(0, body.rfind(kInstructionsClose));
  // The heading and the empty line after it are the block's own; whatever the reader left of
  // them is not.
  if (body.starts_with(kInstructionsHeading)) {
    body.remove_prefix(kInstructionsHeading.size());
    if (body.starts_with('\n')) body.remove_prefix(1);
  }
  return std::string(body);
}

std::string KeepProjectSections(std::string_view text, std::string_view file) {
  std::string out(text);
  const re2::RE2& re = SectionPattern();
  re2::StringPiece whole;
  size_t pos = 0;
  while (pos < file.size() && re.Match(re2::StringPiece(file.data(), file.size()), pos, file.size(),
                                       re2::RE2::UNANCHORED, &whole, 1)) {
    const size_t start = static_cast<size_t>(whole.data() - file.data());
    std::string block(whole.data(), whole.size());
    // A section at the very end of file may lack its line feed; with it added, the next append or
    // reader finds the closing marker on a complete line.
    if (!block.ends_with('\n')) block += '\n';
    out = AppendBlock(out, block);
    pos = start + std::max<size_t>(whole.size(), 1);
  }
  return out;
}

std::string StripProjectSections(std::string_view text) {
  std::string out(text);
  // Removing a block joins the empty lines on both sides of it. The squeeze after this repeats
  // because one pass does not look again at what it wrote: five line feeds become four, then
  // three, then two.
  re2::RE2::GlobalReplace(&out, SectionPattern(), "");
  while (out.find("\n\n\n") != std::string::npos) re2::RE2::GlobalReplace(&out, "\n\n\n", "\n\n");
  std::string trimmed(TrimRight(out, "\n"));
  // A blank rest gets no line feed, so a text of sections alone comes out empty.
  if (Blank(trimmed)) return trimmed;
  return trimmed + "\n";
}

}  // namespace torvelin::adapter
