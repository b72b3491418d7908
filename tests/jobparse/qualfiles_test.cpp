// Qualifiers that name files or model terms: !OWN, !PIN, !FOL, !MERGE with
// !MATCH, !RSK, !MBF and !FAMILY.
#include "jobparse/qualfiles.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fixture.h"
#include "foundation/blocks/reord.h"
#include "foundation/blocks/workch.h"
#include "foundation/blocks/workdp.h"
#include "foundation/blocks/workin.h"
#include "foundation/units.h"

namespace {

namespace fs = std::filesystem;
using jptest::set_line;

// The design-file readers live a floor above; these stand in for them with
// the tables the test files below hold, so that what is checked here is the
// declaration's bookkeeping.
int32_t fake_mbf(kv::RealView values, kv::IntView, int64_t, const kv::Text<48>&, kv::IntView inter,
                 kv::Text<4096>&, int32_t& ncz, int32_t& nux, kv::RealView, int32_t, int32_t, double) {
  // Stored column by column: the three keys, then 10 20 30, then 100 200 300. These are the
  // records of m.txt below after its first line, sorted by key.
  const double table[] = {1, 2, 3, 10, 20, 30, 100, 200, 300};
  for (int i = 0; i < 9; ++i) values(i + 1) = table[i];
  // Three keys and two covariate columns, so the caller has 3 * (1 + 2) = 9 words to account for.
  nux = 3;
  ncz = 2;
  inter(4) = 2;
  return 0;
}
int32_t fake_fam(kv::IntView codes, kv::IntView, kv::Text<4096>&, int32_t& ncz, int32_t& nux, int32_t) {
  const int32_t list[] = {3, 5, 3, 7, 2};
  // Lets a test provoke a refusal by leaving room for fewer than five codes.
  if (codes.size() < 5) return 1;
  for (int i = 0; i < 5; ++i) codes(i + 1) = list[i];
  // Five codes were read and the largest is 7; the caller takes the 7 as the number of levels.
  nux = 5;
  ncz = 7;
  return 0;
}

class QualFiles : public jptest::ParserTest {
 protected:
  void SetUp() override {
    ParserTest::SetUp();
    char tmpl[] = "/tmp/kvqfXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    workin::ncspln = 0;
    workin::kzbkey.fill(0);
    workin::lubdat = 14;
    // The first 42 words count as used, so a block starts at ws[42].
    workdp::kyxz = 42;
    facode::mmatch.fill(0);
    workch::merge = "";
    qualfiles::mbf_reader = &fake_mbf;
    qualfiles::fam_reader = &fake_fam;
  }
  void TearDown() override {
    // A successful getmerge leaves this unit open on a file in dir, so it is closed before the
    // directory is removed.
    kv::units::close(kv::units::kMerge);
    fs::remove_all(dir);
    qualfiles::mbf_reader = nullptr;
    qualfiles::fam_reader = nullptr;
    ParserTest::TearDown();
  }
  std::string file(const std::string& name, const std::string& content) {
    const fs::path p = dir / name;
    std::ofstream(p) << content;
    return p.string();
  }
  std::string text() { return std::string(kv::trim(alphacommon::line.view())); }

