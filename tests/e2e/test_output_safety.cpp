// What chunkwarden never loses: an output is whole or absent, an input is
// never written unless it is repaired in place, and a failure to write
// anything, standard output included, is never reported as success.
#include <gtest/gtest.h>

#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include "png_builder.h"
#include "run.h"
#include "sweep.h"

namespace {

using fx::bytes;

const std::string program = CHUNKWARDEN_BIN;

bytes clean_stream() { return fx::deflate_with(fx::image_data(16, 16), 15, 6); }
bytes clean_png() { return fx::png().ihdr(16, 16).idat(clean_stream()).iend(); }
// A text chunk with a wrong CRC: repaired (bit 0x02), the copy differs.
bytes crc_png() {
  return fx::png().ihdr(16, 16).chunk_bad_crc("tEXt", fx::str("Title\0x")).idat(clean_stream()).iend();
}
bytes crc_fixed() {
  return fx::png().ihdr(16, 16).chunk("tEXt", fx::str("Title\0x")).idat(clean_stream()).iend();
}
// Cut inside the image data: cannot be read (0x18).
bytes cut_png() {
  bytes b = clean_png();
  b.resize(b.size() - 30);
  return b;
}

std::string ok_line(const std::string &name) {
  return "IDAT OK  default 15 15 " + std::to_string(clean_stream().size()) + " " +
         std::to_string(fx::image_data(16, 16).size()) + " " + name + "\n";
}

using fx::listing;

unsigned mode_of(const std::string &path) {
  struct stat st;
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

bool is_link(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// A shell command line, never under the test wrapper (which would run the
// shell itself under valgrind); standard input is empty.
using fx::shell;

using fx::quoted;

// A summary-line field: white space made "_".
std::string field_text(std::string text) {
  for (char &c : text)
    if (c == ' ') c = '_';
  return text;
}

} // namespace

// An unreadable input leaves whatever stood at the output name, and no
// temporary file, whether the name held a file or nothing.
TEST(OutputSafety, UnreadableInputLeavesTheOutputNameAlone) {
  const struct {
    const char *name;
    bytes input;
    int code;
  } cases[] = {{"empty", {}, 0x18}, {"cut", cut_png(), 0x18}, {"not a PNG", fx::str("GIF89a..."), 0x18}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = fx::temp_dir();
    const std::string in = dir + "/in.png", good = dir + "/good.png", fresh = dir + "/fresh.png";
    fx::write_file(in, c.input);
    fx::write_file(good, clean_png());
    fx::result r = fx::run({program, "--out=" + good, in, "--out=" + fresh, in});
    EXPECT_EQ(r.code & 0x10, 0x10);
    EXPECT_EQ(fx::read_file(good), clean_png());
    EXPECT_FALSE(fx::file_exists(fresh));
    EXPECT_EQ(listing(dir), (std::set<std::string>{"in.png", "good.png"}));
  }
}

// A readable file replaces an older output whole, leaves no temporary file,
// and its copy gets the input's mode less the umask.
TEST(OutputSafety, CopyIsRenamedIntoPlaceWithTheInputsMode) {
  const struct {
    unsigned input_mode;
    const char *umask;
    unsigned want;
  } cases[] = {{0600, "022", 0600}, {0644, "022", 0644}, {0664, "077", 0600}, {0755, "027", 0750}};
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.input_mode) + " umask " + c.umask);
    const std::string dir = fx::temp_dir();
    const std::string in = dir + "/in.png", out = dir + "/out.png";
    fx::write_file(in, crc_png());
    ASSERT_EQ(chmod(in.c_str(), c.input_mode), 0);
    fx::write_file(out, bytes(100000, 0x55)); // an older, larger file
    fx::result r = shell(std::string("umask ") + c.umask + "; exec " + quoted(program) +
                         " --out=" + quoted(out) + " " + quoted(in));
    EXPECT_EQ(r.code, 0x02) << r.err;
    EXPECT_EQ(fx::read_file(out), crc_fixed());
    EXPECT_EQ(mode_of(out), c.want);
    EXPECT_EQ(listing(dir), (std::set<std::string>{"in.png", "out.png"}));
  }
}

