// Functions of variance components on an earlier fit, through the built
// program: examples/pastes.kv (Davies and Goldsmith 1972, the Pastes data)
// is fitted, then its .kvr and .vvp are read by a run with option P and by a
// job with a ZIRADORE section.  The values and standard errors of the .pvc
// file are checked against the .kvr table and against g(v) and sqrt(g'Vg)
// worked in the test from the .vvp matrix as written, to the digits printed.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "support/harness.h"

namespace {

using kvtest::JobFolder;
using kvtest::RunResult;

std::string cols(const std::string& line, size_t a, size_t b) {
  if (line.size() < a) return "";
  return line.substr(a - 1, b - a + 1);
}

// Half a unit in the last digit of a printed number (fixed or exponent form).
double half_unit(const std::string& printed) {
  std::istringstream in(printed);
  std::string w;
  in >> w;
  const size_t e = w.find_first_of("Ee");
  const std::string mant = w.substr(0, e);
  const size_t dot = mant.find('.');
  const int decimals = dot == std::string::npos ? 0 : static_cast<int>(mant.size() - dot - 1);
  const int exponent = e == std::string::npos ? 0 : std::stoi(w.substr(e + 1));
  return 0.5 * std::pow(10.0, exponent - decimals);
}

struct Component {
  double v = 0, z = 0;
};

// The parameter rows of the .kvr table: Sigma in columns 50-63, z 64-70.
std::vector<Component> kvr_table(const std::string& kvr) {
  std::vector<Component> out;
  bool in = false;
  for (const std::string& l : kvtest::lines_of(kvr)) {
    if (cols(l, 2, 11) == "Model_Term") {
      in = true;
      continue;
    }
    if (!in) continue;
    if (l.find_first_not_of(' ') == std::string::npos) break;
    if (l.size() < 60 || l.find_first_not_of(' ', 59) == std::string::npos) continue;  // a term line
    out.push_back({std::stod(cols(l, 50, 63)), std::stod(cols(l, 64, 70))});
  }
  return out;
}

// The packed matrix of the .vvp file, as dense rows.
std::vector<std::vector<double>> vvp_matrix(const std::string& vvp) {
  std::istringstream in(vvp);
  std::string head;
  std::getline(in, head);
  const int n = std::stoi(cols(head, 34, 38));
  std::vector<std::vector<double>> V(n, std::vector<double>(n));
  for (int r = 0; r < n; ++r)
    for (int c = 0; c <= r; ++c) {
      in >> V[r][c];
      V[c][r] = V[r][c];
    }
  return V;
}

// The line of the .pvc file that begins with key, split into its words.
std::vector<std::string> words_after(const std::string& pvc, const std::string& key) {
  for (const std::string& l : kvtest::lines_of(pvc))
    if (l.rfind(key, 0) == 0) {
      std::istringstream in(l.substr(key.size()));
      std::vector<std::string> w;
      for (std::string x; in >> x;) w.push_back(x);
      return w;
    }
  return {};
}

void expect_printed(const std::string& printed, double want) {
  EXPECT_NEAR(std::stod(printed), want, half_unit(printed) * 1.0001 + 1e-12 * std::fabs(want)) << printed;
}

// The Pastes example fitted in job: its component table and .vvp matrix.
void fit_pastes(JobFolder& job, std::vector<Component>& table, std::vector<std::vector<double>>& V) {
  job.copy_from("examples");
  ASSERT_EQ(job.run({"-XW500", "pastes"}).status, 0);
  table = kvr_table(job.read("pastes.kvr"));
  V = vvp_matrix(job.read("pastes.vvp"));
  ASSERT_EQ(table.size(), 3u);
  ASSERT_EQ(V.size(), 3u);
}

const char* const kStatements = "F vsum batch batch.cask\nH ratio batch Residual\n";

TEST(ZiradoreJobs, FunctionsOfTheFittedComponents) {
  JobFolder job;
  std::vector<Component> table;
  std::vector<std::vector<double>> V;
  ASSERT_NO_FATAL_FAILURE(fit_pastes(job, table, V));
  const std::string title = job.read("pastes.kvr").substr(0, 60);

  // The job with a ZIRADORE section refits and evaluates its own section.
  std::string section = job.read("pastes.kv") + "ZIRADORE !DEFINE\n" + kStatements + "\n";
  job.write("pz.kv", section);
  job.write("pastes.pin", kStatements);
  job.write("f.pin", kStatements);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* pvc;
  };
  const std::vector<Case> cases = {
      {"option P with the .pin file", {"-P", "pastes.pin"}, "pastes.pvc"},
      {"results named in the options", {"-Ppastes", "f.pin"}, "pastes.pvc"},
      {"a ZIRADORE section", {"-XW500", "pz"}, "pz.pvc"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::remove((job.path() / k.pvc).c_str());
    const RunResult r = job.run(k.args);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::string pvc = job.read(k.pvc);
    const std::vector<std::string> lines = kvtest::lines_of(pvc);
    ASSERT_GE(lines.size(), 3u) << pvc;
    EXPECT_EQ(lines[0], title.substr(0, title.find_last_not_of(' ') + 1));
    EXPECT_EQ(lines[1].rfind(std::string(10, ' ') + k.pvc + " created ", 0), 0u) << lines[1];
    EXPECT_EQ(lines[2], "");

    // The component list: the .kvr values, SE = |v / z|.
    for (size_t i = 0; i < table.size(); ++i) {
      std::string key = std::string(3, ' ') + std::to_string(i + 1) + " ";
      const std::string line = [&] {
        for (const std::string& l : lines)
          if (l.rfind(key, 0) == 0) return l;
        return std::string();
      }();
      ASSERT_GE(line.size(), 85u) << pvc;
      const std::string v = line.substr(53, 16), se = line.substr(69, 16);
      expect_printed(v, table[i].v);
      expect_printed(se, std::fabs(table[i].v / table[i].z));
    }

    // F vsum = v1 + v2 with variance V11 + 2 V21 + V22.
    const auto f = words_after(pvc, "   4 vsum");
    ASSERT_EQ(f.size(), 2u) << pvc;
    expect_printed(f[0], table[0].v + table[1].v);
    expect_printed(f[1], std::sqrt(V[0][0] + 2 * V[1][0] + V[1][1]));

    // H ratio = v1 / v3: gradient (1/v3, -v1/v3^2).
    const double a = table[0].v, b = table[2].v;
    const double g[2] = {1 / b, -a / (b * b)};
    const int ix[2] = {0, 2};
    double var = 0;
    for (int p = 0; p < 2; ++p)
      for (int q = 0; q < 2; ++q) var += g[p] * g[q] * V[ix[p]][ix[q]];
    const size_t eq = pvc.find("     ratio        = ");
    ASSERT_NE(eq, std::string::npos) << pvc;
    const std::string rest = pvc.substr(pvc.find("3=", eq) + 2, 26);
    std::istringstream in(rest);
    std::string q, se;
    in >> q >> se;
    expect_printed(q, a / b);
    expect_printed(se, std::sqrt(var));

    // The XML report: one Parameter per printed line (3 components, vsum, ratio).
    const std::string xml = job.read(std::string(k.pvc).substr(0, std::string(k.pvc).size() - 4) + ".xml");
    if (k.args[0] == "-XW500") {
      const size_t z = xml.find("<Ziradore>");
      ASSERT_NE(z, std::string::npos);
      size_t count = 0;
      for (size_t p = xml.find("<Parameter>", z); p != std::string::npos && p < xml.find("</Ziradore>", z);
           p = xml.find("<Parameter>", p + 1))
        ++count;
      EXPECT_EQ(count, 5u);
    }
  }
}

// The summing braces of F and the copy statement C, with numbers and with
// names: the name replacement passes "{", "}" and "=" to the statement
// instead of reading them as the start of a component name.
TEST(ZiradoreJobs, SummingAndCopyFormsReachTheirStatements) {
  JobFolder job;
  std::vector<Component> table;
  std::vector<std::vector<double>> V;
  ASSERT_NO_FATAL_FAILURE(fit_pastes(job, table, V));
  job.write("forms.pin",
            "F t {1:3}\n"
            "F u {batch:Residual}\n"
            "C cr 6:7=2\n"
            "C cq 8=batch\n"
            "F w 1 {2}\n");
  const RunResult r = job.run({"-Ppastes", "forms.pin"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::string pvc = job.read("pastes.pvc");
  EXPECT_EQ(pvc.find("Failed to locate"), std::string::npos) << pvc;
  EXPECT_EQ(pvc.find("Failed to parse"), std::string::npos) << pvc;

  // {1:3} and {batch:Residual}: one component v1 + v2 + v3, variance the sum of V.
  double all = 0;
  for (const auto& row : V)
    for (double x : row) all += x;
  for (const char* key : {"   4 t", "   5 u"}) {
    const auto w = words_after(pvc, key);
    ASSERT_EQ(w.size(), 2u) << key << "\n" << pvc;
    expect_printed(w[0], table[0].v + table[1].v + table[2].v);
    expect_printed(w[1], std::sqrt(all));
  }
  // C cr 6:7=2 copies components 2 and 3 to 6 and 7; C cq 8=batch copies 1.
  const struct {
    const char* key;
    int from;
  } copies[] = {{"   6 ", 1}, {"   7 ", 2}, {"   8 ", 0}};
  for (const auto& c : copies) {
    const auto w = words_after(pvc, c.key);
    ASSERT_EQ(w.size(), 3u) << c.key << "\n" << pvc;
    expect_printed(w[1], table[size_t(c.from)].v);
    expect_printed(w[2], std::sqrt(V[size_t(c.from)][size_t(c.from)]));
  }
  // A brace around one term: F w 1 {2} sums v1 and v2.
  const auto w = words_after(pvc, "   9 w");
  ASSERT_EQ(w.size(), 2u) << pvc;
  expect_printed(w[0], table[0].v + table[1].v);
  expect_printed(w[1], std::sqrt(V[0][0] + 2 * V[1][0] + V[1][1]));
}

TEST(ZiradoreJobs, MissingResultsStopTheRun) {
  JobFolder job;
  job.write("f.pin", kStatements);
  const RunResult r = job.run({"-Pmodel1", "f.pin"});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.out.find(" Error: Failed to locate model1.kvr"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" Usage   KAVREL -P <xx>[.pin] "), std::string::npos) << r.out;
  EXPECT_FALSE(job.exists("model1.pvc"));
}

}  // namespace
