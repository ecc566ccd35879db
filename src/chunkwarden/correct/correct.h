// Exact corrections of a PNG stream held in memory: for each chunk whose
// stored CRC does not match, the smallest error that explains the syndrome
// (one bit, one byte, two bits), taken only when it is proven: by the
// chunk's inner check (its zlib stream, IHDR's fields and the image data's
// size), or, for a chunk without one, by a unique candidate where a random
// mismatch would have such an explanation less than once in 10,000 times.
// An IHDR that no bit or byte explains is solved for the width and height
// that the inflated image data allows.
//
// This runs before the file's read starts, where no stop can cross it, so
// it keeps its lists in standard containers.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace chunkwarden {

// One byte of the stream as it was, and as it is corrected.
struct byte_patch {
  int64_t offset;
  uint8_t from;
  uint8_t to;
};

enum correction_kind : int {
  CORRECTION_BIT = 0,   // one bit flipped back
  CORRECTION_BYTE = 1,  // one byte given back its value
  CORRECTION_BITS = 2,  // two bits flipped back
  CORRECTION_SIZE = 3,  // IHDR's width and height solved
};

struct correction {
  uint32_t type;         // the chunk's type, as corrected
  int64_t chunk_offset;  // of its length field
  correction_kind kind;
  // Proven by the CRC and the field rules alone: no inner check backs it.
  bool odds_only;
  byte_patch patches[8];
  int patch_count;
  // CORRECTION_SIZE: the width and height as read and as solved.
  uint32_t width_from, width_to, height_from, height_to;
};

struct correct_result {
  std::vector<correction> corrections;
};

// Finds the corrections of the stream in bytes[0, size), a PNG signature
// first, and applies them to the bytes.
void correct_stream(unsigned char *bytes, size_t size, correct_result *result);

} // namespace chunkwarden
