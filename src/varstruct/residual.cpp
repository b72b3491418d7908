// The RESIDUAL statement and the R structures (see residual.h).
//
// Before: getrcov needs the term tables and the job line; setrcov the design
// rows (workin::nrow, workin::mrow) and the data (co)variance matrix;
// sortrcov the stored records.  After: the residual-term list, the section
// table, the structure records and the design-row index in the order of the
// R structures.
#include "varstruct/residual.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/blocks/alphacommon.h"
#include "foundation/blocks/facode.h"
#include "foundation/blocks/smllcm.h"
#include "foundation/blocks/workch.h"
#include "foundation/blocks/workdp.h"
#include "foundation/blocks/workin.h"
#include "foundation/blocks/worklg.h"
#include "foundation/faultcodes.h"
#include "foundation/ffmt.h"
#include "foundation/kvconst.h"
#include "foundation/messages.h"
#include "foundation/sorts.h"
#include "foundation/units.h"
#include "foundation/workspace.h"
#include "jobparse/readers.h"
#include "jobparse/readmd.h"
#include "varstruct/components.h"

namespace {

namespace units = kv::units;
namespace ffmt = kv::ffmt;

constexpr int32_t kKindFac = -5;
constexpr int32_t kKindUnits = -9;
constexpr int32_t kKindAt = -15;
constexpr int32_t kKindVarModel = -40;
constexpr int32_t kCodeP = 1;
constexpr int32_t kCodeF = 4;
constexpr int32_t kTypeV = 1;
constexpr int32_t kUS = 9;

int32_t& inter(int32_t k, int32_t t) { return facode::inter(k, t); }
std::string_view name(int32_t t) { return alphacommon::factor(std::abs(t)).trimmed(); }
bool special(int32_t t) { return inter(1, t) < 0; }

// A size that stands for m times the number of records (m >= 1), else 0.
int32_t records_multiple(int32_t size) { return size < 0 && size % 9 == 0 ? -size / 9 : 0; }

// "text" followed by the term name, 75 characters in all.
std::string padded(std::string_view text, int32_t t) {
  std::string s = std::string(text) + std::string(name(t));
  s.resize(75, ' ');
  return s;
}

}  // namespace

// ---------------------------------------------------------------------------
// getrcov

namespace {

// Puts at() terms into the order of their levels; false when a term is not
// conditioned on the same factor as the one before it.
bool order_sections(kv::IntView terms, int32_t n) {
  auto at_of = [](int32_t t) { return inter(1, std::abs(t)); };
  for (int32_t i = 1; i <= n; ++i) {
    const int32_t h = at_of(terms(i));
    if (h <= 0 || inter(1, h) != kKindAt) return false;
    if (i > 1 && inter(3, h) != inter(3, at_of(terms(i - 1)))) return false;
  }
  for (int32_t i = 2; i <= n;) {
    if (inter(4, at_of(terms(i))) < inter(4, at_of(terms(i - 1)))) {
      std::swap(terms(i), terms(i - 1));
      i = 2;
      continue;
    }
    ++i;
  }
  return true;
}

// The acceptance and mixing checks of one residual term.
void check_term(int32_t f) {
  const int32_t h = inter(1, f);
  const int32_t t = inter(2, f);
  if (workin::nspat == 1 && (h == kKindUnits || h == kKindVarModel)) return;
  if (facode::nlev(f) > 0) {
    if (facode::flevel(f) == workin::mrow || facode::ntrt > 1) return;
    zkverror(padded("Unacceptable RESIDUAL term ", f), errlev::kError);
  } else if (facode::ntrt > 1) {
    return;
  }
  bool pass = false;
  if (h >= 0) {
    const bool at = h > 0 && inter(1, h) == kKindAt;
    if (at)
      pass = workin::nspat == 1 ? (inter(1, t) == kKindUnits || inter(1, t) == kKindVarModel)
                                : facode::nlev(t) <= 0;
    else
      pass = workin::nspat == 2;
  }
  if (pass) return;
  zkverror("You may not mix 1-way and 2-way R structures.", errlev::kError);
  zkverror(std::string(name(f)) + " not permitted", errlev::kError);
}

}  // namespace

