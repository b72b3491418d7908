// Imputation passes (see imputation.h).  Streams: the listing (7), .res
// (11), .aiv (22, own), .bui (8).  Where the parameter record of an
// iteration lists more values than the monitor expects, the record is kept
// whole; marks beyond the 80 columns of the monitor page are not drawn; the
// reread after an end of file stops when no value per record is left.
//
// Needs: see imputation.h.
// Leaves: the rewritten response slots, the blocks, the files.
#include "analysis/imputation.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <sstream>

#include "foundation/ffmt.h"
#include "foundation/units.h"
#include "mme/nodelist.h"

namespace kv::impute {
namespace {

namespace units = kv::units;
using kv::ffmt::G;
using kv::ffmt::I;

constexpr double kMissingValue = -1e-37;

// (I6, 5G14.6, 1000(/, TR6, 5G14.6)) with the label and the values.
std::string aiv_record(int32_t label, const std::vector<double>& v) {
  std::string out = I(label, 6);
  for (size_t k = 0; k < v.size(); ++k) {
    if (k > 0 && k % 5 == 0) out += "\n" + std::string(6, ' ');
    out += G(v[k], 14, 6);
  }
  return out;
}

}  // namespace

void Blocks::size(int32_t n, int32_t g) {
  for (auto* v : {&B0, &B1, &B2, &B3}) v->assign(size_t(std::max(n, 1)), 0.0);
  for (auto* v : {&P1, &P2, &P3}) v->assign(size_t(std::max(g, 1)) + 1, 0.0);
}

void zkvimpy(ImpyCall& c) {
  const SubmodelTable& t = *c.table;
  // 1. The submodel's own effects leave the adjustment.
  if (t.has_terms(c.s))
    for (int32_t e = t.f[size_t(c.s - 1)] + 1; e <= t.l[size_t(c.s - 1)]; ++e) c.b0(e) = 0.0;
  // 2. The responses adjusted for the other submodels' current effects.
  for (int32_t r = 1; r <= c.nrow; ++r) {
    const double y = c.ysave(r);
    if (y == kMissingValue) continue;
    const int64_t slot = int64_t{c.key(r)} + 1;
    c.coef(slot) = 0.0;
    const double w = zkvybr(c.coef, c.eqn, c.b0, c.n, slot);
    c.coef(slot) = y - w;
  }
  // 3. Constraint codes: the first step of the analysis keeps them,
  // whatever its submodel; every later step starts from that state.
  auto& copies = *c.copies;
  if (!*c.copies_filled) {
    for (auto& k : copies) k.assign(c.rgmstr.data(), c.rgmstr.data() + c.rgmstr.size());
    *c.copies_filled = true;
    return;
  }
  if (c.s >= 1 && c.s <= int32_t(copies.size()))
    for (int64_t j = 1; j <= c.rgmstr.size(); ++j) c.rgmstr(j) = copies[size_t(c.s - 1)][size_t(j - 1)];
}

void zkvimpaccum(int32_t first, int32_t last, Blocks& b, kv::RealView S, kv::RealView pev, int32_t n,
                 double sigma2, bool summing) {
  for (int32_t e = first; e <= last; ++e) {
    b.B0[size_t(e - 1)] = S(e) + S(n + e);
    if (summing) {
      b.B1[size_t(e - 1)] += S(e);
      b.B2[size_t(e - 1)] += S(e) * S(e);
      b.B3[size_t(e - 1)] += sigma2 * pev(e);
    }
    S(e) = 0.0;
  }
}

void zkvimps(ImpsCall& c) {
  Blocks& b = *c.blocks;
  const int32_t t = c.nit, n = c.n;
  const bool summing = t > c.impute;
  // 1. The drawn deviations.
  if (c.impute % 2 == 1) {
    if (t == 1) units::open(units::kShort, c.base + ".bui");
    for (int32_t e = 2; e <= n; ++e)
      if (c.S(n + e) != 0.0) units::write_line(units::kShort, I(t, 4) + I(e, 6) + G(c.S(n + e), 14, 6));
  }
  // 2. Clear the sums at the first imputation.
  if (t == 1) {
    std::fill(b.P1.begin(), b.P1.end(), 0.0);
    std::fill(b.P2.begin(), b.P2.end(), 0.0);
    std::fill(b.P3.begin(), b.P3.end(), 0.0);
  }
  // 3. The listed values: sigma^2 first when the first parameter is 0.
  std::vector<double> listed;
  const double s2 = c.sigma2;
  if (c.gammas(1) == 0.0 && s2 != 1.0) {
    listed.push_back(s2);
    if (summing) {
      b.P1[1] += s2;
      b.P2[1] += s2 * s2;
    }
  }
  for (int32_t j = 1; j <= c.G; ++j) {
    double& g = c.gammas(j);
    if (!(std::abs(g) > kListed)) continue;
    const double v = s2 * g;
    listed.push_back(v);
    if (summing) {
      if (c.imregress > 0) g = g + ((c.prvgam(j) - g) * c.imregress) / 100.0;
      b.P1[size_t(j)] += v;
      b.P2[size_t(j)] += v * v;
    }
  }
  for (size_t k = 0; k < listed.size() && k + 1 < b.P3.size(); ++k) b.P3[k + 1] = listed[k];
  // 4. and 5. The parameter record.
  if (t == 1) {
    units::open(units::kAiv, c.base + ".aiv");
    units::write_line(units::kAiv, I(int64_t(listed.size()), 6));
  }
  units::write_line(units::kAiv, aiv_record(t - c.impute, listed));
  // 6. The equations in no submodel range, refitted in every step.
  if (summing) {
    ++*c.R;
    for (int32_t e = 2; e <= n; ++e) {
      if (c.S(e) == 0.0) continue;
      b.B1[size_t(e - 1)] += c.S(e);
      b.B2[size_t(e - 1)] += c.S(e) * c.S(e);
      b.B3[size_t(e - 1)] += s2 * c.pev(e);
    }
  }
}

void zkvimpt(ImptCall& c) {
  Blocks& b = *c.blocks;
  const double R = c.R;
  const std::string head1 = " Variance parameter summary from" + I(c.R, 5) + " iterations";
  const std::string head2 = std::string(12, ' ') + "Mean      StndDevn";
  for (int u : {units::kRes, units::kListing}) {
    units::write_line(u, head1);
    units::write_line(u, head2);
  }
  // The scale.
  double d = *c.sigma2;
  if (*c.sigma2 != 1.0) {
    d = b.P1[1] / R;
    *c.sigma2 = d;
  }
  for (int32_t j = 1; j <= c.G; ++j) {
    double& g = c.gammas(j);
    if (!(std::abs(g) > kListed)) continue;
    const double m = b.P1[size_t(j)] / R;
    const double sd = std::sqrt(std::abs(b.P2[size_t(j)] - b.P1[size_t(j)] * m) / (R - 1.0));
    b.P2[size_t(j)] = sd;
    b.P1[size_t(j)] = m;
    g = m / d;
    const std::string line = I(j, 6) + G(m, 14, 6) + G(sd, 14, 6);
    units::write_line(units::kRes, line);
    units::write_line(units::kListing, line);
  }
  for (int32_t e = 2; e <= c.n; ++e) {
    const size_t i = size_t(e - 1);
    if (b.B2[i] == 0.0) continue;
    const double m = b.B1[i] / R;
    c.S(e) = m;
    c.pev(e) = (b.B3[i] / R + (b.B2[i] - m * b.B1[i]) / (R - 1.0)) / d;
  }
  units::write_line(units::kListing,
                    " Solutions reported in the .sln file are averages of" + I(c.R, 6) + " rounds of imputation");
  units::write_line(units::kListing, std::string(9, ' ') + "with SE based on sampling variance");
  units::close(units::kAiv);
}

namespace {

// Free-format reading of the .aiv file: each read starts on a new line and
// takes values across lines until it has them all.
class AivReader {
 public:
  explicit AivReader(int u) : u_(u) {}
  enum Status { ok, end, error };
  // An integer and `k` reals.
  Status record(int32_t& label, std::vector<double>& values, int32_t k) {
    values.clear();
    std::vector<std::string> tok;
    size_t need = size_t(std::max(k, 0)) + 1;
    while (tok.size() < need) {
      std::string line;
      if (units::read_line(u_, line) != 0) return end;
      std::istringstream in(line);
      std::string w;
      while (in >> w) tok.push_back(w);
    }
    char* stop = nullptr;
    const long l = std::strtol(tok[0].c_str(), &stop, 10);
    if (*stop != '\0') return error;
    label = int32_t(l);
    for (size_t i = 1; i < need; ++i) {
      const double v = std::strtod(tok[i].c_str(), &stop);
      if (*stop != '\0') return error;
      values.push_back(v);
    }
    return ok;
  }

