// lensmith on streams made here: what it copies, what it repairs, and that
// it never loses or invents a byte of the stream it is given.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include "png_builder.h"
#include "run.h"
#include "sweep.h"

namespace {

using fx::bytes;

// iTXt data of `size` bytes: keyword, uncompressed flags, then text.
bytes itxt_body(size_t size, char fill = 'a') {
  bytes b = fx::str("Comment");
  b.insert(b.end(), {0, 0, 0, 0, 0});
  b.resize(size, uint8_t(fill));
  return b;
}

// An iTXt chunk whose length field is `shortfall` smaller than its data;
// the CRC is right for the whole data.
fx::png &short_itxt(fx::png &p, const bytes &body, uint32_t shortfall) {
  return p.chunk_with(uint32_t(body.size()) - shortfall, "iTXt", body, fx::chunk_crc("iTXt", body));
}

// A well formed chunk whose CRC matches at no length.
fx::png &unmatched_itxt(fx::png &p, const bytes &body) { return p.chunk_bad_crc("iTXt", body); }

// The head of a small PNG: signature and IHDR.
fx::png head() { return fx::png().ihdr(16, 16); }

fx::result lensmith(const bytes &input, const std::vector<std::string> &args = {}) {
  std::vector<std::string> argv{LENSMITH_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  return fx::run(argv, &input);
}

std::string text(const bytes &b) { return std::string(b.begin(), b.end()); }

struct filter_case {
  const char *name;
  bytes input;
  bytes expected;
  std::string err = ""; // what standard error says
};

void expect_filters(const std::vector<filter_case> &cases) {
  for (const filter_case &c : cases) {
    SCOPED_TRACE(c.name);
    fx::result r = lensmith(c.input);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out.size(), c.expected.size());
    EXPECT_TRUE(r.out == text(c.expected));
  }
}

} // namespace

// Streams that must come out exactly as they went in.
TEST(Lensmith, CopiesUnchanged) {
  fx::png valid = head();
  valid.itxt("Comment", bytes(400, 'x'), false).idat(fx::deflate_with(fx::image_data(16, 16))).iend();

  fx::png no_iend = head();
  no_iend.itxt("Title", fx::str("no end"), false).chunk("tEXt", fx::str("a\0b"));

  fx::png unmatched = head();
  unmatched_itxt(unmatched, itxt_body(40)).chunk("tEXt", fx::str("after")).iend();

  fx::png unmatched_at_end = head();
  unmatched_itxt(unmatched_at_end, itxt_body(40)).chunk("tEXt", fx::str("last"));

  fx::png two_unmatched = head();
  unmatched_itxt(two_unmatched, itxt_body(30, 'p'));
  unmatched_itxt(two_unmatched, itxt_body(50, 'q')).iend();

  // The hunt fills the buffer before the input ends: the bytes it took in
  // are still the IDAT chunk that follows, and the IEND after it.
  fx::png unmatched_past_buffer = head();
  unmatched_itxt(unmatched_past_buffer, itxt_body(20)).chunk("IDAT", bytes(600000, 0x5a)).iend();

  // Too large to hunt: copied like any chunk, and the file goes on.
  bytes big = itxt_body(499988);
  fx::png oversized = head();
  oversized.chunk("iTXt", big).chunk("tEXt", fx::str("kept")).iend();

  // Cut short inside an iTXt chunk: in its data, in its CRC.
  bytes in_data = head().chunk_with(100, "iTXt", itxt_body(50), 0).data;
  in_data.resize(in_data.size() - 4);
  bytes in_crc = head().chunk("iTXt", itxt_body(50)).data;
  in_crc.resize(in_crc.size() - 2);

  // A length field near 2^32 on a chunk the input cuts short.
  bytes huge_length = head().chunk_with(0xfffffffeu, "iTXt", itxt_body(30), 0).data;

  // Many unmatched iTXt chunks in a row: each failed hunt hands back the
  // chunks after it, and the re-hunts over them are bounded, so the run
  // ends (quadratically it would take minutes) and every chunk is kept.
  fx::png many_unmatched = head();
  for (int i = 0; i < 20000; ++i) many_unmatched.chunk_with(0, "iTXt", {}, 0x01020304u);
  many_unmatched.iend();

  // Bytes that a walk over chunks would take for an IEND and an iTXt.
  bytes jpeg = {0xff, 0xd8, 0xff, 0xe0, 0, 16, 'J', 'F', 'I', 'F', 0};
  for (const char *word : {"IEND", "iTXt"}) {
    const bytes b = fx::str(std::string("\0\0\0\x05") + word + "abcdeCRC!");
    jpeg.insert(jpeg.end(), b.begin(), b.end());
  }
  const std::string not_png = "lensmith: standard input: no PNG signature: not a PNG stream, or a damaged one\n";
  expect_filters({
      {"many unmatched CRCs", many_unmatched, many_unmatched},
      {"empty", {}, {}, not_png},
      {"five bytes", {0x89, 'P', 'N', 'G', 0x0d}, {0x89, 'P', 'N', 'G', 0x0d}, not_png},
      // A JPEG file, or anything else: every byte as it is, with a word.
      {"no PNG", jpeg, jpeg, not_png},
      {"valid stream", valid, valid},
      {"no IEND", no_iend, no_iend},
      {"unmatched CRC", unmatched, unmatched},
      {"unmatched CRC, input ends", unmatched_at_end, unmatched_at_end},
      {"two unmatched CRCs", two_unmatched, two_unmatched},
      {"unmatched CRC past the buffer", unmatched_past_buffer, unmatched_past_buffer},
      {"oversized length", oversized, oversized},
      {"ends in iTXt data", in_data, in_data},
      {"ends in iTXt CRC", in_crc, in_crc},
      {"length near 2^32", huge_length, huge_length},
  });
}

