// --salvage: a file whose image data cannot be read whole gets a copy that
// libpng decodes, of its size and type, with every row libpng could decode
// from the input (at least every row zlib inflates whole from the bytes
// before the failure) and a fill for the rest; what was saved is reported.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include <zlib.h>

#include "png_builder.h"
#include "run.h"
#include "sweep.h"

using fx::bytes;

namespace {

const std::string program = CHUNKWARDEN_BIN;

struct shape {
  const char *name;
  uint32_t width, height;
  int depth, color, interlace;
};

size_t row_bytes(const shape &s) {
  const int channels[] = {1, 0, 3, 1, 2, 0, 4};
  return (size_t(s.width) * channels[s.color] * s.depth + 7) / 8;
}

// The image with a palette of 3 entries whose last one is transparent:
// salvage fills with that entry.
fx::png start(const shape &s) {
  fx::png p;
  p.ihdr(s.width, s.height, s.depth, s.color, s.interlace);
  if (s.color == 3) p.chunk("PLTE", {0, 0, 0, 255, 255, 255, 9, 9, 9}).chunk("tRNS", {255, 255, 0});
  return p;
}

// One deflate stream of the filtered rows, flushed to a byte boundary
// after each count of rows, in pieces: the rows up to each flush inflate
// whole from the pieces before it.  The stream is not ended.
std::vector<bytes> flushed_pieces(const bytes &filtered, size_t row_size,
                                  const std::vector<uint32_t> &rows) {
  z_stream z{};
  deflateInit(&z, 6);
  std::vector<bytes> pieces;
  uint32_t done = 0;
  for (uint32_t upto : rows) {
    bytes out(compressBound(uLong(filtered.size())) + 64);
    z.next_in = const_cast<Bytef *>(filtered.data() + row_size * done);
    z.avail_in = uInt(row_size * (upto - done));
    z.next_out = out.data();
    z.avail_out = uInt(out.size());
    deflate(&z, Z_FULL_FLUSH);
    out.resize(out.size() - z.avail_out);
    pieces.push_back(out);
    done = upto;
  }
  deflateEnd(&z);
  return pieces;
}

bytes flushed_rows(const bytes &filtered, size_t row_size, uint32_t rows) {
  return flushed_pieces(filtered, row_size, {rows})[0];
}

// How many whole filtered rows zlib inflates from the stream's bytes.
uint32_t rows_inflatable(const bytes &stream, size_t row_size) {
  z_stream z{};
  inflateInit(&z);
  bytes out(1 << 20);
  z.next_in = const_cast<Bytef *>(stream.data());
  z.avail_in = uInt(stream.size());
  size_t total = 0;
  for (;;) {
    z.next_out = out.data();
    z.avail_out = uInt(out.size());
    const int rc = inflate(&z, Z_SYNC_FLUSH);
    total += out.size() - z.avail_out;
    if (rc != Z_OK || z.avail_in == 0) break;
  }
  inflateEnd(&z);
  return uint32_t(total / row_size);
}

// The counts of a salvage line: "salvage: R of H rows recovered (C checked
// by the chunk CRCs)[, U decoded but unverified], F filled".
bool parse_rows(const std::string &err, long *rows, long *height, long *checked,
                long *unverified = nullptr, long *filled = nullptr) {
  const size_t at = err.find("salvage: ");
  if (at == std::string::npos ||
      std::sscanf(err.c_str() + at, "salvage: %ld of %ld rows recovered (%ld checked", rows,
                  height, checked) != 3)
    return false;
  const size_t close = err.find("CRCs), ", at);
  if (close == std::string::npos) return false;
  long u = 0, fl = -1;
  const char *rest = err.c_str() + close + 7;
  if (std::sscanf(rest, "%ld decoded but unverified, %ld filled", &u, &fl) != 2) {
    u = 0;
    if (std::sscanf(rest, "%ld filled", &fl) != 1) return false;
  }
  if (unverified != nullptr) *unverified = u;
  if (filled != nullptr) *filled = fl;
  return true;
}

struct salvaged {
  fx::result r;
  bool has_copy = false;
  bytes copy;
  long rows = -1, height = -1, checked = -1, unverified = -1, filled = -1;
};

// The row the copy holds where nothing was recovered: zero, or for a
// palette, entry 2 (the start() palette's transparent one), packed.
bytes fill_row(const shape &sh) {
  bytes fill(row_bytes(sh), 0);
  if (sh.color == 3)
    for (uint32_t x = 0; x < sh.width; ++x) fill[x * sh.depth / 8] |= uint8_t(2 << (8 - sh.depth - x * sh.depth % 8));
  return fill;
}

salvaged salvage(const bytes &in, std::vector<std::string> options = {}) {
  const std::string dir = fx::temp_dir();
  const std::string path = dir + "/in.png", out = dir + "/out.png";
  fx::write_file(path, in);
  std::vector<std::string> argv{program, "--report", "--salvage", "--out=" + out};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back(path);
  salvaged s;
  s.r = fx::run(argv);
  s.has_copy = fx::file_exists(out);
  if (s.has_copy) s.copy = fx::read_file(out);
  parse_rows(s.r.err, &s.rows, &s.height, &s.checked, &s.unverified, &s.filled);
  return s;
}

// The pixels recovered after the damage, as the line counts them: "P
// pixels in W whole rows recovered after the damage" (0 without it).
long resync_pixels(const std::string &err, long *whole_rows = nullptr) {
  const size_t at = err.find(", resynchronised at offset ");
  long pixels = 0, rows = 0;
  if (at != std::string::npos) {
    const size_t colon = err.find(": ", at);
    if (colon == std::string::npos ||
        std::sscanf(err.c_str() + colon, ": %ld pixels in %ld whole rows recovered", &pixels, &rows) != 2)
      pixels = rows = 0;
  }
  if (whole_rows != nullptr) *whole_rows = rows;
  return pixels;
}

// The copy decodes; its rows before `original_until` are the original's
// and those from `fill_from` on are the fill, but for the pixels recovered
// after the damage, which are the original's.  Where the original's
// pixels all differ from the fill, the count of those is the line's.
void expect_copy_rows(const salvaged &s, const bytes &original, const shape &sh,
                      long original_until, long fill_from) {
  ASSERT_TRUE(s.has_copy) << s.r.err << s.r.out;
  bytes want, got;
  ASSERT_TRUE(fx::libpng_pixels(original, &want));
  ASSERT_TRUE(fx::libpng_pixels(s.copy, &got)) << "the copy does not decode";
  const size_t n = row_bytes(sh);
  ASSERT_EQ(got.size(), n * sh.height);
  const bytes fill = fill_row(sh);
  const int channels[] = {1, 0, 3, 1, 2, 0, 4};
  const size_t bits = size_t(channels[sh.color]) * size_t(sh.depth);
  // A pixel's bits of a row, as a number (at most 64 of them).
  auto pixel = [&](const uint8_t *row, uint32_t x) {
    uint64_t v = 0;
    for (size_t b = x * bits; b < (x + 1) * bits; ++b) v = v << 1 | ((row[b / 8] >> (7 - b % 8)) & 1);
    return v;
  };
  long shown = 0;
  bool distinct = true;
  for (uint32_t y = 0; y < sh.height; ++y) {
    const bytes row(got.begin() + long(y * n), got.begin() + long((y + 1) * n));
    if (long(y) < original_until) {
      EXPECT_EQ(row, bytes(want.begin() + long(y * n), want.begin() + long((y + 1) * n)))
          << "row " << y << ": " << s.r.err;
    } else if (long(y) >= fill_from) {
      for (uint32_t x = 0; x < sh.width; ++x) {
        const uint64_t g = pixel(row.data(), x), w = pixel(want.data() + y * n, x),
                       f = pixel(fill.data(), x);
        if (w == f) distinct = false;
        if (g != f) ++shown;
        ASSERT_TRUE(g == f || g == w) << "row " << y << " pixel " << x << ": " << s.r.err;
      }
    }
  }
  if (distinct && s.rows + s.unverified == fill_from) {
    EXPECT_EQ(shown, resync_pixels(s.r.err)) << s.r.err;
  }
}

// The copy decodes, and its line says what a decode of it shows: the rows
// recovered are the original's, the rows after those decoded are the fill,
// and the three counts make the height.
void expect_counts(const salvaged &s, const bytes &original, const shape &sh) {
  ASSERT_TRUE(s.has_copy) << s.r.err << s.r.out;
  ASSERT_GE(s.rows, 0) << s.r.err << s.r.out;
  EXPECT_EQ(s.rows + s.unverified + s.filled, long(sh.height)) << s.r.err;
  expect_copy_rows(s, original, sh, s.rows, s.rows + s.unverified);
}

// The copy decodes, its rows up to the count are the original's and the
// rest is the fill.
void expect_rows(const salvaged &s, const bytes &original, const shape &sh, long rows) {
  expect_copy_rows(s, original, sh, rows, rows);
}

const shape shapes[] = {
    {"grey", 24, 12, 8, 0, 0},   {"palette", 20, 10, 2, 3, 0}, {"rgba", 9, 11, 8, 6, 0},
    {"grey 16", 13, 9, 16, 0, 0}, {"rgb 16", 7, 8, 16, 2, 0},
};

// Every cut of the image data of small images: every row that zlib can
// inflate whole from the bytes that are there is in the copy.
TEST(Salvage, EveryCutOfTheImageDataKeepsEveryWholeRow) {
  for (const shape &sh : shapes) {
    SCOPED_TRACE(sh.name);
    const bytes filtered = fx::image_data(sh.width, sh.height, sh.depth, sh.color, 0);
    const bytes stream = fx::deflate_with(filtered, 15, 1);
    const bytes whole = start(sh).idat(stream).iend();
    const size_t idat_data = whole.size() - 12 - 4 - stream.size(); // IEND, the CRC
    // Under valgrind, every 17th cut.
    const size_t step = fx::wrapped_run() ? 17 : 1;
    for (size_t keep = 0; keep < stream.size() - 4; keep += step) {
      SCOPED_TRACE(keep);
      const bytes cut(whole.begin(), whole.begin() + long(idat_data + keep));
      const salvaged s = salvage(cut);
      EXPECT_EQ(s.r.code & 0x10, 0x10);
      const bytes got_bytes(stream.begin(), stream.begin() + long(keep));
      const long inflatable = long(rows_inflatable(got_bytes, row_bytes(sh) + 1));
      EXPECT_GE(s.rows, inflatable) << s.r.err;
      EXPECT_EQ(s.height, long(sh.height));
      if (s.rows == 0) {
        EXPECT_FALSE(s.has_copy);
        continue;
      }
      // The bytes of the chunk that is cut short no CRC checks, and none
      // contradicts: they are trusted.
      EXPECT_EQ(s.checked, 0);
      EXPECT_EQ(s.unverified, 0);
      EXPECT_NE(s.r.out.find("truncated,unreadable,salvaged "), std::string::npos) << s.r.out;
      EXPECT_NE(s.r.err.find("(the input ends)"), std::string::npos) << s.r.err;
      expect_rows(s, whole, sh, s.rows);
      expect_counts(s, whole, sh);
      if (testing::Test::HasFailure()) return;
    }
  }
}

// The ways image data can fail, each after a known number of whole rows.
TEST(Salvage, EachWayTheImageDataFailsKeepsTheRowsBefore) {
  const shape sh = {"grey", 40, 20, 8, 0, 0};
  const size_t row = row_bytes(sh) + 1;
  const bytes filtered = fx::image_data(sh.width, sh.height, 8, 0, 0);
  const bytes head = flushed_rows(filtered, row, 7); // 7 rows, then the damage
  bytes bad_filter = filtered;
  bad_filter[9 * row] = 7; // no such filter: libpng stops at row 9
  struct failure {
    const char *name;
    bytes in;
    long rows;        // recovered
    long unverified;  // decoded, kept, not counted
    const char *finding;
    const char *why;
  };
  // A fault in data that the CRCs check came before the CRCs were made:
  // the rows before it are kept, but none is trusted.
  const failure failures[] = {
      {"a block of a reserved type", start(sh).idat(fx::cat(head, {0x07, 0x55, 0x55})).iend(), 0,
       7, "salvaged-unverified", "(the chunk CRCs match damaged data: no row can be trusted)"},
      {"image data missing after a point", start(sh).idat(head).iend(), 0, 7,
       "salvaged-unverified", "(the image data ends early, though the chunk CRCs match it: no row can be trusted)"},
      {"a bad filter byte", start(sh).idat(fx::deflate_with(bad_filter, 15, 6)).iend(), 9, 0,
       "salvaged", "(libpng decodes no further)"},
  };
  for (const failure &f : failures) {
    SCOPED_TRACE(f.name);
    const salvaged s = salvage(f.in);
    EXPECT_EQ(s.r.code & 0x10, 0x10) << s.r.err;
    EXPECT_EQ(s.rows, f.rows) << s.r.err;
    EXPECT_EQ(s.unverified, f.unverified) << s.r.err;
    EXPECT_NE(s.r.out.find(std::string(",") + f.finding + " "), std::string::npos) << s.r.out;
    EXPECT_NE(s.r.err.find(f.why), std::string::npos) << s.r.err;
    expect_counts(s, start(sh).idat(fx::deflate_with(filtered, 15, 6)).iend(), sh);
  }
}

// The offset the line gives for a fault is that of the first byte inflate
// did not take, in the file: the 12 bytes between chunks counted wherever
// they fall, in small chunks and in one.
TEST(Salvage, TheFailureOffsetIsWhereTheStreamFailedInTheFile) {
  const shape sh = {"grey", 40, 20, 8, 0, 0};
  const bytes head = flushed_rows(fx::image_data(sh.width, sh.height, 8, 0, 0), row_bytes(sh) + 1, 7);
  // A block of the reserved type: inflate takes the byte of its header
  // and fails there, with chunks of bytes after it.
  const bytes stream = fx::cat(fx::cat(head, {0x07}), bytes(40, 0x55));
  const size_t untaken = head.size() + 1;
  for (size_t piece : {size_t(16), size_t(100), stream.size()}) {
    SCOPED_TRACE(piece);
    std::vector<size_t> sizes;
    for (size_t at = 0; at < stream.size(); at += piece) sizes.push_back(piece);
    const bytes png = start(sh).idats(stream, sizes).iend();
    std::vector<fx::chunk_at> idat;
    for (const fx::chunk_at &ch : fx::chunks_of(png))
      if (ch.type == "IDAT") idat.push_back(ch);
    const size_t offset = idat[untaken / piece].offset + 8 + untaken % piece;
    const salvaged s = salvage(png);
    EXPECT_NE(s.r.err.find("failure detected at offset " + std::to_string(offset) + " "),
              std::string::npos)
        << s.r.err;
  }
}

// Rows that nothing checks: after an IDAT chunk whose CRC failed, or in a
// stream that decodes whole and fails only its Adler-32.
TEST(Salvage, RowsNothingChecksAreUnverified) {
  const shape sh = {"grey", 40, 20, 8, 0, 0};
  const size_t row = row_bytes(sh) + 1;
  const bytes filtered = fx::image_data(sh.width, sh.height, 8, 0, 0);
  bytes stream = fx::deflate_with(filtered, 15, 6);
  const bytes original = start(sh).idat(stream).iend();

  // The stream decodes whole and fails its Adler-32 alone: every row is
  // kept, none is counted.
  bytes adler = stream;
  adler.back() ^= 0x01;
  salvaged s = salvage(start(sh).idat(adler).iend());
  EXPECT_EQ(s.rows, 0) << s.r.err;
  EXPECT_EQ(s.unverified, 20) << s.r.err;
  EXPECT_NE(s.r.out.find("unreadable,salvaged-unverified "), std::string::npos) << s.r.out;
  EXPECT_NE(s.r.err.find("(the chunk CRCs match, the Adler-32 does not: no row can be trusted)"),
            std::string::npos)
      << s.r.err;
  expect_counts(s, original, sh);

  // Seven rows in a first chunk, then a chunk with a bad CRC (three bytes
  // changed: more than a correction takes back), then a chunk that is cut
  // short: the rows of the first chunk alone are recovered, the rest is
  // the fill; with --salvage=all the rows after are kept too, unverified.
  const std::vector<bytes> pieces = flushed_pieces(filtered, row, {7, 12, 20});
  bytes middle = pieces[1];
  for (size_t i = 2; i < 5; ++i) middle[i] ^= 0x5a;
  bytes in = start(sh).idat(pieces[0]).chunk_with(uint32_t(middle.size()), "IDAT", middle,
                                            fx::chunk_crc("IDAT", pieces[1]))
           .idat(pieces[2]).iend();
  in.resize(in.size() - 12 - 4 - 10); // inside the last chunk
  s = salvage(in);
  EXPECT_EQ(s.rows, 7) << s.r.err;
  EXPECT_EQ(s.checked, 7);
  EXPECT_EQ(s.unverified, 0);
  EXPECT_NE(s.r.err.find("(bad CRC in the IDAT chunk at offset "), std::string::npos) << s.r.err;
  EXPECT_NE(s.r.out.find(",salvaged "), std::string::npos) << s.r.out;
  expect_counts(s, original, sh);

  // A chunk whose stored CRC alone is wrong: --salvage=all keeps its rows
  // and those after it, unverified.
  in = start(sh).idat(pieces[0]).chunk_bad_crc("IDAT", pieces[1]).idat(pieces[2]).iend();
  in.resize(in.size() - 12 - 4 - 10);
  s = salvage(in, {"--salvage=all"});
  EXPECT_EQ(s.rows, 7) << s.r.err;
  EXPECT_GE(s.unverified, 5) << s.r.err;
  EXPECT_NE(s.r.out.find("salvaged-unverified "), std::string::npos) << s.r.out;
  expect_counts(s, original, sh);
}

// By default no row the copy counts as recovered differs from the
// original, for each kind of damage and image; the bytes are the same on
// every run and under --jobs.
TEST(Salvage, NoWrongRowIsCountedAsRecovered) {
  const shape kinds[] = {
      {"grey 1-bit", 37, 24, 1, 0, 0}, {"palette", 20, 24, 4, 3, 0}, {"rgba", 9, 24, 8, 6, 0},
      {"grey 16", 13, 24, 16, 0, 0},
  };
  for (const shape &sh : kinds) {
    SCOPED_TRACE(sh.name);
    const bytes filtered = fx::image_data(sh.width, sh.height, sh.depth, sh.color, 0);
    const bytes stream = fx::deflate_with(filtered, 15, 6);
    const size_t piece = stream.size() / 4;
    const bytes original = start(sh).idats(stream, {piece, piece, piece, stream.size()}).iend();
    const auto chunks = fx::chunks_of(original);
    std::vector<fx::chunk_at> idat;
    for (const auto &c : chunks)
      if (c.type == "IDAT") idat.push_back(c);
    ASSERT_EQ(idat.size(), 4u);
    const size_t mid = idat[2].offset + 8 + idat[2].length / 2;
    struct damage {
      const char *name;
      bytes in;
    };
    bytes changed = original;         // one byte, its chunk's CRC left
    changed[mid] ^= 0xff;
    changed[mid + 1] ^= 0x0f;         // and a second, past what a correction takes
    changed[mid + 2] ^= 0x3c;
    bytes resealed = changed;         // the same, the CRC made again
    const size_t crc_at = idat[2].offset + 8 + idat[2].length;
    const uint32_t crc = fx::chunk_crc("IDAT", bytes(resealed.begin() + long(idat[2].offset + 8),
                                                     resealed.begin() + long(crc_at)));
    for (int i = 0; i < 4; ++i) resealed[crc_at + i] = uint8_t(crc >> (24 - 8 * i));
    bytes zeroed = original;          // bytes zeroed in the middle
    for (size_t i = 0; i < idat[2].length / 2; ++i) zeroed[idat[2].offset + 8 + i] = 0;
    bytes lost = original;            // a chunk lost
    lost.erase(lost.begin() + long(idat[1].offset), lost.begin() + long(idat[2].offset));
    bytes cut = original;
    cut.resize(mid);
    const damage damages[] = {{"changed", changed}, {"resealed", resealed},
                              {"zeroed", zeroed},   {"lost", lost},
                              {"cut", cut}};
    for (const damage &d : damages) {
      SCOPED_TRACE(d.name);
      const salvaged s = salvage(d.in);
      // Damage small enough for the corrections leaves nothing to salvage.
      if ((s.r.code & 0x10) == 0) {
        EXPECT_TRUE(s.copy == original) << s.r.err;
        continue;
      }
      expect_counts(s, original, sh);
      const salvaged again = salvage(d.in);
      EXPECT_TRUE(again.copy == s.copy) << "a second run wrote other bytes";
    }
    // Two files under --jobs: the bytes of the serial run.
    const std::string dir = fx::temp_dir();
    fx::write_file(dir + "/a.png", cut);
    fx::write_file(dir + "/b.png", zeroed);
    const fx::result r = fx::run({program, "-q", "--salvage", "--jobs=2", "--suffix=.out",
                                  dir + "/a.png", dir + "/b.png"});
    EXPECT_TRUE(fx::read_file(dir + "/a.png.out") == salvage(cut).copy) << r.err;
    EXPECT_TRUE(fx::read_file(dir + "/b.png.out") == salvage(zeroed).copy) << r.err;
  }
}

// Image data of many deflate blocks, cut: the copy's image data is the
// file's own compressed bytes up to a block end before the cut, then new
// blocks for the rest of the rows kept and the fill, and it decodes to
// what the line says.
TEST(Salvage, TheCopyKeepsTheFilesOwnCompressedBytes) {
  const shape sh = {"rgb", 160, 120, 8, 2, 0};
  const bytes filtered = fx::image_data(sh.width, sh.height, 8, 2, 0);
  const bytes stream = fx::deflate_with(filtered, 15, 6);
  const bytes original = start(sh).idats(stream, {8192, stream.size()}).iend();
  std::vector<size_t> lengths;
  // Both cuts lie past the end of the stream's first block (zlib's blocks of
  // this data hold some 16 KiB).
  for (size_t keep : {stream.size() * 2 / 3, stream.size() * 5 / 6}) {
    SCOPED_TRACE(keep);
    bytes cut = original;
    cut.resize(33 + 12 + 9 + 12 + 12 + keep); // IHDR, PLTE-free start, inside the image data
    const salvaged s = salvage(cut);
    expect_counts(s, original, sh);
    EXPECT_GT(s.rows, 0) << s.r.err;
    EXPECT_EQ(s.unverified, 0) << s.r.err;
    // The image data of the copy, and of the file.
    bytes mine, theirs;
    for (const fx::chunk_at &c : fx::chunks_of(s.copy))
      if (c.type == "IDAT") mine.insert(mine.end(), s.copy.begin() + long(c.offset + 8), s.copy.begin() + long(c.offset + 8 + c.length));
    for (const fx::chunk_at &c : fx::chunks_of(original))
      if (c.type == "IDAT") theirs.insert(theirs.end(), original.begin() + long(c.offset + 8), original.begin() + long(c.offset + 8 + c.length));
    ASSERT_GT(mine.size(), keep / 2);
    size_t same = 2;
    while (same < mine.size() && same < theirs.size() && mine[same] == theirs[same]) ++same;
    EXPECT_GT(same, keep / 2) << "the copy's compressed bytes are not the file's";
    lengths.push_back(mine.size());
  }
}

// A row with an index past the palette's end is damaged data: it and the
// rows after it get the fill, and the copy is still made; --salvage=all
// keeps the index, with the palette padded for the writer.
TEST(Salvage, AnIndexPastThePaletteEndsTheTrustedRows) {
  const shape sh = {"palette", 16, 12, 2, 3, 0};
  const size_t row = row_bytes(sh) + 1;
  bytes filtered(row * sh.height, 0); // filter 0, index 0 everywhere
  filtered[5 * row + 2] = 0xff;        // row 5: index 3, past the 3 entries
  const bytes stream = fx::deflate_with(filtered, 15, 6);
  bytes in = start(sh).idat(stream).iend();
  in.resize(in.size() - 12 - 4 - 2); // cut in the Adler-32: the stream is not whole
  salvaged s = salvage(in);
  EXPECT_EQ(s.rows, 5) << s.r.err;
  EXPECT_NE(s.r.err.find("(a palette index past the palette's end)"), std::string::npos) << s.r.err;
  ASSERT_TRUE(s.has_copy);
  bytes pixels;
  EXPECT_TRUE(fx::libpng_pixels(s.copy, &pixels));

  s = salvage(in, {"--salvage=all"});
  ASSERT_TRUE(s.has_copy) << s.r.err;
  ASSERT_TRUE(fx::libpng_pixels(s.copy, &pixels));
  EXPECT_EQ(pixels[5 * row_bytes(sh) + 1], 0xff); // the index, kept
}

// An interlaced image: written non-interlaced, the pixels of the passes
// decoded whole as the original has them.
TEST(Salvage, InterlacedImagesKeepTheirDecodedPasses) {
  const shape sh = {"grey interlaced", 32, 32, 8, 0, 1};
  const bytes stream = fx::deflate_with(fx::image_data(32, 32, 8, 0, 1), 15, 6);
  const bytes whole = start(sh).idat(stream).iend();
  bytes want;
  ASSERT_TRUE(fx::libpng_pixels(whole, &want));
  for (size_t keep : {stream.size() / 4, stream.size() / 2, stream.size() - 5}) {
    SCOPED_TRACE(keep);
    bytes cut = whole;
    cut.resize(whole.size() - 12 - 4 - (stream.size() - keep));
    const std::string dir = fx::temp_dir();
    fx::write_file(dir + "/in.png", cut);
    const fx::result r = fx::run({program, "--salvage", "--out=" + dir + "/out.png", dir + "/in.png"});
    const size_t at = r.err.find("salvage: ");
    int passes = -1;
    long rows = -1;
    ASSERT_TRUE(at != std::string::npos &&
                std::sscanf(r.err.c_str() + at, "salvage: %d of 7 passes and %ld of 32", &passes,
                            &rows) == 2)
        << r.err;
    bytes got;
    ASSERT_TRUE(fx::libpng_pixels(fx::read_file(dir + "/out.png"), &got));
    ASSERT_EQ(got.size(), want.size());
    // The pixels of the first pass, every 8th of every 8th row, are there
    // once it is whole.
    if (passes >= 1) {
      for (size_t y = 0; y < 32; y += 8)
        for (size_t x = 0; x < 32; x += 8) EXPECT_EQ(got[y * 32 + x], want[y * 32 + x]);
    }
    // The copy is not interlaced.
    const bytes copy = fx::read_file(dir + "/out.png");
    EXPECT_EQ(copy[8 + 8 + 12], 0);
  }
}

TEST(Salvage, NothingToSaveWritesNothing) {
  const shape sh = {"grey", 40, 20, 8, 0, 0};
  salvaged s = salvage(start(sh).idat(fx::too_far_back_always()).iend());
  EXPECT_EQ(s.r.code & 0x10, 0x10);
  EXPECT_EQ(s.rows, 0) << s.r.err;
  EXPECT_FALSE(s.has_copy);
  EXPECT_NE(s.r.err.find(": no copy written\n"), std::string::npos) << s.r.err;
  EXPECT_NE(s.r.out.find("FILE 11 too-far-back,unreadable "), std::string::npos) << s.r.out;

  // A stream that needs a preset dictionary: its data is not read as rows.
  const bytes dictionary = fx::str("a dictionary the file does not hold");
  const bytes with_dictionary = fx::deflate_stream(fx::image_data(40, 20), 15, 6,
                                                   Z_DEFAULT_STRATEGY, &dictionary);
  s = salvage(start(sh).idat(with_dictionary).iend());
  EXPECT_EQ(s.rows, 0) << s.r.err;
  EXPECT_FALSE(s.has_copy);
}

// The copy goes where any copy goes: in place only with a backup, over a
// partial copy, and a file read whole is not salvaged.
TEST(Salvage, OutputsAsEverywhere) {
  const shape sh = {"grey", 40, 20, 8, 0, 0};
  const size_t row = row_bytes(sh) + 1;
  const bytes filtered = fx::image_data(sh.width, sh.height, 8, 0, 0);
  const bytes damaged = start(sh).chunk("tEXt", fx::str(std::string("Title\0kept", 10)))
                            .idat(flushed_rows(filtered, row, 5)).iend();
  const std::string dir = fx::temp_dir();
  const std::string path = dir + "/in.png";
  fx::write_file(path, damaged);

  fx::result r = fx::run({program, "--in-place", "--salvage", path});
  EXPECT_EQ(r.code, 255);
  EXPECT_NE(r.err.find("--in-place --salvage needs --backup"), std::string::npos) << r.err;
  EXPECT_EQ(fx::read_file(path), damaged);

  r = fx::run({program, "--in-place", "--backup=.orig", "--salvage", path});
  EXPECT_EQ(r.code & 0x10, 0x10);
  EXPECT_EQ(fx::read_file(path + ".orig"), damaged);
  bytes pixels;
  EXPECT_TRUE(fx::libpng_pixels(fx::read_file(path), &pixels));
  // The text before the image data came along.
  const bytes fixed = fx::read_file(path);
  EXPECT_NE(std::string(fixed.begin(), fixed.end()).find("Title"), std::string::npos);

  fx::write_file(path, damaged);
  const salvaged s = salvage(damaged, {"--keep-partial"});
  EXPECT_EQ(s.rows + s.unverified, 5);
  EXPECT_TRUE(fx::libpng_pixels(s.copy, &pixels)); // the salvaged copy, not the partial one

  const bytes clean = start(sh).idat(fx::deflate_with(filtered, 15, 6)).iend();
  const salvaged fine = salvage(clean);
  EXPECT_EQ(fine.r.code, 0);
  EXPECT_EQ(fine.copy, clean);
  EXPECT_EQ(fine.r.err, "");
}

TEST(Salvage, JsonRecordSaysTheSame) {
  const shape sh = {"grey", 40, 20, 8, 0, 0};
  const bytes in = start(sh).idat(flushed_rows(fx::image_data(40, 20), row_bytes(sh) + 1, 6)).iend();
  const std::string dir = fx::temp_dir();
  fx::write_file(dir + "/in.png", in);
  const fx::result r =
      fx::run({program, "--json", "--salvage", "--out=" + dir + "/out.png", dir + "/in.png"});
  const std::string want = "{\"kind\":\"salvage\",\"file\":\"" + dir + "/in.png\",\"height\":20,"
                           "\"rows\":0,\"checked_rows\":0,\"unverified_rows\":6,"
                           "\"filled_rows\":14,\"failure_offset\":";
  EXPECT_NE(r.out.find(want), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(",\"reason\":\"short\",\"unverified\":true,\"written\":true}\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\"findings\":[\"unreadable\",\"salvaged-unverified\"]"), std::string::npos)
      << r.out;
}

} // namespace

