// chunkwarden against libpng on well-formed files that hold one extra chunk
// with no data or with one byte of data: every chunk type the program knows,
// other registered types, and unknown types of each kind (critical and
// ancillary, safe and unsafe to copy, with the reserved case bit), placed
// before and after the image data of a grey and of a palette image.  libpng
// is the judge: whenever it decodes a file without an error, chunkwarden
// must read that file too, with no fault to report, and write a copy that
// decodes to the same pixels.  The files libpng refuses are only counted.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

#include "png_builder.h"
#include "run.h"
#include "sweep.h"

using fx::bytes;

namespace {

const std::string program = CHUNKWARDEN_BIN;

// Every type the program names: the critical chunks and the ancillary
// chunks of its strip table.
const char *const known_types[] = {
    "IHDR", "PLTE", "IDAT", "IEND", "bKGD", "cHRM", "fRAc", "gAMA", "gIFg", "gIFt", "gIFx",
    "hIST", "iCCP", "iTXt", "oFFs", "pCAL", "pHYs", "sBIT", "sCAL", "sPLT", "sRGB", "sTER",
    "tEXt", "tIME", "tRNS", "zTXt",
};
// eXIf, which libpng knows and the program does not; types registered
// later than this libpng (APNG's, cICP, mDCv, cLLi) and dSIG, which it
// reads as unknown; and types known to neither: first letter upper case for
// critical, fourth lower case for safe to copy, third lower case for the
// reserved bit.
const char *const other_types[] = {"eXIf", "acTL", "fcTL", "fdAT", "cICP", "mDCv", "cLLi",
                                   "dSIG", "PRVT", "PRVt", "prVT", "prVt", "prvt", "PRvT"};

// Bodies of the extra chunk: none, and one byte, among them a value that
// makes a valid body for each one-byte chunk (sRGB, grey sBIT, palette
// tRNS) and a letter for the text chunks' keyword.
const bytes bodies[] = {{}, {0x00}, {0x01}, {'k'}};

const uint32_t width = 16, height = 16;

// Where the extra chunk goes.
enum place { after_ihdr, before_idat, after_idat };

struct image_kind {
  const char *name;
  int color;
  std::vector<place> places; // after_ihdr only where it differs from before_idat
};
const image_kind images[] = {
    {"grey", 0, {before_idat, after_idat}},
    {"palette", 3, {after_ihdr, before_idat, after_idat}},
};

const char *place_name(place p) {
  switch (p) {
  case after_ihdr: return "after IHDR";
  case before_idat: return "before IDAT";
  case after_idat: return "after IDAT";
  }
  return "?";
}

struct agreement_case {
  std::string what;
  std::string type;
  place where;
  bool empty;
  bytes input;
  bytes without_extra; // the same file without the extra chunk
  bytes cut_after;     // the input up to the end of the extra chunk
  bytes stream;        // the image data
  size_t uncompressed; // its size inflated
};

bytes image_stream(const image_kind &image) {
  return fx::deflate_with(fx::image_data(width, height, 8, image.color));
}

// IHDR, PLTE for the palette image, IDAT, IEND, with `extra` (a whole
// chunk, or nothing) at its place.  *extra_end is where the extra chunk ends.
bytes image_with(const image_kind &image, place where, const bytes &extra, size_t *extra_end) {
  fx::png p;
  p.ihdr(width, height, 8, image.color);
  auto put_extra = [&](place here) {
    if (here != where) return;
    p.raw(extra);
    *extra_end = p.data.size();
  };
  put_extra(after_ihdr);
  if (image.color == 3) p.chunk("PLTE", {0, 0, 0, 255, 255, 255});
  put_extra(before_idat);
  p.idat(image_stream(image));
  put_extra(after_idat);
  return p.iend();
}

std::vector<agreement_case> all_cases() {
  std::vector<std::string> types(std::begin(known_types), std::end(known_types));
  types.insert(types.end(), std::begin(other_types), std::end(other_types));
  std::vector<agreement_case> cases;
  for (const image_kind &image : images) {
    for (place where : image.places) {
      for (const std::string &type : types) {
        for (const bytes &body : bodies) {
          agreement_case c;
          c.type = type;
          c.where = where;
          c.empty = body.empty();
          char what[96];
          std::snprintf(what, sizeof what, "%s, %s %s, %s", image.name, type.c_str(),
                        body.empty() ? "with no data" : ("0x" + fx::hex(body)).c_str(),
                        place_name(where));
          c.what = what;
          fx::png extra = fx::png::without_signature();
          extra.chunk(type, body);
          size_t end = 0, unused = 0;
          c.input = image_with(image, where, extra, &end);
          c.without_extra = image_with(image, where, {}, &unused);
          c.cut_after = bytes(c.input.begin(), c.input.begin() + long(end));
          c.stream = image_stream(image);
          c.uncompressed = fx::image_size(width, height, 8, image.color, 0);
          cases.push_back(c);
        }
      }
    }
  }
  return cases;
}

struct verdict {
  bool libpng_reads = false;
  std::string failure; // empty when chunkwarden agrees, or libpng refuses
};

std::string text_of(const std::string &path) {
  if (!fx::file_exists(path)) return "";
  bytes b = fx::read_file(path);
  return std::string(b.begin(), b.end());
}

// chunkwarden --out=OUT IN in the worker's directory, judged against
// libpng's own decode of the input.
verdict judge(const agreement_case &c, const std::string &dir) {
  verdict v;
  bytes want;
  v.libpng_reads = fx::libpng_pixels(c.input, &want);
  if (!v.libpng_reads) return v;

  const std::string in = dir + "/in.png", out = dir + "/out.png", so = dir + "/stdout",
                    se = dir + "/stderr";
  std::remove(out.c_str());
  fx::write_file(in, c.input);
  const int code = fx::run_limited({program, "--out=" + out, in}, "", so, se,
                                   fx::wrapped_run() ? 300 : 10);
  const std::string lines = text_of(so), err = text_of(se);
  // The file is well formed: no CRC, length, truncation or zlib fault either.
  if (code != 0) {
    v.failure = "exit code " + std::to_string(code) + "\n" + lines + err;
    return v;
  }
  if (!err.empty()) {
    v.failure = "standard error: " + err;
    return v;
  }
  // The one summary line, of the image data: a compressed chunk with no
  // room for a stream is dropped without one.
  static const char *const flevels[] = {"supfast", "stdfast", "default", "maximum"};
  const std::string bits = std::to_string((c.stream[0] >> 4) + 8);
  const std::string idat_line = std::string("IDAT OK  ") + flevels[c.stream[1] >> 6] + " " + bits +
                                " " + bits + " " + std::to_string(c.stream.size()) + " " +
                                std::to_string(c.uncompressed) + " " + in + "\n";
  if (lines != idat_line) {
    v.failure = "summary lines: " + lines;
    return v;
  }
  const bytes copy = fx::read_file(out);
  bytes got;
  if (!fx::libpng_pixels(copy, &got)) {
    v.failure = "the copy does not decode: " + fx::hex(copy);
    return v;
  }
  if (got != want) {
    v.failure = "the copy decodes to other pixels: " + fx::hex(copy);
    return v;
  }
  // The copy is the input, or the input without the extra chunk (a
  // compressed chunk with no stream in it is dropped, an empty or stray
  // IDAT chunk joins the image data and vanishes from it), or, for an extra
  // IEND, the input up to that IEND.
  if (copy != c.input && copy != c.without_extra && copy != c.cut_after)
    v.failure = "the copy is neither the input nor the input without the extra chunk: " +
                fx::hex(copy);
  return v;
}

bool is(const agreement_case &c, const std::string &type, place where) {
  return c.type == type && c.where == where && c.empty;
}

} // namespace

