// Inflating a stream in memory to its Adler-32, and the field rules.
#include "correct/inner.h"

#include <cstring>

#include "arith/be32.h"
#include "arith/image_size.h"
#include "ground/chunk_types.h"

namespace chunkwarden {

namespace {

constexpr uint32_t png_PLTE = chunk_type_code("PLTE");
constexpr uint32_t png_tRNS = chunk_type_code("tRNS");
constexpr uint32_t png_gAMA = chunk_type_code("gAMA");
constexpr uint32_t png_cHRM = chunk_type_code("cHRM");
constexpr uint32_t png_sRGB = chunk_type_code("sRGB");
constexpr uint32_t png_pHYs = chunk_type_code("pHYs");
constexpr uint32_t png_tIME = chunk_type_code("tIME");
constexpr uint32_t png_bKGD = chunk_type_code("bKGD");
constexpr uint32_t png_tEXt = chunk_type_code("tEXt");
constexpr uint32_t png_eXIf = chunk_type_code("eXIf");
constexpr uint32_t png_cICP = chunk_type_code("cICP");

// Inflated bytes go here and are dropped: only their count and their
// Adler-32, which inflate checks itself, matter.
constexpr size_t scratch_size = 32 * 1024;
// One buffer per thread, so that checks on different threads do not write over each other. Checks
// on one thread can share it, because inflate keeps its own window between calls and nothing reads
// the bytes back.
thread_local unsigned char scratch[scratch_size];

// A keyword: 1 to 79 Latin-1 letters, no space at either end and no two
// in a row.  Returns its length, the NUL after it not counted, or -1.
int64_t keyword_length(const unsigned char *data, size_t length) {
  size_t n = 0;
  while (n < length && data[n] != 0) {
    const unsigned char c = data[n];
    // Codes 127 to 160 are refused along with the controls below 32.
    if (!((c >= 32 && c <= 126) || c >= 161)) return -1;
    if (c == ' ' && (n == 0 || data[n - 1] == ' ')) return -1;
    ++n;
  }
  // n == length means that the loop ran out of data without meeting a NUL. The n == 0 test has to
  // come before data[n - 1] is read.
  if (n == 0 || n > 79 || n == length || data[n - 1] == ' ') return -1;
  return int64_t(n);
}

// The end of a NUL-terminated field from `at`, or -1 when there is no NUL.
int64_t field_end(const unsigned char *data, size_t length, size_t at) {
  // `at` may equal `length`, when the field before ended on the last byte; that gives -1 without a
  // read.
  const void *nul = at < length ? memchr(data + at, 0, length - at) : nullptr;
  return nul == nullptr ? -1 : static_cast<const unsigned char *>(nul) - data;
}

// Reads seven bytes, so the caller tests the length first. The year in d[0] and d[1] may be
// anything, and a second of 60 is a leap second.
bool time_holds(const unsigned char *d) {
  return d[2] >= 1 && d[2] <= 12 && d[3] >= 1 && d[3] <= 31 && d[4] <= 23 && d[5] <= 59 &&
         d[6] <= 60;
}

bool transparency_holds(size_t length, int color_type, uint32_t palette_entries) {
  switch (color_type) {
  case 0: return length == 2;
  case 2: return length == 6;
  // With no palette seen, only an empty chunk fails. With 16 entries, 16 alpha bytes pass and 17
  // do not.
  case 3: return length >= 1 && (palette_entries == 0 || length <= palette_entries);
  case -1: return true;
  // Colour types 4 and 6 land here: they carry a full alpha channel, and PNG forbids tRNS for
  // them.
  default: return false;
  }
}

bool background_holds(size_t length, int color_type) {
  switch (color_type) {
  case 3: return length == 1;
  case 0:
  case 4: return length == 2;
  case 2:
  case 6: return length == 6;
  default: return color_type == -1;
  }
}

} // namespace

void stream_check_init(stream_check *s) {
  // Zeroed allocator fields make zlib use its default allocator, and inflateInit2 reads them.
  memset(&s->z, 0, sizeof s->z);
  s->live = inflateInit2(&s->z, 15) == Z_OK;
  s->ended = false;
  s->failed = !s->live;
  s->out = 0;
}

void stream_check_end(stream_check *s) {
  // Clearing `live` afterwards makes a second call harmless. The other fields stay readable.
  if (s->live) inflateEnd(&s->z);
  s->live = false;
}

bool stream_check_copy(stream_check *to, const stream_check *from) {
  memset(&to->z, 0, sizeof to->z);
  // inflateCopy takes a non-const source, hence the cast. If it fails, `to` is marked failed and
  // not live, so that later feeds do nothing and there is nothing to release.
  to->live = from->live && inflateCopy(&to->z, const_cast<z_stream *>(&from->z)) == Z_OK;
  to->ended = from->ended;
  to->failed = from->failed || !to->live;
  to->out = from->out;
  return to->live;
}

void stream_check_feed(stream_check *s, const stream_piece *pieces, size_t count,
                       inflate_budget *budget) {
  // `ended` and `failed` persist between calls, so a stream can be fed over several calls, and
  // feeding a finished one changes nothing.
  for (size_t i = 0; i < count && !s->ended && !s->failed; ++i) {
    const unsigned char *at = pieces[i].bytes;
    size_t left = pieces[i].length;
    while (left > 0 && !s->ended && !s->failed) {
      // uInt counts: a long piece goes in parts.
      const uInt take = left > (1u << 30) ? (1u << 30) : uInt(left);
      // The whole part must fit the budget before any of it is inflated: with 100 bytes left, a
      // 150-byte piece fails at once and the 100 stay unspent.
      if (budget->left < take) {
        s->failed = true;
        break;
      }
      s->z.next_in = const_cast<unsigned char *>(at);
      s->z.avail_in = take;
      // Output still pending when the input runs out comes with the next feed. The Adler-32
      // follows all the output, so `out` is final once `ended` is set.
      while (s->z.avail_in > 0) {
        s->z.next_out = scratch;
        s->z.avail_out = scratch_size;
        const int rc = inflate(&s->z, Z_NO_FLUSH);
        s->out += scratch_size - s->z.avail_out;
        if (rc == Z_STREAM_END) {
          s->ended = true;
          break;
        }
        // Z_BUF_ERROR with no input left only means that more is needed. Other codes, a request
        // for a preset dictionary included, are failures.
        if (rc != Z_OK && !(rc == Z_BUF_ERROR && s->z.avail_in == 0)) {
          s->failed = true;
          break;
        }
      }
      // Input that inflate held back after the end is not charged.
      const size_t used = take - s->z.avail_in;
      // `used` is at most `take`, which the test above held to the budget, so this cannot wrap. If
      // the stream ends 4 bytes before the end of a 1000-byte part, 996 are charged.
      budget->left -= used;
      at += take;
      left -= take;
    }
  }
}

bool stream_passes(const unsigned char *bytes, size_t length, inflate_budget *budget) {
  stream_check s;
  stream_check_init(&s);
  const stream_piece piece = {bytes, length};
  stream_check_feed(&s, &piece, 1, budget);
  // A truncated stream leaves both `ended` and `failed` false, so `ended` is the one to return.
  // Bytes after the stream's end do not make it fail.
  const bool ended = s.ended;
  stream_check_end(&s);
  return ended;
}

int64_t text_stream_start(uint32_t type, const unsigned char *data, size_t length) {
  if (type != png_zTXt && type != png_iCCP && type != png_iTXt) return -1;
  const int64_t key = keyword_length(data, length);
  if (key < 0) return -1;
  const size_t at = size_t(key) + 1; // the NUL
  // For "Title", NUL, method 0, the key is 5, the method is at 6 and the stream starts at 7. The
  // result may equal `length`, when no stream bytes follow.
  if (type != png_iTXt) return at < length && data[at] == 0 ? int64_t(at) + 1 : -1;
  // iTXt: compression flag, method, language tag, translated keyword.
  if (at + 2 > length || data[at] != 1 || data[at + 1] != 0) return -1;
  // After "Title" the flag is at 6, the method at 7 and the language at 8. With "en" its NUL is at
  // 10, an empty translated keyword has its NUL at 11, and the stream starts at 12.
  const int64_t language = field_end(data, length, at + 2);
  if (language < 0) return -1;
  const int64_t translated = field_end(data, length, size_t(language) + 1);
  return translated < 0 ? -1 : translated + 1;
}

bool chunk_fields_hold(uint32_t type, const unsigned char *data, size_t length, int color_type,
                       uint32_t palette_entries) {
  // Each case that reads fixed offsets tests the length first and relies on && to stop there.
  switch (type) {
  case png_IHDR: return length == 13 && ihdr_image_bytes(data) != 0;
  case png_IEND: return length == 0;
  case png_PLTE: return length >= 3 && length <= 768 && length % 3 == 0;
  case png_tRNS: return transparency_holds(length, color_type, palette_entries);
  case png_gAMA: return length == 4 && be32(data) != 0;
  case png_cHRM: return length == 32;
  case png_sRGB: return length == 1 && data[0] <= 3;
  case png_pHYs: return length == 9 && data[8] <= 1;
  case png_tIME: return length == 7 && time_holds(data);
  case png_bKGD: return background_holds(length, color_type);
  case png_cICP: return length == 4;
  case png_eXIf:
    return length >= 4 && (memcmp(data, "MM\0*", 4) == 0 || memcmp(data, "II*\0", 4) == 0);
  case png_acTL: return length == 8 && be32(data) != 0;
  case png_fcTL: return length == 26;
  case png_tEXt: {
    const int64_t key = keyword_length(data, length);
    // A keyword that holds has its NUL inside the data, so the remaining length cannot wrap. The
    // text after it must contain no NUL.
    return key >= 0 && memchr(data + key + 1, 0, length - size_t(key) - 1) == nullptr;
  }
  case png_zTXt:
  // Only the layout is tested here; the stream is not inflated.
  case png_iCCP: return text_stream_start(type, data, length) >= 0;
  case png_iTXt: {
    const int64_t key = keyword_length(data, length);
    if (key < 0) return false;
    const size_t at = size_t(key) + 1;
    // Unlike text_stream_start, this accepts flag 0 too, since uncompressed text is also valid.
    if (at + 2 > length || data[at] > 1 || data[at + 1] != 0) return false;
    const int64_t language = field_end(data, length, at + 2);
    return language >= 0 && field_end(data, length, size_t(language) + 1) >= 0;
  }
  default: return true;
  }
}

uint64_t ihdr_image_bytes(const unsigned char data[13]) {
  const uint32_t width = be32(data);
  const uint32_t height = be32(data + 4);
  if (width == 0 || height == 0 || width > chunk_length_max || height > chunk_length_max)
    return 0;
  // The colour type, data[9], goes before the bit depth, data[8], the reverse of their order in
  // IHDR.
  const int bpp = bits_per_pixel(data[9], data[8]);
  if (bpp <= 0 || data[10] != 0 || data[11] != 0 || data[12] > 1) return 0;
  // The largest image whose data fits 64 bits with room: 2^31 rows of up
  // to 2^31 pixels of 64 bits would not.
  if (uint64_t{width} * uint64_t(bpp) / 8 + 1 > (uint64_t{1} << 62) / height) return 0;
  const bool interlaced = data[12] == 1;
  // Adam7's seven passes count from 0, so 6 is the last, and -1 stands for no interlacing.
  return image_bytes_through(width, height, uint16_t(bpp), interlaced ? 6 : -1, height - 1);
}

} // namespace chunkwarden
