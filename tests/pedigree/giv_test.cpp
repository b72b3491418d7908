// getgiv and the relationship-matrix file layouts: every layout written by
// an independent writer here reads back to the stored inverse and log|G| of
// a dense reference (LAPACK through tests/support/refmodel); the reader's
// decisions for sparse files and GRM inversion; damaged files and a
// workspace too small refused with nothing recorded; saving and finding
// twin files; the qualifier readers.
#include "pedigree/giv.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "foundation/blocks/alphacommon.h"
#include "foundation/blocks/facode.h"
#include "foundation/blocks/kvr_constants.h"
#include "foundation/blocks/workin.h"
#include "foundation/kvconst.h"
#include "foundation/packed.h"
#include "foundation/records.h"
#include "foundation/units.h"
#include "foundation/workspace.h"
#include "pedigree/givfiles.h"
#include "pedigree/matrixtable.h"
#include "support/refmodel.h"
#include "support/workfolder.h"

namespace {

namespace units = kv::units;
using kvref::Mat;

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// ----- Reference matrices ------------------------------------------------

// 7 x 7, positive definite, cells (3,1) and (6,4) zero.
Mat seven() {
  // Each off-diagonal cell lies between -0.35 and 0.25 and a row has six of them, so their
  // absolute sum is at most 2.1 against a diagonal of at least 4.5; that dominance makes the
  // matrix positive definite. The formula itself never gives zero: cell (2,1) has (6 + 1) % 7 = 0
  // and becomes -0.35.
  Mat m(7, 7);
  for (int i = 1; i <= 7; ++i)
    for (int j = 1; j <= i; ++j) m(i, j) = m(j, i) = i == j ? 4.0 + 0.5 * i : 0.1 * ((i * 3 + j) % 7) - 0.35;
  // These are the only two zeros, so a triplet file that leaves zeros out has 26 of the 28 cells
  // of the lower triangle, enough of a gap to be read as sparse.
  m(3, 1) = m(1, 3) = 0.0;
  m(6, 4) = m(4, 6) = 0.0;
  return m;
}

// A sparse inverse of 1200 rows: a band of two neighbours plus a far one.
Mat sparse1200() {
  // The off-diagonals are -0.625, -0.75 and -0.625 for distances 1, 2 and 37. A row meets each
  // distance at most twice, a sum of 4.0 against a diagonal of at least 6.0, so the matrix is
  // positive definite. The lower triangle has 1200 + 1199 + 1198 + 1163 = 4760 nonzero cells.
  const int n = 1200;
  Mat m(n, n);
  for (int i = 1; i <= n; ++i) {
    m(i, i) = 6.0 + (i % 5) * 0.25;
    for (int d : {1, 2, 37})
      if (i - d >= 1) m(i, i - d) = m(i - d, i) = -0.5 - 0.125 * (d % 3);
  }
  return m;
}

// Single-precision files lose digits when written. The reference is computed from the rounded
// cells, so a comparison measures the reader's error and not the loss in the file.
Mat rounded_single(const Mat& a) {
  Mat r = a;
  for (double& v : r.v) v = double(float(v));
  return r;
}

// Only the diagonal is assigned; the other cells rely on a new Mat starting at zero.
Mat diagonal_of(const Mat& a) {
  Mat d(a.rows, a.cols);
  for (int i = 1; i <= a.rows; ++i) d(i, i) = a(i, i);
  return d;
}

// ----- The independent writer ---------------------------------------------

std::string num(double v) {
  // Seventeen significant digits bring a double back bit for bit, so text layouts add no rounding
  // of their own. The longest such number takes 24 characters and fits the buffer.
  char b[40];
  std::snprintf(b, sizeof b, "%.17g", v);
  return b;
}

// Writes records framed as in Fortran sequential unformatted files: a 4-byte length, the body, the
// same length again, in the machine's byte order. A record of two doubles and an int32_t has a
// body of 20 bytes and takes 28 in the file. The stream is flushed when the object is destroyed,
// so its scope must end before the file is read.
class Binary {
 public:
  explicit Binary(const std::string& path) : o_(path, std::ios::binary) {}
  template <class... T>
  void record(const T&... items) {
    // The body is gathered first because its length has to be written ahead of it.
    std::string body;
    (add(body, items), ...);
    const uint32_t len = uint32_t(body.size());
    o_.write(reinterpret_cast<const char*>(&len), 4);
    o_.write(body.data(), std::streamsize(body.size()));
    o_.write(reinterpret_cast<const char*>(&len), 4);
  }