namespace {

// A read error inside the image data ends it there: the rows before it are
// saved, and those of the chunk it hit are unchecked.
TEST(Salvage, AReadErrorEndsTheImageDataWhereItIs) {
  const shape sh = {"grey", 40, 20, 8, 0, 0};
  const size_t row = row_bytes(sh) + 1;
  const bytes filtered = fx::image_data(sh.width, sh.height, 8, 0, 0);
  const std::vector<bytes> pieces = flushed_pieces(filtered, row, {7, 14, 20});
  const bytes in = start(sh).idat(pieces[0]).idat(pieces[1]).idat(pieces[2]).iend();
  // The third chunk's data starts 12 bytes after the second one's ends.
  const size_t third = 8 + 25 + 12 + pieces[0].size() + 12 + pieces[1].size() + 8;
  const std::string dir = fx::temp_dir();
  const std::string path = dir + "/in.eio-" + std::to_string(third + 10) + ".png";
  fx::write_file(path, in);
  const fx::result r =
      fx::run({CHUNKWARDEN_FAULTY_BIN, "--salvage", "--out=" + dir + "/out.png", path});
  EXPECT_EQ(r.code & 0x10, 0x10) << r.err;
  long rows = -1, height = -1, checked = -1;
  ASSERT_TRUE(parse_rows(r.err, &rows, &height, &checked)) << r.err;
  EXPECT_EQ(height, 20);
  EXPECT_GE(rows, 14);
  EXPECT_EQ(checked, 14);
  salvaged s;
  s.r = r;
  s.has_copy = true;
  s.copy = fx::read_file(dir + "/out.png");
  expect_rows(s, start(sh).idat(fx::deflate_with(filtered, 15, 6)).iend(), sh, rows);
}

} // namespace

