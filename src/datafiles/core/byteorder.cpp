// Byte reversal of file fields, in place.
//
// Callers have read the field's bytes from a file of the other byte order;
// they are left holding the value in this machine's order.
#include "datafiles/core/byteorder.h"

#include <algorithm>

namespace kavrel::datafiles {

void reverse_bytes(void* field, std::size_t n) {
  auto* bytes = static_cast<unsigned char*>(field);
  std::reverse(bytes, bytes + n);
}

void zks_rev_short(void* field) { reverse_bytes(field, 2); }
void zks_rev_ushort(void* field) { reverse_bytes(field, 2); }
void zks_rev_long(void* field) { reverse_bytes(field, 4); }
void zks_rev_ulong(void* field) { reverse_bytes(field, 4); }
void zks_rev_float(void* field) { reverse_bytes(field, 4); }
void zks_rev_double(void* field) { reverse_bytes(field, 8); }

}  // namespace kavrel::datafiles
