// The libpng read function.  libpng never sees the input file: every byte
// it decodes is produced here, from the chunks that the chunk reader keeps,
// with lengths the reader found, zlib headers repaired, CRCs computed over
// the bytes actually handed out and the image data re-cut into IDAT chunks.
// Each byte is written to the output at the moment it is handed over, so
// the output is exactly the stream libpng decoded.
//
// Nothing here buffers: chunk data is re-read straight into libpng's
// buffer, a run at a time, and written from there; headers and CRCs are
// made a byte at a time.  A run gives the same bytes, counts, stops and
// messages as handing its bytes out one by one.  Every failure leaves by
// stop(); no frame here holds an object with a destructor.
#include "feed/callback.h"

#include <cassert>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "chunks/concurrent.h"
#include "chunks/idat.h"
#include "chunks/reader.h"
#include "chunks/salvage_stream.h"
#include "correct/transfer.h"
#include "feed/control.h"
#include "ground/chunk.h"
#include "ground/chunk_types.h"
#include "ground/codes.h"
#include "ground/diag.h"
#include "ground/file.h"
#include "ground/global.h"
#include "ground/idat_list.h"
#include "ground/salvage_record.h"
#include "io/byteio.h"
#include "io/crc.h"

namespace chunkwarden {

namespace {

// The two words of the PNG signature, 89 'P' 'N' 'G' CR LF SUB LF.
constexpr uint32_t sig1 = 0x89504e47;
constexpr uint32_t sig2 = 0x0d0a1a0a;

// Reads the 8-byte window at the very start of the file (the signature) or
// right after it (the first chunk's length and type) and checks it.  Only
// these two windows are read here; every later header is read ahead by the
// chunk reader.
void read_first_window(file *f) {
  assert(f->counts.read_count == 0 && "counts.read_count == 0");
  assert((f->status_code & TRUNCATED) == 0 && "!(status_code & TRUNCATED)");

  if (read_4(f, &f->window.length) == 4) read_4(f, &f->window.type);
  if (f->counts.read_count < 8) {
    assert((f->status_code & TRUNCATED) != 0 && "status_code & TRUNCATED");
    stop(f, READ, STOP_NOT_PNG_SHORT);
  }

  if (f->feed.state == STATE_SIGNATURE) {
    if (f->window.length != sig1 || f->window.type != sig2) {
      // A signature that a text-mode transfer converted says which
      // conversion it was (--correct undoes it where it can).
      // Its converted form is up to 10 bytes long: the bytes after the
      // window are looked at too.  Any other file says what it starts
      // like, where its first bytes (up to file_kind_head) show it.
      unsigned char head[file_kind_head];
      for (int i = 0; i < 4; ++i) {
        head[i] = static_cast<unsigned char>(f->window.length >> (24 - 8 * i));
        head[4 + i] = static_cast<unsigned char>(f->window.type >> (24 - 8 * i));
      }
      const long more = peek_ahead(f, 0, head + 8, sizeof head - 8);
      const size_t seen = 8 + size_t(more > 0 ? more : 0);
      const transfer_kind kind = transfer_detect(head, seen < 12 ? seen : 12);
      if (kind == TRANSFER_NONE) stop_not_png(f, file_kind_of(head, seen));
      // The reason's text, then the transfer's: built here, so stop_text.
      char text[160];
      snprintf(text, sizeof text, "%s: %s", stop_reason_text(STOP_NOT_PNG_SIGNATURE),
               transfer_text(kind));
      stop_text(f, LIBPNG, text);
    }
    f->counts.write_count = 0;
  } else {
    assert(f->feed.state == STATE_CHUNKS && "feed.state == STATE_CHUNKS");
    f->window.stated_length = f->window.length;
    // A PNG stream must open with IHDR, whose data is always 13 bytes; a
    // length field that says otherwise is wrong when the CRC matches at 13.
    if (f->window.type != png_IHDR ||
        (f->window.length != ihdr_length && !IHDR_length_repaired(f)))
      stop(f, LIBPNG, STOP_NOT_PNG_IHDR);
    getpos(f); // the IHDR data: where the chunk reader starts
  }
}

// The next run of image data bytes to re-read (IDAT_take_run); the
// list has one while the stream is handed out.
uint32_t idat_advance(file *f, uint32_t wanted) {
  const uint32_t run = IDAT_take_run(f, wanted);
  if (run == 0) stop(f, UNEXPECTED, STOP_READ_BEYOND_IDAT);
  return run;
}

// The pending zlib header rewrite, applied to the next `length` data bytes
// handed out: rewrite_offset bytes pass unchanged, then the bytes still in
// rewrite_buffer replace the stream's own, one for one.  The rewrite may
// begin or end anywhere in the run, or go on into the next one.
void rewrite_run(chunk *c, unsigned char *bytes, uint32_t length) {
  uint32_t at = 0;
  while (c->rewrite_length > 0 && at < length) {
    if (c->rewrite_offset > 0) {
      const uint32_t pass = c->rewrite_offset < length - at ? c->rewrite_offset : length - at;
      c->rewrite_offset -= pass;
      at += pass;
    } else {
      bytes[at++] = c->rewrite_buffer[0];
      c->rewrite_buffer[0] = c->rewrite_buffer[1];
      --c->rewrite_length;
    }
  }
}

// Hands out up to `wanted` data bytes of the current chunk straight into
// `buffer`: re-read from the input (an IDAT run stops at the end of its
// input chunk), changed where the pending rewrite falls, added to the CRC of
// the bytes handed out and written.  Returns how many.  When the re-read
// comes back short, the bytes that came are handed on first, as they would
// be one at a time, and then the file stops.
uint32_t data_run(file *f, chunk *c, unsigned char *buffer, uint32_t wanted) {
  if (f->feed.state == STATE_IDAT && salvaging(f)) {
    // The salvage read's own stream, made ready for this chunk.
    memcpy(buffer, salvage_stream_take(f, wanted), wanted);
    c->write_crc = crc_many(c->write_crc, buffer, wanted);
    write_many(f, buffer, wanted);
    return wanted;
  }
  const uint32_t run = f->feed.state == STATE_IDAT ? idat_advance(f, wanted) : wanted;

  int error;
  const uint32_t got = static_cast<uint32_t>(reread_part(f, buffer, run, &error));
  rewrite_run(c, buffer, got);
  c->write_crc = crc_many(c->write_crc, buffer, got);
  write_many(f, buffer, got);
  if (got < run) reread_failed(f, error);
  return run;
}

// Called after the last CRC byte of a chunk has been handed out: either the
// IDAT stream goes on with another re-cut chunk, or the chunk (or the whole
// IDAT stream) is finished and the input returns to the next chunk's data.
void end_chunk(file *f, chunk *c) {
  if (f->global->opt.verbose >= 3) {
    FILE *const out = f->global->sink.messages;
    fputs("   ", out);
    type_name(c->chunk_type, out);
    fprintf(out, " %lu 0x%.8x\n", static_cast<unsigned long>(c->chunk_length),
            static_cast<unsigned>(c->write_crc ^ 0xffffffffU));
  }

  if (f->feed.state == STATE_IDAT) {
    // Input IDAT chunks of length 0 are recorded like any other, so the
    // cursor can stand at the end of the stream's last data byte with empty
    // entries still after it; testing the cursor position alone would then
    // never end the stream.  rechunk_length passes over empty entries and
    // gives 0 exactly when no stream byte is left, so it is the test: it
    // agrees with "cursor at the end of the last recorded chunk" whenever no
    // chunk is empty, and it never asks for an empty output chunk, which
    // would hand out no data byte and so never move the cursor.
    uint32_t next = salvaging(f) ? salvage_stream_next(f) : IDAT_handout_length(f);
    if (next > 0) {
      c->chunk_length = next;
      assert(c->chunk_type == png_IDAT && "type == png_IDAT");
      f->counts.write_count = 0;
      return;
    }
  }

  if (c->rewrite_length > 0 || c->rewrite_offset != 0) stop(f, UNEXPECTED, STOP_REWRITE_PENDING);

  // process_chunk saved the position of the following chunk's data, whose
  // length and type are already in the header window.
  f->counts.read_count = 8;
  file_setpos(f, &f->window.data_pos);

  if (f->feed.idat != NULL) {
    IDAT_end(&f->feed.idat); // ends the chunk record too and returns to STATE_CHUNKS
    f->feed.idat_passed = true;
    // Salvage: the image data is all libpng gets; an IEND of our own ends
    // the stream, so that a shortage of image data is libpng's error after
    // the last whole row.
    if (salvaging(f)) {
      f->feed.input_ended = true;
      f->feed.end_offset = read_offset(f);
    }
  } else {
    chunk_end(&f->feed.chunk);
  }
}

} // namespace

void read_callback(png_structp png, png_bytep buffer, png_size_t count) {
  file *f = get_control(png);

  // libpng asks for the data of a chunk with no data as a read of 0 bytes
  // (a tEXt, pCAL or sPLT chunk, for one): there is nothing to hand out, and
  // nothing moves, not even at the start of the file.
  if (count == 0) return;

  if (f->counts.read_count < 8) read_first_window(f);

  while (count > 0) {
    chunk *c = NULL;
    uint32_t length;
    uint32_t type;

    if (f->feed.state == STATE_SIGNATURE) {
      length = f->window.length;
      type = f->window.type;
    } else {
      if (f->feed.chunk == NULL) {
        assert(f->counts.read_count == 8 && "counts.read_count == 8");
        assert(f->feed.idat == NULL && "feed.idat == NULL");
        read_chunk(f);
        assert(f->feed.chunk != NULL && "feed.chunk != NULL");
        f->counts.write_count = 0;
      }
      c = f->feed.chunk;
      length = c->chunk_length;
      type = c->chunk_type;
    }

    const uint32_t at = f->counts.write_count;
    int byte;
    bool last = false;

    if (at < 4) {
      byte = static_cast<int>((length >> (24 - 8 * at)) & 0xff);
    } else if (at < 8) {
      byte = static_cast<int>((type >> (24 - 8 * (at - 4))) & 0xff);
    } else if (f->feed.state == STATE_SIGNATURE) {
      // All 8 signature bytes are out: the first chunk header comes next,
      // and this same byte is served from it.
      assert(length == sig1 && type == sig2 && "length == sig1 && type == sig2");
      f->counts.read_count = 0;
      f->feed.state = STATE_CHUNKS;
      read_first_window(f);
      continue;
    } else {
      if (at == 8) {
        c->write_crc = crc_init_4(type);
        // The IDAT stream is read sequentially from where the IDAT check
        // left the input; every other chunk is re-read from its data start.
        if (f->feed.state != STATE_IDAT && length > 0) setpos(c);
      }

      const uint32_t in_data = at - 8;
      if (in_data < length) {
        // As many data bytes as libpng asked for, up to the chunk's CRC.
        const uint32_t left = length - in_data;
        const uint32_t run =
            data_run(f, c, buffer, count < left ? static_cast<uint32_t>(count) : left);
        buffer += run;
        count -= run;
        continue;
      }

      const uint32_t crc_index = in_data - length; // 0..3
      byte = static_cast<int>(((c->write_crc ^ 0xffffffffU) >> (24 - 8 * crc_index)) & 0xff);
      last = crc_index == 3;
    }

    *buffer++ = static_cast<png_byte>(byte);
    write_byte(f, byte);
    --count;

    if (last) end_chunk(f, c);
  }
}

} // namespace chunkwarden
