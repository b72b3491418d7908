// The coefficient-matrix exports, read back by a reader of the record
// framing written here: the assembled matrix and right-hand sides against
// the system they were assembled from, the same equations in elimination
// order against the symbolic structure the order must give, the absorbed
// matrix against the factor rows, the order; the splitting of long rows,
// unstarted and trailing rows, the text form, the switches of the absorption
// driver and an export that cannot be written.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "absorb_fixture.h"
#include "foundation/blocks/alphacommon.h"
#include "foundation/messages.h"
#include "foundation/units.h"
#include "sparse/absorb_phases.h"
#include "sparse/exports.h"
#include "sparse/zkvxxail.h"
#include "support/capture.h"
#include "support/workfolder.h"

namespace {

namespace units = kv::units;

// The records of a file of framed records; a framing fault fails the test.
struct Reader {
  std::vector<std::vector<char>> recs;
  size_t next = 0;
  explicit Reader(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in.good()) << path;
    const std::vector<char> all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t at = 0;
    while (at < all.size()) {
      int32_t n = 0, m = 0;
      std::memcpy(&n, all.data() + at, 4);
      if (at + 8 + size_t(n) > all.size()) {
        ADD_FAILURE() << path << ": record runs past the end";
        return;
      }
      std::memcpy(&m, all.data() + at + 4 + size_t(n), 4);
      EXPECT_EQ(n, m) << path;
      recs.emplace_back(all.begin() + long(at) + 4, all.begin() + long(at) + 4 + n);
      at += 8 + size_t(n);
    }
  }
  // A cursor over one record.
  struct Rec {
    const std::vector<char>* b = nullptr;
    size_t at = 0;
    int32_t i4() {
      int32_t v = 0;
      std::memcpy(&v, b->data() + at, 4);
      at += 4;
      return v;
    }
    double r8() {
      double v = 0;
      std::memcpy(&v, b->data() + at, 8);
      at += 8;
      return v;
    }
    bool done() const { return at == b->size(); }
  };
  bool more() const { return next < recs.size(); }
  Rec rec() {
    if (!more()) {
      ADD_FAILURE() << "no more records";
      static const std::vector<char> none(64, 0);
      return Rec{&none, 0};
    }
    return Rec{&recs[next++], 0};
  }
};

using Cells = std::vector<std::pair<int32_t, double>>;

// A sparse row's records: counts of at most 1000, then the pairs; the
// counts of the records read are returned in `counts`.
Cells read_cells(Reader& r, int64_t total, std::vector<int32_t>* counts = nullptr) {
  Cells c;
  while (int64_t(c.size()) < total) {
    Reader::Rec rec = r.rec();
    const int32_t n = rec.i4();
    if (counts) counts->push_back(n);
    EXPECT_GE(n, 1);
    EXPECT_LE(n, 1000);
    for (int32_t k = 0; k < n; ++k) {
      const int32_t col = rec.i4();
      c.emplace_back(col, rec.r8());
    }
    EXPECT_TRUE(rec.done());
    if (n < 1) break;
  }
  return c;
}

// An equation with nothing beyond its right-hand side.
void empty_out(absfix::System& s, int e) {
  for (int c = 2; c <= s.neq; ++c) {
    s.pres[size_t(e - 1) * s.neq + (c - 1)] = 0;
    s.pres[size_t(c - 1) * s.neq + (e - 1)] = 0;
    if (c != e) s.m(e, c) = s.m(c, e) = 0.0;
  }
}

// The test's model: 40 equations, 3 dense, equation 20 not started, the
// last two without coefficients.
absfix::System model() {
  absfix::System s = absfix::random_system(40, 3, 3.0, 0, 21);
  for (int e : {20, 39, 40}) empty_out(s, e);
  return s;
}

class Exports : public ::testing::Test {
 protected:
  Exports() { alphacommon::ylabel = "job"; }
  ~Exports() override { alphacommon::ylabel = ""; }
  kvtest::WorkFolder folder;
  kvtest::Capture capture{units::kScreen};
};

