#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "foundation/sorts.h"

namespace {

using Index = std::vector<int32_t>;

Index by_sortix(const std::vector<int32_t>& k) {
  Index ix(k.size());
  sortix(static_cast<int32_t>(k.size()), k.data(), ix.data());
  return ix;
}

// The index is a permutation of 1..n and the keys taken in its order ascend.
template <class T>
void expect_sorted_permutation(const std::vector<T>& keys, const Index& ix) {
  ASSERT_EQ(keys.size(), ix.size());
  Index seen(ix);
  std::sort(seen.begin(), seen.end());
  Index one_to_n(ix.size());
  std::iota(one_to_n.begin(), one_to_n.end(), 1);
  ASSERT_EQ(seen, one_to_n);
  for (size_t i = 1; i < ix.size(); ++i) ASSERT_LE(keys[ix[i - 1] - 1], keys[ix[i] - 1]) << i;
}

}  // namespace

TEST(Sorts, SmallAndEmptyInputs) {
  Index ix = {77, 88};
  int32_t k[2] = {5, 1};
  sortix(0, k, ix.data());
  EXPECT_EQ(ix, (Index{77, 88}));  // n below 1 leaves the index alone
  sortix(-3, k, ix.data());
  EXPECT_EQ(ix, (Index{77, 88}));
  sortix(1, k, ix.data());
  EXPECT_EQ(ix[0], 1);
  sortix(2, k, ix.data());
  EXPECT_EQ(ix, (Index{2, 1}));
}

