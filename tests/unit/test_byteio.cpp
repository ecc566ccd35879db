// Counted reads, re-reads, skips, positions and counted writes on small
// files made by the tests.
#include <gtest/gtest.h>

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include <unistd.h>

#include "arith/fill.h"
#include "feed/control.h"
#include "ground/chunk.h"
#include "ground/codes.h"
#include "ground/file.h"
#include "ground/global.h"
#include "ground/idat_record.h"
#include "io/byteio.h"
#include "io/crc.h"
#include "io/file.h"
#include "memory_stream.h"
#include "noise.h"
#include "records.h"
#include "run.h"

using namespace chunkwarden;

namespace {

// An input with the given bytes, opened through file_init without an
// output (records.h).  The record is ended after the test unless the test
// did it.
struct open_input : ::testing::Test, fx::records {
  void open(const fx::bytes &data) { ASSERT_EQ(records::open(data), 0); }
  // Swaps the input for another stream (a pipe, a write-only stream).
  void replace_input(FILE *in) {
    std::fclose(f.in);
    f.in = in;
  }
  void TearDown() override {
    if (!ended) end();
  }
};

// Read end of a pipe holding `data`, which cannot be positioned.
FILE *pipe_with(const fx::bytes &data) {
  int fds[2];
  if (pipe(fds) != 0) return nullptr;
  if (!data.empty() && write(fds[1], data.data(), data.size()) != ssize_t(data.size()))
    return nullptr;
  close(fds[1]);
  return fdopen(fds[0], "rb");
}

const fx::bytes six = {0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a};

} // namespace

using ByteRead = open_input;

TEST_F(ByteRead, BytesCountUntilAPlainEndOfFile) {
  open({0x00, 0xff});
  EXPECT_EQ(read_byte(&f), 0x00);
  EXPECT_EQ(read_byte(&f), 0xff);
  EXPECT_EQ(f.counts.read_count, 2u);
  EXPECT_EQ(f.status_code, 0);

  EXPECT_EQ(read_byte(&f), EOF);
  EXPECT_EQ(f.counts.read_count, 2u);
  EXPECT_EQ(f.read_errno, 0);
  EXPECT_EQ(f.status_code, TRUNCATED);
}

TEST_F(ByteRead, PeekAheadReadsAtAnOffsetAndMovesNothing) {
  open(six);
  unsigned char got[4] = {0, 0, 0, 0};
  errno = EDOM;
  // A memory stream has no file descriptor, a pipe no offsets.
  EXPECT_EQ(peek_ahead(&f, 0, got, 1), -1);
  replace_input(pipe_with(six));
  EXPECT_EQ(peek_ahead(&f, 0, got, 1), -1);
  EXPECT_EQ(errno, EDOM);

  FILE *disk = tmpfile();
  ASSERT_NE(disk, nullptr);
  ASSERT_EQ(fwrite(six.data(), 1, six.size(), disk), six.size());
  rewind(disk);
  replace_input(disk);
  ASSERT_EQ(read_byte(&f), six[0]); // stdio now holds the rest in its buffer
  errno = EDOM;
  EXPECT_EQ(peek_ahead(&f, 2, got, 3), 3);
  EXPECT_EQ(fx::bytes(got, got + 3), fx::bytes(six.begin() + 3, six.end()));
  EXPECT_EQ(peek_ahead(&f, 4, got, 4), 1); // only the last byte is there
  EXPECT_EQ(got[0], six[5]);
  EXPECT_EQ(peek_ahead(&f, 5, got, 4), 0);
  EXPECT_EQ(peek_ahead(&f, 0x7ffffff0, got, 4), 0);
  EXPECT_EQ(errno, EDOM);
  EXPECT_EQ(f.counts.read_count, 1u);
  EXPECT_EQ(f.status_code, 0);
  EXPECT_EQ(read_byte(&f), six[1]);

  // What a read that meets the end records.
  f.read_errno = EIO;
  read_ended(&f);
  EXPECT_EQ(f.read_errno, 0);
  EXPECT_EQ(f.status_code, TRUNCATED);
}

