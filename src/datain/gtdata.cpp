// The GTDATA directive: rotating a data file by the eigenvectors of a GRM.
//
// With G = U D U', premultiplying the records of n genotypes (in the order of
// the GRM rows) by U' turns a random genotype effect with variance
// proportional to G into one with the diagonal variance D.  The directive
// forms the decomposition once (a text GRM first becomes a binary one), then
// transforms the variates and the indicator columns of the factors that the
// pattern names, and writes the result with a template job.
//
// Before: nothing but the directive line.  After: the files listed in
// gtdata.h, each written under a temporary name and renamed when whole; the
// units 111 to 116 closed again.
#include "datain/gtdata.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <new>
#include <string>
#include <vector>

#include "foundation/blocks/alphacommon.h"
#include "foundation/blocks/facode.h"
#include "foundation/blocks/workch.h"
#include "foundation/ffmt.h"
#include "foundation/kvconst.h"
#include "foundation/lapack.h"
#include "foundation/messages.h"
#include "foundation/text.h"
#include "foundation/timer.h"
#include "foundation/units.h"

namespace {

namespace units = kv::units;
using kv::ffmt::I;
using kv::ffmt::I0;
using kv::ffmt::list;

// The field limit counts fields after repeat counts are expanded, so 12V uses twelve of the 500.
// It is tested as each field is added; the variate and factor limits are tested once the whole
// pattern is expanded.
constexpr int32_t kMaxPatternFields = 500;
constexpr int32_t kMaxPatternVariates = 220;
constexpr int32_t kMaxPatternFactors = 50;
// The GRM name, the data name, the pattern text that is parsed and the joined output basename are
// each cut to this length. The basename is cut before .bin or .kv is added, so the extension
// survives.
constexpr size_t kNameLength = 64;
constexpr size_t kTokenLength = 32;

void listing(std::string_view s) { units::write_line(units::kListing, s); }
void screen(std::string_view s) { units::write_line(units::kScreen, s); }

// The end of a directive that failed; its messages are already written.
struct Failed {};

void syntax_text() {
  const std::string n9(9, ' '), n12(12, ' ');
  listing(" Failed to find or make a transformed data file.");
  listing(" Syntax: GTdata GRMfile DATAfile [!SKIP n] PATTERN [!ADD a]");
  listing(n9 + "GRMfile is the basename of a GRM file (without the .bgrm extenstion).");
  listing(n12 + "If the derived _D.bgrm and _U.bgrm files are not present, they will be");
  listing(n12 + "created from the results of an SVD (eigen) factorization of the GRM matrix.");
  listing(n12 + "Any offset supplied will be added to the diagonal of the GRM before factorixation.");
  listing(n9 + "DATAfile is a binary (.bin) or ASCII (.csv?) numeric data file containing");
  listing(n12 + "only numeric data: variates or factors.");
  listing(n9 + "If !SKIP n  is specified, the first n lines of the ASCII data file are ignored.");
  listing(n9 + "PATTERN is a string of letters (IFV-) corresponding to fields in the data.");
  listing(n12 + "I is the Genotype identifier, F a CLASS factor,");
  listing(n12 + "V indicates a variate (response variable) and - is a field to be ignored.");
  listing(n9 + "A binary data file is formed with name  <DATA>_<PATTERN>_<GRM>.bin ");
  listing(n12 + "containing the factors and variates premultiplied by U,");
  listing(n12 + "and a matching template .kv file is also created");
  listing(n12 + "if these files are not present.");
}

// The throw unwinds to udata_transform, which drops whatever units are still open, so a caller
// need not close anything before calling this.
[[noreturn]] void fail_with_syntax() {
  syntax_text();
  throw Failed{};
}

// Writes a record of 4-byte values.
template <typename T>
void write_values(int u, const std::vector<T>& v) {
  // The record carries no count of its own: read_reals and read_data work out the number of values
  // from the record length.
  units::write_record(u, v.data(), v.size() * sizeof(T));
}

// A record of single- (or double-) precision values.  false at the end of
// the file or on an error.
bool read_reals(int u, bool dbl, std::vector<double>& out) {
  std::vector<char> rec;
  if (units::read_record(u, rec) != 0) return false;
  const size_t w = dbl ? 8 : 4;
  out.resize(rec.size() / w);
  for (size_t i = 0; i < out.size(); ++i) {
    if (dbl) {
      // The bytes are copied rather than reached through a cast pointer, because a char buffer may
      // not be read as a double or float object in place.
      std::memcpy(&out[i], rec.data() + i * 8, 8);
    } else {
      float f;
      std::memcpy(&f, rec.data() + i * 4, 4);
      out[i] = f;
    }
  }
  // A length that is no whole number of values is refused even though out has been filled: 10
  // bytes at width 4 leave two values and return false.
  return rec.size() % w == 0;
}

// ---------------------------------------------------------------------------
// The text GRM.
// ---------------------------------------------------------------------------

// Both to the results file and to the listing, so that the reason a GRM was
// refused is seen wherever the run is read.
void grm_error(std::string_view s) {
  units::write_line(units::kRes, s);
  listing(s);
}

// Converts the triplets of <grm>.grm into <grm>.bgrm, one record per row of
// the lower triangle.  false (and no .bgrm) when the text is out of order or
// unreadable.
bool convert_text_grm(const std::string& grm) {
  const std::string in = grm + ".grm";
  units::OpenOptions ro;
  ro.status = units::Status::old;
  ro.readonly = true;
  if (units::open(units::kGtInput, in, ro) != 0) return false;
  units::OpenOptions wo;
  wo.form = units::Form::unformatted;
  wo.atomic = true;
  if (units::open(units::kGtOutput, grm + ".bgrm", wo) != 0) {
    units::close(units::kGtInput);
    return false;
  }
  std::vector<float> row;
  // Starting with row 0 taken as finished lets the first triplet open row 1 by the same test as
  // later rows. The triplets 1 1, 2 1, 2 2 then write a record of one value and a record of two.
  // Columns left out of a row stay zero, and a column repeated before the diagonal keeps its last
  // value.
  int32_t last = 0;      // row under way
  bool written = true;   // the row under way has had its diagonal
  bool ok = true;
  std::string text;
  int64_t line = 0;
  while (ok && units::read_line(units::kGtInput, text) == 0) {
    ++line;
    const auto items = kv::items_of(text, " \t,");
    if (items.empty()) continue;
    double r = 0, c = 0, v = 0;
    // Row and column are read as reals and must be whole, so 2.5 is refused. Items after the third
    // are ignored, and the row number in the message is that of the row under way, not of the line
    // at fault.
    if (items.size() < 3 || !kv::free_real(items[0], r) || !kv::free_real(items[1], c) ||
        !kv::free_real(items[2], v) || r != std::floor(r) || c != std::floor(c)) {
      grm_error(" Error: " + in + " format error reading matrix row " + I(last, 6));
      ok = false;
      break;
    }
    const auto ir = static_cast<int64_t>(r);
    const auto ic = static_cast<int64_t>(c);
    if (ir == last + 1 && written) {
      last = static_cast<int32_t>(ir);
      row.assign(static_cast<size_t>(last), 0.0f);
      written = false;
    }
    // A row may only follow a whole row, and its columns lie in 1..row.
    if (ir != last || written || ic < 1 || ic > ir) {
      grm_error(" Error: " + in + " out of kilter at line " + I(ir, 6) + I(ic, 6));
      ok = false;
      break;
    }
    row[static_cast<size_t>(ic - 1)] = static_cast<float>(v);
    // The diagonal ends a row, so it must come last: a further triplet for the same row finds
    // written true and is refused as out of order.
    if (ic == ir) {
      write_values(units::kGtOutput, row);
      written = true;
    }
  }
  // Text that stops inside a row, say after 3 2 with no 3 3, leaves written false; text without a
  // single triplet leaves last at 0. Neither may become a .bgrm file.
  if (ok && (!written || last == 0)) {
    grm_error(" Error: " + in + " format error reading matrix row " + I(last, 6));
    ok = false;
  }
  units::close(units::kGtInput);
  if (ok) units::close(units::kGtOutput);
  else units::abandon(units::kGtOutput);
  return ok;
}

// ---------------------------------------------------------------------------
// The pattern.
// ---------------------------------------------------------------------------

struct Pattern {
  // Both lists rise, because fields are numbered from left to right; read_data relies on this when
  // it takes back() as the highest field it needs. Letters other than V and F, lower case
  // included, use up a field number but enter neither list.
  std::vector<int32_t> v, f;  // field numbers of the variates and factors
  int32_t fields = 0;
};

// false when the pattern describes more than the tables hold.
bool parse_pattern(const std::string& pattern, Pattern& p) {
  int64_t count = 0;
  // This flag tells a missing count, which means one field, from a written 0, which means none.
  // For I2F3V- the factors are fields 2 and 3, the variates 4, 5 and 6, and fields ends at 7.
  bool counted = false;
  for (char ch : pattern.substr(0, std::min(pattern.size(), kNameLength))) {
    if (ch == ' ') break;
    if (ch >= '0' && ch <= '9') {
      // The cap keeps a long run of digits from overflowing, and it lies far enough above the
      // field limit that such a count still fails in the loop below.
      count = std::min<int64_t>(count * 10 + (ch - '0'), 1000000);
      counted = true;
      continue;
    }
    const int64_t k = counted ? count : 1;
    count = 0;
    counted = false;
    for (int64_t i = 0; i < k; ++i) {
      if (p.fields >= kMaxPatternFields) return false;
      ++p.fields;
      if (ch == 'V') p.v.push_back(p.fields);
      if (ch == 'F') p.f.push_back(p.fields);
    }
  }
  return static_cast<int32_t>(p.v.size()) <= kMaxPatternVariates && static_cast<int32_t>(p.f.size()) <= kMaxPatternFactors;
}

// ---------------------------------------------------------------------------
// The data file.
// ---------------------------------------------------------------------------

// The fields of a text data line split at blanks and commas; an empty field
// between two commas is kept as an empty text.
std::vector<std::string> data_fields(const std::string& text) {
  std::vector<std::string> out;
  std::string cur;
  // The comma flag lasts until the next field starts, so blanks around a comma do not make an
  // empty field. "1 , 2" gives two fields and "1,,3" gives three with the middle one empty. A
  // leading comma gives an empty first field, while a single trailing comma adds nothing.
  bool have = false, comma = false;
  auto end_field = [&]() {
    if (have) out.push_back(cur.substr(0, kTokenLength));
    cur.clear();
    have = false;
  };
  for (char ch : text) {
    if (ch == ',') {
      if (!have && (comma || out.empty())) out.emplace_back();  // nothing since the last comma
      end_field();
      comma = true;
    } else if (ch == ' ' || ch == '\t' || ch == '\r') {
      end_field();
    } else {
      if (!have) comma = false;
      cur += ch;
      have = true;
    }
  }
  end_field();
  return out;
}

// Takes an optional sign and digits only, so 2.0 is refused. strtoll stops at the 64-bit limits
// instead of wrapping, so an overlong code still reaches the caller as a value its range test
// rejects.
bool whole_number(const std::string& s, int64_t& v) {
  size_t i = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
  if (i >= s.size()) return false;
  for (size_t k = i; k < s.size(); ++k)
    if (s[k] < '0' || s[k] > '9') return false;
  v = std::strtoll(s.c_str(), nullptr, 10);
  return true;
}

struct DataValues {
  std::vector<double> y;     // n x (V fields), column by column
  std::vector<int32_t> code; // n x (F fields)
};

// Reads the n records of the data file (already open on kGtInput, its
// heading lines passed) into d.  Fails when a record is unreadable, short of
// fields or of records, or holds a factor code below 1.
void read_data(const std::string& name, bool binary, int32_t n, const Pattern& p, DataValues& d) {
  const int32_t nv = static_cast<int32_t>(p.v.size());
  const int32_t nf = static_cast<int32_t>(p.f.size());
  // Only fields up to the last V or F are required. With the pattern IV-- a record needs two
  // fields, and whatever follows them may be empty or absent.
  const int32_t top = std::max(p.v.empty() ? 0 : p.v.back(), p.f.empty() ? 0 : p.f.back());
  d.y.assign(static_cast<size_t>(n) * nv, 0.0);
  d.code.assign(static_cast<size_t>(n) * nf, 0);
  // Since this throws, the statements after each call can rely on the tested condition. k is the
  // record number counted from 1.
  auto bad = [&](int32_t k, std::string_view why) {
    listing("Data file ended with an error!");
    listing(" Error: record " + I0(k) + " of " + name + " " + std::string(why) + "; nothing is written.");
    throw Failed{};
  };
  int32_t k = 0;
  std::vector<double> vals;
  std::string text;
  while (k < n) {
    std::vector<std::string> f;
    if (binary) {
      if (!units::is_open(units::kGtInput)) break;
      std::vector<char> rec;
      const int st = units::read_record(units::kGtInput, rec);
      if (st < 0) break;
      if (st > 0) bad(k + 1, "cannot be read");
      vals.resize(rec.size() / 4);
      for (size_t i = 0; i < vals.size(); ++i) {
        float x;
        std::memcpy(&x, rec.data() + i * 4, 4);
        vals[i] = x;
      }
      ++k;
      if (static_cast<int32_t>(vals.size()) < top) bad(k, "holds fewer values than the pattern reads");
    } else {
      const int st = units::read_line(units::kGtInput, text);
      if (st < 0) break;
      if (st > 0) bad(k + 1, "cannot be read");
      // Blank lines are passed over without counting, so k numbers data records, not lines of the
      // file. Reading stops at n records, and anything after them is left unread.
      if (kv::trim(text).empty()) continue;
      f = data_fields(text);
      ++k;
      if (static_cast<int32_t>(f.size()) < top) bad(k, "holds fewer fields than the pattern reads");
      for (int32_t j = 0; j < top; ++j)
        if (f[static_cast<size_t>(j)].empty()) bad(k, "has an empty field " + I0(j + 1));
    }
    for (int32_t j = 0; j < nv; ++j) {
      double v = 0;
      if (binary) v = vals[static_cast<size_t>(p.v[j] - 1)];
      else if (!kv::free_real(f[static_cast<size_t>(p.v[j] - 1)], v)) bad(k, "cannot be read");
      d.y[static_cast<size_t>(j) * n + (k - 1)] = v;
    }
    for (int32_t j = 0; j < nf; ++j) {
      int64_t c = 0;
      if (binary) c = static_cast<int64_t>(vals[static_cast<size_t>(p.f[j] - 1)]);
      else if (!whole_number(f[static_cast<size_t>(p.f[j] - 1)], c)) bad(k, "cannot be read");
      // The code becomes an index, code - 1, into the level sums in transform, so a 0 would write
      // in front of that array. The upper bound keeps the cast to 32 bits exact.
      if (c < 1 || c > INT32_MAX)
        bad(k, "holds the factor code " + I0(c) + " in field " + I0(p.f[j]) + " (codes run from 1)");
      d.code[static_cast<size_t>(j) * n + (k - 1)] = static_cast<int32_t>(c);
    }
  }
  // Each transformed record is a sum over all n genotypes, so one missing record would spoil every
  // output record, not just its own.
  if (k < n) {
    listing(" Error: " + name + " holds " + I0(k) + " records but the GRM has " + I0(n) +
            " rows; nothing is written.");
    throw Failed{};
  }
}

// The whole directive; Failed when it fails.
void transform(std::string line) {
  // 1. The line, and the qualifiers that may stand anywhere on it.
  const std::string shown(kv::rtrim(line));
  listing(shown);
  screen(shown);
  float skipv = 0, add = 0;
  // The qualifiers must be taken before the tokens are read: getqual blanks the word and its
  // number, so neither is mistaken for a file name or the pattern. A bare !SKIP counts as 1, and
  // an absent or negative one as 0.
  const int32_t nskip = std::max(getqual("!SKIP", skipv, line), 0);
  getqual("!ADD", add, line);
  alphacommon::line = line;  // the qualifiers are taken: blanked out of the job line

  // 2. Three tokens after the directive word.
  int32_t pos = static_cast<int32_t>(line.find(' '));
  // Turns the 0-based find into a 1-based position. For "GTDATA kin d.csv IV" the blank is found
  // at 6 and pos becomes 7, a blank that gettoken skips. With no blank at all, pos lies past the
  // end and the three tokens come out empty.
  pos = pos < 0 ? static_cast<int32_t>(line.size()) + 1 : pos + 1;
  std::string grm, data, pattern;
  gettoken(line, pos, grm, ',');
  gettoken(line, pos, data, ',');
  gettoken(line, pos, pattern, ',');
  grm = grm.substr(0, std::min(grm.size(), kNameLength));
  data = data.substr(0, std::min(data.size(), kNameLength));

  // 3, 4. What there is to do.
  if (grm.empty()) fail_with_syntax();
  std::string base;
  if (!data.empty()) {
    if (pattern.empty()) {
      listing(" Error: PATTERN field missing from this statement.");
      fail_with_syntax();
    }
    const size_t dot = data.rfind('.');
    // The extension is dropped at the last dot of the data name, so trial.csv with pattern IV and
    // GRM kin gives trial_IV_kin.
    base = (dot == std::string::npos ? data : data.substr(0, dot)) + "_" + pattern + "_" + grm;
    base = base.substr(0, std::min(base.size(), kNameLength));
    // An existing result ends the directive with success before the eigen files or the data are
    // looked at, so later changes to them have no effect until the .bin file is deleted.
    if (units::exists(base + ".bin")) {
      listing(" Nothing to do since " + base + ".bin exists.");
      listing(" Delete the file if it needs to be rebuilt");
      return;
    }
    // Looking for the data file here means that a mistyped name fails before the costly
    // decomposition rather than after it.
    if (!units::exists(data)) {
      listing(" Data file " + data + " not found.");
      fail_with_syntax();
    }
  }

  // 5. The eigen files.
  if (units::exists(grm + "_D.bgrm") && units::exists(grm + "_U.bgrm")) {
    listing(" " + grm + "_D.bgrm and _U.bgrm exist and are not reformed.");
  } else {
    // The text GRM is converted only when there is no .bgrm file; an existing one is used without
    // comparing it with the text.
    if (!units::exists(grm + ".bgrm") && !(units::exists(grm + ".grm") && convert_text_grm(grm))) {
      listing(" Failed to find GRM file " + grm + ".bgrm needed to form");
      fail_with_syntax();
    }
    screen("Beginning SVD factorization of " + grm);
    if (geigen(grm, add) != 0) throw Failed{};
    zkvtme(units::kLog, "Eigen " + grm);
  }

  // 6, 7. The pattern.
  if (data.empty()) {
    listing(" No data file and PATTERn specified so there is nothing (more) to do.");
    return;
  }
  Pattern pat;
  const bool fits = parse_pattern(pattern, pat);
  // At least one V is needed: a pattern of factors alone is refused.
  if (!fits || pat.v.empty()) {
    listing(" Invalid PATTERN: " + pattern);
    if (!fits)
      listing(" A PATTERN may describe at most " + I0(kMaxPatternFields) + " fields, " + I0(kMaxPatternVariates) +
              " of them V and " + I0(kMaxPatternFactors) + " F.");
    fail_with_syntax();
  }

  // 8. The eigenvectors, and their number from the eigenvalue file.
  const std::string uname = units::exists(grm + "_U.bgrm") ? grm + "_U.bgrm" : grm;
  const bool dbl = uname.find("_U.dg") != std::string::npos;
  units::OpenOptions rb;
  rb.form = units::Form::unformatted;
  rb.status = units::Status::old;
  rb.readonly = true;
  if (units::open(units::kGrmMatrix, uname, rb) != 0) {
    listing("Failed to open " + uname);
    fail_with_syntax();
  }
  listing("GRM eigen vectors read from " + uname);
  listing("Getting size from corresponding _D file");
  const size_t u_at = uname.find("_U.");
  // Only the _U. part is exchanged, so kin_U.bgrm leads to kin_D.bgrm.
  const std::string dname = u_at == std::string::npos ? std::string() : uname.substr(0, u_at) + "_D." + uname.substr(u_at + 3);
  std::vector<char> rec;
  int32_t n = 0;
  // Only the first record is wanted, the order n that geigen puts ahead of the eigenvalues. The
  // eigenvalues themselves are not read here; the template job just names their file.
  if (dname.empty() || units::open(units::kGrmValues, dname, rb) != 0 ||
      units::read_record(units::kGrmValues, rec) != 0 || rec.size() < 4) {
    listing("Failed to open " + (dname.empty() ? uname + " (its name holds no _U.)" : dname));
    fail_with_syntax();
  }
  std::memcpy(&n, rec.data(), 4);
  units::close(units::kGrmValues);
  if (n < 1) {
    listing(" Error: " + dname + " gives the order " + I0(n));
    throw Failed{};
  }
  std::vector<float> u;  // column j = eigenvector j
  try {
    // The whole matrix is held in memory as n squared 4-byte values, so 10,000 genotypes take 400
    // MB. A failed allocation is turned into a message and the normal failure path.
    u.resize(static_cast<size_t>(n) * static_cast<size_t>(n));
  } catch (const std::bad_alloc&) {
    listing(" Error: no memory for the " + I0(n) + " eigenvectors of " + uname);
    throw Failed{};
  }
  std::vector<double> col;
  for (int32_t j = 0; j < n; ++j) {
    if (!read_reals(units::kGrmMatrix, dbl, col) || static_cast<int32_t>(col.size()) != n) {
      listing(" Error: eigenvector " + I0(j + 1) + " of " + uname + " cannot be read");
      throw Failed{};
    }
    for (int32_t k = 0; k < n; ++k) u[static_cast<size_t>(j) * n + k] = static_cast<float>(col[k]);
  }
  units::close(units::kGrmMatrix);

  // 9, 11. The data, validated whole before anything is written.
  screen("Beginning transformation of " + data);
  listing(" Original data file: " + data);
  // Only the first four characters from the last dot decide, and case matters. A binary file is
  // taken as 4-byte reals, and !SKIP has no effect on it.
  const bool binary = data.rfind('.') != std::string::npos && data.substr(data.rfind('.')).substr(0, 4) == ".bin";
  units::OpenOptions din;
  din.status = units::Status::old;
  din.readonly = true;
  if (binary) din.form = units::Form::unformatted;
  if (units::open(units::kGtInput, data, din) != 0) {
    listing(" Failed to open " + data + " for reading G identifiers");
    fail_with_syntax();
  }
  std::string heading;
  if (!binary) {
    for (int32_t i = 0; i < nskip; ++i) {
      std::string h;
      if (units::read_line(units::kGtInput, h) != 0) fail_with_syntax();
      listing(h);
      // Each skipped line overwrites the one before, so the last heading line, cut to 32
      // characters, is what the template job shows as a comment.
      heading = h.substr(0, std::min<size_t>(h.size(), 32));
    }
    listing(list(nskip) + " ID heading lines skipped.");
  }
  DataValues dv;
  read_data(data, binary, n, pat, dv);
  units::close(units::kGtInput);

  // 12. The levels of each factor.
  const int32_t nv = static_cast<int32_t>(pat.v.size());
  std::vector<int32_t> levels;
  for (size_t f = 0; f < pat.f.size(); ++f) {
    const auto first = dv.code.begin() + static_cast<std::ptrdiff_t>(f * n);
    // The level count is the highest code, not the number of different codes: codes 1 and 4 alone
    // give four levels, and the columns for 2 and 3 are written as zeros. n is at least 1 by now,
    // so the range is never empty.
    levels.push_back(*std::max_element(first, first + n));
    listing(" Factor " + I0(static_cast<int64_t>(f + 1)) + " [" + I0(pat.f[f]) + " ] has " + I0(levels.back()) +
            " levels");
  }
  int64_t total = 0;
  for (int32_t l : levels) total += l;

  // 10, 13. The transformed records: i, U'1, U'y, U'(indicators).
  const std::string outname = base + ".bin";
  units::OpenOptions wo;
  wo.form = units::Form::unformatted;
  wo.atomic = true;
  if (units::open(units::kGtOutput, outname, wo) != 0) {
    listing("Failed to open " + data + " for writing G identifiers");
    fail_with_syntax();
  }
  listing(" Transformed data written to " + outname);
  std::vector<float> out;
  for (int32_t i = 0; i < n; ++i) {
    // Eigenvectors lie one after another in u, so this points at eigenvector i, which is row i of
    // U'. Each value of the output record is a product of this row with one data column.
    const float* ui = u.data() + static_cast<size_t>(i) * n;
    out.clear();
    out.push_back(static_cast<float>(i + 1));
    // The column of ones for the mean has to be rotated like everything else. Its result is the
    // sum of the eigenvector's elements, which differs from record to record and so must be stored
    // as a field.
    double mu = 0;
    for (int32_t k = 0; k < n; ++k) mu += ui[k];
    out.push_back(static_cast<float>(mu));
    for (int32_t j = 0; j < nv; ++j) {
      // The sum runs in double precision and is rounded to single only when stored, which limits
      // the error built up over many genotypes.
      double s = 0;
      for (int32_t k = 0; k < n; ++k) s += ui[k] * dv.y[static_cast<size_t>(j) * n + k];
      out.push_back(static_cast<float>(s));
    }
    for (size_t f = 0; f < pat.f.size(); ++f) {
      // Adding each element to the slot of its genotype's level gives the product with the 0/1
      // indicator columns without forming them. For codes 2, 1, 2 and elements a, b, c, level 1
      // gets b and level 2 gets a + c.
      std::vector<double> s(static_cast<size_t>(levels[f]), 0.0);
      for (int32_t k = 0; k < n; ++k) s[static_cast<size_t>(dv.code[f * n + k] - 1)] += ui[k];
      for (double x : s) out.push_back(static_cast<float>(x));
    }
    write_values(units::kGtOutput, out);
  }
  // The template below is written through the same unit, so the data file must be closed first.
  units::close(units::kGtOutput);

  // 14. The template job, written only when there is none yet.
  const std::string kvname = base + ".kv";
  const bool to_file = !units::exists(kvname);
  // An existing .kv file is left as it is, so edits made to it survive a rebuild of the .bin file.
  // The template then goes to the screen, as it also does when the .kv file cannot be opened.
  int tu = units::kScreen;
  if (to_file) {
    units::OpenOptions to;
    to.atomic = true;
    if (units::open(units::kGtOutput, kvname, to) == 0) tu = units::kGtOutput;
  }
  auto put = [&](std::string_view s) { units::write_line(tu, s); };
  put(" !RENAME !ARGS ");
  put(" " + grm + " " + data.substr(0, std::min<size_t>(data.size(), 32)) + " " + pattern + "  !DOPART $1");
  put(" ! " + heading);
  put(" ID " + list(n));
  put(" tmu ");
  for (int32_t v : pat.v) put(" tY" + I0(v));
  // The number after !G must equal the count of columns written for that factor above, or the
  // fields after it would be read from the wrong places.
  for (size_t f = 0; f < pat.f.size(); ++f) put(" tF" + I0(pat.f[f]) + " !G " + I0(levels[f]));
  put(" " + dname);
  put(" " + outname);
  put("# tY1 ~ mu !r grm1(ID) !f tF1  # Style for univariate analysis");
  put("");
  put("# tY1 ty2 ~ Trait !r us(Trait).grm1(ID) !f Trait.tF1       # Style for");
  put("# residual units.us(Tr)                        # multivariate analysis");
  if (tu == units::kGtOutput) units::close(units::kGtOutput);

  // 15. What was written.
  const std::string done = " transformed data written: " + I0(1 + nv + total) + " fields ID, tY, tCG";
  listing(done);
  screen(done);
  if (tu == units::kGtOutput) listing(" Kavrel template written to " + kvname);
}

}  // namespace

