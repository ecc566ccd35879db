// Length fields a few bytes off, the commonest fault of a buggy writer:
// every chunk of a few files has its length field moved (its CRC left as
// it was), and the copy must be the copy of the unmodified file, with the
// wrong length as the only finding.  One run of the program checks every
// damaged copy, so that the table stays quick under valgrind too.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "png_builder.h"
#include "run.h"
#include "sweep.h"

using fx::bytes;

namespace {

const std::string program = CHUNKWARDEN_BIN;

bytes be32(uint32_t v) {
  bytes b;
  fx::put32(b, v);
  return b;
}

struct fixture {
  const char *name;
  bytes data;
};

std::vector<fixture> fixtures() {
  const bytes grey = fx::image_data(40, 30);
  const bytes grey_stream = fx::deflate_with(grey, 15, 6);
  const bytes frame1 = fx::deflate_with(fx::image_data(16, 16, 8, 0, 0, 0), 15, 6);
  const bytes frame2 = fx::deflate_with(fx::repeated_rows(16, 16), 15, 9);
  const bytes clean16 = fx::deflate_with(fx::image_data(16, 16), 15, 6);
  return {
      {"palette", fx::png().ihdr(16, 16, 8, 3)
                      .chunk("PLTE", {0, 0, 0, 255, 255, 255})
                      .chunk("tRNS", {255, 128})
                      .idat(fx::deflate_with(fx::image_data(16, 16, 8, 3)))
                      .iend()},
      {"grey with text", fx::png().ihdr(40, 30)
                             .chunk("gAMA", be32(45455))
                             .iccp("icc", fx::deflate_with(fx::str("a colour profile that is only text")))
                             .text("Title", "a title of some length")
                             .ztxt("Comment", fx::deflate_with(fx::str("a compressed comment, compressed")))
                             .itxt("Author", fx::deflate_with(fx::str("somebody, compressed")), true)
                             .itxt("Source", fx::str("plain international text"), false)
                             .idats(grey_stream, {300, 300, 300})
                             .text("Software", "written after the image data")
                             .iend()},
      {"RGBA interlaced", fx::png().ihdr(17, 13, 8, 6, 1)
                              .chunk("pHYs", {0, 0, 11, 19, 0, 0, 11, 19, 1})
                              .idat(fx::deflate_with(fx::image_data(17, 13, 8, 6, 1), 15, 9))
                              .chunk("tIME", {0x07, 0xe8, 1, 2, 3, 4, 5})
                              .iend()},
      {"animation", fx::png().ihdr(16, 16)
                        .actl(3)
                        .fctl(0, 16, 16)
                        .idats(clean16, {100, 100})
                        .fctl(1, 16, 16)
                        .fdats(2, frame1, {frame1.size() / 3, frame1.size() / 3, 0})
                        .fctl(4, 16, 16)
                        .fdats(5, frame2, {frame2.size() / 2, 0})
                        .iend()},
  };
}

struct damaged {
  std::string what;
  bytes data;
  size_t fixture;
};

// The lines of each input, by its name (the last field): the summary
// lines of its streams without the name, then its FILE line's status and
// findings.
struct file_report {
  std::vector<std::string> summaries;
  std::string file_line;
};

std::map<std::string, file_report> reports_of(const std::string &out) {
  std::map<std::string, file_report> reports;
  size_t start = 0;
  for (size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1) {
    const std::string line = out.substr(start, nl - start);
    const size_t name = line.rfind(' ');
    file_report &r = reports[line.substr(name + 1)];
    if (line.compare(0, 5, "FILE ") == 0)
      r.file_line = line.substr(5, name - 5);
    else
      r.summaries.push_back(line.substr(0, name));
  }
  return reports;
}

TEST(LengthShifts, EveryChunkAndEveryShiftIsRepairedExactly) {
  const std::vector<fixture> files = fixtures();
  const std::string dir = fx::memory_temp_dir();

  // The copies of the unmodified files, and their summary lines.
  std::vector<bytes> right;
  std::vector<std::vector<std::string>> right_summaries;
  for (size_t f = 0; f < files.size(); ++f) {
    const std::string in = dir + "/clean" + std::to_string(f) + ".png";
    fx::write_file(in, files[f].data);
    fx::result r = fx::run({program, "--out=" + in + ".out", in});
    ASSERT_EQ(r.code, 0) << files[f].name << r.out << r.err;
    right.push_back(fx::read_file(in + ".out"));
    right_summaries.push_back(reports_of(r.out)[in].summaries);
  }

  std::vector<damaged> cases;
  size_t made = 0;
  const std::vector<int64_t> shifts = {-8, -7, -6, -5, -4, -3, -2, -1, 1, 2, 3, 4, 5, 6, 7, 8,
                                       -100, 100, 5000, 100000, 0x7ffffff0};
  for (size_t f = 0; f < files.size(); ++f) {
    for (const fx::chunk_at &field : fx::chunks_of(files[f].data)) {
      if (field.type == "IEND") continue;
      for (int64_t shift : shifts) {
        if (int64_t(field.length) + shift < 0) continue;
        bytes d = files[f].data;
        const bytes wrong = be32(uint32_t(int64_t(field.length) + shift));
        std::copy(wrong.begin(), wrong.end(), d.begin() + long(field.offset));
        cases.push_back({std::string(files[f].name) + ", " + field.type + " at " +
                             std::to_string(field.offset) + ", shift " + std::to_string(shift),
                         d, f});
        // Under a wrapper (valgrind), every seventh case: the pass looks for
        // memory faults, which the paths of the whole table share.
        if (fx::wrapped_run() && made++ % 7 != 0) cases.pop_back();
      }
    }
  }

  std::vector<std::string> argv = {program, "--report"};
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string in = dir + "/shift" + std::to_string(i) + ".png";
    fx::write_file(in, cases[i].data);
    argv.push_back("--out=" + in + ".out");
    argv.push_back(in);
  }
  const fx::result r = fx::run(argv);
  const std::map<std::string, file_report> reports = reports_of(r.out);

  // Exact: the same copy, the same summary line for every stream (a
  // frame's fdAT chunks found at their real lengths too), and the wrong
  // length as the only finding.
  size_t repaired = 0;
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string in = dir + "/shift" + std::to_string(i) + ".png";
    const auto report = reports.find(in);
    const bool exact = report != reports.end() && report->second.file_line == "04 length" &&
                       report->second.summaries == right_summaries[cases[i].fixture] &&
                       fx::file_exists(in + ".out") &&
                       fx::read_file(in + ".out") == right[cases[i].fixture];
    if (exact) {
      ++repaired;
      continue;
    }
    std::string seen = report == reports.end() ? "no lines" : report->second.file_line;
    if (report != reports.end())
      for (const std::string &line : report->second.summaries) seen += "; " + line;
    ADD_FAILURE() << cases[i].what << ": " << seen;
  }
  std::printf("length shifts repaired exactly: %zu of %zu\n", repaired, cases.size());
  EXPECT_EQ(r.code, 0x04) << r.err;
}

} // namespace
