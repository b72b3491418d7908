// The ZIRADORE processor (see processor.h): names the files, reads the
// component list and the variance matrix of an earlier fit, then evaluates
// the statements of the .pin file one line at a time.
//
// Before: an earlier run wrote the .kvr listing and the .vvp file; the
// caller set the blocks listed in processor.h.  After: the .pvc file is
// complete (or extended), stream 6 is the screen again.
#include "report/ziradore/processor.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/blocks/aixml.h"
#include "foundation/blocks/alphacommon.h"
#include "foundation/blocks/facode.h"
#include "foundation/blocks/workin.h"
#include "foundation/ffmt.h"
#include "foundation/runstop.h"
#include "foundation/text.h"
#include "foundation/units.h"
#include "foundation/xmlwriter.h"
#include "jobparse/gtline.h"
#include "jobparse/readers.h"
#include "report/ziradore/functions.h"
#include "report/ziradore/recode.h"
#include "report/ziradore/session.h"
#include "report/ziradore/statements.h"

namespace ziradore {

namespace f = kv::ffmt;
namespace units = kv::units;

namespace {

constexpr int kPin = units::kData;         // the .pin file
constexpr int kResults = units::kDataCopy; // the .kvr listing, then the .vvp file
constexpr size_t kRecord = 4096;           // columns of a results line that are read

// Columns a..b (1-based) of a line, blank beyond its end.
std::string cols(std::string_view line, size_t a, size_t b) {
  std::string out(b - a + 1, ' ');
  for (size_t i = a; i <= b && i <= line.size(); ++i) out[i - a] = line[i - 1];
  return out;
}

bool blank(std::string_view s) { return kv::trim(s).empty(); }

void usage() {
  static const char* const kText[] = {
      " Program to calculate functions of variance components from Kavrel output.",
      " Reads <xx>.kvr, <xx>.vvp and <xx>.pin, writes <xx>.pvc",
      " Usage   KAVREL -P <xx>[.pin] ",
      "    or   KAVREL -P<xx>[.kvr] <xx>[.pin]",
      " <xx>.pin gives the function of components to be calculated",
      " The input file may have a different extension (not PIN).",
      " Fields may be TAB SPACE or COMMA separated.",
      " \" characters are ignored; Anything after # is ignored",
  };
  static const char* const kCodes[] = {
      " Input consists of lines of three types",
      " Each line consists of a code in column 1 (P, H or R),",
      "      a label and a list of arguments (space separated)",
      " P label c  calculates   c'v, Cov(c'v,v) and Var(c'v)",
      "         where v is the existing variance components",
      "               c is coefficients for a linear function",
      "    It is used to construct linear functions of variances",
      "    NB each P line extends v by one term",
      " H label n d  calculates v(n)/v(d) and  Var[v(n)/v(d)]",
      "              i.e.  is used to calculate heritability",
      " R label a ab b calculates  v(ab)/sqrt[v(a)v(b)] and its",
  };
  for (const char* line : kText) units::write_line(units::kScreen, line);
  for (const char* line : kCodes) {
    std::string padded(line);
    padded.resize(59, ' ');
    units::write_line(units::kScreen, padded);
  }
  units::write_line(units::kScreen, "                variance (i.e. a correlation) ");
}

[[noreturn]] void stop_with_usage() {
  usage();
  units::flush(units::kScreen);
  stopnow(1);
}

[[noreturn]] void unable_to_open(std::string_view name) {
  units::write_line(units::kScreen, " Unable to open " + std::string(kv::rtrim(name)));
  stop_with_usage();
}

units::OpenOptions for_reading() {
  units::OpenOptions o;
  o.status = units::Status::old;
  o.readonly = true;
  return o;
}

// The count n of the matrix heading, an integer in columns 34-38; a field
// that is not one leaves n as it was.
void read_count(std::string_view line, int32_t& n) {
  const std::string field(kv::trim(cols(line, 34, 38)));
  double x = 0;
  if (!field.empty() && kv::free_real(field, x) && x == std::trunc(x) && std::fabs(x) < 1e9)
    n = static_cast<int32_t>(x);
}

// A count in the messages: three columns as a rule, as many as it needs.
std::string count(int64_t n) { return f::I(n, std::max<int>(3, static_cast<int>(f::I0(n).size()))); }

class Run {
 public:
  Run(int32_t nmax) : s_(nmax) {}

  void start();
  void finish();
  // The lists could not be read whole: no statement is evaluated.
  void unread();
  bool failed() const { return s_.failed; }
  bool read_list();
  bool read_matrix();
  void statements();

