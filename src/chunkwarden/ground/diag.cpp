// Error and chunk messages on standard error, the ERR summary line, and
// stop(), which abandons the file by a longjmp to the jump point read_png
// set.  stop() may be reached from inside libpng's frames, so nothing here
// holds an object with a destructor.
#include "ground/diag.h"

#include <cassert>
#include <csetjmp>
#include <cstring>

#include "ground/chunk.h"
#include "ground/chunk_types.h"
#include "ground/codes.h"
#include "ground/file.h"
#include "ground/global.h"
#include "ground/lines.h"

namespace chunkwarden {

namespace {

// Which error number, if any, an error line shows for a stop kind.
enum errno_source { no_errno, read_errno_only, write_errno_only, read_else_write };

struct stop_kind_text {
  const char *word;   // the code field of an ERR line
  const char *prefix; // what an error line says before the message
  errno_source shown;
};

// Indexed by stop kind; entry 0 stands for every kind out of range.
constexpr stop_kind_text kind_texts[8] = {
    {"INVALID", "INVALID (internal error):", no_errno},
    {"warning", "libpng warning:", no_errno},
    {"libpng", "libpng error:", no_errno},
    {"zlib", "zlib error:", no_errno},
    {"invalid", "invalid", no_errno},
    {"read", "read failure:", read_errno_only},
    {"write", "write error", write_errno_only},
    {"unexpected", "unexpected error:", read_else_write},
};

struct stop_reason_entry {
  stop_reason reason; // its own index: the static_asserts hold the order
  const char *text;   // what the error line and the ERR line say
};

// Indexed by stop reason; each text spelt here and nowhere else.  They are
// output, matched by scripts and tests: not one character may change.
constexpr stop_reason_entry reason_texts[] = {
    {STOP_FILE_READ, "file read"},
    {STOP_REREAD, "reread"},
    {STOP_RESKIP, "reskip"},
    {STOP_FGETPOS, "fgetpos"},
    {STOP_FSETPOS, "fsetpos"},
    {STOP_OUTPUT_WRITE, "output write error"},
    {STOP_OUT_OF_MEMORY, "out of memory"},
    {STOP_PNG_STRUCT_OOM, "OOM allocating png_struct"},
    {STOP_NOT_PNG_SHORT, "not a PNG (too short)"},
    {STOP_NOT_PNG_SIGNATURE, "not a PNG (signature)"},
    {STOP_NOT_PNG_IHDR, "not a PNG (IHDR)"},
    {STOP_IHDR_LENGTH, "IHDR length"},
    {STOP_IHDR_COLOUR_TYPE, "IHDR: colour type"},
    {STOP_IHDR_BIT_DEPTH, "IHDR: bit depth"},
    {STOP_IHDR_WIDTH, "IHDR: width"},
    {STOP_IHDR_HEIGHT, "IHDR: height"},
    {STOP_IHDR_COMPRESSION_METHOD, "IHDR: compression method"},
    {STOP_IHDR_FILTER_METHOD, "IHDR: filter method"},
    {STOP_IHDR_INTERLACE_METHOD, "IHDR: interlace method"},
    {STOP_CRITICAL_CRC, "bad CRC in critical chunk"},
    {STOP_STREAM_DAMAGED, "damaged PNG stream"},
    {STOP_READ_BEYOND_IEND, "read beyond IEND"},
    {STOP_READ_BEYOND_IDAT, "read beyond end of IDAT"},
    {STOP_REWRITE_PENDING, "pending rewrite"},
    {STOP_IDAT_UNCOMPRESS, "could not uncompress IDAT"},
    {STOP_IDAT_TOO_SMALL, "IDAT: uncompressed data too small"},
    {STOP_IDAT_HEADER_NOT_VERDICT, "IDAT: the header handed out is not the verdict's"},
    {STOP_SALVAGE_ZLIB_SETUP, "salvage: zlib cannot be set up"},
    {STOP_ITXT_LENGTH, "iTXt chunk length"},
};
static_assert(sizeof reason_texts / sizeof reason_texts[0] == STOP_REASON_COUNT,
              "a text for every stop reason");

// Every entry stands at its reason's index and has a text that is not empty.
constexpr bool reason_texts_in_order() {
  for (int i = 0; i < STOP_REASON_COUNT; ++i)
    if (reason_texts[i].reason != i || reason_texts[i].text == nullptr ||
        reason_texts[i].text[0] == '\0')
      return false;
  return true;
}
static_assert(reason_texts_in_order(), "the stop reason texts in the order of the reasons");

const stop_kind_text &kind_text(int kind) {
  return kind_texts[(kind >= WARNINGS && kind <= UNEXPECTED) ? kind : 0];
}

int shown_errno(const file *f, errno_source shown) {
  switch (shown) {
  case read_errno_only: return f->read_errno;
  case write_errno_only: return f->write_errno;
  case read_else_write: return f->read_errno != 0 ? f->read_errno : f->write_errno;
  case no_errno: break;
  }
  return 0;
}

} // namespace

const char *stop_reason_text(stop_reason reason) {
  assert(reason >= 0 && reason < STOP_REASON_COUNT && "a stop reason");
  return reason_texts[reason].text;
}

const char *strcode(int kind) { return kind_text(kind).word; }

void emit_error(file *f, int kind, stop_reason reason) {
  emit_error_text(f, kind, stop_reason_text(reason));
}

void emit_error_text(file *f, int kind, const char *message) {
  const stop_kind_text &text = kind_text(kind);
  const int number = shown_errno(f, text.shown);
  if (number != 0)
    fprintf(f->global->sink.messages, "%s: %s %s [%s]\n", f->file_name, text.prefix, message,
            strerror(number));
  else
    fprintf(f->global->sink.messages, "%s: %s %s\n", f->file_name, text.prefix, message);
}

void log_error(file *f, int kind, stop_reason reason) {
  if (f->global->opt.errors) emit_error(f, kind, reason);
}

void type_sep(FILE *stream) {
  putc(':', stream);
  putc(' ', stream);
}

void type_message(file *f, uint32_t type, const char *message) {
  if (!f->global->opt.errors) return;
  FILE *const out = f->global->sink.messages;
  fputs(f->file_name, out);
  type_sep(out);
  type_name(type, out);
  type_sep(out);
  fputs(message, out);
  putc('\n', out);
}

void chunk_message(chunk *c, const char *message) {
  type_message(c->file, c->chunk_type, message);
}

uint32_t current_type(file *f, int kind) {
  if (f->feed.chunk == nullptr) return f->window.type;
  const uint32_t type = f->feed.chunk->chunk_type;
  // libpng has the 8 bytes of length and type of the first IDAT and none of
  // its data: its complaint is about the start of the image stream.
  if (kind <= LIBPNG && type == png_IDAT && f->counts.write_count == 8) return 0;
  return type;
}

namespace {

// stop_text, and what the file looks like where it is no PNG.
[[noreturn]] void stop_looking_like(file *f, int kind, const char *text, file_kind looks) {
  // A check of the image data still running beside the read comes first:
  // its verdict may stop the file itself, as it would have before libpng
  // saw the data.
  if (f->unwind.settle != nullptr) f->unwind.settle(f);
  if (f->global->opt.errors) {
    emit_error_text(f, kind, text);
    if (looks != FILE_KIND_UNKNOWN)
      fprintf(f->global->sink.messages, "%s: %s\n", f->file_name, file_kind_text(looks));
  }
  // With --report a single --quiet leaves the FILE line alone to say that
  // the file could not be read.
  const global *g = f->global;
  const bool shown = g->opt.quiet == 0 || (g->opt.quiet == 1 && !g->opt.report && !g->opt.json);
  if (shown) {
    // strerror's texts are taken one after the other: each may reuse the
    // buffer of the one before.
    char read_text[128];
    snprintf(read_text, sizeof read_text, "%s", strerror(f->read_errno));
    const err_line line = {f->file_name,      current_type(f, kind),    f->status_code,
                           strcode(kind),     read_text,                strerror(f->write_errno),
                           text,              file_kind_name(looks)};
    write_err_line(g, g->sink.lines, &line);
  }
  f->status_code |= FILE_ERROR;
  // The jump abandons the frame of a zlib check in progress; its inflate
  // state must be ended here or it is never freed.
  if (f->unwind.release != nullptr) f->unwind.release(f);
  fflush(g->sink.lines);
  longjmp(f->unwind.jmpbuf, kind);
}

} // namespace

void stop(file *f, int kind, stop_reason reason) { stop_text(f, kind, stop_reason_text(reason)); }

void stop_text(file *f, int kind, const char *text) {
  stop_looking_like(f, kind, text, FILE_KIND_UNKNOWN);
}

void stop_not_png(file *f, file_kind looks) {
  stop_looking_like(f, LIBPNG, stop_reason_text(STOP_NOT_PNG_SIGNATURE), looks);
}

void stop_invalid(file *f, stop_reason reason) { stop(f, INVALID, reason); }

} // namespace chunkwarden
