// aidsum: the model-term set-up.  Completes the column statistics, forms
// the bases of spl(, fac(, pol(, leg(, bis(, mbf( and mdz( terms in a
// pre-pass, then walks the term table once more, sizing every term and
// writing its data summary row.
//
// Before: the records are stored, the level lists complete, the column sums
// gathered.  After: facode::flevel and the components of every term, the
// bases in the basis area with their register entries (workin::kzbkey,
// workin::ncspln), the bottom mark workdp::kyxz (and workin::lyxz) on the
// last word of the last basis, the data summary table and XML element.
// Reads and writes the blocks facode, workin, workdp (kyxz, se), reord
// (the list keys, when labels are added) and smllcm (the statistics).
#include "design/aidsum.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <string>
#include <vector>

#include "datain/levellists.h"
#include "datain/mbf.h"
#include "datain/recordstore.h"
#include "design/condlevel.h"
#include "design/datasummary.h"
#include "design/qtlinterval.h"
#include "design/spline.h"
#include "design/termsize.h"
#include "foundation/blocks/alphacommon.h"
#include "foundation/blocks/facode.h"
#include "foundation/blocks/kvr_constants.h"
#include "foundation/blocks/reord.h"
#include "foundation/blocks/smllcm.h"
#include "foundation/blocks/workch.h"
#include "foundation/blocks/workdp.h"
#include "foundation/blocks/workin.h"
#include "foundation/ffmt.h"
#include "foundation/messages.h"
#include "foundation/records.h"
#include "foundation/termkinds.h"
#include "foundation/text.h"
#include "foundation/units.h"
#include "foundation/xmlwriter.h"
#include "pedigree/dominance.h"

namespace units = kv::units;
using datasummary::ColumnStats;
using kv::ffmt::F;
using kv::ffmt::G;
using kv::ffmt::I;
using kv::ffmt::I0;