 private:
  template <class T>
  static void add(std::string& s, const T& v) {
    // The three vector types contribute their elements without a count; anything else is copied as
    // raw object bytes. The width follows the argument's type, so 2.0 writes 8 bytes and 0.0f
    // writes 4, and another vector type would need adding here or its internals would be written.
    if constexpr (std::is_same_v<T, std::vector<float>> || std::is_same_v<T, std::vector<double>> ||
                  std::is_same_v<T, std::vector<int32_t>>) {
      s.append(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(v[0]));
    } else {
      s.append(reinterpret_cast<const char*>(&v), sizeof(T));
    }
  }
  std::ofstream o_;
};

// The digit in Dgiv3, Dgiv2 and Dgiv1 is the number of items in the first record: cell (1,1), then
// log|G|, then an integer.
enum class Layout {
  GivTriplets, GivTripletsUpper, GivDense, GivDenseOrder, Dgiv3, Dgiv2, Dgiv1, SgivDense, SgivCompact,
  SgivSplit, GrmDense, GrmLabelled, GrmTriplets, GrmDiagonal, Dgrm, SgrmDense, SgrmDiagonal
};

// grm marks a file that holds G and not its inverse, so the reader has to invert it. single sets
// the rounding of the references and the tolerances, and diagonal the storage form expected.
struct LayoutCase {
  Layout layout;
  const char* file;
  const char* qualifiers;
  bool grm, single, diagonal;
};

// Cases share file names, so each write replaces the file of an earlier case. The N in "!DENSE N"
// is a placeholder that the tests exchange for the order of the matrix before reading.
const LayoutCase kLayouts[] = {
    {Layout::GivTriplets, "G.giv", "", false, false, false},
    {Layout::GivTripletsUpper, "G.giv", "", false, false, false},
    {Layout::GivDense, "G.giv", "!DENSE", false, false, false},
    {Layout::GivDenseOrder, "G.giv", "!DENSE N", false, false, false},
    {Layout::Dgiv3, "G.dgiv", "", false, false, false},
    {Layout::Dgiv2, "G.dgiv", "", false, false, false},
    {Layout::Dgiv1, "G.dgiv", "", false, false, false},
    {Layout::SgivDense, "G.sgiv", "", false, true, false},
    {Layout::SgivCompact, "G.sgiv", "", false, true, false},
    {Layout::SgivSplit, "G.sgiv", "", false, true, false},
    {Layout::GrmDense, "G.grm", "", true, false, false},
    {Layout::GrmLabelled, "G.grm", "", true, false, false},
    {Layout::GrmTriplets, "G.grm", "", true, false, false},
    {Layout::GrmDiagonal, "G.grm", "", true, false, true},
    {Layout::Dgrm, "G.dgrm", "", true, false, false},
    {Layout::SgrmDense, "G.sgrm", "", true, true, false},
    {Layout::SgrmDiagonal, "G.sgrm", "", true, true, true},
};

// Writes m (the matrix the file holds) in the layout; ldet is the log|G|
// that headers carry.
void write_layout(const std::string& path, Layout l, const Mat& m, double ldet) {
  const int n = m.rows;
  // Opened through text() by the text layouts alone; the binary ones open the same path with a
  // Binary of their own. Both are closed by the time the function returns, so the file is complete
  // for the reader.
  std::ofstream t;
  auto text = [&] { t.open(path); };
  switch (l) {
    case Layout::GivTriplets:
      text();
      // Zeros are left out, but a diagonal cell is written even when zero, so each row ends with
      // its diagonal.
      for (int i = 1; i <= n; ++i)
        for (int j = 1; j <= i; ++j)
          if (m(i, j) != 0.0 || i == j) t << i << " " << j << " " << num(m(i, j)) << "\n";
      break;
    case Layout::GivTripletsUpper:  // the upper triangle column by column
      text();
      // The cells come in the order of the lower triangle with the two indices exchanged, and
      // commas stand between the fields, with and without a blank after them.
      for (int i = 1; i <= n; ++i)
        for (int j = 1; j <= i; ++j)
          if (m(j, i) != 0.0 || i == j) t << j << "," << i << ", " << num(m(j, i)) << "\n";
      break;
    case Layout::GivDense:
    case Layout::GrmDense:
      text();
      for (int i = 1; i <= n; ++i) {
        // A row starts on a new line and breaks after every fourth number, so row 7 takes two
        // lines, of four and three numbers.
        for (int j = 1; j <= i; ++j) t << num(m(i, j)) << ((j % 4 == 0 || j == i) ? "\n" : " ");
      }
      break;
    case Layout::GrmLabelled:
      text();
      for (int i = 1; i <= n; ++i) {
        t << "\"id" << i << "\"";
        for (int j = 1; j <= i; ++j) t << " " << num(m(i, j));
        t << "\n";
      }
      break;
    case Layout::GivDenseOrder: {
      text();
      int k = 0;
      // Line breaks ignore the rows here: six numbers to a line put rows 1 to 3 on the first line.
      // The shape of the file does not show the order, which the qualifier gives.
      for (int i = 1; i <= n; ++i)
        for (int j = 1; j <= i; ++j) t << num(m(i, j)) << (++k % 6 == 0 ? "\n" : " ");
      t << "\n";
      break;
    }
    case Layout::GrmTriplets:  // the cells of a row from the last column back
      text();
      // Only cell (1,1) is written when zero. A later row of zeros would be missing from the file
      // altogether, unlike in the inverse triplets above.
      for (int i = 1; i <= n; ++i)
        for (int j = i; j >= 1; --j)
          if (m(i, j) != 0.0 || (i == 1 && j == 1)) t << i << " " << j << " " << num(m(i, j)) << "\n";
      break;
    case Layout::GrmDiagonal:
      text();
      for (int i = 1; i <= n; ++i) t << num(m(i, i)) << "\n";
      break;
    case Layout::Dgiv3:
    case Layout::Dgiv2:
    case Layout::Dgiv1:
    case Layout::Dgrm: {
      Binary b(path);
      // Row 1 shares its record with the header, which is why the rows below start at 2. The three
      // headers have bodies of 20, 16 and 8 bytes.
      if (l == Layout::Dgiv3 || l == Layout::Dgrm)
        b.record(m(1, 1), ldet, int32_t(0));
      else if (l == Layout::Dgiv2)
        b.record(m(1, 1), ldet);
      else
        b.record(m(1, 1));
      for (int i = 2; i <= n; ++i) {
        std::vector<double> r;
        for (int j = 1; j <= i; ++j) r.push_back(m(i, j));
        b.record(r);
      }
      break;
    }
    case Layout::SgivDense:
    case Layout::SgrmDense: {
      Binary b(path);
      // The inverse carries log|G| and an integer after the first cell; the GRM has the first cell
      // alone, a body of 4 bytes.
      if (l == Layout::SgivDense)
        b.record(float(m(1, 1)), float(ldet), int32_t(0));
      else
        b.record(float(m(1, 1)));
      for (int i = 2; i <= n; ++i) {
        std::vector<float> r;
        for (int j = 1; j <= i; ++j) r.push_back(float(m(i, j)));
        b.record(r);
      }
      break;
    }
    case Layout::SgivCompact:
    case Layout::SgivSplit: {
      Binary b(path);
      const bool compact = l == Layout::SgivCompact;
      // The header adds the order and a code, 77 for the compact rows and 7 for the split ones.
      b.record(float(m(1, 1)), float(ldet), int32_t(0), int32_t(n), int32_t(compact ? 77 : 7));
      for (int i = 2; i <= n; ++i) {
        std::vector<int32_t> c;
        std::vector<float> v;
        for (int j = 1; j <= i; ++j)
          if (m(i, j) != 0.0 || j == i) {
            c.push_back(j);
            v.push_back(float(m(i, j)));
          }
        // A compact row is one record: the count, then column and value alternating. The value's
        // bits are copied into an int32_t, since a conversion would cut 0.5 to 0.
        if (compact) {
          std::string pairs;
          std::vector<int32_t> words;
          for (size_t k = 0; k < c.size(); ++k) {
            words.push_back(c[k]);
            int32_t w;
            std::memcpy(&w, &v[k], 4);
            words.push_back(w);
          }
          b.record(int32_t(c.size()), words);
        } else {
          // A split row takes two records, the count with all columns and then all values in the
          // same order.
          b.record(int32_t(c.size()), c);
          b.record(v);
        }
      }
      break;
    }
    case Layout::SgrmDiagonal: {
      Binary b(path);
      // The order stands alone in the first record and the whole diagonal follows in the second.
      b.record(int32_t(n));
      std::vector<float> v;
      for (int i = 1; i <= n; ++i) v.push_back(float(m(i, i)));
      b.record(v);
      break;
    }
  }
}

// ----- Running the reader ---------------------------------------------------

struct Entry {
  // A copy of the fields of the global record, which the next read clears and overwrites.
  int64_t size = 0, form = 0, first = 0, index = 0, groupsdf = 0;
};

// What one run of getgiv left behind. After a refusal, or when no entry was made, inverse stays
// empty and logdet 0, so status has to be checked before they are used.
struct Read {
  int32_t status = -1;
  std::string listing, screen;
  Entry entry;
  Mat inverse;  // the stored inverse, dense
  double logdet = 0;
  int64_t kyxz = 0;
  int32_t nainv = 0, counter = 0;
};

// Runs getgiv in a workspace of its own with the screen and the listing
// collected.
class Runner {
 public:
  // Both outputs are collected in memory, and the screen unit is set through the global
  // workin::dvmdlu. The units are global as well, so two Runners should not be alive together.
  Runner() {
    units::attach_memory(units::kListing);
    units::attach_memory(units::kScreen);
    workin::dvmdlu = units::kScreen;
  }
  ~Runner() {
    units::close(units::kData);
    units::detach_memory(units::kListing);
    units::detach_memory(units::kScreen);
  }

