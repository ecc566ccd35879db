// Whole-file runs of chunkwarden: every fixture is a PNG stream built in
// code, run through the real program with an output file, and judged by its
// standard output, exit code and the exact bytes written.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "noise.h"
#include "png_builder.h"
#include "run.h"

using fx::bytes;

namespace {

const std::string program = CHUNKWARDEN_BIN;

// ---------------------------------------------------------------- helpers

struct chunk_view {
  std::string type;
  bytes data;
};

// The chunks of a PNG stream after its signature; a truncated chunk or a
// stored CRC that does not match its bytes fails the test.
std::vector<chunk_view> chunks_of(const bytes &png) {
  std::vector<chunk_view> out;
  size_t at = 8;
  while (at < png.size()) {
    if (at + 12 > png.size()) {
      ADD_FAILURE() << "truncated chunk header at " << at;
      break;
    }
    uint32_t length = fx::get32(png, at);
    std::string type(png.begin() + long(at + 4), png.begin() + long(at + 8));
    if (at + 12 + length > png.size()) {
      ADD_FAILURE() << "truncated " << type << " at " << at;
      break;
    }
    bytes data(png.begin() + long(at + 8), png.begin() + long(at + 8 + length));
    EXPECT_EQ(fx::get32(png, at + 8 + length), fx::chunk_crc(type, data)) << type << " CRC";
    out.push_back({type, data});
    at += 12 + length;
  }
  return out;
}

std::vector<std::string> types_of(const bytes &png) {
  std::vector<std::string> t;
  for (const chunk_view &c : chunks_of(png)) t.push_back(c.type);
  return t;
}

std::vector<uint32_t> idat_lengths(const bytes &png) {
  std::vector<uint32_t> l;
  for (const chunk_view &c : chunks_of(png))
    if (c.type == "IDAT") l.push_back(uint32_t(c.data.size()));
  return l;
}

bytes idat_stream(const bytes &png) {
  bytes s;
  for (const chunk_view &c : chunks_of(png))
    if (c.type == "IDAT") s.insert(s.end(), c.data.begin(), c.data.end());
  return s;
}

std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> l;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    l.push_back(text.substr(start, nl - start));
  if (start < text.size()) l.push_back(text.substr(start)); // unterminated tail
  return l;
}

// Split on single blanks: the "OK " reason leaves an empty field after it.
std::vector<std::string> fields_of(const std::string &line) {
  std::vector<std::string> f;
  size_t start = 0;
  for (size_t sp; (sp = line.find(' ', start)) != std::string::npos; start = sp + 1)
    f.push_back(line.substr(start, sp - start));
  f.push_back(line.substr(start));
  return f;
}

const char *flevel(const bytes &stream) {
  static const char *const words[] = {"supfast", "stdfast", "default", "maximum"};
  return words[stream.at(1) >> 6];
}

std::string ok_line(const std::string &type, const bytes &stream, size_t uncompressed,
                    const std::string &path) {
  int bits = (stream.at(0) >> 4) + 8;
  return type + " OK  " + flevel(stream) + " " + std::to_string(bits) + " " +
         std::to_string(bits) + " " + std::to_string(stream.size()) + " " +
         std::to_string(uncompressed) + " " + path;
}

// A summary-line field: white space made "_".
std::string field(const std::string &text) {
  std::string f = text;
  for (char &ch : f)
    if (ch == ' ' || ch == '\t' || ch == '\n') ch = '_';
  return f;
}

std::string err_line(const std::string &chunk, int status, const std::string &code,
                     const std::string &message, const std::string &path) {
  char hex[8];
  std::snprintf(hex, sizeof hex, "%.2x", unsigned(status));
  std::string no_error = field(std::strerror(0));
  return chunk + " ERR " + hex + " " + code + " " + no_error + " " + no_error + " " +
         field(message) + " " + path;
}

struct outcome {
  fx::result r;
  std::string in_path;
  bytes out;        // empty when no output file exists
  bool wrote = false;
  std::vector<std::string> lines;
};

// Runs chunkwarden [args] --out=OUT IN on the given input.  `wrapped` puts
// the run under timeout(1), for fixtures where a fault would mean a run that
// never ends.
outcome check(const bytes &input, const std::vector<std::string> &args = {}, bool wrapped = false) {
  outcome o;
  std::string dir = fx::temp_dir();
  o.in_path = dir + "/in.png";
  std::string out_path = dir + "/out.png";
  fx::write_file(o.in_path, input);
  std::vector<std::string> argv;
  if (wrapped) argv = {"timeout", "60"};
  argv.push_back(program);
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back("--out=" + out_path);
  argv.push_back(o.in_path);
  o.r = fx::run(argv);
  o.wrote = fx::file_exists(out_path);
  if (o.wrote) o.out = fx::read_file(out_path);
  o.lines = lines_of(o.r.out);
  return o;
}

// ---------------------------------------------------------------- fixtures

// A 16x16 grey image whose noise does not compress: every window works.
bytes clean_image() { return fx::image_data(16, 16); }
bytes clean_stream() { return fx::deflate_with(clean_image(), 15, 6); }

bytes clean_png() { return fx::png().ihdr(16, 16).idat(clean_stream()).iend(); }

// Rows of 601 bytes (a filter byte and 600 grey pixels), every row equal to
// the first: the deflate matches reach 601 bytes back, so a window of 512 or
// less is too small and 1024 is enough.
constexpr uint32_t far_width = 600, far_height = 8;
bytes far_image() { return fx::repeated_rows(far_width, far_height); }
bytes far_stream(int label) { return fx::relabel(fx::deflate_with(far_image(), 15, 9), label); }
bytes far_png(int label) { return fx::png().ihdr(far_width, far_height).idat(far_stream(label)).iend(); }

// Text of 1500 printable bytes that repeats a 500-byte block: too far back
// for a 256-byte window.
bytes far_text() {
  bytes block;
  fx::lcg sequence{12345};
  for (int i = 0; i < 500; ++i) block.push_back(uint8_t('A' + (sequence.next() >> 24) % 26));
  bytes t;
  for (int i = 0; i < 3; ++i) t.insert(t.end(), block.begin(), block.end());
  return t;
}
bytes far_text_stream(int label) { return fx::relabel(fx::deflate_with(far_text(), 15, 9), label); }

bytes ztxt_png(int label) {
  return fx::png().ihdr(16, 16).ztxt("Comment", far_text_stream(label)).idat(clean_stream()).iend();
}
bytes iccp_png(int label) {
  return fx::png().ihdr(16, 16).iccp("profile", far_text_stream(label)).idat(clean_stream()).iend();
}

bytes chk_png() {
  return fx::png().ihdr(16, 16).idat(fx::break_fcheck(clean_stream())).iend();
}

// A 238x1 grey image stored without compression: a zlib stream of exactly
// 250 bytes, easy to cut into chunks of known sizes.
bytes stored_stream() { return fx::deflate_with(fx::image_data(238, 1), 15, 0); }

// The stream cut into IDAT chunks of exactly these sizes, empty ones allowed.
fx::png &idat_pieces(fx::png &p, const bytes &stream, const std::vector<size_t> &sizes) {
  size_t at = 0;
  for (size_t n : sizes) {
    p.idat(bytes(stream.begin() + long(at), stream.begin() + long(at + n)));
    at += n;
  }
  EXPECT_EQ(at, stream.size()) << "pieces must cover the stream";
  return p;
}

bytes stored_png(const std::vector<size_t> &sizes) {
  fx::png p;
  p.ihdr(238, 1);
  return idat_pieces(p, stored_stream(), sizes).iend();
}

bytes junk(size_t n, uint8_t seed) {
  bytes b;
  for (size_t i = 0; i < n; ++i) b.push_back(uint8_t(0x80 | ((seed + i * 37) & 0x7f)));
  return b;
}