// Streams that come out changed: repaired lengths and the end after IEND.
TEST(Lensmith, RepairsAndStops) {
  bytes body = itxt_body(60);
  fx::png short3 = head();
  short_itxt(short3, body, 3).iend();
  fx::png short3_fixed = head();
  short3_fixed.chunk("iTXt", body).iend();

  // The whole data hidden behind a zero length.
  fx::png zero = head();
  short_itxt(zero, body, uint32_t(body.size())).iend();

  bytes tail = fx::str("trailing bytes");
  fx::png after_iend = head();
  after_iend.iend().raw(tail);

  fx::png repaired_then_tail = head();
  short_itxt(repaired_then_tail, body, 3).iend().raw(tail);

  // The chunk after an unmatched one is re-read from the hunt's bytes and
  // repaired in its turn.
  bytes second = itxt_body(45, 'z');
  fx::png unmatched_then_short = head();
  unmatched_itxt(unmatched_then_short, itxt_body(30));
  short_itxt(unmatched_then_short, second, 5).iend().raw(tail);
  fx::png unmatched_then_fixed = head();
  unmatched_itxt(unmatched_then_fixed, itxt_body(30)).chunk("iTXt", second).iend();

  // A header cut short by the end of the input is copied as it is.
  fx::png cut_header = head();
  cut_header.raw({0, 0, 0, 9, 't'});

  expect_filters({
      {"length 3 short", short3, short3_fixed},
      {"length 0", zero, short3_fixed},
      {"after IEND", after_iend, head().iend()},
      {"repair, then after IEND", repaired_then_tail, short3_fixed},
      {"unmatched, then short", unmatched_then_short, unmatched_then_fixed},
      {"header cut short", cut_header, cut_header},
  });
}

// A 300-byte iTXt, stated rightly or found by the hunt.
TEST(Lensmith, LengthFieldOfLongChunk) {
  for (uint32_t shortfall : {0u, 10u}) {
    SCOPED_TRACE(shortfall);
    fx::png p = head();
    short_itxt(p, itxt_body(300), shortfall).iend();
    fx::result r = lensmith(p);
    ASSERT_EQ(r.code, 0);
    size_t at = head().data.size();
    ASSERT_GT(r.out.size(), at + 8);
    EXPECT_EQ(r.out.substr(at, 8), std::string("\x00\x00\x01\x2c" "iTXt", 8));
    EXPECT_EQ(r.out.size(), p.data.size());
  }
}

TEST(Lensmith, WriteFailureIsReported) {
  fx::png p = head();
  p.itxt("Comment", bytes(300, 'w'), false).iend();
  fx::result r = fx::run({LENSMITH_BIN}, &p.data, "/dev/full");
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err.rfind("lensmith: write error: ", 0), 0u) << r.err;
  ASSERT_FALSE(r.err.empty());
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
}

