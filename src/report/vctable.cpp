// The variance-component table, its XML rows and the .vvp file.
//
// Runs in the report driver after the last iteration: the parameter values
// (facode::gammas), constraint codes (facode::rgmstr), the term and
// structure tables and the parameter variance matrix are final.  Writes
// streams 6, 7, 19 (when the log is on), 10 (.vvp) and the XML report;
// leaves the matrix rescaled and compacted and workin::ifault counting the
// parameters that still changed.
#include "foundation/termcode.h"
#include "report/vctable.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <numeric>
#include <vector>

#include "foundation/blocks/alphacommon.h"
#include "foundation/blocks/aixml.h"
#include "foundation/blocks/facode.h"
#include "foundation/blocks/smllcm.h"
#include "foundation/blocks/workch.h"
#include "foundation/blocks/workdp.h"
#include "foundation/blocks/workin.h"
#include "foundation/ffmt.h"
#include "foundation/kvconst.h"
#include "foundation/messages.h"
#include "foundation/modelcodes.h"
#include "foundation/packed.h"
#include "foundation/records.h"
#include "foundation/text.h"
#include "foundation/units.h"
#include "foundation/xmlwriter.h"
#include "report/aidrpt_standins.h"
#include "report/resultfiles.h"

namespace f = kv::ffmt;
namespace u = kv::units;

namespace {

constexpr double kMiss = kv::kMissing;

// Cuts or pads to exactly w characters. Callers depend on the fixed width: term_line reads columns
// by index from a 48-character name, and stripfun needs trailing blanks to find a closing bracket
// at the end of a name.
std::string padded(std::string_view s, size_t w) {
  std::string r(s.substr(0, std::min(s.size(), w)));
  r.resize(w, ' ');
  return r;
}

// Functions whose wrapper stays in a stripped name.
bool kept_function(std::string_view w) {
  static constexpr std::array<std::string_view, 20> kKeep = {
      "c(",   "h(",   "at(",  "sat(", "sin(", "cos(", "fac(", "ide(", "spl(", "pol(",
      "leg(", "xfa(", "giv(", "uni(", "out(", "snp(", "grr(", "grm(", "log(", "sqrt("};
  return std::find(kKeep.begin(), kKeep.end(), w) != kKeep.end();
}

// Constraint letter of a code; a P without standard error is "?".
char constraint_letter(int32_t code, bool have_se) {
  // Codes 0 to 7 map directly onto the first eight letters, for example 4 gives F. Larger codes
  // fold: code 11 makes idx 12, whose last digit 2 selects "?", while code 14 makes idx 15 and
  // ends as B.
  static constexpr std::string_view kLetters = ".P?UFCSBH";
  int32_t idx = std::max(code, 0) + 1;
  if (idx > 8) idx = idx % 10 == 2 ? 3 : 8;
  if (idx == 2 && !have_se) idx = 3;
  return kLetters[static_cast<size_t>(idx - 1)];
}

std::string type_word(int32_t t) {
  static constexpr std::array<std::string_view, 12> kWords = {
      "Variance", "Gamma", "Correln", "CoVarnce", "Pcorreln", "Loading",
      "Unknown",  "Range", "Phi",     "Nu",       "Delta",    "Alpha"};
  return t >= 1 && t <= 12 ? std::string(kWords[static_cast<size_t>(t - 1)]) : std::string();
}

// Types 1 and 2 share V, so a variance and a gamma look the same in a label. An unknown type gives
// U here, whereas type_word returns an empty string for it.
char type_letter(int32_t t) {
  static constexpr std::string_view kLetters = "VVRCPLURpnda";
  return t >= 1 && t <= 12 ? kLetters[static_cast<size_t>(t - 1)] : 'U';
}

// Structure label: the model's print name (6 characters at most), then "_"
// and the type letter at its first "_" or blank.
std::string structure_label(int32_t model, int32_t option, int32_t type) {
  std::string name;
  if (model == vmodel::kDistance) {
    static constexpr std::string_view kNames = "EXPGAUEUCSPHCIRLINLVRXXXMAT";
    // An option outside 1 to 9 falls back to the first name. Option 2 takes the three characters
    // from offset 3, "GAU", so with type 3 the label becomes "GAU_R".
    const int32_t k = option >= 1 && option <= 9 ? option : 1;
    name = std::string(kNames.substr(static_cast<size_t>(3 * (k - 1)), 3));
  } else {
    // The offset of 113 turns model codes, which may be negative, into 1-based positions of the
    // name table. A code outside the table leaves the name empty and the label is just "_" and the
    // type letter.
    const int32_t c = model + 113;
    if (c >= 1 && c <= 128) name = std::string(workch::smodel(c).view());
  }
  name = padded(name, 6);
  size_t at = name.find('_');
  if (at == std::string::npos) at = name.find(' ');
  std::string s = at == std::string::npos ? name : name.substr(0, at);
  return s + "_" + type_letter(type);
}

// One row of the table.
struct Row {
  std::string label;   // L (36)
  std::string source;  // B (48)
  std::string slabel;  // S
  int32_t m = 0, n = -1;
  // v1 is the parameter value as estimated and v2 the component. r is the reciprocal of the
  // standard error, with 0 meaning that no standard error is available.
  double v1 = 0.0, v2 = 0.0, r = 0.0;
  int32_t pc = 0;
  std::string code;
  int32_t type = 0;
  int32_t index = 0;     // parameter position for ParameterIndex (0: omitted)
  int32_t section = 0;   // residual section (0: none)
  std::string xsource;   // Source in XML when it differs from B
};

// The label is cut to 34 of its 36 columns, the column where makelab ends its numbers. Since r is
// a reciprocal, v2 * r is the component over its standard error, and it prints as zero when r is
// 0.
std::string row_line(const Row& w) {
  return " " + f::A(w.label, 34) + f::G(w.v1, 14, 6) + f::G(w.v2, 14, 6) + f::F(w.v2 * w.r, 7, 2) +
         f::I(w.pc, 4) + " " + std::string(kv::rtrim(w.code));
}

void xmlvcout(const Row& w) {
  if (!aixml::xmlout) return;
  aixml::xmla("VParameter", "open");
  if (w.section > 0) aixml::xmli("RSection", w.section);
  if (w.index > 0) aixml::xmli("ParameterIndex", w.index);
  aixml::xmla("SourceModel", kv::rtrim(w.label));
  // Residual structure rows set xsource so that the XML can name the section in brackets while the
  // printed label keeps the plain source name.
  aixml::xmla("Source", kv::rtrim(w.xsource.empty() ? w.source : w.xsource));
  aixml::xmla("VCStructure", kv::rtrim(w.slabel));
  if (w.type > 0) aixml::xmla("ParameterType", type_word(w.type));
  if (w.n != -1) aixml::xmli("StructureRow", w.n);
  aixml::xmli("Levels", w.m);
  aixml::xmlr("Gamma", w.v1, false);
  aixml::xmlr("VComponent", w.v2, false);
  aixml::xmlr("ZRatio", w.v2 * w.r, false);
  aixml::xmli("PCchange", w.pc);
  aixml::xmla("ConstraintCode", kv::trim(w.code));
  aixml::xmla("VParameter", "close");
}

// The table walk: its input, what it has reported and where rows go.
class Table {
 public:
  Table(VcInput& in, bool vvp)
      : in_(in),
        vvp_(vvp),
        done_(static_cast<size_t>(workin::ngamma) + 2, false),
        headed_(static_cast<size_t>(std::max(workin::nfactp, 0)) + 1, false) {}

