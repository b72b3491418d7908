// The restart file (.rsv): written after every iteration, read back once
// when a job continues (see restart.h for the blocks used).
//
// Write mode: the counts line, the explanatory lines, the value block, then
// the sections with their structures and the model terms with theirs, each
// parameter on a line of its own that a user may edit; then the
// equation-order file.  Read mode: the same walk, matching stored sections,
// terms and structures to the current model; values go into a staging copy
// that is committed only when the file was read whole.
#include "varstruct/restart.h"

#include <cmath>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "foundation/blocks/alphacommon.h"
#include "foundation/blocks/facode.h"
#include "foundation/blocks/workdp.h"
#include "foundation/blocks/workin.h"
#include "foundation/blocks/worklg.h"
#include "foundation/ffmt.h"
#include "foundation/iterlimit.h"
#include "foundation/messages.h"
#include "foundation/modelcodes.h"
#include "foundation/optslots.h"
#include "foundation/text.h"
#include "foundation/unitlines.h"
#include "foundation/units.h"
#include "varstruct/paramlines.h"
#include "varstruct/veo.h"

namespace {

namespace units = kv::units;
namespace ffmt = kv::ffmt;
using paramlines::free_items;

constexpr int kStream = units::kRsv;
constexpr int32_t kLayoutVersion = 3;
constexpr int32_t kTermCodeBase = 10000;
// A stored value above this is taken for a wrongly scaled job.
constexpr double kImplausible = 1e9;

std::string trimmed(std::string_view s) { return std::string(kv::rtrim(s)); }
std::string padded(std::string_view s, size_t w) {
  std::string r(s);
  r.resize(std::max(w, r.size()), ' ');
  return r;
}
std::string term_name(int32_t k) { return trimmed(alphacommon::factor(workin::neword(k)).view()); }

// ============================================================================
// Write mode
// ============================================================================

std::string counts_line(const std::string& name, int64_t a, int64_t b, int64_t c) {
  return padded(name, 18) + ffmt::I(a, 8) + ffmt::I(b, 5) + ffmt::I(c, 5);
}

void putgamma(const AidconArgs& a, int32_t first, int32_t count) {
  for (int32_t i = std::max(first, 1); i <= std::min(first + count - 1, workin::ngamma); ++i) {
    std::string line = ffmt::I(i, 4) + ", " + paramlines::type_letter(a.gamtype(i)) + ", " +
                       paramlines::code_letter(facode::rgmstr(i)) + ", " + ffmt::G(facode::gammas(i), 16, 8);
    if (a.rplink(i) <= 0)
      line += ffmt::I(a.rplink(i), 4) + ffmt::I(0, 4);
    else
      line += ffmt::I(a.rplink(i), 4) + ffmt::G(a.rpscale(i), 13, 6);
    units::write_line(kStream, line);
  }
}

void put_structures(const AidconArgs& a, int32_t first_record, int32_t count) {
  for (int32_t r = first_record; r <= first_record + count - 1; ++r) {
    kv::StructEntry e(a.structab, r, workin::lstruc);
    units::write_line(kStream, counts_line(" STRUCTURE", e.size(), e.npar(), e.model()));
    putgamma(a, e.first(), e.npar());
  }
}

void write_rsv(AidconArgs& a) {
  const int32_t n = workin::ngamma;
  units::write_line(kStream, ffmt::X(1) + ffmt::I0(workin::neq) + ffmt::X(1) + ffmt::I0(n) + ffmt::X(1) +
                                 ffmt::I0(a.sizekey) + ffmt::X(1) + ffmt::I0(*a.ordkey));
  for (const char* l : {"This .rsv file holds parameter values between runs of Kavrel and",
                        "is not normally modified by the User.  The current values of the",
                        "the variance parameters are listed as a block on the following lines.",
                        "They are then listed again with identifying information", "in a form that the user may edit."})
    units::write_line(kStream, std::string("# ") + l);
  // The value block, for the reader only (single precision).
  for (int32_t i = 1; i <= n; ++i) a.gamwork(i) = facode::gammas(i);
  std::string block;
  for (int32_t i = 1; i <= n; ++i) {
    block += ffmt::G(static_cast<double>(static_cast<float>(a.gamwork(i))), 15, 7);
    if (i % 8 == 0 || i == n) {
      units::write_line(kStream, block);
      block.clear();
    }
  }
  if (n == 0) units::write_line(kStream, "");

  units::write_line(kStream, counts_line("RSTRUCTURE", workin::nsect, workin::nspat, kLayoutVersion));
  for (int32_t s = 1; s <= workin::nsect; ++s) {
    units::write_line(kStream, counts_line(" VARIANCE", s, 1, 0));
    putgamma(a, a.secttab(3 * (s - 1) + 2), 1);
    put_structures(a, a.secttab(3 * (s - 1) + 3), workin::nspat);
  }
  for (int32_t k = 1; k <= workin::nfactp; ++k) {
    const int32_t c = a.termcode(k);
    if (c > kTermCodeBase) {
      units::write_line(kStream, term_name(k) + ffmt::I(c / kTermCodeBase, 7) + ffmt::I(0, 5));
      put_structures(a, c % kTermCodeBase, c / kTermCodeBase);
    } else if (c >= 1) {
      units::write_line(kStream, term_name(k) + ffmt::I(1, 7) + ffmt::I(1, 5));
      putgamma(a, c, 1);
    }
  }
}

// The whole file under a temporary name, renamed into place; the stream is
// left open on the finished file.
void write_mode(AidconArgs& a) {
  std::string path = units::name(kStream);
  if (path.empty()) path = trimmed(alphacommon::ylabel.view()) + ".rsv";
  units::close(kStream);
  units::OpenOptions atomic;
  atomic.atomic = true;
  if (const int st = units::open(kStream, path, atomic); st != 0) {
    zkverror("Cannot write the .rsv file " + path, errlev::kWarning);
    return;
  }
  write_rsv(a);
  units::close(kStream);
  units::open(kStream, path);
  veo::write(a, a.mode);
}

// ============================================================================
// Read mode
// ============================================================================

// What the read changes, held apart until the file has been read whole.
struct Stage {
  std::vector<double> gam;
  std::vector<int32_t> code, link, fatype;
  std::vector<double> scale;
  int32_t penalty = 0;
  int64_t ailoading = 0;
  double stepsz = 0.0;
  std::optional<veo::Found> order;  // a .veo read was tried
};

struct Failure {
  int32_t number;
};

struct Reader {
  explicit Reader(AidconArgs& args) : a(args) {}
  AidconArgs& a;
  Stage st;
  int32_t version = kLayoutVersion;
  std::string name;     // NAME: what is being read
  std::string p1, p2, p3;
  bool exact = false;   // M: an unchanged restart
  int32_t links = 0;    // L: -1 when the file's links are not applied

