// The marker-effect routines (pedigree/markereffects.h) as the analysis
// cycle and the report reach them: the genotype term fitted with the marker
// GRM is located once per job, its solutions and genetic variance are
// handed over, and the .mef file goes through the result-file opener.
//
// Before: a fit whose model has a term with the marker GRM (inter(1) -2,
// inter(4) the GRM's matrix entry).  After: as markereffects.h; without
// such a term marker effects are switched off for the job (method -1) with
// a Notice.
//
// Reads: facode (inter, flevel, gammas, rgmstr), workin (neword, nfactp,
// kstruc, lstruc, nstruc, slnform), workdp::sigma2, istar8::lsoln.  Writes:
// markercommon (fbastr, fbaug, gblup, mkrmethod, mkrmdfoffset, gblppev).
#include <string>
#include <vector>

#include "analysis/cycle_links.h"
#include "foundation/blocks/facode.h"
#include "foundation/blocks/istar8.h"
#include "foundation/blocks/markercommon.h"
#include "foundation/blocks/workdp.h"
#include "foundation/blocks/workin.h"
#include "foundation/messages.h"
#include "foundation/records.h"
#include "foundation/units.h"
#include "pedigree/markereffects.h"
#include "report/aidrpt.h"
#include "report/aidrpt_standins.h"
#include "report/inverse_outputs.h"
#include "report/resultfiles.h"
#include "report/vctable.h"

namespace kv::analysis {
namespace {

namespace mc = markercommon;

// The genotype term's first equation and genetic variance; false (effects
// switched off) when the model has no such term or it has no variance.
bool locate(const CycleArgs& c, int32_t& first, double& sigma_g2) {
  if (mc::fbaug < 1) {
    int32_t eq = 1;
    for (int32_t k = 1; k <= workin::nfactp; ++k) {
      const int32_t f = workin::neword(k);
      if (f < 1) continue;
      if (facode::inter(1, f) == -2 && facode::inter(4, f) == mc::gblup) {
        mc::fbaug = eq;
        break;
      }
      eq += facode::flevel(f);
    }
    if (mc::fbaug < 1) {
      units::write_line(units::kListing,
                        " Notice: No model term uses the marker GRM: marker effects are not formed.");
      mc::gblup = 0;
      mc::mkrmdfoffset = 0;
      mc::mkrmethod = -1;
      return false;
    }
  }
  if (mc::fbastr < 1) {
    const kv::IntView tab = c.xik.sub(workin::kstruc + 1, std::max<int64_t>(int64_t{workin::lstruc} * workin::nstruc, 1));
    for (int32_t s = 1; s <= workin::nstruc; ++s)
      if (kv::StructEntry(tab, s, workin::lstruc).model() == -(1 + mc::gblup)) mc::fbastr = s;
    if (mc::fbastr < 1) return false;
    const kv::StructEntry e(tab, mc::fbastr, workin::lstruc);
    if (e.npar() < 1 || e.first() < 1) {
      mc::fbastr = 0;
      return false;
    }
    // An estimated genetic variance takes no degrees of freedom off k.
    if (mc::rtmeth == 0 && facode::rgmstr(e.first()) < 4) mc::mkrmdfoffset = 0;
  }
  const kv::IntView tab = c.xik.sub(workin::kstruc + 1, std::max<int64_t>(int64_t{workin::lstruc} * workin::nstruc, 1));
  const kv::StructEntry e(tab, mc::fbastr, workin::lstruc);
  first = mc::fbaug;
  sigma_g2 = workdp::sigma2 * facode::gammas(e.first());
  return true;
}

// The fit as the routines take it: model equation j of the solutions is
// word lsoln + j of the workspace above the blocks.
bool fit_of(const CycleArgs& c, MarkerFit& f, std::vector<double>& u) {
  int32_t first = 0;
  double sg = 0;
  if (!locate(c, first, sg)) return false;
  u.resize(static_cast<size_t>(mc::nmkrids));
  for (int32_t i = 1; i <= mc::nmkrids; ++i) u[static_cast<size_t>(i - 1)] = c.xk(istar8::lsoln + first + i - 1);
  f = MarkerFit{c.x, c.xi, kv::RealView(u.data(), static_cast<int64_t>(u.size())), sg};
  return true;
}

}  // namespace

int32_t marker_effects_in_cycle(const CycleArgs& c) {
  MarkerFit f;
  std::vector<double> u;
  if (!fit_of(c, f, u)) return 0;
  return gblupeffects(f);
}

void wire_marker_report(const CycleArgs& c) {
  AidrptCalls& calls = aidrpt_calls();
  calls.gblupeffects = [c](AidrptArgs&) { marker_effects_in_cycle(c); };
  // The standard errors are formed with the report (below), from the
  // inverse the final iteration left.
  calls.gbluppev = [](AidrptArgs&) {};
  calls.gblupreport = [c](AidrptArgs&) {
    MarkerFit f;
    std::vector<double> u;
    if (mc::mkrmethod == -1 || !fit_of(c, f, u)) return;
    std::vector<double> se(static_cast<size_t>(mc::nmkrs), 0.0);
    const kv::RealView sev(se.data(), static_cast<int64_t>(se.size()));
    InverseRows inv;
    if (mc::gblppev >= 1 && !stored_inverse_rows(c, inv)) {
      zkverror("Marker-effect standard errors need the final iteration's inverse, which is not kept: written as 0", errlev::kWarning);
      mc::gblppev = 0;
    }
    const StoredInverse ci{inv.dense, inv.values, inv.pairs, inv.ptr, inv.neqd};
    // The genotype term's model equation fbaug is equation fbaug + 1 of
    // the equations, the response's being the first.
    const int64_t first = int64_t{mc::fbaug} + 1;
    gbluppev(f, [&](int64_t i, kv::RealView out) { getcrow(out, i, ci, first, workdp::sigma2); }, sev);
    if (gblupreport(f, sev, [](int32_t unit, const std::string& ext) {
          Separator sep;
          return opentxtcsv(unit, job_base(), ext, workin::slnform, sep);
        }) != 0)
      zkverror("The marker-effects file could not be written", errlev::kWarning);
  };
}

}  // namespace kv::analysis
