// What the first bytes of a file that is not a PNG are taken for: the
// edges of each rule, the text rule's above all (where a UTF-8 sequence
// is cut by the end of the bytes looked at, control bytes, the 256-byte
// limit).
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ground/file_kind.h"

using namespace chunkwarden;

namespace {

file_kind of(const std::string &bytes) {
  return file_kind_of(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size());
}

} // namespace

TEST(FileKind, EdgesOfEachRule) {
  const struct {
    const char *name;
    std::string bytes;
    file_kind kind;
  } cases[] = {
      {"GIF of an unknown version", "GIF90a, and text", FILE_KIND_TEXT},
      {"GIF with binary after", std::string("GIF89a\x10\x00\x10\x00", 10), FILE_KIND_GIF},
      {"JPEG SOI without a marker", std::string("\xff\xd8\x00\x00\x00\x00\x00\x00", 8), FILE_KIND_UNKNOWN},
      {"WebP cut before its form", std::string("RIFF\x10\x00\x00\x00WEB", 11), FILE_KIND_UNKNOWN},
      {"BMP cut before its zero words", std::string("BM\x10\x00\x00\x00\x00\x00", 8), FILE_KIND_UNKNOWN},
      {"gzip of another method", std::string("\x1f\x8b\x07\x00\x00\x00\x00\x00", 8), FILE_KIND_UNKNOWN},
      {"HTML in mixed case", "  <HtMl>\n", FILE_KIND_HTML},
      {"a tag that is not html", "<head><title>", FILE_KIND_TEXT},
      {"two-byte sequence cut", "plain text \xc3", FILE_KIND_TEXT},
      {"three-byte sequence cut after two", "plain text \xe2\x82", FILE_KIND_TEXT},
      {"four-byte sequence cut after three", "plain text \xf0\x9f\x98", FILE_KIND_TEXT},
      {"a whole four-byte sequence", "plain text \xf0\x9f\x98\x80.", FILE_KIND_TEXT},
      {"a cut sequence with an ASCII byte in it", "plain text \xe2" "a", FILE_KIND_UNKNOWN},
      {"an overlong form", "plain text \xc0\xaf", FILE_KIND_UNKNOWN},
      {"a lone continuation byte", "plain text \x80 more", FILE_KIND_UNKNOWN},
      {"a surrogate", "plain text \xed\xa0\x80 more", FILE_KIND_UNKNOWN},
      {"an escape", "plain text \x1b[0m", FILE_KIND_UNKNOWN},
      {"a SUB, as in the signature", "plain text \x1a", FILE_KIND_UNKNOWN},
      {"a vertical tab", "plain\vtext", FILE_KIND_UNKNOWN},
      {"DEL", "plain text \x7f", FILE_KIND_UNKNOWN},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(of(c.bytes), c.kind);
  }
}

// Only the first file_kind_head bytes count: a control byte past them
// leaves a text file a text file.
TEST(FileKind, OnlyTheHeadCounts) {
  std::string text(file_kind_head, 'a');
  EXPECT_EQ(of(text + std::string(1, '\0')), FILE_KIND_TEXT);
  text.back() = '\0';
  EXPECT_EQ(of(text), FILE_KIND_UNKNOWN);
}

// Every kind has a name and a text of the one form, and none has either.
TEST(FileKind, NamesAndTexts) {
  EXPECT_EQ(file_kind_name(FILE_KIND_UNKNOWN), nullptr);
  EXPECT_EQ(file_kind_text(FILE_KIND_UNKNOWN), nullptr);
  for (int k = FILE_KIND_UNKNOWN + 1; k < FILE_KIND_COUNT; ++k) {
    const std::string text = file_kind_text(file_kind(k));
    EXPECT_EQ(text.rfind("not a PNG file: it starts like a", 0), 0u) << text;
    EXPECT_NE(std::string(file_kind_name(file_kind(k))), "");
  }
}
