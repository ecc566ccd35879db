// Bytes in memory in place of a file, and a stream in memory in place of
// the copy's file: what a program that embeds the checker hands it.  Each
// is held to what the command gives for the same bytes as files, in the
// exit status, every line and message, and every byte of the copy.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <sys/stat.h>

#include "embedded.h"
#include "run.h"

#include "ground/codes.h"

using embedded::copy_sink;
using embedded::outcome;
using fx::bytes;

namespace {

void expect_same(const outcome &got, const outcome &want) {
  EXPECT_EQ(got.status, want.status);
  EXPECT_EQ(got.lines, want.lines);
  EXPECT_EQ(got.messages, want.messages);
  EXPECT_EQ(got.copy_kept, want.copy_kept);
  EXPECT_TRUE(got.copy == want.copy) << got.copy.size() << " bytes, not " << want.copy.size();
}

// The option sets every fixture is checked with; "OUT" stands for the
// copy's name.
const std::vector<std::vector<std::string>> option_sets = {
    {"-e"},
    {"-e", "-w", "--report", "--out=OUT"},
    {"--correct", "-e", "--report", "--out=OUT"},
    {"--salvage", "-e", "--report", "--out=OUT"},
    {"--salvage=all", "--correct", "--out=OUT"},
    {"--optimize", "--json", "--report", "--out=OUT"},
    {"--strip=all", "--max=1000", "-e", "--out=OUT"},
};

// The options with OUT made `out`, and the file name after them.
std::vector<std::string> arguments(std::vector<std::string> options, const std::string &out,
                                   const std::string &path) {
  for (std::string &o : options)
    if (o == "--out=OUT") o = "--out=" + out;
  options.push_back(path);
  return options;
}

} // namespace

TEST(MemoryInput, LentOrOwnedBytesGiveWhatTheFileGives) {
  const std::string dir = fx::temp_dir();
  const std::string out = dir + "/copy.png";
  for (const embedded::fixture &f : embedded::fixtures()) {
    const std::string path = dir + "/" + f.name;
    fx::write_file(path, f.data);
    const std::map<std::string, bytes> inputs{{path, f.data}};
    for (const std::vector<std::string> &options : option_sets) {
      const std::vector<std::string> args = arguments(options, out, path);
      SCOPED_TRACE(f.name + " with " + args.front());
      const outcome from_file = embedded::run_command(args, out);
      for (const bool owned : {false, true}) {
        SCOPED_TRACE(owned ? "owned" : "lent");
        expect_same(embedded::run_command_in_memory(args, inputs, owned, copy_sink::file, out),
                    from_file);
      }
    }
  }
}

TEST(MemoryInput, InPlaceIsRefusedAndTheFileOfThatNameStays) {
  const std::string dir = fx::temp_dir();
  const embedded::fixture f = embedded::fixture_named("bad-crc.png");
  const std::string path = dir + "/" + f.name;
  fx::write_file(path, f.data);
  const outcome o = embedded::run_command_in_memory({"--in-place", "-e", path}, {{path, f.data}},
                                                    false, copy_sink::file);
  EXPECT_NE(o.status & chunkwarden::WRITE_ERROR, 0) << o.status;
  EXPECT_NE(o.messages.find(path + ": the input is bytes in memory, not replaced in place\n"),
            std::string::npos)
      << o.messages;
  EXPECT_TRUE(fx::read_file(path) == f.data);
}

// The salvage writes its copy again from the start, over what the first
// read wrote of it: a stream with no descriptor takes it as a file does.
TEST(MemoryOutput, SalvageIntoAStreamInMemoryGivesTheBytesOfOut) {
  const std::string dir = fx::temp_dir();
  const std::string out = dir + "/copy.png";
  int salvaged = 0;
  for (const embedded::fixture &f : embedded::fixtures()) {
    const std::string path = dir + "/" + f.name;
    fx::write_file(path, f.data);
    const std::map<std::string, bytes> inputs{{path, f.data}};
    for (const char *salvage : {"--salvage", "--salvage=all"}) {
      const std::vector<std::string> args{salvage, "-e", "--report", "--out=" + out, path};
      SCOPED_TRACE(f.name + " with " + salvage);
      const outcome to_file = embedded::run_command(args, out);
      if (to_file.lines.find(",salvaged") != std::string::npos) {
        ++salvaged;
        EXPECT_TRUE(fx::libpng_decodes(to_file.copy));
      }
      for (const copy_sink sink : {copy_sink::memstream, copy_sink::fmemopen}) {
        SCOPED_TRACE(sink == copy_sink::memstream ? "open_memstream" : "fmemopen");
        expect_same(embedded::run_command(args, out, sink), to_file);
        expect_same(embedded::run_command_in_memory(args, inputs, false, sink), to_file);
      }
    }
  }
  // The cut file and the bad filter type, each with both levels.
  EXPECT_GE(salvaged, 4);
}

TEST(MemoryOutput, ASalvagedCopyShorterThanTheFirstReadsLeavesNothingOfIt) {
  const std::string dir = fx::temp_dir();
  const std::string out = dir + "/copy.png";
  const embedded::fixture f = embedded::fixture_named("bad-filter-stored.png");
  const std::string path = dir + "/" + f.name;
  fx::write_file(path, f.data);
  // Without --salvage the copy of the first read is kept as far as it got.
  const outcome partial = embedded::run_command({"--keep-partial", "--out=" + out, path}, out);
  ASSERT_TRUE(partial.copy_kept);
  for (const copy_sink sink : {copy_sink::file, copy_sink::memstream, copy_sink::fmemopen}) {
    const outcome o = embedded::run_command({"--salvage", "--out=" + out, path}, out, sink);
    ASSERT_TRUE(o.copy_kept);
    EXPECT_LT(o.copy.size() * 4, partial.copy.size());
    EXPECT_TRUE(fx::libpng_decodes(o.copy));
  }
}

// A run that states its umask gets it on its copies, and the process's
// own stays as it was.
TEST(RunRecord, CopiesTakeTheUmaskOfTheirRun) {
  const std::string dir = fx::temp_dir();
  const std::string out = dir + "/copy.png";
  const mode_t before = umask(022);
  chunkwarden::options opt{};
  const bytes in = fx::simple_png();
  for (const mode_t mask : {mode_t{077}, mode_t{002}, mode_t{027}}) {
    const outcome o =
        embedded::check_in_memory(opt, "in.png", in, out.c_str(), copy_sink::file, mask);
    ASSERT_TRUE(o.copy_kept) << o.messages;
    EXPECT_EQ(o.copy_mode, 0666 & ~mask);
    const mode_t now = umask(0);
    umask(now);
    EXPECT_EQ(now, mode_t{022});
  }
  // A run that states none: the process's.
  const outcome o = embedded::check_in_memory(opt, "in.png", in, out.c_str(), copy_sink::file);
  EXPECT_EQ(o.copy_mode, 0644u);
  umask(before);
}
