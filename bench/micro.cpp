// Micro-benchmarks of the two steps that touch every byte of the image data:
// the zlib check (the bulk check with its code scanner, and the one-byte
// inflate it falls back to) and the CRC pass of the chunk reader.  Each
// drives the real code of chunkwarden_core on the unit tests' records over
// bytes in memory (tests/support/records.h), so that a change to either
// step can be judged alone.  Plain zlib and plain
// stdio loops over the same bytes stand beside them as baselines: the gap
// is the cost of the checker's own per-byte work.
//
// read_chunk, zlib_check and the byte re-reads leave by stop(), a longjmp to
// file::jmpbuf; each call is made under a jump point of its own, and a stop
// fails the benchmark.
#include <benchmark/benchmark.h>

#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <vector>

#include <zlib.h>

#include "chunks/reader.h"
#include "feed/control.h"
#include "ground/chunk.h"
#include "ground/chunk_types.h"
#include "ground/file.h"
#include "ground/global.h"
#include "ground/idat_record.h"
#include "io/byteio.h"
#include "io/crc.h"
#include "io/file.h"
#include "zcheck/advance.h"
#include "zcheck/scan.h"
#include "zcheck/search.h"
#include "zcheck/zlib_record.h"

#include "noise.h"
#include "records.h"

using namespace chunkwarden;

namespace {

using bytes = std::vector<uint8_t>;

// Bytes like filtered photograph rows: small residues around zero, so that
// deflate reaches a photo-like ratio and finds matches all over its window.
bytes residues(size_t n) {
  bytes b(n);
  fx::lcg sequence{12345};
  for (size_t i = 0; i < n; ++i) {
    b[i] = uint8_t(int((sequence.next() >> 16) % 7) - 3);
    if (i % 3001 == 0) b[i] = 1; // a filter byte at the start of each row
  }
  return b;
}

bytes deflate_all(const bytes &in) {
  uLongf size = compressBound(uLong(in.size()));
  bytes out(size);
  if (compress2(out.data(), &size, in.data(), uLong(in.size()), Z_DEFAULT_COMPRESSION) != Z_OK)
    return {};
  out.resize(size);
  return out;
}

constexpr size_t data_size = 1 << 20;

const bytes &raw_data() {
  static const bytes b = residues(data_size);
  return b;
}

const bytes &stream_data() {
  static const bytes b = deflate_all(raw_data());
  return b;
}

// The records of one file, quiet, reading from memory; file_init opens the
// input through the run's opener hook.
struct memfile : fx::records {
  explicit memfile(const bytes &data) {
    g.opt.quiet = 2;
    open(data);
    f.feed.state = STATE_CHUNKS; // past the signature: chunks are read directly
  }

