#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "foundation/cyclefiles.h"
#include "foundation/terminal.h"
#include "foundation/unitlines.h"
#include "foundation/units.h"

namespace {

namespace fs = std::filesystem;
namespace units = kv::units;
using units::Form;
using units::OpenOptions;
using units::Status;

constexpr int kA = 41;
constexpr int kB = 42;

class Units : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("kv_units_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    units::close(kA);
    units::close(kB);
    fs::remove_all(dir_);
  }
  std::string path(const char* leaf) const { return (dir_ / leaf).string(); }
  static std::string slurp(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static void spit(const std::string& p, const std::string& s) {
    std::ofstream(p, std::ios::binary) << s;
  }
  size_t files_in_dir() const {
    return static_cast<size_t>(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()));
  }
  fs::path dir_;
};

TEST_F(Units, FormattedLinesReadBackWithEndOfFileAndBackspace) {
  const std::string p = path("a.txt");
  ASSERT_EQ(units::open(kA, p), 0);
  EXPECT_TRUE(units::is_open(kA));
  EXPECT_EQ(units::name(kA), p);
  units::write_line(kA, "first");
  units::write_line(kA, "");
  units::write_text(kA, "th");
  units::write_line(kA, "ird");
  units::close(kA);
  EXPECT_FALSE(units::is_open(kA));
  EXPECT_EQ(slurp(p), "first\n\nthird\n");

  // The line number of the line last read follows the stream back and
  // forth.
  ASSERT_EQ(units::open(kA, p, {.status = Status::old}), 0);
  std::string line;
  EXPECT_EQ(units::line_number(kA), 1);
  ASSERT_EQ(units::read_line(kA, line), 0);
  EXPECT_EQ(line, "first");
  EXPECT_EQ(units::line_number(kA), 1);
  ASSERT_EQ(units::read_line(kA, line), 0);
  EXPECT_EQ(line, "");
  EXPECT_EQ(units::line_number(kA), 2);
  ASSERT_EQ(units::backspace(kA), 0);
  EXPECT_EQ(units::line_number(kA), 1);
  ASSERT_EQ(units::read_line(kA, line), 0);
  EXPECT_EQ(line, "") << "backspace returns the empty line again";
  EXPECT_EQ(units::line_number(kA), 2);
  ASSERT_EQ(units::read_line(kA, line), 0);
  EXPECT_EQ(line, "third");
  EXPECT_EQ(units::line_number(kA), 3);
  EXPECT_EQ(units::read_line(kA, line), -1);
  EXPECT_EQ(units::read_line(kA, line), -1);
  ASSERT_EQ(units::backspace(kA), 0);
  ASSERT_EQ(units::read_line(kA, line), 0);
  EXPECT_EQ(line, "third");
  ASSERT_EQ(units::rewind(kA), 0);
  ASSERT_EQ(units::read_line(kA, line), 0);
  EXPECT_EQ(line, "first");
  EXPECT_EQ(units::line_number(kA), 1);
  // Lines written over the tail are counted as they now stand.
  ASSERT_EQ(units::read_line(kA, line), 0);
  units::write_line(kA, "x\ny\nz");
  ASSERT_EQ(units::rewind(kA), 0);
  for (int n = 1; n <= 5; ++n) {
    ASSERT_EQ(units::read_line(kA, line), 0);
    EXPECT_EQ(units::line_number(kA), n) << line;
  }
  units::close(kA);

  // A last line without its newline is still a line.
  spit(p, "x\ny");
  ASSERT_EQ(units::open(kA, p, {.readonly = true}), 0);
  ASSERT_EQ(units::read_line(kA, line), 0);
  ASSERT_EQ(units::read_line(kA, line), 0);
  EXPECT_EQ(line, "y");
  EXPECT_EQ(units::read_line(kA, line), -1);
  ASSERT_EQ(units::backspace(kA), 0);
  ASSERT_EQ(units::read_line(kA, line), 0);
  EXPECT_EQ(line, "y");

  EXPECT_GT(units::read_line(kB, line), 0) << "a stream that is not open is an error, not an end";
}

