// The fill generator, the CRC steps, the chunk type test and the ring read.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <zlib.h>

#include "arith/fill.h"
#include "chunks/chunk_end.h"
#include "ground/global.h"
#include "io/crc.h"

#if __has_include(<valgrind/memcheck.h>)
#include <valgrind/memcheck.h>
#define HAVE_MEMCHECK 1
#endif

using namespace chunkwarden;

namespace {

uint32_t type_of(const char t[5]) {
  return (uint32_t(uint8_t(t[0])) << 24) | (uint32_t(uint8_t(t[1])) << 16) |
         (uint32_t(uint8_t(t[2])) << 8) | uint8_t(t[3]);
}

bool letter(unsigned b) { return (b >= 65 && b <= 90) || (b >= 97 && b <= 122); }

// The rule written byte by byte: letters everywhere, upper case in the
// third position.
int type_valid_by_bytes(uint32_t type) {
  const unsigned b0 = type >> 24, b1 = (type >> 16) & 0xff, b2 = (type >> 8) & 0xff,
                 b3 = type & 0xff;
  return letter(b0) && letter(b1) && b2 >= 65 && b2 <= 90 && letter(b3);
}

// Letters everywhere, in either case.
int type_letters_by_bytes(uint32_t type) {
  return letter(type >> 24) && letter((type >> 16) & 0xff) && letter((type >> 8) & 0xff) &&
         letter(type & 0xff);
}

} // namespace

TEST(Fill, StartsFromTheFixedWords) {
  EXPECT_EQ(fill_start.state[0], 0x12345678u);
  EXPECT_EQ(fill_start.state[1], 0x9abcdef0u);
}

// Every run's generator starts there, whatever an earlier run drew: two
// runs one after the other, or on two threads, fill alike.
TEST(Fill, EachRunHasAGeneratorOfItsOwn) {
  global first;
  global_init(&first);
  const fill_generator after_first = first.fill;
  unsigned char drawn[64];
  clear(&first.fill, drawn, sizeof drawn);
  global second;
  global_init(&second);
  EXPECT_EQ(second.fill.state[0], after_first.state[0]);
  EXPECT_EQ(second.fill.state[1], after_first.state[1]);
  EXPECT_NE(first.fill.state[0], second.fill.state[0]);
  global_end(&second);
  global_end(&first);
}

TEST(Fill, FirstSixteenBytesAndStateAfterwards) {
  uint32_t gen[2] = {0x12345678u, 0x9abcdef0u};
  unsigned char out[16];
  make_random_bytes(gen, out, sizeof out);
  const unsigned char want[16] = {0x4c, 0x7d, 0xaf, 0xfb, 0xfc, 0xc1, 0x68, 0x31,
                                  0xe8, 0xe3, 0xaa, 0x96, 0xce, 0xd8, 0xb9, 0xa6};
  EXPECT_EQ(0, std::memcmp(out, want, sizeof want));
  EXPECT_EQ(gen[1], 0xe8e3aa96u);
  EXPECT_EQ(gen[0], 0xced8b9a6u);
}

TEST(Fill, SplitCallsContinueTheSameSequence) {
  uint32_t one[2] = {0x12345678u, 0x9abcdef0u};
  uint32_t two[2] = {0x12345678u, 0x9abcdef0u};
  unsigned char whole[16], parts[16];
  make_random_bytes(one, whole, 16);
  make_random_bytes(two, parts, 8);
  make_random_bytes(two, parts + 8, 8);
  EXPECT_EQ(0, std::memcmp(whole, parts, 16));
  EXPECT_EQ(one[0], two[0]);
  EXPECT_EQ(one[1], two[1]);
}

