// The CHUNK line of --list: one chunk of the input, where it stands, what
// became of it and what it says, as text or, with --json, as a record of
// kind "chunk".  Like the other lines it is written as it goes, with no
// memory of its own.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <type_traits>

#include "ground/json.h"

namespace chunkwarden {

struct global;
struct chunk_note;

// How the bytes of a text field are read: as Latin-1 (tEXt, zTXt and the
// keywords of every text chunk) or as UTF-8 (iTXt's translated keyword and
// text).
enum text_encoding : int { TEXT_LATIN1 = 0, TEXT_UTF8 = 1 };

struct chunk_line {
  FILE *out;
  bool json;
  json_record record;
  // The run's observer (ground/global.h) gets the record too, on its own
  // stream: `observed`, and the record written there.
  const global *g;
  bool observed;
  json_record seen;
};
static_assert(std::is_trivially_destructible_v<chunk_line>);

// "CHUNK offset type length crc fate", or the record's first members.
void chunk_line_begin(chunk_line *l, const global *g, FILE *out, const char *file,
                      const chunk_note *n);
// The name of the file and the end of the line.
void chunk_line_end(chunk_line *l, const char *file);

// " key=value" fields, or members of the record.
void chunk_field_number(chunk_line *l, const char *key, int64_t value);
// A word of printable ASCII with no space: unquoted in the text.
void chunk_field_word(chunk_line *l, const char *key, const char *word);
// value / 10^decimals, written with that many decimals (a number in JSON):
// the fixed-point values of gAMA, cHRM, mDCV and cLLI.
void chunk_field_fixed(chunk_line *l, const char *key, uint32_t value, int decimals);
// A quoted text: in the text line, characters that do not print (and '"'
// and '\') as \xHH of their bytes, so that the line stays one line.
void chunk_field_text(chunk_line *l, const char *key, const unsigned char *bytes, size_t length,
                      text_encoding encoding);
// A list of numbers, comma-separated in the text (an array in JSON).
void chunk_field_numbers(chunk_line *l, const char *key, const uint32_t *values, size_t count);
// A list of 8-bit RGB colours, 3 bytes each, as "rrggbb" hex digits.
void chunk_field_colours(chunk_line *l, const char *key, const unsigned char *data, size_t count);

} // namespace chunkwarden
