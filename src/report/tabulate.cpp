// aitabl; see tabulate.h.  Reads alphacommon::line (and blanks what it
// reads), the factor table, reord::fllkey, facode::trbase, workin::mrow,
// workin::kzbkey, workin::tabform, workin::txtform; writes .tab, the
// listing, the screen log and the message store; sets workin::tablu.
#include "report/tabulate.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "datain/recordstore.h"
#include "design/designrows.h"
#include "foundation/blocks/alphacommon.h"
#include "foundation/blocks/facode.h"
#include "foundation/blocks/reord.h"
#include "foundation/blocks/workdp.h"
#include "foundation/blocks/workin.h"
#include "foundation/ffmt.h"
#include "foundation/kvconst.h"
#include "foundation/messages.h"
#include "foundation/records.h"
#include "foundation/text.h"
#include "foundation/units.h"
#include "jobparse/pickds.h"
#include "jobparse/readers.h"
#include "pedigree/identifiers.h"
#include "report/vctable.h"
#include "setup/steps.h"

namespace f = kv::ffmt;
namespace u = kv::units;

namespace aitabl_detail {

void spsmerge(CellList& list) {
  auto& c = list.cells;
  const auto mid = c.begin() + static_cast<std::ptrdiff_t>(list.prefix);
  // No merge when the tail starts above the prefix's end.
  if (list.prefix > 0 && mid != c.end() && mid->first < (mid - 1)->first) std::inplace_merge(c.begin(), mid, c.end());
  list.prefix = c.size();
}

int32_t CellList::find_or_add(int64_t code, bool& fresh) {
  fresh = false;
  const auto mid = cells.begin() + static_cast<std::ptrdiff_t>(prefix);
  const auto it = std::lower_bound(cells.begin(), mid, code, [](const auto& e, int64_t v) { return e.first < v; });
  if (it != mid && it->first == code) return it->second;
  for (auto t = mid; t != cells.end(); ++t)
    if (t->first == code) return t->second;
  // A new cell: appended and moved back through the tail.
  fresh = true;
  const auto slot = static_cast<int32_t>(cells.size() + 1);
  cells.emplace_back(code, slot);
  for (size_t k = cells.size() - 1; k > prefix && cells[k - 1].first > cells[k].first; --k)
    std::swap(cells[k - 1], cells[k]);
  if (cells.size() - prefix == 9) spsmerge(*this);
  return slot;
}

}  // namespace aitabl_detail

