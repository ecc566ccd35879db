// Reading a chunk once for its CRC, vetting the stream by the header that
// follows it, and finding the real end of a chunk whose length field is
// wrong.
#include "chunks/reader.h"

#include <cstdint>
#include <cstdio>

#include "chunks/dispatch.h"
#include "ground/chunk_types.h"
#include "ground/codes.h"
#include "ground/diag.h"
#include "ground/file.h"
#include "ground/global.h"
#include "io/byteio.h"
#include "io/crc.h"

// Fills the look-ahead ring up to 8 bytes past ring_used.  False when the
// input ends first.
static bool sync_fill(file *f, unsigned char sync_ring[8], uint32_t *ring_filled,
              uint32_t ring_used) {
  while (*ring_filled != ring_used + 8) {
    const int byte = read_byte(f);
    if (byte == EOF)
      return false;
    sync_ring[*ring_filled & 7] = static_cast<unsigned char>(byte);
    ++*ring_filled;
  }
  return true;
}

// The length field of the chunk being read is wrong, or the stream after it
// is damaged: searches from its first data byte for the position where the
// four bytes in the window are the CRC of the type and everything before
// them, followed by a plausible chunk header.  Hands the chunk found to
// process_chunk and returns its result; stops when no such position exists.
//
// Each step is one CRC byte and one window shift; bytes read ahead to test
// a false match are kept in the ring and taken from there, so the input is
// read once, in order, and left 8 bytes after the CRC found.
static bool sync_stream(file *f) {
  f->status_code |= BAD_LENGTH;
  if (f->global->verbose >= 1) {
    fputs(" SYNC ", stderr);
    type_name(f->window.type, stderr);
    fputc('\n', stderr);
  }

  file_setpos(f, &f->window.data_pos);
  f->counts.read_count = 8;

  uint32_t sync_window; // the candidate CRC: the last four bytes taken
  if (read_4(f, &sync_window) == 4) {
    uint32_t crc = crc_init_4(f->window.type);
    uint32_t sync_count = 0; // data bytes between the type and the window
    unsigned char sync_ring[8];
    uint32_t ring_filled = 0;
    uint32_t ring_used = 0;

    while (sync_count <= chunk_length_max) {
      if ((crc ^ 0xffffffff) == sync_window) {
        // Nothing follows IEND, so nothing is read ahead to confirm it.
        if (f->window.type == png_IEND) {
          f->window.length = sync_count;
          f->counts.crc = crc;
          return process_chunk(f, sync_window, 0, 0);
        }

        if (!sync_fill(f, sync_ring, &ring_filled, ring_used))
          break;
        // Keep both counters small; only their difference and their low
        // three bits matter.
        ring_filled -= ring_used & ~7u;
        ring_used &= 7;

        const uint32_t next_length = get32(sync_ring, static_cast<int>(ring_used));
        const uint32_t next_type = get32(sync_ring, static_cast<int>(ring_used) + 4);
        // The window is the chunk's CRC, which confirms this end: the
        // header after it needs only four letters, as after a chunk read
        // with a matching CRC.
        if (chunk_type_letters(next_type)) {
          f->window.length = sync_count;
          f->counts.crc = crc;
          f->counts.read_count -= 8; // the next header belongs to the next chunk
          return process_chunk(f, sync_window, next_length, next_type);
        }
        // A false match: the search goes on with the byte after the window.
      }

      int byte;
      if (ring_filled > ring_used) {
        byte = sync_ring[ring_used & 7];
        ++ring_used;
      } else {
        byte = read_byte(f);
        if (byte == EOF)
          break;
      }

      // The window's first byte becomes data.
      crc = crc_one_byte(crc, static_cast<int>(sync_window >> 24));
      sync_window = (sync_window << 8) + static_cast<uint32_t>(byte);
      ++sync_count;
    }
  }

  stop(f, READ, "damaged PNG stream");
}

// True when reading the chunk's data for its CRC cannot lead anywhere but
// to the search: its stated end lies past the end of the input, or the
// eight bytes after its CRC are no chunk header of any kind.  The pass
// would read the data, then the CRC and the header after it, and go to the
// search whatever the CRC; looking at the bytes after the stated end first
// spares that read, which for a length that runs past the end of the file
// is a read to its end for every such chunk.  The result and every record
// are the pass's own: where the pass would meet the end of the input, the
// end is recorded as it would be (read_ended).  Chunks of up to one read
// block are read as they are, and so is an input that cannot be looked at
// ahead (a pipe): only reading on tells what it holds.
static bool stated_end_fails(file *f) {
  if (f->window.length <= crc_block_size)
    return false;

  unsigned char after[12]; // the CRC, then the next chunk's length and type
  const long got = peek_ahead(f, f->window.length, after, sizeof after);
  if (got < 0)
    return false;

  // Nothing after the CRC of IEND is read.
  const long needed = f->window.type == png_IEND ? 4 : 12;
  if (got < needed) {
    read_ended(f);
    return true;
  }
  if (f->window.type == png_IEND)
    return false;

  // The weaker of the two header tests, the one a matching CRC allows.
  const uint32_t next_type = (uint32_t{after[8]} << 24) | (uint32_t{after[9]} << 16) |
                             (uint32_t{after[10]} << 8) | uint32_t{after[11]};
  return !chunk_type_letters(next_type);
}

// Reads one chunk and hands it to process_chunk.  True: f->feed.chunk is
// the chunk to pass; false: the chunk was dropped or continues an IDAT run
// and the next one is to be read.
static bool read_one_chunk(file *f) {
  if (f->window.type == 0)
    stop(f, UNEXPECTED, "read beyond IEND");

  if (f->global->verbose >= 3) {
    fputs("   ", stderr);
    type_name(f->window.type, stderr);
    fprintf(stderr, " %lu\n", static_cast<unsigned long>(f->window.length));
  }

  // No chunk is that long, whatever the file holds: only the search can
  // tell where the data ends.  Such a length is wrong like any other; it
  // does not make the header around it implausible.
  if (f->window.length > chunk_length_max)
    return sync_stream(f);

  if (stated_end_fails(f))
    return sync_stream(f);

  f->counts.crc = crc_init_4(f->window.type);
  uint32_t file_crc;
  if (!crc_read_many(f, f->window.length) || read_4(f, &file_crc) != 4)
    return sync_stream(f);

  // The stream ends with IEND: nothing after its CRC is read.
  if (f->window.type == png_IEND)
    return process_chunk(f, file_crc, 0, 0);

  // The 8 bytes after the CRC must look like the header of another chunk,
  // or the length field just used was wrong.  The length in that header is
  // its own chunk's, checked when that chunk is read.  When the stored CRC
  // matches, the chunk's end is confirmed and a type of four letters will
  // do, the third in either case as libpng allows.  Otherwise the third
  // letter must be upper case: text read past a length field that is too
  // small is mostly lower case letters.
  const int crc_matches = (f->counts.crc ^ 0xffffffff) == file_crc;
  uint32_t next_length;
  uint32_t next_type;
  if (read_4(f, &next_length) != 4 || read_4(f, &next_type) != 4 ||
      !(crc_matches ? chunk_type_letters(next_type) : chunk_type_valid(next_type)))
    return sync_stream(f);

  f->counts.read_count -= 8; // the next header belongs to the next chunk
  return process_chunk(f, file_crc, next_length, next_type);
}

void read_chunk(file *f) {
  // A loop rather than a chain of calls, so that a long run of dropped
  // chunks or IDAT chunks does not deepen the stack.
  while (!read_one_chunk(f)) {
  }
}