// All three exports through the absorption driver of the first iteration.
TEST_F(Exports, WhatEachFileHolds) {
  const absfix::System s = model();
  absfix::Work w(s.neq, s.neqd, 40 * s.neq * s.neq);
  w.assemble(s);
  // A random order that ends with an equation without coefficients.
  std::vector<int32_t> o = absfix::random_order(s.neq, s.neqd, 4);
  std::swap(*std::find(o.begin(), o.end(), 40), o.back());
  w.set_order(o);
  const std::vector<int32_t> order = w.order();
  const int64_t lx = w.a.lx;
  w.a.nit = 1;
  w.exports = {1, 1, 1};
  zkvxxail(w.a);
  ASSERT_EQ(w.a.status, 0);
  const int R = 38, nd = 3;
  const int64_t count = 6 - 3 + lx;

  // The assembled matrix, equations renumbered e - 1.
  {
    Reader m("job_CMAT.bin"), y("job_CXY.bin");
    Reader::Rec h = m.rec();
    EXPECT_EQ(h.i4(), nd - 1);
    EXPECT_EQ(h.i4(), R - 1);
    EXPECT_EQ(h.i4(), count);
    for (int i = 2; i <= nd; ++i) {
      Reader::Rec r = m.rec();
      EXPECT_EQ(r.i4(), i - 1);
      for (int j = 1; j < i; ++j) {
        EXPECT_EQ(r.i4(), j);
        EXPECT_EQ(r.r8(), s.m(i, j + 1));
      }
      EXPECT_TRUE(r.done());
    }
    for (int e = nd + 1; e <= R; ++e) {
      SCOPED_TRACE(e);
      Cells want;
      for (int c = 2; c <= e; ++c)
        if (s.present(e, c)) want.emplace_back(c - 1, s.m(e, c));
      if (want.empty()) want.emplace_back(e - 1, 0.0);  // not started
      EXPECT_EQ(read_cells(m, int64_t(want.size())), want);
    }
    EXPECT_FALSE(m.more());
    Reader::Rec r1 = y.rec();
    EXPECT_EQ(r1.r8(), s.m(1, 1));
    Reader::Rec r2 = y.rec();
    for (int e = 2; e <= R; ++e) EXPECT_EQ(r2.r8(), s.m(e, 1));
    EXPECT_TRUE(r2.done());
    EXPECT_FALSE(y.more());
  }

  // The same equations in elimination order, before elimination: the rows
  // the symbolic structure of the order must have, columns as positions - 1.
  {
    const std::vector<absfix::Row> rows = absfix::expected_rows(s, order);
    int Rp = s.neq;
    while (Rp > nd && rows[size_t(Rp)].cols.empty()) --Rp;
    EXPECT_LT(Rp, s.neq);
    Reader m("job_CPMAT.bin"), y("job_CPXY.bin");
    Reader::Rec h = m.rec();
    EXPECT_EQ(h.i4(), nd - 1);
    EXPECT_EQ(h.i4(), Rp - 1);
    EXPECT_EQ(h.i4(), 6 - 3 + w.a.lx);  // the nodes in use after the symbolic set-up
    for (int i = 2; i <= nd; ++i) m.rec();
    std::vector<double> rhs;
    for (int p = nd + 1; p <= Rp; ++p) {
      SCOPED_TRACE(p);
      const absfix::Row& row = rows[size_t(p)];
      rhs.push_back(row.lead_val);
      Cells want;
      for (size_t k = 0; k < row.cols.size(); ++k) want.emplace_back(row.cols[k] - 1, row.vals[k]);
      if (!want.empty()) {
        EXPECT_EQ(read_cells(m, int64_t(want.size())), want);
      }
    }
    EXPECT_FALSE(m.more());
    y.rec();
    Reader::Rec r2 = y.rec();
    for (int i = 2; i <= nd; ++i) EXPECT_EQ(r2.r8(), s.m(i, 1));
    for (double v : rhs) EXPECT_EQ(r2.r8(), v);
    EXPECT_TRUE(r2.done());
  }

  // The order.
  {
    Reader o("job_CaEqnOrder.bin");
    Reader::Rec r = o.rec();
    for (int p = 2; p <= s.neq; ++p) EXPECT_EQ(r.i4(), order[size_t(p)] - 1);
    EXPECT_TRUE(r.done());
    EXPECT_FALSE(o.more());
  }

  // The absorbed matrix: the dense block after absorption, then the factor
  // rows without their pivots, every row whole with its number and count;
  // the columns of a row are those of its structure row.
  {
    const std::vector<absfix::Row> rows = absfix::expected_rows(s, order);
    Reader m("job_CaMAT.bin");
    Reader::Rec h = m.rec();
    EXPECT_EQ(h.i4(), nd - 1);
    EXPECT_EQ(h.i4(), s.neq - 1);
    EXPECT_EQ(h.i4(), 6 + w.factrow[size_t(s.neq - 1)] - w.factrow[size_t(nd - 1)]);
    for (int i = 2; i <= nd; ++i) {
      Reader::Rec r = m.rec();
      EXPECT_EQ(r.i4(), i - 1);
      EXPECT_EQ(r.i4(), i - 1);
      for (int j = 1; j < i; ++j) {
        EXPECT_EQ(r.i4(), j);
        EXPECT_EQ(r.r8(), w.a.dense(int64_t(i) * (i - 1) / 2 + j + 1));
      }
    }
    for (int p = nd + 1; p <= s.neq; ++p) {
      SCOPED_TRACE(p);
      Reader::Rec r = m.rec();
      EXPECT_EQ(r.i4(), p - 1);
      const int32_t n = r.i4();
      const int64_t pivot = w.factrow[size_t(p - 2)] + 1, top = w.factrow[size_t(p - 1)];
      ASSERT_EQ(n, top - pivot);
      std::vector<int32_t> cols;
      for (int64_t k = pivot + 1; k <= top; ++k) {
        const int32_t c = r.i4();
        EXPECT_EQ(c, w.a.pairs(1, k) - 1);
        EXPECT_EQ(r.r8(), w.a.values(k));
        if (c >= 1) cols.push_back(c + 1);
      }
      EXPECT_TRUE(r.done());
      std::vector<int32_t> want = rows[size_t(p)].cols;
      if (!want.empty()) want.pop_back();  // the diagonal is the pivot
      std::sort(cols.begin(), cols.end());
      EXPECT_EQ(cols, want);
    }
    EXPECT_FALSE(m.more());
  }

  // The file names and the layout Notices before the first matrix file.
  std::vector<std::string> texts;
  for (const auto& msg : kvtest::stored_messages()) texts.push_back(msg.text);
  ASSERT_GE(texts.size(), 5u);
  EXPECT_EQ(texts[0], "CMAT file is job_CMAT.bin");
  EXPECT_EQ(texts[1], "CXY file is job_CXY.bin");
  EXPECT_EQ(texts[2], "CMAT/CpMAT/CaMAT header: Dense_rows*4 All_rows*4 Number_of_elements*4");
  EXPECT_EQ(texts[3], "Lower triangle sparse rowwise: #cells*4 (Column*4 Value*8)");
  EXPECT_EQ(texts[4], "where *4 is a 4 byte integer and *8 is an 8 byte double precision value.");
  EXPECT_TRUE(kvtest::stored(2, "CPMAT file is job_CPMAT.bin"));
  EXPECT_TRUE(kvtest::stored(2, "CaEqnOrder file is job_CaEqnOrder.bin"));
  EXPECT_TRUE(kvtest::stored(2, "CaMAT file is job_CaMAT.bin"));
}

