/*
 * Builds PNG and zlib streams in memory, correct or wrong in chosen places, and reads such streams
 * back. The chunk methods append to one byte vector and return the builder, so the order of calls
 * is the order of chunks, and nothing checks that order. Filtered rows come from image_data, are
 * compressed through deflate_stream, and may then have their two-byte zlib header rewritten
 * without touching the compressed data. On the reading side, inflate_all goes through zlib and
 * decode through libpng, where any libpng error jumps back into decode and becomes false.
 */
#include "png_builder.h"

#include <csetjmp>
#include <cstring>
#include <stdexcept>

#include <png.h>
#include <zlib.h>

#include "deflate_writer.h"
#include "noise.h"

namespace fx {

// Most significant byte first, the order PNG uses for its integers: 13 becomes 00 00 00 0d.
void put32(bytes &b, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) b.push_back(uint8_t(v >> shift));
}

// The at() calls make a read past the end throw std::out_of_range.
uint32_t get32(const bytes &b, size_t at) {
  return (uint32_t(b.at(at)) << 24) | (uint32_t(b.at(at + 1)) << 16) |
         (uint32_t(b.at(at + 2)) << 8) | uint32_t(b.at(at + 3));
}

bytes str(const std::string &s) { return bytes(s.begin(), s.end()); }

bytes cat(const bytes &a, const bytes &b) {
  bytes r = a;
  r.insert(r.end(), b.begin(), b.end());
  return r;
}

bytes every_lf_to_crlf(const bytes &in) {
  bytes out;
  for (uint8_t b : in) {
    if (b == '\n') out.push_back('\r');
    out.push_back(b);
  }
  return out;
}

// The four letters read as one big-endian number: "IHDR" gives 0x49484452.
uint32_t type_code(const std::string &type) {
  if (type.size() != 4) throw std::invalid_argument("chunk type must have 4 characters");
  return get32(str(type), 0);
}

// Reads exactly four bytes of `type`, so the caller must pass at least that many.
uint32_t chunk_crc(const std::string &type, const bytes &data) {
  uLong c = crc32(0, reinterpret_cast<const Bytef *>(type.data()), 4);
  // zlib's crc32 returns its start value when given a null pointer, which an empty vector may hand
  // out. Without this test an empty chunk such as IEND could lose the CRC of its type.
  if (!data.empty()) c = crc32(c, data.data(), uInt(data.size()));
  return uint32_t(c);
}

png::png() { data = {0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a}; }

png png::without_signature() {
  png p;
  p.data.clear();
  return p;
}

png &png::raw(const bytes &b) {
  data.insert(data.end(), b.begin(), b.end());
  return *this;
}

// Writes length and CRC as given and compares neither with the body; this is what lets a fixture
// hold a chunk that contradicts itself.
png &png::chunk_with(uint32_t length, const std::string &type, const bytes &body, uint32_t crc) {
  put32(data, length);
  raw(str(type));
  raw(body);
  put32(data, crc);
  return *this;
}

png &png::chunk(const std::string &type, const bytes &body) {
  return chunk_with(uint32_t(body.size()), type, body, chunk_crc(type, body));
}

// The XOR flips the lowest bit of each of the four CRC bytes, so the stored value differs from the
// right one whatever that is.
png &png::chunk_bad_crc(const std::string &type, const bytes &body) {
  return chunk_with(uint32_t(body.size()), type, body, chunk_crc(type, body) ^ 0x01010101u);
}

png &png::ihdr(uint32_t width, uint32_t height, int depth, int color, int interlace) {
  bytes b;
  put32(b, width);
  put32(b, height);
  b.push_back(uint8_t(depth));
  b.push_back(uint8_t(color));
  // Compression method 0 and filter method 0, the only ones the PNG standard defines; with them
  // the body has its required 13 bytes.
  b.push_back(0);
  b.push_back(0);
  b.push_back(uint8_t(interlace));
  return chunk("IHDR", b);
}

png &png::idat(const bytes &stream) { return chunk("IDAT", stream); }

png &png::actl(uint32_t frames, uint32_t plays) {
  bytes b;
  put32(b, frames);
  put32(b, plays);
  return chunk("acTL", b);
}

png &png::fctl(uint32_t sequence, uint32_t width, uint32_t height) {
  bytes b;
  put32(b, sequence);
  put32(b, width);
  put32(b, height);
  put32(b, 0); // x offset
  put32(b, 0); // y offset
  b.insert(b.end(), {0, 1, 0, 10}); // delay 1/10 s
  b.insert(b.end(), {0, 0});        // dispose_op none, blend_op source
  return chunk("fcTL", b);
}

