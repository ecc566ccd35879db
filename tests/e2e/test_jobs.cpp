// Several files at once (--jobs), lists of names (--files-from, --null) and
// the progress line: the output of every run is that of the serial run of
// the same names, byte for byte, stdout, stderr, their order across one
// shared file, the output files and the exit code.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "png_builder.h"
#include "run.h"
#include "terminal.h"
#include "sweep.h"

using fx::bytes;

namespace {

const std::string program = CHUNKWARDEN_BIN;

bytes clean_stream() { return fx::deflate_with(fx::image_data(16, 16), 15, 6); }
bytes clean_png() { return fx::png().ihdr(16, 16).idat(clean_stream()).iend(); }
bytes crc_png() {
  return fx::png().ihdr(16, 16).chunk_bad_crc("tEXt", fx::str("Title\0x")).idat(clean_stream()).iend();
}
bytes far_png() {
  const bytes stream = fx::relabel(fx::deflate_with(fx::repeated_rows(600, 8), 15, 9), 9);
  return fx::png().ihdr(600, 8).idat(stream).iend();
}
bytes truncated_png() {
  bytes b = clean_png();
  b.resize(b.size() - 30);
  return b;
}
bytes junk() { return fx::str("not a PNG file at all"); }

// Every file under `dir`, by its path below it, with its bytes.
void collect(const std::string &dir, const std::string &below, std::map<std::string, bytes> *files,
             bool read = true) {
  DIR *d = opendir(dir.c_str());
  if (d == nullptr) return;
  while (dirent *e = readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = dir + "/" + name;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode))
      collect(path, below + name + "/", files, read);
    else
      (*files)[below + name] = read ? fx::read_file(path) : bytes{};
  }
  closedir(d);
}

std::map<std::string, bytes> contents_of(const std::string &dir) {
  std::map<std::string, bytes> files;
  collect(dir, "", &files);
  return files;
}

// The same names, each with no bytes.
std::map<std::string, bytes> names_under(const std::string &dir) {
  std::map<std::string, bytes> files;
  collect(dir, "", &files, false);
  return files;
}

// Removes everything under `dir`, which stays.
void empty_folder(const std::string &dir) {
  fx::run_tool({"sh", "-c", "rm -rf \"$0\"/* \"$0\"/.[!.]*", dir});
}

std::string quote(const std::string &word) {
  std::string q = "'";
  for (char c : word) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// The run with stdout and stderr to one file, in the order the bytes
// reached it.
fx::result run_shared(const std::vector<std::string> &args) {
  std::string command = "$CW_TEST_WRAPPER";
  for (const std::string &a : args) command += " " + quote(a);
  return fx::run_tool({"sh", "-c", command + " 2>&1"});
}

// A tree of every kind of file: clean, repairable (bad CRC, too far back),
// cut short, unreadable, and names that are missing; enough of them that
// the window of files held at once fills and moves on.
struct mixed_tree {
  std::string dir = fx::temp_dir();
  std::string out = dir + "/out";
  std::vector<std::string> names;

  mixed_tree() {
    mkdir(out.c_str(), 0755);
    const bytes kinds[] = {clean_png(), crc_png(), far_png(), truncated_png(), junk()};
    for (int i = 0; i < 60; ++i) {
      const std::string name = dir + "/file " + std::to_string(i) + ".png";
      if (i % 11 == 7) {
        names.push_back(dir + "/missing" + std::to_string(i) + ".png");
        continue;
      }
      fx::write_file(name, kinds[i % 5]);
      names.push_back(name);
    }
  }
};

struct run_record {
  fx::result alone;  // stdout and stderr apart
  fx::result shared; // stdout and stderr together
  std::map<std::string, bytes> outputs;
};

run_record record(const mixed_tree &t, const std::vector<std::string> &args) {
  run_record r;
  empty_folder(t.out);
  r.alone = fx::run(args);
  r.outputs = contents_of(t.out);
  empty_folder(t.out);
  r.shared = run_shared(args);
  EXPECT_EQ(contents_of(t.out), r.outputs);
  return r;
}

void expect_same(const run_record &serial, const run_record &r, const std::string &what) {
  EXPECT_EQ(r.alone.code, serial.alone.code) << what;
  EXPECT_EQ(r.alone.out, serial.alone.out) << what;
  EXPECT_EQ(r.alone.err, serial.alone.err) << what;
  EXPECT_EQ(r.shared.out, serial.shared.out) << what;
  EXPECT_EQ(r.shared.code, serial.shared.code) << what;
  EXPECT_TRUE(r.outputs == serial.outputs) << what;
}

} // namespace

