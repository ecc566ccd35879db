// Resynchronising a damaged deflate stream inside the block the damage
// fell in.  The block's header (its code tables) lies before the damage;
// after the damaged bytes, the stream is parsed with those tables from 64
// consecutive bit positions.  A symbol, with its extra bits, is at most 48
// bits long, so one of the 64 starts is a symbol boundary of the true
// parse, and the true parse never fails; when every parse that does not
// fail has come to the same state (bit position, block, codes), the true
// parse goes through that state, and everything decoded from there on is
// the stream's own.  The parse then goes on through the following blocks to
// the end of the final one.
//
// What comes out is placed from the end: the bytes from the meeting point
// to the stream's end are counted first (resync_find), and a second pass
// (resync_decoder) decodes them again into a 32 KiB window, each byte with
// a flag that says whether it is known: a literal is, a match copies the
// flags of its source, and the bytes between the last trusted one and the
// meeting point are not.
//
// Plain records and malloc: nothing here stops, and nothing has a
// destructor, so the passes may run on any frame.
#pragma once
#include <cstddef>
#include <cstdint>

namespace chunkwarden {

// The stream's bytes from its first one (the zlib header's CMF) on, read on
// demand: `read` gives how many of the `length` bytes at `at` came (fewer
// only at the end of the stream or where a read failed).
struct resync_source {
  size_t (*read)(void *context, uint64_t at, unsigned char *bytes, size_t length);
  void *context;
  uint64_t length; // bytes in the stream: no bit past them is taken
};

// Where a parse stands, between two things it decodes.
enum resync_mode : uint8_t {
  RESYNC_HEADER,  // at the header of a block
  RESYNC_SYMBOLS, // between two codes of a Huffman block
  RESYNC_STORED,  // inside the data of a stored block, at a byte
  RESYNC_DONE,    // after the end of the final block
};

// The state of a parse: two parses in the same state decode the same from
// there on.
struct resync_point {
  uint64_t bit; // stream bits before it, counted from the first byte's lowest bit
  resync_mode mode;
  bool final_block; // the block it stands in is the final one
  bool fixed;       // ... and has the fixed codes
  uint64_t tables_at; // ... or the codes of the header that starts at this bit
  uint32_t stored_left; // RESYNC_STORED: the block's bytes still to come
};

// How a resynchronisation ended.
enum resync_outcome : uint8_t {
  RESYNC_HELD,     // the parses met, and the stream decodes from there to its end
  RESYNC_NO_CODES, // the header of the damaged block does not decode
  RESYNC_APART,    // the parses did not meet within resync_race_bits
  RESYNC_BROKEN,   // after the meeting point the data fails
  RESYNC_NO_END,   // the stream's bytes end before its final block does
  RESYNC_NO_START, // no later block start takes the stream to its end
};

// How far past the first start the parses may run before they must have met.
constexpr uint64_t resync_race_bits = uint64_t{1} << 16;
// The starts: a symbol with its extra bits is at most 15 + 5 + 15 + 13 bits.
constexpr int resync_starts = 64;
static_assert(resync_starts > 15 + 5 + 15 + 13, "one start is a symbol boundary");

struct resync_found {
  resync_outcome outcome;
  bool stored;         // the damaged block is a stored block
  bool fixed;          // ... or one with the fixed codes
  uint64_t header_end; // the first bit after the damaged block's header
  resync_point meet;   // where the parses met (every one that did not fail)
  uint64_t end_bit;    // the first bit after the final block
  uint64_t produced;   // bytes decoded from the meeting point to the end
  // The farthest a match after the meeting point reaches back before the
  // meeting point's first byte (0: none does).
  uint64_t reach;
};

// From the block whose header starts at `block_bit`, the parses from
// start_bit .. start_bit + 63 (all of them inside that block, past the
// damage), raced until they meet, then the survivor to the stream's end.
void resync_find(const resync_source *source, uint64_t block_bit, uint64_t start_bit,
                 resync_found *found);

// How far past the damage a later block start is looked for.
constexpr uint64_t resync_block_search_bits = uint64_t{1} << 20;

// A later block start, where the damaged block itself cannot be passed:
// the first bit from `from_bit` on (at most resync_block_search_bits of
// them) where a block header decodes, with codes of its own or stored
// bytes (the fixed codes decode noise too readily), and the stream decodes
// from it to the end of its final block exactly where its Adler-32 starts,
// into bytes that fit as the last of `total` after the first `before` of
// them (no match reaching before the first of the `total`).  Weak evidence
// beside a resynchronisation inside the block: what it gives is never
// proven.  found->meet is the header (RESYNC_NO_START when none is found).
void resync_find_block(const resync_source *source, uint64_t from_bit, uint64_t total,
                       uint64_t before, resync_found *found);

// The second pass: the bytes from the meeting point of `found` on, placed
// at image position `meet_position`, after a history of `history_length`
// known bytes that ends at image position `history_end` (at most
// meet_position; the bytes between are unknown).
struct resync_decoder;
resync_decoder *resync_decoder_new(const resync_source *source, const resync_found *found,
                                   uint64_t meet_position, const unsigned char *history,
                                   size_t history_length, uint64_t history_end);
// The next bytes decoded: how many, *bytes their values and *known their
// flags (1: known), or *known null when all of them are known.  0 at the
// end of the stream, or where the data fails (resync_decoder_failed).
// The bytes stay until resync_decoder_consume takes them.
size_t resync_decoder_pull(resync_decoder *d, const unsigned char **bytes,
                           const unsigned char **known);
// Where the decoder stands in the stream: after the final block, once it
// has given everything.
uint64_t resync_decoder_bit(const resync_decoder *d);
void resync_decoder_consume(resync_decoder *d, size_t count);
bool resync_decoder_failed(const resync_decoder *d);
void resync_decoder_free(resync_decoder *d);

} // namespace chunkwarden