TEST_F(ByteRead, Read4IsBigEndianAndShortReadLeavesValueAlone) {
  open(six);
  uint32_t value = 0;
  EXPECT_EQ(read_4(&f, &value), 4u);
  EXPECT_EQ(value, 0x89504e47u);
  EXPECT_EQ(f.status_code, 0);

  value = 0xdeadbeefu;
  EXPECT_EQ(read_4(&f, &value), 2u);
  EXPECT_EQ(value, 0xdeadbeefu);
  EXPECT_EQ(f.counts.read_count, 6u);
  EXPECT_EQ(f.status_code, TRUNCATED);

  EXPECT_EQ(read_4(&f, &value), 0u);
  EXPECT_EQ(value, 0xdeadbeefu);
}

TEST_F(ByteRead, CrcReadManyAccumulatesIntoTheRunningCrc) {
  const fx::bytes data = {'t', 'e', 's', 't', 1, 2, 3, 0xfe};
  open(data);
  f.counts.crc = crc_init_4(0x74455874u); // tEXt
  uint32_t want = f.counts.crc;
  for (uint8_t b : data) want = crc_one_byte(want, b);

  EXPECT_EQ(crc_read_many(&f, 0), 1);
  EXPECT_EQ(f.counts.read_count, 0u);
  EXPECT_EQ(f.counts.crc, crc_init_4(0x74455874u));

  EXPECT_EQ(crc_read_many(&f, uint32_t(data.size())), 1);
  EXPECT_EQ(f.counts.crc, want);
  EXPECT_EQ(f.counts.read_count, data.size());
  EXPECT_EQ(f.status_code, 0);
}

TEST_F(ByteRead, CrcReadManyCutShortKeepsTheOldCrc) {
  open(six);
  f.counts.crc = 0x13579bdfu;
  EXPECT_EQ(crc_read_many(&f, 10), 0);
  EXPECT_EQ(f.counts.crc, 0x13579bdfu);
  EXPECT_EQ(f.counts.read_count, 6u);
  EXPECT_EQ(f.status_code, TRUNCATED);
}

TEST_F(ByteRead, RereadDoesNotCount) {
  open(six);
  EXPECT_EQ(reread_byte(&f), 0x89);
  EXPECT_EQ(reread_4(&f), 0x504e470du);
  EXPECT_EQ(f.counts.read_count, 0u);
  EXPECT_EQ(f.status_code, 0);
}

TEST_F(ByteRead, SkipStepsTwelveBytesWithoutCounting) {
  fx::bytes data(20);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i);
  open(data);
  EXPECT_EQ(read_byte(&f), 0);
  skip_12(&f);
  EXPECT_EQ(f.counts.read_count, 1u);
  EXPECT_EQ(read_byte(&f), 13);
}

TEST_F(ByteRead, SkipNearTheEndStillEndsTwelveBytesOn) {
  // Fewer than 12 bytes are left: the skip goes past the end, as a seek
  // does, and only the next re-read fails.
  fx::bytes data(20);
  open(data);
  ASSERT_EQ(std::fseek(f.in, 15, SEEK_SET), 0);
  skip_12(&f);
  EXPECT_EQ(std::ftell(f.in), 27);
  EXPECT_EQ(f.status_code, 0);
}

TEST_F(ByteRead, SetposReturnsToTheSavedDataAndClearsEndOfFile) {
  open(six);
  uint32_t value;
  ASSERT_EQ(read_4(&f, &value), 4u);
  getpos(&f); // the "data" starts at byte 4
  while (read_byte(&f) != EOF) {
  }
  c = chunk{};
  c.file = &f;
  c.chunk_data_pos = f.window.data_pos;
  setpos(&c);
  EXPECT_EQ(f.counts.read_count, 8u);
  EXPECT_EQ(read_byte(&f), 0x0d);
  EXPECT_EQ(read_byte(&f), 0x0a);

  fpos_t start;
  std::rewind(f.in);
  file_getpos(&f, &start);
  EXPECT_EQ(read_byte(&f), 0x89);
  file_setpos(&f, &start);
  EXPECT_EQ(read_byte(&f), 0x89);
}

