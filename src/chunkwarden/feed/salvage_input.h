// The image data's bytes read back from the input, by their offset in the
// stream, through the layout of its IDAT chunks (salvage_layout): what the
// resynchronisation after the damage parses, and what a salvaged copy
// keeps of the file's own compressed bytes.
#pragma once
#include <cstdint>

#include "zcheck/resync.h"

namespace chunkwarden {

struct file;
struct salvage_layout;

// A walk over the layout's chunks, kept between reads, which mostly go on
// from where the last one ended.
struct salvage_layout_walk {
  file *f;
  const salvage_layout *layout;
  size_t run;      // the run of the current chunk
  uint32_t repeat; // its place in that run
  uint64_t start;  // the stream offset of its data
  uint64_t index;  // chunks before it
};

// The source (zcheck/resync.h) and its walk, together on the heap: malloc'd
// by salvage_input_new (null when memory runs out), freed with free().
struct salvage_input {
  salvage_layout_walk walk;
  resync_source source;
};

// The stream of f's salvage read, as its layout gives it.
salvage_input *salvage_input_new(file *f);
// The input offset of stream offset `at` (-1: past the stream), as the
// input was before any correction.
int64_t salvage_input_offset(file *f, uint64_t at);

} // namespace chunkwarden
