// IHDR validation and the exact size the IDAT stream must inflate to.
//
// Width and height reach 2^31 - 1 and a pixel 64 bits, so one image can
// need about 2^65 bytes: the sizes are uarb numbers.
#include "arith/image_size.h"

#include <cassert>
#include <cstdint>

#include "arith/uarb.h"
#include "driver/diag.h"
#include "fileio/file.h"

namespace {

constexpr uint32_t png_uint_31_max = 0x7fffffff;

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

// Bits per pixel for a colour type and bit depth that PNG allows; stops the
// file otherwise.
uint16_t bits_per_pixel(struct file *file) {
  const uint16_t depth = file->bit_depth;
  switch (file->color_type) {
  case 0: // greyscale
    if (depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16) return depth;
    break;
  case 2: // truecolour: R, G, B
    if (depth == 8 || depth == 16) return static_cast<uint16_t>(3 * depth);
    break;
  case 3: // palette index
    if (depth == 1 || depth == 2 || depth == 4 || depth == 8) return depth;
    break;
  case 4: // greyscale and alpha
    if (depth == 8 || depth == 16) return static_cast<uint16_t>(2 * depth);
    break;
  case 6: // truecolour and alpha
    if (depth == 8 || depth == 16) return static_cast<uint16_t>(4 * depth);
    break;
  default:
    stop_invalid(file, "IHDR: colour type");
  }
  stop_invalid(file, "IHDR: bit depth");
}

} // namespace

void calc_image_size(struct file *file) {
  const uint16_t bpp = bits_per_pixel(file);
  if (file->width < 1 || file->width > png_uint_31_max) stop_invalid(file, "IHDR: width");
  if (file->height < 1 || file->height > png_uint_31_max) stop_invalid(file, "IHDR: height");
  if (file->compression_method != 0) stop_invalid(file, "IHDR: compression method");
  if (file->filter_method != 0) stop_invalid(file, "IHDR: filter method");
  if (file->interlace_method > 1) stop_invalid(file, "IHDR: interlace method");

  uarb_digit row[3];
  if (file->interlace_method == 0) {
    const int row_digits = row_bytes(row, file->width, bpp);
    file->image_digits = uarb_mult32(file->image_bytes, 0, row, row_digits, file->height);
  } else {
    int digits = 0;
    for (const adam7_pass &pass : adam7) {
      const uint32_t columns = (file->width + pass.dx - 1 - pass.x0) / pass.dx;
      const uint32_t rows = (file->height + pass.dy - 1 - pass.y0) / pass.dy;
      // A pass without columns has no rows either, not even filter bytes.
      if (columns == 0) continue;
      const int row_digits = row_bytes(row, columns, bpp);
      digits = uarb_mult32(file->image_bytes, digits, row, row_digits, rows);
    }
    file->image_digits = digits;
  }
  assert(file->image_digits >= 1 && file->image_digits <= 5);
}