// Failures that abandon the file: each must reach the jump point with its
// kind, print the ERR line with its reason and mark the file unreadable.
struct stop_case {
  const char *name;
  int kind;
  const char *reason;
  int errno_recorded; // expected read_errno, or -1 to ignore
  bool perror_line;   // the system's message with the input name first
  void (*setup)(open_input &t);
  void (*call)(file *f);
};

// By its name: the default print of a parameter shows its bytes, padding
// included, which valgrind rightly calls unwritten.
static void PrintTo(const stop_case &c, std::ostream *os) { *os << c.name; }

struct ByteStop : open_input, ::testing::WithParamInterface<stop_case> {};

TEST_P(ByteStop, StopsWithItsReason) {
  const stop_case &p = GetParam();
  open(six);
  p.setup(*this);
  const int status_before = f.status_code;

  std::fflush(stdout);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  int kind = setjmp(f.unwind.jmpbuf);
  if (kind == 0) p.call(&f);
  std::fflush(stdout);
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();

  if (p.perror_line) {
    EXPECT_EQ(err, path + ": " + std::strerror(ESPIPE) + "\n");
  } else {
    EXPECT_EQ(err, "");
  }
  ASSERT_EQ(kind, p.kind) << "the call returned instead of stopping";
  EXPECT_NE(out.find(" ERR "), std::string::npos) << out;
  EXPECT_NE(out.find(std::string(" ") + p.reason + " " + path + "\n"), std::string::npos) << out;
  EXPECT_EQ(f.status_code & FILE_ERROR, FILE_ERROR);
  EXPECT_EQ(f.status_code & ~FILE_ERROR & ~status_before, 0);
  if (p.errno_recorded >= 0) {
    EXPECT_EQ(f.read_errno, p.errno_recorded);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Failures, ByteStop,
    ::testing::Values(
        // The input has ended where bytes read once before were expected;
        // a stale error number from earlier is not taken for the cause.
        stop_case{"RereadAtEnd", UNEXPECTED, "reread", 0, false,
                  [](open_input &in) { std::fseek(in.f.in, 0, SEEK_END); errno = EBADF; },
                  [](file *f) { reread_byte(f); }},
        stop_case{"Reread4ShortOfFourBytes", UNEXPECTED, "reread", 0, false,
                  [](open_input &in) { std::fseek(in.f.in, 3, SEEK_SET); errno = EBADF; },
                  [](file *f) { reread_4(f); }},
        stop_case{"RereadManyPastTheEnd", UNEXPECTED, "reread", 0, false,
                  [](open_input &in) { std::fseek(in.f.in, 2, SEEK_SET); errno = EBADF; },
                  [](file *f) {
                    unsigned char b[8];
                    reread_many(f, b, sizeof b);
                  }},
        stop_case{"SkipOnAPipe", UNEXPECTED, "reskip", ESPIPE, false,
                  [](open_input &in) { in.replace_input(pipe_with(six)); },
                  [](file *f) { skip_12(f); }},
        // A read error is no end of the input: the read stops the file
        // with its error number, and no truncation is recorded.
        stop_case{"ReadError", READ, "file_read", EBADF, false,
                  [](open_input &in) { in.replace_input(memory::open(&in.output, "wb")); },
                  [](file *f) { read_byte(f); }},
        stop_case{"ReadErrorInABlock", READ, "file_read", EBADF, false,
                  [](open_input &in) { in.replace_input(memory::open(&in.output, "wb")); },
                  [](file *f) { crc_read_many(f, 100); }},
        stop_case{"GetposOnAPipe", READ, "fgetpos", ESPIPE, true,
                  [](open_input &in) { in.replace_input(pipe_with(six)); },
                  [](file *f) { getpos(f); }}),
    [](const ::testing::TestParamInfo<stop_case> &i) { return std::string(i.param.name); });

using ByteWrite = open_input;

TEST_F(ByteWrite, WithoutOutputStillCounts) {
  open(six);
  f.counts.write_count = 100;
  for (int i = 0; i < 8; ++i) write_byte(&f, i);
  EXPECT_EQ(f.counts.write_count, 108u);
  EXPECT_EQ(f.status_code, 0);
}

TEST_F(ByteWrite, BytesReachTheOutputInOrder) {
  const std::string dir = fx::temp_dir();
  const std::string out = dir + "/out.bin";
  ASSERT_EQ(records::open(six, out.c_str()), 0);
  f.counts.write_count = 0;
  for (int b : {0x00, 0x80, 0xff, 0x0a}) write_byte(&f, b);
  EXPECT_EQ(f.counts.write_count, 4u);
  EXPECT_EQ(file_end(&f), 0);
  ended = true;
  EXPECT_EQ(fx::read_file(out), (fx::bytes{0x00, 0x80, 0xff, 0x0a}));
}

// What the copy got after a point is taken back, whether it is still in
// the stream's buffer (a few bytes) or has reached the file (far more than
// a buffer holds); the bytes before it stay, and writing goes on from it.
TEST_F(ByteWrite, TakingBackLeavesTheCopyAsItStood) {
  if (!output_take_back_available()) {
    ended = true; // nothing was opened
    GTEST_SKIP() << "this build's stdio takes nothing back";
  }
  for (const size_t more : {size_t{10}, size_t{100000}}) {
    SCOPED_TRACE(more);
    const std::string dir = fx::temp_dir();
    const std::string out = dir + "/out.bin";
    ASSERT_EQ(records::open(six, out.c_str()), 0);
    const fx::bytes before = {1, 2, 3, 4, 5};
    write_many(&f, before.data(), before.size());
    const int64_t at = output_offset(&f);
    EXPECT_EQ(at, 5);
    const fx::bytes extra(more, 0xee);
    write_many(&f, extra.data(), extra.size());
    output_take_back(&f, at);
    EXPECT_EQ(output_offset(&f), 5);
    write_byte(&f, 6);
    EXPECT_EQ(file_end(&f), 0);
    ended = true;
    EXPECT_EQ(fx::read_file(out), (fx::bytes{1, 2, 3, 4, 5, 6}));
  }
}

// A write that fails loses the copy, not the file: it is reported once, on
// standard error, nothing more is written, and the bytes handed out go on
// being counted, so that the check of the file goes on.
TEST_F(ByteWrite, FailedWriteLosesTheCopyNotTheFile) {
  open(six);
  f.out = memory::open(&output, "rb"); // writing to it fails at once
  ASSERT_NE(f.out, nullptr);
  f.out_name = "copy.png";
  f.counts.write_count = 0;

  std::fflush(stdout);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  int kind = setjmp(f.unwind.jmpbuf);
  if (kind == 0) {
    write_byte(&f, 'x');
    write_byte(&f, 'y');
    const unsigned char more[3] = {1, 2, 3};
    write_many(&f, more, sizeof more);
  }
  std::fflush(stdout);
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();

  ASSERT_EQ(kind, 0);
  EXPECT_EQ(f.write_errno, EBADF);
  EXPECT_EQ(f.status_code, WRITE_ERROR);
  EXPECT_TRUE(f.out_failed);
  EXPECT_EQ(f.counts.write_count, 5u);
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, std::string("copy.png: ") + std::strerror(EBADF) + "\n" + path +
                     ": write error output write error [" + std::strerror(EBADF) + "]\n");
  std::fclose(f.out);
  f.out = nullptr;
}