// A row of 2500 cells: records of 1000, 1000 and 500 in CMAT and CPMAT, one
// record in CaMAT.  Written directly over a hand-made layout: row NEQ = 2502
// holds columns 2..2501 (2500 cells with its diagonal 2502 left out of the
// structure row here), the other rows only their right-hand sides.  The
// node arrays end a few nodes after the cells in use: the writers keep
// their cells and right-hand sides in buffers of their own, not in the
// 1000 + NEQ nodes behind LX, which such an area does not have (the view
// bounds checks of the test build would stop a write there).
TEST_F(Exports, LongRowsAndOnlyTheResponseDense) {
  const int32_t neq = 2502, neqd = 1, ncell = 2500;
  const int64_t nodes = neq + ncell + 10;
  std::vector<double> vals(size_t(nodes) + 1, 0.0), dense{9.0};
  std::vector<int32_t> pr(2 * size_t(nodes) + 2, 0);
  kv::RealView v(vals.data(), nodes, "values");
  kv::PairView pp{kv::IntView(pr.data(), 2 * nodes, "pairs")};
  kv::RealView d(dense.data(), 1, "dense");
  // Assembled form: heads 1..NEQ-1, rows not started, the last one linked.
  for (int64_t h = 1; h <= neq - 1; ++h) {
    pp(1, h) = 1;
    pp(2, h) = -1;
    v(h) = double(h);
  }
  int64_t lx = neq - 1, last = neq - 1;
  for (int32_t c = 2; c <= ncell + 1; ++c) {
    ++lx;
    pp(1, lx) = c;
    pp(2, lx) = 0;
    pp(2, last) = int32_t(lx);
    v(lx) = 0.5 * c;
    last = lx;
  }
  // With every other row not started, each is the one-cell zero record.
  ASSERT_EQ(cwrite(d, v, pp, neqd, neq, lx, units::kScreen, 1), 0);
  {
    Reader m("job_CMAT.bin");
    Reader::Rec h = m.rec();
    EXPECT_EQ(h.i4(), 0);
    EXPECT_EQ(h.i4(), neq - 1);
    EXPECT_EQ(h.i4(), lx);
    for (int e = 2; e < neq; ++e) {
      const Cells c = read_cells(m, 1);
      ASSERT_EQ(c, (Cells{{e - 1, 0.0}}));
    }
    std::vector<int32_t> counts;
    const Cells c = read_cells(m, ncell, &counts);
    EXPECT_EQ(counts, (std::vector<int32_t>{1000, 1000, 500}));
    EXPECT_EQ(c[2499], (std::pair<int32_t, double>{2500, 0.5 * 2501}));
    EXPECT_FALSE(m.more());
    Reader y("job_CXY.bin");
    y.rec();
    std::vector<int32_t> sizes;
    while (y.more()) sizes.push_back(int32_t(y.rec().b->size() / 8));
    EXPECT_EQ(sizes, (std::vector<int32_t>{1000, 1000, 501}));
  }
  // Structure rows: positions 2..NEQ-1 only a leading cell, the last one
  // the leading cell and the 2500 cells.
  std::vector<int64_t> starts(size_t(neq) + 1, 0);
  RowStarts rp{kv::Int64View(starts.data(), neq + 1, "rp")};
  const int64_t offset = 3;
  std::vector<double> sv(size_t(nodes) + 1, 0.0);
  std::vector<int32_t> sp(2 * size_t(nodes) + 2, 0);
  kv::RealView svw(sv.data(), nodes, "values");
  kv::PairView spw{kv::IntView(sp.data(), 2 * nodes, "pairs")};
  for (int32_t p = 1; p <= neq; ++p) rp(p) = p;  // one node each
  rp(neq) = rp(neq - 1) + 1 + ncell;
  for (int32_t p = 2; p <= neq; ++p) {
    const int64_t lead = offset + rp(p - 1);
    spw(1, lead) = spw(2, lead) = 1;
    svw(lead) = -double(p);
    for (int64_t k = lead + 1; k < offset + rp(p); ++k) {
      spw(1, k) = spw(2, k) = int32_t(k - lead + 1);
      svw(k) = 0.25 * double(k - lead + 1);
    }
  }
  // The heads of the assembled storage decide R: only the last row started.
  XxaiArgs a;
  a.dense = d;
  a.values = svw;
  a.pairs = spw;
  a.neqd = neqd;
  a.neq = neq;
  a.lx = lx;
  a.rowstart = rp;
  a.unit = units::kScreen;
  ASSERT_EQ(cpwrite(a, offset, 1), 0);
  {
    Reader m("job_CPMAT.bin");
    m.rec();
    std::vector<int32_t> counts;
    read_cells(m, ncell, &counts);
    EXPECT_EQ(counts, (std::vector<int32_t>{1000, 1000, 500}));
    EXPECT_FALSE(m.more());
  }
  // Factor rows: position p from factrow(p-1)+1 (pivot) to factrow(p).
  std::vector<int64_t> fr(size_t(neq), 0);
  kv::Int64View factrow(fr.data(), neq, "factrow");
  factrow(neqd) = 10;
  for (int32_t p = 2; p <= neq; ++p) factrow(p) = factrow(p - 1) + (p == neq ? ncell + 1 : 1);
  for (int64_t k = 11; k <= factrow(neq); ++k) spw(2, k) = 2;
  ASSERT_EQ(cawrite(d, svw, spw, neqd, neq, factrow, units::kScreen), 0);
  {
    Reader m("job_CaMAT.bin");
    Reader::Rec h = m.rec();
    EXPECT_EQ(h.i4(), 0);
    EXPECT_EQ(h.i4(), neq - 1);
    EXPECT_EQ(h.i4(), 1 + factrow(neq) - factrow(neqd));
    for (int32_t p = 2; p < neq; ++p) {
      Reader::Rec r = m.rec();
      EXPECT_EQ(r.i4(), p - 1);
      EXPECT_EQ(r.i4(), 0);
    }
    Reader::Rec r = m.rec();
    EXPECT_EQ(r.i4(), neq - 1);
    EXPECT_EQ(r.i4(), ncell);
    EXPECT_FALSE(m.more());
  }
  // One equation: an empty order file.
  std::vector<int32_t> one{0, 1};
  ASSERT_EQ(ceowrite(kv::PairView{kv::IntView(one.data(), 2, "order")}, 1), 0);
  EXPECT_TRUE(units::exists("job_CaEqnOrder.bin"));
  EXPECT_TRUE(Reader("job_CaEqnOrder.bin").recs.empty());
}

