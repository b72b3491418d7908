// The stand-alone pedigree reader: the A-inverse it returns and writes to
// "ainverse.giv" / "ainverse.dia" equals inv(A) of the tabular A built here,
// for each builder; a second call takes the cache; a pedigree changed in
// one parent with the same name and size is built again.
#include "pedigree/aidped.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/units.h"
#include "support/refmodel.h"
#include "support/workfolder.h"

namespace {

namespace units = kv::units;
using kvref::Animal;
using kvref::Mat;

// Integer identities 1..n, one line each, parents first.
std::string pedigree_text(const std::vector<Animal>& ped) {
  std::string t = "id sire dam\n";
  for (size_t i = 0; i < ped.size(); ++i)
    t += std::to_string(i + 1) + " " + std::to_string(ped[i].sire) + " " + std::to_string(ped[i].dam) + "\n";
  return t;
}

Mat dense_rows(const kv::StandalonePedigree& r) {
  const int n = r.count;
  Mat m(n, n);
  for (int i = 1; i <= n; ++i) {
    const int64_t last = i < n ? r.rows[size_t(i)] : r.nnz;
    for (int64_t e = r.rows[size_t(i - 1)] + 1; e <= last; ++e) {
      const int c = r.rows[size_t(n + e - 1)];
      m(i, c) = m(c, i) = r.values[size_t(e - 1)];
    }
  }
  return m;
}

Mat dense_giv(const std::string& text, int n) {
  Mat m(n, n);
  std::istringstream in(text);
  int i = 0, j = 0;
  double v = 0;
  while (in >> i >> j >> v) m(i, j) = m(j, i) = v;
  return m;
}

struct Call {
  kv::StandalonePedigree r;
  std::string listing;
};

Call run(int32_t method, bool fresh = false) {
  Call c;
  c.r.name = "herd.ped";
  c.r.stream = units::kData;
  c.r.header = 1;
  c.r.method = method;
  c.r.output = 3;
  c.r.fresh = fresh;
  units::attach_memory(units::kListing);
  aidped(c.r);
  c.listing = units::take_memory(units::kListing);
  units::detach_memory(units::kListing);
  return c;
}

TEST(StandalonePedigree, BuildsCachesAndRebuildsOnChangedContent) {
  kvtest::WorkFolder work("kavrel-aidped");
  std::vector<Animal> ped = kvref::random_pedigree(40, 6, 5);
  work.write("herd.ped", pedigree_text(ped));
  const int n = int(ped.size());
  const Mat a = kvref::relationship(ped);
  const Mat ainv = kvref::inverse_spd(a);
  const std::vector<double> f = kvref::inbreeding(a);

  for (int32_t method : {kv::kPedMethodSireFamily, kv::kPedMethodMeuwissenLuo, 1}) {
    SCOPED_TRACE(method);
    const Call c = run(method);
    ASSERT_EQ(c.r.status, 0) << c.listing;
    EXPECT_FALSE(c.r.from_cache);
    ASSERT_EQ(c.r.count, n);
    EXPECT_LT(kvref::maxabs_diff(dense_rows(c.r), ainv), 1e-10);
    EXPECT_LT(kvref::maxabs_diff(dense_giv(work.read("ainverse.giv"), n), ainv), 1e-12);
    EXPECT_NE(c.listing.find(" PEDIGREE [herd.ped] has 40 identities,"), std::string::npos) << c.listing;
    // ainverse.dia: identity, F and the diagonal of the inverse.
    std::istringstream dia(work.read("ainverse.dia"));
    std::string head;
    std::getline(dia, head);
    EXPECT_EQ(head, "Identity        Inbreeding   Diag_of_Ainverse");
    int id = 0;
    double fi = 0, di = 0;
    for (int i = 1; i <= n; ++i) {
      ASSERT_TRUE(dia >> id >> fi >> di);
      EXPECT_EQ(id, i);
      EXPECT_NEAR(fi, f[size_t(i - 1)], 1e-12);
      EXPECT_NEAR(di, ainv(i, i), 1e-12);
    }
  }

  // The same file again: the cache (of the last method) serves it.
  const Call first = run(1);
  const Call again = run(1);
  EXPECT_TRUE(again.r.from_cache);
  EXPECT_NE(again.listing.find(" A-inverse retrieved from ainverse.bin"), std::string::npos);
  EXPECT_EQ(again.r.values, first.r.values);
  EXPECT_EQ(again.r.rows, first.r.rows);
  EXPECT_EQ(again.r.ids, first.r.ids);
  // Another method, or a fresh build asked for, is not served from it.
  EXPECT_FALSE(run(kv::kPedMethodSireFamily).r.from_cache);
  EXPECT_FALSE(run(kv::kPedMethodSireFamily, true).r.from_cache);

  // One parent changed, same name and size (and possibly the same second).
  size_t k = 7;
  while (ped[k].sire == 0 || ped[k].dam == 0 || ped[k].sire == ped[k].dam || ped[k].sire > 9 ||
         ped[k].dam > 9)
    ++k;
  const std::string before = work.read("herd.ped");
  int other = 1;  // another parent of one digit
  while (other == ped[k].sire || other == ped[k].dam) ++other;
  ped[k].sire = other;
  work.write("herd.ped", pedigree_text(ped));
  ASSERT_EQ(work.read("herd.ped").size(), before.size());
  ASSERT_NE(work.read("herd.ped"), before);
  const Call changed = run(kv::kPedMethodSireFamily);
  EXPECT_FALSE(changed.r.from_cache);
  EXPECT_LT(kvref::maxabs_diff(dense_rows(changed.r), kvref::inverse_spd(kvref::relationship(ped))), 1e-10);
}

TEST(StandalonePedigree, OutOfOrderLinesFailWithTheMessages) {
  kvtest::WorkFolder work("kavrel-aidped");
  work.write("herd.ped", "id sire dam\n1 0 0\n2 0 0\n3 1 2\n3 1 2\n");
  Call c = run(kv::kPedMethodSireFamily);
  EXPECT_EQ(c.r.status, 1);
  EXPECT_EQ(c.r.name, "Pedigree too big! or in error");
  EXPECT_NE(c.listing.find(" Out of order or duplicated Pedigree line: 3 1 2"), std::string::npos) << c.listing;
  EXPECT_NE(c.listing.find(" Overflow or error processing pedigree:"), std::string::npos);
  EXPECT_FALSE(work.exists("ainverse.bin"));
  EXPECT_TRUE(matchtag("ABCD", "ABCX", 3));
  EXPECT_FALSE(matchtag("ABCD", "ABCX", 4));
  EXPECT_TRUE(matchtag("AB", "AB  ", 4));
}

}  // namespace
