// CRC-32 as used by PNG chunks and zlib (reflected, polynomial 0xedb88320),
// the plausibility test for a chunk type, and the big-endian read from the
// look-ahead ring of the resynchronising search.
#include "io/crc.h"

#include <array>

#include <zlib.h>

namespace chunkwarden {

namespace {

constexpr std::array<uint32_t, 256> make_crc_table() {
  std::array<uint32_t, 256> table{};
  for (uint32_t n = 0; n < 256; ++n) {
    uint32_t c = n;
    for (int k = 0; k < 8; ++k)
      c = (c & 1u) ? 0xedb88320u ^ (c >> 1) : c >> 1;
    table[n] = c;
  }
  return table;
}

constexpr std::array<uint32_t, 256> crc_table = make_crc_table();

// Two well-known entries of the standard table.
static_assert(crc_table[1] == 0x77073096u, "CRC-32 table entry 1");
static_assert(crc_table[255] == 0x2d02ef8du, "CRC-32 table entry 255");

} // namespace

uint32_t crc_one_byte(uint32_t crc, int byte) {
  return crc_table[(crc ^ static_cast<uint32_t>(byte)) & 0xffu] ^ (crc >> 8);
}

uint32_t crc_many(uint32_t crc, const unsigned char *bytes, size_t length) {
  // crc32 takes and gives the finished value, the running one inverted.
  // It counts in uInt, so a longer run goes in pieces.
  constexpr size_t piece = 1u << 30;
  uLong value = crc ^ 0xffffffffu;
  while (length > 0) {
    const size_t n = length < piece ? length : piece;
    value = crc32(value, bytes, static_cast<uInt>(n));
    bytes += n;
    length -= n;
  }
  return static_cast<uint32_t>(value) ^ 0xffffffffu;
}

uint32_t crc_init_4(uint32_t value) {
  // The type field is covered by the chunk CRC, first letter first.
  uint32_t crc = 0xffffffffu;
  crc = crc_one_byte(crc, static_cast<int>(value >> 24));
  crc = crc_one_byte(crc, static_cast<int>(value >> 16));
  crc = crc_one_byte(crc, static_cast<int>(value >> 8));
  return crc_one_byte(crc, static_cast<int>(value));
}

} // namespace chunkwarden
