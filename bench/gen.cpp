// Makes the benchmark's input files: a photo-like RGB image in several
// encodings (plain, Adam7, many small IDAT chunks, the too-far-back fault,
// and two damaged twins: one bit flipped mid-stream, the last IDAT chunks
// missing), three twins changed after they were written, whose chunk CRCs
// tell (one bit of an IDAT chunk's data flipped, one byte of it changed,
// every LF made CR LF by a text-mode transfer), two for --salvage (the file
// cut at two thirds of its size, inside an IDAT chunk; 512 bytes of an IDAT
// chunk's data zeroed, its CRC left as written), the photo with every row
// Sub-filtered, whole and with the same 512 bytes zeroed,
// a taller twin of the same width for the memory comparison, and a batch of
// small images, and two hostile shapes: many chunks whose length fields
// claim 0x7ffffff0 bytes (LONG_LENGTHS of them, and twice as many), and a
// small image whose data follows EMPTY_IDATS empty IDAT chunks.  Every file
// is written here with zlib and a chunk writer of its own; nothing is read
// from elsewhere.
//
//   cw_gen DIR WIDTH HEIGHT TALL_HEIGHT BATCH_COUNT LONG_LENGTHS EMPTY_IDATS
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <zlib.h>

namespace {

using bytes = std::vector<uint8_t>;

[[noreturn]] void die(const std::string &what) {
  std::fprintf(stderr, "cw_gen: %s\n", what.c_str());
  std::exit(1);
}

void put32(bytes &b, uint32_t v) {
  b.push_back(uint8_t(v >> 24));
  b.push_back(uint8_t(v >> 16));
  b.push_back(uint8_t(v >> 8));
  b.push_back(uint8_t(v));
}

// One chunk: length, type, data, CRC over type and data.
void put_chunk(bytes &png, const char type[4], const uint8_t *data, size_t length) {
  put32(png, uint32_t(length));
  const size_t type_at = png.size();
  png.insert(png.end(), type, type + 4);
  png.insert(png.end(), data, data + length);
  put32(png, uint32_t(crc32(0, png.data() + type_at, uInt(length + 4))));
}

// Signature, IHDR, the zlib stream cut into IDAT chunks of idat_size bytes,
// IEND.
bytes make_png(uint32_t width, uint32_t height, int color, int interlace, const bytes &stream,
               size_t idat_size) {
  static const uint8_t signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  bytes png(signature, signature + 8);
  bytes ihdr;
  put32(ihdr, width);
  put32(ihdr, height);
  ihdr.push_back(8); // bit depth
  ihdr.push_back(uint8_t(color));
  ihdr.push_back(0); // deflate
  ihdr.push_back(0); // adaptive filtering
  ihdr.push_back(uint8_t(interlace));
  put_chunk(png, "IHDR", ihdr.data(), ihdr.size());
  for (size_t at = 0; at < stream.size(); at += idat_size) {
    const size_t n = stream.size() - at < idat_size ? stream.size() - at : idat_size;
    put_chunk(png, "IDAT", stream.data() + at, n);
  }
  put_chunk(png, "IEND", nullptr, 0);
  return png;
}

// The chunk with its length field set to `length` whatever its data; the
// CRC is the data's own, so that the end can be found by its CRC.
void put_chunk_claiming(bytes &png, uint32_t length, const char type[4], const bytes &data) {
  const size_t at = png.size();
  put_chunk(png, type, data.data(), data.size());
  png[at] = uint8_t(length >> 24);
  png[at + 1] = uint8_t(length >> 16);
  png[at + 2] = uint8_t(length >> 8);
  png[at + 3] = uint8_t(length);
}

uint32_t get32(const bytes &b, size_t at) {
  return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}

// The offset of the middle byte of the data of the middle IDAT chunk of
// `png`, found by walking its chunks: a byte whose change that chunk's
// stored CRC will show.  With `span`, the chunk's data must hold `span`
// bytes centred on it, so that all of them lie in that one chunk.
size_t middle_of_middle_idat(const bytes &png, size_t span = 1) {
  std::vector<size_t> data_at, lengths;
  for (size_t at = 8; at + 12 <= png.size(); at += 12 + get32(png, at))
    if (std::memcmp(png.data() + at + 4, "IDAT", 4) == 0 && get32(png, at) > 0) {
      data_at.push_back(at + 8);
      lengths.push_back(get32(png, at));
    }
  if (data_at.empty()) die("no IDAT data to damage");
  const size_t k = data_at.size() / 2;
  if (lengths[k] < span) die("the middle IDAT chunk is too short to damage");
  return data_at[k] + lengths[k] / 2;
}

// Whether `offset` lies strictly inside the data of an IDAT chunk of
// `png`: a cut there leaves that chunk's length field claiming bytes the
// file no longer has, and its CRC gone.
bool inside_idat_data(const bytes &png, size_t offset) {
  for (size_t at = 8; at + 12 <= png.size(); at += 12 + get32(png, at))
    if (offset < at + 12 + get32(png, at))
      return std::memcmp(png.data() + at + 4, "IDAT", 4) == 0 && offset > at + 8 &&
             offset < at + 8 + get32(png, at);
  return false;
}

// The file as a text-mode transfer leaves it: every LF made CR LF, those
// of the signature too (89 50 4E 47 0D 0D 0A 1A 0D 0A), and those that
// happen to lie in lengths, CRCs and compressed data.
bytes text_mode(const bytes &png) {
  bytes out;
  out.reserve(png.size() + png.size() / 128);
  for (const uint8_t b : png) {
    if (b == '\n') out.push_back('\r');
    out.push_back(b);
  }
  return out;
}

void write_file(const std::string &path, const bytes &data) {
  FILE *f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) die(path + ": " + std::strerror(errno));
  if (std::fwrite(data.data(), 1, data.size(), f) != data.size() || std::fclose(f) != 0)
    die(path + ": write failed");
}

