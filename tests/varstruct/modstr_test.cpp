// Structure qualifiers on model-term components: each qualifier's effect on
// the record and the parameters, worked by hand; the bounds of letter and
// value writes; lists that continue on the next job line; the failure texts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/capture.h"
#include "fixture.h"
#include "foundation/blocks/facode.h"
#include "foundation/blocks/workch.h"
#include "jobparse/gtline.h"
#include "varstruct/components.h"
#include "varstruct/modstr.h"

namespace {

// Further job lines raise the line count as the job-line reader does.
int32_t counted_gtline(int32_t& stream) {
  ++facode::lcount;
  return jptest::queued_gtline(stream);
}

class ModstrTest : public vstest::StructTest {
 protected:
  void SetUp() override {
    StructTest::SetUp();
    kv::seam::gtline = &counted_gtline;
    facode::lcount = 0;
    coords.assign(20, 0.0);
    f6 = add_field("f", 6);
    g5 = add_field("g", 5);
  }
  // Record k from the component term written as text.
  void make(int32_t k, const std::string& text) {
    const int32_t t = term(text);
    int32_t ncorr = 0;
    ASSERT_EQ(newstr(rec(k), t, dm(), 0, ncorr, t, par.v(), 0), 0) << text;
    nrec = std::max(nrec, k);
  }
  void run(int32_t k, const std::string& text, std::vector<std::string> next = {}) {
    for (auto& s : next) jptest::pending_lines().push_back(s);
    jptest::set_line(text);
    modstr(rec(k), par.v(), kv::RealView(coords.data(), 20), tab(), nrec);
  }
  std::vector<int32_t> codes(int32_t from, int32_t to) const {
    return {par.code.begin() + from - 1, par.code.begin() + to};
  }
  std::vector<int32_t> types(int32_t from, int32_t to) const {
    return {par.type.begin() + from - 1, par.type.begin() + to};
  }
  std::vector<double> values(int32_t from, int32_t to) const {
    return {par.val.begin() + from - 1, par.val.begin() + to};
  }
  static std::string dump() {
    std::string s;
    for (auto& m : kvtest::stored_messages()) s += std::to_string(m.severity) + ":" + m.text + "|";
    return s;
  }
  static bool failed() {
    return kvtest::stored(0, "Failed parsing Variance Structure qualifiers") &&
           kvtest::stored_starting(0, "for");
  }

