// The solutions of the mixed-model equations: the .sln file, its XML
// Equation elements and the solutions pass that walks the model terms.
//
// The report driver opens .sln through opentxtcsv on stream units::kShort,
// writes sln_heading, opens the XML element Solutions, runs solutions_pass,
// then closes Solutions and the stream.  The pass reads the term tables in
// equation order (workin::nfactp, workin::neword, smllcm::rlevel, facode),
// the solutions at istar8::lsoln and the standard-error factors at
// istar8::lpev (already square-rooted); it sets alphacommon::betasln,
// facode::betapos and alphacommon::helpfl, and may rewrite label slots that
// hold "NA".
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/views.h"
#include "report/resultfiles.h"

// The .sln heading line for the separator and the AOM switch.
std::string sln_heading(const Separator& sep, int32_t aom);

// Where the writers put their lines and what they share across terms.
struct SlnContext {
  int unit = 8;                // the .sln stream (units::kShort)
  const LabelTables* labels = nullptr;
  kv::RealView x;              // the workspace: solutions, G-inverse effects, their variances
  double scale = 1.0;          // standard error = scale * se factor
  int32_t aom = 0;             // 2 or more: G-inverse effects and variances exist
  int32_t neq = 0;             // workin::neq
  Separator sep;               // blank: the text form
  int32_t bigcount = 0;        // lines copied to .res so far (in and out)
};

// One group of levels of a term.
struct SlnGroup {
  int32_t nlev = 0;            // levels to write
  int32_t offset = 0;          // level offset of a conditional term
  std::string_view name;       // the term's name (48 characters at most)
  int32_t outer = 0;           // 0: plain; > 0 an integer outer label; < 0 minus an alphanumeric slot
  std::string_view prefix;     // when not blank: the outer label text itself
  int32_t L = 0;               // level-list code of the levels
  int64_t soln = 0;            // workspace position of the first level's solution
  int64_t sefac = 0;           // workspace position of its standard-error factor
  // When not empty, level J lies place[J - 1] places after soln and sefac
  // (the levels of an interaction are not consecutive equations).
  std::span<const int32_t> place;
  TermDescriptor desc{};       // descriptor used for subset and grouped levels
};

// The 128-character label of level J of a group.
std::string sln_label(const SlnGroup& g, const SlnContext& c, int32_t J);

// Writes the levels of a group: XML Equation elements, .sln lines, .res copies.
void aidsln(const SlnGroup& g, SlnContext& c);

// Writes one .sln line.  v = -1: no AOM columns.  Effects and G-inverse
// effects below 1e-10 in magnitude are set to 0, also in the caller's storage.
void csvsln(std::string_view name, std::string_view label, double& effect, double se, double& gi, double v,
            SlnContext& c);

// Routines of other parts of the system that the pass starts.  The default
// set reaches the ones this build holds and stand-ins for the others.
struct SolutionCalls {
  // Cross-validation store of the term's solutions (first solution given).
  std::function<void(kv::RealView x, int64_t first)> crossvalb;
  // Spatial variogram of a spatial term: the term, its structure, first
  // solution.  The look-up of the structure's model and inverse belongs to
  // the variogram itself.
  std::function<void(int32_t term, int32_t structure, int64_t first)> spatvg;
  // Two-way display of an interaction term with size code z.
  std::function<void(kv::RealView x, int32_t term, int64_t first, int32_t z)> aiduus;
  // Spline curve values to .res: the values and the group (0: the points).
  std::function<void(std::span<const double> values, int32_t group)> strend;
};
SolutionCalls default_solution_calls();

// What the pass needs besides the shared tables.
struct SolutionsInput {
  const LabelTables* labels = nullptr;
  kv::RealView x;                      // the workspace
  int32_t form = 0;                    // .sln form code; negative: the pass does nothing
  Separator sep;                       // as opentxtcsv returned it
  std::span<const int32_t> submodel;   // submodel number of term k (equation order)
  std::span<const int32_t> sizecode;   // size code z(k) of term k
  int32_t idoffset = 0;                // identifier offset of identifier-coded fields
  double scale = 1.0;
  int32_t aom = 0;
  SolutionCalls calls = default_solution_calls();
};

// What the pass leaves besides the shared tables.
struct SolutionsState {
  int32_t bigcount = 0;            // lines copied to .res
  std::vector<double> curve;       // curve values of the last spline group written
  int32_t last_spline = 0;
};

SolutionsState solutions_pass(const SolutionsInput& in);

// The numbered label that replaces a missing ("NA") outer label of level v
// of term fk: "Class__7", "Class_12", "Class123", "1234"; "Factor_j" for the
// extra levels of an extended factor-analytic term.
std::string outer_na_label(int32_t fk, int32_t v);

// The $Tau coefficient text from facode::betapos (also used by the pass).
void set_tau(kv::RealView x);
