// Storing and fetching data records, and the level maps of sorted lists.
//
// Before: the field definitions have set reord::lbin; the job driver has set
// reord::libfll (lenx-1) and ascratch::ludata; the job set-up has opened the
// scratch file when the records go there.  The routines read the list keys
// (reord::fllkey) and reord::reordl; reordd writes the maps and the sort
// words of the keys.
//
// The in-memory area is bounded below by more than the record width: the
// integer label table lies in the 32-bit view from lenx-1 downwards, that is
// around the middle of the workspace in 8-byte words, and records growing
// down from the top must stop above it.  The level maps that reordd places
// below the records are kept clear of it in the same way.
#include "datain/recordstore.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/runstop.h"
#include "foundation/blocks/ascratch.h"
#include "foundation/blocks/reord.h"
#include "foundation/largepages.h"
#include "foundation/ffmt.h"
#include "foundation/records.h"
#include "foundation/sorts.h"
#include "foundation/units.h"

namespace {

namespace units = kv::units;
using kv::ffmt::I;

void four_line_message(int32_t n) {
  units::write_line(units::kListing,
                    " Fatal Error: Insufficent memory to hold data and scratch file not available.");
  units::write_line(units::kListing,
                    I(n, 10) + " records read.  Check TEMP directory (e.g. /tmp) is not full (df -k;ls -lt /tmp)");
  units::write_line(units::kListing, std::string(8, ' ') + "Try !NOSCRATCH     to hold data in core, or");
  units::write_line(units::kListing, std::string(12, ' ') + "!NOSCRATCH 2   to put scratch file in current folder.");
}

// Names the file (an unnamed scratch file is made in the system's
// temporary folder), the record and the system's reason.
[[noreturn]] void scratch_failure(std::string_view what, int32_t n, int status) {
  four_line_message(n);
  const std::string file = units::name(ascratch::ludata);
  const std::string line = " " + std::string(what) + (file.empty() ? "(a temporary file in " P_tmpdir ")" : file) +
                           ", record " + std::to_string(n) + ": " + units::open_reason(status);
  units::write_line(units::kListing, line);
  units::write_line(units::kScreen, line);
  units::write_line(units::kScreen, "SCRATCH FILE DATA STORAGE ERROR");
  stopnow(1);
}

// 8-byte words [lo, hi] of the workspace that hold integer labels: 32-bit
// positions libfll+1 .. lenx-1 (empty when no integer list was made).
struct WordRange {
  int64_t lo = 1;
  int64_t hi = 0;
};

WordRange integer_label_words(int64_t lenx) {
  // The field definitions lower libfll below lenx-1 for each integer list.
  const int64_t first32 = reord::libfll + 1;
  const int64_t last32 = lenx - 1;
  if (first32 > last32) return {};
  return {(first32 + 1) / 2, (last32 + 1) / 2};
}

// The lowest word a record may occupy: above word lbin, and above the
// integer label table.
// The records fill the workspace downwards, each on memory not touched
// before; page by page the first touches cost more than the copies.  Ahead
// of the records, the 2 MB stretch below the one being written is marked for
// large pages, so that it is taken in one step.  Only a hint to the system:
// the records and their place are the same without it.
void advise_ahead(kv::RealView x, const double* at) {
  constexpr uintptr_t kStretch = uintptr_t{2} << 20;
  static const double* base = nullptr;
  static uintptr_t advised = 0;  // lowest address already advised
  const auto a = reinterpret_cast<uintptr_t>(at);
  const uintptr_t lo = (a & ~(kStretch - 1)) - kStretch;
  if (base == x.data() && advised != 0 && lo >= advised) return;
  const auto first = reinterpret_cast<uintptr_t>(x.data());
  const uintptr_t begin = std::max(lo, first);
  const uintptr_t end = std::min((a & ~(kStretch - 1)) + kStretch, first + static_cast<uintptr_t>(x.size()) * sizeof(double));
  if (begin < end) kv::advise_large_pages(reinterpret_cast<const void*>(begin), end - begin);
  base = x.data();
  advised = lo;
}

int64_t record_floor(int64_t lenx) {
  const WordRange labels = integer_label_words(lenx);
  return std::max<int64_t>(reord::lbin, labels.hi) + 1;
}

}  // namespace

