// pin and unpin: the retention pin tag on an artifact's record, which spares it from pruning,
// snapshots of the retention pass and attachment eviction.

#include "cmd/torvelin/artifact_services.h"
#include "cmd/torvelin/curation_cmds.h"

namespace torvelin::cli {

// Registers pin and unpin as two commands around one handler, RunPin, which is told by its last
// argument whether to add or remove the tag. Both bind --store and --tag to the same CurationFlags
// fields, which are read only when the command runs, so the flags object must outlive the command
// tree.
void AddPinCommands(Command& root, CurationFlags& flags) {
  constexpr const char* kLong =
      "pin adds the retention pin tag (retention.pin_tags[0], default \"pinned\") to the "
      "artifact's tags. Pinned artifacts are exempt from snapshot-driven pruning and attachment "
      "eviction. unpin removes the tag again, which makes the artifact eligible for pruning and "
      "eviction once more.\n\n"
      "Both are idempotent: pinning a pinned artifact, or unpinning one that is not pinned, "
      "changes nothing. The artifact's kind is found by probing each kind in turn (memory, "
      "skill, tool, conversation) for the given id.";
  for (bool pin : {true, false}) {
    Command& c =
        root.Add(pin ? "pin <id>" : "unpin <id>",
                 pin ? "Exempt an artifact from retention pruning/eviction"
                     : "Remove the retention pin tag from an artifact",
                 ArgRule::Exactly(1), [&flags, pin](Invocation& inv) {
                   // The lambda copies pin because the loop variable is gone by the time the
                   // command runs; only flags is held by reference. Args[0] exists because of
                   // ArgRule::Exactly(1).
                   return RunPin(inv, flags.Store, flags.PinTag, flags.Config, inv.Args[0], pin);
                 });
    c.Long = kLong;
    c.Flags().String("store", &flags.Store, "Canonical store root");
    c.Flags().String("tag", &flags.PinTag,
                     pin ? "Pin tag to apply (must be a configured retention.pin_tags entry; "
                           "default retention.pin_tags[0], e.g. \"pinned\")"
                         : "Pin tag to remove (must be a configured retention.pin_tags entry; "
                           "default retention.pin_tags[0])");
  }
}

}  // namespace torvelin::cli
