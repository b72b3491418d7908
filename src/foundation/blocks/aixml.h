// State of the XML report writer: whether the report is open, its stream,
// and the stack of open element names.  Set up by the job driver when it
// opens the report; kept by xmla.
#pragma once

#include <cstdint>

#include "foundation/text.h"

namespace aixml {

inline bool xmlout = false;   // the report is open; when false every writer returns at once
inline int32_t luxml = 29;    // stream of the report
inline kv::Text<1000> tags;   // ";" and the name of each open element, outermost first
inline int32_t xmld = 0;      // number of open elements
inline int32_t xmlp = 1;      // position just after the last stored name (1: none open)
inline kv::Text<24> text;     // the number last written by xmli or xmlr

}  // namespace aixml