// A stateless hash of a pixel position, so that any pixel can be made in
// any order (the Adam7 passes visit them out of order).
uint32_t hash3(uint32_t x, uint32_t y, uint32_t z) {
  uint64_t h = (uint64_t(x) * 0x9e3779b97f4a7c15ull) ^ (uint64_t(y) * 0xc2b2ae3d27d4eb4full) ^
               (uint64_t(z) * 0x165667b19e3779f9ull);
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  return uint32_t(h);
}

// A photo-like picture: broad gradients and slow waves that differ per
// channel, plus low-amplitude noise, so that filtering leaves small but
// never zero residues and deflate reaches a ratio typical of photographs.
// The smooth part is separable, so it is tabulated per column and per row.
struct picture {
  uint32_t width, height, channels, seed;
  std::vector<float> cx[4], cy[4], wx[4], wy[4];

  picture(uint32_t w, uint32_t h, uint32_t ch, uint32_t s) : width(w), height(h), channels(ch), seed(s) {
    const double pi = 3.14159265358979;
    for (uint32_t c = 0; c < ch; ++c) {
      const double fx = 1.5 + 0.7 * c + (s % 5) * 0.3, fy = 1.1 + 0.5 * c + (s % 3) * 0.4;
      for (uint32_t x = 0; x < w; ++x) {
        const double u = double(x) / w;
        cx[c].push_back(float(70 * u + 20 * std::sin(2 * pi * fx * u + c)));
        wx[c].push_back(float(std::cos(2 * pi * (fx + 2) * u)));
      }
      for (uint32_t y = 0; y < h; ++y) {
        const double v = double(y) / h;
        cy[c].push_back(float(60 * v + 15 * std::cos(2 * pi * fy * v + 2 * c)));
        wy[c].push_back(float(25 * std::sin(2 * pi * (fy + 1) * v)));
      }
    }
  }

  uint8_t at(uint32_t x, uint32_t y, uint32_t c) const {
    const int noise = int(hash3(x, y, c + 4 * seed) % 5) - 2;
    const float v = 50 + cx[c][x] + cy[c][y] + wx[c][x] * wy[c][y];
    const int value = int(v) + noise;
    return uint8_t(value < 0 ? 0 : value > 255 ? 255 : value);
  }
};

int paeth(int a, int b, int c) {
  const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
}

