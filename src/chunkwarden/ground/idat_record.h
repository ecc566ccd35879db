// The IDAT stream record: the run of IDAT chunks of one file, recorded as a
// list of lengths and handed out again as one stream.
#pragma once
#include <cstdint>
#include <type_traits>

#include "ground/idat_list.h"

namespace chunkwarden {

struct file;
struct global;

struct IDAT {
  struct file *file;
  IDAT_list *idat_list_head;
  IDAT_list *idat_list_tail;
  // The input chunk being handed out (its entry in the list), and the
  // bytes of it passed so far.
  IDAT_cursor idat_cursor;
  uint32_t idat_index;
  // Input bytes between the data of two consecutive entries: 12 for IDAT
  // (a CRC, then the next chunk's length and type), 16 for the fdAT chunks
  // of a frame, whose data starts with a sequence number.
  uint32_t between;
};
static_assert(std::is_trivially_destructible_v<IDAT>);

// Sets up the record for f, with the chunk record that stands for every
// IDAT chunk of the stream; IDAT_end ends both.
void IDAT_init(IDAT *idat, file *f);
void IDAT_end(IDAT **slot);
// The record of the stream of one animation frame, for its check alone:
// the current chunk record (the frame's first fdAT chunk) stays what it
// is.  frame_end ends this record only; a stop during the check leaves
// it to IDAT_end, which ends the chunk record too, as for the image data.
void frame_init(IDAT *idat, file *f);
void frame_end(IDAT **slot);

} // namespace chunkwarden
