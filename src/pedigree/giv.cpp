// getgiv: a GIV or GRM file brought into the job (see giv.h).
//
// Before: the job driver has cleared the matrix table for the job, put the
// file name in alphacommon::binfle and the job line in alphacommon::line.
// After: the inverse lies behind the old workdp::kyxz, in form 7 (sparse
// rows), 8 (diagonal) or 9 (dense), with log|G| in the word before its first
// value, and is recorded in kvr_constants::lcainv; or, when the file was
// refused, everything is as it was.
//
// Workspace, LENX words, LK = LENX/2.  Dense and diagonal matrices are read
// straight into their place behind the log-determinant word; the inverters
// take their work space behind the matrix.  A sparse file is read with its
// values behind the log-determinant word up to word LK/2, its row offsets in
// the integer view from word LK + 1 and its column numbers from word 2 LK + 1
// (the second half of the workspace); at the end the two integer tables
// move to the words behind the values.  Every store is checked against these
// limits first.
#include "pedigree/giv.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "linalg/zkvld7.h"
#include "foundation/blocks/alphacommon.h"
#include "foundation/blocks/facode.h"
#include "foundation/blocks/kvr_constants.h"
#include "foundation/blocks/workin.h"
#include "foundation/cyclefiles.h"
#include "foundation/ffmt.h"
#include "foundation/kvconst.h"
#include "foundation/messages.h"
#include "foundation/packed.h"
#include "foundation/records.h"
#include "foundation/text.h"
#include "foundation/timer.h"
#include "foundation/units.h"
#include "jobparse/readers.h"
#include "pedigree/givfiles.h"
#include "pedigree/matrixtable.h"
#include "sparse/smidense.h"
#include "linalg/densinv.h"

namespace {

namespace units = kv::units;
namespace ff = kv::ffmt;
namespace gf = kv::givfiles;
using gf::Fault;

// Besides being the singularity threshold, this value is a marker: dense_grm compares the setting
// with it, and a threshold that differs sends the matrix to the singular-tolerant inverter even
// without !PSD or !NSD.
constexpr double kDefaultCrit = 1e-10;
constexpr double kLastDenseAuto = 2000;  // orders below this get log|G| without !LDET
// The order of these codes matters. Tests of the form kind >= kSingle separate binary from text
// files, so a text kind has to stay below 3.
constexpr int32_t kTextKindAuto = 0, kTextKindDense = -1, kSingle = 3, kDouble = 4;

void say(const std::string& s) { units::write_line(units::kListing, s); }
// Writes to the unit in workin::dvmdlu as well as to the listing. When the two are the same unit
// the first write is left out, so the message does not appear twice.
void both(const std::string& s) {
  if (workin::dvmdlu != units::kListing) units::write_line(workin::dvmdlu, s);
  units::write_line(units::kListing, s);
}
std::string L(double v) { return ff::list(v); }
std::string N(int64_t v) { return ff::I0(v); }

// Settings of one call, from the qualifiers of the job line.
struct Settings {
  // savekind 0 saves nothing. Otherwise savemat turns it into an extension: 3 gives .sgiv, 4 gives
  // .dgiv, 5 or more gives .bgiv, and the rest give .giv text, where 1 asks for triplets and a
  // negative value lets the last row decide.
  int32_t skip = 0, hskip = 0, kind = kTextKindAuto, order = 0, mode = 0, groups = 0, savekind = 0;
  // nullflag changes meaning on the way. After qualifiers() a negative value says that !ADD also
  // raises zero diagonals, and a positive one that zero rows are kept as null rows. dense_grm then
  // overwrites it with the number of zero rows before it calls the singular-tolerant inverter.
  int32_t nullflag = 0, nonull = 0, add = 0;
  bool grm = false;
  bool made_inverse = false;  // the inverse is saved because the line named it and only its matrix exists
  double increment = 0.0, supplied = 0.0, crit = kDefaultCrit;
  float omega = 1.0f, tau = 1.0f;
  std::string hinv;
};

// Results of the diagnostic pass.
struct Diagnosis {
  // zero_rows counts rows of zeros when a relationship matrix is examined, but zero diagonals when
  // an inverse is. problems counts non-positive diagonals, zero ones included, plus overlarge
  // covariances, so problems - zero_rows is what remains beside the zero rows.
  double dmin = 0, dmean = 0, dmax = 0, avgcov = 0;
  // zero_tenths is a percentage in tenths. With n = 5 there are 10 pairs, and 3 zero covariances
  // give 2000 * 3 / 20 = 300, which cov_line prints as 30.0.
  int64_t zero_tenths = 0, zero_rows = 0, problems = 0;
};

bool contains(std::string_view s, std::string_view p) { return s.find(p) != std::string_view::npos; }

// The file name with everything from its last "." replaced by ext.
std::string with_extension(const std::string& name, std::string_view ext) {
  const size_t dot = name.rfind('.');
  return (dot == std::string::npos ? name : name.substr(0, dot)) + std::string(ext);
}

// Holds the state of one call. run() reserves the log-determinant word, find_file() settles which
// file is opened, and read() picks a parser from the file kind and its first values. A step for
// the form found then inverts where needed and records the result. counter_ and kyxz_ refer to the
// caller's variables, so a change shows outside at once; run() remembers the old values and puts
// them back on a refusal.
class Reader {
 public:
  Reader(int32_t& counter, int32_t unit, int64_t& kyxz, kv::RealView x, kv::IntView xi)
      : counter_(counter), unit_(unit), kyxz_(kyxz), x_(x), xi_(xi), lenx_(x.size()), lk_(x.size() / 2) {}

  int32_t run();

 private:
  // Steps of the reader.
  void qualifiers();
  // The steps that return bool share one convention: false means the matrix is refused and its
  // messages are written, and the caller passes false up unchanged until run() undoes the call.
  bool find_file();
  bool read();
  bool read_giv_text();
  bool read_giv_binary();
  bool read_grm_text();
  bool read_grm_binary();
  bool sparse_triplets(double x11, const std::string& first_line);
  bool binary_sparse(const gf::BinaryHead& h);
  bool dense_giv(int64_t n);
  bool dense_grm(int64_t n);
  bool diagonal(int64_t n);
  Diagnosis matdis(int64_t n, const char* label);
  bool record(int64_t n, int64_t form, int64_t index, int64_t nnz, double logdet);
  bool common_tail();
  void savemat();
  bool fail_format(const Fault& f, const std::string& extra = "");
  void not_positive_definite(const std::string& why);
  bool refuse_matrix(const std::string& what, const std::string& advice);
  bool cholesky_failed(int32_t row, double diagonal, double pivot);
  bool fail_space(int64_t rows, int64_t at);
  bool fail(const Fault& f, int64_t rows);
  void space_line(int64_t rows, int64_t at);

  // Needs i >= j, since just the lower triangle is stored, row by row. With the log-determinant
  // word at 100 the first value is at 101, and X(3, 2), the fifth cell, is x_(105).
  double& X(int64_t i, int64_t j) { return x_(first() + kv::packed_lower(i, j) - 1); }
  bool only_null_borders(int64_t n, int64_t m);
  // The first value stands directly behind the log-determinant word, so value k is x_(ldet_ + k).
  // The readers use ldet_ as the base of their one-based cell counts for this reason.
  int64_t first() const { return ldet_ + 1; }
  gf::Packed dense_to() const { return {x_, ldet_, lenx_}; }

