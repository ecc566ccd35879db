// STUB: not built yet; replace with the real unit.
#include <cstdlib>
#include "fileio/file.h"
#include "zcheck/zlib_record.h"
#include "fileio/crc.h"

uint32_t crc_one_byte(uint32_t crc, int byte) { std::abort(); }
uint32_t crc_init_4(uint32_t value) { std::abort(); }
int chunk_type_valid(uint32_t type) { std::abort(); }
uint32_t get32(const unsigned char ring[8], int index) { std::abort(); }