TEST_F(Units, LongLinesAreReadInBoundedPieces) {
  // Pieces of a line: a read that does not go on with the line starts at
  // the next one, as does a whole-line read.
  const std::string p = path("long.txt");
  spit(p, "abcdefghij\nsecond\nklmnopqrstuv\nthird\n");
  ASSERT_EQ(units::open(kA, p, {.readonly = true}), 0);
  std::string s;
  bool more = false;
  ASSERT_EQ(units::read_piece(kA, s, 4, false, more), 0);
  EXPECT_EQ(s, "abcd");
  EXPECT_TRUE(more);
  ASSERT_EQ(units::read_piece(kA, s, 4, true, more), 0);
  EXPECT_EQ(s, "efgh");
  ASSERT_EQ(units::read_piece(kA, s, 4, false, more), 0);
  EXPECT_EQ(s, "seco") << "the rest of the first line is dropped";
  ASSERT_EQ(units::read_piece(kA, s, 4, true, more), 0);
  EXPECT_EQ(s, "nd");
  EXPECT_FALSE(more);
  ASSERT_EQ(units::read_piece(kA, s, 4, false, more), 0);
  EXPECT_EQ(s, "klmn");
  ASSERT_EQ(units::read_line(kA, s), 0);
  EXPECT_EQ(s, "third");
  EXPECT_EQ(units::read_piece(kA, s, 4, false, more), -1);
  units::close(kA);

  // A line beyond the longest whole line is an error with its start kept;
  // the next read goes on after it.
  spit(p, std::string(units::kMaxLine + 10, 'x') + "\nnext\n");
  ASSERT_EQ(units::open(kA, p, {.readonly = true}), 0);
  EXPECT_EQ(units::read_line(kA, s), EOVERFLOW);
  EXPECT_EQ(s.size(), units::kMaxLine);
  ASSERT_EQ(units::read_line(kA, s), 0);
  EXPECT_EQ(s, "next");
  units::close(kA);

  // What is not a regular file is refused before it is opened.
  EXPECT_EQ(units::open(kA, "/dev/zero", {.readonly = true}), units::kNotRegularFile);
  EXPECT_EQ(units::open_reason(units::kNotRegularFile), "not a regular file");
}

TEST_F(Units, StatusesAndWritingAfterReading) {
  const std::string p = path("s.txt");
  EXPECT_GT(units::open(kA, p, {.status = Status::old}), 0);
  EXPECT_FALSE(units::is_open(kA));
  EXPECT_GT(units::open(kA, p, {.readonly = true}), 0);
  spit(p, "one\ntwo\nthree\n");
  EXPECT_GT(units::open(kA, p, {.status = Status::new_}), 0);
  EXPECT_EQ(slurp(p), "one\ntwo\nthree\n");

  // "unknown" on an existing file: it can be read, and a write ends it there.
  ASSERT_EQ(units::open(kA, p), 0);
  std::string line;
  ASSERT_EQ(units::read_line(kA, line), 0);
  EXPECT_EQ(line, "one");
  units::write_line(kA, "TWO");
  units::close(kA);
  EXPECT_EQ(slurp(p), "one\nTWO\n");

  // Append goes on at the end.
  ASSERT_EQ(units::open(kA, p, {.status = Status::append}), 0);
  units::write_line(kA, "more");
  units::close(kA);
  EXPECT_EQ(slurp(p), "one\nTWO\nmore\n");

  // Writes to a read-only stream are dropped.
  ASSERT_EQ(units::open(kA, p, {.readonly = true}), 0);
  units::write_line(kA, "lost");
  units::close(kA);
  EXPECT_EQ(slurp(p), "one\nTWO\nmore\n");

  // Close with delete; a scratch file goes at close by itself.
  ASSERT_EQ(units::open(kA, p), 0);
  units::close(kA, true);
  EXPECT_FALSE(units::exists(p));
  const std::string sp = path("scr.bin");
  ASSERT_EQ(units::open(kA, sp, {.form = Form::unformatted, .status = Status::scratch}), 0);
  EXPECT_TRUE(units::exists(sp));
  units::close(kA);
  EXPECT_FALSE(units::exists(sp));
  ASSERT_EQ(units::open(kA, "", {.form = Form::direct, .status = Status::scratch, .recl = 8}), 0);
  double x = 2.5, y = 0;
  ASSERT_EQ(units::write_direct(kA, 3, &x, sizeof x), 0);
  ASSERT_EQ(units::read_direct(kA, 3, &y, sizeof y), 0);
  EXPECT_EQ(y, 2.5);
}