// Outputs are compared with every input of the run before the first file
// is read: one that names a later (or earlier) input is refused and that
// input stays as it was, while both files are still checked.
TEST(OutputSafety, OutputNamingAnotherInputIsRefused) {
  const std::string dir = fx::temp_dir();
  const std::string small = dir + "/small.png", victim = dir + "/victim.png";
  fx::write_file(small, crc_png());
  fx::write_file(victim, clean_png());
  fx::write_file(dir + "/victim", crc_png()); // its copy would be victim.png
  ASSERT_EQ(symlink("victim.png", (dir + "/alias.png").c_str()), 0);

  const struct {
    const char *name;
    std::vector<std::string> args;
    std::string refused_out; // the output name in the message
    std::string named;       // the input it names
  } cases[] = {
      {"later input", {"--out=" + victim, small, victim}, victim, victim},
      {"earlier input", {victim, "--out=" + victim, small}, victim, victim},
      {"through a link", {"--out=" + dir + "/alias.png", small, victim}, dir + "/alias.png", victim},
      {"built by a suffix", {"--suffix=.png", dir + "/victim", victim}, victim, victim},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    fx::result r = fx::run(argv);
    EXPECT_EQ(r.code & 0x20, 0x20);
    EXPECT_NE(r.err.find(c.refused_out + ": output file is another input file: " + c.named + "\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(fx::read_file(victim), clean_png());
    EXPECT_TRUE(is_link(dir + "/alias.png"));
    // Every file is still checked.
    EXPECT_NE(r.out.find(ok_line(victim)), std::string::npos) << r.out;
  }
}

// An output that cannot be made costs the copy, not the check: the lines
// and bits are those of a run without an output, plus 0x20.
TEST(OutputSafety, OutputThatCannotBeMadeStillChecksTheFile) {
  const std::string dir = fx::temp_dir();
  const std::string in = dir + "/in.png";
  fx::write_file(in, crc_png());
  const std::string missing = dir + "/no/such/folder/out.png";
  fx::result r = fx::run({program, "--out=" + missing, in});
  EXPECT_EQ(r.code, 0x22);
  EXPECT_EQ(r.out, ok_line(in));
  EXPECT_EQ(r.err, missing + ": No such file or directory\n");
  EXPECT_EQ(fx::read_file(in), crc_png());

  // The same folder made on request.
  fx::result made = fx::run({program, "--mkdir", "--out=" + missing, in});
  EXPECT_EQ(made.code, 0x02) << made.err;
  EXPECT_EQ(fx::read_file(missing), crc_fixed());
  struct stat st;
  ASSERT_EQ(stat((dir + "/no/such").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST(OutputSafety, MkdirRepairsATreeIntoAParallelTree) {
  const std::string dir = fx::temp_dir();
  ASSERT_EQ(mkdir((dir + "/photos").c_str(), 0777), 0);
  ASSERT_EQ(mkdir((dir + "/photos/a").c_str(), 0777), 0);
  ASSERT_EQ(mkdir((dir + "/photos/a/b").c_str(), 0777), 0);
  fx::write_file(dir + "/photos/top.png", clean_png());
  fx::write_file(dir + "/photos/a/b/deep.png", crc_png());
  fx::result r = shell("cd " + quoted(dir) + " && exec " + quoted(program) +
                       " --mkdir --prefix=fixed/ photos/top.png photos/a/b/deep.png");
  EXPECT_EQ(r.code, 0x02) << r.err;
  EXPECT_EQ(fx::read_file(dir + "/fixed/photos/top.png"), clean_png());
  EXPECT_EQ(fx::read_file(dir + "/fixed/photos/a/b/deep.png"), crc_fixed());
}

TEST(OutputSafety, NoClobberRefusesAnExistingOutputAndStillChecks) {
  const std::string dir = fx::temp_dir();
  const std::string in = dir + "/in.png", old = dir + "/old.png", fresh = dir + "/fresh.png";
  fx::write_file(in, crc_png());
  fx::write_file(old, bytes{1, 2, 3});
  fx::result r = fx::run({program, "--no-clobber", "--out=" + old, in, "--out=" + fresh, in});
  EXPECT_EQ(r.code, 0x22);
  EXPECT_EQ(r.err, old + ": File exists\n");
  EXPECT_EQ(r.out, ok_line(in) + ok_line(in));
  EXPECT_EQ(fx::read_file(old), (bytes{1, 2, 3}));
  EXPECT_EQ(fx::read_file(fresh), crc_fixed());
}

// In place: only files that were read and whose copy differs are replaced,
// with their mode; a backup only of those; the rest untouched, down to the
// modification time.
TEST(OutputSafety, InPlaceReplacesOnlyWhatItRepairs) {
  for (const bool backup : {false, true}) {
    SCOPED_TRACE(backup ? "with --backup=.orig" : "without backup");
    const std::string dir = fx::temp_dir();
    const std::string clean = dir + "/clean.png", fixable = dir + "/fixable.png",
                      broken = dir + "/broken.png";
    fx::write_file(clean, clean_png());
    fx::write_file(fixable, crc_png());
    fx::write_file(broken, cut_png());
    ASSERT_EQ(chmod(fixable.c_str(), 0640), 0);
    // An old modification time, which a file left alone keeps.
    const struct timeval old_times[2] = {{1000000000, 0}, {1000000000, 0}};
    for (const std::string &f : {clean, broken}) ASSERT_EQ(utimes(f.c_str(), old_times), 0);

    std::vector<std::string> argv{program, "--in-place"};
    if (backup) argv.push_back("--backup=.orig");
    argv.insert(argv.end(), {clean, fixable, broken});
    fx::result r = fx::run(argv);
    EXPECT_EQ(r.code, 0x1a) << r.err;
    EXPECT_EQ(r.err, "");

    EXPECT_EQ(fx::read_file(clean), clean_png());
    EXPECT_EQ(fx::read_file(fixable), crc_fixed());
    EXPECT_EQ(mode_of(fixable), 0640u);
    EXPECT_EQ(fx::read_file(broken), cut_png());
    for (const std::string &f : {clean, broken}) {
      struct stat st;
      ASSERT_EQ(stat(f.c_str(), &st), 0);
      EXPECT_EQ(st.st_mtime, 1000000000) << f;
    }
    std::set<std::string> want{"clean.png", "fixable.png", "broken.png"};
    if (backup) {
      want.insert("fixable.png.orig");
      EXPECT_EQ(fx::read_file(fixable + ".orig"), crc_png());
    }
    EXPECT_EQ(listing(dir), want);
  }
}

// A link repaired in place stays a link: its target is replaced.  Another
// hard link to the file keeps the original.
TEST(OutputSafety, InPlaceFollowsSymbolicLinksAndSplitsHardLinks) {
  const std::string dir = fx::temp_dir();
  const std::string target = dir + "/target.png", soft = dir + "/soft.png", hard = dir + "/hard.png";
  fx::write_file(target, crc_png());
  ASSERT_EQ(symlink("target.png", soft.c_str()), 0);
  ASSERT_EQ(link(target.c_str(), hard.c_str()), 0);
  fx::result r = fx::run({program, "--in-place", soft});
  EXPECT_EQ(r.code, 0x02) << r.err;
  EXPECT_TRUE(is_link(soft));
  EXPECT_EQ(fx::read_file(target), crc_fixed());
  EXPECT_EQ(fx::read_file(hard), crc_png());
}

TEST(OutputSafety, InPlaceWithAnOutputNameIsACommandLineError) {
  const std::string dir = fx::temp_dir();
  const std::string in = dir + "/in.png";
  fx::write_file(in, crc_png());
  for (const std::string &output : {"--out=" + dir + "/x.png", "--prefix=" + dir + "/p-",
                                    std::string("--suffix=.new")}) {
    SCOPED_TRACE(output);
    fx::result r = fx::run({program, in, "--in-place", output, in});
    EXPECT_EQ(r.code, 255);
    EXPECT_EQ(r.out, ""); // not even the file before it was read
    EXPECT_EQ(r.err, program + ": --in-place cannot be used with --out, --prefix or --suffix: " +
                         in + "\n");
    EXPECT_EQ(fx::read_file(in), crc_png());
    EXPECT_EQ(listing(dir), std::set<std::string>{"in.png"});
  }
}

// Closed standard descriptors are held, so that the copy never takes one:
// messages on a closed standard error do not end up in the PNG, and summary
// lines on a closed or full standard output are a failure (0x20).
TEST(OutputSafety, ClosedAndFullStandardStreams) {
  const std::string dir = fx::temp_dir();
  const std::string in = dir + "/in.png", out = dir + "/out.png";
  fx::write_file(in, crc_png());
  const std::string run = quoted(program) + " -e --out=" + quoted(out) + " " + quoted(in);

  fx::result closed_in_err = shell("exec " + run + " <&- 2>&-");
  EXPECT_EQ(closed_in_err.code, 0x02);
  EXPECT_EQ(closed_in_err.out, ok_line(in));
  EXPECT_EQ(fx::read_file(out), crc_fixed());

  fx::result closed_out = shell("exec " + run + " >&-");
  EXPECT_EQ(closed_out.code, 0x22);
  EXPECT_NE(closed_out.err.find(program + ": standard output: Bad file descriptor\n"),
            std::string::npos)
      << closed_out.err;
  EXPECT_EQ(fx::read_file(out), crc_fixed());

  if (fx::file_exists("/dev/full")) {
    fx::result full = shell("exec " + run + " >/dev/full");
    EXPECT_EQ(full.code, 0x22);
    EXPECT_NE(full.err.find(program + ": standard output: No space left on device\n"),
              std::string::npos)
        << full.err;
  }
  // Nothing written to standard output, nothing lost.
  fx::result quiet = shell("exec " + quoted(program) + " -q " + quoted(in) + " >&-");
  EXPECT_EQ(quiet.code, 0x02) << quiet.err;
}

// A signal while a large copy is written removes the temporary file and
// ends the run with the signal's status; the name keeps what it held.
TEST(OutputSafety, SignalDuringAWriteLeavesNothingHalfWritten) {
  const std::string dir = fx::temp_dir();
  const std::string in = dir + "/big.png", out = dir + "/out.png";
  // 16 MB of noise: long enough to be caught while it is written.
  fx::write_file(in, fx::png().ihdr(4000, 4000).idat(fx::deflate_with(fx::image_data(4000, 4000), 15, 1)).iend());
  for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal_number);
    fx::write_file(out, bytes{9, 9, 9});
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      execl(program.c_str(), program.c_str(), "--optimize", ("--out=" + out).c_str(), in.c_str(),
            static_cast<char *>(nullptr));
      _exit(127);
    }
    // Wait for the temporary file, then interrupt.
    bool seen = false;
    for (int i = 0; i < 20000 && !seen; ++i) {
      seen = listing(dir).size() > 2;
      if (!seen) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    kill(pid, signal_number);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(seen) << "no temporary file appeared";
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), signal_number);
    EXPECT_EQ(listing(dir), (std::set<std::string>{"big.png", "out.png"}));
    EXPECT_EQ(fx::read_file(out), (bytes{9, 9, 9}));
  }
}

// An output that is no regular file is written as it stands: a copy can go
// to standard output.
TEST(OutputSafety, DeviceOutputIsWrittenDirectly) {
  const std::string dir = fx::temp_dir();
  const std::string in = dir + "/in.png";
  fx::write_file(in, crc_png());
  fx::result r = shell("exec " + quoted(program) + " -q --out=/dev/stdout " + quoted(in));
  EXPECT_EQ(r.code, 0x02) << r.err;
  EXPECT_EQ(bytes(r.out.begin(), r.out.end()), crc_fixed());
}

// Two runs writing the same output at once: each renames a whole copy, so
// the name ends with one of them.
TEST(OutputSafety, ConcurrentRunsLeaveOneWholeCopy) {
  const std::string dir = fx::temp_dir();
  const std::string a = dir + "/a.png", b = dir + "/b.png", out = dir + "/out.png";
  const bytes big_a = fx::png().ihdr(1000, 1000).idat(fx::deflate_with(fx::image_data(1000, 1000), 15, 1)).iend();
  const bytes big_b = fx::png().ihdr(1000, 999).idat(fx::deflate_with(fx::image_data(1000, 999), 15, 1)).iend();
  fx::write_file(a, big_a);
  fx::write_file(b, big_b);
  const std::string run = quoted(program) + " -q --out=" + quoted(out) + " ";
  fx::result r = shell(run + quoted(a) + " & " + run + quoted(b) + " & wait %1 && wait %2");
  EXPECT_EQ(r.code, 0) << r.err;
  const bytes got = fx::read_file(out);
  EXPECT_TRUE(got == big_a || got == big_b);
  EXPECT_EQ(listing(dir), (std::set<std::string>{"a.png", "b.png", "out.png"}));
}

// Only a regular file is replaced in place: a pipe is refused (and then
// fails as any pipe input does, since the input must be seekable).
TEST(OutputSafety, InPlaceRefusesWhatIsNoRegularFile) {
  const std::string dir = fx::temp_dir();
  const std::string fifo = dir + "/pipe.png", png = dir + "/in.png";
  fx::write_file(png, clean_png());
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Held open for reading and writing on descriptor 3, so that neither
  // open blocks, and filled before the program reads it.
  fx::result r = shell("exec 3<>" + quoted(fifo) + "; cat " + quoted(png) + " >&3; exec " +
                       quoted(program) + " --in-place " + quoted(fifo));
  EXPECT_EQ(r.code & 0x30, 0x30);
  EXPECT_NE(r.err.find(fifo + ": not a regular file, not replaced in place\n"), std::string::npos)
      << r.err;
  struct stat st;
  ASSERT_EQ(lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_EQ(listing(dir), (std::set<std::string>{"pipe.png", "in.png"}));
}

// A write that fails partway (a full disk, a file-size limit) loses the
// copy, not the file: the check goes on to the file's own findings, the
// write error is reported once, the copy and its temporary file are
// removed, and an input in place stays as it was.  Under `ulimit -f` the
// signal of the limit does not end the program, in a worker either.
TEST(OutputSafety, AWriteErrorLosesTheCopyNotTheFile) {
  const std::string dir = fx::temp_dir();
  const std::string in = dir + "/in.png";
  // Its copy is well past a limit of one 512-byte block.
  const bytes big = fx::png().ihdr(200, 100).chunk_bad_crc("tEXt", fx::str("Title\0x"))
                        .idat(fx::deflate_with(fx::image_data(200, 100), 15, 1)).iend();
  fx::write_file(in, big);
  const std::string enospc = std::strerror(ENOSPC), efbig = std::strerror(EFBIG);

  if (fx::file_exists("/dev/full")) {
    const fx::result r = fx::run({program, "--report", "--out=/dev/full", in});
    EXPECT_EQ(r.code, 0x22) << r.out << r.err;
    EXPECT_EQ(r.out.find(" ERR "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("IDAT OK "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("FILE 22 crc,write-error " + in + "\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "/dev/full: " + enospc + "\n" + in + ": write error output write error [" +
                         enospc + "]\n");
  }

  for (const std::string &options : {"--out=" + dir + "/out.png", "--jobs=2 --out=" + dir + "/out.png",
                                     std::string("--in-place")}) {
    SCOPED_TRACE(options);
    const fx::result r =
        shell("ulimit -f 1; exec " + quoted(program) + " --report " + options + " " + quoted(in));
    EXPECT_EQ(r.code, 0x22) << r.out << r.err;
    EXPECT_NE(r.out.find("FILE 22 crc,write-error " + in + "\n"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find(": " + efbig + "\n"), std::string::npos) << r.err;
    EXPECT_EQ(listing(dir), (std::set<std::string>{"in.png"}));
    EXPECT_EQ(fx::read_file(in), big);
  }
}

// A read error is a read error (the input opener of the faulty program
// fails reads with EIO).  While the file is read, it stops the file with
// the read code and its error number, and no finding the file did not
// make; no copy is left.  In the comparison before a copy replaces its
// input in place, it keeps the input as it is, with the message and bit
// 0x20.
TEST(OutputSafety, AReadErrorIsAReadError) {
  const std::string faulty = CHUNKWARDEN_FAULTY_BIN;
  const std::string dir = fx::temp_dir();
  const std::string eio = std::strerror(EIO);
  {
    // Inside the image data, after a text chunk with a bad CRC.
    const std::string in = dir + "/first.eio-60.png";
    fx::write_file(in, crc_png());
    const fx::result r = fx::run({faulty, "--report", "-e", "--out=" + dir + "/out.png", in});
    EXPECT_EQ(r.code, 0x12) << r.out << r.err;
    EXPECT_NE(r.out.find(" ERR 02 read " + field_text(eio) + " Success file_read " + in + "\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("FILE 12 crc,unreadable " + in + "\n"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find(in + ": read failure: file read [" + eio + "]\n"), std::string::npos) << r.err;
    EXPECT_FALSE(fx::file_exists(dir + "/out.png"));
  }
  {
    const std::string in = dir + "/again.eio-again.png";
    fx::write_file(in, crc_png());
    const fx::result r = fx::run({faulty, "--report", "--in-place", in});
    EXPECT_EQ(r.code, 0x22) << r.out << r.err;
    EXPECT_NE(r.out.find("FILE 22 crc,write-error " + in + "\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.err.rfind(in + ": " + eio + "\n", 0), 0u) << r.err;
    EXPECT_EQ(fx::read_file(in), crc_png());
  }
  EXPECT_EQ(listing(dir), (std::set<std::string>{"first.eio-60.png", "again.eio-again.png"}));
}

// A FIFO with no writer as an input, or with no reader as an output, fails
// at once instead of holding the run: the input with bit 0x10 and an ERR
// line, the output with bit 0x20 and the system's message, and the next
// file is checked.
TEST(OutputSafety, AFifoWithNobodyAtTheOtherEndFailsAtOnce) {
  const std::string dir = fx::temp_dir();
  const std::string fifo = dir + "/pipe.png", png = dir + "/in.png";
  fx::write_file(png, clean_png());
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  {
    const int code = fx::run_limited({program, "--report", fifo, png}, "", dir + "/out", dir + "/err", 60);
    const bytes out = fx::read_file(dir + "/out");
    const std::string text(out.begin(), out.end());
    EXPECT_EQ(code & 0x10, 0x10) << text;
    EXPECT_NE(text.find(" ERR "), std::string::npos) << text;
    EXPECT_NE(text.find("FILE 00 ok " + png + "\n"), std::string::npos) << text;
  }
  {
    const int code = fx::run_limited({program, "--out=" + fifo, png}, "", dir + "/out", dir + "/err", 60);
    const bytes err = fx::read_file(dir + "/err");
    EXPECT_EQ(code, 0x20);
    EXPECT_EQ(std::string(err.begin(), err.end()), fifo + ": " + std::strerror(ENXIO) + "\n");
  }
  EXPECT_EQ(fx::read_file(png), clean_png());
}

// The prefix that runs a command under strace with faults injected into
// its system calls; empty when strace is not installed.
static std::string under_strace(const std::string &injections) {
  static const bool have = fx::run_tool({"sh", "-c", "command -v strace"}).code == 0;
  if (!have) return "";
  // LeakSanitizer cannot run under ptrace: in a sanitizer build the traced
  // program checks everything else.
  return "ASAN_OPTIONS=detect_leaks=0 strace -f -qq -o /dev/null " + injections + " ";
}

// In place, another program saves a new version by rename, or deletes the
// file, while the old one is checked (here while the copy's fsync is held
// up for three seconds).  The copy goes nowhere and nothing is created:
// the new version survives, bit 0x20 and a message say so.  Where the
// filesystem cannot exchange two names (renameat2 refused), the same check
// stands just before the rename.
TEST(OutputSafety, InPlaceAFileReplacedWhileItIsCheckedIsLeftAlone) {
  for (const bool exchange : {true, false}) {
    for (const bool deleted : {false, true}) {
      SCOPED_TRACE(std::string(exchange ? "exchange" : "rename") + (deleted ? ", deleted" : ", replaced"));
      const std::string slow = under_strace(
          "-e inject=fsync:delay_enter=3000000" +
          std::string(exchange ? "" : " -e inject=renameat2:error=EINVAL"));
      if (slow.empty()) GTEST_SKIP() << "strace is not installed";
      const std::string dir = fx::temp_dir();
      const std::string a = dir + "/a.png", newer = dir + "/newer.png";
      fx::write_file(a, crc_png());
      fx::write_file(newer, clean_png());
      const std::string meanwhile = deleted ? "rm " + quoted(a) : "mv " + quoted(newer) + " " + quoted(a);
      const fx::result r = shell(slow + quoted(program) + " --in-place --backup=.orig " + quoted(a) +
                                 " & sleep 1; " + meanwhile + "; wait $!");
      EXPECT_EQ(r.code, 0x22) << r.err;
      EXPECT_EQ(r.err, a + ": the file changed while it was checked, not replaced\n");
      if (deleted) {
        EXPECT_EQ(listing(dir), (std::set<std::string>{"newer.png"}));
      } else {
        EXPECT_EQ(listing(dir), (std::set<std::string>{"a.png"}));
        EXPECT_EQ(fx::read_file(a), clean_png());
      }
    }
  }
}

// A backup is replaced only by a backup: made beside the old one and
// renamed over it, as a copy where hard links are refused; a failure keeps
// both the input and the old backup; with --no-clobber an existing backup
// name is refused and the file is not replaced.
TEST(OutputSafety, ABackupIsReplacedOnlyByABackup) {
  if (under_strace("").empty()) GTEST_SKIP() << "strace is not installed";
  const struct {
    const char *name;
    std::string injections;
    std::vector<std::string> options;
    int code;
    bool replaced;
  } cases[] = {
      {"hard links refused", "-e inject=link:error=EPERM", {}, 0x02, true},
      {"the backup's rename fails", "-e inject=rename:error=EIO:when=1", {}, 0x22, false},
      {"no clobber", "", {"--no-clobber"}, 0x22, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = fx::temp_dir();
    const std::string a = dir + "/a.png", backup = a + ".orig";
    fx::write_file(a, crc_png());
    fx::write_file(backup, fx::str("the old backup"));
    std::string command = under_strace(c.injections) + quoted(program) + " --in-place --backup=.orig";
    for (const std::string &o : c.options) command += " " + o;
    const fx::result r = shell(command + " " + quoted(a));
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_EQ(listing(dir), (std::set<std::string>{"a.png", "a.png.orig"}));
    if (c.replaced) {
      EXPECT_EQ(fx::read_file(a), crc_fixed());
      EXPECT_EQ(fx::read_file(backup), crc_png());
    } else {
      EXPECT_EQ(fx::read_file(a), crc_png());
      EXPECT_EQ(fx::read_file(backup), fx::str("the old backup"));
      EXPECT_NE(r.err, "");
    }
  }
}

// A symbolic link in a sticky world-writable folder (/tmp) is followed only
// when it belongs to the user running the program or to the folder's
// owner, on every part of an output path and of a target in place: another
// user's link there could point a copy at any file.  Refused: bit 0x20, a
// message, and the file the link points to untouched.
TEST(OutputSafety, LinksInSharedFoldersAreFollowedOnlyWhenTheyAreOurs) {
  if (geteuid() != 0) GTEST_SKIP() << "making a link owned by another user needs root";
  const uid_t other = 65534; // nobody
  const std::string dir = fx::temp_dir();
  const std::string shared = dir + "/shared", real = dir + "/real.png", folder = dir + "/folder";
  const std::string in = dir + "/in.png";
  ASSERT_EQ(mkdir(shared.c_str(), 0777), 0);
  ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  fx::write_file(in, crc_png());
  fx::write_file(real, fx::str("what the link points at"));
  const std::string theirs = shared + "/theirs.png", ours = shared + "/ours.png";
  const std::string their_folder = shared + "/folder";
  ASSERT_EQ(symlink(real.c_str(), theirs.c_str()), 0);
  ASSERT_EQ(lchown(theirs.c_str(), other, other), 0);
  ASSERT_EQ(symlink(folder.c_str(), their_folder.c_str()), 0);
  ASSERT_EQ(lchown(their_folder.c_str(), other, other), 0);
  const std::string refusal =
      ": a symbolic link in a sticky world-writable folder that belongs to another user, not followed\n";

  for (const std::string &out : {theirs, their_folder + "/out.png"}) {
    SCOPED_TRACE(out);
    const fx::result r = fx::run({program, "--out=" + out, in});
    EXPECT_EQ(r.code, 0x22) << r.err;
    EXPECT_EQ(r.err, out + refusal);
  }
  {
    // Where the kernel applies the rule itself, the input cannot even be
    // opened through the link (bit 0x10); otherwise the copy is refused.
    const fx::result r = fx::run({program, "--in-place", theirs});
    EXPECT_NE(r.code & 0x30, 0) << r.err;
    if ((r.code & 0x10) == 0) {
      EXPECT_EQ(r.err, theirs + refusal);
    }
  }
  EXPECT_EQ(fx::read_file(real), fx::str("what the link points at"));
  EXPECT_EQ(listing(folder), std::set<std::string>{});

  // The program's own link is followed: the file it points at gets the copy.
  ASSERT_EQ(symlink(real.c_str(), ours.c_str()), 0);
  const fx::result r = fx::run({program, "--out=" + ours, in});
  EXPECT_EQ(r.code, 0x02) << r.err;
  EXPECT_EQ(fx::read_file(real), crc_fixed());
  struct stat st;
  ASSERT_EQ(lstat(ours.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

namespace {

// A run killed before it could remove its copy leaves ".NAME.XXXXXX"
// beside the file; a later run in place names those more than a day old,
// once per folder, and removes none.
TEST(OutputSafety, InPlaceNamesStaleTemporaryFiles) {
  const std::string dir = fx::temp_dir();
  fx::write_file(dir + "/a.png", fx::simple_png());
  fx::write_file(dir + "/b.png", fx::simple_png());
  const std::string stale = dir + "/.a.png.Xy12Ab";
  const std::string fresh = dir + "/.b.png.Qw34Er";
  const std::string orphan = dir + "/.gone.png.Zx56Cv"; // no gone.png: not ours to name
  for (const std::string &name : {stale, fresh, orphan}) fx::write_file(name, fx::str("part"));
  ASSERT_EQ(fx::run_tool({"touch", "-d", "2 days ago", stale, orphan}).code, 0);
  const fx::result r = fx::run({CHUNKWARDEN_BIN, "-q", "--in-place", dir + "/a.png", dir + "/b.png"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, stale + ": a temporary file more than a day old, left by a run that did not end: "
                           "not removed\n");
  for (const std::string &name : {stale, fresh, orphan}) EXPECT_TRUE(fx::file_exists(name)) << name;
}

} // namespace
