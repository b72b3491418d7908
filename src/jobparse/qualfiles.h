// Qualifiers of the data-file line and the qualifier lines that name files,
// formats or model terms (!OWN, !PIN, !FOL, !MERGE with !MATCH, !RSK, !MBF,
// !FAMILY, !PVAL) and the term limits of !LAST and !HIGH.
//
// aidlqual finds each qualifier and calls the routine here, which reads it
// from alphacommon::line, blanks what it consumed and records its settings.
// Routines returning a status give 0 to go on and 1 when the reading fails.
#pragma once

#include <cstdint>
#include <string_view>

#include "foundation/kvconst.h"
#include "foundation/text.h"
#include "foundation/views.h"

namespace qualfiles {

// "!OWN": the user's structure program into workch::myowngdg.
void own();
// "!PIN": the parameter-function file into alphacommon::pinfile (the job's
// base name when none is written).
void pin();
// "!FOL" (data-file line only): the output folder into workch::message,
// ending in "/".
void fol();

// "!MER" at position p: the merge file (facode::mmatch(3), (4),
// workch::merge), opened on stream 13 with its leading records passed.
int32_t getmerge(int32_t p);
// "!MAT": the match fields a and b into facode::mmatch(1), (2); on a
// qualifier line (check true) they must fit the merge position and the
// record width.
int32_t match(bool check);

// The !RSK value and marker text: returns the signed value and leaves the
// text (24 characters) in text; literal "!RSK!rsk" (only the first form is
// searched), n and deflt unused, textdefault " Ecode ".
int32_t optstr(std::string_view literal, int32_t n, int32_t deflt, kv::Text<24>& text,
               std::string_view textdefault);
// !RSK into workin::rskip and workch::rstring.
void rsk();

// Qualifier lines, "!MBF" / "!FAM": a design file for the new mbf( or fam(
// term written after the qualifier; declaration in workin::ncspln and
// workin::kzbkey, data in the workspace after workdp::kyxz.  The line ends.
int32_t mbf(kv::RealView x, kv::IntView ix, int64_t lenx);
int32_t family(kv::RealView x, kv::IntView ix, int64_t lenx);

// The readers of the design files belong to the data input, a floor above
// this one: the program start-up points these at them (getmbf and getfam,
// whose headers give the arguments).  Left unset, the qualifier fails with
// a message naming what is missing.
using MbfReader = int32_t (*)(kv::RealView values, kv::IntView ivalues, int64_t room,
                              const kv::Text<48>& name, kv::IntView inter, kv::JobLine& line,
                              int32_t& ncz, int32_t& nux, kv::RealView work, int32_t brief,
                              int32_t stream, double missing);
using FamReader = int32_t (*)(kv::IntView codes, kv::IntView inter, kv::JobLine& line,
                              int32_t& ncz, int32_t& nux, int32_t stream);
inline MbfReader mbf_reader = nullptr;
inline FamReader fam_reader = nullptr;

// "!LAST" or "!HIGH": up to three (term, count) pairs into workin::eqhigh.
// On a qualifier line a second one fails.
int32_t last_high(bool qualifier_line);
// The pairs of the qualifier at position p.
int32_t gethigh(int32_t p);

}  // namespace qualfiles

// Qualifier lines, "!PVAL": prediction values of a covariate, from a list
// or a file, into the workspace after kyxz (advanced).  The line ends.
//  x: the workspace; kyxz: the last word in use; instream: the job input
//  (continuation lines); echo: one line about the covariate to stream 19.
int32_t rdpval(kv::RealView x, int64_t& kyxz, int32_t instream, bool echo);

// The equation numbers of the !LAST/!HIGH pairs, for the job set-up once the
// model is read: the model's terms, the factor table and the pairs.
struct HighArgs {
  kv::IntView list;    // out: the equation numbers; its size is the room they may take
  kv::IntView terms;   // the model's terms in model order (workin::neword)
  int32_t nterms = 0;  // how many of them
  const kv::Fixed2<int32_t, 4, kv::kMaxFactors>& inter;    // the four words of each factor (facode::inter)
  const kv::Fixed1<kv::Text<48>, kv::kMaxFactors>& names;  // factor names, for the Notice of a term not found
  const kv::Fixed1<int32_t, kv::kMaxFactors>& flevel;      // equations of each factor (facode::flevel)
  const kv::Fixed1<int32_t, kv::kMaxFactors>& nlev;        // levels of each factor (facode::nlev)
  const kv::Fixed1<int32_t, 6>& eqhigh;                    // the !LAST/!HIGH pairs (term, count)
  int32_t namelength = 48;                                 // characters of a name that are printed
};
// Returns how many equation numbers it put in list.
int32_t sethigh(const HighArgs& a);
