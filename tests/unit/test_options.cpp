// The argument loop: which options reach which file, the output names, the
// "too long" refusals and the exit code.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cli/run.h"
#include "ground/codes.h"
#include "ground/global.h"

using namespace chunkwarden;

namespace {

// One processed file: its name, output name and the options in force, as
// "name -> out e w o q v s max".
std::vector<std::string> seen;

void record(global *g, const char *file_name, const char *out_name, const char *) {
  seen.push_back(std::string(file_name) + " -> " + (out_name != nullptr ? out_name : "-") +
                 " e" + std::to_string(g->opt.errors) + " w" + std::to_string(g->opt.warnings) +
                 " o" + std::to_string(g->opt.optimize_zlib) + " q" + std::to_string(g->opt.quiet) +
                 " v" + std::to_string(g->opt.verbose) + " s" + std::to_string(g->opt.strip_level) + " max" +
                 std::to_string(g->opt.idat_max));
  // A file named "st=N" reports status N, to show how statuses combine.
  if (strncmp(file_name, "st=", 3) == 0) g->status_code |= atoi(file_name + 3);
}

// For the paths that end in usage(): the files processed go to stderr
// before the help text.
void announce(global *, const char *file_name, const char *, const char *) {
  fprintf(stderr, "PROCESS %s\n", file_name);
}

struct run_result {
  int code;
  std::vector<std::string> files;
  std::string err;
};

run_result run(std::vector<std::string> args, file_processor process = record) {
  args.insert(args.begin(), "prog");
  std::vector<char *> argv;
  for (std::string &a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  seen.clear();
  fflush(stderr);
  testing::internal::CaptureStderr();
  const int code = run_command_line(static_cast<int>(args.size()), argv.data(), process);
  fflush(stderr);
  return {code, seen, testing::internal::GetCapturedStderr()};
}

const std::string plain = " e0 w0 o0 q0 v0 s0 max0";

} // namespace

TEST(Options, ApplyToTheFilesAfterThem) {
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> files;
    std::string err = ""; // empty unless given
  } cases[] = {
      {{"a.png"}, {"a.png -> -" + plain}},
      {{"-q", "-q", "-q", "a.png"}, {"a.png -> - e0 w0 o0 q2 v0 s0 max0"}},
      {{"-q", "a.png", "--quiet", "b.png"},
       {"a.png -> - e0 w0 o0 q1 v0 s0 max0", "b.png -> - e0 w0 o0 q2 v0 s0 max0"}},
      {{"-v", "-v", "-v", "-v", "-v", "-v", "-v", "a.png", "--verbose", "b.png"},
       {"a.png -> - e0 w0 o0 q0 v7 s0 max0", "b.png -> - e0 w0 o0 q0 v0 s0 max0"}},
      {{"-q", "-q", "--debug", "a.png"}, {"a.png -> - e1 w1 o0 q0 v7 s0 max0"}},
      {{"-v", "--debug", "-v", "a.png"}, {"a.png -> - e1 w1 o0 q0 v0 s0 max0"}},
      {{"-o", "-e", "-w", "a.png"}, {"a.png -> - e1 w1 o1 q0 v0 s0 max0"}},
      {{"--optimize", "--errors", "--warnings", "a.png"}, {"a.png -> - e1 w1 o1 q0 v0 s0 max0"}},
      // An option after the last file name reaches no file; it is named.
      {{"a.png", "--strip=all"}, {"a.png -> -" + plain},
       "prog: warning: no file name follows, so this option has no effect: --strip=all\n"},
      {{"a.png", "--strip=all", "b.png"},
       {"a.png -> -" + plain, "b.png -> - e0 w0 o0 q0 v0 s6 max0"}},
      {{"--strip=crc", "a.png"}, {"a.png -> - e0 w0 o0 q0 v0 s1 max0"}},
      {{"--strip=unsafe", "a.png"}, {"a.png -> - e0 w0 o0 q0 v0 s2 max0"}},
      {{"--strip=unused", "a.png"}, {"a.png -> - e0 w0 o0 q0 v0 s3 max0"}},
      {{"--strip=transform", "a.png"}, {"a.png -> - e0 w0 o0 q0 v0 s4 max0"}},
      {{"--strip=color", "a.png"}, {"a.png -> - e0 w0 o0 q0 v0 s5 max0"}},
      {{"--strip=all", "--strip=none", "a.png"}, {"a.png -> -" + plain}},
      // --max raises the strip level to unsafe, never lowers it, and a later
      // --strip replaces whatever level there was.
      {{"--max", "a.png"}, {"a.png -> - e0 w0 o0 q0 v0 s2 max2147483647"}},
      {{"--max=1000", "--strip=none", "a.png"}, {"a.png -> - e0 w0 o0 q0 v0 s0 max1000"}},
      {{"--strip=all", "--max=1000", "a.png"}, {"a.png -> - e0 w0 o0 q0 v0 s6 max1000"}},
      {{"--strip=unused", "--max", "a.png"}, {"a.png -> - e0 w0 o0 q0 v0 s3 max2147483647"}},
      {{"--strip=crc", "--max=5", "a.png"}, {"a.png -> - e0 w0 o0 q0 v0 s2 max5"}},
      {{"--max=0", "a.png"}, {"a.png -> - e0 w0 o0 q0 v0 s2 max0"}},
      {{"--max=-1", "a.png"}, {"a.png -> - e0 w0 o0 q0 v0 s2 max2147483647"}},
      {{"--max=+7", "a.png"}, {"a.png -> - e0 w0 o0 q0 v0 s2 max7"}},
      {{"--max=4294967296", "a.png"}, {"a.png -> - e0 w0 o0 q0 v0 s2 max2147483647"}},
      {{"--max=99999999999999999999999", "a.png"},
       {"a.png -> - e0 w0 o0 q0 v0 s2 max2147483647"}},
      {{"--max=1", "--max=2", "a.png", "--max", "b.png"},
       {"a.png -> - e0 w0 o0 q0 v0 s2 max2", "b.png -> - e0 w0 o0 q0 v0 s2 max2147483647"}},
      // Output names.
      {{"--out=x.png", "a.png", "b.png"},
       {"a.png -> x.png" + plain, "b.png -> -" + plain}},
      {{"--suffix=.new", "--out=x.png", "a.png", "b.png"},
       {"a.png -> x.png" + plain, "b.png -> b.png.new" + plain}},
      {{"--prefix=out/", "--suffix=.fixed", "a.png"}, {"a.png -> out/a.png.fixed" + plain}},
      {{"--suffix=.fixed", "--prefix=out/", "a.png", "b.png"},
       {"a.png -> out/a.png.fixed" + plain, "b.png -> out/b.png.fixed" + plain}},
      {{"--prefix=out/", "a.png", "--prefix=o2/", "b.png"},
       {"a.png -> out/a.png" + plain, "b.png -> o2/b.png" + plain}},
      {{"--out=", "a.png"}, {"a.png -> " + plain}},
      {{"--out=x", "--out=y", "a.png"}, {"a.png -> y" + plain}},
      // An argument that is no option is a file name, even an empty one.
      {{""}, {" -> -" + plain}},
      // "--" ends the options: what follows is a file name, "--" too.
      {{"--", "-q", "--", "a.png"}, {"-q -> -" + plain, "-- -> -" + plain, "a.png -> -" + plain}},
      {{"-o", "--", "a.png", "--out=x"}, {"a.png -> - e0 w0 o1 q0 v0 s0 max0", "--out=x -> - e0 w0 o1 q0 v0 s0 max0"}},
      {{"--out=x", "--", "-"}, {"- -> x" + plain}},
  };
  for (const auto &tc : cases) {
    const run_result r = run(tc.args);
    EXPECT_EQ(r.files, tc.files) << tc.args[0];
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.err, tc.err);
  }
}

