// The report driver; see aidrpt.h.  Reads and writes the blocks workin,
// workdp, facode, istar8 and the XML writer's state; writes the screen, the
// listing (.kvr), the short-lived result files, .vvp, .res and the .kvl log.
#include "foundation/termcode.h"
#include "report/aidrpt.h"

#include <cmath>
#include <string>

#include "foundation/blocks/alphacommon.h"
#include "foundation/blocks/aixml.h"
#include "foundation/blocks/facode.h"
#include "foundation/blocks/glmmcm.h"
#include "foundation/blocks/istar8.h"
#include "foundation/blocks/markercommon.h"
#include "foundation/blocks/workdp.h"
#include "foundation/blocks/workin.h"
#include "foundation/ffmt.h"
#include "foundation/glmfamily.h"
#include "foundation/kvconst.h"
#include "foundation/messages.h"
#include "foundation/modelcodes.h"
#include "foundation/optslots.h"
#include "foundation/packed.h"
#include "foundation/records.h"
#include "foundation/units.h"
#include "foundation/xmlwriter.h"
#include "report/aidrpt_standins.h"
#include "report/displays.h"
#include "report/fitted.h"
#include "report/solutions.h"
#include "report/vctable.h"
#include "setup/centring.h"

namespace f = kv::ffmt;
namespace u = kv::units;

