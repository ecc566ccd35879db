// The fate of each chunk read: CRC handling, strip policy, record creation.
#pragma once
#include <cstdint>

struct file;
struct global;

// Returns 1 when f->chunk holds the chunk to pass, 0 when the next chunk is
// to be read (the chunk was dropped, or it continues an IDAT run).  The
// reader loops on 0 instead of recursing.
int process_chunk(file *f, uint32_t file_crc, uint32_t next_length, uint32_t next_type);
// 1 when chunks of this type are dropped at the current strip level.
int skip_chunk_type(const global *g, uint32_t type);
