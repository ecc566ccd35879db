// Text-mode transfers undone.  The two conversions that need a search are
// read through one "default" stream: the converted bytes with every CR that
// may or may not belong there left out.  Every reading of the original is
// then that stream with a CR put back before some of its LF bytes, so both
// kinds share one search, and the CRC of any reading is the CRC of the
// default stream combined with a term for each CR put back.
#include "correct/transfer.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include <zlib.h>

#include "arith/ascii.h"
#include "arith/be32.h"
#include "ground/corrected.h"

namespace chunkwarden {

namespace {

constexpr unsigned char CR = 0x0d;
constexpr unsigned char LF = 0x0a;
constexpr uint32_t IEND = 0x49454e44u;
constexpr uint32_t LENGTH_MAX = 0x7fffffffu;

constexpr unsigned char png_signature[8] = {0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a};
constexpr unsigned char all_lf_signature[10] = {0x89, 'P', 'N', 'G', 0x0d,
                                                0x0d, 0x0a, 0x1a, 0x0d, 0x0a};
constexpr unsigned char bare_lf_signature[9] = {0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0d, 0x0a};
constexpr unsigned char crlf_signature[7] = {0x89, 'P', 'N', 'G', 0x0a, 0x1a, 0x0a};

// Where the signature's own CR was lost or added, as an input offset.
constexpr int64_t bare_lf_signature_site = 7; // the CR before the last LF
constexpr int64_t crlf_signature_site = 4;    // the LF that lost its CR

// A chunk with more LF bytes that might have had a CR than this is searched
// for at most two CRs put back; with this many or fewer, every combination
// is tried.
constexpr size_t few_sites = 10;

template <size_t N>
bool starts_with(const unsigned char *bytes, size_t size, const unsigned char (&prefix)[N]) {
  return size >= N && std::memcmp(bytes, prefix, N) == 0;
}

// The work the search may still do, in units of about one byte through
// crc32 (a product of two CRCs modulo the polynomial costs 48).  It starts
// at a fixed multiple of the input size plus a constant, so that no input
// keeps the search longer than some passes over it.
struct transfer_budget {
  int64_t left;
};

bool budget_spend(transfer_budget *budget, int64_t units) {
  budget->left -= units;
  return budget->left >= 0;
}

int bit_length(size_t n) {
  int bits = 0;
  for (; n != 0; n >>= 1) ++bits;
  return bits;
}

size_t bit_count(unsigned mask) {
  size_t n = 0;
  for (; mask != 0; mask &= mask - 1) ++n;
  return n;
}

// zlib's crc32 continued over n bytes (it counts in uInt, so a long run goes in pieces).
uint32_t crc_span(uint32_t crc, const unsigned char *bytes, size_t n) {
  constexpr size_t piece = static_cast<size_t>(1) << 30;
  uLong value = crc;
  while (n > 0) {
    const size_t step = n < piece ? n : piece;
    value = crc32(value, bytes, static_cast<uInt>(step));
    bytes += step;
    n -= step;
  }
  return static_cast<uint32_t>(value);
}

// crc times x^(8n) modulo the CRC polynomial: with crc(A) it gives
// crc(A || B) xor crc(B) for any B of n bytes.  Costs about log2(n) products.
uint32_t crc_shift(uint32_t crc, size_t n, transfer_budget *budget, bool *ok) {
  if (!budget_spend(budget, 48 * (1 + bit_length(n)))) *ok = false;
  return static_cast<uint32_t>(crc32_combine(crc, 0, static_cast<z_off_t>(n)));
}

// The converted bytes after the signature with every CR that may have been
// added (or put back) left out, and where such a CR may stand.
struct transfer_stream {
  std::vector<unsigned char> d;
  // Free sites, ascending: the index in d of each LF that may have a CR
  // before it in the original, and the input offset to report for it (the
  // CR's own for TRANSFER_BARE_LF, the LF's for TRANSFER_CRLF).
  std::vector<size_t> free_at;
  std::vector<int64_t> free_input;
  // TRANSFER_CRLF: each CR put back for certain (an LF after a CR in the
  // input had a CR of its own, or the CR LF would have been converted): its
  // index in d and the input offset of its LF.
  std::vector<size_t> forced_at;
  std::vector<int64_t> forced_input;
  size_t base = 0;    // input offset of d[0]
  bool removed = true; // the free CRs stand in the input (TRANSFER_BARE_LF)
};

// unix2dos added a CR before each LF not after a CR.  A CR LF in its output
// is an LF so converted or a CR LF it left alone, except after another CR:
// a CR CR LF had its LF after a CR already.  An LF not after a CR cannot be
// in its output at all: d stops there, and a chunk that needs more fails.
void stream_from_bare_lf(const unsigned char *in, size_t size, transfer_stream *s) {
  s->base = sizeof bare_lf_signature;
  s->removed = true;
  s->d.reserve(size - s->base);
  for (size_t i = s->base; i < size; ++i) {
    const unsigned char c = in[i];
    if (c == CR && i + 1 < size && in[i + 1] == LF && in[i - 1] != CR) {
      s->free_at.push_back(s->d.size());
      s->free_input.push_back(static_cast<int64_t>(i));
      continue;
    }
    if (c == LF && in[i - 1] != CR) break;
    s->d.push_back(c);
  }
}

// dos2unix made each CR LF an LF.  Any LF may have been one; an LF after a
// CR was one for certain, since a CR LF in the original would have lost
// its CR.
void stream_from_crlf(const unsigned char *in, size_t size, transfer_stream *s) {
  s->base = sizeof crlf_signature;
  s->removed = false;
  s->d.reserve(size - s->base + size / 64);
  for (size_t i = s->base; i < size; ++i) {
    const unsigned char c = in[i];
    if (c == LF && in[i - 1] == CR) {
      s->forced_at.push_back(s->d.size());
      s->forced_input.push_back(static_cast<int64_t>(i));
      s->d.push_back(CR);
    } else if (c == LF) {
      s->free_at.push_back(s->d.size());
      s->free_input.push_back(static_cast<int64_t>(i));
    }
    s->d.push_back(c);
  }
}

// Index of the first free site at or after d index `at`.
size_t site_from(const transfer_stream &s, size_t at) {
  return static_cast<size_t>(std::lower_bound(s.free_at.begin(), s.free_at.end(), at) -
                             s.free_at.begin());
}

// Input offset of the first input byte that d[at] and what follows it come
// from (the CR of a free site at `at` included).
int64_t stream_input_offset(const transfer_stream &s, size_t at) {
  const int64_t offset = static_cast<int64_t>(s.base + at);
  if (s.removed) return offset + static_cast<int64_t>(site_from(s, at));
  const auto forced = std::lower_bound(s.forced_at.begin(), s.forced_at.end(), at);
  return offset - static_cast<int64_t>(forced - s.forced_at.begin());
}

// The most output bytes that d from `at` can give: each byte, and a CR before each free site.
size_t stream_most_out(const transfer_stream &s, size_t at, bool used) {
  if (at > s.d.size()) return 0;
  size_t sites = s.free_at.size() - site_from(s, at);
  if (used && sites > 0 && s.free_at[s.free_at.size() - sites] == at) --sites;
  return s.d.size() - at + sites;
}

// `count` bytes of the original read from d[at] on, with a CR before the
// free sites listed in `chosen` (site indices, ascending).
struct stream_read {
  size_t next;   // d index after the bytes read
  bool used;     // the last byte was the CR before d[next]
  bool complete; // all `count` bytes were there, and every chosen CR among them
};

stream_read stream_read_out(const transfer_stream &s, size_t at, const size_t *chosen,
                            size_t chosen_count, unsigned char *out, size_t count) {
  stream_read r{at, false, false};
  size_t c = 0;
  for (size_t n = 0; n < count; ++n) {
    if (c < chosen_count && s.free_at[chosen[c]] == r.next) {
      out[n] = CR;
      ++c;
      r.used = true;
      continue;
    }
    if (r.next >= s.d.size()) return r;
    out[n] = s.d[r.next++];
    r.used = false;
  }
  r.complete = c == chosen_count;
  return r;
}

// One reading of a chunk's length and type.
struct chunk_head {
  uint32_t length;
  uint32_t type;
  size_t type_at;    // d index of the type's first byte
  size_t changed[4]; // sites given a CR in the length field
  size_t changed_count;
};

// The readings at d index `at` whose type is four letters and whose length
// is at most 2^31-1 and fits in what is left.  Only the length field can
// hold an LF, so only the free sites under its four bytes are choices;
// `used`: the CR before d[at] ended the chunk before.
std::vector<chunk_head> chunk_heads(const transfer_stream &s, size_t at, bool used) {
  std::vector<chunk_head> heads;
  if (at >= s.d.size()) return heads;
  size_t sites[4];
  size_t n = 0;
  for (size_t i = site_from(s, at); i < s.free_at.size() && s.free_at[i] < at + 4; ++i)
    if (!(used && s.free_at[i] == at)) sites[n++] = i;
  const size_t most = stream_most_out(s, at, used);
  for (unsigned mask = 0; mask < (1u << n); ++mask) {
    chunk_head h{};
    for (size_t i = 0; i < n; ++i)
      if (mask & (1u << i)) h.changed[h.changed_count++] = sites[i];
    unsigned char out[8] = {}; // set before use: the reads say when they are complete
    const stream_read length = stream_read_out(s, at, h.changed, h.changed_count, out, 4);
    if (!length.complete || length.used) continue; // a CR before the type's first letter
    const stream_read type = stream_read_out(s, length.next, nullptr, 0, out + 4, 4);
    if (!type.complete || !ascii_is_alpha(out[4]) || !ascii_is_alpha(out[5]) ||
        !ascii_is_alpha(out[6]) || !ascii_is_alpha(out[7]))
      continue;
    h.length = be32(out);
    h.type = be32(out + 4);
    h.type_at = length.next;
    if (h.length > LENGTH_MAX || most < 12 + static_cast<size_t>(h.length)) continue;
    heads.push_back(h);
  }
  return heads;
}

// A reading of a whole chunk whose CRC matches.
struct chunk_reading {
  std::vector<size_t> changed; // sites given a CR, ascending
  size_t next;                 // d index of the next chunk
  bool used;                   // the chunk ended with the CR before d[next]
  uint32_t type;
};

// The search of one chunk's data for the readings whose CRC matches.
//
// With the header read, c the d index of the type, b = c + 4 that of the
// data and L the length, a reading puts k CRs into the data before the
// sites t_0 < ... < t_{k-1} and so takes the data from d[b, R) with
// R = b + L - k, then the CRC field from d[R...] (perhaps with CRs of its
// own).  With G(t) = crc(d[c, t)), X^n the product by x^(8n), r = crc(CR)
// and crc(A || B) = crc(A) X^|B| xor crc(B), the CRC over the type and data
// of such a reading is
//     G(R) xor W(t_0, 0) xor ... xor W(t_{k-1}, k-1),
//     W(t, j) = (G(t) X xor G(t) xor r) X^(b + L - t - j - 1),
// a sum of one term per CR that depends on the site and its rank only.  So
// one pass over the data gives every G(t), each site's terms cost one shift,
// and a pair of CRs is found by a look-up instead of a CRC.
struct data_search {
  const transfer_stream *s;
  const chunk_head *head;
  transfer_budget *budget;
  std::vector<chunk_reading> *found; // at most two: two already is no single answer
  bool ok = true;                    // false once the budget is spent

