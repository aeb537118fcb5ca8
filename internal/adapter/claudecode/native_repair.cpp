// Repair of the user's own Claude Code session when it no longer agrees with the canonical
// branch it was imported into: rebuilt in place from the canonical turns, only when every content
// row is provably canonical, keeping the session's own row ids and non-text rows, unstamped.

#include <sys/stat.h>

#include "internal/adapter/claudecode/claudecode.h"
#include "internal/adapter/claudecode/mirror_repair.h"
#include "internal/adapter/claudecode/row_codec.h"
#include "internal/adapter/conversation_thread_ref.h"
#include "internal/base/json.h"
#include "internal/base/paths.h"
#include "internal/base/text.h"

namespace torvelin::adapter::claudecode {
namespace fp = base::filepath;

namespace {

// The codec's view of a whole file: first session id, stamp, and whether only white space
// follows the last row.
struct codecView {
  // The id the codec settled on for the file; callers compare it with the expected session id and
  // go no further on a mismatch.
  std::string sessionID;
  bool stamped = false;
  bool complete = false;
};

// Runs the codec from offset 0 with an empty starting state and keeps only its final state and the
// offset where it stopped. Anything but white space after that offset leaves complete false, and
// both callers then return false.
codecView viewOf(std::string_view bytes) {
  auto [st, end] = encodeCanonicalInto(bytes, 0, {});
  codecView v;
  v.sessionID = st.sessionID;
  v.stamped = st.hasExplicitThreadStamp;
  v.complete = base::TrimSpace(bytes.substr(static_cast<size_t>(end))).empty();
  return v;
}

// Line feeds turn into spaces before the trim, so "\nfix\nit\n" becomes "fix it".
std::string oneLineText(std::string_view text) {
  std::string s(text);
  for (char& c : s) {
    if (c == '\n') c = ' ';
  }
  return std::string(base::TrimSpace(s));
}

}  // namespace

// Builds the whole new file text: the kept rows, then the chained turn rows, then one last-prompt
// row. An empty result means nothing could be built, so it must never be written out as a file.
std::string transcodeClaudeNativeSession(const claudeSessionServices& svc,
                                         const std::vector<std::string>& kept_rows,
                                         const std::vector<tcf::TextTurn>& turns,
                                         const std::vector<std::string>& row_ids,
                                         const std::vector<claudeBridgeRow>& bridges,
                                         const std::string& session_id, const std::string& cwd,
                                         base::Time activity) {
  if (turns.empty() || !svc.turnRow || !svc.deterministicUUID) return "";
  std::vector<std::string> ids(turns.size());
  // The given ids count only when there is exactly one slot per turn, since they are matched by
  // index. With ids {"x", "", "z"} for three turns only index 1 is derived; with two ids for three
  // turns all three are.
  const bool own_ids = row_ids.size() == turns.size();
  for (size_t j = 0; j < turns.size(); ++j) {
    ids[j] = own_ids && !row_ids[j].empty()
                 ? row_ids[j]
                 : svc.deterministicUUID(session_id, static_cast<int>(j));
  }
  // The ids must be complete before this call, because the callback reads them by index while
  // claudeChainRows decides each row's parent.
  auto chain = claudeChainRows(ids, bridges, [&](int k, const std::string& parent) {
    const auto& t = turns[static_cast<size_t>(k)];
    return svc.turnRow(t.Role, t.Text, ids[static_cast<size_t>(k)], parent, k, session_id, cwd,
                       activity);
  });
  if (!chain) return "";
  std::string last_prompt;
  // The last user turn wins; without one the prompt stays empty and the last-prompt row is still
  // written.
  for (const auto& t : turns) {
    if (t.Role == "user") last_prompt = t.Text;
  }
  // Keys in this order are also byte order, as every row this system writes.
  std::string tail = "{\"lastPrompt\":";
  base::AppendJsonString(tail, oneLineText(last_prompt));
  tail += ",\"leafUuid\":";
  // The prompt row points at the end of the chain just built, so it has to be composed after the
  // chain.
  base::AppendJsonString(tail, chain->leaf);
  tail += ",\"sessionId\":";
  base::AppendJsonString(tail, session_id);
  tail += ",\"type\":\"last-prompt\"}";
  std::string out;
  for (const auto& r : kept_rows) out += r + "\n";
  for (const auto& r : chain->rows) out += r + "\n";
  out += tail + "\n";
  return out;
}

// Decides whether bytes are this session's unstamped file showing exactly these turns. It is also
// the last check after a rewrite, so a condition tightened here makes finished repairs report
// false.
bool claudeNativeSessionMatches(const claudeSessionServices& svc, std::string_view bytes,
                                const std::vector<tcf::TextTurn>& turns,
                                const std::string& session_id) {
  if (session_id.empty() || !svc.parseVisibleLeaf) return false;
  codecView v = viewOf(bytes);
  if (!v.complete || v.stamped || v.sessionID != session_id) return false;
  claudeVisibleLeaf leaf = svc.parseVisibleLeaf(bytes);
  // Counts must agree as well as text: three visible turns against contentTurns of 4 is no match,
  // even if those three equal the canonical ones.
  if (!leaf.fault.empty() || leaf.forked ||
      static_cast<int>(leaf.turns.size()) != leaf.contentTurns) {
    return false;
  }
  return leaf.turns == turns;
}

// A refusal holds only while size, modification time, plan hash and session id are all unchanged.
// A difference in one of them lets the repair be tried again.
bool Adapter::nativeRepairRefused(const std::string& path, std::int64_t size, std::int64_t mod_time,
                                  const std::string& plan_hash, const std::string& session_id) {
  std::lock_guard lock(nativeRepairMu_);
  auto it = nativeRepairRefusals_.find(path);
  if (it == nativeRepairRefusals_.end()) return false;
  const nativeRepairVerdict& v = it->second;
  return v.size == size && v.modTime == mod_time && v.planHash == plan_hash &&
         v.sessionID == session_id;
}

void Adapter::rememberNativeRepairRefusal(const std::string& path, std::int64_t size,
                                          std::int64_t mod_time, const std::string& plan_hash,
                                          const std::string& session_id) {
  std::lock_guard lock(nativeRepairMu_);
  // One verdict is kept per path, so a newer refusal replaces the older one.
  nativeRepairRefusals_[path] = nativeRepairVerdict{size, mod_time, plan_hash, session_id};
}

// True means the file was rewritten and, read again, shows the canonical turns. False covers both
// "nothing to do" and "not repaired"; errors come from reading, saving the preimage or rewriting.
base::Result<bool> Adapter::repairDivergedNativeSession(const std::string& path,
                                                        const std::vector<tcf::TextTurn>& turns,
                                                        const std::string& session_id,
                                                        const claudeNativeRepairRequest& req) {
  const claudeRepairPolicy& policy = req.policy;
  // Paths are compared after cleaning, so "/a/./b" and "/a/b" are the same session file.
  if (!policy.nativeSession || policy.nativeSessionPath.empty() ||
      fp::Clean(policy.nativeSessionPath) != fp::Clean(path) || turns.empty() ||
      session_id.empty()) {
    return false;
  }
  const claudeSessionServices& svc = SessionServices;
  if (!svc.readSnapshot || !svc.parseVisibleLeaf || !svc.turnRow || !svc.deterministicUUID) {
    return false;
  }
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0 ||
      st.st_size > kNativeRepairMaxBytes) {
    return false;
  }
  const std::int64_t size = st.st_size;
  // Whole nanoseconds: 5 s and 7 ns give 5000000007. Size and time are taken before the snapshot,
  // so if the file changes in between, a remembered refusal carries the old stamp and does not
  // block the next look.
  const std::int64_t mod_time =
      static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  const std::string plan_hash = ConversationTurnsHash(turns);
  if (nativeRepairRefused(path, size, mod_time, plan_hash, session_id)) return false;
  // For findings that stand as long as these bytes and this plan do. Passing states, such as a
  // race or an unfinished row, return a plain false and are not remembered.
  auto refuse = [&] {
    rememberNativeRepairRefusal(path, size, mod_time, plan_hash, session_id);
    return false;
  };

