// The stream table: every file of the run, by stream number.
//
// Nothing must have run before: the table starts empty, with stream 6 on
// standard output and stream 5 on the terminal.  Files stay open until
// close() or close_all(), which the main program calls on every exit path.
//
// Files are C streams opened for update, so that a stream opened "unknown"
// on an existing file can be read first and written afterwards, as the
// callers expect.  A sequential write that follows a read, a rewind or a
// backspace ends the file at the written record, as sequential files do.
//
// A failed write marks its stream; later writes to it are dropped, and its
// close removes the partial file and keeps the fault (take_write_faults).
//
// Direct-access records go through a small cache of blocks of whole records
// (read ahead, written behind), reached with pread/pwrite on the file's
// descriptor; the C stream itself never buffers them.  A record is on disk
// once its block is evicted, the stream flushed or closed.
#include "foundation/units.h"
#include "foundation/unitlines.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <vector>

#include "foundation/cyclefiles.h"

namespace kv::units {

namespace {

namespace fs = std::filesystem;

enum class LastOp { none, read, write };

// One block of consecutive direct-access records held in memory.
struct Block {
  int64_t index = -1;      // block number from 0; -1 when empty
  std::vector<char> bytes; // the block's records; bytes past `valid` are unused
  size_t valid = 0;        // bytes of the block inside the file's logical size
  size_t dirty_lo = 0;     // [dirty_lo, dirty_hi): bytes not yet on disk
  size_t dirty_hi = 0;
  uint64_t used = 0;       // last use, for choosing the block to evict
};

// The direct-access cache of a stream.  `size` is the file's length as the
// records written so far make it, whether or not they have reached the disk.
struct DirectCache {
  int64_t per_block = 1;  // records per block
  int64_t size = 0;
  uint64_t clock = 0;
  std::vector<Block> blocks;
};

struct Stream {
  FILE* f = nullptr;
  Form form = Form::formatted;
  std::string path;   // the name the caller gave
  std::string temp;   // atomic: the file being written, renamed to path at close
  int32_t recl = 0;
  bool readonly = false;
  bool scratch = false;
  bool append = false;
  LastOp last = LastOp::none;
  bool may_truncate = false;  // a sequential write must end the file here
  int fault = 0;              // error number of the first failed write
  bool mid_line = false;      // read_piece stopped before the end of a line
  bool past_start = false;    // bytes were read or written since the stream was at its start
  int undo = -1;              // the entry that removes the temporary or scratch file on a signal
  off_t read_size = -1;       // read only: the file's size and time when it was opened
  struct timespec read_time {};
  // A result file written under its temporary name and put in place by a
  // rename once whole (see open): the earlier file of its name is never
  // written through, cut or lost while the new one is made.
  bool staged = false;
  bool defer = false;         // put in place at the end of the cycle, with the cycle's other files
  bool report = false;        // the run's account of itself (see reports_the_run)
  bool had_file = false;      // a file of its name was there when it was opened
  bool written = false;       // something was written to it
  std::string seed;           // the earlier contents, copied in before the first read
  std::string abs;            // the absolute path of its name
  DirectCache cache;          // direct access only
  // The newlines counted by line_number up to a position, kept so that a
  // reader asking after every line counts each byte once; a write drops it.
  off_t counted_to = 0;
  int64_t counted_lines = 0;
  char counted_last = '\n';
};

// A file a cycle opened for writing (see begin_cycle): its absolute path,
// and the copy of the file that was there before (empty when the cycle
// made the file).
struct Noted {
  std::string path;
  std::string kept;
  bool report = false;  // the run's account of itself: put back on a signal only
  int undo = -1;        // its entry for a signal
};

// What a run ended by a signal undoes, read by the signal's handler without
// a lock: each live slot holds a file to remove, or a copy to rename back
// over it.  Entries are set under the table's lock and never change once
// set.  One whose slot is cleared is freed unless the handler has begun, as
// it may be reading it (the handler sets `dying` before it reads a slot).
struct Undo {
  std::string path;
  std::string kept;  // empty: path is removed
};
constexpr size_t kUndoSlots = 4096;
std::atomic<Undo*> undo_slots[kUndoSlots];
std::atomic<bool> dying{false};

// The slot of a new entry; -1 when every slot is taken (the file is then
// not undone on a signal).
int undo_add(std::string path, std::string kept) {
  for (size_t k = 0; k < kUndoSlots; ++k) {
    if (undo_slots[k].load() != nullptr) continue;
    undo_slots[k].store(new Undo{std::move(path), std::move(kept)});
    return static_cast<int>(k);
  }
  return -1;
}

void undo_drop(int& slot) {
  if (slot < 0) return;
  Undo* u = undo_slots[static_cast<size_t>(slot)].exchange(nullptr);
  if (!dying.load()) delete u;
  slot = -1;
}

// A finished file of the cycle waiting for the cycle's end to be put in
// place: its temporary is renamed over the name then (an empty temporary:
// the file of the name is removed then).
struct Pending {
  std::string path;  // absolute
  std::string temp;
  bool report = false;
  int undo = -1;     // removes the temporary on a signal
};

// Set while the cycle's files are put in place: a signal handled on
// another thread waits for the last rename, so that the folder holds the
// cycle's files all earlier or all new.
std::atomic<bool> committing{false};

struct Table {
  std::mutex mu;
  std::vector<Pending> pending;       // the cycle's finished files, in the order closed
  std::map<int, Stream> streams;
  bool cycle = false;                 // a cycle is under way
  int new_inputs = 0;                 // NewInputs alive: nothing is noted
  std::vector<Noted> noted;           // its files, in the order first opened
  std::map<int, std::string> memory;  // streams collected in memory (tests)
  std::vector<WriteFault> faults;     // failed writes and closes, for take_write_faults
  bool terminal_set = false;
  std::istringstream terminal;
};

Table& table() {
  static Table t;
  return t;
}

Stream* find(Table& t, int u) {
  auto it = t.streams.find(u);
  return it == t.streams.end() ? nullptr : &it->second;
}

std::string absolute_path(const std::string& path) {
  std::error_code ec;
  const fs::path a = fs::absolute(path, ec);
  return ec ? path : a.lexically_normal().string();
}

// Where the contents of a file of the run are now: the temporary of a
// stream still open on it (flushed), or of a finished file of the cycle not
// yet put in place; else the name itself.  Empty: the cycle removes it.
std::string current_file(Table& t, const std::string& path) {
  const std::string abs = absolute_path(path);
  for (auto& [u, s] : t.streams) {
    if (!s.staged || s.abs != abs || !s.f) continue;
    if (!s.seed.empty()) return s.seed;
    std::fflush(s.f);
    return s.temp;
  }
  for (auto p = t.pending.rbegin(); p != t.pending.rend(); ++p)
    if (p->path == abs) return p->temp;
  return path;
}

// Drops the finished files of the cycle waiting under a name: a newer
// file of that name has taken their place.
void drop_pending(Table& t, const std::string& abs) {
  std::error_code ec;
  std::erase_if(t.pending, [&](Pending& p) {
    if (p.path != abs) return false;
    if (!p.temp.empty()) fs::remove(p.temp, ec);
    undo_drop(p.undo);
    return true;
  });
}

// Puts a finished file in place: renames its temporary over the name (a
// link of that name is replaced, never written through), or removes the
// file of the name when there is no temporary.  0, or the error number.
int put_in_place(const std::string& temp, const std::string& path) {
  if (temp.empty()) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::unlink(path.c_str()) != 0) return errno;
    return 0;
  }
  return ::rename(temp.c_str(), path.c_str()) == 0 ? 0 : (errno ? errno : EIO);
}

