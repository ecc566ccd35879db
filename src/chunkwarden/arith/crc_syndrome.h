// The CRC-32 of a chunk as a linear code.  The XOR of the stored and the
// computed CRC (the syndrome) depends only on the error pattern and where
// it lies, not on the data: an error in the covered bytes adds the CRC,
// with no start value and no final XOR, of the pattern followed by zeros,
// and an error in the stored CRC adds its own bits.  Walking the syndrome
// back one byte at a time visits every position of a chunk in one pass.
#pragma once
#include <cstddef>
#include <cstdint>

namespace chunkwarden {

// One byte of a chunk changed by an XOR mask.  `at` counts from the first
// byte of the type field: 0..3 the type, 4.. the data, and the last four
// the stored CRC.
struct crc_flip {
  uint64_t at;
  uint8_t mask;
};

// Every single-byte error (any non-zero mask at one byte position) that
// explains `syndrome` in a chunk of `covered` bytes (type and data), the
// stored CRC's four bytes included: at most one per position.  Up to `max`
// go into `out`; returns how many there are in all.
size_t crc_byte_errors(uint32_t syndrome, uint64_t covered, crc_flip *out, size_t max);

// Every pair of single-bit errors that explains `syndrome`, found with a
// table of every bit position's syndrome: linear in the chunk's length.
// For chunks of up to crc_pair_max covered bytes.  Up to `max` pairs go into
// `out` (two entries each, the earlier first); returns how many pairs in
// all, or SIZE_MAX when the table could not be made.
constexpr uint64_t crc_pair_max = 64 * 1024;
size_t crc_bit_pairs(uint32_t syndrome, uint64_t covered, crc_flip *out, size_t max);

// The number of bits a mask sets.
int crc_mask_bits(uint8_t mask);

// A random syndrome has an explanation of a given size with probability
// (candidate slots of that size) / 2^32.  A chunk without an inner check
// is corrected only where that is below 1 in 10,000: one bit in chunks of
// up to about 53,700 bytes, one byte in chunks of up to about 1,680.
constexpr uint64_t crc_odds_slots_max = (uint64_t{1} << 32) / 10000;

// Whether a chunk of `covered` bytes (type and data) has few enough slots
// for errors of one bit (`one_bit`), or of one byte, in its covered bytes
// and stored CRC that a random syndrome finds such an explanation less
// often than crc_odds_slots_max allows.
constexpr bool crc_odds_allow(uint64_t covered, bool one_bit) {
  return (one_bit ? 8 : 255) * (covered + 4) <= crc_odds_slots_max;
}

// Whether a chunk of `covered` bytes (type and data) whose CRC gives
// `syndrome` has a one-bit or one-byte explanation outside its stored CRC
// that a correction could take: any, for a chunk with an inner check
// (`checked`), and within the odds of an unchecked chunk otherwise.  No
// inflate: it says a correction is worth a try.
bool crc_error_correctable(uint32_t syndrome, uint64_t covered, bool checked);

} // namespace chunkwarden