// The text form, line for line, on a hand-made system: NEQD 2, rows 3 and
// 4 sparse.
TEST_F(Exports, TextForm) {
  absfix::System s(4, 2);
  s.m(1, 1) = 10.0;
  s.m(2, 1) = s.m(1, 2) = 1.5;
  s.m(3, 1) = s.m(1, 3) = -2.0;
  s.m(4, 1) = s.m(1, 4) = 0.25;
  s.set(2, 2, 4.0);
  s.set(3, 2, 1.0);
  s.set(3, 3, 3.0);
  s.set(4, 3, -0.5);
  s.set(4, 4, 2.0);
  absfix::Work w(4, 2, 400);
  w.assemble(s);
  ASSERT_EQ(cwrite(w.a.dense, w.a.values, w.a.pairs, 2, 4, w.a.lx, units::kScreen, -1), 0);
  std::ifstream m(kCmatText), y(kRhsText);
  const std::string mt((std::istreambuf_iterator<char>(m)), std::istreambuf_iterator<char>());
  const std::string yt((std::istreambuf_iterator<char>(y)), std::istreambuf_iterator<char>());
  const std::string pad(10, ' ');
  EXPECT_EQ(mt, "                 1                 3" + std::string(17, ' ') + std::to_string(3 - 2 + w.a.lx) +
                    "                -1\n"
                    "       1       1" + pad + "0.4000000000000000D+01\n"
                    "       2       1" + pad + "0.1000000000000000D+01\n"
                    "       2       2" + pad + "0.3000000000000000D+01\n"
                    "       3       2" + std::string(9, ' ') + "-0.5000000000000000D+00\n"
                    "       3       3" + pad + "0.2000000000000000D+01\n");
  EXPECT_EQ(yt, pad + "0.1000000000000000D+02\n" + pad + "0.1500000000000000D+01\n" + std::string(9, ' ') + "-0.2000000000000000D+01\n" + pad + "0.2500000000000000D+00\n");
}

