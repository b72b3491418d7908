// The prediction report zkvprr: the opening notes, and per usable statement
// the separator, the preamble (how each prediction factor entered), the
// heading, the rows with their labels, the plot, the turning points, the
// standard errors of difference and the closing notes; the XML elements of
// every table; the check that as many predictions were reported as formed.
//
// Reads the request (workin::nptabl, npfact, ivals; workdp::pvals), the
// factor table (facode, alphacommon::factor), the level lists (reord,
// facode::trbase) and the results handed in.  Writes workin::pvslu and the
// XML report; changes what report.h lists.
#include "predict/report.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "datain/levellists.h"
#include "foundation/blocks/aixml.h"
#include "foundation/blocks/alphacommon.h"
#include "foundation/blocks/facode.h"
#include "foundation/blocks/istar8.h"
#include "foundation/blocks/reord.h"
#include "foundation/blocks/smllcm.h"
#include "foundation/blocks/workch.h"
#include "foundation/blocks/workdp.h"
#include "foundation/blocks/workin.h"
#include "foundation/blocks/worklg.h"
#include "foundation/ffmt.h"
#include "foundation/kvconst.h"
#include "foundation/records.h"
#include "foundation/units.h"
#include "foundation/xmlwriter.h"
#include "pedigree/identifiers.h"
#include "predict/absorb.h"
#include "predict/cells.h"
#include "predict/margins.h"
#include "predict/request.h"
#include "predict/retran.h"
#include "predict/sed.h"

namespace kv::predict {

namespace ffmt = kv::ffmt;
namespace units = kv::units;

// Writes to workin::dvmdlu and not through workin::pvslu, the unit that takes the report's own
// lines.
void plot_not_in_build(const PlotRequest& r) {
  units::write_line(workin::dvmdlu, " Notice: The prediction plot of PREDICT" + ffmt::I(r.statement, 4) +
                                        " is not in this build");
}

namespace {

constexpr int32_t kAbortMarker = kPredictAbort;
constexpr int32_t kTraitKind = -8;
constexpr int32_t kSkipKind = -4;

// Rounds halves away from zero, so 2.5 gives 3 and -2.5 gives -3. The clamp comes before the cast
// because converting a double outside the int32_t range is undefined in C++.
int32_t nearest(double v) {
  const double r = v >= 0 ? std::floor(v + 0.5) : -std::floor(-v + 0.5);
  return static_cast<int32_t>(std::clamp(r, -2147483647.0, 2147483647.0));
}

// A number outside the factor table gives an empty name, so callers can pass 0 for "no such
// factor" without testing first.
std::string name_of(int32_t t) {
  if (t < 1 || t > alphacommon::factor.size()) return {};
  return std::string(alphacommon::factor(t).trimmed());
}

// The result has exactly w characters: longer text loses its tail, shorter text is filled with
// blanks. The column arithmetic of the rows depends on this.
std::string cut(std::string_view s, size_t w) {
  std::string r(s.substr(0, std::min(s.size(), w)));
  r.resize(w, ' ');
  return r;
}

// Writes text at 0-based column col of line, cut or padded to width.
void put(std::string& line, size_t col, std::string_view text, size_t width) {
  // The line is grown first, because std::string::replace throws when col lies past the end of the
  // string.
  if (line.size() < col + width) line.resize(col + width, ' ');
  line.replace(col, width, cut(text, width));
}

// The list number of a record column: positive a level list, -1 pedigree
// identifiers, 0 none.
int32_t list_of(int32_t column) {
  if (column < 1 || column > facode::trbase.size()) return 0;
  const int32_t code = facode::trbase(column);
  if (code == -1) return -1;
  // The remainder strips the thousands from the code, so a code of 2005 means list 5. Zero and
  // codes below -1 give 0, no list.
  return code > 0 ? code % 1000 : 0;
}

// Converts the entry in row 3 of inter to a 1-based record column. An unknown factor gives 0, and
// callers test for column >= 1 before touching a cell.
int32_t column_of(int32_t fact) {
  if (fact < 1 || fact > facode::inter.cols()) return 0;
  return facode::inter(3, fact) + 1;
}

// Slot s of the cell values: slot 0 the trait, slot i data field i.
double& cell(int32_t slot) { return smllcm::dvec(int64_t{slot} + 1); }

// The text of a level of a list (range-checked), or "" when outside it.
struct ListLabel {
  // When this stays false the caller falls back on the level number, so a bad level still shows
  // something in the table.
  bool found = false;
  // Set when the label came from the integer table; flname() then also stores the integer itself
  // for the plot and turning points.
  bool integer = false;
  std::string text;
};
// Finds the label at slot key.first() + n, so first() is the slot just before the list's first
// label. Every index is checked before it is used, and any miss returns with found still false.
ListLabel list_label(int32_t list, int64_t n, const LabelTables& t) {
  ListLabel r;
  if (list < 1 || list > reord::fllkey.cols()) return r;
  const kv::ListKey key(reord::fllkey, list);
  if (n < 1 || n > key.count()) return r;
  const int64_t s = key.first() + n;
  // Lists that start beyond maxfll keep their labels as integers in intlabels; the others keep
  // text slots of lablength characters in alpha. The integer text is 12 digits wide plus 8 blanks,
  // 20 characters in all.
  if (key.first() > t.maxfll) {
    if (s < 1 || s > t.intlabels.size()) return r;
    r.found = r.integer = true;
    r.text = ffmt::I(t.intlabels(s), 12) + ffmt::X(8);
    return r;
  }
  const int64_t len = std::max(t.lablength, 1);
  // The whole slot has to lie inside alpha: slot 3 with 16 characters a label needs at least 48
  // characters.
  if (s < 1 || s * len > static_cast<int64_t>(t.alpha.size())) return r;
  r.found = true;
  r.text = std::string(levellists::slot(t.alpha, t.lablength, s));
  return r;
}

// The sorted position of level n in a list with a sort map (n itself
// without one, 0 when the map gives nothing in range).
int64_t sorted_level(int32_t list, int64_t n, const LabelTables& t) {
  if (list < 1 || list > reord::fllkey.cols()) return n;
  const kv::ListKey key(reord::fllkey, list);
  if (key.sort() <= 0) return n;
  // The map is read only when intlabels holds two integers per entry up to sort() + n. The 0
  // returned otherwise is outside every list, so list_label() reports it as not found.
  if (n < 1 || n > key.count() || 2 * (key.sort() + n) > t.intlabels.size()) return 0;
  return levord(t.intlabels, key.sort() + n);
}

// Recognises a missing-value label as a field starting "NA " or "NA1NA", or as a bare "NA". A name
// that merely begins with those letters, such as "NAOMI", is not caught.
bool is_na(std::string_view s) {
  return s.substr(0, 3) == "NA " || s.substr(0, 5) == "NA1NA" || kv::rtrim(s) == "NA";
}

}  // namespace

// Forms the label of base record f from the current cell values. On entry level matters only when
// the factor's cell is missing; on exit it holds the rounded level, which row() uses to look up
// nesting factors. The returned text goes in the table and stored is the number kept for plots and
// turning points. For a negative code, count is advanced once per covariate label, so the caller
// must keep it across the rows of a table.
Label flname(int32_t f, int32_t& level, const ReportArgs& a, int32_t statement, int32_t code, int32_t& count) {
  Label out;
  const int32_t fact = base_record(f).FACT();
  const int32_t column = column_of(fact);
  const LabelTables& t = a.labels;
  // 1. The traits factor: the name of the trait's response.
  if (fact >= 1 && fact <= facode::inter.cols() && facode::inter(1, fact) == kTraitKind) {
    const int32_t tr = nearest(cell(0));
    const int64_t w = istar8::kplusf + tr;
    const int32_t e = w >= 1 && w <= a.responses.size() ? a.responses(w) : 0;
    // When no response factor is found for the trait, its number is shown instead.
    out.text = cut(e >= 1 ? alphacommon::factor(e).view() : std::string_view(ffmt::I0(tr)), 48);
    out.stored = cell(0);
    level = tr;
    return out;
  }
  // A column outside 1..lbin is treated like a missing cell, so the level handed in is used.
  const double x = column >= 1 && column <= reord::lbin ? cell(column) : kv::kMissing;
  int32_t n = level;
  if (x == kv::kMissing) {
    // 2. A level decoded by the row loop (association): joined to the label
    // before it.
    out.joined = true;
  } else {
    n = nearest(x);
  }
  out.stored = n;
  const int32_t list = list_of(column);
  if (list > 0) {
    // 4. A level list.  A level outside the list is shown by its number.
    const int64_t m = sorted_level(list, n, t);
    const ListLabel l = list_label(list, m, t);
    if (!l.found) {
      out.text = ffmt::I0(n);
    } else if (l.integer) {
      out.text = l.text;
      // Replaces the level number by the integer label, read from the same slot first() + m as the
      // text, so a plot is drawn against the labelled values.
      out.stored = t.intlabels(kv::ListKey(reord::fllkey, list).first() + m);
    } else {
      // A label that reads as missing would look like an absent value in the table, so position 3
      // is shown as "Level_3".
      out.text = is_na(l.text) ? "Level_" + ffmt::I0(m) : l.text;
    }
  } else if (list == -1) {
    // 5. Pedigree identities.
    if (n >= 1 && (workin::nan <= 0 || n <= workin::nan) && t.identities.size() > 0) {
      int32_t len = 0;
      const std::string s = aipstr(t.identities, len, n, t.idcoding);
      out.text = std::string(s.substr(0, static_cast<size_t>(std::max(len, 0))));
      // Short identities are padded to lablength, while longer ones are left whole here and cut by
      // the code that places them in the line.
      if (static_cast<int32_t>(out.text.size()) < t.lablength) out.text.resize(static_cast<size_t>(t.lablength), ' ');
    } else {
      out.text = ffmt::I0(n);
    }
  } else {
    // 6. A covariate.
    double y = x;
    if (code < 0 && y != kv::kMissing) {
      ++count;
      FactorRecord s = block_record(statement, f);
      const int64_t d = static_cast<int64_t>(std::sqrt(static_cast<double>(std::max(s.LEVS(), 0))));
      const int64_t iu = s.ADDR() - d + count - 1, iv = s.ADDR() - 2 * d + count - 1;
      if (iu >= 1 && iv >= 1 && iu <= workdp::pvals.size()) {
        const double arg = y * workdp::pvals(iu) + workdp::pvals(iv);
        // The logarithm needs a positive argument; for zero or less the covariate value stays as
        // it was.
        if (arg > 0) y = workdp::poweroff - 0.5 * std::log(arg);
      }
      // The changed value is put back in the cell, so a later reader of this cell finds the value
      // that was printed.
      if (column >= 1 && column <= reord::lbin) cell(column) = y;
    }
    // A value within 0.00001 of its rounded level prints as a whole number; 2.5 rounds to 3,
    // differs by 0.5 and prints as 2.5000. A missing value prints the level that was passed in,
    // while stored keeps the missing code.
    if (y == kv::kMissing || std::fabs(y - n) < 1e-5)
      out.text = ffmt::I0(n);
    else
      out.text = ffmt::F(y, 12, 4) + ffmt::X(8);
    out.stored = y;
  }
  level = n;
  return out;
}

// Labels a factor held at one value. Unlike flname() it takes the value as an argument, because
// the preamble is written before the cell values are set for the table. The result is padded or
// cut to 30 characters.
std::string held_label(int32_t fact, double v, const ReportArgs& a) {
  const int32_t column = column_of(fact);
  const int32_t list = list_of(column);
  const int32_t n = nearest(v);
  std::string text;
  if (list > 0) {
    const int64_t m = sorted_level(list, n, a.labels);
    const ListLabel l = list_label(list, m, a.labels);
    if (l.found && !is_na(l.text)) {
      text = l.text;
    } else if (n > facode::flevel(fact)) {
      // A level above the factor's own count is named by its excess: with flevel 12, level 15
      // becomes "Factor_3". A missing-value label also reaches this test and, when within the
      // count, prints as a number.
      text = "Factor_" + ffmt::I0(n - facode::flevel(fact));
    } else {
      text = ffmt::I(n, 12) + ffmt::X(8);
    }
  } else if (list == -1) {
    int32_t len = 0;
    text = n >= 1 && a.labels.identities.size() > 0
               ? aipstr(a.labels.identities, len, n, a.labels.idcoding).substr(0, static_cast<size_t>(std::max(len, 0)))
               : ffmt::I0(n);
  } else {
    text = ffmt::I(n, 12) + ffmt::X(8);
  }
  return cut(text, 30);
}

namespace {

// The Evaluating element of a held factor: its label, or its value.
void xmleval(const std::string& name, const std::string& label) {
  aixml::xmla("Evaluating", "open");
  aixml::xmla("Factor", name);
  aixml::xmla("Value", label);
  aixml::xmla("Evaluating", "close");
}
void xmleval(const std::string& name, double v) {
  aixml::xmla("Evaluating", "open");
  aixml::xmla("Factor", name);
  aixml::xmlr("Value", v, false);
  aixml::xmla("Evaluating", "close");
}

// The report of one call.
class Report {
 public:
  explicit Report(ReportArgs& a) : a_(a) {}
  void run();