  fs::path dir;
};

TEST_F(QualFiles, NamesAfterOwnPinAndFol) {
  set_line("!OWN myprog !SKIP 2");
  qualfiles::own();
  EXPECT_EQ(workch::myowngdg.trimmed(), "myprog");
  // own() takes its name off the line and leaves the next qualifier for whoever reads on.
  EXPECT_EQ(text(), "!SKIP 2");

  alphacommon::ylabel = "trial";
  // Without a name of its own, !PIN falls back on ylabel, set just above.
  set_line("!PIN");
  qualfiles::pin();
  EXPECT_EQ(alphacommon::pinfile.trimmed(), "trial");
  set_line("!PIN funcs.pin");
  qualfiles::pin();
  EXPECT_EQ(alphacommon::pinfile.trimmed(), "funcs.pin");

  // The slash is added only when it is not there already, so both spellings end up the same.
  for (const std::string given : {"results", "results/"}) {
    workch::message = "";
    set_line("!FOL " + given);
    qualfiles::fol();
    EXPECT_EQ(workch::message.trimmed(), "results/") << given;
  }
  workch::message = "";
  set_line("!FOL " + std::string(80, 'a'));
  qualfiles::fol();
  EXPECT_EQ(workch::message.trimmed(), std::string(80, 'a'));  // no room for the "/"
  // The name is kept without its slash, but one message is stored about it.
  EXPECT_EQ(stored().size(), 1u);
  workch::message = "";
}

TEST_F(QualFiles, MergeSyntaxErrors) {
  // Among these are a missing name, an empty quoted name and a file that does not exist.
  for (const std::string l : {"!MERGE 1 other.dat", "!MERGE 3", "!MERGE 3 ''",
                              "!MERGE 3 nosuchfile.dat"}) {
    set_line(l);
    EXPECT_EQ(qualfiles::getmerge(1), 1) << l;
    const std::string out = listing();
    // The message repeats the line as it was given, so the full text has to be still at hand when
    // the error is found.
    EXPECT_NE(out.find(" Error: Failed to parse: " + l), std::string::npos) << out;
    EXPECT_NE(out.find("          Syntax is !MERGE  pos  filename   !SKIP r  [!MATCH  a b]"),
              std::string::npos);
  }
}

TEST_F(QualFiles, MergeWithSkipAndMatch) {
  // The blank in the name is deliberate: only the quotes on the line keep it in one piece.
  const std::string f = file("my file.dat", "h1\nh2\nrow3\n");
  set_line("!MERGE 3 '" + f + "' !SKIP 2 !MATCH 1 4");
  ASSERT_EQ(qualfiles::getmerge(1), 0) << listing();
  EXPECT_EQ(facode::mmatch(3), 3);
  EXPECT_EQ(facode::mmatch(4), -13);
  EXPECT_EQ(workch::merge.trimmed(), f);
  std::string rec;
  // The unit is left open and placed after the skipped records, so the next read gives the third
  // one.
  ASSERT_EQ(kv::units::read_line(kv::units::kMerge, rec), 0);
  EXPECT_EQ(rec, "row3");  // two records passed

  // match(true) checks against this record width, so it has to be set first. No new line is set,
  // because getmerge left "!MATCH 1 4" for match to read.
  reord::lbin = 4;
  ASSERT_EQ(qualfiles::match(true), 0);
  EXPECT_EQ(facode::mmatch(1), 1);
  EXPECT_EQ(facode::mmatch(2), 4);

  // On a qualifier line the columns must fit: a < pos <= b <= record width.
  for (const std::string m : {"!MATCH 1 5", "!MATCH 3 4", "!MATCH 2 2"}) {
    // The position is still 3 from the merge above and the width is 4. So 1 5 fails because 5 > 4,
    // 3 4 because 3 is not below 3, and 2 2 because 2 does not reach position 3.
    set_line(m);
    EXPECT_EQ(qualfiles::match(true), 1) << m;
    // Set again so that the second call reads the same text whatever the first one left of it.
    set_line(m);
    EXPECT_EQ(qualfiles::match(false), 0) << m;  // the data-file line does not check
  }
}

TEST_F(QualFiles, RskValueAndMarkerText) {
  struct Case {
    std::string line;
    int32_t value;
    std::string marker;
    std::string left;
  };
  // A missing value gives 0 and a missing marker gives " Ecode". When !RSK itself is absent the
  // marker is emptied and the line is left alone.
  const std::vector<Case> cases = {
      {"!RSK 2 Ecode", 2, "Ecode", ""},
      {"!RSK 2", 2, " Ecode", ""},
      {"!RSK -1", -1, " Ecode", ""},
      {"!RSK 2 'a b' !SKIP 1", 2, "a b", "!SKIP 1"},
      {"!RSK 4 'open !X 1", 4, "open", "!X 1"},  // no closing quote: up to the "!"
      {"!RSK", 0, " Ecode", ""},
      {"!RSK !SKIP 3", 0, " Ecode", "!SKIP 3"},
      {"!SKIP 3", 0, "", "!SKIP 3"},
  };
  for (const auto& c : cases) {
    set_line(c.line);
    // A leftover text shows that the marker is rewritten in every case, even when there is no !RSK
    // on the line.
    workch::rstring = "old";
    qualfiles::rsk();
    EXPECT_EQ(workin::rskip, c.value) << c.line;
    // The blank in front of the default marker survives trimmed(), so it is part of the
    // comparison.
    EXPECT_EQ(std::string(workch::rstring.trimmed()), c.marker) << c.line;
    EXPECT_EQ(text(), c.left) << c.line;
  }
  // A term after the value's separators gives its entry.
  const int32_t site = add_field("Site", 4);
  set_line("!RSK Site");
  qualfiles::rsk();
  EXPECT_EQ(workin::rskip, site);
}

TEST_F(QualFiles, MbfDeclarations) {
  add_field("x", 1);
  const std::string f = file("m.txt", "skip me\n3 30 300\n1 10 100\n2 20 200\n");
  std::vector<double> ws(400, -1.0);
  kv::RealView x(ws.data(), 400);
  // Both views lie over the same memory: 400 doubles are 800 32-bit places, and writing through
  // one changes what the other sees.
  kv::IntView ix(reinterpret_cast<int32_t*>(ws.data()), 800);

  set_line("!MBF mbf(x,2) " + f + " !SKIP 1");
  ASSERT_EQ(qualfiles::mbf(x, ix, 400), 0) << listing();
  const int32_t r = facode::nfact;
  EXPECT_EQ(facode::inter(1, r), -24);
  EXPECT_EQ(workin::ncspln, 1);
  // This is the number of the declaration, which has three places in kzbkey: declaration 1 uses 1
  // to 3 and declaration 2 uses 4 to 6.
  EXPECT_EQ(facode::inter(2, r), 1);
  // The three places hold the position before the keys, the position before the covariate columns
  // (42 + 3 = 45) and the number of keys.
  EXPECT_EQ(workin::kzbkey(1), 42);
  EXPECT_EQ(workin::kzbkey(2), 45);
  EXPECT_EQ(workin::kzbkey(3), 3);
  EXPECT_EQ(workdp::kyxz, 42 + 3 * 3);
  // Keys ascending, then each covariate column.
  EXPECT_EQ(std::vector<double>(ws.begin() + 42, ws.begin() + 51),
            (std::vector<double>{1, 2, 3, 10, 20, 30, 100, 200, 300}));
  EXPECT_TRUE(alphacommon::line.blank());

  // The same term again reads the file again into new workspace.
  set_line("!MBF mbf(x,2) " + f + " !SKIP 1");
  ASSERT_EQ(qualfiles::mbf(x, ix, 400), 0);
  // No second term is made; the existing one is pointed at the new declaration.
  EXPECT_EQ(facode::nfact, r);
  EXPECT_EQ(workin::ncspln, 2);
  EXPECT_EQ(facode::inter(2, r), 2);
  // The new block starts at the old mark, 42 + 9 = 51, and the first block is not reused.
  EXPECT_EQ(workin::kzbkey(4), 51);
  EXPECT_EQ(workdp::kyxz, 60);

  // No term: the syntax message; the 251st declaration: the limit.
  set_line("!MBF " + f);
  EXPECT_EQ(qualfiles::mbf(x, ix, 400), 1);
  EXPECT_NE(listing().find(" Expected to find a new mbf(X,k) model term and filename"),
            std::string::npos);
  // Setting the counter puts the next declaration at the limit without making 250 of them.
  workin::ncspln = 250;
  set_line("!MBF mbf(x,2) " + f);
  EXPECT_EQ(qualfiles::mbf(x, ix, 400), 1);
  EXPECT_EQ(workch::errtxt.trimmed(), "Too many !MBF declarations: limit exceeded.");
  EXPECT_EQ(workin::ncspln, 250);
  EXPECT_EQ(workdp::kyxz, 60);
}

TEST_F(QualFiles, FamilyCodesStandWhereTheDeclarationPoints) {
  add_field("x", 1);
  const std::string f = file("fam.txt", "header\n3\n5\n3\n7\n2\n");
  std::vector<double> ws(100, 0.0);
  kv::RealView x(ws.data(), 100);
  kv::IntView ix(reinterpret_cast<int32_t*>(ws.data()), 200);
  // An odd number of used words, to check the change from 64-bit words to 32-bit places: 11 words
  // are 22 places.
  workdp::kyxz = 11;

  set_line("!FAMILY fam(x,1)   " + f + " !SKIP 1");
  ASSERT_EQ(qualfiles::family(x, ix, 100), 0) << listing();
  const int32_t r = facode::nfact;
  EXPECT_EQ(facode::inter(1, r), -33);
  EXPECT_EQ(workin::ncspln, 1);
  EXPECT_EQ(facode::inter(2, r), 1);
  EXPECT_EQ(facode::inter(4, r), 7);
  EXPECT_EQ(facode::flevel(r), 7);
  // The entry: the position before the first code and of the last one in
  // the 32-bit view, and the count; the codes themselves stand there.
  const int32_t start = workin::kzbkey(1);
  // Place 22 is the last one in use, so the five codes fill places 23 to 27 of the 32-bit view.
  EXPECT_EQ(start, 22);
  EXPECT_EQ(workin::kzbkey(2), 27);
  EXPECT_EQ(workin::kzbkey(3), 5);
  std::vector<int32_t> codes;
  for (int32_t i = start + 1; i <= workin::kzbkey(2); ++i) codes.push_back(ix(i));
  EXPECT_EQ(codes, (std::vector<int32_t>{3, 5, 3, 7, 2}));
  // Five codes fill two and a half words, and the half is rounded up: 11 + 3 = 14.
  EXPECT_EQ(workdp::kyxz, 14);  // (5 + 1) div 2 words

  // More codes than the workspace holds: refused, nothing recorded.
  add_field("y", 1);
  // Two of the 100 words are left, which is room for four codes, and the list has five.
  workdp::kyxz = 98;
  set_line("!FAMILY fam(y,1)   " + f + " !SKIP 1");
  EXPECT_EQ(qualfiles::family(x, ix, 100), 1);
  EXPECT_EQ(workin::ncspln, 1);
  EXPECT_EQ(workdp::kyxz, 98);

  set_line("!FAMILY " + f);
  EXPECT_EQ(qualfiles::family(x, ix, 100), 1);
  EXPECT_NE(listing().find(" Expected to find a new fam(X,k) model term and filename"),
            std::string::npos);
  // The same counter serves !MBF and !FAMILY, so declarations of both kinds count towards one
  // limit.
  workin::ncspln = 250;
  set_line("!FAMILY fam(y,1)   " + f);
  EXPECT_EQ(qualfiles::family(x, ix, 100), 1);
  EXPECT_EQ(workch::errtxt.trimmed(), "Too many !FAM/!MBF declarations: limit exceeded.");
}

}  // namespace
