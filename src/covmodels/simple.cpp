// The simplest components, formed directly by the structure formation:
// the identity scaled by one parameter (code 0), a relationship matrix
// scaled by one parameter (code -k, external-matrix record k), and DIAG
// (code 8, one variance per level); and zkvvsd, the log-determinant of a
// densely stored relationship matrix.
//
// Reads and writes the handles, traces, type and constraint codes and the
// component log-determinants of the VsfArgs; nothing else.
#include <cmath>
#include <string>

#include "covmodels/vsfmodel.h"
#include "foundation/blocks/alphacommon.h"
#include "foundation/faultcodes.h"
#include "foundation/kvconst.h"
#include "foundation/messages.h"
#include "foundation/modelcodes.h"
#include "foundation/packed.h"
#include "linalg/densinv.h"

namespace covmodels {

std::string factor_name(int32_t ref) {
  std::string name;
  if (ref < 0 && -ref <= kv::kMaxFactors) name = std::string(alphacommon::factor(-ref).trimmed());
  name.resize(24, ' ');
  return name;
}

// sigma*I, or sigma times relationship matrix k.  The scale parameter's
// derivative is I (or the relationship matrix) and its sandwich I/sigma^2
// (or G^-1/sigma^2).  A relationship matrix with f5 allowed singular pivots
// counts q - f5 dimensions for its scale.
int32_t form_identity(VsfArgs& a, Component& comp, Blocks& blocks) {
  const int32_t c = comp.c;
  const double sigma = comp.sigma;
  if (sigma == 0.0) return fault::kModelBase + c;
  const int32_t k = -c;
  if (c < 0 && k > a.nainv) return fault::kModelBase + c;  // no such record
  if (!blocks.room(4)) return kv::kInsufficientWorkspace;

  zkvva0(comp_handle(a, comp.s), a.w, a.avail, sigma, 1.0 / sigma);
  if (comp.j >= 1) {
    zkvva0(param_handle(a, comp.j), a.w, a.avail, 1.0, 1.0 / (sigma * sigma));
    a.trace(comp.j) = c == 0 ? comp.q / sigma : 1.0 / sigma;
    a.ptype(comp.j) = comp.t;
  }
  if (c == 0) {
    a.logdet(comp.s) = comp.q * std::log(std::fabs(sigma));
  } else {
    const kv::ExtRecord rec(*a.lcainv, k);
    a.logdet(comp.s) =
        static_cast<double>(comp.q - rec.groupsdf()) * std::log(std::fabs(sigma)) + a.ldcache(k);
  }
  return kFormed;
}

// One variance g per level: the diagonal at W(a+q+1..a+2q), the reciprocals
// at W(a+1..a+q).  A level at zero keeps an empty row in the inverse (its
// reciprocal is the missing value).
int32_t form_diag(VsfArgs& a, Component& comp, Blocks& blocks) {
  const int32_t q = comp.q;
  if (comp.r != q) return fault::kDiagSize;
  int64_t first = 0;
  if (blocks.take(2 * int64_t{q}, first) != 0) return kv::kInsufficientWorkspace;
  const int64_t base = first - 1;
  const bool doubled = comp.e.sfactor() == 2;

  for (int32_t i = 1; i <= q; ++i) {
    const int32_t k = comp.j + i - 1;
    double g = a.gammas(k);
    stlbri(a, k, 100 + i, comp.sref1, 0, 100 + i, comp.sref2, base + 1);
    if (doubled) {
      // Only the values are kept; the doubled form has no log-determinant or
      // traces of its own.  Both triples read the same values.
      if (a.rgmstr(k) == pcode::kZero) {
        a.rgmstr(k) = pcode::kFixed;
        a.gammas(k) = 0.0;
      }
      a.w(base + i) = a.gammas(k);
      a.w(base + q + i) = a.gammas(k);
      continue;
    }
    if (a.iter <= 1) {
      if (g == 0.0) a.rgmstr(k) = pcode::kFixed;
    } else if (a.rgmstr(k) == pcode::kBoundary && g > 0.0 && a.gamprev(k) > 10.0 * g) {
      // A level on its boundary that keeps falling is set to zero.
      a.gammas(k) = 0.0;
      g = 0.0;
      a.diagzero = -1;
      zkverror("Element of DIAG structure set to 0.0: " + modelterm(-comp.e.cterm()), errlev::kNotice);
    }
    if (g == 0.0) {
      a.trace(k) = 0.0;
      a.w(base + q + i) = 0.0;
      a.w(base + i) = a.missing;
    } else {
      a.logdet(comp.s) += std::log(std::fabs(g));
      a.trace(k) = 1.0 / g;
      a.w(base + q + i) = g;
      a.w(base + i) = 1.0 / g;
    }
  }
  comp_handle(a, comp.s).set(8, comp.sref1, base + q + 1, 8, comp.sref2, base + 1);
  return kFormed;
}

}  // namespace covmodels

void zkvvsd(int32_t& n, kv::RealView a, kv::RealView work, kv::IntView iwork, int32_t kind,
            double& logdet, int32_t& nsing) {
  if (kind != 9) return;
  const int64_t nn = n;
  const int64_t packed = kv::packed_size(nn);
  for (int64_t i = 1; i <= packed; ++i) work(i) = a(i);
  int32_t mode = -98;
  int32_t nneg = 0;
  logdet = 0.0;
  zkvsmi(work, 0, packed, logdet, iwork.sub(1, nn), iwork.sub(nn + 1, nn), mode, n, nneg);
  nsing = mode;
  if (nneg != 0) zkverror("GIV matrix not positive definite: Negative pivots ", errlev::kWarning);
}
