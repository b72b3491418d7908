// Drives the assembly of a reference model: lays the model's design rows,
// structure table, row descriptors and relationship records out the way the
// iteration hands them over, runs zkvxxs for every section and zkvxxg, and
// reads the equation area back as a dense symmetric matrix.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "foundation/records.h"
#include "mme/assemble.h"
#include "mme/eqarea.h"
#include "mme/eqrecords.h"
#include "mme/ginverse.h"
#include "mme/resrows.h"
#include "support/refmodel.h"

namespace asmfix {

using kvref::Mat;

struct Tables {
  // Design-row store (ends with an entry of equation 0).
  std::vector<double> coef;
  std::vector<int32_t> eqn;
  std::vector<int64_t> recpos;  // position before each record's pairs
  // Structures, descriptors, parameter array, relationship records.
  std::vector<int32_t> struc;
  std::vector<int64_t> handles, special;
  std::vector<double> params{0.0};  // position 1 unused
  std::vector<double> relvals{0.0};
  std::vector<int32_t> relints{0};
  std::vector<int32_t> scan;
  kv::ExtRecord::Table lcainv{};
  int32_t nrel = 0;
  std::vector<double> logdet;
  std::vector<double> gammas;  // facode::gammas of the test (1-based through views)

  explicit Tables(const kvref::Model& m);

  kv::IntView struc_view() { return {struc.data(), int64_t(struc.size()), "struc"}; }
  // New structure entry; returns its number.
  int32_t add_struct(int32_t size, int32_t model, int32_t first = 0, int32_t npar = 0);
  kv::StructEntry entry(int32_t s) { return kv::StructEntry(struc_view(), s); }
  kv::MatrixHandle handle(int32_t s) {
    return kv::MatrixHandle(kv::Int64View(handles.data(), int64_t(handles.size()), "h"), s);
  }
  int64_t store(const std::vector<double>& v);  // appends to params, returns the first position
  // Inverse triple: packed lower triangle of inv, with the scale word.
  void set_packed(int32_t s, const Mat& inv, int64_t scale = 0);
  // Kind 0: words 3 (sigma) and 6 (1/sigma).
  void set_scalar(int32_t s, double sigma);
  // Relationship record of the inverse: kind 7 (sparse lower rows), 9
  // (packed), or 8 (diagonal only); returns its number.
  int32_t add_relationship(const Mat& inv, int64_t kind);
  int32_t add_weights(const std::vector<double>& w);  // kind 8 values
  StructRows source();
};

// The equation area with its storage.
struct Area {
  std::vector<double> words;
  EqArea a;
  Area(int32_t neq, int32_t neqd, int64_t nwords);
  // Dense symmetric neq x neq matrix from the dense triangle and the rows;
  // emptied or null rows, and couplings with emptied equations, contribute
  // nothing.
  Mat dense() const;
};

// Work arrays sized for one model.
struct Work {
  std::vector<double> u, scatter;
  std::vector<int32_t> w, unitlist, sorted;
  explicit Work(int64_t n)
      : u(size_t(n), 0.0),
        scatter(size_t(n), 0.0),
        w(size_t(n), 0),
        unitlist(size_t(n), 0),
        sorted(size_t(2 * n), 0) {}
};

// One residual section of records first..first+n-1 (1-based).
XxsArgs section_args(Tables& t, Area& area, Work& w, const StructRows& src, int32_t first,
                     int32_t n, int32_t s, int32_t ncomp, double gamma);

// A canned model with its fixed effects dense (NEQD = 1 + p) or not (NEQD 1):
// every canned model both ways, and a test name for each.
struct Case {
  kvref::Canned model;
  bool dense_fixed;
};
inline void PrintTo(const Case& c, std::ostream* os) {
  *os << kvref::canned_name(c.model) << (c.dense_fixed ? " dense" : " sparse");
}
inline std::vector<Case> all_cases() {
  std::vector<Case> v;
  for (kvref::Canned c : kvref::all_canned()) {
    v.push_back({c, false});
    v.push_back({c, true});
  }
  return v;
}
inline std::string case_name(const Case& c) {
  return std::string(kvref::canned_name(c.model)) + (c.dense_fixed ? "_dense" : "_sparse");
}

// Largest |a - b| relative to the largest |b|.
double reldiff(const Mat& a, const Mat& b);

// One random term of n equations behind the response; NEQD 1.
struct OneTerm {
  kvref::Model none;
  Tables t{none};
  std::vector<int32_t> sizes, subm, vcode;
  int32_t n;
  std::vector<double> u, scatter;
  std::vector<int32_t> cols;
  explicit OneTerm(int32_t neq_term) : n(neq_term), u(200, 0.0), scatter(200, 0.0), cols(400, 0) {}

