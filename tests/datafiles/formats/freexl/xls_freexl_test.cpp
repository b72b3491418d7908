// The BIFF5 and BIFF8 workbooks the Excel reader's tests are built from,
// opened by freexl (Debian libfreexl-dev) as well: every sheet has the
// names and every cell the value that our reader gives, so a mistake of
// the record builder cannot hide behind the same mistake of our reader.
// Only this test program links freexl; the data-file library never does.
#include <gtest/gtest.h>

#include <freexl.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/capture.h"
#include "datafiles/core/cformat.h"
#include "datafiles/core/files.h"
#include "datafiles/core/memory.h"
#include "datafiles/formats/xls_read.h"
#include "formats/freexl/freexl_cell.h"
#include "formats/xls_fixtures.h"

namespace kavrel::datafiles {
namespace {

using namespace testing;

std::string our_cell(const column& c, std::size_t r) {
  if (holds_texts(c.column_type)) return c.texts[r].str();
  return c.cells[r] > zks_missing ? c_format("%.12g", c.cells[r]) : std::string();
}

TEST(XlsAgainstFreexl, EverySheetAndCellAgree) {
  PrivateTempDir dir;
  for (const auto& [name, wb] : shared_fixtures()) {
    SCOPED_TRACE(name);
    const std::vector<std::byte> file = xls_file(wb.build(), wb.version);
    const std::string path = (dir.path() / (name + ".xls")).string();
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(file.data()),
                                                static_cast<std::streamsize>(file.size()));
    const void* h = nullptr;
    ASSERT_EQ(freexl_open(path.c_str(), &h), FREEXL_OK);
    unsigned biff = 0, sheets = 0;
    freexl_get_info(h, FREEXL_BIFF_VERSION, &biff);
    EXPECT_EQ(static_cast<int>(biff), wb.version);
    freexl_get_info(h, FREEXL_BIFF_SHEET_COUNT, &sheets);
    ASSERT_EQ(sheets, wb.sheets.size());
    for (unsigned k = 0; k < sheets; ++k) {
      const char* sheet_name = nullptr;
      freexl_get_worksheet_name(h, static_cast<unsigned short>(k), &sheet_name);
      EXPECT_EQ(std::string(sheet_name), wb.sheets[k].name);
      ASSERT_EQ(freexl_select_active_worksheet(h, static_cast<unsigned short>(k)), FREEXL_OK);
      unsigned rows = 0;
      unsigned short cols = 0;
      freexl_worksheet_dimensions(h, &rows, &cols);
      // freexl's cells, and the first row and column holding one.
      std::vector<std::vector<std::string>> want(rows, std::vector<std::string>(cols));
      unsigned r0 = rows, c0 = cols;
      for (unsigned r = 0; r < rows; ++r)
        for (unsigned short c = 0; c < cols; ++c) {
          want[r][c] = freexl_cell(h, r, c);
          if (!want[r][c].empty()) {
            r0 = std::min(r0, r);
            c0 = std::min<unsigned>(c0, c);
          }
        }

      // Ours: every row and column of the occupied block, no names.
      CapturedLoad load;
      load.ctx.worksheet_name = std::to_string(k + 1);
      load.ctx.zks_no_column_names = 1;
      load.ctx.zks_keep_empty_columns = 1;
      load.ctx.defaults.delete_empty_rows = 0;
      load.ctx.defaults.strip_cell_blanks = 0;
      ReadResult got = read_xls_into_sheet(file, path, load.ctx);
      ASSERT_EQ(got.status, ReadStatus::sheet_read) << got.message;
      const sheet& s = *got.sheet;
      for (unsigned r = r0; r < rows; ++r)
        for (unsigned c = c0; c < cols; ++c) {
          const auto col = static_cast<std::size_t>(c - c0 + 1);
          const auto row = static_cast<std::size_t>(r - r0);
          const std::string ours = col < s.columns.size() && row < static_cast<std::size_t>(s.nrows)
                                       ? our_cell(*s.columns[col], row)
                                       : std::string();
          EXPECT_EQ(ours, want[r][c]) << "sheet " << k << " row " << r << " column " << c;
        }
    }
    freexl_close(h);
  }
}

}  // namespace
}  // namespace kavrel::datafiles
