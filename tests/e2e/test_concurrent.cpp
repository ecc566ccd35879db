// The image data checked on a second thread while libpng decodes it,
// against the check in line before the decode.  chunkwarden_concurrent
// takes the second thread for every file where it may, whatever the CPUs
// and sizes; chunkwarden_reference never does (its one-byte check stays in
// line).  The two must agree in the exit code, every line on standard
// output and standard error, and every byte of the copy, for large images
// whose image data fails in every way a stream can, at every point:
// wherever the gate holds the hand-out back and wherever the second thread
// is behind or ahead, every stop, printed warning, failed write and the end
// of the image data first bring the verdict in.  The program itself takes
// the second thread for these sizes on a machine with CPUs to spare, and is
// held to the same results.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <unistd.h>
#include <zlib.h>

#include "png_builder.h"
#include "run.h"
#include "sweep.h"
#include "system_config.h"

using fx::bytes;

namespace {

const std::string program = CHUNKWARDEN_BIN;
const std::string reference = CHUNKWARDEN_REFERENCE_BIN;
const std::string concurrent = CHUNKWARDEN_CONCURRENT_BIN;

// The image: RGB noise that compresses little, so that its stream spans
// many of the check's read blocks and many IDAT chunks.
constexpr uint32_t width = 300, height = 200;

bytes pixels(uint32_t rows = height, int interlace = 0) {
  return fx::image_data(width, rows, 8, 2, interlace, 1);
}

bytes stream_of(const bytes &data) { return fx::deflate_with(data, 15, 6); }

std::vector<size_t> cuts_of(size_t size, size_t piece) {
  return std::vector<size_t>((size + piece - 1) / piece, piece);
}

bytes png_of(const bytes &stream, size_t piece = 8192, int interlace = 0) {
  return fx::png().ihdr(width, height, 8, 2, interlace).idats(stream, cuts_of(stream.size(), piece))
      .iend();
}

bytes flipped(bytes s, double at) {
  s.at(size_t(double(s.size()) * at)) ^= 0x55;
  return s;
}

bytes cut_at(const bytes &s, double at) { return bytes(s.begin(), s.begin() + long(double(s.size()) * at)); }

struct twin {
  std::string name;
  bytes file;
};

std::vector<twin> twins() {
  const bytes z = stream_of(pixels());
  std::vector<twin> t;
  t.push_back({"whole", png_of(z)});
  t.push_back({"odd chunk sizes", png_of(z, 5000)});
  t.push_back({"one IDAT chunk", png_of(z, z.size())});
  t.push_back({"two IDAT chunks", fx::png().ihdr(width, height, 8, 2).idats(z, {1000}).iend()});
  for (double at : {0.01, 0.5, 0.999}) {
    const std::string where = std::to_string(int(at * 1000)) + "/1000";
    t.push_back({"stream cut at " + where, png_of(cut_at(z, at))});
    t.push_back({"byte flipped at " + where, png_of(flipped(z, at))});
  }
  bytes adler = z;
  adler.back() ^= 1;
  t.push_back({"wrong Adler-32", png_of(adler)});
  t.push_back({"data after the stream's end", png_of(fx::cat(z, bytes(3000, 'x')))});
  {
    fx::png p;
    p.ihdr(width, height, 8, 2).idats(z, cuts_of(z.size(), 8192));
    p.idat(bytes(20000, 'j')).idat(bytes(9000, 'k'));
    t.push_back({"IDAT chunks after the stream's end", p.iend()});
  }
  t.push_back({"too little image data", png_of(stream_of(pixels(height / 2)))});
  t.push_back({"too much image data", png_of(stream_of(fx::cat(pixels(), pixels(height / 3))))});
  {
    bytes data = pixels();
    data.at(150 * (width * 3 + 1)) = 9; // row 150's filter byte
    t.push_back({"a bad filter byte", png_of(stream_of(data))});
  }
  {
    fx::png p;
    p.ihdr(width, height, 8, 2);
    const std::vector<size_t> cuts = cuts_of(z.size(), 8192);
    size_t at = 0;
    for (size_t i = 0; at < z.size(); ++i) {
      const size_t n = std::min(cuts[i], z.size() - at);
      const bytes piece(z.begin() + long(at), z.begin() + long(at + n));
      if (i == 10)
        p.chunk_bad_crc("IDAT", piece);
      else
        p.idat(piece);
      if (i % 3 == 0) p.idat({});
      at += n;
    }
    t.push_back({"a bad CRC, and empty IDAT chunks", p.iend()});
  }
  // Headers --optimize rewrites, on data whose matches reach two rows
  // back (every other row repeats the one two rows before it: a 2K
  // window): a window declared too small, one larger than needed, and
  // wrong check bits.
  bytes rows = pixels();
  const size_t row = width * 3 + 1;
  for (size_t y = 2; y < height; y += 2)
    std::copy(rows.begin() + long((y - 2) * row), rows.begin() + long((y - 1) * row),
              rows.begin() + long(y * row));
  const bytes smooth = stream_of(rows);
  t.push_back({"smooth", png_of(smooth)});
  t.push_back({"smooth, a 256-byte window declared", png_of(fx::relabel(smooth, 8))});
  t.push_back({"smooth, a 4K window declared", png_of(fx::relabel(smooth, 12))});
  t.push_back({"smooth, wrong check bits", png_of(fx::break_fcheck(smooth))});
  t.push_back({"smooth, cut", png_of(cut_at(smooth, 0.6))});
  const bytes whole = png_of(z);
  t.push_back({"file cut inside the image data", bytes(whole.begin(), whole.begin() + long(whole.size() * 2 / 3))});
  const bytes zi = stream_of(pixels(height, 1));
  t.push_back({"interlaced", png_of(zi, 8192, 1)});
  t.push_back({"interlaced, stream cut", png_of(cut_at(zi, 0.5), 8192, 1)});
  return t;
}

struct outcome {
  int code = -1;
  std::string out, err;
  bool wrote = false;
  bytes copy;
};

// Runs `binary` with `options` on dir/in.png, writing dir/out.png; `limit`
// is a shell ulimit -f value, 0 for none.
outcome run_on(const std::string &binary, const std::vector<std::string> &options,
               const std::string &dir, int limit = 0) {
  const std::string out = dir + "/out.png", so = dir + "/stdout", se = dir + "/stderr";
  std::remove(out.c_str());
  std::vector<std::string> argv{binary};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back("--out=" + out);
  argv.push_back(dir + "/in.png");
  if (limit > 0) {
    std::string script = "ulimit -f " + std::to_string(limit) + "; exec";
    for (const std::string &a : argv) script += " '" + a + "'";
    argv = {"sh", "-c", script};
  }
  outcome o;
  o.code = fx::run_limited(argv, "", so, se, fx::wrapped_run() ? 900 : 120);
  const auto text = [](const std::string &path) {
    const bytes b = fx::read_file(path);
    return std::string(b.begin(), b.end());
  };
  o.out = text(so);
  o.err = text(se);
  o.wrote = fx::file_exists(out);
  if (o.wrote) o.copy = fx::read_file(out);
  return o;
}

std::string differences(const outcome &in_line, const outcome &beside) {
  std::string d;
  if (in_line.code != beside.code)
    d += "exit codes " + std::to_string(in_line.code) + " and " + std::to_string(beside.code) + "\n";
  if (in_line.out != beside.out) d += "standard output:\n" + in_line.out + "against:\n" + beside.out;
  if (in_line.err != beside.err) d += "standard error:\n" + in_line.err + "against:\n" + beside.err;
  if (in_line.wrote != beside.wrote)
    d += in_line.wrote ? "only the check in line wrote a copy\n" : "only the check beside wrote a copy\n";
  else if (in_line.copy != beside.copy)
    d += "the copies differ\n";
  return d;
}

} // namespace

