// The OWN exchange with a user's program: a small shell script in a temporary
// folder plays the program; it records its arguments, keeps a copy of the
// .own file it was given, and writes the .gdg answer the test prepared.
#include "jobparse/own.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fixture.h"
#include "foundation/ffmt.h"
#include "foundation/osproc.h"
#include "foundation/packed.h"

namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void spit(const fs::path& p, const std::string& s) { std::ofstream(p) << s; }

// A value in a 14-column field, as the files hold them.
std::string d14(double v) {
  std::string s = kv::ffmt::E(v, 14, 7);
  s[s.find('E')] = 'D';
  return s;
}

std::string head(int r, int npar, int control, int form) {
  return kv::ffmt::I(r, 5) + kv::ffmt::I(npar, 5) + kv::ffmt::I(control, 5) +
         kv::ffmt::I(form, 5) + "\n";
}

// Values six to a line.
std::string rows(const std::vector<double>& v) {
  std::string s;
  for (size_t i = 0; i < v.size(); ++i) {
    s += d14(v[i]);
    if (i % 6 == 5 || i + 1 == v.size()) s += "\n";
  }
  return s;
}

class OwnExchange : public jptest::ParserTest {
 protected:
  void SetUp() override {
    ParserTest::SetUp();
    char tmpl[] = "/tmp/kvownXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    program = (dir / "prog.sh").string();
    spit(program,
         "#!/bin/sh\n"
         "d=$(dirname \"$0\")\n"
         "cp \"$1.own\" \"$d/seen.own\" || exit 9\n"
         "printf '%s\\n' \"$#\" \"$1\" > \"$d/args\"\n"
         "if [ -f \"$d/answer.gdg\" ]; then cp \"$d/answer.gdg\" \"$1.gdg\"; fi\n"
         "exit $(cat \"$d/exitcode\" 2>/dev/null || echo 0)\n");
    chmod(program.c_str(), 0755);
    base = (dir / "job").string();
  }
  void TearDown() override {
    fs::remove_all(dir);
    ParserTest::TearDown();
  }

  struct Run {
    int32_t status = -1;
    int32_t fault = 0;
    int32_t model = 0;
    int32_t form = -99;
    int32_t control = 0;
    std::vector<double> params;
    std::vector<double> mats;
  };

  // One exchange for order r and the given parameters; answer is the .gdg
  // text the program writes (none when empty).
  Run run(int32_t r, std::vector<double> params, const std::string& answer, int32_t control = 0) {
    if (!answer.empty()) spit(dir / "answer.gdg", answer);
    Run out;
    out.params = std::move(params);
    out.control = control;
    const int32_t npar = static_cast<int32_t>(out.params.size());
    out.mats.assign(static_cast<size_t>((npar + 1) * kv::packed_size(r)), -7.0);
    kv::Text<200> b(base);
    kv::Text<80> prog(program);
    out.status = aidown(kv::RealView(out.params.data(), npar), npar, out.control, r,
                        kv::RealView(out.mats.data(), static_cast<int64_t>(out.mats.size())),
                        out.model, out.form, b, prog, 7, out.fault);
    return out;
  }

  fs::path dir;
  std::string program;
  std::string base;
};

TEST_F(OwnExchange, ToeplitzFormGivesSymmetricBandedMatrixAndWritesOwnFile) {
  // Form r: the first column of G; G(i, j) = value |i - j| + 1.  The
  // derivative is given the same way.
  const std::string gdg = head(3, 1, 2, 3) + rows({0.75}) + rows({4, 2, 1}) + rows({1, 0.5, 0});
  Run r = run(3, {0.5}, gdg);
  ASSERT_EQ(r.status, 0) << listing();
  EXPECT_EQ(r.fault, 0);
  EXPECT_EQ(r.form, 3);
  EXPECT_EQ(r.model, 9);
  EXPECT_EQ(r.control, 2);        // written back by the program
  EXPECT_DOUBLE_EQ(r.params[0], 0.75);
  // [[4,2,1],[2,4,2],[1,2,4]] as a packed lower triangle, row by row.
  const std::vector<double> g = {4, 2, 4, 1, 2, 4};
  const std::vector<double> dg = {1, 0.5, 1, 0, 0.5, 1};
  for (size_t k = 0; k < 6; ++k) {
    EXPECT_DOUBLE_EQ(r.mats[k], g[k]) << k;
    EXPECT_DOUBLE_EQ(r.mats[6 + k], dg[k]) << k;
  }

  // The program got exactly one argument, the files' stem.
  EXPECT_EQ(slurp(dir / "args"), "1\n" + base + "A\n");
  // The .own file: order, npar, control; the parameters in D14.7; the
  // explanation after an empty line.
  std::istringstream own(slurp(dir / "seen.own"));
  std::string l;
  std::getline(own, l);
  EXPECT_EQ(l, "    3    1    0");
  std::getline(own, l);
  EXPECT_EQ(l, " 0.5000000D+00");
  std::getline(own, l);
  EXPECT_EQ(l, "");
  std::getline(own, l);
  EXPECT_EQ(l, " This file was written by Kavrel for reading by your program " + program);
  const std::string all = slurp(dir / "seen.own");
  EXPECT_NE(all.find(" specifying the order of the matrices         (    3)"), std::string::npos);
  EXPECT_NE(all.find("            the number of variance parameters (    1)"), std::string::npos);
  EXPECT_NE(all.find(" These are to be each of 6 elements being lower triangle"), std::string::npos);
}

