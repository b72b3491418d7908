// The close-out of the structure table after the R and G structures: the
// overflow check, external-matrix records of distance and OWN components,
// parameter types and equated parameters, nested coding, the coordinates of
// distance models, the space of OWN models, the debug print, the
// equation-count line, the step-size notice, the inverse flags and the
// scaled start values.
//
// Before: the R and G structures are complete (tables::ll1 marks the end of
// the entries).  After: workin::nstruc counts the entries, workin::nainv
// the external-matrix records, workdp::lxbase is past the coordinate and
// level area, workin::rinvflag and workin::ginvflag are set.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "foundation/blocks/alphacommon.h"
#include "foundation/blocks/facode.h"
#include "foundation/blocks/istar8.h"
#include "foundation/blocks/kvr_constants.h"
#include "foundation/blocks/reord.h"
#include "foundation/blocks/smllcm.h"
#include "foundation/blocks/workch.h"
#include "foundation/blocks/workdp.h"
#include "foundation/blocks/workin.h"
#include "foundation/ffmt.h"
#include "foundation/kvconst.h"
#include "foundation/modelcodes.h"
#include "foundation/optslots.h"
#include "foundation/units.h"
#include "jobparse/gtline.h"
#include "jobparse/valuelist.h"
#include "setup/structtables.h"