  // Reads file with the job line "file qualifiers" in a workspace of `words`
  // words, 10 of them in use before.
  Read read(const std::string& file, const std::string& qualifiers, int64_t words = 4000000) {
    // The workspace starts at -7 and not at zero, so a reader that counts on cleared words gives
    // visibly wrong cells. xi views the same storage as integers, two to a word.
    words_.assign(size_t(words), -7.0);
    kv::RealView x(words_.data(), words, "x");
    kv::IntView xi = kv::workspace::int_overlay(x);
    // Globals keep their values between runs, so the record is cleared and the counters are reset
    // each time. The values 2, 1 and 10 set here are the ones expect_nothing_recorded looks for
    // after a refusal.
    kvr_constants::lcainv.fill(0);
    workin::nainv = 2;
    alphacommon::line = file + " " + qualifiers;
    facode::actuallineln = alphacommon::line.len_trim() + 1;
    alphacommon::binfle = file;
    Read r;
    r.kyxz = 10;
    r.counter = 1;
    r.status = getgiv(r.counter, units::kData, r.kyxz, x, xi);
    r.nainv = workin::nainv;
    r.listing = units::take_memory(units::kListing);
    r.screen = units::take_memory(units::kScreen);
    const kv::ExtRecord rec(kvr_constants::lcainv, 3);  // the first file's entry 2
    r.entry = {rec.size(), rec.form(), rec.first(), rec.index(), rec.groupsdf()};
    if (r.status != 0 || rec.size() == 0) return r;
    // log|G| sits in the word just before the values: with 10 words in use it is word 11 and the
    // values start at word 12.
    r.logdet = x(rec.first() - 1);
    const int n = int(rec.size());
    r.inverse = Mat(n, n);
    if (rec.form() == kv::kFormDense) {
      for (int i = 1; i <= n; ++i)
        for (int j = 1; j <= i; ++j) r.inverse(i, j) = r.inverse(j, i) = x(rec.first() + kv::packed_lower(i, j) - 1);
    } else if (rec.form() == kv::kFormDiagonal) {
      for (int i = 1; i <= n; ++i) r.inverse(i, i) = x(rec.first() + i - 1);
    } else {
      // index counts integers and the values are counted in words, so it is halved first. For the
      // 7 x 7 sparse case index is 75: (75 - 1) / 2 = 37 is the last value word, and 37 - 12 + 1 =
      // 26 values.
      const int64_t nnz = (rec.index() - 1) / 2 - rec.first() + 1;  // the tables follow the values
      for (int i = 1; i <= n; ++i) {
        // The first n integers give the number of values before each row, and the columns of all
        // values follow them. With counts 0, 1, 2 for three diagonal cells, row 2 runs from entry
        // 2 to entry 2 and its column is at index + 4. The last row has no next count, so it ends
        // at nnz.
        const int64_t to = i < n ? int64_t{xi(rec.index() + i)} : nnz;
        for (int64_t e = int64_t{xi(rec.index() + i - 1)} + 1; e <= to; ++e) {
          const int j = xi(rec.index() + n + e - 1);
          r.inverse(i, j) = r.inverse(j, i) = x(rec.first() + e - 1);
        }
      }
    }
    return r;
  }

