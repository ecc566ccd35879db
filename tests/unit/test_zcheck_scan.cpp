// The deflate code scanner on its own: what it finds in streams zlib
// made, and that on any bytes at all it stays inside what it is given.
// Every piece of input lives in a buffer of its own exact size, so that a
// sanitizer build catches a read past any of them.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include <zlib.h>

#include "png_builder.h"

#include "zcheck/scan.h"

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
    bytes in;
    switch (i % 4) {
    case 0: in = noise(1 + r() % 400, r); break;
    case 1: in = base; break;
    case 2: in = fixed; break;
    default: in = stored; break;
    }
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

TEST(DeflateScan, EmptyInputAndAReservedBlockTypeEndTheScan) {
  std::mt19937 r(1);
  EXPECT_EQ(scan_of(bytes{}, r, 1).ok, 0);
  EXPECT_EQ(scan_of(bytes{0x07}, r, 1).ok, 0); // BFINAL 1, BTYPE 3
  EXPECT_EQ(scan_of(bytes{0x03, 0x00}, r, 1).ok, 1); // an empty fixed block
}

} // namespace
