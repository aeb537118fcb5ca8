#pragma once
// OpenClaw's session files and the canonical conversation: a session file is one JSON object per
// line, a "session" header first, then "message" rows whose `message` object holds the turn in
// the shape Claude Code's transcript rows use. The rows are read with the Claude Code transcript
// codec once each message row carries its role as its type.
//
// Every reader here matches keys by their exact names, as OpenClaw reads its own files.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/tcf/core/records.h"

namespace torvelin::adapter::openclaw {

// The longest first line read for a session header (a longer one is no header).
inline constexpr size_t kMaxHeaderLineBytes = size_t{8} << 20;

// The value of `_torvelin` in the header of a session this system wrote.
inline constexpr char kOwnSessionMark[] = "canonical-import";

// The header fields read back from a session file.
struct SessionHeader {
  std::string Type;
  std::string ID;
  std::string Timestamp;
  std::string Cwd;
  std::string Torvelin;  // "_torvelin"
  std::string TorvelinThreadID;
  std::string TorvelinBranchID;

  // A session this system wrote.
  bool Own() const { return Type == "session" && Torvelin == kOwnSessionMark; }
};

// The header of the session file at path: its first line (at most kMaxHeaderLineBytes; a last
// line without a line feed counts), read without following a link and from a regular file only.
// nullopt when the file cannot be read, the line is too long or no JSON object, or its `type` is
// not "session".
std::optional<SessionHeader> ReadOpenclawSessionHeader(const std::string& path);
// The header of a transcript held in memory (a session of the agent database): its first line,
// nullopt as above.
std::optional<SessionHeader> ParseSessionHeader(std::string_view transcript);
// The same fields of the first line whatever its `type`.
std::optional<SessionHeader> ReadSessionFirstLine(const std::string& path);

// The transcript with every "message" row whose `message` object has a non-empty `role` retyped
// to that role: each JSON value of the stream is written back as one compact line (keys in byte
// order, a repeated key keeping its last value) followed by a line feed. Reading stops at the
// first value that is not a JSON object or does not parse (a row still being written): it and
// everything after it are left out.
std::string RewriteOpenClawTranscript(std::string_view bytes);

// The canonical events of a session file's bytes: the rewritten transcript through the Claude
// Code codec from its start. Never fails.
std::vector<tcf::ConversationEvent> EncodeCanonical(std::string_view bytes);

// Canonical events as transcript rows (the Claude Code codec's writer).
base::Result<std::string> DecodeCanonical(const std::vector<tcf::ConversationEvent>& events);

}  // namespace torvelin::adapter::openclaw