// The last entry of `sizes` is only a placeholder: a 25-byte stream with sizes {10, 0} gives
// pieces of 10 and 15 bytes. An empty list writes no chunk. If a size is too large, the chunks
// before it have already been appended when the exception leaves.
png &png::fdats(uint32_t first_sequence, const bytes &stream, const std::vector<size_t> &sizes) {
  size_t at = 0;
  for (size_t i = 0; i < sizes.size(); ++i) {
    size_t n = (i + 1 == sizes.size()) ? stream.size() - at : sizes[i];
    if (at + n > stream.size()) throw std::invalid_argument("fdAT sizes exceed the stream");
    bytes b;
    // The sequence number is part of the chunk's data, so the length field is n + 4.
    put32(b, first_sequence + uint32_t(i));
    b.insert(b.end(), stream.begin() + long(at), stream.begin() + long(at + n));
    chunk("fdAT", b);
    at += n;
  }
  return *this;
}

png &png::idats(const bytes &stream, const std::vector<size_t> &sizes) {
  size_t at = 0;
  for (size_t i = 0; i < sizes.size(); ++i) {
    size_t n = (i + 1 == sizes.size()) ? stream.size() - at : sizes[i];
    if (at + n > stream.size()) throw std::invalid_argument("IDAT sizes exceed the stream");
    chunk("IDAT", bytes(stream.begin() + long(at), stream.begin() + long(at + n)));
    at += n;
  }
  return *this;
}

png &png::text(const std::string &key, const std::string &value) {
  bytes b = str(key);
  b.push_back(0);
  return chunk("tEXt", cat(b, str(value)));
}

png &png::ztxt(const std::string &key, const bytes &stream) {
  bytes b = str(key);
  b.push_back(0);
  // The first zero ends the keyword; this one is the compression method, deflate.
  b.push_back(0);
  return chunk("zTXt", cat(b, stream));
}

png &png::iccp(const std::string &name, const bytes &stream) {
  bytes b = str(name);
  b.push_back(0);
  b.push_back(0);
  return chunk("iCCP", cat(b, stream));
}

png &png::itxt(const std::string &key, const bytes &text_or_stream, bool compressed) {
  bytes b = str(key);
  b.push_back(0);
  b.push_back(compressed ? 1 : 0);
  b.push_back(0);
  b.push_back(0); // empty language tag
  b.push_back(0); // empty translated keyword
  return chunk("iTXt", cat(b, text_or_stream));
}

png &png::iend() { return chunk("IEND", {}); }

static int channels(int color) {
  switch (color) {
  case 0: return 1;
  case 2: return 3;
  case 3: return 1;
  case 4: return 2;
  case 6: return 4;
  }
  throw std::invalid_argument("bad colour type");
}

// Bits are rounded up to whole bytes, then one is added for the filter byte: 10 grey pixels of
// depth 1 take (10 + 7) / 8 + 1 = 3 bytes.
static size_t row_bytes(uint32_t n, int depth, int color) {
  return (size_t(n) * size_t(depth) * size_t(channels(color)) + 7) / 8 + 1;
}

namespace {
// First column and column step, then first row and row step, of one interlace pass.
struct pass { uint32_t x0, dx, y0, dy; };
constexpr pass adam7[7] = {{0, 8, 0, 8}, {4, 8, 0, 8}, {0, 4, 4, 8}, {2, 4, 0, 4},
                           {0, 2, 2, 4}, {1, 2, 0, 2}, {0, 1, 1, 2}};
} // namespace

size_t image_size(uint32_t width, uint32_t height, int depth, int color, int interlace) {
  if (!interlace) return row_bytes(width, depth, color) * height;
  size_t total = 0;
  for (const pass &p : adam7) {
    // Rounds (width - x0) / dx up. Adding dx - 1 before taking x0 away keeps the unsigned value
    // from wrapping: width 1 in the second pass gives (1 + 7 - 4) / 8 = 0.
    uint32_t w = (width + p.dx - 1 - p.x0) / p.dx, h = (height + p.dy - 1 - p.y0) / p.dy;
    // A pass without columns has no rows either; row_bytes(0) would still count a filter byte for
    // each.
    if (w) total += row_bytes(w, depth, color) * h;
  }
  return total;
}