  XxgArgs args(Area& area, const StructRows& src, int32_t code, int32_t submodel = 0) {
    sizes = {n};
    subm = {submodel};
    vcode = {code};
    XxgArgs g;
    g.area = &area.a;
    g.nfactp = 1;
    g.eqs_per_term = kv::IntView(sizes.data(), 1);
    g.submodels = kv::IntView(subm.data(), 1);
    g.varcode = kv::IntView(vcode.data(), 1);
    g.gammas = kv::RealView(t.gammas.data(), int64_t(t.gammas.size()));
    g.rows = &src;
    g.u = kv::RealView(u.data(), 200);
    g.scatter = kv::RealView(scatter.data(), 200);
    g.cols = kv::IntView(cols.data(), 400);
    return g;
  }
};

// ---------------------------------------------------------------------------
// Implementation.

inline Tables::Tables(const kvref::Model& m) {
  // Design rows of every record, one after the other, then the end mark.
  for (int r = 1; r <= m.nrec(); ++r) {
    recpos.push_back(int64_t(coef.size()));
    for (const auto& [e, c] : m.design_row(r)) {
      coef.push_back(c);
      eqn.push_back(e);
    }
  }
  coef.push_back(0.0);
  eqn.push_back(0);
  gammas = m.theta;
}

inline int32_t Tables::add_struct(int32_t size, int32_t model, int32_t first, int32_t npar) {
  const int32_t s = int32_t(struc.size() / 16) + 1;
  struc.resize(struc.size() + 16, 0);
  handles.resize(handles.size() + 6, 0);
  kv::StructEntry e = entry(s);
  e.size() = size;
  e.model() = model;
  e.first() = first;
  e.npar() = npar;
  e.sfactor() = 1;
  logdet.resize(size_t(s), 0.0);
  scan.resize(scan.size() + size_t(size) + 1, 0);
  return s;
}

inline int64_t Tables::store(const std::vector<double>& v) {
  const int64_t pos = int64_t(params.size()) + 1;
  params.insert(params.end(), v.begin(), v.end());
  return pos;
}

inline void Tables::set_packed(int32_t s, const Mat& inv, int64_t scale) {
  const int64_t pos = store(kvref::pack_lower(inv));
  handle(s).inverse().kind() = 9;
  handle(s).inverse().scale() = scale;
  handle(s).inverse().position() = pos;
}

inline void Tables::set_scalar(int32_t s, double sigma) {
  const int64_t pos = store({sigma, 1.0 / sigma});
  handle(s).set(0, 0, pos, 0, 0, pos + 1);
}

inline int32_t Tables::add_relationship(const Mat& inv, int64_t kind) {
  const int32_t k = ++nrel;
  kv::ExtRecord rec(lcainv, k);
  rec.size() = inv.rows;
  rec.form() = kind;
  rec.first() = int64_t(relvals.size()) + 1;  // 1-based position of the next value
  if (kind == 7) {
    rec.index() = int64_t(relints.size()) + 1;
    std::vector<int32_t> ptr, cols;
    int32_t count = 0;
    for (int i = 1; i <= inv.rows; ++i) {
      ptr.push_back(count);
      for (int j = 1; j <= i; ++j)
        if (inv(i, j) != 0.0 || j == i) {
          cols.push_back(j);
          relvals.push_back(inv(i, j));
          ++count;
        }
    }
    relints.insert(relints.end(), ptr.begin(), ptr.end());
    relints.insert(relints.end(), cols.begin(), cols.end());
  } else if (kind == 8) {
    for (int i = 1; i <= inv.rows; ++i) relvals.push_back(inv(i, i));
  } else {
    const std::vector<double> p = kvref::pack_lower(inv);
    relvals.insert(relvals.end(), p.begin(), p.end());
  }
  return k;
}

inline int32_t Tables::add_weights(const std::vector<double>& w) {
  const int32_t k = ++nrel;
  kv::ExtRecord rec(lcainv, k);
  rec.size() = int64_t(w.size());
  rec.form() = 8;
  rec.first() = int64_t(relvals.size()) + 1;
  relvals.insert(relvals.end(), w.begin(), w.end());
  return k;
}

inline StructRows Tables::source() {
  StructRows src;
  src.struc = struc_view();
  src.handles = kv::Int64View(handles.data(), int64_t(handles.size()), "handles");
  src.special = src.handles;
  src.params = kv::RealView(params.data(), int64_t(params.size()), "params");
  src.lcainv = &lcainv;
  src.relvals = kv::RealView(relvals.data(), int64_t(relvals.size()), "relvals");
  src.relints = kv::IntView(relints.data(), int64_t(relints.size()), "relints");
  src.scan = kv::IntView(scan.data(), int64_t(scan.size()), "scan");
  return src;
}

inline Area::Area(int32_t neq, int32_t neqd, int64_t nwords) : words(size_t(nwords), -7.0) {
  a = eqarea_layout(kv::RealView(words.data(), nwords, "area"), neq, neqd);
  eqarea_clear(a);
}

inline Mat Area::dense() const {
  const int n = a.neq;
  Mat d(n, n);
  for (int i = 1; i <= a.neqd; ++i)
    for (int j = 1; j <= i; ++j) d(i, j) = a.value(int64_t(i) * (i - 1) / 2 + j);
  for (int e = a.neqd + 1; e <= n; ++e) {
    const int32_t r = e - a.neqd;
    if (a.pairs(1, r) < 1) continue;  // emptied or null
    if (a.pairs(2, r) == -1) {
      d(e, 1) += a.nodes(r);
      continue;
    }
    for (int32_t k = r; k > 0; k = a.pairs(2, k)) {
      // A coupling with an emptied equation is that row's own (one-sided).
      const int32_t c = a.pairs(1, k);
      if (c > a.neqd && c != e && a.pairs(1, c - a.neqd) < 1) continue;
      d(e, c) += a.nodes(k);
    }
  }
  for (int i = 1; i <= n; ++i)
    for (int j = 1; j < i; ++j) d(j, i) = d(i, j);
  return d;
}

inline XxsArgs section_args(Tables& t, Area& area, Work& w, const StructRows& src, int32_t first,
                            int32_t n, int32_t s, int32_t ncomp, double gamma) {
  XxsArgs x;
  x.coef = kv::RealView(t.coef.data(), int64_t(t.coef.size()), "coef");
  x.eqn = kv::IntView(t.eqn.data(), int64_t(t.eqn.size()), "eqn");
  x.area = &area.a;
  x.records = kv::Int64View(t.recpos.data() + first - 1, n, "records");
  x.n = n;
  x.s = s;
  x.ncomp = ncomp;
  x.rows = &src;
  x.gammas = kv::RealView(t.gammas.data(), int64_t(t.gammas.size()), "gammas");
  x.gamma = gamma;
  x.logdet = kv::RealView(t.logdet.data(), int64_t(t.logdet.size()), "logdet");
  x.u = kv::RealView(w.u.data(), int64_t(w.u.size()), "u");
  x.scatter = kv::RealView(w.scatter.data(), int64_t(w.scatter.size()), "scatter");
  x.w = kv::IntView(w.w.data(), int64_t(w.w.size()), "w");
  x.unitlist = kv::IntView(w.unitlist.data(), int64_t(w.unitlist.size()), "unitlist");
  x.sorted.w = kv::IntView(w.sorted.data(), int64_t(w.sorted.size()), "sorted");
  return x;
}

inline double reldiff(const Mat& a, const Mat& b) {
  return kvref::maxabs_diff(a, b) / std::max(1e-300, kvref::maxabs(b));
}

// How the model's structures were laid out.
struct Layout {
  int32_t rs = 0, rcomp = 1;  // residual section: first structure, components
  double gamma = 1.0;         // section scale
  int32_t necode = 0;
  std::vector<int32_t> unitcode;
  std::vector<int64_t> patterns;
  std::vector<int32_t> varcode, sizes, submodels;
};

// An inverse formed numerically holds roundoff where the exact one has
// zeros, some of them exactly 0 and some not depending on the parameters;
// the rows of R^-1 and G^-1 leave exact zeros out.  With exact_zeros the
// zeros are restored, so that the pattern of the equations does not move
// with the parameters.
inline Mat zeros_restored(Mat m, bool exact_zeros) {
  if (!exact_zeros) return m;
  const double tiny = 1e-12 * kvref::maxabs(m);
  for (double& v : m.v)
    if (std::fabs(v) < tiny) v = 0.0;
  return m;
}

// Residual and G structures of a reference model in the tables.
// `rel_kind` is the storage kind of relationship inverses; `gamma_mv` the
// section scale of a multivariate residual (the trait matrix then holds
// Sigma / gamma).
inline Layout lay_out(const kvref::Model& m, Tables& t, int64_t rel_kind = 7,
                      double gamma_mv = 1.0, bool exact_zeros = false) {
  using Kind = kvref::Component::Kind;
  using kvref::Component;
  const auto ex = [&](const Mat& inv) { return zeros_restored(inv, exact_zeros); };
  Layout L;
  const auto& th = m.theta;
  auto theta = [&](int k) { return th[size_t(k - 1)]; };
  const kvref::Structure& r = m.r;

  // Residual.
  if (m.ntr > 1) {
    const int nunits = m.nrec() / m.ntr;
    L.rs = t.add_struct(nunits, 0);
    const int32_t st = t.add_struct(m.ntr, 9);
    L.rcomp = 2;
    L.gamma = gamma_mv;
    const Mat sigma = kvref::scaled(r.comps[1].matrix(th), 1.0 / gamma_mv);
    // Patterns from the design store.
    int32_t npat = 0;
    std::vector<int32_t> pat(size_t(2 * nunits) + 2, 0);
    L.unitcode.assign(size_t(nunits), 0);
    std::vector<int32_t> sections{m.nrec(), 0, L.rs};
    zkvemv(kv::RealView(t.coef.data(), int64_t(t.coef.size())),
           kv::Int64View(t.recpos.data(), int64_t(t.recpos.size())), m.ntr,
           kv::PairView{kv::IntView(pat.data(), int64_t(pat.size()))}, npat,
           kv::IntView(L.unitcode.data(), nunits), kv::kMissing, 1,
           kv::IntView(sections.data(), 3));
    L.necode = npat;
    L.patterns.assign(size_t(6 * npat), 0);
    for (int q = 1; q <= npat; ++q) {
      std::vector<int> present;
      for (int tr = 1; tr <= m.ntr; ++tr)
        if (pat[size_t(2 * (q - 1))] & (1 << (m.ntr - tr))) present.push_back(tr);
      const Mat inv = ex(kvref::inverse_spd(kvref::select(sigma, present, present)));
      Mat full(m.ntr, m.ntr);
      for (size_t i = 0; i < present.size(); ++i)
        for (size_t j = 0; j < present.size(); ++j)
          full(present[i], present[j]) = inv(int(i) + 1, int(j) + 1);
      const int64_t pos = t.store(kvref::pack_lower(full));
      L.patterns[size_t(6 * (q - 1) + 3)] = 9;
      L.patterns[size_t(6 * (q - 1) + 5)] = pos;
    }
    // The trait structure's log-determinant: over the present records.
    const std::vector<int> pres = m.present();
    const Mat rfull = kvref::kron(Mat::identity(nunits), sigma);
    t.logdet[size_t(st - 1)] = kvref::logdet_spd(kvref::select(rfull, pres, pres));
  } else if (r.comps.size() == 1 && r.comps[0].kind == Kind::identity) {
    L.rs = t.add_struct(m.nrec(), 0);
    L.gamma = theta(r.scale);
  } else if (r.comps.size() == 1 && r.comps[0].kind == Kind::fixed) {
    std::vector<double> w;
    for (int i = 1; i <= m.nrec(); ++i) w.push_back(1.0 / r.comps[0].known(i, i));
    L.rs = t.add_struct(m.nrec(), -t.add_weights(w));
    t.logdet[size_t(L.rs - 1)] = kvref::logdet_spd(r.comps[0].known);
    L.gamma = theta(r.scale);
  } else {
    L.rcomp = int32_t(r.comps.size());
    for (const Component& c : r.comps) {
      const int32_t s = t.add_struct(c.n, 1);
      if (L.rs == 0) L.rs = s;
      t.set_packed(s, ex(kvref::inverse_spd(c.matrix(th))));
      t.logdet[size_t(s - 1)] = kvref::logdet_spd(c.matrix(th));
    }
    L.gamma = theta(r.scale);
  }

  // Random terms.
  L.sizes.push_back(m.p());
  L.varcode.push_back(0);
  L.submodels.push_back(0);
  for (const kvref::RandomTerm& term : m.terms) {
    const kvref::Structure& g = term.g;
    L.sizes.push_back(term.z.cols);
    L.submodels.push_back(0);
    if (g.comps.size() == 1 && g.comps[0].kind == Kind::identity && g.scale > 0) {
      L.varcode.push_back(g.scale);
      continue;
    }
    int32_t s0 = 0;
    for (size_t k = 0; k < g.comps.size(); ++k) {
      const Component& c = g.comps[k];
      const bool scaled = k == 0 && g.scale > 0;
      const double sig = scaled ? theta(g.scale) : 1.0;
      int32_t s = 0;
      switch (c.kind) {
        case Kind::identity:
          s = t.add_struct(c.n, 0, scaled ? g.scale : 0, scaled ? 1 : 0);
          if (scaled) t.set_scalar(s, sig);
          break;
        case Kind::fixed: {
          const int32_t rec = t.add_relationship(kvref::inverse_spd(c.known), rel_kind);
          s = t.add_struct(c.n, -rec, scaled ? g.scale : 0, scaled ? 1 : 0);
          t.set_scalar(s, sig);
          break;
        }
        case Kind::ar1: {
          s = t.add_struct(c.n, 1);
          const int64_t inv_sig = t.store({1.0 / sig});
          t.set_packed(s, ex(kvref::inverse_spd(c.matrix(th))), -inv_sig);
          break;
        }
        default:
          s = t.add_struct(c.n, 9);
          t.set_packed(s, ex(kvref::scaled(kvref::inverse_spd(c.matrix(th)), 1.0 / sig)));
          break;
      }
      if (s0 == 0) s0 = s;
    }
    L.varcode.push_back(10000 * int32_t(g.comps.size()) + s0);
  }
  return L;
}

// The multivariate section's patterns of L into x.
inline void set_patterns(XxsArgs& x, const kvref::Model& m, Layout& L) {
  x.ntr = m.ntr;
  x.necode = L.necode;
  x.unitcode = kv::IntView(L.unitcode.data(), int64_t(L.unitcode.size()), "unitcode");
  x.patterns = kv::Int64View(L.patterns.data(), int64_t(L.patterns.size()), "patterns");
}

// The G-inverse of L's random terms into the area of x, with x's work.
inline XxgArgs ginverse_args(Layout& L, const XxsArgs& x, const StructRows& src) {
  XxgArgs g;
  g.area = x.area;
  g.nfactp = int32_t(L.sizes.size());
  g.eqs_per_term = kv::IntView(L.sizes.data(), int64_t(L.sizes.size()), "sizes");
  g.submodels = kv::IntView(L.submodels.data(), int64_t(L.submodels.size()), "submodels");
  g.varcode = kv::IntView(L.varcode.data(), int64_t(L.varcode.size()), "varcode");
  g.gammas = x.gammas;
  g.rows = &src;
  g.u = x.u;
  g.scatter = x.scatter;
  g.cols = x.unitlist;
  return g;
}

}  // namespace asmfix
