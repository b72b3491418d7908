// The prediction request: the job-wide tables in which the PREDICT parser
// leaves each statement for the prediction design, the absorption and the
// prediction report.
//
// Everything lives in the global blocks: the statement records
// (workin::nptabl, 18 words per statement), the factor records
// (workin::npfact, 8 words each: the base block of the model's prediction
// factors, then one block per statement), the real pool workdp::pvals with
// its next free index workin::lpvals, the integer pool workin::ivals with
// workin::livals, and the plot options workin::plotop.  The accessors below
// give each word its name; the pools are written only through the checked
// writers, so that a list that does not fit is refused instead of running
// over the next block.
//
// Before: the model terms are in the factor table (facode) and in
// workin::neword / workin::nfactp; the data summary is complete.  After the
// base block: workin::nfinmd records at the head of workin::npfact.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/blocks/workdp.h"
#include "foundation/blocks/workin.h"
#include "foundation/views.h"

namespace kv::predict {

// Limits of the request.
inline constexpr int32_t kMaxStatements = 100;
inline constexpr int32_t kStatementWords = 18;
inline constexpr int32_t kFactorRecords = 1000;
inline constexpr int32_t kFactorWords = 8;
inline constexpr int32_t kRealPool = 50000;
inline constexpr int32_t kRealPoolAdmit = 49950;  // a new statement needs lpvals at most this
inline constexpr int32_t kIntPool = 5000;
inline constexpr int32_t kPlotWords = 41;
inline constexpr int32_t kAssocEntries = 9;       // count word and 8 factor slots
inline constexpr int32_t kAssocFactors = kAssocEntries - 1;
inline constexpr int64_t kQuietTableSize = 5000;  // larger tables draw the size warning
inline constexpr int64_t kMaxTableSize = 100000;  // larger tables are refused
inline constexpr int64_t kAllTablesLimit = 50001; // small tables of one job together

// Statement status (field 16).
namespace status {
inline constexpr int32_t kUsable = 0;
inline constexpr int32_t kSkipped = -1;
}  // namespace status

// Bits of the SED and variance options (field 6).
namespace sedbit {
inline constexpr int32_t kVpv = 1;
inline constexpr int32_t kSed = 2;
inline constexpr int32_t kTwoStage = 4;
inline constexpr int32_t kTd = 8;
inline constexpr int32_t kContrast = 16;
}  // namespace sedbit

// Back-transformation codes (field 11), beside the job's link code.
namespace backtrans {
inline constexpr int32_t kLogit = 2;
inline constexpr int32_t kProbit = 3;
inline constexpr int32_t kComplementaryLogLog = 4;
inline constexpr int32_t kLog = 5;
inline constexpr int32_t kSquareRoot = 6;
inline constexpr int32_t kInverse = 7;
inline constexpr int32_t kPower = 11;
}  // namespace backtrans

// Factor-table kind codes that the request reads beside those of the
// labels (termkind in report/resultfiles.h).
namespace pkind {
inline constexpr int32_t kSpline = -3;
inline constexpr int32_t kFieldMap = -5;      // c3 mod 1000 the field; c3 / 1000 a second entry
inline constexpr int32_t kPolynomial = -7;
inline constexpr int32_t kNumbered = -8;
inline constexpr int32_t kNoRecord = -9;
inline constexpr int32_t kFunction10 = -10;
inline constexpr int32_t kThrough = -12;      // continues with its second component
inline constexpr int32_t kFunction13 = -13;
inline constexpr int32_t kFunction24 = -24;
inline constexpr int32_t kContrast = -25;
inline constexpr int32_t kRange = -26;        // also matches a multi-column field
inline constexpr int32_t kSubset = -27;
inline constexpr int32_t kFunction34 = -34;
inline constexpr int32_t kStandsFor = -40;
// A function of a covariate: kinds whose default prediction points are the
// points of the function.
bool polynomial_like(int32_t kind);
bool function_kind(int32_t kind);  // spline or polynomial-like
}  // namespace pkind

// Statement record n (1..100) of workin::nptabl.
class Statement {
 public:
  explicit Statement(int32_t n) : n_(n) {}
  int32_t number() const { return n_; }
  int32_t& field(int32_t k) { return workin::nptabl((n_ - 1) * kStatementWords + k); }
  int32_t& decimals() { return field(1); }
  int32_t& aliased() { return field(2); }
  int32_t& turning() { return field(3); }
  int32_t& parallel() { return field(4); }
  int32_t& fitmargin() { return field(5); }
  int32_t& sedvpv() { return field(6); }
  int32_t& plot() { return field(7); }
  int32_t& prwts() { return field(8); }
  int32_t& assoc() { return field(9); }
  int32_t& transform() { return field(11); }
  int32_t& tablesize() { return field(12); }
  int32_t& rule() { return field(13); }
  int32_t& ignore() { return field(14); }
  int32_t& debug() { return field(15); }
  int32_t& status() { return field(16); }
  int32_t& contrast() { return field(17); }
  // All 18 fields to 0, then decimals -1 and the job's link code.
  void start();
  // The skip: fields 1 to 15 to 0 and the status -1.
  void skip();

 private:
  int32_t n_;
};

// Factor record r (1..1000) of workin::npfact.
class FactorRecord {
 public:
  explicit FactorRecord(int32_t r) : r_(r) {}
  int32_t& field(int32_t k) { return workin::npfact((r_ - 1) * kFactorWords + k); }
  int32_t& FACT() { return field(1); }
  int32_t& ADDR() { return field(2); }
  int32_t& LEVS() { return field(3); }
  int32_t& AWTS() { return field(4); }
  int32_t& NWTS() { return field(5); }
  int32_t& FUNC() { return field(6); }  // base block: the function reference
  int32_t& PARL() { return field(7); }
  int32_t& SORT() { return field(8); }

 private:
  int32_t r_;
};

// Base record k, and record k of statement n's block.
inline FactorRecord base_record(int32_t k) { return FactorRecord(k); }
inline FactorRecord block_record(int32_t n, int32_t k) { return FactorRecord(n * workin::nfinmd + k); }

// Plot-option word k of statement n.
inline int32_t& plot_option(int32_t n, int32_t k) { return workin::plotop((n - 1) * kPlotWords + k); }

// A statement is accepted while its records fit: npred·nfinmd ≤ 1000 - 3·nfinmd.
bool records_fit(int32_t npred, int32_t nfinmd);

// Checked pool writers: false (nothing written) when the index is outside
// the pool.
bool put_real(int64_t index, double value);
bool put_int(int64_t index, int32_t value);
// Room for count reals from index (index + count - 1 within the pool).
bool reals_fit(int64_t index, int64_t count);

// The pools and counters as a job starts its first statement: lpvals and
// livals at 1, the factor records cleared.
void start_request();

// Builds the base block from the model terms (workin::neword, nfactp) whose
// membership code is below 1 or equals workin::submod.  Writes the
// "is ignored for prediction" warnings to workin::pvslu and, with debug
// output, the block to the screen-log stream.  Returns workin::nfinmd.
int32_t build_base_block(kv::IntView membership);

// The name of factor-table entry t, trimmed.
std::string entry_name(int32_t t);

}  // namespace kv::predict