  auto snap = svc.readSnapshot(path);
  if (!snap) return std::unexpected(snap.error());
  if (!snap->exists || snap->raced || snap->bytes.empty()) return false;
  const codecView view = viewOf(snap->bytes);
  if (!view.complete) return false;  // a row still being written: look again later
  if (view.stamped || view.sessionID != session_id) return refuse();

  // Kept rows are copied unchanged into the new text, so a stamped one would bring its stamp into
  // a file that must stay unstamped.
  claudeContainment c = claudeMirrorRowsContained(snap->bytes, turns);
  if (!c.contained || c.keptRowStamped) return refuse();
  claudeVisibleLeaf leaf = svc.parseVisibleLeaf(snap->bytes);
  if (!leaf.fault.empty()) return refuse();
  // Equal visible turns alone do not end the repair: if further content lies outside them, the
  // counts differ and the file is rebuilt.
  if (static_cast<int>(leaf.turns.size()) == leaf.contentTurns && leaf.turns == turns) {
    return false;  // already shows the canonical turns
  }
  std::vector<std::string> ids = claudeRebuildUUIDs(
      svc.deterministicUUID, session_id, static_cast<int>(turns.size()), c.turnIDs, c.bridges);
  std::string text = transcodeClaudeNativeSession(svc, c.keptRows, turns, ids, c.bridges,
                                                  session_id, req.cwd, req.activity);
  if (text.empty()) return refuse();
  // The old bytes are saved before the session file is touched; if that fails, the repair stops
  // with the file as it was.
  if (auto err =
          writeClaudeMirrorPreimage(policy.preimageDir, session_id, "diverged", snap->bytes)) {
    return std::unexpected(err);
  }
  // The rewrite is tied to the bytes and node information of the snapshot all decisions were made
  // on. When it loses a race the result is false, with no refusal remembered.
  auto rewrite = rewriteClaudeSessionIfSnapshotCurrent(path, snap->bytes, snap->info, text);
  if (!rewrite) return std::unexpected(rewrite.error());
  if (!rewrite->written || rewrite->raced) return false;
  auto again = svc.readSnapshot(path);
  if (!again) return std::unexpected(again.error());
  // The path must still name the node that was read at the start; another file renamed over it
  // gives false even if its text agrees.
  if (!again->exists || again->raced || !again->info.SameNode(snap->info)) return false;
  return claudeNativeSessionMatches(svc, again->bytes, turns, session_id);
}

}  // namespace torvelin::adapter::claudecode