 private:
  std::vector<double> words_;
};

class Giv : public ::testing::Test {
 protected:
  // Members are destroyed in reverse order, so the Runner closes the data unit before the folder
  // object goes. The declarations should stay in this order.
  kvtest::WorkFolder folder_;
  Runner run_;
};

// A layout written from the inverse ginv (for a GRM, from its inverse; for
// the diagonal forms, from the diagonal of what the file would hold) reads
// back to the inverse and log|G| that LAPACK gives for what the file holds.
void check_layout(Runner& run, const LayoutCase& c, const Mat& ginv, const std::string& what) {
  SCOPED_TRACE(what + " " + c.file + " layout " + std::to_string(int(c.layout)));
  const int n = ginv.rows;
  // The references of each kind of file, computed once per matrix.
  struct Ref {
    Mat held, expected;  // what the file holds, the inverse to store
    double logg;
  };
  // The references are kept because inverting 1200 rows for each layout would be slow; the 17
  // layouts need only six per matrix. The key holds what plus three letters, for example
  // "1200GSf", so what must differ between matrices or one would be checked against another's
  // reference.
  static std::map<std::string, Ref> refs;
  const std::string key = what + (c.grm ? "G" : "I") + (c.single ? "S" : "D") + (c.diagonal ? "d" : "f");
  if (!refs.count(key)) {
    // The order matters. The diagonal is cut from G before inverting, because the diagonal of an
    // inverse is not the inverse of a diagonal, and rounding comes last so that expected follows
    // from exactly what the file holds. For a file of the inverse, log|G| is minus the
    // log-determinant of its cells.
    Mat held = c.grm ? kvref::inverse_spd(ginv) : ginv;
    if (c.diagonal) held = diagonal_of(held);
    if (c.single) held = rounded_single(held);
    const Mat expected = c.grm ? kvref::inverse_spd(held) : held;
    refs[key] = {held, expected, c.grm ? kvref::logdet_spd(held) : -kvref::logdet_spd(held)};
  }
  const Mat& held = refs[key].held;
  const Mat& expected = refs[key].expected;
  const double logg = refs[key].logg;
  // Layouts whose header has room for log|G| get the true value; for the others the reader can
  // only reach logg by calculation.
  write_layout(c.file, c.layout, held, logg);
  std::string q = c.qualifiers;
  if (q == "!DENSE N") q = "!DENSE " + std::to_string(n);
  const auto t0 = std::chrono::steady_clock::now();
  const Read r = run.read(c.file, q);
  // Setting GIV_PEEK in the environment prints the time and the listing of each read; the checks
  // are not affected.
  if (getenv("GIV_PEEK")) std::fprintf(stderr, "%s layout %d %.3f s\n%s\n", c.file, int(c.layout), std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), r.listing.c_str());
  ASSERT_EQ(r.status, 0) << r.listing;
  const double tol = c.single ? 1e-6 : 1e-10;
  EXPECT_EQ(r.entry.size, n);
  EXPECT_EQ(r.entry.first, 12);
  EXPECT_EQ(r.entry.groupsdf, 0);
  // Only inverses written with their zeros left out stay sparse. GRM triplets have zeros left out
  // too, but their inverse is stored dense.
  const bool sparse = (c.layout == Layout::GivTriplets || c.layout == Layout::GivTripletsUpper ||
                       c.layout == Layout::SgivCompact || c.layout == Layout::SgivSplit);
  const int64_t form = c.diagonal ? kv::kFormDiagonal : sparse ? kv::kFormSparse : kv::kFormDense;
  EXPECT_EQ(r.entry.form, form);
  if (form == kv::kFormDense) {
    EXPECT_EQ(r.entry.index, 11);
  }
  if (form == kv::kFormDiagonal) {
    EXPECT_EQ(r.entry.index, 0);
  }
  if (form == kv::kFormSparse) {
    // The count follows the writer's rule, zero diagonals included. For the 7 x 7 matrix it is 26,
    // which puts the integer tables at 2 * (11 + 26) + 1 = 75, the first integer after word 37.
    int64_t nnz = 0;
    for (int i = 1; i <= n; ++i)
      for (int j = 1; j <= i; ++j) nnz += (held(i, j) != 0.0 || i == j);
    EXPECT_EQ(r.entry.index, 2 * (11 + nnz) + 1);
  }
  // The tolerance is relative to the largest cell but never drops below tol itself, so matrices of
  // small cells are not held to an unreachable limit.
  EXPECT_LE(kvref::maxabs_diff(r.inverse, expected), tol * std::max(1.0, kvref::maxabs(expected)));
  EXPECT_NEAR(r.logdet, logg, tol * std::max(1.0, std::fabs(logg)) * (c.single ? 10 : 1));
  const std::string rows = std::to_string(n) + " rows";
  // Diagonal is tested before grm because both diagonal layouts are GRM files as well and print
  // the diagonal message.
  if (c.diagonal) {
    EXPECT_TRUE(has(r.listing, " Diagonal matrix of " + rows + " read from " + c.file)) << r.listing;
  } else if (c.grm) {
    EXPECT_TRUE(has(r.listing, " Inverse G structure of " + rows + " obtained by inverting matrix read from " + c.file))
        << r.listing;
  } else if (c.layout == Layout::SgivCompact || c.layout == Layout::SgivSplit) {
    EXPECT_TRUE(has(r.listing, " inverse of order " + std::to_string(n) + " saved in")) << r.listing;
  } else {
    EXPECT_TRUE(has(r.listing, " Inverse G structure of " + rows)) << r.listing;
  }
}

}  // namespace

TEST_F(Giv, EveryLayoutReadsBackSevenBySeven) {
  for (const LayoutCase& c : kLayouts) check_layout(run_, c, seven(), "7x7");
}

// A dense triangle of this order takes 1200 * 1201 / 2 = 720600 words, well within the default
// workspace of 4000000.
TEST_F(Giv, EveryLayoutReadsBackSparse1200) {
  for (const LayoutCase& c : kLayouts) check_layout(run_, c, sparse1200(), "1200");
}