// A read error is no end of the stream: the message and status 1, so that
// a pipeline does not go on with a copy cut short.  Closed descriptors fail
// the same way.
TEST(Lensmith, ReadErrorIsReported) {
  const std::string dir = fx::temp_dir();
  const int code = fx::run_limited({LENSMITH_BIN}, dir, dir + "/out", dir + "/err", 60);
  EXPECT_EQ(code, 1);
  const bytes err = fx::read_file(dir + "/err");
  EXPECT_EQ(std::string(err.begin(), err.end()), "lensmith: read error: Is a directory\n");

  const std::string png = dir + "/in.png";
  fx::write_file(png, fx::simple_png());
  for (const char *redirect : {"<&-", ">&-"}) {
    SCOPED_TRACE(redirect);
    const int closed = fx::run_limited_unwrapped(
        {"sh", "-c", std::string("exec '") + LENSMITH_BIN + "' " + redirect}, png, dir + "/out",
        dir + "/err", 60);
    EXPECT_EQ(closed, 1);
    const bytes said = fx::read_file(dir + "/err");
    EXPECT_NE(std::string(said.begin(), said.end()).find("Bad file descriptor"), std::string::npos);
  }
}

// ---- The command line: lensmith [-v] [INPUT [OUTPUT]].

namespace {

// A stream with one iTXt chunk 3 bytes short, right after IHDR (offset 33),
// and its repaired copy.
struct short_stream {
  bytes in, fixed;
};
short_stream one_short() {
  const bytes body = itxt_body(60);
  fx::png p = head();
  short_itxt(p, body, 3).iend();
  fx::png q = head();
  q.chunk("iTXt", body).iend();
  return {p, q};
}

} // namespace

// INPUT and OUTPUT as names or "-", in every combination, give the same
// copy; "--" makes a name of what looks like an option.
TEST(LensmithCommandLine, InputAndOutputNames) {
  const std::string dir = fx::temp_dir();
  const short_stream s = one_short();
  const std::string in = dir + "/in.png", out = dir + "/out.png";
  fx::write_file(in, s.in);
  fx::write_file(dir + "/-x", s.in);
  const struct {
    std::vector<std::string> args;
    bool to_file; // the copy is in out.png, else on standard output
  } cases[] = {
      {{}, false},           {{"-"}, false},          {{"-", "-"}, false},
      {{in}, false},         {{in, "-"}, false},      {{in, out}, true},
      {{"-", out}, true},    {{"--", in, out}, true}, {{"--", dir + "/-x"}, false},
      {{"-v", in, out}, true}, {{in, out, "-v"}, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0] + " " + std::to_string(c.args.size()));
    std::remove(out.c_str());
    const fx::result r = lensmith(s.in, c.args);
    EXPECT_EQ(r.code, 0) << r.err;
    if (c.to_file) {
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(fx::read_file(out), s.fixed);
    } else {
      EXPECT_TRUE(r.out == text(s.fixed));
      EXPECT_FALSE(fx::file_exists(out));
    }
  }
}

// -v: one line per repaired chunk, on standard error, and none for a chunk
// that needed nothing.
TEST(LensmithCommandLine, VerboseNamesEachRepair) {
  const bytes first = itxt_body(60), second = itxt_body(45, 'z');
  fx::png p = head();
  short_itxt(p, first, 3);
  p.itxt("Title", fx::str("right as it is"), false);
  const size_t second_at = p.data.size();
  short_itxt(p, second, 45).iend();
  for (const char *option : {"-v", "--verbose"}) {
    SCOPED_TRACE(option);
    const fx::result r = lensmith(p, {option});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.err, "lensmith: iTXt at offset 33: length 57 -> 60\n"
                     "lensmith: iTXt at offset " + std::to_string(second_at) + ": length 0 -> 45\n");
  }
  EXPECT_EQ(lensmith(p).err, "");
}

