// A pass over deflate data (RFC 1951) that decodes the codes and nothing
// else: no byte is produced or stored.  It counts the bytes the data would
// produce and finds, for every window of 8 to 14 bits, the first match that
// reaches further back than that window holds, with the position at which
// a decoder fed one byte at a time would fail on it.
#pragma once
#include <cstdint>
#include <type_traits>

namespace chunkwarden {

constexpr int SCAN_LIT_BITS = 10; // primary table index bits, literal/length
constexpr int SCAN_DIST_BITS = 8; // primary table index bits, distance
// Table entries: the primary table and its sub-tables, one for each primary
// entry that begins longer codes, as large as the longest of them needs.
// The sizes are the most that any complete code with lengths up to 15
// needs, as zlib's `enough` program counts them: "enough 288 10 15" for the
// literal/length code and "enough 32 8 15" for the distance code.  Each
// holds for its root bits only; another count needs the bound derived again.
constexpr int SCAN_LIT_SIZE = 1334;
constexpr int SCAN_DIST_SIZE = 402;
static_assert(SCAN_LIT_BITS == 10 && SCAN_LIT_SIZE == 1334,
              "1334 entries hold any literal/length code at 10 root bits only");
static_assert(SCAN_DIST_BITS == 8 && SCAN_DIST_SIZE == 402,
              "402 entries hold any distance code at 8 root bits only");

struct deflate_scan {
  // Input: the bytes of [next, end); `more` refills them from `source`
  // and returns 0 when no byte is left.
  const unsigned char *next;
  const unsigned char *end;
  int (*more)(deflate_scan *scan);
  void *source;

  // Bit reader: `bit_count` bits of `bit_buffer` not yet used, taken from
  // `bytes_in` bytes of input.
  uint64_t bit_buffer;
  unsigned bit_count;
  uint64_t bytes_in;

  // Results.
  uint64_t produced;    // bytes the data decodes to
  uint64_t end_bytes;   // bytes up to and including the last block's end code
  int window;           // 8..15: the smallest window every match fits in
  // For each window 8..14 below `window`: the bytes of deflate data up to
  // and including the byte with the last bit of the first match that does
  // not fit, and the bytes produced before that match.
  uint64_t far_bytes[7];
  uint64_t far_produced[7];
  // Where a scan that failed stopped: the bits of deflate data before the
  // code it could not decode; and whether `more` had run out by then.
  uint64_t stop_bits;
  bool drained;

  // Decoding tables.  Entries: the code length in the low byte and the
  // symbol in the high half; or a sub-table link (bit 8) with the bits
  // that index the sub-table in the low byte and its start in the high half.
  // Once built, the literal/length and distance tables have each symbol
  // replaced by what its code means to the scan (scan.cpp), links kept.
  uint32_t lit[SCAN_LIT_SIZE];
  uint32_t dist[SCAN_DIST_SIZE];
  uint32_t lens[1 << 7];
};
static_assert(std::is_trivially_destructible_v<deflate_scan>);

// Arms the scan; `more` is called whenever [next, end) runs out (it may be
// empty at the start).
void deflate_scan_init(deflate_scan *scan, int (*more)(deflate_scan *), void *source);
// Decodes every block up to the end of the last one.  1: the data is a
// complete deflate stream and the results are set; 0: invalid codes or the
// input ran out first, with stop_bits and drained set and the results up
// to that point.  Reads nothing outside the bytes handed to it.
int deflate_scan_run(deflate_scan *scan);

} // namespace chunkwarden
