// --correct: the programs run on damaged twins of a file made in code give
// back the original bytes, say each change as a repair line, and keep the
// CRC bit; without the option the file is only said to be correctable.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "png_builder.h"
#include "run.h"

using fx::bytes;

namespace {

const std::string program = CHUNKWARDEN_BIN;

// Several IDAT chunks, text with line ends and a 1A byte in it, a
// compressed text, and a palette-free colour image.
bytes original() {
  const bytes image = fx::image_data(40, 30, 8, 2, 0, 1);
  const bytes stream = fx::deflate_with(image, 15, 9);
  return fx::png()
      .ihdr(40, 30, 8, 2, 0)
      .text("Comment", "two lines\r\nof text\nand \x1a a control byte")
      .ztxt("Title", fx::deflate_with(fx::str("a compressed title\n"), 15, 9))
      .idats(stream, {1000, 1000, stream.size()})
      .iend();
}

fx::chunk_at chunk_of(const bytes &png, const std::string &type, int nth = 0) {
  for (const fx::chunk_at &c : fx::chunks_of(png))
    if (c.type == type && nth-- == 0) return c;
  ADD_FAILURE() << "no " << type;
  return {};
}

size_t data_at(const bytes &png, const std::string &type, size_t into, int nth = 0) {
  return chunk_of(png, type, nth).offset + 8 + into;
}

struct damage {
  const char *name;
  std::vector<std::pair<size_t, uint8_t>> xors; // offset, mask
  const char *line;                             // a part of the repair line
};

std::vector<damage> damages(const bytes &png) {
  const size_t idat = data_at(png, "IDAT", 500, 1);
  return {
      {"a bit of the image data", {{idat, 0x08}}, "bit 3 of the byte at offset "},
      {"a byte of the image data", {{idat, 0x5a}}, ": 0x"},
      {"two bits of the image data", {{idat, 0x01}, {idat + 300, 0x40}}, "flipped back"},
      {"a bit of the first IDAT's zlib header", {{data_at(png, "IDAT", 1), 0x04}}, "flipped back"},
      {"a bit of a text", {{data_at(png, "tEXt", 12), 0x02}}, "proven by the CRC and the field rules"},
      {"a bit of a compressed text", {{data_at(png, "zTXt", 10), 0x80}}, "flipped back"},
      {"the D of IDAT", {{chunk_of(png, "IDAT", 2).offset + 5, 0x40}}, "flipped back"},
      {"IHDR's width", {{16 + 2, 0x02}, {16 + 3, 0x28 ^ 0x14}}, "532x30 back to 40x30"},
      {"a bit of IEND's type", {{chunk_of(png, "IEND").offset + 7, 0x01}}, "flipped back"},
  };
}

TEST(Correct, EachDamageGivesBackTheOriginalBytes) {
  const bytes good = original();
  ASSERT_TRUE(fx::libpng_decodes(good));
  const std::string dir = fx::temp_dir();
  for (const damage &d : damages(good)) {
    SCOPED_TRACE(d.name);
    bytes bad = good;
    for (const auto &[at, mask] : d.xors) bad[at] ^= mask;
    const std::string in = dir + "/bad.png";
    const std::string out = dir + "/fixed.png";
    fx::write_file(in, bad);
    std::remove(out.c_str());
    const fx::result r = fx::run({program, "--correct", "-e", "-q", "--report", "--out=" + out, in});
    EXPECT_EQ(r.code, 2) << r.err;
    EXPECT_EQ(r.out, "FILE 02 crc,corrected " + in + "\n");
    EXPECT_NE(r.err.find(d.line), std::string::npos) << r.err;
    ASSERT_TRUE(fx::file_exists(out));
    EXPECT_TRUE(fx::read_file(out) == good);
  }
}

TEST(Correct, WithoutTheOptionTheFileIsCorrectable) {
  const bytes good = original();
  bytes bad = good;
  bad[data_at(good, "IDAT", 500, 1)] ^= 0x08;
  const std::string in = fx::temp_dir() + "/bad.png";
  fx::write_file(in, bad);
  const fx::result r = fx::run({program, "-qq", "--report", in});
  EXPECT_EQ(r.code, 0x12);
  EXPECT_EQ(r.out, "FILE 12 crc,correctable,unreadable " + in + "\n");
  // --fail-on knows both words.
  const fx::result fixed = fx::run({program, "-qq", "--correct", "--fail-on=corrected", in});
  EXPECT_EQ(fixed.code, 200);
}

TEST(Correct, TheListingAndTheJsonRecordSayCorrected) {
  const bytes good = original();
  bytes bad = good;
  const fx::chunk_at text = chunk_of(good, "tEXt");
  bad[text.offset + 8 + 3] ^= 0x10;
  const std::string in = fx::temp_dir() + "/bad.png";
  fx::write_file(in, bad);
  const fx::result list = fx::run({program, "--correct", "--list", in});
  EXPECT_NE(list.out.find("CHUNK " + std::to_string(text.offset) + " tEXt " +
                          std::to_string(text.length) + " corrected kept"),
            std::string::npos)
      << list.out;
  const fx::result json = fx::run({program, "--correct", "--json", "-e", "-q", in});
  EXPECT_NE(json.out.find("{\"kind\":\"repair\",\"file\":\"" + in +
                          "\",\"chunk\":\"tEXt\",\"offset\":" + std::to_string(text.offset) +
                          ",\"fault\":\"bit\""),
            std::string::npos)
      << json.out;
  EXPECT_NE(json.out.find("\"findings\":[\"crc\",\"corrected\"]"), std::string::npos) << json.out;

  // IHDR and the image data both corrected: the streams are corrected
  // first, and each chunk is listed as corrected all the same.
  bytes both = good;
  both[16 + 3] ^= 0x01;                      // IHDR's width
  both[data_at(good, "IDAT", 200, 1)] ^= 0x20; // a bit of the image data
  fx::write_file(in, both);
  const fx::result two = fx::run({program, "--correct", "--list", in});
  EXPECT_NE(two.out.find("CHUNK 8 IHDR 13 corrected kept"), std::string::npos) << two.out;
  EXPECT_NE(two.out.find(" IDAT 1000 corrected kept"), std::string::npos) << two.out;
}

TEST(Correct, ATextModeTransferIsUndone) {
  const bytes good = original();
  const std::string dir = fx::temp_dir();
  const std::string in = dir + "/ascii.png";
  const std::string out = dir + "/back.png";
  fx::write_file(in, fx::every_lf_to_crlf(good));
  const fx::result plain = fx::run({program, in});
  EXPECT_EQ(plain.code, 0x10);
  EXPECT_NE(plain.out.find("not_a_PNG_(signature):_every_LF_made_CR_LF"), std::string::npos)
      << plain.out;
  const fx::result r = fx::run({program, "--correct", "-e", "-q", "--out=" + out, in});
  EXPECT_EQ(r.code, 2) << r.err;
  EXPECT_NE(r.err.find("HEAD: text-mode conversion undone"), std::string::npos) << r.err;
  EXPECT_TRUE(fx::read_file(out) == good);
}

// In place, a correction that only the CRC and the field rules prove
// needs a backup: without one the chunk keeps its bytes and gets their
// CRC, as without --correct.
TEST(Correct, InPlaceAnUncheckedCorrectionNeedsABackup) {
  const bytes good = original();
  bytes bad = good;
  bad[data_at(good, "tEXt", 12)] ^= 0x02;
  const std::string dir = fx::temp_dir();
  const std::string name = dir + "/a.png";
  fx::write_file(name, bad);
  const fx::result r = fx::run({program, "--correct", "-e", "-q", "--in-place", name});
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.err.find("not made in place without --backup"), std::string::npos) << r.err;
  const bytes kept = fx::read_file(name);
  EXPECT_FALSE(kept == good);
  EXPECT_EQ(kept.size(), good.size());

