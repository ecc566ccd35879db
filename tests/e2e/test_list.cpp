// --list: a CHUNK line (or record) for every chunk of the input, in file
// order and before the file's other lines, with what each chunk says; on
// damaged files, what the repair found and what was left out.  And the
// repair records of --errors that say the same of each change.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "png_builder.h"
#include "run.h"

using fx::bytes;

namespace {

// Runs the program on PNG files built in memory and compares its listing and repair messages with
// text worked out here. A table of chunk bodies, each beside its expected fields, is used both to
// build the large sample image and to predict its listing. The damage tests put one fault in a
// small image and check the exit code, offsets and fate that follow from it. The JSON tests send
// the records to a file and let a Python script assert on them. Offsets written as plain numbers
// start from 33, the 8-byte signature plus the 25-byte IHDR chunk.
const std::string program = CHUNKWARDEN_BIN;

// Appends the low 16 bits high byte first, as PNG stores its integers; higher bits of the value
// are silently lost. 2026 becomes 0x07 0xea.
void put16(bytes &b, uint32_t v) {
  b.push_back(uint8_t(v >> 8));
  b.push_back(uint8_t(v));
}

bytes be32s(std::initializer_list<uint32_t> values) {
  bytes b;
  for (uint32_t v : values) fx::put32(b, v);
  return b;
}

// The NUL ends a keyword or name inside a chunk. With nothing added after it, the result is also a
// complete tEXt body with empty text: "Title" gives 6 bytes, the length the damage tests count on.
bytes with_nul(const std::string &text) {
  bytes b = fx::str(text);
  b.push_back(0);
  return b;
}

// A palette image with one chunk of every type the listing decodes, in an
// order libpng reads, each with a decode that is known here.
struct listed_chunk {
  std::string type;
  bytes body;
  std::string fields; // what the line says between its fate and the name
};

// Called once to build the image and again to get the expected fields, so it must return the same
// bytes each time. A new entry also changes the chunk count of 27 that the JSON test asserts.
std::vector<listed_chunk> every_type() {
  bytes plte;
  // Entry i is (i, i, 255 - i), so both ends of the palette can be recognised: entry 0 is 0000ff
  // and entry 255 is ffff00. The verbose test looks for these.
  for (int i = 0; i < 256; ++i) plte.insert(plte.end(), {uint8_t(i), uint8_t(i), uint8_t(255 - i)});
  bytes hist;
  // PNG wants one 16-bit frequency for each palette entry, so this must stay at the palette's 256
  // entries; that makes 512 bytes.
  for (int i = 0; i < 256; ++i) put16(hist, 1);
  bytes splt = with_nul("web");
  // At sample depth 8 an entry takes 6 bytes: four one-byte samples and a 16-bit frequency, here
  // 0, 5. The body is 4 + 1 + 3 * 6 = 23 bytes, the length the verbose test expects.
  splt.push_back(8);
  for (int i = 0; i < 3; ++i) splt.insert(splt.end(), {1, 2, 3, 4, 0, 5});
  bytes pcal = with_nul("cal");
  // The conversion wraps to 0xfffffffb, the two's complement form of -5; the listing has to read
  // it back as signed to print x0=-5.
  fx::put32(pcal, uint32_t(-5));
  fx::put32(pcal, 100);
  // Equation type 0 and a parameter count of 2. The strings that follow are the unit "m" and then
  // the two parameters, so the count must match the loop below less one.
  pcal.insert(pcal.end(), {0, 2});
  for (const char *p : {"m", "0", "1"}) {
    const bytes s = with_nul(p);
    pcal.insert(pcal.end(), s.begin(), s.end());
  }
  pcal.pop_back(); // the last parameter has no NUL after it
  // The unit byte 1 is the metre. Width and height are stored as text, with a NUL only between
  // them, and the listing is expected to show them as written, "2e-3" included.
  bytes scal = {1};
  const bytes w = with_nul("1.5");
  scal.insert(scal.end(), w.begin(), w.end());
  const bytes h = fx::str("2e-3");
  scal.insert(scal.end(), h.begin(), h.end());
  // Seven bytes: a 16-bit year, then month, day, hour, minute and second, which gives
  // 2026-12-21T20:05:09.
  bytes time;
  put16(time, 2026);
  time.insert(time.end(), {12, 21, 20, 5, 9});
  bytes mdcv;
  // Chromaticities are 16-bit counts of 0.00002, so 35400 is 0.70800 and 15635 is 0.31270. The
  // order is red, green, blue, white, unlike cHRM, which puts white first.
  for (uint32_t v : {35400u, 14600u, 8500u, 39850u, 6550u, 2300u, 15635u, 16450u}) put16(mdcv, v);
  // Luminances are 32-bit counts of 0.0001: 10000000 is 1000.0000 and 1 is 0.0001.
  fx::put32(mdcv, 10000000);
  fx::put32(mdcv, 1);
  // The listing gives only the name, the method and the compressed size of a profile, so the
  // content need not be a real one.
  const bytes iccp_stream = fx::deflate_with(fx::str("not really a profile"));
  bytes iccp = with_nul("Photo");
  iccp.push_back(0);
  iccp.insert(iccp.end(), iccp_stream.begin(), iccp_stream.end());
  // Taken from the stream itself, because the compressed length depends on the zlib in use.
  const std::string iccp_size = std::to_string(iccp_stream.size());

  // The order matters: gAMA, cHRM, iCCP and sBIT must come before PLTE, and tRNS, bKGD and hIST
  // after it. The case of the letters in prVt gives its four properties: lower-case p, r and t
  // mean ancillary, private and copy-safe, upper-case V a clear reserved bit. In the tEXt entry
  // the quotes, tab and newline are expected as \x escapes, which keeps the record on one line,
  // while the Latin-1 byte e9 comes out as the UTF-8 pair c3 a9.
  return {
      {"gAMA", be32s({45455}), "gamma=0.45455"},
      {"cHRM", be32s({31270, 32900, 64000, 33000, 30000, 60000, 15000, 6000}),
       "white_x=0.31270 white_y=0.32900 red_x=0.64000 red_y=0.33000 green_x=0.30000 "
       "green_y=0.60000 blue_x=0.15000 blue_y=0.06000"},
      {"iCCP", iccp, "name=\"Photo\" method=0 compressed=" + iccp_size},
      {"sBIT", {5, 6, 5}, "bits=5,6,5"},
      {"PLTE", plte, "entries=256"},
      {"tRNS", {0, 128, 255}, "entries=3"},
      {"bKGD", {7}, "index=7"},
      {"hIST", hist, "entries=256"},
      {"pHYs", {0, 0, 0x0b, 0x13, 0, 0, 0x0b, 0x13, 1}, "x=2835 y=2835 unit=metre"},
      {"sPLT", splt, "name=\"web\" depth=8 entries=3"},
      {"oFFs", {0xff, 0xff, 0xff, 0xfe, 0, 0, 0, 3, 1}, "x=-2 y=3 unit=micrometre"},
      {"pCAL", pcal, "name=\"cal\" x0=-5 x1=100 equation=0 parameters=2 unit=\"m\""},
      {"sCAL", scal, "unit=metre width=\"1.5\" height=\"2e-3\""},
      {"sTER", {1}, "mode=diverging"},
      {"eXIf", fx::str(std::string("MM\0*....", 8)), "size=8"},
      {"cICP", {9, 16, 0, 1}, "primaries=9 transfer=16 matrix=0 full_range=1"},
      {"mDCV", mdcv,
       "red_x=0.70800 red_y=0.29200 green_x=0.17000 green_y=0.79700 blue_x=0.13100 "
       "blue_y=0.04600 white_x=0.31270 white_y=0.32900 max_luminance=1000.0000 "
       "min_luminance=0.0001"},
      {"cLLI", be32s({4000000, 2500000}), "max_cll=400.0000 max_fall=250.0000"},
      {"tIME", time, "time=2026-12-21T20:05:09"},
      {"prVt", fx::str("private"), "class=ancillary scope=private reserved=clear copy=safe"},
      {"tEXt", fx::cat(with_nul("Title"), fx::str("A \"quoted\"\tline\n\xe9t\xe9")),
       "keyword=\"Title\" text=\"A \\x22quoted\\x22\\x09line\\x0a\xc3\xa9t\xc3\xa9\""},
  };
}

// A final newline adds no empty line at the end, so the size is the number of lines printed; blank
// lines in between are kept and counted.
std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The path is kept because each CHUNK line ends with it, and lines holds standard output only, not
// the messages on standard error.
struct listed {
  fx::result r;
  std::string path;
  std::vector<std::string> lines;
};

// Writes the input to a file, runs the program with the options placed between --list and the
// path, and splits what it printed. The exit code is left for the caller to check, since damaged
// input makes it nonzero.
listed list(const bytes &in, std::vector<std::string> options = {}) {
  listed l;
  l.path = fx::temp_dir() + "/in.png";
  fx::write_file(l.path, in);
  std::vector<std::string> argv{program, "--list"};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back(l.path);
  l.r = fx::run(argv);
  l.lines = lines_of(l.r.out);
  return l;
}

// The expected IDAT fields rest on the last two arguments: 15 gives zlib_window=32768, which is 2
// to the 15th, and 6 gives zlib_level=default.
bytes palette_stream() { return fx::deflate_with(fx::image_data(16, 4, 8, 3), 15, 6); }

// Makes 27 chunks: IHDR, the 21 of the table, one zTXt, two iTXt, IDAT and IEND. The table's
// chunks all go before IDAT, where the palette and colour chunks have to be.
bytes every_type_png() {
  fx::png p;
  p.ihdr(16, 4, 8, 3);
  for (const listed_chunk &c : every_type()) p.chunk(c.type, c.body);
  p.ztxt("Comment", fx::deflate_with(fx::str("zipped words")));
  // UTF-8 text with a byte that is not part of any sequence.
  p.itxt("Author", fx::str("Ren\xc3\xa9\xff"), false);
  // Stored compressed, yet expected in the listing as the plain word "packed".
  p.itxt("Note", fx::deflate_with(fx::str("packed")), true);
  p.idat(palette_stream()).iend();
  // Four bytes after IEND, which the IEND line must report as trailing=4.
  p.raw(fx::str("tail"));
  return p;
}

TEST(ListChunks, EveryTypeIsDecodedInFileOrderBeforeTheSummaryLines) {
  const bytes in = every_type_png();
  listed l = list(in);
  ASSERT_EQ(l.r.code, 0) << l.r.err;
  // The offsets and lengths come from the test's own walk over the input, so the program's numbers
  // are checked against a second reader.
  const std::vector<fx::chunk_at> chunks = fx::chunks_of(in);
  // A CHUNK line for every chunk, then the summary lines of the streams
  // (iCCP, zTXt, the compressed iTXt, IDAT): 4 of them.
  ASSERT_EQ(l.lines.size(), chunks.size() + 4) << l.r.out;

  // Keyed by type, so it can hold one expectation per type. A type with no entry makes fields.at
  // throw and the test fail, so a chunk added to the image needs its fields here or in the table.
  std::map<std::string, std::string> fields{
      {"IHDR", "width=16 height=4 depth=8 colour_type=3 colour=palette compression=0 filter=0 "
               "interlace=none"},
      {"zTXt", "keyword=\"Comment\" method=0 text=\"zipped words\""},
      {"IDAT", "zlib_window=32768 zlib_level=default"},
      {"IEND", "trailing=4"}};
  for (const listed_chunk &c : every_type()) fields[c.type] = c.fields;
  // iTXt occurs twice with different fields, which the map cannot hold; the counter picks the text
  // by order of appearance, "Author" first and "Note" second.
  int itxt = 0;
  for (size_t i = 0; i < chunks.size(); ++i) {
    const fx::chunk_at &c = chunks[i];
    SCOPED_TRACE(c.type);
    std::string want = c.type == "iTXt"
                           ? (itxt++ == 0 ? "keyword=\"Author\" compressed=0 method=0 language=\"\" "
                                            "translated=\"\" text=\"Ren\xc3\xa9\\xff\""
                                          : "keyword=\"Note\" compressed=1 method=0 language=\"\" "
                                            "translated=\"\" text=\"packed\"")
                           : fields.at(c.type);
    const std::string head = "CHUNK " + std::to_string(c.offset) + " " + c.type + " " +
                             std::to_string(c.length) + " ok kept";
    // The whole line is compared. A chunk with no fields must not leave two spaces before the
    // path.
    EXPECT_EQ(l.lines[i], head + (want.empty() ? "" : " " + want) + " " + l.path);
  }
  // rfind with position 0 matches only at the start of the line, so this shows that no CHUNK line
  // comes after the first summary line.
  for (size_t i = chunks.size(); i < l.lines.size(); ++i)
    EXPECT_NE(l.lines[i].rfind("CHUNK ", 0), 0u) << l.lines[i];
}

TEST(ListChunks, VerboseShowsThePaletteAndTheTransparency) {
  listed l = list(every_type_png(), {"-v"});
  ASSERT_EQ(l.r.code, 0) << l.r.err;
  bool plte = false, trns = false, hist = false, splt = false;
  for (const std::string &line : l.lines) {
    if (line.find(" PLTE 768 ok kept entries=256 palette=0000ff,0101fe,0202fd,") != std::string::npos) {
      plte = true;
      // The last two entries, 254 and 255. The space after ffff00 shows that the list ends there
      // and was not cut short or run on.
      EXPECT_NE(line.find(",fefe01,ffff00 "), std::string::npos) << line;
    }
    if (line.find(" tRNS 3 ok kept entries=3 alpha=0,128,255 ") != std::string::npos) trns = true;
    if (line.find(" hIST 512 ok kept entries=256 frequencies=1,1,1,") != std::string::npos) hist = true;
    if (line.find(" sPLT 23 ok kept name=\"web\" depth=8 entries=3 samples=1,2,3,4,5,1,2,3,4,5,1,2,3,4,5 ") !=
        std::string::npos)
      splt = true;
  }
  EXPECT_TRUE(plte) << l.r.out;
  EXPECT_TRUE(trns) << l.r.out;
  EXPECT_TRUE(hist) << l.r.out;
  EXPECT_TRUE(splt) << l.r.out;
}

TEST(ListChunks, AnimationChunksAreDecoded) {
  const bytes stream = fx::deflate_with(fx::image_data(16, 16), 15, 6);
  fx::png p;
  p.ihdr(16, 16).actl(2, 3).fctl(0, 16, 16).idat(stream).fctl(1, 8, 8);
  p.fdats(2, fx::deflate_with(fx::image_data(8, 8), 15, 6), {20, 100}).iend();
  listed l = list(p);
  ASSERT_EQ(l.r.code, 0) << l.r.err;
  // The two fcTL and two fdAT chunks share one run of sequence numbers, 0 to 3. An fdAT length
  // includes its 4-byte sequence number: 24 is 20 bytes of stream and 67 is 63. The 67 therefore
  // changes if the 8 by 8 frame compresses to another size.
  const std::vector<std::string> want = {
      " acTL 8 ok kept frames=2 plays=3 ",
      " fcTL 26 ok kept sequence=0 width=16 height=16 x=0 y=0 delay_num=1 delay_den=10 "
      "dispose=none blend=source ",
      " fcTL 26 ok kept sequence=1 width=8 height=8 x=0 y=0 delay_num=1 delay_den=10 "
      "dispose=none blend=source ",
      " fdAT 24 ok kept sequence=2 ", " fdAT 67 ok kept sequence=3 "};
  for (const std::string &w : want) EXPECT_NE(l.r.out.find(w), std::string::npos) << w << l.r.out;
}

// Damaged files: the line says what the reader found and what became of
// the chunk, the file's offsets as the file has them.
TEST(ListChunks, DamageIsShownAsTheRepairFoundIt) {
  const bytes stream = fx::deflate_with(fx::image_data(16, 16), 15, 6);
  const bytes body = with_nul("Title");
  // Only as many CHUNK lines are compared as heads has, so a case can stop at the line that
  // matters and leave the later chunks out.
  struct damage_case {
    const char *name;
    bytes in;
    std::vector<std::string> options;
    int code;
    std::vector<std::string> heads; // the CHUNK lines up to the name, in order
  };
  bytes cut = fx::png().ihdr(16, 16).idat(stream).text("Comment", "cut off here").iend();
  // Takes off the 12 bytes of IEND, the 4-byte CRC of the tEXt chunk and the last 2 of its 20 data
  // bytes. The listing still gives the declared length 20, and the supplied IEND gets the offset
  // where the cut file ends.
  cut.resize(cut.size() - 12 - 6); // inside the tEXt chunk's data
  // Signature and IHDR take 33 bytes, and a chunk is 12 bytes longer than its data: 4 each for
  // length, type and CRC. This is the offset of the chunk that follows IDAT.
  const size_t idat_end = 33 + 12 + stream.size();
  // The declared length 0x100000, or 1048576, runs far past the end of this small file; the line
  // is expected to show it unchanged, with the CRC as unknown.
  bytes stopped = fx::png().ihdr(16, 16).chunk_with(0x100000, "tEXt", body, 0).iend();
  // A filter byte libpng refuses: the file stops while libpng decodes the
  // image data, after its chunk was read whole.
  bytes rows = fx::image_data(16, 16);
  // The first byte of the image data is the first row's filter type, and PNG defines only 0 to 4.
  // Length and CRC of the chunk stay right, hence "ok stopped".
  rows[0] = 7;
  const bytes bad_filter = fx::deflate_with(rows, 15, 6);
  // The image data cut: its chunk holds what the file has, with no CRC.
  bytes cut_idat = fx::png().ihdr(16, 16).idat(stream).iend();
  // 33 + 8 is where the IDAT data begins, so half the stream is left, and IEND is gone as well.
  cut_idat.resize(33 + 8 + stream.size() / 2);
  // The chunk after a repaired tEXt is at 51 = 33 + 12 + 6, counted with the true length 6 and not
  // the stored 3. After the 4-byte "junk" chunk the next is 16 bytes on, at 49. The type 1x#z is
  // expected as qxcz, its two non-letters with bit 0x40 set: 0x31 becomes 0x71 and 0x23 becomes
  // 0x63. Exit codes are sums of bits: 0x18 is 0x10 for the stop and 0x08 for the cut.
  const damage_case cases[] = {
      {"a length too small",
       fx::png().ihdr(16, 16).chunk_with(3, "tEXt", body, fx::chunk_crc("tEXt", body))
           .idat(stream).iend(),
       {}, 4,
       {"CHUNK 8 IHDR 13 ok kept", "CHUNK 33 tEXt 3 repaired=6 kept",
        "CHUNK 51 IDAT " + std::to_string(stream.size()) + " ok kept"}},
      {"a bad CRC, kept", fx::png().ihdr(16, 16).chunk_bad_crc("tEXt", body).idat(stream).iend(),
       {}, 2, {"CHUNK 8 IHDR 13 ok kept", "CHUNK 33 tEXt 6 bad kept"}},
      {"a bad CRC, dropped",
       fx::png().ihdr(16, 16).chunk_bad_crc("tEXt", body).idat(stream).iend(), {"--strip=crc"}, 2,
       {"CHUNK 8 IHDR 13 ok kept", "CHUNK 33 tEXt 6 bad dropped:bad-crc"}},
      {"stripped", fx::png().ihdr(16, 16).chunk("tEXt", body).idat(stream).iend(),
       {"--strip=tEXt"}, 0, {"CHUNK 8 IHDR 13 ok kept", "CHUNK 33 tEXt 6 ok dropped:strip"}},
      {"cut inside a chunk after the image data", cut, {}, 8,
       {"CHUNK 8 IHDR 13 ok kept", "CHUNK 33 IDAT " + std::to_string(stream.size()) + " ok kept",
        "CHUNK " + std::to_string(idat_end) + " tEXt 20 cut dropped:cut-short",
        "CHUNK " + std::to_string(cut.size()) + " IEND 0 none supplied"}},
      {"stopped while libpng decodes", fx::png().ihdr(16, 16).idat(bad_filter).iend(), {}, 0x10,
       {"CHUNK 8 IHDR 13 ok kept",
        "CHUNK 33 IDAT " + std::to_string(bad_filter.size()) + " ok stopped"}},
      // A chunk whose type is no chunk type's, its CRC right: listed,
      // dropped, and the chunks after it kept, before the image data and
      // after it.
      {"a bad type after the image data",
       fx::png().ihdr(16, 16).idat(stream).chunk("1x#z", fx::str("junk")).text("a", "b").iend(),
       {}, 0,
       {"CHUNK 8 IHDR 13 ok kept", "CHUNK 33 IDAT " + std::to_string(stream.size()) + " ok kept",
        "CHUNK " + std::to_string(idat_end) + " qxcz 4 ok dropped:bad-type",
        "CHUNK " + std::to_string(idat_end + 16) + " tEXt 3 ok kept"}},
      {"a bad type before the image data",
       fx::png().ihdr(16, 16).chunk("1x#z", fx::str("junk")).idat(stream).iend(), {}, 0,
       {"CHUNK 8 IHDR 13 ok kept", "CHUNK 33 qxcz 4 ok dropped:bad-type",
        "CHUNK 49 IDAT " + std::to_string(stream.size()) + " ok kept"}},
      {"cut inside the image data", cut_idat, {}, 0x18,
       {"CHUNK 8 IHDR 13 ok kept", "CHUNK 33 IDAT " + std::to_string(stream.size()) + " cut stopped"}},
      {"stopped at a length past the end", stopped, {}, 0x18,
       {"CHUNK 8 IHDR 13 ok kept", "CHUNK 33 tEXt 1048576 unknown stopped"}},
  };
  for (const damage_case &c : cases) {
    SCOPED_TRACE(c.name);
    listed l = list(c.in, c.options);
    EXPECT_EQ(l.r.code, c.code) << l.r.err;
    std::vector<std::string> heads;
    for (const std::string &line : l.lines) {
      if (line.rfind("CHUNK ", 0) != 0) continue;
      std::vector<std::string> words;
      std::istringstream in(line);
      // Six words reach from CHUNK to the fate: the marker, offset, type, length, CRC state and
      // fate. The decoded fields and the path after them are left out of the comparison.
      for (std::string w; in >> w && words.size() < 6;) words.push_back(w);
      std::string head = words[0];
      for (size_t i = 1; i < words.size(); ++i) head += " " + words[i];
      heads.push_back(head);
    }
    // Cuts off lines beyond those the case names. If the program printed too few, the list stays
    // shorter and the comparison below fails.
    heads.resize(std::min(heads.size(), c.heads.size()));
    EXPECT_EQ(heads, c.heads) << l.r.out;
  }
}

// The same chunks as JSON records that Python's json module reads, strings
// escaped as for file names: Latin-1 text as its characters, bytes that are
// no UTF-8 as lone surrogates.
TEST(ListChunks, JsonRecordsParseAndCarryTheDecodedFields) {
  const std::string dir = fx::temp_dir();
  const std::string path = dir + "/in.png";
  fx::write_file(path, every_type_png());
  const std::string records = dir + "/records.ndjson";
  fx::result r = fx::run({program, "--list", "--json", path}, nullptr, records);
  ASSERT_EQ(r.code, 0) << r.err;
  // A raw string, so the backslashes reach Python as written. Taking the rest as what follows the
  // first len(chunks) records proves the order: were a chunk record to come late, it would fall in
  // that rest and fail the assertion. Encoding with surrogateescape turns the lone surrogate back
  // into the byte ff.
  const char *check = R"PY(
import json, sys
records = [json.loads(l) for l in open(sys.argv[1], encoding='utf-8')]
chunks = [r for r in records if r.get('kind') == 'chunk']
rest = records[len(chunks):]
assert all(r.get('kind') != 'chunk' for r in rest), 'chunk records come first'
assert rest[-1]['status'] == 0
by = {}
for c in chunks:
    assert c['crc'] == 'ok' and c['fate'] == 'kept', c
    assert type(c['offset']) is int and type(c['length']) is int
    by.setdefault(c['type'], []).append(c)
assert by['IHDR'][0]['width'] == 16 and by['IHDR'][0]['colour'] == 'palette'
assert by['tEXt'][0]['text'] == 'A "quoted"\tline\n\u00e9t\u00e9', by['tEXt'][0]
assert by['iTXt'][0]['text'].encode('utf-8', 'surrogateescape') == b'Ren\xc3\xa9\xff'
assert by['zTXt'][0]['text'] == 'zipped words'
assert by['gAMA'][0]['gamma'] == 0.45455
assert by['sBIT'][0]['bits'] == [5, 6, 5]
assert by['oFFs'][0]['x'] == -2
assert by['IEND'][0]['trailing'] == 4
assert len(chunks) == 27, len(chunks)
print('ok')
)PY";
  fx::result py = fx::run_tool({"python3", "-c", check, records});
  EXPECT_EQ(py.code, 0) << py.err;
  // Printed by the script's last statement, so it also proves that the script ran to its end.
  EXPECT_EQ(py.out, "ok\n");
}

