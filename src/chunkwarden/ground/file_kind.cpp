// The first bytes of the kinds of file that are taken for a PNG.
#include "ground/file_kind.h"

#include <cassert>
#include <cstring>

#include "arith/ascii.h"
#include "ground/utf8.h"

namespace chunkwarden {

namespace {

struct file_kind_entry {
  file_kind kind; // its own index: the static_asserts hold the order
  const char *name;
  const char *text;
};

// Output, matched by scripts and tests: not one character may change.
constexpr file_kind_entry kind_texts[] = {
    {FILE_KIND_UNKNOWN, nullptr, nullptr},
    {FILE_KIND_GIF, "GIF", "not a PNG file: it starts like a GIF"},
    {FILE_KIND_JPEG, "JPEG", "not a PNG file: it starts like a JPEG"},
    {FILE_KIND_WEBP, "WebP", "not a PNG file: it starts like a WebP image"},
    {FILE_KIND_PDF, "PDF", "not a PNG file: it starts like a PDF document"},
    {FILE_KIND_ZIP, "ZIP", "not a PNG file: it starts like a ZIP archive"},
    {FILE_KIND_BMP, "BMP", "not a PNG file: it starts like a BMP image"},
    {FILE_KIND_TIFF, "TIFF", "not a PNG file: it starts like a TIFF image"},
    {FILE_KIND_GZIP, "gzip", "not a PNG file: it starts like a gzip file"},
    {FILE_KIND_HTML, "HTML", "not a PNG file: it starts like an HTML page"},
    {FILE_KIND_TEXT, "text", "not a PNG file: it starts like a text file"},
};
static_assert(sizeof kind_texts / sizeof kind_texts[0] == FILE_KIND_COUNT, "a text for every kind");

constexpr bool kind_texts_in_order() {
  for (int i = 0; i < FILE_KIND_COUNT; ++i)
    if (kind_texts[i].kind != i || (i != FILE_KIND_UNKNOWN && (kind_texts[i].name == nullptr ||
                                                                kind_texts[i].text == nullptr)))
      return false;
  return true;
}
static_assert(kind_texts_in_order(), "the kinds' texts in the order of the kinds");

// Whether the head starts with the `length` bytes of `magic`.
bool starts(const unsigned char *head, size_t size, const char *magic, size_t length) {
  return size >= length && memcmp(head, magic, length) == 0;
}

// Whether the head starts with `word`, letters in either case.
bool starts_folded(const unsigned char *head, size_t size, const char *word) {
  const size_t length = strlen(word);
  if (size < length) return false;
  for (size_t i = 0; i < length; ++i) {
    if (ascii_to_lower(head[i]) != static_cast<unsigned char>(word[i])) return false;
  }
  return true;
}

bool white(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// The text rule: every byte looked at is printable ASCII (0x20 to 0x7e),
// white space (tab, line feed, form feed, carriage return) or part of a
// valid UTF-8 sequence of more than one byte; the last sequence may be cut
// by the end of the bytes looked at (it would go on past them).  No NUL
// and no other control character: binary data of any kind has them within
// a few bytes, and so does a PNG whose signature alone was damaged (the
// signature's own SUB and the IHDR length's zeros).  A BOM is UTF-8 like
// the rest.  At least the 8 bytes of the signature's place are there: a
// shorter file stops before (too short).
bool looks_like_text(const unsigned char *head, size_t size) {
  for (size_t at = 0; at < size;) {
    const unsigned char c = head[at];
    if ((c >= 0x20 && c <= 0x7e) || white(c)) {
      ++at;
      continue;
    }
    const int length = utf8_length(head + at, size - at);
    if (length > 1) {
      at += size_t(length);
      continue;
    }
    // A sequence that the end of the bytes cuts: its lead byte and every
    // byte after it up to the end fit the form, which utf8_length checks
    // on the whole sequence only.
    const size_t need = c >= 0xf0 && c <= 0xf4 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 ? 2 : 0;
    if (need == 0 || size - at >= need) return false;
    for (size_t i = at + 1; i < size; ++i)
      if ((head[i] & 0xc0) != 0x80) return false;
    return true;
  }
  return true;
}

} // namespace

file_kind file_kind_of(const unsigned char *head, size_t size) {
  if (size > file_kind_head) size = file_kind_head;
  if (starts(head, size, "GIF87a", 6) || starts(head, size, "GIF89a", 6)) return FILE_KIND_GIF;
  // SOI, then the first marker's FF.
  if (starts(head, size, "\xff\xd8\xff", 3)) return FILE_KIND_JPEG;
  // A RIFF container of the form WEBP: "RIFF", its size, "WEBP".
  if (starts(head, size, "RIFF", 4) && size >= 12 && memcmp(head + 8, "WEBP", 4) == 0)
    return FILE_KIND_WEBP;
  if (starts(head, size, "%PDF-", 5)) return FILE_KIND_PDF;
  // A local file header, or the end record of an empty archive.
  if (starts(head, size, "PK\x03\x04", 4) || starts(head, size, "PK\x05\x06", 4)) return FILE_KIND_ZIP;
  // "BM", the file's size, and the two reserved words, which are zero: the
  // two letters alone begin too many other files.
  if (starts(head, size, "BM", 2) && size >= 10 && memcmp(head + 6, "\0\0\0\0", 4) == 0)
    return FILE_KIND_BMP;
  // Either byte order, then 42 in it.
  if (starts(head, size, "II*\0", 4) || starts(head, size, "MM\0*", 4)) return FILE_KIND_TIFF;
  // The gzip magic and deflate, its one method.
  if (starts(head, size, "\x1f\x8b\x08", 3)) return FILE_KIND_GZIP;
  if (!looks_like_text(head, size)) return FILE_KIND_UNKNOWN;
  // Text whose first tag, after a BOM and white space, opens an HTML page.
  size_t at = starts(head, size, "\xef\xbb\xbf", 3) ? 3 : 0;
  while (at < size && white(head[at])) ++at;
  if (starts_folded(head + at, size - at, "<!doctype html") || starts_folded(head + at, size - at, "<html"))
    return FILE_KIND_HTML;
  return FILE_KIND_TEXT;
}

const char *file_kind_name(file_kind kind) {
  assert(kind >= 0 && kind < FILE_KIND_COUNT && "a file kind");
  return kind_texts[kind].name;
}

const char *file_kind_text(file_kind kind) {
  assert(kind >= 0 && kind < FILE_KIND_COUNT && "a file kind");
  return kind_texts[kind].text;
}

} // namespace chunkwarden