// A staged stream read before it was written first takes the earlier
// contents of its file, as a file opened in place would show them.
int seed_now(Stream& s) {
  if (s.seed.empty()) return 0;
  std::string from;
  from.swap(s.seed);
  if (s.written) return 0;
  FILE* in = std::fopen(from.c_str(), "rb");
  if (!in) return 0;  // gone meanwhile: read as empty
  char buf[65536];
  size_t k = 0;
  int err = 0;
  while ((k = std::fread(buf, 1, sizeof buf, in)) > 0)
    if (std::fwrite(buf, 1, k, s.f) != k) {
      err = errno ? errno : EIO;
      break;
    }
  std::fclose(in);
  std::fflush(s.f);
  fseeko(s.f, 0, SEEK_SET);
  s.last = LastOp::none;
  if (err != 0 && s.fault == 0) s.fault = err;
  return err;
}

// Temporary name in the same folder, so that the final rename stays on one
// file system and is atomic.
std::string temp_name(const std::string& path) {
  static unsigned serial = 0;  // two streams on one name must not share it
  fs::path p(path);
  std::string leaf = "." + p.filename().string() + "." + std::to_string(::getpid()) + "." +
                     std::to_string(++serial) + ".part";
  return (p.parent_path() / leaf).string();
}

// C streams need a positioning call between a read and a write.
void switch_to(Stream& s, LastOp op) {
  if (s.last != LastOp::none && s.last != op) std::fseek(s.f, 0, SEEK_CUR);
  s.last = op;
  if (op == LastOp::write) {
    s.counted_to = 0;
    s.counted_lines = 0;
    s.counted_last = '\n';
  }
}

// A sequential write after a read or repositioning ends the file there.
void before_sequential_write(Stream& s) {
  s.seed.clear();  // written from its start: the earlier contents are not wanted
  switch_to(s, LastOp::write);
  if (s.may_truncate && !s.append) {
    std::fflush(s.f);
    off_t pos = ftello(s.f);
    if (pos >= 0) {
      if (::ftruncate(fileno(s.f), pos) != 0) {
        // The file keeps its tail; the record is still written in place.
      }
    }
  }
  s.may_truncate = false;
}

// Blocks of about this many bytes, and this many of them per stream: enough
// for a pass that reads one record while it writes another.
constexpr size_t kBlockBytes = size_t{1} << 20;
constexpr size_t kBlocks = 4;

// The buffer of a sequential (formatted or unformatted) stream.
constexpr size_t kSequentialBuffer = size_t{1} << 16;

void start_cache(Stream& s) {
  s.cache.per_block = std::max<int64_t>(1, static_cast<int64_t>(kBlockBytes / static_cast<size_t>(s.recl)));
  struct stat st {};
  s.cache.size = ::fstat(fileno(s.f), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
  s.cache.blocks.assign(kBlocks, Block{});
}

int64_t block_start(const Stream& s, int64_t index) { return index * s.cache.per_block * s.recl; }

// Writes the block's unwritten bytes.  0, or the error number (kept as the
// stream's fault).
int write_back(Stream& s, Block& b) {
  if (b.dirty_hi <= b.dirty_lo) return 0;
  if (s.fault != 0) return s.fault;
  const int fd = fileno(s.f);
  size_t at = b.dirty_lo;
  while (at < b.dirty_hi) {
    const ssize_t k = ::pwrite(fd, b.bytes.data() + at, b.dirty_hi - at, block_start(s, b.index) + static_cast<off_t>(at));
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) {
      s.fault = k < 0 && errno != 0 ? errno : EIO;
      return s.fault;
    }
    at += static_cast<size_t>(k);
  }
  b.dirty_lo = b.dirty_hi = 0;
  return 0;
}

int write_back_all(Stream& s) {
  int rc = 0;
  for (Block& b : s.cache.blocks)
    if (const int r = write_back(s, b); r != 0 && rc == 0) rc = r;
  return rc;
}

// The block that holds record rec, read in when it is not held (evicting the
// least recently used block).  Null on an error, with its number in err.
Block* block_of(Stream& s, int64_t rec, int& err) {
  DirectCache& c = s.cache;
  const int64_t index = (rec - 1) / c.per_block;
  Block* pick = nullptr;
  for (Block& b : c.blocks) {
    if (b.index == index) {
      b.used = ++c.clock;
      return &b;
    }
    if (!pick || b.used < pick->used) pick = &b;
  }
  if ((err = write_back(s, *pick)) != 0) return nullptr;
  const size_t capacity = static_cast<size_t>(c.per_block) * static_cast<size_t>(s.recl);
  pick->bytes.resize(capacity);
  pick->index = -1;
  const int64_t start = block_start(s, index);
  const size_t valid = static_cast<size_t>(std::clamp<int64_t>(c.size - start, 0, static_cast<int64_t>(capacity)));
  // Records written before lie on disk; a gap the file never had reads as zeros.
  size_t got = 0;
  while (got < valid) {
    const ssize_t k = ::pread(fileno(s.f), pick->bytes.data() + got, valid - got, start + static_cast<off_t>(got));
    if (k < 0 && errno == EINTR) continue;
    if (k < 0) {
      err = errno != 0 ? errno : EIO;
      return nullptr;
    }
    if (k == 0) break;
    got += static_cast<size_t>(k);
  }
  std::fill(pick->bytes.begin() + static_cast<std::ptrdiff_t>(got), pick->bytes.begin() + static_cast<std::ptrdiff_t>(valid), 0);
  pick->index = index;
  pick->valid = valid;
  pick->dirty_lo = pick->dirty_hi = 0;
  pick->used = ++c.clock;
  return pick;
}

