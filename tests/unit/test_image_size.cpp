// IHDR checks and the inflated size of the image data they imply.
#include <gtest/gtest.h>

#include <csetjmp>
#include <cstring>
#include <string>

#include "chunks/ihdr.h"
#include "feed/control.h"
#include "ground/chunk.h"
#include "ground/codes.h"
#include "ground/file.h"
#include "ground/global.h"
#include "ground/idat_record.h"
#include "io/byteio.h"
#include "io/file.h"
#include "png_builder.h"

using namespace chunkwarden;

// 128-bit arithmetic for the reference sizes, a GCC and clang extension.
__extension__ typedef unsigned __int128 u128;

namespace {

// The tables below fill this by position, so the field order matters: {10, 10, 8, 2, 0, 0, 1} is a
// 10x10 image of depth 8 and colour type 2, interlaced.
struct ihdr {
  uint32_t width, height;
  uint8_t depth, color, compression, filter, interlace;
};

struct image_size_fixture : testing::Test {
  global g{};
  file f{};
  void load(const ihdr &h) {
    // Clears what the case before left behind, such as its status and digits. It also wipes the
    // pointers, so they are set after it.
    memset(&f, 0, sizeof f);
    f.global = &g;
    f.file_name = "a.png";
    f.window.type = 0x49484452; // IHDR: no chunk record yet, the header window's type
    f.ihdr.width = h.width;
    f.ihdr.height = h.height;
    f.ihdr.bit_depth = h.depth;
    f.ihdr.color_type = h.color;
    f.ihdr.compression_method = h.compression;
    f.ihdr.filter_method = h.filter;
    f.ihdr.interlace_method = h.interlace;
    // With -1 the loop in size() doesn't run and gives 0, a size no case expects, so a digit count
    // that was never stored fails the comparison.
    f.ihdr.image_digits = -1;
  }
  // The digits hold 16 bits each, the lowest first, so the value is built from the top one down:
  // 131072 is {0, 2}, read as 2 << 16 | 0.
  u128 size() const {
    u128 v = 0;
    for (int i = f.ihdr.image_digits; i-- > 0;) v = (v << 16) | f.ihdr.image_bytes[i];
    return v;
  }
  // Runs calc_image_size; the kind of the stop, or 0 when it returned.
  int calc() {
    // The jump target must be set before the call, and this frame must still be live when the stop
    // jumps back. setjmp then returns a second time, with the nonzero kind, and the call is
    // skipped.
    int kind = setjmp(f.unwind.jmpbuf);
    if (kind == 0) calc_image_size(&f);
    return kind;
  }
};

// Adam7 done the plain way, in 128 bits.
u128 reference_size(uint32_t w, uint32_t h, unsigned bpp, bool interlaced) {
  // A row is one filter byte plus its pixels rounded up to whole bytes: 3 columns at 1 bit take 2
  // bytes. A pass without columns has no rows at all, so it must not count filter bytes.
  auto rows = [&](uint64_t columns, uint64_t count) -> u128 {
    if (columns == 0) return 0;
    return static_cast<u128>((columns * bpp + 7) / 8 + 1) * count;
  };
  if (!interlaced) return rows(w, h);
  // First column and row of each pass, and the steps between them. A 3x3 image at 1 bit gives 2,
  // 0, 0, 2, 2, 4 and 2 bytes, 12 in all. The sums that use these tables round up, so a pass
  // starting outside the image counts 0.
  const uint32_t x0[] = {0, 4, 0, 2, 0, 1, 0}, dx[] = {8, 8, 4, 4, 2, 2, 1};
  const uint32_t y0[] = {0, 0, 4, 0, 2, 0, 1}, dy[] = {8, 8, 8, 4, 4, 2, 2};
  u128 total = 0;
  for (int p = 0; p < 7; ++p)
    total += rows((uint64_t{w} + dx[p] - 1 - x0[p]) / dx[p], (uint64_t{h} + dy[p] - 1 - y0[p]) / dy[p]);
  return total;
}

} // namespace

TEST_F(image_size_fixture, KnownSizes) {
  const struct {
    ihdr h;
    uint64_t bytes;
  } cases[] = {
      {{1, 1, 1, 0, 0, 0, 0}, 2},
      {{10, 10, 8, 2, 0, 0, 0}, 310},
      {{10, 10, 8, 2, 0, 0, 1}, 320},
      {{8, 8, 8, 0, 0, 0, 0}, 72},
      {{8, 8, 8, 0, 0, 0, 1}, 79},
      {{1, 1, 8, 0, 0, 0, 1}, 2},
      {{3, 3, 1, 0, 0, 0, 0}, 6},
      {{3, 3, 1, 0, 0, 0, 1}, 12},
      {{1, 65536, 8, 0, 0, 0, 0}, 131072},
      {{1, 1, 16, 6, 0, 0, 0}, 9},
      {{2, 0x10000, 16, 6, 0, 0, 1}, 9 * 65536 + 17 * 32768}, // 9-byte rows, 17 in pass 7
  };
  for (const auto &tc : cases) {
    load(tc.h);
    ASSERT_EQ(calc(), 0);
    EXPECT_EQ(size(), tc.bytes) << tc.h.width << "x" << tc.h.height;
  }
}

