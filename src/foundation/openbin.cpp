// openbin: export files of unformatted records; see openbin.h.
#include "foundation/openbin.h"

#include "foundation/blocks/alphacommon.h"
#include "foundation/messages.h"
#include "foundation/text.h"
#include "foundation/units.h"

std::string binname(std::string_view tag) {
  // Trimming comes before the join, so padding blanks of the stored label don't end up ahead of
  // the underscore.
  return std::string(alphacommon::ylabel.trimmed()) + "_" + std::string(kv::trim(tag)) + ".bin";
}

int openbin(int unit, std::string_view tag) {
  const std::string name = binname(tag);
  // Sent before the open is tried, so a failed open gives this Notice as well as the Error.
  zkverror(std::string(kv::trim(tag)) + " file is " + name, errlev::kNotice);
  kv::units::OpenOptions o;
  o.form = kv::units::Form::unformatted;
  o.status = kv::units::Status::unknown;
  o.atomic = true;
  const int st = kv::units::open(unit, name, o);
  // Storing the Error does not stop the run; the caller must test the returned status before
  // writing to the unit.
  if (st != 0) zkverror("Could not open " + name + ": " + kv::units::open_reason(st), errlev::kError);
  return st;
}
