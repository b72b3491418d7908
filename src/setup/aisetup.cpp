// The job set-up: the steps in their fixed order, the entry adjustments, the
// analysis areas carved from the top, the one error exit and the normal end.
//
// Runs after the job driver has read the title, the options, the fields,
// the pedigree, the relationship files and the data-file line, with
// workdp::kyxz set to 1 (offsets count from the set-up base).  Leaves
// workin::ifault for the driver: 1 (or 0) to run the analysis, -1 for none.
#include "setup/aisetup.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "foundation/blocks/alphacommon.h"
#include "foundation/blocks/facode.h"
#include "foundation/blocks/istar8.h"
#include "foundation/blocks/workch.h"
#include "foundation/blocks/workdp.h"
#include "foundation/blocks/workin.h"
#include "foundation/blocks/zkkcrn.h"
#include "foundation/ffmt.h"
#include "foundation/messages.h"
#include "foundation/units.h"
#include "foundation/version.h"
#include "foundation/workspace.h"
#include "foundation/xmlwriter.h"
#include "jobparse/aidlqual.h"
#include "setup/datafile.h"
#include "setup/steps.h"

namespace units = kv::units;
using kv::ffmt::I0;
using kv::ffmt::list;

namespace kv::setup {

void entry_adjustments(Args& a) {
  // Fold keys kept from an earlier cycle: n fold values, n/2 words of keys
  // and two words around them, starting one word below the base.
  if (workdp::kcvbase > workdp::kyxz) {
    const int64_t n = workdp::kcvkey / 2 - workdp::kcvbase;
    const int64_t words = n + n / 2 + 2;
    const int64_t from = workdp::kcvbase - 1;
    if (n > 0 && from + words - 1 <= a.xk.size()) {
      std::memmove(&a.xk(2), &a.xk(from), static_cast<size_t>(words) * sizeof(double));
      workdp::kcvbase = workdp::kyxz + 2;
      workdp::kcvkey = 2 * (workdp::kyxz + n + 2);
      workdp::kyxz = workdp::kyxz + n + n / 2 + 4;
    }
  }
  if (facode::debug) units::write_line(workin::dvmdlu, list("AISETUP 929") + list(workdp::kyxz) + list(a.nk));
}

Step data_line_qualifiers(Args& a) {
  workch::errtxt = " Error processing data file qualifiers";
  if (aidlqual(a.xk, a.xik, a.nk) == 1) return Step::error_exit;
  workin::mvmeth = 0;
  if (facode::dopart > 0)
    units::write_line(units::kListing, " QUALIFIER: !DOPART " + I0(facode::dopart) + " is active");
  if (!alphacommon::cyclestr.blank())
    units::write_line(units::kListing, " Cycle " + I0(facode::icycle) + " value is " +
                                           std::string(alphacommon::cyclestr.trimmed()));
  return Step::next;
}

Step xml_cycle_header(Args&) {
  aixml::xmla("Cycle", "open");
  aixml::xmli("CycleNumber", facode::icycle);
  if (!alphacommon::cyclestr.blank()) aixml::xmla("CycleString", alphacommon::cyclestr.trimmed());
  const std::string version = " Kavrel" + kv::ffmt::F(facode::kvrver / 100.0, 4, 1) + buildate() + " " +
                              std::string(alphacommon::sysname.trimmed());
  aixml::xmla("Version", version);
  aixml::xmla("Title", alphacommon::title.trimmed());
  aixml::xmla("StartTime", alphacommon::dtetme.view());
  for (int32_t k = 1; k <= facode::nfact; ++k) facode::gmcstr(k) = 1;
  return Step::next;
}

Step seed_line(Args&) {
  if (workin::impute > 0)
    units::write_line(units::kListing, " Random Number Seed " + list(zkkcrn::tseed) + list(zkkcrn::nrands(1)) +
                                           list(zkkcrn::nrands(2)) + list(zkkcrn::nrands(3)));
  return Step::next;
}

namespace {
// The parameter count the analysis areas were laid out for.
int32_t areas_ngamma = 0;
}  // namespace

Step analysis_areas(Args& a) {
  workch::errtxt = " Insufficient workspace for the analysis areas";
  // From the top down: the AI matrix with one vector, prediction-error
  // values, residuals (three blocks), fitted values, solutions (three
  // blocks, a fourth with imputation passes).  An offset p names the area
  // whose first word is p + 1.  The iteration counts the response row as
  // equation 1, the report counts from the first model term: word p + j is
  // the j-th equation of the terms, so the prediction-error and solution
  // areas also own word p, the response row's, where the iteration's
  // equation-numbered vectors begin.
  const int64_t ng = workin::ngamma;
  areas_ngamma = workin::ngamma;
  const int64_t neq = workin::neq;
  const int64_t nrec = workin::nrow;
  const int64_t sizes[] = {ng * (ng + 3) / 2, neq, 3 * nrec, nrec, (workin::impute > 0 ? 4 : 3) * neq};
  int64_t* offsets[] = {&istar8::lai, &istar8::lpev, &istar8::lres, &istar8::lhat, &istar8::lsoln};
  const bool response_word[] = {false, true, false, false, true};
  const int64_t bottom = std::max(workdp::kyxz, workdp::lxbase) + 1;
  kv::WorkspaceLayout layout(a.nk, bottom);
  for (int i = 0; i < 5; ++i) {
    const int64_t extra = response_word[i] ? 1 : 0;
    int64_t first = 0;
    if (layout.take_top(sizes[i] + extra, first) != 0) {
      workin::ifault = kv::kInsufficientWorkspace;
      return Step::error_exit;
    }
    *offsets[i] = first - 1 + extra;
  }
  return Step::next;
}

int64_t analysis_areas_bottom() {
  return std::min({istar8::lai + 1, istar8::lpev, istar8::lsoln, istar8::lhat + 1,
                   istar8::lres > 0 ? istar8::lres + 1 : istar8::lsoln});
}

// The closing check of the final directives may add a variance parameter
// to a G structure that has none (a lone correlation model such as ar1(A)),
// after the areas were laid out for the smaller parameter count.  Nothing
// has been stored in the areas yet, so they are laid out again for the
// count the iterations will use.  The final directives have set the text
// the run ends with by then; a layout that fits leaves it as it was.
Step analysis_areas_for_added_parameters(Args& a) {
  if (workin::ngamma == areas_ngamma) return Step::next;
  const kv::Text<120> closing = workch::errtxt;
  const Step s = analysis_areas(a);
  if (s == Step::next) workch::errtxt = closing;
  return s;
}

void error_exit(Args& a) {
  close_unfinished_outputs();
  if (driver_links.report_error != nullptr) {
    driver_links.report_error(workin::ifault, workch::errtxt.view(), a.xik);
  } else {
    units::write_line(units::kListing, list(kv::trim(workch::errtxt.view())));
  }
  zkverror("", units::kListing);
  zkverror("", -units::kScreen);
  workin::redo = 0;
  workin::ifault = -1;
  if (driver_links.cycle_failed != nullptr) driver_links.cycle_failed();
}

void normal_end(Args& a) {
  // The driver always keeps blocks below the set-up base, so the available
  // length stays below the total and the steps' code stands.
  if (a.n > a.nk) return;
  if (workin::nfault <= 0) {
    workin::ifault = -1;
    return;
  }
  if (driver_links.set_error_text != nullptr) driver_links.set_error_text(workin::ifault, workch::errtxt);
  error_exit(a);
}

}  // namespace kv::setup