bytes image_data(uint32_t width, uint32_t height, int depth, int color, int interlace, int noise) {
  std::vector<std::pair<uint32_t, uint32_t>> rows; // (pixels, count)
  if (!interlace) {
    rows.push_back({width, height});
  } else {
    for (const pass &p : adam7) {
      uint32_t w = (width + p.dx - 1 - p.x0) / p.dx, h = (height + p.dy - 1 - p.y0) / p.dy;
      if (w) rows.push_back({w, h});
    }
  }
  bytes out;
  // Started afresh in each call and carried on across rows and passes, so equal arguments give
  // equal bytes.
  lcg sequence{0x2545f491u};
  for (auto [w, h] : rows) {
    size_t n = row_bytes(w, depth, color);
    for (uint32_t y = 0; y < h; ++y) {
      out.push_back(0);
      for (size_t i = 1; i < n; ++i) {
        const uint32_t step = sequence.next();
        uint8_t v = noise ? uint8_t(step >> 24) : uint8_t(i + y);
        if (color == 3 && depth == 8) v &= 0x01; // stay within a 2-entry palette
        // One byte holds several palette indices at these depths, so the whole byte is cleared to
        // keep them all at entry 0.
        if (color == 3 && depth < 8) v = 0;
        out.push_back(v);
      }
    }
  }
  return out;
}

bytes repeated_rows(uint32_t width, uint32_t height) {
  bytes row = image_data(width, 1);
  bytes image;
  for (uint32_t y = 0; y < height; ++y) image.insert(image.end(), row.begin(), row.end());
  return image;
}

