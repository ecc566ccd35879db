// Messages, chunk-type rendering, the ERR summary line and stop().
#include <gtest/gtest.h>

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <string>

#include "feed/control.h"
#include "ground/chunk.h"
#include "ground/codes.h"
#include "ground/diag.h"
#include "ground/file.h"
#include "ground/global.h"
#include "ground/idat_record.h"
#include "io/byteio.h"
#include "io/file.h"

using namespace chunkwarden;

namespace {

// A chunk type is its four ASCII letters packed with the first letter in the top byte: 0x49 'I',
// 0x48 'H', 0x44 'D', 0x52 'R'.
constexpr uint32_t type_IHDR = 0x49484452;
constexpr uint32_t type_IDAT = 0x49444154;
constexpr uint32_t type_tEXt = 0x74455874;

// What a FILE stream received from `write`.
template <typename Write> std::string written(Write write) {
  FILE *stream = tmpfile();
  write(stream);
  std::string text;
  // A stream open for update needs a positioning call between writing and reading; rewind() gives
  // that and flushes what was written.
  rewind(stream);
  // c is an int so that a byte 0xff stays distinct from EOF.
  for (int c; (c = getc(stream)) != EOF;) text += static_cast<char>(c);
  fclose(stream);
  return text;
}

// The system's text for an error number as one summary-line field.
std::string field(int number) {
  // Looked up at run time because the wording depends on the system. Number 0 has a text too, so
  // field(0) is not an empty field.
  std::string text = strerror(number);
  for (char &c : text)
    if (c == ' ') c = '_';
  return text;
}

// A file record filled with just what the writers read.
struct diag_fixture : testing::Test {
  global g{};
  file f{};
  chunk c{};
  void SetUp() override {
    // The records are cleared first, since the assignments below would otherwise be wiped out.
    // gtest builds a new fixture for each test, so options and file names set in one test don't
    // reach the next.
    memset(&f, 0, sizeof f);
    memset(&c, 0, sizeof c);
    f.global = &g;
    f.file_name = "a.png";
    // With no current chunk, the type shown in messages comes from window.type, so the ERR lines
    // begin with IHDR until a test installs c here.
    f.feed.chunk = nullptr;
    f.window.type = type_IHDR;
    f.unwind.live_zlib = nullptr;
    f.unwind.release = nullptr;
    f.feed.idat_passed = false;
    c.file = &f;
    c.file->global = &g;
  }
  // Message is deduced from both the function and the argument, so the two must agree: const char
  // * for emit_error_text(), stop_reason for emit_error() and log_error().
  template <typename Message>
  std::string stderr_of(void (*call)(file *, int, Message), int kind, Message message) {
    // Flushed before the capture begins so that text buffered earlier is not counted as output of
    // the call, and again after it so that nothing of the call is missed.
    fflush(stderr);
    testing::internal::CaptureStderr();
    call(&f, kind, message);
    fflush(stderr);
    return testing::internal::GetCapturedStderr();
  }
};

// Calls stop_text() under a jump point and returns the kind it delivered.
int stopped_with(file *f, int kind, const char *text) {
  // setjmp() returns 0 on the direct call and the kind when the stop jumps back. The jump point is
  // set in this frame because it must still be active at the jump. A result of 0 would mean that
  // stop_text() returned instead of jumping.
  int delivered = setjmp(f->unwind.jmpbuf);
  if (delivered == 0) stop_text(f, kind, text);
  return delivered;
}

// Calls stop() under a jump point and returns the kind it delivered.
int stopped_by(file *f, int kind, stop_reason reason) {
  int delivered = setjmp(f->unwind.jmpbuf);
  if (delivered == 0) stop(f, kind, reason);
  return delivered;
}

} // namespace

// Each whitespace byte becomes one underscore, other printable characters stay, and the rest
// become a backslash and three octal digits: 0xe9 is 233, written \351. Bytes from 0x80 up must
// not turn negative on the way.
TEST(EmitString, OneFieldPerText) {
  const struct {
    const char *in;
    const char *out;
  } cases[] = {
      {"invalid distance too far back", "invalid_distance_too_far_back"},
      {"a\tb\x7f", "a_b\\177"},
      {"\x01", "\\001"},
      {"\xe9", "\\351"},
      {"\x80\xff", "\\200\\377"},
      {" \t\n\v\f\r", "______"},
      {"~!{}@[]`", "~!{}@[]`"},
      {"", ""},
      {"x\x1b", "x\\033"},
  };
  for (const auto &tc : cases)
    EXPECT_EQ(written([&](FILE *s) { emit_string(tc.in, s); }), tc.out) << tc.in;
}

