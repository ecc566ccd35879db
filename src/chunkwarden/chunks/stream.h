// The zlib stream of the current chunk: checked by the zlib check, whose
// verdict the chunk layer applies to the chunk record and the IDAT list.
#pragma once
#include <cstdint>

#include "zcheck/verdict.h"

namespace chunkwarden {

struct file;

// Checks the stream at `offset` in the current chunk's data (the image data
// when f->feed.idat is set) and applies the verdict.  True when the stream is
// usable: the chunk then carries the header to hand out and the counts, and
// its length (or the IDAT list) ends with the stream.
bool check_zlib_stream(file *f, uint32_t offset);
struct chunk;

// The repair records of a header the verdict rewrites in chunk c: a window
// other than the stored one, wrong check bits.
void report_header_rewrite(file *f, const chunk *c, const zlib_verdict *verdict);
// The changes the verdict asks for, made to f's chunk and IDAT list.
void zlib_verdict_apply(file *f, const zlib_verdict *verdict);

} // namespace chunkwarden
