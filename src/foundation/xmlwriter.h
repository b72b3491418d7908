// The XML report writer.
//
// Every part of the system that contributes to the .xml report writes through
// these routines.  The writer is line-oriented (each call writes whole
// lines, nothing is buffered) and keeps the open element names on the stack
// in the aixml block, indenting each line by the nesting depth.  The job
// driver opens the report and resets the stack; with aixml::xmlout false
// every routine returns at once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace aixml {

// An action on element name given as a program text: "open", "reopen" or
// "close"; any other program text is written as the content of a text
// element called name.
void xmla(std::string_view name, const char* action);
// A text element whose content is data (a name, a level label, a file name,
// a number written out): always written as text, whatever it reads, so that
// a label "open" or "close" never changes the nesting of the report.
void xmla(std::string_view name, std::string_view value);
inline void xmla(std::string_view name, const std::string& value) { xmla(name, std::string_view(value)); }
// A comment line at the current depth; the stack is not changed.
void xmlc(std::string_view comment);
// An integer element.
void xmli(std::string_view name, int32_t value);
// A real element; fixed asks for 15 columns with 3 decimals, otherwise the
// form follows the magnitude of the value.
void xmlr(std::string_view name, double value, bool fixed);

}  // namespace aixml
