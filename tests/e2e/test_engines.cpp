// chunkwarden against the reference build of itself that checks every zlib
// stream by feeding inflate one byte at a time (chunkwarden_reference).  The
// program's own check must give the same results in everything it shows:
// the exit code, every summary line, every message on standard error and
// every byte of the corrected copy.
//
// Each file below is run through both programs with the same arguments and
// with several option sets.  The files hold zlib streams of every kind the
// checker meets: data that compresses well and badly, every level, strategy
// and window, headers that declare too small or too large a window, streams
// with damage in the header, the data and the check value, streams cut into
// many IDAT chunks, and the same streams in zTXt, iCCP and iTXt chunks.  The
// fuzz target's committed corpus is run through both as well.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

#include <zlib.h>

#include "deflate_writer.h"
#include "failing_stream.h"
#include "fuzz_input.h"
#include "noise.h"
#include "png_builder.h"
#include "run.h"
#include "sweep.h"

using fx::bytes;

namespace {

const std::string program = CHUNKWARDEN_BIN;
const std::string reference = CHUNKWARDEN_REFERENCE_BIN;
// The program with the image data checked on a second thread beside the
// decode wherever that cannot change a result.
const std::string concurrent = CHUNKWARDEN_CONCURRENT_BIN;

// ------------------------------------------------------------ the trials

// One comparison: the same files and arguments for both programs.  With
// two files the first is checked without an output, as the fuzz target
// does; the last one is written when `write` is set.
struct trial {
  std::string what;
  std::vector<std::shared_ptr<const bytes>> files; // shared by the trials of one file
  std::vector<std::string> options;
  bool write = false;
  size_t weight = 0; // bytes the streams inflate to, roughly
};

struct option_set {
  const char *name;
  std::vector<std::string> args;
  bool write;     // --out= before the file
  bool max;       // --max=N with a size of the file's own (see max_option)
  bool for_large; // run on streams above large_weight too
};

// Streams that inflate to more than this are run without the option sets
// another set covers (--optimize by --optimize --out=, --strip=all by
// --max=N), to keep the time down.
constexpr size_t large_weight = 20000;

const std::vector<option_set> option_sets = {
    {"no options", {}, false, false, true},
    {"--optimize", {"--optimize"}, false, false, false},
    {"-e", {"-e"}, false, false, true},
    {"--optimize --out=", {"--optimize"}, true, false, true},
    {"--strip=all --out=", {"--strip=all"}, true, false, false},
    {"--max=N --out=", {}, true, true, true},
    {"--debug -o --out=", {"--debug", "-o"}, true, false, true},
};

// Small IDAT chunks, but not so small that a large stream makes hundreds of
// thousands of them.
std::string max_option(size_t file_index, size_t file_size) {
  static const unsigned sizes[] = {1, 2, 7, 64, 1000};
  unsigned n = sizes[file_index % 5];
  if (file_size > 20000 && n < 64) n = 64;
  return "--max=" + std::to_string(n);
}

// Trials of one group of files, each file with the option sets of the group
// (bit n of `sets`: option_sets[n]).
struct trial_list {
  std::vector<trial> trials;
  size_t files = 0;
  unsigned sets = 0x7f;

  void add(const std::string &what, const bytes &png, size_t weight) {
    const auto file = std::make_shared<const bytes>(png);
    for (size_t o = 0; o < option_sets.size(); ++o) {
      const option_set &set = option_sets[o];
      if (!(sets & (1u << o)) || (weight > large_weight && !set.for_large)) continue;
      trial t;
      t.what = what + ", " + set.name;
      t.files = {file};
      t.options = set.args;
      if (set.max) t.options.push_back(max_option(files, png.size()));
      t.write = set.write;
      t.weight = weight;
      trials.push_back(std::move(t));
    }
    ++files;
  }

