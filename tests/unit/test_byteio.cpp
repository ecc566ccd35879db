// Counted reads, re-reads, skips, positions and counted writes on small
// files made by the tests.
#include <gtest/gtest.h>

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <string>

#include <unistd.h>

#include "driver/codes.h"
#include "driver/global.h"
#include "fileio/crc.h"
#include "fileio/file.h"
#include "run.h"

namespace {

// An input file with the given bytes, opened through file_init without an
// output.  The record is ended by the destructor unless a test did it.
struct open_input : ::testing::Test {
  global g{};
  file f;
  std::string path;
  bool ended = false;

  void open(const fx::bytes &data) {
    path = fx::temp_dir() + "/in.bin";
    fx::write_file(path, data);
    ASSERT_EQ(file_init(&f, &g, path.c_str(), nullptr, nullptr, nullptr), 0);
  }
  // Swaps the input for another stream (a pipe, a write-only stream).
  void replace_input(FILE *in) {
    std::fclose(f.in);
    f.in = in;
  }
  void TearDown() override {
    if (!ended) file_end(&f);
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
  EXPECT_EQ(f.read_count, 2u);
  EXPECT_EQ(f.status_code, 0);

  EXPECT_EQ(read_byte(&f), EOF);
  EXPECT_EQ(f.read_count, 2u);
  EXPECT_EQ(f.read_errno, 0);
  EXPECT_EQ(f.status_code, TRUNCATED);
}

TEST_F(ByteRead, StreamErrorRecordsTheSystemErrorNumber) {
  open(six);
  const std::string wpath = path + ".w";
  replace_input(std::fopen(wpath.c_str(), "wb")); // reading it fails
  ASSERT_NE(f.in, nullptr);
  errno = 0;
  EXPECT_EQ(read_byte(&f), EOF);
  EXPECT_EQ(f.read_errno, EBADF);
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
  EXPECT_EQ(f.read_count, 6u);
  EXPECT_EQ(f.status_code, TRUNCATED);

  EXPECT_EQ(read_4(&f, &value), 0u);
  EXPECT_EQ(value, 0xdeadbeefu);
}

TEST_F(ByteRead, CrcReadManyAccumulatesIntoTheRunningCrc) {
  const fx::bytes data = {'t', 'e', 's', 't', 1, 2, 3, 0xfe};
  open(data);
  f.crc = crc_init_4(0x74455874u); // tEXt
  uint32_t want = f.crc;
  for (uint8_t b : data) want = crc_one_byte(want, b);

  EXPECT_EQ(crc_read_many(&f, 0), 1);
  EXPECT_EQ(f.read_count, 0u);
  EXPECT_EQ(f.crc, crc_init_4(0x74455874u));

  EXPECT_EQ(crc_read_many(&f, uint32_t(data.size())), 1);
  EXPECT_EQ(f.crc, want);
  EXPECT_EQ(f.read_count, data.size());
  EXPECT_EQ(f.status_code, 0);
}

TEST_F(ByteRead, CrcReadManyCutShortKeepsTheOldCrc) {
  open(six);
  f.crc = 0x13579bdfu;
  EXPECT_EQ(crc_read_many(&f, 10), 0);
  EXPECT_EQ(f.crc, 0x13579bdfu);
  EXPECT_EQ(f.read_count, 6u);
  EXPECT_EQ(f.status_code, TRUNCATED);
}

TEST_F(ByteRead, RereadDoesNotCount) {
  open(six);
  EXPECT_EQ(reread_byte(&f), 0x89);
  EXPECT_EQ(reread_4(&f), 0x504e470du);
  EXPECT_EQ(f.read_count, 0u);
  EXPECT_EQ(f.status_code, 0);
}

TEST_F(ByteRead, SkipStepsTwelveBytesWithoutCounting) {
  fx::bytes data(20);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i);
  open(data);
  EXPECT_EQ(read_byte(&f), 0);
  skip_12(&f);
  EXPECT_EQ(f.read_count, 1u);
  EXPECT_EQ(read_byte(&f), 13);
}

TEST_F(ByteRead, SetposReturnsToTheSavedDataAndClearsEndOfFile) {
  open(six);
  uint32_t value;
  ASSERT_EQ(read_4(&f, &value), 4u);
  getpos(&f); // the "data" starts at byte 4
  while (read_byte(&f) != EOF) {
  }
  chunk c;
  c.file = &f;
  c.chunk_data_pos = f.data_pos;
  setpos(&c);
  EXPECT_EQ(f.read_count, 8u);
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

struct ByteStop : open_input, ::testing::WithParamInterface<stop_case> {};

TEST_P(ByteStop, StopsWithItsReason) {
  const stop_case &p = GetParam();
  open(six);
  p.setup(*this);
  const int status_before = f.status_code;

  std::fflush(stdout);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  int kind = setjmp(f.jmpbuf);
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
                  [](open_input &t) { std::fseek(t.f.in, 0, SEEK_END); errno = EBADF; },
                  [](file *f) { reread_byte(f); }},
        stop_case{"Reread4ShortOfFourBytes", UNEXPECTED, "reread", 0, false,
                  [](open_input &t) { std::fseek(t.f.in, 3, SEEK_SET); errno = EBADF; },
                  [](file *f) { reread_4(f); }},
        stop_case{"SkipOnAPipe", UNEXPECTED, "reskip", ESPIPE, false,
                  [](open_input &t) { t.replace_input(pipe_with(six)); },
                  [](file *f) { skip_12(f); }},
        stop_case{"GetposOnAPipe", READ, "fgetpos", ESPIPE, true,
                  [](open_input &t) { t.replace_input(pipe_with(six)); },
                  [](file *f) { getpos(f); }}),
    [](const ::testing::TestParamInfo<stop_case> &i) { return std::string(i.param.name); });

