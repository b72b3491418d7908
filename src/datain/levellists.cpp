// Growing and loading the level-label lists.
//
// Before: the field definitions have made the list keys (reord::fllkey,
// reord::nfll) and reserved their room; the job driver has allocated the
// character table and filled the free integer positions.  After: the lists
// hold their labels; the keys' first and count words follow every move.
#include "datain/levellists.h"

#include <algorithm>
#include <cstdlib>
#include <string>

#include "foundation/blocks/facode.h"
#include "foundation/blocks/reord.h"
#include "foundation/text.h"
#include "foundation/units.h"

namespace levellists {

std::string_view slot(std::span<const char> labels, int32_t lablength, int64_t s) {
  const auto at = static_cast<size_t>(s - 1) * static_cast<size_t>(lablength);
  return std::string_view(labels.data() + at, static_cast<size_t>(lablength));
}

void set_slot(std::span<char> labels, int32_t lablength, int64_t s, std::string_view text) {
  const auto at = static_cast<size_t>(s - 1) * static_cast<size_t>(lablength);
  auto cell = labels.subspan(at, static_cast<size_t>(lablength));
  const size_t n = std::min(text.size(), cell.size());
  std::copy_n(text.data(), n, cell.data());
  std::fill(cell.begin() + static_cast<std::ptrdiff_t>(n), cell.end(), ' ');
}

}  // namespace levellists

namespace {

using levellists::kEndMark;
using levellists::kFreeInteger;
using levellists::kFreeSlot;

int32_t list_of(int32_t column) { return std::abs(static_cast<int32_t>(facode::trbase(column))) % 1000; }

// A label between a pair of equal quotes is kept without them; two quotes
// alone stay as written.
std::string_view unquoted(std::string_view label) {
  label = kv::rtrim(label);
  if (label.size() >= 3 && (label.front() == '"' || label.front() == '\'') && label.back() == label.front())
    return label.substr(1, label.size() - 2);
  return label;
}

}  // namespace

int32_t newalpha(std::string_view label, kv::LevelListKeys& keys, int32_t column, std::span<char> labels,
                 bool shift, kv::IntView parallel) {
  const int32_t len = facode::lablength;
  const int32_t maxfll = facode::maxfll;
  const int32_t k = list_of(column);
  const kv::ListKey key(keys, k);
  const int64_t c = ++key.count();
  const int64_t d = key.first() + c;

  if (d > facode::labfll) {
    // The list is the last of the used part: it grows into the free end.
    if (facode::labfll == maxfll || d > maxfll) return 1;
    facode::labfll = static_cast<int32_t>(std::min<int64_t>(facode::labfll + c / 2, maxfll));
  } else {
    const std::string_view here = levellists::slot(labels, len, d);
    const bool free_slot = kv::same_text(here, kFreeSlot) || (kv::same_text(here, kEndMark) && c == 1);
    if (!free_slot) {
      // The next slot belongs to a later list: open a gap of g slots and move
      // every later list (with its first word) up by g.
      if (facode::labfll >= maxfll) return 1;
      const int64_t g = std::min<int64_t>(c / 2 + 10, maxfll - facode::labfll);
      const int64_t top = facode::labfll;
      if (shift)
        for (int64_t i = top; i >= d; --i) parallel(i + g) = parallel(i);
      for (int64_t i = top; i >= d; --i) {
        const std::string moved(levellists::slot(labels, len, i));
        levellists::set_slot(labels, len, i + g, moved);
      }
      for (int64_t i = d + 1; i <= d + g - 1; ++i) levellists::set_slot(labels, len, i, kFreeSlot);
      facode::labfll = static_cast<int32_t>(facode::labfll + g);
      const int64_t from = key.first();
      for (int32_t j = k + 1; j <= reord::nfll + 1 && j <= kv::LevelListKeys::cols(); ++j) {
        const kv::ListKey later(keys, j);
        if (later.first() > from && later.first() < maxfll) later.first() += g;
      }
    }
  }
  levellists::set_slot(labels, len, d, unquoted(label));
  return 0;
}

int32_t newintegr(int32_t value, kv::IntView table, kv::LevelListKeys& keys, int32_t column, int64_t& low,
                  int64_t floor) {
  const int32_t k = list_of(column);
  const kv::ListKey key(keys, k);
  const int64_t c = ++key.count();
  const int64_t p = key.first() + c;
  if (p <= table.size() && table(p) == kFreeInteger) {
    table(p) = value;
    return 0;
  }

  // No free position after the list: move it and every later (lower) list
  // down by g positions.
  if (low == floor) return 1;
  const int64_t g = std::min<int64_t>(c / 2 + 10, low - floor);
  for (int64_t i = low + 1; i <= key.first() + c - 1; ++i) table(i - g) = table(i);
  for (int32_t j = k; j <= reord::nfll + 1 && j <= kv::LevelListKeys::cols(); ++j) {
    const kv::ListKey later(keys, j);
    if (later.first() > facode::maxfll) later.first() -= g;
  }
  for (int64_t i = key.first() + c + 1; i <= key.first() + c + g - 1; ++i) table(i) = kFreeInteger;
  low -= g;
  table(key.first() + c) = value;
  return 0;
}

void initfll(std::span<char> labels, int32_t lablength, int32_t maxfll, int32_t nfll, kv::LevelListKeys& keys,
             int32_t unit) {
  // 1-2. Every slot free; the end marker after the last list.
  for (int64_t s = 1; s <= maxfll; ++s) levellists::set_slot(labels, lablength, s, kFreeSlot);
  kv::ListKey(keys, nfll + 1).first() = maxfll;

  // 3-4. The job's own labels: slot number in 8 columns, then the label.
  // A line whose slot cannot be read, or lies outside the table, is skipped.
  std::string rec;
  while (kv::units::read_line(unit, rec) == 0) {
    if (rec.size() < 8) continue;
    char* end = nullptr;
    const std::string head = rec.substr(0, 8);
    const long s = std::strtol(head.c_str(), &end, 10);
    if (end == head.c_str() || !kv::trim(std::string_view(end)).empty()) continue;
    if (s < 1 || s > maxfll) continue;
    levellists::set_slot(labels, lablength, s, std::string_view(rec).substr(8));
  }
  kv::units::close(unit);

  // 5. The end mark after every alphanumeric list.
  for (int32_t k = 1; k <= nfll; ++k) {
    const kv::ListKey key(keys, k);
    const int64_t s = key.first() + key.count() + 1;
    if (key.first() <= maxfll && s >= 1 && s <= maxfll) levellists::set_slot(labels, lablength, s, kEndMark);
  }
}