// Every ancillary type the strip policy names, in an order libpng accepts,
// plus a private type that is safe to copy (prVt) and one that is not
// (prVT).  A palette image, so that hIST and a palette tRNS are legal.
bytes be32(uint32_t v) {
  bytes b;
  fx::put32(b, v);
  return b;
}
bytes all_ancillary_png() {
  bytes chrm;
  for (uint32_t v : {31270u, 32900u, 64000u, 33000u, 30000u, 60000u, 15000u, 6000u})
    chrm = fx::cat(chrm, be32(v));
  bytes phys = fx::cat(fx::cat(be32(2835), be32(2835)), {1});
  bytes offs = fx::cat(fx::cat(be32(10), be32(20)), {0});
  bytes pcal = fx::str("calibration");
  pcal.push_back(0);
  pcal = fx::cat(pcal, fx::cat(be32(0), be32(255)));
  pcal = fx::cat(pcal, {0, 2}); // linear equation, two parameters
  pcal = fx::cat(pcal, fx::str("K"));
  pcal.push_back(0);
  pcal = fx::cat(pcal, fx::str("0"));
  pcal.push_back(0);
  pcal = fx::cat(pcal, fx::str("1"));
  bytes scal = {1};
  scal = fx::cat(scal, fx::str("1.5"));
  scal.push_back(0);
  scal = fx::cat(scal, fx::str("2.5"));
  bytes splt = fx::str("pal");
  splt = fx::cat(splt, {0, 8, 1, 2, 3, 4, 0, 1, 5, 6, 7, 8, 0, 2});
  bytes time = {0x07, 0xe8, 1, 2, 3, 4, 5};
  bytes iccp_text = fx::str("not really a colour profile, only text to inflate");
  return fx::png()
      .ihdr(16, 16, 8, 3)
      .chunk("gAMA", be32(45455))
      .chunk("cHRM", chrm)
      .chunk("cICP", {1, 13, 0, 1}) // BT.709 primaries, sRGB transfer, full range
      .chunk("mDCV", fx::cat(chrm, fx::cat(be32(10000000), be32(1))))
      .chunk("cLLI", fx::cat(be32(10000000), be32(4000000)))
      .chunk("sRGB", {0})
      .iccp("icc", fx::deflate_with(iccp_text))
      .chunk("sBIT", {8, 8, 8})
      .chunk("PLTE", {0, 0, 0, 255, 255, 255})
      .chunk("tRNS", {255, 128})
      .chunk("bKGD", {0})
      .chunk("hIST", {0, 1, 0, 2})
      .chunk("pHYs", phys)
      .chunk("oFFs", offs)
      .chunk("pCAL", pcal)
      .chunk("sCAL", scal)
      .chunk("sPLT", splt)
      .chunk("sTER", {0})
      .chunk("fRAc", {1, 2, 3})
      .chunk("gIFg", {0, 0, 0, 0})
      .chunk("gIFt", fx::str("plain text extension"))
      .chunk("gIFx", fx::str("APPLICATauthentication"))
      .chunk("prVt", {1, 2, 3})
      .chunk("prVT", {4, 5, 6})
      .chunk("tIME", time)
      .chunk("eXIf", {'M', 'M', 0, 42, 0, 0, 0, 8, 0, 0})
      .text("Title", "every ancillary chunk")
      .ztxt("Comment", fx::deflate_with(fx::str("compressed comment text")))
      .itxt("Author", fx::str("nobody"), false)
      .idat(fx::deflate_with(fx::image_data(16, 16, 8, 3)))
      .iend();
}

// Without the given types, in the same order.
std::vector<std::string> without(const std::vector<std::string> &types,
                                 const std::vector<std::string> &gone) {
  std::vector<std::string> kept;
  for (const std::string &t : types) {
    bool drop = false;
    for (const std::string &g : gone) drop = drop || t == g;
    if (!drop) kept.push_back(t);
  }
  return kept;
}

// A size x size grey image cut into `chunks` IDAT chunks, with a tEXt chunk
// whose CRC is right, wrong, or no tEXt chunk at all.  The chunks are of
// one size, the last one longer, or with `varied` of sizes that change
// from each chunk to the next.
enum class text { none, good, bad_crc };
bytes clean_idats_png(uint32_t size, size_t chunks, text t = text::none, bool varied = false) {
  bytes stream = fx::deflate_with(fx::image_data(size, size), 15, 6);
  std::vector<size_t> sizes(chunks, stream.size() / chunks);
  if (varied)
    for (size_t i = 0; i < chunks; ++i) sizes[i] = stream.size() / (chunks + 1) + i % 2;
  fx::png p;
  p.ihdr(size, size);
  const bytes body = fx::str(std::string("Title\0x", 7));
  if (t == text::good) p.chunk("tEXt", body);
  if (t == text::bad_crc) p.chunk_bad_crc("tEXt", body);
  return p.idats(stream, sizes).iend();
}

// ---------------------------------------------------------------- tests

TEST(WholeFile, CleanFileIsCopiedExactly) {
  const bytes in = clean_png();
  outcome o = check(in);
  EXPECT_EQ(o.r.code, 0) << o.r.err;
  ASSERT_TRUE(o.wrote);
  EXPECT_EQ(o.out, in);
  ASSERT_EQ(o.lines.size(), 1u) << o.r.out;
  EXPECT_EQ(o.lines[0], ok_line("IDAT", clean_stream(), clean_image().size(), o.in_path));
  EXPECT_EQ(o.r.err, "");
}

TEST(WholeFile, TooFarBackImageDataIsRelabelled) {
  outcome o = check(far_png(8));
  EXPECT_EQ(o.r.code, 1) << o.r.err;
  ASSERT_EQ(o.lines.size(), 1u) << o.r.out;
  std::vector<std::string> f = fields_of(o.lines[0]);
  ASSERT_EQ(f.size(), 8u) << o.lines[0];
  EXPECT_EQ(f[0], "IDAT");
  EXPECT_EQ(f[1], "TFB");
  EXPECT_EQ(f[3], "8");  // declared: 256 bytes
  EXPECT_EQ(f[4], "10"); // smallest window that reaches 601 bytes back
  EXPECT_EQ(f[7], o.in_path);
  // Only the two header bytes change: CINFO says 1024, FCHECK recomputed.
  EXPECT_EQ(o.out, far_png(10));
  EXPECT_FALSE(fx::libpng_decodes(far_png(8))); // the fault is real
}

TEST(WholeFile, TooFarBackInCompressedChunksIsRelabelled) {
  struct {
    const char *type;
    bytes (*make)(int);
  } cases[] = {{"zTXt", ztxt_png}, {"iCCP", iccp_png}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.type);
    outcome o = check(c.make(8));
    EXPECT_EQ(o.r.code, 1) << o.r.err;
    ASSERT_EQ(o.lines.size(), 2u) << o.r.out;
    std::vector<std::string> f = fields_of(o.lines[0]);
    ASSERT_EQ(f.size(), 8u);
    EXPECT_EQ(f[0], c.type);
    EXPECT_EQ(f[1], "TFB");
    EXPECT_EQ(f[3], "8");
    EXPECT_EQ(f[4], "9"); // the block repeats 500 bytes back
    EXPECT_EQ(o.lines[1], ok_line("IDAT", clean_stream(), clean_image().size(), o.in_path));
    EXPECT_EQ(o.out, c.make(9));
  }
}

TEST(WholeFile, WrongCheckBitsAreRepaired) {
  outcome o = check(chk_png());
  EXPECT_EQ(o.r.code, 0) << o.r.err; // no status bit for the check bits alone
  ASSERT_EQ(o.lines.size(), 1u) << o.r.out;
  std::vector<std::string> f = fields_of(o.lines[0]);
  ASSERT_EQ(f.size(), 8u);
  EXPECT_EQ(f[0], "IDAT");
  EXPECT_EQ(f[1], "CHK");
  EXPECT_EQ(f[3], "15");
  // The repaired header is consistent and the data after it untouched.
  bytes stream = idat_stream(o.out);
  bytes original = clean_stream();
  ASSERT_EQ(stream.size(), original.size());
  EXPECT_EQ((stream[0] * 256u + stream[1]) % 31, 0u);
  EXPECT_TRUE(std::equal(stream.begin() + 2, stream.end(), original.begin() + 2));
  EXPECT_EQ(fx::inflate_all(stream), clean_image());
  EXPECT_FALSE(fx::libpng_decodes(chk_png()));
}