  size_t b = 0, L = 0;
  size_t first = 0; // the data's first site
  size_t m = 0;     // sites under the data, d[b, b + L)
  size_t ranks = 0; // ranks j whose W terms are kept
  std::vector<uint32_t> w;      // w[i * ranks + j] = W(site first + i, j)
  std::vector<uint32_t> g_end;  // G(b + L - k)
  std::vector<bool> g_end_set;  // false where d does not reach that far
  std::vector<std::pair<uint32_t, size_t>> by_w0; // (W(i, 0), i), sorted, for pairs
};

bool search_stopped(const data_search &ds) { return !ds.ok || ds.found->size() >= 2; }

// G at every site under the data and at each R, from one pass over the data.
void search_prefix_crcs(data_search *ds, size_t kmax, std::vector<uint32_t> *g_site) {
  const transfer_stream &s = *ds->s;
  g_site->assign(ds->m, 0);
  ds->g_end.assign(kmax + 1, 0);
  ds->g_end_set.assign(kmax + 1, false);
  size_t pos = ds->head->type_at;
  uint32_t crc = 0;
  size_t i = 0, k = kmax + 1; // the next site; the next R is b + L - (k - 1)
  while (i < ds->m || k > 0) {
    const size_t site = i < ds->m ? s.free_at[ds->first + i] : SIZE_MAX;
    const size_t end = k > 0 ? ds->b + ds->L - (k - 1) : SIZE_MAX;
    const size_t to = std::min(site, end);
    if (to > s.d.size()) break; // the rest of the ends are past d
    if (!budget_spend(ds->budget, static_cast<int64_t>(to - pos))) {
      ds->ok = false;
      return;
    }
    crc = crc_span(crc, s.d.data() + pos, to - pos);
    pos = to;
    if (to == site) (*g_site)[i++] = crc;
    if (to == end) {
      ds->g_end[k - 1] = crc;
      ds->g_end_set[k - 1] = true;
      --k;
    }
  }
}

// The W terms of each site for ranks below ds->ranks.
void search_terms(data_search *ds, const std::vector<uint32_t> &g_site) {
  const uint32_t r = static_cast<uint32_t>(crc32(0, &CR, 1));
  ds->w.assign(ds->m * ds->ranks, 0);
  for (size_t i = 0; i < ds->m && ds->ok; ++i) {
    const size_t t = ds->s->free_at[ds->first + i];
    const uint32_t g = g_site[i];
    const uint32_t z = crc_shift(g, 1, ds->budget, &ds->ok) ^ g ^ r;
    const size_t e = ds->b + ds->L - t; // at least 1: t is under the data
    // The highest rank this site can have (j < e), then one X less per rank.
    size_t j = std::min(ds->ranks, e);
    if (j == 0) continue;
    --j;
    uint32_t term = crc_shift(z, e - j - 1, ds->budget, &ds->ok);
    for (;;) {
      ds->w[i * ds->ranks + j] = term;
      if (j == 0) break;
      --j;
      term = crc_shift(term, 1, ds->budget, &ds->ok);
    }
  }
}

// Keeps a reading whose CRC matches, when the header after it is plausible.
void search_found(data_search *ds, const size_t *data_sites, size_t data_count,
                  const size_t *tail, size_t tail_count, const stream_read &field) {
  if (!budget_spend(ds->budget, 64)) {
    ds->ok = false;
    return;
  }
  chunk_reading reading;
  reading.changed.assign(ds->head->changed, ds->head->changed + ds->head->changed_count);
  reading.changed.insert(reading.changed.end(), data_sites, data_sites + data_count);
  reading.changed.insert(reading.changed.end(), tail, tail + tail_count);
  reading.next = field.next;
  reading.used = field.used;
  reading.type = ds->head->type;
  // Nothing after IEND is read; after any other chunk there must be a
  // header to go on with.
  if (reading.type != IEND && chunk_heads(*ds->s, reading.next, reading.used).empty()) return;
  ds->found->push_back(std::move(reading));
}

// The readings with k CRs in the data, taken from the first `usable` sites,
// whose CRC is `want` (the CRC field xor G(R)).
void search_data_sites(data_search *ds, size_t k, size_t usable, uint32_t want, const size_t *tail,
                       size_t tail_count, const stream_read &field) {
  size_t chosen[few_sites];
  if (k == 0) {
    if (want == 0) search_found(ds, nullptr, 0, tail, tail_count, field);
    return;
  }
  if (ds->m <= few_sites) {
    for (unsigned mask = 1; mask < (1u << usable) && !search_stopped(*ds); ++mask) {
      if (bit_count(mask) != k) continue;
      if (!budget_spend(ds->budget, 4)) {
        ds->ok = false;
        return;
      }
      uint32_t sum = 0;
      size_t j = 0;
      for (size_t i = 0; i < usable; ++i)
        if (mask & (1u << i)) {
          sum ^= ds->w[i * ds->ranks + j];
          chosen[j++] = ds->first + i;
        }
      if (sum == want) search_found(ds, chosen, k, tail, tail_count, field);
    }
    return;
  }
  if (!budget_spend(ds->budget, 4 * static_cast<int64_t>(usable * (1 + bit_length(ds->m))))) {
    ds->ok = false;
    return;
  }
  if (k == 1) {
    for (size_t i = 0; i < usable && !search_stopped(*ds); ++i)
      if (ds->w[i * ds->ranks] == want) {
        chosen[0] = ds->first + i;
        search_found(ds, chosen, 1, tail, tail_count, field);
      }
    return;
  }
  // k == 2: for each second site q, the first sites p < q whose term completes the sum.
  for (size_t q = 1; q < usable && !search_stopped(*ds); ++q) {
    const uint32_t key = want ^ ds->w[q * ds->ranks + 1];
    auto at = std::lower_bound(ds->by_w0.begin(), ds->by_w0.end(),
                               std::make_pair(key, static_cast<size_t>(0)));
    for (; at != ds->by_w0.end() && at->first == key && at->second < q && !search_stopped(*ds);
         ++at) {
      chosen[0] = ds->first + at->second;
      chosen[1] = ds->first + q;
      search_found(ds, chosen, 2, tail, tail_count, field);
    }
  }
}

// The readings of the chunk under this header.
void search_head(data_search *ds) {
  const transfer_stream &s = *ds->s;
  ds->b = ds->head->type_at + 4;
  ds->L = ds->head->length;
  ds->first = site_from(s, ds->b);
  ds->m = site_from(s, ds->b + ds->L) - ds->first;
  // At most one CR per site under the data, and two when the sites are many.
  const size_t kmax = ds->m <= few_sites ? ds->m : std::min<size_t>(2, ds->m);
  ds->ranks = kmax;
  std::vector<uint32_t> g_site;
  search_prefix_crcs(ds, kmax, &g_site);
  if (!ds->ok) return;
  search_terms(ds, g_site);
  if (!ds->ok) return;
  if (ds->m > few_sites) {
    ds->by_w0.resize(ds->m);
    for (size_t i = 0; i < ds->m; ++i) ds->by_w0[i] = {ds->w[i * ds->ranks], i};
    std::sort(ds->by_w0.begin(), ds->by_w0.end());
    if (!budget_spend(ds->budget, 4 * static_cast<int64_t>(ds->m * (1 + bit_length(ds->m))))) {
      ds->ok = false;
      return;
    }
  }
  for (size_t k = 0; k <= kmax && !search_stopped(*ds); ++k) {
    if (!ds->g_end_set[k]) continue;
    const size_t R = ds->b + ds->L - k;
    // The CRC field's own CRs: free sites under its four bytes, d[R, R + 4).
    size_t tail_sites[4];
    size_t nt = 0;
    for (size_t i = site_from(s, R); i < s.free_at.size() && s.free_at[i] < R + 4; ++i)
      tail_sites[nt++] = i;
    for (unsigned mask = 0; mask < (1u << nt) && !search_stopped(*ds); ++mask) {
      size_t tail[4];
      size_t tail_count = 0;
      for (size_t i = 0; i < nt; ++i)
        if (mask & (1u << i)) tail[tail_count++] = tail_sites[i];
      unsigned char field_bytes[4] = {};
      const stream_read field = stream_read_out(s, R, tail, tail_count, field_bytes, 4);
      if (!field.complete) continue;
      // The data's CRs stand before the field's; the last may stand before d[R].
      const size_t last = tail_count > 0 && s.free_at[tail[0]] == R ? R - 1 : R;
      const size_t usable = site_from(s, last + 1) - ds->first;
      const uint32_t want = be32(field_bytes) ^ ds->g_end[k];
      search_data_sites(ds, k, std::min(usable, ds->m), want, tail, tail_count, field);
    }
  }
}

// The readings of the chunk at d index `at` whose CRC matches (at most two
// kept); false when the budget is spent.
bool chunk_search(const transfer_stream &s, size_t at, bool used, transfer_budget *budget,
                  std::vector<chunk_reading> *found) {
  for (const chunk_head &head : chunk_heads(s, at, used)) {
    data_search ds;
    ds.s = &s;
    ds.head = &head;
    ds.budget = budget;
    ds.found = found;
    search_head(&ds);
    if (!ds.ok) return false;
    if (found->size() >= 2) return true;
  }
  return true;
}

// The changed sites of the chunks from the signature up to IEND, each chunk
// read only one way; the d index after IEND in *end, and whether IEND ended
// with the CR before d[*end].
bool stream_search(const transfer_stream &s, transfer_budget *budget, std::vector<size_t> *changed,
                   size_t *end, bool *end_used) {
  size_t at = 0;
  bool used = false;
  std::vector<chunk_reading> found;
  for (;;) {
    found.clear();
    if (!chunk_search(s, at, used, budget, &found) || found.size() != 1) return false;
    const chunk_reading &reading = found.front();
    changed->insert(changed->end(), reading.changed.begin(), reading.changed.end());
    at = reading.next;
    used = reading.used;
    if (reading.type == IEND) break;
  }
  *end = at;
  *end_used = used;
  return true;
}

// The original from the chosen sites: the signature, d up to `end` with a
// CR before each changed site (the one before d[end] too when `end_used`),
// and the input after that as it is.
void stream_result(const transfer_stream &s, const unsigned char *in, size_t size,
                   const std::vector<size_t> &changed, size_t end, bool end_used,
                   transfer_result *result) {
  result->bytes.assign(png_signature, png_signature + sizeof png_signature);
  result->bytes.reserve(end + changed.size() + size - std::min(size, s.base + end));
  size_t c = 0;
  for (size_t t = 0; t <= end; ++t) {
    if (c < changed.size() && s.free_at[changed[c]] == t) {
      result->bytes.push_back(CR);
      ++c;
    }
    if (t < end) result->bytes.push_back(s.d[t]);
  }
  // A CR put back before d[end] that stands in the input was IEND's.
  const int64_t tail = stream_input_offset(s, end) + (end_used && s.removed ? 1 : 0);
  result->tail = tail;
  result->bytes.insert(result->bytes.end(), in + tail, in + size);

  result->inserted = !s.removed;
  result->sites.clear();
  const size_t sites_end = site_from(s, end);
  if (s.removed) {
    // Removed: the signature's CR, and the CR of every free site left as an LF.
    result->sites.push_back(bare_lf_signature_site);
    c = 0;
    for (size_t i = 0; i < sites_end; ++i) {
      if (c < changed.size() && changed[c] == i) {
        ++c;
        continue;
      }
      result->sites.push_back(s.free_input[i]);
    }
    return;
  }
  // Inserted: the signature's, the certain ones, and the chosen ones.
  result->sites.push_back(crlf_signature_site);
  for (size_t i = 0; i < s.forced_at.size() && s.forced_at[i] < end; ++i)
    result->sites.push_back(s.forced_input[i]);
  for (size_t i : changed) result->sites.push_back(s.free_input[i]);
  std::sort(result->sites.begin(), result->sites.end());
}

// FTP in ASCII mode made every LF a CR LF, so every LF follows a CR and
// that CR is the one added.
bool undo_all_lf(const unsigned char *in, size_t size, transfer_result *result) {
  result->bytes.clear();
  result->bytes.reserve(size);
  result->sites.clear();
  result->inserted = false;
  result->tail = static_cast<int64_t>(size);
  for (size_t i = 0; i < size; ++i) {
    if (in[i] == CR && i + 1 < size && in[i + 1] == LF) {
      result->sites.push_back(static_cast<int64_t>(i));
      continue;
    }
    if (in[i] == LF && (i == 0 || in[i - 1] != CR)) return false;
    result->bytes.push_back(in[i]);
  }
  return true;
}

bool undo_searched(transfer_kind kind, const unsigned char *in, size_t size,
                   transfer_result *result) {
  transfer_stream s;
  if (kind == TRANSFER_BARE_LF)
    stream_from_bare_lf(in, size, &s);
  else
    stream_from_crlf(in, size, &s);
  transfer_budget budget{64 * static_cast<int64_t>(size) + (static_cast<int64_t>(1) << 24)};
  std::vector<size_t> changed;
  size_t end = 0;
  bool end_used = false;
  if (!stream_search(s, &budget, &changed, &end, &end_used)) return false;
  stream_result(s, in, size, changed, end, end_used, result);
  return true;
}

} // namespace

transfer_kind transfer_detect(const unsigned char *bytes, size_t size) {
  if (starts_with(bytes, size, png_signature)) return TRANSFER_NONE;
  if (starts_with(bytes, size, all_lf_signature)) return TRANSFER_ALL_LF;
  if (starts_with(bytes, size, bare_lf_signature)) return TRANSFER_BARE_LF;
  if (starts_with(bytes, size, crlf_signature)) return TRANSFER_CRLF;
  return TRANSFER_NONE;
}

const char *transfer_text(transfer_kind kind) {
  switch (kind) {
  case TRANSFER_ALL_LF: return "every LF made CR LF (a text-mode transfer)";
  case TRANSFER_BARE_LF: return "each LF not after a CR made CR LF (a text-mode conversion)";
  case TRANSFER_CRLF: return "CR LF made LF (a text-mode conversion)";
  case TRANSFER_NONE: break;
  }
  return "no text-mode transfer";
}

bool transfer_undo(transfer_kind kind, const unsigned char *bytes, size_t size,
                   transfer_result *result) {
  if (kind == TRANSFER_NONE || transfer_detect(bytes, size) != kind) return false;
  transfer_result undone;
  const bool ok = kind == TRANSFER_ALL_LF ? undo_all_lf(bytes, size, &undone)
                                          : undo_searched(kind, bytes, size, &undone);
  if (ok) *result = std::move(undone);
  return ok;
}

int64_t transfer_input_offset(const transfer_result *result, int64_t offset) {
  return offset_through_sites(result->sites.data(), result->sites.size(), result->inserted, offset);
}

} // namespace chunkwarden
