#include "cmd/torvelintray/icons.h"

#include <array>

namespace torvelin::tray {

namespace {

constexpr int kCorner = 5;  // the black square's corner radius

struct Pixel {
  uint8_t R = 0, G = 0, B = 0, A = 0;
};
using Image = std::array<std::array<Pixel, kIconSize>, kIconSize>;  // [y][x], top row first

Pixel Opaque(uint32_t rgb) {
  return Pixel{static_cast<uint8_t>(rgb >> 16), static_cast<uint8_t>(rgb >> 8),
               static_cast<uint8_t>(rgb), 0xFF};
}

// Whether the centre of pixel (x, y) lies within radius r of the centre (cx, cy), in half pixels.
bool Within(int x, int y, int cx2, int cy2, int r2) {
  const int dx = 2 * x + 1 - cx2;
  const int dy = 2 * y + 1 - cy2;
  return dx * dx + dy * dy <= r2 * r2;
}

void Fill(Image& img, int x0, int y0, int x1, int y1, Pixel p) {
  for (int y = y0; y < y1; ++y) {
    for (int x = x0; x < x1; ++x) img[y][x] = p;
  }
}

enum class Sign { kDot, kExclamation };

Image Draw(Sign sign, uint32_t colour) {
  Image img{};
  // The black square with rounded corners; outside them the image is transparent.
  for (int y = 0; y < kIconSize; ++y) {
    for (int x = 0; x < kIconSize; ++x) {
      const int cx = x < kCorner ? kCorner : (x >= kIconSize - kCorner ? kIconSize - kCorner : x);
      const int cy = y < kCorner ? kCorner : (y >= kIconSize - kCorner ? kIconSize - kCorner : y);
      if (cx == x || cy == y || Within(x, y, 2 * cx, 2 * cy, 2 * kCorner)) {
        img[y][x] = Opaque(0x000000);
      }
    }
  }
  const Pixel white = Opaque(0xFFFFFF);
  Fill(img, 5, 5, 22, 9, white);    // the T's bar
  Fill(img, 11, 9, 16, 24, white);  // its stem
  const Pixel sign_colour = Opaque(colour);
  if (sign == Sign::kDot) {
    for (int y = 0; y < kIconSize; ++y) {
      for (int x = 0; x < kIconSize; ++x) {
        if (Within(x, y, 2 * kDotCentre + 1, 2 * kDotCentre + 1, 13)) img[y][x] = sign_colour;
      }
    }
  } else {
    Fill(img, 22, 12, 27, 24, sign_colour);
    Fill(img, 22, 26, 27, 31, sign_colour);
  }
  return img;
}

void PutLE(std::string& out, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

std::string EncodeIco(const Image& img) {
  constexpr uint32_t kPixels = kIconSize * kIconSize * 4;
  constexpr uint32_t kMask = kIconSize * (kIconSize / 8);  // one bit a pixel, rows of 4 bytes
  constexpr uint32_t kInfoHeader = 40;
  std::string out;
  PutLE(out, 0, 2);  // reserved
  PutLE(out, 1, 2);  // an icon
  PutLE(out, 1, 2);  // one image
  out.push_back(static_cast<char>(kIconSize));
  out.push_back(static_cast<char>(kIconSize));
  PutLE(out, 0, 2);   // no palette, reserved
  PutLE(out, 1, 2);   // planes
  PutLE(out, 32, 2);  // bits per pixel
  PutLE(out, kInfoHeader + kPixels + kMask, 4);
  PutLE(out, 6 + 16, 4);  // the image follows the directory
  PutLE(out, kInfoHeader, 4);
  PutLE(out, kIconSize, 4);
  PutLE(out, 2 * kIconSize, 4);  // the colour rows and the mask rows
  PutLE(out, 1, 2);
  PutLE(out, 32, 2);
  PutLE(out, 0, 4);  // uncompressed
  PutLE(out, kPixels + kMask, 4);
  for (int i = 0; i < 4; ++i) PutLE(out, 0, 4);
  for (int y = kIconSize - 1; y >= 0; --y) {  // bottom row first, blue green red alpha
    for (const Pixel& p : img[y]) {
      out.push_back(static_cast<char>(p.B));
      out.push_back(static_cast<char>(p.G));
      out.push_back(static_cast<char>(p.R));
      out.push_back(static_cast<char>(p.A));
    }
  }
  out.append(kMask, '\0');  // the alpha channel decides transparency
  return out;
}

}  // namespace

const std::string& StateIcon(TrayState state) {
  static const std::string* const kIcons[] = {
      new std::string(EncodeIco(Draw(Sign::kDot, kColourGreen))),
      new std::string(EncodeIco(Draw(Sign::kDot, kColourAmber))),
      new std::string(EncodeIco(Draw(Sign::kExclamation, kColourAmber))),
      new std::string(EncodeIco(Draw(Sign::kDot, kColourRed))),
  };
  switch (state) {
    case TrayState::kIdle:
    case TrayState::kActive:
      return *kIcons[0];
    case TrayState::kPaused:
      return *kIcons[1];
    case TrayState::kConflict:
      return *kIcons[2];
    case TrayState::kError:
      break;
  }
  return *kIcons[3];
}

}  // namespace torvelin::tray
