// STUB: not built yet; replace with the real unit.
#include <cstdlib>
#include "fileio/file.h"
#include "zcheck/zlib_record.h"
#include "feed/callback.h"

void read_callback(png_structp png, png_bytep buffer, png_size_t count) { std::abort(); }
