// The OWN variance-model exchange: aidown and aigetown.
//
// Before: the analysis has the component's parameters, control value and
// order; the user's program name is in workch::myowngdg.
// After: the component's npar + 1 matrices stand in the destination, the
// parameters and control value are those the program wrote back.  The .own
// and .gdg files stay in the working folder.
//
// The .gdg file is read as formatted records: fixed 5-column integers on the
// first line, reals in 14-column fields six to a line (a Fortran-like D14.7
// read), and, for the sparse form, free-format lines "row column value".
#include "jobparse/own.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/ffmt.h"
#include "foundation/messages.h"
#include "foundation/osproc.h"
#include "foundation/packed.h"
#include "foundation/units.h"

namespace {

namespace units = kv::units;
namespace ffmt = kv::ffmt;

constexpr int kFieldWidth = 14;
constexpr int kDecimals = 7;
constexpr int kPerLine = 6;

// Stages of reading the .gdg file, as the failure report numbers them.
constexpr int32_t kFirstLine = -2;
constexpr int32_t kSecondSection = -1;

void listing(std::string_view s) { units::write_line(units::kListing, s); }

// A value in the D14.7 form the files use: E form with the letter D.
std::string d14(double v) {
  std::string s = ffmt::E(v, kFieldWidth, kDecimals);
  if (auto p = s.find('E'); p != std::string::npos) s[p] = 'D';
  return s;
}

// Values six to a line, 14 columns each.  An empty list still gives one
// (empty) line, as a formatted write of no items does.
std::vector<std::string> d14_lines(const double* v, int32_t n) {
  std::vector<std::string> lines;
  std::string cur;
  for (int32_t i = 0; i < n; ++i) {
    cur += d14(v[i]);
    if ((i + 1) % kPerLine == 0) {
      lines.push_back(cur);
      cur.clear();
    }
  }
  if (!cur.empty() || lines.empty()) lines.push_back(cur);
  return lines;
}

std::string three_i5(int32_t a, int32_t b, int32_t c) {
  return ffmt::I(a, 5) + ffmt::I(b, 5) + ffmt::I(c, 5);
}

// The lines that explain the exchange; they close the .own file and are
// repeated in the listing when the .gdg file cannot be read.
std::vector<std::string> explanation(std::string_view program, std::string_view gdg,
                                     int32_t order, int32_t npar, int32_t control) {
  const int64_t tri = kv::packed_size(order);
  std::string prog(kv::rtrim(program));
  return {
      " This file was written by Kavrel for reading by your program " + prog,
      " Kavrel writes this file, runs " + prog + " and then reads " + std::string(gdg),
      " which it presumes you have written in the following format:",
      " The first lines should agree with the top of this file",
      " specifying the order of the matrices         (" + ffmt::I(order, 5) + ")",
      ffmt::X(11) + " the number of variance parameters (" + ffmt::I(npar, 5) + ")",
      ffmt::X(5) + " and a control parameter you can specify (" + ffmt::I(control, 5) + ").",
      " These are written in (3I5 ) format. They are followed by",
      " the list of variance parameters written in (6D14.7) format.",
      " Follow this with " + ffmt::I(static_cast<int64_t>(npar) + 1, 5) +
          " matrices written in (6D14.7) format.",
      " These are to be each of " + ffmt::I0(tri) + " elements being lower triangle",
      " row-wise of the G matrix and its derivatives with respect to",
      " the parameters in turn.",
  };
}

// Reads the next record of the exchange stream (a final carriage return
// dropped).  False at the end of the file or on an error.
bool next_record(std::string& rec) {
  if (units::read_line(units::kExchange, rec) != 0) return false;
  if (!rec.empty() && rec.back() == '\r') rec.pop_back();
  return true;
}

// Field k (0-based) of width w in rec, blank-padded.
std::string field(const std::string& rec, size_t k, size_t w) {
  std::string f(w, ' ');
  const size_t start = k * w;
  for (size_t i = 0; i < w && start + i < rec.size(); ++i) f[i] = rec[start + i];
  return f;
}

// A fixed-field integer (In): blanks ignored, all blank is 0.
bool read_fixed_int(std::string_view fld, int32_t& v) {
  std::string s;
  for (char c : fld)
    if (c != ' ') s += c;
  if (s.empty()) {
    v = 0;
    return true;
  }
  size_t i = (s[0] == '+' || s[0] == '-') ? 1 : 0;
  if (i == s.size()) return false;
  for (size_t j = i; j < s.size(); ++j)
    if (s[j] < '0' || s[j] > '9') return false;
  const long long x = std::strtoll(s.c_str(), nullptr, 10);
  if (x > INT32_MAX || x < INT32_MIN) return false;
  v = static_cast<int32_t>(x);
  return true;
}

// n reals six to a record, 14 columns each, into v; one record is taken even
// when n is 0.  negate: the values are stored negated.
bool read_d14(double* v, int64_t n, bool negate) {
  int64_t done = 0;
  do {
    std::string rec;
    if (!next_record(rec)) return false;
    for (size_t k = 0; k < kPerLine && done < n; ++k, ++done) {
      double x = 0.0;
      if (!own_exchange::read_fixed_real(field(rec, k, kFieldWidth), kDecimals, x)) return false;
      v[done] = negate ? -x : x;
    }
  } while (done < n);
  return true;
}

// Free-format reading of the sparse form: items separated by blanks, commas
// or tabs; a read takes its items from as many records as it needs and
// drops the rest of the last one.
bool read_free_items(std::vector<std::string>& items, size_t n) {
  items.clear();
  while (items.size() < n) {
    std::string rec;
    if (!next_record(rec)) return false;
    size_t i = 0;
    while (i < rec.size() && items.size() < n) {
      while (i < rec.size() && (rec[i] == ' ' || rec[i] == ',' || rec[i] == '\t')) ++i;
      if (i >= rec.size()) break;
      size_t j = i;
      while (j < rec.size() && rec[j] != ' ' && rec[j] != ',' && rec[j] != '\t') ++j;
      items.push_back(rec.substr(i, j - i));
      i = j;
    }
  }
  return true;
}

bool parse_int(const std::string& s, int32_t& v) {
  if (s.empty()) return false;
  char* end = nullptr;
  errno = 0;
  const long long x = std::strtoll(s.c_str(), &end, 10);
  if (*end != '\0' || errno != 0 || x > INT32_MAX || x < INT32_MIN) return false;
  v = static_cast<int32_t>(x);
  return true;
}

// What one exchange needs to report a failure.
struct Exchange {
  std::string program;  // trimmed program text
  std::string gdg;      // .gdg file name
  int32_t order = 0;
  int32_t npar = 0;
  int32_t control = 0;
  int64_t b = 0;        // values per matrix
  kv::RealView parameters;
};

// Reads matrix m of the sparse form into dest (packed lower triangle).  The
// rows come in ascending order and the matrix ends with the cell (r, r).
bool read_sparse(const Exchange& ex, double* dest, int32_t m, bool negate) {
  const int32_t r = ex.order;
  std::fill(dest, dest + ex.b, 0.0);
  int32_t row = 0;  // the row being filled
  std::vector<std::string> items;
  for (;;) {
    if (!read_free_items(items, 3)) return false;
    int32_t i = 0;
    int32_t j = 0;
    double v = 0.0;
    if (!parse_int(items[0], i) || !parse_int(items[1], j) || !kv::free_real(items[2], v))
      return false;
    if (j < 1 || j > i || i > r) {
      listing(" Invalid matrix cell numbers" + ffmt::I(i, 4) + ffmt::I(j, 4) + ffmt::list(v) +
              " reading OWN matrix in SPARSE form" + ffmt::I(m, 4));
      return false;
    }
    if (i > row + 1) {
      listing(" Last GDG record read was " + ffmt::I(i, 5) + ffmt::I(j, 5) + ffmt::list(v));
      listing(" when expected to find elements for row " + ffmt::I0(row + 1));
      return false;
    }
    // A row below the one being filled means the matrix did not end with its
    // cell (r, r) and these lines belong to the next matrix.
    if (i < row) {
      listing(" GDG record" + ffmt::I(i, 5) + ffmt::I(j, 5) + ffmt::list(v) +
              " follows row" + ffmt::I(row, 5) + ": matrix" + ffmt::I(m, 4) +
              " did not end with cell (" + ffmt::I0(r) + "," + ffmt::I0(r) + ")");
      return false;
    }
    if (i == row + 1) row = i;
    const int64_t pos = kv::packed_lower(i, j);
    dest[pos - 1] = negate ? -v : v;
    if (i == r && j == r) return true;
  }
}

// Reads matrix m in the layout of form into dest.
bool read_matrix(const Exchange& ex, int32_t form, double* dest, int32_t m) {
  const int32_t r = ex.order;
  const bool negate = form < 0 && m > 0;
  const int32_t af = std::abs(form);
  if (form == 0) return read_d14(dest, ex.b, false);
  if (af == 2) return read_d14(dest, r, negate);
  if (af == r) {
    // The first column of a matrix with equal values along each diagonal.
    std::vector<double> col(static_cast<size_t>(r));
    if (!read_d14(col.data(), r, negate)) return false;
    int64_t k = 0;
    for (int32_t i = 1; i <= r; ++i)
      for (int32_t j = 1; j <= i; ++j) dest[k++] = col[static_cast<size_t>(i - j)];
    return true;
  }
  if (af == 1) return read_sparse(ex, dest, m, negate);
  listing(" Invalid 4th field retrieving OWN matrices" + ffmt::list(form));
  listing(" Permitted values: 0 1 -1" + ffmt::list(r) + ffmt::list(-r));
  return false;
}

// The report of a failure while reading the .gdg file at stage (-2 first
// line, -1 parameters, m matrix m).
void report_read_failure(const Exchange& ex, int32_t stage) {
  if (stage == 0) {
    listing("KAVREL failed to read the first matrix from your GDG              file");
    listing("Check FORMAT is 6D14.7");
  } else {
    listing(ffmt::list("KAVREL failed to read the derivative matrix") + ffmt::list(stage) +
            ffmt::list("from your GDG file"));
  }
  for (const auto& l : explanation(ex.program, ex.gdg, ex.order, ex.npar, ex.control)) listing(l);
  if (stage == kFirstLine) {
    listing(" Kavrel failed reading the first line of " + ex.gdg);
    listing(" which should look like [" + three_i5(ex.order, ex.npar, ex.control) + "]");
  } else if (stage == kSecondSection) {
    listing(" Kavrel failed reading the second section of " + ex.gdg);
    listing(" which should look like");
    for (const auto& l : d14_lines(ex.parameters.data(), std::max(ex.npar, 0))) listing(l);
  } else if (stage == 0) {
    listing(" Kavrel failed reading the third section of " + ex.gdg);
    listing(" which should contain the G matrix, " + ffmt::I(ex.b, 5) +
            " values in (6D14.7) format.");
  } else {
    listing(" Kavrel failed reading derivative matrix from " + ex.gdg);
    listing(" which should contain " + ffmt::I(ex.b, 5) + " values in (6D14.7) format.");
  }
}

// A failure of the program run itself: reported, so that it is never taken
// for a failure to read the results.
void report_program_failure(const std::string& program, const std::string& what) {
  listing(" Error: OWN program " + program + " " + what);
  zkverror("OWN program " + program + " " + what, errlev::kError);
}

int32_t fail(int32_t& fault) {
  fault = 4;
  units::close(units::kExchange);
  return 1;
}

}  // namespace

