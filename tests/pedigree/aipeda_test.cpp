// The pedigree statement in-process: qualifiers, reading rules and their
// messages, the structure summary, the forming by each method against the
// inverse of the tabular relationship matrix (tests/support/refmodel),
// !REDUCE, the cache and what invalidates it, workspace shortages and the
// output files.
#include "pedigree/aipedm.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "foundation/blocks/alphacommon.h"
#include "foundation/blocks/facode.h"
#include "foundation/blocks/kvr_constants.h"
#include "foundation/blocks/pedalfsize.h"
#include "foundation/blocks/workch.h"
#include "foundation/messages.h"
#include "foundation/units.h"
#include "pedigree/identifiers.h"
#include "pedigree/standins.h"
#include "support/capture.h"
#include "support/refmodel.h"
#include "support/workfolder.h"

namespace {

namespace units = kv::units;
using kvref::Animal;
using kvref::Mat;

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// Holds what one call of the statement leaves behind. ws is the workspace itself, while x() and
// xi() build fresh views over it, so a copied Outcome looks at its own data and not at the
// source's. ifault starts at -1, a value that tells an Outcome no run has filled from one that
// holds a result.
struct Outcome {
  int32_t ifault = -1, nan = 0, nainv = 0, pedalf = 0, idbase = 0;
  int64_t kyxz = 0;
  std::string listing, screen;
  std::vector<double> ws;
  int64_t entry[5] = {}, entry2[5] = {};
  kv::RealView x() { return kv::RealView(ws.data(), int64_t(ws.size())); }
  // The same memory seen as 4-byte integers, two to each 8-byte word, which is why index
  // arithmetic that crosses from x to xi doubles the word position.
  kv::IntView xi() { return kv::IntView(reinterpret_cast<int32_t*>(ws.data()), 2 * int64_t(ws.size())); }
  // Entry 1 as a dense matrix.
  Mat ainv(int k = 1) {
    // e[0] is the order n, e[2] the 1-based word of the first stored element, and e[3] the 1-based
    // integer position of the row table. That table has n entries, and the column numbers follow
    // straight after it.
    const int64_t* e = k == 1 ? entry : entry2;
    const int n = int(e[0]);
    Mat m(n, n);
    kv::IntView iv = xi();
    for (int i = 1; i <= n; ++i) {
      // A row table entry holds how many elements precede its row, so row i begins one past that
      // count and ends at the count stored for row i + 1. The last row has no successor in the
      // table and takes its end from nnz().
      const int64_t from = iv(e[3] + i - 1) + 1, to = i < n ? iv(e[3] + i) : nnz(k);
      for (int64_t c = from; c <= to; ++c) {
        const int j = iv(e[3] + n + c - 1);
        // Elements are stored for one triangle, so each is written to both (i, j) and (j, i). The
        // 1-based word of element c is e[2] + c - 1 and ws counts from 0, hence the -2: with e[2]
        // = 3, element 1 is ws[2].
        m(i, j) = m(j, i) = ws[size_t(e[2] + c - 2)];
      }
    }
    return m;
  }
  int64_t nnz(int k = 1) {
    // the elements end where the row table starts: index = 2 (first - 1) + 2 nnz + 1
    const int64_t* e = k == 1 ? entry : entry2;
    // Worked backwards from the position of the row table: with first = 3 and 10 elements the
    // table starts at integer 2 * 2 + 20 + 1 = 25, and (25 - 1 - 4) / 2 gives 10 again.
    return (e[3] - 1 - 2 * (e[2] - 1)) / 2;
  }
  // The log-determinant sits in the word just before the first element: with entry[2] = 3 that is
  // x(2), or ws[1].
  double logdet() { return ws[size_t(entry[2] - 2)]; }
  // The identity text begins nan integers after idbase, so the view handed to aipstr skips that
  // stretch. aipstr reports the used length through len, and the text is cut to that length before
  // trimming.
  std::string id(int32_t i) {
    int32_t len = 0;
    kv::IntView iv = xi();
    const std::string t = aipstr(iv.sub(idbase + nan + 1, iv.size() - idbase - nan), len, i, pedalf);
    return std::string(kv::trim(t.substr(0, size_t(len))));
  }
};

// Runs each test in a work folder with screen and listing captured. The statement reads and writes
// global state, so SetUp puts the shared globals back and run() loads the rest before each call.
class PedigreeLine : public ::testing::Test {
 protected:
  kvtest::WorkFolder work_{"kavrel-aipeda"};
  kvtest::Capture capture_{units::kScreen, units::kListing};

  void SetUp() override {
    zkverror("", 0);
    // This label becomes the stem of the output files, which the tests look for as job_A.giv,
    // job_Parent.ped, job.aif and so on.
    alphacommon::ylabel = "job";
    workch::message = "";
  }
  std::string messages() { return capture_.messages(units::kListing, true); }

