// The example files in examples/: the committed copies are exactly what the
// generator writes, and chunkwarden gives each the exit code it shows off.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "png_builder.h"
#include "run.h"

#if defined(MAKE_EXAMPLES_BIN) && defined(EXAMPLES_DIR)

namespace {

struct example {
  const char *name;
  const char *option; // what the example is shown with ("" for a plain repair)
  int exit_code;
  const char *reason; // first summary line's reason field
  const char *finding; // a word its FILE line holds
};

const example examples[] = {
    {"clean.png", "", 0x00, "OK ", "ok"},
    {"too-far-back.png", "", 0x01, "TFB", "too-far-back"},
    {"bad-crc.png", "", 0x02, "OK ", "crc"},
    {"wrong-length.png", "", 0x04, "OK ", "length"},
    {"flipped-bit.png", "--correct", 0x02, "OK ", "corrected"},
    {"cut-short.png", "--salvage", 0x18, "SKP", "salvaged"},
};

// A missing file ends the test at once, while a stale one is reported and the loop goes on to the
// next.
TEST(WholeFileExamples, CommittedCopiesMatchTheGenerator) {
  std::string dir = fx::temp_dir();
  fx::result made = fx::run({MAKE_EXAMPLES_BIN, dir});
  ASSERT_EQ(made.code, 0) << made.err;
  for (const example &e : examples) {
    SCOPED_TRACE(e.name);
    std::string committed = std::string(EXAMPLES_DIR) + "/" + e.name;
    ASSERT_TRUE(fx::file_exists(committed)) << "regenerate with make_examples " << EXAMPLES_DIR;
    EXPECT_EQ(fx::read_file(committed), fx::read_file(dir + "/" + e.name))
        << "examples/ is stale: rerun make_examples " << EXAMPLES_DIR;
  }
}

TEST(WholeFileExamples, EachExampleShowsItsFault) {
  std::string dir = fx::temp_dir();
  ASSERT_EQ(fx::run({MAKE_EXAMPLES_BIN, dir}).code, 0);
  for (const example &e : examples) {
    SCOPED_TRACE(e.name);
    std::string in = dir + "/" + e.name, out = dir + "/fixed-" + e.name;
    std::vector<std::string> command = {CHUNKWARDEN_BIN, "--report", "--out=" + out, in};
    if (*e.option) command.insert(command.begin() + 1, e.option);
    fx::result r = fx::run(command);
    EXPECT_EQ(r.code, e.exit_code) << r.out << r.err;
    ASSERT_FALSE(r.out.empty());
    EXPECT_EQ(r.out.substr(0, 9), std::string("IDAT ") + e.reason + " ") << r.out;
    // "FILE status findings name": the findings hold the example's word.
    const std::string file_line = r.out.substr(r.out.rfind("FILE "));
    const size_t words = file_line.find(' ', 5) + 1;
    const std::string findings = "," + file_line.substr(words, file_line.find(' ', words) - words) + ",";
    EXPECT_NE(findings.find(std::string(",") + e.finding + ","), std::string::npos) << file_line;
    EXPECT_TRUE(fx::libpng_decodes(fx::read_file(out)));
    if (e.exit_code == 0) {
      EXPECT_EQ(fx::read_file(out), fx::read_file(in));
    }
  }
  // As they stand, libpng cannot read these.
  for (const char *name : {"too-far-back.png", "wrong-length.png", "flipped-bit.png", "cut-short.png"})
    EXPECT_FALSE(fx::libpng_decodes(fx::read_file(dir + "/" + name))) << name;
  // The flipped bit is corrected exactly: the copy is the clean file.
  EXPECT_EQ(fx::read_file(dir + "/fixed-flipped-bit.png"), fx::read_file(dir + "/clean.png"));
}

} // namespace

#else

TEST(WholeFileExamples, NeedsTheGenerator) {
  GTEST_SKIP() << "tests/examples.cmake is not included: no make_examples target";
}

#endif