TEST_F(Units, UnformattedRecordsAreFramedByTheirLength) {
  const std::string p = path("r.bin");
  ASSERT_EQ(units::open(kA, p, {.form = Form::unformatted}), 0);
  const int32_t words[2] = {1, -2};
  ASSERT_EQ(units::write_record(kA, words, sizeof words), 0);
  ASSERT_EQ(units::write_record(kA, "", 0), 0);
  ASSERT_EQ(units::write_record(kA, "abc", 3), 0);
  units::write_line(kA, "not a record");  // wrong form: dropped
  units::close(kA);
  const std::string bytes = slurp(p);
  const std::string want = std::string("\x08\0\0\0", 4) + std::string("\x01\0\0\0\xfe\xff\xff\xff", 8) +
                           std::string("\x08\0\0\0", 4) + std::string(8, '\0') +
                           std::string("\x03\0\0\0abc\x03\0\0\0", 11);
  EXPECT_EQ(bytes, want);

  ASSERT_EQ(units::open(kA, p, {.form = Form::unformatted, .status = Status::old}), 0);
  std::vector<char> rec;
  ASSERT_EQ(units::read_record(kA, rec), 0);
  ASSERT_EQ(rec.size(), 8u);
  int32_t back[2];
  std::memcpy(back, rec.data(), 8);
  EXPECT_EQ(back[1], -2);
  ASSERT_EQ(units::read_record(kA, rec), 0);
  EXPECT_TRUE(rec.empty());
  ASSERT_EQ(units::read_record(kA, rec), 0);
  EXPECT_EQ(std::string(rec.begin(), rec.end()), "abc");
  EXPECT_EQ(units::read_record(kA, rec), -1);
  ASSERT_EQ(units::backspace(kA), 0);
  ASSERT_EQ(units::read_record(kA, rec), 0);
  EXPECT_EQ(std::string(rec.begin(), rec.end()), "abc");
  std::string line;
  EXPECT_GT(units::read_line(kA, line), 0) << "formatted read of an unformatted stream";
  units::close(kA);

  // A cut or damaged file is an error, not an end of file.
  spit(p, bytes.substr(0, bytes.size() - 2));
  ASSERT_EQ(units::open(kA, p, {.form = Form::unformatted, .status = Status::old}), 0);
  ASSERT_EQ(units::read_record(kA, rec), 0);
  ASSERT_EQ(units::read_record(kA, rec), 0);
  EXPECT_GT(units::read_record(kA, rec), 0);
  units::close(kA);
  std::string bad = bytes;
  bad[12] = '\x09';  // trailing length disagrees with the leading one
  spit(p, bad);
  ASSERT_EQ(units::open(kA, p, {.form = Form::unformatted, .status = Status::old}), 0);
  EXPECT_GT(units::read_record(kA, rec), 0);
}

