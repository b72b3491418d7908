// Factor level order from a level list written in a spreadsheet comment:
// "!(low, medium, high)" for labels, "!T(...)" for labels that look like
// numbers, "!(3, 1, 2)" for level values.  Levels the list names and the
// factor lacks are added first; then the factor gets its labels or level
// values in list order, or its levels are reordered into list order.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "datafiles/core/cformat.h"
#include "datafiles/core/factors.h"
#include "datafiles/formats/cellstore.h"

namespace kavrel::datafiles {
namespace {

// The items of the list after '!' (and 'T'), cut as the list's quoting
// rules say.
std::vector<std::string> cut_items(const std::string& text, std::size_t at) {
  std::vector<std::string> items;
  if (at < text.size() && text[at] == '(') ++at;
  while (at < text.size() && text[at] == ' ') ++at;
  std::string item;
  bool quoted = false, at_start = true;
  std::size_t keep = 0;  // item length up to its last character that is not a trailing blank
  for (std::size_t k = at; k < text.size(); ++k) {
    const char ch = text[k];
    if (quoted) {
      if (ch == '\'') {
        if (k + 1 < text.size() && text[k + 1] == '\'') {
          item += '\'';
          ++k;
        } else {
          quoted = false;
        }
      } else {
        item += ch;
      }
      keep = item.size();
      continue;
    }
    if (at_start && ch == ' ') continue;
    if (at_start && ch == '\'') {
      quoted = true;
      at_start = false;
      continue;
    }
    if (ch == ',' || ch == ')') {
      item.resize(keep);
      items.push_back(item);
      item.clear();
      keep = 0;
      at_start = true;
      if (ch == ')') return items;
      continue;
    }
    at_start = false;
    item += ch;
    if (ch != ' ') keep = item.size();
  }
  item.resize(keep);
  items.push_back(item);
  return items;
}

bool read_number(const std::string& item, double& v) {
  if (item.empty()) return false;
  char* end = nullptr;
  v = c_strtod(item.c_str(), &end);
  return end != item.c_str();
}

std::string label_of(const std::string& item) { return item.substr(0, kLabelWidth); }

bool has_value(const column* c, double v) {
  for (double x : c->level_values)
    if (x == v) return true;
  return false;
}

bool has_label(const column* c, const std::string& t) {
  for (const auto& l : c->labels)
    if (l.view() == t) return true;
  return false;
}

}  // namespace

int zks_reorder_levels_from_list(column* c, std::string& list, LoadContext& ctx) {
  // 1. The arguments, the mode and the items.
  if (!c || list.size() < 2 || c->column_type != kFactorColumn || c->nlevels < 2) return 0;
  std::size_t at = 1;
  bool text_mode = false;
  if (list[1] == 'T' || list[1] == 't') {
    text_mode = true;
    at = 2;
  } else {
    text_mode = list.find_first_not_of("(0123456789.+-eE, )", 1) != std::string::npos;
  }
  const std::vector<std::string> items = cut_items(list, at);
  const auto k = static_cast<std::int64_t>(items.size());
  std::int64_t n = c->nlevels;

  // 2. Levels the list names and the factor lacks.
  if (k != n) {
    const bool labels = c->nlabels() > 0, values = c->nlevel_values() > 0;
    if (text_mode && labels) {
      for (const std::string& it : items)
        if (!has_label(c, label_of(it))) zks_add_new_factor_item(c, label_of(it), false);
    } else if (!labels && !values) {
      c->nlevels = std::max(k, n);
    } else if (text_mode) {
      for (std::int64_t p = n + 1; p <= k; ++p) {
        double v = static_cast<double>(p);
        while (has_value(c, v)) v += 1;
        zks_add_new_factor_item(c, c_format("%.12g", v), true);
      }
    } else if (labels) {
      for (std::int64_t p = n + 1; p <= k; ++p) {
        double v = static_cast<double>(p);
        while (has_label(c, c_format("%.12g", v))) v += 1;
        zks_add_new_factor_item(c, c_format("%.12g", v), false);
      }
    } else {
      for (const std::string& it : items) {
        double v = 0;
        if (read_number(it, v) && !has_value(c, v)) zks_add_new_factor_item(c, c_format("%.12g", v), true);
      }
    }
    n = c->nlevels;
  }

  // 3. Labels from the list.
  if (text_mode && c->nlabels() == 0) {
    if (!zks_fac_default_labels(c, ctx)) return 0;
    for (std::int64_t p = 0; p < k && p < n; ++p)
      if (!items[static_cast<std::size_t>(p)].empty())
        c->labels[static_cast<std::size_t>(p)] = label_of(items[static_cast<std::size_t>(p)]);
    return 1;
  }

  // 4. Level values from the list, unless it is a permutation of 1..n.
  if (!text_mode && c->nlevel_values() == 0) {
    bool ordinals = true;
    for (const std::string& it : items) {
      double v = 0;
      if (read_number(it, v) && (v != std::floor(v) || v < 1 || v > static_cast<double>(n))) ordinals = false;
    }
    if (!zks_fac_default_levels(c)) return 0;
    if (!ordinals) {
      for (std::int64_t p = 0; p < k && p < n; ++p) {
        double v = 0;
        if (read_number(items[static_cast<std::size_t>(p)], v)) c->level_values[static_cast<std::size_t>(p)] = v;
      }
      return 1;
    }
  }

  // 5. The permutation: levels in list order, then the others as they stand.
  std::vector<std::int64_t> perm;
  std::vector<char> taken(static_cast<std::size_t>(n), 0);
  for (const std::string& it : items) {
    if (text_mode) {
      const std::string l = label_of(it);
      for (std::int64_t p = 0; p < n && p < c->nlabels(); ++p)
        if (c->labels[static_cast<std::size_t>(p)].view() == l) {
          perm.push_back(p);
          taken[static_cast<std::size_t>(p)] = 1;
        }
    } else {
      double v = 0;
      if (!read_number(it, v)) continue;
      for (std::int64_t p = 0; p < n && p < c->nlevel_values(); ++p)
        if (c->level_values[static_cast<std::size_t>(p)] == v) {
          perm.push_back(p);
          taken[static_cast<std::size_t>(p)] = 1;
        }
    }
  }
  for (std::int64_t p = 0; p < n && static_cast<std::int64_t>(perm.size()) < n; ++p)
    if (!taken[static_cast<std::size_t>(p)]) perm.push_back(p);
  return zks_factor_reorder(c, perm);
}

}  // namespace kavrel::datafiles
