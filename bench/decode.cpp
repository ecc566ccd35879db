// The reference the benchmark measures chunkwarden against: a plain libpng
// decode of each file named, and nothing else.  Signature check, header,
// every row of every pass into one row buffer (as chunkwarden's own libpng
// reader does), then the chunks up to IEND.  No transforms, no checks of
// its own.
//
//   cw_decode file.png ...      exit status 1 when any file fails
#include <csetjmp>
#include <cstdio>
#include <cstdlib>

#include <png.h>

namespace {

// 1 when the whole file decodes; the libpng message goes to standard error.
int decode(const char *name) {
  FILE *in = std::fopen(name, "rb");
  if (in == nullptr) {
    std::perror(name);
    return 0;
  }
  png_byte signature[8];
  if (std::fread(signature, 1, 8, in) != 8 || png_sig_cmp(signature, 0, 8) != 0) {
    std::fprintf(stderr, "%s: not a PNG\n", name);
    std::fclose(in);
    return 0;
  }

  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
  if (info == nullptr) {
    std::fprintf(stderr, "%s: out of memory\n", name);
    png_destroy_read_struct(&png, nullptr, nullptr);
    std::fclose(in);
    return 0;
  }
  png_bytep volatile row = nullptr;
  volatile int ok = 0;
  // libpng's default error handler prints the message and longjmps here.
  if (setjmp(png_jmpbuf(png)) == 0) {
    png_init_io(png, in);
    png_set_sig_bytes(png, 8);
    png_read_info(png, info);
    row = static_cast<png_bytep>(std::malloc(png_get_rowbytes(png, info)));
    if (row == nullptr) png_error(png, "out of memory");
    const png_uint_32 height = png_get_image_height(png, info);
    // 1, or 7 for Adam7: libpng takes the full height in every pass.
    const int passes = png_set_interlace_handling(png);
    png_start_read_image(png);
    for (int pass = 0; pass < passes; ++pass)
      for (png_uint_32 y = 0; y < height; ++y) png_read_row(png, row, nullptr);
    png_read_end(png, nullptr);
    ok = 1;
  } else {
    std::fprintf(stderr, "%s: decode failed\n", name);
  }
  std::free(row);
  png_destroy_read_struct(&png, &info, nullptr);
  std::fclose(in);
  return ok;
}

} // namespace

int main(int argc, char **argv) {
  int failed = 0;
  for (int i = 1; i < argc; ++i)
    if (!decode(argv[i])) failed = 1;
  return failed;
}
