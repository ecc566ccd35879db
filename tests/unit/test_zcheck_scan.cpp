// The deflate code scanner on its own: what it finds in streams zlib
// made, and that on any bytes at all it stays inside what it is given.
// Every piece of input lives in a buffer of its own exact size, so that a
// sanitizer build catches a read past any of them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include <zlib.h>

#include "png_builder.h"

#include "zcheck/scan.h"

using namespace chunkwarden;

namespace {

using fx::bytes;

// The input cut into pieces handed out one per refill.
struct pieces {
  std::vector<std::unique_ptr<unsigned char[]>> data;
  std::vector<size_t> sizes;
  size_t next = 0;
};

int next_piece(deflate_scan *scan) {
  pieces *p = static_cast<pieces *>(scan->source);
  if (p->next == p->data.size()) return 0;
  scan->next = p->data[p->next].get();
  scan->end = scan->next + p->sizes[p->next];
  ++p->next;
  return 1;
}

pieces cut(const bytes &in, std::mt19937 &r, size_t largest) {
  pieces p;
  for (size_t at = 0; at < in.size();) {
    const size_t n = std::min(in.size() - at, 1 + size_t(r() % largest));
    p.data.emplace_back(new unsigned char[n]);
    std::memcpy(p.data.back().get(), in.data() + at, n);
    p.sizes.push_back(n);
    at += n;
  }
  return p;
}

// The scan of raw deflate data, fed in pieces of 1..largest bytes.
struct scan_result {
  int ok;
  uint64_t produced, end_bytes;
  int window;
};

scan_result scan_of(const bytes &deflate_data, std::mt19937 &r, size_t largest) {
  pieces p = cut(deflate_data, r, largest);
  auto scan = std::make_unique<deflate_scan>();
  deflate_scan_init(scan.get(), next_piece, &p);
  const int ok = deflate_scan_run(scan.get());
  return {ok, scan->produced, scan->end_bytes, scan->window};
}

bytes raw_deflate(const bytes &in, int level, int strategy) {
  return fx::deflate_stream(in, -15, level, strategy);
}

bytes noise(size_t n, std::mt19937 &r) {
  bytes b(n);
  for (auto &x : b) x = uint8_t(r());
  return b;
}

// `block` random bytes repeated: every match lies `block` bytes back.
bytes repeated(size_t block, size_t total, std::mt19937 &r) {
  bytes one = noise(block, r), out;
  while (out.size() < total) out.insert(out.end(), one.begin(), one.end());
  out.resize(total);
  return out;
}

TEST(DeflateScan, FindsTheEndTheSizeAndTheLargestWindowOfZlibsStreams) {
  std::mt19937 r(7);
  const int strategies[] = {Z_DEFAULT_STRATEGY, Z_FILTERED, Z_HUFFMAN_ONLY, Z_RLE, Z_FIXED};
  for (int level = 0; level <= 9; ++level) {
    for (int strategy : strategies) {
      for (size_t block : {1, 100, 256, 257, 1000, 3000, 20000}) {
        const bytes data = repeated(block, 3 * block + 500 + r() % 3000, r);
        const bytes d = raw_deflate(data, level, strategy);
        const scan_result s = scan_of(d, r, 1 + r() % 5000);
        SCOPED_TRACE("level " + std::to_string(level) + " strategy " + std::to_string(strategy) +
                     " block " + std::to_string(block));
        ASSERT_EQ(s.ok, 1);
        EXPECT_EQ(s.produced, data.size());
        EXPECT_EQ(s.end_bytes, d.size());
        // Matches reach `block` back or a few times that (RLE: 1 back;
        // Huffman-only: none; level 0 stores).  The exact window is
        // held to the one-byte inflate step in the bulk check's tests.
        auto window_of = [](size_t distance) {
          int w = 8;
          while (w < 15 && (size_t(1) << w) < distance) ++w;
          return w;
        };
        if (level > 0 && strategy != Z_HUFFMAN_ONLY && strategy != Z_RLE) {
          EXPECT_GE(s.window, window_of(block));
          EXPECT_LE(s.window, window_of(data.size()));
        } else {
          EXPECT_EQ(s.window, 8);
        }
      }
    }
  }
}

TEST(DeflateScan, StaysInsideItsInputOnAnyBytes) {
  std::mt19937 r(11);
  const bytes base = raw_deflate(repeated(700, 9000, r), 6, Z_DEFAULT_STRATEGY);
  const bytes fixed = raw_deflate(repeated(40, 2000, r), 9, Z_FIXED);
  const bytes stored = raw_deflate(noise(3000, r), 0, Z_DEFAULT_STRATEGY);
  int complete = 0;
  for (int i = 0; i < 20000; ++i) {
    const bytes *const streams[] = {nullptr, &base, &fixed, &stored};
    bytes in = i % 4 == 0 ? noise(1 + r() % 400, r) : *streams[i % 4];
    if (i % 4 != 0) {
      // Flipped bits, then sometimes a cut.
      for (int k = 1 + int(r() % 4); k > 0; --k) in[r() % in.size()] ^= uint8_t(1u << (r() % 8));
      if (r() % 3 == 0) in.resize(r() % in.size());
    }
    const scan_result s = scan_of(in, r, 1 + r() % 64);
    EXPECT_LE(s.end_bytes, in.size());
    EXPECT_GE(s.window, 8);
    EXPECT_LE(s.window, 15);
    complete += s.ok;
  }
  // Some damaged streams still decode: the damage must be reached both ways.
  EXPECT_GT(complete, 0);
  EXPECT_LT(complete, 20000);
}

// Everything a scan leaves, to hold scans of the same bytes cut
// differently to each other.
struct full_result {
  int ok;
  uint64_t produced, end_bytes, stop_bits;
  int window;
  bool drained;
  std::vector<uint64_t> far_bytes, far_produced;
  bool operator==(const full_result &o) const {
    return ok == o.ok && produced == o.produced && end_bytes == o.end_bytes &&
           stop_bits == o.stop_bits && window == o.window && drained == o.drained &&
           far_bytes == o.far_bytes && far_produced == o.far_produced;
  }
};

void PrintTo(const full_result &f, std::ostream *os) {
  *os << "ok " << f.ok << " produced " << f.produced << " end " << f.end_bytes << " stop "
      << f.stop_bits << " window " << f.window << (f.drained ? " drained" : "") << " far:";
  for (size_t i = 0; i < f.far_bytes.size(); ++i)
    *os << ' ' << f.far_bytes[i] << '/' << f.far_produced[i];
}

full_result full_scan_of(pieces p) {
  auto scan = std::make_unique<deflate_scan>();
  deflate_scan_init(scan.get(), next_piece, &p);
  full_result f;
  f.ok = deflate_scan_run(scan.get());
  f.produced = scan->produced;
  f.end_bytes = scan->end_bytes;
  f.stop_bits = scan->stop_bits;
  f.window = scan->window;
  f.drained = scan->drained;
  f.far_bytes.assign(scan->far_bytes, scan->far_bytes + 7);
  f.far_produced.assign(scan->far_produced, scan->far_produced + 7);
  return f;
}

// Raw deflate data of many blocks of every kind: each part of `in` at
// another level and strategy (stored, fixed and dynamic blocks), each
// block of at most 128 codes (memory level 1).
bytes mixed_blocks(const bytes &in, std::mt19937 &r) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, -15, 1, Z_DEFAULT_STRATEGY), Z_OK);
  bytes out(in.size() * 2 + 1000);
  z.next_out = out.data();
  z.avail_out = uInt(out.size());
  const int strategies[] = {Z_DEFAULT_STRATEGY, Z_FILTERED, Z_FIXED, Z_RLE};
  for (size_t at = 0; at < in.size();) {
    EXPECT_EQ(deflateParams(&z, int(r() % 10), strategies[r() % 4]), Z_OK);
    const size_t n = std::min(in.size() - at, size_t(1 + r() % 5000));
    z.next_in = const_cast<unsigned char *>(in.data() + at);
    z.avail_in = uInt(n);
    EXPECT_EQ(deflate(&z, Z_NO_FLUSH), Z_OK);
    at += n;
  }
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// The scan takes the codes of eight bytes or more of input at once, and
// those of the last few bytes of each piece one field at a time: both
// roads give the same results to the bit, on whole streams and on damaged
// ones, wherever the input is cut.  One-byte pieces take the second road
// alone.
TEST(DeflateScan, AnyCutOfTheInputGivesTheSameResults) {
  std::mt19937 r(1951);
  int damaged = 0, far = 0;
  for (int i = 0; i < 1500; ++i) {
    const size_t block = size_t(1) << (4 + r() % 12);
    bytes in = mixed_blocks(repeated(block, 2 * block + r() % 20000, r), r);
    if (i % 3 != 0) {
      // Flipped bits, then sometimes a cut.
      for (int k = 1 + int(r() % 6); k > 0; --k) in[r() % in.size()] ^= uint8_t(1u << (r() % 8));
      if (r() % 3 == 0) in.resize(r() % in.size());
    }
    // After the data, what follows it in a zlib stream (the check value)
    // and more, which the scan may read ahead into.
    for (int k = int(r() % 10); k > 0; --k) in.push_back(uint8_t(r()));
    const full_result one_byte = full_scan_of(cut(in, r, 1));
    const full_result whole = full_scan_of(cut(in, r, in.size() + 1));
    const full_result pieces = full_scan_of(cut(in, r, 1 + r() % 300));
    EXPECT_EQ(whole, one_byte) << "case " << i;
    EXPECT_EQ(pieces, one_byte) << "case " << i;
    damaged += one_byte.ok == 0 && !one_byte.drained;
    far += one_byte.window > 8;
  }
  // Around the end of whole streams, where reading ahead meets the end of
  // the input: each of the last bytes cut, and each count of bytes after.
  for (int i = 0; i < 200; ++i) {
    const size_t block = size_t(1) << (4 + r() % 10);
    const bytes data = mixed_blocks(repeated(block, block + r() % 3000, r), r);
    for (int change = -12; change <= 12; ++change) {
      bytes in = data;
      if (change < 0) in.resize(in.size() - std::min(in.size(), size_t(-change)));
      for (int k = 0; k < change; ++k) in.push_back(uint8_t(r()));
      EXPECT_EQ(full_scan_of(cut(in, r, in.size() + 1)), full_scan_of(cut(in, r, 1)))
          << "case " << i << ", " << change << " bytes at the end";
    }
  }
  // Refusals well inside the input, and matches beyond the smallest
  // windows, both reached often.
  EXPECT_GT(damaged, 30);
  EXPECT_GT(far, 300);
}