// Deletes a file the run wrote, but never a device or a pipe it was given
// as a result file (/dev/null, /dev/full).
void remove_written(const std::string& path) {
  std::error_code ec;
  if (!path.empty() && fs::is_regular_file(fs::symlink_status(path, ec))) fs::remove(path, ec);
}

void add_pending(Table& t, Pending p) {
  drop_pending(t, p.path);
  t.pending.push_back(std::move(p));
}

// The close of a staged file (see open), the file itself closed: a whole
// file of a run that goes on is put in place (at the cycle's end when it
// belongs to the cycle); a fault, a failed run (but for its reports) or a
// file removed drops the temporary, and the earlier file of the name stays.
// A file that was there and that nothing was written to stays as it was.
int close_staged(Table& t, Stream& s, bool remove, bool commit, int fault) {
  std::error_code ec;
  const bool later = s.defer && t.cycle;
  if (remove || fault != 0 || !(commit || s.report) || (!s.written && s.had_file && !remove)) {
    fs::remove(s.temp, ec);
    undo_drop(s.undo);
    if (remove) {
      if (later)
        add_pending(t, {s.abs, {}, s.report, -1});
      else
        remove_written(s.path);
      return 0;
    }
    if (fault != 0) t.faults.push_back({s.path, fault});
    return fault;
  }
  if (later) {
    add_pending(t, {s.abs, s.temp, s.report, s.undo});
    s.undo = -1;
    return 0;
  }
  const int err = put_in_place(s.temp, s.path);
  if (err != 0) fs::remove(s.temp, ec);
  undo_drop(s.undo);
  drop_pending(t, s.abs);
  if (err != 0) t.faults.push_back({s.path, err});
  return err;
}

// Closes the file.  A write that failed before, or buffered data that cannot
// be written now, makes the file a fault: it is removed (an atomic file is
// never renamed into place) and the fault is recorded.  Returns the fault's
// error number, 0 when none.
int close_stream(Table& t, Stream& s, bool remove, bool commit) {
  if (s.f) {
    // Records of a file about to be deleted need not reach the disk.
    if (s.form == Form::direct && !s.readonly && !remove && !s.scratch && (commit || s.temp.empty()))
      write_back_all(s);
    if (!s.readonly && std::fflush(s.f) != 0 && s.fault == 0) s.fault = errno ? errno : EIO;
    if (std::fclose(s.f) != 0 && s.fault == 0 && !s.readonly) s.fault = errno ? errno : EIO;
  }
  s.f = nullptr;
  const int fault = s.scratch ? 0 : s.fault;
  std::error_code ec;
  if (s.staged) return close_staged(t, s, remove, commit, fault);
  if (!s.temp.empty()) {
    if (remove || !commit || fault != 0) {
      fs::remove(s.temp, ec);
    } else {
      fs::rename(s.temp, s.path, ec);
      if (ec) {
        fs::remove(s.temp, ec);
        undo_drop(s.undo);
        t.faults.push_back({s.path, ec.value() ? ec.value() : EIO});
        return ec.value() ? ec.value() : EIO;
      }
      drop_pending(t, absolute_path(s.path));
    }
    if (remove && !s.path.empty()) fs::remove(s.path, ec);
  } else if ((remove || s.scratch || fault != 0) && !s.path.empty()) {
    remove_written(s.path);
  }
  undo_drop(s.undo);
  if (fault != 0 && !remove) t.faults.push_back({s.path, fault});
  return remove ? 0 : fault;
}

// The run's account of itself: kept whatever the end of a cycle.
bool reports_the_run(int u) {
  return u == kScreen || u == kListing || u == kLog || u == kXml || u == kCrash || u == kWas;
}

// Notes a file the cycle opens for writing.  One that is there is kept
// aside first: a hard link when the file will be replaced by a rename (an
// atomic file), else a copy, since the file is written in place.  When no
// copy can be made (no room for it) the file itself is moved aside and the
// cycle starts a new one.  A file that is not a regular file (a device, a
// symbolic link) is not noted and so is never removed.  A report of the run
// (the listing) is noted only for a signal: a cycle that fails keeps it, as
// it says why, and one without room for its copy is not noted.  Returns
// whether the file is still there.
bool note(Table& t, const std::string& path, bool present, bool replaced, bool report) {
  const std::string abs = absolute_path(path);
  for (const Noted& n : t.noted)
    if (n.path == abs) return present;
  Noted n{abs, {}, report};
  if (present) {
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(abs, ec))) return present;
    fs::path p(abs);
    n.kept = (p.parent_path() / ("." + p.filename().string() + "." + std::to_string(::getpid()) + ".kept")).string();
    fs::remove(n.kept, ec);
    ec.clear();
    if (replaced) fs::create_hard_link(abs, n.kept, ec);
    if (!replaced || ec) {
      ec.clear();
      fs::copy_file(abs, n.kept, fs::copy_options::overwrite_existing, ec);
    }
    if (ec) {
      fs::remove(n.kept, ec);
      if (report) return present;
      ec.clear();
      fs::rename(abs, n.kept, ec);
      if (ec) return present;
      present = false;
    }
  }
  n.undo = undo_add(n.path, n.kept);
  t.noted.push_back(std::move(n));
  return present;
}

bool write_bytes(FILE* f, const void* p, size_t n) {
  return n == 0 || std::fwrite(p, 1, n, f) == n;
}

// Writes to a stream, keeping the first failure; nothing more is written to
// a stream that has failed once.
bool checked_write(Stream& s, const void* p, size_t n) {
  if (s.fault != 0) return false;
  if (write_bytes(s.f, p, n)) {
    s.written = true;
    s.past_start = s.past_start || n > 0;
    return true;
  }
  s.fault = errno ? errno : EIO;
  return false;
}

