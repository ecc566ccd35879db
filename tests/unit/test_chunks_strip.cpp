// Which ancillary chunks each --strip level drops.
#include <gtest/gtest.h>

#include <string>

#include "arith/fill.h"
#include "chunks/dispatch.h"
#include "ground/global.h"
#include "png_builder.h"

namespace {

constexpr unsigned NEVER = 7;

struct strip_case {
  const char *type;
  unsigned dropped_from; // lowest level that drops it; NEVER: no level does
};

const strip_case strip_cases[] = {
    {"tRNS", NEVER},          {"sBIT", NEVER},
    {"fRAc", SKIP_UNUSED},    {"gIFg", SKIP_UNUSED},    {"gIFt", SKIP_UNUSED},
    {"gIFx", SKIP_UNUSED},    {"hIST", SKIP_UNUSED},    {"iTXt", SKIP_UNUSED},
    {"oFFs", SKIP_UNUSED},    {"pCAL", SKIP_UNUSED},    {"pHYs", SKIP_UNUSED},
    {"sCAL", SKIP_UNUSED},    {"sPLT", SKIP_UNUSED},    {"sTER", SKIP_UNUSED},
    {"tEXt", SKIP_UNUSED},    {"tIME", SKIP_UNUSED},    {"zTXt", SKIP_UNUSED},
    {"bKGD", SKIP_TRANSFORM}, {"cHRM", SKIP_COLOR},     {"iCCP", SKIP_COLOR},
    {"gAMA", SKIP_ALL},       {"sRGB", SKIP_ALL},
    // Unlisted ancillary chunks go by their safe-to-copy bit (fourth letter).
    {"prVt", SKIP_UNUSED},    {"prVT", SKIP_UNSAFE},
    // A listed name with one case bit changed is another, unlisted type:
    // the table matches all 32 bits, the reserved bit (third letter) too.
    {"tIMe", SKIP_UNUSED},    {"tEXT", SKIP_UNSAFE},    {"tRNs", SKIP_UNUSED},
    {"gAMa", SKIP_UNUSED},    {"sBiT", SKIP_UNSAFE},
    // Critical chunks, known or not, are never dropped.
    {"IHDR", NEVER},          {"PLTE", NEVER},          {"IDAT", NEVER},
    {"IEND", NEVER},          {"CRIt", NEVER},          {"CRIT", NEVER},
};

} // namespace

TEST(ChunksStrip, EveryTypeAtEveryLevel) {
  global g;
  clear(&g, sizeof g);
  for (const strip_case &c : strip_cases) {
    for (unsigned level = SKIP_NONE; level <= SKIP_ALL; ++level) {
      g.skip = level;
      EXPECT_EQ(skip_chunk_type(&g, fx::type_code(c.type)), level >= c.dropped_from ? 1 : 0)
          << c.type << " at level " << level;
    }
  }
}