// ---- The room of the decoding tables --------------------------------------

// The most sub-table entries any complete code needs in the scanner's
// layout, found by trying every count of codes per length.  The codes of a
// canonical code take the code space from the left in order of length, so
// a primary entry's sub-table is as large as the code that closes it needs.
// most(L, left, k): the most entries still to come with `left` free codes
// of length L and k symbols still to place at greater lengths.
struct table_room {
  static constexpr int NONE = -1;
  int symbols, root_bits;
  std::vector<int> most;
  int &at(int len, int left, int k) {
    const size_t row = size_t(len) * size_t(symbols / 2 + 1) + size_t(left);
    return most[row * size_t(symbols + 1) + size_t(k)];
  }

  // Sub-table entries closed by `c` codes of length `len` with `left`
  // free codes of that length before them.
  int closed(int len, int left, int c) const {
    if (len <= root_bits) return 0;
    const long per_entry = 1L << (len - root_bits);
    const long used = (1L << len) - left;
    return int((used % per_entry + c) / per_entry * per_entry);
  }

  table_room(int n, int root) : symbols(n), root_bits(root) {
    // A complete code has at least twice as many symbols to come as free
    // codes of a length, so `left` stays at or below n / 2.
    most.assign(16 * size_t(n / 2 + 1) * size_t(n + 1), NONE);
    at(15, 0, 0) = 0;
    for (int len = 14; len >= 0; --len)
      for (int left = 0; left <= n / 2; ++left)
        for (int k = 0; k <= n; ++k) {
          int best = NONE;
          for (int c = 0; c <= std::min(k, 2 * left); ++c) {
            if (2 * left - c > n / 2) continue;
            const int rest = at(len + 1, 2 * left - c, k - c);
            if (rest != NONE) best = std::max(best, rest + closed(len + 1, 2 * left, c));
          }
          at(len, left, k) = best;
        }
  }

