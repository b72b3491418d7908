// The solutions pass and the .sln writers.
//
// Runs after the fit, once the report driver has opened .sln (stream
// units::kShort) and the XML element Solutions.  Reads the term tables in
// equation order and the solutions, G-inverse effects and their variances
// in the workspace; writes .sln lines, XML Equation elements, and to .res
// (units::kRes) the lines with a large AOM statistic and the fitted spline
// headings.  Leaves the $Tau text in alphacommon::betasln and the curve of
// the last spline group in the state it returns (a vector of its own, so
// that the records and labels at the top of the workspace stay as they are).
#include "foundation/termcode.h"
#include "report/solutions.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "datain/levellists.h"
#include "design/crossval.h"
#include "design/designrows.h"
#include "foundation/blocks/aixml.h"
#include "foundation/blocks/alphacommon.h"
#include "foundation/blocks/facode.h"
#include "foundation/blocks/istar8.h"
#include "foundation/blocks/reord.h"
#include "foundation/blocks/smllcm.h"
#include "foundation/blocks/workdp.h"
#include "foundation/blocks/workin.h"
#include "foundation/blocks/worklg.h"
#include "foundation/ffmt.h"
#include "foundation/messages.h"
#include "foundation/records.h"
#include "foundation/units.h"
#include "foundation/xmlwriter.h"
#include "report/displays.h"

namespace {

constexpr int kLabelWidth = 128;
constexpr double kTiny = 1e-10;

int32_t kind(int32_t f) { return facode::inter(1, f); }

// G14.6 without its trailing blanks (leading blanks stay).
std::string g14(double v) { return std::string(kv::rtrim(kv::ffmt::G(v, 14, 6))); }

// Integer written with at least `digits` digits, leading zeros.
std::string zeros(int64_t v, int digits) { return kv::ffmt::I(v, digits, digits); }

// Digits of a level value: 3 below 1000, 6 below 10^6, 9 below 10^9, else 10.
std::string level_digits(int64_t v) {
  if (v < 1000) return zeros(v, 3);
  if (v < 1000000) return zeros(v, 6);
  if (v < 1000000000) return zeros(v, 9);
  return zeros(v, 10);
}

// The label of a plain level (no outer label).
std::string plain_label(const SlnGroup& g, const SlnContext& c, int32_t J) {
  const LabelTables& t = *c.labels;
  if (g.desc[0] == termkind::kContrast) return std::string(g.name);
  const int32_t K = resetlevel(J, g.desc, t.values);
  if (K == -1) return "UnmappedLevel";
  if (g.L == 0) return kv::ffmt::I(K, 10);
  if (g.L == -2 || g.L == -3) return kv::ffmt::I(1, 10);
  if (g.L < 0) {
    if (t.idcoding == 1) return kv::ffmt::I(integer_identifier(t, J), 10);
    return identifier_text(t, J + g.offset);
  }
  const kv::ListKey key(reord::fllkey, g.L);
  const int64_t first = key.first(), count = key.count(), sort = key.sort();
  if (first < t.maxfll) {
    if (K > count) return "Extra_" + kv::ffmt::I0(K - count);
    const int64_t s = sort > 1 ? first + levord(t.intlabels, sort + g.offset + K) : first + g.offset + K;
    const std::string_view text = slot_text(t, s);
    if (text == levellists::kFreeSlot) return "Level" + kv::ffmt::I(K, 4);
    return std::string(text);
  }
  const int64_t k = int64_t{K} + g.offset;
  if (k > count) return kv::ffmt::I(-k, 10);
  int64_t v = t.intlabels(first + k);
  if (v == levellists::kFreeInteger) v = -k;
  else if (sort > 1) v = t.intlabels(first + levord(t.intlabels, sort + k));
  return kv::ffmt::I(v, 10);
}

// The outer label and the position P of the "." that follows it.
std::string outer_prefix(const SlnGroup& g, const SlnContext& c, int& P) {
  if (!kv::trim(g.prefix).empty()) {
    const std::string p(kv::rtrim(g.prefix));
    P = static_cast<int>(p.size()) + 1;
    return p;
  }
  if (g.outer < 0) {
    const std::string p(slot_text(*c.labels, -int64_t{g.outer}));
    const size_t b = p.find(' ');
    P = (p.empty() || b == 0) ? 10 : (b == std::string::npos ? static_cast<int>(p.size()) + 1 : static_cast<int>(b) + 1);
    if (b == std::string::npos && P > 10) P = 10;
    return p.substr(0, static_cast<size_t>(P - 1));
  }
  if (g.outer <= 9999999) {
    P = 8;
    return kv::ffmt::I(g.outer, 7);
  }
  P = 11;
  return kv::ffmt::I(g.outer, 10);
}

// The level part of a prefixed label; extra marks an integer level beyond
// its list.
std::string prefixed_level(const SlnGroup& g, const SlnContext& c, int32_t J, bool& extra) {
  const LabelTables& t = *c.labels;
  extra = false;
  const int32_t K = J + g.offset;
  if (g.L == 0) return K < 1000 ? zeros(K, 3) : zeros(K, 6);
  if (g.L < 0) {
    if (t.idcoding == 1) {
      const int64_t v = integer_identifier(t, K);
      return v < 1000000 ? zeros(v, 6) : (v < 1000000000 ? zeros(v, 9) : zeros(v, 10));
    }
    return identifier_text(t, K);
  }
  const kv::ListKey key(reord::fllkey, g.L);
  const int64_t first = key.first(), count = key.count(), sort = key.sort();
  if (first < t.maxfll) {
    // A level beyond the list has no slot: it is named as a plain term names it.
    if (K > count) return "Extra_" + kv::ffmt::I0(K - count);
    int32_t k = sort > 1 ? levord(t.intlabels, sort + K) : K;
    if (g.desc[0] <= termkind::kSubset) k = resetlevel(k, g.desc, t.values);
    return k >= 1 ? std::string(slot_text(t, first + k)) : std::string();
  }
  int64_t k;
  if (K > count) {
    k = K - count;
    extra = true;
  } else {
    k = sort > 1 ? t.intlabels(first + levord(t.intlabels, sort + K)) : t.intlabels(first + K);
    if (g.desc[0] <= termkind::kSubset) k = resetlevel(static_cast<int32_t>(k), g.desc, t.values);
  }
  return level_digits(k);
}

// The $Tau factor that is not a model term.
void tau_not_in_model() {
  kv::units::write_line(kv::units::kListing,
                        "Notice: " + std::string(alphacommon::factor(-facode::betapos).trimmed()) +
                            " not in model.  $Tau coefficient not reset. " + alphacommon::betasln.str());
}

}  // namespace

