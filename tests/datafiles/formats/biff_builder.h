// Excel record streams made for tests, written from the published BIFF2 to
// BIFF8 record layouts: a writer of one sheet's records in the layout of its
// version, and a BIFF5/BIFF8 workbook (globals: BOF, CODEPAGE, DATEMODE,
// SST with its CONTINUE records, SUPBOOK, EXTERNSHEET, NAME, BOUNDSHEET with
// the sheets' positions filled in; then each sheet's substream), which
// xls_file puts into a compound document as "Book" or "Workbook".
//
// Nothing here reads a stream; tests check what the reader makes of it (and
// an independent reader opens the BIFF5 and BIFF8 ones).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kavrel::datafiles::testing {

// One sheet's records in the layout of `version` (2, 3, 4, 5 or 8).
class BiffRecords {
 public:
  explicit BiffRecords(int version) : v_(version) {}
  int version() const { return v_; }

  BiffRecords& raw(std::uint16_t type, const std::vector<std::byte>& body);
  // BOF of a worksheet (or of the workbook globals with kind 0x0005, of a
  // chart with 0x0020).
  BiffRecords& bof(std::uint16_t kind = 0x0010);
  BiffRecords& eof();
  // first row, last row + 1, first column, last column + 1.
  BiffRecords& dimensions(std::uint32_t r0, std::uint32_t r1, std::uint16_t c0, std::uint16_t c1);
  BiffRecords& number(std::uint16_t r, std::uint16_t c, double v);
  BiffRecords& integer(std::uint16_t r, std::uint16_t c, std::uint16_t v);  // BIFF2
  BiffRecords& rk(std::uint16_t r, std::uint16_t c, std::uint32_t rk);
  BiffRecords& mulrk(std::uint16_t r, std::uint16_t c0, const std::vector<std::uint32_t>& rks);
  // LABEL; BIFF8 with 8-bit characters unless `wide`.
  BiffRecords& label(std::uint16_t r, std::uint16_t c, const std::string& text, bool wide = false);
  BiffRecords& rstring(std::uint16_t r, std::uint16_t c, const std::string& text);
  BiffRecords& labelsst(std::uint16_t r, std::uint16_t c, std::uint32_t index);
  BiffRecords& boolerr(std::uint16_t r, std::uint16_t c, std::uint8_t value, std::uint8_t error);
  // FORMULA with a number, a boolean, or a text result (then its STRING).
  BiffRecords& formula_number(std::uint16_t r, std::uint16_t c, double v);
  BiffRecords& formula_bool(std::uint16_t r, std::uint16_t c, bool v);
  BiffRecords& formula_text(std::uint16_t r, std::uint16_t c, const std::string& text);
  // A comment: BIFF8 OBJ (note object `id`), TXO, its CONTINUE with the
  // text and one with the formatting runs, then NOTE; BIFF5 NOTE with the
  // text.
  BiffRecords& comment(std::uint16_t r, std::uint16_t c, std::uint16_t id, const std::string& text);

  const std::vector<std::byte>& bytes() const { return out_; }

 private:
  std::vector<std::byte> cell_head(std::uint16_t r, std::uint16_t c) const;
  int v_;
  std::vector<std::byte> out_;
};

// The RK form of an integer (bit 1 set), optionally of value / 100.
std::uint32_t rk_integer(std::int32_t v, bool hundredths = false);

struct BiffSheet {
  std::string name;
  std::uint16_t flags = 0;  // high byte: 0 worksheet, 1 macro, 2 chart, 6 module
  std::vector<std::byte> records;  // the substream, BOF to EOF
};

struct BiffName {
  std::string name;
  std::uint16_t sheet = 0;  // index among the BOUNDSHEET records
  std::uint16_t r0 = 0, r1 = 0;
  std::uint8_t c0 = 0, c1 = 0;
  std::uint16_t options = 0;
  // Replaces the formula that the fields above make.
  std::optional<std::vector<std::byte>> formula;
};

struct BiffWorkbook {
  int version = 8;  // 5 or 8
  std::vector<std::string> sst;  // BIFF8: written as 8-bit strings
  std::vector<BiffSheet> sheets;
  std::vector<BiffName> names;
  bool date1904 = false;
  // Raw records placed after BOF in the globals (a PASSWORD, a FILEPASS).
  std::vector<std::byte> extra_globals;
  // Raw records replacing the SST that `sst` makes.
  std::optional<std::vector<std::byte>> sst_records;

  std::vector<std::byte> build() const;
};

// A compound document holding the stream as "Workbook" (BIFF8) or "Book".
std::vector<std::byte> xls_file(const std::vector<std::byte>& stream, int version);

// A record: type, length, body.
std::vector<std::byte> biff_record(std::uint16_t type, const std::vector<std::byte>& body);

}  // namespace kavrel::datafiles::testing