// --errors: one line for each change the copy makes, naming the chunk and
// its offset; with --json, records of kind "repair".
TEST(RepairRecords, EachChangeIsNamedWithItsChunkAndOffset) {
  const bytes stream = fx::deflate_with(fx::image_data(16, 16), 15, 6);
  const bytes body = with_nul("Title");
  // The rows repeat at a distance of more than 512 bytes but under 1024, while the header is
  // relabelled to claim 2 to the 8th, 256 bytes. The repair has to find the smallest window that
  // serves, 1024.
  const bytes far = fx::relabel(fx::deflate_with(fx::repeated_rows(600, 8), 15, 9), 8);
  // The line is the wording for a run that writes a copy; the loop below derives the other wording
  // from it.
  struct repair_case {
    const char *name;
    bytes in;
    std::vector<std::string> options;
    std::string line; // after "name: "
  };
  const repair_case cases[] = {
      {"length",
       fx::png().ihdr(16, 16).chunk_with(3, "tEXt", body, fx::chunk_crc("tEXt", body))
           .idat(stream).iend(),
       {}, "tEXt at offset 33: length 3, and the CRC matches at 6: length rewritten"},
      {"IHDR length",
       fx::png().chunk_with(14, "IHDR", fx::cat(be32s({16, 16}), {8, 0, 0, 0, 0}),
                            fx::chunk_crc("IHDR", fx::cat(be32s({16, 16}), {8, 0, 0, 0, 0})))
           .idat(stream).iend(),
       {}, "IHDR at offset 8: length 14, and the CRC matches at 13: length rewritten"},
      {"window", fx::png().ihdr(600, 8).idat(far).iend(), {},
       "IDAT at offset 33: zlib header: a 256-byte window, but the stream needs 1024: header "
       "rewritten"},
      {"check bits", fx::png().ihdr(16, 16).idat(fx::break_fcheck(stream)).iend(), {},
       "IDAT at offset 33: zlib header check bits wrong: header rewritten"},
      {"dropped", fx::png().ihdr(16, 16).chunk("tIME", bytes(7, 1)).idat(stream).iend(),
       {"--strip=tIME"}, "tIME at offset 33: dropped by the strip options"},
      {"trailing", fx::cat(fx::png().ihdr(16, 16).idat(stream).iend(), fx::str("junk!")), {},
       "IEND: 5 bytes after IEND, from offset " +
           std::to_string(33 + 12 + stream.size() + 12) + ": left out"},
  };
  // With a copy the line says what was done to it; without one, what a
  // copy would get.
  for (const repair_case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = fx::temp_dir();
    const std::string path = dir + "/in.png";
    fx::write_file(path, c.in);
    for (bool copy : {true, false}) {
      std::vector<std::string> argv{program, "-e"};
      argv.insert(argv.end(), c.options.begin(), c.options.end());
      if (copy) argv.push_back("--out=" + dir + "/out.png");
      argv.push_back(path);
      fx::result r = fx::run(argv);
      // The lower bits differ from case to case and are not checked here; a value of 0x10 or more
      // would mean that the file was not read through.
      EXPECT_LT(r.code, 0x10) << r.err;
      std::string line = c.line;
      const size_t done = line.find("rewritten");
      // The 9 is the length of "rewritten". Messages without that word, for dropped chunks and
      // trailing bytes, are expected to be the same with and without a copy.
      if (!copy && done != std::string::npos) line.replace(done, 9, "would be rewritten");
      // The path before and the newline after make this a match of the complete message, so extra
      // words at its end would fail.
      EXPECT_NE(r.err.find(path + ": " + line + "\n"), std::string::npos) << r.err;
    }
  }
}