  // The chunk record of a compressed text chunk whose data is the whole
  // content, positioned at its first byte.
  void compressed_chunk() { chunk_at(png_zTXt, uint32_t(input.data.size()), 0); }
};

// zlib_advance over a whole stream: the one-byte inflate step alone.
void BM_zlib_advance(benchmark::State &state) {
  memfile m(stream_data());
  for (auto _ : state) {
    m.compressed_chunk();
    zlib z;
    volatile int rc = -1;
    if (setjmp(m.f.unwind.jmpbuf) == 0 && zlib_init(&z, nullptr, &m.c, 0, 0)) {
      rc = zlib_advance(&z, m.c.chunk_length);
      zlib_end(&z);
    }
    if (rc != ZLIB_STREAM_END) {
      state.SkipWithError("zlib_advance did not reach the end of the stream");
      break;
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data_size));
  state.counters["compressed"] = double(stream_data().size());
}
BENCHMARK(BM_zlib_advance)->Unit(benchmark::kMillisecond);

// The same stream with a bit flipped in its last check value byte: it
// inflates to its end and fails there, which the bulk check finds by
// replaying only the last block one byte at a time.
const bytes &damaged_stream_data() {
  static const bytes b = [] {
    bytes s = stream_data();
    s.back() ^= 0x01;
    return s;
  }();
  return b;
}

// zlib_check on the same stream: one run with the file's window, or with
// --optimize the whole window search; by the bulk check, or by the one-byte
// inflate step alone (reference 1); on the stream as made, or damaged (1).
void BM_zlib_check(benchmark::State &state) {
  const bool damaged = state.range(2) != 0;
  memfile m(damaged ? damaged_stream_data() : stream_data());
  m.g.opt.optimize_zlib = state.range(0) != 0;
  m.g.hooks.reference_engine = state.range(1) != 0;
  for (auto _ : state) {
    m.compressed_chunk();
    volatile int ok = 0;
    if (setjmp(m.f.unwind.jmpbuf) == 0) ok = zlib_check(&m.f, 0, nullptr).usable;
    if (ok == damaged) {
      state.SkipWithError(damaged ? "zlib_check passed a wrong check value" : "zlib_check failed");
      break;
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data_size));
}
BENCHMARK(BM_zlib_check)
    ->ArgNames({"optimize", "reference", "damaged"})
    ->ArgsProduct({{0, 1}, {0, 1}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

int no_more_input(deflate_scan *) { return 0; }

// The code scanner alone over the same deflate data, held in memory.
void BM_deflate_scan(benchmark::State &state) {
  const bytes &in = stream_data();
  std::vector<deflate_scan> scan(1);
  for (auto _ : state) {
    deflate_scan_init(&scan[0], no_more_input, nullptr);
    scan[0].next = in.data() + 2; // after the zlib header
    scan[0].end = in.data() + in.size();
    if (!deflate_scan_run(&scan[0]) || scan[0].produced != data_size) {
      state.SkipWithError("the scan did not reach the end of the data");
      break;
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data_size));
}
BENCHMARK(BM_deflate_scan)->Unit(benchmark::kMillisecond);

// Baseline: zlib inflating the same stream in one call.
void BM_inflate_whole(benchmark::State &state) {
  const bytes &in = stream_data();
  bytes out(data_size);
  for (auto _ : state) {
    uLongf size = uLongf(out.size());
    if (uncompress(out.data(), &size, in.data(), uLong(in.size())) != Z_OK || size != data_size) {
      state.SkipWithError("uncompress failed");
      break;
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data_size));
}
BENCHMARK(BM_inflate_whole)->Unit(benchmark::kMillisecond);

// A PNG chunk stream without the signature: one large private ancillary
// chunk (kept at strip level none) followed by IEND.
bytes big_chunk_stream(size_t length) {
  bytes s;
  auto put32 = [&s](uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) s.push_back(uint8_t(v >> shift));
  };
  const bytes &body = raw_data();
  put32(uint32_t(length));
  const size_t type_at = s.size();
  put32(chunk_type_code("prVt"));
  s.insert(s.end(), body.begin(), body.begin() + long(length));
  put32(uint32_t(crc32(0, s.data() + type_at, uInt(length + 4))));
  put32(0);
  put32(png_IEND);
  put32(uint32_t(crc32(0, reinterpret_cast<const Bytef *>("IEND"), 4)));
  return s;
}

// read_chunk on the large chunk: the CRC pass over its data, the CRC, the
// read-ahead of the next header and the dispatch that keeps the chunk.
void BM_read_chunk(benchmark::State &state) {
  memfile m(big_chunk_stream(data_size));
  read_4(&m.f, &m.f.window.length);
  read_4(&m.f, &m.f.window.type);
  getpos(&m.f);
  const fpos_t start = m.f.window.data_pos;
  for (auto _ : state) {
    m.f.window.length = uint32_t(data_size);
    m.f.window.type = chunk_type_code("prVt");
    m.f.window.data_pos = start;
    m.f.counts.read_count = 8;
    file_setpos(&m.f, &start);
    const int kind = setjmp(m.f.unwind.jmpbuf);
    if (kind == 0) read_chunk(&m.f);
    if (kind != 0 || m.f.feed.chunk == nullptr || m.f.status_code != 0 || m.f.window.type != png_IEND) {
      state.SkipWithError("read_chunk did not pass the chunk cleanly");
      break;
    }
    chunk_end(&m.f.feed.chunk);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data_size));
}
BENCHMARK(BM_read_chunk)->Unit(benchmark::kMillisecond);

// crc_read_many alone: blocks read with fread and zlib's crc32 over each.
void BM_crc_read_many(benchmark::State &state) {
  memfile m(raw_data());
  for (auto _ : state) {
    std::rewind(m.f.in);
    m.f.counts.crc = 0xffffffff;
    if (!crc_read_many(&m.f, uint32_t(data_size))) {
      state.SkipWithError("crc_read_many hit the end");
      break;
    }
    benchmark::DoNotOptimize(m.f.counts.crc);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data_size));
}
BENCHMARK(BM_crc_read_many)->Unit(benchmark::kMillisecond);

// Baselines for the CRC pass: the table step over memory (no I/O), getc
// alone over the same stream, and zlib's crc32.
void BM_crc_one_byte_memory(benchmark::State &state) {
  const bytes &b = raw_data();
  for (auto _ : state) {
    uint32_t crc = 0xffffffff;
    for (uint8_t x : b) crc = crc_one_byte(crc, x);
    benchmark::DoNotOptimize(crc);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data_size));
}
BENCHMARK(BM_crc_one_byte_memory)->Unit(benchmark::kMillisecond);

void BM_getc_only(benchmark::State &state) {
  memfile m(raw_data());
  for (auto _ : state) {
    std::rewind(m.f.in);
    unsigned sum = 0;
    for (size_t i = 0; i < data_size; ++i) sum += unsigned(getc(m.f.in));
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data_size));
}
BENCHMARK(BM_getc_only)->Unit(benchmark::kMillisecond);

void BM_zlib_crc32(benchmark::State &state) {
  const bytes &b = raw_data();
  for (auto _ : state) benchmark::DoNotOptimize(crc32(0, b.data(), uInt(b.size())));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data_size));
}
BENCHMARK(BM_zlib_crc32)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
