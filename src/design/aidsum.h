// The model-term set-up: once per analysis cycle, after the records are
// stored and the level lists are complete, aidsum walks the whole term
// table (data fields, then the model terms the model parser appended),
// fixes every term's kind and size in facode::flevel, forms the basis
// tables of spl(, fac(, pol(, leg( and bis( terms (mbf( and mdz( through
// mbfzed / sbfzed), completes level arguments, and writes one data summary
// row per term (listing and XML DataSummary).
//
// Before: the records are in the record store (rstore) and the column sums
// in smllcm::gcvlabequivsummry / smllcm::rlevel; the XML report is open when
// it is wanted.  After: the sized term table; the basis area; the listing,
// .res and stored messages.
//
// The basis area.  Bases are placed upwards from the bottom mark
// workdp::kyxz (the last word in use) and the mark is left on the last word
// of the last basis, with workin::lyxz equal to it (the design rows start
// above it).  A spl(, fac(, pol( or leg( term t gets the register entry
// m = workin::ncspln (after the count is raised) and facode::inter(2, t) = m;
// with K the mark before the basis, nrec = workin::nrow, p design points
// and n = facode::flevel(t) columns, its words are
//   workin::kzbkey(3m)     = 2K: record r (1..nrec) has design point
//                            xi(2K + r) of the 32-bit view, 0 when its value
//                            is missing;
//   workin::kzbkey(3m - 2) = F = K + (nrec + 1)/2: design point i (1..p) is
//                            x(F + i); for a two-coordinate fac( term its
//                            second coordinate is x(F + p + i);
//   workin::kzbkey(3m - 1) = S = F + p (F + 2p for two coordinates): the
//                            basis values:
//                              spl(: row by row, x(S + (i - 1)n + j);
//                              pol(, leg(: column by column with the stride
//                              S - F = p, x(S + (j - 1)p + i);
//                              fac(: none (the design point is the level).
// A spl( term also gets facode::inter(4, t) = p (its number of curve points,
// as the prediction code reads it).  A two-coordinate fac( term
// (facode::inter(4, t) > 0 names its second column) gets 1000 times that
// column added to facode::inter(3, t).  A bis( term keeps its grid layout in
// the table of bisquare_layout(t).  An mbf( or mdz( term gets its
// record-to-row map at 2K of the 32-bit view, the third word of its entry
// set to 2K, entry k of the map belonging to stored record k.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "design/bisquare.h"
#include "foundation/kvconst.h"
#include "foundation/views.h"

struct AidsumArgs {
  // The workspace as reals and as 32-bit integers: the record store (read
  // through rstore), the transformation value list (marker maps of qtl(
  // terms at the offsets the "MM" and "DOM" transformations name), the
  // integer label table and the basis area.
  kv::RealView x;
  kv::IntView xi;
  // Last word the basis area may use (below the record store when the
  // records lie in the workspace).
  int64_t basis_limit = 0;
  int32_t records_read = 0;      // records read (workin::nobs are retained)
  kv::IntView zeros;             // per data column 1..reord::lbin: values exactly 0
  kv::IntView response_columns;  // per trait 1..facode::ntrt: the response's data column
  double missing = kv::kMissing; // sentinel of unset real arguments and missing values
  // The alphanumeric label table (facode::maxfll slots of
  // facode::lablength characters) and the integer label table's lowest
  // position in use (in/out) and the lowest it may reach.
  std::span<char> labels;
  int64_t intlabel_low = 0;
  int64_t intlabel_floor = 0;
  // !PVALS prediction points of two-coordinate fac( terms (pairs x, y one
  // after another), and whether they take part (!GKRIGE set, or a final
  // run); left out with a Notice otherwise.  User knot points of a spl(
  // term are read from the workspace where the !SPLINE line put them
  // (facode::inter(2, t) the word before them, facode::inter(4, t) their
  // count).
  std::vector<double> prediction_points;
  bool gkrige = false;
};

// Returns 0 when every term is set up, 1 when the job must stop; text then
// holds the reason (at most 60 characters).  Reads and writes the blocks
// named in the file comment and facode, workin, workdp::se.
int32_t aidsum(AidsumArgs& a, std::string& text);

// The grid layout of bisquare term t (an empty layout when t is not a
// bisquare term set up in this job).
const BisquareLayout& bisquare_layout(int32_t t);

// Clears the per-job state kept here (the bisquare layouts); the job set-up
// calls it when a job starts.
void aidsum_reset();
