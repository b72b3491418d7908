// Text settings of the running job.
#pragma once

#include "foundation/text.h"
#include "foundation/views.h"

namespace workch {

inline kv::Fixed1<kv::Text<12>, 128> smodel;  // print names of model terms and structures
inline kv::Text<120> errtxt;      // the current error text
inline kv::Text<80> message;      // the !FOL folder, ending in "/"; blank when none
inline kv::Text<80> rsvfile;      // parameter file a job continues from
inline kv::Text<80> traitnames;   // names of the response variables
inline kv::Text<80> myowngdg;     // command of the user's program for OWN variance models
inline kv::Text<80> merge;        // merge file named on the data-file line
inline kv::Text<24> selectstrg;   // quoted text of !SELECT or !EXCLUDE
inline kv::Fixed1<kv::Text<8>, 10> strucstrg;  // names of saved structures
inline kv::Text<72> topcycle;     // description of the cycle with the best log-likelihood
inline kv::Text<24> rstring;      // text of !RSK
inline kv::Text<16> saveplot;     // used by the prediction set-up
inline kv::Text<200> extenda;     // value list of an active one-line loop
inline kv::Text<200> extendc;     // body of an active one-line loop

}  // namespace workch
