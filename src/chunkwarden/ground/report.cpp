// The FILE line.  It is written from file_end, after the file's own lines,
// so it is plain stdio and nothing here owns memory.
#include "ground/report.h"

#include <cstdio>

#include "ground/codes.h"
#include "ground/global.h"
#include "ground/json.h"

namespace {

// The findings words in the order they are written: a word stands for a
// status bit, or for a FOUND_* bit when `status_bit` is 0.
struct finding_word {
  int status_bit;
  uint32_t found_bit;
  const char *word;
};

constexpr finding_word finding_words[] = {
    {CRC_ERROR, 0, "crc"},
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
};

bool has_finding(const finding_word &w, int status, uint32_t found) {
  return w.status_bit != 0 ? (status & w.status_bit) != 0 : (found & w.found_bit) != 0;
}

} // namespace

void report_file(const global *g, const char *file_name, int status, uint32_t found) {
  if (g->opt.json) {
    json_record r;
    json_begin(&r, g->sink.lines);
    json_string(&r, "file", file_name);
    json_number(&r, "status", status);
    bool first;
    json_array_begin(&r, "findings", &first);
    for (const finding_word &w : finding_words)
      if (has_finding(w, status, found)) json_array_string(&r, &first, w.word);
    json_array_end(&r);
    json_end(&r);
    return;
  }
  if (!g->opt.report) return;
  FILE *const out = g->sink.lines;
  fprintf(out, "FILE %.2x ", static_cast<unsigned>(status));
  bool first = true;
  for (const finding_word &w : finding_words) {
    if (!has_finding(w, status, found)) continue;
    if (!first) putc(',', out);
    fputs(w.word, out);
    first = false;
  }
  if (first) fputs("ok", out);
  fprintf(out, " %s\n", file_name);
}
