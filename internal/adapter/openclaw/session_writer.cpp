/*
 * Turns a list of text turns into a complete session transcript and its index entry, then merges
 * such an entry into the shared index. A seed derived from artifact and branch feeds the session
 * ID, the message IDs and the key's suffix, while the artifact's time feeds the timestamps.
 * Neither clock nor random source is used, so equal input gives equal bytes and a rewrite can be
 * recognised as unchanged. The build step touches no file; the last function alone reads and
 * replaces the index, and its caller must first fill in the entry's file path where the session
 * has one.
 */
#include "internal/adapter/openclaw/session_writer.h"

#include <fmt/format.h>

#include <map>

#include "internal/adapter/openclaw/session_codec.h"
#include "internal/agentfile/agentfile.h"
#include "internal/atomicfile/write_file.h"
#include "internal/base/hash.h"
#include "internal/base/json.h"
#include "internal/base/paths.h"
#include "internal/base/text.h"
#include "internal/sharedfile/update.h"
#include "internal/tcf/core/branch_name.h"

namespace torvelin::adapter::openclaw {
namespace {

// The index is rewritten again when another writer replaced it between the read and the
// replacement; after this many tries the change is given up and reported.
constexpr int kIndexAttempts = 8;

// 2024-05-01T09:30:00.000Z: UTC, milliseconds (truncated).
std::string MillisTimestamp(const base::Time& t) {
  const base::Time u = t.UTC();
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", u.Year(), u.Month(), u.Day(),
                     u.Hour(), u.Minute(), u.Second(), u.Nanosecond() / 1000000);
}

// Adds the truncated milliseconds to the whole seconds, so the number agrees with the text
// MillisTimestamp gives for the same time: 5.9999 s gives 5999, not 6000.
int64_t UnixMillis(const base::Time& t) {
  const int64_t sec = t.UnixSeconds();
  return sec * 1000 + t.Nanosecond() / 1000000;
}

// First line of a transcript. The key names must stay those the session header reader looks for,
// since import recognises and places the session by them.
struct HeaderLine {
  std::string Type = "session";
  int64_t Version = 3;
  std::string ID;
  std::string Timestamp;
  std::string Cwd;
  // Together with the type "session" this makes SessionHeader::Own() true, which sends a later
  // import to the merge into the branch instead of creating a new conversation.
  std::string Torvelin = kOwnSessionMark;
  // When present, this ID and the branch below settle where the session merges back; without it
  // import has to search the store for a branch with a matching session ID.
  std::string TorvelinThreadID;
  std::string TorvelinBranchID;

  static constexpr auto Fields() {
    using base::Field;
    using base::kOmitEmpty;
    using H = HeaderLine;
    return std::tuple{Field("type", &H::Type),
                      Field("version", &H::Version),
                      Field("id", &H::ID),
                      Field("timestamp", &H::Timestamp),
                      Field("cwd", &H::Cwd),
                      Field("_torvelin", &H::Torvelin),
                      Field("torvelinThreadId", &H::TorvelinThreadID, kOmitEmpty),
                      Field("torvelinBranchId", &H::TorvelinBranchID, kOmitEmpty)};
  }
};

struct TextPart {
  std::string Text;
  std::string Type = "text";
  static constexpr auto Fields() {
    using base::Field;
    return std::tuple{Field("text", &TextPart::Text), Field("type", &TextPart::Type)};
  }
};

// The message objects, keys in byte order.
struct AssistantMessage {
  // Assistant content is a list of parts, while UserMessage carries a plain string; the builder
  // writes exactly one part per turn.
  std::vector<TextPart> Content;
  std::string Model;
  std::string Provider = "torvelin";
  std::string Role = "assistant";
  std::string StopReason = "stop";
  int64_t Timestamp = 0;
  static constexpr auto Fields() {
    using base::Field;
    using M = AssistantMessage;
    return std::tuple{Field("content", &M::Content),       Field("model", &M::Model),
                      Field("provider", &M::Provider),     Field("role", &M::Role),
                      Field("stopReason", &M::StopReason), Field("timestamp", &M::Timestamp)};
  }
};

struct UserMessage {
  std::string Content;
  std::string Role = "user";
  std::string SourceChannel = "torvelin-sync";
  int64_t Timestamp = 0;
  static constexpr auto Fields() {
    using base::Field;
    using M = UserMessage;
    return std::tuple{Field("content", &M::Content), Field("role", &M::Role),
                      Field("sourceChannel", &M::SourceChannel), Field("timestamp", &M::Timestamp)};
  }
};

// Envelope around either message shape. Message holds JSON that is already encoded, so one line
// type serves both. The time appears twice: as text here and as Unix milliseconds inside the
// message.
struct MessageLine {
  std::string Type = "message";
  std::string ID;
  std::optional<std::string> ParentID;  // null on the first message
  std::string Timestamp;
  base::RawJSON Message;
  static constexpr auto Fields() {
    using base::Field;
    using L = MessageLine;
    return std::tuple{Field("type", &L::Type), Field("id", &L::ID), Field("parentId", &L::ParentID),
                      Field("timestamp", &L::Timestamp), Field("message", &L::Message)};
  }
};

// Expects a branch already normalised, since only the exact main name takes the first path. The
// result has no fixed length: a 36-character UUID gives 32 characters, a hash gives 64, and
// OpenclawSessionSeed32 evens them out.
std::string Seed(std::string_view artifact_id, const std::string& branch) {
  if (branch == tcf::kMainBranch) {
    std::string out;
    for (char c : artifact_id) {
      if (c != '-') out += c;
    }
    return out;
  }
  return base::Sha256Hex(std::string(artifact_id) + ":" + branch);
}

}  // namespace

