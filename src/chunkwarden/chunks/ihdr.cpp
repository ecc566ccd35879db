// IHDR validation: each field against what PNG allows, then the exact size
// the IDAT stream must inflate to.
#include "chunks/ihdr.h"

#include <cstdint>

#include "arith/image_size.h"
#include "ground/diag.h"
#include "ground/file.h"

namespace chunkwarden {

namespace {

// Vets the IHDR fields one by one, stopping the file at the first bad one, so the size is computed
// only from values already in range.
constexpr uint32_t png_uint_31_max = 0x7fffffff;

} // namespace

void calc_image_size(file *f) {
  const int bpp = bits_per_pixel(f->ihdr.color_type, f->ihdr.bit_depth);
  if (bpp < 0) stop_invalid(f, STOP_IHDR_COLOUR_TYPE);
  if (bpp == 0) stop_invalid(f, STOP_IHDR_BIT_DEPTH);
  if (f->ihdr.width < 1 || f->ihdr.width > png_uint_31_max) stop_invalid(f, STOP_IHDR_WIDTH);
  if (f->ihdr.height < 1 || f->ihdr.height > png_uint_31_max) stop_invalid(f, STOP_IHDR_HEIGHT);
  if (f->ihdr.compression_method != 0) stop_invalid(f, STOP_IHDR_COMPRESSION_METHOD);
  if (f->ihdr.filter_method != 0) stop_invalid(f, STOP_IHDR_FILTER_METHOD);
  if (f->ihdr.interlace_method > 1) stop_invalid(f, STOP_IHDR_INTERLACE_METHOD);
  file_ihdr *h = &f->ihdr;
  h->image_digits = image_bytes(h->image_bytes, h->width, h->height, uint16_t(bpp),
                                h->interlace_method == 1);
}

} // namespace chunkwarden