// Reads characters of the present line into out, until its end or until out
// holds max characters.  more: the line goes on after them.  0 read, -1 end
// of file before any character, EIO on a read error.
int read_chars(FILE* f, std::string& out, size_t max, bool& more) {
  more = false;
  bool any = false;
  // Characters gather in a small buffer and join out a block at a time.
  char held[256];
  size_t k = 0;
  for (;;) {
    int c = getc_unlocked(f);
    if (c == EOF) {
      out.append(held, k);
      const bool failed = std::ferror(f) != 0;
      std::clearerr(f);  // a later write or rewind may follow
      if (failed) return EIO;
      return any ? 0 : -1;
    }
    any = true;
    if (c == '\n') {
      out.append(held, k);
      return 0;
    }
    if (out.size() + k >= max) {
      out.append(held, k);
      std::ungetc(c, f);
      more = true;
      return 0;
    }
    held[k++] = static_cast<char>(c);
    if (k == sizeof held) {
      out.append(held, k);
      k = 0;
    }
  }
}

// Drops the rest of the present line.
int skip_line(FILE* f) {
  for (;;) {
    int c = getc_unlocked(f);
    if (c == '\n') return 0;
    if (c == EOF) {
      const bool failed = std::ferror(f) != 0;
      std::clearerr(f);
      return failed ? EIO : 0;
    }
  }
}

void put_u32le(unsigned char* b, uint32_t v) {
  b[0] = static_cast<unsigned char>(v);
  b[1] = static_cast<unsigned char>(v >> 8);
  b[2] = static_cast<unsigned char>(v >> 16);
  b[3] = static_cast<unsigned char>(v >> 24);
}

uint32_t get_u32le(const unsigned char* b) {
  return static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) |
         (static_cast<uint32_t>(b[2]) << 16) | (static_cast<uint32_t>(b[3]) << 24);
}

// The terminal too is read with a bounded line: a reply longer than
// kMaxLine keeps its first kMaxLine characters.
int read_terminal_line(Table& t, std::string& out) {
  std::istream& in = t.terminal_set ? static_cast<std::istream&>(t.terminal) : std::cin;
  bool any = false;
  for (int c = in.get(); c != std::char_traits<char>::eof(); c = in.get()) {
    any = true;
    if (c == '\n') return 0;
    if (out.size() < kMaxLine) out.push_back(static_cast<char>(c));
  }
  return any ? 0 : -1;
}

}  // namespace

int open(int u, const std::string& path, OpenOptions opts) {
  Table& t = table();
  std::lock_guard<std::mutex> lock(t.mu);
  if (Stream* old = find(t, u)) {
    close_stream(t, *old, false, true);
    t.streams.erase(u);
  }
  if (opts.form == Form::direct && opts.recl <= 0) return EINVAL;

  Stream s;
  s.form = opts.form;
  s.path = path;
  s.recl = opts.recl;
  s.readonly = opts.readonly;
  s.scratch = opts.status == Status::scratch;
  s.append = opts.status == Status::append;

  std::error_code ec;
  const bool named = !path.empty();
  // What the name holds now: a file the run finished but has not yet put
  // in place is read in place of the earlier one.
  const std::string src = named ? current_file(t, path) : std::string();
  const bool present = !src.empty() && fs::exists(src, ec);
  if (!named && opts.status != Status::scratch) return ENOENT;
  if (opts.status == Status::old && !present) return ENOENT;
  // A link of the name, even one that leads nowhere, is not replaced.
  if (opts.status == Status::new_ && (present || fs::is_symlink(fs::symlink_status(path, ec)))) return EEXIST;
  if (opts.readonly && !present) return ENOENT;
  if (present && fs::is_directory(src, ec)) return EISDIR;
  // A file to be read must be a regular file: opening a pipe blocks until a
  // writer comes, and a device such as /dev/zero never ends.
  if (present && (opts.readonly || opts.status == Status::old) && !fs::is_regular_file(src, ec))
    return kNotRegularFile;

  // A file written is staged: made under a temporary name in its folder and
  // renamed over its name when whole, so that the earlier file is never cut
  // or written through (a link of the name is replaced, not followed).  A
  // cycle's files are put in place together when it ends.  Not staged: the
  // crash flag, which must be there if the run dies; a device or a pipe
  // given as a result file, written as it is; scratch files; and files
  // opened "atomic", which are put in place as soon as they are closed.
  const bool writes = named && !opts.readonly && opts.status != Status::old && opts.status != Status::scratch;
  s.staged = writes && !opts.atomic && u != kCrash && (!present || fs::is_regular_file(src, ec));

  // A file put in place at once is noted by what its name holds now, so
  // that a failed cycle puts that back (or removes the file it made).
  bool there = present;
  if (t.cycle && t.new_inputs == 0 && writes && !s.staged) {
    const bool at_name = fs::exists(fs::symlink_status(path, ec));
    there = note(t, path, at_name, opts.atomic, reports_the_run(u)) || (present && src != path);
  }

  // The earlier file of the name as the user left it: one the run may not
  // write is refused as before, and the new file takes its permissions.
  struct stat earlier {};
  const bool earlier_file = s.staged && ::lstat(path.c_str(), &earlier) == 0 && S_ISREG(earlier.st_mode);
  if (earlier_file && ::access(path.c_str(), W_OK) != 0) return errno ? errno : EACCES;

  if (s.staged) {
    s.abs = absolute_path(path);
    s.report = reports_the_run(u);
    s.defer = t.cycle && t.new_inputs == 0;
    s.had_file = present;
    s.temp = temp_name(path);
    s.undo = undo_add(absolute_path(s.temp), {});
    if (present && (opts.status == Status::append || opts.form == Form::direct)) {
      // Records are added to, or written among, the earlier ones.
      fs::copy_file(src, s.temp, fs::copy_options::overwrite_existing, ec);
      if (ec) {
        const int err = ec.value() ? ec.value() : EIO;
        fs::remove(s.temp, ec);
        undo_drop(s.undo);
        return err;
      }
      s.f = std::fopen(s.temp.c_str(), "r+b");
    } else {
      s.f = std::fopen(s.temp.c_str(), "w+b");
      if (present) s.seed = src;
    }
    if (s.f && earlier_file) (void)::fchmod(fileno(s.f), earlier.st_mode & 07777);
  } else if (opts.readonly) {
    s.f = std::fopen(src.c_str(), "rb");
  } else if (opts.status == Status::scratch) {
    if (named) s.undo = undo_add(absolute_path(path), {});
    s.f = named ? std::fopen(path.c_str(), "w+b") : std::tmpfile();
  } else if (opts.atomic) {
    s.temp = temp_name(path);
    s.undo = undo_add(absolute_path(s.temp), {});
    if (opts.status == Status::append && there) {
      fs::copy_file(src, s.temp, fs::copy_options::overwrite_existing, ec);
      if (ec) {
        fs::remove(s.temp, ec);
        undo_drop(s.undo);
        return ec.value() ? ec.value() : EIO;
      }
      s.f = std::fopen(s.temp.c_str(), "r+b");
    } else {
      s.f = std::fopen(s.temp.c_str(), "w+b");
    }
  } else if (there) {
    // An existing file is opened as it stands: it may be read before it is
    // written, and a write ends it at the written record.
    s.f = std::fopen(src.c_str(), "r+b");
    s.may_truncate = true;
  } else {
    s.f = std::fopen(path.c_str(), "w+b");
  }
  if (!s.f) {
    int err = errno ? errno : EIO;
    if (!s.temp.empty()) fs::remove(s.temp, ec);
    undo_drop(s.undo);
    return err;
  }
  // Sequential files move in large blocks: a result file of a million lines
  // is then a few hundred writes, not thousands (the library's default is a
  // block of the file system).  Direct records bypass the stream's buffer.
  if (s.form != Form::direct) std::setvbuf(s.f, nullptr, _IOFBF, kSequentialBuffer);
  if (s.append) std::fseek(s.f, 0, SEEK_END);
  if (s.form == Form::direct) start_cache(s);
  if (s.readonly) {
    struct stat st {};
    if (::fstat(fileno(s.f), &st) == 0 && S_ISREG(st.st_mode)) {
      s.read_size = st.st_size;
      s.read_time = st.st_mtim;
    }
  }
  t.streams[u] = std::move(s);
  return 0;
}