std::string NormalizeOpenClawBranchID(std::string_view branch) {
  if (branch.empty()) return tcf::kMainBranch;
  auto normalized = tcf::NormalizeBranchName(branch);
  return normalized ? *normalized : std::string(tcf::kMainBranch);
}

std::string OpenclawSessionSeed32(std::string_view artifact_id, std::string_view branch) {
  std::string seed = Seed(artifact_id, NormalizeOpenClawBranchID(branch));
  // Both cuts and pads: a 64-digit hash loses its second half, and "ab-12" on main becomes "ab12"
  // plus 28 zeros. The fixed length keeps the substr calls on the seed in range.
  seed.resize(32, '0');
  return seed;
}

std::string OpenclawSyncedSessionIDForBranch(std::string_view artifact_id,
                                             std::string_view branch) {
  // Seed 0123456789abcdef0123456789abcdef gives tvln0123-4567-89ab-cdef-0123456789ab; the last
  // four characters are not used. Import recomputes this ID to find the branch of an unstamped
  // session, so a changed layout would no longer match files already written.
  const std::string s = OpenclawSessionSeed32(artifact_id, branch);
  return fmt::format("{}{}-{}-{}-{}-{}", kIDPrefix, s.substr(0, 4), s.substr(4, 4), s.substr(8, 4),
                     s.substr(12, 4), s.substr(16, 12));
}

std::string OpenclawMessageID(std::string_view seed32, int64_t index) {
  // Six digits is a minimum width: index 7 gives 000007, and index 1000000 is written in full with
  // seven digits.
  return fmt::format("{}-{}-{:06d}", kIDPrefix, seed32.substr(0, 12), index);
}

