// Error and chunk messages on standard error, the ERR summary line, and
// stop(), which abandons the file by a longjmp to the jump point read_png
// set.  stop() may be reached from inside libpng's frames, so nothing here
// holds an object with a destructor.
#include "ground/diag.h"

#include <cctype>
#include <csetjmp>
#include <cstring>

#include "ground/chunk.h"
#include "ground/chunk_types.h"
#include "ground/codes.h"
#include "ground/file.h"
#include "ground/global.h"
#include "ground/json.h"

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

void emit_string(const char *string, FILE *stream) {
  // The C locale decides what is graphic and what is white space.
  for (const char *p = string; *p != '\0'; ++p) {
    const unsigned char byte = static_cast<unsigned char>(*p);
    if (isgraph(byte))
      putc(byte, stream);
    else if (isspace(byte))
      putc('_', stream);
    else
      fprintf(stream, "\\%.3o", static_cast<unsigned>(byte));
  }
}

const char *strcode(int kind) { return kind_text(kind).word; }

void emit_error(file *f, int kind, const char *message) {
  const stop_kind_text &text = kind_text(kind);
  const int number = shown_errno(f, text.shown);
  if (number != 0)
    fprintf(stderr, "%s: %s %s [%s]\n", f->file_name, text.prefix, message, strerror(number));
  else
    fprintf(stderr, "%s: %s %s\n", f->file_name, text.prefix, message);
}

void log_error(file *f, int kind, const char *message) {
  if (f->global->errors) emit_error(f, kind, message);
}

void type_sep(FILE *stream) {
  putc(':', stream);
  putc(' ', stream);
}

void type_message(file *f, uint32_t type, const char *message) {
  if (!f->global->errors) return;
  fputs(f->file_name, stderr);
  type_sep(stderr);
  type_name(type, stderr);
  type_sep(stderr);
  fputs(message, stderr);
  putc('\n', stderr);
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

void stop(file *f, int kind, const char *reason) {
  log_error(f, kind, reason);
  // With --report a single --quiet leaves the FILE line alone to say that
  // the file could not be read.
  const global *g = f->global;
  const bool shown = g->quiet == 0 || (g->quiet == 1 && !g->report && !g->json);
  if (shown && g->json) {
    json_record r;
    json_begin(&r, stdout);
    json_string(&r, "file", f->file_name);
    const uint32_t type = current_type(f, kind);
    if (type != 0)
      json_chunk_type(&r, "chunk", type);
    else
      json_string(&r, "chunk", "HEAD");
    json_string(&r, "reason", "ERR");
    json_number(&r, "status", f->status_code);
    json_string(&r, "code", strcode(kind));
    json_string(&r, "read_errno", strerror(f->read_errno));
    json_string(&r, "write_errno", strerror(f->write_errno));
    json_string(&r, "message", reason);
    json_end(&r);
  } else if (shown) {
    // chunk ERR status code read-errno write-errno message file
    const uint32_t type = current_type(f, kind);
    if (type != 0)
      type_name(type, stdout);
    else
      fputs("HEAD", stdout);
    printf(" ERR %.2x %s ", static_cast<unsigned>(f->status_code), strcode(kind));
    emit_string(strerror(f->read_errno), stdout);
    putc(' ', stdout);
    emit_string(strerror(f->write_errno), stdout);
    putc(' ', stdout);
    emit_string(reason, stdout);
    putc(' ', stdout);
    fputs(f->file_name, stdout);
    putc('\n', stdout);
  }
  f->status_code |= FILE_ERROR;
  // The jump abandons the frame of a zlib check in progress; its inflate
  // state must be ended here or it is never freed.
  if (f->unwind.release != nullptr) f->unwind.release(f);
  fflush(stdout);
  longjmp(f->unwind.jmpbuf, kind);
}

void stop_invalid(file *f, const char *reason) { stop(f, INVALID, reason); }
