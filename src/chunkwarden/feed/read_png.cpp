// STUB: not built yet; replace with the real unit.
#include <cstdlib>
#include "fileio/file.h"
#include "zcheck/zlib_record.h"
#include "feed/read_png.h"

int read_png(control *c) { std::abort(); }
void error_handler(png_structp png, png_const_charp message) { std::abort(); }
void warning_handler(png_structp png, png_const_charp message) { std::abort(); }
