// The deflate code scanner.  Canonical Huffman codes are decoded through a
// primary table indexed by the next few bits of input, with sub-tables for
// the longer codes; stored blocks are stepped over by their length.  Every
// length taken from the data is checked against what is left before it is
// used, so damaged data ends the scan and never reads past the input.
#include "zcheck/scan.h"
#include "zcheck/deflate_tables.h"

#include <array>
#include <cstring>

namespace chunkwarden {

namespace {

constexpr uint32_t LINK = 0x100;

// With at least 8 bytes at `next` and fewer than 56 bits in the buffer:
// loads eight bytes at once and keeps the whole ones that fit, clearing the
// bits above them again.  Returns the bytes taken; the buffer then holds at
// least 56 bits.
inline unsigned load_word(uint64_t &bits, unsigned &count, const unsigned char *next) {
  const unsigned take = (63 - count) >> 3;
  bits |= word_at(next) << count;
  count += take * 8;
  bits &= (uint64_t(1) << count) - 1;
  return take;
}

// The next bytes from the source; false, noted in `drained`, when it has
// none left.
bool more_input(deflate_scan *s) {
  if (s->more(s)) return true;
  s->drained = true;
  return false;
}

// Moves bytes into the bit buffer until it holds at least 56 bits, or the
// input has none left.
void refill(deflate_scan *s) {
  while (s->bit_count < 56) {
    if (s->end - s->next >= 8) {
      const unsigned take = load_word(s->bit_buffer, s->bit_count, s->next);
      s->next += take;
      s->bytes_in += take;
      return;
    }
    if (s->next == s->end) {
      if (!more_input(s)) return;
      continue;
    }
    s->bit_buffer |= uint64_t(*s->next++) << s->bit_count;
    s->bit_count += 8;
    ++s->bytes_in;
  }
}

// At least n bits (n <= 56) in the buffer; 0 when the input ends first.
inline bool need(deflate_scan *s, unsigned n) {
  if (s->bit_count < n) refill(s);
  return s->bit_count >= n;
}

inline uint32_t take_bits(deflate_scan *s, unsigned n) {
  const uint32_t v = uint32_t(s->bit_buffer & ((uint64_t(1) << n) - 1));
  s->bit_buffer >>= n;
  s->bit_count -= n;
  return v;
}

// Bits of deflate data used so far.
inline uint64_t bits_used(const deflate_scan *s) { return s->bytes_in * 8 - s->bit_count; }

// Builds the decoding table of a canonical code from its code lengths
// (0: symbol unused) into `capacity` entries: the primary table, then a
// sub-table for each primary entry that begins longer codes, as large as
// its longest code needs.  0 when the lengths ask for more codes than
// exist, or when the sub-tables would not fit.  The room of the scanner's
// tables holds every complete code, so only an incomplete one can run out
// of it (inflate refuses such a stream; the scan then leaves it to the
// one-byte step).  An incomplete code that fits is accepted; its unused
// entries stay invalid (0).  Returns the entries used, primary and
// sub-tables together, or 0.
int build_table(uint32_t *table, int capacity, int primary_bits, const uint8_t *lengths,
                int symbols) {
  unsigned count[16] = {0};
  for (int i = 0; i < symbols; ++i) ++count[lengths[i]];
  count[0] = 0;

  int left = 1;
  unsigned next_code[16] = {0};
  unsigned code = 0;
  for (int len = 1; len <= 15; ++len) {
    left = left * 2 - int(count[len]);
    if (left < 0) return 0;
    code = (code + count[len - 1]) << 1;
    next_code[len] = code;
  }

  // Deflate sends codes most significant bit first into a stream read
  // from the least significant bit: the tables are indexed reversed.
  uint16_t reversed[288];
  const unsigned primary = 1u << primary_bits;
  uint8_t sub_bits[1 << SCAN_LIT_BITS] = {0};
  for (int symbol = 0; symbol < symbols; ++symbol) {
    const int len = lengths[symbol];
    if (len == 0) continue;
    unsigned c = next_code[len]++;
    unsigned r = 0;
    for (int i = 0; i < len; ++i, c >>= 1) r = (r << 1) | (c & 1);
    reversed[symbol] = uint16_t(r);
    uint8_t &bits = sub_bits[r & (primary - 1)];
    if (len > primary_bits && len - primary_bits > bits) bits = uint8_t(len - primary_bits);
  }

  std::memset(table, 0, sizeof(uint32_t) * primary);
  unsigned used = primary;
  for (int symbol = 0; symbol < symbols; ++symbol) {
    const int len = lengths[symbol];
    if (len == 0) continue;
    const unsigned r = reversed[symbol];
    const uint32_t entry = uint32_t(len) | uint32_t(symbol) << 16;
    if (len <= primary_bits) {
      for (unsigned i = r; i < primary; i += 1u << len) table[i] = entry;
      continue;
    }
    uint32_t &link = table[r & (primary - 1)];
    const unsigned bits = sub_bits[r & (primary - 1)];
    if ((link & LINK) == 0) {
      if (used + (1u << bits) > unsigned(capacity)) return 0;
      std::memset(table + used, 0, sizeof(uint32_t) << bits);
      link = LINK | bits | used << 16;
      used += 1u << bits;
    }
    uint32_t *sub = table + (link >> 16);
    for (unsigned i = r >> primary_bits; i < (1u << bits); i += 1u << (len - primary_bits))
      sub[i] = entry;
  }
  return int(used);
}

// The coded block's loop reads its tables in a second form, made from the
// first over every entry used: what a code means, ready to use.
//
//   bits 0..7    the bits the code and its extra bits take (a link: the
//                bits that index its sub-table)
//   bit 8        LINK, as in the first form; the high half is the start
//   bit 9        MATCH: a length code (literal/length table only)
//   bit 10       END: the end of the block (literal/length table only)
//   bit 11       BAD: no valid code: an unused entry (it takes no bits), or
//                a symbol that is never valid (286 and 287, distances 30
//                and 31), whose code is taken before it is refused
//   bits 12..15  the code's own length; the extra bits follow it
//   bits 16..31  a literal: 1, the bytes it makes; a length code: the
//                length base; a distance code: the distance base
constexpr uint32_t MATCH = 0x200;
constexpr uint32_t END = 0x400;
constexpr uint32_t BAD = 0x800;

constexpr uint32_t meaning_of(unsigned len, unsigned extra, unsigned value) {
  return uint32_t(len + extra) | uint32_t(len) << 12 | uint32_t(value) << 16;
}
static_assert((meaning_of(15, 13, 24577) & 0xff) == 28 && (meaning_of(15, 13, 24577) >> 16) == 24577,
              "the longest distance code with its extra bits, and the largest base");

// What a used code of each table means, from its length and symbol.
uint32_t literal_length_meaning(unsigned len, unsigned symbol) {
  if (symbol >= 286) return BAD | meaning_of(len, 0, 0);
  if (symbol < 256) return meaning_of(len, 0, 1);
  if (symbol == 256) return END | meaning_of(len, 0, 0);
  return MATCH | meaning_of(len, length_extra[symbol - 257], length_base[symbol - 257]);
}

uint32_t distance_meaning(unsigned len, unsigned symbol) {
  if (symbol >= 30) return BAD | meaning_of(len, 0, 0);
  return meaning_of(len, dist_extra[symbol], dist_base[symbol]);
}

// The `used` entries of a table in the first form, rewritten in the
// second: links stay, an unused entry is BAD.
template <uint32_t (*meaning)(unsigned, unsigned)> void rewrite_meanings(uint32_t *table, int used) {
  for (int i = 0; i < used; ++i) {
    const uint32_t entry = table[i];
    if (entry & LINK) continue;
    const unsigned len = entry & 0xff;
    table[i] = len == 0 ? BAD : meaning(len, entry >> 16);
  }
}

// Both tables of a Huffman-coded block, from their code lengths.
int block_tables(deflate_scan *s, const uint8_t *lit_lengths, int nlit, const uint8_t *dist_lengths,
                 int ndist) {
  const int lit_used = build_table(s->lit, SCAN_LIT_SIZE, SCAN_LIT_BITS, lit_lengths, nlit);
  if (lit_used == 0) return 0;
  const int dist_used = build_table(s->dist, SCAN_DIST_SIZE, SCAN_DIST_BITS, dist_lengths, ndist);
  if (dist_used == 0) return 0;
  rewrite_meanings<literal_length_meaning>(s->lit, lit_used);
  rewrite_meanings<distance_meaning>(s->dist, dist_used);
  return 1;
}

// The entry of a table for the code at the bottom of `bits`, through the
// sub-table link when there is one.
inline uint32_t table_entry(const uint32_t *table, int primary_bits, uint64_t bits) {
  const uint32_t entry = table[bits & ((1u << primary_bits) - 1)];
  if ((entry & LINK) == 0) return entry;
  return table[(entry >> 16) + ((bits >> primary_bits) & ((1u << (entry & 0xff)) - 1))];
}

// The next symbol of a table, or -1 when the bits are no valid code.
inline int decode(deflate_scan *s, const uint32_t *table, int primary_bits) {
  const uint32_t entry = table_entry(table, primary_bits, s->bit_buffer);
  const unsigned len = entry & 0xff;
  if (len == 0 || len > s->bit_count) return -1;
  s->bit_buffer >>= len;
  s->bit_count -= len;
  return int(entry >> 16);
}

void fixed_tables(deflate_scan *s) {
  uint8_t lengths[288];
  uint8_t distances[32];
  fixed_lengths(lengths, distances);
  block_tables(s, lengths, 288, distances, 32);
}

// A dynamic block's header: the code length code, then the literal/length
// and distance code lengths coded with it.
int dynamic_tables(deflate_scan *s) {
  if (!need(s, 14)) return 0;
  const int nlit = int(take_bits(s, 5)) + 257;
  const int ndist = int(take_bits(s, 5)) + 1;
  const int ncode = int(take_bits(s, 4)) + 4;
  if (nlit > 286 || ndist > 30) return 0;

  uint8_t code_lengths[19] = {0};
  for (int i = 0; i < ncode; ++i) {
    if (!need(s, 3)) return 0;
    code_lengths[length_order[size_t(i)]] = uint8_t(take_bits(s, 3));
  }
  // Code length code lengths are 3 bits, so every code fits the primary
  // table and no sub-table is needed.
  if (!build_table(s->lens, 1 << 7, 7, code_lengths, 19)) return 0;

  uint8_t lengths[286 + 30];
  int n = 0;
  while (n < nlit + ndist) {
    // A code and its extra bits; near the end decode checks what is there.
    if (s->bit_count < 14) refill(s);
    const int symbol = decode(s, s->lens, 7);
    if (symbol < 0) return 0;
    if (symbol < 16) {
      lengths[n++] = uint8_t(symbol);
      continue;
    }
    int repeat;
    uint8_t value = 0;
    if (symbol == 16) {
      if (n == 0 || !need(s, 2)) return 0;
      value = lengths[n - 1];
      repeat = 3 + int(take_bits(s, 2));
    } else if (symbol == 17) {
      if (!need(s, 3)) return 0;
      repeat = 3 + int(take_bits(s, 3));
    } else {
      if (!need(s, 7)) return 0;
      repeat = 11 + int(take_bits(s, 7));
    }
    if (n + repeat > nlit + ndist) return 0;
    while (repeat-- > 0) lengths[n++] = value;
  }

  // Without a code for the end of the block the block cannot end.
  if (lengths[256] == 0) return 0;
  return block_tables(s, lengths, nlit, lengths + nlit, ndist);
}

// A stored block: to the byte boundary, LEN and its complement NLEN, then
// LEN bytes that are stepped over.
int stored_block(deflate_scan *s) {
  take_bits(s, s->bit_count & 7);
  if (!need(s, 32)) return 0;
  const uint32_t len = take_bits(s, 16);
  const uint32_t nlen = take_bits(s, 16);
  if (len != (~nlen & 0xffff)) return 0;
  s->produced += len;

  uint32_t left = len;
  // Whole bytes already in the bit buffer first.
  while (left > 0 && s->bit_count >= 8) {
    take_bits(s, 8);
    --left;
  }
  while (left > 0) {
    if (s->next == s->end && !more_input(s)) return 0;
    const size_t have = size_t(s->end - s->next);
    const uint32_t step = have < left ? uint32_t(have) : left;
    s->next += step;
    s->bytes_in += step;
    left -= step;
  }
  return 1;
}

// The largest distance the window holds; at 15 bits, more than any.
inline uint32_t window_limit(int window) { return window < 15 ? 1u << window : 0xffffffffu; }

// Notes a match `distance` back that does not fit the window: for each
// window it is the first such match of, the bytes of deflate data up to its
// last bit (`bits_after` bits used) and the bytes produced before it.  A
// decoder fed one byte at a time takes a byte only when it needs its bits,
// so it fails on this match with the byte holding the last bit of the
// distance taken and the bytes before the match produced.
void far_match(deflate_scan *s, uint32_t distance, uint64_t bits_after, uint64_t produced) {
  while (s->window < 15 && distance > (1u << s->window)) {
    s->far_bytes[s->window - 8] = (bits_after + 7) / 8;
    s->far_produced[s->window - 8] = produced;
    ++s->window;
  }
}

// A code's value with its extra bits, from the bits at the code: `entry`
// is its second-form meaning.
inline uint32_t value_of(uint32_t entry, uint64_t bits) {
  const unsigned all = entry & 0xff;
  const unsigned len = (entry >> 12) & 0xf;
  return (entry >> 16) + uint32_t((bits & ((uint64_t(1) << all) - 1)) >> len);
}

// One code of a coded block, and a match's distance, near the end of the
// input, where every field is checked against the bits there are: 1 to go
// on, 0 at a code it cannot take (the bits of the codes it could take
// used), 2 at the end of the block.
int careful_step(deflate_scan *s, uint64_t &bits, unsigned &count, uint64_t &produced) {
  uint32_t entry = table_entry(s->lit, SCAN_LIT_BITS, bits);
  unsigned len = (entry >> 12) & 0xf;
  if (len == 0 || len > count) return 0;
  if (entry & (BAD | END)) {
    bits >>= len;
    count -= len;
    return entry & END ? 2 : 0;
  }
  if ((entry & MATCH) == 0) {
    bits >>= len;
    count -= len;
    ++produced;
    return 1;
  }
  unsigned all = entry & 0xff;
  if (count < all) { // the extra bits are not all there
    bits >>= len;
    count -= len;
    return 0;
  }
  const uint32_t length = value_of(entry, bits);
  bits >>= all;
  count -= all;

  entry = table_entry(s->dist, SCAN_DIST_BITS, bits);
  len = (entry >> 12) & 0xf;
  all = entry & 0xff;
  if (len == 0 || len > count) return 0;
  if ((entry & BAD) != 0 || count < all) {
    bits >>= len;
    count -= len;
    return 0;
  }
  const uint32_t distance = value_of(entry, bits);
  bits >>= all;
  count -= all;
  if (distance > window_limit(s->window)) far_match(s, distance, s->bytes_in * 8 - count, produced);
  produced += length;
  return 1;
}

// The codes of one Huffman-coded block up to its end code.  The bit reader
// is kept in locals here, the hot loop of the scan, and handed back to the
// record around every refill that may need more input.
//
// While eight bytes of input are left, the buffer holds at least 48 bits
// before each code, which covers the longest literal/length code with its
// extra bits and the longest distance code with its own, so no field needs
// a check of the bits there are.  A literal and a match are
// then taken the same way, without a branch between them: the distance
// table is read at the bits after every code, and what it gives counts
// only for a match.  Near the end of the input, each code is taken by the
// careful step.
int coded_block(deflate_scan *s) {
  uint64_t bits = s->bit_buffer;
  unsigned count = s->bit_count;
  const unsigned char *next = s->next;
  uint64_t bytes_in = s->bytes_in;
  uint64_t produced = s->produced;
  uint32_t limit = window_limit(s->window);
  // Once the block is over: 1 at its end code, 0 at a code refused.
  int ended = -1;

  while (ended < 0) {
    // Above the `count` bits in use, the buffer holds the input bits that
    // follow them (from a word only partly taken), which the next word
    // puts there again: nothing needs clearing until the loop is left.
    const unsigned char *const end = s->end;
    while (end - next >= 8) {
      // Below 48 bits, the whole bytes that fit are taken: count becomes
      // 56..63, its low three bits kept.  The buffer thus fills as the
      // careful step's refill fills it, and the two roads meet the end of
      // the input at the same code whatever the cut of the pieces.
      bits |= word_at(next) << count;
      const unsigned low = count < 48 ? ~0u : 0u;
      const unsigned take = ((63 - count) >> 3) & low;
      next += take;
      bytes_in += take;
      count |= 56 & low;

      const uint32_t code = table_entry(s->lit, SCAN_LIT_BITS, bits);
      if (code & (END | BAD)) {
        // The end of the block, or a symbol that is never valid: its code
        // is taken (an unused entry takes nothing).
        const unsigned len = (code >> 12) & 0xf;
        bits >>= len;
        count -= len;
        ended = (code & END) != 0;
        break;
      }
      const uint32_t length = value_of(code, bits);
      const unsigned code_all = code & 0xff;
      const uint64_t after = bits >> code_all;

      // All ones for a match, else zero.
      const uint32_t match = 0u - ((code & MATCH) >> 9);
      // table_entry, but a link is followed for a match only: after a
      // literal the bits are no distance code.
      uint32_t far = s->dist[after & ((1u << SCAN_DIST_BITS) - 1)];
      if (far & LINK & match)
        far = s->dist[(far >> 16) + ((after >> SCAN_DIST_BITS) & ((1u << (far & 0xff)) - 1))];
      if (far & BAD & match) {
        // Refused as the careful step refuses it: the length taken, and
        // the distance code's own bits when it has a code.
        const unsigned used = code_all + ((far >> 12) & 0xf);
        bits >>= used;
        count -= used;
        ended = 0;
        break;
      }
      const uint32_t distance = value_of(far, after) & match;
      const unsigned used = code_all + ((far & 0xff) & match);
      bits >>= used;
      count -= used;
      if (distance > limit) {
        far_match(s, distance, bytes_in * 8 - count, produced);
        limit = window_limit(s->window);
      }
      produced += length;
    }
    // The buffer holds its `count` bits alone again.
    bits &= (uint64_t(1) << count) - 1;
    if (ended >= 0) break;

    // Fewer than eight bytes left in this piece of input.
    s->bytes_in = bytes_in;
    if (count < 48) {
      s->bit_buffer = bits;
      s->bit_count = count;
      s->next = next;
      refill(s);
      bits = s->bit_buffer;
      count = s->bit_count;
      next = s->next;
      bytes_in = s->bytes_in;
    }
    const int step = careful_step(s, bits, count, produced);
    limit = window_limit(s->window);
    if (step != 1) ended = step == 2;
  }

  s->bit_buffer = bits;
  s->bit_count = count;
  s->next = next;
  s->bytes_in = bytes_in;
  s->produced = produced;
  return ended;
}

} // namespace

void deflate_scan_init(deflate_scan *scan, int (*more)(deflate_scan *), void *source) {
  scan->next = nullptr;
  scan->end = nullptr;
  scan->more = more;
  scan->source = source;
  scan->bit_buffer = 0;
  scan->bit_count = 0;
  scan->bytes_in = 0;
  scan->produced = 0;
  scan->end_bytes = 0;
  scan->window = 8;
  for (int i = 0; i < 7; ++i) scan->far_bytes[i] = scan->far_produced[i] = 0;
  scan->stop_bits = 0;
  scan->drained = false;
}

int deflate_scan_run(deflate_scan *s) {
  for (;;) {
    // Block header: BFINAL, then BTYPE in two bits.
    if (!need(s, 3)) {
      s->stop_bits = bits_used(s);
      return 0;
    }
    const bool last = take_bits(s, 1) != 0;
    int ok;
    switch (take_bits(s, 2)) {
    case 0: ok = stored_block(s); break;
    case 1:
      fixed_tables(s);
      ok = coded_block(s);
      break;
    case 2: ok = dynamic_tables(s) && coded_block(s); break;
    default: ok = 0; break; // BTYPE 3 is reserved
    }
    if (!ok) {
      s->stop_bits = bits_used(s);
      return 0;
    }
    if (last) {
      s->end_bytes = (bits_used(s) + 7) / 8;
      return 1;
    }
  }
}

} // namespace chunkwarden