std::string sln_heading(const Separator& sep, int32_t aom) {
  if (text_form(sep)) {
    std::string h = "  Model_Term                Level                Effect    seEffect";
    if (aom >= 2) h += "    GiEffect     AOMstat";
    return h;
  }
  const char s = sep[1];
  if (aom < 2) return std::string("ModTerm") + s + "Level" + s + "Effect" + s + "seEffect";
  return std::string(kv::rtrim(std::string("Model_Term") + s + "Level" + s + "Effect" + s + "seEffect" + s +
                               "GiEffect" + s + "AOMstat" + std::string(sep.sub(3, 4))));
}

std::string sln_label(const SlnGroup& g, const SlnContext& c, int32_t J) {
  std::string label;
  if (g.outer == 0 && kv::trim(g.prefix).empty()) {
    label = plain_label(g, c, J);
  } else {
    int P = 0;
    label = outer_prefix(g, c, P);
    label.resize(static_cast<size_t>(P - 1), ' ');
    bool extra = false;
    label += "." + prefixed_level(g, c, J, extra);
    if (extra) label.replace(static_cast<size_t>(P - 1), 4, ".Fac");
  }
  label.resize(kLabelWidth, ' ');
  return label;
}

namespace {

// The .sln line of one level, ended, appended to out; see csvsln.
void sln_line(std::string_view name, std::string_view label, double& effect, double se, double& gi, double v,
              SlnContext& c, std::string& out) {
  if (std::fabs(effect) < kTiny) effect = 0.0;
  const bool with_aom = v != -1.0;
  double ratio = 0.0;
  bool big = false;
  if (with_aom) {
    if (std::fabs(gi) < kTiny) gi = 0.0;
    ratio = v > 0 ? gi / std::sqrt(v) : 0.0;
    if (std::fabs(ratio) > 3.0) {
      if (c.bigcount == 0) {
        kv::units::write_line(kv::units::kRes, "");
        kv::units::write_line(kv::units::kRes,
                              " The following lines copied from the .sln file have large random ");
        kv::units::write_line(kv::units::kRes, " effects according to the Alternative Outlier Method.");
      }
      ++c.bigcount;
      big = true;
    }
  }
  const std::string_view lab = label.substr(0, std::min(label.size(), size_t{kLabelWidth}));
  // Whether the label is blank from its (i+1)th character on.
  const size_t used = kv::rtrim(lab).size();
  const auto blank_from = [used](size_t i) { return used <= i; };
  const size_t at = out.size();
  if (text_form(c.sep)) {
    // Name and label are fixed-length texts: an A item shows their first
    // characters, left where they stand.
    int w = blank_from(20) ? 24 : 32;
    if (!with_aom && !blank_from(31)) {
      // Too long for the field: the first 32 characters stand, and the
      // user is told how to widen it.
      zkverror("The \"Level\" field in the .sln file has been truncated.", errlev::kNotice);
      zkverror("Use the !SLN qualifier to change the formatting.", errlev::kNotice);
      w = 32;
    }
    char line[2 + 20 + 1 + 32 + 4 * 12];
    char* p = line;
    const auto field = [&p](std::string_view t, size_t fw) {
      const size_t k = std::min(t.size(), fw);
      std::memcpy(p, t.data(), k);
      std::memset(p + k, ' ', fw - k);
      p += fw;
    };
    *p++ = ' ';
    *p++ = ' ';
    field(name, 20);
    *p++ = ' ';
    field(lab, static_cast<size_t>(w));
    p = kv::ffmt::put_G(p, effect, 12, 4);
    p = kv::ffmt::put_G(p, se, 12, 4);
    if (with_aom) {
      p = kv::ffmt::put_G(p, gi, 12, 4);
      p = kv::ffmt::put_G(p, ratio, 12, 4);
    }
    out.append(line, static_cast<size_t>(p - line));
  } else {
    // The label from its first non-blank among the first 32 characters.
    const std::string_view head = lab.substr(0, std::min(lab.size(), size_t{32}));
    const size_t b = head.find_first_not_of(' ');
    const std::string shown = b == std::string_view::npos ? "1" : std::string(kv::rtrim(lab.substr(b)));
    const char s = c.sep[1];
    std::string line = " " + sep_field(kv::rtrim(name), c.sep) + s + sep_field(shown, c.sep) + s + g14(effect) + s;
    if (with_aom) {
      const auto col = [&](double a) { return v <= 0 ? std::string("NA") : (a == 0.0 ? std::string("0.000") : g14(a)); };
      line += g14(se) + s + col(gi) + s + col(ratio) + std::string(c.sep.sub(3, 4));
    } else {
      line += kv::ffmt::G(se, 14, 6) + std::string(c.sep.sub(3, 4));
    }
    out += kv::rtrim(line);
  }
  if (big) kv::units::write_line(kv::units::kRes, std::string_view(out).substr(at));
  out += '\n';
}

}  // namespace

