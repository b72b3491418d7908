// The parameter tables: the lines written for each kind of parameter and
// relationship, and what reading an edited table changes.  The model: two
// random terms (Variety, Block) with a variance each, one section with its
// variance, an AR1 x AR1 residual (records 1 and 2, one parameter each).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "foundation/blocks/alphacommon.h"
#include "foundation/blocks/facode.h"
#include "foundation/blocks/workin.h"
#include "foundation/messages.h"
#include "foundation/records.h"
#include "foundation/units.h"
#include "support/capture.h"
#include "support/workfolder.h"
#include "varstruct/tsvio.h"

namespace {

bool contains(const std::string& s, const std::string& t) { return s.find(t) != std::string::npos; }

// Only the first match is replaced. A pattern that is not found fails the test and the text comes
// back unedited, so a change in the table layout can't turn an edit into a silent no-op.
std::string replace_once(std::string s, const std::string& from, const std::string& to) {
  const size_t p = s.find(from);
  EXPECT_NE(p, std::string::npos) << from;
  if (p != std::string::npos) s.replace(p, from.size(), to);
  return s;
}

// Parameter values and constraint codes live in the global facode block, while the tables are
// vectors of the fixture that tsvio sees through views. A test changes either one, calls run, and
// then checks the file, the listing or the same arrays again.
class Tables : public ::testing::Test {
 protected:
  void SetUp() override {
    alphacommon::factor(11) = "Variety";
    alphacommon::factor(12) = "Block";
    // The written tables take their file name from this label, hence job.tsv and job.msv.
    alphacommon::ylabel = "job";
    const std::vector<double> values{0.5, 0.25, 1.5, 0.3, 0.6};
    // Only parameters 1 to 5 are set here and the block is global, so a test that raises n must
    // set the later ones itself. Code 1 is written as P and code 3 as U.
    for (int32_t i = 1; i <= 5; ++i) {
      facode::gammas(i) = values[size_t(i - 1)];
      facode::rgmstr(i) = i <= 3 ? 1 : 3;
    }
    // One code per parameter, written as the type letter: 2 gives G, 1 gives V and 3 gives R. The
    // three spare entries leave room for a test with more than five parameters.
    types = {2, 2, 1, 3, 3, 0, 0, 0};
    rpgn.assign(8, 0);
    // Longer than the parameter count because the coefficients of multi-value relationships are
    // stored behind the first n scales.
    rpscale.assign(20, 0.0);
    table.assign(16 * 3, 0);
    for (int32_t r = 1; r <= 2; ++r) {
      kv::StructEntry e(tab(), r);
      e.size() = r == 1 ? 10 : 8;
      e.npar() = 1;
      e.model() = 1;
      // Record 1 holds parameter 4 and record 2 parameter 5, after the two term variances and the
      // section variance.
      e.first() = 3 + r;
    }
    // The section has 80 = 10 x 8 units, the product of the two record sizes, and parameter 3 is
    // its variance.
    sect = {80, 3, 1};
    neword = {11, 12};
    // Runs parallel to neword: term 11 owns parameter 1 and term 12 owns parameter 2.
    termpar = {1, 2};
    ngmcon = 1;
  }

  kv::IntView tab() { return kv::IntView(table.data(), int64_t(table.size())); }
  // The views point into the fixture's vectors, so a vector must not be reallocated between this
  // call and the use of its result. ngmcon goes in by address and has to outlive the call too.
  TsvioArgs args(int32_t mode) {
    TsvioArgs a;
    a.mode = mode;
    a.n = 5;
    a.structab = tab();
    a.nstruc = 2;
    a.gamtype = kv::IntView(types.data(), int64_t(types.size()));
    a.nsect = 1;
    a.secttab = kv::IntView(sect.data(), 3);
    a.nfactp = 2;
    a.neword = kv::IntView(neword.data(), 2);
    a.termpar = kv::IntView(termpar.data(), 2);
    a.rpgn = kv::IntView(rpgn.data(), int64_t(rpgn.size()));
    a.rpscale = kv::RealView(rpscale.data(), int64_t(rpscale.size()));
    a.ngmcon = &ngmcon;
    a.dvmdlu = kv::units::kScreen;
    return a;
  }
  // Write modes need no file name. A read passes one, which stays in helpfl until another replaces
  // it. The arguments are built afresh on each call, so changes made to the vectors between runs
  // are seen.
  int32_t run(int32_t mode, const std::string& from = "") {
    if (!from.empty()) alphacommon::helpfl = from;
    TsvioArgs a = args(mode);
    return tsvio(a);
  }

