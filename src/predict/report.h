// The prediction report: after the fit, for every usable PREDICT statement
// a block of notes on how its predictions were formed, the table of
// predicted values with standard errors and estimability codes (and the
// back-transformed pair), the overall standard error of difference or the
// variance outputs, turning points and the trellis plot, on the prediction
// stream and in the XML report.
//
// Before: the prediction request (statement and factor records, the value
// pools), the design (PCODE first(p), field 15, workin::npvals) and the
// absorption (the prediction vector, the variance profile, base(p) and the
// estimability marks).  After: the .pvs stream written and closed (a stream
// above 7); field 6 of the statement blocks, workin::parla, workdp::se,
// workdp::poweroff, facode::numturnpt and turnpt, smllcm::dvec changed.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/text.h"
#include "foundation/views.h"
#include "report/resultfiles.h"

namespace kv::predict {

// The stored rows of one table handed to the trellis plot: per row the
// value, its standard error and the stored value of each label column.
struct PlotRequest {
  kv::RealView rows;       // columns x nrows, row by row
  int32_t columns = 0;     // label columns + 2
  int32_t nrows = 0;
  int32_t statement = 0;
  bool debug = false;
  std::span<const int32_t> plotop;  // the statement's plot-option words
  int32_t nycol = 0;                // record column of the response
  // The workspace and the label tables, for the plot's own look-ups.
  std::span<const char> labels;
  kv::RealView x;
  kv::IntView xi;
  int64_t words = 0;
};

// The plot is drawn by a higher floor: the program points this at it.  The
// default says that the plot is not in this build.
using PlotHook = void (*)(const PlotRequest&);
void plot_not_in_build(const PlotRequest& r);
inline PlotHook zkvprt_hook = &plot_not_in_build;

struct ReportArgs {
  // Results of the fit: PCODE pairs (base, first), the prediction vector
  // and the variance profile (1-based positions base(p) + q).
  kv::IntView pcode;
  kv::RealView pvec;
  kv::RealView profile;
  // The Wald-test table (four columns of nfactp rows) and the driver's
  // count of it (the DenDF rows are looked up only when it is positive).
  kv::RealView wald;
  int32_t wald_count = 0;
  // The limit on the number of margins of a two-way table (rows + columns).
  int32_t margin_limit = 1000;
  // Per model term (in the order of workin::neword): the driver's marker
  // list (non-zero keeps a default term out of the "included" lines) and
  // the submodel code.
  kv::IntView markers;
  kv::IntView submodels;
  int32_t nycol = 0;
  // The real work area (stored rows) and the workspace words available.
  kv::RealView work;
  int64_t available = 0;
  // The level-label tables, and the integer view in which position
  // istar8::kplusf + t holds the factor-table entry naming trait t.
  LabelTables labels;
  kv::IntView responses;
  // The transformation-offset list (negative back-transformation codes).
  kv::RealView offsets;
  // The association block handed back by the design (64-bit entries, so
  // that nesting codes past 32 bits keep their value); read only when its
  // length exceeds workin::neq.
  kv::Int64View assoc;
  int64_t assoc_length = 0;
  // For the plot: the workspace.
  kv::RealView x;
  kv::IntView xi;
};

void zkvprr(ReportArgs& a);

// The label of one label column (base factor record f) for the current cell
// in smllcm::dvec.  level in/out: the level handed over by the row loop for
// an association label, and the level of the label on return.  stored: the
// value kept in the stored row.  count: labels written under a negative
// back-transformation code (in/out).  joined: the label continues the one
// before it (association).
struct Label {
  std::string text;
  double stored = 0.0;
  bool joined = false;
};
Label flname(int32_t f, int32_t& level, const ReportArgs& a, int32_t statement, int32_t code, int32_t& count);

// The 30-character label of level v of a held factor (preamble).
std::string held_label(int32_t fact, double v, const ReportArgs& a);

}  // namespace kv::predict