  VcState run();

 private:
  double& v(int32_t r, int32_t c) const { return in_.vmat(kv::packed_sym(r, c)); }
  // The index array holds two integers per parameter and the odd one is the matrix row. Zero means
  // not estimated, so the result must be checked against 1..order before it is used in v().
  int32_t ai(int32_t i) const { return in_.aiindex(2 * i - 1); }
  double gam(int32_t i) const { return facode::gammas(i); }
  double component(int32_t i) const;
  void fill(Row& w, int32_t i, bool term_row);
  void emit(const Row& w, bool screen);
  void term_line(std::string_view name, int32_t count);
  void structure(int32_t s);
  std::vector<int32_t> structure_order() const;
  // A diagonal of -1.0 is the sign by which vctable::compact_marked later drops the row and
  // column. Parameters without a matrix row are left alone.
  void mark(int32_t i) {
    if (ai(i) > 0 && ai(i) <= in_.order) v(ai(i), ai(i)) = -1.0;
  }
  int32_t first_residual() const {
    return workin::nsect > 0 ? in_.sections(2) : workin::ngamma + 1;
  }

  VcInput& in_;
  bool vvp_;
  std::vector<bool> done_;
  std::vector<bool> headed_;  // the structured terms whose line is written
  VcState st_;
  bool first_row_ = true;
  // Minus the constraint code of the first row filled, set once. run() compares it with -6 to see
  // whether the first reported parameter was singular.
  int32_t conf_ = 0;
  std::string term_name_;  // the structured term of the current structure
  int32_t gend_ = 0;       // last parameter of the random-term structures so far
  int32_t resid_rows_ = 0;
};

// The reported component of parameter i (the value in the sigma
// parameterisation).
double Table::component(int32_t i) const {
  const double g = gam(i);
  if (!in_.gamma || g == kMiss || ai(i) == in_.cres) return g;
  const int32_t t = in_.type(i);
  if (t == 3 || t == 5 || t >= 7) return g;
  if (t == 6) return g * std::sqrt(in_.scale);
  return g * in_.scale;
}

// Computes the numbers and code of a row and registers parameter i as reported. Label, levels and
// source are the caller's work. The diagonal read here must already be rescaled by vc_rescale,
// because the ratio divides the component by its standard error.
void Table::fill(Row& w, int32_t i, bool term_row) {
  const int32_t c = ai(i);
  const int32_t code = facode::rgmstr(i);
  const double g = gam(i);
  w.type = in_.type(i);
  w.v1 = g;
  w.v2 = component(i);
  w.r = 0.0;
  if (c > 0 && c <= in_.order) {
    const double d = v(c, c);
    // Codes 6 and 7 print as S and B; a standard error is withheld for them even if the diagonal
    // is positive. The lower limit also rejects zero diagonals and the -1.0 mark.
    if (d > 1e-21 && code != 6 && code != 7) w.r = 1.0 / std::sqrt(d);
  }
  const double p = in_.prev(i);
  double d;
  if (w.r > 0.0) {
    // With a standard error the last change is expressed in standard errors, otherwise relative to
    // the previous value. For a term row with scale 4, r 0.5 and a move from 0.5 to 0.75, d is
    // 0.25 * 4 * 0.5 = 0.5, shown as 50.
    const double fac = (term_row || w.type == 2) ? in_.scale : 1.0;
    d = (g - p) * fac * w.r;
  } else {
    // A previous value of practically zero gives no usable ratio, so the change counts as none.
    d = std::abs(p) > 1e-10 ? (g - p) / p : 0.0;
  }
  // The cast truncates toward zero, so a change below one percent becomes 0 and the parameter
  // counts as settled. From tenfold upward, in either direction, the column shows 999.
  w.pc = std::abs(d) >= 10.0 ? 999 : static_cast<int32_t>(100.0 * d);
  w.code = std::string(1, constraint_letter(code, w.r > 0.0));
  if (in_.linkno(i) != 0) w.code += f::I(std::abs(in_.linkno(i)), 3);
  if (c == 0 && code != 4) {
    // Not estimated and not fixed by the user: held at a boundary.
    w.code = "B";
    w.v2 = 0.0;
    w.pc = 0;
  } else if (c == 0) {
    w.pc = 0;
  }
  // Must follow the resets above, so that parameters held at a boundary or fixed by the user do
  // not count as still changing.
  if (w.pc != 0) ++workin::ifault;
  const char k = w.code[0];
  if (k == '?' || k == 'C' || k == 'S' || k == 'B') st_.legend = true;
  if (first_row_) {
    conf_ = -code;
    first_row_ = false;
  }
  // Later passes of the walk test this flag, which prevents a second row for a parameter that both
  // a term and a structure cover.
  done_[static_cast<size_t>(i)] = true;
}

// The listing and the XML get each row, while the screen, log and .vvp copies are conditional.
// With imputation the listing alone loses the ratio, change and code columns.
void Table::emit(const Row& w, bool screen) {
  const std::string line = row_line(w);
  if (screen) u::write_line(u::kScreen, line);
  if (workin::dvmdlu == u::kLog) u::write_line(u::kLog, line);
  if (vvp_ && facode::ncycle > 1) u::write_line(u::kVvp, line);
  if (workin::impute > 0) {
    u::write_line(u::kListing, " " + f::A(w.label, 34) + f::G(w.v1, 14, 6) + f::G(w.v2, 14, 6));
  } else {
    u::write_line(u::kListing, line);
  }
  xmlvcout(w);
}

void Table::term_line(std::string_view name, int32_t count) {
  const std::string b = padded(name, 48);
  std::string line;
  // The two short layouts end the count in column 34 like the numbers of the row labels: 29 + 5,
  // or 24 + 10 for large counts. A name that reaches into those columns pushes the count out to
  // column 44. The .vvp copy uses the wide layout throughout.
  if (b[29] == ' ' && count < 10000) {
    line = " " + f::A(b, 29) + f::I(count, 5) + " effects";
  } else if (b[22] == ' ' && b[23] == ' ') {
    line = " " + f::A(b, 24) + f::I(count, 10) + " effects";
  } else {
    line = " " + f::A(b, 34) + f::I(count, 10) + " effects";
  }
  u::write_line(u::kScreen, line);
  if (workin::dvmdlu == u::kLog) u::write_line(u::kLog, line);
  u::write_line(u::kListing, line);
  if (vvp_ && facode::ncycle > 1) u::write_line(u::kVvp, " " + f::A(b, 34) + f::I(count, 10) + " effects");
}

// Reports one structure: the term line if its term has none yet, then the scale row of a residual
// section, then a row for each of its own parameters. The name in term_name_ carries over from the
// first structure of a term to the following ones, so structures of one term have to be visited
// together.
void Table::structure(int32_t s) {
  kv::StructEntry e(in_.structab, s, in_.lstruc);
  const int32_t nres = workin::nsect * workin::nspat;
  const bool resid = s <= nres;
  // Residual structures come first, nspat to a section. With nspat 2, structures 1 and 2 give
  // section 1 and structure 3 gives section 2.
  const int32_t q = resid ? (s - 1) / std::max(workin::nspat, 1) + 1 : 0;
  const int32_t model = e.model();
  const int32_t npar = e.npar();
  std::string secname = "Residual";
  if (resid && workin::nsect > 1) secname += "_" + f::I0(q);

  // The term this structure belongs to, and its line before its first structure.
  bool first_of_term = true;
  int32_t count = 0;
  int32_t together = 1;  // structures of the term
  if (resid) {
    first_of_term = (s - 1) % std::max(workin::nspat, 1) == 0;
    together = workin::nspat;
    count = in_.sections(3 * q - 2);
    term_name_ = secname;
  } else {
    bool found = false;
    int32_t owner = 0;  // the model term whose size code covers the structure
    for (int32_t k = 1; k <= workin::nfactp && !found; ++k) {
      const int32_t z = in_.sizecode(k);
      if (z > kv::termcode::kBase && kv::termcode::first(z) <= s && s < kv::termcode::first(z) + kv::termcode::count(z)) {
        found = true;
        owner = workin::neword(k);
        // The flag is kept per term because structure_order may visit the structures out of record
        // order; comparing s with the first record of the term would then put the line in the
        // wrong place.
        first_of_term = !headed_[static_cast<size_t>(k)];
        headed_[static_cast<size_t>(k)] = true;
        together = kv::termcode::count(z);
        if (first_of_term) term_name_ = vctable::stripfun(alphacommon::factor(owner).view(), true);
      }
    }
    if (!found && e.sterm() > 0) term_name_ = vctable::stripfun(alphacommon::factor(e.sterm()).view(), true);
    // Structures read from G structure lines name no term of their own; they
    // belong to the term of their header, and the line counts its levels.
    const int32_t term = e.sterm() > 0 ? e.sterm() : owner;
    if (term > 0 && term <= kv::kMaxFactors) count = facode::flevel(term);
  }
  if (first_of_term) term_line(term_name_, count);

  std::string prefix;
  if (e.cterm() > 0) prefix = padded(vctable::stripfun(alphacommon::factor(e.cterm()).view(), true), 24);
  // The component name replaces the term name in the label when several rows of the term would
  // otherwise differ only by their numbers.
  const bool prefix_only = (resid && workin::nspat > 1) || (e.cterm() > 0 && e.cterm() < e.sterm()) || npar > 1;

  // A known relationship matrix among several structures of a term.
  if (model < 0 && together > 1 && e.sterm() > 0 && e.cterm() > 0) {
    const int32_t c = model + 113;
    const std::string mname = c >= 1 && c <= 128 ? std::string(workch::smodel(c).view()) : std::string();
    const std::string line = " " + f::A(padded(prefix, 22), 22) + " " + f::A(padded(mname, 4), 4) + f::I(e.size(), 7);
    u::write_line(u::kListing, line);
  }
  if (model == vmodel::kXfa) aidrpt_calls().aixfad(e);

  // Misreported: the parameters of the random-term structures follow one
  // another; a gap means the term and its structures disagree.
  if (!resid && npar > 0) {
    // With gend_ at 5 a structure starting at parameter 6 passes and one starting at 7 brings the
    // warning. An earlier start is accepted, and the maximum below keeps gend_ from moving back.
    if (gend_ > 0 && e.first() > gend_ + 1) {
      zkverror("Components for " + std::string(kv::rtrim(term_name_)) + " may be misreported", errlev::kWarning);
      zkverror("because the model term was not specified correctly.", errlev::kWarning);
    }
    gend_ = std::max(gend_, e.first() + npar - 1);
  }

  // Scale row of a residual section.
  if (resid) {
    // A structure with parameters of its own has its scale parameter directly before them;
    // otherwise the section record names it. For a later structure of the section the preceding
    // parameter can be one already reported, which the done_ test then skips.
    int32_t ps = npar > 0 && e.first() >= 2 ? e.first() - 1 : in_.sections(3 * q - 1);
    if (ps >= 1 && ps <= workin::ngamma && !done_[static_cast<size_t>(ps)] && gam(ps) != 0.0 && gam(ps) != kMiss) {
      const int32_t c = ai(ps);
      const bool noinfo = c <= 0 || c > in_.order || v(c, c) <= 0.0;
      const bool weights = npar == 0 && model == -1;
      // A variance of exactly 1 that carries no information is only a placeholder beside the
      // structure's own variances. It gets no row and its matrix row is marked for removal, except
      // for weights, where the row is kept.
      if (!in_.gamma && gam(ps) == 1.0 && noinfo && !weights) {
        mark(ps);
        done_[static_cast<size_t>(ps)] = true;
      } else {
        Row w;
        w.source = padded(secname, 48);
        w.slabel = workin::ncol > 0 ? "Weight_V" : (in_.type(ps) == 3 ? "COR_R" : "SCA_V");
        // Each of several sections counts its own records, the first as well.
        w.m = workin::nsect > 1 ? in_.sections(3 * q - 2) : workin::nobs;
        fill(w, ps, false);
        const bool single = workin::nsect == 1 && in_.gamma;
        // fill() returned the residual parameter unscaled, so a single section in the gamma form
        // is multiplied by sigma squared here. The condition leaves alone the zero that fill()
        // stored for a parameter held at a boundary.
        if (ai(ps) != 0 || facode::rgmstr(ps) == 4) w.v2 = single ? gam(ps) * workdp::sigma2next : w.v1;
        w.label = vctable::makelab(w.source, "", w.slabel, w.m, -1, false);
        // An index of 0 makes xmlvcout leave out ParameterIndex.
        w.index = single ? 0 : ps;
        w.section = q;
        ++resid_rows_;
        emit(w, true);
      }
    }
  }

  // Own parameters.
  const int32_t dim = e.size();
  int32_t lr = 1, lc = 0;  // lower-triangle counters
  // The row numbers M and N are worked out before parameters are skipped, so a suppressed or
  // missing one still uses up its position and the following rows keep their true numbers.
  for (int32_t j = 1; j <= npar; ++j) {
    const int32_t i = e.first() + j - 1;
    if (i < 1 || i > workin::ngamma) continue;
    Row w;
    w.m = j;
    w.n = -1;
    if (model == vmodel::kXfa) {
      // The parameters come in blocks of size minus option. With size 5 and option 1 a block has
      // 4, so j = 6 gives M 1 and N 2; the first block has M 0.
      const int32_t per = std::max(dim - e.option(), 1);
      w.m = (j - 1) / per;
      w.n = (j - 1) % per + 1;
    } else if (model >= 10 && model != 11 && model != 12) {
      w.n = (j - 1) % std::max(dim, 1) + 1;
      w.m = (j - 1) / std::max(dim, 1) + 1;
      // The last dim parameters form a block with M 0. With dim 3 and npar 6, j = 2 gives M 1 and
      // N 2, and j = 4 gives M 0 and N 1.
      if (j > npar - dim) {
        w.m = 0;
        if (j == npar - dim + 1) w.n = 1;
      }
    } else if (model == vmodel::kUs || model == 11 || model == 12) {
      // Walks the lower triangle by rows: j = 1, 2, 3, 4 give (1,1), (2,1), (2,2), (3,1).
      ++lc;
      if (lc > lr) {
        ++lr;
        lc = 1;
      }
      w.m = lr;
      w.n = lc;
    } else if (model == vmodel::kDiag) {
      w.m = j;
    } else {
      int32_t lead = e.ncorr();
      // Parameters beyond the dimension are taken as leading correlations when the entry gives no
      // count. With dim 3 and npar 4 the lead is 1, so j = 2 to 4 are numbered 1 to 3 again.
      if (lead <= 0 && npar > dim) lead = npar - dim;
      if (j > lead && lead > 0) w.m = j - lead;
    }
    if (done_[static_cast<size_t>(i)] || gam(i) == kMiss) continue;
    const bool diag = model == vmodel::kUs && w.m == w.n;
    // Suppresses zeros of the higher model codes, and the fixed ones and zeros of a residual
    // unstructured matrix held at the identity. Marking and flagging go together: the mark removes
    // the matrix row, the flag stops the later passes from reporting the parameter.
    if ((model >= 10 && gam(i) == 0.0) ||
        (model == vmodel::kUs && resid && facode::rgmstr(i) == 4 &&
         ((diag && gam(i) == 1.0) || (!diag && gam(i) == 0.0)))) {
      mark(i);
      done_[static_cast<size_t>(i)] = true;
      continue;
    }
    w.source = padded(resid ? secname : term_name_, 48);
    w.slabel = structure_label(model, e.option(), in_.type(i));
    fill(w, i, false);
    w.label = vctable::makelab(w.source, prefix, w.slabel, w.m, w.n, prefix_only);
    w.index = i;
    w.section = q;
    if (resid) {
      w.xsource = "Residual [" + f::I0(q) + "]";
      ++resid_rows_;
    }
    // The screen shows only parameters whose matrix row is below 6, which includes those not
    // estimated; the other outputs are unaffected.
    emit(w, ai(i) < 6);
  }
}

// The structures in the order the table reports them.  A structured term
// keeps its records last component first, the order in which its equations
// meet them, while its parameters follow the components as written: its
// records that carry parameters are reported in the order of those
// parameters, which is the order of the rows of the parameter variance
// matrix (and of the .vvp).  Records without parameters keep their places.
std::vector<int32_t> Table::structure_order() const {
  std::vector<int32_t> order(static_cast<size_t>(std::max(workin::nstruc, 0)));
  std::iota(order.begin(), order.end(), 1);
  for (int32_t k = 1; k <= workin::nfactp; ++k) {
    const int32_t z = in_.sizecode(k);
    if (z <= kv::termcode::kBase) continue;
    std::vector<size_t> slots;
    std::vector<int32_t> records;
    for (int32_t s = kv::termcode::first(z); s < kv::termcode::first(z) + kv::termcode::count(z); ++s) {
      if (s < 1 || s > workin::nstruc) continue;
      const kv::StructEntry e(in_.structab, s, in_.lstruc);
      if (e.npar() < 1 || e.first() < 1) continue;
      // Slots collect ascending positions and records the structures to place in them. If
      // structures 3, 4 and 5 start at parameter 9, none and 7, the slots of 3 and 5 are refilled
      // in sorted order and the walk becomes 5, 4, 3.
      slots.push_back(static_cast<size_t>(s - 1));
      records.push_back(s);
    }
    const auto first_parameter = [this](int32_t s) { return kv::StructEntry(in_.structab, s, in_.lstruc).first(); };
    std::stable_sort(records.begin(), records.end(),
                     [&](int32_t a, int32_t b) { return first_parameter(a) < first_parameter(b); });
    for (size_t i = 0; i < slots.size(); ++i) order[slots[i]] = records[i];
  }
  return order;
}

// Goes through the parameters in three passes: one per model term, those of the structures, and
// leftovers reported as residual scales. The order matters, since done_ gives a parameter to the
// first pass that reports it and conf_ comes from the very first row.
VcState Table::run() {
  // Term parameters.
  for (int32_t k = 1; k <= workin::nfactp && k <= workin::ngamma; ++k) {
    // Parameter k belongs to model term k. A plain size code is reported here even at value zero,
    // whereas a structured term gets a row only if it has a nonzero value of its own.
    const int32_t z = in_.sizecode(k);
    if (!((z >= 1 && z <= kv::termcode::kBase) || (z > kv::termcode::kBase && gam(k) != 0.0)) || gam(k) == kMiss) continue;
    const int32_t fk = workin::neword(k);
    Row w;
    w.source = padded(vctable::stripfun(alphacommon::factor(fk).view(), false), 48);
    w.slabel = "IDV_V";
    if (facode::inter(1, fk) == -1) w.slabel = "NRM_V";
    if (facode::inter(1, fk) == -2 && facode::inter(4, fk) > 0) w.slabel = "GRM_V";
    w.m = smllcm::rlevel(k);
    // Has to be read before fill(), which clears first_row_.
    const bool first = first_row_;
    fill(w, k, true);
    w.label = vctable::makelab(w.source, "", w.slabel, w.m, -1, false);
    w.index = k;
    // When the first row was singular, the first later term with at least as many levels as there
    // are records is named as the likely cause, since it can reproduce the residual.
    if (!first && conf_ == -6 && st_.confounded.empty() && w.m >= workin::nobs)
      st_.confounded = std::string(alphacommon::factor(fk).view());
    emit(w, workin::nwv < 10);
  }
  // Structures.
  for (const int32_t s : structure_order()) structure(s);
  // Parameters after the last structure.
  int32_t after = workin::nfactp;
  for (int32_t s = 1; s <= workin::nstruc; ++s) {
    kv::StructEntry e(in_.structab, s, in_.lstruc);
    // Takes the highest parameter that a term or structure owns, so the next loop starts behind
    // both.
    after = std::max(after, e.first() + e.npar() - 1);
  }
  for (int32_t i = after + 1; i <= workin::ngamma; ++i) {
    if (done_[static_cast<size_t>(i)] || gam(i) == 0.0 || gam(i) == kMiss) continue;
    Row w;
    w.source = padded("Residual", 48);
    w.slabel = "SCA_V";
    w.m = workin::nobs;
    fill(w, i, false);
    w.label = vctable::makelab(w.source, "", w.slabel, w.m, -1, false);
    w.index = i;
    ++resid_rows_;
    emit(w, true);
  }
  // Every residual section should have given at least its variance row.
  int32_t expected = 0;
  for (int32_t q = 1; q <= workin::nsect; ++q) {
    const int32_t p = in_.sections(3 * q - 1);
    // Suppressed scale parameters have their flag set too, so leaving out a placeholder variance
    // does not cause the warning.
    if (p >= 1 && p <= workin::ngamma && !done_[static_cast<size_t>(p)]) ++expected;
  }
  if (expected > 0) zkverror("Probable confusion reporting variance components", errlev::kWarning);
  return st_;
}

}  // namespace