TEST(WholeFile, BadCrcAtEachStripLevel) {
  const bytes body = fx::str(std::string("Title\0bad crc", 13));
  const bytes in = fx::png().ihdr(16, 16).chunk_bad_crc("tEXt", body).idat(clean_stream()).iend();
  const bytes kept = fx::png().ihdr(16, 16).chunk("tEXt", body).idat(clean_stream()).iend();
  const bytes dropped = clean_png();
  struct {
    const char *option;
    const bytes &expect;
  } cases[] = {{"--strip=none", kept},    {"--strip=crc", dropped},    {"--strip=unsafe", kept},
               {"--strip=unused", dropped}, {"--strip=transform", dropped}, {"--strip=all", dropped}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.option);
    outcome o = check(in, {c.option});
    EXPECT_EQ(o.r.code, 2) << o.r.err;
    EXPECT_EQ(o.out, c.expect);
  }
}

TEST(WholeFile, BadCrcInCriticalChunk) {
  const bytes in = fx::png().ihdr(16, 16).chunk_bad_crc("IDAT", clean_stream()).iend();
  {
    // Kept with its CRC recomputed.
    outcome o = check(in);
    EXPECT_EQ(o.r.code, 2) << o.r.err;
    EXPECT_EQ(o.out, clean_png());
  }
  {
    outcome o = check(in, {"--strip=crc"});
    EXPECT_EQ(o.r.code, 0x12) << o.r.err;
    ASSERT_EQ(o.lines.size(), 1u) << o.r.out;
    EXPECT_EQ(o.lines[0], err_line("IDAT", 0x02, "read", "bad CRC in critical chunk", o.in_path));
  }
}

TEST(WholeFile, WrongLengthIsFoundByResync) {
  const bytes body = fx::str("Comment" + std::string(1, '\0') + "a text whose length field is wrong");
  const bytes right = fx::png().ihdr(16, 16).text("Comment", "a text whose length field is wrong")
                          .idat(clean_stream()).iend();
  for (int delta : {-3, -1, 5, 9}) {
    SCOPED_TRACE(delta);
    bytes in = fx::png().ihdr(16, 16)
                   .chunk_with(uint32_t(int(body.size()) + delta), "tEXt", body, fx::chunk_crc("tEXt", body))
                   .idat(clean_stream()).iend();
    outcome o = check(in, {"-v"});
    EXPECT_EQ(o.r.code, 4) << o.r.err;
    EXPECT_NE(o.r.err.find(" SYNC tEXt\n"), std::string::npos) << o.r.err;
    EXPECT_EQ(o.out, right); // the found length, and no CRC error
  }
}

// A length field of 2^31 or more is wrong like any other: the search finds
// where the chunk really ends, whichever chunk it stands in, and the copy
// is the file with its real lengths.  A length below 2^31 that runs past
// the end of the file (2^31 - 1, 0x7ffffff0, or one block of 4096 and a
// byte in this small file) is first tried as it stands, which meets the
// end; the file is still whole, so that is no truncation.
TEST(WholeFile, LengthFieldsAboveTheLimitAreFoundByResync) {
  const std::vector<std::pair<std::string, bytes>> chunks = {
      {"IHDR", fx::cat(fx::cat(be32(16), be32(16)), {8, 0, 0, 0, 0})},
      {"tEXt", fx::str(std::string("Title\0first", 11))},
      {"tEXt", fx::str(std::string("Comment\0second", 14))},
      {"IDAT", clean_stream()},
      {"tEXt", fx::str(std::string("Author\0third", 12))},
      {"IEND", {}},
  };
  auto file_with = [&](size_t wrong_at, uint32_t length) {
    fx::png p;
    for (size_t i = 0; i < chunks.size(); ++i) {
      const auto &[type, body] = chunks[i];
      const uint32_t field = i == wrong_at ? length : uint32_t(body.size());
      p.chunk_with(field, type, body, fx::chunk_crc(type, body));
    }
    return bytes(p);
  };
  const bytes right = file_with(chunks.size(), 0);
  for (size_t wrong_at = 1; wrong_at < chunks.size(); ++wrong_at) {
    for (uint32_t length : {0x7fffffffu, 0x7ffffff0u, 4097u, 0x80000000u, 0x80000001u, 0xffffffffu}) {
      SCOPED_TRACE(chunks[wrong_at].first + " " + std::to_string(wrong_at) + ", length " +
                   std::to_string(length));
      outcome o = check(file_with(wrong_at, length), {"-v"});
      EXPECT_EQ(o.r.code, 0x04) << o.r.out;
      ASSERT_EQ(o.lines.size(), 1u) << o.r.out;
      EXPECT_EQ(o.lines[0], ok_line("IDAT", clean_stream(), clean_image().size(), o.in_path));
      EXPECT_NE(o.r.err.find(" SYNC " + chunks[wrong_at].first + "\n"), std::string::npos) << o.r.err;
      EXPECT_EQ(o.out, right);
    }
  }

  // Every length field after IHDR runs past the end: each chunk is found
  // in turn, and the copy is the same.
  fx::png every;
  for (size_t i = 0; i < chunks.size(); ++i) {
    const auto &[type, body] = chunks[i];
    every.chunk_with(i == 0 ? uint32_t(body.size()) : 0x7ffffff0u, type, body, fx::chunk_crc(type, body));
  }
  outcome o = check(every, {"-v"});
  EXPECT_EQ(o.r.code, 0x04) << o.r.out;
  ASSERT_EQ(o.lines.size(), 1u) << o.r.out;
  EXPECT_EQ(o.lines[0], ok_line("IDAT", clean_stream(), clean_image().size(), o.in_path));
  // After the FILE line that names the input and the output.
  EXPECT_EQ(o.r.err.substr(o.r.err.find('\n') + 1),
            " INFO\n SYNC tEXt\n SYNC tEXt\n SYNC IDAT\n END\n SYNC tEXt\n SYNC IEND\n");
  EXPECT_EQ(o.out, right);
}

TEST(WholeFile, StrayDataAfterTheImageStreamIsDropped) {
  const bytes stream = clean_stream();
  {
    // Junk inside the one IDAT chunk, after the end of the stream.
    bytes in = fx::png().ihdr(16, 16).idat(fx::cat(stream, junk(7, 1))).iend();
    outcome o = check(in);
    EXPECT_EQ(o.r.code, 0) << o.r.err;
    EXPECT_EQ(o.out, clean_png());
  }
  {
    // The stream ends inside the second of four chunks, 7 bytes before its
    // end; the third and fourth hold nothing of it.
    size_t first = stream.size() / 3;
    fx::png p;
    p.ihdr(16, 16);
    p.idat(bytes(stream.begin(), stream.begin() + long(first)));
    p.idat(fx::cat(bytes(stream.begin() + long(first), stream.end()), junk(7, 2)));
    p.idat(junk(20, 3)).idat(junk(10, 4)).iend();
    outcome o = check(p, {"-e"});
    EXPECT_EQ(o.r.code, 0) << o.r.err;
    EXPECT_EQ(o.out, bytes(fx::png().ihdr(16, 16).idats(stream, {first, 0}).iend()));
    EXPECT_NE(o.r.err.find("IDAT: extra compressed data"), std::string::npos) << o.r.err;
  }
}

