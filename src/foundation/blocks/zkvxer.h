// The message store: twenty stored texts and their severities.
// Severity 0 free, 1 Note, 2 Notice, 3 Warning, 4 Error.  Occupied slots
// form a prefix, oldest first.  Written only by the message store
// (messages.h), which also saves and restores it whole.
#pragma once

#include <cstdint>

#include "foundation/text.h"
#include "foundation/views.h"

namespace zkvxer {

// Kept from job to job, never reset: the store carries the start-up notices
// to the first listing; it is written and cleared by its own calls.
inline kv::Fixed1<kv::Text<72>, 20> errstr;
inline kv::Fixed1<int32_t, 20> sever;
}  // namespace zkvxer
