// The fate of each chunk read: CRC handling, strip policy, record creation.
#pragma once
#include <cstdint>

namespace chunkwarden {

struct file;
struct global;

// True when f->feed.chunk holds the chunk to pass, false when the next
// chunk is to be read (the chunk was dropped, or it continues an IDAT run).
// The reader loops on false instead of recursing.
bool process_chunk(file *f, uint32_t file_crc, uint32_t next_length, uint32_t next_type);
// The header window moves on to the next chunk, whose length and type were
// read ahead, and its data position is where the input stands.
void window_move(file *f, uint32_t next_length, uint32_t next_type);
// True when chunks of this type are dropped at the current strip level, or
// by name (--strip=TYPE,...), and not kept by name (--keep=TYPE,...).
bool skip_chunk_type(const global *g, uint32_t type);
// True when --keep names this type: it stays whatever the strip.
bool chunk_kept_by_name(const global *g, uint32_t type);

} // namespace chunkwarden
