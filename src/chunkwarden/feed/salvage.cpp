// The salvage read and the copy it writes.
//
// The read is read_png's, with the salvage state active: the chunk layer
// hands the image data out unchecked, and an IEND of our own follows it, so
// libpng's error comes after the last row it could decode.  Rows go to a
// libpng writer as they come (an interlaced image is gathered whole first,
// as a progressive display shows it), and the rest is filled.
//
// stop() longjmps to this read's jump point as to read_png's, so nothing
// here has a destructor and every local changed after setjmp is volatile.
// The writer has a jump point of its own in each function that calls it.
#include "feed/salvage.h"

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include <png.h>
#include <unistd.h>

#include "arith/image_size.h"
#include "chunks/salvage_stream.h"
#include "feed/callback.h"
#include "feed/control.h"
#include "feed/read_png.h"
#include "feed/salvage_input.h"
#include "feed/salvage_resync.h"
#include "feed/salvage_splice.h"
#include "ground/chunk_types.h"
#include "ground/codes.h"
#include "ground/corrected.h"
#include "ground/diag.h"
#include "ground/file.h"
#include "ground/global.h"
#include "ground/json.h"
#include "ground/lines.h"
#include "ground/salvage_record.h"
#include "io/byteio.h"
#include "io/file.h"

namespace chunkwarden {

namespace {

// Why the rows of a salvaged copy end where they do.
enum salvage_reason : int {
  REASON_ROWS = 0,        // the stream is whole and checked; libpng decodes no further
  REASON_BAD_CRC,         // an IDAT chunk's CRC failed
  REASON_CUT,             // the input ends inside the image data
  REASON_READ_ERROR,      // a read error inside it
  REASON_SHORT,           // the image data, every byte checked, ends early: nothing trusted
  REASON_CRC_MATCH,       // the CRCs match data that is damaged: nothing can be trusted
  REASON_UNCOVERED_FAULT, // damaged data in the chunk that no whole CRC covers
  REASON_ADLER,           // the CRCs match, the Adler-32 does not
  REASON_PALETTE,         // a palette index past the palette's end
};

// The words of each reason, in the line and (first) in the record.
struct reason_words {
  const char *word;
  const char *text;
};
constexpr reason_words reason_texts[] = {
    {"rows", "libpng decodes no further"},
    {"bad-crc", "bad CRC in the IDAT chunk at offset"},
    {"cut", "the input ends"},
    {"read-error", "a read error"},
    {"short", "the image data ends early, though the chunk CRCs match it: no row can be trusted"},
    {"crc-match", "the chunk CRCs match damaged data: no row can be trusted"},
    {"uncovered", "damaged data that no CRC checks"},
    {"adler32", "the chunk CRCs match, the Adler-32 does not: no row can be trusted"},
    {"palette", "a palette index past the palette's end"},
};
static_assert(sizeof reason_texts / sizeof reason_texts[0] == REASON_PALETTE + 1,
              "a text for every salvage reason");

// What the salvage read got.
struct salvage_result {
  bool header; // libpng read the image header
  uint32_t width;
  uint32_t height;
  int depth;
  int color;
  bool interlaced;
  bool animated;
  // Not interlaced: the rows decoded into the copy, and of those the ones
  // whose bytes all came before the first IDAT chunk with a bad CRC (or
  // none), the ones the rules trust, and the ones the CRCs check.
  uint32_t rows;
  uint32_t trusted_rows;
  uint32_t checked_rows;
  // Of the copy's rows: recovered (trusted), decoded but unverified, and
  // filled, set once the read is over.
  uint32_t recovered;
  uint32_t unverified_rows;
  uint32_t filled;
  salvage_reason reason;
  bool bad_index;  // a row held an index past the palette's end
  int palette_entries;
  // The copy's image data could not be spliced from the file's own: its
  // rows must go through the writer, in a read of their own.
  bool needs_rows;
  // The damage came before the CRCs were computed: no row is trusted.
  bool none_trusted;
  // Interlaced: the passes decoded whole, and the image rows of the next
  // pass decoded; the same for the checked part.
  int passes;
  uint32_t pass_rows;
  int checked_passes;
  uint32_t checked_pass_rows;
  int64_t failure_offset; // where the input stood when the read stopped
  uint64_t image_bytes;   // the rows of the copy, when too many to make
  bool too_large;
  bool written;
  bool unverified;
};

// libpng's writer over the copy's stream.
struct copy_writer {
  png_structp png;
  png_infop info;
  FILE *out;         // null: no copy is asked for
  bool started;
  bool failed;       // the copy is lost: a write failed, or libpng refused
  int write_error;   // the error number of a write that failed
  unsigned char *scratch; // a chunk's data while it is written
};

void write_data(png_structp png, png_bytep data, png_size_t length) {
  copy_writer *w = static_cast<copy_writer *>(png_get_io_ptr(png));
  if (w->failed) return;
  errno = 0;
  if (fwrite(data, 1, length, w->out) != length) {
    w->failed = true;
    w->write_error = errno != 0 ? errno : EIO;
  }
}

void flush_data(png_structp) {}

[[noreturn]] void writer_error(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void writer_warning(png_structp, png_const_charp) {}

// A chunk the read kept, written as it was handed to libpng: its data as
// read, with its zlib header rewrite.  The input is put back where it stood:
// the image data is being read from there.
bool write_kept_chunk(copy_writer *w, file *f, const salvage_chunk *k) {
  free(w->scratch);
  w->scratch = static_cast<unsigned char *>(malloc(k->length > 0 ? k->length : 1));
  if (w->scratch == nullptr) return false;
  if (read_at_pos(f, &k->data_pos, w->scratch, k->length) != long(k->length)) return false;
  for (int32_t i = 0; i < k->rewrite_length; ++i)
    if (k->rewrite_offset + uint32_t(i) < k->length) w->scratch[k->rewrite_offset + i] = k->rewrite[i];
  const png_byte name[5] = {png_byte(k->type >> 24), png_byte(k->type >> 16), png_byte(k->type >> 8),
                            png_byte(k->type), 0};
  png_write_chunk(w->png, name, w->scratch, k->length);
  return true;
}

// The copy's signature, header, palette, transparency and the ancillary
// chunks that came before the image data, each where it stood against
// PLTE.  Whatever the first read wrote of the copy is cut away first.
void writer_start(copy_writer *w, file *f, png_structp read, png_infop read_info,
                  const salvage_result *r) {
  if (w->out == nullptr || w->started || w->failed) return;
  w->started = true;
  w->png = png_create_write_struct(PNG_LIBPNG_VER_STRING, w, writer_error, writer_warning);
  w->info = w->png != nullptr ? png_create_info_struct(w->png) : nullptr;
  if (w->info == nullptr) {
    w->failed = true;
    return;
  }
  if (setjmp(png_jmpbuf(w->png))) {
    w->failed = true;
    return;
  }
  if (!output_restart(w->out)) {
    w->failed = true;
    w->write_error = errno;
    return;
  }
  png_set_write_fn(w->png, w, write_data, flush_data);
  // Made for speed: one cheap filter and a fast zlib level.
  png_set_compression_level(w->png, 1);
  png_set_filter(w->png, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB);
  png_set_IHDR(w->png, w->info, r->width, r->height, r->depth, r->color, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
  png_colorp palette;
  int entries;
  if (png_get_PLTE(read, read_info, &palette, &entries) != 0) {
    // --salvage=all keeps rows whose indices run past the palette's end:
    // the palette is padded with black to every index the depth allows,
    // which libpng's writer requires of the rows it writes.
    png_color padded[256];
    const int full = 1 << r->depth;
    if (f->global->opt.salvage == salvage_all && entries < full && full <= 256) {
      memset(padded, 0, sizeof padded);
      memcpy(padded, palette, size_t(entries) * sizeof *palette);
      palette = padded;
      entries = full;
    }
    png_set_PLTE(w->png, w->info, palette, entries);
  }
  png_bytep alpha;
  int alphas;
  png_color_16p colour;
  if (png_get_tRNS(read, read_info, &alpha, &alphas, &colour) != 0)
    png_set_tRNS(w->png, w->info, alpha, alphas, colour);

  const salvage_state *s = f->salvage;
  png_write_info_before_PLTE(w->png, w->info);
  for (uint32_t i = 0; i < s->chunk_count; ++i)
    if (s->chunks[i].before_PLTE && !write_kept_chunk(w, f, &s->chunks[i])) w->failed = true;
  png_write_info(w->png, w->info);
  for (uint32_t i = 0; i < s->chunk_count; ++i)
    if (!s->chunks[i].before_PLTE && !write_kept_chunk(w, f, &s->chunks[i])) w->failed = true;
}

void writer_row(copy_writer *w, png_const_bytep row) {
  if (!w->started || w->failed) return;
  if (setjmp(png_jmpbuf(w->png))) {
    w->failed = true;
    return;
  }
  png_write_row(w->png, row);
}

// The rows from `from` on as `fill` (with what the resynchronisation
// after the damage knows of each written over it in `line`, when it is
// shown), then IEND; true when the copy is whole.
bool writer_finish(copy_writer *w, uint32_t from, uint32_t height, png_const_bytep fill,
                   salvage_resync *resync, png_bytep line, size_t rowbytes) {
  if (!w->started || w->failed) return false;
  if (setjmp(png_jmpbuf(w->png))) {
    w->failed = true;
    return false;
  }
  for (uint32_t y = from; y < height; ++y) {
    if (resync == nullptr) {
      png_write_row(w->png, fill);
      continue;
    }
    memcpy(line, fill, rowbytes);
    salvage_resync_row(resync, y, line);
    png_write_row(w->png, line);
  }
  png_write_end(w->png, nullptr);
  return !w->failed && fflush(w->out) == 0;
}

// Threads that deflate and check the appended blocks of a spliced copy
// while the rows are made, when the run has a CPU to spare: two keep up
// with the rows' making, and the bytes are the same with none.
constexpr int splice_workers = 2;

// One IDAT chunk of the spliced image data.  libpng's error jumps here,
// never past the frames that hold the threads making the data.
bool emit_idat(void *context, const unsigned char *bytes, size_t length) {
  copy_writer *const w = static_cast<copy_writer *>(context);
  static const png_byte idat[5] = {'I', 'D', 'A', 'T', 0};
  if (!w->started || w->failed) return false;
  if (setjmp(png_jmpbuf(w->png))) {
    w->failed = true;
    return false;
  }
  png_write_chunk(w->png, idat, bytes, length);
  return !w->failed;
}

// The rows after the kept ones in a spliced copy: the fill, filter type
// None, with what the resynchronisation after the damage knows written
// over it when it is given.
struct tail_rows {
  png_const_bytep fill;
  size_t rowbytes;
  size_t bpp;     // bytes of a pixel, at least 1
  uint32_t first; // the image row of the first one
  salvage_resync *resync;
  bool filled;    // the row made last was the fill, and stays in the buffer
};

// A row of the fill is written as it is (filter type None); a row with
// pixels recovered is Sub-filtered, which the fast compression of the new
// blocks takes best.
void make_tail_row(void *context, uint32_t index, unsigned char *row) {
  tail_rows *const t = static_cast<tail_rows *>(context);
  if (!t->filled) {
    row[0] = 0;
    memcpy(row + 1, t->fill, t->rowbytes);
  }
  t->filled = t->resync == nullptr || !salvage_resync_row(t->resync, t->first + index, row + 1);
  if (t->filled) return;
  row[0] = 1;
  for (size_t i = t->rowbytes; i > t->bpp; --i) row[i] = uint8_t(row[i] - row[i - t->bpp]);
}

void writer_end(copy_writer *w) {
  if (w->png != nullptr) png_destroy_write_struct(&w->png, w->info != nullptr ? &w->info : nullptr);
  free(w->scratch);
  w->scratch = nullptr;
}

// The copy begun again from nothing: what was written of it is cut away
// now, so that none of it is left whatever comes next, and the next
// writer_start makes a writer of its own.  A copy lost to a write error
// stays lost.
void writer_discard(copy_writer *w) {
  writer_end(w);
  w->info = nullptr;
  w->started = false;
  w->failed = w->write_error != 0;
  if (!w->failed && !output_restart(w->out)) {
    w->failed = true;
    w->write_error = errno != 0 ? errno : EIO;
  }
}

// The copy of a read that is not interlaced: the header chunks, then image
// data that is the file's own compressed bytes as far as the rows kept go
// (up to a block end), new blocks for the rest of them and the rows after
// them (the fill, and what the resynchronisation `resync` recovered after
// the damage, when it is given), and IEND, written as they are made.  A
// resynchronisation not yet settled is settled by the pass that makes
// those rows, and the copy made again with the fill alone when it does not
// hold.  False with *planned false when no such splice can be made, or
// what was appended fails its check: what was written is cut away, and
// the rows must then go through the writer.
bool splice_from(copy_writer *w, file *f, png_structp read, png_infop read_info,
                 const salvage_result *r, png_const_bytep fill, size_t rowbytes,
                 salvage_resync *resync, salvage_input *in, bool *planned) {
  const int bpp = bits_per_pixel(uint8_t(r->color), uint8_t(r->depth));
  const uint64_t keep = image_bytes_through(r->width, r->height, uint16_t(bpp), -1, r->rows - 1);
  tail_rows tail = {fill, rowbytes, size_t(bpp >= 8 ? bpp / 8 : 1), r->rows, resync, false};
  splice_rows rows = {r->height - r->rows, rowbytes + 1, make_tail_row, &tail, resync != nullptr};
  const global *const g = f->global;
  const splice_run run = {second_thread_allowed(g) ? splice_workers : 0,
                          g->hooks.splice_fault_segment};
  splice_source source;
  if (!salvage_splice_open(&f->salvage->stream, in, keep, &source)) {
    *planned = false;
    return false;
  }
  for (;;) {
    writer_start(w, f, read, read_info, r);
    if (!w->started || w->failed) return false;
    const splice_outcome outcome = salvage_splice_write(in, &source, &rows, &run, emit_idat, w);
    const bool pending = tail.resync != nullptr && salvage_resync_pending(tail.resync);
    // Settled from where the rows stand, whether they were all made or not.
    if (pending) salvage_resync_settle(tail.resync);
    if (outcome == SPLICE_LOST) return false;
    if (outcome == SPLICE_REFUSED) {
      writer_discard(w);
      *planned = false;
      return false;
    }
    if (!pending || salvage_resync_shown(tail.resync, false)) break;
    writer_discard(w);
    tail.resync = nullptr;
    tail.filled = false;
    rows.varied = false;
  }
  if (setjmp(png_jmpbuf(w->png)) == 0) {
    static const png_byte iend[5] = {'I', 'E', 'N', 'D', 0};
    png_write_chunk(w->png, iend, nullptr, 0);
  } else {
    w->failed = true;
  }
  return !w->failed && fflush(w->out) == 0;
}

// splice_from over the file's stream read back from the input.
bool splice_finish(copy_writer *w, file *f, png_structp read, png_infop read_info,
                   const salvage_result *r, png_const_bytep fill, size_t rowbytes,
                   salvage_resync *resync, bool *planned) {
  *planned = true;
  if (w->out == nullptr || w->failed) return false;
  salvage_input *const in = salvage_input_new(f);
  const bool written = splice_from(w, f, read, read_info, r, fill, rowbytes, resync, in, planned);
  free(in);
  return written;
}

// The row the copy has where nothing was decoded: transparent where the
// image has alpha; for a palette, the first entry whose tRNS alpha is 0,
// else entry 0; black otherwise.
void make_fill(png_bytep fill, size_t rowbytes, const salvage_result *r, png_structp read,
               png_infop read_info) {
  memset(fill, 0, rowbytes);
  if (r->color != PNG_COLOR_TYPE_PALETTE) return;
  png_bytep alpha;
  int alphas;
  png_color_16p colour;
  unsigned index = 0;
  if (png_get_tRNS(read, read_info, &alpha, &alphas, &colour) != 0)
    for (int i = 0; i < alphas; ++i)
      if (alpha[i] == 0) {
        index = unsigned(i);
        break;
      }
  if (index == 0) return;
  const unsigned depth = unsigned(r->depth);
  for (uint32_t x = 0; x < r->width; ++x) {
    const size_t bit = size_t(x) * depth;
    fill[bit / 8] |= png_byte(index << (8 - depth - bit % 8));
  }
}

// Whether image row y of pass `pass` (-1: not interlaced) is checked: the
// image bytes up to its end all came from stream bytes before the first
// IDAT chunk whose CRC failed.
bool row_checked(const file *f, const salvage_result *r, int pass, uint32_t y) {
  const int bpp = bits_per_pixel(uint8_t(r->color), uint8_t(r->depth));
  return image_bytes_through(r->width, r->height, uint16_t(bpp), pass, y) <=
         f->salvage->stream.checked_bytes;
}

// Every index of a packed palette row is below the palette's length.
bool indices_valid(png_const_bytep row, uint32_t width, int depth, int entries) {
  if (entries >= (1 << depth)) return true;
  const unsigned mask = (1u << depth) - 1;
  for (uint32_t x = 0; x < width; ++x) {
    const size_t bit = size_t(x) * size_t(depth);
    const unsigned index = (unsigned(row[bit / 8]) >> (8 - size_t(depth) - bit % 8)) & mask;
    if (int(index) >= entries) return false;
  }
  return true;
}

// Whether image row y of pass `pass` (-1: not interlaced), as decoded into
// `row`, is trusted: no byte it came from lies in or after an IDAT chunk
// whose CRC failed, and a palette row indexes the palette.  A row with an
// index past the palette's end is damaged data, trusted or not.  Counts
// the leading trusted rows of an image that is not interlaced.
bool row_trusted(const file *f, salvage_result *r, int pass, uint32_t y, png_const_bytep row) {
  if (r->color == PNG_COLOR_TYPE_PALETTE &&
      !indices_valid(row, r->width, r->depth, r->palette_entries)) {
    r->bad_index = true;
    return false;
  }
  const bool trusted = f->salvage->first_bad_crc < 0 || row_checked(f, r, pass, y);
  if (trusted && pass < 0 && r->trusted_rows == y) r->trusted_rows = y + 1;
  return trusted;
}

// The read itself; every decoded row is in `w` (or, interlaced, in the
// image it writes at the end).
void salvage_read(control *c, copy_writer *w, salvage_result *r, bool splice,
                  salvage_resync *resync) {
  file *const f = &c->file;
  const salvage_state *const s = f->salvage;
  png_infop volatile info = nullptr;
  png_bytep volatile row = nullptr;
  png_bytep volatile fill = nullptr;
  png_bytep volatile image = nullptr; // interlaced: the whole image
  png_bytep volatile saved = nullptr; // interlaced: a row as it was before a pass wrote it
  png_bytep volatile above = nullptr; // the last trusted row, for the rows after the damage
  png_bytep volatile line = nullptr;  // a row of the fill with those rows written over it
  volatile size_t rowbytes = 0;
  // The rows after the damage go into this read's copy.
  bool volatile resynced = false;
  // --salvage=all keeps the rows that are not trusted too.
  const bool all = f->global->opt.salvage == salvage_all;

  png_structp const png =
      png_create_read_struct(PNG_LIBPNG_VER_STRING, f, error_handler, warning_handler);
  if (png == nullptr) return;
#ifdef PNG_IGNORE_ADLER32
  // The stream handed out is made here, its Adler-32 computed as it is
  // made: libpng need not compute it again.
  png_set_option(png, PNG_IGNORE_ADLER32, PNG_OPTION_ON);
#endif

  if (setjmp(f->unwind.jmpbuf) == 0) {
    png_set_read_fn(png, f, read_callback);
    info = png_create_info_struct(png);
    if (info == nullptr) png_error(png, "OOM allocating info structure");
    png_read_info(png, info);
    r->header = true;
    r->width = png_get_image_width(png, info);
    r->height = png_get_image_height(png, info);
    r->depth = png_get_bit_depth(png, info);
    r->color = png_get_color_type(png, info);
    r->interlaced = png_get_interlace_type(png, info) != PNG_INTERLACE_NONE;
    rowbytes = png_get_rowbytes(png, info);
    // A few bytes can declare an image of terabytes, which a copy would
    // fill row by row: salvage makes no copy whose rows are more than 1024
    // times the file plus 16 MiB, and holds no interlaced image of more
    // than 1 GiB.
    const uint64_t raw = uint64_t(r->height) * uint64_t(rowbytes);
    const int64_t size = input_size(f);
    const uint64_t limit = (uint64_t{16} << 20) + 1024 * uint64_t(size > 0 ? size : 0);
    if (raw > limit || (r->interlaced && raw > (uint64_t{1} << 30))) {
      r->too_large = true;
      r->image_bytes = raw;
      png_error(png, "image too large to salvage");
    }
    fill = static_cast<png_bytep>(malloc(rowbytes));
    if (fill == nullptr) png_error(png, "OOM allocating the fill row");
    make_fill(fill, rowbytes, r, png, info);
    png_colorp palette;
    int entries = 0;
    if (png_get_PLTE(png, info, &palette, &entries) == 0) entries = 0;
    r->palette_entries = entries;

    if (r->interlaced) {
      // Here alone the image is held whole: a pass that fails halfway
      // leaves the rectangles of the passes before it below the failure.
      const size_t bytes = size_t(r->height) * rowbytes;
      if (rowbytes != 0 && bytes / rowbytes != r->height) png_error(png, "image too large");
      image = static_cast<png_bytep>(malloc(bytes > 0 ? bytes : 1));
      if (image == nullptr) png_error(png, "OOM allocating the image");
      for (uint32_t y = 0; y < r->height; ++y) memcpy(image + size_t(y) * rowbytes, fill, rowbytes);
      saved = static_cast<png_bytep>(malloc(rowbytes > 0 ? rowbytes : 1));
      if (saved == nullptr) png_error(png, "OOM allocating the row");
      const int passes = png_set_interlace_handling(png);
      png_start_read_image(png);
      bool stopped = false;
      for (int pass = 0; pass < passes && !stopped; ++pass) {
        for (uint32_t y = 0; y < r->height; ++y) {
          png_bytep const at = image + size_t(y) * rowbytes;
          memcpy(saved, at, rowbytes);
          png_read_row(png, nullptr, at);
          // A row that is not trusted goes back to what it was, and the
          // read ends there.
          if (!row_trusted(f, r, pass, y, at) && !all) {
            memcpy(at, saved, rowbytes);
            stopped = true;
            break;
          }
          r->pass_rows = y + 1;
          if (row_checked(f, r, pass, y)) {
            r->checked_passes = pass;
            r->checked_pass_rows = y + 1;
          }
        }
        if (stopped) break;
        r->passes = pass + 1;
        r->pass_rows = 0;
        if (r->height == 0 || row_checked(f, r, pass, r->height - 1)) {
          r->checked_passes = pass + 1;
          r->checked_pass_rows = 0;
        }
      }
    } else {
      // Cleared: libpng leaves the bits after a row's last pixel as they
      // are, and they reach the copy.
      row = static_cast<png_bytep>(calloc(rowbytes > 0 ? rowbytes : 1, 1));
      above = static_cast<png_bytep>(calloc(rowbytes > 0 ? rowbytes : 1, 1));
      line = static_cast<png_bytep>(calloc(rowbytes > 0 ? rowbytes : 1, 1));
      if (row == nullptr || above == nullptr || line == nullptr) png_error(png, "OOM allocating the row");
      resynced = resync->prepared && salvage_resync_shown(resync, all);
      png_start_read_image(png);
      for (uint32_t y = 0; y < r->height; ++y) {
        png_read_row(png, row, nullptr);
        // The first row that is not trusted, and every one after it, gets
        // the fill.
        if (!row_trusted(f, r, -1, y, row) && !all) break;
        if (r->trusted_rows == y + 1) memcpy(above, row, rowbytes);
        // An unverified row decoded after the damage: what the
        // resynchronisation proves goes over it.
        if (resynced) salvage_resync_row(resync, y, row);
        // Spliced, the copy's rows are the file's own bytes: none goes
        // through the writer.
        if (!splice) {
          writer_start(w, f, png, info, r);
          writer_row(w, row);
        }
        r->rows = y + 1;
        if (row_checked(f, r, -1, y)) r->checked_rows = y + 1;
      }
    }
  } else {
    // Where the stream failed, or else where the read stood when libpng
    // stopped (a bad filter byte).
    const int64_t at = s->stream.failure_offset;
    // The input's own offset, whatever a correction changed.
    r->failure_offset = input_offset(f, at >= 0 ? at : salvage_read_offset(f));
  }
  // libpng takes no more of the image data: the inflater's thread, which
  // reads the input while it runs, is joined before anything else reads it.
  salvage_stream_halt(f);

  // The first read: whether the damage can be passed, before the copy is
  // made.  Rows after it go through the writer, in a read of their own.
  if (r->header && !r->too_large && !r->interlaced && !r->bad_index && !resync->prepared) {
    salvage_resync_image shape;
    shape.width = r->width;
    shape.height = r->height;
    shape.depth = r->depth;
    shape.color = r->color;
    shape.rowbytes = rowbytes;
    shape.palette_entries = r->color == PNG_COLOR_TYPE_PALETTE ? r->palette_entries : 256;
    shape.first_row = r->trusted_rows;
    shape.row_above = r->trusted_rows > 0 ? above : nullptr;
    salvage_resync_prepare(resync, f, &shape);
    // Settled here, unless the pass that splices the copy's rows can.
    if (all || w->out == nullptr || r->rows == 0) salvage_resync_count(resync);
  }
  // Rows after the damage go into the copy, with --salvage=all over rows
  // decoded unverified, or with no row before them: it is made by the next
  // read, row by row.
  const bool deferred = splice && resync->counted && salvage_resync_shown(resync, all) &&
                        w->out != nullptr && !r->interlaced && (all || r->rows == 0);
  if (deferred) r->needs_rows = true;
  salvage_resync *const spliced =
      !all && (salvage_resync_pending(resync) || salvage_resync_shown(resync, false)) ? resync : nullptr;

  if (r->header && !r->too_large && !deferred) {
    if (r->interlaced && (r->passes > 0 || r->pass_rows > 0)) {
      writer_start(w, f, png, info, r);
      for (uint32_t y = 0; y < r->height; ++y) writer_row(w, image + size_t(y) * rowbytes);
      r->written = writer_finish(w, r->height, r->height, fill, nullptr, nullptr, 0);
    } else if (!r->interlaced && r->rows > 0 && splice) {
      bool planned;
      r->written = splice_finish(w, f, png, info, r, fill, rowbytes, spliced, &planned);
      r->needs_rows = !planned;
    } else if (!r->interlaced && r->rows > 0) {
      r->written = writer_finish(w, r->rows, r->height, fill, resynced ? resync : nullptr, line,
                                 rowbytes);
    } else if (!r->interlaced && resynced) {
      // No row before the damage, and rows after it.
      writer_start(w, f, png, info, r);
      r->written = writer_finish(w, 0, r->height, fill, resync, line, rowbytes);
    }
  }

  png_structp png_ptr = png;
  png_infop info_ptr = info;
  png_destroy_read_struct(&png_ptr, info_ptr != nullptr ? &info_ptr : nullptr, nullptr);
  free(row);
  free(fill);
  free(image);
  free(saved);
  free(above);
  free(line);
}

// Why the rows end, and how many of them the copy holds of each kind.  A
// fault in bytes that a CRC checks, a whole stream whose Adler-32 alone
// fails, or a stream that ends early in a file that does not (a chunk
// lost, say), says the damage came before the CRCs were computed: no row
// can be told apart, so the rows are kept but none is counted as
// recovered.
void settle_counts(const file *f, salvage_result *r) {
  const salvage_state *const s = f->salvage;
  const salvage_stream &st = s->stream;
  if (st.fault_checked) {
    r->reason = REASON_CRC_MATCH;
  } else if (r->bad_index) {
    r->reason = REASON_PALETTE;
  } else if (s->first_bad_crc >= 0) {
    r->reason = REASON_BAD_CRC;
  } else if (st.fault) {
    r->reason = REASON_UNCOVERED_FAULT;
  } else if (st.ended && s->stream_unusable) {
    r->reason = REASON_ADLER;
  } else if (st.input_done && !st.ended) {
    r->reason = f->read_errno != 0                  ? REASON_READ_ERROR
                : (f->status_code & TRUNCATED) != 0 ? REASON_CUT
                                                    : REASON_SHORT;
  } else {
    r->reason = REASON_ROWS;
  }
  const bool none = r->reason == REASON_CRC_MATCH || r->reason == REASON_ADLER ||
                    r->reason == REASON_SHORT;
  r->none_trusted = none;
  if (r->interlaced) {
    if (none) r->passes = r->pass_rows = r->checked_passes = r->checked_pass_rows = 0;
    return;
  }
  r->recovered = none ? 0 : r->reason == REASON_UNCOVERED_FAULT ? r->checked_rows : r->trusted_rows;
  if (r->recovered > r->rows) r->recovered = r->rows;
  if (r->checked_rows > r->recovered) r->checked_rows = r->recovered;
  r->unverified_rows = r->rows - r->recovered;
  r->filled = r->height - r->rows;
}

// What the resynchronisation after the damage gave, after the reason: only
// where it took hold, or where the damaged block's header lies in the
// damaged chunk.
void report_resync(FILE *out, const salvage_resync *rs, bool all) {
  if (rs->state == SALVAGE_RESYNC_HEADER) {
    fputs(", not resynchronised: the header of the damaged block lies in the damaged chunk", out);
    return;
  }
  if (rs->state != SALVAGE_RESYNC_PROVEN && rs->state != SALVAGE_RESYNC_UNVERIFIED) return;
  fprintf(out, ", resynchronised %sat offset %lld bit %d", rs->block_start ? "at a later block start " : "",
          static_cast<long long>(rs->offset), rs->bit);
  if (rs->state == SALVAGE_RESYNC_PROVEN)
    fprintf(out, ": %llu pixels in %lu whole rows recovered after the damage",
            static_cast<unsigned long long>(rs->pixels), static_cast<unsigned long>(rs->whole_rows));
  else if (all)
    fprintf(out, ", unproven: %llu pixels in %lu whole rows decoded but unverified after the damage",
            static_cast<unsigned long long>(rs->pixels), static_cast<unsigned long>(rs->whole_rows));
  else
    fputs(", unproven: nothing shown after the damage without --salvage=all", out);
}

void json_resync(json_record *j, const salvage_resync *rs) {
  static const char *const words[] = {"none", "header", "failed", "proven", "unverified"};
  if (rs->state != SALVAGE_RESYNC_HEADER && rs->state != SALVAGE_RESYNC_PROVEN &&
      rs->state != SALVAGE_RESYNC_UNVERIFIED)
    return;
  json_string(j, "resync", words[rs->state]);
  if (rs->state == SALVAGE_RESYNC_HEADER) return;
  if (rs->block_start) json_bool(j, "resync_block_start", true);
  json_number(j, "resync_offset", rs->offset);
  json_number(j, "resync_bit", rs->bit);
  json_number(j, "resync_pixels", int64_t(rs->pixels));
  json_number(j, "resync_rows", rs->whole_rows);
}

// The salvage record.
void salvage_json(FILE *out, const file *f, const salvage_result *r, const salvage_resync *rs) {
  const salvage_state *const s = f->salvage;
  json_record j;
  json_begin(&j, out);
  json_string(&j, "kind", "salvage");
  json_string(&j, "file", f->file_name);
  if (r->header) {
    json_number(&j, "height", r->height);
    if (r->interlaced) {
      json_number(&j, "passes", r->passes);
      json_number(&j, "pass_rows", r->pass_rows);
      json_number(&j, "checked_passes", r->checked_passes);
      json_number(&j, "checked_pass_rows", r->checked_pass_rows);
    } else {
      json_number(&j, "rows", r->recovered);
      json_number(&j, "checked_rows", r->checked_rows);
      json_number(&j, "unverified_rows", r->unverified_rows);
      json_number(&j, "filled_rows", r->filled);
    }
  }
  if (r->too_large) json_number(&j, "too_large", int64_t(r->image_bytes));
  if (r->failure_offset >= 0 && !r->too_large) json_number(&j, "failure_offset", r->failure_offset);
  if (r->header && !r->too_large) {
    json_string(&j, "reason", reason_texts[r->reason].word);
    if (r->reason == REASON_BAD_CRC) json_number(&j, "bad_crc_offset", s->bad_crc_offset);
    json_resync(&j, rs);
  }
  json_bool(&j, "unverified", r->unverified);
  json_bool(&j, "written", r->written);
  if (r->animated) json_bool(&j, "default_image_only", true);
  json_end(&j);
}

// "NAME: salvage: ..." on the messages, and with --json its record.
void report(const file *f, const salvage_result *r, const salvage_resync *rs, bool asked) {
  const bool all = f->global->opt.salvage == salvage_all;
  const global *g = f->global;
  const salvage_state *const s = f->salvage;
  FILE *const out = g->sink.messages;
  fprintf(out, "%s: salvage: ", f->file_name);
  if (!r->header) {
    fputs("the image header could not be read", out);
  } else if (r->too_large) {
    fprintf(out, "an image of %llu bytes of rows is too large to salvage from this file",
            static_cast<unsigned long long>(r->image_bytes));
  } else if (r->interlaced) {
    fprintf(out, "%d of 7 passes and %lu of %lu rows of the next recovered (%d and %lu checked by "
                 "the chunk CRCs)",
            r->passes, static_cast<unsigned long>(r->pass_rows),
            static_cast<unsigned long>(r->height), r->checked_passes,
            static_cast<unsigned long>(r->checked_pass_rows));
    if (r->unverified) fputs(", the passes decoded after them kept unverified", out);
  } else {
    fprintf(out, "%lu of %lu rows recovered (%lu checked by the chunk CRCs)",
            static_cast<unsigned long>(r->recovered), static_cast<unsigned long>(r->height),
            static_cast<unsigned long>(r->checked_rows));
    if (r->unverified_rows > 0)
      fprintf(out, ", %lu decoded but unverified",
              static_cast<unsigned long>(r->unverified_rows));
    fprintf(out, ", %lu filled", static_cast<unsigned long>(r->filled));
  }
  if (r->failure_offset >= 0 && !r->too_large)
    fprintf(out, ", failure detected at offset %lld", static_cast<long long>(r->failure_offset));
  if (r->header && !r->too_large) {
    fprintf(out, " (%s", reason_texts[r->reason].text);
    if (r->reason == REASON_BAD_CRC) fprintf(out, " %lld", static_cast<long long>(s->bad_crc_offset));
    fputc(')', out);
    report_resync(out, rs, all);
  }
  if (r->written && r->animated) fputs(": copy written, the default image only\n", out);
  else if (r->written) fputs(": copy written\n", out);
  else fputs(asked ? ": no copy written\n" : ": no output named\n", out);

  if (g->opt.json) salvage_json(g->sink.lines, f, r, rs);
  if (FILE *const seen = observer_stream(g)) {
    salvage_json(seen, f, r, rs);
    record_observed(g, RECORD_SALVAGE, nullptr);
  }
}

} // namespace

void salvage_png(control *c) {
  file *const f = &c->file;
  global *const g = f->global;
  salvage_state *const s = f->salvage;
  if (s == nullptr || (f->status_code & FILE_ERROR) == 0 || f->in == nullptr) return;

  // The second read says nothing: its lines and messages go nowhere.
  char *quiet_bytes = nullptr;
  size_t quiet_size = 0;
  FILE *const quiet = open_memstream(&quiet_bytes, &quiet_size);
  if (quiet == nullptr) return;
  const output_sink sink = g->sink;
  FILE *const listing = g->listing;
  g->sink.lines = quiet;
  g->sink.messages = quiet;
  g->listing = nullptr;
  const record_observer observer = g->hooks.records;
  g->hooks.records.stream = nullptr;

  // What the first read found stays the file's.
  const int32_t status = f->status_code;
  const uint32_t findings = f->findings;
  const int32_t read_errno = f->read_errno;
  FILE *const out = f->out;
  f->out = nullptr; // the feed writes nothing: the writer makes the copy

  salvage_result r;
  memset(&r, 0, sizeof r);
  r.failure_offset = -1;
  copy_writer w;
  memset(&w, 0, sizeof w);
  w.out = f->out_failed ? nullptr : out;
  salvage_resync resync;
  salvage_resync_init(&resync);
  for (bool splice : {true, false}) {
    if (!file_restart(f)) break;
    memset(&r, 0, sizeof r);
    r.failure_offset = -1;
    salvage_read_begin(s);
    s->active = true;
    salvage_read(c, &w, &r, splice, &resync);
    s->active = false;
    // Settled while the stream's record still says how it ended.
    if (!r.needs_rows) break;
    // The rows go through the writer as they come: what they show after
    // the damage is settled first.
    salvage_resync_count(&resync);
    salvage_stream_end(&s->stream);
  }
  // A resynchronisation no copy's rows settled (no copy was made, or its
  // write failed first) is settled for the report.
  salvage_resync_count(&resync);
  r.animated = s->animated;
  const bool interlaced_unchecked =
      r.interlaced && (r.checked_passes != r.passes || r.checked_pass_rows != r.pass_rows);
  if (r.header) settle_counts(f, &r);
  // Unverified: the copy holds rows that no rule trusts.
  r.unverified = r.interlaced ? interlaced_unchecked || r.none_trusted : r.unverified_rows > 0;
  writer_end(&w);
  salvage_stream_end(&s->stream);
  // Unverified: pixels no rule proves, from after the damage.
  const bool all = g->opt.salvage == salvage_all;
  if (r.written && resync.state == SALVAGE_RESYNC_UNVERIFIED && salvage_resync_shown(&resync, all))
    r.unverified = true;

  fclose(quiet);
  free(quiet_bytes);
  g->sink = sink;
  g->listing = listing;
  g->hooks.records = observer;
  f->out = out;
  f->status_code = status;
  f->findings = findings;
  f->read_errno = read_errno;

  if (w.write_error != 0) {
    // The copy could not be written: lost like any copy whose write fails.
    f->out_failed = true;
    f->write_errno = w.write_error;
    name_error(f, f->out_name, w.write_error);
    emit_error(f, WRITE, STOP_OUTPUT_WRITE);
    f->status_code |= WRITE_ERROR;
    r.written = false;
  }
  if (r.written) f->findings |= r.unverified ? FOUND_SALVAGED_UNVERIFIED : FOUND_SALVAGED;
  report(f, &r, &resync, out != nullptr);
  salvage_resync_end(&resync);
  salvage_layout_end(&s->layout);
}

} // namespace chunkwarden
