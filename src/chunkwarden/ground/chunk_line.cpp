// The CHUNK line and its record.
#include "ground/chunk_line.h"

#include <cinttypes>
#include <cstring>

#include "ground/chunk_types.h"
#include "ground/file.h"
#include "ground/global.h"
#include "ground/lines.h"
#include "ground/utf8.h"

namespace chunkwarden {

namespace {

// One character of text as the line shows it: printable ASCII as it is,
// '"' and '\' and every control character as \xHH.
void put_ascii(FILE *out, unsigned b) {
  if (b >= 0x20 && b < 0x7f && b != '"' && b != '\\')
    putc(static_cast<int>(b), out);
  else
    fprintf(out, "\\x%02x", b);
}

// The length of the UTF-8 sequence at p that encodes a printable character
// above U+009F (2 to 4), or 0: a C1 control (C2 80 to C2 9F), an invalid or
// cut sequence.
int printable_utf8(const unsigned char *p, size_t left) {
  const int length = utf8_length(p, left);
  return length < 2 || (p[0] == 0xc2 && p[1] < 0xa0) ? 0 : length;
}

void text_field(FILE *out, const unsigned char *p, size_t length, text_encoding encoding) {
  putc('"', out);
  const unsigned char *const end = p + length;
  while (p < end) {
    const unsigned b = *p;
    if (b < 0x80) {
      put_ascii(out, b);
      ++p;
    } else if (encoding == TEXT_LATIN1) {
      // The line is UTF-8: a Latin-1 letter is written as its two bytes
      // there, a C1 control as the byte the file holds.
      if (b < 0xa0)
        fprintf(out, "\\x%02x", b);
      else {
        putc(static_cast<int>(0xc0 | (b >> 6)), out);
        putc(static_cast<int>(0x80 | (b & 0x3f)), out);
      }
      ++p;
    } else {
      const int sequence = printable_utf8(p, size_t(end - p));
      if (sequence == 0) {
        fprintf(out, "\\x%02x", b);
        ++p;
      } else {
        fwrite(p, 1, size_t(sequence), out);
        p += sequence;
      }
    }
  }
  putc('"', out);
}

} // namespace

namespace {

// `write` on each record the line is written as: the run's own (with
// --json) and the observer's.
template <class Write> void each_record(chunk_line *l, Write write) {
  if (l->json) write(&l->record);
  if (l->observed) write(&l->seen);
}

void record_begin(json_record *r, FILE *out, const char *file, const chunk_note *n, bool repaired) {
  json_begin(r, out);
  json_string(r, "kind", "chunk");
  json_string(r, "file", file);
  json_number(r, "offset", n->offset);
  json_chunk_type(r, "type", n->type);
  json_number(r, "length", n->stated);
  json_string(r, "crc", repaired ? "repaired" : n->crc);
  if (repaired) json_number(r, "real_length", n->length);
  json_string(r, "fate", n->fate);
  if (n->why != nullptr) json_string(r, "why", n->why);
}

} // namespace

void chunk_line_begin(chunk_line *l, const global *g, FILE *out, const char *file,
                      const chunk_note *n) {
  l->out = out;
  l->json = g->opt.json != 0;
  l->g = g;
  FILE *const seen = observer_stream(g);
  l->observed = seen != nullptr;
  // A chunk the end of the input cuts short is read at the length the file
  // holds of it, but its length field was not wrong: no CRC says so.
  const bool cut = n->crc != nullptr && strcmp(n->crc, "cut") == 0;
  const bool repaired = n->length != n->stated && !cut;
  if (l->observed) record_begin(&l->seen, seen, file, n, repaired);
  if (l->json) {
    record_begin(&l->record, out, file, n, repaired);
    return;
  }
  fprintf(out, "CHUNK %" PRId64 " ", n->offset);
  type_name(n->type, out);
  fprintf(out, " %lu ", static_cast<unsigned long>(n->stated));
  if (repaired)
    fprintf(out, "repaired=%lu", static_cast<unsigned long>(n->length));
  else
    fputs(n->crc, out);
  fprintf(out, " %s", n->fate);
  if (n->why != nullptr) fprintf(out, ":%s", n->why);
}

void chunk_line_end(chunk_line *l, const char *file) {
  if (l->json)
    json_end(&l->record);
  else
    fprintf(l->out, " %s\n", file);
  if (l->observed) {
    json_end(&l->seen);
    record_observed(l->g, RECORD_CHUNK, nullptr);
  }
}

void chunk_field_number(chunk_line *l, const char *key, int64_t value) {
  each_record(l, [&](json_record *r) { json_number(r, key, value); });
  if (!l->json) fprintf(l->out, " %s=%" PRId64, key, value);
}

void chunk_field_word(chunk_line *l, const char *key, const char *word) {
  each_record(l, [&](json_record *r) { json_string(r, key, word); });
  if (!l->json) fprintf(l->out, " %s=%s", key, word);
}

namespace {

// The start of a field whose value is written to `out` by the caller:
// " key=" in the text, the member's key in JSON; a list opens with "[" in
// JSON.
void field_key(FILE *out, json_record *r, const char *key, bool list) {
  if (r == nullptr) {
    fprintf(out, " %s=", key);
    return;
  }
  json_raw(r, key);
  if (list) putc('[', out);
}

// `write(out, r)` for the text line (r null) or the run's JSON record, and
// for the observer's record.
template <class Write> void each_form(chunk_line *l, Write write) {
  write(l->out, l->json ? &l->record : nullptr);
  if (l->observed) write(l->seen.out, &l->seen);
}

void fixed_value(FILE *out, uint32_t value, uint32_t scale, int decimals) {
  fprintf(out, "%lu.%0*lu", static_cast<unsigned long>(value / scale), decimals,
          static_cast<unsigned long>(value % scale));
}

} // namespace

void chunk_field_fixed(chunk_line *l, const char *key, uint32_t value, int decimals) {
  uint32_t scale = 1;
  for (int i = 0; i < decimals; ++i) scale *= 10;
  // In JSON a number with the same digits as the text.
  each_form(l, [&](FILE *out, json_record *r) {
    field_key(out, r, key, false);
    fixed_value(out, value, scale, decimals);
  });
}

void chunk_field_text(chunk_line *l, const char *key, const unsigned char *bytes, size_t length,
                      text_encoding encoding) {
  each_record(l, [&](json_record *r) { json_text(r, key, bytes, length, encoding == TEXT_LATIN1); });
  if (l->json) return;
  field_key(l->out, nullptr, key, false);
  text_field(l->out, bytes, length, encoding);
}

void chunk_field_numbers(chunk_line *l, const char *key, const uint32_t *values, size_t count) {
  each_form(l, [&](FILE *out, json_record *r) {
    field_key(out, r, key, true);
    for (size_t i = 0; i < count; ++i)
      fprintf(out, i == 0 ? "%lu" : ",%lu", static_cast<unsigned long>(values[i]));
    if (r != nullptr) putc(']', out);
  });
}

void chunk_field_colours(chunk_line *l, const char *key, const unsigned char *data, size_t count) {
  each_form(l, [&](FILE *out, json_record *r) {
    field_key(out, r, key, true);
    for (size_t i = 0; i < count; ++i) {
      if (i > 0) putc(',', out);
      fprintf(out, r != nullptr ? "\"%02x%02x%02x\"" : "%02x%02x%02x", data[3 * i],
              data[3 * i + 1], data[3 * i + 2]);
    }
    if (r != nullptr) putc(']', out);
  });
}

} // namespace chunkwarden
