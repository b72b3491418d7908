// The report, parameter-history and restart-file routines of the cycle,
// reached through `links`: each adapter fills its routine's arguments from
// the blocks and the tables the set-up left in the workspace (offsets count
// from the set-up base, the xk the analysis received).  cycle_standins()
// starts the link table at these; the outputs still missing in this build
// keep their stand-ins (cycle_links.cpp).
#include <algorithm>
#include <cmath>
#include <numeric>
#include <vector>

#include "analysis/calc_own_wiring.h"
#include "analysis/cycle_links.h"
#include "analysis/glm_wiring.h"
#include "analysis/iteration_pass.h"
#include "analysis/keepgm.h"
#include "analysis/kept_inverse.h"
#include "analysis/residual_checks.h"
#include "design/crossval.h"
#include "foundation/blocks/alphacommon.h"
#include "foundation/blocks/facode.h"
#include "foundation/blocks/istar8.h"
#include "foundation/blocks/markercommon.h"
#include "foundation/blocks/smllcm.h"
#include "foundation/blocks/workdp.h"
#include "foundation/blocks/workin.h"
#include "foundation/kvconst.h"
#include "foundation/messages.h"
#include "foundation/optslots.h"
#include "foundation/packed.h"
#include "foundation/units.h"
#include "mme/eqarea.h"
#include "pedigree/standins.h"
#include "reml/iteration.h"
#include "report/aidrpt.h"
#include "report/inverse_outputs.h"
#include "report/iteration_files.h"
#include "report/resultfiles.h"
#include "report/vctable.h"
#include "report/wald.h"
#include "setup/paramfiles.h"

