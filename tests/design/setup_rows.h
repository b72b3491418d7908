// Design rows of a job set up end to end, for the tests of this folder: the
// records of a data pass, the fields placed in the record, the column
// statistics, then the caller's declarations (qualifier lines), the model
// line through the real parser, the model-term set-up and the rows.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "design/aidsum.h"
#include "design/designrows.h"
#include "foundation/blocks/alphacommon.h"
#include "foundation/blocks/facode.h"
#include "foundation/blocks/reord.h"
#include "foundation/blocks/smllcm.h"
#include "foundation/blocks/workdp.h"
#include "foundation/blocks/workin.h"
#include "foundation/units.h"
#include "foundation/workspace.h"
#include "jobparse/readmd.h"
#include "support/datapass.h"

namespace designtest {

using Row = std::vector<std::pair<int32_t, double>>;

struct SetUpRows {
  int32_t aidsum = -1;  // the set-up's status
  std::string text;     // its message
  int32_t ifault = -1;  // the rows' fault code
  std::vector<Row> rows;
};

// declare runs after the fields are placed, with workdp::kyxz at 100 (the
// first free word of the basis area); model is the model line.
inline SetUpRows rows_after_setup(kvtest::DataPass& pass, const kvtest::DataPassResult& r,
                                  const std::string& model, const std::function<void()>& declare = {}) {
  SetUpRows out;
  const int32_t nrec = static_cast<int32_t>(r.records.size());
  // Fields placed in the record; the column statistics of the data pass.
  for (int32_t k = 1, offset = 0; k <= facode::nfact; offset += facode::nlev(k), ++k) {
    facode::inter(3, k) = offset;
    facode::inter(1, k) = facode::flevel(k);
    facode::inter(2, k) = facode::inter(4, k) = 0;
    facode::faconst(k) = 0.0;
  }
  std::vector<int32_t> zeros(static_cast<size_t>(reord::lbin) + 1, 0);
  for (int32_t k = 1; k <= reord::lbin; ++k) {
    std::vector<double> v;
    for (const auto& rec : r.records) v.push_back(rec[static_cast<size_t>(k - 1)]);
    const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
    double sum = 0.0, ss = 0.0;
    for (double e : v) sum += e, ss += e * e;
    smllcm::gcvlabequivsummry(4 * k - 3) = *lo;
    smllcm::gcvlabequivsummry(4 * k - 2) = sum;
    smllcm::gcvlabequivsummry(4 * k - 1) = *hi;
    smllcm::gcvlabequivsummry(4 * k) = ss;
    smllcm::rlevel(k) = 0;
  }
  workin::nrow = workin::nobs = nrec;
  workin::ncspln = 0;
  workin::kzbkey.fill(0);
  workdp::cyhld.fill(0);
  workdp::splstp.fill(0.0);
  for (int32_t k : {3, 5, 7, 10}) workdp::splstp(k) = 10000.0;
  workin::dvmdlu = kv::units::kLog;
  aidsum_reset();
  workdp::kyxz = 100;
  if (declare) declare();

  alphacommon::line = model;
  facode::actuallineln = alphacommon::line.len_trim() + 1;
  std::vector<int32_t> terms(kv::kMaxFactors, 0), grp(kv::kMaxFactors, 0), sm(kv::kMaxFactors, 0);
  int32_t n = 0;
  int32_t unit = kv::units::kJob;
  workin::infile = kv::units::kJob;
  if (readmd(unit, kv::IntView(terms.data(), kv::kMaxFactors), n, kv::IntView(grp.data(), 7500),
             kv::IntView(sm.data(), 7500), false, false, kv::units::kScreen) != 0)
    return out;
  terms.resize(static_cast<size_t>(n));
  facode::ntrt = 1;
  std::vector<int32_t> response{1};

  AidsumArgs s;
  s.x = pass.workspace();
  s.xi = kv::workspace::int_overlay(s.x);
  s.basis_limit = pass.options.lenx / 4;
  s.records_read = nrec;
  s.zeros = kv::IntView(zeros.data(), reord::lbin);
  s.response_columns = kv::IntView(response.data(), 1);
  s.labels = pass.labels();
  workin::nfactp = n;
  for (int32_t k = 1; k <= n; ++k) workin::neword(k) = terms[static_cast<size_t>(k - 1)];
  out.aidsum = aidsum(s, out.text);
  if (out.aidsum == 0) {
    // The rows above the basis area.
    std::vector<double> coef(200);
    std::vector<int32_t> eqn(200), starts(10);
    std::vector<double> weights(10);
    DesignArgs a;
    a.x = s.x;
    a.xi = s.xi;
    a.coef = kv::RealView(coef.data(), 200);
    a.eqn = kv::IntView(eqn.data(), 200);
    a.maxpos = 200;
    a.rowstart = kv::IntView(starts.data(), 10);
    a.weights = kv::RealView(weights.data(), 10);
    a.mrow = nrec;
    a.lbin = reord::lbin;
    a.terms = terms;
    a.ycol = response;
    std::vector<int32_t> yterm{0};
    a.yterm = yterm;
    a.kzbkey = workin::kzbkey.view();
    a.summary = smllcm::gcvlabequivsummry.view();
    a.dvec = smllcm::dvec.view();
    aidsgn(a);
    out.ifault = a.ifault;
    for (int32_t i = 1; i <= a.nrow; ++i) {
      const int32_t first = starts[static_cast<size_t>(i - 1)] + 1;
      const int32_t last = i < a.nrow ? starts[static_cast<size_t>(i)] : static_cast<int32_t>(a.lyxz);
      Row got;
      for (int32_t p = first; p <= last; ++p)
        got.push_back({eqn[static_cast<size_t>(p - 1)], coef[static_cast<size_t>(p - 1)]});
      out.rows.push_back(got);
    }
  }
  workin::ncspln = 0;
  workin::nfactp = 0;
  facode::nfact = 0;
  facode::ntrt = 0;
  workdp::kyxz = 0;
  workin::lyxz = 0;
  workin::dvmdlu = 0;
  return out;
}

}  // namespace designtest