  // Executes one statement and gathers its results. words is the workspace length in 8-byte words,
  // which the space tests shrink on purpose; testmode must be true for the dominance method to be
  // accepted.
  Outcome run(const std::string& statement, int64_t words = 200000, bool testmode = false) {
    Outcome o;
    o.ws.assign(size_t(words), 0.0);
    alphacommon::line = statement;
    // The statement is passed through globals and not as an argument: the line itself and a length
    // one past its last non-blank character. Both must be set together before the call.
    facode::actuallineln = alphacommon::line.len_trim() + 1;
    // Cleared so that entries of an earlier run cannot show through. The tests of refused
    // statements and short workspace rely on it when they expect entry[0] to be 0 after a failure.
    kvr_constants::lcainv.fill(0);
    o.nainv = 2;
    o.kyxz = 2;
    int32_t work = 0, special = 0, upcasetag = 0;
    // The real and integer arguments all refer to the one buffer o.ws, so whatever is placed
    // through one view is seen through the others, and positions must be kept apart by the
    // callee's own layout.
    aipeda(o.x(), o.xi(), o.x(), words, o.nan, work, o.pedalf, units::kPvs, testmode, o.nainv, workch::smodel,
           o.kyxz, o.idbase, workch::message, special, units::kListing, units::kScreen, upcasetag, o.ifault, 12,
           80);
    o.screen = capture_.take(units::kScreen);
    o.listing = messages();
    for (int f = 1; f <= 5; ++f) {
      // Entries 1 (the A-inverse) and 2 are records 2 and 3.
      o.entry[f - 1] = kvr_constants::lcainv(f, 2);
      o.entry2[f - 1] = kvr_constants::lcainv(f, 3);
    }
    return o;
  }
};

// Numbers the animals from 1 in vector order, so the identity in the file equals the row in the
// reference matrices. A parent of 0 is written as it stands and means unknown.
std::string ped_text(const std::vector<Animal>& ped) {
  std::string t;
  for (size_t i = 0; i < ped.size(); ++i)
    t += std::to_string(i + 1) + " " + std::to_string(ped[i].sire) + " " + std::to_string(ped[i].dam) + "\n";
  return t;
}

// ----- Qualifiers --------------------------------------------------------------

TEST(PedigreeQualifiers, TheTableOfEdgeCases) {
  kvtest::Capture capture{units::kListing};
  struct Case {
    const char* line;
    int kind, method, groups;
    double goffset, coef, bee;
    int outflags;
    // An empty text is found in any string, so rows with "" here make no statement about what was
    // printed.
    const char* listing;
  };
  // Several rows show a value being adjusted and not taken as given: !GRV 2 is stored as its
  // inverse 0.5, !GRV 0.005 leaves the offset of 2 from !GOFFSET in place, !FGEN 1 is held at
  // 0.9999, and !BEE 0.7 becomes 0.367 while 0.3 is kept. Both !BEE rows also select method 3.
  const Case cases[] = {
      {"p.ped !ALPHA", 5, 0, 0, 0, 0, 0, 0, ""},
      {"p.ped !ALPHA 40", 10, 0, 0, 0, 0, 0, 0, ""},
      {"p.ped !UPCASE !ALPHA 40", 4, 0, 0, 0, 0, 0, 0, ""},
      {"p.ped !LONG", 2, 0, 0, 0, 0, 0, 0, ""},
      {"p.ped !METHOD 1 !GROUPS 2", 1, 3, 2, 0, 0, 0, 0, ""},
      {"p.ped !METHOD 1 !DOM", 1, 5, 0, 0, 0, 0, 0, ""},
      {"p.ped !GOFFSET 2 !GRV 0.005", 1, 0, 0, 2.0, 0, 0, 0, ""},
      {"p.ped !GRV 2", 1, 0, 0, 0.5, 0, 0, 0, ""},
      {"p.ped !FGEN 1", 1, 0, 0, 0, double(0.9999f), 0, 0, " Inbred base lines: Inbreeding coefficent  1.000"},
      {"p.ped !INBRED !FGEN", 1, 0, 0, 0, double(0.9999f), 0, 0, ""},
      {"p.ped !BEE 0.7", 1, 3, 0, 0, 0, double(0.367f), 0, " Second parent is mother queen of drone."},
      {"p.ped !BEE 0.3", 1, 3, 0, 0, 0, 0.3, 0, ""},
      {"p.ped !FOO 3 !GIV 1 !DIAG", 1, 0, 0, 0, 0, 0, 11, " Notice: Unrecognised qualifier [!FOO 3] is ignored."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    alphacommon::line = c.line;
    facode::actuallineln = alphacommon::line.len_trim() + 1;
    kv::PedigreeSettings s;
    int32_t ifault = 0;
    pedigree_qualifiers(s, ifault);
    EXPECT_EQ(ifault, 0);
    EXPECT_EQ(s.kind, c.kind);
    EXPECT_EQ(s.method, c.method);
    EXPECT_EQ(s.groups, c.groups);
    EXPECT_DOUBLE_EQ(s.goffset, c.goffset);
    // The expected 0.9999 is written as a float widened to double because the tolerance is tighter
    // than the gap between the two: 0.9999f differs from 0.9999 by more than 1e-8.
    EXPECT_NEAR(s.inbredcoef, c.coef, 1e-12);
    EXPECT_NEAR(s.bee, c.bee, 1e-7);
    EXPECT_EQ(s.outflags, c.outflags);
    const std::string l = capture.take();
    EXPECT_TRUE(contains(l, c.listing)) << l;
    // Parsing also strips the qualifiers from the global line, so only the file name is left for
    // whatever reads the line next.
    EXPECT_EQ(std::string(kv::trim(alphacommon::line.view())), "p.ped");
  }
}

TEST_F(PedigreeLine, RefusedStatementsFailWith300) {
  work_.write("A.giv", "1 1 1\n");
  work_.write("p.ped", "1 0 0\n");
  struct Case {
    const char* line;
    const char* listing;
  };
  // Four ways to be refused: a matrix file where a pedigree is expected, a quote that is never
  // closed, a qualifier with an unusable argument, and a file that does not exist. The last name
  // is left unwritten above for that purpose.
  const Case cases[] = {
      {"A.giv", " Error: Expecting a pedigree file but found a GRM/GIV file [A.giv] instead."},
      {"\"p.ped !GIV 1", "closing quote"},
      {"p.ped !SELF x", "!SELF"},
      {"nothere.ped", "nothere.ped"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Outcome o = run(c.line);
    EXPECT_EQ(o.ifault, kv::kPedFailed);
    EXPECT_TRUE(contains(o.listing, c.listing)) << o.listing;
    EXPECT_EQ(o.entry[0], 0);
  }
}

// ----- Reading -----------------------------------------------------------------

TEST_F(PedigreeLine, ReadingRulesAndTheirMessages) {
  struct Case {
    const char* name;
    const char* text;
    const char* qualifiers;
    bool ok;
    int n;
    std::vector<std::string> listing;  // texts in the listing or the stored messages
  };
  const Case cases[] = {
      {"alpha2", "1 0 0\nA2 1 0\n3 1 A2\n", "", true, 3,
       {" Notice: !ALPHA qualifier is required for AlphaNumeric pedigree names ", "         and is being invoked."}},
      {"alpha5", "1 0 0\n2 0 0\n3 1 2\n4 1 2\nA5 3 4\n", "", false, 0, {"Invalid INTEGER Identifier: "}},
      {"csv", "S,,\nD,0,0\nBig Kid,S,D\nK2,,D\n", "!CSV !ALPHA", true, 4,
       {"Embedded blank in Pedigree file changed to _", ",, in Pedigree file changed to ,0,"}},
      {"early_ok", "3 1 2\n1 0 0\n2 0 0\n", "", true, 3,
       {" Note: There are 2 duplicated pedigree lines",
        "      including base animals used as parents before being declared."}},
      {"early_bad", "3 1 2\n1 4 5\n4 0 0\n5 0 0\n", "", false, 0,
       {" Pedigree line out of order: 1 4 5", " Parents must appear before (above) their progeny",
        "Pedigree is out of order. Set !SORT qualifier", " Pedigree is conflicted or out of order.  Try !SORT qualifier"}},
      {"repeat", "1 0 0\n2 0 0\n3 1 2\n3 1 2\n", "!REPEAT", true, 3, {}},
      {"duplicate", "1 0 0\n2 0 0\n3 1 2\n3 1 2\n", "", true, 3, {" Note: There are 1 duplicated pedigree lines"}},
      {"contradict", "1 0 0\n2 0 0\n3 1 2\n3 2 1\n", "", false, 0,
       {" Pedigree line: 3 2 1", "      contradicts the parentage previously given.",
        "      Resolve the conflict and rerun.",
        " Error: p.ped line 4: the identity 3 is given again with other parents (2 1; 1 2 on line 3)."}},
      {"groups", "A P Q\nB A Q\n", "!GROUPS 2 !ALPHA", true, 4,
       {" Error: Parents of Genetic group names may not be specified except as \" 0 0\".",
        "          Number of genetic groups reset to 0", "Genetic groups not properly declared"}},
      {"xlink", "1 0 0 M\n2 0 0 F\n3 1 2 X\n4 1 3 M\n", "!XLINK", true, 4,
       {"!XLINK coding: M represents males (XY)", "!XLINK coding: F represents females (XX)"}},
      {"nul", "(written below)", "", true, 3,
       {" Warning: Pedigree file appears to be in some two-byte coding",
        "Pedigree file may be Unicode and not readable by Kavrel"}},
      {"three", "1 0 0\n2 0\n", "", false, 0,
       {" Error reading pedigree file at line: 2 0", "       Three fields expected. Use * for UNKNOWN parents.",
        " Error: p.ped line 2: 2 fields where three are expected"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = c.text;
    // The table's const char* would end at the embedded NUL, so this text is built with an
    // explicit length. The 18 bytes take in the NUL and stop just before the final newline.
    if (std::string(c.name) == "nul") text = std::string("1 0\0 0\n2 0 0\n3 1 2\n", 18);
    work_.write("p.ped", text);
    // !MAKE has the inverse formed from the file just written and keeps the cache out of every
    // case, as they all share the name p.ped.
    Outcome o = run(std::string("p.ped ") + c.qualifiers + " !MAKE");
    EXPECT_EQ(o.ifault, c.ok ? 0 : kv::kPedFailed) << o.listing;
    if (c.ok) {
      EXPECT_EQ(o.nan, c.n);
      EXPECT_EQ(o.entry[0], c.n);
    }
    for (const std::string& want : c.listing) EXPECT_TRUE(contains(o.listing, want)) << want << "\n" << o.listing;
    // A faulty line is named where it stands; the overflow report is for space.
    EXPECT_FALSE(contains(o.listing, "Overflow")) << o.listing;
    // !REPEAT accepts the repeated line silently, whereas the "duplicate" case reads the same text
    // without it and expects the note.
    if (std::string(c.name) == "repeat") {
      EXPECT_FALSE(contains(o.listing, "duplicated")) << o.listing;
    }
    // The first line gives a would-be group parents of its own, so the group count falls back to 0
    // and the run still succeeds.
    if (std::string(c.name) == "groups") {
      EXPECT_EQ(o.entry[4], 0);
    }
    if (std::string(c.name) == "xlink") {
      EXPECT_FALSE(contains(o.listing, "X represents")) << o.listing;
    }
    if (std::string(c.name) == "csv") {
      // Big Kid read as one identifier; ",," an unknown parent.
      EXPECT_EQ(o.id(3), "Big_Kid");
      // A non-inbred animal with one known parent has Mendelian variance 1 - 1/4 = 3/4, and as K2
      // is nobody's parent its diagonal is just the inverse, 4/3. A ",," read as a missing field
      // or a wrong parent would change it.
      EXPECT_EQ(o.ainv()(4, 4), 4.0 / 3.0);  // one known parent
    }
  }
}

TEST_F(PedigreeLine, StructureSummaryOfThreeGenerations) {
  work_.write("p.ped", "id sire dam\n1 0 0\n2 0 0\n3 1 2\n4 1 2\n5 3 4\n6 0 2\n");
  Outcome o = run("p.ped !SKIP 1 !MAKE");
  ASSERT_EQ(o.ifault, 0) << o.listing;
  // Hand-worked: non-parents 5 (depths 3, 3) and 6 (depths 1, 2); parents
  // 1 and 3 as sire, 2 and 4 as dam; 3 is a sire and 4 a dam with parents 1, 2.
  const std::string want =
      "       6 identities in the pedigree,\n"
      "         generations on sire side range 1 to 3\n"
      "         generations on dam side range 2 to 3\n"
      "     sire sire_of_sire  dam_of_sire      dam  sire_of_dam   dam_of_dam\n"
      "        2            1            1        2            1            1\n";
  // The block is matched as one string, so the order of the lines and their column spacing count
  // as well as the numbers.
  EXPECT_TRUE(contains(o.listing, want)) << o.listing;
  EXPECT_TRUE(contains(o.listing, " Pedigree Header Line: id sire dam")) << o.listing;
}

// ----- Forming -----------------------------------------------------------------

TEST_F(PedigreeLine, MethodsGiveTheInverseOfTheTabularMatrix) {
  const std::vector<Animal> ped = kvref::random_pedigree(60, 8, 11);
  work_.write("p.ped", ped_text(ped));
  const Mat a = kvref::relationship(ped);
  // The reference builds the full relationship matrix and inverts it as a dense matrix, a route
  // that shares nothing with the direct forming of a sparse inverse.
  const Mat ainv = kvref::inverse_spd(a);
  Outcome first;
  for (const char* q : {"!METHOD 3", "!METHOD 1", "!METHOD 4", "!METHOD 2"}) {
    SCOPED_TRACE(q);
    Outcome o = run(std::string("p.ped !MAKE ") + q);
    ASSERT_EQ(o.ifault, 0) << o.listing;
    EXPECT_LT(kvref::maxabs_diff(o.ainv(), ainv), 1e-12);
    EXPECT_NEAR(o.logdet(), kvref::logdet_spd(a), 1e-10);
    EXPECT_EQ(o.entry[1], 7);
    EXPECT_EQ(o.entry[2], 3);  // x(2) holds log|A|
    // Keeps the result of the first method in the list as the yardstick for the others; the
    // initial ifault of -1 marks it as still empty.
    if (first.ifault < 0) first = o;
    // A stored zero would not show in the dense comparison above, so the number of stored elements
    // is compared too.
    EXPECT_EQ(o.nnz(), first.nnz());
  }
}

TEST_F(PedigreeLine, GroupOffsetAndAlphaNotes) {
  work_.write("g.ped", "G1 0 0\nG2 0 0\nS G1 G2\nD G2 G1\nK S D\n");
  Outcome o = run("g.ped !ALPHA !GROUPS 2 !GOFFSET 2 !MAKE");
  ASSERT_EQ(o.ifault, 0) << o.listing;
  EXPECT_EQ(o.entry[4], 0);
  // The offset 2 is listed as its inverse, 1 / 2 = 0.50. The entry's group count is expected to be
  // 0 in this case although two groups were declared.
  EXPECT_TRUE(contains(o.listing, "          is set at   0.50 being the inverse of the !Goffset argument.")) << o.listing;
  work_.write("two.ped", "A 0 0\nB A 0\n");
  o = run("two.ped !ALPHA !MAKE");
  ASSERT_EQ(o.ifault, 0) << o.listing;
  // Two identities draw the note but are no failure: the run succeeds and both names can be read
  // back.
  EXPECT_TRUE(contains(o.listing, "Note: An ALPHA pedigree must contain more than 2 individuals.")) << o.listing;
  EXPECT_EQ(o.id(1), "A");
  EXPECT_EQ(o.id(2), "B");
}

TEST_F(PedigreeLine, XlinkAddsTheSecondEntry) {
  work_.write("x.ped", "1 0 0 M\n2 0 0 F\n3 1 2 F\n4 1 3 M\n5 4 3 F\n");
  Outcome o = run("x.ped !XLINK !GIV 1");
  ASSERT_EQ(o.ifault, 0) << o.listing;
  // run() passes nainv in as 2, so one step up shows that the X-linked inverse was registered as
  // an entry of its own. It has the same order as the first and gets its own file, job_B.giv.
  EXPECT_EQ(o.nainv, 3);
  EXPECT_EQ(o.entry2[0], 5);
  EXPECT_EQ(o.entry2[1], 7);
  EXPECT_EQ(workch::smodel(110).trimmed(), "X-linked R M");
  EXPECT_TRUE(std::filesystem::exists("job_B.giv"));
  EXPECT_FALSE(std::filesystem::exists("ainverse.bin") && contains(o.listing, "retrieved"));
}

TEST_F(PedigreeLine, ReduceKeepsTheRetainedIdentities) {
  work_.write("r.ped", "S1 0 0 !REMOVE\nD1 0 0\nX S1 D1 !RETAIN\nY S1 0\nZ X Y !RETAIN\nW Y D1 !RETAIN\n");
  Outcome o = run("r.ped !ALPHA !REDUCE !MAKE !GIV 3");
  ASSERT_EQ(o.ifault, 0) << o.listing;
  // The pedigree again by row number: S1 = 1, D1 = 2, X = 3, Y = 4, Z = 5, W = 6, so Z with
  // parents X and Y is {3, 4}.
  const Mat a = kvref::relationship({{0, 0}, {0, 0}, {1, 2}, {1, 0}, {3, 4}, {4, 2}});
  // Rows 3, 5 and 6 are the !RETAIN identities. The block is selected from the relationship matrix
  // first and inverted afterwards; picking the same rows out of the full inverse would give a
  // different matrix, since the dropped relatives must be absorbed.
  const Mat kept = kvref::select(a, {3, 5, 6}, {3, 5, 6});
  EXPECT_EQ(o.nan, 3);
  EXPECT_LT(kvref::maxabs_diff(o.ainv(), kvref::inverse_spd(kept)), 1e-12);
  EXPECT_NEAR(o.logdet(), kvref::logdet_spd(kept), 1e-10);
  // The survivors are renumbered 1 to 3 in their original order, and the identity table has to
  // follow.
  EXPECT_EQ(o.id(1), "X");
  EXPECT_EQ(o.id(2), "Z");
  EXPECT_EQ(o.id(3), "W");
  // The parents come from the pedigree as read, not from the renumbering.
  std::ifstream in("job_Parent.ped");
  std::string l;
  std::getline(in, l);
  EXPECT_EQ(l, "X S1 D1");
}

TEST_F(PedigreeLine, DominanceMethodShortOfRoomFallsBackAndWritesTheCache) {
  const std::vector<Animal> ped = kvref::random_pedigree(30, 5, 21);
  work_.write("v.ped", ped_text(ped));
  // 700 words are too few for the dominance method but enough for the Meuwissen method, so the run
  // ends well, with the same inverse and a cache written.
  Outcome o = run("v.ped !VER", 700, true);
  ASSERT_EQ(o.ifault, 0) << o.listing;
  EXPECT_TRUE(contains(o.listing, " Notice: Verbyla/Oakey pedigree procedures require more workspace")) << o.listing;
  EXPECT_TRUE(contains(o.listing, "          Trying Meuwissen pedigree method.")) << o.listing;
  EXPECT_LT(kvref::maxabs_diff(o.ainv(), kvref::inverse_spd(kvref::relationship(ped))), 1e-12);
  EXPECT_TRUE(std::filesystem::exists("ainverse.bin"));
  // With a dominance count there is no falling back: the shortage is
  // reported as one, not as a pedigree out of order.
  o = run("v.ped !DOM 6 !MAKE", 700, true);
  EXPECT_EQ(o.ifault, kv::kPedFailed);
  EXPECT_TRUE(contains(o.listing, " Notice: Verbyla/Oakey pedigree procedures require more workspace")) << o.listing;
  EXPECT_TRUE(contains(o.listing, " Overflow or error processing pedigree: v.ped")) << o.listing;
  EXPECT_FALSE(contains(o.listing, "out of order")) << o.listing;
  // With room the dominance method places the A-inverse itself.
  o = run("v.ped !VER !MAKE", 200000, true);
  ASSERT_EQ(o.ifault, 0) << o.listing;
  EXPECT_EQ(o.entry[0], 30);
  // Outside test mode the method is refused.
  o = run("v.ped !DOM");
  EXPECT_EQ(o.ifault, kv::kPedFailed);
  EXPECT_TRUE(contains(o.listing, "!DOMINANCE method is not available")) << o.listing;
}

// ----- Cache -------------------------------------------------------------------

TEST_F(PedigreeLine, CacheIsTakenOnlyForTheSameFileAndSettings) {
  const std::vector<Animal> ped = kvref::random_pedigree(30, 5, 3);
  const std::string text = ped_text(ped);
  work_.write("c.ped", text);
  const Outcome first = run("c.ped !GIV 1");
  ASSERT_EQ(first.ifault, 0) << first.listing;
  ASSERT_TRUE(std::filesystem::exists("ainverse.bin"));
  Outcome again = run("c.ped !GIV 1");
  ASSERT_EQ(again.ifault, 0);
  EXPECT_TRUE(contains(again.listing, " A-inverse retrieved from ainverse.bin")) << again.listing;
  EXPECT_TRUE(contains(again.screen, " A-inverse retrieved from ainverse.bin")) << again.screen;
  // A retrieved cache has to restore the workspace exactly: the same end position, the same place
  // for identities, and the first kyxz words equal byte for byte, with no tolerance.
  EXPECT_EQ(again.kyxz, first.kyxz);
  EXPECT_EQ(again.idbase, first.idbase);
  EXPECT_EQ(std::memcmp(again.ws.data(), first.ws.data(), size_t(first.kyxz) * 8), 0);

  // Each of these forms the inverse afresh.
  const char* changed[] = {"c.ped !ALPHA", "c.ped !INBRED", "c.ped !MGS", "c.ped !REDUCE", "c.ped !GROUPS 1",
                           "c.ped !MAKE", "c.ped !XLINK", "c.ped !DOM"};
  for (const char* line : changed) {
    SCOPED_TRACE(line);
    // A changed statement may write a cache of its own, so the plain one is restored before each
    // variant. Otherwise a variant would be compared with its predecessor's settings.
    run("c.ped");  // the cache as the plain statement leaves it
    Outcome o = run(line, 200000, true);
    EXPECT_FALSE(contains(o.listing, "retrieved")) << o.listing;
  }
  // A header line skipped: the same bytes read otherwise.
  work_.write("c.ped", text);
  run("c.ped");
  EXPECT_FALSE(contains(run("c.ped !SKIP 1").listing, "retrieved"));
  // The same name and size with one parent changed.
  run("c.ped");
  std::string edited = text;
  // Finds the last line whose dam is unknown and turns that 0 into a 1. One character replaces
  // another, so name and size stay equal and only the content can reveal the edit.
  const size_t at = edited.rfind(" 0\n");
  ASSERT_NE(at, std::string::npos);
  edited[at + 1] = '1';
  work_.write("c.ped", edited);
  Outcome e = run("c.ped");
  EXPECT_FALSE(contains(e.listing, "retrieved")) << e.listing;
  EXPECT_EQ(e.ifault, 0);
}

TEST_F(PedigreeLine, DamagedOrOversizedCacheIsRebuilt) {
  work_.write("c.ped", ped_text(kvref::random_pedigree(30, 5, 4)));
  ASSERT_EQ(run("c.ped").ifault, 0);
  auto bytes = [] {
    std::ifstream in("ainverse.bin", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const std::string good = bytes();
  // The third record (after the key and the name) holds n first.
  std::string big = good;
  // Byte offset of n. The key record takes 4 + 160 + 4 = 168 bytes and the name record 4 + 200 + 4
  // = 208, which makes 376, and the length mark of the third record brings it to 380.
  const size_t sizes = 4 + 40 * 4 + 4 + 4 + 200 + 4 + 4;
  const int32_t huge = 1 << 29;
  std::memcpy(big.data() + sizes, &huge, 4);
  // Two kinds of damage: an n of 2^29 that no workspace here could hold, though the file is
  // otherwise intact, and a file cut off halfway.
  for (const std::string& damaged : {big, good.substr(0, good.size() / 2)}) {
    work_.write("ainverse.bin", damaged);
    Outcome o = run("c.ped");
    EXPECT_EQ(o.ifault, 0);
    EXPECT_FALSE(contains(o.listing, "retrieved")) << o.listing;
    EXPECT_EQ(bytes(), good);  // written again
  }
  // A cache that cannot be written: a Notice, and the pedigree succeeds.
  std::filesystem::remove("ainverse.bin");
  // A directory under the cache's name makes opening it for writing fail. The file has to be
  // removed first, as a directory cannot be created over it.
  std::filesystem::create_directory("ainverse.bin");
  Outcome o = run("c.ped");
  EXPECT_EQ(o.ifault, 0);
  EXPECT_TRUE(contains(o.listing, "could not be saved")) << o.listing;
  EXPECT_TRUE(contains(o.listing, " PEDIGREE [c.ped] has")) << o.listing;
}

// ----- Space -------------------------------------------------------------------

TEST_F(PedigreeLine, ShortWorkspaceFailsWithTheOverflowLines) {
  const std::vector<Animal> ped = kvref::random_pedigree(11, 3, 7);
  work_.write("s.ped", ped_text(ped));
  // L = 132: maxPED = 11, and L/2 - 5n - 2 = 9 is short of 5n + 2.
  Outcome o = run("s.ped !MAKE", 132);
  EXPECT_EQ(o.ifault, kv::kPedFailed);
  EXPECT_TRUE(contains(o.listing, " Overflow or error processing pedigree: s.ped")) << o.listing;
  EXPECT_TRUE(contains(o.listing, " Maybe increase MEMORY (-Ss) option or verify pedigree file")) << o.listing;
  EXPECT_EQ(o.entry[0], 0);
  // The shortfall is reported in tens of words: L = 200 gives
  // (L/2 - 5n - 2) / 10 = 43 / 10 = 4; at L = 132 that is 9 / 10 = 0, which
  // would read as success, so it is raised to 1.
  for (const auto& [words, shown] : {std::pair<int64_t, int32_t>{200, 4}, {132, 1}}) {
    o = run("s.ped !MAKE", words);
    EXPECT_EQ(o.ifault, kv::kPedFailed);
    // The number is printed 8 wide, hence seven blanks before a single digit. In these two cases
    // the "Individual" place carries the shortage figure; in the run with 100 words below it
    // carries the identity that did not fit.
    EXPECT_TRUE(contains(o.listing, ", Individual " + std::string(7, ' ') + std::to_string(shown) + " of       11"))
        << o.listing;
  }
  // maxPED = 100 / 12 = 8: the ninth identity does not fit.
  o = run("s.ped !MAKE", 100);
  EXPECT_EQ(o.ifault, kv::kPedFailed);
  EXPECT_TRUE(contains(o.listing, " maxPED=         8, Individual        9 of ")) << o.listing;
}

// ----- Outputs -----------------------------------------------------------------

TEST_F(PedigreeLine, GivArgumentChoosesTheFiles) {
  work_.write("o.ped", "1 0 0\n2 0 0\n3 1 2\n4 1 2\n5 3 0\n");
  struct Case {
    const char* q;
    bool a, q2, p;
  };
  // Argument 1 writes the whole inverse only, 2 writes the split into parents and non-parents
  // only, and 3 writes both.
  for (const Case& c : {Case{"!GIV 3", true, true, true}, Case{"!GIV 2", false, true, true},
                        Case{"!GIV 1", true, false, false}}) {
    SCOPED_TRACE(c.q);
    // The cases share one folder, so files left by the case before would make the checks for
    // absent files fail and those for present ones meaningless.
    for (const char* f : {"job_A.giv", "job_Q.giv", "job_Parent.ped"}) std::filesystem::remove(f);
    ASSERT_EQ(run(std::string("o.ped ") + c.q).ifault, 0);
    EXPECT_EQ(std::filesystem::exists("job_A.giv"), c.a);
    EXPECT_EQ(std::filesystem::exists("job_Q.giv"), c.q2);
    EXPECT_EQ(std::filesystem::exists("job_Parent.ped"), c.p);
    if (!c.p) continue;
    // Parents (1, 2, 3) to _Parent.ped, the others (4, 5) to _Q.giv.
    std::ifstream pp("job_Parent.ped"), qq("job_Q.giv");
    std::string l;
    std::getline(pp, l);
    EXPECT_EQ(l, "             1             0             0");
    std::getline(qq, l);
    // The first line of _Q.giv belongs to animal 4, the first that is nobody's parent: two fields
    // of 8 open the line and the identity closes it in a field of 16.
    EXPECT_EQ(l.substr(0, 16), "       4       4");
    EXPECT_EQ(l.substr(l.size() - 16), "               4");
  }
}

TEST_F(PedigreeLine, BinaryOutputReadsBack) {
  const std::vector<Animal> ped = kvref::random_pedigree(20, 4, 9);
  work_.write("b.ped", ped_text(ped));
  Outcome o = run("b.ped !SGIV");
  ASSERT_EQ(o.ifault, 0) << o.listing;
  EXPECT_TRUE(contains(o.listing, " Note: A inverse is written in binary form to job_A.sgiv beginning ")) << o.listing;
  const Mat ainv = kvref::inverse_spd(kvref::relationship(ped));
  // An independent reader of the records (4-byte length, body, length).
  std::ifstream in("job_A.sgiv", std::ios::binary);
  // Reads one record and returns false when the file ends early or when the length after the body
  // differs from the one before it, so a wrong body size is caught at the record where it occurs.
  auto record = [&](std::vector<char>& body) {
    int32_t len = 0, tail = 0;
    if (!in.read(reinterpret_cast<char*>(&len), 4)) return false;
    body.resize(size_t(len));
    in.read(body.data(), len);
    in.read(reinterpret_cast<char*>(&tail), 4);
    return bool(in) && tail == len;
  };
  std::vector<char> b;
  ASSERT_TRUE(record(b));
  // The header is five 4-byte values: element (1, 1), a second float, the group count, the number
  // of rows and the type.
  ASSERT_EQ(b.size(), 20u);
  float x11 = 0, ld = 0;
  int32_t groups = -1, rows = 0, type = 0;
  std::memcpy(&x11, b.data(), 4);
  std::memcpy(&ld, b.data() + 4, 4);
  std::memcpy(&groups, b.data() + 8, 4);
  std::memcpy(&rows, b.data() + 12, 4);
  std::memcpy(&type, b.data() + 16, 4);
  EXPECT_EQ(type, 77);
  EXPECT_EQ(rows, 20);
  EXPECT_EQ(groups, 0);
  EXPECT_NEAR(x11, ainv(1, 1), 1e-6);
  Mat got(20, 20);
  // Row 1 of the lower triangle is its diagonal alone and travels in the header, which is why the
  // row records start at 2.
  got(1, 1) = x11;
  for (int i = 2; i <= 20; ++i) {
    ASSERT_TRUE(record(b)) << i;
    int32_t cnt = 0;
    std::memcpy(&cnt, b.data(), 4);
    // A row is a count followed by pairs of a 4-byte column and a 4-byte value, so two elements
    // make 4 + 16 = 20 bytes. Checking this first keeps the copies below inside the body.
    ASSERT_EQ(b.size(), size_t(4 + 8 * cnt));
    for (int k = 0; k < cnt; ++k) {
      int32_t c = 0;
      float v = 0;
      std::memcpy(&c, b.data() + 4 + 8 * k, 4);
      std::memcpy(&v, b.data() + 8 + 8 * k, 4);
      got(i, c) = got(c, i) = v;
    }
  }
  // The file holds single precision, so the tolerance is far wider than the 1e-12 used on the
  // workspace.
  EXPECT_LT(kvref::maxabs_diff(got, ainv), 1e-5);
  // The listing shows rows 2 to 4 after the header line.
  const size_t note = o.listing.find(" Note: A inverse is written in binary form");
  std::istringstream lines(o.listing.substr(note));
  std::string l;
  for (int k = 0; k < 5; ++k) std::getline(lines, l);
  EXPECT_EQ(l.substr(0, 7), "       ");
}

TEST_F(PedigreeLine, LargeRowNumbersAndGroupsAsParents) {
  // 100001 identities: row 100000 on is written in the least width.
  std::string text;
  text.reserve(1400000);
  // Two base animals and 99999 full sibs of theirs, which keeps the inverse sparse while the row
  // numbers grow past five digits.
  for (int i = 1; i <= 100001; ++i) text += std::to_string(i) + (i <= 2 ? " 0 0\n" : " 1 2\n");
  work_.write("big.ped", text);
  // The default 200000 words would allow only 200000 / 12 = 16666 identities; 4000000 allow
  // 333333.
  Outcome o = run("big.ped !GIV 1 !MAKE", 4000000);
  ASSERT_EQ(o.ifault, 0) << o.listing.substr(0, 2000);
  std::ifstream in("job_A.giv");
  std::string l, last_small, first_big;
  while (std::getline(in, l)) {
    if (l.rfind("100000", 0) == 0 && first_big.empty()) first_big = l;
  }
  // The row number fills its six characters with nothing in front, while the column, sire 1, still
  // stands in a field of 9.
  EXPECT_EQ(first_big.substr(0, 15), "100000        1") << first_big;

  work_.write("g.ped", "G1 0 0\nG2 0 0\nS G1 G2\nD G2 G1\nK S D\n");
  o = run("g.ped !ALPHA !GROUPS 2 !DIAG !MAKE");
  ASSERT_EQ(o.ifault, 0) << o.listing;
  std::ifstream aif("job.aif");
  std::getline(aif, l);
  // The second line is the one of interest: the group G1 appears under its name and is marked as a
  // parent, because S and D name it as one.
  std::getline(aif, l);
  EXPECT_TRUE(contains(l, "G1")) << l;
  EXPECT_TRUE(contains(l, " Parent")) << l;
}

}  // namespace
