// The trellis plot's set-up: its arguments taken over, the plot options
// decoded into the plot's state, the trait factor found, and the helpers the
// layout steps share (the prediction request's words, record values, label
// texts, checked allocations).
//
// Before: the PREDICT statement's plot options and its table records are in
// workin::plotop and workin::npfact.  After decodeOptions: the options and,
// with an arrangement list, the roles in xgcTab; after findTrait (which runs
// after zkvprtsub): traitPos, traitNo and traitWeights.
#include <algorithm>
#include <cmath>
#include <new>
#include <string>

#include "foundation/blocks/alphacommon.h"
#include "foundation/blocks/facode.h"
#include "foundation/blocks/istar8.h"
#include "foundation/blocks/reord.h"
#include "foundation/blocks/workdp.h"
#include "foundation/blocks/workin.h"
#include "foundation/ffmt.h"
#include "foundation/kvconst.h"
#include "foundation/messages.h"
#include "foundation/units.h"
#include "graphics/trellis/trellis.h"

namespace kv::graphics {

// Entries are numbered by position. mean_colour picks from 1 to 13 and pale_colour the entry 13
// places further on, so the two halves must stay paired.
const std::array<PaletteEntry, 26> kTrellisPalette = {{
    {1, 0, 0, 0},       {2, 0, 60, 100},    {3, 120, 40, 100},  {4, 240, 40, 100},  {5, 300, 30, 100},
    {6, 60, 35, 100},   {7, 180, 35, 100},  {8, 30, 35, 100},   {9, 90, 35, 100},   {10, 150, 35, 100},
    {11, 210, 35, 100}, {12, 270, 35, 100}, {13, 330, 35, 100}, {14, 0, 70, 0},     {15, 0, 90, 100},
    {16, 120, 80, 100}, {17, 240, 70, 100}, {18, 300, 50, 100}, {19, 60, 60, 100},  {20, 180, 70, 100},
    {21, 30, 70, 100},  {22, 90, 70, 100},  {23, 150, 70, 100}, {24, 210, 70, 100}, {25, 270, 70, 100},
    {26, 330, 70, 100},
}};

// Wraps any group number into 1 to 13: group 13 gives 13 and group 14 gives 1. Adding 13 before
// the second remainder keeps group 0 in range too, giving 13.
int32_t mean_colour(int32_t group) { return (((group - 1) % 13) + 13) % 13 + 1; }
int32_t pale_colour(int32_t group) { return mean_colour(group) + 13; }

namespace {

// Plot-option words.
namespace opt {
// One-based word positions in plotopn. The label list has words 18 to 22 and the line list 23 to
// 27, so a kMaxAddFactors above 5 would run into the next option. The arrangement has room for 13
// factors, words 28 to 40.
inline constexpr int32_t kAddData = 1;
inline constexpr int32_t kSeMult = 2;
inline constexpr int32_t kJoin = 3;
inline constexpr int32_t kSuperimposed = 4;
inline constexpr int32_t kGoto = 5;
inline constexpr int32_t kRows = 6;
inline constexpr int32_t kColumns = 7;
inline constexpr int32_t kByColumn = 8;
inline constexpr int32_t kSymbolSize = 9;
inline constexpr int32_t kTextSize = 10;
inline constexpr int32_t kVertical = 11;
inline constexpr int32_t kDataLabelLen = 12;
inline constexpr int32_t kXLabelLen = 13;
inline constexpr int32_t kGroupLabelLen = 14;
inline constexpr int32_t kBlankPanels = 15;
inline constexpr int32_t kExtraBlanks = 16;
inline constexpr int32_t kSpanPage = 17;
inline constexpr int32_t kAddLabels = 18;
inline constexpr int32_t kAddLines = 23;
inline constexpr int32_t kArrangement = 28;
inline constexpr int32_t kArrangementEnd = 40;
inline constexpr int32_t kSavePlot = 41;
}  // namespace opt

constexpr int32_t kNoBars = -1;

}  // namespace

TrellisPlot::TrellisPlot(const TrellisArgs& a)
    : oldpredTable(a.oldpredTable),
      pnrow(a.pnrow),
      pncol(a.pncol),
      ipr(a.ipr),
      debug(a.debug),
      respField(a.respField),
      labelTable(a.labelTable),
      x(a.x),
      ix(a.ix),
      lenWork(a.lenWork),
      saveplot(a.saveplot) {
  // Copies no more words than both arrays hold, so a shorter or longer argument array cannot
  // overrun either one.
  std::copy_n(a.plotopn.begin(), std::min<size_t>(a.plotopn.size(), plotopn.size()), plotopn.begin());
  // At least one factor column and one cell are kept even for an empty table, so the tables below
  // always have a first column.
  const int32_t nfac = std::max(pnrow - 2, 1);
  const int32_t ncell = std::max(pncol, 1);
  xgcTab.assign(4, nfac, 0);
  predTable.assign(5, ncell, 0.0);
  levelLabels.assign(nfac, ncell, padLabel(""));
  layN(1) = layN(2) = layN(3) = 1;
}

// ---------------------------------------------------------------------------
// Shared helpers.
// ---------------------------------------------------------------------------

int32_t TrellisPlot::npfact(int32_t row, int32_t col) {
  // Eight words per column: row 3 of column 2 is word 11. The 64-bit product cannot overflow, and
  // a position outside the block reads as 0, which callers use as "no entry".
  const int64_t w = int64_t{col - 1} * 8 + row;
  return col >= 1 && w >= 1 && w <= workin::npfact.size() ? workin::npfact(w) : 0;
}

// Each prediction table has its own run of nfinmd columns: with ipr 2 and nfinmd 5, factor 3 is in
// column 13. fieldOf reads column k directly, without this offset.
int32_t TrellisPlot::tableEntry(int32_t k) const { return ipr * workin::nfinmd + k; }

int32_t TrellisPlot::fieldOf(int32_t k) { return k >= 1 ? npfact(1, k) : 0; }

// The stored position counts from 0, hence the 1 added; a result of 0 is therefore free to mean
// that the field has no column.
int32_t TrellisPlot::recordColumn(int32_t f) {
  return f >= 1 && f <= facode::inter.cols() ? facode::inter(3, f) + 1 : 0;
}

// Cuts or fills with blanks to exactly lablength characters, at least one, so all labels made here
// have equal width.
std::string TrellisPlot::padLabel(std::string_view s) {
  const size_t n = static_cast<size_t>(std::max(facode::lablength, 1));
  std::string t(s.substr(0, std::min(s.size(), n)));
  t.resize(n, ' ');
  return t;
}

// Values within about 0.001 of a whole number are written as that number: 2.9995 becomes 3, while
// 3.01 keeps its decimals. The size limit sends very large values to the G format.
std::string TrellisPlot::valueText(double v) {
  const double w = std::nearbyint(v);
  if (std::fabs(v - w) < double{0.001f} && std::fabs(w) <= 2147483647.0)
    return padLabel(kv::ffmt::list(static_cast<int64_t>(w)));
  return padLabel(kv::ffmt::G(v, std::max(facode::lablength, 1), 5));
}

bool TrellisPlot::readNumber(std::string_view label, double& v) { return kv::free_real(label, v); }

double TrellisPlot::recordValue(int32_t f) const {
  const int32_t c = recordColumn(f);
  return c >= 1 && c <= static_cast<int32_t>(dataRecord.size()) ? dataRecord[static_cast<size_t>(c - 1)]
                                                                   : kv::kMissing;
}

// The first response comes from the plot's arguments, the later ones from the work array after
// kplusn; a position outside the array gives 0, which responseValue turns into a missing value.
int32_t TrellisPlot::responseField(int32_t t) const {
  if (t == 1) return respField;
  const int64_t w = istar8::kplusn + t;
  return w >= 1 && w <= ix.size() ? ix(w) : 0;
}

double TrellisPlot::responseValue(int32_t t) const {
  const int32_t c = responseField(t);
  return c >= 1 && c <= static_cast<int32_t>(dataRecord.size()) ? dataRecord[static_cast<size_t>(c - 1)]
                                                                   : kv::kMissing;
}

// Sizes the vector with zero or empty elements and turns an allocation failure into an error
// message and false, so callers can simply return. A failAllocation equal to the tag forces that
// path.
template <class V>
bool TrellisPlot::allocate(V& v, size_t n, std::string_view tag) {
  try {
    if (!failAllocation.empty() && failAllocation == tag) throw std::bad_alloc();
    v.assign(n, typename V::value_type{});
  } catch (const std::bad_alloc&) {
    zkverror("ALLOCATE failure " + std::string(tag), errlev::kError);
    return false;
  }
  return true;
}
// The template body is in this file only, so other files such as layout.cpp link to these two
// instances; a further element type needs its own line here.
template bool TrellisPlot::allocate(std::vector<int32_t>&, size_t, std::string_view);
template bool TrellisPlot::allocate(std::vector<std::string>&, size_t, std::string_view);

void TrellisPlot::trace(std::string_view line) const {
  // The caller has built the text even when debug is off, which is why arrangePanels tests debug
  // itself before assembling its longer lines.
  if (debug) kv::units::write_line(workin::dvmdlu, line);
}

// ---------------------------------------------------------------------------
// Decoding of the plot options.
// ---------------------------------------------------------------------------

void TrellisPlot::decodeOptions() {
  auto word = [&](int32_t k) { return plotopn[static_cast<size_t>(k - 1)]; };
  addData = word(opt::kAddData) == 1;
  const int32_t se = word(opt::kSeMult);
  seBarsOff = se == kNoBars;
  // The word holds hundredths: 250 gives 2.5. Zero and the no-bars value give 1, so a usable
  // multiplier is there when the menu turns the bars on.
  seMult = se < 1 ? 1.0f : static_cast<float>(se) / 100.0f;
  joinMeans = word(opt::kJoin) == 1;
  gcnt = std::max(word(opt::kSuperimposed), 0);
  gotoGiven = word(opt::kGoto) != 0;
  startPage = gotoGiven ? word(opt::kGoto) : 1;
  layoutGiven = word(opt::kRows) >= 1;
  if (layoutGiven) {
    layN(1) = word(opt::kRows);
    layN(2) = word(opt::kColumns);
  }
  colMajor = word(opt::kByColumn) == 1;
  // Sizes come in tenths, so 12 means 1.2; a word below 1 selects the default.
  symbolSize = word(opt::kSymbolSize) < 1 ? 0.4f : static_cast<float>(word(opt::kSymbolSize)) / 10.0f;
  textSize = word(opt::kTextSize) < 1 ? 1.0f : static_cast<float>(word(opt::kTextSize)) / 10.0f;
  vertXLabels = word(opt::kVertical) == 1;
  auto length = [&](int32_t k) { return word(k) < 1 ? facode::lablength : word(k); };
  dataLabelLen = length(opt::kDataLabelLen);
  xLabelLen = length(opt::kXLabelLen);
  groupLabelLen = length(opt::kGroupLabelLen);
  const int64_t positions = layoutGiven ? int64_t{layN(1)} * layN(2) : 0;
  // A count that reaches the number of positions is dropped to 0: on a 3 by 4 page 11 blanks are
  // kept, leaving one panel, but 12 become none.
  auto belowPositions = [&](int32_t v) { return layoutGiven && v < positions ? v : 0; };
  blankPanels = belowPositions(word(opt::kBlankPanels));
  extraBlanks = belowPositions(word(opt::kExtraBlanks));
  spanPage = layoutGiven ? word(opt::kSpanPage) : 0;
  // The list ends at the first zero word or after kMaxAddFactors words; the result, taken from the
  // first word alone, says whether the option is on.
  auto factorList = [&](int32_t first, std::vector<int32_t>& list) {
    list.clear();
    for (int32_t k = first; k < first + kMaxAddFactors && word(k) != 0; ++k) list.push_back(word(k));
    return word(first) >= 1;
  };
  addLabels = factorList(opt::kAddLabels, addLabelFacs);
  addLines = factorList(opt::kAddLines, addLineFacs);
  // A blank name makes copyPlot return at once.
  if (word(opt::kSavePlot) == 0) saveplot.blank_range(1, 15);

  // The arrangement: x-axis factor, gcnt superimposed, then conditioning.
  rolesGiven = condOrderGiven = false;
  std::vector<int32_t> arrangement;
  for (int32_t k = opt::kArrangement; k <= opt::kArrangementEnd && word(k) != 0; ++k) arrangement.push_back(word(k));
  if (word(opt::kArrangement) < 1) {
    gcnt = 0;
    return;
  }
  const int32_t listed = static_cast<int32_t>(arrangement.size());
  // One listed factor is held back for the x-axis: three listed with 5 superimposed gives gcnt 2
  // and ccnt 0, four listed with 1 gives gcnt 1 and ccnt 2.
  gcnt = std::min(gcnt, listed - 1);
  ccnt = listed - 1 - gcnt;
  // Each listed factor takes the column of its place in the list; a list
  // naming a factor that does not classify the table with two or more levels,
  // or more factors than the table has, leaves the roles to the search.
  bool placed = listed <= xgcTab.cols();
  std::vector<bool> filled(static_cast<size_t>(listed), false);
  if (placed) {
    for (int32_t c = 1; c <= xgcTab.cols(); ++c)
      for (int32_t r = 1; r <= 4; ++r) xgcTab(r, c) = 0;
    // Counts the usable factors in table order whether or not they are listed, so row 2 of xgcTab
    // holds the factor's place in the table and not in the arrangement.
    int32_t ordinal = 0;
    const int32_t base = ipr * workin::nfinmd;
    for (int32_t i = 1; i <= workin::nfinmd; ++i) {
      const int32_t k = npfact(8, base + i);
      const int32_t e = tableEntry(k);
      if (k < 1 || npfact(7, e) < 0 || npfact(1, e) <= 0 || npfact(3, e) < 2) continue;
      ++ordinal;
      for (int32_t j = 1; j <= listed; ++j)
        if (arrangement[static_cast<size_t>(j - 1)] == fieldOf(k)) {
          xgcTab(1, j) = k;
          xgcTab(2, j) = ordinal;
          xgcTab(3, j) = npfact(3, e);
          filled[static_cast<size_t>(j - 1)] = true;
        }
    }
    // One unfilled place rejects the whole list: if one of three listed factors has a single
    // level, no role is taken from it and rolesGiven stays false.
    placed = std::all_of(filled.begin(), filled.end(), [](bool b) { return b; });
  }
  if (!placed) {
    gcnt = ccnt = 0;
    return;
  }
  rolesGiven = condOrderGiven = true;
}

// ---------------------------------------------------------------------------
// The trait factor.
// ---------------------------------------------------------------------------

void TrellisPlot::findTrait() {
  // Zero means that no trait factor was found. The role counts and othfac must be settled before
  // this runs, since positions are counted from them.
  traitPos = 0;
  traitNo = 0;
  traitWeights.assign(static_cast<size_t>(std::max(facode::ntrt, 1)), 0.0f);
  for (int32_t k = 1; k <= 1 + gcnt + ccnt && k <= xgcTab.cols(); ++k)
    if (xgcTab(4, k) == labelkind::kResponses) traitPos = k;
  for (int32_t j = 1; j <= ecnt + acnt; ++j) {
    const int32_t k = othfac[static_cast<size_t>(j - 1)];
    const int32_t f = fieldOf(k);
    if (f < 1 || f > facode::inter.cols() || facode::inter(1, f) != -8) continue;
    // Positions continue after the 1 + gcnt + ccnt columns of xgcTab: with gcnt 1 and ccnt 1 the
    // first entry of othfac is position 4.
    traitPos = 2 + gcnt + ccnt + (j - 1);
    const int32_t e = tableEntry(k);
    // The first ecnt entries of othfac stand at one value, read as the trait number; the acnt
    // entries after them have a run of values in pvals, one weight per trait.
    if (j <= ecnt) {
      const int32_t at = npfact(2, e);
      traitNo = at >= 1 && at <= workdp::pvals.size() ? static_cast<int32_t>(workdp::pvals(at)) : 0;
    } else {
      const int32_t first = npfact(4, e);
      for (int32_t t = 1; t <= facode::ntrt; ++t) {
        const int32_t w = first + t - 1;
        traitWeights[static_cast<size_t>(t - 1)] =
            w >= 1 && w <= workdp::pvals.size() ? static_cast<float>(workdp::pvals(w)) : 0.0f;
      }
    }
  }
}

}  // namespace kv::graphics
