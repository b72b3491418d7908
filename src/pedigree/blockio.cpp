// aibnio: an array of 32-bit words written or read as records of at most
// 2040 words (see blockio.h).
//
// Before: the stream is open for unformatted sequential access at the
// array's first record.  After: the stream stands behind the array's last
// record (or behind the failing one).
#include "pedigree/blockio.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "foundation/units.h"

int32_t aibnio(int32_t stream, kv::IntView words, int64_t n) {
  const int64_t records = n / kv::kBlockWords + 1;
  std::vector<char> rec;
  const int32_t none = 0;  // the empty record's (unused) data
  for (int64_t k = 1; k <= records; ++k) {
    const int64_t from = kv::kBlockWords * (k - 1) + 1;
    const int64_t m = std::min(n, kv::kBlockWords * k) - from + 1;
    const size_t bytes = size_t(m) * sizeof(int32_t);
    if (stream > 0) {
      if (kv::units::write_record(stream, m > 0 ? static_cast<const void*>(&words(from)) : &none, bytes) != 0)
        return 1;
    } else {
      if (kv::units::read_record(-stream, rec) != 0 || rec.size() != bytes) return 1;
      if (m > 0) std::memcpy(&words(from), rec.data(), bytes);
    }
  }
  return 0;
}
