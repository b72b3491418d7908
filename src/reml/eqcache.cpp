// The equation-order cache; see eqcache.h.
//
// Called by the ordering step of the iteration when the cache is wanted:
// eqcache_read before the ordering, eqcache_write after a computed order.
// Touches only the file EQNORD.BIN, the order pairs given and the streams.
#include "reml/eqcache.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/ffmt.h"
#include "foundation/messages.h"
#include "foundation/units.h"

namespace {

namespace units = kv::units;
using kv::ffmt::list;

constexpr int32_t kMinEquations = 5001;
constexpr int64_t kMinStream = 8;
constexpr int32_t kPerRecord = 1000;
// The header record: three 32-bit counts, four bytes of zero so that the
// 64-bit words fall on their natural boundaries, two 64-bit words.
constexpr size_t kHeaderBytes = 32;
constexpr size_t kStartAt = 16, kTopAt = 24;


std::vector<char> header_bytes(const EqCacheKey& k) {
  std::vector<char> b(kHeaderBytes, 0);
  std::memcpy(b.data(), &k.neqd, 4);
  std::memcpy(b.data() + 4, &k.neq, 4);
  std::memcpy(b.data() + 8, &k.nfactp, 4);
  std::memcpy(b.data() + kStartAt, &k.factor_start, 8);
  std::memcpy(b.data() + kTopAt, &k.free_top, 8);
  return b;
}

EqCacheKey parse_header(const std::vector<char>& b) {
  EqCacheKey k;
  std::memcpy(&k.neqd, b.data(), 4);
  std::memcpy(&k.neq, b.data() + 4, 4);
  std::memcpy(&k.nfactp, b.data() + 8, 4);
  std::memcpy(&k.factor_start, b.data() + kStartAt, 8);
  std::memcpy(&k.free_top, b.data() + kTopAt, 8);
  return k;
}

// The failure path: a file that was opened is deleted (it is foreign or
// damaged), the state of the stream goes to out.
bool give_up(int32_t stream, bool& detail, int32_t out) {
  const bool open = units::is_open(stream);
  if (open) units::close(stream, true);
  units::write_line(out, std::string("Closed: ") + (open ? "T" : "F"));
  detail = true;
  return false;
}

// The records hold a permutation of the equations: anything else would
// make the absorption read outside its rows.
bool read_order(int32_t stream, int32_t neq, std::vector<int32_t>& eq) {
  eq.assign(size_t(neq), 0);
  std::vector<char> seen(size_t(neq) + 1, 0), rec;
  for (int32_t first = 0; first < neq; first += kPerRecord) {
    const int32_t n = std::min(kPerRecord, neq - first);
    if (units::read_record(stream, rec) != 0 || rec.size() != size_t(n) * 4) return false;
    std::memcpy(eq.data() + first, rec.data(), size_t(n) * 4);
    for (int32_t k = first; k < first + n; ++k) {
      const int32_t e = eq[size_t(k)];
      if (e < 1 || e > neq || seen[size_t(e)]) return false;
      seen[size_t(e)] = 1;
    }
  }
  return true;
}

}  // namespace

bool eqcache_wanted(int64_t cache_option, bool detail, int32_t neq, int64_t stream) {
  return cache_option == 1 && detail && neq >= kMinEquations && stream >= kMinStream;
}

bool eqcache_read(int32_t stream, const EqCacheKey& key, kv::PairView order, bool& detail,
                  int32_t out) {
  units::OpenOptions o;
  o.form = units::Form::unformatted;
  o.status = units::Status::old;
  o.readonly = true;
  if (units::open(stream, kEqCacheFile, o) != 0) return give_up(stream, detail, out);
  std::vector<char> rec;
  if (units::read_record(stream, rec) != 0 || rec.size() != kHeaderBytes)
    return give_up(stream, detail, out);
  const EqCacheKey c = parse_header(rec);
  if (c.neqd != key.neqd || c.neq != key.neq || c.nfactp != key.nfactp ||
      c.factor_start > key.factor_start || c.free_top > key.free_top)
    return give_up(stream, detail, out);
  std::vector<int32_t> eq;
  if (!read_order(stream, key.neq, eq)) return give_up(stream, detail, out);
  for (int32_t p = 1; p <= key.neq; ++p) order(2, p) = eq[size_t(p - 1)];
  units::write_line(units::kScreen, " Equation Order retrieved from EQNORD.BIN");
  zkverror(" Equation Order retrieved from EQNORD.BIN (present", errlev::kNotice);
  zkverror(" because last run failed to complete)", errlev::kNotice);
  units::close(stream);
  return true;
}

void eqcache_write(int32_t stream, const EqCacheKey& key, kv::PairView order, bool& detail,
                   int32_t out) {
  units::OpenOptions o;
  o.form = units::Form::unformatted;
  o.status = units::Status::unknown;
  o.atomic = true;
  if (units::open(stream, kEqCacheFile, o) != 0) {
    if (units::is_open(stream)) units::close(stream);
    detail = true;
    return;
  }
  const std::vector<char> h = header_bytes(key);
  bool ok = units::write_record(stream, h.data(), h.size()) == 0;
  std::vector<int32_t> buf;
  for (int32_t first = 1; ok && first <= key.neq; first += kPerRecord) {
    buf.clear();
    for (int32_t p = first; p <= key.neq && p < first + kPerRecord; ++p) buf.push_back(order(2, p));
    ok = units::write_record(stream, buf.data(), buf.size() * 4) == 0;
  }
  if (!ok) {
    units::abandon(stream);
    detail = true;
    return;
  }
  if (units::close(stream) != 0) {
    detail = true;
    return;
  }
  units::write_line(out, "EQNORD.BIN written" + list(key.neqd) + list(key.neq) + list(key.nfactp));
}
