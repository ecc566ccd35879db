// Where a chunk really ends: the tests of a plausible chunk header, the
// search for the position whose four bytes are the CRC of the chunk's type
// and data before them, and the marks that let a look ahead leave the input
// and the counts as they were.
#pragma once
#include <cstdint>
#include <cstdio>
#include <type_traits>

namespace chunkwarden {

struct file;

// True when all four bytes are letters and the third is upper case.
bool chunk_type_valid(uint32_t type);
// True when all four bytes are letters, the third in either case: the test
// libpng makes of a chunk type.  The third letter's case bit is reserved; a
// chunk that sets it is one of unknown type.
bool chunk_type_letters(uint32_t type);
// Big-endian word at ring[index & 7], wrapping around the 8-byte ring of
// the search's look-ahead.
uint32_t ring_get32(const unsigned char ring[8], int index);

// What a search for a chunk's end came to.
enum sync_result {
  SYNC_FOUND,       // an end: the window is the CRC of what lies before it
  SYNC_NONE,        // no end among the candidate lengths searched
  SYNC_INPUT_ENDED, // the input ended (or failed) first
};

// One end found by sync_search: the chunk's data length and running CRC,
// the CRC stored after the data, and the header after it (0 and 0 after
// IEND, where nothing is read ahead).
struct sync_end {
  uint32_t length;
  uint32_t crc;
  uint32_t file_crc;
  uint32_t next_length;
  uint32_t next_type;
};

// Searches from the first data byte of a chunk of this type, where the
// input stands, for the position where the four bytes in the window are
// the CRC of the type and everything before them, followed by a plausible
// chunk header, trying every data length from 0 to `last`.  On SYNC_FOUND
// the input stands 8 bytes after the CRC found (after the CRC itself for
// IEND).
//
// Each step is one CRC byte and one window shift; bytes read ahead to test
// a false match are kept in the ring and taken from there, so the input is
// read once, in order.
sync_result sync_search(file *f, uint32_t type, uint32_t last, sync_end *end);

// Where the input stands and what the reads so far left in the file
// record, so that a look elsewhere leaves no trace.
struct read_mark {
  fpos_t pos;
  uint32_t crc;
  uint32_t read_count;
  int32_t status_code;
  int32_t read_errno;
};
static_assert(std::is_trivially_destructible_v<read_mark>);

void read_mark_set(file *f, read_mark *mark);
// Back to the mark: the input's position, the running CRC and read count,
// the status bits (a look that meets the end of the input sets TRUNCATED)
// and the read errno.
void read_mark_return(file *f, const read_mark *mark);

// The input stands at the data of a chunk of this type: true when its data
// and stored CRC are in the input at `length` and the CRC matches.  The
// input and the file's counts are left as they were.
bool chunk_crc_matches_at(file *f, uint32_t type, uint32_t length);

// Whether a look beyond a plain read of the chunks may still be taken
// (file_counts::look_left), and what one cost once taken.
bool look_allowed(const file *f);
void look_spent(file *f, uint64_t bytes);

// The input stands at the data of a chunk of this type whose length field
// says `stated`: where the chunk ends, as the reader finds it.  True with
// *length the stated length when its CRC matches, or when the chunk is in
// the input and followed by a plausible header and no CRC a few bytes off
// matches; the real length when a CRC up to 8 bytes past the stated end
// matches, or else when the search through the rest of the input finds
// one.  False when none of these holds.  The searches are looks: once
// the file has spent what looks may read, only the stated length is tried.
// The input and the file's counts are left as they were.
bool chunk_real_length(file *f, uint32_t type, uint32_t stated, uint32_t *length);

} // namespace chunkwarden
