// Qualifier lists of the data-file line and the qualifier lines, kept at the
// bottom of the workspace for the job set-up and the report.
//
// Runs inside aidlqual, after the workspace mark workdp::kyxz has been set
// by the job driver; leaves each list in its block and the mark on the
// block's last word.  Blocks are placed one after another, never sharing a
// word: the hold list and the !ZERO chain start in the word after the mark
// like every other block.
#include "jobparse/qualists.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "foundation/blocks/alphacommon.h"
#include "foundation/blocks/facode.h"
#include "foundation/blocks/workch.h"
#include "foundation/blocks/workdp.h"
#include "foundation/blocks/workin.h"
#include "foundation/blocks/worklg.h"
#include "foundation/ffmt.h"
#include "foundation/kvconst.h"
#include "foundation/messages.h"
#include "foundation/units.h"
#include "jobparse/aidfmt.h"
#include "jobparse/nextfact.h"
#include "jobparse/pickds.h"
#include "jobparse/qualfit.h"
#include "jobparse/readers.h"
#include "jobparse/valuelist.h"

namespace qualists {

namespace {

namespace units = kv::units;
using kv::ffmt::F;
using kv::ffmt::I;
using kv::ffmt::I0;

constexpr int32_t kLineLen = kv::kJobLineLength;
constexpr int32_t kGindexWords = 42;
constexpr int32_t kMaxZeroValues = 20;
constexpr int32_t kMaxGindexValues = 40;

kv::JobLine& line() { return alphacommon::line; }

unsigned char at(int32_t i) {
  return (i >= 1 && i <= kLineLen) ? static_cast<unsigned char>(alphacommon::line[i]) : ' ';
}

int32_t line_length() { return std::clamp(facode::actuallineln, 0, kLineLen); }

// Words left above the mark.
int64_t room(const Workspace& w) { return std::max<int64_t>(w.lenx - workdp::kyxz, 0); }

// A list of at most want words from word first, cut to what the workspace
// holds.
kv::RealView words_from(const Workspace& w, int64_t first, int64_t want) {
  const int64_t have = std::max<int64_t>(w.lenx - first + 1, 0);
  return first >= 1 && have > 0 ? w.x.sub(first, std::min(want, have)) : kv::RealView();
}

Step no_room() {
  workch::errtxt = " Error: workspace too small for the qualifier lists; increase !WORKSPACE";
  return Step::fail;
}

// The four kind codes as one line of integers of width 6.
std::string inter_line(int32_t t) {
  std::string s;
  for (int32_t k = 1; k <= 4; ++k) s += I(facode::inter(k, t), 6);
  return s;
}

// Values in free form, as single-precision numbers.
void echo_values(kv::RealView v, int32_t n) {
  std::string s;
  for (int32_t i = 1; i <= n; ++i)
    s += kv::ffmt::list(static_cast<double>(static_cast<float>(v(i))));
  units::write_line(workin::dvmdlu, s);
}

void spline_warning() {
  const std::string ten(10, ' ');
  units::write_line(units::kListing, " Warning: The !SPLINE qualifier was redefined in 2001.");
  units::write_line(units::kListing,
                    ten + "It must appear on a separate line to explicitly set  knot points");
  units::write_line(units::kListing, ten + "e.g.  !SPLINE spl(X,5) 1 3 5 7 9");
  units::write_line(units::kListing,
                    ten + "Use !KNOTS to specify the general maximum number of knot points");
}

enum class Kind { contrast, subset, group };

// Codes 48-57, 64-90 and 95-122: digits, "@", letters, "_" and the grave accent.
bool name_character(unsigned char c) {
  return (c >= 48 && c <= 57) || (c >= 64 && c <= 90) || (c >= 95 && c <= 122);
}

bool is_trait_factor(int32_t t, int32_t n) {
  return t == n - 1 && alphacommon::factor(t) == std::string_view("Trait");
}

void longer_notice(const std::string& label, int32_t t) {
  units::write_line(units::kListing, " Notice: !SUBGROUP/!SUBSET list for " + label +
                                         " is longer than declared size of " +
                                         std::string(alphacommon::factor(t).trimmed()));
}

// The contrast coefficients of a new term n on factor t.
void contrast_kind(kv::RealView v, int32_t count, const std::string& label, int32_t t,
                   int32_t n) {
  const int32_t L = facode::flevel(t);
  const std::string tname(alphacommon::factor(t).trimmed());
  if (is_trait_factor(t, n)) {
    facode::flevel(t) = count;
  } else if (count < 2 || (L > 2 && L != count)) {
    units::write_line(units::kListing, " Warning: Expected" + I(L, 4) +
                                           " coefficients in definition of !CONTRAST " + label);
    units::write_line(units::kListing, std::string(10, ' ') + "based on factor " + tname +
                                           ". Found" + I(count, 4) + ":");
    for (int32_t i = 1; i <= count; i += 8) {
      std::string row;
      for (int32_t j = i; j <= std::min(count, i + 7); ++j) row += F(v(j), 10, 3);
      units::write_line(units::kListing, row);
    }
  } else if (count >= 2 && L == 1) {
    units::write_line(units::kListing,
                      " Warning: Contrast " + label + " is based on a covariate " + tname + "!");
  } else if (count > 2 && L == 2) {
    units::write_line(units::kListing, " Notice: Contrast " + label + ": " + tname +
                                           " assigned " + I0(count) + " levels.");
    facode::flevel(t) = count;
  }
  facode::inter(4, n) = count;
}

// Rounded to the nearest integer, halves away from zero.
int32_t nint(double v) {
  const double r = std::round(v);
  if (r >= 2147483647.0) return std::numeric_limits<int32_t>::max();
  if (r <= -2147483648.0) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(r);
}

// The level list of a subset term n of factor t; count may shrink.
void subset_kind(kv::RealView v, int32_t& count, const std::string& label, int32_t t, int32_t n) {
  const int32_t L = facode::flevel(t);
  if (is_trait_factor(t, n)) {
    const int32_t m = static_cast<int32_t>(v(count));
    facode::flevel(t) = m >= count ? m : count;
  } else if (L >= 3 && count > L) {
    longer_notice(label, t);
  }
  // Trailing zeros are dropped (the list keeps at least two values).
  if (count >= 1 && v(count) == 0.0) {
    --count;
    while (count > 2 && v(count) == 0.0) --count;
  }
  facode::flevel(n) = count;
  facode::nlev(n) = facode::nlev(t);
  facode::inter(1, n) = -27;
  bool ascending = true;
  for (int32_t i = 1; i < count; ++i)
    if (v(i) > v(i + 1)) ascending = false;
  facode::inter(4, n) = ascending ? count : -count;

  if (count > 10) {
    // Ten to a row, in two groups of five.
    for (int32_t i = 1, row = 0; i <= count; i += 10, ++row) {
      std::string s = I((row % 10) * 10 + 1, 3) + ": ";
      for (int32_t j = i; j <= std::min(count, i + 9); ++j) {
        if (j == i + 5) s += " ";
        s += I(nint(v(j)), 5);
      }
      units::write_line(units::kListing, s);
    }
  }
}

// The group codes of a group term n of factor t.
void group_kind(kv::RealView v, int32_t& count, const std::string& label, int32_t t, int32_t n) {
  const int32_t L = facode::flevel(t);
  if (is_trait_factor(t, n)) {
    const int32_t m = static_cast<int32_t>(v(count));
    if (m >= count) {
      facode::flevel(t) = m;
    } else {
      facode::flevel(t) = count;
      while (count > 1 && v(count) == 0.0) --count;
    }
  } else if (L >= 3 && count > L) {
    longer_notice(label, t);
  }
  facode::inter(4, n) = count;
  facode::inter(1, n) = -37;
  int32_t largest = count >= 1 ? static_cast<int32_t>(v(1)) : 0;
  for (int32_t i = 2; i <= count; ++i)
    if (v(i) > largest) largest = static_cast<int32_t>(v(i));
  facode::flevel(n) = largest;
}

// A new term: the qualifier, a label, a factor and its values, as in
// «!CONTRAST lin A 1 2 3».  label_end is the blank after the label.
Step define(const Workspace& w, Kind kind, const std::string& label, int32_t label_end) {
  // The factor must be a term (built if need be).
  int32_t code = 0;
  int32_t pos = label_end;
  if (kv::seam::pickds(code, pos, pickds_mode::kBuild) != 0 || code == 0) return Step::fail;

  if (facode::nfact >= kv::kMaxFactors) {
    termtable::table_full();
    return Step::fail;
  }
  const int32_t n = facode::nfact + 1;
  facode::ntrt = n;
  facode::inter(1, n) = -25;
  facode::nlev(n) = 1;
  facode::flevel(n) = 1;
  alphacommon::factor(n) = label;

  for (unsigned char c : label)
    if (!name_character(c)) {
      units::write_line(units::kListing, std::string(" Error: Character \"") +
                                             static_cast<char>(c) +
                                             "\" is not permitted in this name: " + label);
      return Step::fail;
    }

  int32_t t = 0;
  pos = label_end;
  if (kv::seam::pickds(t, pos, pickds_mode::kModel) != 0 || t <= 0 || t >= n) return Step::fail;

  workin::kpoint = std::max(1000, facode::flevel(t));
  facode::inter(3, n) = facode::inter(3, t);
  facode::inter(2, n) = static_cast<int32_t>(workdp::kyxz);
  kv::RealView values = words_from(w, workdp::kyxz + 1, workin::kpoint);
  if (values.size() < 1) return no_room();
  int32_t count = 0;
  int32_t vpos = pos + 1;
  if (zkvpvc(workin::infile, units::kListing, vpos, values,
             static_cast<int32_t>(values.size()), count, false) != 0)
    return Step::fail;

  switch (kind) {
    case Kind::contrast:
      contrast_kind(values, count, label, t, n);
      break;
    case Kind::subset:
      subset_kind(values, count, label, t, n);
      break;
    case Kind::group:
      group_kind(values, count, label, t, n);
      break;
  }
  if (worklg::debug2) {
    echo_values(values, count);
    units::write_line(workin::dvmdlu, inter_line(t));
  }
  workdp::kyxz += count;
  facode::nfact = n;
  return Step::line_done;
}

}  // namespace

Step reserve_gindex(const Workspace& w) {
  if (room(w) < kGindexWords || workdp::kyxz + 2 > std::numeric_limits<int32_t>::max())
    return no_room();
  const int64_t k = workdp::kyxz;
  w.x(k + 1) = 0.0;
  w.x(k + 2) = 0.0;
  workin::selindex = static_cast<int32_t>(k + 2);
  workdp::kyxz = k + kGindexWords;
  return Step::next;
}

Step hold(const Workspace& w) {
  const int32_t p = line().index("!HO");
  if (p == 0) return Step::next;
  // The list starts with the first 32-bit element after the mark.
  const int64_t first = 2 * workdp::kyxz + 1;
  const int64_t elements = 2 * room(w);
  if (elements < 3 || first > std::numeric_limits<int32_t>::max()) return no_room();
  workin::holdgam = static_cast<int32_t>(first);
  kv::IntView list = w.ix.sub(first, elements);

  int32_t pos = p;
  int32_t m = 0;
  getintvec(line().data(), pos, list, m, kLineLen);
  // A list that ended at the next qualifier leaves it on the line.
  line().blank_range(p, at(pos) == '!' ? pos - 1 : pos);

  if (m < 2) sethold(list, m);
  // The set-up walks the list to its closing 0, however the list ended.
  list(m + 1) = 0;
  workdp::kyxz += m / 2 + 1;
  return Step::next;
}

Step zero(const Workspace& w) {
  const int32_t p = line().index("!ZERO");
  // The values start after the first blank that follows the qualifier.
  int32_t vpos = line().next_blank(p) + 1;

  if (workin::zeroeqns == 0) {
    // The chain's head: its count and the word after its last entry.
    if (room(w) < 3 || workdp::kyxz + 1 > std::numeric_limits<int32_t>::max()) return no_room();
    const int64_t z = workdp::kyxz + 1;
    w.x(z) = 0.0;
    w.x(z + 1) = static_cast<double>(z + 2);
    workdp::kyxz = z + 1;
    workin::zeroeqns = static_cast<int32_t>(z);
  } else if (std::llround(w.x(workin::zeroeqns + 1)) != workdp::kyxz + 1) {
    // Another qualifier has taken workspace since the last !ZERO line.
    units::write_line(units::kListing, " Error: Multiple !ZERO statements must be together");
    return Step::fail;
  }
  const int64_t z = workin::zeroeqns;

  const int32_t r = aioptions::option("!ZER!zer", 4, 0);
  if (room(w) < 1) return no_room();
  const int64_t e = workdp::kyxz + 1;
  w.x(e) = static_cast<double>(-r);
  kv::RealView values = words_from(w, e + 1, kMaxZeroValues);
  int32_t n = 0;
  if (values.size() > 0 &&
      zkvpvc(workin::infile, units::kListing, vpos, values, static_cast<int32_t>(values.size()),
             n, false) != 0)
    return Step::fail;
  workdp::kyxz = e + n;
  w.x(z + 1) = static_cast<double>(workdp::kyxz + 1);
  w.x(z) += 1.0;
  return Step::line_done;
}

Step gindex(const Workspace& w) {
  const int64_t s = workin::selindex;
  if (w.x(s) != 0.0) {
    zkverror(" Repeated !GINDEX statement ignored.", errlev::kNotice);
    return Step::next;
  }
  int32_t pos = line().index("!GIN");
  const int32_t r = aioptions::option("!GIN!GIN", 4, 1);
  w.x(s) = r;
  kv::RealView values = words_from(w, s + 1, kMaxGindexValues);
  int32_t n = 0;
  if (zkvpvc(workin::infile, units::kListing, pos, values, kMaxGindexValues, n, false) != 0)
    return Step::fail;
  line().blank_range(1, kLineLen);
  w.x(s - 1) = n;
  return Step::next;
}

Step knot_points(const Workspace& w) {
  workch::errtxt = " Error when reading knot point values";
  int32_t pos = line().index("!SPL");
  const int32_t r = aioptions::option("!SPL!spl", 4, 10);
  if (r != facode::nfact || r < 1 || facode::inter(1, r) != -3) {
    if (workin::brief <= 0) spline_warning();
    return Step::fail;
  }
  const int32_t kpoint = facode::inter(4, r);
  workin::kpoint = kpoint;
  facode::inter(2, r) = static_cast<int32_t>(workdp::kyxz);
  if (kpoint < 0 || room(w) < static_cast<int64_t>(kpoint) + 1) return no_room();
  kv::RealView values = words_from(w, workdp::kyxz + 1, static_cast<int64_t>(kpoint) + 1);
  int32_t n = 0;
  if (zkvpvc(workin::infile, units::kListing, pos, values, kpoint + 1, n, true) != 0)
    return Step::fail;
  if (worklg::debug2) {
    echo_values(values, n);
    if (n >= kpoint) units::write_line(workin::dvmdlu, inter_line(r));
  }
  if (n < kpoint) return Step::fail;
  // Values after the kpoint-th are not kept.
  workdp::kyxz += kpoint;
  return Step::line_done;
}

Step con_sub_group(const Workspace& w) {
  const int32_t pc = line().index("!CON");
  const int32_t ps = line().index("!SUB");
  const int32_t pg = line().index("!GRO");

  // !CONTINUE with !SUBSET: the submodel and the continuation.
  if (pc > 0 && ps > 0) {
    workin::submod = aioptions::option("!SUB!sub", 4, 0);
    const int32_t r = qualfit::option_text("!CON!con", 4, 1, workch::rsvfile);
    worklg::restrt = r > 0;
    worklg::usetsv = r > 1;
    return Step::next;
  }

  // One of them: the leftmost is taken (a line holding !GROUP with another
  // of them reads the first one written).
  int32_t p = 0;
  Kind kind = Kind::contrast;
  const std::pair<int32_t, Kind> found[] = {
      {pc, Kind::contrast}, {ps, Kind::subset}, {pg, Kind::group}};
  for (const auto& [pos, k] : found)
    if (pos > 0 && (p == 0 || pos < p)) {
      p = pos;
      kind = k;
    }
  if (p == 0) return Step::next;
  const bool subset = kind == Kind::subset;

  const int32_t word_end = line().next_blank(p);
  line().blank_range(p, word_end);
  const int32_t len = line_length();

  if (line().blank_between(word_end, len)) {
    if (subset) workin::submod = 0;
    else worklg::restrt = true;
    return Step::next;
  }
  int32_t c = word_end + 1;
  while (at(c) == ' ') ++c;
  const unsigned char ch = at(c);
  if (ch == '!' && !subset) {
    worklg::restrt = true;
    return Step::next;
  }
  if (ch < 'A') {
    if (subset) {
      int32_t pos = c;
      int32_t ival = 0;
      double rval = 0.0;
      inintr(line(), pos, ival, rval);
      workin::submod = ival;
    } else {
      worklg::restrt = ch > '0';
      if (ch == '2') worklg::usetsv = true;
      if (ch == '3') worklg::usetrsv = true;
      line()[c] = ' ';
    }
    return Step::next;
  }

  // A label: the file to continue from, or a new term.
  workch::errtxt = kind == Kind::subset ? " Error in   !SUBSET  label factor values"
                   : kind == Kind::group ? " Error in   !GROUP  label factor values"
                                         : " Error in  !CONTRAST label factor values";
  const int32_t label_end = line().next_blank(c);
  const std::string label(line().sub(c, label_end - 1));
  const std::string_view rest = line().sub(label_end, len);
  if (kv::trim(rest).empty() || rest.find('!') != std::string_view::npos) {
    workch::rsvfile = label;
    line().blank_range(c, label_end - 1);
    worklg::restrt = true;
    return Step::next;
  }
  return define(w, kind, label, label_end);
}

}  // namespace qualists

void sethold(kv::IntView list, int32_t& n) {
  list(1) = 1;
  list(2) = -5000;
  n = 2;
}
