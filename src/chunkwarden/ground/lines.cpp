// The ERR, summary and FILE lines, each written by one function as text or
// JSON.
#include "ground/lines.h"

#include <cstring>

#include "arith/ascii.h"
#include "ground/chunk_types.h"
#include "ground/codes.h"
#include "ground/global.h"
#include "ground/json.h"

namespace chunkwarden {

namespace {

// The findings words in the order they are written: a word stands for a
// status bit, or for a FOUND_* bit when `status_bit` is 0.
struct finding_word {
  // Tested first: when it is not 0, has_finding ignores found_bit.
  int status_bit;
  uint32_t found_bit;
  const char *word;
};

// The row order fixes the order of words in the output and also the index that finding_name and
// has_finding_word take, so a row put in the middle shifts the index of every later word. Each row
// sets one of the two masks and leaves the other 0.
constexpr finding_word finding_words[] = {
    {CRC_ERROR, 0, "crc"},
    {0, FOUND_CORRECTED, "corrected"},
    {0, FOUND_CORRECTABLE, "correctable"},
    {BAD_LENGTH, 0, "length"},
    {TOO_FAR_BACK, 0, "too-far-back"},
    {0, FOUND_CHECK_BITS, "check-bits"},
    {0, FOUND_OPTIMIZED, "optimized"},
    {0, FOUND_DROPPED, "dropped"},
    {0, FOUND_TRIMMED, "trimmed"},
    {TRUNCATED, 0, "truncated"},
    {FILE_ERROR, 0, "unreadable"},
    {WRITE_ERROR, 0, "write-error"},
    {UNEXPECTED_ERROR, 0, "unexpected"},
    {0, FOUND_SALVAGED, "salvaged"},
    {0, FOUND_SALVAGED_UNVERIFIED, "salvaged-unverified"},
};

bool has_finding(const finding_word &w, int status, uint32_t found) {
  return w.status_bit != 0 ? (status & w.status_bit) != 0 : (found & w.found_bit) != 0;
}

// The fields are told apart by their position between spaces. The file name comes last and is
// written as it is, so spaces in it do not shift the fields before it.
void summary_text(FILE *out, const summary_line *l) {
  type_name(l->chunk, out);
  if (!l->skipped) {
    fprintf(out, " %s %s %d %d ", l->reason, l->comp_level, l->file_bits, l->ok_bits);
    uarb_print(l->compressed, l->compressed_digits, out);
    putc(' ', out);
    uarb_print(l->uncompressed, l->uncompressed_digits, out);
  } else {
    // This form has seven fields after the chunk type's SKP mark is counted in: zlib_rc takes the
    // place of ok_bits, and the message that of the uncompressed size.
    fprintf(out, " SKP %s %d %s ", l->comp_level, l->file_bits, l->zlib_rc);
    uarb_print(l->compressed, l->compressed_digits, out);
    putc(' ', out);
    emit_string(l->message != nullptr ? l->message : "[no_message]", out);
  }
  fprintf(out, " %s\n", l->file);
}

// The same as a JSON record, the numbers as numbers and the message as it is.
void summary_json(FILE *out, const summary_line *l) {
  json_record r;
  json_begin(&r, out);
  json_string(&r, "file", l->file);
  json_chunk_type(&r, "chunk", l->chunk);
  if (!l->skipped) {
    // The text line pads "OK " to three characters to keep its columns even. The blank in the
    // third place is how that reason is recognized, and JSON gets it without the padding. `reason`
    // must therefore be readable up to index 2.
    json_string(&r, "reason", l->reason[2] == ' ' ? "OK" : l->reason);
    json_string(&r, "comp_level", l->comp_level);
    json_number(&r, "file_bits", l->file_bits);
    json_number(&r, "ok_bits", l->ok_bits);
    json_count(&r, "compressed", l->compressed, l->compressed_digits);
    json_count(&r, "uncompressed", l->uncompressed, l->uncompressed_digits);
  } else {
    json_string(&r, "reason", "SKP");
    json_string(&r, "comp_level", l->comp_level);
    json_number(&r, "file_bits", l->file_bits);
    json_string(&r, "zlib_rc", l->zlib_rc);
    json_count(&r, "compressed", l->compressed, l->compressed_digits);
    json_string(&r, "message", l->message != nullptr ? l->message : "[no message]");
  }
  json_end(&r);
}

void err_text(FILE *out, const err_line *l) {
  if (l->chunk != 0)
    type_name(l->chunk, out);
  else
    fputs("HEAD", out);
  // At least two hexadecimal digits: status 5 is written as 05, and status 26 as 1a. The JSON
  // records give the same status in decimal.
  fprintf(out, " ERR %.2x %s ", static_cast<unsigned>(l->status), l->code);
  emit_string(l->read_errno, out);
  putc(' ', out);
  emit_string(l->write_errno, out);
  putc(' ', out);
  emit_string(l->message, out);
  putc(' ', out);
  fputs(l->file, out);
  putc('\n', out);
}

void err_json(FILE *out, const err_line *l) {
  json_record r;
  json_begin(&r, out);
  json_string(&r, "file", l->file);
  if (l->chunk != 0)
    json_chunk_type(&r, "chunk", l->chunk);
  else
    json_string(&r, "chunk", "HEAD");
  json_string(&r, "reason", "ERR");
  json_number(&r, "status", l->status);
  json_string(&r, "code", l->code);
  json_string(&r, "read_errno", l->read_errno);
  json_string(&r, "write_errno", l->write_errno);
  json_string(&r, "message", l->message);
  // The member is left out altogether when there is nothing to report, so a reader must test for
  // its presence and not for a null value.
  if (l->looks_like != nullptr) json_string(&r, "looks_like", l->looks_like);
  json_end(&r);
}

void file_text(FILE *out, const file_line *l) {
  fprintf(out, "FILE %.2x ", static_cast<unsigned>(l->status));
  // Serves twice: it keeps the comma from the first word, and if it is still true after the loop
  // no word was written and "ok" takes their place. A file with CRC_ERROR and FOUND_TRIMMED gives
  // "crc,trimmed", in table order.
  bool first = true;
  for (const finding_word &w : finding_words) {
    if (!has_finding(w, l->status, l->found)) continue;
    if (!first) putc(',', out);
    fputs(w.word, out);
    first = false;
  }
  if (first) fputs("ok", out);
  fprintf(out, " %s\n", l->file);
}

void file_json(FILE *out, const file_line *l) {
  json_record r;
  json_begin(&r, out);
  json_string(&r, "file", l->file);
  json_number(&r, "status", l->status);
  // Set by json_array_begin before anything reads it. A file without findings gets an empty array
  // here, not the word "ok" of the text line.
  bool first;
  json_array_begin(&r, "findings", &first);
  for (const finding_word &w : finding_words)
    if (has_finding(w, l->status, l->found)) json_array_string(&r, &first, w.word);
  json_array_end(&r);
  json_end(&r);
}

} // namespace

// Keeps a text to a single field on a single line: a space, tab or line break becomes "_", so "bad
// data" is written as bad_data. `string` must not be null; an empty one writes nothing.
void emit_string(const char *string, FILE *stream) {
  // What is graphic and what is white space is the C locale's ASCII,
  // whatever locale the process runs in.
  for (const char *p = string; *p != '\0'; ++p) {
    // Through unsigned char, a byte of 0x80 or more stays positive where char is signed; 0xe9 is
    // then written as \351 and not as a long sign-extended number.
    const unsigned char byte = static_cast<unsigned char>(*p);
    if (ascii_is_graph(byte))
      putc(byte, stream);
    else if (ascii_is_space(byte))
      putc('_', stream);
    else
      fprintf(stream, "\\%.3o", static_cast<unsigned>(byte));
  }
}

FILE *observer_stream(const global *g) { return g->hooks.records.stream; }

void record_observed(const global *g, record_kind kind, const void *line) {
  const record_observer &o = g->hooks.records;
  // Must come before the callback: until the flush, the record may still sit in the stdio buffer,
  // where the observer could not find it.
  fflush(o.stream);
  // `line` is passed without a type, and `kind` tells the observer which struct it points to: the
  // callers here pair RECORD_STREAM with summary_line, RECORD_ERR with err_line and RECORD_FILE
  // with file_line.
  o.record(o.context, kind, line);
}

void write_summary_line(const global *g, FILE *out, const summary_line *l) {
  if (g->opt.json)
    summary_json(out, l);
  else
    summary_text(out, l);
  // The observer gets the JSON form whichever form the run itself prints, so the record is
  // formatted a second time for its stream.
  if (FILE *const seen = observer_stream(g)) {
    summary_json(seen, l);
    record_observed(g, RECORD_STREAM, l);
  }
}

void write_err_line(const global *g, FILE *out, const err_line *l) {
  if (g->opt.json)
    err_json(out, l);
  else
    err_text(out, l);
  if (FILE *const seen = observer_stream(g)) {
    err_json(seen, l);
    record_observed(g, RECORD_ERR, l);
  }
}

// Unlike the summary and ERR writers, this one does not tell the observer. That is left to
// observe_file_line, so the observer can get the record when no FILE line is printed, and does not
// get it twice when one is.
void write_file_line(const global *g, FILE *out, const file_line *l) {
  if (g->opt.json)
    file_json(out, l);
  else
    file_text(out, l);
}

void observe_file_line(const global *g, const file_line *l) {
  if (FILE *const seen = observer_stream(g)) {
    file_json(seen, l);
    record_observed(g, RECORD_FILE, l);
  }
}

// An index past the table gives false, the same bound at which finding_name gives null, so a
// caller can count up from 0 until the name is null.
bool has_finding_word(size_t index, int status, uint32_t found) {
  return index < sizeof finding_words / sizeof finding_words[0] &&
         has_finding(finding_words[index], status, found);
}

// `word` is measured by `length` and needs no terminating NUL, so it can point into a longer list
// of words. Both results are cleared first and stay 0 when the word is unknown.
bool finding_bits(const char *word, size_t length, int32_t *status_bits, uint32_t *found_bits) {
  *status_bits = 0;
  *found_bits = 0;
  const bool any = length == 3 && memcmp(word, "any", 3) == 0;
  bool found = any;
  for (const finding_word &w : finding_words) {
    // The lengths are compared first, which keeps memcmp inside both strings and rules out
    // prefixes: "salvaged" does not match "salvaged-unverified". With "any" no row is skipped, and
    // the masks of the whole table are combined.
    if (!any && (strlen(w.word) != length || memcmp(w.word, word, length) != 0)) continue;
    *status_bits |= w.status_bit;
    *found_bits |= w.found_bit;
    found = true;
  }
  return found;
}

const char *finding_name(size_t index) {
  return index < sizeof finding_words / sizeof finding_words[0] ? finding_words[index].word : nullptr;
}

// --summary: the files of the run by what came of them, one line on the
// messages (or, with --json, one record with the lines).  No time is in
// it, so that a run with workers gives the serial run's bytes.
void write_run_summary(const global *g, const char *program) {
  const run_tally &t = g->tally;
  if (g->opt.json) {
    json_record r;
    json_begin(&r, g->sink.lines);
    json_string(&r, "kind", "summary");
    json_number(&r, "files", t.files);
    json_number(&r, "ok", t.ok);
    json_number(&r, "repaired", t.repaired);
    json_number(&r, "salvaged", t.salvaged);
    json_number(&r, "unreadable", t.unreadable);
    json_number(&r, "not_written", t.not_written);
    json_end(&r);
    // The two forms go to different streams, the record to sink.lines and the sentence to
    // sink.messages, and a run writes just one of them. `program` appears only in the sentence.
    return;
  }
  // The casts give each argument the exact type that %lld reads, whatever integer type the tally
  // uses.
  fprintf(g->sink.messages,
          "%s: %lld files: %lld ok, %lld repaired, %lld salvaged, %lld unreadable, %lld not written\n",
          program, static_cast<long long>(t.files), static_cast<long long>(t.ok),
          static_cast<long long>(t.repaired), static_cast<long long>(t.salvaged),
          static_cast<long long>(t.unreadable), static_cast<long long>(t.not_written));
}

} // namespace chunkwarden
