// Plot pages (see plotpage.h): plotio sets the kit up once per run and
// settles the hardcopy driver, newplot opens a page and its hardcopy file,
// grpause finishes the file, waits for the user and closes the page.
#include "graphics/plotpage.h"

#include <filesystem>
#include <string>

#include "foundation/blocks/alphacommon.h"
#include "foundation/blocks/facode.h"
#include "foundation/cyclefiles.h"
#include "foundation/ffmt.h"
#include "foundation/units.h"
#include "graphics/kit/kit.h"

namespace units = kv::units;

namespace kv::graphics {
namespace {

constexpr int32_t kOsLinux = 4;
constexpr int32_t kEps = 22, kPng = 21;
// The longest file name the file systems take.
constexpr size_t kMaxFileName = 255;

bool g_wrap_noticed = false;     // the notice after the 99th file was given
bool g_files_exhausted = false;  // the counter went past 99
bool g_driver_noticed = false;   // the notice of a driver without a writer was given
std::string g_file;              // hardcopy file in progress

// A notice goes to the screen, and to the listing when it is open.
void notice(const std::string& text) {
  units::write_line(units::kScreen, text);
  if (units::is_open(units::kListing)) units::write_line(units::kListing, text);
}

std::string extension_of(int32_t driver) {
  if (driver < 1 || driver > 22) return "";
  return std::string(kv::trim(alphacommon::gphext.sub(3 * driver - 2, 3 * driver)));
}

void finish_file() {
  if (!kv::kit::hardcopy("S")) {
    notice(" Warning: the plot file " + g_file + " could not be written");
  }
  g_file.clear();
}

// The help-file search of the operating-system code 6: each replacement
// removes the text that called for it, so the search ends.
void search_help_file() {
  std::string path(kv::trim(alphacommon::helpfl.view()));
  std::error_code ec;
  while (!std::filesystem::exists(path, ec)) {
    if (const size_t k = path.find("KVRHELP.TXT"); k != std::string::npos) {
      path = path.substr(0, k) + "KAVREL.HLP";
    } else if (path.size() >= 9 && path.compare(3, 6, "KAVREL") == 0) {
      path = path.substr(0, 3) + "Program Files\\Kavrel\\KVRHELP.TXT";
    } else {
      break;
    }
  }
  alphacommon::helpfl = path;
}

// Drivers without a writer of their own in this build write EPS.
bool has_writer(int32_t driver) {
  return driver == 1 || driver == 2 || driver == 5 || driver == 6 || driver == 12 || driver == kPng ||
         driver == kEps;
}

}  // namespace

std::string page_file_name(std::string_view base, std::string_view plotname, int32_t counter,
                           std::string_view extension) {
  std::string name;
  if (!kv::trim(plotname).empty()) {
    name = std::string(kv::trim(base)) + std::string(kv::trim(plotname));
    // The extension goes at the first blank, so a blank in the base name
    // cuts the name there.
    if (const size_t b = name.find(' '); b != std::string::npos) name.resize(b);
  } else {
    if (counter < 1 || counter > 99) return "";
    name = "kvrplt" + kv::ffmt::I(counter, 2, 2);
  }
  const std::string ext = "." + std::string(kv::trim(extension));
  if (name.size() + ext.size() > kMaxFileName) {
    notice(" Notice: plot file name cut to " + kv::ffmt::I0(static_cast<int64_t>(kMaxFileName)) +
           " characters: " + name.substr(0, 40) + "...");
    name.resize(kMaxFileName - ext.size());
  }
  name += ext;
  if (const size_t p = name.find('('); p != std::string::npos) name[p] = 'X';
  return name;
}

std::string title_line() {
  const std::string_view t = alphacommon::title.view();
  const size_t k = t.find("   ");
  return std::string(k == std::string_view::npos ? t : t.substr(0, k + 3));
}

void reset_page_notices() {
  g_wrap_noticed = false;
  g_files_exhausted = false;
  g_driver_noticed = false;
  g_file.clear();
}

}  // namespace kv::graphics

using namespace kv::graphics;

