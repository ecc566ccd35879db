// Exact corrections by the CRC syndrome: every flipped bit of a file's
// chunks found and flipped back where a check proves it, a changed byte,
// two bits in the image data, damaged chunks of one IDAT run together, an
// IHDR whose width was changed, and the chunks that must be left alone.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <zlib.h>

#include "arith/crc_syndrome.h"
#include "correct/correct.h"
#include "correct/inner.h"
#include "png_builder.h"

using namespace chunkwarden;

using fx::bytes;

namespace {

// The syndrome of a chunk held as type + data + stored CRC.
uint32_t syndrome_of(const bytes &chunk) {
  const size_t covered = chunk.size() - 4;
  const uint32_t computed = uint32_t(crc32(0, chunk.data(), uInt(covered)));
  return fx::get32(chunk, covered) ^ computed;
}

bytes random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  bytes b(n);
  for (auto &x : b) x = uint8_t(rng());
  return b;
}

// type + data + CRC, the CRC right.
bytes sealed(size_t data_length, uint32_t seed) {
  bytes chunk = fx::str("prVt");
  const bytes data = random_bytes(data_length, seed);
  chunk.insert(chunk.end(), data.begin(), data.end());
  fx::put32(chunk, uint32_t(crc32(0, chunk.data(), uInt(chunk.size()))));
  return chunk;
}

TEST(CrcSyndrome, EveryBitFlipIsFoundWhereItIs) {
  for (size_t length : {0u, 1u, 13u, 300u}) {
    const bytes good = sealed(length, uint32_t(length));
    for (size_t at = 0; at < good.size(); ++at) {
      for (int bit = 0; bit < 8; ++bit) {
        bytes bad = good;
        bad[at] ^= uint8_t(1u << bit);
        crc_flip found[4];
        const size_t n = crc_byte_errors(syndrome_of(bad), length + 4, found, 4);
        ASSERT_GE(n, 1u) << length << " " << at << " " << bit;
        bool exact = false;
        for (size_t i = 0; i < n && i < 4; ++i)
          exact = exact || (found[i].at == at && found[i].mask == (1u << bit));
        EXPECT_TRUE(exact) << "length " << length << " byte " << at << " bit " << bit;
        // A single bit has a syndrome of its own: no other single bit.
        size_t single = 0;
        for (size_t i = 0; i < n && i < 4; ++i) single += crc_mask_bits(found[i].mask) == 1;
        EXPECT_EQ(single, 1u);
      }
    }
  }
}

TEST(CrcSyndrome, ByteChangesAndBitPairsAreFound) {
  const bytes good = sealed(2000, 7);
  std::mt19937 rng(3);
  for (int trial = 0; trial < 50; ++trial) {
    bytes bad = good;
    const size_t at = rng() % good.size();
    const uint8_t mask = uint8_t(1 + rng() % 255);
    bad[at] ^= mask;
    crc_flip found[8];
    const size_t n = crc_byte_errors(syndrome_of(bad), 2004, found, 8);
    ASSERT_EQ(n, 1u) << "at " << at;
    EXPECT_EQ(found[0].at, at);
    EXPECT_EQ(found[0].mask, mask);

    bytes two = good;
    const size_t p = rng() % (good.size() * 8);
    size_t q = rng() % (good.size() * 8);
    if (q / 8 == p / 8) q = (q + 8 * 9) % (good.size() * 8);
    two[p / 8] ^= uint8_t(1u << (p % 8));
    two[q / 8] ^= uint8_t(1u << (q % 8));
    crc_flip pairs[16];
    const size_t m = crc_bit_pairs(syndrome_of(two), 2004, pairs, 8);
    ASSERT_GE(m, 1u);
    bool exact = false;
    for (size_t i = 0; i < m && i < 8; ++i) {
      const size_t a = pairs[2 * i].at * 8 + size_t(__builtin_ctz(pairs[2 * i].mask));
      const size_t b = pairs[2 * i + 1].at * 8 + size_t(__builtin_ctz(pairs[2 * i + 1].mask));
      exact = exact || (a == std::min(p, q) && b == std::max(p, q));
    }
    EXPECT_TRUE(exact);
  }
}

// A file with something of each kind: IHDR, PLTE-free grey image data in
// three IDAT chunks, a text chunk, a compressed text chunk, IEND.
bytes sample_file() {
  const bytes image = fx::image_data(37, 21, 8, 0, 0, 1);
  const bytes stream = fx::deflate_with(image, 15, 9);
  return fx::png()
      .ihdr(37, 21, 8, 0, 0)
      .text("Comment", "a short text")
      .ztxt("Title", fx::deflate_with(fx::str("compressed text, compressed text"), 15, 9))
      .idats(stream, {stream.size() / 3, stream.size() / 3, stream.size()})
      .iend();
}

// Whether the flip at `at` lies in a length field: those are the reader's
// to repair, by the CRC at another length.
bool in_length_field(const bytes &png, size_t at) {
  for (const fx::chunk_at &c : fx::chunks_of(png))
    if (at >= c.offset && at < c.offset + 4) return true;
  return false;
}