TEST(Options, ExitCodeIsTheOrOfEveryFile) {
  EXPECT_EQ(run({"st=1", "st=4", "a.png", "st=64"}).code, 0x45);
  EXPECT_EQ(run({"st=16"}).code, 0x10);
}

TEST(Options, OutputNameLengthLimit) {
  const std::string p1000(1000, 'p');
  const std::string n24(24, 'n'), n25(25, 'n'), n1020(1020, 'n'), n1021(1021, 'n');
  const std::string too_long = "prog: output file name too long: ";
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> files;
    std::string err;
    int code;
  } cases[] = {
      // Exactly 1024 characters fit.
      {{"--prefix=" + p1000, n24}, {n24 + " -> " + p1000 + n24 + plain}, "", 0},
      {{"--suffix=.new", n1020}, {n1020 + " -> " + n1020 + ".new" + plain}, "", 0},
      {{"--prefix=" + p1000, "--suffix=.x", std::string(22, 'n')},
       {std::string(22, 'n') + " -> " + p1000 + std::string(22, 'n') + ".x" + plain}, "", 0},
      // One more is refused; the file is skipped and the next one still runs.
      {{"--prefix=" + p1000, n25, "st=2"},
       {"st=2 -> " + p1000 + "st=2" + plain},
       too_long + p1000 + n25 + "\n", 0x22},
      {{"--prefix=" + p1000, "--suffix=.x", n25, "b"},
       {"b -> " + p1000 + "b.x" + plain},
       too_long + p1000 + n25 + ".x\n", WRITE_ERROR},
      // Prefix and name fit, the suffix does not: the prefix is not shown.
      {{"--prefix=" + p1000, "--suffix=.x", n24, "b"},
       {"b -> " + p1000 + "b.x" + plain},
       too_long + n24 + ".x\n", WRITE_ERROR},
      {{"--suffix=.new", n1021, "b"}, {"b -> b.new" + plain}, too_long + n1021 + ".new\n",
       WRITE_ERROR},
      // --out= is used as it is, whatever prefix is set.
      {{"--prefix=" + p1000, "--out=o.png", n25}, {n25 + " -> o.png" + plain}, "", 0},
      // A very long name without prefix or suffix writes nothing: no limit.
      {{std::string(5000, 'n')}, {std::string(5000, 'n') + " -> -" + plain}, "", 0},
  };
  for (const auto &tc : cases) {
    const run_result r = run(tc.args);
    EXPECT_EQ(r.files, tc.files);
    EXPECT_EQ(r.err, tc.err);
    EXPECT_EQ(r.code, tc.code);
  }
}

