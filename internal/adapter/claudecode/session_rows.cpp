/*
 * Writes a thread's text turns as JSON lines that form a Claude Code session, and reads back from
 * such lines which thread they hold. Turn rows form a linked list: every row names its
 * predecessor's uuid, and a closing row names the last one. A full write puts title rows before
 * the chain, while an append continues from a given parent uuid. Both derive uuids from the
 * session ID and turn index, so equal input gives equal bytes. The stamps added to rows are what
 * the reading side later uses to recognise the thread, branch and turn count.
 */
#include "internal/adapter/claudecode/session_rows.h"

#include <algorithm>

#include "internal/adapter/claudecode/row_codec.h"
#include "internal/adapter/session_title.h"
#include "internal/base/encoding.h"
#include "internal/base/hash.h"
#include "internal/base/json_record.h"
#include "internal/base/text.h"
#include "internal/tcf/core/branch_name.h"

namespace torvelin::adapter::claudecode {

namespace {

// Part of every derived identifier: changing either changes every session ID and row uuid this
// adapter has ever written, so they are fixed.
constexpr std::string_view kUUIDSeparator = "\x1f";
constexpr std::string_view kBranchSessionTag = "torvelin/claude-code/branch-session";

using base::JsonValue;

// Keys sorted by bytes at every depth; of duplicate keys the last one stays (a JSON object read
// as a map).
void CanonicalizeRow(JsonValue& v) {
  // Array items keep their order, since it carries meaning; only object members are sorted.
  if (v.IsArray()) {
    for (auto& item : v.Items()) CanonicalizeRow(item);
    return;
  }
  if (!v.IsObject()) return;
  auto& members = v.Members();
  std::vector<base::JsonMember> kept;
  kept.reserve(members.size());
  // A member is dropped when its key occurs again further on: a=1, b=2, a=3 keeps b=2 and a=3.
  // This runs before the sort, which is not stable and would lose track of which duplicate came
  // last.
  for (size_t i = 0; i < members.size(); ++i) {
    bool later = false;
    for (size_t j = i + 1; j < members.size() && !later; ++j)
      later = members[j].Key == members[i].Key;
    if (!later) kept.push_back(std::move(members[i]));
  }
  std::sort(kept.begin(), kept.end(),
            [](const base::JsonMember& a, const base::JsonMember& b) { return a.Key < b.Key; });
  for (auto& m : kept) CanonicalizeRow(m.Value);
  members = std::move(kept);
}

// Overwrites a present key in place instead of adding a second member, which matters for re-read
// rows that already have a parentUuid.
void SetMember(JsonValue& obj, std::string_view key, JsonValue v) {
  for (auto& m : obj.Members()) {
    if (m.Key == key) {
      m.Value = std::move(v);
      return;
    }
  }
  obj.Add(std::string(key), std::move(v));
}

struct Stamp {
  std::string ArtifactID;
  std::string BranchID;
  std::string TurnsHash;  // with count: only when the turn list is not empty
  int64_t TurnCount = 0;
  bool WithCount = false;
};

// The hash and count describe the whole thread, so an append must pass all turns here and not just
// the new ones. An empty list leaves WithCount false, and the stamp then names only thread and
// branch.
Stamp MakeStamp(std::string_view artifact_id, std::string_view branch_id, const TextTurnList& all) {
  Stamp s{std::string(artifact_id), std::string(branch_id), "", 0, false};
  if (!all.empty()) {
    s.TurnsHash = ConversationTurnsHash(all);
    s.TurnCount = static_cast<int64_t>(all.size());
    s.WithCount = true;
  }
  return s;
}

void AddStamp(JsonValue& row, const Stamp& s) {
  row.Add("torvelinThreadId", JsonValue::String(s.ArtifactID));
  row.Add("torvelinBranchId", JsonValue::String(s.BranchID));
  if (s.WithCount) {
    row.Add("torvelinTurnsHash", JsonValue::String(s.TurnsHash));
    row.Add("torvelinTurnCount", JsonValue::Int(s.TurnCount));
  }
}

// Turns carry no time of their own here, so each is placed one second after the one before: with a
// base of 10:00:00, index 3 gets 10:00:03. The times therefore rise in turn order.
std::string TurnTimestamp(const base::Time& base, int64_t index) {
  return base::FormatRFC3339Nano(base.UTC().Add(std::chrono::seconds(index)));
}

// The leaf must be the uuid of the last row in the chain, or the row points at a conversation that
// ends too early.
JsonValue ClosingRow(std::string_view last_prompt, std::string_view leaf,
                     std::string_view session_id) {
  JsonValue row = JsonValue::Object();
  row.Add("type", JsonValue::String("last-prompt"));
  row.Add("lastPrompt", JsonValue::String(OneLine(last_prompt)));
  row.Add("leafUuid", JsonValue::String(std::string(leaf)));
  row.Add("sessionId", JsonValue::String(std::string(session_id)));
  return row;
}

std::string SessionTitle(std::string_view title, std::string_view branch_id,
                         const TextTurnList& turns, std::string_view source_agent) {
  // The branch is added to a display title that may already have been cut, so the combined text is
  // cut once more to 80 runes.
  std::string display = ClaudeConversationDisplayTitle(turns, source_agent, title);
  return CutRunes(ConversationBranchDisplayTitle(display, branch_id), 80);
}

}  // namespace

std::string_view TrimSessionLine(std::string_view line) { return base::TrimSpace(line); }

// Hashes seed, separator and decimal n, and lays out the first 16 digest bytes as 32 hex digits
// grouped 8-4-4-4-12. No version or variant bits are set. The same seed and n always give the same
// identifier, so rewriting a session reproduces its row uuids.
std::string DeterministicUUID(std::string_view seed, int64_t n) {
  std::string input(seed);
  input += kUUIDSeparator;
  input += std::to_string(n);
  const base::Sha256Digest d = base::Sha256Sum(input);
  const std::string hex = base::HexEncode(std::span<const uint8_t>(d.data(), 16));
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20, 12);
}