// ---- Runs of bytes ---------------------------------------------------------
//
// The block read of the CRC pass, the partial re-read and the run write must
// give exactly what the one-byte calls give, on every path: the same value,
// counts, status bits, error numbers and stream position, and for writes the
// same bytes taken by the output and the same failing byte.

namespace {

fx::bytes pattern(size_t n, uint32_t seed = 1) { return fx::noise(n, seed); }

// What crc_read_many did a byte at a time.
int crc_read_bytewise(file *f, uint32_t length) {
  uint32_t crc = f->counts.crc;
  for (; length > 0; --length) {
    const int ch = read_byte(f);
    if (ch == EOF) return 0;
    crc = crc_one_byte(crc, ch);
  }
  f->counts.crc = crc;
  return 1;
}

// A file record reading a memory stream; no output.
struct memory_input : fx::records {
  explicit memory_input(const memory::stream &setup) { EXPECT_EQ(open(setup), 0); }
};

struct crc_pass_case {
  const char *name;
  size_t size;       // bytes in the stream
  size_t skip;       // read one at a time before the pass
  uint32_t length;   // asked of the pass
  size_t fail_at;    // memory::stream::fail_at
  int fail_errno;
  size_t interrupt_at;
  int buffer_mode;   // -1: the library's buffering
};

} // namespace

