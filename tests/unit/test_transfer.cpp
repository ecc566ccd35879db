// Text-mode transfers undone: PNG streams built here are converted the way
// FTP in ASCII mode, unix2dos and dos2unix convert them, then detected and
// undone, and the result compared with the stream before the conversion.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <zlib.h>

#include "correct/transfer.h"
#include "png_builder.h"

using namespace chunkwarden;

namespace {

using fx::bytes;

constexpr uint8_t CR = 0x0d;
constexpr uint8_t LF = 0x0a;

const transfer_kind conversions[] = {TRANSFER_ALL_LF, TRANSFER_BARE_LF, TRANSFER_CRLF};

// A converted stream, with what the conversion did: `sites` are the offsets
// in the converted bytes that transfer_undo reports (each CR added, or each
// LF that lost its CR), and `where[o]` is the converted offset of original
// byte o (a CR taken out: its LF's), where[size] the converted size.
struct converted {
  bytes data;
  std::vector<int64_t> sites;
  std::vector<int64_t> where;
};

converted convert(transfer_kind kind, const bytes &in) {
  converted c;
  for (size_t i = 0; i < in.size(); ++i) {
    const uint8_t b = in[i];
    const bool lf_alone = b == LF && (i == 0 || in[i - 1] != CR);
    if (kind == TRANSFER_CRLF && b == CR && i + 1 < in.size() && in[i + 1] == LF) {
      c.where.push_back(int64_t(c.data.size()));
      c.sites.push_back(int64_t(c.data.size()));
      continue;
    }
    if ((kind == TRANSFER_ALL_LF && b == LF) || (kind == TRANSFER_BARE_LF && lf_alone)) {
      c.sites.push_back(int64_t(c.data.size()));
      c.data.push_back(CR);
    }
    c.where.push_back(int64_t(c.data.size()));
    c.data.push_back(b);
  }
  c.where.push_back(int64_t(c.data.size()));
  return c;
}

bool undo(transfer_kind kind, const bytes &in, transfer_result *r) {
  return transfer_undo(kind, in.data(), in.size(), r);
}

std::string kind_name(transfer_kind kind) {
  switch (kind) {
  case TRANSFER_ALL_LF: return "all_lf";
  case TRANSFER_BARE_LF: return "bare_lf";
  case TRANSFER_CRLF: return "crlf";
  case TRANSFER_NONE: break;
  }
  return "none";
}

// A tEXt value `stem` + a number + `end` whose chunk CRC passes `want`:
// how the fixture gets CRC bytes that the conversions touch.
std::string value_with_crc(const std::string &key, const std::string &stem, const std::string &end,
                           const std::function<bool(uint32_t)> &want) {
  for (int i = 0;; ++i) {
    const std::string value = stem + std::to_string(i) + end;
    if (want(fx::chunk_crc("tEXt", fx::cat(fx::cat(fx::str(key), {0}), fx::str(value)))))
      return value;
  }
}

uint8_t crc_byte(uint32_t crc, int n) { return uint8_t(crc >> (24 - 8 * n)); }

bool crc_starts_with_lf(uint32_t crc) { return crc_byte(crc, 0) == LF; }

// Grey 64x64 image data, stored (not compressed) so that its CR, LF and 1A
// bytes reach the IDAT chunks as they are: CR LF, CR CR LF and 1A planted
// away from the filter bytes, besides the LF bytes of the noise.  The third
// IDAT chunk (data 16 to 3354) gets two CR LF among a dozen LF, the last
// one a single CR LF among a few.
bytes stored_image_stream() {
  bytes image = fx::image_data(64, 64);
  const auto plant = [&image](size_t at, const bytes &b) {
    std::copy(b.begin(), b.end(), image.begin() + long(at));
  };
  plant(1000, {CR, LF});
  plant(1200, {CR, LF});
  plant(1500, {0x1a});
  plant(2000, {CR, CR, LF});
  plant(3500, {CR, LF});
  return fx::deflate_stream(image, 15, 0, Z_DEFAULT_STRATEGY);
}

// The fixture: CR, LF, CR LF, CR CR LF and 1A bytes in text values, chunks
// of length 10, 13 and 0x0d0a (a CR LF in the length field itself), chunk
// CRCs that hold an LF, a CR LF, and an LF after the data's last byte CR,
// and the image data over several IDAT chunks.
bytes fixture_png() {
  fx::png p;
  p.ihdr(64, 64);
  p.text("Comment", "line one\r\nline two\nend\x1a\r\r\n.");
  p.text("Title", "abcd");    // length 10
  p.text("Author", "abcdef"); // length 13
  p.text("Note", value_with_crc("Note", "v", "\r", crc_starts_with_lf));
  p.text("Note", value_with_crc("Note", "w", "", [](uint32_t c) {
    return crc_byte(c, 1) == CR && crc_byte(c, 2) == LF;
  }));
  p.text("Note", value_with_crc("Note", "x", "", [](uint32_t c) { return crc_byte(c, 3) == LF; }));
  p.idats(stored_image_stream(), {10, 13, 0x0d0a, 200});
  return p.iend();
}

// Each original CR LF whose CR lies in the chunk's data and does not follow
// another CR: the CRs the search has to put back in that data.
size_t crs_to_put_back(const bytes &png, const fx::chunk_at &c) {
  size_t n = 0;
  const size_t data = c.offset + 8;
  for (size_t i = data; i < data + c.length; ++i)
    if (png[i] == CR && png[i + 1] == LF && png[i - 1] != CR) ++n;
  return n;
}

size_t lf_count(const bytes &png, const fx::chunk_at &c) {
  return size_t(std::count(png.begin() + long(c.offset + 8),
                           png.begin() + long(c.offset + 8 + c.length), LF));
}

TEST(Transfer, FixtureHoldsTheBytesTheConversionsTouch) {
  const bytes png = fixture_png();
  ASSERT_TRUE(fx::libpng_decodes(png));
  bool length_10 = false, length_13 = false, length_crlf = false;
  for (const fx::chunk_at &c : fx::chunks_of(png)) {
    length_10 |= c.length == 10;
    length_13 |= c.length == 13;
    if (c.length == 0x0d0a) {
      length_crlf = true;
      EXPECT_EQ(crs_to_put_back(png, c), 2u);
      EXPECT_GT(lf_count(png, c), 10u); // more than every combination is tried for
    }
  }
  EXPECT_TRUE(length_10 && length_13 && length_crlf);
  for (transfer_kind kind : conversions)
    EXPECT_NE(convert(kind, png).data.size(), png.size()) << kind_name(kind);
}

TEST(Transfer, DetectNamesEachConversion) {
  const bytes png = fixture_png();
  EXPECT_EQ(transfer_detect(png.data(), png.size()), TRANSFER_NONE);
  for (transfer_kind kind : conversions) {
    const bytes c = convert(kind, png).data;
    EXPECT_EQ(transfer_detect(c.data(), c.size()), kind) << kind_name(kind);
    // The converted signature cut short is no conversion that can be told.
    const size_t sig = kind == TRANSFER_ALL_LF ? 10 : kind == TRANSFER_BARE_LF ? 9 : 7;
    EXPECT_EQ(transfer_detect(c.data(), sig - 1), TRANSFER_NONE) << kind_name(kind);
    EXPECT_STRNE(transfer_text(kind), transfer_text(TRANSFER_NONE));
  }
}

TEST(Transfer, CutAtTheEndOfFileByteIsNoConversion) {
  const bytes png = fixture_png();
  EXPECT_EQ(transfer_detect(png.data(), 6), TRANSFER_NONE);
  transfer_result r;
  for (transfer_kind kind : conversions) EXPECT_FALSE(transfer_undo(kind, png.data(), 6, &r));
  const bytes gif = fx::str("GIF89a\r\n\x1a\n");
  EXPECT_EQ(transfer_detect(gif.data(), gif.size()), TRANSFER_NONE);
  EXPECT_EQ(transfer_detect(nullptr, 0), TRANSFER_NONE);
}

TEST(Transfer, CleanStreamIsNotUndone) {
  const bytes png = fixture_png();
  transfer_result r;
  EXPECT_FALSE(undo(TRANSFER_NONE, png, &r));
  for (transfer_kind kind : conversions) EXPECT_FALSE(undo(kind, png, &r)) << kind_name(kind);
  // Nor is one conversion undone as another.
  EXPECT_FALSE(undo(TRANSFER_CRLF, convert(TRANSFER_BARE_LF, png).data, &r));
}

// The undone stream, its sites and its offset map, against what the conversion did.
void expect_undone(transfer_kind kind, const bytes &png) {
  SCOPED_TRACE(kind_name(kind));
  const converted c = convert(kind, png);
  ASSERT_EQ(transfer_detect(c.data.data(), c.data.size()), kind);
  transfer_result r;
  ASSERT_TRUE(undo(kind, c.data, &r));
  EXPECT_TRUE(r.bytes == png);
  EXPECT_EQ(r.inserted, kind == TRANSFER_CRLF);
  EXPECT_EQ(r.sites, c.sites);
  EXPECT_EQ(r.tail, int64_t(c.data.size()));
  ASSERT_EQ(r.bytes.size() + 1, c.where.size());
  size_t wrong = 0;
  for (size_t o = 0; o <= r.bytes.size(); ++o)
    wrong += transfer_input_offset(&r, int64_t(o)) != c.where[o];
  EXPECT_EQ(wrong, 0u);
}

TEST(Transfer, UndoGivesBackTheStream) {
  const bytes png = fixture_png();
  for (transfer_kind kind : conversions) expect_undone(kind, png);
}

TEST(Transfer, UndoTakesAnyChunkOrder) {
  // The chunk with the CR LF in its length field first, and a text chunk
  // ending in CR right before IEND.
  fx::png p;
  p.ihdr(16, 16);
  p.text("Comment", std::string(0x0d0a - 8, 'a'));
  p.idat(fx::deflate_with(fx::image_data(16, 16)));
  p.text("Note", value_with_crc("Note", "v", "\r", crc_starts_with_lf));
  const bytes png = p.iend();
  for (transfer_kind kind : conversions) expect_undone(kind, png);
}

TEST(Transfer, BytesAfterIendStayAsTheyCame) {
  const bytes png = fixture_png();
  const bytes after = fx::str("\nafter\r\nthe end\n");
  for (transfer_kind kind : conversions) {
    SCOPED_TRACE(kind_name(kind));
    const converted c = convert(kind, fx::cat(png, after));
    transfer_result r;
    ASSERT_TRUE(undo(kind, c.data, &r));
    if (kind == TRANSFER_ALL_LF) {
      // Undone exactly, to the end.
      EXPECT_TRUE(r.bytes == fx::cat(png, after));
      continue;
    }
    // The converted bytes after IEND's last one, a CR added before the first LF included.
    const int64_t tail = c.where[png.size() - 1] + 1;
    ASSERT_EQ(c.data[size_t(tail)], kind == TRANSFER_BARE_LF ? CR : LF);
    EXPECT_EQ(r.tail, tail);
    EXPECT_TRUE(r.bytes == fx::cat(png, bytes(c.data.begin() + tail, c.data.end())));
    EXPECT_EQ(transfer_input_offset(&r, int64_t(png.size())), tail);
    EXPECT_EQ(transfer_input_offset(&r, int64_t(r.bytes.size())), int64_t(c.data.size()));
  }
}

// Offset of `needle` in `hay` (the first), or the size.
size_t find(const bytes &hay, const std::string &needle) {
  const auto at = std::search(hay.begin(), hay.end(), needle.begin(), needle.end());
  return size_t(at - hay.begin());
}

struct damage_case {
  const char *name;
  std::function<void(bytes &)> damage; // on the converted stream
  bool all_lf_undone;                  // exact, it reads no CRC
};

void PrintTo(const damage_case &d, std::ostream *os) { *os << d.name; }

class TransferDamage : public testing::TestWithParam<damage_case> {};

TEST_P(TransferDamage, SearchedUndoFails) {
  const bytes png = fixture_png();
  for (transfer_kind kind : conversions) {
    SCOPED_TRACE(kind_name(kind));
    bytes c = convert(kind, png).data;
    GetParam().damage(c);
    transfer_result r;
    const bool ok = undo(kind, c, &r);
    EXPECT_EQ(ok, kind == TRANSFER_ALL_LF && GetParam().all_lf_undone);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Transfer, TransferDamage,
    testing::Values(
        damage_case{"text_byte", [](bytes &c) { c[find(c, "line two")] = 'L'; }, true},
        damage_case{"image_byte", [](bytes &c) { c[c.size() - 400] ^= 0x40; }, true},
        damage_case{"crc_byte",
                    [](bytes &c) { c[find(c, "abcdef") + 6] ^= 0x01; }, true},
        damage_case{"cut_before_iend", [](bytes &c) { c.resize(c.size() - 13); }, true},
        damage_case{"lone_lf",
                    [](bytes &c) { c.insert(c.begin() + long(find(c, "two")), LF); }, false}),
    [](const testing::TestParamInfo<damage_case> &param) { return std::string(param.param.name); });

// An x of `bits` bits (at most 64) with phi(x) == 0, where phi is affine
// over GF(2): phi(x) = phi(0) xor the sum of phi's linear part over x's
// bits.  CRC-32 is affine in the message bits, so this forges CRCs.
bool solve_affine(const std::function<uint32_t(uint64_t)> &phi, int bits, uint64_t *x) {
  const uint32_t p0 = phi(0);
  uint32_t basis[32] = {};
  uint64_t combo[32] = {};
  for (int i = 0; i < bits; ++i) {
    uint32_t v = phi(uint64_t(1) << i) ^ p0;
    uint64_t c = uint64_t(1) << i;
    for (int bit = 31; bit >= 0 && v != 0; --bit) {
      if (!(v >> bit & 1u)) continue;
      if (basis[bit] == 0) {
        basis[bit] = v;
        combo[bit] = c;
        break;
      }
      v ^= basis[bit];
      c ^= combo[bit];
    }
  }
  uint32_t target = p0;
  *x = 0;
  for (int bit = 31; bit >= 0; --bit) {
    if (!(target >> bit & 1u)) continue;
    if (basis[bit] == 0) return false;
    target ^= basis[bit];
    *x ^= combo[bit];
  }
  return phi(*x) == 0;
}

// `b` with the low `n` bytes of x written at `at`.
bytes with_bytes(bytes b, size_t at, uint64_t x, int n) {
  for (int i = 0; i < n; ++i) b[at + size_t(i)] = uint8_t(x >> (8 * i));
  return b;
}

bool free_of_line_ends(uint64_t x, int n) {
  for (int i = 0; i < n; ++i)
    if (uint8_t(x >> (8 * i)) == CR || uint8_t(x >> (8 * i)) == LF) return false;
  return true;
}

TEST(Transfer, TwoReadingsWithTheCrcFail) {
  // A chunk whose data reads as A CR LF F B LF C or as A LF F B CR LF C
  // after either conversion that loses the CRs, with F chosen so that both
  // readings have the CRC the chunk holds.
  const bytes A = fx::cat(fx::str("Forged"), {0, 'a'}), B = fx::str("bc"), C = fx::str("de");
  bytes x1 = fx::cat(fx::cat(fx::cat(A, {CR, LF, 0, 0, 0, 0}), B), fx::cat({LF}, C));
  bytes x2 = fx::cat(fx::cat(fx::cat(A, {LF, 0, 0, 0, 0}), B), fx::cat({CR, LF}, C));
  const size_t at1 = A.size() + 2, at2 = A.size() + 1;
  uint64_t f = 0;
  ASSERT_TRUE(solve_affine(
      [&](uint64_t v) {
        return fx::chunk_crc("tEXt", with_bytes(x1, at1, v, 4)) ^
               fx::chunk_crc("tEXt", with_bytes(x2, at2, v, 4));
      },
      32, &f));
  ASSERT_TRUE(free_of_line_ends(f, 4));
  x1 = with_bytes(x1, at1, f, 4);
  x2 = with_bytes(x2, at2, f, 4);
  ASSERT_EQ(fx::chunk_crc("tEXt", x1), fx::chunk_crc("tEXt", x2));

  fx::png p;
  p.ihdr(16, 16).chunk("tEXt", x1).idat(fx::deflate_with(fx::image_data(16, 16)));
  const bytes png = p.iend();
  transfer_result r;
  EXPECT_FALSE(undo(TRANSFER_BARE_LF, convert(TRANSFER_BARE_LF, png).data, &r));
  EXPECT_FALSE(undo(TRANSFER_CRLF, convert(TRANSFER_CRLF, png).data, &r));
  ASSERT_TRUE(undo(TRANSFER_ALL_LF, convert(TRANSFER_ALL_LF, png).data, &r));
  EXPECT_TRUE(r.bytes == png);
}

TEST(Transfer, ReadingTheNextHeaderRefutesIsNotCounted) {
  // A chunk whose data ends in 'z' and holds one LF, which a CR before
  // that LF also reads with a matching CRC: the data with the CR and less
  // its 'z', then the CRC field 'z' and the first three bytes of the true
  // one.  That reading ends a byte early, and the header it leads to has a
  // type that starts with the low byte of the next length: no letter.  The
  // free bytes stand on both sides of the LF, so that the two readings move
  // them differently.
  bytes data = fx::str(std::string("Forged\0a..\n....bcz", 18));
  const size_t lf = 10;
  ASSERT_EQ(data[lf], LF);
  ASSERT_EQ(data.back(), 'z');
  const auto place = [&](uint64_t v) {
    return with_bytes(with_bytes(data, lf - 2, v, 2), lf + 1, v >> 16, 4);
  };
  const auto early = [&](const bytes &d) { // the second reading of d
    bytes r(d.begin(), d.begin() + long(lf));
    r.push_back(CR);
    r.insert(r.end(), d.begin() + long(lf), d.end() - 1);
    return r;
  };
  const auto forge = [&](uint64_t *v) {
    return solve_affine(
               [&](uint64_t x) {
                 const bytes d = place(x);
                 const uint32_t crc = fx::chunk_crc("tEXt", d);
                 return fx::chunk_crc("tEXt", early(d)) ^ (uint32_t('z') << 24 | crc >> 8);
               },
               48, v) &&
           free_of_line_ends(*v, 6);
  };
  // The letter before the free bytes for which the solution has no CR or LF.
  uint64_t f = 0;
  for (data[7] = 'a'; data[7] <= 'z' && !forge(&f); ++data[7]) {
  }
  ASSERT_LE(data[7], 'z');
  const bytes forged = place(f);
  const uint32_t crc = fx::chunk_crc("tEXt", forged);
  ASSERT_EQ(fx::chunk_crc("tEXt", early(forged)), uint32_t('z') << 24 | crc >> 8);
  for (int i = 0; i < 4; ++i) {
    ASSERT_NE(crc_byte(crc, i), LF);
    ASSERT_NE(crc_byte(crc, i), CR);
  }

  const bytes stream = fx::deflate_with(fx::image_data(16, 16));
  ASSERT_FALSE(std::isalpha(int(stream.size() & 0xff)));
  fx::png p;
  p.ihdr(16, 16).chunk("tEXt", forged).idat(stream);
  const bytes png = p.iend();
  for (transfer_kind kind : conversions) expect_undone(kind, png);
}

// A 200 KB image of noise, as zlib compresses it (barely), in IDAT chunks
// of the given sizes (the last takes the rest).
bytes large_png(const std::vector<size_t> &sizes) {
  fx::png p;
  p.ihdr(448, 448);
  p.idats(fx::deflate_with(fx::image_data(448, 448)), sizes);
  return p.iend();
}

TEST(Transfer, LargeImageDataInManyChunks) {
  const bytes png = large_png(std::vector<size_t>(25, 8192));
  for (transfer_kind kind : conversions) expect_undone(kind, png);
  transfer_result r;
  ASSERT_TRUE(undo(TRANSFER_CRLF, convert(TRANSFER_CRLF, png).data, &r));
  EXPECT_TRUE(fx::libpng_decodes(r.bytes));
}

TEST(Transfer, LargeImageDataInOneChunk) {
  // Hundreds of LF bytes in one chunk: at most two CRs put back are tried,
  // so the stream comes back when its data holds two CR LF or fewer, and
  // the undo fails otherwise.
  for (size_t cut : {size_t(0), size_t(70000), size_t(150000)}) {
    const bytes png = large_png(cut == 0 ? std::vector<size_t>{1} : std::vector<size_t>{cut, 1});
    bool within = true;
    for (const fx::chunk_at &c : fx::chunks_of(png))
      if (c.type == "IDAT") within &= crs_to_put_back(png, c) <= 2;
    SCOPED_TRACE("cut " + std::to_string(cut) + (within ? " within" : " beyond"));
    for (transfer_kind kind : conversions) {
      transfer_result r;
      const bool ok = undo(kind, convert(kind, png).data, &r);
      EXPECT_EQ(ok, kind == TRANSFER_ALL_LF || within) << kind_name(kind);
      if (ok) {
        EXPECT_TRUE(r.bytes == png) << kind_name(kind);
      }
    }
  }
}

TEST(Transfer, SearchStopsWithinItsBudget) {
  // Image data all of CR LF, or all of LF: every byte a choice.  The
  // exact conversion comes back; the searched ones fail.
  for (bool pairs : {false, true}) {
    bytes data(120000, LF);
    if (pairs)
      for (size_t i = 0; i + 1 < data.size(); i += 2) data[i] = CR;
    fx::png p;
    p.ihdr(16, 16).idat(fx::deflate_stream(data, 15, 0, Z_DEFAULT_STRATEGY));
    const bytes png = p.iend();
    transfer_result r;
    EXPECT_FALSE(undo(TRANSFER_BARE_LF, convert(TRANSFER_BARE_LF, png).data, &r));
    EXPECT_FALSE(undo(TRANSFER_CRLF, convert(TRANSFER_CRLF, png).data, &r));
    ASSERT_TRUE(undo(TRANSFER_ALL_LF, convert(TRANSFER_ALL_LF, png).data, &r));
    EXPECT_TRUE(r.bytes == png);
  }
}

} // namespace
