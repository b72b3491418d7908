// The equation-order cache through the first iteration of a crossed model
// of 5,002 equations: a first run writes EQNORD.BIN (its records read back
// here), a second takes the order from it without ordering; a foreign,
// truncated or too demanding file is deleted and the order computed; small
// models neither read nor write it.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "foundation/optslots.h"
#include "foundation/units.h"
#include "reml/eqcache.h"
#include "reml/iteration.h"
#include "support/capture.h"
#include "support/itfix.h"
#include "support/refmodel.h"
#include "support/workfolder.h"

namespace {

namespace units = kv::units;
namespace os = optslot;

// The framed records of a file.
std::vector<std::vector<char>> records(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<char> all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::vector<char>> out;
  size_t at = 0;
  while (at + 8 <= all.size()) {
    int32_t n = 0, m = 0;
    std::memcpy(&n, all.data() + at, 4);
    if (at + 8 + size_t(n) > all.size()) break;
    std::memcpy(&m, all.data() + at + 4 + size_t(n), 4);
    EXPECT_EQ(n, m);
    out.emplace_back(all.begin() + long(at) + 4, all.begin() + long(at) + 4 + n);
    at += 8 + size_t(n);
  }
  EXPECT_EQ(at, all.size()) << path;
  return out;
}

void write_records(const std::string& path, const std::vector<std::vector<char>>& recs) {
  std::ofstream out(path, std::ios::binary);
  for (const auto& r : recs) {
    const int32_t n = int32_t(r.size());
    out.write(reinterpret_cast<const char*>(&n), 4);
    out.write(r.data(), n);
    out.write(reinterpret_cast<const char*>(&n), 4);
  }
}

template <class T>
T at(const std::vector<char>& r, size_t off) {
  T v{};
  std::memcpy(&v, r.data() + off, sizeof(T));
  return v;
}

class EqCache : public ::testing::Test {
 protected:
  static const itfix::Builder& model() {
    static const itfix::Builder b = itfix::crossed(6000, 2900, 1900, 201, 7);
    return b;
  }
  // One first iteration with the cache allowed; what it wrote to the screen.
  // The cache's own lines tell whether the order was computed: the timer
  // leaves out steps shorter than 0.05 s, so its "Order found" line depends
  // on what ran before in the process.
  std::string run(itfix::Fixture& f) {
    f.aiopt[os::kOrderCache - 1] = 1;
    f.aiopt[os::kDetail - 1] = 1;
    f.aiopt[os::kLargeModel - 1] = units::kValues;
    const int32_t st = f.run(1);
    EXPECT_EQ(st, fault::kStopBeforeUpd);
    return capture.take(units::kScreen);
  }
  // The equation at each position, from the order area the pass leaves.
  static std::vector<int32_t> order_of(itfix::Fixture& f) {
    const int64_t op = f.lx - f.aiopt[os::kOrderWords - 1];
    std::vector<int32_t> o;
    for (int32_t p = 1; p <= f.a.eqs.neq; ++p) {
      int32_t pair[2];
      std::memcpy(pair, &f.a.w(op + p - 1), 8);
      o.push_back(pair[1]);
    }
    return o;
  }
  static std::vector<int32_t> file_order(const std::vector<std::vector<char>>& recs) {
    std::vector<int32_t> o;
    for (size_t k = 1; k < recs.size(); ++k)
      for (size_t b = 0; b < recs[k].size(); b += 4) o.push_back(at<int32_t>(recs[k], b));
    return o;
  }

