// The record of a chunk retained for the decoder.
#pragma once
#include <cstdint>
#include <cstdio>
#include <type_traits>

#include "arith/uarb.h"

namespace chunkwarden {

struct file;
struct global;

struct chunk {
  struct file *file;
  uarb_digit uncompressed_bytes[6];
  int uncompressed_digits;
  uarb_digit compressed_bytes[6];
  int compressed_digits;
  fpos_t chunk_data_pos;
  int64_t header_offset; // of its length field, when reported (else -1)
  uint32_t chunk_length;
  uint32_t chunk_type;
  uint32_t write_crc;
  uint32_t rewrite_offset;
  int32_t rewrite_length;
  uint8_t rewrite_buffer[2];
};
static_assert(std::is_trivially_destructible_v<chunk>);

void chunk_init(chunk *c, file *f);
void chunk_end(chunk **slot);

} // namespace chunkwarden