  // Two files in one command line, the second one written.
  void add_pair(const std::string &what, const bytes &first, const bytes &second, size_t weight) {
    const size_t before = trials.size();
    add(what, second, weight);
    const auto file = std::make_shared<const bytes>(first);
    for (size_t t = before; t < trials.size(); ++t)
      trials[t].files.insert(trials[t].files.begin(), file);
  }
};

// What one program showed.
struct shown {
  int code = -1;
  std::string out, err;
  bool wrote = false;
  bytes copy;
};

// Exit code valgrind gives when it found an error (--error-exitcode).
constexpr int wrapper_error_code = 99;

std::string text_of(const std::string &path) {
  if (!fx::file_exists(path)) return "";
  bytes b = fx::read_file(path);
  return std::string(b.begin(), b.end());
}

// Runs `binary` on the trial's files in `dir`, under CW_TEST_WRAPPER when
// `wrapped`.  The output is always dir/out.png, so that both programs print
// the same name.
shown run_in(const std::string &binary, const trial &t, const std::string &dir, bool wrapped) {
  const std::string out = dir + "/out.png", so = dir + "/stdout", se = dir + "/stderr";
  std::remove(out.c_str());
  std::vector<std::string> argv{binary};
  argv.insert(argv.end(), t.options.begin(), t.options.end());
  for (size_t i = 0; i < t.files.size(); ++i) {
    if (t.write && i + 1 == t.files.size()) argv.push_back("--out=" + out);
    argv.push_back(dir + "/in" + std::to_string(i) + ".png");
  }
  shown s;
  const unsigned limit = fx::wrapped_run() ? 900 : 120;
  s.code = wrapped ? fx::run_limited(argv, "", so, se, limit)
                   : fx::run_limited_unwrapped(argv, "", so, se, limit);
  s.out = text_of(so);
  s.err = text_of(se);
  s.wrote = fx::file_exists(out);
  if (s.wrote) s.copy = fx::read_file(out);
  std::remove(out.c_str());
  return s;
}

std::string clipped(const std::string &text) {
  return text.size() <= 3000
             ? text
             : text.substr(0, 3000) + "...[" + std::to_string(text.size()) + " bytes]";
}

// What differs between the two programs' results, "" when nothing.
std::string difference(const shown &ref, const shown &got) {
  std::string d;
  if (ref.code != got.code)
    d += "exit code " + std::to_string(ref.code) + " (reference) and " + std::to_string(got.code) +
         "\n";
  if (ref.out != got.out)
    d += "standard output differs:\nreference:\n" + clipped(ref.out) + "program:\n" +
         clipped(got.out);
  if (ref.err != got.err)
    d += "standard error differs:\nreference:\n" + clipped(ref.err) + "program:\n" +
         clipped(got.err);
  if (ref.wrote != got.wrote) {
    d += std::string("only the ") + (ref.wrote ? "reference" : "program") + " wrote a copy\n";
  } else if (ref.copy != got.copy) {
    size_t at = 0;
    while (at < ref.copy.size() && at < got.copy.size() && ref.copy[at] == got.copy[at]) ++at;
    d += "the copies differ from byte " + std::to_string(at) + " (sizes " +
         std::to_string(ref.copy.size()) + " and " + std::to_string(got.copy.size()) + ")\n";
  }
  if (!d.empty() && ref.out == got.out) d += "summary lines of both:\n" + clipped(got.out);
  return d;
}

// A run that failed in itself rather than by differing: a time limit,
// a signal or a valgrind report.
std::string broken(const char *who, const shown &s) {
  if (s.code == fx::timed_out_code) return std::string(who) + ": no exit within the time limit";
  if (s.code > 127) return std::string(who) + ": ended by signal " + std::to_string(s.code - 128);
  if (fx::wrapped_run() && s.code == wrapper_error_code)
    return std::string(who) + ": valgrind reported:\n" + clipped(s.err);
  return "";
}

struct verdict {
  std::string failure; // empty when both agree
  shown got;
};

verdict judge(const trial &t, const std::string &dir) {
  for (size_t i = 0; i < t.files.size(); ++i)
    fx::write_file(dir + "/in" + std::to_string(i) + ".png", *t.files[i]);
  verdict v;
  // Under valgrind only the program's run is wrapped: the reference's
  // one-byte check is what every other test runs.
  shown ref = run_in(reference, t, dir, false);
  v.got = run_in(program, t, dir, true);
  v.failure = broken("reference", ref);
  if (v.failure.empty()) v.failure = broken("program", v.got);
  if (v.failure.empty()) v.failure = difference(ref, v.got);
  // The check beside the decode: the same results again.  The traces of
  // --debug keep the check in line.
  const bool in_line = std::any_of(t.options.begin(), t.options.end(),
                                   [](const std::string &o) { return o == "--debug"; });
  if (v.failure.empty() && !in_line) {
    const shown beside = run_in(concurrent, t, dir, true);
    v.failure = broken("program with the check beside the decode", beside);
    if (v.failure.empty()) {
      v.failure = difference(ref, beside);
      if (!v.failure.empty()) v.failure = "with the check beside the decode:\n" + v.failure;
    }
  }
  v.got.copy.clear(); // judged; only the summary lines are counted
  v.got.copy.shrink_to_fit();
  return v;
}

// The reason field of every summary line (the second, after the chunk type).
void count_reasons(const std::string &lines, std::map<std::string, size_t> *reasons) {
  for (size_t start = 0; start < lines.size();) {
    size_t nl = lines.find('\n', start);
    if (nl == std::string::npos) nl = lines.size();
    const std::string line = lines.substr(start, nl - start);
    const size_t sp = line.find(' ');
    if (sp != std::string::npos && line.size() >= sp + 4) ++(*reasons)[line.substr(sp + 1, 3)];
    start = nl + 1;
  }
}

// Under a wrapper (valgrind) each run is many times slower: every 50th
// trial of those whose streams inflate to at most wrapped_weight bytes.
// A sanitizer build, which checks memory use (or, with ThreadSanitizer,
// the two threads of the check beside the decode) rather than agreement,
// takes every 20th trial: the regular build compares them all.
constexpr size_t wrapped_weight = 10000;
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CW_ADDRESS_SANITIZER 1
#endif
#if __has_feature(thread_sanitizer)
#define CW_THREAD_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(CW_ADDRESS_SANITIZER) || \
    defined(__SANITIZE_THREAD__) || defined(CW_THREAD_SANITIZER)
constexpr size_t sanitized_step = 20;
#else
constexpr size_t sanitized_step = 1;
#endif
std::vector<size_t> chosen(const std::vector<trial> &trials) {
  std::vector<size_t> picked;
  for (size_t i = 0; i < trials.size(); ++i)
    if (fx::wrapped_run() ? i % 50 == 0 && trials[i].weight <= wrapped_weight
                          : i % sanitized_step == 0)
      picked.push_back(i);
  return picked;
}

// Runs every chosen trial through both programs on a few threads, reports
// each one that differs (the first 10 in full) and prints what the group
// covered.
void compare_all(const char *group, const std::vector<trial> &trials, size_t files) {
  ASSERT_FALSE(trials.empty());
  const std::vector<size_t> picked = chosen(trials);
  const unsigned workers = fx::sweep_workers();
  std::vector<std::string> dirs;
  // Each worker writes and removes its files thousands of times: in memory.
  for (unsigned w = 0; w < workers; ++w) dirs.push_back(fx::memory_temp_dir());
  std::vector<verdict> verdicts(picked.size());
  fx::parallel_for(picked.size(), workers,
                   [&](size_t i, unsigned w) { verdicts[i] = judge(trials[picked[i]], dirs[w]); });

  std::map<int, size_t> codes;
  std::map<std::string, size_t> reasons;
  size_t failed = 0;
  for (size_t i = 0; i < picked.size(); ++i) {
    const trial &t = trials[picked[i]];
    const verdict &v = verdicts[i];
    ++codes[v.got.code];
    count_reasons(v.got.out, &reasons);
    if (v.failure.empty()) continue;
    if (++failed > 10) continue;
    std::string args;
    for (const std::string &a : t.options) args += " " + a;
    if (t.write) args += " --out=out.png";
    std::string inputs;
    for (const auto &f : t.files)
      inputs += f->size() <= 4000 ? "\ninput: " + fx::hex(*f)
                                  : "\ninput of " + std::to_string(f->size()) + " bytes";
    ADD_FAILURE() << group << ": " << t.what << "\narguments:" << args << "\n"
                  << v.failure << inputs;
  }
  EXPECT_EQ(failed, 0u) << "trials where the two zlib checks differ";

  std::string by_code, by_reason;
  for (const auto &[code, n] : codes)
    by_code += " " + std::to_string(code) + ":" + std::to_string(n);
  for (const auto &[reason, n] : reasons) by_reason += " " + reason + ":" + std::to_string(n);
  const std::string subset =
      fx::wrapped_run() ? " (under CW_TEST_WRAPPER: every 50th of those up to " +
                              std::to_string(wrapped_weight) + " bytes, of " +
                              std::to_string(trials.size()) + ")"
      : sanitized_step > 1 ? " (sanitizer build: every " + std::to_string(sanitized_step) +
                                 "th, of " + std::to_string(trials.size()) + ")"
                           : "";
  std::printf("engines, %s: %zu files, %zu trials%s, %zu differ\n"
              "  exit codes:%s\n  summary lines by reason:%s\n",
              group, files, picked.size(), subset.c_str(), failed, by_code.c_str(),
              by_reason.c_str());
  std::fflush(stdout);
  ::testing::Test::RecordProperty("trials", int(picked.size()));
  ::testing::Test::RecordProperty("differ", int(failed));
  for (const std::string &d : dirs) {
    for (const char *name : {"/in0.png", "/in1.png", "/stdout", "/stderr"})
      std::remove((d + name).c_str());
    rmdir(d.c_str());
  }
}

// ------------------------------------------------------------- the data

// A fixed pseudo-random sequence: the fixtures' one, its seed spread.
struct lcg {
  fx::lcg sequence;
  explicit lcg(uint32_t seed) : sequence{seed * 2654435761u + 1} {}
  uint32_t next() { return sequence.next() >> 8; }
  uint32_t below(uint32_t n) { return next() % n; }
};

enum class kind { random, runs, text, rows, image, ramp };
constexpr kind all_kinds[] = {kind::random, kind::runs,  kind::text,
                              kind::rows,   kind::image, kind::ramp};

const char *kind_name(kind k) {
  switch (k) {
  case kind::random: return "random";
  case kind::runs: return "runs";
  case kind::text: return "text";
  case kind::rows: return "repeated rows";
  case kind::image: return "noisy image";
  case kind::ramp: return "smooth image";
  }
  return "?";
}

// Grey 8-bit image data: the PNG's size and its filtered rows.
struct image {
  uint32_t width, height;
  bytes data;
};

// `payload` cut into rows of `width` bytes, each after a filter byte (any
// of the five types decodes whatever the bytes are).
image as_rows(const bytes &payload, uint32_t width, bool vary_filters) {
  image im{width, uint32_t((payload.size() + width - 1) / width), {}};
  if (im.height == 0) im.height = 1;
  for (uint32_t y = 0; y < im.height; ++y) {
    im.data.push_back(vary_filters ? uint8_t(y % 5) : 0);
    for (uint32_t x = 0; x < width; ++x) {
      const size_t at = size_t(y) * width + x;
      im.data.push_back(at < payload.size() ? payload[at] : 0);
    }
  }
  return im;
}

bytes text_like(size_t n, uint32_t seed) {
  static const char *const words[] = {
      "the",     "window", "deflate",  "stream", "chunk", "image", "data", "of",
      "a",       "match",  "distance", "back",   "PNG",   "zlib",  "bits", "header",
      "too",     "far",    "repair",   "check",  "value", "and",   "with", "every",
      "literal", "length", "code",     "block",  "end",   "Adler", "IDAT", "is"};
  lcg r(seed);
  bytes out;
  size_t line = 0;
  while (out.size() < n) {
    const char *w = words[r.below(32)];
    out.insert(out.end(), w, w + std::strlen(w));
    line += std::strlen(w) + 1;
    out.push_back(line > 64 ? '\n' : ' ');
    if (line > 64) line = 0;
  }
  out.resize(n);
  return out;
}

// Image data of about `n` bytes of the given kind.
image make_image(kind k, size_t n, uint32_t seed) {
  lcg r(seed);
  if (n < 2) n = 2;
  // Row widths: short rows for small images, up to a few thousand bytes.
  const uint32_t width = uint32_t(std::max<size_t>(1, std::min<size_t>(n / 8 + 1, 1500)));
  switch (k) {
  case kind::random: {
    bytes p(n - n / (width + 1));
    for (uint8_t &b : p) b = uint8_t(r.next());
    return as_rows(p, width, true);
  }
  case kind::runs: {
    bytes p;
    const uint8_t values[] = {0, 0xff, 0x41, uint8_t(seed)};
    while (p.size() < n - n / (width + 1)) p.insert(p.end(), 1 + r.below(300), values[r.below(4)]);
    p.resize(n - n / (width + 1));
    return as_rows(p, width, false);
  }
  case kind::text: return as_rows(text_like(n - n / (width + 1), seed), width, false);
  case kind::rows: {
    // Matches reach one row back: rows of 100 bytes up to 20000.
    const uint32_t w = uint32_t(std::min<size_t>(std::max<size_t>(n / 8, 1), 20000));
    const uint32_t h = uint32_t(std::max<size_t>(1, n / (w + 1)));
    return {w, h, fx::repeated_rows(w, h)};
  }
  case kind::image:
  case kind::ramp: {
    const uint32_t h = uint32_t(std::max<size_t>(1, n / (width + 1)));
    return {width, h, fx::image_data(width, h, 8, 0, 0, k == kind::image ? 1 : 0)};
  }
  }
  throw std::logic_error("kind");
}

// ------------------------------------------------------------ the streams

constexpr int strategies[] = {Z_DEFAULT_STRATEGY, Z_FILTERED, Z_HUFFMAN_ONLY, Z_RLE, Z_FIXED};
const char *const strategy_names[] = {"default", "filtered", "huffman-only", "rle", "fixed"};

// Ways of feeding deflate: all at once, or in pieces with a flush after
// each, which puts block boundaries (and empty stored blocks) mid-stream.
struct feed {
  const char *name;
  int flush;
  size_t piece;
};
const feed feeds[] = {{"one call", Z_NO_FLUSH, 0},
                      {"sync flush every 999", Z_SYNC_FLUSH, 999},
                      {"full flush every 3001", Z_FULL_FLUSH, 3001},
                      {"partial flush every 500", Z_PARTIAL_FLUSH, 500},
                      {"block flush every 777", Z_BLOCK, 777}};

struct recipe {
  int level = 9;
  int strategy = 0; // index into strategies
  int window = 15;  // 8..15; zlib writes 8 as 9
  int mem_level = 8;
  int feed = 0; // index into feeds
  const bytes *dictionary = nullptr;

