// The head of a job: fields, pedigree, relationship and marker lines, the
// data-file line, and the division of the workspace handed to the set-up.
//
// The readers of the head are replaced by fakes that place blocks in the
// workspace as the real ones do (after the mark, leaving the mark on their
// last word), so that the driver's bookkeeping can be checked word by word.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "driver/jobread.h"
#include "foundation/blocks/all.h"
#include "inprocess.h"

namespace {

using drivertest::contains;
namespace fs = std::filesystem;
namespace hooks = kv::jobhead;

constexpr double kFree = -777.0;  // what no block has written

// What the fakes saw.
struct Seen {
  std::string binfle;          // the name handed to the relationship reader
  int getgiv_calls = 0;
  bool setup = false;
  int64_t setup_base = -1;     // words of x below the set-up's view
  int64_t setup_length = -1;
  int64_t setup_int_base = -1;
  int64_t setup_u_base = -1;
  int64_t mark_in_setup = -1;  // workdp::kyxz as the set-up found it
  double last_taken = 0.0;     // x(K)
  double first_given = 0.0;    // the set-up's first word
  int32_t nmkrs = -1;
  int32_t extra = -1;
  int64_t lsoln = -1;
  std::string marker_name;
  // For the file-line cases: the line and folder the field reader hands on.
  std::string next_line;
  std::string folder;
};
Seen& seen() {
  static Seen s;
  return s;
}

// A block of m words after the mark, each checked to be free first.
void place_block(kv::RealView x, int64_t& mark, int64_t m, double tag) {
  for (int64_t i = mark + 1; i <= mark + m; ++i) {
    EXPECT_EQ(x(i), kFree) << "word " << i << " is taken twice";
    x(i) = tag;
  }
  mark += m;
}

// Relationship matrix m (its record is m + 1; the pedigree's own is 1, the
// others take workin::nainv, which then moves on): rows, type, its
// log-determinant in the first word of its block (the word before its first
// value), groups.
void record_matrix(kv::RealView x, int64_t first, int64_t rows, int64_t type, double logdet, int64_t groups,
                   int32_t m = 0) {
  const bool pedigree = m == 1;
  if (!pedigree) m = workin::nainv;
  const kv::ExtRecord rec = kv::ExtRecord::of_matrix(kvr_constants::lcainv, m);
  rec.size() = rows;
  rec.form() = type;
  rec.first() = first + 1;
  rec.index() = 999;  // the index field, not printed
  rec.groupsdf() = groups;
  x(first) = logdet;
  if (!pedigree) workin::nainv += 1;
}

int32_t fields_with_a_block(bool& pedigree, kv::RealView x, int32_t& nan, kv::IntView ivals) {
  for (int64_t i = 1; i <= 4000; ++i) x(i) = kFree;
  const int32_t status = ::aidtin(pedigree, x, nan, ivals);
  int64_t mark = nan;
  place_block(x, mark, 3, 1.0);
  nan = static_cast<int32_t>(mark);
  return status;
}

void pedigree_block(kv::RealView x, kv::IntView, kv::RealView, int64_t, int32_t& nan, int32_t&, int32_t&, int32_t,
                    bool, int32_t&, kv::Fixed1<kv::Text<12>, 128>& smodel, int64_t& kyxz, int32_t&, kv::Text<80>&,
                    int32_t&, int32_t, int32_t, int32_t&, int32_t& ifault, int32_t, int32_t) {
  const int64_t first = kyxz + 1;
  place_block(x, kyxz, 5, 2.0);
  smodel(112 - 1) = "ped.ped";
  record_matrix(x, first, 40, 1, 2.25, 0, 1);
  nan = 40;
  ifault = 0;
  alphacommon::line.clear();  // its qualifiers are the reader's own
}

void giv_block(int32_t& status, int32_t, kv::IntView, kv::IntView, int64_t& kyxz, kv::RealView x, kv::RealView,
               int64_t) {
  seen().binfle = alphacommon::binfle.trimmed();
  ++seen().getgiv_calls;
  const int64_t first = kyxz + 1;
  place_block(x, kyxz, 4, 3.0);
  record_matrix(x, first, 10, 2, 3.5, 1);
  status = 0;
}

void marker_block(int32_t& status, kv::IntView, kv::IntView, kv::RealView x, int64_t, std::span<char>, int32_t) {
  seen().nmkrs = markercommon::nmkrs;
  seen().extra = workin::extra;
  seen().marker_name = workch::smodel(112 - workin::nainv).trimmed();
  place_block(x, workdp::kyxz, 2, 4.0);
  status = 0;
}

int32_t genomic_block(kv::IntView, kv::RealView x, kv::IntView, int64_t) {
  seen().lsoln = istar8::lsoln;
  const int64_t first = workdp::kyxz + 1;
  place_block(x, workdp::kyxz, 3, 5.0);
  record_matrix(x, first, 20, 3, -1.25, 0);
  return 0;
}

void recording_setup(kv::RealView x, kv::IntView xi, kv::RealView u, int64_t n, kv::RealView xk, kv::IntView xik,
                     kv::IntView uk, int64_t nk, std::span<char> labels, int32_t one) {
  Seen& s = seen();
  s.setup = true;
  s.setup_base = xk.data() - x.data();
  s.setup_length = nk;
  s.setup_int_base = xik.data() - xi.data();
  s.setup_u_base = uk.data() - reinterpret_cast<int32_t*>(u.data());
  s.mark_in_setup = workdp::kyxz;
  s.last_taken = x(s.setup_base);
  s.first_given = xk(1);
  drivertest::pass_over_setup(x, xi, u, n, xk, xik, uk, nk, labels, one);  // reads the rest of the job
}

// The field reader hands on the line of the case (and the job's folder).
int32_t fields_then_case_line(bool& pedigree, kv::RealView x, int32_t& nan, kv::IntView ivals) {
  const int32_t status = ::aidtin(pedigree, x, nan, ivals);
  workch::message = seen().folder;
  alphacommon::line = seen().next_line;
  facode::actuallineln = alphacommon::line.len_trim() + 1;
  return status;
}

// The relationship reader stops the cycle once it has seen its name.
void giv_seen(int32_t& status, int32_t, kv::IntView, kv::IntView, int64_t&, kv::RealView, kv::RealView, int64_t) {
  seen().binfle = alphacommon::binfle.trimmed();
  ++seen().getgiv_calls;
  status = 1;
}

class JobHead : public drivertest::InProcessWithData {
 protected:
  void SetUp() override {
    InProcessWithData::SetUp();
    seen() = Seen{};
    hooks::restore();
    hooks::aisetup = &recording_setup;
    hooks::aiwork = &drivertest::scripted_aiwork;
  }
  void TearDown() override {
    hooks::restore();
    InProcess::TearDown();
  }
};

TEST_F(JobHead, BlocksFollowTheMarkAndTheSetUpGetsTheRest) {
  hooks::aidtin = &fields_with_a_block;
  hooks::aipeda = &pedigree_block;
  hooks::getgiv = &giv_block;
  hooks::getmarkers = &marker_block;
  hooks::gblupgiv = &genomic_block;
  write("job.kv",
        "!WORKSPACE 0.5\nHead of a job\n animal !P\n yield\nped.ped !SKIP 1\nG.giv\nM.mkr !MA 7\n"
        "trial.dat\nyield ~ mu animal\n");
  write("G.grm", "");  // the twin of the .giv name
  write("ped.ped", "");
  const auto o = run({"job"});
  EXPECT_EQ(o.status, 0) << o.screen;
  const Seen& s = seen();
  ASSERT_TRUE(s.setup) << o.screen;

  // Word 1 is kept; fields 2-4; the word the pedigree step keeps free, 5;
  // pedigree 6-10; relationship matrix 11-14; markers 15-16; genomic 17-19.
  EXPECT_EQ(s.setup_base, 19);
  EXPECT_EQ(s.last_taken, 5.0);
  EXPECT_EQ(s.first_given, kFree);
  EXPECT_EQ(s.setup_length, aiworkspace::lenx - 19);
  EXPECT_EQ(s.setup_int_base, 2 * 19);
  EXPECT_EQ(s.setup_u_base, 19);
  EXPECT_EQ(s.mark_in_setup, 1);
  EXPECT_EQ(workdp::cyhld(4), 19);   // the mark after the marker readers
  EXPECT_EQ(s.lsoln, 16);            // the mark after the marker data
  EXPECT_EQ(workdp::cyhld(6), 40);   // pedigree identities

  // The relationship line went to its reader under the name as written.
  EXPECT_EQ(s.binfle, "G.giv");
  EXPECT_EQ(s.getgiv_calls, 1);
  EXPECT_EQ(s.nmkrs, 7);
  EXPECT_EQ(s.extra, 16);
  EXPECT_EQ(s.marker_name, "M.mkr");
  EXPECT_EQ(markercommon::gblup, 0);
  EXPECT_EQ(markercommon::mkrmethod, -1);

  // The pedigree field takes the pedigree size; the fields their columns.
  EXPECT_EQ(facode::flevel(1), 40);
  EXPECT_EQ(facode::inter(4, 1), 1);
  EXPECT_EQ(facode::inter(2, 1), -1);
  EXPECT_EQ(facode::inter(3, 2), 1);

  const std::string kvr = read("job.kvr");
  EXPECT_TRUE(contains(kvr, "\n ped.ped !SKIP 1\n"));
  EXPECT_TRUE(contains(kvr, "\n\n GRM  Identifier      Rows    Type      LogDet  GroupsDF\n"
                            "   0  ped.ped           40       1        2.25         0\n"
                            "   1  G.giv             10       2        3.50         1\n"
                            "   2  M.mkr             20       3       -1.25         0\n"))
      << kvr;
  EXPECT_FALSE(contains(o.screen, "Unrecognised qualifier"));
}

TEST_F(JobHead, FileLinesBeforeTheDataFileLine) {
  struct Case {
    const char* line;
    std::vector<std::string> files;
    const char* folder;
    const char* giv;     // the name the relationship reader gets, or nullptr
    const char* errtxt;  // the error text otherwise (nullptr: the data-file line)
  };
  const Case cases[] = {
      {"G.giv", {"G.grm"}, "", "G.giv", nullptr},
      {"G.giv", {"G.sgrm"}, "", "G.giv", nullptr},
      {"G.sgiv", {"G.bgrm"}, "", "G.sgiv", nullptr},
      {"G.GRM !SKIP 1", {"G.GRM"}, "", "G.GRM", nullptr},
      {"G.giv  more words !SKIP 1", {"G.giv"}, "", "G.giv", nullptr},
      {"'my G.giv' !SKIP 1", {"my G.giv"}, "", "my G.giv", nullptr},
      {"G.giv", {"sub/G.giv"}, "sub/", "sub/G.giv", nullptr},
      {"G.giv", {}, "", nullptr, " Failed to find file G.giv"},
      {"G.giv more words", {}, "", nullptr, " Failed to find file G.giv more words"},
      {"'my G.giv !SKIP 1", {"my G.giv"}, "", nullptr, " Failed to find file 'my G.giv"},
      {"nofile !SKIP 1", {}, "", nullptr, " Failed to find file nofile"},
      {" G.giv", {"G.giv"}, "", nullptr, " Error processing FILENAME qualifiers"},
      {"x G.giv", {"G.giv"}, "", nullptr, " Error processing FILENAME qualifiers"},
      {"trial.dat !SKIP 1", {}, "", nullptr, nullptr},
  };
  hooks::aidtin = &fields_then_case_line;
  hooks::getgiv = &giv_seen;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    seen() = Seen{};
    seen().next_line = c.line;
    seen().folder = c.folder;
    std::error_code ec;
    fs::remove_all(dir_ / "sub", ec);
    for (const char* f : {"G.grm", "G.sgrm", "G.bgrm", "G.GRM", "G.giv", "my G.giv"}) fs::remove(dir_ / f, ec);
    for (const auto& f : c.files) write(f, "");
    // The field reader stops at trial.dat and hands on the line of the case.
    write("job.kv", "!WORKSPACE 0.5\nFile lines\n yield\ntrial.dat\nyield ~ mu\n");

    const auto o = run({"job"});
    if (c.giv) {
      EXPECT_EQ(seen().getgiv_calls, 1);
      EXPECT_EQ(seen().binfle, c.giv);
      EXPECT_EQ(workch::errtxt.trimmed(), "Error processing " + std::string(c.giv));
      EXPECT_EQ(o.status, 1);
    } else if (c.errtxt) {
      EXPECT_EQ(seen().getgiv_calls, 0);
      EXPECT_EQ(workch::errtxt.trimmed(), c.errtxt);
      EXPECT_FALSE(seen().setup);
      EXPECT_EQ(o.status, 1);
    } else {
      EXPECT_EQ(seen().getgiv_calls, 0);
      EXPECT_TRUE(seen().setup);
      EXPECT_EQ(o.status, 0) << o.screen;
    }
  }
}

