// The load call, each case through kavreload with fixture files in a fresh
// folder whose path holds "/k", "/t" and the like (the folder is made by
// mkdtemp under TMP): written texts equal files checked by hand, every
// status with its message, the options that reach the readers and
// writers, the scalar form, the clipboard name, empty columns kept by one
// load and not the next, failed loads leaving the old output, and the
// process's own folder for the warnings file.  Readers of our own are
// plugged into the reader table where a case needs a reader to behave in a
// given way.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <cctype>
#include <string>
#include <vector>

#include "core/capture.h"
#include "datafiles/core/files.h"
#include "datafiles/core/filetype.h"
#include "datafiles/core/loadcontext.h"
#include "datafiles/core/memory.h"
#include "datafiles/core/textread.h"
#include "datafiles/formats/bookwrite.h"
#include "datafiles/formats/load.h"
#include "datafiles/formats/openfile.h"

namespace kavrel::datafiles {
namespace {

namespace fs = std::filesystem;
const fs::path kFixtures = fs::path(DATAFILES_FIXTURES) / "load";

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// An 8-byte little-endian field of a written .dms file.
std::int64_t dms_field(const fs::path& p, std::size_t index) {
  const std::string bytes = read_file(p);
  std::int64_t v = 0;
  if (bytes.size() >= 8 * (index + 1)) std::memcpy(&v, bytes.data() + 8 * index, 8);
  return v;
}

// A reader of ours in one row of the table while it lives.
class ScopedReader {
 public:
  ScopedReader(int code, Reader reader) : code_(code), old_(replace_reader(code, reader)) {}
  ~ScopedReader() { replace_reader(code_, old_); }

 private:
  int code_;
  Reader old_;
};

class Load : public ::testing::Test {
 protected:
  PrivateTempDir dir_;
  testing::CapturedMessages said_;