TEST(Strcode, WordPerKind) {
  const char *words[] = {"INVALID", "warning", "libpng",     "zlib",   "invalid",
                         "read",    "write",   "unexpected", "INVALID"};
  // Kinds 1 to 7 have words; 0 and 8 lie just outside the range and give the capitals INVALID,
  // unlike the lower-case word of kind 4.
  for (int kind = 0; kind <= 8; ++kind) EXPECT_STREQ(strcode(kind), words[kind]) << kind;
  EXPECT_STREQ(strcode(-1), "INVALID");
}

// Each reason has a text of its own: no two reasons say the same.
TEST(StopReasonText, OneTextPerReason) {
  for (int i = 0; i < STOP_REASON_COUNT; ++i) {
    const char *text = stop_reason_text(static_cast<stop_reason>(i));
    ASSERT_NE(text, nullptr) << i;
    EXPECT_NE(text[0], '\0') << i;
    // Comparing with the earlier reasons only covers each pair once.
    for (int j = 0; j < i; ++j)
      EXPECT_STRNE(text, stop_reason_text(static_cast<stop_reason>(j))) << i << " " << j;
  }
}

// Only the low seven bits count: 0xc1 shows as 'A' and 0x149 as 'I'. Letters and '@' stand for
// themselves, and codes below 0x40 move up by 0x40, so '0' (0x30) shows as 'p' (0x70). The five
// codes after 'Z' become 0 to 4 and the five after 'z' 5 to 9, while a space and a backquote both
// show as '!'.
TEST(TypeChar, PrintableForEveryByte) {
  const struct {
    uint32_t byte;
    char shown;
  } cases[] = {
      {'A', 'A'}, {'Z', 'Z'}, {'a', 'a'}, {'z', 'z'}, {'@', '@'}, {'`', '!'},
      {'[', '0'}, {'_', '4'}, {'{', '5'}, {0x7f, '9'}, {'0', 'p'}, {' ', '!'},
      {0, '@'},   {0xc1, 'A'}, {0xe1, 'a'}, {0x149, 'I'},
  };
  for (const auto &tc : cases) EXPECT_EQ(type_char(tc.byte), tc.shown) << tc.byte;
}

TEST(TypeName, FourCharactersInFileOrder) {
  const struct {
    uint32_t type;
    const char *shown;
  } cases[] = {
      {type_IDAT, "IDAT"}, {0, "@@@@"}, {0x30313233, "pqrs"}, {type_tEXt, "tEXt"}, {0x7f00205b, "9@!0"},
  };
  for (const auto &tc : cases)
    EXPECT_EQ(written([&](FILE *s) { type_name(tc.type, s); }), tc.shown);
  EXPECT_EQ(written([](FILE *s) { type_sep(s); }), ": ");
}

// The bracketed system text depends on the kind: READ uses read_errno, WRITE uses write_errno, and
// UNEXPECTED prefers read_errno and falls back to write_errno. A zero number gives no bracket, and
// the libpng, zlib and out-of-range kinds show none even when both numbers are set.
TEST_F(diag_fixture, EmitErrorPrefixAndErrorNumber) {
  const struct {
    int kind;
    int read_errno, write_errno;
    const char *message;
    std::string line;
  } cases[] = {
      {INVALID, 0, 0, "iTXt chunk length", "a.png: invalid iTXt chunk length\n"},
      {WRITE, 0, ENOSPC, "write byte",
       std::string("a.png: write error write byte [") + strerror(ENOSPC) + "]\n"},
      {WRITE, EIO, 0, "write byte", "a.png: write error write byte\n"},
      {READ, ENOENT, EIO, "seek", std::string("a.png: read failure: seek [") + strerror(ENOENT) + "]\n"},
      {READ, 0, EIO, "seek", "a.png: read failure: seek\n"},
      {UNEXPECTED, 0, EIO, "x", std::string("a.png: unexpected error: x [") + strerror(EIO) + "]\n"},
      {UNEXPECTED, EACCES, EIO, "x",
       std::string("a.png: unexpected error: x [") + strerror(EACCES) + "]\n"},
      {UNEXPECTED, 0, 0, "x", "a.png: unexpected error: x\n"},
      {LIBPNG, EIO, EIO, "bad", "a.png: libpng error: bad\n"},
      {ZLIB, EIO, EIO, "bad", "a.png: zlib error: bad\n"},
      {WARNINGS, EIO, EIO, "w", "a.png: libpng warning: w\n"},
      {0, EIO, EIO, "m", "a.png: INVALID (internal error): m\n"},
      {8, EIO, EIO, "m", "a.png: INVALID (internal error): m\n"},
  };
  g.opt.errors = 0; // emit_error ignores the option
  for (const auto &tc : cases) {
    f.read_errno = tc.read_errno;
    f.write_errno = tc.write_errno;
    EXPECT_EQ(stderr_of(emit_error_text, tc.kind, tc.message), tc.line) << tc.kind;
  }
  f.read_errno = 0;
  f.write_errno = 0;
  EXPECT_EQ(stderr_of(emit_error, INVALID, STOP_ITXT_LENGTH), "a.png: invalid iTXt chunk length\n");
}

