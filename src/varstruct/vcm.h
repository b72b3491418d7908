// The VCM constraint model: a set of variance parameters (the members) held
// to be linear functions γ = B θ of m underlying values, B read from a text
// file named on the VCM line.  Columns that only make members proportional
// are taken out of the model and become simple relationships or free
// parameters (checkm, repackvcm); the rest must have linearly independent
// columns (xxxxe), and the members' starting values are moved onto the
// model.
//
// The job set-up calls aivcm once, at the start of its constraint stage,
// when the current job line (alphacommon::line) begins with "VCM".  Reads
// workin::nfrstg, workin::ngamma and facode::gammas; writes the members'
// relationship entries (RP_GN, RP_SCALE), the VCM model area behind the
// RP_SCALE vector, the members' values, the model to the .res stream and
// failures to the listing and the message store.
//
// The VCM model area (entry 1 is RP_SCALE entry ngamma + 1), with k members
// and m columns after simplification:
//   1                    mode 1000 m + k
//   2 .. mk + 1          B, row by row (row r: member r, members ascending)
//   mk + 2 .. 2mk + 1    the fit matrix F = B (BᵀB)⁻¹, row by row
//   from 2mk + 4         scratch of the check (vcm_scratch(m) reals)
#pragma once

#include <cstdint>

#include "foundation/views.h"

// Reals of the check's scratch for a model of m columns.
int64_t vcm_scratch(int32_t m);
// Reals of the area that a model of k rows and m columns needs, scratch
// included.
int64_t vcm_area_need(int32_t m, int32_t k);

// Reads the VCM line and its file and sets up the model.
//  in      rpscale: RP_SCALE vector (workin::ngamma entries)
//  out     area: the VCM model area (the caller's free reals from RP_SCALE
//          entry ngamma + 1 on; vcm_area_need reals are used)
//  out     used: m k + 1; the caller keeps 2 x used reals for the area
//  in/out  rpgn: RP_GN vector
//  work    members: the member list and checkm's work, 3k + m integers
// Returns 0, or 1 when the line fails (the failure listing is written).
int32_t aivcm(kv::RealView rpscale, kv::RealView area, int32_t& used, kv::IntView rpgn,
              kv::IntView members);

// Takes out of the model every column whose nonzero coefficients stand only
// in rows without another nonzero coefficient.
//  in/out  rpscale, b (the k x m matrix, row by row), rpgn
//  in/out  m (0 on return: no model remains), k
//  in/out  members: the k members, ascending
//  work    work: 2k + m integers (row counts, column states, collected rows)
void checkm(kv::RealView rpscale, kv::RealView b, kv::IntView rpgn, int32_t& m, int32_t& k,
            kv::IntView members, kv::IntView work);

// Compacts the model to the columns not removed (kept: their number) and
// the rows whose count is positive; every other row's member leaves the
// model.  Called by checkm.
void repackvcm(kv::RealView b, int32_t& m, int32_t kept, int32_t& k, kv::IntView counts,
               kv::IntView states, kv::IntView members, kv::IntView rpgn);

// Checks that the columns of B are linearly independent, writes the fit
// matrix and, when they are, moves the members' values onto the model.
//  in      b (k x m), m, k, rpgn (the members are the first k parameters
//          with a negative entry)
//  out     fit: F = B (BᵀB)⁻¹, k x m
//  work    scratch: vcm_scratch(m) reals; iscratch: 2m integers
//  in/out  gammas: the parameter values
//  out     fails: 0 when the model is accepted
void xxxxe(kv::RealView b, kv::RealView fit, int32_t m, int32_t k, kv::RealView scratch,
           kv::RealView gammas, kv::IntView rpgn, int32_t& fails, kv::IntView iscratch);
