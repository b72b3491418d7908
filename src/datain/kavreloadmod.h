// The program's side of the data-file library: a data file loaded and
// written through the library's load call, the load's warnings copied into
// a listing, and the message of a load status.
//
// The one place where the program reaches the library.  Nothing needs to
// run before; the warnings copy reads the warnings file the last load of
// this process left (the library names it) and deletes it.
#pragma once

#include <string_view>

namespace kavreloadmod {

// The load call with texts as the program keeps them (blank-padded: the
// trailing blanks are dropped); returns the load's status (0 success).
int kavreloader(std::string_view input, std::string_view output, std::string_view sheet, std::string_view range);

// Copies the warnings file line by line (trailing blanks dropped) to stream
// `unit` and deletes it; nothing when there is none.
void kavreloadwarnings(int unit);

// Writes the message of status 0-9 on its own line to the screen; nothing
// for any other status.
void kavreloaderror(int status);

}  // namespace kavreloadmod
