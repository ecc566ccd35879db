// The NDJSON writer: which bytes pass as they are and which are escaped.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "ground/json.h"

using namespace chunkwarden;

namespace {

// The record {"k": text} as written.
std::string record_of(const std::string &text) {
  FILE *out = tmpfile();
  EXPECT_NE(out, nullptr);
  // EXPECT_NE records the failure but carries on, and ASSERT_NE can't be used in a function that
  // returns a value, so the null stream needs its own way out.
  if (out == nullptr) return "";
  json_record r;
  json_begin(&r, out);
  json_string(&r, "k", text.c_str());
  json_end(&r);
  std::string written;
  // A stream open for update needs a reposition between writing and reading; this one also goes
  // back to the first byte.
  rewind(out);
  for (int c; (c = getc(out)) != EOF;) written += static_cast<char>(c);
  fclose(out);
  return written;
}

} // namespace

TEST(JsonWriter, ValidUtf8PassesAndEveryOtherByteIsASurrogate) {
  const struct {
    const char *name;
    std::string in;
    std::string out;
  } cases[] = {
      {"ascii", "plain name.png", "plain name.png"},
      {"escapes", "q\" b\\ n\n t\t", "q\\\" b\\\\ n\\n t\\t"},
      {"controls", std::string("\x01\x1f\x7f", 3), "\\u0001\\u001f\x7f"},
      {"two bytes", "\xc3\xa9", "\xc3\xa9"},
      {"three bytes", "\xe2\x82\xac", "\xe2\x82\xac"},
      {"four bytes", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      {"largest code point", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
      {"latin-1", "\xe9", "\\udce9"},
      {"lone continuation", "\x80", "\\udc80"},
      {"overlong slash", "\xc0\xaf", "\\udcc0\\udcaf"},
      {"overlong three", "\xe0\x80\xaf", "\\udce0\\udc80\\udcaf"},
      {"surrogate", "\xed\xa0\x80", "\\udced\\udca0\\udc80"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", "\\udcf4\\udc90\\udc80\\udc80"},
      {"f5", "\xf5\x80\x80\x80", "\\udcf5\\udc80\\udc80\\udc80"},
      {"cut at the end", "a\xe2\x82", "a\\udce2\\udc82"},
      {"cut, then ascii", "\xf0\x9f\x98z", "\\udcf0\\udc9f\\udc98z"},
      {"ff", "\xff", "\\udcff"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(record_of(c.in), "{\"k\":\"" + c.out + "\"}\n");
  }
}

TEST(JsonWriter, MembersNumbersArraysAndCounts) {
  FILE *out = tmpfile();
  ASSERT_NE(out, nullptr);
  json_record r;
  json_begin(&r, out);
  json_number(&r, "n", -5);
  json_chunk_type(&r, "chunk", 0x49444154);
  // Lowest digit first: 0x12345678, which is 305419896.
  const uarb_digit small[2] = {0x5678, 0x1234};
  json_count(&r, "count", small, 2);
  const uarb_digit zero[1] = {0};
  json_count(&r, "zero", zero, 0);
  // The digit 2 at index 4 weighs 2^64. Such a value is expected as a hex string, without the zero
  // digit on top.
  const uarb_digit large[6] = {1, 0, 0, 0, 2, 0}; // 2^65 + 1: beyond 64 bits
  json_count(&r, "large", large, 6);
  // Carries the comma state from json_array_begin to the strings. It is reused for the second
  // array without a reset here, so the begin call has to set it again.
  bool first;
  json_array_begin(&r, "a", &first);
  json_array_end(&r);
  json_array_begin(&r, "b", &first);
  json_array_string(&r, &first, "x");
  json_array_string(&r, &first, "y");
  json_array_end(&r);
  json_end(&r);
  std::string written;
  rewind(out);
  for (int c; (c = getc(out)) != EOF;) written += static_cast<char>(c);
  fclose(out);
  EXPECT_EQ(written, "{\"n\":-5,\"chunk\":\"IDAT\",\"count\":305419896,\"zero\":0,"
                     "\"large\":\"0x20000000000000001\",\"a\":[],\"b\":[\"x\",\"y\"]}\n");
}
