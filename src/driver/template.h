// A template job file made from a data file given in place of a job.
#pragma once

#include <string>

// name: the data file's name; on return the template's name (the data file's
// base name and ".kv").  ext: the extension with its dot (".csv").  made:
// true only when a template was written.
void kvmtemplate(std::string& name, const std::string& ext, bool& made);