  int32_t& counter_;
  int32_t unit_;
  int64_t& kyxz_;
  kv::RealView x_;
  kv::IntView xi_;
  int64_t lenx_, lk_;
  Settings s_;
  std::string name_;      // the file being read
  int64_t ldet_ = 0;      // the log-determinant word
  int64_t n_ = 0;         // the order of the stored inverse
  // Stays 0 until record() succeeds. run() relies on that to tell whether a refusal has a table
  // entry to wipe.
  int32_t entry_ = 0;     // the table entry recorded
  int64_t form_ = 0;
  int64_t nnz_ = 0;       // form 7: stored cells
  int64_t lines_ = 0;     // lines read, for the error report
  // Points at a local object of read(), so it may be used only while read() is running. It is null
  // for binary files, and the error report then gives no line number.
  gf::TextSource* text_ = nullptr;
};

// ----- 2. Qualifiers ---------------------------------------------------------

void Reader::qualifiers() {
  s_.skip = aioptions::option("!SKI!ski", 4, 0);
  s_.hskip = aioptions::option("!HSK!hsk", 4, 0);
  const int32_t dense = aioptions::option("!DEN!den", 4, -1);
  // The order of a dense text file is kept apart from the kind codes, so
  // that "!DENSE 3" is a text matrix of order 3 and never a binary file.
  if (dense < 0) s_.kind = kTextKindDense;
  if (dense > 0) s_.order = dense;
  // The three qualifiers are tried in this order and the first that yields a non-zero value sets
  // the mode: 2 for !PSD, 3 for !NSD, 1 for !ND. dense_grm chooses its inverter, and whether
  // negative pivots are refused, by this value.
  s_.mode = aioptions::option("!PSD!psd", 4, 2);
  if (s_.mode == 0) s_.mode = aioptions::option("!NSD!nsd", 4, 3);
  if (s_.mode == 0) s_.mode = aioptions::option("!ND!nd", 3, 1);
  s_.groups = aioptions::option("!GRO!gro", 4, 0);
  s_.savekind = aioptions::option("!SA!SA", 3, 3);
  s_.nullflag = aioptions::option("!NUL!nul", 4, 1);
  s_.nonull = aioptions::option("!NON!non", 4, 1);
  s_.add = aioptions::option("!ADD!add", 4, 1);
  // The product is formed in single precision and then widened, so !ADD 10 adds the single
  // precision neighbour of 0.00001, not the double nearest to it.
  s_.increment = double(float(s_.add) * 0.000001f);
  s_.supplied = dpoptn("!LDE!lde", 4, kv::kMissing);
  const int32_t p = aioptions::option("!PRE!ETA", 4, 7);
  // A precision of p >= 4 becomes 10 to the power -p, so 6 gives 1e-6. Values 2 and 3 both give
  // 1e-4, and lower ones leave the default in place.
  if (p >= 4)
    s_.crit = 1.0 / double(std::pow(10.0f, float(p)));
  else if (p == 2 || p == 3)
    s_.crit = 0.0001;
  const std::string_view fname = alphacommon::binfle.view();
  // The blank after "grm" ties the match to the end of a name in the padded field. Names such as
  // x.sgrm match too, since they also end in "grm".
  s_.grm = contains(fname, "grm ") || contains(fname, "GRM ");

  const std::string_view line = alphacommon::line.view();
  auto at = [&](std::string_view q, size_t len) {
    const size_t k = line.find(q);
    return k == std::string_view::npos ? std::string_view() : line.substr(k, len);
  };
  // !OME sets both factors and has to be handled before !TAU, which then replaces tau alone. "!OME
  // 0.9" gives omega = tau = 0.9; adding "!TAU 1.0" changes tau to 1.0 and leaves omega at 0.9.
  if (auto t = at("!OME", 24); !t.empty()) s_.omega = s_.tau = float(realarg(t, 1.0));
  if (auto t = at("!TAU", 24); !t.empty()) s_.tau = float(realarg(t, s_.omega));
  if (auto t = at("!HINV", 100); !t.empty()) s_.hinv = textarg(t);
  // Both qualifiers together make nullflag negative, replacing whatever !NUL set. dense_grm reads
  // the negative sign as an order to add the increment to zero diagonals as well.
  if (s_.add >= 1 && s_.nonull >= 1) s_.nullflag = -s_.nonull;
}

// ----- 3. Finding the file -----------------------------------------------

bool Reader::find_file() {
  // Each try either opens name_ or replaces it by the name of a related file and goes round again,
  // because the new name can change the kind and the matrix type. The limit on the tries makes the
  // search end.
  name_ = std::string(alphacommon::binfle.trimmed());
  for (int tries = 0; tries < 8; ++tries) {
    if (contains(name_, ".dg") || contains(name_, ".DG")) s_.kind = kDouble;
    if (contains(name_, ".bg") || contains(name_, ".sg") || contains(name_, ".BG") || contains(name_, ".SG"))
      s_.kind = kSingle;
    s_.grm = s_.grm || contains(name_ + " ", "grm ") || contains(name_ + " ", "GRM ");
    if (!units::exists(name_) && s_.kind >= kSingle) {
      say(" Note: No " + name_ + " binary file was found.");
      say("If a corresponding .grm or .giv file is found, ");
      say("it will be read and the inverse saved as a binary file.");
      // A missing binary file is replaced by its text twin. If a.dgiv is missing and a.grm exists,
      // savekind becomes 4, kind goes back to text, grm is set and a.grm is opened on the next
      // try; savemat later writes the inverse as a.dgiv. The third letter of the extension tells
      // .grm from .giv.
      for (const char* ext : {".giv", ".grm"}) {
        const std::string twin = with_extension(name_, ext);
        if (units::exists(twin)) {
          s_.savekind = s_.kind;
          s_.kind = kTextKindAuto;
          s_.grm = ext[1] == 'g' && ext[2] == 'r';
          name_ = twin;
          break;
        }
      }
      if (s_.kind == kTextKindAuto) continue;
    }
    if (s_.kind >= kSingle) {
      if (units::open(unit_, name_, {.form = units::Form::unformatted, .status = units::Status::old,
                                     .readonly = true}) == 0) {
        say(" Reading " + name_ + " as " + (s_.kind == kSingle ? "Sing" : "Doub") + "le Precision binary file.");
        return true;
      }
    } else if (units::open(unit_, name_, {.status = units::Status::old, .readonly = true}) == 0) {
      say(" Reading " + name_ + " skipping " + N(s_.skip) + " header lines");
      return true;
    }
    // Not found: a missing inverse may be made from a relationship matrix.
    if (s_.grm) return false;
    const size_t b = name_.find(".bgiv");
    // Turns the missing name into a save format. a.giv has kind 0 and gives 2, dense text; a.sgiv
    // gives 3; a.bgiv has ".bgiv" at position 1, so 2 + 3 = 5, which savemat takes as .bgiv.
    s_.savekind = (b == std::string::npos ? 0 : int32_t(b) + 1) + std::max(s_.kind, 2);
    s_.made_inverse = true;
    // The kind is reset because the extension of the file found next has to decide it. A leftover
    // binary kind would make the next try open a text .grm file as unformatted.
    s_.kind = kTextKindAuto;
    const size_t g = (name_ + " ").find("giv ");
    std::vector<std::string> twins;
    if (g != std::string::npos) {
      // The first candidate keeps the letter before "giv", so a.sgiv looks for a.sgrm first and
      // then for a.grm, a.sgrm, a.bgrm and a.dgrm. The first that exists is taken.
      twins.push_back(name_.substr(0, g) + "grm");
      for (const char* ext : {".grm", ".sgrm", ".bgrm", ".dgrm"}) twins.push_back(with_extension(name_, ext));
    }
    std::string found;
    for (const std::string& t : twins)
      if (units::exists(t)) {
        found = t;
        break;
      }
    if (found.empty()) {
      say(" or find a matching .grm/.sgrm/.bgrm/.dgrm file");
      return false;
    }
    name_ = found;
    s_.grm = true;
  }
  return false;
}

// ----- 4. Reading ---------------------------------------------------------

bool Reader::read() {
  // Binary files are handed on here, so header skipping and the search for qualifiers in header
  // lines apply to text files alone.
  if (s_.kind >= kSingle) return s_.grm ? read_grm_binary() : read_giv_binary();
  gf::TextSource in(unit_);
  text_ = &in;
  std::string line;
  for (int32_t k = 1; k <= s_.skip; ++k) {
    if (!in.next(line)) {
      Fault f;
      f.kind = Fault::kFormat;
      f.has_line = true;
      f.line = in.last();
      f.why = "the file ends among its header lines";
      return fail_format(f);
    }
    const std::string_view h = std::string_view(line).substr(0, 100);
    double v = 0;
    // A !GROUP in a skipped header line replaces the number from the job line, and a later header
    // line replaces an earlier one.
    if (contains(h, "!GROUP") && gf::header_value(h, "!GROUP", v)) s_.groups = int32_t(v);
    // The header's log-determinant is taken for an inverse only, and just while the word still
    // holds 0. A non-zero value that run() put there from the job line therefore wins.
    if (!s_.grm && contains(h, "!LDET") && x_(ldet_) == 0.0 && gf::header_value(h, "!LDET", v)) x_(ldet_) = v;
  }
  return s_.grm ? read_grm_text() : read_giv_text();
}

// Works out the layout from the first data line. With a given order the values are read by count.
// Otherwise, unless !DENSE was asked for, a leading 1 means triplets, and anything else has to be
// row 1 of a dense lower triangle, which is a single value.
bool Reader::read_giv_text() {
  gf::TextSource& in = *text_;
  std::string line;
  Fault f;
  f.kind = Fault::kFormat;
  f.row = 1;
  auto no_first = [&] {
    f.has_line = true;
    f.line = in.last();
    f.why = "no data";
    return fail_format(f);
  };
  if (!in.next(line)) return no_first();
  // One leading line whose first 30 characters are blank is passed over. The second read takes
  // place only in that case, because of the short-circuit.
  if (line.substr(0, 30).find_first_not_of(" \t") == std::string::npos && !in.next(line)) return no_first();
  std::vector<double> v;
  // A header line: qualifiers after "!" (and no number before them).
  const size_t bang = line.find('!');
  if (bang != std::string::npos) {
    say(" Noting: " + line.substr(bang, 51));
    double a = 0;
    if (x_(ldet_) == 0.0 && gf::header_value(line, "!LDET", a)) x_(ldet_) = a;
    if (s_.groups == 0 && gf::header_value(line, "!GROUP", a)) s_.groups = int32_t(a);
    // Tells a pure header from data with a trailing note. "!LDET 12.5" has no number before the
    // mark, so the next line is fetched; in "0.8 !LDET 12.5" the text is cut at the mark and 0.8
    // remains as data.
    if (gf::numbers_of(line.substr(0, bang), v) && v.empty()) {
      if (!in.next(line)) return no_first();  // a header line of its own
    } else {
      line.resize(bang);
    }
  }
  if (s_.groups < 0) {
    f.has_line = true;
    f.line = line;
    f.why = "negative groups";
    return fail_format(f);
  }
  if (!gf::numbers_of(line, v) || v.empty()) {
    f.has_line = true;
    f.line = line;
    f.why = "not a number";
    return fail_format(f);
  }
  if (s_.order > 0) {
    const gf::Packed to = dense_to();
    // The numbers of the first line are passed along in v because that line is already consumed. A
    // shortage of values is reported through the reason "end", which gets a message of its own
    // here and is spelled out by fail_format.
    if (!gf::read_dense_order(in, to, v, s_.order, f)) {
      if (f.kind == Fault::kFormat && f.why == "end") {
        say(" Failed to read DENSE GIV matrix [" + name_ + "] of order " + N(s_.order));
        return fail_format(f);
      }
      return fail(f, s_.order);
    }
    return dense_giv(s_.order);
  }
  // A dense matrix whose first value is exactly 1 would be taken for triplets here unless !DENSE
  // is given. savemat takes account of this rule when it chooses the form of a text file.
  if (s_.kind == kTextKindAuto && v[0] == 1.0) {
    if (v.size() < 3 || v[1] != 1.0) {
      f.has_line = true;
      f.line = line;
      f.why = "the first triplet is not 1 1";
      return fail_format(f);
    }
    return sparse_triplets(v[2], line);
  }
  if (v.size() > 1) {
    f.has_line = true;
    f.line = line;
    f.col = int64_t(v.size());
    f.why = "row 1 of a dense matrix holds 1 value, but its line holds " + std::to_string(v.size()) +
            " (each row of the lower triangle begins on a new line and ends with its diagonal)";
    return fail_format(f);
  }
  say(" Reading DENSE format .GIV file beginning: " + line.substr(0, 100));
  // n goes in as the number of rows already stored and comes back as the order. Row 1 has to be
  // put by hand, since its line was consumed while the layout was being worked out.
  int64_t n = 1;
  if (!dense_to().put(1, v[0], f) || !gf::read_dense_rows(in, dense_to(), false, true, n, f)) return fail(f, n);
  return dense_giv(n);
}

bool Reader::read_giv_binary() {
  gf::BinaryHead h;
  Fault f;
  const bool single = s_.kind == kSingle;
  if (!gf::read_head(unit_, single, h, f)) return fail(f, 0);
  // The sparse record types are looked for in single precision files only. Whatever falls through
  // is read as dense rows.
  if (single && h.type == 77) {
    say(" Retrieving G inverse of order " + N(h.n) + " saved in simple sparse binary format");
    return binary_sparse(h);
  }
  if (single && h.type == 7) {
    say(" Retrieving G(H) inverse of order " + N(h.n) + " saved in sparse binary format");
    return binary_sparse(h);
  }
  if (h.has_ldet) x_(ldet_) = h.ldet;
  // A group count outside the accepted range is ignored and the job line's value stays. Zero is
  // accepted from a single precision file, while a double precision one has to give at least 1 to
  // replace the setting.
  if (h.has_groups && h.groups >= (single ? 0 : 1) && h.groups <= 31999) s_.groups = h.groups;
  int64_t n = 1;
  const gf::Packed to = dense_to();
  if (!to.put(1, h.x11, f) || !gf::read_binary_rows(unit_, single, to, n, f)) return fail(f, n);
  return dense_giv(n);
}

// The first two lines settle the layout. "1 1 1.02" starts triplets. "1.02" followed by "0.98" is
// a diagonal, and "1.02" followed by "0.5 1.01" is a dense triangle. A quoted label at the start
// means dense rows with labels and skips the other tests.
bool Reader::read_grm_text() {
  gf::TextSource& in = *text_;
  // The log-determinant of a relationship matrix comes out of its inversion, so the word is marked
  // as missing whatever the job line supplied.
  x_(ldet_) = kv::kMissing;
  std::string line;
  Fault f;
  f.kind = Fault::kFormat;
  std::vector<double> v;
  auto bad = [&](const char* why) {
    f.has_line = true;
    f.line = in.last();
    f.why = why;
    return fail_format(f);
  };
  f.row = 1;
  if (!in.next(line)) return bad("no data");
  std::string_view text = line;
  const bool labelled = text.find_first_not_of(" \t") != std::string_view::npos &&
                        text[text.find_first_not_of(" \t")] == '"';
  if (labelled) {
    const size_t close = text.find('"', text.find('"') + 1);
    if (close == std::string_view::npos) return bad("a label without its closing quote");
    text = text.substr(close + 1);
  }
  if (!gf::numbers_of(text, v) || v.empty()) return bad("not a number");
  int64_t n = 0;
  if (!labelled && v.size() >= 3 && v[0] == 1.0 && v[1] == 1.0) {
    if (!gf::read_grm_triplets(in, dense_to(), v[2], n, f)) return fail(f, n);
    return dense_grm(n);
  }
  const double x11 = v[0];
  if (labelled) {
    say(" Notice: GRM matrix read assuming lower triangle row-wise DENSE format beginning" + L(x11));
    n = 1;
    if (!dense_to().put(1, x11, f) || !gf::read_dense_rows(in, dense_to(), true, true, n, f)) return fail(f, n);
    return dense_grm(n);
  }
  // The second line tells a diagonal (one value) from dense rows.
  f.row = 2;
  // A file with a single value is a matrix of order 1. It goes through the dense route, since
  // there is no second line to show a diagonal layout.
  if (!in.next(line)) {
    n = 1;
    const gf::Packed to = dense_to();
    if (!to.put(1, x11, f)) return fail(f, 1);
    return dense_grm(1);
  }
  if (!gf::numbers_of(line, v) || v.empty()) return bad("not a number");
  if (v.size() == 1) {
    if (!gf::read_diagonal(in, dense_to(), x11, v[0], n, f)) return fail(f, n);
    return diagonal(n);
  }
  if (v.size() < 2) return bad("row 2 is short");
  say(" Notice: GRM matrix read assuming lower triangle row-wise DENSE format beginning" + L(x11) + L(v[0]) +
      L(v[1]));
  const gf::Packed to = dense_to();
  // The two lines read to recognise the layout hold cells (1,1), (2,1) and (2,2), which are packed
  // cells 1, 2 and 3. They are stored by hand and reading goes on from row 3 with n = 2.
  if (!to.put(1, x11, f) || !to.put(2, v[0], f) || !to.put(3, v[1], f)) return fail(f, 2);
  gf::echo_row({v[0], v[1]});
  n = 2;
  if (!gf::read_dense_rows(in, to, false, true, n, f)) return fail(f, n);
  return dense_grm(n);
}

bool Reader::read_grm_binary() {
  x_(ldet_) = kv::kMissing;
  Fault f;
  const bool single = s_.kind == kSingle;
  if (single) {
    // A positive order marks a file that holds a diagonal alone, and it is read as such. Otherwise
    // the head gives the first value and the rows that follow build a dense triangle.
    const int32_t n = gf::sgrm_diagonal_order(unit_);
    if (n > 0) {
      if (!gf::read_binary_diagonal(unit_, dense_to(), n, f)) return fail(f, n);
      return diagonal(n);
    }
  }
  gf::BinaryHead h;
  if (!gf::read_head(unit_, single, h, f)) return fail(f, 0);
  int64_t n = 1;
  const gf::Packed to = dense_to();
  if (!to.put(1, h.x11, f) || !gf::read_binary_rows(unit_, single, to, n, f)) return fail(f, n);
  return dense_grm(n);
}

// ----- Sparse triplets -----------------------------------------------------

bool Reader::sparse_triplets(double x11, const std::string& first_line) {
  gf::TextSource& in = *text_;
  say(" Reading SPARSE format .GIV file beginning: " + first_line.substr(0, 100));
  if (s_.add >= 1) {
    say(" Note: The diagonal of the supplied inverse is increased by " + L(s_.increment));
    say("since the !ADD " + N(s_.add) + " qualifier was supplied.");
  }
  // The integer view lays two words over each real word, so the three tables share the workspace
  // without touching. With LENX = 1000, lk_ is 500: values may use real words up to 250, row
  // offsets use integers 501 to 1000 (real words 251 to 500), and column numbers start at integer
  // 1001 (real word 501).
  const int64_t vlimit = lk_ / 2;  // values up to here
  const int64_t base = ldet_;
  auto col = [&](int64_t p) -> int32_t& { return xi_(2 * lk_ + p); };
  auto ptr = [&](int64_t r) -> int32_t& { return xi_(lk_ + r); };
  Fault f;
  // row is the row still waiting for its diagonal, last the column of its latest off-diagonal cell
  // (0 when there is none yet), and p the number of cells stored so far.
  int64_t row = 1, last = 0, p = 0;
  double sumabs = 0, sumdiag = 0, sumlog = 0, negmin = -1e15, negmax = 0;
  int64_t small = 0, neg = 0, zero = 0, zerooff = 0;
  if (base + 1 > vlimit || lk_ + 1 > xi_.size()) return fail_space(0, base + 1);
  // ptr(r) holds the number of cells stored before row r, a zero-based offset, so the first row
  // starts at 0.
  ptr(1) = 0;

  auto store = [&](int64_t r, int64_t c, double v) {
    // The limit is tested before p moves, so a refused cell changes nothing and the caller can
    // report the word that was needed as base + p + 1.
    if (base + p + 1 > vlimit) return false;
    ++p;
    x_(base + p) = v;
    col(p) = int32_t(c);
    (void)r;
    return true;
  };
  // Checks one cell against the reading order and stores it. The cell is copied into f first, so
  // that a refusal of any sort can name it. The return code leaves the message to the loop below,
  // which knows whether format or space is at fault.
  auto cell = [&](int64_t r, int64_t c, double v) -> int {  // 0 fine, 1 format, 2 space
    f.row = r;
    f.col = c;
    f.value = v;
    const std::string at = "row " + N(r) + " column " + N(c);
    if (c < 1 || r < 1) {
      f.why = at + ": rows and columns are numbered from 1";
      return 1;
    }
    if (r < c) {
      // A cell above the diagonal is accepted when its column is the row being read, and is then
      // mirrored. While row 5 is open, "3 5 0.2" is stored as row 5, column 3; "3 6 0.2" is
      // refused.
      if (c != row) {
        f.why = at + " lies above the diagonal outside the row being read (row " + N(row) + ")";
        return 1;
      }
      std::swap(r, c);
    }
    if (r > row) {
      f.why = "row index " + N(r) + " comes while row " + N(row) + " has no diagonal cell yet; " + N(row - 1) +
              " rows were read (rows run 1, 2, ... without a gap, each ending with its diagonal cell)";
      return 1;
    }
    if (r < row) {
      f.why = "row index " + N(r) + " comes after that row ended with its diagonal cell; " + N(row - 1) +
              " rows were read (rows run 1, 2, ... in order)";
      return 1;
    }
    sumabs += std::fabs(v);
    if (c < r) {
      if (c <= last) {
        f.why = at + " comes after column " + N(last) + " of the row: columns ascend within a row";
        return 1;
      }
      // Set before the test for zero, so a cell that is dropped still counts for the ascending
      // order and for the check that the file does not end inside a row.
      last = c;
      if (v == 0.0) {
        ++zerooff;
        // A zero is dropped unless the triangle has been complete so far. Cell (3,1) is packed
        // cell 4: with 3 cells stored it is kept, because the matrix may prove to be dense and be
        // used in place; with 2 stored a gap exists already and the zero is left out.
        if (p + 1 != kv::packed_lower(r, c)) return 0;
        if (zerooff <= 9) say(" Notice: Cell " + N(r) + ", " + N(c) + " of matrix is ZERO!");
      }
      return store(r, c, v) ? 0 : 2;
    }
    // The diagonal ends the row.
    if (v != 0.0 && std::fabs(v) < s_.crit && ++small <= 99)
      say(" Notice: |diagonal| <" + L(s_.crit) + " in row " + N(r));
    if (v < -s_.crit) {
      if (++neg <= 100) say(" Notice: Negative diagonal in row " + N(r));
      negmin = neg == 1 ? v : std::min(negmin, v);
      negmax = neg == 1 ? v : std::max(negmax, v);
    }
    // Sums the logs of the diagonals that are not near zero. It serves just the approximate
    // log-determinant below, which is used when the factorisation returns 0.
    if (std::fabs(v) >= s_.crit) sumlog += std::log(std::fabs(v));
    if (v == 0.0 && ++zero <= 99) say(" Notice: Zero diagonal in row " + N(r));
    // The checks and notices above judge the value as it was read. The increment enters only now,
    // and it goes to zero diagonals too.
    const double stored = v + s_.increment;
    if (!store(r, c, stored)) return 2;
    sumdiag += stored;
    // Closing a row writes the offset of the next one, so the offset table needs one entry more
    // than there are rows. The test keeps that entry below the column numbers, which begin at
    // integer word 2 lk_ + 1.
    if (lk_ + row + 1 > 2 * lk_) return 2;
    ptr(row + 1) = int32_t(p);
    ++row;
    last = 0;
    return 0;
  };

  // The first triplet was consumed while the layout was recognised, so it is fed in by hand before
  // the loop takes over.
  int rc = cell(1, 1, x11);
  std::string line;
  std::vector<double> v;
  while (rc == 0 && in.next(line)) {
    // Indices are read as reals, so they are checked for being whole and within 2e9 before the
    // conversion to integers; column numbers are later kept in 32 bits.
    if (!gf::numbers_of(line, v) || v.size() < 3 || v[0] != std::floor(v[0]) || v[1] != std::floor(v[1]) ||
        std::fabs(v[0]) > 2e9 || std::fabs(v[1]) > 2e9) {
      rc = 1;
      f.row = row;
      f.col = 0;
      f.why = "not a cell: a row index, a column index and a value";
      break;
    }
    rc = cell(int64_t(v[0]), int64_t(v[1]), v[2]);
  }
  if (rc == 0 && in.failed()) {
    rc = 1;
    f.why = "a read error";
  }
  if (rc == 2) return fail_space(row, base + p + 1);
  if (rc == 1) {
    f.kind = Fault::kFormat;
    f.has_line = true;
    f.line = in.last();
    return fail_format(f);
  }
  const int64_t n = row - 1;
  // A diagonal cell resets last to 0. A non-zero value here therefore means that the final row has
  // off-diagonal cells but no diagonal.
  if (last != 0) {
    f.kind = Fault::kFormat;
    f.has_line = true;
    f.line = in.last();
    f.why = "the file ends inside a row";
    return fail_format(f, " ERROR: Some issue after reading " + N(row) + " rows");
  }
  if (neg > 0) say(" Sparse input: Negative diagonal elements range from " + L(negmin) + " to " + L(negmax));
  if (zero > 0) {
    say(" Singularity check criterion value is " + L(s_.crit));
    if (s_.nullflag < 1) {
      say(" Notice: " + N(zero) + " zero diagonals in inverse assumed to include Lagrangian rows");
    } else {
      // With !NUL the zero diagonals are counted as groups, which lets the singular pivots they
      // cause pass the check after the factorisation.
      s_.groups = int32_t(zero);
      say(" Notice: " + N(zero) + " zero diagonals in inverse assumed to be NULL rows");
      say("(Rows with no corresponding data).");
    }
  }
  if (zerooff > 0) say(" Notice: " + N(zerooff) + " off diagonal elements were zero! ");
  const int64_t c = p;

  // A diagonal matrix.
  if (c == n && sumabs == sumdiag) {
    // The values are those of the inverse, so log|G| is minus the sum of their logs. Diagonals 2
    // and 4 give -(0.693 + 1.386) = -2.079. Zeros are left out of the sum.
    double logg = 0;
    for (int64_t i = 1; i <= n; ++i)
      if (x_(base + i) != 0.0) logg -= std::log(std::fabs(x_(base + i)));
    const double sup = x_(ldet_);
    if (std::fabs(sup) > 1e-5 && sup == s_.supplied && std::fabs(sup - logg) > 0.1)
      say(" Note: Supplied Log|GRM| (" + L(sup) + ") replaced by calculated value " + L(logg));
    std::string vals;
    for (int64_t i = 1; i <= std::min<int64_t>(4, n); ++i) vals += L(x_(base + i));
    for (int64_t i = std::max<int64_t>(5, n - 1); i <= n; ++i) vals += L(x_(base + i));
    say(" Diagonal matrix of " + N(n) + " rows read from " + name_);
    say(" Values " + vals);
    if (!record(n, kv::kFormDiagonal, 0, 0, logg)) return false;
    kyxz_ = base + n;
    return true;
  }
  // Every cell of the lower triangle: stored densely already.
  if (c == kv::packed_size(n) && n >= 2) {
    // With n(n+1)/2 cells stored in row order, the values already lie where X() expects them, so
    // the dense route can take them over without a copy. The zeros kept by cell() make this
    // possible.
    say(" Note: This matrix was read using a format designed for a SPARSE inverse");
    say(" but is evidently DENSE.  It may read faster if a DENSE format is used.");
    return dense_giv(n);
  }
  if (n >= 1000 && 2 * (c + 1) / (n + 1) > n - 9)
    say(" Note: This matrix had " + N(c + 1) + " non-ZERO cells, more than is typical for a sparse inverse!");
  // The integer tables behind the values.
  const int64_t index = 2 * (base + c) + 1;
  // index is the first integer word behind the values: with base 10 and 6 cells it is 2 * 16 + 1 =
  // 33. It must not pass the start of the offset table, so both tables move down or stay put, and
  // their new end has to fit the integer view.
  if (index > lk_ + 1 || index + n + c - 1 > xi_.size()) return fail_space(n, base + c + 1);
  // The offsets have to move first. The new place of the column numbers can reach over the old
  // offset table, whereas the offsets, moving down, cannot reach the column numbers. memmove is
  // needed because old and new places may overlap.
  std::memmove(&xi_(index), &ptr(1), size_t(n) * sizeof(int32_t));
  std::memmove(&xi_(index + n), &col(1), size_t(c) * sizeof(int32_t));
  const int64_t end = (index + n + c) / 2 + 1;  // the last real word the tables touch

  double logg = x_(ldet_);
  // The factorisation runs only when no log-determinant was given. A supplied non-zero value is
  // recorded as it is.
  if (std::fabs(logg) < 1e-20) {
    // log|G-inverse| in the space behind the tables.
    int32_t nn = int32_t(n), nsing = 0, nneg = 0;
    double ld = 0;
    const int64_t free0 = end + 1;
    const int64_t words = lenx_ - free0 + 1;
    // A node costs two real words, one for its value and one for its two integers. The two tables
    // of n integers take n words more, and one word lies between the parts. With n = 100 and 1101
    // free words there are (1101 - 101) / 2 = 500 nodes, using 500 + 1 + 600 words.
    const int64_t nodes = std::max<int64_t>(0, (words - n - 1) / 2);  // a real and two integers per node
    if (nodes < 2 * n) return fail_space(n, free0 + n + 2 * n);
    kv::RealView work = x_.sub(free0, nodes);
    kv::IntView ints = xi_.sub(2 * (free0 + nodes) + 1, 2 * n + 2 * nodes);
    if (zkvld7(nn, x_.sub(base + 1, c), xi_.sub(index, n), xi_.sub(index + n, c), work, ints.sub(1, n),
               ints.sub(n + 1, n), ints.sub(2 * n + 1, 2 * nodes), ld, nsing, nneg, workin::dvmdlu) != 0) {
      f.kind = Fault::kFormat;
      f.why = "rows out of order";
      return fail_format(f);
    }
    // More bad pivots than declared groups bring a warning but no refusal; the matrix is still
    // recorded and used.
    if (s_.groups < nsing + nneg) {
      zkverror("GIV matrix not positive definite: Singular/Negative pivots " + N(nsing) + " " + N(nneg), errlev::kNotice);
      not_positive_definite(N(nsing) + " singular and " + N(nneg) + " negative pivots");
    }
    if (nneg > 0) {
      say(" Note: The " + N(nneg) + " negative pivots detected while calculation the LOG DET ");
      say("of the inverse are listed in the .kvl file if !LOGFILE is active.");
    }
    if (nsing > 0 && s_.groups < 1) {
      s_.groups = nsing + 1;
      say(" Note: GROUPSDF set to " + N(s_.groups) + " becasue of singularities in GIV matrix");
    }
    if (ld == 0.0) {
      // The approximation from the average (co)variances.
      const double dbar = sumdiag / double(n);
      // Treats the matrix as if one correlation r held between all pairs, whose determinant is the
      // product of the diagonals times (1 + (n-1)r)(1-r)^(n-1). For n = 2 with unit diagonals and
      // covariance 0.5, r = 2 * 0.5 / (1 * 2 * 1) = 0.5 and the result is log(1.5) + log(0.5) =
      // log 0.75, which is exact here.
      const double r = n > 1 ? 2.0 * (sumabs - sumdiag) / (double(n - 1) * double(n) * dbar) : 0.0;
      ld = std::log(std::fabs(1.0 + double(n - 1) * r)) + double(n - 1) * std::log(std::fabs(1.0 - r)) + sumlog;
      if (workin::dvmdlu == units::kLog)
        units::write_line(units::kLog, "Approx LogDet" + L(double(n)) + L(sumabs) + L(sumdiag) + L(r) + L(sumlog));
    }
    // The factorisation was of the inverse, while the table records log|G|, so the sign changes.
    logg = -ld;
  }
  if (!record(n, kv::kFormSparse, index, c, logg)) return false;
  say(" Inverse G structure of " + N(n) + " rows having " + N(c) + " non zero cells read from " + name_);
  // The last integer word in use is turned into a real word, rounding up. With index 33, n = 3 and
  // 6 cells, it is integer 41, which lies in real word 21.
  kyxz_ = (index + n + c - 1 + 1) / 2;
  return true;
}

// ----- Binary sparse -------------------------------------------------------

bool Reader::binary_sparse(const gf::BinaryHead& h) {
  const int64_t n = h.n;
  const int64_t base = ldet_;
  const int64_t vlimit = lk_ / 2;
  Fault f;
  auto refuse = [&](int64_t row) {
    say("Failed to retrieve matrix at row " + N(row));
    f.kind = Fault::kRecord;
    f.row = row;
    return fail_format(f);
  };
  if (n < 1) return refuse(1);
  // Each row holds at least its diagonal, so n values are the least that must fit. Testing this at
  // once refuses a hopeless order before the records are read; the exact need is tested again row
  // by row.
  if (base + n > vlimit || lk_ + n > 2 * lk_) return fail_space(n, base + n);
  x_(ldet_) = h.ldet;
  if (h.groups >= 0 && h.groups <= 31999) s_.groups = h.groups;
  auto col = [&](int64_t p) -> int32_t& { return xi_(2 * lk_ + p); };
  auto ptr = [&](int64_t r) -> int32_t& { return xi_(lk_ + r); };
  int64_t p = 1;
  x_(base + 1) = h.x11;
  col(1) = 1;
  ptr(1) = 0;
  double dmin = h.x11, dmax = h.x11, dsum = h.x11;
  auto check = [&](int64_t i, double d) {
    // Advice only; the row is kept. The lower bound is compared in single precision because 0.01
    // stored as a float widens to slightly less than the double 0.01 and would otherwise be
    // reported.
    if (float(d) < 0.01f || d > 100.0) say(" Check this inverse: Row " + N(i) + " has diagonal value " + L(d));
  };
  check(1, h.x11);
  std::vector<int32_t> cols;
  std::vector<float> vals;
  for (int64_t i = 2; i <= n; ++i) {
    if (!gf::read_sparse_row(unit_, h.type, int32_t(i), cols, vals, f)) return refuse(i);
    if (base + p + int64_t(cols.size()) > vlimit) return fail_space(i, base + p + int64_t(cols.size()));
    // p still counts the cells before this row, so the offset has to be set before the row's cells
    // are added.
    ptr(i) = int32_t(p);
    for (size_t k = 0; k < cols.size(); ++k) {
      ++p;
      x_(base + p) = double(vals[k]);
      col(p) = cols[k];
    }
    // The diagonal is the last cell of its row, and the minimum, mean and maximum printed below
    // rely on that.
    const double d = double(vals.back());
    dmin = std::min(dmin, d);
    dmax = std::max(dmax, d);
    dsum += d;
    check(i, d);
  }
  const int64_t c = p;
  const int64_t index = 2 * (base + c) + 1;
  if (index > lk_ + 1 || index + n + c - 1 > xi_.size()) return fail_space(n, base + c + 1);
  std::memmove(&xi_(index), &ptr(1), size_t(n) * sizeof(int32_t));
  std::memmove(&xi_(index + n), &col(1), size_t(c) * sizeof(int32_t));
  if (!record(n, kv::kFormSparse, index, c, h.ldet)) return false;
  std::string b = " Beginning:", e = "    Ending:";
  for (int64_t k = 1; k <= std::min<int64_t>(4, c); ++k) b += L(x_(base + k));
  for (int64_t k = std::max<int64_t>(1, c - 3); k <= c; ++k) e += L(x_(base + k));
  say(b);
  say(e);
  say(" Min, Mean, Max of diagonal values: " + L(dmin) + L(dsum / double(n)) + L(dmax));
  // This route does not pass through common_tail, so it closes the stream, moves kyxz_ and counts
  // the matrix itself.
  units::close(unit_);
  kyxz_ = (index + n + c - 1 + 1) / 2;
  ++counter_;
  return true;
}

// ----- Diagnostic pass -----------------------------------------------------

Diagnosis Reader::matdis(int64_t n, const char* label) {
  // Besides counting, this pass can change the matrix. When label is exactly " matrix ", a row of
  // zeros gets kMissing on its diagonal, and dense_grm later recognises the row by that mark. With
  // another label the values are left alone.
  Diagnosis d;
  const bool matrix = std::string_view(label) == " matrix ";
  double sumoff = 0, sum = 0;
  int64_t count = 0, zeros = 0;
  d.dmin = 1e300;
  d.dmax = -1e300;
  bool examined = false;
  auto examine = [&] {
    if (!examined) say(" Notice: Examining G" + std::string(label));
    examined = true;
  };
  // Consecutive zero rows are gathered into one message. The run is empty while run1 < run0, as at
  // the start. Zero rows 4, 5, 6 and 9 give "4 : 6" and then "9"; the last run needs the flush
  // after the loop.
  int64_t run0 = 0, run1 = -1;
  auto flush_run = [&] {
    if (run1 < run0) return;
    if (run0 == run1)
      say(" Notice: Zero diagonal in row  " + N(run0));
    else
      say(" Notice: Zero diagonal in rows " + N(run0) + " : " + N(run1));
    run1 = run0 - 1;
  };
  auto zero_row = [&](int64_t i) {
    ++d.zero_rows;
    if (run1 >= run0 && i == run1 + 1) {
      run1 = i;
    } else {
      flush_run();
      run0 = run1 = i;
    }
  };
  for (int64_t i = 1; i <= n; ++i) {
    const double di = X(i, i);
    for (int64_t j = 1; j < i; ++j) sumoff += X(i, j);
    if (di <= 0.0) {
      ++d.problems;
      examine();
      if (matrix && di == 0.0) {
        int64_t other = 0;
        // Row i of the symmetric matrix lies partly in the stored row i and partly in column i of
        // the rows below, so both have to be searched before the row can be called zero.
        for (int64_t j = 1; j < i && other == 0; ++j)
          if (X(i, j) != 0.0) other = j;
        for (int64_t k = i + 1; k <= n && other == 0; ++k)
          if (X(k, i) != 0.0) other = k;
        if (other != 0) {
          say(" Notice: Zero diagonal in row " + N(i) + " but Nonzero element in column " + N(other));
        } else {
          zero_row(i);
          X(i, i) = kv::kMissing;
        }
      }
      if (di < 0.0 && di != kv::kMissing) say(" Notice: Negative diagonal in row " + N(i) + L(di));
      if (!matrix && di == 0.0) zero_row(i);
    } else {
      for (int64_t j = 1; j < i; ++j) {
        const double a = X(i, j);
        if (a == 0.0) ++zeros;
        const double dj = X(j, j);
        // A covariance is overlarge when its square reaches the product of the two variances: with
        // variances 4 and 1, a value of 2 is reported. Squaring avoids a root for each pair. Pairs
        // whose earlier diagonal is not positive are passed over.
        if (dj > 0.0 && a * a >= std::fabs(dj * di)) {
          ++d.problems;
          examine();
          if (d.problems <= 99)
            say(" Notice: Overlarge covariance X[" + N(i) + "," + N(j) + "] = ABS(" + L(a) + ") > SQRT(" + L(dj) +
                "*" + L(di) + ")");
        }
      }
      if (di != kv::kMissing) {
        ++count;
        sum += di;
        d.dmin = std::min(d.dmin, di);
        d.dmax = std::max(d.dmax, di);
      }
    }
  }
  flush_run();
  // Replaces the starting values of 1e300 and -1e300 when no usable diagonal was met, so they do
  // not reach the listing or the comparisons of the callers.
  if (count == 0) d.dmin = d.dmax = 0;
  d.dmean = count >= 2 ? sum / double(count) : sum;
  if (n > 1) {
    d.avgcov = 2.0 * sumoff / (double(n) * double(n - 1));
    d.zero_tenths = int64_t(2000.0 * double(zeros) / (double(n) * double(n - 1)));
  }
  if (d.problems > 100) say(" Warning: " + N(d.problems) + " overlarge covariances detected");
  if (!matrix && d.zero_rows < d.problems && s_.add < 1) {
    say(" Notice: If the number of negative diagonals in the inverse is large");
    say("try !ADD i  to increase the diagonal to reduce the negatives.");
  }
  return d;
}

std::string cov_line(const Diagnosis& d) {
  return "Average Covariance:" + L(d.avgcov) + ";" + ff::F(double(d.zero_tenths) / 10.0, 6, 1) +
         "% of covariances are zero.";
}

// ----- Dense GIV ------------------------------------------------------------

bool Reader::dense_giv(int64_t n) {
  // The values already are the inverse. What remains is to find log|G| when it is not known,
  // record the matrix and run the common tail.
  const Diagnosis d = matdis(n, " inverse");
  if (0.2 * d.dmax > d.dmin) {
    say(" Min Mean Max of diag(inverse(" + name_ + ")) is" + L(d.dmin) + L(d.dmean) + L(d.dmax));
    say(cov_line(d));
  }
  if (d.problems > 0 && s_.mode == 0) {
    say(" WARNING: Kavrel has detected " + N(d.zero_rows) + " zero and " + N(d.problems - d.zero_rows) +
        " negative diagonal elements");
    say("in this inverse.");
  }
  const int64_t t = kv::packed_size(n);
  double logg = x_(ldet_);
  if (logg == 0.0 || logg == kv::kMissing) {
    if (s_.supplied == kv::kMissing || n < kLastDenseAuto) {
      // The factor of a copy behind the matrix gives log|G-inverse|.
      const int64_t w = first() + t;
      // The factor needs a full n by n array behind the packed triangle: for n = 1000 that is
      // 1,000,000 words on top of the 500,500 of the matrix.
      if (w + n * n - 1 > lenx_) return fail_space(n, w + n * n - 1);
      // The factorisation works on a copy because it overwrites its input, and the triangle in
      // front has to survive as the stored inverse.
      std::memcpy(&x_(w), &x_(first()), size_t(t) * sizeof(double));
      double ld = 0;
      int32_t info = 0;
      smilm(x_.sub(w, n * n), x_.sub(w, n * n), int32_t(n), ld, true, info);
      // A failed factorisation does not refuse the matrix. The user is warned and the inverse is
      // recorded with a log-determinant of 0.
      if (info != 0) {
        say(" Note: This G matrix has " + N(0) + " null rows, " + N(info) + " singular rows and " + N(0) +
            " negative pivots.");
        not_positive_definite("its Cholesky factorisation fails at row " + N(info));
        logg = 0.0;
      } else {
        logg = -ld;
      }
    } else {
      say(" Note: Specify !LDET to set or force calculation of log|G|");
      logg = 0.0;
    }
  }
  if (first() + t > lenx_) return fail_space(n, first() + t);
  if (!record(n, kv::kFormDense, 0, 0, logg)) return false;
  say(" Inverse G structure of " + N(n) + " rows obtained from " + name_);
  kyxz_ = ldet_ + t + 1;
  return common_tail();
}

// ----- Dense GRM: diagnostics, !ADD, inversion -----------------------------

bool Reader::dense_grm(int64_t n) {
  // Examines G, raises its diagonal if asked, inverts it in place by one of three routines,
  // examines the result and records it. matdis has to run before the increment and the inversion,
  // since both depend on the zero rows it counts and marks.
  const int64_t t = kv::packed_size(n);
  const Diagnosis d = matdis(n, " matrix ");
  if (0.99 * d.dmax > d.dmin) {
    say(" Min Mean Max of diag(" + name_ + ") is" + L(d.dmin) + L(d.dmean) + L(d.dmax));
    say(cov_line(d));
  }
  if (d.zero_rows > 0) say(" Notice: This " + name_ + " matrix contains " + N(d.zero_rows) + " zero row(s)");

  // The user's increment of the diagonal.
  if (s_.add >= 1) {
    if (s_.nullflag < 0)
      say("Notice: !ADD " + N(s_.add) + " with !NONULL has instructed Kavrel to add" + L(s_.increment) +
          " to all diagonal ");
    else
      say("Notice: !ADD " + N(s_.add) + " has instructed Kavrel to add" + L(s_.increment) + " to non-zero diagonal ");
    say("elements hoping to make the matrix positive (semi) definite.");
    int64_t zeros = 0, negs = 0;
    double m = 0;
    for (int64_t i = 1; i <= n; ++i) {
      double& di = X(i, i);
      // A zero row was marked by matdis, so both 0 and kMissing count as zero here. With a
      // negative nullflag the mark is replaced by the increment alone; otherwise the diagonal is
      // left for the inverter to treat as a null row.
      if (di == 0.0 || di == kv::kMissing) {
        ++zeros;
        if (s_.nullflag < 0) di = (di == kv::kMissing ? 0.0 : di) + s_.increment;
        continue;
      }
      di += s_.increment;
      if (di < 0.0) {
        ++negs;
        m = std::max(m, -di);
      }
    }
    const std::string b8(8, ' ');
    if (zeros > 0) {
      say(b8 + N(zeros) + " zero " + "diagonal elements in this matrix.");
      if (s_.nullflag == 0) say(b8 + "Specify !NONULL with !ADD i  to add i*0.000001 to all diagonal elements.");
    }
    if (negs > 0) {
      say(b8 + N(negs) + " negative " + "diagonal elements in this matrix.");
      say(b8 + "Use !ADD " + N(int64_t(m * 1e6) + 1) + " to increase all (non-zero) diagonal elements");
      say(std::string(18, ' ') + " making all the negative values positive.");
    }
  }
  say(" * GRM " + N(counter_) + ": " + " Inversion ----------------------------" + " * ");

  // The inverter.
  const int64_t zr = d.zero_rows;
  bool tolerant = false;
  int32_t tol_sing = 0, tol_neg = 0;  // the singular-tolerant inverter's counts
  double logg = 0;
  int64_t advance = 0;
  int64_t m = n;  // the order of the result
  // !PSD, !NSD, a changed threshold, or zero rows without !NUL or !NONULL lead to the
  // singular-tolerant inverter. A matrix with no such feature goes to the plain Cholesky routine,
  // and the same matrix with !PRE 6 comes here.
  if (s_.mode == 2 || s_.mode == 3 || s_.crit != kDefaultCrit || (zr > 0 && s_.nullflag == 0)) {
    say(" The GRM is being inverted using a 'Singular G' routine which accommodates");
    if (zr == 0)
      say(" zero rows and singularities by adding Lagrangian rows to the inverse.");
    else
      say(" the " + N(zr) + " zero rows and singularities by adding Lagrangian rows to the inverse.");
    s_.nullflag = int32_t(zr);
    // The result may grow by one bordering row for each row of G, so room is kept for a triangle
    // of order 2n, which is n(2n+1) words, plus n words for 2n integers. For n = 100 that is
    // 20,100 + 100 words behind the log-determinant word.
    const int64_t need = ldet_ + n * (2 * n + 1) + n;
    if (need > lenx_) return fail_space(n, need);
    int32_t nn = int32_t(n), negroots = 0, count = s_.groups, nsing = 0, nneg = 0;
    zkvsmisg(x_.sub(first(), n * (2 * n + 1)), nn, xi_.sub(2 * (first() + n * (2 * n + 1) - 1) + 1, 2 * n), logg,
             negroots, workin::dvmdlu, count, s_.nullflag, s_.crit, nsing, nneg);
    if (n >= 2001) zkvtme(units::kLog, " GRM SG inversion");
    s_.groups = count;
    // The inverter updates nn, so the order of the result can exceed n. What follows has to use m
    // for the inverse and n for the matrix read.
    m = nn;
    if (zr > 0 && nsing == zr && nneg == 0 && only_null_borders(n, m)) {
      // The only Lagrangian rows are those of the zero rows: each ties the
      // effect of an individual with no relationships to zero.  The term has
      // no equations for them, so the border goes and the rows stay null,
      // the generalised inverse the model's equations can use (as with !NUL).
      for (int64_t r = n + 1; r <= m; ++r)
        for (int64_t c = 1; c <= n; ++c)
          if (X(r, c) != 0.0) X(c, c) = 0.0;
      say(" The " + N(zr) + " Lagrangian row" + (zr == 1 ? " ties" : "s tie") +
          " only the zero rows: they are kept as NULL rows of a generalised inverse of order " + N(n) + ".");
      // Rows n+1 to m lie at the end of the packed triangle, so lowering the order is enough to
      // drop them; no value has to move.
      m = n;
      s_.groups = int32_t(zr);
    }
    tolerant = true;
    tol_sing = nsing;
    tol_neg = nneg;
    // Negative roots contradict !PSD and lead to a refusal. With !NSD the same matrix goes on.
    if (s_.mode == 2 && negroots > 0) {
      say(std::string(8, ' ') + "Fault declared because matrix has negative roots but !PSD is declared.");
      return refuse_matrix("has " + N(negroots) + " negative root" + (negroots == 1 ? "" : "s") +
                               ": it is not positive semi-definite, as !PSD declares it to be",
                           "!NSD inverts it as it stands; !ADD n adds n*0.000001 to its diagonal.");
    }
    advance = 2 * m + 2;
  } else {
    // smidense can carry null rows and negative pivots, so it is used when such rows exist or when
    // !NUL, !NONULL or !ND was given. Otherwise smilm runs, which stops at the first pivot that is
    // not positive.
    const bool supernodal = zr > 0 || s_.nullflag != 0 || s_.mode == 1;
    int32_t nnull = 0, nsing = 0, nneg = 0;
    std::vector<int32_t> rows;
    if (supernodal) {
      if (zr > 0 && s_.nullflag >= 1) {
        say(" The default inversion routine generates a generalized inverse ");
        say("     where the zero rows are retained.");
      }
      // Behind the triangle lie n real words, then n integers packed two to a word, then the work
      // area of 160 n words. For n = 5 the integers take (5 + 1) / 2 = 3 words.
      const int64_t v0 = first() + t, c0 = v0 + n, w0 = c0 + (n + 1) / 2;
      if (w0 + 160 * n - 1 > lenx_) return fail_space(n, w0 + 160 * n - 1);
      kv::IntView codes = xi_.sub(2 * c0 - 1, n);
      smidense(x_.sub(first(), t), int32_t(n), logg, x_.sub(v0, n), codes, x_.sub(w0, 160 * n), nnull, nsing, nneg,
               0, 0);
      // The list of troubled rows ends at the first 0. A negative entry names a row with a
      // negative pivot, which the refusal below uses to say where they are.
      for (int64_t k = 1; k <= n && codes(k) != 0; ++k) rows.push_back(codes(k));
    } else {
      const int64_t w = first() + t;
      if (w + n * n - 1 > lenx_) return fail_space(n, w + n * n - 1);
      int32_t info = 0;
      smilm(x_.sub(first(), t), x_.sub(w, n * n), int32_t(n), logg, false, info);
      if (info != 0) {
        say(" The GRM matrix is not positive definite.  ");
        say("Use !PSD (Positive Semi Definite) or !NSD (Negative Smi Definite)");
        say("to invoke a different inversion routines.");
        // The pivot is read from the diagonal of the full n by n array. For n = 4 and a failure at
        // row 3 it is at w + 2 * 5 = w + 10.
        return cholesky_failed(info, X(info, info),
                               x_(w + (int64_t(info) - 1) * (n + 1)));
      }
    }
    if (n >= 2001) zkvtme(units::kLog, " GRM inversion");
    if (nsing + nneg + nnull > 0) {
      say(ff::I(nsing, 9) + " singularities, " + N(nneg) + " negative pivots found inverting G matrix of order " +
          N(n));
      std::string l;
      for (size_t k = 0; k < rows.size(); ++k) {
        l += ff::I(rows[k], 8);
        if ((k + 1) % 12 == 0 || k + 1 == rows.size()) {
          say(l);
          l.clear();
        }
      }
      // The singularities match the zero rows in number, so they are taken as structural. The
      // inverse is kept and the zero rows are counted as groups.
      if (zr > 0 && nnull + nsing == zr && (nneg == 0 || s_.mode < 2)) {
        say(" Warning: Since the singularities appear to be structurally NULL rows, ");
        say("          the generalised inverse is permitted but the singular rows must");
        say("          be associated with NULL columns of the design matrix.");
        say("          (To confirm, check the corresponding random effects are zero.)");
        say("          Otherwise use the !PSD flag to invoke the alternate inverse.");
        s_.groups = int32_t(zr);
      } else if (s_.nullflag != 0 && (nsing > 0 || s_.mode != 1)) {
        say(" Singularity check criterion value is " + L(s_.crit));
        say(" Singularities and Negative Pivots may be structural");
        say("    or due to insufficient precision in the GRM matrix.");
        say(" To proceed, try the following:    ");
        say("    1) remake the matrix with greater precision or as a binary file   ");
        say("    2) Use !ADD to increase the diagonal values slightly to make the GRM positive definite.");
        if (nsing > 0) {
          say(nneg > 0 ? "    3) Use !NSD to use a different inversion routine which accommodates singularities"
                       : "    3) Use !PSD to use a different inversion routine which accommodates singularities");
          say("            and then you can also use !PRECISION");
          say("                to change the threshold at which a singularity is declared.");
        } else {
          say("    3) Use !ND to force Kavrel to proceed using this Negative definite matrix");
        }
      }
      say("Determinant " + L(double(float(logg))));
      // Without a qualifier, negative pivots end in a refusal. !ND sets mode 1, so it passes this
      // test and goes on with the inverse just formed.
      if (s_.mode == 0 && nneg > 0) {
        say(" The GRM matrix was not positive (semi) definite.");
        say("      Either use !ADD to modify the matrix,");
        say("             use !ND to proceed with the default inverter or else");
        say("             use !NSD to invoke the alternate inverter.");
        std::string at;
        int32_t shown = 0;
        // shown goes on counting past ten while the text stops growing, and this is how the dots
        // after the tenth row are decided.
        for (const int32_t r : rows)
          if (r < 0 && ++shown <= 10) at += (shown > 1 ? ", " : "") + N(-r);
        if (shown > 10) at += ", ...";
        return refuse_matrix("is not positive semi-definite: its inversion meets " + N(nneg) + " negative pivot" +
                                 (nneg == 1 ? "" : "s") + (at.empty() ? "" : ", at row" + std::string(shown == 1 ? " " : "s ") + at),
                             "!ND goes on with this inverse; !NSD inverts it as it stands; !ADD n adds n*0.000001 "
                             "to its diagonal.");
      }
    }
    advance = 3 * n + 2;
  }

  // The inverse examined as an inverse.
  const Diagnosis e = matdis(m, " inverse");
  if (0.2 * e.dmax > e.dmin) {
    say(" Min Mean Max of diag(inverse(" + name_ + ")) is" + L(e.dmin) + L(e.dmean) + L(e.dmax));
    say(cov_line(e));
  }
  bool warn = e.problems > 0;
  // Bordering rows have zero diagonals by design, so after the tolerant inverter these are no
  // cause for a warning. With 2 singularities, 2 zero diagonals and no other problem the warning
  // is dropped; a third zero diagonal brings it back.
  if (tolerant) warn = warn && (tol_sing < e.zero_rows || (e.problems > e.zero_rows && tol_neg == 0));
  if (warn && s_.mode == 0) {
    const std::string b10(10, ' ');
    say(" WARNING: Kavrel has detected " + N(e.zero_rows) + " zero and " + N(e.problems - e.zero_rows) +
        " negative diagonal elements");
    say("in this inverse.");
    if (e.problems > e.zero_rows) {
      say(b10 + "Negative elements may have arisen because of rounding errors");
      say(b10 + "in rows that should have been declared singular.");
      say(b10 + "Use !ADD or !PRECISION and !NSD to coarsen the SINGULARITY criterion.");
    }
    if (s_.add >= 1) say(b10 + "Since !ADD has not resolved the problem, you may need to examine the matrix more closely.");
  }
  say(" Inverse G structure of " + N(m) + " rows obtained by inverting matrix read from " + name_);
  // The end is checked before the matrix is recorded, and kyxz_ then moves past the triangle and
  // the extra words in advance.
  const int64_t end = ldet_ + kv::packed_size(m) + advance;
  if (end > lenx_) return fail_space(m, end);
  if (!record(m, kv::kFormDense, 0, 0, logg)) return false;
  kyxz_ = end;
  return common_tail();
}

// ----- The diagonal rule ------------------------------------------------------

bool Reader::diagonal(int64_t n) {
  // Unlike the diagonal found among triplets, these values are G itself, so they are inverted in
  // place and log|G| is the plain sum of logs.
  units::close(unit_);
  const int64_t base = ldet_;
  std::string vals;
  for (int64_t i = 1; i <= std::min<int64_t>(4, n); ++i) vals += L(x_(base + i));
  for (int64_t i = std::max<int64_t>(5, n - 1); i <= n; ++i) vals += L(x_(base + i));
  say(" Diagonal matrix of " + N(n) + " rows read from " + name_);
  say(" Values " + vals);
  // Zeros get no increment here, whether or not !NONULL was given, so they remain zero rows.
  if (s_.add >= 1)
    for (int64_t i = 1; i <= n; ++i)
      if (x_(base + i) != 0.0) x_(base + i) += s_.increment;
  int64_t negs = 0, near = 0, zeros = 0;
  double logg = 0;
  for (int64_t i = 1; i <= n; ++i) {
    double& v = x_(base + i);
    // A zero stays zero and is left out of the log-determinant, which makes the result a
    // generalised inverse. Values 4 and 0 become 0.25 and 0, with log|G| = log 4 = 1.386.
    // Near-zero values are counted for the message but still inverted.
    if (v == 0.0) {
      ++zeros;
      continue;
    }
    if (v < -s_.crit)
      ++negs;
    else if (std::fabs(v) <= s_.crit)
      ++near;
    logg += std::log(std::fabs(v));
    v = 1.0 / v;
  }
  if (s_.add >= 1) {
    say("Notice: !ADD " + N(s_.add) + " has instructed Kavrel to add" + L(s_.increment) + " to non-zero diagonal ");
    say("elements hoping to make the matrix positive (semi) definite.");
  }
  s_.groups = std::max(s_.groups, 0);
  if (!record(n, kv::kFormDiagonal, 0, 0, logg)) return false;
  kyxz_ = base + n;
  if (negs + near + zeros > 0)
    say("This matrix has " + N(negs) + " negative, " + N(near) + " near zero and " + N(zeros) +
        " zero values on the diagonal");
  return common_tail();
}

// ----- Recording, the common tail and saving -----------------------------

bool Reader::record(int64_t n, int64_t form, int64_t index, int64_t nnz, double logdet) {
  kv::StoredInverse m{n, form, first(), index, nnz, std::max(s_.groups, 0), logdet};
  int32_t entry = 0;
  if (record_inverse(kvr_constants::lcainv, workin::nainv, entry, m, x_, xi_) != 0) {
    Fault f;
    return fail_format(f);
  }
  // These members are set only after the table has accepted the matrix. common_tail and savemat
  // read them, and run() uses entry_ to undo the record.
  entry_ = entry;
  n_ = n;
  form_ = form;
  nnz_ = nnz;
  return true;
}

// The order matters: the counter moves first because formhgiv is given it, and formhgiv works on
// the recorded entry. If it fails, false goes back to run(), which clears that entry again.
bool Reader::common_tail() {
  ++counter_;
  if (s_.groups >= 1) say(ff::I(s_.groups, 8) + " Genetic fixed groups declared in GIV matrix");
  if (!s_.hinv.empty() &&
      formhgiv(s_.hinv, s_.hskip, s_.omega, s_.tau, entry_, name_, counter_, kyxz_, x_, xi_) != 0)
    return false;
  if (workin::dvmdlu == units::kLog && n_ < 7) {
    if (form_ == kv::kFormDense) {
      for (int64_t i = 1; i <= n_; ++i) {
        std::string l;
        for (int64_t j = 1; j <= i; ++j) l += L(X(i, j));
        units::write_line(units::kLog, l);
      }
    } else {
      std::string l = form_ == kv::kFormSparse ? "Sparse" : "Diagonal";
      const int64_t cnt = form_ == kv::kFormSparse ? nnz_ : n_;
      for (int64_t k = 1; k <= cnt; ++k) l += L(x_(first() + k - 1));
      units::write_line(units::kLog, l);
    }
  }
  alphacommon::line = "";
  facode::actuallineln = 0;
  // The input stream has to be closed before saving, since savemat writes through the same unit
  // number.
  units::close(unit_);
  if (s_.savekind != 0) savemat();
  return true;
}

void Reader::savemat() {
  // The saved inverse is what later runs read under the name the job line
  // gives: it stays whatever becomes of the job.
  const units::NewInputs inputs;
  std::string ext = ".giv";
  if (s_.savekind == 3) ext = ".sgiv";
  if (s_.savekind == 4) ext = ".dgiv";
  if (s_.savekind >= 5) ext = ".bgiv";
  const std::string out = with_extension(name_, ext);
  const kv::ExtRecord rec = kv::ExtRecord::of_matrix(kvr_constants::lcainv, entry_);
  const double ldet = x_(ldet_);
  const int64_t g = rec.groupsdf();
  // Writing over the file just read would lose it (and, as sparse text, its
  // small cells): refused.
  if (out == name_) {
    say(" Warning: The inverse is not saved: " + out + " is the file it was read from.");
    zkverror("The inverse is not saved over its own file " + out, errlev::kWarning);
    s_.savekind = 0;
    return;
  }
  // The three storage forms are wrapped behind one row interface, so the writers below do not need
  // to know how the inverse is stored.
  std::unique_ptr<gf::Rows> rows;
  if (form_ == kv::kFormDense) {
    rows = std::make_unique<gf::PackedRows>(x_, first(), n_);
  } else if (form_ == kv::kFormDiagonal) {
    rows = std::make_unique<gf::DiagonalRows>(x_, first(), n_);
  } else {
    const int64_t index = rec.index();
    const int64_t c = nnz_;
    rows = std::make_unique<gf::SparseRows>(x_.sub(first(), c), xi_.sub(index, n_), xi_.sub(index + n_, c), n_);
  }
  int32_t st = 0;
  if (ext == ".giv") {
    bool sparse = s_.savekind == 1;
    // A negative savekind leaves the choice to the last row: triplets are written when more than
    // half of it is zero. For n = 9 the limit is 9 / 2 = 4, so 5 zeros make the file sparse.
    if (s_.savekind < 1) {
      std::vector<double> last;
      rows->dense_row(n_, last);
      sparse = std::count(last.begin(), last.end(), 0.0) > n_ / 2;
    }
    // A dense file whose first value is written as 1 reads back as
    // triplets: the form chosen here, or for the line that named the
    // inverse, is triplets then, so that the next run reads it.
    if (!sparse && (s_.savekind < 1 || s_.made_inverse)) {
      std::vector<double> row1;
      rows->dense_row(1, row1);
      // The test is made on the printed text, since that is what a later run reads. A value such
      // as 1.0000000001 rounds to 1 in the nine digits written, so it counts as 1 here although
      // the stored number differs.
      if (!row1.empty() && std::strtod(ff::G(row1[0], 18, 9).c_str(), nullptr) == 1.0) sparse = true;
    }
    st = sparse ? gf::write_giv_sparse(unit_, out, *rows, ldet, g, s_.crit)
                : gf::write_giv_dense(unit_, out, *rows, ldet, g);
  } else if (form_ == kv::kFormSparse && ext != ".dgiv") {
    // Compressed rows keep their sparse layout in .sgiv and .bgiv files. For .dgiv they go to the
    // dense binary writer below, whose last argument asks for single precision unless the file is
    // .dgiv.
    st = gf::write_giv_split_sparse(unit_, out, *rows, ldet, g);
  } else {
    st = gf::write_giv_binary(unit_, out, *rows, ldet, g, ext != ".dgiv");
  }
  // A failed save is a warning only. The inverse is already in the workspace and in the table, so
  // the job goes on with it.
  if (st != 0) {
    say(" Warning: Could not open " + out + " to save the inverse.");
    zkverror("The inverse could not be saved as " + out, errlev::kWarning);
  }
  s_.savekind = 0;
}

// ----- The error report -----------------------------------------------------

// A matrix the chosen inverter refuses: the file, what is wrong and where,
// and the qualifiers that deal with it, on the screen and in the listing.
// After the singular-tolerant inverter, a result of order m > n whose rows
// n+1..m each hold a single 1 in the top block, at a row c of the top block
// that is empty but for a 1 on its diagonal: the borders of zero rows of G,
// and nothing else.
bool Reader::only_null_borders(int64_t n, int64_t m) {
  // For n = 3 with row 2 of G zero, the result has order 4: row 4 begins 0 1 0, X(2,2) is 1, and
  // X(2,1) and X(3,2) are 0. That gives true. A second non-zero in a border, or one that is not 1,
  // gives false.
  for (int64_t r = n + 1; r <= m; ++r) {
    int64_t at = 0;
    for (int64_t c = 1; c <= n; ++c) {
      if (X(r, c) == 0.0) continue;
      if (at != 0 || X(r, c) != 1.0) return false;
      at = c;
    }
    if (at == 0 || X(at, at) != 1.0) return false;
    // The row at is tested through both halves of the symmetric matrix: along the stored row for
    // smaller columns, and down the column for larger ones.
    for (int64_t c = 1; c <= n; ++c)
      if (c != at && (c < at ? X(at, c) : X(c, at)) != 0.0) return false;
  }
  return true;
}

// Returns false in every case, so that a caller can write its refusal and leave in one statement.
// fail_space and fail_format are used in the same way.
bool Reader::refuse_matrix(const std::string& what, const std::string& advice) {
  both(" Error: " + name_ + " " + what + ".");
  both("          " + advice);
  return false;
}

// The Cholesky factor fails at a row whose pivot (the diagonal left when
// the rows before it are taken out) is not positive: near zero against
// the row's diagonal the row depends on the rows before it and the matrix
// is singular; below that it is not positive definite.
bool Reader::cholesky_failed(int32_t row, double diagonal, double pivot) {
  const std::string where = "row " + N(row);
  // The threshold grows with the diagonal. With the default 1e-10 and a diagonal of 50, a pivot of
  // 3e-9 is below 5e-9 and counts as singular, while -0.2 is reported as not positive definite.
  if (std::isfinite(pivot) && std::fabs(pivot) <= s_.crit * std::max(1.0, std::fabs(diagonal)))
    return refuse_matrix("is singular: " + where + " is a combination of the rows before it (its Cholesky pivot is 0)",
                         "!PSD inverts it with its singular rows bordered; !ADD n adds n*0.000001 to its diagonal.");
  // A pivot that is not a number fails the comparison, so the message then leaves the value out.
  const std::string pivot_text = pivot <= 0.0 ? " " + std::string(kv::trim(L(pivot))) : "";
  return refuse_matrix("is not positive definite: its Cholesky factorisation meets the pivot" + pivot_text + " at " +
                           where,
                       "!NSD inverts it as it stands; !ADD n adds n*0.000001 to its diagonal.");
}

// An inverse that is not positive definite is used as it stands; the
// screen says so, beside the listing, since the fit may not converge and
// its log-likelihood holds no proper log-determinant for the matrix.
void Reader::not_positive_definite(const std::string& why) {
  const std::string l1 = " Warning: " + name_ + " is not positive definite (" + why + ").";
  const std::string l2 = "          The fit goes on with it as it stands; check the matrix, or use !ADD.";
  for (const std::string& l : {l1, l2}) {
    units::write_line(units::kScreen, l);
    units::write_line(units::kListing, l);
  }
}

void Reader::space_line(int64_t rows, int64_t at) {
  both(" Error: Increase Workspace for this matrix.");
  both("NR=" + N(rows) + ", LX=" + N(at) + ", LK=" + N(lk_) + ", LENX=" + N(lenx_));
}

bool Reader::fail_space(int64_t rows, int64_t at) {
  space_line(rows, at);
  return false;
}

bool Reader::fail(const Fault& f, int64_t rows) {
  // A space fault carries the word that was needed and gets the workspace message; the rest go to
  // the format report, a record fault after a line naming its row.
  if (f.kind == Fault::kSpace) return fail_space(rows, f.at);
  if (f.kind == Fault::kRecord) say("Failed to retrieve matrix at row " + N(f.row));
  return fail_format(f);
}

bool Reader::fail_format(const Fault& f, const std::string& extra) {
  if (f.kind == Fault::kNone) return false;  // the messages are already written
  if (!extra.empty()) both(extra);
  // Binary files have no text source, so their line count is 0 and the report names the file
  // without a line.
  const int64_t lines = text_ != nullptr ? text_->lines() : 0;
  // A file with nothing in it says so before anything else.
  std::error_code ec;
  if (lines == 0 && std::filesystem::is_regular_file(name_, ec) && std::filesystem::file_size(name_, ec) == 0 && !ec)
    both(" Error: " + name_ + " is empty: it holds no matrix.");
  both(" Error: After " + N(lines) + " lines: something wrong reading " + name_);
  // What is wrong, and where, as the user counts the file's lines.
  if (!f.why.empty()) {
    const std::string why = f.why == "end" ? "the file ends before the matrix is complete" : f.why;
    both(" Error: " + name_ + (text_ != nullptr ? " line " + N(std::max<int64_t>(lines, 1)) : std::string()) +
         ": " + why + ".");
  }
  both(" In matrix row" + ff::I(f.row, 8) + " read Row=" + N(f.row) + " Column=" + N(f.col) + " Value=" + L(f.value));
  both(" Space use " + N(kyxz_) + " " + N(ldet_) + " " + N(lk_ / 2));
  both(" Is the file format !DENSE? or is Row/Column reversed?");
  if (f.has_line) both(" Faulty Line: " + f.line.substr(0, 100));
  return false;
}

// ----- The whole ---------------------------------------------------------

int32_t Reader::run() {
  // Everything a refusal puts back.
  const int64_t kyxz0 = kyxz_;
  const int32_t nainv0 = workin::nainv, counter0 = counter_;

  // 1. Echo.
  say("");
  say(" * GRM " + N(counter_) + ": " + std::string(alphacommon::line.trimmed()) + " * ");
  qualifiers();
  // Tested before the log-determinant word is reserved, so this early return has nothing to undo.
  if (kyxz_ + 1 > lenx_) {
    space_line(0, kyxz_ + 1);
    return 1;
  }
  // Reserves the log-determinant word. ldet_ stays fixed from here on, while kyxz_ moves again
  // when a matrix is complete.
  ldet_ = ++kyxz_;
  x_(ldet_) = s_.grm ? kv::kMissing : s_.supplied;

  bool ok = find_file() && read();
  if (!ok) {
    // A refusal can come after the matrix was recorded, for instance when formhgiv fails, so the
    // entry is blanked before the table counter goes back.
    if (entry_ != 0) {
      const kv::ExtRecord rec = kv::ExtRecord::of_matrix(kvr_constants::lcainv, entry_);
      rec.size() = rec.form() = rec.first() = rec.index() = rec.groupsdf() = 0;
    }
    workin::nainv = nainv0;
    counter_ = counter0;
    // The values read so far are not erased. Putting kyxz_ back makes their words free again for
    // the next user.
    kyxz_ = kyxz0;
    if (units::is_open(unit_)) units::close(unit_);
    // The line is blanked first because a short file name would otherwise leave the tail of the
    // old text behind it.
    alphacommon::line.put(1, std::string(80, ' '));
    alphacommon::line.put(1, name_.substr(0, 80));
    return 1;
  }
  return 0;
}

}  // namespace

