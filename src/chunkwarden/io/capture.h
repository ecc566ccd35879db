// What one file writes to standard output and standard error, held in
// memory as the events that made it, so that it can be written out later,
// in its place among the other files' output, exactly as if it were being
// written then.
//
// While a capture is on, the run's sink is the capture's two streams, so
// every line and message of the checker lands here, unchanged.  Three
// kinds of event are kept: bytes for the lines, bytes for the messages,
// and an explicit flush of the lines.  The flush matters when the two
// streams share one file ("2>&1"): there, the order of the lines is the
// order in which the bytes reached the descriptor, and a buffered stream
// of lines reaches it at its flushes.  Written out again through the sink's
// buffered lines and unbuffered messages, the events give the same bytes
// in the same order as the run that made them would have written directly.
#pragma once
#include <cstddef>
#include <cstdio>
#include <type_traits>

#include "ground/global.h"

namespace chunkwarden {

struct capture {
  unsigned char *events; // malloc'd; tag, 4-byte length, bytes; see capture.cpp
  size_t length;
  size_t room;
  size_t last;           // offset of the last event, or `length` when none
  FILE *out;             // the capture's standard output and error
  FILE *err;
  char *out_buffer;      // the buffer of `out`
  output_sink saved;     // the sink put back by capture_end
  bool marker;           // the first byte `out` passes on is the marker
  bool ending;           // capture_end's own flush: not the program's
  bool failed;           // memory ran out: events were lost
};
static_assert(std::is_trivially_destructible_v<capture>);

// Opens the two streams; false (with errno set) when they cannot be made.
bool capture_init(capture *c);
void capture_end_streams(capture *c);

// Starts the events of one file, with none held: `sink` is now the
// capture's two streams.
void capture_begin(capture *c, output_sink *sink);
// Puts the sink as it was back.  The events stay, for capture_take.
void capture_end(capture *c, output_sink *sink);
// Hands the events over (malloc'd, the caller frees them; null when there
// are none) and empties the capture.
unsigned char *capture_take(capture *c, size_t *length);

// Writes the events to the sink's lines and messages.
void capture_replay(const unsigned char *events, size_t length, const output_sink *to);

} // namespace chunkwarden