  std::string path(const std::string& name) const { return (dir_.path() / name).string(); }
  std::string fixture(const std::string& name) {
    fs::copy_file(kFixtures / name, dir_.path() / name);
    return path(name);
  }
  std::string write(const std::string& name, const std::string& text) {
    std::ofstream(dir_.path() / name, std::ios::binary) << text;
    return path(name);
  }
  static int load(const std::string& in, const std::string& out, const char* sheet = "", const char* range = "") {
    return kavreload(in.c_str(), out.c_str(), sheet, range);
  }
  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_.path())) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(Load, DelimitedTextOutputsMatchTheFilesCheckedByHand) {
  const std::string in = fixture("trial.csv");
  ASSERT_EQ(load(in, path("out.csv")), kLoadSuccess) << said_.text();
  EXPECT_EQ(read_file(path("out.csv")), read_file(kFixtures / "trial_out.csv"));
  ASSERT_EQ(load(in, path("out.tab")), kLoadSuccess) << said_.text();
  EXPECT_EQ(read_file(path("out.tab")), read_file(kFixtures / "trial_out.tab"));
  // Aligned text: a title line with the name, time and date, then the body.
  ASSERT_EQ(load(in, path("out.txt")), kLoadSuccess) << said_.text();
  const std::string txt = read_file(path("out.txt"));
  const std::size_t eol = txt.find("\r\n");
  ASSERT_NE(eol, std::string::npos);
  // The title after the name: every 9 of the shape stands for a digit.
  const auto shaped = [](const std::string& text, const std::string& shape) {
    if (text.size() != shape.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i)
      if (shape[i] == '9' ? !std::isdigit(static_cast<unsigned char>(text[i])) : text[i] != shape[i]) return false;
    return true;
  };
  const std::string title = txt.substr(0, eol), name = "\"" + path("out.txt") + " ";
  EXPECT_TRUE(title.rfind(name, 0) == 0 && shaped(title.substr(name.size()), "(Created by Kavrel: 99:99:99 99/99/9999)\""))
      << txt.substr(0, eol);
  EXPECT_EQ(txt.substr(eol + 2), read_file(kFixtures / "trial_out_body.txt"));
  // A sheet file of version 3 holding the vector sheet of four columns and rows.
  ASSERT_EQ(load(in, path("out.dms")), kLoadSuccess) << said_.text();
  EXPECT_EQ(dms_field(path("out.dms"), 0), 54415441);
  EXPECT_EQ(dms_field(path("out.dms"), 1), 1);
  EXPECT_EQ(dms_field(path("out.dms"), 2), 4);
  EXPECT_EQ(dms_field(path("out.dms"), 3), 4);
  // Nothing else was left in the folder.
  EXPECT_EQ(entries(), (std::vector<std::string>{"out.csv", "out.dms", "out.tab", "out.txt", "trial.csv"}));
  // The sheet file loads back to the same comma-separated text.
  said_ = {};
  EXPECT_EQ(load(path("out.dms"), path("back.csv")), kLoadSuccess) << said_.text();
  EXPECT_EQ(read_file(path("back.csv")), read_file(path("out.csv")));
}

ReadResult reader_without_sheet(std::span<const std::byte>, std::string_view, LoadContext&) {
  return ReadResult::nothing_to_read();
}
ReadResult reader_with_null_sheet(std::span<const std::byte>, std::string_view, LoadContext&) {
  ReadResult r;
  r.status = ReadStatus::sheet_read;
  return r;
}

TEST_F(Load, StatusesAndTheirMessages) {
  const std::string in = fixture("trial.csv");
  fs::create_directory(dir_.path() / "full");
  write("full/inside", "x");
  write("afile", "x");
  write("empty.csv", "");
  write("junk.bin", std::string("\x01\x02\x03\x04\x05", 5));
  write("data.dbf", "a,b\n1,2\n");
  write("data.db", "a,b\n1,2\n");
  write("book.xlsx", std::string("PK\x03\x04\x14\x00", 6));
  write("old.dms", std::string("QP>\x03", 4) + std::string(60, '\0'));
  struct Case {
    std::string input, output;
    int status;
    std::string message;  // a piece of what the load said
  };
  const std::vector<Case> cases = {
      {in + " /q", path("o.csv"), kLoadBadCall, "Error: option /q in \"" + in + " /q\": is not an input option"},
      {in, path("o.csv") + " /c=1", kLoadBadCall, "takes no value"},
      {path("empty.csv"), path("o.csv"), kLoadInputUnopened, path("empty.csv") + ": cannot be opened or is empty"},
      {path("absent.csv"), path("o.csv"), kLoadInputUnopened, "cannot be opened"},
      {path("junk.bin"), path("o.csv"), kLoadUnknownType, "the type of this file is not known"},
      {in + " /c=3:2", path("o.csv"), kLoadReadFault, "Error: First column to be kept must be <= Last column!"},
      {in + " /c=6:9", path("o.csv"), kLoadReadFault, "fewer columns than first column"},
      {path("data.dbf"), path("o.csv"), kLoadReadFault, "recognised as a dBase table, which this library does not read"},
      {path("data.db"), path("o.csv"), kLoadReadFault, path("data.db") + ": shorter than a Paradox table header"},
      {path("book.xlsx"), path("o.csv"), kLoadReadFault, "recognised as a zip archive"},
      {path("old.dms"), path("o.csv"), kLoadReadFault, path("old.dms") + ": sheet type 0 is not 1 to 6"},
      {in, in, kLoadWriteFault, "the output would overwrite the input"},
      // The same file under another spelling.
      {in, dir_.path().string() + "/./trial.csv", kLoadWriteFault, "overwrite the input"},
      {in, "clipboard.xls", kLoadWriteFault, "the clipboard takes only text output"},
      {in, path("o.xls"), kLoadWriteFault, "output of this type is not written in this build"},
      {in, path("o.dbf"), kLoadWriteFault, "this library has no writer for output of this type"},
      {in, path("afile/o.csv"), kLoadWriteFault, path("afile/o.csv") + ": cannot be written"},
      {in, path("absent/o.csv"), kLoadWriteFault, "cannot be written"},
      {in, path("full"), kLoadOutputNotReplaced, path("full") + ": cannot be replaced"},
  };
  for (const Case& c : cases) {
    said_ = {};
    EXPECT_EQ(load(c.input, c.output), c.status) << c.input << " -> " << c.output << "\n" << said_.text();
    EXPECT_NE(said_.text().find(c.message), std::string::npos) << c.message << "\nnot in\n" << said_.text();
  }
  // No input, no output text.
  EXPECT_EQ(kavreload("", path("o.csv").c_str(), "", ""), kLoadBadCall);
  EXPECT_EQ(kavreload(nullptr, path("o.csv").c_str(), "", ""), kLoadBadCall);
  EXPECT_EQ(kavreload(in.c_str(), nullptr, "", ""), kLoadBadCall);
  EXPECT_EQ(load(in, path("o.csv"), std::string(257, 'S').c_str()), kLoadBadCall);
  // A reader that succeeds without a sheet.
  {
    ScopedReader r(kTextFileType, reader_without_sheet);
    EXPECT_EQ(load(in, path("o.csv")), kLoadNoData);
  }
  {
    ScopedReader r(kTextFileType, reader_with_null_sheet);
    EXPECT_EQ(load(in, path("o.csv")), kLoadNoData);
  }
  // None of them wrote an output or left a temporary file.
  EXPECT_EQ(entries(), (std::vector<std::string>{"afile", "book.xlsx", "data.db", "data.dbf", "empty.csv", "full",
                                                  "junk.bin", "old.dms", "trial.csv"}));
  // The status messages.
  const std::vector<const char*> messages = {"Success",
                                             "Could not communicate with DLL",
                                             "Input could not be opened or is empty",
                                             "Input file of Unknown File Type",
                                             "No Data in specified file/page/range",
                                             "Fault in reading data from input file",
                                             "Output File could not be written",
                                             "Environment variable TMP is not set",
                                             "Sheet not found in file",
                                             "Clipboard does not contain text data"};
  for (int s = 0; s <= 9; ++s) EXPECT_STREQ(kavreload_message(s), messages[static_cast<std::size_t>(s)]);
  EXPECT_EQ(kavreload_message(10), nullptr);
  EXPECT_EQ(kavreload_message(-1), nullptr);
}

// A reader that tried a page other than the one asked for, and failed.
ReadResult reader_of_another_page(std::span<const std::byte>, std::string_view name, LoadContext& ctx) {
  ctx.worksheet_used = "Sheet2";
  return ReadResult::failure(name, "the page holds no data");
}

TEST_F(Load, AnInexactSheetNameWithAFailedReadIsStatus8) {
  const std::string in = fixture("trial.csv");
  ScopedReader r(kTextFileType, reader_of_another_page);
  struct Case {
    const char* asked;
    int status;
  };
  for (const Case& c : {Case{"sheet3", kLoadSheetNotFound}, Case{"SHEET2", kLoadReadFault},
                        Case{"S:Sheet2", kLoadReadFault}, Case{"", kLoadReadFault}}) {
    EXPECT_EQ(load(in, path("o.csv"), c.asked), c.status) << c.asked;
  }
  // The last load that warned left the warning and the closing line; it is
  // in a folder of the process's own, not in the temporary folder itself.
  EXPECT_EQ(load(in, path("o.csv"), "sheet3"), kLoadSheetNotFound);
  const fs::path warnings = kavreload_warnings_file();
  EXPECT_EQ(read_file(warnings),
            "\n***** Warning: An inexact match for the SHEET name occurred! *****\n"
            "Data from Sheet2 was used when sheet3 was specified.\n"
            "Note: A closest match algorithm is used and case is ignored\n:\n");
  struct stat info {};
  ASSERT_EQ(::lstat(warnings.parent_path().c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_EQ(info.st_uid, ::getuid());
  const char* base = std::getenv("TMP");
  const fs::path shared = (base && *base) ? fs::path(base) : fs::path("/tmp");
  EXPECT_NE(fs::weakly_canonical(warnings.parent_path()), fs::weakly_canonical(shared));
  // A load without warnings removes the file of the one before.
  EXPECT_EQ(load(in, path("o.csv")), kLoadReadFault);
  EXPECT_FALSE(fs::exists(warnings));
}

// What the reader saw of the load's options.
struct Seen {
  std::int32_t mode = -1;
  std::string missing_marker, start, end, prefix, pointer;
  std::int16_t names = -1, no_names = -1, keep = -1, sort = -1, strip = -1;
  std::int64_t limit = 0, names_row = -1;
  std::int64_t nmv = -1;
  double first_mv = 0;
  std::string path;
};
Seen seen;

ReadResult spying_reader(std::span<const std::byte> bytes, std::string_view name, LoadContext& ctx) {
  seen = Seen{};
  seen.mode = ctx.zks_txt_to_num_mode;
  seen.missing_marker = ctx.zks_xls_mv.str();
  seen.start = ctx.zks_start_cell.str();
  seen.end = ctx.zks_end_cell.str();
  seen.prefix = ctx.defaults.name_prefix.str();
  seen.pointer = ctx.pointer.str();
  seen.names = ctx.zks_use_column_names;
  seen.names_row = ctx.zks_names_row;
  seen.no_names = ctx.zks_no_column_names;
  seen.keep = ctx.zks_keep_empty_columns;
  seen.sort = ctx.defaults.sort_levels;
  seen.strip = ctx.defaults.strip_cell_blanks;
  seen.limit = ctx.ZKSMAXCOLUMNS;
  seen.nmv = ctx.library.zks_instat_nmv;
  seen.first_mv = ctx.library.zks_instat_missing[0];
  seen.path = std::string(name);
  return read_csv_into_sheet(bytes, name, ctx);
}

TEST_F(Load, OptionsReachTheReaderAndNothingCarriesOver) {
  // A folder whose name begins with option letters, and a blank in a name.
  fs::create_directories(dir_.path() / "home" / "a b");
  std::ofstream(dir_.path() / "home" / "a b" / "t r.csv") << read_file(kFixtures / "trial.csv");
  const std::string in = path("home/a b/t r.csv");
  ScopedReader r(kTextFileType, spying_reader);

  ASSERT_EQ(load(in + "  /t=7 /x=NA /y=2 /h=pre /s='Start here' /e=\"End\" /m=-9,* /u /b /k", path("o.dms")),
            kLoadSuccess)
      << said_.text();
  EXPECT_EQ(seen.path, in);
  EXPECT_EQ(seen.mode, 4);  // 7 becomes 4
  EXPECT_EQ(seen.missing_marker, "NA");
  EXPECT_EQ(seen.names, 1);
  EXPECT_EQ(seen.names_row, 2);
  EXPECT_EQ(seen.prefix, "pre");
  EXPECT_EQ(seen.start, "Start here");
  EXPECT_EQ(seen.end, "End");
  EXPECT_EQ(seen.nmv, 2);
  EXPECT_EQ(seen.first_mv, -9);
  EXPECT_EQ(seen.sort, 0);
  EXPECT_EQ(seen.strip, 0);
  EXPECT_EQ(seen.keep, 1);
  EXPECT_EQ(seen.limit, 16000);

  // The next load starts from the defaults again.
  ASSERT_EQ(load(in + " /c=3:", path("o.csv")), kLoadSuccess) << said_.text();
  EXPECT_EQ(seen.mode, 3);
  EXPECT_EQ(seen.missing_marker, "*");
  EXPECT_EQ(seen.names, 0);
  EXPECT_EQ(seen.prefix, "%");
  EXPECT_EQ(seen.start, "");
  EXPECT_EQ(seen.nmv, 0);
  EXPECT_EQ(seen.sort, 1);
  EXPECT_EQ(seen.strip, 1);
  EXPECT_EQ(seen.keep, 0);
  EXPECT_EQ(seen.limit, 4096 + 2);  // room for the two columns cut in front
  EXPECT_EQ(read_file(path("o.csv")).substr(0, 19), "Block!,    Note\r\n1,");
}

TEST_F(Load, OutputOptionsAndForms) {
  const std::string in = fixture("trial.csv");
  // Versions: 0 and 7 give 3, 2 gives 2.
  for (const auto& [option, magic] : std::vector<std::pair<std::string, std::int64_t>>{
           {" /v=0", 54415441}, {" /v=7", 54415441}, {" /v=2", 53325332}, {" /v=1", 53315331}, {"", 54415441}}) {
    ASSERT_EQ(load(in, path("v.dms") + option), kLoadSuccess) << option;
    EXPECT_EQ(dms_field(path("v.dms"), 0), magic) << option;
  }
  // /c=:5 keeps columns 1-5 of seven.
  const std::string seven = write("seven.csv", "a,b,c,d,e,f,g\n1,2,3,4,5,6,7\n8,9,10,11,12,13,14\n");
  ASSERT_EQ(load(seven + " /c=:5", path("five.csv") + " /h"), kLoadSuccess);
  EXPECT_EQ(read_file(path("five.csv")), "a,b,c,d,e\r\n1,2,3,4,5\r\n8,9,10,11,12\r\n");
  // "data.csv /h": packed comma-separated text under the name data.csv.
  ASSERT_EQ(load(in + " /c=2:3", path("data.csv") + " /h"), kLoadSuccess);
  EXPECT_EQ(read_file(path("data.csv")), "Yield,Block\r\n1.5,1\r\n2.25,2\r\n*,1\r\n3,2\r\n");
  // "data.txt /x=NA /y": NA is missing and the names come from the first row.
  const std::string txt = write("data.txt", "Plot Yield\n1 NA\n2 3.5\n");
  ASSERT_EQ(load(txt + " /x=NA /y", path("na.csv") + " /h"), kLoadSuccess);
  EXPECT_EQ(read_file(path("na.csv")), "Plot,Yield\r\n1,*\r\n2,3.5\r\n");
  ASSERT_EQ(load(txt + " /y", path("na.csv") + " /h"), kLoadSuccess);
  EXPECT_EQ(read_file(path("na.csv")), "Plot,Yield\r\n1,'NA'\r\n2,'3.5'\r\n");
  // One row of variates from text: a scalar sheet; two rows stay a vector.
  ASSERT_EQ(load(write("one.csv", "a,b\n1,2\n"), path("one.dms")), kLoadSuccess);
  EXPECT_EQ(dms_field(path("one.dms"), 1), 6);
  ASSERT_EQ(load(write("two.csv", "a,b\n1,2\n3,4\n"), path("two.dms")), kLoadSuccess);
  EXPECT_EQ(dms_field(path("two.dms"), 1), 1);
  // The output's column file, written beside it.
  ASSERT_EQ(load(in, path("p.csv") + " /p"), kLoadSuccess);
  EXPECT_EQ(read_file(path("p.$V$")), "4\nSite\nYield\nBlock\nNote\n");
  // The column summary: /b twice.
  said_ = {};
  ASSERT_EQ(load(in + " /b /b", path("s.csv")), kLoadSuccess);
  EXPECT_NE(said_.text().find("\nSummary of Columns output to: " + path("s.csv") + "\nSheet of type: Vector\n"),
            std::string::npos)
      << said_.text();
  // The default output lies in the process's folder.
  ASSERT_EQ(load(in, ""), kLoadSuccess);
  EXPECT_EQ(read_file(fs::path(kavreload_folder()) / "KAVRELOAD.CSV"), read_file(kFixtures / "trial_out.csv"));
}

TEST_F(Load, TheColumnSideFileOfTheInput) {
  const std::string in = fixture("trial.csv");
  // Absent: written from the loaded sheet.
  ASSERT_EQ(load(in + " /v", path("a.csv") + " /h"), kLoadSuccess);
  EXPECT_EQ(read_file(path("trial.VAR")), "4\nSite\nYield\nBlock\nNote\n");
  // Present: applied.
  write("trial.VAR", "4\nPlace$\nY\n*Block\nRemark\n");
  ASSERT_EQ(load(in + " /v", path("b.csv") + " /h"), kLoadSuccess);
  EXPECT_EQ(read_file(path("b.csv")),
            "Place,Y,Remark\r\n'north',1.5,'ok'\r\n'south',2.25,'late sowing'\r\n'north',*, \r\n'east',3,'ok'\r\n");
}

TEST_F(Load, EmptyColumnsKeptByOneLoadAreDroppedByTheNext) {
  const std::string in = write("e.csv", "a,b,c\n1,,3\n2,,4\n");
  ASSERT_EQ(load(in + " /k", path("e.dms")), kLoadSuccess);
  EXPECT_EQ(dms_field(path("e.dms"), 2), 3);
  ASSERT_EQ(load(in, path("e.dms")), kLoadSuccess);
  EXPECT_EQ(dms_field(path("e.dms"), 2), 2);
}

TEST_F(Load, TheClipboardIsAFileNamedClipboard) {
  const std::string in = fixture("trial.csv");
  const fs::path before = fs::current_path();
  fs::current_path(dir_.path());
  const int status = load(in, "clipboard.txt");
  fs::current_path(before);
  ASSERT_EQ(status, kLoadSuccess);
  const std::string text = read_file(dir_.path() / "clipboard");
  EXPECT_EQ(text.rfind("\"trial.txt (Created by Kavrel: ", 0), 0u) << text;
  EXPECT_EQ(text.substr(text.find("\r\n") + 2), read_file(kFixtures / "trial_out_body.txt"));
}

TEST_F(Load, AFailedLoadLeavesThePreviousOutput) {
  const std::string in = fixture("trial.csv");
  const std::string old = std::string("old output\0\xff", 12);
  for (const char* name : {"keep.csv", "keep.dms"}) {
    write(name, old);
    EXPECT_EQ(load(in + " /c=3:2", path(name)), kLoadReadFault);
    EXPECT_EQ(read_file(path(name)), old);
  }
  write("keep.xls", old);
  EXPECT_EQ(load(in, path("keep.xls")), kLoadWriteFault);
  EXPECT_EQ(read_file(path("keep.xls")), old);
  // A read that fails inside the reader.
  write("bad.dbf", "x");
  EXPECT_EQ(load(path("bad.dbf"), path("keep.csv")), kLoadReadFault);
  EXPECT_EQ(read_file(path("keep.csv")), old);
  EXPECT_EQ(entries(), (std::vector<std::string>{"bad.dbf", "keep.csv", "keep.dms", "keep.xls", "trial.csv"}));
}

ReadResult reader_asking_too_much(std::span<const std::byte>, std::string_view, LoadContext&) {
  std::free(mymalloc(kMaxRequest + 1));
  return ReadResult::nothing_to_read();
}

TEST_F(Load, TheReaderTableAnswersEveryCode) {
  const std::string in = write("x.bin", "anything");
  testing::CapturedLoad load_ctx;
  struct Case {
    int code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {47, "recognised as a SAS version 8 dataset, which this library does not read"},
      {37, "recognised as a SAS version 8 dataset, which this library does not read"},
      {3, "recognised as a dBase table, which this library does not read"},
      {5, "neither a compound document nor a BIFF2-4 worksheet file"},
      {58, "End of File found too soon in " + in +
               "\nDromax Book file is incomplete\nLast read record at Offset 0, Record Number 0, Type 0, Length 0"},
      {56, "recognised as a zip archive, which this library does not open"},
      {99, "no reader for a file of type 99"},
  };
  for (const Case& c : cases) {
    const ReadResult r = open_file(in, c.code, load_ctx.ctx);
    EXPECT_EQ(r.status, ReadStatus::failed) << c.code;
    EXPECT_EQ(r.message, in + ": " + c.message) << c.code;
  }
  // A row of our own, and back.
  {
    ScopedReader r(3, reader_without_sheet);
    EXPECT_EQ(open_file(in, 3, load_ctx.ctx).status, ReadStatus::no_data);
  }
  EXPECT_EQ(open_file(in, 3, load_ctx.ctx).status, ReadStatus::failed);
  // Memory refused while reading is a read fault, with the library's message.
  const std::string csv = fixture("trial.csv");
  ScopedReader r(kTextFileType, reader_asking_too_much);
  EXPECT_EQ(load(csv, path("o.csv")), kLoadReadFault);
  EXPECT_NE(said_.text().find("Error: Data too large for this version of Kavrel!"), std::string::npos) << said_.text();
  EXPECT_FALSE(fs::exists(path("o.csv")));
}

TEST_F(Load, RowsOfTheWrittenSheet) {
  const std::string in = fixture("trial.csv");
  LibraryState state;
  LoadContext ctx(state);
  std::int64_t rows = -1;
  ASSERT_EQ(Do_Data_Load(ctx, in, path("r.csv"), &rows), kLoadSuccess);
  EXPECT_EQ(rows, 4);
}

TEST_F(Load, ABookLoadsItsPageAndListsItsPages) {
  const std::string csv = fixture("trial.csv");
  {
    testing::CapturedLoad load_ctx;
    ReadResult read = open_file(csv, kTextFileType, load_ctx.ctx);
    ASSERT_EQ(read.status, ReadStatus::sheet_read);
    ASSERT_EQ(zks_save_book(read.sheet.get(), path("trial.dmw"), load_ctx.ctx), 1);
  }
  ASSERT_EQ(load(csv, path("ref.csv")), kLoadSuccess);
  ASSERT_EQ(load(path("trial.dmw"), path("back.csv")), kLoadSuccess) << said_.text();
  EXPECT_EQ(read_file(path("back.csv")), read_file(path("ref.csv")));
  // Option /w: the page names, and no output.
  said_ = {};
  EXPECT_EQ(load(path("trial.dmw") + " /w", path("names.csv")), kLoadNoData);
  EXPECT_NE(said_.text().find("File: " + path("trial.dmw") + "\nSheets: 1\nSheet1\n"), std::string::npos)
      << said_.text();
  EXPECT_FALSE(fs::exists(path("names.csv")));
}

}  // namespace
}  // namespace kavrel::datafiles
