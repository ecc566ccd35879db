// lensmith on thousands of damaged copies of a few small streams: every
// byte changed, every length cut, bytes deleted and inserted.  Whatever the
// damage, the run ends by itself with status 0 and nothing on standard
// error, and what it writes is the input up to where it stops, the end of
// IEND or of the input, byte for byte at the same positions, except the
// length fields of the iTXt chunks it lengthened.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

#include <zlib.h>

#include "png_builder.h"
#include "run.h"
#include "sweep.h"

using fx::bytes;

namespace {

const std::string program = LENSMITH_BIN;

// The longest iTXt chunk lensmith hunts in: its 500000-byte buffer holds
// the chunk with length, type and CRC and one byte more.
constexpr uint32_t itxt_length_limit = 500000 - 12;
const uint32_t type_iTXt = fx::type_code("iTXt");
const uint32_t type_IEND = fx::type_code("IEND");

// iTXt data of `size` bytes: keyword, flags and empty tags, then text.
bytes itxt_body(const std::string &key, size_t size, char fill) {
  bytes b = fx::str(key);
  b.insert(b.end(), {0, 0, 0, 0, 0});
  b.resize(size, uint8_t(fill));
  return b;
}

// An iTXt chunk whose length field is `shortfall` smaller than its data,
// with the CRC of the whole data.
fx::png &short_itxt(fx::png &p, const bytes &body, uint32_t shortfall) {
  return p.chunk_with(uint32_t(body.size() - shortfall), "iTXt", body, fx::chunk_crc("iTXt", body));
}

struct fixture {
  const char *name;
  bytes data;
  bytes filtered; // what lensmith writes for the undamaged stream
};

// Streams of a few hundred bytes: lengths to repair (short, zero), iTXt
// chunks to copy (stated rightly, compressed, with a CRC that matches at no
// length), bytes after IEND, and a stream with no iTXt chunk at all.
std::vector<fixture> fixtures() {
  const bytes image = fx::deflate_with(fx::image_data(8, 8));
  const bytes tail = fx::str("after the end");

  bytes short_body = itxt_body("Title", 40, 's');
  bytes zero_body = itxt_body("Comment", 30, 'z');
  fx::png repairs;
  repairs.ihdr(8, 8).itxt("Author", fx::str("stated rightly"), false);
  short_itxt(repairs, short_body, 3).idat(image);
  short_itxt(repairs, zero_body, uint32_t(zero_body.size())).iend().raw(tail);
  fx::png repaired;
  repaired.ihdr(8, 8)
      .itxt("Author", fx::str("stated rightly"), false)
      .chunk("iTXt", short_body)
      .idat(image)
      .chunk("iTXt", zero_body)
      .iend();

  // The chunk after one whose CRC matches nowhere is read again from the
  // bytes that hunt took in, and repaired in its turn.
  bytes second = itxt_body("Source", 45, 'q');
  fx::png rehunt;
  rehunt.ihdr(8, 8).chunk_bad_crc("iTXt", itxt_body("Warning", 30, 'u'));
  short_itxt(rehunt, second, 5)
      .itxt("Packed", fx::deflate_with(fx::str("compressed iTXt, compressed iTXt")), true)
      .text("Title", "sweep")
      .iend();
  fx::png rehunt_fixed;
  rehunt_fixed.ihdr(8, 8).chunk_bad_crc("iTXt", itxt_body("Warning", 30, 'u'));
  rehunt_fixed.chunk("iTXt", second)
      .itxt("Packed", fx::deflate_with(fx::str("compressed iTXt, compressed iTXt")), true)
      .text("Title", "sweep")
      .iend();

  fx::png plain;
  plain.ihdr(8, 8)
      .text("Title", "no international text")
      .ztxt("Comment", fx::deflate_with(fx::str("zTXt text, zTXt text, zTXt text")))
      .idats(image, {40, 0})
      .iend();

  return {{"repairs", repairs, repaired},
          {"unmatched, then short", rehunt, rehunt_fixed},
          {"no iTXt", fx::png(plain).raw(tail), plain}};
}

struct expectation {
  bytes out;
  size_t rewritten = 0; // length fields lensmith must lengthen
};

// What lensmith must write for `in`, from a walk of the input: the
// signature, then chunk after chunk until IEND or the end of the input.  An
// iTXt chunk gets the first length, from the stated one on, at which the
// CRC over type and data equals the four bytes after the data; when none
// does before the input ends, it is copied as it came and the walk goes on
// after its stated end.  Every other chunk, and an iTXt too long to hunt,
// is copied as it is.
expectation expected_output(const bytes &in) {
  expectation e;
  size_t end = in.size();
  std::vector<std::pair<size_t, uint32_t>> fields; // offset, length written
  for (size_t at = 8; at + 8 <= in.size();) {
    const uint32_t length = fx::get32(in, at), type = fx::get32(in, at + 4);
    if (type == type_iTXt && length < itxt_length_limit) {
      if (at + 12 + uint64_t(length) > in.size()) break; // ends inside the chunk
      uLong crc = crc32(0, in.data() + at + 4, uInt(4 + length));
      uint32_t found = length;
      bool matched = false;
      for (uint32_t l = length; at + 12 + uint64_t(l) <= in.size() && l < itxt_length_limit; ++l) {
        if (l > length) crc = crc32(crc, in.data() + at + 8 + l - 1, 1);
        if (uint32_t(crc) == fx::get32(in, at + 8 + l)) {
          found = l;
          matched = true;
          break;
        }
      }
      if (matched && found != length) fields.push_back({at, found});
      at += 12 + size_t(found);
      continue;
    }
    const uint64_t next = at + 12 + uint64_t(length);
    if (next > in.size()) break;
    if (type == type_IEND) {
      end = size_t(next);
      break;
    }
    at = size_t(next);
  }
  e.out.assign(in.begin(), in.begin() + long(end));
  for (auto [at, length] : fields) {
    bytes field;
    fx::put32(field, length);
    std::copy(field.begin(), field.end(), e.out.begin() + long(at));
  }
  e.rewritten = fields.size();
  return e;
}

// What is wrong with `out` as lensmith's output for `in`, or "".
std::string mismatch(const bytes &in, const bytes &out) {
  expectation e = expected_output(in);
  if (out == e.out) return "";
  std::string why;
  if (out.size() > in.size())
    why = "output longer than the input";
  else if (out.size() != e.out.size())
    why = "output ends at " + std::to_string(out.size()) + ", not at " +
          std::to_string(e.out.size());
  for (size_t i = 0; i < out.size() && i < e.out.size(); ++i) {
    if (out[i] != e.out[i]) {
      why += (why.empty() ? "" : "; ") + std::string("first wrong byte at ") + std::to_string(i) +
             (in.size() > i && out[i] != in[i] ? " (changed from the input)" : " (not repaired)");
      break;
    }
  }
  return why + "\noutput:   " + fx::hex(out) + "\nexpected: " + fx::hex(e.out);
}

struct verdict {
  int status = -1;
  bool changed = false;   // the output differs from the input's head
  bool stopped = false;   // the output is shorter than the input
  std::string failure;    // empty when every check held
};

// A stream whose first eight bytes are not PNG's signature gets one line
// that says so, and is walked all the same.
const bytes not_png_line =
    fx::str("lensmith: " + std::string("standard input") + ": no PNG signature: not a PNG stream, or a damaged one\n");

bool signature_damaged(const bytes &data) {
  static const unsigned char signature[8] = {137, 80, 78, 71, 13, 10, 26, 10};
  return data.size() < 8 || !std::equal(signature, signature + 8, data.begin());
}

verdict judge(const fx::mutant &m, const std::string &dir) {
  const unsigned limit = fx::wrapped_run() ? 300 : 10;
  const std::string in = dir + "/in.png", out = dir + "/out.png", err = dir + "/stderr";
  fx::write_file(in, m.data);
  verdict v;
  v.status = fx::run_limited({program}, in, out, err, limit);
  const bytes written = fx::read_file(out);
  const bytes said = fx::read_file(err);
  v.stopped = written.size() < m.data.size();
  const size_t common = std::min(written.size(), m.data.size());
  v.changed = !std::equal(written.begin(), written.begin() + long(common), m.data.begin());
  if (v.status == fx::timed_out_code)
    v.failure = "no exit within the time limit";
  else if (v.status != 0)
    v.failure = "exit status " + std::to_string(v.status) + ": " +
                std::string(said.begin(), said.end());
  else if (!said.empty() && !(signature_damaged(m.data) && said == not_png_line))
    v.failure = "standard error: " + std::string(said.begin(), said.end());
  else
    v.failure = mismatch(m.data, written);
  return v;
}

} // namespace

