// The data file in its form, the scratch file, the binary copy of the data
// and the !PRINT file: opened before the model is read, left open for the
// data stage, which reads the records and closes them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kv::setup {

// Data-file forms.
inline constexpr int32_t kTextData = 0;
inline constexpr int32_t kSingleData = 1;   // 4-byte reals per record
inline constexpr int32_t kDoubleData = -1;  // 8-byte reals per record

// What the data-file step leaves for the data stage.
struct DataFile {
  int32_t form = kTextData;  // one of the forms above
  int32_t print_first = 1;   // fields printed to the !PRINT file
  int32_t print_last = 0;
  int32_t recode = 0;        // the !RECODE setting at the time the file was opened
  bool print_made = false;   // the print file and the copy did not exist before
  bool copy_made = false;
};
inline DataFile datafile{};

// The form of a data file from its name (the name as written, padded with
// blanks).  A single-precision extension must end the name; the
// double-precision ones count anywhere, but only when no single-precision
// one is there.  csv: 1 when ".csv" stands at the second character or later.
int32_t data_form_of(std::string_view padded_name, int32_t& csv);

// The !SAV value after normalisation: an even v gives -v/2; only 1, 3, -1 and
// -2 name a copy, and a copy as read (1, -1) is made of text data only.
int32_t normalised_copy(int32_t value, int32_t form);

// The name of the data file: binfle up to its first run of three blanks.
std::string data_file_name();

// A set-up that fails before the data stage has closed them leaves no
// print file or copy of the data that it made (nothing has been written to
// them yet), and leaves files that were there before as they were.
void close_unfinished_outputs();

// Written at the end of the data stage of binary data: the warning that the
// identifiers may need !RECODE, when no !RECODE setting was in force and the
// coding of identifiers in the records raised its flag.
void recode_warning(bool identifiers_flagged);

}  // namespace kv::setup
