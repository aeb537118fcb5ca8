// A line of the tray's status feed. A line that decodes re-encodes, unless it holds a time that no
// RFC 3339 text can carry, and its encoding decodes to a snapshot that encodes to the same bytes;
// the slot labels the menu derives from it stay valid UTF-8.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "cmd/torvelintray/snapshot.h"
#include "cmd/torvelintray/tray_state.h"
#include "fuzz/check.h"
#include "internal/base/json.h"
#include "internal/base/text.h"

using namespace torvelin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The reader hands the decoder one line without its line feed.
  std::string_view line(reinterpret_cast<const char*>(data), size);
  if (size_t lf = line.find('\n'); lf != std::string_view::npos) line = line.substr(0, lf);
  base::Result<tray::StatusSnapshot> snap = tray::DecodeSnapshot(line);
  if (!snap) return 0;

  for (const tray::Conflict& c : snap->Conflicts) {
    FUZZ_CHECK(base::ValidUTF8(tray::ConflictSlotLabel(c)), "a conflict label is not UTF-8");
  }
  if (snap->Info) {
    for (const tray::PendingProject& p : snap->Info->PendingProjects) {
      FUZZ_CHECK(base::ValidUTF8(tray::PendingSlotLabel(p)), "a pending label is not UTF-8");
    }
  }
  (void)tray::DeriveState(*snap, base::Time(), base::Time::Unix(1'800'000'000, 0),
                          std::chrono::minutes(1));

  base::Result<std::string> once = base::EncodeJson(*snap);
  if (!once) return 0;  // a time outside the years 0 to 9999
  base::Result<tray::StatusSnapshot> back = tray::DecodeSnapshot(*once);
  FUZZ_CHECK(back.has_value(), "an encoded snapshot does not decode: " + back.error().Message());
  base::Result<std::string> twice = base::EncodeJson(*back);
  FUZZ_CHECK(twice.has_value() && *twice == *once, "a snapshot changes on a round trip");
  return 0;
}
