// The reader shape: a small reader of the test's own format, written as
// every reader of the library is, and the guard that turns the library's
// errors into failed results.
#include "datafiles/core/reader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "capture.h"
#include "datafiles/core/bytes.h"
#include "datafiles/core/errors.h"
#include "datafiles/core/loadcontext.h"

namespace kavrel::datafiles {
namespace {

// The test's format: a little-endian 32-bit count, then that many doubles,
// which become one variate.  A count of 0 means the file holds no data.
ReadResult read_counted_into_sheet(std::span<const std::byte> bytes, std::string_view file_name,
                                   LoadContext& ctx) {
  return guarded_read(file_name, ctx, [&] {
    ByteReader in(bytes, std::endian::little, std::string(file_name));
    const std::int32_t n = in.i32();
    if (n < 0) return ReadResult::failure(file_name, "the count of values is negative");
    if (n == 0) return ReadResult::nothing_to_read();
    in.check_count(static_cast<std::uint64_t>(n), 8, "values");
    auto s = create_sheet(ctx);
    s->missing_value = zks_missing;
    s->nrows = n;
    create_row_attr(s.get());
    column* c = create_column_with_memory(ctx, s.get(), kVariateColumn, "x", n);
    for (double& v : c->cells) v = in.f64();
    return ReadResult::read(std::move(s));
  });
}

// Sized up front and filled in place: GCC 12 at -O3 takes a byte range
// inserted into the empty vector for a write past its end.
std::vector<std::byte> counted_file(std::int32_t count, std::vector<double> values) {
  std::vector<std::byte> out(sizeof count + values.size() * sizeof(double));
  std::memcpy(out.data(), &count, sizeof count);
  if (!values.empty()) std::memcpy(out.data() + sizeof count, values.data(), values.size() * sizeof(double));
  return out;
}

using Load = testing::CapturedLoad;

TEST(ReaderShape, AReaderReturnsItsSheetOrAFailureNamingTheFile) {
  const Reader reader = read_counted_into_sheet;
  struct Case {
    const char* what;
    std::vector<std::byte> bytes;
    ReadStatus status;
    std::string message;
  };
  const Case cases[] = {
      {"a whole file", counted_file(3, {1.5, -2, 4}), ReadStatus::sheet_read, ""},
      {"no values", counted_file(0, {}), ReadStatus::no_data, ""},
      {"values cut short", counted_file(3, {1.5, -2}), ReadStatus::failed,
       "counted.bin: values: 3 elements of 8 bytes at offset 4 run past the end (20 bytes)"},
      // 2^31 - 1 values of 8 bytes claimed by a file of 100 bytes: refused
      // before anything is allocated for them.
      {"a count far beyond the file", counted_file(0x7FFFFFFF, std::vector<double>(12)), ReadStatus::failed,
       "counted.bin: values: 2147483647 elements of 8 bytes at offset 4 run past the end (100 bytes)"},
      {"no count", {}, ReadStatus::failed,
       "counted.bin: 32-bit integer at offset 0 runs past the end (0 bytes)"},
      {"a failure of the reader's own", counted_file(-1, {}), ReadStatus::failed,
       "counted.bin: the count of values is negative"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Load load;
    const ReadResult r = reader(c.bytes, "counted.bin", load.ctx);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.message, c.message);
    EXPECT_FALSE(r.reported);
    EXPECT_EQ(load.messages, "");
    EXPECT_EQ(r.sheet != nullptr, c.status == ReadStatus::sheet_read);
    if (r.sheet) {
      ASSERT_EQ(r.sheet->columns.size(), 2u);
      EXPECT_EQ(r.sheet->columns[1]->cells, (std::vector<double>{1.5, -2, 4}));
      EXPECT_EQ(r.sheet->columns[0]->cells, (std::vector<double>{1, 2, 3}));
    }
  }
}

TEST(ReaderShape, TheGuardTurnsMemoryRefusalsIntoReportedFailures) {
  {
    // The library's own limit: mymalloc has written its message, and while
    // the reader runs the library's messages are the load's.
    Load load;
    const ReadResult r = guarded_read("big.bin", load.ctx, []() -> ReadResult {
      std::free(mymalloc(kMaxRequest + 1));
      return ReadResult::nothing_to_read();
    });
    EXPECT_EQ(r.status, ReadStatus::failed);
    EXPECT_TRUE(r.reported);
    EXPECT_EQ(r.message, "big.bin: Error: Data too large for this version of Kavrel!");
    EXPECT_EQ(load.messages, "Error: Data too large for this version of Kavrel!\n");
  }
  {
    // The system refusing a sheet's storage.
    Load load;
    const ReadResult r =
        guarded_read("big.bin", load.ctx, []() -> ReadResult { throw std::bad_alloc(); });
    EXPECT_EQ(r.status, ReadStatus::failed);
    EXPECT_TRUE(r.reported);
    EXPECT_EQ(r.message, "big.bin: not enough memory to hold the data");
    EXPECT_EQ(load.messages, "Kavrel out of memory!\n");
  }
  {
    // A format error raised without the file's name gets it in front.
    Load load;
    const ReadResult r = guarded_read("odd.bin", load.ctx, []() -> ReadResult {
      throw FormatError("record 3 has no end");
    });
    EXPECT_EQ(r.message, "odd.bin: record 3 has no end");
    EXPECT_FALSE(r.reported);
  }
}

TEST(ReaderShape, ListingsAndEmptyResults) {
  const ReadResult listed = ReadResult::listing({"Sheet1", "Data"});
  EXPECT_EQ(listed.status, ReadStatus::names_listed);
  EXPECT_EQ(listed.names, (std::vector<std::string>{"Sheet1", "Data"}));
  EXPECT_FALSE(listed.sheet);
  // A reader that succeeds without a sheet has read no data.
  EXPECT_EQ(ReadResult::read(nullptr).status, ReadStatus::no_data);
}

}  // namespace
}  // namespace kavrel::datafiles
