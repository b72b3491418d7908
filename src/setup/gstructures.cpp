// G structure lines: each header names a random model term and the number
// of its components, each component line is read into the next structure
// entry, and the structure may cover ("overlay") the terms that follow it in
// equation order.  Then the step goes on with the completion and the purge
// (gcompletion.cpp).
//
// Runs after the R structures, on the tables of the structure-table layout.
// Reads the job lines from workin::infile, the term tables (facode,
// alphacommon::factor), the term list, workin::nan, facode::ntr, the
// external-matrix table and workch::smodel.  Leaves the structure entries,
// the factor-type entries nc*10000 + s of the named terms and -g of the
// overlaid ones, the per-term parameters of covered terms void,
// workin::neqdf and next_struct past the entries written.
#include "foundation/termcode.h"
#include "foundation/termkinds.h"
#include "setup/gstructures.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "foundation/blocks/alphacommon.h"
#include "foundation/blocks/facode.h"
#include "foundation/blocks/istar8.h"
#include "foundation/blocks/kvr_constants.h"
#include "foundation/blocks/smllcm.h"
#include "foundation/blocks/workch.h"
#include "foundation/blocks/workdp.h"
#include "foundation/blocks/workin.h"
#include "foundation/blocks/worklg.h"
#include "foundation/ffmt.h"
#include "foundation/kvconst.h"
#include "foundation/messages.h"
#include "foundation/units.h"
#include "jobparse/gtline.h"
#include "jobparse/pickds.h"
#include "setup/gtables.h"
#include "varstruct/strline.h"