namespace vctable {

std::string stripfun(std::string_view name, bool strip) {
  std::string b = padded(name, 48);
  if (b.rfind("@(", 0) == 0 || b.rfind("at(", 0) == 0 || b.rfind("sat(", 0) == 0) {
    const size_t o = b.find('(');
    const size_t c = b.find(')');
    if (c != std::string::npos && c > o) {
      // Only the first comma is changed: "at(site,2).x" has the inner text "site,2" and becomes
      // "site_2.x". Without a closing bracket the name stays as given.
      std::string inner = b.substr(o + 1, c - o - 1);
      const size_t comma = inner.find(',');
      if (comma != std::string::npos) inner[comma] = '_';
      b = padded(inner + b.substr(c + 1), 48);
    }
  }
  if (!strip) return b;
  size_t pos = 0;
  for (;;) {
    const size_t open = b.find('(', pos);
    if (open == std::string::npos) break;
    // The function word starts after the last dot before the bracket, or at the start of the name.
    // The checks cover a bracket in the first position, where no earlier character can be
    // searched.
    size_t start = b.rfind('.', open == 0 ? 0 : open - 1);
    start = (start == std::string::npos || start >= open) ? 0 : start + 1;
    const std::string word = b.substr(start, open - start + 1);
    if (kept_function(word)) {
      const size_t close = b.find(").", open);
      if (close == std::string::npos) break;
      pos = close + 2;
      continue;
    }
    size_t close = b.find(").", open);
    // A wrapper ends at ")." or, for the last factor, at a bracket followed by the blank padding.
    if (close == std::string::npos) close = b.find(") ", open);
    if (close == std::string::npos) break;
    b = padded(b.substr(0, start) + b.substr(open + 1, close - open - 1) + b.substr(close + 1), 48);
    // Searching again from the same start handles nested wrappers: "foo(bar(x))" becomes "bar(x)"
    // and then "x".
    pos = start;
  }
  return b;
}

std::string makelab(std::string_view b, std::string_view p, std::string_view s, int32_t m, int32_t n,
                    bool prefix_only) {
  std::string l = padded(b, 36);
  if (!kv::rtrim(p).empty()) {
    l = prefix_only ? padded(p, 36) : padded(std::string(kv::rtrim(b)) + ";" + std::string(kv::rtrim(p)), 36);
  }
  const std::string sl(kv::rtrim(s));
  const size_t us = sl.find('_');
  // Length of the label up to and including the one letter after "_", so "IDV_V" gives 5 and
  // anything further is dropped.
  const int32_t j = us == std::string::npos ? static_cast<int32_t>(sl.size())
                                            : std::min(static_cast<int32_t>(us) + 2, static_cast<int32_t>(sl.size()));
  auto put = [&l](int32_t col, std::string_view t) {  // t into columns col.. (1-based)
    for (size_t i = 0; i < t.size(); ++i) {
      const int32_t c = col + static_cast<int32_t>(i);
      if (c >= 1 && c <= 36) l[static_cast<size_t>(c - 1)] = t[i];
    }
  };
  auto blank = [&l](int32_t c) { return c >= 1 && c <= 36 && l[static_cast<size_t>(c - 1)] == ' '; };
  // Finds the rightmost column from which two blanks run, so the structure label can end there
  // with a gap before the number. Column 24 is the fallback when the name or number fills the
  // range.
  auto double_blank = [&](int32_t from) {
    for (int32_t k = from; k >= 25; --k)
      if (blank(k) && blank(k + 1)) return k;
    return 24;
  };
  auto place_s = [&](int32_t k) {
    if (sl.empty()) return;
    // The leading blank separates the label from the name. A long name loses its tail, because the
    // label is written over it.
    put(k - j, " " + sl.substr(0, static_cast<size_t>(j)));
  };
  if (n < 0) {
    int32_t from = 29;
    if (m <= 9999) {
      // For m = 12 the digits stand in columns 33 and 34, and a short name lets the label end in
      // column 29. A number above 9999 needs the ten-column field, so the search starts one column
      // further left.
      put(30, f::I(m, 5));
    } else {
      put(25, f::I(m, 10));
      from = 28;
    }
    place_s(double_blank(from));
  } else {
    // N goes in first and ends in column 34; M then ends just before the blank found to its left.
    // For M 2 and N 1 that puts them in columns 31 and 34, with the label ending in column 29.
    put(25, f::I(n, 10));
    int32_t p2 = 32;
    while (p2 > 1 && !blank(p2)) --p2;
    put(p2 - 10, f::I(m, 10));
    place_s(double_blank(std::min(29, p2 - 3)));
  }
  return l;
}

void gconvert(kv::RealView v, int32_t r, int32_t c, int32_t n, double a, double b) {
  auto at = [&v](int32_t i, int32_t j) -> double& { return v(kv::packed_sym(i, j)); };
  // These three are saved first because the loop overwrites the covariance of c and r when l
  // reaches r, and the new diagonal needs the old values. With a 2, b 3, variances 1 and
  // covariance 0.5 the diagonal becomes 4 + 6 + 9 = 19.
  const double vcc = at(c, c), vcr = at(c, r), vrr = at(r, r);
  for (int32_t l = 1; l <= n; ++l) {
    if (l == c) continue;
    at(c, l) = a * at(c, l) + b * at(r, l);
  }
  at(c, c) = a * a * vcc + 2.0 * a * b * vcr + b * b * vrr;
}

// Removes one marked row per pass and starts again, since the remaining marks move with their
// rows. The elements kept are copied toward the front in row order, so a write does not overtake
// the read. With order 3 and row 2 marked, the elements (1,1), (3,1) and (3,3) close up to
// positions 1 to 3.
int32_t compact_marked(kv::RealView v, int32_t n) {
  for (;;) {
    int32_t k = 0;
    for (int32_t i = 1; i <= n && k == 0; ++i)
      if (v(kv::packed_lower(i, i)) == -1.0) k = i;
    if (k == 0) return n;
    int64_t to = 1;
    for (int32_t i = 1; i <= n; ++i) {
      if (i == k) continue;
      for (int32_t j = 1; j <= i; ++j) {
        if (j == k) continue;
        v(to++) = v(kv::packed_lower(i, j));
      }
    }
    --n;
  }
}

}  // namespace vctable

