// The field reader and the level-list preparation as the job driver calls
// them, in their least form until the data-input subsystem is built.
//
// aidtin takes the field definitions after the title line: it names the
// fields and reads their sizes and the pedigree marks, and stops at the first
// line that starts with a file name.  It stores nothing in the workspace and
// makes no level lists, no transformations and no label scratch file.
#pragma once

#include <cstdint>
#include <span>

#include "foundation/kvconst.h"
#include "foundation/views.h"

// pedigree (out): true when a pedigree field was declared, so that the line
// after the fields names the pedigree file.  x: the workspace.  nan (in and
// out): the last workspace word in use (workdp::kyxz), advanced past what the
// field reader stores.  ivals: workin::ivals.  Reads job lines through gtline
// on workin::infile from the current line (the first line after the title).
// Returns 0 with the line that ends the fields in alphacommon::line; 1 when
// the definitions fail (workch::errtxt says why) or the input ends first.
int32_t aidtin(bool& pedigree, kv::RealView x, int32_t& nan, kv::IntView ivals);

// Prepares the level-label lists in the label table (maxfll labels of
// lablength characters) from the labels the field reader set aside on stream
// lubdat.  Called once per cycle that does not hold its data.
void initfll(std::span<char> labels, int32_t lablength, int32_t maxfll, int32_t nfll,
             kv::Fixed2<int64_t, 4, kv::kMaxLevelLists>& fllkey, int32_t lubdat);
