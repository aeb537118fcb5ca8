#pragma once
// The forked-mirror repair: a generated session whose turn rows left the visible chain (Claude
// Code rewound or forked it) is rebuilt as one chain of the thread's turns, keeping the rows'
// own uuids and the rows Claude Code added between turns, after its old bytes were kept as a
// preimage. Off unless the user enables session repairs (Adapter::RepairForkedMirrors).

#include <map>
#include <string>
#include <vector>

#include "internal/adapter/claudecode/session_files.h"
#include "internal/adapter/claudecode/session_plan.h"
#include "internal/adapter/claudecode/session_rows.h"

namespace torvelin::adapter::claudecode {

struct ClaudeRepairPolicy {
  bool ForkedRepair = false;
  std::string MirrorPath;
  bool NativeRepair = false;
  std::string OriginPath;
  std::string PreimageDir;
};

// HOME/.torvelin/quarantine/claude-conversations/<ShortHashBytes(artifact ID)>.
std::string MirrorPreimageDir(const Adapter& a, const std::string& artifact_id);
// Forked repair of the plan's generated session, when repairs are on and the plan presents the
// thread in that generated session; otherwise the empty policy.
ClaudeRepairPolicy MirrorRepairPolicy(const Adapter& a, const std::string& artifact_id,
                                      const ClaudeSessionPlan& plan);

// Native repair of the plan's origin session, when repairs are on and the plan presents the
// thread in a readable local origin; otherwise the empty policy.
ClaudeRepairPolicy NativeRepairPolicy(const Adapter& a, const std::string& artifact_id,
                                      const ClaudeSessionPlan& plan);

// Rewrites the user's own session at origin_path, whose visible turns went another way than the
// thread's, so that it shows the thread: the rows up to where the two part (the session's own
// uuids, tool and other rows included) stay, every row off that chain or after it goes, and the
// thread's remaining turns follow, unstamped. The old bytes are kept as a preimage first. A
// session whose newer turns would be lost without the thread holding them (the thread a prefix of
// it) is refused, and a refusal is not tried again while the file and the thread stay the same.
// True when the file now shows exactly the thread on one unbranched chain.
base::Result<bool> RepairDivergedNativeSession(const std::string& origin_path,
                                               const TextTurnList& turns,
                                               const std::string& session_id,
                                               const std::string& cwd, const base::Time& base,
                                               const ClaudeRepairPolicy& policy);

struct ClaudeMirrorContainment {
  bool Contained = false;
  std::string Reason;                       // when not contained
  std::map<size_t, std::string> TurnUUIDs;  // canonical turn index -> uuid of its mirror row
  std::vector<ClaudeBridgeRow> BridgeRows;  // rows with a uuid that show no turn
  std::vector<std::string> UnkeyedRows;     // rows without uuid, "last-prompt" rows excepted
  bool UnkeyedStamped = false;              // one of those carries a thread stamp
};

// Whether every row of the mirror maps, in order, onto the canonical turns.
ClaudeMirrorContainment ClaudeMirrorRowsContained(std::string_view bytes,
                                                  const TextTurnList& turns);

// One uuid per turn: the mirror's own where it is free, else a derived one that is.
std::vector<std::string> ClaudeRebuildUUIDs(const std::string& session_id, size_t turn_count,
                                            const std::map<size_t, std::string>& turn_uuids,
                                            const std::vector<ClaudeBridgeRow>& bridge_rows);

// Replaces the judged mirror with the rebuilt text when the policy allows it and the file is
// still the judged snapshot; the old bytes go to a preimage file first. True when the file now
// shows exactly the thread.
base::Result<bool> RepairForkedClaudeMirror(const std::string& path,
                                            const ClaudeSessionSnapshot& judged,
                                            const std::string& session_id,
                                            const std::string& rebuilt, const TextTurnList& turns,
                                            const std::string& artifact_id,
                                            const std::string& branch_id,
                                            const ClaudeRepairPolicy& policy);

}  // namespace torvelin::adapter::claudecode