namespace {

// ---- past the damage ---------------------------------------------------------

// RGB rows of pixels that are never the fill (red at least 1): runs of a
// pixel repeated within the row (each pixel the one before it `repeat`
// times in 8), so that a row's matches reach into the row itself, filtered
// row by row with `filters[y % size]`.
bytes filtered_image(uint32_t width, uint32_t height, const std::vector<int> &filters, uint32_t seed,
                     uint32_t repeat = 5) {
  const size_t n = size_t(width) * 3;
  bytes pixels(n * height);
  uint32_t state = seed;
  auto next = [&state]() { return state = state * 1103515245u + 12345u, state >> 16; };
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x) {
      uint8_t *const p = &pixels[y * n + x * 3];
      if (x > 0 && next() % 8 < repeat) {
        std::copy(p - 3, p, p);
        continue;
      }
      p[0] = uint8_t(1 + next() % 255);
      p[1] = uint8_t(next());
      p[2] = uint8_t(next());
    }
  bytes out;
  for (uint32_t y = 0; y < height; ++y) {
    const int f = filters[y % filters.size()];
    out.push_back(uint8_t(f));
    for (size_t i = 0; i < n; ++i) {
      const int a = i >= 3 ? pixels[y * n + i - 3] : 0, b = y > 0 ? pixels[(y - 1) * n + i] : 0,
                c = i >= 3 && y > 0 ? pixels[(y - 1) * n + i - 3] : 0;
      int predict = 0;
      if (f == 1) predict = a;
      if (f == 2) predict = b;
      if (f == 3) predict = (a + b) / 2;
      if (f == 4) {
        const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
        predict = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
      }
      out.push_back(uint8_t(pixels[y * n + i] - predict));
    }
  }
  return out;
}

