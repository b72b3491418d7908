// Factor levels and labels (see factors.h).  A factor's lists are vectors
// of the column; a reorder checks the whole permutation before it changes
// anything, so a refusal leaves the column as it was.
#include "datafiles/core/factors.h"

#include <algorithm>
#include <cstdlib>
#include <numeric>

#include "datafiles/core/cformat.h"
#include "datafiles/core/dates.h"
#include "datafiles/core/loadcontext.h"

namespace kavrel::datafiles {

// Gives a factor column its levels and labels, adds items and puts levels in a new order. Cells
// hold 1-based level numbers, so a reorder must move the level values, the labels and the cells
// together. Calendar ordering recognises the kind of labels from a reference list, turns each
// label into a sort key, sorts the keys into a permutation and hands that to zks_factor_reorder,
// which makes the actual change. A result of 0 means that the request was refused.
const char* const zks_compass_points[16] = {"N", "NNE", "NE", "NEE", "E", "SEE", "SE", "SSE",
                                            "S", "SSW", "SW", "SWW", "W", "NWW", "NW", "NNW"};

namespace {

bool is_factor_with_sheet(const column* c) { return c && c->column_type == kFactorColumn && c->sheet; }

// The entries of a kind's list and the characters compared when
// recognising a label and when ordering it.
struct reference_list {
  std::vector<std::string> entries;
  std::size_t recognise = 0;
  std::size_t order = 0;
};

// Fills the list afresh for each call. An unknown kind returns false with the list empty, and
// callers treat that as a refusal.
bool reference_of(int kind, const LoadContext& ctx, reference_list& out) {
  const defaults_record& d = ctx.defaults;
  out.entries.clear();
  switch (static_cast<label_kind>(kind)) {
    case label_kind::compass_points:
      out.entries.assign(std::begin(zks_compass_points), std::end(zks_compass_points));
      out.recognise = 5;
      out.order = 3;
      return true;
    case label_kind::day_names:
      // Both the day and month arrays of the defaults are read from index 1, while the list built
      // here counts from 0.
      for (int i = 1; i <= 7; ++i) out.entries.push_back(d.day_names[static_cast<std::size_t>(i)].str());
      out.recognise = out.order = 3;
      return true;
    case label_kind::month_abbreviations:
      for (int i = 1; i <= 12; ++i) out.entries.push_back(d.month_abbreviations[static_cast<std::size_t>(i)].str());
      out.recognise = out.order = 3;
      return true;
    case label_kind::month_names:
      for (int i = 1; i <= 12; ++i) out.entries.push_back(d.month_names[static_cast<std::size_t>(i)].str());
      out.recognise = 4;
      out.order = 12;
      return true;
  }
  return false;
}

// The label list may be shorter or longer than the level count. The smaller number keeps indexing
// inside the list and ignores labels that belong to no level.
std::int64_t label_count(const column& c) { return std::min(c.nlabels(), c.nlevels); }

}  // namespace

// When values is given it must hold at least nlevels numbers. Null gives the levels 1, 2, 3 and so
// on.
int zks_fac_default_levels(column* c, const double* values) {
  if (!is_factor_with_sheet(c) || c->nlevels < 1) return 0;
  c->level_values.assign(static_cast<std::size_t>(c->nlevels), 0.0);
  for (std::int64_t i = 0; i < c->nlevels; ++i)
    c->level_values[static_cast<std::size_t>(i)] = values ? values[i] : static_cast<double>(i + 1);
  c->factor_representation = 1;
  c->representation = kGeneralRepresentation;
  return 1;
}

// Builds the labels from the level values, replacing any the column had. With three levels but
// only two level values, the third label is "3".
int zks_fac_default_labels(column* c, LoadContext& ctx) {
  if (!is_factor_with_sheet(c) || c->nlevels < 1) return 0;
  std::vector<label_text> labels(static_cast<std::size_t>(c->nlevels));
  c->max_label_length = 0;
  // Must come before the loop, which hands the column with these date fields to the value writer.
  if (c->nlevel_values() >= 1 && c->representation == kDateRepresentation && c->date_format == 0) {
    c->gregorian = ctx.defaults.gregorian;
    c->date_format = static_cast<std::int32_t>(ctx.defaults.date_format);
  }
  for (std::int64_t i = 1; i <= c->nlevels; ++i) {
    std::string text;
    if (i <= c->nlevel_values()) {
      zks_write_factor_value(*c, static_cast<double>(i), text);
    } else {
      text = c_format("%li", static_cast<long>(i));
    }
    label_text& label = labels[static_cast<std::size_t>(i - 1)];
    label = text;
    // Measured on the stored label, not on the source text, so the maximum describes what the
    // column holds.
    c->max_label_length = std::max<std::int64_t>(c->max_label_length, static_cast<std::int64_t>(label.size()));
  }
  c->labels = std::move(labels);
  c->factor_representation = 2;
  // Switched only after the loop, because the date test and the value writer need the former
  // representation.
  c->representation = kTextRepresentation;
  return 1;
}

// Returns the new level count, or 0 when refused. A list that is empty stays empty, so an item's
// text is kept only where labels or level values already exist.
std::int64_t zks_add_new_factor_item(column* c, std::string_view text, bool numeric) {
  if (!c || c->column_type != kFactorColumn) return 0;
  std::int64_t n = c->nlevels + 1;
  const std::string whole(text.substr(0, std::min(text.size(), text.find('\0'))));
  const bool has_labels = c->nlabels() > 0;
  const bool has_values = c->nlevel_values() > 0;
  if (has_labels) {
    // Resizing to n, not appending, puts the new label at its own level's place even when the list
    // was shorter than the level count.
    c->labels.resize(static_cast<std::size_t>(n));
    c->labels.back() = whole;
  }
  if (has_values) {
    c->level_values.resize(static_cast<std::size_t>(n));
    c->level_values.back() = numeric ? c_strtod(whole.c_str(), nullptr) : static_cast<double>(n);
  }
  // With neither list, a number can raise the level count directly: at 4 levels, "12" gives 12
  // levels, while "3" or "250" just adds the fifth.
  if (!has_labels && !has_values) {
    char* end = nullptr;
    const long v = std::strtol(whole.c_str(), &end, 10);
    if (end != whole.c_str() && v > n && v <= 200) n = v;
  }
  c->nlevels = n;
  return n;
}

// perm[k] is the 0-based former position of the level that moves to place k. With {2, 0, 1},
// labels A, B, C become C, A, B, and cells holding 3 become 1. Entries of perm past the level
// count are ignored.
int zks_factor_reorder(column* c, std::span<const std::int64_t> perm) {
  if (!is_factor_with_sheet(c) || perm.data() == nullptr) return 0;
  const std::int64_t n = c->nlevels;
  if (n <= 1) return 1;
  if (c->sheet->locked || c->locked) return 0;
  if (static_cast<std::int64_t>(perm.size()) < n) return 0;
  std::vector<std::int64_t> inverse(static_cast<std::size_t>(n), -1);
  bool identity = true;
  for (std::int64_t k = 0; k < n; ++k) {
    const std::int64_t p = perm[static_cast<std::size_t>(k)];
    // Refusing out-of-range and repeated positions is enough: n distinct positions below n must
    // cover every level.
    if (p < 0 || p >= n || inverse[static_cast<std::size_t>(p)] >= 0) return 0;
    inverse[static_cast<std::size_t>(p)] = k;
    identity = identity && p == k;
  }
  // Leaves before the cell loop, so an unchanged order also leaves cells with invalid levels as
  // they are.
  if (identity) return 1;

  if (c->nlevel_values() > 0) {
    // Reads come from the old list while the copy is written, since writing in place would
    // overwrite values still to be moved. The copy also keeps entries past the last level.
    std::vector<double> values(c->level_values);
    for (std::int64_t k = 0; k < n && k < c->nlevel_values(); ++k) {
      const auto p = static_cast<std::size_t>(perm[static_cast<std::size_t>(k)]);
      if (p < c->level_values.size()) values[static_cast<std::size_t>(k)] = c->level_values[p];
    }
    c->level_values = std::move(values);
  }
  if (c->nlabels() > 0) {
    std::vector<label_text> labels(c->labels);
    for (std::int64_t k = 0; k < n && k < c->nlabels(); ++k) {
      const auto p = static_cast<std::size_t>(perm[static_cast<std::size_t>(k)]);
      if (p < c->labels.size()) labels[static_cast<std::size_t>(k)] = c->labels[p];
    }
    c->labels = std::move(labels);
  }
  const sheet& s = *c->sheet;
  const bool margins = s.sheet_type == kTableSheet && s.has_margins;
  // Cells need the inverse: they name a former level and must get its new place. The negated test
  // also catches NaN.
  for (double& v : c->cells) {
    // Compared as doubles first, so a huge value is never converted.
    if (!(v > 0) || v >= static_cast<double>(n + 2)) {
      v = s.missing_value;
      continue;
    }
    const auto level = static_cast<std::int64_t>(v);
    if (level >= 1 && level <= n) {
      v = static_cast<double>(inverse[static_cast<std::size_t>(level - 1)] + 1);
    } else if (level == n + 1 && margins) {
      // The margin level, one past the last real level, is not part of the permutation and keeps
      // its number.
      v = static_cast<double>(n + 1);
    } else {
      v = s.missing_value;
    }
  }
  return 1;
}

// A column without labels passes for any known kind, as there is no label to fail.
int zks_fac_labels_of_type(const column* c, int kind, const LoadContext& ctx) {
  reference_list list;
  if (!c || c->column_type != kFactorColumn || !reference_of(kind, ctx, list)) return 0;
  for (std::int64_t i = 0; i < label_count(*c); ++i) {
    const std::string_view label = c->labels[static_cast<std::size_t>(i)].view();
    const bool known = std::any_of(list.entries.begin(), list.entries.end(), [&](const std::string& entry) {
      return strnicmp(label, entry, list.recognise) == 0;
    });
    if (!known) return 0;
  }
  return 1;
}

// Returns former positions in ascending key order, the form zks_factor_reorder takes: keys 8, 0,
// 18 give 1, 0, 2. Keys must not be NaN, which would break the ordering std::sort relies on.
std::vector<std::int64_t> xsort_order(const std::vector<double>& keys) {
  // Sorting on (key, former position) makes the order total, so the result
  // is the same whatever sort the platform provides.
  std::vector<std::int64_t> ipos(keys.size());
  std::iota(ipos.begin(), ipos.end(), 0);
  std::sort(ipos.begin(), ipos.end(), [&](std::int64_t a, std::int64_t b) {
    const double ka = keys[static_cast<std::size_t>(a)];
    const double kb = keys[static_cast<std::size_t>(b)];
    if (ka != kb) return ka < kb;
    return a < b;
  });
  return ipos;
}

int zks_fac_sort_labels(column* c, int kind, const LoadContext& ctx) {
  reference_list list;
  if (!c || c->column_type != kFactorColumn || !reference_of(kind, ctx, list)) return 0;
  const std::int64_t count = label_count(*c);
  const auto n = static_cast<double>(list.entries.size());
  std::vector<double> xsort(static_cast<std::size_t>(count));
  for (std::int64_t i = 0; i < count; ++i) {
    const std::string_view label = c->labels[static_cast<std::size_t>(i)].view();
    // Labels that match no entry sort after all that do, in their former order. For compass
    // points, S, N, X get the keys 8, 0 and 2 + 16 = 18, so the order becomes N, S, X.
    xsort[static_cast<std::size_t>(i)] = static_cast<double>(i) + n;
    for (std::size_t j = 0; j < list.entries.size(); ++j) {
      if (strnicmp(label, list.entries[j], list.order) == 0) {
        xsort[static_cast<std::size_t>(i)] = static_cast<double>(j);
        break;
      }
    }
  }
  std::vector<std::int64_t> perm = xsort_order(xsort);
  // Levels beyond the labels keep their places.
  for (std::int64_t k = count; k < c->nlevels; ++k) perm.push_back(k);
  return zks_factor_reorder(c, perm);
}

// Uses the first kind that fits all labels. The result is also 1 when no kind fits, so it does not
// prove that anything moved.
int zks_fac_order_by_calendar(column* c, const LoadContext& ctx) {
  // Full month names are tried before abbreviations because the latter compare only three
  // characters and would accept "January" as well.
  for (const label_kind kind : {label_kind::compass_points, label_kind::day_names, label_kind::month_names,
                                label_kind::month_abbreviations}) {
    if (zks_fac_labels_of_type(c, static_cast<int>(kind), ctx)) return zks_fac_sort_labels(c, static_cast<int>(kind), ctx);
  }
  return 1;
}

int double_compare(double a, double b) { return a < b ? -1 : (a > b ? 1 : 0); }

// Texts that differ only after the first kTextWidth characters count as equal.
int string_compare(std::string_view a, std::string_view b) {
  a = a.substr(0, std::min<std::size_t>(a.size(), kTextWidth));
  b = b.substr(0, std::min<std::size_t>(b.size(), kTextWidth));
  const int r = a.compare(b);
  return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

int string_compare_ignoring_case(std::string_view a, std::string_view b) { return stricmp(a, b); }

}  // namespace kavrel::datafiles
