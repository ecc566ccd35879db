// Unsigned numbers of fixed capacity held as 16-bit digits, least
// significant first.  The holder keeps the digit count beside the array;
// a count of 0 is the value 0.  No operation checks capacity.
#pragma once
#include <cstdint>
#include <cstdio>

namespace chunkwarden {

using uarb_digit = uint16_t;
using uarb = uarb_digit *;
using uarb_c = const uarb_digit *;

int uarb_set(uarb num, uint64_t value);
int uarb_copy(uarb to, uarb_c from, int digits);
int uarb_inc(uarb num, int in_digits, int32_t add);
int uarb_add32(uarb num, int in_digits, uint32_t add);
int uarb_mult_digit(uarb acc, int a_digits, uarb_c num, int n_digits, uint16_t val);
int uarb_mult32(uarb acc, int a_digits, uarb_c num, int n_digits, uint32_t val);
int uarb_shift(uarb inout, int ndigits, unsigned int right_shift);
int uarb_cmp(uarb_c a, int adigits, uarb_c b, int bdigits);
void uarb_printx(uarb_c num, int digits, FILE *out);
void uarb_print(uarb_c num, int digits, FILE *out);

} // namespace chunkwarden
