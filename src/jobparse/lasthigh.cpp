// !LAST and !HIGH: up to three model terms, each with a number of levels,
// whose first levels the job set-up turns into a list of equation numbers.
//
// gethigh reads the pairs into workin::eqhigh while the data-file line and
// the qualifier lines are read (it may append interaction entries to the
// factor table); sethigh makes the list once the model is read.  The
// qualifier's "!" becomes "_" and its text stays on the line.
#include <algorithm>
#include <cstdint>
#include <string>

#include "foundation/blocks/alphacommon.h"
#include "foundation/blocks/facode.h"
#include "foundation/blocks/workin.h"
#include "foundation/messages.h"
#include "jobparse/nextfact.h"
#include "jobparse/pickds.h"
#include "jobparse/qualfiles.h"
#include "jobparse/readers.h"

namespace {

constexpr int32_t kLineLen = kv::kJobLineLength;

char at(int32_t i) { return (i >= 1 && i <= kLineLen) ? alphacommon::line[i] : ' '; }

int32_t line_length() { return std::clamp(facode::actuallineln, 0, kLineLen); }

}  // namespace

namespace qualfiles {

int32_t last_high(bool qualifier_line) {
  int32_t p = alphacommon::line.index("!LAST");
  if (p == 0) p = alphacommon::line.index("!HIGH");
  if (p == 0) return 0;
  if (qualifier_line && workin::eqhigh(1) > 0) return 1;
  return gethigh(p);
}

int32_t gethigh(int32_t p) {
  kv::JobLine& line = alphacommon::line;
  // 1. The pairs start after the qualifier's word; its "!" becomes "_".
  int32_t c = p;
  while (c <= kLineLen && at(c) != ' ') ++c;
  ++c;
  line[p] = '_';
  // 2. Nothing within 21 characters.
  if (alphacommon::line.blank_between(c, c + 20)) return 1;
  // 3. The first term.
  int32_t s = c;
  while (s <= kLineLen && at(s) == ' ') ++s;
  int32_t k = 1;
  for (;;) {
    // 4. The term.
    int32_t code = 0;
    int32_t q = s;
    if (pickds(code, q, pickds_mode::kModel) != 0) return 1;
    workin::eqhigh(k) = code;
    // 5. An interaction A.B becomes an entry of its own, named by its text.
    while (at(q + 1) == '.') {
      int32_t next = 0;
      int32_t q2 = q + 2;
      if (pickds(next, q2, pickds_mode::kModel) != 0) return 1;
      const int32_t first = workin::eqhigh(k);
      if (first < 1 || first > facode::nfact || next < 1 || next > facode::nfact) return 1;
      const int32_t e = termtable::append(line.sub(s, q2));
      if (e == 0) return 1;
      facode::inter(1, e) = first;
      facode::inter(2, e) = next;
      facode::inter(3, e) = facode::flevel(first);
      facode::inter(4, e) = facode::flevel(next);
      facode::flevel(e) = facode::inter(3, e) * facode::inter(4, e);
      facode::nlev(e) = 0;
      facode::faconst(e) = 0.0;
      workin::eqhigh(k) = e;
      q = q2;
    }
    // 6. The count after the term.
    int32_t pos = q + 1;
    int32_t ival = 0;
    double rval = 0.0;
    inintr(alphacommon::line, pos, ival, rval);
    workin::eqhigh(k + 1) = ival;
    k += 2;
    // 7-8. At most three pairs; a further pair starts with a letter.
    if (k > 6) return 0;
    if (alphacommon::line.blank_between(pos, line_length())) return 0;
    while (pos <= kLineLen && at(pos) == ' ') ++pos;
    const char ch = at(pos);
    if (ch == '!') return 0;
    if (static_cast<unsigned char>(ch) < 'A') return 1;
    s = pos;
  }
}

}  // namespace qualfiles

int32_t sethigh(const HighArgs& a) {
  const kv::IntView list = a.list, terms = a.terms;
  const int32_t nterms = a.nterms, namelength = a.namelength;
  const auto& inter = a.inter;
  const auto& names = a.names;
  const auto& flevel = a.flevel;
  const auto& nlev = a.nlev;
  const auto& eqhigh = a.eqhigh;
  int32_t n = 0;
  bool full = false;
  // Appends u..v; the list never passes the room it was given.
  auto append = [&](int64_t u, int64_t v) {
    for (int64_t e = u; e <= v; ++e) {
      if (n >= list.size()) {
        full = true;
        return;
      }
      list(++n) = static_cast<int32_t>(e);
    }
  };
  auto ok = [](int32_t t) { return t >= 1 && t <= kv::kMaxFactors; };

  for (int32_t j = 1; j <= 3; ++j) {
    const int32_t T = eqhigh(2 * j - 1);
    const int64_t C = eqhigh(2 * j);
    if (T == 0) break;
    if (!ok(T)) continue;
    const int32_t before = n;
    int64_t K = 1;
    for (int32_t i = 1; i <= nterms; ++i) {
      const int32_t f = terms(i);
      if (!ok(f)) continue;
      if (f == T) {
        append(K + 1, K + std::min<int64_t>(flevel(T), C));
        K += flevel(f);
      } else if (nlev(f) != 0) {
        if (flevel(f) >= flevel(T) && inter(3, f) == inter(3, T))
          append(K + 1, K + std::min<int64_t>(flevel(f), C));
        K += flevel(f);
      } else {
        // An interaction or a term built on others: its first or second
        // component may share the named term's base.
        const int32_t a = inter(1, f);
        const int32_t b = inter(2, f);
        if (a > 0 && ok(a) && nlev(a) == 1 && inter(3, a) == inter(3, T)) {
          append(K + 1, K + std::min<int64_t>(inter(3, f), C) * inter(4, f));
          K += flevel(f);
        } else if (b > 0 && ok(b) && nlev(b) == 1 && inter(3, b) == inter(3, T)) {
          for (int32_t blk = 1; blk <= inter(3, f); ++blk) {
            append(K + 1, K + std::min<int64_t>(inter(4, f), C));
            K += inter(4, f);
          }
        } else {
          K += flevel(f);
        }
      }
    }
    if (n == before) {
      std::string_view name = names(T).view().substr(0, static_cast<size_t>(std::clamp(namelength, 0, 48)));
      zkverror("!LAST " + std::string(kv::rtrim(name)) + ": Term not found in model.", errlev::kNotice);
    }
  }
  if (full) zkverror("!LAST list too long for the workspace given; list cut", errlev::kError);
  return n;
}