TEST(RepairRecords, JsonRecordsSayTheSameAndTheCrcBeside) {
  const bytes stream = fx::deflate_with(fx::image_data(16, 16), 15, 6);
  const bytes body = with_nul("Title");
  const std::string dir = fx::temp_dir();
  const std::string path = dir + "/in.png";
  // Two faulty chunks in a row: the bad CRC at 33 and, 12 + 6 bytes later, the short length at 51.
  fx::write_file(path, fx::png().ihdr(16, 16).chunk_bad_crc("tEXt", body)
                           .chunk_with(3, "tEXt", body, fx::chunk_crc("tEXt", body))
                           .idat(stream).iend());
  const std::string records = dir + "/records.ndjson";
  fx::result r = fx::run({program, "-e", "--json", "--strip=crc", path}, nullptr, records);
  // 2 for the bad CRC and 4 for the wrong length, the same bits as in the single-fault cases
  // above.
  EXPECT_EQ(r.code, 6) << r.err;
  // The stored CRC is read from the input at 33 + 8 + 6, past the length, the type and the 6 data
  // bytes. dict(length, ...) copies the record and overwrites the named keys, so the equality
  // holds only if they already had those values; other keys are not checked. No copy is written in
  // this run, yet the action is "rewritten", where the text form says "would be rewritten".
  const std::string check = R"PY(
import json, sys
records = [json.loads(l) for l in open(sys.argv[1], encoding='utf-8')]
repairs = [r for r in records if r.get('kind') == 'repair']
assert len(repairs) == 2, repairs
crc, length = repairs
stored = int.from_bytes(open(sys.argv[2], 'rb').read()[33 + 8 + 6:33 + 8 + 6 + 4], 'big')
assert crc['chunk'] == 'tEXt' and crc['offset'] == 33 and crc['fault'] == 'crc', crc
assert crc['from'] == stored and crc['to'] != stored, crc
assert crc['action'] == 'dropped'
assert length == dict(length, chunk='tEXt', offset=51, fault='length', to=6, action='rewritten')
assert length['from'] == 3
assert records[-1]['findings'] == ['crc', 'length', 'dropped'], records[-1]
print('ok')
)PY";
  fx::result py = fx::run_tool({"python3", "-c", check, records, path});
  EXPECT_EQ(py.code, 0) << py.err;
  EXPECT_EQ(py.out, "ok\n");
}

} // namespace