TEST_F(Units, DirectAccessRecords) {
  const std::string p = path("d.dat");
  ASSERT_EQ(units::open(kA, p, {.form = Form::direct, .recl = 6}), 0);
  ASSERT_EQ(units::write_direct(kA, 3, "cccccc", 6), 0);
  ASSERT_EQ(units::write_direct(kA, 1, "aa", 2), 0);  // padded to the record length
  EXPECT_GT(units::write_direct(kA, 2, "toolong", 7), 0);
  EXPECT_GT(units::write_direct(kA, 0, "x", 1), 0);
  char buf[6];
  ASSERT_EQ(units::read_direct(kA, 3, buf, 6), 0);
  EXPECT_EQ(std::string(buf, 6), "cccccc");
  EXPECT_GT(units::read_direct(kA, 4, buf, 6), 0) << "record never written";
  units::close(kA);
  EXPECT_EQ(slurp(p), std::string("aa\0\0\0\0", 6) + std::string(6, '\0') + "cccccc");

  // Reopened, records are replaced in place.
  ASSERT_EQ(units::open(kA, p, {.form = Form::direct, .recl = 6}), 0);
  ASSERT_EQ(units::write_direct(kA, 2, "bbbbbb", 6), 0);
  ASSERT_EQ(units::read_direct(kA, 1, buf, 2), 0);
  EXPECT_EQ(std::string(buf, 2), "aa");
  units::close(kA);
  EXPECT_EQ(slurp(p), std::string("aa\0\0\0\0", 6) + "bbbbbbcccccc");
  EXPECT_GT(units::open(kA, p, {.form = Form::direct}), 0) << "direct access needs a record length";
}

// Records large enough that a few dozen of them pass through more blocks than
// a stream holds in memory, written and read in an order that evicts blocks
// with records not yet on disk.  The file is checked against a plain copy of
// what it must hold.
TEST_F(Units, DirectAccessRecordsAcrossManyBlocks) {
  constexpr int32_t kRecl = 200000;
  constexpr int kRecords = 40;
  const std::string p = path("big.dat");
  std::string want;  // the file as it must be
  auto record = [](int rec, int pass, size_t n) {
    std::string r(n, '\0');
    for (size_t i = 0; i < n; ++i) r[i] = static_cast<char>('A' + (rec * 7 + pass * 3 + static_cast<int>(i % 13)) % 26);
    return r;
  };
  auto put = [&](int rec, int pass, size_t n) {
    const std::string r = record(rec, pass, n);
    ASSERT_EQ(units::write_direct(kA, rec, r.data(), r.size()), 0) << rec;
    const size_t at = static_cast<size_t>(rec - 1) * kRecl;
    if (want.size() < at + kRecl) want.resize(at + kRecl, '\0');
    want.replace(at, kRecl, r + std::string(kRecl - n, '\0'));
  };
  auto check = [&](int rec) {
    std::string got(kRecl, '?');
    ASSERT_EQ(units::read_direct(kA, rec, got.data(), got.size()), 0) << rec;
    EXPECT_EQ(got, want.substr(static_cast<size_t>(rec - 1) * kRecl, kRecl)) << rec;
  };

  ASSERT_EQ(units::open(kA, p, {.form = Form::direct, .recl = kRecl}), 0);
  for (int rec = 1; rec <= kRecords; ++rec) put(rec, 1, kRecl);
  // Backwards, each record read and then replaced (some by a short one),
  // interleaved with reads of the first records.
  for (int rec = kRecords; rec >= 1; --rec) {
    check(rec);
    put(rec, 2, rec % 3 == 0 ? 10 : kRecl);
    check(1 + (kRecords - rec) % 7);
  }
  for (int rec = 1; rec <= kRecords; ++rec) check(rec);
  // A flush puts every record on disk while the stream stays open; the file
  // takes its name only when closed whole.
  units::flush(kA);
  EXPECT_FALSE(fs::exists(p));
  // A record far beyond the end: the records between read as zeros, the one
  // after it cannot be read.
  put(kRecords + 20, 3, 5);
  check(kRecords + 10);
  char c;
  EXPECT_GT(units::read_direct(kA, kRecords + 21, &c, 1), 0);
  ASSERT_EQ(units::close(kA), 0);
  EXPECT_TRUE(slurp(p) == want);

  // Reopened: the records already there are read, and the end is known.
  ASSERT_EQ(units::open(kA, p, {.form = Form::direct, .status = Status::old, .recl = kRecl}), 0);
  check(kRecords + 20);
  check(7);
  EXPECT_GT(units::read_direct(kA, kRecords + 21, &c, 1), 0);
  units::close(kA);

  // Records held back in memory still fail at the close when the disk
  // refuses them; the fault is kept for the run's end.
  if (fs::exists("/dev/full")) {
    ASSERT_EQ(units::open(kA, "/dev/full", {.form = Form::direct, .recl = kRecl}), 0);
    const std::string r = record(1, 1, kRecl);
    units::write_direct(kA, 1, r.data(), r.size());
    EXPECT_EQ(units::close(kA), ENOSPC);
    const auto faults = units::take_write_faults();
    ASSERT_EQ(faults.size(), 1u);
    EXPECT_EQ(faults[0].path, "/dev/full");
  }
}