  std::string name() const {
    return "level " + std::to_string(level) + ", " + strategy_names[strategy] + ", window " +
           std::to_string(window) + ", memLevel " + std::to_string(mem_level) + ", " +
           feeds[feed].name + (dictionary != nullptr ? ", preset dictionary" : "");
  }
};

bytes compress(const bytes &in, const recipe &how) {
  z_stream z;
  std::memset(&z, 0, sizeof z);
  if (deflateInit2(&z, how.level, Z_DEFLATED, how.window, how.mem_level,
                   strategies[how.strategy]) != Z_OK)
    throw std::runtime_error("deflateInit2");
  if (how.dictionary != nullptr &&
      deflateSetDictionary(&z, how.dictionary->data(), uInt(how.dictionary->size())) != Z_OK)
    throw std::runtime_error("deflateSetDictionary");
  bytes out;
  uint8_t buffer[16384];
  const feed &f = feeds[how.feed];
  const size_t piece = f.piece == 0 ? in.size() : f.piece;
  size_t at = 0;
  for (bool last = false; !last;) {
    const size_t n = std::min(piece, in.size() - at);
    last = at + n == in.size();
    z.next_in = const_cast<Bytef *>(in.data() + at);
    z.avail_in = uInt(n);
    at += n;
    const int flush = last ? Z_FINISH : f.flush;
    int rc;
    do {
      z.next_out = buffer;
      z.avail_out = sizeof buffer;
      rc = deflate(&z, flush);
      if (rc == Z_STREAM_ERROR) throw std::runtime_error("deflate");
      out.insert(out.end(), buffer, buffer + (sizeof buffer - z.avail_out));
    } while (z.avail_out == 0 || (last && rc != Z_STREAM_END));
  }
  deflateEnd(&z);
  return out;
}

// FCHECK made right for the CMF and FLEVEL/FDICT bits now in the header.
bytes fix_check(bytes s) {
  const unsigned f = s.at(1) & 0xe0u;
  s[1] = uint8_t(f + 31 - ((s[0] * 256u + f) % 31));
  return s;
}

// The stream with CMF replaced (the check bits made right for it).
bytes with_cmf(bytes s, uint8_t cmf) {
  s.at(0) = cmf;
  return fix_check(s);
}

// --------------------------------------------- hand-made deflate streams

// Deflate data with the fixed Huffman codes, so that every match has
// exactly the distance asked for.
using fixed_writer = fx::deflate_writer;

// ----------------------------------------------------------- the files

// A grey 8-bit PNG holding `stream` as its image data (in `cuts` IDAT
// chunks when given).
bytes png_of(const image &im, const bytes &stream, const std::vector<size_t> &cuts = {}) {
  fx::png p;
  p.ihdr(im.width, im.height);
  if (cuts.empty())
    p.idat(stream);
  else
    p.idats(stream, cuts);
  return p.iend();
}

image single_row(const bytes &data) { return {uint32_t(data.size() - 1), 1, data}; }

// A small good image beside one text chunk of the given type holding the
// stream.
enum class holder { zTXt, iCCP, iTXt };
const char *holder_name(holder h) {
  return h == holder::zTXt ? "zTXt" : h == holder::iCCP ? "iCCP" : "iTXt";
}

bytes png_with_text_stream(holder h, const bytes &stream) {
  fx::png p;
  p.ihdr(8, 8);
  if (h == holder::iCCP) p.iccp("profile", stream);
  p.text("Title", "engines");
  if (h == holder::zTXt) p.ztxt("Comment", stream);
  p.idat(fx::deflate_with(fx::image_data(8, 8)));
  if (h == holder::iTXt) p.itxt("Description", stream, true);
  return p.iend();
}

const size_t sizes[] = {2, 40, 600, 5000, 40000, 300000};

// Every (level, strategy, window) in turn across the files of one kind and
// size, so that each group sees all of them.
recipe rotated(size_t i, int window) {
  recipe r;
  r.window = window;
  r.level = int((i * 3 + size_t(window)) % 10);
  r.strategy = int((i + size_t(window)) % 5);
  r.mem_level = (i + size_t(window)) % 3 == 0 ? 1 : (i % 2 ? 8 : 9);
  r.feed = int((i / 2 + size_t(window)) % 5);
  return r;
}

} // namespace