TEST(LensmithCommandLine, HelpAndVersion) {
  const std::string version = std::string("lensmith ") + CHUNKWARDEN_VERSION + "\n";
  for (const char *option : {"-h", "--help", "-V", "--version"}) {
    SCOPED_TRACE(option);
    const fx::result r = lensmith(one_short().in, {"-v", option, "no such file"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.err, "");
    if (option[1] == 'V' || option[2] == 'v') {
      EXPECT_EQ(r.out, version);
    } else {
      EXPECT_EQ(r.out.rfind("Usage: lensmith [-v] [INPUT [OUTPUT]]\n", 0), 0u) << r.out;
      // Says when it is needed, and what else does the job.
      EXPECT_NE(r.out.find("pipe"), std::string::npos);
      EXPECT_NE(r.out.find("chunkwarden"), std::string::npos);
    }
  }
}

// A command line that cannot be used: the message names the argument,
// nothing is read or written, and the status is 2.
TEST(LensmithCommandLine, UnusableCommandLines) {
  const std::string dir = fx::temp_dir();
  const std::string a = dir + "/a.png", b = dir + "/b.png";
  fx::write_file(a, one_short().in);
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"--bogus"}, "unknown option: --bogus"},
      {{"-x", a}, "unknown option: -x"},
      {{a, "-vv"}, "unknown option: -vv"},
      {{"--help=1"}, "unknown option: --help=1"},
      {{a, b, "c.png"}, "extra file name: c.png"},
      {{"-", "-", "-"}, "extra file name: -"},
      {{"--", a, b, "-v"}, "extra file name: -v"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.message);
    const fx::result r = lensmith(one_short().in, c.args);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "lensmith: " + c.message + "\nUsage: lensmith [-v] [INPUT [OUTPUT]]\n");
    EXPECT_FALSE(fx::file_exists(b));
  }
}

// Files that cannot be used: status 1 and a message naming the file; an
// output that is the input is refused before it is emptied.
TEST(LensmithCommandLine, UnusableFiles) {
  const std::string dir = fx::temp_dir();
  const std::string a = dir + "/a.png";
  const short_stream s = one_short();
  fx::write_file(a, s.in);
  {
    const fx::result r = lensmith({}, {dir + "/missing.png"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "lensmith: " + dir + "/missing.png: No such file or directory\n");
  }
  {
    const fx::result r = lensmith({}, {a, dir + "/no folder/out.png"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "lensmith: " + dir + "/no folder/out.png: No such file or directory\n");
  }
  {
    const fx::result r = lensmith({}, {a, dir + "/../" + dir.substr(dir.rfind('/') + 1) + "/a.png"});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find(": output file is the input file\n"), std::string::npos) << r.err;
    EXPECT_EQ(fx::read_file(a), s.in);
  }
  {
    const fx::result r = fx::run({LENSMITH_BIN, a, "/dev/full"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "lensmith: write error: No space left on device\n");
  }
}

// Standard output on a terminal (a pseudo-terminal made by Python's pty
// module): refused with status 1 before anything is read, and not a byte
// reaches the terminal.  Python runs lensmith under the test's wrapper.
TEST(LensmithCommandLine, RefusesATerminal) {
  const std::string dir = fx::temp_dir();
  const std::string a = dir + "/a.png";
  fx::write_file(a, one_short().in);
  const char *script = R"PY(
import os, pty, subprocess, sys
master, slave = pty.openpty()
args = os.environ.get('CW_TEST_WRAPPER', '').split() + sys.argv[1:]
r = subprocess.run(args, stdout=slave, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
os.close(slave)
os.set_blocking(master, False)
try:
    shown = os.read(master, 4096)
except (BlockingIOError, OSError):
    shown = b''
sys.stdout.write('%d %d\n' % (r.returncode, len(shown)))
sys.stdout.write(r.stderr.decode())
)PY";
  for (const std::vector<std::string> &args :
       std::vector<std::vector<std::string>>{{a}, {a, "-"}, {a, "/dev/tty"}}) {
    SCOPED_TRACE(args.back());
    std::vector<std::string> argv{"python3", "-c", script, LENSMITH_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    const fx::result r = fx::run_tool(argv);
    ASSERT_EQ(r.code, 0) << r.err;
    if (args.back() == "/dev/tty") {
      // The controlling terminal, when the test has one; none fails the open.
      EXPECT_EQ(r.out.rfind("1 0\nlensmith: /dev/tty: ", 0), 0u) << r.out;
      continue;
    }
    EXPECT_EQ(r.out, "1 0\nlensmith: standard output: is a terminal; a PNG stream is not "
                     "written there\n");
  }
}

// A named output is whole or absent: written beside its name and renamed
// there only when the input was read to its end and every write succeeded.
// A read that fails (the input is a folder) leaves what stood at the name,
// and no temporary file.
TEST(LensmithCommandLine, ANamedOutputIsWholeOrAbsent) {
  const std::string dir = fx::temp_dir();
  const std::string a = dir + "/a.png", out = dir + "/out.png";
  const short_stream s = one_short();
  fx::write_file(a, s.in);
  fx::write_file(out, fx::str("what stood here"));
  {
    const fx::result r = fx::run({LENSMITH_BIN, dir, out});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "lensmith: read error: Is a directory\n");
    EXPECT_EQ(fx::read_file(out), fx::str("what stood here"));
  }
  {
    const fx::result r = fx::run({LENSMITH_BIN, a, out});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(fx::read_file(out), s.fixed);
  }
  const fx::result listed = fx::run_tool({"ls", "-A", dir});
  EXPECT_EQ(listed.out, "a.png\nout.png\n");
}

// Standard input and standard output on one regular file: the copy would
// grow the file it is read from, so it is refused before a byte is read.
TEST(LensmithCommandLine, RefusesToAppendToItsInput) {
  const std::string dir = fx::temp_dir();
  const std::string a = dir + "/a.png";
  const short_stream s = one_short();
  fx::write_file(a, s.in);
  const fx::result r =
      fx::run_tool({"sh", "-c", "exec $CW_TEST_WRAPPER \"$0\" < \"$1\" >> \"$1\"", LENSMITH_BIN, a});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "lensmith: standard output: output file is the input file\n");
  EXPECT_EQ(fx::read_file(a), s.in);
}

// After the first failed write nothing more is written or read: a writer
// feeding a long stream through a pipe finds the pipe closed long before
// its end.
TEST(LensmithCommandLine, StopsAtTheFirstFailedWrite) {
  if (!fx::file_exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  const char *script = R"PY(
import os, struct, subprocess, sys
args = os.environ.get('CW_TEST_WRAPPER', '').split() + sys.argv[1:]
p = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=open('/dev/full', 'wb'),
                     stderr=subprocess.PIPE)
size = 64 << 20
sent = 0
try:
    p.stdin.write(b'\x89PNG\r\n\x1a\n' + struct.pack('>I', size) + b'IDAT')
    block = bytes(65536)
    while sent < size:
        p.stdin.write(block)
        sent += len(block)
    p.stdin.close()
except BrokenPipeError:
    pass
err = p.stderr.read().decode()
sys.stdout.write('%d %d\n%s' % (p.wait(), sent < size, err))
)PY";
  const fx::result r = fx::run_tool({"python3", "-c", script, LENSMITH_BIN});
  EXPECT_EQ(r.out, "1 1\nlensmith: write error: No space left on device\n");
}

