// STUB: not built yet; replace with the real unit.
#include <cstdlib>
#include "fileio/file.h"
#include "zcheck/zlib_record.h"
#include "arith/uarb.h"

int uarb_set(uarb num, uint64_t value) { std::abort(); }
int uarb_copy(uarb to, uarb_c from, int digits) { std::abort(); }
int uarb_inc(uarb num, int in_digits, int32_t add) { std::abort(); }
int uarb_add32(uarb num, int in_digits, uint32_t add) { std::abort(); }
int uarb_mult_digit(uarb acc, int a_digits, uarb_c num, int n_digits, uint16_t val) { std::abort(); }
int uarb_mult32(uarb acc, int a_digits, uarb_c num, int n_digits, uint32_t val) { std::abort(); }
int uarb_shift(uarb inout, int ndigits, unsigned int right_shift) { std::abort(); }
int uarb_cmp(uarb_c a, int adigits, uarb_c b, int bdigits) { std::abort(); }
void uarb_printx(uarb_c num, int digits, FILE *out) { std::abort(); }
void uarb_print(uarb_c num, int digits, FILE *out) { std::abort(); }