  kvtest::WorkFolder folder;
  kvtest::Capture capture{units::kScreen};
};

TEST_F(EqCache, WrittenThenRetrieved) {
  const int32_t neq = model().neq;
  ASSERT_GE(neq, 5001);
  std::vector<int32_t> first;
  std::vector<double> sol;
  {
    itfix::Fixture f(model());
    const std::string out = run(f);
    EXPECT_EQ(out.find("retrieved from EQNORD.BIN"), std::string::npos);
    EXPECT_NE(out.find("EQNORD.BIN written"), std::string::npos);
    first = order_of(f);
    sol = f.sol;
    const auto recs = records(kEqCacheFile);
    ASSERT_EQ(recs.size(), 1u + size_t((neq + 999) / 1000));
    ASSERT_EQ(recs[0].size(), 32u);
    EXPECT_EQ(at<int32_t>(recs[0], 0), 1);
    EXPECT_EQ(at<int32_t>(recs[0], 4), neq);
    EXPECT_EQ(at<int32_t>(recs[0], 8), 3);
    EXPECT_EQ(at<int64_t>(recs[0], 16), f.rowptr[size_t(neq)]);  // the factor start
    EXPECT_GT(at<int64_t>(recs[0], 24), 0);
    for (size_t k = 1; k + 1 < recs.size(); ++k) EXPECT_EQ(recs[k].size(), 4000u);
    EXPECT_EQ(file_order(recs), first);
  }
  itfix::Fixture f(model());
  const std::string out = run(f);
  EXPECT_EQ(out.find("Order found"), std::string::npos);
  EXPECT_NE(out.find(" Equation Order retrieved from EQNORD.BIN\n"), std::string::npos);
  EXPECT_TRUE(kvtest::stored(2, " Equation Order retrieved from EQNORD.BIN (present"));
  EXPECT_TRUE(kvtest::stored(2, " because last run failed to complete)"));
  EXPECT_EQ(order_of(f), first);
  EXPECT_EQ(f.sol, sol);
  EXPECT_TRUE(units::exists(kEqCacheFile));
}

// A file for another number of terms, one whose order records end early,
// one whose factor start lies above the current one, and one whose order
// is not a permutation: each is deleted (its stream was open: "Closed: T"),
// the order is computed and a good file written in its place.
TEST_F(EqCache, ForeignOrDamagedFileIsReplaced) {
  itfix::Fixture f0(model());
  run(f0);
  const auto good = records(kEqCacheFile);
  const std::vector<int32_t> want = order_of(f0);
  struct Case {
    const char* what;
    void (*spoil)(std::vector<std::vector<char>>&);
  };
  const Case cases[] = {
      {"terms", [](std::vector<std::vector<char>>& r) { r[0][8] = 4; }},
      {"truncated", [](std::vector<std::vector<char>>& r) { r.resize(3); }},
      {"factor start", [](std::vector<std::vector<char>>& r) {
         const int64_t s = at<int64_t>(r[0], 16) + 1;
         std::memcpy(r[0].data() + 16, &s, 8);
       }},
      {"not a permutation", [](std::vector<std::vector<char>>& r) { std::memcpy(r[2].data(), r[2].data() + 4, 4); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto bad = good;
    c.spoil(bad);
    write_records(kEqCacheFile, bad);
    itfix::Fixture f(model());
    const std::string out = run(f);
    EXPECT_NE(out.find("Closed: T"), std::string::npos);
    EXPECT_EQ(out.find("retrieved from EQNORD.BIN"), std::string::npos);
    EXPECT_NE(out.find("EQNORD.BIN written"), std::string::npos);
    EXPECT_EQ(order_of(f), want);
    EXPECT_EQ(records(kEqCacheFile), good);
  }
}

// 5,000 equations or fewer: no file is read or written.
TEST_F(EqCache, SmallModelsLeaveItAlone) {
  const itfix::Builder small = itfix::crossed(6000, 2900, 1898, 201, 7);
  ASSERT_EQ(small.neq, 5000);
  itfix::Fixture f(small);
  run(f);
  EXPECT_FALSE(units::exists(kEqCacheFile));
  folder.write(kEqCacheFile, "not an order");
  itfix::Fixture g(small);
  const std::string out = run(g);
  EXPECT_EQ(out.find("retrieved from EQNORD.BIN"), std::string::npos);
  EXPECT_EQ(out.find("Closed:"), std::string::npos);
  std::ifstream in(kEqCacheFile);
  std::string text;
  std::getline(in, text);
  EXPECT_EQ(text, "not an order");
}

}  // namespace