std::string job_base() {
  std::string_view y = alphacommon::ylabel.view();
  const size_t e = y.find("  ");
  return std::string(kv::rtrim(y.substr(0, e)));
}

void vc_parameterisation(const VcInput& in, bool& gamma, double& scale, int32_t& cres) {
  gamma = false;
  scale = 1.0;
  cres = 1;
  // The gamma form applies only with one residual section, the term count making up the total of
  // 2, and a residual variance that is not fixed by the user. Otherwise the scale stays 1 and cres
  // is a default that the gamma tests elsewhere keep out of use.
  if (facode::ntr + workin::nsect == 2 && workin::nsect >= 1) {
    const int32_t p = in.sections(2);
    if (p >= 1 && facode::rgmstr(p) != 4) {
      gamma = true;
      scale = workdp::sigma2next;
      cres = in.aiindex(2 * p - 1);
    }
  }
}

void vc_heading(bool gamma, bool vvp) {
  const std::string word = gamma ? "Gamma   " : "Sigma   ";
  const std::string head = " Model_Term" + std::string(29, ' ') + word + std::string(6, ' ');
  u::write_line(u::kListing, "");
  u::write_line(u::kListing, head + (workin::impute > 0 ? "Sigma" : "Sigma   Sigma/SE   % C"));
  if (vvp && facode::ncycle > 1) {
    u::write_line(u::kVvp, "");
    u::write_line(u::kVvp, head + "Sigma   Sigma/SE   % C");
  }
}

