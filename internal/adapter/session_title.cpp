/*
 * Cleans conversation titles, finds the title and working folder belonging to an agent's session
 * file, and records a changed title in the store. Titles pass through NormalizeConversationTitle,
 * and session paths must pass PathWithin before their rows or the Codex index are read. The
 * lookups answer "" when they find nothing usable, so a caller cannot tell a foreign path from a
 * malformed row; PersistConversationTitle alone returns errors. It appends an event first and then
 * rewrites the record, and that order matters.
 */
#include "internal/adapter/session_title.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <optional>

#include "internal/adapter/native_file.h"
#include "internal/adapter/provenance.h"
#include "internal/base/json_value.h"
#include "internal/base/paths.h"
#include "internal/base/text.h"
#include "internal/tcf/conversation/conversation_cache.h"
#include "internal/tcf/core/branch_name.h"
#include "internal/tcf/core/store.h"

namespace torvelin::adapter {

namespace fp = base::filepath;

namespace {

// 1,048,576 bytes, the line limit handed to each native file reader below.
constexpr size_t kMaxLineBytes = 1 << 20;

// The text member key of a JSON object line: "" when absent or null; nullopt when the line is
// not an object or the member is not text (such a line is passed over).
std::optional<std::string> TextMember(const base::JsonValue& obj, std::string_view key) {
  // Callers rely on the two empty answers differing: a row without "originCwd" yields "" and can
  // still use its "cwd", while {"originCwd":7} yields nullopt and the whole row is skipped.
  const base::JsonValue* v = obj.Find(key);
  if (v == nullptr || v->IsNull()) return std::string();
  if (!v->IsString()) return std::nullopt;
  return v->AsString();
}

bool IsDir(const std::string& path) {
  // stat follows links, so a link to a folder counts as one; a path that cannot be examined counts
  // as none.
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::string NormalizeConversationTitle(std::string_view title) {
  // One bad byte discards the whole title, so the decoding loops below meet valid sequences only.
  if (!base::ValidUTF8(title)) return "";
  std::string mapped;
  std::string_view rest = title;
  while (!rest.empty()) {
    base::DecodedRune r = base::DecodeRune(rest);
    rest.remove_prefix(r.Size);
    // White space must be tested before control characters: tab, newline and U+0085 are both, and
    // dropping them would join words, turning "a\tb" into "ab" instead of "a b".
    if (base::IsSpace(r.Rune)) {
      mapped += ' ';
    } else if (r.Rune <= 0x1f || (r.Rune >= 0x7f && r.Rune <= 0x9f)) {
      continue;
    } else {
      base::AppendRune(mapped, r.Rune);
    }
  }
  std::string out;
  for (const std::string& word : base::Fields(mapped)) {
    if (!out.empty()) out += ' ';
    out += word;
  }
  // The limit counts code points while resize needs bytes, so the loop adds up the sizes of the
  // first 160. With 159 one-byte letters and two "é", the cut falls at 161 bytes and never inside
  // a character.
  if (base::RuneCount(out) > kMaxConversationTitleRunes) {
    std::string_view s = out;
    size_t bytes = 0;
    for (size_t i = 0; i < kMaxConversationTitleRunes; ++i) {
      bytes += base::DecodeRune(s.substr(bytes)).Size;
    }
    out.resize(bytes);
    // A cut right after a word leaves the space that followed it: a clean title neither ends in
    // a space nor changes when it is cleaned again.
    while (out.ends_with(' ')) out.pop_back();
  }
  return out;
}

bool NativeConversationFilename(std::string_view text) {
  // Blank text counts as a file name, so a record with a blank name can still take its title from
  // any agent in PersistConversationTitle.
  std::string_view t = base::TrimSpace(text);
  if (t.empty()) return true;
  // A session of an agent's database is named after its source, "<database file>#session=<id>".
  if (t.find("#session=") != std::string_view::npos &&
      t.find_first_of(" \t") == std::string_view::npos) {
    return true;
  }
  // Searching for separators along with the dot limits the extension to the last path element: in
  // "dir.jsonl/fix bug" the last hit is the slash, so this is a title.
  const size_t dot = t.find_last_of("./\\");
  if (dot == std::string_view::npos || t[dot] != '.') return false;
  return base::EqualFoldASCII(t.substr(dot), ".jsonl");
}

std::string ConversationSessionIDFromFilename(std::string_view path) {
  std::string base = fp::Base(path);
  base.resize(base.size() - fp::Ext(base).size());
  // The textual UUID has 36 characters, grouped 8-4-4-4-12, which puts hyphens at 8, 13, 18 and
  // 23. Whatever precedes it in the stem, such as a timestamp, is ignored.
  if (base.size() < 36) return "";
  const std::string tail = base.substr(base.size() - 36);
  for (size_t i = 0; i < tail.size(); ++i) {
    const char c = tail[i];
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? c != '-' : !std::isxdigit(static_cast<unsigned char>(c))) return "";
  }
  return base::ToLower(tail);
}

bool PathWithin(const std::string& dir, const std::string& path) {
  // For dir "/h/s", "/h/s/a" gives "a" and is inside, while "/h/t" gives "../t" and is not. The
  // slash in the prefix test keeps a child named "..a" inside.
  auto rel = fp::Rel(dir, path);
  if (!rel) return false;
  return *rel != "." && *rel != ".." && !rel->starts_with("../");
}

std::string CodexConversationTitle(const std::string& home, const std::string& session_path) {
  if (home.empty() || session_path.empty()) return "";
  auto abs = fp::Abs(session_path);
  if (!abs) return "";
  if (!PathWithin(fp::Join({home, ".codex", "sessions"}), *abs)) return "";
  const std::string id = ConversationSessionIDFromFilename(*abs);
  if (id.empty()) return "";
  std::string title;
  // The index is Codex's own file: read in its folder, without following a link.
  const std::string index = fp::Join({home, ".codex", "session_index.jsonl"});
  // The whole index is read, because a later line for the same session replaces an earlier one;
  // hence the callback returns true even after a match.
  ForEachNativeLine(index, agentfile::Strict(fp::Dir(index)), SIZE_MAX, kMaxLineBytes,
                    [&](std::string_view line) {
                      auto obj = base::ParseJson(line);
                      if (!obj || !obj->IsObject()) return true;
                      auto line_id = TextMember(*obj, "id");
                      auto name = TextMember(*obj, "thread_name");
                      // A matching line with no "thread_name" resets the title to "", whereas one
                      // whose name is not text leaves the earlier title standing.
                      if (line_id && name && *line_id == id)
                        title = NormalizeConversationTitle(*name);
                      return true;
                    });
  return title;
}

std::string ResolveConversationTitle(const std::string& home, std::string_view agent,
                                     const std::string& session_path, std::string_view candidate) {
  if (agent == "codex") {
    std::string indexed = CodexConversationTitle(home, session_path);
    if (!indexed.empty()) return indexed;
  }
  // Checked after the index lookup, so a Codex session whose candidate is only a file name can
  // still get its indexed title.
  if (NativeConversationFilename(candidate)) return "";
  return NormalizeConversationTitle(candidate);
}

std::string ConversationBranchDisplayTitle(std::string_view title, std::string_view branch) {
  std::string clean = NormalizeConversationTitle(title);
  auto name = tcf::NormalizeBranchName(branch);
  if (!name || *name == "main") return clean;
  const std::string tag = "[" + *name + "]";
  if (clean.empty()) return tag;
  // The space after the tag is required: "[side]x" does not count as tagged with "side" and
  // becomes "[side] [side]x".
  if (base::EqualFold(clean, tag) || base::ToLower(clean).starts_with(base::ToLower(tag) + " ")) {
    return clean;
  }
  // Cleaned again because the tag adds length: "[side] " in front of a 160-character title makes
  // 167, and the last 7 are cut.
  return NormalizeConversationTitle(tag + " " + clean);
}

base::Result<bool> PersistConversationTitle(tcf::Store& store, std::string_view artifact_id,
                                            const std::string& title, const std::string& device_id,
                                            const std::string& agent,
                                            const std::string& adapter_version) {
  auto record = store.ReadArtifact(tcf::kKindConversation, artifact_id);
  if (!record) return std::unexpected(record.error());
  // The title is compared and stored as passed in, without cleaning. Stopping on an equal name
  // keeps repeated calls from appending an event each time.
  if (title.empty() || title == record->Name) return false;
  // A conversation keeps the first title it was given: copies of it in other agents carry titles
  // of their own, and taking each as it comes would make the title follow whichever agent wrote
  // last. Only the agent the conversation came from renames it (the user's rename there).
  if (!NativeConversationFilename(record->Name)) {
    auto first = store.ReadFirstEvent(tcf::kKindConversation, artifact_id);
    if (!first) return std::unexpected(first.error());
    if (first->Found && first->Header.Provenance.SourceAgent != agent) return false;
  }
  // The update repeats the head's payload unchanged, so without a head there is nothing to append.
  auto head = tcf::MaterializedConversationHeadFromStore(store, artifact_id);
  if (!head) return std::unexpected(head.error());
  if (!head->Found) return false;
  auto payload = tcf::EncodePayload(head->Payload);
  if (!payload) return std::unexpected(payload.error());
  const base::Time now = ImportTime();
  tcf::Event ev =
      NewAdapterEvent(std::string(artifact_id), tcf::kEventTypeUpdate, now, device_id, agent,
                      adapter_version, "", std::move(*payload), record->HeadEventHash);
  ev.Branch = "main";
  // Appended before the name is touched: if this fails, the record keeps its old name.
  if (auto err = store.AppendEvent(tcf::kKindConversation, std::move(ev))) {
    return std::unexpected(err);
  }
  // Read again because `record` predates the append; writing that copy back would undo anything
  // the append stored in the record.
  auto fresh = store.ReadArtifact(tcf::kKindConversation, artifact_id);
  if (!fresh) return std::unexpected(fresh.error());
  fresh->Name = title;
  fresh->UpdatedAt = now;
  if (auto err = store.WriteArtifact(*fresh)) return std::unexpected(err);
  return true;
}

std::string NormalizeConversationCWD(std::string_view dir) {
  if (!fp::IsAbs(dir)) return "";
  std::string clean = fp::Clean(dir);
  // "/p/.claude/worktrees/wt1" becomes "/p". The check for a position above 0 keeps a path that
  // starts with this part from being cut to nothing. The folder test follows the cut, so a deleted
  // worktree still resolves to its project.
  const size_t at = clean.find("/.claude/worktrees/");
  if (at != std::string::npos && at > 0) clean.resize(at);
  return IsDir(clean) ? clean : "";
}

namespace {

// The cwd of a Codex rollout's session_meta row, Codex's own record of where the thread ran.
std::string RolloutCWD(const std::string& home, const std::string& abs) {
  const std::string codex = fp::Join({home, ".codex"});
  if (!PathWithin(fp::Join({codex, "sessions"}), abs) &&
      !PathWithin(fp::Join({codex, "archived_sessions"}), abs)) {
    return "";
  }
  std::string found;
  ForEachNativeLine(abs, agentfile::Strict(codex), 4, kMaxLineBytes, [&](std::string_view line) {
    auto obj = base::ParseJson(line);
    if (!obj || !obj->IsObject()) return true;
    auto type = TextMember(*obj, "type");
    const base::JsonValue* payload = obj->Find("payload");
    if (!type || *type != "session_meta" || payload == nullptr || !payload->IsObject()) {
      return true;
    }
    if (auto cwd = TextMember(*payload, "cwd")) found = NormalizeConversationCWD(*cwd);
    // The first session_meta row decides: reading stops here even when its "cwd" was unusable and
    // the result is "".
    return false;
  });
  return found;
}

}  // namespace

std::string ResolveConversationCWD(const std::string& home, std::string_view agent,
                                   const std::string& session_path) {
  if (home.empty() || session_path.empty()) return "";
  if (agent == "codex") {
    auto abs = fp::Abs(session_path);
    return abs ? RolloutCWD(home, *abs) : "";
  }
  if (agent != "claude-code") return "";
  auto abs = fp::Abs(session_path);
  if (!abs || !PathWithin(fp::Join({home, ".claude", "projects"}), *abs)) return "";
  std::string found;
  const std::string projects = fp::Join({home, ".claude", "projects"});
  ForEachNativeLine(*abs, agentfile::Strict(projects), 256, kMaxLineBytes,
                    [&](std::string_view line) {
                      auto obj = base::ParseJson(line);
                      if (!obj || !obj->IsObject()) return true;
                      auto origin = TextMember(*obj, "originCwd");
                      auto cwd = TextMember(*obj, "cwd");
                      if (!origin || !cwd) return true;
                      // A non-empty "originCwd" is final for its row: if that folder is gone, the
                      // row's "cwd" is not tried and the search moves to the next row.
                      found = NormalizeConversationCWD(origin->empty() ? *cwd : *origin);
                      return found.empty();
                    });
  return found;
}

}  // namespace torvelin::adapter
