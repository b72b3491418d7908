// Structure components from model terms (newstr, setstr); see components.h.
// Reads the term tables (facode, alphacommon::factor), facode::ntr,
// facode::ntrt, workin::nsect, workin::varscale, workin::distbn,
// workin::keep and reord::lbin; writes the records, the parameter vectors
// through varpar::append, workin::varscale and workch::errtxt.
#include "varstruct/components.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/blocks/alphacommon.h"
#include "foundation/blocks/facode.h"
#include "foundation/blocks/reord.h"
#include "foundation/blocks/workch.h"
#include "foundation/blocks/workin.h"
#include "foundation/ffmt.h"
#include "foundation/kvconst.h"
#include "foundation/messages.h"
#include "foundation/units.h"

namespace {

using kv::sp;
namespace units = kv::units;
using facode::inter;

// Term kinds in the first inter field.
constexpr int32_t kPedigree = -1;
constexpr int32_t kUserMatrix = -2;
constexpr int32_t kUnits = -9;
constexpr int32_t kAt = -15;
constexpr int32_t kFacTerm = -5;
constexpr int32_t kVarModel = -40;

// Type codes of the parameters.
constexpr int32_t kTypeG = 2;
constexpr int32_t kTypeR = 3;
constexpr int32_t kTypeL = 6;
constexpr int32_t kTypeMatern = 7;

std::string_view name(int32_t t) { return alphacommon::factor(t).trimmed(); }
bool is_vmodel(int32_t t) { return inter(1, t) == kVarModel; }
bool named_xfa(int32_t t) { return name(t).substr(0, 3) == "xfa"; }
// The field number (record column + 1) of a term that reads the record.
int32_t data_column(int32_t t) { return inter(3, t) + 1; }
// The word of an R component that names its coordinates or levels: the
// field number of a one-column term; 100 a + b for the fields a and b of a
// two-column term (a field read as two columns, or fac(x,y), whose third
// word carries y's field in its thousands once the term is formed).  A
// pair that cannot be written so keeps the one-column form.
int32_t coordinate_word(int32_t arg) {
  const int32_t c = data_column(arg);
  int32_t a = 0, b = 0;
  if (facode::nlev(arg) == 2) {
    a = c;
    b = c + 1;
  } else if (inter(1, arg) == kFacTerm && inter(4, arg) > 0 && facode::faconst(arg) == 0.0 &&
             inter(4, arg) <= facode::nfact && facode::nlev(inter(4, arg)) >= 1) {
    a = inter(3, arg) % 1000 + 1;
    b = data_column(inter(4, arg));
  }
  if (a >= 1 && b >= 1 && a != b && a <= reord::lbin && b <= reord::lbin && b < 100) return 100 * a + b;
  return c;
}
int64_t tri(int64_t n) { return varpar::triangle(n); }
// A parameter count; anything past the capacity fails the same way.
int32_t clamp_count(int64_t k) {
  return static_cast<int32_t>(std::min<int64_t>(k, int64_t{kv::kMaxGammas} + 1));
}

void fail(const std::string& text) { workch::errtxt = text; }

void kriging_warning(std::string_view word) {
  units::write_line(units::kListing, " Warning: Kriging Model " + std::string(word) +
                                         " does not have a smooth Likelihood function");
  units::write_line(units::kListing, std::string(10, ' ') + "because of the range parameter.");
}

// Appends a staged block, or fails with the capacity text on both units.
int32_t append_or_fail(const varpar::Vectors& par, const varpar::Block& b, int32_t k,
                       int32_t& first) {
  first = 0;
  if (k <= 0) return 0;
  first = varpar::append(par, b, k);
  if (first != 0) return 0;
  const std::string text = varpar::capacity_text(par.defined() + k, par.capacity());
  units::write_line(units::kScreen, text);
  units::write_line(units::kListing, text);
  fail(text);
  return 1;
}

// US and ANTE initial values: a quarter of the data matrix when the
// component has the traits' dimension (quartering it in place, so that a
// second such component starts from the remainder), else 0.2 d with d on
// the diagonal.
void usante(varpar::Block& b, int32_t n, kv::RealView datamat, double d) {
  const int64_t k = tri(n);
  if (k > b.size()) return;
  if (n == facode::ntr && datamat.size() >= k) {
    for (int64_t i = 1; i <= k; ++i) {
      datamat(i) *= sp(0.25f);
      b.value[static_cast<size_t>(i - 1)] = datamat(i);
    }
    return;
  }
  for (int32_t i = 1; i <= n; ++i)
    for (int32_t j = 1; j <= i; ++j)
      b.value[static_cast<size_t>(tri(i - 1) + j - 1)] = i == j ? d : sp(0.2f) * d;
}

}  // namespace

