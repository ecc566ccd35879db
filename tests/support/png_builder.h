// Fixtures made in code: PNG streams with chosen lengths, CRCs and types,
// and zlib streams compressed with one window and labelled with another.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace fx {

using bytes = std::vector<uint8_t>;

void put32(bytes &b, uint32_t v);
uint32_t get32(const bytes &b, size_t at);
bytes str(const std::string &s);
bytes cat(const bytes &a, const bytes &b);
// A text-mode transfer as the tools make it: every LF made CR LF.
bytes every_lf_to_crlf(const bytes &in);
// CRC-32 as it stands after a chunk: over the type and the data.
uint32_t chunk_crc(const std::string &type, const bytes &data);
uint32_t type_code(const std::string &type);

// A PNG stream built chunk by chunk.  Every chunk is well formed unless a
// length or a CRC is given explicitly.
struct png {
  bytes data;
  png();                        // starts with the 8-byte signature
  static png without_signature();

  png &raw(const bytes &b);     // any bytes, as they are
  png &chunk(const std::string &type, const bytes &body);
  // Length field and CRC chosen by the caller.
  png &chunk_with(uint32_t length, const std::string &type, const bytes &body, uint32_t crc);
  png &chunk_bad_crc(const std::string &type, const bytes &body);
  png &ihdr(uint32_t width, uint32_t height, int depth = 8, int color = 0, int interlace = 0);
  png &idat(const bytes &stream);
  // The stream cut into IDAT chunks of the given sizes (the last takes the rest).
  png &idats(const bytes &stream, const std::vector<size_t> &sizes);
  png &text(const std::string &key, const std::string &value);
  png &ztxt(const std::string &key, const bytes &stream);
  png &iccp(const std::string &name, const bytes &stream);
  png &itxt(const std::string &key, const bytes &text_or_stream, bool compressed);
  // Animation: the control chunk; a frame's control chunk (at 0,0, a tenth
  // of a second, no dispose, source blend); a frame's stream cut into fdAT
  // chunks of the given sizes (the last takes the rest), numbered from
  // `first_sequence` on.
  png &actl(uint32_t frames, uint32_t plays = 0);
  png &fctl(uint32_t sequence, uint32_t width, uint32_t height);
  png &fdats(uint32_t first_sequence, const bytes &stream, const std::vector<size_t> &sizes);
  png &iend();
  operator const bytes &() const { return data; }
};

// Where a chunk of a stream stands: the offset of its length field, its
// type and the length the field holds.
struct chunk_at {
  std::string type;
  size_t offset;
  uint32_t length;
};
// The chunks of a stream after its signature, walked by their length
// fields while a whole header and CRC fit.
std::vector<chunk_at> chunks_of(const bytes &png);

// Size of the filtered image data the header asks for.
size_t image_size(uint32_t width, uint32_t height, int depth, int color, int interlace);
// Filtered image data of that size: filter byte 0 on every row of every
// pass and pixel bytes from a fixed pseudo-random sequence (`noise` 0 makes
// a smooth ramp that compresses well).
bytes image_data(uint32_t width, uint32_t height, int depth = 8, int color = 0,
                 int interlace = 0, int noise = 1);

// Filtered grey 8-bit image data of `height` rows, each a copy of the first
// row of image_data(width, 1): its deflate matches reach width + 1 bytes
// back, so a window smaller than that is too far back.
bytes repeated_rows(uint32_t width, uint32_t height);

// `in` compressed by zlib's deflateInit2 with these parameters (window
// bits 9..15 for a zlib stream, -15..-9 for raw deflate data), after a
// preset dictionary when one is given.
bytes deflate_stream(const bytes &in, int window_bits, int level, int strategy,
                     const bytes *dictionary = nullptr);
// zlib stream of `in` compressed with the given window (8..15) and level.
bytes deflate_with(const bytes &in, int window_bits = 15, int level = 9);
// The same stream with CINFO changed to declare `window_bits` and FCHECK
// recomputed, so that the header is consistent but may be too small.
bytes relabel(bytes stream, int window_bits);
// FCHECK made wrong (the stream data unchanged).
bytes break_fcheck(bytes stream);
// A stream whose data refers further back than any window: a fixed-Huffman
// block with one literal and then a match of distance 2.
bytes too_far_back_always();
// Inflated contents of a zlib stream (for checks of what was written).
bytes inflate_all(const bytes &stream);

// A complete small PNG: header, image data in one IDAT, IEND.
bytes simple_png(uint32_t width = 16, uint32_t height = 16, int depth = 8, int color = 0,
                 int interlace = 0);

// 1 when libpng reads the whole stream (header, every row, end).
bool libpng_decodes(const bytes &stream);
// The same, and when it does, *pixels is the image as libpng gives it: every
// row in its stored format, the passes of an interlaced image combined.
bool libpng_pixels(const bytes &stream, bytes *pixels);

} // namespace fx