TEST(LibpngAgreement, ChunksWithNoDataOrOneByte) {
  const std::vector<agreement_case> every = all_cases();
  // Under a wrapper (valgrind) each run is many times slower: every 7th case.
  std::vector<agreement_case> cases;
  for (size_t i = 0; i < every.size(); ++i)
    if (!fx::wrapped_run() || i % 7 == 0) cases.push_back(every[i]);

  const unsigned workers = fx::sweep_workers();
  std::vector<std::string> dirs;
  for (unsigned w = 0; w < workers; ++w) dirs.push_back(fx::memory_temp_dir());
  std::vector<verdict> verdicts(cases.size());
  fx::parallel_for(cases.size(), workers,
                   [&](size_t i, unsigned w) { verdicts[i] = judge(cases[i], dirs[w]); });
  for (const std::string &d : dirs) {
    for (const char *name : {"/in.png", "/out.png", "/stdout", "/stderr"})
      std::remove((d + name).c_str());
    rmdir(d.c_str());
  }

  size_t read = 0, failed = 0;
  for (size_t i = 0; i < cases.size(); ++i) {
    if (verdicts[i].libpng_reads) ++read;
    if (!verdicts[i].failure.empty() && ++failed <= 20)
      ADD_FAILURE() << cases[i].what << ": " << verdicts[i].failure
                    << "\ninput: " << fx::hex(cases[i].input);
  }
  EXPECT_EQ(failed, 0u) << "files libpng reads and chunkwarden does not";

  // The test means something only while libpng reads most of the files,
  // among them the ones that once failed: a tEXt chunk with no data
  // anywhere, pCAL and sPLT with no data before the image data, and a type
  // with the reserved bit.
  EXPECT_GT(read, cases.size() / 2);
  for (const agreement_case &c : every) {
    if (is(c, "tEXt", before_idat) || is(c, "tEXt", after_idat) || is(c, "pCAL", before_idat) ||
        is(c, "sPLT", before_idat) || is(c, "prvt", before_idat) || is(c, "prvt", after_idat)) {
      EXPECT_TRUE(fx::libpng_decodes(c.input)) << c.what;
    }
  }
  std::printf("libpng agreement: %zu files%s, %zu read by libpng, %zu of them not by chunkwarden\n",
              cases.size(),
              fx::wrapped_run() ? (" (every 7th of " + std::to_string(every.size()) + ")").c_str() : "",
              read, failed);
}
