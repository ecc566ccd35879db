// The read callback hands chunk data out in runs: whatever sizes libpng asks
// for, the bytes handed out, the output written, the summary and ERR lines,
// the messages and the status must be those of handing the stream out a
// byte at a time.  Each file is fed once by libpng's own decode and then by
// read_callback called directly with other request sizes: one byte at a
// time, odd sizes, one request for everything, and a first request ending
// at every byte of the stream.  The files have IDAT chunks of one and zero
// bytes, zlib headers rewritten at and across request and chunk boundaries,
// chunks longer than a block of the CRC pass, and the image data re-cut at
// several sizes.  Failures of the output and of the re-read are held to the
// one-byte feed the same way.
#include <gtest/gtest.h>

#include <cerrno>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <string>
#include <vector>

#include <png.h>

#include "memory_stream.h"
#include "noise.h"
#include "png_builder.h"
#include "run.h"

#include "feed/callback.h"
#include "feed/control.h"
#include "feed/read_png.h"
#include "ground/chunk.h"
#include "ground/codes.h"
#include "ground/file.h"
#include "ground/global.h"
#include "ground/idat_record.h"
#include "io/byteio.h"
#include "io/file.h"

using namespace chunkwarden;

namespace {

using fx::bytes;

// The streams file_init opens through the program's opener hook.
memory::stream *next_input;
memory::stream *next_output;
FILE *open_next_input(file *) { return memory::open(next_input, "rb"); }
FILE *open_next_output(file *) { return memory::open(next_output, "wb"); }
int close_next_output(file *f, bool) { return fclose(f->out) != 0 ? errno : 0; }

struct feed_options {
  uint32_t idat_max = 0;
  unsigned strip_level = STRIP_NONE;
};

// Request sizes for read_callback: each in turn, the last one repeated.
// Empty: libpng's own decode (read_png) asks.
using schedule = std::vector<size_t>;

struct fed {
  int kind = 0;       // the stop kind, 0 when the feed ran to its end
  bytes handed;       // what the completed requests handed out
  bytes written;      // what reached the output
  std::string out;    // summary and ERR lines
  std::string err;    // messages (the errors option is on)
  int status = 0;     // control_end's result
};

struct feed_setup {
  bytes png;
  feed_options opt;
  memory::stream output; // fail_at, buffering
  // The input fails from this offset on once `arm_after` bytes have been
  // handed out (never: it does not fail).
  size_t fail_at = memory::never;
  int fail_errno = EIO;
  size_t arm_after = 0;
};

// Everything here is set up before the jump point and only read after it,
// apart from the volatile counters; nothing with a destructor is made
// between the jump point and a stop.
fed feed(const feed_setup &s, const schedule &requests, size_t total) {
  fed r;
  global g;
  global_init(&g);
  g.opt.errors = 1;
  g.opt.idat_max = s.opt.idat_max;
  g.opt.strip_level = s.opt.strip_level;

  memory::stream in;
  in.data = s.png;
  in.fail_errno = s.fail_errno;
  // Unbuffered, so that the input is asked for exactly the bytes the feed
  // takes, and a failure armed part way is met at its own offset.
  in.buffer_mode = _IONBF;
  memory::stream out = s.output;
  next_input = &in;
  next_output = &out;
  g.hooks.open = {open_next_input, open_next_output, close_next_output};

  static const std::string out_name = fx::temp_dir() + "/fed.png"; // never made
  bytes buffer(total);

  std::fflush(stdout);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();

  control c;
  if (control_init(&c, &g, "in.png", out_name.c_str()) == 0) {
    if (requests.empty()) {
      r.kind = read_png(&c);
    } else {
      png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &c.file, nullptr, nullptr);
      volatile size_t done = 0;
      volatile size_t turn = 0;
      const int kind = setjmp(c.file.unwind.jmpbuf);
      if (kind == 0) {
        while (done < total) {
          const size_t ask = requests[std::min(size_t(turn), requests.size() - 1)];
          turn = turn + 1;
          const size_t n = std::min(ask, total - done);
          read_callback(png, buffer.data() + done, n);
          done = done + n;
          if (done >= s.arm_after) in.fail_at = s.fail_at;
        }
      }
      r.kind = kind;
      r.handed.assign(buffer.begin(), buffer.begin() + long(done));
      png_destroy_read_struct(&png, nullptr, nullptr);
    }
  }
  r.status = control_end(&c);
  std::fflush(stdout);
  r.out = testing::internal::GetCapturedStdout();
  r.err = testing::internal::GetCapturedStderr();
  global_end(&g);
  r.written = out.data;
  return r;
}