// Found by fuzzing: a second run of IDAT chunks after the image data.
// libpng skips it; written out, it joined the first run whenever the chunk
// between them was stripped, and the copy no longer re-read as written.
TEST(WholeFile, LaterIdatRunIsDropped) {
  const bytes second_stream = fx::deflate_with(fx::str("a later run of image data"), 15, 9);
  const bytes in = fx::png()
                       .ihdr(16, 16)
                       .idat(clean_stream())
                       .chunk_bad_crc("tEXt", fx::str(std::string("Title\0between", 13)))
                       .idats(second_stream, {5, 0})
                       .iend();
  std::vector<std::string> recut = {"IHDR"};
  recut.insert(recut.end(), (clean_stream().size() + 99) / 100, "IDAT");
  recut.push_back("IEND");
  const struct {
    std::vector<std::string> args;
    int code;
    std::vector<std::string> types;
  } cases[] = {
      {{}, 2, {"IHDR", "IDAT", "tEXt", "IEND"}},
      {{"--strip=crc"}, 2, {"IHDR", "IDAT", "IEND"}},
      {{"--strip=all", "--max=100"}, 2, recut},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.args.empty() ? "no options" : c.args[0]);
    outcome o = check(in, c.args);
    EXPECT_EQ(o.r.code, c.code) << o.r.err;
    EXPECT_EQ(types_of(o.out), c.types);
    // One IDAT line: the later run is not checked or reported.
    EXPECT_EQ(o.lines.size(), 1u) << o.r.out;
    // The copy is a fixed point: checked again it is clean and unchanged.
    outcome again = check(o.out, c.args);
    EXPECT_EQ(again.r.code, 0) << again.r.err;
    EXPECT_EQ(again.out, o.out);
  }
  outcome o = check(in, {"-e"});
  EXPECT_NE(o.r.err.find("IDAT: skipped: after the image data"), std::string::npos) << o.r.err;
}

TEST(WholeFile, EachStripLevelKeepsItsChunks) {
  const bytes in = all_ancillary_png();
  const std::vector<std::string> all = types_of(in);
  const std::vector<std::string> unsafe = without(all, {"prVT"});
  const std::vector<std::string> unused =
      without(unsafe, {"fRAc", "gIFg", "gIFt", "gIFx", "hIST", "iTXt", "oFFs", "pCAL", "pHYs",
                       "sCAL", "sPLT", "sTER", "tEXt", "tIME", "zTXt", "prVt", "eXIf"});
  const std::vector<std::string> transform = without(unused, {"bKGD"});
  const std::vector<std::string> color =
      without(transform, {"cHRM", "iCCP", "cICP", "mDCV", "cLLI"});
  const std::vector<std::string> everything = without(color, {"gAMA", "sRGB"});
  ASSERT_EQ(everything, (std::vector<std::string>{"IHDR", "sBIT", "PLTE", "tRNS", "IDAT", "IEND"}));
  struct {
    const char *option;
    const std::vector<std::string> &types;
  } cases[] = {{"--strip=none", all},         {"--strip=crc", all},
               {"--strip=unsafe", unsafe},    {"--strip=unused", unused},
               {"--strip=transform", transform}, {"--strip=color", color},
               {"--strip=all", everything}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.option);
    outcome o = check(in, {c.option});
    EXPECT_EQ(o.r.code, 0) << o.r.err;
    EXPECT_EQ(types_of(o.out), c.types);
    // What stays is copied as it was.
    std::map<std::string, bytes> original;
    for (const chunk_view &v : chunks_of(in)) original[v.type] = v.data;
    for (const chunk_view &v : chunks_of(o.out)) EXPECT_EQ(v.data, original[v.type]) << v.type;
  }
  // Kept zTXt and iCCP streams get their summary lines, the image data last.
  outcome o = check(in);
  ASSERT_EQ(o.lines.size(), 3u) << o.r.out;
  EXPECT_EQ(o.lines[0].substr(0, 8), "iCCP OK ");
  EXPECT_EQ(o.lines[1].substr(0, 8), "zTXt OK ");
  EXPECT_EQ(o.lines[2].substr(0, 8), "IDAT OK ");
}

// Chunks dropped and kept by name: --strip= takes a list of ancillary
// types, lists add up whatever the level, --keep wins over any strip, and
// tRNS and sBIT go only when named.  Critical chunks and the animation
// cannot be named.
TEST(WholeFile, ChunksAreStrippedAndKeptByName) {
  const bytes in = all_ancillary_png();
  const std::vector<std::string> all = types_of(in);
  const std::vector<std::string> everything = {"IHDR", "sBIT", "PLTE", "tRNS", "IDAT", "IEND"};
  std::vector<std::string> kept_at_all;
  for (const std::string &t : all)
    if (t == "iCCP" || t == "sRGB" || t == "pHYs" ||
        std::find(everything.begin(), everything.end(), t) != everything.end())
      kept_at_all.push_back(t);
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> types;
  } cases[] = {
      {{"--strip=tEXt,tIME"}, without(all, {"tEXt", "tIME"})},
      {{"--strip", "tEXt", "--strip=tIME"}, without(all, {"tEXt", "tIME"})},
      {{"--strip=tEXt", "--strip=none"}, without(all, {"tEXt"})},
      {{"--strip=tRNS,sBIT"}, without(all, {"tRNS", "sBIT"})},
      {{"--strip=all", "--keep=iCCP,sRGB,pHYs"}, kept_at_all},
      {{"--strip=tEXt", "--keep", "tEXt"}, all},
      {{"--keep=prVT", "--max"}, all},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    outcome o = check(in, c.args);
    EXPECT_EQ(o.r.code, 0) << o.r.err;
    EXPECT_EQ(types_of(o.out), c.types);
  }
  const struct {
    const char *arg;
    const char *message;
  } refused[] = {
      {"--strip=tEXt,IDAT", "--strip: a critical chunk cannot be dropped: IDAT"},
      {"--strip=fdAT", "--strip: the animation cannot be dropped: fdAT"},
      {"--strip=tEXt,t", "--strip: not a strip level: tEXt,t"},
      {"--keep=1234", "--keep: not a list of chunk types: 1234"},
  };
  const std::string dir = fx::temp_dir();
  fx::write_file(dir + "/in.png", in);
  for (const auto &r : refused) {
    const fx::result got = fx::run({program, r.arg, dir + "/in.png"});
    EXPECT_EQ(got.code, 255);
    EXPECT_EQ(got.err.rfind(program + ": " + r.message + "\n", 0), 0u) << got.err.substr(0, 200);
  }
}

// Three frames of 16x16: the static image is frame 0 (its fcTL comes before
// IDAT), the other two are split over fdAT chunks.  `numbers` are the
// sequence numbers of the chunks in file order (fcTL, fcTL, fdAT x3, fcTL,
// fdAT x2), 0..7 when the animation is sound.
bytes animated_png(const std::vector<uint32_t> &numbers = {0, 1, 2, 3, 4, 5, 6, 7}) {
  const bytes frame1 = fx::deflate_with(fx::image_data(16, 16, 8, 0, 0, 0), 15, 6);
  const bytes frame2 = fx::deflate_with(fx::repeated_rows(16, 16), 15, 9);
  fx::png p;
  p.ihdr(16, 16).actl(3).fctl(numbers[0], 16, 16).idats(clean_stream(), {100, 100, 0});
  // Each fdAT chunk on its own, so that any number can be given to it.
  auto fdat_pieces = [&p](const bytes &stream, const std::vector<uint32_t> &with) {
    const size_t n = with.size();
    for (size_t i = 0; i < n; ++i) {
      const long from = long(stream.size() * i / n), to = long(stream.size() * (i + 1) / n);
      p.fdats(with[i], bytes(stream.begin() + from, stream.begin() + to), {0});
    }
  };
  p.fctl(numbers[1], 16, 16);
  fdat_pieces(frame1, {numbers[2], numbers[3], numbers[4]});
  p.fctl(numbers[5], 16, 16);
  fdat_pieces(frame2, {numbers[6], numbers[7]});
  return p.iend();
}

