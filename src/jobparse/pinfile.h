// The ZIRADORE line of a job: names the .pin file whose functions of the
// variance parameters are evaluated after the analysis, or copies the
// section that follows it in the job file into that file.
//
// Reads alphacommon::line, alphacommon::ylabel (the job's base name) and
// alphacommon::basename (the job file's name); sets alphacommon::pinfile.
// Writes the .pin file on stream 28.
#pragma once

#include <cstdint>

// A line beginning "!PI", "!ZI", "zir" or "ZIR" in alphacommon::line; stream
// is the reader's input stream, from which a section is copied record by
// record (through gtline_read_record) up to a blank record.  1 when the .pin
// file cannot be opened for writing (the job's input ends), else 0.
int32_t defpinfile(int32_t& stream);
