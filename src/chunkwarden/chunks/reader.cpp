// Reading a chunk once for its CRC, vetting the stream by the header that
// follows it, and finding the real end of a chunk whose length field is
// wrong.
#include "chunks/reader.h"

#include <cstdint>
#include <cstdio>

#include "chunks/chunk_end.h"
#include "chunks/dispatch.h"
#include "chunks/listing.h"
#include "ground/chunk_types.h"
#include "ground/codes.h"
#include "ground/corrected.h"
#include "ground/diag.h"
#include "ground/file.h"
#include "ground/global.h"
#include "ground/repair.h"
#include "ground/salvage_record.h"
#include "io/byteio.h"
#include "io/crc.h"

namespace chunkwarden {

// What the reader made of one chunk: the chunk to dispatch, with its stored
// CRC and the header after it, read ahead; or nothing to dispatch, when the
// reader left the chunk out itself, and the next one is to be read.
struct chunk_read {
  bool dispatch;
  uint32_t file_crc;
  uint32_t next_length;
  uint32_t next_type;
};

static chunk_read chunk_to_dispatch(uint32_t file_crc, uint32_t next_length, uint32_t next_type) {
  return chunk_read{true, file_crc, next_length, next_type};
}

static chunk_read chunk_left_out() { return chunk_read{false, 0, 0, 0}; }

// " SYNC TYPE" at verbose level 1: the trace of a search for the real end
// of a chunk.
static void trace_sync(const file *f) {
  if (f->global->opt.verbose < 1)
    return;
  FILE *const out = f->global->sink.messages;
  fputs(" SYNC ", out);
  type_name(f->window.type, out);
  fputc('\n', out);
}

// The repair record of a length field that was wrong: the chunk's real
// end is where its CRC matched.
static void report_length(file *f, int64_t offset, uint32_t stated, uint32_t real) {
  if (!f->global->opt.errors) return;
  char text[128];
  // Without a copy nothing is written: the line says what a copy would get.
  snprintf(text, sizeof text, "length %lu, and the CRC matches at %lu: %s",
           static_cast<unsigned long>(stated), static_cast<unsigned long>(real),
           f->out != nullptr ? "length rewritten" : "length would be rewritten");
  const repair r = {f->window.type, offset, "length", stated, real, "rewritten", text};
  write_repair(f, &r);
}

// A chunk whose end sync_search found, for the dispatch.  A length
// field was wrong; the end of the input that a read at that length met is
// no end of the stream, since the chunk's real end is in the file.
static chunk_read sync_found(file *f, const sync_end *end, int32_t status_before) {
  f->status_code = (f->status_code & ~TRUNCATED) | (status_before & TRUNCATED) | BAD_LENGTH;
  f->window.length = end->length;
  report_length(f, f->window.header_offset, f->window.stated_length, end->length);
  f->counts.crc = end->crc;
  if (f->window.type != png_IEND)
    f->counts.read_count -= 8; // the next header belongs to the next chunk
  return chunk_to_dispatch(end->file_crc, end->next_length, end->next_type);
}

// Whether the chunk stream may end where the input ends while this chunk
// is read: once the image data has been handed out, or in the run of IDAT
// chunks that carries it, where the check of the stream decides.
static bool stream_may_end(const file *f) {
  // A salvage read takes a read error in the image data as its end too.
  const bool ended = f->read_errno == 0 || (salvaging(f) && f->window.type == png_IDAT);
  return ended && (f->feed.idat_passed || f->window.type == png_IDAT);
}

// The chunk after the last one the input held: an IEND chunk of our own,
// so that libpng has the end of the stream and every byte written is one
// it decoded.
static chunk_read process_IEND_supplied(file *f) {
  if (f->global->opt.errors) {
    char message[80];
    snprintf(message, sizeof message, "supplied: the input ends at offset %lld",
             static_cast<long long>(input_offset(f, f->feed.end_offset)));
    // The message names the chunk, where and what: in text it is the
    // repair line itself.
    const repair r = {png_IEND, f->feed.end_offset, "input-ended", -1, -1, "supplied", message};
    if (f->global->opt.json) {
      write_repair(f, &r);
    } else {
      type_message(f, png_IEND, message);
      observe_repair(f, &r);
    }
  }
  f->window.type = png_IEND;
  f->window.length = 0;
  f->window.stated_length = 0;
  note_IEND_supplied(f);
  f->counts.crc = crc_init_4(png_IEND);
  return chunk_to_dispatch(f->counts.crc ^ 0xffffffff, 0, 0);
}

// The input has ended, at the reading position: the chunk stream ends
// there, and an IEND chunk of our own follows.
static void note_input_end(file *f) {
  f->feed.input_ended = true;
  f->feed.end_offset = read_offset(f);
}

// The input ended where the header after the chunk just read should be.
static chunk_read input_ends_after(file *f, uint32_t file_crc) {
  note_input_end(f);
  return chunk_to_dispatch(file_crc, 0, png_IEND);
}

// The input ended inside the chunk whose header is in the window, `avail`
// bytes after its data start, and the search found no end before it.  An
// IDAT chunk keeps the data the file holds, for the check of the image
// stream to judge, and a CRC that is cut is taken to be the CRC of those
// bytes.  After the image data, IEND is replaced by our own, a chunk that
// the file holds whole is kept, and any other chunk cut short is left out.
static chunk_read chunk_cut_short(file *f, uint32_t avail) {
  const uint32_t type = f->window.type;
  const uint32_t stated = f->window.length;
  const bool whole = stated <= chunk_length_max && avail >= 4 && avail - 4 >= stated;
  note_input_end(f);

  if (type == png_IEND)
    return process_IEND_supplied(f);
  if (type != png_IDAT && !whole) {
    type_message(f, type, "skipped: cut short");
    f->findings |= FOUND_DROPPED;
    note_crc_cut(f);
    note_dropped(f, type, "cut-short");
    note_chunk_write(f, nullptr);
    window_move(f, 0, png_IEND);
    f->counts.read_count = 8;
    return chunk_left_out();
  }

  // The data the file holds is read again for its CRC, then the stored
  // CRC where all four of its bytes are there.
  const uint32_t data = avail < stated ? avail : stated;
  if (f->read_errno != 0) {
    // Salvage, after a read error: the bytes before it go to libpng.  No
    // CRC checks them, and none contradicts them.
    f->window.length = data;
    f->counts.crc = crc_init_4(type);
    if (f->salvage != nullptr) f->salvage->next_uncovered = true;
    return chunk_to_dispatch(f->counts.crc ^ 0xffffffff, 0, png_IEND);
  }
  file_setpos(f, &f->window.data_pos);
  f->counts.read_count = 8;
  f->counts.crc = crc_init_4(type);
  if (!crc_read_many(f, data))
    stop(f, READ, STOP_STREAM_DAMAGED);
  uint32_t file_crc = f->counts.crc ^ 0xffffffff;
  // A salvage read trusts bytes that no whole CRC covers, since none
  // contradicts them, but does not count them as checked.
  if (avail - data < 4 && salvaging(f))
    f->salvage->next_uncovered = true;
  if (avail - data < 4)
    note_crc_cut(f);
  else if (read_4(f, &file_crc) != 4)
    stop(f, READ, STOP_STREAM_DAMAGED);
  f->window.length = data;
  return chunk_to_dispatch(file_crc, 0, png_IEND);
}

// The length field of the chunk being read is wrong, or the stream after it
// is damaged: searches from its first data byte for the chunk's real end
// and gives the chunk found to the dispatch.  Where the input ends first
// after the image data, the chunk stream ends there; otherwise the file
// stops.  status_before is the file's status before the chunk was read.
static chunk_read sync_stream(file *f, int32_t status_before) {
  f->status_code |= BAD_LENGTH;
  trace_sync(f);

  file_setpos(f, &f->window.data_pos);
  f->counts.read_count = 8;

  sync_end end;
  const sync_result result = sync_search(f, f->window.type, chunk_length_max, &end);
  if (result == SYNC_FOUND)
    return sync_found(f, &end, status_before);

  // No length was found wrong: the input ended, and that is all the file
  // can be said to have.
  if (result == SYNC_INPUT_ENDED)
    f->status_code = (f->status_code & ~BAD_LENGTH) | (status_before & BAD_LENGTH);
  if (result == SYNC_INPUT_ENDED && stream_may_end(f)) {
    // Every byte from the data start on has been counted, the header's 8
    // with them.
    return chunk_cut_short(f, f->counts.read_count - 8);
  }
  stop(f, READ, STOP_STREAM_DAMAGED);
}

// The stored CRC does not match at the stated length: looks for the
// chunk's real end from its data start to 8 bytes past its stated end,
// since a matching CRC there says the length field is a few bytes off,
// where a mismatch at the stated length says no more than that something
// is wrong.  True: found, and the search's result is in *end.  False: the
// input and the records are back where the read at the stated length left
// them.  One more pass over the chunk's own bytes, a look that the file
// pays for from its share (look_allowed).
static bool real_end_near(file *f, sync_end *end) {
  if (!look_allowed(f))
    return false;
  read_mark mark;
  read_mark_set(f, &mark);
  file_setpos(f, &f->window.data_pos);
  f->counts.read_count = 8;
  const sync_result result = sync_search(f, f->window.type, f->window.length + 8, end);
  look_spent(f, f->counts.read_count - 8);
  if (result == SYNC_FOUND) {
    trace_sync(f);
    return true;
  }
  read_mark_return(f, &mark);
  return false;
}

// A chunk whose CRC did not match is followed by a header whose type has
// four letters but a lower-case third one (a private chunk such as prvt):
// text read past a length field that is too small looks the same.  The
// header is taken when its own chunk's CRC matches at its own length.
// The input and the records are left as they were.
static bool next_chunk_confirms(file *f, uint32_t next_length, uint32_t next_type) {
  if (next_length > chunk_length_max)
    return false;
  // A length that runs past the end of the file is no confirmation, and
  // is not read to the end of the file to find that out.
  unsigned char crc_bytes[4];
  const long got = peek_ahead(f, next_length, crc_bytes, sizeof crc_bytes);
  if (got >= 0 && got < 4)
    return false;

  if (!look_allowed(f))
    return false;
  const bool confirms = chunk_crc_matches_at(f, next_type, next_length);
  // A confirmed chunk is read again as the next one; a header that fails
  // leaves its bytes to be read again by whatever comes next.
  if (!confirms)
    look_spent(f, uint64_t{next_length} + 4);
  return confirms;
}

// True when reading the chunk's data for its CRC cannot lead anywhere but
// to the search: its stated end lies past the end of the input, or the
// eight bytes after its CRC are no chunk header of any kind.  The pass
// would read the data, then the CRC and the header after it, and go to the
// search whatever the CRC; looking at the bytes after the stated end first
// spares that read, which for a length that runs past the end of the file
// is a read to its end for every such chunk.  The result and every record
// are the pass's own: where the pass would meet the end of the input, the
// end is recorded as it would be (read_ended).  Chunks of up to one read
// block are read as they are, and so is an input that cannot be looked at
// ahead (a pipe): only reading on tells what it holds.
static bool stated_end_fails(file *f) {
  if (f->window.length <= crc_block_size)
    return false;

  unsigned char after[12]; // the CRC, then the next chunk's length and type
  const long got = peek_ahead(f, f->window.length, after, sizeof after);
  if (got < 0)
    return false;

  // Nothing after the CRC of IEND is read.  Where the CRC is there but
  // the input ends inside the header after it, the chunk is read as it
  // stands: the stream may end there.
  if (got < 4) {
    read_ended(f);
    return true;
  }
  if (f->window.type == png_IEND || got < 12)
    return false;

  // The weaker of the two header tests, the one a matching CRC allows.
  const uint32_t next_type = (uint32_t{after[8]} << 24) | (uint32_t{after[9]} << 16) |
                             (uint32_t{after[10]} << 8) | uint32_t{after[11]};
  return !chunk_type_letters(next_type);
}

// Reads one chunk: what was read, for the dispatch, or nothing to dispatch
// when the reader left the chunk out itself.
static chunk_read read_one_chunk(file *f) {
  if (f->window.type == 0)
    stop(f, UNEXPECTED, STOP_READ_BEYOND_IEND);

  if (f->global->opt.verbose >= 3) {
    FILE *const out = f->global->sink.messages;
    fputs("   ", out);
    type_name(f->window.type, out);
    fprintf(out, " %lu\n", static_cast<unsigned long>(f->window.length));
  }

  // The input has ended after the image data: nothing is read again.
  if (!f->feed.input_ended)
    note_chunk_start(f);
  if (f->feed.input_ended)
    return process_IEND_supplied(f);

  const int32_t status_before = f->status_code;

  // No chunk is that long, whatever the file holds: only the search can
  // tell where the data ends.  Such a length is wrong like any other; it
  // does not make the header around it implausible.
  if (f->window.length > chunk_length_max)
    return sync_stream(f, status_before);

  if (stated_end_fails(f))
    return sync_stream(f, status_before);

  f->counts.crc = crc_init_4(f->window.type);
  uint32_t file_crc;
  if (!crc_read_many(f, f->window.length) || read_4(f, &file_crc) != 4)
    return sync_stream(f, status_before);

  // A CRC that matches at a length a few bytes off beats the mismatch at
  // the stated one.
  const bool crc_matches = (f->counts.crc ^ 0xffffffff) == file_crc;
  sync_end end;
  if (!crc_matches && real_end_near(f, &end))
    return sync_found(f, &end, status_before);

  // The stream ends with IEND: nothing after its CRC is read.
  if (f->window.type == png_IEND)
    return chunk_to_dispatch(file_crc, 0, 0);

  // The 8 bytes after the CRC must look like the header of another chunk,
  // or the length field just used was wrong.  The length in that header is
  // its own chunk's, checked when that chunk is read.  When the stored CRC
  // matches, the chunk's end is confirmed and a type of four letters will
  // do, the third in either case as libpng allows.  Otherwise the third
  // letter must be upper case, since text read past a length field that is
  // too small is mostly lower case letters, unless the next chunk's own CRC
  // confirms its header.
  uint32_t next_length;
  uint32_t next_type;
  if (read_4(f, &next_length) != 4 || read_4(f, &next_type) != 4) {
    if (stream_may_end(f))
      return input_ends_after(f, file_crc);
    return sync_stream(f, status_before);
  }
  bool plausible = crc_matches ? chunk_type_letters(next_type)
                               : chunk_type_valid(next_type) ||
                                     (chunk_type_letters(next_type) &&
                                      next_chunk_confirms(f, next_length, next_type));
  // After a chunk whose CRC matched, a header whose type is no chunk
  // type's is still the next chunk's when that chunk's own CRC matches at
  // its length: a chunk with a bad type, which the dispatch drops.
  if (!plausible && crc_matches)
    plausible = next_chunk_confirms(f, next_length, next_type);
  if (!plausible)
    return sync_stream(f, status_before);

  f->counts.read_count -= 8; // the next header belongs to the next chunk
  return chunk_to_dispatch(file_crc, next_length, next_type);
}

bool IHDR_length_repaired(file *f) {
  const bool matches = chunk_crc_matches_at(f, png_IHDR, ihdr_length);
  if (matches) {
    report_length(f, 8, f->window.length, ihdr_length); // IHDR follows the signature
    f->window.length = ihdr_length;
    f->status_code |= BAD_LENGTH;
  }
  return matches;
}

void read_chunk(file *f) {
  // A loop rather than a chain of calls, so that a long run of dropped
  // chunks or IDAT chunks does not deepen the stack.  Reading decides
  // nothing of a chunk's fate: the dispatch alone does, here.
  for (;;) {
    const chunk_read r = read_one_chunk(f);
    if (r.dispatch && process_chunk(f, r.file_crc, r.next_length, r.next_type)) return;
  }
}

} // namespace chunkwarden
