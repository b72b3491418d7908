// The syntax summary of the program and of a job file.
#include "driver/aihelp.h"

#include <string>

#include "foundation/runstop.h"
#include "foundation/units.h"

void aihelp(int32_t unit) {
  const std::string in15(15, ' ');
  const std::string in5(5, ' ');
  const std::string lines[] = {
      "  Usage    Kavrel   [-<options>] <basename> <arguments>",
      "    <options>  C    continue from previous solution",
      "               D,E  print debugging information",
      "               F    One final iteration from previous solution",
      in15 + "Gg    Select graphics type [22=EPS]",
      in15 + "H,?   display syntax summary",
      in15 + "I     Graphics enabled (default without L)",
      in15 + "L     screen output redirected to .kvl",
      in15 + "M     menu/interactive mode",
      in15 + "N     suppress graphics",
      in15 + "R     cycle arguments, adding 1st argument to basename",
      in15 + "Si    Memory allocation increased i-fold",
      "",
      in15 + "P<basename2>     Invokes PIN file subprogram",
      in5 + "<basename>     has .kv extension [-P .pin extension]",
      in5 + "<basename2>    -P<basename2>.kvr <basename>.pin ",
      "",
      in15 + "Refer to the manual for coding the <basename>.kv file.",
      "",
      // The layout of a job file.
      in5 + "<Heading line>    ",
      in5 + " <label>  <!qualifiers>          for each data field",
      in5 + "[<pedigree filename>]            required if genetic model",
      in5 + "<Data_file_name> <!qualifiers>",
      "",
      in5 + "<Y-Col> ~ <model specification list>",
      "",
      in5 + "<Sections> <Spat-Dim> <Cov-S>  ",
      in5 + "     <Order> <Source> <Model> <Initial Vals> [!S2=] for each",
      in5 + "<Cov-Term> <Cov-Dim>",
      in5 + "     <Order> <Source> <Model> <Initial Vals> for each",
  };
  for (const auto& l : lines) kv::units::write_line(unit, l);
  // On the screen the summary answers a run that named no job: nothing was
  // run, so the run fails (a script that forgot the job name must notice).
  if (unit == kv::units::kScreen) stopnow(1);
}
