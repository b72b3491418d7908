// The trellis plot of one prediction table: the predicted values against the
// levels of one x-axis factor, one line or symbol set per combination of the
// superimposed (group) factors, one panel per combination of the
// conditioning factors, panels laid out on pages of a fixed grid.
//
// This header holds the plot's state and the layout steps that need no
// drawing: the decoding of the PREDICT plot options, the factor roles, the
// panel arrangement and paging, the level labels and cell numbers, and the
// raw data gathered from the record store.  All of it is pure logic, so a
// test fills the blocks, builds a TrellisPlot and checks the tables.
//
// Reads: workin::npfact, nfinmd, mrow, dvmdlu; workdp::pvals;
// facode::trbase, inter, maxfll, lablength, ntrt; reord::fllkey, lbin;
// alphacommon::factor; istar8::kplusn; the records through
// kv::graphics::record_store.  Writes only its own members and, on an
// allocation failure, an Error in the message store.
//
// Factors are named, as the prediction request names them, by their entry in
// the factor table; a factor's record column (for its value in a record and
// its level list) is that entry's facode::inter(3, .) + 1, as everywhere else
// the records are read.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/text.h"
#include "foundation/views.h"

namespace kv::graphics {

// The level list of a record column: positive codes hold it (above 1000 in
// their remainder); zero and negative codes carry none.
int32_t level_list(int32_t column);

// An owning 1-based table stored column by column, a(i, j) as the plot's
// tables are written (sizes known only at run time).
template <class T>
class Table2 {
 public:
  Table2() = default;
  Table2(int64_t rows, int64_t cols, const T& fill = T{}) { assign(rows, cols, fill); }
  void assign(int64_t rows, int64_t cols, const T& fill = T{}) {
    rows_ = rows < 0 ? 0 : rows;
    cols_ = cols < 0 ? 0 : cols;
    v_.assign(static_cast<size_t>(rows_ * cols_), fill);
  }
  void clear() { assign(0, 0); }
  T& operator()(int64_t i, int64_t j) {
    KV_BOUNDS("trellis table row", i, rows_);
    KV_BOUNDS("trellis table column", j, cols_);
    return v_[static_cast<size_t>((j - 1) * rows_ + (i - 1))];
  }
  const T& operator()(int64_t i, int64_t j) const {
    KV_BOUNDS("trellis table row", i, rows_);
    KV_BOUNDS("trellis table column", j, cols_);
    return v_[static_cast<size_t>((j - 1) * rows_ + (i - 1))];
  }
  int64_t rows() const { return rows_; }
  int64_t cols() const { return cols_; }
  bool empty() const { return v_.empty(); }

 private:
  std::vector<T> v_;
  int64_t rows_ = 0, cols_ = 0;
};

// The plot's arguments, as the prediction report hands them over.
struct TrellisArgs {
  kv::RealView oldpredTable;          // pnrow x pncol, column by column
  int32_t pnrow = 0;                  // classifying factors + 2
  int32_t pncol = 0;                  // predicted cells
  int32_t ipr = 0;                    // the PREDICT statement
  bool debug = false;                 // trace on workin::dvmdlu
  std::span<const int32_t> plotopn;   // the statement's 41 plot-option words
  int32_t respField = 0;              // record column of the (first) response
  std::span<const char> labelTable;   // alphanumeric labels, lablength characters per slot
  kv::RealView x;                     // the workspace, for the record store
  kv::IntView ix;                     // the same as 32-bit integers: integer labels, sort maps, responses
  int32_t lenWork = 0;
  kv::Text<16> saveplot;
};

// The 26 palette entries (index, hue, lightness, saturation): 13 dark
// colours for the means and labels, then their pale partners for the error
// bars and the raw data.
struct PaletteEntry {
  int32_t index, hue, lightness, saturation;
};
extern const std::array<PaletteEntry, 26> kTrellisPalette;
// Colour of group g's means and label, and of its bars and raw data; the
// colours repeat after 13 groups.
int32_t mean_colour(int32_t group);
int32_t pale_colour(int32_t group);

// Label kinds.
namespace labelkind {
inline constexpr int32_t kNone = 0;         // labels made from the values
inline constexpr int32_t kInteger = 1;      // integer label list
inline constexpr int32_t kAlpha = 2;        // alphanumeric label list
inline constexpr int32_t kResponses = 3;    // the trait factor: names of the responses
}  // namespace labelkind

inline constexpr int32_t kMaxPanels = 12;       // panels the arrangement puts on a page
inline constexpr int32_t kPointLabelLength = 30;
inline constexpr int32_t kLineKeyLength = 40;
inline constexpr int32_t kMaxAddFactors = 5;

// A panel of a page: its grid row (1 at the top) and column, and its number.
struct PanelPlace {
  int32_t row, column, panel;
  bool operator==(const PanelPlace&) const = default;
};

class TrellisPlot {
 public:
  explicit TrellisPlot(const TrellisArgs& args);

