// The bulk zlib check against the one-byte inflate step: on every stream,
// valid or not, the two give the same result, summary line, messages,
// trials, status bits, chunk counts, header rewrite and IDAT list cut.
#include "zcheck_fixture.h"

#include <algorithm>
#include <cstring>
#include <random>
#include <sstream>

#include "failing_stream.h"
#include "io/byteio.h"
#include "zcheck/bulk.h"
#include "zcheck/search.h"

using namespace chunkwarden;

namespace {

using namespace zcheck_fixture;

// What one check leaves behind, with the temporary path taken out.
struct result_of_check {
  int result;
  bool stopped;
  std::string out, err;
  std::vector<int> tried;
  int32_t status;
  std::vector<uint16_t> compressed, uncompressed;
  uint32_t rewrite_offset;
  int rewrite_length;
  uint8_t rewrite[2];
  uint32_t chunk_length;
  std::vector<uint32_t> lengths;

  bool operator==(const result_of_check &o) const {
    return result == o.result && stopped == o.stopped && out == o.out && err == o.err &&
           tried == o.tried && status == o.status && compressed == o.compressed &&
           uncompressed == o.uncompressed && rewrite_offset == o.rewrite_offset &&
           rewrite_length == o.rewrite_length &&
           (rewrite_length == 0 || (rewrite[0] == o.rewrite[0] && rewrite[1] == o.rewrite[1])) &&
           chunk_length == o.chunk_length && lengths == o.lengths;
  }
};

std::string without(std::string s, const std::string &path) {
  for (size_t at; (at = s.find(path)) != std::string::npos;) s.replace(at, path.size(), "PIC");
  return s;
}

void PrintTo(const result_of_check &r, std::ostream *os) {
  *os << "result " << r.result << (r.stopped ? " stopped" : "") << " status " << r.status
      << "\n  out: " << r.out << "  err: " << r.err << "  tried:";
  for (int t : r.tried) *os << ' ' << t;
  *os << "\n  counts:";
  for (auto d : r.compressed) *os << ' ' << d;
  *os << " /";
  for (auto d : r.uncompressed) *os << ' ' << d;
  *os << "\n  rewrite " << r.rewrite_offset << '+' << r.rewrite_length << " chunk_length "
      << r.chunk_length << " lengths:";
  for (auto l : r.lengths) *os << ' ' << l;
}

// A stream and where it lies: inside one chunk after `offset` other bytes,
// or cut into IDAT chunks of the given sizes (the last takes the rest).
struct placed_stream {
  std::string what;
  bytes stream;
  bool idat = false;
  uint32_t offset = 0;
  std::vector<size_t> sizes;
  bool optimize = false;
  bool errors = false;
};

// The records' input at offsets, as a bulk_reader reads it.
ssize_t read_memory(void *context, void *buffer, size_t length, int64_t offset) {
  const bytes &data = *static_cast<const bytes *>(context);
  if (offset < 0 || size_t(offset) >= data.size()) return 0;
  const size_t n = std::min(length, data.size() - size_t(offset));
  std::memcpy(buffer, data.data() + offset, n);
  return ssize_t(n);
}

// The check of image data when the code scanner has been over it first
// (as before a hand-out beside the decode that did not take place): that
// scan stands in for the one the check would make, when it read the
// whole stream.  *kept: whether it did, and found the stream incomplete.
result_of_check check_with(const placed_stream &p, bool reference, bool scan_first = false,
                           bool *kept = nullptr);

result_of_check check_with(const placed_stream &p, bool reference, bool scan_first, bool *kept) {
  zfile z;
  z.g.opt.optimize_zlib = p.optimize;
  z.g.opt.errors = p.errors;
  if (p.idat) {
    z.idat_stream(p.stream, p.sizes);
  } else {
    bytes data(p.offset, 'k');
    data.insert(data.end(), p.stream.begin(), p.stream.end());
    z.text_chunk("zTXt", data, p.offset);
  }

  z.g.hooks.reference_engine = reference;
  outcome o;
  if (scan_first) {
    bulk_reader reader{};
    reader.fd = -1;
    reader.read_at = read_memory;
    reader.context = &z.input.data;
    reader.start = read_offset(&z.f);
    zlib_scan_result scan{};
    zlib_scan_alone(&z.f, &z.idat, &z.c, &reader, &scan);
    const zlib_scan_result *given = scan.read_all && !scan.complete ? &scan : nullptr;
    if (kept != nullptr) *kept = given != nullptr;
    o = z.capture([&] {
      const zlib_verdict verdict = zlib_check(&z.f, 0, given);
      zlib_verdict_apply(&z.f, &verdict);
      return int(verdict.usable);
    });
  } else {
    o = z.check(p.offset);
  }

  result_of_check r;
  r.result = o.result;
  r.stopped = o.stopped;
  r.out = without(o.out, z.path);
  r.err = without(o.err, z.path);
  r.tried = trials;
  r.status = z.f.status_code;
  r.compressed.assign(z.c.compressed_bytes, z.c.compressed_bytes + z.c.compressed_digits);
  r.uncompressed.assign(z.c.uncompressed_bytes, z.c.uncompressed_bytes + z.c.uncompressed_digits);
  r.rewrite_offset = z.c.rewrite_offset;
  r.rewrite_length = z.c.rewrite_length;
  r.rewrite[0] = z.c.rewrite_buffer[0];
  r.rewrite[1] = z.c.rewrite_buffer[1];
  r.chunk_length = z.c.chunk_length;
  if (p.idat) r.lengths = z.lengths();
  EXPECT_EQ(z.f.unwind.live_zlib, nullptr);
  return r;
}

// Filtered-image-like bytes: rows that repeat the row above with small
// changes, so that matches reach one row back and further.
bytes image_like(size_t n, size_t row, uint32_t seed) {
  bytes b = noise(row, seed);
  std::minstd_rand r(seed);
  while (b.size() < n) {
    b.push_back(uint8_t(b[b.size() - row] + (r() % 7 == 0 ? r() % 5 : 0)));
  }
  b.resize(n);
  return b;
}

// Damage to a valid stream, named in the case.
enum damage { NONE, FCHECK, ADLER, FLIP, TRUNCATE, EXTRA, METHOD, CINFO, DICTIONARY, NODAMAGE_END };

std::vector<placed_stream> generated_cases(size_t count, uint32_t seed) {
  std::mt19937 r(seed);
  auto pick = [&](size_t n) { return size_t(r() % n); };
  const int strategies[] = {Z_DEFAULT_STRATEGY, Z_FILTERED, Z_HUFFMAN_ONLY, Z_RLE, Z_FIXED};
  const size_t sizes[] = {0, 1, 7, 100, 257, 300, 1000, 4000, 9000, 20000, 40000, 70000};

  std::vector<placed_stream> cases;
  while (cases.size() < count) {
    const size_t n = sizes[pick(std::size(sizes))];
    bytes data;
    std::string kind;
    switch (pick(5)) {
    case 0: data = noise(n, uint32_t(r())); kind = "noise"; break;
    case 1: data = repeated(1 + pick(30000), n); kind = "repeated"; break;
    case 2: data = text_bytes(n); kind = "text"; break;
    case 3: data = image_like(n, 1 + pick(5000), uint32_t(r())); kind = "image"; break;
    default: data = bytes(n, uint8_t(r())); kind = "runs"; break;
    }
    const int window = 8 + int(pick(8));
    const int level = int(pick(10));
    const int strategy = strategies[pick(5)];
    // zlib writes window 8 as 9.
    bytes stream = fx::relabel(fx::deflate_stream(data, window < 9 ? 9 : window, level, strategy), window);
    // Relabelled to any window: smaller ones are too far back.
    const int label = pick(2) ? window : 8 + int(pick(8));
    stream = fx::relabel(stream, label);

    const damage d = pick(3) ? NONE : damage(1 + pick(NODAMAGE_END - 1));
    switch (d) {
    case FCHECK: stream = fx::break_fcheck(stream); break;
    case ADLER: stream.back() ^= 0x10; break;
    case FLIP: stream[2 + pick(stream.size() - 2)] ^= uint8_t(1u << pick(8)); break;
    case TRUNCATE: stream.resize(pick(stream.size())); break;
    case EXTRA: {
      const size_t extra = 1 + pick(40);
      for (size_t i = 0; i < extra; ++i) stream.push_back(uint8_t(r()));
      break;
    }
    case METHOD: stream[0] = uint8_t((stream[0] & 0xf0) | 7); break;
    case CINFO: stream = fx::relabel(stream, 8 + 8 + int(pick(8))); break;
    case DICTIONARY: stream = with_dictionary(data, text_bytes(1 + pick(300))); break;
    default: break;
    }

    placed_stream p;
    std::ostringstream what;
    what << kind << " n=" << n << " window=" << window << " label=" << label << " level=" << level
         << " strategy=" << strategy << " damage=" << int(d);
    p.stream = stream;
    p.idat = pick(2) == 0;
    p.offset = 0;
    p.optimize = pick(2) == 0;
    p.errors = pick(4) != 0;
    if (p.idat) {
      // Pieces of random sizes, one-byte pieces and empty ones among them.
      size_t at = 0;
      const int style = int(pick(3));
      // The fixture's list holds 32 chunks.
      while (at < stream.size() && p.sizes.size() < 28) {
        size_t s = style == 0 ? 1 : style == 1 ? pick(8) : 1 + pick(stream.size());
        s = std::min(s, stream.size() - at);
        p.sizes.push_back(s);
        at += s;
      }
      p.sizes.push_back(0); // the rest
      // More IDAT chunks after the end of the stream, sometimes.
      if (d == NONE && pick(4) == 0) {
        p.sizes.back() = stream.size() - at;
        p.stream.push_back(0x55);
        p.sizes.push_back(0);
        p.sizes.push_back(1);
      }
      what << " idat pieces=" << p.sizes.size();
    } else {
      if (p.stream.empty()) p.stream.push_back(0);
      p.offset = uint32_t(pick(20));
      what << " zTXt offset=" << p.offset;
    }
    what << (p.optimize ? " optimize" : "") << (p.errors ? " errors" : "");
    p.what = what.str();
    cases.push_back(p);
  }
  return cases;
}

TEST(BulkCheck, AgreesWithTheOneByteStepOnGeneratedStreams) {
  const std::vector<placed_stream> cases = generated_cases(1500, 20261221);
  size_t measured = 0;
  for (const placed_stream &p : cases) {
    const result_of_check reference = check_with(p, true);
    const result_of_check bulk = check_with(p, false);
    EXPECT_EQ(bulk, reference) << p.what;
    if (reference.result == 1) ++measured;
  }
  // The set must reach both the look-ups and the fallback.
  EXPECT_GT(measured, cases.size() / 4);
  EXPECT_LT(measured, cases.size());
}

// A scan made before the check, of image data it finds incomplete, stands
// in for the scan of the check's own pass: the same results on generated
// streams, valid and damaged, with --optimize (where every stream is
// scanned).
TEST(BulkCheck, AScanMadeBeforeStandsInForThePassOwnScan) {
  std::vector<placed_stream> cases = generated_cases(1500, 20270102);
  // And each way of failing, around a read block's edge and a mark's.
  size_t i = 0;
  for (size_t at : {size_t(4095), size_t(4097), size_t(16 * 4096 + 1)})
    for (int f = 0; f < fx::FAILURES_END; ++f, ++i) {
      placed_stream p;
      const int label = i % 2 == 0 ? 8 : 15;
      p.stream = fx::failing_stream(fx::failure(f), at, label).stream;
      p.what = "failure " + std::to_string(f) + " at about " + std::to_string(at) + ", label " +
               std::to_string(label);
      p.idat = true;
      p.offset = 0;
      p.sizes = {std::min(at - 3, p.stream.size() - 2), 1, 0};
      p.errors = true;
      cases.push_back(p);
    }
  size_t kept_count = 0;
  for (placed_stream p : cases) {
    if (!p.idat) continue;
    p.optimize = true;
    bool kept = false;
    const result_of_check before = check_with(p, false, true, &kept);
    EXPECT_EQ(before, check_with(p, false)) << p.what;
    if (kept) ++kept_count;
  }
  // Damaged streams whose scan was kept: enough to mean something.
  EXPECT_GT(kept_count, 40u);
}

// Every window of a stream whose matches reach a chosen distance: the
// first run at each label fails or decodes exactly where the one-byte step
// does, at every cut of the data into IDAT chunks.
TEST(BulkCheck, AgreesAtEveryWindowAndEveryLabel) {
  for (size_t block : {200, 256, 257, 600, 1500, 3000, 5000, 9000, 17000, 30000}) {
    const bytes data = repeated(block, 3 * block + 1000);
    const bytes stream = fx::deflate_with(data, 15, 9);
    for (int label = 8; label <= 15; ++label) {
      for (bool optimize : {false, true}) {
        placed_stream p;
        p.what = "block " + std::to_string(block) + " label " + std::to_string(label);
        p.stream = fx::relabel(stream, label);
        p.idat = true;
        p.offset = 0;
        p.sizes = {1, 1, 5, 0, 100};
        p.optimize = optimize;
        p.errors = true;
        EXPECT_EQ(check_with(p, false), check_with(p, true)) << p.what;
      }
    }
  }
}

// The bulk pass over `stream` alone in a zTXt chunk: its result, and the
// measure in *m.
int measured(const bytes &stream, bool optimize, zlib_measure *m) {
  zfile z;
  z.g.opt.optimize_zlib = optimize;
  z.text_chunk("zTXt", stream);
  zlib record;
  EXPECT_EQ(zlib_init(&record, nullptr, &z.c, 0, 0), 1);
  const int valid = zlib_measure_stream(&record, m);
  EXPECT_FALSE(record.mark_live);
  z.g.opt.quiet = 2;
  zlib_end(&record);
  return valid;
}

// Each way of failing with its failure on every byte around the edges of
// the bulk pass's read blocks (4096 bytes) and of its marks (every 16
// blocks), in a chunk and in IDAT chunks cut there, at the stored window
// and after a search.
TEST(BulkCheck, AgreesOnEveryFailureAtEveryBlockEdge) {
  size_t i = 0;
  for (size_t edge : {size_t(4096), size_t(16 * 4096), size_t(17 * 4096)})
    for (size_t at = edge - 5; at <= edge + 5; ++at)
      for (int f = 0; f < fx::FAILURES_END; ++f, ++i) {
        placed_stream p;
        const int label = i % 3 == 0 ? 8 : 15;
        p.stream = fx::failing_stream(fx::failure(f), at, label).stream;
        p.what = "failure " + std::to_string(f) + " at about " + std::to_string(at) + ", label " +
                 std::to_string(label);
        p.idat = i % 2 == 0;
        p.offset = p.idat ? 0 : uint32_t(i % 7);
        if (p.idat) p.sizes = {std::min(at - 1 - i % 3, p.stream.size() - 2), 1, 0, 1, 0};
        p.optimize = i % 4 < 2;
        p.errors = i % 5 != 0;
        EXPECT_EQ(check_with(p, false), check_with(p, true)) << p.what;

        // Found in bulk, every one of them.
        zlib_measure m;
        ASSERT_EQ(measured(p.stream, p.optimize, &m), 1) << p.what;
        EXPECT_EQ(m.failed, f != fx::EXTRA_BYTES) << p.what;
        if (m.failed && fx::failure_messages[f] != nullptr) {
          EXPECT_STREQ(m.fail.msg, fx::failure_messages[f]) << p.what;
        } else if (m.failed) {
          EXPECT_EQ(m.fail.result, ZLIB_OK) << p.what;
        }
      }
}

// The bulk pass describes a plainly valid stream, and a damaged one by
// where and how a run with the 32K window fails; a header it cannot take
// is left to the one-byte step.
TEST(BulkCheck, MeasuresValidStreamsAndFailures) {
  const bytes data = text_bytes(3000);
  const bytes good = fx::deflate_with(data, 15, 9);
  bytes wrong_adler = good;
  wrong_adler.back() ^= 1;
  bytes method = good;
  method[0] = uint8_t((method[0] & 0xf0) | 7);
  bytes truncated(good.begin(), good.end() - 1);
  bytes block_type = good;
  block_type[2] |= 0x06; // BTYPE 3

  constexpr int VALID = 3; // not a ZLIB_* result
  struct measure_case {
    const char *name;
    bytes stream;
    int valid;
    int result;      // VALID, or how the 32K run fails
    const char *msg; // its message
    uint64_t at;     // the failing byte, 1-based; or the bytes when the data runs out
  } cases[] = {
      {"valid", good, 1, VALID, nullptr, 0},
      {"wrong FCHECK", fx::break_fcheck(good), 1, VALID, nullptr, 0},
      {"labelled 8", fx::relabel(good, 8), 1, VALID, nullptr, 0},
      {"wrong Adler-32", wrong_adler, 1, ZLIB_FATAL, "incorrect data check", good.size()},
      {"invalid block type", block_type, 1, ZLIB_FATAL, "invalid block type", 3},
      {"truncated", truncated, 1, ZLIB_OK, nullptr, truncated.size() + 1},
      {"too far back even at 15", fx::too_far_back_always(), 1, ZLIB_TOO_FAR_BACK,
       "invalid distance too far back", 0},
      {"method 7", method, 0, VALID, nullptr, 0},
      {"window field 8", fx::relabel(good, 16), 0, VALID, nullptr, 0},
      {"preset dictionary", with_dictionary(data, text_bytes(50)), 0, VALID, nullptr, 0},
  };
  for (const measure_case &mc : cases) {
    zlib_measure m;
    EXPECT_EQ(measured(mc.stream, true, &m), mc.valid) << mc.name;
    if (mc.valid && mc.result == VALID) {
      EXPECT_FALSE(m.failed) << mc.name;
      EXPECT_EQ(m.stream_bytes, mc.stream.size()) << mc.name;
      EXPECT_EQ(m.output_bytes, data.size()) << mc.name;
      // The text repeats every 45 bytes: every match fits 256 bytes.
      EXPECT_EQ(m.scan_window, 8) << mc.name;
    } else if (mc.valid) {
      EXPECT_TRUE(m.failed) << mc.name;
      EXPECT_EQ(m.fail.result, mc.result) << mc.name;
      if (mc.msg == nullptr) {
        EXPECT_EQ(m.fail.msg, nullptr) << mc.name;
      } else {
        EXPECT_STREQ(m.fail.msg, mc.msg) << mc.name;
      }
      if (mc.at != 0) {
        EXPECT_EQ(m.fail.at, mc.at) << mc.name;
      }
      EXPECT_EQ(m.stream_bytes, mc.stream.size()) << mc.name;
    }
  }
}

} // namespace