// Readers that are not built yet end the cycle with a plain error text.
TEST_F(JobHead, ReadersNotYetBuiltEndTheCycleWithTheirText) {
  struct Case {
    const char* head;
    const char* errtxt;
  };
  const Case cases[] = {
      {" animal !P\n yield\nped.ped\n", "Failed processing pedigree file ped.ped"},  // built: an empty file is refused
      {" yield\nG.grm\n", "Error processing G.grm"},  // built: an empty file is refused
      // built: a GRM that cannot be inverted (centred at 1 it is singular) ends the job
      {" yield\nM.mkr !CEN 1\n", "Error processing M.mkr"},
  };
  for (const char* f : {"G.grm", "ped.ped"}) write(f, "");
  write("M.mkr", "ID 1 2\n1 0 1\n2 2 1\n");  // G = [1 -1; -1 1]
  for (const Case& c : cases) {
    SCOPED_TRACE(c.head);
    seen() = Seen{};
    write("job.kv", "!WORKSPACE 0.5\nNot yet\n" + std::string(c.head) + "trial.dat\nyield ~ mu\n");
    const auto o = run({"job"});
    EXPECT_EQ(o.status, 1);
    EXPECT_FALSE(seen().setup);
    EXPECT_TRUE(contains(read("job.kvr"), " Finished: ")) << c.head;
    EXPECT_TRUE(contains(read("job.kvr"), std::string(c.errtxt) + "\n")) << c.head;
  }
}