  // ---- Arguments -------------------------------------------------------
  kv::RealView oldpredTable;
  int32_t pnrow, pncol, ipr;
  bool debug;
  std::array<int32_t, 41> plotopn{};
  int32_t respField;
  std::span<const char> labelTable;
  kv::RealView x;
  kv::IntView ix;
  int32_t lenWork;
  kv::Text<16> saveplot;

  // ---- Decoded plot options ---------------------------------------------
  bool addData = false;
  float seMult = 1.0f;
  bool seBarsOff = false;
  bool joinMeans = false;
  int32_t startPage = 1;
  bool gotoGiven = false;
  bool layoutGiven = false;
  bool colMajor = false;
  float symbolSize = 0.4f;
  float textSize = 1.0f;
  bool vertXLabels = false;
  int32_t dataLabelLen = 0, xLabelLen = 0, groupLabelLen = 0;
  std::vector<int32_t> addLabelFacs, addLineFacs;
  bool addLabels = false, addLines = false;
  bool rolesGiven = false, condOrderGiven = false;

  // ---- Layout tables -----------------------------------------------------
  Table2<int32_t> xgcTab;          // 4 x (pnrow - 2): k, wherePred, levels, label kind
  Table2<double> predTable;        // 5 x pncol: value, s.e., x, group, panel
  Table2<std::string> levelLabels; // (pnrow - 2) x pncol texts of lablength characters
  kv::Fixed1<int32_t, 3> layN;     // panel rows, panel columns, pages
  int32_t gcnt = 0, ccnt = 0, ncombfac = 0;
  int32_t blankPanels = 0, extraBlanks = 0, spanPage = 0;
  int32_t ecnt = 0, acnt = 0;
  std::vector<int32_t> othfac;     // evaluated-at factors, then averaged ones
  int32_t traitPos = 0, traitNo = 0;
  std::vector<float> traitWeights;

  // ---- Titles ----------------------------------------------------------------
  kv::Text<80> TEMPTITLE;
  kv::Text<16> PLOTTITLE;
  kv::Text<50> GROUPTITLE, CONDITTITLE, PAGETITLE;
  kv::Text<30> PANELTITLE, GLAB;

  // ---- Raw data --------------------------------------------------------------
  Table2<double> rawData;          // rows x 4: response, x position, group, panel
  int32_t maxDatCnt = 0;
  std::vector<std::string> pointLabels;  // 30 characters each
  std::vector<std::string> lineKeys;     // 40 characters each
  std::vector<int32_t> pointLine;
  int32_t nLines = 0;
  std::string lineKey;
  std::string labelText;
  std::vector<double> dataRecord;

  // ---- Limits and the display ---------------------------------------------
  float xmin = 0, xmax = 1, ymin = 0, ymax = 1;
  float capBase = 0, labelOffset = 0, yRange = 0, xRange = 0;
  float panelXsize = 0.915f, panelYsize = 0.825f;
  std::vector<float> xTicks;
  int32_t displayStart = 1;   // the page the display started at
  int32_t currentPage = 1;
  std::vector<std::string> pageFiles;  // hardcopy files written, in order

  // A test names an allocation ("PRTcdef", "PRTadd", ...) that is to fail.
  std::string failAllocation;

  // ---- Set-up ----------------------------------------------------------------
  // Decodes plotopn into the options above; with an arrangement list, places
  // the named factors in xgcTab.
  void decodeOptions();
  // The trait factor's position, the response it is evaluated at, or its
  // averaging weights (after zkvprtsub).
  void findTrait();

  // ---- Roles, cell table and x-axis labels -------------------------------------
  void zkvprtsub();
  // Its steps: the cell values, the lists and the roles (steps 1 to 4), and
  // after the arrangement the x positions, labels and cell numbers (6 to 10).
  void findRoles();
  void numberCells();
  int32_t needlabels(int32_t f) const;
  static int32_t labelKind(int32_t f);  // the same, without the trace

  // ---- Panel arrangement and paging ----------------------------------------------
  // Step 5 of zkvprtsub; false when its storage could not be had.
  bool arrangePanels();
  // Pages spanned by one factor of L levels.
  static int32_t spanPages(int32_t L);
  // Rows and columns of a page whose panels vary with one factor.
  static void pageGrid(int32_t panelsPage, int32_t& rows, int32_t& columns);

