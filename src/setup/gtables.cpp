// The structure-table services of the G structures; see gtables.h.  Reads
// workin::kstruc, workin::ksect and workin::lstruc; moves tables::ll1 and
// writes workch::errtxt.
#include "setup/gtables.h"

#include "foundation/blocks/workch.h"
#include "foundation/blocks/workin.h"
#include "foundation/records.h"

namespace kv::setup {
namespace {
// An lstruc of zero or less falls back to kWords, so the divisions by this size never divide by
// zero.
int64_t entry_words() { return workin::lstruc > 0 ? workin::lstruc : kv::StructEntry::kWords; }
}  // namespace

NextStruct::operator int32_t() const {
  // With 16-word entries, a mark 32 words past kstruc reads as entry 3.
  return static_cast<int32_t>((tables::ll1 - workin::kstruc) / entry_words()) + 1;
}

NextStruct& NextStruct::operator=(int32_t n) {
  tables::ll1 = workin::kstruc + (int64_t{n} - 1) * entry_words();
  return *this;
}

int32_t struct_capacity() {
  const int64_t words = int64_t{workin::ksect} - workin::kstruc;
  // A remainder too short for a whole entry is not counted.
  return words > 0 ? static_cast<int32_t>(words / entry_words()) : 0;
}

int32_t check_struct_room(int32_t count) {
  const int32_t next = next_struct;
  // The last entry taken would be next + count - 1: with capacity 10 and next 9, two fit and three
  // do not.
  if (count < 0 || next < 1 || int64_t{next} + count - 1 > struct_capacity()) {
    workch::errtxt = "Overflow structure table";
    return 1;
  }
  return 0;
}

int32_t append_struct_entries(int32_t count, int32_t& first) {
  first = 0;
  if (check_struct_room(count) != 0) return 1;
  first = next_struct;
  next_struct = first + count;
  return 0;
}

int32_t cross_relationship_table(Args& a, int32_t position, int32_t matrix) {
  // A position outside 1 to nfactp passes term 0 on instead of indexing neword.
  const int32_t t = position >= 1 && position <= workin::nfactp ? workin::neword(position) : 0;
  return relationship_crossing(a, position, t, matrix);
}

}  // namespace kv::setup