void csvsln(std::string_view name, std::string_view label, double& effect, double se, double& gi, double v,
            SlnContext& c) {
  std::string line;
  sln_line(name, label, effect, se, gi, v, c, line);
  kv::units::write_text(c.unit, line);
}

void aidsln(const SlnGroup& g, SlnContext& c) {
  const std::string name(kv::rtrim(g.name.substr(0, std::min(g.name.size(), size_t{48}))));
  // The group's lines go to the file in pieces of about kLinesHeld bytes.
  constexpr size_t kLinesHeld = size_t{1} << 16;
  std::string lines;
  for (int32_t J = 1; J <= g.nlev; ++J) {
    const int64_t step = g.place.empty() ? J - 1 : g.place[static_cast<size_t>(J - 1)];
    const int64_t e = g.soln + step;
    const std::string label = sln_label(g, c, J);
    double gi = 0.0, v = -1.0;
    if (c.aom >= 2) {
      gi = c.x(e + c.neq);
      v = c.x(e + 2 * int64_t{c.neq});
    }
    const double se = c.scale * c.x(g.sefac + step);
    if (aixml::xmlout) {
      aixml::xmla("Equation", "reopen");
      aixml::xmla("Model_Term", name);
      aixml::xmla("Level", kv::trim(label));
      aixml::xmlr("Effect", c.x(e), false);
      aixml::xmlr("seEffect", se, false);
      if (c.aom >= 2) {
        aixml::xmlr("GiEffect", gi, false);
        aixml::xmlr("AOMstat", v > 0 ? gi / std::sqrt(v) : v, false);
      }
    }
    double& effect = c.x(e);
    if (c.aom >= 2) {
      double& gis = c.x(e + c.neq);
      sln_line(name, label, effect, se, gis, v, c, lines);
    } else {
      sln_line(name, label, effect, se, gi, v, c, lines);
    }
    if (lines.size() >= kLinesHeld) {
      kv::units::write_text(c.unit, lines);
      lines.clear();
    }
  }
  if (!lines.empty()) kv::units::write_text(c.unit, lines);
}