TEST_F(diag_fixture, LogErrorOnlyWithErrorsOption) {
  g.opt.errors = 0;
  EXPECT_EQ(stderr_of(log_error, INVALID, STOP_ITXT_LENGTH), "");
  g.opt.errors = 1;
  EXPECT_EQ(stderr_of(log_error, INVALID, STOP_ITXT_LENGTH), "a.png: invalid iTXt chunk length\n");
}

TEST_F(diag_fixture, ChunkMessagesOnlyWithErrorsOption) {
  c.chunk_type = type_IDAT;
  // These two functions take different arguments from those stderr_of() accepts, so the call is
  // wrapped in a lambda.
  auto capture = [&](auto call) {
    fflush(stderr);
    testing::internal::CaptureStderr();
    call();
    fflush(stderr);
    return testing::internal::GetCapturedStderr();
  };
  g.opt.errors = 0;
  EXPECT_EQ(capture([&] { type_message(&f, type_tEXt, "m"); }), "");
  EXPECT_EQ(capture([&] { chunk_message(&c, "m"); }), "");
  g.opt.errors = 1;
  EXPECT_EQ(capture([&] { type_message(&f, type_IDAT, "extra uncompressed data"); }),
            "a.png: IDAT: extra uncompressed data\n");
  EXPECT_EQ(capture([&] { type_message(&f, 0x30313233, "odd"); }), "a.png: pqrs: odd\n");
  EXPECT_EQ(capture([&] { chunk_message(&c, "too long"); }), "a.png: IDAT: too long\n");
}

// Type 0 is the answer only when the chunk is IDAT, write_count is exactly 8 and the kind is
// LIBPNG or WARNINGS; the rows change one condition at a time. The ERR line prints this 0 as HEAD.
TEST_F(diag_fixture, CurrentTypeShowsHeadOnlyForLibpngAtIdatStart) {
  const struct {
    bool has_chunk;
    uint32_t chunk_type;
    uint32_t write_count;
    int kind;
    uint32_t shown;
  } cases[] = {
      {false, 0, 8, LIBPNG, type_IHDR}, // no chunk record: the header window's type
      {true, type_IDAT, 8, LIBPNG, 0},
      {true, type_IDAT, 8, WARNINGS, 0},
      {true, type_IDAT, 8, ZLIB, type_IDAT},
      {true, type_IDAT, 8, READ, type_IDAT},
      {true, type_IDAT, 8, UNEXPECTED, type_IDAT},
      {true, type_IDAT, 9, LIBPNG, type_IDAT},
      {true, type_IDAT, 7, LIBPNG, type_IDAT},
      {true, type_tEXt, 8, LIBPNG, type_tEXt},
  };
  for (const auto &tc : cases) {
    f.feed.chunk = tc.has_chunk ? &c : nullptr;
    c.chunk_type = tc.chunk_type;
    f.counts.write_count = tc.write_count;
    EXPECT_EQ(current_type(&f, tc.kind), tc.shown) << tc.kind << " " << tc.write_count;
  }
  f.feed.chunk = nullptr;
  f.window.type = 0; // after IEND
  // READ is not a libpng kind, so this 0 is window.type itself and not the special case above.
  EXPECT_EQ(current_type(&f, READ), 0u);
}

