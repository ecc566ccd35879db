// The C API (libchunkwarden) against the command: over a corpus of damaged
// and sound files, a check from memory, from a descriptor and from a path
// gives the records the command's --json prints for the file, a copy to
// memory holds the bytes of --out, and two contexts on two threads give
// what one gives serially.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "chunkwarden.h"
#include "png_builder.h"
#include "run.h"

using fx::bytes;

namespace {

const std::string program = CHUNKWARDEN_BIN;

// The name becomes a file name in the test's folder, so it must hold no slash; the data is what a
// check from memory is given directly.
struct fixture {
  std::string name;
  bytes data;
};

// Damaged and sound files, small enough to check many times over.
std::vector<fixture> corpus() {
  std::vector<fixture> files;
  for (const char *example : {"bad-crc.png", "clean.png", "too-far-back.png", "wrong-length.png"})
    files.push_back({example, fx::read_file(std::string(EXAMPLES_DIR) + "/" + example)});
  const bytes simple = fx::simple_png(24, 12, 8, 2);
  files.push_back({"simple.png", simple});
  bytes cut = simple;
  // IEND takes 12 bytes, so in a file that ends with it, dropping 30 bytes removes that chunk and
  // the 18 bytes before it. The size is unsigned: a file shorter than 30 bytes would wrap round
  // here.
  cut.resize(cut.size() - 30);
  files.push_back({"cut.png", cut});
  files.push_back({"trailing.png", fx::cat(simple, fx::str("after the end"))});
  // The byte 0xE9 is é in Latin-1, the encoding of tEXt, but is not valid UTF-8 by itself, so the
  // text has to be converted or escaped for JSON. Seven bytes is the proper length of tIME, which
  // leaves the CRC as what is wrong with that chunk's framing.
  files.push_back({"text.png", fx::png()
                                   .ihdr(8, 8)
                                   .text("Title", "caf\xe9")
                                   .chunk_bad_crc("tIME", bytes(7, 1))
                                   .idat(fx::deflate_with(fx::image_data(8, 8), 9))
                                   .iend()});
  files.push_back({"window.png", fx::png()
                                     .ihdr(16, 16)
                                     .idat(fx::relabel(fx::deflate_with(fx::image_data(16, 16), 15), 15))
                                     .iend()});
  files.push_back({"far-back.png",
                   fx::png().ihdr(16, 16).idat(fx::too_far_back_always()).iend()});
  files.push_back({"not-a-png.png", fx::str("GIF89a, not a PNG at all")});
  // With no bytes at all, data() may be a null pointer, so the check from memory has to accept
  // that with a size of 0.
  files.push_back({"empty.png", {}});
  // The bytes 0xFF and 0xFE occur in no UTF-8 text, so this tests how a name is written into the
  // records. The data is that of simple.png, and only the name differs.
  files.push_back({"name \xff\xfe odd.png", simple});
  return files;
}

// The command's options and the library's alike.
struct option_set {
  const char *label;
  std::vector<std::string> args;
  cw_options options;
};

// In each set the arguments and the fields must ask for the same thing, as the tests compare the
// command run with the one to the library run with the other. An option added on one side needs
// its counterpart on the other.
std::vector<option_set> option_sets() {
  std::vector<option_set> sets;
  cw_options o;
  cw_options_init(&o);
  sets.push_back({"default", {}, o});
  // The one variable serves for all sets: push_back stores a copy, and the reset keeps the fields
  // of one set from leaking into the next.
  cw_options_init(&o);
  o.errors = 1;
  o.list = 1;
  sets.push_back({"errors-list", {"--errors", "--list"}, o});
  cw_options_init(&o);
  o.errors = 1;
  o.optimize = 1;
  o.strip = CW_STRIP_UNUSED;
  sets.push_back({"optimize-strip", {"-e", "--optimize", "--strip=unused"}, o});
  cw_options_init(&o);
  o.errors = 1;
  o.correct = 1;
  o.salvage = CW_SALVAGE_ALL;
  sets.push_back({"correct-salvage", {"--errors", "--correct", "--salvage=all"}, o});
  return sets;
}

// The records of a result by kind, each as its JSON text.
using records = std::map<std::string, std::vector<std::string>>;

// A kind gets its key only when a first record is pushed, here as in of_lines, so a kind without
// records is absent from both maps and they still compare equal. Order counts within a kind, not
// between kinds.
records of_result(const cw_result *r) {
  records out;
  out["file"].push_back(std::string(r->file.json.text, r->file.json.length));
  for (size_t i = 0; i < r->stream_count; ++i)
    out["stream"].push_back(std::string(r->streams[i].json.text, r->streams[i].json.length));
  for (size_t i = 0; i < r->error_count; ++i)
    out["err"].push_back(std::string(r->errors[i].json.text, r->errors[i].json.length));
  for (size_t i = 0; i < r->repair_count; ++i)
    out["repair"].push_back(std::string(r->repairs[i].json.text, r->repairs[i].json.length));
  for (size_t i = 0; i < r->chunk_count; ++i)
    out["chunk"].push_back(std::string(r->chunks[i].json.text, r->chunks[i].json.length));
  for (size_t i = 0; i < r->salvage_count; ++i)
    out["salvage"].push_back(std::string(r->salvage[i].json.text, r->salvage[i].json.length));
  return out;
}

// The command's --json lines by kind.
records of_lines(const std::string &lines) {
  records out;
  size_t at = 0;
  while (at < lines.size()) {
    size_t end = lines.find('\n', at);
    // A last line without a newline runs to the end of the text; `at` then becomes size + 1, which
    // ends the loop.
    if (end == std::string::npos) end = lines.size();
    const std::string line = lines.substr(at, end - at);
    at = end + 1;
    // A stream line is known by having none of the marks below. The first mark that matches
    // decides, so the explicit kinds are looked for before the reason and the findings.
    std::string kind = "stream";
    if (line.find("\"kind\":\"chunk\"") != std::string::npos) kind = "chunk";
    else if (line.find("\"kind\":\"repair\"") != std::string::npos) kind = "repair";
    else if (line.find("\"kind\":\"salvage\"") != std::string::npos) kind = "salvage";
    else if (line.find("\"reason\":\"ERR\"") != std::string::npos) kind = "err";
    else if (line.find("\"findings\":") != std::string::npos) kind = "file";
    out[kind].push_back(line);
  }
  return out;
}

// Owns the context and closes it at the end of the scope, also when a failed ASSERT returns early.
// It must not be copied, since both copies would close the same context. `c` is null where cw_open
// refused the options.
struct context {
  cw_context *c;
  explicit context(const cw_options &o) : c(cw_open(&o)) {}
  ~context() { cw_close(c); }
};

// Holds what a library call stores through the address of `r`, and frees it however the test ends.
// Not to be confused with fx::result, which is the outcome of a command that was run.
struct result {
  cw_result *r = nullptr;
  ~result() { cw_result_free(r); }
};

class Api : public ::testing::Test {
protected:
  // GoogleTest builds a new object for each test, so each asks for a folder of its own.
  std::string dir = fx::temp_dir();
  // Writes the file anew at each call, so each round starts from the original bytes whatever an
  // earlier one left at that path.
  std::string path_of(const fixture &f) {
    const std::string path = dir + "/" + f.name;
    fx::write_file(path, f.data);
    return path;
  }
};

TEST_F(Api, VersionAndExports) {
  EXPECT_STREQ(cw_version(), CHUNKWARDEN_VERSION);
  // The library's path arrives as $0, the first argument after the script. Of the defined dynamic
  // symbols the names are kept, then those that begin with cw_ are dropped. The closing `true` is
  // there because grep exits with 1 when it has nothing left to print, which is the good case
  // here.
  const fx::result r = fx::run_tool({"sh", "-c",
                                     "nm -D --defined-only \"$0\" | awk '{print $3}' | "
                                     "grep -v '^cw_' | grep -v '^$'; true",
                                     CHUNKWARDEN_LIBRARY});
  EXPECT_EQ(r.out, "") << "symbols other than the C API are exported";
}

TEST_F(Api, EveryInputGivesTheCommandsRecords) {
  for (const option_set &set : option_sets()) {
    // One context serves the whole corpus, so a result that depended on the files checked before
    // it would differ from that of the command, which starts afresh for each file.
    context c(set.options);
    ASSERT_NE(c.c, nullptr);
    for (const fixture &f : corpus()) {
      SCOPED_TRACE(std::string(set.label) + " " + f.name);
      const std::string path = path_of(f);
      std::vector<std::string> argv = {program, "--json"};
      argv.insert(argv.end(), set.args.begin(), set.args.end());
      argv.push_back(path);
      const fx::result cmd = fx::run(argv);
      const records expected = of_lines(cmd.out);
      // Checked first because at() throws for a missing key.
      ASSERT_EQ(expected.count("file"), 1u) << cmd.out;
      ASSERT_EQ(expected.at("file").size(), 1u) << cmd.out;

      result from_memory, from_fd, from_path;
      // The path is passed as the name even where the bytes come from elsewhere: the records carry
      // the name, and would otherwise differ from the command's.
      ASSERT_EQ(cw_check_memory(c.c, f.data.data(), f.data.size(), path.c_str(), &from_memory.r),
                CW_OK);
      const int fd = open(path.c_str(), O_RDONLY);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(cw_check_fd(c.c, fd, path.c_str(), &from_fd.r), CW_OK);
      close(fd);
      ASSERT_EQ(cw_check_path(c.c, path.c_str(), &from_path.r), CW_OK);
      // A pipe, which is read to its end first.
      result from_pipe;
      int ends[2];
      ASSERT_EQ(pipe(ends), 0);
      // The writing needs its own thread: a pipe holds a limited amount, and a larger file would
      // block the write for good with nobody reading yet. A write may also take fewer bytes than
      // offered, so `at` advances by what was taken.
      std::thread writer([&] {
        for (size_t at = 0; at < f.data.size();) {
          const ssize_t n = write(ends[1], f.data.data() + at, f.data.size() - at);
          if (n <= 0) break;
          at += size_t(n);
        }
        // Gives the reader its end of file; with this end still open, the check would wait for
        // more.
        close(ends[1]);
      });
      ASSERT_EQ(cw_check_fd(c.c, ends[0], path.c_str(), &from_pipe.r), CW_OK);
      writer.join();
      close(ends[0]);
      for (const cw_result *r : {from_memory.r, from_fd.r, from_path.r, from_pipe.r}) {
        EXPECT_EQ(of_result(r), expected);
        // Bit 0x80 of the exit code is left out of the comparison: an exit code of 0x81 would
        // match a status of 1. The status itself is not masked, so it must have no bit above the
        // low seven.
        EXPECT_EQ(r->status, cmd.code & 0x7f) << cmd.err;
        EXPECT_EQ(r->incomplete, 0);
      }
    }
  }
}

TEST_F(Api, FieldsAreThoseOfTheRecords) {
  cw_options o;
  cw_options_init(&o);
  o.errors = 1;
  context c(o);
  const bytes data = fx::read_file(std::string(EXAMPLES_DIR) + "/bad-crc.png");
  result r;
  ASSERT_EQ(cw_check_memory(c.c, data.data(), data.size(), "bad.png", &r.r), CW_OK);
  // The name given in the call, not that of the example the bytes were read from, bad-crc.png.
  EXPECT_STREQ(r.r->file.file, "bad.png");
  EXPECT_NE(r.r->status & CW_STATUS_CRC_ERROR, 0);
  EXPECT_NE(std::string(r.r->file.findings).find("crc"), std::string::npos);
  ASSERT_GE(r.r->stream_count, 1u);
  EXPECT_STREQ(r.r->streams[0].chunk, "IDAT");
  EXPECT_EQ(r.r->output_written, 0);
  EXPECT_EQ(r.r->lines, nullptr); // no text asked for

  cw_options_init(&o);
  o.text = 1;
  context text(o);
  result t;
  ASSERT_EQ(cw_check_memory(text.c, data.data(), data.size(), "bad.png", &t.r), CW_OK);
  ASSERT_NE(t.r->lines, nullptr);
  EXPECT_NE(std::string(t.r->lines, t.r->lines_size).find(" bad.png\n"), std::string::npos);
}

// With `text`, the command's own lines and messages for the file, byte for
// byte, whatever the options.
TEST_F(Api, TextIsTheCommandsOutput) {
  // Taken by value, unlike in the other tests, because `text` is switched on in the copy. The
  // command needs no extra argument for it.
  for (option_set set : option_sets()) {
    set.options.text = 1;
    context c(set.options);
    for (const fixture &f : corpus()) {
      SCOPED_TRACE(std::string(set.label) + " " + f.name);
      const std::string path = path_of(f);
      std::vector<std::string> argv = {program};
      argv.insert(argv.end(), set.args.begin(), set.args.end());
      argv.push_back(path);
      const fx::result cmd = fx::run(argv);
      result r;
      ASSERT_EQ(cw_check_path(c.c, path.c_str(), &r.r), CW_OK);
      // A null pointer is read as empty text, which then matches a command that printed nothing.
      EXPECT_EQ(std::string(r.r->lines != nullptr ? r.r->lines : "", r.r->lines_size), cmd.out);
      EXPECT_EQ(std::string(r.r->messages != nullptr ? r.r->messages : "", r.r->messages_size),
                cmd.err);
    }
  }
}

TEST_F(Api, RepairToMemoryGivesTheBytesOfOut) {
  for (const option_set &set : option_sets()) {
    context c(set.options);
    for (const fixture &f : corpus()) {
      SCOPED_TRACE(std::string(set.label) + " " + f.name);
      const std::string path = path_of(f);
      const std::string out = dir + "/out.png";
      // All files and sets share this name. A copy left by the round before would make it look as
      // if the command had written one for a file where it wrote none.
      unlink(out.c_str());
      std::vector<std::string> argv = {program};
      argv.insert(argv.end(), set.args.begin(), set.args.end());
      argv.insert(argv.end(), {"--out", out, path});
      const fx::result cmd = fx::run(argv);
      result r;
      ASSERT_EQ(cw_repair_memory(c.c, f.data.data(), f.data.size(), path.c_str(), &r.r), CW_OK);
      ASSERT_EQ(r.r->output_written != 0, fx::file_exists(out)) << cmd.err;
      if (r.r->output_written) {
        EXPECT_EQ(bytes(r.r->output, r.r->output + r.r->output_size), fx::read_file(out));
      }
      EXPECT_EQ(r.r->status, cmd.code & 0x7f);

      // To a descriptor and to a path: the same bytes.
      const std::string to_fd = dir + "/fd.png", to_path = dir + "/path.png";
      unlink(to_path.c_str());
      const int in = open(path.c_str(), O_RDONLY);
      // Opening creates or empties the file, so it exists whether or not a copy follows. No copy
      // therefore shows as an empty file here, but as a missing one for the path.
      const int fd = open(to_fd.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      result by_fd, by_path;
      ASSERT_EQ(cw_repair_fd(c.c, in, fd, path.c_str(), &by_fd.r), CW_OK);
      close(in);
      close(fd);
      ASSERT_EQ(cw_repair_path(c.c, path.c_str(), to_path.c_str(), &by_path.r), CW_OK);
      EXPECT_EQ(fx::file_exists(to_path), fx::file_exists(out));
      if (fx::file_exists(out)) {
        EXPECT_EQ(fx::read_file(to_fd), fx::read_file(out));
        EXPECT_EQ(fx::read_file(to_path), fx::read_file(out));
      } else {
        EXPECT_TRUE(fx::read_file(to_fd).empty());
      }
    }
  }
}

TEST_F(Api, SalvageToMemory) {
  bytes cut = fx::simple_png(32, 32, 8, 2);
  cut.resize(cut.size() / 2);
  const fixture f = {"half.png", cut};
  const std::string path = path_of(f), out = dir + "/salvaged.png";
  // The bare --salvage is matched below by CW_SALVAGE_TRUSTED, while --salvage=all in the option
  // sets goes with CW_SALVAGE_ALL.
  const fx::result cmd = fx::run({program, "--json", "--salvage", "--out", out, path});
  ASSERT_TRUE(fx::file_exists(out)) << cmd.err;
  cw_options o;
  cw_options_init(&o);
  o.salvage = CW_SALVAGE_TRUSTED;
  context c(o);
  result r;
  ASSERT_EQ(cw_repair_memory(c.c, cut.data(), cut.size(), path.c_str(), &r.r), CW_OK);
  ASSERT_EQ(r.r->output_written, 1);
  EXPECT_EQ(bytes(r.r->output, r.r->output + r.r->output_size), fx::read_file(out));
  EXPECT_EQ(r.r->salvage_count, 1u);
  EXPECT_EQ(of_result(r.r), of_lines(cmd.out));
  // Equal bytes would only show that library and command agree; this shows that the salvaged copy
  // can be decoded.
  EXPECT_TRUE(fx::libpng_decodes(bytes(r.r->output, r.r->output + r.r->output_size)));
}

TEST_F(Api, InPlaceWithBackupAndNoClobber) {
  const bytes data = fx::read_file(std::string(EXAMPLES_DIR) + "/too-far-back.png");
  const std::string path = dir + "/inplace.png", copy = dir + "/copy.png";
  fx::write_file(path, data);
  fx::write_file(copy, data);
  cw_options o;
  cw_options_init(&o);
  o.backup = ".orig";
  context c(o);
  result r;
  // Without an output path the repair replaces the input, and the original is kept under its name
  // with the suffix added, inplace.png.orig.
  ASSERT_EQ(cw_repair_path(c.c, path.c_str(), nullptr, &r.r), CW_OK);
  EXPECT_EQ(fx::read_file(path + ".orig"), data);
  const fx::result cmd = fx::run({program, "--in-place", copy});
  EXPECT_EQ(fx::read_file(path), fx::read_file(copy)) << cmd.err;
  // Without this the test would also pass if neither the library nor the command changed its file.
  EXPECT_NE(fx::read_file(path), data);

  cw_options_init(&o);
  o.no_clobber = 1;
  context careful(o);
  result refused;
  // The target exists already, so nothing may be written there. The call itself still returns
  // CW_OK: the refusal is an outcome for this file and is told in its status.
  ASSERT_EQ(cw_repair_path(careful.c, copy.c_str(), path.c_str(), &refused.r), CW_OK);
  EXPECT_NE(refused.r->status & CW_STATUS_WRITE_ERROR, 0);
}

TEST_F(Api, BadArgumentsMakeNoResult) {
  cw_options o;
  cw_options_init(&o);
  // IDAT is a critical chunk, without which no image is left, so a request to strip it is refused
  // when the context is opened.
  const char *critical[] = {"IDAT"};
  o.strip_types = critical;
  o.strip_type_count = 1;
  EXPECT_EQ(cw_open(&o), nullptr);
  cw_options_init(&o);
  o.strip = 99;
  EXPECT_EQ(cw_open(&o), nullptr);
  context c(cw_options{});
  // Starts as a pointer that is not null and points at nothing usable, so that the null found
  // afterwards must have been stored by the refused call.
  cw_result *r = reinterpret_cast<cw_result *>(1);
  EXPECT_EQ(cw_check_path(c.c, nullptr, &r), CW_EINVAL);
  EXPECT_EQ(r, nullptr);
  // A source in memory has no file that could be replaced, so it cannot go with the in-place
  // target.
  cw_source s = {CW_FROM_MEMORY, "x", 1, -1, nullptr, nullptr};
  cw_target t = {CW_TO_IN_PLACE, -1, nullptr};
  EXPECT_EQ(cw_run(c.c, &s, &t, &r), CW_EINVAL);
}

// Two contexts, one on each of two threads, over the whole corpus: every
// result as the serial run's.
TEST(ApiThreads, TwoContextsGiveTheSerialResults) {
  const std::vector<fixture> files = corpus();
  cw_options o;
  cw_options_init(&o);
  o.errors = 1;
  o.list = 1;
  o.optimize = 1;
  o.concurrent = CW_CONCURRENT_ALWAYS;
  // `files` and `o` are captured by reference and only read, and each thread has its own context
  // and vectors, so the threads share nothing that this code writes. The captured variables must
  // outlive both joins.
  auto check_all = [&](std::vector<records> *out, std::vector<bytes> *copies) {
    context c(o);
    for (int round = 0; round < 3; ++round)
      for (const fixture &f : files) {
        result r;
        // A failed call ends the run early and leaves the vectors short, which the comparisons
        // after the joins bring out.
        if (cw_repair_memory(c.c, f.data.data(), f.data.size(), f.name.c_str(), &r.r) != CW_OK)
          return;
        out->push_back(of_result(r.r));
        // Stored whether or not a copy was written, so that an index means the same file and round
        // in both vectors.
        copies->push_back(bytes(r.r->output, r.r->output + r.r->output_size));
      }
  };
  std::vector<records> serial, first, second;
  std::vector<bytes> serial_copies, first_copies, second_copies;
  check_all(&serial, &serial_copies);
  std::thread a(check_all, &first, &first_copies);
  std::thread b(check_all, &second, &second_copies);
  a.join();
  b.join();
  EXPECT_EQ(first, serial);
  EXPECT_EQ(second, serial);
  EXPECT_EQ(first_copies, serial_copies);
  EXPECT_EQ(second_copies, serial_copies);
  // Catches a failure common to all runs, whose short vectors would still be equal: 13 files in
  // three rounds make 39 results.
  EXPECT_EQ(serial.size(), 3 * files.size());
}

} // namespace
