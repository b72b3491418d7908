// The restart file: the text written for a small model, and what a
// continued run takes back from it (edited, damaged and older files).
// The model: Variety (single variance, parameter 1), one section (variance
// 2, AR1 record 1 with parameter 3), us(Site).Variety (records 2 and 3: a
// 2 x 2 US, parameters 4 to 6, and an identity), Block (single, 7).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/blocks/alphacommon.h"
#include "foundation/blocks/facode.h"
#include "foundation/blocks/smllcm.h"
#include "foundation/blocks/workdp.h"
#include "foundation/blocks/workin.h"
#include "foundation/blocks/worklg.h"
#include "foundation/messages.h"
#include "foundation/optslots.h"
#include "foundation/records.h"
#include "foundation/units.h"
#include "support/capture.h"
#include "support/harness.h"
#include "support/workfolder.h"
#include "varstruct/restart.h"

namespace {

namespace units = kv::units;

bool contains(const std::string& s, const std::string& t) { return s.find(t) != std::string::npos; }

// A text that is not found fails the test, since an edit without effect would leave the case
// untested. Just the first match is replaced, so from must be long enough to pick out its line.
std::string replace_once(std::string s, const std::string& from, const std::string& to) {
  const size_t p = s.find(from);
  EXPECT_NE(p, std::string::npos) << from;
  if (p != std::string::npos) s.replace(p, from.size(), to);
  return s;
}

// 1/3 is the one value that eight digits cannot carry, so it shows that a number came back through
// the text of the file.
const std::vector<double> kValues{0.5, 1.5, 0.4, 1.0, 1.0 / 3.0, 2.0, 0.5};

// Fixture around aidcon, which writes the restart file for a positive mode and reads it for a
// negative one. A round trip is prepare(), which writes, edits the text and overwrites the
// parameters, then read(), after which facode::gammas shows what was taken. The global blocks and
// the vectors passed by args() must describe the same seven parameters.
class Restart : public ::testing::Test {
 protected:
  void SetUp() override {
    alphacommon::factor(11) = "Variety";
    alphacommon::factor(12) = "us(Site).Variety";
    alphacommon::factor(13) = "Block";
    alphacommon::ylabel = "job";
    alphacommon::helpfl = "job.rsv";
    workin::neword(1) = 11;
    workin::neword(2) = 12;
    workin::neword(3) = 13;
    workin::nfactp = 3;
    workin::neq = 25;
    workin::ngamma = 7;
    workin::nsect = 1;
    workin::nspat = 1;
    workin::nfrstg = 1;
    workin::nstruc = 3;
    workin::lstruc = 16;
    workin::ngmcon = 1;
    workin::dvmdlu = units::kScreen;
    workin::maxit = 20;
    workin::xfaaipenalty = 0;
    worklg::debug2 = false;
    workdp::stepsz = 0.316;
    workdp::aiopt(optslot::kAiLoading) = 0;
    // Code 1 is written as the letter P and code 3 as U, so parameters 3 and 5 carry a U. The
    // types set below give the other letter: 1 is V, 2 is G and 3 is R.
    const std::vector<int32_t> codes{1, 1, 3, 1, 3, 1, 1};
    for (int32_t i = 1; i <= 7; ++i) {
      facode::gammas(i) = kValues[size_t(i - 1)];
      facode::rgmstr(i) = codes[size_t(i - 1)];
    }
    types = {1, 1, 3, 2, 2, 2, 1};
    // A term with a single variance is given by its parameter number, 1 for Variety and 7 for
    // Block. 20002 belongs to us(Site).Variety, whose structure is in records 2 and 3.
    termcode = {1, 20002, 7};
    sect = {20, 2, 1};
    table.assign(16 * 3, 0);
    // Each row is size, parameter count, model and first parameter. The second has three
    // parameters from 4, hence 4 to 6; the identity has none.
    const int32_t recs[3][4] = {{5, 1, 1, 3}, {2, 3, 9, 4}, {4, 0, 0, 0}};
    for (int32_t r = 1; r <= 3; ++r) {
      kv::StructEntry e(tab(), r);
      e.size() = recs[r - 1][0];
      e.npar() = recs[r - 1][1];
      e.model() = recs[r - 1][2];
      e.first() = recs[r - 1][3];
    }
    rplink.assign(7, 0);
    rpscale.assign(7, 0.0);
    gamwork.assign(8, 0.0);
    order.assign(50, 0);
    iwork.assign(25, 0);
    ASSERT_EQ(units::open(units::kRsv, "job.rsv"), 0);
  }
  void TearDown() override {
    units::close(units::kRsv);
    units::close(units::kVeo);
  }