TEST(WholeFile, TheAnimationIsKeptAtEveryLevelAndByMax) {
  const bytes in = animated_png();
  const std::vector<std::string> animation = {"acTL", "fcTL", "fcTL", "fdAT", "fdAT",
                                              "fdAT", "fcTL", "fdAT", "fdAT"};
  auto animation_of = [](const bytes &png) {
    std::vector<chunk_view> a;
    for (const chunk_view &v : chunks_of(png))
      if (v.type != "IHDR" && v.type != "IDAT" && v.type != "IEND") a.push_back(v);
    return a;
  };
  for (const char *option : {"--strip=none", "--strip=crc", "--strip=unsafe", "--strip=unused",
                             "--strip=transform", "--strip=color", "--strip=all", "--max",
                             "--max=64"}) {
    SCOPED_TRACE(option);
    outcome o = check(in, {"-e", option});
    EXPECT_EQ(o.r.code, 0) << o.r.err;
    EXPECT_EQ(o.r.err, "");
    const std::vector<chunk_view> kept = animation_of(o.out), original = animation_of(in);
    ASSERT_EQ(kept.size(), original.size());
    for (size_t i = 0; i < kept.size(); ++i) {
      EXPECT_EQ(kept[i].type, animation[i]);
      EXPECT_EQ(kept[i].data, original[i].data) << i;
    }
    // Only the static image's chunks are re-cut, and its stream is the same.
    EXPECT_EQ(idat_stream(o.out), clean_stream());
    if (std::string(option) == "--max=64") {
      const uint32_t rest = uint32_t(clean_stream().size() - 256);
      EXPECT_EQ(idat_lengths(o.out), (std::vector<uint32_t>{64, 64, 64, 64, rest}));
    }
  }
}

// The frames of an animated PNG as a decoder that knows animation shows
// them (Pillow), one line of hex per frame; empty when Pillow is missing.
std::string frames_of(const std::string &path) {
  const char *script =
      "import sys\n"
      "from PIL import Image, ImageSequence\n"
      "im = Image.open(sys.argv[1])\n"
      "for frame in ImageSequence.Iterator(im):\n"
      "    print(frame.convert('L').tobytes().hex())\n";
  // Debian's Pillow belongs to the system's python3.
  const std::string python = fx::file_exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
  fx::result r = fx::run_tool({python, "-c", script, path});
  return r.code == 0 ? r.out : "";
}

TEST(WholeFile, AnimatedCopiesShowTheSameFrames) {
  const bytes in = animated_png();
  const std::string dir = fx::temp_dir();
  fx::write_file(dir + "/in.png", in);
  const std::string frames = frames_of(dir + "/in.png");
  if (frames.empty()) GTEST_SKIP() << "Pillow (python3-pil) is not installed";
  ASSERT_EQ(lines_of(frames).size(), 3u);
  for (const char *option : {"--strip=all", "--max=64", "--optimize"}) {
    SCOPED_TRACE(option);
    outcome o = check(in, {option});
    EXPECT_EQ(o.r.code, 0) << o.r.err;
    fx::write_file(dir + "/out.png", o.out);
    EXPECT_EQ(frames_of(dir + "/out.png"), frames);
  }
}

// A two-frame animation of far_image(): the static image with the given
// window, and a second frame with the given stream over three fdAT chunks.
bytes frame_png(const bytes &frame_stream, int image_window = 15) {
  const size_t third = frame_stream.size() / 3;
  return fx::png()
      .ihdr(far_width, far_height)
      .actl(2)
      .fctl(0, far_width, far_height)
      .idat(far_stream(image_window))
      .fctl(1, far_width, far_height)
      .fdats(2, frame_stream, {third, third, 0})
      .iend();
}

TEST(WholeFile, FrameStreamsAreCheckedAndRepairedLikeTheImageData) {
  const bytes clean = far_stream(15);
  const bytes cut = bytes(clean.begin(), clean.end() - 10);
  const struct {
    const char *name;
    bytes stream;
    std::vector<std::string> options;
    int code;
    const char *reason;
    const char *ok_bits; // null: not checked
    bytes written;       // the frame's stream in the copy
  } cases[] = {
      {"clean", clean, {}, 0, "OK ", "15", clean},
      {"too far back", far_stream(8), {}, 1, "TFB", "10", far_stream(10)},
      // A wrong check value is worth the search: the window comes down too.
      {"check bits", fx::break_fcheck(clean), {}, 0, "CHK", "10", far_stream(10)},
      {"optimized", clean, {"--optimize"}, 0, "OPT", "10", far_stream(10)},
      // Kept as they came: the static image is whole, so the file is read.
      {"no window decodes it", fx::too_far_back_always(), {}, 1, "SKP", nullptr,
       fx::too_far_back_always()},
      {"cut short", cut, {}, 0, "SKP", nullptr, cut},
      // What follows the end of a frame's stream stays.
      {"extra data", fx::cat(clean, {1, 2, 3}), {}, 0, "OK ", "15", fx::cat(clean, {1, 2, 3})},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const bytes in = frame_png(c.stream);
    outcome o = check(in, c.options);
    EXPECT_EQ(o.r.code, c.code) << o.r.err;
    ASSERT_EQ(o.lines.size(), 2u) << o.r.out;
    EXPECT_EQ(o.lines[0].rfind(c.options.empty() ? "IDAT OK  " : "IDAT OPT ", 0), 0u);
    EXPECT_EQ(o.lines[1].rfind(std::string("fdAT ") + c.reason + " ", 0), 0u) << o.lines[1];
    if (c.ok_bits != nullptr) {
      const std::vector<std::string> f = fields_of(o.lines[1]);
      ASSERT_EQ(f.size(), std::string(c.reason) == "OK " ? 9u : 8u) << o.lines[1];
      EXPECT_EQ(f[f.size() - 4], c.ok_bits) << o.lines[1];
    }
    // Only the two header bytes change, in the first fdAT chunk, and its
    // CRC with them; every other byte is the input's.
    EXPECT_EQ(o.out, frame_png(c.written, c.options.empty() ? 15 : 10));
    // The bulk check and the one-byte reference agree on frames too.
    fx::result ref = fx::run([&] {
      std::vector<std::string> argv = {CHUNKWARDEN_REFERENCE_BIN};
      argv.insert(argv.end(), c.options.begin(), c.options.end());
      argv.push_back("-e");
      argv.push_back(o.in_path);
      return argv;
    }());
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    argv.push_back("-e");
    argv.push_back(o.in_path);
    fx::result got = fx::run(argv);
    EXPECT_EQ(got.code, ref.code);
    EXPECT_EQ(got.out, ref.out);
    EXPECT_EQ(got.err, ref.err);
  }
}

TEST(WholeFile, AFrameHeaderSplitOverChunksIsRewrittenWhereItLies) {
  // The first fdAT chunk holds its sequence number alone, the next one CMF
  // alone, the third FLG and the rest.
  auto split_png = [](const bytes &stream) -> bytes {
    return fx::png()
        .ihdr(far_width, far_height)
        .actl(2)
        .fctl(0, far_width, far_height)
        .idat(far_stream(15))
        .fctl(1, far_width, far_height)
        .fdats(2, stream, {0, 1, 0})
        .iend();
  };
  outcome o = check(split_png(far_stream(8)), {"-e"});
  EXPECT_EQ(o.r.code, 1) << o.r.err;
  ASSERT_EQ(o.lines.size(), 2u) << o.r.out;
  EXPECT_EQ(o.lines[1].rfind("fdAT TFB ", 0), 0u) << o.lines[1];
  EXPECT_EQ(o.out, split_png(far_stream(10)));
}

// A later fdAT chunk of a frame whose length field runs past the end of a
// cut file: its data is not there to be read again, so it is no part of
// the frame's stream, which then ends short (SKP), and the chunk is met as
// the cut it is.  Nothing is an unexpected error, and both checks agree.
TEST(WholeFile, AFramePartPastTheEndOfTheFileIsNoPartOfTheFrame) {
  const bytes stream = far_stream(15);
  const size_t first = stream.size() / 3;
  bytes tail = {0x70, 0, 0, 0, 'f', 'd', 'A', 'T', 0, 0, 0, 3};
  tail.insert(tail.end(), stream.begin() + long(first), stream.end());
  const bytes in = fx::png()
                       .ihdr(far_width, far_height)
                       .actl(2)
                       .fctl(0, far_width, far_height)
                       .idat(far_stream(15))
                       .fctl(1, far_width, far_height)
                       .fdats(2, bytes(stream.begin(), stream.begin() + long(first)), {0})
                       .raw(tail)
                       // The file ends as a whole one does, so the animation is
                       // not taken for one the input cuts short.
                       .iend();
  outcome o = check(in, {"--report"});
  EXPECT_EQ(o.r.code & 0x40, 0) << o.r.out << o.r.err;
  ASSERT_GE(o.lines.size(), 2u) << o.r.out;
  EXPECT_EQ(o.lines[1].rfind("fdAT SKP ", 0), 0u) << o.r.out;
  fx::result ref = fx::run({CHUNKWARDEN_REFERENCE_BIN, "--report", "-e", o.in_path});
  fx::result got = fx::run({program, "--report", "-e", o.in_path});
  EXPECT_EQ(got.code, ref.code);
  EXPECT_EQ(got.out, ref.out);
  EXPECT_EQ(got.err, ref.err);
}