// The image's stream in IDAT chunks of `piece` bytes, and where each
// chunk's data starts in the file.
struct chunked {
  bytes png;
  std::vector<fx::chunk_at> idat;
};

chunked chunked_png(const shape &sh, const bytes &stream, size_t piece) {
  std::vector<size_t> sizes;
  for (size_t at = 0; at < stream.size(); at += piece) sizes.push_back(piece);
  chunked c;
  c.png = start(sh).idats(stream, sizes).iend();
  for (const fx::chunk_at &ch : fx::chunks_of(c.png))
    if (ch.type == "IDAT") c.idat.push_back(ch);
  return c;
}

// The stream bits where its deflate blocks end (and the next begins), as
// zlib's inflate finds them.
std::vector<uint64_t> block_ends(const bytes &stream) {
  z_stream z{};
  inflateInit(&z);
  std::vector<uint64_t> ends;
  bytes out(1 << 16);
  z.next_in = const_cast<Bytef *>(stream.data());
  z.avail_in = uInt(stream.size());
  for (;;) {
    z.next_out = out.data();
    z.avail_out = uInt(out.size());
    const int rc = inflate(&z, Z_BLOCK);
    if (rc != Z_OK) break;
    if ((z.data_type & 128) != 0) ends.push_back(uint64_t(z.total_in) * 8 - uint64_t(z.data_type & 7));
  }
  inflateEnd(&z);
  return ends;
}