  kv::IntView tab() { return kv::IntView(table.data(), int64_t(table.size())); }
  kv::StructEntry rec(int32_t r) { return kv::StructEntry(tab(), r); }
  // mode is +neq or -neq, so neq must not be 0. The views are built for each call because tests
  // assign new contents to the vectors.
  AidconArgs args(int32_t mode) {
    AidconArgs a;
    a.mode = mode;
    a.gamwork = kv::RealView(gamwork.data(), int64_t(gamwork.size()));
    a.termcode = kv::IntView(termcode.data(), int64_t(termcode.size()));
    a.structab = tab();
    a.secttab = kv::IntView(sect.data(), 3);
    a.rplink = kv::IntView(rplink.data(), 7);
    a.rpscale = kv::RealView(rpscale.data(), 7);
    a.gamtype = kv::IntView(types.data(), 7);
    a.sizekey = 1000;
    a.eqorder = kv::IntView(order.data(), int64_t(order.size()));
    a.ordkey = &ordkey;
    a.iwork = kv::IntView(iwork.data(), int64_t(iwork.size()));
    return a;
  }
  void write() {
    AidconArgs a = args(workin::neq);
    EXPECT_EQ(aidcon(a), 0);
  }
  int32_t read() {
    AidconArgs a = args(-workin::neq);
    return aidcon(a);
  }
  // The file written for the model, then edited, then the parameters set
  // to other values.
  void prepare(const std::vector<std::pair<std::string, std::string>>& edits = {}) {
    // The true values go back first: the file is written from facode::gammas, which an earlier
    // round in the same test may have scrambled.
    for (int32_t i = 1; i <= 7; ++i) facode::gammas(i) = kValues[size_t(i - 1)];
    write();
    std::string t = dir.read("job.rsv");
    for (const auto& [from, to] : edits) t = replace_once(t, from, to);
    dir.write("job.rsv", t);
    scramble();
  }
  // 0.01 * i differs from the stored value of each parameter, so a value tells whether it was read
  // or left alone: parameter 4 is 1.0 or 0.04.
  static void scramble() {
    for (int32_t i = 1; i <= 7; ++i) facode::gammas(i) = 0.01 * i;
  }
  static void expect_scrambled() {
    for (int32_t i = 1; i <= 7; ++i) EXPECT_EQ(facode::gammas(i), 0.01 * i) << i;
  }

