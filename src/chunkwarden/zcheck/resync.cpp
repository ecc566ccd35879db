// The resynchronising deflate decoder: canonical Huffman codes decoded a
// symbol at a time from any bit position (one 64-bit look holds a whole
// symbol with its extra bits), the race of the parses, the count to the
// end, and the placing pass with its window of flagged bytes.
//
// The codes are taken as zlib's inflate takes them: an over-subscribed set
// of lengths fails, an incomplete one fails unless it is a single code of
// one bit (or, for the distances, no code at all); a repeat before any
// length, a run past the lengths declared, or a literal/length code without
// an end-of-block code fails; literal/length codes 286 and 287 and distance
// codes 30 and 31 fail where they are met.
#include "zcheck/resync.h"
#include "zcheck/deflate_tables.h"

#include <cstdlib>
#include <cstring>

namespace chunkwarden {

namespace {

// Codes of up to fast_bits bits are found by one table look; longer ones
// (rare in any stream) one bit at a time.
constexpr int fast_bits = 10;
constexpr int max_code_bits = 15;
constexpr int max_literal_codes = 288;

struct huffman {
  // Indexed by the next fast_bits bits of the stream: symbol << 4 | code
  // length, or 0 where the code is longer (or none).
  uint16_t fast[1 << fast_bits];
  uint16_t count[max_code_bits + 1]; // codes of each length
  uint16_t symbol[max_literal_codes]; // the symbols, by code length, then value
};
static_assert(max_literal_codes < (1 << 12) && max_code_bits < 16, "a fast entry holds both");

struct codes {
  huffman literal;  // literals, lengths and the end of the block
  huffman distance;
};

static_assert(15 + 5 + 15 + 13 <= 64 - 7, "one look at any bit holds a whole symbol");

// The stream's bytes through a cache, readable at any bit.
constexpr size_t cache_size = size_t(1) << 16;
struct bit_reader {
  const resync_source *source;
  unsigned char cache[cache_size];
  uint64_t base;   // the stream offset of cache[0]
  uint64_t length; // the stream's bytes, fewer when a read came short
  bool loaded;
};

void reader_init(bit_reader *r, const resync_source *source) {
  r->source = source;
  r->base = 0;
  r->length = source->length;
  r->loaded = false;
}

void reader_load(bit_reader *r, uint64_t byte) {
  r->base = byte;
  r->loaded = true;
  size_t want = 0;
  if (byte < r->length) want = r->length - byte < cache_size ? size_t(r->length - byte) : cache_size;
  const size_t got = want > 0 ? r->source->read(r->source->context, byte, r->cache, want) : 0;
  // A read that came short ends the stream there: nothing after it is known.
  if (got < want) r->length = byte + got;
  memset(r->cache + got, 0, sizeof r->cache - got);
}

// The 64 bits from `bit` on, lowest first; bits past the stream read as 0.
// The cache is loaded again wherever fewer than 8 of its bytes are left.
// At least 57 of them are the stream's next bits.
inline uint64_t peek(bit_reader *r, uint64_t bit) {
  const uint64_t byte = bit >> 3;
  if (!r->loaded || byte < r->base || byte - r->base > cache_size - 8) reader_load(r, byte);
  const unsigned char *const at = r->cache + (byte - r->base);
  return word_at(at) >> (bit & 7);
}

inline bool past_end(const bit_reader *r, uint64_t bit) { return bit > r->length * 8; }

// The code of `n` lengths; false when inflate would not take it.
bool huffman_build(huffman *h, const uint8_t *lengths, int n, bool code_lengths) {
  memset(h->count, 0, sizeof h->count);
  for (int i = 0; i < n; ++i) ++h->count[lengths[i]];
  h->count[0] = 0;
  int left = 1;
  int longest = 0;
  for (int len = 1; len <= max_code_bits; ++len) {
    left = (left << 1) - h->count[len];
    if (left < 0) return false; // over-subscribed
    if (h->count[len] != 0) longest = len;
  }
  // No code at all is taken (it fails where it is used); an incomplete one
  // only as a single one-bit code of a literal or distance code.
  if (longest != 0 && left > 0 && (code_lengths || longest != 1)) return false;
  uint16_t offset[max_code_bits + 2];
  offset[1] = 0;
  for (int len = 1; len <= max_code_bits; ++len) offset[len + 1] = uint16_t(offset[len] + h->count[len]);
  for (int i = 0; i < n; ++i)
    if (lengths[i] != 0) h->symbol[offset[lengths[i]]++] = uint16_t(i);
  memset(h->fast, 0, sizeof h->fast);
  // Canonical codes: consecutive within a length, each length's first the
  // one after the last of the length before, doubled.  The stream holds a
  // code's first bit lowest, so the table index is the code reversed.
  unsigned code = 0;
  int k = 0;
  for (int len = 1; len <= fast_bits; ++len, code <<= 1)
    for (int i = 0; i < h->count[len]; ++i, ++k, ++code) {
      unsigned reversed = 0;
      for (int b = 0; b < len; ++b) reversed |= ((code >> b) & 1u) << (len - 1 - b);
      for (unsigned at = reversed; at < (1u << fast_bits); at += 1u << len)
        h->fast[at] = uint16_t(h->symbol[k] << 4 | len);
    }
  return true;
}

// A code longer than fast_bits, one bit at a time: the symbol and its
// length, or -1 where no code matches.
int huffman_slow(const huffman *h, uint64_t bits, unsigned *length) {
  int code = 0, first = 0, index = 0;
  for (int len = 1; len <= max_code_bits; ++len) {
    code |= int((bits >> (len - 1)) & 1);
    const int count = h->count[len];
    if (code - count < first) {
      *length = unsigned(len);
      return h->symbol[index + (code - first)];
    }
    index += count;
    first = (first + count) << 1;
    code <<= 1;
  }
  return -1;
}

inline int huffman_decode(const huffman *h, uint64_t bits, unsigned *length) {
  const uint16_t entry = h->fast[bits & ((1u << fast_bits) - 1)];
  if (entry != 0) {
    *length = entry & 15u;
    return entry >> 4;
  }
  return huffman_slow(h, bits, length);
}

void fixed_codes(codes *c) {
  uint8_t literals[max_literal_codes];
  uint8_t distances[32];
  fixed_lengths(literals, distances);
  huffman_build(&c->literal, literals, max_literal_codes, false);
  huffman_build(&c->distance, distances, 32, false);
}

enum block_kind : uint8_t { BLOCK_BAD, BLOCK_STORED, BLOCK_FIXED, BLOCK_DYNAMIC };

// The dynamic header's code lengths, from *bit: the codes into `c`.
bool read_dynamic(bit_reader *r, uint64_t *bit, codes *c) {
  uint64_t v = peek(r, *bit);
  const int literals = 257 + int(v & 31);
  const int distances = 1 + int((v >> 5) & 31);
  const int code_lengths = 4 + int((v >> 10) & 15);
  *bit += 14;
  if (literals > 286 || distances > 30) return false;
  uint8_t lengths[19] = {0};
  for (int i = 0; i < code_lengths; ++i) {
    lengths[length_order[i]] = uint8_t(peek(r, *bit) & 7);
    *bit += 3;
  }
  huffman lengths_code;
  if (!huffman_build(&lengths_code, lengths, 19, true)) return false;
  uint8_t all[286 + 30];
  const int total = literals + distances;
  for (int i = 0; i < total;) {
    if (past_end(r, *bit)) return false;
    v = peek(r, *bit);
    unsigned used;
    const int symbol = huffman_decode(&lengths_code, v, &used);
    if (symbol < 0) return false;
    v >>= used;
    if (symbol < 16) {
      all[i++] = uint8_t(symbol);
      *bit += used;
      continue;
    }
    int repeat;
    uint8_t value = 0;
    if (symbol == 16) {
      if (i == 0) return false;
      value = all[i - 1];
      repeat = 3 + int(v & 3);
      used += 2;
    } else if (symbol == 17) {
      repeat = 3 + int(v & 7);
      used += 3;
    } else {
      repeat = 11 + int(v & 127);
      used += 7;
    }
    *bit += used;
    if (i + repeat > total) return false;
    while (repeat-- > 0) all[i++] = value;
  }
  if (all[256] == 0) return false; // no end-of-block code
  return huffman_build(&c->literal, all, literals, false) &&
         huffman_build(&c->distance, all + literals, distances, false);
}

// The header at *bit; *bit is then past it (past LEN and NLEN for a stored
// block, whose length goes to *stored_length).
block_kind read_header(bit_reader *r, uint64_t *bit, bool *final, codes *dynamic,
                       uint32_t *stored_length) {
  const uint64_t v = peek(r, *bit);
  *final = (v & 1) != 0;
  const unsigned type = unsigned(v >> 1) & 3;
  *bit += 3;
  block_kind kind = BLOCK_BAD;
  if (type == 0) {
    *bit = (*bit + 7) & ~uint64_t{7};
    const uint64_t w = peek(r, *bit);
    const uint32_t len = uint32_t(w & 0xffff), nlen = uint32_t((w >> 16) & 0xffff);
    *bit += 32;
    *stored_length = len;
    if (len == (~nlen & 0xffffu)) kind = BLOCK_STORED;
  } else if (type == 1) {
    kind = BLOCK_FIXED;
  } else if (type == 2) {
    kind = read_dynamic(r, bit, dynamic) ? BLOCK_DYNAMIC : BLOCK_BAD;
  }
  return past_end(r, *bit) ? BLOCK_BAD : kind;
}

// How a run of codes ended: the sink is full (it may go on), the block
// ended, or a code failed.
enum step_kind : uint8_t { STEP_LITERAL, STEP_END, STEP_BAD };

// The codes of a Huffman block from *bit, into `sink`, until the block's
// end (STEP_END), a code that fails or a look past the stream (STEP_BAD),
// or the sink is full (STEP_LITERAL: it may go on from *bit).  Where a
// literal leaves enough of one look, the next literal comes from it too.
template <class Sink>
step_kind run_symbols(bit_reader *r, const codes *c, uint64_t *bit, Sink &sink) {
  uint64_t at = *bit;
  const uint64_t limit = r->length * 8;
  step_kind result = STEP_LITERAL;
  while (!sink.full()) {
    if (at > limit) {
      result = STEP_BAD;
      break;
    }
    uint64_t v = peek(r, at);
    unsigned used;
    int symbol = huffman_decode(&c->literal, v, &used);
    if (symbol >= 0 && symbol < 256) {
      sink.literal(unsigned(symbol));
      at += used;
      // The look holds 57 bits at least: room for a second literal code
      // (not in a step of the race, which takes one code at a time).
      if (!Sink::pairs) continue;
      v >>= used;
      symbol = huffman_decode(&c->literal, v, &used);
      if (symbol >= 0 && symbol < 256 && at <= limit) {
        sink.literal(unsigned(symbol));
        at += used;
      }
      continue;
    }
    if (symbol == 256) {
      at += used;
      result = STEP_END;
      break;
    }
    if (symbol < 0 || symbol - 257 >= 29) {
      result = STEP_BAD;
      break;
    }
    symbol -= 257;
    v >>= used;
    unsigned extra = length_extra[symbol];
    const unsigned length = length_base[symbol] + unsigned(v & ((1u << extra) - 1));
    v >>= extra;
    used += extra;
    unsigned code_length;
    const int dc = huffman_decode(&c->distance, v, &code_length);
    if (dc < 0 || dc >= 30) {
      result = STEP_BAD;
      break;
    }
    v >>= code_length;
    used += code_length;
    extra = dist_extra[dc];
    const unsigned distance = dist_base[dc] + unsigned(v & ((1u << extra) - 1));
    used += extra;
    at += used;
    if (!sink.match(length, distance)) {
      result = STEP_BAD;
      break;
    }
  }
  *bit = at;
  return result;
}

bool same_point(const resync_point &a, const resync_point &b) {
  if (a.bit != b.bit || a.mode != b.mode) return false;
  switch (a.mode) {
  case RESYNC_HEADER:
  case RESYNC_DONE:
    return true;
  case RESYNC_STORED:
    return a.stored_left == b.stored_left && a.final_block == b.final_block;
  case RESYNC_SYMBOLS:
    return a.final_block == b.final_block && a.fixed == b.fixed &&
           (a.fixed || a.tables_at == b.tables_at);
  }
  return false;
}

// What the race and the passes share: the reader, the fixed codes, the
// damaged block's codes.
struct decoding {
  bit_reader reader;
  codes fixed;
  codes damaged; // the codes of the block the damage fell in
  uint64_t damaged_at;
};

// A parse at a header: the block it opens, its codes into `own`.  False
// where the header fails.
bool enter_block(decoding *d, resync_point *p, codes *own) {
  const uint64_t at = p->bit;
  bool final = false;
  uint32_t stored = 0;
  const block_kind kind = read_header(&d->reader, &p->bit, &final, own, &stored);
  p->final_block = final;
  switch (kind) {
  case BLOCK_BAD:
    return false;
  case BLOCK_STORED:
    p->mode = stored > 0 ? RESYNC_STORED : final ? RESYNC_DONE : RESYNC_HEADER;
    p->stored_left = stored;
    return true;
  case BLOCK_FIXED:
    p->mode = RESYNC_SYMBOLS;
    p->fixed = true;
    return true;
  case BLOCK_DYNAMIC:
    p->mode = RESYNC_SYMBOLS;
    p->fixed = false;
    p->tables_at = at;
    return true;
  }
  return false;
}

// The codes a parse in a Huffman block decodes with.
const codes *codes_for(const decoding *d, const resync_point *p, const codes *own) {
  if (p->fixed) return &d->fixed;
  return p->tables_at == d->damaged_at ? &d->damaged : own;
}

// The end of a block: the next header, or the end of the stream.
void leave_block(resync_point *p) { p->mode = p->final_block ? RESYNC_DONE : RESYNC_HEADER; }

// A step of the race takes one code: the states it compares are those
// between any two codes.
struct one_step {
  static constexpr bool pairs = false;
  bool taken;
  bool full() {
    const bool was = taken;
    taken = true;
    return was;
  }
  void literal(unsigned) {}
  bool match(unsigned, unsigned) { return true; }
};

// One step of a parse of the race; false when it fails.
bool race_step(decoding *d, resync_point *p, codes **own) {
  switch (p->mode) {
  case RESYNC_SYMBOLS: {
    one_step sink = {false};
    const step_kind s = run_symbols(&d->reader, codes_for(d, p, *own), &p->bit, sink);
    if (s == STEP_BAD) return false;
    if (s == STEP_END) leave_block(p);
    break;
  }
  case RESYNC_HEADER:
    if (*own == nullptr) *own = static_cast<codes *>(malloc(sizeof(codes)));
    if (*own == nullptr || !enter_block(d, p, *own)) return false;
    break;
  case RESYNC_STORED:
    p->bit += uint64_t{p->stored_left} * 8;
    p->stored_left = 0;
    leave_block(p);
    break;
  case RESYNC_DONE:
    break;
  }
  return !past_end(&d->reader, p->bit);
}

struct racer {
  resync_point point;
  codes *own; // codes of a block this parse entered, where it has one
  bool alive;
};

// The race: every parse that has not failed, stepped lowest first, until
// one is left.  False when they stay apart.
bool race(decoding *d, const resync_point *first, uint64_t start_bit, resync_point *meet) {
  racer parses[resync_starts];
  for (int k = 0; k < resync_starts; ++k) {
    parses[k].point = *first;
    parses[k].point.bit = start_bit + uint64_t(k);
    parses[k].own = nullptr;
    parses[k].alive = true;
  }
  int alive = resync_starts;
  bool met = false;
  while (alive > 0) {
    int lowest = -1;
    for (int k = 0; k < resync_starts; ++k)
      if (parses[k].alive && parses[k].point.mode != RESYNC_DONE &&
          (lowest < 0 || parses[k].point.bit < parses[lowest].point.bit))
        lowest = k;
    if (alive == 1) {
      for (int k = 0; k < resync_starts; ++k)
        if (parses[k].alive) {
          *meet = parses[k].point;
          // A block's own codes are found again from its header.
          met = true;
        }
      break;
    }
    // Every parse left has ended the stream, each at a bit of its own.
    if (lowest < 0 || parses[lowest].point.bit > start_bit + resync_race_bits) break;
    racer *const p = &parses[lowest];
    if (!race_step(d, &p->point, &p->own)) {
      p->alive = false;
      --alive;
      continue;
    }
    for (int k = 0; k < resync_starts; ++k)
      if (k != lowest && parses[k].alive && same_point(parses[k].point, p->point)) {
        p->alive = false;
        --alive;
        break;
      }
  }
  for (racer &p : parses) free(p.own);
  return met;
}

// Where a pass stands: the point and the codes of its block.
struct pass {
  resync_point point;
  const codes *active;
  codes own;
};

// The pass at `meet`: the codes of its block found again from its header.
bool pass_start(decoding *d, pass *p, const resync_point *meet) {
  p->point = *meet;
  p->active = nullptr;
  if (meet->mode != RESYNC_SYMBOLS) return true;
  if (meet->fixed) {
    p->active = &d->fixed;
  } else if (meet->tables_at == d->damaged_at) {
    p->active = &d->damaged;
  } else {
    resync_point header = *meet;
    header.bit = meet->tables_at;
    if (!enter_block(d, &header, &p->own)) return false;
    p->active = &p->own;
  }
  return true;
}

bool pass_enter(decoding *d, pass *p) {
  if (!enter_block(d, &p->point, &p->own)) return false;
  if (p->point.mode == RESYNC_SYMBOLS) p->active = p->point.fixed ? &d->fixed : &p->own;
  return true;
}

// What the count takes of each code: how many bytes, and how far before
// the first one a match reaches.
struct counter {
  static constexpr bool pairs = true;
  uint64_t produced;
  uint64_t reach;
  bool full() const { return false; }
  void literal(unsigned) { ++produced; }
  bool match(unsigned length, unsigned distance) {
    if (distance > produced && distance - produced > reach) reach = distance - produced;
    produced += length;
    return true;
  }
};

// The count from the meeting point to the end of the final block.
resync_outcome count_to_end(decoding *d, const resync_point *meet, resync_found *found) {
  pass *const p = static_cast<pass *>(malloc(sizeof(pass)));
  if (p == nullptr) return RESYNC_BROKEN;
  resync_outcome outcome = RESYNC_HELD;
  uint64_t produced = 0, reach = 0;
  if (!pass_start(d, p, meet)) outcome = RESYNC_BROKEN;
  while (outcome == RESYNC_HELD && p->point.mode != RESYNC_DONE) {
    if (past_end(&d->reader, p->point.bit)) {
      outcome = RESYNC_NO_END;
      break;
    }
    switch (p->point.mode) {
    case RESYNC_SYMBOLS: {
      counter sink = {produced, reach};
      const step_kind s = run_symbols(&d->reader, p->active, &p->point.bit, sink);
      produced = sink.produced;
      reach = sink.reach;
      if (s == STEP_END) leave_block(&p->point);
      else outcome = past_end(&d->reader, p->point.bit + 64) ? RESYNC_NO_END : RESYNC_BROKEN;
      break;
    }
    case RESYNC_HEADER:
      if (!pass_enter(d, p)) outcome = past_end(&d->reader, p->point.bit + 64) ? RESYNC_NO_END : RESYNC_BROKEN;
      break;
    case RESYNC_STORED:
      produced += p->point.stored_left;
      p->point.bit += uint64_t{p->point.stored_left} * 8;
      p->point.stored_left = 0;
      leave_block(&p->point);
      break;
    case RESYNC_DONE:
      break;
    }
  }
  if (outcome == RESYNC_HELD && past_end(&d->reader, p->point.bit)) outcome = RESYNC_NO_END;
  found->end_bit = p->point.bit;
  found->produced = produced;
  found->reach = reach;
  free(p);
  return outcome;
}

decoding *decoding_new(const resync_source *source) {
  decoding *const d = static_cast<decoding *>(malloc(sizeof(decoding)));
  if (d == nullptr) return nullptr;
  reader_init(&d->reader, source);
  fixed_codes(&d->fixed);
  d->damaged_at = UINT64_MAX;
  return d;
}

} // namespace

void resync_find(const resync_source *source, uint64_t block_bit, uint64_t start_bit,
                 resync_found *found) {
  memset(found, 0, sizeof *found);
  found->outcome = RESYNC_NO_CODES;
  decoding *const d = decoding_new(source);
  if (d == nullptr) return;
  // The damaged block's header, read from bytes before the damage.
  resync_point first;
  memset(&first, 0, sizeof first);
  first.bit = block_bit;
  first.mode = RESYNC_HEADER;
  if (!enter_block(d, &first, &d->damaged)) {
    free(d);
    return;
  }
  if (first.mode == RESYNC_SYMBOLS && !first.fixed) d->damaged_at = block_bit;
  found->header_end = first.bit;
  found->stored = first.mode != RESYNC_SYMBOLS;
  found->fixed = first.mode == RESYNC_SYMBOLS && first.fixed;
  resync_point meet;
  bool met;
  if (found->stored) {
    // A stored block's bytes stand where its header says: from a start
    // inside them the parse is known without a race, and past their end
    // the next header is lost in the damage.
    const uint64_t data_end = first.bit + uint64_t{first.stored_left} * 8;
    met = first.mode == RESYNC_STORED && start_bit % 8 == 0 && start_bit >= first.bit &&
          start_bit <= data_end;
    meet = first;
    if (met) {
      meet.bit = start_bit;
      meet.stored_left = uint32_t((data_end - start_bit) / 8);
      if (meet.stored_left == 0) leave_block(&meet);
    }
  } else {
    met = race(d, &first, start_bit, &meet);
  }
  if (!met) {
    found->outcome = RESYNC_APART;
    free(d);
    return;
  }
  found->meet = meet;
  found->outcome = count_to_end(d, &meet, found);
  free(d);
}

void resync_find_block(const resync_source *source, uint64_t from_bit, uint64_t total,
                       uint64_t before, resync_found *found) {
  memset(found, 0, sizeof *found);
  found->outcome = RESYNC_NO_START;
  decoding *const d = decoding_new(source);
  codes *const own = static_cast<codes *>(malloc(sizeof(codes)));
  for (uint64_t bit = from_bit; d != nullptr && own != nullptr &&
                                bit < from_bit + resync_block_search_bits && !past_end(&d->reader, bit);
       ++bit) {
    // The block type, after the final bit: stored (0) or codes of its own (2).
    const unsigned type = unsigned(peek(&d->reader, bit) >> 1) & 3;
    if (type != 0 && type != 2) continue;
    resync_point header;
    memset(&header, 0, sizeof header);
    header.bit = bit;
    header.mode = RESYNC_HEADER;
    resync_point entered = header;
    if (!enter_block(d, &entered, own)) continue;
    resync_found tried;
    memset(&tried, 0, sizeof tried);
    tried.meet = header;
    tried.header_end = entered.bit;
    tried.stored = entered.mode != RESYNC_SYMBOLS;
    tried.outcome = count_to_end(d, &header, &tried);
    if (tried.outcome == RESYNC_HELD && (tried.end_bit + 7) / 8 + 4 == source->length &&
        before <= total && tried.produced <= total - before && tried.reach <= total - tried.produced) {
      *found = tried;
      break;
    }
  }
  free(own);
  free(d);
}

// The placing pass: the window of the last 64 KiB decoded (the 32 KiB a
// match may reach, and as much again not yet taken), each byte with its flag.
constexpr size_t ring_size = size_t(1) << 16;
constexpr uint64_t ring_mask = ring_size - 1;
constexpr uint64_t window_size = 32768;
constexpr uint64_t longest_match = 258;

struct resync_decoder {
  decoding *d;
  pass p;
  unsigned char value[ring_size];
  unsigned char known[ring_size];
  uint64_t position; // image position of the next byte decoded
  uint64_t taken;    // image position of the next byte to hand out
  // One past the last unknown byte: the flags of the window need be kept
  // only while a match can reach it.
  uint64_t unknown_end;
  bool failed;
};

namespace {

// Flags are kept while a match from the current position can reach an
// unknown byte.
inline bool mixed(const resync_decoder *r) {
  return r->position < r->unknown_end + window_size + longest_match;
}

void put_literal(resync_decoder *r, unsigned value) {
  const uint64_t at = r->position & ring_mask;
  r->value[at] = uint8_t(value);
  if (mixed(r)) r->known[at] = 1;
  ++r->position;
}

bool put_match(resync_decoder *r, unsigned length, unsigned distance) {
  if (distance > r->position) return false; // before the image's first byte
  const uint64_t from = r->position - distance;
  const bool flags = mixed(r);
  const uint64_t to_at = r->position & ring_mask, from_at = from & ring_mask;
  if (to_at + length <= ring_size && from_at + length <= ring_size) {
    // Neither end wraps: a plain copy, byte by byte where the two overlap;
    // the flags the same way, and the last unknown one noted.
    unsigned char *const to = r->value + to_at;
    const unsigned char *const source = r->value + from_at;
    if (distance >= length) memcpy(to, source, length);
    else for (unsigned i = 0; i < length; ++i) to[i] = source[i];
    if (flags && from >= r->unknown_end) {
      memset(r->known + to_at, 1, length);
    } else if (flags) {
      unsigned char *const to_known = r->known + to_at;
      const unsigned char *const source_known = r->known + from_at;
      if (distance >= length) memcpy(to_known, source_known, length);
      else for (unsigned i = 0; i < length; ++i) to_known[i] = source_known[i];
      for (unsigned i = length; i-- > 0;)
        if (to_known[i] == 0) {
          r->unknown_end = r->position + i + 1;
          break;
        }
    }
    r->position += length;
    return true;
  }
  const bool all_known = from >= r->unknown_end;
  for (unsigned i = 0; i < length; ++i) {
    const uint64_t to = (r->position + i) & ring_mask, source = (from + i) & ring_mask;
    r->value[to] = r->value[source];
    if (!flags) continue;
    if (all_known) {
      r->known[to] = 1;
    } else {
      r->known[to] = r->known[source];
      if (r->known[to] == 0) r->unknown_end = r->position + i + 1;
    }
  }
  r->position += length;
  return true;
}

// What the placing takes of each code: its bytes into the window, until
// 32 KiB are there not yet taken.
struct placer {
  static constexpr bool pairs = true;
  resync_decoder *r;
  bool full() const { return r->position - r->taken >= window_size; }
  void literal(unsigned value) { put_literal(r, value); }
  bool match(unsigned length, unsigned distance) { return put_match(r, length, distance); }
};

// Decodes on until the window holds 32 KiB not yet taken, or the stream ends.
void decode_more(resync_decoder *r) {
  decoding *const d = r->d;
  pass *const p = &r->p;
  while (!r->failed && p->point.mode != RESYNC_DONE && r->position - r->taken < window_size) {
    if (past_end(&d->reader, p->point.bit)) {
      r->failed = true;
      break;
    }
    switch (p->point.mode) {
    case RESYNC_SYMBOLS: {
      placer sink = {r};
      const step_kind s = run_symbols(&d->reader, p->active, &p->point.bit, sink);
      if (s == STEP_END) leave_block(&p->point);
      else if (s == STEP_BAD) r->failed = true;
      break;
    }
    case RESYNC_HEADER:
      r->failed = !pass_enter(d, p);
      break;
    case RESYNC_STORED:
      while (p->point.stored_left > 0 && r->position - r->taken < window_size) {
        put_literal(r, unsigned(peek(&d->reader, p->point.bit) & 0xff));
        p->point.bit += 8;
        --p->point.stored_left;
      }
      if (p->point.stored_left == 0) leave_block(&p->point);
      break;
    case RESYNC_DONE:
      break;
    }
  }
  if (!r->failed && past_end(&d->reader, p->point.bit)) r->failed = true;
}

} // namespace

resync_decoder *resync_decoder_new(const resync_source *source, const resync_found *found,
                                   uint64_t meet_position, const unsigned char *history,
                                   size_t history_length, uint64_t history_end) {
  if (found->outcome != RESYNC_HELD || history_end > meet_position || history_length > history_end)
    return nullptr;
  resync_decoder *const r = static_cast<resync_decoder *>(malloc(sizeof(resync_decoder)));
  if (r == nullptr) return nullptr;
  r->d = decoding_new(source);
  bool ok = r->d != nullptr;
  // The codes of the meeting point's block, found again from its header.
  if (ok) ok = pass_start(r->d, &r->p, &found->meet);
  if (!ok) {
    resync_decoder_free(r);
    return nullptr;
  }
  r->position = meet_position;
  r->taken = meet_position;
  r->failed = false;
  // The window before the meeting point: the history where it reaches,
  // unknown bytes elsewhere.
  r->unknown_end = 0;
  const uint64_t from = meet_position > window_size ? meet_position - window_size : 0;
  const uint64_t history_start = history_end - history_length;
  for (uint64_t at = from; at < meet_position; ++at) {
    const bool in_history = at >= history_start && at < history_end;
    r->value[at & ring_mask] = in_history ? history[at - history_start] : 0;
    r->known[at & ring_mask] = in_history ? 1 : 0;
    if (!in_history) r->unknown_end = at + 1;
  }
  return r;
}

size_t resync_decoder_pull(resync_decoder *r, const unsigned char **bytes,
                           const unsigned char **known) {
  if (r->taken == r->position) decode_more(r);
  if (r->taken == r->position) return 0;
  const uint64_t at = r->taken & ring_mask;
  uint64_t n = r->position - r->taken;
  if (n > ring_size - at) n = ring_size - at;
  *bytes = r->value + at;
  *known = r->taken >= r->unknown_end ? nullptr : r->known + at;
  return size_t(n);
}

void resync_decoder_consume(resync_decoder *r, size_t count) { r->taken += count; }

uint64_t resync_decoder_bit(const resync_decoder *r) { return r->p.point.bit; }

bool resync_decoder_failed(const resync_decoder *r) { return r->failed; }

void resync_decoder_free(resync_decoder *r) {
  if (r == nullptr) return;
  free(r->d);
  free(r);
}

} // namespace chunkwarden