bool in_stored_crc(const bytes &png, size_t at) {
  for (const fx::chunk_at &c : fx::chunks_of(png))
    if (at >= c.offset + 8 + c.length && at < c.offset + 12 + c.length) return true;
  return false;
}

TEST(CorrectStream, EveryFlippedBitOfTypeAndDataComesBack) {
  const bytes good = sample_file();
  size_t corrected = 0;
  for (size_t at = 8; at < good.size(); ++at) {
    if (in_length_field(good, at)) continue;
    for (int bit = 0; bit < 8; ++bit) {
      bytes bad = good;
      bad[at] ^= uint8_t(1u << bit);
      correct_result result;
      correct_stream(bad.data(), bad.size(), &result);
      if (in_stored_crc(good, at)) {
        // A plain CRC error: left to the reader, which writes the CRC of
        // the data, and that is the original.
        EXPECT_TRUE(result.corrections.empty()) << at;
        continue;
      }
      ASSERT_EQ(result.corrections.size(), 1u) << "byte " << at << " bit " << bit;
      EXPECT_EQ(result.corrections[0].kind, CORRECTION_BIT);
      EXPECT_EQ(result.corrections[0].patches[0].offset, int64_t(at));
      EXPECT_TRUE(bad == good) << "byte " << at << " bit " << bit;
      ++corrected;
    }
  }
  EXPECT_GT(corrected, 8 * 500u);
}

TEST(CorrectStream, ChangedBytesAndBitPairsInTheImageData) {
  const bytes good = sample_file();
  const auto chunks = fx::chunks_of(good);
  std::mt19937 rng(11);
  for (const fx::chunk_at &c : chunks) {
    if (c.type != "IDAT" && c.type != "tEXt") continue;
    for (int trial = 0; trial < 20; ++trial) {
      bytes bad = good;
      const size_t at = c.offset + 8 + rng() % c.length;
      bad[at] ^= uint8_t(1 + rng() % 255);
      correct_result result;
      correct_stream(bad.data(), bad.size(), &result);
      EXPECT_TRUE(bad == good) << c.type << " byte " << at;
    }
    if (c.type != "IDAT") continue;
    for (int trial = 0; trial < 20; ++trial) {
      bytes bad = good;
      const size_t p = (c.offset + 8) * 8 + rng() % (c.length * 8);
      const size_t q = (c.offset + 8) * 8 + rng() % (c.length * 8);
      if (p / 8 == q / 8) continue;
      bad[p / 8] ^= uint8_t(1u << (p % 8));
      bad[q / 8] ^= uint8_t(1u << (q % 8));
      correct_result result;
      correct_stream(bad.data(), bad.size(), &result);
      EXPECT_TRUE(bad == good) << "bits " << p << " and " << q;
    }
  }
}

TEST(CorrectStream, DamagedChunksOfOneRunAreCorrectedTogether) {
  const bytes good = sample_file();
  std::vector<fx::chunk_at> idat;
  for (const fx::chunk_at &c : fx::chunks_of(good))
    if (c.type == "IDAT") idat.push_back(c);
  ASSERT_EQ(idat.size(), 3u);
  bytes bad = good;
  bad[idat[0].offset + 8 + idat[0].length / 2] ^= 0x10;
  bad[idat[2].offset + 8 + 5] ^= 0x01;
  correct_result result;
  correct_stream(bad.data(), bad.size(), &result);
  EXPECT_EQ(result.corrections.size(), 2u);
  EXPECT_TRUE(bad == good);
}

TEST(CorrectStream, AnIhdrWidthChangedIsSolvedFromTheImageSize) {
  const bytes good = sample_file();
  for (uint32_t width : {36u, 1037u, 0x01000025u}) {
    bytes bad = good;
    bad[16] = uint8_t(width >> 24);
    bad[17] = uint8_t(width >> 16);
    bad[18] = uint8_t(width >> 8);
    bad[19] = uint8_t(width);
    correct_result result;
    correct_stream(bad.data(), bad.size(), &result);
    ASSERT_EQ(result.corrections.size(), 1u) << width;
    EXPECT_TRUE(bad == good) << width;
  }
  // Interlaced: the height changed instead.
  const bytes image = fx::image_data(37, 21, 8, 2, 1, 1);
  const bytes laced = fx::png().ihdr(37, 21, 8, 2, 1).idat(fx::deflate_with(image, 15, 9)).iend();
  bytes bad = laced;
  bad[22] = 1; // 21 made 288: four bits in two bytes
  bad[23] = 0x20;
  correct_result result;
  correct_stream(bad.data(), bad.size(), &result);
  ASSERT_EQ(result.corrections.size(), 1u);
  EXPECT_EQ(result.corrections[0].kind, CORRECTION_SIZE);
  EXPECT_TRUE(bad == laced);
}

