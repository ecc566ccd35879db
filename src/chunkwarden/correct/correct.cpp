// The walk over the chunks of a stream in memory, and the search for the
// error that explains each CRC that does not match.
#include "correct/correct.h"

#include <cstring>

#include "arith/ascii.h"
#include "arith/be32.h"
#include "arith/crc_syndrome.h"
#include "arith/image_size.h"
#include "correct/inner.h"
#include "ground/chunk_types.h"
#include "io/crc.h"

namespace chunkwarden {

namespace {

constexpr uint32_t png_PLTE = chunk_type_code("PLTE");

// The most combinations of candidates tried over the damaged chunks of one
// stream, each an inflate from the first damaged chunk on.
constexpr size_t combinations_max = 256;

// Candidates of one size kept for one chunk; a syndrome that more explain
// is left alone.
constexpr size_t candidates_max = 64;

bool type_letters(uint32_t type) {
  for (int shift = 0; shift < 32; shift += 8)
    if (!ascii_is_alpha(static_cast<unsigned char>(type >> shift))) return false;
  return true;
}

// A type with four letters, or one bit away from that: the header of a
// chunk whose type may itself be damaged.
bool type_nearly_letters(uint32_t type) {
  int off = 0;
  for (int shift = 0; shift < 32; shift += 8) {
    const unsigned char c = static_cast<unsigned char>(type >> shift);
    if (ascii_is_alpha(c)) continue;
    bool near = false;
    for (int b = 0; b < 8; ++b)
      near = near || ascii_is_alpha(static_cast<unsigned char>(c ^ (1u << b)));
    if (!near) return false;
    ++off;
  }
  return off <= 1;
}

bool one_bit_apart(uint32_t a, uint32_t b) {
  const uint32_t x = a ^ b;
  return x != 0 && (x & (x - 1)) == 0;
}

// A chunk as the walk found it.
struct walked {
  int64_t offset;    // of its length field
  uint32_t length;   // of its data, where its CRC matched or as stated
  uint32_t type;     // as read
  uint32_t syndrome; // stored ^ computed CRC; 0 when they match
};

// One error pattern: one or two byte flips, at covered positions (0..3
// the type, then the data, then the stored CRC).
struct candidate {
  crc_flip flips[2];
  int count;
};

struct corrector {
  unsigned char *bytes;
  size_t size;
  std::vector<walked> chunks;
  uint64_t look_left;     // bytes the searches for a real end may read
  inflate_budget budget;  // bytes the inflates of the checks may take
  int color_type;         // IHDR's, -1 unknown
  uint32_t palette_entries;
  uint64_t image_inflated; // the image data's size once inflated; 0 unknown
  bool image_checked;      // image_inflated has been looked for
  correct_result *result;
};

unsigned char *data_of(const corrector *k, const walked &c) {
  return k->bytes + c.offset + 8;
}

// The CRC of `length` bytes of data after `type`, as the stream stores it.
uint32_t chunk_crc_of(uint32_t type, const unsigned char *data, size_t length) {
  return crc_many(crc_init_4(type), data, length) ^ 0xffffffffu;
}

// Where a CRC matches for the chunk at `at` with another length than the
// stated one, reading at most `limit` data bytes: that length, or -1.  A
// wrong length field is the reader's to repair; the walk only steps over
// it.
int64_t real_length(corrector *k, size_t at, uint32_t stated, uint64_t limit) {
  const size_t data = at + 8;
  if (data + 4 > k->size) return -1;
  const uint64_t most = k->size - data - 4;
  if (limit > most) limit = most;
  if (limit > chunk_length_max) limit = chunk_length_max;
  if (limit > k->look_left) return -1;
  k->look_left -= limit;
  uint32_t running = crc_init_4(be32(k->bytes + at + 4));
  for (uint64_t l = 0; l <= limit; ++l) {
    if (l != stated && (running ^ 0xffffffffu) == be32(k->bytes + data + l)) return int64_t(l);
    if (l < limit) running = crc_one_byte(running, k->bytes[data + l]);
  }
  return -1;
}

// What follows a chunk read at its stated length looks like the next
// chunk's header, or the end of the input.
bool next_header_plausible(const corrector *k, size_t at) {
  if (at + 8 > k->size) return true;
  const uint32_t length = be32(k->bytes + at);
  return length <= chunk_length_max && uint64_t{length} + 12 <= k->size - at &&
         type_nearly_letters(be32(k->bytes + at + 4));
}

// Walks the chunks by their length fields, as far as their ends can be
// told, to IEND.
void walk_chunks(corrector *k) {
  size_t at = 8;
  while (at + 12 <= k->size) {
    const uint32_t stated = be32(k->bytes + at);
    const uint32_t type = be32(k->bytes + at + 4);
    const size_t data = at + 8;
    const bool fits = stated <= chunk_length_max && uint64_t{stated} + 12 <= k->size - at;
    uint32_t syndrome = 0;
    if (fits) syndrome = be32(k->bytes + data + stated) ^ chunk_crc_of(type, k->bytes + data, stated);
    if (fits && syndrome == 0) {
      k->chunks.push_back(walked{int64_t(at), stated, type, 0});
      at = data + stated + 4;
      if (type == png_IEND) return;
      continue;
    }
    // A CRC that matches at another length says the length field is wrong.
    const bool plausible = fits && next_header_plausible(k, data + stated + 4);
    const uint64_t limit = plausible ? uint64_t{stated} + 8 : k->size;
    const int64_t real = real_length(k, at, stated, limit);
    if (real >= 0) {
      k->chunks.push_back(walked{int64_t(at), uint32_t(real), type, 0});
      at = data + size_t(real) + 4;
      if (type == png_IEND) return;
      continue;
    }
    if (!plausible) return;
    k->chunks.push_back(walked{int64_t(at), stated, type, syndrome});
    at = data + stated + 4;
    if (type == png_IEND) return;
  }
}

// The candidates of one size for a chunk: size 0 one bit, 1 one byte, 2
// two bits.  Returns how many explain the syndrome in all (more than are
// kept when there are more than candidates_max), or SIZE_MAX when the
// size cannot be searched.
size_t candidates_of(const walked &c, int size, std::vector<candidate> *out) {
  out->clear();
  const uint64_t covered = uint64_t{c.length} + 4;
  if (size == 2) {
    crc_flip flips[2 * candidates_max];
    const size_t pairs = crc_bit_pairs(c.syndrome, covered, flips, candidates_max);
    if (pairs == SIZE_MAX) return SIZE_MAX;
    for (size_t i = 0; i < pairs && i < candidates_max; ++i)
      out->push_back(candidate{{flips[2 * i], flips[2 * i + 1]}, 2});
    return pairs;
  }
  crc_flip flips[candidates_max];
  const size_t found = crc_byte_errors(c.syndrome, covered, flips, candidates_max);
  size_t count = 0;
  for (size_t i = 0; i < found && i < candidates_max; ++i) {
    if (size == 0 && crc_mask_bits(flips[i].mask) != 1) continue;
    out->push_back(candidate{{flips[i], crc_flip{0, 0}}, 1});
    ++count;
  }
  // Beyond the kept ones, single bits are not told apart from bytes; a
  // search that found so many is left alone either way.
  return found > candidates_max ? found : count;
}

bool in_stored_crc(const walked &c, const candidate &x) {
  for (int i = 0; i < x.count; ++i)
    if (x.flips[i].at >= uint64_t{c.length} + 4) return true;
  return false;
}

// Applies the candidate's flips to the bytes (applying it again undoes it).
void flip(corrector *k, const walked &c, const candidate &x) {
  for (int i = 0; i < x.count; ++i)
    k->bytes[c.offset + 4 + int64_t(x.flips[i].at)] ^= x.flips[i].mask;
}

// The correction record of an accepted candidate, already applied.
void record(corrector *k, const walked &c, const candidate &x, bool odds_only) {
  correction r{};
  r.type = be32(k->bytes + c.offset + 4);
  r.chunk_offset = c.offset;
  r.odds_only = odds_only;
  r.kind = x.count == 2 ? CORRECTION_BITS
                        : crc_mask_bits(x.flips[0].mask) == 1 ? CORRECTION_BIT : CORRECTION_BYTE;
  // Two bits in one byte make one patch.
  for (int i = 0; i < x.count; ++i) {
    const int64_t at = c.offset + 4 + int64_t(x.flips[i].at);
    if (r.patch_count == 1 && r.patches[0].offset == at) {
      r.patches[0].from ^= x.flips[i].mask;
      continue;
    }
    const uint8_t now = k->bytes[at];
    r.patches[r.patch_count++] = byte_patch{at, uint8_t(now ^ x.flips[i].mask), now};
  }
  k->result->corrections.push_back(r);
}

// The candidate applied for good and recorded: the chunk's CRC matches.
void accept(corrector *k, walked &c, const candidate &x, bool odds_only) {
  flip(k, c, x);
  record(k, c, x, odds_only);
  c.type = be32(k->bytes + c.offset + 4);
  c.syndrome = 0;
}

// Each candidate of `list` tried against `holds`, applied and then taken
// back: 0 or 1 when that many pass (the one in *chosen), 2 for more.
template <typename Holds>
int passing_candidates(corrector *k, const walked &c, const std::vector<candidate> &list,
                       Holds holds, candidate *chosen) {
  int passing = 0;
  for (const candidate &x : list) {
    flip(k, c, x);
    if (holds()) {
      ++passing;
      *chosen = x;
    }
    flip(k, c, x);
    if (passing > 1) return 2;
  }
  return passing;
}

// ---- Streams: the image data and each frame's data ----

// The pieces of a run of chunks' stream, `skip` bytes into each chunk's
// data (4 for fdAT, past its sequence number).
std::vector<stream_piece> pieces_of(const corrector *k, size_t first, size_t end, uint32_t skip) {
  std::vector<stream_piece> pieces;
  for (size_t i = first; i < end; ++i) {
    const walked &c = k->chunks[i];
    const uint32_t take = c.length > skip ? c.length - skip : 0;
    pieces.push_back(stream_piece{data_of(k, c) + (c.length > skip ? skip : c.length), take});
  }
  return pieces;
}

// Whether the stream passes from the state `before` (the pieces before
// `from` fed), the rest fed now; *inflated is its size when it does.
bool run_passes(corrector *k, const stream_check *before, const std::vector<stream_piece> &pieces,
                size_t from, uint64_t *inflated) {
  stream_check s;
  if (!stream_check_copy(&s, before)) {
    stream_check_end(&s);
    return false;
  }
  stream_check_feed(&s, pieces.data() + from, pieces.size() - from, &k->budget);
  const bool ended = s.ended;
  if (ended && inflated != nullptr) *inflated = s.out;
  stream_check_end(&s);
  return ended;
}

// A damaged chunk of a run whose type is one bit from the run's: the bit
// is taken back when the syndrome says that bit, which leaves the data as
// it is.  True when that was the whole damage.
bool run_type_restored(corrector *k, walked &c, uint32_t run_type) {
  std::vector<candidate> found;
  candidates_of(c, 0, &found);
  if (found.size() != 1 || found[0].flips[0].at >= 4) return false;
  candidate chosen{};
  if (passing_candidates(k, c, found, [&] { return be32(k->bytes + c.offset + 4) == run_type; },
                         &chosen) != 1)
    return false;
  accept(k, c, chosen, false);
  return true;
}

// Tries every combination of the damaged chunks' candidate lists (an
// empty candidate standing for no change) against the stream check, and
// applies the one that passes when exactly one does.  Returns how many
// pass: 0, 1, or 2 for two or more (the search stops at the second); 2
// too when there are more combinations than are tried.
int combination_search(corrector *k, const std::vector<size_t> &damaged,
                       const std::vector<std::vector<candidate>> &lists,
                       const stream_check *before, const std::vector<stream_piece> &pieces,
                       size_t from, uint64_t *inflated) {
  size_t total = 1;
  for (const auto &list : lists) {
    if (list.empty()) return 0;
    if (total > combinations_max / list.size()) return 2;
    total *= list.size();
  }
  auto apply = [&](size_t n) {
    for (size_t i = 0; i < damaged.size(); ++i) {
      flip(k, k->chunks[damaged[i]], lists[i][n % lists[i].size()]);
      n /= lists[i].size();
    }
  };
  int passing = 0;
  size_t chosen = 0;
  uint64_t chosen_size = 0;
  for (size_t n = 0; n < total && passing < 2; ++n) {
    apply(n);
    uint64_t size = 0;
    if (run_passes(k, before, pieces, from, &size)) {
      ++passing;
      chosen = n;
      chosen_size = size;
    }
    apply(n); // undone
  }
  if (passing != 1) return passing;
  for (size_t i = 0; i < damaged.size(); ++i) {
    walked &c = k->chunks[damaged[i]];
    const candidate &x = lists[i][chosen % lists[i].size()];
    chosen /= lists[i].size();
    if (x.count != 0) accept(k, c, x, false);
  }
  *inflated = chosen_size;
  return 1;
}

// The candidates of a damaged chunk of a run that lie in its stream part,
// at the smallest size that has any; the empty candidate when the stored
// CRC alone explains the syndrome.
// Bit pairs are left to a run with one damaged chunk: their table costs
// more than a plain walk, and a hostile file may damage every chunk.
std::vector<candidate> stream_candidates(const walked &c, uint32_t skip) {
  std::vector<candidate> found;
  std::vector<candidate> kept;
  for (int size = 0; size <= 1; ++size) {
    const size_t count = candidates_of(c, size, &found);
    if (count == SIZE_MAX || count > candidates_max) return {};
    for (const candidate &x : found) {
      if (in_stored_crc(c, x)) return {candidate{{}, 0}};
      bool in_stream = true;
      for (int i = 0; i < x.count; ++i) in_stream = in_stream && x.flips[i].at >= 4 + skip;
      if (in_stream) kept.push_back(x);
    }
    if (!kept.empty()) return kept;
  }
  return {};
}

// A damaged chunk of a run whose stream passes as read: a unique one-bit
// or one-byte candidate within the odds that leaves the stream passing.
void unread_bits_restored(corrector *k, walked &c, const stream_check *before,
                          const std::vector<stream_piece> &pieces, size_t from) {
  std::vector<candidate> list;
  for (int size = 0; size < 2; ++size) {
    if (!crc_odds_allow(uint64_t{c.length} + 4, size == 0)) return;
    const size_t count = candidates_of(c, size, &list);
    if (count == SIZE_MAX || count > candidates_max) return;
    if (list.empty()) continue;
    std::vector<candidate> in_data;
    for (const candidate &x : list) {
      if (in_stored_crc(c, x)) return; // a plain CRC error
      if (x.flips[0].at >= 4) in_data.push_back(x); // the type is the run's already
    }
    candidate chosen{};
    if (passing_candidates(k, c, in_data, [&] { return run_passes(k, before, pieces, from, nullptr); },
                           &chosen) == 1)
      accept(k, c, chosen, true);
    return;
  }
}

// Whether some damaged chunk has a candidate that either way of settling a
// run could take: one in the chunk's data or type, not in its stored CRC,
// at a size up to two bits.  A walk too long to count is taken as one.
bool any_change_possible(const corrector *k, const std::vector<size_t> &damaged) {
  std::vector<candidate> list;
  for (size_t i : damaged) {
    const walked &c = k->chunks[i];
    for (int size = 0; size <= 2; ++size) {
      if (candidates_of(c, size, &list) == SIZE_MAX) return true;
      for (const candidate &x : list)
        if (!in_stored_crc(c, x) && x.flips[0].at >= 4) return true;
    }
  }
  return false;
}

// Corrects the damaged chunks of the run [first, end) of one stream.
// Returns the stream's inflated size when it passes at the end, else 0;
// with `sized` false that size is not needed, and a run that no candidate
// can change is left as it is without inflating it (0): a large stream
// whose damage no bit or byte explains costs no pass over its data.
uint64_t correct_run(corrector *k, size_t first, size_t end, uint32_t run_type, uint32_t skip,
                     bool sized) {
  std::vector<size_t> damaged;
  for (size_t i = first; i < end; ++i) {
    walked &c = k->chunks[i];
    if (c.syndrome != 0 && !(c.type != run_type && run_type_restored(k, c, run_type)))
      damaged.push_back(i);
  }
  if (!sized && !damaged.empty() && !any_change_possible(k, damaged)) return 0;
  const std::vector<stream_piece> pieces = pieces_of(k, first, end, skip);
  const size_t from = damaged.empty() ? 0 : damaged[0] - first;
  stream_check before;
  stream_check_init(&before);
  stream_check_feed(&before, pieces.data(), from, &k->budget);
  uint64_t inflated = 0;
  // The stream as read passes: what is wrong is in the stored CRCs, or in
  // bits the stream does not read (the padding after its last code, bytes
  // after its end).  Those are taken back only as an unchecked chunk's
  // are, within the odds, and the stream must still pass.
  if (run_passes(k, &before, pieces, from, &inflated) || damaged.empty()) {
    for (size_t i : damaged) unread_bits_restored(k, k->chunks[i], &before, pieces, from);
    stream_check_end(&before);
    return inflated;
  }
  int passing = 0;
  if (damaged.size() == 1) {
    // One damaged chunk: sizes in turn, until one has a candidate that
    // passes; two that pass leave it as it is.
    std::vector<candidate> list;
    const walked &c = k->chunks[damaged[0]];
    for (int size = 0; size <= 2 && passing == 0; ++size) {
      const size_t count = candidates_of(c, size, &list);
      if (count == SIZE_MAX || count > candidates_max) break;
      std::vector<candidate> in_stream;
      for (const candidate &x : list)
        if (!in_stored_crc(c, x) && x.flips[0].at >= 4 + skip)
          in_stream.push_back(x);
      if (!in_stream.empty())
        passing = combination_search(k, damaged, {in_stream}, &before, pieces, from, &inflated);
    }
  } else {
    std::vector<std::vector<candidate>> lists;
    for (size_t i : damaged) lists.push_back(stream_candidates(k->chunks[i], skip));
    passing = combination_search(k, damaged, lists, &before, pieces, from, &inflated);
  }
  const bool found = passing == 1;
  stream_check_end(&before);
  return found ? inflated : 0;
}

// The chunks that may carry one stream: those of its type, and damaged
// ones one bit from it.
bool in_run(const walked &c, uint32_t run_type) {
  return c.type == run_type || (c.syndrome != 0 && one_bit_apart(c.type, run_type));
}

void correct_streams(corrector *k) {
  for (size_t i = 0; i < k->chunks.size();) {
    uint32_t run_type = 0;
    if (in_run(k->chunks[i], png_IDAT)) run_type = png_IDAT;
    if (in_run(k->chunks[i], png_fdAT)) run_type = png_fdAT;
    if (run_type == 0) {
      ++i;
      continue;
    }
    size_t end = i;
    bool damaged = false;
    while (end < k->chunks.size() && in_run(k->chunks[end], run_type)) {
      damaged = damaged || k->chunks[end].syndrome != 0;
      ++end;
    }
    const bool image = run_type == png_IDAT && !k->image_checked;
    if (damaged || (image && k->chunks[0].syndrome != 0)) {
      // The size is the check of a damaged IHDR (chunks[0]), read after this.
      const bool sized = image && k->chunks[0].syndrome != 0;
      const uint64_t inflated =
          correct_run(k, i, end, run_type, run_type == png_fdAT ? 4 : 0, sized);
      if (image) k->image_inflated = inflated;
    }
    if (image) k->image_checked = true;
    i = end;
  }
}

// ---- IHDR ----

bool ihdr_holds(const corrector *k, const unsigned char *data) {
  const uint64_t size = ihdr_image_bytes(data);
  return size != 0 && (k->image_inflated == 0 || size == k->image_inflated);
}

// The width and height that the inflated image data allows, the other
// fields as read, whose IHDR gives the stored CRC: the size fixes
// height x (row bytes + 1), or the Adam7 sum, so the pairs are few; the
// CRC picks one.  Without interlacing every divisor of the size is a
// height; with it, one of the two fields is kept as read.
bool ihdr_size_solved(corrector *k, walked &c) {
  unsigned char *data = data_of(k, c);
  const uint64_t size = k->image_inflated;
  const uint32_t stored = be32(data + 13);
  const uint32_t type = be32(k->bytes + c.offset + 4);
  const int bpp = bits_per_pixel(data[9], data[8]);
  if (bpp <= 0) return false;
  unsigned char trial[13];
  memcpy(trial, data, 13);
  uint32_t solved_w = 0;
  uint32_t solved_h = 0;
  int solutions = 0;
  auto set_pair = [&](uint64_t w, uint64_t h) {
    for (int i = 0; i < 4; ++i) {
      trial[i] = uint8_t(w >> (24 - 8 * i));
      trial[4 + i] = uint8_t(h >> (24 - 8 * i));
    }
  };
  auto try_pair = [&](uint64_t w, uint64_t h) {
    if (w == 0 || h == 0 || w > chunk_length_max || h > chunk_length_max) return;
    set_pair(w, h);
    if (ihdr_image_bytes(trial) == size && chunk_crc_of(type, trial, 13) == stored) {
      ++solutions;
      solved_w = uint32_t(w);
      solved_h = uint32_t(h);
    }
  };
  // Widths whose rows take row - 1 bytes: ceil(w * bpp / 8) == row - 1.
  auto try_row = [&](uint64_t h, uint64_t row) {
    if (row < 2 || row - 1 > (uint64_t{1} << 40)) return;
    const uint64_t low = 8 * (row - 2) / uint64_t(bpp) + 1;
    const uint64_t high = 8 * (row - 1) / uint64_t(bpp);
    for (uint64_t w = low; w <= high && solutions < 2; ++w) try_pair(w, h);
  };
  const uint32_t width = be32(data);
  const uint32_t height = be32(data + 4);
  if (data[12] == 0) {
    for (uint64_t d = 1; d * d <= size && solutions < 2; ++d) {
      if (size % d != 0) continue;
      try_row(d, size / d);
      if (d * d != size) try_row(size / d, d);
    }
  } else {
    // Interlaced: one field kept as read.  The size grows with the other,
    // so a binary search finds where it is reached, and the values just
    // past it are tried.
    for (int keep = 0; keep < 2 && solutions < 2; ++keep) {
      uint64_t lo = 1;
      uint64_t hi = chunk_length_max;
      while (lo < hi) {
        const uint64_t mid = lo + (hi - lo) / 2;
        set_pair(keep == 0 ? width : mid, keep == 0 ? mid : height);
        const uint64_t got = ihdr_image_bytes(trial);
        if (got != 0 && got < size)
          lo = mid + 1;
        else
          hi = mid;
      }
      for (uint64_t v = lo; v < lo + 64 && v <= chunk_length_max; ++v) {
        if (keep == 0) try_pair(width, v);
        else try_pair(v, height);
      }
    }
  }
  if (solutions != 1 || (solved_w == width && solved_h == height)) return false;
  correction r{};
  r.type = type;
  r.chunk_offset = c.offset;
  r.kind = CORRECTION_SIZE;
  r.width_from = width;
  r.width_to = solved_w;
  r.height_from = height;
  r.height_to = solved_h;
  for (int i = 0; i < 8; ++i) {
    const uint8_t value = uint8_t((i < 4 ? solved_w : solved_h) >> (24 - 8 * (i % 4)));
    if (data[i] != value) r.patches[r.patch_count++] = byte_patch{c.offset + 8 + i, data[i], value};
    data[i] = value;
  }
  k->result->corrections.push_back(r);
  c.syndrome = 0;
  return true;
}

void correct_ihdr(corrector *k, walked &c) {
  if (c.length != 13) return;
  unsigned char *data = data_of(k, c);
  // The image data's size, where the stream inflates, is the check.
  if (!k->image_checked) correct_streams(k);
  if (be32(k->bytes + c.offset + 4) == png_IHDR && ihdr_holds(k, data)) return;
  std::vector<candidate> list;
  const bool sized = k->image_inflated != 0;
  for (int size = 0; size <= 2; ++size) {
    const size_t count = candidates_of(c, size, &list);
    if (count == SIZE_MAX || count > candidates_max) break;
    std::vector<candidate> covered;
    for (const candidate &x : list)
      if (!in_stored_crc(c, x)) covered.push_back(x);
    candidate chosen{};
    const int passing = passing_candidates(
        k, c, covered,
        [&] { return be32(k->bytes + c.offset + 4) == png_IHDR && ihdr_holds(k, data); }, &chosen);
    if (passing > 1) return;
    if (passing == 1) {
      accept(k, c, chosen, !sized);
      return;
    }
  }
  if (sized && be32(k->bytes + c.offset + 4) == png_IHDR) ihdr_size_solved(k, c);
}

// ---- Every other chunk ----

// The type and data of a chunk as they stand pass the rules of their
// type, and its stream where it has one.
bool plain_holds(corrector *k, const walked &c) {
  const uint32_t type = be32(k->bytes + c.offset + 4);
  if (!type_letters(type)) return false;
  const unsigned char *data = data_of(k, c);
  if (!chunk_fields_hold(type, data, c.length, k->color_type, k->palette_entries)) return false;
  const int64_t start = text_stream_start(type, data, c.length);
  if (start < 0) return true;
  return stream_passes(data + start, c.length - size_t(start), &k->budget);
}

void correct_plain(corrector *k, walked &c) {
  const unsigned char *data = data_of(k, c);
  // A compressed text chunk whose stream fails as read has an inner check:
  // any size, and the stream decides.  Otherwise the CRC and the field
  // rules alone, within the odds; a stream that passes as read must pass
  // after the change too (a flip in the padding bits after its last code).
  const int64_t start = text_stream_start(c.type, data, c.length);
  const bool stream_fails =
      start >= 0 && !stream_passes(data + start, c.length - size_t(start), &k->budget);
  std::vector<candidate> list;
  for (int size = 0; size <= 2; ++size) {
    if (!stream_fails && (size == 2 || !crc_odds_allow(uint64_t{c.length} + 4, size == 0))) return;
    const size_t count = candidates_of(c, size, &list);
    if (count == SIZE_MAX || count > candidates_max) return;
    if (list.empty()) continue;
    std::vector<candidate> covered;
    for (const candidate &x : list) {
      // The stored CRC alone explains it: a plain CRC error.
      if (in_stored_crc(c, x) && !stream_fails) return;
      if (!in_stored_crc(c, x)) covered.push_back(x);
    }
    candidate chosen{};
    const int passing = passing_candidates(k, c, covered, [&] { return plain_holds(k, c); }, &chosen);
    if (passing == 1) {
      accept(k, c, chosen, !stream_fails);
      return;
    }
    if (passing > 1 || !stream_fails) return;
  }
}

} // namespace

void correct_stream(unsigned char *bytes, size_t size, correct_result *result) {
  result->corrections.clear();
  static const unsigned char signature[8] = {137, 80, 78, 71, 13, 10, 26, 10};
  if (size < 8 + 12 || memcmp(bytes, signature, 8) != 0) return;
  corrector k;
  k.bytes = bytes;
  k.size = size;
  k.look_left = 2 * uint64_t{size} + 65536;
  k.budget.left = 8 * uint64_t{size} + (uint64_t{1} << 20);
  k.color_type = -1;
  k.palette_entries = 0;
  k.image_inflated = 0;
  k.image_checked = false;
  k.result = result;
  walk_chunks(&k);
  if (k.chunks.empty()) return;

  bool damaged = false;
  for (const walked &c : k.chunks) damaged = damaged || c.syndrome != 0;
  if (!damaged) return;

  // The streams first, which need nothing else; IHDR's check is the size
  // of the image data they inflate to.
  correct_streams(&k);
  walked &first = k.chunks[0];
  if (first.syndrome != 0 && (first.type == png_IHDR || one_bit_apart(first.type, png_IHDR)))
    correct_ihdr(&k, first);
  if (first.length == 13 && first.syndrome == 0) k.color_type = data_of(&k, first)[9];
  for (walked &c : k.chunks) {
    if (c.syndrome != 0 && &c != &first && !in_run(c, png_IDAT) && !in_run(c, png_fdAT))
      correct_plain(&k, c);
    if (c.syndrome == 0 && c.type == png_PLTE) k.palette_entries = c.length / 3;
  }
}

} // namespace chunkwarden
