// Unsigned numbers held as arrays of 16-bit digits, least significant first.
//
// Each operation takes the digit count of its operands and returns the count
// of its result; digits at and above a count are never read.  No operation
// allocates or checks capacity: the holders are sized for the largest value
// they ever store.
#include "arith/uarb.h"

#include <cassert>
#include <cinttypes>

namespace chunkwarden {

int uarb_set(uarb num, uint64_t value) {
  int digits = 0;
  while (value != 0) {
    num[digits++] = static_cast<uarb_digit>(value);
    value >>= 16;
  }
  return digits;
}

int uarb_copy(uarb to, uarb_c from, int digits) {
  int result = 0;
  for (int i = 0; i < digits; ++i) {
    to[i] = from[i];
    if (from[i] != 0) result = i + 1;
  }
  return result;
}

int uarb_inc(uarb num, int in_digits, int32_t add) {
  // 2^31 - 1 plus one digit still fits the 32-bit carry.
  uint32_t carry = static_cast<uint32_t>(add);
  int digits = 0;
  while (digits < in_digits) {
    carry += num[digits];
    num[digits++] = static_cast<uarb_digit>(carry);
    carry >>= 16;
  }
  while (carry != 0) {
    num[digits++] = static_cast<uarb_digit>(carry);
    carry >>= 16;
  }
  while (digits > 0 && num[digits - 1] == 0) --digits;
  return digits;
}

int uarb_add32(uarb num, int in_digits, uint32_t add) {
  if (in_digits <= 0) return uarb_set(num, add);
  // The low half at digit 0, then the high half at digit 1.
  int digits = uarb_inc(num, in_digits, static_cast<int32_t>(add & 0xffff));
  return uarb_inc(num + 1, digits - 1, static_cast<int32_t>(add >> 16)) + 1;
}

int uarb_mult_digit(uarb acc, int a_digits, uarb_c num, int n_digits, uint16_t val) {
  if (val == 0 || n_digits <= 0) return a_digits;
  // At most 65535 (carry in) + 65535 (acc digit) + 65535 * 65535 = 2^32 - 1.
  uint32_t carry = 0;
  int i = 0;
  while (i < n_digits || carry != 0) {
    if (i < a_digits) carry += acc[i];
    if (i < n_digits) carry += static_cast<uint32_t>(num[i]) * val;
    acc[i++] = static_cast<uarb_digit>(carry);
    carry >>= 16;
  }
  return i > a_digits ? i : a_digits;
}

int uarb_mult32(uarb acc, int a_digits, uarb_c num, int n_digits, uint32_t val) {
  if (n_digits <= 0 || val == 0) return a_digits;
  if ((val & 0xffff) != 0)
    a_digits = uarb_mult_digit(acc, a_digits, num, n_digits, static_cast<uint16_t>(val));
  if ((val >> 16) != 0) {
    // The high half lands one digit up; digit 0 must exist to stand below it.
    if (a_digits == 0) {
      acc[0] = 0;
      a_digits = 1;
    }
    a_digits = 1 + uarb_mult_digit(acc + 1, a_digits - 1, num, n_digits,
                                   static_cast<uint16_t>(val >> 16));
  }
  return a_digits;
}

int uarb_shift(uarb inout, int ndigits, unsigned int right_shift) {
  assert(right_shift >= 1 && right_shift <= 15);
  uarb_digit carry = 0;
  int digits = ndigits;
  for (int i = ndigits - 1; i >= 0; --i) {
    const uarb_digit old = inout[i];
    inout[i] = static_cast<uarb_digit>(carry | (old >> right_shift));
    carry = static_cast<uarb_digit>(old << (16 - right_shift));
    if (i == digits - 1 && inout[i] == 0) digits = i;
  }
  return digits;
}

int uarb_cmp(uarb_c a, int adigits, uarb_c b, int bdigits) {
  if (adigits < bdigits) return -1;
  if (adigits > bdigits) return 1;
  while (adigits-- > 0) {
    if (a[adigits] < b[adigits]) return -1;
    if (a[adigits] > b[adigits]) return 1;
  }
  return 0;
}

void uarb_printx(uarb_c num, int digits, FILE *out) {
  while (digits > 0 && num[digits - 1] == 0) --digits;
  if (digits <= 0) {
    fputs("0x0", out);
    return;
  }
  fprintf(out, "0x%x", static_cast<unsigned>(num[--digits]));
  while (digits > 0) fprintf(out, "%.4x", static_cast<unsigned>(num[--digits]));
}

void uarb_print(uarb_c num, int digits, FILE *out) {
  if (digits > 4) {
    uarb_printx(num, digits, out);
    return;
  }
  // Four digits are 64 bits: the value fits a native integer.
  uint64_t value = 0;
  while (digits > 0) value = (value << 16) + num[--digits];
  fprintf(out, "%" PRIu64, value);
}

} // namespace chunkwarden
