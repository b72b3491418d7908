// Averaging over the cells present in the data (!PRESENT), for the
// prediction design: the hypertable of level combinations of every present
// factor of the job, counted in the design's pass over the data; for each
// statement the count tables of its one or two lists, cleared of the levels
// it does not ask for and equalised, or its !PRWTS weights; and the
// averaging cells of each classify cell with their weights.
//
// Before: the prediction request (statement and factor records, the value
// pool) and the model-term numbering of the design.  After: per statement,
// the averaging cells the design's cell loop asks for; the statement's
// walking order (SORT) put into the order the table is coded in.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "foundation/views.h"

namespace kv::predict {

inline constexpr int32_t kMaxPresentFactors = 20;
// A hypertable of this many cells or more draws the two Notices.
inline constexpr int64_t kLargePresentTable = 1000001;

// One factor of the hypertable.
struct PresentFactor {
  int32_t record = 0;  // base factor record
  int32_t levels = 0;
  int32_t base = 0;    // the equation before its first level
};

// A cell-count list in the pair layout of cells.h (dense: the count of
// combination k in the first word of pair k, pair 1 marked -111 once
// equalised; sparse: sorted (key, count) pairs).
struct CountList {
  std::vector<int32_t> words;
  int32_t used = 0;
  int32_t empty = 0;
  int32_t dense = 0;  // the dense size S; 0 for a sparse list
  kv::IntView view() { return kv::IntView(words.data(), static_cast<int64_t>(words.size())); }
  // Calls f(key, count&) for every stored combination.
  void each(const std::function<void(int32_t, int32_t&)>& f);
};

// Counts of combinations 0 are cleared from a list: zeropden for a dense
// list, zeropspa for a sparse one; keep(key) says whether a combination
// stays.
void zeropden(CountList& l, const std::function<bool(int32_t)>& keep);
void zeropspa(CountList& l, const std::function<bool(int32_t)>& keep);
// Equalises a list: each non-empty combination gets the number of
// non-empty combinations sharing its projection project(key); a dense list
// is marked.
void preswts(CountList& l, const std::function<int64_t(int32_t)>& project);

class PresentAveraging {
 public:
  // Where the set-up sends its lines and error codes.
  int32_t pvslu = 0;
  int32_t logunit = 0;
  std::function<void(int32_t)> error_code;
  // The equation before the first level, and the number of levels, of the
  // main-effect term of base record k's factor; false when there is none.
  std::function<bool(int32_t k, int32_t& base, int32_t& levels)> main_term;

  // Set-up before the pass over the data.  0, or 1 when the design fails.
  int32_t setup(int64_t space, bool debug);
  bool active() const { return !factors_.empty(); }
  // Counts one used record (its design-row equations).  0; 1 when the
  // sparse table is full; 13 when a factor has two levels in the record
  // (factor's place in *place).
  int32_t count(kv::IntView eqn, int64_t first, int64_t last, int32_t* place);
  void end_count();

  // The statement's tables: 0 formed; -1 the statement is abandoned (status
  // and code set here); 1 the design fails (statuses set here); 2 the work
  // areas do not fit (status -4 set here): no further statement is formed.
  int32_t statement(int32_t n, bool debug);
  // Averaging cells of the current classify cell (cell values by data
  // field, slot f): calls f for each with its weight, after writing the
  // levels of the present factors into cell.
  // f returns false to stop.
  void cells(std::vector<double>& cell, const std::function<bool(double)>& f);

 private:
  int32_t pvs(const std::string& text) const;
  int32_t log(const std::string& text) const;
  int64_t hyper_words() const;
  // One statement list.
  struct List {
    std::vector<int32_t> factors;  // hypertable places, hypertable order
    std::vector<bool> classify;    // per factor: a classify factor of the statement
    int64_t combos = 1;
    CountList counts;
    std::vector<double> prwts;     // first list only: weights by combination
    std::unordered_map<int64_t, std::vector<int32_t>> by_projection;
  };

  std::vector<PresentFactor> factors_;
  int64_t space_ = 0;
  int64_t size_ = 1;
  bool dense_ = true;
  std::vector<int32_t> dense_counts_;
  CountList sparse_;
  int32_t statement_ = 0;
  std::vector<List> lists_;
  bool prwts_ = false;
  std::function<int32_t(const List&, int32_t, size_t)> level_of_;
};

}  // namespace kv::predict
