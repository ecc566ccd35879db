// A small regular file is read whole when it is opened, and the check reads
// that copy: its results are those of the same bytes read as they come
// (standard input, spooled), and the file itself is read once, never
// sought.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "png_builder.h"
#include "run.h"
#include "sweep.h"

using fx::bytes;

namespace {

const std::string program = CHUNKWARDEN_BIN;

// The text with every `from` in it made `to`.
std::string renamed(std::string text, const std::string &from, const std::string &to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

struct damaged {
  const char *what;
  bytes file;
};

std::vector<damaged> damaged_files() {
  const bytes stream = fx::deflate_with(fx::image_data(40, 30));
  const bytes whole = fx::png().ihdr(40, 30).idat(stream).iend();
  std::vector<damaged> files;
  files.push_back({"whole", whole});
  files.push_back({"bad CRC", fx::png().ihdr(40, 30).chunk_bad_crc("IDAT", stream).iend()});
  // The IDAT length field (after the signature and IHDR), four short.
  bytes wrong_length = whole;
  const size_t idat_at = 8 + 25;
  const uint32_t length = fx::get32(whole, idat_at) - 4;
  for (int i = 0; i < 4; ++i) wrong_length[idat_at + size_t(i)] = uint8_t(length >> (24 - 8 * i));
  files.push_back({"wrong length", wrong_length});
  files.push_back({"cut inside the image data", bytes(whole.begin(), whole.begin() + 60)});
  files.push_back({"bytes after IEND", fx::cat(whole, fx::str("trailing bytes"))});
  files.push_back({"too far back", fx::png().ihdr(40, 30).idat(fx::relabel(stream, 9)).iend()});
  // Lengths the reader checks by looking ahead: one that runs far past
  // the end of the file, and a bad CRC before a private chunk.
  const bytes text(5000, 'x');
  files.push_back({"length past the end",
                   fx::png().ihdr(40, 30).chunk_with(1u << 20, "tEXt", text, 0).idat(stream).iend()});
  files.push_back({"bad CRC before a private chunk",
                   fx::png().ihdr(40, 30).chunk_bad_crc("tEXt", fx::str("a\0b")).chunk("prVt", fx::str("p"))
                       .idat(stream).iend()});
  // An animation whose frame data is cut by the end of the file.
  const bytes frame = fx::deflate_with(fx::image_data(40, 30));
  const bytes animated =
      fx::png().ihdr(40, 30).actl(2).fctl(0, 40, 30).idat(stream).fctl(1, 40, 30).fdats(2, frame, {64, 64})
          .iend();
  files.push_back({"animation cut", bytes(animated.begin(), animated.end() - 40)});
  return files;
}

} // namespace

// The same lines, copies and exit codes for a file read from its copy and
// for the same bytes on standard input, which is read as it comes.
TEST(InputCopy, ReadsAsTheStreamReads) {
  const std::string dir = fx::temp_dir();
  for (const damaged &d : damaged_files()) {
    SCOPED_TRACE(d.what);
    const std::string name = dir + "/in.png";
    fx::write_file(name, d.file);
    for (const std::vector<std::string> &options :
         {std::vector<std::string>{}, {"--optimize"}, {"--errors", "--strip=all"}}) {
      const std::string copy = dir + "/copy.png";
      std::vector<std::string> from_file = {program};
      from_file.insert(from_file.end(), options.begin(), options.end());
      from_file.push_back("--out=" + copy);
      std::vector<std::string> from_stdin = from_file;
      from_file.push_back(name);
      from_stdin.push_back("-");
      const fx::result a = fx::run(from_file);
      const bool a_copied = fx::file_exists(copy);
      const bytes a_copy = a_copied ? fx::read_file(copy) : bytes();
      std::remove(copy.c_str());
      const fx::result b = fx::run(from_stdin, &d.file);
      EXPECT_EQ(a.code, b.code);
      EXPECT_EQ(renamed(a.out, name, "-"), b.out);
      EXPECT_EQ(renamed(a.err, name, "-"), b.err);
      EXPECT_EQ(a_copied, fx::file_exists(copy));
      if (a_copied && fx::file_exists(copy)) {
        EXPECT_EQ(a_copy, fx::read_file(copy));
      }
      std::remove(copy.c_str());
    }
  }
}

// A small file is read in one pread and never sought; one above the size
// of the copy is read through the stream, block by block.
TEST(InputCopy, ASmallFileIsReadOnceAndNeverSought) {
  if (fx::run_tool({"sh", "-c", "command -v strace"}).code != 0) GTEST_SKIP() << "strace is not installed";
  if (fx::wrapped_run()) GTEST_SKIP() << "the wrapper reads files of its own";
  const std::string dir = fx::temp_dir();
  fx::write_file(dir + "/small.png", fx::simple_png(64, 64));
  // Pixels that barely compress: well above 64 KiB.
  fx::write_file(dir + "/large.png",
                 fx::png().ihdr(300, 300).idat(fx::deflate_with(fx::image_data(300, 300), 15, 0)).iend());
  ASSERT_GT(fx::read_file(dir + "/large.png").size(), 65536u);
  struct counts {
    int reads = 0, preads = 0, seeks = 0;
  };
  const auto trace_of = [&](const std::string &file) {
    const std::string trace = dir + "/trace";
    // LeakSanitizer cannot run under ptrace (a sanitizer build).
    const fx::result r =
        fx::run_tool({"sh", "-c",
                      "exec env ASAN_OPTIONS=detect_leaks=0 strace -qq -e trace=openat,read,pread64,lseek -o '" +
                          trace + "' '" + program + "' -q '" + file + "'"});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    const bytes t = fx::read_file(trace);
    const std::string text(t.begin(), t.end());
    // The descriptor the input was opened as, and the calls on it.
    const size_t open_at = text.find("\"" + file + "\"");
    EXPECT_NE(open_at, std::string::npos) << text;
    counts c;
    if (open_at == std::string::npos) return c;
    const size_t eq = text.find("= ", open_at);
    const std::string fd = text.substr(eq + 2, text.find('\n', eq) - eq - 2);
    for (size_t at = text.find('\n', open_at); at != std::string::npos; at = text.find('\n', at + 1)) {
      const std::string line = text.substr(at + 1, text.find('\n', at + 1) - at - 1);
      if (line.rfind("read(" + fd + ",", 0) == 0) ++c.reads;
      if (line.rfind("pread64(" + fd + ",", 0) == 0) ++c.preads;
      if (line.rfind("lseek(" + fd + ",", 0) == 0) ++c.seeks;
    }
    return c;
  };
  const counts small = trace_of(dir + "/small.png");
  EXPECT_EQ(small.preads, 1);
  EXPECT_EQ(small.reads, 0);
  EXPECT_EQ(small.seeks, 0);
  const counts large = trace_of(dir + "/large.png");
  EXPECT_GT(large.reads, 1);
}
