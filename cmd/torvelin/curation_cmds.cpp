/*
 * Fills the root command with the curation commands by calling one registrar per command group,
 * with the same flags object passed to each.
 */
#include "cmd/torvelin/curation_cmds.h"

namespace torvelin::cli {

void AddCurationCommands(Command& root, CurationFlags& flags) {
  AddConflictCommands(root, flags);
  AddTagCommands(root, flags);
  AddPinCommands(root, flags);
  AddDeleteCommand(root, flags);
  AddGCCommand(root, flags);
  AddRetentionCommands(root, flags);
  AddSnapshotCommands(root, flags);
  AddBackfillCommand(root, flags);
  AddRulesCommands(root, flags);
}

}  // namespace torvelin::cli