TEST_F(Units, AtomicFilesAppearWholeOrNotAtAll) {
  const std::string p = path("result.kvr");
  spit(p, "old run\n");
  ASSERT_EQ(units::open(kA, p, {.atomic = true}), 0);
  units::write_line(kA, "new run");
  units::flush(kA);
  EXPECT_EQ(slurp(p), "old run\n") << "the old file stands until the new one is complete";
  EXPECT_EQ(files_in_dir(), 2u) << "the new file is written in the same folder";
  units::close(kA);
  EXPECT_EQ(slurp(p), "new run\n");
  EXPECT_EQ(files_in_dir(), 1u);

  // A failed run leaves the old file and no partial one.
  ASSERT_EQ(units::open(kA, p, {.atomic = true}), 0);
  ASSERT_EQ(units::open(kB, path("fresh.kvr"), {.atomic = true}), 0);
  units::write_line(kA, "half");
  units::write_line(kB, "half");
  units::close_all(false);
  EXPECT_EQ(slurp(p), "new run\n");
  EXPECT_FALSE(units::exists(path("fresh.kvr")));
  EXPECT_EQ(files_in_dir(), 1u);

  // A normal end commits every open atomic file; append keeps what stood.
  ASSERT_EQ(units::open(kA, p, {.status = Status::append, .atomic = true}), 0);
  units::write_line(kA, "appended");
  ASSERT_EQ(units::open(kB, path("fresh.kvr"), {.atomic = true}), 0);
  units::write_line(kB, "whole");
  units::close_all(true);
  EXPECT_EQ(slurp(p), "new run\nappended\n");
  EXPECT_EQ(slurp(path("fresh.kvr")), "whole\n");

  // Reopening a stream closes (and commits) what was open on it.
  ASSERT_EQ(units::open(kA, path("one.kvr"), {.atomic = true}), 0);
  units::write_line(kA, "1");
  ASSERT_EQ(units::open(kA, path("two.kvr")), 0);
  EXPECT_EQ(slurp(path("one.kvr")), "1\n");

  // Closing with delete drops the file altogether.
  ASSERT_EQ(units::open(kB, p, {.atomic = true}), 0);
  units::write_line(kB, "discarded");
  units::close(kB, true);
  EXPECT_FALSE(units::exists(p));
}

