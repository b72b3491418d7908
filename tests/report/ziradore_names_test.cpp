// Component and K-vector names in ZIRADORE statements replaced by numbers,
// on sessions whose labels are set by hand; the expected statements are
// worked out by hand from the labels.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/text.h"
#include "foundation/units.h"
#include "report/ziradore/recode.h"
#include "report/ziradore/session.h"

namespace {

namespace units = kv::units;
using ziradore::Session;

// The words of a statement: spacing of the replaced fields aside.
std::string words(const std::string& s) {
  std::string out;
  for (const std::string& w : kv::words_of(s)) out += (out.empty() ? "" : " ") + w;
  return out;
}

class Names : public ::testing::Test {
 protected:
  void SetUp() override {
    units::attach_memory(units::kPvc);
    units::attach_memory(units::kScreen);
  }
  void TearDown() override {
    units::detach_memory(units::kPvc);
    units::detach_memory(units::kScreen);
  }
  static void labels(Session& s, const std::vector<std::string>& names) {
    s.reserve(static_cast<int32_t>(names.size()));
    for (size_t k = 0; k < names.size(); ++k) s.label(static_cast<int32_t>(k) + 1) = names[k];
    s.n = static_cast<int32_t>(names.size());
  }
  static void kvectors(Session& s, const std::vector<std::string>& names) {
    for (const std::string& n : names) {
      s.kstore.labels.emplace_back();
      s.kstore.labels.back() = n;
    }
    s.kstore.nk = static_cast<int32_t>(names.size());
  }
};

TEST_F(Names, NamesBecomeNumbersAndRanges) {
  // Components of a small fit: 1..3 plain names, 4 a variance ratio,
  // 5..10 the US block of one term, 11 Vg, 12 Vp, 13 Resid.
  const std::vector<std::string> names = {
      "Variety", "Variety.Site", "Residual", "Ratio",
      "Trait.Variety;Trait", "Trait.Variety;Trait", "Trait.Variety;Trait",
      "Trait.Variety;Trait", "Trait.Variety;Trait", "Trait.Variety;Trait",
      "Vg", "Vp", "Resid"};
  struct Case {
    const char* in;
    const char* out;  // the words of the statement after the replacement
  };
  const std::vector<Case> cases = {
      {"F a Variety", "F a 1"},                     // label 2 differs in column 8
      {"F a Variety.Site", "F a 2"},
      {"F a Trait.Variety", "F a 5:10"},            // the common prefix up to ";"
      {"F a Trait.Variety;Trait[2:3]", "F a 6:7"},  // a subscript range from t = 5
      {"F a Trait.Variety[2]", "F a 6"},
      {"F h2 Vg /Vp", "H h2 11 12"},                // "/" between names: a ratio
      {"F h2 Vg/Vp", "F h2 11 12"},                 // "/" inside a name only ends it
      {"F r units", "F r 13"},                      // units stands for Resid
      {"F s Vg+Vp", "F s 11+12"},
      {"f s Vg*2 3", "F s 11*2 3"},                 // column 1 upper case; numbers stay
      {"F s 1:Vp", "F s 1:12"},
      {"X p Vg*Vp", "X p 11*12"},
      {"F s Variety,Vp", "F s 1 12"},               // commas are blanks
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.in);
    Session s(50);
    labels(s, names);
    std::string line = k.in, asread;
    ASSERT_EQ(ziradore::recode(s, line, asread), 0) << units::take_memory(units::kPvc);
    EXPECT_EQ(words(line), k.out);
    EXPECT_EQ(asread[0], k.out[0] == 'H' ? 'F' : k.out[0]);  // as read, before "/" makes a ratio
  }
}

TEST_F(Names, ReplacedFieldsWidenAndNarrow) {
  // A one-character name for component 12 widens to ten columns, and the
  // rest of the line moves right; a long name narrows to the number and one
  // blank.
  Session s(50);
  std::vector<std::string> names(12, "x");
  for (size_t k = 0; k < 11; ++k) names[k] = "c" + std::to_string(k + 1) + "x";
  names[11] = "a";
  labels(s, names);
  std::string line = "F t a 3", asread;
  ASSERT_EQ(ziradore::recode(s, line, asread), 0);
  EXPECT_EQ(line, "F t 12         3");

  names[11] = "averyveryverylongname";
  labels(s, names);
  line = "F t averyveryverylongname 3";
  ASSERT_EQ(ziradore::recode(s, line, asread), 0);
  EXPECT_EQ(line, "F t 12  3");  // the number and one blank, then the separator

  // A range of two components in a one-character field: ten columns.
  names = {"Vg", "b", "b"};
  labels(s, names);
  line = "F t b 1";
  ASSERT_EQ(ziradore::recode(s, line, asread), 0);
  EXPECT_EQ(line, "F t 2:3        1");
}

TEST_F(Names, UnknownNamesFailTheStatement) {
  const std::vector<std::string> names = {"Variety", "Vg", "Vp"};
  for (const char* in : {"F a = 1", "F a ? 1", "F a Block", "F a Vg[2:5]", "F a Vg[2", "F a Vg[x]"}) {
    SCOPED_TRACE(in);
    Session s(50);
    labels(s, names);
    std::string line = in, asread;
    EXPECT_EQ(ziradore::recode(s, line, asread), 1);
    const std::string out = units::take_memory(units::kPvc);
    EXPECT_NE(out.find(" ERROR: Failed to locate model term which matches "), std::string::npos) << out;
    EXPECT_NE(out.find("Use the names as given here; some may be truncated."), std::string::npos);
    EXPECT_NE(units::take_memory(units::kScreen).find(" ERROR: Failed to locate"), std::string::npos);
    EXPECT_EQ(asread, in);
  }
}

TEST_F(Names, KVectorNamesInMStatements) {
  Session s(50);
  labels(s, {"Trait.Variety;Trait", "Trait.Variety;Trait", "Trait.Variety;Trait", "Vg"});
  kvectors(s, {"kd", "ka", "kb1", "kb2", "kc"});
  struct Case {
    const char* in;
    const char* out;
    const char* pvc;  // a message expected on the .pvc file
  };
  const std::vector<Case> cases = {
      {"M d kd Trait.Variety", "M d 1 1:3", ""},
      {"M d kb Vg", "M d 3:4 4", ""},           // consecutive vectors holding the name
      {"M d ka:kb Vg", "M d 2:4 4", ""},        // a second name ends the range
      {"M d ka : kc Vg", "M d 2:5 4", ""},
      {"M d ka:zz Vg", "M d 2:5 4", " ERROR: Failed to locate Kvector term which matches zz"},
      {"F d kd", "", " ERROR: Failed to locate model term which matches kd"},  // K names in M only
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.in);
    std::string line = k.in, asread;
    const int32_t r = ziradore::recode(s, line, asread);
    const std::string out = units::take_memory(units::kPvc);
    if (*k.out) {
      EXPECT_EQ(r, 0);
      EXPECT_EQ(words(line), k.out);
    } else {
      EXPECT_EQ(r, 1);
    }
    if (*k.pvc) {
      EXPECT_NE(out.find(k.pvc), std::string::npos) << out;
    }
  }
}

}  // namespace
