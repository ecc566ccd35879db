// --salvage past the damage: after the first IDAT chunk whose CRC failed,
// the image data is resynchronised inside the block the damage fell in
// (zcheck/resync.h) and placed from the stream's end; its rows are
// unfiltered with a known flag on every byte, so that the copy shows every
// pixel that is proven and the fill elsewhere.
//
// A byte of a row is known when its filtered byte is known and so is what
// its filter reads: None nothing, Sub the byte a pixel to the left, Up the
// byte above, Average both, Paeth those and the byte above to the left; a
// row whose filter byte is not known is not known at all.
//
// Plain records and malloc: the rows are made between libpng's reads of a
// salvage read, and no stop may find a destructor on its way.
#pragma once
#include <cstddef>
#include <cstdint>

namespace chunkwarden {

struct file;
struct resync_decoder;

// Why nothing was taken after the damage, or how it was.
enum salvage_resync_state : uint8_t {
  SALVAGE_RESYNC_NONE,      // not tried: no IDAT chunk's CRC failed, or the rows end otherwise
  SALVAGE_RESYNC_HEADER,    // the damaged block's header lies in the damaged chunk, and it fails
  SALVAGE_RESYNC_FAILED,    // tried, and the parses did not meet or the stream did not end right
  SALVAGE_RESYNC_PROVEN,    // took hold, and what it gives is proven
  SALVAGE_RESYNC_UNVERIFIED, // took hold where the codes may not be the stream's own
};

// The image the rows are made for.
struct salvage_resync_image {
  uint32_t width, height;
  int depth, color;
  size_t rowbytes;
  int palette_entries;
  // The rows before `first_row` are the copy's own; first_row - 1, as
  // libpng decoded it, is `row_above` (null when first_row is 0).
  uint32_t first_row;
  const unsigned char *row_above;
};

// The rows being made, a row at a time, in order.
struct salvage_resync_rows {
  resync_decoder *decoder;
  uint64_t position; // image position of the next filtered byte
  uint32_t next_row; // the row those bytes belong to
  size_t bpp;        // bytes of a pixel, at least 1
  unsigned char *above, *above_known; // the row before, unfiltered
  unsigned char *line, *line_known;   // the row just made
  unsigned char *raw, *raw_known;     // its filtered bytes, filter byte first
  bool raw_whole;   // every filtered byte of the row is known
  bool line_whole;  // every byte of the row just made is known
  bool line_none;   // ... or none of them
  bool above_whole;
  bool above_none;
  bool failed;
};

struct salvage_resync {
  salvage_resync_state state;
  salvage_resync_state failure; // what state becomes when a pass over the rows says no
  bool prepared;
  bool sure;     // the damaged block's codes are the stream's own where the parses start
  // It took hold at a later block start (--salvage=all, where the damaged
  // block could not be passed): never proven.
  bool block_start;
  bool counted;  // a pass over every row has settled the state and the counts
  bool complete; // that pass had the image's bytes, no more, no fewer
  // Where it took hold: the input offset of the byte and the bit in it.
  int64_t offset;
  int bit;
  // Of the rows from first_row on: the pixels known, and the rows that are
  // known whole; rows with a known filter byte past 4 (none may have one).
  uint64_t pixels;
  uint32_t whole_rows;
  uint32_t bad_filters;
  uint32_t known_filters;
  // The placing: where the decoded bytes start, what comes before them.
  salvage_resync_image image;
  unsigned char *row_above; // a copy of image.row_above
  uint64_t meet_position;   // image position of the first byte decoded
  uint64_t history_end;     // image position after the last trusted byte
  uint32_t history_length;
  unsigned char *history;   // the trusted bytes before history_end
  unsigned char *found;     // the resync_found of the race (opaque here)
  salvage_resync_rows rows;
  void *found_stream; // the input the decoder reads, while it lives
  file *f;
};

void salvage_resync_init(salvage_resync *rs);
// After the first salvage read of a file that is not interlaced: whether
// the damage can be passed, and how much it gives (every row made once,
// counted, not kept).  Where the damaged block cannot be passed, with
// --salvage=all, a later block start is looked for.
void salvage_resync_prepare(salvage_resync *rs, file *f, const salvage_resync_image *image);
// Whether the copy shows pixels of the resynchronisation (proven ones, or
// with --salvage=all unverified ones), once settled.
bool salvage_resync_shown(const salvage_resync *rs, bool all);
// Took hold, and no pass over every row has settled it yet: the pass that
// writes the copy may (the copy is then made again if it does not hold).
bool salvage_resync_pending(const salvage_resync *rs);
// Settles a pending resynchronisation with a pass of its own.
void salvage_resync_count(salvage_resync *rs);
// After salvage_resync_row has been given rows: the rest made, and settled.
void salvage_resync_settle(salvage_resync *rs);
// Row y of the copy (after first_row, in order), holding the fill or what
// libpng decoded: every pixel known is written over it (true when there is
// one).  Starts the placing at the first call.
bool salvage_resync_row(salvage_resync *rs, uint32_t y, unsigned char *row);
void salvage_resync_end(salvage_resync *rs);

} // namespace chunkwarden