namespace own_exchange {

std::string file_stem(const kv::Text<200>& base, int32_t control) {
  std::string_view b = base.sub(1, 60);
  if (b.empty() || b[0] == ' ') return {};
  b = b.substr(0, std::min(b.find(' '), b.size()));
  if (b.size() > 5 && b[b.size() - 4] == '.') b.remove_suffix(4);
  // The letter is "A" + control; only letters and the few signs between "Z"
  // and "a" are taken, so the value cannot make a path of the name.
  if (control < 0 || control > 'z' - 'A') return {};
  std::string stem(b);
  stem += static_cast<char>('A' + control);
  return stem;
}

bool read_fixed_real(std::string_view fld, int d, double& value) {
  std::string s;
  for (char c : fld)
    if (c != ' ') s += c;
  if (s.empty()) {
    value = 0.0;
    return true;
  }
  size_t i = 0;
  bool neg = false;
  if (s[i] == '+' || s[i] == '-') neg = s[i++] == '-';
  std::string mant;
  bool point = false;
  int frac = 0;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c >= '0' && c <= '9') {
      mant += c;
      if (point) ++frac;
    } else if (c == '.' && !point) {
      point = true;
    } else {
      break;
    }
  }
  if (mant.empty()) return false;
  long exp10 = 0;
  if (i < s.size()) {
    // Exponent: a letter E, D, e or d with an optional sign, or a sign alone.
    const char c = s[i];
    if (c == 'E' || c == 'D' || c == 'e' || c == 'd') ++i;
    else if (c != '+' && c != '-') return false;
    bool eneg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) eneg = s[i++] == '-';
    if (i >= s.size()) return false;
    long e = 0;
    for (; i < s.size(); ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      if (e < 100000) e = e * 10 + (s[i] - '0');
    }
    exp10 = eneg ? -e : e;
  }
  // Without a decimal point the last d digits are the decimals.
  const long scale = exp10 - (point ? frac : d);
  const std::string text = mant + "e" + std::to_string(scale);
  const double v = std::strtod(text.c_str(), nullptr);
  if (!std::isfinite(v)) return false;
  value = neg ? -v : v;
  return true;
}

}  // namespace own_exchange