TEST(ByteRun, CrcManyIsTheTableStepOverEachByte) {
  const fx::bytes b = pattern(3 * crc_block_size + 5);
  for (size_t n : {size_t(0), size_t(1), size_t(3), size_t(255), crc_block_size - 1,
                   crc_block_size, b.size()}) {
    SCOPED_TRACE(n);
    uint32_t want = 0x12345678u;
    for (size_t i = 0; i < n; ++i) want = crc_one_byte(want, b[i]);
    EXPECT_EQ(crc_many(0x12345678u, b.data(), n), want);
  }
  // The value in the stream is the running one inverted: "IEND" alone.
  const unsigned char iend[] = {'I', 'E', 'N', 'D'};
  EXPECT_EQ(crc_many(0xffffffffu, iend, 4) ^ 0xffffffffu, 0xae426082u);
}

TEST(ByteRun, CrcReadManyMatchesTheBytewisePass) {
  constexpr size_t B = crc_block_size;
  const crc_pass_case cases[] = {
      {"one byte", 10, 3, 1, memory::never, 0, memory::never, -1},
      {"a block less one", B + 20, 8, uint32_t(B - 1), memory::never, 0, memory::never, -1},
      {"exactly a block", B + 20, 8, uint32_t(B), memory::never, 0, memory::never, -1},
      {"a block and one", B + 20, 8, uint32_t(B + 1), memory::never, 0, memory::never, -1},
      {"several blocks", 3 * B + 100, 8, uint32_t(3 * B + 7), memory::never, 0, memory::never, -1},
      {"unbuffered", 2 * B + 100, 8, uint32_t(2 * B + 3), memory::never, 0, memory::never, _IONBF},
      {"end inside the first block", 500, 8, 1000, memory::never, 0, memory::never, -1},
      {"end at a block boundary", 8 + B, 8, uint32_t(B + 1), memory::never, 0, memory::never, -1},
      {"end inside the second block", 8 + B + 77, 8, uint32_t(2 * B), memory::never, 0,
       memory::never, -1},
      {"end right at the start", 8, 8, 5, memory::never, 0, memory::never, -1},
      {"read error inside a block", 3 * B, 8, uint32_t(2 * B), B + 300, EIO, memory::never, -1},
      {"read error at a block boundary", 3 * B, 8, uint32_t(2 * B), B + 8, EIO, memory::never, -1},
      {"read error, unbuffered", 3 * B, 8, uint32_t(2 * B), 900, EIO, memory::never, _IONBF},
      {"interrupted inside a block", 3 * B, 8, uint32_t(2 * B), memory::never, 0, B + 300, -1},
      {"interrupted, then the end", B + 200, 8, uint32_t(2 * B), memory::never, 0, 150, -1},
      {"interrupted, then an error", 3 * B, 8, uint32_t(2 * B), 2000, EIO, 1000, _IONBF},
  };
  for (const crc_pass_case &c : cases) {
    SCOPED_TRACE(c.name);
    memory::stream setup;
    setup.data = pattern(c.size, uint32_t(c.size));
    setup.fail_at = c.fail_at;
    setup.fail_errno = c.fail_errno;
    setup.interrupt_at = c.interrupt_at;
    setup.buffer_mode = c.buffer_mode;

    memory_input bulk(setup), bytewise(setup);
    for (memory_input *m : {&bulk, &bytewise}) {
      ASSERT_NE(m->f.in, nullptr);
      for (size_t i = 0; i < c.skip; ++i) ASSERT_NE(read_byte(&m->f), EOF);
      m->f.counts.crc = 0xffffffffu;
      errno = 0;
    }
    int got = -1;
    int want = -1;
    // A read error stops the file; the end of the input does not.
    const int got_kind = bulk.caught([&] { got = crc_read_many(&bulk.f, c.length); });
    const int want_kind = bytewise.caught([&] { want = crc_read_bytewise(&bytewise.f, c.length); });

    EXPECT_EQ(got_kind, want_kind);
    EXPECT_EQ(got, want);
    EXPECT_EQ(bulk.f.counts.read_count, bytewise.f.counts.read_count);
    EXPECT_EQ(bulk.f.status_code, bytewise.f.status_code);
    EXPECT_EQ(bulk.f.read_errno, bytewise.f.read_errno);
    if (got_kind == 0) {
      EXPECT_EQ(bulk.f.counts.crc, bytewise.f.counts.crc);
      // Left at the same byte (or both at the end).
      EXPECT_EQ(read_byte(&bulk.f), read_byte(&bytewise.f));
      EXPECT_EQ(bulk.f.counts.read_count, bytewise.f.counts.read_count);
    }

    // And the case says what it claims to.
    const bool failed = c.fail_at != memory::never && c.fail_errno != 0;
    const bool short_file = !failed && c.skip + c.length > c.size;
    EXPECT_EQ(got_kind, failed ? READ : 0);
    if (!failed) {
      EXPECT_EQ(got, short_file ? 0 : 1);
    }
    EXPECT_EQ(bulk.f.status_code & TRUNCATED, short_file ? TRUNCATED : 0);
    if (failed) {
      EXPECT_EQ(bulk.f.read_errno, c.fail_errno);
      EXPECT_EQ(bulk.f.status_code, FILE_ERROR);
    }
    if (!short_file && !failed) {
      uint32_t crc = 0xffffffffu;
      for (size_t i = c.skip; i < c.skip + c.length; ++i) crc = crc_one_byte(crc, setup.data[i]);
      EXPECT_EQ(bulk.f.counts.crc, crc);
    }
  }
}