namespace {

using fx::listing;

using fx::quoted;

using fx::shell;

// The prefix that runs a command under strace with faults injected into
// its system calls; empty when strace is not installed.  LeakSanitizer
// cannot run under ptrace.
std::string under_strace(const std::string &injections) {
  static const bool have = fx::run_tool({"sh", "-c", "command -v strace >/dev/null"}).code == 0;
  if (!have) return "";
  return "ASAN_OPTIONS=detect_leaks=0 strace -f -qq -o /dev/null " + injections + " ";
}

bool is_link(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

} // namespace

// A symbolic link in a sticky world-writable folder (a drop folder, /tmp)
// is followed only when it belongs to the user running lensmith or to the
// folder's owner, on every part of the output's path: another user's link
// there could point the copy at any file.  Refused: status 1, the message,
// nothing read or written, the link and what it points at as they were.
TEST(LensmithCommandLine, ALinkInASharedFolderIsFollowedOnlyWhenItIsOurs) {
  if (geteuid() != 0) GTEST_SKIP() << "making a link owned by another user needs root";
  const uid_t other = 65534; // nobody
  const std::string dir = fx::temp_dir();
  const std::string drop = dir + "/drop", theirs_drop = dir + "/theirs", real = dir + "/real.png";
  const std::string folder = dir + "/folder", in = dir + "/in.png";
  for (const std::string &shared : {drop, theirs_drop}) {
    ASSERT_EQ(mkdir(shared.c_str(), 0777), 0);
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
  }
  // A shared folder of the other user: the links they make there are
  // theirs to make.
  ASSERT_EQ(chown(theirs_drop.c_str(), other, other), 0);
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  const short_stream s = one_short();
  fx::write_file(in, s.in);
  const auto plant = [&](const std::string &link, const std::string &to, bool theirs) {
    ASSERT_EQ(symlink(to.c_str(), link.c_str()), 0);
    if (theirs) {
      ASSERT_EQ(lchown(link.c_str(), other, other), 0);
    }
  };
  plant(drop + "/o.png", real, true);
  plant(drop + "/folder", folder, true);
  plant(drop + "/dangling.png", dir + "/nothing.png", true);
  plant(drop + "/relative.png", "../real.png", true);
  plant(drop + "/mine.png", real, false);
  plant(theirs_drop + "/o.png", real, true);
  const std::string refusal =
      ": a symbolic link in a sticky world-writable folder that belongs to another user, not followed\n";
  const struct {
    std::string output;
    bool followed;
  } cases[] = {
      {drop + "/o.png", false},          {drop + "/folder/o.png", false},
      {drop + "/dangling.png", false},   {drop + "/relative.png", false},
      {drop + "/../drop/o.png", false},  {drop + "/mine.png", true},
      {theirs_drop + "/o.png", true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.output);
    fx::write_file(real, fx::str("what the link points at"));
    const fx::result r = fx::run({LENSMITH_BIN, in, c.output});
    if (c.followed) {
      EXPECT_EQ(r.code, 0) << r.err;
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(fx::read_file(real), s.fixed);
    } else {
      EXPECT_EQ(r.code, 1);
      EXPECT_EQ(r.err, "lensmith: " + c.output + refusal);
      EXPECT_EQ(fx::read_file(real), fx::str("what the link points at"));
    }
    EXPECT_TRUE(is_link(c.output.find("/folder/") != std::string::npos ? drop + "/folder" : c.output));
    EXPECT_EQ(listing(folder), std::set<std::string>{});
    EXPECT_EQ(listing(drop), (std::set<std::string>{"o.png", "folder", "dangling.png", "relative.png",
                                                    "mine.png"}));
    EXPECT_EQ(listing(dir), (std::set<std::string>{"drop", "theirs", "folder", "in.png", "real.png"}));
  }
}

// A named output and its faults: a write past a file-size limit (`ulimit
// -f`) is a write error like any other, since SIGXFSZ is ignored, and a
// mode that cannot be set on the copy keeps what stood at the name (the
// copy would stand there with mkstemp's 0600).  Status 1, the message,
// and no temporary file; standard output under the limit fails the same.
TEST(LensmithCommandLine, ANamedOutputSurvivesItsFaults) {
  const std::string efbig = std::strerror(EFBIG), eperm = std::strerror(EPERM);
  // Its copy is far past a limit of one 512-byte block.
  fx::png p = head();
  short_itxt(p, itxt_body(20000), 3).iend();
  const struct {
    const char *name;
    std::string prefix;  // before the command
    bool existing;       // the output name holds a file before the run
    bool to_standard_output;
    std::string message; // OUT for the output's name
  } cases[] = {
      {"limit, new name", "ulimit -f 1; ", false, false, "lensmith: write error: " + efbig},
      {"limit, existing name", "ulimit -f 1; ", true, false, "lensmith: write error: " + efbig},
      {"limit, standard output", "ulimit -f 1; ", false, true, "lensmith: write error: " + efbig},
      {"mode refused", under_strace("-e inject=fchmod:error=EPERM"), true, false,
       "lensmith: OUT: mode 0640 not set, not written: " + eperm},
  };
  bool skipped = false;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    if (c.prefix.empty()) {
      skipped = true;
      continue;
    }
    const std::string dir = fx::temp_dir();
    const std::string in = dir + "/in.png", out = dir + "/out.png";
    fx::write_file(in, p);
    if (c.existing) {
      fx::write_file(out, fx::str("what stood here"));
      ASSERT_EQ(chmod(out.c_str(), 0640), 0);
    }
    const std::string command = c.prefix + quoted(LENSMITH_BIN) + " " + quoted(in) +
                                (c.to_standard_output ? " > " : " ") + quoted(out);
    const fx::result r = shell(command);
    std::string message = c.message;
    if (const size_t at = message.find("OUT"); at != std::string::npos) message.replace(at, 3, out);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, message + "\n");
    if (c.existing) {
      EXPECT_EQ(fx::read_file(out), fx::str("what stood here"));
    }
    const std::set<std::string> names = c.existing || c.to_standard_output
                                            ? std::set<std::string>{"in.png", "out.png"}
                                            : std::set<std::string>{"in.png"};
    EXPECT_EQ(listing(dir), names);
  }
  if (skipped) GTEST_SKIP() << "strace is not installed: the case of the mode was not run";
}
