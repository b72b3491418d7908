// Lays a model out the way the job set-up hands it to the REML iteration
// (design rows, term, structure, section and parameter tables, relationship
// records in the workspace, the work area W) and calls zkvitr.  A model is
// given either by a sparse description (Builder) or converted from a dense
// reference model (from_model); the benchmark uses the same builder.
//
// Parameters: the first nfactp are one per model term (the missing value
// for the fixed term, the variance of a simple term, 0 for a structured
// term), then the parameters of the structures, then the residual ones.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "foundation/records.h"
#include "mme/eqarea.h"
#include "reml/iteration.h"
#include "support/refmodel.h"

namespace itfix {

// One structure component of a term or of the residual section.
struct Comp {
  int32_t size = 0;
  int32_t model = 0;   // 0 identity, 1 AR1 (correlation form), 8 DIAG, 9 US, -k record k
  int32_t first = 0;   // first parameter (fixture numbering), 0 none
  int32_t npar = 0;
  int32_t scalep = 0;  // the parameter that scales it (AR1 with its variance)
  int32_t option = 1;  // XFA: the number of factors
};

struct Builder {
  // Records: the design row of each record, (equation, coefficient) with
  // equations ascending above 1; the response separately.
  std::vector<double> y;
  std::vector<std::vector<std::pair<int32_t, double>>> rows;
  int32_t neq = 0, neqd = 1, ntr = 1;
  // Terms in equation order: equations of each and their structure code.
  std::vector<int32_t> term_eqs, term_code, term_levels;
  // Parameters.
  std::vector<double> gammas;
  std::vector<int32_t> types, codes;
  // Structures and the section.
  std::vector<Comp> comps;
  int32_t section_param = 0, section_first = 1, nspat = 1;
  // Several residual sections: (records, residual parameter, first
  // structure) each, in record order; empty: one section over every record
  // with section_param and section_first.
  std::vector<std::array<int32_t, 3>> sections;
  // Relationship records: inverse matrices by sparse lower rows (kind 7)
  // or diagonals (kind 8); stored in the workspace by the fixture.
  struct Record {
    int64_t form = 7;
    int32_t n = 0;
    std::vector<int32_t> ptr, cols;  // kind 7: rows' first element (0-based) and columns
    std::vector<double> vals;        // kind 7: values; kind 8: the diagonal
    int64_t groups = 0;
  };
  std::vector<Record> records;
  // Words kept free ahead of W (an area that an option slot names, such as
  // the derivative area); the fixture's spare_at is the first of them.
  int64_t spare = 0;

  int32_t add_param(double value, int32_t type, int32_t code = 1);
  int32_t add_comp(const Comp& c);  // structure number
  int32_t add_record(Record r);     // record number
};

// The laid-out model and one call's arguments over it.
class Fixture {
 public:
  explicit Fixture(const Builder& b, int64_t lx = 0);
  Fixture(const Fixture&) = delete;
  Fixture& operator=(const Fixture&) = delete;

  // One iteration with iteration number nit; returns the status.  Unless
  // with_update is set the pass stops before the update with
  // fault::kStopBeforeUpd, leaving the AI matrix and the scores as formed.
  int32_t run(int32_t nit);
  bool with_update = false;

  ItrArgs a;
  std::array<int64_t, 80> aiopt{};
  std::array<double, 20> optvec{};
  std::array<int64_t, 10> ladr{};
  std::vector<double> gammas, prvgam, sol, pev, res, ai, yssqu;
  std::vector<int32_t> struc, rlevel, tyfact, submds, termsect, levels, noeff, sections, tgamma,
      rgmstr;
  std::vector<int64_t> phandles, chandles, ordwork, rowptr, key;
  std::vector<double> coef;
  std::vector<int32_t> eqn;
  std::vector<double> x;  // the workspace: relationship store, then W
  kv::ExtRecord::Table lcainv{};
  int64_t lxbase = 0, lx = 0;
  int64_t spare_at = 0;  // first of the builder's spare words in x

  kv::RealView w() { return a.w; }
  // The equation area a pass leaves at the bottom of W (after the sparse
  // inverse: Ci by equation), its pairs from the word left in rowptr(NEQ+1).
  EqArea area_after_pass();
  double solution(int32_t e) const { return sol[size_t(e - 1)]; }
};

// A reference model in the builder's terms.  ref_of[k-1] is the reference
// parameter of fixture parameter k (0 for none); the residual parameter of
// a multivariate section is an extra parameter fixed at 1.  An XFA
// component of t traits and k factors becomes the program's component of
// order t + k (trait rows, then factor rows), so its term has k more
// equations per level of the rest, equations without design entries.
struct Converted {
  Builder b;
  std::vector<int32_t> ref_of;
  std::vector<bool> variance;  // per fixture parameter: scales with sigma^2
  std::vector<int32_t> loadings;  // fixture parameters that scale with sigma (XFA loadings)
};
Converted from_model(const kvref::Model& m, int32_t neqd = 1);

// The scalar model (kvref::canned_away) with two residual sections over the
// halves of its records, scales theta(1) and theta(3): the reference gets
// R = diag(theta1, theta3) x I in m; fixture parameters 1 the fixed term,
// 2 the term's variance, 3 section 1's scale, 4 section 2's.
Converted two_sections(kvref::Model& m, int32_t neqd = 1);

// A relationship record (kind 7) holding the lower triangle of `inv` by rows.
Builder::Record sparse_record(const kvref::Mat& inv);
// The same from sparse lower rows: rows[i] maps column j <= i to the value
// of row i (rows[0] unused).
Builder::Record sparse_record(const std::vector<std::map<int32_t, double>>& rows);

// A fixed effect of ncell cells and two crossed random factors of ns and nt
// levels (variances 0.3 and 0.2, residual 1) over nrec records; every level
// has a record.  1 + ncell + ns + nt equations.
Builder crossed(int32_t nrec, int32_t ns, int32_t nt, int32_t ncell, uint32_t seed);

// The fixture parameters of the working-variable columns, in the
// iteration's order, and the scale parameter.
std::vector<int32_t> wv_params(const Fixture& f, int32_t& scale);

// W: the reference's working variables in the iteration's columns (the
// fixture after a run), the scale parameter's column replaced by y;
// scale_col receives that column (0 for none).
kvref::Mat reference_wv(const Fixture& f, const Converted& cv, const kvref::Fit& ref,
                        int32_t& scale_col);

}  // namespace itfix