// The first IDAT chunk from the middle on inside which no block ends (nor
// in the 8 bytes after it): the damage in it falls in a block that goes on
// past it.
size_t chunk_inside_a_block(const std::vector<fx::chunk_at> &idat, const bytes &stream) {
  const std::vector<uint64_t> ends = block_ends(stream);
  size_t at = 0;
  for (size_t k = 0; k < idat.size(); ++k) {
    bool inside = true;
    for (uint64_t e : ends)
      if (e >= at * 8 && e < (at + idat[k].length + 8) * 8) inside = false;
    if (k >= idat.size() / 2 && k + 1 < idat.size() && inside) return k;
    at += idat[k].length;
  }
  return idat.size() / 2;
}

// Each filter, and each kind of damage in the middle of the image data:
// every pixel the copy shows is the original's, and the rows of None and
// Sub whose bytes are all known after the damage come back whole.  A lost
// chunk leaves no CRC failed: nothing is resynchronised, nothing shown.
TEST(Salvage, PastTheDamageEveryPixelShownIsTheOriginals) {
  const shape sh = {"rgb", 96, 240, 8, 2, 0};
  struct filtering {
    const char *name;
    std::vector<int> filters;
    uint32_t repeat;  // in 8: how often a pixel is the one before
    bool whole_rows; // rows come back whole after the damage
  };
  // Sub makes a repeated pixel three zero bytes, which a match may take
  // from anywhere before, the unknown bytes too: its pixels repeat less.
  const filtering filterings[] = {
      {"none", {0}, 5, true},     {"sub", {1}, 1, true},      {"up", {2}, 5, false},
      {"average", {3}, 5, false}, {"paeth", {4}, 5, false},   {"mixed", {0, 2, 1, 4, 3, 2}, 2, true},
  };
  for (const filtering &fl : filterings) {
    SCOPED_TRACE(fl.name);
    const bytes filtered = filtered_image(sh.width, sh.height, fl.filters, 7, fl.repeat);
    const bytes stream = fx::deflate_with(filtered, 15, 6);
    const chunked c = chunked_png(sh, stream, 2048);
    ASSERT_GE(c.idat.size(), 6u);
    const fx::chunk_at &mid = c.idat[chunk_inside_a_block(c.idat, stream)];
    struct damage {
      const char *name;
      bytes in;
      bool crc_fails;
      const fx::chunk_at *last; // the last chunk whose CRC fails
    };
    bytes zeroed = c.png, changed = c.png, lost = c.png;
    for (size_t i = 700; i < 900; ++i) zeroed[mid.offset + 8 + i] = 0;
    for (size_t i = 700; i < 900; ++i) changed[mid.offset + 8 + i] ^= uint8_t(0x5a + i);
    lost.erase(lost.begin() + long(mid.offset), lost.begin() + long(mid.offset + 12 + mid.length));
    // Two chunks damaged: what lies between them is damage too.
    bytes twice = zeroed;
    const fx::chunk_at &next = c.idat[size_t(&mid - c.idat.data()) + 2 < c.idat.size() - 1
                                          ? size_t(&mid - c.idat.data()) + 2
                                          : size_t(&mid - c.idat.data())];
    for (size_t i = 100; i < 140; ++i) twice[next.offset + 8 + i] ^= 0x33;
    const damage damages[] = {{"zeroed", zeroed, true, &mid},
                              {"changed", changed, true, &mid},
                              {"lost", lost, false, &mid},
                              {"two chunks", twice, true, &next}};
    for (const damage &d : damages) {
      SCOPED_TRACE(d.name);
      const salvaged s = salvage(d.in);
      ASSERT_EQ(s.r.code & 0x10, 0x10) << s.r.err;
      expect_counts(s, c.png, sh);
      long whole = 0;
      const long pixels = resync_pixels(s.r.err, &whole);
      if (!d.crc_fails) {
        EXPECT_EQ(s.r.err.find("resynchronised"), std::string::npos) << s.r.err;
        continue;
      }
      // Where it took hold lies past the chunk whose CRC failed.
      long long offset = -1;
      const size_t at = s.r.err.find("resynchronised at offset ");
      ASSERT_NE(at, std::string::npos) << s.r.err;
      ASSERT_EQ(std::sscanf(s.r.err.c_str() + at, "resynchronised at offset %lld", &offset), 1);
      EXPECT_GE(offset, static_cast<long long>(d.last->offset + 12 + d.last->length)) << s.r.err;
      bool in_data = false;
      for (const fx::chunk_at &ch : c.idat)
        in_data = in_data || (offset >= static_cast<long long>(ch.offset + 8) &&
                              offset < static_cast<long long>(ch.offset + 8 + ch.length));
      EXPECT_TRUE(in_data) << "offset " << offset << " is not in an IDAT chunk's data";
      if (d.last != &mid) continue; // the larger gap: what comes back is the filters' and the data's
      if (fl.whole_rows) {
        EXPECT_GT(whole, 0) << s.r.err;
        EXPECT_GE(pixels, whole * long(sh.width)) << s.r.err;
      } else {
        // Up, Average and Paeth read the row above, which the damage took:
        // only pixels of the first row, from its bytes before the damage.
        EXPECT_EQ(whole, 0) << s.r.err;
        EXPECT_LT(pixels, long(sh.width)) << s.r.err;
      }
    }
  }
}