// Every colour type and depth over a grid of small sizes, against the
// fixture builder's own count of the filtered bytes.
TEST_F(image_size_fixture, MatchesBuilderForAllFormats) {
  const struct {
    uint8_t color, depth;
  } formats[] = {{0, 1}, {0, 2}, {0, 4}, {0, 8}, {0, 16}, {2, 8}, {2, 16}, {3, 1},
                 {3, 2}, {3, 4}, {3, 8}, {4, 8}, {4, 16}, {6, 8}, {6, 16}};
  // Widths up to 17 take 1-bit rows across two byte boundaries, and heights up to 10 go past one
  // 8-row Adam7 cell. The smallest sizes leave some passes empty.
  for (const auto &fmt : formats)
    for (uint32_t w = 1; w <= 17; ++w)
      for (uint32_t h = 1; h <= 10; ++h)
        for (uint8_t il = 0; il <= 1; ++il) {
          load({w, h, fmt.depth, fmt.color, 0, 0, il});
          ASSERT_EQ(calc(), 0);
          ASSERT_EQ(size(), fx::image_size(w, h, fmt.depth, fmt.color, il))
              << w << "x" << h << " colour " << int(fmt.color) << " depth " << int(fmt.depth)
              << " interlace " << int(il);
        }
}

// Sizes beyond 64 bits: the largest headers PNG allows.
TEST_F(image_size_fixture, LargestImagesNeedFiveDigits) {
  const struct {
    uint32_t w, h;
    uint8_t depth, color, interlace;
    // Bits per pixel, the depth times the channels of the colour type: 16 bits in four channels
    // are 64.
    unsigned bpp;
  } cases[] = {
      {0x7fffffff, 0x7fffffff, 16, 6, 0, 64},
      {0x7fffffff, 0x7fffffff, 16, 6, 1, 64},
      {0x7fffffff, 0x7fffffff, 1, 0, 1, 1},
      {0x7fffffff, 0x10000, 16, 2, 0, 48},
      {0x10000, 0x7fffffff, 8, 4, 1, 16},
  };
  for (const auto &tc : cases) {
    load({tc.w, tc.h, tc.depth, tc.color, 0, 0, tc.interlace});
    ASSERT_EQ(calc(), 0);
    EXPECT_TRUE(size() == reference_size(tc.w, tc.h, tc.bpp, tc.interlace != 0))
        << tc.w << "x" << tc.h << " bpp " << tc.bpp;
  }
  // Each row takes 0x7fffffff * 8 + 1 bytes, just under 2^34, and there are almost 2^31 rows. The
  // total lies between 2^64 and 2^65, one digit more than four 16-bit digits can hold.
  load({0x7fffffff, 0x7fffffff, 16, 6, 0, 0, 0});
  calc();
  EXPECT_EQ(f.ihdr.image_digits, 5);
}

// The first bad field in the fixed order is the one reported, through the
// ERR line of an INVALID stop.
TEST_F(image_size_fixture, InvalidFieldsStopInOrder) {
  // Rows with several bad fields pin the order: {0, 0, 8, 255, 1, 1, 2} must name the colour type,
  // not the width. The width rows 0 and 0x80000000 lie just outside the accepted range, 1 to
  // 0x7fffffff.
  const struct {
    ihdr h;
    const char *message;
  } cases[] = {
      {{1, 1, 16, 3, 0, 0, 0}, "IHDR:_bit_depth"},
      {{1, 1, 3, 1, 0, 0, 0}, "IHDR:_colour_type"},
      {{1, 1, 8, 5, 0, 0, 0}, "IHDR:_colour_type"},
      {{1, 1, 8, 7, 0, 0, 0}, "IHDR:_colour_type"},
      {{0, 0, 8, 255, 1, 1, 2}, "IHDR:_colour_type"},
      {{1, 1, 4, 2, 0, 0, 0}, "IHDR:_bit_depth"},
      {{1, 1, 1, 4, 0, 0, 0}, "IHDR:_bit_depth"},
      {{1, 1, 2, 6, 0, 0, 0}, "IHDR:_bit_depth"},
      {{1, 1, 0, 0, 0, 0, 0}, "IHDR:_bit_depth"},
      {{1, 1, 32, 0, 0, 0, 0}, "IHDR:_bit_depth"},
      {{0, 1, 8, 0, 0, 0, 0}, "IHDR:_width"},
      {{0x80000000, 1, 8, 0, 0, 0, 0}, "IHDR:_width"},
      {{0, 1, 8, 0, 1, 0, 0}, "IHDR:_width"},
      {{1, 0, 8, 0, 0, 0, 0}, "IHDR:_height"},
      {{1, 0xffffffff, 8, 0, 0, 0, 0}, "IHDR:_height"},
      {{1, 1, 8, 0, 1, 1, 2}, "IHDR:_compression_method"},
      {{1, 1, 8, 0, 0, 1, 2}, "IHDR:_filter_method"},
      {{1, 1, 8, 0, 0, 0, 2}, "IHDR:_interlace_method"},
  };
  // The wording of strerror differs between C libraries, so it is fetched here. Spaces become
  // underscores because they separate the fields of the ERR line.
  std::string no_error = strerror(0);
  for (char &c : no_error)
    if (c == ' ') c = '_';
  for (const auto &tc : cases) {
    load(tc.h);
    // Text still buffered from earlier output would otherwise land in the capture and break the
    // exact comparison.
    fflush(stdout);
    testing::internal::CaptureStdout();
    const int kind = calc();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(kind, INVALID) << tc.message;
    EXPECT_EQ(out, "IHDR ERR 00 invalid " + no_error + " " + no_error + " " + tc.message + " a.png\n");
    EXPECT_EQ(f.status_code, FILE_ERROR);
  }
}
