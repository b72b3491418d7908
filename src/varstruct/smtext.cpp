// The print names of the structure codes that the reports use.  The user
// inverse matrices (codes -10 to -3) get their names when their files are
// read; every other entry stays blank.
#include "varstruct/smtext.h"

#include "foundation/blocks/workch.h"

void smtext() {
  struct Name {
    int code;
    const char* text;
  };
  static constexpr Name names[] = {
      {-2, "NRM"},  {-1, "Weights"}, {0, "ID"},    {1, "AR"},    {2, "MA"},    {3, "ARMA"},
      {4, "xxxx"},  {5, "COR"},      {6, ""},      {7, "OWN"},   {8, "DIAG"},  {9, "US"},
      {10, "FA"},   {11, "CHOL"},    {12, "ANTE"}, {13, "FACV"}, {14, "SAR"},  {15, "XFA"},
  };
  for (int i = 1; i <= 128; ++i) workch::smodel(i).clear();
  for (const Name& n : names) workch::smodel(n.code + 113) = n.text;
}
