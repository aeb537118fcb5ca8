#pragma once
// The commands that browse and branch the canonical store: list, show, pending list, orphans,
// branch, checkout, fork, log, diff and event tag. Each runs in its own short-lived process on
// the store its --store flag names; only checkout and fork talk to a running daemon, and only to
// ask it to write a conversation branch into an agent at once.

#include <string>

#include "cmd/torvelin/command.h"

namespace torvelin::cli {

// The flag variables of these commands; one process runs one command, so commands share them.
struct ArtifactFlags {
  std::string store;      // <home>/.torvelin/store
  std::string state_dir;  // <home>/.torvelin/state (pending list)
  bool json = false;
  bool full = false;                      // show
  std::string kind, scope, source_agent;  // list filters
  bool include_archived = false;          // branch list
  std::string from;                       // branch create, fork
  std::string branch;                     // checkout, fork, log, diff
  std::string agent;                      // checkout
  std::string to_agent;                   // fork
  std::string rationale;                  // fork
  bool no_materialize = false;            // checkout, fork
  bool include_compacted = false;         // log
  bool graph = false;                     // log
  std::string event_tag;                  // log
  std::string format;                     // log
  std::string to;                         // diff
  std::string event;                      // diff
};

void AddListShowCommands(Command& root, ArtifactFlags& flags);       // list, show
void AddPendingOrphanCommands(Command& root, ArtifactFlags& flags);  // pending, orphans
void AddBranchCommands(Command& root, ArtifactFlags& flags);         // branch
void AddCheckoutForkCommands(Command& root, ArtifactFlags& flags);   // checkout, fork
void AddLogDiffCommands(Command& root, ArtifactFlags& flags);        // log, diff
void AddEventTagCommands(Command& root, ArtifactFlags& flags);       // event tag

// Every command of this file's families.
void AddArtifactCommands(Command& root, ArtifactFlags& flags);

}  // namespace torvelin::cli
