// Decodes one file completely with libpng's sequential reader, throwing the
// rows away.  Decoding is what pulls the whole stream through read_callback,
// which checks, repairs and writes it.
//
// This is the file's jump point: stop() longjmps here from anywhere in the
// read, libpng's own frames included.  So nothing on these frames has a
// destructor, and every local that changes after setjmp is volatile, since
// a non-volatile one would be indeterminate after the jump.
#include "feed/read_png.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>

#include "chunks/listing.h"
#include "feed/callback.h"
#include "feed/control.h"
#include "ground/codes.h"
#include "ground/diag.h"
#include "ground/file.h"
#include "ground/global.h"

namespace chunkwarden {

int read_png(control *c) {
  file *const f = &c->file;

  // Absent until created; the clean-up releases whichever exist.
  png_infop volatile info = NULL;
  png_bytep volatile row = NULL;
  png_bytep volatile display = NULL;

  png_structp const png =
      png_create_read_struct(PNG_LIBPNG_VER_STRING, f, error_handler, warning_handler);
  if (png == NULL) {
    log_error(f, LIBPNG, STOP_PNG_STRUCT_OOM);
    f->status_code |= UNEXPECTED_ERROR;
    return LIBPNG;
  }

  // 0 on the way in; the stop kind when a stop comes back here.
  const int kind = setjmp(f->unwind.jmpbuf);
  if (kind == 0) {
    png_set_read_fn(png, f, read_callback);
    // Every CRC libpng gets is computed here over the bytes it is handed,
    // and every stream it inflates has been checked to its Adler-32 by the
    // zlib check (or made again, for salvage): libpng need not compute
    // either a second time.
    png_set_crc_action(png, PNG_CRC_QUIET_USE, PNG_CRC_QUIET_USE);
#ifdef PNG_IGNORE_ADLER32
    png_set_option(png, PNG_IGNORE_ADLER32, PNG_OPTION_ON);
#endif

    info = png_create_info_struct(png);
    if (info == NULL) png_error(png, "OOM allocating info structure");

    if (f->global->opt.verbose >= 1) fputs(" INFO\n", f->global->sink.messages);
    png_read_info(png, info);

    const png_size_t rowbytes = png_get_rowbytes(png, info);
    row = static_cast<png_bytep>(std::malloc(rowbytes));
    display = static_cast<png_bytep>(std::malloc(rowbytes));
    if (row == NULL || display == NULL) png_error(png, "OOM allocating row buffers");

    const png_uint_32 height = png_get_image_height(png, info);
    // 1 pass, or the 7 passes of Adam7; libpng expects the full height in
    // every pass and itself skips the rows a pass does not contain.
    const int passes = png_set_interlace_handling(png);
    png_start_read_image(png);

    for (int pass = 0; pass < passes; ++pass)
      for (png_uint_32 y = 0; y < height; ++y) png_read_row(png, row, display);

    if (f->global->opt.verbose >= 1) fputs(" END\n", f->global->sink.messages);
    // The rest of the image data and every chunk up to IEND.
    png_read_end(png, info);
    // The end of the image data has settled any check beside the read;
    // should the read end without it, the verdict still comes first.
    if (f->unwind.settle != nullptr) f->unwind.settle(f);
  }

  // A file stopped while a chunk was read or decoded: its line says so.
  // Otherwise the last chunk's line is still owed.
  note_chunk_write(f, kind != 0 ? "stopped" : nullptr);

  png_structp png_ptr = png;
  png_infop info_ptr = info;
  png_destroy_read_struct(&png_ptr, info_ptr != NULL ? &info_ptr : NULL, NULL);
  std::free(row);
  std::free(display);

  return kind;
}

// libpng expects this not to return; stop() leaves by the jump point.
void error_handler(png_structp png, png_const_charp message) {
  // The text is libpng's own, not one of stop_reason's: stop_text.
  stop_text(get_control(png), LIBPNG, message);
}

void warning_handler(png_structp png, png_const_charp message) {
  file *f = get_control(png);
  if (!f->global->opt.warnings) return;
  // Whatever the image data's check says is said first.
  if (f->unwind.settle != nullptr) f->unwind.settle(f);
  // libpng's own text, as for its errors.
  emit_error_text(f, WARNINGS, message);
}

} // namespace chunkwarden
