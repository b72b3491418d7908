// The kit's dialog resources: for each dialog its size and its controls
// (field number, kind, label, place in pixels from the top left).  The
// field numbers are those the program puts and gets; the labels and places
// are ours.
#include <array>

#include "graphics/kit/dialog_store.h"

namespace kv::kit::dialog {

namespace {

using K = Kind;
using C = Column;

const std::array<Resource, 4> kResources = {{
    // The trellis plot's menu (modeless).  The radio group: symbols,
    // labels, joined lines.
    {103, 460, 330,
     {
         {1002, K::check_box, "Add raw data", 15, 12, 200, 24},
         {1043, K::radio, "", 35, 40, 400, 24, {"Symbols", "Labels", "Joined lines"}},
         {1006, K::check_box, "Standard error bars", 15, 74, 200, 24},
         {1005, K::check_box, "Join means", 240, 74, 200, 24},
         {1007, K::real, "S.E. multiplier", 160, 108, 90, 26},
         {1010, K::text, "Save plot as", 160, 142, 285, 26},
         {1014, K::integer, "Page", 160, 176, 90, 26},
         {1012, K::button, "Arrangement...", 15, 222, 140, 30},
         {1013, K::button, "Appearance...", 160, 222, 140, 30},
         {1011, K::button, "Quit plot", 305, 222, 140, 30, {}, {}, true},
         {1, K::button, "OK", 250, 285, 95, 30, {}, {}, true},
         {2, K::button, "Cancel", 350, 285, 95, 30, {}, {}, true},
     }},
    {104, 360, 300,
     {
         {1022, K::real, "Symbol size", 200, 12, 120, 26},
         {1026, K::real, "Text size", 200, 44, 120, 26},
         {1025, K::integer, "Data label length", 200, 76, 120, 26},
         {1023, K::integer, "X label length", 200, 108, 120, 26},
         {1024, K::integer, "Group label length", 200, 140, 120, 26},
         {1020, K::check_box, "Vertical x labels", 15, 176, 250, 24},
         {1027, K::button, "OK", 150, 250, 95, 30},
         {2, K::button, "Cancel", 250, 250, 95, 30},
     }},
    // Factors of labelled or joined raw data.
    {105, 380, 330,
     {
         {0, K::label, "Factors to use", 15, 8, 300, 22},
         {1029, K::grid, "", 15, 32, 350, 240, {}, {{C::text, "Factor", 260}, {C::check_box, "Use", 70}}},
         {1, K::button, "OK", 170, 285, 95, 30},
         {2, K::button, "Cancel", 270, 285, 95, 30},
     }},
    {107, 560, 460,
     {
         {1032, K::grid, "", 15, 15, 530, 200, {},
          {{C::text, "Factor", 230}, {C::menu, "Role", 170}, {C::integer, "Order", 100}}},
         {1037, K::integer, "Panel rows", 160, 230, 90, 26},
         {1036, K::integer, "Panel columns", 160, 262, 90, 26},
         {1041, K::integer, "Blank panels", 160, 294, 90, 26},
         {1038, K::integer, "Extra blanks", 420, 230, 90, 26},
         {1039, K::integer, "On every n-th page", 420, 262, 90, 26},
         {1033, K::check_box, "Panels by column", 300, 296, 200, 24},
         {1, K::button, "OK", 350, 415, 95, 30},
         {2, K::button, "Cancel", 450, 415, 95, 30},
     }},
}};

}  // namespace

const Resource* resource(int32_t dialog) {
  for (const Resource& r : kResources)
    if (r.id == dialog) return &r;
  return nullptr;
}

}  // namespace kv::kit::dialog
