// The field definitions read from job files written here, through the
// job-line reader, as the job driver hands them over: names and columns,
// kinds, level lists and their keys, skip counts, labels, the data-file line,
// refusals, and field look-up by name or number.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "datain/fields.h"
#include "datain/levellists.h"
#include "jobparse/gtline.h"
#include "jobparse/reader_state.h"
#include "foundation/blocks/alphacommon.h"
#include "foundation/blocks/facode.h"
#include "foundation/blocks/reord.h"
#include "foundation/blocks/smllcm.h"
#include "foundation/blocks/workch.h"
#include "foundation/blocks/workin.h"
#include "foundation/blocks/zkvxer.h"
#include "foundation/records.h"
#include "foundation/units.h"

namespace {

namespace fs = std::filesystem;
namespace units = kv::units;

constexpr int64_t kLenx = 200000;  // workspace words; libfll starts at lenx - 1

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

struct Outcome {
  int32_t status = -1;
  bool pedigree = false;
  std::string listing;
  std::string screen;
};

class Fields : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = (fs::temp_directory_path() / "kavrel-fields-XXXXXX").string();
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    dir_ = templ;
    old_ = fs::current_path();
    fs::current_path(dir_);
    ws_.assign(16, 0.0);
  }
  void TearDown() override {
    units::close_all(false);
    units::detach_memory(units::kScreen);
    units::detach_memory(units::kListing);
    fs::current_path(old_);
    fs::remove_all(dir_);
  }

  static void write(const std::string& name, const std::string& text) {
    if (fs::path(name).has_parent_path()) fs::create_directories(fs::path(name).parent_path());
    std::ofstream(name, std::ios::binary) << text;
  }

  // The lines after the title, as the job driver hands them to the reader:
  // the first of them already read.
  Outcome read_fields(const std::string& lines) {
    write("fields.kv", lines);
    drivertest::reset_reader_state();
    units::OpenOptions opts;
    opts.status = units::Status::old;
    EXPECT_EQ(units::open(units::kJob, "fields.kv", opts), 0);
    workin::infile = units::kJob;
    workin::lubdat = units::kData;
    workin::brief = 0;
    reord::libfll = kLenx - 1;
    facode::maxfll = 0;
    int32_t stream = units::kJob;
    EXPECT_EQ(gtline(stream), 0);
    Outcome o;
    int32_t nan = 1;
    o.status = aidtin(o.pedigree, kv::RealView(ws_.data(), static_cast<int64_t>(ws_.size())), nan,
                      workin::ivals.view());
    o.listing = units::take_memory(units::kListing);
    o.screen = units::take_memory(units::kScreen);
    return o;
  }

  static bool stored(int32_t severity, const std::string& text) {
    for (int i = 1; i <= 20 && zkvxer::sever(i) != 0; ++i)
      if (zkvxer::sever(i) == severity && zkvxer::errstr(i).trimmed() == text) return true;
    return false;
  }

  static kv::ListKey key(int32_t k) { return kv::ListKey(reord::fllkey, k); }

  // The label table as the job driver makes it, loaded by initfll.
  std::vector<char> load_labels(int32_t maxfll) {
    facode::maxfll = maxfll;
    std::vector<char> table(static_cast<size_t>(maxfll * facode::lablength), ' ');
    initfll(table, facode::lablength, maxfll, reord::nfll, reord::fllkey, workin::lubdat);
    return table;
  }
  static std::string slot(const std::vector<char>& t, int64_t s) {
    return std::string(kv::rtrim(levellists::slot(t, facode::lablength, s)));
  }

  fs::path dir_, old_;
  std::vector<double> ws_;
};

// Every name on the lines: its first column, column count and size, and the
// kind of its first column.
struct FieldFacts {
  const char* name;
  int32_t column;
  int32_t nlev;
  int32_t flevel;
  int32_t kind;
};

