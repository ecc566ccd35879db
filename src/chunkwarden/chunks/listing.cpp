// The notes of --list and their CHUNK lines.
#include "chunks/listing.h"

#include <cstdio>
#include <cstring>

#include "chunks/chunk_fields.h"
#include "ground/chunk_line.h"
#include "ground/chunk_types.h"
#include "ground/corrected.h"
#include "ground/file.h"
#include "ground/global.h"
#include "ground/repair.h"
#include "io/byteio.h"

namespace chunkwarden {

namespace {

// The note of the chunk in the window, whose length field stands at
// `offset`.
void note_chunk_at(file *f, int64_t offset) {
  // The CRC of a chunk whose bytes were corrected matches as read, and
  // says so; the offset is the input's own.
  f->window.header_offset = offset;
  f->note.corrected = chunk_corrected(f, offset);
  offset = input_offset(f, offset);
  if (!f->global->opt.list) return;
  chunk_note *n = &f->note;
  n->pending = true;
  n->handed = false;
  n->crc = nullptr;
  n->fate = "kept";
  n->why = nullptr;
  n->type = f->window.type;
  n->stream_start = n->type == png_IDAT && f->feed.idat == nullptr && !f->feed.idat_passed;
  n->length = f->window.length;
  n->stated = f->window.stated_length;
  n->offset = offset;
  n->data_pos = f->window.data_pos;
}

} // namespace

void note_chunk_start(file *f) {
  const global *g = f->global;
  if (salvaging(f)) return; // the file was listed by its first read
  // The chunk before, handed to libpng, was kept.
  if (f->note.handed) note_chunk_write(f, nullptr);
  if (g->opt.list || g->opt.errors) note_chunk_at(f, read_offset(f) - 8);
}

void note_IEND_supplied(file *f) {
  const global *g = f->global;
  if (salvaging(f) || (!g->opt.list && !g->opt.errors)) return;
  // The chunk before, handed to libpng, was kept; one cut short in the
  // window is replaced by this IEND of our own.
  if (f->note.handed) note_chunk_write(f, nullptr);
  note_chunk_at(f, f->feed.end_offset);
  f->note.fate = "supplied";
  f->note.crc = "none";
}

void note_chunk_read(file *f, bool crc_matches) {
  chunk_note *n = &f->note;
  if (!n->pending) return;
  n->length = f->window.length;
  if (n->crc == nullptr) n->crc = !crc_matches ? "bad" : n->corrected ? "corrected" : "ok";
}

void note_crc_cut(file *f) {
  if (f->note.pending) f->note.crc = "cut";
}

namespace {

// What each word of note_dropped says in the repair line; a chunk dropped
// for its CRC has the CRC's own record.
struct drop_reason {
  const char *why;
  const char *text;
};
constexpr drop_reason drop_reasons[] = {
    {"strip", "dropped by the strip options"},
    {"bad-type", "not a valid chunk type: dropped"},
    {"after-image-data", "image data after the image data: dropped"},
    {"zlib", "its compressed data cannot be used: dropped"},
    {"cut-short", "the input ends inside it: dropped"},
    {"animation-cut-short", "the input ends inside the animation: dropped"},
};

} // namespace

void note_dropped(file *f, uint32_t type, const char *why) {
  for (const drop_reason &reason : drop_reasons) {
    if (strcmp(reason.why, why) != 0) continue;
    const repair r = {type, f->window.header_offset, "dropped", -1, -1, "dropped",
                      reason.text};
    write_repair(f, &r);
  }
  chunk_note *n = &f->note;
  if (!n->pending) return;
  n->fate = "dropped";
  n->why = why;
}

namespace {

// Up to listed_data_max bytes of the chunk's data, read where the note
// says they are, without moving the input or stopping: after a stop the
// input may be anywhere, or unreadable, and then the line has what could be
// read.
size_t read_noted_data(file *f, unsigned char *buffer) {
  const chunk_note *n = &f->note;
  size_t want = n->length < listed_data_max ? n->length : listed_data_max;
  // The image data, and the chunks whose size is all that is shown, are
  // not read again; of fdAT only the sequence number is.
  if (n->type == png_IEND || n->type == chunk_type_code("eXIf") ||
      (n->type == png_IDAT && !n->stream_start))
    want = 0;
  if (n->type == png_IDAT && want > 2) want = 2; // the first one's zlib header
  if (n->type == png_fdAT && want > 4) want = 4;
  if (want == 0 || f->in == nullptr) return 0;
  const long got = read_at_pos(f, &n->data_pos, buffer, want);
  return got > 0 ? size_t(got) : 0;
}

} // namespace

void note_chunk_write(file *f, const char *fate) {
  chunk_note *n = &f->note;
  if (!n->pending) return;
  n->pending = false;
  const global *g = f->global;
  if (fate != nullptr) {
    n->fate = fate;
    n->why = nullptr;
  }
  if (n->crc == nullptr) n->crc = "unknown"; // the file stopped before the CRC was known
  FILE *const out = g->listing != nullptr ? g->listing : g->sink.lines;

  unsigned char data[listed_data_max];
  const size_t have = read_noted_data(f, data);
  chunk_line line;
  chunk_line_begin(&line, g, out, f->file_name, n);
  chunk_fields(&line, n->type, data, have, n->length, &f->ihdr, g->opt.verbose >= 1,
               n->stream_start);
  if (n->type == png_IEND && n->offset >= 0 && strcmp(n->fate, "kept") == 0) {
    // What the file holds after IEND's CRC: never read, never copied.
    const int64_t size = input_size(f);
    const int64_t end = n->offset + 12 + int64_t{n->length};
    if (size >= end) chunk_field_number(&line, "trailing", size - end);
  }
  chunk_line_end(&line, f->file_name);
}

} // namespace chunkwarden
