// The ask-mode prompt of the start-up.
//
// Reads alphacommon::ylabel (a job name given on the command line); writes
// alphacommon::basename (the working folder), binfle, ylabel and cmdlns.
#include "driver/askmode.h"

#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "foundation/blocks/alphacommon.h"
#include "foundation/runstop.h"
#include "foundation/terminal.h"
#include "foundation/text.h"
#include "foundation/units.h"

namespace {

namespace fs = std::filesystem;
namespace units = kv::units;

void show_folder() {
  std::error_code ec;
  const std::string cwd = fs::current_path(ec).string();
  alphacommon::basename = cwd;
  units::write_line(units::kScreen, " Working Folder is: " + std::string(kv::trim(cwd)));
}

// The job files of the working folder, in name order.
void list_job_files() {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(".", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string n = it->path().filename().string();
    if (n.size() > 3 && n.compare(n.size() - 3, 3, ".kv") == 0 && n[0] != '.') names.push_back(n);
  }
  std::sort(names.begin(), names.end());
  for (const auto& n : names) units::write_line(units::kScreen, n);
}

bool change_folder(const std::string& path) {
  std::error_code ec;
  fs::current_path(path, ec);
  if (ec) units::write_line(units::kScreen, " Failed to reset working folder.");
  return !ec;
}

// Words of s: each with the text from it to the end.
struct Word {
  std::string word;
  std::string rest;  // from the next word to the end, trimmed
};
Word first_word(std::string_view s) {
  s = kv::trim(s);
  const size_t q = s.find(' ');
  if (q == std::string_view::npos) return {std::string(s), ""};
  return {std::string(s.substr(0, q)), std::string(kv::trim(s.substr(q)))};
}

}  // namespace

void ask_mode() {
  for (;;) {
    show_folder();
    list_job_files();
    if (alphacommon::ylabel.blank()) {
      units::write_line(units::kScreen, " Kavrel Command prompt: -[options] [path/]KV_file [arguments]");
      units::write_line(units::kScreen, std::string(12, ' ') + "or CD path");
    } else {
      units::write_line(units::kScreen, " Kavrel Command prompt: -[options]  [arguments]");
      units::write_line(units::kScreen, std::string(10, ' ') + " KV_file is: " + std::string(alphacommon::ylabel.view()));
    }
    units::write_text(units::kScreen, " : ");
    const auto reply = kv::terminal_reply();
    if (!reply) {
      // No one can answer: stop rather than ask again.
      units::write_line(units::kScreen, "");
      units::write_line(units::kScreen, " Kavrel run aborted: no reply at the command prompt (end of input).");
      stopnow(1);
    }
    alphacommon::line = *reply;
    std::string r(alphacommon::line.trimmed());

    if (r.rfind("CD ", 0) == 0 || r.rfind("cd ", 0) == 0) {
      change_folder(std::string(kv::trim(alphacommon::line.sub(4, 200))));
      continue;
    }

    if (const size_t slash = r.rfind('/'); slash != std::string::npos) {
      // The folder path ends at the last "/" and begins after the blank before it.
      const size_t blank = r.rfind(' ', slash);
      const size_t from = blank == std::string::npos ? 0 : blank + 1;
      const std::string path = r.substr(from, slash - from + 1);
      if (change_folder(path)) show_folder();
      r.erase(from, slash - from + 1);
      if (kv::trim(std::string_view(r).substr(0, std::min<size_t>(20, r.size()))).empty()) continue;
    }

    // Option string, job name, arguments.
    alphacommon::binfle.clear();
    if (kv::trim(r).empty()) {
      alphacommon::binfle = "-m";
      return;
    }
    Word w = first_word(r);
    if (w.word[0] == '-') {
      alphacommon::binfle = w.word;
      if (alphacommon::ylabel.blank()) {
        Word j = first_word(w.rest);
        alphacommon::ylabel = j.word;
        alphacommon::cmdlns = j.rest;
      } else {
        alphacommon::cmdlns = w.rest;
      }
    } else {
      alphacommon::ylabel = w.word;
      alphacommon::cmdlns = w.rest;
    }
    return;
  }
}
