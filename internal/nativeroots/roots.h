#pragma once
// Which native folders of each agent a snapshot copies (its backup roots), which paths inside them
// are never copied, restored or kept (credentials, caches, logs, lock and process files, machine
// identity, the internal sessions of Codex's sub-agent threads) and which files are held only in
// redacted form; each agent's roots signature; and the folder all native backups live in.
//
// Everything is computed from the agents' discovery records and, for OpenClaw's embedded Codex
// homes and Codex's internal sessions, from the file system; nothing here writes. Paths compare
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
// adapters of one name the later wins).
std::vector<nativebackup::AgentRoots> AgentRootsFromAdapters(
    const std::vector<std::shared_ptr<adapter::Adapter>>& adapters);

// Empty entries dropped, the rest cleaned, duplicates and paths inside another kept path dropped;
// sorted.
std::vector<std::string> CompactBackupRoots(const std::vector<std::string>& roots);
// The agent's excluded paths below roots, cleaned, distinct and sorted.
std::vector<std::string> NativeBackupExcludePaths(const std::string& agent,
                                                  const std::vector<std::string>& roots);
// The agent's redacted files: for OpenClaw, openclaw.json directly in each root named .openclaw.
std::vector<nativebackup::FileRedaction> NativeBackupRedactFiles(
    const std::string& agent, const std::vector<std::string>& roots);
// The Codex homes embedded in an OpenClaw root: root/agents/main/agent/codex-home always, and
// root/agents/<N>/agent/codex-home for each N whose folders on the way are real directories.
std::vector<std::string> OpenClawEmbeddedCodexHomes(const std::string& root);
// Whether path is a directory and not a link.
bool NativeBackupRealDirectory(const std::string& path);
// Whether a path relative to a Codex home is Codex machine state.
bool CodexMachineStateRelativePathExcluded(const std::string& rel);
// Whether restore and sanitizing leave the target alone as Codex machine state below a Codex home
// embedded in an OpenClaw root, whichever agent folders exist on this machine.
bool NativeBackupDynamicTargetExcluded(const nativebackup::NativeTarget& target);
// The rollout files below root/sessions that are internal sub-agent sessions, sorted. A rollout
// whose identity, size and modification time are as when it was last classified (this run, or
// the last one once KeepCodexInternalSessionsIn named a file) is not opened again; one modified
// within 2 s of that read is.
std::vector<std::string> CodexInternalSessionPaths(const std::string& root);
// Keeps those classifications in file across a restart: what file holds replaces what this process
// knew, and each walk that changes them writes it. An empty file: in memory only.
void KeepCodexInternalSessionsIn(const std::string& file);
// A copy of agents with the exclusions that depend on content added (Codex's internal sessions);
// computed for each operation, never kept.
std::vector<nativebackup::AgentRoots> WithNativeBackupContentExclusions(
    const std::vector<nativebackup::AgentRoots>& agents);
// 64 lower-case hex digits of SHA-256 over the name and, per sorted root, a zero byte and the
// root. Exclusions and redactions do not enter it.
std::string AgentRootSignature(const nativebackup::AgentRoots& agent);

}  // namespace torvelin::nativeroots