std::string describe(const schedule &requests) {
  if (requests.empty()) return "libpng's requests";
  std::string d = "requests of";
  for (size_t n : requests) d += " " + std::to_string(n);
  return d;
}

bytes prefix(const bytes &b, size_t n) { return bytes(b.begin(), b.begin() + long(std::min(n, b.size()))); }

void expect_same(const fed &got, const fed &want) {
  EXPECT_EQ(got.kind, want.kind);
  EXPECT_EQ(got.written, want.written);
  EXPECT_EQ(got.out, want.out);
  EXPECT_EQ(got.err, want.err);
  EXPECT_EQ(got.status, want.status);
}

// Printable bytes from a fixed sequence.
bytes letters(size_t n, uint32_t seed) {
  bytes b(n);
  fx::lcg sequence{seed};
  for (auto &x : b) x = uint8_t('a' + (sequence.next() >> 16) % 26);
  return b;
}

// Text whose every match lies 300 bytes back: too far for the 256-byte
// window the header is relabelled to, so the check rewrites CMF and FLG.
bytes far_text() {
  const bytes block = letters(300, 7);
  return fx::relabel(fx::deflate_with(fx::cat(block, block), 15, 9), 8);
}

// Rows of 301 bytes, each a copy of the last: the same fault in the image
// data.
bytes far_image_stream() { return fx::relabel(fx::deflate_with(fx::repeated_rows(300, 4), 15, 9), 8); }

struct file_case {
  const char *name;
  bytes png;
};

std::vector<file_case> small_files() {
  const bytes image = fx::deflate_with(fx::image_data(16, 16), 15, 6);
  return {
      // The two rewritten header bytes in different input chunks, with an
      // empty chunk between them and more empty ones later.
      {"too far back across IDAT chunks of 1 and 0 bytes",
       fx::png().ihdr(300, 4).idats(far_image_stream(), {1, 0, 1, 0, 0, 3, 50, 0, 0}).iend()},
      // A rewrite that starts after the keyword, inside the data, and one
      // that fills a 2-byte IDAT chunk exactly.
      {"too far back in zTXt, wrong check bits in IDAT",
       fx::png()
           .ihdr(16, 16)
           .ztxt("Comment", far_text())
           .idats(fx::break_fcheck(image), {2, 1, 0, 40, 0})
           .text("After", "the image")
           .iend()},
      {"wrong check bits in a compressed iTXt",
       fx::png()
           .ihdr(16, 16)
           .itxt("Description", fx::break_fcheck(fx::deflate_with(letters(200, 3))), true)
           .idats(image, {1, 1, 1, 1, 0})
           .iend()},
  };
}

// A chunk and image data each longer than a block of the CRC pass and
// than the 8 KiB libpng asks for at a time, the image data in one IDAT
// chunk and then in two.
std::vector<file_case> large_files() {
  const bytes noisy = fx::deflate_with(fx::image_data(200, 120, 8, 0, 0, 1), 15, 6);
  const std::string long_text(40000, 'x');
  return {
      {"long tEXt, one long IDAT",
       fx::png().ihdr(200, 120).text("Comment", long_text).idat(noisy).iend()},
      {"long IDAT chunks, too far back",
       fx::png().ihdr(200, 120).idats(noisy, {crc_block_size + 5, 0}).ztxt("C", far_text()).iend()},
  };
}

// Clean feeds, libpng's decode first: every other schedule must match it.
void check_schedules(const file_case &f, const feed_options &opt, const std::vector<schedule> &others) {
  feed_setup s;
  s.png = f.png;
  s.opt = opt;
  const fed want = feed(s, {}, 0);
  ASSERT_EQ(want.kind, 0) << want.out << want.err;
  ASSERT_FALSE(want.written.empty());
  // What libpng read is what it decodes once more.
  EXPECT_TRUE(fx::libpng_decodes(want.written));
  for (const schedule &requests : others) {
    SCOPED_TRACE(describe(requests));
    const fed got = feed(s, requests, want.written.size());
    expect_same(got, want);
    EXPECT_EQ(got.handed, want.written);
  }
}