// ---------------------------------------------------------------------------
// The line scanners.
// ---------------------------------------------------------------------------

void gettoken(const std::string& line, int32_t& pos, std::string& out, char sep) {
  // Runs of blanks and separators are skipped together, so "a,,b" yields a and then b, never an
  // empty token between them. An empty out therefore means that the line is used up. pos is left
  // on the character after the token, ready for the next call.
  out.clear();
  auto at = [&](int32_t i) { return i >= 1 && i <= static_cast<int32_t>(line.size()) ? line[i - 1] : ' '; };
  const auto n = static_cast<int32_t>(line.size());
  while (pos <= n && (at(pos) == ' ' || at(pos) == sep)) ++pos;
  while (pos <= n && at(pos) != ' ' && at(pos) != sep) out += at(pos++);
}

// Takes the first place where name occurs, matching case, and passes its 1-based position to
// getival. An absent qualifier and a written 0 both give 0, so a caller cannot tell them apart by
// the result.
int32_t getqual(std::string_view name, float& result, std::string& line) {
  const size_t at = line.find(name);
  if (at == std::string::npos) {
    result = 0;
    return 0;
  }
  return getival(line, static_cast<int32_t>(at) + 1, result);
}

int32_t getival(std::string& line, int32_t pos, float& result) {
  size_t i = static_cast<size_t>(pos - 1);
  const size_t word = i;
  while (i < line.size() && line[i] != ' ') ++i;  // the qualifier word
  while (i < line.size() && line[i] == ' ') ++i;
  // end marks how far the line will be blanked. It moves past the argument only once a star or a
  // digit is seen, so in "!SKIP IV" the word IV stays on the line for gettoken.
  size_t end = i;
  int64_t digits = 0;
  // A qualifier without a number counts as 1, both here and in the returned integer. A star gives
  // the missing value instead, with 0 returned.
  result = 1;
  if (i < line.size() && line[i] == '*') {
    result = static_cast<float>(kv::kMissing);
    end = i + 1;
  } else {
    std::string num;
    bool seen_digit = false, point = false;
    size_t k = i;
    for (; k < line.size(); ++k) {
      const char c = line[k];
      if (c >= '0' && c <= '9') {
        num += c;
        digits = std::min<int64_t>(digits * 10 + (c - '0'), INT32_MAX);
        seen_digit = true;
      } else if (c == '.' && !point) {
        num += c;
        point = true;
      } else if ((c == '+' || c == '-') && num.empty()) {
        num += c;
      } else if (c == '+' || c == '-') {
        // A sign inside a number ends it: "3-5" is read as 3, and -5 stays on the line.
        zkverror("Invalid qualifier argument: " + line.substr(k), errlev::kNotice);
        break;
      } else {
        break;
      }
    }
    if (seen_digit) {
      result = std::strtof(num.c_str(), nullptr);
      end = k;
      if (num[0] == '-') digits = -digits;
    } else {
      digits = 1;  // the default
    }
  }
  // Blanking rather than erasing keeps the length of the line, so positions that a caller already
  // holds stay valid.
  std::fill(line.begin() + static_cast<std::ptrdiff_t>(word), line.begin() + static_cast<std::ptrdiff_t>(end), ' ');
  return static_cast<int32_t>(digits);
}