// Must run once, after vc_parameterisation has filled gamma, scale and cres and before vc_table
// reads the diagonals. A second call would scale the matrix again.
void vc_rescale(VcInput& in) {
  if (!in.gamma) return;
  const int32_t first_res = workin::nsect > 0 ? in.sections(2) : workin::ngamma + 1;
  for (int32_t i = 1; i <= workin::ngamma; ++i) {
    const int32_t c = in.aiindex(2 * i - 1);
    const double g = facode::gammas(i);
    // The residual row is skipped because it is the source row of each conversion and is already
    // on its own scale.
    if (c == 0 || c > in.order || g == kMiss || (i < first_res && g == 0.0) || c == in.cres) continue;
    const int32_t t = in.type(i);
    if (t == 3 || t == 5 || t >= 7) continue;
    if (t == 6) {
      // The factors are the derivatives of g * sqrt(scale) with respect to g and to scale. With
      // scale 4 and g 1 they are 2 and 0.25. The other branch uses those of g * scale, namely
      // scale and g.
      vctable::gconvert(in.vmat, in.cres, c, in.order, std::sqrt(in.scale), g / (2.0 * std::sqrt(in.scale)));
    } else {
      vctable::gconvert(in.vmat, in.cres, c, in.order, in.scale, g);
    }
  }
}

