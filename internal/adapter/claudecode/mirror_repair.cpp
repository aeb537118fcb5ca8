/*
 * Rebuilds a Claude Code session file whose rows no longer form the expected chain, without losing
 * rows or overwriting concurrent appends. claudeMirrorRowsContained checks that the file holds
 * nothing beyond the known turns and sorts its rows; its turn ids and bridge rows are the input
 * that claudeRebuildUUIDs and claudeChainRows take to produce the new rows.
 * repairForkedClaudeMirror then keeps a copy of the old bytes, replaces the content in place and
 * reads it back. The policy methods on Adapter decide whether a given path may be repaired at all.
 */
#include "internal/adapter/claudecode/mirror_repair.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "internal/adapter/claudecode/claudecode.h"
#include "internal/adapter/claudecode/row_codec.h"
#include "internal/atomicfile/write_file.h"
#include "internal/base/encoding.h"
#include "internal/base/file_util.h"
#include "internal/base/hash.h"
#include "internal/base/json.h"
#include "internal/base/paths.h"
#include "internal/base/text.h"

namespace torvelin::adapter::claudecode {
namespace fp = base::filepath;

namespace {

// The content a row shows: its own "content", else its message's.
const base::RawJSON& rowContent(const claudeMirrorRow& row) {
  // Static because the function returns a reference; the other results refer into row, which must
  // outlive them.
  static const base::RawJSON kNone;
  if (!row.Content.empty()) return row.Content;
  return row.Message ? row.Message->Content : kNone;
}

// The first non-blank byte tells the JSON kind, '"' for a string and '[' for an array. Blank input
// gives '\0', which matches neither.
char firstByte(std::string_view json) {
  std::string_view t = base::TrimSpace(json);
  return t.empty() ? '\0' : t.front();
}

std::optional<std::vector<claudeMirrorBlock>> blocksOf(const base::RawJSON& content) {
  if (firstByte(content.bytes) != '[') return std::nullopt;
  std::vector<claudeMirrorBlock> blocks;
  // DecodeJson returns an error, so true means failure. An empty array still gives an engaged,
  // empty vector, which callers have to test for.
  if (base::DecodeJson(content.bytes, &blocks)) return std::nullopt;
  return blocks;
}

base::RawJSON rawText(const std::string& s) {
  std::string out;
  base::AppendJsonString(out, s);
  return base::RawJSON{std::move(out)};
}

// Claude Code reads a row's keys exactly as spelled, the row decoder without regard to case. A
// row whose "uuid" or "parentUuid" is spelled otherwise, or given twice, would be chained by
// one id here and read by another there, so it is no row to re-chain.
bool ambiguousChainKeys(std::string_view line) {
  auto v = base::ParseJson(line);
  // Only the top-level keys are looked at; a "uuid" inside "message" does not take part in the
  // chain.
  if (!v || !v->IsObject()) return false;
  int uuid = 0, parent = 0;
  for (const auto& m : v->Members()) {
    // A single exact "uuid" raises the count to 1 and passes. "UUID" is caught by its spelling,
    // and a second "uuid" by the count of 2.
    if (base::EqualFold(m.key, "uuid") && (m.key != "uuid" || ++uuid > 1)) return true;
    if (base::EqualFold(m.key, "parentUuid") && (m.key != "parentUuid" || ++parent > 1)) {
      return true;
    }
  }
  return false;
}

}  // namespace

// Sixteen hex digits, 64 bits of the SHA-256: short enough for file and folder names, and used for
// naming only.
std::string claudeShortHash(std::string_view data) { return base::Sha256Hex(data).substr(0, 16); }

// ---- row tests ----------------------------------------------------------------------------------

std::optional<std::string> claudeMirrorRowText(const claudeMirrorRow& row) {
  // Gives the row's plain text, or nullopt when text alone cannot represent the row: no content,
  // undecodable content, an empty array or any block that is not "text". Blocks "a", "", "b" give
  // "a\n\nb", as empty ones are skipped. Blocks that are all empty give an empty string, not
  // nullopt.
  const base::RawJSON& content = rowContent(row);
  if (content.empty()) return std::nullopt;
  if (firstByte(content.bytes) == '"') {
    std::string text;
    if (base::DecodeJson(content.bytes, &text)) return std::nullopt;
    return text;
  }
  auto blocks = blocksOf(content);
  if (!blocks || blocks->empty()) return std::nullopt;
  std::string text;
  for (const auto& b : *blocks) {
    if (b.Type != "text") return std::nullopt;
    if (b.Text.empty()) continue;
    if (!text.empty()) text += "\n\n";
    text += b.Text;
  }
  return text;
}

// Recognises assistant rows that stand for no turn: those of the "<synthetic>" model and those
// made up solely of thinking blocks with no thinking text. Such rows can be kept as bridges
// instead of stopping the repair.
bool claudeNonContentConversationalRow(const claudeMirrorRow& row) {
  if (row.Type != "assistant") return false;
  if (row.Message && row.Message->Model == "<synthetic>") return true;
  auto blocks = blocksOf(rowContent(row));
  // all_of is true for an empty range, so a row without blocks has to be turned away first.
  if (!blocks || blocks->empty()) return false;
  return std::all_of(blocks->begin(), blocks->end(),
                     [](const auto& b) { return b.Type == "thinking" && b.Thinking.empty(); });
}

std::vector<tcf::ConversationEvent> claudeRowCanonicalEvents(std::string_view line) {
  std::string text(line);
  // Puts back the line ending the caller cut off, so the encoder sees one complete row of a
  // session file.
  text += '\n';
  return encodeCanonicalInto(text, 0, {}).first.events;
}

// Tests whether the file's conversation rows are a subsequence of turns, and sorts out all other
// rows. With turns A, B, C a file holding A, C is contained, with turnIDs 0 and 2 set and B left
// to be rebuilt; a file holding C, A is not, because the search for A starts behind C. One row
// that cannot be accounted for declines the whole file.
claudeContainment claudeMirrorRowsContained(std::string_view bytes,
                                            const std::vector<tcf::TextTurn>& turns) {
  claudeContainment out;
  auto decline = [&out](const char* reason) {
    // Starts from a blank result, so a declined file does not carry half-collected ids or rows.
    out = claudeContainment{};
    out.reason = reason;
    return out;
  };
  if (bytes.empty()) return decline(DeclineGraphMalformed);
  // A last row without its newline may still be in the middle of being written. The check also
  // guarantees that the find in the loop below succeeds for every row.
  if (bytes.back() != '\n') return decline(DeclineRace);
  size_t cursor = 0;
  int last_matched = -1;
  for (size_t pos = 0; pos < bytes.size();) {
    size_t nl = bytes.find('\n', pos);
    std::string_view line = base::TrimSpace(bytes.substr(pos, nl - pos));
    pos = nl + 1;
    if (line.empty()) continue;
    claudeMirrorRow row;
    if (base::DecodeJson(line, &row) || ambiguousChainKeys(line)) {
      return decline(DeclineGraphMalformed);
    }
    if (row.Type == "user" || row.Type == "assistant") {
      // A sidechain row is not part of the main conversation that turns describes, so the file is
      // declined.
      if (row.IsSidechain) return decline(DeclineMirrorDiverged);
      auto events = claudeRowCanonicalEvents(line);
      auto row_turns = tcf::ExtractTextTurns(events);
      // One row has one uuid and so cannot stand for two turns.
      if (row_turns.size() > 1) return decline(DeclineGraphMalformed);
      if (row_turns.size() == 1) {
        auto text = claudeMirrorRowText(row);
        // The row's own text must equal the turn taken from it. A row with something besides text
        // yields nullopt here and declines, as rebuilding it from the turn would drop that part.
        if (!text || base::TrimSpace(*text) != row_turns[0].Text) {
          return decline(DeclineMirrorDiverged);
        }
        // Takes the earliest match at or after the cursor, which leaves the most turns for later
        // rows. With turns "ok", "x", "ok" of alternating roles, two user rows "ok" match 0 and
        // then 2.
        size_t k = cursor;
        while (k < turns.size() &&
               !(turns[k].Role == row_turns[0].Role && turns[k].Text == row_turns[0].Text)) {
          ++k;
        }
        if (k >= turns.size()) return decline(DeclineMirrorDiverged);
        // A matched row without a uuid still counts as contained; its turn simply gets a generated
        // id later.
        if (!row.UUID.empty()) out.turnIDs[static_cast<int>(k)] = row.UUID;
        last_matched = static_cast<int>(k);
        cursor = k + 1;
        continue;
      }
      if (!claudeNonContentConversationalRow(row)) return decline(DeclineMirrorDiverged);
      // last_matched records the turn the row followed, -1 when it came before the first one, so
      // it can be put back at the same place.
      if (!row.UUID.empty()) out.bridges.push_back({std::string(line), row.UUID, last_matched});
      continue;
    }
    // A row of another type that has a uuid may be the parent of a later row, so it has to be
    // chained along with the turns.
    if (!row.UUID.empty()) {
      out.bridges.push_back({std::string(line), row.UUID, last_matched});
      continue;
    }
    // These rows are dropped without declining the file: they are neither chained nor kept.
    if (row.Type == "last-prompt") continue;
    // Rows without a uuid stand outside the chain and are kept byte for byte, apart from
    // surrounding blanks.
    out.keptRows.emplace_back(line);
    if (!row.TorvelinThreadID.empty()) out.keptRowStamped = true;
  }
  out.contained = true;
  return out;
}

// Returns count distinct ids, none shared with a bridge. With count 3 and turn_ids {0: a, 2: c}
// the result is a, a generated id, c. Rows that were already in the file keep their ids this way,
// and the same input gives the same result as long as deterministic_uuid does.
std::vector<std::string> claudeRebuildUUIDs(
    const std::function<std::string(std::string_view, int)>& deterministic_uuid,
    std::string_view seed, int count, const std::map<int, std::string>& turn_ids,
    const std::vector<claudeBridgeRow>& bridges) {
  if (count <= 0) return {};
  std::set<std::string> taken;
  for (const auto& b : bridges) taken.insert(b.uuid);
  std::vector<std::string> ids(static_cast<size_t>(count));
  // All existing ids are placed before any is generated, so a generated id for turn 0 cannot take
  // one that belongs to turn 2. An id that repeats or belongs to a bridge is passed over, and its
  // turn gets a generated one.
  for (const auto& [index, id] : turn_ids) {
    if (index < 0 || index >= count || id.empty() || taken.contains(id)) continue;
    ids[static_cast<size_t>(index)] = id;
    taken.insert(id);
  }
  for (int i = 0; i < count; ++i) {
    std::string& id = ids[static_cast<size_t>(i)];
    if (!id.empty()) continue;
    id = deterministic_uuid(seed, i);
    // On a collision the seed changes to "seed:rebuild:1", then ":2" and so on. The loop relies on
    // deterministic_uuid giving new ids for new seeds.
    for (int n = 1; taken.contains(id); ++n) {
      id = deterministic_uuid(fmt::format("{}:rebuild:{}", seed, n), i);
    }
    taken.insert(id);
  }
  return ids;
}

std::optional<std::string> reparentClaudeRow(std::string_view line, const std::string& parent) {
  // A JSON null is no object to set a key in, so it is refused before decoding.
  if (base::TrimSpace(line) == "null") return std::nullopt;
  // Values stay raw JSON, so all except parentUuid keep their exact text; the keys come out in the
  // map's byte order.
  std::map<std::string, base::RawJSON> obj;
  if (base::DecodeJson(line, &obj)) return std::nullopt;
  // An empty parent marks the root of the chain and is written as null, not as an empty string.
  obj["parentUuid"] = parent.empty() ? base::RawJSON{"null"} : rawText(parent);
  auto encoded = base::EncodeJson(obj);
  if (!encoded) return std::nullopt;
  return *encoded;
}

// Strings turns and bridges into one line of parents. With turns t0, t1 and a bridge b after turn
// 0, the rows are t0 with a null parent, b with parent t0 and t1 with parent b, and the leaf is
// t1. One row that cannot be built or encoded gives up the whole chain.
std::optional<claudeChain> claudeChainRows(const std::vector<std::string>& turn_ids,
                                           const std::vector<claudeBridgeRow>& bridges,
                                           const claudeRowBuilder& build) {
  std::map<int, std::vector<const claudeBridgeRow*>> groups;
  // Holds pointers into bridges, which must not change during the call. Bridges after the same
  // turn keep their order in the file.
  for (const auto& b : bridges) groups[b.afterTurn].push_back(&b);
  claudeChain chain;
  auto place_bridges = [&](int group) {
    auto it = groups.find(group);
    if (it == groups.end()) return true;
    for (const auto* b : it->second) {
      auto row = reparentClaudeRow(b->line, chain.leaf);
      if (!row) return false;
      chain.rows.push_back(std::move(*row));
      chain.leaf = b->uuid;
    }
    return true;
  };
  // Group -1 holds the bridges that stood before the first matched turn; the first of them becomes
  // the root.
  if (!place_bridges(-1)) return std::nullopt;
  for (size_t k = 0; k < turn_ids.size(); ++k) {
    auto row = build(static_cast<int>(k), chain.leaf);
    if (!row) return std::nullopt;
    // Rows this system writes carry their keys in byte order.
    std::sort(row->Members().begin(), row->Members().end(),
              [](const auto& a, const auto& b) { return a.key < b.key; });
    auto encoded = base::EncodeJson(*row);
    if (!encoded) return std::nullopt;
    chain.rows.push_back(std::move(*encoded));
    // The next row's parent is taken from turn_ids, so build has to give row k that same uuid or
    // the chain would point at an id no row has.
    chain.leaf = turn_ids[k];
    if (!place_bridges(static_cast<int>(k))) return std::nullopt;
  }
  return chain;
}

// ---- file operations ----------------------------------------------------------------------------

base::Error restoreClaudeSessionBytes(platform::File& file, std::string_view previous,
                                      const base::Error& cause) {
  base::Error step;
  // Each step runs only if the one before it succeeded. The truncation clears whatever part of the
  // failed write is there, which could otherwise remain behind the restored bytes.
  if (auto pos = file.Seek(0, SEEK_SET); !pos) {
    step = pos.error();
  } else if (::ftruncate(file.fd(), 0) != 0) {
    step = base::PathError("truncate", file.name(), errno);
  } else if (auto err = file.Write(previous)) {
    step = err;
  } else if (auto err = file.Sync()) {
    step = err;
  }
  // The outcome is an error either way: a restored file still means that the rewrite failed. If
  // restoring fails as well, both errors are reported.
  if (!step) return cause;
  return base::Join({cause, step});
}

// Replaces the file's content only if the path still names the examined file with the expected
// bytes. It writes in place and not through a rename, so the file keeps its identity and a process
// that has it open goes on appending to the same file. A lost race is a result with raced set, not
// an error; errors are for failed system calls.
base::Result<claudeRewriteResult> rewriteClaudeSessionIfSnapshotCurrent(
    const std::string& path, std::string_view expected, const platform::FileInfo& expected_info,
    std::string_view replacement) {
  const claudeRewriteResult kRaced{false, true};
  // Opened without O_TRUNC, so the content stays until the checks have passed. O_NOFOLLOW makes a
  // symlink at the path an error.
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return kRaced;
    return std::unexpected(base::PathError("open", path, errno));
  }
  platform::File file(platform::UniqueFd(fd), path);
  // Every way out closes the file; a close failure is the result when nothing else failed.
  auto finish = [&file](base::Result<claudeRewriteResult> r) -> base::Result<claudeRewriteResult> {
    base::Error close_err = file.Close();
    if (r && close_err) return std::unexpected(close_err);
    return r;
  };
  // The open file and the path, looked at together: nullopt when the path is gone.
  struct Look {
    platform::FileInfo handle, path;
  };
  auto look = [&]() -> base::Result<std::optional<Look>> {
    // Three outcomes need telling apart: a failed call is an error, a vanished path an empty
    // optional, and otherwise both views are returned.
    auto h = file.Stat();
    if (!h) return std::unexpected(h.error());
    auto p = platform::Lstat(path);
    if (!p) {
      if (base::Is(p.error(), base::ErrNotExist)) return std::optional<Look>();
      return std::unexpected(p.error());
    }
    return std::optional<Look>(Look{*h, *p});
  };

