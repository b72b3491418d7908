// record_inverse: a matrix written by a producer in each stored form reads
// back through the row service (zkvvrw) and the G-inverse assembly (zkvxxg)
// to the dense matrix the test started from; the log-determinant word and
// the entry numbers; refusals (a full table, sparse rows in another layout,
// a block outside the workspace) leave the table as it was.
#include "pedigree/matrixtable.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "foundation/messages.h"
#include "foundation/units.h"
#include "foundation/workspace.h"
#include "mme/assembly_fixture.h"
#include "mme/ginverse.h"
#include "support/capture.h"
#include "support/refmodel.h"
#include "support/structures.h"

namespace {

namespace units = kv::units;
using kvref::Mat;

// A small inverse with rows that hold only their diagonal (1, 2 and 4).
Mat sample_inverse() {
  const double rows[5][5] = {{2.0, 0, 0, 0, 0},
                             {0, 3.0, 0, 0, 0},
                             {-1.0, -1.0, 3.0, 0, 0},
                             {0, 0, 0, 1.5, 0},
                             {0.5, 0, -1.0, 0, 2.5}};
  Mat m(5, 5);
  for (int i = 1; i <= 5; ++i)
    for (int j = 1; j <= i; ++j) m(i, j) = m(j, i) = rows[i - 1][j - 1];
  return m;
}

// The workspace of a job, with a producer storing matrices from its bottom.
struct Workspace {
  std::vector<double> words = std::vector<double>(400, -7.0);
  int64_t used = 0;  // workdp::kyxz
  kv::ExtRecord::Table table{};
  int32_t nainv = 2;

  kv::RealView x() { return {words.data(), int64_t(words.size()), "x"}; }
  kv::IntView xi() { return kv::workspace::int_overlay(x()); }