VcState vc_table(VcInput& in, bool vvp) {
  if (aixml::xmlout) aixml::xmla("VarianceComponents", "open");
  Table t(in, vvp);
  return t.run();
}

bool vvp_open() {
  Separator sep;
  return opentxtcsv(u::kVvp, job_base(), "vvp", 0, sep, "ASIS");
}

void vvp_matrix(VcInput& in, VcState& st, bool vvp) {
  // Compaction comes before the early return, so the matrix and the order in st are final even
  // without a .vvp file. It relies on the marks set by vc_table. in.order keeps the old order, so
  // later readers need st.vvp_order.
  const int32_t n = vctable::compact_marked(in.vmat, in.order);
  st.vvp_order = n;
  if (!vvp) return;
  u::write_line(u::kVvp, " Variance of Variance components " + f::I(n, 5));
  for (int32_t r = 1; r <= n; ++r) {
    std::string line;
    for (int32_t c = 1; c <= r; ++c) {
      line += f::G(in.vmat(kv::packed_lower(r, c)), 14, 6);
      // Rows wrap after six values. The second test avoids an empty line when a row ends on a
      // multiple of six: row 12 gives exactly two lines.
      if (c % 6 == 0 && c < r) {
        u::write_line(u::kVvp, line);
        line.clear();
      }
    }
    u::write_line(u::kVvp, line);
  }
  u::close(u::kVvp);
}