int32_t newstr(kv::StructEntry rec, int32_t t, kv::RealView datamat, int32_t refidx,
               int32_t& ncorr, int32_t sterm, const varpar::Vectors& par, int32_t flags) {
  const bool rstruct = (flags & newstr_flags::kR) != 0;
  const double v = datamat.size() >= 1 ? datamat(1) : 0.0;

  // 1. The record's frame.
  for (int32_t* w = rec.data() + 1; w < rec.data() + 13; ++w) *w = 0;
  rec.option() = 1;
  rec.size() = facode::flevel(t);
  rec.sterm() = sterm;
  rec.sfactor() = 1;
  rec.cterm() = t;
  const int32_t u = is_vmodel(t) ? inter(3, t) : t;
  if (u > 0) rec.coord() = data_column(u);
  ncorr = 0;

  // 2. Terms that are not variance-model functions.
  int32_t model = 0;
  int32_t order = 0;
  int32_t cls = 0;
  if (is_vmodel(t)) {
    model = inter(2, t);
    cls = inter(4, t) / 1000;
    order = inter(4, t) % 1000;
  } else if (inter(1, t) == kPedigree) {
    rec.model() = -2;
    return 0;
  } else if (inter(1, t) == kUserMatrix && inter(4, t) > 1) {
    rec.model() = -(inter(4, t) + 1);
    return 0;
  } else if (named_xfa(t)) {
    model = 31;
    order = static_cast<int32_t>(facode::faconst(t));
  } else {
    rec.model() = 0;
    return 0;
  }
  if (order == 0) order = 1;

  // 3. The default value and where the levels come from.
  double d = rstruct ? 1.0 : (workin::distbn >= 2 ? sp(0.05f) : sp(0.1f));
  if (refidx > 0) d = par.values(refidx);
  if (facode::ntr + workin::nsect > 2 || workin::varscale == 1) d = d * v * 0.5;
  const int32_t arg = is_vmodel(t) ? inter(3, t) : 0;
  if (rstruct) {
    if (arg > 0) rec.coord() = coordinate_word(arg);
  } else {
    rec.coord() = -arg;
  }

  // 4. The class and its number of variances.
  const int32_t n = rec.size();
  if (rstruct && workin::varscale < 1 && workin::nsect == 1 && cls == 1) cls = 0;
  const int32_t b = cls == 2 ? n : cls;

  // 5. Structure code, option, count, initial values and types by model.
  //    The first three slots are preset to 0.1; further slots keep what
  //    they hold (an initial value read with the term).
  //    The block has room for what fits in the vectors; a count beyond it
  //    fails below, and the writes meant for slots beyond it go nowhere.
  varpar::Staging st;
  st.blk = varpar::stage(par, std::max(par.room(), 3));
  varpar::Block& blk = st.blk;
  auto val = [&](int64_t i) -> double& { return st.val(i); };
  auto typ = [&](int64_t i) -> int32_t& { return st.type(i); };
  for (int32_t i = 1; i <= 3; ++i) val(i) = sp(0.1f);
  int32_t code = 0;
  int32_t k = 0;
  // Correlation parameters first (type R unless given), then b variances
  // (type G unless given).
  auto corr_then_var = [&](int32_t c, int32_t tc, int32_t tv) {
    k = c + b;
    for (int32_t i = 1; i <= c; ++i) typ(i) = tc;
    for (int32_t i = c + 1; i <= k; ++i) typ(i) = tv;
  };
  auto cor_values = [&](int32_t c) {
    corr_then_var(c, kTypeR, kTypeG);
    for (int32_t i = 1; i <= c; ++i) val(i) = sp(0.3f);
    for (int32_t i = c + 1; i <= k; ++i) val(i) = d;
  };
  auto all_types = [&](int32_t tc) {
    for (int32_t i = 1; i <= k; ++i) typ(i) = tc;
  };
  switch (model) {
    case 0:  // IDEN
      code = b >= 2 ? 8 : 0;
      k = b;
      for (int32_t i = 1; i <= k; ++i) val(i) = d;
      all_types(kTypeG);
      break;
    case 1:  // AR
      code = 1;
      k = std::min(order, 3) + b;
      for (int32_t i = 1; i <= std::min(order, 3); ++i) typ(i) = kTypeR;
      break;
    case 2:  // MA
      code = 2;
      k = std::min(order, 2) + b;
      for (int32_t i = 1; i <= std::min(order, 2); ++i) typ(i) = kTypeR;
      break;
    case 3:  // ARMA
      code = 3;
      k = 2 + b;
      typ(1) = typ(2) = kTypeR;
      break;
    case 4:  // CORU
      code = 5;
      cor_values(1);
      break;
    case 5:  // CORB
      code = 5;
      cor_values(n - 1);
      break;
    case 6:  // CORG
      code = 5;
      cor_values(clamp_count(tri(n - 1)));
      break;
    case 7:  // OWN
      code = 7;
      k = order + b;
      all_types(kTypeG);
      break;
    case 8:  // SAR
      code = 14;
      k = std::min(order, 2) + b;
      for (int32_t i = 1; i <= std::min(order, 2); ++i) typ(i) = kTypeR;
      break;
    case 9:  // EUC
    case 14:  // IEUC
      code = 6;
      rec.option() = 3;
      corr_then_var(1, kTypeR, kTypeG);
      break;
    case 10:  // EXP
    case 12:  // IEXP
      code = 6;
      corr_then_var(1, kTypeR, kTypeG);
      break;
    case 11:  // GAU
      code = 6;
      rec.option() = 2;
      corr_then_var(1, kTypeG, kTypeG);
      break;
    case 13:  // IGAU
      code = 6;
      rec.option() = 2;
      corr_then_var(1, kTypeR, kTypeG);
      break;
    case 15:  // SPH
    case 18:  // LIN
    case 19:  // LVR
    case 22:  // CIR
      code = 6;
      rec.option() = model == 15 ? 4 : model == 18 ? 6 : model == 19 ? 7 : 5;
      corr_then_var(std::min(order, 2), kTypeG, kTypeG);
      if (model == 15) kriging_warning("ISP");
      if (model == 22) kriging_warning("SPH");
      break;
    case 16:  // AEXP
    case 17:  // AGAU
      code = 6;
      rec.option() = model == 16 ? 1 : 2;
      corr_then_var(2, kTypeR, kTypeG);
      break;
    case 20:  // AINV
      code = -2;
      break;
    case 21:  // GIV
      code = -(order + 2);
      break;
    case 23:  // MAT
      code = 6;
      rec.option() = 9;
      corr_then_var(std::min(order, 5), kTypeMatern, kTypeMatern);
      break;
    case 24:  // DIAG
      code = 8;
      k = n;
      for (int32_t i = 1; i <= k; ++i) val(i) = sp(0.1f) * d;
      all_types(kTypeG);
      break;
    case 25:  // US
      code = 9;
      k = clamp_count(tri(n));
      usante(blk, n, datamat, d);
      break;
    case 26: {  // FA
      code = 10;
      rec.fatype() = 1;
      const int32_t q = std::min(order, n - 1);
      rec.option() = q;
      k = clamp_count(int64_t{n} * (q + 1));
      for (int32_t i = 1; i <= k; ++i)
        val(i) = i <= n ? sp(0.3f) : i <= int64_t{n} * q ? sp(0.1f) : d;
      for (int64_t i = 1; i <= std::min<int64_t>(int64_t{n} * q, k); ++i) typ(i) = kTypeR;
      break;
    }
    case 27: {  // CHOL
      code = 11;
      const int32_t q = std::min(order, n - 1);
      rec.option() = cls == 5 ? -(q + 1) : q + 1;
      k = clamp_count(tri(n));
      for (int32_t i = 1; i <= k; ++i) val(i) = std::sqrt(d) * sp(0.1f);
      if (facode::ntrt >= n) {
        for (int32_t i = 1; i <= k && i < datamat.size(); ++i) val(i) = sp(0.1f) * datamat(i);
      } else {
        for (int32_t i = 1; i <= n && tri(i) <= k; ++i)
          val(static_cast<int32_t>(tri(i))) = std::sqrt(d) * sp(0.3f);
        if (n == 2 * facode::ntrt)
          for (int32_t i = 1; i <= tri(facode::ntrt) && i < datamat.size(); ++i)
            val(i) = sp(0.1f) * datamat(i);
      }
      all_types(kTypeG);
      break;
    }
    case 28:  // ANTE
      code = 12;
      rec.option() = std::min(order, n - 1) + 1;
      k = clamp_count(tri(n));
      usante(blk, n, datamat, d);
      break;
    case 29: {  // FACV
      code = 13;
      rec.fatype() = 1;
      const int32_t q = std::min(order, n - 1);
      rec.option() = q;
      k = clamp_count(int64_t{n} * (q + 1));
      for (int32_t i = 1; i <= k; ++i)
        val(i) = i <= int64_t{n} * q ? std::sqrt(sp(0.04f) * d) : sp(0.04f) * d;
      all_types(kTypeG);
      break;
    }
    case 31: {  // XFA
      code = 15;
      rec.fatype() = 1;
      const int32_t q = std::min(std::max(order, 1), n);
      rec.option() = q;
      k = clamp_count(int64_t{n - q} * (q + 1));
      const int32_t m = n - q;
      const bool rr = name(t).substr(0, 2) == "rr";
      for (int32_t i = 1; i <= k; ++i) {
        if (i <= m) {
          val(i) = rr ? 0.0 : sp(0.04f) * d;
          if (rr) st.code(i) = 2;
          typ(i) = kTypeG;
        } else {
          val(i) = std::sqrt(sp(0.04f) * d);
          typ(i) = kTypeL;
        }
      }
      // Loadings that all start alike would stay alike: perturb them.
      if (2 * m < k)
        for (int32_t i = m + 3; i <= k; ++i)
          val(i) *= sp(0.2f) * ((i % 4) - 1.5) * ((i % 7) - 2.5);
      break;
    }
    default:  // RRNK, NRM, GRM: an identity with the class's variances
      code = 0;
      k = b;
      break;
  }
  rec.model() = code;
  if (k > par.room() || k < 0) {
    const std::string text = varpar::capacity_text(par.defined() + k, par.capacity());
    units::write_line(units::kScreen, text);
    units::write_line(units::kListing, text);
    fail(text);
    return 1;
  }

  // 6. The class's variances (type G); models whose parameters are all
  //    variances have no correlation parameters.
  bool scale_mark = false;
  const bool all_variances = model >= 24 && model <= 31 && model != 30;
  if (model != 20 && model != 21 && model != 25) {
    if (cls == 0) {
      ncorr = k;
    } else if (cls == 1) {
      ncorr = k - 1;
      scale_mark = true;
      if (k >= 1) {
        val(k) = sp(0.9f) * d;
        typ(k) = kTypeG;
      }
    } else if (!all_variances) {
      ncorr = k - n;
      for (int32_t i = std::max(k - n + 1, 1); i <= k; ++i) {
        val(i) = sp(0.1f) * d;
        typ(i) = kTypeG;
      }
    }
    if (all_variances) ncorr = 0;
    if (ncorr < 0) zkverror("Failed to form variance structure " + std::string(name(t)), errlev::kError);
  }
  rec.ncorr() = ncorr;

  // 7-8. Constraint codes, then the parameters appended.
  if (k >= 1) {
    if (n == 1 && code != 0) {
      zkverror(" " + std::string(name(t)) + " is expected to have more than 1 level", errlev::kWarning);
      zkverror("Change structure to id() or its argument to a factor", errlev::kWarning);
    }
    int32_t refcode = 1;
    if (refidx > 0) refcode = std::max(par.codes(refidx), 1);
    for (int32_t i = 1; i <= k; ++i) {
      int32_t& c = blk.code[static_cast<size_t>(i - 1)];
      if (model == 31) {
        if (c < 1) c = 1;
      } else {
        c = refcode;
      }
    }
    int32_t first = 0;
    if (append_or_fail(par, blk, k, first) != 0) return 1;
    rec.first() = first;
    rec.npar() = k;
    if (scale_mark) rec.scalep() = first + k - 1;

    // 9. The listing line.
    if (k >= 2 || t != sterm)
      units::write_line(units::kListing, " " + std::string(name(t)) + " in " +
                                             std::string(name(sterm)) + " has size " +
                                             kv::ffmt::I0(n) + ", parameters:" +
                                             kv::ffmt::I(first, 4) +
                                             kv::ffmt::I(first + k - 1, 4));
  }

  // 10. An R component with its own variances switches the residual scale.
  if (rstruct && workin::keep == 1 && workin::varscale == 0 &&
      ((ncorr > 1 && ncorr == n) || code > 7))
    workin::varscale = 2;
  return 0;
}

