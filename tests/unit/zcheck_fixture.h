// Fixtures of the zlib checker tests: streams made in code and read back
// from memory through the real byte I/O, with the records set up as the
// chunk reader would leave them.
#pragma once
#include <gtest/gtest.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <zlib.h>

#include "noise.h"
#include "png_builder.h"
#include "records.h"

#include "chunks/idat.h"
#include "chunks/stream.h"
#include "feed/control.h"
#include "ground/chunk.h"
#include "ground/codes.h"
#include "ground/file.h"
#include "ground/global.h"
#include "ground/idat_record.h"
#include "io/byteio.h"
#include "io/file.h"
#include "zcheck/advance.h"
#include "zcheck/search.h"
#include "zcheck/zlib_record.h"

namespace zcheck_fixture {

using namespace ::chunkwarden;

using fx::bytes;

using fx::noise;

// `block` random bytes repeated up to `total`: every match deflate finds
// lies `block` bytes back, so the smallest window that decodes it is the
// first of at least `block` bytes.
inline bytes repeated(size_t block, size_t total) {
  bytes one = noise(block, uint32_t(block)), out;
  while (out.size() < total) out.insert(out.end(), one.begin(), one.end());
  out.resize(total);
  return out;
}

inline bytes text_bytes(size_t n) {
  std::string s;
  while (s.size() < n) s += "the quick brown fox jumps over the lazy dog. ";
  s.resize(n);
  return fx::str(s);
}

inline bytes with_dictionary(const bytes &in, const bytes &dict) {
  return fx::deflate_stream(in, 15, 6, Z_DEFAULT_STRATEGY, &dict);
}

// The windows of the runs of the last check, in order: the run's trial
// trace is handed this list.
inline std::vector<int> trials;
inline void record_trial(void *list, int window_bits, int) {
  static_cast<std::vector<int> *>(list)->push_back(window_bits);
}

struct outcome {
  int result;
  bool stopped;
  std::string out, err;
};

// The records of one file as the chunk reader would leave them (records.h):
// the input over the bytes in memory at the stream's first byte, the
// current chunk, and for image data the IDAT record with its list of chunk
// lengths.
struct zfile : fx::records {
  zfile() {
    g.opt.errors = 1;
    trials.clear();
    g.hooks.trial_trace = record_trial;
    g.hooks.context = &trials;
  }

  // A text chunk's data alone in the file, positioned at `offset`.
  void text_chunk(const std::string &type, const bytes &data, uint32_t offset = 0) {
    ASSERT_EQ(open(data), 0);
    ASSERT_TRUE(chunk_at(fx::type_code(type), uint32_t(data.size()), long(offset)));
  }

  // Real IDAT chunks back to back; the file is positioned at the first
  // chunk's data.
  void idat_chunks(const std::vector<bytes> &pieces) {
    fx::png p = fx::png::without_signature();
    for (auto &piece : pieces) p.chunk("IDAT", piece);
    ASSERT_EQ(open(p.data), 0);
    ASSERT_TRUE(chunk_at(fx::type_code("IDAT"), uint32_t(pieces.at(0).size()), 8));
    std::vector<uint32_t> sizes;
    for (auto &piece : pieces) sizes.push_back(uint32_t(piece.size()));
    idat_run(sizes);
  }

  void idat_stream(const bytes &stream, const std::vector<size_t> &sizes) {
    std::vector<bytes> pieces;
    size_t at = 0;
    for (size_t i = 0; i < sizes.size(); ++i) {
      size_t n = i + 1 == sizes.size() ? stream.size() - at : sizes[i];
      pieces.emplace_back(stream.begin() + long(at), stream.begin() + long(at + n));
      at += n;
    }
    idat_chunks(pieces);
  }

  template <class Call> outcome capture(Call call) {
    volatile int result = -1;
    std::fflush(stdout);
    std::fflush(stderr);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const bool stopped = caught([&] { result = call(); }) != 0;
    std::fflush(stdout);
    std::fflush(stderr);
    outcome o;
    o.out = testing::internal::GetCapturedStdout();
    o.err = testing::internal::GetCapturedStderr();
    o.result = result;
    o.stopped = stopped;
    return o;
  }

  outcome check(uint32_t offset = 0) {
    return capture([&] { return check_zlib_stream(&f, offset); });
  }

  std::string line(const std::string &fields) const { return fields + " " + path + "\n"; }

  std::vector<uint32_t> lengths() const {
    std::vector<uint32_t> out;
    IDAT_cursor cur;
    IDAT_cursor_init(&cur, idat.idat_list_head, idat.idat_list_tail);
    while (IDAT_cursor_next(&cur)) out.push_back(cur.length);
    return out;
  }
};

inline std::string n(size_t v) { return std::to_string(v); }

} // namespace zcheck_fixture