  auto l1 = look();
  if (!l1) return finish(std::unexpected(l1.error()));
  if (!*l1) return finish(kRaced);
  const Look first = **l1;
  // Compares identity and size before reading, so an obvious mismatch is settled cheaply. The
  // handle must be the examined file, and the path must still lead to it.
  if (!expected_info.SameNode(first.handle) || !first.handle.SameNode(first.path) ||
      first.handle.size != first.path.size ||
      static_cast<std::int64_t>(expected.size()) != first.handle.size) {
    return finish(kRaced);
  }
  if (auto pos = file.Seek(0, SEEK_SET); !pos) return finish(std::unexpected(pos.error()));
  auto current = platform::ReadAll(file);
  if (!current) return finish(std::unexpected(current.error()));
  auto l2 = look();
  if (!l2) return finish(std::unexpected(l2.error()));
  if (!*l2) return finish(kRaced);
  const Look second = **l2;
  // The full byte comparison decides. The second look also shows whether the path was replaced or
  // the file grew while it was being read.
  if (!first.handle.SameNode(second.handle) || !second.path.SameNode(second.handle) ||
      static_cast<std::int64_t>(current->size()) != second.handle.size || *current != expected) {
    return finish(kRaced);
  }
  // Claude Code appends to a session whenever it likes. One more look right before the
  // truncation narrows the window in which a row appended after the content check would be
  // lost to the gap between this look and the truncation; a change seen here declines.
  auto l3 = look();
  if (!l3) return finish(std::unexpected(l3.error()));
  if (!*l3) return finish(kRaced);
  const Look last = **l3;
  // The modification time catches a change that left the size the same, which the two size tests
  // would not notice.
  if (!second.handle.SameNode(last.handle) || !last.path.SameNode(last.handle) ||
      last.handle.size != second.handle.size || last.path.size != second.handle.size ||
      last.handle.mtime_ns != second.handle.mtime_ns) {
    return finish(kRaced);
  }
  if (::ftruncate(file.fd(), 0) != 0) {
    return finish(std::unexpected(base::PathError("truncate", path, errno)));
  }
  base::Error write_err;
  if (auto pos = file.Seek(0, SEEK_SET); !pos) {
    write_err = pos.error();
  } else if (auto err = file.Write(replacement)) {
    write_err = err;
  } else if (auto err = file.Sync()) {
    write_err = err;
  }
  if (write_err) {
    // The bytes read a moment ago, already found equal to expected, are put back, so a failed
    // write does not leave a truncated session.
    return finish(std::unexpected(restoreClaudeSessionBytes(file, *current, write_err)));
  }
  auto l4 = look();
  if (!l4) return finish(std::unexpected(l4.error()));
  // kRaced says written = false although bytes went out: they are in a file that the path no
  // longer names.
  if (!*l4) return finish(kRaced);
  const Look after = **l4;
  if (!after.handle.SameNode(last.handle) || !after.path.SameNode(last.handle)) {
    return finish(kRaced);
  }
  // A row appended after the truncation lands behind the new content and is kept; the result
  // is then not the file that was meant, which the caller must not take for a repair.
  if (after.handle.size != static_cast<std::int64_t>(replacement.size())) {
    return finish(claudeRewriteResult{true, true});
  }
  return finish(claudeRewriteResult{true, false});
}

