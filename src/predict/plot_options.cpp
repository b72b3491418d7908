// The plot sub-options of a PREDICT statement ("!PL" and the "^" words after
// it) read into the statement's plot-option record (workin::plotop) and
// workch::saveplot, for the plot of the prediction table after the fit.
//
// Before: the statement's classify factors are in its block (FACT > 0).
// After: plot-option record n, field 7 of the statement record -1; the
// warnings on the screen-log stream.  Only the end of the input skips the
// statement.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "foundation/blocks/facode.h"
#include "foundation/blocks/reord.h"
#include "foundation/blocks/workch.h"
#include "foundation/ffmt.h"
#include "foundation/units.h"
#include "jobparse/pickds.h"
#include "jobparse/valuelist.h"
#include "predict/parser.h"

namespace kv::predict::detail {

namespace units = kv::units;
namespace ffmt = kv::ffmt;

namespace {

// Plot-option fields.
namespace pf {
// Positions in the record count from 1, and its words are integers: fractional settings are stored
// scaled, the SE multiplier by 100 and the character sizes by 10.
inline constexpr int32_t kAdd = 1;
inline constexpr int32_t kSe = 2;
inline constexpr int32_t kJoin = 3;
inline constexpr int32_t kSuperimposed = 4;
inline constexpr int32_t kPage = 5;  // then the conditioning count
inline constexpr int32_t kRows = 6;
inline constexpr int32_t kColumns = 7;
inline constexpr int32_t kByColumn = 8;
inline constexpr int32_t kLabelSize = 9;
inline constexpr int32_t kPanelSize = 10;
inline constexpr int32_t kVertical = 11;
inline constexpr int32_t kAbbrev = 12;
inline constexpr int32_t kAbbrevX = 13;
inline constexpr int32_t kAbbrevS = 14;
inline constexpr int32_t kBlankPanels = 15;
inline constexpr int32_t kExtraBlanks = 16;
inline constexpr int32_t kEvery = 17;
inline constexpr int32_t kAddLabel = 18;  // 18 to 22
inline constexpr int32_t kAddLines = 23;  // 23 to 27
inline constexpr int32_t kXaxis = 28;
inline constexpr int32_t kFactors = 29;   // 29 to 40, ended by 0
inline constexpr int32_t kFactorsEnd = 40;
inline constexpr int32_t kSavePlot = 41;
}  // namespace pf

inline constexpr int32_t kMaxAddFields = 5;
inline constexpr int32_t kSavePlotName = 15;

// One list-directed warning line on the screen-log stream.
void warn(const std::string& text) { units::write_line(workin::dvmdlu, " " + text); }

}  // namespace

// Scans the "^" words from left to right, blanking each one with its arguments, and stops at the
// next "!" or the end of the line, leaving p there for the statement scan. Bad sub-options only
// give a warning; s2 is returned solely when a continuation line is due and the input has ended.
// The factor lists are gathered in local vectors and written to the record after the scan, once
// the x-axis is known.
Flow StatementParse::plot_options() {
  st().plot() = -1;
  p = blank_word(p);
  auto field = [&](int32_t k) -> int32_t& { return plot_option(n, k); };
  // Clearing first lets 0 mean "not given"; the x-axis completion after the scan relies on it.
  for (int32_t k = 1; k <= kPlotWords; ++k) field(k) = 0;
  const int32_t nf = workin::nfinmd;
  // The prediction factors: the classify factors of the statement.
  std::vector<int32_t> prediction;
  // Block order is kept, and it later decides which factor becomes the default x-axis and how the
  // leftover factors are ordered.
  for (int32_t k = 1; k <= nf; ++k)
    if (rec(k).FACT() > 0) prediction.push_back(rec(k).FACT());
  auto is_prediction = [&](int32_t t) { return std::find(prediction.begin(), prediction.end(), t) != prediction.end(); };
  std::vector<int32_t> sup, cond;  // superimposed and conditioning factors
  // Looks in both lists, so a factor can be superimposed or conditioning but not both; the first
  // mention wins.
  auto listed = [&](int32_t t) {
    return std::find(sup.begin(), sup.end(), t) != sup.end() || std::find(cond.begin(), cond.end(), t) != cond.end();
  };
  // Numbers after the option word.
  auto numbers = [&](int32_t want, std::vector<double>& v) {
    v.assign(static_cast<size_t>(want), 0.0);
    int32_t count = 0;
    const int32_t start = p;
    // A reader failure counts as no numbers, so callers need only compare the count with what they
    // want. They store nothing when it falls short: one number after LAYOUT leaves both rows and
    // columns at 0.
    if (zkvpvc(workin::infile, workin::dvmdlu, p, kv::RealView(v.data(), want), want, count, false) != 0) count = 0;
    // The reader moves p, hence the saved start; p may lie past the line, hence the limit.
    line().blank_range(start, std::min(p, kLine));
    return count;
  };
  // Factors up to the next "^" or "!".
  auto factors = [&](auto&& take) {
    int32_t got = 0;
    for (;;) {
      p = next_nonblank(p);
      // A trailing comma is left in place for the outer loop, which reads the continuation line.
      if (p > kLine || line()[p] == '^' || line()[p] == '!' || trailing_comma(p)) break;
      int32_t code = 0;
      int32_t pos = p;
      // The lookup works on a copy of the position, so after a failure p still points at the
      // unreadable word. Factors taken before it stay taken, although -1 is returned.
      if (kv::seam::pickds(code, pos, pickds_mode::kLookup) != 0 || code <= 0 || code > facode::nfact) return -1;
      line().blank_range(p, pos);
      p = pos + 1;
      take(code);
      // Counts names read, including those take rejects with a warning, so 0 means that no name
      // followed the option.
      ++got;
    }
    return got;
  };
  for (;;) {
    p = next_nonblank(p);
    if (p > kLine) break;
    if (line()[p] == '!') break;
    if (trailing_comma(p)) {
      // The next job line replaces this one, so the scan restarts at position 1.
      line()[p] = ' ';
      if (!continuation()) return Flow::s2;
      p = 1;
      continue;
    }
    const int32_t e = word_end(p);
    // Six characters, counting the "^", are enough to tell the options apart, so a prefix passed
    // to is() must not be longer. The full word keeps its own case for messages.
    const std::string word = kv::to_upper(line().sub(p, std::min(e - 1, p + 5)));
    const std::string full(line().sub(p, e - 1));
    auto is = [&](std::string_view w) { return word.compare(0, w.size(), w) == 0; };
    // Blanked before it is identified, so an unrecognised word is also removed.
    line().blank_range(p, e - 1);
    p = e;
    std::vector<double> v;
    if (is("^ADD")) {
      field(pf::kAdd) = 1;
      // ^ADDD goes on to the next option, ^ADDL takes a factor list, and a plain ^ADD ends the
      // scan of sub-options.
      if (word.size() > 4 && word[4] == 'D') continue;
      if (word.size() <= 4 || word[4] != 'L') break;
      const bool lines = word.size() > 5 && word[5] == 'I';
      const std::string list_word = lines ? "LINES" : "LABEL";
      const int32_t first = lines ? pf::kAddLines : pf::kAddLabel;
      int32_t stored = 0;
      const int32_t got = factors([&](int32_t t) {
        const std::string name = entry_name(t);
        const int32_t fieldno = facode::inter(3, t) + 1;
        bool response = false;
        for (int64_t i = 1; i <= a.response.size(); ++i) response = response || a.response(i) == fieldno;
        if (facode::nlev(t) != 1 || fieldno < 1 || fieldno > reord::lbin) {
          warn("Warning: " + name + " listed under ADD" + list_word + " is not a factor in the dataset - ignored");
        } else if (response) {
          warn("Warning: " + name + " listed under ADD" + list_word + " is the y-variable or a trait in the model - ignored");
        } else if (is_prediction(t)) {
          // Searches only the slots this list has filled, by pointer, so consecutive option fields
          // must be adjacent in memory. Being tested before the limit, a repeat in a full list is
          // reported as a repeat.
          warn("Warning: " + name + " listed under ADD" + list_word + " is a prediction factor - ignored");
        } else if (std::find(&field(first), &field(first) + stored, t) != &field(first) + stored) {
          warn("Warning: ij=" + ffmt::I0(p) + name + " already listed" + " under ADD" + list_word + " - ignored");
        } else if (stored >= kMaxAddFields) {
          warn("A maximum of 5 factors can be" + std::string("specified for ADD") + list_word + " - " + name +
               " is ignored");
        } else {
          field(first + stored++) = t;
        }
      });
      if (got < 0) {
        // The unreadable rest is blanked up to the next option or qualifier, so its words are not
        // taken for sub-options.
        units::write_line(units::kListing, " Failed to PARSE line after " + full);
        while (p <= kLine && line()[p] != '^' && line()[p] != '!') line()[p++] = ' ';
      } else if (got == 0) {
        warn("Warning: no factor " + std::string("found after ADD") + list_word + " - ignored");
      }
    } else if (is("^NOS")) {
      field(pf::kSe) = -1;
    } else if (is("^SEM")) {
      if (numbers(1, v) >= 1)
        field(pf::kSe) = static_cast<int32_t>(v[0] * 100);
      else
        warn("Warning: SEMULT should be followed by a number - ignored");
    } else if (is("^JOI")) {
      field(pf::kJoin) = 1;
    } else if (is("^XA")) {
      int32_t x = 0;
      const int32_t got = factors([&](int32_t t) {
        // Further names are read and blanked but have no effect.
        if (x == 0) x = t;
      });
      if (got <= 0)
        warn("Warning: no factor found after XAXIS - ignored");
      else if (!is_prediction(x))
        warn("Warning: X-axis factor is not a prediction factor - ignored");
      else
        field(pf::kXaxis) = x;
    } else if (is("^SUP") || is("^CON")) {
      const bool superimpose = is("^SUP");
      const std::string option = superimpose ? "SUPERIMPOSE" : "CONDITION";
      const int32_t got = factors([&](int32_t t) {
        const std::string name = entry_name(t);
        if (!is_prediction(t))
          warn("Warning: factor (" + name + ") listed after " + option + " is not a prediction factor - ignored");
        else if (listed(t))
          warn("Warning: factor (" + name + ") in " + option + " already listed - ignored");
        else
          (superimpose ? sup : cond).push_back(t);
      });
      if (got <= 0) warn("Warning: no factor" + std::string(" found after ") + option + " - ignored");
    } else if (is("^GOT")) {
      if (numbers(1, v) >= 1)
        field(pf::kPage) = static_cast<int32_t>(v[0]);
      else
        warn("Warning: GOTO should be followed by a page number - ignored");
    } else if (is("^SAV")) {
      const int32_t q = next_nonblank(p);
      if (q > kLine || line()[q] == '^' || line()[q] == '!') {
        warn("Warning: SAVEPLOT should be followed by a filename - ignored");
      } else {
        const int32_t qe = word_end(q);
        // A longer name is cut to its first 15 characters, while the whole word is blanked.
        const std::string name(line().sub(q, std::min(qe - 1, q + kSavePlotName - 1)));
        line().blank_range(q, qe - 1);
        p = qe;
        // The name has a single shared place outside record n, so a later SAVEPLOT replaces it;
        // field 41 only marks that this statement gave one.
        workch::saveplot = name;
        field(pf::kSavePlot) = 1;
        units::write_line(units::kScreen, "savePlot=\"" + name + "\"");
      }
    } else if (is("^LAY")) {
      if (numbers(2, v) >= 2) {
        field(pf::kRows) = static_cast<int32_t>(v[0]);
        field(pf::kColumns) = static_cast<int32_t>(v[1]);
      } else {
        warn("Warning: LAYOUT specifier should be followed by two numbers (rows, columns) - ignored");
      }
    } else if (is("^ABBR")) {
      const int32_t k = is("^ABBRX") ? pf::kAbbrevX : is("^ABBRS") ? pf::kAbbrevS : pf::kAbbrev;
      if (numbers(1, v) >= 1)
        field(k) = static_cast<int32_t>(v[0]);
      else
        warn("Warning: " + full + " should be followed by the number of characters - ignored");
    } else if (is("^LAB") || is("^PAN")) {
      const bool lab = is("^LAB");
      if (numbers(1, v) >= 1)
        field(lab ? pf::kLabelSize : pf::kPanelSize) = static_cast<int32_t>(v[0] * 10);
      else
        warn("Warning: " + std::string(lab ? "LABCHARSIZE" : "PANELCHARSIZE") + " should " +
             "be followed by a number - ignored");
    } else if (is("^VER")) {
      field(pf::kVertical) = 1;
    } else if (is("^BYC")) {
      field(pf::kByColumn) = 1;
    } else if (is("^BLA")) {
      if (numbers(1, v) >= 1)
        field(pf::kBlankPanels) = static_cast<int32_t>(v[0]);
      else
        warn(" Plot: ^BLANKPANELS should be followed by a number - ignored");
    } else if (is("^EXT")) {
      if (numbers(2, v) >= 2) {
        field(pf::kExtraBlanks) = static_cast<int32_t>(v[0]);
        field(pf::kEvery) = static_cast<int32_t>(v[1]);
      } else {
        warn("Warning: EXTRABLANKS should be followed by two numbers (no of blanks, every * pages) - ignored");
      }
    } else {
      // The end position less the word length gives the column where the word began: a
      // four-character word ending before column 14 reports 10.
      warn("Warning: Plot sub-option not recognised- '" + full + "' - ignored");
      warn("ic=" + ffmt::I0(e - static_cast<int32_t>(full.size())) + "line(ic:ic)=" +
           std::string(line().sub(e, e + 11)));
    }
  }
  // The superimposed and conditioning factors completed around an x-axis.
  if (sup.empty() && cond.empty()) return Flow::go;
  if (field(pf::kXaxis) == 0) {
    warn("  !Plot: SUPERIMPOSE/CONDITION factors " + std::string("set with no XAXIS factor set"));
    int32_t x = 0;
    // The first prediction factor in neither list becomes the x-axis.
    for (int32_t t : prediction)
      if (!listed(t)) {
        x = t;
        break;
      }
    if (x == 0) {
      // With all factors listed, the first superimposed one, or else the first conditioning one,
      // is moved out of its list. The early return above ensures that the chosen list is not
      // empty.
      std::vector<int32_t>& from = sup.empty() ? cond : sup;
      x = from.front();
      from.erase(from.begin());
    }
    field(pf::kXaxis) = x;
    warn("   " + entry_name(x) + " will now be the XAXIS factor");
  }
  // Prediction factors not yet placed become conditioning factors. With factors 3, 5 and 7 and
  // only 5 superimposed, 3 becomes the x-axis and 7 is added here, giving fields 29 to 31 the
  // values 5, 7, 0.
  for (int32_t t : prediction)
    if (t != field(pf::kXaxis) && !listed(t)) cond.push_back(t);
  // Superimposed factors come first, so their count in field 4 marks where the conditioning ones
  // start. At most 11 are stored, in fields 29 to 39, which keeps field 40 free for the closing 0
  // and field 41 untouched.
  int32_t k = pf::kFactors;
  for (const std::vector<int32_t>* l : {&sup, &cond})
    for (int32_t t : *l)
      if (k < pf::kFactorsEnd) field(k++) = t;
  field(k) = 0;
  field(pf::kSuperimposed) = static_cast<int32_t>(sup.size());
  // Replaces a page number from GOTO, which therefore remains only when neither list was given.
  field(pf::kPage) = static_cast<int32_t>(cond.size());
  return Flow::go;
}

}  // namespace kv::predict::detail
