// A small job for the PREDICT parser: data fields, a model read by the real
// model-statement parser, the data summary, function points, and the
// screen, listing, screen log and .pvs stream captured in memory (the .pvs
// file itself is opened in a temporary folder).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <string>
#include <vector>

#include "foundation/blocks/all.h"
#include "foundation/kvconst.h"
#include "foundation/messages.h"
#include "foundation/units.h"
#include "jobparse/gtline.h"
#include "jobparse/readmd.h"
#include "predict/request.h"
#include "predict/zkvprs.h"
#include "support/capture.h"
#include "support/workfolder.h"

namespace predtest {

namespace units = kv::units;

inline std::deque<std::string>& pending() {
  static std::deque<std::string> q;
  return q;
}

inline void set_line(const std::string& s) {
  alphacommon::line = s;
  facode::actuallineln = alphacommon::line.len_trim() + 1;
}

inline int32_t queued_gtline(int32_t&) {
  if (pending().empty()) {
    alphacommon::line = "";
    return 1;
  }
  set_line(pending().front());
  pending().pop_front();
  return 0;
}

inline bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Data-summary statistics of one field.
struct Column {
  double min, mean, max, sd;
};

class PredictTest : public ::testing::Test {
 protected:
  // Fields: y, A (3 levels), B (2), x, z, C (4), D (2).
  void SetUp() override {
    kv::blocks::reset_all();
    kv::seam::gtline = &queued_gtline;
    pending().clear();
    zkverror("", 0);
    for (int u : {units::kScreen, units::kListing, units::kPvs, units::kLog}) units::attach_memory(u);
    facode::ntrt = 1;
    workin::infile = units::kJob;
    workin::dvmdlu = units::kLog;
    workin::pvslu = units::kPvs;
    workin::link = 1;
    workdp::powerexp = kv::kMissing;
    worklg::pvsapp = false;
    alphacommon::title = "Rat weights in three litters of a feeding trial";
    alphacommon::dtetme = "14 Dec 2026 12:00:00";
    alphacommon::ylabel = "trial";
    alphacommon::posi = "ASIS";
    field("y", 1, {2.0, 10.0, 20.0, 3.0});
    A = field("A", 3, {1, 2, 3, 0.8});
    B = field("B", 2, {1, 1.5, 2, 0.5});
    x = field("x", 1, {0.5, 4.0, 9.5, 2.0});
    z = field("z", 1, {1.0, 2.5, 4.0, 1.0});
    C = field("C", 4, {1, 2.5, 4, 1.1});
    D = field("D", 2, {1, 1.5, 2, 0.5});
    points_.assign(200, 0.0);
  }
  void TearDown() override {
    kv::seam::gtline = &::gtline;
    for (int u : {units::kScreen, units::kListing, units::kPvs, units::kLog}) units::detach_memory(u);
    units::close(units::kPvs);
    zkverror("", 0);
  }

  // A data field of `levels` levels with its data summary.
  int32_t field(const std::string& name, int32_t levels, Column s) {
    const int32_t t = ++facode::nfact;
    alphacommon::factor(t) = name;
    facode::flevel(t) = levels;
    facode::nlev(t) = 1;
    facode::inter(1, t) = levels;
    facode::inter(3, t) = reord::lbin++;
    const int32_t b = 4 * (t - 1);
    smllcm::gcvlabequivsummry(b + 1) = s.min;
    smllcm::gcvlabequivsummry(b + 2) = s.mean;
    smllcm::gcvlabequivsummry(b + 3) = s.max;
    smllcm::gcvlabequivsummry(b + 4) = s.sd;
    return t;
  }

  // The model line read by the model-statement parser into the model
  // terms (workin::neword, facode::gammas).
  void model(const std::string& text) {
    set_line(text);
    std::vector<int32_t> terms(kv::kMaxFactors, 0), grp(kv::kMaxFactors, 0), sm(kv::kMaxFactors, 0);
    int32_t n = 0;
    int32_t unit = units::kJob;
    ASSERT_EQ(readmd(unit, kv::IntView(terms.data(), kv::kMaxFactors), n, kv::IntView(grp.data(), kv::kMaxFactors),
                     kv::IntView(sm.data(), kv::kMaxFactors), false, false, units::kLog),
              0);
    workin::nfactp = n;
    for (int32_t k = 1; k <= n; ++k) workin::neword(k) = terms[static_cast<size_t>(k - 1)];
    membership_.assign(static_cast<size_t>(std::max(n, 1)), 0);
    units::take_memory(units::kLog);
    units::take_memory(units::kListing);
  }

  // Function term t gets `values` as its points (register entry m).
  void function_points(int32_t t, int32_t m, const std::vector<double>& values) {
    const int32_t first = 20 * m;
    workin::kzbkey(3 * m - 2) = first;
    facode::inter(2, t) = m;
    facode::inter(4, t) = static_cast<int32_t>(values.size());
    for (size_t i = 0; i < values.size(); ++i) points_[static_cast<size_t>(first) + i] = values[i];
  }

  // The entry of the term named `name`.
  static int32_t entry(const std::string& name) {
    for (int32_t t = 1; t <= facode::nfact; ++t)
      if (alphacommon::factor(t).trimmed() == name) return t;
    return 0;
  }

  kv::predict::PredictArgs args() {
    kv::predict::PredictArgs a;
    a.points = kv::RealView(points_.data(), static_cast<int64_t>(points_.size()));
    a.markers = kv::RealView(markers_.data(), static_cast<int64_t>(markers_.size()));
    a.membership = kv::IntView(membership_.data(), static_cast<int64_t>(membership_.size()));
    a.response = kv::IntView(response_.data(), static_cast<int64_t>(response_.size()));
    return a;
  }

  // One statement (and its continuation lines) through the parser.
  int32_t predict(const std::string& text, const std::vector<std::string>& more = {}) {
    for (const auto& l : more) pending().push_back(l);
    set_line(text);
    return kv::predict::zkvprs(args());
  }

  static std::string pvs() { return units::take_memory(units::kPvs); }
  static std::string log() { return units::take_memory(units::kLog); }
  static std::string listing() { return units::take_memory(units::kListing); }
  static std::string screen() { return units::take_memory(units::kScreen); }

  static std::vector<int32_t> statement(int32_t n) {
    std::vector<int32_t> r;
    for (int32_t k = 1; k <= kv::predict::kStatementWords; ++k) r.push_back(kv::predict::Statement(n).field(k));
    return r;
  }
  // Block n (0 the base block): the 8 fields of each of its records.
  static std::vector<std::vector<int32_t>> block(int32_t n) {
    std::vector<std::vector<int32_t>> r;
    for (int32_t k = 1; k <= workin::nfinmd; ++k) {
      std::vector<int32_t> f;
      for (int32_t w = 1; w <= kv::predict::kFactorWords; ++w) f.push_back(kv::predict::block_record(n, k).field(w));
      r.push_back(f);
    }
    return r;
  }
  static std::vector<double> values(int32_t from, int32_t count) {
    std::vector<double> v;
    for (int32_t i = 0; i < count; ++i) v.push_back(workdp::pvals(from + i));
    return v;
  }

  kvtest::WorkFolder folder_{"kavrel-predict"};
  std::vector<double> points_;
  std::vector<double> markers_ = std::vector<double>(50, 0.0);
  std::vector<int32_t> membership_ = std::vector<int32_t>(1, 0);
  std::vector<int32_t> response_ = std::vector<int32_t>(1, 1);
  int32_t A = 0, B = 0, x = 0, z = 0, C = 0, D = 0;
};

}  // namespace predtest