TEST_F(Fields, NamesColumnsSizesAndKinds) {
  write("data.txt", "1 2 3\n");
  struct Case {
    const char* lines;
    std::vector<FieldFacts> fields;
    int32_t lbin;
  };
  const Case cases[] = {
      // A qualifier after the last name of a line applies to it alone.
      {"a b c !A\ndata.txt\n", {{"a", 1, 1, 1, 0}, {"b", 2, 1, 1, 0}, {"c", 3, 1, 2, 1}}, 3},
      {"x !G 3\ny\ndata.txt\n", {{"x", 1, 3, 3, 0}, {"y", 4, 1, 1, 0}}, 4},
      {"x !G 3 4\ndata.txt\n", {{"x", 1, 3, 12, 0}}, 3},
      {"x !G 3 *\ndata.txt\n", {{"x", 1, 3, 6, 0}}, 3},
      {"x 30 !A\ndata.txt\n", {{"x", 1, 1, 30, 1}}, 1},
      {"block *\nsire -1\nday !DATE\nmonth !MDY\nhour !TIME\nMu\ndata.txt\n",
       {{"block", 1, 1, 2, 0}, {"sire", 2, 1, -1, -1}, {"day", 3, 1, 1, -2}, {"month", 4, 1, 1, -3},
        {"hour", 5, 1, 1, -2}, {"Mu", 6, 1, 1, 0}},
       6},
      // A target column: the kind qualifier that follows works on field x.
      {"x\ny !V x !DATE\ndata.txt\n", {{"x", 1, 1, 1, -2}, {"y", 2, 1, 1, 0}}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines);
    const Outcome o = read_fields(c.lines);
    ASSERT_EQ(o.status, 0) << o.listing << workch::errtxt.trimmed();
    ASSERT_EQ(facode::nfact, static_cast<int32_t>(c.fields.size()));
    for (size_t t = 1; t <= c.fields.size(); ++t) {
      const FieldFacts& f = c.fields[t - 1];
      EXPECT_EQ(alphacommon::factor(t).trimmed(), f.name);
      EXPECT_EQ(smllcm::rlevel(t), f.column) << f.name;
      EXPECT_EQ(facode::nlev(t), f.nlev) << f.name;
      EXPECT_EQ(facode::flevel(t), f.flevel) << f.name;
      EXPECT_EQ(facode::trbase(f.column), f.kind) << f.name;
    }
    EXPECT_EQ(reord::lbin, c.lbin);
    EXPECT_EQ(workin::lread, c.lbin);
    EXPECT_EQ(alphacommon::line.trimmed(), "data.txt");
  }
}