// A whole stream of the rows, with a block starting at a byte after each
// count of rows (a full flush), in pieces cut there.
std::vector<bytes> blocks_at(const bytes &filtered, size_t row_size, const std::vector<uint32_t> &rows) {
  z_stream z{};
  deflateInit(&z, 6);
  std::vector<bytes> pieces;
  uint32_t done = 0;
  for (size_t k = 0; k < rows.size(); ++k) {
    bytes out(compressBound(uLong(filtered.size())) + 64);
    z.next_in = const_cast<Bytef *>(filtered.data() + row_size * done);
    z.avail_in = uInt(row_size * (rows[k] - done));
    z.next_out = out.data();
    z.avail_out = uInt(out.size());
    deflate(&z, k + 1 == rows.size() ? Z_FINISH : Z_FULL_FLUSH);
    out.resize(out.size() - z.avail_out);
    pieces.push_back(out);
    done = rows[k];
  }
  deflateEnd(&z);
  return pieces;
}

// The damaged block's header lies in the chunk whose CRC failed: zeroed,
// nothing after the damage is shown, and the line says why; damaged past
// the header, the block resynchronises.
TEST(Salvage, ADamagedHeaderRecoversNothingAfterIt) {
  const shape sh = {"rgb", 96, 90, 8, 2, 0};
  const size_t row = row_bytes(sh) + 1;
  const bytes filtered = filtered_image(sh.width, sh.height, {1}, 3);
  const std::vector<bytes> pieces = blocks_at(filtered, row, {20, 90});
  // The second piece, a block of its own, its header first: its first
  // half is the chunk whose CRC fails.
  const size_t half = pieces[1].size() / 2;
  const bytes first(pieces[1].begin(), pieces[1].begin() + long(half)),
      rest(pieces[1].begin() + long(half), pieces[1].end());
  const bytes original = start(sh).idat(pieces[0]).idat(first).idat(rest).iend();
  for (size_t from : {size_t(0), half / 2}) {
    SCOPED_TRACE(from);
    bytes middle = first;
    for (size_t i = from; i < from + 40; ++i) middle[i] = 0;
    const bytes in = start(sh).idat(pieces[0])
                         .chunk_with(uint32_t(middle.size()), "IDAT", middle,
                                     fx::chunk_crc("IDAT", first))
                         .idat(rest).iend();
    const salvaged s = salvage(in);
    EXPECT_EQ(s.rows, 20) << s.r.err;
    const bool said = s.r.err.find(", not resynchronised: the header of the damaged block lies in "
                                   "the damaged chunk: copy written") != std::string::npos;
    expect_counts(s, original, sh);
    if (from == 0) {
      EXPECT_TRUE(said) << s.r.err;
      expect_rows(s, original, sh, 20);
    } else {
      // The header came whole before the damage (in the chunk whose CRC
      // failed, so the end of the stream has to confirm it).
      EXPECT_FALSE(said) << s.r.err;
      EXPECT_GT(resync_pixels(s.r.err), 0) << s.r.err;
    }
  }
}

