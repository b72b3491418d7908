// A template job file made from a data file given in place of a job.
#pragma once

#include <string>

// name: the data file's name; on return the template's name (the data file's
// base name and ".kv").  ext: the extension with its dot (".csv").  made:
// true only when a template was written; an existing template is never
// touched.  Reads the data file on stream 21 through the job-line reader and
// writes the template on stream 20, under a temporary name until complete.
void kvmtemplate(std::string& name, const std::string& ext, bool& made);