 private:
  // Output.
  void pvs(std::string_view s) const { units::write_line(workin::pvslu, s); }
  char sep() const { return gflag_[1]; }
  std::string s1() const { return std::string(1, sep()); }
  // Only the separated forms 1 to 3 are packed, and on a copy. Any other form keeps its blanks,
  // which hold the columns in line.
  std::string packed(const std::string& text) const {
    if (workin::pvsform < 1 || workin::pvsform > 3) return text;
    std::string t = text;
    gpack(t, static_cast<int32_t>(t.size()), gflag_);
    return t;
  }
  // Every format is 15 characters wide, so value and error columns line up whatever the request.
  // Ten or more decimals choose the G format, 0 to 9 give that many decimals, and a negative
  // setting means four.
  std::string number(double v) const {
    const int32_t d = st_.decimals();
    if (d >= 10) return ffmt::G(v, 15, 8);
    if (d >= 0) return ffmt::F(v, 15, d);
    return ffmt::F(v, 15, 4);
  }

  // Steps of a statement.
  bool statement(int32_t k);
  void separator(int32_t k);
  void heading_tail();
  void preamble();
  void weight_block(const std::string& name, int64_t at, int32_t m, bool trait, bool associated);
  void write_list(const std::string& head, const std::string& list, const char* xml);
  void margins();
  void margin_table(int32_t f, const TableMargins& m, int32_t from, int32_t n);
  void heading();
  bool rows();
  bool row(int32_t t);
  void xmlprow(int32_t cellno, const std::vector<std::string>& ids, double value, double se, const std::string& code,
               bool bt, double rt, double rtse);
  void pvs_row(std::vector<std::string> labels, const std::string& line, double value, double se,
               const std::string& code, bool bt, double rt, double rtse) const;
  void variance_outputs();
  bool overall_sed();
  void closing_notes();

  // The codes in pcode take two integers per prediction, which is why other tests compare 2 * p
  // with its size. The sign of first() carries the status: positive estimable, zero empty,
  // negative aliased.
  int32_t first(int32_t p) const { return pc_first(a_.pcode, p); }
  int32_t base(int32_t p) const { return pc_base(a_.pcode, p); }
  double variance(int32_t p) const {
    // With a nonzero first code the variance sits p places after the base; with zero the base is
    // itself the place. A place outside the profile gives a variance of 0.
    const int64_t at = first(p) != 0 ? int64_t{base(p)} + p : base(p);
    return at >= 1 && at <= a_.profile.size() ? a_.profile(at) : 0.0;
  }
  bool associated(int32_t f) const;
  int32_t assoc_place(int32_t f, int32_t& group_start) const;