void getrcov(kv::IntView list) {
  kv::JobLine& line = alphacommon::line;
  // 1. A statement after the R structures exist is ignored.
  if (workdp::rcov == workdp::kyxz) list(1) = 1;
  const int32_t used = list(1);
  if (workdp::rcov + (used + 1) / 2 < workdp::kyxz) {
    units::write_line(units::kListing,
                      " Warning: This RESIDUAL statement: " + std::string(line.trimmed()));
    units::write_line(units::kListing,
                      std::string(10, ' ') + "is ignored because the R structure is already defined.");
    return;
  }

  // 2. Scale qualifiers; !GAM is tested last and wins.
  if (aioptions::option("!FIX!fix", 4, 1) != 0) workin::varscale = 1;
  if (aioptions::option("!SIG!sig", 4, 1) != 0) workin::varscale = 1;
  if (aioptions::option("!S2=!s2=", 4, 1) != 0) workin::varscale = 1;
  if (aioptions::option("!VAR!var", 4, 1) != 0) workin::varscale = 1;
  if (aioptions::option("!GAM!gam", 4, 1) > 0) workin::varscale = -1;

  // 3. "=" (unless part of a qualifier) and "~".
  if (const int32_t p = line.index("="); p > 0 && !(p > 1 && line[p - 1] == '!')) line[p] = ' ';
  if (const int32_t p = line.index("~"); p > 0) line[p] = ' ';

  // 4. The terms.
  const int32_t L = used;
  int32_t n = 0;
  std::vector<int32_t> sm(kv::kMaxFactors, 0);
  int32_t unit = workin::infile;
  const kv::IntView terms = list.sub(L + 2);
  if (readmd(unit, terms, n, kv::IntView(smllcm::noeff.data(), kv::kMaxFactors),
             kv::IntView(sm.data(), kv::kMaxFactors), true, worklg::debug2, workin::dvmdlu) != 0) {
    workin::ifault = 1;
    workch::errtxt = " Error: Failed to parse RESIDUAL line. ";
    return;
  }
  list(L + 1) = n;
  if (n < 1) {
    workin::ifault = 1;
    workch::errtxt = " Error: Failed to parse RESIDUAL line. ";
    return;
  }

  // 5. Scale modes from the first term's model.
  workin::nspat = 2;
  const std::string first = alphacommon::factor(std::abs(terms(1))).str();
  auto has = [&](const char* s) { return first.find(s) != std::string::npos; };
  const bool sep = has("h(") || has("us(") || has("diag(");
  if (n == 1) {
    if (has("v(") && workin::varscale < 1) {
      zkverror("Specify !SIGMAP to allow the Sigma parameterization", errlev::kNotice);
    } else if (sep && workin::varscale == -1) {
      units::write_line(units::kListing,
                        " Notice: Gamma Scale cannot be used when there are multiple error "
                        "variances.");
      workin::varscale = 1;
    }
  } else if (sep || has("v(")) {
    workin::varscale = 1;
  }

  // 6. One-way or two-way; at() sections put in level order.
  const int32_t h = std::abs(terms(1));
  if (facode::ntrt == 1 && (facode::nlev(h) > 0 || special(h))) {
    workin::nspat = 1;
  } else if (facode::nlev(h) <= 0 && inter(1, h) > 0 && inter(1, inter(1, h)) == kKindAt) {
    if (!order_sections(terms, n))
      units::write_line(units::kListing, " Notice: Failed to verify order of sections");
    const int32_t t = inter(2, std::abs(terms(1)));
    if (t > 0 && special(t)) workin::nspat = 1;
  }

  // 7. Each term: group numbers, acceptance and mixing.
  for (int32_t i = 1; i <= n; ++i) {
    const int32_t f = std::abs(terms(i));
    if (facode::debug)
      units::write_line(workin::dvmdlu, ffmt::I(i, 4) + " " + ffmt::A(alphacommon::factor(f).str(), 32) +
                                            ffmt::I(smllcm::noeff(i), 4));
    if (smllcm::noeff(i) > 0) terms(i) = -f;
    check_term(f);
  }

  // 8. Counts and the end of the list.
  workin::nsect = n;
  list(1) = L + n + 1;
  workdp::kyxz = workdp::rcov + (list(1) + 1) / 2;
}

// ---------------------------------------------------------------------------
// setrcov

