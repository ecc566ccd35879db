// STUB: not built yet; replace with the real unit.
#include <cstdlib>
#include "fileio/file.h"
#include "zcheck/zlib_record.h"
#include "chunks/chunk.h"

void chunk_init(chunk *c, file *f) { std::abort(); }
void chunk_end(chunk **slot) { std::abort(); }