TEST_F(Fields, LevelListKeysAndTheirRoom) {
  write("data.txt", "");
  // !A without a count: room for 5 labels and the end mark, size 2.
  Outcome o = read_fields("x !A\ny 30 !A\ndata.txt\n");
  ASSERT_EQ(o.status, 0);
  EXPECT_EQ(reord::nfll, 2);
  EXPECT_EQ(facode::flevel(1), 2);
  EXPECT_EQ(key(1).first(), 0);
  EXPECT_EQ(key(2).first(), 6);
  EXPECT_EQ(facode::labfll, 6 + 31);
  EXPECT_EQ(key(1).count(), 0);
  EXPECT_EQ(key(1).sort(), -1);
  EXPECT_EQ(key(2).column(), 2);
  EXPECT_EQ(reord::reordl, -1);

  // Integer lists lie below libfll in the order made, the later one lower.
  o = read_fields("p !I 10\nq !I 20\ndata.txt\n");
  ASSERT_EQ(o.status, 0);
  EXPECT_EQ(key(1).first(), kLenx - 1 - 11);
  EXPECT_EQ(key(2).first(), kLenx - 1 - 11 - 21);
  EXPECT_EQ(reord::libfll, key(2).first());
  EXPECT_EQ(facode::labfll, 0);

  // A shared list takes the kind of the matched field; a prefix matching two
  // names takes the first with a Notice, an exact name wins silently.
  o = read_fields("abc !A\nabd !A\nz !AS ab\ndata.txt\n");
  ASSERT_EQ(o.status, 0);
  EXPECT_EQ(facode::trbase(3), 1);
  EXPECT_EQ(facode::flevel(3), 2);
  EXPECT_TRUE(contains(o.listing, " Notice: Ambiguous argument in !AS ab taken as abc, not abd\n")) << o.listing;
  o = read_fields("abd !A\nab !A\nz !AS ab\ndata.txt\n");
  ASSERT_EQ(o.status, 0);
  EXPECT_EQ(facode::trbase(3), 2);
  EXPECT_FALSE(contains(o.listing, "Ambiguous"));

  // Sorting marks: the current list, and with A the lists made later.
  o = read_fields("x !A !SORT\ny !A\ndata.txt\n");
  EXPECT_EQ(reord::reordl, 1);
  EXPECT_EQ(key(1).sort(), 0);
  EXPECT_EQ(key(2).sort(), -1);
  o = read_fields("x !A !SORTA\ny !A\ndata.txt\n");
  EXPECT_EQ(key(1).sort(), 0);
  EXPECT_EQ(key(2).sort(), 1);
  o = read_fields("x !A !SORTA\ny !A !SORTO\nz !A\ndata.txt\n");
  EXPECT_EQ(key(2).sort(), -1);
  EXPECT_EQ(key(3).sort(), -1);
  EXPECT_EQ(reord::reordl, 1);
}

TEST_F(Fields, PedigreeSkipCountsAndPruning) {
  write("data.txt", "");
  Outcome o = read_fields("animal !P 5000\ndata.txt\n");
  ASSERT_EQ(o.status, 0);
  EXPECT_TRUE(o.pedigree);
  EXPECT_EQ(facode::flevel(1), -1);
  EXPECT_EQ(facode::trbase(1), -1);
  EXPECT_TRUE(stored(2, "Ignoring Size in Pedigree factor declaration: animal"));

  o = read_fields("sire -1\ndata.txt\n");
  EXPECT_TRUE(o.pedigree);
  EXPECT_EQ(facode::trbase(1), -1);

  o = read_fields("a\nb !SKIP\nc !SKIP -1\ndata.txt\n");
  ASSERT_EQ(o.status, 0);
  EXPECT_EQ(facode::rgmstr(1), 0);
  EXPECT_EQ(facode::rgmstr(2), 1);
  EXPECT_EQ(facode::rgmstr(3), -1);

  // A "!CSK" line: the next field takes the column and skips the items.
  o = read_fields("a\n!CSK 3\ny\ndata.txt\n");
  ASSERT_EQ(o.status, 0) << o.listing;
  EXPECT_EQ(facode::nfact, 2);
  EXPECT_EQ(alphacommon::factor(2).trimmed(), "y");
  EXPECT_EQ(smllcm::rlevel(2), 2);
  EXPECT_EQ(facode::rgmstr(2), 3);
  EXPECT_EQ(reord::lbin, 2);
  EXPECT_TRUE(contains(o.listing, " * Data fields 2:4 skipped\n")) << o.listing;

  // Thresholds: !PR on this field, !PRA for the fields after it, !PRO off.
  o = read_fields("a\nb !PRUNE\nc !PRUNEALL\nd\ne !PRUNEOFF\nf\ndata.txt\n");
  ASSERT_EQ(o.status, 0);
  const int32_t expected[] = {7500, 1, 1, 3, 7500, 7500};
  for (int32_t t = 1; t <= 6; ++t) EXPECT_EQ(workin::ivals(t), expected[t - 1]) << t;
}

