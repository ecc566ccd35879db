// Fixtures of the zlib checker tests: streams made in code, written to a
// temporary file and read back through the real byte I/O, with the records
// set up as the chunk reader would leave them.
#pragma once
#include <gtest/gtest.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>
#include <zlib.h>

#include "png_builder.h"
#include "run.h"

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

using fx::bytes;

// Pseudo-random bytes: incompressible, so deflate finds only the matches
// the fixture builds in on purpose.
inline bytes noise(size_t n, uint32_t seed) {
  bytes b(n);
  for (auto &x : b) {
    seed = seed * 1103515245u + 12345u;
    x = uint8_t(seed >> 16);
  }
  return b;
}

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

inline std::vector<int> trials;
inline void record_trial(int window_bits, int) { trials.push_back(window_bits); }

struct outcome {
  int result;
  bool stopped;
  std::string out, err;
};

// The records of one file set up by hand, as the chunk reader would leave
// them: input open at the stream's first byte, the current chunk, and for
// image data the IDAT record with its list of chunk lengths.
struct zfile {
  std::string dir = fx::temp_dir();
  std::string path = dir + "/pic.png";
  global g{};
  file f{};
  chunk c{};
  IDAT idat{};
  IDAT_list second{}; // a further list node, for lists beyond 16 chunks

  zfile() {
    g.errors = 1;
    trials.clear();
    zlib_trial_trace = record_trial;
  }
  ~zfile() {
    zlib_trial_trace = nullptr;
    if (f.in) std::fclose(f.in);
    std::remove(path.c_str());
    rmdir(dir.c_str());
  }

  void open(const bytes &content, long at) {
    fx::write_file(path, content);
    ASSERT_EQ(file_init(&f, &g, path.c_str(), nullptr, nullptr, nullptr), 0);
    f.chunk = &c;
    ASSERT_EQ(std::fseek(f.in, at, SEEK_SET), 0);
    ASSERT_EQ(std::fgetpos(f.in, &c.chunk_data_pos), 0);
    c.file = &f;
    c.global = &g;
    c.uncompressed_digits = 0;
    c.compressed_digits = 0;
    c.rewrite_offset = 0;
    c.rewrite_length = 0;
  }

  // A text chunk's data alone in the file, positioned at `offset`.
  void text_chunk(const std::string &type, const bytes &data, uint32_t offset = 0) {
    open(data, long(offset));
    c.chunk_type = fx::type_code(type);
    c.chunk_length = uint32_t(data.size());
  }

  // Real IDAT chunks back to back; the file is positioned at the first
  // chunk's data.
  void idat_chunks(const std::vector<bytes> &pieces) {
    fx::png p = fx::png::without_signature();
    for (auto &piece : pieces) p.chunk("IDAT", piece);
    open(p.data, 8);
    c.chunk_type = fx::type_code("IDAT");
    c.chunk_length = uint32_t(pieces.at(0).size());
    g.idat_cache.length = 16;
    g.idat_cache.next = nullptr;
    g.idat_cache.count = 0;
    second.length = 16;
    second.count = 0;
    second.next = nullptr;
    IDAT_list *node = &g.idat_cache;
    for (auto &piece : pieces) {
      if (node->count == node->length) {
        node->next = &second;
        node = &second;
      }
      IDAT_list_slots(node)[node->count++] = uint32_t(piece.size());
    }
    idat.file = &f;
    idat.global = &g;
    idat.idat_list_head = &g.idat_cache;
    idat.idat_list_tail = node;
    f.idat = &idat;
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
    volatile bool stopped = true;
    std::fflush(stdout);
    std::fflush(stderr);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    if (setjmp(f.jmpbuf) == 0) {
      result = call();
      stopped = false;
    }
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
