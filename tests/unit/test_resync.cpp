// The resynchronising deflate decoder against a slow parse of its own here:
// one bit at a time, each byte a value and a flag.  Streams made by zlib
// with every strategy, damaged inside a block; what the decoder proves
// must be the stream's own, from a state on the true parse, and both passes
// must give what the slow parse gives from that state.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include <zlib.h>

#include "png_builder.h"

#include "zcheck/resync.h"

using namespace chunkwarden;

namespace {

using fx::bytes;

// ---- the slow parse -------------------------------------------------------

struct slow_code {
  std::vector<int> count, symbol; // puff's canonical decoding tables
  bool build(const std::vector<int> &lengths, bool code_lengths) {
    count.assign(16, 0);
    symbol.clear();
    for (int l : lengths) ++count[l];
    count[0] = 0;
    int left = 1, longest = 0;
    for (int len = 1; len < 16; ++len) {
      left = left * 2 - count[len];
      if (left < 0) return false;
      if (count[len] > 0) longest = len;
    }
    if (longest != 0 && left > 0 && (code_lengths || longest != 1)) return false;
    for (int len = 1; len < 16; ++len)
      for (size_t s = 0; s < lengths.size(); ++s)
        if (lengths[s] == len) symbol.push_back(int(s));
    return true;
  }
};

struct slow_state {
  uint64_t bit = 0;
  int mode = RESYNC_HEADER;
  bool final_block = false, fixed = false;
  uint64_t tables_at = 0;
  uint32_t stored_left = 0;
  slow_code literal, distance;
};

struct slow_parse {
  const bytes &s;
  explicit slow_parse(const bytes &stream) : s(stream) {}
  bool past(uint64_t bit) const { return bit > uint64_t(s.size()) * 8; }
  int bit_at(uint64_t bit) const { return bit / 8 < s.size() ? (s[bit / 8] >> (bit % 8)) & 1 : 0; }
  unsigned take(uint64_t *bit, int n) const {
    unsigned v = 0;
    for (int i = 0; i < n; ++i) v |= unsigned(bit_at((*bit)++)) << i;
    return v;
  }
  int decode(const slow_code &c, uint64_t *bit) const {
    int code = 0, first = 0, index = 0;
    for (int len = 1; len < 16; ++len) {
      code |= bit_at((*bit)++);
      if (code - c.count[len] < first) return c.symbol[size_t(index + code - first)];
      index += c.count[len];
      first = (first + c.count[len]) * 2;
      code *= 2;
    }
    return -1;
  }
  bool header(slow_state *st) const {
    const uint64_t at = st->bit;
    st->final_block = take(&st->bit, 1) != 0;
    const unsigned type = take(&st->bit, 2);
    if (type == 0) {
      st->bit = (st->bit + 7) / 8 * 8;
      const unsigned len = take(&st->bit, 16), nlen = take(&st->bit, 16);
      if (len != (~nlen & 0xffff)) return false;
      st->stored_left = len;
      st->mode = len > 0 ? RESYNC_STORED : st->final_block ? RESYNC_DONE : RESYNC_HEADER;
      return !past(st->bit);
    }
    if (type == 3) return false;
    std::vector<int> lengths;
    int literals = 288, distances = 32;
    if (type == 1) {
      for (int i = 0; i < 288; ++i) lengths.push_back(i < 144 ? 8 : i < 256 ? 9 : i < 280 ? 7 : 8);
      for (int i = 0; i < 32; ++i) lengths.push_back(5);
      st->fixed = true;
    } else {
      literals = 257 + int(take(&st->bit, 5));
      distances = 1 + int(take(&st->bit, 5));
      const int ncode = 4 + int(take(&st->bit, 4));
      if (literals > 286 || distances > 30) return false;
      static const int order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
      std::vector<int> cl(19, 0);
      for (int i = 0; i < ncode; ++i) cl[size_t(order[i])] = int(take(&st->bit, 3));
      slow_code c;
      if (!c.build(cl, true)) return false;
      while (int(lengths.size()) < literals + distances) {
        if (past(st->bit)) return false;
        const int sym = decode(c, &st->bit);
        if (sym < 0) return false;
        if (sym < 16) {
          lengths.push_back(sym);
        } else {
          int rep, val = 0;
          if (sym == 16) {
            if (lengths.empty()) return false;
            val = lengths.back();
            rep = 3 + int(take(&st->bit, 2));
          } else if (sym == 17) {
            rep = 3 + int(take(&st->bit, 3));
          } else {
            rep = 11 + int(take(&st->bit, 7));
          }
          if (int(lengths.size()) + rep > literals + distances) return false;
          lengths.insert(lengths.end(), size_t(rep), val);
        }
      }
      if (lengths[256] == 0) return false;
      st->fixed = false;
      st->tables_at = at;
    }
    if (!st->literal.build(std::vector<int>(lengths.begin(), lengths.begin() + literals), false) ||
        !st->distance.build(std::vector<int>(lengths.begin() + literals, lengths.end()), false))
      return false;
    st->mode = RESYNC_SYMBOLS;
    return !past(st->bit);
  }
  // One step; what it decodes goes to `out` (a literal: length 0).
  template <class Out> bool step(slow_state *st, Out &&out) const {
    static const int lbase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                  31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
    static const int lextra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                   2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
    static const int dbase[30] = {1,   2,   3,   4,   5,   7,    9,    13,   17,   25,
                                  33,  49,  65,  97,  129, 193,  257,  385,  513,  769,
                                  1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
    static const int dextra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                   6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
    if (st->mode == RESYNC_HEADER) return header(st);
    if (st->mode == RESYNC_STORED) {
      // A byte at a time: every byte of the data is a state of its own.
      out(int(take(&st->bit, 8)), 0, 0);
      if (--st->stored_left == 0) st->mode = st->final_block ? RESYNC_DONE : RESYNC_HEADER;
      return !past(st->bit);
    }
    if (st->mode != RESYNC_SYMBOLS) return true;
    const int sym = decode(st->literal, &st->bit);
    if (sym < 0 || sym > 285) return false;
    if (sym < 256) {
      out(sym, 0, 0);
    } else if (sym == 256) {
      st->mode = st->final_block ? RESYNC_DONE : RESYNC_HEADER;
    } else {
      const int len = lbase[sym - 257] + int(take(&st->bit, lextra[sym - 257]));
      const int d = decode(st->distance, &st->bit);
      if (d < 0 || d > 29) return false;
      const int dist = dbase[d] + int(take(&st->bit, dextra[d]));
      out(0, len, dist);
    }
    return !past(st->bit);
  }
};

resync_point point_of(const slow_state &st) {
  resync_point p;
  std::memset(&p, 0, sizeof p);
  p.bit = st.bit;
  p.mode = resync_mode(st.mode);
  p.final_block = st.final_block;
  p.fixed = st.fixed;
  p.tables_at = st.tables_at;
  p.stored_left = st.stored_left;
  return p;
}

bool same(const resync_point &a, const resync_point &b) {
  if (a.bit != b.bit || a.mode != b.mode) return false;
  if (a.mode == RESYNC_STORED) return a.stored_left == b.stored_left && a.final_block == b.final_block;
  if (a.mode == RESYNC_SYMBOLS)
    return a.final_block == b.final_block && a.fixed == b.fixed && (a.fixed || a.tables_at == b.tables_at);
  return true;
}

// The whole stream from its first block: every state between two steps,
// the bytes each state has behind it, and the block starts.
struct true_parse {
  std::vector<resync_point> points;
  std::vector<uint64_t> produced_at; // bytes decoded before each point
  std::vector<uint64_t> blocks;      // the bit of each block header
  bytes out;
  bool whole = false;
};

true_parse parse_all(const bytes &stream) {
  slow_parse sp(stream);
  slow_state st;
  st.bit = 16;
  true_parse t;
  while (st.mode != RESYNC_DONE) {
    t.points.push_back(point_of(st));
    t.produced_at.push_back(t.out.size());
    if (st.mode == RESYNC_HEADER) t.blocks.push_back(st.bit);
    const bool ok = sp.step(&st, [&](int lit, int len, int dist) {
      if (len == 0) t.out.push_back(uint8_t(lit));
      else for (int i = 0; i < len; ++i) t.out.push_back(t.out[t.out.size() - size_t(dist)]);
    });
    if (!ok) return t;
  }
  t.points.push_back(point_of(st));
  t.produced_at.push_back(t.out.size());
  t.whole = true;
  return t;
}

// From `meet`, with the slow parse: the bytes and flags placed after
// `position` bytes, of which the last `history` are known (`known_end`
// their end) and the rest not.
void slow_place(const bytes &stream, const resync_point &meet, uint64_t position,
                const bytes &history, uint64_t known_end, bytes *values, bytes *flags, bool *ok) {
  slow_parse sp(stream);
  slow_state st;
  if (meet.mode == RESYNC_SYMBOLS && !meet.fixed) {
    st.bit = meet.tables_at;
    ASSERT_TRUE(sp.header(&st));
  } else if (meet.mode == RESYNC_SYMBOLS) {
    st.bit = 0;
    bytes fixed_header = {0x02}; // final=0, fixed
    slow_parse fh(fixed_header);
    ASSERT_TRUE(fh.header(&st));
  }
  st.bit = meet.bit;
  st.mode = meet.mode;
  st.final_block = meet.final_block;
  st.stored_left = meet.stored_left;
  std::vector<uint8_t> all(position, 0), known(position, 0);
  for (size_t i = 0; i < history.size(); ++i) {
    all[known_end - history.size() + i] = history[i];
    known[known_end - history.size() + i] = 1;
  }
  *ok = true;
  while (st.mode != RESYNC_DONE && *ok) {
    *ok = sp.step(&st, [&](int lit, int len, int dist) {
      if (len == 0) {
        all.push_back(uint8_t(lit));
        known.push_back(1);
        return;
      }
      for (int i = 0; i < len; ++i) {
        if (size_t(dist) > all.size()) { *ok = false; return; }
        all.push_back(all[all.size() - size_t(dist)]);
        known.push_back(known[known.size() - size_t(dist)]);
      }
    });
  }
  values->assign(all.begin() + long(position), all.end());
  flags->assign(known.begin() + long(position), known.end());
}

// ---- the decoder under test -----------------------------------------------

size_t read_bytes(void *context, uint64_t at, unsigned char *out, size_t length) {
  const bytes *s = static_cast<const bytes *>(context);
  if (at >= s->size()) return 0;
  const size_t n = std::min(length, size_t(s->size() - at));
  std::memcpy(out, s->data() + at, n);
  return n;
}

void fast_place(const bytes &stream, const resync_found &found, uint64_t position,
                const bytes &history, uint64_t known_end, bytes *values, bytes *flags, bool *failed) {
  resync_source src = {read_bytes, const_cast<bytes *>(&stream), stream.size()};
  resync_decoder *d = resync_decoder_new(&src, &found, position, history.data(), history.size(), known_end);
  ASSERT_NE(d, nullptr);
  const unsigned char *v, *k;
  size_t n;
  while ((n = resync_decoder_pull(d, &v, &k)) > 0) {
    // Taken in uneven pieces, as rows take them.
    const size_t take = std::max<size_t>(1, n * 2 / 3);
    values->insert(values->end(), v, v + take);
    for (size_t i = 0; i < take; ++i) flags->push_back(k == nullptr ? 1 : k[i]);
    resync_decoder_consume(d, take);
  }
  *failed = resync_decoder_failed(d);
  resync_decoder_free(d);
}

bytes test_data(std::mt19937 &rng, size_t n, int kind) {
  bytes b(n);
  for (size_t i = 0; i < n; ++i) {
    if (kind == 0) b[i] = uint8_t(rng());                          // noise
    else if (kind == 1) b[i] = uint8_t((i * 7 + (rng() % 5)) & 0xff); // a ramp with noise
    else b[i] = i > 300 && rng() % 4 != 0 ? b[i - 300 + rng() % 3] : uint8_t(rng() % 16);
  }
  return b;
}

bytes compress(const bytes &in, int level, int strategy) {
  return fx::deflate_stream(in, 15, level, strategy);
}

// Streams of each kind, damaged at places inside a block: every resync
// that takes hold meets on the true parse and places what the slow parse
// places; its known bytes are the stream's own.
TEST(Resync, MeetsOnTheTrueParseAndPlacesWhatTheSlowParsePlaces) {
  std::mt19937 rng(12345);
  const int strategies[] = {Z_DEFAULT_STRATEGY, Z_FILTERED, Z_HUFFMAN_ONLY, Z_RLE, Z_FIXED};
  int held = 0, tried = 0;
  for (int round = 0; round < 60; ++round) {
    const int kind = round % 3;
    const int strategy = strategies[round % 5];
    const int level = 1 + round % 9;
    const bytes data = test_data(rng, 20000 + rng() % 60000, kind);
    const bytes stream = compress(data, level, strategy);
    const true_parse truth = parse_all(stream);
    ASSERT_TRUE(truth.whole);
    ASSERT_EQ(truth.out, data);
    for (int damage = 0; damage < 4; ++damage) {
      SCOPED_TRACE(testing::Message() << "round " << round << " damage " << damage);
      const size_t from = 40 + rng() % (stream.size() - 200);
      const size_t length = 1 + rng() % 600;
      const size_t until = std::min(from + length, stream.size() - 8);
      // The block open at the damage, its header before it.
      uint64_t block = 0, header_end = 0;
      for (size_t i = 0; i + 1 < truth.points.size(); ++i)
        if (truth.points[i].mode == RESYNC_HEADER && truth.points[i].bit <= from * 8) {
          block = truth.points[i].bit;
          header_end = truth.points[i + 1].bit;
        }
      if (header_end > from * 8) continue;
      bytes damaged = stream;
      for (size_t i = from; i < until; ++i) damaged[i] = damage % 2 == 0 ? 0 : uint8_t(rng());
      resync_source src = {read_bytes, &damaged, damaged.size()};
      resync_found found;
      resync_find(&src, block, until * 8, &found);
      ++tried;
      // A true block boundary between the damage and the start: the race
      // may not know the codes there, and nothing is asserted of it.
      bool boundary = false;
      for (uint64_t b : truth.blocks)
        if (b > block && b < until * 8 + 64) boundary = true;
      ASSERT_NE(found.outcome, RESYNC_NO_CODES);
      EXPECT_EQ(found.header_end, header_end);
      if (found.outcome != RESYNC_HELD) continue;
      // Where the race met is a state of the true parse.
      size_t index = truth.points.size();
      for (size_t i = 0; i < truth.points.size(); ++i)
        if (same(truth.points[i], found.meet)) index = i;
      if (boundary && index == truth.points.size()) continue;
      ASSERT_LT(index, truth.points.size()) << "met off the true parse at bit " << found.meet.bit;
      ++held;
      const uint64_t position = truth.produced_at[index];
      EXPECT_EQ(found.produced, data.size() - position);
      EXPECT_EQ(found.end_bit, truth.points.back().bit);
      // Every start either fails or goes through the meeting point.
      slow_parse sp(damaged);
      // (A stored block's bytes need no race: they stand where its header says.)
      for (int k = 0; k < resync_starts && !found.stored; ++k) {
        slow_state st;
        st.bit = block;
        ASSERT_TRUE(sp.header(&st));
        st.bit = until * 8 + uint64_t(k);
        bool through = false, alive = true;
        while (alive && !through && st.bit <= found.meet.bit) {
          through = same(point_of(st), found.meet);
          if (!through) alive = st.mode != RESYNC_DONE && sp.step(&st, [](int, int, int) {});
        }
        EXPECT_TRUE(through || !alive) << "start " << k << " neither failed nor met";
      }
      // The history: what came before the damage, the last 32 KiB of it.
      uint64_t known_end = 0;
      for (size_t i = 0; i < truth.points.size(); ++i)
        if (truth.points[i].bit <= from * 8) known_end = truth.produced_at[i];
      known_end = std::min(known_end, position);
      const uint64_t hist = std::min<uint64_t>(known_end, 32768);
      const bytes history(data.begin() + long(known_end - hist), data.begin() + long(known_end));
      bytes slow_values, slow_flags, fast_values, fast_flags;
      bool slow_ok, fast_failed;
      slow_place(damaged, found.meet, position, history, known_end, &slow_values, &slow_flags, &slow_ok);
      fast_place(damaged, found, position, history, known_end, &fast_values, &fast_flags, &fast_failed);
      EXPECT_TRUE(slow_ok);
      EXPECT_FALSE(fast_failed);
      ASSERT_EQ(fast_values.size(), slow_values.size());
      EXPECT_TRUE(fast_flags == slow_flags);
      for (size_t i = 0; i < fast_values.size(); ++i) {
        if (slow_flags[i]) {
          ASSERT_EQ(fast_values[i], slow_values[i]) << i;
        }
        if (fast_flags[i]) {
          ASSERT_EQ(fast_values[i], data[position + i]) << "a known byte is wrong at " << i;
        }
      }
    }
  }
  // Most damage inside a block is resynchronised.
  EXPECT_GT(held, tried / 2) << held << " of " << tried;
}

// A stream that ends early, or garbage after the damage: no resync, and
// nothing read past the bytes given.
TEST(Resync, BytesThatDoNotDecodeHoldNothing) {
  std::mt19937 rng(99);
  const bytes data = test_data(rng, 40000, 1);
  const bytes stream = compress(data, 6, Z_DEFAULT_STRATEGY);
  const true_parse truth = parse_all(stream);
  ASSERT_TRUE(truth.whole);
  const size_t mid = stream.size() / 2;
  uint64_t block = 0;
  for (uint64_t b : truth.blocks)
    if (b <= mid * 8) block = b;
  // Cut a little after the damage: the final block never ends.
  bytes cut(stream.begin(), stream.begin() + long(mid + 400));
  for (size_t i = mid; i < mid + 50; ++i) cut[i] = 0;
  resync_source src = {read_bytes, &cut, cut.size()};
  resync_found found;
  resync_find(&src, block, (mid + 50) * 8, &found);
  EXPECT_NE(found.outcome, RESYNC_HELD);
  // Noise after the damage, and a header that is noise.
  for (int trial = 0; trial < 50; ++trial) {
    bytes noise(3000 + rng() % 3000);
    for (uint8_t &b : noise) b = uint8_t(rng());
    resync_source n = {read_bytes, &noise, noise.size()};
    resync_find(&n, 16 + rng() % 64, 800 * 8, &found);
    // Noise may well end a final block somewhere; not where the check
    // value of a stream of this length would start.
    if (found.outcome == RESYNC_HELD) {
      EXPECT_NE((found.end_bit + 7) / 8 + 4, noise.size()) << trial;
    }
  }
}

} // namespace