  // ---- Level labels and cell numbers ------------------------------------------------
  void findlabel(int32_t f, int32_t level, std::string& outLabel, int32_t kind) const;
  // The n xgcTab columns from first: kinds into row 4, the combined numbers
  // into predTable row numbersRow, the labels into levelLabels rows
  // first .. first + n - 1.
  void makelevelslabels(int32_t first, int32_t n, int32_t numbersRow);
  void getintindex(int32_t& idx, int32_t p) const;
  static void grabcomb(int32_t n, int32_t mask, std::span<int32_t> list, int32_t& nsel);

  // ---- Raw data ----------------------------------------------------------------------
  void addthedata();
  // False when the record's level of one of the factors is not among the
  // plot's levels (the record is then left out).
  bool makeleveldata(int32_t start, int32_t count, int32_t column);
  void packlabel(std::string& out, std::string_view text, int32_t len, int32_t first) const;

  // ---- Drawing and the driver ----------------------------------------------------
  // The whole plot: set-up, the pages, the copy to the SAVEPLOT name.
  void run();
  // Set-up steps 6 to 9: palette and geometry, x limits with the x ticks, raw
  // data, y limits.  False after an allocation failure.
  bool setLimits();
  void computeYLimits();
  // Titles of page p (of n) for a display that started at page s.
  void pageTitles(int32_t p, int32_t n, int32_t s);
  // Panels before page p, and the panels page p shows.
  int32_t panelsBefore(int32_t p) const;
  std::vector<PanelPlace> pagePanels(int32_t p) const;
  // The page's titles, subtitle and page labels, then its panels.  False
  // after an allocation failure.
  bool drawPage(int32_t p);
  bool drawPanel(int32_t r, int32_t c, int32_t q);
  // The label of level L of the factor in xgcTab column j, trimmed (blank
  // above pncol).
  std::string levelLabel(int32_t j, int32_t L) const;
  // Labels of the factors in columns first .. first + n - 1 at combined
  // number q (first factor fastest), each cut to len, joined with ",".
  std::string combinedLabels(int32_t first, int32_t n, int32_t q, int32_t len) const;
  int32_t totalPanels() const;

  // ---- Menu and dialogs --------------------------------------------------------------
  enum class MenuAnswer { kLeave, kRedraw };
  // The Predict Plot Menu after Esc at a page end, with its sub-dialogs.
  MenuAnswer menu();
  void fillMenu();
  void readMenu();
  void appearanceDialog();
  // Shown again until exactly one factor is on the x-axis and a given page
  // grid leaves panels to page.
  void arrangementDialog();
  // False after the allocation failure that leaves the plot.
  bool dataDialog();
  // The current page file copied to the SAVEPLOT name.
  void copyPlot() const;

  // ---- Shared helpers ------------------------------------------------------------------
  // Word (row, column) of workin::npfact; the table entry of model factor k.
  static int32_t npfact(int32_t row, int32_t col);
  int32_t tableEntry(int32_t k) const;
  // Factor-table entry of model factor k, and the record column of an entry.
  static int32_t fieldOf(int32_t k);
  static int32_t recordColumn(int32_t f);
  // A text cut or padded to the label length.
  static std::string padLabel(std::string_view s);
  // The text a value of a factor without a label list gets: a whole number
  // in free format, anything else G-edited as wide as a label.
  static std::string valueText(double v);
  // A label read back as a number (free-format read); false when it is none.
  static bool readNumber(std::string_view label, double& v);
  // Field f's value in dataRecord (missing outside the record).
  double recordValue(int32_t f) const;
  double responseValue(int32_t t) const;
  int32_t responseField(int32_t t) const;

 private:
  template <class V>
  bool allocate(V& v, size_t n, std::string_view tag);
  void trace(std::string_view line) const;
  void spreadFactor(int32_t L, int32_t& panelsPage);
  void pagesRule(int32_t P, int32_t panelsPage);
  void reorderConditioning(const std::vector<int32_t>& combfac, std::vector<int32_t>& cdef);
  void sizeLabelRows();
  bool takeRow(int32_t& q);
};

// Check boxes of the current dialog as logical values.
void kvwdialogputcheckbox(int32_t field, bool flag);
void kvwdialoggetcheckbox(int32_t field, bool& flag);
// Nothing calls it; it does nothing.
void kvmenu();

// The trellis plot of one prediction table (see TrellisArgs).
void zkvprt(const TrellisArgs& args);

}  // namespace kv::graphics
