// Ask mode: the job, its options and arguments typed at a prompt.
#pragma once

// Shows the working folder and its job files, prompts, and reads a reply
// into the option string (alphacommon::binfle), the job name
// (alphacommon::ylabel) and the arguments (alphacommon::cmdlns).  "CD path"
// and a reply that begins with a folder path change the working folder.  The
// end of terminal input stops the run with a message.
void ask_mode();
