// Print names of the structure codes, filled once at start-up.
#pragma once

// Fills workch::smodel: the name of structure code c (-112 to 15) stands at
// entry c + 113.
void smtext();
