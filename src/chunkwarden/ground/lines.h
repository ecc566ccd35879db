// The summary lines, ERR lines and FILE lines: each kind is a small record
// of its fields, filled where the facts are known and written by one
// function, as text or, with --json, as one JSON record.  Written as they
// go, with no memory of their own, so a line may be written from any
// frame, a stop's included.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <type_traits>

#include "arith/uarb.h"
#include "ground/global.h"

namespace chunkwarden {

struct global;

// Writes text as one summary-line field: white space as "_", other
// unprintable bytes as \ooo.
void emit_string(const char *string, FILE *stream);

// One zlib stream: how it decoded, or why it could not be used (SKP).
struct summary_line {
  const char *file;
  uint32_t chunk;
  bool skipped;           // SKP: zlib_rc and message stand for ok_bits and uncompressed
  const char *reason;     // "OK ", "OPT", "TFB" or "CHK" (three characters)
  const char *comp_level; // FLEVEL: "supfast" ... "maximum"
  int file_bits;
  int ok_bits;
  const char *zlib_rc;
  uarb_c compressed;
  int compressed_digits;
  uarb_c uncompressed;
  int uncompressed_digits;
  const char *message; // zlib's, or null for none
};
static_assert(std::is_trivially_destructible_v<summary_line>);

// "chunk reason comp-level file-bits ok-bits compressed uncompressed file",
// or "chunk SKP comp-level file-bits zlib-rc compressed message file".
void write_summary_line(const global *g, FILE *out, const summary_line *l);

// The read of a file abandoned.
struct err_line {
  const char *file;
  uint32_t chunk; // 0: the head of the stream, "HEAD"
  int status;     // the file's bits so far
  const char *code;
  const char *read_errno;  // strerror text
  const char *write_errno; // strerror text
  const char *message;
  // With --json, the member "looks_like": what a file that is not a PNG
  // starts like (file_kind_name); null for none.  Not on the text line,
  // whose fields stay as they are.
  const char *looks_like;
};
static_assert(std::is_trivially_destructible_v<err_line>);

// "chunk ERR status code read-errno write-errno message file".
void write_err_line(const global *g, FILE *out, const err_line *l);

// The record of one file (--report, --json): its own status bits and its
// findings (FOUND_* bits).
struct file_line {
  const char *file;
  int status;
  uint32_t found;
};
static_assert(std::is_trivially_destructible_v<file_line>);

// "FILE status findings name", or {"file", "status", "findings"}.
void write_file_line(const global *g, FILE *out, const file_line *l);
// The FILE record to the observer alone (the run's own FILE line is
// written only when asked for).
void observe_file_line(const global *g, const file_line *l);

// The observer's stream for one record of `kind` (ground/global.h), null
// when the run has no observer; record_observed hands the record written
// there to the observer, with its line's fields (null for none).
FILE *observer_stream(const global *g);
void record_observed(const global *g, record_kind kind, const void *line);

// Whether the findings word `index` (finding_name) holds for a file of
// these status bits and FOUND_* bits.
bool has_finding_word(size_t index, int status, uint32_t found);

// The FILE line's word `word` as the bit it stands for, a status bit or a
// FOUND_* bit (the other one 0); "any" stands for every one of them.  False
// for a word that is no finding.
bool finding_bits(const char *word, size_t length, int32_t *status_bits, uint32_t *found_bits);
// The words of the findings in the order they are written; null past the
// last.
const char *finding_name(size_t index);

// --summary: the files of the run by what came of them (g->tally), one
// line on the messages, or with --json one record with the lines.
void write_run_summary(const global *g, const char *program);

} // namespace chunkwarden
