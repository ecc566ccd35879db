// The NDJSON writer: plain stdio, one member at a time.
#include "ground/json.h"

#include <cinttypes>
#include <cstring>

#include "ground/chunk_types.h"
#include "ground/utf8.h"

namespace chunkwarden {

namespace {

// One byte that is no part of a UTF-8 sequence: as its lone surrogate when
// `latin1` is false, else as the Latin-1 character it stands for.
void write_odd_byte(FILE *out, unsigned b, bool latin1) {
  fprintf(out, latin1 ? "\\u%04x" : "\\udc%02x", b);
}

void write_bytes(FILE *out, const unsigned char *p, size_t length, bool latin1) {
  putc('"', out);
  const unsigned char *const end = p + length;
  while (p < end) {
    const unsigned b = *p;
    // Latin-1 text has no multi-byte sequences: every byte is a character.
    const int sequence = latin1 && b >= 0x80 ? 0 : utf8_length(p, size_t(end - p));
    if (sequence == 0) {
      write_odd_byte(out, b, latin1);
      // Steps over one byte only, so the byte after a broken sequence is tested afresh and a valid
      // character there is still kept whole.
      ++p;
    } else if (sequence > 1) {
      fwrite(p, 1, static_cast<size_t>(sequence), out);
      p += sequence;
    } else {
      if (b == '"' || b == '\\') {
        putc('\\', out);
        putc(static_cast<int>(b), out);
      } else if (b == '\n') {
        fputs("\\n", out);
      } else if (b == '\t') {
        fputs("\\t", out);
      } else if (b < 0x20) {
        fprintf(out, "\\u%04x", b);
      } else {
        putc(static_cast<int>(b), out);
      }
      ++p;
    }
  }
  putc('"', out);
}

void write_text(FILE *out, const char *text) {
  write_bytes(out, reinterpret_cast<const unsigned char *>(text), strlen(text), false);
}

void write_key(json_record *r, const char *key) {
  // The comma belongs to the member that follows it, so the first member has none and json_end has
  // nothing to take back.
  if (r->has_member) putc(',', r->out);
  r->has_member = true;
  write_text(r->out, key);
  putc(':', r->out);
}

} // namespace

void json_begin(json_record *r, FILE *out) {
  r->out = out;
  r->has_member = false;
  putc('{', out);
}

void json_end(json_record *r) {
  putc('}', r->out);
  // Line breaks inside strings are escaped by write_bytes, so this newline is the only one in a
  // record built from the members here, and a reader can split on lines.
  putc('\n', r->out);
}

void json_string(json_record *r, const char *key, const char *value) {
  write_key(r, key);
  write_text(r->out, value);
}

void json_text(json_record *r, const char *key, const unsigned char *bytes, size_t length,
               bool latin1) {
  write_key(r, key);
  write_bytes(r->out, bytes, length, latin1);
}

// Leaves the object open after the colon. The caller must write exactly one complete JSON value
// before the next member or json_end.
void json_raw(json_record *r, const char *key) { write_key(r, key); }

void json_bool(json_record *r, const char *key, bool value) {
  write_key(r, key);
  fputs(value ? "true" : "false", r->out);
}

void json_chunk_type(json_record *r, const char *key, uint32_t type) {
  write_key(r, key);
  // type_char gives printable ASCII other than '"' and '\' for any byte.
  putc('"', r->out);
  type_name(type, r->out);
  putc('"', r->out);
}

void json_number(json_record *r, const char *key, int64_t value) {
  write_key(r, key);
  fprintf(r->out, "%" PRId64, value);
}

void json_count(json_record *r, const char *key, uarb_c value, int digits) {
  write_key(r, key);
  while (digits > 0 && value[digits - 1] == 0) --digits;
  // The leading zero digits are gone by now, so the size of the value decides and not the width of
  // its array: a count held in six digits whose top two are 0 has digits == 4 and is still printed
  // as a number.
  if (digits > 4) {
    putc('"', r->out);
    uarb_printx(value, digits, r->out);
    putc('"', r->out);
  } else {
    uarb_print(value, digits, r->out);
  }
}

// `first` is the caller's flag for commas between elements. It is separate from has_member, which
// tracks the members of the enclosing object and is already true here.
void json_array_begin(json_record *r, const char *key, bool *first) {
  write_key(r, key);
  putc('[', r->out);
  *first = true;
}

void json_array_string(json_record *r, bool *first, const char *value) {
  if (!*first) putc(',', r->out);
  *first = false;
  write_text(r->out, value);
}

void json_array_end(json_record *r) { putc(']', r->out); }

} // namespace chunkwarden
