// The state a marker-file line of a job leaves for the marker reader, set
// by a benchmark that reads a marker file directly: the line
// "<name> <n> !SMO <smode><extra>" with its file name, m markers, marker
// effects off and the reading switches a job would have set.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/blocks/alphacommon.h"
#include "foundation/blocks/facode.h"
#include "foundation/blocks/kvr_constants.h"
#include "foundation/blocks/markercommon.h"
#include "foundation/blocks/workdp.h"
#include "foundation/blocks/workin.h"
#include "foundation/units.h"
#include "jobparse/gtline.h"

inline void set_marker_line(const std::string& name, int32_t n, int32_t m, int32_t smode,
                            const std::string& extra = "") {
  gtline_reset();
  facode::incomplete = false;
  workin::lubdat = kv::units::kData;
  workin::infile = kv::units::kJob;
  workin::extra = 16;
  workin::nainv = 2;
  workdp::kyxz = 0;
  kvr_constants::lcainv.fill(0);
  markercommon::mkrmethod = -1;
  markercommon::nmkrs = m;
  alphacommon::binfle = name;
  alphacommon::line = name + " " + std::to_string(n) + " !SMO " + std::to_string(smode) + extra;
  facode::actuallineln = static_cast<int32_t>(alphacommon::line.trimmed().size()) + 1;
}