// Keeps a copy of the bytes about to be replaced. The content hash in the name gives different
// contents different files, so repeated repairs add copies instead of overwriting one. An empty
// dir means no copy is wanted and counts as success.
base::Error writeClaudeMirrorPreimage(const std::string& dir, const std::string& session_id,
                                      const std::string& label, std::string_view bytes) {
  if (dir.empty()) return {};
  if (auto err = base::MkdirAll(dir, 0700)) return err;
  const std::string name = fmt::format("{}-{}.{}.jsonl", session_id, claudeShortHash(bytes), label);
  const std::string path = fp::Join({dir, name});
  if (platform::Lstat(path)) return {};  // the same bytes are kept already
  return atomicfile::WriteFile(path, bytes, 0644);
}

// Returns true only when the rewritten file was read back and matched the request. False covers
// both a path that was left alone and one whose final state could not be confirmed, so a caller
// must not read it as "unchanged".
base::Result<bool> repairForkedClaudeMirror(const claudeSessionServices& svc,
                                            const std::string& path, std::string_view examined,
                                            const platform::FileInfo& examined_info,
                                            const std::string& session_id,
                                            const claudeForkedRepairRequest& req) {
  const claudeRepairPolicy& policy = req.policy;
  // The policy has to name exactly this path; one made for another file, or the default one,
  // changes nothing.
  if (!policy.forkedMirror || policy.forkedMirrorPath.empty() ||
      fp::Clean(policy.forkedMirrorPath) != fp::Clean(path)) {
    return false;
  }
  if (!svc.readSnapshot || !svc.sessionMatches) return false;
  auto snap = svc.readSnapshot(path);
  if (!snap) return std::unexpected(snap.error());
  // The decision to repair was made on the examined bytes. If the file is another one now or has
  // changed since, that decision no longer applies.
  if (!snap->exists || snap->raced || !snap->info.SameNode(examined_info) ||
      snap->bytes != examined) {
    return false;
  }
  // Comes before the rewrite, and a failure here stops the repair, so the content is not replaced
  // without its copy on disk.
  if (auto err = writeClaudeMirrorPreimage(policy.preimageDir, session_id, "forked", snap->bytes)) {
    return std::unexpected(err);
  }
  auto rewrite = rewriteClaudeSessionIfSnapshotCurrent(path, snap->bytes, snap->info, req.newBytes);
  if (!rewrite) return std::unexpected(rewrite.error());
  // A row appended behind the new content sets written and raced together; that file is not the
  // one that was meant, so it does not count as repaired.
  if (!rewrite->written || rewrite->raced) return false;
  auto again = svc.readSnapshot(path);
  if (!again) return std::unexpected(again.error());
  // The in-place rewrite keeps the file's identity, so a different node here means that somebody
  // else replaced it.
  if (!again->exists || again->raced || !again->info.SameNode(examined_info)) return false;
  return svc.sessionMatches(again->bytes, req.turns, session_id, req.artifactID, req.branchID);
}