bytes deflate_stream(const bytes &in, int window_bits, int level, int strategy,
                     const bytes *dictionary) {
  z_stream z;
  std::memset(&z, 0, sizeof z);
  if (deflateInit2(&z, level, Z_DEFLATED, window_bits, 9, strategy) != Z_OK)
    throw std::runtime_error("deflateInit2");
  // The dictionary has to be set after the initialisation and before the first deflate call.
  if (dictionary != nullptr &&
      deflateSetDictionary(&z, dictionary->data(), uInt(dictionary->size())) != Z_OK)
    throw std::runtime_error("deflateSetDictionary");
  // deflateBound depends on the parameters set above. The room it gives lets a single Z_FINISH
  // call complete the stream.
  bytes out(deflateBound(&z, uLong(in.size())) + 64);
  z.next_in = const_cast<Bytef *>(in.data());
  z.avail_in = uInt(in.size());
  z.next_out = out.data();
  z.avail_out = uInt(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

bytes deflate_with(const bytes &in, int window_bits, int level) {
  // zlib refuses 8 for deflate and silently uses 9; ask for 9 and relabel.
  int wb = window_bits < 9 ? 9 : window_bits;
  bytes out = deflate_stream(in, wb, level, Z_DEFAULT_STRATEGY);
  if (window_bits != wb) out = relabel(out, window_bits);
  return out;
}

// Keeps the top three bits (level and dictionary flag) and picks the low five so that the two
// bytes, read as a big-endian number, divide by 31. For 78 c0 the remainder is 5, so 26 is added
// and the header becomes 78 da. A remainder of 0 adds 31, which still fits.
static void fix_fcheck(bytes &s) {
  unsigned f = s[1] & 0xe0u;
  unsigned check = 31 - ((s[0] * 256u + f) % 31);
  s[1] = uint8_t(f + check);
}

// The high four bits hold the window's log2 minus 8. Declaring 8 turns 78 da into 08 d7. The
// stream must have at least its two header bytes.
bytes relabel(bytes stream, int window_bits) {
  stream.at(0) = uint8_t((stream[0] & 0x0f) | ((window_bits - 8) << 4));
  fix_fcheck(stream);
  return stream;
}

bytes break_fcheck(bytes stream) {
  unsigned f = stream.at(1) & 0xe0u;
  // One step is not always enough: low bits of 31 wrap to 0, which also divides by 31, so the loop
  // then goes on to the next value.
  for (unsigned c = 1; c < 32; ++c) {
    unsigned check = ((stream[1] & 0x1fu) + c) & 0x1fu;
    if ((stream[0] * 256u + f + check) % 31 != 0) {
      stream[1] = uint8_t(f + check);
      break;
    }
  }
  return stream;
}

bytes too_far_back_always() {
  deflate_writer w;
  w.fixed_block(true);      // BFINAL, BTYPE 01: fixed Huffman codes
  w.literal('a');
  w.match(3, 2);            // length code 257, distance code 1: one byte back too far
  w.end_block();
  w.flush_byte();
  bytes s = {0x78, 0x00};
  fix_fcheck(s);
  s = cat(s, w.out);
  // The checksum is that of four letters, the length the literal and the match would produce.
  put32(s, uint32_t(adler32(adler32(0, nullptr, 0), reinterpret_cast<const Bytef *>("aaaa"), 4)));
  return s;
}

bytes inflate_all(const bytes &stream) {
  z_stream z;
  std::memset(&z, 0, sizeof z);
  if (inflateInit(&z) != Z_OK) throw std::runtime_error("inflateInit");
  bytes out;
  uint8_t buf[4096];
  z.next_in = const_cast<Bytef *>(stream.data());
  z.avail_in = uInt(stream.size());
  int rc;
  do {
    z.next_out = buf;
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.insert(out.end(), buf, buf + (sizeof buf - z.avail_out));
  } while (rc == Z_OK);
  inflateEnd(&z);
  if (rc != Z_STREAM_END) throw std::runtime_error("inflate_all: stream does not end");
  return out;
}

bytes simple_png(uint32_t width, uint32_t height, int depth, int color, int interlace) {
  png p;
  p.ihdr(width, height, depth, color, interlace);
  // The palette must precede IDAT; its two entries, black and white, cover the indices image_data
  // produces.
  if (color == 3) p.chunk("PLTE", {0, 0, 0, 255, 255, 255});
  p.idat(deflate_with(image_data(width, height, depth, color, interlace)));
  return p.iend();
}

namespace {
struct memory_source {
  const bytes *data;
  size_t at;
};

void read_memory(png_structp png_ptr, png_bytep out, png_size_t count) {
  auto *src = static_cast<memory_source *>(png_get_io_ptr(png_ptr));
  // png_error does not return, so the copy below runs only when all the bytes are there.
  if (src->at + count > src->data->size()) png_error(png_ptr, "read past end");
  std::memcpy(out, src->data->data() + src->at, count);
  src->at += count;
}

void quiet_warning(png_structp, png_const_charp) {}
// As libpng's own handler, without the message on standard error.
void quiet_error(png_structp png_ptr, png_const_charp) { png_longjmp(png_ptr, 1); }
} // namespace

// Reads the whole stream with libpng; with `pixels`, keeps every row there
// (one scratch row otherwise, whatever the image size).
static bool decode(const bytes &stream, bytes *pixels) {
  memory_source src{&stream, 0};
  png_structp png_ptr = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, quiet_error, quiet_warning);
  if (!png_ptr) return false;
  png_infop info = png_create_info_struct(png_ptr);
  // A plain local changed between setjmp and longjmp has an indeterminate value afterwards;
  // volatile lets the error path free the right pointer, or null.
  png_bytep volatile row = nullptr; // changed after setjmp
  if (setjmp(png_jmpbuf(png_ptr))) {
    png_free(png_ptr, row);
    png_destroy_read_struct(&png_ptr, &info, nullptr);
    return false;
  }
  png_set_read_fn(png_ptr, &src, read_memory);
  png_read_info(png_ptr, info);
  const size_t rowbytes = png_get_rowbytes(png_ptr, info);
  png_uint_32 h = png_get_image_height(png_ptr, info);
  if (pixels)
    pixels->assign(rowbytes * h, 0);
  else
    row = static_cast<png_bytep>(png_malloc(png_ptr, rowbytes));
  // Every pass of an interlaced image writes its pixels into the same rows.
  int passes = png_set_interlace_handling(png_ptr);
  png_start_read_image(png_ptr);
  for (int p = 0; p < passes; ++p)
    for (png_uint_32 y = 0; y < h; ++y)
      png_read_row(png_ptr, pixels ? pixels->data() + y * rowbytes : row, nullptr);
  // Reads on through the chunks after the image, so a stream without its IEND fails too.
  png_read_end(png_ptr, info);
  png_free(png_ptr, row);
  png_destroy_read_struct(&png_ptr, &info, nullptr);
  return true;
}

bool libpng_decodes(const bytes &stream) { return decode(stream, nullptr); }

// The signature is skipped unchecked. A chunk is listed once 12 bytes remain, even if its length
// runs past the end, and that ends the walk. An IHDR at 8 with length 13 puts the next chunk at
// 33.
std::vector<chunk_at> chunks_of(const bytes &png) {
  std::vector<chunk_at> out;
  for (size_t at = 8; at + 12 <= png.size();) {
    const uint32_t length = get32(png, at);
    out.push_back({std::string(png.begin() + long(at + 4), png.begin() + long(at + 8)), at, length});
    at += 12 + size_t(length);
  }
  return out;
}

// Decodes into a local first, so *pixels keeps its old contents on failure.
bool libpng_pixels(const bytes &stream, bytes *pixels) {
  bytes image;
  if (!decode(stream, &image)) return false;
  *pixels = image;
  return true;
}

} // namespace fx
