// Column names of the data-file library.
//
// make_valid_dromax_name repairs a name in place into a valid name of at
// most 40 characters (letters, digits, '_' and '%', beginning with a letter,
// '_' or '%', with the load's name prefix and default names where needed).
// It reads and changes the load's defaults (name prefix, stem and counter),
// hence the context.
//
// In this build the repair is a stand-in (names_standin.cpp): the name is
// only cut to 40 characters, and a name that is plainly not valid (empty,
// or holding a character other than letters, digits, '_' and '%', or
// beginning with a digit) is kept with a warning through the load's
// messages.
#pragma once

#include "datafiles/core/sheet.h"

namespace kavrel::datafiles {

void make_valid_dromax_name(name_text& name, LoadContext& ctx);

}  // namespace kavrel::datafiles