// ---- policies -----------------------------------------------------------------------------------

std::string Adapter::mirrorPreimageDir(const std::string& artifact_id) const {
  // The artifact id is hashed, so the folder name is 16 hex digits whatever characters the id
  // contains. Both policy methods check for an empty HomeDir before they get here.
  return fp::Join(
      {HomeDir, ".torvelin", "quarantine", "claude-conversations", claudeShortHash(artifact_id)});
}

// Allows a repair only for a session that is neither native by source nor by identity and whose
// target is its default synced path. Otherwise the default policy comes back, which
// repairForkedClaudeMirror answers with false.
claudeRepairPolicy Adapter::mirrorRepairPolicy(const std::string& artifact_id,
                                               const claudeRepairPlan& plan) const {
  if (!RepairForkedMirrors || HomeDir.empty() || plan.nativeSource || plan.nativeIdentity ||
      plan.targetPath.empty() || plan.defaultSyncedPath.empty() ||
      fp::Clean(plan.targetPath) != fp::Clean(plan.defaultSyncedPath)) {
    return {};
  }
  claudeRepairPolicy p;
  p.forkedMirror = true;
  p.forkedMirrorPath = plan.defaultSyncedPath;
  p.preimageDir = mirrorPreimageDir(artifact_id);
  return p;
}

// The reverse case: source and identity must both be native, so one plan cannot get a filled
// policy from both methods. It sets nativeSession and not forkedMirror, so
// repairForkedClaudeMirror does not act on it.
claudeRepairPolicy Adapter::nativeRepairPolicy(const std::string& artifact_id,
                                               const claudeRepairPlan& plan) const {
  if (!RepairForkedMirrors || HomeDir.empty() || !plan.nativeSource || !plan.nativeIdentity ||
      plan.targetPath.empty() || !SessionServices.localSourcePath) {
    return {};
  }
  auto local = SessionServices.localSourcePath(plan.targetPath);
  // The target must be its own local source. If the lookup gives nothing or another path, the
  // repair stays off.
  if (!local || fp::Clean(*local) != fp::Clean(plan.targetPath)) return {};
  claudeRepairPolicy p;
  p.nativeSession = true;
  p.nativeSessionPath = plan.targetPath;
  p.preimageDir = mirrorPreimageDir(artifact_id);
  return p;
}

}  // namespace torvelin::adapter::claudecode