void set_tau(kv::RealView x) {
  if (facode::betapos < 0) {
    int32_t eq = 1;
    bool found = false;
    for (int32_t k = 1; k <= workin::nfactp; ++k) {
      if (workin::neword(k) == -facode::betapos) {
        found = true;
        break;
      }
      eq += facode::flevel(workin::neword(k));
    }
    if (!found) {
      tau_not_in_model();
      return;
    }
    facode::betapos = eq;
  }
  if (facode::betapos > 0 && facode::betapos < workin::neq) {
    const double v = x(istar8::lsoln + facode::betapos);
    alphacommon::betasln = (std::fabs(v) <= 100.0 ? kv::ffmt::F(v, 12, 7) : kv::ffmt::F(v, 12, 3)) + "    ";
  }
}

// ---------------------------------------------------------------------------
// The solutions pass.
// ---------------------------------------------------------------------------

namespace {

// Stand-ins for routines that later issues build: the displays write
// nothing, and each says once in the message store what this build leaves
// out; missing cross-validation values, which the user asked for, are a
// Warning.
void not_in_build(std::string_view what, int32_t level = 1) {
  zkverror(std::string(what) + " not in this build", level);
}

// Interaction prefix of the separated forms: the flattened components of a
// term with a level odometer over all but the innermost one.  Held in a
// vector, so that a term of any number of components is labelled whole.
struct Components {
  std::vector<int32_t> term, count, level;