// The files of a cycle: a failed cycle removes the files it made and puts
// back those that were there, whether they were replaced (atomic) or
// written in place, closed or still open; a cycle that succeeded keeps its
// files and leaves no copy behind; a write fault fails the cycle.
TEST_F(Units, AFailedCycleLeavesTheFolderAsItFoundIt) {
  units::take_write_faults();
  const std::string replaced = path("r.sln"), in_place = path("r.veo"), made = path("r.yht");
  const auto before = [&] {
    spit(replaced, "earlier solutions\n");
    spit(in_place, "earlier order\n");
    fs::remove(made);
  };
  const auto write_all = [&] {
    ASSERT_EQ(units::open(kA, replaced, {.atomic = true}), 0);
    units::write_line(kA, "new solutions");
    units::close(kA);
    ASSERT_EQ(units::open(kA, made, {.atomic = true}), 0);
    units::write_line(kA, "new fitted values");
    units::close(kA);
    ASSERT_EQ(units::open(kB, in_place), 0);
    units::write_line(kB, "new order");  // left open
  };
  for (const bool succeeds : {false, true}) {
    before();
    units::begin_cycle();
    write_all();
    units::end_cycle(succeeds);
    units::close(kB);
    if (succeeds) {
      EXPECT_EQ(slurp(replaced), "new solutions\n");
      EXPECT_EQ(slurp(made), "new fitted values\n");
      EXPECT_EQ(slurp(in_place), "new order\n");
    } else {
      EXPECT_EQ(slurp(replaced), "earlier solutions\n");
      EXPECT_EQ(slurp(in_place), "earlier order\n");
      EXPECT_FALSE(units::exists(made));
    }
    EXPECT_EQ(files_in_dir(), succeeds ? 3u : 2u) << "no copy is left behind";
  }

  // Outside a cycle nothing is noted; the listing never is.
  before();
  units::begin_cycle();
  ASSERT_EQ(units::open(units::kListing, path("r.kvr")), 0);
  units::write_line(units::kListing, "why it failed");
  units::close(units::kListing);
  ASSERT_EQ(units::open(kA, made), 0);
  units::write_line(kA, "line");
  units::close(kA);
  // A stream that is not open: the cycle fails.
  units::write_line(kB, "lost");
  units::end_cycle(true);
  EXPECT_EQ(slurp(path("r.kvr")), "why it failed\n");
  EXPECT_FALSE(units::exists(made));
  EXPECT_EQ(units::take_write_faults().size(), 1u);
  ASSERT_EQ(units::open(kA, made), 0);
  units::close(kA);
  units::end_cycle(false);
  EXPECT_TRUE(units::exists(made));
}

// A file written is made beside its name and takes the name when closed
// whole: a link of the name is replaced, never written through; a file read
// before it is written shows its earlier contents, and one closed without a
// write stays as it was.  What a run that has ended left half-made goes.
TEST_F(Units, AFileIsMadeBesideItsNameAndTakesItWhenWhole) {
  spit(path("data.txt"), "data\n");
  fs::create_symlink("data.txt", path("r.res"));
  ASSERT_EQ(units::open(kA, path("r.res")), 0);
  units::write_line(kA, "result");
  units::flush(kA);
  EXPECT_TRUE(fs::is_symlink(path("r.res")));
  units::close(kA);
  EXPECT_EQ(slurp(path("data.txt")), "data\n");
  EXPECT_FALSE(fs::is_symlink(path("r.res")));
  EXPECT_EQ(slurp(path("r.res")), "result\n");

  spit(path("r.rsv"), "earlier\n");
  std::string l;
  ASSERT_EQ(units::open(kA, path("r.rsv")), 0);
  ASSERT_EQ(units::read_line(kA, l), 0);
  EXPECT_EQ(l, "earlier");
  units::close(kA);
  EXPECT_EQ(slurp(path("r.rsv")), "earlier\n");
  ASSERT_EQ(units::open(kA, path("r.rsv")), 0);
  ASSERT_EQ(units::read_line(kA, l), 0);
  units::write_line(kA, "more");
  units::close(kA);
  EXPECT_EQ(slurp(path("r.rsv")), "earlier\nmore\n");
  EXPECT_EQ(files_in_dir(), 3u) << "no temporary is left";

  const std::string own = ".r.kvr." + std::to_string(::getpid()) + ".kept";
  for (const std::string leaf : {".r.kvr.999999.1.part", ".r.sln.999999.kept", own.c_str(), ".notes.kept"})
    spit(path(leaf.c_str()), "x");
  units::remove_leftovers(dir_.string());
  EXPECT_FALSE(fs::exists(path(".r.kvr.999999.1.part")));
  EXPECT_FALSE(fs::exists(path(".r.sln.999999.kept")));
  EXPECT_TRUE(fs::exists(path(own.c_str()))) << "a run still going keeps its own";
  EXPECT_TRUE(fs::exists(path(".notes.kept"))) << "a name the run never makes stays";
}

