// STUB: not built yet; replace with the real unit.
#include <cstdlib>
#include "fileio/file.h"
#include "zcheck/zlib_record.h"
#include "fileio/fill.h"

void make_random_bytes(uint32_t generator[2], void *bytes, size_t count) { std::abort(); }
void clear(void *pointer, size_t count) { std::abort(); }