std::string open_reason(int status) {
  if (status == kNotRegularFile) return "not a regular file";
  return std::strerror(status);
}

bool changed_while_read(int u, int64_t& then, int64_t& now) {
  Table& t = table();
  std::lock_guard<std::mutex> lock(t.mu);
  Stream* s = find(t, u);
  struct stat st {};
  if (!s || !s->f || s->read_size < 0 || ::fstat(fileno(s->f), &st) != 0) return false;
  then = s->read_size;
  now = st.st_size;
  return st.st_size != s->read_size || st.st_mtim.tv_sec != s->read_time.tv_sec ||
         st.st_mtim.tv_nsec != s->read_time.tv_nsec;
}

bool is_open(int u) {
  Table& t = table();
  std::lock_guard<std::mutex> lock(t.mu);
  return u == kScreen || u == kTerminal || find(t, u) != nullptr || t.memory.count(u) > 0;
}

std::string name(int u) {
  Table& t = table();
  std::lock_guard<std::mutex> lock(t.mu);
  Stream* s = find(t, u);
  return s ? s->path : std::string();
}

bool exists(const std::string& path) {
  if (path.empty()) return false;
  Table& t = table();
  std::lock_guard<std::mutex> lock(t.mu);
  const std::string now = current_file(t, path);
  std::error_code ec;
  return !now.empty() && fs::exists(now, ec);
}

// A line for a stream that is not open has nowhere to go: the output the
// writer meant to make is missing, so the run must not end as a success.
// One fault per stream is kept.  The screen log and the listing are the
// exceptions: the log is open only when the run asks for it, and the trace
// lines the numerical routines write there are meant to be dropped
// otherwise; the start-up writes listing lines before the listing is open
// (a data file named in place of a job) and they are dropped as before.
namespace {
void lost_write(Table& t, int u) {
  if (u == kLog || u == kListing) return;
  const std::string what = "stream " + std::to_string(u) + " (not open)";
  for (const WriteFault& f : t.faults)
    if (f.path == what) return;
  t.faults.push_back({what, EBADF});
}
}  // namespace

void write_text(int u, std::string_view text) {
  Table& t = table();
  std::lock_guard<std::mutex> lock(t.mu);
  if (auto m = t.memory.find(u); m != t.memory.end()) {
    m->second.append(text);
    return;
  }
  Stream* s = find(t, u);
  if (!s) {
    if (u == kScreen) {
      write_bytes(stdout, text.data(), text.size());
      std::fflush(stdout);
    } else {
      lost_write(t, u);
    }
    return;
  }
  if (s->form != Form::formatted || s->readonly) return;
  before_sequential_write(*s);
  checked_write(*s, text.data(), text.size());
}

void write_line(int u, std::string_view text) {
  Table& t = table();
  std::lock_guard<std::mutex> lock(t.mu);
  if (auto m = t.memory.find(u); m != t.memory.end()) {
    m->second.append(text);
    m->second.push_back('\n');
    return;
  }
  Stream* s = find(t, u);
  if (s) {
    if (s->form != Form::formatted || s->readonly) return;
    before_sequential_write(*s);
    if (checked_write(*s, text.data(), text.size())) checked_write(*s, "\n", 1);
  } else if (u == kScreen) {
    // The screen is line-buffered whatever standard output is (a pipe, a
    // file): a progress line shows when it is written.
    write_bytes(stdout, text.data(), text.size());
    std::fputc('\n', stdout);
    std::fflush(stdout);
  } else {
    lost_write(t, u);
  }
}

// Positions a formatted stream for a read.  A line that read_piece left
// unfinished is dropped unless the read goes on with it.
int start_read(Stream& s, bool go_on) {
  if (const int rc = seed_now(s); rc != 0) return rc;
  switch_to(s, LastOp::read);
  s.may_truncate = true;
  if (!s.mid_line || go_on) return 0;
  s.mid_line = false;
  return skip_line(s.f);
}

namespace {
// A read that took characters leaves the stream past its start: at_start
// then needs no position query (a system call per line on some libraries).
void note_read(Stream& s, int rc, const std::string& out, bool more) {
  if (rc == 0 && (!more || !out.empty())) s.past_start = true;
}
}  // namespace