const std::vector<uint32_t> cuts = {0, 1, 2, 3, 7, 100000};

} // namespace

TEST(FeedRuns, AnyRequestSizesGiveTheSameStream) {
  for (const file_case &f : small_files()) {
    for (uint32_t max : cuts) {
      SCOPED_TRACE(std::string(f.name) + ", --max=" + std::to_string(max));
      feed_options opt;
      opt.idat_max = max;
      check_schedules(f, opt, {{1}, {2}, {3}, {7}, {13, 8192}, {100000}});
    }
  }
  for (const file_case &f : large_files()) {
    for (uint32_t max : {0u, 5000u, 65536u}) {
      SCOPED_TRACE(std::string(f.name) + ", --max=" + std::to_string(max));
      feed_options opt;
      opt.idat_max = max;
      check_schedules(f, opt, {{1}, {4097}, {crc_block_size + 1}, {1000000}});
    }
  }
}

// A first request ending at each byte of the stream: every split of a run,
// of a rewrite and of a chunk header between two requests.
TEST(FeedRuns, ARequestMayEndAtAnyByte) {
  for (const file_case &f : small_files()) {
    for (uint32_t max : {0u, 3u}) {
      SCOPED_TRACE(std::string(f.name) + ", --max=" + std::to_string(max));
      feed_setup s;
      s.png = f.png;
      s.opt.idat_max = max;
      const fed want = feed(s, {}, 0);
      ASSERT_EQ(want.kind, 0) << want.out << want.err;
      const size_t total = want.written.size();
      for (size_t first = 1; first < total; ++first) {
        SCOPED_TRACE("first request " + std::to_string(first));
        for (const schedule &requests : {schedule{first, 1000000}, schedule{first, 5}}) {
          const fed got = feed(s, requests, total);
          expect_same(got, want);
          EXPECT_EQ(got.handed, want.written);
          if (testing::Test::HasFailure()) return;
        }
      }
    }
  }
}

// An output that takes only so many bytes: the run feed must fail on the
// same byte as the one-byte feed, or (a failure inside the last buffer)
// report it when the file ends, with the same lines and status.
TEST(FeedRuns, OutputFailuresAreMetOnTheSameByte) {
  const file_case f = small_files()[1];
  feed_setup clean;
  clean.png = f.png;
  clean.opt.idat_max = 7;
  const fed good = feed(clean, {}, 0);
  ASSERT_EQ(good.kind, 0);
  const size_t total = good.written.size();

  struct sink {
    const char *name;
    int mode;
    size_t size;
  } sinks[] = {{"16-byte buffer", _IOFBF, 16}, {"the library's buffer", -1, 0}};
  for (const sink &k : sinks) {
    std::vector<size_t> fail_ats;
    if (k.mode == -1)
      fail_ats = {0, 1, total - 1, total};
    else
      for (size_t n = 0; n <= total; ++n) fail_ats.push_back(n);
    for (size_t fail_at : fail_ats) {
      SCOPED_TRACE(std::string(k.name) + ", output full after " + std::to_string(fail_at));
      feed_setup s = clean;
      s.output.fail_at = fail_at;
      s.output.buffer_mode = k.mode;
      s.output.buffer_size = k.size;
      const fed want = feed(s, {1}, total);
      EXPECT_EQ(want.written, prefix(good.written, fail_at));
      if (fail_at < total) {
        EXPECT_NE(want.status & WRITE_ERROR, 0);
      }
      for (const schedule &requests : {schedule{}, schedule{7}, schedule{100000}}) {
        SCOPED_TRACE(describe(requests));
        const fed got = feed(s, requests, total);
        expect_same(got, want);
      }
      if (testing::Test::HasFailure()) return;
    }
  }
}

