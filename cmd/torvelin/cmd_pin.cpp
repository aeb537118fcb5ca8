// pin and unpin: the retention pin tag on an artifact's record, which spares it from pruning,
// snapshots of the retention pass and attachment eviction.

#include "cmd/torvelin/artifact_services.h"
#include "cmd/torvelin/curation_cmds.h"

namespace torvelin::cli {

void AddPinCommands(Command& root, CurationFlags& flags) {
  constexpr const char* kLong =
      "The tag is retention.pin_tags[0] of the effective configuration by default (\"pinned\"); "
      "--tag chooses another configured pin tag. The command is idempotent, and the artifact's "
      "kind is found by probing each kind in turn.";
  for (bool pin : {true, false}) {
    Command& c =
        root.Add(pin ? "pin <id>" : "unpin <id>",
                 pin ? "Exempt an artifact from retention pruning/eviction"
                     : "Remove the retention pin tag from an artifact",
                 ArgRule::Exactly(1), [&flags, pin](Invocation& inv) {
                   return RunPin(inv, flags.Store, flags.PinTag, flags.Config, inv.Args[0], pin);
                 });
    c.Long = kLong;
    c.Flags().String("store", &flags.Store, "Canonical store root");
    c.Flags().String("tag", &flags.PinTag, pin ? "The pin tag to apply" : "The pin tag to remove");
  }
}

}  // namespace torvelin::cli
