/*
 * Checks that both program files exist, without running either; a missing first one still lets the
 * second be checked.
 */
#include <gtest/gtest.h>

#include "run.h"

TEST(Programs, Exist) {
  EXPECT_TRUE(fx::file_exists(CHUNKWARDEN_BIN));
  EXPECT_TRUE(fx::file_exists(LENSMITH_BIN));
}
