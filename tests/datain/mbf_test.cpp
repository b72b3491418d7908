// MBF covariate tables, family maps and the matching of stored records to
// table rows.  Every file is written here with known values (the binary ones
// byte by byte, with their 4-byte frames); expected tables are worked by
// hand from those values.
#include "datain/mbf.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "foundation/blocks/alphacommon.h"
#include "foundation/blocks/facode.h"
#include "foundation/blocks/reord.h"
#include "foundation/blocks/workdp.h"
#include "foundation/blocks/workin.h"
#include "foundation/ffmt.h"
#include "foundation/kvconst.h"
#include "foundation/units.h"
#include "foundation/workspace.h"
#include "jobparse/qualfiles.h"
#include "support/capture.h"
#include "support/datapass.h"
#include "support/workfolder.h"

namespace {

namespace units = kv::units;
constexpr double M = kv::kMissing;
constexpr int32_t kStream = 14;
// Sized in doubles. The integer view over the same memory has 2 * kArea = 8000 positions of 32
// bits.
constexpr int64_t kArea = 4000;
// No table written by these tests holds -7, so a word that still has this value was not stored
// into.
constexpr double kSentinel = -7.0;

bool has(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

void write_text(const std::string& name, const std::string& text) { std::ofstream(name) << text; }

// One framed record of an unformatted file: its length in bytes before and
// after the values, little-endian.
template <class T>
void write_binary(const std::string& name, const std::vector<std::vector<T>>& records) {
  std::ofstream out(name, std::ios::binary);
  for (const auto& r : records) {
    // The frame counts bytes, not values: three floats give 12 and three doubles give 24.
    const int32_t len = static_cast<int32_t>(r.size() * sizeof(T));
    out.write(reinterpret_cast<const char*>(&len), 4);
    out.write(reinterpret_cast<const char*>(r.data()), len);
    out.write(reinterpret_cast<const char*>(&len), 4);
  }
}

// The data-file line as the reader hands it over: qualifier and term
// blanked, the file name from column 15.
void set_line(const std::string& rest) {
  // Fourteen blanks stand for the columns already consumed, so rest begins at column 15.
  alphacommon::line = std::string(14, ' ') + rest;
  // One past the last character that is not blank; an empty rest gives 1.
  facode::actuallineln = alphacommon::line.len_trim() + 1;
}

// What one call of getmbf leaves behind. The area starts full of the sentinel, so a test can tell
// a refused read from one that stored part of a table.
struct Read {
  int32_t status = -1;
  int32_t nux = 0, ncz = 0;
  // inter[0] goes in as -24 and comes back as the kind of table: still -24 for a dense one, -34
  // after !SPARSE and -35 after !FAC. inter[3] carries the declared k in and the width found out.
  int32_t inter[4] = {-24, 0, 0, 0};
  std::vector<double> area = std::vector<double>(kArea, kSentinel);
  std::string listing;
  std::vector<kvtest::StoredMessage> stored;  // severity 1 Note .. 4 Error

  // Severity 0 matches a message of whatever severity; the text must be equal as a whole, not just
  // contained.
  bool has_stored(int32_t severity, const std::string& text) const {
    for (const auto& m : stored)
      if ((severity == 0 || m.severity == severity) && m.text == text) return true;
    return false;
  }
  // The sorted keys fill the first nux words, ahead of the covariates.
  std::vector<double> keys() const { return {area.begin(), area.begin() + nux}; }
  // Covariate j of rows 1..n.
  std::vector<double> column(int32_t j) const {
    // Dense tables lie column by column with the keys as column 0. With nux = 3, covariate 1 is
    // words 3 to 5 and covariate 2 is words 6 to 8, counted from 0. A sparse table does not have
    // this shape.
    return {area.begin() + j * nux, area.begin() + (j + 1) * nux};
  }
  bool untouched() const {
    for (double v : area)
      if (v != kSentinel) return false;
    return true;
  }
};

// Runs one read from a fresh area and gathers the status, counts, listing and messages. k = 0
// leaves the width undeclared, so getmbf has to take it from the file. The default room is 4000 /
// 4 = 1000.
Read read_mbf(const std::string& line, int32_t k, int64_t room = kArea / 4) {
  // The capture has to be in place before the call, since the listing is taken from it afterwards.
  kvtest::Capture capture{units::kListing};
  Read r;
  r.inter[3] = k;
  set_line(line);
  const kv::Text<48> name("mbf(x,2)");
  // The real and integer views overlay the same words, which lets a sparse table keep its 32-bit
  // column numbers behind its doubles.
  r.status = getmbf(kv::RealView(r.area.data(), kArea), kv::IntView(reinterpret_cast<int32_t*>(r.area.data()), 2 * kArea),
                    room, name, kv::IntView(r.inter, 4), alphacommon::line, r.ncz, r.nux, kv::RealView(), 0, kStream, M);
  r.listing = capture.take(units::kListing);
  r.stored = kvtest::stored_messages();
  return r;
}

// GoogleTest builds a new fixture for each test, so the folder is made anew and files do not carry
// over from one test to the next.
class Mbf : public ::testing::Test {
 protected:
  kvtest::WorkFolder folder_{"kavrel-mbf"};
};

// The three rows of the worked example, in file order 1, 3, 2.
const std::string kRows = "1 0.5 0.7\n3 0.1 0.2\n2 0.3 0.4\n";

TEST_F(Mbf, DenseTextForms) {
  struct Case {
    const char* what;
    std::string text;
    std::string quals;
    int32_t k;
    std::vector<double> keys, col1, col2;
  };
  // Rows come back in key order, not file order: the file's 1, 3, 2 becomes 1, 2, 3, so the row "3
  // 0.1 0.2" supplies the last element of c1 and c2.
  const std::vector<double> k123{1, 2, 3}, c1{0.5, 0.3, 0.1}, c2{0.7, 0.4, 0.2};
  // The expected values show which rule acts. Under !NOKEY the keys are row numbers, so nothing
  // moves and column 1 stays 0.5, 0.1, 0.3. With key 5 given twice, its row (1, 2) is kept, (7, 8)
  // goes, and sorting puts key 4 first. The recode 9=0;-1=0 turns the first covariate into zeros
  // but leaves the keys 9 and -1 alone. M is compared with ==, so the missing value has to be an
  // ordinary number, not a NaN.
  const std::vector<Case> cases{
      {"declared k", kRows, "", 2, k123, c1, c2},
      {"k from the first line", kRows, "", 0, k123, c1, c2},
      {"commas and tabs", "1,0.5\t0.7\n3 0.1,0.2\n\n2\t0.3 0.4\n", "", 2, k123, c1, c2},
      {"!SKIP 2", "title\nunits\n" + kRows, "!SKIP 2", 2, k123, c1, c2},
      {"!KEY 2: covariates from field 3", "9 1 0.5 0.7\n9 3 0.1 0.2\n9 2 0.3 0.4\n", "!KEY 2", 2, k123, c1, c2},
      {"!RF 2: two fields after the key", "1 9 0.5 0.7\n3 9 0.1 0.2\n2 9 0.3 0.4\n", "!RF 2", 2, k123, c1, c2},
      {"!F 3", "1 9 0.5 0.7\n3 9 0.1 0.2\n2 9 0.3 0.4\n", "!F 3", 0, k123, c1, c2},
      {"!NOKEY: rows keyed in file order", "0.5 0.7\n0.1 0.2\n0.3 0.4\n", "!NOKEY", 2, k123, {0.5, 0.1, 0.3},
       {0.7, 0.2, 0.4}},
      {"duplicate key: the first row stays", "5 1 2\n4 3 4\n5 7 8\n", "", 2, {4, 5}, {3, 1}, {4, 2}},
      {"numeric recode: covariates only", "9 9 1\n-1 -1 2\n", "!RECODE 9=0;-1=0", 2, {-1, 9}, {0, 0}, {2, 1}},
      {"alphanumeric recode before numbers", "1 A B\n2 B A\n", "!RECODE A=1;B=2", 2, {1, 2}, {1, 2}, {2, 1}},
      {"missing covariates stay missing", "1 NA 0.5\n2 0.3 *\n", "", 2, {1, 2}, {M, 0.3}, {0.5, M}},
  };
  for (const Case& c : cases) {
    write_text("t.txt", c.text);
    const Read r = read_mbf("t.txt   " + c.quals, c.k);
    // An ASSERT, because keys() and column() slice by nux, which means nothing after a failed
    // read.
    ASSERT_EQ(r.status, 0) << c.what << "\n" << r.listing;
    EXPECT_EQ(r.keys(), c.keys) << c.what;
    EXPECT_EQ(r.column(1), c.col1) << c.what;
    EXPECT_EQ(r.column(2), c.col2) << c.what;
    EXPECT_EQ(r.ncz, 2) << c.what;
    // The cases with k = 0 also end with 2 here, so the width found in the file is handed back to
    // the caller.
    EXPECT_EQ(r.inter[3], 2) << c.what;
    EXPECT_EQ(r.inter[0], -24) << c.what;
    // The name t.txt fills columns 15 to 19. Blanks from column 20 on show that the qualifiers
    // were consumed and will not be parsed again.
    EXPECT_TRUE(alphacommon::line.sub(20, 4096).find_first_not_of(' ') == std::string_view::npos) << c.what;
  }
}

// Six lines are read but five rows are kept, because key 5 occurs twice. The listing counts lines
// as read, while nux counts the rows left after the duplicate is dropped.
TEST_F(Mbf, ListingOfTheTable) {
  write_text("t.txt", kRows + "4 NA 0.9\n5 1 1\n5 2 2\n");
  const Read r = read_mbf("t.txt", 2);
  ASSERT_EQ(r.status, 0);
  EXPECT_TRUE(has(r.listing, " First MBF line begins:        1.000       0.500       0.700\n")) << r.listing;
  // The final line shown is the last one in the file, here the very duplicate that is then
  // dropped.
  EXPECT_TRUE(has(r.listing, " Final MBF line begins:        5.000       2.000       2.000\n")) << r.listing;
  // The 2 counts covariates without the key, and the 6 includes the duplicate.
  EXPECT_TRUE(has(r.listing, " MBF factor mbf(x,2)    6 of    2 fields\n")) << r.listing;
  EXPECT_TRUE(has(r.listing, " Notice: The 1 missing values in mbf(x,2) which will be treated as ZEROs\n"));
  EXPECT_TRUE(has(r.listing, "Error: Duplicated data in MBF file dropped KEY:")) << r.listing;
  EXPECT_EQ(r.nux, 5);
}

// A failed read returns 1, says why, and leaves the area as it was.
TEST_F(Mbf, FailedReadsKeepNoTable) {
  struct Case {
    const char* what;
    std::string text;
    std::string quals;
    int32_t k;
    std::vector<std::string> lines;  // listing lines expected
    const char* stored;              // stored message expected ("" none)
  };
  // The line is 4102 characters long. With k = 0 its fields would have to be counted, and that is
  // where the length is refused.
  std::string long_line = "1 " + std::string(4100, '2') + "\n";
  std::string many;
  // Forty rows of two fields are refused at a room of 1000, where ListingOfTheTable reads six rows
  // of three fields with the same room.
  for (int i = 1; i <= 40; ++i) many += std::to_string(i) + " 1\n";
  // An empty list of lines together with an empty stored text means that only the status, the
  // untouched area and the closed stream are checked. In the recode case AB has two characters and
  // 1 has one, so the strings cannot replace each other in place. In "1 abc 2" the whole word abc
  // counts as one invalid item.
  const std::vector<Case> cases{
      {"missing key on row 4", "1 1\n2 2\n3 3\nNA 4\n5 5\n", "", 1,
       {" Error: Missing value not permitted in KEY field.", "        Record 5: NA 4"}, ""},
      {"letters in a covariate", "1 2\nx 3\n", "", 1, {}, "Failed to read MBF file line x 3"},
      {"line shorter than its fields", "1 2 3\n4 5\n", "", 2, {}, "Failed to read MBF file line 4 5"},
      {"recode of unequal lengths", kRows, "!RECODE AB=1", 2,
       {" Error in alpha !MBF !RECODE string: AB=1;", "           NEW string must be same length as OLD string"},
       ""},
      {"recode without its list", kRows, "!RECODE", 2, {}, ""},
      {"invalid first line of undeclared width", "1 abc 2\n", "", 0,
       {" Error: Failed to properly read first data line in MBF file.",
        "        There were 0 missing values and 1 characters which INVALID in", " 1 abc 2"},
       ""},
      {"first line too long", long_line, "", 0,
       {" Failed to read MBF input file; line [1 222222222222222222 ...] is too long", "        Convert file to BINARY."},
       "Failed to read MBF input"},
      {"more values than one part in 128 of the room", many, "", 1, {}, ""},
      {"no file", "", "", 2, {}, ""},
  };
  for (const Case& c : cases) {
    // Earlier cases leave f.txt behind, so the case without a file needs a name that is not
    // written at all.
    std::string name = "f.txt";
    if (std::string(c.what) == "no file")
      name = "absent.txt";
    else
      write_text(name, c.text);
    const Read r = read_mbf(name + "   " + c.quals, c.k, 1000);
    EXPECT_EQ(r.status, 1) << c.what;
    // The full area is compared, so even a partly stored table would show up here.
    EXPECT_TRUE(r.untouched()) << c.what;
    for (const std::string& l : c.lines) EXPECT_TRUE(has(r.listing, l + "\n")) << c.what << "\n" << r.listing;
    if (*c.stored) {
      EXPECT_TRUE(r.has_stored(0, c.stored)) << c.what;
    }
    // The next case reads through the same stream number, so a refusal has to close it too.
    EXPECT_FALSE(units::is_open(kStream)) << c.what;
  }
}

// With !FAC the file gives a key and one level per row, so the width becomes 1 even though k was
// 0. Here ncz is 6 rather than the covariate count: the levels are 1 to 6 in mixed order, so their
// highest value and their number agree.
TEST_F(Mbf, FactorForm) {
  write_text("f.txt", "10 3\n11 6\n12 1\n13 2\n14 5\n15 4\n");
  const Read r = read_mbf("f.txt   !FAC", 0);
  ASSERT_EQ(r.status, 0) << r.listing;
  EXPECT_EQ(r.inter[0], -35);
  EXPECT_EQ(r.inter[3], 1);
  EXPECT_EQ(r.ncz, 6);
  EXPECT_EQ(r.keys(), (std::vector<double>{10, 11, 12, 13, 14, 15}));
  EXPECT_EQ(r.column(1), (std::vector<double>{3, 6, 1, 2, 5, 4}));
}

// Values exact in single precision, so both binary kinds give the text's table.
TEST_F(Mbf, BinaryTablesMatchTheText) {
  const std::vector<std::vector<double>> rows{{1, 0.5, 0.75}, {3, 0.125, 0.25}, {2, 1.5, -2}};
  std::string text;
  std::vector<std::vector<float>> singles;
  for (const auto& row : rows) {
    // std::to_string writes six decimals, enough to give these values exactly; 0.125 becomes
    // 0.125000.
    text += std::to_string(row[0]) + " " + std::to_string(row[1]) + " " + std::to_string(row[2]) + "\n";
    singles.emplace_back(row.begin(), row.end());
  }
  write_text("t.txt", text);
  write_binary("t.bin", singles);
  write_binary("t.dbl", rows);
  const Read want = read_mbf("t.txt", 2);
  ASSERT_EQ(want.status, 0);
  EXPECT_EQ(want.keys(), (std::vector<double>{1, 2, 3}));
  // Both widths are tried: k = 2 declared, and k = 0, where the three values of the first record
  // must yield two covariates.
  for (const auto& [file, note] : {std::pair{"t.bin", "t.bin assumed SP binary"}, {"t.dbl", "t.dbl assumed DP binary"}}) {
    for (int32_t k : {2, 0}) {
      const Read r = read_mbf(file, k);
      ASSERT_EQ(r.status, 0) << file << r.listing;
      // Nine words are the whole table: three rows of one key and two covariates. Equality is
      // exact, without a tolerance.
      EXPECT_EQ(std::vector<double>(r.area.begin(), r.area.begin() + 9),
                std::vector<double>(want.area.begin(), want.area.begin() + 9))
          << file;
      EXPECT_TRUE(r.has_stored(1, note)) << file;
    }
  }

  // A record shorter than the fields needed, and a first record of more than
  // 50000 values, fail the read.
  write_binary("short.dbl", std::vector<std::vector<double>>{{1, 0.5, 0.75}, {3, 0.125}});
  // The first record frames 24 bytes and the second only 16, which is two doubles where a key and
  // two covariates are needed. The good first record must not remain in the area.
  Read r = read_mbf("short.dbl", 2);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.untouched());
  EXPECT_TRUE(has(r.listing, " Error: MBF file record holds 2 values; 3 are needed")) << r.listing;
  // One value over the limit. With k = 0 the width can come only from this record.
  write_binary("wide.bin", std::vector<std::vector<float>>{std::vector<float>(50001, 1.0f)});
  r = read_mbf("wide.bin", 0);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.has_stored(3, "Failed to read MBF input: too many fields (max 50000)"));
}

