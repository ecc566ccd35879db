// The expected size of the inflated image data of an image.
#pragma once
#include <cstdint>

#include "arith/uarb.h"

namespace chunkwarden {

// Bits per pixel of a colour type and bit depth that PNG allows: 0 for a
// bit depth the colour type does not allow, -1 for an unknown colour type.
int bits_per_pixel(uint8_t color_type, uint8_t depth);

// The bytes of filtered image data (filter bytes included) of an image of
// width x height pixels of `bpp` bits, 1 to 2^31-1 each, whole or in the
// seven Adam7 passes: at most 5 digits; returns the digits in use.
int image_bytes(uarb_digit bytes[5], uint32_t width, uint32_t height, uint16_t bpp,
                bool interlaced);
// The bytes of filtered image data up to the end of image row `y` of Adam7
// pass `pass` (0 to 6; -1 for an image that is not interlaced): the whole
// passes before it and the rows of that pass that start at or above y.  For
// images whose data fits 64 bits.
uint64_t image_bytes_through(uint32_t width, uint32_t height, uint16_t bpp, int pass, uint32_t y);

} // namespace chunkwarden