TEST(Sweep, Lensmith) {
  const std::vector<fixture> files = fixtures();
  for (const fixture &f : files) {
    SCOPED_TRACE(f.name);
    // The model of the filter agrees with the streams built to be its output.
    EXPECT_EQ(fx::hex(expected_output(f.data).out), fx::hex(f.filtered));
  }

  struct sweep_case {
    size_t fixture;
    fx::mutant mutant;
  };
  std::vector<sweep_case> every;
  for (size_t f = 0; f < files.size(); ++f) {
    every.push_back({f, {"undamaged", files[f].data}});
    for (fx::mutant &m : fx::mutants_of(files[f].data)) every.push_back({f, std::move(m)});
  }
  // Under a wrapper (valgrind), every 50th case and the undamaged streams.
  std::vector<sweep_case> cases;
  for (size_t i = 0; i < every.size(); ++i)
    if (!fx::wrapped_run() || i % 50 == 0 || every[i].mutant.what == "undamaged")
      cases.push_back(every[i]);

  const unsigned workers = fx::sweep_workers();
  std::vector<std::string> dirs;
  for (unsigned w = 0; w < workers; ++w) dirs.push_back(fx::temp_dir());
  std::vector<verdict> verdicts(cases.size());
  fx::parallel_for(cases.size(), workers,
                   [&](size_t i, unsigned w) { verdicts[i] = judge(cases[i].mutant, dirs[w]); });
  for (const std::string &d : dirs) {
    for (const char *name : {"/in.png", "/out.png", "/stderr"}) std::remove((d + name).c_str());
    rmdir(d.c_str());
  }

  size_t failed = 0, changed = 0, stopped = 0, repairs = 0;
  std::vector<std::map<std::string, size_t>> outcomes(files.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const sweep_case &c = cases[i];
    const verdict &v = verdicts[i];
    if (c.mutant.what == "undamaged") {
      EXPECT_EQ(v.failure, "") << files[c.fixture].name << " undamaged";
    }
    if (!v.failure.empty() && ++failed <= 20)
      ADD_FAILURE() << files[c.fixture].name << ", " << c.mutant.what << ": " << v.failure
                    << "\ninput:    " << fx::hex(c.mutant.data);
    changed += v.changed;
    stopped += v.stopped;
    repairs += expected_output(c.mutant.data).rewritten;
    ++outcomes[c.fixture][v.changed ? (v.stopped ? "repaired, stopped early" : "repaired")
                                    : (v.stopped ? "copied, stopped early" : "copied whole")];
  }
  EXPECT_EQ(failed, 0u) << "cases that failed a check";

  const std::string subset =
      fx::wrapped_run()
          ? " (under CW_TEST_WRAPPER: every 50th of " + std::to_string(every.size()) + ")"
          : "";
  std::printf("lensmith sweep: %zu cases%s, %zu failed; %zu outputs with length fields rewritten "
              "(%zu fields to lengthen in all), %zu stopped before the end of the input\n",
              cases.size(), subset.c_str(), failed, changed, repairs, stopped);
  for (size_t f = 0; f < files.size(); ++f) {
    std::string line;
    for (const auto &[what, count] : outcomes[f])
      line += ", " + what + ": " + std::to_string(count);
    std::printf("  %s (%zu bytes)%s\n", files[f].name, files[f].data.size(), line.c_str());
  }
  std::fflush(stdout);
  RecordProperty("cases", int(cases.size()));
  RecordProperty("repaired", int(changed));
  RecordProperty("failed", int(failed));
}
