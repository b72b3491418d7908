// Elimination ordering: the order is a permutation whatever happens, the
// placement rules (named equations, short rows, set-aside rows, delays,
// groups, nested blocks) put equations where they belong, the list steps keep
// rows and node counts right, and the order keeps the fill of the factor
// small, measured by a symbolic elimination done here.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <climits>
#include <iterator>
#include <list>
#include <cstdint>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "foundation/messages.h"
#include "foundation/units.h"
#include "mme/eqorder.h"
#include "mme/eqorder_keys.h"

namespace {

// ---- equations as a pattern, and the rows the assembly would leave ----------

// neqd dense equations (1 is the response), the rest sparse.  adj holds the
// off-diagonal pattern among equations 2..neq (symmetric); a sparse row is
// started (has a diagonal) when `started`.
struct Eqs {
  int32_t neq = 0, neqd = 1;
  std::vector<std::set<int32_t>> adj;
  std::vector<char> started;
  std::vector<double> rhs, diag;
  Eqs(int32_t n, int32_t nd) : neq(n), neqd(nd), adj(n + 1), started(n + 1, 1), rhs(n + 1, 1.0), diag(n + 1, 4.0) {}
  void link(int32_t a, int32_t b) {
    adj[a].insert(b);
    adj[b].insert(a);
  }
  int64_t lower_sparse() const {  // off-diagonal entries between started sparse rows
    int64_t n = 0;
    for (int32_t e = neqd + 1; e <= neq; ++e) {
      for (int32_t c : adj[e]) n += (c > neqd && c < e && started[e] && started[c]) ? 1 : 0;
    }
    return n;
  }
};

struct Rows {
  std::vector<double> values;
  std::vector<int32_t> pairs;
  int64_t used = 0;
};

Rows build(const Eqs& q) {
  Rows r;
  const int32_t nsp = q.neq - q.neqd;
  r.values.assign(static_cast<size_t>(nsp), 0.0);
  r.pairs.assign(2 * static_cast<size_t>(nsp), 0);
  r.used = nsp;
  for (int32_t e = q.neqd + 1; e <= q.neq; ++e) {
    const int64_t h = e - q.neqd;
    r.pairs[2 * (h - 1)] = 1;
    r.pairs[2 * (h - 1) + 1] = -1;
    r.values[h - 1] = q.rhs[e];
    if (!q.started[e]) continue;
    int64_t last = h;
    std::vector<int32_t> cols;
    for (int32_t c : q.adj[e]) {
      if (c >= 2 && c < e) cols.push_back(c);
    }
    cols.push_back(e);
    for (int32_t c : cols) {
      const int64_t n = ++r.used;
      r.values.push_back(c == e ? q.diag[e] : -1.0);
      r.pairs.push_back(c);
      r.pairs.push_back(0);
      r.pairs[2 * (last - 1) + 1] = static_cast<int32_t>(n);
      last = n;
    }
  }
  return r;
}

// Optional inputs of the ordering.
struct Options {
  int64_t capacity = 0;  // 0: plenty
  std::vector<int32_t> last;
  std::vector<int32_t> nest = {0, 0, 0};
  bool timing = false;
  std::vector<int32_t> eqs_per_term, tyfact, structab;
  int32_t lstruc = 6;
  int32_t threads = 1;
};

struct Result {
  std::vector<int32_t> ipos, iw, isz, iflag;
  int64_t used = 0;
  int32_t status = 0;
  std::string log;
  int32_t neq = 0;
  int32_t pos(int32_t e) const { return ipos[2 * (e - 1)]; }
  int32_t at(int32_t p) const { return ipos[2 * (p - 1) + 1]; }
  int32_t count(int32_t e) const { return iw[2 * (e - 1)]; }
  int32_t links(int32_t e) const { return isz[2 * (e - 1)]; }
  int32_t members(int32_t e) const { return isz[2 * (e - 1) + 1]; }
  int32_t mark(int32_t e) const { return iflag[2 * (e - 1) + 1]; }
};

constexpr int kTrace = 19;

Result order(const Eqs& q, int32_t method, Options o = {}) {
  const Rows r = build(q);
  const int32_t n = q.neq;
  const int64_t cap = o.capacity > 0 ? o.capacity : 30 * r.used + 1000;
  std::vector<int32_t> adj(static_cast<size_t>(2 * cap));
  Result res;
  res.neq = n;
  res.ipos.assign(2 * n, 0);
  res.iw.assign(2 * n, 0);
  res.isz.assign(2 * n, 0);
  res.iflag.assign(2 * n, 0);
  std::vector<int32_t> work(n);
  std::vector<int32_t> pairs = r.pairs;
  std::vector<double> values = r.values;
  std::vector<int32_t> last = o.last.empty() ? std::vector<int32_t>{0} : o.last;
  if (o.eqs_per_term.empty()) {
    o.eqs_per_term = {0};
    o.tyfact = {0};
  }
  if (o.structab.empty()) o.structab = {0};
  const int32_t nfactp = o.eqs_per_term.size() == 1 && o.eqs_per_term[0] == 0
                             ? 0
                             : static_cast<int32_t>(o.eqs_per_term.size());
  const int32_t nstruc = static_cast<int32_t>(o.structab.size()) / o.lstruc;
  res.used = r.used;
  kv::units::attach_memory(kTrace);
  EorbArgs a{.values = kv::RealView(values.data(), static_cast<int64_t>(values.size())),
             .inpairs = kv::PairView{kv::IntView(pairs.data(), static_cast<int64_t>(pairs.size()))},
             .neqd = q.neqd,
             .neq = n,
             .adj = kv::PairView{kv::IntView(adj.data(), static_cast<int64_t>(adj.size()))},
             .used = res.used,
             .capacity = cap,
             .iw = kv::PairView{kv::IntView(res.iw.data(), 2 * n)},
             .isz = kv::PairView{kv::IntView(res.isz.data(), 2 * n)},
             .iflag = kv::PairView{kv::IntView(res.iflag.data(), 2 * n)},
             .work = kv::IntView(work.data(), n),
             .eqs_per_term = kv::IntView(o.eqs_per_term.data(), static_cast<int64_t>(o.eqs_per_term.size())),
             .nfactp = nfactp,
             .tyfact = kv::IntView(o.tyfact.data(), static_cast<int64_t>(o.tyfact.size())),
             .structab = kv::IntView(o.structab.data(), static_cast<int64_t>(o.structab.size())),
             .lstruc = o.lstruc,
             .nstruc = nstruc,
             .nlast = o.last.empty() ? 0 : static_cast<int32_t>(o.last.size()),
             .lastlist = kv::IntView(last.data(), static_cast<int64_t>(last.size())),
             .method = method,
             .nest = kv::IntView(o.nest.data(), 3),
             .nthreads = o.threads,
             .timing = o.timing,
             .diag_unit = kTrace,
             .ipos = kv::PairView{kv::IntView(res.ipos.data(), 2 * n)},
             .status = res.status};
  zkveorb(a);
  res.used = a.used;
  res.status = a.status;
  res.log = kv::units::take_memory(kTrace);
  kv::units::detach_memory(kTrace);
  return res;
}

// ipos(2,.) lists every equation once and ipos(1,.) is its inverse; the dense
// equations keep their places.
::testing::AssertionResult is_order(const Result& r, int32_t neqd) {
  std::vector<int32_t> seen(r.neq + 1, 0);
  for (int32_t p = 1; p <= r.neq; ++p) {
    const int32_t e = r.at(p);
    if (e < 1 || e > r.neq) return ::testing::AssertionFailure() << "position " << p << " holds " << e;
    if (seen[e]++) return ::testing::AssertionFailure() << "equation " << e << " twice";
    if (r.pos(e) != p) return ::testing::AssertionFailure() << "ipos(1," << e << ") != " << p;
  }
  for (int32_t e = 1; e <= neqd; ++e) {
    if (r.pos(e) != e) return ::testing::AssertionFailure() << "dense equation " << e << " moved";
  }
  return ::testing::AssertionSuccess();
}

// Two orderings of one graph that must agree in every output: status,
// nodes used, positions and the work pairs.
void expect_same_ordering(const Result& a, const Result& b) {
  EXPECT_EQ(a.status, b.status);
  EXPECT_EQ(a.used, b.used);
  EXPECT_EQ(a.ipos, b.ipos);
  EXPECT_EQ(a.iw, b.iw);
  EXPECT_EQ(a.isz, b.isz);
  EXPECT_EQ(a.iflag, b.iflag);
}

// Nonzeros of the factor of equations 2..neq eliminated in the given order
// (elim[e] = step at which e goes), by plain symbolic elimination.
int64_t factor_nonzeros(const Eqs& q, const std::vector<int32_t>& elim) {
  std::vector<std::set<int32_t>> g(q.adj);
  std::vector<int32_t> seq(q.neq + 1, 0);
  for (int32_t e = 2; e <= q.neq; ++e) seq[elim[e]] = e;
  std::vector<char> done(q.neq + 1, 0);
  int64_t nnz = 0;
  for (int32_t k = 1; k <= q.neq; ++k) {
    const int32_t e = seq[k];
    if (e < 2) continue;
    done[e] = 1;
    std::vector<int32_t> nb;
    for (int32_t f : g[e]) {
      if (f >= 2 && !done[f]) nb.push_back(f);
    }
    nnz += static_cast<int64_t>(nb.size()) + 1;
    for (int32_t a : nb) {
      for (int32_t b : nb) {
        if (a != b) g[a].insert(b);
      }
    }
  }
  return nnz;
}

// The absorption eliminates positions from neq downward.
std::vector<int32_t> elimination_of(const Result& r) {
  std::vector<int32_t> elim(r.neq + 1, 0);
  for (int32_t e = 1; e <= r.neq; ++e) elim[e] = r.neq + 1 - r.pos(e);
  return elim;
}

// A random model: dense equations, sparse ones in clusters, a few rows never
// started, a zero diagonal, duplicated rows (groups).
Eqs random_model(int32_t n, int32_t neqd, uint32_t seed) {
  std::mt19937 rng(seed);
  Eqs q(n, neqd);
  std::uniform_int_distribution<int32_t> any(neqd + 1, n);
  for (int32_t e = neqd + 1; e <= n; ++e) {
    if (rng() % 23 == 0) {
      q.started[e] = 0;
      continue;
    }
    if (rng() % 3 == 0) q.link(e, 2 + static_cast<int32_t>(rng() % (neqd - 1 > 0 ? neqd - 1 : 1)));
    const int32_t k = static_cast<int32_t>(rng() % 4);
    for (int32_t i = 0; i < k; ++i) {
      const int32_t f = any(rng);
      if (f != e && q.started[f]) q.link(e, f);
    }
    if (rng() % 37 == 0) q.diag[e] = 0.0;
  }
  // Copies of a few rows: equations with identical neighbourhoods.
  for (int32_t i = 0; i < n / 40; ++i) {
    const int32_t a = any(rng), b = any(rng);
    if (a == b || !q.started[a] || !q.started[b] || q.adj[a].empty()) continue;
    for (int32_t f : std::vector<int32_t>(q.adj[a].begin(), q.adj[a].end())) {
      if (f != b) q.link(b, f);
    }
    q.link(a, b);
    for (int32_t f : std::vector<int32_t>(q.adj[b].begin(), q.adj[b].end())) {
      if (f != a) q.link(a, f);
    }
  }
  return q;
}

// A path of sparse equations first+0 .. first+len-1.
void path(Eqs& q, int32_t first, int32_t len) {
  for (int32_t e = first; e + 1 < first + len; ++e) q.link(e, e + 1);
}

// ---- the order is a permutation ---------------------------------------------

TEST(Eqorder, EveryMethodGivesAnOrderAlsoWhenNodeSpaceRunsOut) {
  for (uint32_t seed : {3u, 11u}) {
    const Eqs q = random_model(420, 4, seed);
    const Rows r = build(q);
    const int64_t completed = r.used + 1 + q.lower_sparse();
    const int64_t caps[] = {0, completed - 1, completed, completed + completed / 2, 3 * completed};
    for (int32_t method = 0; method <= 6; ++method) {
      for (int64_t cap : caps) {
        for (bool timing : {false, true}) {
          Options o;
          o.capacity = cap;
          o.timing = timing;
          o.last = {q.neq, 7, q.neq - 5};
          if (method >= 4 && cap == 3 * completed) o.nest = {10, 3, 5};
          const Result res = order(q, method, o);
          SCOPED_TRACE("seed " + std::to_string(seed) + " method " + std::to_string(method) +
                       " capacity " + std::to_string(cap) + (timing ? " timing" : ""));
          EXPECT_TRUE(is_order(res, q.neqd));
          EXPECT_LE(res.used, cap > 0 ? cap : 30 * r.used + 1000);
          // Node space may run short inside a merge (a failure the iteration
          // reports); with room to spare the ordering succeeds.
          if (cap == 0 || cap == 3 * completed || cap <= completed) {
            EXPECT_EQ(res.status, 0);
          } else {
            EXPECT_TRUE(res.status == 0 || res.status == 17) << res.status;
          }
        }
      }
    }
  }
}

TEST(Eqorder, NodeSpaceForTheCompletedRowsOnlyStopsAtTheFirstSweep) {
  const Eqs q = random_model(300, 3, 5);
  const Rows r = build(q);
  const int64_t completed = r.used + 1 + q.lower_sparse();
  Options o;
  o.capacity = completed;
  const Result fits = order(q, 1, o);
  EXPECT_EQ(fits.status, 0);
  EXPECT_TRUE(is_order(fits, q.neqd));
  EXPECT_EQ(fits.used, completed);

  // One node less: the rows are not built; the order is the initial one
  // (sparse rows with entries from neqd + 1 up, the others above them in
  // ascending order) and nothing beyond the capacity is touched.
  o.capacity = completed - 1;
  const Result shortfall = order(q, 1, o);
  EXPECT_EQ(shortfall.status, 0);
  EXPECT_EQ(shortfall.used, r.used);
  std::vector<int32_t> expect;
  for (int32_t e = 1; e <= q.neqd; ++e) expect.push_back(e);
  for (int32_t e = q.neqd + 1; e <= q.neq; ++e) {
    if (q.started[e]) expect.push_back(e);
  }
  for (int32_t e = q.neqd + 1; e <= q.neq; ++e) {
    if (!q.started[e]) expect.push_back(e);
  }
  for (int32_t p = 1; p <= q.neq; ++p) EXPECT_EQ(shortfall.at(p), expect[p - 1]) << p;
}

// ---- placement rules ----------------------------------------------------------

TEST(Eqorder, MethodZeroKeepsThePlacementWithNamedEquationsAtTheBottom) {
  Eqs q(10, 2);
  q.started[4] = q.started[7] = 0;
  q.link(5, 3);
  q.link(6, 5);
  q.link(8, 6);
  q.link(9, 8);
  q.link(10, 9);
  Options o;
  o.last = {9, 7, 6};  // 7 has no row: it stays in the top zone
  o.timing = true;
  const Result r = order(q, 0, o);
  const std::vector<int32_t> expect = {1, 2, 9, 6, 5, 8, 3, 10, 7, 4};
  for (int32_t p = 1; p <= 10; ++p) EXPECT_EQ(r.at(p), expect[p - 1]) << "position " << p;
  EXPECT_TRUE(is_order(r, 2));
  EXPECT_NE(r.log.find(" 3 sparse equations explicitly absorbed LAST"), std::string::npos) << r.log;
}

TEST(Eqorder, ShortRowsTakeTheTopOfTheActiveRegion) {
  Eqs q(13, 1);
  q.started[13] = 0;  // no row: the very top
  path(q, 2, 2);
  path(q, 5, 4);
  path(q, 10, 3);
  // 4 and 9 have nothing but their diagonal.
  const Result r = order(q, 1);
  EXPECT_TRUE(is_order(r, 1));
  EXPECT_EQ(r.pos(13), 13);
  EXPECT_EQ(r.pos(9), 12);
  EXPECT_EQ(r.pos(4), 11);
}

TEST(Eqorder, SmallProblemIsPlacedInCountOrderWithTheZeroDiagonalLast) {
  Eqs q(41, 1);
  path(q, 2, 40);
  q.link(20, 30);  // two equations with a longer row
  q.diag[11] = 0.0;
  const Result r = order(q, 1);
  EXPECT_TRUE(is_order(r, 1));
  EXPECT_EQ(r.mark(11), 3);
  // The delayed equation goes last among the active ones, the rest in
  // ascending count from the top.
  EXPECT_EQ(r.pos(11), 2);
  for (int32_t p = 40; p >= 3; --p) EXPECT_LE(r.count(r.at(p + 1)), r.count(r.at(p))) << p;
  EXPECT_EQ(r.count(20), 5);
  EXPECT_EQ(r.count(2), 3);
}

TEST(Eqorder, NearlyFullRowIsSetAsideAtTheBottom) {
  Eqs q(201, 1);
  path(q, 3, 199);
  for (int32_t e = 3; e <= 201; ++e) q.link(2, e);
  Options o;
  o.last = {};
  const Result r = order(q, 1, o);
  EXPECT_TRUE(is_order(r, 1));
  EXPECT_EQ(r.pos(2), 2);
  EXPECT_EQ(r.mark(2), -1);
}

// ---- groups and delays -----------------------------------------------------------

TEST(Eqorder, IdenticalRowsFormAGroupPlacedTogether) {
  Eqs q(12, 1);
  path(q, 2, 10);
  q.link(12, 5);
  q.link(12, 6);
  q.link(12, 7);  // 12 and 6: same neighbours and each other
  const Result r = order(q, 3);
  EXPECT_TRUE(is_order(r, 1));
  EXPECT_EQ(r.members(12), 1);
  EXPECT_EQ(r.members(6), -12);
  EXPECT_GT(r.links(12), 0);
  EXPECT_EQ(r.pos(6), r.pos(12) + 1);  // the member goes just before its head
}

TEST(Eqorder, TwinsFormAGroupWithANegativeLink) {
  Eqs q(21, 1);
  path(q, 2, 18);
  q.link(20, 5);
  q.link(20, 9);
  q.link(21, 5);
  q.link(21, 9);  // 20 and 21 share their neighbours but are not linked
  const Result r = order(q, 3);
  EXPECT_TRUE(is_order(r, 1));
  EXPECT_EQ(r.members(21), 1);
  EXPECT_EQ(r.members(20), -21);
  EXPECT_LT(r.links(21), 0);
  EXPECT_EQ(r.pos(20), r.pos(21) + 1);
}

TEST(Eqorder, GroupsWithZeroRightHandSideGoFirstInMethodThree) {
  struct Case {
    const char* name;
    bool twins;
    bool extra_link;  // gives the twins a count of 5
    bool first;
  };
  const Case cases[] = {{"identical rows", false, false, true},
                        {"twins of count 4", true, false, true},
                        {"twins of count 5", true, true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Eqs q(21, 1);
    path(q, 2, 18);
    int32_t a, b;
    if (c.twins) {
      a = 20;
      b = 21;
      for (int32_t f : {5, 9}) {
        q.link(20, f);
        q.link(21, f);
      }
      if (c.extra_link) {
        q.link(20, 3);
        q.link(21, 3);
      }
    } else {
      a = 6;
      b = 21;
      q.link(21, 5);
      q.link(21, 6);
      q.link(21, 7);
      q.link(20, 19);
    }
    q.rhs[a] = q.rhs[b] = 0.0;
    const Result r = order(q, 3);
    EXPECT_TRUE(is_order(r, 1));
    EXPECT_EQ(r.members(b), 1);
    const bool top = std::min(r.pos(a), r.pos(b)) == 20 && std::max(r.pos(a), r.pos(b)) == 21;
    EXPECT_EQ(top, c.first) << r.pos(a) << " " << r.pos(b);
  }
}

TEST(Eqorder, FactorEquationsOfAnXfaTermAreGroupedAndDelayed) {
  // Term 1: XFA (order 3, k factors) crossed with identity of order 4:
  // equations 2..13, factor equations of level l: 5 + l and 9 + l.
  struct Case {
    const char* name;
    int32_t k;
    bool short_first;  // equation 6 has a count of 3
  };
  const Case cases[] = {{"two factors", 2, false}, {"one factor", 1, false}, {"short row", 2, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Eqs q(30, 1);
    path(q, 14, 17);
    for (int32_t e = 2; e <= 13; ++e) {
      if (c.short_first && e == 6) continue;
      q.link(e, 14 + (e % 5));
      q.link(e, 20 + (e % 7));
    }
    q.link(6, 29);  // count 3 when nothing else
    Options o;
    o.eqs_per_term = {12, 17};
    o.tyfact = {20001, 0};
    o.structab = {3, 0, 15, 0, 0, c.k, 4, 0, 0, 0, 0, 0};
    const Result r = order(q, 1, o);
    EXPECT_TRUE(is_order(r, 1));
    if (c.k == 2) {
      EXPECT_EQ(r.members(7), 1);
      EXPECT_EQ(r.members(11), -7);
      EXPECT_EQ(r.mark(7), 1);
      EXPECT_EQ(r.pos(11), r.pos(7) + 1);
    } else {
      for (int32_t e = 10; e <= 13; ++e) {
        EXPECT_EQ(r.mark(e), 1) << e;
        EXPECT_EQ(r.members(e), 0) << e;
      }
    }
    if (c.short_first) {
      EXPECT_EQ(r.members(6), 0);
      EXPECT_EQ(r.mark(6), 0);
    }
  }
}

// The member count is checked against the room the active region leaves
// (NETOP - NEBOT).  A model of two traits measured on every record, with the
// trait means (equations 2, 3) and a trait-by-factor term of 3 levels: when
// the term's equations are sparse, every pair of equations of one level
// shares its row and forms a group, and the check passes (bottom 4, the three
// members above 6, top 9: 3 members against a room of 5); when the term is
// dense and the sparse rows are empty or hold only their diagonal, nothing is
// left to order and NETOP - NEBOT is -1: with no member the order is right
// and no internal error is reported (as in a bivariate job with all its terms
// dense, or a job whose only random term was dropped).
TEST(Eqorder, MemberCheckAgainstTheActiveRegionOfATwoTraitModel) {
  struct Case {
    const char* name;
    int32_t neq, neqd;
    bool sparse_term;  // the trait-by-factor term is sparse
    bool started;      // the sparse rows are started (hold their diagonal)
    const char* bounds;  // the trace line giving the boundaries and members
    bool warned;
  };
  const Case cases[] = {
      {"sparse trait-by-factor term", 9, 3, true, true, " >>Bot/mid/top  L<2N+4 4 6 9", false},
      {"dense term, empty sparse rows", 12, 9, false, false, " NEBOT 10 NETOP 9 members 0", false},
      {"dense term, diagonal-only rows", 13, 9, false, true, " NEBOT 10 NETOP 9 members 0", false},
  };
  const std::string warning = "Internal EQN sorting error 81377: Please report";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Eqs q(c.neq, c.neqd);
    if (c.sparse_term) {
      for (int32_t e = 4; e <= 8; e += 2) {
        for (int32_t t : {2, 3}) {
          q.link(e, t);
          q.link(e + 1, t);
        }
        q.link(e, e + 1);
      }
    }
    for (int32_t e = c.neqd + 1; e <= c.neq; ++e) q.started[e] = c.started ? 1 : 0;
    zkverror("", 0);
    Options o;
    o.timing = true;
    const Result r = order(q, 3, o);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(is_order(r, c.neqd));
    EXPECT_NE(r.log.find(std::string(c.bounds) + "\n"), std::string::npos) << r.log;
    const MessageStoreCopy store = zkvsave();
    const bool warned = std::any_of(store.text.begin(), store.text.end(),
                                    [&](const std::string& t) { return t.find(warning) != std::string::npos; });
    EXPECT_EQ(warned, c.warned);
    if (c.sparse_term) {
      // Each level's pair is a group: one heads it, the other is its member.
      for (int32_t e = 4; e <= 8; e += 2) {
        const int32_t h = r.members(e) > 0 ? e : e + 1;
        const int32_t m = h == e ? e + 1 : e;
        EXPECT_EQ(r.members(h), 1) << e;
        EXPECT_EQ(r.members(m), -h) << e;
      }
    } else {
      for (int32_t p = 1; p <= c.neq; ++p) EXPECT_EQ(r.at(p), p);
    }
    zkverror("", 0);
  }
}

// ---- nested block ----------------------------------------------------------------

// A 2 x 3 block (equations 2..7) in a longer path.
Eqs nested_model() {
  Eqs q(20, 1);
  for (int32_t i = 0; i < 2; ++i) {
    for (int32_t j = 0; j < 3; ++j) {
      const int32_t e = 2 + i * 3 + j;
      if (j + 1 < 3) q.link(e, e + 1);
      if (i + 1 < 2) q.link(e, e + 3);
    }
  }
  path(q, 7, 14);
  return q;
}

TEST(Eqorder, NestedBlockInFixedOrderTakesTheTopPositions) {
  const Eqs q = nested_model();
  Options o;
  o.nest = {1, 2, 3};
  const Result r = order(q, 3, o);
  EXPECT_TRUE(is_order(r, 1));
  // Lines share the index of the longer dimension: {2,5}, {3,6}, {4,7};
  // the last line first, each from its last equation.
  const std::vector<int32_t> expect = {7, 4, 6, 3, 5, 2};
  for (size_t i = 0; i < expect.size(); ++i) EXPECT_EQ(r.at(20 - static_cast<int32_t>(i)), expect[i]) << i;
}

TEST(Eqorder, NestedBlockLineOfSmallestCountsGoesFirst) {
  Eqs q = nested_model();
  // Lines {2,5} and {4,7} get longer rows than {3,6}.
  for (int32_t e : {2, 5, 4, 7}) {
    q.link(e, 15);
    q.link(e, 17);
  }
  Options o;
  o.nest = {1, 2, 3};
  const Result r = order(q, 1, o);
  EXPECT_TRUE(is_order(r, 1));
  EXPECT_EQ(r.at(20), 6);
  EXPECT_EQ(r.at(19), 3);
}

TEST(Eqorder, NestedBlockIgnoredOrLeftToTheGeneralProcess) {
  const Eqs q = nested_model();
  auto with_nest = [&](int32_t method, std::vector<int32_t> nest) {
    Options o;
    o.nest = std::move(nest);
    return order(q, method, o).ipos;
  };
  // Equal dimensions: no block.
  EXPECT_EQ(with_nest(1, {1, 3, 3}), with_nest(1, {0, 0, 0}));
  // Method 6 leaves a given block to the general process.
  EXPECT_EQ(with_nest(6, {1, 2, 3}), with_nest(6, {1, 3, 3}));
  // Method 5 only marks it, method 4 orders it by its lines.
  for (int32_t method : {4, 5}) {
    Options o;
    o.nest = {1, 2, 3};
    EXPECT_TRUE(is_order(order(q, method, o), 1));
  }
}

// ---- the score choice's keys ---------------------------------------------------

// The position the score choice looks at next, found by walking every
// position from hi down.
int32_t walk_to_hit(const std::vector<int32_t>& sk, const std::vector<int32_t>& ck, int32_t lo,
                    int32_t hi, int32_t best, int32_t cbest) {
  for (int32_t q = hi; q >= lo; --q) {
    if (sk[q] > best && ck[q] >= cbest) continue;  // changes nothing
    return q;
  }
  return lo - 1;
}

// Searches over keys that keep changing (rises and falls, of the least keys
// of their blocks too, stop marks of -1) find the position that walking every
// one finds, at block and run edges and across them.
TEST(EqorderKeys, SearchFindsThePositionAWalkFinds) {
  for (const int32_t n : {1, 31, 33, 1024, 1100, 5000}) {
    std::mt19937 rng(static_cast<uint32_t>(n));
    ScoreKeys keys;
    keys.resize(n);
    std::vector<int32_t> sk(static_cast<size_t>(n) + 1), ck(static_cast<size_t>(n) + 1);
    std::uniform_int_distribution<int32_t> pos(0, n), small(-1, 60), big(50, 400);
    for (int32_t p = 0; p <= n; ++p) {
      sk[p] = big(rng);
      ck[p] = big(rng);
      keys.put_raw(p, sk[p], ck[p]);
    }
    keys.rebuild();
    for (int32_t step = 0; step < 4000; ++step) {
      // Mostly high keys, a few low ones: long stretches to pass.
      const int32_t p = pos(rng);
      const bool low = rng() % 8 == 0;
      sk[p] = low ? small(rng) : big(rng);
      ck[p] = rng() % 8 == 0 ? small(rng) : big(rng);
      keys.set(p, sk[p], ck[p]);
      ASSERT_EQ(keys.score_key(p), sk[p]);
      ASSERT_EQ(keys.count_key(p), ck[p]);
      int32_t lo = pos(rng), hi = pos(rng);
      if (lo > hi) std::swap(lo, hi);
      const int32_t best = small(rng);
      const int32_t cbest = rng() % 2 == 0 ? INT32_MIN : small(rng);
      ASSERT_EQ(keys.last_hit(lo, hi, best, cbest), walk_to_hit(sk, ck, lo, hi, best, cbest))
          << "n " << n << " step " << step << " lo " << lo << " hi " << hi;
    }
  }
}

// ---- the list steps ----------------------------------------------------------------

// Rows over equations 2..neq (equation 1 dense), positions equal to numbers.
struct Steps {
  int32_t neq;
  std::vector<int32_t> pool, iw, isz, ipos, iflag, work, absorbed;
  EqRows rows;
  explicit Steps(int32_t n, int64_t pool_len = 200000)
      : neq(n), pool(static_cast<size_t>(pool_len)), iw(2 * n), isz(2 * n), ipos(2 * n), iflag(2 * n),
        work(n), absorbed(500), rows(pool.data(), pool_len, 1, n) {
    for (int32_t e = 1; e <= n; ++e) ipos[2 * (e - 1)] = ipos[2 * (e - 1) + 1] = e;
  }
  kv::PairView pv(std::vector<int32_t>& v) { return kv::PairView{kv::IntView(v.data(), 2 * neq)}; }
  void row(int32_t e, std::vector<int32_t> c) {
    rows.assign(e, c.data(), static_cast<int32_t>(c.size()));
    rows.used += static_cast<int64_t>(c.size());
    iw[2 * (e - 1)] = static_cast<int32_t>(c.size());
  }
  std::vector<int32_t> cols(int32_t e) { return {rows.cols(e), rows.cols(e) + rows.size(e)}; }
  int32_t eliminate(int32_t e, int32_t target, int32_t& nabs, int64_t capacity = 10000000) {
    return zkveab(rows, pv(isz), capacity, pv(iw), kv::IntView(work.data(), neq), pv(ipos), pv(iflag), 1,
                  2, target - 1, target, ipos[2 * (e - 1)], 1, nabs,
                  kv::IntView(absorbed.data(), 500), kTrace);
  }
};

TEST(EqorderSteps, EliminationOfLoneAndLeafEquations) {
  Steps s(6);
  s.row(2, {1, 2, 3});
  s.row(3, {1, 2, 3});
  s.row(4, {4});
  s.row(5, {1, 5, 6});
  s.row(6, {1, 5, 6});
  const int64_t used = s.rows.used;
  int32_t nabs = -1;

  // Count 1: placed, nothing else changes.
  ASSERT_EQ(s.eliminate(4, 6, nabs), 0);
  EXPECT_EQ(s.ipos[2 * (4 - 1)], 6);
  EXPECT_EQ(s.rows.size(4), 1);
  EXPECT_EQ(s.rows.nfree, 0);
  EXPECT_EQ(nabs, 0);

  // One sparse neighbour, last in the row: the row is released and only the
  // neighbour's count changes.
  const int32_t count1 = s.iw[0];
  ASSERT_EQ(s.eliminate(5, 5, nabs), 0);
  EXPECT_EQ(s.rows.nfree, 3);
  EXPECT_EQ(s.iw[2 * (6 - 1)], 2);
  EXPECT_EQ(s.iw[0], count1);
  EXPECT_EQ(s.cols(6), (std::vector<int32_t>{1, 5, 6}));
  EXPECT_EQ(s.rows.used, used);
}

TEST(EqorderSteps, MergeDropsPlacedEntriesAndSkipsPresentOnes) {
  Steps s(8);
  s.row(2, {1, 2, 3, 4});
  s.row(6, {1, 3, 4, 6, 7});
  s.iflag[2 * (4 - 1)] = -1;  // 4 is placed
  int32_t count = 4;
  std::vector<int32_t> items = {1, 5};
  const int64_t used = s.rows.used;

  // The placed entry is the row's last: its node takes the new item.
  zkvell(s.rows, kv::IntView(items.data(), 2), 2, 2, count, s.pv(s.iflag), s.pv(s.isz));
  EXPECT_EQ(s.cols(2), (std::vector<int32_t>{1, 2, 3, 5}));
  EXPECT_EQ(count, 5);
  EXPECT_EQ(s.rows.used, used);
  EXPECT_EQ(s.rows.nfree, 0);

  // Items already there change nothing.
  std::vector<int32_t> present = {1, 3, 5};
  zkvell(s.rows, kv::IntView(present.data(), 3), 3, 2, count, s.pv(s.iflag), s.pv(s.isz));
  EXPECT_EQ(s.cols(2), (std::vector<int32_t>{1, 2, 3, 5}));
  EXPECT_EQ(count, 5);

  // Inside a row the placed entry's node is released and reused for the
  // insertion; entries above the last item are not looked at.
  int32_t count6 = 5;
  std::vector<int32_t> mid = {5};
  zkvell(s.rows, kv::IntView(mid.data(), 1), 1, 6, count6, s.pv(s.iflag), s.pv(s.isz));
  EXPECT_EQ(s.cols(6), (std::vector<int32_t>{1, 3, 5, 6, 7}));
  EXPECT_EQ(count6, 6);
  EXPECT_EQ(s.rows.used, used);
  EXPECT_EQ(s.rows.nfree, 0);
}

// A merge as the walk of a linked row would make it, node by node: below the
// last item a placed equation's node is unlinked and goes onto the free chain,
// unless it is the row's last node, which then takes the next item; every other
// new item takes a node, from the chain first.
struct LinkedRow {
  std::list<int32_t> cols;
  void merge(const std::vector<int32_t>& items, const std::vector<char>& placed,
             const std::vector<int32_t>& weight, int32_t& count, int64_t& used, int64_t& nfree) {
    auto it = cols.begin();
    size_t j = 0;
    while (j < items.size()) {
      const int32_t t = items[j];
      if (it != cols.end() && *it < t) {
        if (placed[static_cast<size_t>(*it)]) {
          if (std::next(it) == cols.end()) {
            *it = t;
            count += weight[static_cast<size_t>(t)];
            ++j;
            ++it;
          } else {
            it = cols.erase(it);
            ++nfree;
          }
        } else {
          ++it;
        }
        continue;
      }
      if (it != cols.end() && *it == t) {
        ++it;
        ++j;
        continue;
      }
      if (nfree > 0) {
        --nfree;
      } else {
        ++used;
      }
      cols.insert(it, t);
      count += weight[static_cast<size_t>(t)];
      ++j;
    }
  }
};

// Many merges into a few rows, some with room to take their new entries where
// they stand and some that must move, while equations get placed: rows,
// counts and node figures stay those of the linked walk after every merge.
// Long rows (runs of consecutive columns and gaps) met by small cliques are
// merged from the items alone where no placed entry can be dropped; the
// placements between their merges fall below and above the last item.
// Rows that start as every column but a few holes hold most cliques whole
// (from the first item, or from an item past a hole, on to the last), while
// the cliques that meet a hole fill it.
TEST(EqorderSteps, RepeatedMergesMatchTheWalkOfLinkedRows) {
  struct Case {
    int32_t n;           // equations
    size_t row_most;     // most entries of a starting row
    size_t items_most;   // most items of a clique
    int32_t nrows;       // rows merged into
    int32_t steps;
    uint32_t place_one_in;  // a placement every so many steps
    int32_t holes = 0;      // when above 0: a starting row is every column but so many
  };
  // With placements every few steps, long rows met by small cliques hold
  // some of them below the last item: the shortcuts drop those without a
  // walk of the row.  In the last case many rows share the placements, so
  // that each row meets dozens of them at its next merge.
  struct Restore {
    ~Restore() {
      EqRows::use_shortcuts = true;
      EqRows::width = eqscan::best();
    }
  } restore;
  int64_t quick_drops = 0;
  for (const Case& cs : {Case{60, 20, 12, 10, 600, 5}, Case{400, 300, 12, 6, 1500, 12},
                         Case{400, 0, 24, 6, 1500, 40, 5}, Case{400, 350, 16, 6, 1500, 2},
                         Case{2000, 1800, 20, 60, 3000, 2}}) {
    const int32_t n = cs.n;
    for (bool shortcuts : {true, false}) {
      EqRows::use_shortcuts = shortcuts;
      std::mt19937 rng(7);
      for (bool tracked : {true, false}) {
        SCOPED_TRACE("equations " + std::to_string(n) + " shortcuts " + std::to_string(shortcuts));
        Steps s(n);
        s.rows.track_placed = tracked;
        std::vector<char> placed(n + 1, 0);
        std::vector<int32_t> weight(n + 1, 1);
        for (int32_t e = 2; e <= n; ++e) {
          if (rng() % 6 == 0) {
            s.isz[2 * (e - 1) + 1] = 1 + static_cast<int32_t>(rng() % 3);  // a group head
            weight[static_cast<size_t>(e)] = 1 + s.isz[2 * (e - 1) + 1];
          }
        }
        auto subset = [&](size_t most) {
          std::set<int32_t> c;
          const size_t k = 1 + rng() % most;
          while (c.size() < k) c.insert(1 + static_cast<int32_t>(rng() % n));
          return std::vector<int32_t>(c.begin(), c.end());
        };
        std::vector<LinkedRow> ref(n + 1);
        std::vector<int32_t> count(n + 1, 0);
        const int32_t nrows = cs.nrows;
        auto holed = [&]() {
          std::set<int32_t> c;
          for (int32_t j = 1; j <= n; ++j) c.insert(j);
          for (int32_t h = 0; h < cs.holes; ++h) c.erase(1 + static_cast<int32_t>(rng() % n));
          return std::vector<int32_t>(c.begin(), c.end());
        };
        for (int32_t e = 2; e <= 1 + nrows; ++e) {
          const std::vector<int32_t> c = cs.holes > 0 ? holed() : subset(cs.row_most);
          const int32_t extra = static_cast<int32_t>(rng() % 3 == 0 ? 0 : rng() % 25);
          ASSERT_TRUE(s.rows.assign(e, c.data(), static_cast<int32_t>(c.size()), extra));
          s.rows.used += static_cast<int64_t>(c.size());
          ref[static_cast<size_t>(e)].cols.assign(c.begin(), c.end());
        }
        int64_t used = s.rows.used, nfree = s.rows.nfree;
        for (int32_t step = 0; step < cs.steps; ++step) {
          if (rng() % cs.place_one_in == 0) {
            const int32_t c = 2 + static_cast<int32_t>(rng() % (n - 1));
            placed[static_cast<size_t>(c)] = 1;
            s.iflag[2 * (c - 1)] = -1;
            if (tracked) s.rows.set_placed(c);
          }
          std::vector<int32_t> items;
          for (int32_t c : subset(cs.items_most)) {
            if (!placed[static_cast<size_t>(c)]) items.push_back(c);
          }
          if (items.empty()) continue;
          const int32_t e = 2 + static_cast<int32_t>(rng() % nrows);
          int32_t got = count[static_cast<size_t>(e)];
          ASSERT_TRUE(s.rows.merge(e, items.data(), static_cast<int32_t>(items.size()), s.pv(s.iflag),
                                   s.pv(s.isz), got));
          ref[static_cast<size_t>(e)].merge(items, placed, weight, count[static_cast<size_t>(e)], used, nfree);
          const auto& want = ref[static_cast<size_t>(e)].cols;
          ASSERT_EQ(s.cols(e), std::vector<int32_t>(want.begin(), want.end()))
              << "tracked " << tracked << " step " << step << " row " << e;
          ASSERT_EQ(got, count[static_cast<size_t>(e)]) << "step " << step;
          ASSERT_EQ(s.rows.used, used) << "step " << step;
          ASSERT_EQ(s.rows.nfree, nfree) << "step " << step;
        }
        if (!shortcuts) {
          EXPECT_EQ(s.rows.quick_drops, 0);
        }
        quick_drops += s.rows.quick_drops;
      }
    }
  }
  EqRows::use_shortcuts = true;
  EXPECT_GT(quick_drops, 0);
}

TEST(EqorderSteps, AbsorbedNeighbourListStopsAt500) {
  const int32_t n = 602;
  Steps s(n, 2000000);
  std::vector<int32_t> all = {1};
  for (int32_t e = 2; e <= n; ++e) all.push_back(e);
  for (int32_t e = 2; e <= n; ++e) s.row(e, all);
  int32_t nabs = 0;
  ASSERT_EQ(s.eliminate(n, n, nabs), 0);
  EXPECT_EQ(nabs, 500);
  // Every neighbour already held the whole clique: no node was taken.
  EXPECT_EQ(s.rows.nfree, n);
}

TEST(EqorderSteps, SettingAsideRemovesTheEquationFromTheActiveRows) {
  Steps s(6);
  s.row(2, {1, 2});
  s.row(3, {1, 3, 4, 5});
  s.row(4, {1, 3, 4});
  s.row(5, {1, 3, 5});
  s.row(6, {1, 6});
  kv::PairView iw = s.pv(s.iw), ipos = s.pv(s.ipos);

  // Count 1 only moves.
  s.iw[2 * (2 - 1)] = 1;
  int32_t bottom = 2;
  zkvedr(s.rows, iw, ipos, 1, bottom, 6, 2, 1);
  EXPECT_EQ(bottom, 3);
  EXPECT_EQ(s.rows.nfree, 0);

  // Equation 5 set aside at position 3: the active rows holding it lose it.
  zkvedr(s.rows, iw, ipos, 1, bottom, 6, 5, 2);
  EXPECT_EQ(bottom, 4);
  EXPECT_EQ(s.ipos[2 * (5 - 1)], 3);
  EXPECT_EQ(s.cols(3), (std::vector<int32_t>{1, 3, 4}));
  EXPECT_EQ(s.iw[2 * (3 - 1)], 2);
  EXPECT_EQ(s.cols(4), (std::vector<int32_t>{1, 3, 4}));
  EXPECT_EQ(s.rows.nfree, 1);
}

// ---- merges on several threads ------------------------------------------------

// Lowers the work from which the merges of one elimination use several
// threads, so that small cases take that path.
struct ThreadedMerges {
  int64_t saved = EqRows::parallel_words;
  ThreadedMerges() { EqRows::parallel_words = 1; }
  ~ThreadedMerges() { EqRows::parallel_words = saved; }
};

// One elimination of equation n with 60 neighbours whose rows hold placed
// equations (inside the row and as its last entry), rows with and without
// room to grow, a row long enough to be left alone, and free nodes on the
// chain: the threaded merges, and merges that know the placed equations
// from set_placed instead of iflag, leave rows, counts, positions and node
// figures exactly as one thread's reading iflag, for every capacity from a
// stop before the first row to no stop at all.
TEST(EqorderSteps, ThreadedMergesOfOneEliminationEqualTheSerialOnes) {
  const int32_t n = 90;
  auto fixture = [&](int32_t threads, bool tracked = false) {
    auto s = std::make_unique<Steps>(n, 400000);
    std::mt19937 rng(17);
    // Placed equations: not neighbours of n, still in the other rows.
    const std::set<int32_t> placed = {12, 25, 41, 58};
    std::vector<int32_t> hub = {1};
    for (int32_t e = 2; e <= n; ++e) {
      std::vector<int32_t> c = {1};
      // Every seventh row ends in a placed equation below the clique's last.
      const int32_t top = e % 7 == 0 ? 40 : n;
      for (int32_t f = 2; f <= top; ++f) {
        if (f == e || rng() % 3 == 0) c.push_back(f);
      }
      if (e % 7 == 0) c.push_back(41);
      // Every fifth row holds the clique's tail: the placed 58 gives its node
      // back after the row's last take.
      if (e % 5 == 0) {
        for (int32_t f = 45; f <= 64; ++f) c.push_back(f);
      }
      std::sort(c.begin(), c.end());
      c.erase(std::unique(c.begin(), c.end()), c.end());
      const int32_t extra = e % 2 == 0 ? n : 0;  // room to grow in place
      s->rows.assign(e, c.data(), static_cast<int32_t>(c.size()), extra);
      s->rows.used += static_cast<int64_t>(c.size());
      s->iw[2 * (e - 1)] = static_cast<int32_t>(c.size());
      if ((e <= 64 && placed.count(e) == 0) || e == n) hub.push_back(e);
    }
    s->rows.assign(n, hub.data(), static_cast<int32_t>(hub.size()));
    s->iw[2 * (n - 1)] = static_cast<int32_t>(hub.size());
    for (int32_t e : placed) {
      s->iflag[2 * (e - 1)] = -1;
      if (tracked) s->rows.set_placed(e);
    }
    s->rows.track_placed = tracked;
    // A neighbour whose count exempts it from the merge (one dense member).
    s->iw[2 * (31 - 1)] = 10 * 61 + 1000;
    // Free nodes on the chain before the merges.
    s->rows.release_row(75);
    s->rows.threads = threads;
    return s;
  };
  const ThreadedMerges lowered;
  const auto probe = fixture(1);
  const int64_t used0 = probe->rows.used;
  int32_t first_row_stops = 0, later_stops = 0, done = 0;
  for (int64_t cap = used0 + 50; cap <= used0 + 61 + 61 * 61 + 2; cap += cap < used0 + 400 ? 1 : 97) {
    auto a = fixture(1);
    int32_t nabs_a = 0;
    const int32_t rc_a = a->eliminate(n, n, nabs_a, cap);
    SCOPED_TRACE("capacity " + std::to_string(cap));
    if (rc_a == 0) {
      ++done;
    } else if (cap <= used0 + 60) {
      ++first_row_stops;
    } else {
      ++later_stops;
    }
    for (const auto& [threads, tracked] : {std::pair{4, false}, {1, true}, {4, true}}) {
      SCOPED_TRACE(std::to_string(threads) + (tracked ? " threads, placed marked" : " threads"));
      auto b = fixture(threads, tracked);
      int32_t nabs_b = 0;
      const int32_t rc_b = b->eliminate(n, n, nabs_b, cap);
      ASSERT_EQ(rc_a, rc_b);
      EXPECT_EQ(a->rows.used, b->rows.used);
      EXPECT_EQ(a->rows.nfree, b->rows.nfree);
      EXPECT_EQ(a->iw, b->iw);
      EXPECT_EQ(a->ipos, b->ipos);
      EXPECT_EQ(nabs_a, nabs_b);
      for (int32_t e = 2; e <= n; ++e) ASSERT_EQ(a->cols(e), b->cols(e)) << "row " << e;
    }
  }
  // The capacities stop before the first merge, inside the elimination
  // (after takes from the free chain), and not at all.
  EXPECT_GT(first_row_stops, 0);
  EXPECT_GT(later_stops, 100);
  EXPECT_GT(done, 0);
}

// Whole orders, one thread against four with every multi-row elimination
// merged by the threads: the same positions, counts, groups, marks, node
// count and status, also where node space runs out in the middle.
TEST(Eqorder, ThreadedMergesGiveTheSerialOrder) {
  const ThreadedMerges lowered;
  for (uint32_t seed : {5u, 23u}) {
    Eqs q = random_model(600, 3, seed);
    // A dense block, so that cliques grow large and node space runs out
    // inside eliminations.
    std::mt19937 rng(seed);
    for (int32_t i = 0; i < 6000; ++i) {
      const int32_t a = 100 + static_cast<int32_t>(rng() % 400), b = 100 + static_cast<int32_t>(rng() % 400);
      if (a != b && q.started[a] && q.started[b]) q.link(a, b);
    }
    const Rows r = build(q);
    const int64_t completed = r.used + 1 + q.lower_sparse();
    int32_t stopped = 0;
    for (int32_t method : {1, 2, 3}) {
      for (int64_t tenths : {0, 16, 18, 21, 26, 35}) {
        const int64_t cap = completed * tenths / 10;
        Options o;
        o.capacity = cap;
        const Result one = order(q, method, o);
        o.threads = 4;
        const Result four = order(q, method, o);
        SCOPED_TRACE("seed " + std::to_string(seed) + " method " + std::to_string(method) +
                     " capacity " + std::to_string(cap));
        expect_same_ordering(one, four);
        stopped += one.status == 17 ? 1 : 0;
      }
    }
    EXPECT_GT(stopped, 0);
  }
}

// Lowers the sizes from which the walk of the input rows and the look for
// groups are shared among the threads, so that small cases take that path.
struct SharedLooks {
  int64_t walk = EqorderShares::walk_nodes_per_thread, per_row = EqorderShares::walk_nodes_per_row;
  int32_t looks = EqorderShares::group_looks_per_thread;
  SharedLooks() {
    EqorderShares::walk_nodes_per_thread = 1;
    EqorderShares::walk_nodes_per_row = 0;
    EqorderShares::group_looks_per_thread = 1;
  }
  ~SharedLooks() {
    EqorderShares::walk_nodes_per_thread = walk;
    EqorderShares::walk_nodes_per_row = per_row;
    EqorderShares::group_looks_per_thread = looks;
  }
};

// The walk of the input rows and the look for groups shared among four
// threads give one thread's positions, counts, groups, marks and node
// figures, on patterns with groups to find: levels of a large factor that
// meet the same few levels of a small one (twins), levels of the small one
// always met two together (equal rows), a pedigree, and a random pattern;
// with plenty of node space and with too little.
TEST(Eqorder, SharedWalkAndGroupLooksGiveTheSerialOrder) {
  const SharedLooks lowered;
  std::vector<std::pair<const char*, Eqs>> cases;
  {
    const int32_t na = 40, nb = 600, a0 = 2, b0 = a0 + na;
    Eqs q(b0 + nb - 1, 1);
    for (int32_t a = a0; a < b0; a += 2) q.link(a, a + 1);
    std::mt19937 rng(17u);
    std::vector<std::vector<int32_t>> sets(30);
    for (auto& set : sets)
      for (int32_t k = 0; k < 3; ++k) {
        const int32_t a = a0 + 2 * static_cast<int32_t>(rng() % (na / 2));
        set.push_back(a);
        set.push_back(a + 1);
      }
    for (int32_t b = b0; b < b0 + nb; ++b)
      for (int32_t a : sets[rng() % sets.size()]) q.link(b, a);
    cases.push_back({"crossed", q});
  }
  {
    std::mt19937 rng(29u);
    const int32_t herds = 15, animals = 2500, first = 3 + herds;
    Eqs q(first + animals - 1, 2);
    for (int32_t a = first + 30; a < first + animals; ++a) {
      const int32_t s = first + static_cast<int32_t>(rng() % 60);
      const int32_t d = first + static_cast<int32_t>(rng() % 60);
      q.link(a, s);
      if (d != s) q.link(a, d);
      q.link(a, 3 + static_cast<int32_t>(rng() % herds));
    }
    cases.push_back({"pedigree", q});
  }
  cases.push_back({"random", random_model(1500, 3, 41u)});
  for (const auto& [name, q] : cases) {
    const Rows r = build(q);
    const int64_t completed = r.used + 1 + q.lower_sparse();
    int32_t members = 0;
    for (int32_t method : {2, 3}) {
      for (int64_t tenths : {0, 21}) {
        Options o;
        o.capacity = completed * tenths / 10;
        const Result one = order(q, method, o);
        o.threads = 4;
        const Result four = order(q, method, o);
        SCOPED_TRACE(std::string(name) + " method " + std::to_string(method) + " capacity " +
                     std::to_string(o.capacity));
        expect_same_ordering(one, four);
        for (int32_t e = 1; e <= q.neq; ++e) members += one.members(e) < 0 ? 1 : 0;
      }
    }
    if (std::string(name) != "random") {
      EXPECT_GT(members, 0) << name;
    }
  }
}

// The score choice passing the stops of its last look back gives the order
// of the search that looks at every stop: positions, counts, groups, marks,
// node count and status, on pedigree patterns (many candidates of one count,
// the look backs long) and random ones, also where node space runs out.
TEST(Eqorder, PassingTheLastLookBackGivesTheOrderOfTheFullSearch) {
  struct Case {
    const char* name;
    Eqs q;
  };
  std::vector<Case> cases;
  for (uint32_t seed : {3u, 11u}) {
    // Animals with both parents among the earlier ones, and a few herds.
    std::mt19937 rng(seed);
    const int32_t herds = 20, animals = 3000, first = 3 + herds;
    Eqs q(first + animals - 1, 2);
    for (int32_t a = first + 40; a < first + animals; ++a) {
      const int32_t s = first + static_cast<int32_t>(rng() % static_cast<uint32_t>(a - first));
      const int32_t d = first + static_cast<int32_t>(rng() % static_cast<uint32_t>(a - first));
      q.link(a, s);
      if (d != s) {
        q.link(a, d);
        q.link(s, d);
      }
      q.link(a, 3 + static_cast<int32_t>(rng() % herds));
    }
    cases.push_back({"pedigree", q});
  }
  cases.push_back({"random", random_model(2500, 3, 7u)});
  int64_t passed = 0;
  for (const Case& c : cases) {
    const Rows r = build(c.q);
    const int64_t completed = r.used + 1 + c.q.lower_sparse();
    for (int32_t method : {1, 2, 3}) {
      for (int64_t tenths : {0, 21, 40}) {
        Options o;
        o.capacity = completed * tenths / 10;
        const Result quick = order(c.q, method, o);
        passed += eqorder_visits_passed();
        set_eqorder_follow_visits(false);
        const Result full = order(c.q, method, o);
        set_eqorder_follow_visits(true);
        EXPECT_EQ(eqorder_visits_passed(), 0);
        SCOPED_TRACE(std::string(c.name) + " method " + std::to_string(method) + " capacity " +
                     std::to_string(o.capacity));
        EXPECT_TRUE(is_order(quick, c.q.neqd));
        expect_same_ordering(quick, full);
      }
    }
  }
  // The stops were passed, not only looked at.
  EXPECT_GT(passed, 0);
}

// The merges' shortcuts (drops found from the placements, the items'
// places found in one pass through the row) give the order of the plain
// merges that walk every row: positions, counts, groups, marks, node count
// and status, on crossed designs (a factor nested in a fixed one, crossed with
// a larger one, whose levels fill the nested factor's rows in completely
// once eliminated), a small crossed design that turns complete early, nested
// blocks, and random patterns, also where node space runs out.
TEST(Eqorder, ShortcutMergesGiveThePlainOrder) {
  struct Case {
    std::string name;
    Eqs q;
    std::vector<int32_t> nest = {0, 0, 0};
  };
  // Records of (fixed level, nested level, crossed level): the fixed levels
  // are dense equations 2..1+g, the nested ones follow, then the crossed.
  auto crossed = [](int32_t g, int32_t a_per_g, int32_t b, int32_t records, uint32_t seed) {
    std::mt19937 rng(seed);
    const int32_t a = g * a_per_g, a0 = 1 + g, b0 = a0 + a;
    Eqs q(b0 + b, 1 + g);
    for (int32_t r = 0; r < records; ++r) {
      const int32_t ai = static_cast<int32_t>(rng() % static_cast<uint32_t>(a));
      const int32_t bi = static_cast<int32_t>(rng() % static_cast<uint32_t>(b));
      const std::array<int32_t, 3> eqs = {2 + ai / a_per_g, a0 + 1 + ai, b0 + 1 + bi};
      for (size_t i = 0; i < eqs.size(); ++i) {
        for (size_t j = 0; j < i; ++j) q.link(eqs[i], eqs[j]);
      }
    }
    return q;
  };
  std::vector<Case> cases;
  cases.push_back({"nested in fixed, crossed", crossed(5, 30, 900, 5000, 3u)});
  cases.push_back({"two crossed factors", crossed(1, 200, 600, 3000, 5u)});
  cases.push_back({"complete early", crossed(2, 25, 300, 4000, 7u)});
  {
    // Blocks of a nested pair of factors (a 4 x 30 block of interactions)
    // beside a crossed factor.
    Eqs q = crossed(2, 20, 300, 1500, 11u);
    const int32_t o = q.neq;
    Eqs big(o + 120, q.neqd);
    big.adj.assign(q.adj.begin(), q.adj.end());
    big.adj.resize(static_cast<size_t>(o) + 121);
    std::mt19937 rng(13u);
    for (int32_t i = 0; i < 4; ++i) {
      for (int32_t j = 0; j < 30; ++j) {
        const int32_t e = o + 1 + i * 30 + j;
        big.link(e, 2 + static_cast<int32_t>(rng() % 2));
        big.link(e, q.neqd + 1 + static_cast<int32_t>(rng() % 40));
        if (j + 1 < 30) big.link(e, e + 1);
        if (i + 1 < 4) big.link(e, e + 30);
      }
    }
    cases.push_back({"nested block", big, {o, 4, 30}});
  }
  cases.push_back({"random", random_model(2500, 3, 19u)});
  struct Restore {
    ~Restore() {
      EqRows::use_shortcuts = true;
      EqRows::width = eqscan::best();
    }
  } restore;
  int64_t quick_drops = 0;
  for (const Case& c : cases) {
    const Rows r = build(c.q);
    const int64_t completed = r.used + 1 + c.q.lower_sparse();
    for (int32_t method : {1, 2, 3, 4, 5}) {
      for (int64_t tenths : {0, 21}) {
        Options o;
        o.capacity = completed * tenths / 10;
        o.nest = c.nest;
        const Result fast = order(c.q, method, o);
        quick_drops += eqorder_quick_drops();
        EqRows::use_shortcuts = false;
        const Result plain = order(c.q, method, o);
        EqRows::use_shortcuts = true;
        EXPECT_EQ(eqorder_quick_drops(), 0);
        SCOPED_TRACE(c.name + " method " + std::to_string(method) + " capacity " +
                     std::to_string(o.capacity));
        EXPECT_TRUE(is_order(fast, c.q.neqd));
        expect_same_ordering(fast, plain);
        // Every form of the row scans this processor runs gives the order.
        for (eqscan::Width w : {eqscan::kPlain, eqscan::kAvx2, eqscan::kAvx512}) {
          if (w == eqscan::best() || !eqscan::runs(w)) continue;
          EqRows::width = w;
          const Result other = order(c.q, method, o);
          EqRows::width = eqscan::best();
          SCOPED_TRACE("scan form " + std::to_string(w));
          expect_same_ordering(fast, other);
        }
      }
    }
  }
  // Drops were found without walking the rows, not only walked to.
  EXPECT_GT(quick_drops, 0);
}

// ---- quality ---------------------------------------------------------------------------

TEST(Eqorder, OrderKeepsTheFillSmall) {
  // A tree, numbered from its root: the natural order fills in badly, a
  // minimum-degree order hardly at all.
  std::mt19937 rng(7);
  Eqs tree(401, 1);
  for (int32_t e = 3; e <= 401; ++e) tree.link(e, 2 + static_cast<int32_t>(rng() % (e - 2)));
  std::vector<int32_t> natural(402, 0);
  for (int32_t e = 1; e <= 401; ++e) natural[e] = e;
  const int64_t base = 400 + 399;  // nonzeros of the tree's own lower triangle
  EXPECT_GT(factor_nonzeros(tree, natural), 3 * base);
  for (int32_t method : {1, 2, 3}) {
    const Result r = order(tree, method);
    ASSERT_EQ(r.status, 0);
    EXPECT_LE(factor_nonzeros(tree, elimination_of(r)), base + base / 10) << method;
  }

  // A 24 x 24 grid with a dense mean: well below the banded natural order.
  const int32_t side = 24, ng = side * side;
  Eqs grid(ng + 2, 2);
  auto id = [&](int32_t i, int32_t j) { return 3 + i * side + j; };
  for (int32_t i = 0; i < side; ++i) {
    for (int32_t j = 0; j < side; ++j) {
      grid.link(id(i, j), 2);
      if (i + 1 < side) grid.link(id(i, j), id(i + 1, j));
      if (j + 1 < side) grid.link(id(i, j), id(i, j + 1));
    }
  }
  std::vector<int32_t> gnat(ng + 3, 0);
  for (int32_t e = 3; e <= ng + 2; ++e) gnat[e] = e - 2;
  gnat[2] = ng + 1;
  const int64_t banded = factor_nonzeros(grid, gnat);
  for (int32_t method : {1, 2, 3}) {
    const Result r = order(grid, method);
    ASSERT_EQ(r.status, 0);
    EXPECT_LT(factor_nonzeros(grid, elimination_of(r)), banded * 7 / 10) << method;
  }
}

}  // namespace
