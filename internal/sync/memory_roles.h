#pragma once
// Which memory file may be written with which: the fan-out and the reconciliation pass write a
// memory only into another agent's file of the same role.

#include <memory>
#include <string>
#include <vector>

#include "internal/adapter/adapter.h"
#include "internal/adapter/memory_role.h"

namespace torvelin::syncd {

// The role of a memory file: what the agent whose folder holds it says (the first adapter that
// claims the path), instructions when none does (a project's CLAUDE.md or AGENTS.md, a path of
// another device).
adapter::MemoryRole MemoryRoleOfPath(const std::vector<std::shared_ptr<adapter::Adapter>>& ads,
                                     const std::string& path);
// Whether a memory read from a file of role from may be written into another agent's file of
// role to: only like into like, and nothing into or out of an agent's own setup file.
bool MemoryRoleAdmits(adapter::MemoryRole from, adapter::MemoryRole to);

}  // namespace torvelin::syncd
