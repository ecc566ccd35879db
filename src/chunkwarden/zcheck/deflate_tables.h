// The constants of the deflate format that every decoder here reads by:
// the lengths and distances of the symbols with their extra bits, the
// order of the code length code, the fixed codes, and the load of eight
// stream bytes in deflate's bit order.
#pragma once
#include <array>
#include <cstdint>
#include <cstring>

namespace chunkwarden {

// Lengths 3..258 of length symbols 257..285, and their extra bits.
constexpr std::array<uint16_t, 29> length_base = {
    3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
    31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr std::array<uint8_t, 29> length_extra = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                  2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
// Distances 1..32768 of distance symbols 0..29, and their extra bits.
constexpr std::array<uint16_t, 30> dist_base = {
    1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
    193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr std::array<uint8_t, 30> dist_extra = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                                6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
static_assert(length_base[28] == 258 && dist_base[29] + (1 << dist_extra[29]) - 1 == 32768,
              "deflate's largest length and distance");

// The order in which the code length code lengths are stored.
constexpr std::array<uint8_t, 19> length_order = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                  11, 4,  12, 3, 13, 2, 14, 1, 15};

// The code lengths of the fixed codes: 288 literal/length symbols and 32
// distance symbols (30 and 31 have codes but are invalid when used).
inline void fixed_lengths(uint8_t (&literals)[288], uint8_t (&distances)[32]) {
  std::memset(literals, 8, 144);
  std::memset(literals + 144, 9, 112);
  std::memset(literals + 256, 7, 24);
  std::memset(literals + 280, 8, 8);
  std::memset(distances, 5, 32);
}

// The eight bytes at `next` in one load, as deflate reads them: from the
// least significant bit of the first, which is the word's order on a
// little-endian machine.
inline uint64_t word_at(const unsigned char *next) {
  uint64_t word;
  std::memcpy(&word, next, sizeof word);
  if constexpr (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__) word = __builtin_bswap64(word);
  return word;
}

} // namespace chunkwarden
