// What becomes of each chunk read: CRC mismatches, the strip policy, and the
// record of a chunk that is kept, after a look inside the types that carry
// an image size or a zlib stream.
#include "chunks/dispatch.h"

#include <cassert>
#include <cstddef>
#include <cstdio>

#include "arith/crc_syndrome.h"
#include "chunks/animation.h"
#include "chunks/chunk_end.h"
#include "chunks/idat.h"
#include "chunks/ihdr.h"
#include "chunks/listing.h"
#include "chunks/salvage_read.h"
#include "chunks/text.h"
#include "ground/chunk.h"
#include "ground/chunk_types.h"
#include "ground/codes.h"
#include "ground/diag.h"
#include "ground/file.h"
#include "ground/global.h"
#include "ground/repair.h"
#include "io/byteio.h"
#include "zcheck/search.h"

namespace chunkwarden {

namespace {

// Beyond every strip level: never dropped.
constexpr unsigned STRIP_NEVER = STRIP_ALL + 1;

struct strip_rule {
  uint32_t type;
  unsigned level; // dropped from this strip level on
};

// The known ancillary chunks by what dropping them costs.  tRNS and sBIT
// change what the decoder produces, so they always stay; the others are
// grouped by whether they affect colour handling or only describe the image.
//
// The animation (acTL, fcTL, fdAT) is image content, not a description of
// it, so no level removes it, --strip=all included.  By their letters the
// three are unsafe to copy, but what makes a chunk unsafe is that it
// depends on the image data, and re-cutting IDAT leaves that data as it is:
// the frames keep their chunks whatever --max does.
constexpr strip_rule strip_table[] = {
    {chunk_type_code("tRNS"), STRIP_NEVER},     {chunk_type_code("sBIT"), STRIP_NEVER},
    {png_acTL, STRIP_NEVER},                    {png_fcTL, STRIP_NEVER},
    {png_fdAT, STRIP_NEVER},                    {chunk_type_code("eXIf"), STRIP_UNUSED},
    {chunk_type_code("cICP"), STRIP_COLOR},     {chunk_type_code("mDCV"), STRIP_COLOR},
    {chunk_type_code("cLLI"), STRIP_COLOR},
    {chunk_type_code("fRAc"), STRIP_UNUSED},    {chunk_type_code("gIFg"), STRIP_UNUSED},
    {chunk_type_code("gIFt"), STRIP_UNUSED},    {chunk_type_code("gIFx"), STRIP_UNUSED},
    {chunk_type_code("hIST"), STRIP_UNUSED},    {chunk_type_code("iTXt"), STRIP_UNUSED},
    {chunk_type_code("oFFs"), STRIP_UNUSED},    {chunk_type_code("pCAL"), STRIP_UNUSED},
    {chunk_type_code("pHYs"), STRIP_UNUSED},    {chunk_type_code("sCAL"), STRIP_UNUSED},
    {chunk_type_code("sPLT"), STRIP_UNUSED},    {chunk_type_code("sTER"), STRIP_UNUSED},
    {chunk_type_code("tEXt"), STRIP_UNUSED},    {chunk_type_code("tIME"), STRIP_UNUSED},
    {chunk_type_code("zTXt"), STRIP_UNUSED},    {chunk_type_code("bKGD"), STRIP_TRANSFORM},
    {chunk_type_code("cHRM"), STRIP_COLOR},     {chunk_type_code("iCCP"), STRIP_COLOR},
    {chunk_type_code("gAMA"), STRIP_ALL},       {chunk_type_code("sRGB"), STRIP_ALL},
};

// The chunks whose data a check of their own holds to what was written:
// a zlib stream, or IHDR's fields and the image data's size.
bool type_has_inner_check(uint32_t type) {
  return type == png_IDAT || type == png_fdAT || type == png_zTXt || type == png_iCCP ||
         type == png_iTXt || type == png_IHDR;
}

// The repair record of a CRC that did not match.
void report_crc(file *f, uint32_t stored, bool dropped) {
  if (!f->global->opt.errors) return;
  const uint32_t computed = f->counts.crc ^ 0xffffffff;
  char text[128];
  snprintf(text, sizeof text, "CRC stored 0x%08lx, computed 0x%08lx: %s",
           static_cast<unsigned long>(stored), static_cast<unsigned long>(computed),
           dropped                ? "chunk dropped"
           : f->out != nullptr    ? "the computed CRC written"
                                  : "the computed CRC would be written");
  const repair r = {f->window.type, f->window.header_offset, "crc", stored, computed,
                    dropped ? "dropped" : "recomputed", text};
  write_repair(f, &r);
}

// The chunk is not kept: the following header goes into the window and the
// input is already at its data.
bool skip_chunk(file *f, const char *why, uint32_t next_length, uint32_t next_type) {
  f->findings |= FOUND_DROPPED;
  note_dropped(f, f->window.type, why);
  window_move(f, next_length, next_type);
  f->counts.read_count = 8;
  return false;
}

// IHDR: width, height (4 bytes each), then one byte each of bit depth, colour
// type, compression, filter and interlace method.
void read_IHDR(file *f, chunk *c) {
  if (c->chunk_length != ihdr_length)
    stop_invalid(f, STOP_IHDR_LENGTH);

  setpos(c);
  f->ihdr.width = reread_4(f);
  f->ihdr.height = reread_4(f);
  f->ihdr.bit_depth = static_cast<uint8_t>(reread_byte(f));
  f->ihdr.color_type = static_cast<uint8_t>(reread_byte(f));
  f->ihdr.compression_method = static_cast<uint8_t>(reread_byte(f));
  f->ihdr.filter_method = static_cast<uint8_t>(reread_byte(f));
  f->ihdr.interlace_method = static_cast<uint8_t>(reread_byte(f));
  calc_image_size(f);
}

} // namespace

bool chunk_kept_by_name(const global *g, uint32_t type) {
  for (unsigned i = 0; i < g->opt.keep_type_count; ++i)
    if (g->opt.keep_types[i] == type)
      return true;
  return false;
}

bool skip_chunk_type(const global *g, uint32_t type) {
  if ((type & ancillary_bit) == 0)
    return false; // critical chunks are never stripped
  // By name: --keep wins over any strip, then --strip's own types, which
  // may be any ancillary type, tRNS and sBIT included.
  if (chunk_kept_by_name(g, type))
    return false;
  for (unsigned i = 0; i < g->opt.strip_type_count; ++i)
    if (g->opt.strip_types[i] == type)
      return true;

  // Named types are matched on all four letters, so the table decides for
  // them whatever their safe-to-copy bit says.
  unsigned level = (type & safe_to_copy_bit) != 0 ? STRIP_UNUSED : STRIP_UNSAFE;
  for (const strip_rule &rule : strip_table) {
    if (rule.type == type) {
      level = rule.level;
      break;
    }
  }
  return g->opt.strip_level >= level;
}

namespace {

// " TYPE LENGTH COMPUTED STORED" at verbose level 2: each chunk as it is
// dispatched, with both CRCs.
void trace_dispatch(const file *f, uint32_t file_crc) {
  const global *const g = f->global;
  if (g->opt.verbose < 2) return;
  FILE *const out = g->sink.messages;
  fputs("  ", out);
  type_name(f->window.type, out);
  fprintf(out, " %lu 0x%.8x 0x%.8x\n", static_cast<unsigned long>(f->window.length),
          static_cast<unsigned>(f->counts.crc ^ 0xffffffff), static_cast<unsigned>(file_crc));
}

// A CRC that does not match: the status bit, whether --correct would try,
// and the strip level's say.  True when the chunk is to be dropped for it
// (its record written); a critical chunk that may not be kept stops the
// file.
bool crc_drops_chunk(file *f, uint32_t file_crc) {
  const uint32_t type = f->window.type;
  const global *const g = f->global;
  f->status_code |= CRC_ERROR;
  // Without --correct, a syndrome that one bit or byte explains says
  // that the option would try.
  if (!g->opt.correct && !g->opt.salvage &&
      crc_error_correctable(file_crc ^ f->counts.crc ^ 0xffffffff, uint64_t{f->window.length} + 4,
                            type_has_inner_check(type)))
    f->findings |= FOUND_CORRECTABLE;
  // A salvage read keeps a critical chunk whatever its CRC: the copy is
  // made of what decodes, and says how much of it the CRCs check.
  if (g->opt.strip_level != STRIP_BAD_CRC || chunk_kept_by_name(g, type) ||
      ((type & ancillary_bit) == 0 && salvaging(f))) {
    // Kept: the chunk is handed out with the CRC of its bytes.
    type_message(f, type, "bad CRC");
    report_crc(f, file_crc, false);
    return false;
  }
  if ((type & ancillary_bit) == 0) stop(f, READ, STOP_CRITICAL_CRC);
  type_message(f, type, "skipped: bad CRC");
  report_crc(f, file_crc, true);
  return true;
}

// Why a chunk whose CRC is settled is left out before anything is made of
// it, its message said: a word for the listing, or null when it is kept.
const char *drop_before_record(file *f) {
  const uint32_t type = f->window.type;
  // A type that is no chunk type's, its CRC confirmed where it stands: the
  // chunk is left out, and the stream goes on after it.
  if (!chunk_type_letters(type)) {
    type_message(f, type, "skipped: not a valid chunk type");
    return "bad-type";
  }
  if (skip_chunk_type(f->global, type)) return "strip";
  if (type == png_IDAT && f->feed.idat == NULL && f->feed.idat_passed) {
    // libpng has the whole image once the first run of IDAT chunks has been
    // read, and reads a later run only to skip it ("Too many IDATs found").
    // Written out, such a run would join the first one as soon as the chunks
    // between them are stripped, and the copy would then hold an image data
    // stream other than the one checked.  It is dropped.
    type_message(f, type, "skipped: after the image data");
    return "after-image-data";
  }
  return nullptr;
}

// The chunk record of a kept chunk: one of its own, or the IDAT record's
// for the first chunk of a run; a further IDAT of the run only adds its
// length.
chunk *chunk_record_make(file *f) {
  const uint32_t type = f->window.type;
  if (type != png_IDAT) {
    f->feed.alloc(f, ALLOC_CHUNK);
  } else if (f->feed.idat == NULL) {
    f->feed.alloc(f, ALLOC_IDAT); // the first IDAT of a run
  } else {
    // A further IDAT of the run: the one chunk record stays at the first
    // IDAT's data and only carries this chunk's length to the list.
    assert(f->feed.chunk != NULL && "file->feed.chunk != NULL");
    assert(f->feed.chunk->chunk_type == png_IDAT && "chunk->chunk_type == png_IDAT");
    f->feed.chunk->chunk_length = f->window.length;
  }
  return f->feed.chunk;
}

// What the handler of a chunk's type made of it.
enum type_outcome : int {
  TYPE_HANDED = 0,   // the chunk is to be handed to libpng
  TYPE_NEXT = 1,     // the next chunk is to be read (an IDAT run goes on)
  TYPE_UNUSABLE = 2, // dropped: its compressed data, or an animation cut short
};

// Each type's own handling, once its record is made and the window has
// moved on.
type_outcome handle_type(file *f, chunk *c, uint32_t type, bool in_frame, bool crc_matches,
                         uint32_t next_type) {
  switch (type) {
  case png_IDAT:
    if (salvaging(f)) salvage_note_IDAT(f, c->chunk_length, crc_matches);
    if (process_IDAT(f)) return TYPE_HANDED;
    assert(next_type == png_IDAT && "next_type == png_IDAT");
    (void)next_type;
    f->counts.read_count = 8;
    return TYPE_NEXT;
  case png_IHDR:
    read_IHDR(f, c);
    return TYPE_HANDED;
  case png_IEND:
    f->feed.iend_passed = true;
    return TYPE_HANDED;
  case png_acTL:
    return animation_cut_short(f) ? TYPE_UNUSABLE : TYPE_HANDED;
  case png_fcTL:
    if (f->animation.cut_short) return TYPE_UNUSABLE;
    check_sequence(f);
    return TYPE_HANDED;
  case png_fdAT:
    if (f->animation.cut_short) return TYPE_UNUSABLE;
    check_sequence(f);
    // A frame's stream is checked once, at its first chunk; the chunks
    // after it follow unchanged.
    if (!in_frame)
      check_frame(f);
    else
      continue_frame(f);
    f->animation.in_frame = true;
    return TYPE_HANDED;
  case png_iCCP:
  case png_zTXt:
    return process_zTXt_iCCP(f) ? TYPE_HANDED : TYPE_UNUSABLE;
  case png_iTXt:
    return process_iTXt(f) ? TYPE_HANDED : TYPE_UNUSABLE;
  default:
    return TYPE_HANDED;
  }
}

// The compressed data cannot be used, or the chunk belongs to an animation
// cut short: the chunk is dropped and the next one read, whose header is
// already in the window.
bool drop_unusable(file *f, uint32_t type) {
  chunk_end(&f->feed.chunk);
  f->findings |= FOUND_DROPPED;
  note_dropped(f, type, f->animation.cut_short ? "animation-cut-short" : "zlib");
  file_setpos(f, &f->window.data_pos);
  f->counts.read_count = 8;
  return false;
}

bool dispatch_chunk(file *f, uint32_t file_crc, uint32_t next_length, uint32_t next_type) {
  const uint32_t type = f->window.type;
  // Whether this chunk continues a run of fdAT chunks: any other chunk,
  // kept or not, ends the run.
  const bool in_frame = f->animation.in_frame && type == png_fdAT;
  f->animation.in_frame = false;
  trace_dispatch(f, file_crc);

  const bool crc_matches = (f->counts.crc ^ 0xffffffff) == file_crc;
  if (!crc_matches && crc_drops_chunk(f, file_crc))
    return skip_chunk(f, "bad-crc", next_length, next_type);
  if (const char *why = drop_before_record(f)) return skip_chunk(f, why, next_length, next_type);

  chunk *const c = chunk_record_make(f);
  // The window moves on to the next chunk, whose data starts here (after
  // IEND: the end of the stream, with type 0).
  window_move(f, next_length, next_type);
  c->rewrite_length = 0;
  c->rewrite_offset = 0;

  switch (handle_type(f, c, type, in_frame, crc_matches, next_type)) {
  case TYPE_HANDED: return true;
  case TYPE_NEXT: return false;
  case TYPE_UNUSABLE: break;
  }
  return drop_unusable(f, type);
}

} // namespace

void window_move(file *f, uint32_t next_length, uint32_t next_type) {
  f->window.length = next_length;
  f->window.stated_length = next_length;
  f->window.type = next_type;
  getpos(f);
}

bool process_chunk(file *f, uint32_t file_crc, uint32_t next_length, uint32_t next_type) {
  note_chunk_read(f, (f->counts.crc ^ 0xffffffff) == file_crc);
  const bool pass = dispatch_chunk(f, file_crc, next_length, next_type);
  if (pass && salvaging(f)) salvage_keep_chunk(f, f->feed.chunk);
  // A chunk handed to libpng is listed once the next one is read, or the
  // read ends: a stop while libpng decodes it lists it as stopped.
  if (!pass) note_chunk_write(f, nullptr);
  else f->note.handed = true;
  return pass;
}

} // namespace chunkwarden
