// The reader table: one row per file-type code.
#include "datafiles/formats/openfile.h"

#include <array>
#include <mutex>
#include <vector>

#include "datafiles/core/bytes.h"
#include "datafiles/core/loadcontext.h"
#include "datafiles/core/textread.h"
#include "datafiles/formats/mapinfo.h"
#include "datafiles/formats/mstat.h"
#include "datafiles/formats/instat.h"
#include "datafiles/formats/lotus.h"
#include "datafiles/formats/stata.h"
#include "datafiles/formats/wave.h"
#include "datafiles/formats/paradox.h"
#include "datafiles/formats/systat.h"
#include "datafiles/formats/bookread.h"
#include "datafiles/formats/dmsread.h"
#include "datafiles/formats/cfb.h"
#include "datafiles/formats/minitab.h"
#include "datafiles/formats/statistica5.h"
#include "datafiles/formats/statistica6.h"
#include "datafiles/formats/xls_read.h"

namespace kavrel::datafiles {
namespace {

// What a row answers when it has no reader.
enum class Answer {
  read,       // the reader
  stub,       // recognised, never read by this library (the reader is a stub)
  not_built,  // read by a reader that is not part of this build yet
  refused,    // recognised, and no reader is ever called
};

struct Row {
  int code;
  const char* name;
  Reader reader;
  Answer answer;
};

std::vector<Row>& table() {
  static std::vector<Row> rows = {
      {1, "a .dms sheet file", read_file_into_sheet, Answer::read},
      {2, "a Lotus 1-2-3 worksheet", read_wk1_into_sheet, Answer::read},
      {3, "a dBase table", read_dbf_into_sheet, Answer::stub},
      {5, "an Excel workbook", read_xls_into_sheet, Answer::read},
      {7, "a Minitab worksheet", read_mtw_into_sheet, Answer::read},
      {8, "a Quattro Pro WQ1 worksheet", read_wq1_into_sheet, Answer::stub},
      {9, "a Paradox table", read_pdx_into_sheet, Answer::read},
      {10, "a SAS dataset", read_sas_into_sheet, Answer::stub},
      {13, "an S-PLUS data file", read_splus_into_sheet, Answer::stub},
      {14, "an S-PLUS text file", read_splus_text_into_sheet, Answer::stub},
      {15, "an Instat worksheet", read_instat_into_sheet, Answer::read},
      {16, "an MSTAT data file", read_mstat_into_sheet, Answer::read},
      {17, "an Epi Info file", read_epi_into_sheet, Answer::stub},
      {18, "a Gauss dataset", read_gauss_into_sheet, Answer::stub},
      {20, "a Matlab file", read_matlab_into_sheet, Answer::stub},
      {21, "a Systat data file", read_systat_into_sheet, Answer::read},
      {22, "an SPSS system file", read_spss_into_sheet, Answer::stub},
      {23, "a Stata dataset", read_stata_into_sheet, Answer::read},
      {25, "delimited text", read_csv_into_sheet, Answer::read},
      {26, "an ESRI shapefile", read_gis_shape_file, Answer::stub},
      {27, "a MapInfo interchange file", read_mapinfo_file, Answer::read},
      {28, "a SAS transport file", read_sas_transport_into_sheet, Answer::stub},
      {32, "a BMP image", read_bmp_into_sheet, Answer::stub},
      {33, "a WAVE sound file", read_wave_into_sheet, Answer::read},
      {35, "a Statistica 5 dataset", read_statistica5_into_sheet, Answer::read},
      {36, "a Statistica 6 dataset", read_statistica6_into_sheet, Answer::read},
      {37, "a SAS version 8 dataset", read_sasv8_into_sheet, Answer::stub},
      {38, "a Minitab portable worksheet", read_mtp_into_sheet, Answer::stub},
      {39, "a Weka ARFF file", read_weka_into_sheet, Answer::stub},
      {40, "a cxTablet binary file", read_visualist_into_sheet, Answer::stub},
      {41, "an S version 4 dump", read_splus6_text_into_sheet, Answer::stub},
      {42, "an R data file", read_rdata_into_sheet, Answer::stub},
      {43, "an R data file", read_rdata_into_sheet, Answer::stub},
      {44, "an SPSS PC file", read_spss_pc_into_sheet, Answer::stub},
      {45, "an SPSS portable file", read_spss_portable_into_sheet, Answer::stub},
      {46, "a SAS version 8 dataset", read_sasv8_into_sheet, Answer::stub},
      {47, "a SAS version 8 dataset", read_sasv8_into_sheet, Answer::stub},
      {49, "a binary phase file", read_phase_binary_into_sheet, Answer::stub},
      {50, "an Affymetrix binary CEL file", read_affy_bcel_into_sheet, Answer::stub},
      {51, "an Affymetrix binary CDF file", read_affy_bcdf_into_sheet, Answer::stub},
      {52, "an Affymetrix binary CHP file", read_affy_bchp_into_sheet, Answer::stub},
      {53, "an Affymetrix text CEL file", read_affy_tcel_into_sheet, Answer::stub},
      {54, "an Affymetrix text CDF file", read_affy_tcdf_into_sheet, Answer::stub},
      {55, "an Affymetrix text CHP file", read_affy_tchp_into_sheet, Answer::stub},
      // Newer Excel workbooks are zip archives too; nothing here opens them.
      {56, "a zip archive", nullptr, Answer::refused},
      {57, "a compressed file", read_gzip_file, Answer::stub},
      {58, "a .dmw book file", zks_read_book, Answer::read},
  };
  return rows;
}

std::mutex& table_lock() {
  static std::mutex m;
  return m;
}

const Row* row_of(int code) {
  for (const Row& r : table())
    if (r.code == code) return &r;
  return nullptr;
}

ReadResult recognised_only(std::string_view file_name, int code, const char* why) {
  const Row* r = row_of(code);
  return ReadResult::failure(file_name,
                             std::string("recognised as ") + (r ? r->name : "an unknown type") + ", " + why);
}

ReadResult stub(std::string_view file_name, int code) {
  return recognised_only(file_name, code, "which this library does not read");
}

}  // namespace

std::string_view file_type_name(int code) {
  std::lock_guard<std::mutex> hold(table_lock());
  const Row* r = row_of(code);
  return r ? std::string_view(r->name) : std::string_view();
}

Reader replace_reader(int code, Reader reader) {
  std::lock_guard<std::mutex> hold(table_lock());
  for (Row& r : table()) {
    if (r.code != code) continue;
    const Reader old = r.reader;
    r.reader = reader;
    return old;
  }
  return nullptr;
}

ReadResult open_file(const std::string& path, int code, LoadContext& ctx) {
  Reader reader = nullptr;
  Answer answer = Answer::refused;
  {
    std::lock_guard<std::mutex> hold(table_lock());
    if (const Row* r = row_of(code)) {
      reader = r->reader;
      answer = r->answer;
    }
  }
  if (!reader) {
    if (answer == Answer::not_built) return recognised_only(path, code, "which is not read in this build");
    if (code == 56) return recognised_only(path, code, "which this library does not open");
    return ReadResult::failure(path, "no reader for a file of type " + std::to_string(code));
  }
  return guarded_read(path, ctx, [&]() -> ReadResult {
    const std::vector<std::byte> bytes = read_whole_file(path, ctx);
    return reader(bytes, path, ctx);
  });
}

#define KV_STUB(fn, code)                                                                      \
  ReadResult fn(std::span<const std::byte>, std::string_view file_name, LoadContext&) {        \
    return stub(file_name, code);                                                              \
  }
KV_STUB(read_dbf_into_sheet, 3)
KV_STUB(read_wq1_into_sheet, 8)
KV_STUB(read_sas_into_sheet, 10)
KV_STUB(read_splus_into_sheet, 13)
KV_STUB(read_splus_text_into_sheet, 14)
KV_STUB(read_epi_into_sheet, 17)
KV_STUB(read_gauss_into_sheet, 18)
KV_STUB(read_matlab_into_sheet, 20)
KV_STUB(read_spss_into_sheet, 22)
KV_STUB(read_gis_shape_file, 26)
KV_STUB(read_sas_transport_into_sheet, 28)
KV_STUB(read_bmp_into_sheet, 32)
KV_STUB(read_sasv8_into_sheet, 37)
KV_STUB(read_mtp_into_sheet, 38)
KV_STUB(read_weka_into_sheet, 39)
KV_STUB(read_visualist_into_sheet, 40)
KV_STUB(read_splus6_text_into_sheet, 41)
KV_STUB(read_rdata_into_sheet, 42)
KV_STUB(read_spss_pc_into_sheet, 44)
KV_STUB(read_spss_portable_into_sheet, 45)
KV_STUB(read_phase_binary_into_sheet, 49)
KV_STUB(read_affy_bcel_into_sheet, 50)
KV_STUB(read_affy_bcdf_into_sheet, 51)
KV_STUB(read_affy_bchp_into_sheet, 52)
KV_STUB(read_affy_tcel_into_sheet, 53)
KV_STUB(read_affy_tcdf_into_sheet, 54)
KV_STUB(read_affy_tchp_into_sheet, 55)
KV_STUB(read_gzip_file, 57)
#undef KV_STUB

ReadResult read_qpw_into_sheet(std::span<const std::byte>, std::string_view file_name, LoadContext&) {
  return ReadResult::failure(file_name, "recognised as a Quattro Pro notebook, which this library does not read");
}

ReadResult read_sigmaplot_into_sheet(std::span<const std::byte>, std::string_view file_name, LoadContext&) {
  return ReadResult::failure(file_name, "recognised as a SigmaPlot worksheet, which this library does not read");
}

void zks_set_qpw_file(std::string_view) {}
void zks_set_sigmaplot_file(std::string_view) {}
void zks_set_wb3_file(std::string_view) {}

}  // namespace kavrel::datafiles