void rstore(kv::RealView x, kv::IntView xi, kv::RealView buffer, int32_t n) {
  (void)xi;
  const int64_t lbin = reord::lbin;
  const size_t bytes = static_cast<size_t>(lbin) * sizeof(double);

  if (n > 0) {
    if (ascratch::ludata > 0) {
      const int status = units::write_direct(ascratch::ludata, n, buffer.data(), bytes);
      if (status != 0) scratch_failure("Can't write scratch file ", n, status);
      return;
    }
    const int64_t low = reord::libfll - static_cast<int64_t>(n) * lbin + 1;
    if (static_cast<int64_t>(n) * lbin >= reord::libfll - lbin || low < record_floor(x.size())) {
      four_line_message(n);
      stopnow(1);
    }
    advise_ahead(x, &x(low));
    std::memcpy(&x(low), buffer.data(), bytes);
    return;
  }

  // Fetch record m.
  const int32_t m = -n;
  if (ascratch::ludata > 0) {
    const int status = units::read_direct(ascratch::ludata, m, buffer.data(), bytes);
    // A record that cannot be read back leaves nothing sound to go on with.
    if (status != 0) scratch_failure("Can't read scratch file ", m, status);
  } else {
    std::memcpy(buffer.data(), &x(reord::libfll - static_cast<int64_t>(m) * lbin + 1), bytes);
  }
  if (reord::reordl < 2) return;
  for (int32_t k = 1; k <= reord::nfll; ++k) {
    const kv::ListKey key(reord::fllkey, k);
    if (key.sort() <= 0 || key.count() == 0) continue;
    double& value = buffer(key.column());
    const auto v = static_cast<int64_t>(value);
    if (v < 1 || v > key.count()) continue;
    int32_t halves[2];
    std::memcpy(halves, &x(key.sort() + v), sizeof(halves));
    value = static_cast<double>(halves[1]);
  }
}

void reordd(kv::RealView x, int64_t top, kv::IntView xi, std::span<const char> labels, int32_t lablength,
            int32_t maxfll) {
  const WordRange taken = integer_label_words(x.size());
  reord::reordl = top;
  for (int32_t k = 1; k <= reord::nfll; ++k) {
    const kv::ListKey key(reord::fllkey, k);
    if (key.sort() < 0) continue;
    const int64_t count = key.count();

    // a-b. The map's words new+1 .. new+count, clear of the integer labels.
    const int64_t fresh = reord::reordl - count;
    key.sort() = fresh;
    const bool overlaps = count > 0 && fresh + 1 <= taken.hi && fresh + count >= taken.lo;
    if (fresh < count || overlaps) {
      reord::reordl = -1;
      return;
    }
    reord::reordl = fresh;
    if (count == 0) continue;

    // c. The sort index of the labels, in xi(1..count).
    int32_t* index = &xi(1);
    (void)xi(count);
    const auto n = static_cast<int32_t>(count);
    if (key.first() > maxfll)
      sortix(n, &xi(key.first() + 1), index);
    else
      sortax(n, labels.data() + static_cast<size_t>(key.first()) * static_cast<size_t>(lablength), lablength,
             index);

    // d. Both directions in one word: lower half new -> old, upper old -> new.
    for (int32_t j = 1; j <= n; ++j) {
      const int32_t o = index[j - 1];
      std::memcpy(reinterpret_cast<char*>(&x(fresh + j)), &o, sizeof(int32_t));
      std::memcpy(reinterpret_cast<char*>(&x(fresh + o)) + sizeof(int32_t), &j, sizeof(int32_t));
    }
  }
}