  void build(int32_t fk) {
    term.assign(1, fk);
    for (size_t i = 0; i < term.size();) {
      const int32_t ci = term[i];
      if (facode::nlev(ci) == 0 && kind(ci) > 0) {
        const int32_t a = facode::inter(1, ci), b = facode::inter(2, ci);
        term[i] = a;
        term.insert(term.begin() + static_cast<std::ptrdiff_t>(i) + 1, b);
      } else {
        ++i;
      }
    }
    count.clear();
    for (int32_t t : term) count.push_back(facode::flevel(t));
    level.assign(term.size(), 1);
    if (term.size() >= 2) level[term.size() - 2] = 0;
  }
  // The next group: the outer components count like an odometer.
  void advance() {
    if (term.size() < 2) return;
    size_t j = term.size() - 2;
    ++level[j];
    while (level[j] > count[j] && j > 0) {
      level[j] = 1;
      ++level[--j];
    }
  }
  std::string prefix(const LabelTables& t) const {
    kv::Text<200> text;
    for (size_t j = 0; j + 1 < term.size(); ++j) classname(text, term[j], level[j], t);
    return std::string(text.trimmed());
  }
};

// For an interaction, the equation (0-based, within the term) of each level
// in the order the groups list them; empty when that is equation order, or
// when the listed components are not those the rows are formed from.
std::vector<int32_t> listed_order(int32_t fk) {
  Components listed;
  listed.build(fk);
  const std::vector<int32_t> formed = design_components(fk);
  if (formed.size() != listed.count.size()) return {};
  for (size_t j = 0; j < formed.size(); ++j)
    if (facode::flevel(formed[j]) != listed.count[j]) return {};
  return last_fastest_equations(fk);
}

// A level value as the integer part of a map value.
int32_t whole(double v) { return static_cast<int32_t>(v); }

// A missing outer label is rewritten for good, so that later files name
// the level the same way.
void fixna(const LabelTables& t, int64_t slot, int32_t fk, int32_t v) {
  if (slot_text(t, slot) == levellists::kFreeSlot) set_slot_text(t, slot, outer_na_label(fk, v));
}

// Outer label of level value v from level list `list`: sets outer or prefix
// of the group.  fk is the term, for the "NA" repair (repair false: -5 terms).
void list_outer(int32_t list, int32_t v, int32_t fk, bool repair, const LabelTables& t, SlnGroup& g,
                std::string& prefix) {
  const kv::ListKey key(reord::fllkey, list);
  const int64_t F = key.first(), N = key.count(), S = key.sort();
  const auto p = [&](int64_t u) { return S > 1 ? int64_t{levord(t.intlabels, S + u)} : u; };
  if (F > t.maxfll) {
    g.outer = v > N ? static_cast<int32_t>(v - N) : t.intlabels(F + p(v));
    return;
  }
  if (v > N) {
    // No slot exists beyond the list: the level is named by its excess.
    prefix = "Extra_" + kv::ffmt::I0(v - N);
    g.outer = -1;
    return;
  }
  const int64_t slot = S <= 1 ? F + v : F + p(v);
  if (repair) fixna(t, slot, fk, v);
  g.outer = static_cast<int32_t>(-slot);
}

}  // namespace

std::string outer_na_label(int32_t fk, int32_t v) {
  const int32_t g = facode::inter(1, fk);
  const bool xfa = g >= 1 && alphacommon::factor(g).view().substr(0, 3) == "xfa";
  const int32_t j = xfa ? v - facode::flevel(g) + facode::inter(4, g) : 0;
  if (xfa && j >= 1) return "Factor_" + kv::ffmt::I0(j);
  if (v <= 9) return "Class__" + kv::ffmt::I0(v);
  if (v <= 99) return "Class_" + kv::ffmt::I0(v);
  if (v <= 999) return "Class" + kv::ffmt::I0(v);
  if (v <= 999999) return kv::ffmt::I0(v);
  return kv::ffmt::I(v, 8);
}

SolutionCalls default_solution_calls() {
  SolutionCalls c;
  c.crossvalb = &crossvalb;
  c.spatvg = [](int32_t, int32_t, int64_t) { not_in_build("The variogram of spatial solutions is"); };
  // Without the structure table, which the report driver hands on, only
  // the terms with a variance of their own are displayed.
  c.aiduus = [](kv::RealView x, int32_t fk, int64_t first, int32_t z) {
    aiduus_term(x, kv::IntView(), fk, first, z);
  };
  c.strend = [](std::span<const double> y, int32_t group) { strend(y, kv::units::kRes, group); };
  return c;
}

