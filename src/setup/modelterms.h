// The parts of the linear-model hand-over that tests drive on their own, and
// what the hand-over leaves for the data stage beside the global blocks.
#pragma once

#include <cstdint>
#include <vector>

namespace kv::setup {

// Left by the linear-model step for the data records: the first free
// 8-byte word of the record area (zero counts, then the sort keys), and
// the lowest position in use of the integer label table before the added
// rows moved reord::libfll down.
// The data records leave the records read and the zero count of every field
// (kept here, so that later cycles that hold the data still have them) and
// the integer label table's extent as reading left it.
struct DataStageBase {
  int64_t record_area = 0;
  int64_t intlabel_low = 0;
  int64_t intlabel_floor = 0;
  int32_t records_read = 0;
  std::vector<int32_t> zeros;  // zeros[k - 1]: values exactly 0 in field k
};
inline DataStageBase data_stage_base{};

namespace modelterms {

// The value of facode::gammas that marks a term for the HSection
// dispersion model.
inline constexpr double kHsectionMarker = -78230000.0;

// Builds the HSection dispersion model for the first marked position.
// Returns false with workch::errtxt set when it cannot be built.
bool hsection_model();

// Appends, as positions of their own, the data-field factors that the model
// terms use and that are not model terms yet; then removes the positions
// whose sub-model entry is -1.
void hidden_factors();

// The analysis line of the listing, workch::traitnames and the XML Trait
// elements.
void analysis_line();

}  // namespace modelterms
}  // namespace kv::setup
