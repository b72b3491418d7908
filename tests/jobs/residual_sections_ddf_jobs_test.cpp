// Denominator df of the Wald tests with several residual sections
// (tests/jobs/residual_sections: 130 records over three sites with a
// residual variance each, random varieties), against Kenward-Roger computed
// once in R (reference.R; reference.txt).  The sections must reach the
// derivatives, and the weights of the parameter variance matrix, each as its
// own parameter whatever the order of the records or of the sections: the
// same DenDF are due with the sites met S3, S2, S1 in the data (sections.kv,
// so section 1 is S3), with the sites as codes (coded.kv, sections S1 S2
// S3), with the records sorted by site, and with numerical derivatives.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/harness.h"

namespace {

using kvtest::JobFolder;

std::vector<std::string> words_of(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> w;
  for (std::string s; in >> s;) w.push_back(s);
  return w;
}

// DenDF by term from the incremental table of the .aov file (four decimals).
std::map<std::string, double> aov_dendf(const std::string& aov) {
  std::map<std::string, double> t;
  bool in = false;
  for (const std::string& line : kvtest::lines_of(aov)) {
    if (line.find("Incremental Wald F statistics - calculation of Denominator") != std::string::npos) {
      in = true;
      continue;
    }
    const std::vector<std::string> w = words_of(line);
    if (!in || w.empty() || w[0] == "Source") continue;
    if (w.size() != 7) break;
    t[w[0]] = std::stod(w[6]);
  }
  return t;
}

// DenDF by term from the listing's Wald table (one decimal).
std::map<std::string, double> listing_dendf(const std::string& kvr) {
  std::map<std::string, double> t;
  bool in = false;
  for (const std::string& line : kvtest::lines_of(kvr)) {
    if (line.find("Source of Variation") != std::string::npos && line.find("DenDF") != std::string::npos) {
      in = true;
      continue;
    }
    const std::vector<std::string> w = words_of(line);
    if (!in || w.empty()) continue;
    if (w.size() < 5 || w[0] == "Notice:") break;
    t[w[1]] = std::stod(w[3]);
  }
  return t;
}

// The text of the first element <tag> at or after `from` in `xml`, and
// `from` moved behind it; empty at the end.
std::string element(const std::string& xml, const std::string& tag, size_t& from) {
  const size_t b = xml.find("<" + tag + ">", from);
  if (b == std::string::npos) return from = std::string::npos, std::string();
  const size_t e = xml.find("</" + tag + ">", b);
  if (e == std::string::npos) return from = std::string::npos, std::string();
  from = e;
  return xml.substr(b + tag.size() + 2, e - b - tag.size() - 2);
}

// DenDF by model term from the XML report's Wald F tests.
std::map<std::string, double> xml_dendf(const std::string& xml) {
  std::map<std::string, double> t;
  for (size_t at = xml.find("<WaldFtest>"); at != std::string::npos; at = xml.find("<WaldFtest>", at)) {
    const std::string block = element(xml, "WaldFtest", at);
    size_t p = 0, q = 0;
    const std::string term = element(block, "ModelTerm", p), d = element(block, "DenDF", q);
    if (!d.empty()) t[term] = std::stod(d);
  }
  return t;
}

// The data records sorted by site (stable, so each site keeps its order).
std::string sorted_by_site(const std::string& csv) {
  std::vector<std::string> rows = kvtest::lines_of(csv);
  std::stable_sort(rows.begin() + 1, rows.end(),
                   [](const std::string& a, const std::string& b) { return a.substr(0, 2) < b.substr(0, 2); });
  std::string out;
  for (const std::string& r : rows) out += r + "\n";
  return out;
}

struct Case {
  const char* name;
  const char* job;     // the job file of the folder
  bool sorted;         // the records sorted by site
  bool numerical;      // !DDF 1: numerical derivatives from reruns of the iteration
  const char* site;    // the name of the site term in the tables
};

const Case kCases[] = {
    {"interleaved_S3_first", "sections", false, false, "site"},
    {"interleaved_coded", "coded", false, false, "sitecode"},
    {"sorted_S1_first", "sections", true, false, "site"},
    {"interleaved_numerical", "sections", false, true, "site"},
    {"sorted_numerical", "sections", true, true, "site"},
};

class SectionDenDF : public ::testing::TestWithParam<Case> {};

TEST_P(SectionDenDF, MatchKenwardRogerInEveryOrder) {
  const Case& c = GetParam();
  const auto ref = kvtest::reference_values("residual_sections");
  JobFolder job;
  job.copy_from("tests/jobs/residual_sections");
  if (c.sorted) job.write("sections.csv", sorted_by_site(job.read("sections.csv")));
  if (c.numerical) {
    std::string kv = job.read(std::string(c.job) + ".kv");
    kv.replace(kv.find("!MAXIT 50"), 9, "!MAXIT 50 !DDF 1");
    job.write(std::string(c.job) + ".kv", kv);
  }
  const auto r = job.run({"-X", c.job});
  ASSERT_EQ(r.status, 0) << r.out;
  const std::string job_name = c.job;
  ASSERT_TRUE(r.has(job_name + ".aov") && r.has(job_name + ".kvr") && r.has(job_name + ".xml")) << r.out;
  const std::string& aov = r.files.at(job_name + ".aov");
  const std::string& kvr = r.files.at(job_name + ".kvr");
  EXPECT_EQ(aov.find("greater than the true maximum"), std::string::npos) << aov;
  const auto fine = aov_dendf(aov), listed = listing_dendf(kvr), xml = xml_dendf(r.files.at(job_name + ".xml"));
  const std::string site = c.site;
  const std::map<std::string, std::string> terms = {
      {"mu", "mu"}, {"site", site}, {"x", "x"}, {"x.site", "x." + site}};
  for (const auto& [key, term] : terms) {
    const double want = ref.at("DenDF." + key);
    ASSERT_TRUE(fine.count(term) && listed.count(term) && xml.count(term)) << term << "\n" << aov << kvr;
    EXPECT_NEAR(fine.at(term), want, 1e-3 * want) << term << "\n" << aov;
    // The listing and the XML print the same DenDF to one decimal.
    EXPECT_NEAR(listed.at(term), fine.at(term), 0.051) << term << "\n" << kvr;
    EXPECT_EQ(xml.at(term), listed.at(term)) << term;
  }
}

INSTANTIATE_TEST_SUITE_P(Orders, SectionDenDF, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
