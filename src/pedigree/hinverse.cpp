// formhgiv and formhgivmat: the single-step H-inverse from the pedigree's
// A-inverse and a GRM's inverse (see hinverse.h).
//
// Before: entry 1 holds A-inverse (sparse, identity order), the GRM's
// inverse is the dense entry the GIV reader just recorded, and the
// pedigree's identifier table lies at workin::idbase.  After: H-inverse is
// recorded as the next entry (sparse: its row table and columns from the
// 4-byte word 2 kyxz + 1, its values behind them), saved as _Hinv.sgiv,
// and kyxz lies past it.  A refused request records nothing.
//
// Reads: kvr_constants::lcainv, workin::idbase, workin::nan, workin::pedalf,
// workch::smodel.  Writes: kvr_constants::lcainv, workin::nainv (through
// record_inverse), workch::smodel of the new entry.
#include "pedigree/hinverse.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "linalg/zkvld7.h"
#include "foundation/blocks/kvr_constants.h"
#include "foundation/blocks/workch.h"
#include "foundation/blocks/workin.h"
#include "foundation/ffmt.h"
#include "foundation/kvconst.h"
#include "foundation/messages.h"
#include "foundation/packed.h"
#include "foundation/records.h"
#include "foundation/text.h"
#include "foundation/units.h"
#include "pedigree/giv.h"
#include "pedigree/givfiles.h"
#include "pedigree/identifiers.h"
#include "pedigree/matrixtable.h"

namespace {

namespace units = kv::units;
namespace ff = kv::ffmt;

void say(const std::string& s) { units::write_line(units::kListing, s); }
int32_t refuse(const std::string& s) {
  say(" Error: " + s);
  zkverror(s, errlev::kError);
  return 1;
}

// Row lists: per row the cells of lower columns (and the diagonal), kept
// ordered so that a row is written out ascending.
using RowLists = std::vector<std::map<int32_t, double>>;

// ai2ll: A-inverse's cells into row lists, each cell (i, j) renumbered by
// map (identity -> row) into row max, column min, times s.
void ai2ll(const HinvArgs& a, const std::vector<int32_t>& map, double s, RowLists& rows) {
  rows.assign(static_cast<size_t>(a.na) + 1, {});
  for (int32_t i = 1; i <= a.na; ++i) {
    for (int64_t e = a.aptr[static_cast<size_t>(i - 1)] + 1; e <= a.aptr[static_cast<size_t>(i)]; ++e) {
      const int32_t p = map[static_cast<size_t>(i)];
      const int32_t q = map[static_cast<size_t>(a.acol[static_cast<size_t>(e - 1)])];
      rows[static_cast<size_t>(std::max(p, q))][std::min(p, q)] += s * a.aval[static_cast<size_t>(e - 1)];
    }
  }
}

// absorb: eliminates row r (all of whose cells lie in columns up to r) from
// the row lists.  Fill-in inside the genotyped rows 1..ng goes to the
// dense block.
void absorb(RowLists& rows, int32_t r, int32_t ng, std::vector<double>& dense) {
  std::map<int32_t, double>& row = rows[static_cast<size_t>(r)];
  const auto dit = row.find(r);
  const double d = dit == row.end() ? 0.0 : dit->second;
  if (d == 0.0) return;  // a row with no pivot adds nothing
  std::vector<std::pair<int32_t, double>> cells;
  for (const auto& [c, v] : row)
    if (c < r) cells.emplace_back(c, v);
  for (size_t p = 0; p < cells.size(); ++p) {
    for (size_t q = 0; q <= p; ++q) {
      const int32_t i = cells[p].first, j = cells[q].first;  // i >= j
      const double u = cells[p].second * cells[q].second / d;
      if (i <= ng)
        dense[static_cast<size_t>(kv::packed_lower(i, j) - 1)] -= u;
      else
        rows[static_cast<size_t>(i)][j] -= u;
    }
  }
  row.clear();
}

}  // namespace