namespace kv::setup {

namespace {
namespace units = kv::units;
using kv::ffmt::I;
using kv::ffmt::list;

constexpr int32_t kKindCovariate = -5;  // a covariate-file term
constexpr int64_t kDistanceKind = 6000;
constexpr int64_t kOwnKind = 7000;
constexpr int32_t kTypeV = 1;
constexpr int32_t kTypeG = 2;

int64_t tgamma() { return static_cast<int64_t>(workdp::tgamma); }

bool make_record(Args& a, int32_t n, int64_t kind) {
  if (workin::nainv >= kv::ExtRecord::kMaxRecords) {
    workch::errtxt = " Out of space for Special Structures";
    return false;
  }
  const int32_t k = ++workin::nainv;
  const kv::StructEntry e = entry(a, n);
  kv::ExtRecord r(kvr_constants::lcainv, k);
  r.size() = e.size();
  r.form() = kind + n;
  r.first() = r.index() = r.groupsdf() = 0;
  if (e.cterm() > 0)
    record_name(k) = alphacommon::factor(e.cterm()).trimmed();
  else
    record_name(k) = kind == kDistanceKind ? "Spatial" : "OWN";
  return true;
}

// 4. Types by default, equated parameters, the section variances.
void parameter_types_and_equates(Args& a) {
  workin::kgeq = static_cast<int32_t>(2 * (workin::kag + (tgamma() + 2501) / 2));
  smllcm::equalgam(workin::ngamma + 1) = 0;
  for (int64_t j = 1; j <= workin::ngamma; ++j) a.xik(workin::kgeq + j) = 0;
  const kv::IntView types = parameter_types(a);
  const int32_t fallback = workin::nsect + facode::ntr == 2 ? kTypeG : kTypeV;
  for (int32_t j = 1; j <= workin::ngamma + 1; ++j) {
    if (types(j) != 0 && types(j) <= 7) continue;
    if (j <= workin::nfactp && facode::gammas(j) == 0.0 && factor_types(a)(j) == 0) continue;
    types(j) = fallback;
  }
  for (int32_t j = 2; j <= workin::ngamma; ++j) {
    const int32_t code = smllcm::equalgam(j);
    if (code <= 0) continue;
    for (int32_t e = 1; e < j; ++e)
      if (smllcm::equalgam(e) == code) {
        a.xik(workin::kgeq + j) = e;
        break;
      }
  }
  for (int32_t s = 1; s <= workin::nsect; ++s) {
    const int32_t v = section(a, s).var();
    if (v >= 1 && v <= kv::kMaxGammas) types(v) = kTypeV;
  }
}

// Coordinates 1, 2, ..., q from real position at.
void count_coordinates(Args& a, int64_t at, int32_t q) {
  for (int32_t i = 1; i <= q; ++i) a.xk(at + i - 1) = i;
}

// The start of the stored points of a covariate-file term: its register
// entry m (its second word) keeps them from position 3m - 2 on; 0 when the
// term was not formed in the model (a term of the RESIDUAL line only).
int64_t stored_points(int32_t t) {
  const int32_t m = facode::inter(2, t);
  if (m < 1 || int64_t{3} * m > workin::kzbkey.size()) return 0;
  return workin::kzbkey(3 * m - 2);
}

// The covariate-file term whose stored values carry the coordinates, 0 when
// none (the coordinates are then read from the records).
int32_t covariate_term(int32_t w7) {
  if (w7 < 0) return facode::inter(1, -w7) == kKindCovariate && stored_points(-w7) > 0 ? -w7 : 0;
  for (int32_t t = 1; t <= facode::nfact; ++t)
    if (facode::inter(1, t) == kKindCovariate && facode::inter(3, t) == w7 - 1 && stored_points(t) > 0)
      return t;
  return 0;
}

// The record range of entry n: its section's records, or all of them.
void record_range(Args& a, int32_t n, int32_t& first, int32_t& last) {
  first = 1;
  last = workin::mrow;
  if (workin::nsect <= 1) return;
  int32_t before = 0;
  for (int32_t s = 1; s <= workin::nsect; ++s) {
    const kv::SectionRecord sr = section(a, s);
    if (sr.first() == n) {
      first = before + 1;
      last = before + sr.records();
      return;
    }
    before += sr.records();
  }
}

}  // namespace

// Distance-based component at entry n, external-matrix record k.
bool power_setup(Args& a, int32_t k, int32_t n) {
  workch::errtxt = "POWER model setup error";
  if (facode::debug)
    units::write_line(workin::dvmdlu, list(facode::ntr) + list(workin::nspat) + list(workin::nrow));
  kv::ExtRecord rec(kvr_constants::lcainv, k);
  const kv::StructEntry e = entry(a, n);
  const int32_t q = e.size();
  const int32_t w7 = e.coord();
  const int32_t w9 = e.qval();
  const int64_t L = workdp::lxbase;
  // 1. The header: family, coordinate dimensions, group field, 0.
  kv::SpatialRecord hdr{a.xik, 2 * L - 1};
  hdr.family() = e.option();
  hdr.dims() = 1;
  hdr.cache() = w9;
  hdr.sections() = 0;
  rec.index() = rec.groupsdf() = 2 * L - 1;

  // Records that give the coordinates (w7 > 0 without a covariate term).
  const int32_t cov = w7 != 0 ? covariate_term(w7) : 0;
  const bool from_records = w7 > 0 && cov == 0;
  int32_t rfirst = 1, rlast = 0;
  if (from_records) record_range(a, n, rfirst, rlast);
  // Room for the group list: one pair per record, never fewer than q, so
  // that the pairs cannot run into the coordinates.
  int64_t base = L;
  if (w9 > 0) base += std::max(q, from_records ? rlast - rfirst + 1 : q);
  rec.first() = base + 2;
  const int64_t at = rec.first();

  // 2. Coordinates.
  if (w7 == 0) {
    if (workdp::rcov == 0) {
      workch::errtxt = "Read POWER model distances";
      if (gtline(workin::infile) != 0) return false;
      int32_t pos = 1, count = 0;
      const int64_t room = std::max<int64_t>(std::min<int64_t>(a.xk.size() - at + 1, 1000000), 1);
      if (zkvpvc(workin::infile, units::kListing, pos, a.xk.sub(at, room), static_cast<int32_t>(room), count,
                 false) != 0)
        return false;
      if (count != q) {
        units::write_line(units::kListing, " Expected " + list(q) + " distances but " + list(count) + " were read.");
        return false;
      }
    } else {
      count_coordinates(a, at, q);
    }
    e.coordpos() = static_cast<int32_t>(at);
    workdp::lxbase = q + at;
    return true;
  }
  if (cov > 0) {
    rec.first() = stored_points(cov) + 1;
    e.coordpos() = static_cast<int32_t>(rec.first());
    if (facode::inter(3, cov) > 1000) hdr.dims() = 2;
    workdp::lxbase = at;
    return true;
  }
  if (w7 < 0) {
    count_coordinates(a, at, q);
    e.coordpos() = static_cast<int32_t>(at);
    workdp::lxbase = q + at;
    return true;
  }
  const int32_t ca = w7 / 100;
  const int32_t cb = w7 % 100;
  if (facode::debug)
    units::write_line(workin::dvmdlu, " KrigMap" + list(L) + list(ca) + list(cb) + list(reord::lbin));
  if (ca == cb || ca > reord::lbin || cb > reord::lbin) return false;
  const int32_t d = ca > 0 ? 2 : 1;
  if (e.option() < 3 && d < e.option()) return false;
  hdr.dims() = d;

  // 3. One coordinate set per record of the range (and its group).
  int32_t m = 0;
  int32_t groups = 0;
  int32_t previous = 0;
  const int64_t room = a.xk.size() - at + 1;
  for (int32_t r = rfirst; r <= rlast; ++r) {
    read_record(a, r);
    if (field_value(workin::nycol) == kv::kMissing && workin::mvmeth <= 0) continue;
    if (int64_t{m + 1} * d > room) return false;
    if (d == 2) {
      a.xk(at + int64_t{m} * 2) = field_value(ca);
      a.xk(at + int64_t{m} * 2 + 1) = field_value(cb);
    } else {
      a.xk(at + m) = field_value(cb);
    }
    ++m;
    if (w9 > 0) {
      const int32_t v = static_cast<int32_t>(std::trunc(field_value(w9)));
      if (groups == 0 || v != previous) ++groups;
      previous = v;
      a.xik(2 * L + 3 + 2 * int64_t{m - 1}) = v;
      a.xik(2 * L + 4 + 2 * int64_t{m - 1}) = groups;
    }
  }
  e.qval() = -k;
  e.coordpos() = static_cast<int32_t>(at);
  if (facode::debug) units::write_line(workin::dvmdlu, " Krige" + list(at) + list(m) + list(q));

  // 4. The distinct points.
  bool reduced = false;
  if (m != q) {
    workch::errtxt = " POWER Model: Unique points disagree with size";
    if (facode::debug) units::write_line(workin::dvmdlu, " Calling AIDPOW" + list(m) + list(q));
    std::vector<int32_t> counts(static_cast<size_t>(std::max(q, 1)), 0);
    if (aidpow(a.xk.sub(at, int64_t{m} * d), d, q, m, kv::IntView(counts.data(), std::max(q, 1))) != 0)
      return false;
    reduced = true;
  }
  // 5. The end of the coordinates, and room for the point-block table.
  const int32_t G = w9 > 0 ? std::max(groups, 1) : 1;
  const int64_t last_coordinate = base + 1 + int64_t{d} * q;
  const int64_t E = reduced ? std::max(last_coordinate, base + int64_t{d} * q + G - 1) : last_coordinate;
  workdp::lxbase = E + 1;
  if (G > 1) {
    workdp::lxbase = E + 1 + G;
    rec.groupsdf() = 2 * E + 1;
  }
  return true;
}

int32_t distance_subsection(Args& a, int32_t n) {
  const kv::StructEntry e = entry(a, n);
  int32_t k = 0;
  for (int32_t r = 1; r <= workin::nainv && k == 0; ++r)
    if (kv::ExtRecord(kvr_constants::lcainv, r).form() == kDistanceKind + n) k = r;
  if (k == 0 || e.coord() <= 0 || covariate_term(e.coord()) != 0) {
    workch::errtxt = "!SUBSECTION needs distance coordinates from data columns";
    return 1;
  }
  return power_setup(a, k, n) ? 0 : 1;
}

namespace {

// OWN component at entry n, external-matrix record k: the header and room
// for the packed matrix and its derivatives.
void own_setup(Args& a, int32_t k, int32_t n) {
  workch::errtxt = "OWN model setup error";
  kv::ExtRecord rec(kvr_constants::lcainv, k);
  const kv::StructEntry e = entry(a, n);
  const int64_t L = workdp::lxbase;
  a.xik(2 * L - 1) = 1;
  a.xik(2 * L) = 1;
  rec.first() = L + 1;
  rec.index() = 2 * L - 1;
  const int64_t q = e.size();
  workdp::lxbase = L + 1 + q * (q + 1) / 2 * (int64_t{e.npar()} + 1);
}

void debug_tables(Args& a) {
  auto print = [&](const std::string& label, int64_t from, int64_t count) {
    std::string s = kv::ffmt::A(label, 7);
    for (int64_t i = 0; i < count; ++i) {
      s += I(a.xik(from + i), 7);
      if ((i + 1) % 10 == 0 && i + 1 < count) {
        units::write_line(workin::dvmdlu, s);
        s = std::string(7, ' ');
      }
    }
    units::write_line(workin::dvmdlu, s);
  };
  std::string s = kv::ffmt::A("LEVELS", 7);
  for (int32_t i = 1; i <= facode::nfact; ++i) s += I(smllcm::rlevel(i), 7);
  units::write_line(workin::dvmdlu, s);
  print("SECTIONS", workin::ksect + 1, int64_t{3} * workin::nsect);
  if (tables::ng > 0) {
    print("TYPE", workin::tyfact + 1, facode::nfact);
    for (int32_t n = 1; n <= workin::nstruc; ++n)
      print("STRUCT", workin::kstruc + int64_t{n - 1} * workin::lstruc + 1, workin::lstruc);
  }
}

}  // namespace

Step structure_closeout(Args& a) {
  // 1. The entries written, and nothing past the reserve.
  workch::errtxt = "Overflow structure table";
  const int64_t ll1 = tables::ll1;
  if (workin::ksect > ll1) workin::nstruc = static_cast<int32_t>((ll1 - workin::kstruc) / workin::lstruc);
  if (int64_t{workin::lstruc} * workin::nstruc + workin::kstruc != ll1) {
    units::write_line(workin::dvmdlu, list("KSTRUC,LL1,KSECT") + list(workin::kstruc) + list(ll1) +
                                          list(workin::ksect) + list(workin::nstruc) +
                                          list((ll1 - workin::kstruc) / workin::lstruc));
    return Step::error_exit;
  }

  // 2-3. External-matrix records of distance and OWN components.
  workch::errtxt = "Failed while setting up spatial structures";
  for (int32_t n = 1; n <= workin::nstruc; ++n) {
    const int32_t code = entry(a, n).model();
    if (code != vmodel::kDistance && code != vmodel::kOwn) continue;
    if (!make_record(a, n, code == vmodel::kDistance ? kDistanceKind : kOwnKind)) return Step::error_exit;
  }

  // 4-5. Parameter types, equated parameters, and the area after them.
  parameter_types_and_equates(a);
  workdp::lxbase = (workin::kgeq + workin::ngamma + 3) / 2;

  // 6. Nested coding, coordinates, OWN space.
  for (int32_t k = 1; k <= workin::nainv; ++k) {
    kv::ExtRecord rec(kvr_constants::lcainv, k);
    const int64_t c = rec.form();
    if (c < 10) continue;
    if (c < kDistanceKind) {
      int64_t base = workdp::lxbase;
      nestr(a, k, base);
      workdp::lxbase = base;
      kv::StructEntry(&a.xik(rec.groupsdf())).qval() = -k;
    } else if (c < kOwnKind) {
      if (!power_setup(a, k, static_cast<int32_t>(c - kDistanceKind))) return Step::error_exit;
    } else {
      own_setup(a, k, static_cast<int32_t>(c - kOwnKind));
    }
  }

  // 7. The debug print of the tables.
  if (facode::debug) debug_tables(a);

  // 8. The equation count.
  const std::string count =
      " Forming" + I(workin::neq - workin::subeqn - 1, 9) + " equations:" + I(workin::neqd - 1, 6) + " dense.";
  units::write_line(units::kListing, count);
  units::write_line(units::kScreen, count);
  if (workin::dvmdlu == units::kLog) units::write_line(units::kLog, count);

  // 9. The step-size notice.
  if (workdp::stepsz < kv::sp(0.95f))
    units::write_line(units::kListing, " Initial updates will be shrunk by factor " + kv::ffmt::F(workdp::stepsz, 8, 3));
  else if (workdp::stepsz > kv::sp(1.05f))
    units::write_line(units::kListing,
                      " Initial updates will be shrunk by factor " + kv::ffmt::F(1.0 / workdp::stepsz, 8, 3) + " SC");

  // 10. Inverse flags.
  if (workdp::aiopt(optslot::kGInverse) > 0) {
    workdp::aiopt(optslot::kRInverse) = 4;
    workdp::aiopt(optslot::kGInverse) = 3;
  } else {
    workdp::aiopt(optslot::kRInverse) = 1;
    workdp::aiopt(optslot::kGInverse) = 1;
  }
  workin::rinvflag = static_cast<int32_t>(workdp::aiopt(optslot::kRInverse));
  workin::ginvflag = static_cast<int32_t>(workdp::aiopt(optslot::kGInverse));

  // 11. Start values of 0.1 scaled by the response variance.
  if (workin::varscale > 0) {
    const double v = response_covariance(a)(1);
    for (int32_t j = 1; j <= workin::nfactp; ++j)
      if (facode::gammas(j) == kv::sp(0.1f)) facode::gammas(j) = kv::sp(0.1f) * v;
  }
  return Step::next;
}

}  // namespace kv::setup