TEST(Jobs, MixedTreeGivesTheSerialRunByteForByte) {
  const mixed_tree t;
  const std::vector<std::vector<std::string>> option_sets = {
      {"-e", "--report", "--mkdir", "--prefix=" + t.out + "/"},
      {"-v", "-w", "-e", "--json", "--optimize", "--mkdir", "--suffix=.fixed",
       "--prefix=" + t.out + "/"},
      {"-q", "--report"},
  };
  for (const auto &options : option_sets) {
    std::vector<std::string> args = {program};
    args.insert(args.end(), options.begin(), options.end());
    args.insert(args.end(), t.names.begin(), t.names.end());
    const run_record serial = record(t, args);
    // The tree has something of every kind, and the copies are written.
    EXPECT_EQ(serial.alone.code & 0x3f, 0x1b) << serial.alone.err;
    if (options.size() > 2) {
      EXPECT_EQ(serial.outputs.size(), 33u);
    }
    EXPECT_NE(serial.alone.out, "");
    for (const std::vector<std::string> &jobs :
         {std::vector<std::string>{"--jobs=4"}, {"--jobs=0"}, {"-j", "3"}, {"--jobs=1"}}) {
      std::vector<std::string> parallel = args;
      parallel.insert(parallel.begin() + 1, jobs.begin(), jobs.end());
      expect_same(serial, record(t, parallel), jobs[0] + " " + options[0]);
    }
  }
}

// Options between the names still apply to the names after them, and the
// window of a single job is as good as many.
TEST(Jobs, OptionsBetweenNamesApplyAsInASerialRun) {
  const mixed_tree t;
  std::vector<std::string> args = {program, "--report"};
  for (size_t i = 0; i < t.names.size(); ++i) {
    if (i == 10) args.push_back("-e");
    if (i == 20) args.push_back("--out=" + t.out + "/one.png");
    // Names that cannot be made: the parent's own lines, in their place.
    if (i == 25) args.push_back("--prefix=" + std::string(1100, 'p'));
    if (i == 28) args.push_back("--mkdir");
    if (i == 28) args.push_back("--prefix=" + t.out + "/");
    if (i == 30) args.push_back("--json");
    if (i == 40) args.push_back("-q");
    args.push_back(t.names[i]);
  }
  const run_record serial = record(t, args);
  EXPECT_GT(serial.outputs.size(), 1u);
  EXPECT_NE(serial.alone.err.find("output file name too long"), std::string::npos);
  std::vector<std::string> parallel = args;
  parallel.insert(parallel.begin() + 1, "--jobs=5");
  expect_same(serial, record(t, parallel), "--jobs=5");
}

