// The verdict of the zlib check on one stream: what the chunk layer is to
// change in the chunk record and the IDAT list.
#pragma once
#include <cstdint>
#include <type_traits>

#include "arith/uarb.h"

namespace chunkwarden {

struct IDAT_list;

// What the check of one stream found.  The check writes nothing into the
// chunk record or the IDAT list; the chunk layer applies this to them.
struct zlib_verdict {
  bool usable; // some window decodes the stream to its end: keep the chunk
  // The run with the smallest window that reached the end of the stream.
  // False: no run did, and the fields up to the counts are not set.
  bool decoded;
  uint8_t header[2];       // CMF and FLG of that run, as they are handed out
  int32_t rewrite_length;  // 2: they replace the stored two; 0: those stand
  uint32_t rewrite_offset; // offset of CMF in the chunk data
  // Why a rewrite: the window the stored header declares and the one of
  // that run (as window bits), and whether the stored check bits were wrong.
  int file_bits;
  int ok_bits;
  bool check_bits;
  uarb_digit compressed_bytes[6];
  int compressed_digits;
  uarb_digit uncompressed_bytes[6];
  int uncompressed_digits;
  // Where the stream ends, set by the first run that reached it.  In a
  // chunk: end_length is the chunk length that keeps the data up to the
  // stream's last byte.  In the image data: the entry end_index of
  // end_node holds that byte, end_length of its bytes belong to the
  // stream, and no entry after it does.
  bool ended;
  uint32_t end_length;
  IDAT_list *end_node;
  uint32_t end_index;
};
static_assert(std::is_trivially_destructible_v<zlib_verdict>);

} // namespace chunkwarden
