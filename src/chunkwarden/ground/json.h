// One JSON object per line on standard output (--json): the records of the
// summary lines, the ERR line and the file.  Written as it goes, with no
// memory of its own, so a record may be written from any frame, a stop's
// included.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <type_traits>

#include "arith/uarb.h"

namespace chunkwarden {

// One object being written: whether a member has been written yet.
struct json_record {
  FILE *out;
  bool has_member;
};
static_assert(std::is_trivially_destructible_v<json_record>);

// "{".
void json_begin(json_record *r, FILE *out);
// "}" and the end of the line.
void json_end(json_record *r);

// A string member.  Text that is valid UTF-8 is written as it is (with the
// escapes JSON needs for '"', '\' and control characters); each byte that
// is not part of a valid UTF-8 sequence is written as the lone surrogate
// U+DC00 + byte ("\udc80" ... "\udcff"), the escape Python's
// "surrogateescape" error handler uses, so every byte sequence round-trips:
// os.fsencode(value) in Python gives the bytes back.
void json_string(json_record *r, const char *key, const char *value);
// A string member from `length` bytes that may hold NUL: UTF-8 as
// json_string has it, or, with `latin1`, Latin-1 text, each byte the
// character of its own code.
void json_text(json_record *r, const char *key, const unsigned char *bytes, size_t length,
               bool latin1);
void json_bool(json_record *r, const char *key, bool value);
// The key of a member whose value the caller writes to r->out itself.
void json_raw(json_record *r, const char *key);
// A chunk type as four characters, as the summary lines print it.
void json_chunk_type(json_record *r, const char *key, uint32_t type);
void json_number(json_record *r, const char *key, int64_t value);
// A count held as a uarb: a number while it fits 64 bits, else its
// hexadecimal text as a string.
void json_count(json_record *r, const char *key, uarb_c value, int digits);
// An array of strings: json_array_begin, json_array_string for each, then
// json_array_end.
void json_array_begin(json_record *r, const char *key, bool *first);
void json_array_string(json_record *r, bool *first, const char *value);
void json_array_end(json_record *r);

} // namespace chunkwarden
