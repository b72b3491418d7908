// The level-label file, the print line, the list line and the model-term
// names.  The label tables come from the real data pass over small data
// files written here; the expected lines are worked by hand.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "datain/labelfiles.h"
#include "datain/levellists.h"
#include "foundation/blocks/alphacommon.h"
#include "foundation/blocks/facode.h"
#include "foundation/blocks/reord.h"
#include "foundation/blocks/workin.h"
#include "foundation/ffmt.h"
#include "foundation/kvconst.h"
#include "foundation/records.h"
#include "foundation/units.h"
#include "foundation/workspace.h"
#include "support/capture.h"
#include "support/datapass.h"
#include "support/workfolder.h"

namespace {

namespace units = kv::units;
using kv::ffmt::I;

// Left-justified in w columns (a name or label field).
std::string left(std::string s, size_t w) {
  // A longer text is cut to w characters as well, so the result is exactly w wide and the fixed
  // column offsets used below hold.
  s.resize(w, ' ');
  return s;
}

// A missing file gives an empty string, so a failed write shows up as a text mismatch.
std::string slurp(const std::string& name) {
  std::ifstream in(name);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

const std::string kNote =
    "\n Note: Failed to find file job.vll\n"
    "       from which to retrieve Class names for factors in the (binary) data (file).\n"
    "       Maybe the job filename has changed.\n";

// Each test starts from labels built by a real data pass. The block variables are global, so the
// helpers look up keys and positions afresh at each call and see what savevll changed.
class LabelFiles : public ::testing::Test {
 protected:
  // Fields: y, f (A, B, C), n (10 integer labels 11..20), z.
  void SetUp() override {
    std::string data;
    const char* abc[] = {"A", "B", "C"};
    // The first three rows introduce A, B and C in that order and the other rows repeat B. Row r =
    // 3 is "4 B 14 0".
    for (int r = 0; r < 10; ++r)
      data += std::to_string(r + 1) + " " + abc[r < 3 ? r : 1] + " " + std::to_string(11 + r) + " 0\n";
    const auto res = pass_.run("y\nf !A\nn !I\nz\n", "data.txt", data);
    ASSERT_EQ(res.definitions, 0) << res.listing;
    records_ = res.records;
    alphacommon::basename = "job.kv";
    // Drops what the data pass listed, so each test compares only the output of its own calls.
    capture_.take(units::kListing);
  }
  void TearDown() override { alphacommon::basename = ""; }

  kv::IntView inttab() { return kv::workspace::int_overlay(pass_.workspace()); }
  // The list number is held in the last three decimal digits of trbase, hence the remainder.
  int32_t list(int32_t field) { return facode::trbase(field) % 1000; }
  // The key works on the row in reord::fllkey itself, so setting it changes the shared table.
  kv::ListKey key(int32_t field) { return kv::ListKey(reord::fllkey, list(field)); }
  int64_t reference() { return pass_.options.lenx; }
  void write() { savevll({}, inttab(), reference(), pass_.labels(), facode::maxfll, facode::lablength, 0); }
  // The last argument chooses the direction, 0 to write and 1 to read. The reference position is a
  // parameter here so that a test can read with another one than was written.
  void read(int64_t ref) { savevll({}, inttab(), ref, pass_.labels(), facode::maxfll, facode::lablength, 1); }
  // The fields are 48, 14, 14, 10, 10 and 10 wide. The first position therefore starts at offset
  // 62 and the count at offset 76, the offsets at which the failure cases edit the file.
  std::string header(const std::string& name, int64_t ref, int32_t field) {
    const kv::ListKey k = key(field);
    return left(name, 48) + I(ref, 14) + I(k.first(), 14) + I(k.count(), 10) + I(k.sort(), 10) + I(k.column(), 10);
  }
  // Forgets the lists' labels, as a run on binary data starts.
  void forget() {
    for (const int32_t f : {2, 3}) {
      const kv::ListKey k = key(f);
      for (int64_t j = 1; j <= k.count(); ++j) {
        if (f == 2) levellists::set_slot(pass_.labels(), facode::lablength, k.first() + j, "NA");
        else inttab()(k.first() + j) = levellists::kFreeInteger;
      }
      // Cleared last, because the loop above still needs the list's first position and count to
      // find its labels.
      k.set(0, 0, 0, 0);
    }
  }

  kvtest::WorkFolder folder_;
  kvtest::Capture capture_{units::kListing};
  kvtest::DataPass pass_;
  std::vector<std::vector<double>> records_;
};

TEST(VllName, FromTheJobsBaseName) {
  struct Case {
    const char* base;
    const char* name;
  };
  // Only a ".kv" at the very end is replaced: "a.kvx.kv" keeps its inner ".kvx", and "run.dat"
  // keeps its whole name and gets ".vll" added.
  for (const Case c : {Case{"trial.kv", "trial.vll"}, Case{"trial", "trial.vll"}, Case{"run.dat", "run.dat.vll"},
                       Case{"a.kvx.kv", "a.kvx.vll"}}) {
    alphacommon::basename = c.base;
    EXPECT_EQ(vll_name(), c.name) << c.base;
  }
  alphacommon::basename = "";
}

TEST_F(LabelFiles, WrittenListsAndTheirLayout) {
  ASSERT_EQ(facode::lablength, 16);
  write();
  EXPECT_EQ(capture_.take(units::kListing), "");
  std::string want = header("f", reference(), 2) + "\n";
  for (const char* l : {"A", "B", "C"}) want += left(l, 16) + "\n";
  want += header("n", reference(), 3) + "\n";
  // Integers go eight to a line, ten columns each: 11 to 18 fill the first line, and 19 and 20 end
  // the list on a short one.
  for (int v = 11; v <= 20; ++v) want += I(v, 10) + (v == 18 || v == 20 ? "\n" : "");
  EXPECT_EQ(slurp("job.vll"), want);
}

TEST_F(LabelFiles, ReadBackMovesIntegerListsWithTheReferencePosition) {
  write();
  // Taken before forget(), which sets the keys to zero.
  const int64_t alpha_first = key(2).first(), int_first = key(3).first();
  const int64_t sort = key(3).sort(), column = key(3).column();
  // The integer table's top 1000 positions higher: fresh room below it.
  forget();
  read(reference() + 1000);
  EXPECT_EQ(capture_.take(units::kListing), "");
  EXPECT_EQ(key(2).first(), alpha_first);
  EXPECT_EQ(key(2).count(), 3);
  // Integer positions are relative to the reference: written with R and read with R + 1000, the
  // list starts 1000 higher. The text list above keeps its position.
  EXPECT_EQ(key(3).first(), int_first + 1000);
  EXPECT_EQ(key(3).count(), 10);
  EXPECT_EQ(key(3).sort(), sort);
  EXPECT_EQ(key(3).column(), column);
  for (int j = 1; j <= 10; ++j) EXPECT_EQ(inttab()(int_first + 1000 + j), 10 + j);
  for (int j = 1; j <= 3; ++j)
    EXPECT_EQ(levellists::slot(pass_.labels(), 16, alpha_first + j), left(std::string(1, char('A' + j - 1)), 16));
}

TEST_F(LabelFiles, ReadBackFailuresLeaveTheListsAsTheyWere) {
  write();
  const std::string good = slurp("job.vll");
  const int64_t int_first = key(3).first();
  struct Case {
    std::string name, file;  // file "" : none
    bool alpha_read;         // the first list taken from the file
    std::string listing;
  };
  // A file whose alphanumeric list claims more slots than the table has.
  std::string too_long = good;
  // Offset 76 is the count in the first header, after 48 + 14 + 14 characters.
  too_long.replace(76, 10, I(facode::maxfll + 1, 10));
  // An integer list placed beyond the table's end.
  std::string beyond = good;
  const size_t second = good.find("\nn ") + 1;
  // With the first position equal to the table's size, even label 1, stored at first + 1, would
  // fall outside.
  beyond.replace(second + 62, 14, I(inttab().size(), 14));
  // The second header names another field.
  std::string renamed = good;
  renamed[second] = 'm';
  for (const Case& c : {Case{"missing", "", false, kNote}, Case{"count beyond the table", too_long, false, kNote},
                        Case{"position beyond the table", beyond, false, kNote},
                        Case{"other name", renamed, true, ""}}) {
    SCOPED_TRACE(c.name);
    // Each case starts without a file, so the "missing" case really has none.
    std::filesystem::remove("job.vll");
    if (!c.file.empty()) std::ofstream("job.vll") << c.file;
    forget();
    read(reference());
    EXPECT_EQ(capture_.take(units::kListing), c.listing);
    // In the "position beyond the table" case the first list is good, yet it must stay empty too.
    // Only the renamed header keeps the list read before it, and it gives no note.
    EXPECT_EQ(key(2).count(), c.alpha_read ? 3 : 0);
    EXPECT_EQ(key(3).count(), 0);
    EXPECT_EQ(inttab()(int_first + 1), levellists::kFreeInteger);
  }
}

TEST_F(LabelFiles, IdentifierListsArePassedOver) {
  // Field 2 holds identifiers here: its lines are skipped, field 3's list
  // after them is read.
  write();
  const std::string good = slurp("job.vll");
  const size_t second = good.find("\nn ") + 1;
  // A first position of -1 marks the identifier list. Its count of 2 must match the two lines that
  // follow, or the next header would be looked for in the wrong place.
  std::string file = left("f", 48) + I(reference(), 14) + I(-1, 14) + I(2, 10) + I(0, 10) + I(2, 10) + "\n" +
                     "ID1\nID2\n" + good.substr(second);
  std::ofstream("job.vll") << file;
  forget();
  read(reference());
  EXPECT_EQ(capture_.take(units::kListing), "");
  EXPECT_EQ(key(2).first(), -1);
  EXPECT_EQ(key(2).count(), 2);
  EXPECT_EQ(key(3).count(), 10);
}

TEST_F(LabelFiles, PrintLineOfOneRecord) {
  // Record 4: y = 4, f = B, n = 14, z = 0; y made 12.5 and n missing.
  std::vector<double> rec = records_[3];
  rec[0] = 12.5;
  rec[2] = kv::kMissing;
  units::attach_memory(units::kPrint);
  // The arguments 1 and 4 are the first and last field to print. The second call passes 2 and 3,
  // so record 10 gives just "B,20".
  aidprt(units::kPrint, 1, 4, kv::RealView(rec.data(), 4), {}, inttab(), pass_.labels(), kv::kMissing, 0);
  rec = records_[9];
  aidprt(units::kPrint, 2, 3, kv::RealView(rec.data(), 4), {}, inttab(), pass_.labels(), kv::kMissing, 0);
  EXPECT_EQ(units::take_memory(units::kPrint), "12.5,B,*,0\nB,20\n");
  units::detach_memory(units::kPrint);
}

TEST(PrintNumber, SevenDigitsWithTrailingZerosDropped) {
  struct Case {
    double v;
    const char* text;
  };
  // Trailing zeros are dropped only in the plain form. 0.25 stays plain, but 0.0625 and
  // 1.234567e10 change to the exponent form, which keeps all seven digits after the point.
  for (const Case c : {Case{12.5, "12.5"}, Case{100.0, "100"}, Case{0.25, "0.25"}, Case{-3.0, "-3"},
                       Case{1234567.0, "1234567"}, Case{1.234567e10, "1.2345670E+10"}, Case{0.0625, "6.2500000E-02"},
                       Case{1.0 / 3.0, "0.3333333"}}) {
    EXPECT_EQ(print_number(c.v), c.text) << c.v;
  }
}

TEST(PrintLine, LongRecordGoesOnOnTheNextLine) {
  kvtest::Capture capture{units::kListing};
  const int32_t n = 700;  // "1234.5," is 7 characters: 4076 is passed at field 583
  std::vector<double> rec(n, 1234.5);
  // A zero trbase gives no field a label list, so the values print as numbers and the empty tables
  // passed below will do.
  for (int32_t f = 1; f <= n; ++f) facode::trbase(f) = 0;
  units::attach_memory(units::kPrint);
  aidprt(units::kPrint, 1, n, kv::RealView(rec.data(), n), {}, kv::IntView(), {}, kv::kMissing, 0);
  const std::string out = units::take_memory(units::kPrint);
  units::detach_memory(units::kPrint);
  std::string line;
  // 582 fields make 4074 characters and the 583rd makes 4081, past 4076. The break comes after
  // that field, whose comma stays at the end of the line.
  for (int32_t f = 1; f <= 583; ++f) line += "1234.5,";
  std::string rest;
  for (int32_t f = 584; f <= n; ++f) rest += f == n ? "1234.5" : "1234.5,";
  EXPECT_EQ(out, line + "\n" + rest + "\n");
  EXPECT_TRUE(kvtest::stored(2, "Long record written to .kvp file written over multiple lines"));
}

TEST_F(LabelFiles, ListLineOfAnAlphanumericList) {
  const std::string name = "a field name longer than twenty";
  // The name is cut to 20 characters. Of the labels only the first and last appear, A
  // right-justified and C left-justified in 16 columns, and B is left out.
  dispfll(name, list(2), pass_.labels(), facode::lablength, facode::maxfll, reord::fllkey, 3);
  EXPECT_EQ(capture_.take(units::kListing),
            "a field name longer " + I(3, 8) + I(3, 8) + " " + std::string(15, ' ') + "A C" + std::string(15, ' ') +
                "\n");
}

TEST(ModelTerm, NamesByFactorAndByEquationOrder) {
  facode::nfact = 4;
  workin::nfactp = 2;
  alphacommon::factor(3) = "a third field with a name of thirty";
  alphacommon::factor(4) = "mu";
  // Equation order differs from field order here: term 1 is field 4 and term 2 is field 3, so a
  // mix-up of the two numberings would show.
  workin::neword(1) = 4;
  workin::neword(2) = 3;
  EXPECT_EQ(modelterm(0), "ModelTerm?" + std::string(14, ' '));
  // A negative argument names the field directly, -3 being field 3, while a positive one goes
  // through neword. Names are cut or padded to 24 characters.
  EXPECT_EQ(modelterm(-3), "a third field with a nam");
  EXPECT_EQ(modelterm(1), "mu" + std::string(22, ' '));
  EXPECT_EQ(modelterm(2), "a third field with a nam");
  // Term 3 exceeds nfactp = 2, and field 5 below exceeds nfact = 4. Both give the placeholder, as
  // 0 does.
  EXPECT_EQ(modelterm(3), "ModelTerm?" + std::string(14, ' '));
  EXPECT_EQ(modelterm(-5), "ModelTerm?" + std::string(14, ' '));
  // The counts are global, so they are set back to zero for the tests that run after this one.
  facode::nfact = 0;
  workin::nfactp = 0;
}

}  // namespace
