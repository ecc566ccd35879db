// A file that is not a PNG: the kinds people take for one say what they
// start like, with -e on a line of their own after the error line, and
// with --json in the ERR record's "looks_like"; the ERR line itself stays
// as it is.  A signature that a text-mode transfer converted keeps its own
// message, and bytes that show no kind plainly get no line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "png_builder.h"
#include "run.h"

using fx::bytes;

namespace {

const std::string program = CHUNKWARDEN_BIN;

bytes image() { return fx::png().ihdr(4, 4).idat(fx::deflate_with(fx::image_data(4, 4), 15, 6)).iend(); }

// The bytes of `text`, NULs included.
bytes raw(const char *text, size_t size) { return bytes(text, text + size); }

// `head` and then enough of a binary body that a file of that kind would have.
bytes with_body(bytes head) {
  for (int i = 0; i < 40; ++i) head.push_back(uint8_t(i * 37 + 1));
  return head;
}

struct kind_case {
  const char *name;
  bytes data;
  const char *looks_like; // the JSON member's value, null for none
  const char *text;       // the -e line after the file's name, null for none
  const char *message;    // the error line's reason, the ERR line's message with '_' for ' '
};

std::vector<kind_case> cases() {
  const char *signature = "not a PNG (signature)";
  bytes damaged = image();
  damaged[1] = 'Q'; // "\x89QNG": a PNG with a damaged signature is no other kind
  bytes utf8 = fx::str("Caf\xc3\xa9 au lait, \xe2\x82\xac 3\r\n\tna\xc3\xafve\n");
  bytes cut = fx::str("a line of text that ends in the middle of \xe2\x82");
  return {
      {"GIF87a", with_body(fx::str("GIF87a")), "GIF", "not a PNG file: it starts like a GIF", signature},
      {"GIF89a", with_body(fx::str("GIF89a")), "GIF", "not a PNG file: it starts like a GIF", signature},
      {"JPEG", with_body(raw("\xff\xd8\xff\xe0\x00\x10JFIF\x00", 11)), "JPEG",
       "not a PNG file: it starts like a JPEG", signature},
      {"WebP", with_body(raw("RIFF\x24\x01\x00\x00WEBPVP8 ", 16)), "WebP",
       "not a PNG file: it starts like a WebP image", signature},
      {"PDF", fx::str("%PDF-1.7\n%\xe2\xe3\xcf\xd3\n1 0 obj\n"), "PDF",
       "not a PNG file: it starts like a PDF document", signature},
      {"ZIP", with_body(raw("PK\x03\x04\x14\x00\x00\x00", 8)), "ZIP",
       "not a PNG file: it starts like a ZIP archive", signature},
      {"BMP", with_body(raw("BM\x36\x01\x00\x00\x00\x00\x00\x00\x36\x00", 12)), "BMP",
       "not a PNG file: it starts like a BMP image", signature},
      {"TIFF little-endian", with_body(raw("II*\x00\x08\x00\x00\x00", 8)), "TIFF",
       "not a PNG file: it starts like a TIFF image", signature},
      {"TIFF big-endian", with_body(raw("MM\x00*\x00\x00\x00\x08", 8)), "TIFF",
       "not a PNG file: it starts like a TIFF image", signature},
      {"gzip", with_body(raw("\x1f\x8b\x08\x00\x00\x00\x00\x00", 8)), "gzip",
       "not a PNG file: it starts like a gzip file", signature},
      {"HTML doctype", fx::str("<!DOCTYPE html>\n<html lang=\"en\">\n<head>"), "HTML",
       "not a PNG file: it starts like an HTML page", signature},
      {"HTML after a BOM and blank lines, in capitals", fx::str("\xef\xbb\xbf\r\n  \n<HTML><BODY>"), "HTML",
       "not a PNG file: it starts like an HTML page", signature},
      {"plain ASCII text", fx::str("Hello, this is a plain text file.\n"), "text",
       "not a PNG file: it starts like a text file", signature},
      {"UTF-8 text with CR LF and tabs", utf8, "text", "not a PNG file: it starts like a text file", signature},
      {"text cut in a UTF-8 sequence", cut, "text", "not a PNG file: it starts like a text file", signature},
      {"XML is text, not HTML", fx::str("<?xml version=\"1.0\"?>\n<svg/>"), "text",
       "not a PNG file: it starts like a text file", signature},
      // Nothing plain: no line, no member.
      {"a PNG whose signature was damaged", damaged, nullptr, nullptr, signature},
      {"text with a NUL", raw("some text\x00 and more", 20), nullptr, nullptr, signature},
      {"text with a bad UTF-8 byte", fx::str("some text \xff and more"), nullptr, nullptr, signature},
      {"BM without its zero words", fx::str("BMW is a car maker, not an image"), "text",
       "not a PNG file: it starts like a text file", signature},
      {"RIFF of another form", with_body(raw("RIFF\x24\x01\x00\x00WAVEfmt ", 16)), nullptr, nullptr,
       signature},
      {"eight random bytes", raw("\x01\x02\x03\x04\x05\x06\x07\x08", 8), nullptr, nullptr, signature},
      // A text-mode transfer keeps its own message, and no kind.
      {"a PNG after LF became CR LF", fx::every_lf_to_crlf(image()), nullptr, nullptr,
       "not a PNG (signature): every LF made CR LF (a text-mode transfer)"},
  };
}

// The ERR line without its chunk field (the first bytes, shown as a type).
std::string err_tail(std::string message, const std::string &name) {
  for (char &c : message)
    if (c == ' ') c = '_';
  return " ERR 00 libpng Success Success " + message + " " + name + "\n";
}

} // namespace