TEST(WholeFile, RepairedFramesDecode) {
  const std::string dir = fx::temp_dir();
  fx::write_file(dir + "/clean.png", frame_png(far_stream(15)));
  const std::string frames = frames_of(dir + "/clean.png");
  if (frames.empty()) GTEST_SKIP() << "Pillow (python3-pil) is not installed";
  ASSERT_EQ(lines_of(frames).size(), 2u);
  outcome o = check(frame_png(far_stream(8)));
  EXPECT_EQ(o.r.code, 1) << o.r.err;
  fx::write_file(dir + "/out.png", o.out);
  EXPECT_EQ(frames_of(dir + "/out.png"), frames);
}

TEST(WholeFile, AFrameKeepsTheBytesAfterItsStream) {
  outcome o = check(frame_png(fx::cat(far_stream(15), {1, 2, 3})), {"--report"});
  EXPECT_EQ(o.r.code, 0) << o.r.err;
  ASSERT_EQ(o.lines.size(), 3u) << o.r.out;
  EXPECT_EQ(o.lines[2], "FILE 00 ok " + o.in_path);
}

TEST(WholeFile, SequenceFaultsAreReportedNotRenumbered) {
  const struct {
    const char *name;
    std::vector<uint32_t> numbers;
    std::vector<std::string> messages; // after "IN: "
  } cases[] = {
      {"sound", {0, 1, 2, 3, 4, 5, 6, 7}, {}},
      {"gap", {0, 1, 2, 3, 4, 6, 7, 8}, {"fcTL: sequence number 6 (expected 5)"}},
      {"repeat", {0, 1, 2, 2, 3, 4, 5, 6}, {"fdAT: sequence number 2 (expected 3)"}},
      {"not from 0", {1, 2, 3, 4, 5, 6, 7, 8}, {"fcTL: sequence number 1 (expected 0)"}},
      {"two faults", {0, 1, 2, 3, 9, 5, 6, 7},
       {"fdAT: sequence number 9 (expected 4)", "fcTL: sequence number 5 (expected 10)"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const bytes in = animated_png(c.numbers);
    outcome o = check(in, {"-e"});
    EXPECT_EQ(o.r.code, 0) << o.r.err;
    EXPECT_EQ(o.out, in);
    std::string expect;
    for (const std::string &m : c.messages) expect += o.in_path + ": " + m + "\n";
    EXPECT_EQ(o.r.err, expect);
    // Without -e the copy and the summary are the same, and nothing is said.
    outcome quiet = check(in);
    EXPECT_EQ(quiet.r.err, "");
    EXPECT_EQ(quiet.out, in);
  }
}

TEST(WholeFile, AnimationChunkTooShortForItsNumber) {
  const bytes in = fx::png().ihdr(16, 16).actl(1).chunk("fcTL", {0, 0}).idat(clean_stream()).iend();
  outcome o = check(in, {"-e"});
  EXPECT_EQ(o.r.code, 0) << o.r.err;
  EXPECT_EQ(o.out, in);
  EXPECT_EQ(o.r.err, o.in_path + ": fcTL: too short for a sequence number\n");
}

TEST(WholeFile, LibpngWarningsOnlyWithTheOption) {
  // libpng finds fault with the iCCP "profile", which is only text, and
  // ignores the chunk: a warning, never a change of status.
  outcome quiet = check(all_ancillary_png());
  EXPECT_EQ(quiet.r.code, 0);
  EXPECT_EQ(quiet.r.err, "");
  outcome loud = check(all_ancillary_png(), {"--warnings"});
  EXPECT_EQ(loud.r.code, 0);
  EXPECT_NE(loud.r.err.find(loud.in_path + ": libpng warning: iCCP"), std::string::npos) << loud.r.err;
  EXPECT_EQ(loud.out, quiet.out);
}

TEST(WholeFile, MaxRecutsTheImageData) {
  const bytes in = stored_png({100, 100, 50});
  ASSERT_EQ(stored_stream().size(), 250u);
  struct {
    std::vector<std::string> args;
    std::vector<uint32_t> lengths;
  } cases[] = {
      {{}, {100, 100, 50}},
      {{"--max=0"}, {100, 100, 50}},
      {{"--max=120"}, {120, 120, 10}},
      {{"--max=250"}, {250}},
      {{"--max=100"}, {100, 100, 50}},
      {{"--max=1000"}, {250}},
      {{"--max=60"}, {60, 60, 60, 60, 10}},
      {{"--max=249"}, {249, 1}},
      {{"--max"}, {250}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.args.empty() ? "no --max" : c.args[0]);
    outcome o = check(in, c.args);
    EXPECT_EQ(o.r.code, 0) << o.r.err;
    EXPECT_EQ(idat_lengths(o.out), c.lengths);
    EXPECT_EQ(idat_stream(o.out), stored_stream());
    EXPECT_EQ(types_of(o.out).front(), "IHDR");
    EXPECT_EQ(types_of(o.out).back(), "IEND");
  }
  // One byte per chunk: 250 chunks, each with its own CRC.
  outcome o = check(in, {"--max=1"});
  EXPECT_EQ(o.r.code, 0);
  EXPECT_EQ(idat_lengths(o.out), std::vector<uint32_t>(250, 1));
  EXPECT_EQ(idat_stream(o.out), stored_stream());
}

// Piece sizes from (size, count) runs.
std::vector<size_t> runs_of(const std::vector<std::pair<size_t, size_t>> &runs) {
  std::vector<size_t> pieces;
  for (const auto &[size, count] : runs) pieces.insert(pieces.end(), count, size);
  return pieces;
}

TEST(WholeFile, EmptyIdatChunksEndTheRun) {
  struct {
    std::vector<size_t> pieces;
    std::vector<std::string> args;
    std::vector<uint32_t> lengths;
  } cases[] = {
      {{0, 250}, {}, {250}},
      {{100, 0, 150}, {}, {100, 150}},
      {{100, 150, 0}, {}, {100, 150}},
      {{0, 100, 0, 0, 150, 0}, {}, {100, 150}},
      {{0, 100, 0, 0, 150, 0}, {"--max=120"}, {120, 120, 10}},
      {{100, 150, 0, 0}, {"--max=100"}, {100, 100, 50}},
      {{0, 0, 250, 0}, {"--max"}, {250}},
      // Long runs of empty chunks and of chunks of one size.
      {runs_of({{0, 1000}, {5, 50}, {0, 1000}}), {}, std::vector<uint32_t>(50, 5)},
      {runs_of({{0, 1000}, {5, 50}, {0, 1000}}), {"--max=120"}, {120, 120, 10}},
      {runs_of({{7, 20}, {0, 500}, {3, 36}, {2, 1}}), {"--max=8"},
       [] {
         std::vector<uint32_t> v(31, 8); // 250 bytes
         v.push_back(2);
         return v;
       }()},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.pieces) + (c.args.empty() ? "" : " " + c.args[0]));
    outcome o = check(stored_png(c.pieces), c.args, true);
    EXPECT_EQ(o.r.code, 0) << o.r.err;
    EXPECT_EQ(idat_lengths(o.out), c.lengths);
    EXPECT_EQ(idat_stream(o.out), stored_stream());
    EXPECT_TRUE(fx::libpng_decodes(o.out));
  }
}