// Row 7 has cells in columns 1 and 3, row 8 has none and row 9 has one in column 2. A row without
// cells is still kept with its key, so nux is 3. ncz is the declared width 3, not a count of
// cells.
TEST_F(Mbf, SparseLayoutWordByWord) {
  write_text("s.txt", "7 1 0.5 3 2.0\n8\n9 2 1.5\n");
  Read r = read_mbf("s.txt   !SPARSE", 3);
  ASSERT_EQ(r.status, 0) << r.listing;
  EXPECT_EQ(r.inter[0], -34);
  EXPECT_EQ(r.nux, 3);
  EXPECT_EQ(r.ncz, 3);
  // n = 3 rows, C = 3 cells: H = 2n + 2C + 2 = 14.
  EXPECT_EQ(std::vector<double>(r.area.begin(), r.area.begin() + 7), (std::vector<double>{7, 8, 9, 14, 0.5, 2.0, 1.5}));
  // The 32-bit view of the same area. H = 14 is the number of 32-bit halves filled by the seven
  // words before it: three keys, H itself and three values. The integers therefore begin right
  // behind the last value, at iv[14].
  const int32_t* iv = reinterpret_cast<const int32_t*>(r.area.data());
  // Row bounds at 32-bit positions H + 1 .. H + n + 1: the word before each
  // row's first cell (row 2 has none), then n + 1 + C.
  EXPECT_EQ(std::vector<int32_t>(iv + 14, iv + 18), (std::vector<int32_t>{4, 6, 6, 7}));
  // Column numbers of the cells in words 5, 6, 7 at positions H + w.
  EXPECT_EQ(std::vector<int32_t>(iv + 18, iv + 21), (std::vector<int32_t>{1, 3, 2}));
  SparseLayout l{3, 3};
  // In integers, 42 / 4 is 10, so the size is 11 words. The last position used is 14 + 4 + 3 = 21,
  // which is ten and a half words, and the added 1 covers the half.
  EXPECT_EQ(l.words(), 1 + 3 * 14 / 4);

  struct Case {
    const char* what;
    const char* text;
    const char* second;
  };
  // A repeated key is an error here, although a dense table drops the second row and goes on.
  // Sparse rows must come with rising keys, and the columns within a row must rise too and stay
  // within 1 to k.
  const std::vector<Case> bad{
      {"key not above the one before", "7 1 0.5\n7 2 1.0\n", "       Key Values and cell values must be order     7.0     7.0"},
      {"column above k", "7 4 0.5\n", "        Column number    4 exceeds declared size (    3) in row    1 (Key value      7.00)"},
      {"column below 1", "7 0 0.5\n", "        Column number    0 is below 1 in row    1 (Key value      7.00)"},
      {"value without its column", "7 1 0.5 3\n", "        Column number without its value in row    1 (Key value      7.00)"},
      {"columns out of order", "7 3 0.5 1 1.0\n", "       Key Values and cell values must be order     7.0     3.0     1.0"},
  };
  for (const Case& c : bad) {
    write_text("s.txt", c.text);
    r = read_mbf("s.txt   !SPARSE", 3);
    EXPECT_EQ(r.status, 1) << c.what;
    EXPECT_TRUE(r.untouched()) << c.what;
    // The two lines are matched as one string, so the detail must directly follow the general
    // message.
    EXPECT_TRUE(has(r.listing, " Error parsing !MBF !SPARSE input.\n" + std::string(c.second) + "\n"))
        << c.what << "\n" << r.listing;
  }
}

