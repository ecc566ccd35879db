// STUB: not built yet; replace with the real unit.
#include <cstdlib>
#include "fileio/file.h"
#include "zcheck/zlib_record.h"
#include "chunks/dispatch.h"

int process_chunk(file *f, uint32_t file_crc, uint32_t next_length, uint32_t next_type) { std::abort(); }
int skip_chunk_type(const global *g, uint32_t type) { std::abort(); }
