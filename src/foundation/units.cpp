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
#include "foundation/units.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>

namespace kv::units {

namespace {

namespace fs = std::filesystem;

enum class LastOp { none, read, write };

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
  char* line = nullptr;       // getline's buffer
  size_t line_cap = 0;
};

struct Table {
  std::mutex mu;
  std::map<int, Stream> streams;
  std::map<int, std::string> memory;  // streams collected in memory (tests)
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
}

// A sequential write after a read or repositioning ends the file there.
void before_sequential_write(Stream& s) {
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

void close_stream(Stream& s, bool remove, bool commit) {
  if (s.f) std::fclose(s.f);
  s.f = nullptr;
  std::free(s.line);
  s.line = nullptr;
  s.line_cap = 0;
  std::error_code ec;
  if (!s.temp.empty()) {
    if (remove || !commit) {
      fs::remove(s.temp, ec);
    } else {
      fs::rename(s.temp, s.path, ec);
      if (ec) fs::remove(s.temp, ec);
    }
    if (remove && !s.path.empty()) fs::remove(s.path, ec);
  } else if ((remove || s.scratch) && !s.path.empty()) {
    fs::remove(s.path, ec);
  }
}

bool write_bytes(FILE* f, const void* p, size_t n) {
  return n == 0 || std::fwrite(p, 1, n, f) == n;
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

int read_terminal_line(Table& t, std::string& out) {
  std::istream& in = t.terminal_set ? static_cast<std::istream&>(t.terminal) : std::cin;
  if (!std::getline(in, out)) return -1;
  return 0;
}

}  // namespace

int open(int u, const std::string& path, OpenOptions opts) {
  Table& t = table();
  std::lock_guard<std::mutex> lock(t.mu);
  if (Stream* old = find(t, u)) {
    close_stream(*old, false, true);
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
  const bool present = named && fs::exists(path, ec);
  if (!named && opts.status != Status::scratch) return ENOENT;
  if (opts.status == Status::old && !present) return ENOENT;
  if (opts.status == Status::new_ && present) return EEXIST;
  if (opts.readonly && !present) return ENOENT;
  if (present && fs::is_directory(path, ec)) return EISDIR;

  if (opts.readonly) {
    s.f = std::fopen(path.c_str(), "rb");
  } else if (opts.status == Status::scratch) {
    s.f = named ? std::fopen(path.c_str(), "w+b") : std::tmpfile();
  } else if (opts.atomic) {
    s.temp = temp_name(path);
    if (opts.status == Status::append && present) {
      fs::copy_file(path, s.temp, fs::copy_options::overwrite_existing, ec);
      if (ec) return ec.value() ? ec.value() : EIO;
      s.f = std::fopen(s.temp.c_str(), "r+b");
    } else {
      s.f = std::fopen(s.temp.c_str(), "w+b");
    }
  } else if (present) {
    // An existing file is opened as it stands: it may be read before it is
    // written, and a write ends it at the written record.
    s.f = std::fopen(path.c_str(), "r+b");
    s.may_truncate = true;
  } else {
    s.f = std::fopen(path.c_str(), "w+b");
  }
  if (!s.f) {
    int err = errno ? errno : EIO;
    if (!s.temp.empty()) fs::remove(s.temp, ec);
    return err;
  }
  if (s.append) std::fseek(s.f, 0, SEEK_END);
  t.streams[u] = std::move(s);
  return 0;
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
  std::error_code ec;
  return !path.empty() && fs::exists(path, ec);
}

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
    }
    return;
  }
  if (s->form != Form::formatted || s->readonly) return;
  before_sequential_write(*s);
  write_bytes(s->f, text.data(), text.size());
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
  FILE* f = nullptr;
  if (s) {
    if (s->form != Form::formatted || s->readonly) return;
    before_sequential_write(*s);
    f = s->f;
  } else if (u == kScreen) {
    f = stdout;
  } else {
    return;
  }
  write_bytes(f, text.data(), text.size());
  std::fputc('\n', f);
}

