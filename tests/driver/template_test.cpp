// The template job written from a data file, and that the job-line reader
// and the job driver accept it as a job.
#include "driver/template.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "foundation/blocks/all.h"
#include "inprocess.h"
#include "jobparse/gtline.h"

namespace {

using drivertest::contains;
using drivertest::lines_of;
namespace fs = std::filesystem;
namespace units = kv::units;

class Template : public drivertest::InProcess {
 protected:
  void SetUp() override {
    InProcess::SetUp();
    fresh_process_state();
  }
  // Writes the data file, makes the template; returns its lines ("" when none).
  std::vector<std::string> make(const std::string& data_name, const std::string& text, bool expect_made = true) {
    write(data_name, text);
    fresh_process_state();
    std::string name = data_name;
    bool made = false;
    const std::string ext = data_name.substr(data_name.rfind('.'));
    kvmtemplate(name, ext, made);
    EXPECT_EQ(made, expect_made);
    EXPECT_EQ(name, data_name.substr(0, data_name.rfind('.')) + ".kv");
    return lines_of(read(name));
  }
  // The lines between the comment lines of the data and the closing lines.
  static std::vector<std::string> field_lines(const std::vector<std::string>& t) {
    std::vector<std::string> f;
    for (size_t i = 2; i < t.size(); ++i) {
      if (t[i] == "# Check/Correct these field definitions.") break;
      if (!t[i].empty() && t[i][0] != '#') f.push_back(t[i]);
    }
    return f;
  }
  bool leftovers() {
    for (const auto& e : fs::directory_iterator(dir_))
      if (e.path().filename().string().find(".part") != std::string::npos) return true;
    return false;
  }
};

TEST_F(Template, TrialCsvGivesFieldLinesSkipAndModel) {
  const auto t = make("trial.csv", "row,col,variety,yield\n1,1,V01,4.5\n1,1,V01,4.5\n1,1,V01,4.5\n1,1,V01,4.5\n");
  const std::vector<std::string> expected = {
      "# !WORKSPACE 1 !RENAME !ARGS ",
      "Title: trial. !DOPART $1",
      "#row,col,variety,yield",
      "#1,1,V01,4.5",
      "#1,1,V01,4.5",
      "#1,1,V01,4.5",
      "#1,1,V01,4.5",
      " row *       # 1",
      " col *       # 1",
      " variety !A      # V01",
      " yield       # 4.5",
      "# Check/Correct these field definitions.",
      "trial.csv  !SKIP 1",
      "yield  ~ mu ,         # Specify fixed model",
      "      !r           # Specify random model",
      "residual units",
  };
  EXPECT_EQ(t, expected);
  EXPECT_FALSE(leftovers());
}

TEST_F(Template, QualifiersGuessedFromHeadingAndValues) {
  struct Case {
    const char* name;
    const char* data;  // five lines
    std::vector<std::string> fields;
    const char* model;
    const char* skip;
  };
  const std::string four = "1 2 3 4\n1 2 3 4\n1 2 3 4\n";
  const Case cases[] = {
      {"ped.dat", "animal!P sire!P dam!P weight\nA1 S1 D1 250\nA2 S1 D1 260\nA3 S2 D2 255\nA4 S2 D2 270\n",
       {" animal !P       # A4", " sire !P       # S2", " dam !P       # D2", " weight       # 270"},
       "weight  ~ mu ,", "!SKIP 1"},
      {"v.txt", "a b c d\n1 1 1 1\n1 1 1 1\n1 1 1 1\n12 7 NA x\n",
       {" a !I      # 12", " b *       # 7", " c       # NA", " d !A      # x"}, "c  ~ mu ,", "!SKIP 1"},
      // A heading with a "!" elsewhere makes the other words plain; "!" alone
      // takes the value to choose between * and !A.
      {"w.dat", "x! y! z\n1 1 1\n1 1 1\n1 1 1\n3 ab 5\n", {" x *       # 3", " y !A       # ab", " z       # 5"},
       "z  ~ mu ,", "!SKIP 1"},
      // The first line is data: it serves as the heading all the same.
      {"d.dat", "1 2 3\n4 5 6\n7 8 9\n1 2 3\n4 5 6\n", {" 1 *       # 4", " 2 *       # 5", " 3 *       # 6"},
       "3  ~ mu ,", "!SKIP 1"},
      // A later heading line wins and sets the skip count.
      {"h.dat", "My trial\nplot yield\n1 4.5\n2 4.6\n3 4.7\n", {" plot *       # 3", " yield       # 4.7"},
       "yield  ~ mu ,", "!SKIP 2"},
      // More names than values: the rest of the heading as one line.
      {"s.dat", "a b c d\n1 2\n1 2\n1 2\n1 2\n", {" a *       # 1", " b *       # 2", " c d"}, "b  ~ mu ,",
       "!SKIP 1"},
      {"r.dat", "row.names yield\nr1 1.5\nr2 1.5\nr3 1.5\nr4 2.5\n", {" names      # r4", " yield       # 2.5"},
       "yield  ~ mu ,", "!SKIP 1"},
      // Quoted items and blanks inside the items of a comma-separated line.
      {"q.csv", "'plot no',\"yield kg\",site name\n1,2.5,A b\n1,2.5,A b\n1,2.5,A b\n1,2.5,'A b'\n",
       {" plot_no *       # 1", " yield_kg       # 2.5", " site_name !A      # A_b"}, "yield_kg  ~ mu ,",
       "!SKIP 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto t = make(c.name, c.data);
    EXPECT_EQ(field_lines(t), c.fields);
    ASSERT_GE(t.size(), 4u);
    EXPECT_EQ(t[t.size() - 3].substr(0, std::string(c.model).size()), c.model);
    EXPECT_TRUE(contains(t[t.size() - 4], c.skip)) << t[t.size() - 4];
  }
}

TEST_F(Template, ShortOrLongDataFiles) {
  // Fewer than five lines: a template without field lines.
  auto t = make("short.csv", "row,col,yield\n1,1,4.5\n");
  EXPECT_TRUE(field_lines(t).empty());
  EXPECT_EQ(t[t.size() - 4], "short.csv  !SKIP 1");
  EXPECT_EQ(t[t.size() - 3], "  ~ mu ,         # Specify fixed model");

  // A heading of more than a thousand characters arrives in pieces, which
  // are shown one by one and joined; the values start a record of their own.
  std::string head, row;
  for (int i = 1; i <= 150; ++i) {
    head += (i > 1 ? "," : "") + std::string("trait_") + std::to_string(1000 + i);
    row += (i > 1 ? "," : "") + std::to_string(i % 10) + ".5";
  }
  t = make("wide.csv", head + "\n" + row + "\n" + row + "\n" + row + "\n" + row + "\n");
  const auto f = field_lines(t);
  ASSERT_EQ(f.size(), 150u);
  EXPECT_EQ(f.front(), " trait_1001       # 1.5");
  EXPECT_EQ(f.back(), " trait_1150       # 0.5");
  for (const auto& l : t) EXPECT_LE(l.size(), 1001u);
  EXPECT_EQ(t[t.size() - 3], "trait_1001  ~ mu ,         # Specify fixed model");

  // A heading beyond 4095 characters is cut, with a warning in the template.
  head.clear();
  for (int i = 1; i <= 500; ++i) head += (i > 1 ? "," : "") + std::string("trait_") + std::to_string(1000 + i);
  t = make("huge.csv", head + "\n" + row + "\n" + row + "\n" + row + "\n" + row + "\n");
  bool warned = false;
  for (const auto& l : t) warned = warned || l == "Warning: Heading line is too long; truncated from trait_1001,trait_1002,trait_1003,trait_1";
  EXPECT_TRUE(warned);
  // The warning, a field per value, and the names without values as one line.
  EXPECT_EQ(field_lines(t).size(), 1u + 150u + 1u);
}

TEST_F(Template, ExistingTemplateOrMissingDataLeavesNothingBehind) {
  write("trial.kv", "my own job\n");
  make("trial.csv", "a,b\n1,2\n1,2\n1,2\n1,2\n", false);
  EXPECT_EQ(read("trial.kv"), "my own job\n");
  EXPECT_FALSE(leftovers());

  std::string name = "none.dat";
  bool made = true;
  kvmtemplate(name, ".dat", made);
  EXPECT_FALSE(made);
  EXPECT_EQ(name, "none.kv");
  EXPECT_FALSE(exists("none.kv"));
  EXPECT_FALSE(leftovers());
}

TEST_F(Template, TemplateIsAJobTheReaderAccepts) {
  // Labels, numbers and empty columns in the heading and the values.
  const std::string data =
      "Site,Plot,,Variety,Yield kg,N\n"
      "S1,1,,V01,4.5,120\n"
      "S1,2,,V02,*,90\n"
      "S2,1,,V03,5.1,NA\n"
      "S2,12,,V04,4.9,60\n";
  const auto t = make("field.csv", data);

  // The logical job lines, as the job driver would be given them.
  fresh_process_state();
  units::OpenOptions opts;
  opts.status = units::Status::old;
  ASSERT_EQ(units::open(units::kJob, "field.kv", opts), 0);
  std::vector<std::string> got;
  int32_t stream = units::kJob;
  while (gtline(stream) == 0) got.push_back(std::string(alphacommon::line.trimmed()));
  const std::vector<std::string> expected = {
      "Title: field.", " Site !A", " Plot !I", " Variety !A", " Yield_kg", " N !I",
      "field.csv  !SKIP 1", "Yield_kg  ~ mu ,", "!R", "residual units",
  };
  ASSERT_EQ(got.size(), expected.size()) << ::testing::PrintToString(got);
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(kv::trim(got[i]), kv::trim(expected[i])) << i;
  units::close_all(false);

  // And the job runs: its head is read up to the data-file line.
  drivertest::work.status = 1;  // the analysis fails: the run says so
  const auto o = run({"-W500", "field"});
  EXPECT_EQ(o.status, 1) << o.screen;
  const std::string kvr = read("field.kvr");
  EXPECT_TRUE(contains(kvr, "] Title: field.\n"));
  EXPECT_EQ(facode::nfact, 5);
  EXPECT_EQ(alphacommon::factor(4).trimmed(), "Yield_kg");
}

}  // namespace