namespace kv::setup {

namespace units = kv::units;
using facode::inter;
using kv::ffmt::F;
using kv::ffmt::I;

namespace gstruct {

Tables::Tables(Args& a) {
  const int64_t nt = std::max<int64_t>(facode::nfact, workin::nfactp);
  structs = a.xik.sub(int64_t{workin::kstruc} + 1, int64_t{kv::StructEntry::kWords} * struct_capacity());
  tyfact = a.xik.sub(int64_t{workin::tyfact} + 1, nt);
  types = a.xik.sub(static_cast<int64_t>(workdp::tgamma), kv::kMaxGammas);
  const int64_t lai = istar8::lai;
  datamat = lai >= 0 && lai < a.nk ? a.xk.sub(lai + 1, a.nk - lai) : kv::RealView();
}

varpar::Vectors Tables::params() const { return varpar::job_vectors(types); }

std::string_view term_name(int32_t t) {
  return t >= 1 && t <= kv::kMaxFactors ? alphacommon::factor(t).trimmed() : std::string_view();
}

int64_t matrix_size(int32_t k) {
  return k >= 1 && k <= workin::nainv && k <= kv::ExtRecord::kMaxRecords ? kvr_constants::lcainv(1, k) : 0;
}

}  // namespace gstruct

namespace {

using gstruct::matrix_size;
using gstruct::term_name;
using gstruct::Tables;

constexpr int32_t kXfa = 15;
constexpr int32_t kDistance = 6;
constexpr int32_t kPedigreeKind = -1;
constexpr int32_t kMatrixKind = -2;
// Most components a header may announce (nc*10000 + s must stay an integer).
constexpr int32_t kMaxHeaderComponents = 99999;

kv::JobLine& line() { return alphacommon::line; }
void to_log(const std::string& s) { units::write_line(workin::dvmdlu, s); }
void to_listing(const std::string& s) { units::write_line(units::kListing, s); }
void to_both(const std::string& s) {
  to_listing(s);
  to_log(s);
}
void flush_messages() {
  zkverror(" ", units::kListing);
  zkverror(" ", -units::kScreen);
}

// The first item of a list-directed read of integers from position from:
// false when it is not an integer.
bool first_integer(int32_t from, int32_t& value) {
  int32_t i = std::max(from, 1);
  while (i <= kv::kJobLineLength && (line()[i] == ' ' || line()[i] == ',')) ++i;
  int32_t j = i;
  while (j <= kv::kJobLineLength && line()[j] != ' ' && line()[j] != ',') ++j;
  const std::string_view item = line().sub(i, j - 1);
  if (item.empty()) return false;
  const char* b = item.data();
  if (*b == '+') ++b;
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(b, item.data() + item.size(), v);
  if (ec != std::errc() || end != item.data() + item.size() || v < INT32_MIN || v > INT32_MAX)
    return false;
  value = static_cast<int32_t>(v);
  return true;
}

// Whether a component line gives its size: its first item is a nonzero
// number or a name (whose levels are the size); 0 or nothing asks for the
// default size.
bool size_on_line() {
  int32_t i = 1;
  while (i <= kv::kJobLineLength && (line()[i] == ' ' || line()[i] == ',')) ++i;
  if (i > kv::kJobLineLength) return false;
  const char c = line()[i];
  if (c == '-' || c == '+' || (c >= '0' && c <= '9')) {
    int32_t v = 0;
    return first_integer(i, v) && v != 0;
  }
  return true;
}

// Print name of structure code `code`, or the distance family of a
// distance-based component.
std::string component_name(const kv::StructEntry& r) {
  if (r.model() == kDistance) {
    static constexpr std::string_view kFamilies = "EXPGAUEUCISPSPHLINLVRXXXMAT";
    const int32_t k = r.option() >= 1 && r.option() <= 9 ? r.option() : 1;
    const kv::Text<12> name("Krige-" + std::string(kFamilies.substr(static_cast<size_t>(3 * (k - 1)), 3)));
    return std::string(name.sub(1, 11));
  }
  const int32_t c = r.model() + 113;
  return c >= 1 && c <= 128 ? std::string(workch::smodel(c).sub(1, 11)) : std::string();
}

std::string matrix_name(int32_t k) {
  const int32_t c = 113 - k;
  return c >= 1 && c <= 128 ? std::string(workch::smodel(c).trimmed()) : std::string();
}

// The component listing: size, name, and the parameters the line added
// with their initial values, five on the first line and eight on each
// further one.
void list_component(const kv::StructEntry& r, int32_t first, int32_t last) {
  std::string s = I(r.size(), 7) + " " + kv::ffmt::A(component_name(r), 11);
  if (last >= first) {
    s += " [" + I(first, 3) + ":" + I(last, 3) + "] ";
    int32_t on_line = 0;
    int32_t per_line = 5;
    for (int32_t j = first; j <= last; ++j) {
      if (on_line == per_line) {
        to_listing(s);
        s.clear();
        on_line = 0;
        per_line = 8;
      }
      s += F(facode::gammas(j), 10, 4);
      ++on_line;
    }
  }
  to_listing(s);
  if (r.model() == kDistance && std::abs(r.option()) > 10)
    to_listing("     using distance raised to power" + F(std::abs(r.option()) / 100.0, 5, 2));
}

// An XFA component must stand first or last; it should serve an xfa( term
// of its size.  Returns 1 for the error exit.
int32_t check_xfa(const kv::StructEntry& r, int32_t c, int32_t nc, std::string_view name) {
  if (c != 1 && c != nc) {
    to_both(" Error: XFA variance structure must be FIRST or LAST in the Direct Product.");
    to_both(std::string(8, ' ') + "Rearrange the interaction order of " + std::string(name));
    to_both(std::string(18, ' ') + "putting XFA term first or last.");
    workch::errtxt = "Reorder components of " + std::string(name);
    return 1;
  }
  int32_t candidate = 0;
  bool accepted = false;
  for (int32_t f = 1; f <= facode::nfact && !accepted; ++f) {
    const std::string_view n = term_name(f);
    if (n.substr(0, 4) != "xfa(" && n.substr(0, 2) != "x(") continue;
    if (facode::nlev(f) == 0 && inter(1, f) > 0) continue;  // a plain interaction
    if (candidate == 0) candidate = f;
    accepted = facode::flevel(f) == r.size();
  }
  const int32_t k = r.option();
  if (candidate != 0 && !accepted)
    to_listing(" Warning: This XFA" + I(k, 2) + " variance structure does not match " +
               std::string(term_name(candidate)));
  if (!accepted) {
    to_listing(" Warning: Only use XFA" + I(k, 3) + " variance structure with xfa(.," + I(k, 3) +
               ") or equivalent.");
    to_listing(std::string(10, ' ') + "The" + I(r.size(), 3) + " columns of the structure should consist of" +
               I(r.size() - k, 3) + " design columns");
    to_listing(std::string(10, ' ') + "followed by" + I(k, 3) + " null columns for the factors.");
  }
  return 0;
}

// The relationship matrix an identity component of term t stands for: the
// term's own matrix number, or for an interaction that of its c-th factor
// when that factor is a relationship term.  Only the first two components
// can be a factor of an interaction.  0 when there is none; a family-map
// term's fourth word counts its families and names no matrix.
int32_t linked_matrix(int32_t t, int32_t c) {
  if (facode::nlev(t) > 0) return inter(1, t) == tkind::kFamily ? 0 : inter(4, t);
  if (c > 2) return 0;
  const int32_t f = inter(c, t);
  if (f < 1 || f > facode::nfact) return 0;
  return inter(1, f) == kPedigreeKind || inter(1, f) == kMatrixKind ? inter(4, f) : 0;
}

bool plain_interaction(int32_t t) { return t >= 1 && facode::nlev(t) == 0 && inter(1, t) > 0; }

std::string sizes_text(const int32_t* v, int32_t n) {
  std::string s;
  for (int32_t i = 0; i < n; ++i) s += (i > 0 ? " x" : "") + I(v[i], 6);
  return s;
}

// The notice that a two-factor interaction of sizes a x b may not match
// the components given for it.
void interaction_notice(int32_t t, const int32_t* fs, const std::vector<int32_t>& comp) {
  const int32_t nc = static_cast<int32_t>(comp.size());
  const int32_t a = fs[0];
  const int32_t b = fs[1];
  if (nc < 2 || !plain_interaction(t) || b < 2 || a == comp.front() || b == comp.back()) return;
  const int32_t c1 = inter(1, t);
  const int32_t c2 = inter(2, t);
  if (c2 >= 1 && comp[0] == inter(3, c2) && comp[1] == inter(4, c2) && a == 1) return;
  auto factor_line = [](int32_t f) {
    to_both(std::string(10, ' ') + std::string(term_name(f)) + " is a" + I(inter(3, f), 6) + " x" +
            I(inter(4, f), 6) + " interaction.");
  };
  if (plain_interaction(c1)) {
    if (comp[0] == inter(3, c1)) return;
    factor_line(c1);
  }
  if (plain_interaction(c2)) {
    if (int64_t{a} * inter(3, c2) == comp[0] && inter(4, c2) == comp.back()) return;
    factor_line(c2);
  }
  const int32_t ab[2] = {a, b};
  to_both(" Notice: " + std::string(term_name(t)) + " is a" + sizes_text(ab, 2) + " interaction.");
  to_both(std::string(10, ' ') + "Are you sure the G structure matches it?" +
          sizes_text(comp.data(), std::min(nc, 5)));
}

// One G structure: the header line, its component lines, the overlay of
// the terms that follow.  Returns 1 for the error exit.
// The design rows number the equations of an interaction with its first
// component fastest, while the G side takes the first structure record
// slowest.  The component lines of an interaction are written in the term's
// order, so their records are stored last component first (as for a
// structure written with its term).  Each record keeps its own parameters;
// a structure saved by name follows its record.
void reverse_records(Tables& tb, int32_t s, int32_t nc) {
  for (int32_t i = 0, j = nc - 1; i < j; ++i, --j) {
    const kv::StructEntry a = tb.entry(s + i), b = tb.entry(s + j);
    for (int32_t w = 0; w < kv::StructEntry::kWords; ++w) std::swap((&a.size())[w], (&b.size())[w]);
  }
  const int32_t count = workin::strucstrgs(1);
  for (int32_t i = 1; i <= count; ++i) {
    int32_t& no = workin::strucstrgs(i + 1);
    if (no >= s && no < s + nc) no = s + (s + nc - 1 - no);
  }
}

int32_t read_one(Tables& tb, int32_t g) {
  // 1-2. The header, padded so that a missing count reads as 0.
  workch::errtxt = "G structure header: is missing";
  if (kv::seam::gtline(workin::infile) != 0) return 1;
  if (const int32_t b = line().index(std::string(13, ' ')); b > 0) line().put(b, " 0 0 0 0");
  for (int32_t i = 1; i <= kv::kJobLineLength; ++i)
    if (line()[i] == ':') line()[i] = '.';

  // 3-5. The term and the number of components.
  workch::errtxt = "G structure header: " + std::string(line().sub(1, 30));
  int32_t t = 0;
  int32_t pos = 1;
  if (kv::seam::pickds(t, pos, pickds_mode::kLookup) != 0 || t < 1) return 1;
  const std::string name(term_name(t));
  if (gstruct_count >= 2) {
    to_listing("");
    to_listing(" " + name + " variance structure is:");
  }
  int32_t nc = 0;
  if (!first_integer(pos + 1, nc) || nc < 0 || nc > kMaxHeaderComponents) return 1;
  if (nc == 0) nc = 2;
  if (nc > 3) {
    to_listing(" Warning:  Kavrel may fail to process this multiway  G structure");
    to_listing(std::string(10, ' ') + "You may have to reduce it to 2 or 3 dimension");
  }

  // 6-7. The term among the model terms, and its first equation.
  const int32_t s0 = next_struct;
  int32_t firsteq = 1;
  workch::errtxt = "G structure header: " + name + " structure already specified";
  int32_t p = 0;
  for (int32_t i = 1; i <= workin::nfactp; ++i) {
    if (workin::neword(i) <= 0) continue;
    if (workin::neword(i) == t) {
      p = i;
      break;
    }
    firsteq += smllcm::rlevel(i);
  }
  if (p == 0) {
    workch::errtxt = "G structure header: " + name + " is not in the mixed model";
    return 1;
  }
  if (tb.tyfact(p) != 0) return 1;
  tb.tyfact(p) = kv::termcode::pack(nc, s0);

  // 8-9. Factor sizes and the first default size.
  workch::errtxt = "G structure: ORDER 0 MODEL GAMMAS for " + name;
  const int32_t levels = smllcm::rlevel(p);
  int32_t fs[5] = {levels, 1, 1, 1, 1};
  if (facode::nlev(t) == 0 && int64_t{inter(3, t)} * inter(4, t) == levels) {
    fs[0] = inter(3, t);
    fs[1] = inter(4, t);
  }
  int32_t dflt = facode::ntr > 1 ? facode::ntr : levels;

  // 10. The component lines.
  int32_t product = 1;
  std::vector<int32_t> comp;
  for (int32_t c = 1; c <= nc; ++c) {
    workch::errtxt = " Failed to read G structure line for " + name;
    if (kv::seam::gtline(workin::infile) != 0) return 1;
    const int32_t firstpar = workin::ngamma + 1;
    if (facode::debug) to_log(std::string(line().sub(1, 70)) + "...");
    const std::string parse_text = " Failed to parse G structure line: " + std::string(line().sub(1, 20));
    workch::errtxt = parse_text;
    if (worklg::debug2) to_log("AIDATA calling GETSTR G");
    const bool given = size_on_line();
    int32_t s = 0;
    if (append_struct_entries(1, s) != 0) return 1;
    kv::StructEntry r = tb.entry(s);
    kv::Text<24> saved;
    GetstrArgs ga;
    ga.infile = workin::infile;
    ga.par = tb.params();
    ga.rec = r;
    ga.size = dflt;
    ga.sizeprod = product;
    ga.datamat = tb.datamat;
    ga.residx = 0;
    ga.name = &saved;
    if (getstr(ga) != 0) {
      workch::errtxt = parse_text;
      return 1;
    }
    product = ga.sizeprod;
    if (r.namelen() > 0 && strstr(tb.structs, s, saved) != 0) {
      workch::errtxt = parse_text;
      return 1;
    }
    comp.push_back(r.size());

    // The link indicator: what this line links the component to; it
    // decides the next line's default size.
    int32_t link = 0;
    if (r.model() == kXfa) {
      if (check_xfa(r, c, nc, name) != 0) return 1;
      link = 1;
    }
    if (r.model() == kDistance) link = 3 * r.option();
    if (r.model() == 0 && workin::nan > 0) {
      const int32_t m = linked_matrix(t, c);
      link = m;
      if (m > 0) {
        const int64_t size = matrix_size(m + 1);
        if (given && r.size() != size) {
          workch::errtxt = "G structure size does not match " + matrix_name(m + 1);
          to_log(kv::ffmt::list(m) + kv::ffmt::list(size));
          return 1;
        }
        // The level product counts the matrix's size, not the default
        // the line was read with.
        if (r.size() != 0) product = product / std::abs(r.size()) * static_cast<int32_t>(size);
        r.model() = -(m + 1);
        r.coord() = m + 1;
        r.size() = static_cast<int32_t>(size);
      }
    }
    if (r.model() < 0 && matrix_size(-r.model()) != r.size()) {
      workch::errtxt = "  NRM/GRM matrix undefined or wrong size";
      return 1;
    }

    list_component(r, firstpar, workin::ngamma);
    if (r.sfactor() == 2) to_listing(" NB  Singular G flag is set");
    if (workin::ngamma > kv::kMaxGammas || r.size() == 0) {
      workch::errtxt = parse_text;
      return 1;
    }
    if (facode::ntr > 1)
      dflt = levels / facode::ntr;
    else
      dflt = link == 0 ? levels / r.size() : levels;
    flush_messages();
  }

  // 11-12. The levels defined, and the interaction notice.
  to_listing(" Structure for " + name + " has" + I(product, 8) + " levels defined");
  interaction_notice(t, fs, comp);

  // 13. The terms the structure covers, from p on.
  workch::errtxt = " Structure / Factor mismatch";
  int64_t sum = 0;
  bool complete = false;
  for (int32_t q = p; q <= workin::nfactp && !complete; ++q) {
    sum += smllcm::rlevel(q);
    if (tb.tyfact(q) < 0 || sum > product) return 1;
    if (tb.tyfact(q) == 0) tb.tyfact(q) = -g;
    facode::gammas(q) = kv::kMissing;
    if (q > p)
      to_listing(" Structure for " + name + " also overlays " + std::string(term_name(workin::neword(q))));
    complete = sum == product;
  }
  if (!complete) return 1;

  // A structure on one interaction alone meets its equations last
  // component first; one that overlays further terms follows their order.
  if (nc >= 2 && facode::nlev(t) == 0 && product == levels) reverse_records(tb, s0, nc);

  // 14. The first equation that needs denominator df.
  workin::neqdf = std::min(workin::neqdf, firsteq);
  return 0;
}

}  // namespace

namespace gstruct {

int32_t read_g_structures(Args& a) {
  Tables tb(a);
  for (int32_t p = 1; p <= workin::nfactp; ++p) tb.tyfact(p) = 0;
  for (int32_t g = 1; g <= gstruct_count; ++g)
    if (read_one(tb, g) != 0) return 1;
  return 0;
}

}  // namespace gstruct

Step g_structures(Args& a) {
  if (gstruct_count > 0 && gstruct::read_g_structures(a) != 0) return Step::error_exit;
  if (gstruct::complete_structures(a) != 0) return Step::error_exit;
  gstruct::purge_positions(a);
  return Step::next;
}

}  // namespace kv::setup