namespace {

// Step 2: the AI rows' parameters, their codes and values to the log.
void debug_rows(const AidrptArgs& a) {
  const int unit = workin::dvmdlu;
  std::string l1, l2, l3;
  for (int32_t i = 1; i <= workin::nwv; ++i) {
    const int32_t p = a.aiindex(2 * i);
    const bool ok = p >= 1 && p <= workin::ngamma;
    l1 += f::I(p, 5);
    l2 += f::I(ok ? facode::rgmstr(p) : 0, 5);
    l3 += f::G(ok ? facode::gammas(p) : 0.0, 14, 6);
    if (i % 10 == 0 || i == workin::nwv) {
      u::write_line(unit, l1);
      l1.clear();
    }
  }
  for (std::string* l : {&l2, &l3}) {
    const size_t w = l == &l2 ? 50 : 84;  // ten codes, six values to a line
    for (size_t s = 0; s < l->size(); s += w) u::write_line(unit, l->substr(s, w));
  }
}

// Step 12: structure displays and score tests of unstructured structures.
void structure_displays(AidrptArgs& a) {
  for (int32_t s = 1; s <= workin::nstruc; ++s) {
    kv::StructEntry e(a.structab, s, workin::lstruc > 0 ? workin::lstruc : kv::StructEntry::kWords);
    if (e.npar() == 0) continue;
    std::string name = "Residual";
    for (int32_t k = 1; k <= workin::nfactp; ++k) {
      const int32_t z = a.sizecode(k);
      if (z > kv::termcode::kBase && kv::termcode::first(z) <= s && s < kv::termcode::first(z) + kv::termcode::count(z))
        name = std::string(alphacommon::factor(workin::neword(k)).view().substr(0, 20));
    }
    name.resize(20, ' ');
    if (workin::brief == 0 || e.size() < 8) aidrpt_calls().matprt(a, s, name);
    if (e.model() != vmodel::kUs) continue;
    // The iteration leaves one word per structure from this position of the
    // work area: the structure's score test.
    const int64_t k = workdp::aiopt(optslot::kWorkBelow);
    if (!(1 < k && k < a.lenx)) continue;
    const double v = a.x(workdp::lxbase + s + k - 2);
    if (!(v > 1.0)) continue;
    if (e.cterm() < e.sterm()) {
      u::write_line(u::kListing, " Score Test " + std::string(alphacommon::factor(e.cterm()).trimmed()) + " " +
                                     f::F(v, 8, 1) + f::I(e.npar(), 4) + " df");
    } else {
      u::write_line(u::kListing, " Score Test " + f::I(s, 3) + f::F(v, 8, 1) + f::I(e.npar(), 4) + " df");
    }
    u::write_line(u::kListing, "");
  }
}

// Step 14: the solutions file and its pass.
void solutions_file(AidrptArgs& a) {
  if (workin::slnform == 0) workin::slnform = workin::txtform;
  if (workin::slnform < 0) return;
  Separator sep;
  const int32_t aom = static_cast<int32_t>(workdp::aiopt(optslot::kGInverse));
  if (opentxtcsv(u::kShort, job_base(), "sln", workin::slnform, sep, alphacommon::posi.trimmed()))
    u::write_line(u::kShort, kv::rtrim(sln_heading(sep, aom)));
  aixml::xmla("Solutions", "open");
  SolutionsInput in;
  in.labels = a.labels;
  in.x = a.x;
  in.form = workin::slnform;
  in.sep = sep;
  in.submodel = std::span<const int32_t>(a.submodel.data(), static_cast<size_t>(a.submodel.size()));
  in.sizecode = std::span<const int32_t>(a.sizecode.data(), static_cast<size_t>(a.sizecode.size()));
  in.idoffset = a.idoffset;
  in.scale = std::sqrt(a.scale);
  in.aom = aom;
  const kv::IntView structab = a.structab;
  in.calls.aiduus = [structab](kv::RealView x, int32_t fk, int64_t first, int32_t z) {
    aiduus_term(x, structab, fk, first, z);
  };
  const kv::RealView x = a.x, records = a.records.size() > 0 ? a.records : a.x;
  in.calls.spatvg = [structab, x, records](int32_t term, int32_t s, int64_t first) {
    term_variogram(x, records, structab, term, s, first);
  };
  a.big_effects = solutions_pass(in).bigcount;
}

// Step 15: the fitted values, only with a residual vector.
void fitted_values(AidrptArgs& a) {
  aixml::xmla("Solutions", "close");
  if (workin::yhtform == 0) workin::yhtform = workin::txtform;
  // Without a residual vector there is nothing to write, and stream 8 may
  // still hold .sln: the writer is skipped.
  if (istar8::lres > 0) {
    u::close(u::kShort);
    Separator sep;
    int32_t form = workin::yhtform;
    if (form >= 0 && !opentxtcsv(u::kShort, job_base(), "yht", form, sep, alphacommon::posi.trimmed())) form = -1;
    a.se = std::sqrt(workdp::sigma2);
    const int32_t n = workin::actrow;
    AidrstArgs r;
    r.pos = a.record.sub(1, n);
    r.n = n;
    r.hat = a.x.sub(istar8::lhat + 1, n);
    r.scale = a.se;
    r.dist = workin::distbn;
    r.link = workin::link;
    r.ntrt = facode::ntrt;
    r.restype = workin::resitype;
    r.pvtype = workin::pvtype;
    r.missing = kv::kMissing;
    r.phi = workdp::glmphi;
    // The Poisson fit's bound on a log-link eta follows the mean count.
    if (workin::distbn == kv::glm::kPoisson && workin::nrow > 0)
      r.log_high = kv::glm::poisson_eta_high(glmmcm::ybmin * workin::nrow);
    r.offflag = workin::offset;
    r.offsets = a.offsets;
    r.unit = u::kShort;
    r.sep = sep;
    r.form = form;
    r.aom = static_cast<int32_t>(workdp::aiopt(optslot::kRInverse));
    r.perm = a.perm.sub(1, n);
    r.res = a.x.sub(istar8::lres + 1, int64_t{3} * n);
    r.y = a.response;
    r.centre = kv::setup::restored_centre();
    aidrst(r);
    a.outliers = r.count;
  }
  u::close(u::kShort);
}

}  // namespace

