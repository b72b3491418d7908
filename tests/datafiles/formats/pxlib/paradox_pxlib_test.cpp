// Paradox tables written by pxlib (Debian pxlib-dev), read back by our
// reader: text, short, long, number, logical, date and time fields load
// with the values written, and fields left empty load as missing.  Only
// this test program links pxlib; the data-file library never does.
#include <gtest/gtest.h>

// pxlib's header declares C routines without saying so.
extern "C" {
#include <paradox.h>
}

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/capture.h"
#include "datafiles/core/files.h"
#include "datafiles/core/memory.h"
#include "datafiles/formats/paradox.h"

namespace kavrel::datafiles {
namespace {

using namespace std::chrono;

constexpr double M = zks_missing;

// The day count of a table's date fields: 1 January of the year 1 is day 1.
long day_count(year_month_day d) { return (sys_days{d} - sys_days{year{1} / 1 / 1}).count() + 1; }
// The library's day numbers from 1 March 1900 on: days since 30 December 1899.
double day_number(year_month_day d) { return static_cast<double>((sys_days{d} - sys_days{year{1899} / 12 / 30}).count()); }

struct row {
  const char* name;
  short count;
  int total;
  double weight;
  bool ok;
  year_month_day day;
  int clock_ms;
};

TEST(ParadoxWrittenByPxlib, FieldsLoadWithTheValuesWritten) {
  PrivateTempDir dir;
  const std::string path = (dir.path() / "plots.db").string();
  std::vector<pxfield_t> fields = {
      {const_cast<char*>("Name"), pxfAlpha, 12, 0},   {const_cast<char*>("Count"), pxfShort, 2, 0},
      {const_cast<char*>("Total"), pxfLong, 4, 0},    {const_cast<char*>("Weight"), pxfNumber, 8, 0},
      {const_cast<char*>("Ok"), pxfLogical, 1, 0},    {const_cast<char*>("Day"), pxfDate, 4, 0},
      {const_cast<char*>("Clock"), pxfTime, 4, 0},
  };
  const std::vector<row> rows = {
      {"Oak", 5, 42, 2.5, true, year{2024} / 2 / 29, 43'200'000},
      {"Elm row", -5, -42, -1234.125, false, year{1900} / 3 / 1, 6 * 3'600'000},
      {"Ash", 0, 0, 0, true, year{1999} / 12 / 31, 0},
  };
  {
    pxfield_t* owned = static_cast<pxfield_t*>(std::calloc(fields.size(), sizeof(pxfield_t)));
    for (std::size_t k = 0; k < fields.size(); ++k) {
      owned[k] = fields[k];
      owned[k].px_fname = strdup(fields[k].px_fname);
    }
    PX_boot();
    pxdoc_t* doc = PX_new();
    ASSERT_NE(doc, nullptr);
    ASSERT_EQ(PX_create_file(doc, owned, static_cast<int>(fields.size()), path.c_str(), pxfFileTypNonIndexDB), 0);
    std::vector<char> rec(static_cast<std::size_t>(PX_get_recordsize(doc)));
    for (std::size_t r = 0; r < rows.size(); ++r) {
      const row& x = rows[r];
      std::fill(rec.begin(), rec.end(), '\0');
      char* p = rec.data();
      PX_put_data_alpha(doc, p, 12, const_cast<char*>(x.name));
      p += 12;
      // Zero values of the last row are left empty: all zero bytes.
      if (r < 2) {
        PX_put_data_short(doc, p, 2, x.count);
        PX_put_data_long(doc, p + 2, 4, x.total);
        PX_put_data_double(doc, p + 6, 8, x.weight);
      }
      PX_put_data_byte(doc, p + 14, 1, x.ok ? 1 : 0);
      PX_put_data_long(doc, p + 15, 4, static_cast<int>(day_count(x.day)));
      if (r < 2) PX_put_data_long(doc, p + 19, 4, x.clock_ms);
      ASSERT_GE(PX_put_record(doc, rec.data()), 0);
    }
    PX_close(doc);
    PX_delete(doc);
    PX_shutdown();
  }
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), {});
  testing::CapturedLoad load;
  const ReadResult result = guarded_read(path, load.ctx, [&] {
    return read_pdx_into_sheet({reinterpret_cast<const std::byte*>(bytes.data()), bytes.size()}, path, load.ctx);
  });
  ASSERT_EQ(result.status, ReadStatus::sheet_read) << result.message;
  const sheet& s = *result.sheet;
  ASSERT_EQ(s.nrows, 3);
  ASSERT_EQ(s.ncolumns, 7);
  const auto col = [&](int k) -> const column& { return *s.columns[static_cast<std::size_t>(k)]; };
  std::vector<std::string> names;
  for (int k = 1; k <= 7; ++k) names.push_back(col(k).column_name.str());
  EXPECT_EQ(names, (std::vector<std::string>{"Name", "Count", "Total", "Weight", "Ok", "Day", "Clock"}));
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const row& x = rows[r];
    EXPECT_EQ(col(1).texts[r], x.name) << r;
    EXPECT_EQ(col(2).cells[r], r < 2 ? x.count : M) << r;
    EXPECT_EQ(col(3).cells[r], r < 2 ? x.total : M) << r;
    EXPECT_EQ(col(4).cells[r], r < 2 ? x.weight : M) << r;
    EXPECT_EQ(col(5).cells[r], x.ok ? 1 : 0) << r;
    EXPECT_EQ(col(6).cells[r], day_number(x.day)) << r;
    EXPECT_EQ(col(7).cells[r], r < 2 ? x.clock_ms / 86'400'000.0 : M) << r;
  }
}

}  // namespace
}  // namespace kavrel::datafiles