TEST(NotPng, EachKindSaysWhatItStartsLike) {
  const std::string dir = fx::temp_dir();
  for (const kind_case &c : cases()) {
    SCOPED_TRACE(c.name);
    const std::string name = dir + "/x.png";
    fx::write_file(name, c.data);
    const std::string error_line = name + ": libpng error: " + c.message + "\n";
    // Without -e: the ERR line alone, as it always was.
    const fx::result plain = fx::run({program, name});
    EXPECT_EQ(plain.code, 0x10) << plain.err;
    ASSERT_GE(plain.out.size(), 4u);
    EXPECT_EQ(plain.out.substr(4), err_tail(c.message, name));
    EXPECT_EQ(plain.err, "");

    // With -e: the same ERR line; the error line, then the kind's.
    const fx::result errors = fx::run({program, "-e", name});
    EXPECT_EQ(errors.code, 0x10);
    EXPECT_EQ(errors.out, plain.out);
    EXPECT_EQ(errors.err, error_line + (c.text != nullptr ? name + ": " + c.text + "\n" : ""));

    // With --json: the ERR record carries the kind's name last, and only
    // when there is one; the file record is as it was.
    for (const char *e : {"", "-e"}) {
      std::vector<std::string> argv{program, "--json", name};
      if (*e != '\0') argv.insert(argv.begin() + 1, e);
      const fx::result json = fx::run(argv);
      EXPECT_EQ(json.code, 0x10);
      const std::string looks =
          c.looks_like != nullptr ? std::string(",\"looks_like\":\"") + c.looks_like + "\"" : "";
      const size_t message = json.out.find("\"message\":");
      ASSERT_NE(message, std::string::npos) << json.out;
      const size_t end = json.out.find('\n', message);
      EXPECT_EQ(json.out.substr(end - 1 - looks.size(), looks.size() + 2), looks + "}\n") << json.out;
      EXPECT_EQ(json.out.substr(end + 1), "{\"file\":\"" + name + "\",\"status\":16,\"findings\":[\"unreadable\"]}\n");
      EXPECT_EQ(json.err, *e != '\0' ? errors.err : "");
    }
  }
}

// The kind is told from the first bytes of standard input too (spooled),
// and a run of several files says it for each of its own.
TEST(NotPng, StandardInputAndSeveralFiles) {
  const bytes gif = with_body(fx::str("GIF89a"));
  const fx::result in = fx::run({program, "-e", "-"}, &gif);
  EXPECT_EQ(in.code, 0x10);
  EXPECT_EQ(in.err, "-: libpng error: not a PNG (signature)\n-: not a PNG file: it starts like a GIF\n");

  const std::string dir = fx::temp_dir();
  const std::string a = dir + "/a.png", b = dir + "/b.png", p = dir + "/p.png";
  fx::write_file(a, fx::str("<html><body>moved</body></html>\n"));
  fx::write_file(b, with_body(raw("\xff\xd8\xff\xdb", 4)));
  fx::write_file(p, image());
  for (const char *jobs : {"--jobs=1", "--jobs=3"}) {
    SCOPED_TRACE(jobs);
    const fx::result r = fx::run({program, jobs, "-e", a, p, b});
    EXPECT_EQ(r.code, 0x10);
    EXPECT_EQ(r.err, a + ": libpng error: not a PNG (signature)\n" + a +
                         ": not a PNG file: it starts like an HTML page\n" + b +
                         ": libpng error: not a PNG (signature)\n" + b +
                         ": not a PNG file: it starts like a JPEG\n");
  }
}
