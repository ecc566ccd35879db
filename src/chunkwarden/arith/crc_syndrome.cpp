// The syndrome walks: single-byte errors by stepping the syndrome back over
// zero bytes, bit pairs by a table of every bit's syndrome.
#include "arith/crc_syndrome.h"

#include "arith/crc_table.h"

#include <array>
#include <cstdint>
#include <vector>

namespace chunkwarden {

namespace {

constexpr const std::array<uint32_t, 256> &table = crc_table;

// The top byte of the table's entries tells the entry apart: stepping over
// a byte can be undone.
constexpr std::array<uint8_t, 256> make_top_index() {
  std::array<uint8_t, 256> index{};
  for (uint32_t n = 0; n < 256; ++n) index[table[n] >> 24] = static_cast<uint8_t>(n);
  return index;
}

constexpr std::array<uint8_t, 256> top_index = make_top_index();

constexpr bool top_bytes_distinct() {
  for (uint32_t n = 0; n < 256; ++n)
    if (top_index[table[n] >> 24] != n) return false;
  return true;
}
static_assert(top_bytes_distinct(), "the table's top bytes name its entries");

// One zero byte more after the pattern.
inline uint32_t step_zero(uint32_t r) { return table[r & 0xffu] ^ (r >> 8); }

// One zero byte fewer: the inverse of step_zero.
inline uint32_t step_back(uint32_t r) {
  const uint8_t x = top_index[r >> 24];
  return ((r ^ table[x]) << 8) | x;
}

void put(crc_flip *out, size_t max, size_t *count, uint64_t at, uint8_t mask) {
  if (*count < max) out[*count] = crc_flip{at, mask};
  ++*count;
}

// An open-addressed table from a bit's syndrome to its position (bit index
// from the first covered byte, LSB first in each byte as the CRC takes it).
struct bit_table {
  std::vector<uint32_t> keys;
  std::vector<uint32_t> positions; // + 1; 0 for an empty slot
  uint32_t mask;
};

bool bit_table_make(bit_table *t, uint64_t bits) {
  uint32_t size = 1;
  while (size < bits * 2) size <<= 1;
  try {
    t->keys.assign(size, 0);
    t->positions.assign(size, 0);
  } catch (...) {
    return false;
  }
  t->mask = size - 1;
  return true;
}

inline uint32_t slot_of(uint32_t key) { return (key * 0x9e3779b1u) >> 7; }

void bit_table_add(bit_table *t, uint32_t key, uint32_t position) {
  uint32_t slot = slot_of(key) & t->mask;
  while (t->positions[slot] != 0) slot = (slot + 1) & t->mask;
  t->keys[slot] = key;
  t->positions[slot] = position + 1;
}

} // namespace

int crc_mask_bits(uint8_t mask) {
  int bits = 0;
  for (; mask != 0; mask &= static_cast<uint8_t>(mask - 1)) ++bits;
  return bits;
}

size_t crc_byte_errors(uint32_t syndrome, uint64_t covered, crc_flip *out, size_t max) {
  size_t count = 0;
  if (syndrome == 0) return 0;
  // In the stored CRC, big-endian: the syndrome is the error itself.
  for (int j = 0; j < 4; ++j) {
    const uint32_t shift = uint32_t(8 * (3 - j));
    if ((syndrome & ~(0xffu << shift)) == 0)
      put(out, max, &count, covered + uint64_t(j), static_cast<uint8_t>(syndrome >> shift));
  }
  // In the covered bytes, from the last one back: a byte error with k
  // zero bytes after it adds step_zero^k(table[mask]).
  uint32_t t = syndrome;
  for (uint64_t k = 0; k < covered; ++k) {
    const uint8_t v = top_index[t >> 24];
    if (v != 0 && table[v] == t) put(out, max, &count, covered - 1 - k, v);
    t = step_back(t);
  }
  return count;
}

size_t crc_bit_pairs(uint32_t syndrome, uint64_t covered, crc_flip *out, size_t max) {
  if (covered > crc_pair_max || syndrome == 0) return 0;
  const uint64_t bits = covered * 8 + 32;
  bit_table t;
  if (!bit_table_make(&t, bits)) return SIZE_MAX;
  // Syndromes of every covered bit, from the last byte back, then of the
  // stored CRC's bits (bit b of the value: byte 3 - b / 8).
  std::vector<uint32_t> of_bit(bits);
  uint32_t r[8];
  for (int b = 0; b < 8; ++b) r[b] = table[1u << b];
  for (uint64_t k = 0; k < covered; ++k) {
    const uint64_t byte = covered - 1 - k;
    for (int b = 0; b < 8; ++b) {
      of_bit[byte * 8 + uint64_t(b)] = r[b];
      r[b] = step_zero(r[b]);
    }
  }
  for (int b = 0; b < 32; ++b) {
    const uint64_t byte = covered + uint64_t(3 - b / 8);
    of_bit[byte * 8 + uint64_t(b % 8)] = 1u << b;
  }
  for (uint64_t p = 0; p < bits; ++p) bit_table_add(&t, of_bit[p], uint32_t(p));

  size_t count = 0;
  for (uint64_t p = 0; p < bits; ++p) {
    const uint32_t want = syndrome ^ of_bit[p];
    for (uint32_t slot = slot_of(want) & t.mask; t.positions[slot] != 0;
         slot = (slot + 1) & t.mask) {
      const uint64_t q = t.positions[slot] - 1;
      if (t.keys[slot] != want || q <= p) continue;
      if (count < max) {
        out[2 * count] = crc_flip{p / 8, static_cast<uint8_t>(1u << (p % 8))};
        out[2 * count + 1] = crc_flip{q / 8, static_cast<uint8_t>(1u << (q % 8))};
      }
      ++count;
    }
  }
  return count;
}

bool crc_error_correctable(uint32_t syndrome, uint64_t covered, bool checked) {
  constexpr size_t kept = 64;
  crc_flip flips[kept];
  const size_t found = crc_byte_errors(syndrome, covered, flips, kept);
  for (size_t i = 0; i < found && i < kept; ++i) {
    if (flips[i].at >= covered) return false; // the stored CRC alone
    const bool bit = crc_mask_bits(flips[i].mask) == 1;
    if (checked || crc_odds_allow(covered, bit)) return true;
  }
  return false;
}

} // namespace chunkwarden
