#pragma once
// Conversation titles shared by the adapters (cleaning, choosing, tagging a branch, recording a
// changed title) and the working folder of a Claude Code session.
//
// Paths follow the agents' layout below the home folder: Codex keeps titles in
// HOME/.codex/session_index.jsonl ("id", "thread_name") for sessions under HOME/.codex/sessions;
// Claude Code's session rows under HOME/.claude/projects carry "originCwd" and "cwd".

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace torvelin::tcf {
class Store;
}

namespace torvelin::adapter {

// Most code points of a cleaned title.
inline constexpr size_t kMaxConversationTitleRunes = 160;

// For "codex" the title in Codex's index when it has one; otherwise "" when the candidate is a
// session file name (empty, or ending in ".jsonl" in any case), else the cleaned candidate.
std::string ResolveConversationTitle(const std::string& home, std::string_view agent,
                                     const std::string& session_path, std::string_view candidate);

// The cleaned title with the branch's tag "[branch]" in front (the branch normalised), unless the
// branch is main or does not normalise, or the title already carries the tag.
std::string ConversationBranchDisplayTitle(std::string_view title, std::string_view branch);

// Records a changed title: an "update" on main repeating the head's conversation (the title lives
// only in the record's Name), then the record's Name and UpdatedAt. False and nothing written
// when the title is empty, equals the Name, or the conversation has no head, and when the record
// already has a title and the conversation's first event came from another agent than `agent`.
// Store errors are returned unwrapped.
base::Result<bool> PersistConversationTitle(tcf::Store& store, std::string_view artifact_id,
                                            const std::string& title, const std::string& device_id,
                                            const std::string& agent,
                                            const std::string& adapter_version);

// The working folder of an agent's session file: for "claude-code", a session below
// HOME/.claude/projects, the first row among the first 256 whose "originCwd" (else "cwd") cleans
// to an existing folder; for "codex", a rollout below HOME/.codex/sessions (or
// archived_sessions), the "cwd" of its session_meta row among the first 4 when it cleans to an
// existing folder; "" otherwise and for other agents.
std::string ResolveConversationCWD(const std::string& home, std::string_view agent,
                                   const std::string& session_path);

// ---- Parts, exposed for their tests ----------------------------------------------------------

// White space becomes a space, other Latin-1 control characters are dropped, runs of spaces
// become one and the ends are trimmed; at most 160 code points; "" for text that is not UTF-8.
std::string NormalizeConversationTitle(std::string_view title);
// Whether the text, trimmed, is empty, has the extension ".jsonl" in any letter case or is a
// database session's source name ("<file>#session=<id>", no blanks): a name, not a title.
bool NativeConversationFilename(std::string_view text);
// The lower-case UUID that ends the file name's stem, or "".
std::string ConversationSessionIDFromFilename(std::string_view path);
// The Codex index title of a session file strictly inside HOME/.codex/sessions; the last index
// line for the session wins.
std::string CodexConversationTitle(const std::string& home, const std::string& session_path);
// An absolute folder, cleaned, cut before a "/.claude/worktrees/" part; "" unless it is an
// existing folder.
std::string NormalizeConversationCWD(std::string_view dir);
// Whether path lies strictly inside dir (both absolute and cleaned).
bool PathWithin(const std::string& dir, const std::string& path);

}  // namespace torvelin::adapter