TEST(WholeFile, InterlacedImages) {
  for (int color : {0, 2, 6}) {
    SCOPED_TRACE(color);
    const bytes in = fx::simple_png(17, 13, 8, color, 1);
    outcome o = check(in);
    EXPECT_EQ(o.r.code, 0) << o.r.err;
    EXPECT_EQ(o.out, in);
    bytes stream = idat_stream(in);
    ASSERT_EQ(o.lines.size(), 1u);
    EXPECT_EQ(o.lines[0], ok_line("IDAT", stream, fx::image_size(17, 13, 8, color, 1), o.in_path));

    outcome cut = check(in, {"--max=64"});
    EXPECT_EQ(cut.r.code, 0) << cut.r.err;
    EXPECT_EQ(idat_stream(cut.out), stream);
    EXPECT_TRUE(fx::libpng_decodes(cut.out));
  }
}

TEST(WholeFile, SeveralFilesInOneRun) {
  // 40 IDAT chunks of changing sizes need two more list nodes; the second
  // file's 5 reuse the first node, the third's 20 the nodes the first file
  // left, and the fourth's 40 of one size take one slot of the first node.
  const bytes a = clean_idats_png(64, 40, text::bad_crc, true);
  const std::vector<size_t> b_sizes(5, far_stream(8).size() / 5);
  const bytes b = fx::png().ihdr(far_width, far_height).idats(far_stream(8), b_sizes).iend();
  const bytes c = clean_idats_png(48, 20, text::none, true);
  const bytes d = clean_idats_png(64, 40);
  std::string dir = fx::temp_dir();
  std::vector<std::string> argv = {program};
  const bytes *inputs[] = {&a, &b, &c, &d};
  std::string names[4];
  for (int i = 0; i < 4; ++i) {
    names[i] = dir + "/" + char('a' + i) + ".png";
    fx::write_file(names[i], *inputs[i]);
    argv.push_back("--out=" + dir + "/fixed-" + char('a' + i) + ".png");
    argv.push_back(names[i]);
  }
  fx::result r = fx::run(argv);
  EXPECT_EQ(r.code, 0x03) << r.err; // bad CRC in a.png, too far back in b.png
  std::vector<std::string> lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), 4u) << r.out;
  EXPECT_EQ(fields_of(lines[0])[1], "OK");
  EXPECT_EQ(fields_of(lines[0]).back(), names[0]);
  EXPECT_EQ(fields_of(lines[1])[1], "TFB");
  EXPECT_EQ(fields_of(lines[1]).back(), names[1]);
  EXPECT_EQ(fields_of(lines[2])[1], "OK");
  EXPECT_EQ(fields_of(lines[2]).back(), names[2]);
  EXPECT_EQ(fields_of(lines[3])[1], "OK");
  EXPECT_EQ(fields_of(lines[3]).back(), names[3]);

  EXPECT_EQ(fx::read_file(dir + "/fixed-a.png"), clean_idats_png(64, 40, text::good, true));
  EXPECT_EQ(fx::read_file(dir + "/fixed-b.png"),
            bytes(fx::png().ihdr(far_width, far_height).idats(far_stream(10), b_sizes).iend()));
  EXPECT_EQ(fx::read_file(dir + "/fixed-c.png"), c);
  EXPECT_EQ(fx::read_file(dir + "/fixed-d.png"), d);
}

bytes after_signature(const bytes &png) { return bytes(png.begin() + 8, png.end()); }

bytes ihdr_png(uint32_t width, uint32_t height, int depth, int color, int compression, int filter,
               int interlace) {
  bytes h = fx::cat(be32(width), be32(height));
  h = fx::cat(h, {uint8_t(depth), uint8_t(color), uint8_t(compression), uint8_t(filter), uint8_t(interlace)});
  return fx::png().chunk("IHDR", h).idat(clean_stream()).iend();
}

TEST(WholeFile, EachStopEndsTheFileWithItsErrLine) {
  const bytes signature = fx::png().data;
  bytes bad_signature = signature;
  bad_signature[3] = 'X';
  bytes truncated = clean_png();
  truncated.resize(truncated.size() - 30); // inside the IDAT data
  struct stop_case {
    const char *name;
    bytes input;
    std::string chunk; // empty: not checked
    int status_before;
    const char *code;
    const char *message;
    int exit_code;
    size_t lines; // summary lines before the ERR line
  } cases[] = {
      {"signature", fx::cat(bad_signature, after_signature(clean_png())), "MJZJ", 0, "libpng",
       "not a PNG (signature)", 0x10, 0},
      {"short file", bytes(signature.begin(), signature.begin() + 5), "HEAD", 0x08, "read",
       "not a PNG (too short)", 0x18, 0},
      {"empty file", {}, "HEAD", 0x08, "read", "not a PNG (too short)", 0x18, 0},
      {"short header", fx::cat(signature, {0, 0, 0, 13, 'I'}), "MJZJ", 0x08, "read",
       "not a PNG (too short)", 0x18, 0},
      {"first chunk", fx::png().text("a", "b").ihdr(16, 16).idat(clean_stream()).iend(), "tEXt", 0,
       "libpng", "not a PNG (IHDR)", 0x10, 0},
      {"truncated", truncated, "IDAT", 0x08, "zlib", "could not uncompress IDAT", 0x18, 1},
      {"too little data",
       fx::png().ihdr(16, 17).idat(clean_stream()).iend(), "IDAT", 0, "libpng",
       "IDAT: uncompressed data too small", 0x10, 1},
      {"never decodes", fx::png().ihdr(16, 16).idat(fx::too_far_back_always()).iend(), "IDAT", 0x01,
       "zlib", "could not uncompress IDAT", 0x11, 1},
      {"no palette", fx::png().ihdr(16, 16, 8, 3).idat(fx::deflate_with(fx::image_data(16, 16, 8, 3))).iend(),
       "HEAD", 0, "libpng", "IDAT: Missing PLTE before IDAT", 0x10, 1},
      {"width", ihdr_png(0, 16, 8, 0, 0, 0, 0), "IHDR", 0, "invalid", "IHDR: width", 0x10, 0},
      {"height", ihdr_png(16, 0x80000000u, 8, 0, 0, 0, 0), "IHDR", 0, "invalid", "IHDR: height", 0x10, 0},
      {"colour type", ihdr_png(16, 16, 8, 1, 0, 0, 0), "IHDR", 0, "invalid", "IHDR: colour type", 0x10, 0},
      {"bit depth", ihdr_png(16, 16, 16, 3, 0, 0, 0), "IHDR", 0, "invalid", "IHDR: bit depth", 0x10, 0},
      {"compression", ihdr_png(16, 16, 8, 0, 1, 0, 0), "IHDR", 0, "invalid", "IHDR: compression method", 0x10, 0},
      {"filter", ihdr_png(16, 16, 8, 0, 0, 1, 0), "IHDR", 0, "invalid", "IHDR: filter method", 0x10, 0},
      {"interlace", ihdr_png(16, 16, 8, 0, 0, 0, 2), "IHDR", 0, "invalid", "IHDR: interlace method", 0x10, 0},
  };
  for (const stop_case &c : cases) {
    SCOPED_TRACE(c.name);
    outcome o = check(c.input);
    EXPECT_EQ(o.r.code, c.exit_code) << o.r.err;
    ASSERT_EQ(o.lines.size(), c.lines + 1) << o.r.out;
    std::string expect = err_line(c.chunk.empty() ? "?" : c.chunk, c.status_before, c.code, c.message, o.in_path);
    if (c.chunk.empty())
      EXPECT_EQ(o.lines.back().substr(o.lines.back().find(' ')), expect.substr(expect.find(' ')));
    else
      EXPECT_EQ(o.lines.back(), expect);
    // A file that cannot be read leaves no copy; asked to keep the part
    // written, it leaves what was handed to libpng, a prefix of a correct
    // stream, with the same report.
    EXPECT_FALSE(o.wrote);
    outcome kept = check(c.input, {"--keep-partial"});
    EXPECT_EQ(kept.r.code, c.exit_code);
    EXPECT_EQ(kept.lines.size(), o.lines.size());
    EXPECT_TRUE(kept.wrote);
    EXPECT_LE(kept.out.size(), c.input.size());
  }
}

