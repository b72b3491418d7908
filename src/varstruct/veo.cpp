// The equation-order file (.veo): the elimination order of the equations
// with a fingerprint of the model (counts, factor sizes, term order,
// structure records, workspace key), so that a continued run of the same
// model can take the stored order instead of computing it again.
//
// Before: the job driver opened stream units::kVeo (unformatted).  Writing
// leaves the file closed for the rest of the job, so it holds the order of
// the first write.  Reading changes nothing of the caller's until commit.
#include "varstruct/veo.h"

#include <cstring>
#include <string>

#include "foundation/blocks/facode.h"
#include "foundation/blocks/smllcm.h"
#include "foundation/blocks/workin.h"
#include "foundation/blocks/worklg.h"
#include "foundation/ffmt.h"
#include "foundation/messages.h"
#include "foundation/units.h"

namespace veo {
namespace {

namespace units = kv::units;
namespace ffmt = kv::ffmt;

constexpr int kStream = units::kVeo;
// The equation-order cache of the iteration, removed when the file is written.
constexpr const char* kCacheFile = "EQNORD.BIN";

int write_ints(const std::vector<int32_t>& v) {
  return units::write_record(kStream, v.data(), v.size() * sizeof(int32_t));
}

// One record of exactly n integers.
bool read_ints(std::vector<int32_t>& v, size_t n) {
  std::vector<char> rec;
  if (units::read_record(kStream, rec) != 0 || rec.size() != n * sizeof(int32_t)) return false;
  v.resize(n);
  if (n > 0) std::memcpy(v.data(), rec.data(), rec.size());
  return true;
}

void trace(const std::string& s) {
  if (worklg::debug2) units::write_line(workin::dvmdlu, s);
}

std::string ints_text(const std::vector<int32_t>& v) {
  std::string s;
  for (int32_t x : v) s += ffmt::list(x);
  return s;
}

}  // namespace

void write(const AidconArgs& a, int32_t neq) {
  if (!units::is_open(kStream)) return;
  const int32_t nstruc = workin::nstruc;
  write_ints({neq, workin::ngamma, a.sizekey, static_cast<int32_t>(*a.ordkey), facode::nfact, workin::nfactp,
              nstruc, kFormat});
  std::vector<int32_t> v;
  for (int32_t i = 1; i <= facode::nfact; ++i) v.push_back(facode::flevel(i));
  write_ints(v);
  v.clear();
  for (int32_t i = 1; i <= workin::nfactp; ++i) v.push_back(workin::neword(i));
  write_ints(v);
  for (int32_t j = 1; j <= nstruc; ++j) {
    kv::StructEntry e(a.structab, j, workin::lstruc);
    write_ints({e.size(), e.npar(), e.model(), e.first()});
  }
  for (int32_t e0 = 1; e0 <= neq; e0 += kChunk) {
    v.clear();
    for (int32_t e = e0; e <= std::min(neq, e0 + kChunk - 1); ++e) v.push_back(a.eqorder(2 * e));
    write_ints(v);
  }
  units::close(kStream);

  if (worklg::debug2 && workin::dvmdlu == units::kLog && *a.ordkey > 0 && neq < 10000) {
    units::write_line(units::kLog, " Process order");
    for (int32_t e = 1; e <= neq; ++e) {
      const int32_t at = a.eqorder(2 * e);
      if (at >= 1 && at <= neq) a.iwork(at) = e;
    }
    for (const std::string& l : order_runs(a.iwork, neq)) units::write_line(units::kLog, l);
    units::write_line(units::kLog, " Equation order");
    for (int32_t e = 1; e <= neq; ++e) a.iwork(e) = a.eqorder(2 * e);
    for (const std::string& l : order_runs(a.iwork, neq)) units::write_line(units::kLog, l);
  }

  // No order cache of an earlier run may outlive the file.
  if (units::open(kStream, kCacheFile) == 0) units::close(kStream, true);
}

Found read(const AidconArgs& a, int32_t neq) {
  Found f;
  trace(ffmt::list(a.mode) + ffmt::list(workin::ngamma) + ffmt::list(*a.ordkey) + ffmt::list(facode::nfact) +
        ffmt::list(workin::nfactp) + ffmt::list(workin::nstruc));
  const auto fail = [&f] {
    units::rewind(kStream);
    f = Found{};
    return f;
  };
  std::vector<int32_t> v;
  // Header.
  if (!read_ints(v, 8) || v[7] != kFormat) return fail();
  trace("AIDCON: " + ints_text(v));
  if (v[0] != neq || v[1] != workin::ngamma || v[2] != a.sizekey || v[4] != facode::nfact ||
      v[5] != workin::nfactp || v[6] != workin::nstruc)
    return fail();
  const int64_t stored_key = v[3];
  // Factor sizes and the term order.
  if (!read_ints(v, static_cast<size_t>(facode::nfact))) return fail();
  trace("FLEVEL" + ints_text(v));
  for (int32_t i = 1; i <= facode::nfact; ++i)
    if (v[static_cast<size_t>(i - 1)] != facode::flevel(i)) return fail();
  if (!read_ints(v, static_cast<size_t>(workin::nfactp))) return fail();
  trace("NEWORD" + ints_text(v));
  for (int32_t i = 1; i <= workin::nfactp; ++i)
    if (v[static_cast<size_t>(i - 1)] != workin::neword(i)) return fail();
  // Structure records.
  trace("STRUC");
  for (int32_t j = 1; j <= workin::nstruc; ++j) {
    if (!read_ints(v, 4)) return fail();
    kv::StructEntry e(a.structab, j, workin::lstruc);
    trace("STRUC" + ffmt::list(j) + ints_text(v) + ints_text({e.size(), e.npar(), e.model(), e.first()}));
    if (v[0] != e.size() || v[1] != e.npar() || v[2] != e.model() || v[3] != e.first()) return fail();
  }
  trace("Seems to match" + ffmt::list(*a.ordkey));
  if (stored_key >= 4LL * neq) return fail();
  // The order: whole records of at most kChunk values, a permutation of 1..neq.
  f.order.reserve(static_cast<size_t>(neq));
  std::vector<char> seen(static_cast<size_t>(neq) + 1, 0);
  while (static_cast<int32_t>(f.order.size()) < neq) {
    const size_t want = static_cast<size_t>(std::min<int32_t>(kChunk, neq - static_cast<int32_t>(f.order.size())));
    if (!read_ints(v, want)) return fail();
    for (int32_t x : v) {
      if (x < 1 || x > neq || seen[static_cast<size_t>(x)] != 0) return fail();
      seen[static_cast<size_t>(x)] = 1;
      f.order.push_back(x);
    }
  }
  f.ok = true;
  f.ordkey = stored_key;
  return f;
}

void commit(const Found& f, const AidconArgs& a, int32_t neq) {
  *a.ordkey = f.ordkey;
  for (int32_t e = 1; e <= neq; ++e) a.eqorder(2 * e) = f.order[static_cast<size_t>(e - 1)];
  zkverror("Equation order retrieved from .veo file.", errlev::kNotice);
  if (neq >= 1) a.eqorder(1) = 0;
  int32_t pair = 2;
  for (int32_t i = 1; i <= workin::nfactp; ++i)
    for (int32_t l = 1; l <= smllcm::rlevel(i) && pair <= neq; ++l) a.eqorder(2 * (pair++) - 1) = i;
  units::close(kStream);
}

}  // namespace veo

std::vector<std::string> order_runs(kv::IntView v, int32_t n) {
  std::vector<std::string> lines;
  int32_t i = 1;
  while (i <= n) {
    int32_t j = i;
    while (j < n && v(j + 1) == v(j) + 1) ++j;
    lines.push_back(kv::ffmt::I(v(i), 8) + " : " + kv::ffmt::I0(v(j)));
    i = j + 1;
  }
  return lines;
}