  kvtest::WorkFolder dir;
  kvtest::Capture cap{units::kScreen, units::kListing};
  std::vector<int32_t> types, termcode, sect, table, rplink, order, iwork;
  std::vector<double> rpscale, gamwork;
  int64_t ordkey = 0;
};

TEST_F(Restart, WrittenFile) {
  write();
  // The section comes first, then the terms in the order of neword. Each value is in the file
  // twice, in the block and on its own line. Comparing the whole text also pins the column
  // positions.
  const std::string expected =
      " 25 7 1000 0\n"
      "# This .rsv file holds parameter values between runs of Kavrel and\n"
      "# is not normally modified by the User.  The current values of the\n"
      "# the variance parameters are listed as a block on the following lines.\n"
      "# They are then listed again with identifying information\n"
      "# in a form that the user may edit.\n"
      // Single precision: 1/3 shows seven digits here, eight on its line.
      "  0.5000000       1.500000      0.4000000       1.000000      0.3333333   "
      "    2.000000      0.5000000    \n"
      "RSTRUCTURE               1    1    3\n"
      " VARIANCE                1    1    0\n"
      "   2, V, P,    1.5000000       0   0\n"
      " STRUCTURE               5    1    1\n"
      "   3, R, U,   0.40000000       0   0\n"
      "Variety      1    1\n"
      "   1, V, P,   0.50000000       0   0\n"
      "us(Site).Variety      2    0\n"
      " STRUCTURE               2    3    9\n"
      "   4, G, P,    1.0000000       0   0\n"
      "   5, G, U,   0.33333333       0   0\n"
      "   6, G, P,    2.0000000       0   0\n"
      " STRUCTURE               4    0    0\n"
      "Block      1    1\n"
      "   7, V, P,   0.50000000       0   0\n";
  EXPECT_EQ(dir.read("job.rsv"), expected);
  // A linked parameter: 45 characters.
  rplink[4] = 4;
  // Index 4 is parameter 5; its line now ends with the linked parameter 4 and the scale in place
  // of two zeros.
  rpscale[4] = 0.5;
  write();
  EXPECT_TRUE(contains(dir.read("job.rsv"), "\n   5, G, U,   0.33333333       4 0.500000    \n"));
  // No parameters: one empty line for the block.
  workin::ngamma = 0;
  // Terms and section go to 0 along with ngamma, as they would otherwise name parameters that no
  // longer exist.
  workin::nfactp = 0;
  workin::nsect = 0;
  write();
  EXPECT_TRUE(contains(dir.read("job.rsv"), "user may edit.\n\nRSTRUCTURE               0    1    3\n"));
}

TEST_F(Restart, RewriteReplacesTheWholeFile) {
  workin::nfactp = 3;
  write();
  const size_t whole = dir.read("job.rsv").size();
  // Codes of 0 drop the terms' lines, so the second text is shorter. Remains of the first would
  // show behind the last section line, whose 37 characters, newline included, must end the file.
  termcode = {0, 0, 0};
  write();
  const std::string t = dir.read("job.rsv");
  EXPECT_LT(t.size(), whole);
  EXPECT_EQ(t.substr(t.size() - 37), "   3, R, U,   0.40000000       0   0\n");
  EXPECT_TRUE(units::is_open(units::kRsv));
}

TEST_F(Restart, UnchangedJobRestoresEveryValue) {
  prepare();
  EXPECT_EQ(read(), 0);
  // Values come back as their parameter lines hold them (eight digits).
  for (int32_t i = 1; i <= 7; ++i) EXPECT_EQ(facode::gammas(i), i == 5 ? 0.33333333 : kValues[size_t(i - 1)]) << i;
  EXPECT_EQ(workdp::stepsz, 0.316);  // single-value terms: not an exact restart
  EXPECT_TRUE(contains(cap.take(units::kListing), " Notice: ReStartValues taken from job.rsv\n"));
  EXPECT_TRUE(contains(cap.take(units::kScreen), " Restarting iteration using job.rsv\n"));
}

// The step size becomes its square root, 0.316 to 0.562, when no single-value term is in the
// model, hence the two zero codes, and the .veo stream is open. The second half shows that it
// stays 0.316 without the stream.
TEST_F(Restart, ExactRestartTakesTheRootOfTheStepSize) {
  termcode = {0, 20002, 0};
  ASSERT_EQ(units::open(units::kVeo, "job.veo", {units::Form::unformatted}), 0);
  prepare();
  // Writing closes the .veo stream, so it has to be opened again for the read.
  ASSERT_EQ(units::open(units::kVeo, "job.veo", {units::Form::unformatted}), 0);
  EXPECT_EQ(read(), 0);
  EXPECT_NEAR(workdp::stepsz, std::sqrt(0.316), 1e-15);
  EXPECT_NEAR(workdp::stepsz, 0.562, 1e-3);
  EXPECT_EQ(facode::gammas(5), 0.33333333);
  // Without the .veo stream it is not.
  units::close(units::kVeo);
  workdp::stepsz = 0.316;
  EXPECT_EQ(read(), 0);
  EXPECT_EQ(workdp::stepsz, 0.316);
}

// A file that does not fit the job is skipped and does not count as a failure: read() returns 0,
// where a damaged file gives 1, and the parameters keep their values.
TEST_F(Restart, FilesThatChangeNothing) {
  // An older layout: character 31 of the RSTRUCTURE line blank.
  prepare({{"RSTRUCTURE               1    1    3", "RSTRUCTURE               1"}});
  EXPECT_EQ(read(), 0);
  expect_scrambled();
  EXPECT_TRUE(contains(cap.take(units::kListing),
                       " Notice: The .rsv file is from an older version of Kavrel\n"
                       "          and is not compatible with this version. It is ignored.\n"));
  // Other sections: a Notice says so.
  prepare({{"RSTRUCTURE               1    1    3", "RSTRUCTURE               2    1    3"}});
  EXPECT_EQ(read(), 0);
  expect_scrambled();
  EXPECT_TRUE(kvtest::stored(0, "The .rsv file has other sections; its values are not used"));
}

TEST_F(Restart, FailuresTakeNothing) {
  // Each case damages one line. number is the step that must end the failure notice and tells how
  // far the reader got: 92 and 95 lie in the section, 99 in a term.
  struct Case {
    const char* what;
    std::string from, to, number;
  };
  const std::vector<Case> cases{
      {"first line", " 25 7 1000 0", "garbage", " 90"},
      {"no RSTRUCTURE", "RSTRUCTURE", "RSTRUCT", " 90"},
      {"section parameter line", "   2, V, P,    1.5000000       0   0", "   2, V", " 92"},
      {"section structure", " STRUCTURE               5    1    1", " STRUCTURE 5 x 1", " 95"},
      {"term structure", " STRUCTURE               2    3    9", " STRUCTURE 2 3", " 99"},
      // A stored count beyond the work vector is a failure, never an overrun.
      {"stored count", " STRUCTURE               2    3    9", " STRUCTURE               2  300    9", " 99"},
  };
  for (const Case& c : cases) {
    prepare({{c.from, c.to}});
    EXPECT_EQ(read(), 1) << c.what;
    // The damaged term lines stand behind readable values for parameters 2, 3 and 1, and these are
    // not taken either. Values must therefore be held back until the whole file has been read.
    expect_scrambled();
    const std::string l = cap.take(units::kListing);
    const size_t p = l.find(" Notice: Failed to read .rsv file ");
    ASSERT_NE(p, std::string::npos) << c.what << l;
    // Compares the last characters before the newline of the notice's line with the expected step;
    // the ASSERT above makes sure that p is a real position.
    EXPECT_EQ(l.substr(l.find('\n', p) - c.number.size(), c.number.size()), c.number) << c.what << l;
  }
}

TEST_F(Restart, ImplausibleValueAbortsTheInput) {
  // The section variance read before the bad value is not kept either.
  prepare({{"   2, V, P,    1.5000000", "   2, V, P,    9.5000000"},
           {"   6, G, P,    2.0000000", "   6, G, P,   2000000000."}});
  // The 9.5 was read without trouble but goes with the refused 2000000000, because a partly
  // updated set would mix file values with the job's own.
  EXPECT_EQ(read(), 1);
  expect_scrambled();
  const std::string l = cap.take(units::kListing);
  EXPECT_TRUE(contains(l,
                       " Warning: Implausible variance parameter value in .rsv file: 6, G, P,   0.2000E+10\n"
                       "          Input from .rsv is aborted. If the value is reasonable, \n"
                       "              given the scale of the data, rescale the data values and restart.\n"))
      << l;
  EXPECT_TRUE(contains(l, " Notice: Failed to read .rsv file ")) << l;
  EXPECT_TRUE(contains(l, " (STRUCTURE)")) << l;
  EXPECT_TRUE(contains(l, "; step 99\n")) << l;
}

TEST_F(Restart, FixedValuesAndZeroSingleValues) {
  prepare({{"   7, V, P,   0.50000000", "   7, V, P,   0.0"}});
  // The codes change after the file is written, so its lines still carry the old letters. Code 4
  // keeps parameters 3 and 5 at 0.03 and 0.05, while parameter 4 between them takes its 1.0.
  facode::rgmstr(3) = 4;  // a fixed section parameter: kept, no message
  facode::rgmstr(5) = 4;  // a fixed term parameter: kept, with the Warning
  facode::rgmstr(7) = 4;
  EXPECT_EQ(read(), 0);
  EXPECT_EQ(facode::gammas(3), 0.03);
  EXPECT_EQ(facode::gammas(5), 0.05);
  EXPECT_EQ(facode::gammas(4), 1.0);
  EXPECT_TRUE(kvtest::stored(0, "Fixed variance parameters NOT updated from .rsv file"));
  // A single value of 0 is taken whatever the code, and held at the boundary.
  EXPECT_EQ(facode::gammas(7), 0.0);
  EXPECT_EQ(facode::rgmstr(7), 7);
}

// The file's letter for parameter 4 is turned from P to F. The value is still taken but the code
// stays 1: constraints come from the job, and the file can only cause a message.
TEST_F(Restart, ConstraintLettersAreOnlyReported) {
  prepare({{"   4, G, P,", "   4, G, F,"}});
  EXPECT_EQ(read(), 0);
  EXPECT_EQ(facode::rgmstr(4), 1);
  EXPECT_EQ(facode::gammas(4), 1.0);
  EXPECT_TRUE(kvtest::stored(0, "Parameter constraint difference in .rsv file: P ==> F"));
  EXPECT_TRUE(kvtest::stored(0, "Use .msv/.tsv to reset parameter constraints."));
}

TEST_F(Restart, LinksMoveWithTheParameter) {
  // The term's lines stored as parameters 2 to 4, a link 2 on stored
  // parameter 4: read for parameter 6 it becomes 4.
  prepare({{"   4, G, P,    1.0000000       0   0", "   2, G, P,    1.0000000       0   0"},
           {"   5, G, U,   0.33333333       0   0", "   3, G, U,   0.33333333       0   0"},
           {"   6, G, P,    2.0000000       0   0", "   4, G, P,    2.0000000       2     0.250000    "}});
  // Stored parameters 2 to 4 become 4 to 6, a shift of 2, and link 2 is shifted with them. A link
  // of 0 means none and must not become 2, which the check on parameter 4 covers.
  EXPECT_EQ(read(), 0);
  EXPECT_EQ(rplink[5], 4);
  EXPECT_EQ(rpscale[5], 0.25);
  EXPECT_EQ(rplink[3], 0);
  // A link outside its group is taken with a Warning.
  rplink.assign(7, 0);
  rpscale.assign(7, 0.0);
  prepare({{"   6, G, P,    2.0000000       0   0", "   6, G, P,    2.0000000       1     0.250000    "}});
  EXPECT_EQ(read(), 0);
  // Here the shift is 0, so the link stays 1, outside the term's own parameters 4 to 6.
  EXPECT_EQ(rplink[5], 1);
  EXPECT_TRUE(kvtest::stored(0, " Possible VCC/VCM constraint problem parsing .rsv file: STRUCTURE"));
}

TEST_F(Restart, StoredTermNamesFoundInChangedTerms) {
  struct Case {
    std::string stored, current;
    bool found;
  };
  const std::vector<Case> cases{
      {"fa1(Site).Variety", "facv(Site).Variety", true},
      {"xfa(Site,2).Variety", "facv(Site).Variety", false},
      {"us(Site).Variety", "us(Site).Variety", true},
      {"us(Site).Variety", "diag(Site).Variety", false},
  };
  for (const Case& c : cases) {
    // The file is written under the stored name and read under the current one. A term that is not
    // found keeps its scrambled values, 0.04 for parameter 4, and read() still returns 0.
    alphacommon::factor(12) = c.stored;
    prepare();
    alphacommon::factor(12) = c.current;
    EXPECT_EQ(read(), 0) << c.stored;
    EXPECT_EQ(facode::gammas(4), c.found ? 1.0 : 0.04) << c.stored << " in " << c.current;
    EXPECT_EQ(facode::gammas(7), 0.5) << c.stored;  // the term after it is read either way
  }
}

// Fixed columns of the older layouts, written out here.
std::string left(const std::string& t, size_t w) { return t + std::string(w - t.size(), ' '); }
// Both pads need a text no longer than w: the difference is unsigned, so a longer text would wrap
// it to a huge count and the string constructor would throw.
std::string right(const std::string& t, size_t w) { return std::string(w - t.size(), ' ') + t; }

TEST_F(Restart, OlderLayouts) {
  // Version 2: free-form group lines with their values (continued on the
  // next line); term lines A32,I7,2I5,1X,G14.6.
  const auto term2 = [](const std::string& n, const char* ns, const char* one, const char* v) {
    return left(n, 32) + right(ns, 7) + right(one, 5) + right("0", 5) + " " + right(v, 14) + "\n";
  };
  // The US line gives 1.1 and 0.2 and leaves 2.2 to the next line, so the reader has to go on
  // until the record's three parameters are filled.
  const std::string v2 = " 25 7 1000 0\n" + left("RSTRUCTURE", 18) + right("1", 8) + right("1", 5) + right("2", 5) +
                         "\n VARIANCE 1 1 0 2.5\n STRUCTURE 5 1 1 0.45\n" + term2("Variety", "1", "1", "0.750000") +
                         term2("us(Site).Variety", "2", "0", "") + " STRUCTURE 2 3 9 1.1 0.2\n  2.2\n STRUCTURE 4 0 0\n" +
                         term2("Block", "1", "1", "0.650000");
  // Version 1: A18,I8,2I5,2X,5G12.5 group lines; A32,I7,2I5,1X,G12.5 terms.
  const auto group1 = [](const char* n, const char* a, const char* b, const char* c, const std::string& v) {
    return left(n, 18) + right(a, 8) + right(b, 5) + right(c, 5) + "  " + v + "\n";
  };
  const auto term1 = [](const std::string& n, const char* ns, const char* one, const char* v) {
    return left(n, 32) + right(ns, 7) + right(one, 5) + right("0", 5) + " " + right(v, 12) + "\n";
  };
  // The third number of the RSTRUCTURE line is 1 here, 2 in the text above and 3 in the files
  // aidcon writes. Fields of 12 characters hold all three US values on one line.
  const std::string v1 = " 25 7 1000 0\n" + group1("RSTRUCTURE", "1", "1", "1", "") +
                         group1(" VARIANCE", "1", "1", "0", right("2.5000", 12)) +
                         group1(" STRUCTURE", "5", "1", "1", right("0.45000", 12)) + term1("Variety", "1", "1", "0.75000") +
                         term1("us(Site).Variety", "2", "0", "") +
                         group1(" STRUCTURE", "2", "3", "9", right("1.1000", 12) + right("0.20000", 12) + right("2.2000", 12)) +
                         group1(" STRUCTURE", "4", "0", "0", "") + term1("Block", "1", "1", "0.65000");
  for (const std::string& text : {v2, v1}) {
    // The older file is there before the run opens it, as a kept .rsv is.
    units::close(units::kRsv);
    dir.write("job.rsv", text);
    ASSERT_EQ(units::open(units::kRsv, "job.rsv"), 0);
    scramble();
    EXPECT_EQ(read(), 0) << text;
    // In parameter order, while both texts give the section's 2.5 and 0.45 before the 0.75 of
    // Variety.
    const std::vector<double> want{0.75, 2.5, 0.45, 1.1, 0.2, 2.2, 0.65};
    for (int32_t i = 1; i <= 7; ++i) EXPECT_EQ(facode::gammas(i), want[size_t(i - 1)]) << i << text;
  }
}

// ---- The equation-order file ------------------------------------------------


std::string framed(const std::vector<std::vector<int32_t>>& recs) {
  std::string out;
  for (const auto& r : recs) {
    // An unformatted record is its bytes between two copies of their count: eight integers give
    // 32, the 32 bytes and 32 again.
    const uint32_t n = uint32_t(r.size() * 4);
    out.append(reinterpret_cast<const char*>(&n), 4);
    out.append(reinterpret_cast<const char*>(r.data()), n);
    out.append(reinterpret_cast<const char*>(&n), 4);
  }
  return out;
}

// Adds the blocks that the .veo file is checked against. Factor i gets the size 2i, different for
// each, so a size in the wrong place is noticed. The levels 1, 2 and 1, after a first equation of
// their own, make up the 5 equations of the files written by hand.
class Order : public Restart {
 protected:
  void SetUp() override {
    Restart::SetUp();
    facode::nfact = 13;
    for (int32_t i = 1; i <= 13; ++i) facode::flevel(i) = 2 * i;
    smllcm::rlevel(1) = 1;
    smllcm::rlevel(2) = 2;
    smllcm::rlevel(3) = 1;
  }
  void open_veo() { ASSERT_EQ(units::open(units::kVeo, "job.veo", {units::Form::unformatted}), 0); }
  // The records a matching file of neq equations holds.
  std::vector<std::vector<int32_t>> records(int32_t neq, int32_t key, const std::vector<int32_t>& ord) {
    // Seven records: a header, the factor sizes, the term numbers, three structure records and the
    // order. The second is empty until the loop fills it. The mismatch cases pick a word by these
    // positions, counted from 0.
    std::vector<std::vector<int32_t>> r{{neq, 7, 1000, key, 13, 3, 3, 2021}, {}, {11, 12, 13}};
    for (int32_t i = 1; i <= 13; ++i) r[1].push_back(2 * i);
    r.push_back({5, 1, 1, 3});
    r.push_back({2, 3, 9, 4});
    r.push_back({4, 0, 0, 0});
    r.push_back(ord);
    return r;
  }
};

TEST_F(Order, WrittenOnceInRecordsOf1024) {
  // 2500 equations take two records of 1024 and one of 452, behind six that describe the job: nine
  // in all. order has two words for each equation, with the order itself in the second, at index
  // 2e - 1.
  workin::neq = 2500;
  order.assign(5000, 0);
  iwork.assign(2500, 0);
  for (int32_t e = 1; e <= 2500; ++e) order[size_t(2 * e - 1)] = 2501 - e;
  ordkey = 3000;
  dir.write("EQNORD.BIN", "old order");
  open_veo();
  write();
  EXPECT_FALSE(dir.exists("EQNORD.BIN"));
  EXPECT_FALSE(units::is_open(units::kVeo));
  const std::string bytes = dir.read("job.veo");
  const auto recs = kvtest::framed_records(bytes);
  ASSERT_EQ(recs.size(), 9u);
  EXPECT_EQ(recs[0], (std::vector<int32_t>{2500, 7, 1000, 3000, 13, 3, 3, 2021}));
  EXPECT_EQ(recs[1].size(), 13u);
  EXPECT_EQ(recs[1][12], 26);
  EXPECT_EQ(recs[2], (std::vector<int32_t>{11, 12, 13}));
  EXPECT_EQ(recs[4], (std::vector<int32_t>{2, 3, 9, 4}));
  EXPECT_EQ(recs[6].size(), 1024u);
  EXPECT_EQ(recs[7].size(), 1024u);
  EXPECT_EQ(recs[8].size(), 452u);
  EXPECT_EQ(recs[6][0], 2500);
  EXPECT_EQ(recs[8][451], 1);
  // Later writes of the job leave it as it is.
  order[1] = 7;
  // The first write closed the stream, so this one must leave job.veo alone; the changed entry
  // would show in the bytes otherwise.
  write();
  EXPECT_EQ(dir.read("job.veo"), bytes);

  // A continued run of the unchanged job takes the order back.
  open_veo();
  std::fill(order.begin(), order.end(), -5);
  ordkey = 0;
  // The levels 4, 10 and 6 cover positions 2 to 21, behind the first, which gets 0: term 1 has 2
  // to 5, term 2 has 6 to 15 and term 3 has 16 to 21. Position 22 is beyond them and keeps its -5.
  smllcm::rlevel(1) = 4;
  smllcm::rlevel(2) = 10;
  smllcm::rlevel(3) = 6;
  EXPECT_EQ(read(), 0);
  EXPECT_EQ(ordkey, 3000);
  for (int32_t e = 1; e <= 2500; ++e) ASSERT_EQ(order[size_t(2 * e - 1)], 2501 - e) << e;
  EXPECT_TRUE(kvtest::stored(0, "Equation order retrieved from .veo file."));
  EXPECT_EQ(order[0], 0);
  for (int32_t p = 2; p <= 21; ++p) EXPECT_EQ(order[size_t(2 * p - 2)], p <= 5 ? 1 : p <= 15 ? 2 : 3) << p;
  EXPECT_EQ(order[2 * 22 - 2], -5);
  EXPECT_FALSE(units::is_open(units::kVeo));
}

TEST_F(Order, FileWrittenByHandAndMismatches) {
  workin::neq = 5;
  ordkey = 8;
  write();  // the .rsv file only: stream 17 is not open
  // value replaces word at of record rec, both counted from 0. The first case puts 5 over 5 and so
  // leaves a matching file.
  struct Case {
    const char* what;
    int rec;
    size_t at;
    int32_t value;
    bool ok;
  };
  const std::vector<Case> cases{
      {"unchanged", 0, 0, 5, true},
      {"a factor size", 1, 4, 99, false},
      {"the term order", 2, 0, 12, false},
      {"a structure field", 4, 3, 5, false},
      {"the workspace key", 0, 2, 999, false},
      {"an ordering value of 4 neq", 0, 3, 20, false},
      {"not a permutation", 6, 2, 5, false},
      {"out of range", 6, 0, 0, false},
  };
  for (const Case& c : cases) {
    // With 5 equations the key 8 passes and 4 x 5 = 20 is refused. Setting the third entry of the
    // order to 5 gives 1, 2, 5, 5, 4, which repeats 5 and lacks 3.
    auto recs = records(5, 8, {1, 2, 3, 5, 4});
    recs[size_t(c.rec)][c.at] = c.value;
    dir.write("job.veo", framed(recs));
    open_veo();
    std::fill(order.begin(), order.end(), 77);
    ordkey = 8;
    scramble();
    EXPECT_EQ(read(), 0) << c.what;
    EXPECT_EQ(facode::gammas(4), 1.0) << c.what;  // the .rsv file is read on
    // A mismatch sets ordkey to 0 and leaves order at its 77s, so the records have to be checked
    // before the order is stored. The .veo stream is closed after a match and stays open after a
    // mismatch.
    EXPECT_EQ(ordkey, c.ok ? 8 : 0) << c.what;
    const std::vector<int32_t> got{order[1], order[3], order[5], order[7], order[9]};
    EXPECT_EQ(got, c.ok ? std::vector<int32_t>({1, 2, 3, 5, 4}) : std::vector<int32_t>(5, 77)) << c.what;
    if (c.ok) {
      EXPECT_EQ((std::vector<int32_t>{order[0], order[2], order[4], order[6], order[8]}),
                (std::vector<int32_t>{0, 1, 2, 2, 3}));
    }
    EXPECT_EQ(units::is_open(units::kVeo), !c.ok) << c.what;
    zkverror("", 0);
  }
}

TEST_F(Order, TraceListsEveryRun) {
  // A run goes on while each value is one more than the last: 1, 2, 3 is one run, while 5 and then
  // 4 break the sequence and are listed with equal ends.
  std::vector<int32_t> v{1, 2, 3, 5, 4};
  EXPECT_EQ(order_runs(kv::IntView(v.data(), 5), 5),
            (std::vector<std::string>{"       1 : 3", "       5 : 5", "       4 : 4"}));
}

}  // namespace