// The driver's switches: a file CMAT.RCV asks for the text form when !CMA
// is absent; !CPM -1 with !CAM 1 writes only the absorbed matrix; nothing
// is written after iteration 1.
TEST_F(Exports, DriverSwitches) {
  const absfix::System s = model();
  {
    folder.write(kCmatText, "old\n");
    absfix::Work w(s.neq, s.neqd, 40 * s.neq * s.neq);
    w.assemble(s);
    w.a.nit = 1;
    w.exports = {0, -1, 1};
    zkvxxail(w.a);
    ASSERT_EQ(w.a.status, 0);
    EXPECT_EQ(w.exports[0], -1);
    std::ifstream m(kCmatText);
    std::string first;
    std::getline(m, first);
    EXPECT_EQ(first.size(), 72u);
    EXPECT_TRUE(units::exists(kRhsText));
    EXPECT_TRUE(units::exists("job_CaMAT.bin"));
    for (const char* f : {"job_CMAT.bin", "job_CPMAT.bin", "job_CPXY.bin", "job_CaEqnOrder.bin"})
      EXPECT_FALSE(units::exists(f)) << f;
  }
  std::filesystem::remove(kCmatText);
  std::filesystem::remove(kRhsText);
  std::filesystem::remove("job_CaMAT.bin");
  absfix::Work w(s.neq, s.neqd, 40 * s.neq * s.neq);
  w.assemble(s);
  w.a.nit = 1;
  zkvxxail(w.a);
  ASSERT_EQ(w.a.status, 0);
  w.assemble(s);
  w.a.nit = 2;
  w.exports = {1, 1, 1};
  zkvxxail(w.a);
  ASSERT_EQ(w.a.status, 0);
  EXPECT_TRUE(std::filesystem::is_empty(folder.path()));
}

// An export that cannot be written is left out with an Error naming it;
// the absorption goes on to its solutions.
TEST_F(Exports, FileThatCannotBeOpened) {
  alphacommon::ylabel = "no-such-folder/job";
  const absfix::System s = model();
  absfix::Work w(s.neq, s.neqd, 40 * s.neq * s.neq);
  w.assemble(s);
  w.a.nit = 1;
  w.exports = {1, 1, 1};
  zkvxxail(w.a);
  EXPECT_EQ(w.a.status, 0);
  EXPECT_TRUE(kvtest::stored_starting(4, "Could not open no-such-folder/job_CMAT.bin"));
  EXPECT_TRUE(kvtest::stored_starting(4, "Could not open no-such-folder/job_CaMAT.bin"));
  EXPECT_TRUE(std::filesystem::is_empty(folder.path()));
  const std::vector<double> sol(w.sol.begin(), w.sol.begin() + s.neq);
  EXPECT_NE(sol[5], 0.0);
}

}  // namespace