TEST(WholeFile, NotAPngWritesNothingOrOnlyTheSignature) {
  bytes bad = fx::png().data;
  bad[0] = 0x88;
  outcome o = check(fx::cat(bad, after_signature(clean_png())), {"--keep-partial"});
  EXPECT_EQ(o.r.code, 0x10);
  EXPECT_TRUE(o.wrote);
  EXPECT_TRUE(o.out.empty());

  outcome first =
      check(fx::png().text("a", "b").ihdr(16, 16).idat(clean_stream()).iend(), {"--keep-partial"});
  EXPECT_EQ(first.out, fx::png().data);
}

TEST(WholeFile, OutputNamingTheInputIsRefused) {
  std::string dir = fx::temp_dir();
  std::string path = dir + "/same.png";
  const bytes in = clean_png();
  fx::write_file(path, in);
  fx::result r = fx::run({program, "--out=" + path, path});
  EXPECT_EQ(r.code, 0x20) << r.err;
  // Refusing the output does not stop the check.
  EXPECT_EQ(r.out, "IDAT OK  default 15 15 " + std::to_string(clean_stream().size()) + " " +
                       std::to_string(clean_image().size()) + " " + path + "\n");
  EXPECT_EQ(r.err, path + ": output file is the input file\n");
  EXPECT_EQ(fx::read_file(path), in);
}

TEST(WholeFile, VerboseTracesFrameTheDecode) {
  outcome o = check(clean_png(), {"-v", "-v", "-v"});
  EXPECT_EQ(o.r.code, 0);
  const std::string &e = o.r.err;
  size_t info = e.find(" INFO\n"), end = e.find(" END\n");
  ASSERT_NE(info, std::string::npos) << e;
  ASSERT_NE(end, std::string::npos) << e;
  EXPECT_LT(info, end);
  char ihdr[64], idat[64];
  std::snprintf(ihdr, sizeof ihdr, "   IHDR 13 0x%.8x\n", fx::get32(clean_png(), 8 + 8 + 13));
  std::snprintf(idat, sizeof idat, "   IDAT %zu 0x%.8x\n", clean_stream().size(),
                fx::chunk_crc("IDAT", clean_stream()));
  EXPECT_NE(e.find(ihdr), std::string::npos) << e;
  EXPECT_NE(e.find(idat), std::string::npos) << e;
  EXPECT_NE(e.find("   IEND 0 0xae426082\n"), std::string::npos) << e;

  outcome stopped = check(fx::png().text("a", "b").iend(), {"-v"});
  EXPECT_NE(stopped.r.err.find(" INFO\n"), std::string::npos);
  EXPECT_EQ(stopped.r.err.find(" END\n"), std::string::npos);
}

// Every fixture that the program can read (exit code below 16): its output
// decodes with libpng, and a second run over the output changes nothing.
TEST(WholeFile, OutputsDecodeAndAreStable) {
  struct fixture {
    const char *name;
    bytes input;
    std::vector<std::string> args;
    bool may_hang = false; // empty IDAT chunks: a fault would never end the run
  };
  const bytes text_body = fx::str(std::string("Title\0some text", 15));
  std::vector<fixture> table = {
      {"clean", clean_png(), {}},
      {"too far back IDAT", far_png(8), {}},
      {"too far back zTXt", ztxt_png(8), {}},
      {"too far back iCCP", iccp_png(8), {}},
      {"check bits", chk_png(), {}},
      {"optimize", far_png(15), {"--optimize"}},
      {"bad CRC kept", fx::png().ihdr(16, 16).chunk_bad_crc("tEXt", text_body).idat(clean_stream()).iend(), {}},
      {"bad CRC dropped", fx::png().ihdr(16, 16).chunk_bad_crc("tEXt", text_body).idat(clean_stream()).iend(),
       {"--strip=crc"}},
      {"bad IDAT CRC", fx::png().ihdr(16, 16).chunk_bad_crc("IDAT", clean_stream()).iend(), {}},
      {"wrong length",
       fx::png().ihdr(16, 16).chunk_with(uint32_t(text_body.size() - 2), "tEXt", text_body,
                                         fx::chunk_crc("tEXt", text_body)).idat(clean_stream()).iend(),
       {}},
      {"stray data", fx::png().ihdr(16, 16).idat(fx::cat(clean_stream(), junk(9, 5))).idat(junk(4, 6)).iend(), {}},
      {"cut 120", stored_png({100, 100, 50}), {"--max=120"}},
      {"cut 1", stored_png({100, 100, 50}), {"--max=1"}},
      {"empty IDATs", stored_png({0, 100, 0, 150, 0}), {}, true},
      {"empty IDATs cut", stored_png({0, 100, 0, 150, 0}), {"--max=70"}, true},
      {"interlaced", fx::simple_png(17, 13, 8, 2, 1), {}},
      {"many IDATs", clean_idats_png(64, 40), {}},
      {"palette", fx::simple_png(16, 16, 8, 3, 0), {}},
  };
  for (const char *level : {"none", "crc", "unsafe", "unused", "transform", "color", "all"})
    table.push_back({level, all_ancillary_png(), {std::string("--strip=") + level}});

  for (const fixture &f : table) {
    SCOPED_TRACE(f.name);
    outcome first = check(f.input, f.args, f.may_hang);
    ASSERT_LT(first.r.code, 16) << first.r.out << first.r.err;
    EXPECT_TRUE(fx::libpng_decodes(first.out));
    outcome again = check(first.out);
    EXPECT_EQ(again.r.code, 0) << again.r.out << again.r.err;
    EXPECT_EQ(again.out, first.out);
  }
}

} // namespace

// Compressed iTXt text goes through the same check as zTXt: a too-far-back
// stream is relabelled, and a chunk whose fields leave no room for a stream
// is dropped with "iTXt chunk length" (on standard error with --errors).
TEST(WholeFile, CompressedITxtIsCheckedLikeZTxt) {
  auto itxt_png = [](int label) {
    return bytes(fx::png().ihdr(16, 16).itxt("Comment", far_text_stream(label), true)
                     .idat(clean_stream()).iend());
  };
  outcome far = check(itxt_png(8));
  EXPECT_EQ(far.r.code, 1) << far.r.err;
  ASSERT_EQ(far.lines.size(), 2u) << far.r.out;
  std::vector<std::string> f = fields_of(far.lines[0]);
  ASSERT_EQ(f.size(), 8u);
  EXPECT_EQ(f[0], "iTXt");
  EXPECT_EQ(f[1], "TFB");
  EXPECT_EQ(f[4], "9");
  EXPECT_EQ(far.out, itxt_png(9));

  // Keyword, NUL, flag 1, method, then an unterminated language tag.
  bytes body = fx::str(std::string("Key\0\1\0abcdefgh", 14));
  const bytes kept = fx::png().ihdr(16, 16).idat(clean_stream()).iend();
  const bytes in = fx::png().ihdr(16, 16).chunk("iTXt", body).idat(clean_stream()).iend();
  outcome cut = check(in, {"--errors"});
  EXPECT_EQ(cut.r.code, 0) << cut.r.err;
  EXPECT_EQ(cut.r.err, cut.in_path + ": invalid iTXt chunk length\n" + cut.in_path +
                          ": iTXt at offset 33: its compressed data cannot be used: dropped\n");
  EXPECT_EQ(cut.out, kept);
}

// Whatever follows the IEND chunk is neither decoded nor written.
TEST(WholeFile, BytesAfterIendAreNotWritten) {
  const bytes in = fx::cat(clean_png(), fx::str("trailing garbage that is no chunk"));
  outcome o = check(in);
  EXPECT_EQ(o.r.code, 0) << o.r.err;
  EXPECT_EQ(o.out, clean_png());
}
