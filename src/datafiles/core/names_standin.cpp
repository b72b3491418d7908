// Stand-in for the repair of column names: the name is cut to 40 characters
// (its type does that) and otherwise kept.  The full repair, with prefixes,
// default names and bracketed pointer suffixes, replaces this file.
//
// A name that is plainly not valid is not silently passed on: the load's
// messages say that it was kept as it stands.
#include <string>

#include "datafiles/core/loadcontext.h"
#include "datafiles/core/names.h"

namespace kavrel::datafiles {
namespace {

bool letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool digit(char c) { return c >= '0' && c <= '9'; }

// A name the full repair leaves alone: it begins with a letter, '_' or '%'
// and holds only letters, digits, '_' and '%'.
bool plainly_valid(std::string_view name) {
  if (name.empty() || !(letter(name[0]) || name[0] == '_' || name[0] == '%')) return false;
  for (char c : name)
    if (!(letter(c) || digit(c) || c == '_' || c == '%')) return false;
  return true;
}

}  // namespace

void make_valid_dromax_name(name_text& name, LoadContext& ctx) {
  if (plainly_valid(name.view())) return;
  ctx.message("Warning: column name \"" + name.str() +
              "\" kept as it stands: the repair of column names is not in this build\n");
}

}  // namespace kavrel::datafiles