// Eight digest bytes, hence 16 hex digits.
std::string ShortHashBytes(std::string_view bytes) {
  const base::Sha256Digest d = base::Sha256Sum(bytes);
  return base::HexEncode(std::span<const uint8_t>(d.data(), 8));
}

// Empty names and names the normalizer rejects both become main, so such a branch also gets main's
// session ID.
std::string NormalizeClaudeBranchID(std::string_view branch) {
  if (branch.empty()) return "main";
  auto n = tcf::NormalizeBranchName(branch);
  if (!n || n->empty()) return "main";
  return *n;
}

std::string ClaudeSyncedSessionID(std::string_view artifact_id, std::string_view branch) {
  const std::string branch_id = NormalizeClaudeBranchID(branch);
  // Main reuses the artifact ID unchanged as its session ID; any other branch hashes tag, artifact
  // ID and branch, which keeps the branches of one thread in separate sessions.
  if (branch_id == "main") return std::string(artifact_id);
  std::string seed(kBranchSessionTag);
  seed += kUUIDSeparator;
  seed += artifact_id;
  seed += kUUIDSeparator;
  seed += branch_id;
  return DeterministicUUID(seed, 0);
}

// Only newlines become spaces; tabs and runs of spaces inside the text stay as they are.
std::string OneLine(std::string_view text) {
  std::string s(text);
  std::replace(s.begin(), s.end(), '\n', ' ');
  return std::string(base::TrimSpace(s));
}

std::string CutRunes(std::string_view text, size_t max) {
  size_t pos = 0, runes = 0;
  while (pos < text.size() && runes < max) {
    // Moving on by at least one byte ensures that the loop ends even if a decoded size is zero.
    pos += std::max<size_t>(1, base::DecodeRune(text.substr(pos)).Size);
    ++runes;
  }
  // Text of exactly max runes comes back whole. The ellipsis is added on top of max: "abcd" cut to
  // 3 gives "abc…", four runes long.
  if (pos >= text.size()) return std::string(text);
  return std::string(text.substr(0, pos)) + "…";
}

std::string ClaudeConversationDisplayTitle(const TextTurnList& turns, std::string_view source_agent,
                                           std::string_view title) {
  // A usable title wins. Otherwise the display title is built from the agent's name and the first
  // user turn that is not blank, or a fixed phrase when there is none.
  std::string resolved = OneLine(ResolveConversationTitle("", "", "", title));
  if (!resolved.empty()) return CutRunes(resolved, 80);
  std::string label = source_agent.empty() ? "Agent" : std::string(source_agent);
  // Raises an ASCII first letter only, so "codex" becomes "Codex"; the emptiness test keeps the
  // fallback label unchanged.
  if (!source_agent.empty() && label[0] >= 'a' && label[0] <= 'z') label[0] -= 'a' - 'A';
  std::string excerpt = "Synced conversation";
  for (const auto& t : turns) {
    if (t.Role == "user" && !base::TrimSpace(t.Text).empty()) {
      excerpt = t.Text;
      break;
    }
  }
  return "↪ " + label + ": " + CutRunes(OneLine(excerpt), 56);
}

