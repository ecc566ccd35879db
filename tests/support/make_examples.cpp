// Writes the example PNG files into the directory given as the only
// argument: one clean file and one for each fault that chunkwarden repairs,
// corrects (a flipped bit) or salvages (a file cut short).
// The files are built from fixed pseudo-random data, so every run writes
// the same bytes.
#include <cstdio>
#include <exception>
#include <string>

#include "png_builder.h"
#include "run.h"

using fx::bytes;

namespace {

// Grey rows of 601 bytes (filter byte and 600 pixels), every row a copy of
// the first, so that the deflate matches reach 601 bytes back.
constexpr uint32_t width = 600, height = 12;

bytes repeated_rows() { return fx::repeated_rows(width, height); }

// In the clean file: a byte of the IDAT chunk's data (the chunk's length
// field is at offset 70), and a size that ends the file inside that data.
constexpr size_t flipped_offset = 434, cut_size = 750;

bytes clean() {
  return fx::png()
      .ihdr(width, height)
      .text("Title", "chunkwarden example")
      .idat(fx::deflate_with(repeated_rows(), 15, 9))
      .iend();
}

// Compressed with a 32K window but labelled as using 256 bytes: the
// distances of 601 bytes are "too far back" for the declared window.
bytes too_far_back() {
  return fx::png()
      .ihdr(width, height)
      .text("Title", "chunkwarden example")
      .idat(fx::relabel(fx::deflate_with(repeated_rows(), 15, 9), 8))
      .iend();
}

// A tEXt chunk whose stored CRC does not match its bytes.
bytes bad_crc() {
  return fx::png()
      .ihdr(width, height)
      .chunk_bad_crc("tEXt", fx::str(std::string("Title\0chunkwarden example", 25)))
      .idat(fx::deflate_with(repeated_rows(), 15, 9))
      .iend();
}

// A tEXt chunk whose length field is 4 bytes short of its data; its CRC is
// right for the real data.
bytes wrong_length() {
  bytes body = fx::str(std::string("Title\0chunkwarden example", 25));
  return fx::png()
      .ihdr(width, height)
      .chunk_with(uint32_t(body.size() - 4), "tEXt", body, fx::chunk_crc("tEXt", body))
      .idat(fx::deflate_with(repeated_rows(), 15, 9))
      .iend();
}

// The clean file with bit 3 of one byte of its image data flipped, as a
// bad disk or a bad transfer leaves it: the IDAT chunk's CRC and the
// stream's Adler-32 both fail, and the CRC proves which bit it was.
bytes flipped_bit() {
  bytes b = clean();
  b.at(flipped_offset) ^= 0x08;
  return b;
}

// The clean file cut short inside its image data, as a stopped download
// leaves it: the first half of the rows are whole.
bytes cut_short() {
  bytes b = clean();
  b.resize(cut_size);
  return b;
}

} // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "Usage: %s directory\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  const struct {
    const char *name;
    bytes data;
  } examples[] = {
      {"clean.png", clean()},
      {"too-far-back.png", too_far_back()},
      {"bad-crc.png", bad_crc()},
      {"wrong-length.png", wrong_length()},
      {"flipped-bit.png", flipped_bit()},
      {"cut-short.png", cut_short()},
  };
  for (const auto &e : examples) {
    try {
      fx::write_file(dir + "/" + e.name, e.data);
    } catch (const std::exception &x) {
      std::fprintf(stderr, "%s: %s\n", argv[0], x.what());
      return 1;
    }
  }
  return 0;
}