namespace {

// Sizes that depend on the number of records: fac( terms, the units term
// (or the variance model applied to it) and the interactions built on it.
void record_sizes() {
  const int32_t mrow = workin::mrow;
  const int32_t nf = facode::nfact;
  for (int32_t t = nf; t >= 1; --t) {
    if (facode::flevel(t) == kKindFac && inter(1, t) == kKindFac) {
      for (int32_t u = t; u <= nf; ++u)
        if (facode::flevel(u) == kKindFac) facode::flevel(u) = mrow;
      continue;
    }
    if (facode::flevel(t) != kKindUnits ||
        (inter(1, t) != kKindUnits && inter(1, t) != kKindVarModel))
      continue;
    facode::flevel(t) = mrow;
    if (inter(1, t) == kKindVarModel && inter(3, t) > 0) facode::flevel(inter(3, t)) = mrow;
    for (int32_t u = t + 1; u <= nf; ++u) {
      if (records_multiple(facode::flevel(u)) == 0 || inter(1, u) <= 0) continue;
      if (inter(1, u) == t) {
        inter(3, u) = mrow;
      } else if (inter(2, u) == t) {
        inter(4, u) = mrow;
      } else if (const int32_t m = records_multiple(inter(3, u)); m > 0) {
        inter(3, u) = m * mrow;
      } else if (const int32_t m2 = records_multiple(inter(4, u)); m2 > 0) {
        inter(4, u) = m2 * mrow;
      }
      facode::flevel(u) = inter(3, u) * inter(4, u);
      for (int32_t v = u + 1; v <= nf; ++v)
        if (inter(1, v) == kKindVarModel && inter(3, v) == u) facode::flevel(v) = facode::flevel(u);
    }
    return;
  }
}

// A distance model on a plain coordinate field (iexp(x), x a variate rather
// than fac(x)) has one point per record, as the units term has one level
// per record: as the whole of a single-section, single-trait residual it
// takes the number of records, and the structure set-up reads each record's
// point from the field (a repeated value is a repeated point).  The field's
// own size (1) stands for no levels and is left alone.
bool distance_model(int32_t model) { return (model >= 9 && model <= 19) || model == 22 || model == 23; }

void coordinate_sizes(kv::IntView list) {
  if (workin::nsect != 1 || facode::ntrt != 1) return;
  const int32_t t = std::abs(list(3));
  if (inter(1, t) != kKindVarModel || !distance_model(inter(2, t))) return;
  const int32_t a = inter(3, t);
  if (a < 1 || special(a) || facode::nlev(a) != 1 || facode::flevel(a) != 1) return;
  facode::flevel(t) = workin::mrow;
}

// The name of the data field whose field number the triple holds.
std::string field_name(int32_t col) {
  for (int32_t t = 1; t <= facode::nfact; ++t)
    if (inter(1, t) >= 0 && facode::nlev(t) > 0 && inter(3, t) + 1 == col)
      return std::string(name(t));
  return ffmt::I0(col);
}

// Section, row and column factors of a term checked against the global ones.
void agree(int32_t term_factor, int32_t global, const char* what) {
  if (term_factor == 0 || term_factor == global) return;
  zkverror(std::string(what) + " confusion: " + field_name(global) + " != " +
               field_name(term_factor), errlev::kError);
}

// The data records the design kept: fewer than were read when !MVREMOVE
// dropped records with missing values in design variables.
int32_t records_kept() {
  const int32_t traits = std::max(facode::ntrt, 1);
  if (workin::mvinclude >= 0 || workin::nrow % traits != 0) return workin::mrow;
  return std::min(workin::mrow, workin::nrow / traits);
}

int32_t failed(const std::string& text) {
  workin::ifault = 1;
  if (!text.empty()) workch::errtxt = text;
  return 1;
}

}  // namespace