TEST(IdatMax, ReadsLikeAtolThenClamps) {
  // Values that fit a long: atol's result clamped to 2^31-1, negative ones
  // taken as their low 32 bits first.
  const char *in_range[] = {"0",       "1",           "1000",       " \t\n12abc",   "+7",
                            "-1",      "-2147483648", "2147483647", "2147483648",   "4294967295",
                            "4294967296", "4294967297", "-4294967295", "abc",       "",
                            "- 5",     "0x10",        "00012",      "9223372036854775807",
                            "-9223372036854775808"};
  for (const char *text : in_range) {
    const long value = atol(text);
    const uint32_t low = static_cast<uint32_t>(value);
    const uint32_t expected = value > 0x7fffffffL || low > 0x7fffffffu ? 0x7fffffffu : low;
    EXPECT_EQ(parse_idat_max(text), expected) << '"' << text << '"';
  }
  const struct {
    const char *text;
    uint32_t value;
  } cases[] = {
      {"-1", 2147483647},
      {"4294967296", 2147483647},
      {"4294967297", 2147483647},
      {"-4294967296", 0},
      {"2147483647", 2147483647},
      {"2147483648", 2147483647},
      {"9223372036854775808", 2147483647},
      {"99999999999999999999999", 2147483647},
      {"-99999999999999999999999", 2147483647},
      {"  77 88", 77},
  };
  for (const auto &tc : cases) EXPECT_EQ(parse_idat_max(tc.text), tc.value) << tc.text;
}