namespace {

using aitabl_detail::CellList;

kv::JobLine& line() { return alphacommon::line; }

// Five accumulators per (cell, column).
struct Acc {
  double swy = 0.0, sw = 0.0, swyy = 0.0, lo = 1e20, hi = -1e20;
};

struct Statement {
  int32_t filter = 0, dec = 0, sel = 0;
  bool sum = false, count = false, sd = false, range = false;
  int32_t pr = 0, wt = 0;
  std::vector<std::string> warnings;  // the statement's own Warnings, kept when it is skipped
  std::vector<int32_t> resp, fac;
  std::vector<int64_t> stride;
  int64_t T = 1;
};

int32_t kind(int32_t f) { return facode::inter(1, f); }

std::string name(int32_t f) { return std::string(alphacommon::factor(f).trimmed()); }

// Places text in the line from 1-based column c (within width columns).
void put(std::string& l, int64_t c, std::string_view text) {
  if (c < 1) return;
  const auto at = static_cast<size_t>(c - 1);
  if (at + text.size() > l.size()) l.resize(at + text.size(), ' ');
  l.replace(at, text.size(), text);
}

std::string head(size_t n) {
  const std::string_view v = line().view();
  return std::string(kv::rtrim(v.substr(0, std::min(n, v.size()))));
}

// The error of a statement that cannot be read.
void statement_error(int32_t ny, int32_t nf) {
  u::write_line(u::kListing, "");
  u::write_line(u::kListing, " Notice: " + head(70));
  u::write_line(u::kListing, f::X(9) + " has an invalid variable, wrong syntax, too many factors or is too large.");
  u::write_line(u::kListing, "  Usage:  TABULATE Y-list ~ Factor-list [!STATS !SUM !FILTER c !SELECT v !WT v]" +
                                 f::I(ny, 4) + f::I(nf, 4));
  u::write_line(workin::dvmdlu, " Faulty TABULATE: " + head(80) + " ignored");
}

bool blank_from(int32_t pos, int32_t end) {
  for (int32_t i = std::max(pos, 1); i <= std::min(end, kv::JobLine::size()); ++i)
    if (line()[i] != ' ') return false;
  return true;
}

// Reads the qualifiers and the two lists; false after the error report.
bool parse(Statement& s, const TabulateArgs& a) {
  upcase(line(), kv::kJobLineLength);
  s.filter = aioptions::option("!FIL!FIL", 4, 0);
  s.dec = aioptions::option("!DEC!DEC", 4, 2);
  aioptions::OptionArgs level_args;
  if (s.filter >= 1) level_args.factor = s.filter;
  if (a.labels != nullptr) {
    level_args.intlabels = a.labels->intlabels;
    level_args.txtlabels = levlabels::TextLabels(a.labels->alpha.data(), a.labels->alpha.size());
  }
  s.sel = aioptions::option("!SEL!SEL", 4, 0, level_args);
  const int32_t cou = aioptions::option("!COU!COU", 4, 1);
  s.sum = aioptions::option("!SUM!SUM", 4, 1) == 1;
  const int32_t st = aioptions::option("!ST!ST", 3, 1);
  const int32_t sd = aioptions::option("!S!S", 2, 1);
  const int32_t rg = aioptions::option("!R!R", 2, 2);
  s.wt = aioptions::option("!WT!WT", 3, 0);
  s.pr = aioptions::option("!PR!PR", 3, 1);
  s.count = st == 1 || cou > 0;
  s.sd = st == 1 || sd > 0;
  s.range = st == 1 || rg > 0;

  // An unrecognised qualifier.
  int32_t pos = line().next_blank(1);
  const std::string_view text = line().view();
  if (const size_t bang = text.find('!', static_cast<size_t>(pos - 1)); bang != std::string_view::npos) {
    const auto i = static_cast<int32_t>(bang) + 1 - pos + 1;
    u::write_line(u::kListing, "");
    u::write_line(u::kListing, " Warning: TABULATE ignored because of unrecognised  qualifier");
    u::write_line(u::kListing, " " + head(static_cast<size_t>(i + 10)));
    return false;
  }
  const int32_t tilde = line().index("~");
  if (tilde == 0) {
    statement_error(0, 0);
    return false;
  }
  // Responses: data fields, factors included.
  for (;;) {
    int32_t code = 0;
    const int32_t r = kv::seam::pickds(code, pos, pickds_mode::kLookup);
    s.resp.push_back(code);
    if (r != 0 || code < 1 || code > facode::nfact || facode::nlev(code) != 1) {
      statement_error(static_cast<int32_t>(s.resp.size()), 0);
      return false;
    }
    ++pos;
    if (blank_from(pos, tilde - 1)) break;
  }
  // Factors.
  pos = tilde + 1;
  bool several = false;
  for (;;) {
    int32_t code = 0;
    const int32_t r = kv::seam::pickds(code, pos, pickds_mode::kLookup);
    s.fac.push_back(code);
    const auto nf = static_cast<int32_t>(s.fac.size());
    const auto ny = static_cast<int32_t>(s.resp.size());
    if (r != 0 || code < 1 || code > facode::nfact) {
      statement_error(ny, nf);
      return false;
    }
    ++pos;
    if (facode::nlev(code) == 1 && facode::flevel(code) == 1) {
      s.warnings.push_back("Covariate " + name(code) + " is excluded from " + head(40));
      zkverror(s.warnings.back(), errlev::kWarning);
      s.fac.pop_back();
      if (!blank_from(pos, pos + 10)) continue;
      if (!several) {
        statement_error(ny, nf);
        return false;
      }
      break;
    }
    if (facode::flevel(code) <= 1) {
      s.warnings.push_back(name(code) + " is not in TABULATE factor");
      zkverror(s.warnings.back(), errlev::kWarning);
      statement_error(ny, nf);
      return false;
    }
    // Basis-function terms are refused; the cell count has a 64-bit limit.
    const int64_t levels = facode::flevel(code);
    if (kind(code) == -7 || s.T > std::numeric_limits<int64_t>::max() / levels) {
      statement_error(ny, nf);
      return false;
    }
    s.T *= levels;
    several = true;
    if (blank_from(pos, kv::JobLine::size())) break;
    if (nf >= 6) {
      statement_error(ny, nf + 1);
      return false;
    }
  }
  // Strides: the last factor varies fastest.
  int64_t rest = s.T;
  for (int32_t f : s.fac) {
    rest /= facode::flevel(f);
    s.stride.push_back(rest);
  }
  return true;
}

// The level of factor f for a record value; 0 when the record is left out.
int32_t level_of(int32_t f, double v, const TabulateArgs& a) {
  if (v == kv::kMissing) return 0;
  int32_t lv = static_cast<int32_t>(v);
  switch (kind(f)) {
    case -33: {
      if (lv < 1) return 0;
      const int32_t m = facode::inter(2, f);
      if (m >= 1 && 3 * m <= workin::kzbkey.size() && lv <= workin::kzbkey(3 * m))
        lv = a.imaps(workin::kzbkey(3 * m - 2) + lv);
      break;
    }
    case -27:
      lv = subsetfac(v, a.maps.sub(facode::inter(2, f)), facode::inter(4, f));
      break;
    case -37:
      lv = groupfac(v, a.maps.sub(facode::inter(2, f)), facode::inter(4, f));
      break;
    default:
      break;
  }
  return lv >= 1 && lv <= facode::flevel(f) ? lv : 0;
}

// The 20-column label of level lv of factor f.
std::string label_of(int32_t f, int32_t lv, const TabulateArgs& a) {
  const int32_t col = facode::inter(3, f) + 1;
  const int32_t L = col >= 1 ? facode::trbase(col) : 0;
  int32_t level = lv;
  if (L >= 1 && L <= reord::nfll && a.labels != nullptr) {
    const kv::ListKey key(reord::fllkey, L);
    if (key.sort() > 1) level = levord(a.labels->intlabels, key.sort() + level);
  }
  if (kind(f) == -33) {
    // The data level that maps to lv.
    const int32_t m = facode::inter(2, f);
    if (m >= 1 && 3 * m <= workin::kzbkey.size())
      for (int32_t k = 1; k <= workin::kzbkey(3 * m); ++k)
        if (a.imaps(workin::kzbkey(3 * m - 2) + k) == lv) {
          level = k;
          break;
        }
  } else if (kind(f) == -27) {
    level = nint(a.maps(facode::inter(2, f) + lv - 1));
  }
  const std::string numbered = f::I(level, 12) + f::X(8);
  if (a.labels == nullptr) return numbered;
  const LabelTables& t = *a.labels;
  if (L >= 1 && L <= reord::nfll) {
    const int64_t base = kv::ListKey(reord::fllkey, L).first();
    if (base > t.maxfll) return f::I(t.intlabels(base + level), 12) + f::X(8);
    if (base >= 0) {
      std::string s(slot_text(t, base + level));
      s.resize(20, ' ');
      if (s.rfind("NA ", 0) == 0 || s.rfind("NA1NA ", 0) == 0) s = "Level_" + f::I0(lv);
      s.resize(20, ' ');
      return s;
    }
  }
  if (L == -1) {
    int32_t len = 0;
    std::string s = aipstr(t.identities, len, level, t.idcoding);
    s = std::string(kv::trim(std::string_view(s).substr(0, static_cast<size_t>(std::max(len, 0)))));
    s.resize(20, ' ');
    return s;
  }
  return numbered;
}

void open_tab(Separator& sep) {
  workin::tablu = u::kTab;
  if (workin::tabform == 0 && workin::txtform > 0) workin::tabform = workin::txtform;
  if (!opentxtcsv(u::kTab, job_base(), "tab", workin::tabform, sep, "ASIS")) return;
  u::write_line(u::kTab, " " + f::A(alphacommon::title.view(), 50) + " " + f::A(alphacommon::dtetme.view(), 20));
}

// The separator of the open .tab, kept between the statements of a job.
Separator& tab_separator() {
  static Separator sep;
  return sep;
}

}  // namespace