TEST_F(OwnExchange, DenseDiagonalAndSparseForms) {
  // Form 0: the packed lower triangle; the control value 1 uses letter B.
  {
    Run r = run(2, {1.0}, head(2, 1, 1, 0) + rows({1.0}) + rows({5, 1, 3}) + rows({1, 0, 1}), 1);
    ASSERT_EQ(r.status, 0) << listing();
    EXPECT_EQ(slurp(dir / "args"), "1\n" + base + "B\n");
    EXPECT_EQ((std::vector<double>(r.mats.begin(), r.mats.begin() + 6)),
              (std::vector<double>{5, 1, 3, 1, 0, 1}));
  }
  // Form -2: the diagonal (model 8), derivatives negated, G not.
  {
    Run r = run(3, {1.0}, head(3, 1, 0, -2) + rows({1.0}) + rows({2, 3, 4}) + rows({1, 1, 0.5}));
    ASSERT_EQ(r.status, 0) << listing();
    EXPECT_EQ(r.model, 8);
    EXPECT_EQ((std::vector<double>(r.mats.begin(), r.mats.begin() + 6)),
              (std::vector<double>{2, 3, 4, -1, -1, -0.5}));
  }
  // Form -1: sparse cells, others 0; the derivative's 0.5 becomes -0.5.
  {
    const std::string gdg = head(2, 1, 0, -1) + rows({1.0}) +
                            "1 1 4.0\n2 1 -1.0\n2 2 3.0\n"
                            "1 1 0.5\n2 2 0\n";
    Run r = run(2, {1.0}, gdg);
    ASSERT_EQ(r.status, 0) << listing();
    EXPECT_EQ(r.model, 9);
    EXPECT_EQ((std::vector<double>(r.mats.begin(), r.mats.begin() + 6)),
              (std::vector<double>{4, -1, 3, -0.5, 0, -0.0}));
  }
}

TEST_F(OwnExchange, InvalidFourthFieldListsThePermittedValues) {
  Run r = run(4, {1.0}, head(4, 1, 0, 3) + rows({1.0}) + rows(std::vector<double>(20, 1.0)));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.fault, 4);
  const std::string out = listing();
  EXPECT_NE(out.find(" Invalid 4th field retrieving OWN matrices 3\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Permitted values: 0 1 -1 4 -4"), std::string::npos) << out;
  EXPECT_NE(out.find("KAVREL failed to read the first matrix from your GDG              file"),
            std::string::npos);
  EXPECT_NE(out.find(" Kavrel failed reading the third section of " + base + "A.gdg"),
            std::string::npos);
}

TEST_F(OwnExchange, SparseMatrixMustEndAtItsLastCell) {
  // G stops after cell (2, 1): the derivative's first line must not be taken
  // as part of G.
  const std::string gdg = head(2, 1, 0, 1) + rows({1.0}) +
                          "1 1 4.0\n2 1 1.0\n"
                          "1 1 1.0\n2 2 1.0\n";
  Run r = run(2, {1.0}, gdg);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.fault, 4);
  const std::string out = listing();
  EXPECT_NE(out.find(" Kavrel failed reading the third section of"), std::string::npos) << out;
  EXPECT_NE(out.find("did not end with cell (2,2)"), std::string::npos) << out;

  // A missing last line of the last matrix: the end of the file fails it.
  Run r2 = run(2, {1.0}, head(2, 1, 0, 1) + rows({1.0}) + "1 1 4\n2 2 3\n1 1 1\n2 1 1\n");
  EXPECT_EQ(r2.status, 1);
  EXPECT_NE(listing().find(" Kavrel failed reading derivative matrix from"), std::string::npos);
}

