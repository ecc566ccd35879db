// Opening and closing a file's input and output, the control block and the
// chunk record it stores.
#include <gtest/gtest.h>

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <string>

#include <png.h>
#include <unistd.h>

#include "feed/control.h"
#include "ground/chunk.h"
#include "ground/codes.h"
#include "ground/file.h"
#include "ground/global.h"
#include "ground/idat_record.h"
#include "io/byteio.h"
#include "io/file.h"
#include "run.h"

#if __has_include(<valgrind/memcheck.h>)
#include <valgrind/memcheck.h>
#else
#define VALGRIND_MAKE_MEM_DEFINED(address, length) ((void)(address), (void)(length))
#endif

using namespace chunkwarden;

namespace {

// The pointer field of a scrubbed record, read on purpose: the fill noise
// is marked unwritten for valgrind, which would otherwise report the read.
const file *scrubbed_file_field(chunk *c) {
  VALGRIND_MAKE_MEM_DEFINED(&c->file, sizeof c->file);
  return c->file;
}

// Both results start at -1, so a value left unassigned cannot pass for 0, the result of a clean
// open or close.
struct opened {
  int init = -1;
  int end = -1;
  std::string out;
  std::string err;
};

// file_init then file_end, with both standard streams captured; `between`
// runs on the open record.
template <typename F>
opened open_and_close(global &g, const std::string &in, const char *out_name, F between) {
  file f;
  opened r;
  // Capturing redirects the stream underneath stdio, so buffered text has to be flushed on the
  // right side of each switch: earlier text here, the text of file_init and file_end before the
  // capture is read back.
  std::fflush(stdout);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  r.init = file_init(&f, &g, in.c_str(), out_name, nullptr, nullptr);
  // This runs even when file_init failed, as does file_end below. The callback can then look at
  // the errno fields of a failed open, but must not write to an output that was never opened.
  between(f);
  r.end = file_end(&f);
  std::fflush(stdout);
  r.out = testing::internal::GetCapturedStdout();
  r.err = testing::internal::GetCapturedStderr();
  return r;
}

opened open_and_close(global &g, const std::string &in, const char *out_name) {
  return open_and_close(g, in, out_name, [](file &) {});
}

// Besides serving as input, these bytes are compared with the input file afterwards to show that
// opening the output left it untouched.
const fx::bytes some_png = fx::simple_png(4, 4);

} // namespace

TEST(FileOpen, InitialFields) {
  const std::string in = fx::temp_dir() + "/a.png";
  fx::write_file(in, some_png);
  global g{};
  control c;
  ASSERT_EQ(control_init(&c, &g, in.c_str(), nullptr), 0);
  const file &f = c.file;
  EXPECT_EQ(f.global, &g);
  // Both sides are char pointers, so this compares addresses: the record keeps the caller's
  // pointer, and the name must outlive the record.
  EXPECT_EQ(f.file_name, in.c_str());
  EXPECT_EQ(f.out_name, nullptr);
  EXPECT_EQ(f.status_code, 0);
  EXPECT_EQ(f.read_errno, 0);
  EXPECT_EQ(f.write_errno, 0);
  EXPECT_NE(f.in, nullptr);
  EXPECT_EQ(f.out, nullptr);
  EXPECT_EQ(f.counts.read_count, 0u);
  EXPECT_EQ(f.feed.state, STATE_SIGNATURE);
  EXPECT_EQ(f.feed.chunk, nullptr);
  EXPECT_EQ(f.feed.idat, nullptr);
  EXPECT_EQ(f.unwind.live_zlib, nullptr);
  // The allocator gets only the file record. This pointer leads from there back to the control
  // block, whose chunk member it hands out.
  EXPECT_EQ(f.feed.alloc_ptr, &c);
  EXPECT_EQ(f.feed.alloc, &allocate);
  EXPECT_EQ(control_end(&c), 0);
}

TEST(FileOpen, MissingInputIsAFileErrorAndCreatesNoOutput) {
  const std::string dir = fx::temp_dir();
  const std::string in = dir + "/missing.png", out = dir + "/out.png";
  global g{};
  // A status left by an earlier file must survive. The run's final status is checked to be this
  // bit together with FILE_ERROR, so file_end has to add bits and not assign them.
  g.status_code = TRUNCATED;
  int read_errno = -1;
  // The record is local to open_and_close, so its errno is copied out while it still exists. The
  // starting value of -1 would show that the callback had not run.
  opened r = open_and_close(g, in, out.c_str(), [&](file &f) { read_errno = f.read_errno; });
  EXPECT_EQ(r.init, FILE_ERROR);
  EXPECT_EQ(r.end, FILE_ERROR);
  EXPECT_EQ(read_errno, ENOENT);
  EXPECT_EQ(r.err, in + ": " + std::strerror(ENOENT) + "\n");
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(fx::file_exists(out));
  EXPECT_EQ(g.status_code, TRUNCATED | FILE_ERROR);
}