int32_t field_of_three_columns(bool& pedigree, kv::RealView x, int32_t& nan, kv::IntView ivals) {
  const int32_t status = ::aidtin(pedigree, x, nan, ivals);
  facode::nlev(1) = 3;
  facode::flevel(1) = 4;
  return status;
}

int32_t merge_only(bool& pedigree, kv::RealView, int32_t&, kv::IntView) {
  pedigree = false;
  facode::nfact = 0;
  workch::errtxt = "Merge completed";
  return 0;
}

// Blocks that fill the workspace leave nothing for the set-up.
int32_t fields_filling_the_workspace(bool& pedigree, kv::RealView x, int32_t& nan, kv::IntView ivals) {
  const int32_t status = ::aidtin(pedigree, x, nan, ivals);
  nan = static_cast<int32_t>(x.size());
  return status;
}

TEST_F(JobHead, EndsOfTheHeadBeforeTheSetUp) {
  write("job.kv", "!WORKSPACE 0.5\nA job\n plot\n yield\ntrial.dat\nyield ~ mu\n");

  hooks::aidtin = &field_of_three_columns;
  auto o = run({"job"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(workch::errtxt.trimmed(), "Invalid definition of plot");
  EXPECT_FALSE(seen().setup);

  hooks::aidtin = &merge_only;
  o = run({"job"});
  EXPECT_EQ(o.status, 0);
  EXPECT_FALSE(seen().setup);
  EXPECT_TRUE(contains(read("job.kvr"), "   Merge completed\n"));

  hooks::aidtin = &fields_filling_the_workspace;
  o = run({"job"});
  EXPECT_EQ(o.status, 1);
  EXPECT_FALSE(seen().setup);
  EXPECT_TRUE(contains(read("job.kvr"), " Fault: [6] Insufficient workspace.\n"));

  // The job ends inside the field definitions: the field reader fails.
  hooks::restore();
  hooks::aisetup = &recording_setup;
  write("job.kv", "!WORKSPACE 0.5\nA job\n plot\n yield\n");
  o = run({"job"});
  EXPECT_EQ(o.status, 1);
  EXPECT_FALSE(seen().setup);
}

TEST_F(JobHead, FieldReaderNamesSizesAndThePedigreeMark) {
  // The field reader on lines set by hand, with no further input.
  fresh_process_state();
  workin::infile = 77;  // not open: the input ends at once
  alphacommon::line = "animal !P 5000";
  facode::actuallineln = alphacommon::line.len_trim() + 1;
  bool pedigree = false;
  int32_t nan = 1;
  std::vector<double> ws(10);
  EXPECT_EQ(aidtin(pedigree, kv::RealView(ws.data(), 10), nan, workin::ivals.view()), 1);
  EXPECT_TRUE(pedigree);
  EXPECT_EQ(facode::nfact, 1);
  EXPECT_EQ(facode::flevel(1), -1);
  EXPECT_EQ(nan, 1);

  struct Case {
    const char* line;
    int32_t nfact;
    int32_t flevel_last;
    bool pedigree;
    bool ends;  // the line ends the fields
  };
  const Case cases[] = {
      {"a b c", 3, 1, false, false},
      {"variety !A 12", 1, 12, false, false},
      {"variety !A", 1, 2, false, false},
      {"block *", 1, 2, false, false},
      {"rep 4 !SKIP 2", 1, 4, false, false},
      {"sire -1", 1, -1, true, false},
      {"trial.dat !SKIP 1", 0, 0, false, true},
      {"'my data.txt'", 0, 0, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    alphacommon::line = c.line;
    facode::actuallineln = alphacommon::line.len_trim() + 1;
    pedigree = false;
    EXPECT_EQ(aidtin(pedigree, kv::RealView(ws.data(), 10), nan, workin::ivals.view()), c.ends ? 0 : 1);
    EXPECT_EQ(facode::nfact, c.nfact);
    if (c.nfact > 0) {
      EXPECT_EQ(facode::flevel(c.nfact), c.flevel_last);
    }
    EXPECT_EQ(pedigree, c.pedigree);
    if (c.ends) {
      EXPECT_EQ(alphacommon::line.trimmed(), c.line);
    }
  }

  alphacommon::line = "yield ~ mu";
  facode::actuallineln = alphacommon::line.len_trim() + 1;
  EXPECT_EQ(aidtin(pedigree, kv::RealView(ws.data(), 10), nan, workin::ivals.view()), 1);
  EXPECT_EQ(workch::errtxt.trimmed(), "Error parsing yield ~ mu");
  workin::infile = kv::units::kJob;
}

}  // namespace
