// The data stage: every record of the data file is read (text through the
// data reader, binary with its optional recoding), transformed, filtered,
// tested for a missing response, summarised and stored; spatial grids and
// HGLM sections get their inserted records; the end of the data is reported
// and the level lists are written and sorted.
//
// Runs after the linear-model hand-over, with the data file open on
// workin::lubdat (the data-file step), only when no data are held from an
// earlier cycle.  Leaves the records in the record store, workin::nobs and
// workin::nrow, the field summary (smllcm::gcvlabequivsummry, the missing
// counts in smllcm::rlevel, the zero counts in data_stage_base),
// workin::mvmeth / keep, facode::ntr, and the retained count in
// workdp::cyhld(3) so that later cycles skip the stage.
#include "setup/datarecords.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <limits>
#include <memory>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "datain/labelfiles.h"
#include "datain/levellists.h"
#include "datain/rddata.h"
#include "datain/recordstore.h"
#include "datain/transform.h"
#include "foundation/blocks/alphacommon.h"
#include "foundation/blocks/qualnotes.h"
#include "foundation/blocks/ascratch.h"
#include "foundation/blocks/facode.h"
#include "foundation/blocks/istar8.h"
#include "foundation/blocks/reord.h"
#include "foundation/blocks/smllcm.h"
#include "foundation/blocks/workch.h"
#include "foundation/blocks/workdp.h"
#include "foundation/blocks/workin.h"
#include "foundation/blocks/worklg.h"
#include "foundation/cyclefiles.h"
#include "foundation/faultcodes.h"
#include "foundation/ffmt.h"
#include "foundation/kvconst.h"
#include "foundation/largepages.h"
#include "foundation/messages.h"
#include "foundation/optslots.h"
#include "foundation/records.h"
#include "foundation/printable.h"
#include "foundation/text.h"
#include "foundation/units.h"
#include "pedigree/identifiers.h"
#include "setup/datafile.h"
#include "design/fillgrid.h"
#include "setup/modelterms.h"
#include "setup/steps.h"

namespace units = kv::units;
using kv::ffmt::F;
using kv::ffmt::I;
using kv::ffmt::I0;
using kv::ffmt::list;

namespace kv::setup {
namespace {

constexpr int32_t kLineLength = kv::kJobLineLength;
constexpr int32_t kFilterPass = -90909;  // the reader's label selection kept the record
constexpr int32_t kThresholdFamily = 9;
constexpr int64_t kIntegerLabelRoom = 4 * 1024 * 1024;  // growth of the integer label table while reading

// The pedigree's identifier table as the data reader sees it.
class PedigreeIdentifiers final : public rddata_detail::IdentifierTable {
 public:
  PedigreeIdentifiers(kv::IntView xi, int32_t base, int32_t n, int32_t kind)
      : index_(xi.sub(base + 1, n)), values_(xi.sub(base + n + 1, xi.size() - base - n)), n_(n), kind_(kind) {}
  int32_t lookup(std::span<char> text, bool& absent) override {
    std::vector<char> t(kv::kIdText, ' ');
    std::copy_n(text.begin(), std::min<size_t>(text.size(), t.size()), t.begin());
    const size_t end = std::find(t.begin(), t.end(), ' ') - t.begin();
    const std::string word(t.begin(), t.begin() + static_cast<std::ptrdiff_t>(end));
    int32_t n = n_, kind = kind_, id = 0, isnew = 0, control = 0;
    aipack(std::span<char>(t), values_, n, kind, id, n, index_, n, isnew, control);
    absent = id == 0 && !(word == "0" || word == "*" || word == "." || word == "NA" || word.empty());
    return id;
  }
  int32_t count() const override { return n_; }
  int32_t sorted(int32_t i) const override { return index_(i); }
  std::string label(int32_t identity) const override {
    int32_t len = 0;
    const std::string s = aipstr(values_, len, identity, kind_);
    return std::string(kv::rtrim(std::string_view(s).substr(0, static_cast<size_t>(std::max(len, 0)))));
  }