int32_t setrcov(SetrcovArgs& a) {
  const varpar::Vectors& par = a.par;
  auto rec = [&](int32_t k) { return kv::StructEntry(a.table, k, a.ld); };
  a.total = 0;
  std::array<int32_t, 3> triple{0, 0, 0};

  record_sizes();
  coordinate_sizes(a.list);

  for (int32_t k = 1; k <= workin::nsect; ++k) {
    const int32_t sterm = std::abs(a.list(k + 2));
    // 1-2. The section's variance parameter and its fields.
    const double init = workin::nsect == 1 || workin::distbn > 1
                            ? 1.0
                            : kv::sp(0.35f) * (a.datamat.size() >= 1 ? a.datamat(1) : 0.0);
    // Under the sigma scale the section variance is held at the dispersion
    // and the structures carry the scale, so it is fixed only once setstr
    // has made them: the structures' parameters take their constraint code
    // from it, and a fixed code there would leave nothing to estimate.
    const bool sigma = workin::varscale == 1;
    const int32_t l = varpar::append_one(par, sigma ? workdp::ovdisp : init, kCodeP, kTypeV);
    if (l == 0) return failed(varpar::capacity_text(par.defined() + 1, par.capacity()));
    rsect::size(a.sections, k) = workin::nrow;
    rsect::var(a.sections, k) = l;
    rsect::first(a.sections, k) = (k - 1) * workin::nspat + 1;

    // 3. The structure records.
    SetstrArgs s;
    s.table = a.table;
    s.first = rsect::first(a.sections, k);
    s.ld = a.ld;
    s.par = par;
    s.datamat = a.datamat;
    s.sterm = sterm;
    s.flags = newstr_flags::kR;
    s.triple = triple.data();
    s.refidx = l;
    if (setstr(s) != 0) return failed("");
    if (sigma) par.codes(l) = kCodeF;
    const int32_t first = s.first;

    // 4. Multinomial: weights, then the US matrix of the categories.
    if (workin::distbn == 9) {
      rec(first).model() = -1;
      const kv::StructEntry us = rec(first + 1);
      if (s.nrec < 2 || us.model() != kUS) {
        zkverror("For multinomial write \"residual units.mthr(Trait)\"", errlev::kError);
      } else {
        for (int32_t i = us.first(); i < us.first() + us.npar(); ++i) par.values(i) = 0.0;
      }
    }

    // 5-6. Components and factors: section 1 sets them, the others agree.
    if (k == 1) {
      workin::nspat = s.nrec;
      auto take = [](int32_t& global, int32_t v) {
        if (global == 0) global = v;
      };
      if (s.nrec < 3) {
        take(workin::section, triple[0]);
        take(workin::rowfac, triple[1]);
        take(workin::colfac, triple[2]);
      } else if (s.nrec == 3) {
        if (workin::nsect == 1 && facode::ntrt > 1) {
          take(workin::rowfac, triple[0]);
          take(workin::colfac, triple[1]);
        } else {
          take(workin::section, triple[0]);
          take(workin::rowfac, triple[1]);
          take(workin::colfac, triple[2]);
        }
      }
    } else if (s.nrec != workin::nspat) {
      zkverror(padded("R structures inconsistent: ", sterm), errlev::kError);
    }
    for (int32_t i = 0; i < 3; ++i) {
      int32_t& global = i == 0 ? workin::section : i == 1 ? workin::rowfac : workin::colfac;
      if (triple[size_t(i)] == 0) triple[size_t(i)] = global;
      agree(triple[size_t(i)], global, i == 0 ? "!SECTION" : i == 1 ? "!ROWFAC" : "!COLFAC");
    }

    // 7. Size and the listing of the new parameters.
    rsect::size(a.sections, k) = facode::flevel(sterm);
    if (const int32_t kept = records_kept(); kept != workin::mrow && workin::nsect == 1) {
      // Records dropped for missing values in the design (!MVREMOVE): the
      // units of the residual are the records kept.
      int64_t size = 1;
      for (int32_t r = first; r < first + s.nrec; ++r) {
        const kv::StructEntry e = rec(r);
        const int32_t c = e.cterm();
        if (c >= 1 && c <= facode::nfact && inter(1, c) == kKindUnits && e.size() == workin::mrow) e.size() = kept;
        size *= e.size();
      }
      rsect::size(a.sections, k) = static_cast<int32_t>(size);
    }
    a.total += rsect::size(a.sections, k);
    if (par.defined() > l)
      units::write_line(units::kListing, "  " + ffmt::A(alphacommon::factor(sterm).str(), 32) +
                                             " [" + ffmt::I(l, 3) + ":" +
                                             ffmt::I(par.defined(), 3) + "] initialized.");
  }

  // Sigma parameterization with rescaled starting values.
  if (workin::varscale == 2) {
    workin::varscale = 1;
    par.codes(rsect::var(a.sections, 1)) = kCodeF;
    if (workin::nspat == 2) {
      const kv::StructEntry c = rec(rsect::first(a.sections, 1) + 1);
      if (c.model() >= 8 && c.npar() >= 1 && par.values(c.first()) == 1.0) {
        const double v = a.datamat.size() >= 1 ? a.datamat(1) : 0.0;
        for (int32_t i = 0; i < c.npar(); ++i) {
          double& g = par.values(c.first() + i);
          if (c.size() == facode::ntrt && c.model() == kUS)
            g = kv::sp(0.35f) * (i + 1 <= a.datamat.size() ? a.datamat(i + 1) : 0.0);
          else
            g *= kv::sp(0.35f) * v;
        }
      }
    }
  }
  return 0;
}

