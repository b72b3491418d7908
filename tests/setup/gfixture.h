// The G structures on a small job: terms in the factor table, the term list
// in equation order, and a workspace holding the tables that the
// structure-table layout leaves (factor-type, structure, section and
// parameter-type tables, the response (co)variance matrix, the sub-model
// table), with job lines fed from a queue.
#pragma once

#include <string>
#include <vector>

#include "foundation/blocks/istar8.h"
#include "foundation/blocks/kvr_constants.h"
#include "foundation/blocks/smllcm.h"
#include "foundation/workspace.h"
#include "setup/gstructures.h"
#include "setup/gtables.h"
#include "setup/steps.h"
#include "varstruct/fixture.h"
#include "varstruct/smtext.h"

namespace gtest_fix {

using kv::setup::Step;

class GStructTest : public vstest::StructTest {
 protected:
  // Table offsets in the integer view.
  static constexpr int32_t kTyfact = 400;
  static constexpr int32_t kStruc = 500;
  static constexpr int64_t kLai = 5000;      // real offset of the response matrix
  static constexpr int64_t kSubmds = 12000;  // integer offset of the sub-model table

  void SetUp() override {
    StructTest::SetUp();
    smtext();
    words_.assign(8000, 0.0);
    a_.x = kv::RealView(words_.data(), static_cast<int64_t>(words_.size()));
    a_.xi = kv::workspace::int_overlay(a_.x);
    a_.n = static_cast<int64_t>(words_.size());
    a_.xk = a_.x;
    a_.xik = a_.xi;
    a_.nk = a_.n;
    layout(20);
    istar8::lai = kLai;
    workdp::submds = static_cast<double>(kSubmds);
    workin::nfactp = 0;
    workin::ngamma = 0;
    workin::nfrstg = 1;
    workin::nan = 0;
    workin::nainv = 0;
    workin::neq = 0;
    workin::neqdf = 1000000;
    workin::subeqn = 0;
    workin::infile = kv::units::kJob;
    workin::strucstrgs(1) = 0;
    facode::debug = false;
    facode::ntr = 1;
    facode::ntrt = 1;
    for (int32_t i = 1; i <= 200; ++i) {
      facode::gammas(i) = 0.0;
      facode::rgmstr(i) = 0;
      smllcm::equalgam(i) = 0;
      smllcm::rlevel(i) = 0;
      smllcm::noeff(i) = 0;
      workin::neword(i) = 0;
    }
    kvr_constants::lcainv.fill(0);
    kv::setup::gstruct_count = 0;
    kv::setup::next_struct = 1;
    kv::setup::cross_relationship = &kv::setup::cross_relationship_table;
  }
  void TearDown() override {
    kv::setup::cross_relationship = &kv::setup::cross_relationship_table;
    kv::setup::gstruct_count = 0;
    kv::setup::next_struct = 1;
    StructTest::TearDown();
  }

  // The reserve of `entries` structure entries, one section after it.
  void layout(int32_t entries) {
    workin::tyfact = kTyfact;
    workin::kstruc = kStruc;
    workin::lstruc = 16;
    workin::nstruc = entries;
    workin::ksect = kStruc + 16 * entries;
    workin::nsect = 1;
    workdp::tgamma = workin::ksect + 3 * workin::nsect + 1;
  }

  // A model-term position in equation order: term t with its equations and
  // scale parameter (0 for a fixed term).
  int32_t position(int32_t t, int32_t equations, double gamma, int32_t code = 1) {
    const int32_t q = ++workin::nfactp;
    workin::neword(q) = t;
    smllcm::rlevel(q) = equations;
    facode::gammas(q) = gamma;
    facode::rgmstr(q) = code;
    workin::ngamma = workin::nfactp;
    workin::neq += equations;
    return q;
  }
  // A factor-table entry set word by word.
  static int32_t make_term(const std::string& name, int32_t k, int32_t w2, int32_t w3, int32_t w4,
                           int32_t levels, int32_t nlev) {
    const int32_t t = ++facode::nfact;
    alphacommon::factor(t) = name;
    facode::inter(1, t) = k;
    facode::inter(2, t) = w2;
    facode::inter(3, t) = w3;
    facode::inter(4, t) = w4;
    facode::flevel(t) = levels;
    facode::nlev(t) = nlev;
    return t;
  }
  // External-matrix record k of the given size.
  static void matrix(int32_t k, int64_t size) {
    kvr_constants::lcainv(1, k) = size;
    kvr_constants::lcainv(2, k) = 7;
    workin::nainv = std::max(workin::nainv, k);
  }

  int32_t& tyfact(int32_t q) { return a_.xik(kTyfact + q); }
  kv::IntView structs() { return a_.xik.sub(kStruc + 1, 16 * int64_t{workin::nstruc}); }
  kv::StructEntry entry(int32_t s) { return kv::StructEntry(structs(), s); }
  double& datamat(int32_t i) { return a_.xk(kLai + i); }
  int32_t& submodel(int32_t q) { return a_.xik(kSubmds + q); }
  int32_t& section_word(int32_t s, int32_t w) { return a_.xik(int64_t{workin::ksect} + 3 * (s - 1) + w); }
  int32_t& type(int32_t j) { return a_.xik(static_cast<int64_t>(workdp::tgamma) + j - 1); }

  void feed(const std::vector<std::string>& lines) {
    for (const auto& s : lines) jptest::pending_lines().push_back(s);
  }
  Step run() { return kv::setup::g_structures(a_); }
  static std::string errtxt() { return std::string(workch::errtxt.trimmed()); }

  std::vector<double> words_;
  kv::setup::Args a_;
};

}  // namespace gtest_fix
