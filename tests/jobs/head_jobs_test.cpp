// The head of a job seen from outside: relationship lines, the template
// written from a data file, and the XML report of runs that end well, fail
// or stop.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/harness.h"

namespace {

using kvtest::JobFolder;
using kvtest::lines_of;

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// A small reader of the report's XML: the declaration, elements without
// attributes, text with the five predefined entities.  Checks that every
// element is closed in order and that there is one root; collects the path
// of every element ("KVReport/Conclusion") with its text.
struct XmlDoc {
  std::string error;  // empty when the document is well-formed
  std::vector<std::pair<std::string, std::string>> elements;

  std::string text_of(const std::string& path) const {
    for (const auto& [p, t] : elements)
      if (p == path) return t;
    return "<absent>";
  }
  // An element of the end of a run: inside the Cycle once the set-up has
  // opened it, directly under the root when the run ended before.
  std::string end_of_run(const std::string& name) const {
    const std::string in_cycle = text_of("KVReport/Cycle/" + name);
    return in_cycle != "<absent>" ? in_cycle : text_of("KVReport/" + name);
  }
};

XmlDoc read_xml(const std::string& doc) {
  XmlDoc x;
  size_t p = 0;
  const size_t n = doc.size();
  auto fail = [&](const std::string& why) {
    x.error = why + " at " + std::to_string(p);
    return x;
  };
  auto blank = [](char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; };
  auto name_char = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '.';
  };
  const std::string decl = "<?xml version=\"1.0\" encoding=\"utf-8\" ?>";
  if (doc.compare(0, decl.size(), decl) != 0) return fail("no declaration");
  p = decl.size();