TEST(ByteRun, RereadPartGivesWhatCameAndTheCause) {
  memory::stream setup;
  setup.data = pattern(100);
  setup.fail_at = 60;
  setup.fail_errno = EIO;
  memory_input m(setup);
  unsigned char buf[100];
  int error = -1;
  errno = EBADF; // left from earlier: not this call's cause
  EXPECT_EQ(reread_part(&m.f, buf, 50, &error), 50u);
  EXPECT_EQ(error, 0);
  EXPECT_EQ(reread_part(&m.f, buf, 40, &error), 10u);
  EXPECT_EQ(error, EIO);
  EXPECT_EQ(0, std::memcmp(buf, setup.data.data() + 50, 10));
  EXPECT_EQ(m.f.counts.read_count, 0u);
  EXPECT_EQ(m.f.read_errno, 0); // only reread_failed records it
  EXPECT_EQ(m.f.status_code, 0);

  memory::stream ends;
  ends.data = pattern(30);
  memory_input e(ends);
  errno = EBADF;
  EXPECT_EQ(reread_part(&e.f, buf, 40, &error), 30u);
  EXPECT_EQ(error, 0); // the end of the file has no error number
}

namespace {

// The result of writing `data` through a sink that fails after `fail_at`
// bytes, with write_byte alone (runs empty) or with write_many in runs of
// the given sizes (cycled).
struct write_outcome {
  int kind = 0;
  uint32_t write_count = 0;
  int write_errno = 0;
  int status = 0;
  int end_result = 0;
  fx::bytes taken;
  std::string out, err;
};

write_outcome write_through(const fx::bytes &data, const memory::stream &sink_setup,
                            const std::vector<size_t> &runs) {
  write_outcome r;
  // The sink is a memory stream, closed as it is rather than staged.
  fx::records rec;
  rec.g.opt.quiet = 0;
  rec.output = sink_setup;
  rec.output_to_memory();
  EXPECT_EQ(rec.without_input("sink.png"), 0);
  file &f = rec.f;
  f.counts.write_count = 0;
  EXPECT_NE(f.out, nullptr);

  std::fflush(stdout);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  volatile size_t done = 0;
  volatile size_t turn = 0;
  const int kind = setjmp(f.unwind.jmpbuf);
  if (kind == 0) {
    while (done < data.size()) {
      if (runs.empty()) {
        write_byte(&f, data[done]);
        done = done + 1;
      } else {
        size_t n = runs[turn % runs.size()];
        turn = turn + 1;
        if (n > data.size() - done) n = data.size() - done;
        write_many(&f, data.data() + done, n);
        done = done + n;
      }
    }
  }
  r.kind = kind;
  r.write_count = f.counts.write_count;
  r.write_errno = f.write_errno;
  r.status = f.status_code;
  r.end_result = rec.end();
  std::fflush(stdout);
  r.out = testing::internal::GetCapturedStdout();
  r.err = testing::internal::GetCapturedStderr();
  r.taken = rec.output.data;
  return r;
}

} // namespace