TEST(Concurrent, DamagedTwinsGiveWhatTheCheckInLineGives) {
  const std::vector<twin> files = twins();
  const std::vector<std::vector<std::string>> option_sets = {
      {}, {"-ew"}, {"--json", "-e"}, {"--max=1000", "-e"}, {"--strip=crc", "-e", "--report"},
      {"--optimize", "-e"}, {"--optimize", "--max=1000", "-ew"}};
  struct job {
    size_t file, options;
  };
  std::vector<job> jobs;
  for (size_t f = 0; f < files.size(); ++f)
    for (size_t o = 0; o < option_sets.size(); ++o)
      if (!fx::wrapped_run() || (f % 4 == 0 && o < 2)) jobs.push_back({f, o});

  const unsigned workers = fx::sweep_workers();
  std::vector<std::string> dirs;
  for (unsigned w = 0; w < workers; ++w) dirs.push_back(fx::temp_dir());
  std::vector<std::string> failures(jobs.size());
  fx::parallel_for(jobs.size(), workers, [&](size_t i, unsigned w) {
    const twin &t = files[jobs[i].file];
    const std::vector<std::string> &options = option_sets[jobs[i].options];
    fx::write_file(dirs[w] + "/in.png", t.file);
    const outcome in_line = run_on(reference, options, dirs[w]);
    for (const std::string &binary : {concurrent, program}) {
      const std::string d = differences(in_line, run_on(binary, options, dirs[w]));
      if (!d.empty()) {
        std::string args;
        for (const std::string &a : options) args += " " + a;
        failures[i] += t.name + "," + args + " (" + binary + "):\n" + d;
      }
    }
  });
  for (const std::string &f : failures) EXPECT_EQ(f, "");
}