// The qualifier end to end: the term declared, the table read into the
// workspace above the mark, the mark moved past it.
TEST_F(Mbf, QualifierReadsThroughTheReader) {
  // The qualifier calls its reader through this pointer, so it is set before the call and cleared
  // at the end for the tests that follow.
  qualfiles::mbf_reader = &getmbf;
  // One declared factor x with a single level, so that mbf(x,2) refers to a known term.
  facode::nfact = 1;
  alphacommon::factor(1) = "x";
  facode::nlev(1) = 1;
  facode::flevel(1) = 1;
  workin::ncspln = 0;
  workin::kzbkey.fill(0);
  // Ten words count as taken, so the table must start at ws[10].
  workdp::kyxz = 10;
  workin::lubdat = kStream;
  write_text("m.txt", "1 1 0.5 2 0.7\n2 1 0.3\n3 2 0.2\n");
  std::vector<double> ws(kArea, 0.0);
  // The full line this time: unlike set_line, it leaves the qualifier and the term for
  // qualfiles::mbf to take off.
  alphacommon::line = "!MBF mbf(x,2) m.txt !SPARSE";
  facode::actuallineln = alphacommon::line.len_trim() + 1;
  kvtest::Capture capture;
  ASSERT_EQ(qualfiles::mbf(kv::RealView(ws.data(), kArea), kv::IntView(reinterpret_cast<int32_t*>(ws.data()), 2 * kArea),
                           kArea),
            0)
      << capture.take();
  // Read after the call, so t is the term that the qualifier added.
  const int32_t t = facode::nfact;
  EXPECT_EQ(facode::inter(1, t), -34);
  EXPECT_EQ(facode::flevel(t), -34);
  // Keys 1, 2, 3 and H = 2 * 3 + 2 * 4 + 2 = 16: the mark moves 1 + 12.
  EXPECT_EQ(std::vector<double>(ws.begin() + 10, ws.begin() + 14), (std::vector<double>{1, 2, 3, 16}));
  EXPECT_EQ(workdp::kyxz, 10 + 13);
  // 10 is the mark before the read, the words ahead of the keys. The next entry is 10 + 3 keys =
  // 13, the words ahead of H.
  EXPECT_EQ(workin::kzbkey(1), 10);
  EXPECT_EQ(workin::kzbkey(2), 13);
  qualfiles::mbf_reader = nullptr;
}