// Every level 0..9, strategy and window 8..15 on one text-like image big
// enough for windows up to 12 bits to matter; for every kind of data and
// size a stream per window with the level, strategy, memory level and
// flushing rotated; and images of every colour type.
TEST(Engines, LevelsStrategiesAndWindows) {
  trial_list list;
  const image text = make_image(kind::text, 6000, 1);
  for (int level = 0; level <= 9; ++level)
    for (int s = 0; s < 5; ++s)
      for (int window = 8; window <= 15; ++window) {
        recipe r;
        r.level = level;
        r.strategy = s;
        r.window = window;
        list.add("text 6000, " + r.name(), png_of(text, compress(text.data, r)), text.data.size());
      }
  size_t i = 0;
  for (kind k : all_kinds)
    for (size_t n : sizes) {
      const image im = make_image(k, n, uint32_t(n));
      for (int window = 8; window <= 15; ++window, ++i) {
        // The largest size with every second window or so: slow to check.
        if (n > 100000 && window != 8 && window != 11 && window != 13 && window != 15) continue;
        const recipe r = rotated(i, window);
        list.add(std::string(kind_name(k)) + " " + std::to_string(n) + ", " + r.name(),
                 png_of(im, compress(im.data, r)), im.data.size());
      }
    }
  // Other colour types, bit depths and interlacing, as made and with the
  // header relabelled to 256 bytes.
  struct format {
    int depth, color, interlace;
  };
  for (const format &f : {format{1, 0, 1}, format{16, 0, 0}, format{8, 2, 1}, format{8, 3, 0},
                          format{4, 3, 1}, format{8, 4, 0}, format{16, 6, 1}})
    for (int window : {9, 12, 15}) {
      const bytes data = fx::image_data(97, 61, f.depth, f.color, f.interlace);
      const bytes s = fx::deflate_with(data, window, 9);
      for (const bytes &stream : {s, fx::relabel(s, 8)}) {
        fx::png p;
        p.ihdr(97, 61, f.depth, f.color, f.interlace);
        if (f.color == 3) p.chunk("PLTE", {0, 0, 0, 255, 255, 255});
        list.add("depth " + std::to_string(f.depth) + ", colour type " + std::to_string(f.color) +
                     (f.interlace ? ", interlaced" : "") + ", window " + std::to_string(window) +
                     (stream == s ? "" : ", relabelled to 8"),
                 p.idat(stream).iend(), data.size());
      }
    }
  compare_all("levels, strategies and windows", list.trials, list.files);
}