int read_line(int u, std::string& out) {
  out.clear();
  Table& t = table();
  std::lock_guard<std::mutex> lock(t.mu);
  Stream* s = find(t, u);
  if (!s) return u == kTerminal ? read_terminal_line(t, out) : EBADF;
  if (s->form != Form::formatted) return EINVAL;
  switch_to(*s, LastOp::read);
  s->may_truncate = true;
  ssize_t n = ::getline(&s->line, &s->line_cap, s->f);
  if (n < 0) {
    bool failed = std::ferror(s->f) != 0;
    std::clearerr(s->f);  // a later write or rewind may follow
    return failed ? EIO : -1;
  }
  // A last line without its newline still counts.
  size_t len = static_cast<size_t>(n);
  if (len > 0 && s->line[len - 1] == '\n') --len;
  out.assign(s->line, len);
  return 0;
}

int backspace(int u) {
  Table& t = table();
  std::lock_guard<std::mutex> lock(t.mu);
  Stream* s = find(t, u);
  if (!s) return EBADF;
  if (s->form == Form::direct) return EINVAL;
  switch_to(*s, LastOp::read);
  s->last = LastOp::none;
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
  if (!write_bytes(s->f, len, 4) || !write_bytes(s->f, data, nbytes) || !write_bytes(s->f, len, 4))
    return EIO;
  return 0;
}

int read_record(int u, std::vector<char>& out) {
  out.clear();
  Table& t = table();
  std::lock_guard<std::mutex> lock(t.mu);
  Stream* s = find(t, u);
  if (!s) return EBADF;
  if (s->form != Form::unformatted) return EINVAL;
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
  s->last = LastOp::none;
  if (fseeko(s->f, static_cast<off_t>((rec - 1) * s->recl), SEEK_SET) != 0) return EIO;
  if (!write_bytes(s->f, data, nbytes)) return EIO;
  // A short record is padded to the record length.
  static const char zeros[256] = {};
  size_t rest = static_cast<size_t>(s->recl) - nbytes;
  while (rest > 0) {
    size_t k = rest < sizeof zeros ? rest : sizeof zeros;
    if (!write_bytes(s->f, zeros, k)) return EIO;
    rest -= k;
  }
  return 0;
}

int read_direct(int u, int64_t rec, void* data, size_t nbytes) {
  Table& t = table();
  std::lock_guard<std::mutex> lock(t.mu);
  Stream* s = find(t, u);
  if (!s) return EBADF;
  if (s->form != Form::direct) return EINVAL;
  if (rec < 1 || nbytes > static_cast<size_t>(s->recl)) return EINVAL;
  std::fflush(s->f);
  s->last = LastOp::none;
  if (fseeko(s->f, static_cast<off_t>((rec - 1) * s->recl), SEEK_SET) != 0) return EIO;
  // A record that was never written cannot be read.
  if (nbytes > 0 && std::fread(data, 1, nbytes, s->f) != nbytes) {
    std::clearerr(s->f);
    return EIO;
  }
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
  s->may_truncate = true;
  return 0;
}

void flush(int u) {
  Table& t = table();
  std::lock_guard<std::mutex> lock(t.mu);
  if (Stream* s = find(t, u)) {
    std::fflush(s->f);
  } else if (u == kScreen) {
    std::fflush(stdout);
  }
}

void close(int u, bool remove) {
  Table& t = table();
  std::lock_guard<std::mutex> lock(t.mu);
  if (Stream* s = find(t, u)) {
    close_stream(*s, remove, true);
    t.streams.erase(u);
  }
}

void abandon(int u) {
  Table& t = table();
  std::lock_guard<std::mutex> lock(t.mu);
  if (Stream* s = find(t, u)) {
    close_stream(*s, false, false);
    t.streams.erase(u);
  }
}

void close_all(bool commit) {
  Table& t = table();
  std::lock_guard<std::mutex> lock(t.mu);
  for (auto& [u, s] : t.streams) close_stream(s, false, commit);
  t.streams.clear();
  std::fflush(stdout);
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