// Appends one filtered row, choosing among the five filters the one with
// the smallest sum of absolute residues (the usual encoder heuristic).
void filter_row(bytes &out, const bytes &row, const bytes &prior, size_t bpp, int only = -1) {
  const size_t n = row.size();
  bytes best, trial(n);
  long best_sum = -1;
  for (int type = 0; type < 5; ++type) {
    if (only >= 0 && type != only) continue;
    long sum = 0;
    for (size_t i = 0; i < n; ++i) {
      const int a = i >= bpp ? row[i - bpp] : 0, b = prior[i], c = i >= bpp ? prior[i - bpp] : 0;
      const int predictor = type == 0 ? 0 : type == 1 ? a : type == 2 ? b : type == 3 ? (a + b) / 2 : paeth(a, b, c);
      trial[i] = uint8_t(row[i] - predictor);
      sum += std::abs(int(int8_t(trial[i])));
    }
    if (best_sum < 0 || sum < best_sum) {
      best_sum = sum;
      best = trial;
      best.insert(best.begin(), uint8_t(type));
    }
  }
  out.insert(out.end(), best.begin(), best.end());
}

// Deflate fed piece by piece, so the filtered image is never held whole.
struct deflater {
  z_stream z{};
  bytes out;
  explicit deflater(int level = Z_DEFAULT_COMPRESSION) {
    if (deflateInit2(&z, level, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY) != Z_OK) die("deflateInit2");
  }
  void feed(const bytes &in, int flush) {
    z.next_in = const_cast<Bytef *>(in.data());
    z.avail_in = uInt(in.size());
    uint8_t buffer[65536];
    int rc;
    do {
      z.next_out = buffer;
      z.avail_out = sizeof buffer;
      rc = deflate(&z, flush);
      if (rc == Z_STREAM_ERROR) die("deflate");
      out.insert(out.end(), buffer, buffer + (sizeof buffer - z.avail_out));
    } while (z.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
  }
  bytes finish() {
    feed({}, Z_FINISH);
    deflateEnd(&z);
    return std::move(out);
  }
};

struct encoded {
  bytes stream;
  uint64_t raw_bytes; // filtered image data, filter bytes included
};

// The filtered, compressed image data of `pic`, interlaced with Adam7 or
// not, each row with the filter that suits it best, or with `only`.
encoded encode(const picture &pic, bool adam7, int only = -1) {
  static const uint32_t x0[7] = {0, 4, 0, 2, 0, 1, 0}, y0[7] = {0, 0, 4, 0, 2, 0, 1};
  static const uint32_t dx[7] = {8, 8, 4, 4, 2, 2, 1}, dy[7] = {8, 8, 8, 4, 4, 2, 2};
  deflater d;
  encoded e{{}, 0};
  const int passes = adam7 ? 7 : 1;
  bytes filtered;
  for (int p = 0; p < passes; ++p) {
    const uint32_t sx = adam7 ? x0[p] : 0, sy = adam7 ? y0[p] : 0;
    const uint32_t stepx = adam7 ? dx[p] : 1, stepy = adam7 ? dy[p] : 1;
    if (sx >= pic.width || sy >= pic.height) continue; // an empty pass has no rows
    const uint32_t pass_width = (pic.width - sx + stepx - 1) / stepx;
    bytes row(size_t(pass_width) * pic.channels), prior(row.size(), 0);
    for (uint32_t y = sy; y < pic.height; y += stepy) {
      size_t i = 0;
      for (uint32_t x = sx; x < pic.width; x += stepx)
        for (uint32_t c = 0; c < pic.channels; ++c) row[i++] = pic.at(x, y, c);
      filter_row(filtered, row, prior, pic.channels, only);
      prior.swap(row);
      if (filtered.size() >= (1u << 20)) {
        e.raw_bytes += filtered.size();
        d.feed(filtered, Z_NO_FLUSH);
        filtered.clear();
      }
    }
  }
  e.raw_bytes += filtered.size();
  d.feed(filtered, Z_NO_FLUSH);
  e.stream = d.finish();
  return e;
}

// CINFO set to declare a smaller window and FCHECK made right again: the
// header is consistent, but the data refers further back than it says.
bytes relabel(bytes stream, int window_bits) {
  stream[0] = uint8_t((stream[0] & 0x0f) | ((window_bits - 8) << 4));
  const unsigned f = stream[1] & 0xe0u;
  stream[1] = uint8_t(f + 31 - ((stream[0] * 256u + f) % 31));
  return stream;
}

void report(const std::string &name, uint32_t w, uint32_t h, const encoded &e, size_t file_size) {
  std::printf("  %-22s %5ux%-5u  %10zu bytes  compressed/filtered %.3f\n", name.c_str(), w, h,
              file_size, double(e.stream.size()) / double(e.raw_bytes));
}

uint32_t number(const char *text, unsigned long max = 100000) {
  char *end = nullptr;
  const unsigned long v = std::strtoul(text, &end, 10);
  if (*text == 0 || *end != 0 || v == 0 || v > max) die(std::string("bad number ") + text);
  return uint32_t(v);
}

// The PNG of `pic` (grey) with `before` written between IHDR and IDAT.
bytes small_png_with(const picture &pic, const encoded &e, const bytes &before) {
  bytes png = make_png(pic.width, pic.height, 0, 0, e.stream, 1u << 20);
  const size_t idat_at = 8 + 25; // signature, IHDR
  png.insert(png.begin() + long(idat_at), before.begin(), before.end());
  return png;
}

// `count` text chunks of about 1000 bytes, each with its length field
// claiming 0x7ffffff0 bytes: the end of each is found by the search.
bytes long_length_chunks(uint32_t count) {
  bytes chunks;
  for (uint32_t i = 0; i < count; ++i) {
    static const char keyword[] = "Comment";
    bytes text(keyword, keyword + sizeof keyword); // the keyword and its 0
    for (uint32_t k = 0; k < 992; ++k) text.push_back(uint8_t('a' + hash3(i, k, 7) % 26));
    put_chunk_claiming(chunks, 0x7ffffff0, "tEXt", text);
  }
  return chunks;
}

// Text chunks of about 1000 bytes whose stored CRC is wrong, each followed
// by a chunk of a private type (a lower-case third letter) that only its
// own CRC confirms: each bad CRC costs a look a few bytes around its end
// and a read of the chunk after it.
bytes bad_crc_chunks(uint32_t count) {
  bytes chunks;
  for (uint32_t i = 0; i < count; ++i) {
    static const char keyword[] = "Comment";
    bytes text(keyword, keyword + sizeof keyword);
    for (uint32_t k = 0; k < 992; ++k) text.push_back(uint8_t('a' + hash3(i, k, 11) % 26));
    put_chunk(chunks, "tEXt", text.data(), text.size());
    chunks[chunks.size() - 1] ^= 0x5a; // the CRC's last byte
    static const uint8_t secret[] = {'p', 'r', 'i', 'v', 'a', 't', 'e'};
    put_chunk(chunks, "prvt", secret, sizeof secret);
  }
  return chunks;
}

bytes empty_idat_chunks(uint32_t count) {
  bytes chunks;
  for (uint32_t i = 0; i < count; ++i) put_chunk(chunks, "IDAT", nullptr, 0);
  return chunks;
}

// `clean` with 512 bytes zeroed in the middle of the data of its middle
// IDAT chunk, that chunk's CRC left as written.
bytes zeroed_twin(const bytes &clean) {
  constexpr size_t zeroed = 512;
  bytes png = clean;
  const size_t zero_at = middle_of_middle_idat(png, zeroed) - zeroed / 2;
  std::memset(png.data() + zero_at, 0, zeroed);
  if (png == clean) die("the bytes to zero were all zero already");
  return png;
}

} // namespace