TEST_F(Units, LinesForAStreamThatIsNotOpenAreAFault) {
  // Nothing is written anywhere, and the run's end learns of it: once per
  // stream however many lines were lost, whether written as lines or text.
  // Lines for the screen log or the listing, not open, are dropped.
  units::take_write_faults();
  units::write_line(kA, "lost");
  units::write_text(kA, "lost too");
  units::write_text(kB, "lost as well");
  ASSERT_EQ(units::open(kB, path("b.txt")), 0);
  units::write_line(kB, "kept");
  units::close(kB);
  units::write_text(units::kScreen, "");  // the screen is always there
  units::write_line(units::kLog, "trace");  // the screen log is optional
  units::write_line(units::kListing, "");   // so is the listing, before it is open
  const auto faults = units::take_write_faults();
  ASSERT_EQ(faults.size(), 2u);
  EXPECT_EQ(faults[0].path, "stream 41 (not open)");
  EXPECT_EQ(faults[1].path, "stream 42 (not open)");
  for (const auto& f : faults) EXPECT_EQ(f.err, EBADF);
  EXPECT_EQ(slurp(path("b.txt")), "kept\n");
  EXPECT_EQ(files_in_dir(), 1u);
}

TEST_F(Units, MemoryStreamsAndTheScreen) {
  units::attach_memory(6);
  EXPECT_TRUE(units::is_open(6));
  units::write_text(6, "prompt> ");
  units::write_line(6, "line");
  EXPECT_EQ(units::take_memory(6), "prompt> line\n");
  EXPECT_EQ(units::take_memory(6), "");
  units::detach_memory(6);
  EXPECT_TRUE(units::is_open(6)) << "the screen is always there";

  EXPECT_FALSE(units::is_open(kB));
  units::write_line(kB, "dropped");  // not open: nothing happens
  units::attach_memory(kB);
  units::write_line(kB, "kept");
  EXPECT_EQ(units::take_memory(kB), "kept\n");
  units::detach_memory(kB);
}

TEST_F(Units, ScreenLinesReachAFileOrPipeAsTheyAreWritten) {
  // Standard output sent to a file (or a pipe) is fully buffered by the C
  // library; the screen's lines must still be there as each is written, so
  // that a long stage's progress shows while it runs.  The buffering is set
  // here as a pipe would have it, whatever the test runs under.
  std::fflush(stdout);
  const int saved = ::dup(1);
  ASSERT_GE(saved, 0);
  const std::string p = path("screen.txt");
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ::dup2(fd, 1);
  ::close(fd);
  std::setvbuf(stdout, nullptr, _IOFBF, 1 << 16);
  units::write_line(units::kScreen, " Forming the A-inverse: 1 of 2 identities after 5 s");
  const std::string seen = slurp(p);  // read before anything flushes
  units::write_text(units::kScreen, "prompt> ");
  const std::string prompt = slurp(p);
  std::fflush(stdout);
  ::dup2(saved, 1);
  ::close(saved);
  std::setvbuf(stdout, nullptr, ::isatty(1) ? _IOLBF : _IOFBF, BUFSIZ);
  EXPECT_EQ(seen, " Forming the A-inverse: 1 of 2 identities after 5 s\n");
  EXPECT_EQ(prompt, seen + "prompt> ");
}

TEST(Terminal, RepliesUntilTheEndOfInput) {
  units::set_terminal_input("yes\n\nlast");
  EXPECT_EQ(kv::terminal_reply(), std::optional<std::string>("yes"));
  EXPECT_EQ(kv::terminal_reply(), std::optional<std::string>(""));
  EXPECT_EQ(kv::terminal_reply(), std::optional<std::string>("last"));
  EXPECT_EQ(kv::terminal_reply(), std::nullopt);
  EXPECT_EQ(kv::terminal_reply(), std::nullopt);
  units::set_terminal_input("again\n");
  EXPECT_EQ(kv::terminal_reply(), std::optional<std::string>("again"));
  units::set_terminal_input("");
}

}  // namespace
