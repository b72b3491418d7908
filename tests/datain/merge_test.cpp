// Joining two data files with the !MERGE directive: the files are written
// here, the directive is handed over as the field-definition reader does,
// and the new file and the listing are compared with hand-made expectations.
#include <gtest/gtest.h>

#include <string>

#include "datain/merge.h"
#include "jobparse/gtline.h"
#include "jobparse/reader_state.h"
#include "foundation/blocks/alphacommon.h"
#include "foundation/blocks/facode.h"
#include "foundation/blocks/workch.h"
#include "foundation/units.h"
#include "support/workfolder.h"

namespace {

namespace units = kv::units;

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// Ample work memory, so that only the test of the memory bound runs into it.
constexpr int64_t kPlenty = 1 << 20;

struct Outcome {
  int32_t status = -1;
  std::string listing;
};

class Merge : public ::testing::Test {
 protected:
  // Closes the units and detaches the in-memory listing and screen after a failed test too, so
  // that nothing open or captured reaches the next one.
  void TearDown() override {
    units::close_all(false);
    units::detach_memory(units::kListing);
    units::detach_memory(units::kScreen);
  }

  // The directive as the field-definition reader holds it; `more` are the
  // job lines after it (read for continuations).
  Outcome merge(const std::string& directive, const std::string& more = "", int64_t work = kPlenty) {
    // Tests call this in a loop, so the reader state of the previous directive has to go first.
    drivertest::reset_reader_state();
    // Without further job lines the file still holds one blank line.
    folder.write("job.kv", more + "\n");
    units::OpenOptions o;
    o.status = units::Status::old;
    EXPECT_EQ(units::open(units::kJob, "job.kv", o), 0);
    alphacommon::line = directive;
    facode::actuallineln = alphacommon::line.len_trim() + 1;
    // Cleared so that text found here afterwards can only come from this merge.
    workch::errtxt = "";
    int32_t infile = units::kJob;
    Outcome r;
    r.status = merge_new(infile, work);
    r.listing = units::take_memory(units::kListing);
    // The job file is rewritten and opened again on the same unit by the next call.
    units::close(units::kJob);
    return r;
  }