int main(int argc, char **argv) {
  if (argc != 8)
    die("usage: cw_gen DIR WIDTH HEIGHT TALL_HEIGHT BATCH_COUNT LONG_LENGTHS EMPTY_IDATS");
  const std::string dir = argv[1];
  const uint32_t width = number(argv[2]), height = number(argv[3]), tall = number(argv[4]);
  const uint32_t batch = number(argv[5]);
  const uint32_t long_lengths = number(argv[6]), empty_idats = number(argv[7], 100000000);
  constexpr size_t idat_size = 8192, small_idat = 1024;

  const picture photo(width, height, 3, 1);
  const encoded plain = encode(photo, false);
  bytes png = make_png(width, height, 2, 0, plain.stream, idat_size);
  write_file(dir + "/photo.png", png);
  report("photo.png", width, height, plain, png.size());

  png = make_png(width, height, 2, 0, plain.stream, small_idat);
  write_file(dir + "/photo-small-idat.png", png);
  report("photo-small-idat.png", width, height, plain, png.size());

  // Compressed with the full 32 KiB window, labelled as 256 bytes.
  png = make_png(width, height, 2, 0, relabel(plain.stream, 8), idat_size);
  write_file(dir + "/photo-tfb.png", png);
  report("photo-tfb.png", width, height, plain, png.size());

  // One bit flipped in the middle of the image data; every chunk CRC is
  // computed over the damaged bytes, so only the zlib stream is wrong.
  {
    bytes flipped = plain.stream;
    flipped[flipped.size() / 2] ^= 0x10;
    png = make_png(width, height, 2, 0, flipped, idat_size);
    write_file(dir + "/photo-flip.png", png);
    report("photo-flip.png", width, height, plain, png.size());
  }

  // The last third of the IDAT chunks missing: the stream ends early.
  {
    const size_t chunks = (plain.stream.size() + idat_size - 1) / idat_size;
    const size_t kept = (chunks - chunks / 3) * idat_size;
    const bytes cut(plain.stream.begin(), plain.stream.begin() + long(kept));
    png = make_png(width, height, 2, 0, cut, idat_size);
    write_file(dir + "/photo-cut.png", png);
    report("photo-cut.png", width, height, plain, png.size());
  }

  // Changed after the file was written, as storage or a transfer changes
  // it: the chunk CRCs are photo.png's own, so the damaged chunk's CRC
  // fails and --correct can give photo.png back byte for byte.  One bit
  // flipped, and one byte changed in four of its bits (more than two, so
  // that only a byte explains it), each in the middle of the data of the
  // middle IDAT chunk; and photo.png through a text-mode transfer.
  {
    const bytes clean = make_png(width, height, 2, 0, plain.stream, idat_size);
    png = clean;
    png[middle_of_middle_idat(png)] ^= 0x10;
    write_file(dir + "/photo-bit.png", png);
    report("photo-bit.png", width, height, plain, png.size());

    png = clean;
    png[middle_of_middle_idat(png)] ^= 0xa5;
    write_file(dir + "/photo-byte.png", png);
    report("photo-byte.png", width, height, plain, png.size());

    png = text_mode(clean);
    write_file(dir + "/photo-ascii.png", png);
    report("photo-ascii.png", width, height, plain, png.size());
  }

  // The two damages --salvage is for, which no correction undoes.  A
  // download that stopped: photo.png cut at two thirds of its size, which
  // falls inside the data of an IDAT chunk (checked, so that the file ends
  // in a chunk cut short and not between two chunks); and a sector that
  // storage gave back as zeros: 512 bytes zeroed in the middle of the data
  // of the middle IDAT chunk, that chunk's CRC left as written, so it fails.
  {
    const bytes clean = make_png(width, height, 2, 0, plain.stream, idat_size);
    const size_t cut_at = clean.size() * 2 / 3;
    if (!inside_idat_data(clean, cut_at)) die("two thirds of photo.png is not inside IDAT data");
    png.assign(clean.begin(), clean.begin() + long(cut_at));
    write_file(dir + "/photo-trunc.png", png);
    report("photo-trunc.png", width, height, plain, png.size());

    png = zeroed_twin(clean);
    write_file(dir + "/photo-zeroed.png", png);
    report("photo-zeroed.png", width, height, plain, png.size());
  }

  // The photo with every row Sub-filtered, whole and with the same 512
  // bytes zeroed: rows whose bytes are all known past the damage unfilter
  // whole (Up, Average and Paeth read the rows the damage took).
  {
    const encoded sub = encode(photo, false, 1);
    const bytes clean = make_png(width, height, 2, 0, sub.stream, idat_size);
    write_file(dir + "/photo-sub.png", clean);
    report("photo-sub.png", width, height, sub, clean.size());
    png = zeroed_twin(clean);
    write_file(dir + "/photo-sub-zeroed.png", png);
    report("photo-sub-zeroed.png", width, height, sub, png.size());
  }

  const encoded adam7 = encode(photo, true);
  png = make_png(width, height, 2, 1, adam7.stream, idat_size);
  write_file(dir + "/photo-adam7.png", png);
  report("photo-adam7.png", width, height, adam7, png.size());

  {
    const picture taller(width, tall, 3, 1);
    const encoded e = encode(taller, false);
    png = make_png(width, tall, 2, 0, e.stream, idat_size);
    write_file(dir + "/photo-tall.png", png);
    report("photo-tall.png", width, tall, e, png.size());
  }

  // Small images of varied size and colour type: grey, grey+alpha, RGB, RGBA.
  const std::string batch_dir = dir + "/batch";
  if (mkdir(batch_dir.c_str(), 0777) != 0 && errno != EEXIST) die(batch_dir + ": " + std::strerror(errno));
  static const int colors[4] = {0, 4, 2, 6}, channels[4] = {1, 2, 3, 4};
  uint64_t raw = 0, compressed = 0, total = 0;
  for (uint32_t i = 0; i < batch; ++i) {
    const uint32_t w = 64 + hash3(i, 1, 99) % 193, h = 64 + hash3(i, 2, 99) % 193;
    const int kind = int(hash3(i, 3, 99) % 4);
    const picture pic(w, h, uint32_t(channels[kind]), i + 2);
    const encoded e = encode(pic, false);
    png = make_png(w, h, colors[kind], 0, e.stream, idat_size);
    char name[32];
    std::snprintf(name, sizeof name, "/%04u.png", i);
    write_file(batch_dir + name, png);
    raw += e.raw_bytes;
    compressed += e.stream.size();
    total += png.size();
  }
  std::printf("  %-22s %u files, 64..256 square-ish, %llu bytes  compressed/filtered %.3f\n", "batch/",
              batch, static_cast<unsigned long long>(total), double(compressed) / double(raw));

  // Tiny files in the manner of a conformance suite: 180 images of 1..48
  // pixels a side in four colour types, every other one interlaced, some
  // with gAMA and tEXt chunks; most are a few hundred bytes.  The
  // benchmark checks them 20 times over in one run, beside pngcheck.
  const std::string suite_dir = dir + "/suite";
  if (mkdir(suite_dir.c_str(), 0777) != 0 && errno != EEXIST) die(suite_dir + ": " + std::strerror(errno));
  uint64_t suite_total = 0;
  for (uint32_t i = 0; i < 180; ++i) {
    const uint32_t w = 1 + hash3(i, 5, 77) % 48, h = 1 + hash3(i, 6, 77) % 48;
    const int kind = int(i % 4);
    const picture pic(w, h, uint32_t(channels[kind]), i + 7);
    const int interlace = int((i / 4) % 2);
    const encoded e = encode(pic, interlace != 0);
    png = make_png(w, h, colors[kind], interlace, e.stream, idat_size);
    if (i % 3 == 0) {
      bytes extra;
      const uint8_t gama[4] = {0, 0, 0xb1, 0x8f};
      put_chunk(extra, "gAMA", gama, 4);
      static const char text[] = "Title\0suite image";
      put_chunk(extra, "tEXt", reinterpret_cast<const uint8_t *>(text), sizeof text - 1);
      png.insert(png.begin() + 33, extra.begin(), extra.end()); // after IHDR
    }
    char name[32];
    std::snprintf(name, sizeof name, "/s%03u.png", i);
    write_file(suite_dir + name, png);
    suite_total += png.size();
  }
  std::printf("  %-22s 180 files, 1..48 square-ish, %llu bytes\n", "suite/",
              static_cast<unsigned long long>(suite_total));

  // The hostile shapes, around one small grey image; small.png is that
  // image alone.
  const picture small(64, 64, 1, 5);
  const encoded e = encode(small, false);
  const struct {
    const char *name;
    bytes chunks;
  } hostile[] = {
      {"small.png", {}},
      {"long-lengths.png", long_length_chunks(long_lengths)},
      {"long-lengths-2x.png", long_length_chunks(2 * long_lengths)},
      {"bad-crcs.png", bad_crc_chunks(long_lengths)},
      {"bad-crcs-2x.png", bad_crc_chunks(2 * long_lengths)},
      {"empty-idats.png", empty_idat_chunks(empty_idats)},
  };
  for (const auto &h : hostile) {
    png = small_png_with(small, e, h.chunks);
    write_file(dir + "/" + h.name, png);
    report(h.name, small.width, small.height, e, png.size());
  }
  return 0;
}