// Headers relabelled to declare a smaller window (too far back once the
// data reaches beyond it) and a larger one (a smaller one works).
TEST(Engines, RelabelledWindows) {
  trial_list list;
  size_t i = 0;
  for (kind k : all_kinds)
    for (size_t n : {size_t(600), size_t(5000), size_t(40000), size_t(300000)}) {
      const image im = make_image(k, n, uint32_t(n) + 7);
      for (int made : {15, 11}) {
        if (n > 100000 && made != 15) continue;
        recipe r = rotated(i++, made);
        if (r.level == 0) r.level = 6;
        const bytes stream = compress(im.data, r);
        for (int label = 8; label <= 15; ++label) {
          if (label == made) continue;
          if (n > 100000 && label != 8 && label != 12) continue;
          list.add(std::string(kind_name(k)) + " " + std::to_string(n) + ", " + r.name() +
                       ", relabelled to " + std::to_string(label),
                   png_of(im, fx::relabel(stream, label)), im.data.size());
        }
      }
    }
  // Rows whose matches reach just beyond each window, and just within it.
  for (int window = 8; window <= 14; ++window)
    for (int more : {-1, 0, 1, 2}) {
      const uint32_t width = (1u << window) + uint32_t(more) - 1; // matches width+1 back
      const bytes rows = fx::repeated_rows(width, 6);
      for (int label : {window, window + 1}) {
        list.add("repeated rows " + std::to_string(width) + " wide, labelled " +
                     std::to_string(label),
                 png_of({width, 6, rows}, fx::relabel(fx::deflate_with(rows, 15, 9), label)),
                 rows.size());
      }
    }
  compare_all("relabelled windows", list.trials, list.files);
}

// Hand-made streams whose matches have exactly the distances at the edge of
// each window: 2^w - 1, 2^w and 2^w + 1 bytes back, after literals of 8 and
// 9 bits or a stored block, so that the match ends at different bits.
TEST(Engines, MatchesAtTheWindowEdges) {
  trial_list list;
  for (int w = 8; w <= 15; ++w)
    for (int edge = -1; edge <= 1; ++edge) {
      const unsigned distance = (1u << w) + unsigned(edge);
      if (distance > 32768) continue;
      for (int layout = 0; layout < 4; ++layout) {
        // 0: literals and the match in one block; 1: the literals in a
        // block of their own; 2: as 0 with the longest match; 3: a stored
        // block of the literals, then a near match before the far one.
        lcg r(distance * 4 + unsigned(layout));
        fixed_writer fw;
        bytes prefix(distance + unsigned(layout) * 3);
        for (uint8_t &b : prefix) b = uint8_t(r.next());
        prefix[0] = 0; // the filter byte of the single row
        if (layout == 3) {
          fw.stored(prefix, false);
          fw.fixed_block(true);
          fw.match(10, 3);
        } else {
          fw.fixed_block(layout != 1);
          for (uint8_t b : prefix) fw.literal(b);
          if (layout == 1) {
            fw.end_block();
            fw.fixed_block(true);
          }
        }
        fw.match(layout == 2 ? 258 : 3 + unsigned(layout), distance);
        for (int k = 0; k < layout; ++k) fw.literal(uint8_t(200 + k));
        fw.end_block();
        for (int label : {8, w == 15 ? 14 : w, 15}) {
          const std::string what = "match " + std::to_string(distance) + " back, layout " +
                                   std::to_string(layout) + ", labelled " + std::to_string(label);
          list.add(what, png_of(single_row(fw.produced), fw.zlib_stream(label)),
                   fw.produced.size());
        }
      }
    }
  // A match further back than any output so far, for every window.
  list.add("too far back for every window",
           png_of({3, 1, fx::str("aaaa")}, fx::too_far_back_always()), 4);
  {
    fixed_writer fw;
    fw.fixed_block(true);
    fw.literal(0);
    for (int k = 0; k < 300; ++k) fw.literal(uint8_t(k * 7));
    fw.match(20, 302); // one byte before the start
    fw.end_block();
    list.add("match one byte before the start after 301 literals",
             png_of(single_row(fw.produced), fw.zlib_stream(15)), fw.produced.size());
  }
  compare_all("matches at the window edges", list.trials, list.files);
}

