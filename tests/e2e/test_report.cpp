// --report: one FILE line per file, its status that of the file alone and
// its findings what was found or changed, at every quiet level.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "png_builder.h"
#include "run.h"

using fx::bytes;

namespace {

const std::string program = CHUNKWARDEN_BIN;

std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> l;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    l.push_back(text.substr(start, nl - start));
  if (start < text.size()) l.push_back(text.substr(start));
  return l;
}

std::string file_line(int status, const std::string &findings, const std::string &name) {
  char hex[8];
  std::snprintf(hex, sizeof hex, "%.2x", unsigned(status));
  return std::string("FILE ") + hex + " " + findings + " " + name;
}

bytes clean_stream() { return fx::deflate_with(fx::image_data(16, 16), 15, 6); }
bytes clean_png() { return fx::png().ihdr(16, 16).idat(clean_stream()).iend(); }

// Rows that repeat 601 bytes back: a window of 512 bytes is too small.
bytes far_png(int label) {
  const bytes stream = fx::relabel(fx::deflate_with(fx::repeated_rows(600, 8), 15, 9), label);
  return fx::png().ihdr(600, 8).idat(stream).iend();
}

const bytes text_body = fx::str(std::string("Title\0a title", 13));

bytes wrong_length_png() {
  return fx::png().ihdr(16, 16)
      .chunk_with(uint32_t(text_body.size() - 3), "tEXt", text_body, fx::chunk_crc("tEXt", text_body))
      .idat(clean_stream()).iend();
}

// A second run of IDAT chunks after a tEXt chunk: never part of the image.
bytes later_idat_png() {
  return fx::png().ihdr(16, 16).idat(clean_stream()).chunk("tEXt", text_body)
      .idat(fx::deflate_with(fx::str("a later run"))).iend();
}

bytes truncated_png() {
  bytes b = clean_png();
  b.resize(b.size() - 30); // inside the IDAT data
  return b;
}

bytes zero_width_png() {
  bytes h;
  fx::put32(h, 0);
  fx::put32(h, 16);
  h.insert(h.end(), {8, 0, 0, 0, 0});
  return fx::png().chunk("IHDR", h).idat(clean_stream()).iend();
}

struct report_case {
  const char *name; // also the file name, spaces and all
  bytes input;
  bool missing;                   // no file at all
  std::vector<std::string> args;  // before the file name; "OUT" stands for an unwritable output
  int status;
  const char *findings;
};

std::vector<report_case> cases() {
  return {
      {"clean.png", clean_png(), false, {}, 0, "ok"},
      {"bad crc.png", fx::png().ihdr(16, 16).chunk_bad_crc("tEXt", text_body).idat(clean_stream()).iend(),
       false, {}, 0x02, "crc"},
      {"length.png", wrong_length_png(), false, {}, 0x04, "length"},
      {"far.png", far_png(8), false, {}, 0x01, "too-far-back"},
      // The repaired header declares the smallest window that decodes the
      // 272 bytes, which is written too.
      {"check bits.png", fx::png().ihdr(16, 16).idat(fx::break_fcheck(clean_stream())).iend(), false,
       {}, 0, "check-bits,optimized"},
      {"later idat.png", later_idat_png(), false, {}, 0, "dropped"},
      {"after iend.png", fx::cat(clean_png(), fx::str("trailing junk")), false, {}, 0, "trimmed"},
      {"in stream.png", fx::png().ihdr(16, 16).idat(fx::cat(clean_stream(), fx::str("junk"))).iend(),
       false, {}, 0, "trimmed"},
      {"crc and far.png",
       fx::png().ihdr(600, 8).chunk_bad_crc("tEXt", text_body)
           .idat(fx::relabel(fx::deflate_with(fx::repeated_rows(600, 8), 15, 9), 8)).iend(),
       false, {}, 0x03, "crc,too-far-back"},
      {"truncated.png", truncated_png(), false, {}, 0x18, "truncated,unreadable"},
      {"zero width.png", zero_width_png(), false, {}, 0x10, "unreadable"},
      {"not there.png", {}, true, {}, 0x10, "unreadable"},
      {"no output.png", clean_png(), false, {"OUT"}, 0x20, "write-error"},
      // Options stay in force for the files after them: this one goes last.
      {"optimized.png", far_png(15), false, {"-o"}, 0, "optimized"},
  };
}

std::vector<std::string> args_for(const report_case &c, const std::string &dir) {
  std::vector<std::string> args;
  for (const std::string &a : c.args)
    args.push_back(a == "OUT" ? "--out=" + dir + "/no such folder/out.png" : a);
  return args;
}

} // namespace

