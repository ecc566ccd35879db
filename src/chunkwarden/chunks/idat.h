// The IDAT stream: checking the run of IDAT chunks as one zlib stream and
// re-cutting the image data (the list and its walk: chunks/idat_stream.h).
#pragma once
#include <cstdint>

#include "chunks/idat_stream.h"
#include "ground/idat_record.h"

namespace chunkwarden {

struct file;

// false: the next chunk is IDAT too; true: the stream is verified and ready.
bool process_IDAT(file *f);

} // namespace chunkwarden
