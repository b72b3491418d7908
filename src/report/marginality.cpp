// Conditional Wald tests and the marginality pattern; see marginality.h.
// Reads facode::inter, facode::nlev and facode::flevel (the term tables).
#include "report/marginality.h"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "foundation/blocks/alphacommon.h"
#include "foundation/blocks/facode.h"
#include "foundation/ffmt.h"
#include "foundation/kvconst.h"
#include "foundation/messages.h"
#include "foundation/text.h"
#include "foundation/units.h"
#include "report/wald.h"

namespace kv::wald {
namespace {

namespace units = kv::units;
using kv::ffmt::A;
using kv::ffmt::I;

// The pattern cell (u, t) of a g x g table by columns.
struct Pattern {
  // Rows and columns count from 1 and are stored by columns, so with g = 4 the cell (2, 3) is
  // element 2 * 4 + 2 - 1 = 9. The vector is held by reference, so the cells follow any later
  // assignment or swap of its contents.
  std::vector<int32_t>& v;
  int32_t g;
  int32_t& operator()(int32_t u, int32_t t) { return v[size_t(int64_t{t - 1} * g + u - 1)]; }
};

std::string trimmed(const std::string& s) { return std::string(kv::rtrim(s)); }

// The shared preamble of both !FOWN refusals; the caller follows it with the two warning lines
// naming the terms to move.
void fown_notices() {
  zkverror("An FOWN test is not calculated if any term in the test model,", errlev::kNotice);
  zkverror("tested or background, would have changed NUMdf.", errlev::kNotice);
  zkverror("The usual conditional tests are performed instead.", errlev::kNotice);
}

void legend(int32_t unit) {
  units::write_line(unit, " F-inc tests the additional variation explained when the term (*)");
  units::write_line(unit, std::string(7, ' ') + "is added to a model consisting of the I terms.");
  units::write_line(unit, " F-con tests the additional variation explained when the term (*)");
  units::write_line(unit, std::string(7, ' ') + "is added to a model consisting of the I and C/c terms.");
  units::write_line(unit, std::string(7, ' ') + "The . terms are ignored for both F-inc and F-con tests.");
}

void fown_note(int32_t unit) {
  units::write_line(unit, "");
  units::write_line(unit, " High Model codes (OP...) indicate F-con tests that were explicitly");
  units::write_line(unit, std::string(7, ' ') + "defined with !FOWN statements.");
}

}  // namespace

// Positions count from 1: k = 65 is bit 0 of word 1. The words grow on demand, so two sets may
// have different lengths, and the comparisons must read a missing word as 0.
void FactorSet::set(size_t k) {
  const size_t w = (k - 1) / 64;
  if (w_.size() <= w) w_.resize(w + 1, 0);
  w_[w] |= uint64_t{1} << ((k - 1) % 64);
}

// A position past the stored words is simply not in the set.
bool FactorSet::test(size_t k) const {
  const size_t w = (k - 1) / 64;
  return w < w_.size() && ((w_[w] >> ((k - 1) % 64)) & 1u) != 0;
}

bool FactorSet::empty() const {
  return std::all_of(w_.begin(), w_.end(), [](uint64_t x) { return x == 0; });
}

// Compares over the longer of the two, so trailing zero words make no difference.
bool FactorSet::operator==(const FactorSet& o) const {
  const size_t n = std::max(w_.size(), o.w_.size());
  for (size_t i = 0; i < n; ++i)
    if ((i < w_.size() ? w_[i] : 0) != (i < o.w_.size() ? o.w_[i] : 0)) return false;
  return true;
}

// Subset test, equality included. An empty set is within every set, so callers that need a strict
// subset also test for inequality.
bool FactorSet::within(const FactorSet& o) const {
  for (size_t i = 0; i < w_.size(); ++i)
    if ((w_[i] & ~(i < o.w_.size() ? o.w_[i] : 0)) != 0) return false;
  return true;
}

// Gives a factor identity a position shared by all terms. The s.test(k) check makes a repeat
// within one term take a further position: with A listed once at 1, a term holding A twice gets
// {1, 2}, while a term holding it once gets {1} and so counts as within it.
void FactorList::addbcd(FactorSet& s, int32_t identity) {
  for (size_t k = 1; k <= ids_.size(); ++k)
    if (ids_[k - 1] == identity && !s.test(k)) {
      s.set(k);
      return;
    }
  ids_.push_back(identity);
  s.set(ids_.size());
}

// Walks each term's operand tree without recursion and collects its factors. One FactorList serves
// all terms, since the sets are comparable only when a position means the same factor in each of
// them.
std::vector<FactorSet> factor_sets(int32_t nt, kv::IntView word) {
  std::vector<FactorSet> sets(size_t(std::max(nt, 0)));
  FactorList list;
  for (int32_t t = 1; t <= nt; ++t) {
    FactorSet s;
    std::vector<int32_t> stack;
    int32_t node = word(t);
    bool empty = false;
    // Guards against a cycle in damaged tables: no walk visits more nodes
    // than the tables hold.
    for (int32_t steps = 0; node >= 1 && node <= kv::kMaxFactors && steps < 4 * kv::kMaxFactors; ++steps) {
      bool leaf = true;
      if (facode::nlev(node) == 0) {
        // An operator: follow the first operand, keep the second.
        const int32_t second = facode::inter(2, node), first = facode::inter(1, node);
        // A term with an operand that cannot be followed keeps an empty set, even if some factors
        // were already found.
        if (second <= 0) {
          empty = true;
          break;
        }
        // The second operand waits on the stack while the first is followed down to its leaf; last
        // in, first out finishes the inner operators before the outer ones.
        stack.push_back(second);
        if (first >= 1) {
          node = first;
          leaf = false;
        } else if (first == -8) {
          // This operand code is a leaf in its own right, entered under identity 0.
          list.addbcd(s, 0);
        } else {
          empty = true;
          break;
        }
      } else if (facode::nlev(node) > 0 && facode::flevel(node) > 1) {
        // A factor.  A covariate (a field of one level: one equation)
        // partitions nothing, so no term is marginal to another through it.
        list.addbcd(s, facode::inter(3, node) + 1);
      }
      if (!leaf) continue;
      if (stack.empty()) break;
      node = stack.back();
      stack.pop_back();
    }
    if (!empty) sets[size_t(t - 1)] = s;
  }
  return sets;
}

// Each test works on a scratch copy of a.mat: the terms to leave out are passed to zkvkdr, then
// aotss gives the tested term's value. The !FOWN tests run first and recode their terms, which
// keeps them out of the level loop. On entry a.T holds numerator df, on exit the pattern, so every
// df comparison must come before step 8.
void zkvfcon(FconArgs& a) {
  // The dense terms considered: the last with a numerator df whose
  // equations stay within the dense part.
  int32_t n = 0;
  {
    // The count starts at 1, before any term is added. A term without numerator df whose first
    // operand is -12 has its equations taken off again.
    int64_t count = 1;
    for (int32_t t = 1; t <= a.nfactp; ++t) {
      const int32_t node = a.word(t);
      count += facode::flevel(node);
      if (a.numdf(t) == 0 && facode::inter(1, node) == -12) count -= facode::flevel(node);
      if (count > a.neqdf) break;
      if (a.numdf(t) != 0) n = t;
    }
  }
  // 1 - 2.
  for (int32_t t = 1; t <= n; ++t) a.fcon(t) = kv::kMissing;
  // With no term to test, a.T and a.g stay as they came.
  if (n < 1) return;
  std::vector<FactorSet>& S = a.sets;
  // Terms beyond the sets supplied get empty ones, so Sof can index every t up to n.
  S.resize(size_t(std::max<int32_t>(n, static_cast<int32_t>(S.size()))));
  const auto Sof = [&](int32_t t) -> const FactorSet& { return S[size_t(t - 1)]; };

  // The numerator-df table, seen as n x n at least (cells it does not
  // cover read -1, so that no change of df is seen there).
  std::vector<int32_t>& T = *a.T;
  const int32_t g0 = a.g, G = std::max(a.g, n);
  {
    std::vector<int32_t> t(size_t(G) * G, -1);
    for (int32_t j = 1; j <= g0; ++j)
      for (int32_t u = 1; u <= g0; ++u)
        if (size_t(int64_t{j - 1} * g0 + u - 1) < T.size()) t[size_t(int64_t{j - 1} * G + u - 1)] = T[size_t(int64_t{j - 1} * g0 + u - 1)];
    T.swap(t);
    a.g = G;
  }
  Pattern tab{T, G};
  std::vector<int32_t> pat(size_t(G) * G, 0);
  Pattern P{pat, G};
  // Pattern columns not written stay as the table had them.
  pat = T;

  const std::vector<int32_t> r = first_rows(a.size, n);
  std::vector<double> z(size_t(a.mat.size()));
  kv::RealView Z(z.data(), int64_t(z.size()), "conditional copy");
  // Z is a view of z, so refilling z restores every term absorbed so far; z must not be resized
  // while Z is in use.
  const auto fresh = [&] { std::copy(a.mat.data(), a.mat.data() + a.mat.size(), z.begin()); };
  const auto absorb = [&](int32_t u) { zkvkdr(Z, a.n, r[size_t(u)], r[size_t(u)] + a.size(u) - 1); };
  const auto name = [&](int32_t t) { return trimmed(a.names[size_t(t)]); };
  std::vector<int32_t> f(size_t(n) + 1, 0), c(size_t(n) + 1, 0);

  // 3. !FOWN checks: tests as (start, count) in the store; entries mapped
  // to dense terms (0: not a dense term).
  struct Test {
    int64_t at;
    int32_t count;
  };
  std::vector<Test> tests;
  const bool has_fown = a.fown.size() >= 2;
  if (has_fown) {
    // The store holds its last used position, then each test as a count and that many entries.
    // With 6, 2, 5, -3, 1, 7 the tests are {5, -3} at position 2 and {7} at position 5. A count
    // below 1 or running past the end stops the scan and keeps the tests already found.
    const int64_t last = std::min<int64_t>(a.fown(1), a.fown.size());
    for (int64_t pos = 2; pos <= last;) {
      const int32_t k = a.fown(pos);
      if (k < 1 || pos + k > last) break;
      tests.push_back({pos, k});
      pos += k + 1;
    }
  }
  const auto dense_of = [&](int32_t e) {
    for (int32_t u = 1; u <= n; ++u)
      if (a.word(u) == std::abs(e)) return u;
    return 0;
  };
  std::vector<bool> cancelled(tests.size(), false);
  for (size_t q = 0; q < tests.size(); ++q) {
    const Test& te = tests[q];
    std::vector<int32_t> pos(size_t(te.count) + 1, 0);
    for (int32_t i = 1; i <= te.count; ++i) {
      const int32_t e = a.fown(te.at + i);
      pos[size_t(i)] = dense_of(e);
      if (pos[size_t(i)] == 0 && std::abs(e) >= 1 && std::abs(e) <= kv::kMaxFactors)
        zkverror(std::string(alphacommon::factor(std::abs(e)).trimmed()) +
                     " is in an !FOWN list but does not appear in the FIXED model.", errlev::kNotice);
    }
    for (int32_t i = 1; i <= te.count; ++i) {
      // The terms checked are the entries ahead of the first negative one; those from there on are
      // background.
      if (a.fown(te.at + i) < 0) break;
      const int32_t ai = pos[size_t(i)];
      if (ai == 0) continue;
      for (int32_t j = 1; j <= te.count; ++j) {
        const int32_t b = pos[size_t(j)];
        if (b == 0 || b >= ai) continue;
        // A change between columns ai - 1 and ai means that fitting this term altered the df of b,
        // an earlier dense term of the same list. As b < ai, column ai - 1 exists.
        if (tab(b, ai) != tab(b, ai - 1)) {
          cancelled[q] = true;
          fown_notices();
          zkverror("The FOWN test of " + name(ai) + " is not calculated.  Move " + name(b), errlev::kWarning);
          zkverror("to before " + name(ai) + " in the fitted model to obtain it.", errlev::kWarning);
        }
      }
      for (int32_t v = ai + 1; v <= n; ++v) {
        // Only terms outside the list matter here: a later one that alters the df of the tested
        // term cancels the test.
        if (std::find(pos.begin() + 1, pos.end(), v) != pos.end()) continue;
        if (tab(ai, v) != tab(ai, ai)) {
          cancelled[q] = true;
          fown_notices();
          zkverror("The FOWN test of " + name(ai) + " is not calculated. Move " + name(v), errlev::kWarning);
          zkverror("to follow " + name(ai) + " in the fitted model to obtain it.", errlev::kWarning);
        }
      }
    }
  }

  // 4. Level codes.
  c[1] = 0;
  // A term strictly within an earlier one gets a code at least one lower; a term with the same set
  // shares its code. For the dense order A.B, B, A the codes are 0, -1, -1, and the shift below
  // makes them 2, 1, 1 with M = 2.
  for (int32_t i = 2; i <= n; ++i) {
    c[size_t(i)] = 0;
    if (Sof(i).empty()) continue;
    for (int32_t j = 1; j < i; ++j) {
      if (Sof(j) == Sof(i)) {
        c[size_t(i)] = c[size_t(j)];
      } else if (Sof(i).within(Sof(j))) {
        c[size_t(i)] = std::min(c[size_t(i)], c[size_t(j)] - 1);
      }
    }
  }
  // c[1] is 0, so low is at most 0 and M at least 1; after the shift the codes run from 1 to M.
  const int32_t low = *std::min_element(c.begin() + 1, c.end());
  for (int32_t i = 1; i <= n; ++i) c[size_t(i)] += 1 - low;
  const int32_t M = 1 - low;

  // 5. !FOWN tests.
  int32_t code = 14;
  for (size_t q = 0; q < tests.size(); ++q) {
    if (cancelled[q]) continue;
    // Counted only for tests that are carried out: the first gets 15, printed as 64 + 15 = 'O',
    // the next 'P'.
    ++code;
    std::fill(f.begin(), f.end(), 0);
    fresh();
    for (int32_t i = 1; i <= tests[q].count; ++i) {
      const int32_t e = a.fown(tests[q].at + i);
      for (int32_t u = 1; u <= n; ++u) {
        // A term already recoded above M by an earlier test is not tested again; it falls through
        // to the next condition and serves as background.
        if (e == a.word(u) && c[size_t(u)] <= M) {
          f[size_t(u)] = -1;
          c[size_t(u)] = code;
          break;
        }
        if (std::abs(e) == a.word(u)) {
          f[size_t(u)] = 1;
          break;
        }
      }
    }
    for (int32_t u = 1; u <= n; ++u) {
      if (a.numdf(u) == 0) {
        f[size_t(u)] = -2;
      } else if (f[size_t(u)] == 0) {
        // What the list does not mention is left out of the model. This must be finished before
        // the next loop, because all tested terms of the list share the one matrix Z.
        absorb(u);
      }
    }
    for (int32_t u = 1; u <= n; ++u) {
      if (f[size_t(u)] != -1) continue;
      a.fcon(u) = aotss(Z, r[size_t(u)], a.size(u), a.numdf(u));
      for (int32_t v = 1; v <= n; ++v) P(v, u) = f[size_t(v)];
      P(u, u) = 3;
    }
  }

  // 6. Head of the marginality table.
  const int32_t unit = a.unit;
  if (a.print) {
    units::write_line(unit, "");
    units::write_line(unit, std::string(18, ' ') + "Marginality pattern for F-con calculation ");
    units::write_line(unit, std::string(27, ' ') + "-- Sources --");
    std::string line = " Source" + std::string(15, ' ') + "DF ";
    for (int32_t k = 1; k <= n; ++k) {
      if (k > 25 && (k - 1) % 25 == 0) {
        units::write_line(unit, line);
        line = std::string(25, ' ');
      }
      line += I(k, 3);
    }
    units::write_line(unit, line);
  }

  // 7. Conditional tests by level.
  std::fill(f.begin(), f.end(), 1);
  // Works from the highest code down, so a term is tested without the terms that contain it. For
  // A.B, B, A with codes 2, 1, 1, level 2 tests A.B with the others present; level 1 starts
  // afresh, drops A.B for B, tests B with A present, then tests A with A.B still dropped.
  for (int32_t L = M;;) {
    fresh();
    for (int32_t t = 1; t <= n; ++t)
      if (f[size_t(t)] == 0) f[size_t(t)] = 1;
    for (int32_t t = 1; t <= n; ++t) {
      if (a.numdf(t) == 0) {
        f[size_t(t)] = -2;
        // The whole row is filled, not just one column, because columns of terms tested earlier in
        // this pass took this term's f while it was still 1.
        for (int32_t w = 1; w <= G; ++w) P(t, w) = -2;
        continue;
      }
      if (c[size_t(t)] != L) continue;
      // Restart when a dropped term does not contain this one.
      bool restart = false;
      // Z carries its dropped terms from one test to the next. A dropped term that does not
      // contain t belongs in the model for t, so the copy is renewed, and the loop below drops
      // again what t needs dropped.
      for (int32_t u = 1; u <= n; ++u)
        if (f[size_t(u)] == 0 && !Sof(t).within(Sof(u))) restart = true;
      if (restart) {
        fresh();
        for (int32_t u = 1; u < t; ++u)
          if (f[size_t(u)] == 0) f[size_t(u)] = -1;
      }
      for (int32_t u = 1; u < t; ++u) {
        // abs is needed because a code may have been negated at a higher level. The inequality
        // keeps a term with the same factors in the model.
        if (std::abs(c[size_t(u)]) > L && f[size_t(u)] != 0 && Sof(t).within(Sof(u)) && !(Sof(t) == Sof(u))) {
          absorb(u);
          f[size_t(u)] = 0;
        } else if (f[size_t(u)] != 0 && f[size_t(u)] != -2 && tab(u, t) != tab(u, t - 1)) {
          // Here u is dropped because fitting t changes its df, not because it contains t. The
          // negative sign records this for the codes line and also keeps t from matching a later
          // level.
          c[size_t(t)] = -std::abs(c[size_t(t)]);
          absorb(u);
          f[size_t(u)] = 0;
        }
      }
      a.fcon(t) = aotss(Z, r[size_t(t)], a.size(t), a.numdf(t));
      for (int32_t v = 1; v <= n; ++v) P(v, t) = f[size_t(v)];
      P(t, t) = 3;
      // Any nonzero value but -2 means still in the model; the sign is lost in step 8, so -1 and 1
      // both print as I.
      f[size_t(t)] = -1;
    }
    bool below = false;
    for (int32_t t = 1; t <= n; ++t)
      if (c[size_t(t)] < L) below = true;
    // Negated codes also count as below, so a level may pass without a test.
    if (L >= 2 && below) {
      --L;
    } else {
      break;
    }
  }

  // 8. The pattern's magnitudes.
  for (size_t k = 0; k < pat.size(); ++k) T[k] = std::abs(pat[k]);

  // 9. Rows, from the first model term.
  for (int32_t t = 1; t <= n; ++t)
    if (c[size_t(t)] < 1) c[size_t(t)] = 32 - c[size_t(t)];
  if (a.print) {
    // Indexed by the pattern value: 0 dropped, 1 in the model, 2 no numerator df, 3 the tested
    // term, 4 and 5 the conditional terms.
    static const char kCell[] = ".I-*Cc";
    for (int32_t t = n; t >= 1; --t) {
      const int32_t i = n - t + 1;
      if ((i - 1) % 5 == 0) units::write_line(unit, std::string(5, ' '));
      std::string nm = a.names[size_t(t)].substr(0, 17);
      nm.resize(17, ' ');
      const std::string head = I(i, 3) + " " + nm;
      if (a.numdf(t) == 0) {
        units::write_line(unit, head + I(0, 3));
        continue;
      }
      int32_t x = 4;
      for (int32_t u = t - 1; u >= 1; --u) {
        if (tab(u, t) == 1) {
          tab(u, t) = x;
        } else if (tab(u, t) == 0 && a.kenwrd == 1) {
          x = 5;
        }
      }
      std::string line = head + I(a.numdf(t), 3) + " ";
      int32_t k = 0;
      for (int32_t u = n; u >= 1; --u, ++k) {
        const int32_t v = tab(u, t);
        const char ch = v >= 0 && v <= 5 ? kCell[v] : ' ';
        // Up to 25 terms each cell is three wide, matching the numbers in the heading; beyond that
        // cells are single characters in groups of five.
        if (n < 26) {
          line += "  ";
        } else if (k % 5 == 0) {
          line += " ";
        }
        line += ch;
      }
      units::write_line(unit, line);
    }
    // 10. The codes line.
    std::string codes = std::string(10, ' ') + " Model codes:  ";
    // Codes from 1 print as A, B and so on. A negated code was turned into 32 - c, so -2 becomes
    // 34 and prints as 'b', the lower case of its level.
    for (int32_t t = n; t >= 1; --t) codes += A(std::string(1, static_cast<char>(c[size_t(t)] + 64)), n < 26 ? 3 : 2);
    units::write_line(unit, codes);
    // 11. Notes.
    if (!tests.empty()) fown_note(unit);
    legend(unit);
    if (a.kenwrd == 1) {
      units::write_line(unit, std::string(7, ' ') + "Any c terms are ignored in calculating DenDF for F-con using");
      units::write_line(unit, std::string(13, ' ') + "numerical derivatives for computational reasons.");
    }
    if (!tests.empty()) fown_note(unit);
  }
  // The caller gets the codes in their printed form, negated ones as 33 and up, and only as many
  // as a.codes has room for.
  for (int32_t t = 1; t <= n && t <= a.codes.size(); ++t) a.codes(t) = c[size_t(t)];
}

}  // namespace kv::wald
