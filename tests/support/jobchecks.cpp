// The checks of every successful job run (see jobchecks.h): what the job
// file says about its data, the printed tables read back, the invariants
// between the result files, and the run on shuffled records.
#include "support/jobchecks.h"

#include <expat.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string_view>

namespace kvtest {

namespace {

// ---------------------------------------------------------------- words

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string trim(std::string_view s) {
  const size_t a = s.find_first_not_of(" \t\r");
  if (a == std::string_view::npos) return {};
  const size_t b = s.find_last_not_of(" \t\r");
  return std::string(s.substr(a, b - a + 1));
}

// Words of a line, separated by blanks, tabs and (with commas) commas.
std::vector<std::string> words(std::string_view line, bool commas = true) {
  std::vector<std::string> w;
  std::string cur;
  for (const char c : line) {
    if (c == ' ' || c == '\t' || c == '\r' || (commas && c == ',')) {
      if (!cur.empty()) w.push_back(std::move(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) w.push_back(std::move(cur));
  return w;
}

// A whole word read as a number.
std::optional<double> number(std::string_view s) {
  const std::string t = trim(s);
  if (t.empty()) return std::nullopt;
  char* end = nullptr;
  const double v = std::strtod(t.c_str(), &end);
  if (end != t.c_str() + t.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

// The value of one unit in the last digit a printed number shows
// ("12.50" 0.01, "0.1234E-04" 1e-8, "120" 1).
double last_unit(std::string_view printed) {
  const std::string t = trim(printed);
  size_t e = t.find_first_of("Ee");
  int exponent = 0;
  if (e != std::string::npos) exponent = std::atoi(t.c_str() + e + 1);
  const std::string mant = t.substr(0, e);
  const size_t dot = mant.find('.');
  const int decimals = dot == std::string::npos ? 0 : static_cast<int>(mant.size() - dot - 1);
  return std::pow(10.0, exponent - decimals);
}

// Two printed numbers agree to print resolution: they differ by at most one
// unit in the last digit of the coarser one (each was rounded once).
bool same_printed(const std::string& a, const std::string& b) {
  const auto x = number(a), y = number(b);
  if (!x || !y) return trim(a) == trim(b);
  // Values at rounding noise (a LogL of 1e-15) count as the same.
  return std::abs(*x - *y) <= std::max(last_unit(a), last_unit(b)) * 1.0001 + 1e-10;
}

bool is_missing(double v) { return std::abs(v + 1e-37) < 1e-40; }

// ---------------------------------------------------------------- the job file

struct JobFile {
  bool read = false;
  std::vector<std::string> fields;  // the leading plain fields, one data item each, in order
  std::vector<bool> factor;         // of each of them: a class factor (a count, !A, !I or !P)
  bool all_fields = false;          // fields covers every field of the job
  std::string data;                 // the data file, relative to the job folder
  int skip = 0;                     // heading lines of the data file
  std::vector<std::string> responses;
  bool gaussian = true;             // no qualifier on the response but !WT
  std::string weight;               // the field !WT names
  bool calc = false;                // !CALC lines recompute fields during the fit
  std::string why_not;              // what keeps the job from the record-order check
};

bool is_count(const std::string& w) { return w == "*" || number(w).has_value(); }

// Field qualifiers that neither take a word nor change which data item a
// field reads: class factors (!A, !I, !AS), pedigree fields, list sorting.
bool plain_qualifier(const std::string& q) {
  const std::string u = upper(q);
  if (u.rfind("ABS", 0) == 0 || u.rfind("ARC", 0) == 0) return false;
  return u[0] == 'A' || u[0] == 'I' || u == "P" || u.rfind("SORT", 0) == 0 || u.rfind("PR", 0) == 0;
}

JobFile read_job(const std::string& text, const FolderFiles& files) {
  JobFile job;
  std::vector<std::string> lines = lines_of(text);
  for (auto& l : lines)
    if (!l.empty() && l.back() == '\r') l.pop_back();
  if (lines.size() < 3) {
    job.why_not = "job file too short";
    return job;
  }
  const auto names_file = [&files](const std::string& line) {
    const auto w = words(line, false);
    return !w.empty() && w[0][0] != '!' && files.count(w[0]) > 0;
  };
  // Directive lines before the title; then field lines up to the first
  // line that names a file of the folder.
  size_t i = 0;
  while (i < lines.size() && (trim(lines[i]).empty() || trim(lines[i])[0] == '!' || trim(lines[i])[0] == '#')) ++i;
  ++i;
  bool plain = true;
  for (; i < lines.size() && !names_file(lines[i]); ++i) {
    const auto w = words(lines[i]);
    if (w.empty() || w[0][0] == '#') continue;
    if (w[0][0] == '!') {
      plain = false;  // a directive or skip line among the fields
      continue;
    }
    for (size_t k = 0; k < w.size(); ++k) {
      if (w[k][0] == '!') {
        if (w[k].size() < 2 || !plain_qualifier(w[k].substr(1))) {
          if (plain && !job.fields.empty()) job.fields.pop_back(), job.factor.pop_back();
          plain = false;
        }
        if (plain && !job.factor.empty()) job.factor.back() = true;
        while (k + 1 < w.size() && is_count(w[k + 1])) ++k;
      } else if (is_count(w[k])) {
        if (plain && !job.factor.empty()) job.factor.back() = true;
      } else if (plain) {
        job.fields.push_back(w[k]);
        job.factor.push_back(false);
      }
    }
  }
  job.all_fields = plain;
  job.calc = upper(text).find("!CALC") != std::string::npos;
  // File lines (pedigree, relationship files, the data) up to the model line.
  size_t model = i;
  while (model < lines.size() && lines[model].find('~') == std::string::npos) ++model;
  if (model >= lines.size()) {
    job.why_not = "no model line with ~ found";
    return job;
  }
  size_t data_line = 0;
  for (size_t k = i; k < model; ++k)
    if (names_file(lines[k])) data_line = k;
  if (data_line == 0) {
    job.why_not = "no data file of the folder named";
    return job;
  }
  const auto dw = words(lines[data_line]);
  job.data = dw[0];
  for (size_t k = i; k < data_line; ++k)
    if (names_file(lines[k]) && words(lines[k], false)[0] == job.data) {
      job.why_not = "the data file is read as the pedigree too, whose order counts";
      return job;
    }
  for (size_t k = 1; k < dw.size(); ++k) {
    if (upper(dw[k]).rfind("!SKIP", 0) == 0 && k + 1 < dw.size() && number(dw[k + 1])) job.skip = std::atoi(dw[k + 1].c_str());
  }
  // Quadrature takes a run of consecutive records with the same level of
  // the grouping factor as a group.
  if (upper(lines[model]).find("!QUAD") != std::string::npos)
    job.why_not = "quadrature groups are runs of consecutive records";
  // The response: the words before ~; any qualifier but !WT makes it other
  // than a plain normal response.
  const std::string lhs = lines[model].substr(0, lines[model].find('~'));
  if (lhs.find('$') != std::string::npos) job.gaussian = false;
  const auto rw = words(lhs);
  for (size_t k = 0; k < rw.size() && job.gaussian; ++k) {
    if (rw[k][0] == '!') {
      if (upper(rw[k]) == "!WT" && k + 1 < rw.size()) {
        job.weight = rw[++k];
      } else {
        job.gaussian = false;
      }
    } else {
      job.responses.push_back(rw[k]);
    }
  }
  job.read = true;
  return job;
}

// The job a run's arguments name: its first word that is not an option,
// with ".kv" added when the folder holds that file.  Empty when the run
// does not name a job file of the folder.
std::string job_file(const std::vector<std::string>& args, const FolderFiles& files) {
  for (const std::string& a : args) {
    if (a.empty() || a[0] == '-') continue;
    if (files.count(a + ".kv")) return a + ".kv";
    if (a.size() > 3 && a.compare(a.size() - 3, 3, ".kv") == 0 && files.count(a)) return a;
    return {};
  }
  return {};
}

// ---------------------------------------------------------------- the data file

struct DataFile {
  std::vector<std::string> head;     // lines before the records
  std::vector<std::string> records;  // non-blank lines after them
  std::string why_not;               // empty when read as lines of text
};

DataFile read_data(const std::string& bytes, int skip) {
  DataFile d;
  const size_t probe = std::min<size_t>(bytes.size(), 65536);
  for (size_t k = 0; k < probe; ++k) {
    const auto c = static_cast<unsigned char>(bytes[k]);
    if (c == 0 || (c < 32 && c != '\n' && c != '\r' && c != '\t')) {
      d.why_not = "the data file is not a text file";
      return d;
    }
  }
  std::vector<std::string> lines = lines_of(bytes);
  for (auto& l : lines)
    if (!l.empty() && l.back() == '\r') l.pop_back();
  for (size_t k = 0; k < lines.size(); ++k) {
    if (static_cast<int>(k) < skip) {
      d.head.push_back(lines[k]);
    } else if (!trim(lines[k]).empty()) {
      d.records.push_back(lines[k]);
    }
  }
  // A free-format record runs on to the next line when it is short: then a
  // line is not a record.
  if (bytes.find(',') == std::string::npos && !d.records.empty()) {
    const size_t items = words(d.records[0]).size();
    for (const auto& r : d.records)
      if (words(r).size() != items) d.why_not = "records of a free-format file run over several lines";
  }
  return d;
}

// ---------------------------------------------------------------- printed tables

// A parameter row of the variance-component table (columns as printed:
// label 2-35, gamma 36-49, sigma 50-63, sigma/SE 64-70, %C 71-74, code).
struct VcRow {
  std::string term;   // the term line above it ("Residual", "Residual_2", ...)
  std::string label;
  std::string gamma, sigma, ratio, code;
};

std::optional<VcRow> vc_row(const std::string& line) {
  if (line.size() < 76 || line[0] != ' ') return std::nullopt;
  VcRow r;
  r.label = trim(line.substr(1, 34));
  r.gamma = trim(line.substr(35, 14));
  r.sigma = trim(line.substr(49, 14));
  r.ratio = trim(line.substr(63, 7));
  r.code = trim(line.substr(75));
  const bool stars = r.ratio.find('*') != std::string::npos;
  if (r.label.empty() || !number(r.gamma) || !number(r.sigma) || (!stars && !number(r.ratio)) ||
      !number(line.substr(70, 4)) || r.code.empty())
    return std::nullopt;
  return r;
}

// The last variance-component table of a listing.
std::vector<VcRow> vc_table(const std::string& kvr) {
  std::vector<VcRow> rows;
  bool in = false;
  std::string term;
  for (const std::string& line : lines_of(kvr)) {
    if (line.rfind(" Model_Term ", 0) == 0 && line.find("Sigma") != std::string::npos) {
      in = true;
      rows.clear();
      term.clear();
      continue;
    }
    if (!in) continue;
    if (trim(line).empty()) {
      in = false;
      continue;
    }
    if (line.size() > 8 && line.compare(line.size() - 8, 8, " effects") == 0) {
      const auto w = words(line, false);
      term = w.empty() ? std::string() : w[0];
      continue;
    }
    if (auto r = vc_row(line)) {
      r->term = term;
      rows.push_back(*r);
    }
  }
  return rows;
}

// The rows of the last Wald F table: words after the term's name.
std::vector<std::vector<std::string>> wald_table(const std::string& kvr) {
  std::vector<std::vector<std::string>> rows;
  bool in = false;
  int heading = 0;
  for (const std::string& line : lines_of(kvr)) {
    if (trim(line) == "Wald F statistics") {
      in = true;
      heading = 1;
      rows.clear();
      continue;
    }
    if (!in) continue;
    if (heading == 1) {
      heading = 0;
      continue;  // "Source of Variation ..."
    }
    if (trim(line).empty()) continue;
    const auto w = words(line, false);
    if (w.empty() || !number(w[0])) {
      in = false;
      continue;
    }
    std::vector<std::string> row = {line.substr(0, std::min<size_t>(line.size(), 35))};
    if (line.size() > 35) {
      const auto rest = words(line.substr(35), false);
      row.insert(row.end(), rest.begin(), rest.end());
    }
    rows.push_back(row);
  }
  return rows;
}

// The final LogL of a listing: the last word after "LogL=" on an iteration line.
std::string final_logl(const std::string& kvr) {
  std::string logl;
  for (const std::string& line : lines_of(kvr)) {
    const size_t at = line.find("LogL=");
    if (at == std::string::npos) continue;
    const auto w = words(line.substr(at + 5), false);
    if (!w.empty() && number(w[0])) logl = w[0];
  }
  return logl;
}

// The diagonal of the .vvp matrix.
std::optional<std::vector<double>> vvp_diagonal(const std::string& vvp) {
  const size_t at = vvp.find(" Variance of Variance components");
  if (at == std::string::npos) return std::nullopt;
  std::istringstream in(vvp.substr(at + 33));
  long n = 0;
  if (!(in >> n) || n < 0) return std::nullopt;
  std::vector<double> diag;
  for (long r = 1; r <= n; ++r)
    for (long c = 1; c <= r; ++c) {
      std::string w;
      if (!(in >> w)) return std::nullopt;
      const auto v = number(w);
      if (c == r) diag.push_back(v ? *v : NAN);
    }
  return diag;
}

struct YhtLine {
  std::string record, fit, residual, hat;
};

// The lines of a .yht in its plain form; nullopt when it is not.
std::optional<std::vector<YhtLine>> yht_lines(const std::string& text) {
  const auto lines = lines_of(text);
  if (lines.empty() || lines[0].rfind("  Record", 0) != 0) return std::nullopt;
  std::vector<YhtLine> out;
  for (size_t k = 1; k < lines.size(); ++k) {
    if (lines[k].rfind("  Record", 0) == 0) return std::nullopt;  // the tables of several fits
    const auto w = words(lines[k], false);
    if (w.size() < 4) return std::nullopt;
    out.push_back({w[0], w[1], w[2], w[3]});
  }
  return out;
}

// The XML report's VComponent and ZRatio values (of its last table), its
// last REML_LogL; whether it parses.
struct XmlFacts {
  bool parses = false;
  std::string error;
  std::vector<std::pair<std::string, std::string>> components;  // (VComponent, ZRatio)
};

struct XmlState {
  XmlFacts* facts;
  std::string element, text;
  std::string vcomponent, zratio;
};

XmlFacts read_xml(const std::string& doc) {
  XmlFacts facts;
  XmlState st{&facts, {}, {}, {}, {}};
  XML_Parser p = XML_ParserCreate(nullptr);
  XML_SetUserData(p, &st);
  XML_SetElementHandler(
      p,
      [](void* u, const XML_Char* name, const XML_Char**) {
        auto* s = static_cast<XmlState*>(u);
        s->element = name;
        s->text.clear();
        if (s->element == "VarianceComponents") s->facts->components.clear();
        if (s->element == "VParameter") s->vcomponent.clear(), s->zratio.clear();
      },
      [](void* u, const XML_Char* name) {
        auto* s = static_cast<XmlState*>(u);
        const std::string n = name;
        if (n == "VComponent") s->vcomponent = trim(s->text);
        if (n == "ZRatio") s->zratio = trim(s->text);
        if (n == "VParameter") s->facts->components.emplace_back(s->vcomponent, s->zratio);
        s->text.clear();
      });
  XML_SetCharacterDataHandler(p, [](void* u, const XML_Char* s, int len) {
    static_cast<XmlState*>(u)->text.append(s, static_cast<size_t>(len));
  });
  facts.parses = XML_Parse(p, doc.data(), static_cast<int>(doc.size()), 1) == XML_STATUS_OK;
  if (!facts.parses)
    facts.error = std::string(XML_ErrorString(XML_GetErrorCode(p))) + " at line " +
                  std::to_string(XML_GetCurrentLineNumber(p));
  XML_ParserFree(p);
  return facts;
}

// ---------------------------------------------------------------- the log

void log_check(const std::string& job, const std::string& check, const std::string& outcome) {
  const char* path = std::getenv("KAVREL_JOBCHECK_LOG");
  if (path == nullptr || *path == '\0') return;
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::ofstream out(path, std::ios::app);
  out << (info ? std::string(info->test_suite_name()) + "." + info->name() : std::string("?")) << '\t' << job << '\t'
      << check << '\t' << outcome << '\n';
}

const std::string* file_of(const RunResult& r, const std::string& name) {
  const auto it = r.files.find(name);
  return it == r.files.end() ? nullptr : &it->second;
}

// ---------------------------------------------------------------- invariants

// The residual variance of each row where the listing gives it: one
// section, a scale and correlations (with one US matrix over the traits of
// a multivariate job).  Empty when the structure is of another kind.
std::vector<double> residual_variances(const std::vector<VcRow>& table, size_t traits, std::string& why) {
  double scale = 1.0;
  bool scaled = false;
  std::map<size_t, double> trait_var;
  for (const VcRow& r : table) {
    if (r.term.rfind("Residual", 0) != 0) continue;
    if (r.term != "Residual") {
      why = "several residual sections";
      return {};
    }
    const auto w = words(r.label, false);
    const auto code = std::find_if(w.begin() + 1, w.end(), [](const std::string& s) { return s.find('_') != std::string::npos; });
    const std::string c = code == w.end() ? std::string() : *code;
    const double v = *number(r.sigma);
    if (c == "SCA_V" || c == "Weight_V") {
      scale = v;
      scaled = true;
    } else if (c == "US_V" && code + 2 < w.end() && traits > 1) {
      trait_var[static_cast<size_t>(std::atoi((code + 1)->c_str()))] = v;
    } else if (c.size() > 2 && (c.compare(c.size() - 2, 2, "_R") == 0 || c.compare(c.size() - 2, 2, "_P") == 0 ||
                                c == "US_C")) {
      continue;
    } else {
      why = "residual parameter " + c + " (" + r.label + ")";
      return {};
    }
  }
  if (!scaled && trait_var.empty()) {
    why = "no residual variance in the listing";
    return {};
  }
  std::vector<double> out(traits, scale);
  if (traits > 1) {
    if (trait_var.size() != traits) {
      why = "no variance of each trait";
      return {};
    }
    for (size_t t = 0; t < traits; ++t) out[t] = scale * trait_var.at(t + 1);
  }
  return out;
}

// Whether the listing says that an inverse relationship matrix of the fit
// has negative pivots.  A record's leverage w'C^-1 w (over its residual
// variance) is at most 1 because C = W'R^-1 W + G^-1 is at least W'R^-1 W;
// an indefinite G^-1 makes C smaller than that along its negative
// direction, and the leverage of the records on those levels passes 1 as
// the equations have it.
bool negative_pivots_in_giv(const std::vector<std::string>& listing) {
  const std::string both = "GIV matrix not positive definite: Singular/Negative pivots";
  return std::any_of(listing.begin(), listing.end(), [&](const std::string& l) {
    if (l.find("GIV matrix not positive definite: Negative pivots") != std::string::npos) return true;
    const size_t at = l.find(both);
    if (at == std::string::npos) return false;
    std::istringstream counts(l.substr(at + both.size()));
    int singular = 0, negative = 0;
    return static_cast<bool>(counts >> singular >> negative) && negative > 0;
  });
}

void check_yht(const std::string& base, const JobFile& job, const FolderFiles& before, const RunResult& r,
               const std::vector<VcRow>& table) {
  const std::string* yht = file_of(r, base + ".yht");
  if (yht == nullptr) return;
  const auto lines = yht_lines(*yht);
  if (!lines) {
    log_check(base, "yht", "left out: not one table in the plain layout");
    return;
  }
  // Record numbers 1, 2, ... and leverage not below 0 (not a number only
  // where the residual variance is not one either: no residual df).
  const std::string* kvr = file_of(r, base + ".kvr");
  const std::vector<std::string> listing = kvr ? lines_of(*kvr) : std::vector<std::string>();
  const bool no_scale = std::any_of(listing.begin(), listing.end(), [](const std::string& l) {
    return l.find("SCA_V") != std::string::npos && l.find("NaN") != std::string::npos;
  });
  for (size_t k = 0; k < lines->size(); ++k) {
    const YhtLine& l = (*lines)[k];
    EXPECT_EQ(l.record, std::to_string(k + 1)) << base << ".yht line " << k + 2;
    const auto hat = number(l.hat);
    if (!hat && no_scale) continue;
    ASSERT_TRUE(hat) << base << ".yht line " << k + 2 << ": " << l.hat;
    if (!is_missing(*hat)) {
      EXPECT_GE(*hat, -last_unit(l.hat)) << base << ".yht record " << l.record;
    }
  }
  // The rows against the data records.
  std::string why;
  DataFile data;
  std::vector<size_t> item;  // data item of each trait's response
  if (!job.read) {
    why = "job file not read";
  } else if (!before.count(job.data)) {
    why = "no data file";
  } else if (data = read_data(before.at(job.data), job.skip); !data.why_not.empty()) {
    why = data.why_not;
  } else if (!job.gaussian) {
    why = "response other than a plain normal one";
  } else if (job.responses.empty()) {
    why = "no response";
  } else if (lines->size() != data.records.size() * job.responses.size()) {
    why = "rows (" + std::to_string(lines->size()) + ") are not the records (" + std::to_string(data.records.size()) +
          ") times the traits";
  } else {
    for (const std::string& y : job.responses) {
      const auto at = std::find(job.fields.begin(), job.fields.end(), y);
      if (at == job.fields.end()) {
        why = "response " + y + " not a plain field of the data";
        break;
      }
      item.push_back(static_cast<size_t>(at - job.fields.begin()));
    }
  }
  if (!why.empty()) {
    log_check(base, "yht records", "left out: " + why);
    return;
  }
  std::string why_hat;
  std::vector<double> rvar = residual_variances(table, item.size(), why_hat);
  if (!rvar.empty() && negative_pivots_in_giv(listing)) {
    why_hat = "an inverse relationship matrix with negative pivots, which leaves the leverage unbounded";
    rvar.clear();
  }
  std::optional<size_t> weight_item;
  if (!rvar.empty() && !job.weight.empty()) {
    const auto at = std::find(job.fields.begin(), job.fields.end(), job.weight);
    if (job.calc) {
      why_hat = "weights recomputed by !CALC";
      rvar.clear();
    } else if (at == job.fields.end()) {
      why_hat = "weights not read";
      rvar.clear();
    } else {
      weight_item = static_cast<size_t>(at - job.fields.begin());
    }
  }
  int named = 0, bounded = 0;
  for (size_t k = 0; k < lines->size(); ++k) {
    const YhtLine& l = (*lines)[k];
    const auto items = words(data.records[k / item.size()]);
    const size_t t = k % item.size();
    const auto fit = number(l.fit), res = number(l.residual), hat = number(l.hat);
    if (!fit || !res || is_missing(*fit) || item[t] >= items.size()) continue;
    const auto y = number(items[item[t]]);
    if (!y) continue;
    ++named;
    EXPECT_LE(std::abs(*fit + *res - *y), last_unit(l.fit) + last_unit(l.residual) + 1e-9 * std::abs(*y))
        << base << ".yht record " << l.record << ": Yhat " << l.fit << " + Residual " << l.residual
        << " is not the record's y " << items[item[t]];
    if (rvar.empty() || !hat) continue;
    double var = rvar[t];
    if (weight_item) {
      const auto w = *weight_item < items.size() ? number(items[*weight_item]) : std::nullopt;
      if (!w || *w <= 0) continue;
      var /= *w;
    }
    ++bounded;
    EXPECT_LE(*hat, var * (1 + 1e-5) + last_unit(l.hat))
        << base << ".yht record " << l.record << ": Hat " << l.hat << " over the residual variance " << var
        << " is above 1";
  }
  log_check(base, "yht records", "checked " + std::to_string(named) + " rows");
  log_check(base, "yht leverage", rvar.empty() ? "left out: " + why_hat : "checked " + std::to_string(bounded) + " rows");
}

void check_ratios(const std::string& base, const RunResult& r, const std::vector<VcRow>& table) {
  const std::string* vvp = file_of(r, base + ".vvp");
  if (vvp == nullptr || table.empty()) return;
  const auto diag = vvp_diagonal(*vvp);
  ASSERT_TRUE(diag) << base << ".vvp has no matrix:\n" << *vvp;
  // The matrix holds the estimated parameters in table order; a parameter
  // held at a boundary (B) or fixed (F) may or may not have a row.  The
  // rows that have one are found by their count.
  const auto count_without = [&table](std::string_view letters) {
    return static_cast<size_t>(std::count_if(table.begin(), table.end(), [&](const VcRow& r) {
      return letters.find(r.code[0]) == std::string_view::npos;
    }));
  };
  std::string_view without;
  if (table.size() == diag->size()) {
    without = "";
  } else if (count_without("B") == diag->size()) {
    without = "B";
  } else if (count_without("BF") == diag->size()) {
    without = "BF";
  } else {
    log_check(base, "sigma/se",
              "left out: " + std::to_string(table.size()) + " rows, " + std::to_string(diag->size()) + " in the .vvp");
    return;
  }
  size_t next = 0;
  int checked = 0;
  for (const VcRow& row : table) {
    const char c = row.code[0];
    if (without.find(c) != std::string_view::npos) continue;
    const double d = (*diag)[next++];
    if (row.ratio.find('*') != std::string::npos) continue;
    const double sigma = *number(row.sigma), ratio = *number(row.ratio);
    const double want = d > 1e-21 && c != 'S' && c != 'B' ? sigma / std::sqrt(d) : 0.0;
    EXPECT_NEAR(ratio, want, 0.5 * last_unit(row.ratio) + 2e-5 * std::abs(want) + 1e-12)
        << base << ": Sigma/SE of " << row.term << " " << row.label << " with the .vvp diagonal " << d;
    ++checked;
  }
  log_check(base, "sigma/se", "checked " + std::to_string(checked) + " rows");
}

void check_xml(const std::string& base, const RunResult& r, const std::vector<VcRow>& table) {
  const std::string* xml = file_of(r, base + ".xml");
  if (xml == nullptr) return;
  const XmlFacts facts = read_xml(*xml);
  ASSERT_TRUE(facts.parses) << base << ".xml: " << facts.error;
  if (table.empty()) {
    log_check(base, "xml", "parsed; no full variance-component table in the listing");
    return;
  }
  ASSERT_EQ(facts.components.size(), table.size()) << base << ".xml VParameter elements against the listing's rows";
  for (size_t k = 0; k < table.size(); ++k) {
    const VcRow& row = table[k];
    const auto& [vc, z] = facts.components[k];
    const auto x = number(vc);
    ASSERT_TRUE(x) << base << ".xml VComponent " << vc;
    EXPECT_LE(std::abs(*x - *number(row.sigma)), 0.5 * (last_unit(row.sigma) + last_unit(vc)) * 1.0001)
        << base << ".xml VComponent " << vc << " against the listing's " << row.term << " " << row.label << " "
        << row.sigma;
    if (row.ratio.find('*') != std::string::npos) continue;
    const auto zx = number(z);
    ASSERT_TRUE(zx) << base << ".xml ZRatio " << z;
    EXPECT_LE(std::abs(*zx - *number(row.ratio)), 0.5 * (last_unit(row.ratio) + last_unit(z)) * 1.0001)
        << base << ".xml ZRatio " << z << " against the listing's " << row.term << " " << row.label << " " << row.ratio;
  }
  log_check(base, "xml", "checked " + std::to_string(table.size()) + " rows");
}

// ---------------------------------------------------------------- record order

// A fixed order of the records: those that first show a value of an item
// that repeats (a level of a factor coded in order of appearance) keep
// their order at the head; the others follow in a fixed pseudo-random
// order.  order[k] is the original index of the k-th record.
std::vector<size_t> shuffled_order(const std::vector<std::string>& records, const JobFile& job) {
  std::vector<std::vector<std::string>> items;
  for (const auto& r : records) items.push_back(words(r));
  size_t width = 0;
  for (const auto& w : items) width = std::max(width, w.size());
  std::vector<bool> anchor(records.size(), false);
  for (size_t j = 0; j < width; ++j) {
    std::map<std::string, size_t> first;
    bool repeats = false;
    for (size_t k = 0; k < items.size(); ++k) {
      if (j >= items[k].size()) continue;
      if (!first.emplace(items[k][j], k).second) repeats = true;
    }
    // Where every item's field is known, only class factors count.
    const bool known = job.all_fields && width == job.fields.size();
    if (repeats && (!known || job.factor[j]))
      for (const auto& [value, k] : first) anchor[k] = true;
  }
  std::vector<size_t> order, rest;
  for (size_t k = 0; k < records.size(); ++k) (anchor[k] ? order : rest).push_back(k);
  // Fisher-Yates with a fixed linear congruential stream.
  uint64_t s = 0x9E3779B97F4A7C15ull;
  for (size_t k = rest.size(); k > 1; --k) {
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    std::swap(rest[k - 1], rest[(s >> 33) % k]);
  }
  order.insert(order.end(), rest.begin(), rest.end());
  return order;
}

void compare_tables(const std::string& base, const std::string& kvr, const std::string& again) {
  const auto a = vc_table(kvr), b = vc_table(again);
  ASSERT_EQ(a.size(), b.size()) << base << ": variance parameters with the records shuffled\n" << again;
  for (size_t k = 0; k < a.size(); ++k) {
    EXPECT_EQ(a[k].term + " " + a[k].label, b[k].term + " " + b[k].label) << base;
    EXPECT_TRUE(same_printed(a[k].sigma, b[k].sigma) && same_printed(a[k].gamma, b[k].gamma))
        << base << ": " << a[k].term << " " << a[k].label << " " << a[k].gamma << " " << a[k].sigma
        << ", with the records shuffled " << b[k].gamma << " " << b[k].sigma;
  }
  const std::string la = final_logl(kvr), lb = final_logl(again);
  EXPECT_TRUE(same_printed(la, lb)) << base << ": LogL " << la << ", with the records shuffled " << lb;
  const auto wa = wald_table(kvr), wb = wald_table(again);
  ASSERT_EQ(wa.size(), wb.size()) << base << ": Wald F rows with the records shuffled";
  for (size_t k = 0; k < wa.size(); ++k) {
    bool same = wa[k].size() == wb[k].size() && wa[k][0] == wb[k][0];
    for (size_t j = 1; same && j < wa[k].size(); ++j) same = same_printed(wa[k][j], wb[k][j]);
    std::string ta, tb;
    for (const auto& w : wa[k]) ta += w + " ";
    for (const auto& w : wb[k]) tb += w + " ";
    EXPECT_TRUE(same) << base << ": Wald F row\n  " << ta << "\nwith the records shuffled\n  " << tb;
  }
}

// Lines in the same order, but the effects of units, whose levels are the
// records, taken from the line of the same record.
void compare_sln(const std::string& base, const std::string& a, const std::string& b, const std::vector<size_t>& order) {
  const auto la = lines_of(a), lb = lines_of(b);
  ASSERT_EQ(la.size(), lb.size()) << base << ".sln lines with the records shuffled";
  std::map<size_t, size_t> unit_line;  // record (0-based) -> line of la
  for (size_t k = 0; k < la.size(); ++k) {
    const auto w = words(la[k], false);
    if (w.size() > 2 && w[0] == "units" && number(w[1])) unit_line[static_cast<size_t>(std::atol(w[1].c_str())) - 1] = k;
  }
  for (size_t k = 0; k < lb.size(); ++k) {
    const auto wb = words(lb[k], false);
    size_t from = k;
    if (wb.size() > 2 && wb[0] == "units" && number(wb[1])) {
      const size_t level = static_cast<size_t>(std::atol(wb[1].c_str())) - 1;
      if (level < order.size() && unit_line.count(order[level])) from = unit_line.at(order[level]);
    }
    const auto wa = words(la[from], false);
    bool same = wa.size() == wb.size();
    for (size_t j = 0; same && j < wa.size(); ++j) same = (wa[0] == "units" && j == 1) || same_printed(wa[j], wb[j]);
    EXPECT_TRUE(same) << base << ".sln line " << from + 1 << "\n  " << la[from] << "\nwith the records shuffled\n  " << lb[k];
  }
}

void compare_yht(const std::string& base, const std::string& a, const std::string& b, const std::vector<size_t>& order,
                 size_t records) {
  const auto la = yht_lines(a), lb = yht_lines(b);
  if (!la || !lb) return;
  ASSERT_EQ(la->size(), lb->size()) << base << ".yht lines with the records shuffled";
  if (la->size() % records != 0) return;  // rows are not whole records: no matching of lines
  const size_t per = la->size() / records;
  for (size_t k = 0; k < lb->size(); ++k) {
    const YhtLine& s = (*lb)[k];
    const YhtLine& o = (*la)[order[k / per] * per + k % per];
    EXPECT_TRUE(same_printed(o.fit, s.fit) && same_printed(o.residual, s.residual) && same_printed(o.hat, s.hat))
        << base << ".yht record " << o.record << ": " << o.fit << " " << o.residual << " " << o.hat
        << "; with the records shuffled, as record " << s.record << ": " << s.fit << " " << s.residual << " " << s.hat;
  }
}

// ---------------------------------------------------------------- checks done before
//
// Many job tests run one job on the same files with the same arguments, each
// for what it asserts.  The program's results are a function of its inputs,
// so a job whose inputs and compared results are those of a run already found
// unchanged by the shuffled rerun needs no second rerun: the rerun would give
// the same files and the same verdict.  The runs found so are kept, per build
// of the program and of the test program, in a folder beside the program,
// which every test process of the build shares: one file per inputs, holding
// the digest of the results they gave.  Results that differ from the kept
// digest (a job whose results vary from run to run) are checked again.

uint64_t fnv(uint64_t h, std::string_view s) {
  for (const unsigned char c : s) h = (h ^ c) * 1099511628211ull;
  return (h ^ 0xff) * 1099511628211ull;  // a separator, so that "ab"+"c" differs from "a"+"bc"
}

std::string hex(uint64_t h) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
  return buf;
}

// The folder of the kept verdicts of this build of the program and of the
// test program; empty when it cannot be made (then every run is checked).
std::filesystem::path checked_folder() {
  namespace fs = std::filesystem;
  std::error_code ec;
  uint64_t h = 14695981039346656037ull;
  for (const fs::path& p : {fs::path(KAVREL_BINARY), fs::read_symlink("/proc/self/exe", ec)}) {
    const auto size = fs::file_size(p, ec);
    const auto time = fs::last_write_time(p, ec).time_since_epoch().count();
    h = fnv(h, p.string() + " " + std::to_string(size) + " " + std::to_string(time));
  }
  const fs::path dir = fs::path(KAVREL_BINARY).parent_path() / "jobcheck-done" / hex(h);
  fs::create_directories(dir, ec);
  return ec ? fs::path() : dir;
}

// The key of a run's inputs and the digest of the results the record-order
// check compares.
struct RunDigest {
  std::string inputs, results;
};

RunDigest run_digest(const JobRun& run, const std::string& base, const FolderFiles& before, const RunResult& r) {
  uint64_t in = 14695981039346656037ull;
  for (const auto& a : run.args) in = fnv(in, a);
  in = fnv(in, run.input);
  in = fnv(in, std::to_string(run.timeout_seconds));
  for (const auto& [name, text] : before) in = fnv(fnv(in, name), text);
  uint64_t out = 14695981039346656037ull;
  if (const std::string* kvr = file_of(r, base + ".kvr")) {
    for (const VcRow& v : vc_table(*kvr)) out = fnv(out, v.term + "|" + v.label + "|" + v.gamma + "|" + v.sigma);
    out = fnv(out, final_logl(*kvr));
    for (const auto& row : wald_table(*kvr))
      for (const auto& w : row) out = fnv(out, w);
  }
  for (const char* ext : {".sln", ".yht"}) {
    const std::string* f = file_of(r, base + ext);
    out = fnv(out, f ? *f : std::string("-"));
  }
  return {hex(in), hex(out)};
}

bool checked_before(const std::filesystem::path& dir, const RunDigest& d) {
  if (dir.empty()) return false;
  std::ifstream in(dir / d.inputs);
  std::string kept;
  return std::getline(in, kept) && kept == d.results;
}

void keep_checked(const std::filesystem::path& dir, const RunDigest& d) {
  if (dir.empty()) return;
  const auto tmp = dir / (d.inputs + ".tmp" + std::to_string(::getpid()));
  { std::ofstream(tmp) << d.results << '\n'; }
  std::error_code ec;
  std::filesystem::rename(tmp, dir / d.inputs, ec);
  if (ec) std::filesystem::remove(tmp, ec);
}

void check_record_order(const JobRun& run, const std::string& base, const JobFile& job, const FolderFiles& before,
                        const RunResult& r) {
  std::string why = run.order_reason;
  DataFile data;
  const std::string* kvr = file_of(r, base + ".kvr");
  if (!why.empty()) {
    // left out by the test
  } else if (kvr == nullptr) {
    why = "no listing";
  } else if (!job.read || !job.why_not.empty()) {
    why = job.why_not.empty() ? "job file not read" : job.why_not;
  } else if (run.limits.memory_mb > 0 || run.limits.file_size_bytes >= 0 || run.limits.user_id >= 0) {
    why = "run under limits";
  } else if (data = read_data(before.at(job.data), job.skip); !data.why_not.empty()) {
    why = data.why_not;
  } else if (data.records.size() < 3) {
    why = "fewer than three records";
  }
  const std::vector<size_t> order = why.empty() ? shuffled_order(data.records, job) : std::vector<size_t>();
  if (why.empty()) {
    size_t moved = 0;
    for (size_t k = 0; k < order.size(); ++k) moved += order[k] != k;
    if (moved == 0) why = "every record first shows a level";
  }
  if (!why.empty()) {
    log_check(base, "record order", "left out: " + why);
    return;
  }
  static const std::filesystem::path done = checked_folder();
  const RunDigest digest = run_digest(run, base, before, r);
  if (checked_before(done, digest)) {
    log_check(base, "record order", "checked (the same inputs and results as a run checked before)");
    return;
  }
  JobFolder again;
  for (const auto& [name, text] : before) {
    again.write(name, text);
    std::error_code ec;  // a program the job starts stays a program
    std::filesystem::permissions(again.path() / name, std::filesystem::status(run.folder / name, ec).permissions(), ec);
  }
  std::string shuffled;
  for (const auto& h : data.head) shuffled += h + "\n";
  for (const size_t k : order) shuffled += data.records[k] + "\n";
  again.write(job.data, shuffled);
  const RunResult s = again.run_unchecked(run.args, run.input, run.timeout_seconds, run.limits);
  ASSERT_EQ(s.status, 0) << base << " with the records shuffled:\n" << s.out;
  const std::string* kvr2 = file_of(s, base + ".kvr");
  ASSERT_NE(kvr2, nullptr) << base << " with the records shuffled wrote no listing";
  compare_tables(base, *kvr, *kvr2);
  for (const char* ext : {".sln", ".yht"}) {
    const std::string* a = file_of(r, base + ext);
    const std::string* b = file_of(s, base + ext);
    if (a == nullptr) continue;
    ASSERT_NE(b, nullptr) << base << ext << " not written with the records shuffled";
    if (std::string_view(ext) == ".sln") {
      compare_sln(base, *a, *b, order);
    } else {
      compare_yht(base, *a, *b, order, data.records.size());
    }
  }
  if (!::testing::Test::HasFailure()) keep_checked(done, digest);
  log_check(base, "record order", "checked");
}

// ---------------------------------------------------------------- scale and location

// A transformed value agrees with the original mapped by v -> a v + b to
// print resolution: one unit in the last digit of each, the original's
// carried through the map.
bool agrees(const std::string& original, const std::string& transformed, double a, double b) {
  const auto x = number(original), y = number(transformed);
  if (!x || !y) return trim(original) == trim(transformed);
  const double tol = 1.0001 * (last_unit(transformed) + std::abs(a) * last_unit(original)) + 1e-10 * std::abs(*y);
  return std::abs(a * *x + b - *y) <= tol;
}

// The error degrees of freedom of the last iteration line ("... 148 df").
std::optional<double> final_df(const std::string& kvr) {
  std::optional<double> df;
  for (const std::string& line : lines_of(kvr)) {
    if (line.find("LogL=") == std::string::npos) continue;
    const auto w = words(line, false);
    for (size_t k = 1; k < w.size(); ++k)
      if (w[k] == "df" && number(w[k - 1])) df = number(w[k - 1]);
  }
  return df;
}

// The model line names mu among its terms.
bool model_has_mu(const std::string& text) {
  for (const std::string& line : lines_of(text)) {
    const size_t t = line.find('~');
    if (t == std::string::npos) continue;
    for (const auto& w : words(line.substr(t + 1))) if (w == "mu") return true;
    return false;
  }
  return false;
}

// The record with its item j mapped by v -> a v + b (other items, and an
// item that is not a number, as they were); empty when item j is missing.
std::string mapped_record(const std::string& record, size_t j, double a, double b) {
  const bool commas = record.find(',') != std::string::npos;
  auto w = words(record, commas);
  if (j >= w.size()) return {};
  if (const auto v = number(w[j]); v && !is_missing(*v)) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.17g", a * *v + b);
    w[j] = buf;
  }
  std::string out;
  for (size_t k = 0; k < w.size(); ++k) out += (k ? (commas ? "," : " ") : "") + w[k];
  return out;
}

// The fit of y -> a y + b with mu in the model: the variance components
// (V and G rows) times a^2, correlations as they were, the LogL less
// df log|a|, the .sln effects and standard errors times a (mu also plus b),
// the .yht fitted values mapped and the residuals times a.
void compare_scaled(const std::string& base, const RunResult& r, const RunResult& s, double a, double b,
                    const char* what) {
  const std::string* kvr = file_of(r, base + ".kvr");
  const std::string* kvr2 = file_of(s, base + ".kvr");
  ASSERT_NE(kvr2, nullptr) << base << " with " << what << " wrote no listing";
  const auto ta = vc_table(*kvr), tb = vc_table(*kvr2);
  ASSERT_EQ(ta.size(), tb.size()) << base << ": variance parameters with " << what << "\n" << *kvr2;
  for (size_t k = 0; k < ta.size(); ++k) {
    const std::string& l = ta[k].label;
    const std::string type = l.size() >= 2 && l[l.size() - 2] == '_' ? l.substr(l.size() - 1) : std::string();
    double f = 0.0;
    if (type == "V" || type == "G") f = a * a;
    if (type == "R") f = 1.0;
    if (f == 0.0) continue;
    EXPECT_TRUE(agrees(ta[k].sigma, tb[k].sigma, f, 0.0))
        << base << ": " << ta[k].term << " " << l << " " << ta[k].sigma << ", with " << what << " " << tb[k].sigma;
  }
  const auto df = final_df(*kvr);
  const std::string la = final_logl(*kvr), lb = final_logl(*kvr2);
  if (df && number(la) && number(lb)) {
    const double expect = *number(la) - *df * std::log(std::abs(a));
    EXPECT_LE(std::abs(*number(lb) - expect), 1.0001 * (last_unit(la) + last_unit(lb)) + 1e-9 * std::abs(expect))
        << base << ": LogL " << la << ", with " << what << " " << lb << " (expected " << expect << ")";
  }
  if (const std::string *x = file_of(r, base + ".sln"), *y = file_of(s, base + ".sln"); x && y) {
    const auto lx = lines_of(*x), ly = lines_of(*y);
    ASSERT_EQ(lx.size(), ly.size()) << base << ".sln lines with " << what;
    for (size_t k = 0; k < lx.size(); ++k) {
      const auto wx = words(lx[k], false), wy = words(ly[k], false);
      if (wx.size() < 4 || wy.size() != wx.size() || !number(wx[2])) continue;
      const double shift = wx[0] == "mu" ? b : 0.0;
      EXPECT_TRUE(agrees(wx[2], wy[2], a, shift) && agrees(wx[3], wy[3], std::abs(a), 0.0))
          << base << ".sln line " << k + 1 << "\n  " << lx[k] << "\nwith " << what << "\n  " << ly[k];
    }
  }
  if (const std::string *x = file_of(r, base + ".yht"), *y = file_of(s, base + ".yht"); x && y) {
    const auto ya = yht_lines(*x), yb = yht_lines(*y);
    if (ya && yb && ya->size() == yb->size()) {
      for (size_t k = 0; k < ya->size(); ++k) {
        EXPECT_TRUE(agrees((*ya)[k].fit, (*yb)[k].fit, a, b) && agrees((*ya)[k].residual, (*yb)[k].residual, a, 0.0))
            << base << ".yht record " << (*ya)[k].record << ": " << (*ya)[k].fit << " " << (*ya)[k].residual
            << "; with " << what << ": " << (*yb)[k].fit << " " << (*yb)[k].residual;
      }
    }
  }
}

// The job run again on its data with the response times 1000 and plus 1e6
// (KVTEST_SCALE_CHECK set): once per distinct job file and data in a test
// program, for a plain normal response of one trait with mu in the model
// and data read as lines of text.
void check_scale(const JobRun& run, const std::string& base, const JobFile& job, const FolderFiles& before,
                 const RunResult& r) {
  const char* on = std::getenv("KVTEST_SCALE_CHECK");
  if (on == nullptr || *on == '\0' || std::string(on) == "0") return;
  std::string why;
  DataFile data;
  size_t column = 0;
  const std::string& text = before.at(base + ".kv");
  if (file_of(r, base + ".kvr") == nullptr) {
    why = "no listing";
  } else if (!job.read || !job.why_not.empty()) {
    why = job.why_not.empty() ? "job file not read" : job.why_not;
  } else if (!job.gaussian || job.responses.size() != 1 || job.calc) {
    why = "not one plain normal response";
  } else if (!model_has_mu(text)) {
    why = "no mu in the model";
  } else if (run.limits.memory_mb > 0 || run.limits.file_size_bytes >= 0 || run.limits.user_id >= 0) {
    why = "run under limits";
  } else if (data = read_data(before.at(job.data), job.skip); !data.why_not.empty()) {
    why = data.why_not;
  } else {
    const auto at = std::find(job.fields.begin(), job.fields.end(), job.responses[0]);
    if (!job.all_fields || at == job.fields.end()) why = "the response's column is not known";
    column = static_cast<size_t>(at - job.fields.begin());
  }
  if (!why.empty()) {
    log_check(base, "scale", "left out: " + why);
    return;
  }
  static std::set<std::string> done;
  if (!done.insert(text + '\0' + before.at(job.data)).second) {
    log_check(base, "scale", "left out: checked before in this program");
    return;
  }
  const struct {
    double a, b;
    const char* what;
  } maps[] = {{1000.0, 0.0, "the response times 1000"}, {1.0, 1e6, "the response plus 1e6"}};
  for (const auto& m : maps) {
    JobFolder again;
    for (const auto& [name, content] : before) again.write(name, content);
    std::string mapped;
    for (const auto& h : data.head) mapped += h + "\n";
    for (const auto& rec : data.records) mapped += mapped_record(rec, column, m.a, m.b) + "\n";
    again.write(job.data, mapped);
    const RunResult s = again.run_unchecked(run.args, run.input, run.timeout_seconds, run.limits);
    ASSERT_EQ(s.status, 0) << base << " with " << m.what << ":\n" << s.out;
    compare_scaled(base, r, s, m.a, m.b, m.what);
  }
  log_check(base, "scale", "checked");
}

}  // namespace

void check_output_invariants(const std::string& base, const FolderFiles& before, const RunResult& result) {
  const std::string* kvr = file_of(result, base + ".kvr");
  const std::vector<VcRow> table = kvr ? vc_table(*kvr) : std::vector<VcRow>();
  const auto it = before.find(base + ".kv");
  const JobFile job = it == before.end() ? JobFile() : read_job(it->second, before);
  check_yht(base, job, before, result, table);
  check_ratios(base, result, table);
  check_xml(base, result, table);
}

void check_job_run(const JobRun& run, const FolderFiles& before, const RunResult& result) {
  const std::string file = job_file(run.args, before);
  if (file.empty()) return;
  const std::string base = file.substr(0, file.size() - 3);
  SCOPED_TRACE("checks of the files job " + base + " wrote");
  check_output_invariants(base, before, result);
  const JobFile job = read_job(before.at(file), before);
  check_record_order(run, base, job, before, result);
  check_scale(run, base, job, before, result);
}

}  // namespace kvtest