SolutionsState solutions_pass(const SolutionsInput& in) {
  SolutionsState st;
  if (in.form < 0) return st;
  const LabelTables& t = *in.labels;
  SlnContext c;
  c.unit = kv::units::kShort;
  c.labels = in.labels;
  c.x = in.x;
  c.scale = in.scale;
  c.aom = in.aom;
  c.neq = workin::neq;
  c.sep = in.sep;
  const bool separated = !text_form(in.sep);

  set_tau(in.x);

  int64_t e0 = istar8::lsoln, p0 = istar8::lpev;
  for (int32_t k = 1; k <= workin::nfactp; ++k) {
    const int32_t nk = smllcm::rlevel(k);
    if (nk <= 0) continue;
    const int32_t sub = k <= static_cast<int32_t>(in.submodel.size()) ? in.submodel[static_cast<size_t>(k - 1)] : 0;
    const bool taken = workin::impute != 0 || sub < 1 || sub == workin::submod;
    if (taken) {
      const int32_t fk = workin::neword(k);
      const int32_t z = k <= static_cast<int32_t>(in.sizecode.size()) ? in.sizecode[static_cast<size_t>(k - 1)] : 0;
      // 1. Cross-validation store.
      if (workin::kfldcrssvldtn != 0 && fk == workin::kfldcrssvldtn) in.calls.crossvalb(in.x, e0 + 1);
      alphacommon::helpfl.clear();
      int32_t offset = 0;
      // 2. Displays of particular terms.
      if (facode::nlev(fk) == 0 && z > 1) {
        if (kind(fk) == termkind::kSpatial && kv::termcode::count(z) == 1) {
          in.calls.spatvg(-fk, kv::termcode::first(z), e0 + 1);
        } else if (kind(fk) > 0 && facode::inter(3, fk) > 0 && workin::brief == 0) {
          in.calls.aiduus(in.x, fk, e0 + 1, z);
        }
      }
      // 3. Descent to the innermost component.
      int32_t f = fk, nin = nk, g1 = 0;
      if (facode::nlev(fk) == 0) {
        while (kind(f) > 0) {
          g1 = kind(f);
          nin = facode::inter(4, f);
          f = facode::inter(2, f);
          if (facode::nlev(f) != 0) break;
        }
      }
      // 4. Groups and the subset map of the outer factor.
      int32_t nout = nin > 0 ? facode::flevel(fk) / nin : 0;
      int32_t o1 = 1;
      if (kind(f) == termkind::kAt) offset = facode::inter(4, f) - 1;
      int64_t m = 0;
      int32_t nsub = 0;
      if (nout == facode::inter(3, fk)) {
        int32_t g = facode::inter(1, fk);
        if (g >= 1 && g <= facode::nfact) {
          if (kind(g) == termkind::kStandsFor) g = facode::inter(3, g);
          if (g >= 1 && kind(g) == termkind::kSubset) {
            m = facode::inter(2, g);
            nsub = facode::flevel(g);
          }
        }
      }
      // 5. Kind of outer label.
      int32_t lambda = -1, Ls = 0;
      if (g1 > 0) {
        const int32_t h = kind(g1) == termkind::kStandsFor ? facode::inter(3, g1) : g1;
        if (g1 != facode::inter(1, fk)) {
          lambda = -2;
        } else {
          if (facode::inter(3, fk) < 0 && nout == 1) {
            o1 = nout = std::abs(facode::inter(3, fk));
          } else if (kind(g1) == termkind::kAt) {
            o1 = nout = facode::inter(4, g1);
          }
          const int32_t cf = facode::inter(3, h) + 1;
          const int32_t kh = kind(h);
          const int32_t tb = cf > 0 ? facode::trbase(cf) : 0;
          if (kh == termkind::kSubset) {
            lambda = -5;
            Ls = tb;
          } else if (kh <= termkind::kSpline) {
            lambda = -2;
          } else if (cf == 0 || tb == 0) {
            lambda = -2;
          } else if (facode::nlev(h) == 0) {
            lambda = -1;
          } else if (kh == termkind::kIdentity || (kh == termkind::kIdentity2 && facode::inter(4, h) == 0)) {
            lambda = workin::pedalf == 1 ? -3 : -4;
          } else if (tb == -1) {
            lambda = workin::pedalf <= 3 ? -3 : -4;
          } else {
            lambda = tb;
          }
        }
      }
      // 6. Level-list code of the inner levels.
      int32_t L = 0;
      if (facode::nlev(f) == 1) {
        if (kind(f) == termkind::kStandsFor) f = facode::inter(3, f);
        const int32_t cf = facode::inter(3, f) + 1;
        if (kind(f) == termkind::kSpatial || kind(f) == termkind::kNumbered8 || kind(f) == termkind::kNumbered9) {
          L = 0;
        } else if (cf >= 1 && facode::inter(1, cf) == -1) {
          L = -in.idoffset;
        } else {
          L = cf >= 1 ? facode::trbase(cf) : 0;
          if (L == -1) L = -in.idoffset;
        }
      }
      // The rows number an interaction's equations with its first component
      // fastest, while its groups and levels are listed with the last one
      // fastest: each level then looks up its own equation.
      const std::vector<int32_t> order = g1 > 0 ? listed_order(fk) : std::vector<int32_t>();
      // 7. The groups.
      Components comps;
      for (int32_t o = o1; o <= nout; ++o) {
        const int32_t r = 1 + (o - o1) * nin;
        const int32_t v = (m > 0 && o <= nsub) ? whole(in.x(m + o)) : o;
        SlnGroup g;
        g.nlev = nin;
        g.offset = offset;
        g.name = alphacommon::factor(fk).view();
        g.L = L;
        g.soln = e0 + r;
        g.sefac = p0 + r;
        if (!order.empty() && int64_t{r - 1} + nin <= static_cast<int64_t>(order.size())) {
          g.soln = e0 + 1;
          g.sefac = p0 + 1;
          g.place = std::span<const int32_t>(order).subspan(static_cast<size_t>(r - 1), static_cast<size_t>(nin));
        }
        g.desc = descriptor(lambda == -2 || lambda == -5 ? f : fk);
        std::string prefix;
        if (lambda == -2) {
          g.outer = v;
          if (separated) {
            if (o == o1) comps.build(fk);
            comps.advance();
            prefix = comps.prefix(t);
            alphacommon::helpfl = prefix;
          }
        } else if (lambda == -3) {
          g.outer = static_cast<int32_t>(integer_identifier(t, v));
        } else if (lambda == -4) {
          prefix = identifier_text(t, v);
          g.outer = -1;
        } else if (lambda == -5) {
          int32_t v2 = v;
          if (m <= 0) {
            v2 = whole(in.x(int64_t{facode::inter(2, facode::inter(1, fk))} + v));
            if (v2 == 0) v2 = v;
          }
          if (Ls <= 0) g.outer = v2;
          else list_outer(Ls, v2, fk, false, t, g, prefix);
        } else if (lambda > 0) {
          list_outer(lambda, v, fk, true, t, g, prefix);
        }
        g.prefix = prefix;
        aidsln(g, c);
      }
      // 8. Fitted spline curves.
      if (kind(f) == termkind::kSpline) {
        int32_t nb = 1, q = 0, n = 0, sp = 0;
        if (kind(fk) == termkind::kSpline) {
          q = facode::flevel(fk);
          n = facode::inter(4, fk);
          sp = facode::inter(2, fk);
        } else {
          q = facode::flevel(f);
          nb = q > 0 ? facode::flevel(fk) / q : 0;
          n = facode::inter(4, f);
          sp = facode::inter(2, f);
        }
        const int64_t points = workin::kzbkey(3 * sp - 2), basis = workin::kzbkey(3 * sp - 1);
        const std::string name = std::string(alphacommon::factor(fk).view());
        if (sp != st.last_spline) {
          kv::units::write_line(kv::units::kRes, "");
          kv::units::write_line(kv::units::kRes, " Fitted Spline" + kv::ffmt::I(n, 4) + " (X) for " + name);
          in.calls.strend(std::span<const double>(in.x.data() + points, static_cast<size_t>(n)), 0);
          st.last_spline = sp;
        }
        const size_t blank = name.find(' ');
        const std::string shortname = blank == std::string::npos ? name : name.substr(0, blank + 1);
        for (int32_t b = 1; b <= nb; ++b) {
          st.curve.assign(static_cast<size_t>(n), 0.0);
          for (int32_t i = 1; i <= n; ++i) {
            double y = 0.0;
            for (int32_t j = 1; j <= q; ++j) {
              const int64_t pos = int64_t{b - 1} * q + j;
              const int64_t e = static_cast<int64_t>(order.size()) >= pos ? order[static_cast<size_t>(pos - 1)] + 1 : pos;
              y += in.x(basis + int64_t{i - 1} * q + j) * in.x(e0 + e);
            }
            st.curve[static_cast<size_t>(i - 1)] = y;
          }
          if (n > 0 && st.curve.back() != 0.0) {
            kv::units::write_line(kv::units::kRes, "");
            kv::units::write_line(kv::units::kRes, " Fitted Spline" + kv::ffmt::I(n, 4) + " (Y) for " +
                                                       shortname + kv::ffmt::I(b, 4));
            in.calls.strend(st.curve, b);
          }
        }
      }
    }
    e0 += nk;
    p0 += nk;
  }
  st.bigcount = c.bigcount;
  return st;
}
