// zkvscr: the REML scores of the variance parameters of the residual (R)
// structures, added to the score vector: for every parameter theta of a
// section,
//   1/2 tr(Ci W' R^-1 dR/dtheta R^-1 W) - 1/2 (rows) tr(Sigma^-1 dSigma/dtheta),
// scaled by the section variance.  Three ways build the cross-product
// matrix: per missing-value pattern (multivariate sections with missing
// traits), one trait-by-trait matrix for an I x US section, and a sparse
// matrix on the pattern of Ci for every other section.
//
// Before: the structure step (handles, trace vector T), the sparse inverse,
// the G scores.  After: only the score vector (and the status) changed.
#pragma once

#include <cstdint>
#include <vector>

#include "foundation/views.h"
#include "reml/contract.h"
#include "reml/scorekern.h"

// What the pass derives from the design alone for a direct section whose
// rows read the records' design rows where they are (the keyed path), kept
// by the caller from one iteration to the next: per sparse equation of the
// section, the entries up to that equation of every record naming it, in
// record order (a head: the equation and its coefficient, the record's
// place under a known diagonal; then the entries below it).  Only the
// scale d and Ci change between iterations of a plain model; these rows
// of entries do not, and reading them in one stream spares each row the
// records' design rows far apart in memory.
//
// A section's entries are kept with the words they were formed from (the
// section, the shape, d's structure, the design arrays and a fingerprint
// of the section's design rows) and used by a later pass whose words are
// the same; otherwise they are formed again.  They hold columns, not
// positions in Ci, so the pattern of Ci is not among the words: each row
// maps its columns afresh.  A section on the list path (too many entries
// for the keyed one) forms no fingerprint after its first pass and keeps
// nothing.  Nothing is kept under record weights, nor for
// a section whose entries would take more than four times the bytes of
// its design rows.
struct RscoreKeep {
  struct Section {
    std::vector<uint64_t> words;   // what they were formed from (empty: none)
    std::vector<int64_t> start;    // each equation's entries, by its place in the section
    std::vector<int32_t> cols;     // the entries' equations (and the heads' places)
    std::vector<double> coefs;     // their coefficients (empty: all 1)
    bool lists = false;            // the last pass took the list path
  };
  std::vector<Section> sections;   // by section, from 0
  int64_t formed = 0, used = 0;    // sections' entries formed, and used as kept
  void forget() { sections.clear(); }
  int64_t bytes() const {
    int64_t b = 0;
    for (const Section& s : sections)
      b += int64_t(s.words.capacity() * 8 + s.start.capacity() * 8 + s.cols.capacity() * 4 +
                   s.coefs.capacity() * 8);
    return b;
  }
};

struct ScrArgs {
  // Sections: three integers each (rows, scale parameter, first component).
  int32_t nsect = 1;
  kv::IntView sections;
  int32_t nspat = 1;  // components per section
  const ScoreRows* src = nullptr;  // its phandles are the parameter records
  kv::RealView gammas;
  kv::IntView rgmstr;  // constraint codes
  kv::IntView wvnum;   // score position of each parameter
  kv::RealView score;  // added to
  kv::RealView trace;  // T per parameter
  // Design rows: key(r) is the position before row r's response entry.
  kv::RealView coef;
  kv::IntView eqn;
  kv::Int64View key;
  double missing = 0.0;
  kv::PairView order;  // element (1, e) negative: equation e takes no part
  const CiStore* ci = nullptr;
  // Missing-value patterns (necode > 0): records of patld words, the
  // pattern of each unit (record of ntr rows).
  int32_t necode = 0;
  kv::Int64View patterns;
  int32_t patld = 6;
  kv::IntView unitcode;
  int32_t ntr = 1;
  int32_t adji = 0;     // ADJI
  double adjr = 0.0;    // ADJR
  double wsum = 0.0;    // G, the weights sum (0: none)
  int64_t weights = 0;  // above 0: row k's weight is src->store(weights + k)
  int64_t lenwk = 0;    // LenWK
  kv::RealView room;    // the sparse accumulation (its size is the room)
  // Threads of the record passes (optslot::kThreads), and the design entries
  // of a section from which its pass opens a parallel region.
  int32_t threads = 1;
  int64_t parallel_from = 200000;
  // The design entries of a direct section from which its rows are formed
  // from lists of the records' entries rather than from the design rows
  // where they are; the entries of those lists held at a time (0: the
  // pass's own choice).
  int64_t list_from = 2000000;
  int64_t list_entries = 0;
  // The entries of the keyed direct sections kept from the last pass (null:
  // formed in every pass and not kept).
  RscoreKeep* keep = nullptr;
  bool debug = false;
  int32_t status = 0;
  int32_t unit = 0;
};

// The pass.  Ends early with the status of a failing kernel, or with
// status 9 and the Warning "Rscore: Kavrel prefers  I x US R structures
// for MultiVariate data" when a section has no room for its accumulation
// or an I x US triangle is longer than LenWK.
void zkvscr(ScrArgs& a);

// Adds v at the stored position of column eq in the current row (its
// positions first..., columns falling): the cursor moves back (towards
// larger columns) from where it stands to the last position whose column
// is at least eq; past the row's first position it goes to lo and nothing
// is added.  acc is indexed by position - lo.
void zkvscc(kv::RealView acc, kv::PairView pairs, int64_t lo, int64_t first, int64_t& cursor,
            int32_t eq, double v);
