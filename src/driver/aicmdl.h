// The first job line: options, arguments and the output folder.
#pragma once

#include "foundation/text.h"

// Turns the qualifiers of the job's first line (in alphacommon::line) into
// option letters appended to alphacommon::binfle (letters already there are
// kept: the command line wins), the argument text, the !OUT folder and the
// graphics driver; then blanks the line.  args: the arguments of the run (in
// and out); alphacommon::cmdlns equals it afterwards.
void aicmdl(kv::Text<200>& args);
