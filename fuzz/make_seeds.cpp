// Writes the seed corpora of the fuzz targets into two directories: small
// PNG files that reach every kind of chunk and stream chunkwarden handles,
// each with the damage chunkwarden repairs.  The chunkwarden seeds carry
// the option byte in front, and the pairs of files also the split point
// (see fuzz_input.h); the lensmith seeds carry the byte that chooses its
// command line (see fuzz_lensmith.cpp).
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "failing_stream.h"
#include "png_builder.h"
#include "run.h"

using fx::bytes;

namespace {

bytes text_body(const std::string &key, const std::string &value) {
  bytes b = fx::str(key);
  b.push_back(0);
  bytes v = fx::str(value);
  b.insert(b.end(), v.begin(), v.end());
  return b;
}

std::vector<bytes> seeds() {
  const bytes rows = fx::repeated_rows(40, 6);
  const bytes grey = fx::image_data(12, 9, 8, 0, 0, 1);
  const bytes rgb_interlaced = fx::image_data(11, 7, 8, 2, 1, 1);
  const bytes palette_like = fx::image_data(9, 9, 2, 0, 1, 0);
  const bytes words = fx::str("chunkwarden seed text, chunkwarden seed text, again and again");
  std::vector<bytes> out;

  out.push_back(fx::simple_png(8, 8));
  out.push_back(fx::simple_png(5, 3, 16, 6, 1));
  out.push_back(fx::simple_png(13, 4, 1, 0, 1));
  // Whole images of some size, which the target also damages itself and
  // salvages (check_damaged_twin).
  out.push_back(fx::png().ihdr(48, 40, 8, 2).idat(fx::deflate_with(fx::image_data(48, 40, 8, 2, 0, 1), 15, 6)).iend());
  out.push_back(fx::png().ihdr(30, 50, 16, 0).idat(fx::deflate_with(fx::image_data(30, 50, 16, 0, 0, 0), 15, 6)).iend());
  out.push_back(fx::png()
                    .ihdr(12, 9)
                    .text("Title", "seed")
                    .ztxt("Comment", fx::deflate_with(words, 9, 9))
                    .itxt("XML", fx::deflate_with(words, 15, 6), true)
                    .itxt("Plain", words, false)
                    .idats(fx::deflate_with(grey, 15, 9), {7, 1, 20})
                    .iend());
  out.push_back(fx::png()
                    .ihdr(11, 7, 8, 2, 1)
                    .iccp("icc", fx::deflate_with(words, 10, 1))
                    .idats(fx::deflate_with(rgb_interlaced, 12, 9), {30, 0, 30})
                    .iend());
  out.push_back(fx::png()
                    .ihdr(9, 9, 2, 0, 1)
                    .idat(fx::deflate_with(palette_like, 8, 9))
                    .iend());
  // Too far back: a 32K window labelled as 256 bytes.
  out.push_back(fx::png()
                    .ihdr(40, 6)
                    .ztxt("Comment", fx::relabel(fx::deflate_with(words, 15, 9), 8))
                    .idat(fx::relabel(fx::deflate_with(rows, 15, 9), 8))
                    .iend());
  // Wrong header check bits, and a stream too far back for every window.
  out.push_back(fx::png()
                    .ihdr(40, 6)
                    .itxt("Bad", fx::too_far_back_always(), true)
                    .idat(fx::break_fcheck(fx::deflate_with(rows, 15, 9)))
                    .iend());
  // A bad CRC, and a length field 4 bytes short of its data.
  const bytes body = text_body("Title", "a text chunk of some length");
  out.push_back(fx::png()
                    .ihdr(40, 6)
                    .chunk_bad_crc("tEXt", body)
                    .chunk_with(uint32_t(body.size() - 4), "tEXt", body, fx::chunk_crc("tEXt", body))
                    .idat(fx::deflate_with(rows, 15, 9))
                    .iend());
  // lensmith's repair: an iTXt chunk whose length field is too small.
  const bytes itxt = text_body("Key", std::string("\0\0en\0Key\0", 9) + "some international text");
  out.push_back(fx::png()
                    .ihdr(40, 6)
                    .chunk_with(uint32_t(itxt.size() - 9), "iTXt", itxt, fx::chunk_crc("iTXt", itxt))
                    .idat(fx::deflate_with(rows, 15, 9))
                    .iend());
  // A second run of IDAT chunks after the image data, behind a chunk that
  // --strip=crc drops.
  out.push_back(fx::png()
                    .ihdr(40, 6)
                    .idat(fx::deflate_with(rows, 15, 9))
                    .chunk_bad_crc("tEXt", body)
                    .idats(fx::deflate_with(words, 15, 9), {5, 0})
                    .iend());
  // Every way a stream can fail, as image data labelled with its own
  // window or one too small, and in a zTXt chunk.
  for (int f = 0; f < fx::FAILURES_END; ++f) {
    const fx::failing s = fx::failing_stream(fx::failure(f), 340 + size_t(f), f % 2 ? 8 : 15);
    const uint32_t width = uint32_t(s.produced.size() - 1);
    if (f % 3 == 2)
      out.push_back(fx::png()
                        .ihdr(8, 8)
                        .ztxt("Comment", s.stream)
                        .idat(fx::deflate_with(fx::image_data(8, 8)))
                        .iend());
    else
      out.push_back(fx::png().ihdr(width, 1).idats(s.stream, {s.stream.size() / 2, 0}).iend());
  }
  // Image data over 48 IDAT chunks whose lengths change at every chunk:
  // more runs than the first node of the IDAT list holds.
  const bytes wide = fx::deflate_with(fx::image_data(64, 16, 8, 2, 0, 1), 15, 1);
  std::vector<size_t> cuts;
  for (size_t i = 0; i < 48; ++i) cuts.push_back(1 + i % 3);
  out.push_back(fx::png().ihdr(64, 16, 8, 2).idats(wide, cuts).iend());
  // Length fields a few bytes off with their CRCs left as they were: IHDR
  // two bytes long, a text chunk three short, an IDAT chunk of a run one
  // long; and a bad CRC before a chunk of a private type.
  const bytes rows_stream = fx::deflate_with(rows, 15, 9);
  const bytes ihdr = {0, 0, 0, 40, 0, 0, 0, 6, 8, 0, 0, 0, 0};
  const bytes first_idat(rows_stream.begin(), rows_stream.begin() + 10);
  out.push_back(fx::png()
                    .chunk_with(15, "IHDR", ihdr, fx::chunk_crc("IHDR", ihdr))
                    .chunk_with(uint32_t(body.size() - 3), "tEXt", body, fx::chunk_crc("tEXt", body))
                    .chunk_bad_crc("tEXt", body)
                    .chunk("prvt", fx::str("private"))
                    .chunk_with(11, "IDAT", first_idat, fx::chunk_crc("IDAT", first_idat))
                    .idat(bytes(rows_stream.begin() + 10, rows_stream.end()))
                    .iend());
  // Files that end after the image data: inside the text after it, and
  // inside an animation's last frame.
  bytes cut_text = fx::png().ihdr(40, 6).idat(rows_stream).text("Software", "after").iend();
  cut_text.resize(cut_text.size() - 12 - 6);
  out.push_back(cut_text);
  bytes cut_frames = fx::png()
                         .ihdr(40, 6)
                         .actl(2)
                         .fctl(0, 40, 6)
                         .idat(rows_stream)
                         .fctl(1, 40, 6)
                         .fdats(2, fx::deflate_with(rows, 12, 6), {9, 0})
                         .iend();
  cut_frames.resize(cut_frames.size() - 12 - 5);
  out.push_back(cut_frames);
  // An animation of three frames: the static image is the first, the next
  // is split over three fdAT chunks, the last is too far back for the
  // window its header declares.
  out.push_back(fx::png()
                    .ihdr(40, 6)
                    .actl(3)
                    .fctl(0, 40, 6)
                    .idat(fx::deflate_with(rows, 15, 9))
                    .fctl(1, 40, 6)
                    .fdats(2, fx::deflate_with(rows, 12, 6), {9, 9, 0})
                    .fctl(5, 40, 6)
                    .fdats(6, fx::relabel(fx::deflate_with(rows, 15, 9), 8), {0})
                    .iend());
  // Empty chunks: an empty tEXt and an empty private ancillary chunk, and
  // empty IDAT chunks before, between and after the ones that hold data.
  out.push_back(fx::png()
                    .ihdr(40, 6)
                    .chunk("tEXt", {})
                    .chunk("prVt", {})
                    .idat({})
                    .idats(fx::deflate_with(rows, 15, 9), {20, 0, 0, 15, 0})
                    .idat({})
                    .iend());
  // A length field with the top bit set on an ancillary chunk, and an
  // animation frame behind one on an fdAT chunk.
  const bytes frame = fx::deflate_with(rows, 15, 9);
  bytes fdat{0, 0, 0, 2};
  fdat.insert(fdat.end(), frame.begin(), frame.end());
  out.push_back(fx::png()
                    .ihdr(40, 6)
                    .chunk_with(0x80000000u | uint32_t(body.size()), "tEXt", body,
                                fx::chunk_crc("tEXt", body))
                    .actl(2)
                    .fctl(0, 40, 6)
                    .idat(fx::deflate_with(rows, 15, 9))
                    .fctl(1, 40, 6)
                    .chunk_with(0xfffffff0u, "fdAT", fdat, fx::chunk_crc("fdAT", fdat))
                    .iend());
  return out;
}

} // namespace

