// The per-file record.  Its lifecycle, file_init and file_end, opens and
// closes the files and is in io/file.h; the control block that stores it
// for one file is in feed/control.h.
//
// Everything reachable from read_png can be left by stop()'s longjmp, so
// every record here is trivially destructible and no frame on the read
// path holds an object with a destructor.
#pragma once
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <type_traits>

#include "arith/uarb.h"
#include "ground/stage_record.h"

namespace chunkwarden {

struct file;
struct global;
struct chunk;
struct IDAT;
struct zlib;
struct concurrent_check;

// Decoder-feed states.
enum file_state : int32_t {
  STATE_SIGNATURE = 0, // the 8 signature bytes are handed out
  STATE_CHUNKS = 1,    // chunks one by one
  STATE_IDAT = 2,      // the re-cut image data stream
};

// IHDR as read, and the size of the image data it implies.
struct file_ihdr {
  uint32_t width;
  uint32_t height;
  uint8_t bit_depth;
  uint8_t color_type;
  uint8_t compression_method;
  uint8_t filter_method;
  uint8_t interlace_method;
  uarb_digit image_bytes[5];
  int32_t image_digits;
};

// The header of the next chunk, read ahead of its data.
struct header_window {
  fpos_t data_pos;  // data of the chunk whose header is in the window
  uint32_t length;  // length of the next chunk
  uint32_t type;    // type of the next chunk, 0 after IEND
  // While a chunk is read: its length field as the file holds it, and the
  // offset of that field in the input (set only when something reports
  // it: --list or --errors; else -1).
  uint32_t stated_length;
  int64_t header_offset;
};

// What --list says of the chunk being read, gathered as the reader and
// the dispatch find it and written once its fate is known (or, when the
// file stops at it, by the stop's clean-up).
struct chunk_note {
  bool pending;      // a line is owed for the chunk in the window
  const char *crc;   // "ok", "bad", "cut" (the file holds no whole CRC), "corrected"
  bool corrected;    // --correct gave bytes of the chunk back their values
  // The chunk went to libpng: its line is owed once the next chunk is read
  // or the read ends (a stop while libpng decodes it makes it "stopped").
  bool handed;
  const char *fate;  // "kept", "dropped", "supplied", "stopped"
  const char *why;   // for "dropped": a word saying why, else null
  uint32_t type;
  bool stream_start; // the first IDAT chunk: its data starts with the zlib header
  uint32_t length;   // the data length the chunk was read with
  uint32_t stated;   // its length field
  int64_t offset;    // of its length field
  fpos_t data_pos;
};

// Bytes read and written so far, and the CRC of the chunk being read.
struct file_counts {
  uint32_t crc;     // running CRC while a chunk is read
  uint32_t read_count;
  uint32_t write_count;
  // Input bytes that the looks beyond a plain read of each chunk (for an
  // end a few bytes off its stated one, a confirming CRC) may still read:
  // twice the input's size, so that a hostile file of many such chunks
  // costs time linear in its size.  Once spent, a chunk is read as it
  // stands.
  uint64_t look_left;
};

// What the feed's allocator makes, in the storage of the caller of read_png.
enum alloc_kind : int32_t {
  ALLOC_CHUNK = 0, // a chunk record
  ALLOC_IDAT = 1,  // the IDAT stream record and its chunk record
  ALLOC_FRAME = 2, // the stream record of an animation frame
};

// Where the hand-out to libpng stands.
struct feed_state {
  file_state state;
  struct chunk *chunk;
  struct IDAT *idat;
  // Makes the record `which` names in the storage at alloc_ptr, which
  // belongs to the caller of read_png.
  void *alloc_ptr;
  void (*alloc)(file *f, alloc_kind which);
  // The first run of IDAT chunks has been handed out: the image data stream
  // is complete, and later IDAT chunks are dropped.
  bool idat_passed;
  // IEND has been handed out; whatever follows its CRC is never read.
  bool iend_passed;
  // The input ended after the image data, where a chunk header should be
  // or inside a chunk after the image data: the stream is closed with an
  // IEND chunk of our own, and nothing more is read.  end_offset is where
  // the input ended.
  bool input_ended;
  int64_t end_offset;
};

// The animation chunks seen so far.
struct animation_state {
  // The sequence number the next fcTL or fdAT chunk should carry: one more
  // than the last one read, 0 before the first.
  uint32_t next_sequence;
  // The chunk read last was an fdAT chunk: the frame stream it belongs to
  // has been checked, from its first fdAT chunk on.
  bool in_frame;
  // Header bytes of the frame's rewrite that lie beyond the chunks handed
  // out so far (a first fdAT chunk with fewer than two stream bytes).
  uint8_t pending[2];
  int32_t pending_length;
  // The first acTL chunk has been read, and whether the input ends inside
  // the animation it announces: then the animation is left out.
  bool looked_ahead;
  bool cut_short;
};

// How stop() leaves the read.
struct unwind {
  jmp_buf jmpbuf;
  // The zlib check in progress, if any, and how stop() releases it (ends
  // its inflate state) before it abandons the check's frame: both set by
  // the check when it starts and cleared when it ends, so that the ground
  // below the check need not know it.
  zlib *live_zlib;
  void (*release)(file *f);
  // Set while the image data's check runs on a thread of its own beside
  // the hand-out (chunks/concurrent.h): brings its verdict in, as the check
  // in line would have given it before the image data, ahead of anything
  // the read says or stops for.  It clears itself first.
  void (*settle)(file *f);
};

struct file {
  struct global *global;
  const char *file_name;
  const char *out_name; // null: nothing is written
  int32_t status_code;
  int32_t read_errno;
  int32_t write_errno;
  FILE *in;
  // A small regular file is read once, whole, when it is opened, and `in`
  // reads that copy: no seek and no read again costs a system call.  Then
  // in_fd is the file's own descriptor, kept for what needs the file
  // itself, and in_copy (in_copy_size bytes) is freed when `in` closes.
  // An input handed in as bytes in memory (file_init_memory) is read the
  // same way, with no descriptor (in_fd -1), and freed only when the record
  // was given them to own (in_copy_owned); lent, they are never written.
  // Otherwise -1 and null.
  int in_fd;
  const unsigned char *in_copy;
  int64_t in_copy_size;
  bool in_copy_owned;
  // The input's access time as it was opened, before the reads of this
  // program moved it (a small file is read whole at its opening), for
  // --preserve; tv_nsec is UTIME_OMIT when the opener did not say.
  struct timespec in_opened_atime;
  // --correct: once bytes of the input have been given back their values,
  // `in` reads the corrected copy (in_copy), and in_raw is the input as
  // opened, with in_raw_copy its own copy if it had one (owned as in_copy
  // was): what a copy in place is compared with.  Otherwise null.
  FILE *in_raw;
  const unsigned char *in_raw_copy;
  bool in_raw_copy_owned;
  // The offsets of the length fields of the chunks a correction changed,
  // ascending (for --list), and of the CR bytes a text-mode transfer's
  // undoing removed from the input or inserted into it (so that offsets
  // in messages stay the input's).  Owned; null for none.
  int64_t *corrected_chunks;
  int32_t corrected_count;
  int64_t *transfer_sites;
  int64_t transfer_site_count;
  bool transfer_inserted;
  FILE *out;
  // A write to the copy failed: nothing more is written to it, the check
  // of the file goes on, and the copy is removed at the end.
  bool out_failed;
  file_ihdr ihdr;
  header_window window;
  file_counts counts;
  feed_state feed;
  animation_state animation;
  struct unwind unwind;
  // FOUND_* bits: repairs and changes that have no status bit.
  uint32_t findings;
  // Where the output is written until it is put in place.
  struct stage stage;
  // --list: the chunk being read.
  chunk_note note;
  // --salvage: the state of the salvage read, in the control block; null
  // without the option.
  struct salvage_state *salvage;
  // The image data's check on a thread of its own, in the control block.
  struct concurrent_check *concurrent;
};

// True while f is read again to salvage its image (feed/salvage.h).
bool salvaging(const file *f);
static_assert(std::is_trivially_destructible_v<file>);

} // namespace chunkwarden