TEST(ByteRun, WriteManyFailsOnTheByteWriteByteWould) {
  // Line ends in the data, for the line-buffered sink.
  fx::bytes small = pattern(70);
  for (size_t i = 5; i < small.size(); i += 9) small[i] = '\n';
  const fx::bytes large = pattern(20000);

  struct sink_case {
    const char *name;
    const fx::bytes *data;
    int buffer_mode;
    size_t buffer_size;
    std::vector<size_t> fail_ats;
  };
  std::vector<size_t> every;
  for (size_t n = 0; n <= small.size() + 1; ++n) every.push_back(n);
  const std::vector<size_t> around_blocks = {0, 1, 4095, 4096, 4097, 8191, 8192, 8193, 12000,
                                             19999, 20000, memory::never};
  every.push_back(memory::never);
  const sink_case sinks[] = {
      {"16-byte buffer", &small, _IOFBF, 16, every},
      {"1-byte buffer", &small, _IOFBF, 1, every},
      {"line buffered", &small, _IOLBF, 16, every},
      {"unbuffered", &small, _IONBF, 0, every},
      {"the library's buffer", &large, -1, 0, around_blocks},
  };
  const std::vector<std::vector<size_t>> run_sets = {{1}, {3}, {16}, {7, 1, 30}, {100000}};

  for (const sink_case &s : sinks) {
    for (size_t fail_at : s.fail_ats) {
      SCOPED_TRACE(std::string(s.name) + ", fails after " + std::to_string(fail_at));
      memory::stream setup;
      setup.fail_at = fail_at;
      setup.buffer_mode = s.buffer_mode;
      setup.buffer_size = s.buffer_size;
      const write_outcome want = write_through(*s.data, setup, {});
      for (const std::vector<size_t> &runs : run_sets) {
        SCOPED_TRACE("runs of " + std::to_string(runs[0]));
        const write_outcome got = write_through(*s.data, setup, runs);
        EXPECT_EQ(got.kind, want.kind);
        EXPECT_EQ(got.write_count, want.write_count);
        EXPECT_EQ(got.write_errno, want.write_errno);
        EXPECT_EQ(got.status, want.status);
        EXPECT_EQ(got.end_result, want.end_result);
        EXPECT_EQ(got.taken, want.taken);
        EXPECT_EQ(got.out, want.out);
        EXPECT_EQ(got.err, want.err);
      }
      // The byte-at-a-time outcome itself: everything or a failure.
      if (fail_at >= s.data->size()) {
        EXPECT_EQ(want.kind, 0);
        EXPECT_EQ(want.taken, *s.data);
        EXPECT_EQ(want.end_result, 0);
      } else {
        EXPECT_EQ(want.end_result & WRITE_ERROR, WRITE_ERROR);
        EXPECT_EQ(want.taken, fx::bytes(s.data->begin(), s.data->begin() + long(fail_at)));
      }
    }
  }
}

TEST(ByteRun, WriteManyWithoutOutputCounts) {
  fx::records rec;
  ASSERT_EQ(rec.without_input(), 0);
  file &f = rec.f;
  f.counts.write_count = 5;
  const fx::bytes b = pattern(40000);
  write_many(&f, b.data(), b.size());
  write_many(&f, b.data(), 0);
  EXPECT_EQ(f.counts.write_count, 40005u);
  EXPECT_EQ(f.status_code, 0);
}