// Streams read in blocks of a few KiB: the end of the data, the check value
// and a far match each lying across the edge of a 4, 8, 16 or 32 KiB block.
// A stored block of chosen length puts them exactly there.
TEST(Engines, EdgesOfReadBlocks) {
  trial_list list;
  for (size_t edge : {size_t(4096), size_t(8192), size_t(16384), size_t(32768)})
    for (int off = -7; off <= 6; ++off) {
      // Header (2), stored block header (5), its data, and after that the
      // part that is to straddle the edge.
      const size_t before = edge + size_t(off) - 7;
      lcg r(unsigned(edge) + unsigned(off + 7));
      bytes data(before);
      for (uint8_t &b : data) b = uint8_t(r.next());
      data[0] = 0; // the filter byte of the single row

      // 1: the stored block is the last one; its data ends off bytes from
      // the edge and the check value follows.
      {
        fixed_writer fw;
        fw.stored(data, true);
        list.add("stored block ending " + std::to_string(off) + " from " + std::to_string(edge),
                 png_of(single_row(fw.produced), fw.zlib_stream(15)), fw.produced.size());
      }
      // 2: a fixed block after it with a match 300 bytes back (a 512-byte
      // window holds it), labelled with 256 bytes and with 32K.
      for (int label : {8, 15}) {
        fixed_writer fw;
        fw.stored(data, false);
        fw.fixed_block(true);
        fw.match(5, 300);
        fw.literal(7);
        fw.end_block();
        list.add("match 300 back at " + std::to_string(off) + " from " + std::to_string(edge) +
                     ", labelled " + std::to_string(label),
                 png_of(single_row(fw.produced), fw.zlib_stream(label)), fw.produced.size());
      }
      // 3: the same stream cut into two IDAT chunks at the edge.
      {
        fixed_writer fw;
        fw.stored(data, false);
        fw.fixed_block(true);
        fw.match(4, 3000);
        fw.end_block();
        const bytes stream = fw.zlib_stream(9);
        const size_t cut = std::min(edge, stream.size());
        list.add("match 3000 back at " + std::to_string(off) + " from " + std::to_string(edge) +
                     ", labelled 9, IDAT cut at the edge",
                 png_of(single_row(fw.produced), stream, {cut, stream.size() - cut}),
                 fw.produced.size());
      }
    }
  compare_all("edges of read blocks", list.trials, list.files);
}

// Every way a stream can fail (failing_stream.h), failing on the bytes
// around the edges of the bulk check's read blocks and of its marks, as
// image data (whole, and cut into IDAT chunks there) and in a text chunk,
// stored with its own window and with one too small for its matches.
TEST(Engines, FailuresAtReadBlockEdges) {
  trial_list list;
  list.sets = 0x0f; // no options, --optimize, -e, --optimize --out=
  size_t i = 0;
  for (size_t edge : {size_t(4096), size_t(16 * 4096)})
    for (size_t at = edge - 2; at <= edge + 2; ++at)
      for (int f = 0; f < fx::FAILURES_END; ++f, ++i) {
        const int label = i % 3 == 0 ? 8 : 15;
        const fx::failing s = fx::failing_stream(fx::failure(f), at, label);
        const std::string what = "failure " + std::to_string(f) + " (" +
                                 (fx::failure_messages[f] ? fx::failure_messages[f] : "no message") +
                                 ") at about byte " + std::to_string(at) + ", labelled " +
                                 std::to_string(label);
        const image im = single_row(s.produced);
        switch (i % 3) {
        case 0: list.add(what, png_of(im, s.stream), s.produced.size()); break;
        case 1: {
          const size_t cut = std::min(at - 1, s.stream.size() - 1);
          list.add(what + ", IDAT cut before it", png_of(im, s.stream, {cut, 1, 0, 0}),
                   s.produced.size());
          break;
        }
        default:
          list.add(what + ", in " + holder_name(holder(i % 2)),
                   png_with_text_stream(holder(i % 2), s.stream), s.produced.size());
          break;
        }
      }
  compare_all("failures at read-block edges", list.trials, list.files);
}

// Damage in the header, in the data and in the check value.
TEST(Engines, DamagedStreams) {
  trial_list list;
  const bytes dictionary = text_like(300, 99);
  size_t i = 0;
  for (kind k : {kind::text, kind::image, kind::rows, kind::random, kind::runs})
    for (size_t n : {size_t(40), size_t(600), size_t(5000), size_t(40000)})
      for (int made : {15, 10}) {
        const image im = make_image(k, n, uint32_t(n) * 3 + uint32_t(made));
        recipe r;
        r.window = made;
        r.level = made == 15 ? 6 : 9;
        r.strategy = made == 15 ? 0 : 1;
        const bytes s = compress(im.data, r);
        const size_t len = s.size();
        const std::string base =
            std::string(kind_name(k)) + " " + std::to_string(n) + ", " + r.name();
        auto add = [&](const std::string &damage, const bytes &stream) {
          list.add(base + ", " + damage, png_of(im, stream), im.data.size());
        };
        add("undamaged", s);
        add("wrong FCHECK", fx::break_fcheck(s));
        add("wrong FCHECK, relabelled to 8", fx::break_fcheck(fx::relabel(s, 8)));
        bytes level = s;
        level[1] ^= 0x40;
        add("FLEVEL changed", fix_check(level));
        add("compression method 7", with_cmf(s, uint8_t((s[0] & 0xf0) | 7)));
        add("compression method 15", with_cmf(s, uint8_t((s[0] & 0xf0) | 15)));
        add("CINFO 8", with_cmf(s, 0x88));
        add("CINFO 15", with_cmf(s, 0xf8));
        for (size_t keep : {size_t(0), size_t(1), size_t(2), size_t(3), len / 2, len - 5, len - 4,
                            len - 3, len - 1})
          if (keep < len)
            add("cut to " + std::to_string(keep) + " of " + std::to_string(len) + " bytes",
                bytes(s.begin(), s.begin() + long(keep)));
        for (size_t at : {len - 4, len - 1}) {
          bytes b = s;
          b[at] ^= 0x10;
          add("check value byte " + std::to_string(at) + " changed", b);
        }
        add("a zero byte after the end", fx::cat(s, {0}));
        add("seven bytes after the end", fx::cat(s, fx::str("garbage")));
        add("a second stream after the end", fx::cat(s, fx::deflate_with(fx::str("again"))));
        for (size_t f = 0; f < 5; ++f) {
          // Flipped bits in the first block header and through the data.
          const size_t at = f == 0 ? 2 : 2 + (len - 6) * f / 5;
          if (at >= len - 4) continue;
          bytes b = s;
          b[at] ^= uint8_t(1u << ((i + f) % 8));
          add("bit " + std::to_string((i + f) % 8) + " of byte " + std::to_string(at) + " flipped",
              b);
        }
        if (n != 40000) {
          recipe d = r;
          d.dictionary = &dictionary;
          add("preset dictionary", compress(im.data, d));
        }
        ++i;
      }
  compare_all("damaged streams", list.trials, list.files);
}

