// Plot pages: the graphics set-up of the run (plotio), the start of a page
// with its window and hardcopy file (newplot), and the end of a page with
// the wait for the user (grpause).
//
// Reads and writes facode::grstate, onlyhard, gphdrvr and syscode and
// alphacommon::gphext, ylabel and helpfl.  The start-up must have set
// grstate to -1, gphdrvr to -1 or a driver, onlyhard and gphext.
//
// Page protocol: first = true; newplot on the first pass only; set the
// units; draw the page; grpause(key, child, first); draw again and pause
// again while key comes back as 259.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Prepares the kit once per run and settles the hardcopy driver; flag (the
// run's graphics request) is cleared when no graphics screen is available.
void plotio(bool& flag);

// Opens a page: its window (hidden in hardcopy-only mode) and, while
// graphics are on, its hardcopy file.
void newplot(std::string_view title, std::string_view plotname, int32_t& child);

// Ends a page.  key in: -k hands key k back at once; out: 259 draw again
// (window still open), 0 closed, or the key that closed the window.
void grpause(int32_t& key, int32_t child, bool& first);

namespace kv::graphics {

inline constexpr int32_t kRedraw = 259;

// The name newplot gives the next hardcopy file, from the job base name, the
// plot name, the counter and the driver's three-letter extension; empty
// when the counter says no more files are written.
std::string page_file_name(std::string_view base, std::string_view plotname, int32_t counter,
                           std::string_view extension);

// Back to the state of a new run (the notices not yet given); for tests.
void reset_page_notices();

// The job title as the plots show it: up to and including its first three
// blanks in a row, or all 60 characters when it has none.
std::string title_line();

}  // namespace kv::graphics
