// IHDR validation: each field against what PNG allows, then the exact size
// the IDAT stream must inflate to.
#include "chunks/ihdr.h"

#include <cstdint>

#include "arith/image_size.h"
#include "ground/diag.h"
#include "ground/file.h"

namespace {

constexpr uint32_t png_uint_31_max = 0x7fffffff;

} // namespace

void calc_image_size(file *f) {
  const int bpp = bits_per_pixel(f->color_type, f->bit_depth);
  if (bpp < 0) stop_invalid(f, "IHDR: colour type");
  if (bpp == 0) stop_invalid(f, "IHDR: bit depth");
  if (f->width < 1 || f->width > png_uint_31_max) stop_invalid(f, "IHDR: width");
  if (f->height < 1 || f->height > png_uint_31_max) stop_invalid(f, "IHDR: height");
  if (f->compression_method != 0) stop_invalid(f, "IHDR: compression method");
  if (f->filter_method != 0) stop_invalid(f, "IHDR: filter method");
  if (f->interlace_method > 1) stop_invalid(f, "IHDR: interlace method");
  f->image_digits = image_bytes(f->image_bytes, f->width, f->height, uint16_t(bpp),
                                f->interlace_method == 1);
}
