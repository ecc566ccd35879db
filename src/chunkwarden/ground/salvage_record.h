// --salvage: what the second read of a file whose image data could not be
// read whole gathers for the copy made of it (the read itself and the copy
// are in feed/salvage.h).
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <type_traits>

#include <zlib.h>

namespace chunkwarden {

// An ancillary chunk before the image data that the copy carries over: where
// its data is, how long it is as read, and the zlib header rewrite it was
// read with.
struct salvage_chunk {
  uint32_t type;
  uint32_t length;
  fpos_t data_pos;
  uint32_t rewrite_offset;
  int32_t rewrite_length;
  uint8_t rewrite[2];
  bool before_PLTE; // it came before PLTE (or there is none yet)
};
static_assert(std::is_trivially_destructible_v<salvage_chunk>);

// The most ancillary chunks a salvaged copy carries; the others are left out.
constexpr size_t salvage_chunks_max = 64;

// Where one of the stream's deflate blocks ends, and inflate's state there:
// the copy may keep the file's own compressed bytes up to it and go on
// with blocks of its own (feed/salvage_splice.h).
struct salvage_block_end {
  uint64_t stream_at; // stream bytes taken, the two header bytes counted
  int unused;         // bits of the last byte taken that follow the block
  uint64_t inflated;  // image bytes before it
  uint32_t adler;     // their Adler-32
  z_stream state;
  bool live;          // one of the latest ends of the bytes handed out
  bool held;          // `state` is inflate's (freed by inflateEnd)
};

// The block ends kept, the latest ones of the bytes handed out: the copy
// needs one a little before the last row libpng decoded, and the bytes
// handed out run ahead of that row by no more than a chunk.
constexpr int salvage_block_ends = 8;
// The pieces the inflater may make ahead of the hand-out (see
// chunks/salvage_inflater.h), each of at most this many image bytes.
constexpr int salvage_pieces = 8;
constexpr uint32_t salvage_piece_bytes = 65536;
// Every block end is in one of the latest ends, in a piece not yet handed
// out, or being made: one slot each.
constexpr int salvage_block_end_slots = salvage_block_ends + salvage_pieces + 1;

// Where the stream's bytes stand in the input: the first IDAT chunk's data
// at `data_offset`, then the data of each chunk in turn, 12 bytes after the
// one before (a CRC, the next length and type), with the chunks' lengths in
// runs of equal ones.  What the resynchronisation after the damage reads
// (feed/salvage_resync.h).
struct salvage_layout_run {
  uint32_t length;
  uint32_t count;
};
struct salvage_layout {
  int64_t data_offset; // -1: not taken
  salvage_layout_run *runs; // malloc'd
  size_t run_count;
  uint64_t length;     // the stream's bytes in all
};

// What the damaged block's resynchronisation needs of the salvage read.
struct salvage_damage {
  // The bit where the block open at the boundary starts (its header), and
  // the first block end the inflater met past the boundary (UINT64_MAX:
  // none), stream bits counted from the zlib header's first byte.
  uint64_t open_block_bit;
  uint64_t end_after_bit;
  // The last block end the inflater met past the boundary, and the last
  // one up to the end of the last chunk whose CRC failed (`chunk_end_bit`):
  // where the block it then opened starts (UINT64_MAX: none).
  uint64_t last_end_bit;
  uint64_t end_in_chunk_bit;
  uint64_t chunk_end_bit;
  // Where in the stream the inflater failed (-1: it did not).
  int64_t fault_at;
  // The image bytes before the boundary at the end of the stream's
  // `history` (the trusted history of the resynchronised bytes).
  uint32_t history_length;
};

// Where the salvage read's inflater stood when it made the image bytes
// handed out last.  The inflater runs ahead of libpng (on a thread of its
// own when a CPU is free), and each piece it makes carries a copy of this
// as it then stood, so that nothing the read sees depends on how far ahead
// it ran.
struct salvage_progress {
  bool input_done;    // no more bytes of the file's stream: its end, a read error
  bool over;          // the inflater met the end of the stream or a fault in it
  bool ended;         // ... the end of the deflate data
  bool fault;         // ... a fault: the data is damaged there
  // The fault lies in bytes that a chunk CRC checks: the damage came before
  // the CRCs were computed, and no row before it can be told apart.
  bool fault_checked;
  bool checked_closed; // a byte past the first chunk unchecked has gone in
  uint64_t consumed;  // bytes of the file's stream given to the inflater
  uint64_t inflated;  // image bytes it gave
  // Image bytes that came from stream bytes before the first IDAT chunk
  // whose CRC failed or that has no whole CRC (cut short by the end of the
  // input or a read error); all of them when there is none.
  uint64_t checked_bytes;
  // Where in the file the stream failed or ended (-1: not yet).
  int64_t failure_offset;
  // The input offset after the inflater's last read (-1: none yet).
  int64_t input_at;
  salvage_damage damage;
};

struct salvage_inflater;

// The image data as libpng gets it in a salvage read: the file's stream
// inflated as far as it goes (every byte zlib can give from the bytes that
// are there, which libpng's own inflate, stopping where its input runs out,
// would not always take) and deflated again into a stream that ends there.
// libpng then decodes every whole row of it and fails on the first row that
// is not whole, or whose filter byte is bad.
struct salvage_stream : salvage_progress {
  salvage_inflater *inflater; // malloc'd once the image data starts
  z_stream deflater;
  bool deflater_live;
  bool handing_out;   // the image data is being handed out
  bool finishing;     // all it gave is in: the stream handed out is being ended
  bool finished;      // the stream handed out is complete
  uint32_t out_at;    // next byte of out to hand out
  uint32_t out_have;  // bytes in out
  // The Adler-32 of every image byte handed out, and the block ends: the
  // latest ones (`live`) in the order they came (`latest`, oldest at
  // `latest_next` once it is full).
  uint32_t adler;
  salvage_block_end ends[salvage_block_end_slots];
  int latest[salvage_block_ends];
  int latest_count;
  int latest_next;
  // The window of what the inflater gave before the boundary, once it got
  // there: `damage.history_length` bytes of it.
  unsigned char history[32768];
  unsigned char out[32768];
};

struct salvage_state {
  // Set by the first read: no window decodes its image data to the end.
  bool stream_unusable;
  // This read is the salvage read: the image data is handed to libpng as
  // the file has it, whatever its check would say, and then the stream ends.
  bool active;
  // Image data bytes recorded so far, and where in the stream the first IDAT
  // chunk whose CRC failed starts (-1: none): the rows decoded from bytes
  // before it are checked by the chunk CRCs.
  uint64_t stream_bytes;
  int64_t first_bad_crc;
  // Where in the stream the last IDAT chunk whose CRC failed ends (-1:
  // none): nothing before it can be told from damage.
  int64_t last_bad_crc_end;
  // Where the chunk starts that no whole CRC covers (-1: none), and that the
  // next IDAT chunk noted is one (the reader sets it before the chunk is
  // dispatched).  Its rows no CRC contradicts: they are trusted, but not
  // counted as checked.
  int64_t first_uncovered;
  bool next_uncovered;
  // The input offset of the length field of the first IDAT chunk whose CRC
  // failed (-1: none).
  int64_t bad_crc_offset;
  bool seen_PLTE;
  bool animated; // an acTL chunk: the copy holds the default image only
  uint32_t chunk_count;
  salvage_chunk chunks[salvage_chunks_max];
  salvage_stream stream;
  salvage_layout layout;
};
static_assert(std::is_trivially_destructible_v<salvage_state>);

// The record before the first read of a file.
void salvage_state_init(salvage_state *s);
// The counts and notes of the salvage read, as it starts; what the first
// read found stays.
void salvage_read_begin(salvage_state *s);
// Frees the stream's layout.
void salvage_layout_end(salvage_layout *l);

} // namespace chunkwarden
