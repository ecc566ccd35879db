// STUB: not built yet; replace with the real unit.
#include <cstdlib>
#include "fileio/file.h"
#include "zcheck/zlib_record.h"
#include "zcheck/advance.h"

int zlib_advance(zlib *zlib, uint32_t nbytes) { std::abort(); }
