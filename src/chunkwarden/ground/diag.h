// Messages on standard error, the ERR summary line, and stop().
#pragma once
#include <cstdint>
#include <cstdio>

#include "ground/chunk_types.h" // type_char, type_name
#include "ground/file_kind.h"   // file_kind
#include "ground/lines.h"       // emit_string

namespace chunkwarden {

struct file;
struct chunk;

// Why a file stops, or what an error line without a stop says: each text
// is spelt once, in the table in diag.cpp, and named here.  The list stands
// beside stop(), its one consumer, rather than in a header of its own: every
// caller includes this one already.  The texts are part of the output (the
// error line and the ERR line's last field); scripts and tests match them.
enum stop_reason : int {
  // Reading and writing the bytes (io).
  STOP_FILE_READ,
  STOP_REREAD,
  STOP_RESKIP,
  STOP_FGETPOS,
  STOP_FSETPOS,
  STOP_OUTPUT_WRITE, // an error line, no stop: the copy is lost, the check goes on
  // Memory.
  STOP_OUT_OF_MEMORY,
  STOP_PNG_STRUCT_OOM, // an error line, no stop: read_png returns before its jump point
  // The first two windows (feed).
  STOP_NOT_PNG_SHORT,
  STOP_NOT_PNG_SIGNATURE, // also the start of stop_text's converted-signature text
  STOP_NOT_PNG_IHDR,
  // The header's fields (chunks).
  STOP_IHDR_LENGTH,
  STOP_IHDR_COLOUR_TYPE,
  STOP_IHDR_BIT_DEPTH,
  STOP_IHDR_WIDTH,
  STOP_IHDR_HEIGHT,
  STOP_IHDR_COMPRESSION_METHOD,
  STOP_IHDR_FILTER_METHOD,
  STOP_IHDR_INTERLACE_METHOD,
  // The chunk stream (chunks, feed).
  STOP_CRITICAL_CRC,
  STOP_STREAM_DAMAGED,
  STOP_READ_BEYOND_IEND,
  STOP_READ_BEYOND_IDAT,
  STOP_REWRITE_PENDING,
  // The image data (chunks).
  STOP_IDAT_UNCOMPRESS,
  STOP_IDAT_TOO_SMALL,
  STOP_IDAT_HEADER_NOT_VERDICT,
  STOP_SALVAGE_ZLIB_SETUP,
  // Text chunks (chunks).
  STOP_ITXT_LENGTH, // an error line, no stop
  STOP_REASON_COUNT // not a reason: the number of them
};

// The text of a reason, as the error line and the ERR line show it.
const char *stop_reason_text(stop_reason reason);

// Terse word for a stop kind ("warning" ... "unexpected", else "INVALID").
const char *strcode(int kind);
// One error line on standard error, whatever the options.
void emit_error(file *f, int kind, stop_reason reason);
// emit_error with a text that is no reason's: libpng's own warnings, whose
// texts are libpng's and not known here.
void emit_error_text(file *f, int kind, const char *message);
// emit_error when the errors option is set.
void log_error(file *f, int kind, stop_reason reason);

void type_sep(FILE *stream);
// "file: TYPE: message" on standard error when the errors option is set.
void type_message(file *f, uint32_t type, const char *message);
void chunk_message(chunk *c, const char *message);
// The chunk type an ERR line shows; 0 means "HEAD".
uint32_t current_type(file *f, int kind);

// Abandons the file: error line (with --errors), ERR line (not at quiet 2,
// nor at quiet 1 with --report or --json, where the FILE line or the file
// record says it), FILE_ERROR, then a longjmp to the file's jump point
// carrying `kind`.
[[noreturn]] void stop(file *f, int kind, stop_reason reason);
[[noreturn]] void stop_invalid(file *f, stop_reason reason);
// stop with a text that is no reason's.  Two stops need it: libpng's error
// handler, whose text is libpng's own, and a signature that a text-mode
// transfer converted, whose text names the transfer after the reason's
// (built at run time from stop_reason_text and transfer_text).
[[noreturn]] void stop_text(file *f, int kind, const char *text);
// stop(f, LIBPNG, STOP_NOT_PNG_SIGNATURE) for a file whose first bytes are
// not a PNG's, with what they start like: with --errors the error line is
// followed by "file: not a PNG file: it starts like a JPEG", and the JSON
// ERR record has "looks_like": "JPEG" (nothing more for FILE_KIND_UNKNOWN).
// The text ERR line is the same as stop's.
[[noreturn]] void stop_not_png(file *f, file_kind looks);

} // namespace chunkwarden