  // The primary table and the most sub-table entries of a complete code
  // of k symbols.
  int entries(int k) { return (1 << root_bits) + at(0, 1, k); }

  // Code lengths of k symbols that need entries(k).
  std::vector<uint8_t> largest(int k) {
    std::vector<uint8_t> lengths;
    int left = 1;
    for (int len = 0; len < 15; ++len) {
      int c = std::min(k, 2 * left);
      for (; c >= 0; --c) {
        const int next = 2 * left - c;
        const int rest = next <= symbols / 2 ? at(len + 1, next, k - c) : NONE;
        if (rest != NONE && rest + closed(len + 1, 2 * left, c) == at(len, left, k)) break;
      }
      EXPECT_GE(c, 0);
      if (c < 0) break;
      lengths.insert(lengths.end(), size_t(c), uint8_t(len + 1));
      left = 2 * left - c;
      k -= c;
    }
    return lengths;
  }
};

TEST(DeflateScan, TableRoomIsTheMostAnyCompleteCodeNeeds) {
  table_room lit(288, SCAN_LIT_BITS), dist(32, SCAN_DIST_BITS);
  int most_lit = 0, most_dist = 0;
  for (int k = 2; k <= 288; ++k) most_lit = std::max(most_lit, lit.entries(k));
  for (int k = 2; k <= 32; ++k) most_dist = std::max(most_dist, dist.entries(k));
  EXPECT_EQ(most_lit, SCAN_LIT_SIZE);
  EXPECT_EQ(most_dist, SCAN_DIST_SIZE);
  EXPECT_EQ(lit.entries(288), SCAN_LIT_SIZE);
  EXPECT_EQ(dist.entries(32), SCAN_DIST_SIZE);
  // The most a dynamic block can send: 286 and 30 codes.
  EXPECT_EQ(lit.entries(286), 1332);
  EXPECT_EQ(dist.entries(30), 400);
}

