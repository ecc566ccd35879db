// Files that end early, the commonest cut of all (a download stopped a
// few bytes short), and a bad CRC before a chunk of a private type: what
// can be repaired is, and what cannot stays unreadable.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "png_builder.h"
#include "run.h"
#include "sweep.h"

using fx::bytes;

namespace {

const std::string program = CHUNKWARDEN_BIN;

std::vector<std::string> types_of(const bytes &png) {
  std::vector<std::string> types;
  for (size_t at = 8; at + 12 <= png.size(); at += 12 + fx::get32(png, at))
    types.emplace_back(png.begin() + long(at + 4), png.begin() + long(at + 8));
  return types;
}

// Where the image data's zlib stream ends in the file: the offset just
// after its last byte.
size_t stream_end(const bytes &png, size_t stream_size) {
  size_t left = stream_size;
  for (size_t at = 8; at + 12 <= png.size(); at += 12 + fx::get32(png, at)) {
    const uint32_t length = fx::get32(png, at);
    if (std::string(png.begin() + long(at + 4), png.begin() + long(at + 8)) != "IDAT") continue;
    if (length >= left) return at + 8 + left;
    left -= length;
  }
  ADD_FAILURE() << "no end of the image stream";
  return 0;
}

struct cut_run {
  std::vector<std::string> file_lines; // status and findings, one per cut
  std::vector<bytes> copies;           // empty where none was written
  std::string err;
};

// Runs the program once over every cut, each to its own copy.
cut_run run_cuts(const bytes &png, const std::vector<size_t> &lengths,
                 const std::vector<std::string> &options = {}) {
  const std::string dir = fx::memory_temp_dir();
  std::vector<std::string> argv = {program, "-q", "--report"};
  argv.insert(argv.end(), options.begin(), options.end());
  for (size_t i = 0; i < lengths.size(); ++i) {
    const std::string in = dir + "/cut" + std::to_string(i) + ".png";
    fx::write_file(in, bytes(png.begin(), png.begin() + long(lengths[i])));
    argv.push_back("--out=" + in + ".out");
    argv.push_back(in);
  }
  const fx::result r = fx::run(argv);
  cut_run out;
  out.err = r.err;
  size_t start = 0;
  for (size_t nl; (nl = r.out.find('\n', start)) != std::string::npos; start = nl + 1) {
    const std::string line = r.out.substr(start, nl - start);
    if (line.compare(0, 5, "FILE ") == 0) out.file_lines.push_back(line.substr(5, line.rfind(' ') - 5));
  }
  EXPECT_EQ(out.file_lines.size(), lengths.size()) << r.out;
  for (size_t i = 0; i < lengths.size(); ++i) {
    const std::string copy = dir + "/cut" + std::to_string(i) + ".png.out";
    out.copies.push_back(fx::file_exists(copy) ? fx::read_file(copy) : bytes{});
  }
  return out;
}

// Every length from `from` to `to`; under a wrapper (valgrind), every
// seventh, and the last.
std::vector<size_t> every_length(size_t from, size_t to) {
  const size_t step = fx::wrapped_run() ? 7 : 1;
  std::vector<size_t> lengths;
  for (size_t n = from; n < to; n += step) lengths.push_back(n);
  if (lengths.back() != to - 1) lengths.push_back(to - 1);
  return lengths;
}

TEST(CutFiles, EveryCutAfterTheImageStreamGivesTheWholeImage) {
  const bytes stream = fx::deflate_with(fx::image_data(40, 30), 15, 6);
  const bytes palette_stream = fx::deflate_with(fx::image_data(16, 16, 8, 3));
  struct fixture {
    const char *name;
    bytes png;
    size_t stream_size;
  } fixtures[] = {
      {"text after the image data",
       fx::png().ihdr(40, 30).text("Title", "before").idats(stream, {300, 300, 0})
           .text("Software", "after the image data").iend(),
       stream.size()},
      // The stream ends inside the last IDAT chunk, which holds bytes after it.
      {"bytes after the stream", fx::png().ihdr(40, 30).idat(fx::cat(stream, fx::str("after"))).iend(),
       stream.size()},
      {"palette", fx::png().ihdr(16, 16, 8, 3).chunk("PLTE", {0, 0, 0, 255, 255, 255})
                      .idat(palette_stream).iend(),
       palette_stream.size()},
  };
  for (const fixture &f : fixtures) {
    SCOPED_TRACE(f.name);
    bytes pixels;
    ASSERT_TRUE(fx::libpng_pixels(f.png, &pixels));
    const size_t from = stream_end(f.png, f.stream_size);
    const cut_run cuts = run_cuts(f.png, every_length(from, f.png.size()));
    for (size_t i = 0; i < cuts.copies.size(); ++i) {
      SCOPED_TRACE("cut to " + std::to_string(from + i) + " of " + std::to_string(f.png.size()));
      ASSERT_LT(i, cuts.file_lines.size());
      EXPECT_EQ(cuts.file_lines[i].substr(0, 3), "08 ") << cuts.file_lines[i];
      bytes got;
      ASSERT_TRUE(fx::libpng_pixels(cuts.copies[i], &got));
      EXPECT_EQ(got, pixels);
      // Our own IEND closes the copy.
      EXPECT_EQ(types_of(cuts.copies[i]).back(), "IEND");
    }
  }
}

TEST(CutFiles, WhatTheCopyKeepsAndWhatItSays) {
  const bytes stream = fx::deflate_with(fx::image_data(16, 16), 15, 6);
  const bytes png = fx::png().ihdr(16, 16).idat(stream).text("Software", "after").iend();
  const bytes whole = fx::png().ihdr(16, 16).idat(stream).text("Software", "after").iend();
  const bytes without_text = fx::png().ihdr(16, 16).idat(stream).iend();
  const size_t text_end = png.size() - 12;
  struct cut_case {
    const char *name;
    size_t length;
    const char *file_line;
    bytes copy;
  } cases[] = {
      {"no IEND", text_end, "08 truncated", whole},
      {"inside IEND's CRC", png.size() - 2, "08 truncated", whole},
      {"inside the text's CRC", text_end - 1, "08 dropped,truncated", without_text},
      {"after the image data", text_end - 12 - 5 - 1 - 8, "08 truncated", without_text},
  };
  std::vector<size_t> lengths;
  for (const cut_case &c : cases) lengths.push_back(c.length);
  const cut_run cuts = run_cuts(png, lengths, {"-e"});
  for (size_t i = 0; i < lengths.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(cuts.file_lines.at(i), cases[i].file_line);
    EXPECT_EQ(cuts.copies[i], cases[i].copy);
  }
  EXPECT_NE(cuts.err.find("cut2.png: tEXt: skipped: cut short\n"), std::string::npos) << cuts.err;
  EXPECT_NE(cuts.err.find("cut0.png: IEND: supplied: the input ends at offset " +
                          std::to_string(text_end) + "\n"),
            std::string::npos)
      << cuts.err;
}

TEST(CutFiles, CutsInsideTheImageStreamStayUnreadable) {
  const bytes stream = fx::deflate_with(fx::image_data(40, 30), 15, 6);
  const bytes png = fx::png().ihdr(40, 30).idats(stream, {300, 300, 0}).iend();
  const size_t end = stream_end(png, stream.size());
  // Inside the first chunk, at the boundary between two, inside the
  // last one's data, and at its last stream byte.
  const std::vector<size_t> lengths = {8 + 25 + 8 + 100, 8 + 25 + 312, 8 + 25 + 312 + 8 + 310,
                                       end - 1};
  const cut_run cuts = run_cuts(png, lengths);
  for (size_t i = 0; i < lengths.size(); ++i) {
    SCOPED_TRACE(lengths[i]);
    EXPECT_EQ(cuts.file_lines.at(i), "18 truncated,unreadable");
    EXPECT_TRUE(cuts.copies[i].empty());
  }
}

TEST(CutFiles, ACutInsideTheAnimationKeepsTheStaticImage) {
  const bytes image = fx::deflate_with(fx::image_data(16, 16), 15, 6);
  const bytes frame = fx::deflate_with(fx::image_data(16, 16, 8, 0, 0, 0), 15, 6);
  const bytes png = fx::png().ihdr(16, 16).actl(2).fctl(0, 16, 16).idat(image)
                        .fctl(1, 16, 16).fdats(2, frame, {frame.size() / 2, 0}).iend();
  const bytes static_image = fx::png().ihdr(16, 16).idat(image).iend();
  // Inside the frame's second fdAT chunk; inside the fcTL of the frame;
  // inside IEND, after every frame.
  const size_t fdats = 2 * 16 + frame.size(), fctl = 12 + 26;
  const std::vector<size_t> lengths = {png.size() - 12 - 6, png.size() - 12 - fdats - fctl + 10,
                                       png.size() - 3};
  const cut_run cuts = run_cuts(png, lengths, {"-e"});
  EXPECT_EQ(cuts.file_lines.at(0), "08 dropped,truncated");
  EXPECT_EQ(cuts.copies[0], static_image);
  EXPECT_EQ(cuts.file_lines.at(1), "08 dropped,truncated");
  EXPECT_EQ(cuts.copies[1], static_image);
  EXPECT_EQ(cuts.file_lines.at(2), "08 truncated");
  EXPECT_EQ(cuts.copies[2], png);
  EXPECT_NE(cuts.err.find("cut0.png: acTL: skipped: the input ends inside the animation\n"),
            std::string::npos)
      << cuts.err;
}

TEST(CutFiles, InPlaceTheCopyReplacesTheCutFile) {
  const bytes stream = fx::deflate_with(fx::image_data(16, 16), 15, 6);
  const bytes whole = fx::png().ihdr(16, 16).idat(stream).iend();
  const std::string path = fx::temp_dir() + "/cut.png";
  fx::write_file(path, bytes(whole.begin(), whole.end() - 5));
  const fx::result r = fx::run({program, "--in-place", path});
  EXPECT_EQ(r.code, 0x08) << r.err;
  EXPECT_EQ(fx::read_file(path), whole);
}

// A chunk with a bad CRC before a chunk whose type has a lower-case third
// letter: that chunk's own CRC confirms its header, and both are kept.
TEST(CutFiles, ABadCrcBeforeAPrivateChunk) {
  const bytes stream = fx::deflate_with(fx::image_data(16, 16), 15, 6);
  const bytes text = fx::str(std::string("Title\0some text", 15));
  const bytes in = fx::png().ihdr(16, 16).chunk_bad_crc("tEXt", text).chunk("prvt", fx::str("private"))
                       .idat(stream).iend();
  const bytes fixed = fx::png().ihdr(16, 16).chunk("tEXt", text).chunk("prvt", fx::str("private"))
                          .idat(stream).iend();
  const std::string dir = fx::temp_dir();
  fx::write_file(dir + "/in.png", in);
  const fx::result r = fx::run({program, "--out=" + dir + "/out.png", dir + "/in.png"});
  EXPECT_EQ(r.code, 0x02) << r.out << r.err;
  EXPECT_EQ(fx::read_file(dir + "/out.png"), fixed);
}

} // namespace
