// Which ancillary chunks each --strip level drops.
#include <gtest/gtest.h>

#include <string>

#include "arith/fill.h"
#include "chunks/dispatch.h"
#include "ground/global.h"
#include "png_builder.h"

using namespace chunkwarden;

namespace {

constexpr unsigned NEVER = 7;

struct strip_case {
  const char *type;
  unsigned dropped_from; // lowest level that drops it; NEVER: no level does
};

const strip_case strip_cases[] = {
    {"tRNS", NEVER},          {"sBIT", NEVER},
    {"fRAc", STRIP_UNUSED},    {"gIFg", STRIP_UNUSED},    {"gIFt", STRIP_UNUSED},
    {"gIFx", STRIP_UNUSED},    {"hIST", STRIP_UNUSED},    {"iTXt", STRIP_UNUSED},
    {"oFFs", STRIP_UNUSED},    {"pCAL", STRIP_UNUSED},    {"pHYs", STRIP_UNUSED},
    {"sCAL", STRIP_UNUSED},    {"sPLT", STRIP_UNUSED},    {"sTER", STRIP_UNUSED},
    {"tEXt", STRIP_UNUSED},    {"tIME", STRIP_UNUSED},    {"zTXt", STRIP_UNUSED},
    {"bKGD", STRIP_TRANSFORM}, {"cHRM", STRIP_COLOR},     {"iCCP", STRIP_COLOR},
    {"gAMA", STRIP_ALL},       {"sRGB", STRIP_ALL},
    // The animation stays at every level, although its letters say unsafe
    // to copy; the HDR and wide-gamut chunks go with the colour chunks.
    {"acTL", NEVER},          {"fcTL", NEVER},          {"fdAT", NEVER},
    {"cICP", STRIP_COLOR},     {"mDCV", STRIP_COLOR},     {"cLLI", STRIP_COLOR},
    {"eXIf", STRIP_UNUSED},    {"fdAt", STRIP_UNUSED},    {"acTl", STRIP_UNUSED},
    // Unlisted ancillary chunks go by their safe-to-copy bit (fourth letter).
    {"prVt", STRIP_UNUSED},    {"prVT", STRIP_UNSAFE},
    // A listed name with one case bit changed is another, unlisted type:
    // the table matches all 32 bits, the reserved bit (third letter) too.
    {"tIMe", STRIP_UNUSED},    {"tEXT", STRIP_UNSAFE},    {"tRNs", STRIP_UNUSED},
    {"gAMa", STRIP_UNUSED},    {"sBiT", STRIP_UNSAFE},
    // Critical chunks, known or not, are never dropped.
    {"IHDR", NEVER},          {"PLTE", NEVER},          {"IDAT", NEVER},
    {"IEND", NEVER},          {"CRIt", NEVER},          {"CRIT", NEVER},
};

} // namespace

TEST(ChunksStrip, EveryTypeAtEveryLevel) {
  global g;
  global_init(&g); // no type named to strip or keep
  for (const strip_case &c : strip_cases) {
    for (unsigned level = STRIP_NONE; level <= STRIP_ALL; ++level) {
      g.opt.strip_level = level;
      EXPECT_EQ(skip_chunk_type(&g, fx::type_code(c.type)), level >= c.dropped_from ? 1 : 0)
          << c.type << " at level " << level;
    }
  }
  global_end(&g);
}
