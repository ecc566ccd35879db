// The libpng read function that re-synthesises the corrected stream.
#pragma once
#include <png.h>

namespace chunkwarden {

void read_callback(png_structp png, png_bytep buffer, png_size_t count);

} // namespace chunkwarden
