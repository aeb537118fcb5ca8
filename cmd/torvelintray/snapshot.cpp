/*
 * Decodes one feed line into a snapshot, passing a decoder's error to the caller.
 */
#include "cmd/torvelintray/snapshot.h"

#include "internal/base/json.h"

namespace torvelin::tray {

base::Result<StatusSnapshot> DecodeSnapshot(std::string_view line) {
  StatusSnapshot snap;
  TV_TRY(base::DecodeJson(line, &snap));
  return snap;
}

}  // namespace torvelin::tray