// Calls of one byte take the generator a byte at a time; longer ones four
// bytes a step: the sequences must be the same, from every starting state.
TEST(Fill, WideStepsMakeTheBytesOfOneAtATime) {
  // 37 bytes: four steps of eight, one of four and one of one.
  for (uint32_t seed = 0; seed < 64; ++seed) {
    uint32_t whole_gen[2] = {0x12345678u * (seed + 1), 0x9abcdef0u ^ (seed * 0x01010101u)};
    uint32_t bytes_gen[2] = {whole_gen[0], whole_gen[1]};
    unsigned char whole[37], bytes[37];
    make_random_bytes(whole_gen, whole, sizeof whole);
    for (unsigned char &b : bytes) make_random_bytes(bytes_gen, &b, 1);
    EXPECT_EQ(0, std::memcmp(whole, bytes, sizeof whole)) << "seed " << seed;
    EXPECT_EQ(whole_gen[0], bytes_gen[0]);
    EXPECT_EQ(whole_gen[1], bytes_gen[1]);
  }
}

TEST(Fill, ClearOfNothingChangesNothing) {
  fill_generator fill = fill_start;
  unsigned char guard = 0x5a;
  clear(&fill, &guard, 0);
  EXPECT_EQ(guard, 0x5a);
  EXPECT_EQ(fill.state[0], fill_start.state[0]);
  EXPECT_EQ(fill.state[1], fill_start.state[1]);
}

TEST(Fill, ClearDrawsFromTheGeneratorItIsGiven) {
  fill_generator fill = {{0x0badcafeu, 0x5eed0001u}};
  uint32_t copy[2] = {fill.state[0], fill.state[1]};
  unsigned char expected[40], got[40];
  make_random_bytes(copy, expected, sizeof expected);
  clear(&fill, got, sizeof got);
#ifdef HAVE_MEMCHECK
  // clear() marks its noise as never written; this test reads the noise
  // on purpose.
  VALGRIND_MAKE_MEM_DEFINED(got, sizeof got);
#endif
  EXPECT_EQ(0, std::memcmp(expected, got, sizeof got));
  EXPECT_EQ(fill.state[0], copy[0]);
  EXPECT_EQ(fill.state[1], copy[1]);
}

TEST(Fill, ClearLeavesMemoryUnwrittenForValgrind) {
#ifdef HAVE_MEMCHECK
  if (!RUNNING_ON_VALGRIND) GTEST_SKIP() << "only valgrind keeps track of written bytes";
  unsigned char record[24];
  std::memset(record, 0, sizeof record);
  fill_generator fill = fill_start;
  clear(&fill, record, sizeof record);
  // One validity bit per bit of memory, set where the bit is undefined.
  unsigned char vbits[sizeof record];
  ASSERT_EQ(VALGRIND_GET_VBITS(record, vbits, sizeof record), 1u);
  for (unsigned char v : vbits) EXPECT_EQ(v, 0xff);
#else
  GTEST_SKIP() << "built without valgrind's headers";
#endif
}

TEST(Crc, ChunkTypeStates) {
  EXPECT_EQ(crc_init_4(0x49454e44u), 0x51bd9f7du); // IEND
  EXPECT_EQ(crc_init_4(0x49454e44u) ^ 0xffffffffu, 0xae426082u);
  EXPECT_EQ(crc_init_4(0x49484452u), 0x575e51f5u); // IHDR
  EXPECT_EQ(crc_init_4(0x49444154u), 0xca50f9e1u); // IDAT
}

TEST(Crc, RunningValueMatchesZlib) {
  // A tEXt chunk body; the stored CRC covers type and data.
  using namespace std::string_literals;
  const std::string body = "Comment\0made in code, with \xff and \x80 bytes"s;
  ASSERT_EQ(body.size(), 40u);
  uint32_t crc = crc_init_4(0x74455874u);
  for (unsigned char ch : body) crc = crc_one_byte(crc, ch);

  uLong want = crc32(0L, Z_NULL, 0);
  want = crc32(want, reinterpret_cast<const Bytef *>("tEXt"), 4);
  want = crc32(want, reinterpret_cast<const Bytef *>(body.data()), uInt(body.size()));
  EXPECT_EQ(crc ^ 0xffffffffu, uint32_t(want));
}

