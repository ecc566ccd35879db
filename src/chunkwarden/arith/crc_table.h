// The table of the CRC-32 that PNG chunks and zlib use (reflected,
// polynomial 0xedb88320): the step of the running CRC over one byte, and
// the walks of the syndrome over zero bytes, read the same entries.
#pragma once
#include <array>
#include <cstdint>

namespace chunkwarden {

constexpr std::array<uint32_t, 256> crc_table_make() {
  std::array<uint32_t, 256> table{};
  for (uint32_t n = 0; n < 256; ++n) {
    uint32_t c = n;
    for (int k = 0; k < 8; ++k) c = (c & 1u) ? 0xedb88320u ^ (c >> 1) : c >> 1;
    table[n] = c;
  }
  return table;
}

inline constexpr std::array<uint32_t, 256> crc_table = crc_table_make();

// Two well-known entries of the standard table.
static_assert(crc_table[1] == 0x77073096u, "CRC-32 table entry 1");
static_assert(crc_table[255] == 0x2d02ef8du, "CRC-32 table entry 255");

} // namespace chunkwarden