// A resynchronisation that takes hold and is then refused by the pass over
// the rows (a known filter byte past 4, late in the image) is found while
// the copy is written: that copy is cut away and made again with the fill
// after the damage, whole, and the line says nothing was resynchronised.
TEST(Salvage, AResynchronisationTheRowsRefuseLeavesAWholeCopyOfTheFill) {
  const shape sh = {"rgb", 96, 240, 8, 2, 0};
  const size_t row = row_bytes(sh) + 1;
  bytes filtered = filtered_image(sh.width, sh.height, {1}, 7, 5);
  filtered[230 * row] = 7; // no such filter, long after the damage
  const bytes stream = fx::deflate_with(filtered, 15, 6);
  const chunked c = chunked_png(sh, stream, 2048);
  const fx::chunk_at &mid = c.idat[chunk_inside_a_block(c.idat, stream)];
  bytes in = c.png;
  for (size_t i = 700; i < 900; ++i) in[mid.offset + 8 + i] = 0;
  const salvaged s = salvage(in);
  ASSERT_TRUE(s.has_copy) << s.r.err;
  EXPECT_EQ(s.r.err.find("resynchronised"), std::string::npos) << s.r.err;
  EXPECT_GT(s.rows, 0) << s.r.err;
  // The copy decodes, the rows before the damage are the file's and the
  // rest is the fill: the original's, up to the bad filter byte, gives
  // them.
  bytes clean = filtered;
  clean[230 * row] = 1;
  const bytes original = chunked_png(sh, fx::deflate_with(clean, 15, 6), 2048).png;
  expect_rows(s, original, sh, s.rows);
  EXPECT_EQ(s.rows + s.filled, long(sh.height)) << s.r.err;
  // Without the bad filter byte the same damage is passed.
  bytes twin = original;
  for (size_t i = 700; i < 900; ++i) twin[mid.offset + 8 + i] = 0;
  const salvaged passed = salvage(twin);
  EXPECT_GT(resync_pixels(passed.r.err), 0) << passed.r.err;
}

// Where the damaged block's header is lost, --salvage=all takes a later
// block start that decodes to the stream's end: its rows are shown,
// unverified, each pixel the original's; without it nothing after the
// damage is shown.
TEST(Salvage, ALaterBlockStartIsTakenOnlyWithAll) {
  const shape sh = {"rgb", 96, 90, 8, 2, 0};
  const size_t row = row_bytes(sh) + 1;
  const bytes filtered = filtered_image(sh.width, sh.height, {1}, 3);
  // Blocks from rows 20 and 50, each at a byte after a full flush: the
  // second reads nothing before it.
  const std::vector<bytes> pieces = blocks_at(filtered, row, {20, 50, 90});
  const size_t half = pieces[1].size() / 2;
  const bytes first(pieces[1].begin(), pieces[1].begin() + long(half)),
      rest(pieces[1].begin() + long(half), pieces[1].end());
  bytes middle = first;
  for (size_t i = 0; i < 40; ++i) middle[i] = 0;
  const auto with = [&](const bytes &damaged) {
    return start(sh).idat(pieces[0])
        .chunk_with(uint32_t(damaged.size()), "IDAT", damaged, fx::chunk_crc("IDAT", first))
        .idat(rest).idat(pieces[2]).iend();
  };
  const bytes original = with(first), in = with(middle);

  const salvaged plain = salvage(in);
  EXPECT_NE(plain.r.err.find(", not resynchronised: the header of the damaged block lies in the "
                             "damaged chunk: copy written"),
            std::string::npos)
      << plain.r.err;
  expect_rows(plain, original, sh, 20);

  const salvaged all = salvage(in, {"--salvage=all"});
  EXPECT_NE(all.r.err.find(", resynchronised at a later block start at offset "), std::string::npos)
      << all.r.err;
  EXPECT_NE(all.r.err.find(", unproven: 3840 pixels in 40 whole rows decoded but unverified after "
                           "the damage: copy written"),
            std::string::npos)
      << all.r.err;
  EXPECT_NE(all.r.out.find("salvaged-unverified "), std::string::npos) << all.r.out;
  // Rows 20 to 49 are the fill, and the block from row 50 on comes back whole.
  bytes want, got;
  ASSERT_TRUE(fx::libpng_pixels(original, &want));
  ASSERT_TRUE(all.has_copy && fx::libpng_pixels(all.copy, &got)) << all.r.err;
  const size_t n = row_bytes(sh);
  ASSERT_EQ(got.size(), want.size());
  const bytes fill = fill_row(sh);
  for (uint32_t y = 0; y < sh.height; ++y) {
    const bytes g(got.begin() + long(y * n), got.begin() + long((y + 1) * n));
    if (y >= 20 && y < 50) EXPECT_EQ(g, fill) << "row " << y;
    else EXPECT_EQ(g, bytes(want.begin() + long(y * n), want.begin() + long((y + 1) * n))) << "row " << y;
  }

  // The record says so too.
  const std::string dir = fx::temp_dir();
  fx::write_file(dir + "/in.png", in);
  const fx::result r = fx::run({program, "--json", "--salvage=all", "--out=" + dir + "/out.png",
                                dir + "/in.png"});
  EXPECT_NE(r.out.find("\"resync\":\"unverified\",\"resync_block_start\":true,\"resync_offset\":"),
            std::string::npos)
      << r.out;
}

} // namespace