// ---------------------------------------------------------------------------
// sortrcov

namespace {

// The factors are field numbers (as the data-line qualifiers and setstr
// give them); field j is element j of the record.
int32_t code_of(const std::vector<double>& buf, int32_t factor) {
  const size_t j = static_cast<size_t>(factor - 1);
  return factor >= 1 && j < buf.size() ? static_cast<int32_t>(std::trunc(buf[j])) : 0;
}

struct Walk {
  const double* keys;  // four per record, in record order
  kv::IntView order;   // record order
  double key(int32_t i, int32_t c) const {
    return keys[static_cast<size_t>(std::abs(order(i)) - 1) * 4 + static_cast<size_t>(c - 1)];
  }
  int32_t sect(int32_t i) const { return static_cast<int32_t>(key(i, 1)); }
  int32_t row(int32_t i) const { return static_cast<int32_t>(key(i, 2)); }
  int32_t col(int32_t i) const { return static_cast<int32_t>(key(i, 3)); }
};

// A dimension shorter than declared: a correlation model with a parameter
// per level keeps only the parameters of the levels present.
void shorten(kv::StructEntry r, int32_t size, const varpar::Vectors& par) {
  if (size >= r.size() || r.model() >= 8 || r.npar() < r.size()) return;
  const int32_t drop = r.size() - size;
  for (int32_t i = r.first() + r.npar() - drop; i < r.first() + r.npar(); ++i)
    if (i >= 1 && i <= par.capacity()) par.values(i) = 0.0;
  r.npar() -= drop;
}

void layout_error(int32_t k, const Walk& w, int32_t from, int32_t to) {
  units::write_line(units::kListing, " Layout error in Section " + ffmt::I0(k));
  std::string s;
  int32_t n = 0;
  for (int32_t i = from; i <= to; ++i) {
    s += ffmt::I(w.row(i), 5) + ffmt::I(w.col(i), 4);
    if (++n == 8) {
      units::write_line(units::kListing, s);
      s.clear();
      n = 0;
    }
  }
  if (!s.empty()) units::write_line(units::kListing, s);
}

// "!IDLIM": a dimension of at most idlev levels fixes the first parameter.
void idlim(kv::StructEntry r, int32_t size, const varpar::Vectors& par) {
  if (facode::ntr != 1 || size > workin::idlev || r.model() == 0 || r.npar() < 1) return;
  par.codes(r.first()) = kCodeF;
  zkvcormsg("Short spatial dimension structure parameter fixed (!IDLIM)", 1);
}

}  // namespace

