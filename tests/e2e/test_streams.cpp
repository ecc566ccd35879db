// Standard input and output as files: "-" checks standard input, spooled
// so that it can be read again; --out=- and every output that is not a
// regular file get the whole copy once the file has been read, and never
// a part of one; the lines then go to standard error.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "png_builder.h"
#include "run.h"

using fx::bytes;

namespace {

const std::string program = CHUNKWARDEN_BIN;

bytes damaged_png() {
  const bytes body = fx::str(std::string("Title\0x", 7));
  return fx::png().ihdr(16, 16).chunk_with(5, "tEXt", body, fx::chunk_crc("tEXt", body))
      .idat(fx::deflate_with(fx::image_data(16, 16), 15, 6)).iend();
}

bytes cut_png() {
  bytes b = fx::png().ihdr(64, 64).idat(fx::deflate_with(fx::image_data(64, 64), 15, 1)).iend();
  b.resize(b.size() / 2);
  return b;
}

std::string quoted(const std::string &s) { return "'" + s + "'"; }

// The program under test inside a shell script, wrapped as the tests wrap it.
std::string prog() { return "$CW_TEST_WRAPPER " + quoted(program); }

fx::result shell(const std::string &script) { return fx::run_tool({"sh", "-c", script}); }

struct piped {
  fx::result r;
  bytes copy;
};

// The program with `in` on standard input and its standard output in a file.
piped through(const std::vector<std::string> &args, const bytes &in) {
  const std::string out = fx::temp_dir() + "/stdout";
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  piped p;
  p.r = fx::run(argv, &in, out);
  p.copy = fx::read_file(out);
  return p;
}

TEST(Streams, APipedFileGivesTheCopyANamedFileGives) {
  const std::string dir = fx::temp_dir();
  const std::string in = dir + "/in.png", named = dir + "/named.png";
  fx::write_file(in, damaged_png());
  const fx::result by_name = fx::run({program, "--report", "--out=" + named, in});
  ASSERT_EQ(by_name.code, 4) << by_name.err;

  piped p = through({"--report", "--out=-", "-"}, damaged_png());
  EXPECT_EQ(p.r.code, 4) << p.r.err;
  EXPECT_EQ(p.copy, fx::read_file(named));
  // The lines name the file "-", on standard error: standard output holds
  // the copy alone.
  EXPECT_EQ(p.r.err, "IDAT OK  default 15 15 " +
                         std::to_string(fx::deflate_with(fx::image_data(16, 16), 15, 6).size()) +
                         " 272 -\nFILE 04 length -\n");

  // After "--" "-" is standard input still; a list can name it too.
  p = through({"--report", "--", "-"}, damaged_png());
  EXPECT_EQ(p.r.code, 4);
  EXPECT_NE(std::string(p.copy.begin(), p.copy.end()).find("FILE 04 length -\n"), std::string::npos);
  const std::string list = dir + "/list";
  fx::write_file(list, fx::str("-\n" + in + "\n"));
  p = through({"--report", "--files-from=" + list}, damaged_png());
  std::string as_stdin = by_name.out;
  for (size_t at; (at = as_stdin.find(in)) != std::string::npos;) as_stdin.replace(at, in.size(), "-");
  EXPECT_EQ(std::string(p.copy.begin(), p.copy.end()), as_stdin + by_name.out);
}

TEST(Streams, ACopyGoesToStandardOutputOnlyOnceTheFileIsRead) {
  piped p = through({"--out=-", "-"}, cut_png());
  EXPECT_EQ(p.r.code & 0x10, 0x10) << p.r.err;
  EXPECT_EQ(p.copy, bytes{});
  // --keep-partial writes as the copy comes, as it always has.
  p = through({"--keep-partial", "--out=-", "-"}, cut_png());
  EXPECT_EQ(p.r.code & 0x10, 0x10);
  EXPECT_FALSE(p.copy.empty());
  const bytes cut = cut_png();
  EXPECT_EQ(bytes(p.copy.begin(), p.copy.begin() + 8), bytes(cut.begin(), cut.begin() + 8));
}

// A FIFO gets the copy whole or nothing, and so does /dev/stdout; under
// --jobs the copies come in command-line order.
TEST(Streams, PipesAndDevicesGetWholeCopiesInOrder) {
  const std::string dir = fx::temp_dir();
  const std::string good = dir + "/good.png", cut = dir + "/cut.png", fifo = dir + "/pipe";
  fx::write_file(good, damaged_png());
  fx::write_file(cut, cut_png());
  const std::string fixed = dir + "/fixed.png";
  ASSERT_EQ(fx::run({program, "--out=" + fixed, good}).code, 4);
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

  // The reader of the pipe gets nothing of a file that cannot be read, and
  // all of one that can.
  const struct {
    std::string in;
    bytes got;
  } fifo_cases[] = {{cut, {}}, {good, fx::read_file(fixed)}};
  // The reader opens first, without blocking, so the program's open
  // finds it there; it reads what came once the program has ended.
  const char *reader = R"PY(
import os, subprocess, sys
fd = os.open(sys.argv[1], os.O_RDONLY | os.O_NONBLOCK)
code = subprocess.run(sys.argv[3:]).returncode
got = b''
while True:
    try:
        part = os.read(fd, 65536)
    except BlockingIOError:
        break
    if not part:
        break
    got += part
open(sys.argv[2], 'wb').write(got)
sys.exit(code)
)PY";
  for (const auto &c : fifo_cases) {
    SCOPED_TRACE(c.in);
    fx::result r = fx::run_tool({"python3", "-c", reader, fifo, dir + "/got", program,
                                 "--out=" + fifo, c.in});
    EXPECT_EQ(r.code & 0x10, c.got.empty() ? 0x10 : 0) << r.err;
    EXPECT_EQ(fx::read_file(dir + "/got"), c.got);
  }
  fx::result r;