  kvtest::WorkFolder dir;
  kvtest::Capture cap{kv::units::kScreen, kv::units::kListing};
  std::vector<int32_t> types, rpgn, table, sect, neword, termpar;
  std::vector<double> rpscale;
  int32_t ngmcon = 1;
};

// Compared byte for byte with the .tsv output. The .msv head is worded differently, so tests of
// that file look for single phrases instead.
const char* const kHead =
    "# This .tsv file is a mechanism for resetting initial parameter values\n"
    "# by changing the values here and rerunning the job with !CONTINUE 2.\n"
    "# You may not change values in the first 3 fields\n"
    "#                    or RP fields where RP_GN is negative.\n"
    "#\n"
    "# Fields are:\n"
    "# GN, Term, Type, PSpace, Initial_value, RP_GN, RP_scale.\n"
    "#\n";
const char* const kTail =
    "#\n"
    "# Valid values for Pspace are F, P, U and maybe Z.\n"
    "#\n"
    "# RP_GN and RP_scale define simple parameter relationships;\n"
    "# RP_GN links related parameters by the first GN number;\n"
    "# RP_scale must be 1.0 for the first parameter in the set and\n"
    "# otherwise specifies the size relative to the first parameter.\n"
    "# Multivalue RP_scale parameters may not be altered here.\n"
    "#\n"
    "# Notice that this file is overwritten if not being read.\n";

// With rpgn all zero, each parameter is written as a set of its own: its own number as RP_GN and a
// scale of 1. Records without terms are labelled by record number and position, as in
// STRUCTURE_2_1.
TEST_F(Tables, WritesHeadParameterLinesAndTail) {
  EXPECT_EQ(run(tsvmode::kWriteTsv), 0);
  const std::string lines =
      "   1, \"Variety\", G, P,   0.50000000    ,    1,    1\n"
      "   2, \"Block\", G, P,   0.25000000    ,    2,    1\n"
      "   3, \"Variance 1\", V, P,    1.5000000    ,    3,    1\n"
      "   4, \"STRUCTURE_1_1\", R, U,   0.30000000    ,    4,    1\n"
      "   5, \"STRUCTURE_2_1\", R, U,   0.60000000    ,    5,    1\n";
  EXPECT_EQ(dir.read("job.tsv"), kHead + lines + kTail);
  // Type codes below 1 are raised when written.
  EXPECT_EQ(types[5], 0);
}

TEST_F(Tables, RelationshipLineForms) {
  // A simple relationship (2 is half of 1) and a multi-value group (4, 5)
  // with two coefficients each; structure labels from the model terms.
  rpgn[0] = 1;
  rpscale[0] = 1.0;
  rpgn[1] = 1;
  rpscale[1] = 0.5;
  // The negative number marks a multi-value set, for which the line carries a list of coefficients
  // instead of one scale.
  rpgn[3] = rpgn[4] = -1;
  rpscale[5] = 2002.0;  // entry n + 1: m = 2
  // Coefficients are stored parameter by parameter: 0.2 and 0.8 belong to parameter 4, 0.4 and 0.6
  // to parameter 5.
  rpscale[6] = 0.2;
  rpscale[7] = 0.8;
  rpscale[8] = 0.4;
  rpscale[9] = 0.6;
  // Terms 12 and 11 turn the label of record 1 into Block;Variety_1. Record 2 gets none, so both
  // label forms appear in one file.
  kv::StructEntry(tab(), 1).sterm() = 12;
  kv::StructEntry(tab(), 1).cterm() = 11;
  EXPECT_EQ(run(tsvmode::kWriteMsv), 0);
  const std::string t = dir.read("job.msv");
  EXPECT_TRUE(contains(t, "# This .msv file is a mechanism"));
  EXPECT_TRUE(contains(t, "with !CONTINUE 3.\n"));
  EXPECT_TRUE(contains(t, "\n   1, \"Variety\", G, P,   0.50000000    ,    1,   1.0000\n"));
  EXPECT_TRUE(contains(t, "\n   2, \"Block\", G, P,   0.25000000    ,    1,   0.5000\n"));
  EXPECT_TRUE(contains(t, "\n   4, \"Block;Variety_1\", R, U,   0.30000000    ,   -1,   0.2000  0.8000\n"));
  EXPECT_TRUE(contains(t, "\n   5, \"STRUCTURE_2_1\", R, U,   0.60000000    ,   -1,   0.4000  0.6000\n"));
}

TEST_F(Tables, ReadingAFileJustWrittenChangesNothing) {
  run(tsvmode::kWriteTsv);
  rpgn[1] = 0;
  // The file gives every parameter its own number as RP_GN, so the reader must turn these back
  // into zeros or each read would create links.
  EXPECT_EQ(run(tsvmode::kReadTsv, "job.tsv"), 0);
  const std::vector<double> values{0.5, 0.25, 1.5, 0.3, 0.6};
  for (int32_t i = 1; i <= 5; ++i) {
    EXPECT_EQ(facode::gammas(i), values[size_t(i - 1)]) << i;
    EXPECT_EQ(facode::rgmstr(i), i <= 3 ? 1 : 3) << i;
    EXPECT_EQ(rpgn[size_t(i - 1)], 0) << i;  // sets of one are dissolved again
    EXPECT_EQ(rpscale[size_t(i - 1)], 0.0) << i;
  }
  const std::string l = cap.take(kv::units::kListing);
  EXPECT_TRUE(contains(l, " Notice: Restart values taken from job.tsv\n")) << l;
  EXPECT_FALSE(contains(l, "constraint codes were changed")) << l;
  EXPECT_EQ(zkverrlev(3), 0);
}

TEST_F(Tables, EditedLettersAndValues) {
  run(tsvmode::kWriteTsv);
  std::string t = dir.read("job.tsv");
  // Each pattern includes neighbouring fields so that it matches one parameter's line only.
  // Parameter 1 moves by 0.0000005 and keeps 0.5, while parameter 4 moves by 0.0001 and becomes
  // 0.3001.
  t = replace_once(t, "\"Block\", G, P,", "\"Block\", G, F,");
  t = replace_once(t, "0.50000000    ,    1", "0.50000050    ,    1");   // below the tolerance
  t = replace_once(t, "0.30000000    ,    4", "0.30010000    ,    4");   // taken
  dir.write("job.tsv", t);
  EXPECT_EQ(run(tsvmode::kReadTsv, "job.tsv"), 0);
  EXPECT_EQ(facode::rgmstr(2), 4);
  EXPECT_EQ(facode::gammas(1), 0.5);
  EXPECT_EQ(facode::gammas(4), 0.3001);
  // The count covers constraint letters only: P to F on parameter 2 is the one change, and the new
  // value of parameter 4 does not add to it.
  EXPECT_TRUE(contains(cap.take(kv::units::kListing), "\n         and 1 parameter constraint codes were changed.\n"));
}

TEST_F(Tables, ConstraintLettersReadAsWritten) {
  // Codes 6 (S), 7 (B) and 8 (H) come back as themselves.
  facode::rgmstr(1) = 6;
  facode::rgmstr(2) = 7;
  facode::rgmstr(3) = 8;
  run(tsvmode::kWriteTsv);
  const std::string t = dir.read("job.tsv");
  EXPECT_TRUE(contains(t, "\"Variety\", G, S,"));
  EXPECT_TRUE(contains(t, "\"Block\", G, B,"));
  EXPECT_TRUE(contains(t, "\"Variance 1\", V, H,"));
  // Changing one letter shows that the codes are really read: parameter 1 goes from 6 to 7, while
  // the unedited 7 and 8 stay.
  dir.write("job.tsv", replace_once(t, "\"Variety\", G, S,", "\"Variety\", G, B,"));
  run(tsvmode::kReadTsv, "job.tsv");
  EXPECT_EQ(facode::rgmstr(1), 7);
  EXPECT_EQ(facode::rgmstr(2), 7);
  EXPECT_EQ(facode::rgmstr(3), 8);
}

TEST_F(Tables, SwappedLinesStopTheReading) {
  run(tsvmode::kWriteTsv);
  const std::string t = dir.read("job.tsv");
  const std::string l2 = "   2, \"Block\", G, P,   0.25000000    ,    2,    1\n";
  const std::string l3 = "   3, \"Variance 1\", V, P,    1.5000000    ,    3,    1\n";
  // A .tsv is read in parameter order, so meeting the label of 3 where 2 is due ends the reading.
  // The value 9 differs from the stored 1.5, so it would show if that line were taken.
  dir.write("job.tsv", replace_once(t, l2 + l3, "   3, \"Variance 1\", V, P,    9.0000000    ,    3,    1\n" + l2));
  EXPECT_EQ(run(tsvmode::kReadTsv, "job.tsv"), 1);
  const std::string l = cap.take(kv::units::kListing);
  // The message quotes the first 30 characters of the line, which is why it breaks off after the 9
  // of 9.0000000.
  EXPECT_TRUE(contains(l, " TSV/MSV error: Expecting parameter 2 labelled Block. Found    3, \"Variance 1\", V, P,    9\n"))
      << l;
  EXPECT_TRUE(contains(l, " Error: Invalid .tsv/.msv file line:    3, \"Variance 1\""));
  EXPECT_TRUE(contains(l, " Error: Failed to parse .tsv/.msv file job.tsv\n Faulty line? Variance 1 cf Block\n"));
  EXPECT_EQ(facode::gammas(3), 1.5);  // lines after the failure are not read
  EXPECT_GE(zkverrlev(3), 1);
}

TEST_F(Tables, RelationshipsAreChecked) {
  run(tsvmode::kWriteTsv);
  const std::string t = dir.read("job.tsv");
  // Parameter 1 pointing at a later parameter.
  dir.write("job.tsv", replace_once(t, "0.50000000    ,    1,    1", "0.50000000    ,    2,    1"));
  EXPECT_EQ(run(tsvmode::kReadTsv, "job.tsv"), 1);
  EXPECT_TRUE(kvtest::stored(0, "Errors in Gamma Constraints in .tsv/.msv file"));
  EXPECT_TRUE(contains(cap.take(kv::units::kListing),
                       " Fault in Gamma Constraint for parameter 1\nRelationships must be defined relative to parameter 2\n"));
  zkverror("", 0);
  // A proper set: 2 is 0.4 times 1.
  std::fill(rpgn.begin(), rpgn.end(), 0);
  // Starts again from the unedited text, so the faulty link of parameter 1 is not carried over.
  dir.write("job.tsv", replace_once(t, "0.25000000    ,    2,    1", "0.25000000    ,    1,   0.4000"));
  EXPECT_EQ(run(tsvmode::kReadTsv, "job.tsv"), 0);
  // The line of parameter 1 is unchanged, yet its link is now kept because parameter 2 refers to
  // it. Parameter 3 is still alone and goes back to 0.
  EXPECT_EQ(rpgn[0], 1);
  EXPECT_EQ(rpscale[0], 1.0);
  EXPECT_EQ(rpgn[1], 1);
  EXPECT_EQ(rpscale[1], 0.4);
  EXPECT_EQ(rpgn[2], 0);
}

// These lines begin with the label and have no relationship fields. The numbers after the labels
// are deliberately wrong for most lines, such as 8 for Block, which is parameter 2, so a match by
// number would fail the test.
TEST_F(Tables, EsvIsReadByLabelInAnyOrder) {
  // Record 2 an FA-family record labelled by its terms; record 1 by the
  // first "units.us(" line.
  kv::StructEntry e(tab(), 2);
  e.model() = 10;
  e.sterm() = 12;
  e.cterm() = 12;
  dir.write("old.esv",
            "units.us(a|b), 9, R, U, 0.7\n"
            "Block, 8, G, P, 0.2\n"
            "# a comment\n"
            "Variance 1, 7, V, P, 4.0\n"
            "Block;Block_1, 9, R, F, 0.1\n"
            "Variety, 1, G, P, 0.9\n");
  EXPECT_EQ(run(tsvmode::kReadMsv, "old.esv"), 0);
  EXPECT_EQ(facode::gammas(1), 0.9);
  EXPECT_EQ(facode::gammas(2), 0.2);
  EXPECT_EQ(facode::gammas(3), 1.5);  // section variances are not in an .esv walk
  EXPECT_EQ(facode::gammas(4), 0.7);
  EXPECT_EQ(facode::gammas(5), 0.1);
  EXPECT_EQ(facode::rgmstr(5), 4);
  // The view e shares the table's storage, so it shows what the reader stored. Only the FA-family
  // record is marked.
  EXPECT_EQ(e.fatype(), 1);
  EXPECT_EQ(kv::StructEntry(tab(), 1).fatype(), 0);
  EXPECT_TRUE(contains(cap.take(kv::units::kListing), " Notice: Restart values taken from old.esv\n"));
}

// The three parameters are the lower triangle 1, 0, 1 of the identity. Both writes see the same
// values, so the constraint code alone decides whether the lines appear.
TEST_F(Tables, FixedIdentityRecordTwoIsSkipped) {
  // Record 2 a fixed 2 x 2 identity US (parameters 5 to 7).
  kv::StructEntry e(tab(), 2);
  e.model() = 9;
  e.npar() = 3;
  for (int32_t i = 5; i <= 7; ++i) facode::rgmstr(i) = 4;
  facode::gammas(5) = 1.0;
  facode::gammas(6) = 0.0;
  facode::gammas(7) = 1.0;
  TsvioArgs a = args(tsvmode::kWriteTsv);
  // Record 2 now reaches parameter 7, so the count must grow with it, within the eight entries of
  // the type and link vectors.
  a.n = 7;
  tsvio(a);
  const std::string t = dir.read("job.tsv");
  EXPECT_TRUE(contains(t, "STRUCTURE_1_1"));
  EXPECT_FALSE(contains(t, "STRUCTURE_2_")) << t;
  // Not fixed: its three lines are written.
  facode::rgmstr(6) = 3;
  tsvio(a);
  EXPECT_TRUE(contains(dir.read("job.tsv"), "   7, \"STRUCTURE_2_3\""));
}

// The stream is held open across the write. If the .msv used the same stream, the line would be
// lost or end up in the wrong file.
TEST_F(Tables, TablesHaveAStreamOfTheirOwn) {
  // A .tab file open on stream 28 is left alone by the iteration's .msv.
  ASSERT_EQ(kv::units::open(kv::units::kTsv, "job.tab"), 0);
  kv::units::write_line(kv::units::kTsv, "table line");
  EXPECT_EQ(run(tsvmode::kWriteMsv), 0);
  kv::units::close(kv::units::kTsv);
  EXPECT_EQ(dir.read("job.tab"), "table line\n");
  EXPECT_TRUE(contains(dir.read("job.msv"), "\"Variety\""));
  // Rewritten whole each time, with no temporary file left.
  facode::gammas(1) = 2.0;
  run(tsvmode::kWriteMsv);
  const std::string t = dir.read("job.msv");
  EXPECT_TRUE(contains(t, "   1, \"Variety\", G, P,    2.0000000    ,"));
  // rfind with position 0 can match only at the very start, so this proves the second write
  // replaced the first instead of being appended before or after other text.
  EXPECT_EQ(t.rfind("# This .msv file", 0), 0u);
  size_t files = 0;
  for (const auto& f : std::filesystem::directory_iterator(dir.path())) files += f.is_regular_file() ? 1 : 0;
  // The two files are job.tab and job.msv.
  EXPECT_EQ(files, 2u);
}

TEST_F(Tables, MissingFileIsAnError) {
  EXPECT_EQ(run(tsvmode::kReadTsv, "none.tsv"), 1);
  EXPECT_TRUE(kvtest::stored(0, "Cannot open parameter file none.tsv"));
}

}  // namespace