TEST_F(Fields, JobLabelsAndLabelFiles) {
  write("data.txt", "");
  // Labels written in the job: a list of their own with numeric codes.
  Outcome o = read_fields("x !L A B C\ndata.txt\n");
  ASSERT_EQ(o.status, 0) << o.listing;
  EXPECT_EQ(facode::trbase(1), -1001);
  EXPECT_EQ(facode::flevel(1), 3);
  EXPECT_EQ(key(1).count(), 3);
  std::vector<char> table = load_labels(20);
  const int64_t f = key(1).first();
  EXPECT_EQ(slot(table, f + 1), "A");
  EXPECT_EQ(slot(table, f + 2), "B");
  EXPECT_EQ(slot(table, f + 3), "C");
  EXPECT_EQ(slot(table, f + 4), "NA1NA1XX");
  EXPECT_EQ(slot(table, f + 5), "NA");

  // Labels after !A take the list's first slots.
  o = read_fields("w !A\nx !A !L p q\ndata.txt\n");
  ASSERT_EQ(o.status, 0);
  EXPECT_EQ(facode::trbase(2), 2);
  EXPECT_EQ(key(2).first(), 6);
  EXPECT_EQ(key(2).count(), 2);
  EXPECT_EQ(facode::labfll, 6 + 2 + 1);
  table = load_labels(20);
  EXPECT_EQ(slot(table, 7), "p");
  EXPECT_EQ(slot(table, 9), "NA1NA1XX");

  // A label file: heading passed over, a quoted label's blank becomes "_".
  write("labels.txt", "Identity\n'big one' 3\nsecond,x\n\n  third\n");
  o = read_fields("x !L \"labels.txt\"\ndata.txt\n");
  ASSERT_EQ(o.status, 0) << workch::errtxt.trimmed();
  EXPECT_TRUE(contains(o.listing, " 3 level names read from labels.txt: big_one...    \n")) << o.listing;
  EXPECT_EQ(facode::flevel(1), 3);
  table = load_labels(20);
  EXPECT_EQ(slot(table, key(1).first() + 1), "big_one");
  EXPECT_EQ(slot(table, key(1).first() + 2), "second");
  EXPECT_EQ(slot(table, key(1).first() + 3), "third");

  o = read_fields("x !L 'missing.txt'\ndata.txt\n");
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(workch::errtxt.trimmed(), "Failed opening file missing.txt");
}

TEST_F(Fields, DataFileLine) {
  write("data.txt", "");
  write("x", "");
  write("sub/in.dat", "");
  struct Case {
    const char* lines;
    int32_t status;
    const char* line;    // the data-file line left behind (status 0)
    const char* folder;  // workch::message
  };
  const Case cases[] = {
      {"a\n'my data.txt' !SKIP 1\n", 0, "'my data.txt' !SKIP 1", ""},
      {"a\ndata.txt !SKIP 1\n", 0, "data.txt !SKIP 1", ""},
      {"a\nx.srt\n", 0, "x.srt !SORT", ""},
      {"a\nx.srt !SORT\n", 0, "x.srt !SORT", ""},
      {"a !FOL sub/\nin.dat\n", 0, "in.dat", "sub/"},
      {"a !FOL sub\nin.dat\n", 0, "in.dat", "sub/"},
      {"a\nnone.txt\n", 1, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines);
    const Outcome o = read_fields(c.lines);
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(workch::message.trimmed(), c.folder);
    if (c.status == 0) {
      EXPECT_EQ(alphacommon::line.trimmed(), c.line);
    }
  }
  // A dotted name that is no file: three lines and an Error.  With the
  // extension of a data file it is a missing data file, and the reason is
  // the system's; any other dotted name fails as a field name.
  const Outcome o = read_fields("a\nnone.txt\n");
  EXPECT_TRUE(contains(o.listing, "         There is no file called none.txt\n"
                                  "         in the current working folder: \n"
                                  "         Variable names may not include \".\"\n"))
      << o.listing;
  EXPECT_TRUE(stored(4, "No data file found in working folder."));
  EXPECT_EQ(workch::errtxt.trimmed(), " Error opening file none.txt: No such file or directory");
  EXPECT_FALSE(contains(o.listing, "reserved character")) << o.listing;
  const Outcome f = read_fields("a\nnone.b\n");
  EXPECT_TRUE(contains(f.listing, " Invalid label for data field: 'none.b' contains a reserved character\n"));
}

