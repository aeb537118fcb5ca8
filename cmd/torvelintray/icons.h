#pragma once
// The tray icons, one per state, built into the program as ICO files: each holds one 32 × 32
// image with 32-bit colour (4,286 bytes). All show the program's mark, a white T, on a black
// square, with a status sign in the lower right corner: a green dot for idle and active, an amber
// dot for paused, an amber exclamation mark for conflict and a red dot for error.

#include <cstdint>
#include <string>

#include "cmd/torvelintray/tray_state.h"

namespace torvelin::tray {

inline constexpr int kIconSize = 32;
// The status colours, 0xRRGGBB.
inline constexpr uint32_t kColourGreen = 0x30D158;
inline constexpr uint32_t kColourAmber = 0xFFD60A;
inline constexpr uint32_t kColourRed = 0xFF453A;
// The centre of the status dot, in pixels from the top left corner.
inline constexpr int kDotCentre = 24;

// The ICO file's bytes for a state; a value outside the five shows the error icon. The same
// bytes (and storage) for every call.
const std::string& StateIcon(TrayState state);

}  // namespace torvelin::tray
