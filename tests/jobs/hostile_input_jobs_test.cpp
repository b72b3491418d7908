// Hostile input that used to crash, fit the wrong model without a word or
// end with the wrong status, run through the built program on the Rail
// example (examples/rail.kv: Devore 2000, the Rail data of the R package
// nlme): each now ends with a message that names the file, the line and
// what is wrong, and a non-zero exit; where the input has a meaning the fit
// is the fit of the example, with the screen saying what was assumed.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/harness.h"

namespace {

using kvtest::JobFolder;
using kvtest::RunResult;
namespace fs = std::filesystem;

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// examples/rail.kv with its line `line` (1: the title) replaced.
void rail_job(JobFolder& job, int line, const std::string& text) {
  job.copy_from("examples/rail.kv");
  job.copy_from("examples/rail.dat");
  std::vector<std::string> l = kvtest::lines_of(job.read("rail.kv"));
  l.at(static_cast<size_t>(line - 1)) = text;
  std::string kv;
  for (const std::string& s : l) kv += s + "\n";
  job.write("rail.kv", kv);
}

// A refused job: its message on the screen, a failure, and no solutions.
void expect_refused(const RunResult& r, const std::string& message) {
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.signal, 0) << r.out << r.err;
  EXPECT_GT(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(contains(r.out, message)) << r.out << r.err;
  EXPECT_FALSE(r.has("rail.sln")) << r.out;
  EXPECT_FALSE(contains(r.out, "LogL Converged")) << r.out;
}

// Qualifier values on the data-file line (line 4): a field number that is
// not one of the two fields used to crash (2147483647, 2000000, 10000000)
// or to be taken without a word (3); a number with a fraction or an
// exponent was cut to its whole part (!DF 2.5 as 2, !DF 1e308 as 1), one
// beyond 32 bits became negative, and a word became the bare value
// (!BLUP abc: a BLUP-only run).
TEST(HostileInputJobs, QualifierValuesAreCheckedAgainstWhatTheyName) {
  const std::string head = "rail.dat !SKIP 1 !EXTRA 1 ";
  const struct {
    const char* qualifiers;
    const char* message;
  } cases[] = {
      {"!SEC 2147483647", "the value 2147483647 of !SEC is not a field number: the job defines fields 1 to 2."},
      {"!SECTION 2000000", "the value 2000000 of !SECTION is not a field number: the job defines fields 1 to 2."},
      {"!ROW 3", "the value 3 of !ROW is not a field number: the job defines fields 1 to 2."},
      {"!COL 2147483647", "the value 2147483647 of !COL is not a field number: the job defines fields 1 to 2."},
      {"!KCV 10000000", "the value 10000000 of !KCV is not a field number: the job defines fields 1 to 2."},
      {"!KCV -1", "the value -1 of !KCV is not a field number: the job defines fields 1 to 2."},
      {"!DF 2.5", "the value 2.5 of !DF is not a whole number."},
      {"!DF 1e308", "the value 1e308 of !DF is not a whole number."},
      {"!DF 2147483648", "the value 2147483648 of !DF is not a whole number of at most 2147483647."},
      {"!BLUP abc", "the value abc of !BLUP is not a whole number."},
      {"!KEEP 2147483648", "the value 2147483648 of !KEEP is not a whole number of at most 2147483647."},
      {"!IMP abc", "the value abc of !IMP is not a whole number."},
      {"!MP abc", "the value abc of !MP is not a whole number."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.qualifiers);
    JobFolder job;
    rail_job(job, 4, head + c.qualifiers);
    expect_refused(job.run({"rail"}), " Error: rail.kv line 4: " + std::string(c.message));
  }
}

// A field named by its name is still taken, and !SEC on a qualifier line
// is checked there, with that line.
TEST(HostileInputJobs, FieldQualifiersOnQualifierLinesAreChecked) {
  JobFolder job;
  rail_job(job, 4, "rail.dat !SKIP 1 !EXTRA 1\n !ROW 7");
  expect_refused(job.run({"rail"}),
                 " Error: rail.kv line 5: the value 7 of !ROW is not a field number: the job defines fields 1 to 2.");
}

// $n stands for the n-th word after the job name: with fewer words the run
// used to put "00" in its place and go on (!MAXIT $1 ran no iteration,
// "!r $9" dropped the random term).  An !IF test and !DOPART keep "00",
// which they compare and choose by.
TEST(HostileInputJobs, ArgumentReferenceWithoutItsArgumentEndsTheRun) {
  const struct {
    int line;
    const char* text;
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {4, "rail.dat !SKIP 1 !EXTRA 1 !MAXIT $1", {"rail"},
       " Error: rail.kv line 4: $1 stands for argument 1 after the job name on the command line, but no argument "
       "was given."},
      {5, "travel ~ mu !r $9", {"rail", "x"},
       " Error: rail.kv line 5: $9 stands for argument 9 after the job name on the command line, but only 1 was "
       "given."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    JobFolder job;
    rail_job(job, c.line, c.text);
    expect_refused(job.run(c.args), c.message);
  }
  // The title's !DOPART $1 and an !IF test on a missing argument: the fit.
  JobFolder job;
  rail_job(job, 1, "Rail with parts !DOPART $1");
  std::string kv = job.read("rail.kv");
  kv.replace(kv.find("residual units"), 14, "!IF $2 == 7 !MAXIT 1\nresidual units");
  job.write("rail.kv", kv);
  const RunResult r = job.run({"rail"});
  ASSERT_EQ(r.status, 0) << r.out;
  const auto ref = kvtest::reference_values("rail");
  EXPECT_NEAR(kvtest::component_of(r.files.at("rail.kvr"), "Rail"), ref.at("variance Rail"),
              1e-5 * ref.at("variance Rail"));
}

// A factor as the response (Rail ~ mu) was read as six traits from one
// column: out of bounds in the trait map, text printed as a trait name.
TEST(HostileInputJobs, FactorAsTheResponseIsRefused) {
  JobFolder job;
  rail_job(job, 5, "Rail ~ mu");
  expect_refused(job.run({"rail"}),
                 " Error: rail.kv line 5: the response Rail is a factor; a response must be a variate");
}

// Options without a job name: the usage, and a failure (nothing was run).
TEST(HostileInputJobs, OptionsWithoutAJobNameFail) {
  JobFolder job;
  const RunResult r = job.run({"-N"});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_TRUE(contains(r.out, "  Usage    Kavrel   [-<options>] <basename> <arguments>")) << r.out;
}

// A result file whose name is taken by a folder: the run fails and says
// which file and why; the folder is left as it was.
TEST(HostileInputJobs, ResultFileThatIsAFolderFailsTheRun) {
  JobFolder job;
  job.copy_from("examples/rail.kv");
  job.copy_from("examples/rail.dat");
  fs::create_directory(job.path() / "rail.yht");
  const RunResult r = job.run({"rail"});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_TRUE(contains(r.out, " * ERROR * Result file rail.yht could not be written: Is a directory.")) << r.out;
  EXPECT_TRUE(fs::is_directory(job.path() / "rail.yht"));
}

// A run under a 64 Kbyte stack limit: the fit, not a crash.  (The
// sanitizers' own frames need more stack than that.)
TEST(HostileInputJobs, SmallStackLimitFits) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's frames need a larger stack";
#endif
  JobFolder job;
  job.copy_from("examples/rail.kv");
  job.copy_from("examples/rail.dat");
  kvtest::RunLimits l;
  l.stack_kb = 64;
  const RunResult r = job.run({"rail"}, "", 300, l);
  EXPECT_EQ(r.signal, 0) << r.out << r.err;
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const auto ref = kvtest::reference_values("rail");
  EXPECT_NEAR(kvtest::component_of(r.files.at("rail.kvr"), "Rail"), ref.at("variance Rail"),
              1e-5 * ref.at("variance Rail"));
}

}  // namespace

