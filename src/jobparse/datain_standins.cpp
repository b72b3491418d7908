// Least forms of the MBF and family file readers (see the header): enough
// for the qualifiers that call them to run and be tested.
#include "jobparse/datain_standins.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/blocks/alphacommon.h"
#include "foundation/messages.h"
#include "foundation/units.h"
#include "jobparse/readers.h"

namespace {

namespace units = kv::units;

// The file name: the first text from column `first` to column `last` of the
// line, ending before a run of three blanks; quotes around it are dropped.
std::string file_name(const kv::Text<4096>& line, int first, int last) {
  int s = first;
  while (s <= last && line[s] == ' ') ++s;
  if (s > last) return {};
  std::string_view rest = line.sub(s, 4096);
  std::string name(rest.substr(0, std::min(rest.find("   "), rest.size())));
  if (!name.empty() && (name[0] == '"' || name[0] == '\'')) {
    name.erase(0, 1);
    if (!name.empty()) name.pop_back();
  }
  return name;
}

// Items of a record are separated by blanks, commas, tabs and carriage returns.
constexpr std::string_view kItemSeps = " ,\t\r";

bool open_text(int stream, const std::string& name) {
  units::OpenOptions opts;
  opts.status = units::Status::old;
  opts.readonly = true;
  return units::open(stream, name, opts) == 0;
}

}  // namespace

int32_t getmbf(kv::RealView values, kv::IntView /*ivalues*/, int64_t size,
               const kv::Text<48>& name, kv::IntView inter, kv::Text<4096>& line, int32_t& ncz,
               int32_t& nux, kv::RealView /*work*/, int32_t /*brief*/, int32_t stream,
               double /*missing*/) {
  const int32_t skip = aioptions::option("!SK!sk", 3, 1);
  const std::string file = file_name(line, 12, 199);
  if (file.empty() || !open_text(stream, file)) {
    zkverror("Failed to read MBF input", 2);
    return 1;
  }
  std::string rec;
  for (int32_t i = 0; i < skip; ++i)
    if (units::read_line(stream, rec) != 0) break;

  int32_t k = inter(4);
  const int64_t room = std::min<int64_t>(values.size(), size * 4);
  std::vector<std::pair<double, std::vector<double>>> rows;
  int64_t words = 0;
  while (units::read_line(stream, rec) == 0) {
    const auto items = kv::items_of(rec, kItemSeps);
    if (items.empty()) continue;
    if (k < 1) k = static_cast<int32_t>(items.size()) - 1;
    std::vector<double> row(static_cast<size_t>(std::max(k, 0)) + 1);
    bool ok = k >= 1 && items.size() >= row.size();
    for (size_t j = 0; ok && j < row.size(); ++j) ok = kv::free_real(items[j], row[j]);
    if (!ok) {
      units::close(stream);
      zkverror("Failed to read MBF file line " + rec.substr(0, 20), 3);
      return 1;
    }
    words += k + 1;
    if (words > room) {
      units::close(stream);
      zkverror("MBF data too large. Increase workspace", 3);
      return 1;
    }
    const double key = row[0];
    row.erase(row.begin());
    rows.emplace_back(key, std::move(row));
  }
  units::close(stream);
  if (rows.empty()) {
    zkverror("Failed to read MBF input", 2);
    return 1;
  }
  // Keys ascending; the first row of a key wins.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  rows.erase(std::unique(rows.begin(), rows.end(),
                         [](const auto& a, const auto& b) { return a.first == b.first; }),
             rows.end());
  const int64_t n = static_cast<int64_t>(rows.size());
  for (int64_t i = 1; i <= n; ++i) {
    values(i) = rows[static_cast<size_t>(i - 1)].first;
    for (int32_t j = 1; j <= k; ++j) values(n * j + i) = rows[static_cast<size_t>(i - 1)].second[static_cast<size_t>(j - 1)];
  }
  nux = static_cast<int32_t>(n);
  ncz = k;
  inter(4) = k;
  (void)name;
  return 0;
}

int32_t getfam(kv::IntView values, kv::IntView inter, kv::Text<4096>& line, int32_t& ncz,
               int32_t& nux, int32_t stream) {
  const int32_t skip = aioptions::option("!SKI!ski", 4, 0);
  const std::string file = file_name(line, 12, 99);
  if (file.empty()) return 1;
  line.set_sub(1, 100, file);
  if (!open_text(stream, file)) return 1;
  std::string rec;
  for (int32_t i = 0; i < skip; ++i)
    if (units::read_line(stream, rec) != 0) break;

  const size_t c = static_cast<size_t>(std::max(1, inter(4)));
  nux = 0;
  ncz = 0;
  std::vector<std::string> pending;
  bool more = true;
  while (more) {
    // One free-format read of c numbers, over as many records as it takes;
    // the rest of its last record is dropped.
    pending.clear();
    while (pending.size() < c) {
      if (units::read_line(stream, rec) != 0) {
        more = false;
        break;
      }
      for (auto& it : kv::items_of(rec, kItemSeps))
        if (pending.size() < c) pending.push_back(it);
    }
    if (!more) break;
    double v = 0.0;
    if (!kv::free_real(pending.back(), v)) break;
    if (nux >= values.size()) {
      units::close(stream);
      zkverror("FAM data too large. Increase workspace", 3);
      return 1;
    }
    const int32_t code = static_cast<int32_t>(v);
    values(++nux) = code;
    ncz = std::max(ncz, code);
  }
  units::close(stream);
  return 0;
}