// The input fails part way through the re-read of a chunk's data (the
// file changed after the check, or a device error): the bytes before the
// failing one are handed out and written, then the ERR line says "reread"
// with the cause, exactly as byte by byte.  The failure is armed once the
// header of the chunk after IHDR has been handed out, when that chunk (for
// IDAT, the whole run) has been read and checked.
TEST(FeedRuns, RereadFailuresStopAfterTheBytesThatCame) {
  const size_t first_data = 8 + 25 + 8; // signature, IHDR, the next header
  const bytes image = fx::deflate_with(fx::image_data(16, 16), 15, 6);
  struct reread_case {
    const char *name;
    bytes png;
    // Output bytes stand where they stood in the input over the first
    // `aligned` bytes (an empty IDAT chunk is not written again).
    size_t aligned;
  } files[] = {
      {"IDAT chunks of 1 and 0 bytes",
       fx::png().ihdr(300, 4).idats(far_image_stream(), {1, 0, 1, 30, 0}).iend(), first_data + 1},
      {"zTXt", fx::png().ihdr(16, 16).ztxt("Comment", far_text()).idat(image).iend(),
       first_data + 100},
  };
  for (const reread_case &f : files) {
    feed_setup clean;
    clean.png = f.png;
    const fed good = feed(clean, {}, 0);
    ASSERT_EQ(good.kind, 0);
    const size_t total = good.written.size();
    for (int cause : {EIO, 0}) {
      for (size_t fail_at = first_data; fail_at < first_data + 80; ++fail_at) {
        SCOPED_TRACE(std::string(f.name) + ", input " + (cause == 0 ? "ends" : "fails") +
                     " at " + std::to_string(fail_at));
        feed_setup s = clean;
        s.fail_at = fail_at;
        s.fail_errno = cause;
        s.arm_after = first_data;
        const fed want = feed(s, {first_data, 1}, total);
        // A read error is a read error; an end where bytes stood before is
        // unexpected.
        EXPECT_EQ(want.kind, cause == 0 ? UNEXPECTED : READ);
        const std::string code_and_cause =
            cause == 0 ? "unexpected Success" : "read Input/output_error";
        EXPECT_NE(want.out.find(" " + code_and_cause + " Success reread in.png\n"),
                  std::string::npos)
            << want.out;
        // The bytes before the failing one went out.
        EXPECT_GE(want.written.size(), first_data);
        EXPECT_LT(want.written.size(), total);
        if (fail_at < f.aligned) {
          EXPECT_EQ(want.written.size(), fail_at);
        }
        EXPECT_EQ(want.written, prefix(good.written, want.written.size()));
        for (const schedule &requests :
             {schedule{first_data, 3}, schedule{first_data, 100000}, schedule{first_data, 8, 1}}) {
          SCOPED_TRACE(describe(requests));
          const fed got = feed(s, requests, total);
          expect_same(got, want);
          EXPECT_EQ(got.handed, prefix(good.written, got.handed.size()));
        }
        if (testing::Test::HasFailure()) return;
      }
    }
  }
}

// libpng reads the data of a chunk with no data as a request for 0 bytes.
// Such a request hands out nothing and moves nothing, wherever it comes: at
// the very start, inside the signature, a header, the data or a CRC, and
// between chunks.  The stream, lines and status are those of the feed
// without it.
TEST(FeedRuns, RequestsForNoBytesHandOutNothing) {
  std::vector<file_case> files = small_files();
  files.push_back({"chunks with no data before and after the image data",
                   fx::png()
                       .ihdr(16, 16)
                       .chunk("tEXt", {})
                       .chunk("pCAL", {})
                       .chunk("sPLT", {})
                       .idat(fx::deflate_with(fx::image_data(16, 16), 15, 6))
                       .chunk("tEXt", {})
                       .iend()});
  for (const file_case &f : files) {
    SCOPED_TRACE(f.name);
    feed_setup s;
    s.png = f.png;
    const fed want = feed(s, {}, 0);
    ASSERT_EQ(want.kind, 0) << want.out << want.err;
    const size_t total = want.written.size();
    for (size_t first = 0; first < total; ++first) {
      SCOPED_TRACE("0 bytes asked for after " + std::to_string(first));
      const fed got = feed(s, {first, 0, 0, 1, 0, 1000000}, total);
      expect_same(got, want);
      EXPECT_EQ(got.handed, want.written);
      if (testing::Test::HasFailure()) return;
    }
  }
}