  r = shell(prog() + " --out=/dev/stdout " + quoted(good) + " > " + quoted(dir + "/dev"));
  EXPECT_EQ(r.code, 4) << r.err;
  EXPECT_EQ(fx::read_file(dir + "/dev"), fx::read_file(fixed));
  EXPECT_NE(r.err.find("IDAT OK "), std::string::npos) << r.err;

  for (const char *jobs : {"--jobs=1", "--jobs=3"}) {
    SCOPED_TRACE(jobs);
    r = shell("cat " + quoted(good) + " | " + prog() + " " + jobs + " --report --out=- - " +
              quoted(good) + " --out=- " + quoted(cut) + " --out=- " + quoted(good) + " > " +
              quoted(dir + "/all"));
    EXPECT_EQ(r.code, 0x1c) << r.err;
    EXPECT_EQ(fx::read_file(dir + "/all"), fx::cat(fx::read_file(fixed), fx::read_file(fixed)));
    EXPECT_NE(r.err.find("FILE 04 length -\n"), std::string::npos) << r.err;
  }
}

TEST(Streams, StandardInputWithoutANameToBuildFromIsRefused) {
  struct refusal {
    std::vector<std::string> args;
    const char *message;
  };
  const refusal cases[] = {
      {{"--in-place", "-"}, "cannot be used with --in-place, --prefix or --suffix"},
      {{"--prefix=fixed-", "-"}, "cannot be used with --in-place, --prefix or --suffix"},
      {{"--suffix=.new", "-"}, "cannot be used with --in-place, --prefix or --suffix"},
      {{"--files-from=-", "-"}, "both a file (-) and the list of --files-from=-"},
  };
  for (const refusal &c : cases) {
    SCOPED_TRACE(c.message);
    piped p = through(c.args, damaged_png());
    EXPECT_EQ(p.r.code, 255);
    EXPECT_NE(p.r.err.find(c.message), std::string::npos) << p.r.err;
    EXPECT_EQ(p.copy, bytes{});
  }
  // In a list read from standard input, "-" is the list itself: that name
  // alone is refused, and the others are checked.
  const std::string in = fx::temp_dir() + "/in.png";
  fx::write_file(in, damaged_png());
  piped p = through({"--report", "--files-from=-"}, fx::str("-\n" + in + "\n"));
  EXPECT_EQ(p.r.code, 0x14);
  EXPECT_NE(p.r.err.find("-: standard input cannot be checked here"), std::string::npos) << p.r.err;
  EXPECT_NE(std::string(p.copy.begin(), p.copy.end()).find("FILE 04 length " + in), std::string::npos);
}

// A terminal never gets a PNG stream.
TEST(Streams, ATerminalGetsNoCopy) {
  const std::string in = fx::temp_dir() + "/in.png";
  fx::write_file(in, damaged_png());
  const char *script = R"PY(
import os, pty, subprocess, sys
leader, follower = pty.openpty()
p = subprocess.run(sys.argv[1:], stdout=follower, stderr=subprocess.PIPE)
os.close(follower)
sys.stderr.buffer.write(p.stderr)
sys.exit(p.returncode)
)PY";
  fx::result r = fx::run_tool({"python3", "-c", script, program, "--out=-", in});
  EXPECT_EQ(r.code, 0x24) << r.err;
  EXPECT_NE(r.err.find("-: is a terminal; a PNG stream is not written there\n"), std::string::npos)
      << r.err;
}

} // namespace