// Equal keys: nine are left to the insertion pass, which never moves them;
// ten go through one partition, which exchanges them pair by pair from the
// ends inwards (traced by hand through the median-of-three and partition steps).
TEST(Sorts, TieOrderOfNineAgainstTen) {
  EXPECT_EQ(by_sortix(std::vector<int32_t>(9, 4)), (Index{1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(by_sortix(std::vector<int32_t>(10, 4)), (Index{1, 9, 8, 7, 6, 5, 4, 3, 2, 10}));

  // Median of three moves the large middle key right and the small right key left.
  EXPECT_EQ(by_sortix({5, 5, 5, 5, 9, 5, 5, 5, 5, 1}), (Index{10, 9, 8, 7, 6, 1, 4, 3, 2, 5}));
  // The same shape with nine keys: insertion alone, equal keys keep their order.
  EXPECT_EQ(by_sortix({5, 5, 5, 5, 9, 5, 5, 5, 1}), (Index{9, 1, 2, 3, 4, 6, 7, 8, 5}));
}

TEST(Sorts, OrderedInputComesBackAsIs) {
  for (int32_t n : {9, 10, 11, 100, 5000}) {
    std::vector<int32_t> k(n);
    std::iota(k.begin(), k.end(), -7);
    Index expect(n);
    std::iota(expect.begin(), expect.end(), 1);
    EXPECT_EQ(by_sortix(k), expect) << n;
  }
}

TEST(Sorts, LargeInputsWithManyTiesAndAdverseShapes) {
  std::mt19937 rng(12345);
  std::vector<std::vector<int32_t>> cases;
  for (int32_t n : {10, 11, 37, 1000, 20000}) {
    std::vector<int32_t> k(n);
    std::uniform_int_distribution<int32_t> few(0, 5), many(-1000000, 1000000);
    for (auto& v : k) v = few(rng);
    cases.push_back(k);
    for (auto& v : k) v = many(rng);
    cases.push_back(k);
  }
  std::vector<int32_t> reversed(20000), organ(20001);
  for (int32_t i = 0; i < 20000; ++i) reversed[i] = 20000 - i;
  for (int32_t i = 0; i <= 20000; ++i) organ[i] = std::min(i, 20000 - i);
  cases.push_back(reversed);
  cases.push_back(organ);
  for (const auto& k : cases) expect_sorted_permutation(k, by_sortix(k));
}

TEST(Sorts, RealKeys) {
  std::vector<float> kr = {2.5f, -1.0f, 2.5f, 0.0f, 1e30f, -1e-30f, 3, 3, 3, 3, 3, -2};
  Index ir(kr.size());
  sortrx(static_cast<int32_t>(kr.size()), kr.data(), ir.data());
  expect_sorted_permutation(kr, ir);

  std::vector<double> kd = {0.3, 0.1, 0.2, 0.1 + 1e-16, 7, -7, 0.25, 1, 2, 3, 4, 5, 6};
  Index id(kd.size());
  sortd1(static_cast<int32_t>(kd.size()), kd.data(), id.data());
  expect_sorted_permutation(kd, id);
  EXPECT_EQ(id[0], 6);
  EXPECT_EQ(id.back(), 5);
}

TEST(Sorts, PairsBySecondThenFirst) {
  const double pairs[] = {5, 1, 2, 1, 0, 2};
  Index ix(3);
  sortd2(3, pairs, ix.data());
  EXPECT_EQ(ix, (Index{2, 1, 3}));

  // Twelve pairs: the second value decides, the first breaks ties.
  std::vector<double> k;
  for (int i = 0; i < 12; ++i) {
    k.push_back((i * 7) % 5);  // first
    k.push_back(i % 3);        // second
  }
  Index iy(12);
  sortd2(12, k.data(), iy.data());
  for (int i = 1; i < 12; ++i) {
    const double* a = &k[2 * (iy[i - 1] - 1)];
    const double* b = &k[2 * (iy[i] - 1)];
    EXPECT_TRUE(a[1] < b[1] || (a[1] == b[1] && a[0] <= b[0])) << i;
  }
}

TEST(Sorts, ColumnOfRecords) {
  // Eleven records of three values; sort on the second.
  const int32_t m = 3, n = 11;
  std::vector<double> data(m * n);
  std::vector<double> col(n);
  for (int i = 0; i < n; ++i) {
    data[i * m] = i;
    data[i * m + 1] = col[i] = (i * 4) % 7 - 3.5;
    data[i * m + 2] = -i;
  }
  Index ix(n);
  sortd3(n, 2, m, data.data(), ix.data());
  expect_sorted_permutation(col, ix);
}

TEST(Sorts, TextsByCharacterCode) {
  // Keys of two characters, blank padded.
  const char keys2[] = "a B A1A ";
  Index ix(4);
  sortax(4, keys2, 2, ix.data());
  EXPECT_EQ(ix, (Index{4, 3, 2, 1}));  // "A " < "A1" < "B " < "a "

  // More than nine texts, with repeats.
  std::vector<std::string> words = {"pear", "Apple", "apple", "fig", "Fig", "b", "B", "pear",
                                    "", "zz", "a", "A"};
  std::string flat;
  for (auto w : words) {
    w.resize(6, ' ');
    flat += w;
  }
  Index iw(words.size());
  sortax(static_cast<int32_t>(words.size()), flat.data(), 6, iw.data());
  for (size_t i = 1; i < iw.size(); ++i)
    EXPECT_LE(std::memcmp(&flat[6 * (iw[i - 1] - 1)], &flat[6 * (iw[i] - 1)], 6), 0) << i;

  // Keys longer than the 60-character pivot holder that differ only after
  // it still come out in full order.
  std::vector<std::string> longk;
  std::string flat70;
  for (int i = 0; i < 12; ++i) {
    std::string k(60, 'x');
    k += std::to_string((i * 5) % 12 + 10);
    k.resize(70, ' ');
    longk.push_back(k);
    flat70 += k;
  }
  Index il(12);
  sortax(12, flat70.data(), 70, il.data());
  expect_sorted_permutation(longk, il);

  // Bytes above 127 sort after ASCII letters.
  const char high[] = "\xe9z";
  Index ih(2);
  sortax(2, high, 1, ih.data());
  EXPECT_EQ(ih, (Index{2, 1}));
}

TEST(Sorts, WordRunsComparedBytewise) {
  // Runs of two words from given positions; the first word of each run is
  // its key byte string, the second breaks ties.
  auto word = [](const char* s) {
    uint64_t w = 0;
    std::memcpy(&w, s, 8);
    return w;
  };
  std::vector<uint64_t> data = {word("BBBBBBBB"), word("00000001"), word("AAAAAAAA"),
                                word("00000002"), word("BBBBBBBB"), word("00000000"),
                                word("aaaaaaaa"), word("00000000"), word("AAAAAAAA"),
                                word("00000001")};
  const int32_t pos[] = {1, 3, 5, 7, 9};
  Index ix(5);
  sortav(5, data.data(), static_cast<int64_t>(data.size()), pos, ix.data());
  EXPECT_EQ(ix, (Index{5, 2, 3, 1, 4}));

  // Bytes compare unsigned (0x80 after "a"); runs that meet the end of the
  // data without a difference count as equal.
  const uint64_t tail[] = {word("aaaaaaaa"), word("\x80\x00\x00\x00\x00\x00\x00\x00"),
                           word("\x80\x00\x00\x00\x00\x00\x00\x00")};
  const int32_t tpos[] = {2, 3, 1};
  Index it(3);
  sortav(3, tail, 3, tpos, it.data());
  EXPECT_EQ(it, (Index{3, 1, 2}));
}
