// Reads a BIFF8 workbook of 65,535 rows by 20 columns (a heading row of
// texts; RK, NUMBER and shared-string cells; about 5% of the cells empty)
// with our Excel reader into a sheet, and, in the same run, with freexl
// reading every cell of the same file (when freexl is installed).  Each
// reader runs in a child process of its own, so that each peak memory is
// its own; the figures printed are wall time, CPU time and peak resident
// memory, beside the file's size.
//
//   bench_excel_read [rows]
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#ifdef KV_HAVE_FREEXL
#include <freexl.h>
#endif

#include "datafiles/core/files.h"
#include "datafiles/core/loadcontext.h"
#include "datafiles/core/messages.h"
#include "datafiles/formats/openfile.h"
#include "datafiles/formats/xls_read.h"
#include "datafiles/formats/biff_builder.h"

namespace {

using namespace kavrel::datafiles;
using namespace kavrel::datafiles::testing;
using Clock = std::chrono::steady_clock;

constexpr int kColumns = 20;

double cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// The peak resident memory of this process image (VmHWM: an exec starts
// it afresh, which getrusage's figure is not).
double peak_mb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
  return 0;
}

// A small deterministic hash of a cell's position.
std::uint32_t mix(std::uint32_t r, std::uint32_t c) {
  std::uint32_t h = r * 2654435761u ^ (c + 0x9E3779B9u) * 40503u;
  h ^= h >> 15;
  h *= 2246822519u;
  h ^= h >> 13;
  return h;
}

std::vector<std::byte> workbook(std::uint32_t rows) {
  BiffWorkbook wb;
  for (int k = 0; k < 200; ++k) wb.sst.push_back("level " + std::to_string(k));
  for (int c = 0; c < kColumns; ++c) wb.sst.push_back("C" + std::to_string(c + 1));
  BiffRecords d(8);
  d.bof().dimensions(0, rows, 0, kColumns);
  for (std::uint16_t c = 0; c < kColumns; ++c) d.labelsst(0, c, 200u + c);
  for (std::uint32_t r = 1; r < rows; ++r)
    for (std::uint16_t c = 0; c < kColumns; ++c) {
      const std::uint32_t h = mix(r, c);
      if (h % 100 < 5) continue;
      const auto row = static_cast<std::uint16_t>(r);
      if (c < 7) d.rk(row, c, rk_integer(static_cast<std::int32_t>(h % 100000), (h & 1) != 0));
      else if (c < 14) d.number(row, c, static_cast<double>(h % 1000000) / 7.0 - 5000.0);
      else d.labelsst(row, c, h % 200);
    }
  d.eof();
  wb.sheets = {{"Data", 0, d.bytes()}};
  return xls_file(wb.build(), 8);
}

struct Figures {
  double wall = 0, cpu = 0, peak = 0;
  std::int64_t cells = 0;
};

// Runs one reader in a fresh process (this program again, so that the
// memory of the parent's workbook is not counted); its figures come back
// through a pipe.
Figures in_child(const char* self, const char* which, const std::string& path) {
  int fd[2];
  if (pipe(fd) != 0) std::exit(2);
  const pid_t pid = fork();
  if (pid == 0) {
    close(fd[0]);
    const std::string out = std::to_string(fd[1]);
    execl(self, self, "--child", which, path.c_str(), out.c_str(), static_cast<char*>(nullptr));
    _exit(4);
  }
  close(fd[1]);
  Figures f;
  if (read(fd[0], &f, sizeof f) != static_cast<ssize_t>(sizeof f)) f.cells = -1;
  close(fd[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return f;
}

std::int64_t read_ours(const std::string& path) {
  set_message_sink([](std::string_view) {});
  LibraryState state;
  LoadContext ctx(state);
  ctx.messages = [](std::string_view) {};
  const ReadResult r = open_file(path, 5, ctx);  // as a load reads it
  if (r.status != ReadStatus::sheet_read) return -1;
  return r.sheet->nrows * r.sheet->ncolumns;
}

#ifdef KV_HAVE_FREEXL
std::int64_t read_freexl(const std::string& path) {
  const void* h = nullptr;
  if (freexl_open(path.c_str(), &h) != FREEXL_OK) return -1;
  freexl_select_active_worksheet(h, 0);
  unsigned n_rows = 0;
  unsigned short n_cols = 0;
  freexl_worksheet_dimensions(h, &n_rows, &n_cols);
  std::int64_t seen = 0;
  double sum = 0;
  for (unsigned r = 0; r < n_rows; ++r)
    for (unsigned short c = 0; c < n_cols; ++c) {
      FreeXL_CellValue v;
      if (freexl_get_cell_value(h, r, c, &v) != FREEXL_OK) continue;
      if (v.type == FREEXL_CELL_DOUBLE) sum += v.value.double_value;
      if (v.type != FREEXL_CELL_NULL) ++seen;
    }
  freexl_close(h);
  return sum == 12345.678 ? seen + 1 : seen;
}
#endif

int child(const std::string& which, const std::string& path, int fd) {
  Figures f;
  const double c0 = cpu_seconds();
  const auto t0 = Clock::now();
#ifdef KV_HAVE_FREEXL
  f.cells = which == "ours" ? read_ours(path) : read_freexl(path);
#else
  f.cells = read_ours(path);
#endif
  f.wall = std::chrono::duration<double>(Clock::now() - t0).count();
  f.cpu = cpu_seconds() - c0;
  f.peak = peak_mb();
  return write(fd, &f, sizeof f) == static_cast<ssize_t>(sizeof f) ? 0 : 3;
}

void print(const char* who, const Figures& f) {
  std::printf("%-26s %10lld cells  wall %7.3f s  cpu %7.3f s  peak %8.1f MB\n", who, static_cast<long long>(f.cells),
              f.wall, f.cpu, f.peak);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--child") return child(argv[2], argv[3], std::atoi(argv[4]));
  const std::uint32_t rows = argc > 1 ? static_cast<std::uint32_t>(std::atol(argv[1])) : 65535u;
  PrivateTempDir dir;
  const std::string path = (dir.path() / "bench.xls").string();
  {
    const std::vector<std::byte> file = workbook(rows);
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(file.data()),
                                                static_cast<std::streamsize>(file.size()));
  }
  const double size_mb = static_cast<double>(std::filesystem::file_size(path)) / (1024.0 * 1024.0);
  std::printf("BIFF8 workbook: %u rows x %d columns, %.1f MB\n", rows, kColumns, size_mb);

  const Figures ours = in_child(argv[0], "ours", path);
  print("ours (file to sheet)", ours);
#ifdef KV_HAVE_FREEXL
  const Figures peer = in_child(argv[0], "freexl", path);
  print("freexl (every cell)", peer);
  std::printf("time ratio ours/freexl: wall %.2f, cpu %.2f (target at most 2)\n", ours.wall / peer.wall,
              ours.cpu / peer.cpu);
#else
  std::printf("freexl is not installed: no peer figures\n");
#endif
  std::printf("memory: ours %.1f MB, limit 4 x file + 64 MB = %.1f MB\n", ours.peak, 4 * size_mb + 64);
  return 0;
}