// Each file alone: its FILE line ends the output, its status is the exit
// code, and the other lines are those of a run without --report.
TEST(Report, EachFileLineHoldsTheStatusOfThatFileAlone) {
  const std::string dir = fx::temp_dir();
  for (const report_case &c : cases()) {
    SCOPED_TRACE(c.name);
    const std::string path = dir + "/" + c.name;
    if (!c.missing) fx::write_file(path, c.input);
    std::vector<std::string> argv{program};
    for (const std::string &a : args_for(c, dir)) argv.push_back(a);
    std::vector<std::string> plain = argv;
    plain.push_back(path);
    argv.push_back("--report");
    argv.push_back(path);

    const fx::result r = fx::run(argv);
    const fx::result without = fx::run(plain);
    EXPECT_EQ(r.code, c.status) << r.err;
    EXPECT_EQ(without.code, c.status);
    EXPECT_EQ(r.out, without.out + file_line(c.status, c.findings, path) + "\n");
    EXPECT_EQ(r.err, without.err);
    // The name is whole from the fourth field on.
    const std::vector<std::string> lines = lines_of(r.out);
    ASSERT_FALSE(lines.empty());
    size_t at = 0;
    for (int field = 0; field < 3; ++field) at = lines.back().find(' ', at) + 1;
    EXPECT_EQ(lines.back().substr(at), path);
  }
}

// Every file in one run, -q: nothing but the FILE lines, in order, and the
// exit code the OR of their statuses.  With -q -q the same.
TEST(Report, QuietRunListsEveryFileInOneProcess) {
  const std::string dir = fx::temp_dir();
  for (const char *quiet : {"-q", "--quiet"}) {
    for (int twice = 0; twice < 2; ++twice) {
      SCOPED_TRACE(std::string(quiet) + (twice ? " twice" : ""));
      std::vector<std::string> argv{program, quiet, "--report"};
      if (twice) argv.push_back(quiet);
      std::string expected;
      int all = 0;
      for (const report_case &c : cases()) {
        const std::string path = dir + "/" + c.name;
        if (!c.missing) fx::write_file(path, c.input);
        for (const std::string &a : args_for(c, dir)) argv.push_back(a);
        argv.push_back(path);
        expected += file_line(c.status, c.findings, path) + "\n";
        all |= c.status;
      }
      const fx::result r = fx::run(argv);
      EXPECT_EQ(r.out, expected);
      EXPECT_EQ(r.code, all);
    }
  }
}

// --strip drops chunks from the copy; an option after the files changes
// nothing; a file with the problems of several gets every word.
TEST(Report, StrippedChunksAreDropped) {
  const std::string dir = fx::temp_dir();
  const std::string path = dir + "/text.png";
  fx::write_file(path, fx::png().ihdr(16, 16).text("Title", "t").idat(clean_stream()).iend());
  const fx::result kept = fx::run({program, "-q", "--report", path});
  EXPECT_EQ(kept.out, file_line(0, "ok", path) + "\n");
  const fx::result stripped = fx::run({program, "-q", "--report", "--strip=all", path});
  EXPECT_EQ(stripped.out, file_line(0, "dropped", path) + "\n");
  EXPECT_EQ(stripped.code, 0);
}

// Without --report there is no FILE line, and --report does not bring back
// what two --quiets leave out apart from it.
TEST(Report, OnlyWithTheOption) {
  const std::string dir = fx::temp_dir();
  const std::string path = dir + "/t.png";
  fx::write_file(path, truncated_png());
  const fx::result r = fx::run({program, path});
  EXPECT_EQ(r.code, 0x18);
  EXPECT_EQ(r.out.find("FILE "), std::string::npos) << r.out;
  ASSERT_EQ(lines_of(r.out).size(), 2u) << r.out; // the SKP line and the ERR line
  const fx::result q = fx::run({program, "-q", path});
  EXPECT_EQ(q.out, lines_of(r.out)[1] + "\n"); // one --quiet alone keeps the ERR line
}

// A file name skipped for a too long output name is never read; its FILE
// line carries the bit the run gets for it.
TEST(Report, SkippedNameGetsItsWriteError) {
  const std::string dir = fx::temp_dir();
  const std::string path = dir + "/clean.png";
  fx::write_file(path, clean_png());
  const std::string name(1030, 'n');
  const fx::result r =
      fx::run({program, "-q", "--report", "--prefix=" + dir + "/", name, "--out=" + dir + "/o.png", path});
  EXPECT_EQ(r.out, file_line(0x20, "write-error", name) + "\n" + file_line(0, "ok", path) + "\n");
  EXPECT_EQ(r.code, 0x20);
}

