// The template job written from a data file: a header, the first lines of
// the data file as comments, one field line per column of the heading with
// a qualifier guessed from the value below it, the data-file line with its
// !SKIP count, and a skeleton model.
//
// Runs in place of a job, before any cycle: reads the data file through the
// job-line reader on stream 21 (so its lines arrive as the job's lines would,
// a long record in pieces), keeps the heading in alphacommon::mline, and
// writes the template on stream 20.  The template is written under a
// temporary name and appears under its own name only when complete; an
// existing file of that name is never touched.
#include "driver/template.h"

#include <string>
#include <string_view>
#include <vector>

#include "foundation/blocks/alphacommon.h"
#include "foundation/blocks/facode.h"
#include "foundation/ffmt.h"
#include "foundation/text.h"
#include "foundation/units.h"
#include "jobparse/gtline.h"

namespace {

namespace units = kv::units;

constexpr int32_t kData = units::kTemplateData;
constexpr int32_t kTemplate = units::kTemplateJob;
constexpr int kJoinFrom = 900;     // a heading piece longer than this that ends in "," goes on
constexpr int kHeadingMax = 4095;  // characters of a joined heading

struct Word {
  std::string text;
  size_t start = 0;  // 0-based position in its line
};

std::vector<Word> words_of(std::string_view s) {
  std::vector<Word> w;
  size_t p = 0;
  while ((p = s.find_first_not_of(' ', p)) != std::string_view::npos) {
    size_t q = s.find(' ', p);
    if (q == std::string_view::npos) q = s.size();
    w.push_back({std::string(s.substr(p, q - p)), p});
    p = q;
  }
  return w;
}

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// A piece of a long record that the next piece continues.
bool goes_on(std::string_view s) { return static_cast<int>(s.size()) > kJoinFrom && !s.empty() && s.back() == ','; }

// Quoted items become single words: blanks and commas inside the quotes
// turn into "_", and the quotes themselves into blanks.
void join_quoted(std::string& s) {
  for (char q : {'\'', '"'}) {
    size_t i = 0;
    while ((i = s.find(q, i)) != std::string::npos) {
      const size_t j = s.find(q, i + 1);
      s[i] = ' ';
      if (j == std::string::npos) break;
      for (size_t k = i + 1; k < j; ++k)
        if (s[k] == ' ' || s[k] == ',') s[k] = '_';
      s[j] = ' ';
      i = j + 1;
    }
  }
}

// In a comma-separated line a blank inside an item joins its words with "_"
// («plot no,yield» gives «plot_no,yield»); blanks that lead the line or an
// item, and blanks before a comma or another blank, stay.
void join_item_words(std::string& s) {
  bool leading = true;
  for (size_t p = 0; p < s.size(); ++p) {
    const char c = s[p];
    if (c == ',') {
      leading = true;
    } else if (c == ' ') {
      const char next = p + 1 < s.size() ? s[p + 1] : ' ';
      if (!leading && next != ',' && next != ' ') s[p] = '_';
    } else {
      leading = false;
    }
  }
}

// A line whose words hold one that begins like a number ("*" to "9") is data.
bool is_data_line(std::string_view s) {
  for (const Word& w : words_of(s))
    if (w.text[0] >= '*' && w.text[0] <= '9') return true;
  return false;
}

struct FieldLine {
  std::string text;  // the line as written
  std::string name;  // the field it defines
  bool variate = false;
};

// The field line of heading word w over value v.
FieldLine field_line(const std::string& w, const std::string& v, bool heading_has_bang) {
  const std::string comment = "       # " + v;
  if (w == "row.names") return {" names      # " + v, "names", false};
  for (std::string_view q : {"!P", "!A", "!I"}) {
    if (ends_with(w, q)) {
      const std::string n = w.substr(0, w.size() - 2);
      return {" " + n + " " + std::string(q) + comment, n, false};
    }
  }
  if (ends_with(w, "!")) {
    const std::string n = w.substr(0, w.size() - 1);
    const bool small = v == "*" || v == "1" || v == "2" || v == "3" || v == "4" || v == "." || v == "NA";
    return {" " + n + (small ? " *" : " !A") + comment, n, false};
  }
  if (heading_has_bang) return {" " + w + comment, w, true};
  if (v.find_first_of(".-") != std::string::npos || v == "*" || v == "NA") return {" " + w + comment, w, true};
  if (v[0] < '0' || v[0] > '9') return {" " + w + " !A      # " + v, w, false};
  if (v.size() == 1) return {" " + w + " *" + comment, w, false};
  return {" " + w + " !I      # " + v, w, false};
}

std::string current_line() { return std::string(alphacommon::line.trimmed()); }

}  // namespace