void aidrpt(AidrptArgs& a) {
  kv::RealView x = a.x;
  // 1. Singularities of the AI matrix.
  if (workin::ifault < 0)
    u::write_line(u::kListing, " Warning:" + f::I(-workin::ifault, 3) + " singularities in AI matrix.");
  // 2. Debug rows.
  if (facode::debug) debug_rows(a);
  // 3. Parameterisation.
  VcInput vc;
  vc.prev = a.prev;
  vc.type = a.type;
  vc.linkno = a.linkno;
  vc.aiindex = a.aiindex;
  vc.sizecode = a.sizecode;
  vc.sections = a.sections;
  vc.structab = a.structab;
  vc.lstruc = workin::lstruc > 0 ? workin::lstruc : kv::StructEntry::kWords;
  vc.order = workin::nwv;
  vc.vmat = istar8::lai > 0 ? x.sub(istar8::lai + 1, kv::packed_size(workin::nwv)) : kv::RealView();
  if (istar8::lai <= 0) vc.order = 0;
  vc_parameterisation(vc, vc.gamma, vc.scale, vc.cres);
  a.gamma = vc.gamma;
  a.scale = vc.scale;
  workin::ifault = 0;
  // 4. The .vvp file and the table heading.
  const bool vvp = vvp_open();
  vc_heading(vc.gamma, vvp);
  // 5. Missing term parameters count as 0.
  const int32_t first_res = workin::nsect > 0 ? a.sections(2) : workin::ngamma + 1;
  for (int32_t i = 1; i < first_res && i <= workin::ngamma; ++i)
    if (facode::gammas(i) == kv::kMissing) facode::gammas(i) = 0.0;
  // 6, 7. Rescale, the table and the .vvp matrix.
  vc_rescale(vc);
  VcState st = vc_table(vc, vvp);
  vvp_matrix(vc, st, vvp);
  a.vvp_order = st.vvp_order;
  // 8. Prediction-error standard errors.
  if (istar8::lpev > 0)
    for (int32_t i = 1; i <= workin::neq; ++i)
      if (x(istar8::lpev + i) > 0.0) x(istar8::lpev + i) = std::sqrt(x(istar8::lpev + i));
  // 9. First column of the dense block.
  if (workdp::lxbase > 0 && workin::neqdf >= 1) {
    x(workdp::lxbase) = workdp::sigma2;
    for (int32_t j = 1; j <= workin::neqdf - 1; ++j)
      x(workdp::lxbase + int64_t{j} * (j + 1) / 2) = x(istar8::lsoln + j);
  }
  // 10. The report scale; the end of VarianceComponents.
  if (!vc.gamma) a.scale = 1.0;
  aixml::xmla("VarianceComponents", "close");
  // 11. Notes after the table.
  vc_notes(st);
  // 12. Structure displays.
  structure_displays(a);
  // 13. Genomic reports.
  if (markercommon::gblup > 0) {
    if (markercommon::mkrmethod == 0) aidrpt_calls().gblupeffects(a);
    if (markercommon::gblup > 0) {
      aidrpt_calls().gbluppev(a);
      aidrpt_calls().gblupreport(a);
    }
  }
  // 14, 15. Solutions and fitted values.
  solutions_file(a);
  fitted_values(a);
  // 16. Wald F table.
  aidrpt_calls().wald_table(a);
  // 17. Stored messages to the listing.
  zkverror(" ", u::kListing);
  zkverror(" ", errlev::kClear);
  // 18. Wald notes and the fixed-effects summary.
  if (workin::brief <= 0) {
    aidrpt_calls().wald_notes(a);
    FixedSummaryArgs fs;
    fs.x = x;
    fs.labels = a.labels;
    fs.scale = a.scale;
    fs.cii = a.cii;
    fixed_summary(fs);
    zkverror(" ", u::kListing);
    zkverror(" ", errlev::kClear);
  }
  // 19. The .vrb file.
  if (workin::vrb > 0) write_vrb(x, vc.gamma, a.scale);
  // 20. Regression screen.
  if (workin::minin > 0) aidrpt_calls().aiscrn(a);
  // 21. Responses of the active rows; missing rows marked.
  if (workin::lpv > 0) {
    for (int32_t i = 1; i <= workin::actrow; ++i) {
      const double y = a.response(a.record(i));
      x(workin::lpv + i) = y;
      if (y == kv::kMissing) {
        if (istar8::lres > 0) x(istar8::lres + i) = kv::kMissing;
        if (istar8::lhat > 0) x(istar8::lhat + i) = kv::kMissing;
      }
    }
  }
  // 22. Outlier notes.
  if (a.big_effects > 0) {
    u::write_line(u::kListing, " The Alternative Outlier Method identified " + f::I0(a.big_effects) + " possibly oversize ");
    u::write_line(u::kListing, "          random effects which are listed in the .res file.");
  }
  if (a.outliers > 0) {
    u::write_line(u::kListing, " The Alternative Outlier Method identified " + f::I0(a.outliers) + " possible outliers");
    u::write_line(u::kListing, "          which are listed in the .res file.");
  }
}
