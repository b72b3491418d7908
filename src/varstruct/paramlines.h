// Pieces shared by the parameter tables and the restart file: the letter
// tables of parameter types and constraint codes, free-form items of a line,
// and the plain reader of a parameter file's lines.
//
// Parameter files are outside input: their lines are read as data only,
// never through the job-line reader, so that no line of them can run a
// command, open an include file or substitute a string.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace paramlines {

// Type letters of codes 1 to 11.
inline constexpr std::string_view kTypeLetters = "VGRCPLurpnd";
// Constraint letters of codes 0 to 8 (the code modulo 10).
inline constexpr std::string_view kCodeLetters = "aPZUFCSBH";

// The letter of type code t (1 .. 11); "?" outside.
char type_letter(int32_t t);
// The letter of constraint code c (last decimal digit; 9 gives a blank).
char code_letter(int32_t c);
// The code of a constraint letter as written (1 .. 8); 0 for any other.
int32_t letter_code(char c);

// Free-form items of a line: separated by commas and blanks; a text in
// double quotes is one item (without its quotes).
std::vector<std::string> free_items(std::string_view line);

// The next line of a parameter file on stream u that carries data: blank
// lines and lines beginning with "#" are skipped, tabs read as commas.
// 0 a line, -1 the end of the file, a positive value a read error.
int next_data_line(int u, std::string& line);

// Reads an integer item (a whole number, optionally signed).
bool int_item(std::string_view s, int32_t& v);

}  // namespace paramlines
