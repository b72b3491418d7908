// The GLM record pass (see aiglmm.h).  One call: the alternation of the
// mean and dispersion models, the per-trait tables (start values from the
// data summary at the first iteration), then the pass over the records,
// which starts again once when counts are first seen after the first
// record, then the bounds warning and the data checks.
//
// The rows of a record are found through a map from design rows to
// records, built at the first iteration: a record whose response is
// missing has no design row when the set-up dropped it, so the row number
// alone does not name the record.
#include "analysis/aiglmm.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "design/designrows.h"
#include "foundation/ffmt.h"
#include "foundation/gammafns.h"
#include "foundation/kvconst.h"
#include "foundation/text.h"
#include "foundation/units.h"
#include "mme/nodelist.h"

namespace kv::glm {
namespace {

namespace units = kv::units;
using kv::ffmt::F;
using kv::ffmt::I;
using kv::ffmt::list;

constexpr int32_t kMaxTraits = 20;
constexpr int32_t kGroupedKind = -37;
constexpr int32_t kLevelKind = -15;

bool missing(double v) { return v == kv::kMissing; }

enum class Coding { plain, grouped, level, category, count_columns };

// The per-trait tables, kept from call to call.
struct Tables {
  int32_t ID[kMaxTraits + 1]{}, LNK[kMaxTraits + 1]{}, WC[kMaxTraits + 1]{}, YC[kMaxTraits + 1]{};
  double YLEV[kMaxTraits + 1]{}, YB[kMaxTraits + 1]{}, PHI[kMaxTraits + 1]{};
  double HWT[3]{0.0, 1.0, 1.0};
  std::vector<RowRecord> rows;  // data-order row -> record, trait
  std::vector<int32_t> design;  // data-order row -> design row
  // Per record: its first map entry and the number of rows.
  std::vector<std::pair<int32_t, int32_t>> groups;
};
Tables tab;

double col_mean(const AiglmmCall& a, int32_t k) { return k >= 1 ? a.summary(4 * int64_t{k - 1} + 2) : 0.0; }
double col_sd(const AiglmmCall& a, int32_t k) { return k >= 1 ? a.summary(4 * int64_t{k - 1} + 4) : 0.0; }

double& weight(AiglmmCall& a, int32_t i, int32_t r) { return a.weights(int64_t{r - 1} * a.kwtcol + i); }
double& response_slot(AiglmmCall& a, int32_t r) { return a.coef(int64_t{a.start(r)} + 1); }

double linear_predictor(const AiglmmCall& a, int32_t r) {
  return zkvybr(a.coef, a.eqn, a.sol, a.marglm, int64_t{a.start(r)} + 1);
}

Coding coding(const AiglmmCall& a) {
  const int32_t t0 = a.nyfac;
  if (t0 >= 1) {
    const int32_t kind = a.inter(1, t0);
    if (kind == kGroupedKind) return Coding::grouped;
    if (kind == kLevelKind) return Coding::level;
  }
  if (a.distbn == kCumMultinomial && a.plusnn(2) == 0) {
    if (t0 >= 1 && a.nlev(t0) == 1) return Coding::category;
    if (a.ncol == 0 && a.thrlevels < a.ntrthr) return Coding::count_columns;
  }
  return Coding::plain;
}

// The map from design rows to records: each record's traits in order,
// without the rows the set-up dropped for a missing response.
bool build_row_map(AiglmmCall& a, int32_t T) {
  tab.rows.clear();
  tab.groups.clear();
  std::vector<double> buf(size_t(std::max(a.lbin, 1)) + 1, 0.0);
  kv::RealView b(buf.data() + 1, int64_t(buf.size()) - 1, "record");
  const bool whole = int64_t{a.records} * T == a.nrow;
  for (int32_t n = 1; n <= a.records; ++n) {
    if (!whole) a.fetch(n, b);
    const int32_t first = int32_t(tab.rows.size());
    for (int32_t t = 1; t <= T; ++t) {
      const int32_t yc = tab.YC[t];
      if (!whole && (yc < 1 || yc > a.lbin || missing(b(yc)))) continue;
      tab.rows.push_back({n, t});
    }
    tab.groups.emplace_back(first, int32_t(tab.rows.size()) - first);
  }
  if (int64_t(tab.rows.size()) != a.nrow) return false;
  // The design rows may stand in another order than the data.
  tab.design.assign(tab.rows.size(), 0);
  for (int32_t r = 1; r <= a.nrow; ++r) {
    const int32_t d = a.keyn.size() >= a.nrow ? a.keyn(r) : r;
    if (d < 1 || d > a.nrow || tab.design[size_t(d - 1)] != 0) return false;
    tab.design[size_t(d - 1)] = r;
  }
  return true;
}

// Steps 2-4: the per-trait tables; start values at the first iteration.
void trait_tables(AiglmmCall& a, Coding cd, int32_t T) {
  const int32_t c = a.thrlevels, t0 = a.nyfac;
  const bool first = a.first;
  const bool coded = cd == Coding::category || cd == Coding::level || cd == Coding::grouped;
  tab.YLEV[1] = t0 >= 1 ? a.inter(4, t0) : 0;
  tab.YC[1] = a.nycol;
  tab.WC[1] = a.ncol;
  tab.ID[1] = a.distbn;
  tab.LNK[1] = a.link;
  tab.PHI[1] = tab.PHI[2] = a.glmphi;
  if (first) {
    tab.HWT[1] = 1.0;
    tab.HWT[2] = a.nhsect > 0 ? 0.5 : 1.0;
  }
  double total = 1.0, m = 0.0;
  if (first) {
    a.btotal = a.distbn == kCumMultinomial && cd != Coding::category;
    total = a.ncol > 0 ? col_mean(a, a.ncol) : 1.0;
    a.trues2 = 0.0;
    if (cd == Coding::count_columns) {
      total = 0.0;
      for (int32_t j = 0; j < a.ntrthr; ++j) total += col_mean(a, a.nycol + j);
      m = col_mean(a, a.nycol) / total;
    } else if (coded) {
      m = static_cast<double>(1.0f / static_cast<float>(c + 1));
    } else if (a.distbn == kCumMultinomial) {
      m = col_mean(a, a.nycol) / total;
    } else {
      m = col_mean(a, a.nycol);
    }
    if (a.distbn == kPoisson) a.ybmin = m / a.nrow;
    InitqlCall q;
    q.dist = tab.ID[1];
    q.link = tab.LNK[1];
    q.wcol = tab.WC[1];
    q.nhsect = a.nhsect;
    q.hdist = a.hdist;
    q.hlink = a.hlink;
    q.mean = m;
    q.total = total;
    q.index = 1;
    q.scale = a.scale;
    q.phi = a.glmphi;
    q.btotal = a.btotal;
    q.exact = a.exact;
    initql(q);
    tab.YB[1] = q.eta0;
    tab.LNK[1] = q.link;
    a.hlink = q.hlink;
    a.glmphi = q.phi;
    a.btotal = q.btotal;
  }
  for (int32_t i = 2; i <= T; ++i) {
    if (cd == Coding::category) {
      tab.YLEV[i] = i;
      tab.YC[i] = tab.YC[i - 1];
    } else if (a.plusnn(2) == 0) {
      tab.YLEV[i] = i;
      tab.YC[i] = tab.YC[i - 1] + 1;
    } else {
      const int32_t t = a.plusnn(i);
      tab.YC[i] = a.inter(3, t) + 1;
      tab.YLEV[i] = a.inter(4, t);
    }
    if (i > c) {
      tab.ID[i] = a.dist2;
      tab.LNK[i] = a.link2;
      tab.PHI[i] = a.glmphi2;
      tab.WC[i] = a.ncol2;
      if (a.ncol2 > 0 && col_mean(a, a.ncol2) > 0.0) total = col_mean(a, a.ncol2);
    } else {
      tab.ID[i] = a.distbn;
      tab.LNK[i] = a.link;
      tab.WC[i] = a.ncol;
    }
    if (a.nhsect > 0 && first) {
      const double s = col_sd(a, tab.YC[1]);
      if (s > 0.0) tab.HWT[1] = 2.0 / (s * s);
    }
    if (!first) continue;
    double mi = col_mean(a, tab.YC[i]);
    if (a.distbn == kCumMultinomial) mi = mi / total + m;
    if (a.dist2 == kBinomial && mi > kF099) mi /= total;
    if (coded) mi = static_cast<double>(static_cast<float>(i) / static_cast<float>(c + 1));
    m = mi;
    InitqlCall q;
    q.dist = tab.ID[i];
    q.link = tab.LNK[i];
    q.wcol = tab.WC[i];
    q.nhsect = a.nhsect;
    q.hdist = a.hdist;
    q.hlink = a.hlink;
    q.mean = mi;
    q.total = 1.0;
    q.index = i;
    q.scale = a.scale;
    q.phi = a.distbn == kCumMultinomial ? a.glmphi : tab.PHI[i];
    q.btotal = a.btotal;
    q.exact = a.exact;
    initql(q);
    tab.YB[i] = q.eta0;
    tab.LNK[i] = q.link;
    a.hlink = q.hlink;
    a.btotal = q.btotal;
    if (a.distbn == kCumMultinomial) a.glmphi = q.phi; else tab.PHI[i] = q.phi;
  }
  if (first) {
    units::write_line(units::kListing, "");
    units::write_line(units::kListing, " Warning: The LogL value is unsuitable for comparing GLM models");
  }
}

// The HGLM deviance component of a record, by the selected distribution;
// false for a distribution the dispersion model cannot handle.
bool hglm_deviance(int32_t dist, double y, double mu, double eta, double w0, double phi, double& d) {
  switch (dist) {
    case kNormal: d = (y - eta) * (y - eta); return true;
    case kBinomial:
      d = 0.0;
      if (y > 1e-8) d += y * std::log(y / mu);
      if (y < 0.99999999) d += (1.0 - y) * std::log((1.0 - y) / (1.0 - mu));
      d *= 2.0 * w0;
      return true;
    case kPoisson:
      d = mu - y;
      if (y > 1e-8) d += y * std::log(y / mu);
      d *= 2.0;
      return true;
    case kGamma:
      d = y / mu - 1.0;
      if (y > 1e-8) d -= std::log(y / mu);
      d *= 2.0 * phi;
      return true;
    default: return false;
  }
}

}  // namespace

int32_t aiglmm(AiglmmCall& a) {
  const int32_t it = a.nit, T = std::clamp(a.ntrt, 1, kMaxTraits), c = a.thrlevels;
  const int L = units::kListing;
  // 1. Alternation of the mean and the dispersion models.
  bool A = true, B = true;
  if (it > 25 && a.nhsect > 0) {
    const int32_t x = it <= 50 ? it : it / 2;
    A = x % 2 == 0;
    B = !A;
  }
  // 2-4. Per-trait tables.
  const Coding cd = coding(a);
  trait_tables(a, cd, T);
  if (a.first || tab.rows.size() != size_t(std::max(a.nrow, 0))) {
    if (!build_row_map(a, T)) {
      units::write_line(L, " Error: The GLM design rows (" + kv::ffmt::I0(a.nrow) +
                               ") do not match the data records and traits (" + kv::ffmt::I0(int64_t(tab.rows.size())) +
                               ")");
      return kAiglmmRowMap;
    }
  }
  const int32_t hcol = a.nhsect > 0 && a.hg1 > 0 ? a.inter(3, a.hg1) + 1 : 0;

  std::vector<double> dvec(size_t(std::max(a.lbin, 1)) + 1, 0.0);
  kv::RealView rec(dvec.data() + 1, int64_t(dvec.size()) - 1, "record");
  auto column = [&](int32_t k) -> double& { return dvec[size_t(k)]; };  // column 0 reads as 1

  double dev = 0.0;
  int32_t invalid = 0;
  bool restarted = false;
pass:  // the pass starts again here when counts are first seen late (6)
  // 5. The record pass.
  if (a.offset > 0)
    for (int32_t r = 1; r <= a.nrow; ++r) a.offsets(r) = 0.0;
  dvec[0] = 1.0;
  a.bounds = GlmBounds{};
  GlmObservation obs;
  obs.ybmin = a.ybmin;
  if (a.distbn == kPoisson) obs.etahi = poisson_eta_high(a.ybmin * a.nrow);
  bool augmented_seen = false;
  double vprev = 0.0;
  for (size_t g = 0; g < tab.groups.size(); ++g) {
    const auto [firstrow, nrows] = tab.groups[g];
    if (nrows == 0) continue;
    const int32_t n = tab.rows[size_t(firstrow)].record;
    a.fetch(n, rec);
    // Design row of trait i in this record (0: dropped).
    // The bindings are passed by value: older compilers cannot capture them.
    auto row_of = [&, firstrow = firstrow, nrows = nrows](int32_t i) {
      for (int32_t k = 0; k < nrows; ++k)
        if (tab.rows[size_t(firstrow + k)].trait == i) return tab.design[size_t(firstrow + k)];
      return 0;
    };
    const int32_t a0 = tab.design[size_t(firstrow)];  // the record's first design row
    double v = 0.0, phii = 1.0, omh = 1.0, etad = 0.0, w0 = 1.0;
    int32_t seldist = a.distbn, sellink = a.link;
    for (int32_t i = 1; i <= T;) {
      const int32_t r = row_of(i);
      if (r == 0) {
        ++i;
        continue;
      }
      // 5.1 Observation and prior weight.
      double y = tab.YC[i] >= 1 && tab.YC[i] <= a.lbin ? column(tab.YC[i]) : kv::kMissing;
      double w = 1.0;
      if (tab.WC[i] > 0) {
        double& wv = column(tab.WC[i]);
        if (missing(wv)) wv = 0.0;
        w = wv;
      } else if (cd == Coding::count_columns) {
        w = 0.0;
        for (int32_t j = 0; j < a.ntrthr; ++j) w += column(a.nycol + j);
      }
      // 5.2 Response codings.
      if (!missing(y)) {
        if (cd == Coding::grouped) {
          const int32_t t0 = a.nyfac;
          const int64_t at = a.inter(2, t0);
          const int32_t len = a.inter(4, t0);
          y = groupfac(y, a.workspace.sub(at + 1, std::max(len, 1)), len) == i ? 1.0 : 0.0;
        } else if (cd == Coding::level) {
          y = y + 1.0 - tab.YLEV[i];
          if (std::abs(y - 1.0) > 1e-8) y = 0.0;
        } else if (cd == Coding::category) {
          y = y == double(i) ? 1.0 : 0.0;
        }
      }
      // 5.3 Offset.
      const double o = a.offset > 0 ? column(a.offset) : 0.0;
      if (a.offset > 0) a.offsets(r) = o;
      // 5.4 A missing response: this row only; the record's other traits go on.
      if (missing(y)) {
        weight(a, 1, r) = 1.0;
        response_slot(a, r) = 0.0;
        ++i;
        continue;
      }
      // 5.5 Counts mode; counts seen late (6).
      if (a.btotal && w > 0.0) y /= w;
      if (a.first && (a.distbn == kBinomial || a.distbn == kCumMultinomial) && !a.btotal && y > 1.0) {
        if (w > 0.0) y /= w;
        a.btotal = true;
        units::write_line(L, " Assuming binomial/multinomial data expressed as counts");
        if (!(g == 0 && i == 1) && !restarted) {
          // The counts and sums of the pass so far were taken on proportions.
          restarted = true;
          dev = 0.0;
          invalid = 0;
          goto pass;
        }
      }
      obs.yobs = y;
      obs.wt = w;
      w0 = w;
      // 5.6 / 7a. HGLM: the dispersion of the record and its augmented response.
      if (hcol > 0 && i == 1) {
        v = column(hcol);
        if (!a.first) {
          const double gv = a.hindex > 0 ? a.prvgam(a.hindex) : a.sigma2;
          const double h = a.hat.size() >= a0 ? a.hat(a0) : 0.0;
          omh = std::max(1.0 - h * weight(a, 1, a0) / gv, 1e-4);
          const int32_t rd = row_of(2);
          etad = rd > 0 ? linear_predictor(a, rd) : 0.0;
          phii = std::exp(etad);
          if (v > 1.0) {
            augmented_seen = true;
            double psi = 0.0, pw = 1.0;
            if (a.hdist == kGamma && a.hlink == kLog) {
              psi = 1.0 / (1.0 + phii);
              pw = w;
            } else if (a.hlink == kIdentity) {
              psi = 0.0;
            } else if (a.hlink >= kLogit && a.hlink <= kCompLogLog) {
              psi = 0.5;
            } else if (a.hlink == kLog || a.hlink == kInverse) {
              psi = 1.0;
            } else {
              psi = 0.0;
              pw = w;
            }
            obs.yobs = y = psi;
            obs.wt = pw;
          }
          obs.wt /= phii;
        }
        seldist = v > 1.0 ? a.hdist : a.distbn;
        sellink = v > 1.0 ? a.hlink : a.link;
      }
      // 5.7 Linear predictor.
      double eta = a.first ? tab.YB[i] : linear_predictor(a, r) + o;
      tab.YB[i] = eta;
      // 5.8 / 8. Data checks.
      if (a.first) {
        const int32_t d = tab.ID[i];
        if (d == kBinomial || d == kCumMultinomial) {
          // Counts with their totals are proportions by now: a count above
          // its total is one above 1.
          if (y > w || y < 0.0 || (a.btotal && y > 1.0)) {
            ++invalid;
            units::write_line(L, " Invalid Binomial/mltinomial proportion " + list(y) + " /" + list(w) +
                                     " in record " + list(n));
            if (a.btotal && y > 1.0 && invalid == 1) {
              const auto num = [](double v) {
                return v == std::floor(v) && std::abs(v) < 1e15 ? kv::ffmt::I0(static_cast<int64_t>(v))
                                                                 : std::string(kv::trim(list(v)));
              };
              units::write_line(units::kScreen, " Error: data record " + kv::ffmt::I0(n) + ": the binomial count " +
                                                    num(y * w) + " is above its total " + num(w) + ".");
            }
          }
        } else if (d == kNormal) {
          if (tab.LNK[i] != kIdentity && y < 0.0) ++invalid;
        } else if (y < 0.0) {
          ++invalid;
          const char* name = d == kPoisson ? "Poisson" : d == kGamma ? "Gamma" : d == kNegBinomial ? "Negative Binomial" : "";
          if (*name) units::write_line(L, std::string(" Invalid ") + name + " data value" + F(y, 8, 3) + " in record " +
                                              kv::ffmt::I0(n));
        }
      }
      // 5.9 Kernel.
      AiglmsCall k;
      if (augmented_seen && !a.first) {
        k.dist = seldist;
        k.link = sellink;
        k.phi = a.glmphi;
      } else if (c >= 2) {
        k.dist = tab.ID[1];
        k.link = tab.LNK[1];
        k.phi = a.glmphi;
      } else {
        k.dist = tab.ID[i];
        k.link = tab.LNK[i];
        k.phi = tab.PHI[i];
      }
      k.eta = eta;
      k.ld = a.kwtcol;
      k.c = c;
      if (c >= 2) {
        // Thresholds: the record's block, from its first row.
        k.wblock = a.weights.sub(int64_t{a0 - 1} * a.kwtcol + 1, int64_t{nrows} * a.kwtcol);
        k.k = i;
        k.hwt = kv::RealView(&tab.HWT[1], 2, "HWT");
      } else {
        // One row per trait: the block of row r (earlier traits may have no row).
        k.wblock = a.weights.sub(int64_t{r - 1} * a.kwtcol + 1, a.kwtcol);
        k.k = 1;
        if (i <= 2) k.hwt = kv::RealView(&tab.HWT[i], 1, "HWT");
      }
      k.scale = a.scale;
      k.dev = dev;
      k.cens = a.censor > 0 ? column(a.censor) : 0.0;
      aiglms(k, obs, a.bounds);
      dev = k.dev;
      eta = k.eta;
      // 5.10 Working variate, without the offset.
      if (A) {
        const double yk = obs.yobs;
        response_slot(a, r) = missing(yk) ? 0.0 : (eta - o) + (yk - obs.mu) / obs.dmudy;
        if (a.offset > 0) a.offsets(r) = o;
      }
      // 5.11 Next trait.
      ++i;
      if (i <= c) continue;
      if (i > T) break;
      if (a.nhsect > 0) {
        // 7b-d. The dispersion row of the record.
        const int32_t rd = row_of(2);
        if (rd == 0) break;
        if (a.first) {
          weight(a, 1, rd) = tab.HWT[2];
          response_slot(a, rd) = static_cast<double>(1e-4f);
          break;
        }
        double d = 0.0;
        const int32_t dd = augmented_seen ? seldist : a.distbn;
        if (!hglm_deviance(dd, obs.yobs, obs.mu, eta, w0, a.glmphi, d)) {
          units::write_line(L, "Error: This distribution/link not available for HGLM");
          return kAiglmmHglmFamily;
        }
        if (a.exact) {
          const double f = static_cast<double>(0.9f) * omh;
          if (v > 1.0) vprev = v;
          if (vprev <= 1.0 && dd == kGamma) {
            omh = omh - 1.0 - 2.0 * (zkcpsi(1.0 / phii) + std::log(phii)) / phii;
          } else if (vprev > 1.0) {
            if (dd == kBinomial)
              omh = omh - 1.0 - 2.0 * (std::log(2.0) - zkcpsi(1.0 / phii) + zkcpsi(1.0 / (2.0 * phii))) / phii;
            else if (dd == kPoisson)
              omh = omh - 1.0 - 2.0 * (zkcpsi(1.0 / phii) + std::log(phii)) / phii;
            else if (dd == kGamma)
              omh = omh - 1.0 - 2.0 * (zkcpsi(1.0 + 1.0 / phii) + std::log(phii)) / phii;
          }
          if (f > omh) omh = f;
        }
        if (B) {
          response_slot(a, rd) = etad - 1.0 + d / omh / phii;
          weight(a, 1, rd) = 0.5 * omh;
        }
        break;
      }
      if (a.dist2 + a.link2 == 2) {
        if (i == T) {
          const int32_t r2 = row_of(T);
          if (r2 > 0) weight(a, 1, r2) = tab.WC[T] > 0 ? column(tab.WC[T]) : 1.0;
        }
        break;
      }
    }
  }
  a.last = obs;

  // 9. Bounds, data checks, deviance.
  const GlmBounds& b = a.bounds;
  if (b.nmin + b.nmax > 0) {
    units::write_line(L, " Warning: GLM Bounds" + I(it, 4) + I(b.nmin, 6) + F(b.smin / std::max(b.nmin, 1), 12, 2) +
                             I(b.nmax, 6) + F(b.smax / std::max(b.nmax, 1), 12, 2));
    if (it > 10) units::write_line(L, std::string(9, ' ') + " For example, predicting ZERO with LOG/LOGIT/INVERSE link.");
  }
  if (invalid > 0) {
    units::write_line(L, list(invalid) + list(" INVALID data values for GLMM") +
                             list(" NB. Express binomial data as proportions."));
    return kAiglmmInvalidData;
  }
  a.minus2dev = -2.0 * dev;
  return 0;
}

}  // namespace kv::glm