JsonValue ClaudeTurnRow(std::string_view role, std::string_view text, std::string_view uuid,
                        std::string_view parent_uuid, int64_t index, std::string_view session_id,
                        std::string_view cwd, const base::Time& base) {
  // Every role other than "assistant" is written as a user row. The two shapes differ: assistant
  // content is an array of blocks, user content a plain string.
  const bool assistant = role == "assistant";
  JsonValue row = JsonValue::Object();
  row.Add("parentUuid",
          parent_uuid.empty() ? JsonValue() : JsonValue::String(std::string(parent_uuid)));
  row.Add("isSidechain", JsonValue::Bool(false));
  row.Add("type", JsonValue::String(assistant ? "assistant" : "user"));
  JsonValue message = JsonValue::Object();
  if (assistant) {
    message.Add("role", JsonValue::String("assistant"));
    message.Add("type", JsonValue::String("message"));
    JsonValue block = JsonValue::Object();
    block.Add("type", JsonValue::String("text"));
    block.Add("text", JsonValue::String(std::string(text)));
    message.Add("content", JsonValue::Array({std::move(block)}));
    message.Add("model", JsonValue::String(kSyncedModel));
    // Derived from the row's uuid, so a row that keeps its uuid through a rewrite keeps its
    // message ID too.
    message.Add("id", JsonValue::String("msg_" + ShortHashBytes(uuid)));
    message.Add("stop_reason", JsonValue::String("end_turn"));
  } else {
    message.Add("role", JsonValue::String("user"));
    message.Add("content", JsonValue::String(std::string(text)));
  }
  row.Add("message", std::move(message));
  row.Add("uuid", JsonValue::String(std::string(uuid)));
  row.Add("timestamp", JsonValue::String(TurnTimestamp(base, index)));
  row.Add("cwd", JsonValue::String(std::string(cwd)));
  row.Add("sessionId", JsonValue::String(std::string(session_id)));
  row.Add("version", JsonValue::String(kSyncedVersion));
  row.Add("gitBranch", JsonValue::String(""));
  if (!assistant) row.Add("userType", JsonValue::String("external"));
  return row;
}

std::string EncodeClaudeRow(JsonValue row) {
  // Members are sorted here, so the order of the Add calls in the row builders has no effect on
  // the bytes written.
  CanonicalizeRow(row);
  // Rows built here hold only strings, booleans, integers and re-read JSON: nothing fails.
  auto text = base::EncodeJson(row);
  return text ? *text : std::string();
}

// Blank user turns count here, unlike in the display title. Without a user turn the result is
// empty.
std::string LastUserTurnText(const TextTurnList& turns) {
  for (auto it = turns.rbegin(); it != turns.rend(); ++it) {
    if (it->Role == "user") return it->Text;
  }
  return "";
}