int32_t aidown(kv::RealView parameters, int32_t npar, int32_t& control, int32_t order,
               kv::RealView matrices, int32_t& model, int32_t& form, const kv::Text<200>& base,
               const kv::Text<80>& program, int32_t logstream, int32_t& fault) {
  const bool trace = logstream == units::kLog;

  // 1. The file names.
  const std::string stem = own_exchange::file_stem(base, control);
  if (stem.empty()) return fail(fault);
  const std::string ownfile = stem + ".own";
  const std::string gdgfile = stem + ".gdg";
  const std::string_view progtext = program.trimmed();
  const std::string progname(progtext.substr(0, std::min(progtext.find(' '), progtext.size())));
  if (npar > parameters.size()) return fail(fault);

  Exchange ex;
  ex.program = std::string(progtext);
  ex.gdg = gdgfile;
  ex.order = order;
  ex.npar = npar;
  ex.control = control;
  ex.parameters = parameters;

  // 2-3. The .own file.
  if (trace) units::write_line(units::kLog, " Getting OWN matrices from " + ex.program + " " + ownfile);
  units::OpenOptions wspec;
  wspec.atomic = true;
  if (units::open(units::kExchange, ownfile, wspec) != 0) return fail(fault);
  units::write_line(units::kExchange, three_i5(order, npar, control));
  for (const auto& l : d14_lines(parameters.data(), std::max(npar, 0)))
    units::write_line(units::kExchange, l);
  units::write_line(units::kExchange, "");
  for (const auto& l : explanation(ex.program, gdgfile, order, npar, control))
    units::write_line(units::kExchange, l);
  units::close(units::kExchange);

  // 4. Run the program on the files' stem through the shell.  The program
  // word is the job's own choice of what to run; the stem comes from the
  // job's file name and is quoted, so that no character in it can change
  // the command.  An old .gdg file goes first, so that only what this run
  // writes can be read.
  const std::string command = progname + " " + kv::os::shell_quote(stem);
  if (trace) units::write_line(units::kLog, " " + command);
  std::error_code ec;
  std::filesystem::remove(gdgfile, ec);
  if (std::filesystem::exists(gdgfile, ec)) {
    report_program_failure(progname, "could not replace " + gdgfile);
    return fail(fault);
  }
  const kv::os::ProgramEnd end = kv::os::run_shell_command(progname, {stem});
  if (trace) units::write_line(units::kLog, " " + command + " " + kv::os::describe(end));
  if (!end.ok()) {
    report_program_failure(progname, kv::os::describe(end));
    return fail(fault);
  }

  // 5. The first line: order, npar, control, form.
  units::OpenOptions rspec;
  rspec.status = units::Status::old;
  rspec.readonly = true;
  if (units::open(units::kExchange, gdgfile, rspec) != 0) {
    report_program_failure(progname, "wrote no " + gdgfile);
    return fail(fault);
  }
  int32_t stage = kFirstLine;
  auto read_failure = [&]() {
    report_read_failure(ex, stage);
    return fail(fault);
  };
  std::string rec;
  int32_t head[4] = {0, 0, 0, 0};
  if (!next_record(rec)) return read_failure();
  for (size_t k = 0; k < 4; ++k)
    if (!read_fixed_int(field(rec, k, 5), head[k])) return read_failure();
  control = head[2];
  if (head[0] != order || head[1] != npar) return read_failure();
  ex.control = control;

  // 6. The parameters, then the form.
  stage = kSecondSection;
  if (!read_d14(parameters.data(), std::max(npar, 0), false)) return read_failure();
  form = head[3];
  model = std::abs(form) == 2 ? 8 : 9;
  ex.b = std::abs(form) == 2 ? order : kv::packed_size(order);
  if (npar < 0) {
    units::close(units::kExchange);
    return 0;
  }
  if ((static_cast<int64_t>(npar) + 1) * ex.b > matrices.size()) {
    listing(" Error: OWN matrices do not fit the space given for them");
    return fail(fault);
  }

  // 7. The npar + 1 matrices.
  for (int32_t m = 0; m <= npar; ++m) {
    stage = m;
    if (!read_matrix(ex, form, matrices.data() + m * ex.b, m)) return read_failure();
    if (trace) units::write_line(units::kLog, "Retrieved OWN gdg matrix " + ffmt::I0(m));
  }
  units::close(units::kExchange);
  return 0;
}

