// STUB: not built yet; replace with the real unit.
#include <cstdlib>
#include "fileio/file.h"
#include "zcheck/zlib_record.h"
#include "chunks/reader.h"

void read_chunk(file *f) { std::abort(); }
