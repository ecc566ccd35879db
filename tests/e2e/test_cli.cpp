// The command line of chunkwarden as a user meets it: the help text, bad
// options, and output names that cannot be built.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "run.h"

namespace {

std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Every line of the help text that is fixed word for word, in order.
const char *const fixed_help_lines[] = {
    "OPTIONS",
    "  OPERATION",
    "    --optimize (-o):",
    "    --strip=[none|crc|unsafe|unused|transform|color|all]:",
    "        none (default):   Retain all chunks.",
    "        crc:    Remove chunks with a bad CRC.",
    "        unsafe: Remove chunks that may be unsafe to retain if the image data",
    "                is modified.  This is set automatically if --max is given but",
    "                may be cancelled by a later --strip=none.",
    "        unused: Remove chunks not used by libpng when decoding an image.",
    "                This retains any chunks that might be used by libpng image",
    "                transformations.",
    "        transform: unused+bKGD.",
    "        color:  transform+iCCP, cHRM, cICP, mDCV and cLLI.",
    "        all:    color+gAMA and sRGB.",
    "        cICP, mDCV, cLLI [color]: These describe HDR and wide-gamut colour.",
    "        bKGD [transform]: This is used by libpng transforms.",
    "        acTL, fcTL, fdAT [never]: The animation, image content like IDAT.",
    "            No level removes it and --max leaves its chunks as they are.",
    "    --max=<number>:",
    "  MESSAGES",
    "    --quiet (-q):",
    "    --errors (-e):",
    "    --warnings (-w):",
    "    --report:",
    "        FILE <status> <findings> <name>",
    "    --json:",
    "  OUTPUT",
    "    --out=<file>:",
    "    --suffix=<suffix>:",
    "    --prefix=<prefix>:",
    "    --in-place:",
    "    --backup=<suffix>:",
    "    --keep-partial:",
    "    --no-clobber:",
    "    --mkdir:",
    "    --preserve:",
    "  MANY FILES",
    "    --jobs=<n> (-j <n>):",
    "    --files-from=<file>:",
    "    --null:",
    "    --progress:",
    "  COMMAND LINE",
    "    --help (-h):",
    "    --version (-V):",
    "    --:",
    "  INTERNAL OPTIONS",
    "EXIT CODES",
    "  *** SUBJECT TO CHANGE ***",
    "    0x01: The zlib too-far-back error existed in at least one chunk.",
    "    0x02: At least once chunk had a CRC error.",
    "    0x04: A chunk length was incorrect.",
    "    0x08: The file was truncated.",
    "    0x10: The file could not be read, even with corrections.",
    "    0x20: The output file could not be written.",
    "    0x40: An unexpected, potentially internal, error occured.",
    "DESCRIPTION",
    "  chunkwarden:",
    "        \"invalid distance too far back\"",
    "     chunk reason comp-level p1 p2 p3 p4 file",
    "     chunk ERR status code read-errno write-errno message file",
    "     chunk SKP comp-level file-bits zlib-rc compressed message file",
    "     chunk ??? comp-level file-bits ok-bits compressed uncompress file",
    "  The various fields are",
    "$1 chunk:      The chunk type of a chunk in the file or 'HEAD' if a problem",
    "               is reported by libpng at the start of the IDAT stream.",
    "$2 reason:     One of:",
    "          CHK: A zlib header checksum was detected and fixed.",
    "          TFB: The zlib too far back error was detected and fixed.",
    "          OK : No errors were detected in the zlib stream and optimization",
    "               was not requested, or was not possible.",
    "          OPT: The zlib stream window bits value could be improved (and was).",
    "          SKP: The chunk was skipped because of a zlib issue (zlib-rc) with",
    "               explanation 'message'",
    "          ERR: The read of the file was aborted.  The parameters explain why.",
    "$3 status:     For 'ERR' the accumulate status code from 'EXIT CODES' above.",
    "               This is printed as a 2 digit hexadecimal value",
    "   comp-level: The recorded compression level (FLEVEL) of a zlib stream",
    "               expressed as a string {supfast,stdfast,default,maximum}",
    "$4 code:       The file exit code; where stop was called, as a fairly terse",
    "               string {warning,libpng,zlib,invalid,read,write,unexpected}.",
    "   file-bits:  The zlib window bits recorded in the file.",
    "$5 read-errno: A system errno value from a read translated by strerror(3).",
    "   zlib-rc:    A zlib return code as a string (see zlib.h).",
    "   ok-bits:    The smallest zlib window bits value that works.",
    "$6 write-errno:A system errno value from a write translated by strerror(3).",
    "   compressed: The count of compressed bytes in the zlib stream, when the",
    "               reason is 'SKP'; this is a count of the bytes read from the",
    "               stream when the fatal error was encountered.",
    "$7 message:    An error message (spaces replaced by _, as in all parameters),",
    "   uncompress: The count of bytes from uncompressing the zlib stream; this",
    "               may not be the same as the number of bytes in the image.",
    "$8 file:       The name of the file (this may contain spaces).",
};

// The header line, the lines of help (the fixed lines plus the running
// text, whose line counts are fixed too) and nothing else.
constexpr size_t help_line_count = 1 + 313;

void expect_help(const fx::result &r) {
  EXPECT_EQ(r.code, 255);
  EXPECT_EQ(r.out, "");
  const std::string head = std::string("Usage: ") + CHUNKWARDEN_BIN + " {[options] png-file}\n";
  const size_t at = r.err.find(head);
  ASSERT_NE(at, std::string::npos) << r.err;
  const std::vector<std::string> lines = lines_of(r.err.substr(at));
  EXPECT_EQ(lines.size(), help_line_count);
  ASSERT_EQ(r.err.back(), '\n');
  // The fixed lines appear whole and in their order.
  size_t next = 1;
  for (const char *fixed : fixed_help_lines) {
    while (next < lines.size() && lines[next] != fixed) ++next;
    EXPECT_LT(next, lines.size()) << "missing or out of order: " << fixed;
    if (next >= lines.size()) return;
    ++next;
  }
  // The last line of the field table ends the text.
  EXPECT_EQ(lines.back(), "$8 file:       The name of the file (this may contain spaces).");
  // Two lines begin with the names of the colour chunks, the running text
  // after them.
  std::set<std::string> starts;
  for (const std::string &l : lines) {
    if (l.rfind("        gAMA, sRGB [all]:", 0) == 0) starts.insert("gAMA");
    if (l.rfind("        cHRM, iCCP [color]:", 0) == 0) starts.insert("cHRM");
  }
  EXPECT_EQ(starts.size(), 2u);
}

} // namespace