void aigetown(char* text, char* name, int32_t length, int32_t namelength) {
  auto at = [&](int32_t i) { return (i >= 1 && i <= length) ? text[i - 1] : ' '; };
  auto blank = [&](int32_t from, int32_t to) {
    for (int32_t i = std::max(from, 1); i <= std::min(to, length); ++i) text[i - 1] = ' ';
  };
  auto set_name = [&](int32_t from, int32_t to) {
    for (int32_t i = 0; i < namelength; ++i) {
      const int32_t p = from + i;
      name[i] = (p <= to) ? at(p) : ' ';
    }
  };

  // 1. The qualifier's word ends at the first blank.
  int32_t b = 1;
  while (b <= length && text[b - 1] != ' ') ++b;
  bool rest_blank = true;
  for (int32_t i = b; i <= b + 10; ++i)
    if (at(i) != ' ') rest_blank = false;
  if (rest_blank) {
    blank(1, b - 1);
    return;
  }

  // 2. The argument.
  int32_t q = b;
  while (q <= length && text[q - 1] == ' ') ++q;
  const char c = at(q);
  if (c == '!') {
    blank(1, b - 1);
  } else if (c == ',') {
    blank(1, q);
  } else if (c == '"' || c == '\'') {
    int32_t e = q + 1;
    while (e <= length && text[e - 1] != c) ++e;
    // Without a closing quote the name runs to the end of the text.
    set_name(q + 1, std::min(e, length + 1) - 1);
    blank(1, std::min(e, length));
  } else {
    int32_t e = q;
    while (e <= length && text[e - 1] != ' ') ++e;
    int32_t last = e - 1;
    if (at(last) == ',') --last;
    set_name(q, last);
    blank(1, last);
  }
}