// The same names from a list: one per line, or after --null separated by
// NUL bytes, which carries names with new lines in them too; from a file
// or from standard input, read where the option stands.
TEST(Jobs, FilesFromReadsNamesAsIfOnTheCommandLine) {
  const std::string dir = fx::temp_dir();
  std::vector<std::string> names = {dir + "/a clean.png", dir + "/b  crc.png", dir + "/c far.png",
                                    dir + "/gone.png", dir + "/d cut.png"};
  fx::write_file(names[0], clean_png());
  fx::write_file(names[1], crc_png());
  fx::write_file(names[2], far_png());
  fx::write_file(names[4], truncated_png());
  const std::string odd = dir + "/new\nline.png";
  fx::write_file(odd, crc_png());
  const std::string last = dir + "/last.png";
  fx::write_file(last, clean_png());

  std::vector<std::string> direct = {program, "-e", "--report"};
  direct.insert(direct.end(), names.begin(), names.end());
  direct.push_back(last);
  const fx::result serial = fx::run(direct);
  EXPECT_EQ(serial.code, 0x1b) << serial.err;

  std::string lines, nul_list;
  for (const std::string &n : names) {
    lines += n + "\n";
    nul_list += n + std::string(1, '\0');
  }
  // Empty entries are passed over.
  lines += "\n";
  nul_list += std::string(1, '\0');
  const std::string lines_file = dir + "/names.txt", nul_file = dir + "/names.nul";
  fx::write_file(lines_file, fx::str(lines));
  fx::write_file(nul_file, fx::str(nul_list));

  for (const char *jobs : {"--jobs=1", "--jobs=3"}) {
    const std::vector<std::vector<std::string>> lists = {
        {"--files-from=" + lines_file},
        {"--null", "--files-from=" + nul_file},
    };
    for (const auto &list : lists) {
      std::vector<std::string> args = {program, jobs, "-e", "--report"};
      args.insert(args.end(), list.begin(), list.end());
      args.push_back(last);
      const fx::result r = fx::run(args);
      EXPECT_EQ(r.code, serial.code) << list.back();
      EXPECT_EQ(r.out, serial.out) << list.back();
      EXPECT_EQ(r.err, serial.err) << list.back();
    }
    const bytes piped = fx::str(nul_list);
    const fx::result r =
        fx::run({program, jobs, "-e", "--report", "--null", "--files-from=-", last}, &piped);
    EXPECT_EQ(r.out, serial.out);
    EXPECT_EQ(r.err, serial.err);
    EXPECT_EQ(r.code, serial.code);
  }

  // A name with a new line in it, from a NUL-separated list.
  const bytes one = fx::str(odd + std::string(1, '\0'));
  const fx::result listed = fx::run({program, "-q", "--report", "--null", "--files-from=-"}, &one);
  EXPECT_EQ(listed.out, "FILE 02 crc " + odd + "\n");
  EXPECT_EQ(listed.code, 0x02);
  // An empty list is a run of no files, not a bad command line.
  const bytes none;
  const fx::result empty = fx::run({program, "--report", "--files-from=-"}, &none);
  EXPECT_EQ(empty.code, 0);
  EXPECT_EQ(empty.out, "");
  EXPECT_EQ(empty.err, "");
}