void formhgivmat(HinvArgs& a) {
  const int32_t na = a.na, ng = a.ng;
  // 1. Renumbering: genotyped identities first in their file order, the
  // others after them in identity order.
  std::vector<int32_t> fwd(static_cast<size_t>(na) + 1, 0), back(static_cast<size_t>(na) + 1, 0);
  for (int32_t k = 1; k <= ng; ++k) {
    fwd[static_cast<size_t>(a.genotyped[static_cast<size_t>(k - 1)])] = k;
    back[static_cast<size_t>(k)] = a.genotyped[static_cast<size_t>(k - 1)];
  }
  int32_t next = ng;
  for (int32_t i = 1; i <= na; ++i)
    if (fwd[static_cast<size_t>(i)] == 0) {
      fwd[static_cast<size_t>(i)] = ++next;
      back[static_cast<size_t>(next)] = i;
    }

  // 2-3. Dense block -tau G-inverse, plus omega A-inverse with the others
  // absorbed: omega A22-inverse - tau G-inverse.
  std::vector<double> dense(static_cast<size_t>(kv::packed_size(ng)));
  for (size_t q = 0; q < dense.size(); ++q) dense[q] = -a.tau * a.ginv[q];
  RowLists rows;
  ai2ll(a, fwd, a.omega, rows);
  for (int32_t i = 1; i <= ng; ++i) {
    for (const auto& [j, v] : rows[static_cast<size_t>(i)]) dense[static_cast<size_t>(kv::packed_lower(i, j) - 1)] += v;
    rows[static_cast<size_t>(i)].clear();
  }
  for (int32_t r = na; r > ng; --r) absorb(rows, r, ng, dense);

  // 4. H-inverse: A-inverse in identity order less the dense block.
  std::vector<int32_t> ident(static_cast<size_t>(na) + 1);
  for (int32_t i = 0; i <= na; ++i) ident[static_cast<size_t>(i)] = i;
  ai2ll(a, ident, 1.0, rows);
  for (int32_t i = 1; i <= ng; ++i) {
    for (int32_t j = 1; j <= i; ++j) {
      const int32_t p = back[static_cast<size_t>(i)], q = back[static_cast<size_t>(j)];
      rows[static_cast<size_t>(std::max(p, q))][std::min(p, q)] -= dense[static_cast<size_t>(kv::packed_lower(i, j) - 1)];
    }
  }

  // 5. Rows written out, ascending to their diagonals.
  a.hptr.assign(1, 0);
  a.hcol.clear();
  a.hval.clear();
  for (int32_t i = 1; i <= na; ++i) {
    auto& row = rows[static_cast<size_t>(i)];
    row.try_emplace(i, 0.0);
    for (const auto& [c, v] : row) {
      a.hcol.push_back(c);
      a.hval.push_back(v);
    }
    a.hptr.push_back(static_cast<int64_t>(a.hcol.size()));
  }
}

