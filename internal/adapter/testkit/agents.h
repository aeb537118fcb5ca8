#pragma once
// For tests only: real agents' adapters set up for a test home, seen through the adapter
// interface. The engine's tests run against the real file formats with these; none of them looks
// for or starts an agent's own program.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/adapter/adapter.h"
#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/tcf/conversation/text_turns.h"

namespace torvelin::adapter::testkit {

// Claude Code with its files below home.
std::shared_ptr<Adapter> ClaudeCode(const std::string& home);
// Codex with its folder at home/.codex; session_clock, when given, stamps the rollouts it writes.
std::shared_ptr<Adapter> Codex(const std::string& home, base::Clock* session_clock = nullptr);

// Where each agent keeps its sessions.
std::unique_ptr<SessionFileLayout> ClaudeCodeSessionLayout();
std::unique_ptr<SessionFileLayout> CodexSessionLayout();

// The folder name below ~/.claude/projects that Claude Code gives the project folder dir.
std::string ClaudeCodeProjectFolder(const std::string& dir);

// The turns each agent shows of a session file's bytes (Claude Code: the visible chain, root
// first; Codex: the rollout's turns).
base::Result<std::vector<tcf::TextTurn>> ClaudeCodeVisibleTurns(std::string_view session);
std::vector<tcf::TextTurn> CodexVisibleTurns(std::string_view rollout);

}  // namespace torvelin::adapter::testkit
