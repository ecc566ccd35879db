// Chunk types printed as names.
#include "ground/chunk_types.h"

namespace chunkwarden {

namespace {

// Chunk type bytes by their low five bits: the lower table when bit 5 is
// set (lower-case letters), the upper table otherwise.
constexpr char lower_table[] = "!abcdefghijklmnopqrstuvwxyz56789";
constexpr char upper_table[] = "@ABCDEFGHIJKLMNOPQRSTUVWXYZ01234";
static_assert(sizeof lower_table == 33 && sizeof upper_table == 33);

} // namespace

char type_char(uint32_t byte) {
  return (byte & 0x20) != 0 ? lower_table[byte & 0x1f] : upper_table[byte & 0x1f];
}

void type_name(uint32_t type, FILE *stream) {
  putc(type_char(type >> 24), stream);
  putc(type_char(type >> 16), stream);
  putc(type_char(type >> 8), stream);
  putc(type_char(type), stream);
}

} // namespace chunkwarden