  fx::write_file(name, bad);
  const fx::result backed = fx::run({program, "--correct", "-q", "--in-place", "--backup=.orig", name});
  EXPECT_EQ(backed.code, 2);
  EXPECT_TRUE(fx::read_file(name) == good);
  EXPECT_TRUE(fx::read_file(name + ".orig") == bad);
}

// Sampled flips over the whole file, through the program: every flip of a
// type, data or CRC bit gives the original back, and the code stays below
// 0x10.
TEST(Correct, SampledBitFlipsThroughTheProgram) {
  const bytes good = original();
  const std::string dir = fx::temp_dir();
  std::mt19937 rng(17);
  std::vector<size_t> lengths;
  for (const fx::chunk_at &c : fx::chunks_of(good)) lengths.push_back(c.offset);
  int tried = 0;
  while (tried < 40) {
    const size_t at = 8 + rng() % (good.size() - 8);
    bool length_field = false;
    for (size_t o : lengths) length_field = length_field || (at >= o && at < o + 4);
    if (length_field) continue;
    ++tried;
    bytes bad = good;
    bad[at] ^= uint8_t(1u << (rng() % 8));
    fx::write_file(dir + "/f.png", bad);
    const fx::result r = fx::run({program, "--correct", "-q", "--out=" + dir + "/o.png", dir + "/f.png"});
    EXPECT_EQ(r.code, 2) << "offset " << at;
    EXPECT_TRUE(fx::read_file(dir + "/o.png") == good) << "offset " << at;
  }
}

} // namespace