  int32_t f6 = 0, g5 = 0, nrec = 0;
  std::vector<double> coords;
};

TEST_F(ModstrTest, SingularHalvesTheParametersOfUsAndDiag) {
  kvtest::Capture cap;
  make(1, "us(f)");
  ASSERT_EQ(rec(1).npar(), 21);
  run(1, "!SIN");
  EXPECT_EQ(rec(1).size(), 6);
  EXPECT_EQ(rec(1).npar(), 6);
  EXPECT_EQ(rec(1).sfactor(), 2);
  EXPECT_EQ(par.count, 6);  // the surplus were the last parameters defined
  for (double v : values(7, 21)) EXPECT_EQ(v, kv::kMissing);
  EXPECT_TRUE(kvtest::stored_messages().empty()) << dump();
  EXPECT_TRUE(alphacommon::line.blank());

  // Followed by another component: the count stays.
  par = vstest::Pars();
  make(1, "us(f)");
  make(2, "ar1(f)");
  run(1, "!SIN");
  EXPECT_EQ(rec(1).npar(), 6);
  EXPECT_EQ(par.count, 22);
  EXPECT_EQ(par.value(21), kv::kMissing);
  EXPECT_NE(par.value(22), kv::kMissing);
}

TEST_F(ModstrTest, SingularOnOddSizeOtherModelsAndOtherValues) {
  kvtest::Capture cap;
  make(1, "us(g)");  // 15 parameters; h = 2 gives 3
  run(1, "!SIN");
  EXPECT_TRUE(kvtest::stored(0, "Invalid levels for SING option"));
  EXPECT_EQ(rec(1).npar(), 3);
  EXPECT_EQ(par.count, 3);

  par = vstest::Pars();
  make(1, "diag(f)");
  run(1, "!sin");
  EXPECT_EQ(rec(1).npar(), 3);

  for (const char* m : {"ar1(f)", "idv(f)"}) {
    SCOPED_TRACE(m);
    par = vstest::Pars();
    make(1, m);
    const int32_t n = rec(1).npar();
    run(1, "!SIN");
    EXPECT_EQ(rec(1).sfactor(), 2);
    EXPECT_EQ(rec(1).npar(), n);
  }

  par = vstest::Pars();
  make(1, "us(f)");
  rec(1).sfactor() = 0;
  run(1, "!SIN 2");
  EXPECT_EQ(rec(1).npar(), 21);
  EXPECT_EQ(rec(1).sfactor(), 0);
  EXPECT_EQ(par.count, 21);
  EXPECT_TRUE(alphacommon::line.blank());
}

TEST_F(ModstrTest, TypeAndConstraintLettersFillTheComponent) {
  kvtest::Capture cap;
  struct Case {
    const char* line;
    std::vector<int32_t> types, codes;
  };
  const Case cases[] = {
      {"!TVR", {1, 3, 3, 3, 3, 3}, {}},
      {"!T", {2, 2, 2, 2, 2, 2}, {}},
      {"!G", {}, {3, 3, 3, 3, 3, 3}},
      {"!GPF", {}, {1, 4, 4, 4, 4, 4}},
      {"!G2FU", {}, {4, 4, 3, 3, 3, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    par = vstest::Pars();
    make(1, "diag(f)");
    const auto t0 = types(1, 6);
    const auto c0 = codes(1, 6);
    run(1, c.line);
    EXPECT_EQ(types(1, 6), c.types.empty() ? t0 : c.types);
    EXPECT_EQ(codes(1, 6), c.codes.empty() ? c0 : c.codes);
    EXPECT_TRUE(kvtest::stored_messages().empty()) << dump();
  }
}

TEST_F(ModstrTest, TooManyLettersFailOrRunOnWithinTheDefinedParameters) {
  kvtest::Capture cap;
  make(1, "ar1(f)");   // parameter 1
  make(2, "diag(g)");  // parameters 2..6
  const auto c0 = codes(2, 6);
  run(1, "!GPFF");
  EXPECT_TRUE(kvtest::stored(0, "Too many/few values in list !GPFF"));
  EXPECT_TRUE(failed()) << dump();
  EXPECT_EQ(codes(1, 1), std::vector<int32_t>{1});
  EXPECT_EQ(codes(2, 6), c0);  // the next component is not touched

  // !BL: the extra codes go to the following parameters, never past ngamma.
  zkverror("", 0);
  run(1, "!GPFFFFFFFFFF !BL");
  EXPECT_TRUE(kvtest::stored_messages().empty()) << dump();
  EXPECT_EQ(codes(1, 6), (std::vector<int32_t>{1, 4, 4, 4, 4, 4}));
  EXPECT_EQ(par.code[6], 0);
  EXPECT_EQ(par.count, 6);
  // A repeat count cannot carry the write beyond them either.
  run(1, "!T999R !BL");
  EXPECT_EQ(types(1, 6), std::vector<int32_t>(6, 3));
  EXPECT_EQ(par.type[6], 0);
  // Nor can an equate count, which has no run-on.
  zkverror("", 0);
  run(1, "!=*999A");
  EXPECT_TRUE(kvtest::stored_starting(0, "Too many/few values in list !="));
  EXPECT_EQ(par.group[1], 0);
}

TEST_F(ModstrTest, InitialValuesShortListsBracketsAndNextLine) {
  kvtest::Capture cap;
  make(1, "diag(f)");
  make(2, "ar1(g)");
  cap.take();
  const double after = par.value(7);
  run(1, "!I 0.1 0.2");
  EXPECT_EQ(values(1, 3), (std::vector<double>{0.1, 0.2, par.value(3)}));
  EXPECT_NE(par.value(3), 0.1);

  run(1, "!I c(1, 2, 3)");
  EXPECT_EQ(values(1, 3), (std::vector<double>{1, 2, 3}));
  EXPECT_EQ(cap.take(), "");

  run(1, "!I c(4 5 6");
  EXPECT_EQ(values(1, 3), (std::vector<double>{4, 5, 6}));
  EXPECT_EQ(cap.take(),
            " Notice: Failed to detect closing bracket in c(...)\n!I   4 5 6\n");

  // Values on the next job line, and a qualifier there applied too.
  run(1, "!I", {"7 8 9 10 11 12 !GF"});
  EXPECT_EQ(values(1, 6), (std::vector<double>{7, 8, 9, 10, 11, 12}));
  EXPECT_EQ(codes(1, 6), std::vector<int32_t>(6, 4));
  EXPECT_EQ(par.value(7), after);
  EXPECT_TRUE(kvtest::stored_messages().empty()) << dump();

  // More values than parameters fail; with !BL they run on into the next.
  run(1, "!I 1 2 3 4 5 6 7");
  EXPECT_TRUE(kvtest::stored_starting(0, "Too many/few values in list !I"));
  EXPECT_TRUE(failed()) << dump();
  EXPECT_EQ(par.value(7), after);
  zkverror("", 0);
  run(1, "!I 1 2 3 4 5 6 0.7 !BL");
  EXPECT_EQ(par.value(7), 0.7);
  EXPECT_TRUE(kvtest::stored_messages().empty()) << dump();
}

TEST_F(ModstrTest, CoordinatesCheckTheComponentAndTheCount) {
  kvtest::Capture cap;
  make(1, "ar1(g)");
  rec(1).coordpos() = 0;
  run(1, "!C 1 2 3 4 5");
  EXPECT_TRUE(kvtest::stored_starting(0, "No cordinates required for ar1(g)"));
  EXPECT_EQ(kvtest::stored_messages().size(), 1u);
  EXPECT_EQ(coords[0], 0.0);

  zkverror("", 0);
  rec(1).coordpos() = 3;
  run(1, "!C 1 2 3 4 5");
  EXPECT_EQ(std::vector<double>(coords.begin() + 2, coords.begin() + 7),
            (std::vector<double>{1, 2, 3, 4, 5}));
  EXPECT_TRUE(kvtest::stored_messages().empty()) << dump();
  run(1, "!C 1 2 3");
  EXPECT_TRUE(kvtest::stored_starting(0, "Wrong number of coordinates specified for ar1(g)")) << dump();
}

TEST_F(ModstrTest, EquateToAnotherComponent) {
  kvtest::Capture cap;
  const int32_t a = add_field("a", 6);
  const int32_t s1 = add_field("s1", 1), s2 = add_field("s2", 1);
  make(1, "ar1(f)");
  make(2, "ar1(a)");
  rec(1).sterm() = s1;
  rec(2).sterm() = s2;
  rec(2).cterm() = a;
  const std::vector<int32_t> first(rec(1).data(), rec(1).data() + 6);
  const auto c2 = codes(2, 2);
  cap.take();
  run(2, "!U ar1(f) !GF");
  EXPECT_EQ(std::vector<int32_t>(rec(2).data(), rec(2).data() + 6), first);
  EXPECT_EQ(par.value(2), kv::kMissing);
  EXPECT_EQ(par.count, 2);
  EXPECT_EQ(codes(2, 2), c2);  // "!G" after "!U" is not applied
  EXPECT_EQ(cap.take(), " Variance structure for a in s2 equated to ar1(f) in s1\n");

  // No record of that term with the same size, or only itself: fails.
  make(3, "ar1(g)");
  for (const char* l : {"!U ar1(g)", "!U ar1(f)"}) {
    SCOPED_TRACE(l);
    zkverror("", 0);
    run(1, l);
    EXPECT_TRUE(failed()) << dump();
    EXPECT_FALSE(kvtest::stored_starting(0, "Too many/few"));
  }
}

TEST_F(ModstrTest, QualifierTwiceAndFailureLineText) {
  kvtest::Capture cap;
  make(1, "diag(f)");
  run(1, "!GF !GP");
  EXPECT_EQ(codes(1, 6), std::vector<int32_t>(6, 4));
  EXPECT_TRUE(kvtest::stored(0, " Unrecognised qualifier: !GP"));

  // A second "!I" is applied by the pass that follows one that read values.
  zkverror("", 0);
  run(1, "!I 1 !I 2");
  EXPECT_EQ(par.value(1), 2.0);
  EXPECT_TRUE(kvtest::stored_messages().empty()) << dump();

  // The "for" line: characters 8 on, or shortened with "..." when long.
  const std::string lng = std::string(30, 'a') + " !TVVVVVVVVV " + std::string(40, 'x');
  run(1, lng);
  // The 26 characters end one past the text, on its first blank.
  const std::string expect = "for " + lng.substr(7, 23) + "..." + lng.substr(lng.size() - 25);
  EXPECT_TRUE(kvtest::stored(0, expect)) << dump();
}

}  // namespace
