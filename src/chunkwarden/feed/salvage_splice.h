// The image data of a salvaged copy made of the file's own compressed
// bytes as far as they are kept, and new deflate blocks after them: the
// rest of the rows kept, then the fill.  Only what is appended is
// compressed, so the copy costs little more than the read that decoded it.
#pragma once
#include <cstddef>
#include <cstdint>

namespace chunkwarden {

struct salvage_stream;

// What goes after the file's bytes: made, and inflated again and compared
// with what was meant, before anything is written.
struct splice_plan {
  uint64_t file_bytes;     // of the file's stream kept, its header included
  unsigned char *tail;     // the bytes appended (the first one shares its low
  size_t tail_length;      // bits with the file's last byte), then the Adler-32
};

// The rows that follow the kept ones: `count` rows of `size` bytes, its
// filter byte first, each made in turn into `row` (the fill, or the fill
// with what was recovered after the damage written over it); `make` says
// whether the row is the fill alone, the same every time it says so.
struct splice_rows {
  uint32_t count;
  size_t size;
  bool (*make)(void *context, uint32_t index, unsigned char *row);
  void *context;
  // Rows other than the fill may come (Sub-filtered pixels), which
  // run-length matches compress faster than the search of level 1.
  bool varied;
};

// Plans the copy's stream: the file's compressed bytes up to the latest
// block end at or before `keep` image bytes, new blocks with the image
// bytes from there to `keep`, then the rows of `rows`, and the Adler-32 of
// the whole.  False when no block end is at hand, the spool of the file's
// bytes is gone, or what was appended does not inflate to what was meant
// (the bytes kept, the rows of the fill, and the other rows by their
// CRC-32): the copy is then made another way.
bool salvage_splice_plan(salvage_stream *s, uint64_t keep, const splice_rows *rows,
                         splice_plan *plan);
// Hands the planned stream out in pieces of at most a mebibyte, each the
// data of one IDAT chunk, through `emit` (false: the copy is lost, and so
// is the rest).  False when a piece could not be read from the spool or
// handed out.
bool salvage_splice_write(const salvage_stream *s, const splice_plan *plan,
                          bool (*emit)(void *context, const unsigned char *bytes, size_t length),
                          void *context);
void splice_plan_end(splice_plan *plan);

} // namespace chunkwarden