void kvmtemplate(std::string& name, const std::string& ext_in, bool& made) {
  made = false;
  const std::string ext(kv::trim(ext_in));
  const size_t h = ext.empty() ? std::string::npos : name.rfind(ext);
  if (h == std::string::npos) return;
  const std::string base = name.substr(0, h + 1);  // with its dot
  const std::string data_name = name.substr(0, h + ext.size());
  const std::string job_name = base + "kv";
  const bool csv = ext == ".csv" || ext == ".CSV";
  name = job_name;

  // The data file, and the template as a new file only.
  units::OpenOptions in;
  in.status = units::Status::old;
  in.readonly = true;
  if (units::open(kData, data_name, in) != 0) return;
  units::OpenOptions out;
  out.status = units::Status::new_;
  out.atomic = true;
  if (units::open(kTemplate, job_name, out) != 0) {
    units::close(kData);
    return;
  }
  auto put = [](const std::string& s) { units::write_line(kTemplate, s); };

  put("# !WORKSPACE 1 !RENAME !ARGS ");
  put("Title: " + base + " !DOPART $1");

  // The first five lines of the data file: the heading and the values below it.
  int32_t stream = kData;
  alphacommon::mline.clear();
  std::string heading;
  std::string values;
  int skip = 1;
  bool complete = true;     // five lines were read
  bool previous_on = false; // the line before went on in the next piece
  for (int n = 1; n <= 5; ++n) {
    if (gtline(stream) != 0) {
      complete = false;
      break;
    }
    std::string cur = current_line();
    bool ended = false;           // the file ended inside the heading
    bool joined_heading = false;  // line 1 was joined from pieces
    std::string last_piece;       // its last piece, not yet shown

    if (n == 1 && goes_on(cur)) {
      // A long heading comes in pieces: each is shown as it comes and they
      // are joined into one line.
      std::string joined;
      joined_heading = true;
      while (goes_on(cur)) {
        put("#" + cur);
        joined += cur;
        if (gtline(stream) != 0) {
          cur.clear();
          ended = true;
          break;
        }
        cur = current_line();
        if (static_cast<int>(joined.size() + cur.size()) > kHeadingMax) {
          put("Warning: Heading line is too long; truncated from " + joined.substr(0, 40));
          facode::incomplete = false;  // the rest of the record goes too
          cur.clear();
          break;
        }
      }
      last_piece = cur;
      cur = joined + cur;
    } else if (n == 5) {
      // The values must start a record of their own.
      while (previous_on) {
        previous_on = goes_on(cur);
        if (gtline(stream) != 0) {
          complete = false;
          break;
        }
        cur = current_line();
      }
      if (!complete) break;
    }
    previous_on = goes_on(cur);

    join_quoted(cur);
    if (csv) join_item_words(cur);
    if (!joined_heading) {
      put("#" + std::string(kv::rtrim(cur)));
    } else if (!last_piece.empty()) {
      put("#" + last_piece);
    }
    for (char& c : cur)
      if (c == '\t' || c == ',') c = ' ';

    if (n == 1 || !is_data_line(cur)) {
      heading = cur;
      alphacommon::mline = cur;
      skip = n;
    }
    values = cur;
    if (ended) {
      complete = false;
      break;
    }
  }

  // Control characters in the heading or the values: the file is not a text
  // data file, and its bytes must not become field names.
  const auto has_control = [](const std::string& t) {
    for (unsigned char c : t)
      if (c < 0x20 || c == 0x7f) return true;
    return false;
  };
  if (has_control(heading) || has_control(values)) {
    units::write_line(units::kScreen, " Error: " + data_name +
                                          " holds control characters in its first lines; it is not a text data file.");
    facode::incomplete = false;
    units::close(kTemplate, true);
    units::close(kData);
    return;
  }

  // One field line per heading word with a value below it.
  std::string response;
  std::string last_name;
  if (complete) {
    const std::vector<Word> hw = words_of(heading);
    const std::vector<Word> vw = words_of(values);
    const bool bang = heading.find('!') != std::string::npos;
    for (size_t i = 0; i < hw.size(); ++i) {
      if (i >= vw.size()) {
        // Names without values are written as they stand.
        put(" " + std::string(kv::rtrim(std::string_view(heading).substr(hw[i].start))));
        break;
      }
      const FieldLine f = field_line(hw[i].text, vw[i].text, bang);
      put(f.text);
      last_name = f.name;
      if (f.variate && response.empty()) response = f.name;
    }
  }
  if (response.empty()) response = last_name;

  put("# Check/Correct these field definitions.");
  put(data_name + " " + " !SKIP " + kv::ffmt::I(skip, 1));
  put(response + " " + " ~ mu ,         # Specify fixed model");
  put("      !r           # Specify random model");
  put("residual units");

  // What is left of a long record of the data file is not read.
  facode::incomplete = false;
  units::close(kTemplate);
  units::close(kData);
  made = units::exists(job_name);
}