// The IHDR's check is the size the image data inflates to, an IDAT chunk
// whose stored CRC is wrong too (and that no bit or byte explains) or not.
TEST(CorrectStream, AnIhdrIsSolvedBesideAnIdatWhoseCrcNothingExplains) {
  const bytes good = sample_file();
  fx::chunk_at idat{};
  for (const fx::chunk_at &c : fx::chunks_of(good))
    if (c.type == "IDAT") idat = c;
  for (uint32_t width : {36u, 1037u}) {
    bytes bad = good;
    bad[16] = uint8_t(width >> 24);
    bad[17] = uint8_t(width >> 16);
    bad[18] = uint8_t(width >> 8);
    bad[19] = uint8_t(width);
    const size_t crc_at = idat.offset + 8 + idat.length;
    for (int i = 0; i < 4; ++i) bad[crc_at + i] ^= uint8_t(0x5a + 17 * i);
    correct_result result;
    correct_stream(bad.data(), bad.size(), &result);
    ASSERT_EQ(result.corrections.size(), 1u) << width;
    EXPECT_EQ(result.corrections[0].chunk_offset, 8) << width;
    for (int i = 0; i < 4; ++i) bad[crc_at + i] ^= uint8_t(0x5a + 17 * i);
    EXPECT_TRUE(bad == good) << width;
  }
}

// A chunk whose stored CRC is simply wrong keeps its data where a check
// inside it holds; a text chunk is changed only at the odds the rule
// allows.
TEST(CorrectStream, AWrongStoredCrcLeavesCheckedDataAsItIs) {
  const bytes good = sample_file();
  std::mt19937 rng(5);
  size_t changed_text = 0;
  const int trials = 2000;
  for (const fx::chunk_at &c : fx::chunks_of(good)) {
    for (int trial = 0; trial < (c.type == "tEXt" ? trials : 50); ++trial) {
      bytes bad = good;
      const uint32_t crc = uint32_t(rng());
      for (int i = 0; i < 4; ++i) bad[c.offset + 8 + c.length + i] = uint8_t(crc >> (24 - 8 * i));
      bytes before = bad;
      correct_result result;
      correct_stream(bad.data(), bad.size(), &result);
      if (c.type == "tEXt") {
        changed_text += bad != before;
        continue;
      }
      EXPECT_TRUE(bad == before) << c.type;
    }
  }
  // About 8 * 30 / 2^32 of them have a one-bit explanation at all.
  EXPECT_EQ(changed_text, 0u);
}

TEST(CorrectStream, AnIdatTypeFlipThatStopsTheReaderIsFound) {
  const bytes good = sample_file();
  for (const fx::chunk_at &c : fx::chunks_of(good)) {
    for (int bit = 0; bit < 8; ++bit) {
      bytes bad = good;
      bad[c.offset + 5] ^= uint8_t(1u << bit);
      correct_result result;
      correct_stream(bad.data(), bad.size(), &result);
      EXPECT_TRUE(bad == good) << c.type << " bit " << bit;
    }
  }
}

TEST(InnerChecks, TheImageSizeOfAnIhdrIsTheFilteredSize) {
  struct shape {
    uint32_t w, h;
    int depth, color, interlace;
  };
  for (const shape &s : {shape{1, 1, 1, 0, 0}, shape{37, 21, 8, 2, 1}, shape{5, 9, 4, 3, 1},
                         shape{300, 2, 16, 6, 0}, shape{3, 3, 2, 0, 1}}) {
    const bytes png = fx::png().ihdr(s.w, s.h, s.depth, s.color, s.interlace).iend();
    EXPECT_EQ(ihdr_image_bytes(png.data() + 16),
              fx::image_size(s.w, s.h, s.depth, s.color, s.interlace));
  }
}

} // namespace

namespace {

// An animation: a flipped bit in a frame's fdAT data is found by the
// frame's own stream, after its sequence numbers; one in a sequence number
// or a frame control chunk is taken by the odds and the field rules.
TEST(CorrectStream, FlippedBitsInAnAnimationComeBack) {
  const bytes image = fx::image_data(20, 10, 8, 0, 0, 1);
  const bytes stream = fx::deflate_with(image, 15, 9);
  const bytes frame = fx::deflate_with(fx::image_data(20, 10, 8, 0, 0, 2), 15, 9);
  const bytes good = fx::png()
                         .ihdr(20, 10)
                         .actl(2)
                         .fctl(0, 20, 10)
                         .idat(stream)
                         .fctl(1, 20, 10)
                         .fdats(2, frame, {frame.size() / 2, frame.size()})
                         .iend();
  std::mt19937 rng(23);
  size_t tried = 0;
  for (const fx::chunk_at &c : fx::chunks_of(good)) {
    if (c.type != "fdAT" && c.type != "fcTL") continue;
    for (int trial = 0; trial < 40; ++trial, ++tried) {
      bytes bad = good;
      const size_t at = c.offset + 8 + rng() % c.length;
      bad[at] ^= uint8_t(1u << (rng() % 8));
      correct_result result;
      correct_stream(bad.data(), bad.size(), &result);
      EXPECT_TRUE(bad == good) << c.type << " byte " << at;
    }
  }
  EXPECT_EQ(tried, 4u * 40u); // two frame controls, two fdAT chunks
}

} // namespace
