// The corrections applied to the input before its read, and their repair
// records.
#include "feed/correct_input.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <zlib.h>

#include "arith/be32.h"
#include "correct/correct.h"
#include "correct/transfer.h"
#include "ground/chunk_types.h"
#include "ground/codes.h"
#include "ground/corrected.h"
#include "ground/file.h"
#include "ground/global.h"
#include "ground/repair.h"
#include "io/file.h"

namespace chunkwarden {

namespace {

// The largest input held in memory for its corrections.  Above about
// 512 MiB a chunk's single-bit errors no longer have syndromes of their
// own, and the copy would cost more memory than a check should.
constexpr int64_t hold_max = int64_t{1} << 30;

// The lowest and the highest bit a non-zero mask sets.
int low_bit(uint8_t mask) { return __builtin_ctz(mask); }
int high_bit(uint8_t mask) { return 31 - __builtin_clz(mask); }

// The repair record of one correction, its offsets the input's own.
void report_correction(file *f, const correction &c) {
  char text[200];
  const char *const odds = c.odds_only ? ", proven by the CRC and the field rules alone" : "";
  const byte_patch &p = c.patches[0];
  const int64_t at = input_offset(f, p.offset);
  const char *fault = "bit";
  int64_t from = p.from;
  int64_t to = p.to;
  switch (c.kind) {
  case CORRECTION_BIT:
    snprintf(text, sizeof text, "bit %d of the byte at offset %" PRId64 " flipped back%s",
             low_bit(uint8_t(p.from ^ p.to)), at, odds);
    break;
  case CORRECTION_BYTE:
    fault = "byte";
    snprintf(text, sizeof text, "the byte at offset %" PRId64 ": 0x%02x back to 0x%02x%s", at,
             p.from, p.to, odds);
    break;
  case CORRECTION_BITS:
    fault = "bits";
    from = to = -1;
    if (c.patch_count == 1) {
      const uint8_t mask = uint8_t(p.from ^ p.to);
      snprintf(text, sizeof text, "bits %d and %d of the byte at offset %" PRId64 " flipped back%s",
               low_bit(mask), high_bit(mask), at, odds);
    } else {
      const byte_patch &q = c.patches[1];
      snprintf(text, sizeof text,
               "bit %d of the byte at offset %" PRId64 " and bit %d of the byte at offset %" PRId64
               " flipped back%s",
               low_bit(uint8_t(p.from ^ p.to)), at, low_bit(uint8_t(q.from ^ q.to)),
               input_offset(f, q.offset), odds);
    }
    break;
  case CORRECTION_SIZE:
    fault = "size";
    from = to = -1;
    snprintf(text, sizeof text,
             "width and height solved from the image data's size and the CRC: %" PRIu32
             "x%" PRIu32 " back to %" PRIu32 "x%" PRIu32,
             c.width_from, c.height_from, c.width_to, c.height_to);
    break;
  }
  const repair r = {c.type, c.chunk_offset, fault, from, to, "corrected", text};
  write_repair(f, &r);
}

// In place without a backup, a correction that only the odds back is not
// made: the original would be gone were it wrong.  Its bytes go back.
bool odds_refused(file *f, const correction &c, unsigned char *bytes) {
  const global *g = f->global;
  if (!c.odds_only || !g->opt.in_place || g->opt.backup[0] != '\0') return false;
  for (int i = c.patch_count; i-- > 0;) bytes[c.patches[i].offset] = c.patches[i].from;
  if (g->opt.errors) {
    fprintf(g->sink.messages, "%s: ", f->file_name);
    type_name(c.type, g->sink.messages);
    fprintf(g->sink.messages,
            " at offset %" PRId64 ": a correction that only the CRC proves is not made in place"
            " without --backup\n",
            input_offset(f, c.chunk_offset));
  }
  return true;
}

// Keeps the corrected chunks' offsets, ascending, for the listing (the
// corrections come streams first, then IHDR and the rest).
void note_corrected(file *f, const correct_result &result) {
  std::vector<int64_t> sorted;
  for (const correction &c : result.corrections) sorted.push_back(c.chunk_offset);
  std::sort(sorted.begin(), sorted.end());
  int64_t *offsets = static_cast<int64_t *>(malloc(sorted.size() * sizeof *offsets));
  if (offsets == nullptr) return;
  int32_t count = 0;
  for (const int64_t at : sorted)
    if (count == 0 || offsets[count - 1] < at) offsets[count++] = at;
  f->corrected_chunks = offsets;
  f->corrected_count = count;
}

// The record of a text-mode transfer undone, its sites kept so that the
// offsets of every later message are the input's.
void keep_transfer(file *f, transfer_kind kind, const transfer_result &undone, int64_t *sites) {
  const size_t n = undone.sites.size();
  if (n > 0) memcpy(sites, undone.sites.data(), n * sizeof *sites);
  f->transfer_sites = sites;
  f->transfer_site_count = int64_t(n);
  f->transfer_inserted = undone.inserted;
  char text[200];
  snprintf(text, sizeof text, "text-mode conversion undone (%s): %zu CR bytes %s",
           transfer_text(kind), n, undone.inserted ? "put back" : "removed");
  const repair r = {0, -1, "transfer", -1, -1, "corrected", text};
  write_repair(f, &r);
}

// The stream after a text-mode transfer the signature shows is undone, in
// a buffer of its own; null when there was none to undo or no single
// answer was found, *sites then null too.
unsigned char *transfer_undone(transfer_kind kind, const unsigned char *bytes, size_t size,
                               transfer_result *undone, size_t *undone_size, int64_t **sites) {
  *sites = nullptr;
  if (kind == TRANSFER_NONE || !transfer_undo(kind, bytes, size, undone) || undone->bytes.empty())
    return nullptr;
  unsigned char *copy = static_cast<unsigned char *>(malloc(undone->bytes.size()));
  const size_t n = undone->sites.size();
  *sites = static_cast<int64_t *>(malloc((n > 0 ? n : 1) * sizeof **sites));
  if (copy == nullptr || *sites == nullptr) {
    free(copy);
    free(*sites);
    *sites = nullptr;
    return nullptr;
  }
  memcpy(copy, undone->bytes.data(), undone->bytes.size());
  *undone_size = undone->bytes.size();
  return copy;
}

// Whether the input may have anything to correct: a signature that a
// text-mode transfer converted, or a chunk whose stored CRC does not
// match, found by one pass over the chunks as their length fields place
// them, without holding the input.  A length past the limit, or a chunk
// that the end of the input cuts short (its length field may be what is
// wrong), ends the pass with a yes: the walk in memory then looks further.
// Only a file whose every chunk to IEND, or to its end, matches its CRC is
// a no.  The input is left at its start.
bool input_needs_correction(file *f) {
  FILE *const in = f->in;
  if (f->in_copy != nullptr) return true; // held already
  unsigned char head[12];
  bool needs = true;
  if (fseeko(in, 0, SEEK_SET) == 0 && fread(head, 1, 10, in) == 10) {
    needs = transfer_detect(head, 10) != TRANSFER_NONE;
    static const unsigned char signature[8] = {137, 80, 78, 71, 13, 10, 26, 10};
    bool walking = !needs && memcmp(head, signature, 8) == 0 && fseeko(in, 8, SEEK_SET) == 0;
    unsigned char block[16384];
    while (walking) {
      const size_t header = fread(head, 1, 8, in);
      if (header != 8) {
        needs = header != 0; // a header cut short
        break;
      }
      const uint32_t length = be32(head);
      const uint32_t type = be32(head + 4);
      if (length > chunk_length_max) {
        needs = true;
        break;
      }
      uLong crc = crc32(0, head + 4, 4);
      bool whole = true;
      for (uint32_t left = length; left > 0 && whole;) {
        const size_t want = left < sizeof block ? left : sizeof block;
        const size_t got = fread(block, 1, want, in);
        crc = crc32(crc, block, uInt(got));
        left -= uint32_t(got);
        whole = got == want;
      }
      unsigned char stored[4];
      if (!whole || fread(stored, 1, 4, in) != 4) {
        needs = true;
        break;
      }
      const uint32_t want = be32(stored);
      if (want != uint32_t(crc)) {
        needs = true;
        break;
      }
      if (type == png_IEND) break;
    }
  }
  clearerr(in);
  if (fseeko(in, 0, SEEK_SET) != 0) needs = false;
  return needs;
}

} // namespace

void correct_input(file *f) {
  const global *g = f->global;
  if (!g->opt.correct && !g->opt.salvage) return;
  // A file whose CRCs all match is read as it is, and not held.
  if (!input_needs_correction(f)) return;
  unsigned char *bytes = nullptr;
  size_t size = 0;
  if (!input_hold(f, hold_max, &bytes, &size)) return;

  // A transfer first: its undoing puts back the bytes every CRC covers.
  const transfer_kind kind = transfer_detect(bytes, size);
  transfer_result undone;
  int64_t *sites = nullptr;
  size_t undone_size = 0;
  unsigned char *const restored = transfer_undone(kind, bytes, size, &undone, &undone_size, &sites);
  if (restored != nullptr) {
    free(bytes);
    bytes = restored;
    size = undone_size;
  }

  correct_result result;
  correct_stream(bytes, size, &result);
  std::vector<correction> made;
  for (const correction &c : result.corrections)
    if (!odds_refused(f, c, bytes)) made.push_back(c);

  // Nothing is said of a change until the input reads it.
  if ((restored == nullptr && made.empty()) || !input_replace(f, bytes, size)) {
    free(sites);
    free(bytes);
    return;
  }
  // The CRCs were wrong as read: the file keeps that bit.
  f->status_code |= CRC_ERROR;
  f->findings |= FOUND_CORRECTED;
  if (restored != nullptr) keep_transfer(f, kind, undone, sites);
  result.corrections.swap(made);
  for (const correction &c : result.corrections) report_correction(f, c);
  if (!result.corrections.empty()) note_corrected(f, result);
}

} // namespace chunkwarden
