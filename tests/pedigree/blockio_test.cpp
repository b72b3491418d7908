// aibnio: the bytes of the records equal those of a writer in the test
// (4-byte little-endian byte counts before and after each record of at
// most 2040 words); reading gives the arrays back; a file cut inside an
// array fails on reading.
#include "pedigree/blockio.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "foundation/units.h"

namespace {

namespace fs = std::filesystem;
namespace units = kv::units;

constexpr int kStream = 43;

class BlockIo : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("kv_blockio_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    units::close(kStream);
    fs::remove_all(dir_);
  }
  std::string path() const { return (dir_ / "cache.bin").string(); }
  int open(units::Status st) {
    units::OpenOptions o;
    o.form = units::Form::unformatted;
    o.status = st;
    return units::open(kStream, path(), o);
  }
  std::string slurp() const {
    std::ifstream in(path(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  fs::path dir_;
};

// Independent writer: each record's byte count (little-endian) around its
// words, the words in little-endian byte order.
void put_le(std::string& out, uint32_t v) {
  for (int b = 0; b < 4; ++b) out += char((v >> (8 * b)) & 0xff);
}
std::string framed(const std::vector<int32_t>& words, const std::vector<size_t>& lengths) {
  std::string out;
  size_t at = 0;
  for (size_t m : lengths) {
    put_le(out, uint32_t(4 * m));
    for (size_t i = 0; i < m; ++i) put_le(out, uint32_t(words[at + i]));
    put_le(out, uint32_t(4 * m));
    at += m;
  }
  return out;
}

std::vector<int32_t> sample(size_t n, int32_t seed) {
  std::vector<int32_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = int32_t(uint32_t(seed) * 2654435761u + uint32_t(i) * 40503u);
  return v;
}

TEST_F(BlockIo, RecordsOfAtMost2040Words) {
  struct Case {
    size_t n;
    std::vector<size_t> records;
  };
  const Case cases[] = {{0, {0}}, {1, {1}}, {2040, {2040, 0}}, {2041, {2040, 1}}, {4080, {2040, 2040, 0}}};
  for (const Case& c : cases) {
    // Two arrays one after the other, as the cache holds them.
    const std::vector<int32_t> a = sample(c.n, 3), b = sample(5, 4);
    std::vector<int32_t> a1 = a, b1 = b;
    ASSERT_EQ(open(units::Status::unknown), 0);
    EXPECT_EQ(aibnio(kStream, kv::IntView(a1.data(), int64_t(c.n)), int64_t(c.n)), 0);
    EXPECT_EQ(aibnio(kStream, kv::IntView(b1.data(), 5), 5), 0);
    units::close(kStream);
    EXPECT_EQ(slurp(), framed(a, c.records) + framed(b, {5})) << c.n;

    std::vector<int32_t> ra(c.n, -1), rb(5, -1);
    ASSERT_EQ(open(units::Status::old), 0);
    EXPECT_EQ(aibnio(-kStream, kv::IntView(ra.data(), int64_t(c.n)), int64_t(c.n)), 0);
    EXPECT_EQ(aibnio(-kStream, kv::IntView(rb.data(), 5), 5), 0);
    units::close(kStream);
    EXPECT_EQ(ra, a) << c.n;
    EXPECT_EQ(rb, b) << c.n;
  }
}

TEST_F(BlockIo, CutFileFailsOnReading) {
  const std::vector<int32_t> a = sample(2041, 9);
  const std::string whole = framed(a, {2040, 1});
  struct Case {
    size_t keep;  // bytes kept
    const char* what;
  };
  const Case cases[] = {
      {whole.size() - 2, "inside the last record's closing count"},
      {4 + 8160 + 4, "after the first record"},
      {4 + 100, "inside the first record"},
      {0, "empty file"},
  };
  for (const Case& c : cases) {
    std::ofstream(path(), std::ios::binary) << whole.substr(0, c.keep);
    std::vector<int32_t> r(2041, 0);
    ASSERT_EQ(open(units::Status::old), 0);
    EXPECT_EQ(aibnio(-kStream, kv::IntView(r.data(), 2041), 2041), 1) << c.what;
    units::close(kStream);
  }
  // A record of another length than the reader expects.
  std::ofstream(path(), std::ios::binary) << framed(a, {2041});
  std::vector<int32_t> r(2041, 0);
  ASSERT_EQ(open(units::Status::old), 0);
  EXPECT_EQ(aibnio(-kStream, kv::IntView(r.data(), 2041), 2041), 1);
}

}  // namespace
