// State of the XML report (option X): whether it is open, its stream, and
// the stack of open element names.  The job driver opens the report and
// empties the stack (driver/aidata.cpp); the writer (foundation/xmlwriter.cpp)
// keeps the stack from then on.
#pragma once

#include <cstdint>

#include "foundation/blocks/start.h"
#include "foundation/text.h"

namespace aixml {

// Set by the job driver: from option X (driver/options.cpp), cleared when the file cannot be opened.
KV_JOB_STATE(xmlout, bool);  // the report is open; when false every writer returns at once
KV_JOB_STATE_AT(luxml, 29, int32_t);  // stream of the report (the job's .xml file)

// The element stack, emptied by the job driver when the report starts, kept by the writer.
KV_JOB_STATE(tags, kv::Text<1000>);  // ";" and the name of each open element, outermost first
KV_JOB_STATE(xmld, int32_t);  // number of open elements
KV_JOB_STATE_AT(xmlp, 1, int32_t);  // position just after the last stored name (1: none open)

// Scratch of the writer.
KV_JOB_STATE(text, kv::Text<24>);  // the number last written by xmli or xmlr

}  // namespace aixml
