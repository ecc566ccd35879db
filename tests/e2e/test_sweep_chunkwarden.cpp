// chunkwarden on thousands of damaged copies of a few small files: every
// byte changed (with the CRC left wrong, and with it made right again), every
// length cut, bytes deleted and inserted.  Whatever the damage, the run ends
// by itself with a status of 0..127 and no internal error; when the status
// says the file could be read (below 16) the corrected copy is a PNG stream
// libpng reads, and chunkwarden finds nothing left to correct in it.
#include <gtest/gtest.h>

#include <cstdio>
#include <dirent.h>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

#include "png_builder.h"
#include "run.h"
#include "sweep.h"

using fx::bytes;

namespace {

const std::string program = CHUNKWARDEN_BIN;

struct fixture {
  const char *name;
  bytes data;
  int status; // exit code of the undamaged file
};

// Three files of a few hundred bytes, so that the cases stay in the
// thousands: text chunks of every kind around image data in several IDAT
// chunks, an interlaced palette image, and image data with the too-far-back
// fault to repair.
std::vector<fixture> fixtures() {
  fx::png grey;
  grey.ihdr(8, 8)
      .text("Title", "sweep")
      .ztxt("Comment", fx::deflate_with(fx::str("zTXt text, zTXt text, zTXt text")))
      .idats(fx::deflate_with(fx::image_data(8, 8)), {30, 30, 0})
      .itxt("Author", fx::str("plain iTXt"), false)
      .iend();

  fx::png palette;
  palette.ihdr(8, 8, 8, 3, 1)
      .chunk("PLTE", {0, 0, 0, 255, 255, 255})
      .chunk("tRNS", {255, 128})
      .itxt("Description", fx::deflate_with(fx::str("compressed iTXt, compressed iTXt")), true)
      .idats(fx::deflate_with(fx::image_data(8, 8, 8, 3, 1)), {10, 10, 0})
      .text("Software", "sweep")
      .iend();

  // Rows of 257 bytes, each a copy of the one before: matches 257 bytes back,
  // one more than the 256-byte window the header declares.
  fx::png far;
  far.ihdr(256, 2)
      .idats(fx::relabel(fx::deflate_with(fx::repeated_rows(256, 2), 15, 9), 8), {100, 0})
      .text("Source", "far")
      .iend();

  return {{"grey", grey, 0}, {"interlaced palette", palette, 0}, {"too far back", far, 0x01}};
}

struct option_set {
  const char *name;
  std::vector<std::string> args;
};

const std::vector<option_set> option_sets = {
    {"default", {}},
    {"--optimize", {"--optimize"}},
    {"--strip=all --max=7", {"--strip=all", "--max=7"}},
};

struct sweep_case {
  size_t fixture;
  fx::mutant mutant;
  size_t options;
};

// Every damaged copy with the default options, and a quarter of them each
// with the other two option sets.  The undamaged file comes first, then the
// damage of every kind, then changes the CRC does not reveal: those reach
// the IHDR checks, the zlib streams and libpng's chunk parsers.
std::vector<sweep_case> all_cases(const std::vector<fixture> &files) {
  std::vector<sweep_case> cases;
  for (size_t f = 0; f < files.size(); ++f) {
    for (size_t o = 0; o < option_sets.size(); ++o)
      cases.push_back({f, {"undamaged", files[f].data}, o});
    std::vector<fx::mutant> mutants = fx::mutants_of(files[f].data);
    for (fx::mutant &m : fx::crc_kept_mutants_of(files[f].data)) mutants.push_back(std::move(m));
    for (size_t m = 0; m < mutants.size(); ++m) {
      cases.push_back({f, mutants[m], 0});
      if (m % 4 == 1) cases.push_back({f, mutants[m], 1});
      if (m % 4 == 3) cases.push_back({f, mutants[m], 2});
    }
  }
  return cases;
}

// Under a wrapper (valgrind) each run is many times slower: every 50th case,
// the undamaged files always.
std::vector<sweep_case> chosen_cases(const std::vector<sweep_case> &cases) {
  if (!fx::wrapped_run()) return cases;
  std::vector<sweep_case> some;
  for (size_t i = 0; i < cases.size(); ++i)
    if (i % 50 == 0 || cases[i].mutant.what == "undamaged") some.push_back(cases[i]);
  return some;
}

// Exit code valgrind gives when it found an error (--error-exitcode).
constexpr int wrapper_error_code = 99;

struct verdict {
  int status = -1;
  std::string stop;    // code and message of the ERR line, if any
  std::string failure; // empty when every check held
};

std::string text_of(const std::string &path) {
  if (!fx::file_exists(path)) return "";
  bytes b = fx::read_file(path);
  return std::string(b.begin(), b.end());
}

// "code message" of the ERR line in a run's summary lines, "" without one:
// chunk ERR status code read-errno write-errno message file.
std::string stop_of(const std::string &lines) {
  size_t at = lines.find(" ERR ");
  if (at == std::string::npos) return "";
  std::string line = lines.substr(at + 5, lines.find('\n', at) - at - 5);
  std::vector<std::string> f;
  for (size_t start = 0, sp;; start = sp + 1) {
    sp = line.find(' ', start);
    f.push_back(line.substr(start, sp - start));
    if (sp == std::string::npos) break;
  }
  return f.size() >= 5 ? f[1] + " " + f[4] : line;
}

// What is wrong with a run, judged by its status and standard error, or "".
std::string bad_status(int status, const std::string &err_path) {
  if (status == fx::timed_out_code) return "no exit within the time limit";
  if (status > 127) return "ended by signal " + std::to_string(status - 128);
  if (fx::wrapped_run() && status == wrapper_error_code)
    return "wrapper reported: " + text_of(err_path);
  // A sanitizer build reports on standard error and exits with 1, a status
  // chunkwarden gives too.
  std::string said = text_of(err_path);
  if (said.find("Sanitizer") != std::string::npos ||
      said.find("runtime error:") != std::string::npos)
    return "sanitizer report: " + said;
  return "";
}

// The names in `dir` that begin with a dot: a temporary copy left behind.
std::string leftover_temp(const std::string &dir) {
  std::string found;
  if (DIR *d = opendir(dir.c_str())) {
    while (const dirent *e = readdir(d)) {
      const std::string name = e->d_name;
      if (name != "." && name != ".." && name[0] == '.') found += " " + name;
    }
    closedir(d);
  }
  return found;
}

// One case in the worker's directory `dir`.
verdict judge(const sweep_case &c, const std::string &dir) {
  const unsigned limit = fx::wrapped_run() ? 300 : 10;
  const std::string in = dir + "/in.png", out = dir + "/out.png", again = dir + "/again.png",
                    so = dir + "/stdout", se = dir + "/stderr";
  std::remove(out.c_str());
  std::remove(again.c_str());
  fx::write_file(in, c.mutant.data);
  const std::vector<std::string> &args = option_sets[c.options].args;

  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back("--out=" + out);
  argv.push_back(in);
  verdict v;
  v.status = fx::run_limited(argv, "", so, se, limit);
  if (std::string why = bad_status(v.status, se); !why.empty()) {
    v.failure = why;
    return v;
  }
  v.stop = stop_of(text_of(so));
  if (std::string left = leftover_temp(dir); !left.empty()) {
    v.failure = "temporary file left:" + left;
    return v;
  }
  // Damage is never an internal error: a stop of kind "unexpected" or
  // "INVALID", or the status bit 0x40, means the code met a state it does not
  // expect.
  if ((v.status & 0x40) || v.stop.rfind("unexpected ", 0) == 0 ||
      v.stop.rfind("INVALID ", 0) == 0) {
    v.failure = "internal error: " + text_of(so);
    return v;
  }
  if (v.status >= 16) {
    // Whole or absent: a file that could not be read leaves no copy.
    if (fx::file_exists(out)) v.failure = "status 16 or more and an output";
    return v;
  }

  if (!fx::file_exists(out)) {
    v.failure = "status below 16 and no output";
    return v;
  }
  bytes written = fx::read_file(out);
  if (!fx::libpng_decodes(written)) {
    v.failure = "output does not decode with libpng: " + fx::hex(written);
    return v;
  }
  std::string first_lines = text_of(so);

  // The corrected copy, checked again with the same options.
  argv.end()[-2] = "--out=" + again;
  argv.back() = out;
  int second = fx::run_limited(argv, "", so, se, limit);
  if (std::string why = bad_status(second, se); !why.empty()) {
    v.failure = "second run on the output: " + why;
  } else if (second != 0) {
    v.failure = "second run on the output exits " + std::to_string(second) + "; first run said:\n" +
                first_lines + "second run said:\n" + text_of(so) + "output: " + fx::hex(written);
  } else if (!fx::file_exists(again) || fx::read_file(again) != written) {
    v.failure = "second run on the output writes other bytes; output: " + fx::hex(written);
  } else if (std::string left = leftover_temp(dir); !left.empty()) {
    v.failure = "second run left a temporary file:" + left;
  }
  return v;
}

std::string status_hex(int status) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%.2x", unsigned(status));
  return buf;
}

} // namespace

