// The iteration's model layout for tests and benchmarks; see itfix.h.
#include "support/itfix.h"

#include <algorithm>
#include <cmath>
#include <random>
#include <utility>
#include <vector>

#include "foundation/kvconst.h"
#include "foundation/modelcodes.h"
#include "foundation/optslots.h"
#include "foundation/packed.h"
#include "foundation/units.h"

namespace itfix {

using kvref::Component;
using kvref::Mat;
using Kind = Component::Kind;

// Returns the parameter's number counted from 1, which components, term codes and sections hold.
// The three arrays grow together, so that one number finds the value, type and code.
int32_t Builder::add_param(double value, int32_t type, int32_t code) {
  gammas.push_back(value);
  types.push_back(type);
  codes.push_back(code);
  return int32_t(gammas.size());
}

// Numbers count from 1, so 0 is free to mean that no component has been entered yet, as from_model
// uses it.
int32_t Builder::add_comp(const Comp& c) {
  comps.push_back(c);
  return int32_t(comps.size());
}

// The number counts from 1, because a component names its record by a negative model number:
// record 2 is model -2, and 0 could not carry a sign.
int32_t Builder::add_record(Record r) {
  records.push_back(std::move(r));
  return int32_t(records.size());
}

// Fills the fixture's own arrays from the builder first, then points the views of `a` at them. The
// views hold raw addresses, so no array may grow once its view is made.
Fixture::Fixture(const Builder& b, int64_t lxwords) {
  const int32_t nrow = int32_t(b.y.size()), neq = b.neq, np = int32_t(b.gammas.size());
  const int32_t nterms = int32_t(b.term_eqs.size()), ns = int32_t(b.comps.size());
  // Design rows: the response entry first, the store ends with equation 0.
  for (int32_t r = 0; r < nrow; ++r) {
    // Offset, counted from 0, of the row's first entry, taken before the response is stored. Rows
    // have no stored length: the next row's equation 1, or the closing 0, marks the end.
    key.push_back(int64_t(coef.size()));
    coef.push_back(b.y[size_t(r)]);
    eqn.push_back(1);
    for (const auto& [e, v] : b.rows[size_t(r)]) {
      coef.push_back(v);
      eqn.push_back(e);
    }
  }
  coef.push_back(0.0);
  eqn.push_back(0);

  // Relationship records at the start of the workspace: a header word, the
  // values, then (kind 7) the row starts and columns as integers.
  int64_t words = 1;
  // An upper bound on the words the loop below uses. Two 32-bit integers share a word, so their
  // count is halved and rounded up: 3 values with 2 row starts and 3 columns count 2 + 3 + 3 + 1 =
  // 9 words, of which 8 are used.
  for (const auto& r : b.records) words += 2 + int64_t(r.vals.size()) + (int64_t(r.ptr.size() + r.cols.size()) + 1) / 2 + 1;
  int64_t maxq = 1;
  for (const Comp& c : b.comps) maxq = std::max<int64_t>(maxq, c.size);
  // Without a requested size, the work area grows with the equations, the records and the square
  // of the largest component. The order is capped at 2000 there, which holds that part to 16
  // million words.
  lx = lxwords > 0 ? lxwords
                   : 400000 + 220 * int64_t(neq) + 40 * int64_t(nrow) +
                                 4 * std::min<int64_t>(maxq, 2000) * std::min<int64_t>(maxq, 2000);
  // First word, counted from 1, of the builder's spare words, which lie between the records and
  // the work area.
  spare_at = words + 1;
  words += b.spare;
  lxbase = words + 1;
  x.assign(size_t(words + lx), 0.0);
  int64_t next = 1;
  for (size_t k = 0; k < b.records.size(); ++k) {
    const auto& r = b.records[k];
    kv::ExtRecord rec(lcainv, int64_t(k) + 1);
    rec.size() = r.n;
    rec.form() = r.form;
    rec.groupsdf() = r.groups;
    x[size_t(next - 1)] = kv::kMissing;  // header: log-determinant not yet known
    // The values start one word after the header, so the header is found at first() - 1.
    rec.first() = next + 1;
    for (size_t i = 0; i < r.vals.size(); ++i) x[size_t(next + i)] = r.vals[i];
    next += 1 + int64_t(r.vals.size());
    if (r.form == 7) {
      int32_t* xi = reinterpret_cast<int32_t*>(x.data());
      // Position among the 32-bit integers, counted from 1, of the first half of word `next`: word
      // 5 starts at integer 9.
      rec.index() = 2 * (next - 1) + 1;
      int64_t ip = rec.index();
      for (int32_t p : r.ptr) xi[ip++ - 1] = p;
      for (int32_t c : r.cols) xi[ip++ - 1] = c;
      // Rounds up to whole words and leaves one more, so that the next record's header shares no
      // word with these integers.
      next += (int64_t(r.ptr.size() + r.cols.size()) + 1) / 2 + 1;
    }
  }

  // Tables.
  struc.assign(size_t(16 * std::max(ns, 1)), 0);
  for (int32_t s = 1; s <= ns; ++s) {
    const Comp& c = b.comps[size_t(s - 1)];
    kv::StructEntry e(kv::IntView(struc.data(), int64_t(struc.size())), s);
    e.size() = c.size;
    e.model() = c.model;
    e.first() = c.first;
    e.npar() = c.npar;
    e.option() = c.option;
    e.scalep() = c.scalep;
    e.sfactor() = 1;
  }
  rlevel = b.term_eqs;
  tyfact = b.term_code;
  levels = b.term_levels;
  submds.assign(size_t(nterms), 0);
  termsect.assign(size_t(nterms), 0);
  noeff.assign(size_t(nterms), 0);
  yssqu.assign(size_t(nterms), 0.0);
  // Three integers a section: its number of records, its parameter and its first component. The
  // number of sections is later taken as a third of the length. Sections given by the builder
  // replace this single one.
  sections = {nrow, b.section_param, b.section_first};
  if (!b.sections.empty()) {
    sections.clear();
    for (const auto& sec : b.sections) sections.insert(sections.end(), sec.begin(), sec.end());
  }
  gammas = b.gammas;
  prvgam = b.gammas;
  tgamma = b.types;
  rgmstr = b.codes;
  phandles.assign(size_t(6 * std::max(np, 1)), 0);
  chandles.assign(size_t(6 * std::max(ns, 1)), 0);
  ordwork.assign(size_t(2 * neq + 1), -1);
  rowptr.assign(size_t(neq + 1), 0);
  sol.assign(size_t(2 * neq), 0.0);
  pev.assign(size_t(neq), 0.0);
  res.assign(size_t(std::max(nrow, 1)), 0.0);
  // Room for one triangle of an np by np matrix, and one element more: 11 for 4 parameters.
  ai.assign(size_t(np * (np + 1) / 2 + 1), 0.0);

  aiopt.fill(0);
  // The slot constants count from 1, the array from 0.
  aiopt[optslot::kOrderMethod - 1] = 1;
  aiopt[optslot::kUnit - 1] = kv::units::kScreen;
  aiopt[optslot::kThreads - 1] = 1;
  aiopt[optslot::kTolerance2 - 1] = 1;
  aiopt[optslot::kSlices - 1] = 0;

  a.eqs.neq = neq;
  a.eqs.nrow = nrow;
  a.eqs.neqd = b.neqd;
  a.eqs.coef = kv::RealView(coef.data(), int64_t(coef.size()), "coef");
  a.eqs.eqn = kv::IntView(eqn.data(), int64_t(eqn.size()), "eqn");
  a.eqs.key = kv::Int64View(key.data(), int64_t(key.size()), "key");
  a.eqs.ordwork = kv::Int64View(ordwork.data(), int64_t(ordwork.size()), "order work");
  a.eqs.rowptr = kv::Int64View(rowptr.data(), int64_t(rowptr.size()), "row pointers");
  a.terms.nfactp = nterms;
  a.terms.rlevel = kv::IntView(rlevel.data(), nterms, "rlevel");
  a.terms.tyfact = kv::IntView(tyfact.data(), nterms, "tyfact");
  a.terms.submds = kv::IntView(submds.data(), nterms, "submds");
  a.terms.termsect = kv::IntView(termsect.data(), nterms, "termsect");
  a.terms.levels = kv::IntView(levels.data(), nterms, "levels");
  a.terms.noeff = kv::IntView(noeff.data(), nterms, "noeff");
  a.terms.yssqu = kv::RealView(yssqu.data(), nterms, "yssqu");
  a.structs.nspat = b.nspat;
  a.structs.nsect = int32_t(sections.size() / 3);
  a.structs.sections = kv::IntView(sections.data(), int64_t(sections.size()), "sections");
  a.structs.ntr = b.ntr;
  a.structs.nainv = int32_t(b.records.size());
  a.structs.lcainv = &lcainv;
  a.x = kv::RealView(x.data(), int64_t(x.size()), "x");
  // The same storage as `x`, seen as 32-bit integers, two to a word; the row starts and columns of
  // the kind 7 records are read through it.
  a.xi = kv::IntView(reinterpret_cast<int32_t*>(x.data()), 2 * int64_t(x.size()), "x ints");
  a.lxbase = lxbase;
  a.structs.nstruc = ns;
  a.structs.struc = kv::IntView(struc.data(), int64_t(struc.size()), "struc");
  a.structs.phandles = kv::Int64View(phandles.data(), int64_t(phandles.size()), "phandles");
  a.structs.chandles = kv::Int64View(chandles.data(), int64_t(chandles.size()), "chandles");
  a.params.ngamma = np;
  a.params.gammas = kv::RealView(gammas.data(), np, "gammas");
  a.params.prvgam = kv::RealView(prvgam.data(), np, "prvgam");
  a.params.tgamma = kv::IntView(tgamma.data(), np, "tgamma");
  a.params.rgmstr = kv::IntView(rgmstr.data(), np, "rgmstr");
  a.results.sol = kv::RealView(sol.data(), int64_t(sol.size()), "sol");
  a.results.pev = kv::RealView(pev.data(), neq, "pev");
  a.results.res = kv::RealView(res.data(), int64_t(res.size()), "res");
  a.results.ai = kv::RealView(ai.data(), int64_t(ai.size()), "ai");
  a.lx = lx;
  // The work area is the tail of `x`, not storage of its own, and `w64` below sees the same words
  // as 64-bit integers. A value must be read back through the view that wrote it.
  a.w = a.x.sub(lxbase, lx);
  a.w64 = kv::Int64View(reinterpret_cast<int64_t*>(a.w.data()), lx, "W64");
  a.aiopt = kv::Int64View(aiopt.data(), 80, "aiopt");
  a.optvec = kv::RealView(optvec.data(), 20, "optvec");
  a.ladr = kv::Int64View(ladr.data(), 10, "ladr");
}

// Finds the equation area that a pass left at the start of the work area. Call it only after run:
// the size comes from the last row pointer, which is 0 until a pass has set it.
EqArea Fixture::area_after_pass() {
  const int32_t neqd = std::max(a.eqs.neqd, 1);
  const int64_t ltri = kv::packed_size(int64_t{neqd});
  // The last row pointer counts the dense triangle and one word more; what remains is the sparse
  // part, for which the area below takes twice the room.
  const int64_t maxlx = rowptr[size_t(a.eqs.neq)] - ltri - 1;
  return eqarea_layout(a.w.sub(1, 2 * maxlx + ltri + 1), a.eqs.neq, neqd);
}

// Makes one call of the iteration and returns its fault code. Nothing is reset between calls, so a
// second run starts from the arrays as the first left them.
int32_t Fixture::run(int32_t nit) {
  a.nit = nit;
  a.stop_before_update = with_update ? 0 : fault::kStopBeforeUpd;
  zkvitr(a);
  return a.ifault;
}

// ---------------------------------------------------------------------------

Builder::Record sparse_record(const Mat& inv) {
  // Stores the lower triangle row by row, with row starts counted from 0 and columns from 1. The
  // diagonal is kept even when zero, so each row ends with it. Rows (2) and (-1, 2) give starts 0,
  // 1, columns 1, 1, 2 and values 2, -1, 2.
  Builder::Record r;
  r.form = 7;
  r.n = inv.rows;
  int32_t count = 0;
  for (int i = 1; i <= inv.rows; ++i) {
    r.ptr.push_back(count);
    for (int j = 1; j <= i; ++j)
      if (inv(i, j) != 0.0 || j == i) {
        r.cols.push_back(j);
        r.vals.push_back(inv(i, j));
        ++count;
      }
  }
  return r;
}

// Here rows[0] is unused, so n is one less than the length. The map gives the columns in
// increasing order, but nothing is filtered or added: the caller supplies the lower triangle with
// its diagonal.
Builder::Record sparse_record(const std::vector<std::map<int32_t, double>>& rows) {
  Builder::Record r;
  r.form = 7;
  r.n = int32_t(rows.size()) - 1;
  int32_t count = 0;
  for (int32_t i = 1; i <= r.n; ++i) {
    r.ptr.push_back(count);
    for (const auto& [j, v] : rows[size_t(i)]) {
      r.cols.push_back(j);
      r.vals.push_back(v);
      ++count;
    }
  }
  return r;
}

namespace {

// A component's order as the program holds it: an XFA adds its factors.
int program_order(const Component& c) { return c.kind == Kind::xfa ? c.n + c.nfac : c.n; }

// The program's equation of each reference equation e (at index e), and
// the program's count of each term's equations.  Levels of a product keep
// the last component fastest, so the map is increasing.
std::vector<int32_t> program_equations(const kvref::Model& m, std::vector<int32_t>& term_eqs) {
  std::vector<int32_t> to(size_t(m.neq()) + 1, 0);
  for (int e = 1; e <= 1 + m.p(); ++e) to[size_t(e)] = e;
  int32_t next = 1 + m.p();
  for (size_t j = 0; j < m.terms.size(); ++j) {
    const kvref::RandomTerm& t = m.terms[j];
    int ref = 1, prog = 1;
    for (const Component& c : t.g.comps) {
      ref *= c.n;
      prog *= program_order(c);
    }
    // Levels can be taken apart by component only if the orders multiply to the number of columns;
    // otherwise the columns keep their order and count.
    const bool mapped = !t.g.comps.empty() && ref == t.z.cols;
    const int e0 = m.term_first_eq(int(j) + 1);
    for (int col = 0; col < t.z.cols; ++col) {
      int pos = col;
      if (mapped) {
        int rest = col, mult = 1;
        pos = 0;
        // Splits the column into one level per component, last first, and rebuilds it with the
        // program's orders. For identity(2) by an XFA of 3 levels and 1 factor, column 4 is levels
        // 1 and 1, so position 1 + 1 * 4 = 5; positions 3 and 7 belong to the factor and have no
        // reference equation.
        for (size_t ci = t.g.comps.size(); ci-- > 0;) {
          const Component& c = t.g.comps[ci];
          pos += (rest % c.n) * mult;
          rest /= c.n;
          mult *= program_order(c);
        }
      }
      to[size_t(e0 + col)] = next + 1 + pos;
    }
    term_eqs.push_back(mapped ? prog : t.z.cols);
    next += term_eqs.back();
  }
  return to;
}

}  // namespace

// Translates a reference model into builder tables. `ref_of` and `variance` run parallel to the
// builder's parameters, so a direct add_param call here needs a push to both.
Converted from_model(const kvref::Model& m, int32_t neqd) {
  Converted cv;
  Builder& b = cv.b;
  const auto& th = m.theta;
  auto theta = [&](int k) { return th[size_t(k - 1)]; };
  // A `ref` of 0 enters a parameter of value 0 that stands for nothing in the reference.
  auto param = [&](int ref, int32_t type, bool var) {
    const int32_t k = b.add_param(ref > 0 ? theta(ref) : 0.0, type);
    cv.ref_of.push_back(ref);
    cv.variance.push_back(var);
    return k;
  };
  std::vector<int32_t> term_eqs;
  const std::vector<int32_t> to = program_equations(m, term_eqs);
  b.neq = m.neq();
  // Exchanges the reference's count of each random term's equations for the program's, which is
  // larger where factors are added.
  for (int32_t n : term_eqs) b.neq += n;
  for (const auto& t : m.terms) b.neq -= t.z.cols;
  b.neqd = neqd;
  b.ntr = m.ntr;
  for (int r = 1; r <= m.nrec(); ++r) {
    b.y.push_back(m.y[size_t(r - 1)]);
    std::vector<std::pair<int32_t, double>> row;
    // Equation 1 is left out because the Fixture puts the response at the head of each row itself.
    for (const auto& [e, c] : m.design_row(r))
      if (e > 1) row.push_back({to[size_t(e)], c});
    b.rows.push_back(row);
  }
  // Term parameters first.
  b.term_eqs.push_back(m.p());
  b.term_code.push_back(0);
  b.term_levels.push_back(0);
  // The fixed effects count as the first term, so parameter i belongs to term i for all terms;
  // wv_params relies on this.
  b.add_param(kv::kMissing, 0);
  cv.ref_of.push_back(0);
  cv.variance.push_back(false);
  for (size_t j = 0; j < m.terms.size(); ++j) {
    const kvref::RandomTerm& t = m.terms[j];
    // A single scaled identity needs no component: its code is the number of its variance. Other
    // terms get a placeholder here, and their code once their components exist.
    const bool simple = t.g.comps.size() == 1 && t.g.comps[0].kind == Kind::identity && t.g.scale > 0;
    const int32_t k = simple ? param(t.g.scale, 2, true) : param(0, 0, false);
    b.term_eqs.push_back(term_eqs[j]);
    b.term_code.push_back(simple ? k : 0);
    b.term_levels.push_back(simple ? t.z.cols : 0);
  }
  // Residual structures (the section's components first).
  const kvref::Structure& r = m.r;
  if (m.ntr > 1) {
    const int nunits = m.nrec() / m.ntr;
    b.add_comp({nunits, 0, 0, 0, 0});
    const Component& us = r.comps[1];
    const int32_t first = int32_t(b.gammas.size()) + 1;
    for (int k = 0; k < us.nparams(); ++k) param(us.first + k, 3, true);
    b.add_comp({m.ntr, 9, first, us.nparams(), 0});
    // The scale stays at 1 and matches no reference parameter, since the trait matrix already
    // holds the variances.
    b.section_param = b.add_param(1.0, 1, 4);
    cv.ref_of.push_back(0);
    cv.variance.push_back(false);
    b.nspat = 2;
  } else if (r.comps.size() == 1 && r.comps[0].kind == Kind::identity) {
    b.add_comp({m.nrec(), 0, 0, 0, 0});
    b.section_param = param(r.scale, 1, true);
  } else if (r.comps.size() == 1 && r.comps[0].kind == Kind::fixed) {
    Builder::Record w;
    w.form = 8;
    w.n = m.nrec();
    // The record holds the inverse, so a known variance of 4 is stored as 0.25. Only the diagonal
    // is read.
    for (int i = 1; i <= m.nrec(); ++i) w.vals.push_back(1.0 / r.comps[0].known(i, i));
    const int32_t rec = b.add_record(w);
    b.add_comp({m.nrec(), -rec, 0, 0, 0});
    b.section_param = param(r.scale, 1, true);
  } else {
    for (const Component& c : r.comps) {
      if (c.kind == Kind::identity) {
        b.add_comp({c.n, 0, 0, 0, 0});
        continue;
      }
      const int32_t k = param(c.first, 3, false);
      b.add_comp({c.n, 1, k, 1, 0});
    }
    b.section_param = param(r.scale, 1, true);
    b.nspat = int32_t(r.comps.size());
  }
  // The structures of the random terms.
  for (size_t j = 0; j < m.terms.size(); ++j) {
    const kvref::Structure& g = m.terms[j].g;
    const bool simple = g.comps.size() == 1 && g.comps[0].kind == Kind::identity && g.scale > 0;
    // This must be the same test as in the parameter loop above, or a term's code and its
    // parameters would disagree.
    if (simple) continue;
    int32_t s0 = 0;
    for (size_t ci = 0; ci < g.comps.size(); ++ci) {
      const Component& c = g.comps[ci];
      // The variance goes to the first component alone; on two components, 0.5 would act as 0.25.
      const bool scaled = ci == 0 && g.scale > 0;
      int32_t s = 0;
      switch (c.kind) {
        case Kind::identity:
          s = scaled ? b.add_comp({c.n, 0, param(g.scale, 2, true), 1, 0})
                     : b.add_comp({c.n, 0, 0, 0, 0});
          break;
        case Kind::fixed: {
          const int32_t rec = b.add_record(sparse_record(kvref::inverse_spd(c.known)));
          s = scaled ? b.add_comp({c.n, -rec, param(g.scale, 2, true), 1, 0})
                     : b.add_comp({c.n, -rec, 0, 0, 0});
          break;
        }
        case Kind::ar1: {
          // Correlation first, then the variance that scales it.
          const int32_t k = param(c.first, 3, false);
          // The variance is added straight after the correlation, so the component's two
          // parameters are k and k + 1.
          if (scaled) {
            const int32_t v = param(g.scale, 2, true);
            s = b.add_comp({c.n, 1, k, 2, v});
          } else {
            s = b.add_comp({c.n, 1, k, 1, 0});
          }
          break;
        }
        case Kind::us:
        case Kind::diag: {
          // Taken before the parameters are added: a component knows only its first parameter and
          // their count, so they must be consecutive.
          const int32_t first = int32_t(b.gammas.size()) + 1;
          for (int k = 0; k < c.nparams(); ++k) param(c.first + k, 2, true);
          s = b.add_comp({c.n, c.kind == Kind::us ? 9 : 8, first, c.nparams(), 0});
          break;
        }
        case Kind::xfa: {
          // Specific variances (type 1), then the loadings (type 6) factor
          // by factor, in the reference's order.
          const int32_t first = int32_t(b.gammas.size()) + 1;
          for (int k = 0; k < c.nparams(); ++k) {
            const bool psi = k < c.n;
            const int32_t at = param(c.first + k, psi ? 1 : 6, psi);
            if (!psi) cv.loadings.push_back(at);
          }
          s = b.add_comp({c.n + c.nfac, vmodel::kXfa, first, c.nparams(), 0, c.nfac});
          break;
        }
        default:
          break;
      }
      if (s0 == 0) s0 = s;
    }
    // Packs the number of components and the first one's number: two components from number 3 on
    // give 20003. This works because a term's components are added one after another, and needs
    // numbers below 10000.
    b.term_code[j + 1] = 10000 * int32_t(g.comps.size()) + s0;
  }
  // The residual components were added before those of the terms, so the section starts at
  // component 1.
  b.section_first = 1;
  return cv;
}

// Gives the same model twice: in `m` as a diagonal of two variances by an identity, and in the
// result as two sections. The number of records must be even for the halves to cover them all.
Converted two_sections(kvref::Model& m, int32_t neqd) {
  m = kvref::canned_away(kvref::Canned::scalar_diag);
  const int n = m.nrec();
  // With variances 1.0 and 0.5, this gives 1.0, 0.5, 0.6, and the swap below 1.0, 0.6, 0.5: both
  // residual variances, then the term's.
  m.theta.push_back(0.6 * m.theta[0]);
  m.r = kvref::Structure{0, {Component::diag(2, 1), Component::identity(n / 2)}};
  // diag(2, 1) takes parameters 1 and 2: the term's variance moves to 3.
  std::swap(m.theta[1], m.theta[2]);
  m.terms[0].g.scale = 3;
  // Converts a fresh copy of the model, not the changed `m`, whose diagonal from_model would enter
  // as a single correlation. The second section is then added by hand.
  Converted cv = from_model(kvref::canned_away(kvref::Canned::scalar_diag), neqd);
  Builder& b = cv.b;
  cv.ref_of = {0, 3, 1};
  const int32_t p2 = b.add_param(m.theta[1], 1);
  cv.ref_of.push_back(2);
  cv.variance.push_back(true);
  const int32_t s2 = b.add_comp({n / 2, 0, 0, 0, 0});
  // The component made for all records now covers only the first half.
  b.comps[0].size = n / 2;
  b.sections = {{n / 2, b.section_param, 1}, {n / 2, p2, s2}};
  return cv;
}

// Simulates records with one fixed and two random factors crossed at random. The same seed gives
// the same data with the same standard library.
Builder crossed(int32_t nrec, int32_t ns, int32_t nt, int32_t ncell, uint32_t seed) {
  std::mt19937 rng(seed);
  Builder b;
  // Offsets that a level counted from 1 is added to: with 4 cells and ns = 10, the cells take
  // equations 2 to 5, the next factor 6 to 15, and the last starts at 16.
  const int32_t c0 = 1, s0 = 1 + ncell, t0 = s0 + ns;
  b.neq = t0 + nt;
  std::uniform_int_distribution<int32_t> ds(1, ns), dt(1, nt), dc(1, ncell);
  std::normal_distribution<double> z(0.0, 1.0);
  for (int32_t r = 0; r < nrec; ++r) {
    // The first records run through the levels in turn, so no equation is without data as long as
    // nrec is at least as large as each factor.
    const int32_t s = r < ns ? r + 1 : ds(rng), t = r < nt ? r + 1 : dt(rng);
    const int32_t cell = r < ncell ? r + 1 : dc(rng);
    b.y.push_back(3.0 + z(rng));
    b.rows.push_back({{c0 + cell, 1.0}, {s0 + s, 1.0}, {t0 + t, 1.0}});
  }
  b.term_eqs = {ncell, ns, nt};
  b.add_param(kv::kMissing, 0);
  const int32_t ps = b.add_param(0.3, 2), pt = b.add_param(0.2, 2);
  b.term_code = {0, ps, pt};
  b.term_levels = {0, ns, nt};
  b.section_param = b.add_param(1.0, 1);
  b.add_comp({nrec, 0, 0, 0, 0});
  return b;
}

// Lists the parameters that have a column in the working variables, in increasing order, and sets
// `scale` to the one whose column is the response.
std::vector<int32_t> wv_params(const Fixture& f, int32_t& scale) {
  const int32_t ng = int32_t(f.gammas.size()), nf = f.a.terms.nfactp;
  scale = f.sections[1];
  // With several sections, the first term holding a placeholder, of type 0 and value 0, takes the
  // scale's role from the first section's parameter.
  if (f.a.structs.nsect >= 2 && nf >= 1)
    for (int32_t i = 1; i <= std::min(nf, ng); ++i)
      if (f.tgamma[size_t(i - 1)] == 0 && f.gammas[size_t(i - 1)] == 0.0) {
        scale = i;
        break;
      }
  std::vector<int32_t> p;
  for (int32_t k = 1; k <= ng; ++k) {
    const double g = f.gammas[size_t(k - 1)];
    // A zero among the terms' own parameters is a placeholder and is passed over unless it is the
    // scale; a zero further on is a real value and stays.
    if (g != kv::kMissing && (g != 0.0 || k > nf || k == scale)) p.push_back(k);
  }
  return p;
}

// Builds the reference's columns in the order of wv_params, for comparison side by side. `f` must
// be built from `cv`, since `ref_of` is looked up by the fixture's parameter numbers. `scale_col`
// counts from 1 and stays 0 if the scale is not listed.
kvref::Mat reference_wv(const Fixture& f, const Converted& cv, const kvref::Fit& ref,
                        int32_t& scale_col) {
  int32_t scale = 0;
  const std::vector<int32_t> params = wv_params(f, scale);
  const int n = int(ref.y.size());
  kvref::Mat w(n, int(params.size()));
  scale_col = 0;
  for (size_t j = 0; j < params.size(); ++j) {
    const int32_t k = params[j];
    const int ref_k = cv.ref_of[size_t(k - 1)];
    for (int i = 1; i <= n; ++i)
      w(i, int(j) + 1) = k == scale ? ref.y[size_t(i - 1)] : ref_k > 0 ? ref.wv(i, ref_k) : 0.0;
    if (k == scale) scale_col = int32_t(j) + 1;
  }
  return w;
}

}  // namespace itfix