TEST(Cli, NoArgumentsPrintsHelp) {
  const fx::result r = fx::run({CHUNKWARDEN_BIN});
  expect_help(r);
  EXPECT_EQ(r.err.rfind("Usage: ", 0), 0u) << "the header comes first";
}

TEST(Cli, HelpLinesHaveTheirIndentation) {
  const fx::result r = fx::run({CHUNKWARDEN_BIN});
  const std::vector<std::string> lines = lines_of(r.err);
  ASSERT_EQ(lines.size(), help_line_count);
  // The first lines are running text indented by two; blank lines are empty.
  EXPECT_EQ(lines[1].rfind("  ", 0), 0u);
  EXPECT_NE(lines[1][2], ' ');
  EXPECT_EQ(lines[3], "");
  EXPECT_EQ(lines[4], "OPTIONS");
  for (const std::string &l : lines) EXPECT_EQ(l.find_first_of("\t\r"), std::string::npos) << l;
  EXPECT_EQ(lines[lines.size() - 30], "");
  EXPECT_EQ(lines[lines.size() - 31], "  The various fields are");
}

// A command line without a file name gives the help text alone; an
// argument the program cannot use is named on the line before it.
TEST(Cli, UnusableCommandLinesPrintHelp) {
  const std::string prog = CHUNKWARDEN_BIN;
  const struct {
    std::vector<std::string> args;
    std::string first; // the line before the help text, empty for none
  } cases[] = {
      {{"-q", "-v"}, ""},
      {{"--out=x.png"}, ""},
      {{"--report", "--"}, ""},
      {{"-x", "a.png"}, "unknown option: -x"},
      {{"--bogus", "a.png"}, "unknown option: --bogus"},
      {{"--maxx", "a.png"}, "unknown option: --maxx"},
      {{"--debug=", "a.png"}, "unknown option: --debug="},
      {{"--OUT=x", "a"}, "unknown option: --OUT=x"},
      {{"--help=x", "a"}, "unknown option: --help=x"},
      {{"-hV", "a"}, "unknown option: -hV"},
      {{"--strip=", "a.png"}, "--strip: not a strip level: "},
      {{"--strip=bogus", "a.png"}, "--strip: not a strip level: bogus"},
      {{"--max=abc", "a.png"}, "--max: not a number: abc"},
      {{"--max=12abc", "a.png"}, "--max: not a number: 12abc"},
      {{"--max=", "a.png"}, "--max: not a number: "},
      {{"--max=-", "a.png"}, "--max: not a number: -"},
      {{"--max= 12", "a.png"}, "--max: not a number:  12"},
      {{"--backup=", "a.png"}, "--backup: empty suffix"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.args[0]);
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), prog);
    const fx::result r = fx::run(args);
    expect_help(r);
    const std::string head = c.first.empty() ? "" : prog + ": " + c.first + "\n";
    EXPECT_EQ(r.err.rfind(head + "Usage: ", 0), 0u) << r.err.substr(0, 200);
  }
}