namespace {

// The temporary stream is destroyed at the end of the statement, so the text is on disk before a
// reader opens it.
void write_text(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// What a refused file leaves: no entry, the counters and the used length as
// they were.
void expect_nothing_recorded(const Read& r) {
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.entry.size, 0);
  EXPECT_EQ(r.entry.form, 0);
  EXPECT_EQ(r.nainv, 2);
  EXPECT_EQ(r.counter, 1);
  EXPECT_EQ(r.kyxz, 10);
}

}  // namespace

TEST_F(Giv, SparseFileDecisions) {
  // Every cell diagonal: a diagonal matrix; with !ADD the increment makes it sparse.
  write_text("D.giv", "1 1 2\n2 2 4\n3 3 5\n");
  // The file holds the inverse with determinant 2 * 4 * 5 = 40, hence log|G| = -log 40.
  Read r = run_.read("D.giv", "");
  ASSERT_EQ(r.status, 0) << r.listing;
  EXPECT_EQ(r.entry.form, kv::kFormDiagonal);
  EXPECT_TRUE(has(r.listing, " Diagonal matrix of 3 rows read from D.giv")) << r.listing;
  EXPECT_NEAR(r.logdet, -std::log(40.0), 1e-12);
  EXPECT_EQ(r.inverse(2, 2), 4.0);
  r = run_.read("D.giv", "!ADD 1000");
  ASSERT_EQ(r.status, 0) << r.listing;
  EXPECT_EQ(r.entry.form, kv::kFormSparse);
  EXPECT_NEAR(r.inverse(2, 2), 4.001, 1e-9);
  EXPECT_TRUE(has(r.listing, "since the !ADD 1000 qualifier was supplied.")) << r.listing;

  // Every cell of the lower triangle, zeros written out: read as dense.
  const Mat m = seven();
  // All 28 triplets are written, the two zero cells too. Leaving those two out, as
  // Layout::GivTriplets does, gives a sparse matrix from the same values.
  std::string full;
  for (int i = 1; i <= 7; ++i)
    for (int j = 1; j <= i; ++j) full += std::to_string(i) + " " + std::to_string(j) + " " + num(m(i, j)) + "\n";
  write_text("F.giv", full);
  r = run_.read("F.giv", "");
  ASSERT_EQ(r.status, 0) << r.listing;
  EXPECT_TRUE(has(r.listing, " but is evidently DENSE.  It may read faster if a DENSE format is used.")) << r.listing;
  EXPECT_EQ(r.entry.form, kv::kFormDense);
  EXPECT_LE(kvref::maxabs_diff(r.inverse, m), 1e-12);
  EXPECT_NEAR(r.logdet, -kvref::logdet_spd(m), 1e-10);

  // A zero diagonal: NULL rows with !NUL (their count the groups), else a
  // singular pivot that sets GROUPSDF.
  write_text("Z.giv", "1 1 2\n2 2 0\n3 1 -1\n3 3 3\n");
  r = run_.read("Z.giv", "!NUL");
  ASSERT_EQ(r.status, 0) << r.listing;
  EXPECT_TRUE(has(r.listing, " Notice: 1 zero diagonals in inverse assumed to be NULL rows")) << r.listing;
  EXPECT_EQ(r.entry.groupsdf, 1);
  // The same file without !NUL: its one zero diagonal now gives GROUPSDF 2 where !NUL gave 1.
  r = run_.read("Z.giv", "");
  ASSERT_EQ(r.status, 0) << r.listing;
  EXPECT_TRUE(has(r.listing, " Notice: 1 zero diagonals in inverse assumed to include Lagrangian rows")) << r.listing;
  EXPECT_TRUE(has(r.listing, " Note: GROUPSDF set to 2 becasue of singularities in GIV matrix")) << r.listing;
  EXPECT_EQ(r.entry.groupsdf, 2);

  // An indefinite inverse: its negative pivot is noted.
  write_text("N.giv", "1 1 1\n2 1 2\n2 2 1\n3 3 1\n");
  // Eliminating row 1 leaves 1 - 2 * 2 / 1 = -3 as the second pivot; the other two pivots are 1,
  // so exactly one is negative.
  r = run_.read("N.giv", "");
  ASSERT_EQ(r.status, 0) << r.listing;
  EXPECT_TRUE(has(r.listing, " Note: The 1 negative pivots detected while calculation the LOG DET ")) << r.listing;
}

TEST_F(Giv, LargeDenseInverseNeedsLdet) {
  // The triangle alone takes 2000 * 2001 / 2 = 2001000 words, and the reads below raise the
  // workspace to 7000000.
  const int n = 2000;
  {
    Binary b("L.dgiv");
    // The header holds only the first cell, so the file offers no log|G|. The matrix is twice the
    // identity, which makes the true value -2000 log 2, about -1386.3.
    b.record(2.0);
    for (int i = 2; i <= n; ++i) {
      std::vector<double> row(size_t(i), 0.0);
      row.back() = 2.0;
      b.record(row);
    }
  }
  Read r = run_.read("L.dgiv", "", 7000000);
  ASSERT_EQ(r.status, 0) << r.listing;
  EXPECT_TRUE(has(r.listing, " Note: Specify !LDET to set or force calculation of log|G|")) << r.listing;
  // Zero stands for a value that was not calculated. At 1200 rows the same header still gets its
  // log-determinant calculated, so the order decides.
  EXPECT_EQ(r.logdet, 0.0);
  r = run_.read("L.dgiv", "!LDET", 7000000);
  ASSERT_EQ(r.status, 0) << r.listing;
  EXPECT_NEAR(r.logdet, -n * std::log(2.0), 1e-8);
  // A number after !LDET is stored as given, even though it differs from what calculation would
  // yield.
  r = run_.read("L.dgiv", "!LDET -12.5", 7000000);
  EXPECT_EQ(r.logdet, -12.5);
}

