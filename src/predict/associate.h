// Averaging over nested factors (!ASSOCIATE), for the prediction design:
// the job's association list of one or two groups of factors, each factor
// nested in the combination of the factors named before it in its group;
// the nesting learned from the data records, with its checks; per
// statement the weights of the factors nested in a classify factor, the
// outer levels a classify level fixes, and the check of model terms that
// name two factors of one group.
//
// Before: the request (the list at statement 1's assoc field in
// workin::ivals) and the design's term numbering and equation statistics.
// After: the nesting code of every equation of an association factor, the
// association block for the row labels; notes on the .pvs stream.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "foundation/views.h"

namespace kv::predict {

// The nesting code of a level under the code of its outer levels: code x
// levels + level, or -1 when it passes 64 bits.
int64_t nest_code(int64_t code, int32_t levels, int32_t level);
// The inverse: the level and the outer code of a nesting code.
void nest_split(int64_t code, int32_t levels, int32_t& level, int64_t& outer);

// The association handed back to the analysis driver and the row labels:
// the group sizes, each factor's base record, base equation and number of
// levels, and the nesting code of every equation (1..neq).
struct AssociationBlock {
  int32_t n1 = 0, n2 = 0;
  std::vector<int32_t> records, bases, levels;
  std::vector<int64_t> nest;
  bool empty() const { return records.empty(); }
};

class Association {
 public:
  int32_t pvslu = 0;
  int32_t logunit = 0;
  int32_t neq = 0;
  std::function<void(int32_t)> error_code;
  // As for PresentAveraging::main_term.
  std::function<bool(int32_t k, int32_t& base, int32_t& levels)> main_term;
  // Records with an entry at each equation (the design's statistics).
  const std::vector<int32_t>* nrec = nullptr;

  // Set-up from statement 1's list; false when it failed (every statement
  // is then skipped, with the message).
  bool setup(bool debug);
  bool active() const { return !block_.empty(); }
  // Learns and checks the nesting from one used record (number r).
  void learn(kv::IntView eqn, int64_t first, int64_t last, int32_t r);
  int32_t errors() const { return errors_; }

  // The total the given weights of base record k should have in statement
  // n: the levels of the last classify factor before it in its group, or
  // 1; -1 when k is not in the association.
  int32_t expected_total(int32_t n, int32_t k) const;
  // Per statement: false when the statement is skipped (status set here).
  bool statement(int32_t n);
  // The weight of level l of base record k for the classify cell (cell
  // values by data field), when the association weighs k; else false.
  bool weight(int32_t k, int32_t l, const std::vector<double>& cell, double& w) const;
  // Sets the cell values of the factors outside each classify factor.
  void fix_outer(std::vector<double>& cell) const;
  // The check of one model term's components (base records, in the order
  // met); false abandons the statement.
  bool chknest(const std::vector<int32_t>& records, const std::string& term, int32_t n);

  const AssociationBlock& block() const { return block_; }

 private:
  int32_t pvs(const std::string& text) const;
  // A nesting error's line: to the .pvs file and the listing, since a run
  // without its predictions keeps no .pvs file.
  void nesting_note(const std::string& text) const;
  int32_t place_of(int32_t k) const;  // 1-based place in the list, 0 when absent
  int32_t group_of(int32_t place) const { return place <= block_.n1 ? 1 : 2; }
  int32_t field_of(int32_t place) const;
  // The level of factor `place` that the nesting code of level l of a
  // deeper factor `from` says it is nested in.
  int32_t ancestor(int32_t from, int32_t l, int32_t place) const;
  void nesterr(int32_t r, const std::vector<int32_t>& levels, int32_t place, int32_t level, int64_t stored,
               int64_t now);

  AssociationBlock block_;
  int32_t errors_ = 0;
  // Per statement: the classify place of each group (0 none), the weights
  // of the factors inside it by place and level, the warning given.
  int32_t classify_[3] = {0, 0, 0};
  std::vector<std::vector<double>> weights_;
  bool warned_ = false;
};

}  // namespace kv::predict