TEST_F(Mbf, FamilyCodes) {
  // The last element, 2, is how many numbers make up one read.
  int32_t inter[4] = {-33, 0, 0, 2};
  std::vector<int32_t> codes(10, 0);
  int32_t ncz = 0, nux = 0;
  // The third pair is split over two lines, 3 and then 1, so pairs are formed from the stream of
  // numbers and not line by line.
  write_text("fam.txt", "header\n1 3\n2 3\n3\n1\n");
  set_line("fam.txt   !SKIP 1");
  ASSERT_EQ(getfam(kv::IntView(codes.data(), 10), kv::IntView(inter, 4), alphacommon::line, ncz, nux, kStream), 0);
  // Two numbers a read, the second the code: (1 3), (2 3), (3 1).
  EXPECT_EQ(nux, 3);
  EXPECT_EQ(ncz, 3);
  EXPECT_EQ(std::vector<int32_t>(codes.begin(), codes.begin() + 3), (std::vector<int32_t>{3, 3, 1}));
  // The !SKIP is consumed along with its number, which is why the line is set again before the
  // next call.
  EXPECT_EQ(alphacommon::line.trimmed(), "fam.txt");

  // More codes than the room: refused.
  set_line("fam.txt   !SKIP 1");
  kvtest::Capture store;
  // The view has room for two codes and the file holds three.
  EXPECT_EQ(getfam(kv::IntView(codes.data(), 2), kv::IntView(inter, 4), alphacommon::line, ncz, nux, kStream), 1);
  EXPECT_TRUE(kvtest::stored(0, "FAM data too large. Increase workspace"));
  EXPECT_FALSE(units::is_open(kStream));
  // A code that is not a number: refused.
  write_text("bad.txt", "1 3\n2 x\n");
  set_line("bad.txt");
  EXPECT_EQ(getfam(kv::IntView(codes.data(), 10), kv::IntView(inter, 4), alphacommon::line, ncz, nux, kStream), 1);
  // A line without a file name is refused as well.
  set_line("");
  EXPECT_EQ(getfam(kv::IntView(codes.data(), 10), kv::IntView(inter, 4), alphacommon::line, ncz, nux, kStream), 1);
}