// Asked for, the help text goes to standard output with exit 0, whatever
// else the command line holds, and no file is read.
TEST(Cli, HelpAndVersionOnRequest) {
  const fx::result usage = fx::run({CHUNKWARDEN_BIN});
  const std::string dir = fx::temp_dir();
  const std::string file = dir + "/a.png";
  fx::write_file(file, fx::simple_png());
  const std::string out = dir + "/out.png";
  const std::string version = std::string("chunkwarden ") + CHUNKWARDEN_VERSION + "\n";
  const struct {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"--help"}, usage.err},
      {{"-h"}, usage.err},
      {{"-q", "--out=" + out, file, "--help", file}, usage.err},
      {{"--version"}, version},
      {{"-V"}, version},
      {{"--out=" + out, file, "-V"}, version},
      {{"-V", "--help"}, version},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.args.back());
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), CHUNKWARDEN_BIN);
    const fx::result r = fx::run(args);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(fx::file_exists(out));
  }
  // Behind "--", they are file names.
  const fx::result r = fx::run({CHUNKWARDEN_BIN, "--", "--help"});
  EXPECT_EQ(r.code, 0x10);
  EXPECT_EQ(r.err, "--help: No such file or directory\n");
  // The text that cannot be written fails as summary lines do.
  const fx::result full = fx::run({CHUNKWARDEN_BIN, "--version"}, nullptr, "/dev/full");
  EXPECT_EQ(full.code, 0x20);
}

// "--" ends the options: a name that starts with "-" is a file, and so is
// a second "--".
TEST(Cli, DoubleDashEndsTheOptions) {
  const std::string dir = fx::temp_dir();
  fx::write_file(dir + "/-o", fx::simple_png());
  fx::write_file(dir + "/--", fx::simple_png());
  const fx::result plain = fx::run({CHUNKWARDEN_BIN, dir + "/-o"});
  ASSERT_EQ(plain.code, 0);
  const std::string line = plain.out.substr(0, plain.out.rfind(' ') + 1);
  std::vector<std::string> args{CHUNKWARDEN_BIN, "--report", "--", "-o", "--", "--report"};
  fx::result r;
  {
    // The names relative to the folder, as a user types them.
    const std::string command = "cd '" + dir + "' && exec $CW_TEST_WRAPPER \"$0\" \"$@\"";
    std::vector<std::string> shell{"sh", "-c", command};
    shell.insert(shell.end(), args.begin(), args.end());
    r = fx::run_tool(shell);
  }
  EXPECT_EQ(r.code, 0x10) << r.err; // "--report" is a file name, and missing
  EXPECT_EQ(r.out, line + "-o\nFILE 00 ok -o\n" + line + "--\nFILE 00 ok --\n" +
                       "FILE 10 unreadable --report\n");
  EXPECT_EQ(r.err, "--report: No such file or directory\n");
}