 private:
  int u_;
};

// The row of the page for a value (1 .. 24 after the clamp).
int32_t page_row(double v, double lo, double hi) {
  const double r = std::trunc(16.0 * (v - lo) / (hi - lo) + 4.0);
  return int32_t(std::clamp(r, 1.0, 24.0));
}

}  // namespace

void zkvimplt(int32_t nwv, int32_t maxit, const std::string& base) {
  (void)nwv;
  const std::string path = base + ".aiv";
  if (!units::exists(path)) return;
  units::OpenOptions ro;
  ro.status = units::Status::old;
  ro.readonly = true;
  if (units::open(units::kAiv, path, ro) != 0) return;
  auto failure = [&](int32_t label, int32_t i, int32_t k) {
    units::write_line(units::kRes, "Failed reading variances back:" + I(label, 6) + I(maxit, 6) + I(i, 6) + I(k, 6));
  };
  std::string head;
  int32_t k = 0;
  {
    std::istringstream in;
    if (units::read_line(units::kAiv, head) != 0 || !(std::istringstream(head) >> k)) {
      failure(0, 0, 0);
      units::close(units::kAiv);
      return;
    }
  }
  // One column per iteration, sized by the record.
  std::vector<std::vector<double>> col(size_t(std::max(maxit, 0)) + 1);
  int32_t label = 0;
  for (bool again = true; again;) {
    again = false;
    AivReader rd(units::kAiv);
    for (int32_t i = 1; i <= maxit; ++i) {
      std::vector<double> v;
      const AivReader::Status st = rd.record(label, v, k);
      if (st == AivReader::end) {
        failure(label, i, k);
        if (i <= maxit / 2 || k - 1 <= 0) {
          units::close(units::kAiv);
          return;
        }
        // A parameter that became 0 lists one value fewer: read again.
        --k;
        units::rewind(units::kAiv);
        std::string skip;
        units::read_line(units::kAiv, skip);
        again = true;
        break;
      }
      col[size_t(i)] = v;
    }
  }
  const int32_t L = label;
  const int32_t B = maxit - L;
  const int32_t C = std::max(maxit / 80, 5);
  units::write_line(units::kRes, "Monitoring convergence of parameters under RBGIBBS");
  units::write_line(units::kRes, "with BURNIN of " + kv::ffmt::I0(B) + ". Each column shows Min, Mean, Max of " +
                                     kv::ffmt::I0(C) + " rounds.");
  auto value = [&](int32_t it, int32_t j, bool& has) {
    has = it >= 1 && it <= maxit && size_t(j) <= col[size_t(it)].size();
    return has ? col[size_t(it)][size_t(j - 1)] : 0.0;
  };
  const int32_t nb = (maxit - 1) / C + 1;
  const int32_t rem = (maxit - 1) % C;
  const int32_t q = (B + C / 2) / C;
  for (int32_t j = 1; j <= k; ++j) {
    double lo = 1.7976931348623157e308, hi = -1.7976931348623157e308, sum = 0.0;
    for (int32_t it = std::max(B, 1); it <= maxit; ++it) {
      bool has = false;
      const double v = value(it, j, has);
      if (!has) continue;
      lo = std::min(lo, v);
      hi = std::max(hi, v);
      if (it > B) sum += v;
    }
    const double mean = L > 0 ? sum / L : 0.0;
    if (lo + 1e-05 > hi) continue;
    units::write_line(units::kRes, "Parameter " + kv::ffmt::I0(j) + " [" + G(lo, 14, 6) + G(mean, 14, 6) +
                                       G(hi, 14, 6) + "]");
    std::vector<std::string> page(25, std::string(80, ' '));
    auto put = [&](int32_t row, int32_t column, char ch) {
      if (column >= 1 && column <= 80) page[size_t(row)][size_t(column - 1)] = ch;
    };
    page[size_t(page_row(mean, lo, hi))] = std::string(80, '-');
    for (int32_t line = 1; line <= 24; ++line) put(line, q + 1, '|');
    for (int32_t blk = 1; blk <= nb; ++blk) {
      const int32_t ib = rem + 1 - C + (blk - 1) * C;
      double bl = 1.7976931348623157e308, bh = -1.7976931348623157e308, bs = 0.0;
      int32_t cnt = 0;
      for (int32_t it = std::max(ib + 1, 2); it <= ib + C; ++it) {
        bool has = false;
        const double v = value(it, j, has);
        if (!has) continue;
        bl = std::min(bl, v);
        bh = std::max(bh, v);
        bs += v;
        ++cnt;
      }
      if (cnt == 0) continue;  // an empty first block shows nothing
      put(page_row(bl, lo, hi), blk, '_');
      put(page_row(bs / cnt, lo, hi), blk, '+');
      put(page_row(bh, lo, hi), blk, '^');
    }
    const size_t width = size_t(std::clamp(nb, 1, 80));
    const std::string& top = page[24];
    bool more = false;
    for (int32_t c2 = q + 1; c2 <= std::min(nb, 80); ++c2) {
      const char ch = top[size_t(c2 - 1)];
      if (c2 == q + 1 ? ch != '|' : ch != ' ') more = true;
    }
    if (more) units::write_line(units::kRes, top.substr(0, width));
    for (int32_t line = 23; line >= 1; --line) units::write_line(units::kRes, page[size_t(line)].substr(0, width));
  }
  units::close(units::kAiv);
}

}  // namespace kv::impute
