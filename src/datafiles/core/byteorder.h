// Byte order of the data-file library: in-place reversal of fields read from
// files written in the other byte order.
//
// The routines work on the bytes of the field (no overlays of structs or
// unions) and reverse unconditionally: the reader knows the file's order and
// compares it with std::endian::native before calling them.  They keep no
// state, so any number may run at once.
#pragma once

#include <cstddef>

namespace kavrel::datafiles {

// Reverses the n bytes at `field` in place; the one routine behind the rest.
void reverse_bytes(void* field, std::size_t n);

// 2-byte fields.
void zks_rev_short(void* field);
void zks_rev_ushort(void* field);
// The first 4 bytes of the field: an 8-byte field keeps its other 4 bytes as
// they are (files hold these integers in 4 bytes).
void zks_rev_long(void* field);
void zks_rev_ulong(void* field);
// 4-byte and 8-byte reals.
void zks_rev_float(void* field);
void zks_rev_double(void* field);

}  // namespace kavrel::datafiles
