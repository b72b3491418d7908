// The record store of the data input, as the run-time !CALC evaluation
// reaches it.
//
// rstore(store, istore, buffer, record): with a negative record number -r it
// reads data record r, reord::lbin reals in field order, into buffer(1) on;
// a positive number writes the buffer as record r.  store is the record-store
// workspace and istore the same memory as 32-bit integers.  A failed read
// stops the run with a message of the record store.
//
// Reached through a pointer so that tests of !CALC can put a small store in
// its place; by default it is the record store of the data input.
#pragma once

#include <cstdint>

#include "datain/recordstore.h"
#include "foundation/views.h"

namespace kv::standin {

using RstoreFn = void (*)(kv::RealView store, kv::IntView istore, kv::RealView buffer, int32_t record);

inline RstoreFn rstore = &::rstore;

}  // namespace kv::standin
