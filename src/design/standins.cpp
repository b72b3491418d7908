// mbfzed and sbfzed stand-ins: no record is matched; the message says what
// is missing from this build and the caller stops the set-up.
#include "design/standins.h"

#include "foundation/messages.h"

namespace {

int32_t not_available(kv::IntView match, int32_t nrec, int32_t& unmatched) {
  for (int32_t i = 1; i <= nrec && i <= match.size(); ++i) match(i) = 0;
  unmatched = nrec;
  zkverror(kMbfNotAvailable, 3);
  return 1;
}

}  // namespace

int32_t mbfzed(kv::RealView, int32_t, kv::IntView match, kv::IntView, int32_t nrec, kv::RealView, int32_t,
               double, kv::RealView, int32_t& unmatched) {
  return not_available(match, nrec, unmatched);
}

int32_t sbfzed(kv::RealView, int32_t, kv::IntView match, kv::IntView, int32_t nrec, kv::RealView, int32_t,
               double, kv::RealView, int32_t& unmatched) {
  return not_available(match, nrec, unmatched);
}
