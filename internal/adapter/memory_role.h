#pragma once
// The role of an agent's memory file, offered by an adapter as an extension (adapter.h).

#include <optional>
#include <string>

namespace torvelin::adapter {

// What a memory file is to its agent. The fan-out writes a memory only into a file of the same
// role: the user's standing instructions into another agent's instructions, a persona into a
// persona, a memory log into a memory log. A file the agent's own setup keeps for itself (a
// workspace template it writes and reads back) is its own: never written into another agent,
// and no other agent's text is written into it.
enum class MemoryRole {
  kInstructions,  // what the user tells the agent in every session (CLAUDE.md, AGENTS.md)
  kPersona,       // who the agent is (Hermes' SOUL.md)
  kMemoryLog,     // what the agent noted down itself (MEMORY.md, daily notes, auto memory)
  kAgentOwn,      // the agent's own setup file, kept out of the sync
};

class MemoryRoleSource {
 public:
  virtual ~MemoryRoleSource() = default;
  // The role of path (absolute and clean) when it is one of this agent's memory files; nullopt
  // when the agent does not know the path. A memory file no agent claims holds instructions.
  virtual std::optional<MemoryRole> MemoryRoleOf(const std::string& path) const = 0;
};

}  // namespace torvelin::adapter
