/*
 * Builds adapters and session layouts of the real agents and returns them through the shared
 * interfaces, and forwards calls to their parsers, so a test need not include the agents' own
 * headers.
 */
#include "internal/adapter/testkit/agents.h"

#include "internal/adapter/claudecode/claudecode.h"
#include "internal/adapter/claudecode/session_graph.h"
#include "internal/adapter/codex/adapter.h"
#include "internal/adapter/codex/session_writer.h"

namespace torvelin::adapter::testkit {

std::shared_ptr<Adapter> ClaudeCode(const std::string& home) {
  auto claude = std::make_shared<claudecode::Adapter>();
  claude->HomeDir = home;
  return claude;
}

std::shared_ptr<Adapter> Codex(const std::string& home, base::Clock* session_clock) {
  auto codex = std::make_shared<codex::Adapter>();
  codex->HomeDir = home;
  codex->CodexHome = home + "/.codex";
  // The clock is held as a plain pointer, so it must outlive the adapter.
  codex->SessionClock = session_clock;
  // No codex program is looked for: rollouts are written as files, never through its server.
  codex->CLIExecutablePaths = std::vector<std::string>{};
  codex->FindAppServerExecutables = [](const std::string&) { return std::vector<std::string>{}; };
  codex->FindCLIAppServerExecutables = [](const std::string&) {
    return std::vector<std::string>{};
  };
  return codex;
}

std::unique_ptr<SessionFileLayout> ClaudeCodeSessionLayout() {
  return std::make_unique<claudecode::SessionLayout>();
}

std::unique_ptr<SessionFileLayout> CodexSessionLayout() {
  return std::make_unique<codex::SessionLayout>();
}

std::string ClaudeCodeProjectFolder(const std::string& dir) {
  return claudecode::EncodeProjectDir(dir);
}

// A parse failure is passed on as the error; the turns are moved out of the parsed leaf, which is
// dropped here.
base::Result<std::vector<tcf::TextTurn>> ClaudeCodeVisibleTurns(std::string_view session) {
  auto leaf = claudecode::ParseClaudeVisibleLeaf(session);
  if (!leaf) return std::unexpected(leaf.error());
  return std::move(leaf->Turns);
}

// The bytes are read twice: first for the thread reference, then for the turns with that
// reference.
std::vector<tcf::TextTurn> CodexVisibleTurns(std::string_view rollout) {
  return codex::CodexSessionTurns(rollout, codex::CodexThreadRef(rollout));
}

}  // namespace torvelin::adapter::testkit
