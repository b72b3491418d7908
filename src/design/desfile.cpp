// The design-matrix file (.des): the design rows as a dense text matrix,
// one line per row and one field per equation 2..neq, for users who want
// to look at or reuse X and Z outside the program.
//
// Before: aidsgn has formed the rows.  After: the file, written under a
// temporary name and renamed when complete; a Notice on the listing.
#include <cmath>
#include <string>

#include "design/designrows.h"
#include "foundation/ffmt.h"
#include "foundation/units.h"

namespace units = kv::units;

std::string des_field(double v) {
  // Fixed form for moderate values, G form (with its exponent) otherwise.
  const double a = std::abs(v);
  const bool fixed = a > static_cast<double>(0.001f) && a < 10.0;
  std::string s = fixed ? kv::ffmt::F(v, 10, 7) + " " : kv::ffmt::G(v, 14, 5) + " ";
  // Trailing blanks, then (without an exponent) zeros after the point and a
  // point left last.
  while (!s.empty() && s.back() == ' ') s.pop_back();
  if (s.find('E') == std::string::npos && s.find('.') != std::string::npos) {
    while (!s.empty() && s.back() == '0') s.pop_back();
    if (!s.empty() && s.back() == '.') s.pop_back();
  }
  if (s.empty() || s.back() == '-' || s.back() == ' ') s += "0";
  return s + " ";
}

int32_t writedesignmat(const std::string& name, kv::RealView coef, kv::IntView eqn, int64_t kyxz,
                       kv::IntView rowstart, int64_t key, int32_t nrow, int32_t lyxz, int32_t neq) {
  const std::string file = name + ".des";
  units::OpenOptions opts;
  opts.status = units::Status::unknown;
  opts.atomic = true;
  const int status = units::open(units::kShort, file, opts);
  if (status != 0) return status;
  std::string line;
  for (int32_t i = 1; i <= nrow; ++i) {
    const int64_t first = kyxz + rowstart(key + i) + 1;
    const int64_t last = i < nrow ? kyxz + rowstart(key + i + 1) : lyxz;
    line.clear();
    int64_t p = first + 1;  // the response entry is not written
    for (int32_t e = 2; e <= neq; ++e) {
      if (p <= last && eqn(p) == e) {
        line += des_field(coef(p));
        ++p;
      } else {
        line += "0 ";
      }
    }
    units::write_line(units::kShort, line);
  }
  units::write_line(units::kListing, " Notice: Design matrix written to " + file);
  return units::close(units::kShort);
}