int main(int argc, char **argv) {
  if (argc != 3) {
    std::fprintf(stderr, "Usage: %s chunkwarden-dir lensmith-dir\n", argv[0]);
    return 2;
  }
  try {
    const std::vector<bytes> all = seeds();
    for (size_t i = 0; i < all.size(); ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "/seed-%02zu", i);
      // lensmith: once from standard input to standard output, once under
      // another command line (files, -v), and once with a read that fails
      // halfway.
      for (uint8_t choice : {uint8_t(0), uint8_t(1 + i % 7)}) {
        bytes seed{choice};
        seed.insert(seed.end(), all[i].begin(), all[i].end());
        std::snprintf(name, sizeof name, "/seed-%02zu-%x", i, choice);
        fx::write_file(argv[2] + std::string(name), seed);
      }
      const size_t half = all[i].size() / 2;
      bytes failing{uint8_t(0x08 | (i % 8)), uint8_t(half >> 8), uint8_t(half)};
      failing.insert(failing.end(), all[i].begin(), all[i].end());
      std::snprintf(name, sizeof name, "/seed-%02zu-fails", i);
      fx::write_file(argv[2] + std::string(name), failing);
      // Each file once as a plain check, once written under another option
      // set and once in another mode (bits 3-5), written; the animations
      // and the files with empty chunks or a top-bit length in every mode,
      // written with --optimize.  The fuzzer varies the option byte from
      // there.
      std::vector<uint8_t> option_bytes{0, uint8_t(0x80 | (i % 8)),
                                        uint8_t(0x80 | ((i % 7 + 1) << 3) | ((i + 3) % 8))};
      if (i + 3 >= all.size())
        for (uint8_t mode = 0; mode < 8; ++mode)
          for (uint8_t set : {1, 4}) option_bytes.push_back(uint8_t(0x80 | mode << 3 | set));
      for (uint8_t options : option_bytes) {
        bytes seed{options};
        seed.insert(seed.end(), all[i].begin(), all[i].end());
        std::snprintf(name, sizeof name, "/seed-%02zu-%02x", i, options);
        fx::write_file(argv[1] + std::string(name), seed);
      }
      // Two files in one run: the one before this one, then this one.
      const bytes &before = all[(i + all.size() - 1) % all.size()];
      bytes pair{uint8_t(0xc0 | (i % 8)), uint8_t(before.size() >> 8), uint8_t(before.size())};
      pair.insert(pair.end(), before.begin(), before.end());
      pair.insert(pair.end(), all[i].begin(), all[i].end());
      std::snprintf(name, sizeof name, "/seed-%02zu-pair", i);
      fx::write_file(argv[1] + std::string(name), pair);
    }
  } catch (const std::exception &x) {
    std::fprintf(stderr, "%s: %s\n", argv[0], x.what());
    return 1;
  }
  return 0;
}
