// The prediction design: for every cell of every PREDICT table, the row of
// coefficients with which each equation's solution enters the predicted
// value, formed term by term at the cell's levels and values (or averaged
// where the cell gives none) and stored, equation by equation, in the node
// pool ecode::pvdsgn for the absorption in the final iteration.  Averaging
// over the cells present in the data is present.h's, over nested factors
// associate.h's.
//
// Before: the job set-up (model terms, design rows, the data summary, point
// tables) and the prediction request.  After: the node pool with
// workin::lenpd nodes in use, the PCODE table (base 0, first(p)) for the
// workin::npvals predictions, workin::lenprc, the statements' last
// prediction numbers (field 15) and statuses (field 16), the notes on the
// .pvs stream.
//
// Reads facode (inter, flevel, nlev, faconst, ntrt), workin (neword,
// nfactp, npred, nptabl, npfact, nfinmd, ivals, mxlenpd), workdp::pvals;
// writes ecode::pvdsgn, workin::lenpd, npvals, lenprc, pspace.
#pragma once

#include <array>
#include <cstdint>
#include <functional>

#include "design/bisquare.h"
#include "foundation/views.h"
#include "predict/associate.h"

namespace kv::predict {

struct PrdArgs {
  // Inputs: the design rows of the data records.  Row r has its entries at
  // positions key(r) + 1 .. key(r + 1) (the last row ends at lyxz); entry 1
  // is the response, (1, missing) marking a record left out.
  kv::RealView coef;
  kv::IntView eqn;
  kv::IntView key;
  int64_t lyxz = 0;
  int32_t nrow = 0;
  int32_t neq = 0;
  int32_t lbin = 0;
  // Per model-term position (1..workin::nfactp): submodel code and type
  // (0 fixed, otherwise random); the current submodel.
  kv::IntView submds;
  kv::IntView tyfact;
  int32_t submod = 0;
  // The workspace holding the point tables, maps and the marker store (the
  // positions in workin::kzbkey and facode::inter count in it).
  kv::RealView x;
  kv::IntView xi;
  int64_t mkrdta = 0;        // the marker store in xi (> 50 when present)
  kv::RealView summary;      // four values per data field, the mean second
  // Grid layout of a bisquare term (nullptr when it has none); when empty,
  // the layouts the model-term set-up kept.
  std::function<const BisquareLayout*(int32_t term)> bisquare_layout;
  // The PCODE table (2 words per prediction) and its limit in predictions.
  kv::IntView pcode;
  int32_t pcode_limit = 0;
  int64_t space = 0;         // workspace words left for the design
  int32_t pvslu = 0;         // .pvs stream (0: not open)
  int32_t dvmdlu = 0;        // screen-log stream
  bool debug = false;        // facode::debug

  // Outputs: the design error list (codes 1..20 kept, the count goes on).
  std::array<int32_t, 20> errors{};
  int32_t nerrors = 0;
  int32_t invalid = 0;       // invalid function arguments met
  // The association, when its second group is not empty (for the row
  // labels of the report).
  AssociationBlock association;
};

// Forms the rows of every usable statement.  1 when the design stopped on
// a failure that leaves the stored rows unusable, else 0.
int32_t zkvprd(PrdArgs& a);

// The share of a statement's variance profile in workin::lenprc: n + 1
// for a statement needing only variances, n(n+1)/2 otherwise (64-bit).
int64_t profile_share(int64_t n, bool variances_only);


}  // namespace kv::predict