int read_line(int u, std::string& out) {
  out.clear();
  Table& t = table();
  std::lock_guard<std::mutex> lock(t.mu);
  Stream* s = find(t, u);
  if (!s) return u == kTerminal ? read_terminal_line(t, out) : EBADF;
  if (s->form != Form::formatted) return EINVAL;
  if (const int rc = start_read(*s, false); rc != 0) return rc;
  // A last line without its newline still counts.
  bool more = false;
  const int rc = read_chars(s->f, out, kMaxLine, more);
  note_read(*s, rc, out, more);
  if (rc != 0 || !more) return rc;
  // The rest is dropped by the next read, if there is one: a caller that
  // stops at the error does not wait for gigabytes to be skipped.
  s->mid_line = true;
  return EOVERFLOW;
}

int read_piece(int u, std::string& out, size_t max, bool go_on, bool& more) {
  out.clear();
  more = false;
  Table& t = table();
  std::lock_guard<std::mutex> lock(t.mu);
  Stream* s = find(t, u);
  if (!s) return EBADF;
  if (s->form != Form::formatted) return EINVAL;
  if (const int rc = start_read(*s, go_on); rc != 0) return rc;
  const int rc = read_chars(s->f, out, max, more);
  note_read(*s, rc, out, more);
  s->mid_line = rc == 0 && more;
  return rc;
}

int64_t line_number(int u) {
  Table& t = table();
  std::lock_guard<std::mutex> lock(t.mu);
  Stream* s = find(t, u);
  if (!s || s->form != Form::formatted) return 0;
  const off_t pos = ftello(s->f);
  if (pos <= 0) return pos == 0 ? 1 : 0;
  // The newlines before the read position, read apart from the stream,
  // from where the last count stopped when the stream has not gone back.
  const int fd = fileno(s->f);
  // Not on the stack: a run under a small stack limit (ulimit -s 64) must
  // not end here.  The table's lock makes the one buffer safe.
  static char buf[65536];
  const bool on = pos >= s->counted_to;
  int64_t lines = on ? s->counted_lines : 0;
  char last = on ? s->counted_last : '\n';
  for (off_t at = on ? s->counted_to : 0; at < pos;) {
    const ssize_t got = ::pread(fd, buf, static_cast<size_t>(std::min<off_t>(pos - at, sizeof buf)), at);
    if (got <= 0) return 0;
    lines += std::count(buf, buf + got, '\n');
    last = buf[got - 1];
    at += got;
  }
  s->counted_to = pos;
  s->counted_lines = lines;
  s->counted_last = last;
  // A read that stopped inside a line (or at a last line without its
  // newline) is on the line after the newlines counted.
  return last == '\n' ? lines : lines + 1;
}

bool at_start(int u) {
  Table& t = table();
  std::lock_guard<std::mutex> lock(t.mu);
  Stream* s = find(t, u);
  return s && s->form == Form::formatted && !s->mid_line && !s->past_start && ftello(s->f) == 0;
}

int backspace(int u) {
  Table& t = table();
  std::lock_guard<std::mutex> lock(t.mu);
  Stream* s = find(t, u);
  if (!s) return EBADF;
  if (s->form == Form::direct) return EINVAL;
  if (const int rc = seed_now(*s); rc != 0) return rc;
  switch_to(*s, LastOp::read);
  s->last = LastOp::none;
  s->mid_line = false;
  s->past_start = false;
  std::fflush(s->f);
  off_t pos = ftello(s->f);
  if (pos <= 0) return 0;  // at the start: nothing to step over
  s->may_truncate = true;

  if (s->form == Form::unformatted) {
    // The length after a record says how far back its start is.
    unsigned char b[4];
    if (pos < 8 || fseeko(s->f, pos - 4, SEEK_SET) != 0 || std::fread(b, 1, 4, s->f) != 4)
      return EIO;
    off_t start = pos - 8 - static_cast<off_t>(get_u32le(b));
    if (start < 0) return EIO;
    fseeko(s->f, start, SEEK_SET);
    return 0;
  }

  // Formatted: the line before pos ends with the newline at pos-1 (or is the
  // last line of a file without a final newline); find the newline before it.
  off_t p = pos - 1;
  if (fseeko(s->f, p, SEEK_SET) == 0 && std::getc(s->f) == '\n') --p;
  char buf[4096];
  off_t start = 0;
  while (p >= 0) {
    off_t lo = p + 1 >= static_cast<off_t>(sizeof buf) ? p + 1 - static_cast<off_t>(sizeof buf) : 0;
    size_t n = static_cast<size_t>(p + 1 - lo);
    if (fseeko(s->f, lo, SEEK_SET) != 0 || std::fread(buf, 1, n, s->f) != n) return EIO;
    bool found = false;
    for (size_t k = n; k-- > 0;) {
      if (buf[k] == '\n') {
        start = lo + static_cast<off_t>(k) + 1;
        found = true;
        break;
      }
    }
    if (found) break;
    p = lo - 1;
  }
  fseeko(s->f, start, SEEK_SET);
  return 0;
}

int write_record(int u, const void* data, size_t nbytes) {
  Table& t = table();
  std::lock_guard<std::mutex> lock(t.mu);
  Stream* s = find(t, u);
  if (!s) return EBADF;
  if (s->form != Form::unformatted || s->readonly) return EINVAL;
  if (nbytes > 0x7fffffffu) return EFBIG;  // the 4-byte length could not frame it
  before_sequential_write(*s);
  unsigned char len[4];
  put_u32le(len, static_cast<uint32_t>(nbytes));
  if (!checked_write(*s, len, 4) || !checked_write(*s, data, nbytes) || !checked_write(*s, len, 4))
    return s->fault;
  return 0;
}

int read_record(int u, std::vector<char>& out) {
  out.clear();
  Table& t = table();
  std::lock_guard<std::mutex> lock(t.mu);
  Stream* s = find(t, u);
  if (!s) return EBADF;
  if (s->form != Form::unformatted) return EINVAL;
  if (const int rc = seed_now(*s); rc != 0) return rc;
  switch_to(*s, LastOp::read);
  s->may_truncate = true;
  unsigned char b[4];
  size_t got = std::fread(b, 1, 4, s->f);
  if (got == 0 && std::feof(s->f)) {
    std::clearerr(s->f);
    return -1;
  }
  if (got != 4) {
    std::clearerr(s->f);
    return EIO;
  }
  uint32_t n = get_u32le(b);
  if (n > 0x7fffffffu) return EIO;
  try {
    out.resize(n);
  } catch (...) {
    return ENOMEM;
  }
  if ((n > 0 && std::fread(out.data(), 1, n, s->f) != n) || std::fread(b, 1, 4, s->f) != 4 ||
      get_u32le(b) != n) {
    std::clearerr(s->f);
    out.clear();
    return EIO;
  }
  return 0;
}