void plotio(bool& flag) {
  // 1. No graphics wanted.
  if (!flag) {
    facode::grstate = 0;
    return;
  }
  // 2. The kit and its main window, hidden in hardcopy-only mode.
  kv::kit::initialise();
  if (facode::onlyhard <= 0) units::write_line(units::kScreen, " Graphics screen requested");
  kv::kit::open_main(facode::onlyhard > 0 ? 128 : 39);
  // 3. No screen: the callers draw no further plots.
  if (const int32_t e = kv::kit::info_error(1); e > 0) {
    units::write_line(units::kScreen, "Graphics screen not available " + kv::ffmt::I0(e));
    flag = false;
  }
  // 4. Help file and driver by operating system, each rule on the result of
  // the one before.
  facode::syscode = kv::kit::info_op_system(1);
  int32_t d = facode::gphdrvr;
  switch (facode::syscode) {
    case kOsLinux:
      if (alphacommon::helpfl.blank()) alphacommon::helpfl = "/opt/local/kavrel/kvrhelp.txt";
      if (d == -1) d = kEps;
      if (d == 10 || d == 11) d = 1;
      if (extension_of(d).empty()) d = 2;
      break;
    case 1:
      if (alphacommon::helpfl.blank()) alphacommon::helpfl = "C:\\KAVREL\\KVRHELP.TXT";
      if (d == -1) d = 1;
      if (d == 10 || d == 11) d = 1;
      if (extension_of(d).empty()) d = 1;
      break;
    case 6:
      if (alphacommon::helpfl.blank()) alphacommon::helpfl = "C:\\PROGRA~1\\KAVREL\\BIN\\KAVREL.HLP";
      search_help_file();
      if (d == -1) d = kEps;
      if (extension_of(d).empty()) d = 2;
      break;
    default:
      break;
  }
  if (d > 0 && !has_writer(d)) {
    if (!g_driver_noticed) {
      notice(" Notice: graphics driver " + kv::ffmt::I0(d) +
             " has no writer in this build; plots are written as Encapsulated PostScript (.eps)");
      g_driver_noticed = true;
    }
    d = kEps;
  }
  facode::gphdrvr = d;
  // 5. The kit's driver.
  if (d == kEps) {
    kv::kit::hardcopy_select(1, 2);
    kv::kit::hardcopy_options(22, 1);
  } else if (d == kPng) {
    kv::kit::hardcopy_select(1, 6);
    kv::kit::hardcopy_options(26, 3);
  } else {
    kv::kit::hardcopy_select(1, d);
  }
  // 6. Graphics on; the first unnamed file is number 1.
  facode::grstate = 1;
}

void newplot(std::string_view title, std::string_view plotname, int32_t& child) {
  // 1. The window, hidden in hardcopy-only mode.
  child = kv::kit::open_child(facode::onlyhard > 0 ? 128 : 1, title);
  // 2. The hardcopy file.
  if (facode::grstate > 0) {
    finish_file();
    const std::string name = page_file_name(alphacommon::ylabel.view(), plotname, facode::grstate,
                                            extension_of(facode::gphdrvr));
    if (!name.empty()) {
      // The page's file is a result of the cycle, as the files it opens
      // through the stream table are.
      units::note_written(name);
      kv::kit::hardcopy(name);
      g_file = name;
    }
    facode::grstate = (facode::grstate + 1) % 100;
    if (facode::grstate == 0) g_files_exhausted = true;
  } else if (g_files_exhausted && !g_wrap_noticed) {
    notice(" Notice: 99 plot files have been written; later plots are shown but not written to files");
    g_wrap_noticed = true;
  }
  // 3. Line widths: screen, hardcopy, metafile.
  kv::kit::line_width(1, 2);
  kv::kit::line_width(2, 12);
  kv::kit::line_width(3, 8);
}

void grpause(int32_t& key, int32_t child, bool& first) {
  const int32_t k0 = -key;
  // 1. The page's file is complete after its first drawing.
  if (first) finish_file();
  first = false;
  // 2. Hardcopy only: no waiting.
  if (facode::onlyhard > 0) {
    key = 0;
    kv::kit::close_child(child);
    return;
  }
  // 3. The user's answer.
  int32_t presses = 0;
  auto close = [&](int32_t code) {
    key = code;
    kv::kit::close_child(child);
  };
  auto redraw = [&]() {
    key = kRedraw;
    kv::kit::restart_page();
  };
  for (;;) {
    const kv::kit::Message m = kv::kit::wait_message();
    switch (m.type) {
      case kv::kit::kMsgExpose:
      case kv::kit::kMsgResize:
        redraw();
        return;
      case kv::kit::kMsgMouse:
        key = 0;
        if (++presses >= 2) {
          close(0);
          return;
        }
        break;
      case kv::kit::kMsgClose:
        close(0);
        return;
      case kv::kit::kMsgKey: {
        const int32_t c = m.code;
        if (c == k0) {
          key = c;
          return;
        }
        const int32_t mod = c % 32;
        if (mod == 17 || mod == 8) {
          facode::onlyhard = 1;
          close(0);
          return;
        }
        if (mod == 13 || mod == 27 || mod == 0) {
          close(c);
          return;
        }
        kv::kit::message_box(0, 4, 0, "Press <Enter> to display next screen, <Q> or <H> produce Hardcopy only",
                             "Allowed responses");
        redraw();
        return;
      }
      default:
        key = 0;
        break;
    }
  }
}