// A failed write of the copy while the image data is handed out says
// nothing until the verdict is in: a stream the check rejects stops the
// file as it does in line, before the copy would have had its image data.
TEST(Concurrent, AFailedWriteWaitsForTheVerdict) {
  const std::string dir = fx::temp_dir();
  const bytes z = stream_of(pixels());
  for (const bytes &file : {png_of(z), png_of(flipped(z, 0.9)), png_of(cut_at(z, 0.8))}) {
    fx::write_file(dir + "/in.png", file);
    for (const std::vector<std::string> &options :
         {std::vector<std::string>{"-e", "--report"}, std::vector<std::string>{"-q"}}) {
      const outcome in_line = run_on(reference, options, dir, 16);
      const outcome beside = run_on(concurrent, options, dir, 16);
      EXPECT_EQ(differences(in_line, beside), "");
      EXPECT_FALSE(beside.wrote);
    }
  }
}

// A read that fails on the second thread alone (the faulty input's
// ".eio-second-N." fails there from offset N on) stops the file with the
// read error, as a failed re-read in line does, and leaves no copy.  Where
// stdio cannot take back what was written of a copy, a file with a copy is
// checked in line (and reads well): the second thread runs without one.
TEST(Concurrent, AReadErrorOnTheSecondThreadStopsTheFile) {
  const bool copy_beside = CHUNKWARDEN_HAVE_STDIO_WRITE_PTR != 0;
  const std::string dir = fx::temp_dir();
  const bytes file = png_of(stream_of(pixels()));
  const std::string in = dir + "/in.eio-second-" + std::to_string(file.size() / 2) + ".png";
  fx::write_file(in, file);
  const std::string eio = std::strerror(EIO);
  std::string field = eio;
  for (char &c : field)
    if (c == ' ') c = '_';
  if (!copy_beside) {
    const fx::result copied = fx::run({concurrent, "-e", "--out=" + dir + "/copy.png", in});
    EXPECT_EQ(copied.code, 0) << copied.out << copied.err;
    EXPECT_EQ(fx::read_file(dir + "/copy.png"), file);
  }
  const fx::result r = copy_beside ? fx::run({concurrent, "-e", "--out=" + dir + "/out.png", in})
                                   : fx::run({concurrent, "-e", in});
  EXPECT_EQ(r.code, 0x10) << r.out << r.err;
  EXPECT_EQ(r.out, "IDAT ERR 00 read " + field + " Success reread " + in + "\n");
  EXPECT_EQ(r.err, in + ": read failure: reread [" + eio + "]\n");
  EXPECT_FALSE(fx::file_exists(dir + "/out.png"));

  // The same input read in line never fails.
  const fx::result whole = fx::run({CHUNKWARDEN_FAULTY_BIN, in});
  EXPECT_EQ(whole.code, 0) << whole.out << whole.err;

  // With --optimize the scan before the hand-out reads through the second
  // thread's reads: it meets the failure first, and the stream is checked
  // in line, which reads well, as the program without the thread does.
  const fx::result in_line = fx::run({CHUNKWARDEN_FAULTY_BIN, "-o", "-e", in});
  const fx::result optimized = fx::run({concurrent, "-o", "-e", in});
  EXPECT_EQ(in_line.code, 0) << in_line.out << in_line.err;
  EXPECT_EQ(optimized.code, in_line.code);
  EXPECT_EQ(optimized.out, in_line.out);
  EXPECT_EQ(optimized.err, in_line.err);
}

