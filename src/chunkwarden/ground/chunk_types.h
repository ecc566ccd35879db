// Chunk types as 32-bit values, the first letter in the most significant
// byte, and the two property bits the checker uses.
#pragma once
#include <cstdint>
#include <cstdio>

namespace chunkwarden {

constexpr uint32_t chunk_type_code(const char (&name)[5]) {
  return (uint32_t(uint8_t(name[0])) << 24) | (uint32_t(uint8_t(name[1])) << 16) |
         (uint32_t(uint8_t(name[2])) << 8) | uint32_t(uint8_t(name[3]));
}

constexpr uint32_t png_IHDR = chunk_type_code("IHDR");
constexpr uint32_t png_IDAT = chunk_type_code("IDAT");
constexpr uint32_t png_IEND = chunk_type_code("IEND");
constexpr uint32_t png_iCCP = chunk_type_code("iCCP");
constexpr uint32_t png_iTXt = chunk_type_code("iTXt");
constexpr uint32_t png_zTXt = chunk_type_code("zTXt");
// Animation: the control chunk, and each frame's control and data chunks,
// which share one sequence of numbers.
constexpr uint32_t png_acTL = chunk_type_code("acTL");
constexpr uint32_t png_fcTL = chunk_type_code("fcTL");
constexpr uint32_t png_fdAT = chunk_type_code("fdAT");
static_assert(png_IHDR == 0x49484452u, "chunk type byte order");

// IHDR's data is always 13 bytes.
constexpr uint32_t ihdr_length = 13;

// Chunk lengths are limited to 2^31 - 1.
constexpr uint32_t chunk_length_max = 0x7fffffff;

// Bit 5 of the first letter: lower case, ancillary.  Of the fourth: lower
// case, safe to copy whatever else changes in the image.
constexpr uint32_t ancillary_bit = 0x20000000;
constexpr uint32_t safe_to_copy_bit = 0x20;

// A chunk type byte as a printable character: a letter for a letter, and
// for any other byte a character of the same case class (by its low five
// bits), so that a name always prints as four characters.
char type_char(uint32_t byte);
// The four characters of a chunk type.
void type_name(uint32_t type, FILE *stream);

} // namespace chunkwarden
