#include "memory_png.h"

#include <csetjmp>
#include <cstring>

#include <png.h>

FILE *open_bytes(const uint8_t *data, size_t size) {
  // fmemopen refuses a buffer of size 0 on some C libraries.
  if (size == 0) return fopen("/dev/null", "rb");
  return fmemopen(const_cast<uint8_t *>(data), size, "rb");
}

namespace {

struct source {
  const uint8_t *data;
  size_t size;
  size_t at;
};

void read_memory(png_structp png, png_bytep out, size_t length) {
  source *s = static_cast<source *>(png_get_io_ptr(png));
  if (length > s->size - s->at) png_error(png, "read past the end");
  memcpy(out, s->data + s->at, length);
  s->at += length;
}

void quiet(png_structp, png_const_charp) {}

} // namespace

bool libpng_reads(const uint8_t *data, size_t size) {
  source s{data, size, 0};
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, quiet);
  if (png == nullptr) return false;
  png_infop info = png_create_info_struct(png);
  png_bytep volatile row = nullptr; // set after setjmp
  if (info == nullptr || setjmp(png_jmpbuf(png))) {
    png_free(png, row);
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  png_set_read_fn(png, &s, read_memory);
  png_read_info(png, info);
  row = static_cast<png_bytep>(png_malloc(png, png_get_rowbytes(png, info)));
  const int passes = png_set_interlace_handling(png);
  png_start_read_image(png);
  const png_uint_32 height = png_get_image_height(png, info);
  for (int pass = 0; pass < passes; ++pass)
    for (png_uint_32 y = 0; y < height; ++y) png_read_row(png, row, nullptr);
  png_read_end(png, info);
  png_free(png, row);
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}