// Returns an empty string when there are no turns or when a bridge row is not a JSON object, so a
// caller must not take an empty result for a valid session. No partial text is ever returned.
std::string TranscodeToClaudeSessionWithUUIDs(const TextTurnList& turns,
                                              const std::vector<std::string>& uuid_overrides,
                                              const std::vector<ClaudeBridgeRow>& bridge_rows,
                                              std::string_view session_id,
                                              std::string_view artifact_id, std::string_view branch,
                                              std::string_view cwd, std::string_view source_agent,
                                              std::string_view title, const base::Time& base) {
  if (turns.empty()) return "";
  const std::string branch_id = NormalizeClaudeBranchID(branch);
  const Stamp st = MakeStamp(artifact_id, branch_id, turns);
  // Overrides are matched to turns by index, so a list of another length is ignored as a whole.
  // Within a matching list, an empty entry falls back to the derived uuid for that turn.
  const bool overrides = uuid_overrides.size() == turns.size();

  std::string chain;
  std::string parent;
  // Writes the bridge rows that belong after the given turn, in list order, and relinks each to
  // the row before it. With one bridge row B after turn 0, the chain runs turn 0, B, turn 1: B's
  // parent becomes turn 0 and turn 1's parent becomes B. Since only parentUuid is changed, b.UUID
  // has to equal the uuid inside b.Line, or the next row would name a parent that does not exist.
  auto bridge = [&](int after) {
    for (const auto& b : bridge_rows) {
      if (b.AfterTurn != after) continue;
      auto v = base::ParseJson(b.Line);
      if (!v || !v->IsObject()) return false;
      SetMember(*v, "parentUuid", parent.empty() ? JsonValue() : JsonValue::String(parent));
      chain += EncodeClaudeRow(std::move(*v));
      chain += '\n';
      parent = b.UUID;
    }
    return true;
  };
  // Index -1 stands for rows before the first turn; the first of them then becomes the root in
  // place of turn 0.
  if (!bridge(-1)) return "";
  for (size_t k = 0; k < turns.size(); ++k) {
    std::string uuid = overrides && !uuid_overrides[k].empty()
                           ? uuid_overrides[k]
                           : DeterministicUUID(session_id, static_cast<int64_t>(k));
    JsonValue row = ClaudeTurnRow(turns[k].Role, turns[k].Text, uuid, parent,
                                  static_cast<int64_t>(k), session_id, cwd, base);
    AddStamp(row, st);
    chain += EncodeClaudeRow(std::move(row));
    chain += '\n';
    parent = uuid;
    if (!bridge(static_cast<int>(k))) return "";
  }

  const std::string title_text = SessionTitle(title, branch_id, turns, source_agent);
  std::string out;
  JsonValue custom = JsonValue::Object();
  custom.Add("type", JsonValue::String("custom-title"));
  custom.Add("customTitle", JsonValue::String(title_text));
  custom.Add("sessionId", JsonValue::String(std::string(session_id)));
  AddStamp(custom, st);
  out += EncodeClaudeRow(std::move(custom)) + "\n";
  JsonValue ai = JsonValue::Object();
  ai.Add("type", JsonValue::String("ai-title"));
  ai.Add("aiTitle", JsonValue::String(title_text));
  ai.Add("sessionId", JsonValue::String(std::string(session_id)));
  AddStamp(ai, st);
  out += EncodeClaudeRow(std::move(ai)) + "\n";
  out += chain;
  // At this point parent is the last row written to the chain, which is a bridge row when one
  // follows the final turn.
  JsonValue closing = ClosingRow(LastUserTurnText(turns), parent, session_id);
  AddStamp(closing, st);
  out += EncodeClaudeRow(std::move(closing)) + "\n";
  return out;
}

std::string TranscodeClaudeTurnAppend(const TextTurnList& new_turns, std::string_view session_id,
                                      std::string_view artifact_id, std::string_view branch,
                                      bool stamped, const TextTurnList& all_turns,
                                      int64_t first_index, std::string_view cwd,
                                      const base::Time& base, std::string_view parent_uuid,
                                      std::string_view last_prompt) {
  if (new_turns.empty()) return "";
  std::optional<ClaudeRowStamp> stamp;
  if (stamped) {
    // Stamps from all_turns, so the appended rows state the thread's full length, not that of the
    // addition.
    const Stamp st = MakeStamp(artifact_id, NormalizeClaudeBranchID(branch), all_turns);
    stamp = ClaudeRowStamp{st.ArtifactID, st.BranchID, st.TurnsHash, st.TurnCount};
  }
  return TranscodeClaudeTurnAppendStamped(new_turns, session_id, stamp ? &*stamp : nullptr,
                                          first_index, cwd, base, parent_uuid, last_prompt);
}

// first_index must be the position of new_turns[0] in the whole thread, because uuid and timestamp
// both come from it. With first_index 5 and two turns, the rows get indexes 5 and 6, the same
// derived uuids a full write would give those turns. A null stamp leaves all rows unstamped.
std::string TranscodeClaudeTurnAppendStamped(const TextTurnList& new_turns,
                                             std::string_view session_id,
                                             const ClaudeRowStamp* stamp, int64_t first_index,
                                             std::string_view cwd, const base::Time& base,
                                             std::string_view parent_uuid,
                                             std::string_view last_prompt) {
  if (new_turns.empty()) return "";
  std::optional<Stamp> st;
  if (stamp != nullptr) {
    st = Stamp{stamp->ArtifactID, stamp->BranchID, stamp->TurnsHash, stamp->TurnCount,
               stamp->TurnCount > 0};
  }
  std::string out;
  std::string parent(parent_uuid);
  for (size_t k = 0; k < new_turns.size(); ++k) {
    const int64_t index = first_index + static_cast<int64_t>(k);
    std::string uuid = DeterministicUUID(session_id, index);
    JsonValue row = ClaudeTurnRow(new_turns[k].Role, new_turns[k].Text, uuid, parent, index,
                                  session_id, cwd, base);
    if (st) AddStamp(row, *st);
    out += EncodeClaudeRow(std::move(row)) + "\n";
    parent = uuid;
  }
  JsonValue closing = ClosingRow(last_prompt, parent, session_id);
  if (st) AddStamp(closing, *st);
  out += EncodeClaudeRow(std::move(closing)) + "\n";
  return out;
}

