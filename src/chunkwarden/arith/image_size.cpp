// The exact size the IDAT stream of an image must inflate to.
//
// Width and height reach 2^31 - 1 and a pixel 64 bits, so one image can
// need about 2^65 bytes: the sizes are uarb numbers.
#include "arith/image_size.h"

#include <cassert>
#include <cstdint>

namespace chunkwarden {

namespace {

// Adam7: where each of the seven passes starts and how far it steps, in
// columns and in rows.
struct adam7_pass {
  uint32_t x0, dx, y0, dy;
};
constexpr adam7_pass adam7[7] = {
    {0, 8, 0, 8}, {4, 8, 0, 8}, {0, 4, 4, 8}, {2, 4, 0, 4},
    {0, 2, 2, 4}, {1, 2, 0, 2}, {0, 1, 1, 2},
};

// Bytes in one filtered row of n pixels of `bpp` bits: the pixel bits padded
// to whole bytes plus the filter-type byte.  `row` has room for 3 digits:
// 7 + (2^31 - 1) * 64 is below 2^37.
int row_bytes(uarb_digit row[3], uint32_t n, uint16_t bpp) {
  uarb_digit pixels[2];
  const int pixel_digits = uarb_set(pixels, n);
  int digits = uarb_set(row, 7);
  digits = uarb_mult_digit(row, digits, pixels, pixel_digits, bpp);
  digits = uarb_shift(row, digits, 3);
  return uarb_inc(row, digits, 1);
}

} // namespace

int bits_per_pixel(uint8_t color_type, uint8_t depth) {
  switch (color_type) {
  case 0: // greyscale
    if (depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16) return depth;
    return 0;
  case 2: // truecolour: R, G, B
    if (depth == 8 || depth == 16) return 3 * depth;
    return 0;
  case 3: // palette index
    if (depth == 1 || depth == 2 || depth == 4 || depth == 8) return depth;
    return 0;
  case 4: // greyscale and alpha
    if (depth == 8 || depth == 16) return 2 * depth;
    return 0;
  case 6: // truecolour and alpha
    if (depth == 8 || depth == 16) return 4 * depth;
    return 0;
  default:
    return -1;
  }
}

uint64_t image_bytes_through(uint32_t width, uint32_t height, uint16_t bpp, int pass, uint32_t y) {
  auto row_size = [&](uint64_t pixels) { return pixels == 0 ? 0 : 1 + (pixels * bpp + 7) / 8; };
  if (pass < 0) return uint64_t(y + 1) * row_size(width);
  uint64_t total = 0;
  for (int p = 0; p <= pass; ++p) {
    const adam7_pass &a = adam7[p];
    const uint64_t pixels = width > a.x0 ? (width - a.x0 + a.dx - 1) / a.dx : 0;
    const uint32_t last = p < pass ? height - 1 : y; // the passes before it, whole
    const uint64_t rows = height > a.y0 && last >= a.y0 ? (last - a.y0) / a.dy + 1 : 0;
    total += rows * row_size(pixels);
  }
  return total;
}

int image_bytes(uarb_digit bytes[5], uint32_t width, uint32_t height, uint16_t bpp,
                bool interlaced) {
  uarb_digit row[3];
  int digits = 0;
  if (!interlaced) {
    const int row_digits = row_bytes(row, width, bpp);
    digits = uarb_mult32(bytes, 0, row, row_digits, height);
  } else {
    for (const adam7_pass &pass : adam7) {
      const uint32_t columns = (width + pass.dx - 1 - pass.x0) / pass.dx;
      const uint32_t rows = (height + pass.dy - 1 - pass.y0) / pass.dy;
      // A pass without columns has no rows either, not even filter bytes.
      if (columns == 0) continue;
      const int row_digits = row_bytes(row, columns, bpp);
      digits = uarb_mult32(bytes, digits, row, row_digits, rows);
    }
  }
  assert(digits >= 1 && digits <= 5 && "image_digits >= 1 && image_digits <= 5");
  return digits;
}

} // namespace chunkwarden
