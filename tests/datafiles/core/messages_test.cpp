// Messages: the sink, and the one-argument formatters.
#include "datafiles/core/messages.h"

#include <gtest/gtest.h>

#include <clocale>
#include <string>

#include "capture.h"

namespace kavrel::datafiles {
namespace {

using testing::CapturedMessages;

// Checks the path of a message from its writer to the sink that CapturedMessages reads. myperror
// passes texts on as they are, adding no line end, and a null text writes nothing. sperror,
// sperrori and sperrord each fill one conversion with a text, an integer or a double. The later
// tests cover long results and a process locale with a decimal comma.
TEST(Messages, TextsReachTheSinkUnchanged) {
  CapturedMessages messages;
  myperror("Error: first");
  myperror(std::string_view(" and second\n"));
  myperror(static_cast<const char*>(nullptr));
  EXPECT_EQ(messages.text(), "Error: first and second\n");
}

TEST(Messages, FormattersFillTheirOneConversion) {
  struct Case {
    // A plain function pointer lets the call wait until the capture of its own row is in place.
    void (*write)();
    const char* expected;
  };
  // 5,000,000,000 does not fit in 32 bits yet prints whole through "%d", so the integer's full
  // width is used whatever the format says. "%*f" would take a second argument for its width, so
  // it is printed as it stands.
  const Case cases[] = {
      {[] { sperror("Cannot open %s!\n", "data.csv"); }, "Cannot open data.csv!\n"},
      {[] { sperrori("Warning Columns above %li NOT transfered!\n", 250); },
       "Warning Columns above 250 NOT transfered!\n"},
      {[] { sperrori("%d rows", 5'000'000'000LL); }, "5000000000 rows"},
      {[] { sperrori("%5d|", -42); }, "  -42|"},
      {[] { sperrord("value %g\n", -2.25); }, "value -2.25\n"},
      {[] { sperrord("%.3f%%", 12.5); }, "12.500%"},
      {[] { sperrord("%Lf", 0.5); }, "0.500000"},
      // An absent format or text prints nothing.
      {[] { sperror(nullptr, "x"); }, ""},
      {[] { sperror("%s", nullptr); }, ""},
      {[] { sperrori(nullptr, 3); }, ""},
      {[] { sperrord(nullptr, 3.0); }, ""},
      // A conversion that does not suit the argument is not read with it.
      {[] { sperrori("%s here", 3); }, "%s here"},
      {[] { sperror("%d and %s", "x"); }, "%d and %s"},
      {[] { sperrord("%*f", 1.0); }, "%*f"},
  };
  for (const Case& c : cases) {
    CapturedMessages messages;
    c.write();
    EXPECT_EQ(messages.text(), c.expected);
  }
}

TEST(Messages, LongResultsAreNotCut) {
  // Longer than the format plus 40 characters.
  CapturedMessages messages;
  // The result has 61 digits, a point and 6 decimals, 68 characters in all, against 42 for the
  // format plus 40.
  sperrord("%f", 0x1p200);  // 2^200, 61 digits
  EXPECT_EQ(messages.text(), "1606938044258990275541962092341162602522202993782792835301376.000000");
  const std::string name(500, 'n');
  CapturedMessages second;
  sperror("file %s.", name.c_str());
  EXPECT_EQ(second.text(), "file " + name + ".");
}

TEST(Messages, NumbersUseTheCLocaleWhateverTheProcessSet) {
  // The name is copied into a string because a later setlocale call may overwrite the text it
  // returned.
  const std::string before = std::setlocale(LC_NUMERIC, nullptr);
  const char* german = nullptr;
  // A locale that is not installed makes setlocale return null and change nothing, so the loop
  // just tries the next name.
  for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8"})
    if (std::setlocale(LC_NUMERIC, name)) {
      german = name;
      break;
    }
  if (!german) GTEST_SKIP() << "no locale with a decimal comma is installed";
  CapturedMessages messages;
  sperrord("%.2f", 1.5);
  // The old locale is restored before the check, so the rest of the run does not inherit the
  // decimal comma.
  std::setlocale(LC_NUMERIC, before.c_str());
  EXPECT_EQ(messages.text(), "1.50");
}

}  // namespace
}  // namespace kavrel::datafiles
