// A salvaged copy whose appended blocks span many segments: the same bytes
// with the workers that make them and without, pixels that are the
// original's (or the fill), and a check that fails made good by a copy
// written the other way, whole.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "embedded.h"
#include "run.h"

using embedded::copy_sink;
using embedded::outcome;
using embedded::run_as;
using fx::bytes;

namespace {

constexpr uint32_t width = 700, height = 2400;
constexpr size_t pixel_bytes = size_t(width) * 3;
constexpr size_t mebibyte = size_t(1) << 20;

// RGB pixels that are never the fill (red at least 1), every row
// Sub-filtered: a resynchronisation after the damage brings rows back
// whole.
bytes sub_rows(bytes *pixels) {
  pixels->assign(pixel_bytes * height, 0);
  uint32_t state = 17;
  for (size_t i = 0; i < pixels->size(); ++i) {
    state = state * 1103515245u + 12345u;
    (*pixels)[i] = uint8_t(i % 3 == 0 ? 1 + (state >> 16) % 255 : state >> 16);
  }
  bytes filtered;
  for (uint32_t y = 0; y < height; ++y) {
    filtered.push_back(1);
    const uint8_t *row = pixels->data() + y * pixel_bytes;
    for (size_t i = 0; i < pixel_bytes; ++i) filtered.push_back(uint8_t(row[i] - (i >= 3 ? row[i - 3] : 0)));
  }
  return filtered;
}

struct image {
  bytes pixels;
  bytes stream;
  bytes png;
  std::vector<fx::chunk_at> idat;
};

image make_image() {
  image im;
  im.stream = fx::deflate_with(sub_rows(&im.pixels), 15, 6);
  std::vector<size_t> sizes;
  for (size_t at = 0; at < im.stream.size(); at += 4096) sizes.push_back(4096);
  im.png = fx::png().ihdr(width, height, 8, 2, 0).idats(im.stream, sizes).iend();
  for (const fx::chunk_at &c : fx::chunks_of(im.png))
    if (c.type == "IDAT") im.idat.push_back(c);
  return im;
}

// Bytes zeroed inside an IDAT chunk a sixth of the way in: the copy keeps
// the rows before, and appends five sixths of the image.
bytes zeroed(const image &im) {
  bytes in = im.png;
  const fx::chunk_at &c = im.idat[im.idat.size() / 6];
  for (size_t i = 1500; i < 1800; ++i) in[c.offset + 8 + i] = 0;
  return in;
}

// The file cut a fifth of the way into its image data: the rest is fill.
bytes cut(const image &im) {
  const fx::chunk_at &c = im.idat[im.idat.size() / 5];
  return bytes(im.png.begin(), im.png.begin() + long(c.offset + 8 + 1000));
}

outcome salvage(const bytes &in, run_as as, copy_sink sink = copy_sink::memstream,
                const std::string &out = "") {
  chunkwarden::options opt{};
  opt.errors = 1;
  opt.salvage = chunkwarden::salvage_trusted;
  return embedded::check_in_memory(opt, "in.png", in, out.empty() ? "copy.png" : out.c_str(), sink,
                                   chunkwarden::umask_of_process, as);
}

// The copy's IDAT chunk lengths.
std::vector<uint32_t> idat_lengths(const bytes &png) {
  std::vector<uint32_t> lengths;
  for (const fx::chunk_at &c : fx::chunks_of(png))
    if (c.type == "IDAT") lengths.push_back(c.length);
  return lengths;
}

// Spliced: the file's own compressed bytes first (a copy made through
// libpng's writer begins otherwise), in IDAT chunks of a mebibyte, the
// last one shorter.
void expect_spliced(const bytes &copy, const image &im) {
  const std::vector<uint32_t> lengths = idat_lengths(copy);
  ASSERT_GE(lengths.size(), 1u);
  for (size_t i = 0; i + 1 < lengths.size(); ++i) EXPECT_EQ(lengths[i], mebibyte) << "chunk " << i;
  const fx::chunk_at first = [&] {
    for (const fx::chunk_at &c : fx::chunks_of(copy))
      if (c.type == "IDAT") return c;
    return fx::chunk_at{};
  }();
  EXPECT_TRUE(std::equal(copy.begin() + long(first.offset + 8 + 2),
                         copy.begin() + long(first.offset + 8 + 4096), im.stream.begin() + 2))
      << "the copy does not begin with the file's own compressed bytes";
}

// The copy decodes; its rows before `kept` are the original's, and after
// them every pixel is the original's or the fill; `whole` rows at least
// come back whole after them.
void expect_pixels(const bytes &copy, const image &im, uint32_t kept, uint32_t whole) {
  bytes got;
  ASSERT_TRUE(fx::libpng_pixels(copy, &got)) << "the copy does not decode";
  ASSERT_EQ(got.size(), im.pixels.size());
  EXPECT_TRUE(std::equal(got.begin(), got.begin() + long(kept * pixel_bytes), im.pixels.begin()));
  uint32_t whole_rows = 0;
  for (uint32_t y = kept; y < height; ++y) {
    bool all = true;
    for (size_t x = 0; x < width; ++x) {
      const uint8_t *g = &got[y * pixel_bytes + x * 3], *o = &im.pixels[y * pixel_bytes + x * 3];
      const bool original = g[0] == o[0] && g[1] == o[1] && g[2] == o[2];
      ASSERT_TRUE(original || (g[0] == 0 && g[1] == 0 && g[2] == 0)) << "row " << y << " pixel " << x;
      all = all && original;
    }
    if (all) ++whole_rows;
  }
  EXPECT_GE(whole_rows, whole);
}

// The rows the line counts as recovered.
uint32_t rows_recovered(const outcome &o) {
  const size_t at = o.messages.find("salvage: ");
  unsigned long rows = 0;
  if (at != std::string::npos) std::sscanf(o.messages.c_str() + at, "salvage: %lu of", &rows);
  return uint32_t(rows);
}

} // namespace