void aisetup(kv::RealView x, kv::IntView xi, kv::RealView u, int64_t n, kv::RealView xk, kv::IntView xik,
             kv::IntView uk, int64_t nk, std::span<char> labels, int32_t one) {
  using namespace kv::setup;
  Args a{x, xi, u, n, xk, xik, uk, nk, labels, one};
  entry_adjustments(a);

  const bool held = workdp::cyhld(1) > 0;  // data read in an earlier cycle
  struct Entry {
    Step (*run)(Args&);
    bool skip_when_held;
  };
  static constexpr Entry kSteps[] = {
      {data_line_qualifiers, false}, {data_file, true},           {xml_cycle_header, false},
      {seed_line, false},            {response_line, false},      {linear_model, false},
      {data_records, true},          {data_plots, true},          {data_summary, false},       {variance_header, false},
      {design_matrices, false},      {quadrature_nesting_em, false}, {packing_start_values, false},
      {r_structures, false},         {g_structures, false},       {structure_closeout, false},
      {analysis_areas, false},       {final_directives, false},   {analysis_areas_for_added_parameters, false},
  };
  for (const Entry& e : kSteps) {
    if (e.skip_when_held && held) continue;
    const Step s = e.run(a);
    if (s == Step::error_exit) {
      error_exit(a);
      return;
    }
    if (s == Step::no_analysis) return;
  }
  normal_end(a);
}