int32_t sortrcov(SortrcovArgs& a) {
  const int32_t mrow = workin::mrow;
  const int32_t ntrt = std::max(facode::ntrt, 1);
  auto rec = [&](int32_t k) { return kv::StructEntry(a.table, k, a.ld); };

  // 1. Orders that cannot be checked.
  if (workin::nrow != mrow * facode::ntrt) {
    zkverror("Data is assumed presorted to match R structure", errlev::kNotice);
    return 0;
  }
  if (workin::section == 0 && (workin::rowfac == 0 || workin::colfac == 0)) return 0;
  if (workin::idlev == 0) workin::idlev = 1;
  if (mrow < 1) return 0;

  // Work words: the keys, then the record order (two per word).
  kv::WorkspaceLayout lay(a.work.size());
  int64_t keys_at = 0, order_at = 0;
  if (lay.take_bottom(int64_t{4} * mrow, keys_at) != 0 ||
      lay.take_bottom((int64_t{mrow} + 1) / 2, order_at) != 0)
    return kv::kInsufficientWorkspace;
  double* keys = a.work.data() + (keys_at - 1);
  const kv::IntView order(reinterpret_cast<int32_t*>(a.work.data() + (order_at - 1)), mrow,
                          "record order");

  // 2. Keys: section, row, column, then the composite.
  std::vector<double> buf(static_cast<size_t>(std::max(a.buffer_words, 1)), 0.0);
  int32_t rmax = 1, cmax = 1;
  for (int32_t r = 1; r <= mrow; ++r) {
    a.fetch(r, kv::RealView(buf.data(), static_cast<int64_t>(buf.size())));
    double* k = keys + static_cast<size_t>(r - 1) * 4;
    k[0] = workin::section != 0 ? code_of(buf, workin::section) : 1;
    k[1] = code_of(buf, workin::rowfac);
    k[2] = code_of(buf, workin::colfac);
    rmax = std::max(rmax, static_cast<int32_t>(k[1]));
    cmax = std::max(cmax, static_cast<int32_t>(k[2]));
  }
  for (int32_t r = 1; r <= mrow; ++r) {
    double* k = keys + static_cast<size_t>(r - 1) * 4;
    k[3] = rmax * k[0] + k[1] + (k[2] + static_cast<double>(r) / mrow) / cmax;
  }
  sortd3(mrow, 4, 4, keys, order.data());

  // 3. The sections in turn.
  const Walk w{keys, order};
  int32_t pos = 0;
  bool failed = false;
  bool ended = false;
  for (int32_t k = 1; k <= workin::nsect && !failed && !ended; ++k) {
    const int32_t first = rsect::first(a.sections, k);
    if (workin::nspat == 1) {
      kv::StructEntry r = rec(first);
      if (workin::rowfac == 0 && mrow - pos <= 1) {
        zkverror("Data does not have " + ffmt::I(workin::nsect, 4) + " sections", errlev::kNotice);
        workin::nsect = k - 1;
        ended = true;
        break;
      }
      // The run of the section's code (sorted, so its end is found by bisection).
      const int32_t code = w.sect(pos + 1);
      int32_t lo = pos + 1, hi = mrow;
      while (lo < hi) {
        const int32_t mid = lo + (hi - lo + 1) / 2;
        if (w.sect(mid) == code)
          lo = mid;
        else
          hi = mid - 1;
      }
      const int32_t size = lo - pos;
      if (workin::rowfac == 0) shorten(r, size, a.par);
      r.size() = size;
      rsect::size(a.sections, k) = size;
      pos += size;
      continue;
    }
    if (workin::nspat == 2) {
      kv::StructEntry R = rec(first);
      kv::StructEntry C = rec(first + 1);
      // 1-2. Columns: the run of one row with rising column codes.
      int32_t ncol = 1;
      while (pos + ncol < mrow && w.sect(pos + ncol + 1) == w.sect(pos + 1) &&
             w.row(pos + ncol + 1) == w.row(pos + 1) && w.col(pos + ncol + 1) > w.col(pos + ncol))
        ++ncol;
      shorten(C, ncol, a.par);
      if (facode::ntrt == 1) C.size() = ncol;
      // 3-4. Rows: the records of the section, in whole rows.
      int32_t run = 1;
      while (pos + run < mrow && w.sect(pos + run + 1) == w.sect(pos + 1)) ++run;
      const int32_t nrows = run / ncol;
      if (run % ncol != 0) {
        layout_error(k, w, pos + 1, pos + run);
        failed = true;
        break;
      }
      shorten(R, nrows, a.par);
      R.size() = nrows;
      // 5. The grid, from the last row back.
      const int32_t lastcol = w.col(pos + ncol);
      for (int32_t j = nrows; j >= 1 && !failed; --j) {
        const int32_t s = pos + (j - 1) * ncol + 1, e = pos + j * ncol;
        if (w.col(e) != lastcol || w.row(e) != w.row(s)) {
          layout_error(k, w, pos + 1, e);
          failed = true;
        }
      }
      if (failed) break;
      // 6-7. !IDLIM and the listing.
      idlim(R, nrows, a.par);
      idlim(C, C.size(), a.par);
      units::write_line(units::kListing, " Sorting Section" + ffmt::I(k, 3) + ":" +
                                             ffmt::I(R.size(), 7) + " rows by" +
                                             ffmt::I(C.size(), 4) + " columns");
      rsect::size(a.sections, k) = R.size() * C.size();
    } else if (workin::nspat == 3) {
      rsect::size(a.sections, k) = rec(first).size() * rec(first + 1).size() * rec(first + 2).size();
    }
    pos += rsect::size(a.sections, k) / ntrt;
    if (pos > mrow) {
      failed = true;
      break;
    }
    if (pos == mrow && k < workin::nsect) {
      // Sections without data: their parameters are given up.
      zkverror("Fewer sections of data than expected", errlev::kWarning);
      for (int32_t j = k + 1; j <= workin::nsect; ++j) {
        for (int32_t q = 0; q < workin::nspat; ++q) {
          kv::StructEntry r = rec(rsect::first(a.sections, j) + q);
          for (int32_t i = r.first(); i < r.first() + r.npar(); ++i)
            if (i >= 1 && i <= a.par.capacity()) a.par.values(i) = kv::kMissing;
          for (int32_t f = 1; f <= 5; ++f) r.data()[f] = 0;
        }
        a.par.values(rsect::var(a.sections, j)) = kv::kMissing;
      }
      workin::nsect = k;
      ended = true;
    }
  }

  // 4. Records that do not match the sections: the rows keep their order.
  if (failed || (!ended && pos != mrow)) {
    int64_t sum = 0;
    for (int32_t k = 1; k <= workin::nsect; ++k) sum += rsect::size(a.sections, k);
    zkverror("R structures do not match records in data.", errlev::kError);
    std::string s = " Total Records defined: " + ffmt::I0(sum) + ";  Records in data: " +
                    ffmt::I0(mrow);
    for (int32_t k = 1; k <= std::min(workin::nsect, 400); ++k) {
      if ((k - 1) % 10 == 0) {
        units::write_line(units::kListing, s);
        s.clear();
      }
      s += ffmt::I(rsect::size(a.sections, k), 7);
    }
    units::write_line(units::kListing, s);
    if (workin::nspat == 2) zkverror("Spatial Layout is not rectangular grid", errlev::kError);
    return 0;
  }

  // 5. The design-row index in record order, block by block, cycle by cycle.
  std::vector<int32_t> saved(static_cast<size_t>(facode::ntrt));
  auto block = [&](int32_t i) { return &a.rows((int64_t{i} - 1) * facode::ntrt + 1); };
  for (int32_t s = 1; s <= mrow; ++s) {
    if (order(s) < 0) continue;
    if (order(s) == s) {
      order(s) = -s;
      continue;
    }
    std::copy(block(s), block(s) + facode::ntrt, saved.begin());
    int32_t j = s;
    for (;;) {
      const int32_t src = order(j);
      order(j) = -src;
      if (src == s) {
        std::copy(saved.begin(), saved.end(), block(j));
        break;
      }
      std::copy(block(src), block(src) + facode::ntrt, block(j));
      j = src;
    }
  }
  if (workdp::kwtskey >= 2)
    for (int32_t i = 1; i <= std::min<int64_t>(mrow, a.order.size()); ++i)
      a.order(i) = std::abs(order(i));
  return 0;
}

// ---------------------------------------------------------------------------
// prarar

void prarar(kv::IntView table, int32_t first, int32_t k, int32_t var, const varpar::Vectors& par,
            int32_t ld) {
  const kv::StructEntry R(table, first, ld);
  const kv::StructEntry C(table, first + 1, ld);
  const bool plain = R.npar() <= 1 && C.npar() <= 1;
  auto value = [&](const kv::StructEntry& e) {
    return plain && e.npar() == 1 ? par.values(e.first()) : 1.0;
  };
  auto code = [](const kv::StructEntry& e) {
    const int32_t i = e.model() + 113;
    return i >= 1 && i <= 128 ? std::string(workch::smodel(i).sub(1, 2)) : std::string("  ");
  };
  units::write_line(units::kListing,
                    " Section" + ffmt::I(k, 4) + "[" + ffmt::I(R.size(), 6) + " x" +
                        ffmt::I(C.size(), 4) + "] " + code(R) + "(" + ffmt::G(value(R), 12, 5) +
                        ") x " + code(C) + "(" + ffmt::G(value(C), 12, 5) + ")  Variance " +
                        ffmt::G(par.values(var), 12, 5));
}
