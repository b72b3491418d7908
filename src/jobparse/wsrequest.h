// The workspace a job asks for with !WORKSPACE.
//
// The first job line (read at start-up) and the data-file line use the same
// rule, so a value means the same size wherever it is written.
#pragma once

#include <cstdint>

namespace kv {

// Megabytes meant by a !WORKSPACE value v: below 500 a size in gigabytes (at
// least half a gigabyte), from 500 on a size in megabytes.
int32_t workspace_request_mb(double v);

// A job asks for mb megabytes.  When that exceeds the present allocation
// (linklists::mbyte) and any request recorded before, it becomes the request
// (facode::memory) and the listing says so; returns true then.
bool record_workspace_request(int32_t mb);

}  // namespace kv