namespace {

// Transformation codes of marker maps.
constexpr int32_t kMarkerMap = 68;
constexpr int32_t kDominance = 70;

std::vector<BisquareLayout> g_layouts;  // per term, bisquare terms only
const BisquareLayout g_no_layout{};

std::string name(int32_t t) { return std::string(alphacommon::factor(t).trimmed()); }
bool begins(int32_t t, std::string_view s) { return alphacommon::factor(t).view().starts_with(s); }

int64_t nearest(double v) { return std::llround(v); }

bool is_column(int32_t k) { return k >= 1 && k <= reord::lbin; }
ColumnStats stats(int32_t k) { return is_column(k) ? datasummary::column_stats(k) : ColumnStats{}; }
int32_t missing_count(int32_t k) { return is_column(k) ? smllcm::rlevel(k) : 0; }

struct Ctx {
  AidsumArgs& a;
  std::string& text;
  int32_t zeros(int32_t k) const { return is_column(k) && k <= a.zeros.size() ? a.zeros(k) : 0; }
  bool response(int32_t k) const {
    for (int32_t i = 1; i <= facode::ntrt && i <= a.response_columns.size(); ++i)
      if (a.response_columns(i) == k) return true;
    return false;
  }
  void set_text(const std::string& s) { text = s.substr(0, std::min<size_t>(s.size(), 60)); }
};

bool debug() { return facode::debug; }

// Print name of relationship matrix m (the table holds model code k at
// entry k + 113, and matrix m has the code -1 - m).
std::string matrix_name(int32_t m) {
  const int32_t k = 112 - m;
  return k >= 1 && k <= 128 ? std::string(workch::smodel(k).view()) : std::string(12, ' ');
}
void trace(const std::string& line) {
  if (workin::dvmdlu > 0) units::write_line(workin::dvmdlu, line);
}
std::string components(int32_t t) {
  return I(facode::inter(1, t), 7) + I(facode::inter(2, t), 7) + I(facode::inter(3, t), 7) +
         I(facode::inter(4, t), 7);
}

// Values of data column `column` of every stored record.
std::vector<double> column_values(const AidsumArgs& a, int32_t column) {
  std::vector<double> v(static_cast<size_t>(std::max(0, workin::nrow)));
  std::vector<double> buffer(static_cast<size_t>(std::max(1, reord::lbin)));
  kv::RealView b(buffer.data(), static_cast<int64_t>(buffer.size()));
  for (int32_t r = 1; r <= workin::nrow; ++r) {
    rstore(a.x, a.xi, b, -r);
    v[r - 1] = b(column);
  }
  return v;
}

// The data column of field term f (its first column), or f itself when f is
// not a data field.
int32_t field_column(int32_t f) {
  if (f >= 1 && f <= facode::nfact && facode::nlev(f) >= 1) return facode::inter(3, f) + 1;
  return f;
}

// The !PVAL points of a two-coordinate term: the lists of the fields that
// read its two columns, taken in pairs (x, y) one after another; none unless
// both fields have a list and the lists are as long.
std::vector<double> pval_pairs(const AidsumArgs& a, int32_t column, int32_t second_field) {
  int32_t first_field = 0;
  for (int32_t f = 1; f <= facode::nfact && first_field == 0; ++f)
    if (f != second_field && facode::nlev(f) == 1 && facode::inter(3, f) + 1 == column) first_field = f;
  std::vector<double> pairs;
  if (first_field == 0 || second_field < 1 || second_field > facode::nfact) return pairs;
  const int32_t n = facode::inter(4, first_field);
  const int64_t at1 = facode::inter(2, first_field), at2 = facode::inter(2, second_field);
  if (n < 1 || n != facode::inter(4, second_field) || at1 < 1 || at2 < 1 || at1 + n - 1 > a.x.size() ||
      at2 + n - 1 > a.x.size())
    return pairs;
  for (int32_t k = 0; k < n; ++k) {
    pairs.push_back(a.x(at1 + k));
    pairs.push_back(a.x(at2 + k));
  }
  return pairs;
}

// The name of the data field that holds record column `column` (blank
// when none does).
std::string column_name(int32_t column) {
  for (int32_t f = 1; f <= facode::nfact; ++f) {
    const int32_t first = facode::inter(3, f) + 1;
    if (facode::nlev(f) >= 1 && facode::inter(1, f) >= -1 && column >= first && column < first + facode::nlev(f))
      return name(f);
  }
  return "";
}

// The family-map term (kind -33) that term t is written around, as
// fam(animal) in giv1(fam(animal)); 0 when t has none inside.
int32_t family_term_within(int32_t t) {
  const std::string outer = name(t);
  for (int32_t k = 1; k < t; ++k) {
    if (facode::inter(1, k) != tkind::kFamily || facode::inter(3, k) != facode::inter(3, t)) continue;
    const std::string inner = name(k);
    const size_t at = outer.find("(" + inner);
    if (at == std::string::npos) continue;
    const size_t end = at + 1 + inner.size();
    if (end < outer.size() && (outer[end] == ')' || outer[end] == ',')) return k;
  }
  return 0;
}

// Whether the map of family-map term k takes every level to itself.
bool identity_map(kv::IntView xi, int32_t k) {
  const int32_t m = facode::inter(2, k);
  if (m < 1 || m > 250) return false;
  const int64_t base = workin::kzbkey(3 * m - 2);
  for (int32_t l = 1; l <= workin::kzbkey(3 * m); ++l)
    if (base + l < 1 || base + l > xi.size() || xi(base + l) != l) return false;
  return true;
}

// Whether `words` more words fit in the basis area above the bottom mark.
// The register holds positions of the 32-bit view in 32-bit words, so the
// area must also end below 2^31 of that view.
bool place_words(const AidsumArgs& a, int64_t words) {
  const int64_t end = workdp::kyxz + words;
  return end <= std::min<int64_t>(a.basis_limit, a.x.size()) && 2 * end < INT32_MAX;
}

// ---------------------------------------------------------------------------
// Basis pre-pass
// ---------------------------------------------------------------------------

// Step 7's bookkeeping for a formed spl/fac/pol/leg basis: the register
// entry, the copy into the basis area, the mark moved past it.
int32_t store_basis(Ctx& c, int32_t t, const SplineTable& tab, int32_t coords) {
  AidsumArgs& a = c.a;
  const int32_t code = facode::inter(1, t);
  const int32_t p = static_cast<int32_t>(tab.points.size());
  const int32_t n = tab.size;
  const int64_t index_words = (static_cast<int64_t>(workin::nrow) + 1) / 2;
  const int64_t table_words = code == splinekind::kFac ? 0 : static_cast<int64_t>(p) * n;
  if (!place_words(a, index_words + static_cast<int64_t>(p) * coords + table_words)) {
    units::write_line(units::kListing, " Error: Memory overflow storing the basis of " + name(t) +
                                           ". Increase workspace.");
    return 1;
  }
  if (count_basis(c.text) != 0) return 1;
  const int32_t m = workin::ncspln;
  const int64_t k = workdp::kyxz;
  const int64_t first = k + index_words;
  const int64_t second = first + static_cast<int64_t>(p) * coords;
  // A basis across traits reads no column: no record has a point of its own.
  for (int32_t r = 1; r <= workin::nrow; ++r)
    a.xi(2 * k + r) = tab.point_of_record.empty() ? 0 : tab.point_of_record[r - 1];
  if (workin::nrow % 2 == 1) a.xi(2 * k + workin::nrow + 1) = 0;
  for (int32_t i = 1; i <= p; ++i) {
    a.x(first + i) = tab.points[i - 1];
    if (coords == 2) a.x(first + p + i) = tab.points2[i - 1];
  }
  if (code == splinekind::kSpl) {
    for (int32_t i = 1; i <= p; ++i)
      for (int32_t j = 1; j <= n; ++j) a.x(second + static_cast<int64_t>(i - 1) * n + j) = tab.row_value(i, j);
  } else if (code != splinekind::kFac) {
    for (int32_t j = 1; j <= n; ++j)
      for (int32_t i = 1; i <= p; ++i) a.x(second + static_cast<int64_t>(j - 1) * p + i) = tab.row_value(i, j);
  }
  workin::kzbkey(3 * m - 2) = static_cast<int32_t>(first);
  workin::kzbkey(3 * m - 1) = static_cast<int32_t>(second);
  workin::kzbkey(3 * m) = static_cast<int32_t>(2 * k);
  facode::inter(2, t) = m;
  workdp::kyxz = second + table_words;
  workin::lyxz = static_cast<int32_t>(workdp::kyxz);
  return 0;
}

// Step 8: the basis values on .res.
void list_basis(int32_t t, const SplineTable& tab) {
  const int32_t code = facode::inter(1, t);
  const int32_t p = static_cast<int32_t>(tab.points.size());
  const int32_t n = tab.size;
  if (code == splinekind::kFac) {
    units::write_line(units::kRes, "Variate coded as factor " + name(t));
    const std::vector<double>& v = tab.points;
    const bool wide = p >= 2 && v[p - 1] + v[p - 2] > 199.0;
    for (int32_t i = 0; i < p; i += 12) {
      std::string line = " ";
      for (int32_t j = i; j < std::min(p, i + 12); ++j)
        line += wide ? F(v[j], 10, 1) : (j == i ? F(v[j], 15, 5) : F(v[j], 10, 5));
      units::write_line(units::kRes, line);
    }
    return;
  }
  if (code == splinekind::kSpl) {
    units::write_line(units::kRes, name(t) + " has " + I0(n) + " levels.  Z matrix standardized for scale.");
  } else {
    units::write_line(units::kRes, kv::ffmt::list(name(t)) + kv::ffmt::list(" has ") + kv::ffmt::list(n) +
                                       kv::ffmt::list(" levels"));
  }
  if (facode::icycle >= 2) return;
  for (int32_t i = 1; i <= p; ++i) {
    std::string line = F(tab.points[i - 1], 12, 4);
    for (int32_t j = 1; j <= n; ++j) line += G(tab.row_value(i, j), 12, 4);
    units::write_line(units::kRes, line);
  }
}

// Steps 6 to 8 for a spl, fac, pol or leg term reading `column` (<= 0:
// points 1..|column|).  The work area handed to spline is the free part of
// the basis area.
int32_t form_spline(Ctx& c, int32_t t, int32_t column) {
  AidsumArgs& a = c.a;
  const int32_t code = facode::inter(1, t);
  c.set_text(" Unable to form " + name(t));
  // The column is itself a factor: the order of its classes shapes the basis.
  for (int32_t f = 1; f <= facode::nfact; ++f) {
    if (facode::nlev(f) < 1 || facode::inter(3, f) + 1 != column || f == t) continue;
    if (facode::flevel(f) > 1) {
      zkverror("The order of classes in " + name(f), errlev::kNotice);
      zkverror("    may not be appropriate forming " + name(t), errlev::kNotice);
      zkverror("    Use TABULATE Y ~ " + name(f) + "   to investigate.", errlev::kNotice);
    }
    break;
  }
  SplineInput in;
  in.kind = code;
  in.column = column;
  in.count = facode::inter(4, t);
  in.name = alphacommon::factor(t).trimmed();
  in.nrec = workin::nrow;
  in.missing = a.missing;
  const int32_t slot = std::min(7, -code);
  in.resolution = workdp::splstp(slot) > 0.0 ? workdp::splstp(slot) : 10000.0;
  in.scale = workdp::splscale;
  in.default_knots = code == splinekind::kSpl ? workin::knots : 0;
  std::vector<double> v1, v2;
  int32_t coords = 1;
  if (column >= 1) {
    v1 = column_values(a, column);
    in.value = [&v1](int32_t r) { return v1[r - 1]; };
  }
  if (code == splinekind::kFac && facode::inter(4, t) > 0) {
    coords = 2;
    const int32_t ycol = field_column(facode::inter(4, t));
    v2 = column_values(a, ycol);
    in.coords = 2;
    in.value2 = [&v2](int32_t r) { return v2[r - 1]; };
    in.prediction_points = a.prediction_points.empty() ? pval_pairs(a, column, facode::inter(4, t))
                                                       : a.prediction_points;
    in.use_prediction_points = a.gkrige;
    in.count = 0;
  }
  if (code == splinekind::kSpl && facode::inter(2, t) > 0 && facode::inter(4, t) > 0) {
    const int64_t at = facode::inter(2, t);
    for (int32_t k = 1; k <= facode::inter(4, t) && at + k <= a.x.size(); ++k) in.user_knots.push_back(a.x(at + k));
  }
  in.work_len = std::min<int64_t>(a.basis_limit, a.x.size()) - workdp::kyxz;
  if (debug())
    trace("Form " + name(t) + I(t, 6) + I(column, 6) + G(column >= 1 ? stats(column).min : 0.0, 12, 4) +
          G(column >= 1 ? stats(column).max : 0.0, 12, 4) + components(t));
  SplineTable tab;
  if (spline(in, tab) != 0) return 1;
  if (tab.user_knots_dropped) facode::inter(2, t) = 0;
  if (code == splinekind::kFac) {
    facode::flevel(t) = tab.size;
    if (facode::inter(4, t) > 0) facode::inter(3, t) += 1000 * field_column(facode::inter(4, t));
    if (debug())
      trace("FAC(A,B)   " + I(coords, 6) + I(tab.size, 6) + I(code, 6) + components(t));
  } else {
    if (tab.size < 1) {
      c.set_text(" Insufficient points for " + name(t));
      return 1;
    }
    facode::flevel(t) = tab.size;
  }
  facode::nlev(t) = 0;
  if (store_basis(c, t, tab, coords) != 0) return 1;
  if (code == splinekind::kSpl) facode::inter(4, t) = static_cast<int32_t>(tab.points.size());
  if (debug()) trace("Exit Spline" + I(facode::flevel(t), 7) + components(t));
  list_basis(t, tab);
  return 0;
}

// Step 4: mbf and mdz terms through the record-to-row matching.
int32_t form_mbf(Ctx& c, int32_t t, int32_t column) {
  AidsumArgs& a = c.a;
  const int32_t code = facode::inter(1, t);
  const int32_t m = facode::inter(2, t);
  c.set_text(name(t) + " must be predefined with !MBF qualifier");
  if (m < 1 || m > workin::ncspln) return 1;
  const int32_t nrec = workin::nrow;
  const int64_t k = workdp::kyxz;
  if (!place_words(a, (static_cast<int64_t>(nrec) + 1) / 2)) {
    c.set_text(" Unable to form " + name(t));
    return 1;
  }
  const int32_t rows = workin::kzbkey(3 * m);
  const int64_t table = workin::kzbkey(3 * m - 2);
  std::vector<int32_t> match(static_cast<size_t>(std::max(1, nrec)), 0);
  std::vector<double> buffer(static_cast<size_t>(std::max(1, reord::lbin)));
  int32_t unmatched = 0;
  kv::RealView keys = table >= 0 && table + rows <= a.x.size() ? kv::RealView(a.x.data() + table, rows)
                                                                 : kv::RealView(a.x.data(), 0);
  (code == -24 ? mbfzed : sbfzed)(kv::RealView(buffer.data(), static_cast<int64_t>(buffer.size())), column,
                                  kv::IntView(match.data(), nrec), a.xi, nrec, keys, rows, a.missing, a.x,
                                  unmatched);
  // Visited from the last stored record to the first.
  for (int32_t i = 1; i <= nrec; ++i) a.xi(2 * k + i) = match[static_cast<size_t>(nrec - i)];
  if (unmatched > 0 && workin::mvinclude == 0) {
    units::write_line(units::kListing,
                      " Error: Use  !MVINCLUDE or !MVREMOVE to handle missing KEY in MBF definition " + name(t));
    return 1;
  }
  workin::kzbkey(3 * m) = static_cast<int32_t>(2 * k);
  workdp::kyxz = k + (static_cast<int64_t>(nrec) + 1) / 2;
  workin::lyxz = static_cast<int32_t>(workdp::kyxz);
  // The term's size is the table's column count (the fourth component as
  // the declaration left it), which then gives way to the row count.
  facode::flevel(t) = facode::inter(4, t);
  facode::inter(4, t) = rows;
  facode::nlev(t) = 0;
  return 0;
}

// Step 9: terms that refer to the term just sized.
void update_referrers(int32_t t) {
  for (int32_t j = t + 1; j <= facode::nfact; ++j) {
    if (facode::inter(1, j) == -12 && facode::nlev(j) == 0 && facode::inter(2, j) == t)
      facode::flevel(j) = facode::flevel(t);
    const int32_t a = facode::inter(1, j), b = facode::inter(2, j);
    if (facode::nlev(j) != 0 || a < 1 || (a != t && b != t)) continue;
    if (facode::flevel(j) != facode::inter(3, j) * facode::inter(4, j)) continue;
    const int32_t sa = a == t ? facode::flevel(t) : facode::flevel(a);
    const int32_t sb = b == t ? facode::flevel(t) : (b >= 1 ? facode::flevel(b) : 1);
    facode::inter(3, j) = sa;
    facode::inter(4, j) = sb;
    facode::flevel(j) = sa * sb;
  }
}

// The range of a coordinate column: the statistics keep the smallest and
// largest nonzero values, but 0 is a coordinate like any other, so a column
// holding zeros reaches 0.
FieldRange coordinate_range(const Ctx& c, int32_t column) {
  const ColumnStats s = stats(column);
  FieldRange f{s.min, s.mean, s.max};
  if (c.zeros(column) > 0) {
    f.min = std::min(f.min, 0.0);
    f.max = std::max(f.max, 0.0);
  }
  return f;
}

int32_t basis_prepass(Ctx& c) {
  for (int32_t t = 1; t <= facode::nfact; ++t) {
    const int32_t code = facode::inter(1, t);
    if (code != -3 && code != -5 && code != -7 && code != -13 && code != -24 && code != -31 && code != -34)
      continue;
    if (facode::flevel(t) != code) continue;
    int32_t column = facode::inter(3, t) + 1;
    if (facode::nlev(t) == 0) {
      if (column >= 0) continue;
      column = -facode::flevel(-column);  // across traits: points 1..ntrt
      if (debug()) trace("SPline-Trait" + I(t, 6) + I(column, 6));
    }
    similar_terms(t);  // the Notices; the base field only sized the work area
    switch (code) {
      case -24:
      case -34:
        if (form_mbf(c, t, column) != 0) return 1;
        break;
      case -31: {
        units::write_line(units::kRes, " Setup for model term " + name(t));
        const int32_t yf = facode::inter(4, t);
        const int32_t ycol = yf > 0 ? field_column(yf) : 0;
        if (static_cast<size_t>(t) >= g_layouts.size()) g_layouts.resize(static_cast<size_t>(t) + 1);
        int32_t size = 0;
        bisquare(size, facode::inter(2, t), yf > 0, coordinate_range(c, column), coordinate_range(c, ycol),
                 g_layouts[static_cast<size_t>(t)]);
        facode::flevel(t) = size;
        break;
      }
      default:
        if (form_spline(c, t, column) != 0) return 1;
        break;
    }
    update_referrers(t);
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Main pass
// ---------------------------------------------------------------------------

bool named_in_model(int32_t t) {
  for (int32_t k = 1; k <= workin::nfactp; ++k)
    if (workin::neword(k) == t) return true;  // a negative entry was dropped from the model
  return false;
}

int32_t list_of(int32_t column) {
  return is_column(column) ? std::abs(static_cast<int32_t>(facode::trbase(column))) % 1000 : 0;
}

void function_row_of(const Ctx& c, int32_t t, int32_t column, bool with_sd) {
  if (column >= 1 && is_column(column))
    datasummary::function_row(t, alphacommon::factor(t).view(), with_sd ? 7 : 6, facode::flevel(t),
                              missing_count(column), c.zeros(column), stats(column));
  else
    datasummary::function_row(t, alphacommon::factor(t).view(), 1, facode::flevel(t));
}

void keyword_term(Ctx& c, int32_t t) {
  const int32_t code = facode::inter(1, t);
  const int32_t pos = facode::inter(3, t) + 1;
  std::string kind;
  keyword_term_size(t, kind);
  const std::string_view nm = alphacommon::factor(t).view();
  switch (code) {
    case -2: {
      const int32_t m = facode::inter(4, t);
      int32_t shown = workin::nan;
      if (m > 1) {
        kind = matrix_name(m);
        if (m < kv::ExtRecord::kMaxRecords) {
          shown = static_cast<int32_t>(kv::ExtRecord::of_matrix(kvr_constants::lcainv, m).size());
          facode::flevel(t) = std::max(facode::flevel(t), shown);
        }
      }
      datasummary::keyword_row(t, nm, shown, kind);
      return;
    }
    case -3: case -5: case -7: case -10: case -13: {
      if (code == -5 && pos > reord::lbin) {
        const int32_t x = pos % 1000, y = pos / 1000;
        datasummary::column_pair_row(t, nm, facode::flevel(t), pos, column_name(x), column_name(y));
        return;
      }
      // The column the basis was formed from: pos, or none for a basis
      // across traits.
      function_row_of(c, t, pos, code == -3);
      return;
    }
    case -31: {
      const int32_t yf = facode::inter(4, t);
      const int32_t x = pos, y = yf > 0 ? field_column(yf) : 0;
      datasummary::column_pair_row(t, nm, facode::flevel(t), x + 1000 * y, column_name(x), column_name(y));
      return;
    }
    default:
      break;
  }
  datasummary::keyword_row(t, nm, facode::flevel(t), kind);
}

// The "Fixed levels" rule of one-column fields marked -1 or -29.
int32_t fixed_levels(int32_t t, int32_t column) {
  const int32_t n = static_cast<int32_t>(nearest(stats(column).max));
  int32_t& size = facode::flevel(t);
  if (size == 1 && n > 2) size = n - 1;
  if (size + 1 != n && t < workin::ivals(std::min(t, 5000)))
    units::write_line(units::kListing, "  Notice: Fixed levels for factor " + name(t));
  size = n - 1;
  return is_column(column) && facode::trbase(column) < -1000 ? 1 : 0;
}

// Labels appended to the list of an xfa field so that it holds `size`.
int32_t extend_labels(Ctx& c, int32_t column, int32_t size) {
  const int32_t k = list_of(column);
  if (k < 1 || k > reord::nfll) return 0;
  kv::ListKey key(reord::fllkey, k);
  const int32_t marker = facode::trbase(column);
  const bool alpha = (marker > 0 && key.first() <= facode::maxfll) || (marker >= -1999 && marker <= -1000);
  const bool integer = key.first() > facode::maxfll;
  int32_t added = 0;
  while (key.count() < size) {
    ++added;
    if (alpha) {
      const char ch = static_cast<char>('0' + added);
      if (newalpha(std::string("Factor_") + ch, reord::fllkey, column, c.a.labels, false, kv::IntView()) != 0)
        return 1;
    } else if (integer) {
      if (newintegr(-added, c.a.xi, reord::fllkey, column, c.a.intlabel_low, c.a.intlabel_floor) != 0) return 1;
    } else {
      return 0;
    }
  }
  return 0;
}

// Rules of the one-column factor fields and other factor fields.
int32_t factor_field(Ctx& c, int32_t t, int32_t column) {
  int32_t& size = facode::flevel(t);
  const int32_t m = facode::inter(4, t);
  const double largest = stats(column).max;
  const bool below_ivals = t < workin::ivals(std::min(t, 5000));
  if (facode::nlev(t) == 1 && size > 2 && m > 0) {
    const int32_t n = static_cast<int32_t>(nearest(largest));
    if (size == m + 2 && n > 2) size = n + m;
    if (m + n != size) {
      if (below_ivals) units::write_line(units::kListing, "  Warning: Fixed levels for factor " + name(t));
      size = n + m;
    }
    if (begins(t, "xfa")) return extend_labels(c, column, size);
    return 0;
  }
  int32_t n = static_cast<int32_t>(largest);
  const int32_t list = list_of(column);
  const int32_t marker = is_column(column) ? facode::trbase(column) : 0;
  bool supplied = false;
  if (marker < -1000) {
    supplied = true;
  } else if (marker > 0 && list >= 1 && list <= reord::nfll && below_ivals) {
    const int32_t count = static_cast<int32_t>(kv::ListKey(reord::fllkey, list).count());
    if (count > 0) n = count;
  }
  if (size == 2 && n > workin::nobs && column <= workin::lread)
    units::write_line(units::kListing, "Notice: Consider using !I encoding for " + name(t));
  if (supplied && n <= size) facode::trbase(column) = static_cast<int16_t>(-1000 - marker);
  return factor_field_size(size, n, m, below_ivals, supplied, name(t));
}

// The kind text of data column `column`, the index-th of field t.
std::string column_kind(const Ctx& c, int32_t t, int32_t column, int32_t index) {
  if (c.response(column)) return "Variate";
  if (facode::inter(4, t) > 0 && facode::inter(2, t) == 0 && index == 1) return "Variate";
  if (column == workin::ncol || column == workin::ncol2) return "Weight";
  for (int32_t k = 51; k <= 50 + facode::ntrtf; ++k)
    if (facode::plusnn(k) == t) return "Weight";
  if (column == workin::offset && workin::offset > 0) return "Offset";
  if (column == workin::censor && workin::censor > 0) return "Censor";
  if (index >= 2) return datasummary::column_label(index, column);
  return "";
}

bool has_transformation(int32_t column, int32_t code, int32_t* value = nullptr) {
  for (int32_t k = 1; k <= facode::ntrval && k <= kv::kMaxFactors; ++k)
    if (facode::trcode(k) == code && facode::trcol(k) == column) {
      if (value) *value = static_cast<int32_t>(facode::trval(k));
      return true;
    }
  return false;
}

// Column rows of a data field (covariates, responses, weights and the
// columns of multi-column fields), with the marker-group check.
void column_rows(Ctx& c, int32_t t, int32_t column, bool named) {
  const int32_t width = std::max(1, facode::nlev(t));
  int32_t group = width > 1 && has_transformation(column, kMarkerMap) ? 1 : 0;
  for (int32_t i = 1; i <= width; ++i) {
    const int32_t k = column + i - 1;
    const ColumnStats s = stats(k);
    const std::string kind = column_kind(c, t, k, i);
    if (kind == "Variate" && !c.response(k)) workdp::se = s.mean;
    datasummary::column_row(t, alphacommon::factor(t).view(), kind, missing_count(k), c.zeros(k), s);
    if (!kind.empty()) datasummary::variate_xml(k, missing_count(k), c.zeros(k), s);
    if (kind.empty())
      datasummary::covariate_warnings(alphacommon::factor(t).view(), named, facode::faconst(t), c.zeros(k), s);
    if (group == 1) {
      const bool range = std::abs(s.min + 1.0) + std::abs(s.max - 1.0) <= 1e-4;
      const bool centred = std::abs(s.mean) <= std::sqrt(2.25 / std::max(1, workin::nrow));
      if (!range || !centred) group = -1;
    }
    // The missing-value term counts the missing responses.
    if (c.response(k) && workin::mvmeth > 0) facode::flevel(workin::mvmeth) += missing_count(k);
  }
  if (group == -1 && datasummary::table_on()) {
    units::write_line(units::kListing, " Warning: The preceding group does not have the characteristics expected of");
    units::write_line(units::kListing, std::string(10, ' ') + "marker data: range -1 to 1; mean close to zero");
  }
}

int32_t qtl_term(Ctx& c, int32_t t, int32_t column) {
  const std::string_view nm = alphacommon::factor(t).view();
  int32_t offset = 0;
  if (!has_transformation(column, kMarkerMap, &offset) && !has_transformation(column, kDominance, &offset)) {
    datasummary::qtl_row(t, nm, 0, 0.0, 0, 0.0, 0.0);
    return 0;
  }
  // The group's map: its value count (markers and the end) before them.
  std::vector<double> positions;
  double end = 0.0;
  if (offset >= 1 && offset <= c.a.x.size()) {
    const int32_t count = static_cast<int32_t>(c.a.x(offset));
    for (int32_t j = 1; j < count && offset + j <= c.a.x.size(); ++j) positions.push_back(c.a.x(offset + j));
    if (count >= 1 && offset + count <= c.a.x.size()) end = c.a.x(offset + count);
  }
  QtlCoefficients q;
  if (qtl_interval(positions, end, facode::faconst(t), c.a.missing, q) != 0) {
    c.set_text(std::string(kQtlOffGroup));
    return 1;
  }
  const int32_t left_col = q.left >= 1 ? column + q.left - 1 : column;
  facode::inter(3, t) = left_col - 1;
  facode::inter(2, t) = real_in_slot(q.cl);
  facode::inter(4, t) = real_in_slot(q.cr);
  const double expected = q.cl * stats(left_col).mean + (q.right >= 1 ? q.cr * stats(left_col + 1).mean : 0.0);
  datasummary::qtl_row(t, nm, q.left, q.cl, q.right, q.cr, expected);
  return 0;
}

// Table B: a term that reads data column `pos`.
// A random factor with one level in the data: its one effect cannot be
// told from the mean, so its variance has no information beside mu and the
// fit ends in singularities of the AI matrix.  The Warning names the term
// first; the fit goes on as the model asks.
void one_level_random(int32_t t) {
  bool random = false;
  for (int32_t i = 1; i <= workin::nfactp; ++i)
    if (workin::neword(i) == t && facode::gammas(i) != 0.0) random = true;
  if (!random) return;
  for (const std::string& l : {" Warning: the random term " + name(t) + " has one level in the data.",
                               std::string("          With a mean (mu) in the model its one effect cannot be told "
                                           "from it, and its variance cannot be estimated.")}) {
    units::write_line(units::kListing, l);
    units::write_line(units::kScreen, l);
  }
}

int32_t data_column_term(Ctx& c, int32_t t, int32_t pos, bool named) {
  const int32_t code = facode::inter(1, t);
  const std::string_view nm = alphacommon::factor(t).view();
  const ColumnStats s = stats(pos);
  const int32_t nmiss = missing_count(pos), nzero = c.zeros(pos);
  const int32_t largest = static_cast<int32_t>(nearest(s.max));
  const bool table = datasummary::table_on();
  std::string kind;
  switch (code) {
    case -1:
      datasummary::pedigree_row(t, nm, workin::nan, nmiss, nzero, s);
      aixml::xmli("PedigreeLength", facode::flevel(t));
      return 0;
    case -2: {
      // An identity or relationship term reads its column's own levels: the
      // map of a fam() term inside it is not applied.  That is the fam()
      // model only when the map takes every level to itself (a !DOM 1
      // pedigree); otherwise the term would fit the column's levels with
      // a matrix over the families, so it is refused.
      if (const int32_t f = family_term_within(t); f != 0 && !identity_map(c.a.xi, f)) {
        const int32_t m = facode::inter(4, t) % 1000;
        const std::string l1 = " Error: " + name(t) + " fits the levels of " + column_name(pos) +
                               ", not the families that " + name(f) + " maps them to.";
        const std::string l2 =
            std::string(8, ' ') + "Fit " + name(f) +
            (m > 1 ? " itself and name the matrix on its structure line: " + name(f) + " 0 GIV" + I0(m - 1) +
                         " <value>"
                   : " itself.");
        for (const std::string& l : {l1, l2}) {
          units::write_line(units::kListing, l);
          units::write_line(units::kScreen, l);
        }
        c.set_text(name(t) + " ignores the family map");
        return 1;
      }
      kind = " Identity";
      if (facode::nlev(t) == 1 && largest > facode::flevel(t)) facode::flevel(t) = largest;
      int32_t m = facode::inter(4, t);
      if (m > 1) {
        m %= 1000;
        facode::inter(4, t) = m;
        kind = " " + matrix_name(m);
        const int64_t have =
            m >= 1 && m < kv::ExtRecord::kMaxRecords ? kv::ExtRecord::of_matrix(kvr_constants::lcainv, m).size() : 0;
        if (have < facode::flevel(t) && table) {
          // On the screen as well: levels beyond the matrix are fitted as
          // unrelated, which a matrix read short would otherwise hide.
          const std::string l1 = " Note: The GRM matrix specified in " + name(t) + " is smaller ( " + I0(have) +
                                 ") than " + column_name(pos) + " ( " + I0(facode::flevel(t)) + ")";
          const std::string l2 = std::string(7, ' ') + " and is extended with an Identity to cover the extra levels.";
          for (const std::string& l : {l1, l2}) {
            units::write_line(units::kListing, l);
            units::write_line(units::kScreen, l);
          }
        }
      }
      datasummary::factor_row(t, nm, 1, facode::flevel(t));
      return 0;
    }
    case -27: {
      const int32_t w = facode::nlev(t) <= 1 ? 1 : (facode::inter(2, t) < 1 ? 1 : facode::inter(4, t));
      if (facode::nlev(t) <= 1) {
        kind = "SUBSET of factor levels";
      } else if (w >= facode::flevel(t)) {
        kind = "SUBSET of variates";
      } else {
        kind = "SUBSET of factor variables";
        for (int32_t k = 1; k < t; ++k)
          if (facode::inter(3, k) == facode::inter(3, t) && facode::nlev(k) >= 1) {
            facode::flevel(t) = facode::flevel(k) / facode::nlev(k) * w;
            break;
          }
      }
      datasummary::text_row(t, nm, facode::flevel(t), kind);
      return 0;
    }
    case -37:
      if (largest != facode::inter(4, t) && table)
        units::write_line(units::kListing, " Notice: Number of new codes (" + I0(facode::inter(4, t)) + ") for " +
                                               name(t) + " does not match levels in base factor (" + I0(largest) +
                                               ")");
      datasummary::text_row(t, nm, facode::flevel(t), "GROUPed factor");
      return 0;
    case -33: {
      if (facode::flevel(t) <= 0) {
        // The first matrix after the pedigree's, as a dominance pedigree
        // forms it: the dominance matrix over the pedigree's identities
        // (!DOM 1), or the between-family matrix with its family map over
        // the identities (!DOM 2 and up).
        const kv::ExtRecord fam = kv::ExtRecord::of_matrix(kvr_constants::lcainv, 2);
        const std::vector<int32_t>& families = dominance_families();
        const bool dense = fam.form() == 9 && fam.size() > 1;
        const bool by_identity = dense && fam.size() == workin::nan;
        const bool by_family = dense && !by_identity && workin::nan > 0 &&
                               static_cast<int64_t>(families.size()) == workin::nan;
        if (by_identity || by_family) {
          // The term's map takes identity l to its row of the matrix (row l,
          // or its family's), a new register entry in the basis area, and
          // the term takes the matrix's size.
          const int32_t n = workin::nan;
          const int64_t words = (static_cast<int64_t>(n) + 1) / 2;
          if (!place_words(c.a, words)) {
            c.set_text(" Unable to form " + name(t));
            return 1;
          }
          if (count_basis(c.text) != 0) return 1;
          const int32_t m = workin::ncspln;
          const int64_t k = workdp::kyxz;
          for (int32_t l = 1; l <= n; ++l) c.a.xi(2 * k + l) = by_identity ? l : families[size_t(l - 1)];
          if (n % 2 == 1) c.a.xi(2 * k + n + 1) = 0;
          workin::kzbkey(3 * m - 2) = static_cast<int32_t>(2 * k);
          workin::kzbkey(3 * m - 1) = static_cast<int32_t>(2 * k);
          workin::kzbkey(3 * m) = n;
          facode::inter(2, t) = m;
          facode::flevel(t) = static_cast<int32_t>(fam.size());
          workdp::kyxz = k + words;
          workin::lyxz = static_cast<int32_t>(workdp::kyxz);
        } else {
          if (table) {
            units::write_line(units::kListing, " Error: " + column_name(pos) +
                                                   " MUST be predefined using a ");
            units::write_line(units::kListing, std::string(8, ' ') + " !FAMILY  " + name(t) +
                                                   " <filename>  statement, or using !DOM 2 on a pedigree.");
          }
          c.set_text(name(t) + " not defined.");
          return 1;
        }
      }
      const int32_t m = facode::inter(2, t);
      const int32_t count = m >= 1 && m <= 250 ? workin::kzbkey(3 * m) : 0;
      if (count < largest && table)
        units::write_line(units::kListing, " Warning: Fewer levels in FAMILY mapping list [" + I0(count) +
                                               "] than required [" + I0(largest) + "].");
      datasummary::factor_row(t, nm, 2, facode::flevel(t), nmiss);
      return 0;
    }
    case -35: {
      const int32_t m = facode::inter(2, t);
      const int32_t count = m >= 1 && m <= 250 ? workin::kzbkey(3 * m) : 0;
      if (count < largest && table)
        units::write_line(units::kListing, " Warning: Fewer levels in MBF FACTOR mapping list [" + I0(count) +
                                               "] than required [" + I0(largest) + "].");
      datasummary::factor_row(t, nm, 2, facode::flevel(t), nmiss);
      return 0;
    }
    case -40:
      keyword_term_size(t, kind);
      datasummary::factor_row(t, nm, 1, facode::flevel(t));
      return 0;
    case -15: {
      if (facode::faconst(t) == c.a.missing)
        condition_level(alphacommon::factor(t).view(), pos, c.a.xi, c.a.labels, facode::faconst(t));
      facode::inter(4, t) = static_cast<int32_t>(facode::faconst(t));
      facode::inter(2, t) = largest;
      const double value = facode::faconst(t);
      if (value > s.max || (value == 0.0 && nmiss == 0)) {
        const std::string line = " Notice: " + name(t) + " condition value " + I0(facode::inter(4, t)) +
                                 " is outside range of data";
        units::write_line(units::kListing, line);
        units::write_line(units::kScreen, line);
      }
      // A level the factor does not have gives a term with no record: as a
      // random term its variance is left without information, and the fit
      // used to end in singularities of the AI matrix without naming it.
      if (value < 0.0 || value > s.max) {
        const std::string l = " Error: the model term " + name(t) + " asks for level " + I0(facode::inter(4, t)) +
                              " of " + column_name(pos) + ", which has " + I0(largest) + " level" +
                              (largest == 1 ? "" : "s") + " in the data (1 to " + I0(largest) + ").";
        units::write_line(units::kListing, l);
        units::write_line(units::kScreen, l);
        c.set_text(" No such level: " + name(t));
        return 1;
      }
      facode::flevel(t) = 1;
      function_row_of(c, t, pos, false);
      return 0;
    }
    case -30:
      if (s.min < 0.0 || (nmiss > 0 && facode::inter(4, t) != 2000)) {
        units::write_line(units::kListing, " Warning: " + name(t) + " will generate ZERO in design");
        units::write_line(units::kListing, std::string(10, ' ') + "for negative or zero data values");
      }
      column_term_size(t, pos, s.max, kind);
      datasummary::constant_row(t, nm, facode::inter(4, t) / 1000, kind, facode::faconst(t));
      return 0;
    case -25: {
      const int32_t n = static_cast<int32_t>(s.max);
      if (n != facode::inter(4, t))
        units::write_line(units::kListing, " Contrast " + name(t) + " defined with " + I0(facode::inter(4, t)) +
                                               " levels is based on variable " + I0(pos) + " with " + I0(n) +
                                               " levels!");
      datasummary::contrast_row(t, nm, "Contrast", nmiss, nzero, s);
      return 0;
    }
    case -26:
      return qtl_term(c, t, pos);
    case -16: case -17:
      column_term_size(t, pos, s.max, kind);
      datasummary::constant_row(t, nm, facode::flevel(t), kind, facode::faconst(t));
      return 0;
    case -38:
      column_term_size(t, pos, s.max, kind);
      datasummary::keyword_row(t, nm, 1, kind);
      return 0;
    case -42: case -44:
      column_term_size(t, pos, s.max, kind);
      datasummary::kind_row(t, nm, kind);
      return 0;
    case -6: case -5: case -7: case -24: case -34: case -9:
      column_term_size(t, pos, s.max, kind);
      function_row_of(c, t, pos, code == -9 && facode::inter(4, t) != 0);
      return 0;
    case -31:
      column_term_size(t, pos, s.max, kind);
      datasummary::function_row(t, nm, 1, facode::flevel(t));
      return 0;
    default:
      break;
  }
  // Data fields (and the covariate functions of a column).
  if ((code == -22 || code == -23) && facode::faconst(t) == c.a.missing)
    condition_level(alphacommon::factor(t).view(), pos, c.a.xi, c.a.labels, facode::faconst(t));
  const int32_t fourth = facode::inter(4, t);
  if (facode::nlev(t) == 1 && (fourth == -1 || fourth == -29)) {
    if (facode::flevel(t) > 0 && is_column(pos) && fixed_levels(t, pos) != 0) return 1;
    if (!is_column(pos)) {
      datasummary::factor_row(t, nm, 1, facode::flevel(t));
      return 0;
    }
  } else if (facode::flevel(t) > 1 && code >= 0) {
    if (factor_field(c, t, pos) != 0) return 1;
  }
  if (facode::nlev(t) == 1 && facode::flevel(t) > 1 && code >= 0 && largest == 1) one_level_random(t);
  if (facode::nlev(t) == 1 && facode::flevel(t) > 1) {
    datasummary::factor_row(t, nm, 6, facode::flevel(t), nmiss, nzero, s);
    if (c.response(pos) && workin::mvmeth > 0) facode::flevel(workin::mvmeth) += nmiss;
    return 0;
  }
  column_rows(c, t, pos, named);
  return 0;
}

int32_t main_pass(Ctx& c) {
  for (int32_t t = 1; t <= facode::nfact; ++t) {
    const std::string_view nm = alphacommon::factor(t).view();
    datasummary::variable(t, nm, facode::nlev(t));
    const bool named = named_in_model(t);
    const int32_t code = facode::inter(1, t);
    const int32_t pos = facode::inter(3, t) + 1;

    // A plain data field (size 0, or 1 as the field definitions leave a
    // field declared without a count): a factor when the model names it and
    // it is coded 1..k.
    const bool plain = facode::flevel(t) == 0 || (facode::flevel(t) == 1 && code == 1);
    if (facode::nlev(t) != 0 && plain && code >= 0) {
      const bool special = pos == workin::ncol || pos == workin::ncol2 || pos == workin::nycol;
      const ColumnStats s = stats(pos);
      // The statistics keep the smallest nonzero value: a column holding
      // zeros has 0 as its smallest value.
      const double smallest = c.zeros(pos) > 0 ? 0.0 : s.min;
      facode::flevel(t) = plain_field_size(special && pos > 0, named, smallest, s.max);
    }
    // A one-column field of size 1 with a level list takes the list's count.
    if (facode::nlev(t) == 1 && facode::flevel(t) == 1 && !begins(t, "lin(") && code == 1) {
      const int32_t k = list_of(pos);
      if (k >= 1 && k <= reord::nfll) {
        const kv::ListKey key(reord::fllkey, k);
        if (key.sort() == -1 && key.count() > 1) facode::flevel(t) = static_cast<int32_t>(key.count());
      }
    }
    if (begins(t, "link(")) {
      datasummary::function_row(t, nm, 1, facode::flevel(t));
      continue;
    }
    if (facode::nlev(t) == 0 && code >= 0) {
      const int32_t before = facode::flevel(t);
      const int32_t a = code, b = facode::inter(2, t);
      auto component = [](int32_t k) {
        return datasummary::Component{k, k >= 1 ? alphacommon::factor(k).view() : std::string_view(),
                                      k >= 1 ? facode::flevel(k) : 0};
      };
      interaction_size(t);
      if (debug() && before != facode::flevel(t)) {
        const std::string line = I(t, 4) + " " + name(t) + I(before, 9);
        units::write_line(units::kScreen, line);
        units::write_line(units::kScreen, "    changed to ");
        units::write_line(units::kScreen, I(t, 4) + " " + name(t) + I(facode::flevel(t), 9));
      }
      datasummary::interaction_row(t, nm, facode::flevel(t), component(a), component(facode::inter(2, t) > 0 ? b : 0));
      if (facode::inter(3, t) != 0 || b <= 0) datasummary::vlevel(facode::flevel(t));
      continue;
    }
    if (facode::nlev(t) == 0) {
      keyword_term(c, t);
      datasummary::vlevel(facode::flevel(t));
      continue;
    }
    if (data_column_term(c, t, pos, named) != 0) return 1;
    if (code < 0) datasummary::vlevel(facode::flevel(t));
  }
  return 0;
}

}  // namespace

const BisquareLayout& bisquare_layout(int32_t t) {
  if (t >= 1 && static_cast<size_t>(t) < g_layouts.size()) return g_layouts[static_cast<size_t>(t)];
  return g_no_layout;
}

void aidsum_reset() { g_layouts.clear(); }

int32_t aidsum(AidsumArgs& a, std::string& text) {
  text.clear();
  Ctx c{a, text};
  datasummary::complete_statistics(reord::lbin, workin::nobs);
  if (basis_prepass(c) != 0) return 1;
  datasummary::begin(a.records_read);
  const int32_t status = main_pass(c);
  datasummary::end();
  return status;
}
