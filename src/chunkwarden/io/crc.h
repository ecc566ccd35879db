// CRC-32 steps, the chunk type test and the ring read of the sync search.
#pragma once
#include <cstddef>
#include <cstdint>

// Running CRCs are held uninverted: start 0xffffffff, XOR 0xffffffff gives
// the value that stands in the stream.
uint32_t crc_one_byte(uint32_t crc, int byte);
// The running value after `length` more bytes: the same as crc_one_byte on
// each in turn, taken with zlib's crc32.
uint32_t crc_many(uint32_t crc, const unsigned char *bytes, size_t length);
// Running value after the four bytes of a chunk type.
uint32_t crc_init_4(uint32_t value);
// True when all four bytes are letters and the third is upper case.
bool chunk_type_valid(uint32_t type);
// True when all four bytes are letters, the third in either case: the test
// libpng makes of a chunk type.  The third letter's case bit is reserved; a
// chunk that sets it is one of unknown type.
bool chunk_type_letters(uint32_t type);
// Big-endian word at ring[index & 7], wrapping around the 8-byte ring.
uint32_t get32(const unsigned char ring[8], int index);