// Matching stored records to the keys 1, 2, 3, 5 through the record store.
class Matching : public Mbf {
 protected:
  // Stores one record per key value (field 1) and matches them.
  std::vector<int32_t> match(const std::string& data, bool nearest, int32_t& unmatched, std::string& listing) {
    kvtest::DataPass pass;
    const auto r = pass.run("key\n", "data.txt", data);
    EXPECT_EQ(r.definitions, 0) << r.listing;
    const int32_t n = static_cast<int32_t>(r.records.size());
    // Neither a row number nor 0 can be -9, so a record that the matching passed over would stand
    // out.
    std::vector<int32_t> list(static_cast<size_t>(n), -9);
    std::vector<double> buffer(static_cast<size_t>(reord::lbin));
    kv::RealView x = pass.workspace();
    // Opened after the data pass, so the listing holds only what the matching prints.
    kvtest::Capture capture;
    (nearest ? sbfzed : mbfzed)(kv::RealView(buffer.data(), reord::lbin), 1, kv::IntView(list.data(), n),
                                kv::workspace::int_overlay(x), n, kv::RealView(keys_.data(), 4), 4, M, x, unmatched);
    listing = capture.take();
    return list;
  }
  // In ascending order, as the search and the choice of the nearest key require.
  std::vector<double> keys_{1, 2, 3, 5};
};

