// Qualifiers for fitting, tests, model options and graphics whose reading is
// more than one assignment: the continuation from parameter files, the
// spline resolution of the data-file line, the plot slots, the !ADJ
// reconciliation, the !BEND explanation and the graphics drivers.
//
// Read and write alphacommon::line and the settings named at each routine
// (worklg, workin, workdp, facode); write to the listing and the screen log.
#pragma once

#include <cstdint>
#include <string_view>

#include "foundation/text.h"

namespace qualfit {

// aioptions::option with a word or quoted argument of up to 80 characters
// into text (left alone when the qualifier has no such argument).
int32_t option_text(std::string_view literal, int32_t n, int32_t deflt, kv::Text<80>& text);

// Data-file line: !TSV, else !MSV, else !CONTINUE, with a file name into
// workch::rsvfile; sets worklg::restrt, usetsv and usetrsv, and «!CONTINUE 0»
// cancels a continuation asked for by an option letter.
void continue_data_line();

// Qualifier lines: !TSV and !MSV.
void tsv_msv();

// Data-file line: the !SPLINE resolution.  False when the reading fails (a
// resolution below 10000, a bare !SPLINE included), after the warning.
bool spline_data_line();

// Data-file line: !JO, after !X, !Y and !G have filled plot slot 1.
void jo_data_line();

// Qualifier lines: the plot slot advance, then !X, !Y, !G and !J into the
// slot workin::nxyplt.
void plots();

// Both passes, after !LAST/!HIGH: workin::dfadj and !ADJ made to agree.
void adj_reconcile();

// Data-file line, after the pass: a bare !BEND (9) becomes 1 with its
// explanation.
void bend_explanation();

// Both passes: !EPS, !PS, !BMP, !PNG, !WMF, !HPG into facode::gphdrvr.
void graphdrvr();

// Writes "J" into the first blank of the option string (first cycle only):
// a plot asked for without axes.
void request_plot_option();

}  // namespace qualfit