TEST_F(Giv, GrmInverterChoice) {
  // G with row and column 3 zero.
  const std::string zero_row = "1.0\n0.2 1.0\n0 0 0\n0.1 0.3 0 1.0\n";
  // pd is the plain invertible case. In indefinite the covariance 2.0 exceeds both variances of
  // 1.0, giving a leading 2 x 2 determinant of 1 - 4 = -3, and negative has a diagonal cell below
  // zero.
  const std::string pd = "2.0\n0.5 1.5\n0.25 0.125 1.25\n";
  const std::string indefinite = "1.0\n2.0 1.0\n0.1 0.2 3.0\n";
  const std::string negative = "1.0\n0.1 -0.25\n";
  // Every string in lines must occur in the listing and none in absent may. Several are pieces cut
  // off before a printed number, so they do not depend on its format.
  struct Case {
    const char* name;
    std::string text, qualifiers;
    int32_t status;
    std::vector<std::string> lines, absent;
  } cases[] = {
      {"zero row", zero_row, "", 0,
       {" The GRM is being inverted using a 'Singular G' routine which accommodates",
        " the 1 zero rows and singularities by adding Lagrangian rows to the inverse."},
       {" The default inversion routine generates a generalized inverse "}},
      {"zero row !NUL", zero_row, "!NUL", 0,
       {" The default inversion routine generates a generalized inverse ", "     where the zero rows are retained.",
        " Warning: Since the singularities appear to be structurally NULL rows, "},
       {"'Singular G'"}},
      {"!PRE 10", pd, "!PRE 10", 0, {" Inverse G structure of 3 rows obtained by inverting matrix read from G.grm"},
       {"'Singular G'", "generalized inverse"}},
      {"!PSD negative roots", indefinite, "!PSD", 1,
       {"        Fault declared because matrix has negative roots but !PSD is declared."}, {}},
      {"not positive definite", indefinite, "", 1,
       {" Notice: Overlarge covariance X[2,1] = ABS(", " The GRM matrix is not positive definite.  ",
        "Use !PSD (Positive Semi Definite) or !NSD (Negative Smi Definite)", "to invoke a different inversion routines."},
       {}},
      {"!ADD", negative, "!ADD 1", 1,
       {"Notice: !ADD 1 has instructed Kavrel to add", " to non-zero diagonal ",
        "elements hoping to make the matrix positive (semi) definite.", "        1 negative diagonal elements in this matrix.",
        "        Use !ADD ", " to increase all (non-zero) diagonal elements"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_text("G.grm", c.text);
    const Read r = run_.read("G.grm", c.qualifiers);
    EXPECT_EQ(r.status, c.status) << r.listing;
    for (const std::string& l : c.lines) EXPECT_TRUE(has(r.listing, l)) << l << "\n" << r.listing;
    for (const std::string& l : c.absent) EXPECT_FALSE(has(r.listing, l)) << l << "\n" << r.listing;
    if (c.status == 1) expect_nothing_recorded(r);
  }

  // The generalised inverse keeps the zero row as a zero row and gives the
  // inverse of the rest; the Lagrangian form borders it.
  write_text("G.grm", zero_row);
  // The loop left the text of its last case in G.grm, so the file had to be written again for this
  // read.
  Read r = run_.read("G.grm", "!NUL");
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.entry.groupsdf, 1);
  // rest is G without row and column 3. keep holds 1-based rows while g is indexed from 0, hence
  // the - 1. The log-determinant is compared with that of rest because the determinant of the full
  // G is zero.
  Mat rest(3, 3);
  const int keep[3] = {1, 2, 4};
  const double g[4][4] = {{1.0, 0.2, 0, 0.1}, {0.2, 1.0, 0, 0.3}, {0, 0, 0, 0}, {0.1, 0.3, 0, 1.0}};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) rest(i + 1, j + 1) = g[keep[i] - 1][keep[j] - 1];
  const Mat inv = kvref::inverse_spd(rest);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) EXPECT_NEAR(r.inverse(keep[i], keep[j]), inv(i + 1, j + 1), 1e-12);
  EXPECT_EQ(r.inverse(3, 3), 0.0);
  EXPECT_NEAR(r.logdet, kvref::logdet_spd(rest), 1e-12);
}