int write_direct(int u, int64_t rec, const void* data, size_t nbytes) {
  Table& t = table();
  std::lock_guard<std::mutex> lock(t.mu);
  Stream* s = find(t, u);
  if (!s) return EBADF;
  if (s->form != Form::direct || s->readonly) return EINVAL;
  if (rec < 1 || nbytes > static_cast<size_t>(s->recl)) return EINVAL;
  if (s->fault != 0) return s->fault;
  int err = 0;
  Block* b = block_of(*s, rec, err);
  if (!b) return err;
  // A short record is padded to the record length; so is a gap before it.
  const size_t recl = static_cast<size_t>(s->recl);
  const size_t at = static_cast<size_t>((rec - 1) % s->cache.per_block) * recl;
  if (at > b->valid) std::fill(b->bytes.begin() + static_cast<std::ptrdiff_t>(b->valid), b->bytes.begin() + static_cast<std::ptrdiff_t>(at), 0);
  if (nbytes > 0) std::memcpy(b->bytes.data() + at, data, nbytes);
  std::fill(b->bytes.begin() + static_cast<std::ptrdiff_t>(at + nbytes), b->bytes.begin() + static_cast<std::ptrdiff_t>(at + recl), 0);
  b->valid = std::max(b->valid, at + recl);
  if (b->dirty_hi <= b->dirty_lo) {
    b->dirty_lo = at;
    b->dirty_hi = at + recl;
  } else {
    b->dirty_lo = std::min(b->dirty_lo, at);
    b->dirty_hi = std::max(b->dirty_hi, at + recl);
  }
  s->cache.size = std::max(s->cache.size, block_start(*s, b->index) + static_cast<int64_t>(at + recl));
  s->written = true;
  return 0;
}

int read_direct(int u, int64_t rec, void* data, size_t nbytes) {
  Table& t = table();
  std::lock_guard<std::mutex> lock(t.mu);
  Stream* s = find(t, u);
  if (!s) return EBADF;
  if (s->form != Form::direct) return EINVAL;
  if (rec < 1 || nbytes > static_cast<size_t>(s->recl)) return EINVAL;
  // A record that was never written cannot be read.
  if ((rec - 1) * s->recl + static_cast<int64_t>(nbytes) > s->cache.size) return EIO;
  if (nbytes == 0) return 0;
  int err = 0;
  Block* b = block_of(*s, rec, err);
  if (!b) return err;
  std::memcpy(data, b->bytes.data() + static_cast<size_t>((rec - 1) % s->cache.per_block) * static_cast<size_t>(s->recl), nbytes);
  return 0;
}

int rewind(int u) {
  Table& t = table();
  std::lock_guard<std::mutex> lock(t.mu);
  Stream* s = find(t, u);
  if (!s) return EBADF;
  std::fflush(s->f);
  std::rewind(s->f);
  s->last = LastOp::none;
  s->mid_line = false;
  s->past_start = false;
  s->may_truncate = true;
  return 0;
}

void flush(int u) {
  Table& t = table();
  std::lock_guard<std::mutex> lock(t.mu);
  if (Stream* s = find(t, u)) {
    if (s->form == Form::direct) write_back_all(*s);
    std::fflush(s->f);
  } else if (u == kScreen) {
    std::fflush(stdout);
  }
}

int close(int u, bool remove) {
  Table& t = table();
  std::lock_guard<std::mutex> lock(t.mu);
  int rc = 0;
  if (Stream* s = find(t, u)) {
    rc = close_stream(t, *s, remove, true);
    t.streams.erase(u);
  }
  return rc;
}

void abandon(int u) {
  Table& t = table();
  std::lock_guard<std::mutex> lock(t.mu);
  if (Stream* s = find(t, u)) {
    s->report = false;  // a failed stream is never put in place
    close_stream(t, *s, false, false);
    t.streams.erase(u);
  }
}

void close_all(bool commit) {
  Table& t = table();
  std::lock_guard<std::mutex> lock(t.mu);
  for (auto& [u, s] : t.streams) close_stream(t, s, false, commit);
  t.streams.clear();
  std::fflush(stdout);
}

namespace {

// Every signal that ends the run is held back while the cycle's files are
// put in place.
class SignalsHeld {
 public:
  SignalsHeld() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old_);
    committing.store(true);
  }
  ~SignalsHeld() {
    committing.store(false);
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SignalsHeld(const SignalsHeld&) = delete;
  SignalsHeld& operator=(const SignalsHeld&) = delete;

 private:
  sigset_t old_;
};

// Puts the cycle's finished files in place, all of them when the cycle
// succeeded, else only its reports (the rest are dropped): one rename each.
// A rename that fails is a write fault of the file, whose temporary goes.
void put_cycle_in_place(Table& t, bool whole) {
  std::vector<Pending> pending;
  pending.swap(t.pending);
  if (pending.empty()) return;
  std::error_code ec;
  SignalsHeld held;
  for (Pending& p : pending) {
    if (whole || p.report) {
      if (const int err = put_in_place(p.temp, p.path); err != 0) {
        fs::remove(p.temp, ec);
        t.faults.push_back({p.path, err});
      }
    } else if (!p.temp.empty()) {
      fs::remove(p.temp, ec);
    }
    undo_drop(p.undo);
  }
}

}  // namespace

void begin_cycle() {
  end_cycle(true);
  Table& t = table();
  std::lock_guard<std::mutex> lock(t.mu);
  t.cycle = true;
}

