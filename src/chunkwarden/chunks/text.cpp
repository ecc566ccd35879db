// The layouts of the compressed text and profile chunks: where the zlib
// stream starts inside zTXt, iCCP and iTXt.
#include "chunks/text.h"

#include <cassert>
#include <cstdint>

#include "chunks/stream.h"
#include "ground/chunk.h"
#include "ground/codes.h"
#include "ground/diag.h"
#include "ground/file.h"
#include "io/byteio.h"

namespace chunkwarden {

// zTXt and iCCP: keyword (1-79 bytes), NUL, compression method byte, then
// the zlib stream.
bool process_zTXt_iCCP(file *file) {
  chunk *chunk = file->feed.chunk;
  assert(chunk != NULL && file->feed.idat == NULL);
  setpos(chunk);

  uint32_t remaining = chunk->chunk_length;
  uint32_t index = 0;

  // The NUL must leave room for the method byte and a 7-byte minimal stream
  // (2 header, an empty block, 4 check bytes).
  while (remaining >= 9) {
    int byte = reread_byte(file);
    --remaining;
    ++index;
    if (byte == 0) {
      (void)reread_byte(file); // compression method, 0 being the only one
      --remaining;
      ++index;
      return check_zlib_stream(file, index);
    }
  }

  chunk_message(chunk, "too short");
  return false;
}

// iTXt: keyword, NUL, compression flag, compression method, language tag,
// NUL, translated keyword, NUL, then the text (a zlib stream when the flag
// is set).
bool process_iTXt(file *file) {
  chunk *chunk = file->feed.chunk;
  assert(chunk != NULL && file->feed.idat == NULL);
  setpos(chunk);

  uint32_t remaining = chunk->chunk_length;
  uint32_t index = 0;
  auto next = [&]() {
    --remaining;
    ++index;
    return reread_byte(file);
  };

  bool found = false;
  while (remaining >= 5)
    if (next() == 0) { found = true; break; }

  if (found) {
    if (next() == 0) return true; // uncompressed text: nothing to inflate
    (void)next();              // compression method

    found = false;
    while (remaining >= 9)
      if (next() == 0) { found = true; break; }

    if (found)
      while (remaining >= 8)
        if (next() == 0) return check_zlib_stream(file, index);
  }

  log_error(file, INVALID, STOP_ITXT_LENGTH);
  return false;
}

} // namespace chunkwarden