// A list cannot be compared with every output before its first file is
// read, so a run with a list replaces no existing file with an output:
// neither the input a later name of the list is, nor any other.
TEST(Jobs, FilesFromNeverWritesOverAnExistingFile) {
  const std::string dir = fx::temp_dir();
  const std::string a = dir + "/a.png", a_fixed = dir + "/a.png.fixed", b = dir + "/b.png";
  fx::write_file(a, crc_png());
  fx::write_file(a_fixed, far_png()); // a later input of the list
  fx::write_file(b, crc_png());
  fx::write_file(dir + "/list", fx::str(a + "\n" + a_fixed + "\n" + b + "\n"));
  for (const char *jobs : {"--jobs=1", "--jobs=2"}) {
    std::remove((b + ".fixed").c_str());
    std::remove((a_fixed + ".fixed").c_str());
    const fx::result r =
        fx::run({program, jobs, "--report", "--suffix=.fixed", "--files-from=" + dir + "/list"});
    EXPECT_EQ(fx::read_file(a_fixed), far_png());
    EXPECT_EQ(r.err, a_fixed + ": File exists\n");
    EXPECT_NE(r.out.find("FILE 22 crc,write-error " + a + "\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("FILE 01 too-far-back " + a_fixed + "\n"), std::string::npos) << r.out;
    // A new name is written as ever.
    EXPECT_TRUE(fx::file_exists(b + ".fixed"));
    EXPECT_EQ(r.code, 0x20 | 0x02 | 0x01);
  }
}

// A bad value is named, the help text follows, exit 255; a missing list is
// found where the option stands, after the files before it.
TEST(Jobs, BadValuesAreRefused) {
  const std::string dir = fx::temp_dir();
  const std::string file = dir + "/a.png";
  fx::write_file(file, clean_png());
  struct bad {
    std::vector<std::string> args;
    std::string message;
  };
  const bad cases[] = {
      {{"--jobs=x", file}, "--jobs: not a number of jobs (0 to 1024): x"},
      {{"--jobs=-1", file}, "--jobs: not a number of jobs (0 to 1024): -1"},
      {{"--jobs=", file}, "--jobs: not a number of jobs (0 to 1024): "},
      {{"--jobs=1025", file}, "--jobs: not a number of jobs (0 to 1024): 1025"},
      {{file, "-j"}, "-j: a number of jobs must follow"},
      {{"-j", "x", file}, "-j: not a number of jobs (0 to 1024): x"},
      {{"--files-from=" + dir + "/none"}, "--files-from: " + dir + "/none: No such file or directory"},
      {{"--files-from="}, "--files-from: no file name"},
  };
  for (const bad &c : cases) {
    std::vector<std::string> args = {program};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const fx::result r = fx::run(args);
    EXPECT_EQ(r.code, 255) << c.message;
    EXPECT_EQ(r.err.rfind(program + ": " + c.message + "\nUsage: ", 0), 0u) << r.err;
  }
  // The files before a missing list are checked first, in order.
  const fx::result r =
      fx::run({program, "--jobs=2", "-q", "--report", file, file, "--files-from=" + dir + "/none"});
  EXPECT_EQ(r.out, "FILE 00 ok " + file + "\nFILE 00 ok " + file + "\n");
  EXPECT_EQ(r.code, 255);
  // Run-wide options after the last name do have an effect: no warning.
  const fx::result after = fx::run({program, file, "-j", "2", "--jobs=3", "--progress"});
  EXPECT_EQ(after.err, "");
  EXPECT_EQ(after.code, 0);
}

// A list split by GNU parallel over several runs of the program, as over
// several machines: the FILE lines of the parts, in the order of the list
// with --keep-order, are the lines of one run, and the exit codes of the
// parts ORed together are its exit code.
TEST(Jobs, ParallelPipeSplitsAListOverRuns) {
  if (fx::run_tool({"sh", "-c", "command -v parallel >/dev/null"}).code != 0)
    GTEST_SKIP() << "GNU parallel is not installed (scripts/install-deps.sh test installs it)";
  const mixed_tree t;
  std::string list;
  for (const std::string &n : t.names) list += n + std::string(1, '\0');
  fx::write_file(t.dir + "/list", fx::str(list));
  const fx::result whole =
      fx::run({program, "-q", "--report", "--null", "--files-from=" + t.dir + "/list"});
  const std::string script =
      "cd " + quote(t.dir) +
      " || exit 99; parallel --will-cite --pipe --keep-order --recend '\\0' -N 7"
      " --joblog parts.log $CW_TEST_WRAPPER " + quote(program) +
      " -q --report --jobs=2 --null --files-from=- < list;"
      " code=0; { read -r header; while read -r _ _ _ _ _ _ exitval _; do"
      " code=$((code | exitval)); done; } < parts.log; exit $code";
  const fx::result parts = fx::run_tool({"sh", "-c", script});
  EXPECT_EQ(parts.out, whole.out);
  EXPECT_EQ(parts.code, whole.code) << parts.err;
  EXPECT_NE(whole.code, 0);
}

// --progress: a line on standard error when it is a terminal, redrawn in
// place and cleared at the end; never on a redirected stderr, and standard
// output is as without it.
TEST(Jobs, ProgressLineOnlyOnATerminal) {
  const mixed_tree t;
  std::vector<std::string> args = {program, "-e", "--report"};
  args.insert(args.end(), t.names.begin(), t.names.end());
  const fx::result plain = fx::run(args);
  std::vector<std::string> with = args;
  with.insert(with.begin() + 1, "--progress");
  const fx::result redirected = fx::run(with);
  EXPECT_EQ(redirected.out, plain.out);
  EXPECT_EQ(redirected.err, plain.err);
  EXPECT_EQ(redirected.code, plain.code);

  for (const char *jobs : {"--jobs=1", "--jobs=3"}) {
    const std::string out_path = t.dir + "/progress.out";
    std::vector<std::string> words = with;
    words.insert(words.begin() + 1, jobs);
    // stderr is the terminal; stdout goes to a file.
    const fx::result on_terminal = fx::run_on_terminal(words, out_path);
    const std::string &terminal = on_terminal.out;
    ASSERT_LT(on_terminal.code, 128);
    EXPECT_EQ(on_terminal.code, plain.code);
    const bytes out = fx::read_file(out_path);
    EXPECT_EQ(std::string(out.begin(), out.end()), plain.out) << jobs;
    const std::string total = "/" + std::to_string(t.names.size()) + " files";
    EXPECT_NE(terminal.find("\r0" + total), std::string::npos) << terminal;
    EXPECT_NE(terminal.find(" files/s, "), std::string::npos) << terminal;
    // Cleared at the end: the terminal's last bytes rub the line out.
    ASSERT_GE(terminal.size(), 4u);
    EXPECT_EQ(terminal.substr(terminal.size() - 4), "\r\033[K");
    // The messages of the files are all there, each line whole: with the
    // progress lines taken out, the terminal holds stderr as it was.
    std::string messages;
    for (size_t at = 0; at < terminal.size();) {
      if (terminal.compare(at, 1, "\r") == 0) {
        const size_t end = terminal.find("\033[K", at);
        ASSERT_NE(end, std::string::npos);
        at = end + 3;
        continue;
      }
      messages += terminal[at++];
    }
    EXPECT_EQ(messages, plain.err) << jobs;
  }
}

// A worker that dies while it checks a file: that file is reported, with
// the signal and the unexpected-error bit, in its place; the others are
// checked and written as ever, by the workers that replace it.
TEST(Jobs, WorkerThatDiesIsReportedAndTheRunGoesOn) {
  const std::string dir = fx::temp_dir();
  std::vector<std::string> names;
  for (int i = 0; i < 12; ++i) {
    const bool crash = i % 4 == 1;
    const std::string name = dir + "/" + std::to_string(i) + (crash ? "crash.png" : ".png");
    fx::write_file(name, i % 3 == 0 ? crc_png() : clean_png());
    names.push_back(name);
  }
  for (const char *jobs : {"--jobs=2", "--jobs=0"}) {
    for (const char *format : {"--report", "--json"}) {
      std::vector<std::string> args = {CHUNKWARDEN_FAULTY_BIN, jobs, "-q", format};
      args.insert(args.end(), names.begin(), names.end());
      const fx::result r = fx::run(args);
      std::string out, err;
      for (size_t i = 0; i < names.size(); ++i) {
        const std::string &n = names[i];
        const bool crash = i % 4 == 1;
        if (crash)
          err += std::string(CHUNKWARDEN_FAULTY_BIN) + ": " + n +
                 ": the worker process checking it was ended by signal 9 (Killed)\n";
        if (std::string(format) == "--report")
          out += crash ? "FILE 40 unexpected " + n + "\n"
                       : (i % 3 == 0 ? "FILE 02 crc " : "FILE 00 ok ") + n + "\n";
        else
          out += "{\"file\":\"" + n + "\",\"status\":" +
                 (crash ? "64,\"findings\":[\"unexpected\"]" : i % 3 == 0 ? "2,\"findings\":[\"crc\"]" : "0,\"findings\":[]") +
                 "}\n";
      }
      EXPECT_EQ(r.out, out) << jobs << format;
      EXPECT_EQ(r.err, err) << jobs << format;
      EXPECT_EQ(r.code, 0x40 | 0x02);
    }
  }
}

// A signal to the whole process group (^C at the terminal), or to the
// program alone, ends the run as it ends a serial one, with the signal; it
// reaches every worker, and no temporary file of any of them is left, nor
// is any copy put in place once the program has ended.
TEST(Jobs, SignalEndsTheWorkersAndLeavesNoTemporaryFile) {
  const std::string dir = fx::temp_dir();
  const bytes big =
      fx::png().ihdr(1000, 1000).idat(fx::deflate_with(fx::image_data(1000, 1000), 15, 1)).iend();
  std::vector<std::string> names;
  for (int i = 0; i < 400; ++i) {
    const std::string name = dir + "/" + std::to_string(i) + ".png";
    if (i < 8)
      fx::write_file(name, big);
    else
      ASSERT_EQ(link((dir + "/" + std::to_string(i % 8) + ".png").c_str(), name.c_str()), 0);
    names.push_back(name);
  }
  struct signal_case {
    int signal_number;
    bool group;
  };
  for (const signal_case c : {signal_case{SIGINT, true}, signal_case{SIGTERM, false}}) {
    const std::string out = dir + "/out" + std::to_string(c.signal_number);
    mkdir(out.c_str(), 0755);
    std::vector<std::string> words = {program, "--jobs=4", "--optimize", "--mkdir",
                                      "--prefix=" + out + "/"};
    words.insert(words.end(), names.begin(), names.end());
    std::vector<char *> argv;
    for (std::string &w : words) argv.push_back(&w[0]);
    argv.push_back(nullptr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      setpgid(0, 0);
      // As at a terminal, whatever the test was started with.
      signal(c.signal_number, SIG_DFL);
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
      close(null);
      execv(fx::program_file(argv[0]).c_str(), argv.data());
      _exit(127);
    }
    setpgid(pid, pid);
    // Until the first copies are in place, and so workers are busy with
    // more of them.
    for (int tries = 0; tries < 2000 && names_under(out).size() < 2; ++tries) usleep(5000);
    kill(c.group ? -pid : pid, c.signal_number);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << std::hex << status;
    EXPECT_EQ(WTERMSIG(status), c.signal_number);
    const std::map<std::string, bytes> left = names_under(out);
    for (const auto &f : left)
      EXPECT_EQ(f.first.find("/."), std::string::npos)
          << "temporary file left after signal " << c.signal_number << ": " << f.first;
    EXPECT_LT(left.size(), 400u);
    usleep(200000);
    EXPECT_EQ(names_under(out).size(), left.size()) << c.signal_number;
  }
}

// A worker that cannot be started (fork refused, here by strace) costs no
// file: the run goes on with the workers it has, or checks the files
// itself, and every file gets its lines and its FILE line, as serially.
TEST(Jobs, WorkersThatCannotBeStartedCostNoFile) {
  if (fx::run_tool({"sh", "-c", "command -v strace"}).code != 0) GTEST_SKIP() << "strace is not installed";
  const std::string dir = fx::temp_dir();
  std::vector<std::string> names;
  for (int i = 0; i < 12; ++i) {
    names.push_back(dir + "/file " + std::to_string(i) + ".png");
    fx::write_file(names.back(), i % 3 == 0 ? crc_png() : clean_png());
  }
  std::vector<std::string> serial_args = {program, "-q", "--report"};
  serial_args.insert(serial_args.end(), names.begin(), names.end());
  const fx::result serial = fx::run(serial_args);
  ASSERT_EQ(serial.code, 0x02);
  for (const char *when : {"", ":when=2+"}) {
    SCOPED_TRACE(*when == '\0' ? "no worker" : "one worker");
    // LeakSanitizer cannot run under ptrace (a sanitizer build).
    std::string command = "exec env ASAN_OPTIONS=detect_leaks=0 strace -f -qq -o /dev/null "
                          "-e inject=fork,vfork,clone,clone3:error=EAGAIN" +
                          std::string(when) + " " + quote(program) + " --jobs=4 -q --report";
    for (const std::string &n : names) command += " " + quote(n);
    const fx::result r = fx::run_tool({"sh", "-c", command});
    EXPECT_EQ(r.code, serial.code) << r.err;
    EXPECT_EQ(r.out, serial.out);
  }
}