// ---- Dynamic blocks written bit by bit ------------------------------------

struct bit_writer {
  bytes out;
  unsigned acc = 0, n = 0;
  void bits(unsigned value, unsigned count) { // fields: least significant bit first
    for (unsigned i = 0; i < count; ++i) put((value >> i) & 1);
  }
  void code(unsigned value, unsigned count) { // Huffman codes: most significant first
    for (unsigned i = count; i-- > 0;) put((value >> i) & 1);
  }
  void put(unsigned bit) {
    acc |= bit << n;
    if (++n == 8) flush();
  }
  void flush() {
    if (n) out.push_back(uint8_t(acc));
    acc = n = 0;
  }
};

// The canonical codes of a set of code lengths.
std::vector<unsigned> canonical(const std::vector<uint8_t> &lengths) {
  unsigned count[16] = {0}, next[16] = {0};
  for (uint8_t len : lengths) ++count[len];
  count[0] = 0;
  unsigned code = 0;
  for (int len = 1; len <= 15; ++len) next[len] = code = (code + count[len - 1]) << 1;
  std::vector<unsigned> codes(lengths.size());
  for (size_t s = 0; s < lengths.size(); ++s)
    if (lengths[s]) codes[s] = next[lengths[s]]++;
  return codes;
}

// Deflate's lengths and distances: the extra bits of each code.
constexpr uint8_t length_extra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                      2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr uint8_t dist_extra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                    6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