 private:
  kv::IntView index_;
  kv::IntView values_;
  int32_t n_;
  int32_t kind_;
};

// Field k of the current record (element 1 of the buffer is the constant).
double& field(int32_t k) { return smllcm::dvec(k + 1); }
kv::RealView record_view() { return smllcm::dvec.view().sub(2, kMaxFields); }

std::string name_of(int32_t f) { return std::string(alphacommon::factor(f).trimmed()); }

// The factor whose record column is k - 1 (the field k).
int32_t factor_of_field(int32_t k) {
  for (int32_t f = 1; f <= facode::nfact; ++f)
    if (facode::nlev(f) >= 1 && facode::inter(3, f) + 1 == k) return f;
  return 0;
}

void screen_and_listing(const std::string& text) {
  units::write_line(units::kScreen, text);
  if (workin::dvmdlu == units::kLog) units::write_line(units::kLog, text);
  units::write_line(units::kListing, text);
}

// Gives back what take_zeroed_pages gave.
struct FreeIndex {
  size_t bytes = 0;
  void operator()(int32_t* p) const { kv::release_zeroed_pages(p, bytes); }
};

// The stage's own state for one pass over the file.
struct Stage {
  Args* a = nullptr;
  RddataArgs reader;
  // Zeroed pages: the index spans the whole integer workspace, of which a
  // run touches a small part, and fresh pages need no clearing.
  std::unique_ptr<int32_t[], FreeIndex> sortindex;
  std::unique_ptr<PedigreeIdentifiers> identifiers;
  // The grid keys: the sort-key area of the workspace while they fit there,
  // then keys_own, which grows with them.
  kv::IntView keys;
  int64_t keys_length = 0;   // of the area in the workspace
  std::vector<int32_t> keys_own;
  int32_t read = 0;          // records read
  int32_t multi = 0;         // records read from more than one line
  int32_t missing_response = 0;
  int32_t all_traits_missing = 0;
  int32_t made_missing = 0;  // by power transformations
  int32_t skipped_lines = 0;
  int32_t remaining = 0;     // lines left unread after an overflow
  double hglm_max = 0.0;     // largest HGLM field value seen
  bool grid_done = false;    // grid filling has passed the end of the file
  bool first_logged = false;
  bool surplus_told = false;   // items beyond the last field have been reported
  bool spanning_told = false;  // a record read from several lines has been reported
  std::string first_short;     // where the first record completed with missing values was read
  std::vector<int32_t> code_fields;  // factor fields whose level codes are read as numbers
  bool code_fields_known = false;
  std::vector<double> single;  // the unformatted record as read
  std::vector<char> raw;
  ReadAheadPtr ahead;  // the text data file read ahead, where its layout allows
};

// The copy of the data (!SAV): n values of the buffer, single (nit 1 or
// 3) or double precision.
void write_copy(int32_t n) {
  if (!units::is_open(units::kDataCopy)) return;
  if (workin::nit == 1 || workin::nit == 3) {
    std::vector<float> v(static_cast<size_t>(n));
    for (int32_t k = 1; k <= n; ++k) v[static_cast<size_t>(k - 1)] = static_cast<float>(field(k));
    units::write_record(units::kDataCopy, v.data(), v.size() * sizeof(float));
  } else {
    units::write_record(units::kDataCopy, &field(1), static_cast<size_t>(n) * sizeof(double));
  }
}

int32_t levellists_free() { return levellists::kFreeInteger; }

// Room for n grid keys.  The area sized from the declared levels holds few
// keys when the row and column levels are counted from the data (*), and the
// completion needs 3n + 100 keys and the largest grid's cells beside them:
// past the area the keys move to storage that grows with them, doubling so
// that a long file copies them only a few times.
void hold_keys(Stage& s, int64_t n) {
  if (n <= s.keys.size()) return;
  const int64_t size = std::max(n, 2 * s.keys.size());
  if (s.keys_own.empty()) {
    s.keys_own.assign(static_cast<size_t>(size), 0);
    std::copy_n(s.keys.data(), s.keys.size(), s.keys_own.begin());
  } else {
    s.keys_own.resize(static_cast<size_t>(size));
  }
  s.keys = kv::IntView(s.keys_own.data(), size);
}

// -- The read errors ---------------------------------------------------------

// Reports the rest of the data file after reading stopped early.
void manyleft(Stage& s) {
  if (s.ahead) rddata_hand_over(*s.ahead, workin::lubdat);
  if (datafile.form == kTextData) {
    std::string line;
    int32_t count = 0;
    if (units::read_line(workin::lubdat, line) == 0) {
      alphacommon::mline = line.substr(0, 60);
      units::write_line(units::kListing, " Next Data line begins: " + line.substr(0, 60));
      count = 1;
      while (units::read_line(workin::lubdat, line) == 0) ++count;
      ++count;  // the attempt that met the end of the file
    }
    s.remaining = count;
    units::write_line(units::kListing, " Notice: Data input was aborted after reading " + I0(s.read) + " records.");
    units::write_line(units::kListing, std::string(9, ' ') + I0(count) + " lines remain in the data file.");
  }
  units::close(workin::lubdat);
}

void context_lines(int32_t fieldno, int32_t pos) {
  if (reord::lbin < 500 && fieldno > 10) {
    units::write_line(units::kListing, " Values read before read error:");
    std::string l1, l2;
    for (int32_t k = fieldno - 10; k < fieldno; ++k) (k < fieldno - 6 ? l1 : l2) += F(field(k), 9, 2);
    units::write_line(units::kListing, l1);
    units::write_line(units::kListing, l2);
  }
  if (pos > 1) {
    const int32_t from = std::max(1, pos - 40);
    units::write_line(units::kListing, " Context of read error: " +
                                           kv::printable(kv::rtrim(alphacommon::line.sub(from, std::min(pos + 30, kv::kJobLineLength)))));
  }
}

// Level overflow: what each level list holds against its declaration.
void level_report(Stage& s) {
  const double ratio = s.remaining <= 0 ? static_cast<double>(1.1f)
                                        : static_cast<double>(static_cast<float>(s.remaining + s.read + 1) /
                                                              static_cast<float>(std::max(s.read, 1)));
  for (int32_t k = 1; k <= reord::nfll; ++k) {
    const kv::ListKey key(reord::fllkey, k);
    const int32_t f = factor_of_field(static_cast<int32_t>(key.column()));
    if (f == 0) continue;
    const int32_t found = static_cast<int32_t>(key.count());
    const int32_t declared = facode::flevel(f);
    if (key.first() > facode::maxfll) {
      const int32_t firstlab = found > 0 ? s.a->xik(key.first() + 1) : 0;
      const int32_t lastlab = found > 0 ? s.a->xik(key.first() + found) : 0;
      units::write_line(units::kListing, kv::ffmt::A(name_of(f), 32) + I(found, 10) + I(declared, 10) +
                                             I(firstlab, 10) + I(lastlab, 10));
    } else {
      dispfll(name_of(f), k, s.a->labels, facode::lablength, facode::maxfll, reord::fllkey, found);
    }
    if (found > declared + 10) {
      const std::string l1 = " Notice: The declared number of levels for " + kv::ffmt::A(name_of(f), 24);
      const std::string l2 = std::string(9, ' ') + "should be increased from " + I0(declared) + " to about " +
                             I0(std::lround(found * ratio));
      for (const auto& l : {l1, l2}) {
        units::write_line(units::kScreen, l);
        units::write_line(units::kListing, l);
      }
    }
  }
}

// The line of the text data file the reader is on, as the user counts it
// (the skipped header lines included).
int32_t text_line() { return facode::lcount - workin::mrow + workin::skip; }

// Where the current record lies, as the user counts: the line of a text
// file, else the record of a binary file.
std::string record_place(const Stage& s) {
  return datafile.form == kTextData ? units::name(workin::lubdat) + " line " + I0(text_line())
                                    : units::name(workin::lubdat) + " record " + I0(s.read);
}

// Items on a record's last line after its last field.  A decimal comma in a
// file that is not comma-separated splits a value in two and shifts every
// field after it: the job stops.  Other items are ignored, as before, but
// said so the first time.  false: the job stops.
bool surplus_items(Stage& s) {
  if (!s.reader.comma_item.empty()) {
    screen_and_listing(" Error: " + record_place(s) + ": " + s.reader.comma_item +
                       " reads as two values, as a comma separates the values of a line,");
    screen_and_listing("        and the line holds more values than the " + I0(workin::lread) +
                       " fields of the job; write the decimal point (" + [&] {
                         std::string t = s.reader.comma_item;
                         std::replace(t.begin(), t.end(), ',', '.');
                         return t;
                       }() + ").");
    workch::errtxt = " Decimal comma in the data file";
    return false;
  }
  if (s.surplus_told) return true;
  s.surplus_told = true;
  screen_and_listing(" Warning: " + record_place(s) + " holds more values than the " + I0(workin::lread) +
                     " fields the job declares;");
  screen_and_listing("          the values after the last field are ignored, on this line and any other.");
  return true;
}

// The first record of the file (after the first) that was completed from
// the next line: free format lets a record go on over lines, so a line one
// value short takes the first value of the next, and every record after it
// is read shifted.
void spanning_notice(Stage& s) {
  if (s.spanning_told || datafile.form != kTextData) return;
  s.spanning_told = true;
  screen_and_listing(" Warning: " + units::name(workin::lubdat) + " line " + I0(text_line() - s.reader.extra) +
                     ": record " + I0(s.read + 1) + " has fewer values than the " + I0(workin::lread) +
                     " fields and goes on");
  screen_and_listing("          on the next line, as free format allows; if a value is absent, write a missing");
  screen_and_listing("          value (NA) in its place, else the records after it are read shifted.");
}

// Why an item of a field read as a number is not one: a value beyond the
// range of a real, a text that is not finite ("nan", "inf") or not decimal
// ("0x10"), or any other text.
enum class NotANumber { not_finite, not_decimal, out_of_range, other };

NotANumber not_a_number_kind(std::string_view item) {
  std::string_view t = item;
  if (!t.empty() && (t.front() == '+' || t.front() == '-')) t.remove_prefix(1);
  const std::string low = [&] {
    std::string l(t.substr(0, 16));
    for (char& c : l) c = kv::lower(c);
    return l;
  }();
  if (low == "nan" || low.rfind("nan(", 0) == 0 || low == "inf" || low == "infinity") return NotANumber::not_finite;
  if (low.rfind("0x", 0) == 0) return NotANumber::not_decimal;
  double v = 0.0;
  const auto r = std::from_chars(t.data(), t.data() + t.size(), v, std::chars_format::general);
  if (r.ec == std::errc::result_out_of_range && r.ptr == t.data() + t.size()) return NotANumber::out_of_range;
  return NotANumber::other;
}

// The words that end the Error line of each kind.
std::string_view not_a_number_reason(NotANumber kind) {
  switch (kind) {
    case NotANumber::not_finite:
      return "is not a finite number";
    case NotANumber::not_decimal:
      return "is not a decimal number";
    case NotANumber::out_of_range:
      return "is beyond the range of a real number";
    case NotANumber::other:
      break;
  }
  return "is not a number";
}

// A text file whose lines end in a carriage return alone is one long line
// to the reader; when no record was retained, say so.
void lone_cr_hint(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  std::string head(65536, '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<size_t>(in.gcount()));
  const size_t cr = head.find('\r');
  if (cr == std::string::npos || head.find('\n') != std::string::npos) return;
  screen_and_listing(" Notice: " + name + " ends its lines with a carriage return alone (CR, not LF or CR LF),");
  screen_and_listing(std::string(9, ' ') + "so it reads as one line; convert its line ends to LF (or CR LF).");
}

// A negative reader status.  Returns true when reading stops the job (the
// error text is set), false when the record is skipped and reading goes on.
bool read_error(Stage& s, int32_t status) {
  const int32_t fieldno = -status / 500;
  const int32_t pos = -status % 500;
  const int32_t f = factor_of_field(fieldno);
  const std::string fname = f > 0 ? name_of(f) : "field " + I0(fieldno);
  std::string token;
  int32_t end = 0;
  if (pos >= 1) {
    const std::string_view l = alphacommon::line.view();
    const size_t b = l.find(' ', static_cast<size_t>(pos - 1));
    if (b != std::string_view::npos) {
      token = std::string(l.substr(static_cast<size_t>(pos - 1), b - static_cast<size_t>(pos - 1)));
      end = static_cast<int32_t>(b);
    }
  }
  const bool too_long = end == 0 || token.empty();
  const int32_t record = s.read + 1;
  const std::string head = std::string(too_long ? " Error at Field " : " Error at field ") + I0(fieldno) + " [" +
                           kv::printable(token, 60) + "] of record" + I(record, 8) + " [line" +
                           I(text_line(), 8) + "]";
  screen_and_listing(head);
  if (!s.reader.fault.empty()) {
    // The reader has said why (in the listing and on the screen).
    workch::errtxt = s.reader.fault;
    return true;
  }
  // A field read as a number (a variate, or a factor coded by numbers)
  // that holds something else: the reason is the value, not the levels.
  const int32_t kind = fieldno >= 1 ? facode::trbase(fieldno) : 1;
  const NotANumber what = not_a_number_kind(token);
  const bool numeric = !too_long && (kind == 0 || kind < -1000);
  if (numeric && (s.read > 0 || what != NotANumber::other)) {
    screen_and_listing(" Error: " + record_place(s) + ": the value " + kv::printable(token, 60) + " of " + fname +
                       " " + std::string(not_a_number_reason(what)) + ".");
    if (f > 0 && facode::flevel(f) > 1 && what == NotANumber::other)
      screen_and_listing(std::string(8, ' ') + "Declare " + fname + " with !A if its levels are labels.");
    workch::errtxt = "Invalid number in " + fname;
    context_lines(fieldno, pos);
    return true;
  }
  if (too_long) {
    screen_and_listing(" Maximum record length [" + I(kLineLength, 4) + "] exceeded when reading " + fname);
    workch::errtxt = " ERROR Reading the data";
  } else if (s.read == 0) {
    screen_and_listing(" Since this is the first data record, you may need to skip some header lines");
    screen_and_listing(" (see !SKIP) or append the !A qualifier to the definition of factor " + fname);
    workch::errtxt = "Missing/faulty !SKIP or !A needed for " + fname;
  } else if (f > 0 && facode::trbase(fieldno) == -1) {
    screen_and_listing(std::string(7, ' ') + " This identifier label for " + fname +
                       " does not appear in the Pedigree file");
    workch::errtxt = "Identifier missing from pedigree file used for coding " + fname;
    istar8::lres += 1;
    s.read += 1;  // the record counts as read and is skipped
    if (istar8::lres < 10) return false;
  } else {
    screen_and_listing(std::string(9, ' ') + " Increase the number of levels DECLARED for factor " + fname);
    screen_and_listing(std::string(9, ' ') + "and any other large factors (see below).");
    workch::errtxt = "Increase declared levels for factor " + fname;
    manyleft(s);
    level_report(s);
  }
  context_lines(fieldno, pos);
  return true;
}

// -- Values beyond what a fit can hold ----------------------------------------

// The largest magnitude a numeric value may have: the mixed-model
// equations hold sums of squares and products of the values, and beyond
// 1e150 a square, with a few more added to it, passes the range of a
// double (about 1.8e308).  Such a value is no measurement: as it stood it
// made its covariate's column singular and the fit dropped it unsaid.
constexpr double kLargestFittable = 1e150;

bool values_fittable(Stage& s) {
  const int32_t nf = std::min(reord::lbin, kMaxFields);
  for (int32_t k = 1; k <= nf; ++k) {
    const int32_t kind = facode::trbase(k);
    if (kind != 0 && kind > -1000) continue;  // labels, identifiers, dates and times
    const double v = field(k);
    if (v == kv::kMissing || (std::isfinite(v) && std::fabs(v) <= kLargestFittable)) continue;
    if (std::find(s.code_fields.begin(), s.code_fields.end(), k) != s.code_fields.end()) continue;
    const int32_t f = factor_of_field(k);
    const std::string what = f > 0 ? name_of(f) : "field " + I0(k);
    std::ostringstream shown, limit;
    shown << std::setprecision(15) << v;
    limit << kLargestFittable;
    screen_and_listing(" Error: " + record_place(s) + " (record " + I0(s.read) + "): the value " + shown.str() +
                       " of " + what + " is beyond what can be fitted (the largest magnitude is " + limit.str() +
                       ").");
    workch::errtxt = "Value beyond what can be fitted in " + what;
    return false;
  }
  return true;
}

// -- Level codes read as numbers -----------------------------------------------

// The largest level code a factor may hold: its levels are numbered as
// 32-bit equations.
constexpr double kLargestLevelCode = 2147483647.0;

// The one-column factor fields (declared with a level count or "*") whose
// values are level codes taken from the data as numbers.
void find_code_fields(Stage& s) {
  s.code_fields.clear();
  const int32_t nf = std::min(reord::lbin, kMaxFields);
  for (int32_t k = 1; k <= nf; ++k) {
    const int32_t kind = facode::trbase(k);
    if (kind != 0 && kind > -1000) continue;  // labels, identifiers, dates and times
    const int32_t f = factor_of_field(k);
    if (f > 0 && facode::nlev(f) == 1 && facode::flevel(f) >= 2) s.code_fields.push_back(k);
  }
  s.code_fields_known = true;
}

// A level code is a whole number 1, 2, ... (0: no level).  A negative or
// fractional code, or one beyond the levels the equations can number, would
// be fitted as some other level (or overflow the count of equations): the
// job stops, naming the file, the line and the value.
bool level_codes_valid(Stage& s) {
  if (!s.code_fields_known) find_code_fields(s);
  for (const int32_t k : s.code_fields) {
    const double v = field(k);
    if (v == kv::kMissing || v == 0.0) continue;
    std::string reason;
    if (!std::isfinite(v) || v < 0.0)
      reason = "is not a level code (codes are 1, 2, ...; 0 for no level)";
    else if (v != std::floor(v))
      reason = "is not a whole number";
    else if (v > kLargestLevelCode)
      reason = "is beyond the largest level code " + I0(static_cast<int32_t>(kLargestLevelCode));
    if (reason.empty()) continue;
    const int32_t f = factor_of_field(k);
    const std::string where = record_place(s);
    std::ostringstream shown;
    shown << std::setprecision(15) << v;
    screen_and_listing(" Error: " + where + ": the value " + shown.str() + " of factor " + name_of(f) + " " +
                       reason + ".");
    workch::errtxt = "Invalid level code for factor " + name_of(f);
    return false;
  }
  return true;
}

// -- One record ----------------------------------------------------------------

// Reads the next binary record into the buffer; 0 end of file, 1 read,
// -1 a read error.
int32_t read_binary(Stage& s) {
  const int rc = units::read_record(workin::lubdat, s.raw);
  if (rc < 0) return 0;
  if (rc > 0) return -1;
  const int32_t n = workin::lread;
  if (datafile.form == kSingleData) {
    for (int32_t k = 1; k <= n; ++k) {
      float v = 0.0f;
      if (static_cast<size_t>(4 * k) <= s.raw.size()) std::memcpy(&v, &s.raw[static_cast<size_t>(4 * (k - 1))], 4);
      field(k) = (v == -1e-37f || v == -1e37f) ? kv::kMissing : static_cast<double>(v);
    }
  } else {
    for (int32_t k = 1; k <= n; ++k) {
      double v = kv::kMissing;
      if (static_cast<size_t>(8 * k) <= s.raw.size()) std::memcpy(&v, &s.raw[static_cast<size_t>(8 * (k - 1))], 8);
      field(k) = v;
    }
  }
  return 1;
}

// !RECODE of the binary record: each field with an integer level list
// becomes the level of its value.  Returns the status (negative to fail).
int32_t recode_binary(Stage& s) {
  for (int32_t k = 1; k <= workin::lread; ++k) {
    const int32_t base = facode::trbase(k);
    if (base <= 0 || field(k) == kv::kMissing) continue;
    const int32_t list = base % 1000;
    const kv::ListKey key(reord::fllkey, list);
    if (key.first() <= facode::maxfll) return -(k * 500 + 1);
    const auto v = static_cast<int32_t>(field(k));
    int32_t found = 0;
    for (int64_t j = key.count(); j >= 1 && found == 0; --j)
      if (s.a->xik(key.first() + j) == v) found = static_cast<int32_t>(j);
    if (found == 0) {
      const int64_t slot = key.first() + key.count() + 1;
      if (slot > s.a->xik.size() || (s.a->xik(slot) != 0 && s.a->xik(slot) != levellists_free())) return -(k * 500 + 1);
      s.a->xik(slot) = v;
      key.count() += 1;
      found = static_cast<int32_t>(key.count());
    }
    field(k) = found;
  }
  return 1;
}

}  // namespace

// -- Shared with the tests ---------------------------------------------------

namespace datarecords {

void missing_response_policy() {
  const bool several = facode::ntrt > 1;
  const bool unset = workin::mvmeth == 0;
  if (workin::keep == 0) {
    if (!several) return;
    if (workin::distbn > 1) {
      facode::ntr = 1;
      if (workin::distbn == kThresholdFamily) {
        workin::keep = 0;
        if (unset) workin::mvmeth = -1;
      } else {
        workin::keep = 1;
        if (unset) workin::mvmeth = -2;
      }
    } else if (workin::link > 1) {
      facode::ntr = 1;
      workin::keep = 1;
      if (unset) workin::mvmeth = -2;
    } else if (workin::mvmeth > 0) {
      facode::ntr = 1;
      workin::keep = 1;
    } else if (workin::dist2 > 1 || workin::link2 > 1 || workin::nhsect > 0) {
      facode::ntr = 1;
      workin::keep = 1;
      if (unset) workin::mvmeth = -2;
    } else if (unset) {
      workin::mvmeth = -1;
    }
    return;
  }
  if (workin::keep == 1) {
    if (several && unset) workin::mvmeth = -2;
    return;
  }
  if (unset && (several || workin::keep > 1)) workin::mvmeth = -1;
}

bool filter_keeps(double value) {
  // A missing filter field counts as 0: the verdict never depends on an
  // earlier record.
  workin::aselv = value == kv::kMissing ? 0 : static_cast<int32_t>(value);
  const int32_t v = workin::aselv;
  if (workin::excfilter == 0) {
    if (workin::nselv == 0) return v != 0;
    if (workin::nselv > 0) return v == workin::nselv;
    return true;
  }
  return v != 0 && v != workin::excfilter;
}

int64_t sort_key_length(int64_t first, int64_t size) {
  int64_t len = 2;
  auto declared = [](int32_t f) -> int64_t { return f > 0 ? std::max(facode::flevel(f), 0) : 0; };
  if (workin::rowfac > 0) len = 2 * declared(workin::rowfac) + 20;
  if (workin::colfac > 0) len *= declared(workin::colfac) + 10;
  if (workin::section > 0) len *= declared(workin::section) + 2;
  if (first + len <= size) return len;
  int64_t biggest = 0;
  for (int32_t f = 1; f <= facode::nfact; ++f) biggest = std::max<int64_t>(biggest, facode::flevel(f));
  for (const int64_t fall : {reord::lbin + 10 * biggest + 1, reord::lbin + 2 * biggest + 1})
    if (first + fall <= size) return fall;
  return size / 3;
}

}  // namespace datarecords

namespace {

// Transformations, grid key, copy, filter, response, summary and storing of
// the record in the buffer.  Returns false when the job stops.
bool process(Stage& s, int32_t status) {
  Args& a = *s.a;
  s.read += 1;
  if (!s.grid_done) {
    if (facode::ntrval > 0) aidtrn(record_view(), s.read, status, kv::kMissing, s.made_missing, a.x);
    if (workin::nrecsrc == 0) {
      hold_keys(s, s.read);
      const int32_t r = ::fillgrid(s.keys, s.read, -1);
      if (r < 0) return false;
      if (r == 1) workin::nrecsrc = -1;
    }
  }
  if (workin::nit == -2 || workin::nit == 3) write_copy(reord::lbin);
  if (status < 0) {
    workch::errtxt = " ERROR Reading the data";
    return false;
  }
  if (status == 0) return true;

  // The filter.
  if (workin::nfilc > 0 && workin::nselv != kFilterPass) {
    if (workin::nselsl > 0) return true;
    if (!datarecords::filter_keeps(field(workin::nfilc))) return true;
  }
  if (!s.first_logged) {
    units::write_line(workin::dvmdlu, " First record: " + kv::printable(kv::rtrim(alphacommon::line.sub(1, 60))));
    s.first_logged = true;
  }

  // The response.
  if (field(workin::nycol) == kv::kMissing) {
    s.missing_response += 1;
    if (workin::mvmeth == 0) return true;
    if (workin::mvmeth == -1) {
      bool any = false;
      for (int32_t t = 2; t <= facode::ntrt; ++t) {
        const int64_t p = istar8::kplusn + t;
        const int32_t k = p >= 1 && p <= a.uk.size() ? a.uk(p) : 0;
        if (k >= 1 && k <= reord::lbin && field(k) != kv::kMissing) any = true;
      }
      if (!any) {
        s.all_traits_missing += 1;
        return true;
      }
    }
  }

  if (!level_codes_valid(s)) return false;
  if (!values_fittable(s)) return false;

  // The field summary.
  const int32_t nf = std::min(reord::lbin, kMaxFields);
  auto& zeros = data_stage_base.zeros;
  for (int32_t k = 1; k <= nf; ++k) {
    const double v = field(k);
    if (v == 0.0) {
      zeros[static_cast<size_t>(k - 1)] += 1;
    } else if (v == kv::kMissing) {
      smllcm::rlevel(k) += 1;
    } else {
      const int64_t b = 4 * int64_t{k - 1};
      smllcm::gcvlabequivsummry(b + 1) = std::min(smllcm::gcvlabequivsummry(b + 1), v);
      smllcm::gcvlabequivsummry(b + 2) += v;
      smllcm::gcvlabequivsummry(b + 3) = std::max(smllcm::gcvlabequivsummry(b + 3), v);
      smllcm::gcvlabequivsummry(b + 4) += v * v;
    }
  }
  if (workin::ncol > 0 && workin::ncol <= reord::lbin) {
    workdp::en = field(workin::ncol);
    if (workin::mvmeth == 0 && workdp::en == 0.0) return true;
  }
  if (workin::nhsect > 0 && workin::hg(1) > 0) {
    const double h = field(facode::inter(3, workin::hg(1)) + 1);
    if (h != kv::kMissing) s.hglm_max = std::max(s.hglm_max, h);
  }

  // Retained.
  workin::nrow += 1;
  rstore(a.xk, a.xik, record_view(), workin::nrow);
  workin::nobs += 1;
  if (workin::prdata != 0 && units::is_open(units::kPrint)) {
    const IdentityText ident = [&s](int32_t i) { return s.identifiers ? s.identifiers->label(i) : std::to_string(i); };
    aidprt(units::kPrint, datafile.print_first, datafile.print_last, record_view(), ident, a.xik, a.labels,
           kv::kMissing, workin::pedalf);
  }
  return true;
}

// The HGLM section records: for each section above the largest value of
// the HGLM field met in the data, records for every level of its term.
bool hglm_sections(Stage& s) {
  const int32_t hs = workin::hg(1);
  for (int32_t j = 2; j <= workin::nhsect; ++j) {
    if (j <= s.hglm_max) continue;
    const int32_t t = workin::hg(j);
    // The term: a main effect, or A.B of two main effects.
    int32_t fa = 0, fb = 0;
    if (t > 0 && facode::nlev(t) == 1) {
      fa = t;
    } else if (t > 0 && facode::nlev(t) == 0 && facode::inter(1, t) > 0 && facode::inter(2, t) > 0 &&
               facode::nlev(facode::inter(1, t)) == 1 && facode::nlev(facode::inter(2, t)) == 1) {
      fa = facode::inter(1, t);
      fb = facode::inter(2, t);
    } else {
      workch::errtxt = "HSection generation failed; only Main or AxB allowed";
      zkverror("HSection generation failed; only Main or AxB allowed", errlev::kError);
      return false;
    }
    auto largest = [](int32_t f) {
      const int32_t k = facode::inter(3, f) + 1;
      return static_cast<int32_t>(smllcm::gcvlabequivsummry(4 * int64_t{k - 1} + 3));
    };
    const int32_t na = std::max(largest(fa), 1);
    const int32_t nb = fb > 0 ? std::max(largest(fb), 1) : 1;
    facode::flevel(fa) = na;
    if (fb > 0) {
      facode::flevel(fb) = nb;
      facode::flevel(t) = na * nb;
    }
    units::write_line(units::kListing, " Note: Inserting " + I0(int64_t{na} * nb) + " records for HGLM fit of " +
                                           name_of(t));
    for (int32_t ia = 1; ia <= na; ++ia)
      for (int32_t ib = 1; ib <= nb; ++ib) {
        for (int32_t k = 1; k <= reord::lbin; ++k) field(k) = 0.0;
        field(facode::inter(3, hs) + 1) = j;
        field(facode::inter(3, fa) + 1) = ia;
        if (fb > 0) field(facode::inter(3, fb) + 1) = ib;
        if (!process(s, 1)) return false;
      }
  }
  return true;
}

// The end of the data, in its order.  false: the job stops.
bool end_of_data(Stage& s) {
  Args& a = *s.a;
  // A data file another program cut or wrote to while the job read it
  // holds records of neither version: the fit would be of a part of them.
  if (int64_t then = 0, now = 0; units::is_open(workin::lubdat) && units::changed_while_read(workin::lubdat, then, now)) {
    const std::string name = units::name(workin::lubdat);
    screen_and_listing(" Error: the data file " + name + " was changed while the job read it (" + I0(then) +
                       " bytes when opened, " + I0(now) + " now); run the job again once the file is complete.");
    workch::errtxt = "Data file changed while it was read: " + name;
    units::close(workin::lubdat);
    return false;
  }
  if (units::is_open(workin::lubdat)) units::close(workin::lubdat);
  if (istar8::lres > 0) return false;  // the identifier error text stands
  if (workin::prdata != 0 && units::is_open(units::kPrint)) units::close(units::kPrint);
  if (workin::nit != 0 && units::is_open(units::kDataCopy)) {
    // The copy is written to be read again as a data file: once whole, it
    // stays whatever becomes of the job.
    const std::string copy = units::name(units::kDataCopy);
    if (units::close(units::kDataCopy) == 0) units::settle(copy);
  }

  screen_and_listing(" Summary of " + I0(workin::nrow) + " records retained of " + I0(s.read) + " read");
  const std::string pad(10, ' ');
  if (s.multi > 0) {
    screen_and_listing(" Warning: " + I0(s.multi) + " records were read from multiple lines.");
    screen_and_listing(pad + "Check fields per line and line length (max" + I(kLineLength, 4) + ")");
    if (workin::csv == 0) units::write_line(units::kListing, pad + "Use !CSV to imply missing values in empty fields.");
  }
  if (reord::mvappend > 0) {
    screen_and_listing(" Warning: " + I0(reord::mvappend) + " of " + I0(s.read) + " records had insufficient fields.");
    screen_and_listing(pad + "Missing fields were treated as Missing values.");
    if (!s.first_short.empty()) screen_and_listing(pad + "The first was " + s.first_short + ".");
    if (reord::mvappend >= s.read)
      screen_and_listing(pad + "Check the list of variables: it seems too many were declared.");
  }
  if (datafile.form != kTextData && facode::ntrval > 0)
    units::write_line(units::kListing, " Notice: Transformations have been applied to the BINARY data.");
  if (workin::nfilc > 0) {
    const int32_t f = factor_of_field(workin::nfilc);
    const int32_t base = facode::trbase(workin::nfilc);
    if (f > 0 && base > 0 && base % 1000 >= 1 && base % 1000 <= reord::nfll) {
      const kv::ListKey key(reord::fllkey, base % 1000);
      if (key.sort() != 0) {
        const bool excluding = workin::nselsl > 0 ? qualnotes::exctext : workin::excfilter != 0;
        const std::string how = excluding ? " !EXCLUDE " : " !SELECT ";
        if (workin::nselsl > 0) {
          units::write_line(units::kListing, " Notice: !FILTER " + name_of(f) + how +
                                                 std::string(workch::selectstrg.trimmed()) + " is applied as the data is READ.");
        } else {
          const int32_t v = workin::excfilter != 0 ? workin::excfilter : workin::nselv;
          units::write_line(units::kListing, " Notice: !FILTER " + name_of(f) + how + I0(v) +
                                                 " is applied after any data transformation");
          if (key.sort() > 1)
            units::write_line(units::kListing, std::string(9, ' ') + "BEFORE the factor levels are SORTED.");
        }
      }
    }
  }
  if (workin::mvmeth == -2 && s.missing_response > 0) {
    units::write_line(units::kListing, "");
    units::write_line(units::kListing, " Warning: " + I0(s.missing_response) + " missing observations in response variables.");
    for (const char* l : {"The default action with missing values in multivariate data",
                          "treated as univariate is to drop the missing values.",
                          "You should instead include the  mv  model term if different", "residual variances are fitted."})
      units::write_line(units::kListing, pad + l);
  } else if (workin::mvmeth < 0 && s.all_traits_missing > 0) {
    units::write_line(units::kListing,
                      " Notice: " + I0(s.all_traits_missing) + " records dropped because all traits are missing.");
  }
  if (datafile.form != kTextData || workin::nit + workin::binres > 0) {
    const IdentityText ident = [&s](int32_t i) { return s.identifiers ? s.identifiers->label(i) : std::to_string(i); };
    // Text data write the labels; binary data, which hold level numbers
    // only, take them back from the file an earlier text run wrote.
    savevll(ident, a.xik, s.reader.reference, a.labels, facode::maxfll, facode::lablength, datafile.form);
  }
  if (facode::mmatch(6) != 0) {
    units::write_line(units::kListing, " Merging" + I(s.read, 8) + " records from " + units::name(units::kMerge));
    if (units::is_open(units::kMerge)) units::close(units::kMerge);
  }
  facode::lcount = workin::mrow;
  if (s.made_missing > 0) {
    screen_and_listing(" Warning: " + I(s.made_missing, 6) + " Missing values generated by !^ transformation(s) of");
    screen_and_listing(std::string(16, ' ') + " negative (and zero for !^0 and !/0) data values");
  }
  recode_warning(false);
  if (workin::nrow == 0) {
    if (datafile.form == kTextData) lone_cr_hint(data_file_name());
    workch::errtxt = "No data records retained; analysis aborted.";
    return false;
  }
  if (workin::nrow == 1) {
    workch::errtxt = "Only one data record retained; analysis aborted.";
    return false;
  }

  // The free integer space below the record store.
  alphacommon::line.clear();
  int64_t free = ascratch::ludata > 0 ? 2 * (reord::libfll - reord::lbin)
                                      : 2 * (reord::libfll - int64_t{workin::nrow} * reord::lbin) - 2;
  if (ascratch::ludata > 0 && facode::debug)
    units::write_line(workin::dvmdlu, " Data is held on scratch file to increase RAM available");
  free -= std::max<int64_t>(0, s.reader.reference - s.reader.low);
  if (free < 0) {
    units::write_line(units::kListing, " KDBASE=" + list(free) + list(reord::libfll) + list(workin::nrow) +
                                           list(reord::lbin) + list(s.reader.low) + list(s.reader.reference) +
                                           list(workdp::kyxz) + list(a.nk) + list(a.n));
    workin::ifault = kv::kInsufficientWorkspace;
    workch::errtxt = " Insufficient workspace for the level maps";
    return false;
  }
  if (facode::ntrval > 0) checktrn();
  if (reord::reordl > 0) {
    workch::errtxt = "Failed ordering Level labels";
    const int64_t top = reord::libfll - (ascratch::ludata > 0 ? 0 : int64_t{workin::nrow} * reord::lbin);
    reordd(a.xk, top, a.xik, a.labels, facode::lablength, facode::maxfll);
    if (reord::reordl <= 0) return false;
  }
  data_stage_base.intlabel_low = s.reader.low;
  data_stage_base.records_read = s.read;
  workdp::cyhld(optslot::kRecords) = workin::nobs;
  return true;
}

// The record loop.  false: the job stops.
bool read_records(Stage& s) {
  for (;;) {
    if (workin::rrec > 0 && s.read == workin::rrec) break;
    if (workin::nrecsrc > 0 && workin::nrecsrc <= s.read) break;
    if (workin::nrecsrc > 0) {
      const int32_t r = ::fillgrid(s.keys, s.read, 0);
      if (r < 0) return false;
      if (r == 0) break;
      if (!process(s, 1)) return false;
      continue;
    }
    int32_t status = 0;
    if (datafile.form == kTextData) {
      if (facode::incomplete) {
        // Only the rest of the physical line the last record ended in goes:
        // the line after it is the next record.
        std::string discarded(alphacommon::linetail.trimmed()), rest;
        bool more = false;
        units::read_piece(workin::lubdat, rest, kv::kJobLineLength, true, more);
        discarded += rest;
        facode::incomplete = false;
        ++s.skipped_lines;
        if (s.skipped_lines <= 5 || facode::debug) {
          const int32_t e = std::max(facode::actuallineln, 11);
          const std::string tail = discarded.size() >= static_cast<size_t>(e)
                                       ? discarded.substr(static_cast<size_t>(e - 11), 11)
                                       : discarded.substr(0, std::min<size_t>(discarded.size(), 11));
          units::write_line(workin::dvmdlu, " End of data line" + list(s.read) + " skipped ... " + tail + " || " +
                                                discarded.substr(0, std::min<size_t>(discarded.size(), 10)) + " ...");
        }
      }
      if (worklg::debug2 && s.read < 9) units::write_line(workin::dvmdlu, "AIDATA calling RDDATA the data file");
      s.reader.record = s.read + 1;
      status = s.ahead ? rddata(*s.ahead, workin::lubdat, record_view(), workin::lread, s.reader)
                       : rddata(workin::lubdat, record_view(), workin::lread, s.reader);
      if (worklg::debug2 && s.read < 3) units::write_line(workin::dvmdlu, "RDDATA done");
      if (status > 0 && s.reader.extra > 0) {
        ++s.multi;
        // A first record over several lines is the layout, not a fault.
        const int32_t record = s.read + 1;
        if (record == 1) --s.multi;
        if (record > 1 && s.multi <= 9)
          units::write_line(workin::dvmdlu, " Warning: Record " + I(record, 8) + " was read from" +
                                                I(s.reader.extra + 1, 4) + " data lines");
        if (record == 1) s.spanning_told = true;  // every record spans lines
        if (record > 1) spanning_notice(s);
      }
      if (status > 0 && s.reader.surplus > 0 && !surplus_items(s)) return false;
      if (status > 0 && reord::mvappend == 1 && s.first_short.empty()) s.first_short = record_place(s);
      if (status == 0) break;
      if (status < 0) {
        if (workin::rrec < 0) break;
        if (read_error(s, status)) return false;
        continue;
      }
      if (workin::nit == 1 || workin::nit == -1) write_copy(workin::lread);
    } else {
      status = read_binary(s);
      if (status == 0) break;
      if (status < 0) {
        workch::errtxt = " ERROR Reading the data";
        return false;
      }
      if (datafile.recode > 0) {
        status = recode_binary(s);
        if (status < 0) {
          if (read_error(s, status)) return false;
          continue;
        }
      }
      for (int32_t k = 1; k <= workin::lread; ++k) {
        if (facode::trbase(k) != -1 || field(k) == kv::kMissing || !s.identifiers) continue;
        int32_t n = workin::nan, flag = 0, control = 0;
        const kv::IntView xi = s.a->xi;
        const int32_t id = pdcode(field(k), xi.sub(workin::idbase + workin::nan + 1), workin::pedalf, 0,
                                  xi.sub(workin::idbase + 1, workin::nan), n, flag, control);
        if (flag != 0 || control > 0 || id <= 0) {
          units::write_line(units::kListing, list(" Invalid pedigree identifier ") + list(field(k)) +
                                                 list(" in data field ") + list(k) + list(", data record ") +
                                                 list(s.read + 1));
          workch::errtxt = " Invalid pedigree identifier in the data";
          return false;
        }
        field(k) = id;
      }
    }
    if (!process(s, status)) return false;
  }

  // The empty cells of the grid, then the HGLM sections.
  if (workin::nrecsrc == 0) {
    for (int32_t k = 1; k <= reord::lbin; ++k) field(k) = kv::kMissing;
    hold_keys(s, ::fillgrid_room(s.keys, s.read));
    const int32_t r = ::fillgrid(s.keys, s.read, -2);
    if (r < 0) return false;
    s.grid_done = true;
    while (workin::nrecsrc > 0 && s.read < workin::nrecsrc) {
      const int32_t more = ::fillgrid(s.keys, s.read, 0);
      if (more < 0) return false;
      if (more == 0) break;
      if (!process(s, 1)) return false;
    }
  }
  if (workin::nhsect > 1 && !hglm_sections(s)) return false;
  return true;
}

// Before the first record: counters, summary, policy, buffer, reader.
bool prepare(Stage& s) {
  Args& a = *s.a;
  // The sort-key area, after the record area's base, with its sentinel.
  const int64_t first = data_stage_base.record_area + 1;
  s.keys_length = datarecords::sort_key_length(first, a.xik.size());
  if (first + s.keys_length - 1 > a.xik.size()) s.keys_length = std::max<int64_t>(0, a.xik.size() - first + 1);
  s.keys = a.xik.sub(first, s.keys_length);

  workin::nobs = 0;
  workin::nrow = 0;
  istar8::lres = 0;
  workin::neq = 0;
  workin::mrow = facode::lcount;
  smllcm::dvec(1) = 1.0;
  workch::errtxt = " ERROR Reading the data";
  const int32_t nf = std::min(reord::lbin, kMaxFields);
  data_stage_base.zeros.assign(static_cast<size_t>(std::max(nf, 1)), 0);
  for (int32_t k = 1; k <= nf; ++k) {
    smllcm::rlevel(k) = 0;
    const int64_t b = 4 * int64_t{k - 1};
    smllcm::gcvlabequivsummry(b + 1) = std::numeric_limits<double>::max();
    smllcm::gcvlabequivsummry(b + 2) = 0.0;
    smllcm::gcvlabequivsummry(b + 3) = -std::numeric_limits<double>::max();
    smllcm::gcvlabequivsummry(b + 4) = 0.0;
  }
  datarecords::missing_response_policy();
  if (workin::nfilc > 0) workin::nfilc = facode::inter(3, workin::nfilc) + 1;

  alphacommon::line = "datafile";
  reord::mvappend = 0;
  for (int32_t k = workin::lread + 1; k <= reord::lbin; ++k) field(k) = kv::kMissing;
  for (int32_t i = 1; i <= facode::ntrval; ++i) {
    const int32_t c = facode::trcol(i);
    if (c > workin::lread && c < 10000 && c <= kMaxFields) field(c) = kv::kMissing;
  }
  if (workin::nhsect > 0) {
    const int32_t h = workin::hg(1);
    const int32_t k = facode::inter(3, h) + 1;
    if (k > workin::lread) field(k) = 1.0;
    facode::flevel(h) = workin::nhsect;
    if (workin::extra == 0) workin::extra = 6;
  }
  if (facode::slashslash) {
    units::write_line(units::kListing, std::string(" Error: Problem parsing \"//") +
                                           std::string(alphacommon::slashline.trimmed()) + "\"");
    units::write_line(units::kListing, std::string(8, ' ') + "Move this text onto a separate line.");
  }

  // Grid filling only for row and column fields with the "mv" term.
  workin::nrecsrc = -1;
  if (workin::rowfac > 0 && workin::colfac > 0) {
    const bool fields = facode::inter(3, workin::rowfac) + 1 == workin::rowfac &&
                        facode::inter(3, workin::colfac) + 1 == workin::colfac;
    if (workin::mvmeth > 0 && fields) {
      workin::nrecsrc = 0;
    } else if (workin::mvmeth <= 0) {
      units::write_line(units::kListing, " Notice: You must include \"mv\" in the linear model");
      units::write_line(units::kListing, std::string(10, ' ') + "if you want Kavrel to fill-out the spatial grid.");
    }
  }

  // The data reader over the level lists and the identifier table.
  s.reader.labels = a.labels;
  s.reader.integers = a.xik;
  s.reader.low = data_stage_base.intlabel_low;
  s.reader.reference = std::max<int64_t>(2 * a.nk - a.n - 1, s.reader.low + 1);
  s.reader.reference = std::min<int64_t>(s.reader.reference, a.xik.size());
  s.reader.floor = std::max<int64_t>(first + s.keys_length + 2, s.reader.low - kIntegerLabelRoom);
  data_stage_base.intlabel_floor = s.reader.floor;
  const int64_t index_size = facode::maxfll + std::max<int64_t>(s.reader.reference - s.reader.floor, 0) + 1;
  const size_t index_bytes = static_cast<size_t>(index_size) * sizeof(int32_t);
  s.sortindex = std::unique_ptr<int32_t[], FreeIndex>(static_cast<int32_t*>(kv::take_zeroed_pages(index_bytes)),
                                                      FreeIndex{index_bytes});
  if (!s.sortindex) throw std::bad_alloc();
  s.reader.sortindex = kv::IntView(s.sortindex.get(), index_size);
  if (workin::nan >= 1 && workin::idbase > 0 && workin::idbase + 2 * int64_t{workin::nan} < a.xi.size()) {
    s.identifiers = std::make_unique<PedigreeIdentifiers>(a.xi, workin::idbase, workin::nan, workin::pedalf);
    s.reader.identifiers = s.identifiers.get();
  }
  s.reader.debug = worklg::debug2;
  s.reader.debug_stream = workin::dvmdlu;
  if (datafile.form == kTextData && workin::rskip <= 0 && units::is_open(workin::lubdat))
    s.ahead = rddata_read_ahead(units::name(workin::lubdat), workin::skip, workin::lubdat, workin::lread, s.reader);
  return true;
}

}  // namespace

Step data_records(Args& a) {
  Stage s;
  s.a = &a;
  if (!prepare(s)) return Step::error_exit;
  if (!read_records(s)) {
    if (units::is_open(workin::lubdat)) units::close(workin::lubdat);
    return Step::error_exit;
  }
  return end_of_data(s) ? Step::next : Step::error_exit;
}

}  // namespace kv::setup