void end_cycle(bool succeeded) {
  Table& t = table();
  std::lock_guard<std::mutex> lock(t.mu);
  if (!t.cycle) return;
  t.cycle = false;
  std::vector<Noted> noted;
  noted.swap(t.noted);
  std::error_code ec;
  const bool whole = succeeded && t.faults.empty();
  // A failed cycle's files still being written go; its reports are kept.
  if (!whole) {
    for (auto it = t.streams.begin(); it != t.streams.end();) {
      if (it->second.staged && it->second.defer && !it->second.report) {
        close_stream(t, it->second, false, false);
        it = t.streams.erase(it);
      } else {
        ++it;
      }
    }
  }
  put_cycle_in_place(t, whole);
  if (whole) {
    for (Noted& n : noted) {
      if (!n.kept.empty()) fs::remove(n.kept, ec);
      undo_drop(n.undo);
    }
    return;
  }
  const auto is_noted = [&noted](const std::string& path) {
    return std::any_of(noted.begin(), noted.end(), [&](const Noted& n) { return n.path == path && !n.report; });
  };
  for (auto it = t.streams.begin(); it != t.streams.end();) {
    if (!it->second.path.empty() && is_noted(absolute_path(it->second.path))) {
      close_stream(t, it->second, false, false);
      it = t.streams.erase(it);
    } else {
      ++it;
    }
  }
  for (auto n = noted.rbegin(); n != noted.rend(); ++n) {
    if (n->report) {
      if (!n->kept.empty()) fs::remove(n->kept, ec);
    } else if (n->kept.empty()) {
      remove_written(n->path);
    } else {
      // Should the rename fail, the copy stays under its own name.  A
      // rename between two links of one file does nothing: the copy's
      // link then goes.
      fs::rename(n->kept, n->path, ec);
      if (!ec) fs::remove(n->kept, ec);
    }
    undo_drop(n->undo);
  }
}

void note_written(const std::string& path) {
  Table& t = table();
  std::lock_guard<std::mutex> lock(t.mu);
  std::error_code ec;
  if (t.cycle && t.new_inputs == 0 && !path.empty()) note(t, path, fs::exists(path, ec), false, false);
}

void settle(const std::string& path) {
  Table& t = table();
  std::lock_guard<std::mutex> lock(t.mu);
  const std::string abs = absolute_path(path);
  // Finished and waiting for the cycle's end: put in place now.
  for (auto p = t.pending.begin(); p != t.pending.end(); ++p) {
    if (p->path != abs) continue;
    std::error_code ec;
    if (const int err = put_in_place(p->temp, p->path); err != 0) {
      fs::remove(p->temp, ec);
      t.faults.push_back({p->path, err});
    }
    undo_drop(p->undo);
    t.pending.erase(p);
    break;
  }
  const auto n = std::find_if(t.noted.begin(), t.noted.end(), [&abs](const Noted& e) { return e.path == abs; });
  if (n == t.noted.end()) return;
  std::error_code ec;
  if (!n->kept.empty()) fs::remove(n->kept, ec);
  undo_drop(n->undo);
  t.noted.erase(n);
}

void undo_for_signal() noexcept {
  // The cycle's files being put in place: after the last rename, nothing
  // of the cycle is left to undo.
  while (committing.load()) ::sched_yield();
  dying.store(true);
  for (size_t k = kUndoSlots; k-- > 0;) {
    const Undo* u = undo_slots[k].load();
    if (!u) continue;
    if (u->kept.empty()) {
      // Only a regular file the run made goes, as in remove_written.
      struct stat st {};
      if (::lstat(u->path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(u->path.c_str());
    } else if (::rename(u->kept.c_str(), u->path.c_str()) == 0) {
      ::unlink(u->kept.c_str());  // left when both were links of one file
    }
  }
}

namespace {

// The process id in a name the run gives its temporaries (.<name>.<pid>.<n>.part)
// or the copies it keeps aside (.<name>.<pid>.kept); 0 for any other name.
long maker_of(const std::string& leaf) {
  if (leaf.size() < 2 || leaf[0] != '.') return 0;
  std::string rest;
  bool part = false;
  if (leaf.ends_with(".part")) {
    rest = leaf.substr(0, leaf.size() - 5);
    part = true;
  } else if (leaf.ends_with(".kept")) {
    rest = leaf.substr(0, leaf.size() - 5);
  } else {
    return 0;
  }
  const auto last_number = [&rest]() -> long {
    const size_t dot = rest.rfind('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 == rest.size() || dot + 10 < rest.size()) return 0;
    const std::string digits = rest.substr(dot + 1);
    if (digits.find_first_not_of("0123456789") != std::string::npos) return 0;
    rest.resize(dot);
    return std::stol(digits);
  };
  if (part && last_number() <= 0) return 0;
  return last_number();
}

}  // namespace

void remove_leftovers(const std::string& folder) {
  std::error_code ec;
  const fs::path dir = folder.empty() ? fs::path(".") : fs::path(folder);
  std::vector<fs::path> gone;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const long pid = maker_of(it->path().filename().string());
    if (pid <= 0 || pid == static_cast<long>(::getpid())) continue;
    // Only a run that has ended: another run in the folder keeps its own.
    if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    std::error_code e2;
    if (fs::is_regular_file(fs::symlink_status(it->path(), e2))) gone.push_back(it->path());
  }
  for (const fs::path& p : gone) fs::remove(p, ec);
}

NewInputs::NewInputs() {
  Table& t = table();
  std::lock_guard<std::mutex> lock(t.mu);
  ++t.new_inputs;
}

NewInputs::~NewInputs() {
  Table& t = table();
  std::lock_guard<std::mutex> lock(t.mu);
  --t.new_inputs;
}

void note_unwritten(const std::string& path, int err) {
  Table& t = table();
  std::lock_guard<std::mutex> lock(t.mu);
  t.faults.push_back({path, err, false});
}

std::vector<WriteFault> take_write_faults() {
  Table& t = table();
  std::lock_guard<std::mutex> lock(t.mu);
  std::vector<WriteFault> r;
  r.swap(t.faults);
  return r;
}

void forgive_write_fault(const std::string& path) {
  Table& t = table();
  std::lock_guard<std::mutex> lock(t.mu);
  std::erase_if(t.faults, [&](const WriteFault& f) { return f.path == path; });
}

void attach_memory(int u) {
  Table& t = table();
  std::lock_guard<std::mutex> lock(t.mu);
  t.memory[u];
}

std::string take_memory(int u) {
  Table& t = table();
  std::lock_guard<std::mutex> lock(t.mu);
  auto m = t.memory.find(u);
  if (m == t.memory.end()) return {};
  std::string r;
  r.swap(m->second);
  return r;
}

void detach_memory(int u) {
  Table& t = table();
  std::lock_guard<std::mutex> lock(t.mu);
  t.memory.erase(u);
}

void set_terminal_input(std::string_view text) {
  Table& t = table();
  std::lock_guard<std::mutex> lock(t.mu);
  t.terminal.clear();
  t.terminal.str(std::string(text));
  t.terminal_set = true;
}

}  // namespace kv::units