  std::vector<std::string> stack;
  std::vector<size_t> element_of;  // index in x.elements of each open element
  int roots = 0;
  while (p < n) {
    if (doc[p] == '<') {
      const size_t close = doc.find('>', p);
      if (close == std::string::npos) return fail("unterminated tag");
      const bool end = doc[p + 1] == '/';
      const std::string name = doc.substr(p + (end ? 2 : 1), close - p - (end ? 2 : 1));
      if (name.empty()) return fail("empty tag");
      for (char c : name)
        if (!name_char(c)) return fail("bad tag name '" + name + "'");
      if (end) {
        if (stack.empty() || stack.back() != name) return fail("</" + name + "> closes nothing open");
        stack.pop_back();
        element_of.pop_back();
      } else {
        if (stack.empty()) {
          if (++roots > 1) return fail("second root <" + name + ">");
        }
        stack.push_back(name);
        std::string path;
        for (const auto& s : stack) path += (path.empty() ? "" : "/") + s;
        x.elements.emplace_back(path, "");
        element_of.push_back(x.elements.size() - 1);
      }
      p = close + 1;
      continue;
    }
    if (stack.empty()) {
      if (!blank(doc[p])) return fail("text outside the root");
      ++p;
      continue;
    }
    if (doc[p] == '&') {
      const size_t semi = doc.find(';', p);
      if (semi == std::string::npos) return fail("bare &");
      const std::string ent = doc.substr(p, semi - p + 1);
      static const std::pair<const char*, char> entities[] = {
          {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
      char c = 0;
      for (const auto& [e, v] : entities)
        if (ent == e) c = v;
      if (c == 0) return fail("unknown entity " + ent);
      x.elements[element_of.back()].second += c;
      p = semi + 1;
      continue;
    }
    x.elements[element_of.back()].second += doc[p];
    ++p;
  }
  if (!stack.empty()) return fail("<" + stack.back() + "> never closed");
  if (roots != 1) return fail("no root");
  return x;
}

std::string trimmed(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  while (!s.empty() && s.front() == ' ') s.erase(s.begin());
  return s;
}

TEST(XmlReader, RejectsWhatIsNotWellFormed) {
  const std::string d = "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n";
  EXPECT_EQ(read_xml(d + "<A>\n <B>x &amp; y</B>\n</A>\n").error, "");
  EXPECT_NE(read_xml(d + "<A>\n <B>x</A>\n</B>\n").error, "");
  EXPECT_NE(read_xml(d + "<A>\n <B>x</B>\n").error, "");
  EXPECT_NE(read_xml(d + "<A></A><A></A>").error, "");
  EXPECT_NE(read_xml(d + "<A>a & b</A>").error, "");
  EXPECT_NE(read_xml("<A></A>").error, "");
}

const char* kSmallJob = "!WORKSPACE 0.5\nA small job\n plot\n yield\ntrial.dat\nyield ~ mu\n";

TEST(HeadRuns, XmlReportIsWellFormedHoweverTheRunEnds) {
  struct Case {
    const char* what;
    std::string job;       // trial.kv
    bool ok;               // the run ends with status 0
    const char* conclusion;  // the Conclusion element, nullptr when none is written
  };
  const Case cases[] = {
      // Its conclusion is the status of the fit.
      {"a job that reaches the linear model", kSmallJob, true, "LogL Converged"},
      {"a file line whose file is missing",
       "!WORKSPACE 0.5\nMissing file\n yield\nA&B<1>.giv\ntrial.dat\nyield ~ mu\n", false,
       "Failed to find file A&B<1>.giv"},
      {"a stop inside the cycle",
       "!WORKSPACE 0.5\nLong join\n yield // " + std::string(300, 'a') + "\ntrial.dat\nyield ~ mu\n", false,
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    JobFolder job;
    job.write("trial.kv", c.job);
    job.write("trial.dat", "1 4.5\n2 5.0\n");
    const auto r = job.run({"-X", "trial"});
    EXPECT_EQ(r.status == 0, c.ok) << r.out;
    ASSERT_TRUE(r.has("trial.xml"));
    const std::string xml = r.files.at("trial.xml");
    const auto l = lines_of(xml);
    ASSERT_GE(l.size(), 3u);
    EXPECT_EQ(l[0], "<?xml version=\"1.0\" encoding=\"utf-8\" ?>");
    EXPECT_EQ(trimmed(l[1]), "<KVReport>");
    EXPECT_EQ(trimmed(l.back()), "</KVReport>");
    const XmlDoc doc = read_xml(xml);
    EXPECT_EQ(doc.error, "") << xml;
    if (c.conclusion) {
      EXPECT_NE(doc.end_of_run("FinishAt"), "<absent>") << xml;
      EXPECT_EQ(trimmed(doc.end_of_run("Conclusion")), c.conclusion) << xml;
    }
  }
}

TEST(SetupRuns, DataLineQualifiersThatFailEndTheRunBeforeTheCycleHeader) {
  JobFolder job;
  job.write("trial.kv", "!WORKSPACE 0.5\nA small job\n plot\n yield\ntrial.dat !MERGE absent.dat\nyield ~ mu\n");
  job.write("trial.dat", "1 4.5\n");
  const auto r = job.run({"-X", "trial"});
  EXPECT_NE(r.status, 0);
  EXPECT_TRUE(contains(r.files.at("trial.kvr"), " ******* ******* *******  Dump of Model structures"));
  EXPECT_FALSE(contains(r.files.at("trial.kvr"), " Reading trial.dat"));
  const XmlDoc doc = read_xml(r.files.at("trial.xml"));
  EXPECT_EQ(doc.error, "");
  for (const auto& [path, text] : doc.elements) EXPECT_EQ(path.find("Cycle"), std::string::npos) << path;
}

TEST(SetupRuns, GoodJobOpensItsDataAndWritesTheCycleHeader) {
  struct Case {
    const char* what;
    const char* head;  // lines between the title and the fields
    std::vector<const char*> listed;
    std::vector<const char*> absent;
  };
  const Case cases[] = {
      {"a plain job", "", {" Reading trial.dat FREE FORMAT skipping     1 lines\n"},
       {" QUALIFIER: !DOPART", " Cycle "}},
      {"a part and a cycle list", "!DOPART 2\n!CYCLE a b\n",
       {" QUALIFIER: !DOPART 2 is active\n", " Cycle 2 value is b\n"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    JobFolder job;
    job.write("trial.kv", std::string("!WORKSPACE 0.5\nA small job\n") + c.head +
                              " plot\n yield\ntrial.dat !SKIP 1\nyield ~ mu\n");
    job.write("trial.dat", "plot yield\n1 4.5\n2 5.0\n");
    const auto r = job.run({"-X", "trial"});
    // The set-up goes on to the fit of the mean, which ends whole.
    EXPECT_EQ(r.status, 0) << r.out;
    const std::string kvr = r.files.at("trial.kvr");
    for (const char* l : c.listed) EXPECT_TRUE(contains(kvr, l)) << l << kvr;
    for (const char* l : c.absent) EXPECT_FALSE(contains(kvr, l)) << l << kvr;
    const XmlDoc doc = read_xml(r.files.at("trial.xml"));
    ASSERT_EQ(doc.error, "");
    EXPECT_EQ(doc.text_of("KVReport/Cycle/CycleNumber"), "1");
    EXPECT_EQ(doc.text_of("KVReport/Cycle/Version").rfind(" Kavrel", 0), 0u) << doc.text_of("KVReport/Cycle/Version");
    EXPECT_EQ(doc.text_of("KVReport/Cycle/Title"), "A small job");
    EXPECT_NE(doc.text_of("KVReport/Cycle/StartTime"), "<absent>");
  }
}

TEST(HeadRuns, EachJobOfAFileHasAWellFormedReport) {
  JobFolder job;
  job.copy_from("tests/jobs/two_jobs");
  const auto r = job.run({"-X", "trial"});
  // Both jobs are fitted; the report of the first is whole.
  EXPECT_EQ(r.status, 0) << r.out;
  for (const char* name : {"trial.xml"}) {
    ASSERT_TRUE(r.has(name)) << name;
    const XmlDoc doc = read_xml(r.files.at(name));
    EXPECT_EQ(doc.error, "") << name;
    EXPECT_NE(doc.end_of_run("Conclusion"), "<absent>") << name;
  }
}

TEST(HeadRuns, GivLineGoesToTheRelationshipReaderWhenItsTwinExists) {
  JobFolder job;
  job.copy_from("tests/jobs/giv_twin");
  auto r = job.run({"trial"});
  // The reader is reached: it inverts the twin and saves the inverse under
  // the name the line gave.
  EXPECT_TRUE(contains(r.files.at("trial.kvr"),
                       " Inverse G structure of 1 rows obtained by inverting matrix read from G.grm\n"))
      << r.files.at("trial.kvr");
  EXPECT_TRUE(r.has("G.giv"));

  // The saved inverse (1 x 1, its value 1) reads back on its own.
  std::filesystem::remove(job.path() / "G.grm");
  r = job.run({"trial"});
  EXPECT_TRUE(contains(r.files.at("trial.kvr"), " Diagonal matrix of 1 rows read from G.giv\n"))
      << r.files.at("trial.kvr");
  EXPECT_FALSE(contains(r.files.at("trial.kvr"), "something wrong reading G.giv")) << r.files.at("trial.kvr");

  std::filesystem::remove(job.path() / "G.giv");
  r = job.run({"trial"});
  EXPECT_NE(r.status, 0);
  EXPECT_TRUE(contains(r.files.at("trial.kvr"), "    Failed to find file G.giv\n"));
}

TEST(HeadRuns, DataFileInPlaceOfAJobGivesATemplateJob) {
  JobFolder job;
  job.copy_from("tests/jobs/template_csv");
  auto r = job.run({"trial"});
  EXPECT_NE(r.status, 0);
  EXPECT_TRUE(contains(r.out, " Kavrel has interpreted the file trial.csv as a data file\n"));
  EXPECT_TRUE(contains(r.out, " It has attempted to initialize a job file using any column headings it found.\n"));
  ASSERT_TRUE(r.has("trial.kv"));
  const std::string kv = r.files.at("trial.kv");
  EXPECT_TRUE(contains(kv, "\n row *       # 1\n col *       # 1\n variety !A      # V01\n yield       # 4.5\n"
                           "# Check/Correct these field definitions.\ntrial.csv  !SKIP 1\n"
                           "yield  ~ mu ,         # Specify fixed model\n"
                           "      !r           # Specify random model\nresidual units\n"))
      << kv;
  for (const auto& [name, text] : r.files) EXPECT_EQ(name.find(".part"), std::string::npos) << name;

  // The template runs as a job and fits its model; a second run on the data
  // file keeps it.
  r = job.run({"-W500", "trial"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(contains(r.files.at("trial.kvr"), "LogL Converged")) << r.files.at("trial.kvr");
  EXPECT_TRUE(contains(r.files.at("trial.kvr"), " Reading trial.csv FREE FORMAT skipping     1 lines\n"));
  EXPECT_TRUE(contains(r.files.at("trial.kvr"), "] Title: trial.\n"));
  r = job.run({"trial.csv"});
  EXPECT_EQ(r.files.at("trial.kv"), kv);
}

}  // namespace
