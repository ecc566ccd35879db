// The checks inside a chunk that prove a correction: a zlib stream that
// inflates to its end with a matching Adler-32, and the field rules of the
// chunk types that have them.  Each reads bytes in memory and changes
// nothing.
#pragma once
#include <cstddef>
#include <cstdint>

#include <zlib.h>

namespace chunkwarden {

// A zlib stream in pieces (the data of consecutive IDAT chunks, or of a
// frame's fdAT chunks after their sequence numbers).
struct stream_piece {
  const unsigned char *bytes;
  size_t length;
};

// The input bytes the inflates of one search may still take, so that a
// hostile file of many damaged chunks costs time linear in its size.
struct inflate_budget {
  uint64_t left;
};

// An inflate in progress over a stream's pieces, with every output byte
// thrown away but counted.
struct stream_check {
  z_stream z;
  bool live;
  bool ended;   // the stream ended with a matching Adler-32
  bool failed;  // inflate failed, or the budget ran out
  uint64_t out; // bytes inflated so far
};

void stream_check_init(stream_check *s);
void stream_check_end(stream_check *s);
// A copy of `from`'s state in `to` (ended first); false without memory.
bool stream_check_copy(stream_check *to, const stream_check *from);
// Feeds the pieces to the check, until the stream ends or fails.
void stream_check_feed(stream_check *s, const stream_piece *pieces, size_t count,
                       inflate_budget *budget);

// The stream in `bytes` alone: true when it inflates to its end with a
// matching Adler-32 within the budget.
bool stream_passes(const unsigned char *bytes, size_t length, inflate_budget *budget);

// Where the zlib stream of a zTXt, iCCP or compressed iTXt chunk starts in
// its data, by its layout: -1 for a chunk of another type, or whose layout
// does not hold (a keyword the letters do not allow, no compression method
// 0), or an iTXt chunk that is not compressed.
int64_t text_stream_start(uint32_t type, const unsigned char *data, size_t length);

// The field rules of a chunk type: its length, its values' ranges, its
// keyword's letters.  `palette_entries` is PLTE's count for tRNS (0: none
// seen), `color_type` IHDR's (-1: unknown).  Types without rules pass.
bool chunk_fields_hold(uint32_t type, const unsigned char *data, size_t length, int color_type,
                       uint32_t palette_entries);

// The bytes of filtered image data that an IHDR's fields ask for; 0 when
// the fields break a rule or the size does not fit 64 bits.
uint64_t ihdr_image_bytes(const unsigned char data[13]);

} // namespace chunkwarden