namespace {

// The record says what the line says past the damage, and --salvage=all
// shows the same pixels over the rows it decodes unverified.
TEST(Salvage, PastTheDamageTheRecordAndAllSayTheSame) {
  const shape sh = {"rgb", 96, 240, 8, 2, 0};
  const bytes filtered = filtered_image(sh.width, sh.height, {0, 1}, 11, 3);
  const bytes stream = fx::deflate_with(filtered, 15, 6);
  // Chunks of lengths that vary, empty ones among them: where the
  // resynchronisation took hold is found through them.
  std::vector<size_t> sizes;
  for (size_t at = 0, k = 0; at < stream.size(); ++k) {
    const size_t n = k % 5 == 3 ? 0 : 1500 + 700 * (k % 3);
    sizes.push_back(n);
    at += n;
  }
  chunked c;
  c.png = start(sh).idats(stream, sizes).iend();
  for (const fx::chunk_at &ch : fx::chunks_of(c.png))
    if (ch.type == "IDAT") c.idat.push_back(ch);
  const fx::chunk_at &mid = c.idat[chunk_inside_a_block(c.idat, stream)];
  ASSERT_GE(mid.length, 1100u);
  bytes in = c.png;
  for (size_t i = 600; i < 1100; ++i) in[mid.offset + 8 + i] = 0;
  const salvaged s = salvage(in);
  long whole = 0;
  const long pixels = resync_pixels(s.r.err, &whole);
  ASSERT_GT(pixels, 0) << s.r.err;
  long long offset = -1;
  int bit = -1;
  const size_t at = s.r.err.find("resynchronised at offset ");
  ASSERT_EQ(std::sscanf(s.r.err.c_str() + at, "resynchronised at offset %lld bit %d", &offset, &bit), 2);
  EXPECT_TRUE(bit >= 0 && bit < 8);
  bool in_data = false;
  for (const fx::chunk_at &ch : c.idat)
    in_data = in_data || (offset >= static_cast<long long>(ch.offset + 8) &&
                          offset < static_cast<long long>(ch.offset + 8 + ch.length) &&
                          ch.offset > mid.offset);
  EXPECT_TRUE(in_data) << "offset " << offset << " is not in the data of a chunk after the damage";
  EXPECT_NE(s.r.out.find("unreadable,salvaged "), std::string::npos) << s.r.out;

  const std::string dir = fx::temp_dir();
  fx::write_file(dir + "/in.png", in);
  const fx::result j =
      fx::run({program, "--json", "--salvage", "--out=" + dir + "/out.png", dir + "/in.png"});
  const std::string want = "\"reason\":\"bad-crc\",\"bad_crc_offset\":" + std::to_string(mid.offset) +
                           ",\"resync\":\"proven\",\"resync_offset\":" + std::to_string(offset) +
                           ",\"resync_bit\":" + std::to_string(bit) +
                           ",\"resync_pixels\":" + std::to_string(pixels) +
                           ",\"resync_rows\":" + std::to_string(whole) + ",\"unverified\":false";
  EXPECT_NE(j.out.find(want), std::string::npos) << want << "\n" << j.out;
  EXPECT_TRUE(fx::read_file(dir + "/out.png") == s.copy) << "--json wrote other bytes";

  // --salvage=all: the rows after the damage as libpng decodes them, and
  // what the resynchronisation proves over them.
  const salvaged all = salvage(in, {"--salvage=all"});
  ASSERT_TRUE(all.has_copy) << all.r.err;
  EXPECT_EQ(resync_pixels(all.r.err), pixels) << all.r.err;
  bytes want_pixels, got;
  ASSERT_TRUE(fx::libpng_pixels(c.png, &want_pixels));
  ASSERT_TRUE(fx::libpng_pixels(all.copy, &got));
  ASSERT_EQ(got.size(), want_pixels.size());
  // The whole rows of the default copy are the original's here too.
  bytes plain;
  ASSERT_TRUE(fx::libpng_pixels(s.copy, &plain));
  const size_t n = row_bytes(sh);
  for (uint32_t y = uint32_t(s.rows); y < sh.height; ++y) {
    const bytes row(plain.begin() + long(y * n), plain.begin() + long((y + 1) * n));
    if (row != bytes(want_pixels.begin() + long(y * n), want_pixels.begin() + long((y + 1) * n))) continue;
    EXPECT_TRUE(bytes(got.begin() + long(y * n), got.begin() + long((y + 1) * n)) == row) << "row " << y;
  }
}

} // namespace

namespace {

// Where the codes may not be the file's (the damaged block's header in the
// chunk whose CRC failed) and the rows give fewer than three known filter
// bytes, what the resynchronisation gives is unproven: shown only with
// --salvage=all, and said.
TEST(Salvage, PastTheDamageUnprovenIsShownOnlyWithAll) {
  const shape sh = {"rgb", 96, 22, 8, 2, 0};
  const size_t row = row_bytes(sh) + 1;
  const bytes filtered = filtered_image(sh.width, sh.height, {1}, 5, 0);
  const std::vector<bytes> pieces = blocks_at(filtered, row, {20, 22});
  const size_t half = pieces[1].size() / 2;
  const bytes first(pieces[1].begin(), pieces[1].begin() + long(half)),
      rest(pieces[1].begin() + long(half), pieces[1].end());
  bytes middle = first;
  for (size_t i = half - 60; i < half - 20; ++i) middle[i] = 0;
  const bytes original = start(sh).idat(pieces[0]).idat(first).idat(rest).iend();
  const bytes in = start(sh).idat(pieces[0])
                       .chunk_with(uint32_t(middle.size()), "IDAT", middle, fx::chunk_crc("IDAT", first))
                       .idat(rest).iend();
  const salvaged s = salvage(in);
  EXPECT_NE(s.r.err.find(", unproven: nothing shown after the damage without --salvage=all: copy written"),
            std::string::npos)
      << s.r.err;
  expect_rows(s, original, sh, 20);
  EXPECT_NE(s.r.out.find("unreadable,salvaged "), std::string::npos) << s.r.out;

  const salvaged all = salvage(in, {"--salvage=all"});
  EXPECT_NE(all.r.err.find(", unproven: "), std::string::npos) << all.r.err;
  EXPECT_NE(all.r.err.find(" whole rows decoded but unverified after the damage: copy written"),
            std::string::npos)
      << all.r.err;
  EXPECT_NE(all.r.out.find("salvaged-unverified "), std::string::npos) << all.r.out;
  bytes pixels;
  EXPECT_TRUE(fx::libpng_pixels(all.copy, &pixels));
}

} // namespace
