// Design rows: every stored record, for every trait, becomes one coded row
// of (equation, coefficient) pairs: the response first, then the entries of
// the model terms, equations ascending from the second entry on.
//
// Before: the records are stored (rstore), the model terms are set up
// (kinds, sizes, levels, basis tables and maps in place).  After: the rows
// in the design area (coefficients and equation numbers at the same
// positions), the row-start table, the weights, the missing-value notices on
// the listing; a fault leaves the rows made so far with ifault non-zero and
// the fault text set.  writedesignmat writes the rows as a dense text
// matrix, the .des file.
//
// Reads facode (inter, nlev, flevel, faconst, ntrt), alphacommon::factor and
// reord (nfll, fllkey, lbin); may clear a level list's sort entry.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "design/bisquare.h"
#include "foundation/kvconst.h"
#include "foundation/views.h"

struct DesignArgs {
  // The workspace: records (rstore), basis tables and maps, marker store.
  kv::RealView x;
  kv::IntView xi;
  // The design area: coefficient and equation number of position p are
  // coef(p) and eqn(p); positions kyxz + 1 .. maxpos may be used.
  kv::RealView coef;
  kv::IntView eqn;
  int64_t kyxz = 0;
  int64_t maxpos = 0;  // the largest usable position
  // Row starts at rowstart(key + i), weights at weights(kwt + i * kwtcol).
  kv::IntView rowstart;
  int64_t key = 0;
  kv::RealView weights;
  int64_t kwt = 0;
  int32_t kwtcol = 1;

  int32_t mrow = 0;                  // records stored
  int32_t lbin = 0;                  // record width
  std::span<const int32_t> terms;    // the term list
  std::span<const int32_t> ycol;     // response column of trait t at t-1
  std::span<const int32_t> yterm;    // response term of trait t at t-1 (0: none)
  int32_t mvmeth = 0;                // > 0 the missing-value term; -1, -2 methods
  int32_t mvinclude = 0;             // > 0 !MVINCLUDE, < 0 !MVREMOVE
  int32_t ncol = 0;                  // weight column (0: none)
  int32_t ncol2 = 0;                 // second trait's weight column
  int32_t actrow = 0;                // leading block of equations 2..actrow+1
  int64_t mkrdta = 0;                // marker store in xi (> 50 when present)
  int32_t nan = 0;                   // pedigree identities
  int32_t submod = 1;                // sub-model switch
  std::span<const int32_t> submodel; // per-term sub-model flags at t-1 (empty: none)
  kv::IntView kzbkey;                // map register, three words per map
  kv::RealView summary;              // per-field summary, four values per field
  kv::RealView dvec;                 // the record buffer, lbin + 1 values
  double missing = kv::kMissing;
  // Grid layout of a bisquare term (nullptr when it has none); when empty,
  // the layouts the model-term set-up kept.
  std::function<const BisquareLayout*(int32_t term)> bisquare_layout;
  int32_t dvmdlu = 6;                // screen-log stream
  bool debug = false;                // worklg::debug2: traces on the screen log

  // Results (lyxz and nrow in/out; ifault 0 on entry).
  int32_t lyxz = 0;  // last position written (kyxz when empty)
  int32_t nrow = 0;
  int32_t ifault = 0;
  std::string fault_text;  // at most 60 characters
};

// Forms all rows.  The missing-value notices go to the listing (stream 7).
void aidsgn(DesignArgs& a);

// The components of term t in the order the rows walk them, first component
// first: an interaction stands for its two components, a variance model for
// its argument.  The first component varies fastest in the term's
// equations: combination (l_1, ..., l_n) is equation
// 1 + (l_1 - 1) + (l_2 - 1) n_1 + ... of the term, n_j the component sizes.
std::vector<int32_t> design_components(int32_t t);

// For a term of two or more components: entry p (0-based) is the equation
// (0-based, within the term) of the p-th combination when the combinations
// are taken with the last component fastest, the order in which result
// files list them.  Empty for a single component or when the component
// sizes do not multiply to the term's size.
std::vector<int32_t> last_fastest_equations(int32_t t);

// Appends at lyxz + 1 ... the entries of one record of a term stored as a
// basis table: map m of kzbkey, kind (spl -3, fac -5, pol -7, dev -10,
// leg -13, mbf -24), size n, record r, level (for table row -1), base b.
// missing (out) counts missing table values met.  Returns 1 for a kind whose
// table it cannot read (list terms), else 0.
int32_t aixspl(kv::RealView x, kv::IntView eqn, int32_t& lyxz, int32_t kind, int32_t n, int32_t m,
               kv::IntView kzbkey, kv::IntView xi, int32_t r, int32_t level, int32_t b, int32_t& missing,
               double missing_value, kv::RealView coef);

// Helmert-contrast entries of level a of a term of size s, coefficient c.
void aihelm(kv::RealView coef, kv::IntView eqn, int32_t& lyxz, int32_t a, int32_t s, double c, int32_t b);

// Entries of level L of a factor of size n in block B (second level u),
// coefficient c, base b.
void aixfac(kv::RealView coef, kv::IntView eqn, int32_t& lyxz, int32_t B, int32_t u, int32_t L, int32_t n,
            double c, int32_t b);

// Position of v in list(1..n) (within 1e-7), 0 when absent; above 8
// entries the list must ascend.
int32_t subsetfac(double v, kv::RealView list, int32_t n);

// Group of level v through map(1..n) (nearest integer), 0 outside 1..n.
int32_t groupfac(double v, kv::RealView map, int32_t n);

// The .des file: one line per row, one field per equation 2..neq.
// name: the job's base name.  Returns 0, or the open status of the file.
int32_t writedesignmat(const std::string& name, kv::RealView coef, kv::IntView eqn, int64_t kyxz,
                       kv::IntView rowstart, int64_t key, int32_t nrow, int32_t lyxz, int32_t neq);

// One coefficient as the .des file writes it (its field with the single
// blank that follows it).
std::string des_field(double v);
