// Decodes one file with libpng; sets the jump point that stop() returns to.
#pragma once
#include <png.h>

namespace chunkwarden {

struct control;

// 0 after a complete read, otherwise the stop kind that ended it.
int read_png(control *c);
void error_handler(png_structp png, png_const_charp message);
void warning_handler(png_structp png, png_const_charp message);

} // namespace chunkwarden
