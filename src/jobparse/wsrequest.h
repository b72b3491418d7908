// The workspace a job asks for with !WORKSPACE.
//
// The first job line (read at start-up) and the data-file line read their
// values by different rules: the first line counts gigabytes up to 500, the
// data-file line and the qualifier lines after it only below 64.
#pragma once

#include <cstdint>

namespace kv {

// Megabytes meant by a !WORKSPACE value v on the first job line: below 500 a
// size in gigabytes (at least half a gigabyte), from 500 on a size in
// megabytes.
int32_t workspace_request_mb(double v);

// Megabytes meant by a !WORKSPACE value v on the data-file line or a
// qualifier line: below 64 a size in gigabytes, from 64 on a size in
// megabytes (so «!WORKSPACE 64» asks for 64 megabytes).
inline constexpr double kDataLineGigabyteLimit = 64.0;
int32_t data_line_workspace_mb(double v);

// A job asks for mb megabytes.  When that exceeds the present allocation
// (linklists::mbyte) and any request recorded before, it becomes the request
// (facode::memory) and the listing says so; returns true then.
bool record_workspace_request(int32_t mb);

}  // namespace kv
