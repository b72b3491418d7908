// The variance-component table of a fit and the .vvp file.
//
// After the iterations, the report driver rescales the parameter variance
// matrix (the inverse AI matrix at istar8::lai) from the gamma to the
// component scale, writes one row per reported variance parameter with its
// term lines to the listing, the screen, the .kvl log and, in multi-cycle
// jobs, the .vvp file, with an XML VParameter per row; then removes the rows
// of suppressed parameters from the matrix and writes it to the .vvp file.
// Reads facode::gammas, facode::rgmstr, the term tables (workin::nfactp,
// workin::neword, smllcm::rlevel, facode::inter, facode::flevel,
// alphacommon::factor), workch::smodel and the section and structure
// counts of workin; leaves the rescaled, compacted matrix in place and the
// count of still-changing parameters in workin::ifault.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/views.h"

namespace vctable {

// A term name with its at() form rewritten as "site_2.x" and, when strip is
// set, wrapping model functions other than the kept ones removed.  48 wide.
std::string stripfun(std::string_view name, bool strip);

// The 36-column row label from the source name B, prefix P, structure label
// S and the numbers M and N (N < 0: one number).
std::string makelab(std::string_view b, std::string_view p, std::string_view s, int32_t m, int32_t n,
                    bool prefix_only);

// Delta-method rescaling of row and column c of the packed matrix v (order
// n) against row r: the component a*g + b*g_r's variances.
void gconvert(kv::RealView v, int32_t r, int32_t c, int32_t n, double a, double b);

// Removes every row and column whose diagonal is -1.0 from the packed
// matrix v of order n in place; returns the new order.
int32_t compact_marked(kv::RealView v, int32_t n);

}  // namespace vctable

// What the table reads besides the shared blocks (all 1-based).
struct VcInput {
  kv::RealView prev;      // value of each parameter before the last iteration
  kv::IntView type;       // type code of each parameter (1 variance .. 12 alpha)
  kv::IntView linkno;     // link number of each parameter (0: none)
  kv::IntView aiindex;    // two per parameter: (2i-1) its row of the matrix, 0 when not estimated
  kv::IntView sizecode;   // per model term (equation order): the term size code
  kv::IntView sections;   // three per residual section: records, residual variance parameter, unused
  kv::IntView structab;   // lstruc integers per structure
  int32_t lstruc = 16;
  kv::RealView vmat;      // the packed parameter variance matrix (workspace from istar8::lai)
  int32_t order = 0;      // its order (estimated parameters)
  bool gamma = false;     // gamma parameterisation
  double scale = 1.0;     // workdp::sigma2 with gamma, else 1
  int32_t cres = 1;       // AI index of the residual variance parameter
};

// What one report keeps from the table for the notes after it.
struct VcState {
  bool legend = false;        // a B, C, S or ? row was written
  std::string confounded;     // term named by the confounding note ("" none)
  int32_t vvp_order = 0;      // order of the matrix written to .vvp
};

// Gamma flag, scale and residual AI index from the section records.
void vc_parameterisation(const VcInput& in, bool& gamma, double& scale, int32_t& cres);

// Heading of the table to the listing (and to .vvp in multi-cycle jobs when
// vvp_open).
void vc_heading(bool gamma, bool vvp_open);

// Rescales the matrix to components (gamma parameterisation only).
void vc_rescale(VcInput& in);

// The table rows, their XML and .vvp copies; marks suppressed parameters in
// the matrix.  Adds the changing parameters to workin::ifault.
VcState vc_table(VcInput& in, bool vvp_open);

// Compacts the matrix and writes its count line and rows to .vvp; closes it.
void vvp_matrix(VcInput& in, VcState& st, bool vvp_open);

// Opens .vvp on its stream (heading written later); false when it failed.
bool vvp_open();

// The notes after the table: RBG notice, or legend; then confounding.
void vc_notes(const VcState& st);

// The job's base name as result files use it: ylabel up to its first pair
// of blanks.
std::string job_base();