namespace {

struct StampRow {
  std::string Type;
  std::string SessionId;
  std::string TorvelinThreadId;
  std::string TorvelinBranchId;
  std::string TorvelinTurnsHash;
  int64_t TorvelinTurnCount = 0;
  static constexpr auto Fields() {
    using base::Field;
    using R = StampRow;
    return std::tuple{Field("type", &R::Type),
                      Field("sessionId", &R::SessionId),
                      Field("torvelinThreadId", &R::TorvelinThreadId),
                      Field("torvelinBranchId", &R::TorvelinBranchId),
                      Field("torvelinTurnsHash", &R::TorvelinTurnsHash),
                      Field("torvelinTurnCount", &R::TorvelinTurnCount)};
  }
};

}  // namespace

// The first stamped row settles thread and branch; later disagreement does not change them but
// clears the generated flag. Without any stamp, the first session ID found serves as the thread on
// main, and nullopt means that there was neither.
std::optional<ThreadRef> ClaudeSessionThreadRef(std::string_view bytes) {
  bool seen = false, generated = true, hash_set = false;
  std::string artifact, branch, hash;
  int64_t count = 0, stamped_turn_rows = 0;
  ForEachSessionLine(bytes, [&](std::string_view line) {
    StampRow row;
    // A true result is a decoding error: the line is skipped, but the file no longer counts as
    // purely generated.
    if (base::DecodeJson(line, &row, RowReadOptions())) {
      generated = false;
      return;
    }
    if (row.TorvelinThreadId.empty()) {
      // Unstamped rows of these two types are tolerated; any other unstamped row shows that the
      // file holds more than the generated snapshot.
      if (row.Type != "ai-title" && row.Type != "mode") generated = false;
      return;
    }
    const std::string row_branch = NormalizeClaudeBranchID(row.TorvelinBranchId);
    if (!seen) {
      seen = true;
      artifact = row.TorvelinThreadId;
      branch = row_branch;
    } else if (row.TorvelinThreadId != artifact || row_branch != branch) {
      generated = false;
    }
    // Rows from successive writes carry different counts, and the largest one wins together with
    // its hash: stamps of 3 and then 5 leave 5. A smaller count is no conflict, but two different
    // hashes for the same count are.
    if (row.TorvelinTurnCount > count) {
      count = row.TorvelinTurnCount;
      hash = row.TorvelinTurnsHash;
      hash_set = true;
    } else if (row.TorvelinTurnCount == count && !row.TorvelinTurnsHash.empty() && !hash.empty() &&
               row.TorvelinTurnsHash != hash) {
      generated = false;
    }
    if (row.Type == "user" || row.Type == "assistant") ++stamped_turn_rows;
  });
  ThreadRef ref;
  if (seen) {
    ref.ArtifactID = artifact;
    ref.BranchID = branch;
    // The stamped count is trusted only if it covers the stamped turn rows actually present. With
    // a count of 4 and five such rows, the result is 5 without a hash, as the hash describes only
    // 4 turns.
    if (count < stamped_turn_rows || !hash_set) {
      ref.MaterializedTurnCount = static_cast<int>(stamped_turn_rows);
    } else {
      ref.MaterializedTurnCount = static_cast<int>(count);
      ref.MaterializedTurnsHash = hash;
    }
    ref.GeneratedSnapshot = generated;
    return ref;
  }
  std::string session = ClaudeSessionThreadID(bytes);
  if (session.empty()) return std::nullopt;
  ref.ArtifactID = session;
  ref.BranchID = "main";
  return ref;
}

std::string ClaudeSessionThreadID(std::string_view bytes) {
  std::string found;
  ForEachSessionLine(bytes, [&](std::string_view line) {
    // Later lines are still visited but ignored, so the first non-empty session ID stands.
    // Undecodable lines and empty IDs let the search go on.
    if (!found.empty()) return;
    struct IDRow {
      std::string SessionId;
      static constexpr auto Fields() {
        return std::tuple{base::Field("sessionId", &IDRow::SessionId)};
      }
    } row;
    if (base::DecodeJson(line, &row, RowReadOptions())) return;
    found = row.SessionId;
  });
  return found;
}

}  // namespace torvelin::adapter::claudecode