 private:
  bool next_result(std::string& line);
  void component_line(const std::string& line);
  bool out_of_kilter(bool ended);
  bool expand(int32_t n);
  void statement(std::string text);
  void notice(std::string_view line);

  Session s_;
  std::string base_;        // the output base name
  size_t dot_ = 0;          // 1-based position of its extension's "."
  std::string options_;     // the option string, less a results-file name
  std::string term_;        // the current term name
  bool log_ = false;        // stream 6 is the .kvl file
  bool switch_debug_ = false;
  int32_t n_matrix_ = 0;    // the order of the .vvp matrix
  bool matrix_in_list_ = false;

  std::string with_extension(std::string_view ext) const { return base_.substr(0, dot_ - 1) + std::string(ext); }
};

// Steps 1-12: the files and the head of the .pvc file.  False: nothing more
// is processed.
void Run::start() {
  // The .pin file.
  base_ = std::string(alphacommon::ylabel.trimmed());
  if (const size_t b = base_.find("  "); b != std::string::npos) base_.resize(b);
  if (base_.empty()) {
    units::write_line(units::kScreen,
                      f::list(" Failed to interpret line: " + std::string(alphacommon::line.sub(1, 60))));
    stop_with_usage();
  }
  // The extension's dot: the last "." of the file's own name.  A dot in a
  // folder name ("./", "../", "sub.d/") or opening the name is no extension.
  const size_t slash = base_.rfind('/');
  const size_t last = base_.rfind('.');
  const size_t own = slash == std::string::npos ? 0 : slash + 1;
  if (last == std::string::npos || last <= own) {
    dot_ = base_.size() + 1;
    base_ += ".pin";
  } else {
    dot_ = last + 1;
  }
  if (units::open(kPin, base_, for_reading()) != 0) unable_to_open(base_);
  alphacommon::ylabel = base_;

  if (aixml::xmlout) aixml::xmla("Ziradore", "open");

  // A results file named in the options: -P<name>[.kvr].
  options_ = std::string(alphacommon::binfle.trimmed());
  const size_t pu = options_.find('P'), pl = options_.find('p');
  const size_t p = std::min(pu, pl);
  bool results_open = false;
  if (p != std::string::npos && p + 1 < options_.size() && options_[p + 1] != ' ') {
    const size_t k = p + 1;  // 0-based start of the name
    size_t j = options_.find(".kvr", k);
    if (j == std::string::npos) j = std::min(options_.find(' ', k), options_.size());
    std::string text = options_;
    if (text.size() < j + 4) text.resize(j + 4, ' ');
    text.replace(j, 4, ".kvr");
    const std::string name = text.substr(k, j + 4 - k);
    if (!units::exists(name)) {
      units::write_line(units::kScreen, " Error: Failed to locate " + name);
      unable_to_open(options_.substr(k));
    }
    if (facode::ncycle > 1) text.replace(j, 4, ".vvp");
    if (j > k) {
      // The name runs to its extension: options after a blank are not part of it.
      const std::string file = text.substr(k, std::min<size_t>(100, j + 4 - k));
      options_.erase(k, std::min(options_.size() - k, file.size()));
      if (units::open(kResults, file, for_reading()) == 0) {
        base_ = file;
        dot_ = j - k + 1;
        results_open = true;
        matrix_in_list_ = facode::ncycle > 1;
      }
    }
  }
  if (!results_open) {
    const std::string name = base_.substr(0, dot_) + "kvr";
    if (units::open(kResults, name, for_reading()) != 0) unable_to_open(name);
  }
  alphacommon::ylabel = base_;

  switch_debug_ = options_.find_first_of("Dd") != std::string::npos;
  s_.debug = switch_debug_;
}

void Run::unread() {
  const std::string a = " Error: the variance components of " + with_extension(".kvr") + " and their variance matrix (" +
                        (matrix_in_list_ ? with_extension(".kvr") : with_extension(".vvp")) +
                        ") could not be read whole:";
  const std::string b = f::X(8) + "no function of " + std::string(alphacommon::ylabel.trimmed()) +
                        " was calculated; rerun the job to write them again.";
  for (const std::string& l : {a, b}) {
    s_.to_screen(l);
    s_.to_pvc(l);
  }
  s_.failed = true;
}

void Run::finish() {
  if (log_) units::close(units::kScreen);
  log_ = false;
  s_.to_pvc(" Notice: The parameter estimates are followed by");
  s_.to_pvc(f::X(9) + " their approximate standard errors.");
  for (int u : {units::kListing, kResults, units::kPvc, kPin}) units::close(u);
  if (aixml::xmlout) aixml::xmla("Ziradore", "close");
}

bool Run::next_result(std::string& line) {
  bool more = false;
  if (units::read_piece(kResults, line, kRecord, false, more) != 0) return false;
  return true;
}

// Steps 8-14: title, the .kvl and .pvc files, the component list.
bool Run::read_list() {
  std::string line;
  if (!next_result(line)) return false;
  const std::string title(kv::rtrim(cols(line, 1, 60)));
  alphacommon::mline.put(101, cols(line, 1, 60));

  if (options_.find_first_of("Ll") != std::string::npos) {
    if (units::open(units::kScreen, with_extension(".kvl")) != 0) unable_to_open(with_extension(".kvl"));
    log_ = true;
  }
  const std::string pvc = with_extension(".pvc");
  workin::brief = alphacommon::posi.index("AP");
  units::OpenOptions o;
  if (workin::brief > 0) o.status = units::Status::append;
  else o.atomic = true;
  if (units::open(units::kPvc, pvc, o) != 0) unable_to_open(pvc);
  if (workin::brief == 0) {
    s_.to_pvc(title);
    s_.to_pvc(f::X(10) + pvc + " created " + std::string(alphacommon::dtetme.view()));
    s_.to_pvc("");
  }
  if (facode::ncycle > 0) {
    s_.to_pvc("");
    s_.to_pvc(" - - - " + std::string(kv::rtrim(alphacommon::mline.sub(1, 80))) + " - - - " +
              std::string(alphacommon::cyclestr.view()));
  }

  // 13. The table heading.
  for (;;) {
    if (!next_result(line)) return false;
    if (cols(line, 2, 10) == "Source   " || cols(line, 2, 11) == "Model_Term") break;
    if (cols(line, 11, 28) == "- - - Results from") {
      s_.to_pvc(kv::rtrim(line));
      s_.to_pvc("");
    }
  }
  // 14. The rows.
  for (;;) {
    if (!next_result(line)) return false;
    if (cols(line, 2, 21) == "Variance of Variance") {
      read_count(line, n_matrix_);
      matrix_in_list_ = true;
      return true;
    }
    if (cols(line, 2, 21) == "Covariance/Variance/" || cols(line, 2, 8) == "Warning" ||
        blank(cols(line, 2, 14)) || cols(line, 22, 29) == "Estimate") {
      matrix_in_list_ = false;
      return true;
    }
    if (line.size() < 60 || blank(std::string_view(line).substr(59))) {
      // A term line.
      s_.to_pvc(kv::rtrim(cols(line, 1, 60)));
      const std::string head = cols(line, 2, 60);
      const size_t b = head.find(' ');
      term_ = b == std::string::npos ? std::string() : head.substr(0, b);
      if (b != std::string::npos && b + 1 >= 37)
        s_.to_pvc(" Note: It might help if this model term can be written more compactly");
      continue;
    }
    component_line(line);
    if (s_.n >= s_.nmax) {
      units::write_line(units::kScreen, f::list(" Space for only ") + f::list(s_.n) +
                                            f::list(" variance components"));
      units::write_line(units::kScreen, "  Use -PW2  option to increase memory");
      return false;
    }
  }
}

void Run::component_line(const std::string& line) {
  double value = 0, z = 0;
  const std::string vtext(kv::trim(cols(line, 50, 63))), ztext(kv::trim(cols(line, 64, 70)));
  if (!kv::free_real(vtext, value) || (!ztext.empty() && !kv::free_real(ztext, z))) {
    s_.to_pvc(f::list(" Failed to interpret line: " + cols(line, 1, 60)));
    units::write_line(units::kScreen, f::list(" Failed to interpret line: " + cols(line, 1, 60)));
    stop_with_usage();
  }
  const int32_t n = s_.n + 1;
  s_.reserve(n);
  s_.n = n;
  s_.v(n) = value;
  std::string name = cols(line, 2, 21);
  name = name.substr(0, name.find(' '));
  const float zf = static_cast<float>(z);
  const double se = zf != 0.0f ? std::fabs(static_cast<float>(value) / zf) : 0.0;

  // The label: the name, after the term name when the name does not say
  // which term it belongs to.
  if (!term_.empty()) {
    const size_t i = term_.find("(" + name + ")");
    if (i != std::string::npos && i > 0) {
      const size_t dot = term_.rfind('.', i);
      const size_t from = dot == std::string::npos ? 0 : dot + 1;
      name = term_.substr(from, i + name.size() + 2 - from);
    } else if (name.rfind("Residual", 0) != 0) {
      term_.clear();
    }
  }
  Label& label = s_.label(n);
  if (blank(cols(term_, 1, 23))) label = name;
  else label = std::string(kv::rtrim(cols(term_, 1, 40))) + ";" + name;
  if (const size_t u = line.find('_'); u != std::string::npos && u + 1 > 20)
    label.put(41, cols(line, u + 2, u + 9));

  s_.to_pvc(f::I(n, 4) + " " + f::A(label.view(), 48) + f::G(value, 16, 6) + f::G(se, 16, 6));
  xmlvpr(n, label.view(), value, se, "");
  s_.to_screen(f::I(n, 4) + " " + f::A(label.view(), 48) + f::G(value, 12, 4) + f::G(se, 12, 4));
}

// Steps 15-18: the variance matrix, expanded for components held at zero.
bool Run::read_matrix() {
  std::string line;
  if (!matrix_in_list_) {
    if (facode::ncycle <= 1) {
      units::close(kResults);
      const std::string vvp = with_extension(".vvp");
      if (units::open(kResults, vvp, for_reading()) != 0) unable_to_open(vvp);
    }
    if (!next_result(line)) return false;
    read_count(line, n_matrix_);
  }
  const int32_t n = n_matrix_, N = s_.n;
  if (n != N) {
    const std::string a = " KAVREL found" + count(N) + " variance components in the .kvr file       ";
    const std::string b = "     but their variance matrix is of order" + count(n);
    for (const std::string& l : {a, b}) {
      s_.to_screen(l);
      s_.to_pvc(l);
    }
    if (n == 0) {
      s_.to_screen("Please rerun the .kv job with this version of KAVREL");
      s_.to_pvc("Please rerun the .kv job with this version of KAVREL");
    }
    if (n > N) return out_of_kilter(true);
  }
  // 17. The packed matrix, free format.
  std::vector<double> packed;
  const int64_t want = kv::packed_size(n);
  packed.reserve(static_cast<size_t>(want));
  while (static_cast<int64_t>(packed.size()) < want) {
    if (!next_result(line)) break;
    for (const std::string& w : kv::items_of(line, " ,")) {
      double x = 0;
      if (static_cast<int64_t>(packed.size()) == want) break;
      if (!kv::free_real(w, x)) {
        s_.to_pvc(f::list(" Failed to interpret line: " + cols(line, 1, 60)));
        units::write_line(units::kScreen, f::list(" Failed to interpret line: " + cols(line, 1, 60)));
        stop_with_usage();
      }
      packed.push_back(x);
    }
  }
  units::close(kResults);
  if (static_cast<int64_t>(packed.size()) < want) return false;  // the file ended
  if (n == N) {
    for (int32_t r = 1; r <= n; ++r)
      for (int32_t c = 1; c <= r; ++c) s_.V(r, c) = packed[static_cast<size_t>(kv::packed_lower(r, c) - 1)];
    return true;
  }
  // 18. Fewer rows than components: the components held at zero have none.
  std::vector<int32_t> m(static_cast<size_t>(N) + 1, 0);
  int32_t nonzero = 0;
  for (int32_t k = 1; k <= N; ++k) {
    if (s_.v(k) != 0.0) ++nonzero;
    m[static_cast<size_t>(k)] = nonzero;
  }
  if (nonzero != n) return out_of_kilter(true);
  const std::string a = " The .kvr file was out of kilter with the .vvp file.";
  const std::string b = " The variance matrix was expanded with zero rows for Zero pariance parameters.";
  for (const std::string& l : {a, b}) {
    s_.to_screen(l);
    s_.to_pvc(l);
  }
  for (int32_t r = N; r >= 1; --r) {
    const bool rz = s_.v(r) == 0.0;
    std::string row;
    for (int32_t c = 1; c <= r; ++c) {
      const bool cz = s_.v(c) == 0.0;
      s_.V(r, c) = rz || cz ? 0.0
                            : packed[static_cast<size_t>(kv::packed_lower(m[static_cast<size_t>(r)],
                                                                         m[static_cast<size_t>(c)]) - 1)];
      row += f::E(s_.V(r, c), 12, 4);
      if (c % 6 == 0 && c < r) {
        s_.to_pvc(row);
        row.clear();
      }
    }
    if (!rz && r >= 2) s_.to_pvc(row);
  }
  return true;
}

bool Run::out_of_kilter(bool ended) {
  const std::string a = " The .kvr file is out of kilter with the .vvp file.";
  const std::string b = " If the reason is not obvious, please send the job to Orvald/QRN for debugging";
  for (const std::string& l : {a, b}) {
    s_.to_screen(l);
    s_.to_pvc(l);
  }
  return !ended;
}

void Run::notice(std::string_view line) {
  s_.to_pvc(" Notice: ZIRADORE line format is");
  s_.to_pvc(f::X(8) + "[C|D|F|K|M|S|V|X|R|H] in position 1, a label starting in position 3");
  s_.to_pvc(f::X(8) + "and an expression depending of line type. Skipping line: ");
  s_.to_pvc(f::X(8) + std::string(kv::rtrim(line)));
}

// Step 22.1: one statement.
void Run::statement(std::string text) {
  const std::string shown(kv::rtrim(text));
  s_.to_screen(f::list(shown));
  s_.to_pvc(f::list(shown));
  // !DI: the diagonal option of the M statement.
  alphacommon::line = text;
  facode::actuallineln = alphacommon::line.len_trim() + 1;
  s_.diagonal = aioptions::option("!DI!di", 3, 1);
  text = std::string(kv::rtrim(alphacommon::line.view()));
  std::string asread;
  if (recode(s_, text, asread) != 0) {
    alphacommon::mline = asread;
    notice(asread);
    s_.failed = true;
    return;
  }
  alphacommon::mline = asread;
  alphacommon::line = text;
  vcfunc(s_, text);
  if (s_.n >= s_.nmax) {
    const std::string a = " Error: .pin file processing aborted: too many components";
    const std::string b = f::X(10) + "Limit is " + f::I(s_.nmax, 9);
    for (const std::string& l : {a, b}) {
      units::write_line(units::kScreen, l);
      s_.to_pvc(l);
    }
    units::flush(units::kScreen);
    stopnow(1);
  }
}

// Steps 19-22: the statements of the .pin file.
void Run::statements() {
  int32_t skipped = 0, copied = 0;
  bool after_statement = true;
  for (;;) {
    if (after_statement) {
      facode::debug = s_.debug;
      skipped = copied = 0;
      after_statement = false;
    }
    int32_t stream = kPin;
    if (kv::seam::gtline(stream) != 0) return;
    std::string text(kv::rtrim(alphacommon::line.view()));
    // 20. Leading blanks go unless the line opens with 20 blank columns.
    if (!blank(cols(text, 1, 20))) text.erase(0, text.find_first_not_of(' '));
    // 21. Continuation lines.
    while (!text.empty() && (text.back() == '+' || text.back() == ',')) {
      text.back() = ' ';
      std::string next;
      if (gtline_read_record(kPin, next) != 0) return;
      text += next;
      if (const size_t h = text.find('#'); h != std::string::npos) text.resize(h);
      text = std::string(kv::rtrim(text));
    }
    // 22. Statement, copied table row or a line to skip.
    const char c2 = text.size() >= 2 ? text[1] : ' ';
    if (c2 == ' ' || c2 == ',') {
      statement(text);
      after_statement = true;
      continue;
    }
    const std::string piece = cols(text, 74, 75);
    const size_t at = std::string_view(" B P U ? F C").find(piece);
    if (at != std::string_view::npos && at % 2 == 0 && copied < s_.n) {
      ++copied;
      s_.to_pvc(f::I(copied, 4) + " " + std::string(kv::rtrim(text)));
      continue;
    }
    // A line that is neither a statement nor a copied table row (a binary
    // or mistyped file) was not done: the run fails at its end.
    s_.failed = true;
    if (++skipped == 1) notice(text);
    const std::string shortened = " Skipping: " + cols(text, 1, 50) + " ...";
    if (log_) s_.to_terminal(shortened);
    s_.to_screen(" Skipping: " + std::string(kv::rtrim(text)));
  }
}

}  // namespace

int32_t capacity(int64_t len) {
  const float root = std::sqrt(0.45f * static_cast<float>(len));
  return static_cast<int32_t>(std::min(7500.0f, std::floor(root)));
}

void process(int64_t len, int32_t gammas, int32_t factors) {
  if (factors < 7500 || gammas < 2500) {
    units::write_line(units::kScreen, f::list(" Declaration error MAXFAC,MAXGAM") + f::list(int64_t{7500}) +
                                          f::list(int64_t{factors}) + f::list(int64_t{2500}) +
                                          f::list(int64_t{gammas}));
    return;
  }
  Run run(capacity(len));
  run.start();
  if (run.read_list() && run.read_matrix())
    run.statements();
  else
    run.unread();
  run.finish();
  // The .pvc file holds what could be done; the run did not do all it was asked.
  if (run.failed()) stopnow(1);
}

}  // namespace ziradore
