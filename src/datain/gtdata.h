// The GTDATA directive: the eigen decomposition G = U D U' of a genomic
// relationship matrix, kept in two files, and a data file of n genotypes
// premultiplied by U', written as a binary data file with a template job.
//
// Called by the field-definition reader, before the first field line, with
// the directive in alphacommon::line.  Leaves files only (<GRM>.bgrm,
// <GRM>_D.bgrm, <GRM>_U.bgrm, <DATA>_<PATTERN>_<GRM>.bin and .kv) and the
// report on the listing and the screen.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Performs the directive in alphacommon::line.  0 when it ended normally
// (including "nothing to do"); 1 when it failed: every message is on the
// listing, no partial file is left and workch::errtxt says so.
int32_t udata_transform();

// The eigen decomposition of the binary GRM `name` (".bgrm" appended when
// the name holds no ".bg") with `offset` added to its diagonal, written to
// the name with "_D" and "_U" inserted before ".bg".  0 when both files were
// written, 1 when not (the reason on the listing).
int32_t geigen(std::string name, float offset);

// The next token of line from pos (1-based, moved past it): blanks and sep
// characters before it are passed over; it ends at a blank or sep.  Blank
// when nothing is left.
void gettoken(const std::string& line, int32_t& pos, std::string& out, char sep);

// The argument of qualifier `name` on line (exact case): 0 and result 0 when
// the name is absent; otherwise as getival.
int32_t getqual(std::string_view name, float& result, std::string& line);

// The number after the qualifier word starting at pos (1-based) of line:
// sign, digits and one decimal point; "*" gives the missing value, no number
// 1.  result gets the value; the return value is the number made of its
// digits.  The qualifier and its argument are blanked out of the line.
int32_t getival(std::string& line, int32_t pos, float& result);