namespace kv::analysis {
namespace {

kv::setup::Args setup_args(const CycleArgs& c) {
  return kv::setup::Args{c.x, c.xi, c.u, c.n, c.xk, c.xik, c.uk, c.nk, c.labels, c.one};
}

kv::IntView parameter_types(const CycleArgs& c) {
  return c.xik.sub(static_cast<int64_t>(workdp::tgamma), std::max(workin::ngamma, 1));
}

// The AI row of each parameter and the parameter of each AI row, two
// integers per parameter as the report reads them, as the iteration that
// formed the matrix numbered them: as the update left it (the parameter
// variance matrix, the derivative matrices of the denominator df), or as
// the update found it (the scores and AI matrix it saved, `found`).  The
// rows are the pass's own where it left its map: a term it dropped as
// negligible, or one the update put at its bound, is 0 now but kept its
// row, and the rows after it would be misread from the values.  Such a term
// is no longer estimated: its row stays in the matrix, without an index.
void ai_rows(const CycleArgs& c, std::vector<int32_t>& idx, bool found = false) {
  const int32_t ng = workin::ngamma;
  idx.assign(2 * size_t(std::max(ng, 1)) + 2, 0);
  if (ng < 1) return;
  const kv::RealView gammas = facode::gammas.view().sub(1, ng);
  int32_t scale_par = itrmap::term_scale_parameter(gammas, parameter_types(c), ng, workin::nfactp, workin::nsect);
  if (scale_par == 0 && workin::nsect >= 1) scale_par = c.xik(workin::ksect + 2);
  std::vector<int32_t> row(size_t(ng), 0), par(size_t(ng), 0);
  const kv::IntView rows(row.data(), ng, "AI rows"), pars(par.data(), ng, "AI parameters");
  int32_t n = 0;
  if (const kv::IntView last = last_ai_parameters; last.size() == ng) {
    for (int32_t r = 1; r <= ng; ++r) {
      const int32_t p = last(r);
      if (p < 1 || p > ng) break;
      rows(p) = r;
      pars(r) = p;
      n = r;
    }
  } else {
    n = itrmap::ai_rows(gammas, ng, workin::nfactp, scale_par, kv::kMissing, rows, pars);
  }
  // The row the last update took out of the matrix (a zero term parameter
  // that served as the scale) is not in the matrix the fit left.
  if (!found && n == workin::nwv + 1)
    itrmap::drop_row(static_cast<int32_t>(workdp::aiopt(optslot::kRemovedWv)), ng, n, rows, pars);
  for (int32_t k = 1; k <= std::min(workin::nfactp, ng); ++k)
    if (gammas(k) == 0.0 && k != scale_par) rows(k) = 0;
  for (size_t k = 0; k < size_t(ng); ++k) {
    idx[2 * k] = row[k];
    idx[2 * k + 1] = par[k];
  }
}

// The place in the data of each of the first n design rows, which the
// residual's sections and grids put in their own order: the ranks the set-up
// left after the record keys, or, where those do not number these rows, the
// ranks of their keys (the design rows are written in data order).
void data_order(const CycleArgs& c, int32_t n, std::vector<int32_t>& record) {
  record.assign(size_t(n), 0);
  std::vector<bool> seen(size_t(n), false);
  bool ranked = workdp::keyn > workdp::key && workdp::keyn - workdp::key >= n && workin::nrow >= n;
  for (int32_t r = 1; r <= n && ranked; ++r) {
    const int32_t k = c.xik(workdp::keyn + r);
    ranked = k >= 1 && k <= n && !seen[size_t(k - 1)];
    if (ranked) seen[size_t(k - 1)] = true;
    record[size_t(r - 1)] = k;
  }
  if (ranked) return;
  std::vector<int32_t> by_key(static_cast<size_t>(n));
  std::iota(by_key.begin(), by_key.end(), 1);
  if (workin::nrow >= n)
    std::stable_sort(by_key.begin(), by_key.end(),
                     [&c](int32_t p, int32_t q) { return c.xik(workdp::key + p) < c.xik(workdp::key + q); });
  for (int32_t i = 1; i <= n; ++i) record[size_t(by_key[size_t(i - 1)] - 1)] = i;
}

int32_t wired_aidrpt(const CycleArgs& c, const ReportTables& t) {
  const int32_t n = std::max(workin::actrow, 1), nrow = std::max(workin::nrow, 1);
  const int32_t nt = std::max(workin::nfactp, 1), ng = std::max(workin::ngamma, 1);
  std::vector<int32_t> aiindex, perm(size_t(n), 0), record;
  ai_rows(c, aiindex);
  data_order(c, n, record);
  // The response of each row, by its place in the data: the entry after its
  // key in the design rows.
  std::vector<double> response(size_t(std::max(n, nrow)), kv::kMissing), offsets(size_t(n), 0.0);
  for (int32_t r = 1; r <= workin::nrow; ++r)
    response[size_t((r <= n ? record[size_t(r - 1)] : r) - 1)] = c.xk(workdp::kyxz + c.xik(workdp::key + r) + 1);
  const LabelTables labels = job_label_tables(c.labels, c.xik, c.xk, c.xi);
  AidrptArgs a;
  a.x = c.xk;
  a.lenx = c.xk.size();
  a.records = c.x;
  a.identities = labels.identities;
  a.labels = &labels;
  a.perm = kv::IntView(perm.data(), int64_t(perm.size()), "row order");
  a.response = kv::RealView(response.data(), int64_t(response.size()), "responses");
  a.record = kv::IntView(record.data(), int64_t(record.size()), "records");
  a.offsets = kv::RealView(offsets.data(), int64_t(offsets.size()), "offsets");
  a.submodel = c.xik.sub(static_cast<int64_t>(workdp::submds) + 1, nt);
  a.idoffset = static_cast<int32_t>(t.idnan);
  a.sections = c.xik.sub(workin::ksect + 1, 3 * std::max(workin::nsect, 1));
  a.prev = workdp::prvgam.view().sub(1, ng);
  a.structab = c.xik.sub(workin::kstruc + 1, std::max<int64_t>(int64_t{workin::lstruc} * workin::nstruc, 1));
  a.sizecode = c.xik.sub(workin::tyfact + 1, nt);
  a.type = parameter_types(c);
  a.linkno = c.xik.sub(workin::kgeq + 1, ng);
  a.aiindex = kv::IntView(aiindex.data(), int64_t(aiindex.size()), "AI rows");
  a.waldstats = t.ftable;
  a.margin = t.margin;
  a.ddf = t.ddf_offset;
  // The diagonal of the inverse comes from the prediction-error values,
  // whose square roots the report leaves in place before it asks.  The
  // selection indexes also ask for elements off the diagonal: those come
  // from the copy of the final sparse inverse (kept_inverse.h), where the
  // factor's pattern holds them; the user is told once per report of any
  // that is not there.
  a.cii = [x = c.xk, told = false](int32_t row, int32_t column) mutable {
    if (row != column) {
      const double* v = kept_inverse_element(row, column);
      if (v != nullptr) return *v;
      if (!told)
        zkverror("Selection-index SEs omit covariances of C-inverse that were not formed", errlev::kWarning);
      told = true;
      return 0.0;
    }
    if (istar8::lpev <= 0 || row < 1 || row > workin::neq) return 0.0;
    const double v = x(istar8::lpev + row);
    return v * v;
  };
  if (markercommon::gblup > 0) wire_marker_report(c);
  aidrpt(a);
  // The residual checks read the fitted values section by section, in the
  // order of the design rows.
  std::vector<double> fitted(response.size(), kv::kMissing);
  for (int32_t r = 1; r <= int32_t(fitted.size()); ++r)
    fitted[size_t(r - 1)] = response[size_t((r <= n ? record[size_t(r - 1)] : r) - 1)];
  keep_fitted_values(kv::RealView(fitted.data(), int64_t(fitted.size()), "fitted values"));
  return 0;
}

// The Wald F tests: the tables of the cycle, the parameter rows of the
// variance matrix, the !FOWN store and the reruns of the iteration.
int32_t wired_zkvaovcalc(const CycleArgs& c, ReportTables& t, int32_t unit) {
  const int32_t ng = std::max(workin::ngamma, 1);
  std::vector<int32_t> aiindex, rows(size_t(ng), 0);
  ai_rows(c, aiindex);
  for (int32_t k = 1; k <= workin::ngamma; ++k) rows[size_t(k - 1)] = aiindex[size_t(2 * k - 2)];
  kv::wald::AovArgs a;
  a.x = c.xk;
  a.xi = c.xik;
  const int64_t top = std::min({istar8::lai, istar8::lpev, istar8::lsoln, istar8::lhat,
                                istar8::lres > 0 ? istar8::lres : istar8::lsoln});
  a.free_words = std::max<int64_t>(top - 1 - workdp::lxbase, 0);
  a.ftable = t.ftable;
  a.margin = t.margin;
  a.ddf_area = t.ddf_offset;
  a.airow = kv::IntView(rows.data(), int64_t(rows.size()), "parameter rows");
  if (workin::fown > 0) {
    const int64_t at = 2 * int64_t{workin::fown} - 1;
    if (at >= 1 && at < c.xik.size()) {
      const int64_t used = std::clamp<int64_t>(c.xik(at), 1, c.xik.size() - at + 1);
      a.fown = c.xik.sub(at, used);
    }
  }
  if (istar8::lpev > 0) a.pev = c.xk.sub(istar8::lpev, std::max(workin::neq, 1));
  a.rerun = t.rerun;
  a.unit = unit;
  kv::wald::zkvaovcalc(a);
  return 0;
}

int32_t wired_keepgm(const CycleArgs& c, KeepgmCall& k, double& result) {
  static int32_t count = 0;
  result = 1.0;
  if (workin::gmkeep <= 0 || k.n < 1) return 0;
  if (k.mode == keepgm_mode::kRecord && k.nit <= 1) count = 0;
  const KeepgmAreas areas = keepgm_areas(c.xk, workin::gmkeep, k.n);
  KeepgmArgs a;
  a.hist = areas.hist;
  a.prvgam = k.prvgam;
  a.gammas = k.gammas;
  a.n = k.n;
  a.cursor = &workin::locgm;
  a.wrap = &workin::wrapgm;
  a.types = parameter_types(c);
  a.nit = k.nit;
  a.count = &count;
  a.loglik = k.loglik;
  a.change = k.change;
  a.step = k.step;
  a.nadj = k.nadj;
  a.logl = areas.logl;
  a.itab = areas.itab;
  a.oscillate = workin::oscillate;
  a.rgmstr = facode::rgmstr.view();
  a.mode = k.mode;
  a.unit = k.unit;
  const double r = keepgm(a);
  if (k.mode < 0) result = r;
  return 0;
}

// The model terms in equation order; every term is listed.
struct Terms {
  std::vector<int32_t> flags;
  InverseTerms t;
};
Terms model_terms(const CycleArgs&) {
  const int32_t nt = std::max(workin::nfactp, 1);
  Terms r;
  r.flags.assign(size_t(nt), 0);
  r.t.nterms = workin::nfactp;
  r.t.sizes = smllcm::rlevel.view().sub(1, nt);
  r.t.flags = kv::IntView(r.flags.data(), nt, "term flags");
  r.t.neword = workin::neword.view().sub(1, nt);
  return r;
}

// The sparse inverse the last pass left at the bottom of its work area
// (from workdp::lxbase): the dense triangle, then the node values and
// pairs, whose extent the pass left in the last row pointer.  False when
// no pass has left one.
bool inverse_rows(const CycleArgs& c, InverseRows& r) {
  const int32_t neq = workin::neq;
  const kv::Int64View p = last_factor_rows;
  if (neq < 1 || p.size() < int64_t{neq} + 1 || workdp::lxbase < 1) return false;
  const int32_t neqd = std::max(workin::neqd, 1);
  const int64_t ltri = kv::packed_size(int64_t{neqd});
  const int64_t maxlx = p(int64_t{neq} + 1) - ltri - 1;
  const int64_t words = 2 * maxlx + ltri + 1;
  if (maxlx < 0 || workdp::lxbase + words - 1 > c.xk.size()) return false;
  const EqArea area = eqarea_layout(c.xk.sub(workdp::lxbase, words), neq, neqd);
  r = InverseRows{area.value.sub(1, area.ldense), area.nodes, area.pairs, p.sub(1, neq), area.neqd, neq};
  return true;
}

// The copy of the final sparse inverse for the selection indexes.
struct KeptInverse {
  std::vector<double> values;
  std::vector<int32_t> columns;
  std::vector<int64_t> ptr;  // by equation 0..neq: row e at ptr[e-1]+1 .. ptr[e]
  int32_t neqd = 0, neq = 0;
};
KeptInverse kept;

int32_t wired_camat(const CycleArgs& c) {
  const Terms t = model_terms(c);
  camat(t.t);
  return 0;
}

int32_t wired_aircinv(const CycleArgs& c, int32_t sel, double scale) {
  InverseRows inv;
  if (!inverse_rows(c, inv)) return 0;
  const Terms t = model_terms(c);
  aircinv(t.t, sel, scale, inv, alphacommon::ylabel.view());
  return 0;
}

int32_t wired_airhat(const CycleArgs& c, double scale) {
  const int32_t n = std::min(workin::actrow, workin::nrow);
  InverseRows inv;
  if (n < 1 || istar8::lhat <= 0 || istar8::lpev <= 0 || !inverse_rows(c, inv)) return 0;
  std::vector<int64_t> keys(static_cast<size_t>(n));
  for (int32_t r = 1; r <= n; ++r) keys[size_t(r - 1)] = c.xik(workdp::key + r);
  // Rows without a response also mark their residual missing.
  std::vector<double> spare(istar8::lres > 0 ? 0 : size_t(n));
  const kv::RealView res = istar8::lres > 0 ? c.xk.sub(istar8::lres + 1, n)
                                            : kv::RealView(spare.data(), n, "residuals");
  const DesignRows d{n, c.xk.sub(workdp::kyxz + 1, int64_t{workin::lyxz} + 1),
                     c.xik.sub(istar8::kfbase + 1, int64_t{workin::lyxz} + 1),
                     kv::Int64View(keys.data(), n, "record keys")};
  airhat(d, c.xk.sub(istar8::lpev, workin::neq), res, c.xk.sub(istar8::lhat + 1, n), scale,
         kv::kMissing, inv);
  return 0;
}

// The scores, the parameters and the AI matrix that the update saved in
// the areas at optslot::kScoreSave and kAiSave; a parameter without an AI row takes
// no score position.
int32_t wired_prscore(const CycleArgs& c) {
  const int32_t ng = workin::ngamma;
  const int64_t s6 = workdp::aiopt(optslot::kScoreSave), s7 = workdp::aiopt(optslot::kAiSave);
  if (ng < 1 || s6 < 1 || s7 < 1 || s6 + 2 * int64_t{ng} - 1 > c.xk.size() ||
      s7 + kv::packed_size(int64_t{ng}) - 1 > c.xk.size())
    return 0;
  std::vector<int32_t> aiindex, typec(static_cast<size_t>(ng));
  ai_rows(c, aiindex, true);
  const kv::IntView types = parameter_types(c);
  for (int32_t j = 1; j <= ng; ++j) typec[size_t(j - 1)] = aiindex[size_t(2 * j - 2)] > 0 ? types(j) : 0;
  PrscoreArgs p;
  p.ngamma = ng;
  p.score = c.xk.sub(s6, ng);
  p.gamma = c.xk.sub(s6 + ng, ng);
  p.ai = c.xk.sub(s7, kv::packed_size(int64_t{ng}));
  p.typec = kv::IntView(typec.data(), ng, "type codes");
  p.vccode = c.xik.sub(workin::kgeq + 1, ng);
  p.skip = 0;
  p.gammas = facode::gammas.view().sub(1, ng);
  p.rgmstr = facode::rgmstr.view().sub(1, ng);
  prscore(p);
  return 0;
}

}  // namespace

bool stored_inverse_rows(const CycleArgs& c, InverseRows& r) { return inverse_rows(c, r); }

void wire_cycle_links(CycleLinks& s) {
  s.camat = wired_camat;
  s.aircinv = wired_aircinv;
  s.airhat = wired_airhat;
  s.prscore = wired_prscore;
  s.aidrpt = wired_aidrpt;
  s.keepgm = wired_keepgm;
  s.zkvaovcalc = wired_zkvaovcalc;
  s.residual_diagnostics = residual_analyses;
  s.glm_working_variates = wired_aiglmm;
  s.gblupgiv = [](const CycleArgs& c) { return gblupgiv(c.xi, c.x, c.xi, c.n); };
  s.gblupeffects = marker_effects_in_cycle;
  s.impute_step = wired_impute_step;
  s.docalc = wired_docalc;
  s.aidown = wired_aidown;
  s.zkvprd = wired_zkvprd;
  s.zkvprr = wired_zkvprr;
  s.aidcon = [](const CycleArgs& c) {
    kv::setup::Args a = setup_args(c);
    return kv::setup::paramfile_rsv_write(a);
  };
  // The cross-validation file, in the form of the solution file; a form
  // that suppresses it leaves the correlation notice alone.
  s.crossvalc = [](const CycleArgs&) {
    Separator sep;
    opentxtcsv(kv::units::kShort, job_base(), "kcv", workin::slnform, sep, "ASIS");
    crossvalc();
    return 0;
  };
  s.tsvio = [](const CycleArgs& c, int32_t mode) {
    kv::setup::Args a = setup_args(c);
    return kv::setup::paramfile_tsvio(a, mode);
  };
}

void keep_inverse_for_indexes(const CycleArgs& c, bool fit_ok) {
  kept = KeptInverse{};
  InverseRows inv;
  // The index area is always reserved; its term word is set only when the
  // job asks for selection indexes.  Other jobs keep no copy.
  if (!fit_ok || workin::selindex <= 0 || workin::selindex > c.xk.size() || std::lround(c.xk(workin::selindex)) <= 0 ||
      !inverse_rows(c, inv))
    return;
  kept.neqd = inv.neqd;
  kept.neq = inv.neq;
  kept.ptr.assign(size_t(inv.neq) + 1, 0);
  for (int32_t e = 1; e <= inv.neq; ++e) kept.ptr[size_t(e)] = inv.ptr(e);
  const int64_t n = inv.ptr(inv.neq);
  kept.values.resize(size_t(std::max<int64_t>(n, 0)));
  kept.columns.resize(kept.values.size());
  for (int64_t q = 1; q <= n; ++q) {
    kept.values[size_t(q - 1)] = inv.values(q);
    kept.columns[size_t(q - 1)] = inv.pairs(1, q);
  }
}

const double* kept_inverse_element(int32_t row, int32_t column) {
  // The iteration's equations count the response first: the solution of
  // index e is equation e + 1 of the inverse.
  const int32_t e = std::max(row, column) + 1, col = std::min(row, column) + 1;
  if (col <= kept.neqd || e > kept.neq || kept.ptr.empty()) return nullptr;
  for (int64_t q = kept.ptr[size_t(e)]; q > kept.ptr[size_t(e - 1)]; --q)
    if (kept.columns[size_t(q - 1)] == col) return &kept.values[size_t(q - 1)];
  return nullptr;
}

}  // namespace kv::analysis