namespace {

bool is_plain(int32_t t) {
  const int32_t k = inter(1, t);
  return k != kVarModel && k != kPedigree && k != kUserMatrix;
}

// The field number that sorts the records on component x: from the
// argument of a variance-model term (0 without one), else from the term.
int32_t col(int32_t x) {
  if (is_vmodel(x)) return inter(3, x) > 0 ? data_column(inter(3, x)) : 0;
  if (inter(1, x) == kAt || facode::nlev(x) != 0) return data_column(x);
  return 0;
}
int32_t col_if_one_column(int32_t x) { return facode::nlev(x) == 1 ? col(x) : 0; }

// The section/row/column triple of an R structure from its E leading
// components.  Returns false when the components fit no known layout.
bool set_triple(const std::vector<int32_t>& comp, int32_t e, int32_t* tr) {
  const int32_t f = comp[0];
  const bool at = inter(1, f) == kAt;
  auto set3 = [&](int32_t a, int32_t b, int32_t c) {
    tr[0] = a;
    tr[1] = b;
    tr[2] = c;
  };
  if (at) {
    if (e == 3) {
      set3(col(f), col(comp[1]), col(comp[2]));
    } else if (e == 2) {
      const int32_t s = comp[1];
      tr[0] = col(f);
      if (inter(1, s) == kUnits) {
        // row and column kept
      } else if (is_vmodel(s)) {
        if (facode::nlev(s) != 0 && inter(3, s) > 0) tr[1] = col(s);
      } else {
        tr[1] = col(s);
      }
    } else if (e == 1) {
      tr[1] = col(f);
    } else {
      return false;
    }
    return true;
  }
  switch (e) {
    case 1:
      if (inter(1, f) == kUnits)
        set3(0, 0, 0);
      else
        tr[1] = col(f);
      return true;
    case 2:
      set3(0, col_if_one_column(f), col_if_one_column(comp[1]));
      return true;
    case 3:
      set3(col(f), col(comp[1]), col(comp[2]));
      return true;
    default:
      if (e > 3) {
        set3(0, 0, 0);
        zkverror("Assuming data is pre-sorted: " + std::string(name(f)), errlev::kNotice);
        return true;
      }
      return false;
  }
}

// A variance counted for each component that is a correlation; a component
// that carries its own variance (idv(, ar1v(, diagonal and larger models)
// marks the structure as having one.
void count_variance(int32_t& nvar, bool rstruct, int32_t code, int32_t t) {
  if (rstruct || code >= 8) {
    nvar = 99;
    return;
  }
  const std::string_view nm = name(t);
  if (nm.substr(0, 3) == "id(") {
    ++nvar;
    return;
  }
  // The class letter ends the keyword or stands before its order digits
  // (ar1v(, corbh1().
  size_t p = nm.find('(');
  if (p != std::string_view::npos)
    while (p >= 3 && nm[p - 1] >= '0' && nm[p - 1] <= '9') --p;
  if (nm.substr(0, 4) == "idv(" ||
      (p != std::string_view::npos && p >= 2 && (nm[p - 1] == 'v' || nm[p - 1] == 'h')))
    nvar = 99;
  else
    ++nvar;
}

}  // namespace

