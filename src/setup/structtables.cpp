// The structure-table layout, the checked entry append, the relationship
// crossing, nested coding and the distinct points of distance models; the
// close-out step is in structcloseout.cpp.  See structtables.h.
//
// Reads and writes the set-up's integer view through the offsets of
// workin (tyfact, kstruc, lstruc, nstruc, ksect, kag) and workdp::tgamma.
#include "setup/structtables.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "datain/recordstore.h"
#include "foundation/blocks/alphacommon.h"
#include "foundation/blocks/facode.h"
#include "foundation/blocks/istar8.h"
#include "foundation/blocks/kvr_constants.h"
#include "foundation/blocks/reord.h"
#include "foundation/blocks/smllcm.h"
#include "foundation/blocks/workch.h"
#include "foundation/blocks/workdp.h"
#include "foundation/blocks/workin.h"
#include "foundation/faultcodes.h"
#include "foundation/ffmt.h"
#include "foundation/kvconst.h"
#include "foundation/messages.h"
#include "foundation/units.h"

namespace kv::setup {

namespace {
namespace units = kv::units;
using kv::ffmt::list;

int64_t tgamma() { return static_cast<int64_t>(workdp::tgamma); }
}  // namespace

kv::IntView factor_types(Args& a) { return a.xik.sub(workin::tyfact + 1, std::max(facode::nfact, 1)); }

kv::IntView structure_table(Args& a) {
  return a.xik.sub(workin::kstruc + 1, std::max<int64_t>(workin::ksect - workin::kstruc, 1));
}

kv::IntView section_table(Args& a) {
  return a.xik.sub(workin::ksect + 1, std::max<int64_t>(kv::SectionRecord::kWords * workin::nsect, 1));
}

kv::IntView parameter_types(Args& a) { return a.xik.sub(tgamma(), kv::kMaxGammas); }

kv::StructEntry entry(Args& a, int32_t k) { return kv::StructEntry(structure_table(a), k, workin::lstruc); }

int32_t entries_used() {
  return workin::lstruc > 0 ? static_cast<int32_t>((tables::ll1 - workin::kstruc) / workin::lstruc) : 0;
}

kv::SectionRecord section(Args& a, int32_t s) { return kv::SectionRecord(section_table(a), s); }

kv::RealView response_covariance(Args& a) {
  const int64_t n = std::max<int64_t>(facode::ntrt, 1);
  return a.xk.sub(istar8::lai + 1, n * (n + 1) / 2);
}

kv::Text<12>& record_name(int32_t k) { return workch::smodel(113 - k); }

void read_record(Args& a, int32_t r) {
  rstore(a.x, a.xi, kv::RealView(&smllcm::dvec(2), reord::lbin, "record buffer"), -r);
}

double field_value(int32_t c) { return c >= 0 && c <= reord::lbin ? smllcm::dvec(c + 1) : 0.0; }

int32_t random_terms_with_scale() {
  int32_t n = 1;
  for (int32_t i = 1; i <= workin::nfactp; ++i) {
    const double g = facode::gammas(i);
    if (g != 0.0 && g != kv::kMissing) ++n;
  }
  return n;
}

int32_t layout_tables(Args& a, int32_t nr, int32_t ng) {
  // 1. A job without sections gets one, of two dimensions when it has
  // several traits.
  if (workin::nsect == 0) {
    workin::nsect = 1;
    workin::nspat = facode::ntr <= 2 ? facode::ntr : 2;
    if (workin::nspat == 0) workin::nspat = 2;
  }
  // 2-3. The reserve and the offsets, in integer positions; worked out
  // wide, as counts from the job may make them pass a 32-bit word.
  const int64_t nstruc = 3 * int64_t{nr} + int64_t{workin::nsect} * workin::nspat + 5;
  const int64_t tyfact = nr + 2 * workdp::lxbase + 2 * int64_t{ng} + 3;
  const int64_t kstruc = tyfact + facode::nfact;
  const int64_t ksect = kstruc + int64_t{kv::StructEntry::kWords} * nstruc;
  const int64_t tgamma_at = ksect + int64_t{kv::SectionRecord::kWords} * workin::nsect + 1;
  if (nstruc < 0 || tyfact < 0 || tgamma_at > std::numeric_limits<int32_t>::max()) {
    workin::ifault = kv::kInsufficientWorkspace;
    workch::errtxt = " Insufficient workspace for the structure tables";
    return 1;
  }
  workin::nstruc = static_cast<int32_t>(nstruc);
  workin::tyfact = static_cast<int32_t>(tyfact);
  workin::kstruc = static_cast<int32_t>(kstruc);
  workin::lstruc = kv::StructEntry::kWords;
  workin::strucstrgs.fill(0);
  workin::ksect = static_cast<int32_t>(ksect);
  workdp::tgamma = static_cast<double>(tgamma_at);
  tables::ll1 = workin::kstruc;

  // The tables, the type table and the spatial area must lie in the
  // workspace before anything is cleared.
  workin::kag = a.xik(1) > 0 ? 0 : (workin::nspat + 1) * workin::nrow;
  const int64_t spatial = (tgamma() + 2501) / 2;
  if (spatial + workin::kag > a.nk || 2 * a.nk < tgamma() + kv::kMaxGammas) {
    workin::ifault = kv::kInsufficientWorkspace;
    workch::errtxt = " Insufficient workspace for the structure tables";
    return 1;
  }
  // 4. Cleared: factor types, structures, sections, then the per-term types.
  for (int64_t i = workin::tyfact + 1; i <= tgamma() + facode::nfact; ++i) a.xik(i) = 0;
  for (int64_t i = tgamma(); i <= tgamma() + workin::nfactp; ++i) a.xik(i) = 0;
  // 6. One scale parameter per model-term position.
  workin::ngamma = workin::nfactp;
  smllcm::equalgam.fill(0);
  return 0;
}

int32_t append_entry(Args& a) {
  // The next entry must end below the section table.
  if (tables::ll1 + workin::lstruc > workin::ksect) {
    workch::errtxt = "Overflow structure table";
    return 0;
  }
  for (int64_t i = tables::ll1 + 1; i <= tables::ll1 + workin::lstruc; ++i) a.xik(i) = 0;
  tables::ll1 += workin::lstruc;
  return entries_used();
}

int32_t relationship_crossing(Args& a, int32_t i, int32_t t, int32_t k) {
  const int64_t s = kv::ExtRecord(kvr_constants::lcainv, k + 1).size();
  const int32_t e = smllcm::rlevel(i);
  const int32_t quotient = s > 0 ? static_cast<int32_t>(e / s) : 0;
  auto relationship = [&](int32_t factor) {
    const int32_t n = append_entry(a);
    if (n == 0) return 0;
    const kv::StructEntry r = entry(a, n);
    r.size() = static_cast<int32_t>(s);
    r.model() = -(k + 1);
    r.option() = 1;
    r.sfactor() = 1;
    r.sterm() = t;
    r.cterm() = factor;
    return n;
  };
  auto identity = [&](int32_t factor) {
    const int32_t n = append_entry(a);
    if (n == 0) return 0;
    const kv::StructEntry r = entry(a, n);
    r.size() = quotient;
    r.npar() = 1;
    r.first() = i;
    r.option() = 1;
    r.sfactor() = 1;
    r.sterm() = t;
    r.cterm() = factor;
    return n;
  };
  // The term's equations run with its first factor fastest, and the first
  // entry of a structure is its slowest component: the entry of the second
  // factor goes first (id.env is I(env) x A, env.id is A x I(env)).
  const bool compound = facode::nlev(t) == 0;
  if (compound && facode::inter(3, t) == s) {
    const int32_t first = identity(facode::inter(2, t));
    if (first == 0 || relationship(facode::inter(1, t)) == 0) return 1;
    factor_types(a)(i) = 20000 + first;
  } else if (compound && facode::inter(4, t) == s) {
    const int32_t first = relationship(facode::inter(2, t));
    if (first == 0 || identity(facode::inter(1, t)) == 0) return 1;
    factor_types(a)(i) = 20000 + first;
  } else {
    factor_types(a)(i) = i;
    if (quotient > 1)
      zkverror("Check IDV structure is correct for " + std::string(alphacommon::factor(t).trimmed()), errlev::kNotice);
  }
  return 0;
}

void nestr(Args& a, int32_t k, int64_t& base) {
  kv::ExtRecord rec(kvr_constants::lcainv, k);
  const kv::StructEntry e(&a.xik(rec.groupsdf()));
  const int32_t n = e.size();
  const int32_t c = static_cast<int32_t>(rec.first());
  const int64_t r0 = rec.index();
  const int64_t b = base;
  // 1. The code list at integer position 2b - 1; room for a second list of
  // n reals when the component also carries levels.
  rec.index() = 2 * b - 1;
  if (e.coord() > 0) {
    rec.first() = b + n;
    base += 2 * int64_t{n};
  } else {
    rec.first() = 0;
    base += n;
  }
  // 2. Each record's nesting value and the first record of its run.
  int32_t g = 1;
  int32_t previous = 0;
  for (int32_t j = 1; j <= n; ++j) {
    read_record(a, static_cast<int32_t>(r0 + j));
    const int32_t v = static_cast<int32_t>(std::trunc(field_value(c)));
    if (j > 1 && v != previous) g = j;
    previous = v;
    a.xik(2 * b - 1 + 2 * (j - 1)) = v;
    a.xik(2 * b + 2 * (j - 1)) = g;
  }
}

int32_t aidpow(kv::RealView coords, int32_t d, int32_t q, int32_t m, kv::IntView counts) {
  const int32_t per = q > 0 ? m / q : 0;
  auto repeats_message = [&]() {
    units::write_line(units::kListing, " Error sorting X[,Y] values for Spatial structure");
    units::write_line(units::kListing, std::string(7, ' ') + " Expected to find " + kv::ffmt::I0(per) +
                                           " repeats of " + kv::ffmt::I0(q) + " coordinates.");
    return 1;
  };
  if (m < 1 || q < 1 || d < 1) return repeats_message();
  auto value = [&](int32_t set, int32_t v) -> double& { return coords(int64_t{set - 1} * d + v); };
  auto same = [&](int32_t set, int32_t point) {
    for (int32_t v = 1; v <= d; ++v)
      if (value(set, v) != value(point, v)) return false;
    return true;
  };
  // 1. The first set is the first point.
  int32_t found = 1;
  counts(1) = 1;
  // 2. Each further set matches a point or starts the next one, which must
  // begin a new block of m/q records.
  for (int32_t s = 2; s <= m; ++s) {
    int32_t match = 0;
    for (int32_t p = 1; p <= found && match == 0; ++p)
      if (same(s, p)) match = p;
    if (match > 0) {
      ++counts(match);
      continue;
    }
    if (found >= q || per < 1 || (s - 1) % per != 0) return repeats_message();
    ++found;
    counts(found) = 1;
    for (int32_t v = 1; v <= d; ++v) value(found, v) = value(s, v);
  }
  // 3. Every point must hold the same number of records.
  for (int32_t p = 1; p <= found; ++p)
    if (int64_t{counts(p)} * q != m) return repeats_message();
  // 4. The points found.
  if (facode::debug) {
    units::write_line(workin::dvmdlu, " POWER LEVELS SORTED");
    std::string s;
    for (int64_t i = 1; i <= int64_t{found} * d; ++i) {
      s += kv::ffmt::F(coords(i), 8, 3);
      if (i % 8 == 0 || i == int64_t{found} * d) {
        units::write_line(workin::dvmdlu, s);
        s.clear();
      }
    }
  }
  // 5. As many points as the component has levels.
  if (found != q) {
    units::write_line(units::kListing, " Error sorting X[,Y] values for Spatial structure");
    units::write_line(units::kListing, std::string(7, ' ') + "Found" + kv::ffmt::I(found, 3) +
                                           " unique points but expected to find" + kv::ffmt::I(q, 3));
    units::write_line(units::kListing,
                      std::string(7, ' ') + "in the" + kv::ffmt::I(m, 4) + " records assigned to this section");
    return 1;
  }
  return 0;
}

}  // namespace kv::setup
