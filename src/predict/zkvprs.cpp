// The PREDICT statement parser zkvprs: entry checks, the .pvs file and its
// heading, admission and counting, the first pass over the flag
// qualifiers, the scan of classify terms and qualifiers, the default
// prediction values, the completion (table order and size) and the skip.
//
// Before: the model terms and the data summary of the set-up; the .pvs
// stream number in workin::pvslu.  After: the request (request.h) and the
// .pvs stream; messages through zkverror; workin::ifault 64 or 65 on the
// failures that name them.
#include "predict/zkvprs.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "design/datasummary.h"
#include "foundation/blocks/aixml.h"
#include "foundation/blocks/facode.h"
#include "foundation/blocks/workch.h"
#include "foundation/blocks/worklg.h"
#include "foundation/ffmt.h"
#include "foundation/faultcodes.h"
#include "foundation/kvconst.h"
#include "foundation/messages.h"
#include "foundation/units.h"
#include "foundation/xmlwriter.h"
#include "jobparse/gtline.h"
#include "jobparse/pickds.h"
#include "jobparse/readers.h"
#include "jobparse/valuelist.h"
#include "predict/parser.h"
#include "report/resultfiles.h"

namespace kv::predict {
namespace detail {

namespace units = kv::units;
namespace ffmt = kv::ffmt;
using facode::inter;

// The stream number is read at each call, so once open_pvs has moved workin::pvslu to the listing,
// later notes follow it there.
void pvs(std::string_view text) { units::write_line(workin::pvslu, text); }

// A word occupies p to the returned column less one. A start past the line gives kLine + 1, so
// callers can go on without a test of their own.
int32_t word_end(int32_t p) { return p > kLine ? kLine + 1 : line().next_blank(p); }

// Starts below 1 are raised to 1. When the rest of the line is blank the result is kLine + 1,
// which word_flag tests for.
int32_t next_nonblank(int32_t p) {
  p = std::max(p, 1);
  while (p <= kLine && line()[p] == ' ') ++p;
  return p;
}

// A prefix test: longer words match too, so !LOGIT also answers to "!LOG". Callers must therefore
// try the longer form first.
bool word_is(int32_t p, std::string_view prefix) {
  const int32_t e = word_end(p);
  if (e - p < static_cast<int32_t>(prefix.size())) return false;
  return line().sub(p, p + static_cast<int32_t>(prefix.size()) - 1) == prefix;
}

// Returns the column just after the blanked word. The scan steps over blanks, so callers may
// ignore the result and leave p where it is.
int32_t blank_word(int32_t p) {
  const int32_t e = word_end(p);
  line().blank_range(p, e - 1);
  return e;
}

// Takes a qualifier with its optional number. "!DEC 3 A" yields 3 and leaves only A in the line;
// "!SED A" yields deflt and leaves A to be read as a classify term.
int32_t word_flag(int32_t p, int32_t deflt) {
  const int32_t e = word_end(p);
  line().blank_range(p, e - 1);
  const int32_t q = next_nonblank(e);
  if (q > kLine) return deflt;
  const int32_t qe = word_end(q);
  const std::string_view w = line().sub(q, qe - 1);
  size_t i = (w[0] == '+' || w[0] == '-') ? 1 : 0;
  // At most nine digits are accepted, the sign not counted. The largest value is then 999999999,
  // which fits an int32_t, so stoi cannot overflow. A lone sign also gives the default.
  if (i >= w.size() || w.size() - i > 9) return deflt;
  for (size_t j = i; j < w.size(); ++j)
    if (w[j] < '0' || w[j] > '9') return deflt;
  const int32_t v = std::stoi(std::string(w));
  line().blank_range(q, qe - 1);
  return v;
}

// Searches the whole line for the first n characters of form, also in the middle of a word;
// callers take 0 as absent.
int32_t find_qualifier(std::string_view form, int32_t n) { return line().index(form.substr(0, static_cast<size_t>(n))); }

// Only a comma with nothing but blanks after it asks for a continuation line; any other comma is
// left to the term and list readers.
bool trailing_comma(int32_t p) { return p <= kLine && line()[p] == ',' && line().blank_between(p + 1, kLine); }

// The next input line replaces the current one in the same buffer, so whatever is still needed
// from the old line must have been read before. False means that no line could be read.
bool continuation() {
  if (kv::seam::gtline(workin::infile) != 0) return false;
  facode::actuallineln = std::min(line().len_trim() + 1, kLine);
  upcase(line(), facode::actuallineln);
  return true;
}

// Terms and base records meet through the data field: inter(3, t) + 1 must equal the record's
// ADDR. The first match wins, so two terms on the same field give the same record. 0 means out of
// range or no match.
int32_t base_of(int32_t t) {
  if (t < 1 || t > facode::nfact) return 0;
  for (int32_t k = 1; k <= workin::nfinmd; ++k)
    if (base_record(k).ADDR() == inter(3, t) + 1) return k;
  return 0;
}

std::string pad(std::string_view s, size_t w) {
  std::string r(s.substr(0, std::min(s.size(), w)));
  r.resize(w, ' ');
  return r;
}

// The statement's own flag is set by the first pass, so before that only the job-wide flag can be
// relied on.
bool StatementParse::debug_on() const { return facode::debug || Statement(n).debug() > 0; }

void StatementParse::refusal(std::string_view reason) const {
  pvs(" Warning: PREDICT LINE" + ffmt::I(workin::npred, 4) + " IGNORED - " + std::string(reason));
  pvs(std::string(line().sub(1, 72)));
}

// Reads an optional value list at pos into the pool from position from. A return of 0 with count 0
// means that no list was there; 1 means that the list could not be read.
int32_t StatementParse::read_values(int32_t& pos, int32_t from, int32_t maxn, int32_t factor, int32_t& count) {
  count = 0;
  // The limit is cut to the room left in the pool: with from equal to kRealPool one value still
  // fits, and beyond it none.
  maxn = std::max(0, std::min(maxn, kRealPool - from + 1));
  const int32_t start = pos;
  kv::RealView pool = from <= kRealPool ? workdp::pvals.view().sub(from, kRealPool - from + 1) : kv::RealView();
  const int32_t r =
      zkvpvclit(workin::infile, workin::pvslu, pos, pool, maxn, count, false, factor, a.intlabels, a.txtlabels);
  // On failure the line is left unblanked, so that the notice for Flow::s1 can still quote the
  // text.
  if (r != 0) return 1;
  // The list is blanked (from the head of a continuation line when the
  // reader went on to one); pos is never on the next word.
  if (count > 0 && pos >= 1) {
    const int32_t last = std::min(pos, kLine);
    line().blank_range(start <= last ? start : 1, last);
  }
  pos = std::max(pos, 1);
  return 0;
}

// Entries above nfact0 were added while this statement was scanned. Lowering nfact drops them all
// at once, after their names have been printed.
bool StatementParse::remove_added_entries() {
  if (facode::nfact <= nfact0) return false;
  for (int32_t t = nfact0 + 1; t <= facode::nfact; ++t)
    pvs(" Unrecognised name [" + ffmt::A(alphacommon::factor(t).view(), 48) + "] on PREDICT line");
  facode::nfact = nfact0;
  return true;
}

namespace {

// The test runs before the line is put in upper case, so just these four spellings pass; "PREd"
// does not.
bool predict_keyword(std::string_view head) {
  return head == "PRED" || head == "PRed" || head == "Pred" || head == "pred";
}

// The .pvs file and its heading, at the first statement of a job.
void open_pvs() {
  if (workin::pvslu <= units::kListing) return;
  if (workin::pvsform == 0 && workin::txtform > 0) workin::pvsform = workin::txtform;
  Separator sep;
  // The first opening uses "ASIS"; pvsapp is set straight after, so a later opening takes the
  // position held in posi.
  const std::string position = worklg::pvsapp ? std::string(alphacommon::posi.trimmed()) : std::string("ASIS");
  worklg::pvsapp = true;
  if (!opentxtcsv(workin::pvslu, alphacommon::ylabel.trimmed(), "pvs", workin::pvsform, sep, position)) {
    // No file: the notes of the statements go to the listing.
    workin::pvslu = units::kListing;
  }
}

void pvs_heading() {
  pvs(" " + std::string(alphacommon::title.sub(1, 58)) + " " + std::string(alphacommon::dtetme.sub(1, 20)));
  const std::string_view base = alphacommon::ylabel.trimmed();
  // At most the last 20 characters of the name are kept, so with the 60 blanks the line stays
  // within 80 columns.
  pvs(std::string(60, ' ') + std::string(base.size() > 20 ? base.substr(base.size() - 20) : base));
  pvs("");
  pvs(" Ecode is E for Estimable, * for Not Estimable");
  pvs("");
}

// The first pass: flag qualifiers anywhere in the line.
void first_pass(StatementParse& s) {
  // Qualifiers found here are blanked with their numbers, so the later scan does not meet them
  // again. They must be known early: the default marker values depend on scale, and the debug flag
  // controls the dumps. Only the first line is seen; continuation lines are left to qualifier().
  Statement st = s.st();
  // Gives 0 when the qualifier is absent, deflt when it stands bare, else the number written.
  // "!SED 0" therefore has the same effect as no !SED.
  auto flag = [](std::string_view form, int32_t n, int32_t deflt) {
    const int32_t p = find_qualifier(form, n);
    return p == 0 ? 0 : word_flag(p, deflt);
  };
  s.scale = flag("!SC", 3, 1);
  // The presence test matters because flag returns 0 for an absent qualifier, which would
  // overwrite the decimals that start() left.
  if (find_qualifier("!DEC", 4) > 0) st.decimals() = flag("!DEC", 4, 7);
  if (find_qualifier("!CR", 3) > 0) s.cross = aioptions::option("!CR!cr", 3, -1);
  st.aliased() = flag("!EST", 4, 1);
  // The forms are tried in order and the first nonzero value stands; the later ones are then not
  // looked for in this pass.
  if (st.aliased() == 0) st.aliased() = flag("!AL", 3, -2);
  if (st.aliased() == 0) st.aliased() = flag("!PRI", 4, -2);
  if (st.aliased() == 0) st.aliased() = flag("!NO", 3, -1);
  st.turning() = flag("!TUR", 4, 1);
  // A bare qualifier adds its own bit to the field; a number written after it is added in place of
  // the bit.
  st.sedvpv() = flag("!SED", 4, sedbit::kSed) + flag("!VP", 3, sedbit::kVpv) + flag("!HER", 4, sedbit::kTwoStage) +
                flag("!TWO", 4, sedbit::kTwoStage) + flag("!TD", 3, sedbit::kTd);
  st.prwts() = 0;
  st.rule() = 1;
  struct Bt {
    std::string_view form;
    int32_t n, code;
  };
  // !LOGI must stand before !LOG: the search takes any text that begins with the form, so !LOGIT
  // would otherwise be found as !LOG and set the log code.
  static constexpr Bt kFirstPass[] = {{"!LOGI", 5, backtrans::kLogit}, {"!PRO", 4, backtrans::kProbit},
                                      {"!SQ", 3, backtrans::kSquareRoot},  {"!LOG", 4, backtrans::kLog},
                                      {"!LN", 3, backtrans::kLog},         {"!INV", 4, backtrans::kInverse},
                                      {"!COM", 4, backtrans::kComplementaryLogLog}};
  for (const Bt& b : kFirstPass) {
    // A code above 1 is a back-transformation already in force, so the remaining forms stay in the
    // line for the scan to judge.
    if (st.transform() > 1) break;
    const int32_t v = flag(b.form, b.n, b.code);
    if (v != 0) st.transform() = v;
  }
  st.debug() = flag("!DEB", 4, 1);
  // !PS is taken from every statement; only the first one that gives it
  // sets the size.
  const int32_t ps = flag("!PS", 3, 5000);
  if (workin::pspace == 0) workin::pspace = ps;
}

}  // namespace

// A classify term at p.
Flow StatementParse::classify_term() {
  // Kept for the Flow::s1 notice, which quotes the line from here.
  item = p;
  // A.B and A:B name the two classify factors A and B.
  const int32_t e = word_end(p);
  // Only the first separator of each kind is split now. "A.B.C" becomes "A B.C": this call takes
  // A, and B.C is split when the scan reaches it.
  for (char sep : {'.', ':'})
    for (int32_t i = p; i < e; ++i)
      if (line()[i] == sep) {
        line()[i] = ' ';
        break;
      }
  // The build mode can add an unknown name to the factor table, so a larger nfact after the call
  // shows that the name is not a model term. complete() takes such entries out again.
  const int32_t before = facode::nfact;
  int32_t code = 0;
  int32_t pos = p;
  if (kv::seam::pickds(code, pos, pickds_mode::kBuild) != 0 || code <= 0 || code > facode::nfact) return Flow::s1;
  line().blank_range(p, pos);
  p = pos + 1;
  const std::string name = entry_name(code);
  if (facode::nfact > before) zkverror("Predict: " + name + " not in model!", errlev::kWarning);
  int32_t t = code;
  const int32_t kind = inter(1, code);
  // Classify records belong to underlying factors, so a derived term is traced back to its source.
  // The contrast and subset kinds need the + 1 that the stands-for kind does not.
  if (kind == pkind::kStandsFor) t = inter(3, code);
  if (kind == pkind::kContrast || kind == pkind::kSubset) t = inter(3, code) + 1;
  const bool changed = t != code;
  const int32_t k = base_of(t);
  if (k == 0) {
    // A numbered term without a base record is passed over quietly: no record is filled and nclass
    // stays as it was.
    if (t >= 1 && t <= facode::nfact && inter(1, t) == pkind::kNumbered) return Flow::go;
    zkverror("Predict: " + name + " not in model!", errlev::kWarning);
    pvs(" " + pad(name, 20) + " does not appear in the model");
    workin::ifault = kv::kPredictNotInModel;
    return Flow::skip;
  }
  FactorRecord r = rec(k);
  // The records are cleared when the statement is counted, so a nonzero LEVS means that this
  // statement has already used the record, perhaps under another name for the same factor.
  if (r.LEVS() != 0) {
    pvs(" Invalid PREDICT statement: term repeated");
    pvs(std::string(line().trimmed()));
    pvs(name);
    workin::ifault = kv::kPredictInvalid;
    return Flow::skip;
  }
  r.FACT() = t;
  // lpvals is the next free pool position. This address is provisional: default_values can point
  // it at an earlier statement's list or at the marker matrix.
  r.ADDR() = workin::lpvals;
  int32_t count = 0;
  if (read_values(p, workin::lpvals, kRealPool - workin::lpvals, t, count) != 0) return Flow::s1;
  bool lent = false;
  if (count == 0) {
    const Flow f = default_values(k, t, name, count, lent);
    if (f != Flow::go) return f;
  }
  if (t < 1 || inter(1, t) != pkind::kNumbered) check_values(t, changed, code, name, r.ADDR(), count);
  r.LEVS() = count;
  // A lent list lies in another statement's part of the pool, so only values stored for this
  // statement move the free position on.
  if (!lent) workin::lpvals += count;
  ++nclass;
  // SORT is indexed by table position, not by record: rec(j).SORT() names the record that stands
  // j-th in the table.
  rec(nclass).SORT() = k;
  if (base_record(k).ADDR() == 0 && zero_class == 0) zero_class = nclass;
  return Flow::go;
}

// Default values of classify factor t (base record k) when no list follows.
Flow StatementParse::default_values(int32_t k, int32_t t, const std::string& name, int32_t& count, bool& lent) {
  // The order of the tests decides the source of the values, since a factor may satisfy several.
  // Most branches only fill v, which is checked for space and stored at the end; the marker and
  // plain-level branches store their own values and return.
  FactorRecord r = rec(k);
  FactorRecord b = base_record(k);
  const int32_t f = b.FUNC();
  const int32_t from = workin::lpvals;
  std::vector<double> v;
  std::string label;
  // index is the offset before the first point, so the values are index + 1 to index + c.
  // Positions outside the area give 0.
  auto points = [&](int64_t index, int32_t c) {
    for (int32_t i = 1; i <= c; ++i)
      v.push_back(index + i <= a.points.size() && index + i >= 1 ? a.points(index + i) : 0.0);
  };
  auto levels = [&](int32_t m) {
    for (int32_t i = 1; i <= m; ++i) v.push_back(i);
  };
  auto field_means = [&](int32_t m) {
    for (int32_t i = 0; i < m; ++i) v.push_back(datasummary::column_stats(inter(3, t) + 1 + i).mean);
  };
  const int32_t nl = facode::flevel(t);
  if (f >= 1 && pkind::function_kind(inter(1, f))) {
    label = inter(1, f) == pkind::kSpline ? "Spline " : "Poly ";
    const int32_t m = inter(2, f);
    // Each function term has three keys and the first is its offset: m = 1 reads key 1, m = 2
    // reads key 4. A number outside the keys gives 0, which is handled as points not available.
    const int64_t index = m >= 1 && 3 * m <= workin::kzbkey.size() ? workin::kzbkey(3 * m - 2) : 0;
    if (index == 0) {
      pvs(" Warning: " + std::string(line().sub(1, 60)));
      pvs(std::string(10, ' ') + "Default levels to predict " + pad(name, 20));
      pvs(std::string(10, ' ') + "are not yet available within Kavrel");
      pvs(std::string(10, ' ') + "Maybe insert an R header line [0] before PREDICT");
      return Flow::skip;
    }
    points(index, inter(4, f));
  } else if (f >= 1) {
    label = "Covariate ";
    // A plain covariate is predicted at three values: the minimum, mean and maximum of its data
    // column.
    const datasummary::ColumnStats s = datasummary::column_stats(b.ADDR());
    v = {s.min, s.mean, s.max};
  } else if (inter(1, t) == pkind::kNumbered) {
    levels(nl);
  } else if (nl == 1 && inter(4, t) >= 1) {
    label = "CovariateX";
    points(inter(2, t), inter(4, t));
  } else if (nl == 1) {
    label = "Covariate1";
    v = {datasummary::column_stats(inter(3, t) + 1).mean};
  } else if (inter(4, t) == -1) {
    label = "Con(fact) ";
    // One level more than flevel reports: with nl = 3 the values are 1 to 4.
    levels(nl + 1);
  } else if (b.NWTS() < 0 && inter(2, t) < 1) {
    label = "Group fac means ";
    field_means(facode::nlev(t));
  } else if (b.NWTS() < 0) {
    // Marker positions: n zeros, n row divisors, then the n x n matrix.
    label = "Marker Pred ";
    const int32_t m = facode::nlev(t);
    const int32_t c2 = inter(2, t);
    // For m = 3 this is 6 + 9 = 15 positions. The sum is formed in 64 bits because m * m can
    // exceed an int32_t.
    const int64_t need = 2 * int64_t{m} + int64_t{m} * m;
    if (!reals_fit(from, need)) {
      refusal("OUT OF SPACE");
      return Flow::skip;
    }
    auto x = [&](int32_t i) { return c2 + i <= a.markers.size() ? a.markers(c2 + i) : 0.0; };
    for (int32_t i = 1; i <= m; ++i) put_real(from + i - 1, 0.0);
    // With from = 101 and m = 3 the zeros take 101 to 103, the divisors 104 to 106, and the
    // matrix, stored row by row, 107 to 115.
    const int64_t mat = from + 2 * int64_t{m};
    for (int32_t i = 1; i <= m; ++i) {
      double sum = 0.0;
      for (int32_t j = 1; j <= m; ++j) sum += std::exp(-2.0 * std::abs(x(i) - x(j)));
      // Under !SC each row is divided by its sum and so adds up to 1. Two markers 0.5 apart give 1
      // and 0.368, scaled to 0.731 and 0.269. The term for j = i is 1, so the divisor is not zero.
      const double div = scale == 1 ? sum : 1.0;
      put_real(from + m + i - 1, div);
      for (int32_t j = 1; j <= m; ++j)
        put_real(mat + int64_t{i - 1} * m + j - 1, std::exp(-2.0 * std::abs(x(i) - x(j))) / div);
    }
    r.ADDR() = static_cast<int32_t>(mat);
    count = m * m;
    // The zeros and divisors stand before the values and stay in the pool.
    workin::lpvals += 2 * m;
    // The transform field is borrowed to carry the position of the first marker point, c2 + 1,
    // with a negative sign that sets it apart from the positive codes.
    st().transform() = -(c2 + 1);
    workdp::poweroff = x(1);
    if (debug_on()) units::write_line(workin::dvmdlu, label + ffmt::I(t, 5) + " " + name);
    return Flow::go;
  } else if (nl == facode::nlev(t)) {
    field_means(nl);
  } else {
    label = "Simple fac ";
    const Flow f = simple_levels(k, nl, count, lent);
    if (f == Flow::go && debug_on()) units::write_line(workin::dvmdlu, label + ffmt::I(t, 5) + " " + name);
    return f;
  }
  // The space is checked before anything is written, so a refused statement leaves no partial list
  // in the pool.
  if (!reals_fit(from, static_cast<int64_t>(v.size()))) {
    refusal("OUT OF SPACE");
    return Flow::skip;
  }
  for (size_t i = 0; i < v.size(); ++i) put_real(from + static_cast<int64_t>(i), v[i]);
  count = static_cast<int32_t>(v.size());
  if (debug_on() && !label.empty()) units::write_line(workin::dvmdlu, label + ffmt::I(t, 5) + " " + name);
  return Flow::go;
}

// Levels 1 to nl for record k: the list of the first earlier statement
// whose record k holds exactly these levels, else stored at lpvals (ADDR).
Flow StatementParse::simple_levels(int32_t k, int32_t nl, int32_t& count, bool& lent) {
  // Only record k of earlier statements is compared, and every value is checked, because a user's
  // list can have the right length but other values. A shared list must stay unchanged, since two
  // statements then point at it.
  FactorRecord r = rec(k);
  lent = false;
  for (int32_t s = 1; s < n && !lent; ++s) {
    FactorRecord e = block_record(s, k);
    if (e.LEVS() != nl || e.ADDR() < 1 || !reals_fit(e.ADDR(), nl)) continue;
    bool same = true;
    for (int32_t i = 1; i <= nl && same; ++i) same = workdp::pvals(e.ADDR() + i - 1) == i;
    if (same) {
      r.ADDR() = e.ADDR();
      lent = true;
    }
  }
  count = nl;
  if (lent) return Flow::go;
  // The sum is taken in 64 bits so that a large level count cannot wrap round and pass the test.
  if (int64_t{nl} + workin::lpvals >= kRealPool) {
    pvs("Predict Workspace vector space exhausted.");
    return Flow::skip;
  }
  r.ADDR() = workin::lpvals;
  for (int32_t i = 1; i <= nl; ++i) put_real(workin::lpvals + i - 1, i);
  return Flow::go;
}

// Values above what the data hold draw warnings; the statement goes on.
void StatementParse::check_values(int32_t t, bool changed, int32_t code, const std::string& name, int32_t first,
                                  int32_t count) {
  if (count <= 0 || !reals_fit(first, count)) return;
  // When the name stood for another factor, the limit is the level count of the term as written,
  // not that of the underlying factor, and one warning covers the list.
  if (changed) {
    double largest = workdp::pvals(first);
    for (int32_t i = 1; i < count; ++i) largest = std::max(largest, workdp::pvals(first + i));
    if (largest > facode::flevel(code)) pvs(" Warning: Predict levels for " + name + " seem too large.");
    return;
  }
  // From the twelfth statement on, this comparison with the data is left out.
  if (n > 11 || t < 1) return;
  const double mx = datasummary::column_stats(inter(3, t) + 1).max;
  int32_t above = 0;
  for (int32_t i = 0; i < count; ++i) {
    const double v = workdp::pvals(first + i);
    if (v <= mx) continue;
    ++above;
    // The first two values above the maximum are shown, and the last of the list if it is above
    // too. Ten values, all too large, give messages for the first, second and tenth, then the
    // summary below.
    if (above <= 2 || i == count - 1) {
      pvs(" Warning: Predict level value of " + ffmt::G(v, 12, 4) + " for " + name);
      pvs(std::string(10, ' ') + " is greater than maximum in the data of " + ffmt::G(mx, 12, 4));
    }
  }
  if (above >= 6) {
    pvs(" Warning:" + ffmt::I(above, 5) + " of the" + ffmt::I(count, 6) + " prediction levels for " + name);
    pvs(std::string(10, ' ') + "are greater than maximum in the data of " + ffmt::G(mx, 12, 4));
  }
}

// A qualifier at p.
Flow StatementParse::qualifier() {
  // The prefix tests run from top to bottom and the first match wins, so their order is part of
  // the syntax. A branch that accepts a word blanks it or moves p on; otherwise the scan would
  // meet the same word again.
  item = p;
  Statement s = st();
  struct Lists {
    std::string_view prefix;
    Flow (StatementParse::*read)();
  };
  if (word_is(p, "!CRO")) {
    cross = aioptions::option("!CRO!cro", 4, -1);
    return Flow::go;
  }
  static constexpr Lists kFirst[] = {{"!CON", &StatementParse::contrast_list},
                                     {"!N", &StatementParse::association_list},
                                     {"!ASS", &StatementParse::association_list}};
  for (const Lists& l : kFirst)
    if (word_is(p, l.prefix)) return (this->*l.read)();
  if (word_is(p, "!AL") || word_is(p, "!PRI")) {
    blank_word(p);
    s.aliased() = -2;
    return Flow::go;
  }
  if (word_is(p, "!DE")) {
    s.decimals() = word_flag(p, 7);
    return Flow::go;
  }
  if (word_is(p, "!SE")) {
    blank_word(p);
    // The mask clears the kVpv bit, so !SE after !VP replaces it, while !VP after !SE keeps both.
    s.sedvpv() = (s.sedvpv() & (sedbit::kTwoStage | sedbit::kTd | sedbit::kContrast)) | sedbit::kSed;
    return Flow::go;
  }
  if (word_is(p, "!VP")) {
    blank_word(p);
    s.sedvpv() |= sedbit::kVpv;
    return Flow::go;
  }
  if (word_is(p, "!HE") || word_is(p, "!TW")) {
    blank_word(p);
    // Here the kTd bit is cleared, whereas !TD below keeps kTwoStage; the outcome thus depends on
    // which of the two comes last.
    s.sedvpv() = (s.sedvpv() & (sedbit::kVpv | sedbit::kSed)) | sedbit::kTwoStage;
    return Flow::go;
  }
  if (word_is(p, "!TD")) {
    blank_word(p);
    s.sedvpv() = (s.sedvpv() & (sedbit::kVpv | sedbit::kSed | sedbit::kTwoStage)) | sedbit::kTd;
    return Flow::go;
  }
  if (word_is(p, "!PL")) return plot_options();
  for (std::string_view w : {"!W", "!VI", "!AA", "!ASA", "!AV"})
    if (word_is(p, w)) return average_list();
  if (word_is(p, "!PRE")) return present_list();
  if (word_is(p, "!PW") || word_is(p, "!PRW")) return present_weights();
  if (word_is(p, "!PO")) return power();
  if (word_is(p, "!PA")) return parallel_list();
  if (word_is(p, "!M")) {
    s.fitmargin() = word_flag(p, 1);
    return Flow::go;
  }
  if (word_is(p, "!FIT")) {
    s.fitmargin() = word_flag(p, 1);
    return Flow::go;
  }
  if (word_is(p, "!INR") || word_is(p, "!FIX")) {
    s.rule() = word_flag(p, 1);
    return Flow::go;
  }
  if (word_is(p, "!EXR")) {
    s.rule() = word_flag(p, -1);
    return Flow::go;
  }
  for (std::string_view w : {"!I", "!U", "!EX", "!O"})
    if (word_is(p, w)) return inclusion_list();
  // Lower-case letters sort after 'Z' in ASCII. The line is put in upper case and the word tried
  // once more; comparing with the old text ends the recursion when the conversion changes nothing.
  if (p < kLine && line()[p + 1] > 'Z') {
    const std::string before(line().view());
    upcase(line(), kLine);
    if (line().view() != before) return qualifier();
  }
  // Back-transformations met by the scan.  One equal to the code in force
  // (a logit job's !LOGIT) is taken and changes nothing.
  struct Bt {
    std::string_view prefix;
    int32_t code;
  };
  // As in the first pass, !LOGI has to come before !LOG.
  static constexpr Bt kScan[] = {{"!LOGI", backtrans::kLogit}, {"!SQ", backtrans::kSquareRoot},
                                 {"!LOG", backtrans::kLog},    {"!LN", backtrans::kLog},
                                 {"!INV", backtrans::kInverse}, {"!COM", backtrans::kComplementaryLogLog},
                                 {"!PRO", backtrans::kProbit}};
  for (const Bt& b : kScan) {
    if (!word_is(p, b.prefix)) continue;
    if (s.transform() <= 1) {
      s.transform() = word_flag(p, b.code);
      return Flow::go;
    }
    if (s.transform() == b.code) {
      // Called only to blank the word and its number; the value is dropped because the code is
      // already in force.
      word_flag(p, b.code);
      return Flow::go;
    }
    // A different back-transformation from the one in force is not accepted and goes on to the
    // message for unrecognised qualifiers.
    break;
  }
  pvs(" Unrecognised QUALIFIER " + std::string(line().sub(p, p + 10)) + " AT CHARACTER " + ffmt::I(p, 3) +
      " of PREDICT statement");
  // A lone exclamation mark is blanked and the scan goes on; any other unknown qualifier ends the
  // statement.
  if (p < kLine && line()[p + 1] == ' ') {
    line()[p] = ' ';
    return Flow::go;
  }
  return Flow::skip;
}

// The end of the statement: table order, debug dump, table size.
Flow StatementParse::complete() {
  Statement s = st();
  const int32_t nf = workin::nfinmd;
  // 1. Table order.
  if (zero_class > 0 && zero_class < nclass) {
    // The class whose base record has ADDR 0 goes to the last table position and the others close
    // up: with zero_class = 1, the order 4 2 5 becomes 2 5 4.
    const int32_t k = rec(zero_class).SORT();
    for (int32_t j = zero_class; j < nclass; ++j) rec(j).SORT() = rec(j + 1).SORT();
    rec(nclass).SORT() = k;
  }
  std::vector<bool> used(static_cast<size_t>(nf) + 1, false);
  for (int32_t j = 1; j <= nf; ++j)
    if (rec(j).SORT() >= 1 && rec(j).SORT() <= nf) used[static_cast<size_t>(rec(j).SORT())] = true;
  // Positions without a classify factor get the unused records in rising order. With five records
  // and 4 2 0 0 0 the result is 4 2 1 3 5, so each record has one place.
  int32_t next = 1;
  for (int32_t j = 1; j <= nf; ++j) {
    if (rec(j).SORT() != 0) continue;
    while (next <= nf && used[static_cast<size_t>(next)]) ++next;
    if (next > nf) break;
    rec(j).SORT() = next;
    used[static_cast<size_t>(next)] = true;
  }
  // 2. Debug dump.
  if (debug_on()) {
    static constexpr std::string_view kLabels[16] = {"  SORT", " ALIAS", " -ITRP", "  PARL", "  FITM", "SEDVPV",
                                                     "  PLOT", "  -TAB", "  NEST", "  -AVE", "  TRAN", "  -REF",
                                                     "  RULE", "   IGN", "      ", "  BASE"};
    std::string l = " Predict line" + ffmt::I(n, 3);
    for (int32_t k = 1; k <= 16; ++k) l += std::string(kLabels[k - 1]) + ffmt::I(s.field(k), 4);
    units::write_line(workin::dvmdlu, l);
    units::write_line(workin::dvmdlu, " ADDR Label        FACT ADDR LEVS AWTS .... .... PARL SORT");
    for (int32_t k = 1; k <= nf; ++k) {
      FactorRecord b = base_record(k);
      if (b.FACT() <= 0) continue;
      std::string r = ffmt::I(b.ADDR(), 5) + ffmt::A(alphacommon::factor(b.FACT()).view(), 12);
      for (int32_t w = 1; w <= kFactorWords; ++w) r += ffmt::I(rec(k).field(w), 5);
      units::write_line(workin::dvmdlu, r);
    }
  }
  // 3. Table size, as a 64-bit product held at the int32 ceiling.
  constexpr int64_t kCeiling = std::numeric_limits<int32_t>::max();
  int64_t size = 1;
  int32_t parallel_count = 0;
  for (int32_t k = 1; k <= nf; ++k) {
    FactorRecord r = rec(k);
    if (r.FACT() == 0 || r.LEVS() == 0) continue;
    int64_t c = r.LEVS();
    FactorRecord b = base_record(k);
    // Such a factor's list holds one value per level for each prediction, so the count is divided
    // by the levels: a 3 x 3 marker matrix has 9 values but adds 3 rows.
    if (b.ADDR() > 0 && b.FACT() >= 1 && facode::nlev(b.FACT()) > 0) c /= facode::nlev(b.FACT());
    // Parallel factors step together, so only the first multiplies the size. Two parallel factors
    // of 4 values and a third factor of 3 give 12, not 48. A differing length draws a notice and
    // the first count stands.
    if (r.PARL() != 0) {
      if (parallel_count == 0) {
        parallel_count = static_cast<int32_t>(c);
      } else {
        if (c != parallel_count) {
          const std::string l1 = " Notice: Predict levels for " + entry_name(r.FACT()) + " with" +
                                 ffmt::I(c, 4) + " values";
          const std::string l2 = std::string(10, ' ') + "differs in length from other !PARALLEL terms (" +
                                 ffmt::I(parallel_count, 4) + ").";
          for (int u : {units::kScreen, units::kListing, workin::dvmdlu}) {
            units::write_line(u, l1);
            units::write_line(u, l2);
          }
        }
        continue;
      }
    }
    // Holding the product at the ceiling after each factor keeps the next one in range, as two
    // int32 maxima multiplied still fit in 64 bits. An empty count is taken as 1 so that it cannot
    // make the size zero.
    size = std::min(kCeiling, size * std::max<int64_t>(c, 1));
  }
  s.tablesize() = static_cast<int32_t>(size);
  // 4. Large tables.
  if (present == 0 && Statement(1).assoc() == 0) {
    if (size >= 1 && size <= kQuietTableSize) {
      // The sum includes this statement, whose size must therefore be stored beforehand. At the
      // limit the statement is skipped even though its own table is small.
      int64_t all = 0;
      for (int32_t j = 1; j <= n; ++j) all += Statement(j).tablesize();
      if (all >= kAllTablesLimit) return Flow::skip;
    } else {
      const std::string lines[] = {"",
                                   " ** Warning: Predict table size of" + ffmt::I(size, 10) + " appears excessively large.",
                                   std::string(10, ' ') + "If correct, it may take a long time and if it fails,",
                                   std::string(15, ' ') + "predict sections of the table in separate runs"};
      for (int u : {units::kScreen, workin::pvslu, workin::dvmdlu})
        for (const std::string& l : lines) units::write_line(u, l);
      if (size > kMaxTableSize) {
        const std::string l =
            std::string(10, ' ') + "This predict is being ignored since it requests more than 100 000 values";
        units::write_line(units::kScreen, l);
        pvs(l);
        return Flow::skip;
      }
    }
  }
  // The association's outer factor may not be a !PRESENT factor.
  if (present > 0 && s.assoc() > 0) {
    // The hundreds of the association code hold the outer factor's record number: 302 gives record
    // 3.
    const int32_t k = s.assoc() / 100;
    if (k >= 1 && k <= nf && rec(k).AWTS() < 0) {
      pvs(" !ASSOCIATE qualifier outer factor may not also be specified in !PRESENT.");
      return Flow::s2;
    }
  }
  // 5. A power back-transformation in force.
  if (workdp::powerexp != kv::kMissing) s.transform() = backtrans::kPower;
  // 6. Names the statement added to the factor table.
  if (remove_added_entries()) return Flow::skip;
  return Flow::end;
}

}  // namespace detail

using detail::Flow;
using detail::line;
using detail::pvs;

// Returns 0 when the statement is accepted and also when it is refused at admission; 1 when the
// line is not a PREDICT statement or has been skipped.
int32_t zkvprs(const PredictArgs& a) {
  namespace units = kv::units;
  namespace ffmt = kv::ffmt;
  // 1 - 3. Entry checks.
  if (facode::debug) units::write_line(workin::dvmdlu, std::string(line().sub(1, 80)));
  // Saved before the line is converted and its words blanked, so that the skip message can show
  // the statement as it was written.
  workch::errtxt = line().sub(1, 80);
  if (!detail::predict_keyword(line().sub(1, 4))) {
    workin::ifault = 0;
    units::write_line(units::kListing, " Skipping: " + std::string(line().sub(1, 60)));
    units::write_line(units::kListing, std::string(10, ' ') + "Expected a PREDICT statement");
    return 1;
  }
  facode::actuallineln = std::clamp(facode::actuallineln, 1, detail::kLine);
  upcase(line(), detail::kLine);
  // 4. The first statement of the job.
  if (workin::npred == 0 && workin::nfinmd == 0) {
    detail::open_pvs();
    detail::pvs_heading();
    start_request();
    build_base_block(a.membership);
  }
  // 5. Admission.
  detail::StatementParse sp{a};
  // Both admission tests come before the count, so a refused statement takes no number and no
  // records.
  if (workin::npred >= kMaxStatements || !records_fit(workin::npred, workin::nfinmd)) {
    sp.refusal("TOO MANY");
    return 0;
  }
  if (workin::lpvals > kRealPoolAdmit) {
    sp.refusal("OUT OF SPACE");
    return 0;
  }
  // 6. Counting.
  const int32_t n = ++workin::npred;
  sp.n = n;
  // The baseline for remove_added_entries; it must be taken before the scan can add names.
  sp.nfact0 = facode::nfact;
  if (aixml::xmlout) aixml::xmla(fmt::format("Predict_{:02d}", n), line().trimmed());
  Statement st(n);
  st.start();
  for (int32_t k = 1; k <= workin::nfinmd; ++k)
    for (int32_t w = 1; w <= 7; ++w) block_record(n, k).field(w) = 0;
  for (int32_t w = 1; w <= kPlotWords; ++w) plot_option(n, w) = 0;
  // First pass, then the scan from the first blank.
  detail::first_pass(sp);
  // The first blank ends the PREDICT keyword, so the scan starts behind it.
  sp.p = line().next_blank(1);
  Flow f = Flow::go;
  while (f == Flow::go) {
    const int32_t p = sp.p;
    if (p > detail::kLine || line().blank_between(p, detail::kLine)) {
      f = sp.complete();
      break;
    }
    if (line()[p] == ' ') {
      ++sp.p;
      continue;
    }
    if (detail::trailing_comma(p)) {
      line()[p] = ' ';
      if (!detail::continuation()) {
        f = Flow::s2;
        break;
      }
      // A continuation line has no keyword, so the scan begins at its first column.
      sp.p = 1;
      continue;
    }
    f = line()[p] == '!' ? sp.qualifier() : sp.classify_term();
  }
  // Only Flow::end returns from here. The other outcomes drop through to the skip, where
  // Flow::skip adds no notice because its cause was dealt with at the point of failure.
  switch (f) {
    case Flow::end:
      return 0;
    case Flow::s1: {
      const int32_t from = std::clamp(sp.item, 1, detail::kLine);
      const int32_t to = std::min(sp.p + 10, detail::kLine);
      const std::string l2 = std::string(9, ' ') + "vector space exhausted at '" + std::string(line().sub(from, to)) + "'";
      // When the .pvs notes already go to the listing, this test keeps the notice from appearing
      // there twice.
      if (workin::pvslu != units::kListing) {
        pvs(" Notice: Invalid argument, unrecognised qualifier or");
        pvs(l2);
      }
      units::write_line(units::kListing, " Notice: Invalid argument, unrecognised qualifier or");
      units::write_line(units::kListing, l2);
      workin::ifault = kv::kPredictInvalid;
      break;
    }
    case Flow::s2:
      pvs(" Notice: Unexpected END of PREDICT line at position " + ffmt::I(sp.p, 4));
      break;
    default:
      break;
  }
  // The skip.
  st.skip();
  // This line shows what was left unread, since accepted words have been blanked; the next one
  // shows the saved original text.
  pvs(" Warning: Skipping " + std::string(line().trimmed()) + " ...");
  pvs(std::string(10, ' ') + std::string(workch::errtxt.trimmed()));
  return 1;
}

}  // namespace kv::predict