// The image data cut into many IDAT chunks: one-byte chunks, zero-length
// chunks among them, cuts inside the two header bytes and inside the check
// value, and a stream that ends inside a chunk, or exactly at the end of
// one, with more IDAT chunks after it.
TEST(Engines, ImageDataInManyChunks) {
  trial_list list;
  struct base {
    std::string name;
    image im;
    bytes stream;
  };
  std::vector<base> bases;
  for (kind k : {kind::text, kind::rows, kind::image})
    for (size_t n : {size_t(40), size_t(600), size_t(5000), size_t(40000)}) {
      const image im = make_image(k, n, uint32_t(n) + 11);
      const std::string name = std::string(kind_name(k)) + " " + std::to_string(n);
      const bytes s = fx::deflate_with(im.data, 15, 9);
      bases.push_back({name, im, s});
      bases.push_back({name + ", relabelled to 8", im, fx::relabel(s, 8)});
      if (n > 5000) continue;
      bases.push_back({name + ", wrong FCHECK", im, fx::break_fcheck(s)});
      bases.push_back({name + ", window 9, level 1", im, fx::deflate_with(im.data, 9, 1)});
    }
  lcg r(5);
  for (const base &b : bases) {
    const size_t len = b.stream.size();
    // The stream (or its first `keep` bytes) cut into chunks of the given
    // sizes, then the IDAT chunks `after`.
    auto add = [&](const std::string &cut, const std::vector<size_t> &cuts,
                   const std::vector<bytes> &after = {}, size_t keep = SIZE_MAX) {
      fx::png p;
      p.ihdr(b.im.width, b.im.height);
      p.idats(bytes(b.stream.begin(), b.stream.begin() + long(std::min(keep, len))), cuts);
      for (const bytes &a : after) p.idat(a);
      list.add(b.name + ", " + cut, p.iend(), b.im.data.size());
    };
    if (len <= 3000) {
      add("one-byte chunks", std::vector<size_t>(len, 1));
      std::vector<size_t> zeros;
      for (size_t k = 0; k < len; ++k) {
        zeros.push_back(1);
        zeros.push_back(0);
      }
      add("one-byte chunks, each followed by an empty one", zeros);
    }
    add("empty chunks first, in the middle and last", {0, 0, len / 2, 0, len - len / 2, 0});
    for (size_t at : {size_t(1), size_t(2), len - 4, len - 3, len - 2, len - 1})
      add("cut at byte " + std::to_string(at) + " of " + std::to_string(len), {at, len - at});
    std::vector<size_t> random_cuts;
    for (size_t left = len; left > 0;) {
      const size_t c = std::min<size_t>(left, r.below(len < 200 ? 9 : 300));
      random_cuts.push_back(c);
      left -= c;
    }
    random_cuts.push_back(0);
    add("cut at random into " + std::to_string(random_cuts.size()) + " chunks", random_cuts);
    // The stream ends inside a chunk: the rest of that chunk and the chunks
    // after it are extra.
    {
      const bytes s = fx::cat(b.stream, fx::str("tail"));
      fx::png p;
      p.ihdr(b.im.width, b.im.height);
      p.idats(s, {len / 2, s.size() - len / 2});
      list.add(b.name + ", ends four bytes before the end of the last chunk", p.iend(),
               b.im.data.size());
      p = fx::png();
      p.ihdr(b.im.width, b.im.height);
      p.idats(s, {len / 2, s.size() - len / 2});
      p.idat(fx::str("more")).idat({}).idat(fx::str("and more"));
      list.add(b.name + ", ends inside a chunk, three chunks after it", p.iend(), b.im.data.size());
    }
    add("ends at the end of a chunk, data after it", {len / 3, len - len / 3}, {fx::str("x")});
    add("ends at the end of a chunk, an empty chunk after it", {len}, {{}});
    add("ends at the end of a chunk, an empty chunk and data after it", {len / 2, len - len / 2},
        {{}, fx::str("junk")});
    add("ends at the end of a chunk, a second stream after it", {len},
        {fx::deflate_with(fx::str("more"))});
    // IDAT chunks after another chunk: a second run of image data.
    {
      fx::png p;
      p.ihdr(b.im.width, b.im.height);
      p.idats(b.stream, {len / 2, len - len / 2});
      p.text("Note", "between").idat(b.stream);
      list.add(b.name + ", a second IDAT run after a tEXt chunk", p.iend(), b.im.data.size());
    }
    // Truncated image data over several chunks.
    add("the last 5 bytes missing, in 3 chunks", {len / 3, len / 3, 0}, {}, len - 5);
    add("only the header, in 2 chunks", {1, 1}, {}, 2);
  }
  compare_all("image data in many chunks", list.trials, list.files);
}

// Two files in one command line: the second finds the list of IDAT chunk
// lengths the first one left, longer or shorter than its own.
TEST(Engines, TwoFilesInOneRun) {
  trial_list list;
  struct source {
    std::string name;
    bytes png;
    size_t weight;
  };
  std::vector<source> sources;
  lcg r(77);
  auto random_cuts = [&](size_t len, size_t count) {
    std::vector<size_t> cuts;
    for (size_t k = 0; k + 1 < count; ++k) cuts.push_back(std::min<size_t>(r.below(9), len));
    size_t used = 0;
    for (size_t &c : cuts) {
      c = std::min(c, len - used);
      used += c;
    }
    cuts.push_back(0);
    return cuts;
  };
  {
    // Matches 301 bytes back, beyond the 256 bytes the header declares.
    const image im{300, 4, fx::repeated_rows(300, 4)};
    const bytes s = fx::relabel(fx::deflate_with(im.data, 15, 9), 8);
    sources.push_back(
        {"too far back in 100 chunks", png_of(im, s, random_cuts(s.size(), 100)), im.data.size()});
  }
  {
    const image im = make_image(kind::text, 5000, 2);
    const bytes s = fx::deflate_with(im.data, 13, 6);
    sources.push_back(
        {"text in 3 chunks", png_of(im, s, {s.size() / 3, s.size() / 3, 0}), im.data.size()});
    const bytes t = fx::cat(s, fx::str("extra"));
    fx::png p;
    p.ihdr(im.width, im.height).idats(t, {t.size() - 2, 2}).idat(fx::str("more")).idat({});
    sources.push_back(
        {"text ending inside a chunk, two chunks after it", p.iend(), im.data.size()});
  }
  {
    const image im = make_image(kind::image, 40, 3);
    sources.push_back({"small image", png_of(im, fx::deflate_with(im.data)), im.data.size()});
  }
  {
    const image im = make_image(kind::runs, 600, 4);
    const bytes s = fx::break_fcheck(fx::deflate_with(im.data, 10, 9));
    sources.push_back({"wrong FCHECK in one-byte chunks",
                       png_of(im, s, std::vector<size_t>(s.size(), 1)), im.data.size()});
  }
  for (const source &a : sources)
    for (const source &b : sources)
      list.add_pair(a.name + ", then " + b.name, a.png, b.png, a.weight + b.weight);
  compare_all("two files in one run", list.trials, list.files);
}