TEST(FileOpen, OutputInMissingDirectoryIsAWriteError) {
  const std::string dir = fx::temp_dir();
  const std::string in = dir + "/a.png", out = dir + "/no/such/dir/out.png";
  fx::write_file(in, some_png);
  global g{};
  int write_errno = -1;
  opened r = open_and_close(g, in, out.c_str(), [&](file &f) { write_errno = f.write_errno; });
  EXPECT_EQ(r.init, WRITE_ERROR);
  EXPECT_EQ(r.end, WRITE_ERROR);
  EXPECT_EQ(write_errno, ENOENT);
  EXPECT_EQ(r.err, out + ": " + std::strerror(ENOENT) + "\n");
  EXPECT_EQ(r.out, ""); // no ERR line
  EXPECT_EQ(g.status_code, WRITE_ERROR);
  EXPECT_EQ(fx::read_file(in), some_png);
}

TEST(FileOpen, ExistingOtherOutputIsTruncatedAndWritten) {
  const std::string dir = fx::temp_dir();
  const std::string in = dir + "/a.png", out = dir + "/b.png";
  fx::write_file(in, some_png);
  // The old file is longer than the two bytes written below. Without truncation, 98 bytes of 0x55
  // would follow them and the comparison would fail.
  fx::write_file(out, fx::bytes(100, 0x55));
  global g{};
  opened r = open_and_close(g, in, out.c_str(), [](file &f) {
    write_byte(&f, 0x89);
    write_byte(&f, 'P');
  });
  EXPECT_EQ(r.init, 0);
  EXPECT_EQ(r.end, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(fx::read_file(out), (fx::bytes{0x89, 'P'}));
  EXPECT_EQ(fx::read_file(in), some_png);
}

TEST(FileOpen, FailingFlushOfOutputIsReportedAtEnd) {
  // Opening /dev/full succeeds but writing to it fails with ENOSPC, which is why init is 0 below
  // and the error shows only in the result of file_end.
  if (!fx::file_exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  const std::string in = fx::temp_dir() + "/a.png";
  fx::write_file(in, some_png);
  global g{};
  g.status_code = CRC_ERROR;
  // A device gets the copy at the end, from its spool: the write that
  // fails there is the copy's write error, with its cause.
  opened r = open_and_close(g, in, "/dev/full", [](file &f) {
    for (int i = 0; i < 16; ++i) write_byte(&f, i);
  });
  EXPECT_EQ(r.init, 0);
  EXPECT_EQ(r.end, WRITE_ERROR);
  EXPECT_EQ(r.err, std::string("/dev/full: ") + std::strerror(ENOSPC) + "\n" + in +
                       ": write error output write error [" + std::strerror(ENOSPC) + "]\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(g.status_code, CRC_ERROR | WRITE_ERROR);
}

TEST(FileOpen, EndPassesTheFileStatusToTheRun) {
  const std::string in = fx::temp_dir() + "/a.png";
  fx::write_file(in, some_png);
  global g{};
  g.status_code = TOO_FAR_BACK;
  // The bit is set directly on the file. file_end returns this file's bits alone, while the run's
  // status also keeps the TOO_FAR_BACK it had before.
  opened r = open_and_close(g, in, nullptr, [](file &f) { f.status_code |= BAD_LENGTH; });
  EXPECT_EQ(r.end, BAD_LENGTH);
  EXPECT_EQ(g.status_code, TOO_FAR_BACK | BAD_LENGTH);
}

// An output that is the input under any name must be refused before "wb"
// truncates it.
TEST(FileOpen, OutputThatIsTheInputIsRefused) {
  const std::string dir = fx::temp_dir();
  // The last component of the directory name, so that going up and down again returns to the same
  // place: for /tmp/x it is x, giving /tmp/x/../x/a.png.
  const std::string base = dir.substr(dir.rfind('/') + 1);
  const std::string in = dir + "/a.png";
  fx::write_file(in, some_png);
  ASSERT_EQ(link(in.c_str(), (dir + "/hard.png").c_str()), 0);
  // A relative link target is resolved from the directory holding the link, so a.png here means
  // the file in dir, whatever the working directory is.
  ASSERT_EQ(symlink("a.png", (dir + "/soft.png").c_str()), 0);

  const std::string names[] = {
      in,                              // the same name
      dir + "/./a.png",                // another spelling
      dir + "/../" + base + "/a.png",  // and another
      dir + "/hard.png",               // a hard link
      dir + "/soft.png",               // a symbolic link
  };
  for (const std::string &out : names) {
    SCOPED_TRACE(out);
    global g{};
    int write_errno = -1;
    // Starts as true so that the check for a closed output can pass only if the callback ran and
    // saw a null stream.
    bool out_open = true;
    opened r = open_and_close(g, in, out.c_str(), [&](file &f) {
      write_errno = f.write_errno;
      out_open = f.out != nullptr;
    });
    EXPECT_EQ(r.init, WRITE_ERROR);
    EXPECT_EQ(r.end, WRITE_ERROR);
    // No system call failed here, so the refusal leaves errno at 0. WRITE_ERROR alone marks it,
    // unlike the missing directory, which records ENOENT.
    EXPECT_EQ(write_errno, 0);
    EXPECT_FALSE(out_open);
    EXPECT_EQ(r.err, out + ": output file is the input file\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(g.status_code, WRITE_ERROR);
    EXPECT_EQ(fx::read_file(in), some_png);
  }
}

TEST(FileOpen, RelativeNamesOfTheSameFileAreRefused) {
  const std::string dir = fx::temp_dir();
  fx::write_file(dir + "/a.png", some_png);
  char old_dir[4096];
  ASSERT_NE(getcwd(old_dir, sizeof old_dir), nullptr);
  // The working directory belongs to the whole process. Results are only collected until it is
  // restored, because a fatal assertion before that would leave later tests running in the
  // temporary directory.
  ASSERT_EQ(chdir(dir.c_str()), 0);
  global g{};
  opened r = open_and_close(g, "a.png", "./a.png");
  const bool bytes_ok = fx::read_file(dir + "/a.png") == some_png;
  ASSERT_EQ(chdir(old_dir), 0);
  EXPECT_EQ(r.init, WRITE_ERROR);
  EXPECT_EQ(r.err, "./a.png: output file is the input file\n");
  EXPECT_TRUE(bytes_ok);
}

TEST(FileOpen, GetControlReturnsTheErrorPointer) {
  // Left uninitialised on purpose of need: only its address matters, as the error pointer given to
  // libpng, and no field is read.
  file f;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &f, nullptr, nullptr);
  ASSERT_NE(png, nullptr);
  EXPECT_EQ(get_control(png), &f);
  png_destroy_read_struct(&png, nullptr, nullptr);
}

TEST(ChunkRecord, AllocateMakesItFromTheHeaderWindow) {
  const std::string in = fx::temp_dir() + "/a.png";
  fx::write_file(in, some_png);
  global g{};
  control c;
  ASSERT_EQ(control_init(&c, &g, in.c_str(), nullptr), 0);
  file *f = &c.file;
  // Offset 16 is the 8-byte signature plus IHDR's 4-byte length and 4-byte type. getpos then saves
  // this position, and the two window fields set by hand take the place of a parsed header.
  std::fseek(f->in, 16, SEEK_SET); // the data of IHDR
  getpos(f);
  f->window.length = 13;
  f->window.type = 0x49484452u;

  f->feed.alloc(f, ALLOC_CHUNK);
  ASSERT_EQ(f->feed.chunk, &c.chunk);
  EXPECT_EQ(c.chunk.file, f);
  EXPECT_EQ(c.chunk.file->global, &g);
  EXPECT_EQ(c.chunk.chunk_length, 13u);
  EXPECT_EQ(c.chunk.chunk_type, 0x49484452u);
  EXPECT_EQ(c.chunk.uncompressed_digits, 0);
  EXPECT_EQ(c.chunk.compressed_digits, 0);

  // The saved position is the chunk's data: 4 bytes of IHDR's width.
  std::rewind(f->in);
  // The rewind makes this meaningful: if setpos did nothing, reread_4 would return the start of
  // the signature, 0x89504e47, instead of the width 4.
  setpos(&c.chunk);
  EXPECT_EQ(reread_4(f), 4u);

  // Takes the address of the file's pointer so that it can null it as well as scrub the record. A
  // later chunk_init requires that null.
  chunk_end(&f->feed.chunk);
  EXPECT_EQ(f->feed.chunk, nullptr);
  EXPECT_NE(scrubbed_file_field(&c.chunk), f);
  EXPECT_EQ(control_end(&c), 0);
}

TEST(ChunkRecord, EndOfFileEndsALeftOverChunk) {
  const std::string in = fx::temp_dir() + "/a.png";
  fx::write_file(in, some_png);
  global g{};
  control c;
  ASSERT_EQ(control_init(&c, &g, in.c_str(), nullptr), 0);
  getpos(&c.file);
  // No chunk_end follows, so control_end has to end the record itself. It still returns 0: a
  // left-over chunk is not an error of the file.
  allocate(&c.file, ALLOC_CHUNK);
  ASSERT_EQ(c.chunk.file, &c.file);
  EXPECT_EQ(control_end(&c), 0);
  EXPECT_NE(scrubbed_file_field(&c.chunk), &c.file);
}

// Makes two chunk records for one file without ending the first.
static void second_chunk(const char *in) {
  global g{};
  file f;
  file_init(&f, &g, in, nullptr, nullptr, nullptr);
  chunk a;
  chunk b;
  chunk_init(&a, &f);
  // The first chunk_init left feed.chunk set, so this second call must stop the program. Nothing
  // is closed here, as EXPECT_DEATH runs the function in a child process that ends with it.
  chunk_init(&b, &f);
}

TEST(ChunkRecordDeathTest, SecondChunkIsAnInternalError) {
  const std::string in = fx::temp_dir() + "/a.png";
  fx::write_file(in, some_png);
  // The text is a pattern matched against the child's stderr, so it has to follow the wording of
  // the asserted condition if that changes.
  EXPECT_DEATH(second_chunk(in.c_str()), "file->feed.chunk == NULL");
}
