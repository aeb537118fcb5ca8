#pragma once
// The commands that browse and branch the canonical store: list, show, pending list, orphans,
// branch, checkout, fork, merge, log, diff and event tag. Each runs in its own short-lived process
// on the store its --store flag names; only checkout and fork talk to a running daemon, and only to
// ask it to write a conversation branch into an agent at once.

#include <string>

#include "cmd/torvelin/command.h"
#include "internal/base/time.h"

namespace torvelin::cli {

// The flag variables of these commands; one process runs one command, so commands share them.
struct ArtifactFlags {
  std::string Store;     // <home>/.torvelin/store
  std::string StateDir;  // <home>/.torvelin/state (pending list)
  bool Json = false;
  bool Full = false;                      // show
  std::string Kind, Scope, SourceAgent;   // list filters
  bool IncludeArchived = false;           // branch list
  std::string From;                       // branch create, fork; merge: the source branch
  std::string Branch;                     // checkout, fork, log, diff
  std::string Agent;                      // checkout
  std::string ToAgent;                    // fork
  std::string Rationale;                  // fork
  bool NoMaterialize = false;             // checkout, fork
  bool IncludeCompacted = false;          // log
  bool Graph = false;                     // log
  std::string EventTag;                   // log
  std::string Format;                     // log
  std::string To;                         // diff
  std::string Event;                      // diff
  std::string Into;                       // merge: the destination branch
  std::string Strategy = "fast-forward";  // merge
  std::string Notes;                      // merge
  std::string Accept;                     // merge: "from" or "into" answers the manual pick
  bool NonInteractive = false;            // merge
};

void AddListShowCommands(Command& root, ArtifactFlags& flags);       // list, show
void AddPendingOrphanCommands(Command& root, ArtifactFlags& flags);  // pending, orphans
void AddBranchCommands(Command& root, ArtifactFlags& flags);         // branch
void AddCheckoutForkCommands(Command& root, ArtifactFlags& flags);   // checkout, fork
void AddMergeCommand(Command& root, ArtifactFlags& flags);           // merge
void AddLogDiffCommands(Command& root, ArtifactFlags& flags);        // log, diff
void AddEventTagCommands(Command& root, ArtifactFlags& flags);       // event tag

// The age of instant at now in words: "—" for the zero instant, else "%ds ago", "%dm ago",
// "%dh ago" or "%dd ago" in whole units (cut off; a future instant gives negative seconds).
std::string HumanDelta(base::Time now, base::Time instant);

// Every command of this file's families.
void AddArtifactCommands(Command& root, ArtifactFlags& flags);

}  // namespace torvelin::cli
