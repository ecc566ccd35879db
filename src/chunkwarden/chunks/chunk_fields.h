// What a chunk says, as the fields of its CHUNK line: the decode of each
// known type from the bytes of its data that were read.
#pragma once
#include <cstddef>
#include <cstdint>

namespace chunkwarden {

struct chunk_line;
struct file_ihdr;

// At most this many data bytes of a chunk are decoded, and at most this
// many bytes of a text are shown; a text cut there says so.
constexpr size_t listed_data_max = 16384;
constexpr size_t listed_text_max = 4096;

// The fields of a chunk of type `type` whose data is `length` bytes, of
// which the first `have` are in `data`.  `ihdr` is the image header read
// so far (tRNS and bKGD depend on its colour type); `verbose` adds the
// entries of PLTE, tRNS, hIST and sPLT.  `stream_start`: the chunk is the
// first IDAT chunk, whose first bytes are the zlib header.
void chunk_fields(chunk_line *l, uint32_t type, const unsigned char *data, size_t have,
                  uint32_t length, const file_ihdr *ihdr, bool verbose, bool stream_start);

} // namespace chunkwarden