namespace {

// Functions of the Rail fit's components (.pin files run with option P):
// a statement that cannot be done, the root of a negative value, a
// variance matrix that is missing or short, and a file of no statements
// end the run with a failure; the .pvc file still holds what was done.  A
// component number beyond the components is the constant term, as the
// statement language has it, and the screen says so.
TEST(HostileInputJobs, PinStatementsThatCannotBeDoneFailTheRun) {
  JobFolder job;
  job.copy_from("examples/rail.kv");
  job.copy_from("examples/rail.dat");
  ASSERT_EQ(job.run({"rail"}).status, 0);
  job.order_dependent("a run with option P reads the fit in the folder; it fits nothing");
  const std::string vvp = job.read("rail.vvp");
  const auto ref = kvtest::reference_values("rail");
  const struct {
    const char* name;
    std::string pin;
    std::string vvp;  // the .vvp file as the run finds it
    bool fails;
    const char* message;
  } cases[] = {
      {"component beyond the list", "F total 1 + 99\n", vvp, false,
       " Notice: 99 is beyond the 2 components: it is taken as the constant term"},
      {"root of a negative value", "F z 2 * -1\nS s 3\n", vvp, true,
       " Error: SQRT(     -16.1667) of component 3 is invalid: the value is negative."},
      {"ratio of a component not there", "H r 1 99\n", vvp, true,
       " Failed to parse ZIRADORE statement: H r 1 99"},
      {"unknown statement letter", "Q foo 1\n", vvp, true, " Failed to parse ZIRADORE statement: Q foo 1"},
      {"unknown term name", "F a Rial\n", vvp, true,
       " ERROR: Failed to locate model term which matches Rial"},
      {"empty .vvp", "F total 1 + 2\n", "", true,
       " Error: the variance components of rail.kvr and their variance matrix (rail.vvp) could not be read whole:"},
      {"short .vvp", "F total 1 + 2\n", vvp.substr(0, vvp.find('\n', vvp.find('\n') + 1) + 1), true,
       " Error: the variance components of rail.kvr and their variance matrix (rail.vvp) could not be read whole:"},
      {"no statement at all", std::string(2000, 'y'), vvp, true, " Skipping: yyyyyyyyyy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    job.write("rail.pin", c.pin);
    job.write("rail.vvp", c.vvp);
    const RunResult r = job.run({"-P", "rail"});
    EXPECT_EQ(r.status, c.fails ? 1 : 0) << r.out;
    EXPECT_TRUE(contains(r.out, c.message)) << r.out;
    ASSERT_TRUE(r.has("rail.pvc")) << r.out;
  }
  // The constant term: Rail + 1.
  job.write("rail.pin", "F total 1 + 99\n");
  job.write("rail.vvp", vvp);
  const RunResult r = job.run({"-P", "rail"});
  bool found = false;
  for (const std::string& l : kvtest::lines_of(r.files.at("rail.pvc")))
    if (l.rfind("   3 total", 0) == 0) {
      found = true;
      // Printed to two decimals.
      EXPECT_NEAR(std::stod(l.substr(10)), ref.at("variance Rail") + 1.0, 0.005 + 1e-6) << l;
    }
  EXPECT_TRUE(found) << r.files.at("rail.pvc");
  // Without the listing: its name, not the .pin file's.
  fs::remove(job.path() / "rail.kvr");
  const RunResult missing = job.run({"-P", "rail"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_TRUE(contains(missing.out, " Unable to open rail.kvr\n")) << missing.out;
}

// A damaged A-inverse cache (eight bytes of an element changed) is found
// by the sum over its body and formed again: the fit is the fit with the
// pedigree.
TEST(HostileInputJobs, DamagedAinverseCacheIsFormedAgain) {
  JobFolder job;
  // A small pedigree: 4 founders, 8 progeny; records on the progeny.
  std::string ped;
  for (int i = 1; i <= 4; ++i) ped += std::to_string(i) + " 0 0\n";
  for (int i = 5; i <= 12; ++i) ped += std::to_string(i) + " " + std::to_string(1 + i % 2) + " " + std::to_string(3 + i % 2) + "\n";
  job.write("ped.txt", ped);
  std::string dat = "animal y\n";
  const double y[] = {3.1, 4.7, 2.2, 5.9, 4.4, 3.3, 6.1, 2.8, 5.2, 3.9, 4.1, 5.5};
  for (int i = 5; i <= 12; ++i) {
    dat += std::to_string(i) + " " + std::to_string(y[i - 5]) + "\n";
    dat += std::to_string(i) + " " + std::to_string(y[i - 1]) + "\n";
  }
  job.write("trial.dat", dat);
  job.write("trial.kv", "Damaged cache\n animal !P\n y\nped.txt\ntrial.dat !SKIP 1\ny ~ mu !r animal\n");
  const RunResult first = job.run({"trial"});
  ASSERT_EQ(first.status, 0) << first.out;
  const std::string listing = first.files.at("trial.kvr");
  const double animal = kvtest::component_of(listing, "animal");
  // The cache as the next run finds it: eight bytes in the middle of its
  // longest record (the elements or their columns) changed.  Records are
  // framed by their length before and after.
  std::string cache = job.read("ainverse.bin");
  size_t longest = 0, at = 0;
  for (size_t i = 0; i + 8 <= cache.size();) {
    int32_t n = 0;
    std::memcpy(&n, cache.data() + i, 4);
    ASSERT_GE(n, 0);
    if (static_cast<size_t>(n) > longest) {
      longest = static_cast<size_t>(n);
      at = i + 4 + longest / 2;
    }
    i += 8 + static_cast<size_t>(n);
  }
  ASSERT_GE(longest, 16u);
  for (size_t k = 0; k < 8; ++k) cache[at + k] = static_cast<char>(cache[at + k] ^ 0x55);
  job.write("ainverse.bin", cache);
  const RunResult r = job.run({"trial"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(contains(r.out, " Warning: ainverse.bin does not match the sum of its contents (damaged)")) << r.out;
  EXPECT_FALSE(contains(r.out, "A-inverse retrieved from ainverse.bin")) << r.out;
  EXPECT_NEAR(kvtest::component_of(r.files.at("trial.kvr"), "animal"), animal, 1e-6 * animal);
}

}  // namespace

namespace {

// Messages that named no file, no line or no reason: each now says which
// file, where, and what is wrong.
TEST(HostileInputJobs, MessagesNameTheFileTheLineAndTheReason) {
  const struct {
    const char* name;
    std::function<void(JobFolder&)> make;
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {"misspelled model term", [](JobFolder& j) { rail_job(j, 5, "travel ~ mu !r Rial"); }, {"rail"},
       " Error: rail.kv line 5: the model statement names Rial, which is neither a field defined above it nor a "
       "model function."},
      {"continuation without its .rsv file", [](JobFolder& j) { rail_job(j, 6, "residual units"); }, {"-C", "rail"},
       " Notice: Failed to read .rsv file rail.rsv: the file is empty (or was not there); step 90"},
      {"continuation from a cut .rsv file",
       [](JobFolder& j) {
         rail_job(j, 6, "residual units");
         j.write("rail.rsv", "Kavrel restart file\n");
       },
       {"-C", "rail"}, " Notice: Failed to read .rsv file rail.rsv at line "},
      {"empty pedigree",
       [](JobFolder& j) {
         j.write("ped.txt", "");
         j.write("trial.dat", "animal y\n1 2.5\n2 3.5\n");
         j.write("trial.kv", "Pedigree\n animal !P\n y\nped.txt\ntrial.dat !SKIP 1\ny ~ mu !r animal\n");
       },
       {"trial"}, " Error: the pedigree file ped.txt cannot be read: the file is empty."},
      {"pedigree that is a folder",
       [](JobFolder& j) {
         fs::create_directory(j.path() / "ped.txt");
         j.write("trial.dat", "animal y\n1 2.5\n2 3.5\n");
         j.write("trial.kv", "Pedigree\n animal !P\n y\nped.txt\ntrial.dat !SKIP 1\ny ~ mu !r animal\n");
       },
       {"trial"}, " Error: the pedigree file ped.txt cannot be read: it is a folder."},
      {"empty relationship file",
       [](JobFolder& j) {
         j.write("A.giv", "");
         j.write("trial.dat", "animal y\n1 2.5\n2 3.5\n3 1.5\n");
         j.write("trial.kv", "GIV\n animal *\n y\nA.giv\ntrial.dat !SKIP 1\ny ~ mu !r giv(animal,1)\n");
       },
       {"trial"}, " Error: A.giv is empty: it holds no matrix."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JobFolder job;
    c.make(job);
    const RunResult r = job.run(c.args);
    EXPECT_GT(r.status, 0) << r.out;
    EXPECT_TRUE(contains(r.out, c.message)) << r.out;
  }
}

}  // namespace
