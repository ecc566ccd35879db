// CRC-32 as used by PNG chunks and zlib (reflected, polynomial 0xedb88320),
// the plausibility test for a chunk type, and the big-endian read from the
// look-ahead ring of the resynchronising search.
#include "io/crc.h"

#include <zlib.h>

#include "arith/crc_table.h"

namespace chunkwarden {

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