TEST_F(OwnExchange, SparseCellChecks) {
  struct Case {
    std::string cells;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"1 2 4.0\n", " Invalid matrix cell numbers   1   2"},
      {"1 1 4.0\n3 1 1.0\n", " Invalid matrix cell numbers   3   1"},
      {"2 1 4.0\n", " Last GDG record read was     2    1"},
  };
  for (const auto& c : cases) {
    Run r = run(2, {1.0}, head(2, 1, 0, 1) + rows({1.0}) + c.cells);
    EXPECT_EQ(r.status, 1) << c.cells;
    EXPECT_NE(listing().find(c.message), std::string::npos) << c.cells;
  }
}

TEST_F(OwnExchange, FirstLineMustAgreeWithTheCall) {
  Run r = run(3, {1.0}, head(2, 1, 0, 0) + rows({1.0}) + rows({1, 0, 1}) + rows({1, 0, 1}));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.fault, 4);
  const std::string out = listing();
  EXPECT_NE(out.find(" KAVREL failed to read the derivative matrix -2 from your GDG file"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find(" which should look like [    3    1    0]"), std::string::npos) << out;
}

TEST_F(OwnExchange, FailingProgramIsReportedAndStaleResultsAreNotRead) {
  const std::string good = head(2, 1, 0, 0) + rows({9.0}) + rows({5, 1, 3}) + rows({1, 0, 1});
  // A .gdg left by an earlier run, and a program that writes nothing.
  spit(dir / "jobA.gdg", good);
  {
    Run r = run(2, {1.0}, "");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.fault, 4);
    EXPECT_DOUBLE_EQ(r.params[0], 1.0);
    EXPECT_DOUBLE_EQ(r.mats[0], -7.0);
    EXPECT_NE(listing().find("wrote no " + base + "A.gdg"), std::string::npos);
    EXPECT_FALSE(fs::exists(dir / "jobA.gdg"));
  }
  // A program that writes a good file but exits with status 3.
  spit(dir / "exitcode", "3\n");
  {
    Run r = run(2, {1.0}, good);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.fault, 4);
    EXPECT_DOUBLE_EQ(r.mats[0], -7.0);
    EXPECT_NE(listing().find("exit status 3"), std::string::npos);
    EXPECT_TRUE(has_stored(4, "OWN program " + program + " exit status 3"));
  }
  // A program that cannot be started.
  fs::remove(dir / "exitcode");
  program = (dir / "missing-program").string();
  {
    Run r = run(2, {1.0}, good);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.fault, 4);
    EXPECT_NE(listing().find("could not be started"), std::string::npos);
  }
}

TEST_F(OwnExchange, FileNamesReachTheProgramQuotedThroughTheShell) {
  // The program runs through the shell, but text in the job's file name
  // that a shell would expand, split or end a quote with goes to the
  // program as one argument, as it is.
  for (const std::string name : {"j$(touch${IFS}x);y", "j'$(touch x)'y", "q\"c`touch${IFS}x`\\z", "a b"}) {
    SCOPED_TRACE(name);
    base = (dir / name).string();
    Run r = run(2, {1.0}, head(2, 1, 0, 0) + rows({1.0}) + rows({5, 1, 3}) + rows({1, 0, 1}));
    EXPECT_EQ(r.status, 0) << listing();
    // The stem is the base name up to its first blank.
    const std::string stem = base.substr(0, base.find(' ')) + "A";
    EXPECT_EQ(slurp(dir / "args"), "1\n" + stem + "\n");
    EXPECT_TRUE(fs::exists(stem + ".own"));
    EXPECT_FALSE(fs::exists("x"));
    EXPECT_FALSE(fs::exists(dir / "x"));
  }
}

TEST_F(OwnExchange, ProgramWordIsTheJobsShellText) {
  // The program word is the user's own and goes to the shell as written:
  // a variable in it is expanded.
  ASSERT_EQ(setenv("KV_OWN_TEST_DIR", dir.c_str(), 1), 0);
  program = "$KV_OWN_TEST_DIR/prog.sh";
  Run r = run(2, {1.0}, head(2, 1, 0, 0) + rows({1.0}) + rows({5, 1, 3}) + rows({1, 0, 1}));
  unsetenv("KV_OWN_TEST_DIR");
  EXPECT_EQ(r.status, 0) << listing();
  EXPECT_EQ(slurp(dir / "args"), "1\n" + base + "A\n");
}

TEST(OwnFiles, FileStem) {
  using own_exchange::file_stem;
  EXPECT_EQ(file_stem(kv::Text<200>("trial.dat"), 0), "trialA");  // extension dropped
  EXPECT_EQ(file_stem(kv::Text<200>("ab.cd"), 0), "ab.cdA");      // 5 characters: kept
  EXPECT_EQ(file_stem(kv::Text<200>("job.kv"), 1), "job.kvB");     // not a 4-character extension
  EXPECT_EQ(file_stem(kv::Text<200>("job x"), 2), "jobC");         // up to the first blank
  EXPECT_EQ(file_stem(kv::Text<200>(" job"), 0), "");
  EXPECT_EQ(file_stem(kv::Text<200>("job"), -18), "");             // no letter: no path tricks
  EXPECT_EQ(file_stem(kv::Text<200>(std::string(70, 'a')), 0), std::string(60, 'a') + "A");
}

