// Structure readers on a small job: fields in the term table, terms built by
// the real parser, parameter vectors of the full capacity held by the test,
// and the job settings these readers read reset.
#pragma once

#include <cmath>
#include <string>
#include <vector>

#include "foundation/blocks/reord.h"
#include "foundation/kvconst.h"
#include "foundation/records.h"
#include "jobparse/fixture.h"
#include "jobparse/nextfact.h"
#include "jobparse/pickds.h"
#include "varstruct/params.h"
#include "varstruct/starte.h"

namespace vstest {

using kv::sp;

struct Pars {
  std::vector<double> val = std::vector<double>(kv::kMaxGammas, 0.0);
  std::vector<int32_t> code = std::vector<int32_t>(kv::kMaxGammas, 0);
  std::vector<int32_t> type = code, group = code;
  int32_t count = 0;
  varpar::Vectors v() {
    return {kv::RealView(val.data(), kv::kMaxGammas), kv::IntView(code.data(), kv::kMaxGammas),
            kv::IntView(type.data(), kv::kMaxGammas), kv::IntView(group.data(), kv::kMaxGammas),
            &count};
  }
  double value(int32_t i) const { return val[size_t(i - 1)]; }
};

class StructTest : public jptest::ParserTest {
 protected:
  void SetUp() override {
    ParserTest::SetUp();
    facode::ntr = 1;
    facode::ntrt = 1;
    workin::nsect = 1;
    workin::varscale = 0;
    workin::distbn = 1;
    workin::keep = 0;
    workin::dvmdlu = kv::units::kScreen;
    worklg::debug2 = false;
    reord::lbin = 30;
    table.assign(16 * 20, -5);
    datamat = {2.0, starte_const::kSentinel};
  }

  // A term as the parser builds it from its text.
  static int32_t term(const std::string& text) {
    jptest::set_line(text);
    int32_t pos = 1;
    int32_t t = 0;
    EXPECT_EQ(pickds(t, pos, pickds_mode::kBuild), 0) << text;
    return t;
  }
  // The interaction a.b as the linear-model reader makes it.
  static int32_t interaction(int32_t a, int32_t b) {
    const std::string nm = std::string(alphacommon::factor(a).trimmed()) + "." +
                           std::string(alphacommon::factor(b).trimmed());
    EXPECT_TRUE(termtable::prepare_next(nm));
    EXPECT_EQ(nextfact(0, a, b, 0, 0, 0.0), 0);
    return facode::nfact;
  }

  kv::IntView tab() { return kv::IntView(table.data(), static_cast<int64_t>(table.size())); }
  kv::StructEntry rec(int32_t k) { return kv::StructEntry(tab(), k); }
  kv::RealView dm() { return kv::RealView(datamat.data(), static_cast<int64_t>(datamat.size())); }

  Pars par;
  std::vector<int32_t> table;
  std::vector<double> datamat;
};

}  // namespace vstest