// Options after the last file name change nothing, and each is named.
TEST(Cli, OptionsAfterTheLastFileAreNamed) {
  const std::string dir = fx::temp_dir();
  const std::string file = dir + "/a.png";
  fx::write_file(file, fx::simple_png());
  const std::string prog = CHUNKWARDEN_BIN;
  const fx::result plain = fx::run({prog, file});
  const std::string warning = prog + ": warning: no file name follows, so this option has no effect: ";
  const fx::result r = fx::run({prog, file, "-o", "--strip=all"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, plain.out); // no OPT line
  EXPECT_EQ(r.err, warning + "-o\n" + warning + "--strip=all\n");
  const fx::result tail = fx::run({prog, file, "-q", "--out=" + dir + "/x.png"});
  EXPECT_EQ(tail.code, 0);
  EXPECT_EQ(tail.out, plain.out);
  EXPECT_EQ(tail.err, warning + "-q\n" + warning + "--out=" + dir + "/x.png\n");
  EXPECT_FALSE(fx::file_exists(dir + "/x.png"));
  const fx::result dash = fx::run({prog, file, "--"});
  EXPECT_EQ(dash.err, "");
  EXPECT_EQ(dash.out, plain.out);
}

// The only file name needs an output name longer than 1024 characters: it
// is refused and nothing is read.  It was a file name all the same: the run
// exits with its bit 0x20, not with the help text.
TEST(Cli, OutputNameTooLongSkipsTheFile) {
  const std::string name(1030, 'n');
  const std::string shorter(1020, 'm');
  const std::string prog = CHUNKWARDEN_BIN;
  const struct {
    std::vector<std::string> args;
    std::string refused;
  } cases[] = {
      {{"--prefix=pre/", name}, "pre/" + name},
      {{"--prefix=pre/", "--suffix=.fix", name}, "pre/" + name + ".fix"},
      {{"--suffix=.fixed", shorter}, shorter + ".fixed"},
  };
  for (const auto &c : cases) {
    std::vector<std::string> argv = {prog};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const fx::result r = fx::run(argv);
    EXPECT_EQ(r.code, 0x20);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, prog + ": output file name too long: " + c.refused + "\n") << r.err.substr(0, 200);
  }
}

// Needs the file layer: a missing input is reported per file and the run
// ends with FILE_ERROR rather than the help text.
TEST(Cli, MissingFileIsTracedAndFails) {
  const std::string missing = fx::temp_dir() + "/no such file.png";
  const fx::result r = fx::run({CHUNKWARDEN_BIN, "-v", missing});
  EXPECT_EQ(r.code, 0x10);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("FILE " + missing + " -> <none>\n", 0), 0u) << r.err;
}

// A list of names given as the next argument reads as the "=" form does.
TEST(Cli, FilesFromTakesItsListAsTheNextArgument) {
  const std::string dir = fx::temp_dir();
  const std::string a = dir + "/a.png", list = dir + "/list";
  fx::write_file(a, fx::simple_png());
  fx::write_file(list, fx::str(a + "\n"));
  const fx::result equals = fx::run({CHUNKWARDEN_BIN, "--report", "--files-from=" + list});
  const fx::result next = fx::run({CHUNKWARDEN_BIN, "--report", "--files-from", list});
  EXPECT_EQ(next.code, 0) << next.err;
  EXPECT_EQ(next.out, equals.out);
  EXPECT_NE(next.out.find("FILE 00 ok " + a + "\n"), std::string::npos) << next.out;
}
