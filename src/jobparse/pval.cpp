// !PVAL: the values of a covariate at which predictions are formed.
//
// Written either as "!PVAL x v1 v2 ..." (a value list) or as "!PVAL file
// name1 name2 ..." naming a table of values, one name (or "skip") per
// column.  The values go into the workspace after the last word in use;
// the covariate's entry records where (inter2: first word, inter4: count).
//
// Before: the fields are defined (the factor table) and kyxz marks the
// workspace in use.  After: the blocks stand from kyxz + 1 on and kyxz has
// moved past them; the first 80 characters of the job line are blanked.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/blocks/alphacommon.h"
#include "foundation/blocks/facode.h"
#include "foundation/ffmt.h"
#include "foundation/kvconst.h"
#include "foundation/messages.h"
#include "foundation/units.h"
#include "jobparse/gtline.h"
#include "jobparse/pickds.h"
#include "jobparse/qualfiles.h"
#include "jobparse/readers.h"
#include "jobparse/valuelist.h"

namespace {

namespace units = kv::units;
namespace ffmt = kv::ffmt;

constexpr int32_t kLineLen = kv::kJobLineLength;
constexpr int32_t kMaxColumns = 50;   // entries of the column table
constexpr int32_t kMaxListValues = 1001;
constexpr int32_t kArgumentLimit = 80;  // the argument must start by this column

kv::JobLine& line() { return alphacommon::line; }
char at(int32_t i) { return (i >= 1 && i <= kLineLen) ? alphacommon::line[i] : ' '; }

// Inter2 holds a 32-bit word index, so no block may reach past it.
bool fits(const kv::RealView& x, int64_t last) {
  return last <= x.size() && last <= std::numeric_limits<int32_t>::max();
}

void workspace_full() {
  units::write_line(units::kListing,
                    " Error: !PVAL values too large for workspace allocated; increase !WORKSPACE");
  zkverror("!PVAL values too large for workspace allocated", errlev::kError);
}

void list_warning() {
  units::write_line(units::kListing,
                    " Warning: !PVAL X k-points    is intended to specify k (max 1000) values");
  units::write_line(units::kListing, ffmt::X(10) + "at which the covariate X is to be predicted");
}

// The message of a file-mode failure at position pos of the line.
void failed_at(int32_t pos) {
  units::write_line(units::kListing, " FAILED to parse/process: " + std::string(line().sub(1, pos + 20)));
  units::write_line(units::kListing, " at character " + ffmt::I(pos, 4));
}

// List mode: "!PVAL x values".  argend is the last character of x.
int32_t list_mode(kv::RealView x, int64_t& kyxz, int32_t instream, bool echo, int32_t argend) {
  const int32_t t = aioptions::option("!PVA!pva", 4, 1);
  const bool plain = t >= 1 && t <= facode::nfact && facode::nlev(t) == 1 &&
                     facode::flevel(t) == 1 && facode::inter(2, t) == 0 &&
                     facode::inter(4, t) == 0;
  if (!plain) {
    list_warning();
    return 1;
  }
  const int64_t room = std::min<int64_t>(x.size() - kyxz, kMaxListValues);
  if (room < 1 || !fits(x, kyxz + 1)) {
    workspace_full();
    return 1;
  }
  int32_t pos = argend + 1;
  int32_t count = 0;
  if (zkvpvc(instream, units::kListing, pos, x.sub(kyxz + 1, room), static_cast<int32_t>(room),
             count, true) != 0) {
    list_warning();
    return 1;
  }
  if (!fits(x, kyxz + count)) {
    workspace_full();
    return 1;
  }
  facode::inter(4, t) = count;
  facode::inter(2, t) = static_cast<int32_t>(kyxz + 1);
  kyxz += count;
  if (echo) {
    std::string s = "PVAL " + alphacommon::factor(t).str();
    for (int k = 1; k <= 4; ++k) s += ffmt::I(facode::inter(k, t), 6);
    units::write_line(units::kLog, s);
  }
  return 0;
}

// The column names after the file name: the entry of each column, 0 for
// "skip".  Names may go on over lines that end in ", ".  Returns false
// after the failure message.
bool column_names(int32_t from, int32_t instream, std::vector<int32_t>& pvcol) {
  int32_t pos = from;
  for (;;) {
    // One line of names; a line ending in "," goes on on the next line.
    const int32_t len = line().len_trim();
    const bool continues = len > 0 && at(len) == ',';
    for (;;) {
      while (pos <= len && at(pos) == ' ') ++pos;
      if (pos > len) break;
      if (at(pos) == '!') return true;
      const int32_t ws = pos;
      const int32_t we = line().next_blank(pos) - 1;
      int32_t last = we;
      if (at(last) == ',') {
        line()[last] = ' ';
        --last;
      }
      if (static_cast<int32_t>(pvcol.size()) >= kMaxColumns) {
        zkverror("!PVAL: at most 50 columns may be named", errlev::kError);
        failed_at(ws);
        return false;
      }
      if (line().sub(ws, last) == "skip") {
        pvcol.push_back(0);
      } else {
        int32_t code = 0;
        int32_t p = ws;
        if (pickds(code, p, pickds_mode::kLookup) != 0 || code < 1 || code > facode::nfact) {
          failed_at(p);
          return false;
        }
        if (facode::nlev(code) < 1) {
          zkverror(std::string(alphacommon::factor(code).trimmed()) +
                       " is not a variable in the data", errlev::kError);
          failed_at(p);
          return false;
        }
        pvcol.push_back(code);
      }
      pos = we + 1;
    }
    if (!continues) return true;
    int32_t stream = instream;
    if (kv::seam::gtline(stream) != 0) return true;
    pos = 1;
  }
}

// File mode: "!PVAL file names".  arg..argend is the file name.
int32_t file_mode(kv::RealView x, int64_t& kyxz, int32_t instream, int32_t arg, int32_t argend,
                  const std::string& file) {
  const std::string errtxt(line().sub(arg, arg + 59));
  units::OpenOptions opts;
  opts.status = units::Status::old;
  opts.readonly = true;
  if (units::open(units::kValues, file, opts) != 0) {
    failed_at(arg);
    return 1;
  }
  std::vector<int32_t> pvcol;
  if (!column_names(argend + 1, instream, pvcol) || pvcol.empty()) {
    units::close(units::kValues);
    return 1;
  }
  const int64_t ncol = static_cast<int64_t>(pvcol.size());
  if (facode::debug) {
    std::string s = " " + std::string(line().sub(1, 20)) + " ... ";
    for (int32_t c : pvcol) s += ffmt::list(c);
    units::write_line(units::kLog, s);
  }

  // The records, row after row from kyxz + 1.  Headings before the first
  // row are passed over silently; a record with fewer numbers than columns
  // is a row whose missing values are marked missing.
  int64_t nrow = 0;
  int64_t nshort = 0;
  std::string rec;
  std::string first_short;
  while (units::read_line(units::kValues, rec) == 0) {
    if (!rec.empty() && rec.back() == '\r') rec.pop_back();
    if (rec.size() > kLineLen) rec.resize(kLineLen);
    const std::vector<std::string> items = kv::items_of(rec, " ,\t");
    if (items.empty()) continue;
    const int64_t n = std::min<int64_t>(ncol, static_cast<int64_t>(items.size()));
    std::array<double, kMaxColumns> row{};
    bool ok = true;
    for (int64_t j = 0; j < n && ok; ++j) ok = kv::free_real(items[static_cast<size_t>(j)], row[j]);
    if (!ok) {
      if (nrow > 0) {
        units::write_line(units::kListing, " Error: !PVAL Couldn't parse line " + rec.substr(0, 60));
        units::write_line(units::kListing, " of " + errtxt);
      }
      continue;
    }
    if (n < ncol) {
      for (int64_t j = n; j < ncol; ++j) row[j] = kv::kMissing;
      if (nshort++ == 0) first_short = rec.substr(0, 40);
    }
    if (!fits(x, kyxz + (nrow + 1) * ncol)) {
      units::close(units::kValues);
      workspace_full();
      return 1;
    }
    for (int64_t j = 1; j <= ncol; ++j) x(kyxz + nrow * ncol + j) = row[j - 1];
    ++nrow;
  }
  units::close(units::kValues);
  if (nrow == 0) return 1;
  if (nshort > 0) {
    units::write_line(units::kListing, " Warning: !PVAL " + file + ": " + ffmt::I0(nshort) +
                                           " records with fewer values than columns, e.g. " +
                                           first_short);
    units::write_line(units::kListing, ffmt::X(10) + "the values not given are taken as missing");
    zkverror("!PVAL file has records with fewer values than columns: set missing", errlev::kWarning);
  }

  // Column by column: each kept column's rows form one block.
  std::vector<double> table(static_cast<size_t>(nrow * ncol));
  for (int64_t k = 0; k < nrow * ncol; ++k) table[static_cast<size_t>(k)] = x(kyxz + 1 + k);
  int64_t next = kyxz;
  for (int64_t j = 0; j < ncol; ++j) {
    const int32_t t = pvcol[static_cast<size_t>(j)];
    if (t == 0) continue;
    facode::inter(2, t) = static_cast<int32_t>(next + 1);
    facode::inter(4, t) = static_cast<int32_t>(nrow);
    for (int64_t i = 0; i < nrow; ++i) x(next + 1 + i) = table[static_cast<size_t>(i * ncol + j)];
    next += nrow;
  }
  kyxz = next;
  // What remained of the job line is not read on.
  line().clear();
  return 0;
}

}  // namespace

int32_t rdpval(kv::RealView x, int64_t& kyxz, int32_t instream, bool echo) {
  // 1. The argument: the first word after the qualifier's own word.
  const int32_t k = line().index("!PVA");
  if (k == 0) return 1;
  int32_t arg = line().next_blank(k);
  while (arg <= kArgumentLimit && at(arg) == ' ') ++arg;
  if (arg > kArgumentLimit) return 1;
  const int32_t argend = line().next_blank(arg) - 1;
  const std::string name(line().sub(arg, argend));

  // 2. A file of that name makes it a values file.
  std::error_code ec;
  const bool is_file = std::filesystem::exists(name, ec) && !std::filesystem::is_directory(name, ec);
  const int32_t status =
      is_file ? file_mode(x, kyxz, instream, arg, argend, name) : list_mode(x, kyxz, instream, echo, argend);
  if (status != 0) return status;
  line().blank_range(1, kArgumentLimit);
  return 0;
}