  ReportArgs& a_;
  Separator gflag_;
  // Mutable so that the const number() can read the decimals through it.
  mutable Statement st_{1};
  int32_t k_ = 0;
  // Above 1 means a back-transformed pair is printed, 1 means none, and a negative value makes
  // flname() transform the covariate and rows() store the table.
  int32_t code_ = 1;  // back-transformation code of the table
  std::string tail_;
  // Counts omitted rows as well, and also the extra prediction behind the overall SED.
  int32_t counter_ = 0;     // running prediction counter
  int32_t p0_ = 0;          // the counter before the table
  bool stop_ = false;       // the report stops (label check still runs)
  // Preamble state.
  std::vector<int32_t> columns_;  // base records of the label columns
  // Rows written per cell of the classify factors, one for each reported trait.
  int32_t T_ = 1;
  int32_t trait_record_ = 0;
  // The sum the weights of an associated factor should reach, 1 unless preamble() has met an
  // associated classify factor.
  double expected_ = 1.0;
  int32_t expected_factor_ = 0;
  // Rows.
  bool margin_ok_ = false;
  bool n_used_ = false;
  int32_t negatives_ = 0;
  int32_t printed_ = 0;
  // Sum of the signed variances of the printed rows, the first term of the overall SED.
  double vsum_ = 0.0;
  bool storing_ = false;
  int32_t stored_ = 0;
  int32_t labels_count_ = 0;
  // Tells overall_sed() whether a Prow element is waiting to be closed. It stays false when no XML
  // is written.
  bool prow_open_ = false;
};

// The association list is taken from statement 1, whichever statement is being reported. Its first
// word packs two group sizes as tens and units: 21 means two factors and then one, so the next
// three words are compared with f.
bool Report::associated(int32_t f) const {
  const int32_t at = Statement(1).assoc();
  if (at <= 0 || at > workin::ivals.size()) return false;
  const int32_t code = workin::ivals(at);
  const int32_t n = code / 10 + code % 10;
  for (int32_t i = 1; i <= n && at + i <= workin::ivals.size(); ++i)
    if (workin::ivals(at + i) == f) return true;
  return false;
}

// The place (from 1) of base record f in its group of the association
// block handed back by the design, 0 when it is not listed; group_start the
// block slot of the group's first factor.
int32_t Report::assoc_place(int32_t f, int32_t& group_start) const {
  // Without a block beyond the first neq places, or with fewer than 27 entries, there is no
  // association to look up. Entry 2 and entry 3 are the group sizes, and entries 4 to 11 list at
  // most eight factors.
  if (a_.assoc_length <= workin::neq || a_.assoc.size() < 27) return 0;
  const int64_t n1 = a_.assoc(2), n2 = a_.assoc(3);
  for (int32_t i = 1; i <= n1 + n2 && i <= 8; ++i) {
    if (a_.assoc(3 + i) != f) continue;
    if (i <= n1) {
      group_start = 1;
      return i;
    }
    // With groups of 2 and 3, the fourth listed factor gives group_start 3 and place 2.
    // group_start is left untouched when the result is 0.
    group_start = static_cast<int32_t>(n1) + 1;
    return i - static_cast<int32_t>(n1);
  }
  return 0;
}

void Report::run() {
  // 1. The abort marker of the absorption.
  if (a_.pcode.size() >= 1 && a_.pcode(1) == kAbortMarker) {
    const std::string s = " Prediction aborted: Insufficient space for absorption";
    units::write_line(units::kListing, s);
    units::write_line(workin::dvmdlu, s);
    return;
  }
  // 2. The separator of the form.
  switch (workin::pvsform) {
    case 1: gflag_ = "\t   "; break;
    case 2: gflag_ = ",   "; break;
    // An ampersand between fields and a double backslash to end the row are the LaTeX table
    // conventions; forms 1 and 2 use a tab and a comma.
    case 3: gflag_ = "& \\\\"; break;
    default: gflag_ = "    "; break;
  }
  // 3. Opening notes.
  pvs(" The predictions are obtained by averaging across the hypertable");
  pvs(std::string(8, ' ') + "calculated from model terms constructed solely from factors");
  pvs(std::string(8, ' ') + "in the averaging and classify sets.");
  pvs(" Use !AVERAGE to move ignored factors into the averaging set.");
  if (Statement(1).assoc() > 0) {
    pvs(" Associated factors are all included unless model terms");
    pvs(std::string(8, ' ') + "involving them are explicitly IGNOREd.");
  }
  // 4. The statements.
  for (int32_t k = 1; k <= workin::npred && !stop_; ++k) {
    if (Statement(k).status() < 0) continue;
    // The returned flag is not used. Only a failure in rows() sets stop_ and ends the loop; a
    // table that merely lost its SED lets the next statement go on.
    statement(k);
  }
  // End of the report.
  if (aixml::tags.index(";PredictTable") > 0) aixml::xmla("PredictTable", "close");
  // Each table should use up one number per row plus, without !FITMARGIN or variance output, one
  // for the overall SED. A plain table of 6 rows thus advances counter_ by 7.
  if (counter_ != workin::npvals) {
    pvs(" Warning: The labels for predictions are erroneous");
    pvs(std::string(12, ' ') + "because there were more or less than expected." + ffmt::I(counter_, 5) +
        ffmt::I(workin::npvals, 5));
  }
  // The listing unit is shared with other output, so the unit is closed only when its number lies
  // above it.
  if (workin::pvslu > units::kListing) units::close(workin::pvslu);
}

bool Report::statement(int32_t k) {
  k_ = k;
  st_ = Statement(k);
  // Must be taken before rows() runs, since variance_outputs() finds the size of the table as
  // counter_ - p0_.
  p0_ = counter_;
  separator(k);
  aixml::xmla("PredictTable", "reopen");
  prow_open_ = false;
  aixml::xmli("Table", k);
  aixml::xmla("Preamble", "open");
  // 3. Row format (rebuilt from field 1 by number()).
  workin::parla = st_.parallel();
  // 4. Heading tail.
  heading_tail();
  // 5. One trait: its response.
  if (facode::ntrt == 1) {
    const int64_t w = istar8::kplusf + 1;
    const int32_t e = w >= 1 && w <= a_.responses.size() ? a_.responses(w) : 0;
    pvs(" Predicted values of" + s1() + name_of(e));
    aixml::xmla("TraitName", name_of(e));
  }
  // 6. The association list.
  if (const int32_t at = Statement(1).assoc(); at > 0 && at <= workin::ivals.size()) {
    const int32_t code = workin::ivals(at);
    const int32_t n1 = code / 10, n = n1 + code % 10;
    std::string text;
    for (int32_t i = 1; i <= n && at + i <= workin::ivals.size(); ++i) {
      const int32_t r = workin::ivals(at + i);
      text += s1() + (r >= 1 && r <= workin::nfinmd ? name_of(base_record(r).FACT()) : std::string());
      // A semicolon marks the end of the first group, and only if a second one follows. Code 21
      // thus prints two names, the semicolon and the third name.
      if (i == n1 && n1 < n) text += s1() + "; ";
    }
    pvs(" Associated factors: " + text);
    aixml::xmla("Comment", "Associated:" + text);
  }
  // 7. The preamble.
  preamble();
  aixml::xmla("Preamble", "close");
  // 8. Margins.
  margin_ok_ = false;
  // The margins have to be fitted before rows(): they take the table's cells from counter_, which
  // still points just before the first one, and they decide whether rows get code N.
  if (st_.fitmargin() > 0) margins();
  // 9. Turning points start at the statement's own slot.
  if (st_.turning() > 0 && st_.turning() <= 26) {
    facode::numturnpt = st_.turning() - 1;
    facode::turnpt(1, st_.turning()) = kv::kMissing;
  }
  // 10. Heading.
  heading();
  // 11. Rows.
  if (!rows()) return false;
  // 12. Plot.
  if (st_.plot() != 0 && worklg::resan && stored_ > 1) {
    PlotRequest r;
    // Has to agree with the row width used in row(): value, standard error, then one column per
    // classify factor. A table by two factors therefore has 4 columns.
    r.columns = static_cast<int32_t>(columns_.size()) + 2;
    r.nrows = stored_;
    r.rows = a_.work.sub(1, int64_t{r.columns} * stored_);
    r.statement = k;
    r.debug = facode::debug;
    r.plotop = std::span<const int32_t>(&plot_option(k, 1), kPlotWords);
    r.nycol = a_.nycol;
    r.labels = a_.labels.alpha;
    r.x = a_.x;
    r.xi = a_.xi;
    r.words = a_.available;
    zkvprt_hook(r);
  }
  // 13. Turning points.
  if (stored_ >= 3 && columns_.size() == 1 && (st_.turning() > 0 || code_ < 0)) {
    int32_t f3 = st_.turning();
    const std::string name = name_of(base_record(columns_[0]).FACT());
    mmaptp(a_.work.sub(1, 3 * int64_t{stored_}), stored_, f3, name, workin::pvslu);
    st_.turning() = f3;
  }
  // 14. Standard errors of difference.
  if (printed_ < 2) {
    pvs(" SED: Overall Standard Error of Difference not available");
    // No difference can be formed from fewer than two rows, but the design still holds the extra
    // prediction for the overall SED. Counting it here keeps the next table's numbers in step.
    if (st_.fitmargin() + st_.sedvpv() == 0) ++counter_;
  } else if (st_.fitmargin() + st_.sedvpv() != 0) {
    variance_outputs();
  } else if (!overall_sed()) {
    return false;
  }
  // 15 - 16.
  closing_notes();
  return true;
}

// Within a cycle the cycle text joins the statement number and one dash group on either side is
// dropped, two in place of three.
void Report::separator(int32_t k) {
  const std::string dash = " ---- ----";
  pvs("");
  if (facode::ncycle < 1) {
    pvs(dash + dash + dash + s1() + ffmt::I(k, 4) + s1() + dash + dash + dash);
  } else {
    pvs(dash + dash + s1() + ffmt::I(k, 4) + s1() + std::string(alphacommon::cyclestr.trimmed()) + s1() + dash +
        dash);
  }
}

void Report::heading_tail() {
  int32_t c = st_.transform();
  const std::string two(gflag_.sub(1, 2));
  // These codes have a back-transformation, so the heading gains two columns, matching the pair
  // that row() appends when code_ is above 1. Any other code of zero or more is treated as 1.
  if ((c >= 2 && c <= 7) || c == 11) {
    tail_ = std::string(retran_label(c)) + "_value" + two + "Stand_Error" + s1() + "Ecode" + s1() +
            "Retransformed_value" + two + "approx_SE";
    if (c == 11) pvs(power_heading(sep(), workdp::poweroff, workdp::powerexp));
  } else {
    if (c < 0) {
      const int64_t m = -int64_t{c};
      // A negative code -m picks the offset numbered m, so -2 loads offsets(2). flname() reads
      // workdp::poweroff while labelling, so it must be set before the rows.
      if (m <= a_.offsets.size()) workdp::poweroff = a_.offsets(m);
    }
    tail_ = "Predicted_Value" + s1() + "Standard_Error" + s1() + "Ecode";
    code_ = c < 0 ? c : 1;
    return;
  }
  code_ = c;
}

// Prints m weights starting at pvals(at), then checks their sum. A trait has its weights written
// to XML one by one, another factor only its name. Weights outside pvals count as 0.
void Report::weight_block(const std::string& name, int64_t at, int32_t m, bool trait, bool assoc) {
  pvs(" " + cut(name, 20) + s1() + "levels are weighted with weights ");
  double sum = 0.0;
  std::string line;
  for (int32_t i = 0; i < m; ++i) {
    const double w = at + i >= 1 && at + i <= workdp::pvals.size() ? workdp::pvals(at + i) : 0.0;
    sum += w;
    line += ffmt::F(w, 9, 3) + s1();
    // Eight weights go on a line and the last line takes the rest: ten weights print as eight and
    // two.
    if ((i + 1) % 8 == 0 || i + 1 == m) {
      pvs(line);
      line.clear();
    }
  }
  if (trait) aixml::xmla("Pweights", "open");
  else aixml::xmla("Weighted", name);
  if (trait) {
    aixml::xmla("Factor", name);
    for (int32_t i = 0; i < m; ++i)
      aixml::xmlr("Weight", at + i <= workdp::pvals.size() ? workdp::pvals(at + i) : 0.0, false);
    aixml::xmla("Pweights", "close");
  }
  // The comparison is made in single precision, so a sum that is off by 0.01 and a tiny rounding
  // error still passes.
  if (static_cast<float>(std::fabs(sum - 1.0)) <= 0.01f) return;
  if (!assoc || trait) {
    pvs(" Notice: The weights do not sum to 1 but to" + s1() + ffmt::G(sum, 12, 4));
  } else {
    std::string l = " These weights should sum to 1 for each level of " + s1() + name_of(expected_factor_);
    // Weights of an associated factor sum to 1 within each level of the classify factor, so over 3
    // levels the total should be 3. The sums are printed only when the total misses that as well.
    if (static_cast<float>(std::fabs(sum - expected_)) > 0.01f)
      l += " but they sum to" + s1() + ffmt::F(sum, 10, 3) + s1() + ", not " + s1() + ffmt::F(expected_, 10, 3);
    pvs(l);
  }
}

// A list line: one line below 40 characters, else broken after the first
// blank at or after character 30.
void Report::write_list(const std::string& head, const std::string& list, const char* xml) {
  const std::string l(kv::rtrim(list));
  size_t brk = std::string::npos;
  // Position 29 counts from 0, so the search starts at character 30. When no blank follows, the
  // list stays on one line however long it is.
  if (l.size() >= 40) brk = l.find(' ', 29);
  if (brk == std::string::npos) {
    pvs(head + l);
    if (xml) aixml::xmla(xml, l);
    return;
  }
  pvs(head + l.substr(0, brk + 1));
  pvs(" " + l.substr(brk + 1));
  if (xml) aixml::xmla(xml, l.substr(0, brk + 1));
}

// Goes through the factors in sorted order and reports how each entered. Along the way it fills
// columns_, T_ and the expected weight sum, and sets kCounterField to 0 for classify factors other
// than the trait and to -1 for the rest. It must therefore run before the heading and the cell
// walk in rows().
void Report::preamble() {
  const int32_t k = k_;
  std::string avg, ign, pres, assoc;
  columns_.clear();
  // Every trait of the model has its rows unless the statement lists the
  // traits (then the listed ones) or averages them (then one); the design
  // numbers its predictions the same way, the trait fastest.
  T_ = std::max(facode::ntrt, 1);
  trait_record_ = 0;
  expected_ = 1.0;
  expected_factor_ = 0;
  auto entry = [this](const std::string& name) { return s1() + name.substr(0, std::min<size_t>(name.size(), 36)); };
  auto mean_of = [](int32_t column) {
    // The summary holds four numbers per column and the second is used: column 3 reads entry 10. A
    // column outside the summary gives 0.
    const int64_t at = 4 * int64_t{column - 1} + 2;
    return column >= 1 && at <= smllcm::gcvlabequivsummry.size() ? smllcm::gcvlabequivsummry(at) : 0.0;
  };
  for (int32_t j = 1; j <= workin::nfinmd; ++j) {
    // SORT gives the record that comes j-th, so names and label columns follow the requested order
    // and not the order of the records.
    const int32_t f = block_record(k, j).SORT();
    if (f < 1 || f > workin::nfinmd) continue;
    FactorRecord B = base_record(f), S = block_record(k, f);
    const int32_t fact = B.FACT();
    const std::string name = name_of(fact);
    const bool asc = associated(f);
    // An address of 0 in the base record marks the traits factor, which is stepped by the loop
    // over T_ in rows() and not by the cell walk.
    const bool trait = B.ADDR() == 0;
    if (trait) trait_record_ = f;
    // A zero FACT in the statement's record means the factor is outside the classify set:
    // averaged, weighted, ignored or held at its mean.
    if (S.FACT() == 0) {
      if (trait) {
        if (S.NWTS() < 1 && S.AWTS() < 1) {
          // With neither weights nor averaging every trait keeps its rows. A single trait needs no
          // label column because the title already names it.
          if (T_ != 1) columns_.push_back(f);
        } else if (S.NWTS() < 1) {
          T_ = 1;
          if (asc) assoc += entry(name);
          else if (st_.rule() == 1) avg += entry(name);
          else ign += entry(name);
        } else {
          // Weighting combines the traits into one prediction per cell, so one row remains.
          T_ = 1;
          weight_block(name, S.AWTS(), S.NWTS(), true, asc);
        }
        S.field(kCounterField) = -1;
        continue;
      }
      S.field(kCounterField) = -1;
      if (S.AWTS() < 0) {
        pres += entry(name);
      } else if (S.AWTS() > 0 && S.NWTS() == 0) {
        // A factor with fewer than two levels is a covariate here: there are no levels to average
        // over, so it is evaluated at its mean.
        if (facode::nlev(fact) < 2) {
          if (asc) assoc += entry(name);
          else avg += entry(name);
        } else {
          pvs(" " + cut(name, 20) + " is in averaging set, evaluated at covariate means");
          aixml::xmla("Averaging", name);
        }
      } else if (S.AWTS() > 0) {
        double total = 0.0;
        for (int32_t i = 0; i < S.NWTS(); ++i)
          if (S.AWTS() + i <= workdp::pvals.size()) total += std::fabs(workdp::pvals(S.AWTS() + i));
        if (total == 0.0)
          pvs(" " + cut(name, 20) + s1() + " terms have weights of ZERO");
        else
          weight_block(name, S.AWTS(), S.NWTS(), false, asc);
      } else {
        // The statement says nothing about this factor, so the base record decides: predicted at
        // the mean, averaged, ignored, or ignored only in random terms. The tests run from the
        // most specific pattern to the general one, so their order matters.
        const double mean = mean_of(B.ADDR());
        if (B.AWTS() == 0 && B.NWTS() == 0) {
          pvs(" Model terms involving " + s1() + name + s1() + " are predicted at the average:" + s1() +
              ffmt::F(mean, 12, 4));
          aixml::xmla("Averaging", "open");
          aixml::xmla("Factor", name);
          aixml::xmlr("Value", mean, false);
          aixml::xmla("Averaging", "close");
        } else if (B.AWTS() != 0 && B.NWTS() == 0) {
          if (!asc) avg += entry(name);
        } else if (B.AWTS() == 0 && B.LEVS() == 0 && B.field(6) == 0) {
          if (facode::nlev(fact) > 1) {
            pvs(" Model terms involving " + s1() + name + s1() + " are ignored unless explicitly included.");
            aixml::xmla("Ignoring", name);
          } else if (!asc) {
            ign += entry(name);
          }
        } else if (B.AWTS() == 0) {
          pvs(" Model terms involving " + s1() + name + s1() + " are ignored if random");
          pvs(std::string(20, ' ') + " and otherwise evaluated at" + s1() + ffmt::F(mean, 12, 4));
          aixml::xmla("IgnoreIfRandom", "open");
          aixml::xmla("Factor", name);
          aixml::xmlr("Value", mean, false);
          aixml::xmla("IgnoreIfRandom", "close");
        } else {
          if (asc) assoc += entry(name);
          else if (st_.rule() == 1) avg += entry(name);
          else ign += entry(name);
        }
      }
      continue;
    }
    // In the classify set.
    if (S.LEVS() == 1) {
      S.field(kCounterField) = 0;
      const double v = S.ADDR() >= 1 && S.ADDR() <= workdp::pvals.size() ? workdp::pvals(S.ADDR()) : 0.0;
      if (trait) {
        // Trait numbers start at 1, so a value that rounds to less is taken as the first trait.
        const int32_t tr = std::max(nearest(v), 1);
        T_ = 1;
        S.field(kCounterField) = -1;
        if (facode::ntrt != 1) {
          const int64_t w = istar8::kplusf + tr;
          const std::string rn = w >= 1 && w <= a_.responses.size() ? name_of(a_.responses(w)) : std::string();
          pvs(" Predicted values of" + s1() + rn);
          aixml::xmla("Trait", rn);
        }
      } else if (facode::flevel(fact) > 1 && facode::nlev(fact) == 1 &&
                 std::llround(std::nearbyint(v) * 1000.0) == std::llround(1000.0 * v)) {
        const std::string label = held_label(fact, v, a_);
        pvs(" " + name + s1() + "is evaluated at" + s1() + std::string(kv::trim(label)));
        xmleval(name, label);
      } else {
        xmleval(name, v);
        pvs(" " + name + s1() + "is evaluated at" + s1() + ffmt::F(v, 12, 4));
      }
    } else if (S.LEVS() > 1) {
      columns_.push_back(f);
      if (trait) {
        S.field(kCounterField) = -1;
        // Only the listed traits get rows; row() looks up which trait the t-th one is.
        T_ = S.LEVS();
      } else {
        S.field(kCounterField) = 0;
        if (asc) {
          // Each level of this factor brings its own set of weights summing to 1, so the total to
          // expect is its number of levels.
          expected_ = S.LEVS();
          expected_factor_ = fact;
        }
      }
    }
    if (facode::debug && S.LEVS() > 1)
      units::write_line(workin::dvmdlu, " " + name + ffmt::I(list_of(column_of(fact)), 6));
  }
  // The lists.
  if (!assoc.empty()) write_list(" Associated averaging via:  ", assoc, nullptr);
  if (kv::rtrim(assoc).size() >= 40) {
    const std::string l(kv::rtrim(assoc));
    const size_t b = l.find(' ', 29);
    aixml::xmla("AssociateAverageAt", b == std::string::npos ? l : l.substr(0, b + 1));
  }
  if (!avg.empty()) {
    // The plain heading would be ambiguous when PRESENT or associated averaging is also in use, so
    // the set is then called SIMPLE.
    const std::string head =
        !pres.empty() || !assoc.empty() ? " The SIMPLE averaging set:" : " The averaging set:  ";
    write_list(std::string(kv::rtrim(head)) + " ", avg, nullptr);
    aixml::xmla("SimpleAveraging", "  " + avg);
  }
  if (!pres.empty()) {
    write_list(" The PRESENT averaging set:", pres, nullptr);
    aixml::xmla("PresentAveraging", pres);
  }
  if (!ign.empty()) {
    write_list(" The ignored set:", ign, nullptr);
    aixml::xmla("Ignoring", ign);
  }
  // PRESENT weights.
  if (st_.prwts() > 0) {
    pvs(" User supplied PRESENT weights are:");
    const int64_t at = st_.prwts();
    // The count of the weights is stored in the place just before them, which needs a start of at
    // least 2. With a start of 21, pvals(20) holding 12 prints lines of ten and two weights.
    const int32_t m = at >= 2 ? static_cast<int32_t>(workdp::pvals(at - 1)) : 0;
    std::string line;
    for (int32_t i = 0; i < m; ++i) {
      line += ffmt::F(at + i <= workdp::pvals.size() ? workdp::pvals(at + i) : 0.0, 8, 4) + s1();
      if ((i + 1) % 10 == 0 || i + 1 == m) {
        pvs(line);
        line.clear();
      }
    }
  }
  // Empty and non-estimable cells.
  int32_t empty = 0, aliased = 0;
  // Looks ahead over this table's predictions, from the one after counter_ up to st_.debug().
  // counter_ is not moved, so the rows still begin at the same number.
  for (int32_t p = counter_ + 1; p <= st_.debug() && 2 * int64_t{p} <= a_.pcode.size(); ++p) {
    if (first(p) == 0) ++empty;
    if (first(p) < 0) ++aliased;
  }
  if (empty > 0) {
    pvs(" Warning:" + s1() + ffmt::I(empty, 6) + s1() + " non-estimable [empty] cell(s) may be omitted from the table.");
    aixml::xmli("EmptyCells", empty);
  }
  if (aliased > 0) {
    aixml::xmli("AliasedCells", aliased);
    pvs(" Warning:" + s1() + ffmt::I(aliased, 6) + s1() +
        " non-estimable [aliased] cell(s) may be omitted from the table.");
    pvs(std::string(15, ' ') + " The Overall SED statistic includes non-estimable predictions.");
  }
  // The model terms.
  if (st_.ignore() > 0) {
    const int32_t at = st_.ignore();
    // The statement's block has one code per model term: -1 ignored, 1 included, 0 left to the
    // term's marker and kind. A place outside ivals reads as 0.
    auto code = [at](int32_t t) {
      const int64_t w = int64_t{at} + t - 1;
      return w >= 1 && w <= workin::ivals.size() ? workin::ivals(w) : 0;
    };
    int32_t ignored = 0;
    for (int32_t t = 1; t <= workin::nfactp; ++t)
      if (code(t) == -1) ++ignored;
    for (int32_t t = 1; t <= workin::nfactp; ++t) {
      const int32_t sm = t <= a_.submodels.size() ? a_.submodels(t) : 0;
      // Terms that belong to another submodel are passed over; a number below 1 means the term is
      // in all of them.
      if (!(sm < 1 || sm == workin::submod)) continue;
      const int32_t e = workin::neword(t);
      const std::string name = name_of(e);
      const std::string lead = cut("  Model term " + s1() + name, 32);
      const int32_t c = code(t);
      // Ignored terms are listed only while they are fewer than half: 4 of 10 are named, 5 of 10
      // are not, and the included terms then tell the reader enough.
      if (c == -1 && 2 * ignored < workin::nfactp) {
        pvs(lead + " is ignored in this prediction");
        aixml::xmla("IgnoringTerm", name);
      } else if (c == 1 || (c == 0 && !(t <= a_.markers.size() && a_.markers(t) != 0) &&
                            !(e >= 1 && facode::inter(1, e) == kSkipKind))) {
        pvs(lead + " is included in this prediction");
        aixml::xmla("IncludingTerm", name);
      }
    }
  }
}

// Fits and prints the two one-way margins of a two-way table. Any early return leaves margin_ok_
// false, so rows without an estimable prediction keep their star or are left out.
void Report::margins() {
  // The two classify factors with more than one level, in table order.
  std::vector<int32_t> cls;
  for (int32_t j = 1; j <= workin::nfinmd; ++j) {
    const int32_t f = block_record(k_, j).SORT();
    if (f < 1 || f > workin::nfinmd) continue;
    FactorRecord S = block_record(k_, f);
    if (S.FACT() == 0) continue;
    if (cls.size() >= 2 && S.LEVS() >= 1) {
      pvs(" !FITMARGIN qualifer not available for 3-way interactions");
      return;
    }
    if (S.LEVS() > 1) cls.push_back(f);
  }
  if (cls.size() != 2) return;
  // Rows for every trait under two classify factors make a three-way table.
  if (T_ > 1 && cls[0] != trait_record_ && cls[1] != trait_record_) {
    pvs(" !FITMARGIN qualifer not available for 3-way interactions");
    return;
  }
  const int32_t n1 = block_record(k_, cls[0]).LEVS(), n2 = block_record(k_, cls[1]).LEVS();
  // The second factor varies fastest in the table: r = n2, c = n1.
  TableMargins m;
  // counter_ is passed as the number before the table's first cell. The result lists the n2
  // margins of the second factor and then the n1 of the first: with n1 = 3 and n2 = 4, entries 0
  // to 3 and 4 to 6.
  const int32_t status = zkvprz(a_.pvec, a_.profile, a_.pcode, n2, n1, counter_, a_.margin_limit, m);
  if (status != 0) {
    pvs(" Attempt to fit margins failed with code" + s1() + ffmt::I(status, 4));
    return;
  }
  margin_ok_ = true;
  aixml::xmla("Margin", "open");
  margin_table(cls[1], m, 0, n2);
  pvs(" SED: Overall Standard Error of Difference not available");
  aixml::xmla("Margin", "reopen");
  margin_table(cls[0], m, n2, n1);
  pvs(" SED: Overall Standard Error of Difference not available");
  aixml::xmla("Margin", "close");
  // xmlprow() raised the flag for the margin rows. It is cleared so that overall_sed() closes only
  // a row of the table itself.
  prow_open_ = false;
}

// The margins of one factor (statement record f), entries from + 1 ..
// from + n of m: its heading and one row per level.
void Report::margin_table(int32_t f, const TableMargins& m, int32_t from, int32_t n) {
  const std::string name = name_of(base_record(f).FACT());
  aixml::xmla("ClassifyMargin", name);
  const size_t w = static_cast<size_t>(std::max(facode::lablength, 1));
  std::string head;
  put(head, 0, name, std::max(w, name.size()));
  put(head, std::max(w, name.size() + 1), tail_, tail_.size());
  pvs("");
  pvs(" " + std::string(kv::rtrim(packed(head))));
  // The level label comes from the factor's value in the cell record; the
  // cell record is reset before the table's rows.
  FactorRecord S = block_record(k_, f);
  const int32_t column = column_of(base_record(f).FACT());
  for (int32_t i = 1; i <= n; ++i) {
    const size_t e = static_cast<size_t>(from + i - 1);
    if (column >= 1 && column <= reord::lbin && S.ADDR() + i - 1 >= 1 && S.ADDR() + i - 1 <= workdp::pvals.size())
      cell(column) = workdp::pvals(S.ADDR() + i - 1);
    int32_t level = i, count = 0;
    const Label l = flname(f, level, a_, k_, code_, count);
    const double V = m.variance[e];
    const double s = std::sqrt(std::fabs(V));
    const std::string code = m.flag[e] == 1 ? " E  " : " N  ";
    double value = m.value[e];
    Retransformed r;
    const bool bt = code_ > 1;
    if (bt) {
      r = retran(code_, value, s, workdp::powerexp, workdp::poweroff);
      // When retran() reports nothing done, the fitted value is printed as it stands.
      if (r.done) value = r.eta;
    }
    std::string line;
    put(line, 0, l.text, w);
    std::string numbers = number(value) + number(s) + code;
    if (bt) numbers += number(r.mu) + number(std::fabs(r.a));
    put(line, w, numbers, numbers.size());
    xmlprow(from + i, {line.substr(0, w)}, value, s, code, bt, r.mu, std::fabs(r.a));
    pvs_row({std::string(kv::trim(l.text))}, line, value, s, code, bt, r.mu, std::fabs(r.a));
  }
  if (column >= 1 && column <= reord::lbin) cell(column) = kv::kMissing;
}

void Report::heading() {
  std::string line;
  const size_t w = static_cast<size_t>(std::max(facode::lablength, 1));
  size_t end = 0;
  aixml::xmla("ClassifySet", "open");
  for (size_t i = 0; i < columns_.size(); ++i) {
    const std::string name = name_of(base_record(columns_[i]).FACT());
    const std::string n37 = name.substr(0, std::min<size_t>(name.size(), 37));
    put(line, i * w, n37, std::max(w, n37.size()));
    // A name may be wider than its label column. With w = 8 and one name of 12 characters, end is
    // 13 and the tail starts there, so the name is not overwritten.
    end = std::max(end, i * w + n37.size() + 1);
    aixml::xmla("Variable_" + ffmt::I0(static_cast<int64_t>(i + 1)), name);
  }
  aixml::xmla("ClassifySet", "close");
  const size_t at = std::max(columns_.size() * w, end);
  put(line, at, tail_, tail_.size());
  line = packed(line);
  pvs("");
  pvs(" " + std::string(kv::rtrim(line)));
}

bool Report::rows() {
  // The cell values start missing for the table.
  for (int32_t s = 0; s <= reord::lbin && s + 1 <= smllcm::dvec.size(); ++s) cell(s) = kv::kMissing;
  n_used_ = false;
  negatives_ = 0;
  printed_ = 0;
  vsum_ = 0.0;
  stored_ = 0;
  labels_count_ = 0;
  // Rows are kept only if a plot, a turning point or a negative code will read them.
  storing_ = (st_.plot() != 0 && worklg::resan) || st_.turning() > 0 || code_ < 0;
  CellWalk w;
  w.statement = k_;
  w.pvals = workdp::pvals.view();
  w.lead = st_.parallel();
  w.nfactors = workin::nfinmd;
  w.pdata = smllcm::dvec.view();
  for (;;) {
    if (zkvprm0(w)) {
      stop_ = true;
      return false;
    }
    // The walk signals its end together with the last cell, which still has rows to print, so the
    // loop is left only after the traits.
    const bool last = w.done == -1;
    for (int32_t t = 1; t <= T_; ++t)
      if (!row(t)) {
        stop_ = true;
        return false;
      }
    if (last) break;
  }
  return true;
}

// Writes the line for one trait of the current cell. It returns false only when the prediction
// number runs past the results; a row that is left out still returns true, so the table goes on.
bool Report::row(int32_t t) {
  // 2. The trait and the labels.
  if (trait_record_ > 0 && block_record(k_, trait_record_).FACT() != 0 && block_record(k_, trait_record_).LEVS() >= 1) {
    FactorRecord s = block_record(k_, trait_record_);
    const int32_t i = std::min(t, s.LEVS());
    // For listed traits the number comes from the list: with traits 3 and 1 requested, t = 1 puts
    // 3 in slot 0. Otherwise t is the trait number itself.
    cell(0) = workdp::pvals(s.ADDR() + i - 1);
  } else {
    cell(0) = t;
  }
  const size_t w = static_cast<size_t>(std::max(facode::lablength, 1));
  std::string line;
  size_t col = 0;
  std::vector<std::pair<size_t, size_t>> spans;  // label columns in the line
  // Only the classify factors' own labels are stored here. Joined labels add text but no number,
  // so the row keeps the width the plot expects.
  std::vector<double> values;
  auto write_label = [&](const Label& l) {
    // A joined label moves back over the trailing blanks, adds a semicolon and follows directly,
    // as in "Plot_12;Block_1". The last span is widened, so the whole chain counts as one
    // identifier.
    if (l.joined && col > 0) {
      while (col > 0 && col - 1 < line.size() && line[col - 1] == ' ') --col;
      put(line, col, ";", 1);
      ++col;
      put(line, col, l.text, w);
      col += w;
      if (!spans.empty()) spans.back().second = col;
      return;
    }
    put(line, col, l.text, w);
    spans.push_back({col, col + w});
    col += w;
    values.push_back(l.stored);
  };
  for (const int32_t f : columns_) {
    int32_t level = 0;
    write_label(flname(f, level, a_, k_, code_, labels_count_));
    // Association: the labels of the factors the labelled one is nested in.
    int32_t g0 = 0;
    const int32_t p = assoc_place(f, g0);
    // Place 1 is the outermost factor of its group and has nothing above it to show.
    if (p > 1) {
      const int32_t slot = g0 + p - 1;  // 1-based slot in the lists of 8
      const int64_t e = int64_t{a_.assoc(3 + 8 + slot)} + level;
      // The entry for this level holds the levels of all enclosing factors packed in one number;
      // an index outside the block gives 0.
      int64_t c = 27 + e <= a_.assoc.size() && e >= 1 ? a_.assoc(27 + e) : 0;
      for (int32_t g = p - 1; g >= 1; --g) {
        const int32_t gs = g0 + g - 1;
        const int64_t levs = std::max<int64_t>(a_.assoc(3 + 16 + gs), 1);
        // Unpacks the enclosing levels, nearest factor first. With c = 7 and 4 levels, n is 6 % 4
        // + 1 = 3 and c becomes 6 / 4 = 1, which is then unpacked for the next factor out.
        int32_t n = static_cast<int32_t>((c - 1) % levs + 1);
        c = (c - 1) / levs;
        const int32_t rec = static_cast<int32_t>(a_.assoc(3 + gs));
        const int32_t column = column_of(base_record(rec).FACT());
        const double keep = column >= 1 && column <= reord::lbin ? cell(column) : 0.0;
        // A missing cell makes flname() use the unpacked level n instead of the cell's own value.
        // The old value is put back afterwards, as another column may need it.
        if (column >= 1 && column <= reord::lbin) cell(column) = kv::kMissing;
        Label l = flname(rec, n, a_, k_, code_, labels_count_);
        l.joined = true;
        write_label(l);
        if (column >= 1 && column <= reord::lbin) cell(column) = keep;
      }
    }
  }
  // 3. The prediction.
  const int32_t p = ++counter_;
  if (p > workin::npvals || 2 * int64_t{p} > a_.pcode.size() || p > a_.pvec.size()) return false;
  // 4. Code and variance.
  std::string code;
  const double V = variance(p);
  if (first(p) >= 1) {
    code = " E  ";
  } else if (margin_ok_) {
    code = " N  ";
    n_used_ = true;
  } else {
    code = " *  ";
    // Leaves after the count but before any sums or output, so an omitted row affects neither the
    // SED nor the stored rows.
    if (st_.aliased() >= 0) return true;
  }
  // 5. Signed standard error.
  double s = std::sqrt(std::fabs(V));
  if (V < 0) {
    // A variance of -4 prints a standard error of -2, which keeps the warning sign in the table,
    // while workdp::se holds 2 for the transformation.
    s = -s;
    ++negatives_;
  }
  workdp::se = std::fabs(s);
  vsum_ += V;
  ++printed_;
  // 6. The numbers.
  double value = a_.pvec(p);
  Retransformed r;
  if (code_ > 1) {
    r = retran(code_, value, workdp::se, workdp::powerexp, workdp::poweroff);
    if (r.done) value = r.eta;
  }
  const bool bt = code_ > 1;
  std::string numbers = number(value) + number(s) + code;
  if (bt) numbers += number(r.mu) + number(std::fabs(r.a));
  put(line, col, numbers, numbers.size());
  // 7. The stored row.
  if (storing_) {
    const int64_t ncol = static_cast<int64_t>(columns_.size()) + 2;
    const int64_t at = int64_t{stored_} * ncol;
    // A row that does not fit in the work space is printed but not stored, so the plot gets the
    // leading rows. With 3 columns the third row fills places 7 to 9.
    if (at + ncol <= a_.work.size()) {
      a_.work(at + 1) = bt ? r.mu : value;
      a_.work(at + 2) = bt ? std::fabs(r.a) : s;
      for (size_t i = 0; i < values.size() && static_cast<int64_t>(i) + 2 < ncol; ++i)
        a_.work(at + 3 + static_cast<int64_t>(i)) = values[i];
      ++stored_;
    }
  }
  // 8. XML and the line.
  std::vector<std::string> ids;
  // The identifiers are cut from the finished line, because a joined label changes the width of
  // its column after it was first placed.
  for (const auto& sp : spans) ids.push_back(line.substr(sp.first, sp.second - sp.first));
  xmlprow(p, ids, value, s, code, bt, r.mu, std::fabs(r.a));
  std::vector<std::string> labels;
  for (const auto& id : ids) labels.emplace_back(kv::trim(id));
  pvs_row(std::move(labels), line, value, s, code, bt, r.mu, std::fabs(r.a));
  return true;
}

// One Prow element: the cell, its label columns, the value and the signed
// standard error, the code, and the back-transformed pair.
void Report::xmlprow(int32_t cellno, const std::vector<std::string>& ids, double value, double se,
                     const std::string& code, bool bt, double rt, double rtse) {
  // Leaving before the flag is set means that without XML overall_sed() has no row to close.
  if (!aixml::xmlout) return;
  aixml::xmla("Prow", "reopen");
  prow_open_ = true;
  aixml::xmli("Cell", cellno);
  if (ids.size() == 1) {
    aixml::xmla("Identifier", ids[0]);
  } else {
    // Decimal suffixes: Identifier_10 follows Identifier_9.
    for (size_t i = 0; i < ids.size(); ++i) aixml::xmla("Identifier_" + ffmt::I0(static_cast<int64_t>(i + 1)), ids[i]);
  }
  aixml::xmlr("PredValue", value, false);
  aixml::xmlr("StndErr", se, false);
  aixml::xmla("EPcode", code);
  if (bt) {
    aixml::xmlr("RTValue", rt, false);
    aixml::xmlr("RTStndErr", rtse, false);
  }
}

// One row of the .pvs file: in a separated form, the trimmed labels, value,
// standard error, code and back-transformed pair; otherwise the line.
void Report::pvs_row(std::vector<std::string> labels, const std::string& line, double value, double se,
                     const std::string& code, bool bt, double rt, double rtse) const {
  if (workin::pvsform < 1 || workin::pvsform > 3) {
    pvs(" " + std::string(kv::rtrim(line)));
    return;
  }
  labels.emplace_back(kv::trim(number(value)));
  labels.emplace_back(kv::trim(number(se)));
  labels.emplace_back(kv::trim(code));
  if (bt) {
    labels.emplace_back(kv::trim(number(rt)));
    labels.emplace_back(kv::trim(number(rtse)));
  }
  pvs(" " + separated_line(labels, gflag_));
}

void Report::variance_outputs() {
  const int32_t n = counter_ - p0_;
  int32_t n1 = n, n2 = 1;
  std::vector<int32_t> cls;
  for (int32_t j = 1; j <= workin::nfinmd; ++j) {
    const int32_t f = block_record(k_, j).SORT();
    if (f >= 1 && f <= workin::nfinmd && block_record(k_, f).FACT() != 0 && block_record(k_, f).LEVS() > 1)
      cls.push_back(f);
  }
  if (st_.fitmargin() > 0 && cls.size() == 2) {
    n1 = std::max(block_record(k_, cls[0]).LEVS(), 1);
    // With !FITMARGIN on two factors the table is split by the first one's levels: 12 predictions
    // and 3 levels give n1 = 3 and n2 = 4. Otherwise the table is passed as one group of n.
    n2 = n / n1;
  }
  if (n1 < 1) n1 = 1;
  const int64_t need = int64_t{n} * (n + 3) / 2;
  if ((a_.available / n1) / n2 < n / 2) {
    pvs(" Notice: Insufficient workspace to invert Var(PredVals)");
    pvs(std::string(10, ' ') + "Have " + ffmt::I0(a_.available) + " Need " + ffmt::I0(need));
    return;
  }
  SedArgs s;
  s.pv = a_.pvec;
  s.profile = a_.profile;
  s.pcode = a_.pcode;
  s.sigma2 = workdp::sigma2;
  s.p0 = p0_;
  s.n1 = n1;
  s.n2 = n2;
  s.unit = workin::pvslu;
  s.wald = a_.wald;
  s.nfactd = workin::nfactd;
  s.nfactp = workin::nfactp;
  // The same test as in row(), so the differences leave out the rows that the table left out.
  s.omit = st_.aliased() >= 0;
  s.bits = st_.sedvpv();
  s.decimals = st_.decimals();
  s.contrasts = st_.contrast();
  s.pvals = workdp::pvals.view();
  s.gflag = std::string(gflag_.view());
  for (size_t i = 0; i < 2 && i < cls.size(); ++i) {
    const int32_t fact = base_record(cls[i]).FACT();
    (i == 0 ? s.name1 : s.name2) = name_of(fact);
    s.levels[i] = facode::nlev(fact) != 0 ? facode::flevel(fact) : 0;
    // A term whose denominator df were not formed (0 in its row) has no
    // row: its critical values would be those of 0 df.
    if (a_.wald_count > 0 && facode::ntrt <= 2)
      for (int32_t q = 1; q <= workin::nfactd; ++q)
        if (workin::neword(q) == fact) {
          // Reads the fourth block of nfactp values in the Wald table: with nfactp = 5, term 2 is
          // at place 17. The search ends at the first term that matches the factor.
          const int64_t at = 3 * int64_t{workin::nfactp} + q;
          if (at <= a_.wald.size() && a_.wald(at) > 0.0) s.dendf[i] = q;
          break;
        }
  }
  s.screen_unit = workin::dvmdlu;
  zkvsed(s);
  workin::nsing = s.nsing;
}

bool Report::overall_sed() {
  const int32_t p = ++counter_;
  // The extra prediction after the rows must carry its own number, with either sign, in its code.
  // Anything else means the count has drifted, and the variance read below would belong to another
  // prediction.
  if (2 * int64_t{p} > a_.pcode.size() || std::abs(first(p)) != p) {
    // The extra prediction is not where it should be: this table is left
    // without its SED, and the elements it opened are closed.
    pvs(ffmt::list(2 * int64_t{p} <= a_.pcode.size() ? first(p) : 0) + ffmt::list(p) +
        " Out of Kilter - Abort predict");
    if (prow_open_) aixml::xmla("Prow", "close");
    prow_open_ = false;
    return false;
  }
  if (prow_open_) aixml::xmla("Prow", "close");
  prow_open_ = false;
  const double n = printed_;
  // Averages the variance of a difference over all pairs, as n times the sum of variances less the
  // variance of the total, divided by the number of pairs. Three independent predictions of
  // variance 2 give (3 * 6 - 6) / 3 = 4, so the SED is 2. It relies on prediction p being the
  // total of the rows.
  const double vbar = (n * vsum_ - variance(p)) / (n * (n - 1) / 2);
  // Written as a negated test so that a NaN is also reported as not available.
  if (!(vbar > 0)) {
    pvs(" SED: Overall Standard Error of Difference not available");
    return true;
  }
  aixml::xmlr("SED", std::sqrt(vbar), false);
  pvs(" SED: Overall Standard Error of Difference" + s1() + ffmt::G(std::sqrt(vbar), 12, 4));
  return true;
}

void Report::closing_notes() {
  if (n_used_) {
    pvs(" An Ecode value of N means that the prediction is obtained by ");
    pvs(std::string(10, ' ') + "assuming missing interaction effects are zero.");
  }
  if (negatives_ > 0) {
    pvs("");
    pvs(" Warning: " + ffmt::I(negatives_, 4) + " of the predicted variances were negative.");
    pvs(std::string(10, ' ') + "The sign has been preserved in the standard error.");
  }
}

}  // namespace

// A new Report is made for every call, so its counters start from zero; what outlasts the call is
// in the shared blocks and the arrays handed in.
void zkvprr(ReportArgs& a) {
  Report r(a);
  r.run();
}

}  // namespace kv::predict