// Bytes after IEND are left out of a copy in place too, and said so.
TEST(Report, TrimmedInPlace) {
  const std::string dir = fx::temp_dir();
  const std::string path = dir + "/tail.png";
  fx::write_file(path, fx::cat(clean_png(), fx::str("tail")));
  const fx::result r = fx::run({program, "-q", "--report", "--in-place", path});
  EXPECT_EQ(r.out, file_line(0, "trimmed", path) + "\n");
  EXPECT_EQ(fx::read_file(path), clean_png());
}

// --fail-on makes a file with a named finding fail even when its bits show
// none: the run exits with 200, unless some file has a bit of 0x10 or more;
// serially and with workers alike.
TEST(Report, FailOnNamedFindings) {
  const std::string dir = fx::temp_dir();
  const std::string clean = dir + "/clean.png", chk = dir + "/chk.png", crc = dir + "/crc.png",
                    cut = dir + "/cut.png";
  fx::write_file(clean, clean_png());
  fx::write_file(chk, fx::png().ihdr(16, 16).idat(fx::break_fcheck(clean_stream())).iend());
  fx::write_file(crc, fx::png().ihdr(16, 16).chunk_bad_crc("tEXt", text_body).idat(clean_stream()).iend());
  fx::write_file(cut, truncated_png());
  const struct {
    std::vector<std::string> args;
    int code;
  } cases[] = {
      {{chk}, 0x00},
      {{"--fail-on=check-bits", chk}, 200},
      {{"--fail-on=check-bits", clean}, 0x00},
      {{"--fail-on=dropped,crc", chk}, 0x00},
      {{"--fail-on=dropped,crc", crc}, 200},
      {{"--fail-on=dropped", "--fail-on=check-bits", chk}, 200}, // the lists add up
      {{"--fail-on=any", clean, chk}, 200},
      {{"--fail-on=any", "--jobs=2", clean, chk, clean}, 200},
      {{"--fail-on=any", chk, cut}, 0x18},                        // unreadable says more
      {{chk, "--fail-on=any", clean}, 0x00},                      // for the files after it
  };
  for (const auto &c : cases) {
    std::vector<std::string> argv = {program, "-q"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const fx::result r = fx::run(argv);
    EXPECT_EQ(r.code, c.code) << testing::PrintToString(c.args) << r.err;
  }
  const fx::result bad = fx::run({program, "--fail-on=check-bits,bogus", chk});
  EXPECT_EQ(bad.code, 255);
  EXPECT_EQ(bad.err.rfind(program + ": --fail-on: not a finding: check-bits,bogus\n", 0), 0u) << bad.err;
}

// --summary counts each file once, by what came of it, in the same bytes
// serially and with workers; with --json it is a last record.
TEST(Report, SummaryCountsTheFiles) {
  const std::string dir = fx::temp_dir();
  const std::string clean = dir + "/clean.png", crc = dir + "/crc.png", cut = dir + "/cut.png";
  fx::write_file(clean, clean_png());
  fx::write_file(crc, fx::png().ihdr(16, 16).chunk_bad_crc("tEXt", text_body).idat(clean_stream()).iend());
  fx::write_file(cut, truncated_png());
  const std::vector<std::string> names = {clean, crc, cut, dir + "/missing.png", clean,
                                          "--prefix=" + dir + "/no folder/", crc, "--salvage",
                                          "--out=" + dir + "/salvaged.png", cut};
  std::vector<std::string> serial = {program, "-q", "-q", "--summary"};
  serial.insert(serial.end(), names.begin(), names.end());
  const fx::result r = fx::run(serial);
  const std::string line =
      program + ": 7 files: 2 ok, 1 repaired, 1 salvaged, 2 unreadable, 1 not written\n";
  ASSERT_GE(r.err.size(), line.size()) << r.err;
  EXPECT_EQ(r.err.substr(r.err.size() - line.size()), line) << r.err;
  std::vector<std::string> parallel = serial;
  parallel.insert(parallel.begin() + 1, "--jobs=3");
  const fx::result p = fx::run(parallel);
  EXPECT_EQ(p.err, r.err);
  EXPECT_EQ(p.code, r.code);

  const fx::result j = fx::run({program, "--json", "--summary", clean, crc});
  EXPECT_EQ(j.out.substr(j.out.rfind('{')),
            "{\"kind\":\"summary\",\"files\":2,\"ok\":1,\"repaired\":1,\"salvaged\":0,"
            "\"unreadable\":0,\"not_written\":0}\n");
  // Without the option, nothing of it.
  const fx::result none = fx::run({program, "-q", "-q", clean, crc});
  EXPECT_EQ(none.err, "");
}
