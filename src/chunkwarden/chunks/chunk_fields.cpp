// The decode of each chunk type for --list.  Every read is bounded by the
// bytes that are there: a chunk too short for its fields says so in a
// field of its own rather than showing bytes it does not have.
#include "chunks/chunk_fields.h"

#include <cstdio>
#include <cstring>

#include <zlib.h>

#include "ground/chunk_line.h"
#include "ground/chunk_types.h"
#include "ground/file.h"
#include "zcheck/zlib_header.h"

namespace chunkwarden {

namespace {

// Big-endian. Each byte is widened before the shift, because a plain int would overflow on a first
// byte of 0x80 or more. Nothing is checked here, so the caller must already know that four bytes
// are there.
uint32_t get32(const unsigned char *p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}
uint32_t get16(const unsigned char *p) { return (uint32_t{p[0]} << 8) | uint32_t{p[1]}; }
// The cast to int32_t takes the top bit as the sign before widening: ff ff ff ff becomes -1, where
// get32 alone would give 4294967295.
int64_t get_signed32(const unsigned char *p) { return int64_t(int32_t(get32(p))); }

// The decoded data of one chunk and how far the decode has read.
struct data_view {
  // `have` and `length` play different parts in the decoders below. Bytes are touched only within
  // `have`, while entry counts and sizes are worked out from `length`, so that they describe the
  // whole chunk even when just its beginning was read.
  const unsigned char *data;
  size_t have;     // bytes in data
  uint32_t length; // the chunk's data length
};

// A fixed-size chunk: true when its fields can be read; otherwise the line
// says how its length is wrong.
bool fixed_size(chunk_line *l, const data_view *v, size_t size) {
  // Both sizes are tested: `length` for what the chunk claims, `have` for what may be read. After
  // true, the caller can read `size` bytes without another check.
  if (v->length < size || v->have < size) {
    chunk_field_word(l, "error", "too-short");
    return false;
  }
  // Surplus bytes do not stop the decode. A gAMA chunk of 5 bytes gets the error field and then
  // its gamma from the first 4.
  if (v->length > size) chunk_field_word(l, "error", "too-long");
  return true;
}

// A keyword: the bytes up to the first NUL, or all of them.  Returns the
// offset just past the NUL, or `have` + 1 when there is none.
size_t keyword_field(chunk_line *l, const char *key, const data_view *v) {
  // For "Title", a NUL and more data, `end` is 5 and the result 6. Without a NUL the result is
  // `have` + 1, past even an empty remainder, so the callers' comparisons with `have` stop there.
  // A NUL as the last byte gives exactly `have`: a valid keyword with nothing after it.
  const void *nul = memchr(v->data, 0, v->have);
  const size_t end = nul != nullptr ? size_t(static_cast<const unsigned char *>(nul) - v->data)
                                    : v->have;
  chunk_field_text(l, key, v->data, end, TEXT_LATIN1);
  if (nul == nullptr) chunk_field_word(l, "error", "no-separator");
  return end + 1;
}

// A text from `from` to the end of the data read; shown up to the limit.
void text_rest(chunk_line *l, const char *key, const data_view *v, size_t from,
               text_encoding encoding) {
  // Both differences are unsigned, so each is clamped to 0 rather than left to wrap when `from`
  // lies at or past the end.
  const size_t have = from < v->have ? v->have - from : 0;
  const size_t whole = from < v->length ? v->length - from : 0;
  const size_t shown = have < listed_text_max ? have : listed_text_max;
  chunk_field_text(l, key, v->data + from, shown, encoding);
  // The full length is added only when less than the whole text is shown, whether the display
  // limit or the bytes read cut it short.
  if (shown < whole) chunk_field_number(l, "text_length", int64_t(whole));
}

// A compressed text from `from` on: inflated as far as the bytes read and
// the limit allow.  Nothing here can stop the file: zlib's own state is
// set up and ended in this frame.
void compressed_text(chunk_line *l, const char *key, const data_view *v, size_t from,
                     text_encoding encoding) {
  unsigned char text[listed_text_max];
  z_stream z;
  // Zeroing also sets zalloc, zfree and opaque to Z_NULL, which makes zlib use its default
  // allocator; inflateInit reads these fields, so they must be set before it.
  memset(&z, 0, sizeof z);
  if (inflateInit(&z) != Z_OK) {
    chunk_field_word(l, "error", "no-memory");
    return;
  }
  // The cast only satisfies the type of next_in; inflate does not write to its input.
  z.next_in = const_cast<unsigned char *>(v->data + from);
  z.avail_in = static_cast<uInt>(from < v->have ? v->have - from : 0);
  z.next_out = text;
  z.avail_out = sizeof text;
  // One call is enough: the output buffer is never refilled, so whatever does not fit in it is not
  // wanted.
  const int rc = inflate(&z, Z_FINISH);
  const size_t got = sizeof text - z.avail_out;
  inflateEnd(&z);
  // What came out is shown whatever `rc` says, so a damaged stream still yields the text before
  // the damage.
  chunk_field_text(l, key, text, got, encoding);
  // Tested before avail_out, because a text that exactly fills the buffer also leaves no room and
  // is not cut.
  if (rc == Z_STREAM_END) return;
  // A full buffer means that the limit stopped the text. Room left over means that the stream was
  // bad or its input ran out.
  if (z.avail_out == 0)
    chunk_field_word(l, "text_cut", "yes"); // longer than is shown
  else
    chunk_field_word(l, "error", "zlib");
}

// The type is a sum of bits: 1 for palette, 2 for colour, 4 for alpha. So 6 is colour with alpha,
// and 1 and 5 have no meaning in PNG.
const char *colour_name(unsigned colour_type) {
  switch (colour_type) {
  case 0: return "grey";
  case 2: return "rgb";
  case 3: return "palette";
  case 4: return "grey-alpha";
  case 6: return "rgb-alpha";
  default: return "unknown";
  }
}

void IHDR_fields(chunk_line *l, const data_view *v) {
  if (!fixed_size(l, v, ihdr_length)) return;
  const unsigned char *d = v->data;
  chunk_field_number(l, "width", get32(d));
  chunk_field_number(l, "height", get32(d + 4));
  chunk_field_number(l, "depth", d[8]);
  chunk_field_number(l, "colour_type", d[9]);
  chunk_field_word(l, "colour", colour_name(d[9]));
  chunk_field_number(l, "compression", d[10]);
  chunk_field_number(l, "filter", d[11]);
  chunk_field_word(l, "interlace", d[12] == 0 ? "none" : d[12] == 1 ? "adam7" : "unknown");
}

void PLTE_fields(chunk_line *l, const data_view *v, bool verbose) {
  // Whole entries only: a length of 10 gives 3 entries, and the byte left over is reported by the
  // next line.
  chunk_field_number(l, "entries", v->length / 3);
  if (v->length % 3 != 0) chunk_field_word(l, "error", "not-a-multiple-of-3");
  if (verbose) chunk_field_colours(l, "palette", v->data, v->have / 3);
}

// `count` samples of 16 bits.
void samples16(chunk_line *l, const char *key, const data_view *v, size_t count) {
  // Room for three samples, so `count` must not be above 3; the callers pass 1 for grey and 3 for
  // rgb.
  uint32_t values[3];
  if (!fixed_size(l, v, 2 * count)) return;
  for (size_t i = 0; i < count; ++i) values[i] = get16(v->data + 2 * i);
  chunk_field_numbers(l, key, values, count);
}

void tRNS_fields(chunk_line *l, const data_view *v, const file_ihdr *ihdr, bool verbose) {
  // The layout depends on the image's colour type: one 16-bit grey sample, three for rgb, and
  // otherwise one alpha byte for each palette entry.
  switch (ihdr->color_type) {
  case 0: samples16(l, "grey", v, 1); return;
  case 2: samples16(l, "rgb", v, 3); return;
  default: break;
  }
  chunk_field_number(l, "entries", v->length);
  if (!verbose) return;
  uint32_t alpha[256];
  // Capped at the size of `alpha`, since the chunk's length is whatever the input says.
  const size_t count = v->have < 256 ? v->have : 256;
  for (size_t i = 0; i < count; ++i) alpha[i] = v->data[i];
  chunk_field_numbers(l, "alpha", alpha, count);
}

void bKGD_fields(chunk_line *l, const data_view *v, const file_ihdr *ihdr) {
  // A palette index takes one byte and grey one 16-bit sample, with or without alpha. Any other
  // colour type, unknown ones included, is read as rgb.
  switch (ihdr->color_type) {
  case 3:
    if (fixed_size(l, v, 1)) chunk_field_number(l, "index", v->data[0]);
    return;
  case 0:
  case 4: samples16(l, "grey", v, 1); return;
  default: samples16(l, "rgb", v, 3); return;
  }
}

void sBIT_fields(chunk_line *l, const data_view *v) {
  uint32_t bits[4];
  // The colour type is not consulted: up to four bytes are shown as they stand, and a length of 1
  // to 4 passes. A length of 5 shows four values and the error.
  const size_t count = v->have < 4 ? v->have : 4;
  for (size_t i = 0; i < count; ++i) bits[i] = v->data[i];
  chunk_field_numbers(l, "bits", bits, count);
  if (v->length > 4 || v->length == 0) chunk_field_word(l, "error", "wrong-length");
}

void cHRM_fields(chunk_line *l, const data_view *v) {
  if (!fixed_size(l, v, 32)) return;
  static constexpr const char *names[8] = {"white_x", "white_y", "red_x",  "red_y",
                                           "green_x", "green_y", "blue_x", "blue_y"};
  // Eight 32-bit values in units of 0.00001, so 31270 is 0.31270. White comes first here, whereas
  // mDCV has it last.
  for (int i = 0; i < 8; ++i) chunk_field_fixed(l, names[i], get32(v->data + 4 * i), 5);
}

void sRGB_fields(chunk_line *l, const data_view *v) {
  if (!fixed_size(l, v, 1)) return;
  static constexpr const char *intents[4] = {"perceptual", "relative", "saturation",
                                             "absolute"};
  // The comparison guards the table index; any value from 4 up is named unknown.
  chunk_field_word(l, "intent", v->data[0] < 4 ? intents[v->data[0]] : "unknown");
}

void iCCP_fields(chunk_line *l, const data_view *v) {
  const size_t at = keyword_field(l, "name", v);
  // Stops both when the separator is missing and when no method byte follows it.
  if (at >= v->have) return;
  chunk_field_number(l, "method", v->data[at]);
  // The profile is not inflated; this is its compressed size. With a 4-letter name `at` is 5, so a
  // chunk of 100 bytes gives 100 - 6 = 94.
  chunk_field_number(l, "compressed", int64_t(v->length - (at + 1)));
}

void pHYs_fields(chunk_line *l, const data_view *v) {
  if (!fixed_size(l, v, 9)) return;
  chunk_field_number(l, "x", get32(v->data));
  chunk_field_number(l, "y", get32(v->data + 4));
  chunk_field_word(l, "unit", v->data[8] == 1 ? "metre" : v->data[8] == 0 ? "unknown" : "invalid");
}

void oFFs_fields(chunk_line *l, const data_view *v) {
  if (!fixed_size(l, v, 9)) return;
  // Offsets may be negative, so they are read as signed, unlike the densities in pHYs.
  chunk_field_number(l, "x", get_signed32(v->data));
  chunk_field_number(l, "y", get_signed32(v->data + 4));
  chunk_field_word(l, "unit",
                   v->data[8] == 0 ? "pixel" : v->data[8] == 1 ? "micrometre" : "invalid");
}

void tIME_fields(chunk_line *l, const data_view *v) {
  if (!fixed_size(l, v, 7)) return;
  const unsigned char *d = v->data;
  // The numbers are not range-checked, so the buffer must hold the widest ones: a five-digit year
  // and five three-digit fields with their separators take 25 characters and the NUL.
  char text[32];
  snprintf(text, sizeof text, "%04u-%02u-%02uT%02u:%02u:%02u", unsigned(get16(d)), d[2], d[3],
           d[4], d[5], d[6]);
  chunk_field_word(l, "time", text);
}

// With `verbose`, the entries too: red, green, blue, alpha and frequency of
// each, in one list (at most 256 entries).
void sPLT_fields(chunk_line *l, const data_view *v, bool verbose) {
  const size_t at = keyword_field(l, "name", v);
  if (at >= v->have) return;
  const unsigned depth = v->data[at];
  chunk_field_number(l, "depth", depth);
  // Four samples and a frequency: 5 * 2 = 10 bytes at depth 16, 4 + 2 = 6 at depth 8. The
  // frequency has 16 bits at either depth. Other depths are counted as 6 and then reported as
  // malformed.
  const size_t entry = depth == 16 ? 10 : 6;
  const size_t bytes = v->length - (at + 1);
  chunk_field_number(l, "entries", int64_t(bytes / entry));
  if (bytes % entry != 0 || (depth != 8 && depth != 16)) {
    chunk_field_word(l, "error", "malformed");
    return;
  }
  if (!verbose) return;
  uint32_t samples[256 * 5];
  size_t count = 0;
  // The array's size is a multiple of 5 and each pass adds exactly 5 samples, so testing `count`
  // once per entry is enough. An entry that `have` cuts through is left out.
  for (size_t e = at + 1; e + entry <= v->have && count < 256 * 5; e += entry) {
    const unsigned char *d = v->data + e;
    for (int i = 0; i < 4; ++i) samples[count++] = depth == 16 ? get16(d + 2 * i) : d[i];
    samples[count++] = get16(d + (depth == 16 ? 8 : 4));
  }
  chunk_field_numbers(l, "samples", samples, count);
}

// hIST: the count, and with `verbose` each entry's frequency.
void hIST_fields(chunk_line *l, const data_view *v, bool verbose) {
  chunk_field_number(l, "entries", v->length / 2);
  if (!verbose) return;
  uint32_t frequencies[256];
  size_t count = 0;
  // The bound `i + 2 <= have` skips an odd last byte and also holds for an empty chunk.
  for (size_t i = 0; i + 2 <= v->have && count < 256; i += 2) frequencies[count++] = get16(v->data + i);
  chunk_field_numbers(l, "frequencies", frequencies, count);
}

// The zlib header at the start of the image data: the window it declares
// and the compression level it records.
void stream_header_fields(chunk_line *l, const data_view *v) {
  // With fewer than two bytes the header is incomplete, and the line simply gets no zlib fields.
  if (v->have < 2) return;
  const unsigned cmf = v->data[0], flg = v->data[1];
  if ((cmf & CMF_CM_MASK) != CM_DEFLATE) {
    chunk_field_word(l, "zlib", "not-deflate");
    return;
  }
  chunk_field_number(l, "zlib_window", int64_t{1} << cmf_window_bits(int(cmf)));
  static constexpr const char *levels[4] = {"supfast", "stdfast", "default", "maximum"};
  // The level is the top two bits of the flag byte, so the index stays within 0 to 3: 0x9c gives
  // 2, "default".
  chunk_field_word(l, "zlib_level", levels[flg >> FLG_FLEVEL_SHIFT]);
}

void pCAL_fields(chunk_line *l, const data_view *v) {
  size_t at = keyword_field(l, "name", v);
  // Ten fixed bytes follow the name: two 32-bit values, the equation type and the parameter count.
  // When the separator was missing `at` is `have` + 1, and the inner test avoids a second error
  // for the same chunk.
  if (at + 10 > v->have) {
    if (at <= v->have) chunk_field_word(l, "error", "too-short");
    return;
  }
  const unsigned char *d = v->data + at;
  chunk_field_number(l, "x0", get_signed32(d));
  chunk_field_number(l, "x1", get_signed32(d + 4));
  chunk_field_number(l, "equation", d[8]);
  chunk_field_number(l, "parameters", d[9]);
  at += 10;
  const void *nul = memchr(v->data + at, 0, v->have - at);
  // The unit ends at its NUL or, without one, at the end of the bytes read. The parameters after
  // it are counted above but not shown.
  const size_t end = nul != nullptr ? size_t(static_cast<const unsigned char *>(nul) - v->data)
                                    : v->have;
  chunk_field_text(l, "unit", v->data + at, end - at, TEXT_LATIN1);
}

void sCAL_fields(chunk_line *l, const data_view *v) {
  if (v->have < 1) {
    chunk_field_word(l, "error", "too-short");
    return;
  }
  const unsigned unit = v->data[0];
  chunk_field_word(l, "unit", unit == 1 ? "metre" : unit == 2 ? "radian" : "invalid");
  const unsigned char *width = v->data + 1;
  const size_t rest = v->have - 1;
  const void *nul = memchr(width, 0, rest);
  // Width and height are decimal text with a NUL between them. For a unit byte, "2.5", NUL and
  // "4", `rest` is 5, the width takes 3 and the height 5 - 3 - 1 = 1.
  const size_t width_length =
      nul != nullptr ? size_t(static_cast<const unsigned char *>(nul) - width) : rest;
  chunk_field_text(l, "width", width, width_length, TEXT_LATIN1);
  // Without the NUL there is no height to show. Past this line `width_length` is below `rest`, so
  // the subtraction cannot wrap.
  if (nul == nullptr) return;
  chunk_field_text(l, "height", width + width_length + 1, rest - width_length - 1, TEXT_LATIN1);
}

void sTER_fields(chunk_line *l, const data_view *v) {
  if (!fixed_size(l, v, 1)) return;
  chunk_field_word(l, "mode",
                   v->data[0] == 0 ? "cross" : v->data[0] == 1 ? "diverging" : "invalid");
}

void zTXt_fields(chunk_line *l, const data_view *v) {
  const size_t at = keyword_field(l, "keyword", v);
  if (at >= v->have) return;
  chunk_field_number(l, "method", v->data[at]);
  // `at` is below `have` here, so `at` + 1 is at most `have`; when they are equal the stream is
  // empty.
  compressed_text(l, "text", v, at + 1, TEXT_LATIN1);
}

void iTXt_fields(chunk_line *l, const data_view *v) {
  size_t at = keyword_field(l, "keyword", v);
  // Two bytes, the compression flag and the method, must follow the keyword. This also catches the
  // `have` + 1 of a missing separator.
  if (at + 2 > v->have) return;
  const unsigned compressed = v->data[at];
  chunk_field_number(l, "compressed", compressed);
  chunk_field_number(l, "method", v->data[at + 1]);
  at += 2;
  // The language tag, then the translated keyword, each ended by a NUL.
  const char *const keys[2] = {"language", "translated"};
  for (const char *key : keys) {
    const void *nul = memchr(v->data + at, 0, v->have - at);
    if (nul == nullptr) {
      chunk_field_word(l, "error", "no-separator");
      return;
    }
    const size_t end = size_t(static_cast<const unsigned char *>(nul) - v->data);
    chunk_field_text(l, key, v->data + at, end - at, TEXT_UTF8);
    // A NUL was found inside the data, so `at` never passes `have`, which the next memchr and the
    // text after the loop rely on.
    at = end + 1;
  }
  if (compressed != 0)
    compressed_text(l, "text", v, at, TEXT_UTF8);
  else
    text_rest(l, "text", v, at, TEXT_UTF8);
}

void acTL_fields(chunk_line *l, const data_view *v) {
  if (!fixed_size(l, v, 8)) return;
  chunk_field_number(l, "frames", get32(v->data));
  chunk_field_number(l, "plays", get32(v->data + 4));
}

void fcTL_fields(chunk_line *l, const data_view *v) {
  // 26 is five 32-bit fields, two 16-bit delay fields and two single bytes.
  if (!fixed_size(l, v, 26)) return;
  const unsigned char *d = v->data;
  chunk_field_number(l, "sequence", get32(d));
  chunk_field_number(l, "width", get32(d + 4));
  chunk_field_number(l, "height", get32(d + 8));
  chunk_field_number(l, "x", get32(d + 12));
  chunk_field_number(l, "y", get32(d + 16));
  chunk_field_number(l, "delay_num", get16(d + 20));
  chunk_field_number(l, "delay_den", get16(d + 22));
  static constexpr const char *disposals[3] = {"none", "background", "previous"};
  static constexpr const char *blends[2] = {"source", "over"};
  // The byte is compared with the table's size before it is used as an index, here and for the
  // blend.
  chunk_field_word(l, "dispose", d[24] < 3 ? disposals[d[24]] : "invalid");
  chunk_field_word(l, "blend", d[25] < 2 ? blends[d[25]] : "invalid");
}

void cICP_fields(chunk_line *l, const data_view *v) {
  if (!fixed_size(l, v, 4)) return;
  chunk_field_number(l, "primaries", v->data[0]);
  chunk_field_number(l, "transfer", v->data[1]);
  chunk_field_number(l, "matrix", v->data[2]);
  chunk_field_number(l, "full_range", v->data[3]);
}

// Chromaticities in steps of 0.00002, luminances in steps of 0.0001 cd/m2.
void mDCV_fields(chunk_line *l, const data_view *v) {
  if (!fixed_size(l, v, 24)) return;
  static constexpr const char *names[8] = {"red_x",  "red_y",  "green_x", "green_y",
                                           "blue_x", "blue_y", "white_x", "white_y"};
  // Doubling turns steps of 0.00002 into the five decimals printed: a stored 35400 becomes 70800,
  // shown as 0.70800.
  for (int i = 0; i < 8; ++i) chunk_field_fixed(l, names[i], 2 * get16(v->data + 2 * i), 5);
  chunk_field_fixed(l, "max_luminance", get32(v->data + 16), 4);
  chunk_field_fixed(l, "min_luminance", get32(v->data + 20), 4);
}

void cLLI_fields(chunk_line *l, const data_view *v) {
  if (!fixed_size(l, v, 8)) return;
  // Same steps of 0.0001 as the mDCV luminances: 10000000 is 1000.0000.
  chunk_field_fixed(l, "max_cll", get32(v->data), 4);
  chunk_field_fixed(l, "max_fall", get32(v->data + 4), 4);
}

// A type this decoder does not know: what its letters say of it.
void property_fields(chunk_line *l, uint32_t type) {
  // Each property is the case bit of one letter, first to fourth, set when the letter is lower
  // case. "vpAg" is therefore ancillary, private, reserved clear and safe to copy.
  chunk_field_word(l, "class", (type & ancillary_bit) != 0 ? "ancillary" : "critical");
  chunk_field_word(l, "scope", (type & 0x00200000) != 0 ? "private" : "public");
  chunk_field_word(l, "reserved", (type & 0x00002000) != 0 ? "set" : "clear");
  chunk_field_word(l, "copy", (type & safe_to_copy_bit) != 0 ? "safe" : "unsafe");
}

} // namespace

// Wraps the data in a view and hands it to the decoder for its type, which adds its fields to `l`.
// The view borrows `data`, which must stay valid for the call. `ihdr` is read only for tRNS and
// bKGD, whose layout depends on the colour type, so it must be filled in before those chunks
// arrive.
void chunk_fields(chunk_line *l, uint32_t type, const unsigned char *data, size_t have,
                  uint32_t length, const file_ihdr *ihdr, bool verbose, bool stream_start) {
  const data_view view = {data, have, length};
  const data_view *v = &view;
  switch (type) {
  case png_IHDR: IHDR_fields(l, v); return;
  case chunk_type_code("PLTE"): PLTE_fields(l, v, verbose); return;
  case png_IDAT:
    // Only the first bytes of the stream are a zlib header; a later IDAT chunk starts somewhere
    // inside the stream, where the same two bytes would mean nothing.
    if (stream_start) stream_header_fields(l, v);
    return;
  case png_IEND: return;
  case chunk_type_code("tRNS"): tRNS_fields(l, v, ihdr, verbose); return;
  case chunk_type_code("gAMA"):
    // The gamma is stored times 100000, so 45455 reads as 0.45455.
    if (fixed_size(l, v, 4)) chunk_field_fixed(l, "gamma", get32(data), 5);
    return;
  case chunk_type_code("cHRM"): cHRM_fields(l, v); return;
  case chunk_type_code("sRGB"): sRGB_fields(l, v); return;
  case png_iCCP: iCCP_fields(l, v); return;
  case chunk_type_code("sBIT"): sBIT_fields(l, v); return;
  case chunk_type_code("bKGD"): bKGD_fields(l, v, ihdr); return;
  case chunk_type_code("hIST"): hIST_fields(l, v, verbose); return;
  case chunk_type_code("pHYs"): pHYs_fields(l, v); return;
  case chunk_type_code("sPLT"): sPLT_fields(l, v, verbose); return;
  case chunk_type_code("tIME"): tIME_fields(l, v); return;
  case chunk_type_code("oFFs"): oFFs_fields(l, v); return;
  case chunk_type_code("pCAL"): pCAL_fields(l, v); return;
  case chunk_type_code("sCAL"): sCAL_fields(l, v); return;
  case chunk_type_code("sTER"): sTER_fields(l, v); return;
  case chunk_type_code("eXIf"): chunk_field_number(l, "size", length); return;
  case chunk_type_code("tEXt"): {
    const size_t at = keyword_field(l, "keyword", v);
    // `<=` rather than `<`: a keyword whose NUL is the last byte has an empty text, which is valid
    // and still listed.
    if (at <= v->have) text_rest(l, "text", v, at, TEXT_LATIN1);
    return;
  }
  case png_zTXt: zTXt_fields(l, v); return;
  case png_iTXt: iTXt_fields(l, v); return;
  case png_acTL: acTL_fields(l, v); return;
  case png_fcTL: fcTL_fields(l, v); return;
  case png_fdAT:
    // Not a case for fixed_size, since frame data of any length normally follows the sequence
    // number.
    if (v->have >= 4) chunk_field_number(l, "sequence", get32(data));
    else chunk_field_word(l, "error", "too-short");
    return;
  case chunk_type_code("cICP"): cICP_fields(l, v); return;
  case chunk_type_code("mDCV"): mDCV_fields(l, v); return;
  case chunk_type_code("cLLI"): cLLI_fields(l, v); return;
  default: property_fields(l, type); return;
  }
}

} // namespace chunkwarden