  // Stores m in form `form` behind the used words, the way the producers lay
  // their blocks out: the log-determinant word, the values, and for the
  // sparse form the row offsets and column numbers behind them.
  kv::StoredInverse store(const Mat& m, int64_t form) {
    const int n = m.rows;
    kv::StoredInverse s;
    s.size = n;
    s.form = form;
    s.first = used + 2;
    s.logdet = 0.25 * n;
    int64_t at = s.first;
    if (form == kv::kFormSparse) {
      std::vector<int32_t> ptr, col;
      for (int i = 1; i <= n; ++i) {
        ptr.push_back(int32_t(col.size()));
        for (int j = 1; j <= i; ++j)
          if (m(i, j) != 0.0 || j == i) {
            col.push_back(j);
            words[size_t(at++ - 1)] = m(i, j);
          }
      }
      s.nnz = int64_t(col.size());
      s.index = 2 * (at - 1) + 1;
      int64_t p = s.index;
      for (int32_t v : ptr) xi()(p++) = v;
      for (int32_t v : col) xi()(p++) = v;
      at += (n + s.nnz + 1) / 2;
    } else if (form == kv::kFormDiagonal) {
      for (int i = 1; i <= n; ++i) words[size_t(at++ - 1)] = m(i, i);
    } else {
      for (int i = 1; i <= n; ++i)
        for (int j = 1; j <= i; ++j) words[size_t(at++ - 1)] = m(i, j);
    }
    used = at - 1;
    return s;
  }
};

// Rows 1..n through the row service, as sigma times the relationship matrix
// of record k (model code -k).
Mat through_rows(Workspace& w, int32_t k, int n, double sigma) {
  kvtest::StructTable st{1};
  st.set(1, n, 0, -k, 0);
  std::vector<double> start{sigma};
  int64_t handle[3] = {0, 0, 1};
  kvtest::RowSource src;
  src.comp = st.entry(1);
  src.block = st.entry(1);
  src.triple = kv::HandleTriple(handle);
  src.start = kv::RealView(start.data(), 1, "start");
  src.relref = -k;
  src.lcainv = &w.table;
  src.relvals = w.x();
  src.relints = w.xi();
  const kvtest::Gathered g = kvtest::gather_rows(src, n);
  EXPECT_EQ(g.status, 0);
  EXPECT_EQ(g.protocol, "");
  Mat out(n, n);
  for (int i = 1; i <= n; ++i)
    for (int j = 1; j <= n; ++j) out(i, j) = g.m(i, j);
  return out;
}

// One random term of n equations whose G-inverse is the relationship
// matrix of record k divided by sigma, assembled behind one dense equation.
Mat through_assembly(Workspace& w, int32_t k, int n, double sigma) {
  asmfix::OneTerm o(n);
  const int32_t s = o.t.add_struct(n, -k, 1, 1);
  o.t.set_scalar(s, sigma);
  StructRows src = o.t.source();
  src.lcainv = &w.table;
  src.relvals = w.x();
  src.relints = w.xi();
  asmfix::Area area(n + 1, 1, 800);
  XxgArgs g = o.args(area, src, 10000 + s);
  zkvxxg(g);
  EXPECT_EQ(g.ifault, 0);
  std::vector<int> idx;
  for (int e = 2; e <= n + 1; ++e) idx.push_back(e);
  return kvref::select(area.dense(), idx, idx);
}

Mat diagonal_of(const Mat& m) {
  Mat d(m.rows, m.rows);
  for (int i = 1; i <= m.rows; ++i) d(i, i) = m(i, i);
  return d;
}

TEST(MatrixTable, EveryFormReadsBackAsStored) {
  const Mat a = sample_inverse();
  Mat one(1, 1);
  one(1, 1) = 4.0;
  struct Case {
    Mat m;
    int64_t form;
    Mat want;
  };
  const Case cases[] = {
      {a, kv::kFormSparse, a},
      {one, kv::kFormSparse, one},
      {a, kv::kFormDiagonal, diagonal_of(a)},
      {a, kv::kFormDense, a},
      {one, kv::kFormDense, one},
  };
  Workspace w;
  int32_t expect_entry = 2;
  for (const Case& c : cases) {
    const kv::StoredInverse s = w.store(c.m, c.form);
    int32_t entry = 0;
    ASSERT_EQ(record_inverse(w.table, w.nainv, entry, s, w.x(), w.xi()), 0);
    EXPECT_EQ(entry, expect_entry);
    EXPECT_EQ(w.nainv, ++expect_entry);
    // Entry e is record e + 1, which a structure names by the code -(e + 1).
    const int32_t record = entry + 1;
    const kv::ExtRecord rec(w.table, record);
    EXPECT_EQ(rec.size(), c.m.rows);
    EXPECT_EQ(rec.form(), c.form);
    EXPECT_EQ(rec.first(), s.first);
    EXPECT_EQ(rec.index(), c.form == kv::kFormDense ? s.first - 1 : s.index);
    EXPECT_EQ(w.x()(s.first - 1), 0.25 * c.m.rows);  // the log-determinant word
    const int n = c.m.rows;
    EXPECT_EQ(kvref::maxabs_diff(through_rows(w, record, n, 2.0), kvref::scaled(c.want, 2.0)), 0.0)
        << "form " << c.form << " n " << n;
    EXPECT_LT(kvref::maxabs_diff(through_assembly(w, record, n, 2.0), kvref::scaled(c.want, 0.5)), 1e-15)
        << "form " << c.form << " n " << n;
  }
  // The pedigree's inverse takes entry 1, record 2 (the model code -2 of a
  // pedigree term), and leaves the counter and record 1, the residual
  // weights, alone.
  w.table(1, 1) = 17;
  const kv::StoredInverse s = w.store(a, kv::kFormSparse);
  int32_t entry = kv::kPedigreeEntry;
  ASSERT_EQ(record_inverse(w.table, w.nainv, entry, s, w.x(), w.xi()), 0);
  EXPECT_EQ(entry, 1);
  EXPECT_EQ(w.nainv, expect_entry);
  EXPECT_EQ(w.table(1, 1), 17);
  EXPECT_EQ(w.table(2, 1), 0);
  EXPECT_EQ(kv::ExtRecord(w.table, 2).first(), s.first);
  EXPECT_EQ(kvref::maxabs_diff(through_rows(w, 2, 5, 1.0), a), 0.0);
}

class Refusals : public ::testing::Test {
 protected:
  kvtest::Capture capture_{kv::units::kListing};
  std::string messages() {
    capture_.take(kv::units::kListing);
    return capture_.messages(kv::units::kListing, true);
  }
};

TEST_F(Refusals, RefusedEntriesLeaveTheTableAsItWas) {
  const Mat a = sample_inverse();
  enum Fault { none, full, closing_offset, no_diagonal, past_end, overlap };
  struct Case {
    Fault fault;
    int32_t nainv;
    int32_t status;
    const char* message;
  };
  const Case cases[] = {
      {none, 99, 0, ""},  // the last entry
      {full, 100, kv::kMatrixTableFull, "Too many relationship matrices: the table holds 99"},
      // Row offsets with a closing offset (0, then the elements up to each row).
      {closing_offset, 5, kv::kMatrixBadLayout, "Relationship matrix 5: row 1 not ascending to its diagonal"},
      {no_diagonal, 5, kv::kMatrixBadLayout, "Relationship matrix 5: row 3 not ascending to its diagonal"},
      {past_end, 5, kv::kMatrixOutsideWorkspace, "Relationship matrix 5 does not fit in the workspace"},
      {overlap, 5, kv::kMatrixOutsideWorkspace, "Relationship matrix 5 does not fit in the workspace"},
  };
  for (const Case& c : cases) {
    Workspace w;
    w.nainv = c.nainv;
    w.table(1, 7) = 42;  // an earlier entry
    kv::StoredInverse s = w.store(a, kv::kFormSparse);
    switch (c.fault) {
      case closing_offset: {
        // The triplet layout: n + 1 offsets before the columns.
        std::vector<int32_t> t(size_t(s.size + 1 + s.nnz));
        for (int64_t i = 0; i < s.size + s.nnz; ++i) t[size_t(i + 1)] = w.xi()(s.index + i);
        for (int64_t r = 1; r < s.size; ++r) t[size_t(r)] = w.xi()(s.index + r);
        t[size_t(s.size)] = int32_t(s.nnz);
        for (size_t i = 0; i < t.size(); ++i) w.xi()(s.index + int64_t(i)) = t[i];
        break;
      }
      case no_diagonal:  // row 3 (offset 2, columns 1, 2, 3) loses its diagonal
        w.xi()(s.index + s.size + 2 + 2) = 2;
        break;
      case past_end:
        s.first = int64_t(w.words.size()) - 3;
        s.index = 1;
        break;
      case overlap:
        s.index = 2 * s.first - 1;  // the column numbers on the values
        break;
      default:
        break;
    }
    const std::vector<double> before = w.words;
    kv::ExtRecord::Table table_before = w.table;
    int32_t entry = -1;
    EXPECT_EQ(record_inverse(w.table, w.nainv, entry, s, w.x(), w.xi()), c.status) << c.message;
    const std::string msg = messages();
    if (c.status == 0) {
      EXPECT_EQ(entry, 99);
      EXPECT_EQ(w.nainv, 100);
      EXPECT_EQ(kv::ExtRecord(w.table, kv::ExtRecord::kMaxRecords).size(), s.size);  // the table's last record
      EXPECT_EQ(msg, "");
      continue;
    }
    EXPECT_NE(msg.find(c.message), std::string::npos) << msg;
    EXPECT_EQ(entry, 0);
    EXPECT_EQ(w.nainv, c.nainv);
    EXPECT_EQ(std::memcmp(table_before.data(), w.table.data(), sizeof(table_before.v)), 0) << c.message;
    EXPECT_EQ(std::memcmp(before.data(), w.words.data(), before.size() * sizeof(double)), 0) << c.message;
  }
}

}  // namespace