// The same kinds of streams in zTXt, iCCP and compressed iTXt chunks.
TEST(Engines, StreamsInTextChunks) {
  trial_list list;
  list.sets = 0x4f; // not --strip=all, which drops the chunks, nor --max=, which cuts IDAT
  const bytes dictionary = text_like(200, 3);
  size_t i = 0;
  for (kind k : {kind::text, kind::random, kind::rows, kind::runs})
    for (size_t n : {size_t(2), size_t(40), size_t(600), size_t(5000), size_t(40000)}) {
      const image im = make_image(k, n, uint32_t(n) + 13);
      const bytes &data = im.data;
      const std::vector<int> windows =
          n >= 5000 ? std::vector<int>{8, 10, 12, 15} : std::vector<int>{8, 11, 15};
      for (int window : windows) {
        const recipe r = rotated(i++, window);
        const bytes s = compress(data, r);
        const size_t len = s.size();
        const std::string base =
            std::string(kind_name(k)) + " " + std::to_string(n) + ", " + r.name();
        auto add = [&](holder h, const std::string &damage, const bytes &stream) {
          list.add(std::string(holder_name(h)) + ", " + base + ", " + damage,
                   png_with_text_stream(h, stream), data.size());
        };
        // The stream as made and relabelled, in each of the three chunks.
        for (holder h : {holder::zTXt, holder::iCCP, holder::iTXt}) {
          add(h, "undamaged", s);
          add(h, "relabelled to 8", fx::relabel(s, 8));
          add(h, "relabelled to 15", fx::relabel(s, 15));
        }
        // The damaged ones each in one chunk, in turn.
        bytes flipped = s;
        flipped[2 + (len - 6) / 2] ^= 0x08;
        std::vector<std::pair<std::string, bytes>> damaged = {
            {"wrong FCHECK", fx::break_fcheck(s)},
            {"wrong FCHECK, relabelled to 9", fx::break_fcheck(fx::relabel(s, 9))},
            {"cut to 1 byte", bytes(s.begin(), s.begin() + 1)},
            {"cut inside the check value", bytes(s.begin(), s.end() - 2)},
            {"cut in the middle", bytes(s.begin(), s.begin() + long(len / 2))},
            {"wrong check value", fx::cat(bytes(s.begin(), s.end() - 1), {uint8_t(~s.back())})},
            {"bytes after the end", fx::cat(s, fx::str("after"))},
            {"a bit flipped in the middle", flipped},
            {"compression method 9", with_cmf(s, uint8_t((s[0] & 0xf0) | 9))},
            {"CINFO 9", with_cmf(s, 0x98)},
        };
        if (window == 15) {
          recipe d = r;
          d.dictionary = &dictionary;
          damaged.push_back({"preset dictionary", compress(data, d)});
        }
        for (size_t j = 0; j < damaged.size(); ++j)
          add(holder((i + j) % 3), damaged[j].first, damaged[j].second);
      }
    }
  for (holder h : {holder::zTXt, holder::iCCP, holder::iTXt})
    list.add(std::string(holder_name(h)) + ", too far back for every window",
             png_with_text_stream(h, fx::too_far_back_always()), 4);
  // Every kind of stream in one file, the image data too far back.
  {
    const bytes words = text_like(30000, 8);
    const bytes rows = fx::repeated_rows(600, 40);
    fx::png p;
    p.ihdr(600, 40)
        .iccp("icc", fx::relabel(fx::deflate_with(words, 15, 9), 9))
        .ztxt("Comment", fx::break_fcheck(fx::deflate_with(words, 12, 5)))
        .idats(fx::relabel(fx::deflate_with(rows, 15, 9), 9), {100, 0, 7})
        .itxt("XML", fx::relabel(fx::deflate_with(words, 10, 9), 8), true)
        .ztxt("Other", fx::deflate_with(words, 9, 1));
    list.add("iCCP, zTXt, IDAT and iTXt, all repaired", p.iend(), words.size() * 4 + rows.size());
  }
  compare_all("streams in text chunks", list.trials, list.files);
}

// Every file of the fuzz target's committed corpus, taken apart as the
// target does: the option set and the options of the mode from the first
// byte (the in-place and folder modes as a plain --out=), an output when
// asked, and the two-file form as two file names in one command line.
TEST(Engines, FuzzCorpus) {
  const std::string dir = CHUNKWARDEN_FUZZ_CORPUS;
  std::vector<std::string> names;
  if (DIR *d = opendir(dir.c_str())) {
    while (dirent *e = readdir(d))
      if (e->d_name[0] != '.') names.push_back(e->d_name);
    closedir(d);
  }
  ASSERT_FALSE(names.empty()) << "no corpus in " << dir;
  std::sort(names.begin(), names.end());

  std::vector<trial> trials;
  for (const std::string &name : names) {
    const bytes data = fx::read_file(dir + "/" + name);
    fx::fuzz_case c;
    if (!fx::fuzz_case_of(data.data(), data.size(), &c)) continue;
    trial t;
    t.what = name;
    for (const char *const *o = fx::fuzz_option_sets[c.option_set]; *o != nullptr; ++o)
      t.options.push_back(*o);
    for (const char *const *o = fx::fuzz_modes[c.mode].shown; *o != nullptr; ++o)
      t.options.push_back(*o);
    if (c.two_files)
      t.files.push_back(std::make_shared<const bytes>(c.first, c.first + c.first_size));
    t.files.push_back(std::make_shared<const bytes>(c.input, c.input + c.input_size));
    t.write = c.write;
    t.weight = data.size(); // at most 8 KiB, as the fuzzer makes them
    trials.push_back(std::move(t));
  }
  compare_all("fuzz corpus", trials, trials.size());
}