// The rows after the damage, recovered and filled, over five segments:
// the same copy with the workers and without, spliced, its pixels the
// original's where shown.
TEST(Splice, ManySegmentsGiveTheSameCopyWithWorkersOrWithout) {
  const image im = make_image();
  struct damage {
    const char *name;
    bytes in;
    uint32_t whole; // rows at least recovered whole after the kept ones
  };
  const damage damages[] = {{"zeroed", zeroed(im), 100}, {"cut", cut(im), 0}};
  for (const damage &d : damages) {
    SCOPED_TRACE(d.name);
    const outcome with = salvage(d.in, {true, 0});
    const outcome without = salvage(d.in, {false, 0});
    ASSERT_TRUE(with.copy_kept) << with.messages;
    ASSERT_TRUE(without.copy_kept) << without.messages;
    EXPECT_NE(with.messages.find(": copy written"), std::string::npos) << with.messages;
    EXPECT_TRUE(with.copy == without.copy) << "the workers changed the copy's bytes";
    EXPECT_EQ(with.messages, without.messages);
    expect_spliced(with.copy, im);
    const uint32_t kept = rows_recovered(with);
    EXPECT_GT(kept, height / 8) << with.messages;
    EXPECT_LT(kept, height / 4) << with.messages;
    expect_pixels(with.copy, im, kept, d.whole);
    // Again: every run the same bytes.
    EXPECT_TRUE(salvage(d.in, {true, 0}).copy == with.copy);
  }
}

// A segment's check that fails, the first (before any appended block is
// written) or a later one (after some are): what was written is cut away,
// and the copy is made again through the writer, whole, with the same
// pixels, to a file as in memory.
TEST(Splice, AFailedCheckLeavesAWholeCopyMadeTheOtherWay) {
  const image im = make_image();
  const bytes in = zeroed(im);
  const outcome spliced = salvage(in, {true, 0});
  ASSERT_TRUE(spliced.copy_kept) << spliced.messages;
  bytes want;
  ASSERT_TRUE(fx::libpng_pixels(spliced.copy, &want));
  const std::string dir = fx::temp_dir();
  for (uint32_t fault : {1u, 3u})
    for (copy_sink sink : {copy_sink::memstream, copy_sink::file})
      for (bool threads : {true, false}) {
        SCOPED_TRACE("segment " + std::to_string(fault) + (sink == copy_sink::file ? ", file" : ", memory") +
                     (threads ? ", workers" : ", in line"));
        const outcome o = salvage(in, {threads, fault}, sink, sink == copy_sink::file ? dir + "/out.png" : "");
        ASSERT_TRUE(o.copy_kept) << o.messages;
        EXPECT_EQ(o.messages, spliced.messages);
        bytes got;
        ASSERT_TRUE(fx::libpng_pixels(o.copy, &got)) << "the copy is not whole";
        EXPECT_TRUE(got == want) << "the copy made the other way shows other pixels";
        // Through libpng's writer: its own chunks, none of a mebibyte.
        for (uint32_t length : idat_lengths(o.copy)) EXPECT_LT(length, mebibyte);
      }
}
