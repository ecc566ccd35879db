// The zlib checker: one-byte inflate with header repair, the window search,
// the runs over a chunk or over IDAT chunks, and the text-chunk scanners.
// Every stream is made here, written to a temporary file and read back
// through the real byte I/O (zcheck_fixture.h).
#include "chunks/stream.h"
#include "chunks/text.h"
#include "zcheck_fixture.h"

using namespace chunkwarden;

namespace {

using namespace zcheck_fixture;

// ---------------------------------------------------------------------------
// The window search: which windows are tried, in which order, and the line.

struct search_case {
  const char *name;
  bytes data;
  int compress_bits; // window deflate may use
  int label_bits;    // window the header declares
  bool optimize;
  std::vector<int> tried; // every run, the first one included
  bool full_counts;       // the last trial decoded the whole stream
  std::string fields;     // the summary line up to the counts
  int best;               // the window the chunk is passed on with
  int status;
};

void PrintTo(const search_case &sc, std::ostream *os) { *os << sc.name; }

class WindowSearch : public testing::TestWithParam<search_case> {};

TEST_P(WindowSearch, TriesWindowsInBisectionOrderAndReportsTheBest) {
  const search_case &sc = GetParam();
  bytes stream = fx::relabel(fx::deflate_with(sc.data, sc.compress_bits), sc.label_bits);
  zfile z;
  z.g.opt.optimize_zlib = sc.optimize;
  z.idat_stream(stream, {stream.size()});
  outcome o = z.check();

  EXPECT_EQ(o.result, 1);
  EXPECT_EQ(trials, sc.tried);
  EXPECT_EQ(z.f.status_code, sc.status);
  if (sc.full_counts)
    EXPECT_EQ(o.out, z.line(sc.fields + " " + n(stream.size()) + " " + n(sc.data.size())));
  else
    EXPECT_EQ(o.out.rfind(sc.fields + " ", 0), 0u) << o.out;
  EXPECT_EQ(z.f.unwind.live_zlib, nullptr);

  // The chunk carries the header of the best window, with a valid FCHECK
  // and the stored FLEVEL, and the counts of the run that decoded with it.
  EXPECT_EQ(z.c.compressed_digits, 1);
  EXPECT_EQ(z.c.compressed_bytes[0], stream.size());
  EXPECT_EQ(z.c.uncompressed_digits, 1);
  EXPECT_EQ(z.c.uncompressed_bytes[0], sc.data.size());
  if (sc.best != sc.label_bits) {
    EXPECT_EQ(z.c.rewrite_length, 2);
    EXPECT_EQ(z.c.rewrite_offset, 0u);
    EXPECT_EQ(z.c.rewrite_buffer[0], 0x08 | ((sc.best - 8) << 4));
    EXPECT_EQ((z.c.rewrite_buffer[0] * 256 + z.c.rewrite_buffer[1]) % 31, 0);
    EXPECT_EQ(z.c.rewrite_buffer[1] & 0xe0, stream[1] & 0xe0);
  } else {
    EXPECT_EQ(z.c.rewrite_length, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    TrialOrder, WindowSearch,
    testing::Values(
        // optimize, file window 15, large output, smallest working 10
        search_case{"OptimizeLargeOutput", repeated(700, 20000), 15, 15, true, {15, 11, 9, 10},
                    true, "IDAT OPT maximum 15 10", 10, 0},
        // optimize, file window 12 below the output bound: the search starts
        // from the file's window, not from 15
        search_case{"OptimizeFromFileWindow", repeated(700, 20000), 12, 12, true, {12, 10, 9},
                    false, "IDAT OPT maximum 12 10", 10, 0},
        // file window 8, too far back, smallest working 12: the last trial
        // (11) fails, so the counts are those of a partial run
        search_case{"TooFarBackTo12", repeated(3000, 12000), 15, 8, false, {8, 12, 10, 11},
                    false, "IDAT TFB maximum 8 12", 12, TOO_FAR_BACK},
        // a 32K stream labelled 256 bytes: repaired to 15
        search_case{"TooFarBackTo15", repeated(20000, 50000), 15, 8, false, {8, 12, 14, 15},
                    true, "IDAT TFB maximum 8 15", 15, TOO_FAR_BACK},
        // optimize, 300 bytes of output bound the search at 9, and 8 fails
        search_case{"OptimizeBoundedBySize", fx::cat(noise(270, 7), noise(30, 7)), 15, 15, true,
                    {15, 8, 9}, true, "IDAT OPT maximum 15 9", 9, 0},
        // no optimize, good first run, right check bits: nothing more
        search_case{"CleanStream", repeated(20000, 50000), 15, 15, false, {15}, true,
                    "IDAT OK  maximum 15 15", 15, 0}),
    [](const testing::TestParamInfo<search_case> &i) { return std::string(i.param.name); });

// ---------------------------------------------------------------------------
// Streams that cannot be used, and the messages they give.

TEST(ZlibCheck, TooFarBackEvenAt15GivesSkpLineAndZlibError) {
  zfile z;
  z.text_chunk("zTXt", fx::too_far_back_always());
  outcome o = z.check();
  EXPECT_EQ(o.result, 0);
  EXPECT_EQ(trials, (std::vector<int>{15, 15}));
  EXPECT_EQ(o.out, z.line("zTXt SKP supfast 15 Z_DATA_ERROR 5 invalid_distance_too_far_back"));
  EXPECT_EQ(o.err, z.path + ": zTXt: zlib error: -3 (Z_DATA_ERROR) (invalid distance too far back)\n");
  EXPECT_EQ(z.f.status_code, TOO_FAR_BACK);
  EXPECT_EQ(z.c.rewrite_length, 0);
}

TEST(ZlibCheck, TruncatedStreamIsReportedAndRefused) {
  bytes stream = fx::deflate_with(text_bytes(5000), 15, 9);
  stream.resize(stream.size() / 2);
  zfile z;
  z.text_chunk("iCCP", stream);
  outcome o = z.check();
  EXPECT_EQ(o.result, 0);
  EXPECT_EQ(trials, (std::vector<int>{15}));
  EXPECT_EQ(o.out, z.line("iCCP SKP maximum 15 Z_BUF_ERROR " + n(stream.size()) + " [truncated]"));
  EXPECT_EQ(o.err, z.path + ": iCCP: zlib error: -5 (Z_BUF_ERROR) ([truncated])\n");
  EXPECT_EQ(z.f.status_code, 0);
}

TEST(ZlibCheck, StreamEndingBeforeItsFlgShowsFixedFlevel) {
  // Only CMF is there: FLG never arrived, and the FLEVEL word is that of a
  // zero header.
  zfile z;
  z.g.opt.errors = 0;
  z.text_chunk("zTXt", bytes{0x78});
  outcome o = z.check();
  EXPECT_EQ(o.result, 0);
  EXPECT_EQ(o.out, z.line("zTXt SKP supfast 15 Z_BUF_ERROR 1 [truncated]"));
  EXPECT_EQ(o.err, "");
}

TEST(ZlibCheck, PresetDictionaryIsFatal) {
  bytes dict = fx::str("a dictionary of words");
  zfile z;
  z.text_chunk("zTXt", with_dictionary(text_bytes(300), dict));
  outcome o = z.check();
  EXPECT_EQ(o.result, 0);
  EXPECT_EQ(trials, (std::vector<int>{15}));
  // CMF, FLG and the four DICTID bytes are consumed before inflate asks.
  EXPECT_EQ(o.out, z.line("zTXt SKP default 15 Z_NEED_DICT 6 [no_message]"));
  EXPECT_EQ(o.err, z.path + ": zTXt: zlib error: 2 (Z_NEED_DICT) ([no message])\n");
}

TEST(ZlibCheck, CorruptDataIsFatalWithZlibMessage) {
  bytes stream = fx::deflate_with(text_bytes(300), 15, 9);
  stream[2] = 0xff; // block type 3: reserved
  zfile z;
  z.text_chunk("zTXt", stream);
  outcome o = z.check();
  EXPECT_EQ(o.result, 0);
  EXPECT_EQ(o.out, z.line("zTXt SKP maximum 15 Z_DATA_ERROR 3 invalid_block_type"));
  EXPECT_EQ(o.err, z.path + ": zTXt: zlib error: -3 (Z_DATA_ERROR) (invalid block type)\n");
}

TEST(ZlibCheck, QuietSuppressesTheLineButEndsInflate) {
  for (unsigned quiet : {1u, 2u}) {
    zfile z;
    z.g.opt.quiet = quiet;
    z.text_chunk("zTXt", fx::deflate_with(text_bytes(300)));
    outcome o = z.check();
    EXPECT_EQ(o.result, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(z.f.unwind.live_zlib, nullptr);
  }
}

// ---------------------------------------------------------------------------
// Check bits and FLEVEL.

TEST(ZlibCheck, WrongCheckBitsAreSearchedAndRepairedWithoutOptimize) {
  bytes data = text_bytes(200); // output bound: 8 bits
  bytes stream = fx::break_fcheck(fx::deflate_with(data, 15, 6));
  zfile z;
  z.text_chunk("zTXt", stream);
  outcome o = z.check();
  EXPECT_EQ(o.result, 1);
  EXPECT_EQ(trials, (std::vector<int>{15, 8}));
  EXPECT_EQ(o.out, z.line("zTXt CHK default 15 8 " + n(stream.size()) + " 200"));
  // The message, then the repair records of the header: the window the
  // search settled on, and the check bits.
  EXPECT_EQ(o.err, z.path + ": zTXt: zlib checkum\n" + z.path +
                       ": zTXt at offset 0: zlib header: a 32768-byte window, and 256 bytes "
                       "decode the stream: header would be rewritten\n" +
                       z.path + ": zTXt at offset 0: zlib header check bits wrong: header would be rewritten\n");
  EXPECT_EQ(z.f.status_code, 0);
  EXPECT_EQ(z.c.rewrite_length, 2);
  EXPECT_EQ(z.c.rewrite_buffer[0], 0x08);
  EXPECT_EQ((0x08 * 256 + z.c.rewrite_buffer[1]) % 31, 0);
}

TEST(ZlibCheck, WrongCheckBitsNeedARewriteEvenWhenTheWindowStays) {
  // Needs the full 32K window: every trial below 15 fails, so the counts
  // shown are those of the last, failed trial.
  bytes stream = fx::break_fcheck(fx::deflate_with(repeated(20000, 50000), 15, 9));
  zfile z;
  z.g.opt.errors = 0;
  z.text_chunk("zTXt", stream);
  outcome o = z.check();
  EXPECT_EQ(o.result, 1);
  EXPECT_EQ(trials, (std::vector<int>{15, 11, 13, 14}));
  EXPECT_EQ(o.out.rfind("zTXt CHK maximum 15 15 ", 0), 0u) << o.out;
  EXPECT_EQ(z.c.rewrite_length, 2);
  EXPECT_EQ(z.c.rewrite_buffer[0], 0x78);
  EXPECT_EQ(z.c.rewrite_buffer[1], 0xda);
  EXPECT_EQ(z.c.uncompressed_bytes[0], 50000u);
}

TEST(ZlibCheck, FlevelWordFollowsTheCompressionLevel) {
  const struct {
    int level;
    const char *word;
  } cases[] = {{1, "supfast"}, {3, "stdfast"}, {6, "default"}, {9, "maximum"}};
  for (auto &tc : cases) {
    bytes stream = fx::deflate_with(text_bytes(1000), 15, tc.level);
    zfile z;
    z.text_chunk("zTXt", stream);
    outcome o = z.check();
    EXPECT_EQ(o.out, z.line(std::string("zTXt OK  ") + tc.word + " 15 15 " + n(stream.size()) + " 1000"));
  }
}

TEST(ZlibCheck, LargeStreamCountsBeyondOneDigit) {
  bytes data(1u << 20, 0); // a megabyte of zeros: two-digit counts
  bytes stream = fx::deflate_with(data, 15, 9);
  zfile z;
  z.idat_stream(stream, {stream.size()});
  outcome o = z.check();
  EXPECT_EQ(o.result, 1);
  EXPECT_EQ(o.out, z.line("IDAT OK  maximum 15 15 " + n(stream.size()) + " 1048576"));
  EXPECT_EQ(z.c.uncompressed_digits, 2);
}

// ---------------------------------------------------------------------------
// The inflate step on its own: header rewrite and check bits.

struct stepper {
  zfile z;
  struct zlib zl;
  stepper(const bytes &stream, int window_bits) {
    z.text_chunk("zTXt", stream);
    EXPECT_EQ(zlib_init(&zl, nullptr, &z.c, window_bits, 0), 1);
    EXPECT_EQ(z.f.unwind.live_zlib, &zl);
  }
  // One step, with its verdict so far applied to the chunk as the chunk
  // layer would apply it.
  int advance(uint32_t nbytes) {
    const int rc = z.capture([&] { return zlib_advance(&zl, nbytes); }).result;
    zlib_verdict_apply(&z.f, &zl.verdict);
    return rc;
  }
  ~stepper() {
    z.g.opt.quiet = 2;
    zlib_end(&zl);
  }
};

TEST(ZlibAdvance, TrialWindowRewritesCmfAndFcheckWithoutBlamingTheFile) {
  bytes stream = fx::break_fcheck(fx::deflate_with(text_bytes(300), 15, 9));
  stepper s(stream, 9);
  EXPECT_EQ(s.advance(2), ZLIB_OK);
  EXPECT_EQ(s.zl.file_bits, 15);
  EXPECT_EQ(s.zl.header[0], 0x18);
  EXPECT_EQ((0x18 * 256 + s.zl.header[1]) % 31, 0);
  EXPECT_EQ(s.zl.header[1] & 0xe0, stream[1] & 0xe0);
  EXPECT_EQ(s.zl.cksum, 0);
  EXPECT_EQ(s.zl.state, 2);
}

TEST(ZlibAdvance, WrongCheckInTheFilesOwnWindowSetsCksum) {
  bytes stream = fx::break_fcheck(fx::deflate_with(text_bytes(300), 15, 9));
  stepper s(stream, 0);
  EXPECT_EQ(s.advance(1), ZLIB_OK);
  EXPECT_EQ(s.zl.state, 1);
  EXPECT_EQ(s.zl.window_bits, 15);
  EXPECT_EQ(s.advance(0), ZLIB_OK); // nothing read, nothing counted
  EXPECT_EQ(s.zl.compressed_digits, 1);
  EXPECT_EQ(s.zl.compressed_bytes[0], 1u);
  EXPECT_EQ(s.advance(1), ZLIB_OK); // FLG in a later call
  EXPECT_EQ(s.zl.cksum, 1);
  EXPECT_EQ(s.zl.header[1], 0xda);
  EXPECT_EQ(s.advance(uint32_t(stream.size() - 2)), ZLIB_STREAM_END);
  EXPECT_EQ(s.zl.ok_bits, 15);
  EXPECT_EQ(s.z.c.rewrite_length, 2);
  EXPECT_EQ(s.zl.compressed_bytes[0], stream.size());
  EXPECT_EQ(s.zl.uncompressed_bytes[0], 300u);
}

TEST(ZlibAdvance, CheckBitsZeroCountAsWrong) {
  // 0x78 0x20 is a multiple of 31 with FCHECK 0 (FDICT set, FLEVEL 0); the
  // check value used is 31.
  stepper s(bytes{0x78, 0x20, 0, 0, 0, 1, 0, 0}, 0);
  EXPECT_EQ(s.advance(2), ZLIB_OK);
  EXPECT_EQ(s.zl.header[1], 0x3f);
  EXPECT_EQ(s.zl.cksum, 1);
}

TEST(ZlibAdvance, RunNoBetterThanEarlierLeavesChunkAlone) {
  bytes stream = fx::cat(fx::deflate_with(text_bytes(300), 15, 9), bytes(5, 0xaa));
  stepper s(stream, 0);
  s.zl.ok_bits = 15; // as if a 15-bit run had already decoded it
  s.z.c.chunk_length = 1234;
  EXPECT_EQ(s.advance(uint32_t(stream.size())), ZLIB_STREAM_END);
  EXPECT_EQ(s.z.c.compressed_digits, 0);
  EXPECT_EQ(s.z.c.rewrite_length, 0);
  EXPECT_EQ(s.zl.ok_bits, 15);
  EXPECT_EQ(s.zl.state, 3);
}

TEST(ZlibRecord, NamesOfReturnCodesAndFlevels) {
  struct zlib zl;
  const std::pair<int, const char *> rcs[] = {
      {0, "Z_OK"},           {1, "Z_STREAM_END"},   {2, "Z_NEED_DICT"},
      {-1, "Z_ERRNO"},       {-2, "Z_STREAM_ERROR"}, {-3, "Z_DATA_ERROR"},
      {-4, "Z_MEM_ERROR"},   {-5, "Z_BUF_ERROR"},   {-6, "Z_VERSION_ERROR"},
      {3, "Z_*INVALID_RC*"}, {-7, "Z_*INVALID_RC*"}};
  for (auto &rc : rcs) {
    zl.rc = rc.first;
    EXPECT_STREQ(zlib_rc(&zl), rc.second);
  }
  const char *words[] = {"supfast", "stdfast", "default", "maximum"};
  for (int level = 0; level < 4; ++level) {
    zl.header[1] = uint8_t(level << 6 | 0x1f);
    EXPECT_STREQ(zlib_flevel(&zl), words[level]);
  }
}

// ---------------------------------------------------------------------------
// Bytes after the end of the stream.

TEST(ZlibCheck, ExtraBytesInATextChunkAreCutOff) {
  bytes stream = fx::deflate_with(text_bytes(300), 15, 9);
  zfile z;
  z.text_chunk("zTXt", fx::cat(stream, bytes(5, 0)));
  outcome o = z.check();
  EXPECT_EQ(o.result, 1);
  EXPECT_EQ(z.c.chunk_length, stream.size());
  EXPECT_EQ(o.err, z.path + ": zTXt: extra compressed data\n");
  EXPECT_EQ(o.out, z.line("zTXt OK  maximum 15 15 " + n(stream.size()) + " 300"));
}

TEST(ZlibCheck, ExtraBytesAreCutOnceWhenTheSearchRunsAgain) {
  // The first, too-far-back run never reaches the junk; the first trial
  // that decodes cuts it and reports it, the later ones see the cut chunk.
  bytes stream = fx::relabel(fx::deflate_with(repeated(3000, 12000), 15), 8);
  zfile z;
  z.text_chunk("zTXt", fx::cat(stream, bytes(9, 1)));
  outcome o = z.check();
  EXPECT_EQ(o.result, 1);
  EXPECT_EQ(z.c.chunk_length, stream.size());
  EXPECT_EQ(o.err, z.path + ": zTXt: extra compressed data\n" + z.path +
                       ": zTXt at offset 0: zlib header: a 256-byte window, but the stream "
                       "needs 4096: header would be rewritten\n");
}

struct extra_case {
  const char *name;
  std::vector<size_t> tail; // IDAT chunk sizes after the one the stream ends in
  size_t junk;              // bytes after the end in that chunk
  bool reported;
};

void PrintTo(const extra_case &ec, std::ostream *os) { *os << ec.name; }

class IdatExtra : public testing::TestWithParam<extra_case> {};

TEST_P(IdatExtra, ListIsCutWhereTheStreamEnds) {
  const extra_case &ec = GetParam();
  bytes stream = fx::deflate_with(fx::image_data(32, 32), 15, 9);
  std::vector<bytes> pieces = {bytes(stream.begin(), stream.begin() + 10),
                               bytes(stream.begin() + 10, stream.begin() + 20),
                               fx::cat(bytes(stream.begin() + 20, stream.end()), bytes(ec.junk, 0x55))};
  for (size_t size : ec.tail) pieces.push_back(bytes(size, 0x66));
  zfile z;
  z.idat_chunks(pieces);
  outcome o = z.check();
  EXPECT_EQ(o.result, 1);
  EXPECT_EQ(z.lengths(), (std::vector<uint32_t>{10, 10, uint32_t(stream.size() - 20)}));
  EXPECT_EQ(o.err, ec.reported ? z.path + ": IDAT: extra compressed data\n" : "");
  EXPECT_EQ(o.out, z.line("IDAT OK  maximum 15 15 " + n(stream.size()) + " " +
                          n(fx::image_data(32, 32).size())));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IdatExtra,
    testing::Values(extra_case{"EndsInsideWithDataLater", {7, 9}, 4, true},
                    extra_case{"EndsAtChunkEndWithDataLater", {0, 9}, 0, true},
                    extra_case{"OnlyEmptyChunksAfter", {0, 0}, 0, false},
                    extra_case{"EndsInLastChunk", {}, 0, false}),
    [](const testing::TestParamInfo<extra_case> &i) { return std::string(i.param.name); });

TEST(ZlibCheck, NoExtraReportWithoutErrorsOption) {
  bytes stream = fx::deflate_with(fx::image_data(32, 32), 15, 9);
  zfile z;
  z.g.opt.errors = 0;
  z.idat_chunks({stream, bytes(5, 1)});
  outcome o = z.check();
  EXPECT_EQ(o.result, 1);
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(z.lengths(), (std::vector<uint32_t>{uint32_t(stream.size())}));
}

// ---------------------------------------------------------------------------
// The verdict: the check changes neither the chunk record nor the IDAT list;
// the chunk layer applies what it returns.

TEST(ZlibVerdict, CheckReturnsItAndTheChunkLayerAppliesIt) {
  // A stream labelled 256 bytes that needs 4K, ending 3 bytes into its last
  // IDAT chunk, with one more chunk of junk after it.
  const bytes data = repeated(3000, 12000);
  const bytes stream = fx::relabel(fx::deflate_with(data, 15), 8);
  zfile z;
  z.idat_chunks({bytes(stream.begin(), stream.begin() + 10),
                 fx::cat(bytes(stream.begin() + 10, stream.end()), bytes(3, 0x55)), bytes(9, 0x66)});
  const std::vector<uint32_t> recorded = z.lengths();

  zlib_verdict v{};
  outcome o = z.capture([&] {
    v = zlib_check(&z.f, 0, nullptr);
    return int(v.usable);
  });
  EXPECT_EQ(o.result, 1);
  EXPECT_EQ(o.err, z.path + ": IDAT: extra compressed data\n");
  EXPECT_EQ(z.lengths(), recorded);
  EXPECT_EQ(z.c.rewrite_length, 0);
  EXPECT_EQ(z.c.compressed_digits, 0);

  EXPECT_TRUE(v.decoded);
  EXPECT_EQ(v.rewrite_length, 2);
  EXPECT_EQ(v.rewrite_offset, 0u);
  EXPECT_EQ(v.header[0], 0x48); // deflate, a 4K window
  EXPECT_EQ((v.header[0] * 256 + v.header[1]) % 31, 0);
  ASSERT_EQ(v.compressed_digits, 1);
  EXPECT_EQ(v.compressed_bytes[0], stream.size());
  ASSERT_EQ(v.uncompressed_digits, 1);
  EXPECT_EQ(v.uncompressed_bytes[0], data.size());
  EXPECT_TRUE(v.ended);
  EXPECT_EQ(v.end_node, &z.g.idat_cache);
  EXPECT_EQ(v.end_index, 1u);
  EXPECT_EQ(v.end_length, stream.size() - 10);

  zlib_verdict_apply(&z.f, &v);
  EXPECT_EQ(z.lengths(), (std::vector<uint32_t>{10, uint32_t(stream.size() - 10)}));
  EXPECT_EQ(z.idat.idat_list_tail, &z.g.idat_cache);
  EXPECT_EQ(z.c.rewrite_length, 2);
  EXPECT_EQ(z.c.rewrite_offset, 0u);
  EXPECT_EQ(z.c.rewrite_buffer[0], v.header[0]);
  EXPECT_EQ(z.c.rewrite_buffer[1], v.header[1]);
  EXPECT_EQ(z.c.compressed_bytes[0], stream.size());
  EXPECT_EQ(z.c.uncompressed_bytes[0], data.size());

  // In a text chunk the end is the chunk length that keeps the stream.
  zfile t;
  t.text_chunk("zTXt", fx::cat(fx::cat(fx::str(std::string("k\0\0", 3)), stream), bytes(5, 0)), 3);
  v = zlib_verdict{};
  o = t.capture([&] {
    v = zlib_check(&t.f, 3, nullptr);
    return int(v.usable);
  });
  EXPECT_EQ(o.result, 1);
  EXPECT_EQ(t.c.chunk_length, 3 + stream.size() + 5);
  EXPECT_TRUE(v.ended);
  EXPECT_EQ(v.end_length, 3 + stream.size());
  EXPECT_EQ(v.rewrite_offset, 3u);
  zlib_verdict_apply(&t.f, &v);
  EXPECT_EQ(t.c.chunk_length, 3 + stream.size());
  EXPECT_EQ(t.c.rewrite_offset, 3u);
  EXPECT_EQ(t.c.rewrite_length, 2);
}

// ---------------------------------------------------------------------------
// Image data spread over IDAT chunks.

TEST(ZlibCheck, OneByteFirstIdatCarriesCmfAndFlgComesNext) {
  bytes data = repeated(3000, 12000);
  bytes stream = fx::relabel(fx::deflate_with(data, 15), 8);
  zfile z;
  z.idat_stream(stream, {1, 1, 0, 100, 5000});
  outcome o = z.check();
  EXPECT_EQ(o.result, 1);
  EXPECT_EQ(trials, (std::vector<int>{8, 12, 10, 11}));
  EXPECT_EQ(z.f.status_code, TOO_FAR_BACK);
  EXPECT_EQ(z.c.rewrite_length, 2);
  EXPECT_EQ(z.c.rewrite_buffer[0], 0x48);
  EXPECT_EQ(z.c.compressed_bytes[0], stream.size());
  EXPECT_EQ(z.c.uncompressed_bytes[0], data.size());
  EXPECT_EQ(z.lengths().size(), 5u);
}

TEST(ZlibCheck, CheckBitsAcrossAChunkBoundaryAreFound) {
  bytes data = text_bytes(200);
  bytes stream = fx::break_fcheck(fx::deflate_with(data, 15, 6));
  zfile z;
  z.g.opt.errors = 0;
  z.idat_stream(stream, {1, 3});
  outcome o = z.check();
  EXPECT_EQ(o.result, 1);
  EXPECT_EQ(o.out, z.line("IDAT CHK default 15 8 " + n(stream.size()) + " 200"));
}

TEST(ZlibCheck, ListOfManyChunksOverTwoNodes) {
  // 20 IDAT chunks whose lengths change from each to the next: the first
  // list node holds 15 of them, the second the rest; the stream ends in
  // chunk 18, chunks 19 and 20 are junk.
  bytes data = fx::image_data(64, 64);
  bytes stream = fx::deflate_with(data, 15, 9);
  const size_t base = (stream.size() - 9) / 18;
  std::vector<bytes> pieces;
  size_t at = 0;
  for (size_t i = 0; i < 18; ++i) {
    const size_t len = i == 17 ? stream.size() - at : base + i % 2; // the last is longer
    pieces.emplace_back(stream.begin() + long(at), stream.begin() + long(at + len));
    at += len;
  }
  pieces.push_back(bytes(3, 0));
  pieces.push_back(bytes(3, 0));
  zfile z;
  z.idat_chunks(pieces);
  ASSERT_EQ(z.idat.idat_list_tail, &z.second);
  ASSERT_EQ(z.g.idat_cache.count, 15u);
  outcome o = z.check();
  EXPECT_EQ(o.result, 1);
  EXPECT_EQ(z.idat.idat_list_tail, &z.second);
  EXPECT_EQ(z.second.entries, 3u);
  EXPECT_EQ(z.lengths().size(), 18u);
  EXPECT_EQ(z.lengths().back(), pieces[17].size());
  EXPECT_EQ(o.err, z.path + ": IDAT: extra compressed data\n");
  EXPECT_EQ(o.out, z.line("IDAT OK  maximum 15 15 " + n(stream.size()) + " " + n(data.size())));
}

TEST(ZlibCheck, ImageDataThatNeverEndsIsTruncated) {
  bytes stream = fx::deflate_with(fx::image_data(64, 64), 15, 9);
  stream.resize(stream.size() - 10);
  zfile z;
  z.g.opt.errors = 0;
  z.idat_stream(stream, {100, 100, 0});
  outcome o = z.check();
  EXPECT_EQ(o.result, 0);
  EXPECT_EQ(o.out, z.line("IDAT SKP maximum 15 Z_BUF_ERROR " + n(stream.size()) + " [truncated]"));
  EXPECT_EQ(z.lengths().size(), 3u);
}

// ---------------------------------------------------------------------------
// A stop in the middle of a check.

// Early in the stream, and past the bulk check's first copy of inflate's
// state (after 16 blocks of 4096 bytes), which the stop must end too (the
// sanitizer build's leak check holds it to that).
TEST(ZlibCheck, StopDuringCheckLeavesNoInflateState) {
  const bytes text = fx::deflate_with(text_bytes(3000), 15, 9);
  const bytes stored = fx::deflate_with(noise(100000, 5), 15, 0);
  for (auto [stream, kept] : {std::pair{text, size_t(40)}, std::pair{stored, size_t(90000)}}) {
    zfile z;
    z.text_chunk("zTXt", bytes(stream.begin(), stream.begin() + long(kept)));
    z.c.chunk_length = uint32_t(stream.size()); // more than the file holds
    outcome o = z.check();
    EXPECT_TRUE(o.stopped);
    EXPECT_EQ(z.f.unwind.live_zlib, nullptr);
    EXPECT_NE(z.f.status_code & FILE_ERROR, 0);
    // The ERR line of the stop, and no summary line for the stream.
    EXPECT_EQ(o.out.rfind("zTXt ERR ", 0), 0u) << o.out;
    EXPECT_EQ(o.out.find("SKP"), std::string::npos);
  }
}

TEST(ZlibRecord, AbandonEndsOnlyARegisteredRecord) {
  zfile z;
  z.text_chunk("zTXt", fx::deflate_with(text_bytes(300)));
  zlib_abandon(&z.f); // nothing registered: nothing happens
  struct zlib zl;
  ASSERT_EQ(zlib_init(&zl, nullptr, &z.c, 0, 0), 1);
  ASSERT_EQ(z.f.unwind.live_zlib, &zl);
  zlib_abandon(&z.f);
  EXPECT_EQ(z.f.unwind.live_zlib, nullptr);
}

// ---------------------------------------------------------------------------
// Finding the stream inside zTXt, iCCP and iTXt chunks.

outcome scan(zfile &z, bool (*process)(file *)) {
  return z.capture([&] { return process(&z.f); });
}

TEST(TextChunks, ZtxtStreamStartsAfterKeywordAndMethod) {
  // 10 bytes, one-byte keyword: 7 bytes of stream at offset 3.
  bytes stream = fx::deflate_with(bytes{}, 15, 9);
  ASSERT_EQ(stream.size(), 8u);
  zfile z;
  z.text_chunk("zTXt", fx::cat(bytes{'k', 0, 0}, bytes(stream.begin(), stream.begin() + 7)));
  outcome o = scan(z, process_zTXt_iCCP);
  EXPECT_EQ(o.result, 0);
  EXPECT_EQ(o.out, z.line("zTXt SKP maximum 15 Z_BUF_ERROR 7 [truncated]"));

  zfile short_chunk;
  short_chunk.text_chunk("zTXt", fx::cat(bytes{'k', 0, 0}, bytes(stream.begin(), stream.begin() + 6)));
  o = scan(short_chunk, process_zTXt_iCCP);
  EXPECT_EQ(o.result, 0);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, short_chunk.path + ": zTXt: too short\n");
}

TEST(TextChunks, RepairedHeaderIsRewrittenAtTheStreamsOffset) {
  bytes stream = fx::relabel(fx::deflate_with(repeated(3000, 12000), 15), 8);
  zfile z;
  z.text_chunk("iCCP", fx::cat(fx::str(std::string("Profile\0\0", 9)), stream));
  outcome o = scan(z, process_zTXt_iCCP);
  EXPECT_EQ(o.result, 1);
  EXPECT_EQ(z.c.rewrite_offset, 9u);
  EXPECT_EQ(z.c.rewrite_length, 2);
  EXPECT_EQ(z.c.rewrite_buffer[0], 0x48);
  EXPECT_EQ(z.f.status_code, TOO_FAR_BACK);
  EXPECT_EQ(o.out.rfind("iCCP TFB maximum 8 12 ", 0), 0u) << o.out;
}

bytes itxt_body(const std::string &key, int flag, const std::string &lang,
                const std::string &translated, const bytes &text) {
  bytes b = fx::str(key);
  b.push_back(0);
  b.push_back(uint8_t(flag));
  b.push_back(0);
  b = fx::cat(b, fx::str(lang));
  b.push_back(0);
  b = fx::cat(b, fx::str(translated));
  b.push_back(0);
  return fx::cat(b, text);
}

TEST(TextChunks, ItxtUncompressedIsAcceptedUnread) {
  zfile z;
  z.text_chunk("iTXt", itxt_body("Title", 0, "", "", bytes{}));
  outcome o = scan(z, process_iTXt);
  EXPECT_EQ(o.result, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "");
}

TEST(TextChunks, ItxtCompressedTextIsChecked) {
  bytes stream = fx::break_fcheck(fx::deflate_with(text_bytes(200), 15, 6));
  bytes body = itxt_body("Title", 1, "en", "Titel", stream);
  zfile z;
  z.text_chunk("iTXt", body);
  outcome o = scan(z, process_iTXt);
  EXPECT_EQ(o.result, 1);
  EXPECT_EQ(z.c.rewrite_offset, uint32_t(body.size() - stream.size()));
  EXPECT_EQ(o.out, z.line("iTXt CHK default 15 8 " + n(stream.size()) + " 200"));
}

TEST(TextChunks, ItxtRunningIntoTheLastSevenBytesIsInvalid) {
  // The translated keyword's NUL would leave only 6 bytes of text.
  bytes body = itxt_body("Title", 1, "en", "Titel", bytes(6, 'x'));
  zfile z;
  z.text_chunk("iTXt", body);
  outcome o = scan(z, process_iTXt);
  EXPECT_EQ(o.result, 0);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, z.path + ": invalid iTXt chunk length\n");

  // No NUL after the keyword at all.
  zfile k;
  k.text_chunk("iTXt", fx::str("Keyword"));
  o = scan(k, process_iTXt);
  EXPECT_EQ(o.result, 0);
  EXPECT_EQ(o.err, k.path + ": invalid iTXt chunk length\n");
}

} // namespace
