// STUB: not built yet; replace with the real unit.
#include <cstdlib>
#include "fileio/file.h"
#include "zcheck/zlib_record.h"
#include "zcheck/zlib_record.h"

int zlib_init(zlib *zlib, IDAT *idat, chunk *chunk, int window_bits, uint32_t offset) { std::abort(); }
int zlib_reset(zlib *zlib, int window_bits) { std::abort(); }
void zlib_end(zlib *zlib) { std::abort(); }
void zlib_message(zlib *zlib, int unexpected) { std::abort(); }
const char *zlib_rc(const zlib *zlib) { std::abort(); }
const char *zlib_flevel(const zlib *zlib) { std::abort(); }
void zlib_abandon(file *f) { std::abort(); }
