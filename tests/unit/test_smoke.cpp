/*
 * Checks the builders of test input: a built PNG decodes and a shortened one does not, and
 * relabelling keeps the zlib check bits valid.
 */
#include <gtest/gtest.h>

#include "png_builder.h"

TEST(Builder, SimplePngDecodesWithLibpng) {
  EXPECT_TRUE(fx::libpng_decodes(fx::simple_png()));
  EXPECT_TRUE(fx::libpng_decodes(fx::simple_png(10, 10, 8, 2, 1)));
  fx::bytes broken = fx::simple_png();
  broken.resize(broken.size() - 12);
  EXPECT_FALSE(fx::libpng_decodes(broken));
}

TEST(Builder, RelabelledStreamKeepsConsistentHeader) {
  fx::bytes s = fx::relabel(fx::deflate_with(fx::image_data(64, 64), 15), 8);
  // The upper four bits hold the window bits less 8, so 8 gives 0.
  EXPECT_EQ(s[0] >> 4, 0);
  EXPECT_EQ((s[0] * 256u + s[1]) % 31, 0u);
  EXPECT_NE((fx::break_fcheck(s)[0] * 256u + fx::break_fcheck(s)[1]) % 31, 0u);
}