TEST(OwnFiles, FixedFieldReals) {
  struct Case {
    std::string field;
    bool ok;
    double value;
  };
  const std::vector<Case> cases = {
      {"  0.4000000D+01", true, 4.0}, {"   -1.2500000E-02", true, -0.0125},
      {"              ", true, 0.0},  {"4.", true, 4.0},
      {"4", true, 4e-7},                // no point: the last 7 digits are decimals
      {"12345678", true, 1.2345678},    {" 1 . 5", true, 1.5},  // blanks ignored
      {"1.0-3", true, 1e-3},            {"2.5d2", true, 250.0},
      {"abc", false, 0.0},              {"1.0E", false, 0.0},  {"1.0x", false, 0.0},
  };
  for (const auto& c : cases) {
    double v = -1;
    EXPECT_EQ(own_exchange::read_fixed_real(c.field, 7, v), c.ok) << c.field;
    if (c.ok) {
      EXPECT_NEAR(v, c.value, 1e-15 + 1e-12 * std::fabs(c.value)) << c.field;
    }
  }
}

TEST(OwnFiles, Aigetown) {
  struct Case {
    std::string text;
    std::string name;   // "=" when unchanged
    std::string after;  // the text afterwards, trimmed
  };
  const std::vector<Case> cases = {
      {"!OWN myprog !SKIP 2", "myprog", "!SKIP 2"},
      {"!OWN !SKIP 2", "=", "!SKIP 2"},                // the next qualifier stays
      {"!OWN", "=", ""},
      {"!OWN , rest", "=", "rest"},
      {"!OWN \"my prog\" x", "my prog", "x"},          // quoted, with a blank
      {"!OWN 'a b' x", "a b", "x"},
      {"!OWN prog, x", "prog", ", x"},                  // the comma stays
  };
  for (const auto& c : cases) {
    kv::Text<60> text(c.text);
    kv::Text<20> name("OLD");
    aigetown(text.data(), name, 60);
    EXPECT_EQ(std::string(name.trimmed()), c.name == "=" ? "OLD" : c.name) << c.text;
    EXPECT_EQ(std::string(kv::trim(text.view())), c.after) << c.text;
  }
}

TEST(OsProcess, ExitStatusAndStartFailure) {
  EXPECT_TRUE(kv::os::run_program("true", {}).ok());
  const auto f = kv::os::run_program("sh", {"-c", "exit 5"});
  EXPECT_TRUE(f.started);
  EXPECT_FALSE(f.ok());
  EXPECT_EQ(f.exit_status, 5);
  const auto m = kv::os::run_program("/nonexistent/kv-no-such-program", {});
  EXPECT_FALSE(m.started);
  EXPECT_FALSE(m.ok());
  const auto s = kv::os::run_program("sh", {"-c", "kill -9 $$"});
  EXPECT_FALSE(s.ok());
  EXPECT_EQ(s.signal, 9);
}

TEST(OsProcess, ShellCommandsQuoteTheirArguments) {
  const struct {
    std::string in, quoted;
  } cases[] = {{"plain", "'plain'"}, {"", "''"}, {"it's", "'it'\\''s'"}, {"a b;$x`y`", "'a b;$x`y`'"}};
  for (const auto& c : cases) EXPECT_EQ(kv::os::shell_quote(c.in), c.quoted) << c.in;

  // Each argument arrives as one word; the exit status, a missing program
  // and a signal are seen as from a direct start.
  char tmpl[] = "/tmp/kvshXXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const fs::path out = fs::path(tmpl) / "out";
  const auto ok = kv::os::run_shell_command("printf '%s|' > " + out.string(), {"a b", "it's", "$HOME"});
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(slurp(out), "a b|it's|$HOME|");
  const auto f = kv::os::run_shell_command("exit", {"5"});
  EXPECT_TRUE(f.started);
  EXPECT_EQ(f.exit_status, 5);
  const auto m = kv::os::run_shell_command("/nonexistent/kv-no-such-program", {"x"});
  EXPECT_FALSE(m.started);
  EXPECT_NE(kv::os::describe(m).find("could not be started"), std::string::npos);
  EXPECT_EQ(kv::os::run_shell_command("kill -9 $$;", {}).signal, 9);
  fs::remove_all(tmpl);
}

}  // namespace