TEST_F(Giv, DamagedFilesAreRefused) {
  // faulty is the line the reader must quote. For a row that is too short this is the row's own
  // line, as in the labelled case, where row 4 has three values and needs four.
  struct Case {
    const char* name;
    const char* file;
    std::string text;  // empty: a binary file written below
    std::string faulty;
  } cases[] = {
      {"not a number", "G.giv", "1 1 2\n2 1 abc\n2 2 3\n", "2 1 abc"},
      {"row 3 missing", "G.giv", "1 1 2\n2 2 3\n4 4 1\n", "4 4 1"},
      {"cell given twice", "G.giv", "1 1 2\n2 1 0.5\n2 1 0.5\n2 2 3\n", "2 1 0.5"},
      {"upper cell of another row", "G.giv", "1 1 2\n2 2 3\n1 4 0.5\n3 3 4\n", "1 4 0.5"},
      {"ends inside a row", "G.giv", "1 1 2\n2 2 3\n3 1 0.5\n", "3 1 0.5"},
      {"GRM cell given twice", "G.grm", "1 1 2\n2 1 0.5\n2 2 3\n2 1 0.5\n", "2 1 0.5"},
      {"labelled row short", "G.grm", "\"a\" 1\n\"b\" 0.1 1\n\"c\" 0.1 0.1 1\n\"d\" 0.1 0.1 1\n", "\"d\" 0.1 0.1 1"},
      {"dense row cut short", "G.giv", "2\n0.5 3\n0.1 0.2\n", "0.1 0.2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_text(c.file, c.text);
    const Read r = run_.read(c.file, "");
    expect_nothing_recorded(r);
    // The message has to reach both the listing and the screen.
    for (const std::string* out : {&r.listing, &r.screen}) {
      EXPECT_TRUE(has(*out, " lines: something wrong reading " + std::string(c.file))) << *out;
      EXPECT_TRUE(has(*out, " Is the file format !DENSE? or is Row/Column reversed?")) << *out;
      EXPECT_TRUE(has(*out, " Faulty Line: " + c.faulty + "\n")) << *out;
    }
    // After a refusal the job line must still start with the file name. The comparison takes five
    // characters, so names in this table need exactly that length.
    EXPECT_EQ(alphacommon::line.trimmed().substr(0, 5), c.file);
  }
  {
    write_text("E.giv", "1 1 2\n2 2 3\n3 1 0.5\n");
    const Read r = run_.read("E.giv", "");
    EXPECT_TRUE(has(r.listing, " ERROR: Some issue after reading 3 rows")) << r.listing;
  }

  // Binary sparse rows are checked before they are stored.
  const Mat m = seven();
  // Writes a compact single-precision file in which only row 4 is damaged, in the way bad selects;
  // rows 2 and 3 read normally first, so the message must name row 4.
  auto sparse_file = [&](int bad) {
    Binary b("S.sgiv");
    b.record(float(m(1, 1)), 0.0f, int32_t(0), int32_t(7), int32_t(77));
    for (int i = 2; i <= 7; ++i) {
      std::vector<int32_t> w;
      for (int j = 1; j <= i; ++j) {
        w.push_back(j);
        float v = float(m(i, j));
        int32_t k;
        std::memcpy(&k, &v, 4);
        w.push_back(k);
      }
      int32_t ni = i;
      // Row 4 of a lower triangle can hold four cells at most.
      if (i == 4 && bad == 1) ni = 9;             // Ni beyond the row
      // Columns stand at the even places of w, so exchanging w[0] and w[2] breaks the rising order
      // and leaves the values in place.
      if (i == 4 && bad == 2) std::swap(w[0], w[2]);  // columns 2, 1, ...
      // For row 4 this is w[6], the column of the last pair: it changes from 4 to 3, so the row no
      // longer ends with its diagonal.
      if (i == 4 && bad == 3) w[2 * i - 2] = 3;   // the last column is not i
      if (bad == 1 && i == 4) {
        for (int e = 0; e < 5; ++e) w.push_back(0);
        w.push_back(0);
      }
      b.record(ni, w);
    }
  };
  for (int bad : {1, 2, 3}) {
    SCOPED_TRACE("binary sparse " + std::to_string(bad));
    sparse_file(bad);
    const Read r = run_.read("S.sgiv", "");
    expect_nothing_recorded(r);
    EXPECT_TRUE(has(r.listing, "Failed to retrieve matrix at row 4")) << r.listing;
  }
  {
    SCOPED_TRACE("truncated .dgiv");
    // The record for row 3 holds two doubles where three are due, while its own length words agree
    // with each other; the fault shows only against the row number. The block closes the file
    // before the read.
    Binary b("T.dgiv");
    b.record(2.0, 0.0, int32_t(0));
    b.record(std::vector<double>{0.5, 3.0});
    b.record(std::vector<double>{0.5, 3.0});
    b.record(std::vector<double>{0.1, 0.2, 0.3, 4.0});
  }
  const Read r = run_.read("T.dgiv", "");
  expect_nothing_recorded(r);
  EXPECT_TRUE(has(r.listing, "Failed to retrieve matrix at row 3")) << r.listing;
  EXPECT_TRUE(has(r.listing, " lines: something wrong reading T.dgiv")) << r.listing;
}

// Each layout in a workspace one word short of what it needs is refused
// with the workspace error, writes nothing outside the workspace (the
// sanitizer and the view checks watch) and records nothing; these
// workspaces are all below 2000 words.
TEST_F(Giv, WorkspaceOneWordShort) {
  const Mat m = seven();
  const double ld = -kvref::logdet_spd(m);
  for (const LayoutCase& c : kLayouts) {
    SCOPED_TRACE(std::string(c.file) + " layout " + std::to_string(int(c.layout)));
    Mat held = c.grm ? kvref::inverse_spd(m) : m;
    if (c.diagonal) held = diagonal_of(held);
    write_layout(c.file, c.layout, held, ld);
    const std::string q = c.layout == Layout::GivDenseOrder ? "!DENSE 7" : c.qualifiers;
    // The bisection keeps lo refused and hi accepted and stops when they are neighbours, so hi is
    // the smallest workspace that reads. It relies on each larger size reading as well. The
    // assertion below proves hi; lo = 11 leaves room for log|G| but for no value.
    int64_t lo = 11, hi = 1999;  // lo fails, hi reads
    ASSERT_EQ(run_.read(c.file, q, hi).status, 0);
    while (hi - lo > 1) {
      const int64_t mid = (lo + hi) / 2;
      (run_.read(c.file, q, mid).status == 0 ? hi : lo) = mid;
    }
    // hi - 1 is read again because the search kept only the status. This finds the limit of each
    // layout without a table of sizes that would need updating with the reader.
    const Read r = run_.read(c.file, q, hi - 1);
    expect_nothing_recorded(r);
    EXPECT_TRUE(has(r.listing, " Error: Increase Workspace for this matrix.\nNR=")) << r.listing;
    EXPECT_TRUE(has(r.screen, ", LENX=" + std::to_string(hi - 1) + "\n")) << r.screen;
  }
}

// A long row of off-diagonal cells meets the limit of the values at its
// first cell beyond it, not at the row's diagonal.
TEST_F(Giv, LongRowStopsAtTheLimit) {
  // Fifty diagonal cells are followed by a row of 51 cells, 101 values in all.
  std::string text;
  for (int i = 1; i <= 50; ++i) text += std::to_string(i) + " " + std::to_string(i) + " 4\n";
  for (int j = 1; j <= 50; ++j) text += "51 " + std::to_string(j) + " -0.01\n";
  text += "51 51 4\n";
  write_text("R.giv", text);
  // LENX 324: LK 162, values up to word 81; the log-determinant word is 11.
  const Read r = run_.read("R.giv", "", 324);
  expect_nothing_recorded(r);
  EXPECT_TRUE(has(r.listing, "NR=51, LX=82, LK=162, LENX=324\n")) << r.listing;
  // The value limit is a quarter of the workspace, so 448 words allow values up to word 112,
  // exactly where the last of the 101 falls.
  EXPECT_EQ(run_.read("R.giv", "", 4 * 112).status, 0);
}

TEST_F(Giv, SavingAndFindingTwins) {
  // G is the inverse of seven(), so each inverse read or saved in this test should come back as
  // seven() itself.
  const Mat g = kvref::inverse_spd(seven());
  write_layout("G.grm", Layout::GrmDense, g, 0);

  // !SA: a single-precision binary inverse that reads back.
  Read r = run_.read("G.grm", "!SA");
  ASSERT_EQ(r.status, 0) << r.listing;
  EXPECT_TRUE(has(r.listing, " Note: G.sgiv has 7 single precision records starting:")) << r.listing;
  // Kept aside because r is overwritten by the next read, whose result is compared with these.
  const Mat inv = r.inverse;
  const double ld = r.logdet;
  r = run_.read("G.sgiv", "");
  ASSERT_EQ(r.status, 0) << r.listing;
  EXPECT_LE(kvref::maxabs_diff(r.inverse, inv), 1e-6 * kvref::maxabs(inv));
  EXPECT_NEAR(r.logdet, ld, 1e-5);

  // A named .sgiv that is missing, read from its .giv and saved.
  std::filesystem::remove("G.sgiv");
  std::filesystem::remove("G.grm");
  write_layout("G.giv", Layout::GivDense, seven(), 0);
  r = run_.read("G.sgiv", "");
  ASSERT_EQ(r.status, 0) << r.listing;
  EXPECT_TRUE(has(r.listing, " Note: No G.sgiv binary file was found.")) << r.listing;
  ASSERT_TRUE(std::filesystem::exists("G.sgiv"));
  r = run_.read("G.sgiv", "");
  ASSERT_EQ(r.status, 0) << r.listing;
  // The largest cell of seven() is 7.5; 8 rounds it up for a tolerance relative to it.
  EXPECT_LE(kvref::maxabs_diff(r.inverse, seven()), 1e-6 * 8);

  // A missing .giv made from its .grm, saved as a dense text inverse.
  std::filesystem::remove("G.giv");
  write_layout("H.grm", Layout::GrmDense, g, 0);
  r = run_.read("H.giv", "");
  ASSERT_EQ(r.status, 0) << r.listing;
  ASSERT_TRUE(std::filesystem::exists("H.giv"));
  const Mat made = r.inverse;
  // The inverse was saved as dense text and not as triplets, so reading it back needs !DENSE.
  r = run_.read("H.giv", "!DENSE");
  ASSERT_EQ(r.status, 0) << r.listing;
  EXPECT_LE(kvref::maxabs_diff(r.inverse, made), 1e-8 * kvref::maxabs(made));

  // A save over the file being read is refused; one that cannot be opened warns.
  const std::string before = slurp("H.giv");
  // Here the save would go to H.giv itself. The read still succeeds with a warning, and the bytes
  // are compared to show that the source was not touched.
  r = run_.read("H.giv", "!DENSE !SA 2");
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(has(r.listing, " Warning: The inverse is not saved: H.giv is the file it was read from.")) << r.listing;
  EXPECT_EQ(slurp("H.giv"), before);
  // A directory of that name makes opening the file for writing fail, whatever the user's
  // permissions. The inverse is in the workspace by then, so the status stays 0.
  std::filesystem::create_directory("H.sgiv");
  r = run_.read("H.grm", "!SA");
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(has(r.listing, " Warning: Could not open H.sgiv to save the inverse.")) << r.listing;
}

TEST_F(Giv, Qualifiers) {
  // The argument has to follow after a blank. With "=" the default 1.0 comes back, and when
  // another qualifier follows at once its number is not borrowed: "!OME !TAU 3" gives 1.0 and not
  // 3. textarg treats a missing name the same way and returns an empty string.
  EXPECT_EQ(realarg("!OME=2 !TAU 3          ", 1.0), 1.0);
  EXPECT_EQ(realarg("!OME 2 !TAU 3          ", 1.0), 2.0);
  EXPECT_EQ(realarg("!OME !TAU 3            ", 1.0), 1.0);
  EXPECT_EQ(textarg("!HINV ids.txt !HSKIP 1"), "ids.txt");
  EXPECT_EQ(textarg("!HINV !HSKIP 1 "), "");

  // !DENSE 3: a text matrix of order 3, not a binary kind.
  write_text("D.giv", "2 0.5 3\n0.25 0.125 4\n");
  Read r = run_.read("D.giv", "!DENSE 3");
  ASSERT_EQ(r.status, 0) << r.listing;
  EXPECT_EQ(r.entry.size, 3);
  EXPECT_EQ(r.entry.form, kv::kFormDense);
  EXPECT_EQ(r.inverse(3, 2), 0.125);

  // A header's !LDET gives way to the job line's.
  write_text("L.giv", " !LDET 5.5 !GROUPSDF 1\n1 1 2\n2 1 0.5\n2 2 3\n");
  r = run_.read("L.giv", "");
  ASSERT_EQ(r.status, 0) << r.listing;
  EXPECT_EQ(r.logdet, 5.5);
  EXPECT_EQ(r.entry.groupsdf, 1);
  r = run_.read("L.giv", "!LDET 7");
  ASSERT_EQ(r.status, 0) << r.listing;
  EXPECT_EQ(r.logdet, 7.0);
}

// The H-inverse itself is tested in hinverse_test.cpp; without a pedigree
// the GRM line fails.
TEST_F(Giv, HinvWithoutAPedigreeFails) {
  // This GRM is positive definite, with determinant 2.75, so the failure comes from the absent
  // pedigree and not from the matrix.
  write_text("G.grm", "2.0\n0.5 1.5\n");
  const Read r = run_.read("G.grm", "!HINV ids.txt");
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(has(r.listing, "Can't form HINV matrix because no NRM matrix (inverse) found!")) << r.listing;
}