// One final dynamic block with the given literal/length and distance code
// lengths (their counts go into HLIT and HDIST as they are).  The code
// length code gives lengths 0..15 four bits each.  The data: every
// literal that has a code, then literals up to more than 32K, then every
// length code with every distance code, then the end of the block.
bytes dynamic_block(const std::vector<uint8_t> &lit, const std::vector<uint8_t> &dist,
                    std::mt19937 &r) {
  static constexpr uint8_t order[19] = {16, 17, 18, 0,  8, 7,  9, 6,  10, 5,
                                        11, 4,  12, 3, 13, 2, 14, 1, 15};
  bit_writer w;
  w.bits(1, 1); // BFINAL
  w.bits(2, 2); // BTYPE 10: dynamic codes
  w.bits(unsigned(lit.size() - 257), 5);
  w.bits(unsigned(dist.size() - 1), 5);
  w.bits(19 - 4, 4);
  for (uint8_t symbol : order) w.bits(symbol < 16 ? 4 : 0, 3);
  for (uint8_t len : lit) w.code(len, 4);
  for (uint8_t len : dist) w.code(len, 4);

  const std::vector<unsigned> lit_code = canonical(lit), dist_code = canonical(dist);
  std::vector<unsigned> literals;
  for (unsigned s = 0; s < 256; ++s)
    if (lit[s]) literals.push_back(s);
  auto literal = [&](unsigned s) { w.code(lit_code[s], lit[s]); };
  for (unsigned s : literals) literal(s);
  for (int i = 0; i < 33000; ++i) literal(literals[r() % literals.size()]);
  for (unsigned l = 0; l < 29 && 257 + l < lit.size(); ++l) {
    if (!lit[257 + l]) continue;
    for (unsigned d = 0; d < 30 && d < dist.size(); ++d) {
      if (!dist[d]) continue;
      w.code(lit_code[257 + l], lit[257 + l]);
      w.bits(r(), length_extra[l]);
      w.code(dist_code[d], dist[d]);
      w.bits(d == 29 ? 8191 : r(), dist_extra[d]); // distance 32768 once at least
    }
  }
  literal(256);
  w.flush();
  return w.out;
}

// What inflate makes of raw deflate data: Z_STREAM_END, or the error.
struct inflate_result {
  int rc;
  uint64_t produced, used;
};

inflate_result inflate_raw(const bytes &in) {
  z_stream z;
  std::memset(&z, 0, sizeof z);
  EXPECT_EQ(inflateInit2(&z, -15), Z_OK);
  std::vector<unsigned char> out(1 << 16);
  z.next_in = const_cast<Bytef *>(in.data());
  z.avail_in = uInt(in.size());
  int rc;
  do {
    z.next_out = out.data();
    z.avail_out = uInt(out.size());
    rc = inflate(&z, Z_NO_FLUSH);
  } while (rc == Z_OK);
  const inflate_result result = {rc, z.total_out, z.total_in};
  inflateEnd(&z);
  return result;
}

// Lengths in a fixed random order over the symbols.
std::vector<uint8_t> shuffled(std::vector<uint8_t> lengths, std::mt19937 &r) {
  std::shuffle(lengths.begin(), lengths.end(), r);
  return lengths;
}

TEST(DeflateScan, DecodesTheLargestCodesADynamicBlockCanSendAsInflateDoes) {
  std::mt19937 r(16);
  table_room lit(288, SCAN_LIT_BITS), dist(32, SCAN_DIST_BITS);
  for (int round = 0; round < 4; ++round) {
    const std::vector<uint8_t> lit_lengths = shuffled(lit.largest(286), r);
    const std::vector<uint8_t> dist_lengths = shuffled(dist.largest(30), r);
    ASSERT_EQ(*std::max_element(lit_lengths.begin(), lit_lengths.end()), 15);
    ASSERT_EQ(*std::max_element(dist_lengths.begin(), dist_lengths.end()), 15);
    const bytes d = dynamic_block(lit_lengths, dist_lengths, r);
    const inflate_result want = inflate_raw(d);
    ASSERT_EQ(want.rc, Z_STREAM_END);
    ASSERT_EQ(want.used, d.size());
    const scan_result s = scan_of(d, r, 1 + r() % 3000);
    EXPECT_EQ(s.ok, 1);
    EXPECT_EQ(s.produced, want.produced);
    EXPECT_EQ(s.end_bytes, d.size());
    EXPECT_EQ(s.window, 15);
  }
}

TEST(DeflateScan, RefusesAs288And32CodesAsInflateDoes) {
  std::mt19937 r(288);
  table_room lit(288, SCAN_LIT_BITS), dist(32, SCAN_DIST_BITS);
  const std::vector<uint8_t> lit_lengths = shuffled(lit.largest(288), r);
  const std::vector<uint8_t> dist_lengths = shuffled(dist.largest(32), r);
  const std::vector<uint8_t> lit_286 = shuffled(lit.largest(286), r);
  const std::vector<uint8_t> dist_30 = shuffled(dist.largest(30), r);
  for (const bytes &d : {dynamic_block(lit_lengths, dist_30, r),
                         dynamic_block(lit_286, dist_lengths, r),
                         dynamic_block(lit_lengths, dist_lengths, r)}) {
    EXPECT_EQ(inflate_raw(d).rc, Z_DATA_ERROR);
    EXPECT_EQ(scan_of(d, r, 1 + r() % 3000).ok, 0);
  }
}

