#pragma once
// Which native folders of each agent a snapshot copies (its backup roots), which paths inside them
// are never copied, restored or kept (credentials, caches, logs, lock and process files, machine
// identity, the internal sessions of Codex's sub-agent threads) and which files are held only in
// redacted form; each agent's roots signature; and the folder all native backups live in.
//
// Everything is computed from the agents' discovery records and the rules of each agent's registry
// row (which may read the file system: OpenClaw's embedded Codex homes, Codex's internal
// sessions); nothing here writes but those rules' memories. Paths compare
// exactly (Linux names are case-sensitive).

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/adapter/adapter.h"
#include "internal/adapter/types.h"
#include "internal/base/error.h"
#include "internal/nativebackup/path_rules.h"
#include "internal/nativebackup/snapshot.h"

namespace torvelin::nativeroots {

// $HOME/.torvelin/backups ($HOME, else the account database's home). Without an absolute home
// directory this fails: a relative backups folder would land wherever the process happens to run.
base::Result<std::string> NativeBackupsRoot();

// The backup roots of every installed agent, sorted by name: its global and recursive roots,
// compacted, with the agent's exclusions and redactions. Agents left without a root are omitted.
std::vector<nativebackup::AgentRoots> AgentRootsFromDiscoveries(
    const std::map<std::string, adapter::Discovery>& discoveries);
// The same over each adapter's Discover (an adapter whose discovery fails is left out; of two
// adapters of one name the later wins), with its candidate roots (BackupDiscovery).
std::vector<nativebackup::AgentRoots> AgentRootsFromAdapters(
    const std::vector<std::shared_ptr<adapter::Adapter>>& adapters);
// AgentRootsFromDiscoveries over BackupDiscoveries of discoveries, each agent with the base names
// its adapter writes (WrittenNames).
std::vector<nativebackup::AgentRoots> AgentRootsFromBackupDiscoveries(
    const std::vector<std::shared_ptr<adapter::Adapter>>& adapters,
    const std::map<std::string, adapter::Discovery>& discoveries);
// The roots a restore may write: those of AgentRootsFromAdapters, and for an agent that is not
// installed now (its folder deleted) the candidate roots it would have, so that a snapshot of a
// folder that is gone can be put back; a root no adapter names stays unauthorized.
std::vector<nativebackup::AgentRoots> RestoreAgentRootsFromAdapters(
    const std::vector<std::shared_ptr<adapter::Adapter>>& adapters);
// The discovery a safety snapshot of the agent is taken of: discovered, plus the global and
// recursive roots the agent would have once its folders exist when it offers them (Codex's
// ~/.agents/skills, which the daemon's own fan-out may make). A folder that appears later is then
// already in the roots signature of the first snapshot: what the daemon wrote into it, or the
// agent made, never calls for a second snapshot of everything. A missing root copies nothing.
adapter::Discovery BackupDiscovery(adapter::Adapter& agent, const adapter::Discovery& discovered);
// BackupDiscovery of each discovered agent that is among adapters (the rest as discovered).
std::map<std::string, adapter::Discovery> BackupDiscoveries(
    const std::vector<std::shared_ptr<adapter::Adapter>>& adapters,
    const std::map<std::string, adapter::Discovery>& discoveries);

// Empty entries dropped, the rest cleaned, duplicates and paths inside another kept path dropped;
// sorted.
std::vector<std::string> CompactBackupRoots(const std::vector<std::string>& roots);
// The agent's excluded paths below roots, cleaned, distinct and sorted.
std::vector<std::string> NativeBackupExcludePaths(const std::string& agent,
                                                  const std::vector<std::string>& roots);
// The agent's redacted files: for OpenClaw, openclaw.json directly in each root named .openclaw.
std::vector<nativebackup::FileRedaction> NativeBackupRedactFiles(
    const std::string& agent, const std::vector<std::string>& roots);
// Whether restore and sanitizing leave the target alone by its agent's rules, whichever agent
// folders exist on this machine (Codex machine state below a Codex home embedded in an OpenClaw
// root).
bool NativeBackupDynamicTargetExcluded(const nativebackup::NativeTarget& target);
// Keeps what each agent's content exclusions learnt (which of Codex's rollouts are internal
// sessions) in a file of that agent's below dir across a restart. An empty dir: in memory only.
void KeepContentExclusionMemoriesIn(const std::string& dir);
// A copy of agents with the exclusions that depend on content added (Codex's internal sessions);
// computed for each operation, never kept.
std::vector<nativebackup::AgentRoots> WithNativeBackupContentExclusions(
    const std::vector<nativebackup::AgentRoots>& agents);
// 64 lower-case hex digits of SHA-256 over the name and, per sorted root, a zero byte and the
// root. Exclusions and redactions do not enter it.
std::string AgentRootSignature(const nativebackup::AgentRoots& agent);

}  // namespace torvelin::nativeroots