using ByteWrite = open_input;

TEST_F(ByteWrite, WithoutOutputStillCounts) {
  open(six);
  f.write_count = 100;
  for (int i = 0; i < 8; ++i) write_byte(&f, i);
  EXPECT_EQ(f.write_count, 108u);
  EXPECT_EQ(f.status_code, 0);
}

TEST_F(ByteWrite, BytesReachTheOutputInOrder) {
  const std::string dir = fx::temp_dir();
  path = dir + "/in.bin";
  const std::string out = dir + "/out.bin";
  fx::write_file(path, six);
  ASSERT_EQ(file_init(&f, &g, path.c_str(), out.c_str(), nullptr, nullptr), 0);
  f.write_count = 0;
  for (int b : {0x00, 0x80, 0xff, 0x0a}) write_byte(&f, b);
  EXPECT_EQ(f.write_count, 4u);
  EXPECT_EQ(file_end(&f), 0);
  ended = true;
  EXPECT_EQ(fx::read_file(out), (fx::bytes{0x00, 0x80, 0xff, 0x0a}));
}

TEST_F(ByteWrite, FailedWriteStops) {
  open(six);
  f.out = std::fopen(path.c_str(), "rb"); // writing to it fails at once
  ASSERT_NE(f.out, nullptr);
  f.write_count = 0;

  std::fflush(stdout);
  testing::internal::CaptureStdout();
  int kind = setjmp(f.jmpbuf);
  if (kind == 0) write_byte(&f, 'x');
  std::fflush(stdout);
  const std::string out = testing::internal::GetCapturedStdout();

  ASSERT_EQ(kind, WRITE);
  EXPECT_EQ(f.write_errno, EBADF);
  EXPECT_EQ(f.status_code, WRITE_ERROR | FILE_ERROR);
  EXPECT_EQ(f.write_count, 0u);
  EXPECT_NE(out.find(" write_byte " + path + "\n"), std::string::npos) << out;
  std::fclose(f.out);
  f.out = nullptr;
}