void vc_notes(const VcState& st) {
  // With imputation the notice takes the place of the legend, because the code column is not on
  // the listing then. The confounding note is independent of both.
  if (workin::impute > 0) {
    u::write_line(u::kListing, "");
    u::write_line(u::kListing, " Notice: The components reported above are the RBG averages.");
    u::write_line(u::kListing, "         Any following Wald F statistics pertain to the last RBG sample");
    u::write_line(u::kListing, "              and do not accurately reflect significance.");
  } else if (st.legend) {
    u::write_line(u::kListing, " Warning: Code B - fixed at a boundary (!GP)       F - fixed by user");
    u::write_line(u::kListing, "               ? - liable to change from P to B    P - positive definite");
    u::write_line(u::kListing, "               C - Constrained by user (!VCC)      U - unbounded ");
    u::write_line(u::kListing, "               S - Singular Information matrix");
    u::write_line(u::kListing, " S means there is no information in the data for this parameter.");
    u::write_line(u::kListing, " Very small components with Comp/SE ratios of zero sometimes indicate poor");
    u::write_line(u::kListing, "           scaling.  Consider rescaling the design matrix in such cases.");
  }
  if (!st.confounded.empty()) {
    u::write_line(u::kListing, " The first singularity may have occurred because " + f::A(padded(st.confounded, 20), 20));
    u::write_line(u::kListing, "           is confounded with the residual.");
  }
}
