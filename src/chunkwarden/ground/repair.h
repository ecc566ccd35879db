// The repair records of --errors: one line on the messages for each thing
// the copy changes from the input (a length, a CRC, a zlib header, a chunk
// left out, bytes cut off), naming the chunk and its offset; with --json,
// one record of kind "repair" with the file's other records instead.
#pragma once
#include <cstdint>
#include <type_traits>

namespace chunkwarden {

struct file;

struct repair {
  uint32_t chunk;
  int64_t offset;     // of the chunk's length field in the input; -1: unknown
  const char *fault;  // one word: "length", "crc", "window", "check-bits", "dropped"...
  int64_t from;       // what the file held (a length, a CRC, a window size); -1: none
  int64_t to;         // what the copy holds instead; -1: none
  const char *action; // one word: "rewritten", "recomputed", "dropped", "left-out"
  const char *text;   // what was wrong and what was done, for the line
};
static_assert(std::is_trivially_destructible_v<repair>);

// "file: TYPE at offset N: text", or the record; only with --errors.
void write_repair(file *f, const repair *r);
// The record to the run's observer alone (ground/global.h), for a repair
// whose text line is written another way; only with --errors.
void observe_repair(file *f, const repair *r);

} // namespace chunkwarden