TEST(Sweep, Chunkwarden) {
  const std::vector<fixture> files = fixtures();
  const std::vector<sweep_case> every = all_cases(files);
  const std::vector<sweep_case> cases = chosen_cases(every);

  const unsigned workers = fx::sweep_workers();
  std::vector<std::string> dirs;
  for (unsigned w = 0; w < workers; ++w) dirs.push_back(fx::temp_dir());
  std::vector<verdict> verdicts(cases.size());
  fx::parallel_for(cases.size(), workers,
                   [&](size_t i, unsigned w) { verdicts[i] = judge(cases[i], dirs[w]); });
  for (const std::string &d : dirs) {
    for (const char *name : {"/in.png", "/out.png", "/again.png", "/stdout", "/stderr"})
      std::remove((d + name).c_str());
    rmdir(d.c_str());
  }

  // Outcomes, by option set and by status.
  std::vector<std::map<int, size_t>> histogram(option_sets.size());
  std::map<std::string, size_t> stops; // "code message" of ERR lines
  size_t readable = 0, failed = 0;
  for (size_t i = 0; i < cases.size(); ++i) {
    const sweep_case &c = cases[i];
    const verdict &v = verdicts[i];
    ++histogram[c.options][v.status];
    if (v.status >= 0 && v.status < 16) ++readable;
    if (!v.stop.empty()) ++stops[v.stop];
    if (c.mutant.what == "undamaged") {
      EXPECT_EQ(v.status, files[c.fixture].status)
          << files[c.fixture].name << " with " << option_sets[c.options].name;
    }
    if (!v.failure.empty() && ++failed <= 20)
      ADD_FAILURE() << files[c.fixture].name << ", " << c.mutant.what << ", "
                    << option_sets[c.options].name << ": status " << v.status << ": " << v.failure
                    << "\ninput: " << fx::hex(c.mutant.data);
  }
  EXPECT_EQ(failed, 0u) << "cases that failed a check";

  const std::string subset =
      fx::wrapped_run()
          ? " (under CW_TEST_WRAPPER: every 50th of " + std::to_string(every.size()) + ")"
          : "";
  std::printf("chunkwarden sweep: %zu cases%s, %zu with exit < 16 (each decoded by libpng and "
              "reproduced by a second run), %zu failed\n",
              cases.size(), subset.c_str(), readable, failed);
  std::string sizes;
  for (const fixture &f : files)
    sizes += std::string(sizes.empty() ? "" : ", ") + f.name + " " + std::to_string(f.data.size());
  std::printf("  fixtures (bytes): %s\n", sizes.c_str());
  for (size_t o = 0; o < option_sets.size(); ++o) {
    size_t n = 0;
    std::string line;
    for (const auto &[status, count] : histogram[o]) {
      n += count;
      line += " " + status_hex(status) + ":" + std::to_string(count);
    }
    std::printf("  %s: %zu cases, by exit code:%s\n", option_sets[o].name, n, line.c_str());
  }
  std::printf("  stops (ERR lines), by code and message:\n");
  for (const auto &[stop, count] : stops) std::printf("    %zu %s\n", count, stop.c_str());
  std::fflush(stdout);
  RecordProperty("cases", int(cases.size()));
  RecordProperty("exit_below_16", int(readable));
  RecordProperty("failed", int(failed));
}