// The ERR line: eight fields, the status before this stop, the file name as
// it is, and the jump that delivers the kind.
TEST_F(diag_fixture, StopWritesErrLineAndJumps) {
  // The status prints as two hex digits before FILE_ERROR (0x10) is ORed in: 0x47 prints as 47 and
  // ends as 0x57, while 0x10 stays 0x10. Whitespace in the reason becomes underscores, but the
  // name keeps its spaces, which is workable because it comes last.
  const struct {
    int kind;
    int32_t status;
    int read_errno, write_errno;
    bool idat_head;
    const char *name;
    const char *reason;
    std::string line;
    int32_t status_after;
  } cases[] = {
      {INVALID, 0, 0, 0, false, "a.png", "IHDR: width",
       "IHDR ERR 00 invalid " + field(0) + " " + field(0) + " IHDR:_width a.png\n", 0x10},
      {READ, TRUNCATED, ENOENT, 0, false, "my file.png", "read beyond end",
       "IHDR ERR 08 read " + field(ENOENT) + " " + field(0) + " read_beyond_end my file.png\n",
       0x18},
      {LIBPNG, 0x47, 0, EIO, true, "b.png", "IDAT: bad\tdata",
       "HEAD ERR 47 libpng " + field(0) + " " + field(EIO) + " IDAT:_bad_data b.png\n", 0x57},
      {UNEXPECTED, 0x10, 0, 0, true, "b.png", "x", "IDAT ERR 10 unexpected " + field(0) + " " +
                                                       field(0) + " x b.png\n",
       0x10},
  };
  for (const auto &tc : cases) {
    f.status_code = tc.status;
    f.read_errno = tc.read_errno;
    f.write_errno = tc.write_errno;
    f.file_name = tc.name;
    // With c installed and write_count at 8, the LIBPNG row prints HEAD and the UNEXPECTED row
    // prints IDAT.
    f.feed.chunk = tc.idat_head ? &c : nullptr;
    c.chunk_type = type_IDAT;
    f.counts.write_count = 8;
    fflush(stdout);
    testing::internal::CaptureStdout();
    const int delivered = stopped_with(&f, tc.kind, tc.reason);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), tc.line);
    EXPECT_EQ(delivered, tc.kind);
    EXPECT_EQ(f.status_code, tc.status_after);
  }
}

// The two outputs are independent: quiet 2 silences the ERR line on stdout, and the errors option
// alone decides the message on stderr.
TEST_F(diag_fixture, QuietLevelsAndErrorsOptionInStop) {
  const struct {
    unsigned quiet, errors;
    bool err_line, error_line;
  } cases[] = {
      {0, 0, true, false},
      {1, 0, true, false},
      {2, 0, false, false},
      {2, 1, false, true},
      {1, 1, true, true},
  };
  for (const auto &tc : cases) {
    g.opt.quiet = tc.quiet & 3;
    g.opt.errors = tc.errors & 1;
    // The status accumulates over stops, so without this reset the second row would print 10 where
    // the prefix below expects 00.
    f.status_code = 0;
    fflush(stdout);
    fflush(stderr);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int delivered = stopped_by(&f, INVALID, STOP_IHDR_HEIGHT);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(delivered, INVALID);
    EXPECT_EQ(f.status_code, FILE_ERROR);
    EXPECT_EQ(!out.empty(), tc.err_line) << tc.quiet;
    if (tc.err_line) {
      // rfind() with position 0 tests for a prefix. The check ends before the error-number fields,
      // whose text varies by system.
      EXPECT_EQ(out.rfind("IHDR ERR 00 invalid ", 0), 0u) << out;
    }
    EXPECT_EQ(err, tc.error_line ? "a.png: invalid IHDR: height\n" : "") << tc.quiet;
  }
}

TEST_F(diag_fixture, StopInvalidIsKindInvalid) {
  g.opt.quiet = 2;
  // stop_invalid() takes no kind, so neither helper fits and the jump point is set here.
  int delivered = setjmp(f.unwind.jmpbuf);
  if (delivered == 0) stop_invalid(&f, STOP_IHDR_FILTER_METHOD);
  EXPECT_EQ(delivered, INVALID);
  EXPECT_EQ(f.status_code, FILE_ERROR);
}
