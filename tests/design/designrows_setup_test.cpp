// Design rows of a job set up end to end: the data pass, the model line
// through the real model parser, the model-term set-up (sizes and the
// polynomial basis in the basis area), then the rows, worked by hand.
#include <gtest/gtest.h>

#include <algorithm>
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
#include "support/capture.h"
#include "support/datapass.h"
#include "support/workfolder.h"

namespace {

namespace units = kv::units;

TEST(DesignRowsAfterSetUp, MuFactorAndPolynomial) {
  kvtest::WorkFolder folder("kavrel-rows-setup");
  kvtest::Capture capture{units::kListing, units::kScreen, units::kRes, units::kXml, units::kLog};
  kvtest::DataPass pass;
  const auto r = pass.run("y\nA\nx\n", "data.txt", "1 1 1\n2 2 2\n3 3 3\n4 1 2\n");
  ASSERT_EQ(r.definitions, 0) << r.listing;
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
  workin::dvmdlu = units::kLog;
  aidsum_reset();

  alphacommon::line = "y ~ mu A pol(x,1)";
  facode::actuallineln = alphacommon::line.len_trim() + 1;
  std::vector<int32_t> terms(kv::kMaxFactors, 0), grp(kv::kMaxFactors, 0), sm(kv::kMaxFactors, 0);
  int32_t n = 0;
  int32_t unit = units::kJob;
  workin::infile = units::kJob;
  ASSERT_EQ(readmd(unit, kv::IntView(terms.data(), kv::kMaxFactors), n, kv::IntView(grp.data(), 7500),
                   kv::IntView(sm.data(), 7500), false, false, units::kScreen),
            0);
  terms.resize(static_cast<size_t>(n));
  facode::ntrt = 1;
  std::vector<int32_t> response{1};
  workdp::kyxz = 100;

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
  std::string text;
  ASSERT_EQ(aidsum(s, text), 0) << text;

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
  ASSERT_EQ(a.ifault, 0) << a.fault_text;
  ASSERT_EQ(a.nrow, 4);
  // mu on 2, A on 3..5, the polynomial's one column (x - 2 over the points
  // 1, 2, 3, divided by its first value's magnitude) on 6; its 0 at x = 2
  // is not stored.
  using Row = std::vector<std::pair<int32_t, double>>;
  const std::vector<Row> want = {{{1, 1}, {2, 1}, {3, 1}, {6, -1}},
                                 {{1, 2}, {2, 1}, {4, 1}},
                                 {{1, 3}, {2, 1}, {5, 1}, {6, 1}},
                                 {{1, 4}, {2, 1}, {3, 1}}};
  for (int32_t i = 1; i <= 4; ++i) {
    const int32_t first = starts[static_cast<size_t>(i - 1)] + 1;
    const int32_t last = i < 4 ? starts[static_cast<size_t>(i)] : a.lyxz;
    Row got;
    for (int32_t p = first; p <= last; ++p)
      got.push_back({eqn[static_cast<size_t>(p - 1)], coef[static_cast<size_t>(p - 1)]});
    ASSERT_EQ(got.size(), want[static_cast<size_t>(i - 1)].size()) << "record " << i;
    for (size_t k = 0; k < got.size(); ++k) {
      EXPECT_EQ(got[k].first, want[static_cast<size_t>(i - 1)][k].first) << "record " << i;
      EXPECT_NEAR(got[k].second, want[static_cast<size_t>(i - 1)][k].second, 1e-12) << "record " << i;
    }
  }
  workin::ncspln = 0;
  workin::nfactp = 0;
  facode::nfact = 0;
  facode::ntrt = 0;
  workdp::kyxz = 0;
  workin::lyxz = 0;
  workin::dvmdlu = 0;
}

}  // namespace
