// CRC-32 steps.
#pragma once
#include <cstddef>
#include <cstdint>

namespace chunkwarden {

// Running CRCs are held uninverted: start 0xffffffff, XOR 0xffffffff gives
// the value that stands in the stream.
uint32_t crc_one_byte(uint32_t crc, int byte);
// The running value after `length` more bytes: the same as crc_one_byte on
// each in turn, taken with zlib's crc32.
uint32_t crc_many(uint32_t crc, const unsigned char *bytes, size_t length);
// Running value after the four bytes of a chunk type.
uint32_t crc_init_4(uint32_t value);

} // namespace chunkwarden