TEST_F(Fields, RefusedDefinitions) {
  write("data.txt", "");
  const std::string invalid =
      "           or may get confused with a previous label or reserved word\n"
      " Error: Failed to recognise a data file!\n"
      "        Check spelling of filename and enclose the name in quotes.\n";
  for (const char* name : {"mu", "mv", "Trait", "a.b", "a*b", "a:b", "a|b", "a(b", "a/b"}) {
    SCOPED_TRACE(name);
    const Outcome o = read_fields(std::string("y\n") + name + "\ndata.txt\n");
    EXPECT_EQ(o.status, 1);
    EXPECT_TRUE(contains(o.listing, " Invalid label for data field: '" + std::string(name) +
                                        "' contains a reserved character\n" + invalid))
        << o.listing;
    EXPECT_TRUE(stored(4, "No data file line detected."));
    EXPECT_EQ(workch::errtxt.trimmed(), "Error parsing " + std::string(name));
  }
  Outcome o = read_fields("y\nz y\ndata.txt\n");
  EXPECT_EQ(o.status, 1);
  EXPECT_TRUE(contains(o.listing, " Invalid label for data field: 'y' contains a reserved character\n"));

  // Failures with the plain refusal lines and the line in the error text.
  struct Case {
    const char* lines;
    const char* errtxt;
  };
  const Case plain[] = {
      {"x !L\ndata.txt\n", "Error parsing x  L"},
      {"x !L !A\ndata.txt\n", "Error parsing x  L !A"},
      {"* x\ndata.txt\n", "Error parsing * x"},
      {"3 x\ndata.txt\n", "Error parsing 3 x"},
      {"x\ny ~ mu x\n", "Error parsing y ~ mu x"},
      {"x\ny !V 3\ndata.txt\n", "Error parsing y  V 3"},
      {"x\ny !V\ndata.txt\n", "Error parsing y  V"},
  };
  for (const Case& c : plain) {
    SCOPED_TRACE(c.lines);
    o = read_fields(c.lines);
    EXPECT_EQ(o.status, 1);
    EXPECT_TRUE(contains(o.listing, invalid.substr(invalid.find(" Error:")))) << o.listing;
    EXPECT_EQ(workch::errtxt.trimmed(), c.errtxt);
  }

  // Limits, each with its own listing line and error text.
  std::string many;
  for (int t = 1; t <= 7501; ++t) many += "f" + std::to_string(t) + (t % 100 == 0 ? "\n" : " ");
  const Case limits[] = {
      {"x !G 2500\ny !SKIP\ndata.txt\n", "Error parsing y  SKIP"},
      {"x !G 50000\ny\ndata.txt\n", "Too many input fields"},
      {"x !G 50001\ndata.txt\n", "Too many input fields"},
  };
  const char* lines[] = {" Job aborted: Data field !SKIP qualifier is not permitted after 2500 fields accepted.\n",
                         " Job aborted: Kavrel cannot handle more than 50000 input fields\n",
                         " Job aborted: Kavrel cannot handle more than 50000 input fields\n"};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(limits[i].lines);
    o = read_fields(limits[i].lines);
    EXPECT_EQ(o.status, 1);
    EXPECT_TRUE(contains(o.listing, lines[i])) << o.listing;
    EXPECT_EQ(workch::errtxt.trimmed(), limits[i].errtxt);
  }
  o = read_fields(many + "\ndata.txt\n");
  EXPECT_EQ(o.status, 1);
  EXPECT_TRUE(contains(o.listing, " Job aborted: No more than 7500 factors/covariates/etc may be declared.\n"));
  EXPECT_EQ(workch::errtxt.trimmed(), "Too many field definitions");

  // A 251st list is refused; labels for an integer list are refused.
  std::string lists;
  for (int t = 1; t <= 251; ++t) lists += "f" + std::to_string(t) + " !A\n";
  o = read_fields(lists + "data.txt\n");
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(workch::errtxt.trimmed(), "More than 250 level lists");
  EXPECT_EQ(reord::nfll, 250);
  o = read_fields("x !I 5 !L a b\ndata.txt\n");
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(workch::errtxt.trimmed(), "!L after !I: x");

  // A transformation is read: y is assigned from x and is derived.
  o = read_fields("x\ny !=x\ndata.txt\n");
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(facode::ntrval, 1);
  EXPECT_EQ(facode::trcode(1), 22);
  EXPECT_EQ(workin::lread, 1);
}