int32_t setstr(SetstrArgs& a) {
  const bool rstruct = (a.flags & newstr_flags::kR) != 0;
  a.nrec = 0;
  a.nvar = 0;
  auto record = [&](int32_t k) { return kv::StructEntry(a.table, a.first + k - 1, a.ld); };
  // A record past the table's extent would overwrite what follows it.
  auto no_room = [&]() {
    if (int64_t{a.first} + a.nrec <= a.table.size() / a.ld) return false;
    fail("Overflow structure table");
    return true;
  };

  // 1. The components: interactions are opened into their two terms.
  std::vector<int32_t> comp{a.sterm};
  for (size_t i = 0; i < comp.size();) {
    const int32_t t = comp[i];
    if (facode::nlev(t) == 0 && inter(1, t) > 0) {
      comp[i] = inter(1, t);
      comp.insert(comp.begin() + static_cast<std::ptrdiff_t>(i) + 1, inter(2, t));
      if (comp.size() > static_cast<size_t>(kMaxComponents)) {
        const std::string text = "Structure " + std::string(name(a.sterm)) + " has more than " +
                                 kv::ffmt::I0(kMaxComponents) + " components";
        zkverror(text, errlev::kError);
        fail(text);
        return 1;
      }
    } else {
      ++i;
    }
  }
  const int32_t nc = static_cast<int32_t>(comp.size());

  // 2. A G structure of plain terms is the caller's to set up.
  if (!rstruct) {
    bool special = false;
    for (int32_t t : comp) {
      const int32_t k = inter(1, t);
      special = special || k == kVarModel || named_xfa(t) || k == kUnits || k == kPedigree ||
                (k == kUserMatrix && inter(4, t) > 1);
    }
    if (!special) return 0;
  }

  // 3. The section/row/column triple of an R structure.
  if (rstruct && a.triple != nullptr) {
    int32_t e = nc;
    if (facode::ntr < facode::ntrt && nc >= 2 && facode::flevel(comp.back()) == facode::ntrt)
      --e;
    if (!set_triple(comp, e, a.triple)) zkverror("Cannot PARSE " + std::string(name(comp[0])), errlev::kError);
  }

  // 4. The records, component by component.
  int32_t mult = 1;
  auto make = [&](int32_t t) -> int32_t {
    if (no_room()) return 1;
    ++a.nrec;
    kv::StructEntry r = record(a.nrec);
    int32_t ncorr = 0;
    if (newstr(r, t, a.datamat, a.refidx, ncorr, a.sterm, a.par, a.flags) != 0) return 1;
    r.size() *= mult;
    mult = 1;
    count_variance(a.nvar, rstruct, r.model(), t);
    return 0;
  };
  for (int32_t c = 1; c <= nc; ++c) {
    const int32_t t = comp[static_cast<size_t>(c - 1)];
    const bool last = c == nc;
    if (inter(1, t) == kPedigree || inter(1, t) == kUserMatrix) {
      if (make(t) != 0) return 1;
    } else if (is_vmodel(t)) {
      if (mult > 1) {
        if (no_room()) return 1;
        ++a.nrec;
        kv::StructEntry r = record(a.nrec);
        for (int32_t* w = r.data(); w < r.data() + kv::StructEntry::kWords; ++w) *w = 0;
        r.size() = mult;
        r.option() = 1;
        r.sterm() = a.sterm;
        r.sfactor() = 1;
        r.cterm() = comp[static_cast<size_t>(c - 2)];
        mult = 1;
      }
      if (!rstruct && inter(3, t) == 0 && a.refidx >= 1 && a.refidx <= a.levels.size())
        a.levels(a.refidx) = -facode::flevel(a.sterm);
      if (make(t) != 0) return 1;
    } else if (last) {
      if (make(t) != 0) return 1;
    } else if (facode::flevel(t) == 1) {
      // a plain single-level component adds nothing
    } else if (rstruct || named_xfa(t)) {
      if (make(t) != 0) return 1;
    } else {
      const int32_t next = comp[static_cast<size_t>(c)];
      const int32_t ntr = facode::ntr;
      if (inter(1, next) == kPedigree && ntr > 1 && facode::flevel(t) == ntr) {
        // Trait record: an unstructured matrix of the traits.
        const int32_t k = static_cast<int32_t>(tri(ntr));
        varpar::Block blk = varpar::stage(a.par, k);
        for (int32_t i = 1; i <= k && i <= a.datamat.size(); ++i)
          blk.value[static_cast<size_t>(i - 1)] = sp(0.033f) * a.datamat(i);
        if (blk.code[0] < 1) std::fill(blk.code.begin(), blk.code.end(), 1);
        int32_t first = 0;
        if (no_room()) return 1;
        if (append_or_fail(a.par, blk, k, first) != 0) return 1;
        ++a.nrec;
        kv::StructEntry r = record(a.nrec);
        for (int32_t* w = r.data(); w < r.data() + kv::StructEntry::kWords; ++w) *w = 0;
        r.size() = ntr;
        r.model() = 9;
        r.npar() = k;
        r.first() = first;
        r.option() = 1;
        r.sfactor() = 1;
        r.sterm() = a.sterm;
        r.cterm() = t;
        // A covariance matrix of the traits carries the structure's variance.
        a.nvar = 99;
      } else if (is_plain(next) && facode::nlev(next) != 0 && inter(1, next) != kUnits) {
        mult *= facode::flevel(t);
      } else {
        if (make(t) != 0) return 1;
      }
    }
  }

  // 5. The structure's variance, when no component carries one.
  if (a.nrec == 0 || (a.nrec == 1 && record(1).npar() == 0) || a.nvar > a.nrec) return 0;
  const double v = a.datamat.size() >= 1 ? a.datamat(1) : 0.0;
  const double value = workin::varscale >= 1 ? sp(0.05f) * v : sp(0.1f);
  varpar::Block one = varpar::stage(a.par, 1);
  one.value[0] = value;
  one.type[0] = kTypeG;
  one.code[0] = 1;
  one.group[0] = 0;
  int32_t idx = 0;
  if (append_or_fail(a.par, one, 1, idx) != 0) return 1;
  kv::StructEntry r = record(1);
  if (!(r.npar() == 0 && r.model() == 0)) r = record(a.nrec);
  ++r.npar();
  if (r.first() == 0) r.first() = idx;
  if (r.cterm() != 0)
    zkverror("Adding Variance parameter for " + std::string(name(a.sterm)) + ";" +
                 std::string(name(r.cterm())), errlev::kWarning);
  return 0;
}