TEST_F(Matching, ExactAndNearestKeys) {
  int32_t unmatched = -1;
  std::string listing;
  // Records: 2.00000005, 2.001, NA, 5, 0.2, 9, 4.1 (visited last to first).
  const std::string data = "2.00000005\n2.001\nNA\n5\n0.2\n9\n4.1\n";
  auto list = match(data, false, unmatched, listing);
  // The list runs from the last record to the first: element 0 is record 7 (4.1) and element 6 is
  // record 1. 2.00000005 is close enough to count as key 2, while 2.001 is not.
  EXPECT_EQ(list, (std::vector<int32_t>{0, 0, 0, 4, 0, 0, 2}));
  // The four are 2.001, 0.2, 9 and 4.1. The missing value gets row 0 but is not counted.
  EXPECT_EQ(unmatched, 4);
  // 2.001 stops going down at row 3, between keys 3 and 2.
  EXPECT_TRUE(has(listing, " Unmatched MBF data value  2.0010     in data record      2\n" + std::string(10, ' ') +
                               "   3  3.0000      2.0000    \n"))
      << listing;
  EXPECT_TRUE(has(listing, " Unmatched MBF data value  4.1000     in data record      7\n")) << listing;

  list = match(data, true, unmatched, listing);
  // 4.1 between 3 and 5 goes to 5 (row 4), 9 above the last to row 4, 0.2
  // below the first to row 1, 2.001 to 2 (row 2); the missing key stays 0.
  EXPECT_EQ(list, (std::vector<int32_t>{4, 4, 1, 4, 0, 2, 2}));
  // Unchanged: a record placed at its nearest key still counts as unmatched.
  EXPECT_EQ(unmatched, 4);
}

TEST_F(Matching, ListsTheFirst49MetFromTheEnd) {
  std::string data;
  for (int i = 1; i <= 60; ++i) data += "7\n";
  // Record 61 matches key 3. It is met first and lands at the front of the list, but takes up none
  // of the 49 listed lines.
  data += "3\n";
  int32_t unmatched = 0;
  std::string listing;
  const auto list = match(data, false, unmatched, listing);
  EXPECT_EQ(unmatched, 60);
  EXPECT_EQ(list.front(), 3);
  // Records 60 down to 12 are listed, record 11 and before are not.
  for (int rec : {60, 12})
    EXPECT_TRUE(has(listing, " in data record" + kv::ffmt::I(rec, 7) + "\n")) << rec;
  EXPECT_FALSE(has(listing, " in data record" + kv::ffmt::I(11, 7) + "\n"));
}

}  // namespace
