// The character classes of arith/ascii.h, held to <cctype> in the C locale
// for every byte, and the printed names that use them, the same under
// another locale.
#include <gtest/gtest.h>

#include <cctype>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "run.h"

#include "arith/ascii.h"
#include "ground/lines.h"

using namespace chunkwarden;

namespace {

// Every byte but NUL through emit_string.
std::string emitted() {
  char text[256];
  for (int b = 1; b < 256; ++b) text[b - 1] = char(b);
  text[255] = '\0';
  char *data = nullptr;
  size_t size = 0;
  FILE *out = open_memstream(&data, &size);
  emit_string(text, out);
  fclose(out);
  std::string s(data, size);
  free(data);
  return s;
}

// The locale of the test, put back when it ends.
struct locale_kept {
  std::string before = setlocale(LC_ALL, nullptr);
  ~locale_kept() { setlocale(LC_ALL, before.c_str()); }
};

} // namespace

TEST(Ascii, EveryByteIsClassedAsTheCLocaleClassesIt) {
  const locale_kept kept;
  ASSERT_NE(setlocale(LC_ALL, "C"), nullptr);
  for (int b = 0; b < 256; ++b) {
    SCOPED_TRACE(b);
    const unsigned char c = static_cast<unsigned char>(b);
    EXPECT_EQ(ascii_is_upper(c), isupper(b) != 0);
    EXPECT_EQ(ascii_is_lower(c), islower(b) != 0);
    EXPECT_EQ(ascii_is_alpha(c), isalpha(b) != 0);
    EXPECT_EQ(ascii_is_digit(c), isdigit(b) != 0);
    EXPECT_EQ(ascii_is_space(c), isspace(b) != 0);
    EXPECT_EQ(ascii_is_graph(c), isgraph(b) != 0);
    EXPECT_EQ(ascii_is_print(c), isprint(b) != 0);
    EXPECT_EQ(ascii_to_lower(c), tolower(b));
    EXPECT_EQ(ascii_to_upper(c), toupper(b));
  }
}

TEST(Ascii, NamesPrintTheSameUnderAnotherLocale) {
  const locale_kept kept;
  ASSERT_NE(setlocale(LC_ALL, "C"), nullptr);
  const std::string in_c = emitted();
  // Graphic bytes as they are, white space as '_', the rest in octal.
  EXPECT_EQ(in_c.substr(0, 4 * 8), "\\001\\002\\003\\004\\005\\006\\007\\010");
  EXPECT_NE(in_c.find("_____\\016"), std::string::npos); // tab to carriage return
  EXPECT_NE(in_c.find("\\037_!\"#"), std::string::npos);
  EXPECT_NE(in_c.find("}~\\177\\200"), std::string::npos);
  EXPECT_NE(in_c.find("\\351"), std::string::npos);
  // A Latin-1 locale is where <cctype> would part from the C locale: 0xE9
  // is a letter there.  Where none is installed, one is made from the
  // system's locale sources when it has them (Debian's locales package).
  const std::string made = fx::temp_dir();
  if (fx::run_tool({"localedef", "-i", "fr_FR", "-f", "ISO-8859-1", made + "/fr_FR.ISO-8859-1"})
          .code == 0)
    setenv("LOCPATH", made.c_str(), 1);
  int others = 0;
  for (const char *name : {"fr_FR.ISO-8859-1", "C.UTF-8", "C.utf8", "en_US.UTF-8"}) {
    if (setlocale(LC_ALL, name) == nullptr) continue;
    ++others;
    EXPECT_EQ(emitted(), in_c) << name;
  }
  unsetenv("LOCPATH");
  if (others == 0) GTEST_SKIP() << "no locale but C to be had";
}
