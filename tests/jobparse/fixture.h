// A small job for the parsers: a factor table of fields, the job line, a
// queue of continuation lines, and the screen, listing and message store
// captured in memory.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/blocks/all.h"
#include "foundation/blocks/zkvxer.h"
#include "foundation/messages.h"
#include "foundation/units.h"
#include "jobparse/aidlqual.h"
#include "jobparse/gtline.h"

namespace jptest {

inline std::deque<std::string>& pending_lines() {
  static std::deque<std::string> q;
  return q;
}

inline void set_line(const std::string& s) {
  alphacommon::line = s;
  facode::actuallineln = alphacommon::line.len_trim() + 1;
}

inline int32_t queued_gtline(int32_t& /*stream*/) {
  auto& q = pending_lines();
  if (q.empty()) {
    alphacommon::line = "!STOP";
    return 1;
  }
  set_line(q.front());
  q.pop_front();
  return 0;
}

struct StoredMessage {
  int32_t severity;  // 1 Note, 2 Notice, 3 Warning, 4 Error
  std::string text;
};

class ParserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kv::blocks::reset_all();
    kv::seam::gtline = &queued_gtline;
    pending_lines().clear();
    zkverror("", 0);
    kv::units::attach_memory(kv::units::kScreen);
    kv::units::attach_memory(kv::units::kListing);
  }
  void TearDown() override {
    kv::seam::gtline = &::gtline;
    kv::units::detach_memory(kv::units::kScreen);
    kv::units::detach_memory(kv::units::kListing);
    zkverror("", 0);
    clear_table();
  }

  static void clear_table() {
    for (int32_t t = 1; t <= facode::nfact + 1 && t <= 7500; ++t) {
      alphacommon::factor(t) = "";
      facode::flevel(t) = 0;
      facode::nlev(t) = 0;
      facode::faconst(t) = 0.0;
      for (int k = 1; k <= 4; ++k) facode::inter(k, t) = 0;
    }
    facode::nfact = 0;
  }

  // A data field as the field definitions leave it: a factor of `levels`
  // levels (a covariate has 1), taking `width` record columns.
  static int32_t add_field(std::string_view name, int32_t levels, int32_t width = 1) {
    static int32_t offset = 0;
    if (facode::nfact == 0) offset = 0;
    const int32_t t = ++facode::nfact;
    alphacommon::factor(t) = name;
    facode::flevel(t) = levels;
    facode::nlev(t) = width;
    facode::inter(1, t) = levels;
    facode::inter(2, t) = levels == -1 ? -1 : 0;
    facode::inter(3, t) = offset;
    facode::inter(4, t) = 0;
    facode::faconst(t) = 0.0;
    offset += width;
    return t;
  }

  static std::string screen() { return kv::units::take_memory(kv::units::kScreen); }
  static std::string listing() { return kv::units::take_memory(kv::units::kListing); }

  static std::vector<StoredMessage> stored() {
    std::vector<StoredMessage> r;
    for (int i = 1; i <= 20 && zkvxer::sever(i) != 0; ++i)
      r.push_back({zkvxer::sever(i), std::string(zkvxer::errstr(i).trimmed())});
    return r;
  }
  static bool has_stored(int32_t severity, const std::string& text) {
    for (const auto& m : stored())
      if (m.severity == severity && m.text == text) return true;
    return false;
  }
};

// The qualifier readers of the data-file line: a small workspace (filled
// with a mark value, so that a test sees which words a reader wrote), the
// hold file (stream 8) captured, and the job settings they read reset.
class QualifierTest : public ParserTest {
 protected:
  static constexpr double kUntouched = -777.0;
  static constexpr int64_t kWords = 20000;

  void SetUp() override {
    ParserTest::SetUp();
    words.assign(kWords, kUntouched);
    kv::units::attach_memory(kv::units::kShort);
    unsetenv("KAVREL_QUAL");
    workdp::kyxz = 10;
    workin::infile = kv::units::kJob;
    workin::dvmdlu = kv::units::kScreen;
    worklg::resan = true;
    facode::icycle = 1;
    facode::gphdrvr = -1;
    facode::memory = 0;
    alphacommon::cloption = "";
    workch::rsvfile = "";
    linklists::mbyte = 2048;
  }
  void TearDown() override {
    kv::units::detach_memory(kv::units::kShort);
    unsetenv("KAVREL_QUAL");
    workin::brief = 0;
    worklg::testmode = worklg::restrt = worklg::usetsv = worklg::usetrsv = worklg::final = false;
    ParserTest::TearDown();
  }

  // The data-file line and the job lines after it, read by aidlqual on a
  // fresh workspace.
  int32_t read_qualifiers(const std::string& data_line, const std::vector<std::string>& after) {
    fresh_workspace();
    pending_lines().clear();
    set_line(data_line);
    for (const auto& s : after) pending_lines().push_back(s);
    return aidlqual(x(), ix(), kWords);
  }

  // A workspace of mark values, with the mark at word 10, for each run.
  void fresh_workspace() {
    words.assign(kWords, kUntouched);
    workdp::kyxz = 10;
  }
  kv::RealView x() { return kv::RealView(words.data(), kWords, "x"); }
  kv::IntView ix() {
    return kv::IntView(reinterpret_cast<int32_t*>(words.data()), 2 * kWords, "ix");
  }
  static std::string held() { return kv::units::take_memory(kv::units::kShort); }

  std::vector<double> words;
};

}  // namespace jptest