int32_t geigen(std::string name, float offset) {
  // 1, 2. The binary GRM.
  if (offset > 0) listing(" Diagonal Offset " + name);
  // A name that already contains .bg is used as given. The _D and _U below go in just before that
  // point, so kin.bgrm gives kin_D.bgrm and kin_U.bgrm, the names that transform looks for.
  if (name.find(".bg") == std::string::npos) name += ".bgrm";
  if (!units::exists(name)) {
    listing(" Failed to locate " + name);
    listing("   a REAL*4 binary Lower Triangle rowwise GRM file.");
    listing(kv::ffmt::E(offset, 9, 2) + " is added to the diagonal.");
    listing(" GTDATA uses LAPACK to perform SVD and writes the result to files:");
    listing(" eigen values to xxx_D.bgrm, vectors to xxx_U.bgrm");
    zkverror("Failed to locate " + name, errlev::kError);
    return 1;
  }
  const size_t bg = name.find(".bg");
  const std::string dname = name.substr(0, bg) + "_D" + name.substr(bg);
  const std::string uname = name.substr(0, bg) + "_U" + name.substr(bg);

  // 3, 4. The packed matrix: record i holds row i of the lower triangle,
  // which is column i of the upper triangle.
  std::error_code ec;
  const auto bytes = std::filesystem::file_size(name, ec);
  // An estimate of the order, used only to reserve space. A lower triangle of n rows of 4-byte
  // values takes 2n(n + 1) bytes, so 1000 rows give 2,002,000 bytes and a root of 1000.5, cut to
  // 1000. The true order is counted in the reading loop.
  const auto m = static_cast<int64_t>(std::sqrt(static_cast<double>(ec ? 0 : bytes) / 2.0));
  units::OpenOptions rb;
  rb.form = units::Form::unformatted;
  rb.status = units::Status::old;
  rb.readonly = true;
  if (units::open(units::kGrmMatrix, name, rb) != 0) {
    listing(" Failed to open " + name);
    return 1;
  }
  std::vector<double> ap;
  try {
    ap.reserve(static_cast<size_t>(m * (m + 1) / 2));
  } catch (const std::bad_alloc&) {
    listing("ALLOCATE XX failed" + I(m * (m + 1) / 2, 14));
    units::close(units::kGrmMatrix);
    return 1;
  }
  int32_t n = 0;
  double trace = 0;
  std::vector<double> row;
  while (read_reals(units::kGrmMatrix, false, row)) {
    // Row i must hold exactly i values. Without this test a file of another shape would shift all
    // later elements in the packed array.
    if (static_cast<int32_t>(row.size()) != n + 1) {
      listing(" Error: record " + I0(n + 1) + " of " + name + " holds " + I0(static_cast<int64_t>(row.size())) +
              " values instead of " + I0(n + 1));
      units::close(units::kGrmMatrix);
      return 1;
    }
    ++n;
    // The last value of a lower-triangle row is its diagonal element. The trace is added up
    // afterwards, so it includes the offset.
    row.back() += static_cast<double>(offset);
    trace += row.back();
    ap.insert(ap.end(), row.begin(), row.end());
  }
  units::close(units::kGrmMatrix);
  std::string read = list(n) + " rows read from " + name + " Trace " + list(trace);
  if (offset > 0) read += list(static_cast<double>(offset)) + " added to the diagonal.";
  listing(read);
  if (n == 0) {
    listing(" Error: " + name + " holds no rows");
    return 1;
  }

  // 5. The decomposition.
  std::vector<double> w(static_cast<size_t>(n)), z;
  try {
    z.resize(static_cast<size_t>(n) * static_cast<size_t>(n));
  } catch (const std::bad_alloc&) {
    listing("ALLOCATE RVEC failed" + I(static_cast<int64_t>(n) * n, 14));
    return 1;
  }
  // The 'U' must agree with the order in which the rows were appended; 'L' would read the same
  // array as a different matrix. dspev overwrites ap, returns the eigenvalues in ascending order
  // and puts the matching vectors in the columns of z.
  const int32_t info = kv::la::dspev('V', 'U', n, ap.data(), w.data(), z.data(), n);
  const auto finite = [](const std::vector<double>& v) {
    return std::all_of(v.begin(), v.end(), [](double x) { return std::isfinite(x); });
  };
  if (info != 0 || !finite(w) || !finite(z)) {
    const std::string why = " Error: SVD factorization of " + name + " failed (" +
                            (info != 0 ? "dspev INFO =" + list(info) : std::string("values not finite")) +
                            "); no eigen files written";
    units::write_line(units::kRes, why);
    listing(why);
    return 1;
  }

  // 6. The eigenvalues and vectors, in single precision.
  std::string first;
  double check = 0;
  for (int32_t i = 0; i < std::min(n, 3); ++i) first += kv::ffmt::F(w[i], 10, 3);
  // The sum of the eigenvalues times the elements of the first eigenvector. It is only listed, as
  // a figure for comparing runs, and its sign turns with the arbitrary sign of that vector.
  for (int32_t i = 0; i < n; ++i) check += w[i] * z[i];
  listing(first + kv::ffmt::F(check, 10, 3));
  units::OpenOptions wo;
  wo.form = units::Form::unformatted;
  wo.atomic = true;
  if (units::open(units::kGrmValues, dname, wo) != 0 || units::open(units::kGrmVectors, uname, wo) != 0) {
    listing(" Failed to open " + dname + " or " + uname + " for writing");
    units::abandon(units::kGrmValues);
    units::abandon(units::kGrmVectors);
    return 1;
  }
  // The order goes first in a record of its own because transform takes n from there before it
  // sizes the eigenvector matrix.
  units::write_record(units::kGrmValues, &n, 4);
  std::vector<float> v(w.begin(), w.end());
  write_values(units::kGrmValues, v);
  // One record per eigenvector, in the order of the eigenvalues, so record j of the _U file
  // belongs to value j in the _D file. transform depends on this layout.
  for (int32_t j = 0; j < n; ++j) {
    v.assign(z.begin() + static_cast<std::ptrdiff_t>(j) * n, z.begin() + static_cast<std::ptrdiff_t>(j + 1) * n);
    write_values(units::kGrmVectors, v);
  }
  units::close(units::kGrmValues);
  units::close(units::kGrmVectors);

  // 7. Done.
  const std::string done = list("SVD factorization of " + name + " DONE");
  units::write_line(units::kRes, done);
  listing(done);
  return 0;
}

// Runs the directive held in the job line and turns a Failed into status 1 with errtxt set. The
// units are abandoned after success too, which covers the returns that transform makes early.
int32_t udata_transform() {
  int32_t status = 0;
  try {
    transform(std::string(alphacommon::line.sub(1, std::max(facode::actuallineln - 1, 0))));
  } catch (const Failed&) {
    status = 1;
  }
  // Whatever was left open goes: inputs closed, unfinished outputs dropped.
  for (int u : {units::kGrmMatrix, units::kGrmValues, units::kGrmVectors, units::kGtInput, units::kGtOutput})
    units::abandon(u);
  if (status != 0) workch::errtxt = "The GTDATA directive failed; see the listing";
  return status;
}