TEST(Crc, UsesOnlyTheLowEightBitsOfTheByte) {
  for (uint32_t crc : {0xffffffffu, 0x12345678u, 0u}) {
    EXPECT_EQ(crc_one_byte(crc, 0x1ab), crc_one_byte(crc, 0xab));
    EXPECT_EQ(crc_one_byte(crc, 0x7f00), crc_one_byte(crc, 0));
    EXPECT_EQ(crc_one_byte(crc, -1), crc_one_byte(crc, 0xff));
  }
}

TEST(ChunkType, NamedExamples) {
  struct {
    const char *type;
    int valid;
    int letters;
  } cases[] = {
      {"IHDR", 1, 1}, {"IDAT", 1, 1}, {"tEXt", 1, 1}, {"iTXt", 1, 1}, {"zTXt", 1, 1},
      {"abCd", 1, 1}, {"abcd", 0, 1}, {"IHdR", 0, 1}, {"1HDR", 0, 0}, {"I1DR", 0, 0},
      {"IH1R", 0, 0}, {"IHD1", 0, 0}, {"@HDR", 0, 0}, {"[HDR", 0, 0}, {"`HDR", 0, 0},
      {"{HDR", 0, 0}, {"IH@R", 0, 0}, {"IH[R", 0, 0}, {"IH`R", 0, 0}, {"IH{R", 0, 0},
      {"IHD`", 0, 0}, {"IHD{", 0, 0}, {"\xc9HDR", 0, 0}, {"IH\xc4R", 0, 0}, {"IHD\xd2", 0, 0},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(chunk_type_valid(type_of(c.type)), c.valid) << c.type;
    EXPECT_EQ(chunk_type_letters(type_of(c.type)), c.letters) << c.type;
  }
}

TEST(ChunkType, AgreesWithPerByteRuleForEveryByteInEachPosition) {
  const char *bases[] = {"IHDR", "tEXt", "zzZz", "AAAA", "aZZa", "zzzz"};
  for (const char *base : bases) {
    const uint32_t b = type_of(base);
    for (int shift = 0; shift < 32; shift += 8) {
      for (uint32_t v = 0; v < 256; ++v) {
        const uint32_t t = (b & ~(0xffu << shift)) | (v << shift);
        ASSERT_EQ(chunk_type_valid(t), type_valid_by_bytes(t))
            << std::hex << "type 0x" << t;
        ASSERT_EQ(chunk_type_letters(t), type_letters_by_bytes(t))
            << std::hex << "type 0x" << t;
      }
    }
  }
}

TEST(ChunkType, AgreesWithPerByteRuleOnPseudoRandomWords) {
  // Bytes drawn mostly from around the letter ranges, where the borrows
  // between bytes of the word-wide test would show.
  const unsigned edges[] = {0, 63, 64, 65, 66, 89, 90, 91, 95, 96, 97, 98,
                            121, 122, 123, 127, 128, 192, 193, 218, 219, 255};
  uint32_t x = 2463534242u;
  auto next = [&x] { x ^= x << 13; x ^= x >> 17; x ^= x << 5; return x; };
  for (int i = 0; i < 2000000; ++i) {
    uint32_t t = next();
    if (i & 1) {
      uint32_t r = next();
      t = 0;
      for (int k = 0; k < 4; ++k, r >>= 8) t = (t << 8) | edges[r % 22];
    }
    ASSERT_EQ(chunk_type_valid(t), type_valid_by_bytes(t)) << std::hex << "type 0x" << t;
    ASSERT_EQ(chunk_type_letters(t), type_letters_by_bytes(t)) << std::hex << "type 0x" << t;
  }
}

TEST(Ring, Get32WrapsAroundEightBytes) {
  const unsigned char ring[8] = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17};
  EXPECT_EQ(ring_get32(ring, 0), 0x10111213u);
  EXPECT_EQ(ring_get32(ring, 4), 0x14151617u);
  EXPECT_EQ(ring_get32(ring, 5), 0x15161710u);
  EXPECT_EQ(ring_get32(ring, 6), 0x16171011u);
  EXPECT_EQ(ring_get32(ring, 7), 0x17101112u);
  EXPECT_EQ(ring_get32(ring, 14), 0x16171011u);
}
