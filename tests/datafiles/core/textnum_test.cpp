// Numbers read from text cells under the five modes, and the warning lines
// with their heading.  Expected values are worked by hand from the
// replacement table (O->0, l->1, S->5, ',' -> '.' or thousands separator).
#include <gtest/gtest.h>

#include <clocale>
#include <string>

#include "datafiles/core/memory.h"
#include "datafiles/core/textnum.h"
#include "capture.h"

namespace kavrel::datafiles {
namespace {

constexpr double kDefault = -1e307;

TEST(TextNumber, ModesTable) {
  struct Case {
    int mode;
    const char* text;
    double value;
    int flag;
  };
  const Case cases[] = {
      {0, "12", 12, 0},
      {0, "12 ", kDefault, 1},
      {0, "abc", kDefault, 1},
      {3, "3,5", 3.5, 1},
      {3, "1.234,5", kDefault, 1},  // the comma becomes a second '.'
      {3, "12 kg", 12, 0},
      {3, "1O", 10, 1},
      {3, "$25", 25, 1},
      {1, "1O", 10, 1},
      {1, "l0O", kDefault, 1},  // two replacements
      {2, "3:5", kDefault, 1},  // ':' kept, the number is followed by it
      {2, "S5", kDefault, 1},
      {4, "1,234.5", 1234.5, 1},
      {4, "1.5d3", 1500, 0},
      {4, "EUR 12.50", kDefault, 1},  // E stays the exponent letter: E12.50
      {3, "1e308", 9.99999e307, 1},
      {3, "-1e308", kDefault, 1},
      {3, "1e999", kDefault, 1},
      // A comma before a later '.' is a thousands separator in every mode
      // that replaces characters (mode 1 allows one replacement only).
      {1, "1,234.5", 1234.5, 1},
      {2, "1,234.5", 1234.5, 1},
      {3, "1,234.5", 1234.5, 1},
      {1, "12,345,678.9", kDefault, 1},
      {2, "12,345,678.9", 12345678.9, 1},
      {3, "12,345,678.9", 12345678.9, 1},
      {4, "12,345,678.9", 12345678.9, 1},
      {0, "1,234.5", kDefault, 1},
  };
  for (const Case& k : cases) {
    std::int16_t flag = 7;
    EXPECT_EQ(zks_spread_read_num_from_text(k.text, &flag, kDefault, k.mode), k.value)
        << "mode " << k.mode << " text " << k.text;
    EXPECT_EQ(flag, k.flag) << "mode " << k.mode << " text " << k.text;
  }
}

TEST(TextNumber, EmptyTextLeavesTheFlagAndIgnoresTheLocale) {
  std::int16_t flag = 7;
  EXPECT_EQ(zks_spread_read_num_from_text("", &flag, 5.0, 3), 5.0);
  EXPECT_EQ(flag, 7);
  EXPECT_EQ(zks_spread_read_num_from_text(nullptr, &flag, 5.0, 3), 5.0);
  EXPECT_EQ(flag, 7);
  EXPECT_EQ(zks_spread_read_num_from_text("2.5", nullptr, 5.0, 0), 5.0);  // raised to the default
  // A process locale with a decimal comma does not change the reading.
  const std::string old = std::setlocale(LC_NUMERIC, nullptr);
  if (std::setlocale(LC_NUMERIC, "de_DE.UTF-8")) {
    EXPECT_EQ(zks_spread_read_num_from_text("2.5", &flag, kDefault, 0), 2.5);
    EXPECT_EQ(flag, 0);
  }
  std::setlocale(LC_NUMERIC, old.c_str());
}

TEST(TextNumber, WarningLinesWithTheirHeading) {
  testing::CapturedLoad load;
  std::string warnings;
  load.ctx.warnings = [&](std::string_view t) { warnings += t; };
  zks_warn_txt_to_num(load.ctx, "Dose", 1, "", "abc", zks_missing, zks_missing);
  zks_warn_txt_to_num(load.ctx, "Dose", 12, "B13", "1O", 10, zks_missing);
  EXPECT_EQ(warnings,
            "Text to Number Conversion Warnings\n \n"
            "Column Dose Row    1: abc read as *\n"
            "Column Dose Row   12 (From Cell B13): 1O read as 10\n");
}

}  // namespace
}  // namespace kavrel::datafiles