  kvtest::WorkFolder folder{"kavrel-merge"};
};

const char* kA = "id,x\n1,10\n2,20\n3,30\n";
// In the opposite order to kA and without key 3, so the two files together show whose order wins
// and what becomes of a record without partner.
const char* kB = "id,y\n2,200\n1,100\n";

TEST_F(Merge, JoinsOnKeysInTheFirstFilesOrder) {
  folder.write("a.csv", kA);
  folder.write("b.csv", kB);
  const Outcome r = merge("MERGE a.csv !KEY id !WITH b.csv !KEY id !TO c.csv");
  EXPECT_EQ(r.status, 0) << r.listing;
  // Record 3 has no partner and is left out, since !KEEP is not given.
  EXPECT_EQ(folder.read("c.csv"), "id,x,y\n1,10,100\n2,20,200\n");
  EXPECT_TRUE(contains(r.listing, "\n MERGE a.csv !KEY id !WITH b.csv !KEY id !TO c.csv\n")) << r.listing;
  // The counts leave out the heading lines: a.csv has three records under its heading, and the new
  // file has two.
  EXPECT_TRUE(contains(r.listing, "         2 records read from file 2\n")) << r.listing;
  EXPECT_TRUE(contains(r.listing, "         3 lines read from file 1\n")) << r.listing;
  EXPECT_TRUE(contains(r.listing, "         2 lines written to new file\n")) << r.listing;
}

// Outcomes of directives on small files: the new file as a whole.
TEST_F(Merge, DirectivesAndTheirNewFiles) {
  struct Case {
    const char* what;
    const char* a;
    const char* b;
    const char* directive;
    const char* out;  // the new file's name
    const char* expected;
  };
  // NA stands for the fields of a file that has no record for the key, * for a field that was
  // empty or that !NODUP suppressed. A repeated name gets _2 in the heading. Key 2 occurs twice in
  // both files and gives 2 x 2 = 4 lines, with p before q although b.csv has q first. Kept
  // second-file records without partner follow the joined ones, unless !SORT puts them in their
  // key place. Pasting three records beside two ends after two.
  const Case cases[] = {
      {"without !KEY the files meet on their common names", "id,x\n2,20\n1,10\n", kB,
       "MERGE a.csv b.csv c.csv", "c.csv", "id,x,y\n2,20,200\n1,10,100\n"},
      {"and !SORT then has no effect", "id,x\n2,20\n1,10\n", kB, "MERGE a.csv b.csv !SORT c.csv", "c.csv",
       "id,x,y\n2,20,200\n1,10,100\n"},
      {"a field in both files without !CHECK is kept twice", "id,z,x\n1,5,10\n", "id,z,y\n1,6,100\n",
       "MERGE a.csv !KEY id !WITH b.csv !KEY id !TO c.csv", "c.csv", "id,z,x,z_2,y\n1,5,10,6,100\n"},
      {"with !CHECK it is one column", "id,z,x\n1,5,10\n", "id,z,y\n1,5,100\n",
       "MERGE a.csv !KEY id !WITH b.csv !KEY id !CHECK !TO c.csv", "c.csv", "id,z,x,y\n1,5,10,100\n"},
      {"!KEEP on the first file writes its lone records", kA, kB,
       "MERGE a.csv !KEY id !KEEP !WITH b.csv !KEY id !TO c.csv", "c.csv",
       "id,x,y\n1,10,100\n2,20,200\n3,30,NA\n"},
      {"shared keys give every pair, in the first file's order", "id,x\n2,a\n2,b\n1,c\n",
       "id,y\n1,r\n2,q\n2,p\n", "MERGE a.csv !KEY id !WITH b.csv !KEY id !TO c.csv", "c.csv",
       "id,x,y\n2,a,p\n2,a,q\n2,b,p\n2,b,q\n1,c,r\n"},
      {"and in key order with !SORT", "id,x\n2,a\n2,b\n1,c\n", "id,y\n1,r\n2,q\n2,p\n",
       "MERGE a.csv !KEY id !WITH b.csv !KEY id !SORT !TO c.csv", "c.csv",
       "id,x,y\n1,c,r\n2,a,p\n2,a,q\n2,b,p\n2,b,q\n"},
      {"!NODUP shows a field once per second-file record", "id,x\n1,a\n1,b\n", "id,w,y\n1,9,p\n",
       "MERGE a.csv !KEY id !WITH b.csv !KEY id !NODUP w !TO c.csv", "c.csv", "id,x,w,y\n1,a,9,p\n1,b,*,p\n"},
      {"!KEEP on both with !SORT keeps a second-file record between lone keys", "id,x\n1,a\n3,c\n",
       "id,y\n2,q\n", "MERGE a.csv !KEY id !KEEP !WITH b.csv !KEY id !KEEP !SORT !TO c.csv", "c.csv",
       "id,x,y\n1,a,NA\n2,NA,q\n3,c,NA\n"},
      {"!KEEP on the second file alone, in its file order", "id,x\n1,a\n", "id,y\n5,e\n1,p\n4,d\n",
       "MERGE a.csv !KEY id !WITH b.csv !KEY id !KEEP !TO c.csv", "c.csv", "id,x,y\n1,a,p\n5,NA,e\n4,NA,d\n"},
      {"empty fields read as *", "id,x,v\n1,,5\n2,7,\n", "id,y\n1,p\n2,q\n",
       "MERGE a.csv !KEY id !WITH b.csv !KEY id !TO c.csv", "c.csv", "id,x,v,y\n1,*,5,p\n2,7,*,q\n"},
      {"keys of different names pair by place; !SKIP leaves a field out", "id,x,s\n1,a,s1\n",
       "num,y\n1,p\n", "MERGE a.csv !KEY id !SKIP s !WITH b.csv !KEY num !TO c.csv", "c.csv", "id,x,y\n1,a,p\n"},
      {"without keys or common names the files are pasted", "x\n1\n2\n3\n", "y\n10\n20\n",
       "MERGE a.csv b.csv c.csv", "c.csv", "x,y\n1,10\n2,20\n"},
      {"a .txt file gets tabs", kA, kB, "MERGE a.csv !KEY id !WITH b.csv !KEY id !TO c.txt", "c.txt",
       "id\tx\ty\n1\t10\t100\n2\t20\t200\n"},
      {"another extension blanks; comments and blank lines are passed over",
       "# two fields\nid x\n\n1 10 # first\n2\t20\r\n", kB, "MERGE a.csv !KEY id !WITH b.csv !KEY id !TO c.dat",
       "c.dat", "id x y\n1 10 100\n2 20 200\n"},
  };
  for (const Case& c : cases) {
    // Names the case in the messages of the checks below.
    SCOPED_TRACE(c.what);
    folder.write("a.csv", c.a);
    folder.write("b.csv", c.b);
    const Outcome r = merge(c.directive);
    EXPECT_EQ(r.status, 0) << r.listing;
    EXPECT_EQ(folder.read(c.out), c.expected) << r.listing;
    // Most cases write the same c.csv; removing it keeps a case that writes nothing from passing
    // on the file of the one before.
    std::filesystem::remove(folder.path() / c.out);
  }
}

// Both files have z beside the key id. Record 1 agrees on z = 5, while record 2 has 6 against 7.
// The difference is reported but does not fail the merge, and the line is still written.
TEST_F(Merge, CheckReportsPairsWhoseCommonFieldsDiffer) {
  folder.write("a.csv", "id,z,x\n1,5,10\n2,6,20\n");
  folder.write("b.csv", "id,z,y\n1,5,100\n2,7,200\n");
  const Outcome r = merge("MERGE a.csv !KEY id !WITH b.csv !KEY id !CHECK !TO c.csv");
  EXPECT_EQ(r.status, 0);
  // The single z column takes the first file's value, 6 and not 7.
  EXPECT_EQ(folder.read("c.csv"), "id,z,x,y\n1,5,10,100\n2,6,20,200\n");
  // The key and the common field are shown for both files; x and y are not, as they occur in one
  // file only.
  EXPECT_TRUE(contains(r.listing, " Check: 2 6  differs from\n        2 7 \n")) << r.listing;
  EXPECT_FALSE(contains(r.listing, " Check: 1 5 ")) << r.listing;
}

// The directive runs as usual, but the heading and the joined lines go to the listing instead of
// c.csv.
TEST_F(Merge, TestModeListsTheLinesAndWritesNoFile) {
  folder.write("a.csv", kA);
  folder.write("b.csv", kB);
  const Outcome r = merge("MERGE a.csv !KEY id !WITH b.csv !KEY id !TO c.csv !TEST");
  EXPECT_EQ(r.status, 0);
  EXPECT_FALSE(folder.exists("c.csv"));
  // The column table: kinds, first-file and second-file fields.
  EXPECT_TRUE(contains(r.listing, " id x y\n   4   1   2\n   1   2   0\n   1   0   2\n")) << r.listing;
  // Below the names come three rows with one number per column. The key id has kind 4, x from the
  // first file kind 1 and y from the second kind 2. In the rows of field numbers a 0 means that
  // the file lacks the column: x is field 2 of the first file and 0 in the second.
  EXPECT_TRUE(contains(r.listing, "\nid,x,y\n1,10,100\n2,20,200\n")) << r.listing;
}

TEST_F(Merge, LongLinesAreReadWhole) {
  // A field of 2500 characters must come through the reading, the join and the writing without
  // being cut.
  const std::string wide(2500, 'w');
  folder.write("a.csv", "id,x\n1," + wide + "\n");
  folder.write("b.csv", kB);
  const Outcome r = merge("MERGE a.csv !KEY id !WITH b.csv !KEY id !TO c.csv");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(folder.read("c.csv"), "id,x,y\n1," + wide + ",100\n");
}

TEST_F(Merge, ALineEndingInACommaContinues) {
  folder.write("a.csv", kA);
  folder.write("b.csv", kB);
  // The comma at the end makes the reader fetch the next line from job.kv. The comma is not taken
  // as part of the key list, and the second line appears on the listing in its turn.
  const Outcome r = merge("MERGE a.csv !KEY id,", "!WITH b.csv !KEY id !TO c.csv");
  EXPECT_EQ(r.status, 0) << r.listing;
  EXPECT_EQ(folder.read("c.csv"), "id,x,y\n1,10,100\n2,20,200\n");
  EXPECT_TRUE(contains(r.listing, "\n !WITH b.csv !KEY id !TO c.csv\n")) << r.listing;
}

// Every refusal leaves its lines on the listing, no new file (an older one
// stays as it was) and the failure in workch::errtxt.
TEST_F(Merge, RefusalsLeaveNoNewFile) {
  struct Case {
    const char* what;
    const char* a;
    const char* b;
    const char* directive;
    std::vector<std::string> lines;
  };
  // "Something wrong at" repeats the directive up to the point where it was refused: a bad key
  // name stops it right there, while key lists of unequal length are noticed only at the end, so
  // the whole directive is shown. After the bad record 1,p,extra the count is still 2, so reading
  // goes on past it. In the last case record 1 has already been joined when 2,b,c fails.
  const Case cases[] = {
      {"a qualifier in small letters", kA, kB, "MERGE a.csv !key id !WITH b.csv !KEY id !TO c.csv",
       {" Error: !key id !WI is an invalid qualifier\n", " Something wrong at MERGE a.csv !key\n"}},
      {"a missing file", kA, nullptr, "MERGE a.csv !KEY id !WITH b.csv !KEY id !TO c.csv",
       {" Error: Unable to open file b.csv\n"}},
      {"a name not in the heading", kA, kB, "MERGE a.csv !KEY idx !WITH b.csv !KEY id !TO c.csv",
       {" Error: idx does not appear in the valid list of field names\n",
        " Something wrong at MERGE a.csv !KEY idx\n"}},
      {"!NODUP after !TO", kA, kB, "MERGE a.csv !KEY id !WITH b.csv !KEY id !TO c.csv !NODUP y",
       {" !NoDup and !Check MUST be specified BEFORE the !TO qualifier\n",
        " Something wrong at MERGE a.csv !KEY id !WITH b.csv !KEY id !TO c.csv !NODUP\n"}},
      {"key lists of different lengths", kA, kB, "MERGE a.csv !KEY id x !WITH b.csv !KEY id !TO c.csv",
       {" Error in !KEY fields\n", " Something wrong at MERGE a.csv !KEY id x !WITH b.csv !KEY id !TO c.csv\n"}},
      {"a first-file key without partner", kA, kB, "MERGE a.csv !KEY x !WITH b.csv !TO c.csv",
       {" Error: key field x of the first file has no partner in the second file\n"}},
      {"no new file named", kA, kB, "MERGE a.csv !KEY id !WITH b.csv !KEY id",
       {" Something wrong at MERGE a.csv !KEY id !WITH b.csv !KEY id\n"}},
      {"a fourth file", kA, kB, "MERGE a.csv b.csv c.csv d.csv", {" Something wrong at MERGE a.csv b.csv c.csv d.csv\n"}},
      {"a second-file record with three fields", kA, "id,y\n1,p,extra\n2,q\n",
       "MERGE a.csv !KEY id !WITH b.csv !KEY id !TO c.csv",
       {"Number of fields missmatch reading File  2     1 1,p,extra\n", "         2 records read from file 2\n"}},
      {"a first-file record with three fields, after lines were written", "id,x\n1,a\n2,b,c\n", kB,
       "MERGE a.csv !KEY id !WITH b.csv !KEY id !TO c.csv",
       {"Number of fields missmatch reading File  1     2 2,b,c\n", "         2 lines read from file 1\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    folder.write("a.csv", c.a);
    // The case before has left its b.csv, which would hide the missing file. A null b means that
    // none is written.
    std::filesystem::remove(folder.path() / "b.csv");
    if (c.b != nullptr) folder.write("b.csv", c.b);
    // Written again for each case, so the comparison below shows that a refused merge neither
    // replaces nor empties an existing file.
    folder.write("c.csv", "older file\n");
    const Outcome r = merge(c.directive);
    EXPECT_EQ(r.status, 1);
    for (const auto& l : c.lines) EXPECT_TRUE(contains(r.listing, l)) << r.listing;
    EXPECT_FALSE(contains(r.listing, "lines written to new file")) << r.listing;
    EXPECT_EQ(folder.read("c.csv"), "older file\n");
    // merge() blanks this text before the call, so it was set by the refusal just made.
    EXPECT_FALSE(workch::errtxt.blank());
  }
}

TEST_F(Merge, WorkMemoryBoundsTheRecordsHeld) {
  folder.write("a.csv", kA);
  std::string b = "id,y\n";
  // Only keys 1 to 3 will find a partner, yet the memory has to hold the records of the second
  // file, all 200 of them.
  for (int i = 1; i <= 200; ++i) b += std::to_string(i) + ",value" + std::to_string(i) + "\n";
  folder.write("b.csv", b);
  // The same files and directive run twice and only the bound differs: 300 is too little, 3000 is
  // enough.
  Outcome r = merge("MERGE a.csv !KEY id !WITH b.csv !KEY id !TO c.csv", "", 300);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.listing, " Error: the records of file 2 need more work memory than the workspace leaves"))
      << r.listing;
  // The refusal comes before a new file exists.
  EXPECT_FALSE(folder.exists("c.csv"));
  r = merge("MERGE a.csv !KEY id !WITH b.csv !KEY id !TO c.csv", "", 3000);
  EXPECT_EQ(r.status, 0) << r.listing;
  // Key 3 has a partner in this b.csv, so the three records of a.csv are all joined.
  EXPECT_EQ(folder.read("c.csv"), "id,x,y\n1,10,value1\n2,20,value2\n3,30,value3\n");
}

}  // namespace
