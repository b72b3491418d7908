// Stata datasets written by libreadstat (Debian libreadstat-dev, linked by
// this test program only) at each release it writes that our reader takes,
// with every storage type, missing values, a dataset label, variable
// labels and value labels, read back by our reader (value labels from
// release 110 on; see below).
#include <gtest/gtest.h>
#include <readstat.h>

#include <string>
#include <vector>

#include "core/capture.h"
#include "datafiles/core/memory.h"
#include "datafiles/formats/stata.h"

namespace kavrel::datafiles {
namespace {

constexpr double M = zks_missing;

ssize_t collect(const void* data, size_t len, void* ctx) {
  auto* out = static_cast<std::vector<std::byte>*>(ctx);
  const auto* p = static_cast<const std::byte*>(data);
  out->insert(out->end(), p, p + len);
  return static_cast<ssize_t>(len);
}

// Three observations; the second holds the missing values.
readstat_error_t write_dta(long release, std::vector<std::byte>& out) {
  readstat_writer_t* w = readstat_writer_init();
  readstat_set_data_writer(w, collect);
  readstat_writer_set_file_label(w, "Field trial");
  readstat_writer_set_file_format_version(w, static_cast<uint8_t>(release));
  readstat_label_set_t* varieties = readstat_add_label_set(w, READSTAT_TYPE_INT32, "varlab");
  readstat_label_int32_value(varieties, 1, "Golden");
  readstat_label_int32_value(varieties, 2, "Marris");
  readstat_variable_t* b = readstat_add_variable(w, "block", READSTAT_TYPE_INT8, 0);
  readstat_variable_set_label(b, "Block");
  readstat_variable_t* i = readstat_add_variable(w, "plot", READSTAT_TYPE_INT16, 0);
  readstat_variable_t* l = readstat_add_variable(w, "count", READSTAT_TYPE_INT32, 0);
  readstat_variable_t* f = readstat_add_variable(w, "yield", READSTAT_TYPE_FLOAT, 0);
  readstat_variable_set_label(f, "Yield in t/ha");
  readstat_variable_t* d = readstat_add_variable(w, "weight", READSTAT_TYPE_DOUBLE, 0);
  readstat_variable_t* v = readstat_add_variable(w, "variety", READSTAT_TYPE_INT16, 0);
  readstat_variable_set_label_set(v, varieties);
  readstat_variable_t* s = readstat_add_variable(w, "site", READSTAT_TYPE_STRING, 8);
  readstat_error_t e = readstat_begin_writing_dta(w, &out, 3);
  if (e != READSTAT_OK) {
    readstat_writer_free(w);
    return e;
  }
  const struct {
    int b, i, l;
    float f;
    double d;
    int v;
    const char* s;
  } rows[] = {{1, -300, 70000, 2.5f, 1e10, 1, "North"}, {0, 0, 0, 0, 0, 0, ""}, {-5, 300, -70000, -0.25f, -1.5, 2, "East"}};
  for (int r = 0; r < 3; ++r) {
    readstat_begin_row(w);
    if (r == 1) {
      for (auto* x : {b, i, l, f, d, v}) readstat_insert_missing_value(w, x);
      readstat_insert_string_value(w, s, "South");
    } else {
      readstat_insert_int8_value(w, b, static_cast<int8_t>(rows[r].b));
      readstat_insert_int16_value(w, i, static_cast<int16_t>(rows[r].i));
      readstat_insert_int32_value(w, l, rows[r].l);
      readstat_insert_float_value(w, f, rows[r].f);
      readstat_insert_double_value(w, d, rows[r].d);
      readstat_insert_int16_value(w, v, static_cast<int16_t>(rows[r].v));
      readstat_insert_string_value(w, s, rows[r].s);
    }
    readstat_end_row(w);
  }
  e = readstat_end_writing(w);
  readstat_writer_free(w);
  return e;
}

TEST(StataFromReadstat, EveryReleaseReadsTheValuesAndLabelsWritten) {
  int read_releases = 0;
  for (long release : {104L, 105L, 106L, 108L, 110L, 113L}) {
    std::vector<std::byte> bytes;
    const readstat_error_t e = write_dta(release, bytes);
    if (e != READSTAT_OK) {
      // A release the library does not write.
      std::printf("release %ld: %s\n", release, readstat_error_message(e));
      continue;
    }
    ++read_releases;
    SCOPED_TRACE("release " + std::to_string(release));
    testing::CapturedLoad load;
    const ReadResult r = guarded_read("r.dta", load.ctx, [&] { return read_stata_into_sheet(bytes, "r.dta", load.ctx); });
    ASSERT_EQ(r.status, ReadStatus::sheet_read) << r.message;
    const sheet& sh = *r.sheet;
    EXPECT_EQ(std::string(sh.description.c_str()), "Field trial");
    ASSERT_EQ(sh.ncolumns, 7);
    EXPECT_EQ(sh.columns[1]->cells, (std::vector<double>{1, M, -5}));
    EXPECT_EQ(sh.columns[1]->extra.str(), "Block");
    EXPECT_EQ(sh.columns[2]->cells, (std::vector<double>{-300, M, 300}));
    EXPECT_EQ(sh.columns[3]->cells, (std::vector<double>{70000, M, -70000}));
    EXPECT_EQ(sh.columns[4]->cells, (std::vector<double>{2.5, M, -0.25}));
    EXPECT_EQ(sh.columns[4]->extra.str(), "Yield in t/ha");
    EXPECT_EQ(sh.columns[5]->cells, (std::vector<double>{1e10, M, -1.5}));
    const column& v = *sh.columns[6];
    EXPECT_EQ(v.column_type, kFactorColumn);
    EXPECT_EQ(v.cells, (std::vector<double>{1, M, 2}));
    if (release >= 110) {
      ASSERT_EQ(v.nlabels(), 2);
      EXPECT_EQ(v.labels[0].str(), "Golden");
      EXPECT_EQ(v.labels[1].str(), "Marris");
    } else {
      // Before 110 the library writes its tables in another layout than
      // the reader takes for these releases (before 108 the count, name,
      // values and 8-character labels; in 108 a name of 9 + 3 bytes): the
      // name is not found and the factor keeps no labels.
      EXPECT_EQ(v.nlabels(), 0);
    }
    std::vector<std::string> sites;
    for (const auto& t : sh.columns[7]->texts) sites.push_back(t.str());
    EXPECT_EQ(sites, (std::vector<std::string>{"North", "South", "East"}));
  }
  EXPECT_GE(read_releases, 4);
}

}  // namespace
}  // namespace kavrel::datafiles