// An incomplete code may want more room than any complete one; inflate
// refuses it, and the scan ends so that the one-byte step decides.
TEST(DeflateScan, AnIncompleteCodeBeyondTheRoomEndsTheScanAsInflateRefusesIt) {
  std::mt19937 r(5);
  // Literal/length: one primary entry with codes of 11 to 15 bits, then
  // 15-bit codes over nine more: 1024 + 10 * 32 entries.
  std::vector<uint8_t> lit_incomplete(286, 15);
  for (int i = 0; i < 4; ++i) lit_incomplete[size_t(i)] = uint8_t(11 + i);
  // Distance: one primary entry with codes of 9 to 15 bits, then 15-bit
  // codes into one more: 256 + 2 * 128 entries.
  std::vector<uint8_t> dist_incomplete(30, 15);
  for (int i = 0; i < 6; ++i) dist_incomplete[size_t(i)] = uint8_t(9 + i);
  table_room lit(288, SCAN_LIT_BITS), dist(32, SCAN_DIST_BITS);
  const std::vector<uint8_t> lit_complete = lit.largest(286), dist_complete = dist.largest(30);
  for (const bytes &d : {dynamic_block(lit_incomplete, dist_complete, r),
                         dynamic_block(lit_complete, dist_incomplete, r)}) {
    EXPECT_EQ(inflate_raw(d).rc, Z_DATA_ERROR);
    EXPECT_EQ(scan_of(d, r, 1 + r() % 3000).ok, 0);
  }
}

// Distance codes 30 and 31 have codes in a fixed block but no distance:
// the scan takes the code and stops after it, on either road.  A stored
// block of 0..40 bytes first moves the code across the input.
TEST(DeflateScan, AFixedDistanceCodeWithoutADistanceIsTakenThenRefused) {
  std::mt19937 r(30);
  for (unsigned code : {30u, 31u})
    for (unsigned stored = 0; stored <= 40; ++stored) {
      const unsigned literals = r() % 5;
      bit_writer w;
      w.bits(0, 3); // a stored block, not the last
      w.flush();
      w.bits(stored, 16);
      w.bits(~stored & 0xffff, 16);
      for (unsigned i = 0; i < stored; ++i) w.bits(r() & 0xff, 8);
      w.bits(1, 1); // the last block, fixed codes
      w.bits(1, 2);
      for (unsigned i = 0; i < literals; ++i) w.code(0x30 + r() % 144, 8);
      w.code(1, 7);    // length symbol 257: 3 bytes
      w.code(code, 5); // the distance code
      for (int i = 0; i < 16; ++i) w.bits(r() & 0xff, 8);
      w.flush();
      const uint64_t stop = 8 * (5 + stored) + 3 + 8 * literals + 7 + 5;
      SCOPED_TRACE("code " + std::to_string(code) + " after " + std::to_string(stored));
      const full_result whole = full_scan_of(cut(w.out, r, w.out.size() + 1));
      EXPECT_EQ(whole.ok, 0);
      EXPECT_EQ(whole.stop_bits, stop);
      EXPECT_EQ(whole.produced, stored + literals);
      EXPECT_EQ(full_scan_of(cut(w.out, r, 1)), whole);
    }
}

TEST(DeflateScan, EmptyInputAndAReservedBlockTypeEndTheScan) {
  std::mt19937 r(1);
  EXPECT_EQ(scan_of(bytes{}, r, 1).ok, 0);
  EXPECT_EQ(scan_of(bytes{0x07}, r, 1).ok, 0); // BFINAL 1, BTYPE 3
  EXPECT_EQ(scan_of(bytes{0x03, 0x00}, r, 1).ok, 1); // an empty fixed block
}

} // namespace
