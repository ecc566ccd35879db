// --salvage: what the second read of a file whose image data could not be
// read whole gathers for the copy made of it (the read itself and the copy
// are in feed/salvage.h).
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <type_traits>

// An ancillary chunk before the image data that the copy carries over: where
// its data is, how long it is as read, and the zlib header rewrite it was
// read with.
struct salvage_chunk {
  uint32_t type;
  uint32_t length;
  fpos_t data_pos;
  uint32_t rewrite_offset;
  int32_t rewrite_length;
  uint8_t rewrite[2];
  bool before_PLTE; // it came before PLTE (or there is none yet)
};
static_assert(std::is_trivially_destructible_v<salvage_chunk>);

// The most ancillary chunks a salvaged copy carries; the others are left out.
constexpr size_t salvage_chunks_max = 64;

struct salvage_state {
  // Set by the first read: no window decodes its image data to the end.
  bool stream_unusable;
  // This read is the salvage read: the image data is handed to libpng as
  // the file has it, whatever its check would say, and then the stream ends.
  bool active;
  // Image data bytes recorded so far, and where in the stream the first IDAT
  // chunk whose CRC failed starts (-1: none): the rows decoded from bytes
  // before it are checked by the chunk CRCs.
  uint64_t stream_bytes;
  int64_t first_bad_crc;
  // Image data bytes handed to libpng so far.
  uint64_t handed;
  bool seen_PLTE;
  bool animated; // an acTL chunk: the copy holds the default image only
  uint32_t chunk_count;
  uint32_t chunks_left_out; // beyond salvage_chunks_max
  salvage_chunk chunks[salvage_chunks_max];
};
static_assert(std::is_trivially_destructible_v<salvage_state>);

// The record before the first read of a file.
void salvage_state_init(salvage_state *s);
// The counts and notes of the salvage read, as it starts; what the first
// read found stays.
void salvage_read_begin(salvage_state *s);