  kv::RealView gam() { return kv::RealView(st.gam.data(), static_cast<int64_t>(st.gam.size())); }
  double& g(int32_t i) { return st.gam[static_cast<size_t>(i - 1)]; }
  int32_t& code(int32_t i) { return st.code[static_cast<size_t>(i - 1)]; }
  int32_t& link(int32_t i) { return st.link[static_cast<size_t>(i - 1)]; }
  double& scale(int32_t i) { return st.scale[static_cast<size_t>(i - 1)]; }
  kv::StructEntry rec(int32_t r) { return kv::StructEntry(a.structab, r, workin::lstruc); }
  // Room for a group of values with the scale kept behind them.
  int64_t capacity() const { return a.gamwork.size() - 1; }
};

// ---- Plain line reading -------------------------------------------------------

int next_line(std::string& line) { return paramlines::next_data_line(kStream, line); }

// Fortran-like fixed fields: a blank field reads as 0.
std::string field(const std::string& line, size_t from, size_t width) {
  if (from > line.size()) return {};
  return line.substr(from - 1, width);
}
bool fixed_int(const std::string& line, size_t from, size_t width, int32_t& v) {
  const std::string f = field(line, from, width);
  if (kv::trim(f).empty()) {
    v = 0;
    return true;
  }
  return paramlines::int_item(f, v);
}
bool fixed_real(const std::string& line, size_t from, size_t width, double& v) {
  const std::string f = field(line, from, width);
  if (kv::trim(f).empty()) {
    v = 0.0;
    return true;
  }
  return kv::free_real(f, v);
}

void failure_notice(const Reader& r, int32_t number) {
  // The file and where in it the reading stopped, beside the parameter
  // group and the step of the reading that failed.
  const std::string file = units::is_open(kStream) ? units::name(kStream) : std::string();
  std::error_code ec;
  // A stream opened on a name with no file there reads as empty: the new
  // file takes the name only when it is written whole.
  const auto size = file.empty() ? 0 : std::filesystem::file_size(file, ec);
  const bool empty = !file.empty() && (ec || size == 0);
  const int64_t line = file.empty() || empty ? 0 : units::line_number(kStream);
  const std::string where = (line > 0 ? " at line " + ffmt::I0(line) : std::string()) +
                            (trimmed(r.name).empty() ? std::string() : " (" + trimmed(r.name) + ")") +
                            (file.empty() ? ": the file is missing or could not be opened"
                             : empty      ? ": the file is empty (or was not there)"
                                          : ": a line is missing or does not hold the values the run needs");
  const std::string text = " Notice: Failed to read .rsv file " + file + where + "; step" + ffmt::list(number);
  units::write_line(units::kListing, text);
  units::write_line(units::kScreen, text);
}

// ---- Parameter lines ----------------------------------------------------------

// Reads count parameter lines into gamwork(1..count); with first >= 1 also
// compares them with parameters first.. and applies their links.  false when
// a line cannot be read or holds an implausible value.
bool getgamma(Reader& r, int32_t count, int32_t first) {
  AidconArgs& a = r.a;
  for (int32_t k = 1; k <= count; ++k) {
    const int32_t i = first + k - 1;
    std::string line;
    if (next_line(line) != 0) return false;
    const std::vector<std::string> it = free_items(line);
    int32_t number = 0;
    int32_t link = 0;
    double value = 0.0;
    double scale = 0.0;
    if (it.size() < 6 || !paramlines::int_item(it[0], number) || !kv::free_real(it[3], value) ||
        !paramlines::int_item(it[4], link) || !kv::free_real(it[5], scale))
      return false;
    const char type = it[1].empty() ? ' ' : it[1][0];
    const char letter = it[2].empty() ? ' ' : it[2][0];
    a.gamwork(k) = value;
    a.gamwork(count + 1) = scale;
    if (value > kImplausible) {
      units::write_line(units::kListing, " Warning: Implausible variance parameter value in .rsv file: " +
                                             ffmt::I0(number) + ", " + type + ", " + letter + ", " +
                                             ffmt::E(value, 12, 4));
      units::write_line(units::kListing, ffmt::X(10) + "Input from .rsv is aborted. If the value is reasonable, ");
      units::write_line(units::kListing, ffmt::X(14) + "given the scale of the data, rescale the data values and restart.");
      return false;
    }
    if (first <= 0) continue;
    // Constraint letters are reported, never applied.
    const std::string_view pzuf = "PZUF";
    const size_t lc = pzuf.find(letter);
    const int32_t current = r.code(i);
    if (lc != std::string_view::npos && static_cast<int32_t>(lc) + 1 != current && current >= 1 && current <= 4) {
      zkverror(std::string("Parameter constraint difference in .rsv file: ") + paramlines::code_letter(current) +
                   " ==> " + letter, errlev::kNotice);
      zkverror("Use .msv/.tsv to reset parameter constraints.", errlev::kNotice);
    }
    if ((link > 0 || r.link(i) > 0) && r.links != -1) {
      // The link moves with the parameter.
      r.link(i) = i - number + link;
      r.scale(i) = scale;
      if (r.link(i) < first || r.link(i) > first + count - 1)
        zkverror(" Possible VCC/VCM constraint problem parsing .rsv file: " + trimmed(r.name), errlev::kWarning);
    }
  }
  return true;
}

// ---- Group headers (VARIANCE and STRUCTURE lines) -------------------------------

struct Group {
  int32_t a = 0, b = 0, c = 0;  // section/size, count, code
};

// A version-3 header line in free form: a name and three integers.
bool free_header(Reader& r, Group& h) {
  std::string line;
  if (next_line(line) != 0) return false;
  const std::vector<std::string> it = free_items(line);
  if (it.size() < 4) return false;
  r.name = it[0];
  return paramlines::int_item(it[1], h.a) && paramlines::int_item(it[2], h.b) && paramlines::int_item(it[3], h.c);
}

// An older header line with its values (count h.b, or one for VARIANCE
// lines) into gamwork.  false on a read error or the end of the file.
bool older_group(Reader& r, Group& h, bool variance) {
  std::string line;
  if (next_line(line) != 0) return false;
  if (r.version == 2) {
    std::vector<std::string> it = free_items(line);
    if (it.size() < 4) return false;
    r.name = it[0];
    if (!paramlines::int_item(it[1], h.a) || !paramlines::int_item(it[2], h.b) || !paramlines::int_item(it[3], h.c))
      return false;
    const int32_t n = variance ? 1 : h.b;
    if (n < 0 || n > r.capacity()) return false;
    while (static_cast<int32_t>(it.size()) < 4 + n) {
      if (next_line(line) != 0) return false;
      for (auto& x : free_items(line)) it.push_back(x);
    }
    for (int32_t k = 1; k <= n; ++k)
      if (!kv::free_real(it[static_cast<size_t>(3 + k)], r.a.gamwork(k))) return false;
    return true;
  }
  r.name = trimmed(field(line, 1, 18));
  if (!fixed_int(line, 19, 8, h.a) || !fixed_int(line, 27, 5, h.b) || !fixed_int(line, 32, 5, h.c)) return false;
  const int32_t n = variance ? 1 : h.b;
  if (n < 0 || n > r.capacity()) return false;
  // Version 1: 2X then 5 values of 12, then 8 a line; other: 4 of 13, then 6.
  const bool v1 = r.version == 1;
  const size_t w = v1 ? 12 : 13;
  size_t col = v1 ? 39 : 37;
  int32_t per_line = v1 ? 5 : 4;
  int32_t on_line = 0;
  for (int32_t k = 1; k <= n; ++k) {
    if (on_line == per_line) {
      if (next_line(line) != 0) return false;
      col = 1;
      on_line = 0;
      per_line = v1 ? 8 : 6;
    }
    if (!fixed_real(line, col, w, r.a.gamwork(k))) return false;
    col += w;
    ++on_line;
  }
  return true;
}

// A STRUCTURE line and its values.  Version 3: the parameter lines are read
// with getgamma(N', first_of(N')).  Returns 0 read, 1 failure (version 3),
// 2 the end of reading (older versions).
template <class FirstOf>
int32_t read_structure(Reader& r, Group& h, FirstOf first_of) {
  if (r.version != kLayoutVersion) return older_group(r, h, false) ? 0 : 2;
  if (!free_header(r, h) || h.b < 0 || h.b > r.capacity()) return 1;
  if (h.b > 0 && !getgamma(r, h.b, first_of(h.b))) return 1;
  return 0;
}

void trace_update(Reader& r, const char* what, int32_t number, double old, int32_t n) {
  if (!worklg::debug2) return;
  std::string l1 = " " + padded(what, 20).substr(0, 20) + ffmt::I(number, 4) + ffmt::G(old, 14, 6) + " updated to";
  for (int32_t i = 1; i <= std::min(n, 2); ++i) l1 += ffmt::G(r.a.gamwork(i), 14, 6);
  units::write_line(workin::dvmdlu, l1);
  std::string l2;
  for (int32_t i = 3; i <= n; ++i) {
    l2 += ffmt::G(r.a.gamwork(i), 14, 6);
    if ((i - 2) % 6 == 0 || i == n) {
      units::write_line(workin::dvmdlu, l2);
      l2.clear();
    }
  }
}

// ---- Stored term names -----------------------------------------------------------

// A part without its function wrapper: us(Site) gives Site, xfa(Site,2) Site.
std::string strpstrg(std::string part) {
  const std::string pad = part + "  ";
  const size_t open = pad.find('(');
  if (open != std::string::npos) {
    const size_t close = pad.find(")  ");
    part = close != std::string::npos && close > open ? pad.substr(open + 1, close - open - 1) : std::string();
  }
  const size_t comma = part.find(',');
  if (comma != std::string::npos) {
    const size_t close = part.find(')');
    if (close == std::string::npos || close <= comma) part.erase(comma);
  }
  return trimmed(part);
}

// NAME split at its first two dots outside brackets.
void parsestrg(Reader& r) {
  const std::string nm = trimmed(r.name);
  r.p1 = nm;
  r.p2.clear();
  r.p3.clear();
  int depth = 0;
  size_t dot1 = std::string::npos;
  for (size_t i = 0; i < nm.size(); ++i) {
    if (nm[i] == '(') ++depth;
    if (nm[i] == ')') --depth;
    if (nm[i] != '.' || depth != 0) continue;
    if (dot1 == std::string::npos) {
      dot1 = i;
      r.p1 = nm.substr(0, i);
      r.p2 = nm.substr(i + 1);
    } else {
      r.p2 = nm.substr(dot1 + 1, i - dot1 - 1);
      r.p3 = nm.substr(i + 1);
      break;
    }
  }
  r.p1 = strpstrg(r.p1);
  r.p2 = strpstrg(r.p2);
  r.p3 = strpstrg(r.p3);
}

// 1-based position of s in t, 0 when absent.
size_t pos_of(std::string_view t, std::string_view s) {
  const size_t p = t.find(s);
  return p == std::string_view::npos ? 0 : p + 1;
}
// The text after the first "(" beyond position j (1-based), "" without one.
std::string after_bracket(std::string_view t, size_t j) {
  const size_t p = t.find('(', j);
  return p == std::string_view::npos ? std::string() : trimmed(t.substr(p + 1));
}
bool begins(std::string_view t, std::string_view s) { return t.substr(0, s.size()) == s; }

bool term_matches(const Reader& r, int32_t k) {
  const kv::Text<48> nm48(r.name);
  const std::string name(nm48.view());
  const std::string t(alphacommon::factor(workin::neword(k)).view());
  if (t == name) return true;
  const size_t i1 = pos_of(t, r.p1);
  if (r.p1.empty() || i1 == 0) return false;
  size_t i2 = 0;
  if (!r.p2.empty()) {
    i2 = pos_of(t, r.p2);
    if (i2 <= i1) return false;
  }
  if (!r.p3.empty() && pos_of(t, r.p3) == i2) return false;
  // A later term that fits better.
  size_t j = 0;
  if (begins(name, "xfa") || begins(name, "rr")) {
    j = 1;
  } else if (const size_t p = pos_of(name, ".rr"); p > 0) {
    j = p;
  } else if (const size_t q = pos_of(name, ".xfa"); q > 0) {
    j = q;
  }
  for (int32_t k2 = k + 1; k2 <= workin::nfactp; ++k2) {
    const std::string t2(alphacommon::factor(workin::neword(k2)).view());
    if (t2 == name) return false;
    if (t2.substr(0, j + 1) == name.substr(0, j + 1) && after_bracket(t2, j) == after_bracket(name, j)) return false;
  }
  // The keyword that allows a changed name.
  size_t tk = 0;
  for (const char* kw : {"xfa", "facv", "fa1(", "rr"}) {
    tk = pos_of(name, kw);
    if (tk > 0) break;
  }
  if (tk >= 2) return t.substr(0, tk) == name.substr(0, tk);
  if (tk == 1) return after_bracket(t, 1) == after_bracket(name, 1);
  return false;
}

// ---- Stored term structures -------------------------------------------------------

void transfer_structure(Reader& r, int32_t rn, const Group& h) {
  kv::StructEntry e = r.rec(rn);
  const int32_t S = e.size(), P = e.npar(), C = e.model(), F = e.first();
  const double old = F >= 1 ? r.g(F) : 0.0;
  if (h.c == C && h.b == P && (h.a == S || (h.a < S && C == vmodel::kDistance))) {
    for (int32_t i = 1; i <= P; ++i) {
      const int32_t p = F + i - 1;
      if (r.code(p) == 4) {
        if (r.g(p) != r.a.gamwork(i)) zkverror("Fixed variance parameters NOT updated from .rsv file", errlev::kWarning);
      } else {
        r.g(p) = r.a.gamwork(i);
      }
    }
    if (h.c > 10) r.st.fatype[static_cast<size_t>(rn - 1)] = 1;
  } else {
    RsvConversion c;
    c.size = S;
    c.npar = P;
    c.model = C;
    c.ssize = h.a;
    c.snpar = h.b;
    c.smodel = h.c;
    c.stored = r.a.gamwork.sub(1, h.b);
    c.params = r.gam().sub(F, P);
    c.penalty = &r.st.penalty;
    c.ailoading = &r.st.ailoading;
    c.maxit = kv::iteration_limit();
    const std::string nm = trimmed(r.name);
    c.name = nm;
    c.trace = worklg::debug2;
    c.trace_unit = workin::dvmdlu;
    c.log_unit = workin::dvmdlu;
    if (rsv_convert(c)) r.exact = false;
  }
  if (worklg::debug2) {
    for (int32_t i = 1; i <= P; ++i) r.a.gamwork(i) = r.g(F + i - 1);
    trace_update(r, "Variance parameter", F - 1, old, P);
  }
}

// ---- The reading walk -------------------------------------------------------------

struct Outcome {
  bool commit = false;
  int32_t result = 0;
};

Outcome fail(Reader& r, int32_t number) {
  failure_notice(r, number);
  return {false, 1};
}

// Step 9 for version 3 and older layouts.  Returns the outcome at the end.
Outcome read_terms(Reader& r) {
  AidconArgs& a = r.a;
  for (;;) {
    int32_t ns = 0, one = 0;
    std::string line;
    const int st = next_line(line);
    if (st < 0) break;
    if (r.version == kLayoutVersion) {
      if (st > 0) return fail(r, 98);
      line = line.substr(0, std::min<size_t>(line.size(), 64));
      const size_t n = static_cast<size_t>(kv::len_trim(line));
      r.name = n >= 13 ? line.substr(0, n - 12) : std::string();
      const std::string tail = n >= 12 ? line.substr(n - 12, 12) : padded(line.substr(0, n), 12);
      if (!fixed_int(tail, 1, 7, ns) || !fixed_int(tail, 8, 5, one)) return fail(r, 98);
      if (one == 1 && !getgamma(r, 1, 0)) return fail(r, 98);
    } else {
      if (st > 0) break;
      const bool v_other = r.version != 1 && r.version != 2;
      const size_t nw = v_other ? 20 : 32, iw = v_other ? 6 : 7;
      const size_t vcol = v_other ? 37 : 51, vw = v_other ? 13 : (r.version == 2 ? 14 : 12);
      int32_t third = 0;
      r.name = trimmed(field(line, 1, nw));
      if (!fixed_int(line, nw + 1, iw, ns) || !fixed_int(line, nw + iw + 1, 5, one) ||
          !fixed_int(line, nw + iw + 6, 5, third) || !fixed_real(line, vcol, vw, a.gamwork(1)))
        break;
    }
    parsestrg(r);

    // The first matching term that can take the stored lines.
    bool taken = false;
    for (int32_t k = std::max(workin::nfrstg, 1); k <= workin::nfactp && !taken; ++k) {
      if (!term_matches(r, k)) continue;
      const int32_t c = a.termcode(k);
      if (c > kTermCodeBase && one == 1) {
        taken = true;
      } else if (c > kTermCodeBase) {
        taken = true;
        const int32_t nstructs = c / kTermCodeBase;
        for (int32_t i = 1; i <= ns; ++i) {
          const int32_t rn = c % kTermCodeBase + i - 1;
          // Structures beyond the current term's are read and dropped.
          const bool own = nstructs == ns && rn <= workin::nstruc;
          Group h;
          const int32_t got = read_structure(r, h, [&](int32_t np) {
            return own && r.rec(rn).npar() >= np ? r.rec(rn).first() : 0;
          });
          if (got == 1) return fail(r, 99);
          if (got == 2) return {true, 0};
          if (own && h.b != 0 && r.rec(rn).npar() != 0) transfer_structure(r, rn, h);
        }
      } else if (c >= 1 && c <= kTermCodeBase && one == 1) {
        taken = true;
        r.g(c) = a.gamwork(1);
        if (a.gamwork(1) == 0.0) r.code(c) = pcode::kBoundary;
        r.exact = false;
      }
    }
    if (taken) continue;
    r.exact = false;
    if (one == 0) {
      for (int32_t i = 1; i <= ns; ++i) {
        Group h;
        const int32_t got = read_structure(r, h, [](int32_t) { return 0; });
        if (got == 1) return fail(r, 96);
        if (got == 2) return {true, 0};
      }
    }
  }
  return {true, 0};
}

Outcome read_sections(Reader& r) {
  AidconArgs& a = r.a;
  for (int32_t s = 1; s <= workin::nsect; ++s) {
    const int32_t q = a.secttab(3 * (s - 1) + 2);
    if (q < 1 || q > workin::ngamma) return fail(r, 92);
    a.gamwork(1) = r.g(q);
    const double old = r.g(q);
    if (r.version == kLayoutVersion) {
      Group h;
      if (!free_header(r, h) || !getgamma(r, 1, q)) return fail(r, 92);
      if (r.code(q) != 4) r.g(q) = a.gamwork(1);
    } else {
      Group h;
      if (!older_group(r, h, true)) return {false, 0};
      r.g(q) = a.gamwork(1);
    }
    trace_update(r, "Section variance", s, old, 1);

    for (int32_t i = 1; i <= workin::nspat; ++i) {
      const int32_t rn = a.secttab(3 * (s - 1) + 3) + i - 1;
      kv::StructEntry e = r.rec(rn);
      const int32_t S = e.size(), P = e.npar(), C = e.model(), F = e.first();
      Group h;
      // Links only when the stored group fits the record.
      const int32_t got = read_structure(r, h, [&](int32_t np) { return h.a == S && h.c == C && np <= P ? F : 0; });
      if (got == 1) return fail(r, 95);
      if (got == 2) return {false, 0};
      if (h.a == S && h.c == C && P >= h.b) {
        trace_update(r, "Section parameter", s, F >= 1 ? r.g(F) : 0.0, h.b);
        for (int32_t k = 1; k <= h.b; ++k)
          if (r.code(F + k - 1) != 4) r.g(F + k - 1) = a.gamwork(k);
        if (h.b < P && C >= 10) r.st.fatype[static_cast<size_t>(rn - 1)] = 1;
      }
    }
  }
  return {true, 0};
}

void commit(Reader& r) {
  AidconArgs& a = r.a;
  const int32_t n = workin::ngamma;
  for (int32_t i = 1; i <= n; ++i) {
    facode::gammas(i) = r.g(i);
    facode::rgmstr(i) = r.code(i);
    a.rplink(i) = r.link(i);
    a.rpscale(i) = r.scale(i);
  }
  for (int32_t k = 1; k <= workin::nstruc; ++k) r.rec(k).fatype() = r.st.fatype[static_cast<size_t>(k - 1)];
  workin::xfaaipenalty = r.st.penalty;
  workdp::aiopt(optslot::kAiLoading) = r.st.ailoading;
  workdp::stepsz = r.st.stepsz;
  if (r.st.order) {
    if (r.st.order->ok)
      veo::commit(*r.st.order, a, -a.mode);
    else
      *a.ordkey = 0;
  }
}

Outcome read_mode_steps(Reader& r) {
  AidconArgs& a = r.a;
  const int32_t n = workin::ngamma;
  // Step 1: the link switch.
  r.links = workin::ngmcon;
  if (workin::ngmcon == 0) {
    int32_t lowest = 0;
    for (int32_t i = 1; i <= n; ++i) lowest = std::min(lowest, a.rplink(i));
    if (lowest < 0) r.links = -1;
  }
  // Step 2: the counts line.
  std::string line;
  std::vector<std::string> it;
  if (next_line(line) == 0) it = free_items(line);
  int32_t sneq = 0, sngamma = 0, skey = 0;
  int64_t sord = 0;
  int32_t ord32 = 0;
  if (it.size() < 4 || !paramlines::int_item(it[0], sneq) || !paramlines::int_item(it[1], sngamma) ||
      !paramlines::int_item(it[2], skey) || !paramlines::int_item(it[3], ord32))
    return fail(r, 90);
  sord = ord32;
  // Step 3: the equation order of an unchanged model.
  if (sneq == -a.mode && sngamma == n) {
    r.exact = units::is_open(units::kVeo);
    if (r.exact && sord != 0) r.st.order = veo::read(a, -a.mode);
  }
  // Step 4: the RSTRUCTURE line.
  for (;;) {
    if (units::read_line(kStream, line) != 0) return fail(r, 90);
    if (line.substr(0, 10) == "RSTRUCTURE") break;
  }
  // Step 5: an older layout.
  if (line.size() < 31 || line[30] == ' ') {
    units::write_line(units::kListing, " Notice: The .rsv file is from an older version of Kavrel");
    units::write_line(units::kListing, ffmt::X(10) + "and is not compatible with this version. It is ignored.");
    return {false, 0};
  }
  // Step 6: the counts of the model.
  int32_t snsect = 0, snspat = 0;
  r.name = trimmed(field(line, 1, 18));
  if (!fixed_int(line, 19, 8, snsect) || !fixed_int(line, 27, 5, snspat) || !fixed_int(line, 32, 5, r.version))
    return {false, 0};
  if (snsect != workin::nsect || snspat != workin::nspat) {
    // A continuation asked for must not do nothing without a word.
    zkverror("The .rsv file has other sections; its values are not used", errlev::kNotice);
    return {false, 0};
  }
  // Step 7: the sections.
  if (Outcome o = read_sections(r); !o.commit) return o;
  // Step 8: announce where the restart values come from.
  const std::string from = trimmed(alphacommon::helpfl.view());
  units::write_line(units::kScreen, " Restarting iteration using " + from);
  if (workin::dvmdlu != units::kScreen) units::write_line(workin::dvmdlu, " Restarting iteration using " + from);
  units::write_line(units::kListing, " Notice: ReStartValues taken from " + from);
  // Steps 9 and 10: the values of the terms read and taken.
  Outcome o = read_terms(r);
  if (o.commit && r.exact) r.st.stepsz = std::sqrt(r.st.stepsz);
  return o;
}

int32_t read_mode(AidconArgs& a) {
  const int32_t n = workin::ngamma;
  Reader r(a);
  r.st.gam.assign(facode::gammas.data(), facode::gammas.data() + n);
  r.st.code.resize(static_cast<size_t>(n));
  r.st.link.resize(static_cast<size_t>(n));
  r.st.scale.resize(static_cast<size_t>(n));
  for (int32_t i = 1; i <= n; ++i) {
    r.code(i) = facode::rgmstr(i);
    r.link(i) = a.rplink(i);
    r.scale(i) = a.rpscale(i);
  }
  for (int32_t k = 1; k <= workin::nstruc; ++k) r.st.fatype.push_back(r.rec(k).fatype());
  r.st.penalty = workin::xfaaipenalty;
  r.st.ailoading = workdp::aiopt(optslot::kAiLoading);
  r.st.stepsz = workdp::stepsz;

  units::rewind(kStream);
  const Outcome o = read_mode_steps(r);
  if (o.commit) {
    commit(r);
  } else if (r.st.order && r.st.order->ok) {
    units::rewind(units::kVeo);  // the order was not taken: the next write makes a fresh file
  }
  return o.result;
}

}  // namespace

int32_t aidcon(AidconArgs& a) {
  int64_t no_key = 0;
  if (a.ordkey == nullptr) a.ordkey = &no_key;
  int32_t result = 0;
  if (a.mode > 0) {
    write_mode(a);
  } else {
    result = read_mode(a);
  }
  if (a.ordkey == &no_key) a.ordkey = nullptr;
  return result;
}
