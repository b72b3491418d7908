// State of the XML report writer: whether the report is open, its stream,
// and the stack of open element names.  Set up by the job driver when it
// opens the report; kept by xmla.
#pragma once

#include <cstdint>

#include "foundation/blocks/start.h"
#include "foundation/text.h"

namespace aixml {

KV_JOB_STATE(xmlout, bool);  // the report is open; when false every writer returns at once
KV_JOB_STATE_AT(luxml, 29, int32_t);  // stream of the report
KV_JOB_STATE(tags, kv::Text<1000>);  // ";" and the name of each open element, outermost first
KV_JOB_STATE(xmld, int32_t);  // number of open elements
KV_JOB_STATE_AT(xmlp, 1, int32_t);  // position just after the last stored name (1: none open)
KV_JOB_STATE(text, kv::Text<24>);  // the number last written by xmli or xmlr

}  // namespace aixml