// Returns 0 when the matrix is in place and 1 when it was refused. The reader object lasts for
// this one call, so no setting carries over to the next file.
int32_t getgiv(int32_t& counter, int32_t unit, int64_t& kyxz, kv::RealView x, kv::IntView xi) {
  Reader r(counter, unit, kyxz, x, xi);
  return r.run();
}

void getgiv(int32_t& status, int32_t lubdat, kv::IntView, kv::IntView xi, int64_t& kyxz, kv::RealView x,
            kv::RealView, int64_t n) {
  // This form has no counter from its caller, so it derives one for the messages, at least 1, and
  // drops it afterwards. The workspace is cut to n real words, and the limits inside the reader
  // follow from that size.
  int32_t counter = std::max(1, workin::nainv - 1);
  status = getgiv(counter, lubdat, kyxz, x.sub(1, n), xi);
}

// Reads the number behind a qualifier within its first 24 characters. The search starts at the
// first blank, so the value has to follow one: "!OME = 0.95 !TAU 1" gives 0.95. Blanks, equals
// signs and characters above '9', such as letters, are skipped.
double realarg(std::string_view text, double deflt) {
  text = text.substr(0, 24);
  size_t p = text.find(' ');
  if (p == std::string_view::npos) return deflt;
  while (p < text.size() && (text[p] == ' ' || text[p] == '=' || text[p] > '9')) ++p;
  // Another qualifier straight after the blank means that no value was given. The default is also
  // returned for a character below '+', which cannot begin a number.
  if (p >= text.size() || text[p] == '!' || text[p] < '+') return deflt;
  std::vector<double> v;
  size_t q = p;
  while (q < text.size() && text[q] != ' ' && text[q] != '!') ++q;
  if (!gf::numbers_of(text.substr(p, q - p), v) || v.size() != 1) return deflt;
  units::write_line(units::kScreen, std::string(text.substr(0, p)) + L(v[0]));
  return v[0];
}

// Takes the word behind a qualifier, so "!HINV a.giv !SKIP 1" gives "a.giv". The word has to begin
// and end within the first 100 characters and be followed by a blank; otherwise the result is
// empty, which common_tail takes as no file given.
std::string textarg(std::string_view text) {
  text = text.substr(0, 100);
  size_t p = text.find(' ');
  if (p == std::string_view::npos) return "";
  while (p < text.size() && (text[p] == ' ' || text[p] == '=')) ++p;
  if (p >= text.size() || text[p] == '!') return "";
  const size_t q = text.find(' ', p);
  if (q == std::string_view::npos) return "";
  return std::string(text.substr(p, q - p));
}
