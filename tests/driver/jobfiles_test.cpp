// The job file and the files of a cycle; error texts and the error report;
// the syntax summary.
#include "driver/jobfiles.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "driver/aihelp.h"
#include "driver/errtxt.h"
#include "foundation/blocks/all.h"
#include "foundation/messages.h"
#include "inprocess.h"

namespace {

using drivertest::contains;
using drivertest::stop_status;
namespace fs = std::filesystem;
namespace units = kv::units;

// Calls aiopenkv and aiopen directly instead of through run(), so each test sets by hand the block
// variables that the earlier steps of a run would have filled. Names, options and results pass
// through those globals, not through arguments, and the files land in the fixture's temporary
// folder.
class JobFiles : public drivertest::InProcess {
 protected:
  void SetUp() override {
    InProcess::SetUp();
    // run() does this for a whole program; these tests bypass run(), so without this call the job
    // state and folder name left by the previous test would reach the next one.
    fresh_process_state();
    facode::silent = false;
    facode::icycle = 1;
    facode::outfolder = 0;
    alphacommon::binfle.clear();
    alphacommon::cyclestr.clear();
    alphacommon::cmdlns.clear();
  }
  // aiopenkv on a job name: the stop status (-1 when it opened the job).
  int open_job(const std::string& name) {
    // The name goes in through ylabel, and aiopenkv leaves the name it settled on in the same
    // place. A caller must therefore set it again before each call, and can read it afterwards to
    // see which extension was chosen.
    alphacommon::ylabel = name;
    int32_t s = units::kJob;
    return stop_status([&] { aiopenkv(s); });
  }
  // Taking the text also empties the collector, so each call returns only what was written since
  // the last one. Tests that look for several messages from one call must keep the result in a
  // string.
  std::string screen() { return units::take_memory(units::kScreen); }
};

// Files are added one at a time and never removed, so each step shows which name wins while the
// earlier ones are still there. After a successful open, the first line of the job is already in
// alphacommon::line, and that line tells which file was read.
TEST_F(JobFiles, JobFileSearchOrder) {
  write("trial.KVC", "First line of KVC\n");
  EXPECT_EQ(open_job("trial"), -1);
  // The name is reported with .kv although the file read was trial.KVC, so later steps cannot tell
  // the two apart by ylabel.
  EXPECT_EQ(alphacommon::ylabel.trimmed(), "trial.kv");
  EXPECT_EQ(alphacommon::line.trimmed(), "First line of KVC");

  // trial.KVC still exists here, so reading the new text proves that .kv is tried before .KVC.
  write("trial.kv", "First line of kv\n");
  EXPECT_EQ(open_job("trial"), -1);
  EXPECT_EQ(alphacommon::line.trimmed(), "First line of kv");

  // A two-character extension ending in "v" is opened under its own name.
  write("trial.ev", "First line of ev\n");
  EXPECT_EQ(open_job("trial.ev"), -1);
  EXPECT_EQ(alphacommon::ylabel.trimmed(), "trial.ev");
  EXPECT_EQ(alphacommon::line.trimmed(), "First line of ev");

  // A folder name with a dot is not an extension.
  write("my.dir/job.kv", "In a dotted folder\n");
  // The only dot in my.dir/job belongs to the folder. Cutting at the last dot of the whole path
  // would take "dir/job" for an extension; the search has to add .kv after the last path part
  // instead.
  EXPECT_EQ(open_job("my.dir/job"), -1);
  EXPECT_EQ(alphacommon::ylabel.trimmed(), "my.dir/job.kv");

  // Silent mode keeps the .was file open.
  facode::silent = true;
  EXPECT_EQ(open_job("trial"), -1);
  EXPECT_TRUE(units::is_open(99));
  // The stream is still open when aiopenkv returns, so the test closes it itself before it looks
  // for the file.
  units::close(99);
  EXPECT_TRUE(exists("trial.was"));
  facode::silent = false;
}

TEST_F(JobFiles, MissingOrEmptyJobEndsTheRun) {
  // The folder is empty, so every candidate fails and the message repeats the name as given,
  // without an extension.
  EXPECT_EQ(open_job("trial"), 1);
  EXPECT_TRUE(contains(screen(), " Unable to open file trial\n"));
  // An empty line and a line of blanks: the search for a first statement has to skip both and then
  // meet the end of the file.
  write("empty.kv", "\n   \n");
  EXPECT_EQ(open_job("empty"), 1);
  // It exists: the message says what is wrong with it, not that it cannot be opened.
  EXPECT_TRUE(contains(screen(), " Error: the job file empty.kv holds no statement: a job starts with its title line.\n"));
  EXPECT_FALSE(contains(screen(), " Unable to open file empty.kv\n"));
  EXPECT_EQ(open_job("nothing.kv"), 1);
}

TEST_F(JobFiles, DataFilesAndSpreadsheetsGivenInsteadOfAJob) {
  // A data file: the listing and the screen say plainly whether a template was made.
  write("trial.csv", "row,col,yield\n1,1,4.5\n");
  // The status is 1 even though a template is written: the run ends so that the user can complete
  // the new job file first.
  EXPECT_EQ(open_job("trial"), 1);
  const std::string s = screen();
  EXPECT_TRUE(contains(s, " Kavrel has interpreted the file trial.csv as a data file\n"));
  EXPECT_TRUE(contains(s, "        but has not found a corresponding job file called trial.kv\n"));
  EXPECT_TRUE(contains(s, " It has attempted to initialize a job file using any column headings it found.\n"));
  EXPECT_FALSE(contains(s, "No template job file"));
  // The listing is read back from disk, so its stream has to be closed first; text still held in a
  // buffer would be missed.
  units::close_all(false);
  EXPECT_TRUE(contains(read("trial.kvr"), "as a data file"));
  EXPECT_TRUE(exists("trial.kv"));

  // A data file whose template cannot be written (a folder of that name).
  write("plot.dat", "a b\n1 2\n");
  // A folder called plot.kv cannot be opened for writing, which makes the template fail without
  // depending on file permissions. It must not be taken for the job file either.
  fs::create_directory(dir_ / "plot.kv");
  EXPECT_EQ(open_job("plot"), 1);
  const std::string p = screen();
  EXPECT_TRUE(contains(p, " No template job file plot.kv could be written from it.\n"));
  EXPECT_FALSE(contains(p, "It has attempted"));
  // Removes the template made by the first case. trial.csv stays, so the trial.xls case below
  // finds a comma-separated file but no job file.
  fs::remove(dir_ / "trial.kv");

  // A spreadsheet without its comma-separated file is converted; one that
  // cannot be read ends the run with the load's message and no .csv.
  write("sheet.xls", "binary");
  EXPECT_EQ(open_job("sheet.xls"), 1);
  const std::string x = screen();
  EXPECT_TRUE(contains(x, " Kavrel will attempt to generate a .csv file it can read from sheet.xls\n"));
  EXPECT_FALSE(contains(x, "cannot read"));
  // A failed conversion must leave no sheet.csv behind, since a later run would take it for real
  // data.
  EXPECT_FALSE(fs::exists(dir_ / "sheet.csv"));

  // With it: the warning, then the comma-separated file is taken.
  write("trial.xls", "binary");
  EXPECT_EQ(open_job("trial.xls"), 1);
  const std::string w = screen();
  EXPECT_TRUE(contains(w, " Warning: The filename argument is an .xls or .dms file and a .csv file of \n"));
  EXPECT_TRUE(contains(w, "          the same name exists.  Please delete the file trial.csv\n"));
  EXPECT_TRUE(contains(w, " Kavrel has interpreted the file trial.csv as a data file\n"));

  write("odd.xyz", "x");
  EXPECT_EQ(open_job("odd.xyz"), 1);
  EXPECT_TRUE(contains(screen(), " Kavrel does not recognise odd.xyz as a data file or command (.kv) file.\n"));
}

// Each case gives aiopen an option string, the two numbers, the arguments and the cycle text, and
// checks the base name built from "job". A number fills two places, so 3 gives job_3 and 12 gives
// job12. With redo 2 and the arguments "a b c", the first two are joined by an underscore: joba_b.
TEST_F(JobFiles, BaseNamesOfACycle) {
  struct Case {
    const char* options;
    int32_t nyfac, redo;
    const char* args;
    const char* cycle;
    int32_t icycle;
    const char* base;
    const char* posi;
  };
  // The last case is the only one in cycle 2 and with !J. Its cycle text x2 is left out of the
  // base name and the files are appended to, so both cycles share job.kvr.
  const Case cases[] = {
      {"!", 0, 0, "", "", 1, "job", "ASIS"},
      {"!Y3", 3, 0, "", "", 1, "job_3", "ASIS"},
      {"!Y12", 12, 0, "", "", 1, "job12", "ASIS"},
      {"!R2", 0, 2, "a b c", "", 1, "joba_b", "ASIS"},
      {"!", 0, 0, "", "x1", 1, "jobx1", "ASIS"},
      {"!J", 0, 0, "", "x2", 2, "job", "APPEND"},
  };
  for (const Case& c : cases) {
    // aiopen replaces job.kv by the base name, so the inputs are set afresh for each case;
    // otherwise the second case would start from "job".
    alphacommon::ylabel = "job.kv";
    alphacommon::binfle = c.options;
    alphacommon::cmdlns = c.args;
    alphacommon::cyclestr = c.cycle;
    facode::icycle = c.icycle;
    // Starts at 0 in each case, so a 1 after the call can only have been set by aiopen itself.
    int32_t brief = 0;
    aiopen(c.nyfac, c.redo, brief);
    EXPECT_EQ(alphacommon::ylabel.trimmed(), c.base) << c.options << c.cycle;
    // lenylb counts the base name without extension or padding: 5 for job_3, 6 for joba_b.
    EXPECT_EQ(facode::lenylb, static_cast<int32_t>(std::string(c.base).size()));
    EXPECT_EQ(alphacommon::posi.trimmed(), c.posi);
    EXPECT_EQ(brief, std::string(c.posi) == "APPEND" ? 1 : 0);
    // The files of one case must be closed before the next one opens its own on the same unit
    // numbers.
    for (int s = 7; s <= 17; ++s) units::close(s);
    EXPECT_TRUE(exists(std::string(c.base) + ".kvr"));
  }
  EXPECT_EQ(facode::ntr, 3);
}

TEST_F(JobFiles, CycleFilesAndCrashFlag) {
  alphacommon::ylabel = "job.kv";
  alphacommon::binfle = "!L";
  int32_t brief = 0;
  aiopen(0, 0, brief);
  // The crash flag stands while the cycle runs.
  EXPECT_TRUE(exists("job.kvh"));
  // Read before anything is closed: the text has to be on disk already, because a job that crashes
  // gets no later chance to write it.
  EXPECT_EQ(read("job.kvh"), " This file flags that the job probably crashed.\n");
  EXPECT_TRUE(units::is_open(units::kLog));
  // The headings below may still sit in stream buffers, so the files are compared only after
  // closing.
  units::close_all(true);
  EXPECT_EQ(read("job.tmp"), "# hold tabulate and modify statements\n");
  EXPECT_EQ(read("job.res"), "\n === === === === Residual statistics for job.kvr === === === ===\n");
  EXPECT_TRUE(exists("job.kvl"));
  EXPECT_TRUE(exists("job.veo"));
}

TEST_F(JobFiles, OutputFolderIsMadeWithoutAShell) {
  alphacommon::ylabel = "job.kv";
  alphacommon::binfle = "!";
  facode::outfolder = 1;
  // The folder name is passed in tline while outfolder is 1. Neither out nor out/deeper exists
  // yet, so both levels have to be made.
  alphacommon::tline = "out/deeper";
  int32_t brief = 0;
  aiopen(0, 0, brief);
  EXPECT_EQ(alphacommon::ylabel.trimmed(), "out/deeper/job");
  for (int s = 7; s <= 17; ++s) units::close(s);
  EXPECT_TRUE(exists("out/deeper/job.kvr"));

  // No folder name: a folder named after the base.
  alphacommon::ylabel = "job.kv";
  // With tline blank the folder takes the base name, so job.kv becomes job/job. ylabel had to be
  // reset first, as the call above left out/deeper/job in it.
  alphacommon::tline.clear();
  aiopen(0, 0, brief);
  EXPECT_EQ(alphacommon::ylabel.trimmed(), "job/job");
  EXPECT_TRUE(fs::is_directory(dir_ / "job"));
  for (int s = 7; s <= 17; ++s) units::close(s);

  // A name that cannot become a folder (a file stands in the way): reported, and the run ends.
  write("afile", "x");
  alphacommon::ylabel = "job.kv";
  alphacommon::tline = "afile/sub; touch injected";
  // afile is a plain file, so nothing can be created below it. The rest of the name, semicolon
  // included, is plain text to the folder call; a command shell would have run the second half and
  // made a file called injected, which is checked for below.
  EXPECT_EQ(stop_status([&] { aiopen(0, 0, brief); }), 1);
  const std::string s = screen();
  EXPECT_TRUE(contains(s, " Error: Unable to create the output folder afile/sub; touch injected"));
  EXPECT_TRUE(contains(s, " Error: Unable to open file "));
  EXPECT_FALSE(exists("injected"));
  facode::outfolder = 0;
}

// Checks the text for single codes and for codes inside ranges. 0, -5 and 1 share one text, 7 and
// 50 another, while 100000 and 100001 lie on either side of a boundary. The last code is the
// largest int32_t, so a lookup that adds to the code would overflow.
TEST(ErrorTexts, FaultCodeTable) {
  struct Case {
    int32_t code;
    const char* text;
  };
  const Case cases[] = {
      {0, "Convergence Failed"},
      {-5, "Convergence Failed"},
      {1, "Convergence Failed"},
      {2, "Pedigree factor has wrong size"},
      {6, "Insufficient workspace."},
      {7, "Failed ordering equations. Increase workspace"},
      {9, "Increase workspace or restructure the model"},
      {44, "Variance structure does not match data"},
      {50, "Failed ordering equations. Increase workspace"},
      {88, "Workspace over subscribed. Reduce initial allocation 1-5%."},
      {95, "Insufficient submodels for !RBGIBBS"},
      {100, "Prediction error"},
      {129, "PROGRAMMING error ZKVVRW (aigetr)"},
      {280, "Residual Variance is Zero"},
      {315, "Kavrel failed to form XFA factors (XXF)"},
      {333, "Kavrel failed to build MME (XXG)"},
      {399, "Kavrel failed while processing the Pedigree"},
      {999, "IEEE_NAN numeric processing error: send job to QRN"},
      {1000, "Kavrel failed in ABSorption: Send job to QRN"},
      {1005, "Correlation structure is not positive definite"},
      {2130, "No or Negative residual variation"},
      {3015, "XFA structures can only be used cross I for now"},
      {3020, "Error on 3-way structure having a reduced rank XFA term"},
      {3123, "Failed forming G scores: GRM matrix size mismatch?"},
      {3900, "Failed forming G scores: Increase memory?"},
      {100000, "Failed forming R scores: Increase memory?"},
      {100001, "Out of memory absorbing"},
      {200001, "Invalid binary data"},
      {2147483647, "Invalid Poisson data"},
  };
  units::attach_memory(units::kListing);
  for (const Case& c : cases) {
    kv::Text<120> t;
    // seterrtxt may fill only the first 60 characters. The marker occupies 61 to 77, and finding
    // it unchanged shows that the caller's text beyond 60 survives.
    t.put(61, "kept beyond sixty");
    seterrtxt(c.code, t);
    EXPECT_EQ(kv::rtrim(t.sub(1, 60)), c.text) << c.code;
    EXPECT_EQ(t.sub(61, 77), "kept beyond sixty") << c.code;
    // Taken in every round, so the explanation written for 3020 cannot show up under the next
    // code, 3123.
    const std::string listing = units::take_memory(units::kListing);
    if (c.code == 3020) {
      EXPECT_EQ(listing,
                " A 3-way structure involving a reduced rank XFA term\n"
                "         must have the XFA term first (or last); if an NRM/GRM term\n"
                "         \xEDs also involved, it must be last (or first).\n");
    } else {
      EXPECT_EQ(listing, "") << c.code;
    }
  }
  units::detach_memory(units::kListing);
}

// Fills the shared blocks and a small integer workspace with distinct values, so that each number
// in the dump can be traced to its source, then compares the listing line by line.
TEST(ErrorReport, BannerAndDump) {
  units::attach_memory(units::kScreen);
  units::attach_memory(units::kListing);
  zkverror("", 0);
  alphacommon::line = "yield ~ mu variety";
  // One past the last character: "yield ~ mu variety" has 18 characters.
  facode::actuallineln = 19;
  facode::nfact = 2;
  alphacommon::factor(1) = "yield";
  alphacommon::factor(2) = "variety";
  facode::nlev(2) = 1;
  facode::flevel(2) = 5;
  facode::inter(1, 2) = 5;
  alphacommon::ylabel = "job";
  facode::lenylb = 3;
  alphacommon::binfle = "!B2";
  facode::gammas.fill(0.0);
  facode::gammas(1) = 0.5;
  facode::gammas(3) = 12.5;
  facode::gammas(4) = 1.0e-7;
  facode::gammas(5) = std::numeric_limits<double>::quiet_NaN();
  smllcm::rlevel(1) = 3;
  smllcm::rlevel(2) = 4;
  workin::neword(1) = 2;
  workin::neword(2) = 0;
  // Section and structure positions are counted from 0 here: ksect 10 means that the first word is
  // ints[10]. With lstruc 8 and kstruc 20, structure 1 covers ints[20] to ints[27] and structure 2
  // starts at ints[28].
  std::vector<int32_t> ints(40, 0);
  for (int i = 0; i < 3; ++i) ints[10 + i] = 100 + i;  // one section from position 10
  for (int i = 0; i < 7; ++i) ints[20 + i] = 1 + i;    // structure 1 from position 20
  ints[28] = 9;                                        // structure 2 (record length 8)
  ModelDump d;
  d.nfactp = 2;
  d.rlevel = smllcm::rlevel.view();
  d.neword = workin::neword.view();
  d.ksect = 10;
  d.nsect = 1;
  d.xi = kv::IntView(ints.data(), static_cast<int64_t>(ints.size()));
  d.lstruc = 8;
  d.kstruc = 20;
  d.nstruc = 2;
  d.nainv = 2;
  d.ngamma = 5;
  // Printed below as a first parameter of 3; ngamma gives the last, 5. The range [3:5] therefore
  // covers 12.5, 1.0e-7 and the NaN.
  d.nfrstg = 1003;
  d.factsw = -1;

  prterrtxt(6, "Insufficient workspace.", d);
  const std::string listing = units::take_memory(units::kListing);
  const std::string screen = units::take_memory(units::kScreen);
  units::detach_memory(units::kListing);
  units::detach_memory(units::kScreen);

  const auto l = drivertest::lines_of(listing);
  ASSERT_GE(l.size(), 14u);
  EXPECT_EQ(l[0], "");
  EXPECT_EQ(l[1], " ******* ******* *******  Dump of Model structures  ******* ******* *******");
  EXPECT_EQ(l[2], " Fault: [6] Insufficient workspace.");
  EXPECT_EQ(l[3], "  Last line read was:  yield ~ mu variety");
  EXPECT_EQ(l[4], "  Currently defined structures, COLS and LEVELS");
  // Only the row number is compared, because this test sets no levels for factor 1 and they may
  // hold what an earlier test left.
  EXPECT_EQ(l[5].substr(0, 5), "   1 ");
  // The columns are nlev 1, flevel 5 and then four inter values, of which only the first, 5, was
  // set.
  EXPECT_EQ(l[6], "   2 variety                            1     5     5     0     0     0    ");
  EXPECT_EQ(l[7], " job !B2");
  EXPECT_EQ(l[8], "  Model specification:  TERM LEVELS GAMMAS");
  // neword(1) is 2, so the first term is named after factor 2, with rlevel(1) = 3 and the first
  // gamma, 0.5. neword(2) is 0 and gives no row: the sections follow at once.
  EXPECT_EQ(l[9], " variety                                 3     0.500 [  1]");
  EXPECT_EQ(l[10], "SECTIONS        100        101        102");
  // Six values go on a line, so the seventh word of structure 1 stands alone on the next; its
  // eighth word is not printed.
  EXPECT_EQ(l[11], "  STRUCT          1          2          3          4          5          6");
  EXPECT_EQ(l[12], "                  7");
  EXPECT_EQ(l[13], "                  9          0          0          0          0          0");
  EXPECT_EQ(l[15], "    2 factors defined [max7500].");
  EXPECT_EQ(l[16], "    5 variance parameters [max2500].   2 special structures");
  EXPECT_EQ(l[17], " Final parameter values [  3:   5]");
  EXPECT_EQ(l[18].substr(0, 12), std::string(12, ' '));
  // Twelve blanks and three fields of twelve make 48 characters. The tiny value and the NaN are
  // checked only by this length, which holds if each keeps to its field.
  EXPECT_EQ(l[18].size(), 12u + 3 * 12u);
  EXPECT_EQ(l[18].substr(12, 12), "  12.500    ");
  EXPECT_EQ(l[19], "  Last line read was:  yield ~ mu variety");
  // A positive code puts the banner on the screen too; the dump comes first there.
  EXPECT_TRUE(contains(screen, " Insufficient workspace.                                     \n"));
  EXPECT_TRUE(contains(screen, " Fault: [6] Insufficient workspace.\n"));
  // find returns npos, the largest size_t, when the text is absent, so this holds only if the line
  // was echoed on the screen.
  EXPECT_LT(screen.find("Last line read"), screen.size());
  // The blocks outlive the test, and a later dump without its own factors would list these two.
  facode::nfact = 0;
}

// Code 0 still puts its banner in the listing but not on the screen. The ModelDump is left as
// constructed, so the model and section parts must be skipped rather than printed empty.
TEST(ErrorReport, NoBannerOnScreenForCodesNotAbove0) {
  units::attach_memory(units::kScreen);
  units::attach_memory(units::kListing);
  facode::nfact = 0;
  facode::actuallineln = 0;
  ModelDump d;
  prterrtxt(0, "Convergence Failed", d);
  const std::string screen = units::take_memory(units::kScreen);
  const std::string listing = units::take_memory(units::kListing);
  units::detach_memory(units::kListing);
  units::detach_memory(units::kScreen);
  EXPECT_FALSE(contains(screen, "Fault:"));
  EXPECT_TRUE(contains(listing, " Fault: [0] Convergence Failed\n"));
  EXPECT_FALSE(contains(listing, "Model specification"));
  EXPECT_FALSE(contains(listing, "SECTIONS"));
}

TEST(Help, SummaryToListingReturnsOnScreenStops) {
  units::attach_memory(units::kListing);
  aihelp(units::kListing);
  const auto l = drivertest::lines_of(units::take_memory(units::kListing));
  units::detach_memory(units::kListing);
  // An assertion that stops the test: the lines below index up to l[29], which a shorter summary
  // would not have.
  ASSERT_EQ(l.size(), 30u);
  EXPECT_EQ(l[0], "  Usage    Kavrel   [-<options>] <basename> <arguments>");
  EXPECT_EQ(l[4], "               Gg    Select graphics type [22=EPS]");
  EXPECT_EQ(l[15], "     <basename2>    -P<basename2>.kvr <basename>.pin ");
  EXPECT_EQ(l[19], "     <Heading line>    ");
  EXPECT_EQ(l[29], "          <Order> <Source> <Model> <Initial Vals> for each");

  units::attach_memory(units::kScreen);
  // The same summary sent to the screen ends the run with status 1 instead of returning; its text
  // must have been written before the stop.
  EXPECT_EQ(stop_status([] { aihelp(units::kScreen); }), 1);
  EXPECT_TRUE(contains(units::take_memory(units::kScreen), "  Usage    Kavrel"));
  units::detach_memory(units::kScreen);
}

}  // namespace
