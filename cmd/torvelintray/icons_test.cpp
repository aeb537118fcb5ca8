#include "cmd/torvelintray/icons.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace torvelin::tray {
namespace {

uint32_t Le(const std::string& b, size_t at, int bytes) {
  uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(b[at + i]);
  return v;
}

// The colour (0xRRGGBB) and alpha of pixel (x, y), counted from the top left.
std::pair<uint32_t, uint8_t> Pixel(const std::string& ico, int x, int y) {
  const size_t at = 22 + 40 + (static_cast<size_t>(kIconSize - 1 - y) * kIconSize + x) * 4;
  const auto c = [&](int i) { return static_cast<uint8_t>(ico[at + i]); };
  return {uint32_t{c(2)} << 16 | uint32_t{c(1)} << 8 | c(0), c(3)};
}

TEST(StateIcon, OneThirtyTwoPixelImagePerStateWithItsStatusColour) {
  struct Case {
    TrayState State;
    uint32_t Dot;  // the colour at the dot's centre
  } cases[] = {{TrayState::kIdle, kColourGreen},
               {TrayState::kActive, kColourGreen},
               {TrayState::kPaused, kColourAmber},
               {TrayState::kConflict, 0x000000},  // an exclamation mark beside the dot's place
               {TrayState::kError, kColourRed},
               {static_cast<TrayState>(9), kColourRed}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.State));
    const std::string& ico = StateIcon(c.State);
    ASSERT_EQ(ico.size(), 4286u);
    EXPECT_EQ(Le(ico, 0, 2), 0u);
    EXPECT_EQ(Le(ico, 2, 2), 1u);  // an icon
    EXPECT_EQ(Le(ico, 4, 2), 1u);  // one image
    EXPECT_EQ(static_cast<uint8_t>(ico[6]), 32);
    EXPECT_EQ(Le(ico, 12, 2), 32u);  // bits per pixel
    EXPECT_EQ(Le(ico, 14, 4), 4286u - 22u);
    EXPECT_EQ(Le(ico, 18, 4), 22u);
    EXPECT_EQ(Pixel(ico, kDotCentre, kDotCentre), std::make_pair(c.Dot, uint8_t{0xFF}));
    EXPECT_EQ(Pixel(ico, 0, 0).second, 0);          // a transparent corner
    EXPECT_EQ(Pixel(ico, 13, 6).first, 0xFFFFFFu);  // the mark
  }
  EXPECT_EQ(Pixel(StateIcon(TrayState::kConflict), 24, 15).first, kColourAmber);
  EXPECT_EQ(&StateIcon(TrayState::kIdle), &StateIcon(TrayState::kActive));
}

}  // namespace
}  // namespace torvelin::tray
