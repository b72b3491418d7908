// condition_level: the threshold of a condition term from its name.
//
// Before: the level lists.  After: facode::faconst of the term (by argument).
#include "design/condlevel.h"

#include <string>

#include "foundation/messages.h"

void condition_level(std::string_view name, int32_t factor, levlabels::IntLabels intlabels,
                     levlabels::TextLabels alphalabels, double& faconst) {
  std::string full(name);
  full.resize(48, ' ');
  if (factor <= 0) {
    zkverror("Failed to parse Level Argument in " + full, errlev::kError);
    return;
  }
  const size_t comma = full.find(',');
  const size_t close = full.find(')');
  std::string arg;
  if (comma != std::string::npos && close != std::string::npos && close > comma + 1)
    arg = full.substr(comma + 1, close - comma - 1);
  // A blank in front lets a level written as a number stand for itself.
  std::string text = " " + arg;
  int32_t pos = 1;
  const int32_t level =
      levnum(text.data(), pos, factor, intlabels, alphalabels, static_cast<int32_t>(text.size()));
  faconst = level;
  if (full.starts_with("ge")) faconst -= 1e-5;
  if (full.starts_with("le")) faconst += 1e-5;
}