// Several files in one run, and under --jobs: each file's thread is its
// own, and the results are those of the check in line, file by file.
TEST(Concurrent, FilesOneAfterAnotherAndInJobs) {
  const std::string dir = fx::temp_dir();
  const bytes z = stream_of(pixels());
  const std::vector<bytes> files = {png_of(z), png_of(flipped(z, 0.5)), png_of(cut_at(z, 0.7)),
                                    png_of(fx::cat(z, bytes(100, 'x')))};
  std::vector<std::string> names;
  for (size_t i = 0; i < files.size(); ++i) {
    names.push_back(dir + "/f" + std::to_string(i) + ".png");
    fx::write_file(names.back(), files[i]);
  }
  for (const std::vector<std::string> &options :
       {std::vector<std::string>{"-e", "--report"}, std::vector<std::string>{"-e", "--jobs=2"}}) {
    std::vector<std::string> a{reference}, b{concurrent};
    for (auto *argv : {&a, &b}) {
      argv->insert(argv->end(), options.begin(), options.end());
      argv->insert(argv->end(), names.begin(), names.end());
    }
    const fx::result in_line = fx::run(a), beside = fx::run(b);
    EXPECT_EQ(in_line.code, beside.code);
    EXPECT_EQ(in_line.out, beside.out);
    EXPECT_EQ(in_line.err, beside.err);
  }
}

// The second thread is taken only with a CPU to spare and data enough to
// gain: one per run of the program on a large file when more than one CPU
// is online, none under --jobs with a job per CPU, none for a small file
// or for image data in one IDAT chunk (whose length goes out before its
// bytes, so that nothing could overlap).  Threads are counted as the
// clone3 calls strace sees; the workers of --jobs are forked by clone.
TEST(Concurrent, ASecondThreadOnlyWithACPUToSpare) {
  if (fx::run_tool({"sh", "-c", "command -v strace"}).code != 0) GTEST_SKIP() << "strace is not installed";
  if (fx::wrapped_run()) GTEST_SKIP() << "valgrind runs threads of its own";
  if (std::getenv("CW_TEST_SUBSTITUTE") != nullptr)
    GTEST_SKIP() << "the program is replaced by the build that always takes the thread";
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' runtimes start threads of their own";
#endif
  const std::string dir = fx::temp_dir();
  const bytes z = stream_of(pixels());
  fx::write_file(dir + "/large.png", png_of(z));
  fx::write_file(dir + "/one-chunk.png", png_of(z, z.size()));
  fx::write_file(dir + "/small.png", fx::simple_png(64, 64));
  const long cpus = sysconf(_SC_NPROCESSORS_ONLN);
  const auto threads = [&](const std::string &args) {
    const std::string trace = dir + "/trace";
    const fx::result r = fx::run_tool(
        {"sh", "-c", "exec strace -f -qq -e trace=clone3 -o '" + trace + "' '" + program + "' " + args});
    EXPECT_EQ(r.code, 0) << args << "\n" << r.out << r.err;
    const bytes t = fx::read_file(trace);
    const std::string text(t.begin(), t.end());
    size_t n = 0;
    for (size_t at = text.find("clone3("); at != std::string::npos; at = text.find("clone3(", at + 1))
      ++n;
    return n;
  };
  EXPECT_EQ(threads("'" + dir + "/large.png'"), cpus > 1 ? 1u : 0u);
  EXPECT_EQ(threads("--jobs=" + std::to_string(cpus) + " '" + dir + "/large.png'"), 0u);
  EXPECT_EQ(threads("'" + dir + "/small.png'"), 0u);
  EXPECT_EQ(threads("'" + dir + "/one-chunk.png'"), 0u);
}