TEST_F(Fields, DirectiveLinesAmongTheFields) {
  write("data.txt", "");
  // A merge that fails fails the definitions; one that works is replaced by
  // "Merge completed" and the reading goes on.
  Outcome o = read_fields("!MERGE a.txt b.txt\nx\ndata.txt\n");
  EXPECT_EQ(o.status, 1);
  EXPECT_TRUE(contains(o.listing, " Error: Unable to open file a.txt\n")) << o.listing;
  EXPECT_EQ(workch::errtxt.trimmed(), "Failed to merge data files: no new file written");
  write("a.txt", "id x\n1 2\n");
  write("b.txt", "id y\n1 3\n");
  o = read_fields("!MERGE a.txt b.txt new.txt\nid\nx\ny\nnew.txt\n");
  EXPECT_EQ(o.status, 0) << o.listing;
  EXPECT_EQ(facode::nfact, 3);
  EXPECT_EQ(workch::errtxt.trimmed(), "Merge completed");
  // So does a GTDATA directive before the first field.
  o = read_fields("GTDATA G.grm d.txt x\nx\ndata.txt\n");
  EXPECT_EQ(o.status, 1);
  EXPECT_TRUE(contains(o.listing, " Data file d.txt not found.\n")) << o.listing;
  EXPECT_EQ(workch::errtxt.trimmed(), "The GTDATA directive failed; see the listing");
  // After a field line the GTDATA line is misplaced: an Error, and it is
  // passed over.
  o = read_fields("x\nGTDATA G.grm d.txt x\ny\ndata.txt\n");
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(facode::nfact, 2);
  EXPECT_TRUE(stored(4, " Place GTDATA <GRM> <data_file> <pattern> line after TITLE line"));
}

TEST_F(Fields, FieldByNameOrNumber) {
  const char* names[] = {"abc", "abd", "yield", "Vz"};
  facode::nfact = 4;
  for (int32_t t = 1; t <= 4; ++t) {
    alphacommon::factor(t) = names[t - 1];
    smllcm::rlevel(t) = 10 * t;
  }
  units::attach_memory(units::kListing);
  // The two names in 32 columns each.
  const std::string ambiguous = " Warning: Ambiguous Vcolumn specification. ab matches both\n" + std::string(10, ' ') +
                                "abc" + std::string(29, ' ') + " and abd" + std::string(29, ' ') + "\n";
  struct Case {
    const char* text;
    int32_t column;
    int32_t pos_after;
    const char* listing;
  };
  const Case cases[] = {
      {" V3 x", 3, 4, ""},
      {" 3", 3, 3, ""},
      {" yield!A", 30, 7, ""},
      {" 'yield' x", 30, 9, ""},
      {" Vyield", 30, 8, ""},
      {" Vz", 40, 4, ""},
      {" ab", 10, 4, ambiguous.c_str()},
      {" zz", 0, 4, " Warning:  Failed to match \"zz\" with a variable label.\n"},
      {" NA", 0, 4, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    kv::Text<4096> line;
    line = c.text;
    int32_t pos = 1;
    EXPECT_EQ(vcolno(line, pos), c.column);
    EXPECT_EQ(pos, c.pos_after);
    EXPECT_EQ(units::take_memory(units::kListing), c.listing);
  }
}

}  // namespace