std::string Slugify(std::string_view text, size_t limit) {
  const std::string lower = base::ToLower(text);
  std::string out;
  std::string_view rest = lower;
  // Each round adds at most one byte, so the output cannot pass limit. "Fix  the bug!" gives
  // "fix-the-bug"; "ab cd" with limit 3 stops at "ab-" and is trimmed to "ab".
  while (!rest.empty() && out.size() < limit) {
    const base::DecodedRune r = base::DecodeRune(rest);
    rest.remove_prefix(r.Size);
    const bool keep = (r.Rune >= 'a' && r.Rune <= 'z') || (r.Rune >= '0' && r.Rune <= '9');
    if (keep) {
      // The cast loses nothing, as only ASCII letters and digits get here.
      out += static_cast<char>(r.Rune);
    } else if (!out.empty() && out.back() != '-') {
      out += '-';
    }
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  return out;
}

std::string SessionKeyName(std::string_view source_agent, const std::vector<tcf::TextTurn>& turns,
                           std::string_view branch, std::string_view seed32) {
  std::string text;
  // Kept apart from text so that a visible user turn with empty text still counts as found and
  // does not fall back to the first turn.
  bool found = false;
  for (const auto& t : turns) {
    if (t.Role == "user" && !tcf::IsHiddenUserContext(t.Text)) {
      text = t.Text;
      found = true;
      break;
    }
  }
  // With no turns at all the label is the agent name and a space, which Slugify trims.
  if (!found && !turns.empty()) text = turns.front().Text;
  std::string label = std::string(source_agent) + " " + text;
  const std::string normalized = NormalizeOpenClawBranchID(branch);
  // The branch goes in front so that the 48-character limit cuts the turn's text before it cuts
  // the branch.
  if (normalized != tcf::kMainBranch) label = normalized + " " + label;
  // seed32 must hold at least 24 characters, or substr throws. The suffix tells apart sessions
  // whose labels give the same slug.
  return fmt::format("{}-{}-{}", kIDPrefix, Slugify(label, 48), seed32.substr(24, 8));
}

MessageStamp OpenclawMessageStamp(const tcf::Artifact& artifact, std::string_view branch,
                                  std::string_view source_agent) {
  MessageStamp out;
  out.Seed32 = OpenclawSessionSeed32(artifact.ArtifactID, branch);
  // A zero updatedAt counts as unset. BuildOpenclawSessionForBranch makes the same choice for its
  // header, and the two must agree.
  out.BaseTime = (artifact.UpdatedAt.IsZero() ? artifact.CreatedAt : artifact.UpdatedAt).UTC();
  out.SourceAgent = std::string(source_agent);
  return out;
}

base::Result<std::string> OpenclawMessageLines(const std::vector<tcf::TextTurn>& turns, size_t from,
                                               std::optional<std::string> parent,
                                               const MessageStamp& stamp) {
  const int64_t base_ms = UnixMillis(stamp.BaseTime);
  std::string out;
  // A start at or past the end gives an empty string, not an error.
  for (size_t i = from; i < turns.size(); ++i) {
    // Counts from the start of turns, not from the first line written: with from = 2 the first
    // line ends in -000002 and is stamped 2 ms after the base time.
    const auto offset = static_cast<int64_t>(i);
    MessageLine m;
    m.ID = OpenclawMessageID(stamp.Seed32, offset);
    m.ParentID = parent;
    m.Timestamp = MillisTimestamp(stamp.BaseTime.Add(std::chrono::milliseconds(offset)));
    if (turns[i].Role == "assistant") {
      AssistantMessage a;
      a.Content = {TextPart{turns[i].Text}};
      a.Model = stamp.SourceAgent;
      a.Timestamp = base_ms + offset;
      TV_ASSIGN_OR_RETURN(m.Message.Bytes, base::EncodeJson(a));
    } else {
      // Any role other than "assistant" ends up here and is written as "user".
      UserMessage u;
      u.Content = turns[i].Text;
      u.Timestamp = base_ms + offset;
      TV_ASSIGN_OR_RETURN(m.Message.Bytes, base::EncodeJson(u));
    }
    // JSON escapes line feeds inside strings, so a turn of several lines still takes one line of
    // the file.
    TV_ASSIGN_OR_RETURN(std::string line, base::EncodeJson(m));
    out += line + "\n";
    // Chains the next line to this one; an appending caller passes the ID of the last entry
    // already there.
    parent = m.ID;
  }
  return out;
}

base::Result<BuiltSession> BuildOpenclawSessionForBranch(const std::vector<tcf::TextTurn>& turns,
                                                         std::string_view source_agent,
                                                         std::string_view cwd,
                                                         std::string_view branch,
                                                         const tcf::Artifact& artifact) {
  const std::string normalized = NormalizeOpenClawBranchID(branch);
  const std::string seed32 = OpenclawSessionSeed32(artifact.ArtifactID, normalized);
  BuiltSession out;
  out.SessionID = OpenclawSyncedSessionIDForBranch(artifact.ArtifactID, normalized);
  const base::Time base_time =
      (artifact.UpdatedAt.IsZero() ? artifact.CreatedAt : artifact.UpdatedAt).UTC();
  const int64_t base_ms = UnixMillis(base_time);

  HeaderLine header;
  header.ID = out.SessionID;
  header.Timestamp = MillisTimestamp(base_time);
  header.Cwd = std::string(cwd);
  header.TorvelinThreadID = artifact.ArtifactID;
  header.TorvelinBranchID = normalized;
  TV_ASSIGN_OR_RETURN(std::string line, base::EncodeJson(header));
  out.Transcript = line + "\n";

  // The first message gets a null parent: the header line is not part of the chain.
  TV_ASSIGN_OR_RETURN(
      std::string messages,
      OpenclawMessageLines(turns, 0, std::nullopt,
                           OpenclawMessageStamp(artifact, normalized, source_agent)));
  out.Transcript += messages;
  out.KeyName = SessionKeyName(source_agent, turns, normalized, seed32);
  out.Entry.SessionID = out.SessionID;
  // One millisecond past the last message: three turns are stamped base+0 to base+2, and the entry
  // says base+3.
  out.Entry.UpdatedAt = base_ms + static_cast<int64_t>(turns.size());
  out.Entry.SessionStartedAt = base_ms;
  out.Entry.LastInteractionAt = out.Entry.UpdatedAt;
  out.Entry.ModelProvider = "torvelin";
  out.Entry.Model = std::string(source_agent);
  return out;
}

base::Result<std::string> UpsertedSessionIndex(const std::optional<std::string>& current,
                                               const std::string& key,
                                               const SessionIndexEntry& entry) {
  // Values stay raw JSON, so fields this code does not know survive in the other entries.
  std::map<std::string, base::RawJSON> index;
  // No index at all starts an empty map, but an index that exists with empty text holds no object
  // and is refused.
  if (current) {
    // An object of entries; null, which decodes as an empty map, holds no object either.
    base::Error err = base::DecodeJson(*current, &index);
    if (!err && !base::TrimSpace(*current).starts_with('{')) {
      err = base::NewError("json: the index holds no object");
    }
    if (err) {
      return std::unexpected(base::Errorf(
          "openclaw: sessions.json unparseable, refusing to rewrite: {}", base::W(err)));
    }
  }
  auto encoded = base::EncodeJson(entry);
  if (!encoded) {
    return std::unexpected(
        base::Errorf("openclaw: marshal index entry: {}", base::W(encoded.error())));
  }
  // The session is listed once: an entry of the same session under another key (its key name
  // follows the agent the branch last came from) goes.
  std::erase_if(index, [&](const auto& member) {
    // The entry under the same key is spared here because the assignment below replaces it whole.
    if (member.first == key) return false;
    // An entry that does not parse, or has no string sessionId, cannot be matched and is kept.
    auto value = base::ParseJson(member.second.Bytes);
    const base::JsonValue* id = value ? value->Find("sessionId") : nullptr;
    return id != nullptr && id->IsString() && id->AsString() == entry.SessionID;
  });
  index[key] = base::RawJSON{std::move(*encoded)};
  base::JsonWriteOptions indent;
  indent.Indent = true;
  auto text = base::EncodeJson(index, indent);
  if (!text) {
    return std::unexpected(
        base::Errorf("openclaw: marshal sessions.json: {}", base::W(text.error())));
  }
  return std::move(*text);
}

base::Error UpsertSessionIndex(const std::string& index_path, const std::string& key,
                               const SessionIndexEntry& entry) {
  const std::string dir = base::filepath::Dir(index_path);
  return sharedfile::Update(index_path, [&]() -> base::Error {
    base::Error last;
    for (int attempt = 0; attempt < kIndexAttempts; ++attempt) {
      // Read anew on each try: both the merged text and the identity checked at the write must
      // come from the same read.
      auto read = agentfile::ReadForReplace(index_path, agentfile::Strict(dir), {.Text = true});
      if (!read) return read.error();
      std::optional<std::string> current;
      if (read->Identity.Exists) current = std::move(read->Data);
      TV_ASSIGN_OR_RETURN_ERR(std::string text, UpsertedSessionIndex(current, key, entry));
      // Nothing would change, so the file is not replaced.
      if (current && *current == text) return base::Error();
      last = atomicfile::WriteFileIfUnchanged(read->Path, text, 0600, read->Identity);
      // Only a changed file leads to another try; success and every other error return at once.
      if (!base::Is(last, atomicfile::ErrFileChanged)) return last;
    }
    // Reached when each try found the file changed; the caller gets that last error and the entry
    // is not written.
    return last;
  });
}

}  // namespace torvelin::adapter::openclaw
