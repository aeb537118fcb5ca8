/*
 * Lets the repair code run in tests against real files with predictable rows and ids. Services()
 * bundles the four functions into the table the repairs call: a repair reads through ReadSnapshot,
 * judges the bytes with ParseVisibleLeaf, builds rows with DeterministicUUID and TurnRow, and
 * reads again to check. The functions share no state, so a test can work out the expected ids and
 * rows by calling them directly.
 */
#pragma once
// Stand-ins for the session writer's pieces the repairs call through claudeSessionServices, for
// the repair tests: snapshot reads, the visible chain, turn rows and derived row ids, each built
// from its description and nothing more.

#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <set>

#include "internal/adapter/claudecode/mirror_repair.h"
#include "internal/base/encoding.h"
#include "internal/base/hash.h"
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/platform/file.h"

namespace torvelin::adapter::claudecode::testutil {

// Hashes "seed#index" and cuts the first 32 hex digits into groups of 8, 4, 4, 4 and 12. Only the
// shape is that of a UUID; no version bits are set.
inline std::string DeterministicUUID(std::string_view seed, int index) {
  std::string h = base::Sha256Hex(std::string(seed) + "#" + std::to_string(index)).substr(0, 32);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) +
         "-" + h.substr(20, 12);
}

// Three outcomes are kept apart: a missing file gives exists false without an error, a file that
// changed meanwhile gives raced, and other failures give an error.
inline base::Result<claudeSessionSnapshot> ReadSnapshot(const std::string& path) {
  claudeSessionSnapshot s;
  auto first = platform::Lstat(path);
  if (!first) {
    if (base::Is(first.error(), base::ErrNotExist)) return s;
    return std::unexpected(first.error());
  }
  if (!first->IsRegular()) {
    return std::unexpected(
        base::Errorf("claudecode: refusing non-regular session path {}", base::Quote(path)));
  }
  // The path was a regular file a moment ago, so a failed open, for example because it vanished or
  // became a symbolic link, is reported as a race.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    s.raced = true;
    return s;
  }
  platform::File f(platform::UniqueFd(fd), path);
  // The order matters: the two handle stats bracket the read, and the final Lstat shows whether
  // the path still names the same file.
  auto h1 = f.Stat();
  auto bytes = platform::ReadAll(f);
  auto h2 = f.Stat();
  auto p = platform::Lstat(path);
  if (!h1 || !bytes || !h2) return std::unexpected(base::NewError("snapshot read failed"));
  // A file growing from 100 to 120 bytes during the read has differing sizes in h1 and h2 and
  // counts as raced.
  if (!p || !first->SameNode(*h1) || !h1->SameNode(*h2) || !h2->SameNode(*p) ||
      h1->size != h2->size || h2->size != p->size ||
      static_cast<std::int64_t>(bytes->size()) != h2->size) {
    s.raced = true;
    return s;
  }
  s.bytes = std::move(*bytes);
  s.info = *h2;
  // Set only after all checks, so a raced snapshot carries no bytes and exists stays false.
  s.exists = true;
  return s;
}

// The chain from the file's last row with a "uuid" back to the root through "parentUuid".
inline claudeVisibleLeaf ParseVisibleLeaf(std::string_view bytes) {
  claudeVisibleLeaf out;
  struct Row {
    std::string parent;
    std::optional<tcf::TextTurn> turn;
  };
  std::map<std::string, Row> rows;
  std::string last;
  for (size_t pos = 0; pos < bytes.size();) {
    size_t nl = bytes.find('\n', pos);
    // A last line without a line feed is still parsed; pos then passes the end and the loop stops.
    if (nl == std::string_view::npos) nl = bytes.size();
    std::string_view line = base::TrimSpace(bytes.substr(pos, nl - pos));
    pos = nl + 1;
    if (line.empty()) continue;
    auto v = base::ParseJson(line);
    if (!v || !v->IsObject()) {
      out.fault = "row_decode";
      return out;
    }
    const base::JsonValue* id = v->Find("uuid");
    // Rows without an id, such as the last-prompt row, are stepped over and cannot become the
    // leaf.
    if (!id || id->AsString().empty()) continue;
    Row r;
    if (const auto* p = v->Find("parentUuid")) r.parent = p->AsString();
    auto turns = tcf::ExtractTextTurns(claudeRowCanonicalEvents(line));
    if (!turns.empty()) {
      // Only a row's first text turn is used, so contentTurns counts rows that have text.
      r.turn = turns[0];
      ++out.contentTurns;
    }
    if (rows.contains(id->AsString())) {
      out.fault = "duplicate_uuid";
      return out;
    }
    rows[id->AsString()] = r;
    last = id->AsString();
  }
  out.leafID = last;
  std::set<std::string> seen;
  for (std::string cur = last; !cur.empty();) {
    // Ends a walk that would otherwise run forever, as when a names b as parent and b names a.
    if (!seen.insert(cur).second) {
      out.fault = "cycle";
      return out;
    }
    auto it = rows.find(cur);
    if (it == rows.end()) {
      out.fault = "missing_parent";
      return out;
    }
    // The walk runs from leaf to root, so each turn goes in front to restore reading order.
    if (it->second.turn) out.turns.insert(out.turns.begin(), *it->second.turn);
    cur = it->second.parent;
  }
  // With three content rows of which the chain reaches two, the counts differ and the file counts
  // as forked.
  out.forked = static_cast<int>(out.turns.size()) != out.contentTurns;
  return out;
}

// The row's own keys are added in byte order, from cwd to uuid. An assistant's text goes into a
// list with one text block, any other role's into a plain string.
inline std::optional<base::JsonValue> TurnRow(const std::string& role, const std::string& text,
                                              const std::string& id, const std::string& parent,
                                              int index, const std::string& session,
                                              const std::string& cwd, base::Time at) {
  using base::JsonValue;
  JsonValue message = JsonValue::Object();
  message.Add("role", JsonValue::String(role));
  if (role == "assistant") {
    JsonValue block = JsonValue::Object();
    block.Add("text", JsonValue::String(text));
    block.Add("type", JsonValue::String("text"));
    message.Add("content", JsonValue::Array({block}));
    message.Add("type", JsonValue::String("message"));
  } else {
    message.Add("content", JsonValue::String(text));
  }
  JsonValue row = JsonValue::Object();
  row.Add("cwd", JsonValue::String(cwd));
  row.Add("isSidechain", JsonValue::Bool(false));
  row.Add("message", message);
  // The first row of a chain has no parent and gets null instead of an empty string.
  row.Add("parentUuid", parent.empty() ? JsonValue() : JsonValue::String(parent));
  row.Add("sessionId", JsonValue::String(session));
  // Each turn is stamped index seconds after at, so index 2 on 12:00:00 gives 12:00:02.
  row.Add("timestamp",
          JsonValue::String(base::FormatRFC3339Nano(at.Add(std::chrono::seconds(index)).UTC())));
  row.Add("type", JsonValue::String(role));
  row.Add("uuid", JsonValue::String(id));
  return row;
}

// All four must be set, because repairDivergedNativeSession returns false when one is missing.
inline claudeSessionServices Services() {
  claudeSessionServices s;
  s.readSnapshot = ReadSnapshot;
  s.parseVisibleLeaf = ParseVisibleLeaf;
  s.turnRow = TurnRow;
  s.deterministicUUID = DeterministicUUID;
  return s;
}

}  // namespace torvelin::adapter::claudecode::testutil
