// The image data of a salvaged copy made of the file's own compressed
// bytes as far as they are kept, and new deflate blocks after them: the
// rest of the rows kept, then the fill.  Only what is appended is
// compressed, so the copy costs little more than the read that decoded it;
// it is written as it is made (feed/splice_segments.h), and checked as it
// goes, so that a check that fails is known only once part of it is out.
#pragma once
#include <cstddef>
#include <cstdint>

namespace chunkwarden {

struct salvage_stream;
struct salvage_block_end;
struct salvage_input;

// Where a splice starts, found before anything is written: the latest
// block end at or before the image bytes kept, the window before it, and
// the file's last byte there.
struct splice_source {
  const salvage_block_end *end;
  uint64_t keep;       // image bytes kept
  uint64_t file_bytes; // of the file's stream kept, its header included
  unsigned char last;  // its last byte taken, when it is shared
  unsigned char dictionary[32768];
  size_t dictionary_length;
};

// The rows that follow the kept ones: `count` rows of `size` bytes, its
// filter byte first, each made in turn into `row` (the fill, or the fill
// with what was recovered after the damage written over it).
struct splice_rows {
  uint32_t count;
  size_t size;
  void (*make)(void *context, uint32_t index, unsigned char *row);
  void *context;
  // Rows other than the fill may come (Sub-filtered pixels), which
  // run-length matches compress faster than the search of level 1.
  bool varied;
};

// How the appended blocks are made: on `workers` threads beside the
// rows (0: in line, the same bytes), and for a test the segment whose
// check fails (splice_begin::fault_segment).
struct splice_run {
  int workers;
  uint32_t fault_segment;
};

enum splice_outcome {
  SPLICE_WRITTEN, // the whole stream handed out, and every appended byte checked
  SPLICE_REFUSED, // a check failed (or memory): what was handed out must be cut away
  SPLICE_LOST,    // `emit` said false: the copy is lost
};

// False when no block end is at hand before `keep` image bytes, or the
// file's stream cannot be read back from the input (`in`, null when it
// could not be made): the copy is then made another way.
bool salvage_splice_open(const salvage_stream *s, salvage_input *in, uint64_t keep,
                         splice_source *source);
// Hands the copy's stream out, in pieces of a mebibyte (the last one
// shorter), each the data of one IDAT chunk, through `emit`, as it is
// made: the file's compressed bytes up to the block end, new blocks with
// the image bytes from there to the ones kept and the rows of `rows`
// (every row made once, in order, on the calling thread), then the
// Adler-32 of the whole.  What is held is bounded by the segments in
// flight.
splice_outcome salvage_splice_write(salvage_input *in, const splice_source *source,
                                    const splice_rows *rows, const splice_run *run,
                                    bool (*emit)(void *context, const unsigned char *bytes,
                                                 size_t length),
                                    void *context);

} // namespace chunkwarden
