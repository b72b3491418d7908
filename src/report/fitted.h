// The fitted-values file (.yht): per data row its fitted value on the scale
// of the data, the residual of the kind the job asked for and its leverage,
// with the R-inverse residual and its outlier statistic when those were
// formed in the final iteration.
//
// Runs after the solutions file, with the residual area (three blocks of n
// from istar8::lres) and the leverages (istar8::lhat) of the final
// iteration.  Leaves the printed residuals in res(1..n) and the printed
// fitted values in y(pos(k)) for the later readers of the same fit, copies
// outlying lines and the trace of the leverages to the .res stream.
#pragma once

#include <cstdint>

#include "foundation/views.h"
#include "report/resultfiles.h"

struct AidrstArgs {
  // in
  kv::IntView pos;       // n: data position of each row; orders the rows and indexes y
  int32_t n = 0;         // rows (workin::actrow)
  kv::RealView hat;      // n: leverages
  double scale = 1.0;    // sqrt(workdp::sigma2)
  int32_t dist = 1, link = 1, ntrt = 1;
  int32_t restype = 0;   // 1 deviance, 2 Pearson, 3 response, else working
  int32_t pvtype = 0;    // 4: the linear predictor is the fitted value
  double missing = -1e-37;
  double centre = 0.0;   // the centre the fit took off the responses (setup/centring.h)
  double phi = 1.0;      // workdp::glmphi
  double log_high = 15.0;  // the largest log-link linear predictor, as the fit held it
  int32_t offflag = 0;   // > 0: offsets(k) is added to the linear predictor
  kv::RealView offsets;  // n
  int unit = 8;          // .yht stream
  Separator sep;         // from opentxtcsv
  int32_t form = 0;      // negative: nothing is written to unit
  int32_t aom = 0;       // above 2: R-inverse residual and AOM statistic columns
  // in/out
  kv::IntView perm;      // n work: the rows in pos order
  kv::RealView res;      // 3n: residuals (out: printed), R-inverse residuals, their variances
  kv::RealView y;        // response by pos (out: printed fitted values)
  // out
  int32_t count = 0;     // lines copied to .res
  double trace = 0.0;    // sum of the leverages of the rows with data
};

// Inverse link: mean mu and its derivative dmu at linear predictor eta (a
// log-link eta held within -15 and log_high).
void inverse_link(int32_t link, double eta, double& mu, double& dmu, double log_high = 15.0);

// The heading line of .yht in the fixed-column form.
std::string yht_heading(int32_t aom);

void aidrst(AidrstArgs& a);