void aitabl(const TabulateArgs& a) {
  Separator& sep = tab_separator();
  if (workin::tablu != u::kTab) open_tab(sep);
  const bool packed = workin::tabform > 0;

  // A statement that cannot be read is skipped with its own report; what
  // the term reader stored about it would fail the set-up's error count.
  const MessageStoreCopy before = zkvsave();
  Statement s;
  if (!parse(s, a)) {
    zkvrestore(before);
    for (const std::string& w : s.warnings) zkverror(w, errlev::kWarning);
    return;
  }
  const auto ny = static_cast<int32_t>(s.resp.size());
  const auto nf = static_cast<int32_t>(s.fac.size());
  const int32_t ncol = ny + (s.sum ? 1 : 0);
  const int64_t mrow = std::max(workin::mrow, 0);

  // Storage: every cell, or only the occupied ones.
  const bool dense = s.T <= mrow / std::max(ncol, 1);
  if (!dense && mrow * ncol > a.free / 8) {
    u::write_line(u::kListing, "");
    u::write_line(u::kListing, " Warning: TABULATE ignored because requested table");
    const int64_t cells = s.T > std::numeric_limits<int64_t>::max() / ncol ? -1 : s.T * ncol;
    u::write_line(u::kListing, f::X(10) + "of" + f::I(cells, 9) + " cells is TOO big. Increase workspace!");
    return;
  }
  std::vector<Acc> acc;
  CellList list;
  if (dense) acc.assign(static_cast<size_t>(s.T * ncol), Acc{});

  // Accumulation.
  std::vector<double> rec(static_cast<size_t>(std::max(reord::lbin, 0)) + 1, 0.0);
  auto value = [&](int32_t f) {
    const int32_t c = facode::inter(3, f) + 1;
    return c >= 0 && c < static_cast<int32_t>(rec.size()) ? rec[static_cast<size_t>(c)] : kv::kMissing;
  };
  for (int64_t r = 1; r <= mrow; ++r) {
    rec[0] = 1.0;
    a.fetch(static_cast<int32_t>(r), kv::RealView(rec.data() + 1, static_cast<int64_t>(rec.size()) - 1));
    if (s.filter >= 1) {
      const double v = s.filter < static_cast<int32_t>(rec.size()) ? rec[static_cast<size_t>(s.filter)] : kv::kMissing;
      if (static_cast<int64_t>(v) != s.sel) continue;
    }
    const double w = s.wt >= 1 ? value(s.wt) : rec[0];
    if (w == 0.0) continue;
    int64_t code = 0;
    bool out = false;
    for (int32_t j = 0; j < nf && !out; ++j) {
      const int32_t f = s.fac[static_cast<size_t>(j)];
      const int32_t lv = level_of(f, value(f), a);
      if (lv == 0) out = true;
      else code += (lv - 1) * s.stride[static_cast<size_t>(j)];
    }
    if (out) continue;
    int64_t slot = code;
    if (!dense) {
      bool fresh = false;
      slot = list.find_or_add(code, fresh) - 1;
      if (fresh) acc.resize(acc.size() + static_cast<size_t>(ncol), Acc{});
    }
    Acc* cell = &acc[static_cast<size_t>(slot * ncol)];
    double total = 0.0;
    int32_t present = 0;
    for (int32_t i = 0; i < ny; ++i) {
      const double y = value(s.resp[static_cast<size_t>(i)]);
      if (y == kv::kMissing) continue;
      Acc& c = cell[i];
      c.swy += w * y;
      c.sw += w;
      c.swyy += w * y * y;
      c.lo = std::min(c.lo, y);
      c.hi = std::max(c.hi, y);
      total += y;
      ++present;
    }
    if (s.sum) {
      cell[ny].swy += w * total;
      cell[ny].sw += w * present;
    }
  }
  if (!dense) aitabl_detail::spsmerge(list);

  // The cells in ascending code, with their accumulator slots.
  std::vector<std::pair<int64_t, int64_t>> cells;
  if (dense) {
    for (int64_t c = 0; c < s.T; ++c) cells.emplace_back(c, c);
  } else {
    for (const auto& [code, slot] : list.cells) cells.emplace_back(code, slot - 1);
  }

  const int32_t S = s.sd ? 1 : 0, R = s.range ? 2 : 0, C = s.count ? 1 : 0;
  const int64_t L = 20 * int64_t{nf} + 11 * S + 11 * R + 6 * C + 12;
  const bool wide = workin::mrow > 99999;
  for (int32_t i = 0; i < ny; ++i) {
    // Heading.
    u::write_line(u::kTab, "");
    u::write_line(u::kTab, f::X(20) + "Simple tabulation of " + std::string(alphacommon::factor(s.resp[static_cast<size_t>(i)]).view()));
    u::write_line(u::kTab, "");
    std::string h(static_cast<size_t>(L + 12), ' ');
    for (int32_t j = 0; j < nf; ++j)
      put(h, 20 * j + 1, alphacommon::factor(s.fac[static_cast<size_t>(j)]).view().substr(0, 18));
    put(h, 20 * nf, "        Mean  StandDevn");
    put(h, 20 * nf + 11 * S + 12, "    Minimum    Maximum");
    put(h, 20 * nf + 11 * S + 11 * R + 12, " Count");
    put(h, L, std::string(12, ' '));
    if (packed) {
      h.resize(static_cast<size_t>(L + 10), ' ');
      gpack(h, static_cast<int32_t>(L + 10), sep);
    } else {
      h.resize(static_cast<size_t>(L));
    }
    u::write_line(u::kTab, " " + std::string(kv::rtrim(h)));

    // Statistics and the decimals.
    double top = -1e10, bottom = 1e10;
    for (const auto& [code, slot] : cells) {
      const Acc& c = acc[static_cast<size_t>(slot * ncol + i)];
      if (!(c.sw > 0.0)) continue;
      const double mean = c.swy / c.sw;
      top = std::max(top, mean);
      bottom = std::min(bottom, mean);
    }
    double r = static_cast<double>(0.1f) * (top - bottom);
    if (r == 0.0 || std::fabs(top) / r > 10000) r = static_cast<double>(0.01f) * std::fabs(top);
    int32_t d = 0;
    if (r < static_cast<double>(0.01f) || s.dec >= 7) {
      d = 7;
      s.dec = 0;
    } else if (r < static_cast<double>(1.01f)) {
      d = 4;
    } else if (r < 121) {
      d = 2;
    }
    if (s.dec >= 1 && s.dec <= 6) d = s.dec;

    // The cells.
    for (const auto& [code, slot] : cells) {
      const Acc& c = acc[static_cast<size_t>(slot * ncol + i)];
      const double W = c.sw;
      if (W < 1.0 - s.pr) continue;
      std::vector<std::string> fields;
      std::string l;
      int64_t rem = code;
      for (int32_t j = 0; j < nf; ++j) {
        const int64_t st = s.stride[static_cast<size_t>(j)];
        const auto lv = static_cast<int32_t>(rem / st + 1);
        rem %= st;
        const std::string lab = label_of(s.fac[static_cast<size_t>(j)], lv, a);
        l += lab;
        fields.emplace_back(kv::trim(lab));
      }
      if (W > 0.0) {
        const double mean = c.swy / W;
        std::vector<std::string> items{f::F(mean, 11, d)};
        if (S) {
          const double ss = c.swyy - mean * mean * W;
          // A sum of weights of 1 or less leaves no degrees of freedom.
          if (ss > static_cast<double>(1e-9f)) items.push_back(W > 1.0 ? f::F(std::sqrt(ss / (W - 1.0)), 11, d) : f::A("NA", 11));
          else items.push_back(f::F(ss, 11, d));
        }
        if (R) {
          items.push_back(f::F(c.lo, 11, d));
          items.push_back(f::F(c.hi, 11, d));
        }
        if (C) items.push_back(f::I(nint(W), wide ? 9 : 6));
        for (const std::string& it : items) {
          l += it;
          fields.emplace_back(kv::trim(it));
        }
      }
      if (packed) u::write_line(u::kTab, " " + separated_line(fields, sep));
      else u::write_line(u::kTab, " " + std::string(kv::rtrim(l)));
    }
  }
}

void aitabl_setup(kv::setup::Args& a, int64_t work, int64_t h) {
  const LabelTables labels = job_label_tables(a.labels, a.xik, a.xk, a.xi);
  TabulateArgs t;
  t.fetch = [&a](int32_t r, kv::RealView buf) { rstore(a.x, a.xi, buf.sub(1, reord::lbin), -r); };
  t.maps = a.xk;
  t.imaps = a.xik;
  t.labels = &labels;
  // The free words up to the top of the work area.
  t.free = std::max<int64_t>(0, work + 2 * h - 1 - workdp::lxbase);
  aitabl(t);
}