int32_t formhgiv(const std::string& idfile, int32_t hskip, float omega, float tau, int32_t ginv,
                 const std::string& grmfile, int32_t& counter, int64_t& kyxz, kv::RealView x, kv::IntView xi) {
  // 1. The weights are used as given; values outside 0..1 are unusual.
  const double w = omega, t = tau;
  if (w < 0.0 || w > 1.0 || t < 0.0 || t > 1.0) {
    say(" Warning: HINV weights outside 0 to 1: omega " + ff::F(w, 8, 3) + ", tau " + ff::F(t, 8, 3));
    zkverror("HINV weights omega and tau are outside 0 to 1", errlev::kWarning);
  }

  // 2. The inputs.
  const kv::ExtRecord ra = kv::ExtRecord::of_matrix(kvr_constants::lcainv, kv::kPedigreeEntry);
  if (ra.size() < 1 || ra.form() != kv::kFormSparse)
    return refuse("Can't form HINV matrix because no NRM matrix (inverse) found!");
  if (ra.groupsdf() > 0) return refuse("Can't for HINV matrix with genetic groups!");
  const kv::ExtRecord rg = kv::ExtRecord::of_matrix(kvr_constants::lcainv, ginv);
  if (ginv < 1 || rg.form() != kv::kFormDense || rg.size() < 1)
    return refuse("Can't form HINV matrix because no dense GRM matrix (inverse) found!");
  const int32_t na = static_cast<int32_t>(ra.size()), ng = static_cast<int32_t>(rg.size());
  if (ng > na || workin::nan != na || workin::idbase < 0)
    return refuse("Can't form HINV matrix: the GRM has more rows than the pedigree has identities");

  // 3-4. The identity of each GRM row from the ID file.
  if (units::open(units::kShort, idfile, {.status = units::Status::old, .readonly = true}) != 0)
    return refuse("Unable to open HINV ID file " + idfile);
  const kv::IntView index = xi.sub(workin::idbase + 1, na);
  const kv::IntView values = xi.sub(workin::idbase + na + 1, xi.size() - workin::idbase - na);
  auto lookup = [&](const std::string& word) {
    std::vector<char> text(kv::kIdText, ' ');
    std::copy_n(word.begin(), std::min<size_t>(word.size(), text.size()), text.begin());
    int32_t n = na, kind = workin::pedalf, id = 0, isnew = 0, control = 0;
    aipack(std::span<char>(text), values, n, kind, id, n, index, n, isnew, control);
    return id;
  };
  std::string line;
  bool ended = false;
  for (int32_t k = 0; k < hskip && !ended; ++k) ended = units::read_line(units::kShort, line) != 0;
  std::vector<int32_t> genotyped;
  std::vector<int32_t> row_of(static_cast<size_t>(na) + 1, 0);
  int32_t invalid = 0, duplicated = 0;
  bool header_allowed = true;
  while (!ended && static_cast<int32_t>(genotyped.size()) < ng) {
    if (units::read_line(units::kShort, line) != 0) {
      ended = true;
      break;
    }
    std::string word(kv::trim(std::string_view(line).substr(0, std::min<size_t>(line.find(','), line.size()))));
    if (const size_t b = word.find_first_of(" \t"); b != std::string::npos) word.resize(b);
    const int32_t id = word.empty() ? 0 : lookup(word);
    if (id <= 0) {
      say(" Note: GRM identifier " + word + " is not in the pedigree list.");
      say("Use !HSKIP to skip any header lines.");
      if (header_allowed && genotyped.empty()) {
        header_allowed = false;
        continue;
      }
      ++invalid;
      genotyped.push_back(0);
      continue;
    }
    header_allowed = false;
    if (row_of[static_cast<size_t>(id)] != 0) {
      say(" Error: Identifier " + word + " is listed twice in HINV ID file " + idfile + " (rows " +
          ff::I0(row_of[static_cast<size_t>(id)]) + " and " + ff::I0(static_cast<int64_t>(genotyped.size()) + 1) +
          ")");
      ++duplicated;
    } else {
      row_of[static_cast<size_t>(id)] = static_cast<int32_t>(genotyped.size()) + 1;
    }
    genotyped.push_back(id);
  }
  units::close(units::kShort);
  if (static_cast<int32_t>(genotyped.size()) < ng) return refuse("Insufficient identifiers in HINV ID file " + idfile);
  if (invalid > 0) return refuse("Invalid identifiers in HINV ID file " + idfile);
  if (duplicated > 0) return refuse("Duplicate identifiers in HINV ID file " + idfile);

  // 5. H-inverse.
  HinvArgs h;
  h.na = na;
  h.ng = ng;
  h.omega = w;
  h.tau = t;
  h.genotyped = genotyped;
  h.aptr.resize(static_cast<size_t>(na) + 1);
  // The pedigree's tables follow its values: the cell count is the space
  // between them.
  const int64_t annz = (ra.index() - 1) / 2 - ra.first() + 1;
  if (annz < na || xi(ra.index() + na - 1) >= annz || xi(ra.index() + na + annz - 1) != na)
    return refuse("Can't form HINV matrix because no NRM matrix (inverse) found!");
  for (int32_t i = 1; i <= na; ++i) h.aptr[static_cast<size_t>(i - 1)] = xi(ra.index() + i - 1);
  h.aptr[static_cast<size_t>(na)] = annz;
  h.acol.assign(&xi(ra.index() + na), &xi(ra.index() + na) + annz);
  h.aval.assign(&x(ra.first()), &x(ra.first()) + annz);
  h.ginv.assign(&x(rg.first()), &x(rg.first()) + kv::packed_size(ng));
  formhgivmat(h);

  // Its place: the row table and columns from 4-byte word 2 kyxz + 1, the
  // log-determinant word and the values behind them.
  const int64_t nnz = static_cast<int64_t>(h.hcol.size());
  const int64_t ib = 2 * kyxz + 1;
  const int64_t ilast = ib + na + nnz - 1;
  const int64_t first = ilast / 2 + 3;
  if (first + nnz - 1 > x.size())
    return refuse("Increase workspace: the H-inverse needs " + ff::I0(first + nnz - 1) + " words");
  for (int32_t i = 1; i <= na; ++i) xi(ib + i - 1) = static_cast<int32_t>(h.hptr[static_cast<size_t>(i - 1)]);
  for (int64_t e = 1; e <= nnz; ++e) {
    xi(ib + na + e - 1) = h.hcol[static_cast<size_t>(e - 1)];
    x(first + e - 1) = h.hval[static_cast<size_t>(e - 1)];
  }

  // log|H| = -log|H-inverse|.
  int32_t nn = na, nsing = 0, nneg = 0;
  double ldinv = 0;
  const int64_t nodes = std::max<int64_t>(4 * nnz, 3 * int64_t{na}) + 64;
  std::vector<double> work(static_cast<size_t>(nodes));
  std::vector<int32_t> ints(static_cast<size_t>(2 * na + 2 * nodes));
  const kv::IntView iv(ints.data(), static_cast<int64_t>(ints.size()));
  zkvld7(nn, x.sub(first, nnz), xi.sub(ib, na), xi.sub(ib + na, nnz), kv::RealView(work.data(), nodes), iv.sub(1, na),
         iv.sub(na + 1, na), iv.sub(2 * na + 1, 2 * nodes), ldinv, nsing, nneg, workin::dvmdlu);
  if (nsing + nneg > 0)
    zkverror("GIV matrix not positive definite: Singular/Negative pivots " + ff::I0(nsing) + " " + ff::I0(nneg), errlev::kNotice);

  kv::StoredInverse m{na, kv::kFormSparse, first, ib, nnz, 0, -ldinv};
  int32_t entry = 0;
  if (record_inverse(kvr_constants::lcainv, workin::nainv, entry, m, x, xi) != 0) return 1;
  // The counter follows the table, so that a further GRM finds its own entry.
  ++counter;
  kyxz = first + nnz - 1;
  const std::string gname(kv::trim(grmfile));
  workch::smodel(112 - entry) = ("Hinv_" + gname).substr(0, 12);
  say(" GRM " + ff::I0(entry - 1) + ": " + "Hinv_" + gname + " formed from " + "NRM" + " and " + gname.substr(0, 24));
  say("as Hinv = Ainv + ( 0    0  //  0   " + ff::F(t, 5, 3) + " Ginv - " + ff::F(w, 5, 3) + " Ai_22 )");

  // _Hinv.sgiv beside the GRM file.
  const size_t dot = gname.rfind('.');
  const std::string out = (dot == std::string::npos ? gname : gname.substr(0, dot)) + "_Hinv.sgiv";
  const kv::givfiles::SparseRows rows(x.sub(first, nnz), xi.sub(ib, na), xi.sub(ib + na, nnz), na);
  if (kv::givfiles::write_giv_split_sparse(units::kShort, out, rows, -ldinv, 0) != 0) {
    say(" Warning: Could not write " + out);
    zkverror("The H-inverse could not be saved as " + out, errlev::kWarning);
  }
  return 0;
}
