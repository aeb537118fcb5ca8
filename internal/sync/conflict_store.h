#pragma once
// What the engine needs of the conflict store: the records of artifacts whose two newest
// content events came from different agents and disagree. The records themselves live in
// internal/conflicts; the engine reaches them through conflicts::Records.

#include "internal/conflicts/conflicts.h"

namespace torvelin::syncd {

using ConflictStore = conflicts::Records;
using Conflict = conflicts::Conflict;
using ConflictHead = conflicts::Head;
using conflicts::ErrNoConflictRecorded;

}  // namespace torvelin::syncd