// Paths that print the help text: the files before a bad option are still
// processed, nothing after it is.
TEST(OptionsDeathTest, UnusableCommandLinesPrintUsage) {
  const char *usage_head = "Usage: prog \\{\\[options\\] png-file\\}\n  ";
  const struct {
    std::vector<std::string> args;
    std::string before;
  } cases[] = {
      {{}, ""},
      {{"-q", "--out=x.png", "--strip=all"}, ""},
      {{"--"}, ""},
      {{"-x"}, "prog: unknown option: -x\n"},
      {{"--strip="}, "prog: --strip: not a strip level: \n"},
      {{"--strip=bogus", "a.png"}, "prog: --strip: not a strip level: bogus\n"},
      {{"--maxx", "a.png"}, "prog: unknown option: --maxx\n"},
      {{"--max5", "a.png"}, "prog: unknown option: --max5\n"},
      {{"--max=", "a.png"}, "prog: --max: not a number: \n"},
      {{"--max=abc", "a.png"}, "prog: --max: not a number: abc\n"},
      {{"--max=7k", "a.png"}, "prog: --max: not a number: 7k\n"},
      {{"--debug=1", "a.png"}, "prog: unknown option: --debug=1\n"},
      {{"-qx", "a.png"}, "prog: unknown option: -qx\n"},
      {{"-qj", "a.png"}, "prog: unknown option: -qj\n"},
      {{"--strip", "bogus", "a.png"}, "prog: --strip: not a strip level: bogus\n"},
      {{"--jobs", "x", "a.png"}, "prog: --jobs: not a number of jobs \\(0 to 1024\\): x\n"},
      {{"a.png", "--out"}, "PROCESS a\\.png\nprog: --out: a value must follow\n"},
      {{"--Errors", "a.png"}, "prog: unknown option: --Errors\n"},
      {{"a.png", "-x", "b.png"}, "PROCESS a\\.png\nprog: unknown option: -x\n"},
      {{"a.png", "--max=x", "b.png"}, "PROCESS a\\.png\nprog: --max: not a number: x\n"},
  };
  for (const auto &tc : cases) {
    std::vector<std::string> args = tc.args;
    args.insert(args.begin(), "prog");
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    EXPECT_EXIT(run_command_line(static_cast<int>(args.size()), argv.data(), announce),
                testing::ExitedWithCode(255), "^" + tc.before + usage_head)
        << (tc.args.empty() ? "(none)" : tc.args[0]);
  }
}

// The forms people type: a value in the next argument, and single-letter
// options bundled.  Each form gives what its canonical form gives.
TEST(Options, EveryFormGivesWhatItsCanonicalFormGives) {
  const struct {
    std::vector<std::string> form;
    std::vector<std::string> canonical;
  } cases[] = {
      {{"--out", "x.png", "a.png"}, {"--out=x.png", "a.png"}},
      {{"--strip", "all", "a.png"}, {"--strip=all", "a.png"}},
      {{"--prefix", "fixed/", "a.png"}, {"--prefix=fixed/", "a.png"}},
      {{"--suffix", ".new", "a.png"}, {"--suffix=.new", "a.png"}},
      {{"--jobs", "1", "a.png"}, {"--jobs=1", "a.png"}},
      {{"-j", "1", "a.png"}, {"--jobs=1", "a.png"}},
      {{"--backup", ".orig", "--in-place", "a.png"}, {"--backup=.orig", "--in-place", "a.png"}},
      {{"--fail-on", "crc", "a.png"}, {"--fail-on=crc", "a.png"}},
      {{"-qe", "a.png"}, {"-q", "-e", "a.png"}},
      {{"-qo", "a.png"}, {"-q", "-o", "a.png"}},
      {{"-qq", "a.png"}, {"-q", "-q", "a.png"}},
      {{"-ewvo", "a.png"}, {"-e", "-w", "-v", "-o", "a.png"}},
      // --max keeps its optional value: the next argument is a file name.
      {{"--max", "a.png"}, {"--max=2147483647", "a.png"}},
      // A value that looks like an option is a value all the same.
      {{"--out", "-x.png", "a.png"}, {"--out=-x.png", "a.png"}},
  };
  for (const auto &c : cases) {
    const run_result got = run(c.form);
    const run_result want = run(c.canonical);
    EXPECT_EQ(got.code, want.code) << testing::PrintToString(c.form);
    EXPECT_EQ(got.files, want.files) << testing::PrintToString(c.form);
    EXPECT_EQ(got.err, want.err) << testing::PrintToString(c.form);
    EXPECT_FALSE(want.files.empty());
  }
}
